/*
 * Carries out one-shot exchanges with a domain service: adding or removing a domain, identifying
 * an agent, and upgrading an old certificate. The public calls build a message and pass it to
 * runRequest, which opens a connection, blocks on a DelayedEvent and turns the result into an
 * Outcome. Meanwhile the DomAuthListener callbacks decode the reply or connection failure and
 * complete that event, which wakes the waiting caller. An identify reply may instead carry a
 * replacement server certificate, installed after a signature check against the certificate the
 * caller presented. The discover groups and the old and new certificates are static state, so they
 * must be set before the calls that send them.
 */
#include "directory/domain.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/hooks.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/message.h"

#define DLOG(level, ...) log(_debug_domain, level, 0, 0, __VA_ARGS__)

char* Domain::_discoverGroups = nullptr;
X509* Domain::_oldCert = nullptr;
EVP_PKEY* Domain::_oldKey = nullptr;
const X509* Domain::_newCert = nullptr;
// The short wait serves add and upgradeCert, the long one remove and identify.
int Domain::_shortWaitMs = 10000;
int Domain::_longWaitMs = 20000;

// The first four are request message types; DOM_UPGRADING is a status that onReceive finds at the
// start of a reply.
enum { DOM_ADD = 1, DOM_REMOVE = 2, DOM_UPGRADE = 4, DOM_IDENTIFY = 30, DOM_UPGRADING = 999 };

// Leaves out untouched when either pointer is null, so a caller's buffer keeps its earlier
// content. Longer text is cut to len - 1 characters and still terminated.
static void copyOut(char* out, size_t len, const char* text) {
    if (!out || !text) return;
    snprintf(out, len, "%s", text);
}

// Gives an empty string for a null certificate or a failed write, which callers send as an empty
// item.
static std::string pemOf(const X509* cert) {
    std::string s;
    if (!cert) return s;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && PEM_write_bio_X509(b, const_cast<X509*>(cert)) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        // The memory belongs to the BIO, so the text must be copied before BIO_free.
        if (n > 0) s.assign(p, (size_t)n);
    }
    BIO_free(b);
    return s;
}

// ---- DomAuthListener

DomAuthListener::DomAuthListener(DelayedEvent* e, Message* r) : RequestListener(e, r) {}

// The listener owns the event and its own reference to presented. The value is a malloc'd string
// from onReceive, so it goes back through free, and the pointer is cleared before the event itself
// is deleted.
DomAuthListener::~DomAuthListener() {
    X509_free(presented);
    if (event) {
        free(event->value);
        event->value = nullptr;
        delete event;
    }
}

static void deleteDomListener(void* p) { delete static_cast<DomAuthListener*>(p); }

void DomAuthListener::onConnectComplete(Connection* c) {
    DLOG(DEBUG, "Domain: connected OK. Sending request.");
    int r = sendRequest(c);
    if (r != 0) {
        DLOG(INFO, "Domain: Unable to send request to server.");
        DLOG(INFO, "    (%d) %s", r, messageFromError(r));
        event->setError("Unable to send request", r);
    }
}

