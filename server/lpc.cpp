#include "server/lpc.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "directory/resolve.h"
#include "filetransfer/controlpoint.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "server/streamlimit.h"

#define LPCLOG(...)                          \
    do {                                     \
        if (_lpc_debug) log(0, __VA_ARGS__); \
    } while (0)

CriticalBlock& LpcServer::_lcBlock = *new CriticalBlock();

namespace {

const int kKeyLength = 132;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
const int kWaitMs = 20000;
// No answer yet to a control point sent; answers are 0 or an error number.
const int kUnanswered = -1;

// One key the parent made for a child, newest first, under _lcBlock.
struct LpcKey {
    char key[kKeyLength + 1];
    Connection* conn;
    int pid;
    // Whom the child works for; empty for the daemon's own helpers.
    std::string source;
    LpcKey* next;
};
LpcKey* _keys = nullptr;

void unlinkKey(LpcKey** at) {
    LpcKey* k = *at;
    *at = k->next;
    OPENSSL_cleanse(k->key, sizeof k->key);
    delete k;
}

// The child of the key at *at has ended: the key goes unless a connection holds it, which then no
// longer speaks for any pid. The next place to look at.
LpcKey** endedAt(LpcKey** at) {
    if ((*at)->conn == nullptr) {
        unlinkKey(at);
        return at;
    }
    (*at)->pid = 0;
    return &(*at)->next;
}

bool sameKey(const char* a, const char* b) {
    size_t n = strlen(a);
    return n == strlen(b) && CRYPTO_memcmp(a, b, n) == 0;
}

// Registrations come from a child on this host only.
bool isLoopback(const char* addr) {
    return strncmp(addr, "127.", 4) == 0 || strcmp(addr, "::1") == 0 || strncmp(addr, "::ffff:127.", 11) == 0;
}

void sendAnswer(Connection* c, long long requestId, bool valid) {
    Message* r = new Message(LPC_VALIDATE_REPLY);
    r->writeInt64(requestId);
    r->writeInt32(0);
    r->writeBool(valid);
    c->send(r);
}

// The answer a latch carries: no allocation, so a late reply leaks nothing.
void* encodeValid(bool v) { return (void*)(intptr_t)(v ? 2 : 1); }

}  // namespace

// ---------------------------------------------------------------- parent side

const char* LpcServer::registerNewClient(const char* source) {
    LpcKey* k = new LpcKey();
    if (source) k->source = source;
    unsigned char rnd[kKeyLength * 2];
    int n = 0;
    // Bytes from 252 up are dropped so that every character is equally likely.
    while (n < kKeyLength) {
        if (RAND_bytes(rnd, sizeof rnd) != 1) {
            log(0, "LPC error: no random bytes for a key");
            delete k;
            return nullptr;
        }
        for (size_t i = 0; i < sizeof rnd && n < kKeyLength; i++)
            if (rnd[i] < 252) k->key[n++] = kAlphabet[rnd[i] % 63];
    }
    OPENSSL_cleanse(rnd, sizeof rnd);
    k->key[kKeyLength] = 0;
    k->conn = nullptr;
    k->pid = 0;
    CriticalSection cs(_lcBlock);
    k->next = _keys;
    _keys = k;
    return k->key;
}

