#include "runtime/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <regex>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "runtime/tests/log_capture.h"

namespace {

TEST(Log, LineLayoutWithAndWithoutIdAndErrno) {
    LogCapture cap;
    log(0, "plain %d", 1);
    log(EACCES, "denied");
    log(INFO, 0, 0x1234LL, "with id");
    std::string t = cap.text();
    EXPECT_TRUE(std::regex_search(t, std::regex("(^|\n)\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: plain 1\n"))) << t;
    std::string errLine = std::string("denied\n    13 ") + strerror(EACCES) + "\n";
    EXPECT_NE(t.find(errLine), std::string::npos) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("\\.\\d\\d\\d: 0000000000001234: with id\n"))) << t;
}

TEST(Log, LevelFiltering) {
    struct Case {
        int area, msg;
        bool written;
    };
    const Case cases[] = {{5, 3, false}, {3, 3, true}, {1, 2, true}, {6, 5, false}};
    for (const Case& c : cases) {
        LogCapture cap;
        log(c.area, c.msg, 0, 0, "area %d msg %d", c.area, c.msg);
        EXPECT_EQ(cap.contains("area"), c.written) << c.area << "/" << c.msg;
    }
    LogCapture cap;
    log(DEBUG, 0, 0, "below threshold");
    log(WARNING, 0, 0, "above threshold");
    EXPECT_FALSE(cap.contains("below threshold"));
    EXPECT_TRUE(cap.contains("above threshold"));
}

TEST(Log, LongMessageIsCut) {
    LogCapture cap;
    std::string big(20000, 'x');
    log(0, "%s", big.c_str());
    std::string t = cap.text();
    size_t start = t.find("x");
    size_t end = t.find('\n', start);
    EXPECT_EQ(end - start, 16382u);
}

TEST(Log, DayAndHourFileNames) {
    struct tm when = {};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 2;
    when.tm_hour = 14;
    when.tm_min = 5;
    setLog("");
    setLogDir("/var/tmp/logs");
    char name[PATH_MAX];
    _hourlyLogs = false;
    logFileNameFor(name, sizeof name, &when);
    EXPECT_STREQ(name, "/var/tmp/logs/qibrane_20260302.log");
    _hourlyLogs = true;
    logFileNameFor(name, sizeof name, &when);
    EXPECT_STREQ(name, "/var/tmp/logs/qibrane_20260302_14.log");
    _hourlyLogs = false;
    setLogDir("");
}

TEST(Log, DayFileIsCreatedWorldWritableWithoutChangingUmask) {
    char dir[] = "/tmp/qib-logdir.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mode_t old = umask(022);
    setLog("");
    setLogDir(dir);
    setLogName("qtest");
    log(0, "into the day file");
    mode_t now = umask(022);
    EXPECT_EQ(now, 022);
    umask(old);
    time_t t = time(NULL);
    struct tm lt;
    localtime_r(&t, &lt);
    char name[PATH_MAX];
    logFileNameFor(name, sizeof name, &lt);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    setLogDir("");
    setLogName("qibrane");
    unlink(name);
    rmdir(dir);
}

// A child that inherited its parent's log keeps writing through the descriptor, even where the file
// could not be opened again under its name.
TEST(Log, LinesGoThroughAGivenDescriptor) {
    LogCapture named;
    char path[] = "/tmp/qib-logfd.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    setLogDescriptor(fd);
    log(0, "through the descriptor");
    log(0, "and again");
    setLogDescriptor(-1);
    log(0, "by name again");
    char buf[512] = {0};
    ASSERT_GT(pread(fd, buf, sizeof buf - 1, 0), 0);
    close(fd);
    std::string t = buf;
    EXPECT_NE(t.find("through the descriptor\n"), std::string::npos) << t;
    EXPECT_NE(t.find("and again\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("by name"), std::string::npos) << t;
    EXPECT_TRUE(named.contains("by name again"));
    EXPECT_FALSE(named.contains("through the descriptor"));
}

TEST(Log, RequestIdsCountAndCarryThePid) {
    long long a = nextLogId();
    long long b = nextLogId();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(a >> 37, (long long)getpid());
}

// Runs fn in a child whose standard output goes to a file; returns what it printed.
template <class F>
std::string childStdout(F fn) {
    char path[] = "/tmp/qib-logout.XXXXXX";
    int fd = mkstemp(path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        fn();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    FILE* f = fopen(path, "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) fclose(f);
    unlink(path);
    return out;
}

TEST(Log, StandardOutputCopyAndStream) {
    std::string copied = childStdout([] {
        setLog("");
        setLogDir("");
        copyLogToStdout();
        log(0, "copied line");
        log(0, "second line");
    });
    EXPECT_NE(copied.find("copied line\n"), std::string::npos) << copied;
    EXPECT_NE(copied.find("second line\n"), std::string::npos) << copied;

    std::string streamed = childStdout([] {
        setLog("");
        setLogDir("");
        setLog(NULL);
        log(0, "first");
        log(0, "still open");
    });
    EXPECT_NE(streamed.find("first\n"), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("still open\n"), std::string::npos) << streamed;
}

}  // namespace
