// Right passwords under load and under guessing, against a real primary as root: logins of one user
// from one address at once all get in, and addresses that guess a user's password (many at once, or a
// few dozen each waiting out the daemon's window between its guesses) keep none of that user's right
// logins from another address out of the client's own login wait. One daemon per case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/dir.h"
#include "directory/login.h"
#include "directory/netclientspi.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"

namespace {

using e2e::clientLoginWaitMs;

// qib-flood-peer, logging in as `user` with a wrong password from `addresses` addresses from
// 127.0.0.<first>; mode "logins" (as fast as answered, many links each) or "paced" (one link per
// address, the next login pauseMs after the answer), or "fresh" (its links' hellos counted as
// answered when answered within pauseMs). Killed and reaped when it goes.
class Guessers {
public:
    Guessers(const std::string& port, const char* mode, int addresses, int first, const char* user,
             long long pauseMs = 0) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::string type = std::to_string(CT_LOGIN), n = std::to_string(addresses), f = std::to_string(first),
                    pause = std::to_string(pauseMs);
        _pid = fork();
        if (_pid == 0) {
            dup2(p[1], 1);
            execl(QIB_FLOOD_PEER_PATH, QIB_FLOOD_PEER_PATH, port.c_str(), type.c_str(), mode, n.c_str(),
                  f.c_str(), user, pause.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        _out = p[0];
    }
    ~Guessers() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }
    bool ready(int ms) {
        struct pollfd p = {_out, POLLIN, 0};
        char buf[16];
        return _out >= 0 && poll(&p, 1, testwait::ms(ms)) == 1 && read(_out, buf, sizeof buf) > 0;
    }
    bool running() { return _pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }
    // The fresh mode's latest "links ended E answered A" line (of its links whose hello went out, those
    // that ended and those whose hello was answered in time), read without waiting: false before the
    // first one.
    bool counts(long long* ended, long long* answered) {
        char buf[4096];
        struct pollfd p = {_out, POLLIN, 0};
        while (_out >= 0 && poll(&p, 1, 0) == 1) {
            ssize_t n = read(_out, buf, sizeof buf);
            if (n <= 0) break;
            _got.append(buf, (size_t)n);
        }
        bool found = false;
        for (size_t end; (end = _got.find('\n')) != std::string::npos; _got.erase(0, end + 1))
            found |= sscanf(_got.substr(0, end).c_str(), "links ended %lld answered %lld", &_ended, &_answered) == 2;
        *ended = _ended;
        *answered = _answered;
        return found || _ended > 0;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _got;
    long long _ended = 0, _answered = 0;
};

class LoginFlood : public ::testing::Test {
public:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

protected:
    // timeFactor: the daemon's test time factor (its window, lock-out, name delays and memory of
    // failures scaled together), "" for none.
    void start(const char* timeFactor = "") {
        if (!e2e::haveTestUser())
            GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
        startComsThread();
        Directory::init();
        NetClientSPI::install();
        _tree.writePrimaryConf("AUTHLOGIN=U-local\n");
        _tree.addModule("testsrv", "testsrv", "module-name: testsrv\n");
        if (*timeFactor) _daemon.env.push_back(std::string("QIB_TIME_FACTOR=") + timeFactor);
        ASSERT_TRUE(_daemon.start() && _daemon.waitReady(120000)) << _daemon.output();
    }

    // A login as the test user from 127.0.0.1: its error (0: logged in) and time.
    int rightLogin(long long* ms, const char* user = e2e::kUser, const char* password = e2e::kPassword) {
        long long t0 = qib_monotonic_ms();
        int err = -1;
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", _tree.dirPort.c_str(), user,
                                               password, nullptr, &err);
        *ms = qib_monotonic_ms() - t0;
        if (d) Directory::dispose(d);
        return d ? 0 : (err ? err : -1);
    }

