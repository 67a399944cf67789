// The rules engine in a running qibraned: a domain-server connection pushes rule sets for an
// agent-side membership; a recording endpoint module and a directory-watching module show what the
// endpoint and watched-file families do with them.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/rules.h"
#include "filetransfer/filecopy.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::Daemon;
using e2e::DirConnection;
using e2e::Tree;

const char* const kAsset = "asset-mon";

// Decodes every message the server side has received and waits up to ms for more until done says so.
bool readUntil(DirConnection& c, const std::function<bool(DirItems&)>& done, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    for (;;) {
        long long left = end - qib_monotonic_ms();
        Message* m = c.nextWithin(left > 0 ? (int)left : 0);
        if (!m) return false;
        DirItems items;
        int rc = DirProtocol::read(m, DIR_CLIENT_SIDE, items);
        delete m;
        if (rc == 0 && done(items)) return true;
    }
}

template <class T>
T* readPem(const std::string& path, T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path.c_str(), "r");
    T* v = f ? reader(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return v;
}

// An agent tree that calls home to the primary server at dirPort, trusting serverCert (freed here),
// and runs the directory-watching module on a fresh directory holding files; that directory goes to
// watched.
void setUpAgent(Tree& a, const std::string& dirPort, X509* serverCert, int identRateMs,
                const std::vector<std::string>& files, std::string* watched) {
    const std::string d = e2e::kDomain;
    mkdir((a.install + "/security").c_str(), 0700);
    mkdir((a.install + "/security/servers").c_str(), 0700);
    a.writeConf("DISCOVER=" + d + ",127.0.0.1," + dirPort + "\n");
    e2e::writeFile(a.install + "/qibrane.properties", "ident_rate: " + std::to_string(identRateMs) + "\n");
    FILE* f = fopen((a.install + "/security/servers/" + d + ".pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, serverCert);
    fclose(f);
    X509_free(serverCert);
    *watched = a.root + "/watched";
    mkdir(watched->c_str(), 0755);
    for (const std::string& name : files) e2e::writeFile(*watched + "/" + name, "x");
    a.addModule("testwatch", "testwatch", "module-name: testwatch\nwatch-dir: " + *watched + "\n");
}

Rule* rule(const char* cls, const char* id, const char* name) {
    Rule* r = new Rule();
    r->id = strdup(id);
    r->name = strdup(name);
    r->ruleClass = strdup(cls);
    r->parameters = new Attributes();
    return r;
}

RuleSet* ruleSet(const char* groupId, Rule* r) {
    RuleSet* s = new RuleSet();
    s->groupCls = strdup("grp");
    s->groupId = strdup(groupId);
    s->level = 1;
    s->addRule(r);
    return s;
}

Rule* endpointRule(const char* port) {
    Rule* r = rule("Endpoint", "ep1", "ftp-one");
    r->parameters->setAttribute("type", 1, 0);
    r->parameters->setAttribute("description", "test endpoint", 0);
    Attributes* config = new Attributes();
    config->setAttribute("port", port, 0);
    r->parameters->addAttribute("endpointConfig", new Any(config), 0);
    return r;
}

Rule* watchRule(const char* id, const char* name) {
    Rule* r = rule("WatchedFile", id, name);
    Any* every = new Any("*");
    every->setMtsType(MTS_RULE_PHASE3);
    r->parameters->addAttribute("instance", every, 0);
    return r;
}

class Monitors : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        startComsThread();
        Directory::init();
        NetClientSPI::install();
        tree = new Tree();
        tree->writePrimaryConf();
        watched = tree->root + "/watched";
        mkdir(watched.c_str(), 0755);
        tree->addModule("testsrv", "testsrv", "module-name: testsrv\n");
        tree->addModule("testep", "testep", "module-name: testep\nendpoints: FTP\n");
        tree->addModule("testwatch", "testwatch", "module-name: testwatch\nwatch-dir: " + watched + "\n");
        daemon = new Daemon(*tree);
        if (!daemon->start() || !daemon->waitReady(120000))
            fprintf(stderr, "daemon did not start:\n%s\n", daemon->output().c_str());
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
        delete tree;
        tree = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(daemon->waitFor(" --- Qibrane is up and ready --- ", 1000)) << daemon->output();
        std::string sec = tree->install + "/security/";
        cert = readPem<X509>(sec + e2e::kDomain + "-cert.pem", PEM_read_X509);
        key = readPem<EVP_PKEY>(sec + e2e::kDomain + "-priv-key.pem", PEM_read_PrivateKey);
        ASSERT_NE(cert, nullptr);
        ASSERT_NE(key, nullptr);
        server.reset(new DirConnection(tree->dirPort, cert, key));
        ASSERT_TRUE(server->waitUp()) << daemon->output();
    }
    void TearDown() override {
        server.reset();
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    void push(RuleSet* s, const char* asset = kAsset) {
        server->send(DirProtocol::updateRuleSets(nullptr, e2e::kDomain, asset, 1, &s));
        delete s;
    }
    void touch(const std::string& name) { e2e::writeFile(watched + "/" + name, "x"); }

    static Tree* tree;
    static Daemon* daemon;
    static std::string watched;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::unique_ptr<DirConnection> server;
};

Tree* Monitors::tree = nullptr;
Daemon* Monitors::daemon = nullptr;
std::string Monitors::watched;

TEST_F(Monitors, EndpointRuleStartsConfiguresAndStops) {
    push(ruleSet("ep", endpointRule("2121")));
    EXPECT_TRUE(
        daemon->waitFor("testep: endpointStart domain = e2e.test, id = ep1, name = ftp-one, type = 1", 20000))
        << daemon->output();
    EXPECT_TRUE(daemon->waitFor("testep: endpointConfigure id = ep1, port = 2121", 20000));

    // A changed configuration reconfigures the running endpoint without starting it again.
    push(ruleSet("ep", endpointRule("2222")));
    EXPECT_TRUE(daemon->waitFor("testep: endpointConfigure id = ep1, port = 2222", 20000))
        << daemon->output();

    server->send(DirProtocol::removeRuleSet(e2e::kDomain, kAsset, "grp", "ep"));
    EXPECT_TRUE(daemon->waitFor("Stopping endpoint ftp-one [id = ep1]", 20000)) << daemon->output();
    std::string out = daemon->output();
    size_t first = out.find("testep: endpointStart");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("testep: endpointStart", first + 1), std::string::npos);
}

