// Raw TLS streams over loopback: first bytes, both directions at once, ends, failures and trust.
#include "runtime/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/log.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"

namespace {

// Collects accepted descriptors.
class FdQueue : public StreamConnectorListener {
public:
    void onNewStream(int fd) override {
        _cb.lock();
        _fds.push_back(fd);
        _cb.unlock();
    }
    int take(int ms) {
        int fd = -1;
        waitFor(
            [&] {
                _cb.lock();
                if (!_fds.empty()) {
                    fd = _fds.front();
                    _fds.erase(_fds.begin());
                }
                _cb.unlock();
                return fd >= 0;
            },
            ms);
        return fd;
    }

private:
    CondBlock _cb;
    std::vector<int> _fds;
};

// One stream connector for the whole process: it lives as long as the process does.
struct StreamServer {
    StreamServer() {
        connector = new StreamConnector(&fds, serverIdentity().cert, serverIdentity().key);
        port = freePort();
        bound = connector->bind(port.c_str());
    }
    FdQueue fds;
    StreamConnector* connector;
    std::string port;
    int bound;
};

StreamServer& streamServer() {
    static StreamServer* s = new StreamServer();
    return *s;
}

TEST(Stream, ClientWritesItsTypeFirst) {
    RawTls raw;
    std::string port = raw.listen();
    StreamConnection s("127.0.0.1", port.c_str(), NULL, NULL, 100);
    int rc = -99;
    std::thread t([&] { rc = s.connect(); });
    ASSERT_TRUE(raw.acceptTls(5000, serverIdentity()));
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(raw.read(5), (std::vector<unsigned char>{2, 0, 0, 0, 100}));
}

// The server side is built from the accepted descriptor; each side writes on one thread while
// another reads the same stream.
TEST(Stream, BothDirectionsAtOnceThroughTheDescriptorForm) {
    StreamServer& srv = streamServer();
    ASSERT_EQ(srv.bound, 0);
    StreamConnection client("127.0.0.1", srv.port.c_str(), NULL, NULL, 100);
    int rc = -99;
    std::thread ct([&] { rc = client.connect(); });
    int fd = srv.fds.take(5000);
    ASSERT_GE(fd, 0);
    StreamConnection server(fd, "peer", serverIdentity().cert, serverIdentity().key);
    ct.join();
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(server.connected());
    ASSERT_NE(client._peerCert, nullptr);

    int type = 0;
    ASSERT_EQ(server._readMessage->readInt32(type), 0);
    EXPECT_EQ(type, 100);

    const int n = 2000;
    std::string blob(100000, 'z');
    // Server echoes every string while the client writes and reads on two threads.
    std::thread echo([&] {
        for (int i = 0; i < n; i++) {
            char* s = nullptr;
            if (server._readMessage->readString(s) != 0) return;
            server._writeMessage->writeString(s);
            MessageBase::freeString(s);
        }
        server.shutdownWrite();
    });
    std::thread writer([&] {
        for (int i = 0; i < n; i++)
            client._writeMessage->writeString((std::to_string(i) + blob.substr(0, i * 37)).c_str());
    });
    int good = 0;
    for (int i = 0; i < n; i++) {
        char* s = nullptr;
        if (client._readMessage->readString(s) != 0) break;
        if (std::string(s) == std::to_string(i) + blob.substr(0, i * 37)) good++;
        MessageBase::freeString(s);
    }
    writer.join();
    echo.join();
    EXPECT_EQ(good, n);
    // The server closed its sending side: the end of the stream reads as 0, then -1.
    char b[8];
    EXPECT_EQ(client.read(b, sizeof b), 0);
    EXPECT_EQ(client.read(b, sizeof b), -1);
}

TEST(Stream, ConnectFailuresHaveTheirCodes) {
    _debug_coms = INFO;
    LogCapture cap;
    StreamConnection noHost("no-such-host.invalid", "1234", NULL, NULL, 100);
    EXPECT_EQ(noHost.connect(), COMS_NO_HOST);
    EXPECT_TRUE(cap.contains("Stream connect() unable to lookup hostname 'no-such-host.invalid'"));

    StreamConnection noService("127.0.0.1", "no-such-service-qib", NULL, NULL, 100);
    EXPECT_EQ(noService.connect(), COMS_NO_SERVICE);

    // The system's refusal has its own code, and its text once.
    char text[128];
    StreamConnection refused("127.0.0.1", freePort().c_str(), NULL, NULL, 100);
    int code = refused.connect();
    EXPECT_EQ(code, COMS_CONNECTION_REFUSED);
    refused.connectFailureText(code, text, sizeof text);
    EXPECT_STREQ(text, "Connection refused");

    // A server that answers the TLS hello with garbage: the failed handshake is reported.
    RawTls raw;
    std::string port = raw.listen();
    StreamConnection garbage("127.0.0.1", port.c_str(), NULL, NULL, 100);
    int rc = 0;
    std::thread t([&] { rc = garbage.connect(); });
    ASSERT_TRUE(raw.acceptTcp(5000));
    const char junk[] = "220 hello, this is not TLS\r\n";
    ::write(raw.fd, junk, sizeof junk);
    t.join();
    EXPECT_EQ(rc, COMS_UNABLE_TO_CONNECT);
    garbage.connectFailureText(rc, text, sizeof text);
    EXPECT_STREQ(text, "no TLS connection came up");
    EXPECT_FALSE(garbage.connected());
    char b[4];
    EXPECT_EQ(garbage.read(b, 4), -1);
}

TEST(Stream, TrustAnchorRefusesAWrongServer) {
    TestIdentity ca("stream-ca", nullptr, true);
    TestIdentity good("stream-good", &ca);
    struct Row {
        TestIdentity* server;
        int want;
    } rows[] = {{&good, 0}, {&serverIdentity(), COMS_AUTH_FAILURE}};
    for (auto& r : rows) {
        RawTls raw;
        std::string port = raw.listen();
        StreamConnection s("127.0.0.1", port.c_str(), NULL, NULL, 100);
        s.setTrustAnchor(ca.cert);
        int rc = -99;
        std::thread t([&] { rc = s.connect(); });
        raw.acceptTls(5000, *r.server);
        t.join();
        EXPECT_EQ(rc, r.want);
        EXPECT_EQ(s.connected(), r.want == 0);
    }
}

TEST(Stream, DescriptorFormReportsAFailedAccept) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const char junk[] = "not a client hello at all";
    ASSERT_EQ(::write(sv[1], junk, sizeof junk), (ssize_t)sizeof junk);
    StreamConnection s(sv[0], "junk", serverIdentity().cert, serverIdentity().key);
    EXPECT_FALSE(s.connected());
    close(sv[1]);
}

