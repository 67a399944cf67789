// Raw TLS streams over loopback: first bytes, both directions at once, ends, failures and trust.
#include "runtime/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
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

// Token buckets of starts: in all and per address, each refilled with time up to its burst.
TEST(StartRate, StartsGoWhileBothBucketsHaveATokenAndComeBackWithTime) {
    // 2 a second in all, burst 4; 0.5 a second per address, burst 2.
    StartRate r(2, 4, 0.5, 2);
    struct Row {
        long long at;
        uint32_t addr;
        bool starts;
        long long waitAfter;  // waitMs(addr) after the try
    } rows[] = {
        // An address has its burst of 2, then waits for its own refill (2 s a start).
        {0, 1, true, 0},
        {0, 1, true, 2000},
        {0, 1, false, 2000},
        // Others take what is left of the burst in all.
        {0, 2, true, 0},
        {0, 3, true, 500},
        {0, 4, false, 500},
        // Half a second later one start more in all; address 1 still waits for its own.
        {500, 1, false, 1500},
        {500, 4, true, 500},
        {999, 5, false, 1},
        {1000, 5, true, 500},
        // Its own bucket refilled: address 1 starts again.
        {2000, 1, true, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.at) + " ms, address " + std::to_string(row.addr));
        EXPECT_EQ(r.take(row.addr, row.at), row.starts);
        EXPECT_EQ(r.waitMs(row.addr, row.at), row.waitAfter);
    }
    // However long the pause, no more than the bursts.
    long long later = 3600 * 1000;
    int n = 0;
    for (uint32_t a = 100; a < 110; a++) n += r.take(a, later);
    EXPECT_EQ(n, 4);
    for (int i = 0; i < 5; i++) n += r.take(200, later + 10000);
    EXPECT_EQ(n, 6);
}

// Records the peers whose links were handed on; one address is a known peer's.
class StartLog : public StreamConnectorListener {
public:
    void onNewStream(int fd) override {
        struct sockaddr_in sa;
        socklen_t sl = sizeof sa;
        char dotted[INET_ADDRSTRLEN] = "";
        if (getpeername(fd, (struct sockaddr*)&sa, &sl) == 0)
            inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
        int port = ntohs(sa.sin_port);
        {
            std::lock_guard<std::mutex> g(_lock);
            _started.push_back({dotted, port, qib_monotonic_ms()});
        }
        // A start that takes its time, as on a loaded host: the starting thread is held meanwhile.
        if (slowMs > 0) usleep(slowMs * 1000);
        close(fd);
    }
    // Two known peers' addresses.
    bool knownPeer(const char* address) override {
        return std::string(address) == "127.0.4.1" || std::string(address) == "127.0.4.2";
    }
    struct Start {
        std::string from;
        int port;
        long long at;
    };
    std::vector<Start> started() {
        std::lock_guard<std::mutex> g(_lock);
        return _started;
    }
    int of(const std::string& from) {
        int n = 0;
        for (const Start& s : started()) n += s.from == from;
        return n;
    }

    // How long each start takes.
    std::atomic<int> slowMs{0};

private:
    std::mutex _lock;
    std::vector<Start> _started;
};

// A TLS handshake record of n bytes of body, as a client's hello opens.
std::string helloRecord(int n) {
    std::string r = {0x16, 3, 1, (char)(n >> 8), (char)(n & 0xff)};
    r.append(n, 'h');
    return r;
}

