// A running primary under a peer that follows the protocol only as far as it must: links that never
// log in, messages and replies of the peer's choosing. The peer connects from 127.0.0.2, so the
// logins that must still be answered come from another address.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/dir.h"
#include "directory/login.h"
#include "directory/netclientspi.h"
#include "runtime/coms.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"

namespace {

using e2e::Daemon;
using e2e::fdCount;
using e2e::occurrences;
using e2e::rssKb;
using e2e::RssWatch;
using e2e::Tree;

const char* const kHostile = "127.0.0.2";

// Growth the tests allow the daemon, and the point past which a test stops pushing.
const long kGrowthKb = 128 * 1024;
// ms from the start of a login until the daemon starts its password check, and until its answer.
// The first bounds the set-up's logins; later logins, beside what the peer did, are bounded by the
// set-up's warm login (the best of kWarmLogins after the first: a fresh daemon's first login takes
// several times longer, and one warm login in a few has taken two or three times a later one), at
// most kSlower times it (tests/support/waits.h).
const int kLoginTakenMs = 15000;
const int kLoginAnsweredMs = 60000;
const double kSlower = 2;
const int kWarmLogins = 6;

// By hand: QIB_LINKBOUNDS_HOLD_MS=N stops the daemon for N ms as each later login begins, a slow-down
// the bound must fail.
int heldMs() {
    const char* v = getenv("QIB_LINKBOUNDS_HOLD_MS");
    return v ? atoi(v) : 0;
}

class LinkBoundsE2E : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        startComsThread();
        Directory::init();
        NetClientSPI::install();
        tree = new Tree();
        tree->writePrimaryConf("AUTHLOGIN=U-local\n");
        tree->addModule("testsrv", "testsrv", "module-name: testsrv\n");
        daemon = new Daemon(*tree);
        // Under the address sanitizer freed memory stays resident for a while; the sizes taken here
        // are of what the daemon holds.
        const char* asan = getenv("ASAN_OPTIONS");
        daemon->env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=8");
        if (!daemon->start() || !daemon->waitReady(120000)) {
            fprintf(stderr, "daemon did not start:\n%s\n", daemon->output().c_str());
            delete daemon;
            daemon = nullptr;
            return;
        }
        // A first login, then the baseline of later logins from the best warm one; and time for the
        // daemon to settle, before its size is taken.
        loginTaken(kLoginTakenMs, nullptr);
        double loadThen = 1;
        for (int i = 0; i < kWarmLogins; i++) {
            double l = 1;
            long long t = loginTaken(kLoginTakenMs, &l);
            fprintf(stderr, "warm login %d reached a worker after %lld ms\n", i + 1, t);
            if (t >= 0 && (aloneTakenMs < 0 || t < aloneTakenMs)) aloneTakenMs = t, loadThen = l;
        }
        aloneLoad = loadThen;
        fprintf(stderr, "baseline: a warm login reached a worker after %lld ms\n", aloneTakenMs);
        long last = 0, now = rssKb(daemon->pid());
        for (int i = 0; i < 30 && now - last > 1024; i++) {
            usleep(500000);
            last = now;
            now = rssKb(daemon->pid());
        }
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
        delete tree;
        tree = nullptr;
    }

protected:
    void SetUp() override { ASSERT_NE(daemon, nullptr); }

    std::unique_ptr<RawTls> hostileLink(int timeoutMs) {
        std::unique_ptr<RawTls> l(new RawTls());
        l->from = kHostile;
        l->timeoutMs = timeoutMs;
        l->receiveBuffer = 4096;
        if (!l->connectTls(tree->dirPort)) l.reset();
        return l;
    }

    // A login from 127.0.0.1 gets an answer: a certificate with the test users, a refusal without.
    // Nothing the peer did may stand in its way: its request reaches a worker, which starts the
    // password check, about as soon as the set-up's warm logins, made before any peer, did. The check
    // then runs the credential helper, the sanitizer-built daemon started again, whose start and
    // PAM's password hash are CPU work alone: on a loaded machine one check has taken over 14 s, so
    // the answer gets kLoginAnsweredMs.
    static void expectLoginAnswered() {
        ASSERT_GE(aloneTakenMs, 0) << "no baseline";
        // The bound is read as the wait begins, before this login adds to the load.
        const long long bound = testwait::fromBaseline(aloneTakenMs, aloneLoad, kLoginTakenMs, kSlower);
        const int hold = heldMs();
        std::thread resume;
        if (hold > 0) {
            const pid_t pid = daemon->pid();
            kill(pid, SIGSTOP);
            resume = std::thread([hold, pid] {
                usleep(hold * 1000);
                kill(pid, SIGCONT);
            });
        }
        long long taken = loginTaken(bound, nullptr);
        if (resume.joinable()) resume.join();
        fprintf(stderr, "login reached a worker after %lld ms (warm alone %lld ms, bound %lld ms%s)\n", taken,
                aloneTakenMs, bound, hold > 0 ? ", daemon held" : "");
    }

    // Logs in from 127.0.0.1 and returns the ms until the request reached a worker (-1: never),
    // expecting at most bound; load, when given, gets the load factor as the login began.
    static long long loginTaken(long long bound, double* load) {
        const std::string taken = "Login request from ";
        int before = occurrences(daemon->output(), taken);
        if (load) *load = testwait::loadFactor();
        long long start = qib_monotonic_ms();
        std::atomic<long long> takenAfter(-1);
        std::atomic<bool> done(false);
        std::thread watch([&] {
            while (!done.load()) {
                if (occurrences(daemon->output(), taken) > before) {
                    takenAfter = qib_monotonic_ms() - start;
                    return;
                }
                usleep(30000);
            }
        });
        int saved = _loginWaitMs;
        _loginWaitMs = kLoginAnsweredMs;
        int err = 0;
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), e2e::kUser,
                                               e2e::kPassword, nullptr, &err);
        _loginWaitMs = saved;
        done = true;
        watch.join();
        if (d) Directory::dispose(d);
        if (takenAfter < 0 && occurrences(daemon->output(), taken) > before)
            takenAfter = qib_monotonic_ms() - start;
        EXPECT_GE(takenAfter.load(), 0) << "the login never reached a worker\n" << daemon->output();
        EXPECT_LE(takenAfter.load(), bound) << "the login waited for a worker\n" << daemon->output();
        EXPECT_EQ(err, e2e::haveTestUser() ? 0 : 20) << "the login got no answer\n" << daemon->output();
        return takenAfter;
    }

    static Tree* tree;
    static Daemon* daemon;
    // The set-up's better warm login, before any peer: ms until it reached a worker (-1: none), and
    // the load factor as it began.
    static long long aloneTakenMs;
    static double aloneLoad;
};