// A peer that never finishes its handshake, silent or sending a byte now and then, is given up on
// once the handshake time has passed in all.
TEST(Stream, DescriptorFormGivesUpOnAHandshakeThatDoesNotFinish) {
    struct Row {
        const char* name;
        bool trickle;
    } rows[] = {{"silent", false}, {"trickling", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::atomic<bool> stop(false);
        std::thread peer([&] {
            if (!r.trickle) return;
            // A handshake record of 512 bytes, whose body comes one byte every 50 ms.
            const unsigned char head[] = {0x16, 3, 1, 2, 0};
            send(sv[1], head, sizeof head, MSG_NOSIGNAL);
            while (!stop.load()) {
                send(sv[1], "", 1, MSG_NOSIGNAL);
                usleep(50000);
            }
        });
        // The identity first: its key, made once per process, is slow under the sanitizers. The
        // bounds below are of the product's 300 ms give-up and stay as they are.
        TestIdentity& id = serverIdentity();
        long long t0 = qib_monotonic_ms();
        StreamConnection s(sv[0], r.name, id.cert, id.key, 300);
        long long took = qib_monotonic_ms() - t0;
        stop.store(true);
        peer.join();
        EXPECT_FALSE(s.connected());
        EXPECT_GE(took, 300);
        EXPECT_LT(took, 3000);
        close(sv[1]);
    }
}

TEST(Stream, ListenerKeepsServingAfterAClientGoesAway) {
    StreamServer& srv = streamServer();
    ASSERT_EQ(srv.bound, 0);
    // Links that close before their first words are dropped by the listener, never handed on.
    for (int i = 0; i < 3; i++) {
        RawTls quitter;
        ASSERT_TRUE(quitter.connectTcp(srv.port));
    }
    StreamConnection client("127.0.0.1", srv.port.c_str(), NULL, NULL, 7);
    int rc = -99;
    std::thread ct([&] { rc = client.connect(); });
    int fd = srv.fds.take(5000);
    ASSERT_GE(fd, 0);
    StreamConnection server(fd, "peer", serverIdentity().cert, serverIdentity().key);
    ct.join();
    EXPECT_EQ(rc, 0);
    int type = 0;
    EXPECT_EQ(server._readMessage->readInt32(type), 0);
    EXPECT_EQ(type, 7);
}

}  // namespace
