// Connector: the listening side of the message bus.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/listen_socket.h"

namespace {

// A refused address is logged at most once in this many ms.
const long long kRefusalLogMs = 60000;
// The listen queue unless set: long enough that a connect flood does not fill it while the coms
// thread turns the flood's links away (the kernel cuts it to its own most).
const int kListenQueue = 4096;
// Links taken from the listen queue at one read event: those refused cost a close each, so the queue
// drains before the links it admits start their TLS work.
const int kAcceptsPerEvent = 64;
// Quarters of the port's unproven links that addresses no peer proved itself from may hold together
// (at most kMostFreshUnprovenLinks); the rest is kept for known peers.
const int kFreshShare = 3;
// The daemon's own links at once (a file-transfer child's validation, a helper's registration): far
// above the children it runs together.
const long long kOwnLinks = 256;

long long freshTotal(long long unproven) {
    return std::min(unproven * kFreshShare / 4, (long long)kMostFreshUnprovenLinks);
}

// A quarter of the descriptors the process may open, so that a flood of many addresses leaves the
// rest to logged-in links, files and helpers.
long long unprovenLinkTotal() {
    struct rlimit rl;
    long long n = kMaxUnprovenLinks;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) n = (long long)rl.rlim_cur / 4;
    if (n < kMinUnprovenLinks) n = kMinUnprovenLinks;
    if (n > kMaxUnprovenLinks) n = kMaxUnprovenLinks;
    return n;
}

}  // namespace

Connector* Connector::create(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags) {
    startComsThread();
    if (onComsThread()) return new Connector(l, cert, key, flags);
    DeferredOp op;
    OP_ARG(&op, 0) = l;
    OP_ARG(&op, 1) = cert;
    OP_ARG(&op, 2) = key;
    OP_ARG(&op, 3) = (void*)(intptr_t)flags;
    return (Connector*)_comsConnectorTarget->doExecute(&op);
}

Connector::Connector(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags)
    : _listener(l),
      _fd(-1),
      _readEvent(NULL),
      _backoff(NULL),
      _backoffMs(0),
      _ctx(NULL),
      _flags(flags),
      _listenQueue(kListenQueue),
      // One address may hold the whole fresh part: a flood from it then churns its own links, and a
      // newcomer behind it keeps its place as well as anyone's.
      _places(unprovenLinkTotal(), freshTotal(unprovenLinkTotal()), freshTotal(unprovenLinkTotal())),
      _ownPlaces(kOwnLinks, kOwnLinks, 0),
      _privilegedEnd(comsPrivilegedPortsEnd()) {
    snprintf(_name, sizeof _name, "X-");
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    if (flags & 2) return;
    _ctx = SSL_CTX_new(TLS_server_method());
    if (!_ctx) return;
    comsSetTransportModes(_ctx);
    comsPinVersion(_ctx);
    SSL_CTX_set_msg_callback(_ctx, comsTraceCallback);
    SSL_CTX_set_msg_callback_arg(_ctx, _traceName);
    SSL_CTX_set_info_callback(_ctx, comsStateCallback);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, verify_callback);
    comsBoundServerHandshake(_ctx);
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

Connector::~Connector() {
    _tornDown = true;
    if (!onComsThread() && _comsConnectorCloseTarget) {
        DeferredOp op;
        OP_ARG(&op, 0) = this;
        _comsConnectorCloseTarget->doExecute(&op);
    }
    // On the coms thread, or that thread is gone (the op was refused): nothing else runs it.
    if (_readEvent || _backoff || _fd >= 0) stopAccepting();
    SSL_CTX_free(_ctx);
}

void Connector::stopAccepting() {
    _tornDown = true;
    delete _readEvent;
    _readEvent = NULL;
    delete _backoff;
    _backoff = NULL;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    // Its links that have not logged in would look at it later: they end now, as a victim does.
    std::vector<Connection*> links;
    {
        CriticalSection s(_unprovenLock);
        links = _places.ids();
        std::vector<Connection*> own = _ownPlaces.ids();
        links.insert(links.end(), own.begin(), own.end());
        _places.clear();
        _ownPlaces.clear();
    }
    for (Connection* c : links) {
        if (!c->claimUnproven() || c->isLoggedIn()) continue;
        PeerLogScope scope = c->logScope();
        c->doShed();
    }
}

