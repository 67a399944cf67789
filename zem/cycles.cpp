#include "zem/cycles.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/attributes.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

bool isContainer(const Translatable* t) {
    return t && (typeid(*t) == typeid(Attributes) || typeid(*t) == typeid(AnyArray));
}

// Whether the container t is known to this thread alone: made by a run here and never handed out.
bool isLocal(const Translatable* t) {
    if (typeid(*t) == typeid(AnyArray)) return static_cast<const AnyArray*>(t)->runLocal();
    return static_cast<const Attributes*>(t)->runLocal();
}


// The target of a plain reference value, else NULL.
Translatable* referenced(const Any* v) {
    return v && !v->isOpaque() && v->getType() == ANY_OBJREF ? v->getRefTarget() : NULL;
}

// Calls f with each container c refers to. With onlyOwn, only those c holds a count on through a
// value no one else shares: a map holds its values through counts of their own, and a value
// someone else also holds does not count as c's. c must be local.
template <class F>
void eachChild(Translatable* c, bool onlyOwn, F f) {
    if (typeid(*c) == typeid(AnyArray)) {
        AnyArray* a = static_cast<AnyArray*>(c);
        for (int i = 0; i < a->size(); i++) {
            Translatable* t = referenced(a->get(i));
            if (isContainer(t)) f(t);
        }
        return;
    }
    for (Attributes::AttrList* e = static_cast<Attributes*>(c)->getHead(); e; e = e->next) {
        Any* v = e->getValue();
        if (v == NULL || (onlyOwn && (!e->ownsValue || v->refCount() != 1))) continue;
        Translatable* t = referenced(v);
        if (isContainer(t)) f(t);
    }
}

template <class F>
void eachHeld(Translatable* c, F f) {
    eachChild(c, true, f);
}

void empty(Translatable* c) {
    if (typeid(*c) == typeid(AnyArray)) {
        static_cast<AnyArray*>(c)->clear();
    } else {
        static_cast<Attributes*>(c)->clear();
    }
}

ZemPlaced* placed(Translatable* c) {
    if (typeid(*c) == typeid(AnyArray)) return static_cast<AnyArray*>(c);
    return static_cast<Attributes*>(c);
}

// The most containers one collection counted since the tests last asked.
size_t longestCollection = 0;

bool isAway(const Translatable* t) {
    if (typeid(*t) == typeid(AnyArray)) return static_cast<const AnyArray*>(t)->handedOut();
    return static_cast<const Attributes*>(t)->handedOut();
}

bool takeIn(Translatable* t) {
    if (typeid(*t) == typeid(AnyArray)) return static_cast<AnyArray*>(t)->takeIn();
    return static_cast<Attributes*>(t)->takeIn();
}

// A container made with no hold, which a run now writes or stores: it and the unowned ones it
// reaches become local, to be collected like those the run made.
void takeInAll(Translatable* t) {
    if (!takeIn(t)) return;
    std::vector<Translatable*> work;
    work.push_back(t);
    while (!work.empty()) {
        Translatable* c = work.back();
        work.pop_back();
        eachChild(c, false, [&](Translatable* child) {
            if (takeIn(child)) work.push_back(child);
        });
    }
}

void markHandedOut(Translatable* c) {
    // Never read again here: its drops are not looked at either.
    placed(c)->setWatched(false);
    if (typeid(*c) == typeid(AnyArray)) {
        static_cast<AnyArray*>(c)->setHandedOut();
    } else {
        static_cast<Attributes*>(c)->setHandedOut();
    }
}

}  // namespace

// Containers remembered with a count each, by a parser during its runs or by a scope between them.
struct RingKeeper {
    std::vector<Translatable*> items;
    std::unordered_set<Translatable*> known;
    // Size at which containers nothing else holds any more are let go of during a run.
    size_t pruneAt = 1024;

    ~RingKeeper() { forgetAll(); }

