// A hostile peer (qib-flood-peer, from 127.0.0.2, no key, certificate or password) floods a running
// primary over every link type the routing table knows, in every way it can without proving anything;
// further rows spread the flood over many addresses (127.0.0.2 and up), each under its per-address
// bounds. While it does, the daemon keeps its descriptors, memory and log, and a login from 127.0.0.1
// is answered in time (with the right password: answered 0). One daemon per row, so that ctest runs
// the rows side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "directory/login.h"
#include "directory/netclientspi.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "server/routing.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "tests/support/waits.h"

namespace {

// What the daemon may give a flood that proves nothing: descriptors under a limit of kFdLimit, memory,
// log bytes, and the time a login from elsewhere may take.
const int kFdLimit = 512;
const long kGrowthKb = 128 * 1024;
const long long kLogGrowth = 1LL << 20;
const long long kLoginAnswerMs = 10000;
// How long the flood holds before the checks, after the peer's first round of links.
const int kHoldMs = 3000;
// Logins with the right password made during a flood of wrong ones, and the time each may take,
// stretched for the machine (the daemon checks each password with a helper it starts, slow under the
// sanitizers).
const int kRightLogins = 4;
const int kRightLoginMs = 10000;
// How many times its time with no flood, measured just before, a login under the flood may take past
// a slack.
const double kSlower = 4;

struct Row {
    int type;
    const char* mode;
    // Source addresses the flood is spread over, and how long it holds before the checks.
    int addresses = 1;
    int holdMs = kHoldMs;
    // The last byte of the flood's first address, and the name its logins give (NULL: qibt_u2).
    int firstAddress = 2;
    const char* floodUser = nullptr;
};

#define QIB_ROUTED_TYPE(type, member) type,
const int kRoutedTypes[] = {QIB_ROUTES(QIB_ROUTED_TYPE)};
#undef QIB_ROUTED_TYPE
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.type << " " << r.mode << " from " << r.addresses;
    if (r.floodUser) *os << " of " << r.floodUser;
}

const char* const kModes[] = {"silent", "heartbeat", "large", "requests", "unread"};

std::vector<Row> rows() {
    std::vector<Row> v;
    for (int t : kRoutedTypes)
        for (const char* m : kModes) v.push_back(Row{t, m});
    // Many addresses, each under its own bounds, against the pools they share: the login workers'
    // queue, the bytes of unfinished messages, the log (a window of it and more).
    // Wrong-password logins for one name from 32 addresses against right ones from 127.0.0.1.
    v.push_back(Row{CT_LOGIN, "logins", 32, 12000});
    // The same against the name whose right logins it times: a name's line of checks is shared by
    // addresses, and the flood's addresses hold more of it than 127.0.0.1.
    v.push_back(Row{CT_LOGIN, "logins", 32, 12000, 160, e2e::kUser});
    // Long enough for the flood to send its megabytes on a loaded machine, short of the login time-out.
    v.push_back(Row{CT_LOGIN, "unfinished", 32, 15000});
    v.push_back(Row{CT_DOMAIN, "unfinished", 32, 15000});
    v.push_back(Row{CT_LOGIN, "requests", 128, 12000});
    return v;
}

