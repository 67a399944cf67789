// Connection: construction, lifetime, the owner's operations, connecting and the handshake, the
// listener calls, timers and TLS failures.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/listen_socket.h"
#include "runtime/message.h"
#include "runtime/provenlinks.h"

bool Connection::_writeConnectMessages = false;

namespace {

// How long a closing or refused connection may spend pushing out what it still owes the peer.
const int kFlushMs = 1000;

void oneLine(X509_NAME* n, char* out, size_t len) {
    out[0] = 0;
    if (n) X509_NAME_oneline(n, out, (int)len);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection: construction and lifetime

Connection* Connection::create(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type) {
    if (!host || !port) return NULL;
    startComsThread();
    if (!key) {
        // Made here, on the caller's thread, so the coms thread never pays for the key generation.
        X509* c;
        EVP_PKEY* k;
        if (comsAnonymousIdentity(&c, &k)) {
            X509_free(c);
            EVP_PKEY_free(k);
        }
    }
    if (onComsThread()) return new Connection(host, port, cert, key, type, false);
    DeferredOp op;
    OP_ARG(&op, 0) = (void*)host;
    OP_ARG(&op, 1) = (void*)port;
    OP_ARG(&op, 2) = cert;
    OP_ARG(&op, 3) = key;
    OP_ARG(&op, 4) = (void*)(intptr_t)type;
    OP_ARG(&op, 5) = NULL;
    return (Connection*)_comsConnectionTarget->doExecute(&op);
}

static void initCommon(Connection* c) {
    c->_listener = NULL;
    c->connectionType = 0;
    c->typeVer = 0;
    c->_type2 = false;
    c->_probeLatency = false;
    c->serverVersion = 1;
    c->_t_lost = T_LOST;
    c->_t_heartbeat = T_HEARTBEAT;
    c->_latency = 0;
    c->_drift = 0;
    c->_peerCert = NULL;
    c->_flag = false;
}

namespace {
std::atomic<unsigned long long> nextSerial{1};
}  // namespace

Connection::Connection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type, bool flag)
    : _serial(nextSerial++), _port(strdup(port)), _client(true) {
    // Its own references: the link may reconnect or hand them to TLS after its maker let go of them.
    if (cert && X509_up_ref(cert) == 1) _cert = cert;
    if (key && EVP_PKEY_up_ref(key) == 1) _key = key;
    initCommon(this);
    _opsQueued = 0;
    connectionType = type;
    _flag = flag;
    size_t hl = strlen(host);
    if (hl >= 4 && strcmp(host + hl - 3, ":v0") == 0) {
        _host = strndup(host, hl - 3);
        _forceV0 = true;
    } else {
        _host = strdup(host);
    }
    snprintf(_connName, sizeof _connName, "C-%s:%s", _host, port);
    if (_forceV0) CLOG(INFO, "%s: forcing version zero", _connName);
    memset(&_lastRead, 0, sizeof _lastRead);
}

Connection::Connection(Connector* cr, int fd, const char* peer)
    : _serial(nextSerial++),
      _peerAddr(strdup(peer)),
      _connector(cr),
      _fd(fd),
      _mode(M_READ),
      _resolved(true) {
    initCommon(this);
    _loggedIn = false;
    _opsQueued = 0;
    snprintf(_connName, sizeof _connName, "S-%s", peer);
    memset(&_lastRead, 0, sizeof _lastRead);
}

void Connection::startAccept(uint32_t peerIp, bool background, bool known) {
    _peerIp = peerIp;
    _knownPeer = known;
    _acceptedAt = nowMs();
    _unproven = true;
    _background = background;
    _ssl = _connector->ctx() ? SSL_new(_connector->ctx()) : NULL;
    if (!_ssl) {
        char err[256];
        comsErrorText(err, sizeof err);
        CLOG(ERROR, "%s: SSL error in connection", _connName);
        cleanup();
        return;
    }
    SSL_set_ex_data(_ssl, 0, this);
    SSL_set_msg_callback_arg(_ssl, _connName);
    SSL_set_fd(_ssl, _fd);
    SSL_set_accept_state(_ssl);
    startEvents();
    _firstHello = background;
    rankEvents();
    if (background) {
        // Its hello, there already or not, raises a read event: taken in the background like the rest.
        _mode = M_ACCEPT;
        return;
    }
    handshakeStep();
}

void Connection::startEvents() {
    _readEvent = new FdEvent(this, _fd, FdEvent::READ);
    _writeEvent = new FdEvent(this, _fd, FdEvent::WRITE);
    _writeEvent->enabled(_mode == M_CONNECT);
    _hbTimer = new TimerEvent(this);
    _lostTimer = new TimerEvent(this);
    _hbTimer->set(_timingEnabled ? _t_heartbeat.load() : T_HEARTBEAT);
    _lostTimer->set(lostMs());
    if (!_client) {
        _loginTimer = new TimerEvent(this);
        _loginTimer->set(_connector->loginTimeout());
    }
}

int Connection::lostMs() const {
    int t = _timingEnabled ? _t_lost.load() : T_LOST;
    if (_loggedIn.load()) return t;
    if (_client || !_connector) return t > T_LOST ? T_LOST : t;
    // An accepted link before its login: its connector's time, or less where the peer asked for less.
    int most = _connector->unprovenLostTimeout();
    return _timingEnabled && t < most ? t : most;
}

void Connection::loggedIn() {
    if (_loggedIn.exchange(true)) return;
    CLOG(DEBUG, "%s: logged in", _connName);
    if (!_client && _connector) _connector->provenFrom(_peerIp);
    releaseUnproven();
}

bool Connection::loggedIn(const std::string& source, const std::string& shown) {
    if (!_client && !ProvenLinks::instance().admit(this, source, shown)) return false;
    loggedIn();
    return true;
}

void Connection::requestQueued() {
    _inFlight = true;
    readPaused();
}

void Connection::requestDone() {
    addLock();
    comsPostOp(OP_RESUME, this, NULL);
}

void Connection::doResume() {
    if (!_inFlight) return;
    _inFlight = false;
    if (cleanedUp() || _mode == M_DRAIN) return;
    _lostTimer->set(lostMs());
    if (_loginOverdue && !_loggedIn.load()) {
        // Past its login time: room to write the answer, then it goes; what it sent after is not read.
        readPaused();
        _loginTimer->set(kLoginAnswerMs);
        return;
    }
    readHeldThenOn();
}

void Connection::readHeldThenOn() {
    if (!_held.empty()) {
        std::string held;
        held.swap(_held);
        parse((const unsigned char*)held.data(), held.size());
        if (cleanedUp()) return;
    }
    if (!chargeHeld()) {
        refuseHeld();
        return;
    }
    if (_inFlight || _earlyWait) return;
    // What TLS took in already raises no event of its own.
    if (!readPaused() && tlsPending()) doRead();
}

void Connection::attachListener(ConnectionListener* l) {
    bool held;
    _listenerGate.lock();
    _listener = l;
    _awaitListener = false;
    held = _early != NULL;
    _listenerGate.unlock();
    // The coms thread paused reading when it held that message; it resumes there.
    if (held) {
        addLock();
        comsPostOp(OP_ATTACHED, this, NULL);
    }
}

void Connection::doAttached() {
    if (!_earlyWait) return;
    _earlyWait = false;
    Message* m;
    _listenerGate.lock();
    m = _early;
    _early = NULL;
    _listenerGate.unlock();
    if (cleanedUp() || _mode == M_DRAIN) {
        delete m;
        return;
    }
    _lostTimer->set(lostMs());
    if (m) deliver(m);
    if (_destroyAsked || _destroyInCallback) {
        if (!cleanedUp()) cleanup();
        return;
    }
    if (cleanedUp() || _inFlight) return;
    readHeldThenOn();
}

void Connection::shed() {
    addLock();
    comsPostOp(OP_SHED, this, NULL);
}

void Connection::doShed() {
    if (cleanedUp() || _mode == M_DRAIN) return;
    dropLink();
}

void Connection::releaseUnproven() {
    _background = false;
    if (_unproven.exchange(false) && _connector) _connector->releaseUnproven(this, _peerIp);
}

Connection::~Connection() {
    // Out of the proven links before it counts as deleted: a link listed there may be locked to end it.
    ProvenLinks::instance().release(this);
    _deleted = true;
    CLOG(DEBUG, "%s: ~Connection", _connName);
    _inDtor = true;
    cleanup(true);
    delete _readEvent;
    delete _writeEvent;
    delete _hbTimer;
    delete _lostTimer;
    delete _loginTimer;
    free(_peerAddr);
    X509_free(_peerCert);
    X509_free(_anonCert);
    EVP_PKEY_free(_anonKey);
    X509_free(_cert);
    EVP_PKEY_free(_key);
    X509_free(_trustAnchor);
    free(_info);
}

void Connection::addLock() {
    CriticalSection s(_cb);
    if (_deleted) _qibrane_assert("!_deleted", __FILE__, __LINE__);
    if (_locks < 0) _qibrane_assert("_locks > 0", __FILE__, __LINE__);
    _locks++;
    CLOG(DEBUG, "%s: connection add lock count: %d", _connName, _locks);
}

void Connection::removeLock() {
    bool again;
    {
        CriticalSection s(_cb);
        if (_deleted) _qibrane_assert("!_deleted", __FILE__, __LINE__);
        if (_locks <= 0) _qibrane_assert("_locks > 0", __FILE__, __LINE__);
        _locks--;
        CLOG(DEBUG, "%s: connection remove lock count: %d, waitingDestroy = %d", _connName, _locks,
             _waitingDestroy);
        again = _locks == 0 && _waitingDestroy;
        if (again) CLOG(DEBUG, "%s: calling destroy: %d", _connName, _locks);
    }
    if (again) {
        addLock();
        comsPostOp(OP_DESTROY, this, NULL);
    }
}

void Connection::destroy(Connection* c) {
    if (!c) return;
    c->addLock();
    CLOG(DEBUG, "%s: destory() called", c->_connName);
    c->letGoOfListener();
    // Asked from inside one of its own callbacks: the reader stops as soon as the callback returns.
    if (onComsThread() && c->_inCallback > 0) c->_destroyAsked = true;
    comsPostOp(OP_DESTROY, c, NULL);
}

void Connection::releaseDelayedEvent(DelayedEvent* e) {
    if (!e) return;
    startComsThread();
    comsPostOp(OP_RELEASE, e, NULL);
}

void connectionDeleteFn(void* p) {
    Connection* c = (Connection*)p;
    CLOG(DEBUG, "%s: connection deleted", c->_connName);
    delete c;
}

void Connection::laterDelete() {
    if (_laterQueued) return;
    _laterQueued = true;
    _comsThread->deleteLater(this, connectionDeleteFn);
}

void Connection::doDestroy() {
    if (_queued.load() > 0) {
        if (_warnedQueue)
            log(0, "%p: Warning: write queue head is still not null after T_HEARTBEAT", (void*)this);
        else
            log(0, "%p: Warning: write queue head is not NULL!!!", (void*)this);
        _warnedQueue = true;
        flushBounded(kFlushMs);
    }
    if (!cleanedUp()) cleanup();
    {
        CriticalSection s(_cb);
        _locks--;
    }
    if (_inCallback > 0) {
        CLOG(DEBUG, "%s: Destroy deferred (in handler)", _connName);
        _destroyInCallback = true;
        return;
    }
    {
        CriticalSection s(_cb);
        _waitingDestroy = true;
        if (_locks > 0) {
            CLOG(DEBUG, "%s: Destroy deferred because of locks.", _connName);
            return;
        }
    }
    CLOG(DEBUG, "%s: Destroy calling deleteLater", _connName);
    laterDelete();
}

bool Connection::enter(LinkState to) {
    LinkState from = _state.load();
    bool ok = false;
    switch (to) {
        case LinkState::Setup:
            break;
        case LinkState::Handshaken:
            ok = from == LinkState::Setup;
            break;
        case LinkState::Established:
            ok = from == LinkState::Handshaken;
            break;
        case LinkState::Closing:
        case LinkState::Refused:
            ok = from == LinkState::Established;
            break;
        case LinkState::Lost:
            // A link that never came up has nothing to lose: it stays where it is until the clean-up.
            ok = from == LinkState::Established || from == LinkState::Closing;
            break;
        case LinkState::Closed:
            ok = from != LinkState::Closed;
            break;
    }
    if (ok) {
        CLOG(TRACE, "%s: link state %d -> %d", _connName, (int)from, (int)to);
        _state = to;
    }
    return ok;
}

void Connection::cleanup(bool fromDtor) {
    if (!fromDtor && !onComsThread()) _qibrane_assert("_comsThread->isSameThread()", __FILE__, __LINE__);
    CLOG(DEBUG, "%s: Connection::cleanup() called, cleaned up = %d, _inDtor = %d", _connName, cleanedUp(),
         _inDtor);
    if (enter(LinkState::Closed)) {
        CLOG(INFO, "%s: Connection cleanup (sent = %lld, received = %lld)", _connName, _sent.load(),
             _received.load());
        if (_readEvent) _readEvent->enabled(false);
        if (_writeEvent) _writeEvent->enabled(false);
        if (_hbTimer) _hbTimer->enabled(false);
        if (_lostTimer) _lostTimer->enabled(false);
        if (_loginTimer) _loginTimer->enabled(false);
        releaseUnproven();
        ProvenLinks::instance().release(this);
        {
            // A sender may be writing on its own thread; getConnectionInfo may be reading on another.
            CriticalSection o(_outLock);
            // The peer certificate stays until the object goes: requests of this link still running
            // on other threads read it.
            SSL* ssl;
            {
                CriticalSection s(_cb);
                ssl = _ssl;
                _ssl = NULL;
            }
            SSL_free(ssl);
            if (_fd >= 0) {
                ::close(_fd);
                _fd = -1;
            }
            while (!_wq.empty()) popWrite();
        }
        // Whoever waits for bytes to leave waits no longer: none will.
        if (_drainWaiters.load() > 0) {
            _drained.lock();
            _drained.broadcast();
            _drained.unlock();
        }
        if (_ctx) {
            SSL_CTX_free(_ctx);
            _ctx = NULL;
        }
        // The peer's address stays until the object goes: requests of this link still running on other
        // threads log under it (logScope).
        free(_host);
        free(_port);
        _host = _port = NULL;
        delete _inMsg;
        _inMsg = NULL;
        free(_readBuf);
        _readBuf = NULL;
        std::string().swap(_held);
        Message* early;
        _listenerGate.lock();
        early = _early;
        _early = NULL;
        _awaitListener = false;
        _listenerGate.unlock();
        delete early;
    }
    chargeHeld();
    if (fromDtor) return;
    bool del = false;
    {
        CriticalSection s(_cb);
        del = _locks == 0 && (_destroyInCallback || (!_client && !_accepted));
    }
    if (del) laterDelete();
}

// ---------------------------------------------------------------------------------------------
// Connection: operations posted by owners

int Connection::connect() {
    addLock();
    comsPostOp(OP_CONNECT, this, NULL);
    return 0;
}

int Connection::send(Message* m) {
    if (_state.load() != LinkState::Established) {
        delete m;
        return COMS_NOT_CONNECTED;
    }
    // A server side's messages follow its complete record, which its client waits for before it
    // takes any: one sent while the link is being accepted waits in the op queue.
    bool beforeComplete = !_client && !_completeSent.load();
    if (beforeComplete) {
        // Queued below.
    } else if (onComsThread()) {
        // A reply from a callback on the coms thread goes out now instead of waking the loop for it.
        if (_writing == 0 && _opsQueued.load() == 0) {
            _deferErrors++;
            doSend(m);
            _deferErrors--;
            return 0;
        }
    } else if (sendDirect(m)) {
        // Written on the caller's thread: the coms thread need not wake for it.
        return 0;
    }
    long long n = (long long)m->frameSize();
    _posted += n;
    addLock();
    comsPostOp(OP_SEND, this, m, (void*)(intptr_t)n);
    return 0;
}

void Connection::postedDone(long long bytes) {
    _posted -= bytes;
    unsentDropped();
}

void Connection::unsentDropped() {
    if (_drainWaiters.load() == 0 || unsentBytes() > _drainAt.load()) return;
    _drained.lock();
    _drained.broadcast();
    _drained.unlock();
}

bool Connection::waitUnsentAtMost(long long bytes, int ms) {
    // The coms thread is what moves the bytes: it never waits for them.
    if (onComsThread()) return unsentBytes() <= bytes && isConnected();
    long long end = nowMs() + ms;
    _drained.lock();
    _drainWaiters++;
    // Waiters with less to wait for are woken early and wait again.
    long long at = _drainAt.load();
    while (at < bytes && !_drainAt.compare_exchange_weak(at, bytes)) {
    }
    bool ok;
    for (;;) {
        ok = unsentBytes() <= bytes;
        long long left = end - nowMs();
        if (ok || !isConnected() || left <= 0) break;
        _drained.wait((int)left);
    }
    if (--_drainWaiters == 0) _drainAt = -1;
    _drained.unlock();
    return ok && isConnected();
}

int Connection::close() {
    letGoOfListener();
    addLock();
    comsPostOp(OP_CLOSE, this, NULL);
    return 0;
}

void Connection::setTiming(int lostMs, int heartbeatMs) {
    {
        CriticalSection s(_cb);
        _t_lost = lostMs;
        _t_heartbeat = heartbeatMs;
    }
    if (_timingEnabled) {
        addLock();
        comsPostOp(OP_TIMING, this, NULL);
    }
}

void Connection::setTrustAnchor(X509* anchor) {
    if (anchor && X509_up_ref(anchor) != 1) anchor = NULL;
    X509* old = _trustAnchor;
    _trustAnchor = anchor;
    X509_free(old);
}

void Connection::resolveComplete(unsigned address, int error) {
    bool repost;
    {
        CriticalSection s(_cb);
        unsigned char* a = (unsigned char*)&address;
        CLOG(DEBUG, "%s: resolve completes: %s -> %u.%u.%u.%u (inDoConnect = %d)", _connName,
             _host ? _host : "", a[0], a[1], a[2], a[3], _inDoConnect);
        _address = address;
        _resolveError = error;
        _resolved = true;
        repost = !_inDoConnect;
    }
    if (repost) connect();
}

int Connection::getPeerAddress(char* buf, size_t len) const {
    if (!buf || len == 0) return -1;
    buf[0] = 0;
    // An accepted link keeps the address it was accepted from for its whole life: read on a worker,
    // the descriptor may already be closed and its number another peer's.
    if (!_client && _peerAddr) {
        if (strlen(_peerAddr) >= len) return -1;
        strcpy(buf, _peerAddr);
        return 0;
    }
    int fd = _fd;
    if (fd < 0) return -1;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getpeername(fd, (struct sockaddr*)&ss, &sl) != 0) return -1;
    const void* addr = ss.ss_family == AF_INET6 ? (const void*)&((struct sockaddr_in6*)&ss)->sin6_addr
                                                : (const void*)&((struct sockaddr_in*)&ss)->sin_addr;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return -1;
    if (!inet_ntop(ss.ss_family, addr, buf, (socklen_t)len)) {
        buf[0] = 0;
        return -1;
    }
    return 0;
}

