/*
 * Serves the domain requests of a connection: discovery by agents, adding or removing a domain,
 * and replacing a server certificate. onReceive() runs on the coms thread and only queues the
 * message, with a connection lock, for a worker. doOnReceive() then picks the handler by type, and
 * at the end deletes the message and gives the lock back. An add or remove that has to wait keeps
 * both and is served again from its first string. Replies start with a code, 0 meaning success.
 */
#include "server/domainserv.h"

#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "directory/domain.h"
#include "directory/principal.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/unix_creds.h"
#include "server/dirserv.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"

#define DOMLOG(level, ...) log(_debug_domain, level, 0, 0, __VA_ARGS__)

namespace {

// With a null text the reply holds the code alone. A successful discovery is answered that way,
// while a successful add carries a text after its 0, so what a peer can read depends on the
// request it sent.
void reply(Connection* c, int code, const char* text) {
    Message* r = new Message(0);
    r->writeInt32(code);
    if (text) r->writeString(text);
    c->send(r);
}

const char* orNull(const char* s) { return s ? s : "null"; }

// Whether the PEM public key text is the key of cert.
bool sameKey(const char* pem, X509* cert) {
    // Two missing items are no match. Below, the parsed keys are compared and not their text, so a
    // different PEM layout of the same key still matches.
    if (!pem || !cert) return false;
    BIO* b = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* k = b ? PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    bool same = k && EVP_PKEY_eq(k, X509_get0_pubkey(cert)) == 1;
    EVP_PKEY_free(k);
    return same;
}

// Strings read by position; an item that cannot be read ends the request without a reply.
struct Strings {
    // All slots start null and the destructor frees them, whichever return a handler takes.
    // Handlers keep plain pointers into these slots, which are valid only as long as the struct
    // lives.
    char* v[9] = {nullptr};
    ~Strings() {
        for (char* s : v) MessageBase::freeString(s);
    }
};

// For REQ_IDENTIFY2 the agent also sends the server certificate it holds, which must equal the
// current one byte for byte in PEM. For both types the announced identity must then match the
// certificate of the connection, and only after that does identCallback decide.
void identify(Connection* c, Message* m, int type) {
    Qibrane* q = Qibrane::instance();
    int kind = 0;
    Strings s;
    // kind, then domain, asset, port, ftport, description, public key [, groups, agent id]
    if (m->readInt32(kind) != 0) return;
    for (int i = 0; i < 6; i++)
        if (m->readString(s.v[i]) != 0) return;
    const char* domain = s.v[0];
    const char* asset = s.v[1];
    const char* port = s.v[2];
    const char* ftport = s.v[3];
    const char* description = s.v[4];
    const char* pubkey = s.v[5];
    const char* groups = nullptr;
    const char* agentId = nullptr;
    DOMLOG(DEBUG, "Domain: discover request: asset = %s", orNull(asset));
    if (type == DomainServ::REQ_IDENTIFY2) {
        DOMLOG(INFO, "Domain: verify source cert");
        size_t len = 0;
        // Not one of the Strings slots, so each way out of this branch has to free it.
        char* bytes = nullptr;
        if (m->readString(s.v[6]) != 0 || m->readString(s.v[7]) != 0 || m->readBytes(len, bytes) != 0) {
            MessageBase::freeBytes(bytes);
            return;
        }
        groups = s.v[6];
        agentId = s.v[7];
        std::string have = Qibrane::pemOf(q->serverCert());
        DOMLOG(TRACE, "received certificate: %.*s", (int)len, bytes ? bytes : "");
        DOMLOG(TRACE, "have certificate: %s", have.c_str());
        // An empty certificate is no match, even if pemOf() gave an empty text as well. The
        // lengths must agree before memcmp reads len bytes.
        bool match = len != 0 && have.size() == len && memcmp(have.data(), bytes, len) == 0;
        if (!match) {
            log(0, "Domain: cert presented does not match the server's certificate");
            std::string old = Qibrane::pemOf(Domain::_oldCert);
            std::string proof;
            // An agent that still holds the previous certificate gets the new one signed with the
            // old key, which it can check with the certificate it has. Without an old pair, or
            // when signing fails, it gets the plain refusal below.
            if (Domain::_oldCert && Domain::_oldKey && len != 0 && old.size() == len &&
                memcmp(old.data(), bytes, len) == 0 &&
                DomainServ::signUpgrade(q->serverCert(), Domain::_oldKey, proof)) {
                log(0, "Domain: cert presented matches an old server certificate");
                Message* r = new Message(0);
                r->writeInt32(DomainServ::REP_UPGRADING);
                r->writeBytes(have.size(), have.data());
                // This signature covers the DER form of the certificate, not the PEM text sent
                // before it.
                r->writeBytes(proof.size(), proof.data());
                c->send(r);
            } else {
                reply(c, 1, "Server certificates don't match");
            }
            MessageBase::freeBytes(bytes);
            return;
        }
        MessageBase::freeBytes(bytes);
    }
    char host[64];
    // Discovery goes on without an address; the handler then gets the text "null" as host.
    if (c->getPeerAddress(host, sizeof host) != 0) snprintf(host, sizeof host, "null");
    DOMLOG(DEBUG,
           "Domain: discovery. domain = %s, asset = %s, host = %s, port = %s, ftport = %s, description = %s, "
           "pubkey = %s, groups = %s, agentId = %s",
           orNull(domain), orNull(asset), host, orNull(port), orNull(ftport), orNull(description),
           orNull(pubkey), orNull(groups), orNull(agentId));
    // The agent speaks for itself only: the key it announces is the one it connected with, and so is
    // the agent id it gives.
    int code;
    // Stays null without a peer certificate, and the checks below then refuse the request.
    char* certId = c->_peerCert ? certExtensionText(c->_peerCert, "1.1.1.3") : nullptr;
    // REQ_IDENTIFY carries no agent id, so only its key is compared.
    if (!sameKey(pubkey, c->_peerCert) ||
        (type == DomainServ::REQ_IDENTIFY2 && (!agentId || !certId || strcmp(agentId, certId) != 0))) {
        log(0, "Domain: discovery refused: the request does not match the connection's certificate");
        code = 1;
    } else if (!q->identCallback) {
        log(0, "Domain: discovery refused: no identification handler is installed");
        code = 21;
    } else {
        code =
            q->identCallback(kind, domain, asset, host, port, ftport, description, pubkey, groups, agentId);
    }
    free(certId);
    if (code != 0) {
        log(0,
            "Domain: discovery failed! error = %d, domain = %s, asset = %s, host = %s, port = %s, ftport = "
            "%s, "
            "description = %s, pubkey = %s, groups = %s, agentId = %s",
            code, orNull(domain), orNull(asset), host, orNull(port), orNull(ftport), orNull(description),
            orNull(pubkey), orNull(groups), orNull(agentId));
        reply(c, code, "Discovery failure");
    } else {
        reply(c, 0, nullptr);
    }
}

// Under the guessing limit of the peer's address. *later > 0: not checked, to be asked again after
// that many ms.
bool adminCheck(Connection* c, const char* user, const char* password, int waits, long long* later,
                bool* unchecked) {
    const char* service = Qibrane::instance()->pamService();
    char host[64];
    *unchecked = false;
    // Peers whose address cannot be read are all passed to LoginLimit under this one name.
    if (c->getPeerAddress(host, sizeof host) != 0) snprintf(host, sizeof host, "unknown");
    // A missing user or password fails before LoginLimit is asked. The caller's later stays 0 and
    // unchecked false, so it answers with an authentication failure at once.
    return user && password &&
           LoginLimit::checkAdmin(host, service && *service ? service : nullptr, user, password, waits, later,
                                  unchecked);
}

// The ms to wait before the request is served again, or 0 once it was served.
long long addOrRemove(Connection* c, Message* m, int type, int waits) {
    Qibrane* q = Qibrane::instance();
    Strings s;
    // An unreadable request counts as served: 0 lets doOnReceive() release it.
    if (m->readString(s.v[0]) != 0 || m->readString(s.v[1]) != 0) return 0;
    const char* user = s.v[0];
    const char* password = s.v[1];
    if (!c->_peerCert) {
        log(0, "Domain: request without a peer certificate");
        reply(c, 1, "Bad certificate");
        return 0;
    }
    char text[2048];
    text[0] = 0;
    // An add without a user needs no password, but it succeeds only if verifyDomain() accepts the
    // peer's certificate, and addNewDomain() is not called. A remove has no such shortcut.
    if (type == DomainServ::REQ_ADD && (!user || !*user)) {
        DOMLOG(INFO, "Domain: Request to add this asset to domain with no password");
        int code = q->verifyDomain(c->_peerCert, text);
        if (code == 0) {
            DOMLOG(INFO, "Domain: Request to add this asset to domain with no password, succeeded");
            reply(c, 0, text);
        } else {
            DOMLOG(
                INFO,
                "Domain: Request to add this asset to domain with no password, failed. Password is requred.");
            reply(c, code, "Password required");
        }
        return 0;
    }
    long long later = 0;
    bool unchecked = false;
    if (!adminCheck(c, user, password, waits, &later, &unchecked)) {
        // The order matters: a wait comes first, with nothing sent yet, so the request can be
        // served again from the start. Then comes a check that could not be made, and only what
        // remains is reported as a wrong password.
        if (later > 0) return later;
        if (unchecked) {
            // No password was tried: not a wrong one.
            log(0, "Domain: the password could not be checked now");
            reply(c, 39, "System resource not available");
            return 0;
        }
        log(0, "Domain: password check fails.  Authentication failure");
        reply(c, 1, "Authentication Failure");
        return 0;
    }
    if (type == DomainServ::REQ_REMOVE) {
        // The domain's server hears whether this agent still trusts it.
        int code = q->removeDomain(c->_peerCert);
        reply(c, code, code == 0 ? nullptr : "Unable to remove domain");
        return 0;
    }
    log(0, "Domain: password check succeeds.  Add successful");
    char error[64];
    error[0] = 0;
    // On success the reply carries text, on failure error. Both start as empty strings, so either
    // can be sent even if nothing was written to it.
    int code = q->addNewDomain(c->_peerCert, text, error);
    reply(c, code, code == 0 ? text : error);
    return 0;
}

void upgrade(Connection* c, Message* m) {
    Qibrane* q = Qibrane::instance();
    log(0, "Important: server is initiating a certificate upgrade");
    Strings s;
    if (m->readString(s.v[0]) != 0 || m->readString(s.v[1]) != 0) return;
    if (!c->_peerCert) {
        log(0, "Domain: request without a peer certificate");
        reply(c, 1, "Bad certificate");
        return;
    }
    // Both certificates belong to this function from here on, so every path below must reach the
    // two frees at the end.
    X509* oldCert = s.v[0] ? Qibrane::certFromPem(s.v[0], strlen(s.v[0])) : nullptr;
    X509* newCert = s.v[1] ? Qibrane::certFromPem(s.v[1], strlen(s.v[1])) : nullptr;
    if (!oldCert || !newCert) {
        reply(c, 1, "One or more invalid certificates");
    } else {
        char text[2048];
        text[0] = 0;
        // Asking about the new certificate first lets a peer repeat an upgrade that already went
        // through: it gets success again, though its old certificate may no longer be held.
        if (q->verifyDomain(newCert, text) == 0) {
            // Already held: nothing to do.
            reply(c, 0, text);
        } else {
            // Only the holder of the old key may replace it: TLS proved the peer holds the key of the
            // certificate it presented, which must be the old one sent and the one held for its domain.
            std::string oldDomain = Qibrane::domainOfServerCert(oldCert);
            // The domains must be equal so that the key of one domain cannot replace the
            // certificate of another. Two certificates without a domain would also compare equal,
            // hence the test for empty.
            bool ok = X509_cmp(c->_peerCert, oldCert) == 0 && q->verifyDomain(oldCert, text) == 0 &&
                      !oldDomain.empty() && oldDomain == Qibrane::domainOfServerCert(newCert);
            if (!ok) {
                log(0, "Domain: Old certificate presented is not valid");
                log(0, "Domain: Not able to add this certificate");
                reply(c, 1, "Domain not verified");
            } else {
                log(0, "Domain: Certificate is valid, adding it.");
                char error[64];
                error[0] = 0;
                int code = q->addNewDomain(newCert, text, error);
                if (code == 0) {
                    reply(c, 0, text);
                } else {
                    log(0, "Domain: Not able to add this certificate");
                    reply(c, code, "Domain not verified");
                }
            }
        }
    }
    X509_free(oldCert);
    X509_free(newCert);
}

}  // namespace

