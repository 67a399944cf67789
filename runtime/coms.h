// TLS message connections of the message bus: client and server-side Connections, the listening
// Connector, and the coms thread that runs all of their work.
#ifndef QIB_RUNTIME_COMS_H
#define QIB_RUNTIME_COMS_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "runtime/admission.h"
#include "runtime/event.h"
#include "runtime/linethrottle.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/sourceshares.h"
#include "runtime/thr.h"

class Message;
class Connection;
class Connector;

// Transport error codes; -11 to -19 are the codec's.
enum ComsError {
    COMS_REFUSED_BY_SERVER = -1,
    COMS_NO_SOCKET = -2,
    COMS_NO_HOST = -3,
    COMS_NO_SERVICE = -4,
    COMS_CERT_PROBLEM = -5,
    COMS_KEY_PROBLEM = -6,
    COMS_UNABLE_TO_CONNECT = -7,
    COMS_CONNECTION_REFUSED = -8,
    COMS_CONNECTION_RESET = -9,
    COMS_NOT_CONNECTED = -10,
    COMS_HANDSHAKE_TIMEOUT = -20,
    COMS_AUTH_FAILURE = -21,
    COMS_NO_ROUTE_NETWORK = -22,
    COMS_NO_ROUTE_HOST = -23,
};

// Control record codes; every record on the TLS stream starts with one of these bytes.
enum {
    C_HB = 1,
    C_TYPE = 2,
    C_MESG = 3,
    C_CLOSE = 4,
    C_COMPLETE = 5,
    C_AUTHFAIL = 6,
    C_ENABLE_TIMING = 7,
    C_SETTIMING = 8,
    C_COMPLETE2 = 9,
    C_TYPE2 = 12,
    C_GET_LD = 30,
    C_LD_REPLY = 31,
};

// Connection types announced by clients.
enum ConnectionType {
    CT_LOGIN = 333,
    CT_DOMAIN = 336,
    CT_HA_STANDBY = 338,
    CT_DIRECTORY = 448,
    CT_CALL_HOME = 449,
    CT_LPC = 838,
};

// Default timings until the peers agree on others.
enum { T_HEARTBEAT = 4500, T_LOST = 20000 };

// A server-side link is unproven from its accept until its listener says the peer showed an identity
// the daemon checked (Connection::loggedIn): whatever type it claims, until then it has these bounds,
// so that a peer without credentials holds neither the daemon's descriptors, its memory, its workers
// nor its log. It is not read while a request of it waits in or runs on a worker pool
// (ThreadPool::queueRequest), and the lines it causes are throttled per address (PeerLogScope).
enum {
    // ms from the accept to the end of the login: the bus's own handshake time-out. A link whose
    // requests prove nothing (domain requests) serves what it can in this time, one request at a time;
    // a request this side is still working on when the time runs out is answered, and nothing after it.
    T_LOGIN = 20000,
    // ms such a late answer has to go out before its link is closed.
    kLoginAnswerMs = 2000,
    // Login times more that such a request may take: one that never ends does not keep its link.
    kLoginWorkTimes = 8,
    // Such links from one address at once that a client of ours keeps: far above what clients behind
    // one address log in with at a time. (The bus port lets one address hold the whole part of its
    // places fresh addresses hold: a flood from it churns its own links.)
    kMaxUnprovenPerAddress = 64,
    // ms a link just accepted counts as moving: a client's first words leave with its connect's last
    // packet, so they are here by then unless the peer keeps silent.
    kFirstWordsMs = 30,
    // Such links of one port from all addresses together: a quarter of the process's descriptors
    // (unprovenLinkTotal), within these bounds. When full, a link of the address holding the most,
    // drawn at random, is closed for a newcomer (AdmissionPlaces).
    kMinUnprovenLinks = 64,
    kMaxUnprovenLinks = 16384,
    // The part of them addresses no peer proved itself from may hold, at most. A flood of new links
    // at a rate r leaves a newcomer that needs h seconds to prove itself its place with a chance of
    // about exp(-r * h / places): this keeps it above a half at 1,000 links a second for h up to 1.4 s.
    kMostFreshUnprovenLinks = 2048,
    // The largest message before the login: login and domain requests take a few KB.
    kMaxPayloadBeforeLogin = 1 << 20,
    // Requests of unproven links waiting (not yet running) in one worker pool: each link has at most
    // one, so this only bites when many addresses flood at once; a request over it ends its link.
    kMaxUnprovenWaiting = 256,
    // The same from one address: a flooding address leaves room for the others' logins.
    kMaxUnprovenWaitingPerAddress = 16,
};
// Bytes all unproven links together hold for messages not yet complete (and reads held back while
// their request runs, and answers waiting to go out to them), and those of one address: beyond its share a link is closed, and when the
// total is full the largest link of the address holding the most is closed to make room.
const long long kMaxUnprovenBytes = 64LL << 20;
const long long kMaxUnprovenBytesPerAddress = 8LL << 20;
// Unsent bytes above which a server-side link, logged in or not, is not read until they drain: a peer
// that does not read its replies stops being read instead of growing the queue without end. Client
// sides read on once their peer is proven, so that two ends with full queues never wait on each other;
// before that (a bound set by capPayload, a link its server has not completed) they pause above
// kMaxPayloadBeforeLogin.
enum { kMaxUnsent = 16 << 20 };