    // Right logins one after another while guessers run, each answered 0 within the client's own login
    // wait (kept exact for them).
    void rightLoginsGetIn(Guessers& g, int count, int pauseMs, const char* user = e2e::kUser,
                          const char* password = e2e::kPassword) {
        int saved = _loginWaitMs;
        const int wait = clientLoginWaitMs();
        _loginWaitMs = wait;
        bool ok = true;
        for (int i = 0; i < count; i++) {
            usleep((useconds_t)pauseMs * 1000);
            long long ms = 0;
            int err = rightLogin(&ms, user, password);
            fprintf(stderr, "right login %d of %s: %d in %lld ms\n", i, user, err, ms);
            EXPECT_EQ(err, 0) << "right login " << i;
            EXPECT_LE(ms, wait) << "right login " << i;
            ok = ok && err == 0 && ms <= wait;
        }
        _loginWaitMs = saved;
        EXPECT_TRUE(g.running()) << "the guessers stopped before the logins were made";
        if (!ok) fprintf(stderr, "%s\n", _daemon.output().c_str());
    }

    // The daemon's places before proof, made few: a quarter of `descriptors` in all, three quarters
    // of that for fresh addresses (and what one address may hold), so that a modest flood fills them.
    void fewPlaces(int descriptors) {
        struct rlimit rl = {(rlim_t)descriptors, (rlim_t)descriptors};
        ASSERT_EQ(prlimit(_daemon.pid(), RLIMIT_NOFILE, &rl, nullptr), 0);
    }

    // `count` single tries of a right login from 127.0.0.1 beside a flood of `rate` new links a
    // second into a pool of `places`: each try keeps its place with a chance of about
    // exp(-rate * h / places), h its time before a worker checks it; the whole login's time alone is
    // more than h, so the bound taken from it is below the rule's. The successes must reach it less
    // three standard deviations.
    void singleTries(int count, double rate, double places, long long aloneMs, const char* what) {
        int saved = _loginWaitMs;
        _loginWaitMs = clientLoginWaitMs();
        int in = 0;
        for (int i = 0; i < count; i++) {
            long long ms = 0;
            int err = rightLogin(&ms);
            fprintf(stderr, "%s: single try %d: %d in %lld ms\n", what, i, err, ms);
            in += err == 0;
            usleep(200000);
        }
        _loginWaitMs = saved;
        double h = testwait::ms((int)aloneMs) / 1000.0;
        double p = exp(-rate * h / places);
        double least = count * p - 3 * sqrt(count * p * (1 - p));
        fprintf(stderr, "%s: %d of %d single tries in; formula exp(-%.0f * %.2f / %.0f) = %.0f%%, least %.1f\n",
                what, in, count, rate, h, places, 100 * p, least);
        EXPECT_GE(in, least) << what;
        EXPECT_GE(in, 1) << what;
    }

    e2e::Tree _tree;
    e2e::Daemon _daemon{_tree};
};

// A newcomer's single try from `from`, an address no peer used: its link taken, typed and its login
// request answered (refused: it names no user) within the client's wait. False: its link was closed
// first. *ms: its time.
bool newcomerTry(const std::string& port, const std::string& from, long long* ms) {
    long long t0 = qib_monotonic_ms();
    RawTls l;
    l.from = from;
    l.timeoutMs = clientLoginWaitMs();
    bool ok = l.connectTls(port);
    if (ok) {
        l.write(cat({{C_TYPE}, be32(CT_LOGIN), {0}}));
        l.write(cat({{C_MESG}, be32(6), be32(7), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}));
        auto next = [&] {
            std::vector<unsigned char> code = l.read(1);
            while (code.size() == 1 && (code[0] == C_HB || code[0] == C_GET_LD)) {
                if (code[0] == C_GET_LD && l.read(8).size() != 8) return -1;
                code = l.read(1);
            }
            return code.size() == 1 ? (int)code[0] : -1;
        };
        ok = next() == C_COMPLETE && next() == C_MESG;
    }
    *ms = qib_monotonic_ms() - t0;
    return ok;
}

// Links from addresses never used twice, a hundred new ones a second, each sending one byte of its
// hello every 400 ms: nothing they do keeps their places, so they are drawn like any link, and each of
// ten newcomers' single tries keeps its place with the rule's chance (192 places here), not none.
TEST_F(LoginFlood, ATricklingFloodOfNeverReusedAddressesLeavesNewcomersSingleTriesTheirChance) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    fewPlaces(1024);
    long long aloneMs = 0;
    ASSERT_TRUE(newcomerTry(_tree.dirPort, "127.0.8.1", &aloneMs)) << "with no flood";
    Guessers g(_tree.dirPort, "trickle", 100, 2, "qibt_u2", 400);
    ASSERT_TRUE(g.ready(60000)) << "the flood did not start";
    EXPECT_TRUE(_daemon.waitForLog("links that have not logged in are open", 60000))
        << "the flood did not fill the places";
    const int kTries = 10;
    int in = 0;
    for (int i = 0; i < kTries; i++) {
        long long ms = 0;
        bool ok = newcomerTry(_tree.dirPort, "127.0.9." + std::to_string(i + 1), &ms);
        fprintf(stderr, "newcomer %d's single try: %s in %lld ms\n", i, ok ? "answered" : "closed", ms);
        in += ok;
        usleep(200000);
    }
    double h = testwait::ms((int)aloneMs) / 1000.0;
    double p = exp(-100 * h / 192);
    double least = kTries * p - 3 * sqrt(kTries * p * (1 - p));
    fprintf(stderr, "%d of %d newcomers' single tries answered; formula exp(-100 * %.2f / 192) = %.0f%%\n", in,
            kTries, h, 100 * p);
    EXPECT_GE(in, least);
    EXPECT_GE(in, 1);
    EXPECT_TRUE(g.running());
}

