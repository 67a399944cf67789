// The file-transfer port under a peer that has proven nothing: six addresses (127.0.1.1 to 6) with
// eight connections each, enough for every place a stranger may hold, that never open a transfer,
// against a daemon with 512 descriptors. While they hold, the daemon's descriptors, size, children and
// logs stay bounded, a transfer already under way goes on without taking a stranger's place (neither
// of its address nor of all), and an honest transfer from 127.0.0.1 is served once the strangers'
// children have run out of time. One row per way of holding a connection, each with a daemon of its
// own; the time-out stays the real 20 s. Strangers that reconnect at will do not keep an honest
// transfer out either.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/stream.h"
#include "runtime/tests/coms_support.h"
#include "server/streamlimit.h"
#include "tests/e2e/ft_suite.h"
#include "tests/e2e/harness.h"
#include "tests/support/floodpeer.h"
#include "tests/support/waits.h"

namespace {

using e2e::fdCount;
using e2e::kUser;
using e2e::RssWatch;

// How a stranger holds its connection.
struct Row {
    const char* name;
    bool tls;  // finishes a TLS handshake without a certificate, then stays silent; else bare TCP
};

const int kPerAddress = StreamChildLimit::kMaxPerAddress;
const int kAddresses = StreamChildLimit::kMaxFreshChildren / kPerAddress;
const int kStrangers = kAddresses * kPerAddress;
// What the daemon may grow by while the flood holds.
const long kGrowthKb = 128 * 1024;
const long long kLogGrowth = 4 << 20;

std::string floodAddress(int i) { return "127.0.1." + std::to_string(i % kAddresses + 1); }

// A line of /proc/<pid>/status without its name, "" when the process is gone.
std::string statusField(pid_t pid, const std::string& name) {
    std::string s = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return s.substr(at, s.find('\n', at) - at);
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class FtPortBounds : public e2e::FtSuite<FtPortBounds>, public ::testing::WithParamInterface<Row> {
public:
    static void SetUpTestSuite() {
        // Under the address sanitizer freed memory stays resident for a while; the sizes taken here
        // are of what the daemon holds.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string saved = asan ? asan : "";
        setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=8").c_str(), 1);
        startSuite("module-name: testsrv\n", nullptr, nullptr);
        if (asan)
            setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

protected:
    long long logBytes() {
        long long n = 0;
        std::string dir = tree->install + "/logs";
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d)) {
                struct stat st;
                if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0) n += st.st_size;
            }
            closedir(d);
        }
        return n;
    }

    // One connection to the file-transfer port from each address, made at once, held as the row
    // says. A connection the daemon refused is closed; a handshake it refused gives NULL.
    std::vector<std::unique_ptr<RawTls>> dial(const std::vector<std::string>& from) {
        std::vector<std::unique_ptr<RawTls>> out(from.size());
        std::vector<std::thread> dialers;
        for (size_t i = 0; i < from.size(); i++) {
            dialers.emplace_back([&, i] {
                std::unique_ptr<RawTls> l(new RawTls());
                l->from = from[i];
                // The handshake waits for the child to start.
                l->timeoutMs = testwait::ms(60000);
                if (GetParam().tls ? l->connectTls(tree->ftPort) : l->connectTcp(tree->ftPort))
                    out[i] = std::move(l);
            });
        }
        for (std::thread& t : dialers) t.join();
        return out;
    }

    // Connections of the list that the daemon closed, or never had.
    static int closedOf(const std::vector<std::unique_ptr<RawTls>>& links) {
        int n = 0;
        for (auto& l : links) n += !l || e2e::closedByPeer(l->fd);
        return n;
    }

    // A file-transfer child that took on the test user's identity, which it does only once its peer
    // proved itself.
    bool provenChildRuns() {
        std::string uid = std::to_string(getpwnam(kUser)->pw_uid);
        for (auto& [pid, cmd] : e2e::childrenOf(daemon->pid()))
            if (cmd.find(" -ft ") != std::string::npos &&
                statusField(pid, "Uid").find(uid) != std::string::npos)
                return true;
        return false;
    }
};