// Text of a transport or codec error (-23 to -1); "" for any other value.
const char* messageFromError(int code);
// The transport's code for the system error en of a connection that never came up (refused,
// unreachable, reset); 0 when it has none.
int comsConnectErrorCode(int en);

// What happens on a Connection. Every call runs on the coms thread, never after the owner cleared
// the listener with close() or Connection::destroy(). Made on any other thread, those two return
// only once a call already running has returned, so the owner may free the listener right after.
class ConnectionListener {
public:
    virtual ~ConnectionListener() {}
    // A complete message arrived. Return 1 to keep m (the listener deletes it), 0 to let the
    // connection delete it.
    virtual int onReceive(Connection* c, Message* m) = 0;
    // Setting up failed; code is a negative ComsError.
    virtual void onNoConnect(Connection* c, int code) = 0;
    // An established link broke (lost time-out, peer closed TLS, error).
    virtual void onLost(Connection* c) = 0;
    // The peer sent C_CLOSE.
    virtual void onClosed(Connection* c) = 0;
    // Client side: the server accepted the connection; send() works from now on.
    virtual void onConnectComplete(Connection* c) = 0;
};

// Host look-up for client connections. resolve() answers through c->resolveComplete, either during
// the call or later from any thread; the connection holds a lock until the answer.
class Resolver {
public:
    virtual ~Resolver() {}
    virtual void resolve(const char* host, Connection* c) = 0;
};

// Answers at once from s_gethostbyname: the first IPv4 address, or -3.
class ClientResolver : public Resolver {
public:
    void resolve(const char* host, Connection* c) override;
};

// The resolver of every client connection; the daemon may install its own.
extern Resolver* resolver;

