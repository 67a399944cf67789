#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/hooks.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/secobj.h"
#include "directory/stats.h"
#include "directory/tests/netclient_fixture.h"
#include "runtime/message.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

// Records every call in order.
struct Recorder : public AlertListener, public ManagedConnectionListener {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        for (auto& c : calls)
            if (c == s) return true;
        return false;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    void alertUpdated(Alert* a) override {
        add(std::string("alert ") + a->guid);
        delete a;
    }
    void alertDestroyed(const char* id) override { add(std::string("destroyed ") + id); }
    void onAlertListenerConnected() override { add("connected"); }
    void onAlertListenerDisconnected() override { add("disconnected"); }
    void onStartSync() override { add("start"); }
    void onEndSync() override { add("end"); }
    void aMalertUpdated(const char*, Alert* a) override {
        add(std::string("m-alert ") + a->guid);
        delete a;
    }
    void aMalertDestroyed(const char*, const char* id) override { add(std::string("m-destroyed ") + id); }
    void aMonStartSync(const char*) override { add("m-start"); }
    void aMonEndSync(const char*, const char*, const char*) override { add("m-end"); }
    void aMonAlertListenerConnected(const char*) override { add("m-connected"); }
    void aMonAlertListenerDisconnected(const char*) override { add("m-disconnected"); }
    void aMonAlertListenerClosed(const char*) override { add("m-closed"); }
    void aMonAlertListenerCannotConnect(const char*, const char* reason) override {
        add(std::string("m-cannot ") + reason);
    }
};

std::vector<std::string> events;
std::mutex eventsMu;
void recordEvent(QibEvent* e) {
    {
        std::lock_guard<std::mutex> g(eventsMu);
        events.push_back(e->guid ? e->guid : "");
    }
    delete e;
}
std::vector<std::string> statsNames;
void recordStats(const char* d, const char* a, StatsFile* f) {
    {
        std::lock_guard<std::mutex> g(eventsMu);
        statsNames.push_back(std::string(d) + "/" + a);
    }
    delete f;
}

// Milliseconds between the first two failed attempts of spi.
long long retryInterval(NetClientSPI* spi) {
    auto errors = [&] {
        spi->stateBlock.lock();
        int n = spi->connectErrors;
        spi->stateBlock.unlock();
        return n;
    };
    // Averaged over two intervals: each observation may come late on a loaded machine.
    if (!waitFor([&] { return errors() >= 1; }, 10000)) return -1;
    long long t1 = qib_monotonic_ms();
    if (!waitFor([&] { return errors() >= 3; }, 20000)) return -1;
    return (qib_monotonic_ms() - t1) / 2;
}

}  // namespace

TEST_F(NetClientTest, RefusedAndUnauthenticatedAttemptsRetryOnTheirOwnRhythm) {
    // Refused: 15 s between attempts (0.75 s at this scale); authentication failure: 9 s (0.45 s).
    struct Case {
        bool refuseAuth;
        int lastError;
        long long expectMs;
    } cases[] = {{false, 40, 750}, {true, 42, 450}};
    for (const Case& c : cases) {
        std::string p = freePort();
        if (c.refuseAuth) {
            ASSERT_EQ(peer.cmd("refuse"), "OK");
            p = port;
        }
        Directory* dir = makeDirectory(p);
        NetClientSPI* n = static_cast<NetClientSPI*>(dir->rootSPI);
        ASSERT_NE(n, nullptr);
        long long ms = retryInterval(n);
        EXPECT_GE(ms, c.expectMs - 150) << c.lastError;
        EXPECT_LT(ms, c.expectMs + 600) << c.lastError;
        EXPECT_EQ(n->getLastError(), c.lastError);
        // A request while between attempts fails at once with the attempt's code.
        Principal pr;
        DirectoryObject root("k", nullptr);
        Attributes* a = nullptr;
        waitFor([&] { return n->getLastError() != 0 && !n->isConnected(); }, 2000);
        n->stateBlock.lock();
        n->tryWait = false;
        n->stateBlock.unlock();
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(n->getAttributes(&pr, &root, a), c.lastError);
        EXPECT_LT(qib_monotonic_ms() - t0, 1500);
        n->closeDirectory();
    }
}

