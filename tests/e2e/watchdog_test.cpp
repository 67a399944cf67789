// Daemon mode: the watchdog's pid file, restarts of the working child, its stop, the exit code it
// passes on, the upgrade hand-over and hung-thread detection. Waits are scaled by the daemon's test
// time factor except in the kill test, which checks the real pause.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/ports.h"
#include "tests/support/waits.h"

using namespace e2e;

namespace {

const char* kScaled = "QIB_TIME_FACTOR=0.05";

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Every "Set official child pid is: N" of the logs, in order.
std::vector<int> childPids(const Tree& t) {
    std::vector<int> pids;
    std::string l = t.logs();
    std::regex re("Set official child pid is: ([0-9]+)");
    for (auto it = std::sregex_iterator(l.begin(), l.end(), re); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Orphans of the daemon's children come to this process, so their exit codes can be read and no
// process outlives a test.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// Kills a leftover working child (its watchdog may be gone) and reaps it when it is ours.
void killChild(int pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 100 && alive(pid); i++) {
        waitpid(pid, nullptr, WNOHANG);
        usleep(50000);
    }
}

// Working children still alive when a test ends (a failed step leaves them behind once their
// watchdog is killed) are killed too.
struct Leftovers {
    explicit Leftovers(const Tree& t) : tree(t) {}
    ~Leftovers() {
        // Only processes still running this tree's daemon: a pid may have been reused meanwhile.
        // The watchdog goes first, so that it starts no new child.
        std::vector<int> pids = {atoi(readFile(tree.runFolder() + "/pidfile").c_str())};
        for (int pid : childPids(tree)) pids.push_back(pid);
        for (int pid : pids) {
            std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (pid > 0 && cmd.find(tree.conf) != std::string::npos) killChild(pid);
        }
    }
    const Tree& tree;
};

// A connection to the file-transfer port that has said its first byte, so that the port starts its
// child (it starts none for a link still silent).
int connectTo(const std::string& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(port.c_str()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A whole hello: the port starts no child before one.
    std::string hello = e2e::clientHello();
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0 ||
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != (ssize_t)hello.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether d's process has ended; it is left for d's own wait to reap.
bool hasEnded(const Daemon& d) {
    siginfo_t si = {};
    return waitid(P_PID, d.pid(), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == d.pid();
}

// Whether d's process ends within ms, left for d's own wait to reap.
bool endsWithin(const Daemon& d, int ms) {
    for (long long end = nowMs() + ms; nowMs() < end; usleep(50000))
        if (hasEnded(d)) return true;
    return false;
}

// The end of the logs, for a failure's message.
std::string tailOf(const std::string& logs, size_t n) {
    return logs.substr(logs.size() > n ? logs.size() - n : 0);
}

void writeConfOf(Tree& tree, bool primary) {
    if (primary)
        tree.writePrimaryConf();
    else
        tree.writeConf();
}

// Makes qibt_u1 the tree's lock user while its daemon is started as root, so that the watchdog
// changes to that user itself; the user's ids come back. False when there is no such user.
bool lockUserStartedAsRoot(Tree& tree, uid_t* uid, gid_t* gid) {
    if (!tree.runAs("qibt_u1")) return false;
    *uid = tree.uid;
    *gid = tree.gid;
    tree.startedByRoot();
    return true;
}

// Runs step in a process of uid and gid: whether it returned true. The step makes system calls
// only: a child of a process with threads must not allocate.
bool runsAs(uid_t uid, gid_t gid, const std::function<bool()>& step) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(step() ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Waits for the first child of d to be ready.
::testing::AssertionResult firstReady(Daemon& d, const Tree& tree) {
    if (!d.waitForLog(" --- Qibrane is up and ready --- ", 120000))
        return ::testing::AssertionFailure() << tree.logs() << d.output();
    return ::testing::AssertionSuccess();
}

// An upgrade script of exactly size bytes that writes "ran" to ran; comments fill the rest.
std::string scriptOfSize(const std::string& ran, size_t size) {
    std::string body = "echo ran > '" + ran + "'\n";
    std::string pad = "# " + std::string(76, 'p') + "\n";
    while (body.size() + pad.size() < size) body += pad;
    body += "#" + std::string(size - body.size() - 2, 'p') + "\n";
    return body;
}

// Each test runs one tree's daemon in daemon mode; orphans are reaped and leftover children killed.
class Watchdog : public ::testing::Test {
protected:
    // Starts d without -fg (scaled waits unless told otherwise) and waits for its first child.
    ::testing::AssertionResult startUntilReady(Daemon& d, bool scaled = true) {
        return startUntilReady(d, t, scaled);
    }
    // The same for the daemon of a tree of the test's own.
    static ::testing::AssertionResult startUntilReady(Daemon& d, const Tree& tree, bool scaled = true) {
        d.foreground = false;
        if (scaled) d.env = {kScaled};
        if (!d.start()) return ::testing::AssertionFailure() << "the daemon did not start";
        return firstReady(d, tree);
    }

    Subreaper reaper;
    Tree t;
    Leftovers left{t};
};

TEST_F(Watchdog, PidFileGuardsTheInstallAndSigtermStopsCleanly) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    EXPECT_EQ(readFile(t.runFolder() + "/pidfile"), std::to_string(d.pid()) + "\n");
    std::vector<int> kids = childPids(t);
    ASSERT_EQ(kids.size(), 1u);

    RunResult second = runQibraned({"-ld", "-conf", t.conf}, 60000);
    EXPECT_EQ(exitCode(second.status), 1) << second.err;
    EXPECT_NE(second.err.find("\nError: The pid file indicates that qibrane may already be running.\n"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(alive(kids[0])) << "a refused start must leave the running child alone";

    int st = d.stop(SIGTERM, 30000);
    EXPECT_EQ(exitCode(st), 0) << t.logs();
    std::string l = t.logs();
    EXPECT_NE(l.find("Watchdog: Child has exited normally."), std::string::npos) << l;
    EXPECT_NE(l.find("Watchdog: Shutdown process complete."), std::string::npos) << l;
    EXPECT_NE(access((t.runFolder() + "/pidfile").c_str(), F_OK), 0);
    EXPECT_FALSE(alive(kids[0]));
}

TEST_F(Watchdog, DetachedWatchdogLeavesTheTerminalAndStopsOnSigterm) {
    t.writeConf();
    Daemon d(t);
    d.foreground = false;
    d.env = {kScaled};
    ASSERT_TRUE(d.start());
    // The started process hands over to a detached grandchild and ends at once.
    EXPECT_EQ(exitCode(d.waitExit(30000)), 0);
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << t.logs();
    int wd = atoi(readFile(t.runFolder() + "/pidfile").c_str());
    ASSERT_GT(wd, 0);
    EXPECT_NE(wd, d.pid());
    EXPECT_NE(getsid(wd), getsid(0)) << "the watchdog left the session of its starter";
    kill(wd, SIGTERM);
    int st = -1;
    for (long long end = nowMs() + 30000; nowMs() < end; usleep(50000))
        if (waitpid(wd, &st, WNOHANG) == wd) break;
    EXPECT_EQ(exitCode(st), 0) << t.logs();
    EXPECT_NE(access((t.runFolder() + "/pidfile").c_str(), F_OK), 0);
}

TEST_F(Watchdog, LockUserOwnsTheWatchdogTheChildAndThePage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change to a lock user";
    uid_t lockUid;
    gid_t lockGid;
    if (!lockUserStartedAsRoot(t, &lockUid, &lockGid))
        GTEST_SKIP() << "needs the qibt_ test users (scripts/test-users.sh)";
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    EXPECT_NE(t.logs().find("DQ#5 { \"lockedUser\": \"qibt_u1\""), std::string::npos) << t.logs();
    auto uidOf = [](int pid) {
        std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = s.find("Uid:");
        return at == std::string::npos ? -1 : atoi(s.c_str() + at + 4);
    };
    EXPECT_EQ(uidOf(d.pid()), (int)lockUid);
    EXPECT_EQ(uidOf(childPids(t).at(0)), (int)lockUid);
    // A later start as the lock user must be able to open the pid file and try its lock.
    struct stat pf;
    ASSERT_EQ(stat((t.runFolder() + "/pidfile").c_str(), &pf), 0);
    EXPECT_EQ(pf.st_uid, lockUid);
    key_t key = ftok((t.install + "/._qibt_u1").c_str(), 'Y');
    int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, lockUid);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
    EXPECT_NE(access((t.runFolder() + "/pidfile").c_str(), F_OK), 0);
}

TEST_F(Watchdog, StalePidFileIsReplaced) {
    t.writeConf();
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    writeFile(t.runFolder() + "/pidfile", std::to_string(gone) + "\n");
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    EXPECT_EQ(readFile(t.runFolder() + "/pidfile"), std::to_string(d.pid()) + "\n");
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0);
}

TEST_F(Watchdog, RestartFileRestartsTheChildOnce) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(t.runFolder() + "/.restart", "x");
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs();
    std::string l = t.logs();
    const char* lines[] = {"Performing restart of child per .restart request", "Attempting clean shutdown...",
                           " -------------------------------------------------------------------",
                           "Qibrane is restarting..."};
    size_t at = 0;
    for (const char* line : lines) {
        at = l.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << l;
    }
    std::vector<int> kids = childPids(t);
    ASSERT_EQ(kids.size(), 2u) << l;
    EXPECT_NE(kids[0], kids[1]);
    EXPECT_FALSE(alive(kids[0]));
    EXPECT_NE(access((t.runFolder() + "/.restart").c_str(), F_OK), 0);
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0);
}

// Unscaled: the pause before a new child is the real 10 s.
TEST_F(Watchdog, KilledChildIsReplacedAfterThePauseAndItsHelpersEnd) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d, false));
    int child = childPids(t).at(0);