TEST_P(FtPortBounds, StrangersHoldTheirPlacesOnlyUntilTheirTimeOut) {
    pid_t pid = daemon->pid();
    struct rlimit rl = {512, 512};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &rl, nullptr), 0);
    int fdsBefore = fdCount(pid);
    long long logsBefore = logBytes();
    RssWatch rss(pid);
    // The most file-transfer children at once, and when the last new one was seen: a loaded host
    // starts them late, and each has its time from its own start, later still.
    std::atomic<bool> sampling(true);
    std::atomic<int> most(0);
    std::atomic<int> mostFds(0);
    std::atomic<long long> lastStart(qib_monotonic_ms());
    std::thread sampler([&] {
        std::set<int> seen;
        while (sampling.load()) {
            int n = 0;
            for (auto& [child, cmd] : e2e::childrenOf(pid)) {
                if (cmd.find(" -ft ") == std::string::npos) continue;
                n++;
                if (seen.insert(child).second) lastStart.store(qib_monotonic_ms());
            }
            if (n > most.load()) most.store(n);
            int fds = fdCount(pid);
            if (fds > mostFds.load()) mostFds.store(fds);
            usleep(50000);
        }
    });
    // Until the children seen so far have had their time (the product's, as it is), and some more
    // for the machine.
    auto settled = [&](int moreMs) {
        return qib_monotonic_ms() > lastStart.load() + StreamChildLimit::kProofMs + testwait::ms(moreMs);
    };

    // A transfer under way, half written: its child has proven itself and holds no stranger's place.
    std::string heldPath = files + "/held.bin";
    std::string heldBody(200000, 0);
    for (size_t i = 0; i < heldBody.size(); i++) heldBody[i] = (char)(i * 5 + i / 11);
    const int half = (int)heldBody.size() / 2;
    int rc = 0;
    RemoteWriter* w = openWriter(heldPath, &rc);
    ASSERT_NE(w, nullptr) << rc;
    Output out(w, 1);
    w->setOutput(&out);
    ASSERT_EQ(w->start(), 0) << tree->logs();
    ASSERT_EQ(out.write((unsigned char*)heldBody.data(), half), half) << tree->logs();
    ASSERT_TRUE(waitFor([&] { return provenChildRuns(); }, 60000)) << tree->logs();
    // The child's word reaches the daemon on its validation channel.
    usleep(500000);

    // Its address still has every stranger's place: none of these is refused (closed before any
    // child could have run out of time). The children's time is the product's own, from their
    // start: a link closed later than that after the dial tells nothing.
    long long sameAt = qib_monotonic_ms();
    std::vector<std::unique_ptr<RawTls>> same = dial(std::vector<std::string>(kPerAddress, "127.0.0.1"));
    int shown = 0;
    waitFor([&] { return (shown = ftChildren()) > kPerAddress || closedOf(same) > 0; }, 60000);
    long long took = qib_monotonic_ms() - sameAt;
    // A link that never speaks is closed once its wait for its first words is over.
    long long ownTime = GetParam().tls ? static_cast<long long>(StreamChildLimit::kProofMs)
                                       : static_cast<long long>(StreamConnector::kFirstWordsWaitMs);
    if (took < ownTime)
        EXPECT_EQ(closedOf(same), 0) << shown << " file-transfer children\n" << tree->logs();
    else
        fprintf(stderr, "the children took %lld ms to start, past their own time: closed links not counted\n",
                took);
    same.clear();
    // Their places are free only once the daemon reaped them: an ended child not reaped yet shows no
    // command line, yet still holds its address's place, and the flood below would meet it.
    auto unreaped = [&] {
        int n = 0;
        for (auto& [child, cmd] : e2e::childrenOf(pid)) n += cmd.empty();
        return n;
    };
    waitFor([&] { return ftChildren() <= 1 && unreaped() == 0; }, 30000);
    // The signal thread counts a place free just after it reaps the child.
    usleep(200000);

    // Every place a stranger may hold, from eight addresses.
    std::vector<std::string> from;
    for (int i = 0; i < kStrangers; i++) from.push_back(floodAddress(i));
    long long floodAt = qib_monotonic_ms();
    std::vector<std::unique_ptr<RawTls>> flood = dial(from);
    long long dialed = qib_monotonic_ms();

    EXPECT_LT(rss.growthKb(), kGrowthKb);

    // An honest transfer: refused while every stranger's place is taken, served once they ran out.
    std::string body(30000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 3 + i / 7);
    std::string path = files + "/after-flood.bin";
    int last = -1;
    while ((last = put(path, body)) != 0 && !settled(15000)) usleep(500000);
    EXPECT_EQ(last, 0) << "no transfer served within " << (qib_monotonic_ms() - dialed)
                       << " ms of the flood\n"
                       << tree->logs();
    if (last == 0) {
        EXPECT_EQ(e2e::readFile(path), body);
    }

    // The strangers' children end, their connections still open on the peer's side.
    auto strangersLeft = [&] {
        int n = 0;
        for (int a = 0; a < kAddresses; a++) n += ftChildren(floodAddress(a).c_str());
        return n;
    };
    int left = strangersLeft();
    bool gone = false;
    while (!(gone = left == 0 && closedOf(flood) == kStrangers) && !settled(10000)) {
        usleep(200000);
        left = strangersLeft();
    }
    long long goneAt = qib_monotonic_ms();
    sampling.store(false);
    sampler.join();
    EXPECT_TRUE(gone) << left << " strangers' children left, " << closedOf(flood) << " connections closed, "
                      << (qib_monotonic_ms() - lastStart.load()) << " ms after the last child started\n"
                      << tree->logs();
    EXPECT_EQ(closedOf(flood), kStrangers);
    // The strangers with the held transfer at most, however fast their children started. Each child
    // holds one validation link to the daemon; the strangers' sockets stay with theirs.
    EXPECT_LE(most.load(), StreamChildLimit::kMaxChildren + 1);
    EXPECT_LT(mostFds.load(), 512 - 16) << "the flood took the daemon's descriptors";
    EXPECT_LT(rss.growthKb(), kGrowthKb);
    int fds = 0;
    EXPECT_TRUE(waitFor([&] { return (fds = fdCount(pid)) <= fdsBefore + 16; }, 10000))
        << fds << " descriptors, " << fdsBefore << " before the flood";
    EXPECT_LT(logBytes() - logsBefore, kLogGrowth);
    // No stranger was refused. Each address's children that ran out of time got one line a window,
    // however long they took to start; links that never said a word got no child, and one line a
    // window in all.
    std::string logs = tree->logs();
    const int windows = (int)((goneAt - floodAt) / StreamChildLimit::kRefusalLogMs) + 1;
    for (int a = 0; a < kAddresses; a++) {
        std::string prefix = "File-transfer connection from " + floodAddress(a);
        int lines = occurrences(logs, prefix + " closed: its peer proved no identity within 20 s");
        if (GetParam().tls) {
            EXPECT_GE(lines, 1) << prefix << "\n" << logs;
            EXPECT_LE(lines, windows) << prefix << "\n" << logs;
        } else {
            EXPECT_EQ(lines, 0) << prefix << "\n" << logs;
        }
        EXPECT_EQ(occurrences(logs, prefix + " refused"), 0) << logs;
    }
    if (!GetParam().tls) {
        int silent = occurrences(logs, "closed: it said nothing within");
        EXPECT_GE(silent, 1) << logs;
        EXPECT_LE(silent, windows) << logs;
        // The transfer under way's child and the honest transfer's, no more.
        EXPECT_LE(most.load(), 2) << "children for links that never said a word";
    }

    // The transfer under way outlived the strangers' time-out.
    EXPECT_EQ(out.write((unsigned char*)heldBody.data() + half, (int)heldBody.size() - half),
              (int)heldBody.size() - half);
    EXPECT_EQ(out.close(), 0) << tree->logs();
    EXPECT_TRUE(e2e::readFile(heldPath) == heldBody);

    flood.clear();
    rl = {4096, 4096};
    prlimit(pid, RLIMIT_NOFILE, &rl, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Strangers, FtPortBounds,
                         ::testing::Values(Row{"BareTcp", false}, Row{"TlsWithoutCertificate", true}),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The file-transfer port under strangers that reconnect at will, with a daemon of its own.
class FtPortStrangers : public e2e::FtSuite<FtPortStrangers> {
public:
    static void SetUpTestSuite() { startSuite("module-name: testsrv\n", nullptr, nullptr); }

protected:
    // The "socket:[inode]" names of the TCP sockets whose remote end is the port on this host.
    static std::set<std::string> socketsTo(const std::string& port) {
        char hex[16];
        snprintf(hex, sizeof hex, ":%04X", (unsigned)atoi(port.c_str()));
        return socketsWhere([&](const std::string& remote) {
            return remote.size() > 5 && remote.compare(remote.size() - 5, 5, hex) == 0;
        });
    }

    // File-transfer children serving one of the addresses that also hold a link to the daemon's
    // message bus.
    int childrenLinkedToTheBus(const std::vector<std::string>& addresses) {
        std::set<std::string> bus = socketsTo(tree->dirPort);
        std::set<std::string> peers;
        for (const std::string& a : addresses) {
            std::set<std::string> from = socketsFrom(a.c_str());
            peers.insert(from.begin(), from.end());
        }
        int n = 0;
        for (auto& [pid, cmd] : e2e::childrenOf(daemon->pid())) {
            if (cmd.find(" -ft ") == std::string::npos) continue;
            bool serves = false, linked = false;
            for (const std::string& name : descriptorsOf(pid)) {
                serves = serves || peers.count(name) > 0;
                linked = linked || bus.count(name) > 0;
            }
            n += serves && linked;
        }
        return n;
    }
};

// Six addresses (127.0.0.2 to 7) open TLS links without a certificate, nine each at a time, and open a
// new one as soon as one of theirs is closed: their links wait for a start, and get one at the
// strangers' rate, each child then holding a stranger's place until its time is out. The honest
// client's address is a known peer's (a user logged in from it): it has starts and places of its own
// that the strangers never take, and every transfer succeeds, each within the honest child's own 20 s
// to prove its peer: that time-out is the product's and is not stretched. No stranger's child is
// ended for it.
TEST_F(FtPortStrangers, AnHonestTransferIsServedWhileStrangersReconnect) {
    const int kRounds = 3;
    auto strangerAddress = [](int a) { return "127.0.0." + std::to_string(a + 2); };
    std::atomic<bool> stop(false);
    std::vector<std::thread> strangers;
    // Each stranger's connection, shut down at the end so that no handshake is waited for.
    std::mutex held;
    std::vector<int> sockets(kStrangers + kAddresses, -1);
    // When a link of each address last failed before its handshake finished: the address had no
    // place left, or all strangers' places were held.
    std::vector<std::atomic<long long>> lastTurnedAway(kAddresses);
    for (auto& t : lastTurnedAway) t.store(0);
    for (int i = 0; i < kStrangers + kAddresses; i++) {
        strangers.emplace_back([&, i] {
            int a = i % kAddresses;
            while (!stop.load()) {
                RawTls l;
                l.from = strangerAddress(a);
                // The handshake waits for the child to start; a refused connection fails at once.
                l.timeoutMs = testwait::ms(60000);
                bool up = l.connectTcp(tree->ftPort);
                {
                    std::lock_guard<std::mutex> g(held);
                    if (stop.load()) break;
                    sockets[i] = l.fd;
                }
                up = up && l.connectTls(tree->ftPort, false);
                if (!up && !stop.load()) lastTurnedAway[a].store(qib_monotonic_ms());
                while (up && !stop.load() && !e2e::closedByPeer(l.fd)) usleep(100000);
                {
                    std::lock_guard<std::mutex> g(held);
                    sockets[i] = -1;
                }
                if (!up) usleep(100000);
            }
        });
    }
    auto strangersRunning = [&] {
        int n = 0;
        for (int a = 0; a < kAddresses; a++) n += ftChildren(strangerAddress(a).c_str());
        return n;
    };
    // The strangers' children run as their starts allow: their bursts and some seconds of their rate.
    const int kRunning =
        (int)StreamConnector::kFreshStartBurst + 6 * (int)StreamConnector::kFreshStartsPerSecond;
    auto placesHeld = [&] { return strangersRunning() >= kRunning; };
    EXPECT_TRUE(waitFor(placesHeld, 60000)) << strangersRunning() << " strangers' children\n" << tree->logs();
    // Their children never opened a link to the daemon: a peer that presents no certificate has
    // nothing for the daemon to check, and costs it no handshake.
    std::vector<std::string> strangerAddresses;
    for (int a = 0; a < kAddresses; a++) strangerAddresses.push_back(strangerAddress(a));
    int linked = 0;
    for (int look = 0; look < 10 && linked == 0; look++) {
        linked = childrenLinkedToTheBus(strangerAddresses);
        usleep(200000);
    }
    EXPECT_EQ(linked, 0) << "strangers' children linked to the daemon";

    std::string body(20000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + i / 13);
    int served = 0;
    for (int round = 0; round < kRounds; round++) {
        EXPECT_TRUE(waitFor(placesHeld, 60000)) << "round " << round << ": the strangers hold no places";
        std::string path = files + "/honest-" + std::to_string(round) + ".bin";
        long long start = qib_monotonic_ms();
        int rc = put(path, body);
        EXPECT_EQ(rc, 0) << "round " << round << " after " << (qib_monotonic_ms() - start) << " ms, "
                         << strangersRunning() << " strangers' children\n"
                         << tree->logs();
        if (rc == 0) {
            served++;
            EXPECT_TRUE(e2e::readFile(path) == body) << "round " << round;
        }
        usleep(1000000);
    }
    EXPECT_EQ(served, kRounds);
    // The flood never held more than the strangers' places, and made room with one line a window.
    EXPECT_LE(strangersRunning(), kStrangers);
    {
        std::lock_guard<std::mutex> g(held);
        stop.store(true);
        for (int fd : sockets)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : strangers) t.join();
    std::string logs = tree->logs();
    EXPECT_EQ(occurrences(logs, "ended to make room for one from 127.0.0.1:"), 0) << logs;
}

// 96 addresses (127.0.0.10 on) each hold one link to the file-transfer port that never says a word,
// and open it again as soon as it is closed. A link costs nothing before its first words: no child
// (each a root process of megabytes) and no TLS. The known address's transfers are all served, no
// child serves a silent link, and its logins on the message bus take no longer than without them.
TEST_F(FtPortStrangers, SilentLinksFromManyAddressesCostNoChildAndKeepNoTransferOut) {
    const int kSilent = 96, kTransfers = 8;
    auto login = [&] {
        long long t0 = qib_monotonic_ms();
        int err = 0;
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), kUser,
                                               e2e::kPassword, nullptr, &err);
        if (d) Directory::dispose(d);
        return d ? qib_monotonic_ms() - t0 : -1;
    };
    long long alone = login();
    ASSERT_GE(alone, 0);
    // One bare TCP link per address that never says a word, opened again once closed.
    auto quiet = std::make_unique<FloodPeer>(
        std::vector<std::string>{tree->ftPort, "0", "quiet", std::to_string(kSilent), "10"});
    ASSERT_TRUE(quiet->ready(60000)) << "the silent links did not start";
    // Every address holds its link, and some were closed for saying nothing and came back.
    usleep(2000000);
    std::string body(20000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 11 + i / 5);
    int served = 0, mostChildren = 0;
    for (int i = 0; i < kTransfers; i++) {
        std::string path = files + "/quiet-" + std::to_string(i) + ".bin";
        long long t0 = qib_monotonic_ms();
        int rc = put(path, body);
        fprintf(stderr, "transfer %d beside %d silent links: %d in %lld ms\n", i, kSilent, rc,
                qib_monotonic_ms() - t0);
        EXPECT_EQ(rc, 0) << "transfer " << i << "\n" << tree->logs();
        if (rc == 0 && e2e::readFile(path) == body) served++;
        mostChildren = std::max(mostChildren, ftChildren());
        usleep(500000);
    }
    EXPECT_EQ(served, kTransfers);
    // At most the honest transfer's own child, and the one of its last transfer not yet reaped.
    EXPECT_LE(mostChildren, 2);
    long long flooded = login();
    EXPECT_GE(flooded, 0);
    EXPECT_TRUE(
        waitFor([&] { return tree->logs().find("closed: it said nothing within") != std::string::npos; },
                StreamConnector::kFirstWordsWaitMs + 20000))
        << tree->logs();
    // A login alone again once the silent links are gone: the longer of the two is the usual time,
    // since the machine's load may have changed since the first.
    quiet.reset();
    long long after = login();
    EXPECT_GE(after, 0);
    long long usual = std::max(alone, after);
    fprintf(stderr, "a login took %lld ms alone, %lld ms beside the silent links, %lld ms after them\n", alone,
            flooded, after);
    EXPECT_LE(flooded, std::max(5 * usual, usual + 5000));
}

