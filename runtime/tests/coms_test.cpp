// Message connections over loopback: handshake records, acceptance, timing, data, lifetime, bad peers.
#include "runtime/coms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/listen_socket.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/provenlinks.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/floodpeer.h"
#include "tests/support/waits.h"

namespace {

Message* makeMsg(int type, const std::string& payload) {
    Message* m = new Message(type);
    m->writeBytes(payload.size(), payload.data());
    return m;
}

std::string payloadOf(Message* m) {
    size_t len = 0;
    char* data = nullptr;
    if (m->readBytes(len, data) != 0) return "<unreadable>";
    std::string s(data, len);
    MessageBase::freeBytes(data);
    return s;
}

// A connector on a fresh port that keeps the given types.
struct Server {
    explicit Server(std::vector<int> accept) : listener(lastingListener(accept)) {
        connector = Connector::create(&listener, serverIdentity().cert, serverIdentity().key, 0);
        port = freePort();
        bound = connector->bind(port.c_str());
    }
    TestConnectorListener& listener;
    Connector* connector;
    std::string port;
    int bound;
};

// Returns once the coms thread has run every op posted before this call. A callback that was
// running when a connection was destroyed has then returned, so its listener may be freed.
void drainComs() {
    DelayedEvent* e = new DelayedEvent(NULL);
    long long id = e->id;
    Connection::releaseDelayedEvent(e);
    waitFor(
        [&] {
            DelayedEvent* d = DelayedEvent::lockById(id);
            if (d == NULL) return true;
            d->release();
            return false;
        },
        10000);
}

// Ends every link the listener kept when the scope ends, and waits until none of their callbacks
// runs: their listener lives on the test's stack, and a peer's close after the test would call it.
// Declared after the server, it runs first, also when an assertion returns early; for tests that do
// not end any kept link themselves.
struct KeptLinksEnd {
    explicit KeptLinksEnd(TestConnectorListener& l) : l(l) {}
    ~KeptLinksEnd() {
        for (Connection* c : l.kept()) Connection::destroy(c);
        drainComs();
    }
    TestConnectorListener& l;
};

// A client connection with its own recording listener.
struct Client {
    Client(const std::string& host, const std::string& port, int type, int typeVer = 0) {
        c = Connection::create(host.c_str(), port.c_str(), NULL, NULL, type);
        c->_listener = &rec;
        c->typeVer = typeVer;
        c->_type2 = typeVer > 0;
    }
    ~Client() {
        if (c) {
            Connection::destroy(c);
            drainComs();
        }
    }
    Connection* c;
    RecordingListener rec;
};

TEST(ComsErrors, MessageFromErrorTextsAreExact) {
    struct {
        int code;
        const char* text;
    } rows[] = {
        {-1, "Connection refused by server"},
        {-2, "Unable to allocate a socket"},
        {-3, "No such host"},
        {-4, "No such service"},
        {-5, "Certificate problem"},
        {-6, "Public/Private Key problem"},
        {-7, "Unable to connect"},
        {-8, "Connection refused"},
        {-9, "Connection reset by peer"},
        {-10, "Not Connected (lost or closed)"},
        {-11, "Unexpected end of file"},
        {-12, "Incomplete message"},
        {-13, "Missing type in message"},
        {-14, "Invalid or unexpected type"},
        {-15, "Missing field in object"},
        {-16, "Missing field code"},
        {-17, "Unexpected field code"},
        {-18, "No translator for this object"},
        {-19, "Unexpected NULL object"},
        {-20, "Server did not complete handshake in a timely fashion"},
        {-21, "Authentication failure"},
        {-22, "No route to network"},
        {-23, "No route to host"},
        {-24, ""},
        {0, ""},
        {1, ""},
    };
    for (auto& r : rows) EXPECT_STREQ(messageFromError(r.code), r.text) << r.code;
}

// The client's first records after the handshake, for every connection type and version form.
TEST(ComsHandshake, ClientSendsExactTypeRecords) {
    const int types[] = {CT_LOGIN, CT_DOMAIN, CT_HA_STANDBY, CT_DIRECTORY, CT_CALL_HOME, CT_LPC};
    struct Form {
        const char* suffix;
        int typeVer;
        bool type2;
    } forms[] = {{"", 0, false}, {"", 2, true}, {":v0", 2, false}};
    for (int type : types) {
        for (auto& f : forms) {
            RawTls raw;
            std::string port = raw.listen();
            Client cl(std::string("127.0.0.1") + f.suffix, port, type, f.typeVer);
            ASSERT_EQ(cl.c->connect(), 0);
            ASSERT_TRUE(raw.acceptTls(5000, serverIdentity()));
            std::vector<unsigned char> want =
                f.type2 ? cat({{C_TYPE2}, be32(type), {0}, be32(f.typeVer), {C_ENABLE_TIMING}})
                        : cat({{C_TYPE}, be32(type), {0}, {C_ENABLE_TIMING}});
            EXPECT_EQ(raw.read(want.size()), want) << type << f.suffix << f.typeVer;
        }
    }
}

// What the server answers to each type record, and that it answers C_ENABLE_TIMING.
TEST(ComsHandshake, ServerAnswersTypeRecords) {
    Server s({CT_DIRECTORY, CT_LOGIN});
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    struct Row {
        std::vector<unsigned char> send;
        std::vector<unsigned char> want;
    } rows[] = {
        {cat({{C_TYPE}, be32(CT_DIRECTORY), {0}, {C_ENABLE_TIMING}}), {C_COMPLETE, C_ENABLE_TIMING}},
        {cat({{C_TYPE2}, be32(CT_LOGIN), {1}, be32(2), {C_ENABLE_TIMING}}),
         cat({{C_COMPLETE2}, be32(1), {C_ENABLE_TIMING}})},
        {cat({{C_TYPE}, be32(CT_DOMAIN), {0}}), {C_AUTHFAIL}},
        {cat({{C_TYPE2}, be32(CT_LPC), {0}, be32(2)}), {C_AUTHFAIL}},
    };
    for (auto& r : rows) {
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(s.port));
        raw.write(r.send);
        EXPECT_EQ(raw.read(r.want.size()), r.want);
        if (r.want[0] == C_AUTHFAIL) {
            EXPECT_TRUE(raw.readsToClose());
        }
    }
}

TEST(ComsConnect, AcceptedClientCompletesAndRefusedGetsAuthFailureOnly) {
    Server s({CT_DIRECTORY});
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    struct Row {
        int type;
        int typeVer;
        const char* event;
        int code;
        int serverVersion;
    } rows[] = {
        {CT_DIRECTORY, 0, "complete", 0, 0},
        {CT_DIRECTORY, 2, "complete", 0, 1},
        {CT_DOMAIN, 0, "noconnect", COMS_AUTH_FAILURE, 1},
        {CT_CALL_HOME, 2, "noconnect", COMS_AUTH_FAILURE, 1},
    };
    for (auto& r : rows) {
        Client cl("127.0.0.1", s.port, r.type, r.typeVer);
        cl.c->connect();
        ASSERT_TRUE(cl.rec.waitEvent(r.event, 10000)) << r.type;
        EXPECT_EQ(cl.rec.codeOf(r.event), r.code);
        EXPECT_EQ(cl.c->serverVersion, r.serverVersion);
        // Nothing else follows: a refusal is not also reported as a loss.
        usleep(300000);
        EXPECT_EQ(cl.rec.events().size(), 1u);
    }
}

TEST(ComsConnect, SendBeforeCompleteIsRefused) {
    RawTls raw;
    std::string port = raw.listen();
    Client cl("127.0.0.1", port, CT_DIRECTORY);
    EXPECT_EQ(cl.c->send(makeMsg(5, "x")), COMS_NOT_CONNECTED);
    cl.c->connect();
    ASSERT_TRUE(raw.acceptTls(5000, serverIdentity()));
    EXPECT_EQ(cl.c->send(makeMsg(5, "x")), COMS_NOT_CONNECTED);
}

TEST(ComsConnect, FailuresBeforeTheLinkGiveTheirCodes) {
    // Nobody listens on a port just freed.
    Client refused("127.0.0.1", freePort(), CT_DIRECTORY);
    refused.c->connect();
    ASSERT_TRUE(refused.rec.waitEvent("noconnect", 10000));
    int code = refused.rec.codeOf("noconnect");
    EXPECT_TRUE(code == COMS_CONNECTION_REFUSED || code == COMS_UNABLE_TO_CONNECT) << code;

    Client noHost("no-such-host.invalid", "1234", CT_DIRECTORY);
    noHost.c->connect();
    ASSERT_TRUE(noHost.rec.waitEvent("noconnect", 10000));
    EXPECT_EQ(noHost.rec.codeOf("noconnect"), COMS_NO_HOST);

    Client noService("127.0.0.1", "no-such-service-qib", CT_DIRECTORY);
    noService.c->connect();
    ASSERT_TRUE(noService.rec.waitEvent("noconnect", 10000));
    EXPECT_EQ(noService.rec.codeOf("noconnect"), COMS_NO_SERVICE);

    EXPECT_EQ(Connection::create(NULL, "1", NULL, NULL, 1), nullptr);
}

// A server that takes the TCP connection and never speaks: -20 after the 20 s lost time-out.
TEST(ComsConnect, SilentServerTimesOutWithHandshakeError) {
    RawTls raw;
    std::string port = raw.listen();
    Client cl("127.0.0.1", port, CT_DIRECTORY);
    long long t0 = qib_monotonic_ms();
    cl.c->connect();
    ASSERT_TRUE(raw.acceptTcp(5000));
    ASSERT_TRUE(cl.rec.waitEvent("noconnect", 30000));
    long long took = qib_monotonic_ms() - t0;
    EXPECT_EQ(cl.rec.codeOf("noconnect"), COMS_HANDSHAKE_TIMEOUT);
    EXPECT_GE(took, 19500);
    EXPECT_LE(took, 25000);
}

TEST(ComsTiming, ClientTimesReachTheServerAndBrokenOnesAreReplaced) {
    struct Row {
        int lost, hb;
        int wantLost, wantHb;
    } rows[] = {
        {60000, 10000, 60000, 10000},
        {0, 0, T_LOST, T_HEARTBEAT},
        {-5, 50, T_LOST, T_HEARTBEAT},
        {100, 100, 100, 100},
    };
    for (auto& r : rows) {
        Server s({CT_DIRECTORY});
        ASSERT_EQ(s.bound, 0);
        Client cl("127.0.0.1", s.port, CT_DIRECTORY);
        cl.c->setTiming(r.lost, r.hb);
        cl.c->connect();
        ASSERT_TRUE(cl.rec.waitEvent("complete", 10000));
        ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
        Connection* sc = s.listener.kept()[0];
        EXPECT_TRUE(waitFor([&] { return sc->_t_lost == r.wantLost && sc->_t_heartbeat == r.wantHb; }, 5000))
            << r.lost << "/" << r.hb << " -> " << sc->_t_lost << "/" << sc->_t_heartbeat;
        Connection::destroy(sc);
    }
}

// C_SETTIMING split over three reads still sets both times.
TEST(ComsTiming, SplitSetTimingIsAssembled) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    std::vector<unsigned char> rec = cat({{C_SETTIMING}, be32(30000), be32(3000)});
    raw.write({rec.begin(), rec.begin() + 2});
    usleep(50000);
    raw.write({rec.begin() + 2, rec.begin() + 6});
    usleep(50000);
    raw.write({rec.begin() + 6, rec.end()});
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
    Connection* sc = s.listener.kept()[0];
    EXPECT_TRUE(waitFor([&] { return sc->_t_lost == 30000 && sc->_t_heartbeat == 3000; }, 5000));
    Connection::destroy(sc);
}

// A connected pair; the server side's messages are collected in order.
struct Pair {
    Pair() : server({CT_DIRECTORY}) {
        EXPECT_EQ(server.bound, 0);
        client.reset(new Client("127.0.0.1", server.port, CT_DIRECTORY, 2));
    }
    bool up(int lostMs = 0, int hbMs = 0) {
        if (lostMs) client->c->setTiming(lostMs, hbMs);
        client->c->connect();
        if (!client->rec.waitEvent("complete", 10000)) return false;
        if (!waitFor([&] { return server.listener.kept().size() == 1; }, 5000)) return false;
        sc = server.listener.kept()[0];
        return true;
    }
    ~Pair() {
        client.reset();
        if (sc) Connection::destroy(sc);
    }
    Server server;
    std::unique_ptr<Client> client;
    Connection* sc = nullptr;
};

TEST(ComsData, LargeAndManySmallMessagesArriveIntactInOrder) {
    Pair p;
    std::vector<std::string> got;
    std::vector<int> types;
    CondBlock lock;
    p.server.listener.serverSide.onMessage = [&](Connection*, Message* m) {
        lock.lock();
        got.push_back(payloadOf(m));
        types.push_back(m->type);
        lock.unlock();
        return 0;
    };
    ASSERT_TRUE(p.up());
    std::string big(1 << 20, 0);
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 131 + (i >> 11));
    ASSERT_EQ(p.client->c->send(makeMsg(77, big)), 0);
    const int n = 10000;
    for (int i = 0; i < n; i++) ASSERT_EQ(p.client->c->send(makeMsg(i & 0xffff, "m" + std::to_string(i))), 0);
    ASSERT_TRUE(p.server.listener.serverSide.waitEvent("receive", 60000, n + 1));
    lock.lock();
    ASSERT_EQ(got.size(), (size_t)n + 1);
    EXPECT_EQ(types[0], 77);
    EXPECT_TRUE(got[0] == big);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(got[i + 1], "m" + std::to_string(i));
        ASSERT_EQ(types[i + 1], i & 0xffff);
    }
    lock.unlock();
}

