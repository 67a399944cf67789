#include "runtime/event.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>  // the back end's batch buffer lives in the context
#include <time.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"

bool _event_debug = false;
std::atomic<int> _critical_tc_index(0);

namespace {

pthread_once_t tcKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t tcKey;

// Timer deadlines run on the monotonic clock so that a step of the wall clock neither fires nor
// stalls them; only the liveness stamps are wall-clock seconds, for the watchdog.
void monoNow(struct timeval* tv) {
    struct timespec ts = qib_monotonic_now();
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

long long monoUs() {
    struct timespec ts = qib_monotonic_now();
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// What one pass spends on background events at most (the one that crosses it runs whole).
const long long kBackgroundUsPerPass = 5000;
// Groups whose last service is remembered at most.
const size_t kGroupsRemembered = 4096;

void addMs(struct timeval* tv, long long ms) {
    tv->tv_sec += ms / 1000;
    tv->tv_usec += (ms % 1000) * 1000;
    if (tv->tv_usec >= 1000000) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
}

// a - b, at least 0.
struct timeval diffAtLeastZero(const struct timeval& a, const struct timeval& b) {
    struct timeval d;
    if (TCOMP(&a, &b) <= 0) {
        d.tv_sec = 0;
        d.tv_usec = 0;
        return d;
    }
    d.tv_sec = a.tv_sec - b.tv_sec;
    d.tv_usec = a.tv_usec - b.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_sec -= 1;
        d.tv_usec += 1000000;
    }
    return d;
}

int64_t* threadStamp(int slot) { return (int64_t*)(_perfData + PERF_THREAD_STAMPS + 8 * slot); }
int64_t* threadCounter(int slot) { return (int64_t*)(_perfData + PERF_THREAD_COUNTERS + 8 * slot); }

}  // namespace

int TCOMP(const struct timeval* a, const struct timeval* b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec > b->tv_sec ? 1 : -1;
    if (a->tv_usec != b->tv_usec) return a->tv_usec > b->tv_usec ? 1 : -1;
    return 0;
}

// ---- Event

bool Event::fire() {
    // A handler may run the loop again and so fire this event nested; the flags chain outwards.
    bool gone = false;
    bool* outer = _gone;
    _gone = &gone;
    firing = true;
    doHandleEvent();
    if (gone) {
        if (outer) *outer = true;
        return false;
    }
    firing = outer != NULL;
    _gone = outer;
    return true;
}

void Event::noteDestroyed() {
    if (!firing) return;
    _qibrane_assert("1 == 0", __FILE__, __LINE__);
    // The memory goes away regardless; the dispatcher must not touch the event again.
    if (_gone) *_gone = true;
}

// ---- FdEvent

FdEvent::FdEvent(EventHandler* h, int f, int m)
    : Event(h), fd(f), mode(m), _prev(NULL), _next(NULL), _seq(0), _readyAt(-1) {
    _tc = ThreadContext::get();
    _tc->addRef();
    _tc->schedule(this);
    _tc->watch(this);
}

void FdEvent::enabled(bool on) {
    bool was = _enabled.exchange(on);
    if (was != on && !_tc->ended() && ThreadContext::current() == _tc) _tc->updateInterest(fd, false);
}

FdEvent::~FdEvent() {
    ThreadContext* tc = ThreadContext::current();
    // Once the owning thread has ended nobody scans its list again; only the reference remains.
    if (_tc->ended()) {
        _tc->releaseRef();
        return;
    }
    if (tc != _tc) _qibrane_assert("tc == _tc", __FILE__, __LINE__);
    noteDestroyed();
    _tc->unwatch(this);
    _tc->unschedule(this);
    _tc->releaseRef();
}

// ---- TimerEvent

TimerEvent::TimerEvent(EventHandler* h)
    : Event(h), _heapAt(-1), _order(0), _scheduled(false), _rearmed(false), _rearmPass(0) {
    _deadline.tv_sec = 0;
    _deadline.tv_usec = 0;
    _owningContext = ThreadContext::get();
    _owningContext->addRef();
}

TimerEvent::~TimerEvent() {
    ThreadContext* tc = ThreadContext::current();
    if (!_owningContext->ended() && tc != _owningContext)
        _qibrane_assert("tc == _owningContext", __FILE__, __LINE__);
    {
        // Other threads may be setting timers of this context: unlink under the lock even after
        // the owner has ended.
        CriticalSection g(_owningContext->_timerLock);
        noteDestroyed();
        _owningContext->unschedule(this);
        _rearmed = false;
    }
    _owningContext->releaseRef();
}

void TimerEvent::set(int ms) {
    ThreadContext* owner = _owningContext;
    {
        CriticalSection g(owner->_timerLock);
        owner->unschedule(this);
        monoNow(&_deadline);
        addMs(&_deadline, ms < 0 ? 0 : ms);
        if (firing) {
            _rearmed = true;
        } else {
            _scheduled = true;
            owner->_schedule(this);
        }
    }
    if (ThreadContext::current() != owner) owner->nudge();
}

void TimerEvent::enabled(bool on) {
    CriticalSection g(_owningContext->_timerLock);
    _enabled = on;
}

bool TimerEvent::isScheduled() {
    CriticalSection g(_owningContext->_timerLock);
    return _scheduled;
}

// ---- CountEvent

CountEvent::CountEvent(EventHandler* h) : Event(h), _writeCount(0), _readCount(0), _prev(NULL), _next(NULL) {
    _owningContext = ThreadContext::get();
    _owningContext->addRef();
    _owningContext->schedule(this);
}

CountEvent::~CountEvent() {
    ThreadContext* tc = ThreadContext::current();
    if (_owningContext->ended()) {
        _owningContext->releaseRef();
        return;
    }
    if (tc != _owningContext) _qibrane_assert("tc == _owningContext", __FILE__, __LINE__);
    noteDestroyed();
    _owningContext->unschedule(this);
    _owningContext->releaseRef();
}

void CountEvent::advanceWriteCount() {
    {
        CriticalSection g(_lock);
        _writeCount++;
    }
    _owningContext->nudge();
}

void CountEvent::advanceReadCount() {
    CriticalSection g(_lock);
    _readCount++;
}

// ---- ThreadContext

ThreadContext::ThreadContext()
    : _timerOrder(0),
      _fdOldest(NULL),
      _fdNewest(NULL),
      _countHead(NULL),
      _listChanged(false),
      _countListGen(0),
      _timerPass(1),
      _armed(false),
      _perfIndex(-1),
      _refs(1),
      _ended(false),
      _waitFd(-1),
      _forkGen(0),
      _readyGen(0),
      _nudged(false),
      _nextSeq(0) {
    if (pipe2(_pipeFd, O_CLOEXEC) != 0) {
        log(errno, "Unable to open pipe() in ThreadContext.  Cannot Continue");
        exit(1);
    }
    for (int i = 0; i < 2; i++) {
        int flags = fcntl(_pipeFd[i], F_GETFL);
        if (flags < 0 || fcntl(_pipeFd[i], F_SETFL, flags | O_NONBLOCK) != 0) {
            log(errno, "Unable to set nudge descriptor non-blocking when creating ThreadContext");
            exit(1);
        }
    }
    openBackend();
}

ThreadContext::~ThreadContext() {
    close(_pipeFd[0]);
    close(_pipeFd[1]);
    if (_waitFd >= 0) close(_waitFd);
}

void ThreadContext::makeKey() { pthread_key_create(&tcKey, &ThreadContext::threadEnded); }

ThreadContext* ThreadContext::get() {
    pthread_once(&tcKeyOnce, &ThreadContext::makeKey);
    ThreadContext* tc = (ThreadContext*)pthread_getspecific(tcKey);
    if (tc == NULL) {
        tc = new ThreadContext();
        pthread_setspecific(tcKey, tc);
    }
    return tc;
}

ThreadContext* ThreadContext::current() {
    pthread_once(&tcKeyOnce, &ThreadContext::makeKey);
    return (ThreadContext*)pthread_getspecific(tcKey);
}

// Runs as the thread ends: the thread's own reference goes; events may still hold the context.
void ThreadContext::threadEnded(void* p) {
    ThreadContext* tc = (ThreadContext*)p;
    tc->_ended.store(true);
    tc->releaseRef();
}

void ThreadContext::releaseRef() {
    if (_refs.fetch_sub(1) == 1) delete this;
}

// The page is read while the loop runs (the watchdog, other threads): whole-word atomic stores. Only
// this thread writes its slot, so the counter needs no read-modify-write.
void ThreadContext::stamp() {
    if (_perfData != NULL && _perfIndex >= 0)
        __atomic_store_n(threadStamp(_perfIndex), (int64_t)time(NULL), __ATOMIC_RELAXED);
}

void ThreadContext::unstamp() {
    if (_perfData != NULL && _perfIndex >= 0) {
        __atomic_store_n(threadStamp(_perfIndex), (int64_t)0, __ATOMIC_RELAXED);
        int64_t* counter = threadCounter(_perfIndex);
        __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
    }
}

void ThreadContext::addPerf(const char* name) {
    int slot = _critical_tc_index.fetch_add(1);
    if (slot >= PERF_MAX_THREADS) return;
    if (_perfData != NULL) {
        strncpy(_perfData + PERF_THREAD_NAMES + 20 * slot, name, 20);
        *threadCounter(slot) = 0;
    }
    _perfIndex = slot;
}

void ThreadContext::nudge() {
    {
        CriticalSection g(_wakeLock);
        if (!_armed) return;
        _armed = false;
    }
    // Written outside the lock: the woken loop re-arms under it first thing. A loop that re-armed
    // before this byte lands sees one spurious wake-up, never a missed one.
    if (_event_debug) log(0, "nudging loop");
    if (!(_pipeFd[1] > 2)) _qibrane_assert("_pipeFd[1] > 2", __FILE__, __LINE__);
    ssize_t rv = write(_pipeFd[1], "x", 1);
    if (rv != 1) log(errno, "Unable to write nudge message to pipe. fd = %d, rv = %d", _pipeFd[1], (int)rv);
}

// ---- lists

void ThreadContext::schedule(FdEvent* e) {
    e->_seq = ++_nextSeq;
    e->_prev = _fdNewest;
    e->_next = NULL;
    if (_fdNewest)
        _fdNewest->_next = e;
    else
        _fdOldest = e;
    _fdNewest = e;
}

void ThreadContext::unschedule(FdEvent* e) {
    if (e->_prev)
        e->_prev->_next = e->_next;
    else if (_fdOldest == e)
        _fdOldest = e->_next;
    if (e->_next)
        e->_next->_prev = e->_prev;
    else if (_fdNewest == e)
        _fdNewest = e->_prev;
    e->_prev = e->_next = NULL;
    _listChanged = true;
}

void ThreadContext::schedule(TimerEvent* t) {
    CriticalSection g(_timerLock);
    if (t->_scheduled) unschedule(t);
    t->_scheduled = true;
    _schedule(t);
}

bool ThreadContext::timerBefore(const TimerEvent* a, const TimerEvent* b) {
    int c = TCOMP(&a->_deadline, &b->_deadline);
    return c < 0 || (c == 0 && a->_order < b->_order);
}

void ThreadContext::timerSiftUp(size_t i) {
    TimerEvent* t = _timers[i];
    while (i > 0) {
        size_t up = (i - 1) / 2;
        if (!timerBefore(t, _timers[up])) break;
        _timers[i] = _timers[up];
        _timers[i]->_heapAt = (long)i;
        i = up;
    }
    _timers[i] = t;
    t->_heapAt = (long)i;
}

void ThreadContext::timerSiftDown(size_t i) {
    TimerEvent* t = _timers[i];
    size_t n = _timers.size();
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && timerBefore(_timers[c + 1], _timers[c])) c++;
        if (!timerBefore(_timers[c], t)) break;
        _timers[i] = _timers[c];
        _timers[i]->_heapAt = (long)i;
        i = c;
    }
    _timers[i] = t;
    t->_heapAt = (long)i;
}

