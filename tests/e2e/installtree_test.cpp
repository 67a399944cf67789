// The daemon starts as root in an install tree that others own or may write: the lock user owns the
// whole tree and every local user may write logs/. Nothing they leave there makes root change,
// read out or write a file elsewhere, and in the foreground the daemon becomes the lock user.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/waits.h"

using namespace e2e;

namespace {

const char* kLockUser = "qibt_u1";
const char* kOtherUser = "qibt_u2";
const char* kVictimText = "root-only-victim-0123456789\n";

bool haveUsers() { return geteuid() == 0 && getpwnam(kLockUser) && getpwnam(kOtherUser); }

// Runs fn in a child process as user; its exit code.
int asUser(const char* user, const std::function<int()>& fn) {
    struct passwd* pw = getpwnam(user);
    if (!pw) return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Gives the tree to the lock user and writes its configuration for a daemon that root starts and that
// is to become the lock user; false if the tree could not be handed over.
bool giveToLockUser(Tree& t) {
    if (!t.runAs(kLockUser)) return false;
    t.startedByRoot();
    t.writeConf();
    return true;
}

// A file only root may read, beside the install tree.
struct Victim {
    explicit Victim(const Tree& t) : path(t.root + "/victim") {
        writeFile(path, kVictimText, 0640);
        if (chown(path.c_str(), 0, 0) != 0) perror("chown");
    }
    // Owner, mode and content as they were made.
    void expectUntouched() const {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(readFile(path), kVictimText);
    }
    std::string path;
};

// The "Name:\tA\tB..." line of /proc/<pid>/status, values only.
std::string statusLine(pid_t pid, const std::string& name) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string v = line.substr(name.size() + 1);
            std::replace(v.begin(), v.end(), '\t', ' ');
            size_t a = v.find_first_not_of(' '), b = v.find_last_not_of(' ');
            return a == std::string::npos ? "" : v.substr(a, b - a + 1);
        }
    return "";
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A child of ppid whose command line holds text; 0 when none turns up within ms.
pid_t childWith(pid_t ppid, const std::string& text, int ms) {
    long long end = nowMs() + testwait::ms(ms);
    do {
        if (DIR* d = opendir("/proc")) {
            while (struct dirent* e = readdir(d)) {
                pid_t pid = atoi(e->d_name);
                if (pid <= 0) continue;
                std::string ppidText = statusLine(pid, "PPid");
                if (ppidText.empty() || atoi(ppidText.c_str()) != ppid) continue;
                std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
                std::replace(cmd.begin(), cmd.end(), '\0', ' ');
                if (cmd.find(text) != std::string::npos) {
                    closedir(d);
                    return pid;
                }
            }
            closedir(d);
        }
        usleep(50000);
    } while (nowMs() < end);
    return 0;
}

// Names in dir, sorted and joined by blanks.
std::string entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
    return all;
}

// Stops a daemon started without -fg, then a working child it left behind in a failed case.
void stopWatchdog(Daemon& d, const Tree& t) {
    d.stop(SIGTERM, 30000);
    std::string l = t.logs();
    size_t at = l.rfind("Set official child pid is: ");
    if (at != std::string::npos) {
        pid_t child = atoi(l.c_str() + at + strlen("Set official child pid is: "));
        std::string cmd = readFile("/proc/" + std::to_string(child) + "/cmdline");
        if (child > 0 && cmd.find(t.conf) != std::string::npos) kill(child, SIGKILL);
    }
}