// A connector of its own per test: its rates are not shared with the others'.
struct StartServer {
    StartServer() {
        connector = new StreamConnector(&log, serverIdentity().cert, serverIdentity().key);
        port = freePort();
        bound = connector->bind(port.c_str());
    }
    // A link from address that sends a whole hello and stays open.
    bool openWithHello(const std::string& from) {
        std::unique_ptr<RawTls> l(new RawTls());
        l->from = from;
        if (!l->connectTcp(port)) return false;
        std::string hello = helloRecord(200);
        send(l->fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        links.push_back(std::move(l));
        return true;
    }
    StartLog log;
    StreamConnector* connector;
    std::string port;
    int bound;
    std::vector<std::unique_ptr<RawTls>> links;
};

int localPort(int fd) {
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    getsockname(fd, (struct sockaddr*)&sa, &sl);
    return ntohs(sa.sin_port);
}

// A link costs a start only once its whole first TLS record has arrived and its peer is still
// there: silent ones, a header alone, a hello trickled and never whole, a hello followed by the
// peer's close, and words that are no TLS are never handed on; a whole hello kept open is.
TEST(Stream, OnlyAWholeHelloStillOpenIsStarted) {
    StartServer* srv = new StartServer();
    ASSERT_EQ(srv->bound, 0);
    const std::string hello = helloRecord(300);
    struct Row {
        const char* name;
        std::string sent;
        bool closeAfter;
        bool trickle;
        bool started;
    } rows[] = {
        {"silent", "", false, false, false},
        {"a record header alone", hello.substr(0, 5), false, false, false},
        {"a hello trickled", hello.substr(0, 5), false, true, false},
        {"a whole hello, then gone", hello, true, false, false},
        {"no TLS", "GET / HTTP/1.0\r\n\r\n", false, false, false},
        {"a whole hello, kept open", hello, false, false, true},
    };
    std::vector<std::unique_ptr<RawTls>> links;
    std::map<int, const Row*> byPort;
    std::atomic<bool> stop(false);
    std::vector<std::thread> tricklers;
    int i = 0;
    for (const Row& r : rows) {
        std::unique_ptr<RawTls> l(new RawTls());
        l->from = "127.0.3." + std::to_string(++i);
        ASSERT_TRUE(l->connectTcp(srv->port)) << r.name;
        byPort[localPort(l->fd)] = &r;
        if (!r.sent.empty()) {
            // Held back until the close when one follows: the hello and its end come in one segment,
            // as from a peer that went at once.
            int more = r.closeAfter ? MSG_MORE : 0;
            ASSERT_EQ(send(l->fd, r.sent.data(), r.sent.size(), MSG_NOSIGNAL | more), (ssize_t)r.sent.size());
        }
        if (r.closeAfter) shutdown(l->fd, SHUT_WR);
        if (r.trickle) {
            int fd = l->fd;
            // One byte of the body every 20 ms: never whole within the wait below.
            tricklers.emplace_back([fd, &stop] {
                while (!stop.load()) {
                    send(fd, "h", 1, MSG_NOSIGNAL);
                    usleep(20000);
                }
            });
        }
        links.push_back(std::move(l));
    }
    // The one that should start does; the others had as long and more.
    EXPECT_TRUE(waitFor([&] { return srv->log.started().size() >= 1; }, 5000));
    usleep(1000000);
    stop.store(true);
    for (std::thread& t : tricklers) t.join();
    std::vector<StartLog::Start> started = srv->log.started();
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(byPort.count(started[0].port));
    EXPECT_TRUE(byPort[started[0].port]->started) << byPort[started[0].port]->name;
}

// Starts go at a bounded rate: an address not known has its burst, then a start every 2 s; all such
// addresses together theirs; a known address has a budget of its own that their flood does not use.
TEST(Stream, StartsAreBoundedPerAddressAndInAllWithABudgetForKnownAddresses) {
    StartServer* srv = new StartServer();
    ASSERT_EQ(srv->bound, 0);
    auto open = [&](const std::string& from) { return srv->openWithHello(from); };
    long long t0 = qib_monotonic_ms();
    // Eight links from one fresh address, then two each from eight more.
    for (int i = 0; i < 8; i++) ASSERT_TRUE(open("127.0.5.1"));
    for (int a = 2; a <= 9; a++)
        for (int i = 0; i < 2; i++) ASSERT_TRUE(open("127.0.5." + std::to_string(a)));
    // The known address's links are started at once, beside the flood.
    usleep(300000);
    long long knownAt = qib_monotonic_ms();
    for (int i = 0; i < 4; i++) ASSERT_TRUE(open("127.0.4.1"));
    EXPECT_TRUE(waitFor([&] { return srv->log.of("127.0.4.1") == 4; }, 3000)) << srv->log.of("127.0.4.1");
    fprintf(stderr, "the known address's 4 links started within %lld ms\n", qib_monotonic_ms() - knownAt);
    usleep(1500000);
    long long t = qib_monotonic_ms() - t0;
    std::vector<StartLog::Start> started = srv->log.started();
    int fresh = 0;
    for (const StartLog::Start& s : started) fresh += s.from != "127.0.4.1";
    // The bursts and what the rates gave since, at most; some at least.
    long long most =
        (long long)(StreamConnector::kFreshStartBurst + StreamConnector::kFreshStartsPerSecond * t / 1000);
    EXPECT_LE(fresh, most) << t << " ms";
    EXPECT_GE(fresh, (int)StreamConnector::kFreshStartBurst) << t << " ms";
    long long ownMost =
        (long long)(StreamConnector::kFreshAddressBurst + StreamConnector::kFreshStartsPerAddress * t / 1000);
    EXPECT_LE(srv->log.of("127.0.5.1"), ownMost) << t << " ms";
    fprintf(stderr, "%d starts for addresses not known in %lld ms (at most %lld)\n", fresh, t, most);
}

// Each start takes a second, as on a loaded host, while many links of one kind of address are ready:
// a link of the other kind, or of another address of the same kind, is started behind at most the
// starts already handed on. Strangers' links took every place of the starting thread's queue as it had
// room, and a known peer's link waited until its time was out; served first, known peers' links did
// the same to a stranger's.
TEST(Stream, EachKindOfAddressIsStartedBehindNoMoreThanTheStartsHandedOnWhenStartsAreSlow) {
    struct Row {
        const char* what;
        bool floodKnown;
        int flood;
        const char* newcomer;
    } rows[] = {
        {"strangers' links, then a known peer's", false, 16, "127.0.4.1"},
        {"a known peer's links, then a stranger's", true, 16, "127.0.7.1"},
        // A local user behind a known address (one that logged in from 127.0.0.1) holds far more
        // ready links than a known peer elsewhere: drawn among links, the peer's waited its time out.
        {"one known address's links, then another known peer's", true, 48, "127.0.4.2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        StartServer* srv = new StartServer();
        ASSERT_EQ(srv->bound, 0);
        srv->log.slowMs = 1000;
        // Strangers two links an address; a pause now and then lets the listen queue drain, or a
        // link's connect is retried a second later, behind the newcomer's.
        for (int i = 0; i < r.flood; i++) {
            ASSERT_TRUE(
                srv->openWithHello(r.floodKnown ? "127.0.4.1" : "127.0.6." + std::to_string(i / 2 + 1)));
            if (i % 16 == 15) usleep(50000);
        }
        ASSERT_TRUE(waitFor([&] { return srv->log.started().size() >= 1; }, 5000));
        usleep(200000);
        ASSERT_TRUE(srv->openWithHello(r.newcomer));
        // Sixteen slow starts take longer than a link may wait for its start.
        ASSERT_TRUE(waitFor([&] { return srv->log.of(r.newcomer) == 1; }, StreamConnector::kFirstWordsWaitMs + 5000))
            << "the newcomer's link was never started";
        int before = 0;
        for (const StartLog::Start& s : srv->log.started()) {
            if (s.from == r.newcomer) break;
            before++;
        }
        // The first start, and those queued when the newcomer's link became ready.
        EXPECT_LE(before, 1 + (int)StreamConnector::kMaxQueuedStarts) << before << " starts went first";
        srv->log.slowMs = 0;
    }
}

// A newcomer behind an address a flood also uses (a NAT, the host's own users) keeps its waiting
// place as anyone's would: the silent links that address opens while the newcomer's hello is on its
// way (as many as a flood of a thousand a second opens in a 24 ms round trip) churn the address's
// places among the fresh ones, not among a handful of its own. Three newcomers, each behind an
// address of its own flood, each trying once.
TEST(Stream, ANewcomerBehindAnAddressAFloodSharesKeepsItsPlaceAsAnyonesWould) {
    StartServer* srv = new StartServer();
    ASSERT_EQ(srv->bound, 0);
    const int kFloodDuringHello = 24;
    const std::string hello = helloRecord(300);
    std::vector<std::unique_ptr<RawTls>> links;
    std::vector<int> newcomerPorts;
    for (int a = 1; a <= 3; a++) {
        const std::string from = "127.0.6." + std::to_string(a);
        std::unique_ptr<RawTls> newcomer(new RawTls());
        newcomer->from = from;
        ASSERT_TRUE(newcomer->connectTcp(srv->port));
        // Accepted before the flood's links come.
        usleep(100000);
        for (int i = 0; i < kFloodDuringHello; i++) {
            std::unique_ptr<RawTls> l(new RawTls());
            l->from = from;
            ASSERT_TRUE(l->connectTcp(srv->port)) << i;
            links.push_back(std::move(l));
        }
        usleep(100000);
        ASSERT_EQ(send(newcomer->fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
        newcomerPorts.push_back(localPort(newcomer->fd));
        links.push_back(std::move(newcomer));
    }
    auto newcomersStarted = [&] {
        int n = 0;
        for (const StartLog::Start& s : srv->log.started())
            n += std::find(newcomerPorts.begin(), newcomerPorts.end(), s.port) != newcomerPorts.end();
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return newcomersStarted() == 3; }, 5000)) << newcomersStarted();
    fprintf(stderr, "%d of 3 newcomers behind a flooded address started\n", newcomersStarted());
}

}  // namespace