const char* Connection::getConnectionInfo() {
    CriticalSection s(_cb);
    if (_info) return _info;
    if (!_ssl) return "";
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%s-%s, sig: ", SSL_get_version(_ssl), SSL_get_cipher_name(_ssl));
    if (_peerCert) {
        EVP_PKEY* pk = X509_get0_pubkey(_peerCert);
        snprintf(buf + n, sizeof buf - n, "%s-%d", OBJ_nid2ln(X509_get_signature_nid(_peerCert)),
                 pk ? EVP_PKEY_get_bits(pk) : 0);
    } else {
        snprintf(buf + n, sizeof buf - n, "none");
    }
    _info = strdup(buf);
    return _info;
}

// ---------------------------------------------------------------------------------------------
// Connection: coms-thread work

int Connection::doConnect() {
    if (!_client) return COMS_REFUSED_BY_SERVER;
    if (cleanedUp() || _mode != M_IDLE) return 0;
    {
        CriticalSection s(_cb);
        _inDoConnect = true;
    }
    if (!_resolved && !_resolvePending) {
        _resolvePending = true;
        resolver->resolve(_host, this);
    }
    {
        CriticalSection s(_cb);
        _inDoConnect = false;
        if (!_resolved) return 0;
    }
    if (_resolveError) return _resolveError;
    CLOG(DEBUG, "%s: doConnect RESOLVE complete", _connName);

    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx) return COMS_UNABLE_TO_CONNECT;
    comsPinVersion(_ctx);
    comsSetTransportModes(_ctx);
    SSL_CTX_set_msg_callback(_ctx, comsTraceCallback);
    SSL_CTX_set_info_callback(_ctx, comsStateCallback);
    if (_trustAnchor && !comsSetTrustAnchor(_ctx, _trustAnchor)) return COMS_CERT_PROBLEM;

    int port = comsPortNumber(_port);
    if (port < 0) return COMS_NO_SERVICE;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = _address;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    free(_peerAddr);
    _peerAddr = strdup(dotted);
    // The daemon's own link to its parent: from a port only root may bind, so that the bus port gives
    // it places no flood of this host's other users can take.
    bool own = connectionType == CT_LPC && _address == htonl(INADDR_LOOPBACK) && geteuid() == 0;
    int r = -1;
    for (int tries = own ? 8 : 1; tries > 0 && r != 0; tries--) {
        if (_fd >= 0) ::close(_fd);
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (_fd < 0) return COMS_NO_SOCKET;
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Past the tries an ordinary port: the link then waits its turn like any other.
        if (own && tries > 1 && !comsBindPrivileged(_fd)) continue;
        r = ::connect(_fd, (struct sockaddr*)&sa, sizeof sa) != 0 && errno != EINPROGRESS ? errno : 0;
        // That pair of ports is still in its wait after an earlier link: another port.
        if (r != EADDRNOTAVAIL && r != EADDRINUSE) break;
    }
    if (r != 0) {
        CLOGE(DEBUG, r, "%s: connect failed", _connName);
        return COMS_UNABLE_TO_CONNECT;
    }

    {
        CriticalSection s(_cb);
        _ssl = SSL_new(_ctx);
    }
    if (!_ssl) return COMS_UNABLE_TO_CONNECT;
    SSL_set_ex_data(_ssl, 0, this);
    SSL_set_msg_callback_arg(_ssl, _connName);
    SSL_set_fd(_ssl, _fd);
    SSL_set_connect_state(_ssl);
    X509* cert = _cert;
    EVP_PKEY* key = _key;
    if (!key) {
        if (!comsAnonymousIdentity(&_anonCert, &_anonKey)) return COMS_KEY_PROBLEM;
        cert = _anonCert;
        key = _anonKey;
    }
    if (cert && SSL_use_certificate(_ssl, cert) != 1) {
        CLOG(INFO, "%s: SSL_use_certificate returned %d (failed).  Cannot use the certificate provided",
             _connName, 0);
        if (comsTrace()) {
            CLOG(TRACE, "Cert was...");
            dumpCert(cert);
        }
        return COMS_CERT_PROBLEM;
    }
    if (SSL_use_PrivateKey(_ssl, key) != 1) return COMS_KEY_PROBLEM;

    _mode = M_CONNECT;
    startEvents();
    return 0;
}