// The timer lock is held. Set later than every timer already in, t ranks behind equal deadlines.
void ThreadContext::_schedule(TimerEvent* t) {
    t->_order = ++_timerOrder;
    _timers.push_back(t);
    timerSiftUp(_timers.size() - 1);
}

// The timer lock is held by the caller.
void ThreadContext::unschedule(TimerEvent* t) {
    if (!t->_scheduled) return;
    size_t i = (size_t)t->_heapAt;
    TimerEvent* last = _timers.back();
    _timers.pop_back();
    if (last != t) {
        _timers[i] = last;
        last->_heapAt = (long)i;
        timerSiftDown(i);
        timerSiftUp((size_t)last->_heapAt);
    }
    t->_heapAt = -1;
    t->_scheduled = false;
}

void ThreadContext::schedule(CountEvent* c) {
    c->_prev = NULL;
    c->_next = _countHead;
    if (_countHead) _countHead->_prev = c;
    _countHead = c;
    _countListGen++;
}

void ThreadContext::unschedule(CountEvent* c) {
    if (c->_prev)
        c->_prev->_next = c->_next;
    else if (_countHead == c)
        _countHead = c->_next;
    if (c->_next) c->_next->_prev = c->_prev;
    c->_prev = c->_next = NULL;
    _countListGen++;
}

