/*
 * Logs in to a daemon by trading a freshly made RSA public key for a certificate, then starts a
 * client directory service with that certificate and the private key. The public authenticate
 * methods choose a form and pass it to login(), which builds the request and waits on a
 * DelayedEvent. Connection callbacks in LoginListener settle that event with a certificate or an
 * error code. The trust anchors are shared state under _anchorLock, and login() picks one up
 * before it connects. The operations at the end run on a directory that is already logged in and
 * replace or hand out principals.
 */
#include "directory/login.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/secobj.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"

namespace {
// Builds with tests let a test stretch the wait for a loaded machine (QIB_LOGIN_WAIT_MS), as a
// program of another language it starts cannot set the variable below.
int initialLoginWait() {
#ifdef QIB_TEST_LOGIN_WAIT
    const char* v = getenv("QIB_LOGIN_WAIT_MS");
    if (v && *v) {
        char* end = nullptr;
        // The whole text must be a positive number that fits an int: "60000" gives 60000, while
        // "60s", "0" and "-5" fall through to the default of 20000.
        long ms = strtol(v, &end, 10);
        if (end && *end == 0 && ms > 0 && ms <= INT_MAX) return (int)ms;
    }
#endif
    return 20000;
}
}  // namespace

// login() reads this again on each pass of its wait loop, so a change also affects a login that is
// already waiting.
int _loginWaitMs = initialLoginWait();

enum { LOGIN_PASSWORD = 2, LOGIN_SSH = 3, LOGIN_SECOBJ = 4, LOGIN_REPLY = 1 };
enum { SSH_NONCE_LEN = 32768 };

// Allocated once and not destroyed at exit, so a thread still running during shutdown can take the
// lock. It guards both the map pointer and its entries.
static CriticalBlock& _anchorLock = *new CriticalBlock();
// Stays null until the first setLoginTrustAnchor call, so the look-up has to test the pointer
// before using it.
static std::map<std::string, X509*>* _anchors;

void setLoginTrustAnchor(const char* host, X509* anchor) {
    if (!host) return;
    CriticalSection s(_anchorLock);
    if (!_anchors) _anchors = new std::map<std::string, X509*>();
    auto it = _anchors->find(host);
    if (it != _anchors->end()) {
        // Drops only the map's reference. A login that fetched this anchor earlier holds its own
        // and can go on using it.
        X509_free(it->second);
        _anchors->erase(it);
    }
    if (anchor) {
        // The map shares the caller's certificate object through its reference count instead of
        // duplicating it, so the caller still has its own reference to free.
        X509_up_ref(anchor);
        (*_anchors)[host] = anchor;
    }
}

X509* getLoginTrustAnchor(const char* host) {
    if (!host) return nullptr;
    CriticalSection s(_anchorLock);
    if (!_anchors) return nullptr;
    auto it = _anchors->find(host);
    if (it == _anchors->end()) return nullptr;
    // The reference is taken while the lock is held; otherwise a concurrent replacement could free
    // the certificate between the look-up and the return.
    X509_up_ref(it->second);
    return it->second;
}

// ---- LoginListener

LoginListener::LoginListener(DelayedEvent* e, Message* r, AuthListener* l)
    : RequestListener(e, r), authListener(l) {}

// login() takes a certificate out of the event and nulls the value, so what is freed here is one
// it did not collect. The event goes with the listener, which is why login() must not delete it
// once the listener exists.
LoginListener::~LoginListener() {
    if (event) {
        X509_free(static_cast<X509*>(event->value));
        event->value = nullptr;
        delete event;
    }
}

static void deleteLoginListener(void* p) { delete static_cast<LoginListener*>(p); }

// A request that cannot be sent settles the event at once, so the caller gets the send error
// instead of waiting for the timeout.
void LoginListener::onConnectComplete(Connection* c) {
    log(0, "Sending authentication request");
    int r = sendRequest(c);
    if (r != 0) {
        log(0, "Unable to send authentication request.");
        if (latchOpen()) event->setError("", r);
    }
}

