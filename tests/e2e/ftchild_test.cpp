// File transfers against a running qibraned: each stream is served by a file-transfer child that asks
// its parent about the login's certificate over the local validation channel.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sem.h"
#include "runtime/stream.h"
#include "tests/e2e/ft_suite.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

using e2e::FtSuite;
using e2e::kUser;

class FtChild : public FtSuite<FtChild> {
public:
    static void SetUpTestSuite() { startSuite("module-name: testsrv\n", nullptr, nullptr); }
};

TEST_F(FtChild, WritesAndReadsAFileAsTheLogin) {
    std::string body(100000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + i / 13);
    std::string path = files + "/written.bin";
    ASSERT_EQ(put(path, body), 0) << tree->logs();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam(kUser)->pw_uid);
    EXPECT_EQ(e2e::readFile(path), body);

    std::string got;
    EXPECT_EQ(get(path, &got), 0) << tree->logs();
    EXPECT_TRUE(got == body) << got.size();
    std::string l = tree->logs();
    EXPECT_NE(l.find("startFtProxy cp4"), std::string::npos) << l;
    EXPECT_EQ(l.find("Timeout making LPC connection"), std::string::npos) << l;
}

TEST_F(FtChild, FileTheLoginMayNotReadIsRefused) {
    std::string secret = files + "/secret.txt";
    e2e::writeFile(secret, "hidden", 0600);
    ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
    std::string got, error;
    // The server's own refusal (permission denied, code 23), not any failure on the way.
    EXPECT_EQ(get(secret, &got, &error), 23) << tree->logs();
    EXPECT_EQ(error, "Unable to open file: " + secret + " (Permission denied)");
    EXPECT_EQ(got, "");
}

// The daemon's waits at a quarter of their length: a file-transfer child's TLS handshake has 5 s
// instead of 20 s.
const char* const kFloodTimeFactor = "0.25";
const int kFloodHandshakeMs = 5000;

class FtChildFlood : public FtSuite<FtChildFlood> {
public:
    static void SetUpTestSuite() {
        setenv("QIB_TIME_FACTOR", kFloodTimeFactor, 1);
        startSuite("module-name: testsrv\n", nullptr, nullptr);
        unsetenv("QIB_TIME_FACTOR");
    }
};

using e2e::closedByPeer;
using e2e::connectFrom;

int closedCount(const std::vector<int>& fds) {
    int n = 0;
    for (int fd : fds) n += closedByPeer(fd);
    return n;
}

// Silent connections from one address cost no child: the port waits for their first words, holding
// no more of them than the address's bound; each newer one takes the place of one of the address's
// own, drawn at random, with one log line for all of them. The silent ones are closed once their
// wait is over although they stay open, and a transfer from another address goes on meanwhile.
TEST_F(FtChildFlood, SilentConnectionsFromOneAddressGetNoChildAndEnd) {
    // One address may hold the part of all addresses that proved nothing, and then churns its own.
    const int kPerAddress = StreamConnector::kMaxFreshWaiting;
    const int kConnections = kPerAddress + 32;
    // How long the port waits for a link's first words (unscaled).
    const int kFirstWordsMs = 10000;
    std::atomic<bool> sampling(true);
    std::atomic<int> most(0);
    std::thread sampler([&] {
        while (sampling.load()) {
            int n = ftChildren("127.0.0.2");
            if (n > most.load()) most.store(n);
            usleep(10000);
        }
    });
    std::vector<int> flood;
    for (int i = 0; i < kConnections; i++) {
        int fd = connectFrom("127.0.0.2", tree->ftPort);
        EXPECT_GE(fd, 0) << i << ": " << strerror(errno);
        if (fd >= 0) flood.push_back(fd);
    }
    long long floodAt = qib_monotonic_ms();
    // As many as are over the bound are closed at once; the others wait for their first words.
    for (long long end = floodAt + testwait::ms(5000);
         closedCount(flood) < kConnections - kPerAddress && qib_monotonic_ms() < end;)
        usleep(20000);
    EXPECT_GE(closedCount(flood), kConnections - kPerAddress);

    std::string body(50000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 3 + i / 7);
    std::string path = files + "/during-flood.bin";
    EXPECT_EQ(put(path, body), 0) << tree->logs();
    std::string got;
    EXPECT_EQ(get(path, &got), 0) << tree->logs();
    EXPECT_TRUE(got == body) << got.size();

    // Every silent connection is closed once its wait is over, although the flood keeps it open.
    for (long long end = floodAt + kFirstWordsMs + testwait::ms(20000);
         closedCount(flood) < (int)flood.size() && qib_monotonic_ms() < end;)
        usleep(50000);
    sampling.store(false);
    sampler.join();
    EXPECT_EQ(closedCount(flood), (int)flood.size()) << tree->logs();
    EXPECT_EQ(most.load(), 0) << "a silent connection got a child";
    std::string l = tree->logs();
    const std::string churned = "one, chosen at random, is closed to make room";
    size_t first = l.find(churned);
    EXPECT_NE(first, std::string::npos) << l;
    EXPECT_EQ(l.find(churned, first + 1), std::string::npos) << l;
    EXPECT_NE(l.find("closed: it said nothing within"), std::string::npos) << l;
    for (int fd : flood) close(fd);
}

}  // namespace
