// Modules of a running qibraned: Java modules through the Java support module, the file systems
// modules register, and the control points that file-transfer children hand to the daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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

    void start() {
        daemon.reset(new Daemon(*tree));
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(daemon->waitReady(120000)) << daemon->output();
    }

    // One versioned install of the file "f" through a stream of the daemon's file-transfer port.
    void install(const std::string& key, int number, const std::string& content) {
        FtClient c;
        Pki id{dir->cert, dir->key};
        ASSERT_TRUE(c.connect(atoi(tree->ftPort.c_str()), &id));
        std::unique_ptr<Principal> p(Principal::createFromCertificate(dir->cert));
        ASSERT_NE(p, nullptr);
        Bytes principal = principalBytes(p.get());
        ASSERT_FALSE(principal.empty());
        c.send(i32(FT_STREAM_TYPE) + i32(2) + principal + i32(1) + endpointNull() + cmd(FT_VERSIONINFO) +
               str("app") + str(key) + i32(number) + i32(4) + recvStart(dest, "f") + fileEntry(content) +
               i32(FT_RECV_END) + cmd(FT_INSTALL_FILE) + cmd(FT_MARK_COMPLETE));
        std::string output;
        for (;;) {
            Reply r = c.next();
            if (r.word == FT_OUTPUT && !r.items.empty()) output += r.items[0].s;
            if (r.word == FT_OUTPUT) continue;
            ASSERT_EQ(r.word, FT_ACK_COMPLETE) << (r.items.size() >= 4 ? r.items[3].s : "") << "\n"
                                               << tree->logs();
            break;
        }
        EXPECT_NE(output.find("installing: f"), std::string::npos) << output;
        c.send(cmd(FT_QUIT));
        EXPECT_EQ(c.next().raw, i32(FT_QUIT_ACK));
        c.send(cmd(FT_QUIT_ACK));
    }

    // Waits (at most 15 s) until the store file holds a record of key; the store as read then.
    std::unique_ptr<ControlPointInfo> waitForKey(const std::string& key) {
        std::string store = tree->install + "/controlpoints";
        std::unique_ptr<ControlPointInfo> info;
        for (int i = 0; i < 150; i++) {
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
    start();
    if (HasFatalFailure()) return;
    int err = 0;
    dir = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), e2e::kUser,
                                  e2e::kPassword, nullptr, &err);
    ASSERT_NE(dir, nullptr) << err << "\n" << daemon->output();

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

}  // namespace