TEST(ComsData, RepliesTravelBackAndUnexpectedReturnIsLogged) {
    _debug_coms = INFO;
    LogCapture cap;
    Pair p;
    Message* unowned = nullptr;
    p.server.listener.serverSide.onMessage = [&](Connection* c, Message* m) {
        c->send(makeMsg(m->type + 1, payloadOf(m) + "!"));
        unowned = m;
        return 2;
    };
    std::string reply;
    p.client->rec.onMessage = [&](Connection*, Message* m) {
        reply = payloadOf(m);
        return 0;
    };
    ASSERT_TRUE(p.up());
    Message* keep = makeMsg(9, "ping");
    ASSERT_EQ(p.client->c->send(keep), 0);
    ASSERT_TRUE(p.client->rec.waitEvent("receive", 10000));
    EXPECT_EQ(reply, "ping!");
    EXPECT_TRUE(cap.contains("WARNING: unexpected return from onReceive"));
    delete unowned;
}

// Brings cl's link to the raw peer up with timing on: lost after 500 ms quiet, heartbeats every 100 ms.
void upWithTiming(RawTls& raw, Client& cl) {
    cl.c->setTiming(500, 100);
    cl.c->connect();
    ASSERT_TRUE(raw.acceptTls(5000, serverIdentity()));
    ASSERT_EQ(raw.read(7).size(), 7u);
    raw.write({C_COMPLETE, C_ENABLE_TIMING});
    ASSERT_TRUE(cl.rec.waitEvent("complete", 5000));
}

TEST(ComsHeartbeat, IdleLinkStaysUpAndDeadOneIsDropped) {
    {
        Pair p;
        // A loaded machine stalls the coms thread for a while: the lost time stretches with it, and
        // the wait is some lost times.
        const int lostMs = testwait::ms(600);
        ASSERT_TRUE(p.up(lostMs, lostMs / 4));
        usleep(lostMs * 3300);
        EXPECT_EQ(p.client->rec.count("lost"), 0);
        EXPECT_EQ(p.server.listener.serverSide.count("lost"), 0);
        EXPECT_TRUE(p.client->c->isConnected());
    }
    // A server that completes the protocol and then falls silent.
    RawTls raw;
    std::string port = raw.listen();
    Client cl("127.0.0.1", port, CT_DIRECTORY);
    ASSERT_NO_FATAL_FAILURE(upWithTiming(raw, cl));
    long long t0 = qib_monotonic_ms();
    ASSERT_TRUE(cl.rec.waitEvent("lost", 5000));
    EXPECT_LT(qib_monotonic_ms() - t0, 2000);
    EXPECT_EQ(cl.rec.count("noconnect"), 0);
}

// The lost time counts from the last thing read, however long the link has been up: a peer that
// keeps talking for several lost times stays up, and is dropped about one lost time after it stops.
TEST(ComsHeartbeat, LostTimeCountsFromTheLastRead) {
    RawTls raw;
    std::string port = raw.listen();
    Client cl("127.0.0.1", port, CT_DIRECTORY);
    ASSERT_NO_FATAL_FAILURE(upWithTiming(raw, cl));
    for (int i = 0; i < 15; i++) {
        usleep(100000);
        raw.write({C_HB});
    }
    EXPECT_EQ(cl.rec.count("lost"), 0);
    long long silent = qib_monotonic_ms();
    ASSERT_TRUE(cl.rec.waitEvent("lost", 5000));
    long long after = qib_monotonic_ms() - silent;
    EXPECT_GE(after, 450);
    EXPECT_LT(after, 1500);
}

// A peer that falls silent inside a record (in its header, or in its body), or trickles one a byte
// at a time, is dropped about one lost time after the last thing it finished, as one that falls
// silent between records: what TLS holds of a record it cannot finish is nothing read.
TEST(ComsHeartbeat, APeerSilentInsideARecordIsDroppedAtTheLostTime) {
    // TLS application data (23, version 3.3) announcing a 100-byte body.
    const std::vector<unsigned char> header = {23, 3, 3, 0, 100};
    struct Row {
        const char* what;
        size_t headerBytes;
        size_t bodyBytes;
        int trickled;  // body bytes sent one every 100 ms after that, a fifth of the lost time
    } rows[] = {
        {"part of a header", 3, 0, 0},
        {"a header without its body", 5, 0, 0},
        {"a header and part of its body", 5, 40, 0},
        {"a body trickled a byte at a time", 5, 0, 30},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RawTls raw;
        std::string port = raw.listen();
        Client cl("127.0.0.1", port, CT_DIRECTORY);
        ASSERT_NO_FATAL_FAILURE(upWithTiming(raw, cl));
        long long silent = qib_monotonic_ms();
        std::vector<unsigned char> part(header.begin(), header.begin() + (long)r.headerBytes);
        part.resize(r.headerBytes + r.bodyBytes, 0x5a);
        ASSERT_EQ(::write(raw.fd, part.data(), part.size()), (ssize_t)part.size());
        for (int i = 0; i < r.trickled && cl.rec.count("lost") == 0; i++) {
            usleep(100000);
            unsigned char b = 0x5a;
            if (::write(raw.fd, &b, 1) != 1) break;
        }
        if (!cl.rec.waitEvent("lost", 5000)) {
            ADD_FAILURE() << "the link stays up";
            continue;
        }
        // The link's own lost time (500 ms), not stretched.
        EXPECT_LT(qib_monotonic_ms() - silent, 1500);
    }
}

// A request held on the server side for several lost times (it waits for a worker, and the link is
// not read meanwhile) does not make the server drop the link whose heartbeats it left unread.
TEST(ComsHeartbeat, ALinkWhoseRequestIsHeldIsNotLost) {
    Pair p;
    std::atomic<Connection*> held{nullptr};
    p.server.listener.serverSide.onMessage = [&](Connection* c, Message*) {
        c->requestQueued();
        held = c;
        return 0;
    };
    const int lostMs = testwait::ms(600);
    ASSERT_TRUE(p.up(lostMs, lostMs / 4));
    p.client->c->send(makeMsg(1, "held"));
    ASSERT_TRUE(waitFor([&] { return held.load() != nullptr; }, 5000));
    // Some lost times.
    usleep(lostMs * 4200);
    EXPECT_EQ(p.server.listener.serverSide.count("lost"), 0);
    EXPECT_EQ(p.client->rec.count("lost"), 0);
    held.load()->requestDone();
    // Read again: the heartbeats that waited keep it up, and so do the later ones.
    usleep(lostMs * 2500);
    EXPECT_EQ(p.server.listener.serverSide.count("lost"), 0);
    EXPECT_TRUE(p.client->c->isConnected());
}

// Timers run before reads: when this side itself stalls (its coms thread busy for longer than the
// link's lost time), the heartbeats the peer sent meanwhile are read before the link is given up.
TEST(ComsHeartbeat, HeartbeatsThatWaitedOutThisSidesStallKeepTheLink) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    std::atomic<int> stalls{0};
    s.listener.serverSide.onMessage = [&](Connection*, Message*) {
        stalls++;
        usleep(2000000);
        return 0;
    };
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    raw.write(cat({{C_ENABLE_TIMING, C_SETTIMING}, be32(600), be32(5000)}));
    std::vector<unsigned char> body(8, 7);
    raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
    // The peer beats all through the stall and after it.
    for (int i = 0; i < 35; i++) {
        usleep(100000);
        raw.write(cat({{C_HB}}));
    }
    EXPECT_EQ(stalls.load(), 1);
    EXPECT_EQ(s.listener.serverSide.count("lost"), 0);
    for (Connection* c : s.listener.kept()) Connection::destroy(c);
    drainComs();
}

TEST(ComsHeartbeat, PeerCloseAndUnknownRecordCodes) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    // Unknown codes between heartbeats and a message are skipped.
    raw.write(cat(
        {{C_HB, 13, 0, 200, C_HB}, {C_MESG}, be32(8), be32(42), {MT_BYTES}, be32(3), {'a', 'b', 'c'}, {29}}));
    RecordingListener& ss = s.listener.serverSide;
    ASSERT_TRUE(ss.waitEvent("receive", 5000));
    raw.write({C_CLOSE});
    ASSERT_TRUE(ss.waitEvent("closed", 5000));
    Connection::destroy(s.listener.kept()[0]);
}

TEST(ComsBadPeer, GarbageDropsOnlyThatPeer) {
    Pair p;
    p.server.listener.serverSide.onMessage = [&](Connection* c, Message* m) {
        c->send(makeMsg(1, payloadOf(m)));
        return 0;
    };
    ASSERT_TRUE(p.up());
    // Not TLS at all.
    {
        RawTls raw;
        ASSERT_TRUE(raw.connectTcp(p.server.port));
        const char junk[] = "GET / HTTP/1.0\r\n\r\n\x16\x03\x01\xff\xff garbage";
        ::write(raw.fd, junk, sizeof junk);
        char b[64];
        EXPECT_LE(::read(raw.fd, b, sizeof b), 0);
    }
    // TLS, accepted, then an oversize frame, a zero frame, an illogical type.
    std::vector<std::vector<unsigned char>> frames = {
        cat({{C_MESG}, be32(0x50000000), be32(1)}),
        cat({{C_MESG}, be32(0), be32(1)}),
        cat({{C_MESG}, be32(4), be32(0x1000000)}),
    };
    for (auto& f : frames) {
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(p.server.port));
        raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
        ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
        raw.write(f);
        EXPECT_TRUE(raw.readsToClose());
    }
    // A peer that stops mid-record and then goes away.
    {
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(p.server.port));
        raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}, {C_MESG}, be32(1000), be32(1), {1, 2, 3}}));
        ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    }
    // The first client still works.
    ASSERT_EQ(p.client->c->send(makeMsg(3, "still here")), 0);
    ASSERT_TRUE(p.client->rec.waitEvent("receive", 10000));
    EXPECT_EQ(p.client->rec.count("lost"), 0);
    for (Connection* c : p.server.listener.kept())
        if (c != p.sc) Connection::destroy(c);
}

// Reads what the peer sends for at most ms: true once it closed the link.
bool closesWithin(RawTls& raw, int ms) {
    struct timeval tv = {0, 100000};
    setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    long long end = qib_monotonic_ms() + ms;
    unsigned char buf[4096];
    while (qib_monotonic_ms() < end) {
        int r = SSL_read(raw.ssl, buf, sizeof buf);
        if (r > 0) continue;
        int e = SSL_get_error(raw.ssl, r);
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
        return true;
    }
    return false;
}

const std::vector<unsigned char> kDirectoryType = cat({{C_TYPE}, be32(CT_DIRECTORY), {0}});

// Until it has logged in, a link goes at the login time-out whatever lost time-out it asked for;
// from then on only its timing ends it.
TEST(ComsBeforeLogin, LinksThatDoNotLogInGoAtTheLoginTimeOut) {
    struct Row {
        const char* what;
        bool typed, awaited, logsIn, stays;
    } rows[] = {
        {"no type", false, false, false, false},
        {"accepted, login awaited in vain", true, true, false, false},
        {"accepted as logged in", true, false, false, true},
        {"accepted, logs in later", true, true, true, true},
    };
    for (auto& r : rows) {
        Server s({CT_DIRECTORY});
        ASSERT_EQ(s.bound, 0);
        s.connector->setLoginTimeout(500);
        s.listener.awaitLogin = r.awaited;
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(s.port));
        if (r.typed) {
            raw.write(kDirectoryType);
            ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE}) << r.what;
        }
        raw.write(cat({{C_ENABLE_TIMING, C_SETTIMING}, be32(0x7fffffff), be32(0x7fffffff)}));
        if (r.logsIn) {
            ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
            s.listener.kept()[0]->loggedIn();
        }
        // A link that stays is watched for 1.5 s, three times its login time-out, exactly; the
        // close of one that goes is a wait for the server's work.
        EXPECT_EQ(closesWithin(raw, r.stays ? 1500 : testwait::ms(5000)), !r.stays) << r.what;
        if (r.typed) {
            EXPECT_EQ(s.listener.serverSide.count("lost"), r.stays ? 0 : 1) << r.what;
        }
        for (Connection* c : s.listener.kept()) Connection::destroy(c);
        drainComs();
    }
}

// The server side's first request stays on a worker, as far as its link knows, until the test
// calls requestDone(); held names its link.
void holdFirstRequest(Server& s, std::atomic<Connection*>& held) {
    s.listener.serverSide.onMessage = [&held](Connection* c, Message*) {
        if (held.load() == nullptr) {
            // As a worker running it: the one state that keeps a link's place.
            c->requestQueued();
            c->checking(true);
            held = c;
        }
        return 0;
    };
}