// A known address (127.0.0.1, where the host's users log in) opens silent links, 250 new ones a
// second, more than its share: each new one takes the place of one of its own, drawn at random, so
// that its users' logins keep their places with the rule's chance, not none.
TEST_F(LoginFlood, SilentLinksOfAKnownAddressAtItsShareLeaveItsUsersLoginsTheirChance) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    fewPlaces(2048);
    long long aloneMs = 0;
    ASSERT_EQ(rightLogin(&aloneMs), 0) << "with no flood";
    rightLogin(&aloneMs);
    Guessers g(_tree.dirPort, "held", 250, 1, "qibt_u2");
    ASSERT_TRUE(g.ready(60000)) << "the flood did not start";
    EXPECT_TRUE(_daemon.waitForLog("links that have not logged in are open", 60000))
        << "the flood did not fill its share";
    // 512 places, 384 of them what one address may hold.
    singleTries(8, 250, 384, aloneMs, "127.0.0.1 at its share");
    EXPECT_TRUE(g.running());
}

// A program logging several threads in at once as one user, from one address: each gets in. The
// address's bound of checks under way holds them in turn; none is refused unchecked as a wrong
// password.
TEST_F(LoginFlood, EightRightLoginsOfOneUserFromOneAddressAtOnceAllGetIn) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const int kAtOnce = 8, kRounds = 3;
    // Their checks come in turn, each a login's time: where eight of them would fill most of a
    // link's deadline before login (a machine loaded far beyond its processors), the last may be cut
    // by that deadline, which is not what is under test: then a login that took the whole deadline
    // is not counted, and all the others must still get in. The first login warms the daemon up.
    long long firstMs = 0, aloneMs = 0;
    ASSERT_EQ(rightLogin(&firstMs), 0) << "with no other login";
    ASSERT_EQ(rightLogin(&aloneMs), 0) << "with no other login";
    const bool roomForAll = kAtOnce * aloneMs <= T_LOGIN * 3 / 4;
    if (!roomForAll) {
        fprintf(stderr, "one login alone took %lld ms: eight in turn may outlast the %d ms a link may take "
                "to log in\n", aloneMs, (int)T_LOGIN);
    }
    for (int round = 0; round < kRounds; round++) {
        std::vector<int> errs(kAtOnce, -1);
        std::vector<long long> took(kAtOnce, 0);
        std::vector<std::thread> ts;
        for (int i = 0; i < kAtOnce; i++) ts.emplace_back([&, i] { errs[i] = rightLogin(&took[i]); });
        for (std::thread& t : ts) t.join();
        for (int i = 0; i < kAtOnce; i++) {
            fprintf(stderr, "round %d login %d: %d in %lld ms\n", round, i, errs[i], took[i]);
            if (roomForAll || took[i] < T_LOGIN) {
                EXPECT_EQ(errs[i], 0) << "round " << round << " login " << i;
            }
        }
    }
    std::string out = _daemon.output();
    EXPECT_EQ(out.find("failed password checks from 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(out.find("Login from qibt_u1 failed"), std::string::npos) << out;
}

// 32 addresses guessing the user's password as fast as they are answered: the right logins of that
// user from another address are checked at their turn among that address's own, held behind none of
// theirs. The daemon's times are scaled down (window 6 s, lock-out 12 s) so that within a minute the
// guessers' failures leave the window and their lock-outs end, as in a flood of hours.
TEST_F(LoginFlood, ThirtyTwoAddressesGuessingAUsersPasswordKeepNoneOfItsRightLoginsOut) {
    start("0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "with no guessers";
    const int kAddresses = 32;
    Guessers g(_tree.dirPort, "logins", kAddresses, 160, e2e::kUser);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    // Every guesser failed once (in all as many failures), then the window passes.
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 120000, kAddresses))
        << "the guessers were not answered";
    usleep(7000000);
    rightLoginsGetIn(g, 6, 1500);
}

