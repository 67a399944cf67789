/*
 * Runs long operations on a capped pool of reusable worker threads and keeps each one in a global
 * list, so its outcome can be fetched later by guid. schedule hands an operation to a thread or
 * queues it. The running operation reports through the return methods, which store an event and
 * send out a copy, and returnThread then gives the thread its next work. execute answers status
 * and remove requests by way of findFor and doDelete. _listBlock guards the list, _threadBlock
 * guards the thread slots and the queue, and each operation's own lock guards its event and
 * completion flag.
 */
#include "server/lengthy.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "runtime/log.h"
#include "server/domctxt.h"
#include "server/nativespi.h"
#include "server/qibrane.h"
#include "zem/any.h"

// Both locks are heap objects bound to references, so no destructor runs for them at exit while
// detached workers may still be using them.
CriticalBlock& LengthyOperation::_listBlock = *new CriticalBlock();
CriticalBlock& LengthyOperation::_threadBlock = *new CriticalBlock();
// Negative means not yet set. schedule replaces any value below 1 with the processor count.
int LengthyThread::_max_threads = -1;

#define LDBG(level, ...) log(_debug_serv, level, 0, 0, __VA_ARGS__)

namespace {

// The operation list, newest first; under _listBlock.
LengthyOperation* _head = nullptr;

// Thread slots: a thread made for slot i is in _active[i] while it runs an operation and in
// _inactive[i] while idle. With the queue, under _threadBlock.
std::vector<LengthyThread*> _active;
std::vector<LengthyThread*> _inactive;
std::deque<LengthyOperation*> _waiting;
bool _tablesMade = false;

std::atomic<int> _threadsMade(0);

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

// Null matches nothing, not even another null, so an operation without a guid can never be found
// by lookup.
bool sameText(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Takes ownership of v, deleting it when there is no result to fill. The value is stored before
// makeComplete so that whoever is released by completion already sees it.
void complete(FutureResult* r, Any* v) {
    if (!r) {
        delete v;
        return;
    }
    delete r->value;
    r->value = v;
    r->makeComplete();
}

int processorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // At least two workers are allowed, so one long operation cannot block all others on a single
    // processor. A sysconf failure gives -1 and also ends up as 2.
    return n < 2 ? 2 : (int)n;
}

}  // namespace

// ---------------------------------------------------------------- operations

LengthyOperation::LengthyOperation(const Principal* p, const char* dirClass, const char* operation,
                                   const char* guid)
    : _domain(dupOrNull(p ? p->domain : nullptr)),
      _dirClass(dupOrNull(dirClass)),
      _operation(dupOrNull(operation)),
      _guid(dupOrNull(guid)),
      _operationComplete(false),
      _event(nullptr),
      _started(time(NULL)),
      _prev(nullptr),
      _next(nullptr),
      _threadReturned(true),
      _inList(true) {
    // Construction alone publishes the operation in the list, before it is scheduled.
    // _threadReturned starts out true, so an operation that never got a thread can be deleted
    // without waiting.
    CriticalSection cs(_listBlock);
    _next = _head;
    if (_head) _head->_prev = this;
    _head = this;
}

LengthyOperation::~LengthyOperation() {
    LDBG(DEBUG, "Lengthy::~Lengthy - %s", _guid ? _guid : "");
    LDBG(TRACE, "Lengthy::~Lengthy()");
    if (!_operationComplete) _qibrane_assert("_operationComplete", __FILE__, __LINE__);
    {
        CriticalSection cs(_listBlock);
        // Does nothing if findFor has already taken the operation out of the list.
        unlink();
    }
    free(_domain);
    free(_dirClass);
    free(_operation);
    free(_guid);
    delete _event;
}

// Under _listBlock.
void LengthyOperation::unlink() {
    if (!_inList) return;
    if (_prev)
        _prev->_next = _next;
    else
        _head = _next;
    if (_next) _next->_prev = _prev;
    _prev = _next = nullptr;
    _inList = false;
}

