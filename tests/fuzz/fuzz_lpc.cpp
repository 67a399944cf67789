// The messages a file-transfer child sends its parent on the local validation channel, handled as
// the parent's connection hands them over. Input: a flags byte (bit 0: the child has registered),
// then records of a type byte, a 16-bit little-endian payload length and the payload. A
// registration (its peer is never on loopback here) or a request before one ends the connection, as
// in the daemon; the records after it are not read. The control-point store is emptied after each
// input.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "server/domctxt.h"
#include "server/lpc.h"
#include "tests/fuzz/fuzz_daemon.h"

struct LpcServerAccess {
    static void bind(LpcServer* s, bool bound) { s->_bound = bound; }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Qibrane* q = [] {
        Qibrane* d = fuzzd::daemon();
        // A domain whose certificates are checked by its server: questions about it wait for that
        // server, which is not connected.
        DomainContext::findOrCreate(fuzzd::kPeerDomain, fuzzd::kAgentId);
        return d;
    }();
    static std::string store = std::string(q->installDir()) + "/controlpoints";
    // Kept from input to input while it lives: making a connection takes a turn of the coms thread.
    static Connection* c = nullptr;
    static LpcServer* s = nullptr;
    if (size < 1) return 0;
    bool bound = data[0] & 1;
    if (!s) {
        c = fuzzd::idleConnection(nullptr, CT_LPC);
        if (!c) return 0;
        s = new LpcServer(c);
    }
    LpcServerAccess::bind(s, bound);
    fuzzd::forEachRecord(data + 1, size - 1, [bound](Message* m) {
        // A request before registration ends the connection as a registration does.
        bool ends = m->type == LPC_REGISTER ||
                    (!bound && (m->type == LPC_VALIDATE || m->type == LPC_CONTROL_POINT ||
                                m->type == LPC_SAVE_CONTROL_POINT || m->type == LPC_PROVEN));
        s->onReceive(c, m);
        if (ends) s = nullptr;
        return !ends;
    });
    unlink(store.c_str());
    q->loadControlPoints();
    return 0;
}