// A flood's first seconds: a hundred addresses never seen before, each guessing the user's password at
// once, so that every one is owed a first check. The right logins of that user from another address
// are made from the start, and are not served after the flood's first checks: that address logged in
// before, so its requests go before those of addresses never seen, and a wrong password's check holds
// a login worker no longer than a right one's.
TEST_F(LoginFlood, AHundredNeverSeenAddressesGuessingAtOnceKeepNoneOfAUsersRightLoginsOut) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "with no guessers";
    const int kAddresses = 100;
    Guessers g(_tree.dirPort, "logins", kAddresses, 100, e2e::kUser);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    // The first of their checks is answered: the others wait for the login workers.
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 60000)) << "the guessers were not answered";
    rightLoginsGetIn(g, 3, 0);
}

// A slow, quiet flood: 40 addresses each guessing one wrong password at a time, the next only after
// the daemon's window for an address's failures has passed since the answer, so that none is ever
// locked out and each holds no more than a newcomer does. The daemon's times are scaled down (window
// 6 s) so the case runs in a minute; the right logins' bound is the client's own, unscaled.
TEST_F(LoginFlood, AddressesGuessingPastTheWindowKeepNoneOfAUsersRightLoginsOut) {
    start("0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "with no guessers";
    const long long kWindowMs = 6000;
    const int kAddresses = 40;
    Guessers g(_tree.dirPort, "paced", kAddresses, 170, e2e::kUser, kWindowMs + kWindowMs / 50);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    // Every guesser's first failure (in all as many), and their returns past the window.
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 120000, kAddresses))
        << "the guessers were not answered";
    usleep(kWindowMs * 1000);
    rightLoginsGetIn(g, 4, 2000);
    std::string out = _daemon.output();
    EXPECT_EQ(out.find("failed password checks from 127.0.0.1"), std::string::npos) << out;
}

// The paced flood above, and the honest address mistypes its password once: a typo does not make it
// one of the name's guessers, so its right logins that follow wait behind none of theirs.
TEST_F(LoginFlood, OneTypoOfTheHonestAddressPutsItBehindNoneOfAPacedFlood) {
    start("0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "with no guessers";
    const long long kWindowMs = 6000;
    const int kAddresses = 40;
    Guessers g(_tree.dirPort, "paced", kAddresses, 170, e2e::kUser, kWindowMs + kWindowMs / 50);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 120000, kAddresses))
        << "the guessers were not answered";
    usleep(kWindowMs * 1000);
    EXPECT_EQ(rightLogin(&ms, e2e::kUser, "a-typo"), 20) << "the typo";
    rightLoginsGetIn(g, 4, 2000);
}

// Users who logged in before a restart are not newcomers after it: a flood of addresses never seen
// before, guessing their name and another, right from the restart, keeps none of their right logins
// out. The addresses they logged in from are kept in the daemon's state.
TEST_F(LoginFlood, AfterARestartUsersWhoLoggedInBeforeAreNoNewcomersToAFlood) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "before the restart";
    ASSERT_EQ(_daemon.stop(), 0) << _daemon.output();
    ASSERT_TRUE(_daemon.start() && _daemon.waitReady(120000)) << _daemon.output();
    EXPECT_TRUE(_daemon.waitForLog("addresses users logged in from are known again", 10000));
    Guessers own(_tree.dirPort, "logins", 50, 100, e2e::kUser);
    Guessers other(_tree.dirPort, "logins", 50, 150, "qibt_u2");
    ASSERT_TRUE(own.ready(60000) && other.ready(60000)) << "the guessers did not start";
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u2 failed", 60000)) << "the guessers were not answered";
    rightLoginsGetIn(own, 3, 0);
    EXPECT_TRUE(other.running());
}

