// Stands in for the server's own side that completes a primary server's start: once loaded, the
// message bus accepts connections.
#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/qibrane.h"

extern "C" void moduleMain(Properties*) {
    log(0, "testsrv: server side started");
    Qibrane::setReady(true);
}
