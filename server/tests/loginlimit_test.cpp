// The password-guessing limit alone, with waits scaled down: lock-outs belong to addresses, names
// only slow down, and only failures in quick succession add up.
#include "server/loginlimit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/requestqueue.h"
#include "runtime/sem.h"
#include "runtime/tests/log_capture.h"
#include "server/authserv.h"
#include "server/qibrane.h"

namespace {

class Limit : public ::testing::Test {
protected:
    // Window 1.2 s, lock-out 2.4 s, name delays of 20 ms per failure up to 80 ms.
    void SetUp() override {
        _saved = _qibTimeFactor;
        _qibTimeFactor = 0.02;
        LoginLimit::reset();
    }
    void TearDown() override {
        LoginLimit::reset();
        _qibTimeFactor = _saved;
    }
    static void fail(const char* address, const char* user, int times, int pauseMs = 0) {
        for (int i = 0; i < times; i++) {
            if (i && pauseMs) usleep((useconds_t)pauseMs * 1000);
            ASSERT_TRUE(LoginLimit::admit(address, user)) << address << " " << i;
            LoginLimit::record(address, user, false);
        }
    }
    // address failed user more often than a typo's worth, and holds nothing else: neither a failure of
    // its own in the window nor one of the name. Its later checks of the name are a guesser's: they
    // wait in the name's line.
    static void guesser(const char* address, const char* user) {
        for (int i = 0; i <= LoginLimit::kTypoFailures; i++) LoginLimit::record(address, user, false);
        LoginLimit::record(address, "~another-name", true);
        LoginLimit::record("10.255.255.254", user, true);
    }
    // address failed user a typo's worth (failures that make no guesser yet), the address's own
    // window cleared again: its next failure of the name makes it a guesser of it.
    static void pastTypos(const char* address, const char* user) {
        for (int i = 0; i < LoginLimit::kTypoFailures; i++) LoginLimit::record(address, user, false);
        LoginLimit::record(address, "~another-name", true);
    }
    // pastTypos, then one failure: a guesser holding one failure in its window.
    static void guessOnce(const char* address, const char* user) {
        pastTypos(address, user);
        fail(address, user, 1);
    }
    double _saved;
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST_F(Limit, QuickFailuresLockTheAddressOutUntilTheLockOutEnds) {
    LogCapture cap;
    fail("10.0.0.1", "root", 4);
    EXPECT_TRUE(LoginLimit::admit("10.0.0.1", "root"));
    LoginLimit::record("10.0.0.1", "root", false);
    long long locked = qib_monotonic_ms();
    // Any name from that address is refused; the same name from another address is not.
    EXPECT_FALSE(LoginLimit::admit("10.0.0.1", "someone-else"));
    EXPECT_FALSE(LoginLimit::admit("10.0.0.1", "root"));
    EXPECT_TRUE(LoginLimit::admit("10.0.0.2", "root"));
    EXPECT_EQ(count(cap.text(), "Login: 5 failed password checks from 10.0.0.1"), 1) << cap.text();
    bool admitted = false;
    for (int i = 0; i < 400 && !admitted; i++) {
        usleep(50000);
        admitted = LoginLimit::admit("10.0.0.1", "root");
    }
    EXPECT_TRUE(admitted);
    EXPECT_GE(qib_monotonic_ms() - locked, 2300);
    LoginLimit::release("10.0.0.1");
    // A new lock-out needs five new failures.
    fail("10.0.0.1", "root", 4);
    EXPECT_TRUE(LoginLimit::admit("10.0.0.1", "root"));
    EXPECT_EQ(count(cap.text(), "failed password checks from"), 1) << cap.text();
}

// Checks under way count towards the bound until their result or their release, so checks that run
// at once cannot all pass before the failures of the first ones are known.
TEST_F(Limit, ChecksUnderWayCountTowardsTheBound) {
    LogCapture cap;
    for (int i = 0; i < LoginLimit::kAddressFailures; i++)
        ASSERT_TRUE(LoginLimit::admit("10.0.3.1", ("u" + std::to_string(i)).c_str())) << i;
    EXPECT_FALSE(LoginLimit::admit("10.0.3.1", "other")) << "as many checks under way as the bound";
    EXPECT_TRUE(LoginLimit::admit("10.0.3.2", "other")) << "another address";
    LoginLimit::release("10.0.3.2");
    LoginLimit::record("10.0.3.1", "u0", false);
    EXPECT_FALSE(LoginLimit::admit("10.0.3.1", "other")) << "four under way and one failure";
    LoginLimit::release("10.0.3.1");
    {
        LoginLimit::Check check("10.0.3.1", "other");
        EXPECT_TRUE(check.admitted()) << "three under way and one failure";
        EXPECT_FALSE(LoginLimit::admit("10.0.3.1", "other"));
    }
    // The check that ended without a result no longer counts.
    EXPECT_TRUE(LoginLimit::admit("10.0.3.1", "other"));
    LoginLimit::release("10.0.3.1");
    for (int i = 1; i < 4; i++) LoginLimit::record("10.0.3.1", "u", true);
    for (int i = 0; i < LoginLimit::kAddressFailures - 1; i++)
        EXPECT_TRUE(LoginLimit::admit("10.0.3.1", "other")) << "nothing under way, no failures: " << i;
    EXPECT_EQ(count(cap.text(), "failed password checks"), 0) << "no lock-out: " << cap.text();
}

TEST_F(Limit, FailuresAddUpOnlyInQuickSuccessionAndASuccessClearsThem) {
    struct Case {
        const char* what;
        int pauseMs;      // between failures
        bool succeedAt2;  // a success after the second failure
        bool locked;
    } cases[] = {
        {"five quick failures", 0, false, true},
        {"failures further apart than the window", 1500, false, false},
        {"a success in between", 0, true, false},
    };
    for (const Case& c : cases) {
        LoginLimit::reset();
        fail("10.0.1.1", "alice", 2, c.pauseMs);
        if (c.succeedAt2) LoginLimit::record("10.0.1.1", "alice", true);
        if (c.pauseMs) usleep((useconds_t)c.pauseMs * 1000);
        fail("10.0.1.1", "alice", 3, c.pauseMs);
        EXPECT_EQ(!LoginLimit::admit("10.0.1.1", "alice"), c.locked) << c.what;
    }
}

// The delay slows the addresses that failed the name, not one that never did.
TEST_F(Limit, ANameThatKeepsFailingIsSlowedDownButNeverRefused) {
    for (int i = 0; i < 20; i++) {
        std::string address = "10.0.2." + std::to_string(i);
        fail(address.c_str(), "root", LoginLimit::kTypoFailures + 1);
    }
    long long start = qib_monotonic_ms();
    EXPECT_TRUE(LoginLimit::admit("10.0.2.0", "root"));
    EXPECT_GE(qib_monotonic_ms() - start, 75) << "the longest delay";
    start = qib_monotonic_ms();
    EXPECT_TRUE(LoginLimit::admit("10.0.2.99", "root"));
    EXPECT_LT(qib_monotonic_ms() - start, 75) << "an address that never failed the name waits no delay";
}

// A caller that waits without a thread (a request of a worker pool) never waits in the credential
// layer for another check of the same name: while one is under way the next is told to come back,
// each later address's a step further on, and only checks of that name are held back.
TEST_F(Limit, ACheckOfANameUnderWayHoldsTheNextOfThatNameBackWithoutAThread) {
    const long long step = LoginLimit::kNameBusyStepMs;
    // Addresses that failed the name once: an address that never did is held back by none of this.
    for (const char* a : {"10.0.4.1", "10.0.4.2", "10.0.4.5"}) guesser(a, "carol");
    guesser("10.0.4.2", "frank");
    auto first = std::make_unique<LoginLimit::Check>("10.0.4.1", "carol", true);
    ASSERT_TRUE(first->admitted());
    EXPECT_EQ(first->laterMs(), 0);
    long long asked = LoginLimit::nameDelayMs("10.0.4.2", "carol", true);
    EXPECT_GE(asked, step - 5);
    {
        LoginLimit::Check second("10.0.4.5", "carol", true);
        EXPECT_FALSE(second.admitted());
        EXPECT_GE(second.laterMs(), asked + step - 5) << "booked after the one before";
        LoginLimit::Check other("10.0.4.2", "dave", true);
        EXPECT_TRUE(other.admitted()) << "another name";
        EXPECT_EQ(other.laterMs(), 0);
        // A caller that holds its thread is not held back here: it waits in the credential layer.
        EXPECT_TRUE(LoginLimit::admit("10.0.4.3", "carol", false));
        LoginLimit::release("10.0.4.3");
    }
    {
        // Its check under way holds those that wait without a thread back all the same.
        LoginLimit::Check holding("10.0.4.4", "frank");
        ASSERT_TRUE(holding.admitted());
        LoginLimit::Check pooled("10.0.4.2", "frank", true);
        EXPECT_FALSE(pooled.admitted());
        EXPECT_GE(pooled.laterMs(), step - 5);
    }
    // Held back, each request waiting in a line counts against its address as a check pending does
    // (one for carol, one for frank).
    for (int i = 0; i < LoginLimit::kAddressFailures - 2; i++) {
        EXPECT_TRUE(LoginLimit::admit("10.0.4.2", "erin", false)) << i;
    }
    EXPECT_FALSE(LoginLimit::admit("10.0.4.2", "erin", false));
    for (int i = 0; i < LoginLimit::kAddressFailures - 2; i++) LoginLimit::release("10.0.4.2");
    first->record(false);
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.4.2", "carol", true), 0) << "its result is in: the name is free";
    first.reset();
    {
        LoginLimit::Check next("10.0.4.2", "carol", true);
        EXPECT_TRUE(next.admitted());
        EXPECT_GT(LoginLimit::nameDelayMs("10.0.4.1", "carol", true), 0);
    }
    // A check that ends without a result frees the name too: the head of the line goes.
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.4.5", "carol", true), 0);
}

// The administrator check of domain requests runs on a worker of the directory pool: a check its
// name's delay or another check of the name holds back is not made and not slept on the worker; the
// caller is told when to ask again and the worker is free meanwhile.
TEST_F(Limit, AnAdminCheckHeldBackIsNotMadeAndNotWaitedOnTheWorker) {
    // Unscaled: a delay of seconds that a sleeping worker could not hide.
    _qibTimeFactor = 1;
    for (int i = 0; i < 5; i++) guesser(("10.0.5." + std::to_string(i)).c_str(), "root");
    for (int i = 0; i < 5; i++) {
        std::string address = "10.0.5." + std::to_string(i);
        ASSERT_TRUE(LoginLimit::admit(address.c_str(), "root", false));
        LoginLimit::record(address.c_str(), "root", false);
    }
    long long later = -1;
    long long t0 = qib_monotonic_ms();
    // An address that failed the name: the delay is its own to wait.
    EXPECT_FALSE(LoginLimit::checkAdmin("10.0.5.0", nullptr, "root", "wrong", false, &later));
    long long took = qib_monotonic_ms() - t0;
    EXPECT_GE(later, 3 * LoginLimit::kNameDelayStepMs - 50) << "three failures beyond the free ones";
    EXPECT_LT(took, 1000) << "the delay was slept on the calling thread";
    // Its delay waited, the check is held back while another check of the name is under way.
    LoginLimit::Check running("10.0.5.8", "root", true);
    ASSERT_TRUE(running.admitted());
    t0 = qib_monotonic_ms();
    EXPECT_FALSE(LoginLimit::checkAdmin("10.0.5.0", nullptr, "root", "wrong", true, &later));
    EXPECT_GE(later, LoginLimit::kNameBusyStepMs - 5);
    EXPECT_LT(qib_monotonic_ms() - t0, 1000);
    // Neither call counted against its address (its one failure does; the entry in the line too).
    for (int i = 0; i < LoginLimit::kAddressFailures - 2; i++)
        EXPECT_TRUE(LoginLimit::admit("10.0.5.0", "someone", false)) << i;
}

// A request that waits without a thread is held back at the head of its name's line by checks of
// the name under way a bounded number of times, then waits for the name on its worker as before; a
// login by a principal's authentication string (all under the one name "*", checked by signature)
// never is. A full line turns away a request of an address holding no less than any other there,
// and takes from the address holding the most for a newcomer.
TEST_F(Limit, HoldingBackIsBoundedPerRequestAndPerName) {
    bool delayWaited = false, holdBack = false;
    for (const char* a : {"10.0.6.2", "10.0.6.6"}) guesser(a, "gina");
    for (int i = 0; i < LoginLimit::kLineEntries; i++)
        guesser(("10.0.7." + std::to_string(i)).c_str(), "gina");
    {
        // A check that came from the line is the turn of the one before: waiting for it is not
        // being held back.
        LoginLimit::Check pooled("10.0.6.1", "gina", true);
        ASSERT_TRUE(pooled.admitted());
        for (int waits = 0; waits < 2 * LoginLimit::kMaxHoldBacks; waits++) {
            EXPECT_GT(LoginLimit::beforeCheck("10.0.6.2", "gina", waits, &delayWaited, &holdBack), 0)
                << waits;
        }
    }
    EXPECT_EQ(LoginLimit::beforeCheck("10.0.6.2", "gina", 9, &delayWaited, &holdBack), 0) << "its turn";
    EXPECT_TRUE(holdBack);
    // A check that holds its thread, and waits in no line, holds a request back a bounded number of
    // times.
    LoginLimit::Check running("10.0.6.1", "gina");
    ASSERT_TRUE(running.admitted());
    for (int waits = 0; waits < LoginLimit::kMaxHoldBacks; waits++) {
        EXPECT_GT(LoginLimit::beforeCheck("10.0.6.2", "gina", waits, &delayWaited, &holdBack), 0) << waits;
        EXPECT_TRUE(holdBack);
    }
    EXPECT_EQ(LoginLimit::beforeCheck("10.0.6.2", "gina", LoginLimit::kMaxHoldBacks, &delayWaited, &holdBack),
              0);
    EXPECT_FALSE(holdBack);
    EXPECT_TRUE(delayWaited);
    {
        LoginLimit::Check last("10.0.6.2", "gina", delayWaited, holdBack);
        EXPECT_TRUE(last.admitted()) << "it waits for the name in the credential layer now";
    }

    LoginLimit::Check signature("10.0.6.3", "*", true);
    ASSERT_TRUE(signature.admitted());
    EXPECT_EQ(LoginLimit::beforeCheck("10.0.6.4", "*", 0, &delayWaited, &holdBack), 0);
    EXPECT_FALSE(holdBack);

    // Requests of addresses with one each fill the line; another of one of them is turned away, a
    // newcomer's takes a place.
    for (int i = 0; i < LoginLimit::kLineEntries; i++) {
        std::string address = "10.0.7." + std::to_string(i);
        EXPECT_GT(LoginLimit::nameDelayMs(address.c_str(), "gina"), 0) << i;
    }
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.7.0", "gina"), -1);
    EXPECT_EQ(LoginLimit::beforeCheck("10.0.7.1", "gina", 0, &delayWaited, &holdBack), -1);
    EXPECT_FALSE(holdBack);
    EXPECT_GT(LoginLimit::beforeCheck("10.0.6.6", "gina", 0, &delayWaited, &holdBack), 0);
    EXPECT_TRUE(holdBack);
}

// Requests for one name from many addresses share the name's line: an address has no more entries
// than checks it may make, and a newcomer goes ahead of the addresses that hold more, so a flood of
// one user's name from many addresses holds another address's check back by the check under way only.
TEST_F(Limit, ANewcomerGoesAheadOfAddressesFloodingItsName) {
    // The newcomer failed the name once too (long ago): it waits in the line, ahead of the flood.
    guesser("10.0.9.9", "ivan");
    for (int i = 0; i < 6; i++) guessOnce(("10.0.11." + std::to_string(i)).c_str(), "ivan");
    for (int a = 0; a < 32; a++) guessOnce(("10.0.10." + std::to_string(a)).c_str(), "ivan");
    auto running = std::make_unique<LoginLimit::Check>("10.0.9.1", "ivan", true);
    ASSERT_TRUE(running->admitted());
    const long long step = LoginLimit::kNameBusyStepMs;
    for (int a = 0; a < 32; a++) {
        std::string address = "10.0.10." + std::to_string(a);
        for (int r = 0; r < 16; r++) {
            long long w = LoginLimit::nameDelayMs(address.c_str(), "ivan");
            // At its bound (its failure and four entries) an address is not booked: it comes back a
            // step later. The line full, it may be turned away (-1). Never checked at once, to be
            // refused.
            EXPECT_NE(w, 0) << address << " " << r;
            if (r >= LoginLimit::kAddressFailures - 1) {
                EXPECT_TRUE(w == step || w == -1) << address << " " << r << " " << w;
            }
        }
    }
    long long mine = LoginLimit::nameDelayMs("10.0.9.9", "ivan");
    EXPECT_GT(mine, 0) << "held back by the check under way";
    EXPECT_LE(mine, 2 * step) << "behind the flood";
    running->record(false);
    running.reset();
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.10.31", "ivan", true), 0) << "a flooding address is behind it";
    usleep((useconds_t)(mine + 20) * 1000);
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.9.9", "ivan", true), 0) << "the newcomer goes first";
    LoginLimit::Check next("10.0.9.9", "ivan", true);
    EXPECT_TRUE(next.admitted());
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.10.0", "ivan", true), 0) << "after it";
}

// Requests of twenty addresses wait in a name's line and never come back: their links went. A request
// behind them waits for their entries to lapse, not for a turn reckoned for each of them when it came;
// and when the requests of links gone come back and give their entries up, it goes at once.
TEST_F(Limit, EntriesOfRequestsWhoseLinksWentHoldUpNoOneBehindThem) {
    const long long step = LoginLimit::kNameBusyStepMs;
    struct Case {
        const char* user;
        bool giveUp;
        long long most;
    } cases[] = {
        {"jill", false, LoginLimit::kLineGraceMs + 2 * LoginLimit::kLineLookMs + 4 * step},
        {"kate", true, LoginLimit::kLineLookMs + 4 * step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        long long wait = 0;
        for (int i = 0; i < 20; i++) guesser(("10.0.13." + std::to_string(i)).c_str(), c.user);
        guesser("10.0.12.9", c.user);
        {
            LoginLimit::Check running("10.0.12.1", c.user, true);
            ASSERT_TRUE(running.admitted());
            for (int i = 0; i < 20; i++) {
                std::string address = "10.0.13." + std::to_string(i);
                EXPECT_GT(LoginLimit::nameDelayMs(address.c_str(), c.user), 0) << i;
            }
            wait = LoginLimit::nameDelayMs("10.0.12.9", c.user);
            ASSERT_GT(wait, 0);
        }
        for (int i = 0; c.giveUp && i < 20; i++)
            LoginLimit::leaveLine(("10.0.13." + std::to_string(i)).c_str(), c.user);
        long long start = qib_monotonic_ms();
        while (wait > 0 && qib_monotonic_ms() - start < 30000) {
            usleep((useconds_t)wait * 1000);
            wait = LoginLimit::nameDelayMs("10.0.12.9", c.user, true);
        }
        long long waited = qib_monotonic_ms() - start;
        EXPECT_EQ(wait, 0);
        EXPECT_LE(waited, c.most) << "a turn for each entry whose request will not come";
    }
    // An address whose request gave its entry up holds nothing more.
    for (int i = 0; i < LoginLimit::kAddressFailures; i++)
        EXPECT_TRUE(LoginLimit::admit("10.0.13.0", "kate", false)) << i;
}

// A full line of addresses holding one entry each: a newcomer takes from the address that has waited
// least, not from the one that sorts first, so addresses a flood picks cannot push out one that has
// waited longest, whichever they are.
TEST_F(Limit, AFullLineTakesFromTheEqualHolderThatWaitedLeast) {
    for (const char* honest : {"10.0.14.1", "9.0.14.1"}) {
        SCOPED_TRACE(honest);
        LoginLimit::reset();
        guesser(honest, "liam");
        for (int i = 1; i < LoginLimit::kLineEntries; i++)
            guesser(("10.0.15." + std::to_string(i)).c_str(), "liam");
        for (int i = 0; i < 8; i++) guesser(("10.0.16." + std::to_string(i)).c_str(), "liam");
        {
            LoginLimit::Check running("10.0.12.1", "liam", true);
            ASSERT_TRUE(running.admitted());
            ASSERT_GT(LoginLimit::nameDelayMs(honest, "liam"), 0);
            for (int i = 1; i < LoginLimit::kLineEntries; i++) {
                std::string address = "10.0.15." + std::to_string(i);
                EXPECT_GT(LoginLimit::nameDelayMs(address.c_str(), "liam"), 0) << i;
            }
            for (int i = 0; i < 8; i++) {
                std::string address = "10.0.16." + std::to_string(i);
                EXPECT_GT(LoginLimit::nameDelayMs(address.c_str(), "liam"), 0) << "took a place " << i;
            }
        }
        EXPECT_EQ(LoginLimit::nameDelayMs(honest, "liam", true), 0) << "still at the head";
    }
}

// A login request that waited in its name's line and comes back to a link that went gives its entry
// up then, rather than leaving it to lapse: it holds up no one behind it, and no longer counts against
// its address.
TEST_F(Limit, ARequestComingBackToALinkGoneGivesItsEntryUp) {
    // Never connected: its peer address reads as "unknown", as a link gone does.
    Connection* gone = Connection::create("127.0.0.1", "9", nullptr, nullptr, CT_LOGIN);
    ASSERT_NE(gone, nullptr);
    ASSERT_FALSE(gone->isConnected());
    guesser("unknown", "nina");
    guesser("10.0.18.2", "nina");
    {
        LoginLimit::Check running("10.0.18.1", "nina", true);
        ASSERT_TRUE(running.admitted());
        ASSERT_GT(LoginLimit::nameDelayMs("unknown", "nina"), 0);
        ASSERT_GT(LoginLimit::nameDelayMs("10.0.18.2", "nina"), 0);
    }
    Message m(2);
    m.writeString("nina");
    m.writeString("a-password");
    m.writeString("key");
    m.writeString("a.domain");
    m.switchToRead();
    EXPECT_EQ(AuthServ::doAuth(gone, &m, 1), 0);
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.18.2", "nina", true), 0) << "at the head now";
    for (int i = 0; i < LoginLimit::kAddressFailures; i++)
        EXPECT_TRUE(LoginLimit::admit("unknown", "x", false)) << i;
    Connection::destroy(gone);
}

// Spellings of one name that differ in case only, which a login helper may take for one user, share
// the name's delay and its line: a flood cannot spread its guesses over them.
TEST_F(Limit, SpellingsOfANameInAnotherCaseShareItsDelayAndLine) {
    _qibTimeFactor = 1;  // a delay of seconds, still there when asked
    const char* spellings[] = {"MONA", "Mona", "mOna", "moNa", "monA"};
    // The first address guesses in three spellings: past a typo's worth of the one name.
    for (int i = 0; i < 5; i++) {
        std::string address = "10.0.17." + std::to_string(i < 3 ? 0 : i);
        ASSERT_TRUE(LoginLimit::admit(address.c_str(), spellings[i], false));
        LoginLimit::record(address.c_str(), spellings[i], false);
    }
    // Asked by one of the guessers, in yet another spelling.
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.17.0", "mona"), 0) << "five failures of the one name";
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.17.0", "nora"), 0) << "another name";
}

// A check that holds its thread sleeps its name's delay first; only the check itself holds the name,
// so requests waiting without a thread are not kept out by a sleeping one.
TEST_F(Limit, ACheckSleepingItsDelayDoesNotHoldItsName) {
    _qibTimeFactor = 0.2;  // delays of 200 ms per failure
    for (int i = 0; i < 5; i++) fail(("10.0.8." + std::to_string(i)).c_str(), "hank", 1);
    // The name's spacing after the last failure has passed; its delay still stands.
    usleep(700000);
    long long start = qib_monotonic_ms();
    std::thread sleeper([] {
        // An address that failed the name: only it sleeps the delay.
        LoginLimit::Check check("10.0.8.0", "hank");
        EXPECT_TRUE(check.admitted());
    });
    usleep(100000);
    bool asleep = qib_monotonic_ms() - start < 400;
    long long wait = LoginLimit::nameDelayMs("10.0.8.8", "hank", true);
    sleeper.join();
    if (asleep) {
        EXPECT_EQ(wait, 0) << "held by a check still sleeping its delay";
    }
}

// Requests of one address beyond its bound of checks (an office behind one router, a program logging
// several threads in at once) are not checked yet, and not refused: they come back and are checked in
// turn. Eight right passwords of one name from one address, served by two workers that each hold a
// check for a while: every one is admitted, none is refused (answered as a wrong password).
TEST_F(Limit, ChecksBeyondTheAddressBoundWaitTheirTurnAndAreNeverRefused) {
    struct Request {
        int waits = 0;
        long long due = 0;
        bool done = false;
    };
    const int kRequests = 8, kWorkers = 2;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<Request> rs(kRequests);
        // Checks under way: the request and when its worker is done with it.
        std::vector<std::pair<std::unique_ptr<LoginLimit::Check>, long long>> running;
        int admitted = 0, refused = 0, unchecked = 0;
        long long start = qib_monotonic_ms();
        while (admitted + refused + unchecked < kRequests && qib_monotonic_ms() - start < 20000) {
            long long now = qib_monotonic_ms();
            for (auto it = running.begin(); it != running.end();) {
                if (it->second > now) {
                    ++it;
                    continue;
                }
                it->first->record(true);
                it = running.erase(it);
            }
            for (Request& r : rs) {
                if (r.done || r.due > now || (int)running.size() >= kWorkers) continue;
                bool delayWaited = false, holdBack = false;
                long long later =
                    LoginLimit::beforeCheck("10.0.20.1", "olaf", r.waits, &delayWaited, &holdBack);
                if (later < 0) {
                    unchecked++;
                    r.done = true;
                    continue;
                }
                if (later == 0) {
                    auto check =
                        std::make_unique<LoginLimit::Check>("10.0.20.1", "olaf", delayWaited, holdBack);
                    later = check->laterMs();
                    if (later <= 0) {
                        r.done = true;
                        if (check->admitted()) {
                            admitted++;
                            running.emplace_back(std::move(check), now + 20);
                        } else if (check->unchecked()) {
                            unchecked++;
                        } else {
                            refused++;
                        }
                        continue;
                    }
                }
                r.waits++;
                r.due = now + later;
            }
            usleep(2000);
        }
        for (auto& c : running) c.first->record(true);
        EXPECT_EQ(admitted, kRequests);
        EXPECT_EQ(refused, 0) << "answered as a wrong password without a check";
        EXPECT_EQ(unchecked, 0);
    }
    // A caller holding its thread is not kept: beyond the bound its check is not made, and it can tell.
    for (int i = 0; i < LoginLimit::kAddressFailures; i++)
        ASSERT_TRUE(LoginLimit::admit("10.0.20.2", "olaf", false));
    bool notChecked = false;
    EXPECT_EQ(LoginLimit::checkLogin("10.0.20.2", nullptr, "olaf", nullptr, "pw", &notChecked), nullptr);
    EXPECT_TRUE(notChecked);
    // A lock-out is a refusal.
    for (int i = 0; i < LoginLimit::kAddressFailures; i++) LoginLimit::record("10.0.20.2", "olaf", false);
    LoginLimit::Check locked("10.0.20.2", "olaf");
    EXPECT_FALSE(locked.admitted());
    EXPECT_FALSE(locked.unchecked());
}

// An address that never failed a name is not held behind the addresses that did, however many they
// are, however long their line, whatever the name's delay, nor by a check of theirs under way: it is
// checked at once (its own address's bound aside). One that failed waits in the line and for the delay.
TEST_F(Limit, AnAddressThatNeverFailedANameIsNotHeldBehindItsGuessers) {
    for (int a = 0; a < 32; a++) guessOnce(("10.0.21." + std::to_string(a)).c_str(), "pia");
    // The name's delay stands: the last failure was just now.
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.21.0", "pia"), 0) << "a guesser waits for the delay";
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.22.1", "pia"), 0) << "a newcomer waits for no delay";
    LoginLimit::Check first("10.0.22.1", "pia", true);
    ASSERT_TRUE(first.admitted());
    // Every guesser fills its share of the line, one of them checking.
    for (int a = 0; a < 32; a++)
        for (int r = 0; r < 8; r++) LoginLimit::nameDelayMs(("10.0.21." + std::to_string(a)).c_str(), "pia");
    LoginLimit::Check running("10.0.21.31", "pia");
    ASSERT_TRUE(running.admitted());
    bool delayWaited = false, holdBack = true;
    EXPECT_EQ(LoginLimit::beforeCheck("10.0.22.2", "pia", 0, &delayWaited, &holdBack), 0) << "held back";
    EXPECT_TRUE(delayWaited);
    long long t0 = qib_monotonic_ms();
    LoginLimit::Check mine("10.0.22.2", "pia", delayWaited, holdBack);
    EXPECT_TRUE(mine.admitted());
    EXPECT_EQ(mine.laterMs(), 0);
    // On a thread of its own too: no delay, no wait for the checks under way.
    LoginLimit::Check onThread("10.0.22.3", "pia");
    EXPECT_TRUE(onThread.admitted());
    EXPECT_LT(qib_monotonic_ms() - t0, 60) << "waited for the guessers' delay or checks";
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.21.0", "pia", true), 0) << "the guessers still wait";
}

// A guesser that waits out the window between its guesses (each address one wrong password at a
// time, coming back after the window) is still told from a newcomer: though it holds no more than the
// newcomer against its bound, it waits in the line, and the newcomer does not.
TEST_F(Limit, AGuesserComingBackAfterTheWindowIsStillToldFromANewcomer) {
    for (int a = 0; a < 40; a++) guessOnce(("10.0.23." + std::to_string(a)).c_str(), "quinn");
    // Past the window (1.2 s): the addresses hold no failure, the name keeps a few fresh ones.
    usleep(1400000);
    for (int a = 0; a < 3; a++) guessOnce(("10.0.24." + std::to_string(a)).c_str(), "quinn");
    auto running = std::make_unique<LoginLimit::Check>("10.0.24.9", "quinn", true);
    ASSERT_TRUE(running->admitted());
    for (int a = 0; a < 40; a++)
        EXPECT_GT(LoginLimit::nameDelayMs(("10.0.23." + std::to_string(a)).c_str(), "quinn"), 0) << a;
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.25.1", "quinn"), 0) << "held behind the guessers";
    LoginLimit::Check next("10.0.25.1", "quinn", true);
    EXPECT_TRUE(next.admitted());
}

// Two requests of one address waiting in a name's line share its entries, each claiming the first when
// it comes back: while they come back, neither entry lapses, so neither request loses its place.
TEST_F(Limit, RequestsOfOneAddressSharingItsEntriesKeepThemWhileTheyComeBack) {
    _qibTimeFactor = 1;
    guesser("10.0.26.1", "rita");
    auto running = std::make_unique<LoginLimit::Check>("10.0.26.9", "rita", true);
    ASSERT_TRUE(running->admitted());
    ASSERT_GT(LoginLimit::nameDelayMs("10.0.26.1", "rita"), 0);
    ASSERT_GT(LoginLimit::nameDelayMs("10.0.26.1", "rita"), 0);
    // Both come back, past the grace of an entry not claimed.
    long long start = qib_monotonic_ms();
    while (qib_monotonic_ms() - start < LoginLimit::kLineGraceMs + 1500) {
        for (int k = 0; k < 2; k++) EXPECT_GT(LoginLimit::nameDelayMs("10.0.26.1", "rita", true), 0);
        usleep(300000);
    }
    // Its two entries still count against it.
    for (int i = 0; i < LoginLimit::kAddressFailures - 2; i++)
        EXPECT_TRUE(LoginLimit::admit("10.0.26.1", "other", false)) << i;
    EXPECT_FALSE(LoginLimit::admit("10.0.26.1", "other", false)) << "an entry lapsed";
    for (int i = 0; i < LoginLimit::kAddressFailures - 2; i++) LoginLimit::release("10.0.26.1");
    running.reset();
    // Both go in turn, each from its place.
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.26.1", "rita", true), 0);
    {
        LoginLimit::Check one("10.0.26.1", "rita", true);
        ASSERT_TRUE(one.admitted());
        EXPECT_GT(LoginLimit::nameDelayMs("10.0.26.1", "rita", true), 0) << "the other waits for it";
    }
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.26.1", "rita", true), 0) << "the other's entry is next";
}

// What an address's failures of names are remembered in is a pool: an address remembers at most its
// share, forgetting its own oldest, and when all is full the biggest holder forgets, never a newcomer.
TEST_F(Limit, RememberedFailuresAreBoundedPerAddressAndInAll) {
    _qibTimeFactor = 1;  // a name delay of a second, still there when asked
    // The names' delays, from another address; a request of an address that failed the name books an
    // entry and waits, one that did not (or whose failure was forgotten) goes at once.
    auto delayed = [](const std::string& user) {
        for (int k = 0; k < LoginLimit::kNameFreeFailures + 1; k++)
            LoginLimit::record("10.0.28.1", user.c_str(), false);
    };
    const int share = LoginLimit::kGuessNamesPerAddress;
    for (int i = 0; i < share + 10; i++) {
        std::string user = "n" + std::to_string(i);
        delayed(user);
        for (int k = 0; k <= LoginLimit::kTypoFailures; k++)
            LoginLimit::record("10.0.27.1", user.c_str(), false);
        // Keeps the address clear of a lock-out.
        LoginLimit::record("10.0.27.1", "ok", true);
    }
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.27.1", "n0"), 0) << "its oldest, beyond its share, forgotten";
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.27.1", ("n" + std::to_string(share + 9)).c_str()), 0);
    LoginLimit::reset();
    // All full: addresses holding their shares, one holding less.
    const int full = LoginLimit::kGuessPairs / share;
    for (int a = 0; a < full; a++)
        for (int i = 0; i < share; i++)
            LoginLimit::record(("10.1." + std::to_string(a / 250) + "." + std::to_string(a % 250)).c_str(),
                               ("m" + std::to_string(i)).c_str(), false);
    for (int i = 0; i < LoginLimit::kGuessPairs - full * share; i++) {
        for (int k = 0; k <= LoginLimit::kTypoFailures; k++)
            LoginLimit::record("10.2.0.1", ("m" + std::to_string(i)).c_str(), false);
        LoginLimit::record("10.2.0.1", "ok", true);
    }
    delayed("zed");
    delayed("m0");
    for (int k = 0; k <= LoginLimit::kTypoFailures; k++) LoginLimit::record("10.2.0.2", "zed", false);
    EXPECT_GT(LoginLimit::nameDelayMs("10.2.0.2", "zed"), 0) << "a newcomer's failure is remembered";
    EXPECT_GT(LoginLimit::nameDelayMs("10.2.0.1", "m0"), 0) << "the smaller holder kept its oldest";
}

// What a directory request's checks count against: the peer's address, except for a request the
// domain server passed on, whose requester (or, without one, the server's link and the user checked)
// is the key. The principal's password item never shows.
TEST(RequestPeerKey, TheAddressOrTheRequesterOfAPassedOnRequest) {
    Principal requester("1`alice,secret-item,g`alice@qib/u,x", "d.example", "sig", 1);
    Principal nameless("1", "d.example", "sig", 1);
    struct Case {
        const char* what;
        bool fromServer;
        const Principal* requester;
        std::string key;
    } cases[] = {
        {"a direct request", false, nullptr, "10.0.0.1"},
        {"a direct request with a principal", false, &requester, "10.0.0.1"},
        {"passed on", true, &requester, "requester alice of d.example"},
        {"passed on, the principal without a login user", true, &nameless, "requester 1 of d.example"},
        {"passed on without a requester", true, nullptr, "10.0.0.1 for bob"},
    };
    EXPECT_EQ(RequestPeer::current("bob"), "") << "outside a request";
    for (const Case& c : cases) {
        RequestPeer from("10.0.0.1", c.fromServer, c.requester);
        EXPECT_EQ(RequestPeer::current("bob"), c.key) << c.what;
        EXPECT_EQ(RequestPeer::current("bob").find("secret"), std::string::npos) << c.what;
    }
    EXPECT_EQ(RequestPeer::current("bob"), "") << "after the request";
}

}  // namespace

namespace {

// The addresses users logged in from outlive the process: kept in the state folder whole (a list
// another process's half-written temporary never replaces), read back bounded and checked, stale
// pairs and texts that are not such a list left out. A typo or two of a known name, or any failure of
// it from where it logged in rightly, makes no guesser of the address.
TEST_F(Limit, KnownAddressesSurviveARestartAndTyposMakeNoGuesser) {
    char dir[] = "/tmp/qibt-known-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LoginLimit::keepKnownIn(dup(fd));
    LoginLimit::record("10.0.30.1", "Tess", true);
    EXPECT_TRUE(LoginLimit::knownFor("10.0.30.1", "tess"));
    EXPECT_FALSE(LoginLimit::knownFor("10.0.30.1", "other"));
    // Failures of the name from where it logged in: never a guesser of it.
    for (int i = 0; i < LoginLimit::kTypoFailures + 2; i++) LoginLimit::record("10.0.30.1", "tess", false);
    for (int i = 0; i < 3; i++) LoginLimit::record("10.0.30.9", "tess", false);
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.30.1", "tess"), 0) << "known: no line, no delay";
    // A typo's worth from a newcomer: no guesser either; one more, and it is.
    for (int i = 0; i < LoginLimit::kTypoFailures; i++) LoginLimit::record("10.0.30.2", "tess", false);
    EXPECT_EQ(LoginLimit::nameDelayMs("10.0.30.2", "tess"), 0) << "a typo or two";
    LoginLimit::record("10.0.30.2", "tess", false);
    EXPECT_GT(LoginLimit::nameDelayMs("10.0.30.2", "tess"), 0) << "past a typo's worth";
    // The restart: everything else is forgotten, the known pair read back.
    LoginLimit::reset();
    LoginLimit::keepKnownIn(dup(fd));
    EXPECT_TRUE(LoginLimit::knownFor("10.0.30.1", "tess"));
    EXPECT_TRUE(LoginLimit::knownAddress("10.0.30.1"));
    EXPECT_FALSE(LoginLimit::knownAddress("10.0.30.2"));
    // Texts that are no such list are refused whole; pairs past the memory are left out.
    long long now = (long long)time(nullptr) * 1000;
    std::string good = LoginLimit::knownText(now);
    const std::string bad[] = {"",
                               "qibrane known logins 1\n",
                               good + "12 zz 00\n",
                               good + "5 0a",
                               good + "-1 0a 0b\n",
                               "qibrane known logins 2\nsaved 0\n"};
    for (const std::string& b : bad) EXPECT_EQ(LoginLimit::loadKnown(b, now), -1) << b;
    LoginLimit::reset();
    EXPECT_EQ(LoginLimit::loadKnown(good, now + qibScaledMs(LoginLimit::kKnownMemoryMs) + 1000), 0)
        << "stale";
    EXPECT_FALSE(LoginLimit::knownFor("10.0.30.1", "tess"));
    EXPECT_EQ(LoginLimit::loadKnown(good, now - 5000), 1) << "the clock went back: nothing passed";
    EXPECT_TRUE(LoginLimit::knownFor("10.0.30.1", "tess"));
    // Bounded: the newest kKnownAddresses are kept (names and addresses each within their shares).
    std::string many = "qibrane known logins 1\nsaved " + std::to_string(now) + "\n";
    auto hex = [](const std::string& t) {
        std::string out;
        char b[3];
        for (unsigned char c : t) {
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    for (int i = 0; i < LoginLimit::kKnownAddresses + 50; i++)
        many += std::to_string(i) + " " + hex("10.0." + std::to_string(i)) + " " +
                hex("u" + std::to_string(i)) + "\n";
    LoginLimit::reset();
    EXPECT_EQ(LoginLimit::loadKnown(many, now), LoginLimit::kKnownAddresses);
    // A planted link at the file's name is not followed: the list is written anew beside it.
    LoginLimit::reset();
    unlinkat(fd, "known-logins", 0);
    ASSERT_EQ(symlinkat("/etc/passwd", fd, "known-logins"), 0);
    LoginLimit::keepKnownIn(dup(fd));
    LoginLimit::record("10.0.30.3", "uma", true);
    struct stat st;
    ASSERT_EQ(fstatat(fd, "known-logins", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    LoginLimit::keepKnownIn(-1);
    unlinkat(fd, "known-logins", 0);
    close(fd);
    rmdir(dir);
}

long long _knownClock = 0;
long long knownClock() { return _knownClock; }

// Known pairs under a clock that moves one ms a login, so that "oldest" is never a tie.
class KnownPairs : public Limit {
protected:
    void SetUp() override {
        Limit::SetUp();
        _knownClock = 1000000;
        LoginLimit::setClock(knownClock);
    }
    void TearDown() override {
        LoginLimit::setClock(nullptr);
        Limit::TearDown();
    }
    static std::string addressOf(int i) {
        return "10." + std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    }
    static void loggedIn(const std::string& address, const std::string& user) {
        _knownClock++;
        LoginLimit::record(address.c_str(), user.c_str(), true);
    }
};

// Known pairs are kept per name and per address: one user's right logins from ever new addresses, or
// many users' from one address, push out only their own oldest pairs; the total full, a new pair
// takes from the name holding the most, never from one holding less than its own would.
TEST_F(KnownPairs, OneUsersLoginsFromManyAddressesPushOutNoOtherUsersPair) {
    loggedIn("127.0.0.1", "qibt_u1");
    // The user of the flood held the rest of the total, then logs in from fifteen addresses more.
    for (int i = 0; i < LoginLimit::kKnownAddresses - 1 + 15; i++) loggedIn(addressOf(i), "qibt_u2");
    EXPECT_TRUE(LoginLimit::knownFor("127.0.0.1", "qibt_u1")) << "another user's pair pushed out";
    EXPECT_TRUE(LoginLimit::knownAddress("127.0.0.1"));
    EXPECT_TRUE(LoginLimit::knownName("qibt_u1"));
    EXPECT_TRUE(LoginLimit::knownFor(addressOf(LoginLimit::kKnownAddresses + 13).c_str(), "qibt_u2"))
        << "its newest pair";
    EXPECT_FALSE(LoginLimit::knownFor(addressOf(0).c_str(), "qibt_u2")) << "its oldest, beyond its share";
    EXPECT_FALSE(LoginLimit::knownName("nobody-logged-in-as-this"));

    // Many names from one address: that address forgets its own oldest name, no other address's.
    LoginLimit::reset();
    loggedIn("10.0.60.1", "n0");
    for (int i = 0; i < LoginLimit::kKnownNamesPerAddress + 5; i++)
        loggedIn("10.0.60.2", "m" + std::to_string(i));
    EXPECT_TRUE(LoginLimit::knownFor("10.0.60.1", "n0"));
    EXPECT_FALSE(LoginLimit::knownFor("10.0.60.2", "m0"));
    EXPECT_TRUE(LoginLimit::knownFor("10.0.60.2",
                                     ("m" + std::to_string(LoginLimit::kKnownNamesPerAddress + 4)).c_str()));

    // The total full of names at their shares and one small one: a newcomer name takes from a big
    // one; a big one at its share forgets its own oldest.
    LoginLimit::reset();
    loggedIn("10.0.61.1", "small");
    const int big = (LoginLimit::kKnownAddresses - 1) / LoginLimit::kKnownPerName;
    int next = 0;
    for (int b = 0; b < big; b++)
        for (int i = 0; i < LoginLimit::kKnownPerName; i++)
            loggedIn(addressOf(next++), "big" + std::to_string(b));
    for (int i = big * LoginLimit::kKnownPerName + 1; i < LoginLimit::kKnownAddresses; i++)
        loggedIn(addressOf(next++), "rest");
    loggedIn("10.0.61.2", "newcomer");
    loggedIn(addressOf(next++), "rest");
    EXPECT_TRUE(LoginLimit::knownFor("10.0.61.1", "small"));
    EXPECT_TRUE(LoginLimit::knownFor("10.0.61.2", "newcomer"));
    EXPECT_TRUE(LoginLimit::knownFor(addressOf(next - 1).c_str(), "rest"));
}

// The file of known pairs is written off the login's thread (a flood of new pairs costs the logins no
// whole write each), and what was still to be written reaches the file by a flush, as at a stop.
TEST_F(KnownPairs, NewPairsAreWrittenOffTheLoginsThreadAndReachTheFile) {
    LoginLimit::setClock(nullptr);
    char dir[] = "/tmp/qibt-known-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LoginLimit::keepKnownIn(dup(fd));
    struct stat before;
    ASSERT_EQ(fstatat(fd, "known-logins", &before, 0), 0);
    long long t0 = qib_monotonic_ms();
    for (int i = 0; i < 2000; i++) LoginLimit::record(addressOf(i).c_str(), "qibt_u2", true);
    long long took = qib_monotonic_ms() - t0;
    LoginLimit::flushKnown();
    LoginLimit::reset();
    LoginLimit::keepKnownIn(dup(fd));
    EXPECT_TRUE(LoginLimit::knownFor(addressOf(1999).c_str(), "qibt_u2"));
    EXPECT_FALSE(LoginLimit::knownFor(addressOf(0).c_str(), "qibt_u2")) << "beyond the name's share";
    fprintf(stderr, "2,000 new pairs recorded in %lld ms\n", took);
    LoginLimit::keepKnownIn(-1);
    unlinkat(fd, "known-logins", 0);
    close(fd);
    rmdir(dir);
}

// Numbers of the file are plain digits within what the file can hold: an age or a save time at the
// edge of 64 bits is refused, never summed into a fresh pair.
TEST_F(KnownPairs, ANumberAtTheEdgeOf64BitsIsRefusedNotWrappedIntoAFreshPair) {
    long long now = (long long)time(nullptr) * 1000;
    // Saved a second before the load: a second passed, added to each age.
    const std::string before = std::to_string(now - 1000);
    const std::string pair = " 3132372e302e302e31 71696274\n";  // 127.0.0.1, "qibt"
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"the largest age", "qibrane known logins 1\nsaved " + before + "\n9223372036854775807" + pair},
        {"an age past 64 bits", "qibrane known logins 1\nsaved " + before + "\n99999999999999999999" + pair},
        {"the smallest save time", "qibrane known logins 1\nsaved -9223372036854775808\n5" + pair},
        {"a save time past 64 bits", "qibrane known logins 1\nsaved 99999999999999999999\n5" + pair},
        {"a save time of 19 digits", "qibrane known logins 1\nsaved 9888888888888888869\n5" + pair},
        {"an age of 19 digits", "qibrane known logins 1\nsaved " + before + "\n9888888888888888869" + pair},
        {"a signed age", "qibrane known logins 1\nsaved " + std::to_string(now) + "\n+5" + pair},
        {"a spaced save time", "qibrane known logins 1\nsaved  " + std::to_string(now) + "\n5" + pair},
    };
    for (const Case& c : cases) {
        LoginLimit::reset();
        int got = LoginLimit::loadKnown(c.text, now);
        EXPECT_LE(got, 0) << c.what;
        EXPECT_FALSE(LoginLimit::knownFor("127.0.0.1", "qibt")) << c.what;
    }
    LoginLimit::reset();
    EXPECT_EQ(
        LoginLimit::loadKnown("qibrane known logins 1\nsaved " + std::to_string(now) + "\n5" + pair, now), 1);
    EXPECT_TRUE(LoginLimit::knownFor("127.0.0.1", "qibt")) << "the control";
}

// Whatever the reader takes, it writes back as a file it takes again with the same pairs: a name or
// an address holding a zero byte is refused, not cut into an empty text that a restart would refuse.
TEST_F(KnownPairs, WhatTheReaderTakesItWritesBackAsAFileItTakesAgain) {
    long long now = (long long)time(nullptr) * 1000;
    const std::string head = "qibrane known logins 1\nsaved " + std::to_string(now) + "\n";
    const std::string good = "5 3132372e302e302e31 71696274\n";  // 127.0.0.1, "qibt"
    struct Case {
        const char* what;
        std::string text;
        int pairs;
    } cases[] = {
        {"a name that starts with zero bytes", head + "5 31302e312e302e31 0000000123\n" + good, -1},
        {"a name with a zero byte inside", head + "5 31302e312e302e31 7100626974\n" + good, -1},
        {"an address with a zero byte", head + "5 31300031 71696274\n" + good, -1},
        {"the control", head + good, 1},
    };
    for (const Case& c : cases) {
        LoginLimit::reset();
        int got = LoginLimit::loadKnown(c.text, now);
        EXPECT_EQ(got, c.pairs) << c.what;
        if (got < 0) continue;
        std::string again = LoginLimit::knownText(now);
        LoginLimit::reset();
        EXPECT_EQ(LoginLimit::loadKnown(again, now), got) << c.what << ":\n" << again;
    }
}

// Names no one logged in with share one turn of the login workers: a flood spread over thirty of
// them holds a request of a name users log in with behind one turn of them all, not behind a turn of
// each; names of the shared turn still go in turn among themselves.
TEST_F(KnownPairs, AFloodOverManyNamesHoldsARealNameForOneTurnOfThemAll) {
    LoginLimit::record("10.0.70.1", "real", true);
    struct Case {
        const char* what;
        const char* newcomer;
        int mostBefore;
    } cases[] = {
        {"a name logged in with before", "real", 1},
        {"a name of the shared turn", "never-seen", 31},
    };
    for (const Case& c : cases) {
        RequestQueue<int> q(kMaxUnprovenWaiting, kMaxUnprovenWaitingPerAddress, AuthWorkerPool::kPerName);
        int dropped = 0;
        uint32_t from = 0;
        for (int round = 0; round < 2; round++)
            for (int n = 0; n < 30; n++) {
                uint32_t a = 1000 + round * 100 + n;
                q.pushUnproven(a, (int)a, &dropped, &from, false,
                               AuthWorkerPool::lineName(("flood" + std::to_string(n)).c_str()));
            }
        int item = 0;
        bool unproven = false;
        uint32_t address = 0;
        ASSERT_TRUE(q.take(&item, &unproven, &address));
        q.pushUnproven(7, 7, &dropped, &from, LoginLimit::knownFor("10.0.70.2", c.newcomer),
                       AuthWorkerPool::lineName(c.newcomer));
        int before = 0;
        while (q.take(&item, &unproven, &address) && item != 7) before++;
        EXPECT_EQ(item, 7) << c.what;
        EXPECT_LE(before, c.mostBefore) << c.what;
        fprintf(stderr, "%s: %d requests of the flood before it\n", c.what, before);
    }
}

}  // namespace