void Connection::doConnectFailed(int code) {
    noConnect(code);
    if (!cleanedUp()) cleanup();
}

void Connection::handleEvent(Event* e) {
    if (cleanedUp() && _mode != M_DRAIN) return;
    PeerLogScope scope = logScope();
    if (e == _hbTimer) {
        onHeartbeat();
    } else if (e == _lostTimer) {
        // While one of its requests waits for or runs on a worker this side does not read the link,
        // so the peer's heartbeats wait unread: its silence then says nothing. The clock starts
        // again when the request is done. So does a message held for the listener still being
        // handed over: that delay is this side's too.
        // Timers run before reads: after a stall of this side (its thread busy longer than the lost
        // time) what the peer sent meanwhile is read first, and it says whether the peer is there.
        // What TLS holds of a record the peer never finished says nothing: a read takes none of it.
        if (!_client && (_inFlight || _earlyWait) && _mode != M_DRAIN) {
            _lostTimer->set(lostMs());
        } else if (!unreadWaits()) {
            onLostTimer();
        } else {
            long long before = _received.load();
            doRead();
            if (_received.load() == before && !cleanedUp() && _mode != M_DRAIN) onLostTimer();
        }
    } else if (e == _loginTimer) {
        // The deadline fixed at the accept: nothing the peer did extends it, and a request of its
        // still waiting for a worker goes with the link. One a worker is checking right now is
        // answered first (see doResume); one still running after more login times than any check
        // takes (a helper nothing kills, a wait without end) no longer keeps the link.
        if (!_loggedIn.load() && _inFlight && _checking.load() && _mode != M_DRAIN && !_loginOverdue) {
            _loginOverdue = true;
            long long ms = (long long)_connector->loginTimeout() * kLoginWorkTimes;
            _loginTimer->set(ms > INT_MAX ? INT_MAX : (int)ms);
        } else {
            onLoginTimer();
        }
    } else if (e == _writeEvent) {
        _writeEvent->enabled(false);
        switch (_mode) {
            case M_READ:
            case M_WRITE: {
                bool paused = _readsPaused;
                processWriteQueue();
                // Reading resumed: what TLS took in already raises no event of its own.
                if (paused && !cleanedUp() && !_readsPaused && tlsPending()) doRead();
                break;
            }
            case M_ACCEPT:
            case M_CONNECT:
                handshakeStep();
                break;
            case M_DRAIN:
                break;
            default:
                CLOG(ERROR, "%s: Logic error in handleEvent (2)", _connName);
        }
    } else if (e == _readEvent) {
        switch (_mode) {
            // Reading goes on while writes wait: two peers with full queues must not wait on each other.
            case M_READ:
            case M_WRITE:
                doRead();
                break;
            case M_ACCEPT:
            case M_CONNECT:
                handshakeStep();
                break;
            case M_DRAIN:
                drain();
                break;
            default:
                CLOG(ERROR, "%s: Logic error in handleEvent: mode %d", _connName, _mode);
        }
    }
}