TEST_F(Monitors, EndpointRuleWithoutConfigurationMakesNoEndpoint) {
    Rule* r = rule("Endpoint", "ep-bare", "bare");
    r->parameters->setAttribute("type", 1, 0);
    push(ruleSet("bare", r));
    EXPECT_TRUE(
        daemon->waitFor("Endpoint rule ep-bare (bare) has no \"endpointConfig\": no endpoint made", 20000))
        << daemon->output();
    EXPECT_EQ(daemon->output().find("id = ep-bare"), std::string::npos);
    server->send(DirProtocol::removeRuleSet(e2e::kDomain, kAsset, "grp", "bare"));
}

TEST_F(Monitors, WatchedFilesGetOneAlertEachRebuiltOnRuleChange) {
    touch("alpha");
    push(ruleSet("watch", watchRule("w1", "watch-all")));
    ASSERT_TRUE(daemon->waitFor("testwatch: raised alert for alpha", 20000)) << daemon->output();

    touch("beta");
    EXPECT_TRUE(daemon->waitFor("testwatch: raised alert for beta", 20000)) << daemon->output();

    unlink((watched + "/alpha").c_str());
    EXPECT_TRUE(daemon->waitFor("testwatch: clearing alert for alpha", 20000)) << daemon->output();

    // A replacing rule set rebuilds the remaining file's monitor and alert.
    push(ruleSet("watch", watchRule("w2", "watch-again")));
    EXPECT_TRUE(daemon->waitFor("testwatch: clearing alert for beta", 20000)) << daemon->output();
    EXPECT_TRUE(waitFor(
        [&] {
            std::string out = daemon->output();
            size_t cleared = out.find("testwatch: clearing alert for beta");
            return cleared != std::string::npos &&
                   out.find("testwatch: raised alert for beta", cleared) != std::string::npos;
        },
        20000))
        << daemon->output();

    server->send(DirProtocol::removeRuleSet(e2e::kDomain, kAsset, "grp", "watch"));
    unlink((watched + "/beta").c_str());
}

