// The local validation channel over a real message-bus listener on loopback, and the helper
// children's command lines.
#include "server/lpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/controlpoint.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/provenlinks.h"
#include "runtime/qibrane_os.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"
#include "server/qibrane.h"
#include "server/streamlimit.h"
#include "server/tests/cert_pair.h"
#include "tests/support/waits.h"

namespace {

using Pair = CertPair;

class LpcListener : public ConnectorListener {
public:
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_LPC) return false;
        new LpcServer(c);
        return true;
    }
};

// A connection that speaks the channel by hand and notes when the parent ends it.
class RawPeer : public ConnectionListener {
public:
    int onReceive(Connection*, Message* m) override {
        int status = 0, bits = 0;
        if (m->type == LPC_REGISTERED && m->readInt32(status) == 0 && m->readInt32(bits) == 0)
            registeredBits = bits;
        lastType = m->type;
        return 0;
    }
    void onNoConnect(Connection*, int) override { ended = true; }
    void onLost(Connection*) override { ended = true; }
    void onClosed(Connection*) override { ended = true; }
    void onConnectComplete(Connection*) override { up = true; }
    std::atomic<bool> up{false};
    std::atomic<bool> ended{false};
    std::atomic<int> lastType{0};
    std::atomic<int> registeredBits{-1};
};

bool waitFlag(const std::atomic<bool>& f, int ms) {
    for (int i = 0; i < ms / 20 && !f.load(); i++) usleep(20000);
    return f.load();
}

// One parent for the whole suite: the daemon object of this process with two domains' server
// certificates on disk, listening for the channel on a free port.
class Lpc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        makeCert(domainA, "ServerCert", "a.example", nullptr, -60, true);
        makeCert(domainB, "ServerCert", "b.example", nullptr, -60, true);
        makeCert(clientA, "LoginCert", "alice", &domainA, -60, false);
        makeCert(agent, "AgentCert", "agent-1", nullptr, -60, false);
        char tmpl[] = "/tmp/qiblpcXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/security").c_str(), 0700);
        mkdir((dir + "/security/servers").c_str(), 0700);
        for (auto& [name, p] : {std::pair<const char*, Pair*>{"a.pem", &domainA}, {"b.pem", &domainB}}) {
            FILE* f = fopen((dir + "/security/servers/" + name).c_str(), "w");
            PEM_write_X509(f, p->cert);
            fclose(f);
        }
        Qibrane* q = Qibrane::instance();
        snprintf(q->_installDir, sizeof q->_installDir, "%s", dir.c_str());
        snprintf(q->_dirPort, sizeof q->_dirPort, "%s", freePort().c_str());
        q->_agentCert = agent.cert;
        q->_agentKey = agent.key;
        q->loadServerCerts();
        qibrane_init();
        Connector* c = Connector::create(new LpcListener(), agent.cert, agent.key, 0);
        ASSERT_EQ(c->bind(q->_dirPort), 0);
    }
    static void TearDownTestSuite() {
        if (system(("rm -rf '" + dir + "'").c_str()) != 0) perror("rm");
    }

    static Pair domainA, domainB, clientA, agent;
    static std::string dir;
};
Pair Lpc::domainA, Lpc::domainB, Lpc::clientA, Lpc::agent;
std::string Lpc::dir;

TEST_F(Lpc, RegisteredChildGetsAnswersCheckedAgainstTheNamedDomainOnly) {
    LpcClient c(LpcServer::registerNewClient());
    c.connect();
    ASSERT_TRUE(c.waitRegistered(10000));
    struct Case {
        const char* domain;
        X509* cert;
        bool valid;
    } cases[] = {
        {"a.example", clientA.cert, true},  {"b.example", clientA.cert, false},  // signed by a, asked about b
        {"c.example", clientA.cert, false},                                      // no certificate, no context
        {"", clientA.cert, false},          {"a.example", agent.cert, false},
        {"a.example", nullptr, false},  // nothing parsable arrives
    };
    for (const Case& k : cases) EXPECT_EQ(c.isValidClientCert(k.domain, k.cert), k.valid) << k.domain;
}

