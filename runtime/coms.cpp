/*
 * Runs TLS 1.2 message links, outgoing and accepted, on one reactor thread, the coms thread.
 * Owners on other threads post connect, send, close, timing and destroy operations to one queue,
 * each holding a lock on its connection until it has run. Reactor events then drive the handshake,
 * the record parser and the write queue. An accepted client sends a type record first, and the
 * connector's listener decides on it. Outcomes reach the owner through listener callbacks on the
 * coms thread, and a requested destroy waits until the connection's locks are gone.
 */
#include "runtime/coms.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "runtime/hooks.h"
#include "runtime/listen_socket.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"

#define CLOG(level, ...) log(_debug_coms, level, 0, 0, __VA_ARGS__)
#define CLOGE(level, err, ...) log(_debug_coms, level, err, 0, __VA_ARGS__)
// Operation arguments are untyped pointer slots: integers and flags go through intptr_t, and both
// ends must agree on the slot order.
#define OP_ARG(op, i) ((op)->args[i])

namespace {

// Equals the largest plaintext of one TLS record, so a single SSL_read can return a whole record;
// doRead also uses it to tell a short record from a full one.
const int kReadBufSize = 16384;
// Pieces below this are gathered into one TLS write (one full record).
const int kGatherSize = 16384;
// A value under this from a peer's C_SETTIMING is broken and replaced by the default.
const int kMinTiming = 100;
// How long a closing or refused connection may spend pushing out what it still owes the peer.
const int kFlushMs = 1000;
// How long a refused connection may stay in M_DRAIN before the lost timer, reused for this, cleans
// it up.
const int kDrainMs = 2000;

// Most significant byte first, whatever the host's byte order: 300 becomes 0, 0, 1, 44. p needs
// four bytes of room.
void putBE32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Each byte is widened to unsigned before its shift, since a promoted int shifted by 24 could
// reach the sign bit.
uint32_t getBE32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

// _debug_coms is a threshold: the lower it is, the more gets through.
bool comsTrace() { return _debug_coms <= TRACE; }
bool comsDebug() { return _debug_coms <= DEBUG; }

// Callers use the difference of two readings, for slow-callback warnings and for the deadline in
// flushBounded. The seconds are widened before the multiplication so that a 32-bit long cannot
// overflow.
long long nowMs() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Kinds of the connection ops. They share one queue so that a connection's operations run in the
// order they were posted (a reply sent before close() goes out before C_CLOSE).
enum { OP_CONNECT = 1, OP_SEND, OP_CLOSE, OP_DESTROY, OP_TIMING, OP_RELEASE };

}  // namespace

// Set by startComsThread before the thread starts and left in place after the thread has been
// joined.
ComsHelper* _comsThread = NULL;
// When true, handshakeDone logs a line about the peer of each completed handshake.
bool Connection::_writeConnectMessages = false;

namespace {
// The coms thread may still be inside OpenSSL while the process exits; OpenSSL's own clean-up at
// exit would free its locks under it. Asked before any other OpenSSL use in the process.
const int kOpenSslNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, NULL);
}  // namespace

// Never destroyed: the coms thread may still be connecting while static objects go at exit.
Resolver* resolver = new ClientResolver();

// ---------------------------------------------------------------------------------------------
// Coms thread and its op targets

namespace {

// Builds a client connection on the coms thread for Connection::create. The slots are read in the
// order create fills them, and the new pointer travels back as the result of the op.
class ConnectionOpTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        return new Connection((const char*)OP_ARG(op, 0), (const char*)OP_ARG(op, 1), (X509*)OP_ARG(op, 2),
                              (EVP_PKEY*)OP_ARG(op, 3), (int)(intptr_t)OP_ARG(op, 4), OP_ARG(op, 5) != NULL);
    }
};

// Runs every asynchronous connection op; the op's lock is released afterwards.
class ConnOpsTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override {
        int kind = (int)(intptr_t)OP_ARG(op, 0);
        // This kind carries a DelayedEvent in slot 1, not a Connection, so it is handled before
        // the cast below and touches no counter or lock.
        if (kind == OP_RELEASE) {
            delete (DelayedEvent*)OP_ARG(op, 1);
            return NULL;
        }
        Connection* c = (Connection*)OP_ARG(op, 1);
        // Counted down before the work, so that a send() made by a callback inside this op finds
        // zero when nothing else waits and can write directly.
        c->_opsQueued--;
        switch (kind) {
            case OP_CONNECT: {
                // A non-zero result is a COMS_ error for the listener. Zero also covers an attempt
                // that still waits for its resolver.
                int r = c->doConnect();
                if (r != 0) c->doConnectFailed(r);
                c->removeLock();
                break;
            }
            case OP_SEND:
                c->doSend((Message*)OP_ARG(op, 2));
                c->removeLock();
                break;
            case OP_CLOSE:
                c->doClose();
                c->removeLock();
                break;
            case OP_TIMING:
                c->doSendTiming();
                c->removeLock();
                break;
            // No removeLock here: doDestroy drops the lock that destroy() took, because it has to
            // weigh the remaining count itself.
            case OP_DESTROY:
                c->doDestroy();
                break;
        }
        return NULL;
    }
};

// Does for Connector::create what ConnectionOpTarget does for connections.
class ConnectorCreateTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        return new Connector((ConnectorListener*)OP_ARG(op, 0), (X509*)OP_ARG(op, 1),
                             (EVP_PKEY*)OP_ARG(op, 2), (int)(intptr_t)OP_ARG(op, 3));
    }
};

// Runs one bind attempt on the coms thread, so that the read event is made there. The result is
// shifted by 10 on its way through the pointer and Connector::bind takes the 10 off again: -1
// travels as 9.
class ConnectorBindTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        Connector* c = (Connector*)OP_ARG(op, 0);
        return (void*)(intptr_t)(c->tryBind((int)(intptr_t)OP_ARG(op, 1), OP_ARG(op, 2) != NULL) + 10);
    }
};

// Filled in by ComsHelper::run on the coms thread before it reports itself initialized.
ConnectionOpTarget* _connTarget = NULL;
ConnOpsTarget* _opsTarget = NULL;
ConnectorCreateTarget* _ct = NULL;
ConnectorBindTarget* _bt = NULL;
std::once_flag _comsOnce;

// Queues one operation for the coms thread. The counter goes up before the op is posted, so that
// send() cannot find zero and overtake it. For a connection op the caller has already taken the
// lock that the op will drop.
void postOp(int kind, void* a, void* b) {
    if (kind != OP_RELEASE) ((Connection*)a)->_opsQueued++;
    DeferredOp* op = new DeferredOp();
    OP_ARG(op, 0) = (void*)(intptr_t)kind;
    OP_ARG(op, 1) = a;
    OP_ARG(op, 2) = b;
    _opsTarget->doExecute(op);
}

// Installed as the stop hook. The flag is set before the nudge, so that the loop woken by it sees
// the request; the join then waits for the last pass. A thread that has not stored its context yet
// is left alone.
void stopComsThread() {
    ComsHelper* t = _comsThread;
    if (!t || !t->_tc) return;
    t->_stop = true;
    t->_tc.load()->nudge();
    t->join();
}

}  // namespace

void ComsHelper::run() {
    // Stored first, because stopComsThread takes a missing context to mean that there is nothing
    // to stop.
    _tc = ThreadContext::get();
    _connTarget = new ConnectionOpTarget();
    _opsTarget = new ConnOpsTarget();
    _ct = new ConnectorCreateTarget();
    _bt = new ConnectorBindTarget();
    setInitialized();
    _tc.load()->addPerf("coms");
    while (!_stop) {
        // Short passes so that a stop request and the later list are seen promptly.
        Reactor::run(1000);
        processLaterList();
    }
    // One more pass for objects that were queued for deletion during the last round of the loop.
    processLaterList();
}

void comsIgnoreSigpipe() {
    // A write to a peer that went away must fail with EPIPE, not end the process.
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the default disposition is replaced, so a handler that the process installed itself
        // stays in force.
        struct sigaction sa;
        if (sigaction(SIGPIPE, NULL, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    });
}

// Called by the entry points that may come first. Concurrent callers wait in call_once until one
// of them has started the thread, and later calls do nothing.
void startComsThread() {
    std::call_once(_comsOnce, [] {
        comsIgnoreSigpipe();
        ComsHelper* t = new ComsHelper();
        // Joined by the stop hook; never deleted, other threads may still look at it.
        t->_deleteOnExit = false;
        // Set before start(), so that the new thread can already recognize itself in onComsThread.
        _comsThread = t;
        qib_hook_stop_coms_thread = stopComsThread;
        t->start();
    });
}

// Tells a caller whether to do its work directly or to post it; false while no coms thread has
// been created.
bool onComsThread() { return _comsThread && DaemonThread::getCurrentThread() == _comsThread; }

// ---------------------------------------------------------------------------------------------
// Small utilities

