// The bounds on file-transfer children alone, with made-up pids in place of forks.
#include "server/streamlimit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/tests/log_capture.h"
#include "server/qibrane.h"

namespace {

class ChildLimit : public ::testing::Test {
protected:
    // The refusal-log window becomes 1.2 s.
    void SetUp() override {
        _saved = _qibTimeFactor;
        _qibTimeFactor = 0.02;
        StreamChildLimit::reset();
    }
    void TearDown() override {
        StreamChildLimit::reset();
        _qibTimeFactor = _saved;
    }
    // start with a stand-in fork that returns pid; forked tells whether it was called.
    int start(const char* address, int pid, bool* forked = nullptr) {
        bool called = false;
        int r = StreamChildLimit::start(address, [&] {
            called = true;
            return pid;
        });
        if (forked) *forked = called;
        return r;
    }
    double _saved;
    int _nextPid = 1000;
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(ChildLimit, AnAddressAndAllAddressesHaveTheirBounds) {
    const int perAddress = StreamChildLimit::kMaxPerAddress;
    const int all = StreamChildLimit::kMaxChildren;
    for (int i = 0; i < perAddress; i++) ASSERT_EQ(start("10.0.0.1", 1000 + i), 1000 + i);
    bool forked = true;
    EXPECT_EQ(start("10.0.0.1", 2000, &forked), StreamChildLimit::kRefused);
    EXPECT_FALSE(forked);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress);

    // A child's end frees its place; a pid never counted frees nothing.
    StreamChildLimit::childEnded(1003);
    StreamChildLimit::childEnded(999);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress - 1);
    EXPECT_EQ(start("10.0.0.1", 2001), 2001);
    EXPECT_EQ(start("10.0.0.1", 2002), StreamChildLimit::kRefused);

    // A fork that failed is not counted.
    EXPECT_EQ(start("10.0.0.2", -1), -1);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.2"), 0);

    // Other addresses fill the rest, one child each; then every address is refused, fresh ones too.
    for (int i = perAddress; i < all; i++) {
        std::string a = "10.0.1." + std::to_string(i);
        ASSERT_EQ(start(a.c_str(), 3000 + i), 3000 + i) << i;
    }
    EXPECT_EQ(StreamChildLimit::count(nullptr), all);
    EXPECT_EQ(start("10.0.2.1", 4000, &forked), StreamChildLimit::kRefused);
    EXPECT_FALSE(forked);
    StreamChildLimit::childEnded(3000 + all - 1);
    EXPECT_EQ(start("10.0.2.1", 4000), 4000);
    EXPECT_EQ(StreamChildLimit::count("10.0.2.1"), 1);
}

TEST_F(ChildLimit, RefusalsAreLoggedOnceAWindowPerAddressAndOnceInAll) {
    LogCapture cap;
    for (const char* a : {"10.0.0.1", "10.0.0.2"})
        for (int i = 0; i < StreamChildLimit::kMaxPerAddress; i++) ASSERT_GT(start(a, _nextPid++), 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(start("10.0.0.1", 1), StreamChildLimit::kRefused);
        EXPECT_EQ(start("10.0.0.2", 1), StreamChildLimit::kRefused);
    }
    const std::string one =
        "File-transfer connection from 10.0.0.1 refused: 8 children already serve that address";
    const std::string two =
        "File-transfer connection from 10.0.0.2 refused: 8 children already serve that address";
    EXPECT_EQ(count(cap.text(), one), 1) << cap.text();
    EXPECT_EQ(count(cap.text(), two), 1) << cap.text();
    EXPECT_EQ(count(cap.text(), "more refused"), 0) << cap.text();

    // The total bound: one line whatever the addresses.
    while (StreamChildLimit::count(nullptr) < StreamChildLimit::kMaxChildren) {
        std::string a = "10.0.1." + std::to_string(_nextPid % 200);
        ASSERT_GT(start(a.c_str(), _nextPid++), 0);
    }
    for (int i = 0; i < 5; i++) {
        std::string a = "10.0.3." + std::to_string(i);
        EXPECT_EQ(start(a.c_str(), 1), StreamChildLimit::kRefused);
    }
    EXPECT_EQ(count(cap.text(),
                    "File-transfer connection from 10.0.3.0 refused: 64 file-transfer children already run"),
              1)
        << cap.text();
    EXPECT_EQ(count(cap.text(), "file-transfer children already run"), 1) << cap.text();

    // After the window the next refusal is logged again, with the number left unlogged.
    usleep(1300000);
    EXPECT_EQ(start("10.0.0.1", 1), StreamChildLimit::kRefused);
    EXPECT_EQ(count(cap.text(), one + " (4 more refused since the last such line)"), 1) << cap.text();
}

