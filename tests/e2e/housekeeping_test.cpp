// A working daemon cleans its own trees: old day logs at the first log-roll timer, task logs and
// statistics by their policies at each roller pass. Waits are scaled by the daemon's test time factor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

void writeOld(const std::string& path, long days) {
    writeFile(path, "x");
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(NULL) - days * 86400;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(Housekeeping, DaemonPurgesDayLogsAndRollsTaskLogsAndStatistics) {
    Tree t;
    t.writeConf();
    std::string in = t.install;
    for (const char* d : {"/logs", "/logs/tasklogs", "/logs/tasklogs/job", "/logs/tasklogs/done",
                          "/statistics", "/statistics/assets", "/statistics/assets/host1"})
        mkdir((in + d).c_str(), 0755);
    writeOld(in + "/logs/qibrane_20200101.log", 0);
    writeOld(in + "/logs/qibrane_20000101.log", 0);
    writeOld(in + "/logs/tasklogs/job/old.log", 40);
    writeOld(in + "/logs/tasklogs/job/new.log", 1);
    writeFile(in + "/logs/tasklogs/done/policy", "3");
    writeOld(in + "/statistics/assets/host1/20200101-000000.stats", 400);

    // Roller passes come 300 s after start: 6 s here.
    setenv("QIB_TIME_FACTOR", "0.02", 1);
    Daemon d(t);
    bool started = d.start();
    unsetenv("QIB_TIME_FACTOR");
    ASSERT_TRUE(started);
    ASSERT_TRUE(d.waitReady(120000)) << d.output();
    EXPECT_TRUE(d.waitFor("Purging log: " + in + "/logs/qibrane_20200101.log", 10000)) << d.output();
    EXPECT_TRUE(d.waitFor("logs cleaned from " + in + "/logs/tasklogs. Next clean in", 30000)) << d.output();
    EXPECT_TRUE(d.waitFor("logs cleaned from " + in + "/statistics. Next clean in", 30000)) << d.output();
    EXPECT_TRUE(exists(in + "/logs/qibrane_20000101.log"));
    EXPECT_FALSE(exists(in + "/logs/tasklogs/job/old.log"));
    EXPECT_TRUE(exists(in + "/logs/tasklogs/job/new.log"));
    EXPECT_FALSE(exists(in + "/logs/tasklogs/done"));
    EXPECT_TRUE(exists(in + "/statistics/assets/host1/20200101-000000.stats"));
    d.stop();
}

}  // namespace