// The reply is a 32-bit status, followed by a block of PEM bytes when the status is 0. A non-zero
// status becomes the login's error code as it stands; a reply that cannot be read gives 14. If
// latchOpen() is false, the message is ignored.
int LoginListener::onReceive(Connection*, Message* m) {
    if (!latchOpen()) return 0;
    int status = 0;
    if (m->readInt32(status) != 0) {
        log(0, "Authentication error: Unexpected data returned");
        event->setError(14);
        return 0;
    }
    if (status != 0) {
        log(0, "Received auth reply: error %d", status);
        event->setError("", status);
        return 0;
    }
    size_t len = 0;
    char* data = nullptr;
    if (m->readBytes(len, data) != 0) {
        MessageBase::freeBytes(data);
        log(0, "Authentication error: Unexpected data returned (2)");
        event->setError(14);
        return 0;
    }
    log(0, "Certificate returned (%d bytes)", (int)len);
    // The BIO reads straight from data without copying it, so the bytes may be freed only after
    // the certificate is parsed and the BIO is gone.
    BIO* b = BIO_new_mem_buf(data, (int)len);
    X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    MessageBase::freeBytes(data);
    if (!cert) log(0, "Authentication error: Certificate returned was invalid");
    // A certificate that cannot be parsed is set as a null value, not as an error. login() then
    // sees a finished event without a certificate and returns 20.
    event->setValue(cert);
    return 0;
}

// The connection's own code is only logged; the caller of the login gets 11 whatever it was.
void LoginListener::onNoConnect(Connection*, int code) {
    if (!latchOpen()) return;
    log(0, "Authentication error: Unable to connect. error = %d", code);
    event->setError(11);
}

// Losing the connection matters only while the outcome is open: once it is settled, this leaves
// the result alone.
void LoginListener::onLost(Connection*) {
    if (!latchOpen()) return;
    log(0, "Authentication error: lost connection");
    event->setError(11);
}

void LoginListener::onClosed(Connection*) {
    if (!latchOpen()) return;
    log(0, "Authentication error: provider closed connection");
    event->setError(11);
}

// ---- the login cycle

