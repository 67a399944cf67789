// Modules of a running qibraned: Java modules through the Java support module, the file systems
// modules register, and the control points that file-transfer children hand to the daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "directory/dir.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/tests/ftserv_fixture.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/fslog.h"
#include "tests/support/waits.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(JavaModules, StartThroughTheJavaSupportModuleAndModulesReachTheirInterface) {
    Tree t;
    t.writeConf();
    // Not a plain file name: it only goes to the Java support module.
    t.addModule("mod-java", "j1", "java-module-name: com.example/First\njava-marker: m1\n");
    t.addModule("testmod", "both", "module-name: testmod\njava-module-name: not.Started\n");
    t.addModule(
        "testsrv", "srv",
        "module-name: testsrv\nmodule-api: on\njava-module: api.Module\nrun-class: com.example.Run\n");
    t.writeStartFile("neither", "java-marker: m2\n");
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(60000)) << d.output();
    std::string out = d.output();
    const char* lines[] = {
        "mod-java: moduleMain",
        "mod-java: startJavaModule com.example/First, java-marker = m1",
        "mod-java: startJavaModule api.Module",
        "mod-java: runJavaClass com.example.Run",
        "testmod: moduleMain, module-name = testmod",
        "testsrv: qfs ep-a found",
        "testsrv: qfs ep-b missing",
        "testsrv: qfs ep-c found",
    };
    for (const char* l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    EXPECT_EQ(count(out, "loading Java Support"), 1u) << out;
    EXPECT_EQ(out.find("not.Started"), std::string::npos) << out;
    EXPECT_NE(
        out.find("Error: no 'module-name' or 'java-module-name' found in " + t.install + "/startup/neither"),
        std::string::npos)
        << out;
    EXPECT_EQ(e2e::exitCode(d.stop(SIGTERM)), 0);
}

TEST(JavaModules, NoVirtualMachineIsLoggedOnceAndStartsNoJavaModule) {
    Tree t;
    t.writeConf();
    t.addModule("mod-java", "j1", "java-module-name: first\n");
    t.writeStartFile("j2", "java-module-name: second\n");
    Daemon d(t);
    d.env.push_back("MOD_JAVA_FAIL=1");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(60000)) << d.output();
    std::string out = d.output();
    EXPECT_EQ(count(out, "A Java VM could not be started"), 1u) << out;
    EXPECT_EQ(count(out, "loading Java Support"), 1u) << out;
    EXPECT_EQ(out.find("mod-java: startJavaModule"), std::string::npos) << out;
    EXPECT_EQ(e2e::exitCode(d.stop(SIGTERM)), 0);
}

// ---------------------------------------------------------------- control points

Bytes recvStart(const std::string& dest, const std::string& source) {
    return cmd(FT_RECV_START) + str(dest) + boolean(false) + str(source) + str("");
}

Bytes fileEntry(const std::string& content) {
    return i32(FT_RECV_PART2) + nul() + i32(0100644) + i64((long long)content.size()) + i64(0) + nul() +
           deflated(content);
}

// The principal as the codec writes it.
Bytes principalBytes(const Principal* p) {
    Message m(1);
    m.writeObject(OBJ_PRINCIPAL_ALT_ID, p);
    m.switchToRead();
    int ignored = 0;
    char* buf = nullptr;
    size_t len = 0;
    if (m.readOpaqueObjectField(-1, &ignored, &buf, &len) != 0) return Bytes();
    Bytes b(buf, buf + len);
    MessageBase::freeOpaqueObjectBuffer(buf);
    return b;
}