TEST_F(NetClientTest, LostConnectionIsMadeAgain) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("fault drop"), "OK");
    Principal p;
    DirectoryObject root("k", nullptr);
    Attributes* a = nullptr;
    spi->getAttributes(&p, &root, a);
    delete a;
    ASSERT_EQ(peer.cmd("fault none"), "OK");
    EXPECT_TRUE(peer.wait(M_DOMAIN_ATTRIBUTES, 2, 15000));
    EXPECT_TRUE(waitFor([&] { return spi->isConnected(); }, 15000));
    a = nullptr;
    EXPECT_EQ(spi->getAttributes(&p, &root, a), 0);
    delete a;
}

// A request whose link goes before its reply came gets no reply from any other link: it ends at the
// loss, not by its own time-out (40 s here, the timers at their full length).
TEST_F(NetClientTest, ARequestWhoseLinkIsLostEndsAtTheLossNotByItsTimeOut) {
    ASSERT_NE(connectProvider(), nullptr);
    {
        struct Timers {
            double was = _execTimeFactor;
            ~Timers() { _execTimeFactor = was; }
        } timers;
        _execTimeFactor = 1;
        ASSERT_EQ(peer.cmd("fault close"), "OK");
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(readAttributes(spi), NC_NOT_CONNECTED);
        EXPECT_LT(qib_monotonic_ms() - t0, ncScaled(40000));
    }
    ASSERT_EQ(peer.cmd("fault none"), "OK");
    EXPECT_TRUE(waitFor([&] { return readAttributes(spi) == 0; }, 30000));
}

TEST_F(NetClientTest, PushedTrafficReachesListenersDispatchersAndIsAcknowledged) {
    eventDispatcher = recordEvent;
    statDispatcher = recordStats;
    ASSERT_NE(connectProvider(), nullptr);
    Recorder r;
    Principal viewer;
    spi->addAlertListener(&r, &viewer);
    EXPECT_TRUE(peer.wait(M_INITIATE_ALERT_VIEWER_SYNC, 1, 5000));
    spi->setManagedConnection(&r);

    for (const char* c : {"push startsync", "push alert a1", "push clear a1", "push endsync", "push event ev-1",
                          "push ci ci-1", "push stats dom ../etc", "push stats dom agent-9",
                          "push listener 5 1", "push listener 5 3 bad", "push secobj 77 svc user",
                          "push verifycert 78"})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    EXPECT_TRUE(peer.wait(M_VERIFY_CERT_REPLY, 1, 5000));
    ASSERT_TRUE(waitFor([&] { return r.has("end"); }, 5000));
    // Events and item updates come only from a server sync the client asked for, which a plain
    // login does not: dropped unanswered (a synced agent link answers them: the bounds tests).
    EXPECT_EQ(peer.count(M_EVENT_ACK), 0);
    EXPECT_EQ(peer.count(M_CI_ACK), 0);
    {
        std::lock_guard<std::mutex> g(eventsMu);
        EXPECT_TRUE(events.empty());
        // A path-like name from the wire never reaches the statistics dispatcher.
        ASSERT_EQ(statsNames.size(), 1u);
        EXPECT_EQ(statsNames[0], "dom/agent-9");
    }
    // No asset: a security-object request gets no answer.
    EXPECT_EQ(peer.count(M_GET_SECURITYOBJECT_REPLY), 0);
    std::vector<std::string> viewerOrder;
    for (auto& c : r.snapshot())
        if (c == "start" || c == "alert a1" || c == "destroyed a1" || c == "end") viewerOrder.push_back(c);
    EXPECT_EQ(viewerOrder, (std::vector<std::string>{"start", "alert a1", "destroyed a1", "end"}));
    EXPECT_TRUE(r.has("m-alert a1"));
    EXPECT_TRUE(r.has("m-start"));
    EXPECT_TRUE(r.has("m-destroyed a1"));
    EXPECT_FALSE(spi->isIdle());
    spi->setManagedConnection(nullptr);
    EXPECT_TRUE(peer.wait(M_NOTIFY_UNMANAGED, 1, 5000));
    EXPECT_TRUE(r.has("m-closed"));
    eventDispatcher = nullptr;
    statDispatcher = nullptr;
}