// One TLS-over-TCP link of the message bus. Its socket, events and listener calls belong to the coms
// thread; other threads post operations (create, connect, send, close, destroy). A send on another
// thread is written there at once when the link is up and nothing waits to go out before it; its TLS
// calls then take turns with the coms thread's under _outLock.
// Lifetime: lock-counted; deleted on the coms thread after destroy() and the last lock, or by itself
// when it is a server-side connection that no ConnectorListener kept.
class Connection : public EventHandler {
public:
    // A client connection made on the coms thread; NULL when host or port is NULL. The connection
    // takes its own references to cert and key (the caller keeps its own); without a key the
    // process's anonymous identity is used.
    static Connection* create(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type);
    // Posts the connect; the outcome arrives as onConnectComplete, onNoConnect or later onLost.
    int connect();
    // Takes ownership of m. -10 (and m deleted) when not established or closing, else 0.
    int send(Message* m);
    // Clears the listener and posts C_CLOSE; the link stays until the peer goes or destroy().
    // Off the coms thread it first waits for a listener call that is running.
    int close();
    // Stores both times (ms); once timing is enabled they are also sent to the peer, on the coms thread.
    void setTiming(int lostMs, int heartbeatMs);
    // "TLSv1.2-<cipher>, sig: <alg>-<bits>" or "..., sig: none"; made once.
    const char* getConnectionInfo();
    // The resolver's answer (any thread).
    void resolveComplete(unsigned address, int error);
    // Verify the peer against this CA or pinned certificate (the connection takes a reference).
    // Set before connect(). A refused peer gives onNoConnect(-21).
    void setTrustAnchor(X509* anchor);
    // Any thread: the peer has logged in or identified itself (a certificate or key the daemon
    // checked); the link's bounds are those of any established link from now on. Until then a
    // server-side link is unproven (see T_LOGIN); client sides count as proven.
    void loggedIn();
    // The same for a server-side link whose peer proved to be source (a user, an agent, a helper;
    // shown is how lines name it): the link also takes a place among the process's proven links
    // (ProvenLinks), maybe ending the oldest link of the source holding the most. False, and the link
    // still unproven, when source may have no more: the caller refuses the link.
    bool loggedIn(const std::string& source, const std::string& shown);
    bool isLoggedIn() const { return _loggedIn.load(); }
    // Any thread: the largest message payload the link reads from now on, for an owner whose peer
    // has not yet proven what it must (kUncapped lifts it). A message announced longer is never read
    // into memory: the link is dropped at its length. The message being read keeps the bound it
    // began with. Whatever is set, a link takes at most kMaxPayloadBeforeLogin while it is an
    // unproven server side, or a client side its server has not completed.
    static const uint32_t kUncapped = 0xffffffffu;
    void capPayload(uint32_t max) {
        _lengthOnly.store(false);
        _payloadCap.store(max);
    }
    // A completed client side whose owner checked its server: the longest message it reads (the
    // largest reply the owner asks for), and nothing more than that is bounded.
    void capMessageLength(uint32_t max) {
        _lengthOnly.store(true);
        _payloadCap.store(max);
    }
    // The address of an unproven link, for the per-address bounds (IPv4, network order; 0 for a
    // client side).
    uint32_t peerIp() const { return _peerIp; }
    // The log scope of work done for this link: its lines count against its address's allowance
    // while it is unproven.
    PeerLogScope logScope() const { return PeerLogScope(_client ? nullptr : _peerAddr, &_loggedIn); }
    // Coms thread, from onReceive: the message just delivered went to a worker pool; the link is not
    // read until requestDone().
    void requestQueued();
    // Any thread: that request has run; reading goes on (on the coms thread).
    void requestDone();
    // Any thread: ends the link as if the peer had gone (the listener hears onLost on the coms
    // thread); what a pool does to the link whose request it had to drop.
    void shed();
    // Coms thread, from ConnectorListener::onNewConnection before it returns false: the refused link
    // ends without C_AUTHFAIL, so that its peer hears a lost link, not a refusal of who it is (a
    // server not yet ready says nothing about an agent's certificate).
    void endUnanswered() { _endUnanswered = true; }
    // Any thread: the listener of a server-side link that its ConnectorListener kept without one,
    // to be handed over later on another thread. Until then the link holds what it receives (its
    // first message, reading paused); it goes to l now, in order. NULL: nobody will listen, and what
    // was held is dropped as for a link without a listener. The wait is this side's: the lost time
    // does not run out meanwhile, so the owner hands every kept link over, closes or destroys it.
    void attachListener(ConnectionListener* l);

    // Any thread: the owner gives the connection up; no callback follows. Off the coms thread it
    // returns once a listener call that is running has returned.
    static void destroy(Connection* c);
    // Any thread: deletes the latch on the coms thread, where a reply may still touch it.
    static void releaseDelayedEvent(DelayedEvent* e);
    void addLock();
    void removeLock();

    void handleEvent(Event* e) override;

    // Bytes the connection has handed to TLS and taken from it.
    long long bytesSent() const { return _sent.load(); }
    // Bytes of messages sent that TLS has not taken yet: in the write queue, or posted to the coms
    // thread. What a slow peer makes the daemon hold for this link.
    long long unsentBytes() const { return _queued.load() + _posted.load(); }
    // Off the coms thread: waits until at most bytes are unsent (true), the link is no longer
    // connected, or ms pass (false). Woken as the coms thread hands bytes to TLS, not by polling.
    bool waitUnsentAtMost(long long bytes, int ms);
    long long bytesReceived() const { return _received.load(); }
    // The address the socket is connected to, as numeric text in buf: 0, or -1 when there is none.
    // An accepted link gives the address it was accepted from, on any thread, until it is deleted;
    // a client side asks the socket (getpeername), exact only while it is established.
    int getPeerAddress(char* buf, size_t len) const;