// The background's order. The costly step (the answer to a whole hello) is taken at the thread's
// background rate; the steps after it cost little and come first, so a link once answered is not
// left to its deadline behind hellos. Addresses take turns, and within one address unanswered
// hellos go newest accept first: under a flood of more hellos than the thread can answer an old one
// is the likeliest to have been given up, and a newcomer's try is answered at once or not at all,
// whatever the flood's links do; no address waits for how many links it opened or holds. The accept
// order is the daemon's, so nothing a peer sends moves its link ahead.
void Connection::rankEvents() {
    static std::atomic<unsigned long long> accepts{0};
    const long long kFirstHelloStage = 1LL << FdEvent::kStageShift;
    long long rank = 0;
    if (_firstHello) {
        unsigned long long n = ++accepts & 0xffffffffULL;
        rank = kFirstHelloStage + (long long)(0xffffffffULL - n);
    }
    // The peer's address is its group: addresses take turns, whatever each did before; known
    // addresses' hellos and fresh ones' alternate.
    unsigned long long group = ((unsigned long long)_peerIp + 1) | (_knownPeer ? FdEvent::kClassBit : 0);
    _readEvent->setBackground(&_background, rank, group);
    _writeEvent->setBackground(&_background, rank, group);
}

void Connection::handshakeStep() {
    int r, err = 0, en = 0;
    bool answered = false;
    {
        CriticalSection g(_outLock);
        ERR_clear_error();
        r = _client ? SSL_connect(_ssl) : SSL_accept(_ssl);
        if (r != 1) tlsFailure(r, &err, &en);
        answered = _firstHello && BIO_number_written(SSL_get_wbio(_ssl)) > 0;
    }
    if (answered) {
        _firstHello = false;
        rankEvents();
    }
    if (r == 1) {
        _mode = M_READ;
        handshakeDone();
        if (cleanedUp()) return;
        // The peer's last flight is the last thing read.
        _lostTimer->set(lostMs());
        // Application data may have come in with the last handshake flight.
        doRead();
        return;
    }
    handleTlsError(r, err, en, _client ? M_CONNECT : M_ACCEPT);
}

