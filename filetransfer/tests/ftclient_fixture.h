// A scripted file-transfer port for the client's tests: one TLS connection, served on a thread by a
// test's handler that reads the client's items and writes exact reply bytes. Every wait is bounded.
#ifndef QIB_FILETRANSFER_TESTS_FTCLIENT_FIXTURE_H
#define QIB_FILETRANSFER_TESTS_FTCLIENT_FIXTURE_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include "filetransfer/tests/ftserv_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/waits.h"

// A signal in this process (a helper child ending, for one) interrupts the blocking socket call, and
// TLS reports that as "want read"; only the end of the stream, an error or the socket's time-out
// (EAGAIN) ends a read or a write.
inline bool sslInterrupted(SSL* ssl, int r) {
    int e = SSL_get_error(ssl, r);
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && errno == EINTR;
}
inline int sslReadRetrying(SSL* ssl, unsigned char* b, int n) {
    for (;;) {
        errno = 0;
        int r = SSL_read(ssl, b, n);
        if (r > 0 || !sslInterrupted(ssl, r)) return r;
    }
}

class FakeConn {
public:
    explicit FakeConn(SSL* s) : ssl(s) {}
    void send(const Bytes& b) {
        size_t at = 0;
        while (at < b.size()) {
            errno = 0;
            int r = SSL_write(ssl, b.data() + at, (int)(b.size() - at));
            if (r > 0)
                at += (size_t)r;
            else if (!sslInterrupted(ssl, r))
                break;
        }
    }
    // Exactly n bytes, or fewer when the stream ends or the read times out.
    Bytes read(size_t n) {
        Bytes out;
        while (out.size() < n) {
            unsigned char b[16384];
            int want = (int)std::min(sizeof b, n - out.size());
            int r = sslReadRetrying(ssl, b, want);
            if (r <= 0) break;
            out.insert(out.end(), b, b + r);
        }
        received = received + out;
        return out;
    }
    bool item(Item& it) {
        Bytes t = read(1);
        if (t.size() != 1) return false;
        it = Item();
        it.tag = t[0];
        auto num = [&](size_t n) -> bool {
            Bytes b = read(n);
            if (b.size() != n) return false;
            unsigned long long v = 0;
            for (unsigned char c : b) v = (v << 8) | c;
            it.n = n == 4 ? (long long)(int)(uint32_t)v : (long long)v;
            return true;
        };
        switch (it.tag) {
            case MT_BOOL:
                return num(1);
            case MT_INT32:
            case MT_CMD:
                return num(4);
            case MT_INT64:
            case MT_DOUBLE:
                return num(8);
            case MT_NULL:
            case MT_NULL_OBJECT:
                return true;
            case MT_STRING:
            case MT_BYTES: {
                if (!num(4)) return false;
                Bytes b = read((size_t)(uint32_t)it.n);
                it.s.assign(b.begin(), b.end());
                return b.size() == (size_t)(uint32_t)it.n;
            }
            default:
                return false;
        }
    }
    // The next n items; fewer when the stream ends.
    std::vector<Item> items(int n) {
        std::vector<Item> v;
        for (int i = 0; i < n; i++) {
            Item it;
            if (!item(it)) break;
            v.push_back(it);
        }
        return v;
    }
    // Everything until the client closes or ms pass.
    Bytes rest(int ms) {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes out;
        for (;;) {
            unsigned char b[4096];
            int r = sslReadRetrying(ssl, b, sizeof b);
            if (r <= 0) break;
            out.insert(out.end(), b, b + r);
        }
        received = received + out;
        return out;
    }
    SSL* ssl;
    Bytes received;
};

class FakeFtServer {
public:
    ~FakeFtServer() { stop(); }

    // Listens on a reserved loopback port (tests/support/ports.h); serves one connection with handler
    // on its own thread.
    bool start(const Pki& id, std::function<void(FakeConn&)> handler) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reserved = testports::reserve();
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)reserved);
        if (reserved <= 0 || bind(_fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(_fd, 4) != 0)
            return false;
        port = reserved;
        _ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(_ctx, id.cert);
        SSL_CTX_use_PrivateKey(_ctx, id.key);
        _thread = std::thread([this, handler] {
            // Waits for the client's work, stretched for the machine.
            const int waitMs = testwait::ms(20000);
            struct pollfd pf = {_fd, POLLIN, 0};
            if (poll(&pf, 1, waitMs) <= 0) return;
            int c = accept(_fd, nullptr, nullptr);
            if (c < 0) return;
            struct timeval tv = {waitMs / 1000, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, c);
            int a;
            do {
                errno = 0;
                a = SSL_accept(ssl);
            } while (a != 1 && sslInterrupted(ssl, a));
            if (a == 1) {
                FakeConn conn(ssl);
                handler(conn);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
            served = true;
        });
        return true;
    }
    void stop() {
        if (_thread.joinable()) _thread.join();
        if (_ctx) SSL_CTX_free(_ctx);
        _ctx = nullptr;
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

    int port = 0;
    std::atomic<bool> served{false};

private:
    int _fd = -1;
    SSL_CTX* _ctx = nullptr;
    std::thread _thread;
};

// The stream type and the protocol-1 opening: true when the items are 100, 1, domain, name.
inline bool readOpening1(FakeConn& c, std::string* domain, std::string* name) {
    std::vector<Item> v = c.items(4);
    if (v.size() != 4 || v[0].n != FT_STREAM_TYPE || v[1].n != 1) return false;
    *domain = v[2].s;
    *name = v[3].s;
    return true;
}

inline Pki& fakeServerIdentity() {
    static Pki* p = new Pki(makeCert("AgentCert", "fake-ft", nullptr, false, ""));
    return *p;
}

#endif
