#include "server/qibrane.h"

// STUB (stored secrets): no container key is built and no security object is found (15). Replaced
// by the stored-secret code.

void cryb_init() {}

int qsGetLocalSecurityObject(const Asset*, int, const char*, const char*, SecurityObject** out) {
    if (out) *out = nullptr;
    return 15;
}