void Connection::handshakeDone() {
    if (!enter(LinkState::Handshaken)) return;
    {
        CriticalSection s(_cb);
        _peerCert = SSL_get1_peer_certificate(_ssl);
    }
    if (comsDebug()) {
        log(0, "%s: Handshake complete, peer certificate:", _connName);
        if (_peerCert)
            dumpCert(_peerCert);
        else
            log(0, "    <no cert>");
    }
    if (_writeConnectMessages) {
        if (!_peerCert) {
            CLOG(INFO, "New Connection (no certificiate)");
        } else {
            char subj[512], iss[512];
            oneLine(X509_get_subject_name(_peerCert), subj, sizeof subj);
            oneLine(X509_get_issuer_name(_peerCert), iss, sizeof iss);
            CLOG(INFO, _client ? "%s: connected to: %s, %s, %s" : "%s: new connection from: %s, %s, %s",
                 _connName, _peerAddr ? _peerAddr : "UNKNOWN", subj, SSL_get_cipher_name(_ssl));
            CLOG(INFO, "    Issued by: %s", iss);
        }
    }
    if (!_client) return;
    unsigned char body[9];
    if (typeVer > 0 && !_forceV0) {
        CLOG(DEBUG, "%s: Sending C_TYPE2 (type = %d, typeVer = %d)", _connName, connectionType, typeVer);
        putBE32(body, (uint32_t)connectionType);
        body[4] = _flag ? 1 : 0;
        putBE32(body + 5, (uint32_t)typeVer);
        writeRecord(C_TYPE2, body, 9);
    } else {
        CLOG(DEBUG, "%s: Sending C_TYPE (type = %d)", _connName, connectionType);
        putBE32(body, (uint32_t)connectionType);
        body[4] = _flag ? 1 : 0;
        writeRecord(C_TYPE, body, 5);
    }
    CLOG(DEBUG, "%s: Sending C_ENABLE_TIMING", _connName);
    writeRecord(C_ENABLE_TIMING);
}