namespace {

void report(AuthListener* l, const char* text, bool isError, bool isDone) {
    if (l) l->authUpdate(text, isError, isDone);
}

// RSA 2048 with exponent 65537; NULL when the exponent or the key cannot be made.
EVP_PKEY* makeClientKey() {
    BIGNUM* e = BN_new();
    if (!e || BN_set_word(e, RSA_F4) != 1) {
        BN_free(e);
        log(0, "Unable to generate big number for keys");
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    // The context copies the exponent, so e still belongs to this function and is freed below on
    // success and failure alike.
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1) {
        if (EVP_PKEY_keygen(ctx, &key) != 1) key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    BN_free(e);
    return key;
}

// Returns only the public half as PEM, or an empty string on failure. The text is copied into the
// string because the memory belongs to the BIO and goes with it.
std::string publicKeyPem(EVP_PKEY* key) {
    std::string s;
    BIO* b = BIO_new(BIO_s_mem());
    if (b && PEM_write_bio_PUBKEY(b, key) == 1) {
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        if (n > 0) s.assign(p, (size_t)n);
    }
    BIO_free(b);
    return s;
}

// A passphrase callback that refuses, so that reading an encrypted key never prompts.
int noPassphrase(char*, int, int, void*) { return -1; }

const char* const kSshHostKey = "/etc/ssh/ssh_host_rsa_key.pub";

// The ssh proof request; NULL with *err set (66, 67, 68) when a piece is missing.
Message* sshRequest(EVP_PKEY* clientKey, const std::string& clientPem, const char* domain, int* err) {
    // Collects the first line of the host's public key file, signs a random nonce with the user's
    // own ssh key, and packs both with the user's public key and the new login key. Resources are
    // released on each early return, and no message exists until all the pieces do.
    FILE* f = fopen(kSshHostKey, "r");
    char line[8192];
    if (!f || !fgets(line, sizeof line, f)) {
        if (f) fclose(f);
        *err = 66;
        return nullptr;
    }
    fclose(f);
    size_t ll = strlen(line);
    if (ll > 0) line[ll - 1] = 0;

    struct passwd pw, *res = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null res when the user has no entry, so both are tested. The
    // strings in pw point into buf, which must stay in scope until keyPath is built.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res) {
        log(errno, "Unable to lookup password entry");
        *err = 67;
        return nullptr;
    }
    char keyPath[4200];
    snprintf(keyPath, sizeof keyPath, "%s/.ssh/id_rsa", pw.pw_dir);
    FILE* kf = fopen(keyPath, "r");
    if (!kf) {
        log(0, "Unable to open ~/.ssh/id_rsa");
        *err = 68;
        return nullptr;
    }
    EVP_PKEY* userKey = PEM_read_PrivateKey(kf, nullptr, noPassphrase, nullptr);
    fclose(kf);
    // A failed read leaves entries in this thread's OpenSSL error queue; they are cleared so that
    // a later call does not report them as its own.
    ERR_clear_error();
    if (!userKey) {
        log(0, "Unable to read private key");
        *err = 68;
        return nullptr;
    }
    unsigned char* nonce = (unsigned char*)malloc(SSH_NONCE_LEN);
    unsigned char* sig = (unsigned char*)malloc((size_t)EVP_PKEY_size(userKey) + 16);
    unsigned int sigLen = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The chain stops at the first failure, so neither buffer is touched unless all the
    // allocations succeeded. A failure at any step ends in 68.
    bool ok = nonce && sig && md && RAND_bytes(nonce, SSH_NONCE_LEN) == 1 &&
              EVP_SignInit(md, EVP_sha1()) == 1 && EVP_SignUpdate(md, nonce, SSH_NONCE_LEN) == 1 &&
              EVP_SignFinal(md, sig, &sigLen, userKey) == 1;
    EVP_MD_CTX_free(md);
    std::string userPem = publicKeyPem(userKey);
    EVP_PKEY_free(userKey);
    if (!ok) {
        free(nonce);
        free(sig);
        log(0, "Unable to read private key");
        *err = 68;
        return nullptr;
    }
    // A failed look-up sends an empty name. The last byte is set to zero by hand so that a name
    // filling the buffer is still terminated.
    char host[133];
    if (s_gethostname(host, sizeof host) != 0) host[0] = 0;
    host[132] = 0;

    // The order of these writes is the layout of the request, so a field cannot be moved or
    // dropped on this side alone.
    Message* m = new Message(LOGIN_SSH);
    m->writeInt32(1);
    m->writeString(nullptr);
    m->writeBytes(SSH_NONCE_LEN, (const char*)nonce);
    m->writeString(host);
    m->writeString(line);
    m->writeBool(true);
    m->writeBytes(userPem.size(), userPem.data());
    m->writeBytes(sigLen, (const char*)sig);
    m->writeBool(false);
    m->writeBytes(clientPem.size(), clientPem.data());
    m->writeString(domain);
    free(nonce);
    free(sig);
    (void)clientKey;
    return m;
}

enum Form { FORM_PASSWORD, FORM_SSH, FORM_SECOBJ, FORM_KEYCHAIN };

// Returns a running directory, or null with *err set. Until the listener is built, each failure
// path frees the event itself; from then on the listener owns it. The key stays with this function
// until the directory service has started.
Directory* login(Form form, const char* domain, const char* host, const char* port, const char* user,
                 const char* password, const SecurityObject* so, const Challenge* challenge, AuthListener* al,
                 int* err) {
    int dummy;
    if (!err) err = &dummy;
    *err = 0;
    // Refused before a key is generated or a connection opened, and without any progress report to
    // the listener.
    if (form == FORM_KEYCHAIN && (!challenge || challenge->type != OBJ_EMBDEVICECHALLENGE_ID)) {
        *err = 24;
        return nullptr;
    }
    // The request may carry objects, whose translators the directory registers.
    Directory::init();
    DelayedEvent* e = new DelayedEvent(nullptr);
    report(al, "Generating keys", false, false);
    EVP_PKEY* key = makeClientKey();
    if (!key) {
        delete e;
        *err = 14;
        return nullptr;
    }
    // Only the public half is sent. The private key stays here to be paired with the certificate
    // that comes back.
    std::string pem = publicKeyPem(key);
    Message* m = nullptr;
    switch (form) {
        case FORM_PASSWORD:
            m = new Message(LOGIN_PASSWORD);
            m->writeString(user);
            m->writeString(password);
            m->writeBytes(pem.size(), pem.data());
            m->writeString(domain);
            break;
        case FORM_KEYCHAIN:
            // Shares the password message type, but a challenge object takes the place of user and
            // password, and no domain is written.
            m = new Message(LOGIN_PASSWORD);
            m->writeObject(OBJ_EMBDEVICECHALLENGE_ID, challenge);
            m->writeBytes(pem.size(), pem.data());
            break;
        case FORM_SECOBJ:
            m = new Message(LOGIN_SECOBJ);
            m->writeString(user);
            m->writeBytes(pem.size(), pem.data());
            m->writeString(domain);
            m->writeObject(OBJ_SECURITYOBJECT_ID, so);
            break;
        case FORM_SSH:
            m = sshRequest(key, pem, domain, err);
            if (!m) {
                EVP_PKEY_free(key);
                delete e;
                return nullptr;
            }
            break;
    }

    report(al, "Connecting", false, false);
    LoginListener* l = new LoginListener(e, m, al);
    Connection* c = Connection::create(host, port, nullptr, nullptr, CT_LOGIN);
    if (!c) {
        // Deleting the listener also deletes the event, so e must not be deleted again here.
        delete l;
        EVP_PKEY_free(key);
        report(al, "Unable to connect", true, true);
        *err = 11;
        return nullptr;
    }
    X509* anchor = getLoginTrustAnchor(host);
    // Both the anchor and the listener are set before connect(), so that they are in place when
    // the handshake and the first callback happen.
    if (anchor) c->setTrustAnchor(anchor);
    // The answer is a certificate: whoever answers, this side reads no more than a login takes.
    c->capPayload(kMaxPayloadBeforeLogin);
    c->_listener = l;
    // The clock starts before connect(), so time spent connecting counts towards the limit as
    // well.
    long long start = qib_monotonic_ms();
    c->connect();

    bool done = false, announced = false;
    for (;;) {
        // Waiting in slices of 250 ms lets this thread notice that the request went out and report
        // it itself. The limit is checked after each slice, so a wait of 20000 ms can run over by
        // about one slice.
        done = e->waitResult(250);
        if (done) break;
        if (!announced && l->requestSent) {
            announced = true;
            report(al, "Authenticating", false, false);
        }
        if (qib_monotonic_ms() - start > _loginWaitMs) break;
    }
    // The answer can arrive within the same slice in which the request was sent; the step is then
    // reported here instead of being skipped.
    if (!announced && l->requestSent) report(al, "Authenticating", false, false);

    // The outcome is read in one go under the event's lock. A reply that lands after the last wait
    // but before this lock still counts, because the decisions below use finished and not done.
    // Nulling the value moves the certificate to this function, so the listener's destructor does
    // not free it too.
    e->lock();
    bool isError = e->done && e->isError;
    int code = e->errorCode;
    X509* cert = (e->done && !e->isError) ? static_cast<X509*>(e->value) : nullptr;
    if (cert) e->value = nullptr;
    bool finished = e->done;
    e->unlock();

    Connection::destroy(c);
    // Freed on the coms thread once no callback can reach it; the anchor too, which the
    // connection may still read during a handshake.
    startComsThread();
    _comsThread->deleteLater(l, deleteLoginListener);
    if (anchor) _comsThread->deleteLater(anchor, [](void* p) { X509_free(static_cast<X509*>(p)); });

    // Tested first because an unfinished event also has no error and no certificate; without this
    // check a timeout would be returned as 20 instead of 19.
    if (!finished) {
        report(al, "Connection timeout", true, true);
        log(0, "Unable to login: timeout");
        EVP_PKEY_free(key);
        *err = 19;
        return nullptr;
    }
    if (isError) {
        log(0, "Unable to login: error = %d", code);
        report(al, "Unable to connect", true, true);
        EVP_PKEY_free(key);
        *err = code;
        return nullptr;
    }
    if (!cert) {
        report(al, "Authentication failure", true, true);
        EVP_PKEY_free(key);
        *err = 20;
        return nullptr;
    }
    log(0, "Authentication certificate returned");
    report(al, "Starting directory service", false, false);
    log(0, "Starting directory service with new creds");
    // On success the certificate and key are left to the directory service. On failure they are
    // still owned here and are freed below.
    Directory* d = Directory::startClientDirectoryService(domain, host, port, cert, key, err);
    if (!d) {
        X509_free(cert);
        EVP_PKEY_free(key);
        // Keeps a code the service start has set and falls back to 14, so a null result does not
        // come with an error of 0.
        if (*err == 0) *err = 14;
        return nullptr;
    }
    log(0, "Directory service started");
    *err = 0;
    // A key chain login sends no closing update, so its caller has to go by the returned
    // directory, not by isDone.
    if (form != FORM_KEYCHAIN) {
        report(al, "Login successful", false, true);
        char u[81];
        if (d->principal && d->principal->getLoginUser(u, sizeof u) == 0)
            log(0, "LOGIN: user = %s, session = %p", u, (void*)d);
    }
    return d;
}

}  // namespace