bool Connector::acceptsEnded() const { return _tornDown.load() || _comsExiting.load(); }

bool Connector::newConnection(Connection* c, int type) {
    return _listener ? _listener->onNewConnection(c, type) : false;
}

int Connector::bind(const char* port) {
    if (!port) return -1;
    startComsThread();
    snprintf(_name, sizeof _name, "X-%s", port);
    snprintf(_traceName, sizeof _traceName, "%s (connector)", _name);
    // The wait between attempts happens on the caller's thread: the coms thread keeps serving meanwhile.
    return comsBindWithRetry(
        [this](int attempt, bool last) {
            if (onComsThread()) return tryBind(attempt, last);
            DeferredOp op;
            OP_ARG(&op, 0) = this;
            OP_ARG(&op, 1) = (void*)(intptr_t)attempt;
            OP_ARG(&op, 2) = (void*)(intptr_t)last;
            return (int)(intptr_t)_comsBindTarget->doExecute(&op) - 10;
        },
        0, _name + 2);
}

int Connector::tryBind(int attempt, bool last) {
    static const ListenTexts texts = {"%s: Unable to open socket",
                                      "%s: getservbyname: Unable to find service",
                                      "bind: port still in use. Will retry...",
                                      "bind: Unable to bind to port", "%s: Unable to listen() on port"};
    if (attempt == 1) CLOG(INFO, "%s: binding to port: %s", _name, _name + 2);
    int r = comsListenAttempt(&_fd, _name + 2, _name, _listenQueue, true, last, texts);
    if (r == 0) _readEvent = new FdEvent(this, _fd, FdEvent::READ);
    return r;
}

void Connector::handleEvent(Event* e) {
    if (e == _backoff) {
        if (_readEvent && !acceptsEnded()) _readEvent->enabled(true);
        return;
    }
    if (e == _readEvent) onAccept();
}

void Connector::onAccept() {
    for (int i = 0; i < kAcceptsPerEvent && _fd >= 0; i++) {
        // Checked before each one: a listener's look may have waited while the tear-down began.
        if (acceptsEnded()) {
            if (_readEvent) _readEvent->enabled(false);
            return;
        }
        if (!acceptOne()) return;
    }
}

bool Connector::acceptOne() {
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    int fd = accept4(_fd, (struct sockaddr*)&sa, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the pending client stays queued; listening again right away would spin.
            _backoffMs = _backoffMs ? (_backoffMs * 2 > 2000 ? 2000 : _backoffMs * 2) : 100;
            CLOGE(WARNING, errno, "%s: accept failed, pausing %d ms", _name, _backoffMs);
            _readEvent->enabled(false);
            if (!_backoff) _backoff = new TimerEvent(this);
            _backoff->set(_backoffMs);
        }
        return false;
    }
    _backoffMs = 0;
    // A link of 127.0.0.1 from a low port is the daemon's own when only root may bind that port (the
    // limit read again before it decides: it may have been lowered); where every user may, the
    // kernel is asked who opened it: only for such links, a question costs about what the accept
    // itself does, and only for one that came to 127.0.0.1 too, the one pair the question names
    // (a user's link from the same port to another address of the host is not the daemon's).
    int from = ntohs(sa.sin_port);
    bool own = false;
    if (sa.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && from < kOwnPortsEnd) {
        if (from < _privilegedEnd) _privilegedEnd = comsPrivilegedPortsEnd();
        struct sockaddr_in here;
        socklen_t hl = sizeof here;
        own = from < _privilegedEnd || (getsockname(fd, (struct sockaddr*)&here, &hl) == 0 &&
                                        here.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                                        comsOwnLoopbackPeer(from, ntohs(here.sin_port)));
    }
    if (!admitUnproven(sa.sin_addr.s_addr, own)) {
        ::close(fd);
        return true;
    }
    // The tear-down began while the listener looked at the address: the link is not taken.
    if (acceptsEnded()) {
        CriticalSection s(_unprovenLock);
        _admittedKnown = false;
        _admittedOwn = false;
        ::close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    Connection* c = new Connection(this, fd, dotted);
    bool fresh = trackUnproven(c, sa.sin_addr.s_addr);
    PeerLogScope scope = c->logScope();
    // The daemon's own links are served at once; the rest in the background, the addresses taking
    // turns, known and fresh ones' alternately (Connection::rankEvents).
    c->startAccept(sa.sin_addr.s_addr, !own, !fresh);
    return true;
}

