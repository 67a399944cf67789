/*
 * Keeps pending results findable by id, completes them and puts off their deletion until no thread
 * uses them. _lock guards the list and the id map, while each result's latch guards its
 * completion, lock count and listener calls. A listener is picked under latch but called without
 * it, and the call counts both as a listener call and as a lock. From these counts destroy and
 * removeLock settle which of them hands the result over for deletion. The translators at the end
 * carry updates and results over a message.
 */
#include "directory/future.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "directory/callwaits.h"
#include "directory/exec.h"
#include "directory/spi.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "runtime/thr.h"
#include "zem/any.h"

namespace {

// Field numbers are one byte, so user objects fill at most fields 21 to 255.
const int kFirstUserField = 21;
// 255 - 21 + 1 gives 235 objects; one more would need field number 256, which does not fit in a
// byte.
const int kMaxUserObjects = 255 - kFirstUserField + 1;

// Live results by id, guarded by FutureResult::_lock; every reply looks its result up here.
std::unordered_map<long long, FutureResult*>& byId() {
    // The map is allocated on first use and not freed, so results destroyed while the process
    // exits still find it.
    static auto* m = new std::unordered_map<long long, FutureResult*>();
    return *m;
}

}  // namespace

FutureResult* FutureResult::_list = NULL;
long long FutureResult::_nextId = 1;
CriticalBlock& FutureResult::_lock = *new CriticalBlock();
std::atomic<int> FutureResult::_futureResults(0);

// ---------------------------------------------------------------- ExecuteUpdate

ExecuteUpdate::ExecuteUpdate(int i, double d, const char* t)
    : intValue(i), doubleValue(d), text(t ? strdup(t) : NULL) {}

ExecuteUpdate::~ExecuteUpdate() { free(text); }

int ExecuteUpdateXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const ExecuteUpdate* u = static_cast<const ExecuteUpdate*>(*obj);
        m->writeInt32Field(1, u->intValue);
        m->writeDoubleField(2, u->doubleValue);
        m->writeStringField(3, u->text);
        return 0;
    }
    *obj = NULL;
    ExecuteUpdate* u = new ExecuteUpdate();
    if (m->readInt32Field(1, u->intValue) != 0 || m->readDoubleField(2, u->doubleValue) != 0 ||
        m->readStringField(3, u->text) != 0) {
        delete u;
        return -1;
    }
    *obj = u;
    return 0;
}

// ---------------------------------------------------------------- FutureResult

FutureResult::FutureResult(FutureResultListener* l)
    : value(NULL),
      errorText(NULL),
      errorCode(0),
      timeout(30),
      deadline(time(NULL) + 30),
      failed(false),
      complete(false),
      listener(l),
      id(0),
      data(NULL),
      dataLength(0),
      userMessageKey(NULL),
      userObjects(NULL),
      userObjectCount(0),
      ownerThread(NULL),
      lockCount(0),
      destroyRequested(false),
      deleteScheduled(false),
      destroyWaiting(false),
      listenerCalls(0),
      bindingRef(NULL),
      next(NULL),
      prev(NULL) {
    _futureResults++;
    // The id, the list links and the map entry are made in one hold of _lock, so a lookup on
    // another thread cannot meet a half-linked result.
    _lock.enter();
    id = _nextId++;
    next = _list;
    if (_list) _list->prev = this;
    _list = this;
    byId()[id] = this;
    _lock.exit();
}

FutureResult::~FutureResult() {
    _futureResults--;
    _lock.enter();
    if (prev)
        prev->next = next;
    else if (_list == this)
        _list = next;
    if (next) next->prev = prev;
    // destroy may have removed this entry already. Erasing an absent key does nothing, and ids
    // only count up, so the entry of another result is not hit.
    byId().erase(id);
    _lock.exit();
    // No reply finds the result any more; one that found it before holds a lock while it writes into
    // it (on the exec thread), so an owner that deletes the result directly waits for that to end.
    latch.lock();
    while (lockCount > 0) latch.wait();
    latch.unlock();
    free(data);
    delete value;
    free(errorText);
    if (userObjects) {
        // The slot count includes NULL holes, which delete ignores, so objects stored behind a
        // hole are freed too.
        int n = userObjectSlots();
        for (int i = 0; i < n; i++) delete userObjects[i];
        free(userObjects);
    }
    free(userMessageKey);
}

void frDeleteFn(void* r) {
    if (r) delete static_cast<FutureResult*>(r);
}