// ---- descriptor slots and the ready set

void ThreadContext::watch(FdEvent* e) {
    if (e->fd < 0) return;
    if ((size_t)e->fd >= _slots.size()) _slots.resize(e->fd + 1);
    _slots[e->fd].events.push_back(e);
    // A new event may sit on a number whose earlier file was closed, which dropped the kernel's
    // registration without telling us: register afresh.
    updateInterest(e->fd, true);
}

void ThreadContext::unwatch(FdEvent* e) {
    if (e->_readyAt >= 0) {
        _ready[e->_readyAt] = NULL;
        e->_readyAt = -1;
    }
    if (e->fd < 0 || (size_t)e->fd >= _slots.size()) return;
    std::vector<FdEvent*>& v = _slots[e->fd].events;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == e) {
            v.erase(v.begin() + i);
            break;
        }
    }
    updateInterest(e->fd, false);
}

void ThreadContext::collectReady(int fd, unsigned modes) {
    FdSlot& s = _slots[fd];
    modes &= s.interest;
    if (modes == 0) return;
    s.readyGen = _readyGen;
    s.readyModes = (unsigned char)modes;
    for (FdEvent* e : s.events) {
        if (!(e->mode & modes) || !e->isEnabled()) continue;
        e->_backgroundNow = e->inBackground();
        e->_readyAt = (int)_ready.size();
        _ready.push_back(e);
    }
}

