// Results of asynchronous directory operations: the intermediate update record and the result
// record with its wire form. Waiting, locking and deferred deletion build on these fields.
#ifndef QIB_DIRECTORY_FUTURE_H
#define QIB_DIRECTORY_FUTURE_H

#include <time.h>

#include <atomic>

#include "runtime/sem.h"
#include "runtime/translatable.h"

class Any;
class DaemonThread;
class FutureResult;
class MessageBase;

enum {
    OBJ_FUTURERESULT_ID = 1016,
    OBJ_EXECUTEUPDATE_ID = 1017,
};

// Progress of a running remote execute, handed to FutureResult::update, which frees it.
class ExecuteUpdate : public Translatable {
public:
    ExecuteUpdate() : intValue(0), doubleValue(0), text(NULL) {}
    // text copied (NULL allowed).
    ExecuteUpdate(int intValue, double doubleValue, const char* text);
    ~ExecuteUpdate() override;
    int getObjectID() const override { return OBJ_EXECUTEUPDATE_ID; }

    int intValue;
    double doubleValue;
    char* text;
};

// Called on the thread that completes or updates the result; must not block it. No call begins
// once FutureResult::destroy of the result has returned; a call may destroy its own result, and may
// stop other listeners or results. destroy waits for a call already under way on another thread,
// except when made from inside one of the library's callbacks while that call's thread waits,
// directly or through other stops, for this one (two callbacks on two threads each stopping the
// other's listener): the call then goes on after destroy returns, the listener object must outlive
// it, and the result is deleted when it ends. A destroy made outside every callback always waits.
class FutureResultListener {
public:
    virtual void onComplete(FutureResult* r) = 0;
    // The update is freed after the call; copy what is needed.
    virtual void onUpdate(FutureResult*, ExecuteUpdate*) {}
};

class FutureResult : public Translatable {
public:
    // A pending result with the next process-wide id, time-out 30 s, linked into _list.
    explicit FutureResult(FutureResultListener* l);
    // Frees value, texts, data and user objects and unlinks the result from _list.
    ~FutureResult() override;
    int getObjectID() const override { return OBJ_FUTURERESULT_ID; }

    // Number of user objects, NULL slots included.
    int userObjectSlots() const;

    // Marks the result complete (the provider filled value or error), calls the listener's
    // onComplete, then wakes the waiters. The result stays alive for the whole call.
    void makeComplete();
    // An intermediate update: moves the deadline, tells the listener, wakes waiters, frees u.
    void update(ExecuteUpdate* u);
    // Takes over src's value, texts, user objects and a copy of its data; when src was complete,
    // completes this result (waiters first, then the listener). A result already complete is left
    // as it is.
    void assignFrom(FutureResult* src);
    // Completes the result with an error code unless it already completed; the listener runs after
    // the waiters were woken.
    void completeWithError(int code);
    void addLock();
    void removeLock();
    // Ends the owner's use: no reply finds the result by its id any more, the listener is not called
    // again (a call under way on another thread is waited for, but for the case FutureResultListener
    // describes), and the result is deleted later on the owner thread (the exec-dir thread when none
    // is set) once no lock remains.
    static void destroy(FutureResult* r);
    // The live result with that id, returned with _lock held (end with release()); NULL with the
    // lock free.
    static FutureResult* lockById(long long id);
    // With _lock held: the live result with that id or NULL.
    static FutureResult* findById(long long id);
    void release();
    // Posts the id and the current timeout to the exec-dir thread, which moves the deadline of the
    // execute with that id. Set timeout first; the argument is not used.
    void notifyTimeout(int unused = 0);
    // Waits until complete; ms < 0 without limit. True when complete.
    bool waitComplete(int ms = -1);

    Any* value;
    char* errorText;
    int errorCode;
    int timeout;
    time_t deadline;
    bool failed;
    bool complete;
    FutureResultListener* listener;
    long long id;
    CondBlock latch;
    char* data;
    int dataLength;
    char* userMessageKey;
    // NULL-terminated; a decoded result may hold NULL slots before userObjectCount.
    Any** userObjects;
    int userObjectCount;
    DaemonThread* ownerThread;
    int lockCount;
    bool destroyRequested;
    // The deletion was handed to the owner thread; it is handed over once. Under latch.
    bool deleteScheduled;
    // destroy waits for other threads' listener calls: the last lock let go meanwhile leaves the
    // deletion to it, which still reads the result. Under latch.
    bool destroyWaiting;
    // Listener calls under way, each also holding a lock. Under latch.
    int listenerCalls;
    // Slot for a binding's reference to its own future object; not touched by the core.
    void* bindingRef;
    FutureResult* next;  // in _list
    FutureResult* prev;

    static FutureResult* _list;
    static long long _nextId;
    static CriticalBlock& _lock;
    static std::atomic<int> _futureResults;

private:
    // With latch held, in the step that completes or updates the result: the listener to call, its
    // call counted for destroy to wait on and holding a lock; NULL when none or destroyed. A close
    // that sees the result complete therefore knows whether its listener is told.
    FutureResultListener* enterListener();
    // Calls fn(l) for a listener entered (nothing for NULL), then ends the call.
    template <class Fn>
    void callEntered(FutureResultListener* l, Fn fn);
};

// 1 int32 intValue; 2 double doubleValue; 3 string text. All required.
int ExecuteUpdateXlator(MessageBase* m, Translatable** obj, int direction);
// 1 object 1000 value; 2 int32 code; 3 bool complete; 4 bool failed; 5 string error text; 6 int32
// data length; 7 bytes data (when the length is not 0); 8 string user message key (optional);
// 20 int32 count n of user objects (optional); 21..20+n one object 1000 each (a missing one is
// NULL). A decoded result is a new local result: new id, no listener, default time-out.
int FutureResultXlator(MessageBase* m, Translatable** obj, int direction);

// Deletes r (through its virtual destructor) when it is not NULL.
void frDeleteFn(void* r);

#endif