const char* messageFromError(int code) {
    // Indexed by -code - 1, so the order must follow the codes: -1 gives the first text and -23
    // the last. A new code needs a text here and a wider range below.
    static const char* const texts[] = {
        "Connection refused by server",
        "Unable to allocate a socket",
        "No such host",
        "No such service",
        "Certificate problem",
        "Public/Private Key problem",
        "Unable to connect",
        "Connection refused",
        "Connection reset by peer",
        "Not Connected (lost or closed)",
        "Unexpected end of file",
        "Incomplete message",
        "Missing type in message",
        "Invalid or unexpected type",
        "Missing field in object",
        "Missing field code",
        "Unexpected field code",
        "No translator for this object",
        "Unexpected NULL object",
        "Server did not complete handshake in a timely fashion",
        "Authentication failure",
        "No route to network",
        "No route to host",
    };
    if (code >= -23 && code <= -1) return texts[-code - 1];
    // A code outside the table gives an empty string rather than NULL, so the result can be
    // printed as it is.
    return "";
}

// Milliseconds from b to a, negative when a is the earlier. A negative microsecond part borrows a
// second: 5.100000 minus 3.900000 gives 2 s and -800000 us, which becomes 1 s and 200000 us, so
// 1200.
int tvdiff(struct timeval* a, struct timeval* b) {
    long sec = a->tv_sec - b->tv_sec;
    long usec = a->tv_usec - b->tv_usec;
    if (usec < 0) {
        sec--;
        usec += 1000000;
    }
    return (int)(sec * 1000 + usec / 1000);
}

// Copies what a memory BIO holds into a string the caller frees. The BIO's own data has no
// terminator, hence the extra byte. NULL when memory runs out.
static char* bioText(BIO* b) {
    char* data = NULL;
    long n = BIO_get_mem_data(b, &data);
    char* s = (char*)malloc(n + 1);
    if (!s) return NULL;
    memcpy(s, data, n);
    s[n] = 0;
    return s;
}

void dumpCert(X509* c) {
    if (!c) return;
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return;
    X509_print_ex(b, c, XN_FLAG_MULTILINE, 0);
    char* s = bioText(b);
    BIO_free(b);
    if (s) {
        // Passed as an argument and not as the format, since certificate text may hold percent
        // signs.
        log(0, "%s", s);
        free(s);
    }
}

// Lets the handshake go on whatever the chain check of a client's certificate says. Whether the
// peer is welcome is decided later, by the listener that newConnection asks.
int verify_callback(int, X509_STORE_CTX*) { return 1; }

// Empties this thread's OpenSSL error queue into out, the texts separated by spaces. out must have
// at least one byte.
void comsErrorText(char* out, size_t len) {
    out[0] = 0;
    size_t used = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        // Once out is nearly full the loop still takes the remaining errors without writing them,
        // so that none is left to confuse a later SSL_get_error.
        if (used + 2 >= len) continue;
        if (used) out[used++] = ' ';
        ERR_error_string_n(e, out + used, len - used);
        used = strlen(out);
    }
}

// arg is the name that the connection or the connector registered with the callback. The level is
// checked at each call, so tracing can be switched while links are up.
void comsTraceCallback(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                       void* arg) {
    if (!comsTrace()) return;
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return;
    SSL_trace(write_p, version, content_type, buf, len, ssl, b);
    char* s = bioText(b);
    BIO_free(b);
    if (s) {
        log(0, "%s: %s", arg ? (const char*)arg : "?", s);
        free(s);
    }
}

void comsPinVersion(SSL_CTX* ctx) {
    // TLS 1.3 sends tickets after the handshake, which would re-run the handshake-done actions; and
    // this library has no SSL 3.0 or TLS 1.0/1.1 any more.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_SSLv3);
    // A peer that drops its socket without a close_notify then reads as an ordinary end of stream
    // instead of an SSL error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

// Makes anchor the one certificate that the peer's chain may lead to and turns verification on
// with OpenSSL's own verdict, so a mismatch fails the handshake. On false the context is
// unchanged.
bool comsSetTrustAnchor(SSL_CTX* ctx, X509* anchor) {
    X509_STORE* st = X509_STORE_new();
    if (!st) return false;
    if (X509_STORE_add_cert(st, anchor) != 1) {
        X509_STORE_free(st);
        return false;
    }
    // A pinned leaf certificate is trusted on its own.
    X509_STORE_set_flags(st, X509_V_FLAG_PARTIAL_CHAIN);
    // The context owns the store from here on, so it is not freed after this call.
    SSL_CTX_set_cert_store(ctx, st);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    return true;
}

// Written once under _anonOnce. NULL after the first call of comsAnonymousIdentity means that the
// generation failed, for the rest of the process's life.
static X509* _anonCert = NULL;
static EVP_PKEY* _anonKey = NULL;
static std::once_flag _anonOnce;

// Makes the key first and then a certificate that names itself as issuer. Nothing is published
// until every checked step has worked, so a reader never finds a certificate without its key.
static void makeAnonymousIdentity() {
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    BIGNUM* e = BN_new();
    // The chain stops at the first step that fails, so only the context and the exponent need
    // freeing in the error branch.
    if (!kctx || !e || !BN_set_word(e, RSA_F4) || EVP_PKEY_keygen_init(kctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0) {
        CLOG(ERROR, "Unable to generate big number for keys");
        EVP_PKEY_CTX_free(kctx);
        BN_free(e);
        return;
    }
    EVP_PKEY_CTX_free(kctx);
    // The set1 call took a copy of the exponent, so e is still ours to free.
    BN_free(e);
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    bool ok = x && name;
    if (ok) {
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1,
                                        0) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"LoginRequest", -1,
                                        -1, 0);
        if (!ok) CLOG(ERROR, "%s: LoginRequest was unable to assign a certificate name", "anonymous");
    }
    if (ok) {
        // X.509 versions count from zero: 2 stands for version 3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), (long)time(NULL));
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        // 315360000 seconds are 3650 days of 86400 seconds, counted from now.
        X509_gmtime_adj(X509_getm_notAfter(x), 315360000L);
        // Subject and issuer are the same name and the certificate is signed with its own key.
        // Signing comes last because it covers all the fields set before.
        ok = X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) &&
             X509_sign(x, key, EVP_sha256()) > 0;
        if (!ok) CLOG(ERROR, "Unable to generate certificate for anonymous connection");
    }
    // Both set calls copied the name, so it is freed on the good path as well.
    X509_NAME_free(name);
    if (!ok) {
        X509_free(x);
        EVP_PKEY_free(key);
        return;
    }
    _anonCert = x;
    _anonKey = key;
}

// The first caller pays for the key generation and concurrent ones wait for it. Each successful
// call adds a reference to both objects, which the caller has to free.
bool comsAnonymousIdentity(X509** cert, EVP_PKEY** key) {
    std::call_once(_anonOnce, makeAnonymousIdentity);
    if (!_anonCert || !_anonKey) return false;
    X509_up_ref(_anonCert);
    EVP_PKEY_up_ref(_anonKey);
    *cert = _anonCert;
    *key = _anonKey;
    return true;
}

