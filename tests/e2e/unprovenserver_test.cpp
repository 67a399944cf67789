// An agent and a program at its domain server's address that holds none of the domain's keys and
// sends one large message before any proof: the agent never holds more than it may for a server
// still unproven, and the link goes.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "directory/dirprotocol.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "server/dirserv.h"
#include "tests/e2e/harness.h"
#include "tests/support/selfmade_cert.h"
#include "tests/support/waits.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

// The process's peak resident memory (VmHWM) in bytes, or -1.
long long peakMemory(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
    fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

const int kLarge = 100 << 20;
const int kIdentify = 30;
const int kProveDomain = 84;

// A message of type with the payload the domain service's answer starts with, filled to kLarge bytes.
Message* largeMessage(int type) {
    static const std::string filler(kLarge, 'q');
    Message* m = new Message(type);
    m->writeInt32(0);
    m->writeBytes(filler.size(), filler.data());
    return m;
}

// Stands at the domain server's address with a self-made certificate and answers the agent's
// identification. Once told to send large, it answers the identification with a large message when
// made for that, and otherwise sends one on every call-home as soon as the link is up, long before
// the proof the agent asks for. It lives as long as its connector, for the process; stop() ends its
// links and refuses any more.
class FalseServer : public ConnectorListener, public ConnectionListener {
public:
    explicit FalseServer(bool largeIdentification, int proofBytes = 0)
        : _largeIdent(largeIdentification), _proofBytes(proofBytes) {}

    bool onNewConnection(Connection* c, int type) override {
        CriticalSection cs(_lock);
        if (_stopped || (type != CT_DOMAIN && type != CT_CALL_HOME)) return false;
        c->loggedIn();
        c->_listener = this;
        _links.push_back(c);
        if (type == CT_CALL_HOME) _callHomes.push_back(c);
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->type == kProveDomain && _large.load() && _proofBytes > 0) {
            // An answer to the proof request that is all filler: as long as the hold has room for.
            static const std::string filler((size_t)_proofBytes, 'p');
            _largeSent++;
            c->send(DirProtocol::proveDomain(kProveDomain + 1, filler.data(), filler.size()));
            return 0;
        }
        if (m->type != kIdentify) return 0;
        if (_large.load() && _largeIdent) {
            _largeSent++;
            c->send(largeMessage(0));
        } else {
            Message* r = new Message(0);
            r->writeInt32(0);
            r->writeString("taken");
            c->send(r);
        }
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}

    // Test thread: the call-homes that came since the last call, complete by now, get their message.
    void serveNewCallHomes() {
        CriticalSection cs(_lock);
        for (Connection* c : _callHomes) {
            if (!_large.load() || _largeIdent || _proofBytes > 0) continue;
            _largeSent++;
            c->send(largeMessage(4242));
        }
        _callHomes.clear();
    }
    void stop() {
        std::vector<Connection*> links;
        {
            CriticalSection cs(_lock);
            _stopped = true;
            links.swap(_links);
            _callHomes.clear();
        }
        for (Connection* c : links) Connection::destroy(c);
    }

    std::atomic<bool> _large{false};
    std::atomic<int> _largeSent{0};

private:
    bool _largeIdent;
    int _proofBytes;
    CriticalBlock _lock;
    bool _stopped = false;
    std::vector<Connection*> _links;
    std::vector<Connection*> _callHomes;
};

struct Case {
    const char* name;
    bool largeIdentification;
    // What the agent says of the link's end.
    const char* dropped;
    // When set, the call-home's large message is the answer to the proof request, of this many bytes.
    int proofBytes = 0;
    // What the agent says of each such link.
    const char* each = "this link takes now; the link is closed";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FalseServerSendingLarge : public ::testing::TestWithParam<Case> {};

// The agent's link to whoever answers at its domain server's address: on the call-home before the
// proof, no message longer than the hold has left is read; on the identification, none longer than a
// domain answer takes. One message of 100 MiB, again on every new link: the agent's peak memory grows
// by less than the hold, and each such link is dropped.
TEST_P(FalseServerSendingLarge, BeforeAnyProofGrowsTheAgentByLessThanTheHold) {
    const Case& c = GetParam();
    startComsThread();
    const std::string d = e2e::kDomain;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = selfMadeServerCert(key, d.c_str(), 4343);
    const std::string port = freePort();
    ASSERT_NE(port, "0");

    Tree a(false);
    mkdir((a.install + "/security").c_str(), 0700);
    mkdir((a.install + "/security/servers").c_str(), 0700);
    a.writeConf("DISCOVER=" + d + ",127.0.0.1," + port + "\n");
    // The proof is awaited for the link's lost time-out, short here.
    e2e::writeFile(a.install + "/qibrane.properties",
                   "ident_rate: 2000\nmasq_timeout: 4000\nmasq_hb_rate: 1000\n");
    FILE* f = fopen((a.install + "/security/servers/" + d + ".pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
    FalseServer& fake = *new FalseServer(c.largeIdentification, c.proofBytes);
    Connector* conn = Connector::create(&fake, cert, key, 0);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->bind(port.c_str()), 0);
    Daemon ad(a);
    // Under the address sanitizer freed memory stays resident for a while; the peak taken here is
    // of what the agent holds.
    const char* asan = getenv("ASAN_OPTIONS");
    ad.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=1");
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();
    // The agent settles with it first: identified, its first call-home dropped for want of a proof.
    const std::string noProof = "it sent no proof in time";
    bool settled = false;
    for (long long end = qib_monotonic_ms() + testwait::ms(60000); !settled && qib_monotonic_ms() < end;) {
        fake.serveNewCallHomes();
        settled = ad.output().find(noProof) != std::string::npos;
        if (!settled) usleep(50000);
    }
    ASSERT_TRUE(settled) << ad.output();
    const long long before = peakMemory(ad.pid());
    ASSERT_GT(before, 0);
    const size_t outAt = ad.output().size();
    fake._large = true;

    // Two links, each sent the message and dropped at its length: the agent comes back and is
    // refused again.
    const std::string dropped = c.each;
    bool twice = false;
    for (long long end = qib_monotonic_ms() + testwait::ms(60000); !twice && qib_monotonic_ms() < end;) {
        fake.serveNewCallHomes();
        twice = fake._largeSent.load() >= 2 && e2e::occurrences(ad.output().substr(outAt), dropped) >= 2;
        if (!twice) usleep(50000);
    }
    const long long after = peakMemory(ad.pid());
    EXPECT_TRUE(twice) << "sent " << fake._largeSent.load() << "\n" << ad.output();
    EXPECT_LT(after - before, (long long)DirServ::kMaxHeldBytesBeforeProof)
        << "peak before " << before << ", after " << after << "\n"
        << ad.output();
    EXPECT_GE(e2e::occurrences(ad.output().substr(outAt), c.dropped), 1) << ad.output().substr(outAt);
    EXPECT_EQ(ad.output().find("proved it holds the key"), std::string::npos) << ad.output();
    ad.stop();
    fake.stop();
}

INSTANTIATE_TEST_SUITE_P(
    UnprovenServer, FalseServerSendingLarge,
    ::testing::Values(Case{"OnTheCallHome", false, "Connection to server lost"},
                      Case{"AnsweringTheIdentification", true, "Domain: discovery failed"},
                      // Read whole, as the hold has room for it, but never copied out as a proof.
                      Case{"AsTheProof", false, "did not prove it holds the key", 4 << 20,
                           "did not prove it holds the key of domain e2e.test: its"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