// After a start as root, the lock user tries each rename, link and creation in the install folder:
// his own bin/ (whose qibraned marks that it ran), lib/, modules/ or startup/ in place of root's, a
// link or a new entry at the top, a rename of run/ or logs/. Each is refused, as the install folder
// stays root's, and root's next start runs nothing of his and comes up.
TEST(InstallTree, TheLockUserChangesNothingRootRunsFromTheInstallFolder) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    struct Case {
        const char* what;
        const char* shell;  // run as the lock user in the install folder; $M is the mark's path
    } cases[] = {
        {"his own bin/", "mv bin bin.old && mkdir bin && printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > bin/qibraned && "
                         "chmod 755 bin/qibraned"},
        {"his own lib/", "mv lib lib.old && mkdir lib"},
        {"a link at modules/", "mv modules modules.old && ln -s /tmp modules"},
        {"his own startup/", "mv startup startup.old && mkdir startup && touch startup/his"},
        {"a link at the top", "ln -s /tmp his-link"},
        {"a hard link at the top", "ln bin/qibraned his-hard"},
        {"a new file at the top", "touch qibrane.properties.his"},
        {"a rename of run/", "mv run run.old && mkdir run"},
        {"a rename of logs/", "mv logs logs.old && ln -s /tmp logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        ASSERT_TRUE(giveToLockUser(t));
        {
            // The tree step of a first start lays the tree out as it is kept.
            Daemon first(t);
            ASSERT_TRUE(first.start());
            ASSERT_TRUE(first.waitReady(60000)) << first.output();
            first.stop(SIGTERM, 30000);
        }
        std::string mark = t.root + "/his-program-ran";
        std::string cmd = "cd '" + t.install + "' && M='" + mark + "' && { " + c.shell + "; } 2>/dev/null";
        int rc = asUser(kLockUser, [&] { return system(cmd.c_str()) == 0 ? 0 : 1; });
        EXPECT_NE(rc, 0) << "the lock user could make " << c.what;
        struct stat st;
        ASSERT_EQ(stat(t.install.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u);
        Daemon d(t);
        ASSERT_TRUE(d.start());
        bool up = d.waitReady(60000);
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << "root ran the lock user's program";
        EXPECT_TRUE(up) << d.output();
        d.stop(SIGTERM, 30000);
    }
}

// run/ and repository/ hold what the lock user's watchdog and child read back (request files, control
// points, the standby's copy): one that another user holds when root starts (a former lock user, or
// anyone while the install folder was open to writes) is moved aside and made anew for the lock user,
// so nothing he left there is read or served by the daemon, nor is anything it writes there his to read.
TEST(InstallTree, RunFoldersHeldByAnotherUserAreMovedAside) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    struct passwd* other = getpwnam(kOtherUser);
    ASSERT_NE(other, nullptr);
    uid_t otherUid = other->pw_uid;
    for (const char* name : {"run", "repository"}) {
        SCOPED_TRACE(name);
        Tree t;
        ASSERT_TRUE(giveToLockUser(t));
        t.writePrimaryConf();
        std::string dir = t.install + "/" + name;
        ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -m 0777 '" + dir + "' && chown " + std::to_string(otherUid) +
                          " '" + dir + "'")
                             .c_str()),
                  0);
        ASSERT_EQ(asUser(kOtherUser,
                         [&] {
                             std::string f = dir + "/controlpoints";
                             return mkdir((dir + "/standby").c_str(), 0777) == 0 && chmod((dir + "/standby").c_str(), 0777) == 0 &&
                                            system(("printf 'his\\n' > '" + f + "' && chmod 666 '" + f + "'").c_str()) == 0
                                        ? 0
                                        : 1;
                         }),
                  0);
        Daemon d(t, {"-ld"});
        d.foreground = false;
        d.env = {"QIB_TIME_FACTOR=0.05"};
        ASSERT_TRUE(d.start());
        bool up = d.waitForLog(" --- Qibrane is up and ready --- ", 60000);
        EXPECT_TRUE(up) << t.logs() << d.output();
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_NE(st.st_uid, otherUid);
        EXPECT_EQ(st.st_mode & 022, 0u);
        if (DIR* dd = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(dd)) {
                struct stat es;
                if (fstatat(dirfd(dd), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0)
                    EXPECT_NE(es.st_uid, otherUid) << dir << "/" << e->d_name << " is still his";
            }
            closedir(dd);
        }
        EXPECT_NE(t.logs().find("Warning: " + dir + " belonged to user " + std::to_string(otherUid)), std::string::npos)
            << t.logs();
        stopWatchdog(d, t);
    }
}

// Root's start of a detached daemon waits for the word of the first child's start from a watchdog that
// is the lock user's: he stops it (SIGSTOP) while the start is not over (his FIFO at run/controlpoints
// holds it). Root's starter ends all the same within twice the long-start bound, not successfully, and
// says why, instead of waiting for ever.
TEST(InstallTree, TheLockUserCannotHoldRootsStarter) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    Tree t;
    ASSERT_TRUE(giveToLockUser(t));
    std::string fifo = t.runFolder() + "/controlpoints";
    ASSERT_EQ(asUser(kLockUser, [&] { return mkfifo(fifo.c_str(), 0600) == 0 ? 0 : 1; }), 0);
    struct passwd* pw = getpwnam(kLockUser);
    ASSERT_NE(pw, nullptr);
    Daemon d(t);
    d.foreground = false;
    // The long-start bound is 120 s of the daemon's time: 6 s here.
    d.env = {"QIB_TIME_FACTOR=0.05"};
    ASSERT_TRUE(d.start());
    // The watchdog (the starter's grandchild) names itself in the pid file, then becomes the lock user.
    std::string pidfile = t.runFolder() + "/pidfile";
    std::string uidText = std::to_string(pw->pw_uid) + " ";
    pid_t watchdog = 0;
    long long end = nowMs() + testwait::ms(20000);
    for (;;) {
        pid_t p = atoi(readFile(pidfile).c_str());
        if (p > 0 && p != d.pid() && statusLine(p, "Uid").find(uidText) == 0) watchdog = p;
        if (watchdog > 0 || nowMs() >= end) break;
        usleep(20000);
    }
    ASSERT_GT(watchdog, 0) << d.output() << t.logs();
    ASSERT_EQ(asUser(kLockUser, [&] { return kill(watchdog, SIGSTOP) == 0 ? 0 : 1; }), 0);
    // Twice the long-start bound, then as much again for a loaded machine.
    int st = d.waitExit(4 * 6000);
    EXPECT_GE(st, 0) << "root's starter still waits on the stopped watchdog";
    if (st >= 0) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << d.output();
        EXPECT_NE(d.output().find("first start has said nothing"), std::string::npos) << d.output();
    }
    pid_t child = childWith(watchdog, t.conf, 1000);
    kill(watchdog, SIGKILL);
    if (child > 0) kill(child, SIGKILL);
}

