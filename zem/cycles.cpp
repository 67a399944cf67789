#include "zem/cycles.h"

#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "directory/attributes.h"
#include "zem/callables.h"
#include "zem/parser.h"
#include "zem/varset.h"

bool zemGcStress = [] {
    const char* v = getenv("QIB_ZEM_GC_STRESS");
    return v != NULL && strcmp(v, "1") == 0;
}();

namespace {

// Whether the collector's lists check that the thread touching them holds zem's lock: in sanitized
// builds (the suite's) and under the stress switch, so that a value freed off the lock fails where
// it is freed, not later in another thread's collection.
#if QIB_ZEM_POOL
const bool kSanitized = false;
#else
const bool kSanitized = true;
#endif

void checkHeld(const char* what) {
    if (!(kSanitized || zemGcStress) || holdsZem()) return;
    char line[160];
    int n = snprintf(line, sizeof line, "zem: %s on a thread that does not hold zem's lock\n", what);
    if (n > 0) (void)!write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    abort();
}

// The holder of values t is, when the collector knows its kind, else NULL.
// Kinds are told apart by the address of their type's record, as no name is compared: a kind whose
// record has another address (a second copy of the code in the process) is not known, which only
// keeps what it holds alive.
ZemPlaced* asPlaced(Translatable* t) {
    if (t == NULL) return NULL;
    const std::type_info* k = &typeid(*t);
    if (k == &typeid(Attributes)) return static_cast<Attributes*>(t);
    if (k == &typeid(AnyArray)) return static_cast<AnyArray*>(t);
    if (k == &typeid(ShadowFunction)) return static_cast<ShadowFunction*>(t);
    return NULL;
}

bool isContainer(Translatable* t) { return asPlaced(t) != NULL; }

// The target of a plain reference value, else NULL.
Translatable* referenced(const Any* v) {
    return v && !v->isOpaque() && v->getType() == ANY_OBJREF ? v->getRefTarget() : NULL;
}

// f(target, shared) for a value held by a count of its holder: shared is the value itself when
// others hold it too (it is then a holder of its own), else NULL.
template <class F>
void valueEdge(Any* v, bool counted, F& f) {
    Translatable* t = referenced(v);
    if (t == NULL) return;
    f(t, counted && v->refCount() > 1 ? v : NULL);
}

// Calls f(target, shared) for each object c holds a count on through a reference value.
template <class F>
void eachEdge(ZemPlaced* c, F f) {
    Translatable* self = c->gcSelf;
    const std::type_info* k = &typeid(*self);
    if (k == &typeid(AnyArray)) {
        // An array owns its values outright.
        AnyArray* a = static_cast<AnyArray*>(self);
        for (int i = 0; i < a->size(); i++) valueEdge(a->get(i), false, f);
    } else if (k == &typeid(Attributes)) {
        // A lent value is not the map's: it holds nothing through it.
        for (Attributes::AttrList* e = static_cast<Attributes*>(self)->getHead(); e; e = e->next)
            if (e->ownsValue) valueEdge(e->getValue(), true, f);
    } else if (k == &typeid(ShadowFunction)) {
        Translatable* o = static_cast<ShadowFunction*>(self)->boundObject();
        if (o == NULL) return;
        if (&typeid(*o) == &typeid(Any)) {
            valueEdge(static_cast<Any*>(o), true, f);
        } else {
            f(o, static_cast<Any*>(NULL));
        }
    }
}

// f(target, NULL) for each object a host object h keeps (Translatable::eachKept).
template <class F>
void eachKeptEdge(Translatable* h, F& f) {
    h->eachKept([](void* arg, Translatable* t) { (*static_cast<F*>(arg))(t, static_cast<Any*>(NULL)); }, &f);
}

// Whether host object t lists anything it keeps.
bool keepsAny(Translatable* t) {
    bool any = false;
    t->eachKept([](void* arg, Translatable*) { *static_cast<bool*>(arg) = true; }, &any);
    return any;
}

// A host object that keeps values, met by a collection through a collected holder: counted like a
// holder for that collection only.
struct HostNode {
    long refs = 0;
    bool reached = false;
};

// Whether c holds another holder of values: only then can a ring pass through it.
bool holdsHolder(ZemPlaced* c) {
    bool found = false;
    eachEdge(c, [&found](Translatable* t, Any*) {
        if (!found && isContainer(t)) found = true;
    });
    return found;
}

// Lets go of what c holds: the collector's, for c found in unreachable rings.
void clearHeld(ZemPlaced* c) {
    Translatable* self = c->gcSelf;
    const std::type_info& k = typeid(*self);
    if (k == typeid(AnyArray)) {
        static_cast<AnyArray*>(self)->clear();
    } else if (k == typeid(Attributes)) {
        static_cast<Attributes*>(self)->clear();
    } else if (k == typeid(ShadowFunction)) {
        static_cast<ShadowFunction*>(self)->dropBound();
    }
}

void linkTail(ZemPlaced* list, ZemPlaced* c) {
    checkHeld("a holder linked into the collector's lists");
    c->gcPrev = list->gcPrev;
    c->gcNext = list;
    list->gcPrev->gcNext = c;
    list->gcPrev = c;
}

void unlink(ZemPlaced* c) {
    checkHeld("a holder unlinked from the collector's lists");
    c->gcPrev->gcNext = c->gcNext;
    c->gcNext->gcPrev = c->gcPrev;
    c->gcPrev = c->gcNext = NULL;
    c->gcMark = 0;
}

void initList(ZemPlaced* list) { list->gcPrev = list->gcNext = list; }

bool emptyList(const ZemPlaced* list) { return list->gcNext == list; }

// Moves every member of from to the tail of to.
void splice(ZemPlaced* from, ZemPlaced* to) {
    checkHeld("the collector's lists spliced");
    if (emptyList(from)) return;
    ZemPlaced* first = from->gcNext;
    ZemPlaced* last = from->gcPrev;
    first->gcPrev = to->gcPrev;
    to->gcPrev->gcNext = first;
    last->gcNext = to;
    to->gcPrev = last;
    initList(from);
}

// DROPPED: an old holder a count was dropped on since the old generation was last collected.
enum { IN_COLLECTION = 1, REACHED = 2, DROPPED = 4 };

// A young generation is collected after this many holders were tracked since its last collection;
// the middle one after this many collections of the young one, and at runs' ends with it, where a
// holder stays until it survived kTenure such ends (within a long run it moves on at once); the old one after
// as many of the middle one, and only once what moved into it since it was last collected is a quarter of
// what it then kept: however long-lived what hosts keep, each collects it a bounded number of times.
const size_t kYoungLimit = 700;
const int kYoungRuns = 10;
const int kMiddleRuns = 10;
const int kTenure = 4;

// Every tracked holder of values, by generation, under zem's lock.
struct Collector {
    ZemPlaced gens[3];
    size_t tracked = 0;
    size_t made = 0;
    int youngRuns = 0;
    int middleRuns = 0;
    size_t oldPending = 0;
    // What the last collection of every generation walked: its holders and their edges. A map of
    // many small maps is one holder but as many edges, and costs a collection as much.
    size_t oldWeight = 0;
    // Old holders a count was dropped on since: garbage may have been made among them.
    size_t oldDropped = 0;
    bool collecting = false;
    // The most holders one collection of the young generations counted since the tests last asked.
    size_t longest = 0;
    Collector() {
        for (ZemPlaced& g : gens) initList(&g);
    }
};

// Never destroyed: values may be freed while the process ends.
Collector& collector() {
    static Collector* k = new Collector();
    return *k;
}

// A value others hold too, found held by the collected: a holder of its own for the collection.
struct SharedValue {
    long refs = 0;
    ZemPlaced* target = NULL;
    bool reached = false;
};

// A holder's count as a collection starts: one counted by no one is owned outright, or about to be
// deleted by this thread; either way it is held.
long startCount(ZemPlaced* c) {
    int r = c->gcSelf->refCount();
    return r > 0 ? r : 1L << 40;
}

void collectGenerations(int oldest, bool aging = false) {
    checkHeld("a collection");
    Collector& k = collector();
    if (k.collecting) return;
    k.collecting = true;
    ZemPlaced work;
    initList(&work);
    for (int g = 0; g <= oldest; g++) splice(&k.gens[g], &work);
    // Each collected holder starts with its count.
    size_t n = 0;
    for (ZemPlaced* c = work.gcNext; c != &work; c = c->gcNext) {
        n++;
        c->gcMark = IN_COLLECTION;
        c->gcRefs = startCount(c);
    }
    // The counts the collected hold on each other are taken off: what keeps one is held from outside.
    // A holder made here and not yet tracked (by a literal, a copy) that holds others joins the
    // collected at the first reference to it met, and is walked in turn.
    // A host object that keeps values joins them at the first direct reference to it, and what it
    // keeps is walked in turn.
    std::unordered_map<Any*, SharedValue> shared;
    std::unordered_map<Translatable*, HostNode> hosts;
    std::vector<Translatable*> hostQueue;
    size_t walked = 0;
    auto count = [&](Translatable* t, Any* via) {
        walked++;
        ZemPlaced* d = asPlaced(t);
        if (d == NULL) {
            if (via != NULL) return;
            auto h = hosts.find(t);
            if (h == hosts.end()) {
                if (!keepsAny(t)) return;
                h = hosts.emplace(t, HostNode()).first;
                int r = t->refCount();
                h->second.refs = r > 0 ? r : 1L << 40;
                hostQueue.push_back(t);
            }
            h->second.refs--;
            return;
        }
        bool in = (d->gcMark & IN_COLLECTION) != 0;
        // One found holding no holder is not walked again until a reference is stored into it:
        // a long-lived array of numbers costs each collection nothing.
        if (!in && d->gcPrev == NULL && !d->gcNoHolder && d->runLocal()) {
            d->gcSelf = t;
            if (!holdsHolder(d)) {
                d->gcNoHolder = 1;
            } else {
                d->gcGen = 0;
                d->gcMark = IN_COLLECTION;
                d->gcRefs = startCount(d);
                linkTail(&work, d);
                k.tracked++;
                n++;
                in = true;
            }
        }
        if (via == NULL) {
            if (in) d->gcRefs--;
            return;
        }
        auto it = shared.find(via);
        if (it == shared.end()) {
            it = shared.emplace(via, SharedValue()).first;
            it->second.refs = via->refCount();
            it->second.target = in ? d : NULL;
        }
        it->second.refs--;
    };
    ZemPlaced* done = &work;
    size_t hostsDone = 0;
    for (;;) {
        if (done->gcNext != &work) {
            done = done->gcNext;
            eachEdge(done, count);
        } else if (hostsDone < hostQueue.size()) {
            eachKeptEdge(hostQueue[hostsDone++], count);
        } else {
            break;
        }
    }
    for (auto& s : shared)
        if (s.second.target) s.second.target->gcRefs--;
    // What is held from outside, and all it reaches, stays.
    std::vector<ZemPlaced*> stack;
    auto reach = [&stack](ZemPlaced* d) {
        if (d->gcMark & REACHED) return;
        d->gcMark |= REACHED;
        stack.push_back(d);
    };
    std::vector<Translatable*> hostStack;
    auto reachHost = [&hostStack](HostNode& h, Translatable* t) {
        if (h.reached) return;
        h.reached = true;
        hostStack.push_back(t);
    };
    for (ZemPlaced* c = work.gcNext; c != &work; c = c->gcNext)
        if (c->gcRefs > 0) reach(c);
    for (auto& h : hosts)
        if (h.second.refs > 0) reachHost(h.second, h.first);
    for (auto& s : shared) {
        if (s.second.refs <= 0 || s.second.target == NULL) continue;
        s.second.reached = true;
        reach(s.second.target);
    }
    auto follow = [&](Translatable* t, Any* via) {
        ZemPlaced* d = asPlaced(t);
        if (d == NULL) {
            auto h = via == NULL ? hosts.find(t) : hosts.end();
            if (h != hosts.end()) reachHost(h->second, t);
            return;
        }
        if (!(d->gcMark & IN_COLLECTION)) return;
        if (via != NULL) {
            SharedValue& s = shared[via];
            if (s.reached) return;
            s.reached = true;
        }
        reach(d);
    };
    while (!stack.empty() || !hostStack.empty()) {
        if (!stack.empty()) {
            ZemPlaced* c = stack.back();
            stack.pop_back();
            eachEdge(c, follow);
        } else {
            Translatable* h = hostStack.back();
            hostStack.pop_back();
            eachKeptEdge(h, follow);
        }
    }
    // Survivors move one generation older; the rest is garbage, each held here by a count until all
    // are cleared, so clearing one frees none of the others under the collector.
    ZemPlaced dead;
    initList(&dead);
    std::vector<ZemPlaced*> garbage;
    size_t moved = 0;
    for (ZemPlaced *c = work.gcNext, *next; c != &work; c = next) {
        next = c->gcNext;
        bool live = (c->gcMark & REACHED) != 0;
        unlink(c);
        if (live) {
            int g = c->gcGen == 0 ? 1 : 2;
            // A middle one stays a few collections: what a host keeps until its next run or two
            // goes with the young, not with the old.
            if (aging && c->gcGen == 1 && ++c->gcAge < kTenure) g = 1;
            if (g == 1 && c->gcGen == 0) c->gcAge = 0;
            if (g == 2 && c->gcGen < 2) moved++;
            c->gcGen = (unsigned char)g;
            c->gcSelf->setGcOld(g == 2);
            linkTail(&k.gens[g], c);
        } else {
            linkTail(&dead, c);
            c->gcSelf->addRef();
            garbage.push_back(c);
        }
    }
    if (oldest < 2 && n > k.longest) k.longest = n;
    k.made = 0;
    if (oldest == 0) {
        k.youngRuns++;
    } else {
        k.youngRuns = 0;
        if (oldest == 1) k.middleRuns++;
    }
    if (oldest == 2) {
        k.middleRuns = 0;
        k.oldPending = 0;
        k.oldDropped = 0;
        k.oldWeight = n + walked;
    } else {
        k.oldPending += moved;
    }
    std::vector<Translatable*> selves;
    selves.reserve(garbage.size());
    for (ZemPlaced* c : garbage) selves.push_back(c->gcSelf);
    std::vector<Translatable*> deadHosts;
    for (auto& h : hosts) {
        if (h.second.reached) continue;
        h.first->addRef();
        deadHosts.push_back(h.first);
    }
    for (ZemPlaced* c : garbage) clearHeld(c);
    for (Translatable* h : deadHosts) h->dropKept();
    for (Translatable* h : deadHosts) selves.push_back(h);
    // From here on a garbage holder may be freed: only the counts are dropped.
    for (Translatable* t : selves) objRefRelease(t);
    // Whatever a host still held after all is kept as old.
    for (ZemPlaced* c = dead.gcNext; c != &dead; c = c->gcNext) {
        c->gcGen = 2;
        c->gcSelf->setGcOld(true);
    }
    splice(&dead, &k.gens[2]);
    // The two lists are empty: as untracked, they go without touching the counts.
    work.gcPrev = work.gcNext = dead.gcPrev = dead.gcNext = NULL;
    k.collecting = false;
}

// Whether the old generation has changed by a quarter of what collecting it walks: holders moved
// into it, or old ones a count was dropped on. Each old collection is so paid for by as many
// changes, however many entries the holders it walks have.
bool oldChanged(const Collector& k) { return k.oldPending + k.oldDropped > k.oldWeight / 4; }

// Collects the generations due, at least up to from; with aging (at a run's end) the middle one's
// survivors stay in it a few times.
void collectDue(int from, bool aging = false) {
    Collector& k = collector();
    int g = from;
    if (k.youngRuns >= kYoungRuns && g < 1) g = 1;
    if (g >= 1 && k.middleRuns >= kMiddleRuns && oldChanged(k)) g = 2;
    collectGenerations(g, aging);
}

// At a run's end, or a scope's: what the young generations hold is collected, when anything new
// was tracked since the last collection. As a root goes, the old one too when counts were dropped
// on it and it changed enough: a process that goes quiet keeps no old ring its roots let go of.
void collectRecent(bool evenUnchanged, bool rootGone = false) {
    if (!holdsZem()) return;
    Collector& k = collector();
    if (k.collecting) return;
    if (zemGcStress || (rootGone && k.oldDropped > 0 && oldChanged(k))) {
        collectGenerations(2, !zemGcStress);
        return;
    }
    if (emptyList(&k.gens[0]) && (!evenUnchanged || emptyList(&k.gens[1]))) return;
    collectDue(1, true);
}

}  // namespace

