// The tests' stretch for the machine: the processors it counts and how far it stretches.
#include "tests/support/waits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

std::string writeTemp(const char* text) {
    char path[] = "/tmp/qib-waits-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, text, strlen(text)) < 0) {
    }
    close(fd);
    return path;
}

// A control group's CPU quota counts as the whole processors it gives, at least one.
TEST(TestWaits, QuotaGivesItsWholeProcessors) {
    struct Row {
        const char* quota;
        const char* period;  // NULL: cgroup v2, the period on the quota's line
        long want;
    } rows[] = {
        {"max 100000\n", nullptr, 0},    {"200000 100000\n", nullptr, 2},
        {"250000 100000\n", nullptr, 2}, {"50000 100000\n", nullptr, 1},
        {"-1\n", "100000\n", 0},         {"300000\n", "100000\n", 3},
        {"300000\n", "0\n", 0},          {"", nullptr, 0},
    };
    for (const Row& r : rows) {
        std::string q = writeTemp(r.quota);
        std::string p = r.period ? writeTemp(r.period) : "";
        EXPECT_EQ(testwait::quotaProcessors(q.c_str(), r.period ? p.c_str() : nullptr), r.want) << r.quota;
        unlink(q.c_str());
        if (r.period) unlink(p.c_str());
    }
    EXPECT_EQ(testwait::quotaProcessors("/nonexistent/cpu.max"), 0);
}

// A thread held to one processor counts one, and the machine's load stretches its waits at most by
// the cap, however many runnable tasks the machine has.
TEST(TestWaits, OneProcessorStretchesWithinTheCap) {
    long all = testwait::processors();
    EXPECT_GE(all, 1);
    EXPECT_LE(all, sysconf(_SC_NPROCESSORS_ONLN));
    long one = 0;
    double factor = 0;
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) first++;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return;
        one = testwait::processors();
        factor = testwait::factor();
    });
    t.join();
    EXPECT_EQ(one, 1);
    EXPECT_GE(factor, testwait::kBuildFactor);
    EXPECT_LE(factor, testwait::kBuildFactor * testwait::kLoadCap);
}

}  // namespace
