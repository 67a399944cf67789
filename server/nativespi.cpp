#include "server/nativespi.h"

// STUB (native provider). Replaced by the native provider.

void NativeSPI::cleanup() {}