    // A file-transfer child for an opened stream; it waits for the TLS opening.
    int sock = connectTo(t.ftPort);
    ASSERT_GE(sock, 0);
    int helper = 0;
    std::string cmd;
    for (long long end = nowMs() + 30000; helper == 0 && nowMs() < end; usleep(50000))
        for (auto& [pid, line] : childrenOf(child))
            if (line.rfind("qibrane-ftproxy", 0) == 0) helper = pid, cmd = line;
    ASSERT_GT(helper, 0) << t.logs();
    EXPECT_TRUE(std::regex_match(cmd, std::regex("qibrane-ftproxy -conf " + t.conf + " -ft [0-9]+ -")))
        << cmd;
    // The helper is up (its parent watch runs) once it has logged its start.
    ASSERT_TRUE(d.waitForLog("startFtProxy cp4", 60000)) << t.logs();

    long long killedAt = nowMs();
    kill(child, SIGKILL);
    int st = -1;
    for (long long end = nowMs() + 10000; nowMs() < end; usleep(20000))
        if (waitpid(helper, &st, WNOHANG) == helper) break;
    EXPECT_EQ(exitCode(st), 3) << t.logs();
    EXPECT_LT(nowMs() - killedAt, 4000);
    close(sock);

    ASSERT_TRUE(d.waitForLog("Set official child pid is: ", 15000, 2)) << t.logs();
    long long took = nowMs() - killedAt;
    EXPECT_GE(took, 9500);
    EXPECT_LE(took, 11000);
    std::vector<int> kids = childPids(t);
    EXPECT_NE(kids.at(1), child);
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

TEST_F(Watchdog, ChildEndingWith10EndsTheWatchdogWith10) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    // The next child cannot read its configuration and ends with 10.
    ASSERT_EQ(rename(t.conf.c_str(), (t.conf + ".away").c_str()), 0);
    writeFile(t.runFolder() + "/.restart", "");
    int st = d.waitExit(60000);
    EXPECT_EQ(exitCode(st), 10) << t.logs();
}

// A working child that ends at its start with an error (its configuration no longer names AUTH) is
// said once in the log, with its reason, and not started again: the watchdog ends with its code and
// leaves no pid file, on a primary as on an agent.
TEST_F(Watchdog, ChildEndingAtItsStartIsSaidOnceAndNotStartedAgain) {
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "agent");
        Tree tree;
        Leftovers leftOfTree{tree};
        writeConfOf(tree, primary);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        std::string conf = readFile(tree.conf);
        size_t auth = conf.find("AUTH=");
        ASSERT_NE(auth, std::string::npos) << conf;
        writeFile(tree.conf, conf.substr(0, auth) + conf.substr(conf.find('\n', auth) + 1));
        writeFile(tree.runFolder() + "/.restart", "");
        // Without the mend a primary's watchdog starts a child every pause for good.
        int st = d.waitExit(60000);
        EXPECT_EQ(exitCode(st), 10) << tree.logs();
        std::string l = tree.logs();
        EXPECT_EQ(occurrences(l, "Error: AUTH not set in config file"), 1) << l;
        EXPECT_NE(l.find("Watchdog: the working child ended at its start with code 10: "), std::string::npos)
            << l;
        EXPECT_EQ(childPids(tree).size(), 2u) << l;
        EXPECT_NE(access((tree.runFolder() + "/pidfile").c_str(), F_OK), 0);
        // What the child said on its stderr still reaches the watchdog's.
        EXPECT_NE(d.output().find("Error: AUTH not set in config file"), std::string::npos) << d.output();
    }
}