    // Where the link stands. Only the coms thread moves it, and only through enter(); any thread reads it.
    enum class LinkState : unsigned char {
        Setup,        // before and during connect and the TLS handshake
        Handshaken,   // TLS is up; the type and complete records are still to come
        Established,  // messages go both ways
        Closing,      // C_CLOSE sent; the peer's close is awaited
        Refused,      // server side: C_AUTHFAIL sent, the link winds down
        Lost,         // the link broke; the clean-up follows
        Closed,       // cleaned up: socket, TLS and queues are gone
    };
    LinkState linkState() const { return _state.load(); }
    // A number no other connection of the process has (never 0): what a reply's owner compares to
    // know the link it came on, even after a connection was freed and another took its address.
    unsigned long long serial() const { return _serial; }
    // Established, or closing after having been: what a sender may still see as up.
    bool isConnected() const {
        LinkState s = _state.load();
        return s == LinkState::Established || s == LinkState::Closing;
    }

    // Set by the owner from any thread; read by the coms thread for each call (see enterListener).
    std::atomic<ConnectionListener*> _listener;
    char _connName[80];
    int connectionType;
    int typeVer;
    bool _type2;
    bool _probeLatency;
    int serverVersion;
    // Set under _cb from any thread; the coms thread's timers read them at any time.
    std::atomic<int> _t_lost;
    std::atomic<int> _t_heartbeat;
    int _latency;
    int _drift;
    X509* _peerCert;
    bool _flag;
    // Session number of the principal of the last execute received on this connection, for the
    // daemon's disconnect listeners; written by the directory server on any thread.
    std::atomic<int> _session{0};
    // Set by the directory server once the link's listeners are closed (under its listener table's
    // lock): a listener of the link attached after that is dropped, never kept for a link gone.
    std::atomic<bool> _listenersClosed{false};

    static bool _writeConnectMessages;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Internals shared with the coms thread's op targets and the Connector.
    Connection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type, bool flag);
    Connection(Connector* c, int fd, const char* peer);
    ~Connection() override;
    int doConnect();
    void doSend(Message* m);
    void doClose();
    void doDestroy();
    void doSendTiming();
    // The coms thread takes over what a sender's own write left: err is the TLS error of that write
    // (-1: it only wrote part), en its errno.
    void doSendRest(int err, int en);
    // An OP_SEND of bytes (as counted when posted) was done: they are written or queued.
    void postedDone(long long bytes);
    // The request of an unproven link has run: parse what was held back and read again.
    void doResume();
    void doShed();
    // The listener came (or will not): deliver the message held for it, then read on.
    void doAttached();
    // The Connector, under its lock: takes the link out of the unproven count for it, so the place
    // is given once; false when the link logged in or went first.
    bool claimUnproven() { return _unproven.exchange(false); }
    // Of a server side not yet logged in: whether a worker is checking its login or proof right now,
    // the one state that keeps it from being closed to make room for another.
    bool unprovenChecking() const { return _checking.load(); }
    // A worker, around its run of one of the link's requests.
    void checking(bool on) { _checking = on; }
    void doConnectFailed(int code);
    // Server side: starts the TLS accept; the Connector calls it right after construction, having
    // counted the link against its peer's address (IPv4, network order). A background link is served
    // in the coms thread's background until it logs in: a connect flood's handshakes then wait behind
    // the links that proved themselves, and there the links of lower rank go first: a newcomer's
    // before a flood's.
    void startAccept(uint32_t peerIp, bool background = false, bool known = false);
    void cleanup(bool fromDtor = false);
    // Ops posted for this connection and not yet finished. A send made while none wait and nothing is
    // queued is written at once, on the sender's thread; otherwise it queues behind them so that
    // order is kept.
    std::atomic<int> _opsQueued;

