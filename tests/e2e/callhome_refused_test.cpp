// An agent whose call home is refused, by its domain server or by a program at that server's
// address: it waits before each new try as it does after discoveries that failed (2 s twice, then
// the identification rate) and says once, in words, why. Real daemons on loopback; the agent's
// attempts are counted over a window far shorter than its rate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "directory/dirprotocol.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "server/domainproof.h"
#include "server/qibrane.h"
#include "tests/e2e/harness.h"
#include "tests/support/selfmade_cert.h"
#include "tests/support/waits.h"

namespace {

using e2e::Daemon;
using e2e::occurrences;
using e2e::Tree;

const int kIdentify = 30;

// Stands at the domain server's address: takes every identification, and either turns each call home
// down at once or takes it and never proves the domain key. Lives for the process (its connector
// does); stop() refuses every link from then on.
class CallHomeRefuser : public ConnectorListener, public ConnectionListener {
public:
    explicit CallHomeRefuser(bool takeSilently) : _take(takeSilently) {}
    bool onNewConnection(Connection* c, int type) override {
        if (_stopped || (type != CT_DOMAIN && type != CT_CALL_HOME)) return false;
        if (type == CT_CALL_HOME && !_take) return false;
        c->loggedIn();
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->type != kIdentify) return 0;
        Message* r = new Message(0);
        r->writeInt32(0);
        r->writeString("taken");
        c->send(r);
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}
    std::atomic<bool> _stopped{false};

private:
    bool _take;
};

