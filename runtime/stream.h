// Raw TLS byte streams for file transfer: no control records, no heartbeats, no coms thread.
#ifndef QIB_RUNTIME_STREAM_H
#define QIB_RUNTIME_STREAM_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "runtime/admission.h"
#include "runtime/coms.h"
#include "runtime/linethrottle.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class StreamConnector;

// One TLS stream, used by its owner's threads: typically one thread writes through _writeMessage
// while another reads through _readMessage. The socket is non-blocking and each TLS call is made
// under the stream's lock, so the two never touch the TLS state at once; waiting happens outside it.
class StreamConnection : public ByteChannel {
public:
    // Client form, not yet connected. cert and key stay the caller's (may be NULL).
    StreamConnection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int streamType);
    // Server side from an accepted descriptor (takes it over); runs the TLS accept at once. When the
    // accept fails or has not finished within handshakeMs, the stream is left unconnected
    // (connected() false) and the caller decides. The default is the time the message bus gives a
    // link to finish its handshake.
    StreamConnection(int fd, const char* name, X509* cert, EVP_PKEY* key, int handshakeMs = T_LOST);
    // Server side with a connector's TLS context; the accept has the default time-out.
    StreamConnection(StreamConnector* c, int fd, const char* name);
    ~StreamConnection() override;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Client connect and handshake on the calling thread; then the stream type goes out as an
    // int32 item. 0, or -1 (connector form), -2, -3, -4, -5, -6, -7 (also a failed handshake), -8,
    // -9, -22, -23 (the system's refusal, reset or lack of a route), -21 (the trust anchor refused
    // the server).
    int connect();
    // Why connect() failed with code, as one text: the transport's for its code, else the system's
    // error, else that no TLS connection came up.
    void connectFailureText(int code, char* out, size_t len) const;
    // Writes n bytes unless the stream is down; the result is not examined (reads show breakage).
    void writeBytes(char* data, int n);
    // One TLS read of at most n bytes: the count, 0 at the end of the stream, -1 after an error or
    // without a TLS connection.
    int read(char* data, int n) override;
    // ByteChannel: writes all len bytes; len, or -1.
    int write(const char* data, int len) override;
    const char* channelName() const override { return _connName; }
    // Sends the TLS close notification; reading goes on.
    int shutdownWrite();
    // Verify the server against this CA or pinned certificate (not owned). Before connect().
    void setTrustAnchor(X509* anchor) { _trustAnchor = anchor; }
    // True while the stream has a TLS connection.
    bool connected();

    char _connName[80];
    X509* _peerCert;
    StreamMessage* _writeMessage;
    StreamMessage* _readMessage;

    static bool _writeConnectMessages;

private:
    void init();
    // Runs one TLS operation to completion, waiting for the socket as it asks. op: 0 read, 1 write,
    // 2 connect, 3 accept. Returns the TLS result (> 0 success) or <= 0 after the error handling.
    // With waitMs >= 0 the operation gives up after that long in all, whatever the peer trickles,
    // and the stream is closed.
    int io(int op, void* buf, int n, int waitMs = -1);
    void handleError(int r, int err, int en);
    void handshakeDone();
    void cleanupLocked();
    bool serverAccept(int handshakeMs);

    char* _host;
    char* _port;
    X509* _cert;
    EVP_PKEY* _key;
    X509* _trustAnchor;
    int _streamType;
    bool _client;
    int _fd;
    SSL_CTX* _ctx;
    bool _ownCtx;
    SSL* _ssl;
    char* _peerAddr;
    StreamConnector* _connector;
    bool _handshakeFinished;
    bool _anchorRefused;
    // The system error of a connect or handshake that failed, 0 when none was given.
    int _connectErrno;
    CriticalBlock _lock;
};

// Told about every accepted stream socket; it owns the descriptor.
class StreamConnectorListener {
public:
    virtual ~StreamConnectorListener() {}
    // A stream whose peer sent a whole first TLS record and is still there, on the connector's
    // starting thread (never the listening one, nor one of the message bus); the listener owns fd,
    // blocking again.
    virtual void onNewStream(int fd) = 0;
    // Listen thread, at the accept: whether the address (dotted) is a known peer's, which keeps a
    // share of the streams still waiting for their first words.
    virtual bool knownPeer(const char*) { return false; }
};

class StreamListenThread;
class StreamStartThread;

// Starts of costly work (a process for a link) a second: a token bucket in all and one per address,
// each refilled with time up to its burst. A start goes only when both have a token. Addresses whose
// bucket is full again are forgotten. Not thread-safe.
class StartRate {
public:
    StartRate(double perSecond, double burst, double perAddressPerSecond, double perAddressBurst);
    // Takes a token of both for a start of addr at now (ms); false, taking none, when either is empty.
    bool take(uint32_t addr, long long now);
    // Ms from now until take(addr) could succeed (0: at once).
    long long waitMs(uint32_t addr, long long now) const;
    // Ms from now until the bucket in all has a token (0: it has one).
    long long waitAllMs(long long now) const;
    // Addresses remembered (tests).
    size_t addresses() const { return _perAddr.size(); }

private:
    // Thousandths of a start, and when they were counted.
    struct Bucket {
        long long milli;
        long long at;
    };
    static long long level(const Bucket& b, long long now, long long ratePerMs1000, long long cap);
    long long _rate, _cap, _addrRate, _addrCap;
    Bucket _all;
    std::map<uint32_t, Bucket> _perAddr;
};

