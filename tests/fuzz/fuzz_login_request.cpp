// The login server's requests on a type-333 link, served as a worker serves them: the first byte is
// the message type, the rest its payload. The daemon is the primary server of the fixed domain with
// the fixed key, so a sealed password and a principal signed by that key get all the way through. The
// link is a real one that is up (a request whose link went is not served), and the guessing limit
// starts afresh for each input, so that no input's failures hold the next one back.
#include <stddef.h>
#include <stdint.h>

#include "server/authserv.h"
#include "server/loginlimit.h"
#include "tests/fuzz/fuzz_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzd::daemon();
    static Connection* c = fuzzd::upServerSide(CT_LOGIN);
    if (size < 1) return 0;
    LoginLimit::reset();
    Message m((const char*)data + 1, size - 1);
    m.type = data[0];
    AuthServ::doAuth(c, &m);
    return 0;
}
