#include "zem/cycles.h"

#include <atomic>
#include <chrono>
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

// A container only this thread can reach: the one kind any walk here may read.
bool isLocalContainer(const Translatable* t) { return isContainer(t) && isLocal(t); }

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

void markHandedOut(Translatable* c) {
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
    // (what is put into it is sent away too).
    void collect() {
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
        // Every kept container still holds its count here, so emptying one frees none of the others.
        for (Translatable* c : items)
            if (!live.count(c)) empty(c);
        forgetUnheld();
    }
};

namespace {
void collectAndFree(void* arg) {
    RingKeeper* k = static_cast<RingKeeper*>(arg);
    k->collect();
    delete k;
}

bool isPlainScope(const Translatable* s) { return s && typeid(*s) == typeid(VarSet); }

// The heap this thread holds innermost.
thread_local ZemHeap* innermost;

// Guards every waiter's waitsFor, and every read of another thread's waiter.
std::mutex waiting;

// What a thread that holds a heap waits for, when it waits for another one.
struct HeapWaiter {
    ZemHeap* waitsFor = NULL;
    // Calls from a run out to the host going on on the thread (HeapCallOut).
    std::atomic<int> callsOut{0};
    // Others read it only under waiting: it goes only once they are done.
    ~HeapWaiter() { std::lock_guard<std::mutex> g(waiting); }
};
thread_local HeapWaiter thisThread;
}  // namespace

// A root scope's heap: its lock (a thread owns it, any number of holds deep), and the containers
// its runs wrote that it remembers.
struct ZemHeap {
    RingKeeper rings;
    std::atomic<int> refs{1};
    // Guards taking and giving up the heap; freed is signalled when it is given up.
    std::mutex m;
    std::condition_variable freed;
    // The thread that has the heap, NULL when none.
    std::atomic<HeapWaiter*> owner{NULL};
    // Holds of the thread that has the heap; changed by it only.
    int depth = 0;
    // Counts others let go of while the heap was held, for its holder to drop before it gives the
    // heap up (under m).
    std::vector<Translatable*> deferred;
};

namespace {
// Whether the thread holding h waits, through others, for a heap this thread holds. Under waiting.
bool waitCloses(ZemHeap* h) {
    for (int i = 0; h != NULL && i < 1024; i++) {
        HeapWaiter* o = h->owner.load();
        if (o == &thisThread) return true;
        if (o == NULL) return false;
        h = o->waitsFor;
    }
    return false;
}

// Whether h's holder is calling out to the host from a run. Under waiting.
bool callingOut(ZemHeap* h) {
    HeapWaiter* o = h->owner.load();
    return o != NULL && o->callsOut.load() > 0;
}

// How long a wait that may be refused waits for a heap whose holder called out from a run to the
// host: the host's method may be waiting for this very thread.
const std::chrono::milliseconds kCallOutWait(5000);

// Takes h's lock. A thread that holds another heap may wait for a thread that waits for it in turn
// (values of two heaps used one inside the other, in opposite orders): a wait that may be refused
// gives up then and returns false; one that may not waits on, and the other side gives up.
// A wait that may be refused also gives up after kCallOutWait of the holder calling out.
bool lockHeap(ZemHeap* h, bool mayRefuse) {
    if (h->owner.load() == &thisThread) return true;
    std::unique_lock<std::mutex> lk(h->m);
    if (h->owner.load() != NULL && innermost == NULL && !mayRefuse)
        h->freed.wait(lk, [h] { return h->owner.load() == NULL; });
    std::chrono::milliseconds outWaited(0);
    while (h->owner.load() != NULL) {
        lk.unlock();
        bool refuse = false;
        {
            std::lock_guard<std::mutex> g(waiting);
            if (innermost != NULL) thisThread.waitsFor = h;
            if (mayRefuse && innermost != NULL && waitCloses(h)) refuse = true;
            if (mayRefuse && callingOut(h)) {
                if (outWaited >= kCallOutWait) refuse = true;
                outWaited += std::chrono::milliseconds(20);
            }
            if (refuse) thisThread.waitsFor = NULL;
        }
        if (refuse) return false;
        lk.lock();
        // Looked at again now and then: a ring can close after this wait began.
        h->freed.wait_for(lk, std::chrono::milliseconds(20), [h] { return h->owner.load() == NULL; });
    }
    h->owner.store(&thisThread);
    lk.unlock();
    if (innermost != NULL) {
        std::lock_guard<std::mutex> g(waiting);
        thisThread.waitsFor = NULL;
    }
    return true;
}

// Ends the last hold of h: what was let go of under it, and the counts others left meanwhile, are
// dropped while h is still held (holds their frees take count up and down again); then h is given up.
void letHeapGo(ZemHeap* h) {
    for (;;) {
        drainReleases();
        std::vector<Translatable*> left;
        {
            std::lock_guard<std::mutex> lk(h->m);
            if (h->deferred.empty()) {
                h->depth = 0;
                h->owner.store(NULL);
                break;
            }
            left.swap(h->deferred);
        }
        for (Translatable* t : left) objRefRelease(t);
    }
    h->freed.notify_all();
}
}  // namespace