    void keep(Translatable* c) {
        if (!known.insert(c).second) return;
        c->addRef();
        items.push_back(c);
        if (items.size() >= pruneAt) {
            forgetUnheld();
            pruneAt = items.size() * 2 > 1024 ? items.size() * 2 : 1024;
        }
    }

    // Counts only: nothing is read.
    void forgetAll() {
        for (Translatable* c : items) objRefRelease(c);
        items.clear();
        known.clear();
    }

    // Moves every kept container, with its count, to to.
    void moveTo(RingKeeper& to) {
        for (Translatable* c : items) {
            if (to.known.insert(c).second) {
                to.items.push_back(c);
            } else {
                objRefRelease(c);
            }
        }
        items.clear();
        known.clear();
    }

    // Lets go of the containers only this list still holds. Letting go of one can leave another
    // held only here, earlier or later in the list (a dropped chain, linked either way), so passes
    // run in turn from both ends until one lets go of nothing; what a bounded number of passes
    // leaves is let go of at the next prune.
    void forgetUnheld() {
        static const int kMaxPasses = 8;
        for (int pass = 0; pass < kMaxPasses; pass++) {
            bool backward = pass % 2 == 0;
            size_t dropped = 0;
            for (size_t k = 0; k < items.size(); k++) {
                size_t i = backward ? items.size() - 1 - k : k;
                Translatable* c = items[i];
                if (c == NULL || c->refCount() != 1) continue;
                items[i] = NULL;
                known.erase(c);
                objRefRelease(c);
                dropped++;
            }
            size_t n = 0;
            for (Translatable* c : items)
                if (c) items[n++] = c;
            items.resize(n);
            if (dropped == 0) break;
        }
    }

    // Lets go, unread, of the kept containers sent away since they were kept: whoever holds them
    // may be on another thread, and they go by their counts alone.
    void forgetHandedOut() {
        size_t n = 0;
        for (Translatable* c : items) {
            if (isLocal(c)) {
                items[n++] = c;
            } else {
                known.erase(c);
                objRefRelease(c);
            }
        }
        items.resize(n);
    }

    // Counts each container's holders among the kept ones; whatever is held from outside, and
    // what it reaches, stays; the rest are rings only, and are emptied. Runs with the heap held: a
    // container sent away is let go of unread, and one sent away never reaches one that is not
    // (what is put into it is sent away too). With letLiveGo, what stays leaves the list, watched:
    // a drop that may cut a ring off it passes it back (passDroppedContainer).
    void collect(bool letLiveGo = false) {
        forgetHandedOut();
        if (items.empty()) return;
        // A ring may pass through containers no write remembered (made by a literal, say): every
        // container the kept ones reach is kept too, so the count below sees the whole ring.
        for (size_t i = 0; i < items.size(); i++) {
            eachHeld(items[i], [&](Translatable* t) {
                if (!isLocal(t) || !known.insert(t).second) return;
                t->addRef();
                items.push_back(t);
            });
        }
        std::unordered_map<Translatable*, int> outside;
        for (Translatable* c : items) outside[c] = c->refCount() - 1;
        for (Translatable* c : items)
            eachHeld(c, [&](Translatable* t) {
                auto it = outside.find(t);
                if (it != outside.end()) it->second--;
            });
        std::unordered_set<Translatable*> live;
        std::vector<Translatable*> work;
        for (Translatable* c : items)
            if (outside[c] > 0 && live.insert(c).second) work.push_back(c);
        while (!work.empty()) {
            Translatable* c = work.back();
            work.pop_back();
            eachHeld(c, [&](Translatable* t) {
                if (outside.count(t) && live.insert(t).second) work.push_back(t);
            });
        }
        if (items.size() > longestCollection) longestCollection = items.size();
        // Every kept container still holds its count here, so emptying one frees none of the others.
        for (Translatable* c : items)
            if (!live.count(c)) empty(c);
        if (letLiveGo) {
            // A live one is held by something outside the list, or by a live one: none goes here.
            size_t n = 0;
            for (Translatable* c : items) {
                if (!live.count(c)) {
                    items[n++] = c;
                    continue;
                }
                known.erase(c);
                ZemPlaced* z = placed(c);
                z->setWatched(false);
                objRefRelease(c);
                z->setWatched(true);
            }
            items.resize(n);
        }
        forgetUnheld();
    }
};

