// Stands in for the Java support module: no virtual machine, only a record of what the daemon asks.
// With MOD_JAVA_FAIL set in the daemon's environment its start reports that no virtual machine
// could be started.
#include <stdlib.h>

#include "runtime/log.h"
#include "runtime/properties.h"

extern "C" int moduleMain() {
    const char* fail = getenv("MOD_JAVA_FAIL");
    log(0, "mod-java: moduleMain%s", fail ? ", failing" : "");
    return fail ? 1 : 0;
}

extern "C" void startJavaModule(const char* name, Properties* p) {
    const char* marker = p ? p->getProperty("java-marker") : nullptr;
    log(0, "mod-java: startJavaModule %s, java-marker = %s", name ? name : "(null)", marker ? marker : "");
}

extern "C" void runJavaClass(const char* className) {
    log(0, "mod-java: runJavaClass %s", className ? className : "(null)");
}
