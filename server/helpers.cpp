#include <stdlib.h>
#include <unistd.h>

#include "runtime/log.h"
#include "server/qibrane.h"

// STUB (helper processes): the proxy and file-transfer roles end with exit code 1, and an accepted
// file-transfer socket is closed. Replaced by the helper-process code.

void Qibrane::createProxy(const char*, int, int, const char*) { exit(1); }

void Qibrane::runProxy(const char*, const char*) {
    log(0, "Error: the proxy role is not available");
    exit(1);
}

int Qibrane::startStreamServer(int socket, const char*) {
    close(socket);
    return -1;
}

void Qibrane::startFtProxy(const char*, const char*) {
    log(0, "Error: the file-transfer role is not available");
    exit(1);
}
