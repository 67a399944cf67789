#include "server/routing.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include "directory/dir.h"
#include "directory/principal.h"
#include "runtime/log.h"
#include "server/authserv.h"
#include "server/dirserv.h"
#include "server/domainserv.h"
#include "server/ha.h"
#include "server/lpc.h"
#include "server/qibrane.h"

bool ServerConnectorListener::onNewConnection(Connection* c, int type) {
    if (!_ready.load()) return false;
    char peer[64];
    if (c->getPeerAddress(peer, sizeof peer) != 0) peer[0] = 0;
    // Directory and call-home links showed who they are in TLS already; login, standby and LPC links
    // do so later, or never (one login request per link), and stay bounded until then. Domain links
    // serve one request after another for as long as their peer wants, as they always have.
    switch (type) {
        case CT_LOGIN:
            c->awaitLogin();
            c->_listener = new AuthServ();
            return true;
        case CT_DOMAIN:
            c->_listener = new DomainServ();
            return true;
        case CT_HA_STANDBY:
            if (!primaryMgr) {
                log(0, "No HA manager. Agent is probably not configured for HA.");
                return false;
            }
            c->awaitLogin();
            new PrimaryHaConnection(c);
            return true;
        case CT_DIRECTORY:
            if (!Qibrane::instance()->isValidClientCert(NULL, c->_peerCert)) {
                log(0, "%s: Unwelcome connection.  Certificate not valid for client connection.", peer);
                return false;
            }
            new DirServ(c);
            return true;
        case CT_CALL_HOME:
            return callHome(c, peer);
        case CT_LPC:
            c->awaitLogin();
            new LpcServer(c);
            return true;
        default:
            log(0, "Connection type key does not map to any server module");
            return false;
    }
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
    bool kept = Directory::attachConnection(c, agentId, key);
    free(agentId);
    return kept;
}

void ServerStreamConnectorListener::onNewStream(int fd) { Qibrane::instance()->startStreamServer(fd, "-ft"); }