FutureResult* FutureResult::findById(long long id) {
    auto it = byId().find(id);
    return it == byId().end() ? NULL : it->second;
}

FutureResult* FutureResult::lockById(long long id) {
    _lock.enter();
    FutureResult* r = findById(id);
    // When a result is found, _lock stays held past the return. The destructor needs _lock to
    // unlink, so another thread cannot finish deleting the result before release(); a caller that
    // needs it for longer takes addLock first.
    if (!r) _lock.exit();
    return r;
}

void FutureResult::release() { _lock.exit(); }

namespace {

// Results whose listener this thread is calling: a destroy from inside the call does not wait for it.
thread_local std::vector<const FutureResult*> callsHere;

}  // namespace

// destroy sets destroyRequested under the same latch, so the two cannot cross: either the call is
// counted before destroy looks at listenerCalls, or the flag is seen here and NULL comes back.
FutureResultListener* FutureResult::enterListener() {
    FutureResultListener* l = destroyRequested ? NULL : listener;
    if (l) {
        lockCount++;
        listenerCalls++;
    }
    return l;
}

// The listener runs with latch free, so it may use methods that take it. listenerCalls drops
// before removeLock because the lock from enterListener keeps the result alive for the broadcast;
// removeLock may hand the result over for deletion, so nothing may touch it afterwards.
template <class Fn>
void FutureResult::callEntered(FutureResultListener* l, Fn fn) {
    if (!l) return;
    // Nested calls for the same result each add an entry, and destroy counts these entries to
    // learn how many of the running calls are its own thread's.
    callsHere.push_back(this);
    {
        callwaits::Inside in(callwaits::FUTURE, this);
        fn(l);
    }
    callsHere.pop_back();
    latch.lock();
    listenerCalls--;
    latch.broadcast();
    latch.unlock();
    removeLock();
}

void FutureResult::makeComplete() {
    // This lock is separate from the one enterListener takes. If the listener destroys the result,
    // callEntered gives up its own lock, and this one still keeps the result alive for the
    // broadcast below.
    addLock();
    latch.lock();
    complete = true;
    FutureResultListener* l = enterListener();
    latch.unlock();
    // A thread that enters waitComplete during this call finds complete already true and returns
    // at once, possibly before the listener is done.
    callEntered(l, [this](FutureResultListener* x) { x->onComplete(this); });
    latch.lock();
    latch.broadcast();
    latch.unlock();
    removeLock();
}

void FutureResult::update(ExecuteUpdate* u) {
    latch.lock();
    // Each update restarts the full allowance: with timeout 30, an update at second 100 moves the
    // deadline to 130.
    deadline = time(NULL) + timeout;
    FutureResultListener* l = enterListener();
    latch.unlock();
    callEntered(l, [this, u](FutureResultListener* x) { x->onUpdate(this, u); });
    latch.lock();
    latch.broadcast();
    latch.unlock();
    // Freed whether or not a listener saw it, since callEntered does nothing for NULL.
    delete u;
}

// Pointers are moved and then cleared in src, so its destructor does not free them again; the data
// block is copied, so src keeps and frees its own. value, errorCode and failed are overwritten in
// every case, while texts and user objects are replaced only when src has some.
void FutureResult::assignFrom(FutureResult* src) {
    if (!src || src == this) return;
    latch.lock();
    bool already = complete;
    latch.unlock();
    if (already) return;
    delete value;
    value = src->value;
    src->value = NULL;
    errorCode = src->errorCode;
    failed = src->failed;
    if (src->errorText) {
        free(errorText);
        errorText = src->errorText;
        src->errorText = NULL;
    }
    if (src->userMessageKey) {
        free(userMessageKey);
        userMessageKey = src->userMessageKey;
        src->userMessageKey = NULL;
    }
    if (src->userObjects) {
        // The old objects are counted here, before userObjectCount takes over the number that
        // belongs to src's array.
        int n = userObjectSlots();
        for (int i = 0; i < n; i++) delete userObjects[i];
        free(userObjects);
        userObjects = src->userObjects;
        userObjectCount = src->userObjectCount;
        src->userObjects = NULL;
        src->userObjectCount = 0;
    }
    dataLength = src->dataLength;
    if (src->data && src->dataLength > 0) {
        free(data);
        data = (char*)malloc((size_t)src->dataLength);
        memcpy(data, src->data, (size_t)src->dataLength);
    }
    // A src that is still pending passes on its fields but wakes no waiter and calls no listener.
    if (!src->complete) return;
    latch.lock();
    // complete is set under latch after the fields above are filled, so a waiter that sees it also
    // sees the finished values.
    complete = true;
    FutureResultListener* l = enterListener();
    latch.broadcast();
    latch.unlock();
    if (_spi_debug) log(0, "Calling complete listener for %p", (void*)this);
    callEntered(l, [this](FutureResultListener* x) { x->onComplete(this); });
}

