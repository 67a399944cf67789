// An ordinary module: reports that it ran and what its start properties held.
#include "runtime/log.h"
#include "runtime/properties.h"

extern "C" void moduleMain(Properties* p) {
    const char* name = p->getProperty("module-name");
    const char* action = p->getProperty("upgradeAction");
    log(0, "testmod: moduleMain, module-name = %s, upgradeAction = %s", name ? name : "",
        action ? action : "");
}
