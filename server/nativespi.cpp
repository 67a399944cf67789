#include "server/nativespi.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "runtime/log.h"

// STUB (native provider). Replaced by the native provider.

void NativeSPI::cleanup() {}

// STUB (native provider): requests are read and dropped until the pipe protocol exists.
void NativeHelper::runServer(DirectorySPI*, int fdIn, int) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fdIn, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        fflush(NULL);
        _exit(n == 0 ? 0 : 1);
    }
}