void FutureResult::completeWithError(int code) {
    latch.lock();
    // An earlier completion wins: its value and code stay, and the listener is not told a second
    // time.
    if (complete) {
        latch.unlock();
        return;
    }
    errorCode = code;
    failed = true;
    complete = true;
    FutureResultListener* l = enterListener();
    latch.broadcast();
    latch.unlock();
    callEntered(l, [this](FutureResultListener* x) { x->onComplete(this); });
}

bool FutureResult::waitComplete(int ms) {
    latch.lock();
    if (ms < 0) {
        while (!complete) latch.wait();
    } else {
        // The end is fixed before the loop, so wake-ups from update do not lengthen the wait:
        // waitComplete(500) still gives up about 500 ms after the call when an update arrives at
        // 400.
        struct timespec end = qib_timespec_add_ms(qib_monotonic_now(), ms);
        while (!complete) {
            if (!latch.waitUntil(end)) break;
        }
    }
    // The flag is read again after a time-out, as the completion may have come in at the last
    // moment.
    bool done = complete;
    latch.unlock();
    return done;
}

void FutureResult::addLock() {
    latch.lock();
    lockCount++;
    latch.unlock();
}

namespace {

// Call this without latch held and do not use r afterwards. The owner thread gets the deletion, or
// the exec thread when no owner is set; if that one does not take it, r is deleted right here.
void deleteOnOwner(FutureResult* r) {
    if (r->ownerThread) {
        r->ownerThread->deleteLater(r, frDeleteFn);
        return;
    }
    if (!execDeleteLater(r, frDeleteFn)) delete r;
}

}  // namespace

// The last lock released after destroy hands over the deletion. With lockCount 2 the first call
// only leaves 1; the second reaches 0 and schedules it. Setting deleteScheduled under latch keeps
// destroy and a later removeLock from doing it again.
void FutureResult::removeLock() {
    latch.lock();
    bool last = --lockCount == 0;
    bool gone = last && destroyRequested && !deleteScheduled && !destroyWaiting;
    if (gone) deleteScheduled = true;
    // This also wakes a destructor that is waiting for lockCount to reach 0.
    if (last) latch.broadcast();
    latch.unlock();
    if (gone) deleteOnOwner(this);
}

void FutureResult::destroy(FutureResult* r) {
    if (!r) return;
    // A reply that arrives from now on finds nothing to write into; one that already holds a lock
    // keeps the result until it lets go.
    _lock.enter();
    auto it = byId().find(r->id);
    // Only the map entry goes now; the result stays in _list until its destructor unlinks it.
    if (it != byId().end() && it->second == r) byId().erase(it);
    _lock.exit();
    r->latch.lock();
    r->destroyRequested = true;
    // Its listener may be freed once this returns: calls on other threads end first, but for one on
    // a thread that waits, directly or through other stops, for this one. That call holds a lock,
    // whose release deletes the result.
    long mine = std::count(callsHere.begin(), callsHere.end(), r);
    r->destroyWaiting = true;
    bool waiting = false;
    // Calls running on this very thread cannot end while it waits here, so they are left out. With
    // one call here and one on another thread, listenerCalls is 2 and mine is 1, and the wait ends
    // when the count falls to 1.
    while (r->listenerCalls > mine) {
        if (!waiting && !(waiting = callwaits::beginWait(callwaits::FUTURE, r))) break;
        r->latch.wait();
    }
    if (waiting) callwaits::endWait();
    r->destroyWaiting = false;
    // A destroy from inside the result's own listener finds lockCount above 0 and schedules
    // nothing; the removeLock that ends that call does it.
    bool gone = r->lockCount == 0 && !r->deleteScheduled;
    if (gone) r->deleteScheduled = true;
    r->latch.unlock();
    if (gone) deleteOnOwner(r);
}

