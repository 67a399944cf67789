#include "server/authserv.h"

#include <openssl/pem.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "directory/secobj.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"
#include "server/routing.h"

AuthWorkerPool* _authWorkerPool = nullptr;

namespace {

enum { LOGIN_REPLY = 1, LOGIN_PASSWORD = 2, LOGIN_SSH = 3, LOGIN_SECOBJ = 4 };

void reply(Connection* c, int code, const char* pem = nullptr, size_t len = 0) {
    Message* r = new Message(LOGIN_REPLY);
    r->writeInt32(code);
    if (pem) r->writeBytes(len, pem);
    c->send(r);
}

// Frees a text that held a password, wiping it first.
void wipe(char* s) {
    if (!s) return;
    OPENSSL_cleanse(s, strlen(s));
    MessageBase::freeString(s);
}

// A login request that waited in its name's line (it came back waits > 0) and will not be served:
// the entry it held there is given back now, not left to hold up the requests behind it.
void leaveLine(Connection* c, Message* m, int waits) {
    if (waits <= 0 || (m->type != LOGIN_PASSWORD && m->type != LOGIN_SECOBJ)) return;
    char* user = nullptr;
    char peer[64];
    if (m->readString(user) == 0 && user) {
        if (c->getPeerAddress(peer, sizeof peer) != 0) snprintf(peer, sizeof peer, "unknown");
        LoginLimit::leaveLine(peer, user);
    }
    MessageBase::freeString(user);
    m->rewind();
}

}  // namespace

int AuthServ::onReceive(Connection* c, Message* m) {
    _c = c;
    if (!_authWorkerPool) _authWorkerPool = new AuthWorkerPool();
    c->addLock();
    DeferredOp* op = new DeferredOp(c, m, nullptr);
    if (_authWorkerPool->queueRequest(c, op)) return 1;
    delete op;
    c->removeLock();
    cleanup(c);
    return 0;
}

void AuthServ::onLost(Connection* c) { cleanup(c); }

void AuthServ::onClosed(Connection* c) { cleanup(c); }

void AuthServ::cleanup(Connection* c) {
    Connection::destroy(c);
    delete this;
}

void AuthWorkerPool::run(DeferredOp* op) {
    Connection* c = (Connection*)op->args[0];
    Message* m = (Message*)op->args[1];
    long long later = AuthServ::doAuth(c, m, (int)(intptr_t)op->args[2]);
    if (later > 0) {
        // The name delay is waited without a worker: the request comes back once it has passed, read
        // from the start again, counting its returns.
        op->args[2] = (void*)((intptr_t)op->args[2] + 1);
        m->rewind();
        runAgainAfter(later);
        return;
    }
    c->removeLock();
    delete m;
}

void AuthWorkerPool::dropped(DeferredOp* op) {
    leaveLine((Connection*)op->args[0], (Message*)op->args[1], (int)(intptr_t)op->args[2]);
    delete (Message*)op->args[1];
    ((Connection*)op->args[0])->removeLock();
}

std::string AuthWorkerPool::lineName(const char* user) {
    std::string s = user ? user : "";
    if (s.size() > 256) s.resize(256);
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
    // Names no one logged in with lately, or that do not exist, share one turn (in turn among
    // themselves within it): a flood spread over many of them makes a name users log in with wait
    // for one turn of them all, not for a turn of each.
    const char mark = RequestQueue<DeferredOp*>::kTurnMark;
    if (s.find(mark) != std::string::npos || !LoginLimit::knownName(user)) return std::string("?") + mark + s;
    return s;
}

void AuthWorkerPool::classify(Connection* c, DeferredOp* op, std::string* name, bool* ahead) {
    Message* m = (Message*)op->args[1];
    char* user = nullptr;
    name->clear();
    *ahead = false;
    // Every login request starts with its user; one that does not is served in the line of no name.
    if (m && m->readString(user) == 0 && user) *name = lineName(user);
    if (m) m->rewind();
    char peer[64];
    if (user && c->getPeerAddress(peer, sizeof peer) == 0) *ahead = LoginLimit::knownFor(peer, user);
    MessageBase::freeString(user);
}