void ThreadContext::moveToNewest(FdEvent* e) {
    e->_seq = ++_nextSeq;
    if (e == _fdNewest) return;
    if (e->_prev)
        e->_prev->_next = e->_next;
    else
        _fdOldest = e->_next;
    e->_next->_prev = e->_prev;
    e->_prev = _fdNewest;
    e->_next = NULL;
    _fdNewest->_next = e;
    _fdNewest = e;
}

// ---- firing passes

void ThreadContext::fireExpiredTimers(struct timeval* now) {
    unsigned pass = ++_timerPass;
    CriticalSection g(_timerLock);
    for (TimerEvent* t = firstTimer(); t && TCOMP(&t->_deadline, now) <= 0 && t->_rearmPass != pass;
         t = firstTimer()) {
        unschedule(t);
        if (!t->isEnabled()) continue;
        stamp();
        QIB_STAT_INC(_stat_evt_timer_fired);
        bool gone = false;
        bool* outer = t->_gone;
        t->_gone = &gone;
        t->firing = true;
        _timerLock.exit();
        t->doHandleEvent();
        _timerLock.enter();
        unstamp();
        if (gone) {
            if (outer) *outer = true;
            continue;
        }
        t->firing = outer != NULL;
        t->_gone = outer;
        if (t->_rearmed) {
            t->_rearmed = false;
            t->_scheduled = true;
            t->_rearmPass = pass;
            _schedule(t);
        }
    }
}

void ThreadContext::fireExpiredCounts() {
    {
        CriticalSection g(_wakeLock);
        _armed = true;
    }
restart:
    unsigned gen = _countListGen;
    for (CountEvent* c = _countHead; c != NULL;) {
        CountEvent* next = c->_next;
        c->_lock.enter();
        while (c->isEnabled() && c->_readCount < c->_writeCount) {
            c->_lock.exit();
            stamp();
            QIB_STAT_INC(_stat_evt_count_fired);
            bool alive = c->fire();
            unstamp();
            // Handlers that make or destroy count events change the list under the scan.
            if (!alive || gen != _countListGen) goto restart;
            c->_lock.enter();
        }
        c->_lock.exit();
        c = next;
    }
}