private:
    enum { M_IDLE = 0, M_READ = 1, M_WRITE = 2, M_ACCEPT = 3, M_CONNECT = 4, M_DRAIN = 5 };
    // A piece of the write queue: a copy the queue owns, or bytes of a message being sent. msg is
    // set on the last piece that refers to a message, which is deleted when that piece is written.
    struct WriteEntry {
        char* data;
        int len;
        int off;
        int cap;  // bytes allocated for an owned copy; 0 for a message's own bytes
        Message* msg;
    };
    // How a write under _outLock went; the consequences are drawn after the lock is let go.
    struct WriteResult {
        bool partial = false;  // TLS took part; the rest is queued
        bool failed = false;   // TLS's last write failed; the bytes it did not take are queued
        int written = 0;       // bytes TLS took under this hold of the lock
        int r = 0;
        int err = 0;
        int en = 0;
    };

    void startEvents();
    // Parses what was held back behind a request or a message awaiting its listener, then reads on.
    void readHeldThenOn();
    void onReadable();
    void onWritable();
    void doRead();
    // doRead's reads, without the lost timer.
    void readAll();
    void parse(const unsigned char* p, size_t n);
    void handleRecord(int code, const unsigned char* body);
    void deliver(Message* m);
    void handshakeStep();
    // Sets its events' background rank and group from _firstHello and its address.
    void rankEvents();
    void handshakeDone();
    void dispatchNew(int type);
    // Off the coms thread: writes m at once when the link is up, its output idle and m not large;
    // false (m untouched) when it must go through the op queue.
    bool sendDirect(Message* m);
    void writeMessage(Message* m, WriteResult* w);
    void drain();
    int writeBytes(const void* data, int n);
    bool writeOut(const char* data, int n, bool borrowed, WriteResult* w);
    bool enqueue(const char* data, int n, bool borrowed);
    void settleWrite(const WriteResult& w);
    void writeFailed(const WriteResult& w);
    void popWrite();
    void receivedPayload(int n);
    void writeRecord(int code, const unsigned char* body = nullptr, int len = 0);
    void processWriteQueue();
    // Under _outLock, right after the TLS call that returned r: its error and errno.
    void tlsFailure(int r, int* err, int* en);
    void handleTlsError(int r, int err, int en, int mode);
    void noConnect(int code);
    void lost();
    // The peer ended or broke the stream: tell the listener the link went (or never came), then drop it.
    void dropLink();
    void onLostTimer();
    // The lost time-out in force: the agreed one, at most T_LOST before the login (an accepted link:
    // at most its connector's unprovenLostTimeout, and that when none was agreed).
    int lostMs() const;
    // Once: the link no longer counts against its address.
    void releaseUnproven();
    // What an unproven server side holds now: unfinished messages, held bytes, the request in flight,
    // the answers waiting to go out.
    long long heldNow() const;
    // Coms thread: counts what the link holds now against the unproven bytes (nothing once it is
    // proven or closed); false when it does not fit, for the caller to close the link.
    bool chargeHeld();
    // What follows a false chargeHeld: one line, and the link goes.
    void refuseHeld();
    // Server side: reading stops while more than kMaxUnsent bytes wait to go out, and resumes below
    // it; a client side whose peer is unproven, the same above kMaxPayloadBeforeLogin.
    bool readPaused();
    // One pass of reads until the socket is empty, the link goes or reading pauses.
    void readSome();
    // TLS holds received bytes not read yet.
    bool tlsPending();
    // Bytes wait unread on a link that is being read: what the peer sent while this side was busy.
    bool unreadWaits();
    void onLoginTimer();
    void onHeartbeat();
    void applyTiming();
    void beginRefusedClose();
    void flushBounded(int ms);
    void laterDelete();
    void enterCallback() { _inCallback++; }
    bool leaveCallback();
    // Coms thread: the listener for one call (NULL: none), held until leaveListener. With early:
    // when there is none and the link awaits one (attachListener), early is kept for it and *held set.
    ConnectionListener* enterListener(Message* early = NULL, bool* held = NULL);
    void leaveListener();
    // Any thread: clears the listener; off the coms thread also waits until no call holds it.
    void letGoOfListener();
    static int bodyLength(int code);
    // The one place the link state changes: false (and no change) when `to` does not follow the
    // current state.
    bool enter(LinkState to);
    bool cleanedUp() const { return _state.load() == LinkState::Closed; }

    const unsigned long long _serial;
    char* _host{NULL};
    char* _port{NULL};
    char* _peerAddr{NULL};
    bool _client{false};
    bool _forceV0{false};
    X509* _cert{NULL};
    EVP_PKEY* _key{NULL};
    X509* _anonCert{NULL};
    EVP_PKEY* _anonKey{NULL};
    X509* _trustAnchor{NULL};
    Connector* _connector{NULL};
    // Closed on the coms thread; getPeerAddress reads it on any thread.
    std::atomic<int> _fd{-1};
    SSL_CTX* _ctx{NULL};
    SSL* _ssl{NULL};
    int _mode{M_IDLE};
    FdEvent* _readEvent{NULL};
    FdEvent* _writeEvent{NULL};
    TimerEvent* _hbTimer{NULL};
    TimerEvent* _lostTimer{NULL};
    // Server side: ends a link that has not logged in T_LOGIN after its accept.
    TimerEvent* _loginTimer{NULL};
    // Clients count as logged in; server sides are unproven until loggedIn().
    std::atomic<bool> _loggedIn{true};
    // Set by the owner on any thread; read by the coms thread at each message's start.
    std::atomic<uint32_t> _payloadCap{kUncapped};
    std::atomic<bool> _lengthOnly{false};
    // The payload bound of the message about to be read.
    uint32_t payloadBound() const;
    // A server side before its login, or a client side its server has not completed.
    bool linkUnproven() const;
    // Coms thread: a request of this unproven link waits in or runs on a worker pool; _held keeps
    // the bytes of the read after it, parsed once the request has run.
    bool _inFlight{false};
    // Coms thread: its login time ran out while its request was in flight. It gets that answer,
    // nothing more is read, and it goes a moment later, or kLoginWorkTimes login times later
    // whatever the request does.
    bool _loginOverdue{false};
    std::string _held;
    // What chargeHeld counted last, and the buffers of the request in flight; coms thread.
    long long _heldCounted{0};
    long long _inFlightBytes{0};
    // Counted against _peerIp in the Connector until it logs in or goes.
    std::atomic<bool> _unproven{false};
    // Its events are served in the background (see startAccept) while this holds.
    std::atomic<bool> _background{false};
    // Its place among the proven links: marked while it may hold one; the rest under ProvenLinks' lock.
    friend class ProvenLinks;
    std::atomic<bool> _provenMarked{false};
    long long _provenSeq{0};
    std::string _provenSource;
    uint32_t _peerIp{0};
    // Coms thread: when it was accepted, ms.
    long long _acceptedAt{0};
    // Of a background link: whether its hello is still unanswered (coms thread).
    bool _firstHello{false};
    // Admitted as a known address's link (its hello's turns are the known class's).
    bool _knownPeer{false};
    std::atomic<bool> _checking{false};
    // The read event is off because too much waits to go out.
    bool _readsPaused{false};
    // Written on the coms thread; setTiming() reads it on any thread.
    std::atomic<bool> _timingEnabled{false};
    // Written on the coms thread; send() reads it on any thread.
    std::atomic<LinkState> _state{LinkState::Setup};
    bool _inDtor{false};
    bool _deleted{false};
    bool _accepted{false};
    bool _endUnanswered{false};
    // Server side: the complete record is written; sends before it wait in the op queue.
    std::atomic<bool> _completeSent{false};
    bool _destroyInCallback{false};
    // destroy() was called from inside one of this connection's callbacks.
    bool _destroyAsked{false};
    bool _waitingDestroy{false};
    bool _laterQueued{false};
    bool _warnedQueue{false};
    int _inCallback{0};
    // Bytes are being handed to TLS; a send from a callback made meanwhile goes through the op queue.
    int _writing{0};
    // Inside a send made directly on the coms thread: write errors wait for the write event, so no
    // listener is called from inside the sender.
    int _deferErrors{0};
    // Resolution: guarded by _cb.
    bool _resolved{false};
    bool _inDoConnect{false};
    bool _resolvePending{false};
    unsigned _address{0};
    int _resolveError{0};
    // Record parser.
    Message* _inMsg{NULL};
    int _rcvCode{0};
    int _rcvNeed{0};
    int _rcvHave{0};
    unsigned char _rcvBody[16];
    unsigned char* _readBuf{NULL};
    // Held around every TLS call on _ssl, every change of _wq and the freeing of _ssl and _fd, by the
    // coms thread and by a sender writing on its own thread: one TLS object never reads and writes at
    // once. Never held across a listener call, so a sender waits for it only briefly.
    CriticalBlock _outLock;
    std::deque<WriteEntry> _wq;
    // Counted under _outLock or on the coms thread; bytesSent() and bytesReceived() read them on any thread.
    std::atomic<long long> _sent{0};
    std::atomic<long long> _received{0};
    // Bytes in _wq: more than 0 exactly while it holds a piece. Read without the lock to see whether
    // output waits.
    std::atomic<long long> _queued{0};
    // Bytes of messages posted as OP_SEND and not yet written or queued.
    std::atomic<long long> _posted{0};
    // Threads in waitUnsentAtMost, and the most unsent bytes one of them waits for.
    std::atomic<int> _drainWaiters{0};
    std::atomic<long long> _drainAt{-1};
    CondBlock _drained;
    // Wakes waitUnsentAtMost's threads when the unsent bytes came down to what they wait for.
    void unsentDropped();
    struct timeval _lastRead;
    char* _info{NULL};
    int _locks{0};
    CriticalBlock _cb;
    // Guards _listenerCalls (listener calls under way), the clearing of _listener and its hand-over.
    CondBlock _listenerGate;
    int _listenerCalls{0};
    // Under _listenerGate: from the keep until a hand-over (attachListener, close, destroy), a link
    // without a listener waits for one; and the message that came before it.
    bool _awaitListener{false};
    Message* _early{NULL};
    // Coms thread: reading is paused until doAttached.
    bool _earlyWait{false};
};