// A request this side still works on when the link's login time runs out is answered: the daemon's
// own delay is not the peer's. Unless that request logged the link in, nothing after it is read and
// the link goes once the answer is out.
TEST(ComsBeforeLogin, ARequestHeldPastTheLoginTimeOutIsAnswered) {
    struct Row {
        const char* what;
        bool logsIn;
    } rows[] = {{"answered, then closed", false}, {"logged in by the request", true}};
    for (auto& r : rows) {
        Server s({CT_DIRECTORY});
        ASSERT_EQ(s.bound, 0);
        s.connector->setLoginTimeout(500);
        s.listener.awaitLogin = true;
        std::atomic<Connection*> held{nullptr};
        holdFirstRequest(s, held);
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(s.port));
        raw.write(kDirectoryType);
        ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE}) << r.what;
        std::vector<unsigned char> body(8, 7);
        raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
        ASSERT_TRUE(waitFor([&] { return held.load() != nullptr; }, 5000)) << r.what;
        // Three login times while this side holds the request; the peer meanwhile asks again.
        usleep(1500000);
        raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
        usleep(200000);
        EXPECT_EQ(s.listener.serverSide.count("lost"), 0) << r.what;
        EXPECT_EQ(s.listener.serverSide.count("receive"), 1) << r.what;
        if (r.logsIn) held.load()->loggedIn();
        ASSERT_EQ(held.load()->send(makeMsg(2, "answer")), 0) << r.what;
        held.load()->requestDone();
        std::vector<unsigned char> first;
        do first = raw.read(1);
        while (first == std::vector<unsigned char>{C_HB});
        EXPECT_EQ(first, std::vector<unsigned char>{C_MESG}) << r.what;
        if (r.logsIn) {
            EXPECT_TRUE(s.listener.serverSide.waitEvent("receive", 5000, 2)) << r.what;
            // Exactly: three times the login time-out, which a link that logged in is past.
            EXPECT_FALSE(closesWithin(raw, 1500)) << r.what;
        } else {
            EXPECT_TRUE(closesWithin(raw, testwait::ms(5000))) << r.what;
            EXPECT_EQ(s.listener.serverSide.count("receive"), 1) << r.what;
        }
        for (Connection* c : s.listener.kept()) Connection::destroy(c);
        drainComs();
    }
}

// The deadline fixed at the accept is the link's whatever it sent: a whole request still waiting for
// a worker (none has taken it up) buys no time, and the link goes at its login time.
TEST(ComsBeforeLogin, ARequestWaitingForAWorkerDoesNotExtendTheDeadline) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    const int loginMs = 500;
    s.connector->setLoginTimeout(loginMs);
    s.listener.awaitLogin = true;
    std::atomic<Connection*> held{nullptr};
    s.listener.serverSide.onMessage = [&held](Connection* c, Message*) {
        if (held.load() == nullptr) {
            // In the line: no worker runs it.
            c->requestQueued();
            held = c;
        }
        return 0;
    };
    long long t0 = qib_monotonic_ms();
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(kDirectoryType);
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    std::vector<unsigned char> body(8, 7);
    raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
    ASSERT_TRUE(waitFor([&] { return held.load() != nullptr; }, 5000));
    EXPECT_TRUE(closesWithin(raw, testwait::ms(5000)));
    // Well before the time a request being worked on gets.
    EXPECT_LT(qib_monotonic_ms() - t0, (long long)loginMs * (1 + kLoginWorkTimes));
    held.load()->requestDone();
    for (Connection* c : s.listener.kept()) Connection::destroy(c);
    drainComs();
}

// A request that does not end (a helper nothing kills, a wait without end) does not keep a link that
// has not logged in: past its login time the request gets kLoginWorkTimes login times more, then the
// link goes whatever the request does, and the request's late end neither answers nor reads it.
TEST(ComsBeforeLogin, ARequestThatDoesNotEndDoesNotKeepItsLink) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    const int loginMs = 500;
    s.connector->setLoginTimeout(loginMs);
    s.listener.awaitLogin = true;
    std::atomic<Connection*> held{nullptr};
    holdFirstRequest(s, held);
    long long t0 = qib_monotonic_ms();
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(kDirectoryType);
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    std::vector<unsigned char> body(8, 7);
    raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
    ASSERT_TRUE(waitFor([&] { return held.load() != nullptr; }, 5000));
    // The peer keeps talking: neither its heartbeats nor its requests buy time.
    raw.write(cat({{C_HB}}));
    raw.write(cat({{C_MESG}, be32((int)body.size()), be32(1), body}));
    EXPECT_TRUE(closesWithin(raw, testwait::ms(30000)));
    EXPECT_GE(qib_monotonic_ms() - t0, (long long)loginMs * (1 + kLoginWorkTimes) - 100);
    EXPECT_EQ(s.listener.serverSide.count("lost"), 1);
    // The worker ends late.
    held.load()->send(makeMsg(2, "answer"));
    held.load()->requestDone();
    drainComs();
    EXPECT_EQ(s.listener.serverSide.count("receive"), 1);
    for (Connection* c : s.listener.kept()) Connection::destroy(c);
    drainComs();
}

// A link that has not logged in takes messages up to the small bound only; a logged-in one keeps
// the codec's limit.
TEST(ComsBeforeLogin, LargeMessagesWaitForTheLogin) {
    struct Row {
        const char* what;
        bool typed, awaited;
        int size;
        bool delivered;
    } rows[] = {
        {"before the type", false, false, kMaxPayloadBeforeLogin + 1, false},
        {"login awaited, over the bound", true, true, kMaxPayloadBeforeLogin + 1, false},
        {"login awaited, at the bound", true, true, kMaxPayloadBeforeLogin, true},
        {"logged in", true, false, 4 * kMaxPayloadBeforeLogin, true},
    };
    for (auto& r : rows) {
        Server s({CT_DIRECTORY});
        ASSERT_EQ(s.bound, 0);
        s.listener.awaitLogin = r.awaited;
        RawTls raw;
        ASSERT_TRUE(raw.connectTls(s.port));
        if (r.typed) {
            raw.write(kDirectoryType);
            ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE}) << r.what;
        }
        raw.write(cat({{C_MESG}, be32(r.size), be32(1)}));
        if (r.delivered) raw.write(std::vector<unsigned char>(r.size, 7));
        if (r.delivered)
            EXPECT_TRUE(s.listener.serverSide.waitEvent("receive", 10000)) << r.what;
        else
            EXPECT_TRUE(closesWithin(raw, testwait::ms(5000))) << r.what;
        if (r.typed) {
            EXPECT_EQ(s.listener.serverSide.count("lost"), r.delivered ? 0 : 1) << r.what;
        }
        for (Connection* c : s.listener.kept()) Connection::destroy(c);
        drainComs();
    }
}

// The descriptor limit of the process, lowered while the object lives (the port's totals follow it).
struct FewDescriptors {
    explicit FewDescriptors(rlim_t n) {
        ok = getrlimit(RLIMIT_NOFILE, &saved) == 0;
        struct rlimit rl = saved;
        rl.rlim_cur = n;
        ok = ok && setrlimit(RLIMIT_NOFILE, &rl) == 0;
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
    struct rlimit saved;
    bool ok;
};

// Whether the server ended the link: it sends nothing unasked before the type, so anything to read
// is its close.
bool endedByServer(RawTls& raw) {
    struct pollfd p = {raw.fd, POLLIN | POLLRDHUP, 0};
    return raw.fd < 0 || poll(&p, 1, 0) == 1;
}

// The handshake's costly work (a private-key operation) is the answer to a whole hello, which the coms
// thread does at its bounded background rate and newest first; the steps after it are served ahead
// of every unanswered hello because they cost little. A client may choose a key exchange that makes
// the answer cheap and moves the private-key operation after it (the key sent to the server's own
// key, decrypted there): such a flood's costly steps would go ahead of every newcomer's hello. Each
// key exchange a client may offer alone: those that leave the server a private-key operation after
// its answer are refused at the hello.
TEST(ComsBeforeLogin, NoPrivateKeyWorkIsLeftForTheStepsAfterTheAnswerToAHello) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    struct Row {
        const char* ciphers;
        bool completes;
    } rows[] = {
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"AES128-GCM-SHA256", false},
        {"AES256-GCM-SHA384", false},
        {"AES128-SHA256", false},
        {"AES256-SHA", false},
    };
    for (const Row& r : rows) {
        RawTls c;
        ASSERT_TRUE(c.connectTcp(s.port)) << r.ciphers;
        c.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c.ctx, TLS1_2_VERSION);
        ASSERT_EQ(SSL_CTX_set_cipher_list(c.ctx, r.ciphers), 1) << r.ciphers;
        c.ssl = SSL_new(c.ctx);
        SSL_set_fd(c.ssl, c.fd);
        EXPECT_EQ(SSL_connect(c.ssl) == 1, r.completes) << r.ciphers;
    }
    drainComs();
}

// A self-signed certificate for key.
X509* certificateOf(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)"peer", -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    return x;
}

// An RSA key of bits whose public exponent is e.
EVP_PKEY* rsaKey(int bits, unsigned long long e) {
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    BIGNUM* bn = BN_new();
    if (k && bn && BN_set_word(bn, e) && EVP_PKEY_keygen_init(k) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(k, bits) > 0 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(k, bn) > 0)
        EVP_PKEY_keygen(k, &key);
    EVP_PKEY_CTX_free(k);
    BN_free(bn);
    return key;
}

// What else a peer may choose that the server pays for after its answer: its key agreement's group,
// its certificate's key (whose proof the server checks) and the certificates it sends along (no
// chain is built or verified: only the leaf's key is relied on). Cheap choices complete; a costly
// group, a key whose check costs much or more certificates than a leaf and its issuers are refused.
TEST(ComsBeforeLogin, WhatAPeerChoosesAfterTheAnswerCostsTheServerLittle) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> keys[] = {
        {rsaKey(2048, 65537), EVP_PKEY_free},
        {rsaKey(2048, (1ull << 40) + 15), EVP_PKEY_free},
        {EVP_EC_gen("P-256"), EVP_PKEY_free},
        {EVP_EC_gen("P-521"), EVP_PKEY_free},
    };
    for (auto& k : keys) ASSERT_TRUE(k);
    EVP_PKEY* rsa = keys[0].get();
    EVP_PKEY* bigExponent = keys[1].get();
    EVP_PKEY* p256 = keys[2].get();
    EVP_PKEY* p521 = keys[3].get();
    struct Row {
        const char* what;
        const char* groups;
        EVP_PKEY* key;
        int alongside;  // certificates sent after the leaf
        bool completes;
    } rows[] = {
        {"no certificate, X25519", "X25519", nullptr, 0, true},
        {"no certificate, P-256", "P-256", nullptr, 0, true},
        {"no certificate, only P-521 offered", "P-521", nullptr, 0, false},
        {"no certificate, only P-384 offered", "P-384", nullptr, 0, false},
        {"RSA 2048", "X25519:P-256", rsa, 0, true},
        {"RSA 2048 with two issuers", "X25519:P-256", rsa, 2, true},
        {"RSA 2048 with twenty certificates along", "X25519:P-256", rsa, 20, false},
        {"RSA 2048 with a 41-bit exponent", "X25519:P-256", bigExponent, 0, false},
        {"EC P-256", "X25519:P-256", p256, 0, true},
        {"EC P-521", "X25519:P-256:P-521", p521, 0, false},
    };
    for (const Row& r : rows) {
        RawTls c;
        ASSERT_TRUE(c.connectTcp(s.port)) << r.what;
        c.ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c.ctx, TLS1_2_VERSION);
        ASSERT_EQ(SSL_CTX_set1_groups_list(c.ctx, r.groups), 1) << r.what;
        if (r.key) {
            X509* leaf = certificateOf(r.key);
            bool used =
                SSL_CTX_use_certificate(c.ctx, leaf) == 1 && SSL_CTX_use_PrivateKey(c.ctx, r.key) == 1;
            if (!used) X509_free(leaf);
            ASSERT_TRUE(used) << r.what;
            SSL_CTX_set_mode(c.ctx, SSL_MODE_NO_AUTO_CHAIN);
            for (int i = 0; i < r.alongside; i++) {
                X509_up_ref(leaf);
                SSL_CTX_add_extra_chain_cert(c.ctx, leaf);
            }
            X509_free(leaf);
        }
        c.ssl = SSL_new(c.ctx);
        SSL_set_fd(c.ssl, c.fd);
        EXPECT_EQ(SSL_connect(c.ssl) == 1, r.completes) << r.what;
    }
    drainComs();
}

