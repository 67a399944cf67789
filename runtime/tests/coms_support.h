// Test helpers for the transport: identities made at run time, free ports, recording listeners and
// a raw blocking TLS peer that shows the exact bytes on the wire.
#ifndef QIB_RUNTIME_TESTS_COMS_SUPPORT_H
#define QIB_RUNTIME_TESTS_COMS_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/sem.h"
#include "tests/support/ports.h"
#include "tests/support/waits.h"

// A key pair and certificate; issued by issuer when given, else self-signed.
struct TestIdentity {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    TestIdentity() {}
    TestIdentity(const char* cn, const TestIdentity* issuer = nullptr, bool ca = false) {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        static long serial = 1000;
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"QibTest", -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
        X509_set_subject_name(cert, n);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : n);
        X509_NAME_free(n);
        X509_set_pubkey(cert, key);
        if (ca) {
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, NULL, NULL, 0);
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, NID_basic_constraints, "critical,CA:TRUE");
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
    }
    ~TestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;
};

// Identities shared by every test of the process; RSA generation is slow under the sanitizers.
inline TestIdentity& serverIdentity() {
    static TestIdentity* id = new TestIdentity("server");
    return *id;
}

// A TCP port outside the ephemeral range, free a moment ago and reserved for this process.
inline std::string freePort() { return std::to_string(testports::reserve()); }

// Binds c on a port reserved that way; "" when none is left or the bind fails (Connector::bind
// itself waits out a port that another process is still letting go of).
inline std::string bindReservedPort(Connector* c) {
    int port = testports::reserve();
    if (port <= 0) return "";
    std::string p = std::to_string(port);
    return c->bind(p.c_str()) == 0 ? p : "";
}

// Waits until pred holds, polling; false after ms stretched for the build and the machine's load
// (tests/support/waits.h).
inline bool waitFor(const std::function<bool()>& pred, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    while (!pred()) {
        if (qib_monotonic_ms() > end) return false;
        usleep(2000);
    }
    return true;
}

// Records what a connection reports. Messages are kept when keep is set.
class RecordingListener : public ConnectionListener {
public:
    struct Ev {
        std::string what;
        int code;
    };
    int onReceive(Connection* c, Message* m) override {
        int r = onMessage ? onMessage(c, m) : 0;
        push("receive", 0);
        return r;
    }
    void onNoConnect(Connection*, int code) override { push("noconnect", code); }
    void onLost(Connection*) override { push("lost", 0); }
    void onClosed(Connection*) override { push("closed", 0); }
    void onConnectComplete(Connection*) override { push("complete", 0); }

    void push(const char* w, int code) {
        _cb.lock();
        _evs.push_back({w, code});
        _cb.unlock();
    }
    std::vector<Ev> events() {
        _cb.lock();
        std::vector<Ev> v = _evs;
        _cb.unlock();
        return v;
    }
    int count(const std::string& w) {
        int n = 0;
        for (auto& e : events())
            if (e.what == w) n++;
        return n;
    }
    bool waitEvent(const std::string& w, int ms, int n = 1) {
        return waitFor([&] { return count(w) >= n; }, ms);
    }
    int codeOf(const std::string& w) {
        for (auto& e : events())
            if (e.what == w) return e.code;
        return 0;
    }
    std::function<int(Connection*, Message*)> onMessage;

private:
    CondBlock _cb;
    std::vector<Ev> _evs;
};

