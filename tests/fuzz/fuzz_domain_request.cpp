// The domain server's requests on a type-336 link, served as a pool worker serves them. Input: a
// flags byte (bit 0: the peer presents the agent certificate, else the certificate of the domain
// server this daemon holds), the message type byte, then the payload.
//
// Join and leave requests that carry a user name go to the administrator's password check next,
// which forks the credential helper and checks a real password: those are cut short here, after
// their two strings were read as the server reads them.
#include <stddef.h>
#include <stdint.h>

#include "directory/domain.h"
#include "server/domainserv.h"
#include "tests/fuzz/fuzz_daemon.h"

namespace {

// The identification handler a server installs: accepts everything it is asked.
int acceptAll(int, const char*, const char*, const char*, const char*, const char*, const char*, const char*,
              const char*, const char*) {
    return 0;
}

bool reachesPasswordCheck(int type, const uint8_t* data, size_t size) {
    if (type != DomainServ::REQ_ADD && type != DomainServ::REQ_REMOVE) return false;
    Message probe((const char*)data, size);
    char* user = nullptr;
    char* password = nullptr;
    // A join without a user name is checked against the held certificate instead.
    bool reaches = probe.readString(user) == 0 && probe.readString(password) == 0 && user && password &&
                   !(type == DomainServ::REQ_ADD && !*user);
    MessageBase::freeString(user);
    MessageBase::freeString(password);
    return reaches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Qibrane* q = fuzzd::daemon();
    static Connection* agent = [q] {
        q->identCallback = acceptAll;
        // The server has upgraded its certificate: agents that still hold the old one are told.
        X509_up_ref(fuzzd::peerServerCert());
        EVP_PKEY_up_ref(fuzzd::key());
        Domain::_oldCert = fuzzd::peerServerCert();
        Domain::_oldKey = fuzzd::key();
        return fuzzd::idleConnection(fuzzd::agentCert(), CT_DOMAIN);
    }();
    static Connection* server = fuzzd::idleConnection(fuzzd::peerServerCert(), CT_DOMAIN);
    if (size < 2) return 0;
    int type = data[1];
    if (reachesPasswordCheck(type, data + 2, size - 2)) return 0;
    Connection* c = (data[0] & 1) ? agent : server;
    Message* m = new Message((const char*)data + 2, size - 2);
    m->type = type;
    c->addLock();
    if (DomainServ::doOnReceive(c, m, 0) > 0) {
        // Held back for a name delay (no password check is reached here): never served again.
        delete m;
        c->removeLock();
    }
    // An upgrade may have replaced the held certificate of the peer's domain.
    if (type == DomainServ::REQ_UPGRADE) fuzzd::resetPeerDomainCert(q);
    return 0;
}