bool Connector::knownAddress(uint32_t addr, long long now) {
    {
        CriticalSection s(_unprovenLock);
        if (_provenHere.known(addr, now)) return true;
    }
    if (!_listener) return false;
    char dotted[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    return _listener->knownPeer(dotted);
}

void Connector::provenFrom(uint32_t addr) {
    CriticalSection s(_unprovenLock);
    _provenHere.proven(addr, nowMs());
}

bool Connector::admitUnproven(uint32_t addr, bool own) {
    long long now = nowMs();
    // The daemon's own links are known ones among themselves: first served in the background too.
    bool known = own || knownAddress(addr, now);
    AdmissionPlaces<Connection*>& places = own ? _ownPlaces : _places;
    // A victim that logged in meanwhile is not taken; the next one is drawn, a few at most.
    for (int tries = 0; tries < 4; tries++) {
        Connection* victim = NULL;
        int held = 0;
        {
            CriticalSection s(_unprovenLock);
            // The descriptor limit may be changed while the process runs: read again once a second.
            now = nowMs();
            if (_totalReadAt == 0 || now - _totalReadAt >= 1000) {
                long long total = unprovenLinkTotal();
                _places.setTotals(total, freshTotal(total));
                _places.setPerAddress(freshTotal(total));
                _privilegedEnd = comsPrivilegedPortsEnd();
                _totalReadAt = now;
            }
            // On the coms thread, which alone closes these links: each one listed is still open.
            auto checking = [](Connection* const& c) { return c->unprovenChecking(); };
            AdmissionPlaces<Connection*>::Verdict v = places.admit(addr, known, checking, &victim);
            if (v == AdmissionPlaces<Connection*>::kAdmit) {
                _admittedKnown = known;
                _admittedOwn = own;
                return true;
            }
            if (v == AdmissionPlaces<Connection*>::kTakeVictim) {
                // Claimed here, under the lock: its place is the newcomer's at once, whatever its
                // clean-up does, and a link that logged in first is left alone.
                places.release(victim);
                if (!victim->claimUnproven()) continue;
                _admittedKnown = known;
                _admittedOwn = own;
                if (_takenLines.admit("*", now, kRefusalLogMs, &held)) {
                    char more[64] = "";
                    if (held > 0)
                        snprintf(more, sizeof more, " (%d more closed since the last such line)", held);
                    log(0,
                        "%s: %lld links that have not logged in are open: one of the address holding the "
                        "most, chosen at random, is closed to make room%s",
                        _name, places.held(), more);
                }
            } else {
                // Refusals come from addresses a peer may vary at will: one line in all.
                if (_refusalLines.admit("*", now, kRefusalLogMs, &held)) {
                    char dotted[INET_ADDRSTRLEN];
                    struct in_addr a;
                    a.s_addr = addr;
                    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
                    char more[64] = "";
                    if (held > 0)
                        snprintf(more, sizeof more, " (%d more refused since the last such line)", held);
                    log(0,
                        "%s: %lld links that have not logged in are open, and none that %s might take "
                        "the place of may go (each is being checked, or is a known peer's); it is "
                        "closed at once%s",
                        _name, places.held(), dotted, more);
                }
                return false;
            }
        }
        // Deleted only on this thread, so it is still there; it may have logged in since the claim.
        if (!victim->isLoggedIn()) {
            PeerLogScope scope = victim->logScope();
            victim->doShed();
        }
        return true;
    }
    return false;
}

bool Connector::trackUnproven(Connection* c, uint32_t addr) {
    CriticalSection s(_unprovenLock);
    bool known = _admittedKnown;
    (_admittedOwn ? _ownPlaces : _places).add(c, addr, known);
    _admittedKnown = false;
    _admittedOwn = false;
    return !known;
}

void Connector::releaseUnproven(Connection* c, uint32_t) {
    CriticalSection s(_unprovenLock);
    if (!_places.release(c)) _ownPlaces.release(c);
}