// Another local user holds the message bus port when root starts a detached daemon: its start is over,
// but it cannot serve. Root's starter does not end with success: it passes on that it cannot listen on the
// port and ends with the status of a reason that may pass, as the watchdog starts the child again.
TEST(InstallTree, APortAnotherUserHoldsIsNoSuccessfulStart) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    Tree t;
    t.writeConf();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        struct passwd* pw = getpwnam(kOtherUser);
        if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(1);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)atoi(t.dirPort.c_str()));
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 1) != 0) _exit(2);
        if (write(ready[1], "r", 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    Daemon d(t);
    d.foreground = false;
    // Twenty binds 0.2 s apart instead of 4 s.
    d.env = {"QIB_TIME_FACTOR=0.05"};
    ASSERT_TRUE(d.start());
    int st = d.waitExit(60000);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) != 0) << "status " << st << "\n" << d.output();
    EXPECT_NE(d.output().find("Error: Qibrane cannot listen on port " + t.dirPort + " (message bus)"), std::string::npos)
        << d.output();
    pid_t watchdog = atoi(readFile(t.install + "/pidfile").c_str());
    if (watchdog > 0 && readFile("/proc/" + std::to_string(watchdog) + "/cmdline").find(t.conf) != std::string::npos) {
        kill(watchdog, SIGTERM);
        long long end = nowMs() + testwait::ms(30000);
        while (kill(watchdog, 0) == 0 && nowMs() < end) usleep(50000);
    }
}

