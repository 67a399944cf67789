#include "server/avail.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/properties.h"
#include "runtime/tests/log_capture.h"
#include "server/qibrane.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

int countLine(const std::vector<std::string>& ls, const std::string& want) {
    int n = 0;
    for (const std::string& l : ls) n += l == want;
    return n;
}

void reapChildren() {
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
}

// A properties file with the watch settings and a report command that appends its arguments, one
// report a line, to <dir>/reports.
class Availability : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qibavailXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        reports = dir + "/reports";
        std::string script = dir + "/report.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << reports << "'\n";
        chmod(script.c_str(), 0755);
        command = script;
    }
    void TearDown() override {
        _qibTimeFactor = 1.0;
        writeProperties("");
        AvailabilityWatcher::start();
        reapChildren();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // Each version gets its own modification time, so the reader takes it at once.
    void writeProperties(const std::string& domains) {
        std::string path = dir + "/qibrane.properties";
        std::ofstream(path) << (domains.empty() ? "" : "watch_domains: " + domains + "\n")
                            << "watch_command: " << command << "\n";
        static time_t stamp = time(NULL) - 100000;
        struct utimbuf t = {++stamp, stamp};
        utime(path.c_str(), &t);
        s_setQibranePropertiesPath(path.c_str());
        s_testQibraneProperties(false, nullptr);
    }
    // Polls like the main loop until the reports hold n lines or the deadline passes.
    bool pollUntil(size_t n, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            AvailabilityWatcher::poll();
            reapChildren();
            if (lines(reports).size() >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string dir, reports, command;
};

DirServ* const kServer = reinterpret_cast<DirServ*>(0x1000);

TEST_F(Availability, ReportsDomainsWhoseServerStaysAwayAndPassesTheDomainAsAnArgument) {
    _qibTimeFactor = 0.1;
    std::string hostile = "z;touch${IFS}" + dir + "/PWNED";
    writeProperties("a, b " + hostile);
    LogCapture cap;
    auto t0 = Clock::now();
    AvailabilityWatcher::start();
    EXPECT_TRUE(cap.contains("Availability: will watch domain a\n"));
    EXPECT_TRUE(cap.contains("Availability: will watch domain b\n"));
    AvailabilityWatcher::watch(kServer, "b");
    EXPECT_TRUE(cap.contains("Availability: domain b, server connected"));

    // 30 s scaled: the first reports come just after 3 s.
    ASSERT_TRUE(pollUntil(2, 10s));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 2950ms);
    EXPECT_LT(waited, 5s);
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> got = lines(reports);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(countLine(got, "-domain a"), 1);
    EXPECT_EQ(countLine(got, "-domain " + hostile), 1);
    struct stat st;
    EXPECT_NE(stat((dir + "/PWNED").c_str(), &st), 0);
    EXPECT_TRUE(cap.contains("Availability: reporting issue with a"));

    // Not again within 300 s (scaled); a re-read keeps the connected server and the report times.
    writeProperties("a, b " + hostile);
    AvailabilityWatcher::start();
    EXPECT_FALSE(pollUntil(3, 500ms));

    // A lost server is reported at the first pass after the loss.
    AvailabilityWatcher::cleanup(kServer);
    EXPECT_TRUE(cap.contains("Availability: domain b, server disconnected"));
    ASSERT_TRUE(pollUntil(3, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countLine(lines(reports), "-domain b"), 1);
}

TEST_F(Availability, NothingIsWatchedWithoutWatchDomains) {
    _qibTimeFactor = 0.001;
    writeProperties("");
    AvailabilityWatcher::start();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pollUntil(1, 300ms));
}

// The real times: nothing before 30 s, the report by 31 s or so.
TEST_F(Availability, FirstReportComesAbout31SecondsAfterStartUnscaled) {
    writeProperties("a");
    auto t0 = Clock::now();
    AvailabilityWatcher::start();
    ASSERT_TRUE(pollUntil(1, 40s));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 29950ms);
    EXPECT_LT(waited, 32s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines(reports).back(), "-domain a");
}

}  // namespace