// The program's name holds nothing that runs for a moment (a package being replaced): the watchdog's
// own exec failed, no child refused anything, so it starts one again after the pause.
TEST_F(Watchdog, AProgramThatCannotRunForAMomentIsStartedAgainAfterThePause) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    std::string exe = t.install + "/bin/qibraned";
    ASSERT_EQ(rename(exe.c_str(), (exe + ".new").c_str()), 0);
    writeFile(t.runFolder() + "/.restart", "");
    // Two starts after the first child's that ran nothing.
    bool tried = d.waitForLog("Set official child pid is: ", 60000, 3);
    ASSERT_EQ(rename((exe + ".new").c_str(), exe.c_str()), 0);
    ASSERT_TRUE(tried) << t.logs();
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs();
    EXPECT_EQ(t.logs().find("ended at its start"), std::string::npos) << t.logs();
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// The runtime library is not whole for a moment (a copy of it in progress): the program runs, but
// the loader ends it with 127 before any of the daemon's own code ran. Nothing refused the
// configuration or the tree, so the watchdog starts a child again after the pause.
TEST_F(Watchdog, AProgramWhoseLibraryCannotLoadForAMomentIsStartedAgainAfterThePause) {
    t.writeConf();
    // The loader looks here before the program's own run path.
    std::string libs = t.root + "/libs";
    ASSERT_EQ(mkdir(libs.c_str(), 0755), 0);
    Daemon d(t, {"-ld"});
    d.foreground = false;
    d.env = {kScaled, "LD_LIBRARY_PATH=" + libs};
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << t.logs() << d.output();
    std::string lib = libs + "/libqibrane-rt.so";
    writeFile(lib, "");
    writeFile(t.runFolder() + "/.restart", "");
    // Two starts after the first child's that the loader ended, unless the watchdog ends first.
    bool tried = false;
    for (long long end = nowMs() + testwait::ms(60000); !tried && nowMs() < end; usleep(100000)) {
        tried = childPids(t).size() >= 3;
        if (hasEnded(d)) break;
    }
    ASSERT_EQ(unlink(lib.c_str()), 0);
    ASSERT_TRUE(tried) << t.logs() << d.output();
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs();
    std::string l = t.logs();
    EXPECT_EQ(l.find("ended at its start"), std::string::npos) << l;
    EXPECT_EQ(
        occurrences(l, "Watchdog: the working child could not start, code 127, for a reason that may pass: "),
        1)
        << l;
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// A child that crashes at its start (here its configuration kills it) is started again after a pause
// that doubles with each such start; the first is the usual one. Said once.
TEST_F(Watchdog, AChildCrashingAtItsStartIsStartedAgainAfterAGrowingPause) {
    std::string crash = t.root + "/crash";
    t.writeConf("if [ -e " + crash + " ]; then kill -KILL $PPID; fi\n");
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(crash, "");
    writeFile(t.runFolder() + "/.restart", "");
    // From each crashed child's end to its successor's start; the scaled pause is 500 ms, then 1 s,
    // 2 s and 4 s. A sleep only overshoots, so each is at least that, give or take the polling here.
    const long long expected[] = {500, 1000, 2000, 4000};
    std::vector<long long> pauses;
    size_t seen = 1;
    long long endedAt = 0;
    for (long long end = nowMs() + testwait::ms(120000); pauses.size() < 4 && nowMs() < end; usleep(20000)) {
        std::vector<int> kids = childPids(t);
        if (kids.size() > seen) {
            if (endedAt > 0) pauses.push_back(nowMs() - endedAt);
            seen = kids.size();
            endedAt = 0;
        }
        if (seen >= 2 && endedAt == 0 && !alive(kids[seen - 1])) {
            endedAt = nowMs();
            // The child after the last crash measured is ready again.
            if (pauses.size() == 3) unlink(crash.c_str());
        }
        if (hasEnded(d)) break;
    }
    unlink(crash.c_str());
    ASSERT_EQ(pauses.size(), 4u) << t.logs();
    for (size_t i = 0; i < 4; i++) EXPECT_GE(pauses[i], expected[i] - 100) << i << "\n" << t.logs();
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs();
    std::string l = t.logs();
    EXPECT_EQ(
        occurrences(l, "Watchdog: the working child could not start, signal 9, for a reason that may pass: "),
        1)
        << l;
    EXPECT_EQ(l.find("ended at its start"), std::string::npos) << l;
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// A start that does not end (its configuration waits on something that hangs) is said once in the
// log with what the child wrote so far: nothing listens meanwhile.
TEST_F(Watchdog, AStartThatGoesOnTooLongIsSaidOnceWithItsWords) {
    std::string hang = t.root + "/hang", pids = t.root + "/hang.pid";
    t.writeConf(
        "if [ -e " + hang +
        " ]; then echo waiting-for-the-slow-mount > /proc/$PPID/fd/2; sleep 600 </dev/null >/dev/null "
        "2>&1 & echo $! > " +
        pids + "; wait $!; fi\n");
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(hang, "");
    writeFile(t.runFolder() + "/.restart", "");
    // The bound is 120 s, scaled by the daemon's factor.
    const std::string said =
        "Watchdog: the working child's start has gone on for more than 120 s and is not over: "
        "waiting-for-the-slow-mount";
    bool found = d.waitForLog(said, 120000);
    // A line said on each look would be there again within a second.
    if (found) usleep(1000000);
    int st = d.stop(SIGTERM, 30000);
    killChild(atoi(readFile(pids).c_str()));
    ASSERT_TRUE(found) << t.logs();
    // The first child's start may have been slow too under load; its line has other words.
    EXPECT_EQ(occurrences(t.logs(), said), 1) << t.logs();
    EXPECT_EQ(exitCode(st), 0) << t.logs();
}

// Under an open-file limit below 1024 the watchdog still watches a start: the child's end after its
// start (a port taken here) starts it again rather than ending the watchdog as an end at its start.
TEST_F(Watchdog, AStartUnderALowOpenFileLimitIsWatched) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    struct rlimit saved, low;
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    // The next child's port is held here.
    int heldPort = testports::reserve();
    int held = testports::hold(heldPort);
    ASSERT_GE(held, 0);
    std::string port = t.dirPort;
    t.dirPort = std::to_string(heldPort);
    t.writeConf();
    writeFile(t.runFolder() + "/.restart", "");
    bool refused = d.waitForLog("Error: Qibrane cannot listen on port " + t.dirPort, 60000);
    t.dirPort = port;
    t.writeConf();
    close(held);
    ASSERT_TRUE(refused) << t.logs();
    // Without the mend the watchdog ends with the child's 1 here.
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs() << d.output();
    EXPECT_EQ(t.logs().find("ended at its start"), std::string::npos) << t.logs();
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// A child that ends before its start is over because of its keys (a domain key damaged on a
// primary, an agent key that cannot be written) is said once with its reason and not started again,
// although its keys are checked after its configuration and install tree.
TEST_F(Watchdog, ChildEndingAtItsStartOverItsKeysIsSaidOnceAndNotStartedAgain) {
    struct Case {
        const char* what;
        bool primary;
        int code;
        std::string reason;
    } cases[] = {
        {"damaged domain key", true, 10, "-priv-key.pem is missing or damaged"},
        {"agent key that cannot be written", false, 1, "Unable to write private RSA key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        Leftovers leftOfTree{tree};
        writeConfOf(tree, c.primary);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        std::string sec = tree.install + "/security/";
        if (c.primary) {
            writeFile(sec + kDomain + "-priv-key.pem", "");
        } else {
            // The set is made again without a certificate, and its key's name is taken by a folder.
            ASSERT_EQ(unlink((sec + "agent-cert.pem").c_str()), 0);
            ASSERT_EQ(unlink((sec + "agent-priv-key.pem").c_str()), 0);
            ASSERT_EQ(mkdir((sec + "agent-priv-key.pem").c_str(), 0700), 0);
        }
        writeFile(tree.runFolder() + "/.restart", "");
        // Without the mend the watchdog starts a child every pause for good.
        int st = d.waitExit(60000);
        EXPECT_EQ(exitCode(st), c.code) << tree.logs();
        std::string l = tree.logs();
        size_t said = l.find("Watchdog: the working child ended at its start with code " +
                             std::to_string(c.code) + ": ");
        ASSERT_NE(said, std::string::npos) << l;
        EXPECT_NE(l.find(c.reason, said), std::string::npos) << l;
        EXPECT_EQ(occurrences(l, "Watchdog: the working child ended at its start"), 1) << l;
        EXPECT_EQ(childPids(tree).size(), 2u) << l;
        EXPECT_NE(access((tree.runFolder() + "/pidfile").c_str(), F_OK), 0);
    }
}

// A group of processes of its own with a bound on their number, for a test's watchdog; removed at
// the end. Empty dir when the system has none to offer.
struct ProcessGroup {
    ProcessGroup() {
        for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::string d = std::string(root) + "/qibt-wd-" + std::to_string(getpid());
            if (mkdir(d.c_str(), 0755) != 0) continue;
            if (access((d + "/pids.max").c_str(), W_OK) == 0) {
                dir = d;
                return;
            }
            rmdir(d.c_str());
        }
    }
    ~ProcessGroup() {
        if (dir.empty()) return;
        for (int i = 0; i < 100 && rmdir(dir.c_str()) != 0; i++) usleep(50000);
    }
    void set(const std::string& file, const std::string& value) const {
        writeFile(dir + "/" + file, value + "\n");
    }
    std::string dir;
};

// A restart whose child cannot start the shell that reads its configuration (no process may be
// made for a moment) fails for a reason that passes: it is said once, the child is started again
// after each pause, and once processes may be made again the daemon is ready.
TEST_F(Watchdog, AStartOutOfProcessesIsTriedAgainAfterThePause) {
    ProcessGroup group;
    if (group.dir.empty()) GTEST_SKIP() << "no process-number group can be made here";
    t.writeConf();
    Daemon d(t, {"-ld"});
    d.foreground = false;
    // A leak check at the child's end would need a process of its own, and end it with another code.
    const char* asan = getenv("ASAN_OPTIONS");
    d.env = {kScaled, std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << t.logs() << d.output();
    // The watchdog and one child may run; the child's shell may not. The running child stays out.
    int tasks = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(d.pid()) + "/task").c_str())) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') tasks++;
        closedir(dir);
    }
    ASSERT_GT(tasks, 0);
    group.set("pids.max", std::to_string(tasks + 1));
    group.set("cgroup.procs", std::to_string(d.pid()));
    writeFile(t.runFolder() + "/.restart", "");
    // Without the mend the watchdog ends with the child's code 10.
    bool said = d.waitForLog(
        "Watchdog: the working child could not start, code 18, for a reason that may pass: ", 60000);
    bool again = said && d.waitForLog("Set official child pid is: ", 60000, 4);
    group.set("pids.max", "max");
    ASSERT_TRUE(said) << t.logs() << d.output();
    ASSERT_TRUE(again) << t.logs();
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000, 2)) << t.logs();
    std::string l = t.logs();
    EXPECT_NE(l.find("Unable to read config file"), std::string::npos) << l;
    EXPECT_EQ(occurrences(l, "Watchdog: the working child could not start"), 1) << l;
    EXPECT_EQ(l.find("ended at its start"), std::string::npos) << l;
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// A child whose start writes to stderr without pause (here a program its configuration starts on
// it) does not keep the watchdog copying: the watchdog still sees its stop and ends.
TEST_F(Watchdog, AChildFloodingItsStartWordsDoesNotKeepTheWatchdogFromItsStop) {
    std::string flood = t.root + "/flood";
    std::string pids = t.root + "/flood.pids";
    // Once the test asks (read by the restarted working child, the one reader then; the rename lets
    // only one reader take it): more writers than one reader keeps up with, and a start that does
    // not end.
    const size_t kWriters = 8;
    // The writers end by themselves after the test's longest wait: a test killed before its end
    // leaves no flood filling the disk through a watchdog nobody stops.
    std::string most = std::to_string(testwait::ms(180000) / 1000);
    t.writeConf("if mv " + flood + " " + flood + ".taken 2>/dev/null; then for i in $(seq " +
                std::to_string(kWriters) + "); do timeout -s KILL " + most +
                " yes flooding-the-watchdog >/proc/$PPID/fd/2 2>/dev/null </dev/null & echo $! >> " + pids +
                "; done; sleep 600 </dev/null & echo $! >> " + pids + "; wait $!; fi\n");
    // Stopped on every way out of the test, a failed assertion's too.
    struct Writers {
        std::string pids;
        ~Writers() {
            std::string text = readFile(pids);
            for (size_t at = 0; at < text.size();) {
                size_t nl = text.find('\n', at);
                if (nl == std::string::npos) break;
                int pid = atoi(text.substr(at, nl - at).c_str());
                if (pid > 0) kill(pid, SIGKILL);
                at = nl + 1;
            }
        }
    } writers{pids};
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(flood, "");
    writeFile(t.runFolder() + "/.restart", "");
    std::vector<int> floods;
    for (long long end = nowMs() + 60000; floods.size() < kWriters + 1 && nowMs() < end; usleep(50000)) {
        floods.clear();
        std::string text = readFile(pids);
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) break;
            floods.push_back(atoi(text.substr(at, nl - at).c_str()));
            at = nl + 1;
        }
    }
    ASSERT_EQ(floods.size(), kWriters + 1) << t.logs();
    // The copying has begun.
    bool copying = d.waitFor("flooding-the-watchdog", 30000);
    // A watchdog that copies until the pipe is empty leaves its copying only when the writers fall
    // behind for a moment.
    int st = d.stop(SIGTERM, 30000);
    for (int pid : floods) killChild(pid);
    EXPECT_TRUE(copying);
    EXPECT_EQ(exitCode(st), 0) << t.logs();
}

