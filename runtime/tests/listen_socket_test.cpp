// Port texts and the listen attempt with its retry, shared by message and stream listeners.
#include "runtime/listen_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "runtime/sem.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/ports.h"

namespace {

// One text for each way an attempt can fail, each with a single %s. The tests below judge attempts
// by return value and descriptor, not by these texts.
const ListenTexts kTexts = {"%s: no socket", "%s: no service", "%s: in use", "%s: bind failed",
                            "%s: listen failed"};

// Gives the port this host's service table lists for http, so the row below follows the host's own
// configuration. Where the name is not listed it gives -1, which is also what an unknown service
// name must yield.
int httpService() {
    struct servent se, *res = NULL;
    char buf[1024];
    if (getservbyname_r("http", "tcp", &se, buf, sizeof buf, &res) != 0 || !res) return -1;
    return ntohs((uint16_t)res->s_port);
}

// A socket listening on every address at a reserved port; the port comes back in *port.
int occupy(int* port) {
    *port = testports::reserve();
    return testports::hold(*port);
}

}  // namespace

// Leading zeros are allowed, while signs, blanks and trailing letters spoil the number; 65536 is
// the first value too large. The http row shows that a text that is no number may still name a
// service.
TEST(PortText, OnlyWholeNumbersInRangeOrKnownServicesArePorts) {
    struct Row {
        const char* text;
        int want;
    } rows[] = {
        {"80", 80},
        {"1", 1},
        {"65535", 65535},
        {"00080", 80},
        {"0", -1},
        {"65536", -1},
        {"70000", -1},  // would wrap to 4464 in 16 bits
        {"99999999999999999999999", -1},
        {"80x", -1},
        {"x80", -1},
        {" 80", -1},
        {"80 ", -1},
        {"-80", -1},
        {"+80", -1},
        {"", -1},
        {"no-such-service-qib", -1},
        {"http", httpService()},
    };
    for (const Row& r : rows) EXPECT_EQ(comsPortNumber(r.text), r.want) << "'" << r.text << "'";
    EXPECT_EQ(comsPortNumber(NULL), -1);
}

TEST(ListenAttempt, ListensOnAFreePortAndRefusesBadPorts) {
    int port = 0;
    int probe = occupy(&port);
    ASSERT_GE(probe, 0);
    // The socket only served to find a port; it has to be closed before the attempt, or the port
    // would still be in use.
    close(probe);
    int fd = -1;
    ASSERT_EQ(comsListenAttempt(&fd, std::to_string(port).c_str(), "t", 4, true, false, kTexts), 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in sa = {};
    socklen_t sl = sizeof sa;
    ASSERT_EQ(getsockname(fd, (struct sockaddr*)&sa, &sl), 0);
    EXPECT_EQ(ntohs(sa.sin_port), port);
    close(fd);

    // Port 0 has to be refused because bind would take it as a request for whichever port the
    // kernel picks.
    for (const char* bad : {"70000", "80x", "0"}) {
        fd = -1;
        EXPECT_EQ(comsListenAttempt(&fd, bad, "t", 4, true, false, kTexts), -1) << bad;
        EXPECT_EQ(fd, -1) << bad;
    }
}

// An attempt returns 0 when it listens, 1 when another try makes sense and -1 when it is over.
// With the last flag set, the same busy port gives -1 instead of 1 and the descriptor comes back
// as -1.
TEST(ListenAttempt, AddressInUseAsksForRetryUntilTheLastAttempt) {
    int port = 0;
    int held = occupy(&port);
    ASSERT_GE(held, 0);
    std::string p = std::to_string(port);
    int fd = -1;
    EXPECT_EQ(comsListenAttempt(&fd, p.c_str(), "t", 4, false, false, kTexts), 1);
    EXPECT_GE(fd, 0) << "the socket is kept for the next attempt";
    EXPECT_EQ(comsListenAttempt(&fd, p.c_str(), "t", 4, false, true, kTexts), -1);
    EXPECT_EQ(fd, -1);

    // Freed between attempts: the retry then listens.
    fd = -1;
    int calls = 0;
    // Attempts are numbered from 1: the first finds the port busy, the second frees it before
    // trying, so two calls are enough.
    int r = comsBindWithRetry(
        [&](int attempt, bool last) {
            calls++;
            if (attempt == 2) close(held);
            return comsListenAttempt(&fd, p.c_str(), "t", 4, false, last, kTexts);
        },
        10);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(calls, 2);
    if (fd >= 0) close(fd);
}

TEST(ListenAttempt, RetryGivesUpAfterTwentyAttempts) {
    int calls = 0;
    bool sawLast = false;
    int r = comsBindWithRetry(
        [&](int, bool last) {
            calls++;
            sawLast = sawLast || last;
            return 1;
        },
        1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(calls, 20);
    EXPECT_TRUE(sawLast);

    // A result of -1 is final, so the callback runs once and no retry follows.
    calls = 0;
    EXPECT_EQ(comsBindWithRetry(
                  [&](int, bool) {
                      calls++;
                      return -1;
                  },
                  1),
              -1);
    EXPECT_EQ(calls, 1);
}

TEST(ListenAttempt, PortInUseIsToldOnceAndTheProcessIntervalApplies) {
    LogCapture cap;
    // An interval of 0 in the call below means the process-wide one, here 5 ms, shown in the log
    // as 0.005 s.
    comsSetBindWait(5, -1);
    int calls = 0;
    long long start = qib_monotonic_ms();
    EXPECT_EQ(comsBindWithRetry(
                  [&](int, bool) {
                      calls++;
                      return 1;
                  },
                  0, "4711"),
              -1);
    EXPECT_EQ(calls, 20);
    EXPECT_GE(qib_monotonic_ms() - start, 20 * 5);
    comsSetBindWait(0, -1);
    std::string text = cap.text();
    std::string said = "Port 4711 is already in use; retrying every 0.005 s, 20 attempts in all";
    size_t at = text.find(said);
    EXPECT_NE(at, std::string::npos) << text;
    // The search goes on behind the first hit, so a repeated announcement fails the test.
    EXPECT_EQ(text.find("is already in use", at + said.size()), std::string::npos) << text;
}

TEST(ListenAttempt, AReadyStopDescriptorEndsTheWaitAtOnce) {
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    comsSetBindWait(0, stop[0]);
    // The byte makes the pipe readable after 200 ms, far inside the 4 s wait, so the retry loop
    // must return early.
    std::thread later([&] {
        usleep(200000);
        EXPECT_EQ(write(stop[1], "x", 1), 1);
    });
    int calls = 0;
    long long start = qib_monotonic_ms();
    int r = comsBindWithRetry([&](int, bool) {
        calls++;
        return 1;
    });
    long long took = qib_monotonic_ms() - start;
    later.join();
    // The pipe must be taken out of the process-wide setting before it is closed, or later waits
    // would watch a stale descriptor.
    comsSetBindWait(0, -1);
    EXPECT_EQ(r, COMS_BIND_STOPPED);
    EXPECT_EQ(calls, 1) << "the stop came during the first 4 s wait";
    EXPECT_LT(took, 2000);
    close(stop[0]);
    close(stop[1]);
}