Tree* LinkBoundsE2E::tree = nullptr;
Daemon* LinkBoundsE2E::daemon = nullptr;
long long LinkBoundsE2E::aloneTakenMs = -1;
double LinkBoundsE2E::aloneLoad = 1;

std::vector<unsigned char> settingHugeTimeouts() {
    return cat({{C_ENABLE_TIMING, C_SETTIMING}, be32(0x7fffffff), be32(0x7fffffff)});
}

// The peer holds every link it can get, half of them before their type, half as login links that
// never log in, each asking for time-outs of weeks, against a daemon with 512 descriptors.
TEST_F(LinkBoundsE2E, LinksThatNeverLogInHoldNoDescriptors) {
    pid_t pid = daemon->pid();
    struct rlimit rl = {512, 512};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &rl, nullptr), 0);
    int before = fdCount(pid);
    ASSERT_GT(before, 0);

    std::vector<std::unique_ptr<RawTls>> held;
    int failures = 0;
    for (int i = 0; i < 600 && failures < 5; i++) {
        std::unique_ptr<RawTls> l = hostileLink(testwait::ms(2000));
        if (!l) {
            failures++;
            continue;
        }
        failures = 0;
        if (i % 2) l->write(cat({{C_TYPE}, be32(CT_LOGIN), {0}}));
        l->write(settingHugeTimeouts());
        held.push_back(std::move(l));
    }
    EXPECT_GE(held.size(), (size_t)kMaxUnprovenPerAddress);
    EXPECT_LT(fdCount(pid), 512 - 16) << "the flood took the daemon's descriptors";
    expectLoginAnswered();

    // The flood is still held by the peer; the daemon let go of it.
    int now = before;
    bool back = waitFor([&] { return (now = fdCount(pid)) <= before + 4; }, T_LOGIN + 15000);
    EXPECT_TRUE(back) << now << " descriptors after the login time-out, " << before << " before";
    held.clear();
    rl = {4096, 4096};
    prlimit(pid, RLIMIT_NOFILE, &rl, nullptr);
}

// What the peer pushes before logging in, and how much of it it pushes at most.
struct Push {
    const char* name;
    bool typed;          // names a login link first
    bool announceLarge;  // one message of 1000 MiB; else C_GET_LD requests whose replies it never reads
};

class LinkMemoryE2E : public LinkBoundsE2E, public ::testing::WithParamInterface<Push> {};

TEST_P(LinkMemoryE2E, PeerChosenBytesDoNotGrowTheDaemon) {
    const Push& p = GetParam();
    pid_t pid = daemon->pid();
    std::unique_ptr<RawTls> l = hostileLink(3000);
    ASSERT_NE(l, nullptr);
    if (p.typed) l->write(cat({{C_TYPE}, be32(CT_LOGIN), {0}}));
    const long long total = (p.announceLarge ? 1000LL : 300LL) << 20;
    std::vector<unsigned char> chunk;
    if (p.announceLarge) {
        l->write(cat({{C_MESG}, be32((int)total), be32(1)}));
        chunk.assign(1 << 20, 'x');
    } else {
        std::vector<unsigned char> ld = cat({{C_GET_LD}, be32(1), be32(2)});
        for (int i = 0; i < (1 << 20) / 9; i++) chunk.insert(chunk.end(), ld.begin(), ld.end());
    }
    RssWatch rss(pid);
    long long sent = 0;
    long long end = qib_monotonic_ms() + testwait::ms(120000);
    // Until the daemon closes the link, stops taking bytes, or has grown past the bound.
    while (sent < total && rss.growthKb() < kGrowthKb + 65536 && qib_monotonic_ms() < end) {
        int r = SSL_write(l->ssl, chunk.data(), (int)chunk.size());
        if (r <= 0) break;
        sent += r;
    }
    usleep(1000000);
    EXPECT_LT(rss.growthKb(), kGrowthKb) << p.name << ": " << (sent >> 20) << " MiB taken";
    l.reset();
    expectLoginAnswered();
}

INSTANTIATE_TEST_SUITE_P(Pushes, LinkMemoryE2E,
                         ::testing::Values(Push{"LargeMessageBeforeType", false, true},
                                           Push{"LargeMessageOnLoginLink", true, true},
                                           Push{"UnreadReplies", false, false}),
                         [](const ::testing::TestParamInfo<Push>& i) { return std::string(i.param.name); });

}  // namespace