// The reply starts with an int32 status that decides what follows: 0 is success with an optional
// string, 999 a certificate and its proof as two bytes items, and other values a failure with a
// reason string. Once the latch is closed, a reply is dropped unread.
int DomAuthListener::onReceive(Connection*, Message* m) {
    DLOG(TRACE, "Domain: onRecieve");
    if (!latchOpen()) return 0;
    int status = 0;
    if (m->readInt32(status) != 0) {
        DLOG(INFO, "Domain: Unexpected reply from server");
        event->setError(14);
        return 0;
    }
    if (status == 0) {
        char* s = nullptr;
        if (m->readString(s) != 0) {
            MessageBase::freeString(s);
            s = nullptr;
        }
        if (s) DLOG(DEBUG, "Domain: Server returned certificate: %s", s);
        // The latch owns a malloc'd copy; codec strings are freed with the codec.
        char* v = s ? strdup(s) : nullptr;
        MessageBase::freeString(s);
        event->setValue(v);
    } else if (status == DOM_UPGRADING) {
        log(0, "Domain: Server is upgrading our cert");
        size_t len = 0;
        char* data = nullptr;
        if (m->readBytes(len, data) != 0) {
            MessageBase::freeBytes(data);
            return 0;
        }
        // The BIO reads data in place without copying, so data may be freed only after the PEM has
        // been parsed.
        BIO* b = BIO_new_mem_buf(data, (int)len);
        X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        MessageBase::freeBytes(data);
        // Older servers send no proof: the item is then missing and nothing is installed.
        size_t sigLen = 0;
        char* sig = nullptr;
        // A zero length makes verifyUpgradeProof refuse, so a failed read takes the same path as a
        // bad signature.
        if (cert && m->readBytes(sigLen, sig) != 0) sigLen = 0;
        if (!cert) {
            DLOG(INFO, "Domain: Certificate received was invalid");
        } else if (!Domain::verifyUpgradeProof(presented, cert, (const unsigned char*)sig, sigLen)) {
            log(0, "Domain: Certificate upgrade ignored: no proof from the key of the certificate presented");
        } else {
            // The certificate is freed just below, so an updater that keeps it needs its own
            // reference or copy. A result of 0 means it was installed.
            if (_domAuthCertUpdater && _domAuthCertUpdater(cert) == 0)
                DLOG(INFO, "Domain: Certificate was successfully installed");
        }
        X509_free(cert);
        MessageBase::freeBytes(sig);
        // The service sends nothing more: end the wait now so that the caller can identify again
        // with the certificate just installed.
        event->setError("Server certificate upgraded", 19);
    } else {
        char* reason = nullptr;
        if (m->readString(reason) != 0) {
            MessageBase::freeString(reason);
            reason = nullptr;
        }
        DLOG(INFO, "Domain: Server returned failure: %s", reason ? reason : "null");
        // A missing reason becomes an empty text, which add and remove do not copy to the caller's
        // buffer; the code is 14 whatever status the service sent.
        event->setError(reason ? reason : "", 14);
        MessageBase::freeString(reason);
    }
    return 0;
}

// The detailed code goes to the log only; the waiting caller sees 11, as it does for a lost or
// closed connection.
void DomAuthListener::onNoConnect(Connection*, int code) {
    if (!latchOpen()) return;
    DLOG(INFO, "Domain: Unable to connect to server.");
    DLOG(INFO, "    (%d) %s", code, messageFromError(code));
    event->setError("Unable to connect", 11);
}

void DomAuthListener::onLost(Connection*) {
    if (!latchOpen()) return;
    DLOG(INFO, "Domain: Lost connection to server");
    event->setError("Lost connection", 11);
}

void DomAuthListener::onClosed(Connection*) {
    if (!latchOpen()) return;
    DLOG(INFO, "Domain: Server closed connection");
    event->setError("No provider for this connection", 11);
}

// ---- the request cycle

namespace {
// A copy of the event's result, so that callers hold nothing that belongs to the listener, which
// is freed later on another thread.
struct Outcome {
    bool timedOut = false;
    bool isError = false;
    int code = 0;
    std::string errorText;
    bool hasValue = false;
    std::string value;
};

// Sends request on a new connection of type 336 and waits; stepped waits go in steps of 250 ms.
Outcome runRequest(X509* cert, EVP_PKEY* key, const char* host, const char* port, Message* request, int waitMs,
                   bool stepped, X509* presented = nullptr) {
    Outcome out;
    DelayedEvent* e = new DelayedEvent(nullptr);
    DomAuthListener* l = new DomAuthListener(e, request);
    // The listener can outlive this call, so it takes its own reference, which its destructor
    // releases.
    if (presented && X509_up_ref(presented) == 1) l->presented = presented;
    Connection* c = Connection::create(host, port, cert, key, CT_DOMAIN);
    if (!c) {
        // No connection exists yet to call back into the listener, so it can be deleted directly,
        // and its event with it.
        delete l;
        out.isError = true;
        out.code = 11;
        out.errorText = "Unable to connect";
        return out;
    }
    // Set before connect() so that the first callback already finds the listener.
    c->_listener = l;
    // Whoever answers proves nothing first, and every answer of the service is a few KB.
    c->capPayload(kMaxPayloadBeforeLogin);
    c->connect();
    bool done;
    if (stepped) {
        long long start = qib_monotonic_ms();
        for (;;) {
            done = e->waitResult(250);
            // Time is checked after a wait and must exceed waitMs: with 20000, steps of exactly
            // 250 ms end after the 81st, at 20250 ms.
            if (done || qib_monotonic_ms() - start > waitMs) break;
        }
    } else {
        done = e->waitResult(waitMs);
    }
    e->lock();
    // A reply can arrive between the end of the wait and the lock. Checking e->done again under
    // the lock lets that late result count instead of reporting a timeout.
    if (!done && !e->done) {
        out.timedOut = true;
    } else if (e->isError) {
        out.isError = true;
        out.code = e->errorCode;
        if (e->errorText) out.errorText = e->errorText;
    } else {
        out.hasValue = e->value != nullptr;
        if (e->value) out.value = (const char*)e->value;
    }
    e->unlock();
    // The connection goes first, since it still points at the listener; only then is the listener
    // queued for deletion.
    Connection::destroy(c);
    // Freed on the coms thread once no callback can reach it any more.
    startComsThread();
    _comsThread->deleteLater(l, deleteDomListener);
    return out;
}

Message* credentialsRequest(int type, const char* login, const char* password) {
    Message* m = new Message(type);
    m->writeString(login);
    m->writeString(password);
    return m;
}
}  // namespace

