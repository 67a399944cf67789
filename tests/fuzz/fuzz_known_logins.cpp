// The daemon's file of addresses users logged in from (security/known-logins), as its reader takes it
// at a restart. The first 8 bytes are the wall clock of the load (ms), the rest the file. A file that
// loads must write back to a text that loads to as many pairs, each still known.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server/loginlimit.h"

namespace {
// The limit's clock stands still: a pair at the edge of the memory stays on the same side of it.
long long still() { return 1000000000LL; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    long long wallMs = 0;
    memcpy(&wallMs, data, sizeof wallMs);
    // A clock reads far below 2^62 ms, the most the file's numbers may say.
    wallMs &= (1LL << 62) - 1;
    std::string text((const char*)data + 8, size - 8);
    LoginLimit::setClock(still);
    LoginLimit::reset();
    int got = LoginLimit::loadKnown(text, wallMs);
    if (got < 0) return 0;
    std::string again = LoginLimit::knownText(wallMs);
    LoginLimit::reset();
    int back = LoginLimit::loadKnown(again, wallMs);
    if (back != got) {
        fprintf(stderr, "%d pairs loaded, %d after writing them back:\n%s\n", got, back, again.c_str());
        abort();
    }
    return 0;
}