class DaemonControlPoints : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::haveTestUser())
            GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
        startComsThread();
        Directory::init();
        NetClientSPI::install();
        tree.reset(new Tree());
        tree->writePrimaryConf("AUTHLOGIN=U-local\n");
        tree->addModule("testsrv", "testsrv", "module-name: testsrv\n");
        struct passwd* pw = getpwnam(e2e::kUser);
        dest = tree->root + "/files";
        mkdir(dest.c_str(), 0755);
        ASSERT_EQ(chown(dest.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    void TearDown() override {
        if (dir) Directory::dispose(dir);
        daemon.reset();
        tree.reset();
    }

    void start(const std::vector<std::string>& env = {}) {
        daemon.reset(new Daemon(*tree));
        daemon->env = env;
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitReady(120000)) << daemon->output();
    }

    // What a client saw of one versioned install.
    struct Outcome {
        bool acknowledged = false;  // FT_ACK_COMPLETE came
        std::string output;         // the FT_OUTPUT texts
        std::string error;          // the text of another reply
        // Success as the client sees it: installed, and no word that the record is missing.
        bool toldSuccess() const {
            return acknowledged && output.find("Unable to record control point") == std::string::npos;
        }
    };

    // One versioned install of the file "f" through a stream of the daemon's file-transfer port.
    Outcome attempt(const std::string& key, int number, const std::string& content) {
        Outcome o;
        FtClient c;
        Pki id{dir->cert, dir->key};
        EXPECT_TRUE(c.connect(atoi(tree->ftPort.c_str()), &id));
        std::unique_ptr<Principal> p(Principal::createFromCertificate(dir->cert));
        EXPECT_NE(p, nullptr);
        if (!p) return o;
        Bytes principal = principalBytes(p.get());
        EXPECT_FALSE(principal.empty());
        c.send(i32(FT_STREAM_TYPE) + i32(2) + principal + i32(1) + endpointNull() + cmd(FT_VERSIONINFO) +
               str("app") + str(key) + i32(number) + i32(4) + recvStart(dest, "f") + fileEntry(content) +
               i32(FT_RECV_END) + cmd(FT_INSTALL_FILE) + cmd(FT_MARK_COMPLETE));
        for (;;) {
            Reply r = c.next();
            if (r.word == FT_OUTPUT && !r.items.empty()) o.output += r.items[0].s;
            if (r.word == FT_OUTPUT) continue;
            o.acknowledged = r.word == FT_ACK_COMPLETE;
            if (!o.acknowledged)
                o.error = std::to_string(r.word) + (r.items.size() >= 4 ? " " + r.items[3].s : "");
            break;
        }
        if (o.acknowledged) {
            c.send(cmd(FT_QUIT));
            EXPECT_EQ(c.next().raw, i32(FT_QUIT_ACK));
            c.send(cmd(FT_QUIT_ACK));
        }
        return o;
    }

    void install(const std::string& key, int number, const std::string& content) {
        Outcome o = attempt(key, number, content);
        ASSERT_TRUE(o.acknowledged) << o.error << "\n" << tree->logs();
        EXPECT_NE(o.output.find("installing: f"), std::string::npos) << o.output;
        EXPECT_TRUE(o.toldSuccess()) << o.output;
    }

    void authenticate() {
        int err = 0;
        dir = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), e2e::kUser,
                                      e2e::kPassword, nullptr, &err);
        ASSERT_NE(dir, nullptr) << err << "\n" << daemon->output();
    }

    // Waits (at most 15 s, stretched for the machine) until the store file holds a record of key;
    // the store as read then.
    std::unique_ptr<ControlPointInfo> waitForKey(const std::string& key) {
        std::string store = tree->install + "/controlpoints";
        std::unique_ptr<ControlPointInfo> info;
        for (long long end = qib_monotonic_ms() + testwait::ms(15000); qib_monotonic_ms() < end;) {
            info.reset(new ControlPointInfo(store.c_str()));
            for (ControlPointRecord* r = info->head; r; r = r->next)
                if (key == r->key) return info;
            usleep(100000);
        }
        return info;
    }

    std::unique_ptr<Tree> tree;
    std::unique_ptr<Daemon> daemon;
    Directory* dir = nullptr;
    std::string dest;
};

