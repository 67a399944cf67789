#include "server/avail.h"

// STUB (availability watcher). Replaced by the watcher.

void AvailabilityWatcher::poll() {}
