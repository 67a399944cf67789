// Remote execute: one helper per running execute, all of them driven by the exec-dir thread.
#ifndef QIB_DIRECTORY_EXEC_H
#define QIB_DIRECTORY_EXEC_H

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "directory/future.h"
#include "runtime/event.h"
#include "runtime/thr.h"

class AsyncResolveHelper;
class Connection;
class Directory;
class DirName;
class ResolveContext;

// Reactor time-out of the exec-dir thread in a server directory, in ms; the daemon sets 10000.
extern int execDirThreadMemCleanup;
// Scales the exec-dir thread's tick (2500 ms) for tests; 1 everywhere else.
extern double _execTimeFactor;

// A provider's new link (Directory::spiConnected), as the exec-dir thread gets it; malloc'd.
struct LinkUp {
    const void* spi;
    unsigned long long link;
};

class ExecHelper final : public FutureResultListener {
public:
    // Steps: resolve next, send, and sent (waiting for the reply; never sent again).
    enum { STEP_RESOLVE = 0, STEP_SEND = 1, STEP_SENT = 2 };

    ExecHelper(FutureResult* r, ResolveContext* ctx, const DirName* name, const char* operation, Any** args);
    ~ExecHelper();
    ExecHelper(const ExecHelper&) = delete;
    ExecHelper& operator=(const ExecHelper&) = delete;

    // Exec-dir thread only.
    void run();
    void dorun();
    // Listener of the asset or endpoint look-up future.
    void onComplete(FutureResult* lookup) override;
    bool hasResolverTimeout() const;
    // Not sent, and waiting for no reply or look-up: only a link that carries the request helps.
    bool waitsForLink() const;
    void removeList();
    // Completes the caller's result with code and retires the helper.
    void setFutureResultError(int code);
    // The caller's result takes over src; the helper retires.
    void assignFinalResult(FutureResult* src);
    // Unlinks the helper and deletes it later on the exec-dir thread.
    void retire();

    static ExecHelper* findById(long long id);
    static void notifyRestart(const char* key, const LinkUp* up);
    static void notifyTimeout(long long id, int seconds);
    static void notifyAsyncResolveComplete(long long id);
    // d is being freed: the executes made through it end with 11 (exec-dir thread).
    static void forgetDirectory(const Directory* d);
    // The same from any thread; returns once they ended, or (mayWait false, or the exec-dir thread
    // waits for this one) at once, the exec-dir thread ending them next.
    static void forgetDirectoryEverywhere(const Directory* d, bool mayWait);

    struct timeval startTime;
    int step;
    time_t deadline;
    DirName* name;
    long long id;
    FutureResult* lookupFuture;
    Any** args;
    char* operation;
    bool runNow;
    ResolveContext* ctx;
    ExecHelper* next;
    AsyncResolveHelper* arh;
    bool assetLookupOutstanding;
    // The serial of the link the request went out on (0 before it went, or for a local provider).
    unsigned long long link;
    // A local provider's result that had not completed when its execute returned.
    FutureResult* localFuture;
    bool retired;
    // The look-up failed: the next run ends the execute with 30.
    bool lookupFailed = false;
    // The listener the look-up future was made with (this helper or a wrapper around it).
    FutureResultListener* lookupListener;
    // Detaches an outstanding look-up from this helper (the helper is going away).
    void dropLookup();

    static ExecHelper* _execList;
    // Made on request threads, freed on the exec-dir thread.
    static std::atomic<int> _execHelpers;
};

class ExecDirThread : public DaemonThread, public EventHandler {
public:
    explicit ExecDirThread(bool server);
    ~ExecDirThread() override;
    void run() override;
    void handleEvent(Event* e) override;
    // A server-mode thread never stops.
    void stop();
    bool isSameThread() const;
    // Arms the timer when helpers are pending and it is not armed.
    void updatedExecList();
    int tickMs() const;

    TimerEvent* timer;
    bool timerSet;
    bool server;
    std::atomic<bool> stopRequested;
    std::atomic<pthread_t> tid;
};