bool Connection::leaveCallback() {
    _inCallback--;
    return _destroyAsked || _destroyInCallback;
}

// The owner may free its listener as soon as close() or destroy() returns, so a call counts as
// running from the moment the pointer is read until the listener has returned; both are done under
// the gate that letGoOfListener waits on.
ConnectionListener* Connection::enterListener(Message* early, bool* held) {
    _listenerGate.lock();
    ConnectionListener* l = _listener.load();
    if (l) {
        _listenerCalls++;
    } else if (early && _awaitListener) {
        _early = early;
        *held = true;
    }
    _listenerGate.unlock();
    if (l) enterCallback();
    return l;
}

void Connection::leaveListener() {
    leaveCallback();
    _listenerGate.lock();
    if (--_listenerCalls == 0) _listenerGate.broadcast();
    _listenerGate.unlock();
}

void Connection::letGoOfListener() {
    _listenerGate.lock();
    _listener = NULL;
    // No listener comes any more: what was held for one is dropped and reading goes on, so that the
    // peer's close is seen.
    _awaitListener = false;
    bool held = _early != NULL;
    // On the coms thread a running call is the caller's own: it cannot be waited for, and the
    // caller is inside it, so nothing is freed under it.
    if (!onComsThread()) {
        while (_listenerCalls > 0) _listenerGate.wait();
    }
    _listenerGate.unlock();
    if (held) {
        addLock();
        comsPostOp(OP_ATTACHED, this, NULL);
    }
}

