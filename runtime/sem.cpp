/*
 * Lets one thread wait for a result that another delivers, with timeouts measured on the monotonic
 * clock. A latch enters its kind's registry when constructed, and setters find it there by id. A
 * setter calls lockById or lockReply, stores a value or an error, then calls release; the registry
 * lock is held throughout, so no other thread can finish destroying the latch meanwhile. Waiters
 * sleep on the latch's own lock and pass through the registry lock before returning.
 */
#include "runtime/sem.h"

#include <stdlib.h>
#include <string.h>

struct timespec qib_monotonic_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Needs ms of zero or more, since only an upward carry is handled. One carry is enough: 5 s
// 800000000 ns plus 1500 ms gives 6 s 1300000000 ns, which becomes 7 s 300000000 ns.
struct timespec qib_timespec_add_ms(struct timespec t, long long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

long long qib_monotonic_ms() {
    struct timespec t = qib_monotonic_now();
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

CondBlock::CondBlock() : _freed(false), _locked(false) {
    pthread_mutex_init(&_mutex, NULL);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock of qib_monotonic_now: against the default real-time clock, those
    // deadlines would normally lie far in the past and time out at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&_cond, &attr);
    pthread_condattr_destroy(&attr);
}

CondBlock::~CondBlock() {
    // After shutdown other threads may still be parked on the condition; leave it alone.
    if (_shutdown) return;
    pthread_mutex_lock(&_mutex);
    if (_freed) _qibrane_assert("!_freed", "sem.cpp", 28);
    if (_locked) _qibrane_assert("!_locked", "sem.cpp", 29);
    _freed = true;
    pthread_cond_broadcast(&_cond);
    pthread_cond_destroy(&_cond);
    pthread_mutex_unlock(&_mutex);
    pthread_mutex_destroy(&_mutex);
}

bool CondBlock::wait(int ms) {
    if (ms < 0) ms = 0;
    return waitUntil(qib_timespec_add_ms(qib_monotonic_now(), ms));
}

// The caller holds the lock. True means only woken, perhaps spuriously, so the condition must be
// checked again; false covers timeouts and errors alike.
bool CondBlock::waitUntil(const struct timespec& deadline) {
    return pthread_cond_timedwait(&_cond, &_mutex, &deadline) == 0;
}

// Both latch kinds share one implementation; they differ only in registry and listener.
namespace {

template <class L>
void latchInit(L* e) {
    e->errorText = NULL;
    e->errorCode = 0;
    e->done = false;
    e->moreTimeRequested = 0;
    e->value = NULL;
    // Other threads can find the latch once it is listed, so the fields above are set first.
    CriticalSection g(L::_lock);
    e->id = L::_nextId++;
    e->isError = false;
    L::_list[e->id] = e;
}

template <class L>
void latchDestroy(L* e) {
    {
        CriticalSection g(L::_lock);
        free(e->errorText);
        e->errorText = NULL;
        L::_list.erase(e->id);
    }
}

template <class L>
void latchSet(L* e, void* v, bool error, const char* text, int code) {
    e->lock();
    if (error) {
        e->isError = true;
        // Copied before the old text is freed, so text may point at the latch's own errorText.
        char* copy = text ? strdup(text) : NULL;
        free(e->errorText);
        e->errorText = copy;
        e->errorCode = code;
    } else {
        e->value = v;
    }
    e->done = true;
    e->broadcast();
    e->unlock();
}

// The setter that found the latch through lockById holds the registry lock until release();
// passing through it once guarantees that setter is gone before the waiter returns.
template <class L>
void registryBarrier() {
    L::_lock.enter();
    L::_lock.exit();
}

template <class L>
void latchWait(L* e) {
    e->lock();
    while (!e->done && !e->_freed) e->CondBlock::wait();
    // Dropped before the registry lock is entered: failAllOn takes the two in the opposite order,
    // so holding both here could deadlock.
    e->unlock();
    registryBarrier<L>();
}

template <class L>
bool latchWait(L* e, int ms) {
    e->lock();
    if (!e->done) {
        if (ms < 0) ms = 0;
        e->moreTimeRequested = 0;
        struct timespec deadline = qib_timespec_add_ms(qib_monotonic_now(), ms);
        for (;;) {
            bool woken = e->waitUntil(deadline);
            // Tested before the timeout, so a result that arrives just as the period ends still
            // counts.
            if (e->done) break;
            if (woken) continue;  // spurious: the period is not over yet
            if (e->moreTimeRequested == 0) {
                e->unlock();
                registryBarrier<L>();
                return false;
            }
            e->moreTimeRequested = 0;
            // Extends from the old deadline, not from now: with ms 5000 and a start at 100 s, a
            // moreTime at 102 s moves the end from 105 s to 110 s. Several requests within one
            // period add just one.
            deadline = qib_timespec_add_ms(deadline, ms);
        }
    }
    e->unlock();
    registryBarrier<L>();
    return true;
}

template <class L>
void latchMoreTime(L* e) {
    e->lock();
    e->moreTimeRequested = 1;
    e->unlock();
}

// On a hit the registry lock stays held and the caller must call release; on a miss it is already
// given up.
template <class L>
L* latchLockById(long long id) {
    L::_lock.enter();
    auto it = L::_list.find(id);
    if (it != L::_list.end()) return it->second;
    L::_lock.exit();
    return NULL;
}

}  // namespace

CriticalBlock& DelayedEvent::_lock = *new CriticalBlock();
long long DelayedEvent::_nextId = 1;
std::unordered_map<long long, DelayedEvent*>& DelayedEvent::_list = *new std::unordered_map<long long, DelayedEvent*>();

DelayedEvent::DelayedEvent(DelayedEventListener* l)
    : userData1(0), userData2(0), userData3(0), listener(l), link(0), replyType(0), otherReplyType(0) {
    latchInit(this);
}
DelayedEvent::~DelayedEvent() { latchDestroy(this); }
void DelayedEvent::setValue(void* v) { latchSet(this, v, false, NULL, 0); }
void DelayedEvent::setError(int code) { latchSet(this, NULL, true, NULL, code); }
void DelayedEvent::setError(const char* text, int code) { latchSet(this, NULL, true, text, code); }
void DelayedEvent::waitResult() { latchWait(this); }
bool DelayedEvent::waitResult(int ms) { return latchWait(this, ms); }
void DelayedEvent::moreTime() { latchMoreTime(this); }
DelayedEvent* DelayedEvent::lockById(long long id) { return latchLockById<DelayedEvent>(id); }
void DelayedEvent::expect(unsigned long long l, int type, int otherType) {
    CriticalSection g(_lock);
    link = l;
    replyType = type;
    otherReplyType = otherType;
}
// A replyType of 0 accepts everything. After expect(l, 5, 9), types 5 and 9 pass and 6 does not.
bool DelayedEvent::expects(int type) const {
    return replyType == 0 || type == replyType || (otherReplyType != 0 && type == otherReplyType);
}
DelayedEvent* DelayedEvent::lockReply(long long id, unsigned long long l) {
    DelayedEvent* e = lockById(id);
    if (!e) return NULL;
    // Ids count from 1 for the whole process: one link's peer must not reach another link's latches.
    if (l != 0 && e->link == l) return e;
    _lock.exit();
    return NULL;
}
int DelayedEvent::failAllOn(unsigned long long l, int code) {
    if (l == 0) return 0;
    CriticalSection g(_lock);
    int ended = 0;
    for (auto& entry : _list) {
        DelayedEvent* e = entry.second;
        if (e->link != l) continue;
        e->lock();
        bool done = e->done;
        e->unlock();
        // A latch that already has its result keeps it and is not counted.
        if (done) continue;
        latchSet(e, NULL, true, NULL, code);
        // Runs under the registry lock, so the listener must not create or destroy a DelayedEvent:
        // that would change _list during the loop.
        if (e->listener) e->listener->onDelayedEventChange(e);
        ended++;
    }
    return ended;
}
void DelayedEvent::release() {
    // Called before the lock is left, so a waiter cannot return until the listener has finished.
    if (done && listener) listener->onDelayedEventChange(this);
    _lock.exit();
}

CriticalBlock& DelayedEvent2::_lock = *new CriticalBlock();
// Counted apart from DelayedEvent, so the same id can exist in both registries.
long long DelayedEvent2::_nextId = 1;
std::unordered_map<long long, DelayedEvent2*>& DelayedEvent2::_list =
    *new std::unordered_map<long long, DelayedEvent2*>();

DelayedEvent2::DelayedEvent2() { latchInit(this); }
DelayedEvent2::~DelayedEvent2() { latchDestroy(this); }
void DelayedEvent2::setValue(void* v) { latchSet(this, v, false, NULL, 0); }
void DelayedEvent2::setError(int code) { latchSet(this, NULL, true, NULL, code); }
void DelayedEvent2::setError(const char* text, int code) { latchSet(this, NULL, true, text, code); }
void DelayedEvent2::waitResult() { latchWait(this); }
bool DelayedEvent2::waitResult(int ms) { return latchWait(this, ms); }
void DelayedEvent2::moreTime() { latchMoreTime(this); }
DelayedEvent2* DelayedEvent2::lockById(long long id) { return latchLockById<DelayedEvent2>(id); }
void DelayedEvent2::release() { _lock.exit(); }
