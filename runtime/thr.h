// Threads, the signal thread, and the two ways of handing work to another thread.
#ifndef QIB_RUNTIME_THR_H
#define QIB_RUNTIME_THR_H

#include <pthread.h>
#include <stdint.h>
#include <sys/resource.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/event.h"
#include "runtime/requestqueue.h"
#include "runtime/sem.h"

class ChildListener {
public:
    virtual ~ChildListener() {}
    // Called on the signal thread for every child process reaped, with its wait status and usage.
    virtual void handleProcessExit(int pid, int status, struct rusage* usage) = 0;
};

// Every thread of the system. Subclasses implement run, which calls setInitialized once the
// thread is ready for other threads to use.
class DaemonThread {
public:
    DaemonThread();
    // Runs what is left on the later list, and waits until start has returned. Deleting a thread
    // whose run has not returned is a fault of the owner (stop and join it first): it is reported
    // as the assertion "_finished" and the destructor waits for run to return.
    virtual ~DaemonThread();
    virtual void run() = 0;
    // Called on the thread after run returned, before a delete on exit.
    virtual void onRunComplete() {}

    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    // Creates the thread and returns once its run has called setInitialized (or returned).
    // When the thread cannot be created it logs, and the object counts as started.
    void start();
    // From inside run: wakes start.
    void setInitialized();
    // May be called once; detaches now when the thread runs.
    void setDetached();
    // Waits for the thread to end. A detached thread cannot be joined.
    void join();
    // The calling thread's object; NULL for a thread neither started by this class nor wrapped.
    static DaemonThread* getCurrentThread();

    // Any thread: asks this thread to call fn(p) the next time it runs its later list.
    void deleteLater(void* p, void (*fn)(void*));
    // This thread only: calls every pending entry, newest first.
    void processLaterList();

    // Before attachMainThread: h->handleEvent(NULL) runs on the signal thread for each arrival of sig.
    static void attachSignalHandler(int sig, EventHandler* h);
    // Wraps the calling thread, blocks the handled signals in it (threads made afterwards inherit
    // the mask) and starts the signal thread. With server set the signal thread only reaps children
    // once a second and SIGTERM stays blocked.
    static void attachMainThread(ChildListener* cl, bool server);

    // True from construction: the thread deletes its own object after run returns. Threads that
    // are joined or kept clear it before start.
    bool _deleteOnExit;
    // The JNIEnv* of this thread once a Java layer has attached it to a virtual machine; NULL until
    // then. Read and written only on the thread itself.
    void* _jniEnv;

    struct SigEntry {
        int sig;
        EventHandler* handler;
        SigEntry* next;
    };
    // Newest first; written before the signal thread starts, read only afterwards.
    static SigEntry* _sigList;
    static ChildListener* _childListener;
    static bool _server;

protected:
    friend class MainDaemonThread;
    static void* _threadHelperMain(void* arg);
    static void* sigMain(void* arg);
    void runLaterList();

    CondBlock _startLock;
    pthread_t _thread;
    bool _created;
    bool _pthreadDetached;
    bool _joined;
    bool _initialized;
    bool _detached;
    bool _finished;
    bool _startCalled;
    bool _started;
    // Set by a destructor running on another thread: the start routine leaves the object alone.
    bool _abandoned;
    // Set by the start routine once it no longer touches the object (when it does not delete it).
    bool _helperDone;

    struct LaterEntry {
        void (*fn)(void*);
        void* p;
        LaterEntry* next;
    };
    LaterEntry* _later;
    CriticalBlock _laterLock;
};

// Stands for a thread this class did not start (the main thread, the signal thread): never
// deleted on exit, started from the outset.
class MainDaemonThread : public DaemonThread {
public:
    MainDaemonThread();
    void run() override {}
};

// The signal thread's handle.
extern pthread_t _sigThread;

class OpTarget;

// Six argument words whose meaning each op target defines. Synchronous ops may live on the
// caller's stack; ops for an AsyncOpTarget or a ThreadPool are made with new and deleted by the
// receiver after they ran.
struct DeferredOp {
    explicit DeferredOp(void* a0 = NULL, void* a1 = NULL, void* a2 = NULL, void* a3 = NULL, void* a4 = NULL,
                        void* a5 = NULL)
        : args{a0, a1, a2, a3, a4, a5} {}
    // What the target's doExecute returns for this op.
    void* execute(OpTarget* t);

    void* args[6];
};

// Runs ops on the thread that constructed it, inside that thread's Reactor::run, one at a time in
// queue order. Constructed and destroyed on that thread.
class OpTarget : public EventHandler {
public:
    OpTarget();
    virtual ~OpTarget();
    OpTarget(const OpTarget&) = delete;
    OpTarget& operator=(const OpTarget&) = delete;