// The one exec-dir thread of the process, NULL when none runs. Guarded by _execThreadLock for
// starting, stopping and posting.
extern std::atomic<ExecDirThread*> _execDirThread;

// Starts the exec-dir thread when none runs. client marks a client directory's use of it.
void startExecDirThread(bool server);
// Stops and joins the exec-dir thread when it runs in client mode. Not from the thread itself.
void stopExecDirThread();
// Posts op data to one of the thread's targets; false (nothing queued) when the thread does not run.
enum ExecOp {
    OP_EXECUTE_NEW,
    OP_EXECUTE,
    OP_RESULT_UPDATE,
    OP_ASYNC_RESOLVE,
    OP_RESTART_EXEC,
    OP_SET_TIMEOUT,
    OP_ATTACH,
    OP_FREE_FR,
    OP_FORGET_DIRECTORY,
    OP_COUNT
};
bool postExecOp(ExecOp which, void* a0, void* a1 = nullptr);
// True on the exec-dir thread.
bool onExecDirThread();

// Queues fn(p) on the exec-dir thread's later list; false when that thread does not run.
bool execDeleteLater(void* p, void (*fn)(void*));

// Deletes helpers on the exec-dir thread's later list.
void execHelperDeleteFn(void* p);

// What one server link may hold queued for the library's own threads (the exec-dir thread, the
// provider thread), and which executes went out on which link, so that the coms thread drops what
// a link was not asked for before it copies or queues it. Any thread.
namespace linkhold {
// The bytes one link may have queued (a setting): past it the link is dropped.
const long long kDefaultMaxQueued = 80LL << 20;
void setMaxQueued(long long bytes);
long long maxQueued();
// The bytes all links together may have queued (a setting, never taken below one link's share).
const long long kDefaultMaxTotal = 4 * kDefaultMaxQueued;
void setMaxTotal(long long bytes);
long long maxTotal();
// What a decoded message of that wire length is counted as while it waits.
long long costOf(long long wireBytes);
// A link that must go so that another's message fits: its connection (NULL when none was given)
// comes with a use count the caller drops after shedding it.
struct Victim {
    unsigned long long link = 0;
    Connection* connection = nullptr;
};
// Counts bytes against link, whose connection c (when given) is held by a use count while the link
// has bytes counted. False, nothing counted, when that would pass the link's share or the total.
// When it would pass the total, the link holding the most of those not yet dropped (ties: the lowest
// serial, the oldest link; never the taker for coming last) is marked dropped (nothing more of it is
// counted) and handed out in *victim (when given): the caller frees what it has queued (dropQueued
// and the provider thread's queue), sheds it, and, when it was another link, takes again.
bool take(unsigned long long link, long long bytes, Connection* c = nullptr, Victim* victim = nullptr);
// The same share and total count what waits to go out on each listed link, read from its
// connection. Whether unsent bytes (the connection's with the message about to go) may wait on
// link: false when that would pass the link's share, or (with a victim to hand out) the total, as
// take says. A link with bytes to send is listed (c held by a use count) until it holds nothing or
// is gone.
// Without a victim to hand out, no other link is shed: past the total the bytes are refused and
// *pastTotal (when given) says so, the link itself within its share.
bool sending(unsigned long long link, long long unsent, Connection* c = nullptr, Victim* victim = nullptr,
             bool* pastTotal = nullptr);
void give(unsigned long long link, long long bytes);
long long queued(unsigned long long link);
// What all links hold: queued for the library's threads and waiting to go out.
long long queuedTotal();
// Takes what link has queued for the exec-dir thread out of its queue and frees it (its bytes
// given back); its executes end as the link's loss ends them. Not on the exec-dir thread's lock.
void dropQueued(unsigned long long link);
// The link is lost: its drop mark goes.
void linkGone(unsigned long long link);
// The execute id went out on link (before it is sent: the reply may come first); it is forgotten
// when its helper leaves the list.
void executeSent(long long id, unsigned long long link);
void executeGone(long long id);
bool executeAwaits(long long id, unsigned long long link);
std::vector<long long> executesOn(unsigned long long link);
}  // namespace linkhold

#endif
