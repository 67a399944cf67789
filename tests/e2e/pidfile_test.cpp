// The watchdog's pid file after a crash: a file no running daemon holds is taken over whatever pid it
// names (the daemon's own pid again after a restart in a new pid namespace, or another program's),
// and a start that meets a running daemon says so to its starter and fails before it detaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/waits.h"

using namespace e2e;

namespace {

const char* kScaled = "QIB_TIME_FACTOR=0.05";
const char* kReady = " --- Qibrane is up and ready --- ";
const char* kUnshare = "/usr/bin/unshare";
const char* kRefused = "\nError: The pid file indicates that qibrane may already be running.\n";

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Waits at most ms until the tree's logs hold the ready line count times; false as soon as pid
// (a child of this process, left unreaped) has ended, with its exit code, or -1 after a signal, in
// *code.
bool readyOrEnded(const Tree& t, int count, pid_t pid, int* code, int ms) {
    for (long long end = nowMs() + testwait::ms(ms); nowMs() < end; usleep(50000)) {
        if (countOf(t.logs(), kReady) >= count) return true;
        siginfo_t si = {};
        if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
            *code = si.si_code == CLD_EXITED ? si.si_status : -1;
            return false;
        }
    }
    return false;
}

// Kills a daemon of this test with its working child, whatever a failed step left running.
void killDaemon(pid_t watchdog) {
    if (watchdog <= 0) return;
    std::vector<std::pair<int, std::string>> kids = childrenOf(watchdog);
    kill(watchdog, SIGKILL);
    for (auto& kid : kids) kill(kid.first, SIGKILL);
}

// Kills a working child a failed step left behind.
struct ChildGuard {
    ~ChildGuard() {
        if (pid > 0) kill(pid, SIGKILL);
    }
    pid_t pid = 0;
};

// Reaps the child pid, waiting at most ms; its wait status, or -1.
int reapWithin(pid_t pid, int ms) {
    int st = -1;
    for (long long end = nowMs() + ms; nowMs() < end; usleep(20000)) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -1;
    }
    return -1;
}

// Starts d, made with -ld, as a watchdog in this process's session and waits for its ready line;
// child then guards its working child.
::testing::AssertionResult startAttached(Daemon& d, const Tree& t, ChildGuard& child) {
    d.foreground = false;
    d.env = {kScaled};
    if (!d.start()) return ::testing::AssertionFailure() << "the daemon did not start";
    int st = -1;
    if (!readyOrEnded(t, 1, d.pid(), &st, 120000))
        return ::testing::AssertionFailure() << "ended with exit code " << st << "\n"
                                             << t.logs() << d.output();
    std::vector<std::pair<int, std::string>> kids = childrenOf(d.pid());
    if (kids.size() != 1) return ::testing::AssertionFailure() << kids.size() << " working children";
    child.pid = kids[0].first;
    return ::testing::AssertionSuccess();
}