int LpcServer::forkForKey(const char* key) {
    // The fork runs outside the key list's lock: a big daemon's fork on a loaded host is slow, and every
    // LPC user waits on that lock. The child waits for the gate's byte until its pid is noted, so no
    // word of its own comes first. A byte rather than the close: a child another thread forks meanwhile
    // holds a copy of this gate until it execs, and may itself wait on a gate this child holds.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        forgetKey(key);
        return -1;
    }
    int pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char c;
        ssize_t n;
        while ((n = read(gate[0], &c, 1)) < 0 && errno == EINTR) {
        }
        close(gate[0]);
        // No byte: the parent never noted this child.
        if (n != 1) _exit(1);
        return 0;
    }
    close(gate[0]);
    if (pid < 0) {
        int en = errno;
        close(gate[1]);
        forgetKey(key);
        errno = en;
        return -1;
    }
    {
        CriticalSection cs(_lcBlock);
        for (LpcKey** at = &_keys; *at; at = &(*at)->next) {
            if ((*at)->key != key) continue;
            (*at)->pid = pid;
            // A child killed and reaped before its pid was noted had its end told to no key.
            if (kill(pid, 0) != 0 && errno == ESRCH) endedAt(at);
            break;
        }
    }
    char go = 1;
    while (write(gate[1], &go, 1) < 0 && errno == EINTR) {
    }
    close(gate[1]);
    return pid;
}

void LpcServer::forgetKey(const char* key) {
    CriticalSection cs(_lcBlock);
    for (LpcKey** at = &_keys; *at; at = &(*at)->next)
        if ((*at)->key == key) {
            unlinkKey(at);
            return;
        }
}

void LpcServer::childEnded(int pid) {
    if (pid <= 0) return;
    CriticalSection cs(_lcBlock);
    for (LpcKey** at = &_keys; *at;) {
        if ((*at)->pid != pid)
            at = &(*at)->next;
        else
            at = endedAt(at);
    }
}

bool LpcServer::knowsKey(const char* key) {
    CriticalSection cs(_lcBlock);
    for (LpcKey* k = _keys; k; k = k->next)
        if (sameKey(k->key, key)) return true;
    return false;
}

LpcServer::LpcServer(Connection* c) : _conn(c), _bound(false) {
    registerControlPointXlators();
    c->_listener = this;
    c->addLock();
}

int LpcServer::onReceive(Connection* c, Message* m) {
    LPCLOG("LpcServer: onReceive %d", m->type);
    switch (m->type) {
        case LPC_REGISTER:
            doRegister(c, m);
            break;
        case LPC_VALIDATE:
        case LPC_CONTROL_POINT:
        case LPC_SAVE_CONTROL_POINT:
        case LPC_PROVEN:
            // Nothing is answered or taken before the child has shown its key.
            if (!_bound) {
                log(0, "LPC error: request %d before registration; connection closed", m->type);
                cleanup(c, true);
                break;
            }
            if (m->type == LPC_VALIDATE)
                doValidate(c, m);
            else if (m->type == LPC_PROVEN)
                doProven(c);
            else
                doControlPoint(c, m, m->type == LPC_SAVE_CONTROL_POINT);
            break;
        default:
            break;
    }
    return 0;
}

void LpcServer::doRegister(Connection* c, Message* m) {
    char peer[64];
    if (c->getPeerAddress(peer, sizeof peer) != 0 || !isLoopback(peer)) {
        log(0, "LPC error: registration from %s refused", peer);
        cleanup(c, true);
        return;
    }
    char* key = nullptr;
    bool found = false;
    std::string source;
    if (!_bound && m->readString(key) == 0 && key) {
        CriticalSection cs(_lcBlock);
        for (LpcKey* k = _keys; k; k = k->next) {
            if (k->conn == nullptr && sameKey(k->key, key)) {
                k->conn = c;
                source = k->source;
                found = true;
                break;
            }
        }
    }
    if (key) OPENSSL_cleanse(key, strlen(key));
    MessageBase::freeString(key);
    if (!found) {
        log(0, "LPC error: unknown or used key; connection closed");
        cleanup(c, true);
        return;
    }
    // A file transfer's child counts for its peer's address among the links that logged in: one peer's
    // transfers, strangers' among them, cannot fill a share every transfer would share. The daemon's
    // own helpers count together.
    bool in = source.empty() ? c->loggedIn("helper", "the daemon's helpers")
                             : c->loggedIn("helper\n" + source, "the file transfers of " + source);
    if (!in) {
        cleanup(c, true);
        return;
    }
    _bound = true;
    Message* r = new Message(LPC_REGISTERED);
    r->writeInt32(0);
    r->writeInt32(LPC_ANSWERS_CONTROL_POINTS);
    c->send(r);
}

