// Raw TLS byte streams for file transfer: no control records, no heartbeats, no coms thread.
#ifndef QIB_RUNTIME_STREAM_H
#define QIB_RUNTIME_STREAM_H

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>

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

// Told about every accepted stream socket, on the listening thread; it owns the descriptor.
class StreamConnectorListener {
public:
    virtual ~StreamConnectorListener() {}
    // A stream whose peer has said its first words; the listener owns fd.
    virtual void onNewStream(int fd) = 0;
    // Listen thread, at the accept: whether the address (dotted) is a known peer's, which keeps a
    // share of the streams still waiting for their first words.
    virtual bool knownPeer(const char*) { return false; }
};

class StreamListenThread;

// Listens for streams and hands each accepted socket raw to its listener once its peer has said its
// first words: a link that stays silent costs a descriptor and a place among the waiting ones, no
// process and no TLS. The waiting links are bounded (AdmissionPlaces: a total, a share per address,
// a part kept for known peers, a silent one at random closed for a newcomer) and each waits at most
// kFirstWordsWaitMs. Lives for the process.
class StreamConnector {
public:
    enum {
        // Links waiting for their first words, and of one address.
        kMaxWaiting = 256,
        kMaxWaitingPerAddress = 8,
        // Those of addresses that are not known peers' together.
        kMaxFreshWaiting = 192,
        // How long a link may keep silent after its accept.
        kFirstWordsWaitMs = 10000,
        // At most one line of a kind in this time.
        kLineMs = 60000,
    };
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
    SSL_CTX* ctx() const { return _ctx; }

    StreamConnectorListener* _listener;
    char _name[40];
    char _traceName[60];

private:
    // A link waiting for its first words.
    struct Waiting {
        uint32_t addr;
        long long acceptedAt;
    };
    // Listen thread: takes the pending links of the listen queue; false when none was pending.
    bool acceptOne(std::map<int, Waiting>& waiting, AdmissionPlaces<int>& places, long long now);

    int _fd;
    SSL_CTX* _ctx;
    int _listenQueue;
    StreamListenThread* _thread;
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

#endif
