/*
 * Checks the pure rules behind startup without starting a daemon: version numbers, the log-roll
 * delay, the listen backlog and the server role. Most cases are tables of input and expected
 * result, and the failing input is printed. The role test also feeds configuration text to fresh
 * objects.
 */
#include <gtest/gtest.h>
#include <time.h>

#include "server/qibrane.h"

namespace {

// Each dotted part after the dash multiplies what precedes it by 100, so 1.11.3 gives 11103 but
// the two-part 2.0 only 200. Text without a dash gives 999999.
TEST(Version, NumberFromVersionText) {
    struct Case {
        const char* text;
        int number;
    } cases[] = {
        {"qibrane-1.11.3", 11103}, {"qibrane", 999999}, {"qibrane-x1.7.1", 10701}, {"a-2.0", 200}, {"a-", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Qibrane::getVersionNumber(c.text), c.number) << c.text;
    EXPECT_EQ(Qibrane::getVersionNumber(), 11103);
    EXPECT_STREQ(Qibrane::getArchTag(), "Darwin-15.6.0-x86_64-64");
}

// The delay runs to the next midnight plus 300 s: 23:59:30 gives 30 + 300 = 330 s, while 0:00:00
// waits 86700 s, passing over that day's 0:05.
TEST(StartOrder, LogRollTimerFiresAtFiveAfterMidnight) {
    struct Case {
        int h, m, s;
        long long ms;
    } cases[] = {
        {23, 59, 30, 330000LL},
        {0, 10, 0, 86100000LL},
        {0, 5, 0, 86400000LL},
        {0, 0, 0, 86700000LL},
    };
    for (const Case& c : cases) {
        struct tm t = {};
        t.tm_hour = c.h;
        t.tm_min = c.m;
        t.tm_sec = c.s;
        EXPECT_EQ(Qibrane::logRollDelayMs(&t), c.ms) << c.h << ":" << c.m << ":" << c.s;
    }
}

// A set value overrides the role; negative or not wholly numeric text gives 0.
TEST(StartOrder, ListenBacklogRule) {
    struct Case {
        const char* env;
        bool primary;
        int backlog;
    } cases[] = {
        {nullptr, true, Qibrane::kServerListenQueue}, {nullptr, false, 0}, {"0", true, 0}, {"abc", true, 0},
        {"-5", false, 0},     {"250", false, 250}, {"7", true, 7}, {"12x", true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Qibrane::listenBacklog(c.env, c.primary), c.backlog)
            << (c.env ? c.env : "unset") << c.primary;
}

TEST(StartOrder, StandbyPrefixIgnoresCase) {
    EXPECT_TRUE(Qibrane::isStandbyMode("standby/primary.example"));
    EXPECT_TRUE(Qibrane::isStandbyMode("Standby/x"));
    EXPECT_TRUE(Qibrane::isStandbyMode("STANDBY/"));
    EXPECT_FALSE(Qibrane::isStandbyMode("standby"));
    EXPECT_FALSE(Qibrane::isStandbyMode("primary"));
    EXPECT_FALSE(Qibrane::isStandbyMode(nullptr));

    Qibrane q;
    q.parseConfigOutput("SERVES='dom'\nSERVERMODE='Standby/other'\n");
    EXPECT_TRUE(q.isServer());
    EXPECT_TRUE(q.isStandbyServer());
    EXPECT_FALSE(q.isPrimaryServer());
    Qibrane agent;
    // Without SERVES it is no server, hence not primary either, though nothing names it standby.
    agent.parseConfigOutput("AUTH='U-a'\n");
    EXPECT_FALSE(agent.isServer());
    EXPECT_FALSE(agent.isPrimaryServer());
}

}  // namespace