namespace {
void passOutlived(RingKeeper& k, bool noRootLeft = false);
// Heaps not yet deleted: when none is left, nothing a root holds keeps what the gone ones passed on.
std::atomic<long> liveHeaps{0};

void collectAndFree(void* arg) {
    RingKeeper* k = static_cast<RingKeeper*>(arg);
    k->collect();
    passOutlived(*k);
    delete k;
}

bool isPlainScope(const Translatable* s) { return s && typeid(*s) == typeid(VarSet); }

// The heap of the innermost hold on this thread that named one.
thread_local ZemHeap* innermost;
// Its address names this thread as the lock's owner.
thread_local char thisThread;

// zem's one lock in the process: a thread owns it any number of holds deep. Every value of every
// heap is read, changed and freed only by its owner, so values two roots share need nothing more.
struct ZemLock {
    // Guards taking and giving up the lock; freed is signalled when it is given up.
    std::mutex m;
    std::condition_variable freed;
    // The owning thread, NULL when none.
    std::atomic<const char*> owner{NULL};
    // Holds of the owner; changed by it only.
    int depth = 0;
    // Counts others let go of while the lock was owned, and heaps whose last holder went then, for
    // its owner to drop and collect before it gives the lock up (under m).
    std::vector<Translatable*> deferred;
    std::vector<ZemHeap*> deferredHeaps;
};

// Never destroyed: handles may be closed while the process ends.
ZemLock& zemLock() {
    static ZemLock* l = new ZemLock();
    return *l;
}

bool ownsLock(const ZemLock& l) { return l.owner.load(std::memory_order_relaxed) == &thisThread; }

// Waits until the lock is free and ready() holds (both looked at under m), then owns it depth deep.
template <class Ready>
void takeLock(ZemLock& l, int depth, Ready ready) {
    std::unique_lock<std::mutex> lk(l.m);
    l.freed.wait(lk, [&l, &ready] { return l.owner.load(std::memory_order_relaxed) == NULL && ready(); });
    l.owner.store(&thisThread, std::memory_order_relaxed);
    l.depth = depth;
}

void lockZem() {
    ZemLock& l = zemLock();
    if (ownsLock(l)) {
        l.depth++;
        return;
    }
    takeLock(l, 1, [] { return true; });
}

// Gives the lock up whatever its depth: what was let go of under it, and the counts others left
// meanwhile, are dropped while it is still owned (their frees hold it again, one deeper); then it
// is given up.
void collectAndDelete(ZemHeap* h);

void giveLockUp(ZemLock& l) {
    l.depth = 1;
    for (;;) {
        drainReleases();
        std::vector<Translatable*> left;
        std::vector<ZemHeap*> heaps;
        {
            std::lock_guard<std::mutex> lk(l.m);
            if (l.deferred.empty() && l.deferredHeaps.empty()) {
                l.depth = 0;
                l.owner.store(NULL, std::memory_order_relaxed);
                break;
            }
            left.swap(l.deferred);
            heaps.swap(l.deferredHeaps);
        }
        for (Translatable* t : left) objRefRelease(t);
        for (ZemHeap* h : heaps) collectAndDelete(h);
    }
    l.freed.notify_all();
}

void unlockZem() {
    ZemLock& l = zemLock();
    if (l.depth > 1) {
        l.depth--;
        return;
    }
    giveLockUp(l);
}

// What a thread that gives the lock up in the middle of its holds keeps to take it back with.
struct Suspended {
    int depth = 0;
    ZemHeap* heap = NULL;
    int runs = 0;
};

std::atomic<unsigned long long> letGo{0};

Suspended suspendHolds() {
    Suspended s;
    ZemLock& l = zemLock();
    if (!ownsLock(l)) return s;
    letGo.fetch_add(1, std::memory_order_relaxed);
    s.depth = l.depth;
    s.heap = innermost;
    innermost = NULL;
    // What the host makes meanwhile belongs to the heap of whatever it holds then.
    s.runs = suspendScriptRuns();
    giveLockUp(l);
    return s;
}

template <class Ready>
void resumeHolds(const Suspended& s, Ready ready) {
    if (s.depth == 0) return;
    takeLock(zemLock(), s.depth, ready);
    innermost = s.heap;
    resumeScriptRuns(s.runs);
}
}  // namespace