// Returns 0, 19 on timeout, or the error code from the exchange. The buffers, where given, must
// hold DOMAIN_VALUE_MAX and DOMAIN_ERROR_MAX bytes; valueOut is left as it was when the service
// sent no value.
int Domain::add(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                const char* password, char* valueOut, char* errorOut) {
    DLOG(TRACE, "Domain: add, host = %s, port = %s, login = %s", host ? host : "null", port ? port : "null",
         login ? login : "null");
    Outcome o = runRequest(cert, key, host, port, credentialsRequest(DOM_ADD, login, password), _shortWaitMs, false);
    if (o.timedOut) {
        log(0, "Unable to connect: timeout");
        copyOut(errorOut, DOMAIN_ERROR_MAX, "Unable to perform domain operation: timeout");
        return 19;
    }
    if (o.isError) {
        DLOG(INFO, "Domain: add, peer returned error %d", o.code);
        if (!o.errorText.empty()) copyOut(errorOut, DOMAIN_ERROR_MAX, o.errorText.c_str());
        return o.code;
    }
    if (o.hasValue) copyOut(valueOut, DOMAIN_VALUE_MAX, o.value.c_str());
    DLOG(INFO, "Domain: operation successful");
    return 0;
}

// Works like add but with the long stepped wait, and a timeout leaves errorOut unwritten.
int Domain::remove(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                   const char* password, char* errorOut) {
    DLOG(DEBUG, "Domain: remove, host = %s, port = %s", host ? host : "null", port ? port : "null");
    Outcome o =
        runRequest(cert, key, host, port, credentialsRequest(DOM_REMOVE, login, password), _longWaitMs, true);
    if (o.timedOut) {
        log(0, "Unable to connect: timeout");
        return 19;
    }
    if (o.isError) {
        DLOG(INFO, "Domain: remove, peer returned error %d", o.code);
        if (!o.errorText.empty()) copyOut(errorOut, DOMAIN_ERROR_MAX, o.errorText.c_str());
        return o.code;
    }
    log(0, "Domain operation successful");
    return 0;
}

Message* Domain::makeIdentifyRequest(X509* serverCert, const char* domain, int discover, const char* asset,
                                     const char* agentHost, const char* agentPort, const char* ftPort,
                                     const char* description, const char* agentId) {
    Message* m = new Message(DOM_IDENTIFY);
    // The service reads these by position.
    m->writeInt32(discover ? 1 : 0);
    m->writeString(domain);
    m->writeString(asset);
    m->writeString(agentHost);
    m->writeString(agentPort);
    m->writeString(ftPort);
    m->writeString(description);
    m->writeString(_discoverGroups);
    m->writeString(agentId);
    // A null serverCert still writes a zero-length item, which keeps the count of items fixed.
    std::string pem = pemOf(serverCert);
    m->writeBytes(pem.size(), pem.data());
    return m;
}