// logs/ is open to every user: a link another user leaves at logs/tasklogs while it is missing is
// moved aside with a warning and the directory made anew; the daemon comes up.
TEST(InstallTree, TaskLogDirectoryPlantedByAnotherUserIsMovedAside) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    Tree t;
    t.writeConf();
    Victim v(t);
    std::string tasklogs = t.install + "/logs/tasklogs";
    ASSERT_EQ(asUser(kOtherUser, [&] { return symlink(v.path.c_str(), tasklogs.c_str()) == 0 ? 0 : 1; }), 0);
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady()) << d.output();
    v.expectUntouched();
    struct stat st;
    ASSERT_EQ(lstat(tasklogs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(t.logs().find("Warning: " + tasklogs + " was a symbolic link"), std::string::npos) << t.logs();
    d.stop();
}

// qibraned -fg with LOCK_USER started by root runs as the lock user, with its groups, once it is
// ready; so does the file-transfer child it starts for a stream.
TEST(InstallTree, ForegroundTakesOnTheLockUser) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    struct passwd* pw = getpwnam(kLockUser);
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    std::vector<gid_t> groups(64);
    int ng = (int)groups.size();
    ASSERT_GE(getgrouplist(kLockUser, pw->pw_gid, groups.data(), &ng), 0);
    groups.resize((size_t)ng);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string wantGroups;
    for (gid_t g : groups) wantGroups += (wantGroups.empty() ? "" : " ") + std::to_string(g);

    Tree t;
    ASSERT_TRUE(giveToLockUser(t));
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady()) << d.output();
    auto expectLockUser = [&](pid_t pid, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(statusLine(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
        EXPECT_EQ(statusLine(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
        std::istringstream in(statusLine(pid, "Groups"));
        std::vector<gid_t> have;
        for (long g; in >> g;) have.push_back((gid_t)g);
        std::sort(have.begin(), have.end());
        std::string haveGroups;
        for (gid_t g : have) haveGroups += (haveGroups.empty() ? "" : " ") + std::to_string(g);
        EXPECT_EQ(haveGroups, wantGroups);
    };
    expectLockUser(d.pid(), "daemon");

    // A stream connection gets a file-transfer child once its whole hello has arrived.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(t.ftPort.c_str()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (struct sockaddr*)&sa, sizeof sa), 0);
    std::string hello = e2e::clientHello();
    ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), (ssize_t)hello.size());
    pid_t child = childWith(d.pid(), " -ft ", 30000);
    EXPECT_NE(child, 0) << t.logs();
    if (child > 0) expectLockUser(child, "file-transfer child");
    close(fd);
    d.stop();
}

// The watchdog reads and writes its pid file as root, in the lock user's directory: a FIFO, a link or
// a second hard link the lock user leaves there neither holds it up nor lets it write elsewhere.
TEST(InstallTree, PidFileLeftByTheLockUserIsNeitherFollowedNorWaitedOn) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    enum Kind { FIFO, SYMLINK, HARDLINK };
    for (Kind kind : {FIFO, SYMLINK, HARDLINK}) {
        SCOPED_TRACE(kind);
        Tree t;
        ASSERT_TRUE(giveToLockUser(t));
        Victim v(t);
        std::string pidfile = t.runFolder() + "/pidfile";
        if (kind == HARDLINK) {
            // Made by root: hosts that protect hard links keep a user from linking a file of root's.
            ASSERT_EQ(link(v.path.c_str(), pidfile.c_str()), 0);
        } else {
            ASSERT_EQ(asUser(kLockUser,
                             [&] {
                                 return (kind == FIFO ? mkfifo(pidfile.c_str(), 0666)
                                                      : symlink(v.path.c_str(), pidfile.c_str())) == 0
                                            ? 0
                                            : 1;
                             }),
                      0);
        }
        Daemon d(t, {"-ld"});
        d.foreground = false;
        d.env = {"QIB_TIME_FACTOR=0.05"};
        ASSERT_TRUE(d.start());
        bool up = d.waitForLog(" --- Qibrane is up and ready --- ", 60000);
        EXPECT_TRUE(up) << t.logs() << d.output();
        v.expectUntouched();
        struct stat st;
        ASSERT_EQ(lstat(pidfile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(readFile(pidfile), std::to_string(d.pid()) + "\n");
        }
        stopWatchdog(d, t);
    }
}

// Started by root with LOCK_USER, the daemon reads the lock user's secret-key file as that user in the
// foreground too, as the watchdog's child does: a secret sealed in the foreground opens in a later
// watchdog run of the same tree, and one sealed there opens in a later foreground run.
TEST(InstallTree, ForegroundAndWatchdogReadTheLockUsersSecretKeys) {
    if (!haveUsers()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    Tree t;
    ASSERT_TRUE(giveToLockUser(t));
    struct passwd* pw = getpwnam(kLockUser);
    std::string keys = t.install + "/security/secret-keys";
    writeFile(keys,
              "container_key: 0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff\n"
              "container_iv: 00112233445566778899aabbccddeeff\n",
              0600);
    ASSERT_EQ(chown(keys.c_str(), pw->pw_uid, pw->pw_gid), 0);
    t.addModule("testmod", "secrets",
                "module-name: testmod\nseal-secret: H-e2e-fg sealed-in-the-foreground\n");
    {
        Daemon fg(t);
        ASSERT_TRUE(fg.start());
        ASSERT_TRUE(fg.waitReady()) << fg.output();
        std::string out = fg.output();
        EXPECT_NE(out.find("Secret keys read from " + keys), std::string::npos) << out;
        EXPECT_EQ(out.find("Secret key file"), std::string::npos) << out;
        EXPECT_NE(out.find("testmod: sealed H-e2e-fg: yes"), std::string::npos) << out;
        fg.stop();
    }
    t.writeStartFile(
        "secrets",
        "module-name: testmod\nopen-secret: H-e2e-fg\nseal-secret: H-e2e-wd sealed-under-the-watchdog\n");
    {
        Daemon wd(t, {"-ld"});
        wd.foreground = false;
        wd.env = {"QIB_TIME_FACTOR=0.05"};
        ASSERT_TRUE(wd.start());
        EXPECT_TRUE(wd.waitForLog(" --- Qibrane is up and ready --- ", 60000, 2)) << t.logs() << wd.output();
        std::string l = t.logs();
        EXPECT_NE(l.find("testmod: opened H-e2e-fg = sealed-in-the-foreground"), std::string::npos) << l;
        EXPECT_NE(l.find("testmod: sealed H-e2e-wd: yes"), std::string::npos) << l;
        stopWatchdog(wd, t);
    }
    t.writeStartFile("secrets", "module-name: testmod\nopen-secret: H-e2e-wd\n");
    Daemon fg(t);
    ASSERT_TRUE(fg.start());
    ASSERT_TRUE(fg.waitReady()) << fg.output();
    EXPECT_NE(fg.output().find("testmod: opened H-e2e-wd = sealed-under-the-watchdog"), std::string::npos)
        << fg.output();
    fg.stop();
}

}  // namespace