TEST_F(Lpc, KeyWorksForOneConnectionOnly) {
    const char* key = LpcServer::registerNewClient();
    std::string copy = key;
    LpcClient first(key);
    first.connect();
    ASSERT_TRUE(first.waitRegistered(10000));
    LpcClient second(copy.c_str());
    second.connect();
    EXPECT_FALSE(second.waitRegistered(2000));
    LpcClient stranger(std::string(132, 'x').c_str());
    stranger.connect();
    EXPECT_FALSE(stranger.waitRegistered(1000));
    EXPECT_TRUE(first.isValidClientCert("a.example", clientA.cert));
}

TEST_F(Lpc, RequestsBeforeRegistrationCloseTheConnection) {
    Qibrane* q = Qibrane::instance();
    for (int type : {LPC_VALIDATE, LPC_CONTROL_POINT, LPC_SAVE_CONTROL_POINT}) {
        RawPeer peer;
        Connection* c = Connection::create("127.0.0.1", q->_dirPort, agent.cert, agent.key, CT_LPC);
        c->_listener = &peer;
        c->connect();
        ASSERT_TRUE(waitFlag(peer.up, 10000)) << type;
        Message* m = new Message(type);
        if (type == LPC_VALIDATE) {
            m->writeInt64(1);
            m->writeString("a.example");
            m->writeBytes(3, "xyz");
        } else {
            ControlPointRecord r(2, "g", "k", "n", 1, 2, 0, nullptr);
            registerControlPointXlators();
            if (type == LPC_SAVE_CONTROL_POINT) m->writeInt64(1);
            m->writeObject(OBJ_CONTROLPOINT_RECORD_ID, &r);
        }
        c->send(m);
        EXPECT_TRUE(waitFlag(peer.ended, 10000)) << type;
        EXPECT_EQ(peer.lastType.load(), 0) << type;
        Connection::destroy(c);
    }
}

TEST_F(Lpc, UnansweredChildGivesUpAfterTheWait) {
    double saved = _qibTimeFactor;
    _qibTimeFactor = 0.05;  // the 20-s wait becomes 1 s
    LpcClient c(std::string(132, 'y').c_str());
    c.connect();
    long long t0 = qib_monotonic_ms();
    LogCapture cap;
    EXPECT_FALSE(c.isValidClientCert("a.example", clientA.cert));
    long long took = qib_monotonic_ms() - t0;
    EXPECT_TRUE(cap.contains("Timeout making LPC connection to authenticate cert")) << cap.text();
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
    ControlPointRecord* r = new ControlPointRecord(2, "g", "k", "n", 1, 2, 0, nullptr);
    EXPECT_EQ(c.sendControlPoint(r), -1);
    _qibTimeFactor = saved;
}

TEST_F(Lpc, RegisteredChildSendsControlPoints) {
    LpcClient c(LpcServer::registerNewClient());
    c.connect();
    ASSERT_TRUE(c.waitRegistered(10000));
    EXPECT_EQ(c.sendControlPoint(new ControlPointRecord(2, "g", "k", "n", 1, 2, 0, nullptr)), 0);
    // The channel still answers afterwards: the record was taken, not refused.
    EXPECT_TRUE(c.isValidClientCert("a.example", clientA.cert));
}