// The names an agent asks for: never another host's, an endpoint's or a user's stored secret.
std::mutex secretAsksMu;
std::vector<std::string> secretAsks;
int recordSecretAsk(const Asset*, int, const char* service, const char* user, SecurityObject** out) {
    std::lock_guard<std::mutex> g(secretAsksMu);
    secretAsks.push_back(std::string(service) + "," + user);
    *out = new SecurityObject();
    return 0;
}

TEST_F(NetClientTest, SecurityObjectRequestsReachOnlyTheAgentsOwnObjects) {
    ASSERT_NE(connectProvider(), nullptr);
    // A provider of the agent web01 that reaches the peer, the key on file being the peer's own.
    std::string peerKey;
    spi->stateBlock.lock();
    if (spi->connection && spi->connection->_peerCert)
        peerKey = pemOf(X509_get0_pubkey(spi->connection->_peerCert));
    spi->stateBlock.unlock();
    ASSERT_FALSE(peerKey.empty());
    Asset asset;
    asset.id = strdup("agent-w");
    asset.agentId = strdup("agent-w");
    asset.name = strdup("web01");
    asset.host = strdup("127.0.0.1");
    asset.port = atoi(port.c_str());
    asset.publicKey = strdup(peerKey.c_str());
    auto saved = _authHelper.getLocalSecurityObject;
    _authHelper.getLocalSecurityObject = recordSecretAsk;
    secretAsks.clear();
    NetClientSPI* agent = new NetClientSPI(d, nullptr, "dom", &asset, "Hweb01", nullptr);
    // The peer pushes on its newest connection: the agent's.
    ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 20000));
    struct Case {
        const char* service;
        const char* user;
        bool served;
    } cases[] = {
        {"H", "web01", false},      {"E", "web01", false},        {"user", "alice", false},
        {"user-a", "b", false},     {"H-web", "01", false},       {"E-web", "01", false},
        {"H-web01", "alice", true}, {"H-agent-w", "alice", true}, {"E-web01", "svc", true},
        {"UNIX", "root", true},
    };
    std::vector<std::string> want;
    int id = 700;
    for (const Case& c : cases) {
        ASSERT_EQ(peer.cmd("push secobj " + std::to_string(id++) + " " + c.service + " " + c.user), "OK");
        if (c.served) want.push_back(std::string(c.service) + "," + c.user);
    }
    EXPECT_TRUE(peer.wait(M_GET_SECURITYOBJECT_REPLY, (int)want.size(), 5000));
    // Requests are handled in order: a marker after them all has its answer once they are done.
    ASSERT_EQ(peer.cmd("push secobj 799 UNIX last"), "OK");
    EXPECT_TRUE(peer.wait(M_GET_SECURITYOBJECT_REPLY, (int)want.size() + 1, 5000));
    want.push_back("UNIX,last");
    EXPECT_EQ(peer.count(M_GET_SECURITYOBJECT_REPLY), (int)want.size());
    {
        std::lock_guard<std::mutex> g(secretAsksMu);
        EXPECT_EQ(secretAsks, want);
    }
    agent->closeDirectory();
    _authHelper.getLocalSecurityObject = saved;
}

