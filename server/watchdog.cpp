#include <stdio.h>
#include <stdlib.h>

#include "runtime/log.h"
#include "server/qibrane.h"

// STUB (watchdog): daemon mode is not available yet; the process ends with exit code 1. Replaced by
// the watchdog.

void Qibrane::becomeWatchdog() {
    log(0, "Error: daemon mode is not available; run with -fg");
    fprintf(stderr, "\nError: daemon mode is not available; run with -fg\n\n");
    exit(1);
}
