// Connection: reading, the record parser, the records' handling and the close of a refused client.
#include <errno.h>
#include <malloc.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <map>
#include <set>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/message.h"
#include "runtime/sourceshares.h"

namespace {

const int kReadBufSize = 16384;
// A value under this from a peer's C_SETTIMING is broken and replaced by the default.
const int kMinTiming = 100;
const int kDrainMs = 2000;

// The bytes unproven links hold (see kMaxUnprovenBytes), and per address the links holding any, to
// find the largest; coms thread only.
SourceShares<uint32_t>& _unprovenBytes = *new SourceShares<uint32_t>(kMaxUnprovenBytes, kMaxUnprovenBytesPerAddress);
std::map<uint32_t, std::set<Connection*>>& _bytesHolders = *new std::map<uint32_t, std::set<Connection*>>();
// Buffers a flood made and gave back leave the heap grown: once this much went back, and at most this
// often, the allocator is asked to return the free memory it keeps.
const long long kTrimAfterBytes = 16LL << 20;
const long long kTrimEveryMs = 2000;
long long _freedSinceTrim = 0;
long long _lastTrim = 0;

void gaveBack(long long n) {
    _freedSinceTrim += n;
    if (_freedSinceTrim < kTrimAfterBytes) return;
    long long now = nowMs();
    if (now - _lastTrim < kTrimEveryMs) return;
    _freedSinceTrim = 0;
    _lastTrim = now;
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

void Connection::refuseHeld() {
    log(0, "%s: its address holds %lld bytes of unfinished messages of links that have proven nothing; the link "
        "is closed",
        _connName, _unprovenBytes.held(_peerIp));
    dropLink();
}

long long Connection::heldNow() const {
    if (_client || _loggedIn.load() || cleanedUp()) return 0;
    // What waits to go out counts too: a peer that asks for answers (C_GET_LD) and reads none makes
    // this side hold them.
    return (long long)(_inMsg ? _inMsg->bufferBytes() : 0) + (long long)(_held.empty() ? 0 : _held.capacity()) +
           (_inFlight || _earlyWait ? _inFlightBytes : 0) + _queued.load();
}

bool Connection::chargeHeld() {
    long long now = heldNow();
    if (now == _heldCounted) return true;
    if (now < _heldCounted) {
        _unprovenBytes.release(_peerIp, _heldCounted - now);
        gaveBack(_heldCounted - now);
        _heldCounted = now;
        if (now == 0) {
            auto it = _bytesHolders.find(_peerIp);
            if (it != _bytesHolders.end()) {
                it->second.erase(this);
                if (it->second.empty()) _bytesHolders.erase(it);
            }
        }
        return true;
    }
    long long more = now - _heldCounted;
    for (;;) {
        uint32_t victim = 0;
        SourceShares<uint32_t>::Verdict v = _unprovenBytes.admit(_peerIp, more, &victim);
        if (v == SourceShares<uint32_t>::kAdmit) {
            _unprovenBytes.add(_peerIp, more);
            _heldCounted = now;
            _bytesHolders[_peerIp].insert(this);
            return true;
        }
        if (v == SourceShares<uint32_t>::kRefuse) return false;
        // The total is full and another address holds more: its largest link goes.
        Connection* big = NULL;
        auto it = _bytesHolders.find(victim);
        if (it != _bytesHolders.end())
            // A link that logged in on a worker is still counted until its next read here: not taken.
            for (Connection* c : it->second)
                if (!c->_loggedIn.load() && (!big || c->_heldCounted > big->_heldCounted)) big = c;
        if (!big) return false;
        {
            PeerLogScope scope = big->logScope();
            log(0,
                "%s: closed: %lld bytes of unfinished messages wait on links that have proven nothing, and "
                "its address holds the most of them",
                big->_connName, _unprovenBytes.held());
        }
        big->dropLink();
        // Its clean-up gave its bytes back; were they still counted, closing more would not help.
        if (big->_heldCounted != 0) return false;
    }
}

int tvdiff(struct timeval* a, struct timeval* b) {
    long sec = a->tv_sec - b->tv_sec;
    long usec = a->tv_usec - b->tv_usec;
    if (usec < 0) {
        sec--;
        usec += 1000000;
    }
    return (int)(sec * 1000 + usec / 1000);
}

// Stops the parse of the current read when the connection went away or its owner gave it up.
#define PARSE_STOP()                                                                               \
    (_state.load() == LinkState::Closed || _state.load() == LinkState::Refused || _destroyAsked || \
     _destroyInCallback)

void Connection::doRead() {
    gettimeofday(&_lastRead, NULL);
    long long before = _received.load();
    readAll();
    // The lost time counts from the last thing read, and part of a record is nothing yet: a peer that
    // falls silent inside one, or trickles it, is lost as one silent between records. The timer moves
    // once per readable event that brought something; moving it per record costs a timer-list insert
    // each.
    if (_received.load() != before && !cleanedUp() && _mode != M_DRAIN) _lostTimer->set(lostMs());
}

void Connection::readAll() {
    for (;;) {
        readSome();
        if (cleanedUp() || _mode == M_DRAIN || _queued.load() == 0) return;
        bool paused = _readsPaused;
        processWriteQueue();
        // Reading paused and resumed meanwhile: what TLS took in already raises no event of its own.
        if (!paused || cleanedUp() || _mode == M_DRAIN || readPaused() || !tlsPending()) return;
    }
}

bool Connection::readPaused() {
    // A client side whose owner still bounds its peer is its peer's to fill no more than a login's
    // worth: a peer that asks (C_GET_LD) and reads no answer would otherwise grow the queue without end,
    // and until the proof this side sends a few requests of its own.
    bool unprovenClient =
        _client && ((_payloadCap.load() != kUncapped && !_lengthOnly.load()) || linkUnproven());
    long long most = unprovenClient ? (long long)kMaxPayloadBeforeLogin : (long long)kMaxUnsent;
    bool over = (!_client || unprovenClient) && _queued.load() > most;
    bool stop = _inFlight || _earlyWait || (_loginOverdue && !_loggedIn.load());
    if (!_readEvent || cleanedUp()) return over || stop;
    if (over != _readsPaused) {
        _readsPaused = over;
        CLOG(DEBUG, "%s: %s reading: %lld bytes wait to go out", _connName, over ? "pausing" : "resuming",
             _queued.load());
    }
    _readEvent->enabled(!over && !stop);
    return over || stop;
}

bool Connection::tlsPending() {
    CriticalSection g(_outLock);
    return _ssl && SSL_has_pending(_ssl);
}

bool Connection::unreadWaits() {
    if ((_mode != M_READ && _mode != M_WRITE) || !_readEvent || !_readEvent->isEnabled() || cleanedUp())
        return false;
    if (tlsPending()) return true;
    struct pollfd p = {_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void Connection::readSome() {
    if (!_readBuf) _readBuf = (unsigned char*)malloc(kReadBufSize);
    while (!cleanedUp() && _mode != M_DRAIN && !readPaused()) {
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
        int r, err = 0, en = 0;
        bool pending = false;
        {
            CriticalSection g(_outLock);
            r = SSL_read(_ssl, into, want);
            if (r <= 0)
                tlsFailure(r, &err, &en);
            else
                pending = SSL_has_pending(_ssl);
        }
        CLOG(TRACE, "%s: ssl_read: bufferSize = %d, bytes read = %d", _connName, want, r);
        if (r < 0) {
            handleTlsError(r, err, en, _queued.load() == 0 ? M_READ : M_WRITE);
            if (_mode == M_READ && _queued.load() > 0) _mode = M_WRITE;
            break;
        }
        if (r == 0) {
            if (err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_SYSCALL && err != SSL_ERROR_SSL) {
                handleTlsError(r, err, en, M_READ);
                break;
            }
            if (err == SSL_ERROR_SSL) {
                handleTlsError(r, err, en, M_READ);
                break;
            }
            CLOG(DEBUG, "%s: Zero byte successful read.  SSL connection closed.", _connName);
            dropLink();
            break;
        }
        _received += r;
        if (direct)
            receivedPayload(r);
        else
            parse(_readBuf, (size_t)r);
        if (!_client && !cleanedUp() && !chargeHeld()) {
            refuseHeld();
            break;
        }
        // A record shorter than the largest ends what the peer wrote at once: with nothing left in TLS's
        // buffer the socket is most likely empty, and the loop's next poll says so without a failing read.
        if (r < want && r < kReadBufSize && !cleanedUp() && !pending) break;
    }
}

void Connection::dropLink() {
    if (isConnected() || !_client)
        lost();
    else
        noConnect(COMS_NOT_CONNECTED);
    enter(LinkState::Lost);
    cleanup();
}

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

void Connection::parse(const unsigned char* p, size_t n) {
    while (n > 0 && !PARSE_STOP()) {
        if (_inMsg) {
            CLOG(DEBUG, "%s: Processing payload of %d bytes", _connName, (int)n);
            size_t left = n;
            int r = _inMsg->read(p, left);
            p += n - left;
            n = left;
            if (r < 0) {
                if (r == Message::kOverLimit)
                    log(0, "%s: a message of %lld bytes, over the %u this link takes now; the link is closed",
                        _connName, _inMsg->announced(), _inMsg->payloadLimit());
                // The stream cannot be parsed past a broken frame: the link is dropped.
                delete _inMsg;
                _inMsg = NULL;
                dropLink();
                return;
            }
            if (r == 1) {
                Message* m = _inMsg;
                _inMsg = NULL;
                deliver(m);
                if (PARSE_STOP()) break;
                // One request of an unproven link at a time, and nothing past a message held for
                // the listener still to come: the rest waits.
                if (_inFlight || _earlyWait) {
                    _held.assign((const char*)p, n);
                    break;
                }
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
            _inMsg->limitPayload(payloadBound());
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
    if (_destroyAsked || _destroyInCallback) {
        if (!cleanedUp()) cleanup();
    }
}

bool Connection::linkUnproven() const {
    LinkState s = _state.load();
    // Before its server completed it, a client side has no more proof of its peer than a server side
    // before the login: its owner hears of the peer only at the completion.
    return !_loggedIn.load() || (_client && s != LinkState::Established && s != LinkState::Closing);
}

uint32_t Connection::payloadBound() const {
    uint32_t cap = _payloadCap.load();
    if (linkUnproven() && cap > (uint32_t)kMaxPayloadBeforeLogin) cap = kMaxPayloadBeforeLogin;
    return cap;
}

// n payload bytes were read straight into the message being received.
void Connection::receivedPayload(int n) {
    CLOG(DEBUG, "%s: Processing payload of %d bytes", _connName, n);
    if (_inMsg->payloadAdded((size_t)n) == 1) {
        Message* m = _inMsg;
        _inMsg = NULL;
        deliver(m);
    }
    if (_destroyAsked || _destroyInCallback) {
        if (!cleanedUp()) cleanup();
    }
}

void Connection::deliver(Message* m) {
    // A server says nothing before it completed the link: until then its owner has not checked who
    // it is, so what it says is not acted on, and a server that speaks early is not one to keep.
    if (_client && !isConnected()) {
        CLOG(INFO, "%s: the server sent a message before it completed the link; the link is dropped",
             _connName);
        delete m;
        dropLink();
        return;
    }
    // A request of an unproven link counts against its address until it has run.
    long long bytes = !_client && !_loggedIn.load() ? (long long)m->bufferBytes() : 0;
    // Kept, but the listener is still being handed over: this message waits for it, and reading
    // stops until then (attachListener), so that nothing the peer sent is lost.
    bool held = false;
    ConnectionListener* l = enterListener(m, &held);
    if (held) {
        _earlyWait = true;
        _inFlightBytes = bytes;
        CLOG(DEBUG, "%s: a message came before its listener; held for it", _connName);
        readPaused();
        return;
    }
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
    if (_inFlight) _inFlightBytes = bytes;
    if (r == 0) {
        delete m;
    } else if (r != 1) {
        log(0, "WARNING: unexpected return from onReceive");
    }
}

void Connection::handleRecord(int code, const unsigned char* body) {
    switch (code) {
        case C_HB:
            CLOG(DEBUG, "%s: received C_HB", _connName);
            break;
        case C_TYPE:
        case C_TYPE2: {
            if (_client || _accepted || _state.load() != LinkState::Handshaken) break;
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
        case C_CLOSE: {
            CLOG(TRACE, "%s: received C_CLOSE", _connName);
            ConnectionListener* l = enterListener();
            if (l) {
                l->onClosed(this);
                leaveListener();
            }
            enter(LinkState::Lost);
            cleanup();
            break;
        }
        case C_COMPLETE:
        case C_COMPLETE2: {
            if (!_client || _state.load() != LinkState::Handshaken) break;
            if (code == C_COMPLETE) {
                CLOG(TRACE, "%s: received C_COMPLETE", _connName);
                serverVersion = 0;
            } else {
                serverVersion = (int)getBE32(body);
                CLOG(DEBUG, "%s: received C_COMPLETE2 (serverVersion = %d)", _connName, serverVersion);
            }
            enter(LinkState::Established);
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
                _t_lost = lostMs < kMinTiming ? T_LOST : lostMs;
                _t_heartbeat = hbMs < kMinTiming ? T_HEARTBEAT : hbMs;
            }
            if (_timingEnabled) applyTiming();
            break;
        }
        case C_GET_LD: {
            CLOG(DEBUG, "%s: got C_GET_LD, replying with C_LD_REPLY", _connName);
            unsigned char reply[16];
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

void Connection::dispatchNew(int type) {
    enter(LinkState::Established);
    CLOG(DEBUG, "%s: Dispatching new connection", _connName);
    // Marked before the keep: a hand-over on another thread (attachListener, close, destroy) may
    // come before newConnection returns, and it settles the wait; a listener set in newConnection
    // takes what comes.
    _listenerGate.lock();
    _awaitListener = true;
    _listenerGate.unlock();
    enterCallback();
    bool ok = _connector ? _connector->newConnection(this, type) : false;
    leaveCallback();
    CLOG(DEBUG, "%s: New connection returns %d", _connName, ok);
    if (cleanedUp()) return;
    if (!ok) {
        _listenerGate.lock();
        _awaitListener = false;
        _listenerGate.unlock();
        if (_endUnanswered) {
            CLOG(DEBUG, "%s: not taken now; ended without an answer", _connName);
            dropLink();
            return;
        }
        CLOG(DEBUG, "%s: authorization failed. Sending C_AUTHFAIL", _connName);
        enter(LinkState::Refused);
        writeRecord(C_AUTHFAIL);
        if (!cleanedUp() && _queued.load() == 0) beginRefusedClose();
        return;
    }
    _accepted = true;
    // A listener set in the keep takes what comes; only a link still without one waits for it.
    _listenerGate.lock();
    if (_listener.load()) _awaitListener = false;
    _listenerGate.unlock();
    if (typeVer > 0) {
        CLOG(DEBUG, "%s: sending C_COMPLETE2 (serverVersion = %d)", _connName, serverVersion);
        unsigned char b[4];
        putBE32(b, (uint32_t)serverVersion);
        writeRecord(C_COMPLETE2, b, 4);
    } else {
        CLOG(DEBUG, "%s: sending C_COMPLETE", _connName);
        writeRecord(C_COMPLETE);
    }
    _completeSent = true;
}

// A refused client must read C_AUTHFAIL before the link goes: close_notify, half-close, then read
// whatever it still sends until it closes or a short time passes.
void Connection::beginRefusedClose() {
    if (cleanedUp() || _mode == M_DRAIN) return;
    {
        CriticalSection g(_outLock);
        if (_ssl) SSL_shutdown(_ssl);
    }
    ::shutdown(_fd, SHUT_WR);
    _mode = M_DRAIN;
    _hbTimer->enabled(false);
    _writeEvent->enabled(false);
    _lostTimer->set(kDrainMs);
}

void Connection::drain() {
    char buf[4096];
    for (;;) {
        ssize_t r = ::recv(_fd, buf, sizeof buf, 0);
        if (r > 0) continue;
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        cleanup();
        return;
    }
}