// The peer program, started with its output on a pipe; killed and reaped when it goes.
class FloodPeer {
public:
    FloodPeer(const std::string& port, const Row& r) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        // Nothing is allocated after the fork: other threads of the test may hold the allocator.
        std::string type = std::to_string(r.type);
        std::string addresses = std::to_string(r.addresses);
        std::string first = std::to_string(r.firstAddress);
        const char* user = r.floodUser ? r.floodUser : "qibt_u2";
        _pid = fork();
        if (_pid == 0) {
            dup2(p[1], 1);
            execl(QIB_FLOOD_PEER_PATH, QIB_FLOOD_PEER_PATH, port.c_str(), type.c_str(), r.mode,
                  addresses.c_str(), first.c_str(), user, (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        _out = p[0];
    }
    ~FloodPeer() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }
    // Waits at most ms, stretched for the machine, for the peer's first round of links.
    bool ready(int ms) {
        struct pollfd p = {_out, POLLIN, 0};
        char buf[16];
        return _out >= 0 && poll(&p, 1, testwait::ms(ms)) == 1 && read(_out, buf, sizeof buf) > 0;
    }
    bool running() { return _pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t _pid = -1;
    int _out = -1;
};

class LinkFloodE2E : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

protected:
    void SetUp() override {
        _tree.writePrimaryConf("AUTHLOGIN=U-local\n");
        _tree.addModule("testsrv", "testsrv", "module-name: testsrv\n");
        // Under the address sanitizer freed memory stays resident for a while; the sizes taken here
        // are of what the daemon holds.
        const char* asan = getenv("ASAN_OPTIONS");
        _daemon.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=8");
        ASSERT_TRUE(_daemon.start() && _daemon.waitReady(120000)) << _daemon.output();
        struct rlimit rl = {kFdLimit, kFdLimit};
        ASSERT_EQ(prlimit(_daemon.pid(), RLIMIT_NOFILE, &rl, nullptr), 0);
        // A first login request, and time for the daemon to settle, before its size is taken.
        long long ms = 0;
        EXPECT_TRUE(loginAnswered(&ms)) << ms << " ms";
        // The host's own user logs in from 127.0.0.1 first, as users there do: the address is then a
        // known one, whose links a flood of fresh addresses never takes. (A fresh address's single
        // try is drawn with a chance of about rate * h / places: the admission model and the newcomer
        // floods measure that.)
        if (e2e::haveTestUser()) {
            startComsThread();
            Directory::init();
            NetClientSPI::install();
            long long loginMs = 0;
            EXPECT_EQ(0, rightLogin(&loginMs)) << "the first right login";
        }
        long last = 0, now = e2e::rssKb(_daemon.pid());
        for (int i = 0; i < 20 && now - last > 1024; i++) {
            usleep(300000);
            last = now;
            now = e2e::rssKb(_daemon.pid());
        }
    }

    // A login request from 127.0.0.1 gets its answer in time: the link is taken, typed and the
    // request answered (refused: it names no user), all within kLoginAnswerMs stretched for the
    // machine.
    bool loginAnswered(long long* ms) {
        long long t0 = qib_monotonic_ms();
        const int bound = testwait::ms((int)kLoginAnswerMs);
        RawTls l;
        l.timeoutMs = bound;
        bool ok = l.connectTls(_tree.dirPort);
        if (ok) {
            l.write(cat({{C_TYPE}, be32(CT_LOGIN), {0}}));
            l.write(cat({{C_MESG}, be32(6), be32(7), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}));
            // A request that waited for a worker past the heartbeat time has heartbeats before its answer.
            auto next = [&] {
                std::vector<unsigned char> code = l.read(1);
                while (code.size() == 1 && (code[0] == C_HB || code[0] == C_GET_LD)) {
                    if (code[0] == C_GET_LD && l.read(8).size() != 8) return -1;
                    code = l.read(1);
                }
                return code.size() == 1 ? (int)code[0] : -1;
            };
            ok = next() == C_COMPLETE && next() == C_MESG;
            std::vector<unsigned char> head = ok ? l.read(8) : std::vector<unsigned char>();
            ok = ok && head.size() == 8;
            if (ok) {
                int len = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
                ok = len > 0 && len < 4096 && l.read((size_t)len).size() == (size_t)len;
            }
        }
        *ms = qib_monotonic_ms() - t0;
        return ok && *ms <= bound;
    }

    // A login as the test user with its password from 127.0.0.1: its error (0: logged in) and time.
    int rightLogin(long long* ms) {
        long long t0 = qib_monotonic_ms();
        int err = -1;
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", _tree.dirPort.c_str(), e2e::kUser,
                                               e2e::kPassword, nullptr, &err);
        *ms = qib_monotonic_ms() - t0;
        if (d) Directory::dispose(d);
        return d ? 0 : (err ? err : -1);
    }

    e2e::Tree _tree;
    e2e::Daemon _daemon{_tree};
};

