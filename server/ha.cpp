#include "server/ha.h"

// STUB (high availability): no primary manager. Replaced by the high-availability code.

PrimaryHaManager* primaryMgr = nullptr;
