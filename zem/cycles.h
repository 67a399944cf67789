// Script maps and arrays that hold each other: reference counts alone never free such a ring, so
// every map or array a run stores a reference into is remembered by its parser, and a ring that
// nothing outside reaches any more is emptied, which frees it. Values cross threads (messages,
// futures, a Java program handing a map on), so nothing here reads a container another thread may
// hold: a parser remembers only what its own runs wrote, what outlives a run stays with the run's
// root scope, and a later run on that scope takes back only what the scope still reaches.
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

// At the start of a run on root: p takes over the containers root kept from earlier runs that root
// still reaches, and lets go, unread, of the others (whoever holds them now owns them).
void adoptRings(Parser* p, AbstractVarSet* root);
// At the end of a run: empties what p remembers that only remembered containers reach, and hands
// the rest to root when it is a plain scope (else lets go of it). p remembers nothing afterwards.
void settleRings(Parser* p, AbstractVarSet* root);

// A plain scope that kept rings and lets go of its values: ringsBeforeRelease, while the values are
// still held, lets go of the kept containers the scope does not reach; ringsAfterRelease then
// empties those only each other still hold and frees k.
void ringsBeforeRelease(RingKeeper* k, const VarSet* scope);
void ringsAfterRelease(RingKeeper* k);

#endif