// Proven children leave their address's and the strangers' count, never the count of all children.
TEST_F(ChildLimit, ProvenChildrenLeaveTheStrangersBoundsButNotTheTotal) {
    const int perAddress = StreamChildLimit::kMaxPerAddress;
    for (int i = 0; i < perAddress; i++) ASSERT_GT(start("10.0.0.1", 1000 + i), 0);
    EXPECT_EQ(start("10.0.0.1", 1100), StreamChildLimit::kRefused);
    StreamChildLimit::childProven(1000);
    StreamChildLimit::childProven(1000);
    StreamChildLimit::childProven(999);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress - 1);
    EXPECT_EQ(start("10.0.0.1", 1100), 1100);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress);
    EXPECT_EQ(StreamChildLimit::countInAll(), perAddress + 1);
    // Its end frees nothing of the strangers' a second time.
    StreamChildLimit::childEnded(1000);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress);
    EXPECT_EQ(StreamChildLimit::countInAll(), perAddress);

    // Strangers fill their share, prove themselves, and the next ones fill it again, up to the total.
    LogCapture cap;
    int pid = 5000;
    while (StreamChildLimit::countInAll() < StreamChildLimit::kMaxChildrenInAll) {
        std::string a = "10.0.4." + std::to_string(pid % 250);
        int r = start(a.c_str(), pid);
        if (r == StreamChildLimit::kRefused) {
            ASSERT_EQ(StreamChildLimit::count(nullptr), StreamChildLimit::kMaxChildren);
            for (int p = 5000; p < pid; p++) StreamChildLimit::childProven(p);
            continue;
        }
        ASSERT_EQ(r, pid++);
    }
    for (int p = 5000; p < pid; p++) StreamChildLimit::childProven(p);
    bool forked = true;
    EXPECT_EQ(start("10.0.5.1", 9000, &forked), StreamChildLimit::kRefused);
    EXPECT_FALSE(forked);
    EXPECT_EQ(count(cap.text(), "File-transfer connection from 10.0.5.1 refused: " +
                                    std::to_string(StreamChildLimit::kMaxChildrenInAll) +
                                    " file-transfer children already run"),
              1)
        << cap.text();
    StreamChildLimit::childEnded(5000);
    EXPECT_EQ(start("10.0.5.1", 9000), 9000);
}

// A stranger's child that ran out of time is logged by the daemon, once a window per address.
TEST_F(ChildLimit, ChildrenOutOfTimeAreLoggedOnceAWindowPerAddress) {
    LogCapture cap;
    const int outOfTime = StreamChildLimit::kUnprovenExit << 8;
    for (int i = 0; i < 4; i++) ASSERT_GT(start("10.0.0.1", 1000 + i), 0);
    ASSERT_GT(start("10.0.0.2", 2000), 0);
    ASSERT_GT(start("10.0.0.2", 2001), 0);
    // Ended otherwise, or proven first: not a time-out.
    StreamChildLimit::childEnded(2000, 0);
    StreamChildLimit::childProven(2001);
    StreamChildLimit::childEnded(2001, outOfTime);
    EXPECT_EQ(count(cap.text(), "closed: its peer proved no identity"), 0) << cap.text();
    for (int i = 0; i < 3; i++) StreamChildLimit::childEnded(1000 + i, outOfTime);
    const std::string line = "File-transfer connection from 10.0.0.1 closed: its peer proved no identity within";
    EXPECT_EQ(count(cap.text(), line), 1) << cap.text();
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), 1);

    usleep(1300000);
    StreamChildLimit::childEnded(1003, outOfTime);
    EXPECT_EQ(count(cap.text(), line), 2) << cap.text();
    EXPECT_EQ(count(cap.text(), "(2 more closed since the last such line)"), 1) << cap.text();
}

}  // namespace