long long AuthServ::doAuth(Connection* c, Message* m, int waits) {
    // The link went while the request waited (its peer left, or a pool made room): nobody reads an
    // answer, so no password is checked for it.
    if (!c->isConnected()) {
        leaveLine(c, m, waits);
        return 0;
    }
    Qibrane* q = Qibrane::instance();
    const char* serves = q->isPrimaryServer() ? q->serves() : nullptr;
    int type = m->type;
    char* user = nullptr;
    char* password = nullptr;
    char* keyBytes = nullptr;
    size_t keyLen = 0;
    char* domain = nullptr;
    SecurityObject* so = nullptr;
    EVP_PKEY* clientKey = nullptr;
    bool succeeded = false;
    long long later = 0;

    do {
        if (type != LOGIN_PASSWORD && type != LOGIN_SECOBJ) {
            // Only password logins and logins with a sealed password are served; whatever the
            // layout of another request, it is refused.
            if (!serves) {
                reply(c, 32);
                break;
            }
            if (m->readString(user) != 0) user = nullptr;
            log(0, "Login request from %s", user ? user : "");
            log(0, "Login from %s failed", user ? user : "");
            reply(c, 20);
            break;
        }
        if (type == LOGIN_SECOBJ) {
            Translatable* t = nullptr;
            if (m->readString(user) != 0 || m->readBytes(keyLen, keyBytes) != 0 ||
                m->readString(domain) != 0 || m->readObject(OBJ_SECURITYOBJECT_ID, &t) != 0 || !t || !user ||
                !domain) {
                delete t;
                break;
            }
            so = static_cast<SecurityObject*>(t);
            if (!serves || strcmp(domain, serves) != 0) {
                reply(c, 32);
                break;
            }
        } else {
            if (m->readString(user) != 0 || m->readString(password) != 0 ||
                m->readBytes(keyLen, keyBytes) != 0 || !user || !password) {
                break;
            }
            if (type == LOGIN_PASSWORD) {
                if (m->readString(domain) != 0 || !domain) {
                    log(0, "Corrupted authentication request");
                    break;
                }
                if (!serves || strcmp(domain, serves) != 0) {
                    reply(c, 32);
                    break;
                }
            }
        }
        if (!keyBytes || keyLen == 0) break;
        // Passwords offered here count against the peer's address like those of every other check.
        char peer[64];
        if (c->getPeerAddress(peer, sizeof peer) != 0) snprintf(peer, sizeof peer, "unknown");
        // The name's delay, and another check of the name under way, are waited before any costly
        // work, which the request's next run would repeat.
        bool delayWaited = true, holdBack = true;
        if ((later = LoginLimit::beforeCheck(peer, user, waits, &delayWaited, &holdBack)) > 0) break;
        if (later < 0) {
            // The name's line is full of requests of addresses holding no more than this one's:
            // nothing was checked, so nothing was refused.
            later = 0;
            log(0, "Login request from %s: too many requests wait for the checks of this name", user);
            reply(c, 39);
            break;
        }
        if (so) {
            // Sealed for this server: only its own private key opens it.
            const char* pw = q->serverKey() ? so->getPassword(q->serverKey()) : nullptr;
            if (!pw) {
                log(0, "Warning: User %s presented a secure object that was not signed by this server", user);
                reply(c, 23);
                break;
            }
            password = strdup(pw);
        }
        BIO* b = BIO_new_mem_buf(keyBytes, (int)keyLen);
        clientKey = b ? PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        if (!clientKey) break;
        if (!serves) {
            reply(c, 32);
            break;
        }
        LoginLimit::Check check(peer, user, delayWaited, holdBack);
        // Another check of the name began since it was asked: this one waits for it without a worker.
        if ((later = check.laterMs()) > 0) break;
        log(0, "Login request from %s", user);
        X509* cert = check.admitted() ? q->loginUser(clientKey, user, password) : nullptr;
        check.record(cert != nullptr);
        if (so) so->clear();
        if (!cert) {
            // A password that was not checked (the host could not, or its address holds its bound of
            // checks) was not refused: the client comes back.
            if (check.unchecked()) {
                log(0, "Login request from %s: its password could not be checked now", user);
                reply(c, 39);
                break;
            }
            log(0, "Login from %s failed", user);
            reply(c, 20);
            break;
        }
        // Proven from here on: the lines that follow are not the peer's to throttle.
        if (!logInByCertificate(c, cert)) {
            // The user holds its share of the daemon's links, or the most of them when all are open.
            X509_free(cert);
            reply(c, 39);
            break;
        }
        log(0, "Login from %s succeeded", user);
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(mem, cert);
        char* pem = nullptr;
        long n = BIO_get_mem_data(mem, &pem);
        reply(c, 0, pem, (size_t)n);
        BIO_free(mem);
        X509_free(cert);
        succeeded = true;
    } while (false);

    if (!succeeded && later == 0) log(0, "Invalid authentication request");
    MessageBase::freeString(user);
    wipe(password);
    MessageBase::freeBytes(keyBytes);
    MessageBase::freeString(domain);
    if (so) so->clear();
    delete so;
    EVP_PKEY_free(clientKey);
    return later;
}
