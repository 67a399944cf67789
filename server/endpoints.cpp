#include "server/qibrane.h"

// STUB (endpoints): no endpoint manager is made and the server alert factory stays unset. Replaced
// by the endpoint code.

void startEndpoints() {}
