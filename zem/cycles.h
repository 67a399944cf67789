// Script maps and arrays that hold each other: reference counts alone never free such a ring, so
// every map or array a run stores a reference into is remembered by its parser, and a ring that
// nothing outside reaches any more is emptied, which frees it. Values cross threads (messages,
// futures, a Java program handing a map on), so nothing here reads a container another thread may
// hold: only maps and arrays a run made and the host never took out (zem/any.h handOut) are read.
// Anything else is left to its counts: one made outside a run (by the host), one the host took
// (a variable read, a result converted to Java, a Java handle), and whatever such ones reach or
// are given later. A parser remembers what its runs wrote; what outlives a run stays with the
// run's root scope until a later run there, the scope's release or the parser's close.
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
inline void keepIfRing(Parser* p, Translatable* container, const Any* value) {
    // Numbers and texts, by far the most writes, close nothing.
    if (p && value && value->getType() == ANY_OBJREF && !value->isOpaque()) keepRing(p, container, value);
}

// At the start of a run on root: p takes over the containers root kept from earlier runs, and lets
// go, unread, of those handed out since.
void adoptRings(Parser* p, AbstractVarSet* root);
// At the end of a run: empties what p remembers that only remembered containers reach, and hands
// the rest to root when it is a plain scope (else lets go of it). p remembers nothing afterwards.
void settleRings(Parser* p, AbstractVarSet* root);

// A plain scope that kept rings has let go of its values: empties the kept containers only each
// other still hold, and frees k, once the deletes queued on this thread have run.
void ringsAfterRelease(RingKeeper* k);

#endif
