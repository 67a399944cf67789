// The high-availability messages a primary sends its standby, handled as the standby's connection
// hands them over, one input being a whole session: records of a type byte, a 16-bit little-endian
// payload length and the payload. The replica is a private directory, emptied after every input;
// files left open are dropped as on a lost connection, and the checkpoint is read back last.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StandbyHaMgr* s = fuzzd::standby();
    size_t at = 0;
    while (at + 3 <= size) {
        int type = data[at];
        size_t len = data[at + 1] | (size_t)data[at + 2] << 8;
        at += 3;
        if (len > size - at) len = size - at;
        Message m((const char*)data + at, len);
        m.type = type;
        s->onReceive(nullptr, &m);
        at += len;
    }
    s->readCheckpoint();
    s->dropOpenFiles();
    fuzzd::emptyDir(s->replicaFd);
    return 0;
}
