// Every request a type-448 peer can send to the directory server, served as a pool worker serves it.
// Input: a flags byte (bit 0: the link of a domain server, whose rule, event and alert messages are
// taken for its own domain; else an agent's incoming link; bit 1: a proxied type), the type byte, then
// the payload.
//
// Principals cannot be forged by the fuzzer, so requests stop at the authenticity check; the
// decoding before it and everything a domain server may send without one run whole. Domain contexts
// the messages made are removed after each input; the alert manager each one made stays for the
// life of the process, so memory grows with every new domain name: long runs need a larger
// -rss_limit_mb (about 5 GB for ten minutes).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "server/dirserv.h"
#include "server/domctxt.h"
#include "tests/fuzz/fuzz_daemon.h"

namespace {

void removeContexts() {
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> all;
    {
        CriticalSection cs(DomainContext::_domainContextBlock);
        for (DomainContext* d = DomainContext::_head; d; d = d->next)
            all.push_back({d->domain, {d->asset != nullptr, d->asset ? d->asset : ""}});
    }
    for (auto& e : all)
        DomainContext::remove(e.first.c_str(), e.second.first ? e.second.second.c_str() : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzd::daemon();
    static Connection* agentLink = fuzzd::idleConnection(fuzzd::agentCert(), CT_DIRECTORY);
    static Connection* serverLink = fuzzd::idleConnection(fuzzd::peerServerCert(), CT_DIRECTORY);
    static DirServ* incoming = new DirServ(agentLink);
    // The link of a domain server whose certificate is held: it proved the key in TLS. (A call-home's
    // server is served only after a signature no fuzzer makes.)
    static DirServ* fromDomainServer = new DirServ(serverLink);
    // The pool puts in a resolver of its own; the one it replaces stays referenced.
    static Resolver* before = resolver;
    static bool pooled = (DirServ::startPool(), true);
    (void)before;
    (void)pooled;
    if (size < 2) return 0;
    bool fromServer = data[0] & 1;
    int type = data[1] + ((data[0] & 2) ? DirProtocol::PROXY_OFFSET : 0);
    Connection* c = fromServer ? serverLink : agentLink;
    DirServ* s = fromServer ? fromDomainServer : incoming;
    Message* m = new Message((const char*)data + 2, size - 2);
    m->type = type;
    c->addLock();
    if (!s->doOnReceive(c, m)) delete m;
    removeContexts();
    return 0;
}
