// The bounds on file-transfer children alone, with made-up pids in place of forks.
#include "server/streamlimit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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
    // start with a stand-in fork that returns pid; forked tells whether it was called. The children
    // ended to make room are kept in ended, never signalled: the pids are made up.
    int start(const char* address, int pid, bool* forked = nullptr) {
        bool called = false;
        int r = StreamChildLimit::start(
            address,
            [&] {
                called = true;
                return pid;
            },
            [&](int victim, int) { ended.push_back(victim); });
        if (forked) *forked = called;
        return r;
    }
    double _saved;
    int _nextPid = 1000;
    std::vector<int> ended;
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// An address at its share ends one of its own children for its newcomer, never another address's.
TEST_F(ChildLimit, AnAddressAtItsShareEndsOneOfItsOwnAndAllAddressesHaveTheirBounds) {
    const int perAddress = StreamChildLimit::kMaxPerAddress;
    const int fresh = StreamChildLimit::kMaxFreshChildren;
    for (int i = 0; i < perAddress; i++) ASSERT_EQ(start("10.0.0.1", 1000 + i), 1000 + i);
    ASSERT_EQ(start("10.9.9.9", 1900), 1900);
    bool forked = false;
    EXPECT_EQ(start("10.0.0.1", 2000, &forked), 2000);
    EXPECT_TRUE(forked);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0] >= 1000 && ended[0] < 1000 + perAddress) << ended[0];
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress);
    EXPECT_EQ(StreamChildLimit::count("10.9.9.9"), 1);
    // The ended child's own end frees nothing a second time.
    int victim = ended[0];
    StreamChildLimit::childEnded(victim);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress);
    StreamChildLimit::childEnded(1900);
    ended.clear();

    // A child's end frees its place; a pid never counted frees nothing.
    StreamChildLimit::childEnded(victim == 1003 ? 1004 : 1003);
    StreamChildLimit::childEnded(999);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress - 1);
    EXPECT_EQ(start("10.0.0.1", 2001), 2001);
    EXPECT_TRUE(ended.empty());

    // A fork that failed is not counted.
    EXPECT_EQ(start("10.0.0.2", -1), -1);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.2"), 0);

    // Other addresses never known fill their part, one child each. A newcomer takes the place of a
    // child of the address holding the most.
    for (int i = perAddress; i < fresh; i++) {
        std::string a = "10.0.1." + std::to_string(i);
        ASSERT_EQ(start(a.c_str(), 3000 + i), 3000 + i) << i;
    }
    EXPECT_EQ(StreamChildLimit::count(nullptr), fresh);
    EXPECT_EQ(start("10.0.2.1", 4000, &forked), 4000);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE((ended[0] >= 1000 && ended[0] < 1000 + perAddress) || ended[0] == 2000 || ended[0] == 2001)
        << ended[0];
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress - 1);
    EXPECT_EQ(StreamChildLimit::count(nullptr), fresh);
    EXPECT_EQ(StreamChildLimit::count("10.0.2.1"), 1);
}

// Known peers' addresses (users logged in from them) keep the rest of the places: strangers never
// hold them, and a known address whose part is full takes a stranger's place.
TEST_F(ChildLimit, KnownPeersKeepTheirPartAndTakeAStrangersPlace) {
    StreamChildLimit::setKnownPeers([](const char* a) { return std::string(a).rfind("192.168.", 0) == 0; });
    const int fresh = StreamChildLimit::kMaxFreshChildren;
    const int all = StreamChildLimit::kMaxChildren;
    for (int i = 0; i < fresh; i++) ASSERT_GT(start(("10.5.0." + std::to_string(i)).c_str(), _nextPid++), 0);
    usleep(100000);
    // A known address beyond a stranger's share of its own.
    for (int i = 0; i < all - fresh; i++) ASSERT_GT(start("192.168.0.1", _nextPid++), 0) << i;
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(StreamChildLimit::count("192.168.0.1"), all - fresh);
    // At its part: another known address takes a stranger's place, none of the first's.
    EXPECT_GT(start("192.168.0.2", _nextPid++), 0);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_LT(ended[0], 1000 + fresh);
    EXPECT_EQ(StreamChildLimit::count("192.168.0.1"), all - fresh);
    // A stranger takes from strangers only.
    usleep(100000);
    EXPECT_GT(start("10.6.0.1", _nextPid++), 0);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_LT(ended[1], 1000 + fresh);
    EXPECT_EQ(StreamChildLimit::count("192.168.0.1"), all - fresh);
    // A transfer that proved itself makes its address known.
    EXPECT_FALSE(StreamChildLimit::knownAddress("10.7.0.1"));
    int pid = _nextPid++;
    ASSERT_EQ(start("10.7.0.1", pid), pid);
    StreamChildLimit::childProven(pid);
    EXPECT_TRUE(StreamChildLimit::knownAddress("10.7.0.1"));
    StreamChildLimit::setKnownPeers(nullptr);
}

