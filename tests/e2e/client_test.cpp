// A client program against a running primary qibraned: docs/cpp-client.md's example program run as written,
// and executes on a host reached by its host name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/exec.h"
#include "directory/future.h"
#include "runtime/sem.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using e2e::kPassword;
using e2e::kUser;

// The exec-dir thread's tick in this process, scaled up so that an execute that waited for a tick
// cannot pass for one that went out at once.
const double kSlowTick = 4;  // 10 s

class ClientE2E : public e2e::LoginSuite<ClientE2E> {
public:
    static void SetUpTestSuite() {
        _execTimeFactor = kSlowTick;
        startSuite("module-name: testsrv\n", nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        LoginSuite::TearDownTestSuite();
        _execTimeFactor = 1.0;
    }

protected:
    // The example program's run with these arguments after user and password.
    e2e::RunResult runExample(const char* password, const std::vector<std::string>& rest) {
        std::vector<std::string> cmd = {QIB_EXAMPLE_CLIENT, kUser, password};
        cmd.insert(cmd.end(), rest.begin(), rest.end());
        return e2e::runProgram(cmd, 120000);
    }

    std::string host() const { return "//temp:hostname=127.0.0.1,port=" + tree->dirPort; }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ClientE2E, ExampleProgramRunsEveryStep) {
    std::string src = tree->root + "/hello.txt";
    e2e::writeFile(src, "hello from the example\n");
    std::string drop = tree->root + "/drop";
    ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
    struct passwd* pw = getpwnam(kUser);
    ASSERT_EQ(chown(drop.c_str(), pw->pw_uid, pw->pw_gid), 0);

    e2e::RunResult r = runExample(kPassword, {tree->dirPort, tree->ftPort, src, drop, e2e::kDomain});
    EXPECT_EQ(e2e::exitCode(r.status), 0) << r.out << r.err;
    for (const std::string& line : {std::string("logged in to ") + e2e::kDomain + " as " + kUser, std::string("list /: auth"),
                                    "list " + host() + ": filesystem nativeGroup nativeUser",
                                    std::string("found nativeUser:name=\"") + kUser + "\"",
                                    std::string("agent-version qibrane-"), std::string("getVersion qibrane-"),
                                    "copied " + src + " to " + drop})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out << r.err;
    EXPECT_EQ(e2e::readFile(drop + "/hello.txt"), "hello from the example\n");
}

// Processes still running from the tree under root: their working folder is in it, or their command
// line names it.
std::vector<int> processesOfTree(const std::string& root) {
    std::vector<int> pids;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            int pid = atoi(e->d_name);
            if (pid <= 0 || pid == getpid()) continue;
            std::string proc = std::string("/proc/") + e->d_name;
            char cwd[4096];
            ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
            std::string where = n > 0 ? std::string(cwd, n) : "";
            std::string cmd = e2e::readFile(proc + "/cmdline");
            if (where.compare(0, root.size(), root) == 0 || contains(cmd, root)) pids.push_back(pid);
        }
        closedir(d);
    }
    return pids;
}

// A daemon started by hand from the folder above its tree, its -conf relative to that folder, in the
// foreground and in daemon mode: it changes into its install folder once it read the file, and the
// working child of its watchdog and its transfer children still find it. Its stop leaves no process.
TEST_F(ClientE2E, ADaemonStartedWithARelativeConfCopiesFiles) {
    struct Mode {
        const char* name;
        bool foreground;
    } modes[] = {{"foreground", true}, {"daemon mode", false}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        e2e::Tree t;
        t.writePrimaryConf("AUTHLOGIN=U-local\n");
        t.addModule("testsrv", "testsrv", "module-name: testsrv\n");
        // In daemon mode the watchdog stays attached (-ld), so that its end can be waited for.
        e2e::Daemon d(t, m.foreground ? std::vector<std::string>{} : std::vector<std::string>{"-ld"});
        d.foreground = m.foreground;
        d.workDir = t.root;
        ASSERT_EQ(t.conf.compare(0, t.root.size() + 1, t.root + "/"), 0) << t.conf;
        d.confArg = t.conf.substr(t.root.size() + 1);
        ASSERT_TRUE(d.start());
        if (m.foreground) {
            ASSERT_TRUE(d.waitReady(120000)) << d.output();
        } else {
            ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << t.logs() << d.output();
            e2e::stretchLoginWait();
        }
        std::string src = t.root + "/hello.txt";
        e2e::writeFile(src, "hello through a relative -conf\n");
        std::string drop = t.root + "/drop";
        ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
        struct passwd* pw = getpwnam(kUser);
        ASSERT_EQ(chown(drop.c_str(), pw->pw_uid, pw->pw_gid), 0);

        e2e::RunResult r = runExample(kPassword, {t.dirPort, t.ftPort, src, drop, e2e::kDomain});
        EXPECT_EQ(e2e::exitCode(r.status), 0) << r.out << r.err << d.output();
        EXPECT_TRUE(contains(r.out, "logged in to ")) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "copied " + src + " to " + drop)) << r.out << r.err;
        EXPECT_EQ(e2e::readFile(drop + "/hello.txt"), "hello through a relative -conf\n");
        EXPECT_FALSE(contains(d.output(), "Unable to read config")) << d.output();

        EXPECT_EQ(e2e::exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs() << d.output();
        // Helpers see their parent gone within a moment; a bounded wait for them.
        std::vector<int> left = processesOfTree(t.root);
        for (int waited = 0, bound = testwait::ms(10000); !left.empty() && waited < bound; waited += 100) {
            usleep(100000);
            left = processesOfTree(t.root);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first "
                                  << (left.empty() ? 0 : left[0]) << "\n"
                                  << t.logs();
        for (int pid : left) kill(pid, SIGKILL);
    }
}

