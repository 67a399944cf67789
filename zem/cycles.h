// Script maps and arrays that hold each other: reference counts alone never free such a ring, so
// every map or array a run stores a reference into is remembered, and a ring that nothing outside
// reaches any more is emptied, which frees it. Every run, host use, release and collection holds
// zem's one lock (HeapHold, zem/parser.h), so a collection may read any container remembered and
// what it reaches, whichever roots share it; a host's hold is a plain count. The containers a root
// scope's runs wrote are remembered by its heap. A container made with no hold is taken in by the
// first run that writes it or stores it; only one sent away (zem/any.h handOut: the directory's
// execute thread) is never read and goes by its counts. A parser remembers what its run writes; at
// the run's end that moves to the heap, which collects.
#ifndef QIB_ZEM_CYCLES_H
#define QIB_ZEM_CYCLES_H

#include "zem/any.h"

class AbstractVarSet;
class Parser;
class VarSet;
struct RingKeeper;

// Remembers container (counted) on p when it is a script map or array and value refers to one:
// only such a write can close a ring.
void keepRing(Parser* p, Translatable* container, const Any* value);
// Whether a run of p is going on on this thread: host code it called is asking for p again.
bool runsOnThisThread(const Parser* p);
inline void keepIfRing(Parser* p, Translatable* container, const Any* value) {
    // Numbers and texts, by far the most writes, close nothing.
    if (p && value && value->getType() == ANY_OBJREF && !value->isOpaque()) keepRing(p, container, value);
}

// At the end of a run, with root's heap held: what p remembers joins the heap's containers, and those
// that only remembered containers reach are emptied. Without a heap (a host's own scope), what p
// remembers is collected and let go of. p remembers nothing afterwards.
void settleRings(Parser* p, AbstractVarSet* root);

struct ZemHeap;
// A new heap, with one count for the root scope that owns it.
ZemHeap* newHeap();
void retainHeap(ZemHeap* h);
void releaseHeap(ZemHeap* h);
// The root scope let go of its values (with the heap held): empties its rings and forgets the rest.
void heapRootGone(ZemHeap* h);
// Empties the rings among the containers h remembers (with h held).
void collectHeap(ZemHeap* h);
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
// For tests only: the most containers one collection counted since the last reset.
size_t zemLongestCollection(bool reset);
// Drops a count on t holding the lock; when another thread holds it, that thread drops it before it
// gives the lock up, and this one does not wait.
void releaseUnderHeap(ZemHeap* h, Translatable* t);

#endif