// Signs the DER form of newCert with oldKey and SHA-256. Whenever the result is false, out is
// empty.
bool DomainServ::signUpgrade(X509* newCert, EVP_PKEY* oldKey, std::string& out) {
    out.clear();
    if (!newCert || !oldKey) return false;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is released with OPENSSL_free.
    int derLen = i2d_X509(newCert, &der);
    if (derLen <= 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, oldKey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &sigLen, der, (size_t)derLen) == 1;
    if (ok) {
        // sigLen is so far only an upper bound. For a P-256 key it is 72, while the signature made
        // next may take 71 bytes; out is then cut to 71.
        out.resize(sigLen);
        ok = EVP_DigestSign(ctx, (unsigned char*)&out[0], &sigLen, der, (size_t)derLen) == 1;
        out.resize(ok ? sigLen : 0);
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// Returns 0 once m is deleted and the lock given back. Otherwise it returns the ms to wait, and m
// and the lock stay for the next call. If addOrRemove() asks for 1500, the message is rewound,
// 1500 is returned, and the next call, with waits above 0, reads user and password anew.
long long DomainServ::doOnReceive(Connection* c, Message* m, int waits) {
    DOMLOG(DEBUG, "Domain: received message: %d", m->type);
    // Its peer left while it waited: nobody reads an answer, and nothing is checked or changed for it.
    int type = waits > 0 && !c->isConnected() ? -1 : m->type;
    switch (type) {
        case REQ_ADD:
        case REQ_REMOVE:
            if (long long later = addOrRemove(c, m, m->type, waits)) {
                m->rewind();
                return later;
            }
            break;
        case REQ_IDENTIFY:
        case REQ_IDENTIFY2:
            identify(c, m, m->type);
            break;
        case REQ_UPGRADE:
            upgrade(c, m);
            break;
        default:
            break;
    }
    delete m;
    // Comes after the last use of c, since this lock may be the one that keeps it alive.
    c->removeLock();
    return 0;
}

// Requests wait for PAM and for the identification handler, so they leave the coms thread.
int DomainServ::onReceive(Connection* c, Message* m) {
    // Taken before queueing, because a worker may finish the request and give the lock back before
    // queueDomain() returns.
    c->addLock();
    // Must come before the first use of pool on the next line.
    DirServ::startPool();
    if (DirServ::pool->queueDomain(c, m)) return 1;
    // The pool refused: m is still the caller's, the lock goes back here, and the link is dropped.
    // After cleanup() this object is gone, so only a constant is returned.
    c->removeLock();
    cleanup(c);
    return 0;
}

void DomainServ::onLost(Connection* c) { cleanup(c); }

void DomainServ::onClosed(Connection* c) { cleanup(c); }

// Ends the connection and its listener together. The object must have been made with new, and a
// caller must not touch any member afterwards.
void DomainServ::cleanup(Connection* c) {
    Connection::destroy(c);
    delete this;
}
