// Which thread is inside which call the client library makes, and which thread waits for which
// calls to end. Every stop that waits for calls on other threads (removing a directory listener,
// disposing a directory, destroying a result, removing alert listeners or a monitor) asks here first:
// a wait that would close a cycle (the thread it waits for waits, directly or through other waits,
// for this one) is not begun, and the stop returns without it.
//
// Sound because the question and the record of the wait are one step under one lock: of the threads
// in a cycle, the last to begin waiting sees it. The calls a wait is for only end (a stopped entry,
// result or generation takes no new call), and a thread that enters one of them later is running,
// so it is checked when it waits in turn.
#ifndef QIB_DIRECTORY_CALLWAITS_H
#define QIB_DIRECTORY_CALLWAITS_H

#include <limits.h>

namespace callwaits {

// What a call is of; a wait names the same pair.
enum Kind {
    DIR_ENTRY,       // a directory listener entry's call
    DIR_TURN,        // a directory listener object's turn (one thread at a time)
    DIR_CONNECT,     // a connect of a directory's listeners
    FUTURE,          // a result's listener call
    PROVIDER_CALLS,  // a provider's alert or monitor listener calls (tagged by removal generation)
    JAVA_LISTENER,   // a Java binding's listener call
    EXEC_THREAD,     // the exec-dir thread for as long as it runs: a look-up waits for it
};

// This thread is inside a call of (kind, what), tagged; left by leave with the same arguments.
void enter(Kind kind, const void* what, long long tag = 0);
void leave(Kind kind, const void* what, long long tag = 0);

class Inside {
public:
    Inside(Kind kind, const void* what, long long tag = 0) : _kind(kind), _what(what), _tag(tag) {
        enter(kind, what, tag);
    }
    ~Inside() { leave(_kind, _what, _tag); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    Kind _kind;
    const void* _what;
    long long _tag;
};

// Begins this thread's wait for the calls of (kind, what) tagged below `below` that other threads
// are inside. False, and nothing begun, when one of those threads waits, directly or through other
// waits, for this one: the caller then does not wait. A true answer is ended by endWait.
bool beginWait(Kind kind, const void* what, long long below = LLONG_MAX);
// A wait that cannot give way (its end needs the other thread's work): recorded so that a stop
// closing a cycle through it sees it. False when it closes one already (the caller may say so).
bool noteWait(Kind kind, const void* what, long long below = LLONG_MAX);
void endWait();

// Threads in a recorded wait now (tests and traces).
int waitingThreads();

}  // namespace callwaits

#endif