// Links from one address that have not logged in are bounded by its share (here the part of the
// port's places fresh addresses hold): at its share a new link of the address takes the place of one
// of its own, drawn at random, so that the address's next link is served however many it holds;
// other addresses are served too. One log line for the lot.
TEST(ComsBeforeLogin, AnAddressAtItsShareTakesThePlaceOfOneOfItsOwnLinks) {
    // A quarter of 1024 descriptors for links not logged in, three quarters of that for fresh addresses
    // (room beside what the process holds already when tests run together).
    const int kShare = 192;
    Server s({CT_DIRECTORY});
    FewDescriptors few(1024);
    ASSERT_TRUE(few.ok);
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    LogCapture logs;
    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < kShare; i++) {
        held.emplace_back(new RawTls());
        ASSERT_TRUE(held.back()->connectTcp(s.port));
    }
    auto served = [&](const char* from) {
        RawTls extra;
        extra.from = from;
        if (!extra.connectTls(s.port)) return false;
        extra.write(kDirectoryType);
        return extra.read(1) == std::vector<unsigned char>{C_COMPLETE};
    };
    EXPECT_TRUE(served(""));
    EXPECT_TRUE(served(""));
    EXPECT_TRUE(served("127.0.0.2"));
    // The first served link of the address took one of its silent ones (the next ones find the place
    // its proof freed): a silent one went, not the newcomer.
    int ended = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            ended = 0;
            for (auto& h : held) ended += endedByServer(*h);
            return ended >= 1;
        },
        5000))
        << ended;
    std::string text = logs.text();
    size_t first = text.find("links that have not logged in");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("links that have not logged in", first + 1), std::string::npos) << text;
}

// The daemon's own links (a file-transfer child validating its peer, a helper registering) come
// from 127.0.0.1 and a port only root may bind: they have places of their own, so that silent links
// of 127.0.0.1 holding all its share neither keep them out nor lose a place to them.
void ownLinksTakeNoPlaceOfAFlood() {
    // A quarter of 1024 descriptors for links not logged in, three quarters of that for fresh addresses
    // (room beside what the process holds already when tests run together).
    const int kShare = 192;
    Server s({CT_DIRECTORY, CT_LPC});
    FewDescriptors few(1024);
    ASSERT_TRUE(few.ok);
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    std::vector<std::unique_ptr<RawTls>> held;
    for (int i = 0; i < kShare; i++) {
        held.emplace_back(new RawTls());
        ASSERT_TRUE(held.back()->connectTcp(s.port));
    }
    for (int i = 0; i < 3; i++) {
        Client own("127.0.0.1", s.port, CT_LPC);
        own.c->connect();
        EXPECT_TRUE(own.rec.waitEvent("complete", 10000)) << i;
    }
    usleep(100000);
    int ended = 0;
    for (auto& h : held) ended += endedByServer(*h);
    EXPECT_EQ(ended, 0) << "the daemon's own links took places of 127.0.0.1's";
}

TEST(ComsBeforeLogin, TheDaemonsOwnLinksFromARootPortHavePlacesNoFloodTakes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a port below 1024";
    ownLinksTakeNoPlaceOfAFlood();
}

// The kernel tells who opened a live link of 127.0.0.1: root's (and this process's user's) are the
// daemon's own, another user's are not, and one whose opener closed it is no one's, though the
// kernel reports a closed link's remains as root's.
TEST(ComsBeforeLogin, TheKernelTellsWhoOpenedALoopbackLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open links as another user";
    const struct passwd* pw = getpwnam("qibt_u1");
    ASSERT_NE(pw, nullptr);
    uid_t user = pw->pw_uid;
    gid_t group = pw->pw_gid;
    RawTls listener;
    std::string port = listener.listen();
    // Made before the fork: the child of a process with threads only makes calls that take no lock.
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)atoi(port.c_str()));
    const int holdMs = testwait::ms(10000);
    struct Row {
        const char* who;
        bool asUser;
        bool closedFirst;
        bool own;
    } rows[] = {
        {"root", false, false, true},
        {"another user", true, false, false},
        {"root, closed", false, true, false},
        {"another user, closed", true, true, false},
    };
    for (const Row& r : rows) {
        int go[2], done[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(go[0]);
            ::close(done[1]);
            if (r.asUser && (setgid(group) != 0 || setuid(user) != 0)) _exit(2);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, (struct sockaddr*)&to, sizeof to) != 0) _exit(3);
            if (r.closedFirst) ::close(fd);
            char b = 1;
            if (write(go[1], &b, 1) != 1) _exit(4);
            // Held until the parent asked the kernel.
            struct pollfd p = {done[0], POLLIN, 0};
            poll(&p, 1, holdMs);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        ::close(go[1]);
        ::close(done[0]);
        struct pollfd p = {go[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, testwait::ms(10000)), 1) << r.who;
        ASSERT_TRUE(listener.acceptTcp(testwait::ms(5000))) << r.who;
        if (r.closedFirst) usleep(20000);
        struct sockaddr_in peer, here;
        socklen_t pl = sizeof peer, hl = sizeof here;
        ASSERT_EQ(getpeername(listener.fd, (struct sockaddr*)&peer, &pl), 0);
        ASSERT_EQ(getsockname(listener.fd, (struct sockaddr*)&here, &hl), 0);
        EXPECT_EQ(comsOwnLoopbackPeer(ntohs(peer.sin_port), ntohs(here.sin_port)), r.own) << r.who;
        ::close(done[1]);
        ::close(go[0]);
        ::close(listener.fd);
        listener.fd = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.who;
    }
}