// Whom a full table of strangers ends for a newcomer: a child of the address holding the most, the
// newcomer's own counted with it, drawn at random where addresses hold alike, however young; never a
// proven one. A flood of addresses never used twice holds one child each, and still a newcomer finds
// a place.
TEST_F(ChildLimit, AFullTableEndsAChildOfTheAddressHoldingTheMostAtRandom) {
    const int share = StreamChildLimit::kMaxPerAddress;
    const int fresh = StreamChildLimit::kMaxFreshChildren;
    struct Case {
        const char* name;
        // Addresses and their children, started in this order; then (when aged) time passes.
        std::vector<std::pair<std::string, int>> held;
        bool aged;
        // Proven once all started: the first child of this address (none when empty).
        const char* proveFirstOf;
        const char* newcomer;
        // The address whose child ends; any stranger's when NULL.
        const char* victimOf = nullptr;
    } cases[] = {
        {"SixFullAddresses",
         {{"10.1.0.2", share},
          {"10.1.0.1", share},
          {"10.1.0.3", share},
          {"10.1.0.4", share},
          {"10.1.0.5", share},
          {"10.1.0.6", share}},
         true,
         "",
         "127.0.0.1"},
        {"EveryAddressHoldsOneAndAllAreStarting", {}, false, "", "127.0.0.1"},
        {"OneAddressHoldsTheMostAndAllAreStarting",
         {{"10.1.0.1", 6},
          {"10.1.0.2", share},
          {"10.1.0.3", 6},
          {"10.1.0.4", 6},
          {"10.1.0.5", 6},
          {"10.1.0.6", 6},
          {"10.1.0.7", 6},
          {"10.1.0.8", 4}},
         false,
         "",
         "127.0.0.1",
         "10.1.0.2"},
        {"TheNewcomerAtItsShare",
         {{"10.1.0.1", share},
          {"10.1.0.2", share},
          {"10.1.0.3", share},
          {"10.1.0.4", share},
          {"10.1.0.5", share},
          {"10.1.0.6", share}},
         true,
         "",
         "10.1.0.3",
         "10.1.0.3"},
        {"EveryAddressHoldsOne", {}, true, "", "127.0.0.1"},
        {"AProvenChildIsNeverEnded",
         {{"10.1.0.1", share},
          {"10.1.0.2", share},
          {"10.1.0.3", share},
          {"10.1.0.4", share},
          {"10.1.0.5", share},
          {"10.1.0.6", share}},
         true,
         "10.1.0.1",
         "127.0.0.1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamChildLimit::reset();
        ended.clear();
        if (c.held.empty())
            for (int i = 0; i < fresh; i++)
                c.held.push_back({"10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200), 1});
        std::vector<int> strangers;
        std::map<int, std::string> addressOf;
        int proven = -1;
        int pid = 1000;
        for (auto& [address, n] : c.held) {
            for (int i = 0; i < n; i++, pid++) {
                ASSERT_EQ(start(address.c_str(), pid), pid);
                addressOf[pid] = address;
                if (proven < 0 && address == c.proveFirstOf)
                    proven = pid;
                else
                    strangers.push_back(pid);
            }
        }
        // Its first child proves itself once all started, and a stranger takes its place.
        if (proven > 0) {
            StreamChildLimit::childProven(proven);
            ASSERT_EQ(start("10.1.0.9", pid), pid);
            strangers.push_back(pid++);
        }
        ASSERT_EQ(StreamChildLimit::count(nullptr), fresh);
        if (c.aged) usleep(100000);
        int before = StreamChildLimit::count(c.newcomer);
        bool forked = false;
        int r = start(c.newcomer, 9000, &forked);
        EXPECT_EQ(r, 9000);
        EXPECT_TRUE(forked);
        ASSERT_EQ(ended.size(), 1u);
        int victim = ended[0];
        EXPECT_NE(victim, proven);
        EXPECT_NE(std::find(strangers.begin(), strangers.end(), victim), strangers.end());
        if (c.victimOf) {
            EXPECT_EQ(addressOf[victim], c.victimOf);
        }
        bool own = c.victimOf && std::string(c.victimOf) == c.newcomer;
        EXPECT_EQ(StreamChildLimit::count(c.newcomer), own ? before : before + 1);
        EXPECT_EQ(StreamChildLimit::count(nullptr), fresh);
        // The ended child's own end, or word, frees nothing a second time; it still counts in all
        // until it is reaped.
        int inAll = StreamChildLimit::countInAll();
        StreamChildLimit::childProven(victim);
        EXPECT_EQ(StreamChildLimit::count(nullptr), fresh);
        StreamChildLimit::childEnded(victim, SIGKILL);
        EXPECT_EQ(StreamChildLimit::count(nullptr), fresh);
        EXPECT_EQ(StreamChildLimit::countInAll(), inAll - 1);
    }
}

// Whom random ends take: over many newcomers, children of many addresses, not the oldest first.
TEST_F(ChildLimit, EndsToMakeRoomAreSpreadAtRandom) {
    const int fresh = StreamChildLimit::kMaxFreshChildren;
    for (int i = 0; i < fresh; i++) ASSERT_GT(start(("10.8.0." + std::to_string(i)).c_str(), 1000 + i), 0);
    usleep(100000);
    for (int i = 0; i < 8; i++) ASSERT_GT(start(("10.9.0." + std::to_string(i)).c_str(), 5000 + i), 0);
    ASSERT_EQ(ended.size(), 8u);
    std::vector<int> oldest;
    for (int i = 0; i < 8; i++) oldest.push_back(1000 + i);
    EXPECT_NE(ended, oldest);
}

// Children ended to make room are logged once a window in all, whatever the addresses.
TEST_F(ChildLimit, EndsToMakeRoomAreLoggedOnceAWindow) {
    LogCapture cap;
    for (int a = 1; a <= StreamChildLimit::kMaxFreshChildren / StreamChildLimit::kMaxPerAddress; a++)
        for (int i = 0; i < StreamChildLimit::kMaxPerAddress; i++) {
            std::string address = "10.3.0." + std::to_string(a);
            ASSERT_GT(start(address.c_str(), _nextPid++), 0);
        }
    usleep(100000);
    for (int i = 0; i < 5; i++) {
        std::string address = "127.0.0." + std::to_string(i + 1);
        ASSERT_GT(start(address.c_str(), _nextPid++), 0);
    }
    EXPECT_EQ(ended.size(), 5u);
    EXPECT_EQ(count(cap.text(), "ended to make room"), 1) << cap.text();
    EXPECT_EQ(count(cap.text(), " ended to make room for one from 127.0.0.1: " +
                                    std::to_string(StreamChildLimit::kMaxFreshChildren) +
                                    " strangers' children already run"),
              1)
        << cap.text();
    usleep(1300000);
    ASSERT_GT(start("127.0.0.9", _nextPid++), 0);
    ASSERT_EQ(ended.size(), 6u);
    EXPECT_EQ(count(cap.text(), "(4 more ended since the last such line)"), 1) << cap.text();
}

// Only the bound of all children refuses, whatever the addresses: once a window in all, with the
// number left unlogged.
TEST_F(ChildLimit, RefusalsAtTheTotalAreLoggedOnceAWindowInAll) {
    LogCapture cap;
    int pid = 1000;
    while (StreamChildLimit::countInAll() < StreamChildLimit::kMaxChildrenInAll) {
        std::string a = "10.0.1." + std::to_string(pid % 200);
        ASSERT_EQ(start(a.c_str(), pid), pid);
        StreamChildLimit::childProven(pid++);
    }
    for (int i = 0; i < 5; i++) {
        std::string a = "10.0.3." + std::to_string(i);
        bool forked = true;
        EXPECT_EQ(start(a.c_str(), 1, &forked), StreamChildLimit::kRefused);
        EXPECT_FALSE(forked);
    }
    const std::string line = "File-transfer connection from 10.0.3.0 refused: " +
                             std::to_string(StreamChildLimit::kMaxChildrenInAll) +
                             " file-transfer children already run";
    EXPECT_EQ(count(cap.text(), line), 1) << cap.text();
    EXPECT_EQ(count(cap.text(), "file-transfer children already run"), 1) << cap.text();
    EXPECT_EQ(count(cap.text(), "children already serve that address"), 0) << cap.text();

    usleep(1300000);
    EXPECT_EQ(start("10.0.3.9", 1), StreamChildLimit::kRefused);
    EXPECT_EQ(count(cap.text(), "(4 more refused since the last such line)"), 1) << cap.text();
    EXPECT_TRUE(ended.empty());
}

// Proven children leave their address's and the strangers' count, never the count of all children.
TEST_F(ChildLimit, ProvenChildrenLeaveTheStrangersBoundsButNotTheTotal) {
    const int perAddress = StreamChildLimit::kMaxPerAddress;
    for (int i = 0; i < perAddress; i++) ASSERT_GT(start("10.0.0.1", 1000 + i), 0);
    StreamChildLimit::childProven(1000);
    StreamChildLimit::childProven(1000);
    StreamChildLimit::childProven(999);
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), perAddress - 1);
    EXPECT_EQ(start("10.0.0.1", 1100), 1100);
    EXPECT_TRUE(ended.empty());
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
        size_t before = ended.size();
        ASSERT_EQ(start(a.c_str(), pid), pid);
        pid++;
        // The strangers' part is full once a start ends one of them; an ended child counts in all
        // until it is reaped.
        if (ended.size() > before)
            for (int p = 5000; p < pid; p++) StreamChildLimit::childProven(p);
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
    const std::string line =
        "File-transfer connection from 10.0.0.1 closed: its peer proved no identity within";
    EXPECT_EQ(count(cap.text(), line), 1) << cap.text();
    EXPECT_EQ(StreamChildLimit::count("10.0.0.1"), 1);

    usleep(1300000);
    StreamChildLimit::childEnded(1003, outOfTime);
    EXPECT_EQ(count(cap.text(), line), 2) << cap.text();
    EXPECT_EQ(count(cap.text(), "(2 more closed since the last such line)"), 1) << cap.text();
}

}  // namespace