// Keeps the connection types in accept, refuses the others; kept connections get serverSide.
class TestConnectorListener : public ConnectorListener {
public:
    explicit TestConnectorListener(std::vector<int> accept) : _accept(accept) {}
    bool onNewConnection(Connection* c, int type) override {
        _cb.lock();
        _types.push_back(type);
        bool ok = false;
        for (int t : _accept) ok = ok || t == type;
        if (ok && provenAs) ok = c->loggedIn(provenAs(type), provenAs(type));
        if (ok) {
            if (!awaitLogin) c->loggedIn();
            if (!attachLater) c->_listener = &serverSide;
            _kept.push_back(c);
        }
        _cb.unlock();
        // What another thread does with the link before the keep has returned.
        if (ok && onKept) onKept(c);
        return ok;
    }
    std::vector<Connection*> kept() {
        _cb.lock();
        auto v = _kept;
        _cb.unlock();
        return v;
    }
    size_t seen() {
        _cb.lock();
        size_t n = _types.size();
        _cb.unlock();
        return n;
    }
    RecordingListener serverSide;
    // Kept connections wait for Connection::loggedIn().
    bool awaitLogin = false;
    // Kept connections get no listener here: the test hands one over (Connection::attachListener).
    bool attachLater = false;
    std::function<void(Connection*)> onKept;
    // When set, a link of a kept type logs in as the source it names for the type, and is refused
    // when that source may have no more links.
    std::function<std::string(int type)> provenAs;

private:
    std::vector<int> _accept;
    std::vector<int> _types;
    std::vector<Connection*> _kept;
    CondBlock _cb;
};

// A bound connector is never stopped and accepts until the process ends (a peer's late connect
// included): the listener it calls must live as long, so a bound one is made here and kept.
inline TestConnectorListener& lastingListener(std::vector<int> accept) {
    return *new TestConnectorListener(accept);
}

// A blocking TLS peer driven by the test thread; every read waits at most a few seconds.
class RawTls {
public:
    ~RawTls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) close(fd);
        if (lfd >= 0) close(lfd);
    }
    // Listens on loopback at a reserved port (tests/support/ports.h); accept() takes one client.
    // "0" when no port could be had, which no connect reaches.
    std::string listen() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int port = testports::reserve();
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        if (port <= 0 || ::bind(lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || ::listen(lfd, 16) != 0)
            return "0";
        return std::to_string(port);
    }
    // Accepts a TCP client within ms; no TLS yet.
    bool acceptTcp(int ms) {
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
        setTimeouts();
        return fd >= 0;
    }
    bool acceptTls(int ms, TestIdentity& id) {
        if (!acceptTcp(ms)) return false;
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, id.cert);
        SSL_CTX_use_PrivateKey(ctx, id.key);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_accept(ssl) == 1;
    }
    bool connectTcp(const std::string& port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        if (!from.empty()) {
            inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
            if (::bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return false;
        }
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)atoi(port.c_str()));
        setTimeouts();
        return ::connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
    }
    // dial false: the TCP connection is made already (connectTcp).
    bool connectTls(const std::string& port, bool dial = true) {
        if (dial && !connectTcp(port)) return false;
        if (fd < 0) return false;
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    void write(const std::vector<unsigned char>& b) { SSL_write(ssl, b.data(), (int)b.size()); }
    // Exactly n bytes, or fewer when the peer stops or closes.
    std::vector<unsigned char> read(size_t n) {
        std::vector<unsigned char> out;
        unsigned char buf[4096];
        while (out.size() < n) {
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            int r = SSL_read(ssl, buf, (int)want);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Reads until the peer closes or the read times out; true when it closed.
    bool readsToClose() {
        unsigned char buf[256];
        for (;;) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) continue;
            int e = SSL_get_error(ssl, r);
            return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ||
                   (e == SSL_ERROR_SYSCALL && errno != EAGAIN);
        }
    }
    int fd = -1;
    int lfd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Set before connecting: the local address to connect from (empty: any), how long one socket
    // read or write may wait (a wait for the peer's work, stretched for the machine unless set),
    // and the socket's receive buffer (0: the system's).
    std::string from;
    int timeoutMs = testwait::ms(5000);
    int receiveBuffer = 0;

private:
    void setTimeouts() {
        struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
};

inline std::vector<unsigned char> be32(int v) {
    return {(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}
inline std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

#endif
