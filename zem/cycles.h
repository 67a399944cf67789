// Script maps, arrays and bound members that hold each other: reference counts alone never free
// such a ring, so one collector finds them, under zem's one lock (HeapHold, zem/parser.h), which
// every touch of a value holds. A local holder (zem/any.h ZemPlaced) is tracked once it holds a
// reference, and forgotten as it is freed or sent away (handOut: never read here again). Rings are
// found by trial deletion: for the holders collected, the counts they hold on each other are taken
// off their own; one with a count left is held from outside (a host, Java, a root, any holder the
// collector does not see), and so is all it reaches; the rest is garbage, held by a count of the
// collector's while all of it is cleared, then let go of. A holder that survives moves to an older
// generation: the young ones are collected as they grow and at runs' ends, the oldest rarely (see
// cycles.cpp), so a collection costs what is young, not what long-lived maps reach.
#ifndef QIB_ZEM_CYCLES_H
#define QIB_ZEM_CYCLES_H

#include "zem/any.h"

class AbstractVarSet;
class Parser;
class VarSet;

// A run stores value into container: an unowned one is taken in, and a container now holding
// another is tracked.
void keepRing(Parser* p, Translatable* container, const Any* value);
// Whether a run of p is going on on this thread: host code it called is asking for p again.
bool runsOnThisThread(const Parser* p);
inline void keepIfRing(Parser* p, Translatable* container, const Any* value) {
    // Numbers and texts, by far the most writes, close nothing.
    if (p && value && value->getType() == ANY_OBJREF && !value->isOpaque()) keepRing(p, container, value);
}

// At the end of a run, with the lock held: the young generations are collected when anything new
// was tracked since the last collection.
void settleRings(Parser* p, AbstractVarSet* root);

struct ZemHeap;
// A root scope's mark for the holds on it.
// A new heap, with one count for the root scope that owns it.
ZemHeap* newHeap();
void retainHeap(ZemHeap* h);
void releaseHeap(ZemHeap* h);
// The root scope let go of its values (with the lock held): the young generations are collected.
void heapRootGone(ZemHeap* h);
// A scope or a parser went (with the lock held): as at a run's end.
void collectHeap(ZemHeap* h);
// Collects every generation, taking the lock.
void zemCollectAll();
// Whether this thread holds zem's lock.
bool holdsZem();
// The innermost heap this thread holds, NULL when none.
ZemHeap* heldHeap();
// For tests only: f(arg) runs twice at every let-go of the lock by a run (HeapCallOut), on the
// thread letting go: once the lock is given up, before the host's code, and again before the lock
// is taken back. NULL (as in the product) runs nothing. An adversary there changes what other
// threads may change in that window.
typedef void (*ZemLetGoHook)(void* arg);
void setZemLetGoHook(ZemLetGoHook f, void* arg);
// For tests only: how many holders the collector tracks.
size_t zemTrackedHolders();
// For tests only: the most holders one collection of the young generations counted since the last
// reset.
size_t zemLongestCollection(bool reset);
// Drops a count on t holding the lock; when another thread holds it, that thread drops it before it
// gives the lock up, and this one does not wait.
void releaseUnderHeap(ZemHeap* h, Translatable* t);

#endif
