// An ordinary module: reports that it ran and what its start properties held. "seal-secret: <name>
// <text>" stores a secret through the daemon and "open-secret: <name>" reads one back, both logged.
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/qibrane.h"

extern "C" void moduleMain(Properties* p) {
    const char* name = p->getProperty("module-name");
    const char* action = p->getProperty("upgradeAction");
    log(0, "testmod: moduleMain, module-name = %s, upgradeAction = %s", name ? name : "",
        action ? action : "");
    if (const char* seal = p->getProperty("seal-secret")) {
        const char* blank = strchr(seal, ' ');
        std::string secret = blank ? std::string(seal, (size_t)(blank - seal)) : seal;
        int rc = Qibrane::instance()->setPassword(secret.c_str(), blank ? blank + 1 : "");
        log(0, "testmod: sealed %s: %s", secret.c_str(), rc == 0 ? "yes" : "no");
    }
    if (const char* open = p->getProperty("open-secret")) {
        char text[256];
        if (Qibrane::instance()->getPassword(open, text, sizeof text) == 0)
            log(0, "testmod: opened %s = %s", open, text);
        else
            log(0, "testmod: cannot open %s", open);
    }
}
