// Decodes arbitrary bytes as the credential helper's reply to each operation, the parent's side of a
// look-up, then empties the cache the answers went into. Input: an operation byte, then the reply.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "runtime/log.h"
#include "runtime/unix_creds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (setLog("/dev/null"), true);
    (void)quiet;
    // The reply comes through a pipe as from the child; larger inputs would not fit its buffer.
    if (size < 1 || size > 32768) return 0;
    int op = data[0] % OP_GET_GROUPS_BY_ID + 1;
    int fds[2];
    if (pipe(fds) != 0) return 0;
    bool written = credWriteFull(fds[1], data + 1, size - 1);
    close(fds[1]);
    if (written) {
        bool answered = false;
        _CredCacheEntry* ce = readCredReply(fds[0], "fuzz", 7, op, &answered);
        if (ce != NULL && op == OP_GET_ALL_USERS)
            freeCredList(ce);
        else if (ce != NULL && op != OP_GET_ALL_GROUPS && op != OP_GET_GROUPS_BY_ID)
            unlockCredsCache(ce);
    }
    close(fds[0]);
    flushCredsCache();
    return 0;
}