// The child hears "saved" only once the store's file holds the record; a store that cannot be
// written, or a parent that does not answer in time, is a failure the child reports.
TEST_F(Lpc, ControlPointIsConfirmedOnlyOnceTheStoreHoldsIt) {
    Qibrane* q = Qibrane::instance();
    std::string store = dir + "/controlpoints";
    q->loadControlPoints();
    LpcClient c(LpcServer::registerNewClient());
    c.connect();
    ASSERT_TRUE(c.waitRegistered(10000));
    double saved = _qibTimeFactor;
    struct Case {
        const char* guid;
        const char* how;  // "plain", "unwritable" (a directory holds the store's name), "slow"
        int rc;
        const char* line;
    } cases[] = {
        {"g-saved", "plain", 0, "Control point g-saved recorded"},
        {"g-unwritable", "unwritable", -1, "LPC error: the control point was not saved"},
        {"g-slow", "slow", -1, "LPC timeout saving a control point"},
        {"g-after", "plain", 0, "Control point g-after recorded"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.guid);
        std::string how = k.how;
        if (how == "unwritable") {
            unlink(store.c_str());
            ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        }
        LogCapture cap;
        ControlPointRecord* r = new ControlPointRecord(2, k.guid, k.guid, "n", 1, 2, 0, nullptr);
        long long t0 = qib_monotonic_ms();
        if (how == "slow") {
            // The parent's coms thread waits for the store's lock meanwhile: no answer comes in time.
            _qibTimeFactor = 0.05;  // the 20-s wait becomes 1 s
            CriticalSection cs(q->_controlPointLock);
            EXPECT_EQ(c.sendControlPoint(r), k.rc);
            _qibTimeFactor = saved;
        } else {
            EXPECT_EQ(c.sendControlPoint(r), k.rc);
        }
        long long took = qib_monotonic_ms() - t0;
        EXPECT_LT(took, 5000);
        EXPECT_TRUE(cap.contains(k.line)) << cap.text();
        if (how == "unwritable") {
            ASSERT_EQ(rmdir(store.c_str()), 0);
        }
        if (k.rc == 0) {
            ControlPointInfo info(store.c_str());
            EXPECT_NE(info.findByGuid(k.guid), nullptr);
        }
    }
    // The late answer to the slow one was dropped; the channel still answers.
    EXPECT_TRUE(c.isValidClientCert("a.example", clientA.cert));
}

// A parent of an earlier build: registers every child, says nothing of what it does, and takes
// control points without a word.
class EarlierParent : public ConnectorListener, public ConnectionListener {
public:
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_LPC) return false;
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->type == LPC_REGISTER) {
            c->loggedIn();
            Message* r = new Message(LPC_REGISTERED);
            r->writeInt32(0);
            c->send(r);
        } else if (m->type == LPC_CONTROL_POINT) {
            records++;
        } else {
            others++;
        }
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
    std::atomic<int> records{0};
    std::atomic<int> others{0};
};

TEST_F(Lpc, ChildOfAParentThatDoesNotAnswerSendsRecordsTheEarlierWay) {
    Qibrane* q = Qibrane::instance();
    EarlierParent* parent = new EarlierParent();  // the connector keeps its listener
    Connector* k = Connector::create(parent, agent.cert, agent.key, 0);
    std::string port = freePort();
    ASSERT_EQ(k->bind(port.c_str()), 0);
    std::string saved = q->_dirPort;
    snprintf(q->_dirPort, sizeof q->_dirPort, "%s", port.c_str());
    LpcClient c("any-key");
    c.connect();
    snprintf(q->_dirPort, sizeof q->_dirPort, "%s", saved.c_str());
    ASSERT_TRUE(c.waitRegistered(10000));
    long long t0 = qib_monotonic_ms();
    EXPECT_EQ(c.sendControlPoint(new ControlPointRecord(2, "g-e", "k-e", "n", 1, 2, 0, nullptr)), 0);
    EXPECT_LT(qib_monotonic_ms() - t0, 2000);
    for (int i = 0; i < 250 && parent->records.load() == 0; i++) usleep(20000);
    EXPECT_EQ(parent->records.load(), 1);
    EXPECT_EQ(parent->others.load(), 0);
}