TEST_P(LinkFloodE2E, FloodThatProvesNothingLeavesTheDaemonServing) {
    const Row& r = GetParam();
    pid_t pid = _daemon.pid();
    std::string logs = _tree.install + "/logs";
    long long logBefore = e2e::dirBytes(logs);
    e2e::RssWatch rss(pid);
    bool logins = std::string(r.mode) == "logins";
    // Without a user of its own to log in, 127.0.0.1 is a fresh address, and its single try beside a
    // flood that churns the places may be the one drawn.
    if (!e2e::haveTestUser()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
    // The same logins with no flood, on the machine as it is now.
    const double loadAlone = testwait::loadFactor();
    long long aloneMs = 0, rightAloneMs = 0;
    EXPECT_TRUE(loginAnswered(&aloneMs)) << aloneMs << " ms";
    if (logins) {
        EXPECT_EQ(0, rightLogin(&rightAloneMs)) << "right login with no flood";
    }
    FloodPeer peer(_tree.dirPort, r);
    ASSERT_TRUE(peer.ready(60000)) << "the flood peer did not start";
    // Right logins while the flood holds, one every few seconds.
    bool loginsOk = true;
    int savedWait = _loginWaitMs;
    // A right login flooded by its own name is checked against the client's own wait (login_suite.h).
    const int clientWait = e2e::clientLoginWaitMs();
    if (r.floodUser) _loginWaitMs = clientWait;
    for (int i = 0; logins && i < kRightLogins; i++) {
        usleep(r.holdMs * 1000 / kRightLogins);
        long long ms = 0;
        int err = rightLogin(&ms);
        // Flooding the name it logs in with, the flood keeps the name's delay at its longest: the
        // bound is the client's own login wait, which an honest login's whole wait must stay inside.
        const long long bound = r.floodUser ? (long long)clientWait
                                            : testwait::fromBaseline(rightAloneMs, loadAlone, kRightLoginMs, kSlower);
        fprintf(stderr, "right login %d: %d in %lld ms (alone %lld ms, bound %lld ms)\n", i, err, ms,
                rightAloneMs, bound);
        EXPECT_EQ(0, err) << "right login " << i << " under the flood";
        EXPECT_LE(ms, bound) << "right login " << i << " under the flood";
        loginsOk = loginsOk && err == 0 && ms <= bound;
    }
    _loginWaitMs = savedWait;
    if (!loginsOk) fprintf(stderr, "%s\n", _daemon.output().c_str());
    if (!logins) usleep(r.holdMs * 1000);
    ASSERT_TRUE(peer.running());

    int fds = e2e::fdCount(pid);
    long long ms = 0;
    bool answered = loginAnswered(&ms);
    int fdsAfter = e2e::fdCount(pid);
    EXPECT_TRUE(peer.running()) << "the flood ended before the checks";
    long long logGrowth = e2e::dirBytes(logs) - logBefore;
    const long long bound = testwait::fromBaseline(aloneMs, loadAlone, (int)kLoginAnswerMs, kSlower);
    fprintf(stderr,
            "under the flood: %d then %d descriptors, +%ld KiB resident, +%lld KiB of log, login in %lld ms "
            "(alone %lld ms, bound %lld ms)\n",
            fds, fdsAfter, rss.growthKb(), logGrowth >> 10, ms, aloneMs, bound);

    EXPECT_TRUE(answered) << "the login request from 127.0.0.1 got no answer in " << ms << " ms\n"
                          << _daemon.output();
    EXPECT_LE(ms, bound) << "the login request from 127.0.0.1 under the flood";
    EXPECT_LT(std::max(fds, fdsAfter), kFdLimit - 16) << "the flood took the daemon's descriptors";
    EXPECT_LT(rss.growthKb(), kGrowthKb) << "the daemon grew by " << rss.growthKb() / 1024 << " MiB";
    EXPECT_LT(logGrowth, kLogGrowth) << "the flood wrote " << (logGrowth >> 10) << " KiB of log";
}

INSTANTIATE_TEST_SUITE_P(EveryRoutedType, LinkFloodE2E, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) {
                             std::string name = "Type" + std::to_string(i.param.type) + "_" + i.param.mode;
                             if (i.param.addresses > 1) name += "_from" + std::to_string(i.param.addresses);
                             if (i.param.floodUser) name += std::string("_of_") + i.param.floodUser;
                             return name;
                         });

}  // namespace