// A root scope's heap: the containers its runs wrote that it remembers.
struct ZemHeap {
    RingKeeper rings;
    std::atomic<int> refs{1};
};

ZemHeap* newHeap() {
    liveHeaps.fetch_add(1, std::memory_order_relaxed);
    return new ZemHeap();
}

void retainHeap(ZemHeap* h) { h->refs.fetch_add(1, std::memory_order_relaxed); }

namespace {
// Whether another thread owns the lock; when it does, pushed is given to it (under m).
template <class T>
bool leftToOwner(std::vector<T>& list, T pushed) {
    ZemLock& l = zemLock();
    std::lock_guard<std::mutex> lk(l.m);
    const char* o = l.owner.load(std::memory_order_relaxed);
    if (o == NULL || o == &thisThread) return false;
    list.push_back(pushed);
    return true;
}

void collectAndDelete(ZemHeap* h) {
    {
        // A heap's last holder may be a handle closed on any thread: it never waits for an owner,
        // which collects the heap before it gives the lock up.
        if (leftToOwner(zemLock().deferredHeaps, h)) return;
        HeapHold hold;
        hold.holdHeap(NULL);
        h->rings.collect();
        passOutlived(h->rings, liveHeaps.fetch_sub(1, std::memory_order_acq_rel) == 1);
    }
    delete h;
}

void collectAndDeleteLater(void* arg) { collectAndDelete(static_cast<ZemHeap*>(arg)); }
}  // namespace

namespace {
// What roots that went still saw held from outside: a map or array a longer-lived scope or a host
// keeps, into which a gone root's run may have written a ring. Such a ring is freed only once that
// entry is replaced, which no heap of the gone root sees: these are collected again. A collection
// lets go of what it finds held from outside, watching it: a drop of a count that leaves one of them
// held (an entry replaced, a holder freed) passes it back here, and so does a later run's heap that
// wrote into it. A collection so costs what changed since the last, not what hosts keep: it runs at
// a root's end while what waits is few, else once that has grown by a factor, and when no root is
// left.
struct Outlived {
    RingKeeper rings;
    // Watched containers whose drop was passed on, each with the dropped count.
    std::vector<Translatable*> dropped;
    size_t collectAt = 0;
};
Outlived& outlived() {
    static Outlived* o = new Outlived();
    return *o;
}
const size_t kFewOutlived = 256;

// With the lock held: what k still holds joins the outlived ones (k keeps nothing).
void passOutlived(RingKeeper& k, bool noRootLeft) {
    Outlived& o = outlived();
    k.forgetHandedOut();
    k.forgetUnheld();
    k.moveTo(o.rings);
    std::vector<Translatable*> dropped;
    dropped.swap(o.dropped);
    for (Translatable* c : dropped) {
        if (o.rings.known.insert(c).second) {
            o.rings.items.push_back(c);
        } else {
            objRefRelease(c);
        }
    }
    size_t n = o.rings.items.size();
    if (n == 0) return;
    if (!noRootLeft && n > kFewOutlived && n < o.collectAt) return;
    o.rings.collect(true);
    o.collectAt = 2 * (o.rings.items.size() > kFewOutlived ? o.rings.items.size() : kFewOutlived);
}
}  // namespace

std::atomic<long> zemWatchedContainers{0};

