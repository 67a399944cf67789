// High availability between two real daemons: a primary server that monitors its standby as an
// asset and replicates trees to it through the test module's sends, and the standby replaying them
// into its install tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/netclientspi.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

// Every entry below dir, relative to it: "<dir>" for directories, the bytes for files.
void listTree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir((dir + rel).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel + "/" + n;
        struct stat st;
        if (lstat((dir + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = "<dir>";
            listTree(dir, r, out);
        } else {
            out[r] = e2e::readFile(dir + r);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> m;
    listTree(dir, "", m);
    return m;
}

// Every use waits for replication work, so the bound stretches with the machine.
bool eventually(const std::function<bool()>& pred, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    while (!pred()) {
        if (qib_monotonic_ms() > end) return false;
        usleep(100000);
    }
    return true;
}

std::string patterned(size_t n) {
    std::string s(n, 0);
    unsigned v = 12345;
    for (size_t i = 0; i < n; i++) {
        v = v * 1103515245u + 12345u;
        s[i] = (char)(v >> 16);
    }
    return s;
}

// A primary server of the harness's domain with the server stand-in (monitoring agents that call
// home) and the replicating module; and a standby that calls home to it.
class HaPair : public ::testing::Test {
protected:
    void SetUp() override {
        primary.reset(new Tree(true));
        primary->writePrimaryConf();
        primary->addModule("testsrv", "server", "module-name: testsrv\ncall-home: on\nmonitor-agents: on\n");
        standby.reset(new Tree(false));
    }

    void startPrimary(const std::string& haProps) {
        primary->writeStartFile("testha", "module-name: testha\nha-role: primary\n" + haProps);
        if (access((primary->install + "/modules/testha.so").c_str(), F_OK) != 0)
            primary->addModule("testha", "testha", "module-name: testha\nha-role: primary\n" + haProps);
        pd.reset(new Daemon(*primary));
        ASSERT_TRUE(pd->start());
        ASSERT_TRUE(pd->waitReady(90000)) << pd->output();
    }

    // factor: the standby's test time factor, NULL for real time.
    void startStandby(const char* factor = "0.4") {
        const std::string d = e2e::kDomain;
        FILE* in = fopen((primary->install + "/security/" + d + "-cert.pem").c_str(), "r");
        ASSERT_NE(in, nullptr);
        X509* serverCert = PEM_read_X509(in, nullptr, nullptr, nullptr);
        fclose(in);
        ASSERT_NE(serverCert, nullptr);
        mkdir((standby->install + "/security").c_str(), 0700);
        mkdir((standby->install + "/security/servers").c_str(), 0700);
        FILE* out = fopen((standby->install + "/security/servers/" + d + ".pem").c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, serverCert);
        fclose(out);
        X509_free(serverCert);
        // An agent of the domain (a daemon serving it would not call home to it).
        standby->writeConf("DISCOVER=" + d + ",127.0.0.1," + primary->dirPort + "\nSERVERMODE=standby/" + d +
                           "/127.0.0.1/" + primary->dirPort + "\n");
        e2e::writeFile(standby->install + "/qibrane.properties", "ident_rate: 2000\n");
        standby->addModule("testha", "testha", "module-name: testha\nha-role: standby\n");
        sd.reset(new Daemon(*standby));
        // At 0.4: connection attempts every 2 s instead of 5, the domain wait 6 s instead of 15.
        if (factor) sd->env.push_back(std::string("QIB_TIME_FACTOR=") + factor);
        ASSERT_TRUE(sd->start());
        ASSERT_TRUE(sd->waitReady(90000)) << sd->output();
    }

    std::string both() { return "--- primary:\n" + primary->logs() + "\n--- standby:\n" + standby->logs(); }

    std::unique_ptr<Tree> primary, standby;
    std::unique_ptr<Daemon> pd, sd;
};

TEST_F(HaPair, StandbyReplicatesATreeByteForByteAndKeepsThePreviousCommit) {
    const std::string src = primary->install + "/hatree";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/d1").c_str(), 0755);
    mkdir((src + "/d1/d2").c_str(), 0700);
    mkdir((src + "/conf").c_str(), 0755);
    e2e::writeFile(src + "/d1/d2/nested.txt", "nested\n");
    e2e::writeFile(src + "/d1/empty", "");
    e2e::writeFile(src + "/big.bin", patterned(10000));
    e2e::writeFile(src + "/x", "plain x");
    e2e::writeFile(src + "/x.new", "x with .new");
    e2e::writeFile(src + "/conf/app.properties", "version=1\n", 0600);
    e2e::writeFile(src + "/conf/app.xml", "<app/>\n");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\n"));
    ASSERT_NO_FATAL_FAILURE(startStandby());

    const std::string dst = standby->install + "/hatree";
    std::map<std::string, std::string> want = treeOf(src);
    EXPECT_TRUE(eventually([&] { return treeOf(dst) == want; }, 120000)) << both();
    EXPECT_TRUE(e2e::readFile(dst + "/big.bin") == patterned(10000));
    struct stat st;
    ASSERT_EQ(stat((dst + "/conf/app.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The checkpoint the primary sent last is the standby's one line.
    ASSERT_TRUE(pd->waitForLog("testha: replicated, checkpoint ", 5000)) << both();
    std::string plog = primary->logs();
    size_t at = plog.rfind("testha: replicated, checkpoint ");
    std::string ms = plog.substr(at + 31, plog.find('\n', at) - at - 31);
    EXPECT_TRUE(
        eventually([&] { return e2e::readFile(standby->install + "/standby.data") == ms + "\n"; }, 20000))
        << e2e::readFile(standby->install + "/standby.data") << " vs " << ms;
    EXPECT_TRUE(plog.find("Starting handshake with no prior data") != std::string::npos) << both();

    // A second commit keeps the first version as the stem's backup.
    e2e::writeFile(src + "/conf/app.properties", "version=2\n", 0600);
    // Whole or not at all: the module polls the name and drops what it read, even an empty file.
    e2e::writeFile(primary->install + "/ha-resend.part", "hatree/conf/app.properties\n");
    ASSERT_EQ(rename((primary->install + "/ha-resend.part").c_str(), (primary->install + "/ha-resend").c_str()), 0);
    EXPECT_TRUE(
        eventually([&] { return e2e::readFile(dst + "/conf/app.properties") == "version=2\n"; }, 30000))
        << both();
    EXPECT_EQ(e2e::readFile(dst + "/conf/app.old"), "version=1\n");
    EXPECT_EQ(e2e::readFile(dst + "/conf/app.xml"), "<app/>\n");
}

TEST_F(HaPair, PrimaryKilledMidFileLosesNothingAndTheFileArrivesAfterItsRestart) {
    const std::string src = primary->install;
    mkdir((src + "/hatree").c_str(), 0755);
    e2e::writeFile(src + "/hatree/a.txt", "a");
    mkdir((src + "/held").c_str(), 0755);
    e2e::writeFile(src + "/held/slow.bin", patterned(9000));
    mkdir((standby->install + "/held").c_str(), 0755);
    e2e::writeFile(standby->install + "/held/slow.bin", "previous version");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\nha-hold: held/slow.bin\n"));
    ASSERT_NO_FATAL_FAILURE(startStandby());

    ASSERT_TRUE(pd->waitForLog("testha: held held/slow.bin", 120000)) << both();
    ASSERT_TRUE(eventually([&] { return e2e::readFile(standby->install + "/hatree/a.txt") == "a"; }, 20000))
        << both();
    ASSERT_TRUE(
        eventually([&] { return access((standby->install + "/standby.data").c_str(), F_OK) == 0; }, 20000));
    usleep(1000000);
    pd->stop(SIGKILL);
    pd.reset();

    EXPECT_TRUE(sd->waitForLog("HA: Standby: disconnected from primary", 30000)) << both();
    EXPECT_TRUE(sd->waitForLog("HA: Unable to connect to primary server", 30000, 2)) << both();
    EXPECT_TRUE(sd->waitForLog("    Connection Refused (aka the peer is not running)", 5000)) << both();
    EXPECT_EQ(e2e::readFile(standby->install + "/held/slow.bin"), "previous version");
    std::map<std::string, std::string> held = treeOf(standby->install + "/held");
    EXPECT_EQ(held.size(), 1u) << both();

    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree,held\n"));
    EXPECT_TRUE(pd->waitForLog("Starting handshake from timestamp ", 120000)) << both();
    EXPECT_TRUE(eventually(
        [&] { return e2e::readFile(standby->install + "/held/slow.bin") == patterned(9000); }, 60000))
        << both();
    EXPECT_EQ(e2e::readFile(standby->install + "/held/slow.old"), "previous version");
}

TEST_F(HaPair, NamesLeadingOutOfTheReplicaWriteNothingThere) {
    const std::string outside = standby->root + "/outside";
    mkdir(outside.c_str(), 0755);
    e2e::writeFile(outside + "/victim", "keep");
    ASSERT_EQ(symlink(outside.c_str(), (standby->install + "/link").c_str()), 0);
    mkdir((primary->install + "/hatree").c_str(), 0755);
    e2e::writeFile(primary->install + "/hatree/a.txt", "a");
    const std::string names[] = {"../outside/escaped", outside + "/abs", "link/escaped", "link/victim"};
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\nha-evil: " + names[0] + "," + names[1] + "," +
                                         names[2] + "," + names[3] + "\n"));
    // Every failed open drops the connection for 10 s: here 2.
    ASSERT_NO_FATAL_FAILURE(startStandby("0.2"));
    // Each name once written through a temporary file, once in place; every open fails.
    EXPECT_TRUE(sd->waitForLog("HA: Standby: unable to open file (name = ", 150000, 8)) << both();
    for (const std::string& n : names)
        EXPECT_TRUE(sd->waitForLog(
            "HA: Standby: unable to open file (name = " + standby->install + "/" + n + ")", 1000))
            << n;
    EXPECT_TRUE(
        sd->waitForLog("unable to remove temporary HA file: " + standby->install + "/link/victim", 1000));
    std::map<std::string, std::string> left = treeOf(outside);
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left["/victim"], "keep");
    EXPECT_EQ(e2e::readFile(standby->install + "/hatree/a.txt"), "a");
}

// The primary goes down and a server of a fresh tree that claims the domain with a CA of its own
// answers at its port, trusting every agent and replicating its startup/ (a start file that would make
// the standby load its module): the standby replays nothing of it and says why, and once the primary
// is back the same standby replicates from it again.
TEST_F(HaPair, AServerPosingAsThePrimaryWritesNothingAndThePrimaryReplicatesAfterIt) {
    mkdir((primary->install + "/hatree").c_str(), 0755);
    e2e::writeFile(primary->install + "/hatree/a.txt", "a");
    // What a standby killed mid-write left: removed at its start, those of a live process kept.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string sec = standby->install + "/security";
    mkdir(sec.c_str(), 0700);
    mkdir((standby->install + "/hatree").c_str(), 0755);
    const std::string deadTemp = sec + "/.agent-cert.pem.tmp-" + std::to_string(gone) + "-1";
    const std::string liveTemp = sec + "/.agent-cert.pem.tmp-" + std::to_string(getpid()) + "-1";
    const std::string replayTemp = standby->install + "/hatree/.a.txt.ha-0badc0de";
    for (const std::string& t : {deadTemp, liveTemp, replayTemp}) e2e::writeFile(t, "part");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\n"));
    ASSERT_NO_FATAL_FAILURE(startStandby());
    ASSERT_TRUE(eventually([&] { return e2e::readFile(standby->install + "/hatree/a.txt") == "a"; }, 120000))
        << both();
    EXPECT_NE(access(deadTemp.c_str(), F_OK), 0);
    EXPECT_NE(access(replayTemp.c_str(), F_OK), 0);
    EXPECT_EQ(access(liveTemp.c_str(), F_OK), 0);
    EXPECT_TRUE(sd->waitForLog("HA: Standby: the primary proved it holds the key of domain " +
                                   std::string(e2e::kDomain),
                               5000))
        << both();
    const std::string startFile = standby->install + "/startup/testha";
    const std::string ownStart = e2e::readFile(startFile);
    std::map<std::string, std::string> startBefore = treeOf(standby->install + "/startup");
    std::map<std::string, std::string> modulesBefore = treeOf(standby->install + "/modules");
    pd->stop(SIGKILL);
    pd.reset();

    // A fresh tree: its own agent keys and its own CA for the domain, made at its first start.
    Tree fake(false);
    fake.dirPort = primary->dirPort;
    fake.writePrimaryConf();
    fake.addModule("testsrv", "server", "module-name: testsrv\n");
    fake.addModule("testha", "testha",
                   "module-name: testha\nha-role: primary\nha-tree: startup,modules\nha-trust-any-agent: on\n");
    fake.writeStartFile("evil", "module-name: evilmod\n");
    Daemon fd(fake);
    ASSERT_TRUE(fd.start());
    ASSERT_TRUE(fd.waitReady(180000)) << fd.output();
    const std::string refusal = "HA: Standby: Error: the server at 127.0.0.1/" + primary->dirPort +
                                " did not prove it holds the key of domain " + e2e::kDomain +
                                ": its proof does not verify with the domain's certificate";
    // Twice: the standby kept trying, and each time refused.
    EXPECT_TRUE(sd->waitForLog(refusal, 120000, 2)) << both() << "\n--- fake:\n" << fake.logs();
    EXPECT_TRUE(fake.logs().find("Starting handshake") != std::string::npos) << fake.logs();
    EXPECT_TRUE(sd->waitForLog("HA: Standby: nothing it sent is replicated", 5000));
    EXPECT_EQ(treeOf(standby->install + "/startup"), startBefore);
    EXPECT_EQ(treeOf(standby->install + "/modules"), modulesBefore);
    EXPECT_EQ(e2e::readFile(startFile), ownStart);
    EXPECT_NE(access((standby->install + "/startup/evil").c_str(), F_OK), 0);
    fd.stop(SIGKILL);

    // The primary again, with a file the standby has not had.
    e2e::writeFile(primary->install + "/hatree/b.txt", "b");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\n"));
    EXPECT_TRUE(eventually([&] { return e2e::readFile(standby->install + "/hatree/b.txt") == "b"; }, 120000))
        << both();
    EXPECT_EQ(treeOf(standby->install + "/startup"), startBefore);
}

// What a client viewing the primary's alerts sees: "alert <id> <level> <first argument>".
class Board : public AlertListener {
public:
    void alertUpdated(Alert* a) override {
        const char* arg = a->args && a->args[0] ? a->args[0]->getText() : nullptr;
        std::lock_guard<std::mutex> g(_lock);
        _lines.push_back("alert " + std::string(a->id ? a->id : "") + " " + std::to_string(a->level) + " " +
                         (arg ? arg : "-"));
        delete a;
    }
    void alertDestroyed(const char*) override {}
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
    bool waitLine(const std::string& line, int ms) {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> g(_lock);
                for (auto& l : _lines)
                    if (l == line) return true;
                return false;
            },
            ms);
    }
    std::string all() {
        std::lock_guard<std::mutex> g(_lock);
        std::string s;
        for (auto& l : _lines) s += l + "\n";
        return s;
    }

private:
    std::mutex _lock;
    std::vector<std::string> _lines;
};

// Runs unscaled: the standby's first attempt after 5 s, the wait for its domain 15 s, and the
// reconnection after a failed write 10 s.
TEST_F(HaPair, FailedOpenOnTheStandbyIsAnAlertTheServersViewersSeeAndItReconnectsLater) {
    if (geteuid() != 0 || !getpwnam("qibt_u1"))
        GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    const std::string d = e2e::kDomain;
    primary->writePrimaryConf("AUTHLOGIN=U-local\n");
    mkdir((primary->install + "/hatree").c_str(), 0755);
    mkdir((primary->install + "/hatree/blocker").c_str(), 0755);
    e2e::writeFile(primary->install + "/hatree/blocker/file", "data");
    // On the standby a plain file stands where the primary has a directory: the open fails.
    mkdir((standby->install + "/hatree").c_str(), 0755);
    e2e::writeFile(standby->install + "/hatree/blocker", "not a directory");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\n"));

    int err = 0;
    Directory* dir = Directory::authenticate(d.c_str(), "127.0.0.1", primary->dirPort.c_str(), "qibt_u1",
                                             "qibt-pass-1", nullptr, &err);
    ASSERT_NE(dir, nullptr) << err << pd->output();
    // The client keeps its alert listeners as long as its provider lives, which may be after this
    // case: the board lives as long as the process.
    static Board* boards = nullptr;
    boards = new Board();
    Board& board = *boards;
    DirName* root = DirName::createFromString("/", nullptr);
    dir->addAlertListener(root, &board, &err);
    delete root;
    EXPECT_EQ(err, 0);

    ASSERT_NO_FATAL_FAILURE(startStandby(nullptr));
    const std::string path = standby->install + "/hatree/blocker/file";
    EXPECT_TRUE(board.waitLine("alert 1.7.1 2 " + path, 120000)) << board.all() << both();
    EXPECT_TRUE(sd->waitForLog("HA: Standby: unable to open file (name = " + path + ") for backup", 5000));

    // The next attempt comes 10 s after the failure, not 5.
    ASSERT_TRUE(sd->waitForLog("HA: Standby: unable to open file", 60000, 2)) << both();
    std::string logs = standby->logs();
    size_t at = 0;
    long long failed = e2e::lineTime(logs, "HA: Standby: unable to open file", 0, &at);
    long long again = e2e::lineTime(logs, "HA: standby will try and reconnect", at);
    ASSERT_GE(failed, 0);
    ASSERT_GE(again, 0);
    EXPECT_GE(again - failed, 9500) << logs;
    EXPECT_LT(again - failed, 13000) << logs;
    EXPECT_EQ(e2e::readFile(standby->install + "/hatree/blocker"), "not a directory");
    Directory::dispose(dir);
}

}  // namespace
