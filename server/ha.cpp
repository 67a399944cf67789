#include "server/ha.h"

// STUB (high availability): no primary manager. Replaced by the high-availability code.

PrimaryHaManager* primaryMgr = nullptr;

// STUB (high availability): there are no standby servers to copy files to yet.
void PrimaryHaMgr::sendFile(const char*, int) {}