// Runs this binary again, filtered to test, in a network of its own (its loopback up) where every
// user may bind any port, as container runtimes set it: its exit status, 77 when no such network
// could be made.
int runWhereEveryUserMayBindLowPorts(const char* test) {
    // Made before the fork: the child of a process with threads only makes calls that take no lock.
    std::string filter = std::string("--gtest_filter=") + test;
    std::vector<std::string> env = {"QIB_LOW_PORTS_OPEN=1"};
    for (char** e = environ; *e; e++) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {(char*)"coms_test", &filter[0], nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(77);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(77);
        close(s);
        int f = open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY | O_CLOEXEC);
        if (f < 0 || write(f, "0\n", 2) != 2) _exit(77);
        close(f);
        execve("/proc/self/exe", argv, envp.data());
        _exit(78);
    }
    if (pid < 0) return 77;
    int status = 0;
    long long until = qib_monotonic_ms() + testwait::ms(120000);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (qib_monotonic_ms() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(50000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where every user of the host may bind a low port (the range's sysctl at 0, as a container often
// has it), a low source port proves nothing, and yet the daemon's own links still have places no
// flood of 127.0.0.1 takes and take none of its places.
TEST(ComsBeforeLogin, TheDaemonsOwnLinksHavePlacesNoFloodTakesWhereEveryUserMayBindLowPorts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
    if (!getenv("QIB_LOW_PORTS_OPEN")) {
        int rc = runWhereEveryUserMayBindLowPorts(
            "ComsBeforeLogin.TheDaemonsOwnLinksHavePlacesNoFloodTakesWhereEveryUserMayBindLowPorts");
        if (rc == 77) GTEST_SKIP() << "no network of its own";
        EXPECT_EQ(rc, 0);
        return;
    }
    ASSERT_EQ(comsPrivilegedPortsEnd(), 0);
    ownLinksTakeNoPlaceOfAFlood();
}

// Where every user may bind a low port, another user may bind the very port of a live link of the
// daemon's own (its socket lets the port be shared) and link from it to another address of the host
// the port listens at: his links are still 127.0.0.1's, and take places of its links at its share.
TEST(ComsBeforeLogin, AUsersLinkFromTheDaemonsOwnPortToAnotherAddressOfTheHostIsNotTheDaemonsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network of its own";
    if (!getenv("QIB_LOW_PORTS_OPEN")) {
        int rc = runWhereEveryUserMayBindLowPorts(
            "ComsBeforeLogin.AUsersLinkFromTheDaemonsOwnPortToAnotherAddressOfTheHostIsNotTheDaemonsOwn");
        if (rc == 77) GTEST_SKIP() << "no network of its own";
        EXPECT_EQ(rc, 0);
        return;
    }
    ASSERT_EQ(comsPrivilegedPortsEnd(), 0);
    const struct passwd* pw = getpwnam("qibt_u1");
    ASSERT_NE(pw, nullptr);
    uid_t user = pw->pw_uid;
    gid_t group = pw->pw_gid;
    const int kShare = 192;
    const int kUsersLinks = 8;
    Server s({CT_DIRECTORY, CT_LPC});
    FewDescriptors few(1024);
    ASSERT_TRUE(few.ok);
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    // No link ends at its deadline, nor a silent one as lost, while the test looks: their ends would
    // free places by themselves, so a fixed life of theirs would be what a loaded machine's slow
    // making of them runs into.
    const int lifeMs = testwait::ms(60000);
    s.connector->setLoginTimeout(lifeMs);
    s.connector->setUnprovenLostTimeout(lifeMs);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)atoi(s.port.c_str()));
    // A live link of the daemon's own, from a port it bound as root.
    int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(comsBindPrivileged(own));
    ASSERT_EQ(::connect(own, (struct sockaddr*)&to, sizeof to), 0);
    struct sockaddr_in ownFrom;
    socklen_t ol = sizeof ownFrom;
    ASSERT_EQ(getsockname(own, (struct sockaddr*)&ownFrom, &ol), 0);
    // The user's child is made and waits before the daemon's places are filled: its start (a fork
    // and a change of user, slow on a loaded machine) is not spent from the silent links' lives.
    int go[2], linkedPipe[2], done[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(linkedPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const int holdMs = testwait::ms(60000);
    pid_t pid = fork();
    if (pid == 0) {
        ::close(go[1]);
        ::close(linkedPipe[0]);
        ::close(done[1]);
        if (setgid(group) != 0 || setuid(user) != 0) _exit(2);
        int fds[kUsersLinks];
        bool mayBind = true;
        for (int i = 0; i < kUsersLinks; i++) {
            fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            if (fds[i] < 0 || setsockopt(fds[i], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) _exit(3);
            // A port the user may not share leaves him nothing to try.
            if (bind(fds[i], (struct sockaddr*)&ownFrom, sizeof ownFrom) != 0) mayBind = false;
        }
        char b = 0;
        struct pollfd p = {go[0], POLLIN, 0};
        if (poll(&p, 1, holdMs) != 1 || read(go[0], &b, 1) != 1) _exit(4);
        for (int i = 0; mayBind && i < kUsersLinks; i++) {
            struct sockaddr_in other = to;
            other.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i);
            if (::connect(fds[i], (struct sockaddr*)&other, sizeof other) != 0) _exit(5);
        }
        b = mayBind ? 1 : 0;
        if (write(linkedPipe[1], &b, 1) != 1) _exit(6);
        // Held until the parent has looked.
        struct pollfd d = {done[0], POLLIN, 0};
        poll(&d, 1, holdMs);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // go's reading end stays open here: a child that ended early costs the write no signal.
    ::close(linkedPipe[1]);
    ::close(done[0]);
    // The silent links' lives begin at their accepts, after this.
    const long long livesFrom = qib_monotonic_ms();
    std::vector<std::unique_ptr<RawTls>> held;
    bool made = true;
    for (int i = 0; made && i < kShare; i++) {
        held.emplace_back(new RawTls());
        made = held.back()->connectTcp(s.port);
    }
    char b = 1;
    bool started = made && write(go[1], &b, 1) == 1;
    struct pollfd p = {linkedPipe[0], POLLIN, 0};
    b = 0;
    bool told = started && poll(&p, 1, testwait::ms(10000)) == 1 && read(linkedPipe[0], &b, 1) == 1;
    bool linked = told && b == 1;
    int ended = 0;
    const long long lookUntil = qib_monotonic_ms() + testwait::ms(5000);
    while (linked && ended == 0 && qib_monotonic_ms() < lookUntil) {
        for (auto& h : held) ended += endedByServer(*h);
        usleep(10000);
    }
    const bool withinTheirLives = qib_monotonic_ms() < livesFrom + lifeMs;
    ::close(done[1]);
    ::close(go[0]);
    ::close(go[1]);
    ::close(linkedPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(own);
    ASSERT_TRUE(made) << "a silent link could not be made";
    ASSERT_TRUE(told) << "the user's child told nothing, status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!linked) return;
    ASSERT_TRUE(withinTheirLives) << "the look outlasted the silent links' stretched lives";
    EXPECT_GE(ended, 1) << "the user's links from the daemon's own port were taken for the daemon's own";
}

// A flood of addresses never used twice, one silent link each, fills the part of the port's links
// that addresses no peer proved itself from may hold, and keeps coming. Each of its links takes the
// place of one drawn at random among them all, the newcomers' links included: nothing a link does
// keeps its place, so no flood's shape holds a newcomer out, and a newcomer that needs h seconds
// keeps its place with a chance of about exp(-rate * h / places). The flood here is slow beside the
// places (one link every 20 ms among 48): the newcomers' tries are mostly served.
TEST(ComsBeforeLogin, AFloodOfNeverReusedAddressesTakesItsPlacesAtRandom) {
    // A quarter of 256 descriptors for links not logged in, three quarters of that for fresh addresses.
    const int kFresh = 48;
    Server s({CT_DIRECTORY});
    // Lowered once the server raised it; its first link reads it.
    FewDescriptors few(256);
    ASSERT_TRUE(few.ok);
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    // The flood's links still open (the process has few descriptors), with the order they came in.
    int next = 0;
    std::vector<std::pair<int, std::unique_ptr<RawTls>>> flood;
    int closed = 0, closedOfFirst = 0;
    auto open = [&] {
        for (size_t i = 0; i < flood.size();) {
            if (!endedByServer(*flood[i].second)) {
                i++;
                continue;
            }
            closed++;
            closedOfFirst += flood[i].first < kFresh;
            flood.erase(flood.begin() + i);
        }
        flood.emplace_back(next, new RawTls());
        RawTls& l = *flood.back().second;
        l.from = "127.0." + std::to_string(10 + next / 250) + "." + std::to_string(1 + next % 250);
        next++;
        return l.connectTcp(s.port);
    };
    for (int i = 0; i < kFresh; i++) ASSERT_TRUE(open()) << i;
    std::atomic<bool> done(false);
    std::atomic<int> served(0), tried(0);
    std::thread newcomers([&] {
        for (int i = 0; i < 5; i++) {
            RawTls n;
            n.from = "127.0.9." + std::to_string(i + 1);
            tried++;
            if (!n.connectTls(s.port)) continue;
            n.write(kDirectoryType);
            if (n.read(1) == std::vector<unsigned char>{C_COMPLETE}) served++;
        }
        done = true;
    });
    // The flood comes back while the newcomers handshake, and on until it came three times over.
    long long until = qib_monotonic_ms() + testwait::ms(60000);
    int comeBack = 0;
    bool opened = true;
    while ((!done.load() || comeBack < 3 * kFresh) && qib_monotonic_ms() < until && opened) {
        opened = open();
        comeBack++;
        usleep(20000);
    }
    newcomers.join();
    EXPECT_TRUE(opened) << "a flood link could not connect";
    // Single tries: a loaded machine stretches h, and each of them may be drawn; the rule keeps them
    // from being drawn every time.
    fprintf(stderr, "%d of %d newcomers served beside %d links of the flood\n", served.load(), tried.load(),
            comeBack);
    EXPECT_GE(served.load(), 2) << "after " << comeBack << " links of the flood came";
    EXPECT_EQ(tried.load(), 5);
    // Flood links were closed for them, at random: not only the oldest ones.
    usleep(100000);
    open();
    EXPECT_GE(closed, comeBack - 5);
    EXPECT_LT(closedOfFirst, closed);
}

// A port no user logs in at, an agent's: a thousand links a second from addresses never used before,
// each making its handshake, fill the places of addresses that proved nothing there. A client whose
// link proved itself there before (by its certificate, as a read through the agent does) is a known
// peer of the port: its links have places the flood never holds, and each of its reads is served.
TEST(ComsBeforeLogin, AtAPortNoUserLogsInAnAddressThatProvedItselfKeepsItsPlacesBesideAFlood) {
    Server s({CT_DIRECTORY});
    // Few places (a quarter of 1024 descriptors, three quarters of that for fresh addresses), so that
    // the flood fills them.
    FewDescriptors few(1024);
    ASSERT_TRUE(few.ok);
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    {
        Client first("127.0.0.1", s.port, CT_DIRECTORY);
        first.c->connect();
        ASSERT_TRUE(first.rec.waitEvent("complete", 10000));
    }
    LogCapture logs;
    // A thousand new links a second, each from an address never used before, each making its
    // handshake and a login.
    FloodPeer flood({s.port, std::to_string(CT_LOGIN), "fresh", "1000"});
    ASSERT_TRUE(flood.ready(10000));
    EXPECT_TRUE(waitFor(
        [&] { return logs.text().find("links that have not logged in are open") != std::string::npos; },
        30000))
        << "the flood did not fill the places of fresh addresses";
    int served = 0;
    for (int i = 0; i < 5; i++) {
        Client c("127.0.0.1", s.port, CT_DIRECTORY);
        long long t0 = qib_monotonic_ms();
        c.c->connect();
        // The client's own wait for its link.
        bool up = c.rec.waitEvent("complete", T_LOGIN);
        fprintf(stderr, "read %d beside the flood: %s in %lld ms\n", i, up ? "served" : "not served",
                qib_monotonic_ms() - t0);
        served += up;
    }
    EXPECT_EQ(served, 5);
}

// Holds each accept in its look at the address until the connector's tear-down returned (or a
// while passed), and counts the looks that began after the tear-down did.
class HeldLook : public ConnectorListener {
public:
    bool onNewConnection(Connection*, int) override { return false; }
    bool knownPeer(const char*) override {
        if (tornDown.load()) lateLooks++;
        looking = true;
        for (long long end = qib_monotonic_ms() + testwait::ms(2000); !deleted.load() && qib_monotonic_ms() < end;)
            usleep(1000);
        return false;
    }
    std::atomic<bool> looking{false}, tornDown{false}, deleted{false};
    std::atomic<int> lateLooks{0};
};

// A connector torn down while links wait in its listen queue and one accept is half-way (its
// listener looking at the address): the tear-down waits for that accept to end and no accept runs
// after it began; the object is not used once gone (the sanitizers watch).
TEST(ComsConnectorTearDown, NoAcceptRunsOnceItsTearDownBegan) {
    HeldLook* l = new HeldLook();
    Connector* cr = Connector::create(l, serverIdentity().cert, serverIdentity().key, 0);
    ASSERT_NE(cr, nullptr);
    std::string port = freePort();
    ASSERT_EQ(cr->bind(port.c_str()), 0);
    std::vector<std::unique_ptr<RawTls>> links;
    for (int i = 0; i < 8; i++) {
        links.emplace_back(new RawTls());
        links.back()->from = "127.0.8." + std::to_string(i + 1);
        ASSERT_TRUE(links.back()->connectTcp(port)) << i;
    }
    ASSERT_TRUE(waitFor([&] { return l->looking.load(); }, 10000));
    l->tornDown = true;
    delete cr;
    l->deleted = true;
    // Room for an accept that would still run.
    usleep(testwait::ms(300) * 1000);
    EXPECT_EQ(l->lateLooks.load(), 0);
    drainComs();
    delete l;
}

// Counts what a burst of client links reports, and keeps the ones that never came up.
class BurstListener : public ConnectionListener {
public:
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection* c, int) override { failed(c); }
    void onLost(Connection* c) override { failed(c); }
    void onClosed(Connection* c) override { failed(c); }
    void onConnectComplete(Connection*) override {
        long long none = 0;
        firstUpAt.compare_exchange_strong(none, qib_monotonic_ms());
        up++;
    }
    void failed(Connection* c) {
        std::lock_guard<std::mutex> g(lock);
        refused.push_back(c);
        failedAt[c] = qib_monotonic_ms();
    }
    std::vector<Connection*> takeRefused() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Connection*> r;
        r.swap(refused);
        return r;
    }
    std::atomic<int> up{0};
    std::atomic<long long> firstUpAt{0};
    std::mutex lock;
    std::vector<Connection*> refused;
    std::map<Connection*, long long> failedAt;
};

// Agents behind one address calling back at once: a burst of links from 127.0.0.1 that prove
// themselves as soon as their type is read. Before the first proof the address is a stranger's and
// holds no more than a stranger's share; once one link proved itself it is known, and no link it
// opens after is refused: every link comes up, those refused early tried again. 300 links in the
// suite (both ends of each are this process's, on CI's two processors); QIB_BURST_LINKS=10000 by hand.
TEST(ComsBeforeLogin, ABurstOfLinksThatProveThemselvesFromOneAddressIsServedWhole) {
    const char* size = getenv("QIB_BURST_LINKS");
    const int n = size ? atoi(size) : 300;
    // Both ends of each link live in this process, and the port's total is a quarter of it.
    struct rlimit saved, rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rl = saved;
    rl.rlim_cur = std::max<rlim_t>(saved.rlim_cur, std::min<rlim_t>(rl.rlim_max, 65536));
    if (rl.rlim_cur < (rlim_t)(2 * n + 4 * kMaxUnprovenPerAddress + 512) ||
        setrlimit(RLIMIT_NOFILE, &rl) != 0)
        GTEST_SKIP() << "needs " << 2 * n + 512 << " descriptors";
    Server s({CT_DIRECTORY});
    KeptLinksEnd end(s.listener);
    ASSERT_EQ(s.bound, 0);
    BurstListener l;
    std::vector<Connection*> links;
    std::map<Connection*, long long> madeAt;
    auto make = [&] {
        Connection* c = Connection::create("127.0.0.1", s.port.c_str(), NULL, NULL, CT_DIRECTORY);
        c->_listener = &l;
        madeAt[c] = qib_monotonic_ms();
        c->connect();
        links.push_back(c);
    };
    long long t0 = qib_monotonic_ms();
    for (int i = 0; i < n; i++) make();
    int refusedEarly = 0, refusedAfter = 0;
    long long until = t0 + testwait::ms(30000 + n * 20);
    while (l.up.load() < n && qib_monotonic_ms() < until) {
        std::vector<Connection*> again = l.takeRefused();
        long long first = l.firstUpAt.load();
        for (Connection* c : again) {
            // Made once a link had come up (its proof came before): the address was known by then. A
            // refusal at the accept ends the try at once; a handshake that timed out on a loaded
            // machine is no refusal.
            long long failedAt;
            {
                std::lock_guard<std::mutex> g(l.lock);
                failedAt = l.failedAt[c];
            }
            if (first && madeAt[c] > first && failedAt - madeAt[c] < 5000)
                refusedAfter++;
            else
                refusedEarly++;
            make();
        }
        usleep(10000);
    }
    long long took = qib_monotonic_ms() - t0;
    fprintf(stderr,
            "%d links from one address: %d up in %lld ms, %d refused before the first was up, %d after\n", n,
            l.up.load(), took, refusedEarly, refusedAfter);
    EXPECT_EQ(l.up.load(), n);
    EXPECT_EQ(refusedAfter, 0);
    EXPECT_LE(refusedEarly, n);
    for (Connection* c : links) Connection::destroy(c);
    drainComs();
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A peer that sends requests and reads none of the replies is read no more once too much waits for
// it, and is served again, without a reply lost, once it reads.
TEST(ComsWrite, PeerThatReadsNoRepliesIsNotReadUntilItDoes) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    const std::string big(65536, 'r');
    s.listener.serverSide.onMessage = [&](Connection* c, Message*) {
        c->send(makeMsg(2, big));
        return 0;
    };
    RawTls raw;
    raw.timeoutMs = 500;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(kDirectoryType);
    ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
    Connection* sc = s.listener.kept()[0];
    RecordingListener& ss = s.listener.serverSide;
    // Requests of some size, so that few of them wait in the socket buffers when the server pauses.
    std::vector<unsigned char> chunk =
        cat({{C_MESG}, be32(16384), be32(1), std::vector<unsigned char>(16384, 0)});
    int small = 65536;
    setsockopt(raw.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Writes until the server has taken nothing for a second.
    bool stalled = false;
    long long taken = -1, since = 0;
    long long end = qib_monotonic_ms() + testwait::ms(60000);
    while (!stalled && qib_monotonic_ms() < end) {
        if (SSL_write(raw.ssl, chunk.data(), (int)chunk.size()) > 0) continue;
        long long now = qib_monotonic_ms();
        if (sc->bytesReceived() != taken) {
            taken = sc->bytesReceived();
            since = now;
        }
        stalled = now - since >= 1000;
    }
    ASSERT_TRUE(stalled) << "the server read on while its replies piled up";
    // It stopped once more than the bound waited, and not much later.
    long long owed = (long long)ss.count("receive") * 65536;
    EXPECT_GT(owed, (long long)kMaxUnsent);
    EXPECT_LT(owed, (long long)kMaxUnsent + (16 << 20));
    // Every request the server takes from now on is answered once the replies are read.
    long long replies = 0;
    std::vector<unsigned char> in;
    unsigned char buf[65536];
    end = qib_monotonic_ms() + testwait::ms(60000);
    while (qib_monotonic_ms() < end) {
        if (replies > 0 && replies == ss.count("receive")) {
            usleep(200000);
            if (replies == ss.count("receive")) break;
        }
        int r = SSL_read(raw.ssl, buf, sizeof buf);
        if (r > 0) in.insert(in.end(), buf, buf + r);
        // Whole records off the front: messages (code, length, type, payload) counted, heartbeats skipped.
        size_t at = 0;
        while (at < in.size()) {
            if (in[at] != C_MESG) {
                at++;
                continue;
            }
            if (in.size() - at < 9) break;
            size_t len = ((size_t)in[at + 1] << 24) | ((size_t)in[at + 2] << 16) | ((size_t)in[at + 3] << 8) |
                         in[at + 4];
            if (in.size() - at < 9 + len) break;
            replies++;
            at += 9 + len;
        }
        in.erase(in.begin(), in.begin() + at);
    }
    EXPECT_GT(sc->bytesReceived(), taken) << "reading did not resume";
    EXPECT_EQ(replies, ss.count("receive"));
    Connection::destroy(sc);
    drainComs();
}

// Links from one address that have not logged in ask for timing answers and read none: what waits to
// go out to them counts with their unfinished messages, so the address makes this side hold no more
// than its share, and its links go.
TEST(ComsWrite, UnprovenLinksThatReadNoAnswersHoldNoMoreThanTheirAddressShare) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    s.connector->setLoginTimeout(60000);
    s.listener.awaitLogin = true;
    std::vector<unsigned char> chunk;
    for (int i = 0; i < 7000; i++) chunk.insert(chunk.end(), {C_GET_LD, 0, 0, 0, 1, 0, 0, 0, 2});
    const int kLinks = 3;
    std::vector<std::unique_ptr<RawTls>> raws;
    for (int i = 0; i < kLinks; i++) {
        raws.emplace_back(new RawTls());
        RawTls& raw = *raws.back();
        raw.timeoutMs = 500;
        raw.receiveBuffer = 65536;
        ASSERT_TRUE(raw.connectTls(s.port));
        raw.write(kDirectoryType);
        ASSERT_EQ(raw.read(1), std::vector<unsigned char>{C_COMPLETE});
    }
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == (size_t)kLinks; }, 5000));
    auto owed = [&] {
        long long n = 0;
        for (Connection* c : s.listener.kept()) n += c->unsentBytes();
        return n;
    };
    const long long bound = kMaxUnprovenBytesPerAddress + (1 << 20);
    long long most = 0;
    // Each link is written to until this side has taken nothing of it for a second.
    for (auto& r : raws) {
        long long taken = -1, since = 0;
        long long end = qib_monotonic_ms() + testwait::ms(60000);
        while (qib_monotonic_ms() < end && most <= bound) {
            if (SSL_write(r->ssl, chunk.data(), (int)chunk.size()) > 0) {
                most = std::max(most, owed());
                continue;
            }
            long long got = 0;
            for (Connection* c : s.listener.kept()) got += c->bytesReceived();
            long long now = qib_monotonic_ms();
            if (got != taken) {
                taken = got;
                since = now;
            }
            // A wait for this side's work: under load its reads pause for a while without its share
            // being reached.
            if (now - since >= testwait::ms(1000)) break;
        }
        most = std::max(most, owed());
    }
    EXPECT_LE(most, bound);
    EXPECT_TRUE(waitFor([&] { return s.listener.serverSide.count("lost") >= 1; }, 5000));
    for (Connection* c : s.listener.kept()) Connection::destroy(c);
    drainComs();
}