struct Case {
    const char* name;
    // 0: the domain's own server, not set up to take calls home; 1: a program at its address turning
    // call-homes down; 2: one taking them and never proving the key.
    int who;
    // What the agent's one explanation says.
    const char* why;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RefusedCallHome : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedCallHome, TheAgentWaitsBeforeEachTryAndSaysWhyOnce) {
    const Case& c = GetParam();
    const std::string d = e2e::kDomain;
    std::unique_ptr<Tree> s;
    std::unique_ptr<Daemon> sd;
    std::string port;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    CallHomeRefuser* fake = nullptr;
    if (c.who == 0) {
        // As run.sh makes a primary: its stand-in takes no call home.
        s.reset(new Tree(true));
        s->writePrimaryConf();
        s->addModule("testsrv", "server", "module-name: testsrv\n");
        sd.reset(new Daemon(*s));
        ASSERT_TRUE(sd->start());
        ASSERT_TRUE(sd->waitReady(90000)) << sd->output();
        port = s->dirPort;
        FILE* f = fopen((s->install + "/security/" + d + "-cert.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    } else {
        startComsThread();
        key = EVP_RSA_gen(2048);
        cert = selfMadeServerCert(key, d.c_str(), 5151);
        port = freePort();
        ASSERT_NE(port, "0");
        fake = new CallHomeRefuser(c.who == 2);
        Connector* conn = Connector::create(fake, cert, key, 0);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(conn->bind(port.c_str()), 0);
    }
    ASSERT_NE(cert, nullptr);

    Tree a(false);
    mkdir((a.install + "/security").c_str(), 0700);
    mkdir((a.install + "/security/servers").c_str(), 0700);
    a.writeConf("DISCOVER=" + d + ",127.0.0.1," + port + "\n");
    // The rate is far beyond the window counted; a silent server's proof is awaited for the link's
    // lost time-out, short here.
    e2e::writeFile(a.install + "/qibrane.properties",
                   "ident_rate: 90000\nmasq_timeout: 2000\nmasq_hb_rate: 1000\n");
    FILE* f = fopen((a.install + "/security/servers/" + d + ".pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // Three tries (the first and two more, 2 s after each refusal), then none for the rate.
    const std::string attempt = "Connecting to 127.0.0.1:" + port + "...";
    bool three = false;
    for (long long end = qib_monotonic_ms() + testwait::ms(30000); !three && qib_monotonic_ms() < end;) {
        three = occurrences(ad.output(), attempt) >= 3;
        if (!three) usleep(100000);
    }
    ASSERT_TRUE(three) << ad.output();
    usleep(8000000);
    std::string out = ad.output();
    EXPECT_EQ(occurrences(out, attempt), 3) << out;
    EXPECT_EQ(occurrences(out, "refused this agent's call home: "), 1) << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_NE(out.find("then every 90 s for as long as it refuses"), std::string::npos) << out;
    EXPECT_EQ(out.find("proved it holds the key"), std::string::npos) << out;
    ad.stop();
    if (sd) {
        // The real server saw the agent identify and call, and turned it down no more than it tried.
        std::string sout = sd->output();
        EXPECT_LE(occurrences(sout, "New connection calling home"), 3) << sout;
        sd->stop();
    }
    if (fake) fake->_stopped = true;
    EVP_PKEY_free(key);
}

INSTANTIATE_TEST_SUITE_P(
    CallHome, RefusedCallHome,
    ::testing::Values(Case{"ByItsServer", 0,
                           "(-21) Authentication failure: it turned down this agent's certificate"},
                      Case{"ByAProgramAtItsAddress", 1, "(-21) Authentication failure"},
                      Case{"ByAProgramThatNeverProvesTheKey", 2, "it sent no proof in time"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Stands in front of a domain server's port: forwards each link to it, except, while cutting, the
// link that comes right after an identification the server took (the agent's call home), which is
// reset at once, before any TLS: what a flood taking the server's places does to it. Lives for the
// process.
class CuttingFront {
public:
    explicit CuttingFront(const std::string& backend) : _backend(atoi(backend.c_str())) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port = freePort();
        sa.sin_port = htons((uint16_t)atoi(port.c_str()));
        if (::bind(_fd, (struct sockaddr*)&sa, sizeof sa) != 0 || ::listen(_fd, 64) != 0) port = "0";
        std::thread([this] { run(); }).detach();
    }
    std::string port;
    std::atomic<bool> cutting{true};
    // Set by the server when it took an identification.
    std::atomic<bool> cutNext{false};
    std::atomic<int> cuts{0};

private:
    void run() {
        for (;;) {
            int c = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (cutting.load() && cutNext.exchange(false)) {
                struct linger l = {1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(c);
                cuts++;
                continue;
            }
            int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons((uint16_t)_backend);
            if (::connect(b, (struct sockaddr*)&sa, sizeof sa) != 0) {
                close(b);
                close(c);
                continue;
            }
            std::thread([c, b] { pump(c, b); }).detach();
        }
    }
    static void pump(int a, int b) {
        char buf[16384];
        struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (bool open = true; open;) {
            if (poll(p, 2, 1000) < 0) break;
            for (int i = 0; i < 2 && open; i++) {
                if (!p[i].revents) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                open = n > 0 && write(p[1 - i].fd, buf, (size_t)n) == n;
            }
        }
        close(a);
        close(b);
    }
    int _fd;
    int _backend;
};

// A domain server that takes every identification and call home, and proves the domain key on each.
class DomainStandIn : public ConnectorListener, public ConnectionListener {
public:
    DomainStandIn(const std::string& domain, EVP_PKEY* key) : _domain(domain), _key(key) {}
    CuttingFront* front = nullptr;
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_DOMAIN && type != CT_CALL_HOME) return false;
        if (type == CT_DOMAIN && front) front->cutNext = true;
        c->loggedIn();
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->type == kIdentify) {
            Message* r = new Message(0);
            r->writeInt32(0);
            r->writeString("taken");
            c->send(r);
            return 0;
        }
        DirItems it;
        if (DirProtocol::read(m, DIR_CLIENT_SIDE, it) != 0 || it.type != M_PROVE_DOMAIN) return 0;
        std::string sig = domainproof::sign(
            _key, domainproof::text(domainproof::kCallHome, _domain.c_str(), (const unsigned char*)it.data,
                                    it.dataLength, c->_peerCert));
        c->send(DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, sig.data(), sig.size()));
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}

private:
    std::string _domain;
    EVP_PKEY* _key;
};

// An agent whose calls home are reset before their handshake ends, as a flood at its server does,
// for a while: it keeps trying within seconds (never the identification rate, 90 s here), says once
// that its call home was cut and never that it was refused, and is back with its server within the
// longest of those waits once the cuts end.
TEST(CutCallHome, AnAgentWhoseCallsHomeAreCutRejoinsSoonAfterTheCutsEnd) {
    const std::string d = e2e::kDomain;
    const long long kCutMs = 15000;
    startComsThread();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = selfMadeServerCert(key, d.c_str(), 5151);
    ASSERT_NE(cert, nullptr);
    DomainStandIn* server = new DomainStandIn(d, key);
    std::string backend = freePort();
    Connector* conn = Connector::create(server, cert, key, 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->bind(backend.c_str()), 0);
    CuttingFront* front = new CuttingFront(backend);
    ASSERT_NE(front->port, "0");
    server->front = front;

    Tree a(false);
    mkdir((a.install + "/security").c_str(), 0700);
    mkdir((a.install + "/security/servers").c_str(), 0700);
    a.writeConf("DISCOVER=" + d + ",127.0.0.1," + front->port + "\n");
    e2e::writeFile(a.install + "/qibrane.properties", "ident_rate: 90000\n");
    FILE* f = fopen((a.install + "/security/servers/" + d + ".pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    long long t0 = qib_monotonic_ms();
    // The cuts go on for a while; the agent tries again and again meanwhile.
    while (qib_monotonic_ms() - t0 < kCutMs) usleep(200000);
    front->cutting = false;
    int cuts = front->cuts.load();
    long long ended = qib_monotonic_ms();
    // Back within the longest wait between tries, and some time for the machine.
    const std::string joined = "proved it holds the key of domain " + d;
    bool back = false;
    long long bound = Qibrane::kCutRetryMostMs + testwait::ms(10000);
    while (!(back = ad.output().find(joined) != std::string::npos) && qib_monotonic_ms() - ended < bound)
        usleep(200000);
    std::string out = ad.output();
    fprintf(stderr, "%d calls home cut in %lld ms; back %lld ms after the cuts ended\n", cuts, kCutMs,
            qib_monotonic_ms() - ended);
    EXPECT_GE(cuts, 3) << out;
    EXPECT_TRUE(back) << out;
    EXPECT_EQ(occurrences(out, "was cut before its handshake ended"), 1) << out;
    EXPECT_EQ(occurrences(out, "refused this agent's call home"), 0) << out;
    ad.stop();
    X509_free(cert);
}

// A domain server that goes down and comes back: while restarting it takes identifications but
// turns each call home down as a primary not yet ready does (ended without an answer), or it takes
// the call home and drops it before it proved the domain key; ready, it proves the key on every
// call home.
class RestartingServer : public ConnectorListener, public ConnectionListener {
public:
    enum Restart { kNotReady, kDropsBeforeProof };
    RestartingServer(const std::string& domain, EVP_PKEY* key, Restart how)
        : _domain(domain), _key(key), _how(how) {}
    std::atomic<bool> restarting{false};
    // Call homes proved on; the last one (coms thread).
    std::atomic<int> proved{0};
    std::atomic<Connection*> last{nullptr};
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_DOMAIN && type != CT_CALL_HOME) return false;
        if (restarting.load() && _how == kNotReady && type == CT_CALL_HOME) {
            c->endUnanswered();
            return false;
        }
        c->loggedIn();
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->type == kIdentify) {
            Message* r = new Message(0);
            r->writeInt32(0);
            r->writeString("taken");
            c->send(r);
            return 0;
        }
        DirItems it;
        if (DirProtocol::read(m, DIR_CLIENT_SIDE, it) != 0 || it.type != M_PROVE_DOMAIN) return 0;
        if (restarting.load()) {
            c->shed();
            return 0;
        }
        std::string sig = domainproof::sign(
            _key, domainproof::text(domainproof::kCallHome, _domain.c_str(), (const unsigned char*)it.data,
                                    it.dataLength, c->_peerCert));
        c->send(DirProtocol::proveDomain(M_PROVE_DOMAIN_REPLY, sig.data(), sig.size()));
        last = c;
        proved++;
        return 0;
    }
    void onNoConnect(Connection* c, int) override { gone(c); }
    void onLost(Connection* c) override { gone(c); }
    void onClosed(Connection* c) override { gone(c); }
    void onConnectComplete(Connection*) override {}

private:
    void gone(Connection* c) {
        Connection* was = c;
        last.compare_exchange_strong(was, nullptr);
    }
    std::string _domain;
    EVP_PKEY* _key;
    Restart _how;
};

struct RestartCase {
    const char* name;
    RestartingServer::Restart how;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartedServer : public ::testing::TestWithParam<RestartCase> {};

// An agent joined to its server; the server restarts and for a while turns every call home down as
// one not yet ready does, or drops each before its proof. Neither is the server refusing the agent:
// the agent keeps trying within seconds (never at the identification rate, 90 s here), never says its
// call home was refused, and is back within the longest of those waits once the server is up.
TEST_P(RestartedServer, TheAgentRejoinsWithinSecondsOfItsServersRestart) {
    const RestartCase& rc = GetParam();
    const std::string d = e2e::kDomain;
    const long long kDownMs = 15000;
    startComsThread();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = selfMadeServerCert(key, d.c_str(), 5151);
    ASSERT_NE(cert, nullptr);
    RestartingServer* server = new RestartingServer(d, key, rc.how);
    std::string port = freePort();
    Connector* conn = Connector::create(server, cert, key, 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->bind(port.c_str()), 0);

    Tree a(false);
    mkdir((a.install + "/security").c_str(), 0700);
    mkdir((a.install + "/security/servers").c_str(), 0700);
    a.writeConf("DISCOVER=" + d + ",127.0.0.1," + port + "\n");
    e2e::writeFile(a.install + "/qibrane.properties", "ident_rate: 90000\n");
    FILE* f = fopen((a.install + "/security/servers/" + d + ".pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    const std::string joined = "proved it holds the key of domain " + d;
    ASSERT_TRUE(ad.waitFor(joined, testwait::ms(30000))) << ad.output();
    // The restart: the agent's link goes with the server, which turns calls home down for a while.
    server->restarting = true;
    Connection* c = server->last.exchange(nullptr);
    ASSERT_NE(c, nullptr);
    c->shed();
    const std::string attempt = "Connecting to 127.0.0.1:" + port + "...";
    int before = occurrences(ad.output(), attempt);
    long long t0 = qib_monotonic_ms();
    while (qib_monotonic_ms() - t0 < kDownMs) usleep(200000);
    int tries = occurrences(ad.output(), attempt) - before;
    server->restarting = false;
    long long up = qib_monotonic_ms();
    bool back = false;
    long long bound = Qibrane::kCutRetryMostMs + testwait::ms(10000);
    while (!(back = occurrences(ad.output(), joined) >= 2) && qib_monotonic_ms() - up < bound) usleep(200000);
    std::string out = ad.output();
    fprintf(stderr, "%d calls home while the server was down %lld ms; back %lld ms after it came up\n", tries,
            kDownMs, qib_monotonic_ms() - up);
    EXPECT_GE(tries, 3) << out;
    EXPECT_TRUE(back) << out;
    EXPECT_EQ(occurrences(out, "refused this agent's call home"), 0) << out;
    ad.stop();
    X509_free(cert);
}

INSTANTIATE_TEST_SUITE_P(CallHome, RestartedServer,
                         ::testing::Values(RestartCase{"NotReadyYet", RestartingServer::kNotReady},
                                           RestartCase{"DropsEachBeforeItsProof",
                                                       RestartingServer::kDropsBeforeProof}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

}  // namespace