// What the agent side sends its domain server: its "RESTART" event and "Processor" items once each
// until acknowledged, and alerts tagged with the rules they come from.
TEST_F(Monitors, ServerSyncDeliversEventsItemsAndTaggedAlertsUntilAcknowledged) {
    touch("event-one");
    // A membership of its own, so that the other cases' rules play no part.
    const char* asset = "asset-sync";
    push(ruleSet("sync", watchRule("w9", "watch-sync")), asset);
    ASSERT_TRUE(daemon->waitFor("testwatch: queueing important event for event-one", 20000))
        << daemon->output();

    struct Seen {
        std::set<std::string> events;  // class of each event, with its guid to acknowledge
        std::vector<std::string> eventGuids;
        std::vector<std::string> ciGuids;  // a collection may queue more than one update
        int processors = -1;
        std::string ruleSet;
    };
    auto sync = [&](Seen& seen, bool expectQueued) {
        server->send(DirProtocol::initiateServerSync(nullptr, e2e::kDomain, asset));
        // The alerts come between the two sync marks, the queued events and items after them.
        bool started = false;
        bool ended = false;
        auto record = [&](DirItems& it) {
            if (it.type == M_MARK_START_ALERT_SYNC) started = true;
            if (it.type == M_EVENT_DISPATCH && it.event && it.event->eventClass) {
                seen.events.insert(it.event->eventClass);
                seen.eventGuids.push_back(it.event->guid ? it.event->guid : "");
            }
            if (it.type == M_CI_UPDATE && it.ciUpdate) {
                seen.ciGuids.push_back(it.ciUpdate->guid ? it.ciUpdate->guid : "");
                if (seen.processors < 0) seen.processors = 0;
                CiUpdateIterator* ci = it.ciUpdate->createIterator();
                while (Ci* c = ci->next())
                    if (c->ciClass && strcmp(c->ciClass, "Processor") == 0) seen.processors++;
                CiUpdate::freeIterator(ci);
            }
            if (it.type == M_ALERT_UPDATE && it.alert && it.alert->attributes) {
                const char* rs = it.alert->attributes->getStringAttribute("rule-set");
                if (rs) seen.ruleSet = rs;
            }
            if (started && it.type == M_MARK_END_ALERT_SYNC) ended = true;
            return ended && (!expectQueued || (seen.events.count("RESTART") && seen.processors >= 0));
        };
        readUntil(*server, record, 20000);
        // Whatever else comes shortly after.
        readUntil(*server, record, 1500);
        return ended;
    };

    Seen first;
    ASSERT_TRUE(sync(first, true)) << daemon->output();
    EXPECT_TRUE(first.events.count("RESTART"));
    EXPECT_TRUE(first.events.count("testwatch-event"));
    EXPECT_GT(first.processors, 0);
    EXPECT_EQ(first.ruleSet, "w9,watch-sync");

    for (const std::string& g : first.eventGuids)
        server->send(DirProtocol::ack(M_EVENT_ACK, e2e::kDomain, asset, g.c_str()));
    for (const std::string& g : first.ciGuids)
        server->send(DirProtocol::ack(M_CI_ACK, e2e::kDomain, asset, g.c_str()));

    // Acknowledged: the next sync brings the alert again but neither the events nor the items.
    // Requests are served by a pool, so a sync may overtake the acknowledgements sent before it:
    // ask again until they have been taken, for as long as a loaded machine may take to run them.
    auto resent = [&](const Seen& seen) {
        for (const std::string& g : seen.ciGuids)
            if (std::count(first.ciGuids.begin(), first.ciGuids.end(), g)) return true;
        return !seen.events.empty();
    };
    Seen second;
    for (long long end = qib_monotonic_ms() + testwait::ms(10000);;) {
        second = Seen();
        ASSERT_TRUE(sync(second, false)) << daemon->output();
        if (!resent(second) || qib_monotonic_ms() > end) break;
        usleep(200000);
    }
    EXPECT_TRUE(second.events.empty());
    // A rules change may collect the host again after the first sync, which is a new update; an
    // acknowledged one never comes back.
    for (const std::string& g : second.ciGuids)
        EXPECT_EQ(std::count(first.ciGuids.begin(), first.ciGuids.end(), g), 0) << g;
    EXPECT_EQ(second.ruleSet, "w9,watch-sync");

    server->send(DirProtocol::removeRuleSet(e2e::kDomain, asset, "grp", "sync"));
    unlink((watched + "/event-one").c_str());
}