TEST(ComsLifetime, DestroyInsideOnReceiveStopsCallbacksAndDeletes) {
    _debug_coms = DEBUG;
    LogCapture cap;
    Pair p;
    std::atomic<int> calls{0};
    p.server.listener.serverSide.onMessage = [&](Connection* c, Message*) {
        calls++;
        Connection::destroy(c);
        return 0;
    };
    ASSERT_TRUE(p.up());
    // The name is read before the first message, which frees the connection.
    std::string wantS = std::string(p.sc->_connName) + ": connection deleted";
    p.sc = nullptr;
    for (int i = 0; i < 5; i++) p.client->c->send(makeMsg(1, "x"));
    ASSERT_TRUE(waitFor([&] { return cap.contains(wantS); }, 10000));
    EXPECT_EQ(calls.load(), 1);
}

TEST(ComsLifetime, DestroyWaitsForTheLastLock) {
    _debug_coms = DEBUG;
    LogCapture cap;
    Pair p;
    ASSERT_TRUE(p.up());
    Connection* c = p.client->c;
    p.client->c = nullptr;
    std::string name = c->_connName;
    c->addLock();
    Connection::destroy(c);
    ASSERT_TRUE(waitFor([&] { return cap.contains(name + ": Destroy deferred because of locks."); }, 5000));
    usleep(100000);
    EXPECT_FALSE(cap.contains(name + ": connection deleted"));
    c->removeLock();
    EXPECT_TRUE(waitFor([&] { return cap.contains(name + ": connection deleted"); }, 10000));
}

// A listener on the heap whose onReceive pauses inside the call and then writes to its own fields,
// as a provider does after decoding a large message. What it reports goes to the test's stack, so
// the test can read it after freeing the listener.
struct SlowListener : public ConnectionListener {
    SlowListener(std::atomic<int>* entered, std::atomic<int>* finished, int pauseUs)
        : entered(entered), finished(finished), pauseUs(pauseUs) {}
    int onReceive(Connection*, Message* m) override {
        entered->fetch_add(1);
        if (pauseUs) usleep(pauseUs);
        received++;
        lastType = m->type;
        finished->fetch_add(1);
        return 0;
    }
    void onNoConnect(Connection*, int) override { others++; }
    void onLost(Connection*) override { others++; }
    void onClosed(Connection*) override { others++; }
    void onConnectComplete(Connection*) override { others++; }
    std::atomic<int>* entered;
    std::atomic<int>* finished;
    int pauseUs;
    int received = 0;
    int lastType = 0;
    int others = 0;
};

// The owner gives the connection up from its own thread while the coms thread is inside the
// listener; once close() or destroy() returns the owner frees the listener at once.
TEST(ComsLifetime, GivingUpFromAnotherThreadWaitsForTheRunningCallback) {
    for (bool viaClose : {false, true}) {
        Pair p;
        ASSERT_TRUE(p.up());
        Connection* sc = p.sc;
        p.sc = nullptr;
        std::atomic<int> entered{0}, finished{0};
        SlowListener* l = new SlowListener(&entered, &finished, 300000);
        sc->_listener = l;
        ASSERT_EQ(p.client->c->send(makeMsg(3, "slow")), 0);
        ASSERT_TRUE(waitFor([&] { return entered.load() == 1; }, 10000)) << viaClose;
        if (viaClose)
            sc->close();
        else
            Connection::destroy(sc);
        EXPECT_EQ(finished.load(), 1) << "returned while the callback still ran; close = " << viaClose;
        delete l;
        if (viaClose) Connection::destroy(sc);
        drainComs();
    }
}

// Owners free their listeners right after destroy() while the peer keeps pushing: every round
// tears down a connection in the middle of a stream of deliveries.
TEST(ComsLifetime, ListenersFreedRightAfterDestroyUnderAStreamOfPushes) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    const int rounds = 25;
    for (int round = 0; round < rounds; round++) {
        std::atomic<int> entered{0}, finished{0};
        SlowListener* l = new SlowListener(&entered, &finished, 200);
        RecordingListener waitComplete;
        Connection* c = Connection::create("127.0.0.1", s.port.c_str(), NULL, NULL, CT_DIRECTORY);
        c->typeVer = 2;
        c->_type2 = true;
        c->_listener = &waitComplete;
        c->connect();
        ASSERT_TRUE(waitComplete.waitEvent("complete", 10000)) << round;
        c->_listener = l;
        Connection* sc = nullptr;
        ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == (size_t)round + 1; }, 5000));
        sc = s.listener.kept()[round];
        std::atomic<bool> stop{false};
        std::thread pusher([&] {
            while (!stop.load()) {
                if (sc->send(makeMsg(21, std::string(512, 'p'))) != 0) break;
                usleep(100);
            }
        });
        ASSERT_TRUE(waitFor([&] { return entered.load() > round % 5; }, 10000)) << round;
        Connection::destroy(c);
        int done = finished.load();
        delete l;
        EXPECT_EQ(done, entered.load()) << "a callback was still running after destroy; round " << round;
        stop = true;
        pusher.join();
        Connection::destroy(sc);
    }
    drainComs();
}

TEST(ComsLifetime, RefusedServerSideConnectionDeletesItself) {
    _debug_coms = DEBUG;
    LogCapture cap;
    Server s({});
    ASSERT_EQ(s.bound, 0);
    Client cl("127.0.0.1", s.port, CT_DIRECTORY);
    cl.c->connect();
    ASSERT_TRUE(cl.rec.waitEvent("noconnect", 10000));
    EXPECT_TRUE(
        waitFor([&] { return cap.contains(": connection deleted") && cap.contains("S-127.0.0.1"); }, 10000));
}

TEST(ComsTrust, AnchorRefusesWrongServerAndAcceptsRightOne) {
    TestIdentity ca("test-ca", nullptr, true);
    TestIdentity good("good-server", &ca);
    TestIdentity other("other-server");
    struct Row {
        TestIdentity* server;
        X509* anchor;
        const char* event;
        int code;
    } rows[] = {
        {&good, ca.cert, "complete", 0},
        {&other, ca.cert, "noconnect", COMS_AUTH_FAILURE},
        {&other, other.cert, "complete", 0},
        {&good, other.cert, "noconnect", COMS_AUTH_FAILURE},
    };
    for (auto& r : rows) {
        TestConnectorListener& l = lastingListener({CT_DIRECTORY});
        Connector* cr = Connector::create(&l, r.server->cert, r.server->key, 0);
        std::string port = freePort();
        ASSERT_EQ(cr->bind(port.c_str()), 0);
        Client cl("127.0.0.1", port, CT_DIRECTORY);
        cl.c->setTrustAnchor(r.anchor);
        cl.c->connect();
        ASSERT_TRUE(cl.rec.waitEvent(r.event, 10000));
        EXPECT_EQ(cl.rec.codeOf(r.event), r.code);
        for (Connection* c : l.kept()) Connection::destroy(c);
    }
}

TEST(ComsConnector, UnknownServiceNameFailsBind) {
    TestConnectorListener l({});
    Connector* cr = Connector::create(&l, serverIdentity().cert, serverIdentity().key, 0);
    EXPECT_EQ(cr->bind("no-such-service-qib"), -1);
    // Never bound, so nothing on the coms thread refers to it.
    delete cr;
}

TEST(ComsInfo, ConnectionInfoNamesVersionCipherAndPeerKey) {
    Pair p;
    ASSERT_TRUE(p.up());
    std::string info = p.client->c->getConnectionInfo();
    EXPECT_EQ(info.rfind("TLSv1.2-", 0), 0u) << info;
    EXPECT_NE(info.find(", sig: sha256WithRSAEncryption-2048"), std::string::npos) << info;
}

}  // namespace

namespace {

// Each side in its own process with its own coms thread; the child echoes and exits when closed.
TEST(ComsProcesses, EchoAcrossTwoProcesses) {
    if (_comsThread) GTEST_SKIP() << "needs a process without a coms thread yet";
    std::string port = freePort();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        alarm(30);
        TestConnectorListener l({CT_CALL_HOME});
        std::atomic<bool> closed{false};
        l.serverSide.onMessage = [&](Connection* c, Message* m) {
            c->send(makeMsg(m->type, payloadOf(m) + " back"));
            return 0;
        };
        Connector* cr = Connector::create(&l, serverIdentity().cert, serverIdentity().key, 0);
        int rc = cr->bind(port.c_str());
        char b = rc == 0 ? 'y' : 'n';
        if (::write(ready[1], &b, 1) != 1) _exit(3);
        if (rc != 0) _exit(2);
        bool ok = l.serverSide.waitEvent("closed", 20000) || l.serverSide.waitEvent("lost", 1000);
        _exit(ok ? 0 : 1);
    }
    close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    close(ready[0]);
    ASSERT_EQ(b, 'y');
    {
        Client cl("127.0.0.1", port, CT_CALL_HOME, 2);
        std::string got;
        cl.rec.onMessage = [&](Connection*, Message* m) {
            got = payloadOf(m);
            return 0;
        };
        cl.c->connect();
        ASSERT_TRUE(cl.rec.waitEvent("complete", 10000));
        EXPECT_EQ(cl.c->serverVersion, 1);
        ASSERT_EQ(cl.c->send(makeMsg(44, "there and")), 0);
        ASSERT_TRUE(cl.rec.waitEvent("receive", 10000));
        EXPECT_EQ(got, "there and back");
        cl.c->close();
    }
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ComsTrace, HandshakeMessagesAreLoggedUnderTheConnectionName) {
    _debug_coms = TRACE;
    LogCapture cap;
    Pair p;
    ASSERT_TRUE(p.up());
    std::string name = p.client->c->_connName;
    EXPECT_TRUE(cap.contains(name + ": Sent ")) << cap.text().substr(0, 3000);
    EXPECT_TRUE(cap.contains("ClientHello"));
    EXPECT_TRUE(cap.contains("Finished"));
    _debug_coms = INFO;
}

// The close of the library stops the coms thread; run in a child so the test process keeps its own.
TEST(ComsThread, StopHookEndsTheComsThread) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        startComsThread();
        if (!qib_hook_stop_coms_thread) _exit(2);
        qib_hook_stop_coms_thread();
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The library's close may stop the coms thread while other threads are making connections; they,
// and any thread that asks afterwards, get a failure instead of waiting forever for a loop that is
// gone. Run in a child so the test process keeps its own coms thread; the alarm turns a hang into a
// failure.
TEST(ComsThread, CallersOfAStoppedComsThreadGetAFailureNotAHang) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        Connector* bound = Connector::create(NULL, NULL, NULL, 2);
        if (!bound || !qib_hook_stop_coms_thread) _exit(2);
        std::atomic<bool> go{true};
        std::vector<std::thread> makers;
        for (int i = 0; i < 4; i++) {
            makers.emplace_back([&] {
                while (go) {
                    Connection* c = Connection::create("127.0.0.1", "1", NULL, NULL, CT_DIRECTORY);
                    if (!c) break;
                    Connection::destroy(c);
                }
            });
        }
        usleep(50000);
        qib_hook_stop_coms_thread();
        go = false;
        for (auto& t : makers) t.join();
        if (Connection::create("127.0.0.1", "1", NULL, NULL, CT_DIRECTORY) != NULL) _exit(3);
        if (Connector::create(NULL, NULL, NULL, 2) != NULL) _exit(4);
        // A refusal, not an address in use: no retries for a minute and more.
        if (bound->bind("1") != -1) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 25000));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The bytes a message puts on the wire, taken from a twin built the same way.
std::vector<unsigned char> frameOf(Message* m) {
    std::vector<unsigned char> out;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) out.insert(out.end(), b->data, b->data + b->used);
    return out;
}