TEST_F(NetClientTest, ForwardsAProxiedSearchUnderItsOwnIdAndAnswersUnderTheClients) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject root("k", nullptr);
    DirNameEntry pat("entry");
    pat.setAttribute("count", 40);
    const long long clientId = 987654321;
    Message* req = DirProtocol::search(M_SEARCH_NO_PARTIAL, nullptr, clientId, &p, &root, &pat, nullptr);
    req->switchToRead();
    long long skipped = 0;
    ASSERT_EQ(req->readInt64(skipped), 0);
    Message* reply = nullptr;
    ASSERT_EQ(spi->proxy(M_SEARCH_NO_PARTIAL, clientId, req, &reply), 0);
    delete req;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, M_SEARCH_REPLY);
    std::string last = peer.cmd("last 82");
    EXPECT_EQ(last.find(" " + std::to_string(clientId) + " "), std::string::npos) << last;
    reply->switchToRead();
    DirItems it;
    ASSERT_EQ(DirProtocol::read(reply, DIR_CLIENT_SIDE, it), 0);
    EXPECT_EQ(it.requestId, clientId);
    ASSERT_NE(it.results, nullptr);
    EXPECT_EQ(it.results->getCount(), 40);
    delete reply;
}

// A forwarded execute travels under the negated id of its latch, so that its reply is told apart
// from the replies to this process's own executes, whose ids count from 1 as well.
TEST_F(NetClientTest, ForwardsAProxiedExecuteUnderANegatedIdAndAnswersUnderTheClients) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject target("k", nullptr);
    struct Case {
        const char* operation;
        int replyType;
    } cases[] = {{"count", M_EXECUTE_REPLY}, {"fail", M_EXEC_ERROR_REPLY}};
    long long clientId = 55501;
    for (const Case& c : cases) {
        Any one(1), two("two");
        Any* args[] = {&one, &two, nullptr};
        Message* req = DirProtocol::execute(nullptr, clientId, &p, &target, c.operation, args);
        req->switchToRead();
        long long skipped = 0;
        ASSERT_EQ(req->readInt64(skipped), 0);
        Message* reply = nullptr;
        ASSERT_EQ(spi->proxy(M_EXECUTE, clientId, req, &reply), 0) << c.operation;
        delete req;
        ASSERT_NE(reply, nullptr) << c.operation;
        EXPECT_EQ(reply->type, c.replyType);
        std::string last = peer.cmd("last " + std::to_string(M_EXECUTE));
        EXPECT_EQ(last.rfind("LAST -", 0), 0u) << last;
        reply->switchToRead();
        DirItems it;
        ASSERT_EQ(DirProtocol::read(reply, DIR_CLIENT_SIDE, it), 0);
        EXPECT_EQ(it.requestId, clientId);
        if (c.replyType == M_EXECUTE_REPLY) {
            ASSERT_NE(it.result, nullptr);
            ASSERT_NE(it.result->value, nullptr);
            EXPECT_EQ(it.result->value->getInt32(), 2);
        } else {
            EXPECT_EQ(it.code, 17);
        }
        delete reply;
        clientId++;
    }
}

namespace {

// The server side of call-home: every 449 connection is offered to the providers.
struct CallHomeServer : public ConnectorListener {
    std::atomic<int> accepted{0}, refused{0};
    // The newest link kept, and what it had received when kept.
    std::atomic<Connection*> last{nullptr};
    std::atomic<long long> lastReceived{0};
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_CALL_HOME) return false;
        bool ok = NetClientSPI::attachConnection(c, nullptr, nullptr);
        if (ok) {
            c->loggedIn();
            lastReceived = c->bytesReceived();
            last = c;
        }
        (ok ? accepted : refused)++;
        return ok;
    }
};

// Lives for the process, as its connector does: one destroyed at exit could still be called.
CallHomeServer& callHomeServer() {
    static CallHomeServer* server = new CallHomeServer();
    return *server;
}

// The port of the process's call-home server ("" when none could be bound).
std::string callHomePort() {
    static TestIdentity serverId("callhome-server");
    static Connector* connector = Connector::create(&callHomeServer(), serverId.cert, serverId.key, 0);
    static std::string serverPort;
    if (serverPort.empty()) serverPort = bindReservedPort(connector);
    return serverPort;
}

