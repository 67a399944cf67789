// An agent whose call home is refused, by its domain server or by a program at that server's
// address: it waits before each new try as it does after discoveries that failed (2 s twice, then
// the identification rate) and says once, in words, why. Real daemons on loopback; the agent's
// attempts are counted over a window far shorter than its rate.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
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

}  // namespace
