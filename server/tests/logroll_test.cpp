#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "directory/stats.h"
#include "runtime/tests/log_capture.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "tests/support/asuser.h"

namespace {

const long kDay = 86400;

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void age(const std::string& p, long ageSeconds) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(NULL) - ageSeconds;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Writes a file last modified ageSeconds ago.
void touch(const std::string& p, long ageSeconds, const std::string& body = "x") {
    std::ofstream(p) << body;
    age(p, ageSeconds);
}

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
    return out;
}

// A 36-character stem, distinct per n.
std::string guid(int n) {
    char b[40];
    snprintf(b, sizeof b, "%08d-aaaa-bbbb-cccc-dddddddddddd", n);
    return b;
}

class LogRoll : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qibrollXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        snprintf(q._installDir, sizeof q._installDir, "%s", dir.c_str());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string mk(const std::string& rel) {
        std::string p = dir + "/" + rel;
        mkdir(p.c_str(), 0755);
        return p;
    }
    Qibrane q;
    std::string dir;
};

TEST_F(LogRoll, PassAdaptsItsLimitAndPauseToTheWorkFound) {
    struct Case {
        int oldFiles, max, duration;
        int wantMax, wantDuration, wantLeft;
    };
    const Case cases[] = {
        {3, 3, 1800, 3, 900, 0},           // limit hit, long pause: halved
        {3, 3, 1000, 6, 900, 0},           // limit hit, short pause: 900 s and a doubled limit
        {5, 10000, 4000, 10000, 7200, 0},  // little work: doubled, at most 7200 s
        {5, 10000, 3000, 10000, 6000, 0},
        {5, 12, 1000, 12, 1000, 0},  // a third of the limit or more: unchanged
        {6, 4, 3600, 4, 1800, 2},    // the pass stops at the limit
        {2, 0, 1800, 0, 900, 2},     // no limit: nothing scanned
    };
    for (const Case& c : cases) {
        std::string root = mk("root");
        for (int i = 0; i < c.oldFiles; i++) touch(root + "/f" + std::to_string(i), 31 * kDay);
        touch(root + "/fresh", 29 * kDay);
        int max = c.max, duration = c.duration;
        q.rollTaskLogs(root.c_str(), max, duration);
        EXPECT_EQ(max, c.wantMax) << c.oldFiles << "/" << c.max << "/" << c.duration;
        EXPECT_EQ(duration, c.wantDuration) << c.oldFiles << "/" << c.max << "/" << c.duration;
        EXPECT_EQ(names(root).size(), (size_t)c.wantLeft + 1) << c.oldFiles << "/" << c.max;
        EXPECT_TRUE(exists(root + "/fresh"));
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
}

// A root that cannot be looked at, or whose way is refused, is said to be so in one line, never as a
// clean that found nothing.
TEST_F(LogRoll, UnreadableRootRemovesNothingAndSlowsDown) {
    touch(dir + "/file", 0);
    // Root's link where others may make entries is not followed: another user may have put it there.
    std::string sticky = mk("sticky");
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    mk("real");
    mk("real/tasklogs");
    touch(dir + "/real/tasklogs/old.log", 40 * kDay);
    ASSERT_EQ(symlink((dir + "/real").c_str(), (sticky + "/link").c_str()), 0);
    struct Row {
        const char* name;
        const char* said;  // after the root's path
        const char* notSaid;
    } rows[] = {
        {"missing", " could not be looked at", " is not cleaned"},
        {"file", " could not be looked at", " is not cleaned"},
        {"sticky/link/tasklogs", " is not cleaned: the link link on its way is not followed",
         " could not be looked at"},
    };
    for (const Row& r : rows) {
        int max = 10000, duration = 1800;
        LogCapture cap;
        q.rollTaskLogs((dir + "/" + r.name).c_str(), max, duration);
        EXPECT_EQ(max, 10000) << r.name;
        EXPECT_EQ(duration, 3600) << r.name;
        EXPECT_TRUE(cap.contains(dir + "/" + r.name + r.said)) << r.name << ": " << cap.text();
        EXPECT_FALSE(cap.contains(r.notSaid)) << r.name << ": " << cap.text();
        EXPECT_TRUE(cap.contains("Next look in 3600 seconds")) << r.name << ": " << cap.text();
        EXPECT_FALSE(cap.contains("logs cleaned from")) << r.name << ": " << cap.text();
    }
    EXPECT_TRUE(exists(dir + "/real/tasklogs/old.log"));
}

TEST_F(LogRoll, NegativePolicyKeepsTheNewestMainLogsAndPurgesCompanions) {
    std::string root = mk("tasklogs");
    std::string sub = mk("tasklogs/task");
    std::ofstream(sub + "/policy") << "-3\n";
    // Five main logs, one to five days old; the oldest two go with their companions.
    for (int i = 1; i <= 5; i++) {
        std::string x = sub + "/" + guid(i);
        touch(x + ".log", i * kDay);
        touch(x + ".idx", 0);
        touch(x + "-header.log", i * kDay);
        touch(x + "-footer.log", i * kDay);
    }
    int max = 10000, duration = 1800;
    q.rollTaskLogs(root.c_str(), max, duration);
    for (int i = 1; i <= 5; i++) {
        std::string x = sub + "/" + guid(i);
        bool kept = i <= 3;
        for (const char* suffix : {".log", ".idx", "-header.log", "-footer.log"})
            EXPECT_EQ(exists(x + suffix), kept) << i << suffix;
    }
    EXPECT_TRUE(exists(sub + "/policy"));
}

TEST_F(LogRoll, HugeNegativePolicyKeepsEveryLog) {
    std::string root = mk("tasklogs");
    std::string sub = mk("tasklogs/task");
    std::ofstream(sub + "/policy") << "-2147483648";
    touch(sub + "/" + guid(1) + ".log", kDay);
    touch(sub + "/" + guid(2) + ".log", 2 * kDay);
    int max = 10000, duration = 1800;
    q.rollTaskLogs(root.c_str(), max, duration);
    EXPECT_EQ(names(sub).size(), 3u);
}

TEST_F(LogRoll, PurgeWithoutHeaderRemovesEveryFileOfTheSameStem) {
    std::string sub = mk("t");
    std::string x = sub + "/" + guid(7);
    touch(x + ".ser", 0);
    touch(x + ".data", 0);
    touch(x + "-part2.txt", 0);
    touch(sub + "/" + guid(8) + ".ser", 0);
    q.purge((x + ".ser").c_str());
    EXPECT_EQ(names(sub), std::set<std::string>{guid(8) + ".ser"});
}

TEST_F(LogRoll, DirectoriesGoOnlyWhenTheyHoldNothingButLogs) {
    std::string root = mk("tasklogs");
    // Only a policy: removed with it.
    mk("tasklogs/empty");
    std::ofstream(root + "/empty/policy") << "7";
    // Main logs all older than 60 days under a negative policy: removed with them.
    mk("tasklogs/stale");
    std::ofstream(root + "/stale/policy") << "-2";
    touch(root + "/stale/" + guid(1) + ".log", 70 * kDay);
    touch(root + "/stale/" + guid(2) + ".log", 61 * kDay);
    // Stale logs beside something else: the logs go by policy, the directory stays.
    mk("tasklogs/mixed");
    std::ofstream(root + "/mixed/policy") << "-1";
    touch(root + "/mixed/" + guid(3) + ".log", 70 * kDay);
    touch(root + "/mixed/notes.txt", 70 * kDay);
    // Only subdirectories (like uploaded asset statistics): nothing is counted, nothing removed.
    mk("tasklogs/assets");
    mk("tasklogs/assets/host1");
    touch(root + "/assets/host1/20240101-000000.stats", 0);
    int max = 10000, duration = 1800;
    q.rollTaskLogs(root.c_str(), max, duration);
    EXPECT_FALSE(exists(root + "/empty"));
    EXPECT_FALSE(exists(root + "/stale"));
    EXPECT_TRUE(exists(root + "/mixed/notes.txt"));
    EXPECT_TRUE(exists(root + "/assets/host1/20240101-000000.stats"));
}

TEST_F(LogRoll, PositivePolicyRemovesByAgeAndSparesUnconfirmedSerFiles) {
    std::string root = mk("r");
    std::string sub = mk("r/s");
    mk("unconfirmed");
    std::ofstream(sub + "/policy") << "5";
    touch(sub + "/old.log", 6 * kDay);
    touch(sub + "/new.log", 4 * kDay);
    touch(sub + "/other.txt", 60 * kDay);
    touch(sub + "/held.ser", 6 * kDay);
    touch(dir + "/unconfirmed/held.xml", 0);
    int max = 10000, duration = 1800;
    q.rollTaskLogs(root.c_str(), max, duration);
    EXPECT_EQ(names(sub), (std::set<std::string>{"policy", "new.log", "other.txt", "held.ser"}));
}

TEST_F(LogRoll, RollersNeverFollowSymbolicLinks) {
    std::string outside = mk("outside");
    touch(outside + "/victim.log", 90 * kDay);
    touch(outside + "/" + guid(1) + ".log", 90 * kDay);
    std::string root = mk("tasklogs");
    // A linked subdirectory, a linked root-level file and a linked log inside a real subdirectory.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim.log").c_str(), (root + "/old-link").c_str()), 0);
    mk("tasklogs/sub");
    std::ofstream(root + "/sub/policy") << "1";
    ASSERT_EQ(symlink((outside + "/victim.log").c_str(), (root + "/sub/linked.log").c_str()), 0);
    touch(root + "/sub/real.log", 3 * kDay);
    int max = 10000, duration = 1800;
    q.rollTaskLogs(root.c_str(), max, duration);
    EXPECT_TRUE(exists(outside + "/victim.log"));
    EXPECT_TRUE(exists(outside + "/" + guid(1) + ".log"));
    EXPECT_FALSE(exists(root + "/sub/real.log"));
    EXPECT_TRUE(exists(root + "/sub/linked.log"));
    // The root itself left as a link while missing (logs/ is open to every user).
    std::string linkedRoot = dir + "/linked-root";
    ASSERT_EQ(symlink(outside.c_str(), linkedRoot.c_str()), 0);
    q.rollTaskLogs(linkedRoot.c_str(), max, duration);
    EXPECT_TRUE(exists(outside + "/victim.log"));
}

// Any user may make a folder of task logs and put anything at its "policy": what is not a file is
// read as no policy at all, and nothing there holds the roller, which every user's logs wait on.
TEST_F(LogRoll, WhatStandsAtThePolicyNeverHoldsTheRoller) {
    std::string elsewhere = mk("elsewhere");
    ASSERT_EQ(mkfifo((elsewhere + "/fifo").c_str(), 0666), 0);
    struct Case {
        const char* what;
        std::function<int(const std::string&)> make;
    } cases[] = {
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
        {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
        {"a link to a FIFO", [&](const std::string& p) { return symlink((elsewhere + "/fifo").c_str(), p.c_str()); }},
    };
    for (const Case& c : cases) {
        std::string root = mk("tasklogs");
        std::string sub = mk("tasklogs/theirs");
        ASSERT_EQ(c.make(sub + "/policy"), 0) << c.what;
        touch(sub + "/old.log", 40 * kDay);
        touch(sub + "/new.log", 1 * kDay);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int max = 10000, duration = 1800;
            q.rollTaskLogs(root.c_str(), max, duration);
            _exit(0);
        }
        int st = 0;
        pid_t w = 0;
        for (int i = 0; i < 200 && (w = waitpid(pid, &st, WNOHANG)) == 0; i++) usleep(50000);
        if (w == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        EXPECT_EQ(w, pid) << c.what << ": the roller is still held after 10 s";
        // The default policy of 30 days applied.
        EXPECT_FALSE(exists(sub + "/old.log")) << c.what;
        EXPECT_TRUE(exists(sub + "/new.log")) << c.what;
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
}

TEST(LogRollNames, MainLogs) {
    struct Case {
        std::string name;
        bool main;
    };
    const Case cases[] = {
        {guid(1) + ".log", true},
        {guid(1) + ".ser", true},
        {"task." + guid(1) + ".log", true},
        {"20240101-05.stt", true},
        {guid(1) + "-header.log", false},
        {guid(1) + ".idx", false},
        {"short.log", false},
        {"a.b.stt", false},
        {guid(1) + ".log.ser", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Qibrane::isMainLog(c.name.c_str()), c.main) << c.name;
}

TEST_F(LogRoll, DayLogPurgeKeepsRecentLogsAndYearsOutOfRange) {
    std::string logs = mk("logs");
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    char today[64], recent[64];
    strftime(today, sizeof today, "qibrane_%Y%m%d.log", &lt);
    time_t tenDays = now - 10 * kDay;
    localtime_r(&tenDays, &lt);
    strftime(recent, sizeof recent, "qibrane_%Y%m%d.log", &lt);
    for (const char* n : {(const char*)today, (const char*)recent, "qibrane_20000101.log",
                          "qibrane_20200101.log", "qibrane_20201301.log", "other_20200101.log"})
        touch(logs + "/" + n, 0);
    LogCapture cap;
    q.testLogRoll();
    EXPECT_EQ(names(logs), (std::set<std::string>{today, recent, "qibrane_20000101.log",
                                                  "qibrane_20201301.log", "other_20200101.log"}));
    EXPECT_TRUE(cap.contains("Looking for old logfiles ..."));
    EXPECT_TRUE(cap.contains("Purging log: " + logs + "/qibrane_20200101.log"));
    // Once a weekday.
    touch(logs + "/qibrane_20200102.log", 0);
    q.testLogRoll();
    EXPECT_TRUE(exists(logs + "/qibrane_20200102.log"));
}

StatEntry* entryAt(long t) { return new StatEntry(t); }

TEST_F(LogRoll, UploadedStatisticsAreKeptUnderPlainAssetNamesAndSurviveTheRoller) {
    LogCapture cap;
    // 2024-01-02 03:04:05 UTC.
    const long t0 = 1704164645;
    for (const char* bad : {"", "a/b", "..", "x..y", "bad\nname"}) {
        StatsFile* f = new StatsFile();
        f->add(entryAt(t0));
        q.saveStatsFile(nullptr, bad, f);
    }
    EXPECT_FALSE(exists(dir + "/statistics/assets"));
    EXPECT_TRUE(cap.contains("Statistics upload with an unusable asset name dropped"));

    mk("statistics");
    StatsFile* f = new StatsFile();
    f->add(entryAt(t0));
    q.saveStatsFile(nullptr, "host-1", f);
    std::string kept = dir + "/statistics/assets/host-1/20240102-030405.stats";
    ASSERT_TRUE(exists(kept));
    StatsFile* back = StatsFile::readFromFile(kept.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->startTime, t0);
    delete back;

    // The statistics root under its server policy: old hourly files go, asset statistics stay.
    mk("statistics/server");
    std::ofstream(dir + "/statistics/server/policy") << "30";
    touch(dir + "/statistics/server/20200101-01.stt", 40 * kDay);
    touch(dir + "/statistics/server/20240101-01.stt", 1 * kDay);
    age(kept, 400 * kDay);
    int max = 10000, duration = 1800;
    for (int pass = 0; pass < 2; pass++) q.rollTaskLogs((dir + "/statistics").c_str(), max, duration);
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(exists(dir + "/statistics/server/20200101-01.stt"));
    EXPECT_TRUE(exists(dir + "/statistics/server/20240101-01.stt"));
}

TEST_F(LogRoll, ServerStatisticsCollectPerUtcHour) {
    mk("statistics");
    std::string server = mk("statistics/server");
    std::ofstream(server + "/policy") << "30";
    // Holding no hourly file yet, the server directory goes with a roller pass and comes back.
    int max = 10000, duration = 1800;
    q.rollTaskLogs((dir + "/statistics").c_str(), max, duration);
    EXPECT_FALSE(exists(server));
    q.addServerStats(entryAt(1704164645 - 7200));
    EXPECT_TRUE(exists(server + "/20240102-01.stt"));
    const long t0 = 1704164645;  // 03:04:05 UTC
    std::string path = server + "/20240102-03.stt";
    // A file that does not read is replaced by one holding only the new entry.
    std::ofstream(path) << "garbage";
    q.addServerStats(entryAt(t0));
    q.addServerStats(entryAt(t0 + 60));
    q.addServerStats(entryAt(t0 + 3600));
    StatsFile* f = StatsFile::readFromFile(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 2);
    delete f;
    f = StatsFile::readFromFile((server + "/20240102-04.stt").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 1);
    delete f;
}

TEST_F(LogRoll, CollectionFileIsUploadedOnceItSpansMoreThan900Seconds) {
    LogCapture cap;
    // Uploads go through every agent-side domain context; this one has no server to send to.
    DomainContext::findOrCreate("logroll.test", "agent-1");
    int level = _debug_alert;
    _debug_alert = DEBUG;
    const long t0 = 1704164645;
    q.recordStat(entryAt(t0));
    q.recordStat(entryAt(t0 + 900));
    EXPECT_FALSE(cap.contains("statistics upload"));
    q.recordStat(entryAt(t0 + 901));
    EXPECT_TRUE(cap.contains("statistics upload of 3 entries"));
    q.recordStat(entryAt(t0 + 1000));
    q.uploadStats();
    EXPECT_TRUE(cap.contains("statistics upload of 1 entries"));
    _debug_alert = level;
}

}  // namespace

namespace {

TEST(LogRollOption, CleanTaskLogsRollsOnceAndGoesOn) {
    char tmpl[] = "/tmp/qibrolloptXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    mkdir((dir + "/logs").c_str(), 0755);
    mkdir((dir + "/logs/tasklogs").c_str(), 0755);
    mkdir((dir + "/logs/tasklogs/job").c_str(), 0755);
    touch(dir + "/logs/tasklogs/job/old.log", 40 * kDay);
    touch(dir + "/logs/tasklogs/job/new.log", 1 * kDay);
    LogCapture cap;
    Qibrane q;
    std::string install = dir;
    char* argv[] = {(char*)"qibraned", (char*)"-clean_task_logs", &install[0], nullptr};
    EXPECT_EQ(q.parseOptions(3, argv), -1);
    EXPECT_STREQ(q._installDir, dir.c_str());
    EXPECT_FALSE(exists(dir + "/logs/tasklogs/job/old.log"));
    EXPECT_TRUE(exists(dir + "/logs/tasklogs/job/new.log"));
    EXPECT_TRUE(cap.contains("Rolled task logs.  Max = 10000, Duration = 7200"));
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Root cleans the task logs of an install whose folders the lock user owns. He keeps exchanging his
// logs/ with a folder of his whose tasklogs is a link to root's files: what the roller listed and
// looked at is what it cleans, never what his names lead to afterwards.
TEST(LogRollOption, TheLockUsersFoldersOnTheWayNeverTurnTheRollerToRootsFiles) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    char tmpl[] = "/tmp/qibrolllockXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string victim = dir + "/victim", inst = dir + "/inst";
    ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((victim + "/job").c_str(), 0755), 0);
    touch(victim + "/job/roots.log", 40 * kDay);
    ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
    ASSERT_EQ(chown(inst.c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string logs = inst + "/logs", other = inst + "/other";
    pid_t swapper = startExchanging(pw, logs, other, [&] {
        if (mkdir(logs.c_str(), 0755) != 0 || mkdir((logs + "/tasklogs").c_str(), 0755) != 0 ||
            mkdir((logs + "/tasklogs/job").c_str(), 0755) != 0 || mkdir(other.c_str(), 0755) != 0 ||
            symlink(victim.c_str(), (other + "/tasklogs").c_str()) != 0)
            return false;
        // A fresh log of his keeps his own folder there.
        touch(logs + "/tasklogs/job/his.log", 0);
        return true;
    });
    ASSERT_GT(swapper, 0);
    LogCapture cap;
    int passes = 0;
    std::string root = inst + "/logs/tasklogs";
    for (time_t end = time(NULL) + 4; time(NULL) < end && exists(victim + "/job/roots.log"); passes++) {
        Qibrane q;
        int max = 10000, duration = 1800;
        q.rollTaskLogs(root.c_str(), max, duration);
    }
    kill(swapper, SIGKILL);
    int st;
    EXPECT_EQ(waitpid(swapper, &st, 0), swapper);
    EXPECT_TRUE(exists(victim + "/job/roots.log")) << "root's log was removed after " << passes << " passes";
    EXPECT_TRUE(exists(victim + "/job")) << "root's folder was removed after " << passes << " passes";
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