// Decides about new server-side connections; runs on the coms thread.
class ConnectorListener {
public:
    virtual ~ConnectorListener() {}
    // The client's type record is complete. Return true to keep c (set c->_listener; the listener then
    // owns c and gives it up with Connection::destroy), false to refuse it with C_AUTHFAIL.
    virtual bool onNewConnection(Connection* c, int connectionType) = 0;
    // At the accept, before any TLS work: whether a user logged in lately from the address (dotted):
    // such addresses keep a share of the port's links that have not logged in.
    virtual bool knownPeer(const char*) { return false; }
};

// The listening side of the message bus; all its work runs on the coms thread. Lives for the process.
class Connector : public EventHandler {
public:
    // Made on the coms thread (the caller waits); cert and key stay the caller's.
    static Connector* create(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags);
    // Binds and listens on port (decimal or a "tcp" service name); 0 or -1. Retries an address in
    // use every 4 s, 20 times, sleeping on the calling thread, never on the coms thread; the wait is
    // comsSetBindWait's, and COMS_BIND_STOPPED comes back when its stop descriptor ends it.
    int bind(const char* port);
    void setListenQueueSize(int n) { _listenQueue = n; }
    // How long an accepted link may take to log in (ms; T_LOGIN unless set). Set before bind().
    void setLoginTimeout(int ms) { _loginMs = ms; }
    int loginTimeout() const { return _loginMs; }
    // How long an accepted link may keep silent before it logs in (ms; T_LOST unless set), the most
    // a lost time the peer asks for gives it then. Set before bind().
    void setUnprovenLostTimeout(int ms) { _unprovenLostMs = ms; }
    int unprovenLostTimeout() const { return _unprovenLostMs; }
    // Coms thread, at the accept: whether a link of addr has a place among the links that have not
    // logged in (AdmissionPlaces: when there is no room a victim drawn at random is closed first;
    // false, with one log line a minute, when each one it might take is being checked). own: the
    // link comes from 127.0.0.1 and a port only root may bind, one of the daemon's own, and has
    // places of its own that no flood of this host's other users or of other hosts reaches.
    bool admitUnproven(uint32_t addr, bool own = false);
    // Coms thread, right after a successful admitUnproven: c is the link it admitted. Whether it
    // was admitted as a fresh address's.
    bool trackUnproven(Connection* c, uint32_t addr);
    // Any thread: link c of addr logged in or went.
    void releaseUnproven(Connection* c, uint32_t addr);
    // Any thread: a link from addr proved itself (login, certificate or key): the address is known
    // here from now on, for a day.
    void provenFrom(uint32_t addr);
    // Asks the listener; false without one.
    bool newConnection(Connection* c, int type);