void LpcServer::doValidate(Connection* c, Message* m) {
    long long requestId = 0;
    char* domain = nullptr;
    size_t len = 0;
    char* bytes = nullptr;
    if (m->readInt64(requestId) != 0 || m->readString(domain) != 0 || m->readBytes(len, bytes) != 0) {
        log(0, "LPC error: Unexpected data received (2)");
        MessageBase::freeString(domain);
        MessageBase::freeBytes(bytes);
        return;
    }
    // A certificate is a few kilobytes; a larger text is refused unread.
    X509* cert = len > 1 << 20 ? nullptr : Qibrane::certFromPem(bytes, len);
    MessageBase::freeBytes(bytes);
    if (!cert) log(0, "LPC error: Certificate received was invalid");
    Qibrane* q = Qibrane::instance();
    const char* d = domain ? domain : "";
    bool valid = false;
    bool answered = true;
    if (cert && *d && q->isValidClientCert(d, cert)) {
        valid = true;
    } else if (cert && assetMapper && q->serves() && strcmp(d, q->serves()) == 0) {
        LPCLOG("LpcServer: this is a qibrane server, calling asset mapper");
        valid = q->isValidAgentCert(cert);
        LPCLOG("LpcServer: Asset mapper return %d", valid ? 1 : 0);
    } else if (cert && *d) {
        LPCLOG("LpcServer: must validate to server for domain %s", d);
        DomainContextHold ctx(DomainContext::findHeld(d, true));
        if (ctx) {
            LpcValidate* v = new LpcValidate(c, requestId, cert);
            cert = nullptr;
            if (ctx->validateCert(v) != 0) {
                v->reply(false);
                delete v;
            }
            answered = false;
        }
    }
    if (answered) sendAnswer(c, requestId, valid);
    X509_free(cert);
    MessageBase::freeString(domain);
}

void LpcServer::doControlPoint(Connection* c, Message* m, bool answer) {
    long long requestId = 0;
    if (answer && m->readInt64(requestId) != 0) {
        log(0, "LPC error: Unexpected data received (%d)", m->type);
        return;
    }
    Translatable* obj = nullptr;
    int rc;
    if (m->readObject(OBJ_CONTROLPOINT_RECORD_ID, &obj) != 0 || !obj) {
        log(0, "LPC error: Unexpected data received (%d)", m->type);
        delete obj;
        rc = EPROTO;
    } else {
        rc = Qibrane::instance()->saveOrReplace(static_cast<ControlPointRecord*>(obj));
    }
    if (!answer) return;
    Message* r = new Message(LPC_CONTROL_POINT_SAVED);
    r->writeInt64(requestId);
    r->writeInt32(rc);
    c->send(r);
}

// Only the child the key was made for speaks on this connection: its word frees its stranger's place.
void LpcServer::doProven(Connection* c) {
    int pid = 0;
    {
        CriticalSection cs(_lcBlock);
        for (LpcKey* k = _keys; k; k = k->next)
            if (k->conn == c) pid = k->pid;
    }
    if (pid > 0) StreamChildLimit::childProven(pid);
}

void LpcServer::onLost(Connection* c) { cleanup(c, false); }

void LpcServer::onClosed(Connection* c) { cleanup(c, false); }

void LpcServer::cleanup(Connection* c, bool refuse) {
    LPCLOG("LpcServer:: cleanup");
    if (refuse) c->close();
    Connection::destroy(c);
    {
        CriticalSection cs(_lcBlock);
        for (LpcKey** at = &_keys; *at;) {
            if ((*at)->conn == c)
                unlinkKey(at);
            else
                at = &(*at)->next;
        }
    }
    c->removeLock();
    delete this;
}

// ---------------------------------------------------------------- child side