TEST_F(DaemonControlPoints, VersionedInstallIsInTheStoreAfterARestart) {
    // The shim only logs: each save of the store must reach the disk before the child hears of it.
    std::string fsLog = tree->root + "/fs.log";
    start(e2e::killShimEnv("", "", fsLog));
    if (HasFatalFailure()) return;
    authenticate();
    if (HasFatalFailure()) return;

    install("k1", 3, "one");
    if (HasFatalFailure()) return;
    EXPECT_EQ(e2e::readFile(dest + "/f"), "one");
    std::unique_ptr<ControlPointInfo> info = waitForKey("k1");
    ASSERT_NE(info->head, nullptr) << tree->logs();
    std::string guid = info->head->guid;
    EXPECT_STREQ(info->head->name, "app");
    EXPECT_EQ(info->head->number1, 3);
    EXPECT_EQ(info->head->number2, 4);
    ASSERT_NE(info->head->files, nullptr);
    EXPECT_STREQ(info->head->files->name, "f");
    EXPECT_EQ(std::string(info->head->files->path), dest);
    fslog::Renames saves = fslog::renamesOnto(e2e::readFile(fsLog), "controlpoints");
    EXPECT_EQ(saves.count, 1) << e2e::readFile(fsLog);
    EXPECT_TRUE(saves.unsynced.empty()) << e2e::readFile(fsLog);

    // The restarted daemon starts from the store: its next install joins the first.
    EXPECT_EQ(e2e::exitCode(daemon->stop(SIGTERM)), 0);
    start();
    if (HasFatalFailure()) return;
    install("k2", 5, "two");
    if (HasFatalFailure()) return;
    info = waitForKey("k2");
    ASSERT_NE(info->head, nullptr);
    EXPECT_STREQ(info->head->key, "k2");
    ControlPointRecord* first = info->findByGuid(guid.c_str());
    ASSERT_NE(first, nullptr) << e2e::readFile(tree->install + "/controlpoints");
    EXPECT_STREQ(first->key, "k1");
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(e2e::exitCode(daemon->stop(SIGTERM)), 0);
}

// The daemon dies at the store's rename, as a kill -9 or a power cut would there: the client is not
// told that the install was recorded, or the record is in the store a restart loads.
TEST_F(DaemonControlPoints, DaemonKilledAtTheStoresRenameTellsNoSuccessItCannotKeep) {
    start(e2e::killShimEnv("rename:controlpoints", tree->root + "/killed"));
    if (HasFatalFailure()) return;
    authenticate();
    if (HasFatalFailure()) return;
    Outcome o = attempt("k1", 3, "one");
    int status = daemon->waitExit(20000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n"
                                                                                    << daemon->output();
    ControlPointInfo info((tree->install + "/controlpoints").c_str());
    bool kept = false;
    for (ControlPointRecord* r = info.head; r; r = r->next) kept = kept || std::string("k1") == r->key;
    EXPECT_TRUE(!o.toldSuccess() || kept) << "acknowledged without the record\n"
                                          << o.output << "\n"
                                          << tree->logs();
    // Killed before the rename: the file the restart loads never held it.
    EXPECT_FALSE(kept);
}

// A store the daemon cannot write (a directory holds its name): the install stands and the client
// hears that its control point is not recorded.
TEST_F(DaemonControlPoints, StoreThatCannotBeSavedIsReportedToTheClient) {
    ASSERT_EQ(mkdir((tree->install + "/controlpoints").c_str(), 0700), 0);
    start();
    if (HasFatalFailure()) return;
    authenticate();
    if (HasFatalFailure()) return;
    Outcome o = attempt("k1", 3, "one");
    ASSERT_TRUE(o.acknowledged) << o.error << "\n" << tree->logs();
    EXPECT_EQ(e2e::readFile(dest + "/f"), "one");
    EXPECT_NE(o.output.find("Unable to record control point "), std::string::npos) << o.output;
    EXPECT_TRUE(daemon->waitForLog("Warning: unable to save control points to " + tree->install, 5000))
        << tree->logs();
    EXPECT_EQ(e2e::exitCode(daemon->stop(SIGTERM)), 0);
}

}  // namespace
