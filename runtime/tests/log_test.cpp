/*
 * Checks the logger by pointing it at a temporary file, a descriptor, a directory or standard
 * output, logging a few lines and reading back what arrived. The log target, directory and name
 * are process-wide settings, so the tests set what they need first and several put the defaults
 * back at the end. Cases that need their own standard output, or in which the logger could hang,
 * run it in a forked child and judge it by its exit code and the files it left. The day-log tests
 * switch TZ to move the logger to another date without waiting for midnight.
 */
#include "runtime/log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/tests/log_capture.h"

namespace {

// A line is the time with milliseconds, then the id as sixteen hex digits if one is given, then
// the text. A non-zero errno adds an indented second line with its number and system text, here 13
// for EACCES.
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

// A message is written when its level is at least that of its area: 3 in area 3 passes, 3 in area
// 5 does not. The last two calls name no area and are measured against the general threshold.
TEST(Log, LevelFiltering) {
    struct Case {
        int area, msg;
        bool written;
    };
    const Case cases[] = {{5, 3, false}, {3, 3, true}, {1, 2, true}, {6, 5, false}};
    for (const Case& c : cases) {
        // A new file for each case, so that a line from an earlier case cannot be found by
        // mistake.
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
    // The time in front holds no x, so the first x is the start of the message. Of 20000
    // characters 16382 remain, and the line still ends in a newline.
    size_t start = t.find("x");
    size_t end = t.find('\n', start);
    EXPECT_EQ(end - start, 16382u);
}

TEST(Log, DayAndHourFileNames) {
    struct tm when = {};
    // The tm fields count years from 1900 and months from 0, so month 2 is March and the name
    // reads 20260302.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 2;
    when.tm_hour = 14;
    when.tm_min = 5;
    // An empty log name makes the directory and date decide the file; an earlier test may have
    // left it at /dev/null.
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
    // This mask would turn a mode of 0666 into 0644, so the check on the file shows that the
    // logger gets round it.
    mode_t old = umask(022);
    setLog("");
    setLogDir(dir);
    setLogName("qtest");
    log(0, "into the day file");
    // The mask can only be read by setting it: the call returns the previous value, which must
    // still be 022 after logging.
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
    // With its name gone the file can be reached only through the descriptor, so a logger that
    // reopened by name could not write to it.
    unlink(path);
    setLogDescriptor(fd);
    log(0, "through the descriptor");
    log(0, "and again");
    // -1 takes the descriptor away again, and the path set by LogCapture applies once more.
    setLogDescriptor(-1);
    log(0, "by name again");
    char buf[512] = {0};
    // pread starts at offset 0 whatever position the logger's writes left; the spare byte keeps
    // the text terminated.
    ASSERT_GT(pread(fd, buf, sizeof buf - 1, 0), 0);
    close(fd);
    std::string t = buf;
    EXPECT_NE(t.find("through the descriptor\n"), std::string::npos) << t;
    EXPECT_NE(t.find("and again\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("by name"), std::string::npos) << t;
    EXPECT_TRUE(named.contains("by name again"));
    EXPECT_FALSE(named.contains("through the descriptor"));
}

// The process id sits above bit 37 and a counter below it, so ids of different live processes
// differ. For pid 1000 they lie from 1000 * 2^37 = 137438953472000 upwards.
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
        // _exit does not flush stdio, so text still in the buffer would be lost without this.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // The file is read only after the child has ended, when its output is complete.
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

// copyLogToStdout adds standard output to the file target, while setLog(NULL) makes it the target
// itself. The second line in each child shows that the logger does not close standard output after
// the first.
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

// The attribute sits on a declaration of its own and lets the compiler check the arguments against
// the format, as it does for printf.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    formatLogText(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// volatile hides the null value from the compiler, which could otherwise warn about a null
// argument for %s.
const char* volatile kNoText = nullptr;

// Text substituted for %s is escaped, the format text and every other conversion are printf's.
TEST(Log, SubstitutedTextIsEscapedAndTheRestFormatsAsPrintf) {
    struct Case {
        std::string got, want;
    };
    // In an argument a newline becomes \n and other control bytes become \x with two hex digits,
    // while a newline in the format itself stays. Bytes from 0x80 up pass unchanged, even where
    // they are not valid UTF-8. Precision counts the characters before escaping: %.2s of three
    // newlines gives two escapes, four characters in all.
    const Case cases[] = {
        {formatted("user %s", "bob\n* * * * * root sh"), "user bob\\n* * * * * root sh"},
        {formatted("[%s]", "a\rb\tc\x01\x7f\x1b"), "[a\\x0db\\x09c\\x01\\x7f\\x1b]"},
        {formatted("first\nsecond %s", "x"), "first\nsecond x"},
        {formatted("%.3s|%-5s|%5s|%*s|%.*s", "abcdef", "ab", "ab", 3, "a", 2, "xyz"),
         "abc|ab   |   ab|  a|xy"},
        {formatted("%d %ld %lld %u %x %05.1f %c %% %zu", -3, 40L, 1LL << 40, 7u, 255, 2.25, 'q', (size_t)9),
         "-3 40 1099511627776 7 ff 002.2 q % 9"},
        {formatted("%s", kNoText), "(null)"},
        {formatted("%.2s", "\n\n\n"), "\\n\\n"},
        {formatted("%s and %s", "ä", "\xff"), "ä and \xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    // A long argument is cut at the end of the buffer, still ended.
    std::string big(1000, '\n');
    std::string cut = formatted("%s", big.c_str());
    // Escaped, the 1000 newlines need 2000 characters; the 256-byte buffer holds 255 and the
    // terminator. As 255 is odd, the last escape is cut in half.
    EXPECT_EQ(cut.size(), 255u);
}

TEST(Log, PeerTextStaysOnOneLineOfTheFile) {
    LogCapture cap;
    // Unescaped, the peer's text would start a line of its own that looks like a genuine entry
    // with a time.
    log(0, "Login request from %s", "evil\n12:00:00.000: injected");
    log(INFO, 0, 7, "Directory request %s", "x\ny");
    std::string t = cap.text();
    EXPECT_EQ(t.find("\n12:00:00.000: injected"), std::string::npos) << t;
    EXPECT_NE(t.find("Login request from evil\\n12:00:00.000: injected\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Directory request x\\ny\n"), std::string::npos) << t;
}

// Lines caused by peers that proved nothing, spread over many addresses each under its own allowance:
// all of them together write no more than the total a window, and what the total held back is said
// once the window is over.
TEST(Log, LinesOfUnprovenPeersHaveATotalAcrossAddresses) {
    LogCapture cap;
    const int kAddresses = 16, kEach = 250;
    std::vector<std::string> addresses;
    for (int a = 0; a < kAddresses; a++) addresses.push_back("10.77.0." + std::to_string(a + 1));
    // Quick enough to fall into at most two windows.
    for (int i = 0; i < kEach; i++) {
        for (const std::string& a : addresses) {
            // Lines logged while the scope lives are charged to this address; it ends with each
            // pass, so the next address gets its own.
            PeerLogScope scope(a.c_str());
            log(0, "peer-line %d", i);
        }
    }
    // Waits past the end of the window; the line after it comes from no peer and gives the logger
    // the occasion to write the outstanding summary.
    usleep((kPeerLogWindowMs + 500) * 1000);
    log(0, "after the window");
    std::string t = cap.text();
    long long written = 0, heldBack = 0;
    std::istringstream in(t);
    std::string line;
    std::regex summary("(\\d+) lines caused by peers that have proven nothing were held back");
    while (std::getline(in, line)) {
        if (line.find("peer-line") != std::string::npos) written++;
        std::smatch m;
        if (std::regex_search(line, m, summary)) heldBack += std::stoll(m[1]);
    }
    // The lines may straddle a window boundary, so up to two full allowances can be written.
    EXPECT_LE(written, 2LL * kPeerLogTotalLines);
    EXPECT_GT(heldBack, 0) << "no line said how many were held back";
    // Nothing may vanish uncounted: the 16 * 250 = 4000 lines are either in the file or in a
    // summary.
    EXPECT_EQ((long long)kAddresses * kEach, written + heldBack);
}

// ---------------------------------------------------------------- day logs in a shared directory

// The content of a plain file; never waits on a FIFO left at the name.
std::string slurp(const std::string& path) {
    // O_NONBLOCK lets the open return on a FIFO without a writer, and O_NOFOLLOW makes it fail on
    // a symbolic link. Failure gives an empty string, the same as an empty file.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return "";
    std::string out;
    // The type is checked on the open descriptor, so it is that of the very file read below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

// Gives the day-log name for a moment as seen in time zone tz. It leaves TZ changed in the calling
// process, so callers have to unset it when done.
std::string dayName(const char* tz, time_t when) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the new zone has to be loaded first.
    tzset();
    struct tm lt;
    localtime_r(&when, &lt);
    char name[64];
    strftime(name, sizeof name, "qibrane_%Y%m%d.log", &lt);
    return name;
}

// Runs fn in a child of this process as uid/gid; its exit code, -1 when it did not end within ms.
template <class F>
int inChild(uid_t uid, gid_t gid, int ms, F fn) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, because after setuid away from root the process may no
        // longer change it. An id of -1 means keep the current one; 125 reports a failed switch.
        if (gid != (gid_t)-1 && setgid(gid) != 0) _exit(125);
        if (uid != (uid_t)-1 && setuid(uid) != 0) _exit(125);
        // Leaving through _exit keeps the child from running the test program's remaining tests
        // and exit handlers.
        _exit(fn());
    }
    // Polls every 20 ms rather than blocking in waitpid, so a child stuck on a FIFO becomes a
    // result of -1 and not a hung test run.
    for (int waited = 0;; waited += 20) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (waited > ms) {
            kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would stay as a zombie.
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(20000);
    }
}

// The logs directory is open to every user: a link, a second hard link or a FIFO planted at
// today's or tomorrow's day-log name by another user is never written or waited on; the logger
// moves it aside, logs into a file of its own and says so there.
TEST(Log, PlantedDayLogsAreNeitherFollowedNorWaitedOn) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and qibt_u1 (scripts/test-users.sh)";
    enum Kind { SYMLINK, HARDLINK, FIFO };
    struct Case {
        Kind kind;
        bool tomorrow;
        const char* text;
    };
    const Case cases[] = {{SYMLINK, false, "symbolic link"},
                          {SYMLINK, true, "symbolic link"},
                          {HARDLINK, false, "2 links"},
                          {HARDLINK, true, "2 links"},
                          {FIFO, false, "FIFO"},
                          {FIFO, true, "FIFO"}};
    const char* kToday = "UTC0";
    // POSIX zone offsets count west of Greenwich, so -24 puts local time 24 hours ahead of UTC:
    // the same instant carries the next day's date.
    const char* kTomorrow = "QQQ-24";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.tomorrow ? ", tomorrow" : ", today"));
        char top[] = "/tmp/qib-daylog.XXXXXX";
        ASSERT_NE(mkdtemp(top), nullptr);
        // mkdtemp makes the directory 0700; the other user must be able to pass through it to
        // plant a file in logs.
        chmod(top, 0755);
        std::string logs = std::string(top) + "/logs", victim = std::string(top) + "/victim";
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        // Set with chmod because the umask would cut the mode given to mkdir. The sticky bit lets
        // everyone create files but not remove those of others, as in /tmp.
        chmod(logs.c_str(), 01777);
        {
            std::ofstream v(victim);
            v << "root only\n";
        }
        // Contents, mode and owner of this file are compared after logging; a logger that wrote or
        // changed modes through the planted name would alter them.
        chmod(victim.c_str(), 0600);
        time_t now = time(NULL);
        std::string name = dayName(c.tomorrow ? kTomorrow : kToday, now);
        std::string planted = logs + "/" + name;
        if (c.kind == HARDLINK) {
            // Made by root: hosts that protect hard links stop a user from linking a file of root's.
            ASSERT_EQ(link(victim.c_str(), planted.c_str()), 0);
        } else {
            int rc = inChild(pw->pw_uid, pw->pw_gid, 10000, [&] {
                return c.kind == SYMLINK ? (symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 1)
                                         : (mkfifo(planted.c_str(), 0666) == 0 ? 0 : 1);
            });
            ASSERT_EQ(rc, 0);
        }
        // The root logger writes a line today, then the day changes and it writes another.
        int rc = inChild((uid_t)-1, (gid_t)-1, 20000, [&] {
            setLog("");
            setLogDir(logs.c_str());
            setLogName("qibrane");
            setenv("TZ", kToday, 1);
            tzset();
            log(0, "first line");
            setenv("TZ", kTomorrow, 1);
            tzset();
            log(0, "second line");
            return 0;
        });
        EXPECT_EQ(rc, 0) << "the logger hung or failed";
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(slurp(victim), "root only\n");
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        // lstat looks at the name itself, so a symbolic link still in place would not pass as a
        // regular file.
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        // The planted name belongs to one of the two days, so only that day's line is expected
        // here, along with the warning naming what was found.
        std::string written = slurp(planted);
        EXPECT_NE(written.find(c.tomorrow ? "second line" : "first line"), std::string::npos) << written;
        EXPECT_NE(written.find("Warning: " + planted + " was "), std::string::npos) << written;
        EXPECT_NE(written.find(c.text), std::string::npos) << written;
        // The other day's file was not tampered with; together the two must hold both lines, so
        // moving the planted entry aside lost none.
        std::string both =
            slurp(logs + "/" + dayName(kToday, now)) + slurp(logs + "/" + dayName(kTomorrow, now));
        EXPECT_NE(both.find("first line"), std::string::npos);
        EXPECT_NE(both.find("second line"), std::string::npos);
        EXPECT_EQ(system(("rm -rf '" + std::string(top) + "'").c_str()), 0);
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace

namespace {

// Given the log directory as a descriptor, the logger makes today's and tomorrow's files, and the file
// it opens for a child, in that directory, even once a link to another directory has taken its name.
TEST(Log, DayLogsStayInTheDirectoryGivenByDescriptor) {
    char top[] = "/tmp/qib-logdirfd.XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    std::string logs = std::string(top) + "/logs", moved = std::string(top) + "/moved",
                other = std::string(top) + "/other";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    time_t now = time(NULL);
    const char* kToday = "UTC0";
    const char* kTomorrow = "QQQ-24";
    // Exit codes 1 to 3 tell which step failed: handing over the directory, swapping it, or
    // writing through the child's file.
    int rc = inChild((uid_t)-1, (gid_t)-1, 20000, [&] {
        int fd = open(logs.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || setLogDirDescriptor(fd, logs.c_str()) != 0) return 1;
        // The logger has to go on without the caller's descriptor, so it needs one of its own to
        // the directory.
        close(fd);
        setLog("");
        setLogName("qibrane");
        // From here the old path leads to the other directory, and only a logger working from its
        // descriptor still reaches the real one.
        if (rename(logs.c_str(), moved.c_str()) != 0 || symlink(other.c_str(), logs.c_str()) != 0) return 2;
        setenv("TZ", kToday, 1);
        tzset();
        log(0, "first line");
        char warning[512];
        int child = openLogFile(warning, sizeof warning);
        if (child < 0 || write(child, "for a child\n", 12) != 12) return 3;
        close(child);
        setenv("TZ", kTomorrow, 1);
        tzset();
        log(0, "second line");
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(slurp(moved + "/" + dayName(kToday, now)).find("first line"), std::string::npos);
    EXPECT_NE(slurp(moved + "/" + dayName(kToday, now)).find("for a child"), std::string::npos);
    EXPECT_NE(slurp(moved + "/" + dayName(kTomorrow, now)).find("second line"), std::string::npos);
    DIR* d = opendir(other.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries++;
    closedir(d);
    // A logger that went by path would have followed the link and left a file here.
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(system(("rm -rf '" + std::string(top) + "'").c_str()), 0);
    unsetenv("TZ");
    tzset();
}

}  // namespace