std::string unbar(std::string s) {
    for (char& c : s)
        if (c == '|') c = '\n';
    return s;
}

}  // namespace

TEST_F(NetClientTest, CallHomeIsAcceptedForTheKeyOnFileOnly) {
    ASSERT_NE(connectProvider(), nullptr);
    CallHomeServer& server = callHomeServer();
    std::string serverPort = callHomePort();
    ASSERT_FALSE(serverPort.empty());
    std::string key = peer.cmd("agentkey agent-7");
    ASSERT_EQ(key.rfind("KEY ", 0), 0u);
    TestIdentity other("other-agent");
    std::string wrongPem = pemOf(other.key);

    NetClientSPI::setMode(1);
    struct Case {
        std::string pem;
        bool accepted;
    } cases[] = {{wrongPem, false}, {unbar(key.substr(4)), true}};
    for (const Case& c : cases) {
        Asset asset;
        callHomeAsset(asset, "7", c.pem);
        Recorder r;
        NetClientSPI* agent = new NetClientSPI(d, nullptr, "dom", &asset, "Aasset-7", nullptr);
        agent->setManagedConnection(&r);
        // Whichever way this round ends, a failed assertion included, the provider lets go of r before
        // r goes out of scope.
        struct Detach {
            NetClientSPI* agent;
            ~Detach() {
                agent->setManagedConnection(nullptr);
                agent->closeDirectory();
            }
        } detach{agent};
        int acceptedBefore = server.accepted, refusedBefore = server.refused;
        ASSERT_EQ(peer.cmd("callhome " + serverPort), "OK");
        ASSERT_TRUE(waitFor([&] { return server.accepted + server.refused > acceptedBefore + refusedBefore; }, 15000));
        if (c.accepted) {
            EXPECT_EQ(server.accepted, acceptedBefore + 1);
            ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 5000));
            Principal p;
            DirectoryObject root("k", nullptr);
            Attributes* a = nullptr;
            // The request waits its 40 s times the fixture's factor (2 s); no time-out is checked
            // here, so it gets what a loaded machine needs. SetUp sets the factor again for the next
            // test.
            _execTimeFactor *= testwait::factor();
            EXPECT_EQ(agent->getAttributes(&p, &root, a), 0);
            ASSERT_NE(a, nullptr);
            EXPECT_STREQ(a->getStringAttribute("os"), "qibix");
            delete a;
            EXPECT_TRUE(r.has("m-connected"));
        } else {
            EXPECT_EQ(server.refused, refusedBefore + 1);
            EXPECT_EQ(agent->getLastError(), 37);
            EXPECT_TRUE(r.has(
                "m-cannot The certificate presented by the agent did not match the certificate on file in the "
                "server."));
        }
    }
    NetClientSPI::setMode(0);
}