// Listens for streams and hands each accepted socket raw to its listener once its peer has sent a
// whole first TLS record (peeked, never read) and has not closed its side: a link that stays silent,
// trickles, or sends its hello and goes costs a descriptor and a place among the waiting ones, no
// process and no TLS. Links ready are started at a bounded rate (StartRate: addresses that are not
// known peers' in all and each, known ones a budget of their own), each address with a link ready
// once a round in an order drawn at random, on a thread of their own; until then they wait with the
// others. The waiting links are bounded (AdmissionPlaces: a total, a share per address, a part kept
// for known peers, one at random taken for a newcomer) and each waits at most kFirstWordsWaitMs from
// its accept, whatever it sends. Lives for the process.
class StreamConnector {
public:
    enum {
        // Links waiting for their first words.
        kMaxWaiting = 256,
        // Those of addresses that are not known peers' together, and the share of one address: a
        // newcomer behind an address a flood also uses (a shared host, a NAT) keeps its place with
        // the same chance as anyone's, the address churning its own links once at its share.
        kMaxFreshWaiting = 192,
        // How long a link may wait after its accept for its first record and its start.
        kFirstWordsWaitMs = 10000,
        // The largest first record taken: a TLS record's plaintext.
        kMaxHelloRecord = 16384,
        // Starts handed to the starting thread and not yet taken by it: half of them for each kind
        // of address (known peers', others).
        kMaxQueuedStarts = 2,
        // At most one line of a kind in this time.
        kLineMs = 60000,
    };
    // Starts a second (a process each, about a quarter of a processor-second): addresses not
    // known together and each, then known addresses together and each; with their bursts.
    static constexpr double kFreshStartsPerSecond = 2, kFreshStartBurst = 4;
    static constexpr double kFreshStartsPerAddress = 0.5, kFreshAddressBurst = 2;
    static constexpr double kKnownStartsPerSecond = 8, kKnownStartBurst = 16;
    static constexpr double kKnownStartsPerAddress = 4, kKnownAddressBurst = 16;
    StreamConnector(StreamConnectorListener* l, X509* cert, EVP_PKEY* key);
    ~StreamConnector();
    StreamConnector(const StreamConnector&) = delete;
    StreamConnector& operator=(const StreamConnector&) = delete;

    // 0 when listening with its thread started, -1 on failure. An address in use is retried every
    // 4 s, 20 times, on the calling thread (as comsSetBindWait says: COMS_BIND_STOPPED when stopped).
    int bind(const char* port);
    void setListenQueueSize(int n) { _listenQueue = n; }
    // The accept loop of the listening thread.
    void runListen();
    // The starting thread's loop: hands each ready link to the listener.
    void runStarts();
    SSL_CTX* ctx() const { return _ctx; }

    StreamConnectorListener* _listener;
    char _name[40];
    char _traceName[60];

private:
    // A link waiting for its first record, then for its start.
    struct Waiting {
        uint32_t addr;
        long long acceptedAt;
        bool known;
        // Its whole first record has arrived: it waits for a start only.
        bool ready;
    };
    // What became of a link looked at.
    enum Outcome { kWaits, kReady, kClose };
    // Listen thread: takes the pending links of the listen queue; false when none was pending.
    bool acceptOne(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, long long now);
    // Listen thread: what the link's peer sent so far, peeked.
    Outcome look(int fd, short revents, Waiting& w);
    // Listen thread: hands ready links to the starting thread as the rates allow; *nextMs gets the
    // wait until the next could go, when one waits.
    void startReady(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, long long now,
                    long long* nextMs);
    void closeWaiting(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, int fd);

    int _fd;
    SSL_CTX* _ctx;
    int _listenQueue;
    StreamListenThread* _thread;
    StreamStartThread* _starter;
    // Listen thread only.
    StartRate _freshStarts;
    StartRate _knownStarts;
    std::minstd_rand _pick;
    // Addresses (fresh, known) started in the current round: one ends when each address with a link
    // ready had its start.
    std::set<uint32_t> _servedInRound[2];
    // Links handed to the starting thread, not yet taken, and how many of each kind (fresh, known).
    struct QueuedStart {
        int fd;
        bool known;
    };
    std::mutex _startLock;
    std::condition_variable _startWake;
    std::deque<QueuedStart> _starts;
    int _queuedOfKind[2] = {0, 0};
    // Listen thread: lines about refusals, links closed for room and silent ones, one a window each.
    LineThrottle _lines;
};

class StreamListenThread : public DaemonThread {
public:
    explicit StreamListenThread(StreamConnector* c) : _c(c) {}
    void run() override;

private:
    StreamConnector* _c;
};

class StreamStartThread : public DaemonThread {
public:
    explicit StreamStartThread(StreamConnector* c) : _c(c) {}
    void run() override;

private:
    StreamConnector* _c;
};

#endif