// The processes of pid whose command line holds word (its helpers, say).
std::vector<int> childrenWith(int pid, const std::string& word) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int p = atoi(e->d_name);
        if (p <= 0) continue;
        // "pid (name) state ppid ...": the name may hold anything but the last ')'.
        std::string fields = readFile("/proc/" + std::to_string(p) + "/stat");
        size_t name = fields.rfind(')');
        if (name == std::string::npos || atoi(fields.c_str() + name + 4) != pid) continue;
        std::string cmd = readFile("/proc/" + std::to_string(p) + "/cmdline");
        for (char& c : cmd)
            if (c == 0) c = ' ';
        if (cmd.find(word) != std::string::npos) out.push_back(p);
    }
    closedir(d);
    return out;
}

// What the watchdog tells its working child is the child's alone: a program the child starts (a
// file-transfer child here; a report or host script alike) that starts qibraned in turn must get a
// watchdog, not the working child's part without one.
TEST_F(Watchdog, HelpersOfTheWorkingChildAreNotToldTheyAreItsChild) {
    t.writeConf();
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    int child = childPids(t).at(0);
    int fd = connectTo(t.ftPort);
    ASSERT_GE(fd, 0);
    std::vector<int> helpers;
    for (long long end = nowMs() + testwait::ms(10000); helpers.empty() && nowMs() < end; usleep(100000))
        helpers = childrenWith(child, " -ft ");
    ASSERT_FALSE(helpers.empty()) << t.logs();
    std::string env = readFile("/proc/" + std::to_string(helpers[0]) + "/environ");
    close(fd);
    for (char& c : env)
        if (c == 0) c = '\n';
    EXPECT_EQ(("\n" + env).find("\nQB_CHILD="), std::string::npos) << env;
    EXPECT_EQ(("\n" + env).find("\nQB_STDERR_FD="), std::string::npos) << env;
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// A configuration another user may replace: root's daemon (no lock user) with its -conf in a folder
// qibt_u1 owns. Whatever that user puts at the name is never run nor changed by root: the daemon
// refuses such a -conf at its start, or it never reads or follows what is put there later.
class ConfOthersMayReplace : public Watchdog {
protected:
    void SetUp() override {
        struct passwd* pw = getpwnam("qibt_u1");
        if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        folder = t.root + "/shared";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
        t.conf = folder + "/qibrane.conf";
        t.writeConf();
    }

    // Runs step as qibt_u1 in a process of its own: true when it returned true. The step makes
    // system calls only: a child of a threaded process must not allocate.
    bool asOtherUser(const std::function<bool()>& step) { return runsAs(uid, gid, step); }

    // Starts d; false when it refused the configuration (then it said why naming it).
    bool startsWithIt(Daemon& d) {
        d.env = {kScaled};
        EXPECT_TRUE(d.start());
        for (long long end = nowMs() + testwait::ms(60000); nowMs() < end; usleep(100000)) {
            if (d.output().find(" --- Qibrane is up and ready --- ") != std::string::npos) return true;
            if (hasEnded(d)) break;
        }
        int st = d.waitExit(30000);
        EXPECT_NE(exitCode(st), 0) << t.logs() << d.output();
        EXPECT_NE((d.output() + t.logs()).find(t.conf), std::string::npos) << d.output() << t.logs();
        return false;
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::string folder;
};

// Each link to the file-transfer port gets a child that reads the configuration again: the text the
// other user wrote there is not run as root.
TEST_F(ConfOthersMayReplace, WhatAnotherUserWritesThereIsNotRunAsRoot) {
    Daemon d(t);
    if (!startsWithIt(d)) return;
    // Root's own folder: the other user cannot make this file, only a command run as root can.
    std::string mark = t.root + "/ran-as-root";
    std::string text = readFile(t.conf) + ": > '" + mark + "'\n";
    std::string tmp = folder + "/new.conf";
    ASSERT_TRUE(asOtherUser([&]() {
        int f = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        bool written = f >= 0 && write(f, text.data(), text.size()) == (ssize_t)text.size();
        if (f >= 0) close(f);
        return written && rename(tmp.c_str(), t.conf.c_str()) == 0;
    }));
    int fd = connectTo(t.ftPort);
    ASSERT_GE(fd, 0);
    // The port's child reads the configuration as it starts.
    for (long long end = nowMs() + testwait::ms(5000); nowMs() < end && access(mark.c_str(), F_OK) != 0;)
        usleep(100000);
    close(fd);
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "made by uid " << st.st_uid << "\n" << t.logs();
    d.stop(SIGTERM, 30000);
}

// Each link to the file-transfer port has the daemon make its configuration readable by all: a link
// the other user put at the name is not followed to a file of root's.
TEST_F(ConfOthersMayReplace, ALinkAnotherUserPutsThereIsNotFollowedToMakeAFileReadable) {
    Daemon d(t);
    if (!startsWithIt(d)) return;
    std::string secret = t.root + "/secret";
    writeFile(secret, "not for others\n", 0600);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string tmp = folder + "/link";
    ASSERT_TRUE(asOtherUser([&]() {
        return symlink(secret.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), t.conf.c_str()) == 0;
    }));
    int fd = connectTo(t.ftPort);
    ASSERT_GE(fd, 0);
    struct stat st;
    for (long long end = nowMs() + testwait::ms(5000);
         nowMs() < end && stat(secret.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;)
        usleep(100000);
    close(fd);
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << t.logs();
    d.stop(SIGTERM, 30000);
}

TEST_F(Watchdog, UpgradeHandsOverToTheScript) {
    t.writeConf();
    std::string args = t.root + "/upgrade-args";
    std::string script = t.root + "/upgrade.sh";
    // No "#!": bash runs it anyway. It also says what it has of the watchdog's word to its children:
    // a daemon the script starts is a watchdog again, and its descriptor 3 is its own.
    writeFile(script,
              "echo \"$@\" > '" + args + "'\necho \"child=${QB_CHILD-unset} fd=${QB_STDERR_FD-unset}\" >> '" +
                  args + "'\n",
              0700);
    Daemon d(t, {"-ld", "-instance", "a"});
    ASSERT_TRUE(startUntilReady(d));
    int child = childPids(t).at(0);
    writeFile(t.runFolder() + "/.upgrade", script + "\n");
    int st = d.waitExit(30000);
    EXPECT_EQ(exitCode(st), 0) << t.logs();
    EXPECT_EQ(readFile(args), "-s -u -i a\nchild=unset fd=unset\n");
    EXPECT_NE(t.logs().find("Exiting and initiating upgrade process now..."), std::string::npos);
    EXPECT_NE(access((t.runFolder() + "/pidfile").c_str(), F_OK), 0);
    EXPECT_NE(access((t.runFolder() + "/.upgrade").c_str(), F_OK), 0);
    killChild(child);
}

// The script is root's to read: what it starts (the new daemon among them, which may run as the lock
// user) is not handed a descriptor of it.
TEST_F(Watchdog, WhatTheUpgradeScriptStartsHoldsNoDescriptorOfIt) {
    t.writeConf();
    std::string fds = t.root + "/upgrade-fds";
    std::string script = t.root + "/upgrade.sh";
    writeFile(script, "ls -l /proc/self/fd/ > '" + fds + "'\n", 0700);
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    int child = childPids(t).at(0);
    writeFile(t.runFolder() + "/.upgrade", script + "\n");
    EXPECT_EQ(exitCode(d.waitExit(30000)), 0) << t.logs();
    std::string held = readFile(fds);
    EXPECT_NE(held.find(fds), std::string::npos) << held;
    EXPECT_EQ(held.find(script), std::string::npos) << held;
    killChild(child);
}

TEST_F(Watchdog, UpgradeScriptOthersMayChangeIsNotRun) {
    t.writeConf();
    std::string args = t.root + "/upgrade-args";
    std::string script = t.root + "/upgrade.sh";
    writeFile(script, "echo \"$@\" > '" + args + "'\n", 0777);
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(t.runFolder() + "/.upgrade", script);
    ASSERT_TRUE(d.waitForLog("Upgrade refused", 20000)) << t.logs();
    EXPECT_NE(access(args.c_str(), F_OK), 0);
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// An upgrade the watchdog refuses leaves it watching its child: it still holds the install, so its pid
// file stays, so that a second start is still told so.
TEST_F(Watchdog, ARefusedUpgradeKeepsThePidFile) {
    t.writeConf();
    std::string script = t.root + "/upgrade.sh";
    writeFile(script, "exit 0\n", 0777);
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(t.runFolder() + "/.upgrade", script + "\n");
    ASSERT_TRUE(d.waitForLog("Upgrade refused", 20000)) << t.logs();
    EXPECT_EQ(readFile(t.runFolder() + "/pidfile"), std::to_string(d.pid()) + "\n");
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// The script is root's and only root may change it, but it lies in a folder qibt_u1 owns: that user
// may put another file at its name at any time, between the check and the run (or a link, which the
// watchdog's chmod would follow). It is refused like a script others may change.
TEST_F(Watchdog, UpgradeScriptInAFolderAnotherUserMayWriteIsNotRun) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    t.writeConf();
    std::string folder = t.root + "/theirs";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string args = t.root + "/upgrade-args";
    std::string script = folder + "/upgrade.sh";
    writeFile(script, "echo \"$@\" > '" + args + "'\n", 0700);
    Daemon d(t, {"-ld"});
    ASSERT_TRUE(startUntilReady(d));
    writeFile(t.runFolder() + "/.upgrade", script + "\n");
    ASSERT_TRUE(d.waitForLog("Exiting and initiating upgrade process now...", 20000)) << t.logs();
    for (long long end = nowMs() + testwait::ms(3000); nowMs() < end && access(args.c_str(), F_OK) != 0;)
        usleep(100000);
    EXPECT_NE(access(args.c_str(), F_OK), 0) << readFile(args);
    EXPECT_NE(t.logs().find("Upgrade refused"), std::string::npos) << t.logs();
    d.stop(SIGTERM, 30000);
}

// Processor time of pid so far, in clock ticks.
long cpuTicks(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> f;
    for (size_t i = at + 2, j; i < s.size(); i = j + 1) {
        j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        f.push_back(s.substr(i, j - i));
    }
    // utime and stime are the 14th and 15th fields; f starts at the 3rd.
    return f.size() > 12 ? atol(f[11].c_str()) + atol(f[12].c_str()) : -1;
}

// A request name whose entry cannot be removed: a folder, put there by whoever may write the install
// folder (the lock user owns it). Each request is served once, not on every look of the watchdog: a
// restart request stops the child once and starts one again; an upgrade request that is refused
// leaves a child started again after a restart, and the watchdog does not spin.
TEST_F(Watchdog, ARequestThatCannotBeRemovedIsServedOnce) {
    if (geteuid() != 0 || getpwnam("qibt_u1") == nullptr) GTEST_SKIP() << "needs root and qibt_u1";
    struct Case {
        const char* name;
        bool primary;
        const char* said;
    } cases[] = {
        {".restart", false, "Performing restart of child per .restart request"},
        {".upgrade", false, "Exiting and initiating upgrade process now..."},
        {".upgrade", true, "Exiting and initiating upgrade process now..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.primary ? " primary" : " agent"));
        Tree tree;
        Leftovers gone(tree);
        uid_t lockUid;
        gid_t lockGid;
        ASSERT_TRUE(lockUserStartedAsRoot(tree, &lockUid, &lockGid));
        writeConfOf(tree, c.primary);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        std::string req = tree.runFolder() + "/" + c.name;
        ASSERT_TRUE(runsAs(lockUid, lockGid, [&] { return mkdir(req.c_str(), 0700) == 0; }));
        // 6 s here is 120 s of the daemon's time: a request is served once in it, and the child is
        // started again at most once.
        usleep(6000000);
        if (std::string(c.name) == ".upgrade") {
            // A restart asked meanwhile still gets a child.
            writeFile(tree.runFolder() + "/.restart", "");
            usleep(3000000);
        }
        long before = cpuTicks(d.pid());
        usleep(2000000);
        long spent = cpuTicks(d.pid()) - before;
        rmdir(req.c_str());
        std::string l = tree.logs();
        std::vector<int> kids = childPids(tree);
        int said = occurrences(l, c.said);
        bool running = !kids.empty() && alive(kids.back());
        d.stop(SIGTERM, 30000);
        std::string tail = tailOf(l, 2000);
        EXPECT_LE(said, 1) << tail;
        EXPECT_LE(kids.size(), 2u) << tail;
        EXPECT_TRUE(running) << tail;
        // The watchdog mostly sleeps: under a fifth of the 2 s (ticks are 1/100 s).
        EXPECT_LT(spent, 40) << tail;
    }
}

// An upgrade script is run whole up to the size one argument of bash -c carries (128 KiB with its
// NUL): one that carries its payload in comments or a here-document is no less a script for being
// long. A longer one is refused with a line that says so, never taken and then failed at its run.
TEST_F(Watchdog, AnUpgradeScriptUpToItsLimitRuns) {
    const size_t kLimit = 128 * 1024 - 1;
    struct Row {
        size_t size;
        bool runs;
    } rows[] = {
        {100 * 1024, true}, {kLimit, true}, {kLimit + 1, false}, {200 * 1024, false}, {1000 * 1024, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        Tree tree;
        Leftovers gone(tree);
        tree.writeConf();
        std::string ran = tree.root + "/upgrade-ran";
        std::string script = tree.root + "/upgrade.sh";
        std::string body = scriptOfSize(ran, row.size);
        ASSERT_EQ(body.size(), row.size);
        writeFile(script, body, 0700);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        int child = childPids(tree).at(0);
        writeFile(tree.runFolder() + "/.upgrade", script + "\n");
        bool ended = false;
        if (row.runs) {
            ended = endsWithin(d, 10000);
        } else {
            EXPECT_TRUE(d.waitForLog("Upgrade refused: " + script + " is longer than 131071 bytes", 10000))
                << tree.logs();
        }
        int st = ended ? d.waitExit(5000) : d.stop(row.runs ? SIGKILL : SIGTERM, row.runs ? 5000 : 30000);
        std::string l = tree.logs();
        std::string tail = tailOf(l, 1500);
        EXPECT_EQ(exitCode(st), 0) << tail;
        EXPECT_EQ(readFile(ran), row.runs ? "ran\n" : "") << tail;
        EXPECT_EQ(l.find("Unable to run the upgrade script"), std::string::npos) << tail;
        killChild(child);
    }
}

// The size a script may have is what one argument carries; what all arguments and the environment
// together carry depends on the stack limit the starter left (a quarter of it, at least 128 KiB). A
// script the watchdog took as runnable must run, or be refused before the pid file is given up.
TEST_F(Watchdog, AnUpgradeScriptTakenAsRunnableRunsUnderTheStartersStackLimit) {
    const size_t kLimit = 128 * 1024 - 1;
    struct Row {
        rlim_t stack;
    } rows[] = {{256 * 1024}, {512 * 1024}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stack);
        Tree tree;
        Leftovers gone(tree);
        tree.writeConf();
        std::string ran = tree.root + "/upgrade-ran";
        std::string script = tree.root + "/upgrade.sh";
        std::string body = scriptOfSize(ran, kLimit);
        ASSERT_EQ(body.size(), kLimit);
        writeFile(script, body, 0700);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        int child = childPids(tree).at(0);
        struct rlimit low;
        ASSERT_EQ(prlimit(d.pid(), RLIMIT_STACK, nullptr, &low), 0);
        low.rlim_cur = row.stack;
        ASSERT_EQ(prlimit(d.pid(), RLIMIT_STACK, &low, nullptr), 0);
        writeFile(tree.runFolder() + "/.upgrade", script + "\n");
        bool ended = endsWithin(d, 10000);
        int st = ended ? d.waitExit(5000) : d.stop(SIGTERM, 30000);
        std::string l = tree.logs();
        std::string tail = tailOf(l, 1500);
        bool refused = l.find("Upgrade refused: " + script) != std::string::npos;
        EXPECT_TRUE(readFile(ran) == "ran\n" || refused) << tail;
        EXPECT_EQ(l.find("Unable to run the upgrade script"), std::string::npos) << tail;
        (void)st;
        killChild(child);
    }
}

// A FIFO at the name of the properties file (root's mistake: the install folder stays root's) would
// hold the lock user's next child's start. It is said with its reason instead of waited on, and a stop (SIGTERM) still
// ends the watchdog and its child promptly, on a primary as on an agent.
TEST_F(Watchdog, AStartHeldByAFifoOfTheLockUserStillStopsOnSigterm) {
    if (geteuid() != 0 || getpwnam("qibt_u1") == nullptr) GTEST_SKIP() << "needs root and qibt_u1";
    for (bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary" : "agent");
        Tree tree;
        Leftovers gone(tree);
        uid_t lockUid;
        gid_t lockGid;
        ASSERT_TRUE(lockUserStartedAsRoot(tree, &lockUid, &lockGid));
        writeConfOf(tree, primary);
        Daemon d(tree, {"-ld"});
        ASSERT_TRUE(startUntilReady(d, tree));
        std::string props = tree.install + "/qibrane.properties";
        unlink(props.c_str());
        ASSERT_EQ(mkfifo(props.c_str(), 0644), 0);
        writeFile(tree.runFolder() + "/.restart", "");
        bool said = d.waitForLog(
            "Unable to read properties file " + props + ": it is a FIFO, not a regular file", 60000);
        std::vector<int> kids = childPids(tree);
        long long at = nowMs();
        kill(d.pid(), SIGTERM);
        bool ended = endsWithin(d, 10000);
        long long took = nowMs() - at;
        bool childLeft = !kids.empty() && alive(kids.back());
        int st = ended ? d.waitExit(5000) : d.stop(SIGKILL, 5000);
        // Whatever is left is unblocked, so that it can end.
        int fd = open(props.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        std::string l = tree.logs();
        std::string tail = tailOf(l, 2000);
        EXPECT_TRUE(said) << tail;
        EXPECT_EQ(exitCode(st), 0) << "stopped in " << took << " ms\n" << tail;
        EXPECT_LT(took, 10000) << tail;
        EXPECT_FALSE(childLeft) << tail;
    }
}

// Whatever descriptor the daemon was started with stays with whoever started it: the working child
// (which may run as the lock user) holds none of them, whatever its number.
TEST_F(Watchdog, NoDescriptorOfTheStarterReachesTheWorkingChild) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::string secret = t.root + "/starters-file";
    writeFile(secret, "not the child's\n", 0600);
    std::vector<int> numbers = {300, 1023, 1024, 1500, 4000};
    std::vector<int> held;
    for (int n : numbers) {
        if ((rlim_t)n >= raised.rlim_cur) continue;
        int fd = open(secret.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(dup2(fd, n), n);
        close(fd);
        held.push_back(n);
    }
    t.writeConf();
    Daemon d(t, {"-ld"});
    ::testing::AssertionResult up = startUntilReady(d);
    for (int n : held) close(n);
    setrlimit(RLIMIT_NOFILE, &rl);
    ASSERT_TRUE(up);
    int child = childPids(t).at(0);
    for (int n : held) {
        char path[64], to[4096];
        snprintf(path, sizeof path, "/proc/%d/fd/%d", child, n);
        ssize_t k = readlink(path, to, sizeof to - 1);
        EXPECT_LT(k, 0) << "the child holds descriptor " << n << " -> " << std::string(to, k > 0 ? k : 0);
    }
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

// Started by a program that ignores SIGCHLD (a disposition that passes through exec): a child that
// ends at its start with an error is still said once and ends the watchdog with its code, on a
// primary as on an agent; its ends are not lost to the kernel's reaping.
TEST_F(Watchdog, AStarterIgnoringChildEndsDoesNotHideAnEndAtTheStart) {
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "agent");
        Tree tree;
        Leftovers gone(tree);
        writeConfOf(tree, primary);
        Daemon d(tree, {"-ld"});
        d.foreground = false;
        d.env = {kScaled};
        struct sigaction ign = {}, saved = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ign, &saved);
        bool started = d.start();
        sigaction(SIGCHLD, &saved, nullptr);
        ASSERT_TRUE(started);
        ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << tree.logs();
        std::string conf = readFile(tree.conf);
        size_t auth = conf.find("AUTH=");
        ASSERT_NE(auth, std::string::npos);
        writeFile(tree.conf, conf.substr(0, auth) + conf.substr(conf.find('\n', auth) + 1));
        writeFile(tree.runFolder() + "/.restart", "");
        bool ended = endsWithin(d, 15000);
        std::string l = tree.logs();
        size_t kids = childPids(tree).size();
        int st = ended ? d.waitExit(5000) : d.stop(SIGKILL, 5000);
        std::string tail = tailOf(l, 2000);
        EXPECT_TRUE(ended) << kids << " children\n" << tail;
        EXPECT_EQ(exitCode(st), 10) << tail;
        EXPECT_NE(l.find("Watchdog: the working child ended at its start with code 10: "), std::string::npos)
            << tail;
        EXPECT_LE(kids, 2u) << tail;
    }
}

// Started by a program that blocks SIGTERM or SIGCHLD (a mask that passes through exec): a stop
// still ends the watchdog and its child promptly, on a primary as on an agent.
TEST_F(Watchdog, AStarterBlockingSignalsDoesNotKeepTheWatchdogFromItsStop) {
    struct Case {
        int sig;
        bool primary;
    } cases[] = {{SIGTERM, false}, {SIGTERM, true}, {SIGCHLD, false}, {SIGCHLD, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.primary ? " primary" : " agent"));
        Tree tree;
        Leftovers gone(tree);
        writeConfOf(tree, c.primary);
        Daemon d(tree, {"-ld"});
        d.foreground = false;
        d.env = {kScaled};
        sigset_t block, saved;
        sigemptyset(&block);
        sigaddset(&block, c.sig);
        sigprocmask(SIG_BLOCK, &block, &saved);
        bool started = d.start();
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        ASSERT_TRUE(started);
        ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << tree.logs();
        int child = childPids(tree).at(0);
        kill(d.pid(), SIGTERM);
        bool ended = endsWithin(d, 10000);
        bool childLeft = alive(child);
        int st = ended ? d.waitExit(5000) : d.stop(SIGKILL, 5000);
        std::string l = tree.logs();
        std::string tail = tailOf(l, 1500);
        EXPECT_TRUE(ended) << tail;
        EXPECT_EQ(exitCode(st), 0) << tail;
        EXPECT_FALSE(childLeft) << tail;
    }
}

TEST_F(Watchdog, HungThreadIsReportedAndTheChildRestarted) {
    t.writePrimaryConf();
    t.addModule("testsrv", "testsrv", "module-name: testsrv\nhung-thread: on\n");
    Daemon d(t, {"-ld"});
    d.foreground = false;
    d.env = {kScaled};
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitForLog("WATCHDOG: Thread 'hung-test' seems to be hung", 120000)) << t.logs();
    ASSERT_TRUE(d.waitForLog("** Watchdog: restarting server: deadlock detected", 10000)) << t.logs();
    std::string stats = readFile(t.install + "/stats.deadlock");
    EXPECT_TRUE(std::regex_search(stats, std::regex("^t: [0-9]+\nsched-t: [0-9]+\nchild-pid: [0-9]+\n")))
        << stats;
    EXPECT_TRUE(std::regex_search(stats, std::regex("\nthread: hung-test, [0-9]+, [0-9]+\n"))) << stats;
    ASSERT_TRUE(d.waitForLog("Set official child pid is: ", 60000, 2)) << t.logs();
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << t.logs();
}

}  // namespace