// The agent asks the server to prove the domain key the moment its call-home is up. The provider
// takes the link over on its own thread, which on a loaded machine runs late: a request that came
// before must still be answered, or the agent holds everything until it gives the link up.
TEST_F(NetClientTest, AProofAskedBeforeTheProviderTookTheCallHomeIsAnswered) {
    ASSERT_NE(connectProvider(), nullptr);
    CallHomeServer& server = callHomeServer();
    std::string serverPort = callHomePort();
    ASSERT_FALSE(serverPort.empty());
    std::string key = peer.cmd("agentkey agent-8");
    ASSERT_EQ(key.rfind("KEY ", 0), 0u);
    auto prover = domainProver;
    domainProver = [](const unsigned char*, size_t, X509*, char** sig, size_t* len) {
        *sig = strdup("signed");
        *len = 6;
        return 0;
    };
    NetClientSPI::setMode(1);
    struct Restore {
        int (*prover)(const unsigned char*, size_t, X509*, char**, size_t*);
        ~Restore() {
            domainProver = prover;
            NetClientSPI::setMode(0);
        }
    } restore{prover};
    Asset asset;
    callHomeAsset(asset, "8", unbar(key.substr(4)));
    NetClientSPI* agent = new NetClientSPI(d, nullptr, "dom", &asset, "Aasset-8", nullptr);
    struct Detach {
        NetClientSPI* agent;
        ~Detach() { agent->closeDirectory(); }
    } detach{agent};

    // The provider thread is held, as a busy one is late: the hand-over waits behind it.
    struct Gate {
        CondBlock cb;
        bool entered = false, open = false;
        static void hold(void* p, void*) {
            Gate* g = static_cast<Gate*>(p);
            long long end = qib_monotonic_ms() + testwait::ms(30000);
            g->cb.lock();
            g->entered = true;
            g->cb.broadcast();
            while (!g->open && qib_monotonic_ms() < end) g->cb.wait(100);
            g->cb.unlock();
        }
        void release() {
            cb.lock();
            open = true;
            cb.broadcast();
            cb.unlock();
        }
        bool isEntered() {
            cb.lock();
            bool e = entered;
            cb.unlock();
            return e;
        }
    };
    static Gate gate;
    struct Release {
        ~Release() { gate.release(); }
    } release;
    gate.entered = gate.open = false;
    NetClientSPI::_dirThread->post(Gate::hold, &gate, nullptr, false);
    ASSERT_TRUE(waitFor([&] { return gate.isEntered(); }, 5000));

    int acceptedBefore = server.accepted;
    ASSERT_EQ(peer.cmd("callhome " + serverPort + " prove"), "OK");
    ASSERT_TRUE(waitFor([&] { return server.accepted > acceptedBefore; }, 15000));
    // The request is in before the provider has the link (the hand-over holds the link meanwhile).
    Connection* link = server.last;
    ASSERT_TRUE(waitFor([&] { return link->bytesReceived() > server.lastReceived; }, 5000));
    EXPECT_EQ(peer.cmd("count 85"), "COUNT 0");
    gate.release();
    EXPECT_EQ(peer.cmd("wait 85 1 " + std::to_string(testwait::ms(10000))), "OK");
    ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 10000));
}

// Set in builds with tests: called on the coms thread between a paged search's chunk and its
// acknowledgement.
extern void (*_partialAckGate)(NetClientSPI* n, Connection* c);

namespace {

// Holds the provider thread until a chunk of the agent's search is held on the coms thread, and that
// chunk until the provider took another link.
struct AckRace {
    CondBlock cb;
    NetClientSPI* agent = nullptr;
    bool dirHeld = false, chunkHeld = false;
    static AckRace& get() {
        static AckRace* r = new AckRace();
        return *r;
    }
    static void holdDir(void*, void*) {
        AckRace& r = get();
        long long end = qib_monotonic_ms() + testwait::ms(30000);
        r.cb.lock();
        r.dirHeld = true;
        r.cb.broadcast();
        while (!r.chunkHeld && qib_monotonic_ms() < end) r.cb.wait(50);
        r.cb.unlock();
    }
    static void holdChunk(NetClientSPI* n, Connection* c) {
        AckRace& r = get();
        r.cb.lock();
        bool ours = n == r.agent && !r.chunkHeld;
        if (ours) r.chunkHeld = true;
        r.cb.broadcast();
        r.cb.unlock();
        if (!ours) return;
        // The hand-over makes the new link the provider's before it closes this one, which waits
        // for this callback.
        long long end = qib_monotonic_ms() + testwait::ms(30000);
        while (n->checkedLink.load() == c->serial() && qib_monotonic_ms() < end) usleep(2000);
    }
    bool isDirHeld() {
        cb.lock();
        bool h = dirHeld;
        cb.unlock();
        return h;
    }
    void reset(NetClientSPI* a) {
        cb.lock();
        agent = a;
        dirHeld = chunkHeld = false;
        cb.unlock();
    }
};

std::vector<std::string> linksOf(PeerProcess& peer, int type) {
    std::istringstream in(peer.cmd("links " + std::to_string(type)));
    std::string word;
    std::vector<std::string> links;
    in >> word;
    while (in >> word) links.push_back(word);
    return links;
}

}  // namespace

