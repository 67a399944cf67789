// The reactor's waiting back end on epoll: the interest set changes when a descriptor event is made,
// enabled, disabled or destroyed, so a wake-up costs what is ready, not what is registered.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/event.h"
#include "runtime/log.h"

namespace {

// Raised in the child of every fork: the interest set is shared with the parent, so a child that
// runs a loop it inherited must build its own before touching it.
unsigned forkGeneration = 0;
pthread_once_t forkHookOnce = PTHREAD_ONCE_INIT;

void noteFork() { forkGeneration++; }
void installForkHook() { pthread_atfork(NULL, NULL, &noteFork); }

const size_t kFirstBatch = 64;
const size_t kLargestBatch = 4096;

unsigned waitMask(unsigned modes) {
    unsigned m = 0;
    if (modes & FdEvent::READ) m |= EPOLLIN;
    if (modes & FdEvent::WRITE) m |= EPOLLOUT;
    if (modes & FdEvent::EXCEPTION) m |= EPOLLPRI;
    return m;
}

// What select would report: end of file and errors count as ready for reading and writing so that
// the handler finds out, rather than the loop spinning on them.
unsigned readyModes(unsigned events) {
    unsigned m = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) m |= FdEvent::READ;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) m |= FdEvent::WRITE;
    if (events & EPOLLPRI) m |= FdEvent::EXCEPTION;
    return m;
}

}  // namespace

void ThreadContext::openBackend() {
    pthread_once(&forkHookOnce, &installForkHook);
    _forkGen = forkGeneration;
    _waitFd = epoll_create1(EPOLL_CLOEXEC);
    if (_waitFd < 0) {
        log(errno, "Unable to open epoll in ThreadContext.  Cannot Continue");
        exit(1);
    }
    struct epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.fd = _pipeFd[0];
    if (epoll_ctl(_waitFd, EPOLL_CTL_ADD, _pipeFd[0], &ev) != 0) {
        log(errno, "Unable to wait on the nudge descriptor in ThreadContext.  Cannot Continue");
        exit(1);
    }
    _waitBuf.resize(kFirstBatch);
}

void ThreadContext::reopenAfterFork() {
    close(_waitFd);
    openBackend();
    for (size_t fd = 0; fd < _slots.size(); fd++) {
        _slots[fd].registered = 0;
        if (_slots[fd].interest) updateInterest((int)fd, true);
    }
}

void ThreadContext::updateInterest(int fd, bool force) {
    if (fd < 0 || (size_t)fd >= _slots.size()) return;
    if (_forkGen != forkGeneration) {
        reopenAfterFork();
        return;
    }
    FdSlot& s = _slots[fd];
    unsigned char want = 0;
    for (FdEvent* e : s.events)
        if (e->isEnabled()) want |= (unsigned char)e->mode;
    s.interest = want;
    // A write event is enabled and disabled again for every backlog a busy link drains: the kernel
    // hears of it once, just before the next wait, and not at all when it is undone in the same pass.
    // Readiness in a mode nobody wants meanwhile is dropped by collectReady. New and destroyed events
    // go at once: their number may name another file by the next wait. So does a descriptor that
    // nobody waits on any more: it is usually closed next, and its number reused by another thread.
    if (!force && !s.events.empty() && want != 0) {
        if (!s.dirty) {
            s.dirty = true;
            _dirty.push_back(fd);
        }
        return;
    }
    applyInterest(fd, force);
}

void ThreadContext::flushInterest() {
    for (int fd : _dirty) {
        if ((size_t)fd >= _slots.size() || !_slots[fd].dirty) continue;
        _slots[fd].dirty = false;
        applyInterest(fd, false);
    }
    _dirty.clear();
}