// Message shapes around the write path's seams: no items, one small item, a chain of small buffers
// that is gathered into one write, a chain whose later buffers are written in place, and single
// items just under, at and far over one gathered write.
Message* shapedMessage(int shape) {
    Message* m = new Message(100 + shape);
    switch (shape) {
        case 0:
            break;
        case 1:
            m->writeString("small");
            break;
        case 2:
            for (int i = 0; i < 3000; i++) m->writeInt32(i);
            break;
        case 3:
            for (int i = 0; i < 60000; i++) m->writeInt32(i * 7);
            break;
        default: {
            static const size_t sizes[] = {16370, 16384, 16400, 3 << 20};
            size_t n = sizes[(shape - 4) % 4];
            std::string big(n, 0);
            for (size_t i = 0; i < n; i++) big[i] = (char)(i * 31 + shape);
            m->writeBytes(big.size(), big.data());
        }
    }
    return m;
}
const int kShapes = 8;

// Messages sent from another thread and replies sent from inside onReceive, behind a peer that does not
// read for a while (so TLS takes only part of each write and the rest waits in the queue), with
// heartbeats falling between them: every record arrives byte for byte, in order.
TEST(ComsWrite, QueuedGatheredAndInPlaceWritesKeepTheExactStream) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}, {C_ENABLE_TIMING}}));
    ASSERT_EQ(raw.read(2), (std::vector<unsigned char>{C_COMPLETE, C_ENABLE_TIMING}));
    raw.write(cat({{C_SETTIMING}, be32(60000), be32(100)}));
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
    Connection* sc = s.listener.kept()[0];
    ASSERT_TRUE(waitFor([&] { return sc->_t_heartbeat == 100; }, 5000));

    // Each received message is answered from the callback with two shapes.
    std::atomic<int> replies{0};
    s.listener.serverSide.onMessage = [&](Connection* c, Message* m) {
        int shape = m->type - 100;
        c->send(shapedMessage(shape));
        c->send(shapedMessage((shape + 5) % kShapes));
        replies++;
        return 0;
    };

    std::vector<std::vector<unsigned char>> want;
    for (int round = 0; round < 2; round++) {
        for (int shape = 0; shape < kShapes; shape++) {
            Message* twin = shapedMessage(shape);
            want.push_back(frameOf(twin));
            delete twin;
            ASSERT_EQ(sc->send(shapedMessage(shape)), 0);
        }
    }
    // Requests whose header and payload arrive split over several TLS records, the last one sharing
    // its record with a heartbeat and the next request.
    for (int shape : {2, 7}) {
        Message* req = shapedMessage(shape);
        std::vector<unsigned char> f = frameOf(req);
        delete req;
        raw.write({f.begin(), f.begin() + 2});
        raw.write({f.begin() + 2, f.begin() + 11});
        raw.write({f.begin() + 11, f.end() - 3});
        std::vector<unsigned char> tail(f.end() - 3, f.end());
        tail.push_back(C_HB);
        raw.write(tail);
        for (int k : {shape, (shape + 5) % kShapes}) {
            Message* twin = shapedMessage(k);
            want.push_back(frameOf(twin));
            delete twin;
        }
    }
    Message* last = shapedMessage(1);
    raw.write(frameOf(last));
    delete last;
    for (int k : {1, 6}) {
        Message* twin = shapedMessage(k);
        want.push_back(frameOf(twin));
        delete twin;
    }
    // Let heartbeats pile up behind the data that the peer has not read yet.
    usleep(400000);

    int heartbeats = 0;
    for (size_t i = 0; i < want.size(); i++) {
        std::vector<unsigned char> code = raw.read(1);
        ASSERT_EQ(code.size(), 1u) << "record " << i;
        if (code[0] == C_HB) {
            heartbeats++;
            i--;
            continue;
        }
        std::vector<unsigned char> rest = raw.read(want[i].size() - 1);
        code.insert(code.end(), rest.begin(), rest.end());
        ASSERT_TRUE(code == want[i]) << "record " << i << " of " << want.size();
    }
    EXPECT_EQ(replies.load(), 3);
    EXPECT_GT(heartbeats, 0);
    Connection::destroy(sc);
}

// A message of the given type carrying seq, padded to size bytes of payload.
Message* seqMessage(int type, int seq, size_t size) {
    Message* m = new Message(type);
    m->writeInt32(seq);
    if (size > 0) {
        std::string pad(size, (char)('a' + seq % 26));
        m->writeBytes(pad.size(), pad.data());
    }
    return m;
}

// Collects (type, seq) of every message a listener gets, and whether each callback ran on the coms thread.
struct SeqLog {
    int onMessage(Message* m) {
        int seq = -1;
        m->readInt32(seq);
        CriticalSection g(lock);
        got.push_back({m->type, seq});
        if (!onComsThread()) offThread++;
        return 0;
    }
    // The sequence numbers of one type, in arrival order.
    std::vector<int> of(int type) {
        CriticalSection g(lock);
        std::vector<int> v;
        for (auto& e : got)
            if (e.first == type) v.push_back(e.second);
        return v;
    }
    size_t size() {
        CriticalSection g(lock);
        return got.size();
    }
    CriticalBlock lock;
    std::vector<std::pair<int, int>> got;
    int offThread = 0;
};

std::vector<int> upTo(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; i++) v[i] = i;
    return v;
}

// Senders on several threads, some of whose messages are large enough that TLS takes only part of
// them, while the coms thread answers the peer's requests from onReceive on the same connection:
// nothing is lost and each sender's messages arrive in the order it sent them.
TEST(ComsSenders, ThreadsAndCallbackRepliesKeepEachSendersOrder) {
    Pair p;
    const int kThreads = 4, kEach = 1000, kPings = 400, kReplyType = 50, kPingType = 60;
    std::atomic<int> answered{0};
    std::atomic<int> serverOffThread{0};
    p.server.listener.serverSide.onMessage = [&](Connection* c, Message* m) {
        if (!onComsThread()) serverOffThread++;
        if (m->type == kPingType) {
            int k = answered++;
            // Every tenth answer is large, so it too may be only partly written.
            EXPECT_EQ(c->send(seqMessage(kReplyType, k, k % 10 == 0 ? 100000 : 10)), 0);
        }
        return 0;
    };
    SeqLog log;
    p.client->rec.onMessage = [&](Connection*, Message* m) { return log.onMessage(m); };
    ASSERT_TRUE(p.up());
    Connection* sc = p.sc;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([sc, t] {
            for (int i = 0; i < kEach; i++) {
                size_t size = i % 4 == 1 ? 100000 : (size_t)(i % 13) * 40;
                if (sc->send(seqMessage(t, i, size)) != 0) return;
            }
        });
    }
    std::thread pinger([&] {
        for (int i = 0; i < kPings; i++) p.client->c->send(seqMessage(kPingType, i, 0));
    });
    for (auto& t : senders) t.join();
    pinger.join();
    const size_t total = (size_t)kThreads * kEach + kPings;
    ASSERT_TRUE(waitFor([&] { return log.size() >= total; }, 90000)) << log.size() << " of " << total;
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(log.of(t), upTo(kEach)) << "sender " << t;
    EXPECT_EQ(log.of(kReplyType), upTo(kPings));
    EXPECT_EQ(log.size(), total);
    EXPECT_EQ(log.offThread, 0);
    EXPECT_EQ(serverOffThread.load(), 0);
}

// Reads one record from raw, skipping heartbeats, and compares it with the frame of want.
void expectFrame(RawTls& raw, Message* want, const std::string& what) {
    std::vector<unsigned char> f = frameOf(want);
    delete want;
    std::vector<unsigned char> code = raw.read(1);
    while (code.size() == 1 && code[0] == C_HB) code = raw.read(1);
    ASSERT_EQ(code.size(), 1u) << what;
    std::vector<unsigned char> rest = raw.read(f.size() - 1);
    code.insert(code.end(), rest.begin(), rest.end());
    ASSERT_TRUE(code == f) << what;
}

// A peer that stops reading: sends from another thread fill the socket, the rest waits in order, and
// once the peer reads everything arrives byte for byte; after that a send goes straight out again.
// The sizes stay small enough to be written on the sender's thread, and together far exceed what the
// socket holds, so one of those writes stops part-way.
TEST(ComsSenders, PeerThatDoesNotReadGetsEverythingInOrderOnceItReads) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    // The link never logs in: under load the rounds outlast the login time-out.
    s.connector->setLoginTimeout(testwait::ms(60000));
    RawTls raw;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
    ASSERT_EQ(raw.read(1), (std::vector<unsigned char>{C_COMPLETE}));
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
    Connection* sc = s.listener.kept()[0];
    const int kRounds = 2, kMessages = 200;
    auto sizeOf = [](int i) -> size_t { return i % 3 == 0 ? 5 : 60000; };
    for (int round = 0; round < kRounds; round++) {
        std::thread sender([&] {
            for (int i = 0; i < kMessages; i++) ASSERT_EQ(sc->send(seqMessage(round, i, sizeOf(i))), 0);
        });
        sender.join();
        usleep(200000);
        for (int i = 0; i < kMessages; i++) {
            expectFrame(raw, seqMessage(round, i, sizeOf(i)),
                        "round " + std::to_string(round) + " message " + std::to_string(i));
            if (HasFatalFailure()) break;
        }
        if (HasFatalFailure()) break;
    }
    Connection::destroy(sc);
    drainComs();
}

// What a peer that does not read leaves unsent is counted, whichever thread sent it; a thread waiting
// for it to come down is woken as the peer reads, and at once when the link ends.
TEST(ComsSenders, UnsentBytesAreCountedAndWaitersWokenAsTheyLeave) {
    Server s({CT_DIRECTORY});
    ASSERT_EQ(s.bound, 0);
    RawTls raw;
    int small = 65536;
    raw.receiveBuffer = small;
    ASSERT_TRUE(raw.connectTls(s.port));
    raw.write(cat({{C_TYPE}, be32(CT_DIRECTORY), {0}}));
    ASSERT_EQ(raw.read(1), (std::vector<unsigned char>{C_COMPLETE}));
    ASSERT_TRUE(waitFor([&] { return s.listener.kept().size() == 1; }, 5000));
    Connection* sc = s.listener.kept()[0];
    EXPECT_EQ(sc->unsentBytes(), 0);
    EXPECT_TRUE(sc->waitUnsentAtMost(0, 10));
    // Small and large messages from two threads, far more than the sockets hold.
    const int kMessages = 200;
    auto sizeOf = [](int i) -> size_t { return i % 3 == 0 ? 5 : 60000; };
    long long sent = 0;
    for (int i = 0; i < kMessages; i++) sent += (long long)sizeOf(i);
    std::thread a([&] {
        for (int i = 0; i < kMessages; i += 2) sc->send(seqMessage(0, i, sizeOf(i)));
    });
    std::thread b([&] {
        for (int i = 1; i < kMessages; i += 2) sc->send(seqMessage(0, i, sizeOf(i)));
    });
    a.join();
    b.join();
    // All but what the sockets took waits; none of it has left while the peer reads nothing.
    EXPECT_TRUE(waitFor([&] { return sc->unsentBytes() > sent - (8 << 20); }, 5000)) << sc->unsentBytes();
    long long start = qib_monotonic_ms();
    EXPECT_FALSE(sc->waitUnsentAtMost(1 << 20, 300));
    EXPECT_GE(qib_monotonic_ms() - start, 250);
    // The peer reads: the waiter is woken once no more than 1 MiB is left, long before its time.
    std::atomic<bool> reading(true);
    std::thread reader([&] {
        unsigned char buf[65536];
        while (reading.load()) SSL_read(raw.ssl, buf, sizeof buf);
    });
    start = qib_monotonic_ms();
    EXPECT_TRUE(sc->waitUnsentAtMost(1 << 20, 60000));
    EXPECT_LT(qib_monotonic_ms() - start, 30000);
    EXPECT_TRUE(waitFor([&] { return sc->unsentBytes() == 0; }, 30000)) << sc->unsentBytes();
    reading.store(false);
    reader.join();
    // More than the peer will take, then the link ends: the waiter goes at once.
    for (int i = 0; i < kMessages; i++) sc->send(seqMessage(1, i, 60000));
    std::thread closer([&] {
        usleep(300000);
        shutdown(raw.fd, SHUT_RDWR);
    });
    start = qib_monotonic_ms();
    EXPECT_FALSE(sc->waitUnsentAtMost(0, 60000));
    EXPECT_LT(qib_monotonic_ms() - start, 30000);
    closer.join();
    Connection::destroy(sc);
    drainComs();
}

// Counts the calls a connection makes, and those made off the coms thread.
struct ThreadCheckListener : public ConnectionListener {
    int onReceive(Connection*, Message*) override { return note(received); }
    void onNoConnect(Connection*, int) override { note(noConnect); }
    void onLost(Connection*) override { note(lost); }
    void onClosed(Connection*) override { note(closed); }
    void onConnectComplete(Connection*) override { note(complete); }
    int note(std::atomic<int>& n) {
        n++;
        if (!onComsThread()) offThread++;
        return 0;
    }
    std::atomic<int> received{0}, noConnect{0}, lost{0}, closed{0}, complete{0}, offThread{0};
};

