// Lengthy operations: work that outlasts a directory request, run on a small pool of threads and
// reported to clients as "lengthy-operation" events found again by guid.
#ifndef QIB_SERVER_LENGTHY_H
#define QIB_SERVER_LENGTHY_H

#include <time.h>

#include "runtime/sem.h"
#include "runtime/thr.h"

class Any;
class DirectoryObject;
class FutureResult;
class LengthyThread;
class Principal;
class QibEvent;
class Translatable;

// Base of the operations modules and providers define. Made by the provider (it joins the
// process-wide list at once), then scheduled; its run() does the work on a LengthyThread and reports
// through the return... calls, which may come from any thread. Deleted through doDelete once a client
// took its status or removed it, or by find 12 hours after it completed.
class LengthyOperation {
public:
    // Copies the principal's domain and the three texts.
    LengthyOperation(const Principal* p, const char* dirClass, const char* operation, const char* guid);
    // The operation must have completed; leaves the list and frees its texts and event.
    virtual ~LengthyOperation();
    LengthyOperation(const LengthyOperation&) = delete;
    LengthyOperation& operator=(const LengthyOperation&) = delete;

    // The work; runs on a LengthyThread.
    virtual void run() {}

    // Hands the operation to a free thread (making one while under the limit). When every thread is
    // busy: queued (true) with queueWhenBusy, else false.
    bool schedule(bool queueWhenBusy);

    // Final results (success, failure) and progress updates: each stores a new event and sends a
    // copy of it. The Translatable forms put the result object (taken) into the event.
    void returnSuccess();
    void returnSuccess(Translatable* result);
    void returnFailure(int error, const char* text);
    void returnFailure(Translatable* result);
    void returnUpdate(Translatable* result);
    // Sends e (taken) on this process's path: the helper pipe in a per-user helper, else the domain
    // contexts.
    static void queueEvent(QibEvent* e);
    // Sends the stored final event again.
    void onRunComplete();

    // The operation with that guid, returned with its lock held (the caller unlocks), or NULL.
    // removeMode 2 takes it out of the list, 1 only when it completed. Completed operations of
    // other guids started more than 12 hours ago are deleted on the way.
    static LengthyOperation* find(const char* guid, int removeMode);
    // Waits until the operation's thread was handed back (never, for one no thread took), then
    // deletes it.
    static void doDelete(LengthyOperation* op);
    // "eventGetStatus" and "eventRemove" with the guid as first argument: 0 with r completed, 15 for
    // an unknown guid, 71 for a status asked too early, 23 for a principal of another domain, 24
    // without a string argument; -1 for other operations (not handled here).
    static int execute(const Principal* p, DirectoryObject* o, const char* operation, Any** args,
                       FutureResult* r);

    // Called by the thread once run() returned.
    void returnThread(LengthyThread* t);

    void lock() { _lock.enter(); }
    void unlock() { _lock.exit(); }

    CriticalBlock _lock;
    char* _domain;
    char* _dirClass;
    char* _operation;
    char* _guid;
    bool _operationComplete;
    QibEvent* _event;
    time_t _started;
    LengthyOperation* _prev;
    LengthyOperation* _next;
    // False from schedule until the thread that ran it is handed back.
    bool _threadReturned;

    static CriticalBlock& _listBlock;
    static CriticalBlock& _threadBlock;

private:
    static LengthyOperation* findFor(const char* guid, int removeMode, bool check, const Principal* p,
                                     bool& denied);
    void storeResult(int updateType, bool complete, int error, const char* text, Translatable* result,
                     const char* what);
    void unlink();
    bool _inList;
};

// One worker of the pool: detached, made on demand up to the limit, never ends.
class LengthyThread : public DaemonThread {
public:
    LengthyThread();
    void run() override;
    // Hands op to this thread and wakes it.
    void hand(LengthyOperation* op);

    // The limit (property max_worker_threads) is taken once; later values are ignored.
    static void setMaxThreads(int n);
    // -1 until set; guarded by LengthyOperation::_threadBlock.
    static int _max_threads;

private:
    CondBlock _cb;
    LengthyOperation* _op;
};

#endif
