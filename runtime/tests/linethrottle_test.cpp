#include "runtime/linethrottle.h"

#include <gtest/gtest.h>

namespace {

// Lines asked for in order: the key, the time, whether it is written and the count it carries.
struct Ask {
    const char* key;
    long long at;
    bool written;
    int held;
};

TEST(LineThrottle, WritesAFewLinesPerKeyAndWindowThenSaysHowManyWereHeldBack) {
    const long long window = 1000;
    LineThrottle t(2);
    const Ask asks[] = {
        {"a", 0, true, 0},    {"a", 10, true, 0},  {"a", 20, false, 0}, {"b", 30, true, 0},
        {"a", 999, false, 0}, {"a", 1000, true, 2}, {"a", 1001, true, 0}, {"a", 1002, false, 0},
        {"b", 1500, true, 0}, {"a", 2500, true, 1},
    };
    for (const Ask& a : asks) {
        int held = -1;
        bool w = t.admit(a.key, a.at, window, &held);
        EXPECT_EQ(w, a.written) << a.key << " at " << a.at;
        if (w) {
            EXPECT_EQ(held, a.held) << a.key << " at " << a.at;
        }
    }
}

}  // namespace