LpcClient::LpcClient(const char* key)
    : _key(key ? key : ""),
      _conn(nullptr),
      _connectCalled(false),
      _registered(false),
      _parentDoes(0),
      _lastSave(0) {
    LPCLOG("LpcClient: created, key = %s", _key.c_str());
}

LpcClient::~LpcClient() {
    cleanup();
    OPENSSL_cleanse(&_key[0], _key.size());
}

void LpcClient::connect() {
    Qibrane* q = Qibrane::instance();
    _cb.lock();
    if (_connectCalled) {
        _cb.unlock();
        return;
    }
    _connectCalled = true;
    Connection* c = Connection::create("127.0.0.1", q->dirPort(), q->agentCert(), q->agentKey(), CT_LPC);
    _conn = c;
    _cb.unlock();
    if (!c) return;
    c->_listener = this;
    // Nothing proves the listener at the port is the parent, and its answers are a few bytes each.
    c->capPayload(kMaxPayloadBeforeLogin);
    c->addLock();
    c->connect();
}

void LpcClient::onConnectComplete(Connection* c) {
    Message* m = new Message(LPC_REGISTER);
    m->writeString(_key.c_str());
    c->send(m);
}

namespace {
// The link a certificate validation sent to the parent is tied to: no connection has this serial.
const unsigned long long kParentLink = ~0ULL;
}  // namespace

int LpcClient::onReceive(Connection*, Message* m) {
    LPCLOG("LpcClient: onReceive %d", m->type);
    if (m->type == LPC_REGISTERED) {
        LPCLOG("LpcClient: got register  ack");
        int status = 0, does = 0;
        // A parent of an earlier build sends only the status.
        if (m->readInt32(status) != 0 || !m->hasNext() || m->readInt32(does) != 0) does = 0;
        _cb.lock();
        _registered = true;
        _parentDoes = does;
        _cb.broadcast();
        _cb.unlock();
    } else if (m->type == LPC_CONTROL_POINT_SAVED) {
        long long id = 0;
        int rc = 0;
        if (m->readInt64(id) != 0 || m->readInt32(rc) != 0) return 0;
        _cb.lock();
        // An answer nobody waits for any more (it came too late) is dropped.
        auto it = _saves.find(id);
        if (it != _saves.end()) {
            it->second = rc == kUnanswered ? EPROTO : rc;
            _cb.broadcast();
        }
        _cb.unlock();
    } else if (m->type == LPC_VALIDATE_REPLY) {
        long long id = 0;
        int error = 0;
        bool valid = false;
        if (m->readInt64(id) != 0 || m->readInt32(error) != 0) return 0;
        if (error == 0 && m->readBool(valid) != 0) error = 14;
        // Latch ids count for the whole process: only a validation this client asked settles.
        DelayedEvent* e = DelayedEvent::lockReply(id, kParentLink);
        if (e) {
            if (error != 0)
                e->setError(error);
            else
                e->setValue(encodeValid(valid));
            e->release();
        }
    }
    return 0;
}

void LpcClient::onNoConnect(Connection*, int) { cleanup(); }

void LpcClient::onLost(Connection*) { cleanup(); }

void LpcClient::onClosed(Connection*) { cleanup(); }

void LpcClient::cleanup() {
    _cb.lock();
    Connection* c = _conn;
    _conn = nullptr;
    // A control point waiting for its answer will not get one.
    _cb.broadcast();
    _cb.unlock();
    if (!c) return;
    Connection::destroy(c);
    c->removeLock();
}

bool LpcClient::waitRegistered(int ms) {
    connect();
    long long end = qib_monotonic_ms() + qibScaledMs(ms);
    _cb.lock();
    while (!_registered) {
        long long left = end - qib_monotonic_ms();
        if (left <= 0) break;
        _cb.wait((int)left);
    }
    bool ok = _registered;
    _cb.unlock();
    return ok;
}