Directory* Directory::authenticate(const char* domain, const char* host, const char* port, const char* user,
                                   const char* password, AuthListener* l, int* err) {
    return login(FORM_PASSWORD, domain, host, port, user, password, nullptr, nullptr, l, err);
}

// The two unnamed parameters are ignored: the identity comes from the ssh key of the user running
// the process.
Directory* Directory::authenticateUsingSsh(const char* domain, const char* host, const char* port, const char*,
                                           const char*, AuthListener* l, int* err) {
    return login(FORM_SSH, domain, host, port, nullptr, nullptr, nullptr, nullptr, l, err);
}

Directory* Directory::authenticate(const char* domain, const char* host, const char* port, bool sshProof,
                                   const char* user, const char* password, AuthListener* l, int* err) {
    // With sshProof set, user and password are passed along but do not enter the request.
    return login(sshProof ? FORM_SSH : FORM_PASSWORD, domain, host, port, user, password, nullptr, nullptr, l, err);
}

Directory* Directory::authenticate(const char* domain, const char* host, const char* port, const char* user,
                                   const SecurityObject* so, AuthListener* l, int* err) {
    return login(FORM_SECOBJ, domain, host, port, user, nullptr, so, nullptr, l, err);
}

Directory* Directory::authenticateViaKeyChain(const char* domain, const char* host, const char* port,
                                              const Challenge* c, AuthListener* l, int* err) {
    return login(FORM_KEYCHAIN, domain, host, port, nullptr, nullptr, nullptr, c, l, err);
}