// ---- the loop

// The scan of the descriptor list, run over the ready set only: it holds the ready events in list
// order, so walking it is walking the list and skipping whatever is not ready.
void ThreadContext::dispatchDescriptors(int ready) {
    const unsigned gen = _readyGen;
    long long backgroundUs = 0;
    while (ready > 0) {
        _listChanged = false;
        bool firedAny = false;
        for (size_t i = 0; i < _ready.size() && ready > 0; i++) {
            FdEvent* e = _ready[i];
            if (e == NULL) continue;
            FdSlot& s = _slots[e->fd];
            if (!(s.readyGen == gen && (s.readyModes & e->mode))) {
                // An older event on the same descriptor and mode took it.
                _ready[i] = NULL;
                e->_readyAt = -1;
                continue;
            }
            if (!e->isEnabled()) continue;
            if (e->_backgroundNow && backgroundUs >= kBackgroundUsPerPass) {
                // Still ready in the kernel: the next wait reports it again, at once.
                _ready[i] = NULL;
                e->_readyAt = -1;
                continue;
            }
            s.readyModes &= ~e->mode;
            _ready[i] = NULL;
            e->_readyAt = -1;
            QIB_STAT_INC(_stat_evt_fd_fired);
            firedAny = true;
            ready--;
            long long t0 = e->_backgroundNow ? monoUs() : 0;
            // The other class goes first at the next such turn.
            if (e->_backgroundNow && e->_group && (e->_rank >> FdEvent::kStageShift) > 0) {
                _firstClass = (unsigned)(e->_group >> 63) ^ 1u;
                if (_groupServed.size() >= kGroupsRemembered) _groupServed.clear();
                _groupServed[e->_group] = ++_servedSerial;
            }
            // A busy descriptor goes to the end of the scan order so that it cannot starve the rest.
            bool alive = e->fire();
            if (t0) backgroundUs += monoUs() - t0;
            if (alive) moveToNewest(e);
            // A handler that ran the loop again took over what was left ready.
            if (_readyGen != gen) {
                ready = 0;
                break;
            }
            if (_listChanged) break;
        }
        if (!firedAny) break;
    }
    _listChanged = false;
}

void ThreadContext::run(int ms) {
    {
        CriticalSection g(_wakeLock);
        _armed = true;
    }
    fireExpiredCounts();
    bool forever = ms < 0;
    struct timeval now, end;
    monoNow(&now);
    end = now;
    if (!forever) addMs(&end, ms);
    for (;;) {
        if (!forever && TCOMP(&now, &end) > 0) break;
        fireExpiredTimers(&now);
        // Timer handlers may have taken a while: the wait starts from the time they finished.
        monoNow(&now);
        bool limited = false;
        struct timeval wait;
        {
            CriticalSection g(_timerLock);
            if (TimerEvent* first = firstTimer()) {
                wait = diffAtLeastZero(first->_deadline, now);
                limited = true;
            }
        }
        if (!forever) {
            struct timeval left = diffAtLeastZero(end, now);
            if (!limited || TCOMP(&left, &wait) < 0) wait = left;
            limited = true;
        }
        if (_event_debug) {
            log(0, "%p: will sleep: %d.%d", (void*)this, limited ? (int)wait.tv_sec : -1,
                limited ? (int)wait.tv_usec : 0);
        }
        int n = waitForEvents(limited ? &wait : NULL);
        if (_event_debug) {
            if (n < 0)
                log(errno, "%p: select returns: %d", (void*)this, n);
            else
                log(0, "%p: select returns: %d", (void*)this, n);
        }
        if (n > 0 && _nudged) {
            _nudged = false;
            char b;
            if (read(_pipeFd[0], &b, 1) < 0 && _event_debug)
                log(errno, "%p: empty wake-up pipe", (void*)this);
            fireExpiredCounts();
            n--;
        }
        stamp();
        if (n > 0) dispatchDescriptors(n);
        unstamp();
        monoNow(&now);
    }
    CriticalSection g(_wakeLock);
    _armed = false;
}