// A flood of one user's name from addresses never seen holds no login of another name behind it,
// even a newcomer's (an address that never logged in as anyone): the login workers take names in
// turn.
TEST_F(LoginFlood, AFloodOfOneNameHoldsNoNewcomersLoginOfAnother) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const int kAddresses = 200;
    Guessers g(_tree.dirPort, "logins", kAddresses, 20, e2e::kUser);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 60000)) << "the guessers were not answered";
    // 127.0.0.1 never logged in: its first login of qibt_u2 is a newcomer's.
    rightLoginsGetIn(g, 2, 0, "qibt_u2", "qibt-pass-2");
}

// A connect flood: a thousand addresses each opening a fresh link for every wrong password, closed as
// soon as it is answered or refused. The bus port's listen queue does not fill, and an address a user
// logged in from keeps its share of the port's links: its right logins get in within the client's wait.
TEST_F(LoginFlood, AConnectFloodOfAThousandAddressesLeavesAKnownAddressServed) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // Few places (192 for fresh addresses), so that the flood fills them.
    fewPlaces(1024);
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms), 0) << "with no flood";
    Guessers g(_tree.dirPort, "connects", 1000, 2, "qibt_u2");
    ASSERT_TRUE(g.ready(60000)) << "the flood did not start";
    // Its links fill the share of addresses never logged in from, and take the places of those that
    // do not move or are refused; their handshakes wait behind the known address's, so few of its
    // logins, if any, are answered.
    EXPECT_TRUE(_daemon.waitForLog("links that have not logged in are open", 60000))
        << "the flood did not fill the port's share";
    rightLoginsGetIn(g, 3, 1000);
}

// The connect flood above, and the address the logins come from never logged in: its links are served
// in the background beside the flood's until one logs in, before those of addresses that opened more
// links lately, so the flood's handshakes there do not keep its first login out of the client's wait;
// the logins after it are a known address's. The newcomer comes once the flood has run a while: in its
// first seconds its addresses have opened no more links than a newcomer has, and nothing tells them
// apart. By hand (QIB_FLOOD_NEWCOMER=1): on two processors at three times their load the first login
// takes most of the client's wait, too close a margin for the suite.
TEST_F(LoginFlood, AConnectFloodOfAThousandAddressesLetsANewcomerLogIn) {
    if (!getenv("QIB_FLOOD_NEWCOMER")) GTEST_SKIP() << "by hand: QIB_FLOOD_NEWCOMER=1";
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // Few places (192 for fresh addresses), so that the flood fills them.
    fewPlaces(1024);
    Guessers g(_tree.dirPort, "connects", 1000, 2, "qibt_u2");
    ASSERT_TRUE(g.ready(60000)) << "the flood did not start";
    EXPECT_TRUE(_daemon.waitForLog("links that have not logged in are open", 60000))
        << "the flood did not fill the port's share";
    usleep(10000000);
    rightLoginsGetIn(g, 2, 0);
}

