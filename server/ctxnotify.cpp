#include "server/domctxt.h"
#include "server/qibrane.h"

// STUB (rules engine): no managed-object manager is registered yet, so the announcements of new,
// removed and changed domain contexts reach nobody. Replaced by the rules engine, which also takes
// over the definition of _debug_monitor.

bool _debug_monitor = false;

void Qibrane::notifyNewDomainContext(DomainContext*) {}

void Qibrane::notifyRemovedDomainContext(DomainContext*) {}

void Qibrane::notifyRulesChanged(DomainContext*) {}
