// Script maps and arrays that hold each other: reference counts alone never free such a ring, so
// every map or array a script stores a reference into is remembered on its thread, and a ring that
// nothing outside reaches any more is emptied, which frees it.
#ifndef QIB_ZEM_CYCLES_H
#define QIB_ZEM_CYCLES_H

class Any;
class Translatable;

// Remembers container (counted) when it is a script map or array and value refers to one: only
// such a write can close a ring. True when container is remembered.
bool keepIfRing(Translatable* container, const Any* value);
// Empties every remembered container that only other remembered containers reach, and forgets
// those nothing else holds. Parsers that wrote such references call it when they close.
void collectRings();

#endif