bool passDroppedContainer(Translatable* t) {
    // Only a drop that leaves it held can cut a ring off; under the lock no one else counts a local one.
    if (!isContainer(t) || !placed(t)->watched() || !holdsZem() || !isLocal(t) || t->refCount() < 2)
        return false;
    placed(t)->setWatched(false);
    outlived().dropped.push_back(t);
    return true;
}

size_t zemLongestCollection(bool reset) {
    size_t n = longestCollection;
    if (reset) longestCollection = 0;
    return n;
}

void releaseHeap(ZemHeap* h) {
    // No one else can reach its values through it any more: the rings left among them go with it,
    // once the deletes queued on this thread (which may hold some) have run.
    if (h && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) afterReleases(collectAndDeleteLater, h);
}

void heapRootGone(ZemHeap* h) {
    h->rings.collect();
    // What is left is held from outside: a value sent away goes by its counts; one a host's handle
    // keeps stays remembered until the heap's last holder lets go of it; the rest is collected
    // again with what other roots left.
    if (h->refs.load(std::memory_order_acquire) == 1) passOutlived(h->rings);
}

void collectHeap(ZemHeap* h) {
    if (h) h->rings.collect();
}

ZemHeap* heldHeap() { return innermost; }

unsigned long long zemLetGoCount() { return letGo.load(std::memory_order_relaxed); }

bool holdsZem() { return ownsLock(zemLock()); }

void HeapHold::hold(const Translatable* scope) {
    holdHeap(isPlainScope(scope) ? static_cast<const VarSet*>(scope)->heap(true) : NULL);
}

namespace {
std::atomic<ZemLetGoHook> letGoHook{NULL};
std::atomic<void*> letGoHookArg{NULL};
}  // namespace

void setZemLetGoHook(ZemLetGoHook f, void* arg) {
    letGoHookArg.store(arg, std::memory_order_relaxed);
    letGoHook.store(f, std::memory_order_release);
}

HeapCallOut::HeapCallOut() : _depth(0), _heap(NULL), _runs(0) {
    Suspended s = suspendHolds();
    _depth = s.depth;
    _heap = s.heap;
    _runs = s.runs;
    if (_depth > 0) {
        ZemLetGoHook f = letGoHook.load(std::memory_order_acquire);
        if (f) f(letGoHookArg.load(std::memory_order_relaxed));
    }
}

HeapCallOut::~HeapCallOut() {
    if (_depth > 0) {
        ZemLetGoHook f = letGoHook.load(std::memory_order_acquire);
        if (f) f(letGoHookArg.load(std::memory_order_relaxed));
    }
    Suspended s;
    s.depth = _depth;
    s.heap = _heap;
    s.runs = _runs;
    resumeHolds(s, [] { return true; });
}

void releaseUnderHeap(ZemHeap*, Translatable* t) {
    if (t == NULL) return;
    // Its owner drops it before giving the lock up: no wait here, whatever the owner does.
    if (leftToOwner(zemLock().deferred, t)) return;
    HeapHold hold;
    hold.holdHeap(NULL);
    objRefRelease(t);
}

void HeapHold::holdHeap(ZemHeap* h) {
    if (_locked) return;
    lockZem();
    _locked = true;
    if (h != NULL) {
        retainHeap(h);
        _heap = h;
        _prev = innermost;
        innermost = h;
    }
    enterScriptRun();
}

void HeapHold::let() {
    if (!_locked) return;
    _locked = false;
    ZemHeap* h = _heap;
    _heap = NULL;
    leaveScriptRun();
    if (h != NULL) innermost = _prev;
    // What a delete running on this thread queued under the hold is freed before it ends.
    unlockZem();
    if (h != NULL) releaseHeap(h);
}