    void handleEvent(Event* e) override;

    Connector(ConnectorListener* l, X509* cert, EVP_PKEY* key, int flags);
    // Any thread: the tear-down runs on the coms thread (stopAccepting) and the caller waits for it,
    // so that no accept runs once it began and none is half-way when the object goes.
    ~Connector() override;
    // Coms thread: the port is closed and its links that have not logged in end; no accept runs
    // from here on.
    void stopAccepting();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // One bind attempt on the coms thread: 0 bound, 1 address in use, -1 failure.
    int tryBind(int attempt, bool last);
    SSL_CTX* ctx() const { return _ctx; }
    const char* name() const { return _name; }

    ConnectorListener* _listener;
    char _name[40];
    char _traceName[60];

private:
    // Takes the pending links of the listen queue, at most a few at one event.
    void onAccept();
    // One of them: false when none was pending (or the process is out of descriptors).
    bool acceptOne();
    // A user logged in from addr lately (the listener's knownPeer), or a link proved itself from it here.
    bool knownAddress(uint32_t addr, long long now);

    // Set when the tear-down began (any thread), or when the process is exiting: no accept runs then.
    bool acceptsEnded() const;
    std::atomic<bool> _tornDown{false};
    int _fd;
    FdEvent* _readEvent;
    TimerEvent* _backoff;
    int _backoffMs;
    SSL_CTX* _ctx;
    int _flags;
    int _listenQueue;
    std::atomic<int> _loginMs{T_LOGIN};
    std::atomic<int> _unprovenLostMs{T_LOST};
    // The links not yet logged in, per peer address, those of known peers apart; the refusal lines
    // about each address; under _unprovenLock. _admittedKnown passes admitUnproven's verdict to
    // trackUnproven (coms thread).
    CriticalBlock _unprovenLock;
    AdmissionPlaces<Connection*> _places;
    AdmissionPlaces<Connection*> _ownPlaces;
    // Ports below it only root may bind (read again with the totals).
    int _privilegedEnd = 1024;
    // When the total was last set from the descriptor limit (ms).
    long long _totalReadAt = 0;
    LineThrottle _refusalLines;
    LineThrottle _takenLines;
    bool _admittedKnown = false;
    bool _admittedOwn = false;
    ProvenAddresses _provenHere;
};