int LpcClient::sendRegistered(Message* m, const char* timeoutText) {
    if (!waitRegistered(kWaitMs)) {
        log(0, "%s", timeoutText);
        delete m;
        return -1;
    }
    _cb.lock();
    Connection* c = _conn;
    if (c) c->addLock();
    _cb.unlock();
    if (!c) {
        delete m;
        return -1;
    }
    int rc = c->send(m);
    c->removeLock();
    return rc == 0 ? 0 : -1;
}

bool LpcClient::isValidClientCert(const char* domain, const X509* cert) {
    LPCLOG("LpcClient: isValidClientCert()");
    DelayedEvent* e = new DelayedEvent(nullptr);
    e->expect(kParentLink, LPC_VALIDATE_REPLY);
    long long id = e->id;
    std::string pem = Qibrane::pemOf(cert);
    Message* m = new Message(LPC_VALIDATE);
    m->writeInt64(id);
    m->writeString(domain ? domain : "");
    m->writeBytes(pem.size(), pem.data());
    if (sendRegistered(m, "Timeout making LPC connection to authenticate cert") != 0) {
        delete e;
        return false;
    }
    bool result = false;
    if (!e->waitResult(qibScaledMs(kWaitMs))) {
        log(0, "LPC timeout verifying certificate");
    } else if (e->isError) {
        log(0, "LPC error %d verfiying certificate", e->errorCode);
    } else {
        result = e->value == encodeValid(true);
        LPCLOG("LpcClient: isValidClientCert returns %d", result ? 1 : 0);
    }
    delete e;
    return result;
}

int LpcClient::sendControlPoint(ControlPointRecord* r) {
    registerControlPointXlators();
    const char* timeoutText = "Timeout making LPC connection to record a control point";
    if (!waitRegistered(kWaitMs)) {
        log(0, "%s", timeoutText);
        delete r;
        return -1;
    }
    _cb.lock();
    bool answered = (_parentDoes & LPC_ANSWERS_CONTROL_POINTS) != 0;
    long long id = ++_lastSave;
    if (answered) _saves[id] = kUnanswered;
    _cb.unlock();
    Message* m = new Message(answered ? LPC_SAVE_CONTROL_POINT : LPC_CONTROL_POINT);
    if (answered) m->writeInt64(id);
    m->writeObject(OBJ_CONTROLPOINT_RECORD_ID, r);
    delete r;
    int rc = sendRegistered(m, timeoutText);
    if (!answered) return rc;
    // Until the parent says the store's file holds it, the record may still be lost with the parent.
    long long end = qib_monotonic_ms() + qibScaledMs(kWaitMs);
    _cb.lock();
    int answer = kUnanswered;
    while (rc == 0) {
        answer = _saves[id];
        if (answer != kUnanswered || !_conn) break;
        long long left = end - qib_monotonic_ms();
        if (left <= 0) break;
        _cb.wait((int)left);
    }
    _saves.erase(id);
    bool lost = !_conn;
    _cb.unlock();
    if (rc != 0) return -1;
    if (answer == kUnanswered) {
        log(0, lost ? "LPC connection lost before the control point was saved"
                    : "LPC timeout saving a control point");
        return -1;
    }
    if (answer != 0) {
        log(answer, "LPC error: the control point was not saved");
        return -1;
    }
    return 0;
}

int LpcClient::sendProven() {
    Message* m = new Message(LPC_PROVEN);
    // The transport carries no empty message.
    m->writeInt32(0);
    return sendRegistered(m, "Timeout making LPC connection to report a proven peer");
}

// ---------------------------------------------------------------- pending answers

LpcValidate::LpcValidate(Connection* c, long long id, X509* certificate)
    : next(nullptr), connection(c), cert(certificate), requestId(id) {
    c->addLock();
}

LpcValidate::~LpcValidate() {
    connection->removeLock();
    X509_free(cert);
}

void LpcValidate::reply(bool valid) { sendAnswer(connection, requestId, valid); }