// Partial and moving writes for the write queue; no automatic retry, the loop waits instead. Read-ahead
// lets one read take whatever the socket holds rather than a record header and body apart; every read
// runs until TLS wants more, so nothing waits in its buffer unseen by the loop.
static void setTransportModes(SSL_CTX* ctx) {
    // Moving buffers are needed because a retry may offer the same bytes from a queued copy, at
    // another address than the first attempt.
    SSL_CTX_set_mode(
        ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    // 4 * 16384 + 1024 makes 66560 bytes, so one read from the socket can take in several records.
    SSL_CTX_set_default_read_buffer_len(ctx, 4 * 16384 + 1024);
}

// A missing name leaves an empty string, so the result can be logged either way.
static void oneLine(X509_NAME* n, char* out, size_t len) {
    out[0] = 0;
    if (n) X509_NAME_oneline(n, out, (int)len);
}

// Finds the connection through ex-data slot 0, which startAccept and doConnect fill before the
// handshake starts.
static void stateCallback(const SSL* ssl, int where, int ret) {
    Connection* c = (Connection*)SSL_get_ex_data(ssl, 0);
    const char* name = c ? c->_connName : "?";
    if (where & SSL_CB_LOOP) {
        const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                           : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                     : "Undefined";
        CLOG(DEBUG, "%s: StateCallback: %s:%s", name, side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        CLOG(DEBUG, "%s: SSL alert %s:%s:%s", name, (where & SSL_CB_READ) ? "read" : "write",
             SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    }
}

// ---------------------------------------------------------------------------------------------
// Resolver

void ClientResolver::resolve(const char* host, Connection* c) {
    // Blocks in getaddrinfo and answers from inside this call, which doConnect allows for with
    // _inDoConnect. Only IPv4 is asked for, and the first address is taken.
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, NULL, &hints, &res) != 0 || !res) {
        // A failure has to be reported as well, since the connection goes on only when it gets an
        // answer.
        c->resolveComplete(0, COMS_NO_HOST);
        return;
    }
    // Stays in network byte order; doConnect puts it into sin_addr as it is.
    unsigned a = ((struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    c->resolveComplete(a, 0);
}

// ---------------------------------------------------------------------------------------------
// Connection: construction and lifetime

Connection* Connection::create(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type) {
    // NULL without a host or a port. The connection is built on the coms thread, directly when
    // called from there, otherwise through an op whose result this call waits for; that is why the
    // op can live on the stack.
    if (!host || !port) return NULL;
    startComsThread();
    if (!key) {
        // Made here, on the caller's thread, so the coms thread never pays for the key generation.
        X509* c;
        EVP_PKEY* k;
        if (comsAnonymousIdentity(&c, &k)) {
            // Only the generation was wanted here. The shared pair stays, and doConnect takes
            // references of its own.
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
    return (Connection*)_connTarget->doExecute(&op);
}

// Defaults for fields that the initializer lists leave out. The client constructor stores its own
// connectionType and _flag afterwards, so this has to run first.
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
    c->_connected = false;
    c->_flag = false;
}

// Client side: copies the names and settles the flags; the socket comes with doConnect. No
// reference is taken to cert and key, so the owner must keep them alive until the connect has run.
Connection::Connection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type, bool flag)
    : _host(NULL),
      _port(strdup(port)),
      _peerAddr(NULL),
      _client(true),
      _forceV0(false),
      _cert(cert),
      _key(key),
      _anonCert(NULL),
      _anonKey(NULL),
      _trustAnchor(NULL),
      _connector(NULL),
      _fd(-1),
      _ctx(NULL),
      _ssl(NULL),
      _mode(M_IDLE),
      _readEvent(NULL),
      _writeEvent(NULL),
      _hbTimer(NULL),
      _lostTimer(NULL),
      _timingEnabled(false),
      _handshakeFinished(false),
      _refused(false),
      _closing(false),
      _cleanupCalled(false),
      _inDtor(false),
      _deleted(false),
      _accepted(false),
      _destroyInCallback(false),
      _destroyAsked(false),
      _waitingDestroy(false),
      _laterQueued(false),
      _warnedQueue(false),
      _inCallback(0),
      _writing(0),
      _deferErrors(0),
      _resolved(false),
      _inDoConnect(false),
      _resolvePending(false),
      _address(0),
      _resolveError(0),
      _inMsg(NULL),
      _rcvCode(0),
      _rcvNeed(0),
      _rcvHave(0),
      _readBuf(NULL),
      _sent(0),
      _received(0),
      _queued(0),
      _info(NULL),
      _locks(0),
      _listenerCalls(0) {
    initCommon(this);
    _opsQueued = 0;
    connectionType = type;
    _flag = flag;
    size_t hl = strlen(host);
    // The suffix :v0 on the host forces the plain C_TYPE greeting. For box:v0 the length is 6, so
    // the 3 characters of box are kept; at least one character must stand before the suffix.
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

// Server side: takes over the accepted descriptor, which cleanup closes. There is nothing to
// resolve. The mode turns to M_ACCEPT when handleTlsError finds that the first handshake step has
// to wait.
Connection::Connection(Connector* cr, int fd, const char* peer)
    : _host(NULL),
      _port(NULL),
      _peerAddr(strdup(peer)),
      _client(false),
      _forceV0(false),
      _cert(NULL),
      _key(NULL),
      _anonCert(NULL),
      _anonKey(NULL),
      _trustAnchor(NULL),
      _connector(cr),
      _fd(fd),
      _ctx(NULL),
      _ssl(NULL),
      _mode(M_READ),
      _readEvent(NULL),
      _writeEvent(NULL),
      _hbTimer(NULL),
      _lostTimer(NULL),
      _timingEnabled(false),
      _handshakeFinished(false),
      _refused(false),
      _closing(false),
      _cleanupCalled(false),
      _inDtor(false),
      _deleted(false),
      _accepted(false),
      _destroyInCallback(false),
      _destroyAsked(false),
      _waitingDestroy(false),
      _laterQueued(false),
      _warnedQueue(false),
      _inCallback(0),
      _writing(0),
      _deferErrors(0),
      _resolved(true),
      _inDoConnect(false),
      _resolvePending(false),
      _address(0),
      _resolveError(0),
      _inMsg(NULL),
      _rcvCode(0),
      _rcvNeed(0),
      _rcvHave(0),
      _readBuf(NULL),
      _sent(0),
      _received(0),
      _queued(0),
      _info(NULL),
      _locks(0),
      _listenerCalls(0) {
    initCommon(this);
    _opsQueued = 0;
    snprintf(_connName, sizeof _connName, "S-%s", peer);
    memset(&_lastRead, 0, sizeof _lastRead);
}

// Second step after the constructor. If no SSL object can be made, cleanup also queues the
// connection for deletion, as a link nobody has accepted and nobody has locked.
void Connection::startAccept() {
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
    // The events must exist before the first handshake step, because handleTlsError switches the
    // write event on.
    startEvents();
    handshakeStep();
}

// Needs _fd and _mode settled, since both decide how the events start.
void Connection::startEvents() {
    _readEvent = new FdEvent(this, _fd, FdEvent::READ);
    _writeEvent = new FdEvent(this, _fd, FdEvent::WRITE);
    // A client waits for writability first, which is how a non-blocking connect reports its end.
    // An accepted link has nothing to write yet.
    _writeEvent->enabled(_mode == M_CONNECT);
    _hbTimer = new TimerEvent(this);
    _lostTimer = new TimerEvent(this);
    // Until C_ENABLE_TIMING has arrived the defaults count, whatever setTiming has stored.
    _hbTimer->set(_timingEnabled ? _t_heartbeat.load() : T_HEARTBEAT);
    _lostTimer->set(_timingEnabled ? _t_lost.load() : T_LOST);
}

// cleanup(true) leaves out the thread check and the request for deletion, and repeats nothing if
// the connection was cleaned up before. The events are deleted after it, because it still switches
// them off.
Connection::~Connection() {
    _deleted = true;
    CLOG(DEBUG, "%s: ~Connection", _connName);
    _inDtor = true;
    cleanup(true);
    delete _readEvent;
    delete _writeEvent;
    delete _hbTimer;
    delete _lostTimer;
    X509_free(_anonCert);
    EVP_PKEY_free(_anonKey);
    free(_info);
}

// Holds off the deletion in doDestroy while an operation or another holder still needs the
// connection. Each call needs one removeLock, or one doDestroy.
void Connection::addLock() {
    CriticalSection s(_cb);
    if (_deleted) _qibrane_assert("!_deleted", __FILE__, __LINE__);
    if (_locks < 0) _qibrane_assert("_locks > 0", __FILE__, __LINE__);
    _locks++;
    CLOG(DEBUG, "%s: connection add lock count: %d", _connName, _locks);
}

// When the last lock goes and a destroy was put off because of it, the destroy is posted again
// with a fresh lock that doDestroy will drop. Count and flag are read together under _cb, the lock
// under which doDestroy sets the flag.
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
        postOp(OP_DESTROY, this, NULL);
    }
}

// Asks for deletion from any thread; the caller must not use c afterwards. The listener is
// detached first, so off the coms thread no callback is running, and none can start, once this
// returns.
void Connection::destroy(Connection* c) {
    if (!c) return;
    c->addLock();
    CLOG(DEBUG, "%s: destory() called", c->_connName);
    c->letGoOfListener();
    // Asked from inside one of its own callbacks: the reader stops as soon as the callback returns.
    if (onComsThread() && c->_inCallback > 0) c->_destroyAsked = true;
    postOp(OP_DESTROY, c, NULL);
}

// Hands the event over to the coms thread, which deletes it, so that the deletion cannot run
// beside that thread's own work.
void Connection::releaseDelayedEvent(DelayedEvent* e) {
    if (!e) return;
    startComsThread();
    postOp(OP_RELEASE, e, NULL);
}

// Given to deleteLater by laterDelete; p must be the Connection itself.
void connectionDeleteFn(void* p) {
    Connection* c = (Connection*)p;
    CLOG(DEBUG, "%s: connection deleted", c->_connName);
    delete c;
}

// Both doDestroy and cleanup may get here for one connection, and the flag keeps it from being
// deleted twice. The deletion is put off because methods further up the stack may still touch the
// object.
void Connection::laterDelete() {
    if (_laterQueued) return;
    _laterQueued = true;
    _comsThread->deleteLater(this, connectionDeleteFn);
}

// Does the work of OP_DESTROY and drops that op's lock: a last push for queued output, then
// cleanup, then the deletion unless a callback is running or locks remain.
void Connection::doDestroy() {
    if (!_wq.empty()) {
        if (_warnedQueue)
            log(0, "%p: Warning: write queue head is still not null after T_HEARTBEAT", (void*)this);
        else
            log(0, "%p: Warning: write queue head is not NULL!!!", (void*)this);
        _warnedQueue = true;
        // A reply queued just before destroy() gets this short time to leave. What is still queued
        // afterwards is dropped by cleanup.
        flushBounded(kFlushMs);
    }
    if (!_cleanupCalled) cleanup();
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
        // Set under the same lock as the look at _locks, so that the removeLock dropping the last
        // one finds the flag and posts the destroy again.
        _waitingDestroy = true;
        if (_locks > 0) {
            CLOG(DEBUG, "%s: Destroy deferred because of locks.", _connName);
            return;
        }
    }
    CLOG(DEBUG, "%s: Destroy calling deleteLater", _connName);
    laterDelete();
}

// Takes the connection down once: events off, TLS and socket gone, buffers and queued messages
// freed. Further calls skip that part and only check whether the deletion is due. It calls no
// listener, so callers report the outcome first.
void Connection::cleanup(bool fromDtor) {
    if (!fromDtor && !onComsThread()) _qibrane_assert("_comsThread->isSameThread()", __FILE__, __LINE__);
    CLOG(DEBUG, "%s: Connection::cleanup() called, _cleanupCalled = %d, _inDtor = %d", _connName,
         _cleanupCalled, _inDtor);
    if (!_cleanupCalled) {
        // Set before anything is freed: methods further up the stack test it before they use _ssl
        // or _fd again.
        _cleanupCalled = true;
        _closing = true;
        _connected = false;
        CLOG(INFO, "%s: Connection cleanup (sent = %lld, received = %lld)", _connName, _sent.load(),
             _received.load());
        if (_readEvent) _readEvent->enabled(false);
        if (_writeEvent) _writeEvent->enabled(false);
        if (_hbTimer) _hbTimer->enabled(false);
        if (_lostTimer) _lostTimer->enabled(false);
        // getConnectionInfo may be reading both on another thread.
        SSL* ssl;
        X509* peer;
        {
            CriticalSection s(_cb);
            ssl = _ssl;
            _ssl = NULL;
            peer = _peerCert;
            _peerCert = NULL;
        }
        // Freed outside the lock; no other thread can reach either through the connection any
        // more.
        SSL_free(ssl);
        X509_free(peer);
        if (_ctx) {
            SSL_CTX_free(_ctx);
            _ctx = NULL;
        }
        // SSL_set_fd does not hand the descriptor over to TLS, so freeing the SSL object left it
        // open.
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
        free(_host);
        free(_port);
        free(_peerAddr);
        _host = _port = _peerAddr = NULL;
        delete _inMsg;
        _inMsg = NULL;
        while (!_wq.empty()) popWrite();
        free(_readBuf);
        _readBuf = NULL;
    }
    // The destructor is already deleting the object, which must not be queued for deletion again.
    if (fromDtor) return;
    bool del = false;
    {
        CriticalSection s(_cb);
        // An accepted socket that no listener took has no owner to call destroy(), so it arranges
        // its own deletion. A client, or a link that was accepted, waits for its owner.
        del = _locks == 0 && (_destroyInCallback || (!_client && !_accepted));
    }
    if (del) laterDelete();
}

// ---------------------------------------------------------------------------------------------
// Connection: operations posted by owners

int Connection::connect() {
    // Returns at once; the outcome comes through the listener. resolveComplete also uses this to
    // take up an attempt that waited for its address.
    addLock();
    postOp(OP_CONNECT, this, NULL);
    return 0;
}

// Takes over m whatever the result. COMS_NOT_CONNECTED means that it was deleted unsent; 0 means
// that it was written or queued, not that the peer has it.
int Connection::send(Message* m) {
    if (_closing || !_connected) {
        delete m;
        return COMS_NOT_CONNECTED;
    }
    // A reply from a callback on the coms thread goes out now instead of waking the loop for it.
    if (onComsThread() && _writing == 0 && _opsQueued.load() == 0) {
        // Errors are held back during the direct write, because a cleanup or a listener call would
        // strike inside the caller's own callback. The conditions above keep this message from
        // overtaking queued operations or landing in the middle of a frame.
        _deferErrors++;
        doSend(m);
        _deferErrors--;
        return 0;
    }
    addLock();
    postOp(OP_SEND, this, m);
    return 0;
}

// Detaches the listener now, then posts the close behind the sends already queued. The object
// remains until destroy().
int Connection::close() {
    letGoOfListener();
    addLock();
    postOp(OP_CLOSE, this, NULL);
    return 0;
}

void Connection::setTiming(int lostMs, int heartbeatMs) {
    {
        CriticalSection s(_cb);
        _t_lost = lostMs;
        _t_heartbeat = heartbeatMs;
    }
    // Before timing is enabled the values are only kept; a client sends them when the server's
    // C_ENABLE_TIMING arrives.
    if (_timingEnabled) {
        addLock();
        postOp(OP_TIMING, this, NULL);
    }
}

// Stored without a reference: set it before connect() and keep the certificate alive until
// doConnect has read it.
void Connection::setTrustAnchor(X509* anchor) { _trustAnchor = anchor; }

// Takes the resolver's answer, from inside resolve() or later. While doConnect is still in that
// part the answer is only stored and doConnect goes on with it; otherwise connect() is posted
// again. Both sides look under _cb, so an answer is neither missed nor handled twice.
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

// Asks the socket itself. The result is -1 and an empty buf when there is no socket, the peer is
// gone or the text does not fit.
int Connection::getPeerAddress(char* buf, size_t len) const {
    if (!buf || len == 0) return -1;
    buf[0] = 0;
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

// The text is built once and lives until the destructor, so the pointer may be kept as long as the
// connection. The empty string given before TLS exists is not stored.
const char* Connection::getConnectionInfo() {
    CriticalSection s(_cb);
    if (_info) return _info;
    if (!_ssl) return "";
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%s-%s, sig: ", SSL_get_version(_ssl), SSL_get_cipher_name(_ssl));
    if (_peerCert) {
        EVP_PKEY* pk = X509_get0_pubkey(_peerCert);
        // The number is the size of the peer's public key: a 2048-bit RSA key in a certificate
        // signed with RSA and SHA-256 gives sha256WithRSAEncryption-2048.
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
    // Prepares the client up to the point where reactor events take over; returns 0 or a COMS_
    // error. It may run twice, first to start the resolver and again with its answer. On an error
    // the objects made so far are left to the cleanup in doConnectFailed.
    if (!_client) return COMS_REFUSED_BY_SERVER;
    // A repeated connect() after the set-up, or one that comes after cleanup, does nothing.
    if (_cleanupCalled || _mode != M_IDLE) return 0;
    {
        CriticalSection s(_cb);
        // Tells a resolver that answers within resolve() not to post a second connect.
        _inDoConnect = true;
    }
    if (!_resolved && !_resolvePending) {
        _resolvePending = true;
        resolver->resolve(_host, this);
    }
    {
        CriticalSection s(_cb);
        _inDoConnect = false;
        // Still waiting is no error: the resolver's answer brings doConnect back.
        if (!_resolved) return 0;
    }
    if (_resolveError) return _resolveError;
    CLOG(DEBUG, "%s: doConnect RESOLVE complete", _connName);

    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx) return COMS_UNABLE_TO_CONNECT;
    comsPinVersion(_ctx);
    setTransportModes(_ctx);
    SSL_CTX_set_msg_callback(_ctx, comsTraceCallback);
    SSL_CTX_set_info_callback(_ctx, stateCallback);
    if (_trustAnchor && !comsSetTrustAnchor(_ctx, _trustAnchor)) return COMS_CERT_PROBLEM;

    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_fd < 0) return COMS_NO_SOCKET;
    int one = 1;
    // Small records such as heartbeats then leave at once instead of waiting for earlier data to
    // be acknowledged.
    setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int port = comsPortNumber(_port);
    if (port < 0) return COMS_NO_SERVICE;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = _address;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    _peerAddr = strdup(dotted);
    // EINPROGRESS is the usual answer on a non-blocking socket. The real outcome shows in the
    // first handshake step, once the socket turns writable.
    if (::connect(_fd, (struct sockaddr*)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        CLOGE(DEBUG, errno, "%s: connect failed", _connName);
        return COMS_UNABLE_TO_CONNECT;
    }

    {
        // getConnectionInfo reads _ssl from other threads, hence the lock around the assignment.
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
    // Without a key the given certificate is passed over too, and the anonymous pair is presented.
    // The references stay in _anonCert and _anonKey for the destructor to free.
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

    // Set before startEvents, which decides by it whether to wait for writability.
    _mode = M_CONNECT;
    startEvents();
    return 0;
}

// Tells the listener first and then frees what doConnect had built.
void Connection::doConnectFailed(int code) {
    noConnect(code);
    if (!_cleanupCalled) cleanup();
}

// Entry point from the reactor. The mode decides whether a ready socket means a handshake step,
// traffic or draining.
void Connection::handleEvent(Event* e) {
    if (_cleanupCalled && _mode != M_DRAIN) return;
    if (e == _hbTimer) {
        onHeartbeat();
    } else if (e == _lostTimer) {
        onLostTimer();
    } else if (e == _writeEvent) {
        // The write event works one shot at a time: an idle socket is nearly always writable, so
        // leaving it on would spin. Whoever still has bytes to send switches it on again.
        _writeEvent->enabled(false);
        switch (_mode) {
            case M_READ:
            case M_WRITE:
                processWriteQueue();
                break;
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

// One try at the handshake. handleTlsError either ends the link or leaves the mode at M_CONNECT or
// M_ACCEPT, so that the next socket event comes back here.
void Connection::handshakeStep() {
    // SSL_get_error also looks at the thread's error queue, so what another connection left there
    // has to go first.
    ERR_clear_error();
    int r = _client ? SSL_connect(_ssl) : SSL_accept(_ssl);
    if (r == 1) {
        // Set before handshakeDone, whose own writes may turn the mode to M_WRITE.
        _mode = M_READ;
        handshakeDone();
        // A failed write in handshakeDone may have cleaned up, and then _ssl is NULL.
        if (_cleanupCalled) return;
        // Application data may have come in with the last handshake flight.
        doRead();
        return;
    }
    handleTlsError(r, _client ? M_CONNECT : M_ACCEPT);
}

// Keeps the peer's certificate, logs it as asked, and on the client sends the greeting and
// C_ENABLE_TIMING. The server stays silent here and waits for the greeting.
void Connection::handshakeDone() {
    if (_handshakeFinished) return;
    _handshakeFinished = true;
    {
        CriticalSection s(_cb);
        // Our own reference, freed by cleanup; NULL when the peer presented no certificate.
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
    // C_TYPE2 is C_TYPE with a version added: the type in bytes 0 to 3, the flag in byte 4, the
    // version in bytes 5 to 8. bodyLength and handleRecord rely on this layout.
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

// Ends what enterCallback began. The counter is how destroy() and doDestroy know that they were
// called from inside a callback. True means that the owner asked for destruction.
bool Connection::leaveCallback() {
    _inCallback--;
    return _destroyAsked || _destroyInCallback;
}

// The owner may free its listener as soon as close() or destroy() returns, so a call counts as
// running from the moment the pointer is read until the listener has returned; both are done under
// the gate that letGoOfListener waits on.
ConnectionListener* Connection::enterListener() {
    _listenerGate.lock();
    ConnectionListener* l = _listener.load();
    // Without a listener nothing is counted, so leaveListener may be called only when a pointer
    // came back.
    if (l) _listenerCalls++;
    _listenerGate.unlock();
    if (l) enterCallback();
    return l;
}

// The connection's own counter is settled before the gate is touched, since an owner waiting there
// goes on as soon as the last call is out.
void Connection::leaveListener() {
    leaveCallback();
    _listenerGate.lock();
    if (--_listenerCalls == 0) _listenerGate.broadcast();
    _listenerGate.unlock();
}

// Clears the pointer so that no new call can start, then waits for running ones. An owner on
// another thread must not hold a lock that its own callbacks need, or the two would wait for each
// other.
void Connection::letGoOfListener() {
    _listenerGate.lock();
    _listener = NULL;
    // On the coms thread a running call is the caller's own: it cannot be waited for, and the
    // caller is inside it, so nothing is freed under it.
    if (!onComsThread()) {
        while (_listenerCalls > 0) _listenerGate.wait();
    }
    _listenerGate.unlock();
}

// Reports an attempt that did not come up. It frees nothing; the callers clean up afterwards.
void Connection::noConnect(int code) {
    ConnectionListener* l = enterListener();
    if (l) {
        l->onNoConnect(this, code);
        leaveListener();
    }
    _connected = false;
}

// Reports the end of a link. A listener that takes more than 100 ms is logged, because the other
// links on the coms thread wait meanwhile.
void Connection::lost() {
    ConnectionListener* l = enterListener();
    if (l) {
        long long t0 = nowMs();
        l->onLost(this);
        long long t = nowMs() - t0;
        if (t > 100) log(0, "%s: LONG onLost: (t = %d)", _connName, (int)t);
        leaveListener();
    }
    _connected = false;
}

void Connection::onHeartbeat() {
    // Armed again first, so that the beat continues even when nothing may be sent this time.
    _hbTimer->set(_timingEnabled ? _t_heartbeat.load() : T_HEARTBEAT);
    if (!_connected || _closing) return;
    // While latency is probed, C_GET_LD takes the place of the heartbeat: any incoming data moves
    // the peer's lost timer, and the reply brings the times. _type2 is set when a C_TYPE2 greeting
    // arrives.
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

// Fires when nothing was read for the lost time, as doRead moves the timer at each readable event.
// In M_DRAIN it is the deadline for the peer to close.
void Connection::onLostTimer() {
    if (_mode == M_DRAIN) {
        cleanup();
        return;
    }
    CLOG(DEBUG, "%s: lost timer.  Connection lost", _connName);
    // A client that has not seen its completion record reports a handshake timeout instead of a
    // loss.
    if (!_client || _connected) {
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
    _connected = false;
    cleanup();
}

// New timings take effect now rather than when the old timers run out.
void Connection::applyTiming() {
    // Before startEvents there are no timers to move, and in M_DRAIN the lost timer holds the
    // drain limit, which must stay.
    if (!_hbTimer || _cleanupCalled || _mode == M_DRAIN) return;
    _hbTimer->set(_t_heartbeat);
    _lostTimer->set(_t_lost);
}

// Stops the parse of the current read when the connection went away or its owner gave it up.
#define PARSE_STOP() (_cleanupCalled || _destroyAsked || _destroyInCallback || _refused)

// Reads until TLS wants more, because read-ahead may hold data that no socket event would
// announce. Payload goes straight into the message, everything else through _readBuf and parse.
void Connection::doRead() {
    if (!_readBuf) _readBuf = (unsigned char*)malloc(kReadBufSize);
    // The lost timer moves once per readable event; moving it per record costs a timer-list insert each.
    _lostTimer->set(_timingEnabled ? _t_lost.load() : T_LOST);
    gettimeofday(&_lastRead, NULL);
    while (!_cleanupCalled && _mode != M_DRAIN) {
        ERR_clear_error();
        // Inside a message's payload TLS decrypts straight into the message, never past its end.
        unsigned char* into = _readBuf;
        int want = kReadBufSize;
        bool direct = false;
        if (_inMsg && !PARSE_STOP()) {
            size_t room = 0;
            char* p = _inMsg->payloadRoom(kReadBufSize, &room);
            if (p) {
                into = (unsigned char*)p;
                want = (int)room;
                direct = true;
            }
        }
        int r = SSL_read(_ssl, into, want);
        CLOG(TRACE, "%s: ssl_read: bufferSize = %d, bytes read = %d", _connName, want, r);
        if (r < 0) {
            // Wanting more input is the usual way out of the loop. The mode passed keeps M_WRITE
            // while output still waits.
            handleTlsError(r, _wq.empty() ? M_READ : M_WRITE);
            if (_mode == M_READ && !_wq.empty()) _mode = M_WRITE;
            break;
        }
        if (r == 0) {
            int err = SSL_get_error(_ssl, r);
            // An end of stream or a system error goes on to the loss report below; a retry request
            // is left to handleTlsError.
            if (err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_SYSCALL && err != SSL_ERROR_SSL) {
                handleTlsError(r, M_READ);
                break;
            }
            if (err == SSL_ERROR_SSL) {
                handleTlsError(r, M_READ);
                break;
            }
            CLOG(DEBUG, "%s: Zero byte successful read.  SSL connection closed.", _connName);
            // A client that never got its completion record was not up, so it reports a failed
            // connect instead of a loss.
            if (_connected || !_client)
                lost();
            else
                noConnect(COMS_NOT_CONNECTED);
            _connected = false;
            cleanup();
            break;
        }
        _received += r;
        if (direct)
            receivedPayload(r);
        else
            parse(_readBuf, (size_t)r);
        // A record shorter than the largest ends what the peer wrote at once: with nothing left in TLS's
        // buffer the socket is most likely empty, and the loop's next poll says so without a failing read.
        if (r < want && r < kReadBufSize && !_cleanupCalled && !SSL_has_pending(_ssl)) break;
    }
    // Records handled above may have queued replies, and a write that waited for input may be able
    // to go on now.
    if (!_cleanupCalled && _mode != M_DRAIN && !_wq.empty()) processWriteQueue();
}

// Length of the fixed body after the code byte. Zero stands for records without a body and for
// unknown codes alike, so a new record is skipped properly by older peers only if it has no body.
// The longest, 16 bytes, must fit _rcvBody.
int Connection::bodyLength(int code) {
    switch (code) {
        case C_TYPE:
            return 5;
        case C_TYPE2:
            return 9;
        case C_SETTIMING:
            return 8;
        case C_COMPLETE2:
            return 4;
        case C_GET_LD:
            return 8;
        case C_LD_REPLY:
            return 16;
    }
    return 0;
}

// Splits a byte stream that may be cut anywhere; _inMsg and _rcvCode carry the position over to
// the next call. If a read ends after 3 of the 8 bytes of C_SETTIMING, _rcvHave stays at 3 and the
// next call takes the missing 5.
void Connection::parse(const unsigned char* p, size_t n) {
    while (n > 0 && !PARSE_STOP()) {
        if (_inMsg) {
            CLOG(DEBUG, "%s: Processing payload of %d bytes", _connName, (int)n);
            size_t left = n;
            // read lowers left to what it did not use, so n - left bytes were consumed. 1 means
            // that the message is complete, a negative result that the frame is broken.
            int r = _inMsg->read(p, left);
            p += n - left;
            n = left;
            if (r < 0) {
                // The stream cannot be parsed past a broken frame: the link is dropped.
                delete _inMsg;
                _inMsg = NULL;
                if (_connected || !_client)
                    lost();
                else
                    noConnect(COMS_NOT_CONNECTED);
                _connected = false;
                cleanup();
                return;
            }
            if (r == 1) {
                Message* m = _inMsg;
                // Cleared before the delivery: the listener may keep m, and cleanup must not free
                // it as an unfinished message.
                _inMsg = NULL;
                deliver(m);
                if (PARSE_STOP()) break;
            }
            continue;
        }
        if (_rcvCode) {
            size_t take = (size_t)(_rcvNeed - _rcvHave);
            if (take > n) take = n;
            memcpy(_rcvBody + _rcvHave, p, take);
            _rcvHave += (int)take;
            p += take;
            n -= take;
            if (_rcvHave == _rcvNeed) {
                int code = _rcvCode;
                // Cleared first, so that the next byte is taken as a record code again.
                _rcvCode = 0;
                handleRecord(code, _rcvBody);
            }
            continue;
        }
        int code = *p++;
        n--;
        if (code == C_MESG) {
            CLOG(TRACE, "%s: received C_MESG", _connName);
            _inMsg = new Message();
            continue;
        }
        int bl = bodyLength(code);
        if (bl > 0) {
            _rcvCode = code;
            _rcvNeed = bl;
            _rcvHave = 0;
            continue;
        }
        handleRecord(code, NULL);
    }
    // The owner gave the connection up inside a callback, so the rest of the input is dropped.
    if (_destroyAsked || _destroyInCallback) {
        if (!_cleanupCalled) cleanup();
    }
}

// n payload bytes were read straight into the message being received.
void Connection::receivedPayload(int n) {
    CLOG(DEBUG, "%s: Processing payload of %d bytes", _connName, n);
    // 1 means that these were the last bytes of the payload. The message is detached before the
    // delivery, as in parse.
    if (_inMsg->payloadAdded((size_t)n) == 1) {
        Message* m = _inMsg;
        _inMsg = NULL;
        deliver(m);
    }
    if (_destroyAsked || _destroyInCallback) {
        if (!_cleanupCalled) cleanup();
    }
}

// The listener's answer settles who owns m: 0 leaves it here to be deleted, 1 means that the
// listener took it over. Without a listener it counts as 0.
void Connection::deliver(Message* m) {
    ConnectionListener* l = enterListener();
    int r = 0;
    if (l) {
        long long t0 = comsDebug() ? nowMs() : 0;
        r = l->onReceive(this, m);
        leaveListener();
        if (comsDebug()) {
            long long t = nowMs() - t0;
            if (t > 1000) log(0, "%s: LONG onReceive: t = %d, type = %d", _connName, (int)t, m->type);
        }
    }
    if (r == 0) {
        delete m;
    } else if (r != 1) {
        log(0, "WARNING: unexpected return from onReceive");
    }
}

// Acts on one complete record. body is NULL for a record without one and otherwise holds
// bodyLength(code) bytes.
void Connection::handleRecord(int code, const unsigned char* body) {
    switch (code) {
        case C_HB:
            CLOG(DEBUG, "%s: received C_HB", _connName);
            break;
        case C_TYPE:
        case C_TYPE2: {
            // The greeting counts once and only on the accepting side; a repeated one must not ask
            // the listener again.
            if (_client || _accepted || _refused || _connected) break;
            int type = (int)getBE32(body);
            if (code == C_TYPE2) {
                typeVer = (int)getBE32(body + 5);
                _type2 = true;
                CLOG(DEBUG, "%s: received C_TYPE2 (type = %d, typeVer = %d)", _connName, type, typeVer);
            } else {
                typeVer = 0;
                CLOG(DEBUG, "%s: received C_TYPE (type = %d)", _connName, type);
            }
            _flag = body[4] != 0;
            connectionType = type;
            dispatchNew(type);
            break;
        }
        // An orderly close by the peer reaches the listener as onClosed, not as a loss.
        case C_CLOSE: {
            CLOG(TRACE, "%s: received C_CLOSE", _connName);
            ConnectionListener* l = enterListener();
            if (l) {
                l->onClosed(this);
                leaveListener();
            }
            _connected = false;
            cleanup();
            break;
        }
        case C_COMPLETE:
        case C_COMPLETE2: {
            // Only a client waits for this, and a second completion must not announce the
            // connection again.
            if (!_client || _connected) break;
            if (code == C_COMPLETE) {
                CLOG(TRACE, "%s: received C_COMPLETE", _connName);
                serverVersion = 0;
            } else {
                serverVersion = (int)getBE32(body);
                CLOG(DEBUG, "%s: received C_COMPLETE2 (serverVersion = %d)", _connName, serverVersion);
            }
            _connected = true;
            ConnectionListener* l = enterListener();
            if (l) {
                l->onConnectComplete(this);
                leaveListener();
            }
            break;
        }
        case C_AUTHFAIL:
            if (!_client) break;
            CLOG(TRACE, "%s: received C_AUTHFAIL", _connName);
            noConnect(COMS_AUTH_FAILURE);
            // The refusal is the outcome; the server's close that follows is no loss to report.
            cleanup();
            break;
        case C_ENABLE_TIMING:
            CLOG(TRACE, "%s: received C_ENABLE_TIMING", _connName);
            // Answering only the first one keeps the two sides from echoing it for ever: the
            // client opens, the server echoes, and the client replies with its C_SETTIMING.
            if (_timingEnabled) break;
            _timingEnabled = true;
            applyTiming();
            if (!_client) {
                writeRecord(C_ENABLE_TIMING);
            } else {
                doSendTiming();
            }
            break;
        case C_SETTIMING: {
            int lostMs = (int)getBE32(body);
            int hbMs = (int)getBE32(body + 4);
            CLOG(DEBUG, "%s: received C_SETTIMING (_t_lost = %d, _t_heartbeat = %d)", _connName, lostMs,
                 hbMs);
            {
                CriticalSection s(_cb);
                // 50 is replaced by the default and 5000 is kept. A value beyond the int range
                // turns negative in the cast above and is replaced as well.
                _t_lost = lostMs < kMinTiming ? T_LOST : lostMs;
                _t_heartbeat = hbMs < kMinTiming ? T_HEARTBEAT : hbMs;
            }
            if (_timingEnabled) applyTiming();
            break;
        }
        case C_GET_LD: {
            CLOG(DEBUG, "%s: got C_GET_LD, replying with C_LD_REPLY", _connName);
            unsigned char reply[16];
            // The peer's own time goes back as the first half, so it need not remember what it
            // sent.
            memcpy(reply, body, 8);
            struct timeval tv;
            gettimeofday(&tv, NULL);
            putBE32(reply + 8, (uint32_t)tv.tv_sec);
            putBE32(reply + 12, (uint32_t)tv.tv_usec);
            writeRecord(C_LD_REPLY, reply, 16);
            break;
        }
        case C_LD_REPLY: {
            struct timeval t1, t2, t3;
            t1.tv_sec = (time_t)getBE32(body);
            t1.tv_usec = (suseconds_t)getBE32(body + 4);
            t2.tv_sec = (time_t)getBE32(body + 8);
            t2.tv_usec = (suseconds_t)getBE32(body + 12);
            gettimeofday(&t3, NULL);
            // t1 is when we asked, t2 the peer's clock at its answer, t3 now. With t3 - t1 = 40 ms
            // the latency is 20; with t3 - t2 = 50 the drift is 50 - 20 = 30.
            _latency = tvdiff(&t3, &t1) / 2;
            int d = tvdiff(&t3, &t2);
            _drift = d - _latency > 0 ? d - _latency : d;
            CLOG(DEBUG,
                 "%s: received C_GET_LD reply (t1 = %d.%06d, t2 = %d.%06d, _latency = %d, _drift = %d)",
                 _connName, (int)t1.tv_sec, (int)t1.tv_usec, (int)t2.tv_sec, (int)t2.tv_usec, _latency,
                 _drift);
            break;
        }
        default:
            // Unknown codes are skipped so that newer peers can add records.
            break;
    }
}

// Asks the connector's listener about a client that has named its type, and answers with a
// completion record or with C_AUTHFAIL.
void Connection::dispatchNew(int type) {
    // Set before the listener is asked, because send() turns messages away while it is false.
    _connected = true;
    CLOG(DEBUG, "%s: Dispatching new connection", _connName);
    enterCallback();
    bool ok = _connector ? _connector->newConnection(this, type) : false;
    leaveCallback();
    CLOG(DEBUG, "%s: New connection returns %d", _connName, ok);
    // The connection may have been cleaned up during the call, and then there is nothing left to
    // answer on.
    if (_cleanupCalled) return;
    if (!ok) {
        CLOG(DEBUG, "%s: authorization failed. Sending C_AUTHFAIL", _connName);
        _connected = false;
        writeRecord(C_AUTHFAIL);
        _refused = true;
        // With the refusal already written the closing starts now; otherwise processWriteQueue
        // starts it when the queue has emptied.
        if (!_cleanupCalled && _wq.empty()) beginRefusedClose();
        return;
    }
    // From here on the link has an owner who must call destroy(); cleanup no longer takes it for
    // an orphan.
    _accepted = true;
    // The answer follows the greeting: a client that gave a version gets the server's version
    // back, the others get the bare record.
    if (typeVer > 0) {
        CLOG(DEBUG, "%s: sending C_COMPLETE2 (serverVersion = %d)", _connName, serverVersion);
        unsigned char b[4];
        putBE32(b, (uint32_t)serverVersion);
        writeRecord(C_COMPLETE2, b, 4);
    } else {
        CLOG(DEBUG, "%s: sending C_COMPLETE", _connName);
        writeRecord(C_COMPLETE);
    }
}

// A refused client must read C_AUTHFAIL before the link goes: close_notify, half-close, then read
// whatever it still sends until it closes or a short time passes.
void Connection::beginRefusedClose() {
    if (_cleanupCalled || _mode == M_DRAIN) return;
    if (_ssl) SSL_shutdown(_ssl);
    ::shutdown(_fd, SHUT_WR);
    // Read events now go to drain(), which reads past TLS. The lost timer becomes the deadline,
    // and applyTiming leaves it alone in this mode.
    _mode = M_DRAIN;
    _hbTimer->enabled(false);
    _writeEvent->enabled(false);
    _lostTimer->set(kDrainMs);
}

// Throws away what the refused client still sends. Closing a socket with unread data can make the
// kernel send a reset, which could cost the client the C_AUTHFAIL it has not read yet.
void Connection::drain() {
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(_fd, buf, sizeof buf, 0);
        if (r > 0) continue;
        // Nothing more for now; the next read event continues. An end of stream or another error
        // finishes the link.
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        cleanup();
        return;
    }
}

// Checked again, since the link may have gone down between send() and this op. m must be freed
// here in that case.
void Connection::doSend(Message* m) {
    if (_cleanupCalled || _closing || !_ssl) {
        delete m;
        return;
    }
    sendMessage(m);
}

void Connection::doClose() {
    if (_connected && !_closing && !_cleanupCalled) {
        CLOG(DEBUG, "%s: sending C_CLOSE", _connName);
        writeRecord(C_CLOSE);
        // Set after the record has been handed over. It stops sends and heartbeats but not
        // reading, so the link lives on until the peer closes or the lost timer fires.
        _closing = true;
    }
}

// Applies the stored values to our own timers and sends them to the peer, so that both ends work
// with the same pair.
void Connection::doSendTiming() {
    if (_cleanupCalled || !_ssl) return;
    int lostMs, hbMs;
    {
        CriticalSection s(_cb);
        // Copied together under the lock, so that setTiming cannot change one value between the
        // two reads.
        lostMs = _t_lost;
        hbMs = _t_heartbeat;
    }
    CLOG(DEBUG, "%s: setTiming() sending C_SET_TIMING. lost = %d, hb = %d", _connName, lostMs, hbMs);
    applyTiming();
    unsigned char b[8];
    putBE32(b, (uint32_t)lostMs);
    putBE32(b + 4, (uint32_t)hbMs);
    writeRecord(C_SETTIMING, b, 8);
}

void Connection::writeRecord(int code, const unsigned char* body, int len) {
    // The code byte and the longest body, 16 bytes, make 17. A longer record needs more room here.
    unsigned char b[20];
    b[0] = (unsigned char)code;
    if (len) memcpy(b + 1, body, len);
    writeBytes(b, len + 1);
}

// The counter makes a nested send() take the op queue instead of writing into the middle of this.
// Bytes that cannot leave at once are copied, so data may be a local buffer. -1 means that nothing
// was tried.
int Connection::writeBytes(const void* data, int n) {
    if (_cleanupCalled || !_ssl || n <= 0) return -1;
    _writing++;
    writeOut((const char*)data, n, false);
    _writing--;
    return 0;
}

// Hands n bytes to TLS in one write, or queues what it did not take. borrowed: the bytes belong to
// the message being sent, and true means the queue now refers to them, so the caller must hand the
// message to the queue (or delete it when the connection was cleaned up meanwhile).
bool Connection::writeOut(const char* data, int n, bool borrowed) {
    if (_cleanupCalled || !_ssl || n <= 0) return false;
    // What already waits must leave first, or the peer would get the stream out of order.
    if (!_wq.empty()) {
        CLOG(TRACE, "%s: there is a write queue.  Saved: %d", _connName, n);
        return enqueue(data, n, borrowed);
    }
    ERR_clear_error();
    int r = SSL_write(_ssl, data, n);
    CLOG(TRACE, "%s: ssl_write: s = %d, n = %d", _connName, n, r);
    if (r <= 0) {
        // TLS wants the same bytes again on the retry: they head the queue.
        bool q = enqueue(data, n, borrowed);
        // This may clean up and empty the queue, so the bytes were queued before it, and q still
        // tells the caller that an entry referred to them.
        writeFailed(r);
        return q;
    }
    _sent += r;
    // Partial writes are on: of 20000 bytes TLS may take 16384, and the other 3616 then wait in
    // the queue.
    if (r < n) {
        CLOG(TRACE, "%s: not all bytes were written: %d were saved on the queue (mode = write)", _connName,
             n - r);
        bool q = enqueue(data + r, n - r, borrowed);
        _mode = M_WRITE;
        _writeEvent->enabled(true);
        return q;
    }
    return false;
}

// Small pieces are copied, and gathered into the last piece while it has not been tried yet, so that a
// backlog drains in few TLS writes; a message's large buffers are queued where they are.
bool Connection::enqueue(const char* data, int n, bool borrowed) {
    // Counts entries at their full length; popWrite takes that off when an entry leaves, not as
    // its parts are sent.
    _queued += n;
    if (borrowed) {
        // A capacity of 0 marks bytes that the queue does not own, so popWrite leaves them
        // unfreed.
        _wq.push_back(WriteEntry{(char*)data, n, 0, 0, NULL});
        return true;
    }
    // With more than one entry the last is not the head, which TLS may have tried already and
    // wants back unchanged. A borrowed entry has cap 0, so its room is negative and nothing is
    // added to it.
    if (_wq.size() > 1) {
        WriteEntry& t = _wq.back();
        if (t.cap - t.len >= n) {
            memcpy(t.data + t.len, data, n);
            t.len += n;
            return false;
        }
    }
    // A small piece gets a full buffer so that later ones can join it: a 5-byte record leaves
    // 16379 bytes of room.
    int cap = n < kGatherSize ? kGatherSize : n;
    char* copy = (char*)malloc(cap);
    if (!copy) {
        log(0, "%s: Unable to allocate %d bytes for the write queue", _connName, cap);
        _queued -= n;
        return false;
    }
    memcpy(copy, data, n);
    _wq.push_back(WriteEntry{copy, n, 0, cap, NULL});
    return false;
}

// Inside send()'s direct write, where _deferErrors is set, the connection stays whole and the
// failure is left to the reactor.
void Connection::writeFailed(int r) {
    if (_deferErrors > 0) {
        // Written from inside someone's callback: the write event finds the failure again outside it.
        CLOG(TRACE, "%s: WANT_WRITE %d", _connName, r);
        _mode = M_WRITE;
        _writeEvent->enabled(true);
        return;
    }
    handleTlsError(r, M_WRITE);
}

// Removes the head and frees what it owns. A message hangs on the last entry that refers to its
// buffers, so it goes only after the earlier ones.
void Connection::popWrite() {
    WriteEntry& e = _wq.front();
    _queued -= e.len;
    if (e.cap) free(e.data);
    // Read out before pop_front, which destroys the entry that e refers to.
    Message* m = e.msg;
    _wq.pop_front();
    delete m;
}

// Writes from the head until the queue is empty or the socket is full. An entry stays until its
// last byte is out, so that a retry offers TLS the same bytes.
void Connection::processWriteQueue() {
    if (!_wq.empty()) CLOG(TRACE, "%s: process write queue", _connName);
    _writing++;
    while (!_wq.empty() && !_cleanupCalled && _mode != M_DRAIN) {
        WriteEntry& e = _wq.front();
        ERR_clear_error();
        int r = SSL_write(_ssl, e.data + e.off, e.len - e.off);
        CLOG(TRACE, "%s: ssl_write2: s = %d, n = %d", _connName, e.len - e.off, r);
        if (r <= 0) {
            handleTlsError(r, M_WRITE);
            // handleTlsError may have cleaned up and freed the entry behind e, so nothing of it is
            // touched any more.
            _writing--;
            return;
        }
        _sent += r;
        e.off += r;
        // TLS took only a part; the offset remembers it and the write event brings the rest.
        if (e.off < e.len) {
            _mode = M_WRITE;
            _writeEvent->enabled(true);
            _writing--;
            return;
        }
        popWrite();
        _mode = M_READ;
    }
    _writing--;
    // Only now has the C_AUTHFAIL left the queue, so the refused link may start to close.
    if (_refused && _wq.empty()) beginRefusedClose();
}

// Pushes the write queue out for at most ms, waiting on the socket itself; used only when the
// connection is about to go, so that a reply queued just before is not lost.
void Connection::flushBounded(int ms) {
    // One deadline covers all rounds. The whole coms thread waits here meanwhile, so ms has to
    // stay small.
    long long end = nowMs() + ms;
    while (!_wq.empty() && !_cleanupCalled && _ssl) {
        long long left = end - nowMs();
        if (left <= 0) break;
        struct pollfd pfd = {_fd, POLLOUT, 0};
        if (poll(&pfd, 1, (int)left) <= 0) break;
        WriteEntry& e = _wq.front();
        ERR_clear_error();
        int r = SSL_write(_ssl, e.data + e.off, e.len - e.off);
        if (r <= 0) {
            int err = SSL_get_error(_ssl, r);
            // Going round again passes the time check above, so retries cannot outlast the limit.
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) continue;
            // No listener call and no cleanup on a failure: doDestroy, the caller, cleans up right
            // afterwards.
            break;
        }
        _sent += r;
        e.off += r;
        if (e.off == e.len) popWrite();
    }
}

// Turns an unsuccessful TLS call into a wait or into the end of the link; mode is what to resume
// when the socket is ready. The connection may be cleaned up on return, so callers must check
// before they use _ssl again.
void Connection::handleTlsError(int r, int mode) {
    _mode = mode;
    int err = SSL_get_error(_ssl, r);
    // Taken before the logging below can change it.
    int en = errno;
    switch (err) {
        case SSL_ERROR_SSL: {
            CLOG(ERROR, "%s: SSL error in connection", _connName);
            char text[512];
            comsErrorText(text, sizeof text);
            // With a trust anchor, a server whose certificate failed the check is told apart from
            // a broken link.
            bool refusedPeer = _trustAnchor && SSL_get_verify_result(_ssl) != X509_V_OK;
            if (refusedPeer)
                noConnect(COMS_AUTH_FAILURE);
            else if (_connected)
                lost();
            else
                noConnect(COMS_NOT_CONNECTED);
            _connected = false;
            CLOG(ERROR, "%s: %s", _connName, text);
            cleanup();
            break;
        }
        // Nothing to switch on: the read event stays enabled while the link lives.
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
                // A server link that is not connected ends without a report, since no listener has
                // accepted it.
                if (_connected) lost();
            } else {
                // Not a verdict on the link; the next event tries again.
                if (en == EAGAIN) return;
                int code = 0;
                switch (en) {
                    case EPIPE:
                    case ECONNREFUSED:
                        code = COMS_CONNECTION_REFUSED;
                        break;
                    case ENETDOWN:
                    case ENETUNREACH:
                        code = COMS_NO_ROUTE_NETWORK;
                        break;
                    case ECONNRESET:
                        code = COMS_CONNECTION_RESET;
                        break;
                    case EHOSTDOWN:
                    case EHOSTUNREACH:
                        code = COMS_NO_ROUTE_HOST;
                        break;
                }
                // A recognized errno gives the listener its precise reason. For the others it
                // depends on whether the link was up.
                if (code && _listener) {
                    noConnect(code);
                } else if (_connected) {
                    CLOG(DEBUG, "%s: SSL error syscall: forcing lost connection", _connName);
                    lost();
                } else {
                    noConnect(COMS_NOT_CONNECTED);
                }
            }
            _connected = false;
            cleanup();
            break;
        // A close_notify before the completion record counts as a refusal by the server.
        case SSL_ERROR_ZERO_RETURN:
            CLOG(DEBUG, "%s: SSL reads EOF", _connName);
            if (_connected)
                lost();
            else
                noConnect(COMS_CONNECTION_REFUSED);
            _connected = false;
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

// ---------------------------------------------------------------------------------------------
// Connector

Connector* Connector::create(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags) {
    // Built on the coms thread in the same way as a connection. It accepts nobody until bind() has
    // succeeded.
    startComsThread();
    if (onComsThread()) return new Connector(l, cert, key, flags);
    DeferredOp op;
    OP_ARG(&op, 0) = l;
    OP_ARG(&op, 1) = cert;
    OP_ARG(&op, 2) = key;
    OP_ARG(&op, 3) = (void*)(intptr_t)flags;
    return (Connector*)_ct->doExecute(&op);
}

// Prepares the TLS context shared by the links this connector accepts. Trouble with the
// certificate or key is only logged, so a caller does not learn of it from the result.
Connector::Connector(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags)
    : _listener(l),
      _fd(-1),
      _readEvent(NULL),
      _backoff(NULL),
      _backoffMs(0),
      _ctx(NULL),
      _flags(flags),
      _listenQueue(10) {
    snprintf(_name, sizeof _name, "X-");
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    // With this flag no TLS context is made, and startAccept cleans up a link for which it finds
    // none.
    if (flags & 2) return;
    _ctx = SSL_CTX_new(TLS_server_method());
    if (!_ctx) return;
    setTransportModes(_ctx);
    comsPinVersion(_ctx);
    SSL_CTX_set_msg_callback(_ctx, comsTraceCallback);
    // The context keeps this pointer, so the text is a member; bind() later rewrites it in place.
    SSL_CTX_set_msg_callback_arg(_ctx, _traceName);
    SSL_CTX_set_info_callback(_ctx, stateCallback);
    // Makes the server ask for a certificate. A client that has none still gets through, as the
    // flag that would demand one is not given.
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, verify_callback);
    char err[512];
    if (cert && SSL_CTX_use_certificate(_ctx, cert) != 1) {
        comsErrorText(err, sizeof err);
        CLOG(ERROR, "Connector: unable to use certificate: %s", err);
        if (_debug_coms <= ERROR) dumpCert(cert);
    }
    if (key && SSL_CTX_use_PrivateKey(_ctx, key) != 1) {
        comsErrorText(err, sizeof err);
        CLOG(ERROR, "Connector: unable to use private key: %s", err);
    } else if (cert && key && SSL_CTX_check_private_key(_ctx) != 1) {
        ERR_clear_error();
        CLOG(ERROR, "Connector: Private key does not match the certificate public key");
        if (_debug_coms <= ERROR) dumpCert(cert);
    } else if (comsTrace() && cert) {
        CLOG(TRACE, "Connector: SSL context created with certificate: ");
        dumpCert(cert);
    }
}

// The events go before the descriptor they watch is closed. Links that have not greeted yet still
// hold a plain pointer to the connector, so it must outlive them.
Connector::~Connector() {
    delete _readEvent;
    delete _backoff;
    if (_fd >= 0) ::close(_fd);
    SSL_CTX_free(_ctx);
}

// Without a listener each newcomer is refused.
bool Connector::newConnection(Connection* c, int type) {
    return _listener ? _listener->onNewConnection(c, type) : false;
}

// Blocks the caller until an attempt has worked or the retries are over. Each attempt runs on the
// coms thread.
int Connector::bind(const char* port) {
    if (!port) return -1;
    startComsThread();
    // tryBind takes the port back from _name + 2, so the prefix must stay two characters long.
    snprintf(_name, sizeof _name, "X-%s", port);
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    // The wait between attempts happens on the caller's thread: the coms thread keeps serving meanwhile.
    return comsBindWithRetry([this](int attempt, bool last) {
        if (onComsThread()) return tryBind(attempt, last);
        DeferredOp op;
        OP_ARG(&op, 0) = this;
        OP_ARG(&op, 1) = (void*)(intptr_t)attempt;
        OP_ARG(&op, 2) = (void*)(intptr_t)last;
        return (int)(intptr_t)_bt->doExecute(&op) - 10;
    });
}

// One attempt to listen on the port, 0 on success. last is handed on to comsListenAttempt together
// with the texts for its messages.
int Connector::tryBind(int attempt, bool last) {
    static const ListenTexts texts = {"%s: Unable to open socket",
                                      "%s: getservbyname: Unable to find service",
                                      "bind: port still in use. Will retry...",
                                      "bind: Unable to bind to port", "%s: Unable to listen() on port"};
    if (attempt == 1) CLOG(INFO, "%s: binding to port: %s", _name, _name + 2);
    int r = comsListenAttempt(&_fd, _name + 2, _name, _listenQueue, true, last, texts);
    // Made only once the socket listens; from then on its events lead to onAccept.
    if (r == 0) _readEvent = new FdEvent(this, _fd, FdEvent::READ);
    return r;
}

void Connector::handleEvent(Event* e) {
    // The pause after a shortage of descriptors is over, so accepting starts again.
    if (e == _backoff) {
        if (_readEvent) _readEvent->enabled(true);
        return;
    }
    if (e == _readEvent) onAccept();
}

// Takes one client for each event and gives it a connection of its own, which the connector does
// not keep track of.
void Connector::onAccept() {
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    int fd = accept4(_fd, (struct sockaddr*)&sa, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the pending client stays queued; listening again right away would spin.
            _backoffMs = _backoffMs ? (_backoffMs * 2 > 2000 ? 2000 : _backoffMs * 2) : 100;
            // The pause doubles with each shortage in a row: 100, 200, 400, 800, 1600 and then
            // 2000 ms.
            CLOGE(WARNING, errno, "%s: accept failed, pausing %d ms", _name, _backoffMs);
            _readEvent->enabled(false);
            if (!_backoff) _backoff = new TimerEvent(this);
            _backoff->set(_backoffMs);
        }
        return;
    }
    // One successful accept ends the shortage, so the next one starts at 100 ms again.
    _backoffMs = 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    // The new connection owns fd. It removes itself if it ends before a listener has accepted it.
    Connection* c = new Connection(this, fd, dotted);
    c->startAccept();
}

// Small buffers of a message are gathered into one TLS write; large ones are written (or queued) in
// place, so a message costs few writes and no copy of its bulk.
void Connection::sendMessage(Message* m) {
    // Takes over m, which is deleted at the end unless queued entries still refer to its buffers.
    MesgBuffer* b = m->frameForSend();
    CLOG(DEBUG, "%s: write: sending %d bytes of payload", _connName, (int)m->frameSize() - 9);
    char gather[kGatherSize];
    int gn = 0;
    bool borrowed = false;
    _writing++;
    for (; b && !_cleanupCalled; b = b->next) {
        if (!b->used) continue;
        if (b->used < (size_t)kGatherSize) {
            // With 10000 bytes gathered, a buffer of 8000 would make 18000, more than 16384, so
            // the 10000 go out first.
            if (gn + (int)b->used > kGatherSize) {
                writeOut(gather, gn, false);
                gn = 0;
            }
            memcpy(gather + gn, b->data, b->used);
            gn += (int)b->used;
            continue;
        }
        // The gathered bytes stand before this large buffer in the message and must be written
        // first.
        if (gn) {
            writeOut(gather, gn, false);
            gn = 0;
            if (_cleanupCalled) break;
        }
        // True means that the queue now points into this buffer, so the message has to live until
        // that entry is done.
        if (writeOut(b->data, (int)b->used, true)) borrowed = true;
    }
    if (gn && !_cleanupCalled) writeOut(gather, gn, false);
    // After a cleanup the queue has been emptied without any entry owning m, so m is deleted
    // below.
    _writing--;
    // Nothing was queued after the message's last piece, so the queue's tail may own it.
    if (borrowed && !_cleanupCalled && !_wq.empty())
        _wq.back().msg = m;
    else
        delete m;
}