// What a viewer of the domain's board hears, one line per call: "alert <id> <level> <rule-set>
// <guid>" or "destroyed <guid>".
class Board : public AlertListener {
public:
    void alertUpdated(Alert* a) override {
        const char* rs = a->attributes ? a->attributes->getStringAttribute("rule-set") : nullptr;
        add("alert " + std::string(a->id ? a->id : "") + " " + std::to_string(a->level) + " " +
            (rs ? rs : "-") + " " + (a->guid ? a->guid : ""));
        delete a;
    }
    void alertDestroyed(const char* guid) override { add("destroyed " + std::string(guid ? guid : "")); }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}

    // The guid of the newest alert line that starts with prefix, after waiting up to ms for one.
    std::string waitAlert(const std::string& prefix, int ms) {
        std::string guid;
        waitFor(
            [&] {
                CriticalSection g(_lock);
                for (auto it = _lines.rbegin(); it != _lines.rend(); ++it)
                    if (it->compare(0, prefix.size(), prefix) == 0) {
                        guid = it->substr(it->rfind(' ') + 1);
                        return true;
                    }
                return false;
            },
            ms);
        return guid;
    }
    bool waitLine(const std::string& line, int ms) {
        return waitFor(
            [&] {
                CriticalSection g(_lock);
                for (auto& l : _lines)
                    if (l == line) return true;
                return false;
            },
            ms);
    }
    std::string all() {
        CriticalSection g(_lock);
        std::string s;
        for (auto& l : _lines) s += l + "\n";
        return s;
    }

private:
    void add(const std::string& l) {
        CriticalSection g(_lock);
        _lines.push_back(l);
    }
    CriticalBlock _lock;
    std::vector<std::string> _lines;
};

// Counts the places of the output that hold text.
int occurrences(const std::string& out, const std::string& text) {
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
}

// The lines of out that hold every one of parts.
std::vector<std::string> linesWith(const std::string& out, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        bool all = true;
        for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) found.push_back(line);
        start = end + 1;
    }
    return found;
}

// The guid of a "configuration-item update <guid> from ..." line of the server's log.
std::string ciGuid(const std::string& line) {
    const std::string tag = "configuration-item update ";
    size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    at += tag.size();
    return line.substr(at, line.find(' ', at) - at);
}

