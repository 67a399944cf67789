/*
 * Carries a TLS byte stream over TCP, as client or server, and rations incoming links before a
 * start is spent on them. Reads, writes and handshakes go through io(), which runs one OpenSSL
 * step under _lock and polls with the lock free; a torn-down link shows as a NULL _ssl. On the
 * listening side, runListen() accepts links, look() peeks at their first TLS record, startReady()
 * queues them within two StartRate budgets, and runStarts() passes them to the listener on a
 * second thread. Waiting links belong to the listening thread alone; _startLock guards the queue
 * between the two.
 */
#include "runtime/stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/listen_socket.h"
#include "runtime/log.h"

#define CLOG(level, ...) log(_debug_coms, level, 0, 0, __VA_ARGS__)
#define CLOGE(level, err, ...) log(_debug_coms, level, err, 0, __VA_ARGS__)

// One switch for all connections: handshakeDone() logs the peer's certificate names only when it
// is on.
bool StreamConnection::_writeConnectMessages = false;

namespace {

// io() treats an op from IO_CONNECT up as a handshake step, so reads and writes must keep the
// lower values.
enum { IO_READ = 0, IO_WRITE = 1, IO_CONNECT = 2, IO_ACCEPT = 3 };

// OpenSSL calls this from inside the SSL calls made with _lock held, and CriticalBlock is not
// recursive, so nothing here may take _lock. The connection comes from ex-data slot 0, which
// serverAccept() and connect() fill before the first handshake step.
void streamStateCallback(const SSL* ssl, int where, int ret) {
    StreamConnection* s = (StreamConnection*)SSL_get_ex_data(ssl, 0);
    const char* name = s ? s->_connName : "?";
    const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                 : "Undefined";
    if (where & SSL_CB_LOOP) {
        CLOG(DEBUG, "%s: StateCallback: %s: %s", name, side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        CLOG(DEBUG, "%s: SSL alert %s:%s:%s", name, (where & SSL_CB_READ) ? "read" : "write",
             SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0)
            CLOG(DEBUG, "%s: %s:failed in %s", name, side, SSL_state_string_long(ssl));
        else if (ret < 0)
            CLOG(DEBUG, "%s: %s:error in %s", name, side, SSL_state_string_long(ssl));
    }
}

// Returns a context the caller owns, or NULL with the half-built one already freed. cert and key
// may each be NULL, which skips their checks; given both, they must also match. The context takes
// its own references to them, but traceName is stored as a bare pointer, so that buffer must
// outlive the context.
SSL_CTX* serverContext(X509* cert, EVP_PKEY* key, const char* who, bool trace, const char* traceName) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return NULL;
    comsPinVersion(ctx);
    // SSL_VERIFY_PEER alone asks a client for its certificate without insisting on one, so
    // handshakeDone() has to cope with a peer that sent none.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
    comsBoundServerHandshake(ctx);
    if (trace) {
        SSL_CTX_set_msg_callback(ctx, comsTraceCallback);
        SSL_CTX_set_msg_callback_arg(ctx, (void*)traceName);
    }
    char err[512];
    bool ok = true;
    if (cert && SSL_CTX_use_certificate(ctx, cert) != 1) {
        comsErrorText(err, sizeof err);
        CLOG(ERROR, "%s: Unable to use certificate: %s", who, err);
        dumpCert(cert);
        ok = false;
    } else if (key && SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        comsErrorText(err, sizeof err);
        CLOG(ERROR, "%s: Unable to use private key: %s", who, err);
        ok = false;
    } else if (cert && key && SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        CLOG(ERROR, "%s: Private key does not match the certificate public key", who);
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

}  // namespace

// Gives the fields values that cleanupLocked() and the destructor can handle, so that a
// constructor may stop early, as the one that gets no context does.
void StreamConnection::init() {
    comsIgnoreSigpipe();
    _peerCert = NULL;
    _host = _port = _peerAddr = NULL;
    _cert = NULL;
    _key = NULL;
    _trustAnchor = NULL;
    _streamType = 0;
    _client = false;
    _fd = -1;
    _ctx = NULL;
    _ownCtx = false;
    _ssl = NULL;
    _connector = NULL;
    _handshakeFinished = false;
    _anchorRefused = false;
    _connectErrno = 0;
    _writeMessage = new StreamMessage(this, 1);
    _readMessage = new StreamMessage(this, 2);
}

// Only records where to connect; connect() does the network work. host and port are copied, but
// cert and key are kept as plain pointers that cleanupLocked() does not free, so the caller must
// keep them alive until connect() has used them.
StreamConnection::StreamConnection(const char* host, const char* port, X509* cert, EVP_PKEY* key,
                                   int streamType) {
    init();
    _client = true;
    _host = strdup(host ? host : "");
    _port = strdup(port ? port : "");
    _cert = cert;
    _key = key;
    _streamType = streamType;
    snprintf(_connName, sizeof _connName, "C-%s:%s", _host, _port);
}

// Takes over fd and runs the whole handshake before returning, within handshakeMs unless that is
// negative. A constructor has no result to give: after a failure connected() returns false, and fd
// is closed by the destructor at the latest.
StreamConnection::StreamConnection(int fd, const char* name, X509* cert, EVP_PKEY* key, int handshakeMs) {
    init();
    snprintf(_connName, sizeof _connName, "S-%s", name);
    _ctx = serverContext(cert, key, _connName, false, NULL);
    if (!_ctx) {
        ::close(fd);
        return;
    }
    _ownCtx = true;
    _fd = fd;
    _peerAddr = strdup(name);
    serverAccept(handshakeMs);
}

StreamConnection::StreamConnection(StreamConnector* c, int fd, const char* name) {
    init();
    snprintf(_connName, sizeof _connName, "S-%s", name);
    _connector = c;
    // The context stays the connector's and is shared by its links: _ownCtx is left false, so
    // cleanupLocked() forgets it without freeing it.
    _ctx = c->ctx();
    _fd = fd;
    _peerAddr = strdup(name);
    serverAccept(T_LOST);
}

bool StreamConnection::serverAccept(int handshakeMs) {
    CLOG(DEBUG, "%s: new connection", _connName);
    // Non-blocking because io() makes its SSL calls with _lock held: on a blocking socket a silent
    // peer would keep the lock taken, and the handshake limit would have no effect.
    int fl = fcntl(_fd, F_GETFL);
    fcntl(_fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(_fd, F_SETFD, FD_CLOEXEC);
    _ssl = _ctx ? SSL_new(_ctx) : NULL;
    if (!_ssl) return false;
    SSL_set_ex_data(_ssl, 0, this);
    SSL_set_info_callback(_ssl, streamStateCallback);
    SSL_set_fd(_ssl, _fd);
    SSL_set_accept_state(_ssl);
    int r = io(IO_ACCEPT, NULL, 0, handshakeMs);
    if (r <= 0) {
        // io() has already cleaned up after most failures, but not after a failed poll() or an
        // error that handleError() only logs. This covers those, and a second clean-up finds
        // nothing left to do.
        CriticalSection s(_lock);
        cleanupLocked();
        return false;
    }
    return true;
}

StreamConnection::~StreamConnection() {
    CLOG(DEBUG, "%s: ~StreamConnection", _connName);
    {
        CriticalSection s(_lock);
        cleanupLocked();
    }
    delete _writeMessage;
    delete _readMessage;
}

// Caller holds _lock. The descriptor is shut down so that a thread waiting on it wakes.
void StreamConnection::cleanupLocked() {
    // May run more than once, from an I/O error and later the destructor, so each pointer is
    // cleared once freed. SSL_free() leaves the socket open, since SSL_set_fd() does not hand over
    // ownership; hence the close() below. _host goes too, so connect() on a client torn down once
    // returns COMS_NO_HOST.
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = NULL;
    }
    if (_ctx && _ownCtx) SSL_CTX_free(_ctx);
    _ctx = NULL;
    if (_fd >= 0) {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _fd = -1;
    }
    free(_peerAddr);
    free(_host);
    free(_port);
    _peerAddr = _host = _port = NULL;
    X509_free(_peerCert);
    _peerCert = NULL;
}

bool StreamConnection::connected() {
    CriticalSection s(_lock);
    return _ssl != NULL;
}

// Returns 0 with the handshake finished, -1 if this is not a client connection, or a COMS_ code.
// Until ctx and fd are stored in the object, an early return must release what it holds itself;
// after that cleanupLocked() does it. The lookup and the TCP connect run without _lock.
int StreamConnection::connect() {
    if (_connector || !_client) return -1;
    if (!_host) return COMS_NO_HOST;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return COMS_UNABLE_TO_CONNECT;
    comsPinVersion(ctx);
    if (_trustAnchor && !comsSetTrustAnchor(ctx, _trustAnchor)) {
        SSL_CTX_free(ctx);
        return COMS_CERT_PROBLEM;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SSL_CTX_free(ctx);
        return COMS_NO_SOCKET;
    }
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(_host, NULL, &hints, &res) != 0 || !res) {
        CLOG(ERROR, "Stream connect() unable to lookup hostname '%s'", _host);
        ::close(fd);
        SSL_CTX_free(ctx);
        return COMS_NO_HOST;
    }
    // Copied out because freeaddrinfo() frees the list it lies in. Only the first address is
    // tried, and the cast holds because the hints ask for AF_INET alone.
    struct sockaddr_in sa = *(struct sockaddr_in*)res->ai_addr;
    freeaddrinfo(res);
    int port = comsPortNumber(_port);
    if (port < 0) {
        CLOG(ERROR, "Stream connect() unable to lookup service '%s'", _port);
        ::close(fd);
        SSL_CTX_free(ctx);
        return COMS_NO_SERVICE;
    }
    sa.sin_port = htons((uint16_t)port);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    if (::connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        // Saved at once, since logging and close() may overwrite errno. _connectErrno keeps it for
        // connectFailureText().
        int en = errno;
        CLOGE(ERROR, en, "%s: connect failed", _connName);
        ::close(fd);
        SSL_CTX_free(ctx);
        _connectErrno = en;
        int code = comsConnectErrorCode(en);
        return code ? code : COMS_UNABLE_TO_CONNECT;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only now, so that the TCP connect above waits for its outcome while io() gets a socket
    // whose SSL calls return instead of blocking under _lock.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    {
        CriticalSection s(_lock);
        _ctx = ctx;
        _ownCtx = true;
        _fd = fd;
        free(_peerAddr);
        _peerAddr = strdup(dotted);
        _ssl = SSL_new(ctx);
        if (!_ssl) {
            cleanupLocked();
            return COMS_UNABLE_TO_CONNECT;
        }
        SSL_set_ex_data(_ssl, 0, this);
        SSL_set_info_callback(_ssl, streamStateCallback);
        SSL_set_fd(_ssl, fd);
        SSL_set_connect_state(_ssl);
        if (_cert && SSL_use_certificate(_ssl, _cert) != 1) {
            CLOG(ERROR, "Stream connect() Unable to assign connect certificate");
            if (_debug_coms <= DEBUG) dumpCert(_cert);
            cleanupLocked();
            return COMS_CERT_PROBLEM;
        }
        if (_key && SSL_use_PrivateKey(_ssl, _key) != 1) {
            CLOG(ERROR, "Stream connect() Unable to assign private key");
            cleanupLocked();
            return COMS_KEY_PROBLEM;
        }
    }
    int r = io(IO_CONNECT, NULL, 0);
    if (r <= 0) {
        // Asked first, because a refusal by the trust anchor happens inside TLS and sets no
        // _connectErrno: it would otherwise pass for a plain failure to connect.
        if (_anchorRefused) return COMS_AUTH_FAILURE;
        int code = comsConnectErrorCode(_connectErrno);
        return code ? code : COMS_UNABLE_TO_CONNECT;
    }
    // The stream type goes out before the caller gets a chance to write. Sending it can fail and
    // tear the link down, so connected() is asked again before reporting success.
    if (_client) _writeMessage->writeInt32(_streamType);
    return connected() ? 0 : COMS_UNABLE_TO_CONNECT;
}

// Picks the most specific text there is: the code's own, then the system's for the saved errno,
// then a fixed phrase. COMS_UNABLE_TO_CONNECT is passed over at first because it says less than an
// errno would.
void StreamConnection::connectFailureText(int code, char* out, size_t len) const {
    if (code != COMS_UNABLE_TO_CONNECT && *messageFromError(code))
        snprintf(out, len, "%s", messageFromError(code));
    else if (_connectErrno)
        snprintf(out, len, "%s", strerror(_connectErrno));
    else
        snprintf(out, len, "no TLS connection came up");
}

// Repeats one SSL call until it succeeds, fails for good or runs out of time. Returns OpenSSL's
// positive result, 0 only when a read meets the peer's close_notify, and a negative number
// otherwise. A negative waitMs sets no limit. A limit covers the whole call, not each poll: with
// 5000 ms given and 4200 gone, the next poll gets at most 800.
int StreamConnection::io(int op, void* buf, int n, int waitMs) {
    long long deadline = waitMs >= 0 ? qib_monotonic_ms() + waitMs : 0;
    for (;;) {
        int r, err = 0, en = 0, fd;
        {
            CriticalSection s(_lock);
            // Asked on each round, since another thread may have torn the link down while this one
            // waited in poll().
            if (!_ssl) return -1;
            fd = _fd;
            // SSL_get_error() also looks at the thread's error queue, where an old entry would
            // turn a mere wait into a fatal error. errno is zeroed for a like reason:
            // handleError() takes a non-zero one as the cause of this call's failure.
            ERR_clear_error();
            errno = 0;
            switch (op) {
                case IO_READ:
                    r = SSL_read(_ssl, buf, n);
                    break;
                case IO_WRITE:
                    r = SSL_write(_ssl, buf, n);
                    break;
                case IO_CONNECT:
                    r = SSL_connect(_ssl);
                    break;
                default:
                    r = SSL_accept(_ssl);
            }
            if (r <= 0) {
                err = SSL_get_error(_ssl, r);
                en = errno;
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    handleError(r, err, en);
                    return r < 0 ? r : (op == IO_READ && err == SSL_ERROR_ZERO_RETURN ? 0 : -1);
                }
            } else if (op >= IO_CONNECT) {
                handshakeDone();
            }
        }
        if (r > 0) return r;
        // Wait outside the lock so that the other direction can go on meanwhile.
        int timeout = -1;
        if (waitMs >= 0) {
            long long left = deadline - qib_monotonic_ms();
            if (left <= 0) {
                CLOG(INFO, "%s: TLS handshake not finished within %d ms; connection closed", _connName,
                     waitMs);
                CriticalSection s(_lock);
                cleanupLocked();
                return -1;
            }
            timeout = (int)left;
        }
        // The direction OpenSSL waits for need not be op's own: a handshake step may have to send
        // or to receive. The next round repeats the call with the same buffer and length, as
        // OpenSSL requires of an unfinished write. A hang-up also ends the poll, and the repeated
        // call then reports it.
        struct pollfd p = {fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int pr = poll(&p, 1, timeout);
        if (pr < 0 && errno != EINTR) return -1;
    }
}

// Runs with _lock held. The lookup and default cases only log and leave the link standing, though
// io() still returns a failure for them.
void StreamConnection::handleError(int r, int err, int en) {
    char text[512];
    switch (err) {
        case SSL_ERROR_SSL:
            comsErrorText(text, sizeof text);
            // Must come before cleanupLocked(), which frees the _ssl that holds the verify result.
            if (_trustAnchor && _ssl && SSL_get_verify_result(_ssl) != X509_V_OK) _anchorRefused = true;
            CLOG(DEBUG, "%s: SSL error in connection: %s", _connName, text);
            log(0, "%s", text);
            cleanupLocked();
            break;
        case SSL_ERROR_WANT_X509_LOOKUP:
            CLOG(DEBUG, "%s: Unexpected X509_LOOKUP from SSL", _connName);
            break;
        case SSL_ERROR_SYSCALL:
            CLOG(DEBUG, "%s: SSL error syscall: ret = %d, ssl_error= %d", _connName, r, err);
            // Kept only until the handshake is finished, because it serves to explain why no
            // connection came up. An en of 0, as when the peer just closed the socket, names no
            // cause.
            if (!_handshakeFinished && en) _connectErrno = en;
            cleanupLocked();
            break;
        case SSL_ERROR_ZERO_RETURN:
            CLOG(DEBUG, "%s: SSL read EOF", _connName);
            cleanupLocked();
            break;
        default:
            CLOGE(DEBUG, en, "%s: SSL unexpected failure: ret = %d, ssl_error = %d, errno = %d", _connName, r,
                  err, en);
    }
}

// Runs with _lock held, right after the handshake step that finished it.
void StreamConnection::handshakeDone() {
    if (_handshakeFinished) return;
    _handshakeFinished = true;
    CLOG(DEBUG, "%s: Handshake complete", _connName);
    // Takes a reference of its own, which cleanupLocked() drops. It is fetched before the switch
    // for the log lines is tested, so _peerCert is set whether or not they are wanted.
    _peerCert = SSL_get1_peer_certificate(_ssl);
    if (!_writeConnectMessages) return;
    if (!_peerCert) {
        CLOG(INFO, "New Connection (no certificiate)");
        return;
    }
    char subj[512], iss[512];
    X509_NAME_oneline(X509_get_subject_name(_peerCert), subj, sizeof subj);
    X509_NAME_oneline(X509_get_issuer_name(_peerCert), iss, sizeof iss);
    CLOG(INFO, _client ? "Connected to: %s" : "New connection from: %s", subj);
    CLOG(INFO, "    Issued by: %s", iss);
}

void StreamConnection::writeBytes(char* data, int n) { write(data, n); }

// Sends all of len or returns -1, without telling how much had gone out by then. One thread at a
// time may write: io() frees _lock while it waits, and another writer could then break into an
// unfinished SSL_write(). A len of 0 returns 0 without calling OpenSSL.
int StreamConnection::write(const char* data, int len) {
    if (!connected()) return -1;
    CLOG(DEBUG, "%s: Writing %d bytes", _connName, len);
    int done = 0;
    while (done < len) {
        int r = io(IO_WRITE, (void*)(data + done), len - done);
        if (r <= 0) return -1;
        done += r;
    }
    return len;
}

// Makes one io() call, so it may return fewer than n bytes. 0 is the peer's orderly end; the link
// is torn down with it, and the next read returns -1.
int StreamConnection::read(char* data, int n) {
    if (!connected()) return -1;
    int r = io(IO_READ, data, n);
    if (r < 0)
        CLOGE(TRACE, errno, "%s: read %d bytes", _connName, r);
    else
        CLOG(TRACE, "%s: read %d bytes", _connName, r);
    return r;
}

// Sends close_notify but keeps _ssl, so read() can still take what the peer sends. SSL_shutdown()
// returns 0 while the peer's own close_notify is outstanding and 1 once both are through.
int StreamConnection::shutdownWrite() {
    CriticalSection s(_lock);
    if (!_ssl) return -1;
    return SSL_shutdown(_ssl);
}

// ---------------------------------------------------------------------------------------------
// StartRate

StartRate::StartRate(double perSecond, double burst, double perAddressPerSecond, double perAddressBurst)
    : _rate((long long)(perSecond * 1000)),
      _cap((long long)(burst * 1000)),
      _addrRate((long long)(perAddressPerSecond * 1000)),
      _addrCap((long long)(perAddressBurst * 1000)),
      _all{_cap, 0} {}

// Rates are in thousandths of a start a second, that is thousandths a ms per thousand.
long long StartRate::level(const Bucket& b, long long now, long long rate, long long cap) {
    // The level is worked out from the time passed, with no timer. At rate 2500, 400 ms gain 400 *
    // 2500 / 1000 = 1000, one whole start. A time before b.at gains nothing instead of draining
    // the bucket, and cap bounds what an idle one saves up.
    long long gained = now > b.at ? (now - b.at) * rate / 1000 : 0;
    return std::min(cap, b.milli + gained);
}

// Spends one start, 1000 thousandths, from both the common bucket and the address's own, or
// nothing from either. With 2500 in common and 900 of its own, an address is refused. One not in
// the map counts as full.
bool StartRate::take(uint32_t addr, long long now) {
    long long all = level(_all, now, _rate, _cap);
    auto it = _perAddr.find(addr);
    long long mine = it == _perAddr.end() ? _addrCap : level(it->second, now, _addrRate, _addrCap);
    if (all < 1000 || mine < 1000) return false;
    // Only a granted start rewrites the buckets. If a refusal stored the new time too, the
    // fractions level() rounds away would be lost at each try: at rate 500, tries 1 ms apart would
    // gain 1 * 500 / 1000 = 0 each.
    _all = Bucket{all - 1000, now};
    _perAddr[addr] = Bucket{mine - 1000, now};
    // An address whose bucket filled up again is as good as one never seen.
    if (_perAddr.size() > 1024)
        for (auto a = _perAddr.begin(); a != _perAddr.end();)
            a = level(a->second, now, _addrRate, _addrCap) >= _addrCap ? _perAddr.erase(a) : std::next(a);
    return true;
}

namespace {
// Ms until a bucket holding have thousandths, filled at rate thousandths a second, holds a whole start.
long long untilWhole(long long have, long long rate) {
    if (have >= 1000) return 0;
    // Rounded up, so that a start is whole when the wait ends. Having 400 at rate 700 gives (600 *
    // 1000 + 699) / 700 = 858 ms: after 857 level() adds only 599, after 858 it adds 600. A rate
    // of 0 would divide by zero, so a fixed hour is returned.
    return rate > 0 ? ((1000 - have) * 1000 + rate - 1) / rate : 3600000LL;
}
}  // namespace

long long StartRate::waitAllMs(long long now) const {
    return untilWhole(level(_all, now, _rate, _cap), _rate);
}

// The longer of the two waits, since take() needs both buckets. An address not in the map adds
// none, just as take() counts it as full.
long long StartRate::waitMs(uint32_t addr, long long now) const {
    long long w = waitAllMs(now);
    auto it = _perAddr.find(addr);
    if (it != _perAddr.end())
        w = std::max(w, untilWhole(level(it->second, now, _addrRate, _addrCap), _addrRate));
    return w;
}

// ---------------------------------------------------------------------------------------------
// StreamConnector

StreamConnector::StreamConnector(StreamConnectorListener* l, X509* cert, EVP_PKEY* key)
    : _listener(l),
      _fd(-1),
      _ctx(NULL),
      _listenQueue(25),
      _thread(NULL),
      _starter(NULL),
      _freshStarts(kFreshStartsPerSecond, kFreshStartBurst, kFreshStartsPerAddress, kFreshAddressBurst),
      _knownStarts(kKnownStartsPerSecond, kKnownStartBurst, kKnownStartsPerAddress, kKnownAddressBurst),
      _pick(std::random_device()()) {
    comsIgnoreSigpipe();
    snprintf(_name, sizeof _name, "X-");
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    // _traceName is handed over by address. bind() later rewrites the same array, so the trace
    // callback then gets the name with the port without a new context.
    _ctx = serverContext(cert, key, "StreamConnector", true, _traceName);
    if (_ctx && cert && _debug_coms <= TRACE) {
        CLOG(TRACE, "StreamConnector: SSL context created with certificate: ");
        dumpCert(cert);
    }
}

StreamConnector::~StreamConnector() {
    if (_fd >= 0) ::close(_fd);
    SSL_CTX_free(_ctx);
}

int StreamConnector::bind(const char* port) {
    static const ListenTexts texts = {"%s: socket() failed", "%s: getservbyname() failed.",
                                      "%s: Socket still in use... Will retry", "%s: Unable to bind() to port",
                                      "%s: Unable to listen() to port"};
    snprintf(_name, sizeof _name, "X-%s", port);
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    CLOG(INFO, "%s: binding to port: %s", _name, port);
    log(0, "StreamConnector: binding to port: %s", port);
    int r = comsBindWithRetry(
        [&](int, bool last) {
            return comsListenAttempt(&_fd, port, _name, _listenQueue, false, last, texts);
        },
        0, port);
    // A stop asked for during the wait is told apart from a failure.
    if (r != 0) return r == COMS_BIND_STOPPED ? r : -1;
    // The threads start only once _fd is listening, because runListen() returns at once on a
    // negative _fd.
    _starter = new StreamStartThread(this);
    _starter->start();
    _thread = new StreamListenThread(this);
    _thread->start();
    return 0;
}

namespace {
// Links taken from the listen queue at one wake.
const int kAcceptsPerWake = 64;
// A TLS record's header: its type, version and length.
const int kRecordHeader = 5;
const unsigned char kHandshakeRecord = 0x16;

// Poll wakes for reading only once this many bytes wait (or the peer closed): a peer trickling its
// hello costs no wake per byte.
void wakeAt(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }
}  // namespace

// Returns true to ask for another call, also after turning a link away, and false when the queue
// is empty or accepting failed.
bool StreamConnector::acceptOne(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places,
                                long long now) {
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    int fd = accept4(_fd, (struct sockaddr*)&sa, &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int en = errno;
        if (en == EAGAIN || en == EWOULDBLOCK || en == EINTR) return false;
        if (en == EBADF || en == EINVAL || en == ENOTSOCK || en == EOPNOTSUPP) {
            CLOGE(ERROR, en, "%s: stream socket accept failed unexpectedly", _name);
            ::close(_fd);
            // Makes runListen() return: these errors mean that the listening socket itself is
            // unusable, so another try would only repeat them.
            _fd = -1;
            return false;
        }
        // Out of descriptors or memory, or a client that gave up: pause, then serve the others.
        CLOGE(WARNING, en, "%s: stream socket accept failed, retrying", _name);
        usleep(100000);
        return false;
    }
    // Kept in network byte order, so the log lines can put it straight back into an in_addr.
    uint32_t addr = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    bool known = _listener && _listener->knownPeer(dotted);
    // Nothing a waiting link sent earns it its place, and no worker checks any of them.
    int victim = -1;
    AdmissionPlaces<int>::Verdict v = places.admit(addr, known, nullptr, &victim);
    if (v == AdmissionPlaces<int>::kRefuse) {
        ::close(fd);
        int held = 0;
        if (_lines.admit("refused", now, kLineMs, &held))
            log(0,
                "%s: connection from %s refused: %lld connections wait for their first record or their "
                "start, none of them one it may take (%d more since the last such line)",
                _name, dotted, places.held(), held);
        return true;
    }
    if (v == AdmissionPlaces<int>::kTakeVictim) {
        // The descriptor number is the key in both places and waiting, and the kernel may give it
        // to a later link once it is closed, so the victim has to leave both.
        places.release(victim);
        waiting.erase(victim);
        ::close(victim);
        int held = 0;
        if (_lines.admit("taken", now, kLineMs, &held))
            log(0,
                "%s: %lld connections wait for their first words or their start: one, chosen at random, is "
                "closed to make room (%d more since the last such line)",
                _name, places.held(), held);
    }
    wakeAt(fd, kRecordHeader);
    places.add(fd, addr, known);
    waiting[fd] = Waiting{addr, now, known, false};
    return true;
}

// Judges a waiting link without consuming a byte: MSG_PEEK leaves the hello in the socket for the
// handshake to come. It needs the header first and then, with the wake mark raised, the whole
// record. On kReady the caller marks the link for startReady(); on kClose it closes it.
StreamConnector::Outcome StreamConnector::look(int fd, short revents, Waiting& w) {
    // A peer that closed its side, or whose link broke, is worth no process.
    if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return kClose;
    if (w.ready || !(revents & POLLIN)) return kWaits;
    unsigned char h[kRecordHeader];
    ssize_t n = ::recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return kClose;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWaits : kClose;
    if (n < kRecordHeader) return kWaits;
    // High byte first, as on the wire: 0x02 0x00 gives 512, so the link is ready once 5 + 512 =
    // 517 bytes wait.
    int length = (h[3] << 8) | h[4];
    // Only a TLS handshake record opens a stream here.
    if (h[0] != kHandshakeRecord || h[1] != 3 || length == 0 || length > kMaxHelloRecord) {
        int held = 0;
        if (_lines.admit("notls", nowMs(), kLineMs, &held)) {
            char dotted[INET_ADDRSTRLEN] = "";
            struct in_addr a;
            a.s_addr = w.addr;
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            log(0,
                "%s: connection from %s closed: its first words are no TLS hello (%d more since the last "
                "such line)",
                _name, dotted, held);
        }
        return kClose;
    }
    int avail = 0;
    // FIONREAD counts the peeked header too, since it is still unread; the comparison below
    // therefore adds it to the length.
    if (ioctl(fd, FIONREAD, &avail) != 0) return kClose;
    if (avail >= kRecordHeader + length) return kReady;
    wakeAt(fd, kRecordHeader + length);
    return kWaits;
}

// Iterators to fd's entry are dead afterwards, so the expiry loop in runListen() does these steps
// itself and goes on from what erase() returns.
void StreamConnector::closeWaiting(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, int fd) {
    places.release(fd);
    waiting.erase(fd);
    ::close(fd);
}

// Moves ready links to the starting thread's queue until the queue, a budget or the links give
// out. *nextMs is only lowered, towards the soonest time a held-back start may go, so that
// runListen() polls no longer than that.
void StreamConnector::startReady(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, long long now,
                                 long long* nextMs) {
    // The starting thread's queue has a place for each kind: where starts take longer than a rate
    // allows them (a loaded host), one kind's links would otherwise fill it each time it has room,
    // and the other kind's would wait out their time.
    for (int known = 1; known >= 0; known--) {
        StartRate& rate = known ? _knownStarts : _freshStarts;
        // Outlives the call, unlike owed and rest: a round may stretch over many wakes, and an
        // address served in it stays behind the others until they have had their turn.
        std::set<uint32_t>& served = _servedInRound[known];
        std::map<uint32_t, std::vector<int>> ready;
        for (auto& w : waiting)
            if (w.second.ready && w.second.known == (known == 1)) ready[w.second.addr].push_back(w.first);
        // By address, each once a round, at random within it: however many links an address holds
        // ready (a local user's behind a known address), another address's link waits one round at
        // most. Neither the oldest link nor the quickest is owed a start.
        std::vector<uint32_t> owed, rest;
        for (auto& a : ready) (served.count(a.first) ? rest : owed).push_back(a.first);
        while (!owed.empty() || !rest.empty()) {
            {
                std::lock_guard<std::mutex> g(_startLock);
                // One kind gets at most half the places. The lock is dropped before a link is
                // chosen, yet the room found cannot vanish: only this thread adds to _starts, and
                // runStarts() only removes. Nothing wakes this thread when room appears, hence the
                // short wait.
                if ((int)_starts.size() >= kMaxQueuedStarts || _queuedOfKind[known] >= kMaxQueuedStarts / 2) {
                    *nextMs = std::min(*nextMs, 50LL);
                    break;
                }
            }
            // The round is over and the addresses served in it may go again. The loop condition
            // means rest is not empty here, so owed.size() - 1 below cannot wrap.
            if (owed.empty()) {
                served.clear();
                owed.swap(rest);
            }
            size_t i = std::uniform_int_distribution<size_t>(0, owed.size() - 1)(_pick);
            uint32_t addr = owed[i];
            owed[i] = owed.back();
            owed.pop_back();
            if (!rate.take(addr, now)) {
                *nextMs = std::min(*nextMs, std::max(1LL, rate.waitMs(addr, now)));
                // None of the others can go either.
                if (rate.waitAllMs(now) > 0) break;
                // Only this address's own bucket is short. It is out of owed for this call but was
                // not entered in served, so the next call still owes it a start.
                continue;
            }
            // A round is at most the waiting links' addresses, however many a flood went through.
            if (served.size() >= (size_t)kMaxWaiting) served.clear();
            served.insert(addr);
            std::vector<int>& links = ready[addr];
            size_t j = std::uniform_int_distribution<size_t>(0, links.size() - 1)(_pick);
            int fd = links[j];
            links[j] = links.back();
            links.pop_back();
            if (!links.empty()) rest.push_back(addr);
            places.release(fd);
            waiting.erase(fd);
            // Undoes the waiting setup before the link changes hands. A wake mark left at, say,
            // 517 bytes would keep a later poll from reporting shorter data, and O_NONBLOCK
            // belongs to the open socket, so it would go along with the descriptor.
            wakeAt(fd, 1);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            std::lock_guard<std::mutex> g(_startLock);
            // From here on fd is runStarts()'s to pass on or close. The count changes under the
            // same lock as the queue, so the two agree.
            _starts.push_back(QueuedStart{fd, known == 1});
            _queuedOfKind[known]++;
            _startWake.notify_one();
        }
    }
}

// Runs without end on the starting thread. The listener is called with _startLock free, so a slow
// start does not keep runListen() from accepting and queueing. This loop closes only the
// descriptors it does not pass to onNewStream().
void StreamConnector::runStarts() {
    for (;;) {
        int fd = -1;
        {
            std::unique_lock<std::mutex> g(_startLock);
            _startWake.wait(g, [this] { return !_starts.empty(); });
            fd = _starts.front().fd;
            _queuedOfKind[_starts.front().known ? 1 : 0]--;
            _starts.pop_front();
        }
        // A peer that went while its start was queued is worth no process either.
        struct pollfd p = {fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            ::close(fd);
            continue;
        }
        if (_listener)
            _listener->onNewStream(fd);
        else
            ::close(fd);
    }
}

// Each turn closes links past their time, polls, judges the links with news, accepts new ones and
// then starts ready ones. waiting and places are locals of this thread, so they need no lock.
void StreamConnector::runListen() {
    std::map<int, Waiting> waiting;
    AdmissionPlaces<int> places(kMaxWaiting, kMaxFreshWaiting, kMaxFreshWaiting);
    std::vector<struct pollfd> fds;
    long long nextStartMs = 1000;
    // Taken only when poll says one waits; a client that went meanwhile must not block the thread.
    fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (_fd < 0) return;
        long long now = nowMs();
        // Past their time, whatever they sent: closed, one line a window in all.
        long long wait = std::min(1000LL, nextStartMs);
        for (auto it = waiting.begin(); it != waiting.end();) {
            // Counted from the accept and not renewed when the hello is complete, so one limit
            // covers both the wait for the first record and the wait for a start. The smallest
            // remainder also caps the poll: with 50 ms from startReady() and 800 left here, it
            // gets 50.
            long long left = it->second.acceptedAt + kFirstWordsWaitMs - now;
            if (left > 0) {
                wait = std::min(wait, left);
                ++it;
                continue;
            }
            places.release(it->first);
            ::close(it->first);
            int held = 0;
            if (_lines.admit(it->second.ready ? "unstarted" : "silent", now, kLineMs, &held)) {
                char dotted[INET_ADDRSTRLEN] = "";
                struct in_addr a;
                a.s_addr = it->second.addr;
                inet_ntop(AF_INET, &a, dotted, sizeof dotted);
                if (it->second.ready)
                    log(0,
                        "%s: connection from %s closed: no start was free for it within %d s (%d more since "
                        "the last such line)",
                        _name, dotted, (int)(kFirstWordsWaitMs / 1000), held);
                else
                    log(0,
                        "%s: connection from %s closed: it said nothing within %d s (%d more since the last "
                        "such line)",
                        _name, dotted, (int)(kFirstWordsWaitMs / 1000), held);
            }
            it = waiting.erase(it);
        }
        fds.clear();
        fds.push_back({_fd, POLLIN, 0});
        // A ready link is watched for its peer's close alone.
        for (auto& w : waiting)
            fds.push_back({w.first, (short)(w.second.ready ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
        int r = poll(fds.data(), fds.size(), (int)std::max(1LL, wait));
        if (r < 0) {
            if (errno != EINTR) usleep(100000);
            continue;
        }
        // Read again because the poll may have slept up to a second, and both new links'
        // acceptedAt and the start budgets go by this value.
        now = nowMs();
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            auto it = waiting.find(fd);
            if (it == waiting.end()) continue;
            Outcome o = look(fd, fds[i].revents, it->second);
            if (o == kClose)
                closeWaiting(waiting, places, fd);
            else if (o == kReady)
                it->second.ready = true;
        }
        // Must follow the loop above: a link closed there frees its number, and a new link given
        // that number would be judged by the old one's revents. The bound on accepts keeps a
        // steady stream of newcomers from holding up expiry and starts.
        if (fds[0].revents & POLLIN)
            for (int n = 0; n < kAcceptsPerWake && acceptOne(waiting, places, now); n++) {
            }
        nextStartMs = 1000;
        // Runs after a poll that timed out as well, because the budgets refill with time and not
        // with events.
        startReady(waiting, places, now, &nextStartMs);
    }
}

// Ends once _fd is negative, as it is after acceptOne() gives up the listening socket.
void StreamListenThread::run() {
    setInitialized();
    _c->runListen();
}

void StreamStartThread::run() {
    setInitialized();
    _c->runStarts();
}
