// Loads arbitrary bytes as a properties file in both forms and reads every key back through each
// typed getter.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include "runtime/log.h"
#include "runtime/properties.h"

namespace {

void readBack(const Properties& p) {
    bool b;
    int i;
    double d;
    for (const PropertyEntry* e = p.first(); e != NULL; e = e->next) {
        p.getProperty(e->key);
        p.boolFromProperty(e->key, "fuzz", true, b, false);
        p.levelFromProperty(e->key, "fuzz", true, i, 0);
        p.intFromProperty(e->key, "fuzz", true, i, 0);
        p.doubleFromProperty(e->key, "fuzz", true, d, 0);
    }
    Properties copy(p);
    copy.logProperties("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (setLog("/dev/null"), true);
    (void)quiet;
    // The file lives in memory; the reader opens it by path like any other.
    static int fd = memfd_create("fuzz.properties", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0) return 0;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) return 0;
    for (bool equalsForm : {false, true}) {
        Properties p;
        p.load(path, equalsForm);
        readBack(p);
    }
    return 0;
}