// Tries an idle thread first, then a new thread in an empty slot, then the queue. With a maximum
// of 2, operations A and B each get a new thread, C waits, and whichever thread finishes first
// takes C. False is returned only when all threads are busy and queueWhenBusy is off; the
// operation then stays listed but unscheduled.
bool LengthyOperation::schedule(bool queueWhenBusy) {
    CriticalSection cs(_threadBlock);
    if (LengthyThread::_max_threads < 1) LengthyThread::_max_threads = processorCount();
    // The tables are sized once, on the first call, which fixes the thread limit from then on.
    if (!_tablesMade) {
        _active.assign((size_t)LengthyThread::_max_threads, nullptr);
        _inactive.assign((size_t)LengthyThread::_max_threads, nullptr);
        _tablesMade = true;
        log(0, "Maximum worker threads for this computer will be %d", LengthyThread::_max_threads);
    }
    LengthyThread* t = nullptr;
    for (size_t i = 0; i < _inactive.size() && !t; i++) {
        if (_inactive[i]) {
            t = _inactive[i];
            _inactive[i] = nullptr;
            _active[i] = t;
        }
    }
    for (size_t i = 0; i < _active.size() && !t; i++) {
        if (!_active[i] && !_inactive[i]) {
            t = new LengthyThread();
            _active[i] = t;
            t->start();
        }
    }
    if (!t) {
        if (!queueWhenBusy) return false;
        LDBG(DEBUG, "Lenthy::schedule() All threads busy, queueing operation, op = %p", (void*)this);
        // Cleared for a queued operation too, so doDelete waits until it has been run and not just
        // until it leaves the queue.
        _threadReturned = false;
        _waiting.push_back(this);
        return true;
    }
    LDBG(DEBUG, "Lengthy::schedule(), queueing operation, op = %p", (void*)this);
    _threadReturned = false;
    t->hand(this);
    return true;
}

// Called by the worker after run has finished. Waiting operations are served first in, first out,
// and the thread then keeps its active slot; it moves to the idle table only when the queue is
// empty.
void LengthyOperation::returnThread(LengthyThread* t) {
    CriticalSection cs(_threadBlock);
    // Once _threadBlock is released, doDelete may free this operation, so nothing here may touch
    // it after that.
    _threadReturned = true;
    if (!_waiting.empty()) {
        LengthyOperation* next = _waiting.front();
        _waiting.pop_front();
        t->hand(next);
        return;
    }
    for (size_t i = 0; i < _active.size(); i++) {
        if (_active[i] == t) {
            _active[i] = nullptr;
            _inactive[i] = t;
            return;
        }
    }
    LDBG(ERROR, "Lengthy::returnThread() could not find thread in active list!, t = %p, op = %p", (void*)t,
         (void*)this);
}

// Replaces any earlier event, so only the latest one is kept for polling. The copy is made under
// the lock because a status request may take the stored event as soon as the lock is free, and it
// is queued only after the lock is released.
void LengthyOperation::storeResult(int updateType, bool complete, int error, const char* text,
                                   Translatable* result, const char* what) {
    QibEvent* copy;
    {
        CriticalSection cs(_lock);
        LDBG(DEBUG, "%s, dom = %s, dircls = %s, _guid = %s", what, _domain ? _domain : "",
             _dirClass ? _dirClass : "", _guid ? _guid : "");
        delete _event;
        if (error != 0 || text)
            _event = new QibEvent(_domain, _dirClass, _operation, _guid, updateType, error, text);
        else
            _event = new QibEvent(_domain, _dirClass, _operation, _guid, updateType);
        _event->important = true;
        _event->object = result;
        _operationComplete = complete;
        copy = new QibEvent(*_event);
    }
    queueEvent(copy);
}

void LengthyOperation::returnSuccess() {
    storeResult(QE_COMPLETE, true, 0, nullptr, nullptr, "Lengthy::returnSuccess");
}

void LengthyOperation::returnSuccess(Translatable* result) {
    storeResult(QE_COMPLETE, true, 0, nullptr, result, "Lengthy::returnSuccess (trans)");
}

void LengthyOperation::returnFailure(int error, const char* text) {
    storeResult(QE_FAILED, true, error, text, nullptr, "Lengthy::returnSuccess failure");
}