    // Runs processQueue; owner thread.
    void handleEvent(Event* e) override;
    // What the op does; runs on the owner thread.
    virtual void* execute(DeferredOp* op) = 0;
    // Any thread but the owner's: queues op, waits until it has run and returns execute's result.
    // Once the owner has stopped the target it returns refused(op) at once instead.
    virtual void* doExecute(DeferredOp* op);
    virtual void processQueue();
    // Owner thread, when its loop runs no more ops (synchronous targets only): every caller still
    // waiting, and every later one, gets refused(op) instead of waiting for a loop that is gone.
    void stop();
    // What a caller of a stopped target gets; NULL unless the target says otherwise.
    virtual void* refused(DeferredOp*) { return NULL; }

protected:
    struct Entry {
        DeferredOp* op;
        DelayedEvent2* latch;
        Entry* next;
    };
    void append(Entry* e);
    // The first entry, unlinked; NULL when the queue is empty.
    Entry* takeFirst();
    // Ends a drain: one read count per processQueue call.
    void drained();

    Entry* _head;
    Entry* _tail;
    CriticalBlock _queueLock;
    ThreadContext* _owner;
    CountEvent _event;
    // Set by stop(); guarded by _queueLock.
    bool _stopped;
};

// Like OpTarget, but the caller goes on at once; the target deletes each op after running it.
class AsyncOpTarget : public OpTarget {
public:
    // Ops still queued never run; they are freed with the target.
    ~AsyncOpTarget();
    // Any thread: queues op (made with new) and returns 0.
    void* doExecute(DeferredOp* op) override;
    void processQueue() override;
    // Any thread: unlinks the queued ops pick(op, arg) chooses (called under the queue lock, so it
    // only reads the op) and returns them in queue order; they never run, and the caller frees them
    // and what they carry.
    std::vector<DeferredOp*> takeOut(bool (*pick)(const DeferredOp* op, void* arg), void* arg);
};

class ThreadPool;
class Connection;

class ThreadPoolThread : public DaemonThread {
public:
    explicit ThreadPoolThread(ThreadPool* pool) : _pool(pool) {}
    void run() override;

private:
    ThreadPool* _pool;
};

// n workers over one queue (RequestQueue): the pool's own work and requests of proven links first in
// first out, requests of links that have proven nothing in turn per address. Workers never end, so a
// pool lives as long as the process.
class ThreadPool {
public:
    // perName: what requests of links that have proven nothing about one name (see classify) may hold
    // of the pool's waiting ones (0: all).
    explicit ThreadPool(int n, int perName = 0);
    virtual ~ThreadPool() {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs on a worker; the pool deletes op afterwards, unless run called runAgainAfter.
    virtual void run(DeferredOp* op) = 0;
    // A request of an unproven link queued by queueRequest was taken out unrun to make room (its link
    // is being ended): frees what op holds, as run would have. Runs on the thread that queued the
    // newcomer; the pool deletes op afterwards.
    virtual void dropped(DeferredOp*) {}
    // Coms thread, from queueRequest: the name op asks about (*name, "" by default: one for all), and
    // whether the requests of c (a link that has proven nothing) about it go before those the pool does
    // not vouch for (*ahead, false by default). Requests of one name wait in turn with other names'.
    virtual void classify(Connection*, DeferredOp*, std::string* name, bool* ahead) {
        name->clear();
        *ahead = false;
    }
    // Any thread: queues op (made with new) and wakes one worker.
    void queue(DeferredOp* op);
    // Coms thread, from c's onReceive: queues op as a request of link c. While c has proven nothing
    // (Connection::isLoggedIn) the link is not read until op has run, and the request counts against
    // kMaxUnprovenWaiting in all and kMaxUnprovenWaitingPerAddress of c's address: when its address is
    // at its share, or the total is full of requests of addresses holding no more than c's, it is
    // refused (false, logged; op stays the caller's, nothing is queued). When the total is full and
    // another address holds more, that address's oldest request is dropped (see dropped) and its link
    // ended, and op is queued. Otherwise true.
    bool queueRequest(Connection* c, DeferredOp* op);
    // From run on a worker: the op is not finished but runs again after ms, without holding a worker
    // meanwhile (a request of an unproven link keeps its link unread until then).
    static void runAgainAfter(long long ms);
    // A worker's turn: waits for the next op, runs it and deletes it.
    void poolRun();

protected:
    struct Node {
        DeferredOp* op;
        // The unproven link whose request op is (holding a lock of the pool's), or NULL.
        Connection* conn;
        // conn's address.
        uint32_t address;
        // Its line goes before those the pool does not vouch for, and its name (see classify).
        bool ahead;
        std::string name;
    };
    void append(Node* n);
    // Moves what is due from _later back into the queue; the time (ms) until the next one is due, -1
    // when none waits. Under _cond.
    long long releaseDue();
    CondBlock _cond;
    RequestQueue<Node*> _queue;
    // Ops waiting for runAgainAfter's time, by the monotonic ms they are due; under _cond.
    std::multimap<long long, Node*> _later;
};

#endif