void Connection::noConnect(int code) {
    ConnectionListener* l = enterListener();
    if (l) {
        l->onNoConnect(this, code);
        leaveListener();
    }
    enter(LinkState::Lost);
}

void Connection::lost() {
    ConnectionListener* l = enterListener();
    if (l) {
        long long t0 = nowMs();
        l->onLost(this);
        long long t = nowMs() - t0;
        if (t > 100) log(0, "%s: LONG onLost: (t = %d)", _connName, (int)t);
        leaveListener();
    }
    enter(LinkState::Lost);
}

void Connection::onHeartbeat() {
    _hbTimer->set(_timingEnabled ? _t_heartbeat.load() : T_HEARTBEAT);
    if (_state.load() != LinkState::Established) return;
    if (_type2 && _probeLatency) {
        struct timeval tv;
        gettimeofday(&tv, NULL);
        CLOG(DEBUG, "%s: sending C_GET_LD (%d.%06d)", _connName, (int)tv.tv_sec, (int)tv.tv_usec);
        unsigned char body[8];
        putBE32(body, (uint32_t)tv.tv_sec);
        putBE32(body + 4, (uint32_t)tv.tv_usec);
        writeRecord(C_GET_LD, body, 8);
    } else {
        CLOG(DEBUG, "%s: sending C_HB", _connName);
        writeRecord(C_HB);
    }
}