void LengthyOperation::returnFailure(Translatable* result) {
    storeResult(QE_FAILED, true, 0, nullptr, result, "Lengthy::returnSuccess failure");
}

// Leaves the operation incomplete, so a status request still gets the busy code and the update
// goes out only through the queued copy.
void LengthyOperation::returnUpdate(Translatable* result) {
    storeResult(QE_UPDATE, false, 0, nullptr, result, "Lengthy::return update");
}

void LengthyOperation::queueEvent(QibEvent* e) {
    if (!e) return;
    if (Qibrane::instance()->_proxy) {
        // A per-user helper has no domain contexts: its daemon routes the event.
        NativeHelper::queueEvent(e);
        return;
    }
    DomainContext::queueEvent(e);
}

// Sends the final event once more. Nothing is sent if the operation has not completed or a status
// request has already taken the event.
void LengthyOperation::onRunComplete() {
    QibEvent* copy = nullptr;
    {
        CriticalSection cs(_lock);
        if (_operationComplete && _event) copy = new QibEvent(*_event);
    }
    if (copy) queueEvent(copy);
}

// Does no domain check. A non-null result comes back locked, and the caller must unlock it.
LengthyOperation* LengthyOperation::find(const char* guid, int removeMode) {
    bool denied = false;
    return findFor(guid, removeMode, false, nullptr, denied);
}

// With check, only an operation of p's domain is returned; another one (or no principal) sets denied
// and leaves the operation where it is.
LengthyOperation* LengthyOperation::findFor(const char* guid, int removeMode, bool check, const Principal* p,
                                            bool& denied) {
    LDBG(DEBUG, "Lengthy::find %s, rmop = %d", guid ? guid : "", removeMode);
    denied = false;
    std::vector<LengthyOperation*> old;
    {
        CriticalSection cs(_listBlock);
        time_t now = time(NULL);
        // Removes at most 10 stale operations per call, which bounds the cleanup work. The
        // requested guid is skipped, so its result can still be fetched however old it is.
        for (LengthyOperation* op = _head; op && old.size() < 10;) {
            // Saved first because unlink clears the operation's links.
            LengthyOperation* next = op->_next;
            if (!sameText(op->_guid, guid)) {
                op->lock();
                // Age counts from construction, not completion: an operation that completes 43201
                // seconds after it was created is stale at once, while an incomplete one never is.
                bool stale = op->_operationComplete && now - op->_started > 43200;
                op->unlock();
                if (stale) {
                    LDBG(DEBUG, "Lengthy::find del old = %s", op->_guid ? op->_guid : "");
                    op->unlink();
                    old.push_back(op);
                }
            }
            op = next;
        }
    }
    // Deleted with no other lock held: doDelete takes _threadBlock.
    for (LengthyOperation* op : old) doDelete(op);

    CriticalSection cs(_listBlock);
    LengthyOperation* found = nullptr;
    for (LengthyOperation* op = _head; op; op = op->_next)
        if (sameText(op->_guid, guid)) {
            found = op;
            break;
        }
    if (!found) return nullptr;
    LDBG(DEBUG, "Lengthy:: %s, found in list rmop = %d", guid, removeMode);
    // Locks are taken in the order list, then operation. Taking _listBlock while holding an
    // operation's lock could deadlock against this.
    found->lock();
    if (check && !(p && p->domain && sameText(found->_domain, p->domain))) {
        denied = true;
        found->unlock();
        return nullptr;
    }
    // Mode 2 always unlinks, and mode 1 only if the operation is complete. After unlinking, no
    // other lookup can reach it, so the caller must see to its deletion.
    if (removeMode == 2 || (removeMode == 1 && found->_operationComplete)) {
        LDBG(DEBUG, "Lengthy::find will delete %s", guid);
        found->unlink();
    }
    return found;
}