// Processor time (ms) of a process and of its children it reaped.
long long processorMs(pid_t pid) {
    std::string s = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream in(s.substr(at + 2));
    std::string field;
    long long ticks = 0;
    // Fields 14 to 17 (utime, stime, cutime, cstime), counted from the state, field 3.
    for (int i = 3; i <= 17 && in >> field; i++)
        if (i >= 14) ticks += atoll(field.c_str());
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Eight addresses (127.0.2.1 to 8) open links to the file-transfer port without pause, each sending
// a client's hello: half of them close at once, the other half stay until the daemon closes them. A
// link that went before its start costs no process; the others start at the strangers' rate, so the
// daemon's starts a second and processors stay bounded whatever the flood's pace, the known user's
// logins on the message bus take about as long as without the flood, and its copies are served.
TEST_F(FtPortStrangers, HellosFromEightAddressesStartAtABoundedRateBesideLoginsAndCopies) {
    const int kAddresses = 8, kPerAddress = 4;
    const long long kFloodMs = 12000;
    ASSERT_FALSE(e2e::clientHello().empty());
    auto login = [&] {
        long long t0 = qib_monotonic_ms();
        int err = 0;
        Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), kUser,
                                               e2e::kPassword, nullptr, &err);
        if (d) Directory::dispose(d);
        return d ? qib_monotonic_ms() - t0 : -1;
    };
    std::string body(20000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 13 + i / 3);
    // The same test's baseline: the slowest of three logins and a copy, without the flood.
    long long alone = 0;
    for (int i = 0; i < 3; i++) {
        long long t = login();
        ASSERT_GE(t, 0);
        alone = std::max(alone, t);
    }
    ASSERT_EQ(put(files + "/hello-before.bin", body), 0) << tree->logs();

    pid_t pid = daemon->pid();
    auto starts = [&] { return occurrences(tree->logs(), "startFtProxy cp1"); };
    int startsBefore = starts();
    long long cpuBefore = processorMs(pid);
    long long t0 = qib_monotonic_ms();
    std::atomic<bool> stop(false);
    std::atomic<long long> links(0);
    std::vector<std::thread> flood;
    for (int i = 0; i < kAddresses * kPerAddress; i++) {
        flood.emplace_back([&, i] {
            std::string from = "127.0.2." + std::to_string(i % kAddresses + 1);
            bool stays = (i / kAddresses) % 2 == 1;
            while (!stop.load()) {
                RawTls l;
                l.from = from;
                l.timeoutMs = 1000;
                if (!l.connectTcp(tree->ftPort)) {
                    usleep(10000);
                    continue;
                }
                links++;
                send(l.fd, e2e::clientHello().data(), e2e::clientHello().size(), MSG_NOSIGNAL);
                // Until the daemon closes it, or the flood ends.
                while (stays && !stop.load() && !e2e::closedByPeer(l.fd)) usleep(20000);
            }
        });
    }
    // Logins and copies while the flood goes on.
    usleep(1000000);
    long long flooded = 0;
    int copied = 0, copies = 0;
    while (qib_monotonic_ms() - t0 < kFloodMs) {
        long long t = login();
        EXPECT_GE(t, 0) << tree->logs();
        flooded = std::max(flooded, t);
        copies++;
        int rc = put(files + "/hello-" + std::to_string(copies) + ".bin", body);
        EXPECT_EQ(rc, 0) << "copy " << copies << "\n" << tree->logs();
        copied += rc == 0;
        usleep(500000);
    }
    long long cpu = processorMs(pid) - cpuBefore;
    long long took = qib_monotonic_ms() - t0;
    int started = starts() - startsBefore;
    stop.store(true);
    for (std::thread& t : flood) t.join();

    double perSecond = started * 1000.0 / took;
    double processors = (double)cpu / took;
    fprintf(stderr,
            "%lld links with a hello in %lld ms from %d addresses: %d children started (%.1f a second, %d of "
            "them the known user's copies), the daemon and its reaped children used %.2f processors; a "
            "login took %lld ms at most, %lld ms without the flood\n",
            links.load(), took, kAddresses, started, perSecond, copies, processors, flooded, alone);
    EXPECT_GT(links.load(), 10 * started) << "the flood was too slow to tell";
    // The strangers' bursts and rate, and the known user's copies.
    const double most =
        StreamConnector::kFreshStartBurst + StreamConnector::kFreshStartsPerSecond * took / 1000.0 + copies;
    EXPECT_LE(started, most);
    EXPECT_EQ(copied, copies);
    EXPECT_LE(flooded, std::max(5 * alone, alone + 5000));
    // A start costs about a quarter of a processor-second (more under the sanitizers): the strangers'
    // rate keeps the host's cost to a couple of processors at most.
    EXPECT_LT(processors, 2.5);
}

}  // namespace