namespace {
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
    // Counts others let go of while the lock was owned, for its owner to drop before it gives the
    // lock up (under m).
    std::vector<Translatable*> deferred;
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

void giveLockUp(ZemLock& l) {
    l.depth = 1;
    for (;;) {
        drainReleases();
        std::vector<Translatable*> left;
        {
            std::lock_guard<std::mutex> lk(l.m);
            if (l.deferred.empty()) {
                l.depth = 0;
                l.owner.store(NULL, std::memory_order_relaxed);
                break;
            }
            left.swap(l.deferred);
        }
        for (Translatable* t : left) objRefRelease(t);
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

void zemTrack(ZemPlaced* c, Translatable* self) {
    if (c->gcPrev != NULL || asPlaced(self) == NULL || !holdsZem()) return;
    Collector& k = collector();
    c->gcSelf = self;
    c->gcGen = 0;
    c->gcMark = 0;
    linkTail(&k.gens[0], c);
    k.tracked++;
    k.made++;
    if (k.collecting) return;
    if (zemGcStress) {
        collectGenerations(2);
    } else if (k.made >= kYoungLimit) {
        collectDue(0);
    }
}

void zemUntrack(ZemPlaced* c) {
    if (c->gcPrev == NULL) return;
    checkHeld("a tracked holder freed or sent away");
    if (c->gcGen == 2) c->gcSelf->setGcOld(false);
    unlink(c);
    collector().tracked--;
}

void zemOldDropped(Translatable* t) {
    if (!holdsZem()) return;
    Collector& k = collector();
    if (k.collecting) return;
    ZemPlaced* c = asPlaced(t);
    if (c == NULL || c->gcPrev == NULL || c->gcGen != 2 || (c->gcMark & DROPPED)) return;
    c->gcMark |= DROPPED;
    k.oldDropped++;
}

void zemStressCollect() {
    if (!holdsZem()) return;
    Collector& k = collector();
    if (!k.collecting && k.tracked > 0) collectGenerations(2);
}

void zemCollectAll() {
    HeapHold hold;
    hold.holdHeap(NULL);
    collectGenerations(2);
}

// A root scope's heap: a mark of the root a hold is for.
struct ZemHeap {
    std::atomic<int> refs{1};
};

ZemHeap* newHeap() { return new ZemHeap(); }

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
}  // namespace

size_t zemLongestCollection(bool reset) {
    HeapHold hold;
    hold.holdHeap(NULL);
    Collector& k = collector();
    size_t n = k.longest;
    if (reset) k.longest = 0;
    return n;
}

size_t zemTrackedHolders() {
    HeapHold hold;
    hold.holdHeap(NULL);
    return collector().tracked;
}

void releaseHeap(ZemHeap* h) {
    if (h == NULL || h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete h;
}

void heapRootGone(ZemHeap*) { collectRecent(true, true); }

void collectHeap(ZemHeap*) { collectRecent(true); }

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

namespace {
bool takeIn(Translatable* t) {
    ZemPlaced* c = asPlaced(t);
    return c != NULL && c->takeIn();
}

// A holder made with no hold, which a run now writes or stores: it and the unowned ones it reaches
// become local, to be collected like those the run made.
void takeInAll(Translatable* t) {
    if (!takeIn(t)) return;
    std::vector<ZemPlaced*> work;
    work.push_back(asPlaced(t));
    work.back()->gcSelf = t;
    while (!work.empty()) {
        ZemPlaced* c = work.back();
        work.pop_back();
        eachEdge(c, [&](Translatable* child, Any*) {
            if (!takeIn(child)) return;
            work.push_back(asPlaced(child));
            work.back()->gcSelf = child;
        });
    }
}

void markHandedOut(ZemPlaced* c) {
    // Never read again here.
    zemUntrack(c);
    c->setHandedOut();
}
}  // namespace

void keepRing(Parser*, Translatable* container, const Any* value) {
    Translatable* t = referenced(value);
    if (!isContainer(container) || !isContainer(t)) return;
    takeInAll(container);
    takeInAll(t);
    ZemPlaced* c = asPlaced(container);
    c->gcNoHolder = 0;
    if (c->runLocal()) zemTrack(c, container);
}

void handOut(Translatable* t) {
    ZemPlaced* first = asPlaced(t);
    if (first == NULL || first->handedOut()) return;
    // Everything a handed-out holder reaches is handed out already: the walk stops there.
    std::vector<ZemPlaced*> work;
    first->gcSelf = t;
    markHandedOut(first);
    work.push_back(first);
    while (!work.empty()) {
        ZemPlaced* c = work.back();
        work.pop_back();
        eachEdge(c, [&](Translatable* child, Any*) {
            ZemPlaced* d = asPlaced(child);
            if (d == NULL || d->handedOut()) return;
            d->gcSelf = child;
            markHandedOut(d);
            work.push_back(d);
        });
    }
}

void handOut(const Any* v) { handOut(referenced(v)); }

void settleRings(Parser* p, AbstractVarSet*) {
    p->settleDue = false;
    collectRecent(false);
}
