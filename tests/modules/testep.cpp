// An endpoint module that records, in the daemon's log, every start and configuration it is asked
// for. Its start file names the endpoint types it serves ("endpoints: FTP").
#include <stdlib.h>

#include <string>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "runtime/log.h"
#include "runtime/properties.h"

extern "C" void moduleMain(Properties*) { log(0, "testep: moduleMain"); }

extern "C" bool endpointStart(const char* domain, Endpoint* e) {
    log(0, "testep: endpointStart domain = %s, id = %s, name = %s, type = %d", domain ? domain : "(null)",
        e && e->id ? e->id : "(null)", e && e->name ? e->name : "(null)", e ? e->type : -1);
    return true;
}

extern "C" void endpointConfigure(Endpoint* e) {
    const char* port = e && e->attributes ? e->attributes->getStringAttribute("port") : nullptr;
    log(0, "testep: endpointConfigure id = %s, port = %s", e && e->id ? e->id : "(null)",
        port ? port : "(null)");
}