// ---- operations on a running login

static FutureResult* runAuthOp(Directory* d, const char* op, Any** args) {
    // Runs an operation on the "/auth:" name and waits for it. Null means that the name could not
    // be made or the execute gave no future; otherwise the caller must destroy the result.
    int perr = 0;
    DirName* name = DirName::createFromString("/auth:", &perr);
    if (!name) return nullptr;
    FutureResult* fr = d->execute(name, nullptr, op, args);
    delete name;
    if (fr) fr->waitComplete(-1);
    return fr;
}

void Directory::relogin(int* err) {
    int dummy;
    if (!err) err = &dummy;
    Any* args[1] = {nullptr};
    FutureResult* fr = runAuthOp(this, "relogin", args);
    if (!fr) {
        *err = 14;
        return;
    }
    // An operation can be marked failed and still carry code 0, which is turned into 14 so that
    // the caller does not take it for success.
    if (fr->failed || fr->errorCode != 0) {
        *err = fr->errorCode ? fr->errorCode : 14;
    } else {
        Translatable* t = nullptr;
        // A principal reports no type id of its own: the wire's 7 or 97 made it, so ask its class.
        Principal* p = fr->value && fr->value->getObject(&t) ? dynamic_cast<Principal*>(t) : nullptr;
        if (p) {
            // The copy is made before the future is destroyed, so the directory does not depend on
            // the future's value. Pointers to the old principal are invalid once it is deleted,
            // and a failed relogin leaves the old one in place.
            Principal* copy = new Principal(p->name, p->domain, p->signature, p->session);
            delete principal;
            principal = copy;
            *err = 0;
        } else {
            log(0, "Unexpected error in relogin");
            *err = 28;
        }
    }
    FutureResult::destroy(fr);
}

Translatable* Directory::authenticateAlternateUser(const char* user, int* err) {
    int dummy;
    if (!err) err = &dummy;
    Any* arg = new Any(user);
    Any* args[2] = {arg, nullptr};
    FutureResult* fr = runAuthOp(this, "authenticateAlternateUser", args);
    delete arg;
    if (!fr) {
        *err = 14;
        return nullptr;
    }
    Translatable* out = nullptr;
    if (fr->failed || fr->errorCode != 0) {
        *err = fr->errorCode ? fr->errorCode : 14;
    } else {
        *err = 0;
        // Takes the object out of the result so that it outlives the future, and the caller then
        // owns it. If the operation succeeds without a value, the return is null with *err at 0,
        // so callers should test the pointer as well.
        if (fr->value) fr->value->takeObject(&out);
    }
    FutureResult::destroy(fr);
    return out;
}