namespace {
// What this thread's ParserRun waits for; a parser's runner points at its thread's. Both are
// changed and read across threads under the lock's m only, where a runner is alive.
struct RunnerThread {
    const Parser* waitsFor = NULL;
};
thread_local RunnerThread thisRunner;

bool parserFree(const Parser* p) {
    const void* r = p->runner.load(std::memory_order_relaxed);
    return r == NULL || r == &thisRunner;
}

// Whether p's runner waits, through other runners, for a parser this thread runs. Under m.
bool closesCycle(const Parser* p) {
    for (int i = 0; p != NULL && i < 4096; i++) {
        const RunnerThread* r = static_cast<const RunnerThread*>(p->runner.load(std::memory_order_relaxed));
        if (r == NULL) return false;
        if (r == &thisRunner) return true;
        p = r->waitsFor;
    }
    return false;
}

// Makes this thread p's runner, waiting with the lock let go of while another thread runs p; false
// (and nothing claimed) where that thread waits, through others, for a parser this one runs: such
// a wait would never end.
bool claimParser(Parser* p, const void** prev) {
    ZemLock& l = zemLock();
    {
        std::lock_guard<std::mutex> lk(l.m);
        // The run below on this thread would find its scopes and tree changed under it.
        if (runsOnThisThread(p)) return false;
        if (parserFree(p)) {
            *prev = p->runner.load(std::memory_order_relaxed);
            p->runner.store(&thisRunner, std::memory_order_relaxed);
            return true;
        }
        thisRunner.waitsFor = p;
    }
    bool refused = false;
    Suspended s = suspendHolds();
    resumeHolds(s, [p, &refused] {
        if (parserFree(p)) return true;
        if (!closesCycle(p)) return false;
        refused = true;
        return true;
    });
    std::lock_guard<std::mutex> lk(l.m);
    thisRunner.waitsFor = NULL;
    if (refused) return false;
    *prev = p->runner.load(std::memory_order_relaxed);
    p->runner.store(&thisRunner, std::memory_order_relaxed);
    return true;
}
}  // namespace

bool runsOnThisThread(const Parser* p) {
    // Only the runner's thread writes running, and no other thread takes p from it meanwhile.
    return p->runner.load(std::memory_order_relaxed) == &thisRunner && p->running;
}

ParserRun::ParserRun(Parser* p) : _p(NULL), _prev(NULL), _refused(false) {
    _hold.holdHeap(NULL);
    if (p == NULL) return;
    if (claimParser(p, &_prev)) {
        _p = p;
    } else {
        _refused = true;
    }
}

ParserRun::~ParserRun() {
    if (_p == NULL) return;
    std::lock_guard<std::mutex> lk(zemLock().m);
    _p->runner.store(_prev, std::memory_order_relaxed);
}

void keepRing(Parser* p, Translatable* container, const Any* value) {
    Translatable* t = referenced(value);
    if (!isContainer(container) || !isContainer(t)) return;
    takeInAll(container);
    takeInAll(t);
    // A container sent away hands out what is put into it (its setters see to that); it is never
    // read here, so it need not be remembered.
    if (!isLocal(container) || !isLocal(t)) return;
    if (p->rings == NULL) p->rings = new RingKeeper();
    p->rings->keep(container);
}

void handOut(Translatable* t) {
    if (!isContainer(t) || isAway(t)) return;
    // Everything a handed-out container reaches is handed out already: the walk stops there.
    std::vector<Translatable*> work;
    markHandedOut(t);
    work.push_back(t);
    while (!work.empty()) {
        Translatable* c = work.back();
        work.pop_back();
        eachChild(c, false, [&](Translatable* child) {
            if (isAway(child)) return;
            markHandedOut(child);
            work.push_back(child);
        });
    }
}

void handOut(const Any* v) { handOut(referenced(v)); }

void settleRings(Parser* p, AbstractVarSet* root) {
    RingKeeper* k = p->rings;
    if (k == NULL) return;
    p->rings = NULL;
    ZemHeap* h = isPlainScope(root) ? static_cast<VarSet*>(root)->heap(false) : NULL;
    if (h == NULL) {
        // A parser closing inside another delete waits for what that delete let go of, as a scope does.
        afterReleases(collectAndFree, k);
        return;
    }
    k->moveTo(h->rings);
    delete k;
    h->rings.collect();
}
