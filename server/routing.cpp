#include "server/routing.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "directory/dir.h"
#include "directory/principal.h"
#include "runtime/log.h"
#include "server/authserv.h"
#include "server/dirserv.h"
#include "server/domainserv.h"
#include "server/ha.h"
#include "server/loginlimit.h"
#include "server/lpc.h"
#include "server/qibrane.h"
#include "server/streamlimit.h"

// Every link stays unproven (see Connection::loggedIn) until the server object that took it has checked
// an identity: directory and call-home links here, by the certificate they showed in TLS; login,
// standby and LPC links later by their login, certificate or registration; domain links never, their
// requests carry no certificate.
#define QIB_ROUTE_ROW(type, member) {type, &ServerConnectorListener::member},
const ServerConnectorListener::Route ServerConnectorListener::_routes[] = {QIB_ROUTES(QIB_ROUTE_ROW)};
#undef QIB_ROUTE_ROW

bool ServerConnectorListener::knownPeer(const char* address) { return LoginLimit::knownAddress(address); }

bool ServerConnectorListener::onNewConnection(Connection* c, int type) {
    if (!_ready.load()) {
        // A server not ready yet turns nothing down: an agent calling home hears a lost link and
        // comes back within seconds, not at the rhythm of a refused certificate.
        if (type == CT_CALL_HOME) c->endUnanswered();
        return false;
    }
    char peer[64];
    if (c->getPeerAddress(peer, sizeof peer) != 0) peer[0] = 0;
    for (const Route& r : _routes)
        if (r.type == type) return (this->*r.serve)(c, peer);
    log(0, "Connection type key does not map to any server module");
    return false;
}

bool ServerConnectorListener::serveLogin(Connection* c, const char*) {
    c->_listener = new AuthServ();
    return true;
}

bool ServerConnectorListener::serveDomain(Connection* c, const char*) {
    c->_listener = new DomainServ();
    return true;
}

bool ServerConnectorListener::serveStandby(Connection* c, const char*) {
    if (!primaryMgr) {
        log(0, "No HA manager. Agent is probably not configured for HA.");
        return false;
    }
    new PrimaryHaConnection(c);
    return true;
}

bool logInByCertificate(Connection* c, X509* cert) {
    std::string source, shown;
    std::unique_ptr<Principal> p(cert ? Principal::createFromCertificate(cert) : nullptr);
    if (p) {
        // The login identity alone: the rest of the name carries password items.
        char who[256];
        std::string user;
        if (p->getLoginUser(who, sizeof who) == 0 && who[0]) {
            user = who;
        } else {
            char* shownName = p->redactedName();
            user = shownName ? shownName : "";
            free(shownName);
        }
        const char* domain = p->domain ? p->domain : "";
        source = std::string("user\n") + domain + '\n' + user;
        shown = user;
    } else {
        char subject[512] = "";
        if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        source = std::string("certificate\n") + subject;
        shown = subject;
    }
    return c->loggedIn(source, shown);
}

bool logInAsAgent(Connection* c, const char* role) {
    // The key is what was checked against the one on file: the ids a certificate names are the
    // agent's to choose.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!c->_peerCert || X509_pubkey_digest(c->_peerCert, EVP_sha256(), md, &n) != 1) return false;
    std::string source = "agent\n";
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; i++) {
        source += hex[md[i] >> 4];
        source += hex[md[i] & 15];
    }
    char* id = certExtensionText(c->_peerCert, "1.1.1.3");
    char subject[256] = "";
    if (!id) X509_NAME_oneline(X509_get_subject_name(c->_peerCert), subject, sizeof subject);
    std::string shown = std::string(role) + " " + (id ? id : subject);
    free(id);
    return c->loggedIn(source, shown);
}

bool ServerConnectorListener::serveDirectory(Connection* c, const char* peer) {
    if (!Qibrane::instance()->isValidClientCert(NULL, c->_peerCert)) {
        log(0, "%s: Unwelcome connection.  Certificate not valid for client connection.", peer);
        return false;
    }
    if (!logInByCertificate(c, c->_peerCert)) return false;
    new DirServ(c);
    return true;
}

bool ServerConnectorListener::serveLpc(Connection* c, const char*) {
    new LpcServer(c);
    return true;
}

bool ServerConnectorListener::callHome(Connection* c, const char* peer) {
    EVP_PKEY* key = c->_peerCert ? X509_get0_pubkey(c->_peerCert) : nullptr;
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        log(0, "%s, peer did not present a valid certificate", peer);
        return false;
    }
    char* agentId = certExtensionText(c->_peerCert, "1.1.1.3");
    if (!agentId) {
        log(0, "%s: Certificate did not contain agent extension. Not valid for this type of connection.",
            peer);
        return false;
    }
    log(0, "New connection calling home, agentid = %s", agentId);
    // Counted once the agent's key matched (an unchecked peer ends no one's link), before the
    // hand-over (a link refused here was never attached).
    bool kept = Directory::attachConnection(c, agentId, key, [&] { return logInAsAgent(c, "agent"); });
    free(agentId);
    return kept;
}

void ServerStreamConnectorListener::onNewStream(int fd) { Qibrane::instance()->startStreamServer(fd, "-ft"); }

ServerStreamConnectorListener::ServerStreamConnectorListener() {
    StreamChildLimit::setKnownPeers(LoginLimit::knownAddress);
}

bool ServerStreamConnectorListener::knownPeer(const char* address) {
    return StreamChildLimit::knownAddress(address);
}
