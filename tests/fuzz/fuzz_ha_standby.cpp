// The high-availability messages a primary sends its standby, handled as the standby's connection
// hands them over, one input being a whole session: records of a type byte, a 16-bit little-endian
// payload length and the payload. The replica is a private directory, emptied after every input;
// files left open are dropped as on a lost connection, and the checkpoint is read back last. Each
// session starts as after a primary's proof (which no input can forge; its own tests check it).
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StandbyHaMgr* s = fuzzd::standby();
    s->beginSession();
    s->proven = true;
    fuzzd::forEachRecord(data, size, [s](Message* m) {
        s->onReceive(nullptr, m);
        return true;
    });
    s->readCheckpoint();
    s->dropOpenFiles();
    fuzz::emptyDir(s->replicaFd);
    return 0;
}