void Connection::onLostTimer() {
    if (_mode == M_DRAIN) {
        cleanup();
        return;
    }
    CLOG(DEBUG, "%s: lost timer.  Connection lost", _connName);
    if (!_client || isConnected()) {
        ConnectionListener* l = enterListener();
        if (l) {
            long long t0 = comsDebug() ? nowMs() : 0;
            l->onLost(this);
            leaveListener();
            if (comsDebug()) {
                long long t = nowMs() - t0;
                if (t > 1000) log(0, "%s: LONG onLost, %d", _connName, (int)t);
            }
        }
    } else {
        noConnect(COMS_HANDSHAKE_TIMEOUT);
    }
    enter(LinkState::Lost);
    cleanup();
}

// Whatever time-out the peer asked for: a link that has not logged in by now goes.
void Connection::onLoginTimer() {
    if (_loggedIn.load()) return;
    CLOG(DEBUG, "%s: not logged in %d ms after the accept; the link is closed", _connName,
         _connector->loginTimeout());
    onLostTimer();
}

// New timings take effect now rather than when the old timers run out.
void Connection::applyTiming() {
    if (!_hbTimer || cleanedUp() || _mode == M_DRAIN) return;
    _hbTimer->set(_t_heartbeat);
    _lostTimer->set(lostMs());
}

// The outcome of a TLS call that returned r, with err and en as tlsFailure took them.
void Connection::handleTlsError(int r, int err, int en, int mode) {
    _mode = mode;
    switch (err) {
        case SSL_ERROR_SSL: {
            CLOG(ERROR, "%s: SSL error in connection", _connName);
            char text[512];
            comsErrorText(text, sizeof text);
            bool refusedPeer = false;
            if (_trustAnchor) {
                CriticalSection g(_outLock);
                refusedPeer = _ssl && SSL_get_verify_result(_ssl) != X509_V_OK;
            }
            if (refusedPeer)
                noConnect(COMS_AUTH_FAILURE);
            else if (isConnected())
                lost();
            else
                noConnect(COMS_NOT_CONNECTED);
            enter(LinkState::Lost);
            CLOG(ERROR, "%s: %s", _connName, text);
            cleanup();
            break;
        }
        case SSL_ERROR_WANT_READ:
            CLOG(TRACE, "%s: WANT_READ %d", _connName, r);
            break;
        case SSL_ERROR_WANT_WRITE:
            CLOG(TRACE, "%s: WANT_WRITE %d", _connName, r);
            _writeEvent->enabled(true);
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            CLOG(TRACE, "%s: WANT_X509_LOOKUP", _connName);
            break;
        case SSL_ERROR_SYSCALL:
            CLOGE(DEBUG, en, "%s: SSL error syscall: (ret = %d, ssl_error = %d, errno = %d)", _connName, r,
                  err, en);
            if (!_client) {
                _readEvent->enabled(false);
                _writeEvent->enabled(false);
                if (isConnected()) lost();
            } else {
                if (en == EAGAIN) return;
                int code = comsConnectErrorCode(en);
                // The codes say why a link never came up; an established one that breaks is a loss.
                if (code && _listener && !isConnected()) {
                    noConnect(code);
                } else if (isConnected()) {
                    CLOG(DEBUG, "%s: SSL error syscall: forcing lost connection", _connName);
                    lost();
                } else {
                    noConnect(COMS_NOT_CONNECTED);
                }
            }
            enter(LinkState::Lost);
            cleanup();
            break;
        case SSL_ERROR_ZERO_RETURN:
            CLOG(DEBUG, "%s: SSL reads EOF", _connName);
            if (isConnected())
                lost();
            else
                noConnect(COMS_CONNECTION_REFUSED);
            enter(LinkState::Lost);
            cleanup();
            break;
        case SSL_ERROR_WANT_CONNECT:
            _writeEvent->enabled(true);
            CLOG(TRACE, "%s: WANT_CONNECT/WANT_ACCEPT %d", _connName, r);
            break;
        case SSL_ERROR_WANT_ACCEPT:
            CLOG(TRACE, "%s: WANT_CONNECT/WANT_ACCEPT %d", _connName, r);
            break;
        default:
            CLOGE(ERROR, en, "%s: SSL unexpected failure: ret = %d, ssl_error = %d, errno = %d", _connName, r,
                  err, en);
    }
}