// Runs "qibraned -ld" of the tree as the first process of a new pid namespace, the way a container
// starts it: the unshare process that waits for it, or -1.
pid_t startInNewPidNamespace(const Tree& t) {
    int out = open(t.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    std::vector<std::string> args = {kUnshare, "--pid", "--fork", "--mount-proc", t.install + "/bin/qibraned",
                                     "-ld",    "-conf", t.conf};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        setpgid(0, 0);
        putenv(const_cast<char*>(kScaled));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// The namespace's first process: the only child of its unshare process.
pid_t namespaceInit(pid_t unshare) {
    std::vector<std::pair<int, std::string>> kids = childrenOf(unshare);
    return kids.size() == 1 ? kids[0].first : -1;
}

// A pid namespace of the test: its unshare process, whose end, forced at the end of the scope,
// ends every process in it.
struct Namespace {
    ~Namespace() {
        if (unshare <= 0) return;
        killDaemon(namespaceInit(unshare));
        reapWithin(unshare, 30000);
    }
    pid_t unshare = -1;
};

// A container restart: the daemon is killed with its pid namespace and started in a new one, where
// it has the same pid as the one its pid file names. That pid is its own, not a running daemon's.
TEST(PidFile, DaemonKilledWithItsPidNamespaceStartsAgainWithTheSamePid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a pid namespace";
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "needs " << kUnshare << " to make a pid namespace";
    RunResult probe = runProgram({kUnshare, "--pid", "--fork", "--mount-proc", "/bin/true"}, 30000);
    if (exitCode(probe.status) != 0) GTEST_SKIP() << "this host makes no pid namespace: " << probe.err;
    Tree t;
    t.writeConf();
    Namespace first;
    first.unshare = startInNewPidNamespace(t);
    ASSERT_GT(first.unshare, 0);
    int st = -1;
    ASSERT_TRUE(readyOrEnded(t, 1, first.unshare, &st, 120000)) << "ended with exit code " << st << "\n"
                                                                << t.logs() << readFile(t.out);
    ASSERT_EQ(readFile(t.runFolder() + "/pidfile"), "1\n");

    // The kernel ends every process of the namespace with its first one.
    pid_t init = namespaceInit(first.unshare);
    ASSERT_GT(init, 0);
    kill(init, SIGKILL);
    ASSERT_NE(reapWithin(first.unshare, 30000), -1) << "the first namespace did not end";
    first.unshare = -1;
    ASSERT_EQ(readFile(t.runFolder() + "/pidfile"), "1\n") << "the crash leaves the pid file behind";

    Namespace second;
    second.unshare = startInNewPidNamespace(t);
    ASSERT_GT(second.unshare, 0);
    st = -1;
    EXPECT_TRUE(readyOrEnded(t, 2, second.unshare, &st, 120000)) << "ended with exit code " << st << "\n"
                                                                 << t.logs() << readFile(t.out);
    EXPECT_EQ(readFile(t.runFolder() + "/pidfile"), "1\n");
    EXPECT_EQ(countOf(t.logs(), "Pid file indicates that the qibrane agent is already running"), 0);
}

// After a power cut the pid a pid file names may belong to any program by then.
TEST(PidFile, PidOfAnotherLiveProgramDoesNotStopTheStart) {
    Tree t;
    t.writeConf();
    pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    writeFile(t.runFolder() + "/pidfile", std::to_string(other) + "\n");
    Daemon d(t, {"-ld"});
    ChildGuard child;
    bool up = startAttached(d, t, child);
    EXPECT_TRUE(up);
    if (up) {
        EXPECT_EQ(readFile(t.runFolder() + "/pidfile"), std::to_string(d.pid()) + "\n");
        EXPECT_NE(t.logs().find("Replacing the pid file of process " + std::to_string(other)),
                  std::string::npos)
            << t.logs();
        if (exitCode(d.stop(SIGTERM, 30000)) == 0)
            child.pid = 0;
        else
            ADD_FAILURE() << t.logs();
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// A start that meets a running daemon fails where its starter sees it, detaching or not, and leaves
// that daemon alone.
TEST(PidFile, StartBesideARunningDaemonFailsBeforeItDetaches) {
    Tree t;
    t.writeConf();
    Daemon d(t, {"-ld"});
    ChildGuard child;
    ASSERT_TRUE(startAttached(d, t, child));
    std::string pidfile = t.runFolder() + "/pidfile";
    struct stat before;
    ASSERT_EQ(stat(pidfile.c_str(), &before), 0);
    // Nobody but its owner opens it, so nobody else can hold its lock once the daemon is gone.
    EXPECT_EQ(before.st_mode & 0777, 0600u);

    struct Case {
        const char* name;
        std::vector<std::string> extra;
    } cases[] = {
        {"detaching", {}},
        {"staying attached", {"-ld"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-conf", t.conf};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult second = runQibraned(args, 60000);
        EXPECT_EQ(exitCode(second.status), 1) << second.err;
        EXPECT_NE(second.err.find(kRefused), std::string::npos) << second.err;
        struct stat after;
        ASSERT_EQ(stat(pidfile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(readFile(pidfile), std::to_string(d.pid()) + "\n");
        EXPECT_EQ(kill(child.pid, 0), 0) << "a refused start must leave the running child alone";
    }
    EXPECT_EQ(countOf(t.logs(), kReady), 1) << t.logs();
    int stopped = d.stop(SIGTERM, 30000);
    EXPECT_EQ(exitCode(stopped), 0) << t.logs();
    if (exitCode(stopped) == 0) child.pid = 0;
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}

// Two starts at once on an install without a pid file: one daemon runs, and the other start fails
// where its starter sees it instead of detaching first.
TEST(PidFile, TwoStartsAtOnceLeaveOneDaemonAndTheOtherSaysSo) {
    Tree t;
    t.writeConf();
    // The detached watchdogs come to this process, so that whatever a failed step leaves is found.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    RunResult runs[2];
    {
        std::thread other([&] {
            runs[1] = runProgram({t.install + "/bin/qibraned", "-conf", t.conf}, 60000, {kScaled});
        });
        runs[0] = runProgram({t.install + "/bin/qibraned", "-conf", t.conf}, 60000, {kScaled});
        other.join();
    }
    std::vector<int> codes = {exitCode(runs[0].status), exitCode(runs[1].status)};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1})) << runs[0].err << runs[1].err;
    const RunResult& refused = exitCode(runs[0].status) == 1 ? runs[0] : runs[1];
    EXPECT_NE(refused.err.find(kRefused), std::string::npos) << refused.err;

    bool up = false;
    for (long long end = nowMs() + 120000; !up && nowMs() < end; usleep(50000))
        up = countOf(t.logs(), kReady) >= 1;
    EXPECT_TRUE(up) << t.logs();
    pid_t watchdog = atoi(readFile(t.runFolder() + "/pidfile").c_str());
    std::vector<std::pair<int, std::string>> ours = childrenOf(getpid());
    int daemons = (int)std::count_if(ours.begin(), ours.end(), [&](const std::pair<int, std::string>& p) {
        return p.second.find(t.conf) != std::string::npos;
    });
    EXPECT_EQ(daemons, 1) << t.logs();
    EXPECT_EQ(countOf(t.logs(), "Set official child pid is: "), 1) << t.logs();
    if (up && watchdog > 0) {
        kill(watchdog, SIGTERM);
        EXPECT_EQ(exitCode(reapWithin(watchdog, 30000)), 0) << t.logs();
    }
    for (auto& p : childrenOf(getpid()))
        if (p.second.find(t.conf) != std::string::npos) killDaemon(p.first), reapWithin(p.first, 10000);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