// A chunk of a paged search is acknowledged on the link it came on, the one the search went out on:
// an agent that called home again meanwhile has its new link taken over by then, and that link
// never carried the search.
TEST_F(NetClientTest, APagedSearchsChunkIsAcknowledgedOnTheLinkItCameOnWhenTheAgentCalledHomeAgain) {
    ASSERT_NE(connectProvider(), nullptr);
    CallHomeServer& server = callHomeServer();
    std::string serverPort = callHomePort();
    ASSERT_FALSE(serverPort.empty());
    std::string key = peer.cmd("agentkey agent-9");
    ASSERT_EQ(key.rfind("KEY ", 0), 0u);
    NetClientSPI::setMode(1);
    struct Restore {
        ~Restore() {
            _partialAckGate = nullptr;
            NetClientSPI::setMode(0);
        }
    } restore;
    Asset asset;
    callHomeAsset(asset, "9", unbar(key.substr(4)));
    NetClientSPI* agent = new NetClientSPI(d, nullptr, "dom", &asset, "Aasset-9", nullptr);
    struct Detach {
        NetClientSPI* agent;
        ~Detach() { agent->closeDirectory(); }
    } detach{agent};
    int acceptedBefore = server.accepted;
    ASSERT_EQ(peer.cmd("callhome " + serverPort), "OK");
    ASSERT_TRUE(waitFor([&] { return server.accepted > acceptedBefore; }, 15000));
    ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 10000));

    // The second call-home's hand-over waits behind the held provider thread.
    AckRace& race = AckRace::get();
    race.reset(agent);
    _partialAckGate = AckRace::holdChunk;
    NetClientSPI::_dirThread->post(AckRace::holdDir, nullptr, nullptr, false);
    ASSERT_TRUE(waitFor([&] { return race.isDirHeld(); }, 5000));
    acceptedBefore = server.accepted;
    ASSERT_EQ(peer.cmd("callhome " + serverPort), "OK");
    ASSERT_TRUE(waitFor([&] { return server.accepted > acceptedBefore; }, 15000));
    // Taken over as a direct link is: made the provider's link first, the old one closed after.
    NetClientSPI::setMode(0);

    // No time-out is checked here: the search waits as long as a loaded machine needs.
    _execTimeFactor *= testwait::factor();
    Principal p;
    DirectoryObject root("k", nullptr);
    DirNameEntry pattern("entry");
    pattern.setAttribute("count", 100);
    DirectoryEnumeration out;
    // It ends at its time-out: the old link's chunks are not acted on once the new link is taken.
    agent->search(nullptr, &p, nullptr, &root, &pattern, nullptr, &out);
    _partialAckGate = nullptr;
    // A round trip on the new link: an acknowledgement sent there before it has arrived by then.
    ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 10000));
    ASSERT_EQ(readAttributes(agent), 0);

    std::vector<std::string> searched = linksOf(peer, M_SEARCH),
                             acked = linksOf(peer, M_SEARCH_PARTIAL_REPLY_OK),
                             later = linksOf(peer, M_GET_ATTRIBUTES);
    ASSERT_EQ(searched.size(), 1u);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NE(searched[0], later[0]);
    for (const std::string& l : acked) EXPECT_EQ(l, searched[0]) << "acknowledged on another link";
}