void FutureResult::notifyTimeout(int) {
    // The operation carries copies of the id and the time-out rather than a pointer to the result,
    // so the result may be gone when it runs. If the post is refused, both copies still belong to
    // this method.
    long long* idp = (long long*)malloc(sizeof(long long));
    int* t = (int*)malloc(sizeof(int));
    *idp = id;
    *t = timeout;
    if (!postExecOp(OP_SET_TIMEOUT, idp, t)) {
        free(idp);
        free(t);
    }
}

int FutureResult::userObjectSlots() const {
    if (userObjects == NULL) return 0;
    int n = 0;
    while (userObjects[n]) n++;
    // The larger count covers both kinds of array. {A, NULL, B} with userObjectCount 3 scans to 1
    // and gives 3; {A, B, NULL} with a count of 0 gives 2.
    return n > userObjectCount ? n : userObjectCount;
}

int FutureResultXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const FutureResult* r = static_cast<const FutureResult*>(*obj);
        m->writeObjectField(1, OBJ_ANY_ID, r->value);
        m->writeInt32Field(2, r->errorCode);
        m->writeBoolField(3, r->complete);
        m->writeBoolField(4, r->failed);
        m->writeStringField(5, r->errorText);
        // Without data the length goes out as 0 whatever dataLength says, and field 7 is left out;
        // the reader asks for field 7 only when the length is not 0.
        int len = r->data ? r->dataLength : 0;
        m->writeInt32Field(6, len);
        if (len != 0) m->writeBytesField(7, (size_t)len, r->data);
        m->writeStringField(8, r->userMessageKey);
        int n = r->userObjectSlots();
        if (n > kMaxUserObjects) {
            log(0, "Future result %lld: only %d of %d user objects can be sent", r->id, kMaxUserObjects, n);
            n = kMaxUserObjects;
        }
        m->writeInt32Field(20, n);
        for (int i = 0; i < n; i++) m->writeObjectField(kFirstUserField + i, OBJ_ANY_ID, r->userObjects[i]);
        return 0;
    }
    *obj = NULL;
    // The constructor already links the new result into the list and the map, so each failure
    // below deletes r, which unlinks it and frees the parts read so far.
    FutureResult* r = new FutureResult(NULL);
    Translatable* value = NULL;
    int len = 0;
    if (m->readObjectField(1, OBJ_ANY_ID, &value) != 0) {
        delete value;
        delete r;
        return -1;
    }
    r->value = static_cast<Any*>(value);
    if (m->readInt32Field(2, r->errorCode) != 0 || m->readBoolField(3, r->complete) != 0 ||
        m->readBoolField(4, r->failed) != 0 || m->readStringField(5, r->errorText) != 0 ||
        m->readInt32Field(6, len) != 0 || len < 0) {
        delete r;
        return -1;
    }
    if (len != 0) {
        size_t got = 0;
        // The length field must describe the block that came with it.
        if (m->readBytesField(7, got, r->data) != 0 || got != (size_t)len) {
            delete r;
            return -1;
        }
        r->dataLength = len;
    }
    // An absent optional field keeps its default, but one that is present and unreadable fails the
    // whole result.
    if (m->findField(8) == NULL) {
        m->recover();
    } else if (m->readStringField(8, r->userMessageKey) != 0) {
        delete r;
        return -1;
    }
    int n = 0;
    if (m->findField(20) == NULL) {
        m->recover();
    } else if (m->readInt32Field(20, n) != 0) {
        delete r;
        return -1;
    }
    // The count comes from the peer: only as many objects as fields can exist are allocated.
    if (n < 0 || n > kMaxUserObjects) {
        log(0, "Future result: refused a count of %d user objects", n);
        delete r;
        return -1;
    }
    if (n > 0) {
        // The extra slot holds the terminating NULL, and calloc makes each missing object a NULL
        // slot: n = 3 allocates four.
        r->userObjects = (Any**)calloc((size_t)n + 1, sizeof(Any*));
        // The count is set before the objects are read, so that after a failure midway the
        // destructor also reaches objects stored behind a hole.
        r->userObjectCount = n;
        for (int i = 0; i < n; i++) {
            if (m->findField(kFirstUserField + i) == NULL) {
                m->recover();
                continue;
            }
            Translatable* t = NULL;
            if (m->readObjectField(kFirstUserField + i, OBJ_ANY_ID, &t) != 0) {
                delete t;
                delete r;
                return -1;
            }
            r->userObjects[i] = static_cast<Any*>(t);
        }
    }
    *obj = r;
    return 0;
}