// The coms thread: one per process, made by the first connection or connector.
class ComsHelper : public DaemonThread {
public:
    void run() override;
    // Set by the stop hook on another thread; the loop reads it after every pass.
    std::atomic<bool> _stop{false};
    std::atomic<ThreadContext*> _tc{nullptr};
};
extern ComsHelper* _comsThread;
// Starts the coms thread once; any thread.
void startComsThread();
// True on the coms thread.
bool onComsThread();

// The later-list delete function of connections.
void connectionDeleteFn(void* c);
// a - b in milliseconds.
int tvdiff(struct timeval* a, struct timeval* b);
// Logs the certificate in the TLS library's multi-line name format.
void dumpCert(X509* c);
// Peer verification callback of the transport: accepts every certificate.
int verify_callback(int ok, X509_STORE_CTX* ctx);

// Shared TLS helpers of the transport (connections and raw streams).
// The process's anonymous identity: RSA 2048 and a self-signed "/O=DrelSoftware/CN=LoginRequest"
// certificate, made once. False when it cannot be made.
bool comsAnonymousIdentity(X509** cert, EVP_PKEY** key);
// Ignores SIGPIPE unless the process chose a disposition of its own.
void comsIgnoreSigpipe();
// Pins a context to TLS 1.2.
void comsPinVersion(SSL_CTX* ctx);
// Bounds what a peer may make a server context's handshake cost after its answer to a hello: key
// exchanges with an ephemeral key on cheap groups only, and of the peer's certificates only the
// leaf's key is checked (its size capped, a few certificates at most).
void comsBoundServerHandshake(SSL_CTX* ctx);
// Makes ctx verify the peer against anchor (a CA or a pinned certificate).
bool comsSetTrustAnchor(SSL_CTX* ctx, X509* anchor);
// The TLS library's error queue as text (emptied).
void comsErrorText(char* out, size_t len);
// Protocol-trace callback; arg is the name text to prefix.
void comsTraceCallback(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                       void* arg);

#endif