// A primary server that monitors the agents calling home and pushes them rules (a watching rule, an
// endpoint rule, and later a replacing watching rule), a real agent with the watching and endpoint
// modules, and a client of the server watching the domain's board.
TEST(MonitoredAgent, AgentAlertsReachTheServersViewers) {
    if (geteuid() != 0 || !getpwnam("qibt_u1"))
        GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    const std::string d = e2e::kDomain;

    Tree s(true);
    s.writePrimaryConf("AUTHLOGIN=U-local\n");
    const std::string replaceTrigger = s.root + "/replace-rules";
    s.addModule(
        "testsrv", "server",
        "module-name: testsrv\ncall-home: on\nmonitor-agents: on\nagent-endpoint: 2121\nreplace-rules: " +
            replaceTrigger + "\n");
    // "spi" logs every configuration-item update the server receives from its agents.
    Daemon sd(s, {"-debug", "spi"});
    ASSERT_TRUE(sd.start());
    ASSERT_TRUE(sd.waitReady(90000)) << sd.output();
    X509* serverCert = readPem<X509>(s.install + "/security/" + d + "-cert.pem", PEM_read_X509);
    ASSERT_NE(serverCert, nullptr);

    // The viewer watches before the agent calls home, so it sees the agent's whole feed.
    int err = 0;
    Directory* dir = Directory::authenticate(d.c_str(), "127.0.0.1", s.dirPort.c_str(), "qibt_u1",
                                             "qibt-pass-1", nullptr, &err);
    ASSERT_NE(dir, nullptr) << err << sd.output();
    // The client keeps its alert listeners as long as its provider lives, which may be after this
    // case: the board lives as long as the process.
    static Board* boards = nullptr;
    boards = new Board();
    Board& board = *boards;
    DirName* root = DirName::createFromString("/", nullptr);
    dir->addAlertListener(root, &board, &err);
    delete root;
    EXPECT_EQ(err, 0);

    Tree a(false);
    std::string watched;
    ASSERT_NO_FATAL_FAILURE(setUpAgent(a, s.dirPort, serverCert, 3000, {"one"}, &watched));
    a.addModule("testep", "testep", "module-name: testep\nendpoints: FTP\n");
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // The agent's watched file: one alert tagged with the pushed rule.
    std::string one = board.waitAlert("alert 9.1.1 3 w1,watch-all ", 60000);
    EXPECT_FALSE(one.empty()) << board.all() << sd.output() << ad.output();
    // The agent's state alert comes at the start of its feed and goes at the end of its sync.
    std::string state = board.waitAlert("alert 1.1.2 1 ", 5000);
    EXPECT_FALSE(state.empty()) << board.all();
    if (!state.empty()) {
        EXPECT_TRUE(board.waitLine("destroyed " + state, 20000)) << board.all();
    }

    // The endpoint rule the server pushed starts and configures the agent's endpoint.
    EXPECT_TRUE(
        ad.waitFor("testep: endpointStart domain = e2e.test, id = ep1, name = ftp-one, type = 1", 60000))
        << ad.output();
    EXPECT_TRUE(ad.waitFor("testep: endpointConfigure id = ep1, port = 2121", 60000)) << ad.output();

    // The agent's host monitor reports its processors to the server.
    const std::vector<std::string> ciLine = {"configuration-item update ", "Processor"};
    EXPECT_TRUE(waitFor([&] { return !linesWith(sd.output(), ciLine).empty(); }, 60000))
        << sd.output() << ad.output();

    // A replacing rule set: the file's alert is rebuilt under the new rule.
    e2e::writeFile(replaceTrigger, "x");
    std::string rebuilt = board.waitAlert("alert 9.1.1 3 w2,watch-again ", 60000);
    EXPECT_FALSE(rebuilt.empty()) << board.all() << sd.output() << ad.output();
    if (!one.empty()) {
        EXPECT_TRUE(board.waitLine("destroyed " + one, 60000)) << board.all() << ad.output();
    }

    // Its file goes: the alert is cleared to the viewer.
    unlink((watched + "/one").c_str());
    if (!rebuilt.empty()) {
        EXPECT_TRUE(board.waitLine("destroyed " + rebuilt, 60000)) << board.all() << ad.output();
    }

    // The server acknowledged every update it got: none came twice while the agent stayed on the
    // same connection (a new one syncs again what was not acknowledged yet). The endpoint, whose
    // rule came unchanged with the replacing push, was started once.
    std::vector<std::string> updates = linesWith(sd.output(), {"configuration-item update "});
    bool oneConnection = occurrences(sd.output(), "testsrv: pushing rules to ") == 1;
    for (const std::string& u : updates) {
        if (!oneConnection) break;
        std::string g = ciGuid(u);
        int times = occurrences(sd.output(), "configuration-item update " + g + " ");
        EXPECT_EQ(times, 1) << g << "\n" << sd.output();
    }
    EXPECT_EQ(occurrences(ad.output(), "testep: endpointStart"), 1) << ad.output();

    // The agent dies: its state alert says so.
    ad.stop(SIGKILL);
    EXPECT_FALSE(board.waitAlert("alert 1.1.1 2 ", 60000).empty()) << board.all() << sd.output();

    Directory::dispose(dir);
}

TEST(MonitoredAgent, EventRaisedWhileTheServerIsDownArrivesOnceAfterItsRestart) {
    const std::string d = e2e::kDomain;
    Tree s(true);
    s.writePrimaryConf();
    s.addModule("testsrv", "server", "module-name: testsrv\ncall-home: on\nmonitor-agents: on\n");
    std::unique_ptr<Daemon> sd(new Daemon(s));
    ASSERT_TRUE(sd->start());
    ASSERT_TRUE(sd->waitReady(90000)) << sd->output();
    X509* serverCert = readPem<X509>(s.install + "/security/" + d + "-cert.pem", PEM_read_X509);
    ASSERT_NE(serverCert, nullptr);

    Tree a(false);
    std::string watched;
    ASSERT_NO_FATAL_FAILURE(setUpAgent(a, s.dirPort, serverCert, 2000, {}, &watched));
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // The agent's "RESTART" reaches the server and, acknowledged, is not sent again.
    ASSERT_TRUE(sd->waitFor("testsrv: event RESTART from ", 60000)) << sd->output() << ad.output();
    // Its acknowledgement goes out right after; let it arrive before the server goes.
    usleep(2000000);

    sd->stop(SIGKILL);
    sd.reset();
    e2e::writeFile(watched + "/event-two", "x");
    ASSERT_TRUE(ad.waitFor("testwatch: queueing important event for event-two", 30000)) << ad.output();

    Daemon again(s);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.waitReady(90000)) << again.output();
    EXPECT_TRUE(again.waitFor("testsrv: event testwatch-event from ", 60000))
        << again.output() << ad.output();
    // Further syncs (every call home) do not bring it again.
    usleep(5000000);
    std::string out = again.output();
    EXPECT_EQ(occurrences(out, "testsrv: event testwatch-event from "), 1) << out;
    EXPECT_EQ(occurrences(out, "testsrv: event RESTART from "), 0) << out;
}