void ThreadContext::applyInterest(int fd, bool force) {
    FdSlot& s = _slots[fd];
    unsigned char want = s.interest;
    if (force) s.unwaitable = false;
    if (s.unwaitable) {
        std::vector<int>::iterator it = std::find(_unwaitable.begin(), _unwaitable.end(), fd);
        if (want && it == _unwaitable.end()) _unwaitable.push_back(fd);
        if (!want && it != _unwaitable.end()) _unwaitable.erase(it);
        return;
    }
    if (want == s.registered && !force) return;
    struct epoll_event ev;
    ev.events = waitMask(want);
    ev.data.fd = fd;
    if (want == 0) {
        // Removed rather than left with an empty mask: hang-ups are reported regardless of the mask
        // and would wake a loop that wants nothing from the descriptor. A number closed meanwhile is
        // gone from the set already.
        if (s.registered || force) epoll_ctl(_waitFd, EPOLL_CTL_DEL, fd, &ev);
        s.registered = 0;
        return;
    }
    int rc = epoll_ctl(_waitFd, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(_waitFd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(_waitFd, EPOLL_CTL_MOD, fd, &ev);
    if (rc == 0) {
        s.registered = want;
        return;
    }
    // A regular file (EPERM) or a closed number (EBADF): what poll reports as always ready. The
    // handler then finds out what the descriptor is.
    if (_event_debug) log(errno, "%p: descriptor %d cannot be waited on", (void*)this, fd);
    s.registered = 0;
    s.unwaitable = true;
    if (std::find(_unwaitable.begin(), _unwaitable.end(), fd) == _unwaitable.end()) _unwaitable.push_back(fd);
}

int ThreadContext::waitForEvents(const struct timeval* wait) {
    if (_forkGen != forkGeneration) reopenAfterFork();
    flushInterest();
    for (FdEvent* e : _ready)
        if (e) e->_readyAt = -1;
    _ready.clear();
    _readyGen++;
    _nudged = false;
    int timeout = -1;
    if (wait != NULL) {
        // Rounded up: waking before the deadline would only spin.
        long long ms = (long long)wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000;
        timeout = ms > INT_MAX ? INT_MAX : (int)ms;
    }
    if (!_unwaitable.empty()) timeout = 0;
    int n = epoll_wait(_waitFd, _waitBuf.data(), (int)_waitBuf.size(), timeout);
    if (n < 0) return n;
    int pairs = 0;
    for (int i = 0; i < n; i++) {
        int fd = _waitBuf[i].data.fd;
        if (fd == _pipeFd[0]) {
            _nudged = true;
            pairs++;
            continue;
        }
        if ((size_t)fd >= _slots.size()) continue;
        collectReady(fd, readyModes(_waitBuf[i].events));
        pairs += __builtin_popcount(_slots[fd].readyGen == _readyGen ? _slots[fd].readyModes : 0);
    }
    for (int fd : _unwaitable) {
        collectReady(fd, FdEvent::READ | FdEvent::WRITE);
        pairs += __builtin_popcount(_slots[fd].readyGen == _readyGen ? _slots[fd].readyModes : 0);
    }
    // A full batch leaves the rest for the next wait; the kernel hands those out first then, but a
    // larger batch keeps more of them in one scan.
    if ((size_t)n == _waitBuf.size() && _waitBuf.size() < kLargestBatch) _waitBuf.resize(_waitBuf.size() * 2);
    // Turns within each group of ready background events, by rank: the groups take turns (an address
    // with many ready links is served as often as one with one, never after all of the others').
    _grouped.clear();
    for (FdEvent* e : _ready) {
        e->_turn = 0;
        e->_classTurn = 0;
        if (e->_backgroundNow && e->_group) _grouped.push_back(e);
    }
    if (_grouped.size() > 1) {
        std::sort(_grouped.begin(), _grouped.end(), [](const FdEvent* a, const FdEvent* b) {
            if (a->_group != b->_group) return a->_group < b->_group;
            return a->_rank < b->_rank;
        });
        for (size_t i = 1; i < _grouped.size(); i++)
            if (_grouped[i]->_group == _grouped[i - 1]->_group) _grouped[i]->_turn = _grouped[i - 1]->_turn + 1;
        for (FdEvent* e : _grouped) {
            auto it = _groupServed.find(e->_group);
            e->_groupServedAt = it == _groupServed.end() ? 0 : it->second;
        }
        // Then by class, stage and turn, the group served longest ago first: the place of each among
        // its class's at its turn.
        std::sort(_grouped.begin(), _grouped.end(), [](const FdEvent* a, const FdEvent* b) {
            unsigned long long ca = a->_group & FdEvent::kClassBit, cb = b->_group & FdEvent::kClassBit;
            if (ca != cb) return ca < cb;
            long long sa = a->_rank >> FdEvent::kStageShift, sb = b->_rank >> FdEvent::kStageShift;
            if (sa != sb) return sa < sb;
            if (a->_turn != b->_turn) return a->_turn < b->_turn;
            if (a->_groupServedAt != b->_groupServedAt) return a->_groupServedAt < b->_groupServedAt;
            return a->_rank < b->_rank;
        });
        for (size_t i = 1; i < _grouped.size(); i++) {
            const FdEvent* p = _grouped[i - 1];
            FdEvent* e = _grouped[i];
            if ((p->_group & FdEvent::kClassBit) == (e->_group & FdEvent::kClassBit) &&
                (p->_rank >> FdEvent::kStageShift) == (e->_rank >> FdEvent::kStageShift) && p->_turn == e->_turn)
                e->_classTurn = p->_classTurn + 1;
        }
    }
    // Scan order: background events last, by stage (the rank's top bits), turn, then (above the first
    // stage) the classes alternating, rank, and oldest position in the descriptor list first.
    const unsigned first = _firstClass;
    std::sort(_ready.begin(), _ready.end(), [first](const FdEvent* a, const FdEvent* b) {
        if (a->_backgroundNow != b->_backgroundNow) return b->_backgroundNow;
        if (a->_backgroundNow) {
            long long sa = a->_rank >> FdEvent::kStageShift, sb = b->_rank >> FdEvent::kStageShift;
            if (sa != sb) return sa < sb;
            if (a->_turn != b->_turn) return a->_turn < b->_turn;
            if (sa > 0 && a->_group && b->_group) {
                unsigned ka = 2 * a->_classTurn + ((a->_group >> 63) != first);
                unsigned kb = 2 * b->_classTurn + ((b->_group >> 63) != first);
                if (ka != kb) return ka < kb;
            }
            if (a->_rank != b->_rank) return a->_rank < b->_rank;
        }
        return a->_seq < b->_seq;
    });
    for (size_t i = 0; i < _ready.size(); i++) _ready[i]->_readyAt = (int)i;
    return pairs;
}