ZemHeap* newHeap() { return new ZemHeap(); }

void retainHeap(ZemHeap* h) { h->refs.fetch_add(1, std::memory_order_relaxed); }

namespace {
void collectAndDelete(void* arg) {
    ZemHeap* h = static_cast<ZemHeap*>(arg);
    h->rings.collect();
    delete h;
}
}  // namespace

void releaseHeap(ZemHeap* h) {
    // No one else can reach its values through it any more: the rings left among them go with it,
    // once the deletes queued on this thread (which may hold some) have run.
    if (h && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) afterReleases(collectAndDelete, h);
}

void heapRootGone(ZemHeap* h) {
    h->rings.collect();
    // What is left is held from outside: a value sent away goes by its counts; one a host's handle
    // keeps stays remembered until the heap's last holder lets go of it.
    if (h->refs.load(std::memory_order_acquire) == 1) h->rings.forgetAll();
}

void collectHeap(ZemHeap* h) {
    if (h) h->rings.collect();
}

ZemHeap* heldHeap() { return innermost; }

void HeapHold::hold(const Translatable* scope) {
    if (isPlainScope(scope)) holdHeap(static_cast<const VarSet*>(scope)->heap(true));
}

HeapCallOut::HeapCallOut() { thisThread.callsOut++; }

HeapCallOut::~HeapCallOut() { thisThread.callsOut--; }

bool HeapHold::holdOrRefuse(const Translatable* scope) {
    return !isPlainScope(scope) || holdHeapOrRefuse(static_cast<const VarSet*>(scope)->heap(true));
}

void releaseUnderHeap(ZemHeap* h, Translatable* t) {
    if (t == NULL) return;
    if (h != NULL) {
        std::unique_lock<std::mutex> lk(h->m);
        HeapWaiter* o = h->owner.load();
        if (o != NULL && o != &thisThread) {
            // Its holder drops it before giving the heap up: no wait here, whatever the holder does.
            h->deferred.push_back(t);
            return;
        }
    }
    HeapHold hold;
    hold.holdHeap(h);
    objRefRelease(t);
}

void HeapHold::holdHeap(ZemHeap* h) { take(h, false); }

bool HeapHold::holdHeapOrRefuse(ZemHeap* h) { return take(h, true); }

bool HeapHold::take(ZemHeap* h, bool mayRefuse) {
    if (h == NULL || _heap != NULL) return true;
    retainHeap(h);
    if (!lockHeap(h, mayRefuse)) {
        releaseHeap(h);
        return false;
    }
    h->depth++;
    _heap = h;
    _prev = innermost;
    innermost = h;
    enterScriptRun();
    return true;
}

void HeapHold::let() {
    ZemHeap* h = _heap;
    if (h == NULL) return;
    _heap = NULL;
    leaveScriptRun();
    innermost = _prev;
    // What a delete running on this thread queued under the hold is freed before it ends.
    if (h->depth == 1) {
        letHeapGo(h);
    } else {
        h->depth--;
    }
    releaseHeap(h);
}

void keepRing(Parser* p, Translatable* container, const Any* value) {
    Translatable* t = referenced(value);
    if (!isContainer(container) || !isContainer(t)) return;
    // A container sent away hands out what is put into it (its setters see to that); it is never
    // read here, so it need not be remembered.
    if (!isLocal(container) || !isLocal(t)) return;
    if (p->rings == NULL) p->rings = new RingKeeper();
    p->rings->keep(container);
}

void handOut(Translatable* t) {
    if (!isLocalContainer(t)) return;
    // Everything a handed-out container reaches is handed out already: the walk stops there.
    std::vector<Translatable*> work;
    markHandedOut(t);
    work.push_back(t);
    while (!work.empty()) {
        Translatable* c = work.back();
        work.pop_back();
        eachChild(c, false, [&](Translatable* child) {
            if (!isLocal(child)) return;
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