TEST_F(ClientE2E, ExampleProgramReportsRefusedLogins) {
    struct Case {
        const char* password;
        const char* domain;
        const char* err;
    } cases[] = {{"wrong-password", e2e::kDomain, "login: error 20 ("},
                 {kPassword, "other.domain", "login: error 32 (Not configured as a server)"}};
    for (const Case& c : cases) {
        e2e::RunResult r = runExample(c.password, {tree->dirPort, tree->ftPort, "/nonexistent", "/tmp", c.domain});
        EXPECT_EQ(e2e::exitCode(r.status), 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(contains(r.out, "logged in")) << r.out;
    }
}

TEST_F(ClientE2E, ExampleProgramReportsTheTransfersOwnError) {
    std::string src = tree->root + "/hello.txt";
    e2e::writeFile(src, "hello\n");
    std::string missing = tree->root + "/no-such-source";
    // A port nothing listens on.
    std::string wrongPort = e2e::freePort();
    struct Case {
        std::string file;
        std::string dir;
        std::string err;
        std::string ftPort;
    } cases[] = {
        // Found before anything is sent, with the system's error.
        {missing, "/tmp", "transfer: job: Unable to stat: " + missing + " [1] (2) No such file or directory\n",
         tree->ftPort},
        // The server's verdict.
        {src, tree->root + "/no-such-dir", "transfer: job: Destination directory does not exist\n", tree->ftPort},
        // A wrong file-transfer port: the system's cause, once.
        {src, "/tmp", "transfer: " + src + ": Unable to connect: Connection refused\n", wrongPort},
    };
    for (const Case& c : cases) {
        e2e::RunResult r = runExample(kPassword, {tree->dirPort, c.ftPort, c.file, c.dir, e2e::kDomain});
        EXPECT_EQ(e2e::exitCode(r.status), 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_FALSE(contains(r.err, "error 28")) << r.err;
        EXPECT_FALSE(contains(r.out, "copied")) << r.out;
    }
}

// Each execute on a "//temp:" name opens a new link to that host; its request goes out once the link
// is up, not at the exec-dir thread's next tick.
TEST_F(ClientE2E, ExecutesOnAHostNameGoOutOnceTheLinkIsUp) {
    std::unique_ptr<DirName> name(DirName::createFromString(host().c_str(), nullptr));
    ASSERT_NE(name, nullptr);
    Any* args[] = {nullptr};
    for (const char* which : {"first", "later"}) {
        long long t0 = qib_monotonic_ms();
        FutureResult* r = dir->execute(name.get(), nullptr, "getVersion", args);
        ASSERT_TRUE(r->waitComplete(30000)) << which;
        long long ms = qib_monotonic_ms() - t0;
        EXPECT_EQ(r->errorCode, 0) << which;
        ASSERT_NE(r->value, nullptr) << which;
        EXPECT_TRUE(contains(r->value->getText() ? r->value->getText() : "", "qibrane-")) << which;
        FutureResult::destroy(r);
        printf("%s execute: %lld ms\n", which, ms);
        EXPECT_LT(ms, 4000) << which << " execute waited for the tick";
    }
}

}  // namespace