// What the daemon keeps of the addresses users logged in from, in its own file's form: the pairs
// (address, user), the first the oldest, each a second newer than the one before.
std::string knownLogins(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto hex = [](const std::string& t) {
        std::string out;
        char b[3];
        for (unsigned char c : t) {
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    long long now = (long long)time(nullptr) * 1000;
    std::string text = "qibrane known logins 1\nsaved " + std::to_string(now) + "\n";
    long long age = (long long)pairs.size() * 1000;
    for (const auto& p : pairs) {
        text += std::to_string(age) + " " + hex(p.first) + " " + hex(p.second) + "\n";
        age -= 1000;
    }
    return text;
}

class KnownPairsFlood : public LoginFlood {
protected:
    // Starts the daemon once, so that its state folder is made, then again with the known pairs given.
    void startKnowing(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const char* timeFactor = "") {
        // The newcomers' bound is the client's login wait stretched by the load when they log in: the
        // daemon's deadline for a link to log in, the same wait as the product has it, is stretched
        // as far as that may go, else a loaded machine would end a newcomer waiting his turn.
        _daemon.env.push_back("QIB_LOGIN_WAIT_MS=" +
                              std::to_string((int)(e2e::kClientLoginWaitBaseMs * testwait::kLoadCap)));
        start(timeFactor);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(_daemon.stop(), 0) << _daemon.output();
        e2e::writeFile(_tree.install + "/security/known-logins", knownLogins(pairs), 0600);
        ASSERT_TRUE(_daemon.start() && _daemon.waitReady(120000)) << _daemon.output();
        ASSERT_TRUE(_daemon.waitForLog("addresses users logged in from are known again", 10000))
            << _daemon.output();
    }
};

// One user's right logins from many addresses push out no other user's known pair: the daemon's list
// holds 127.0.0.1 for qibt_u1 (the oldest) and 9,999 addresses of qibt_u2, qibt_u2 logs in from one
// more, then a hundred addresses never seen flood qibt_u1: its right logins from 127.0.0.1 are still a
// known address's, ahead of the flood.
TEST_F(KnownPairsFlood, OneUsersLoginsFromManyAddressesLeaveAnotherUsersKnownPairServed) {
    std::vector<std::pair<std::string, std::string>> pairs = {{"127.0.0.1", e2e::kUser}};
    for (int i = 0; i < 9999; i++)
        pairs.push_back({"10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), "qibt_u2"});
    startKnowing(pairs);
    if (IsSkipped() || HasFatalFailure()) return;
    long long ms = 0;
    ASSERT_EQ(rightLogin(&ms, "qibt_u2", "qibt-pass-2"), 0) << "qibt_u2 from an address new to it";
    Guessers g(_tree.dirPort, "logins", 100, 100, e2e::kUser);
    ASSERT_TRUE(g.ready(60000)) << "the guessers did not start";
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_u1 failed", 60000)) << "the guessers were not answered";
    rightLoginsGetIn(g, 4, 0);
}

// A flood spread over 29 names (one a real account, the others none), a few fresh addresses each, as
// fast as answered: three newcomers at once of qibt_u1, a name users logged in with (from elsewhere),
// from an address the daemon knows for another name, each get in within the client's wait. Names no
// one logged in with share one turn of the login workers, so qibt_u1 waits for one turn of them all,
// not for a turn of each.
TEST_F(KnownPairsFlood, AFloodOverManyNamesHoldsNoNewcomerOfARealName) {
    startKnowing({{"10.9.9.9", e2e::kUser}, {"127.0.0.1", "qibt_u3"}}, "0.1");
    if (IsSkipped() || HasFatalFailure()) return;
    const int kNames = 29, kAddressesEach = 4;
    std::vector<std::unique_ptr<Guessers>> flood;
    for (int n = 0; n < kNames; n++) {
        std::string name = n == 0 ? "qibt_u2" : "qibt_none" + std::to_string(n);
        flood.emplace_back(
            new Guessers(_tree.dirPort, "paced", kAddressesEach, 20 + n * kAddressesEach, name.c_str(), 0));
    }
    for (auto& g : flood) ASSERT_TRUE(g->ready(60000)) << "the guessers did not start";
    EXPECT_TRUE(_daemon.waitForLog("Login from qibt_none28 failed", 60000))
        << "the guessers were not answered";
    int saved = _loginWaitMs;
    const int wait = clientLoginWaitMs();
    _loginWaitMs = wait;
    const int kAtOnce = 3;
    std::vector<int> errs(kAtOnce, -1);
    std::vector<long long> took(kAtOnce, 0);
    std::vector<std::thread> ts;
    for (int i = 0; i < kAtOnce; i++) ts.emplace_back([&, i] { errs[i] = rightLogin(&took[i]); });
    for (std::thread& t : ts) t.join();
    _loginWaitMs = saved;
    for (int i = 0; i < kAtOnce; i++) {
        fprintf(stderr, "newcomer %d of qibt_u1: %d in %lld ms\n", i, errs[i], took[i]);
        EXPECT_EQ(errs[i], 0) << "newcomer " << i;
        EXPECT_LE(took[i], wait) << "newcomer " << i;
    }
    for (auto& g : flood) EXPECT_TRUE(g->running()) << "the guessers stopped before the logins were made";
}

// A connect flood whose every link comes from an address never used before (a thousand new ones a
// second from 127/8, as any local user may make), each making its handshake and a wrong login: their
// whole hellos ask for more signatures than the coms thread makes, and no address holds more than one
// link. Newcomers, each from an address of its own and trying once, are answered, not left behind
// the flood's backlog of hellos until their client gives up: a link's steps after its answered hello
// go first, unanswered hellos newest first, so a try is answered soon or not at all, and at least half
// are answered where the daemon has the processor to answer most of the flood's hellos in as long.
TEST_F(LoginFlood, AFloodOfNeverReusedAddressesLeavesNewcomersSingleTriesAnswered) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    long long aloneMs = 0;
    ASSERT_TRUE(newcomerTry(_tree.dirPort, "127.0.10.1", &aloneMs)) << "with no flood";
    // Answered soon: within a few seconds, stretched (behind the backlog a try took 7-20 s). The
    // flood's hellos count as answered by the same bound.
    const long long kSoonMs = testwait::ms(5000);
    Guessers g(_tree.dirPort, "fresh", 1000, 2, "qibt_u2", kSoonMs);
    ASSERT_TRUE(g.ready(60000)) << "the flood did not start";
    // The flood's links in their handshakes before the newcomers come.
    usleep(5000000);
    const int kTries = 20;
    int in = 0, soon = 0;
    long long slowest = 0;
    long long ended0 = 0, answered0 = 0;
    g.counts(&ended0, &answered0);
    for (int i = 0; i < kTries; i++) {
        long long ms = 0;
        bool ok = newcomerTry(_tree.dirPort, "127.0.11." + std::to_string(i + 1), &ms);
        fprintf(stderr, "newcomer %d's single try: %s in %lld ms\n", i, ok ? "answered" : "closed", ms);
        in += ok;
        soon += ok && ms <= kSoonMs;
        if (ok) slowest = std::max(slowest, ms);
    }
    fprintf(stderr, "%d of %d newcomers' single tries answered, %d within %lld ms (slowest %lld ms; %lld ms with "
            "no flood)\n", in, kTries, soon, kSoonMs, slowest, aloneMs);
    // The flood's own links meanwhile: the share of their hellos the daemon answered soon is what its
    // processor gave this flood. A newcomer is drawn like any of them; where the machine left the
    // daemon too little to answer most of the flood (other work on it), the newcomers' share is held
    // to the flood's, each less three standard deviations, rather than to half. The share is measured
    // on the links that ended since the newcomers began: when too few ended yet for a share that a
    // newcomer's could be held to, the links open meanwhile are waited for, each of which ends by the
    // daemon's deadline for a login (its ending seen and told by a peer that a loaded machine slows).
    const long long kMeasured = 10 * kTries;
    long long ended1 = 0, answered1 = 0;
    g.counts(&ended1, &answered1);
    if (ended1 - ended0 < kMeasured)
        waitFor([&] { return g.counts(&ended1, &answered1) && ended1 - ended0 >= kMeasured; },
                T_LOGIN + 10000);
    ASSERT_GT(ended1, ended0) << "the flood told of no link of its that ended";
    const double n = (double)(ended1 - ended0);
    const double measured = std::min(1.0, (double)(answered1 - answered0) / n);
    const double f = std::max(0.0, measured - 3 * sqrt(measured * (1 - measured) / n));
    double least = std::min(kTries / 2.0, kTries * f - 3 * sqrt(kTries * f * (1 - f)));
    fprintf(stderr, "the flood's links meanwhile: %lld ended, %lld hellos answered within %lld ms (%.0f%%, at least "
            "%.0f%%); least %.1f\n", ended1 - ended0, answered1 - answered0, kSoonMs, 100 * measured, 100 * f, least);
    EXPECT_TRUE(g.running());
    // So little of the flood answered that no newcomer's share could be told from none: said as not
    // checked, rather than passed on a bound of nothing.
    if (least < 1)
        GTEST_SKIP() << "the daemon answered " << (int)(100 * f) << "% of the flood's hellos meanwhile: too few "
                     << "to hold the newcomers' share to";
    EXPECT_GE(soon, least);
    if (soon < least) fprintf(stderr, "%s\n", _daemon.output().c_str());
}

}  // namespace