// Senders on other threads racing the link's end, by the peer, by close() or by destroy(): no crash,
// no callback off the coms thread, and a loss the owner did not ask for is reported once, as a loss.
TEST(ComsSenders, SendsRacingLossCloseAndDestroy) {
    enum End { PeerGoes, Close, Destroy };
    for (End end : {PeerGoes, Close, Destroy}) {
        SCOPED_TRACE("end " + std::to_string((int)end));
        Pair p;
        ASSERT_TRUE(p.up());
        Connection* c = p.client->c;
        ThreadCheckListener watch;
        c->_listener = &watch;
        // The senders' hold: the connection outlives them even when destroyed under them.
        c->addLock();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; t++) {
            senders.emplace_back([&, t] {
                for (int i = 0; !stop; i++) {
                    c->send(seqMessage(t, i, i % 20 == 0 ? 100000 : 30));
                    sent++;
                }
            });
        }
        ASSERT_TRUE(waitFor([&] { return sent.load() > 300; }, 20000));
        switch (end) {
            case PeerGoes:
                Connection::destroy(p.sc);
                p.sc = nullptr;
                EXPECT_TRUE(waitFor([&] { return watch.lost.load() > 0; }, 20000));
                break;
            case Close:
                c->close();
                EXPECT_TRUE(
                    waitFor([&] { return c->linkState() != Connection::LinkState::Established; }, 20000));
                break;
            case Destroy:
                Connection::destroy(c);
                p.client->c = nullptr;
                break;
        }
        usleep(100000);
        stop = true;
        for (auto& t : senders) t.join();
        if (end != Destroy) {
            // Stops the calls before the listener goes out of scope.
            Connection::destroy(c);
            p.client->c = nullptr;
        }
        c->removeLock();
        drainComs();
        EXPECT_EQ(watch.offThread.load(), 0);
        EXPECT_EQ(watch.lost.load(), end == PeerGoes ? 1 : 0);
        EXPECT_EQ(watch.noConnect.load(), 0);
    }
}

// Links that logged in count against the process's total, per source: a source at its share is
// refused; with the total full the oldest link of the source holding the most ends for a newcomer
// whose source holds less, never the other way; each link's place comes back when it goes.
TEST(ComsProvenLinks, ASourceAtItsShareIsRefusedAndAFullTotalEndsTheOldestOfTheBiggest) {
    ProvenLinks& pool = ProvenLinks::instance();
    pool.setTotalForTests(6);
    ASSERT_EQ(ProvenLinks::shareOf(6), 4);
    Server s({CT_DIRECTORY, CT_LOGIN});
    ASSERT_EQ(s.bound, 0);
    s.listener.provenAs = [](int type) { return std::string(type == CT_DIRECTORY ? "a" : "b"); };
    std::vector<std::unique_ptr<Client>> a, b;
    // A new link of a's (a directory link) or b's (a login link): up, or refused.
    auto open = [&](std::vector<std::unique_ptr<Client>>& v) {
        v.emplace_back(new Client("127.0.0.1", s.port, &v == &a ? CT_DIRECTORY : CT_LOGIN));
        Client& c = *v.back();
        c.c->connect();
        waitFor([&] { return c.rec.count("complete") + c.rec.count("noconnect") > 0; }, 5000);
        return std::string(c.rec.count("complete") ? "up" : "refused");
    };
    auto lost = [](std::vector<std::unique_ptr<Client>>& v) {
        std::vector<size_t> gone;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] && v[i]->rec.count("lost")) gone.push_back(i);
        return gone;
    };
    for (int i = 0; i < 4; i++) EXPECT_EQ(open(a), "up") << i;
    EXPECT_EQ(open(a), "refused") << "a beyond its share";
    EXPECT_EQ(pool.held("a"), 4);
    for (int i = 0; i < 2; i++) EXPECT_EQ(open(b), "up") << i;
    EXPECT_EQ(pool.held(), 6);
    // Full: b, holding less, takes a's oldest.
    EXPECT_EQ(open(b), "up");
    EXPECT_TRUE(a[0]->rec.waitEvent("lost", 5000));
    EXPECT_EQ(pool.held("a"), 3);
    EXPECT_EQ(pool.held("b"), 3);
    // Holding as much as the other, neither takes.
    EXPECT_EQ(open(b), "refused");
    EXPECT_EQ(open(a), "refused");
    usleep(200000);
    EXPECT_EQ(lost(a), std::vector<size_t>{0});
    EXPECT_EQ(lost(b), std::vector<size_t>{});
    // A link that goes gives its place back, and a newcomer takes it without ending any.
    a[1].reset();
    EXPECT_TRUE(waitFor([&] { return pool.held("a") == 2; }, 5000)) << pool.held("a");
    EXPECT_EQ(open(a), "up");
    usleep(200000);
    EXPECT_EQ(lost(a), std::vector<size_t>{0});
    EXPECT_EQ(lost(b), std::vector<size_t>{});
    for (Connection* c : s.listener.kept()) Connection::destroy(c);
    drainComs();
    EXPECT_EQ(pool.held(), 0);
    a.clear();
    b.clear();
    pool.setTotalForTests(0);
}

// The link a newcomer ends to make room is let go by its owner at that very moment: its clean-up
// no longer sees it counted, so it does not wait for the pool, and the link is deleted as soon as
// no one holds it. The pool must hold it before letting it go from the count (the sanitizer build
// reports a use after free).
TEST(ComsProvenLinks, ALinkEndedToMakeRoomThatClosesMeanwhileIsHeldUntilEnded) {
    ProvenLinks& pool = ProvenLinks::instance();
    pool.setTotalForTests(3);
    ASSERT_EQ(ProvenLinks::shareOf(3), 2);
    Server s({CT_DIRECTORY, CT_LOGIN});
    ASSERT_EQ(s.bound, 0);
    std::vector<std::unique_ptr<Client>> clients;
    auto open = [&](int type) {
        clients.emplace_back(new Client("127.0.0.1", s.port, type));
        Client& c = *clients.back();
        c.c->connect();
        return c.rec.waitEvent("complete", testwait::ms(5000));
    };
    // The newcomer's link, up before the pool counts any.
    ASSERT_TRUE(open(CT_LOGIN));
    s.listener.provenAs = [](int type) { return std::string(type == CT_DIRECTORY ? "a" : "b"); };
    ASSERT_TRUE(open(CT_DIRECTORY));
    ASSERT_TRUE(open(CT_DIRECTORY));
    ASSERT_TRUE(open(CT_LOGIN));
    ASSERT_EQ(pool.held(), 3);
    std::vector<Connection*> kept = s.listener.kept();
    ASSERT_EQ(kept.size(), 4u);
    Connection* newcomer = kept[0];
    Connection* oldestOfA = kept[1];
    static std::atomic<Connection*> taken;
    static std::atomic<int> passes;
    taken = nullptr;
    passes = 0;
    // Its owner lets it go and the coms thread runs all that follows while the pool ends it: a
    // deletion the destroy left is on the coms thread's later list, and has run once two marks queued
    // one after the other have.
    ProvenLinks::_victimTakenForTests = [](Connection* victim) {
        taken = victim;
        Connection::destroy(victim);
        drainComs();
        for (int pass = 1; pass <= 2; pass++) {
            _comsThread->deleteLater(nullptr, [](void*) { passes++; });
            waitFor([&] { return passes.load() >= pass; }, testwait::ms(5000));
        }
    };
    EXPECT_TRUE(pool.admit(newcomer, "c", "c"));
    ProvenLinks::_victimTakenForTests = nullptr;
    EXPECT_EQ(taken.load(), oldestOfA);
    EXPECT_EQ(pool.held("a"), 1);
    EXPECT_EQ(pool.held("c"), 1);
    EXPECT_TRUE(clients[1]->rec.waitEvent("lost", testwait::ms(5000)));
    for (Connection* c : kept)
        if (c != oldestOfA) Connection::destroy(c);
    drainComs();
    EXPECT_EQ(pool.held(), 0);
    clients.clear();
    pool.setTotalForTests(0);
}

// A link kept by its ConnectorListener whose listener is handed over later, on another thread (as a
// call-home goes to its provider): what the peer sent meanwhile reaches that listener, in order, and
// the wait for it neither loses the link nor keeps one whose listener will not come.
TEST(ComsHandOver, WhatALinkReceivesBeforeItsListenerIsHandedOverIsHeldForIt) {
    enum Then { kAttach, kNobody, kClose, kDestroy };
    struct Row {
        const char* name;
        int lostMs;  // 0: the default lost time
        int handOverMs;
        Then then;
    } rows[] = {
        {"attached", 0, 300, kAttach},
        {"attached after more than the lost time", 600, 1500, kAttach},
        {"nobody will listen", 0, 300, kNobody},
        {"closed by its owner", 0, 300, kClose},
        {"destroyed by its owner", 0, 300, kDestroy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.server.listener.attachLater = true;
        std::vector<std::string> got;
        CondBlock lock;
        p.server.listener.serverSide.onMessage = [&](Connection*, Message* m) {
            lock.lock();
            got.push_back(payloadOf(m));
            lock.unlock();
            return 0;
        };
        // A lost time of the row's is stretched for the machine, and the hand-over kept past it: a link
        // whose heartbeats a loaded machine delays past it is lost for that, not for the wait.
        const int lostMs = row.lostMs ? testwait::ms(row.lostMs) : 0;
        const int handOverMs = row.lostMs ? lostMs * row.handOverMs / row.lostMs : row.handOverMs;
        ASSERT_TRUE(p.up(lostMs, lostMs / 4));
        long long before = p.sc->bytesReceived();
        std::string first(1000, 'f');
        ASSERT_EQ(p.client->c->send(makeMsg(1, first)), 0);
        // The first message is in: it went nowhere or was held, and reading stopped behind it.
        ASSERT_TRUE(waitFor([&] { return p.sc->bytesReceived() >= before + (long long)first.size(); }, testwait::ms(5000)));
        ASSERT_EQ(p.client->c->send(makeMsg(2, "second")), 0);
        ASSERT_EQ(p.client->c->send(makeMsg(3, "third")), 0);
        usleep(handOverMs * 1000);
        EXPECT_EQ(p.server.listener.serverSide.count("receive"), 0);
        RecordingListener& ss = p.server.listener.serverSide;
        switch (row.then) {
            case kAttach: {
                p.sc->attachListener(&ss);
                ASSERT_TRUE(ss.waitEvent("receive", testwait::ms(5000), 3));
                ASSERT_EQ(p.client->c->send(makeMsg(4, "after")), 0);
                ASSERT_TRUE(ss.waitEvent("receive", testwait::ms(5000), 4));
                lock.lock();
                std::vector<std::string> want = {first, "second", "third", "after"};
                EXPECT_EQ(got, want);
                lock.unlock();
                EXPECT_TRUE(p.sc->isConnected());
                EXPECT_TRUE(p.client->c->isConnected());
                EXPECT_EQ(ss.count("lost"), 0);
                EXPECT_EQ(p.client->rec.count("lost"), 0);
                break;
            }
            case kNobody:
                p.sc->attachListener(nullptr);
                // Read again, so the peer's close is seen and the link goes.
                p.client->c->close();
                EXPECT_TRUE(
                    waitFor([&] { return p.sc->linkState() == Connection::LinkState::Closed; }, testwait::ms(5000)));
                EXPECT_EQ(ss.count("receive"), 0);
                break;
            case kClose:
                p.sc->close();
                EXPECT_TRUE(p.client->rec.waitEvent("closed", testwait::ms(5000)));
                EXPECT_TRUE(
                    waitFor([&] { return p.sc->linkState() == Connection::LinkState::Closed; }, testwait::ms(5000)));
                EXPECT_EQ(ss.count("receive"), 0);
                break;
            case kDestroy:
                Connection::destroy(p.sc);
                p.sc = nullptr;
                drainComs();
                break;
        }
    }
}

// The hand-over may come before newConnection has even returned (the provider's thread was idle):
// a link that was told nobody will listen, or was closed, then, does not wait for a listener, so
// what the peer sends and its close are seen and the link goes.
TEST(ComsHandOver, AHandOverBeforeTheKeepReturnedLeavesNoLinkWaiting) {
    struct Row {
        const char* name;
        bool attachLater;
        std::function<void(Connection*)> then;
    } rows[] = {
        {"nobody will listen", true, [](Connection* c) { c->attachListener(nullptr); }},
        {"given its listener and let go again", true,
         [](Connection* c) {
             RecordingListener gone;
             c->attachListener(&gone);
             c->attachListener(nullptr);
         }},
        // A listener set in the keep (then cleared by its owner, below): the link never waits for one.
        {"listener set in the keep, then cleared", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.server.listener.attachLater = row.attachLater;
        p.server.listener.onKept = row.then;
        ASSERT_TRUE(p.up(600, 150));
        if (!row.attachLater) p.sc->_listener = nullptr;
        ASSERT_EQ(p.client->c->send(makeMsg(1, "early")), 0);
        ASSERT_TRUE(p.client->c->waitUnsentAtMost(0, testwait::ms(5000)));
        p.client->c->close();
        // Lost time 600 ms: a link still reading sees the close at once.
        EXPECT_TRUE(
            waitFor([&] { return p.sc->linkState() == Connection::LinkState::Closed; }, testwait::ms(5000)));
    }
}

}  // namespace