// The false server program at a port, its output in a file; killed and reaped when it goes.
class FalseServer {
public:
    FalseServer(const std::string& port, const std::string& asset, const std::string& outPath, bool silent)
        : _outPath(outPath) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return;
        const std::string d = e2e::kDomain;
        // Nothing is allocated after the fork: other threads of the test may hold the allocator.
        _pid = fork();
        if (_pid == 0) {
            dup2(out, 1);
            execl(QIB_FALSE_SERVER_PATH, QIB_FALSE_SERVER_PATH, port.c_str(), d.c_str(), asset.c_str(), "grp",
                  "watch", silent ? "--silent" : (char*)nullptr, (char*)nullptr);
            _exit(127);
        }
        close(out);
    }
    ~FalseServer() { stop(); }
    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    std::string output() const {
        std::string s;
        FILE* f = fopen(_outPath.c_str(), "r");
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    bool waitFor(const std::string& text, int ms) {
        return ::waitFor([&] { return output().find(text) != std::string::npos; }, ms);
    }

private:
    std::string _outPath;
    pid_t _pid = -1;
};

// A write of the agent's file at path through its file-transfer port, as principal root of the
// domain, by a client whose certificate is self-signed and names no principal: the agent asks its
// domain server about that certificate. The final status (0 written).
int putAsRoot(const std::string& ftPort, const std::string& path) {
    static TestIdentity attacker("attacker");
    // Its native identity is root, through the agent's first authentication service.
    Principal root("0`root`root`root@U-local/u", e2e::kDomain, "", 0);
    std::string name = std::string(e2e::kDomain) + ":/host:";
    for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        name += "/file:name=\"" + path.substr(at, slash - at) + "\"";
        at = slash + 1;
    }
    RemoteWriter* w = RemoteWriter::create("127.0.0.1", ftPort.c_str(), name.c_str(), &root, attacker.cert,
                                           attacker.key, 0644);
    if (!w) return -100;
    Output o(w, 1);
    w->setOutput(&o);
    int rc = w->start();
    if (rc != 0) return rc;
    const char body[] = "planted\n";
    if (o.write((unsigned char*)body, (int)sizeof body - 1) != (int)sizeof body - 1) return o.errorCode;
    return o.close();
}

// How the false server answers the agent's value to sign, and what the agent logs when it refuses it.
struct FalseServerCase {
    const char* name;
    bool silent;
    const char* refusal;
};

void PrintTo(const FalseServerCase& c, std::ostream* os) { *os << c.name; }

class FalseServerAtTheAddress : public ::testing::TestWithParam<FalseServerCase> {};

