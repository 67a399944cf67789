#include "server/lengthy.h"

// STUB (lengthy operations). Replaced by the lengthy-operation code.

void LengthyThread::setMaxThreads(int) {}