// A child of an earlier build sends records without a request id and gets no answer; they are kept.
TEST_F(Lpc, RecordsOfAnEarlierChildAreKeptWithoutAnAnswer) {
    Qibrane* q = Qibrane::instance();
    std::string store = dir + "/controlpoints";
    q->loadControlPoints();
    RawPeer peer;
    Connection* c = Connection::create("127.0.0.1", q->_dirPort, agent.cert, agent.key, CT_LPC);
    c->_listener = &peer;
    c->connect();
    ASSERT_TRUE(waitFlag(peer.up, 10000));
    Message* m = new Message(LPC_REGISTER);
    m->writeString(LpcServer::registerNewClient());
    c->send(m);
    for (int i = 0; i < 500 && peer.lastType.load() != LPC_REGISTERED; i++) usleep(20000);
    ASSERT_EQ(peer.lastType.load(), LPC_REGISTERED);
    EXPECT_EQ(peer.registeredBits.load(), LPC_ANSWERS_CONTROL_POINTS);
    registerControlPointXlators();
    ControlPointRecord r(2, "g-old", "k-old", "n", 1, 2, 0, nullptr);
    m = new Message(LPC_CONTROL_POINT);
    m->writeObject(OBJ_CONTROLPOINT_RECORD_ID, &r);
    c->send(m);
    bool kept = false;
    for (int i = 0; i < 500 && !kept; i++) {
        ControlPointInfo info(store.c_str());
        kept = info.findByGuid("g-old") != nullptr;
        if (!kept) usleep(20000);
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(peer.lastType.load(), LPC_REGISTERED);
    EXPECT_FALSE(peer.ended.load());
    Connection::destroy(c);
}

TEST_F(Lpc, KeyOfAChildThatNeverRegistersIsFreedWhenItEnds) {
    const char* key = LpcServer::registerNewClient();
    std::string copy = key;
    ASSERT_TRUE(LpcServer::knowsKey(copy.c_str()));
    int pid = LpcServer::forkForKey(key);
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    LpcServer::childEnded(pid);
    EXPECT_FALSE(LpcServer::knowsKey(copy.c_str()));
}

// Forks of the two tests below: the parent's step before the fork waits while slowFork is set (a
// big process on a loaded host), and a child made while endAtOnce is set ends before its fork returns
// and is reaped and told by the parent's step after it (a reaper faster than the one forking).
std::atomic<bool> slowFork{false}, endAtOnce{false}, inFork{false}, otherServed{false},
    servedDuringFork{false};
std::atomic<int> reapedEarly{0};
// While pairForks is set, a fork waits until a second one is about to fork too, both gates made,
// and its parent's step after it waits until the second has forked too.
std::atomic<bool> pairForks{false};
std::atomic<int> forksWaiting{0}, forksDone{0};
void beforeFork() {
    if (pairForks) {
        forksWaiting++;
        long long end = qib_monotonic_ms() + testwait::ms(3000);
        while (forksWaiting < 2 && qib_monotonic_ms() < end) usleep(1000);
    }
    if (!slowFork) return;
    inFork = true;
    long long end = qib_monotonic_ms() + testwait::ms(3000);
    while (!otherServed && qib_monotonic_ms() < end) usleep(1000);
    servedDuringFork = otherServed.load();
}
void inForkChild() {
    if (endAtOnce) _exit(0);
}
std::thread reaper;
std::atomic<bool> told{false};
void afterForkParent() {
    if (pairForks) {
        forksDone++;
        long long end = qib_monotonic_ms() + testwait::ms(3000);
        while (forksDone < 2 && qib_monotonic_ms() < end) usleep(1000);
    }
    if (!endAtOnce) return;
    told = false;
    // On a thread of its own, as the daemon's signal thread: it must not wait on the one forking.
    reaper = std::thread([] {
        int st = 0, pid = 0;
        long long end = qib_monotonic_ms() + testwait::ms(5000);
        while ((pid = waitpid(-1, &st, WNOHANG)) == 0 && qib_monotonic_ms() < end) usleep(1000);
        reapedEarly = pid;
        if (pid > 0) LpcServer::childEnded(pid);
        told = true;
    });
    long long end = qib_monotonic_ms() + testwait::ms(5000);
    while (!told && qib_monotonic_ms() < end) usleep(1000);
}
void hookForks() {
    static bool hooked = pthread_atfork(beforeFork, afterForkParent, inForkChild) == 0;
    ASSERT_TRUE(hooked);
}

// A slow fork held the key list's lock throughout, so every LPC user (a child's registration on the
// coms thread) waited for it. Now another thread's use of the list is served while the fork is on.
TEST_F(Lpc, ASlowForkLeavesTheKeyListToOthers) {
    hookForks();
    const char* key = LpcServer::registerNewClient();
    std::string copy = key;
    inFork = otherServed = servedDuringFork = false;
    slowFork = true;
    std::thread other([&] {
        long long end = qib_monotonic_ms() + testwait::ms(3000);
        while (!inFork && qib_monotonic_ms() < end) usleep(1000);
        EXPECT_TRUE(LpcServer::knowsKey(copy.c_str()));
        otherServed = true;
    });
    int pid = LpcServer::forkForKey(key);
    if (pid == 0) _exit(0);
    slowFork = false;
    other.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(servedDuringFork) << "the key list waited for the fork";
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    LpcServer::childEnded(pid);
    EXPECT_FALSE(LpcServer::knowsKey(copy.c_str()));
}

// With the fork outside the lock, the child's end may be told before its pid is noted: its key is
// still freed, not kept for a pid no end will name again.
TEST_F(Lpc, KeyOfAChildEndedBeforeItsPidIsNotedIsFreed) {
    hookForks();
    const char* key = LpcServer::registerNewClient();
    std::string copy = key;
    reapedEarly = 0;
    endAtOnce = true;
    int pid = LpcServer::forkForKey(key);
    endAtOnce = false;
    if (reaper.joinable()) reaper.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(reapedEarly.load(), pid);
    EXPECT_FALSE(LpcServer::knowsKey(copy.c_str())) << "the key outlived its child";
}

// Two keys' children forked at once by two threads, each fork made once both gates were: each child
// held a copy of the other's gate open and waited for its own to close, so neither went on. Now each
// goes on once its parent has noted it.
TEST_F(Lpc, TwoChildrenForkedAtOnceBothGoOn) {
    hookForks();
    int told[2];
    ASSERT_EQ(0, pipe2(told, O_CLOEXEC));
    std::string keys[2];
    int pids[2] = {0, 0};
    forksWaiting = forksDone = 0;
    pairForks = true;
    std::vector<std::thread> forking;
    for (int i = 0; i < 2; i++) {
        const char* key = LpcServer::registerNewClient();
        keys[i] = key;
        forking.emplace_back([&, i, key] {
            int pid = LpcServer::forkForKey(key);
            if (pid == 0) {
                char c = (char)i;
                _exit(write(told[1], &c, 1) == 1 ? 0 : 1);
            }
            pids[i] = pid;
        });
    }
    for (std::thread& t : forking) t.join();
    pairForks = false;
    EXPECT_EQ(2, forksDone.load()) << "the two forks did not overlap";
    close(told[1]);
    int heard = 0;
    long long end = qib_monotonic_ms() + testwait::ms(5000);
    while (heard < 2 && qib_monotonic_ms() < end) {
        struct pollfd pf = {told[0], POLLIN, 0};
        char c;
        if (poll(&pf, 1, 50) == 1 && read(told[0], &c, 1) == 1) heard++;
    }
    close(told[0]);
    EXPECT_EQ(2, heard) << "a child still waits for its gate";
    for (int i = 0; i < 2; i++) {
        ASSERT_GT(pids[i], 0);
        kill(pids[i], SIGKILL);
        int st;
        EXPECT_EQ(waitpid(pids[i], &st, 0), pids[i]);
        LpcServer::childEnded(pids[i]);
        EXPECT_FALSE(LpcServer::knowsKey(keys[i].c_str()));
    }
}

// File-transfer children of one peer address. Every child's link counted for one source among the
// links that logged in, so a peer's transfers (a stranger's among them) could fill that source's share
// and every other peer's transfer was refused its channel. Now each peer's children count for its
// address: the one at its share is refused, another peer's child still registers, and the daemon's
// own helpers keep their room.
TEST_F(Lpc, OnePeersTransfersLeaveRoomForAnotherPeers) {
    ProvenLinks& pool = ProvenLinks::instance();
    pool.setTotalForTests(9);
    const long long share = ProvenLinks::shareOf(9);
    ASSERT_LT(share + 2, 9);
    std::vector<std::unique_ptr<LpcClient>> children;
    auto child = [&](const char* source) {
        children.emplace_back(new LpcClient(LpcServer::registerNewClient(source)));
        children.back()->connect();
        return children.back()->waitRegistered(10000);
    };
    for (long long i = 0; i < share; i++) EXPECT_TRUE(child("10.7.7.7")) << i;
    children.emplace_back(new LpcClient(LpcServer::registerNewClient("10.7.7.7")));
    children.back()->connect();
    EXPECT_FALSE(children.back()->waitRegistered(2000)) << "a peer beyond its share was kept";
    EXPECT_TRUE(child("10.8.8.8")) << "another peer's transfer was refused";
    EXPECT_TRUE(child(nullptr)) << "the daemon's own helper was refused";
    EXPECT_EQ(pool.held(), share + 2);
    children.clear();
    EXPECT_TRUE(waitFor([&] { return pool.held() == 0; }, 10000)) << pool.held();
    pool.setTotalForTests(0);
}

// A child's word that its peer proved itself frees its stranger's place, and only its own.
TEST_F(Lpc, ProvenChildLeavesTheStrangersCount) {
    StreamChildLimit::reset();
    const char* keys[2] = {LpcServer::registerNewClient(), LpcServer::registerNewClient()};
    std::string copies[2] = {keys[0], keys[1]};
    int pids[2];
    for (int i = 0; i < 2; i++) {
        pids[i] = StreamChildLimit::start(
            "10.9.9.9", [&] { return LpcServer::forkForKey(keys[i]); }, StreamChildLimit::killChild);
        if (pids[i] == 0) _exit(0);
        ASSERT_GT(pids[i], 0);
    }
    LpcClient proven(copies[0].c_str());
    proven.connect();
    ASSERT_TRUE(proven.waitRegistered(10000));
    LpcClient other(copies[1].c_str());
    other.connect();
    ASSERT_TRUE(other.waitRegistered(10000));
    EXPECT_EQ(StreamChildLimit::count("10.9.9.9"), 2);
    EXPECT_EQ(proven.sendProven(), 0);
    EXPECT_TRUE(waitFor([] { return StreamChildLimit::count("10.9.9.9") == 1; }, 10000));
    EXPECT_EQ(StreamChildLimit::countInAll(), 2);
    // The channel still answers afterwards: the word was taken, not refused.
    EXPECT_TRUE(proven.isValidClientCert("a.example", clientA.cert));
    EXPECT_EQ(StreamChildLimit::count("10.9.9.9"), 1);
    for (int pid : pids) {
        int st;
        waitpid(pid, &st, 0);
        LpcServer::childEnded(pid);
        StreamChildLimit::childEnded(pid, st);
    }
    EXPECT_EQ(StreamChildLimit::countInAll(), 0);
    StreamChildLimit::reset();
}

TEST(HelperChildren, CommandLines) {
    struct Case {
        bool foreground;
        const char* conf;  // NULL: -conf not given
        const char* lockUser;
        const char* chroot;
        std::vector<std::string> proxy;
        std::vector<std::string> ft;
    } cases[] = {
        {true,
         "/etc/q.conf",
         "",
         "",
         {"qibrane-proxy", "-fg", "-conf", "/etc/q.conf", "-proxy", "/s/start", "5/6"},
         {"qibrane-ftproxy", "-conf", "/etc/q.conf", "-ft", "9", "-"}},
        {false,
         nullptr,
         "qib",
         "/jail",
         {"qibrane-proxy", "-chroot", "/jail", "-lockUser", "qib", "-proxy", "/s/start", "5/6"},
         {"qibrane-ftproxy", "-lockUser", "qib", "-ft", "9", "-"}},
    };
    for (const Case& k : cases) {
        Qibrane q;
        q._daemon = !k.foreground;
        q._confGiven = k.conf != nullptr;
        snprintf(q._confPath, sizeof q._confPath, "%s", k.conf ? k.conf : "/etc/qibrane.conf");
        snprintf(q._lockUser, sizeof q._lockUser, "%s", k.lockUser);
        EXPECT_EQ(q.proxyArguments("/s/start", 5, 6, k.chroot), k.proxy);
        EXPECT_EQ(q.ftArguments("-ft", 9), k.ft);
    }
}

TEST(HelperChildren, ProxyEndsWith18WhenTheExecutableCannotRun) {
    pid_t pid = fork();
    if (pid == 0) {
        Qibrane q;
        snprintf(q._installDir, sizeof q._installDir, "/nonexistent/qib");
        q.createProxy("/s/start", 0, 1, nullptr);
        _exit(99);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 18);
}

}  // namespace