// The agent's domain server stops and a server with a self-made certificate, holding none of the
// domain's keys, answers at its address: the agent treats it as its domain server in nothing. Its
// "valid" settles no certificate check (a self-signed client's write as root is refused and writes
// nothing), its acknowledgement deletes no queued event (the real server, back, gets it), its rule
// removal silences nothing (a new watched file still raises its alert). As a server that signs the
// agent's value with its own key, and as one that sends no proof at all, as a server older than the
// agent does.
TEST_P(FalseServerAtTheAddress, IsNeverTakenForTheDomainServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    const std::string d = e2e::kDomain;
    const FalseServerCase& c = GetParam();
    Tree s(true);
    s.writePrimaryConf();
    s.addModule("testsrv", "server", "module-name: testsrv\ncall-home: on\nmonitor-agents: on\n");
    std::unique_ptr<Daemon> sd(new Daemon(s));
    ASSERT_TRUE(sd->start());
    ASSERT_TRUE(sd->waitReady(90000)) << sd->output();
    X509* serverCert = readPem<X509>(s.install + "/security/" + d + "-cert.pem", PEM_read_X509);
    ASSERT_NE(serverCert, nullptr);

    Tree a(false);
    std::string watched;
    ASSERT_NO_FATAL_FAILURE(setUpAgent(a, s.dirPort, serverCert, 2000, {"one"}, &watched));
    // A short lost time-out bounds the wait for a proof too.
    e2e::writeFile(a.install + "/qibrane.properties",
                   "ident_rate: 2000\nmasq_timeout: 8000\nmasq_hb_rate: 1000\n");
    // Only root may enter it.
    const std::string locked = a.root + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    Daemon ad(a);
    ASSERT_TRUE(ad.start());
    ASSERT_TRUE(ad.waitReady(90000)) << ad.output();

    // The real server proves itself, takes the agent's alerts and events and pushes its rules.
    EXPECT_TRUE(ad.waitFor("proved it holds the key of domain " + d, 60000)) << ad.output() << sd->output();
    ASSERT_TRUE(sd->waitFor("testsrv: event RESTART from ", 60000)) << sd->output() << ad.output();
    const std::string pushTag = "testsrv: pushing rules to ";
    ASSERT_TRUE(sd->waitFor(pushTag, 60000)) << sd->output();
    std::string out = sd->output();
    size_t at = out.find(pushTag) + pushTag.size();
    const std::string asset = out.substr(at, out.find('\n', at) - at);
    ASSERT_TRUE(ad.waitFor("testwatch: raised alert for one", 60000)) << ad.output();
    // With the real server the write is refused.
    const std::string planted = locked + "/planted";
    EXPECT_NE(putAsRoot(a.ftPort, planted), 0);
    EXPECT_NE(access(planted.c_str(), F_OK), 0);
    // The acknowledgement of the restart event goes out right after it; let it arrive.
    usleep(2000000);

    sd->stop(SIGKILL);
    sd.reset();
    ASSERT_TRUE(ad.waitFor("Connection to server lost", 30000)) << ad.output();
    e2e::writeFile(watched + "/event-two", "x");
    ASSERT_TRUE(ad.waitFor("testwatch: queueing important event for event-two", 30000)) << ad.output();

    const size_t before = ad.output().size();
    FalseServer fake(s.dirPort, asset, s.root + "/false-server.out", c.silent);
    ASSERT_TRUE(fake.waitFor("removed rule set watch", 60000)) << fake.output() << ad.output();
    // What it sent has had the time to act, had it been taken.
    usleep(3000000);
    int rc = putAsRoot(a.ftPort, planted);
    EXPECT_NE(rc, 0) << fake.output() << a.logs();
    EXPECT_NE(access(planted.c_str(), F_OK), 0) << fake.output();
    e2e::writeFile(watched + "/after-the-false-server", "x");
    EXPECT_TRUE(ad.waitFor("testwatch: raised alert for after-the-false-server", 30000))
        << ad.output() << fake.output();
    EXPECT_EQ(ad.output().find("testwatch: clearing alert for one", before), std::string::npos)
        << ad.output();
    EXPECT_TRUE(ad.waitFor(c.refusal, 90000)) << ad.output() << fake.output();
    EXPECT_TRUE(ad.waitFor("did not prove it holds the key of domain " + d, 1000)) << ad.output();
    if (c.silent) {
        // The wait for a proof is the link's lost time-out (8 s here), counted from the connect, not
        // from whenever the agent's main loop next passes (a minute when idle). Exact but for the
        // agent's main thread running late on a loaded machine.
        std::string out = ad.output();
        size_t at = 0;
        long long up = e2e::lineTime(out, "DirServ: Connected to qibrane server", before, &at);
        long long refused = e2e::lineTime(out, "it sent no proof in time", at);
        ASSERT_GE(up, 0) << out;
        ASSERT_GE(refused, 0) << out;
        if (refused < up) refused += 24LL * 3600 * 1000;
        EXPECT_GE(refused - up, 8000 - 20) << out;
        EXPECT_LE(refused - up, 8000 + testwait::ms(2000)) << out;
    }
    fake.stop();

    Daemon again(s);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.waitReady(90000)) << again.output();
    EXPECT_TRUE(again.waitFor("testsrv: event testwatch-event from ", 60000))
        << again.output() << ad.output() << fake.output();
}

INSTANTIATE_TEST_SUITE_P(
    MonitoredAgent, FalseServerAtTheAddress,
    ::testing::Values(FalseServerCase{"SigningWithItsOwnKey", false,
                                      "its proof does not verify with the domain's certificate"},
                      FalseServerCase{"SendingNoProof", true, "it sent no proof in time"}),
    [](const ::testing::TestParamInfo<FalseServerCase>& i) { return std::string(i.param.name); });

}  // namespace