int Domain::identify(X509* cert, EVP_PKEY* key, X509* serverCert, const char* domain, const char* host,
                     const char* port, int discover, const char* asset, const char* agentHost,
                     const char* agentPort, const char* ftPort, const char* description, const char* agentId) {
    DLOG(DEBUG, "Domain: identify for discover: domain = %s, host = %s, port = %s, asset = %s, agentId = %s",
         domain ? domain : "null", host ? host : "null", port ? port : "null", asset ? asset : "null",
         agentId ? agentId : "null");
    Message* m =
        makeIdentifyRequest(serverCert, domain, discover, asset, agentHost, agentPort, ftPort, description, agentId);
    // Passing serverCert as the presented certificate is what lets onReceive check an upgrade
    // proof; the other requests pass none, so an upgrade offered to them is refused.
    Outcome o = runRequest(cert, key, host, port, m, _longWaitMs, true, serverCert);
    if (o.timedOut) {
        DLOG(INFO, "Domain: failed to connect, timeout.");
        return 19;
    }
    if (o.isError) {
        DLOG(INFO, "Domain: discovery failed. Error was %d", o.code);
        const char* t = DirError::getErrorDescription(o.code);
        DLOG(INFO, "    (%d) %s", o.code, t ? t : "Unknown");
        return o.code;
    }
    DLOG(DEBUG, "Domain: Discovery Succeeded");
    return 0;
}

// Takes what follows the marker in the one-line subject: "/OU=ServerCert/CN=acme" gives "acme", 17
// being the marker's length. Later subject parts stay in the result, and a subject without the
// marker gives an empty string.
static std::string serverDomainOf(X509* cert) {
    char subject[1024];
    if (!cert || !X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject)) return "";
    const char* at = strstr(subject, "OU=ServerCert/CN=");
    return at ? std::string(at + 17) : "";
}

// Accepts newCert when both certificates name the same domain and sig is a SHA-256 signature over
// newCert's DER form that verifies with oldCert's public key.
bool Domain::verifyUpgradeProof(X509* oldCert, X509* newCert, const unsigned char* sig, size_t sigLen) {
    if (!oldCert || !newCert || !sig || sigLen == 0) return false;
    std::string d = serverDomainOf(oldCert);
    // The empty test matters because two subjects without the marker would otherwise compare as
    // equal.
    if (d.empty() || d != serverDomainOf(newCert)) return false;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, hence OPENSSL_free below.
    int derLen = i2d_X509(newCert, &der);
    if (derLen <= 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(oldCert)) == 1 &&
              EVP_DigestVerify(ctx, sig, sigLen, der, (size_t)derLen) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    // A failed verification leaves entries in this thread's OpenSSL error queue, where a later
    // SSL_get_error could mistake them for its own.
    ERR_clear_error();
    return ok;
}

// Connects with the old certificate and key and sends the old PEM, then the new one. Returns a
// malloc'd string the caller frees, or null when there is no old certificate, the exchange fails,
// or the reply has no value.
char* Domain::upgradeCert(const char* host, const char* port) {
    if (!_oldCert) return nullptr;
    Message* m = new Message(DOM_UPGRADE);
    std::string oldPem = pemOf(_oldCert), newPem = pemOf(_newCert);
    m->writeString(oldPem.c_str());
    m->writeString(newPem.c_str());
    Outcome o = runRequest(_oldCert, _oldKey, host, port, m, _shortWaitMs, false);
    if (o.timedOut) {
        DLOG(INFO, "Unable to perform domain operation on host %s, timeout", host ? host : "null");
        return nullptr;
    }
    if (o.isError) {
        DLOG(INFO, "Unable to perform domain operation on host %s, rv = %d: ", host ? host : "null", o.code);
        return nullptr;
    }
    DLOG(INFO, "Auto upgrade of domain cert for %s was successful. New key = %s", host ? host : "null",
         o.hasValue ? o.value.c_str() : "null");
    return o.hasValue ? strdup(o.value.c_str()) : nullptr;
}

void Domain::setDiscoverGroups(const char* groups) {
    // The old string is released before the copy is made, so groups must not point into it. Null
    // clears the setting.
    free(_discoverGroups);
    _discoverGroups = groups ? strdup(groups) : nullptr;
    DLOG(INFO, "Domain: Groups will be: %s", groups ? groups : "null");
}

bool Domain::recentCertUpgrade() { return _oldCert != nullptr; }

// Stores the bare pointers without taking references, so both must stay alive as long as
// upgradeCert may use them. A non-null cert also makes recentCertUpgrade return true.
void Domain::setOldCertAndKey(X509* cert, EVP_PKEY* key) {
    _oldCert = cert;
    _oldKey = key;
    DLOG(INFO, "Domain: Old certificates were found that will be used to automatically upgrade agent stores");
    DLOG(INFO, "Domain:     These certificats will be removed after 30 days");
}

// Borrowed in the same way, and read when upgradeCert builds its request.
void Domain::setNewCert(const X509* cert) { _newCert = cert; }