TEST_F(NetClientTest, IdleRulesFollowUseListenersAndKind) {
    ASSERT_NE(connectProvider(), nullptr);
    // A temporary provider is idle 30 s after its last use (1.5 s here), any other after 180 s.
    spi->isTemporary = true;
    spi->stateBlock.lock();
    spi->lastUse = time(nullptr);
    spi->stateBlock.unlock();
    EXPECT_FALSE(spi->isIdle());
    spi->stateBlock.lock();
    spi->lastUse = time(nullptr) - 3;
    spi->stateBlock.unlock();
    EXPECT_TRUE(spi->isIdle());
    spi->isTemporary = false;
    EXPECT_FALSE(spi->isIdle());
    spi->stateBlock.lock();
    spi->lastUse = time(nullptr) - 10;
    spi->stateBlock.unlock();
    EXPECT_TRUE(spi->isIdle());
    {
        CriticalSection cs(spi->lock);
        spi->_locks++;
    }
    EXPECT_FALSE(spi->isIdle());
    {
        CriticalSection cs(spi->lock);
        spi->_locks--;
    }
    Recorder r;
    Principal p;
    spi->addAlertListener(&r, &p);
    EXPECT_FALSE(spi->isIdle());
    spi->stateBlock.lock();
    spi->alertListeners.clear();
    spi->stateBlock.unlock();
}

// A provider that only passes requests on for clients (a server's provider of an agent that calls
// home) is in use while it does: a client's file comes as many such requests, and a provider swept
// as idle between two of them takes the agent's link with it.
TEST_F(NetClientTest, ARequestPassedOnForAClientIsAUseOfItsProvider) {
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject target("k", nullptr);
    DirNameEntry pat("entry");
    Any one(1), two("two");
    Any* args[] = {&one, &two, nullptr};
    struct Case {
        const char* what;
        int type;
        Message* request;
    } cases[] = {
        {"search", M_SEARCH_NO_PARTIAL,
         DirProtocol::search(M_SEARCH_NO_PARTIAL, nullptr, 4101, &p, &target, &pat, nullptr)},
        {"execute", M_EXECUTE, DirProtocol::execute(nullptr, 4102, &p, &target, "count", args)},
    };
    // Idle 1.5 s after its last use at this scale.
    spi->isTemporary = true;
    for (Case& c : cases) {
        std::unique_ptr<Message> req(c.request);
        req->switchToRead();
        long long clientId = 0;
        ASSERT_EQ(req->readInt64(clientId), 0);
        spi->stateBlock.lock();
        spi->lastUse = time(nullptr) - 3600;
        spi->stateBlock.unlock();
        ASSERT_TRUE(spi->isIdle()) << c.what;
        Message* reply = nullptr;
        ASSERT_EQ(spi->proxy(c.type, clientId, req.get(), &reply), 0) << c.what;
        ASSERT_NE(reply, nullptr) << c.what;
        delete reply;
        EXPECT_FALSE(spi->isIdle()) << c.what;
    }
}

// Providers are freed while their peer floods them with listener updates, so the coms thread is
// decoding or delivering one when the owner lets go: by the test thread (an owner's delete) and by
// the provider thread's idle sweep. Nothing may run on a freed provider.
TEST_F(NetClientTest, ProvidersFreedWhileTheirPeerPushes) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("flood 40 1500"), "OK");
    enum { BY_OWNER, BY_IDLE_SWEEP };
    for (int how : {BY_OWNER, BY_IDLE_SWEEP}) {
        for (int round = 0; round < 10; round++) {
            NetClientSPI* n = new NetClientSPI(d, "dom", "127.0.0.1", port.c_str(), nullptr, "flood", nullptr);
            ASSERT_TRUE(waitFor([&] { return n->isConnected(); }, 20000)) << how << " " << round;
            // Let deliveries get under way on the coms thread.
            usleep(5000 + (round % 4) * 3000);
            if (how == BY_OWNER) {
                delete n;
                continue;
            }
            Directory::addProvider(n, "flood-sweep", 0);
            n->isTemporary = true;
            n->stateBlock.lock();
            n->lastUse = time(nullptr) - 3600;
            n->stateBlock.unlock();
            int before = Directory::providerCount();
            // The first sweep marks the idle provider, the second frees it.
            auto sweep = [](void*, void*) {
                Directory::testIdleProviders();
                Directory::testIdleProviders();
            };
            NetClientSPI::_dirThread->post(sweep, nullptr, nullptr, true);
            EXPECT_EQ(Directory::providerCount(), before - 1) << round;
        }
    }
    ASSERT_EQ(peer.cmd("flood off"), "OK");
}
