// The per-user proxy child run as the daemon would run it: its end when the request pipe closes,
// when its parent dies, and when its start file names no module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/stacks.h"

using namespace e2e;

namespace {

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int waitMs(pid_t pid, int ms) {
    for (long long end = nowMs() + ms; nowMs() < end; usleep(20000)) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
    }
    teststacks::print(pid, "did not end within " + std::to_string(ms) + " ms");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The proxy command line of a daemon started with -conf, serving the pipes (request, reply).
pid_t startProxy(Tree& t, const std::string& startFile, int request, int reply) {
    std::vector<std::string> args = {"qibrane-proxy", "-conf",
                                     t.conf,          "-proxy",
                                     startFile,       std::to_string(request) + "/" + std::to_string(reply)};
    std::string exe = t.install + "/bin/qibraned";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(t.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        // Only its own pipe ends reach the child, as the daemon hands them on.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != request && fd != reply) close(fd);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

struct Pipes {
    int request[2];
    int reply[2];
    Pipes() {
        if (pipe(request) != 0 || pipe(reply) != 0) perror("pipe");
    }
    ~Pipes() {
        for (int fd : {request[0], request[1], reply[0], reply[1]})
            if (fd >= 0) close(fd);
    }
    // The daemon's ends stay here; the child's are closed once it runs.
    void parentSide() {
        close(request[0]);
        close(reply[1]);
        request[0] = reply[1] = -1;
    }
};

class ProxyChild : public ::testing::Test {
protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        t.writeConf();
        t.addModule("testnative", "native", "native-module-name: testnative\nclasses: none\n");
    }
    Tree t;
};

TEST_F(ProxyChild, EndsWith0WhenTheRequestPipeCloses) {
    Pipes p;
    pid_t pid = startProxy(t, t.install + "/startup/native", p.request[0], p.reply[1]);
    ASSERT_GT(pid, 0);
    p.parentSide();
    Daemon watch(t);
    ASSERT_TRUE(watch.waitForLog("loading proxy module: testnative", 60000)) << t.logs() << readFile(t.out);
    close(p.request[1]);
    p.request[1] = -1;
    int st = waitMs(pid, 20000);
    EXPECT_EQ(exitCode(st), 0) << t.logs();
}

TEST_F(ProxyChild, EndsWith3SoonAfterItsParentDies) {
    Pipes p;
    int childPipe[2];
    ASSERT_EQ(pipe(childPipe), 0);
    // A stand-in daemon starts the proxy, says which pid it got, and is then killed.
    pid_t parent = fork();
    if (parent == 0) {
        pid_t pid = startProxy(t, t.install + "/startup/native", p.request[0], p.reply[1]);
        if (write(childPipe[1], &pid, sizeof pid) != (ssize_t)sizeof pid) _exit(1);
        for (;;) pause();
    }
    pid_t proxy = 0;
    ASSERT_EQ(read(childPipe[0], &proxy, sizeof proxy), (ssize_t)sizeof proxy);
    close(childPipe[0]);
    close(childPipe[1]);
    Daemon watch(t);
    ASSERT_TRUE(watch.waitForLog("loading proxy module: testnative", 60000)) << t.logs() << readFile(t.out);
    long long killedAt = nowMs();
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
    int st = waitMs(proxy, 10000);
    EXPECT_EQ(exitCode(st), 3) << t.logs();
    EXPECT_LT(nowMs() - killedAt, 3500);
    EXPECT_NE(t.logs().find("Proxy: parent seems to have exited"), std::string::npos);
}

TEST_F(ProxyChild, StartFileWithoutModuleEndsCleanly) {
    Pipes p;
    t.writeStartFile("plain", "module-name: other\n");
    pid_t pid = startProxy(t, t.install + "/startup/plain", p.request[0], p.reply[1]);
    ASSERT_GT(pid, 0);
    p.parentSide();
    int st = waitMs(pid, 60000);
    EXPECT_EQ(exitCode(st), 0) << t.logs();
    EXPECT_NE(t.logs().find("Error: no 'native-module-name' found in " + t.install + "/startup/plain"),
              std::string::npos)
        << t.logs();
}

// The proxy child reads its start file and loads the module it names under the daemon's own rules:
// a start file other users may change, or one with a second name (another user's, made for a file he
// may not read), is not read, and a name that is no file name inside modules/ (an empty one among
// them) is not loaded.
TEST_F(ProxyChild, AStartFileOrModuleNameTheDaemonWouldRefuseIsNotUsed) {
    struct Row {
        const char* what;
        const char* body;
        mode_t mode;
        const char* said;
        bool secondName = false;
    } rows[] = {
        {"an empty module name", "native-module-name: \nclasses: none\n", 0644,
         "can't load module. dlopen() failed: bad module name"},
        {"a module name out of modules/", "native-module-name: ../testnative\nclasses: none\n", 0644,
         "can't load module. dlopen() failed: bad module name"},
        {"a start file all may write", "native-module-name: testnative\nclasses: none\n", 0666,
         "users other than its owner may write it"},
        {"a start file with a second name", "native-module-name: testnative\nclasses: none\n", 0644,
         "it is a file with 2 links", true},
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    int n = 0;
    for (const Row& r : rows) {
        std::string name = "refused" + std::to_string(n++);
        t.writeStartFile(name, r.body);
        std::string path = t.install + "/startup/" + name;
        ASSERT_EQ(chmod(path.c_str(), r.mode), 0) << r.what;
        if (r.secondName) {
            ASSERT_EQ(link(path.c_str(), (t.install + "/" + name + ".second").c_str()), 0) << r.what;
        }
        size_t before = count(t.logs(), r.said);
        Pipes p;
        pid_t pid = startProxy(t, path, p.request[0], p.reply[1]);
        ASSERT_GT(pid, 0);
        p.parentSide();
        // Nothing to serve: a proxy that did load a module ends when the request pipe closes.
        close(p.request[1]);
        p.request[1] = -1;
        int st = waitMs(pid, 60000);
        EXPECT_EQ(exitCode(st), 0) << r.what << ": " << t.logs();
        EXPECT_EQ(count(t.logs(), r.said), before + 1) << r.what << ": " << t.logs();
    }
}

}  // namespace