// Checks once a second until the worker has let go of the operation, so it can block for as long
// as run lasts. It must not be called from the operation's own run, since the flag it waits for is
// set only after run returns.
void LengthyOperation::doDelete(LengthyOperation* op) {
    LDBG(DEBUG, "Lengthy::doDelete, p = %p", (void*)op);
    for (;;) {
        {
            CriticalSection cs(_threadBlock);
            if (op->_threadReturned) break;
        }
        sleep(1);
    }
    delete op;
}

// Returns -1 for an operation name it does not handle, 24 without a string guid as first argument,
// 23 for another domain or no principal, 15 for an unknown guid and 71 while the operation is
// ongoing. r is completed only when 0 is returned. A finished status can be fetched once, as
// findFor unlinks it; asking again gives 15.
int LengthyOperation::execute(const Principal* p, DirectoryObject*, const char* operation, Any** args,
                              FutureResult* r) {
    LDBG(DEBUG, "Lengthy::execute, %s", operation ? operation : "");
    bool status = sameText(operation, "eventGetStatus");
    if (!status && !sameText(operation, "eventRemove")) return -1;
    const char* guid = args && args[0] && args[0]->getType() == ANY_STRING ? args[0]->getText() : nullptr;
    if (!guid) return 24;
    bool denied = false;
    LengthyOperation* op = findFor(guid, 1, true, p, denied);
    if (denied) return 23;
    if (!op) return 15;
    if (status) {
        if (!op->_operationComplete) {
            LDBG(DEBUG, "Lengthy::getEventStatus, operation ongoing, will return busy");
            op->unlock();
            return 71;
        }
        LDBG(DEBUG, "Lengthy::getEventStatus, status found, will return status");
        // The result's value owns the event from here on.
        QibEvent* e = op->_event;
        // Cleared so that the destructor does not delete the event now handed to the result.
        op->_event = nullptr;
        op->unlock();
        // Done before doDelete, which may sleep, so the result is not held up by the worker.
        complete(r, e ? new Any(static_cast<Translatable*>(e)) : new Any());
        doDelete(op);
        return 0;
    }
    bool done = op->_operationComplete;
    // Copied while the lock is held, because an incomplete operation stays in the list and could
    // be deleted by another caller after unlock.
    std::string opName(op->_operation ? op->_operation : ""), dirClass(op->_dirClass ? op->_dirClass : "");
    op->unlock();
    if (done)
        doDelete(op);
    else
        log(0, "Operation %s on %s was not complete during eventRemove.  Please report this as a bug",
            opName.c_str(), dirClass.c_str());
    complete(r, new Any(0));
    return 0;
}

// ---------------------------------------------------------------- threads

LengthyThread::LengthyThread() : _op(nullptr) {
    int n = ++_threadsMade;
    LDBG(INFO, "Worker threads now = %d", n);
    setDetached();
}

// Setting _op under the lock means no hand-over is lost: a thread that is not yet waiting finds
// _op already set and skips the wait.
void LengthyThread::hand(LengthyOperation* op) {
    _cb.lock();
    _op = op;
    _cb.signal();
    _cb.unlock();
}

void LengthyThread::run() {
    setInitialized();
    for (;;) {
        _cb.lock();
        while (!_op) _cb.wait();
        LengthyOperation* op = _op;
        _cb.unlock();
        LDBG(TRACE, "Lengthy::run(), p = %p", (void*)op);
        op->run();
        LDBG(TRACE, "Lengthy::-run(), p = %p", (void*)op);
        _cb.lock();
        // Must come before returnThread, which may hand this thread its next operation; clearing
        // afterwards would wipe that out. _cb is released first because returnThread takes
        // _threadBlock and then _cb.
        _op = nullptr;
        _cb.unlock();
        op->returnThread(this);
    }
}

// The first non-negative value wins, even 0: after 0, a call with 4 only logs an error, and
// schedule later turns the 0 into the processor count.
void LengthyThread::setMaxThreads(int n) {
    CriticalSection cs(LengthyOperation::_threadBlock);
    if (_max_threads < 0) {
        _max_threads = n;
        return;
    }
    // An absent property (negative) changes nothing and says nothing.
    if (n >= 0 && n != _max_threads)
        LDBG(ERROR, "Max worker threads already set, cannot set new value without restarting qibrane");
}
