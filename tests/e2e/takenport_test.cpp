// A daemon whose port another program holds: it says so at once, a stop ends its wait, and when the
// port stays taken it ends with the port named and a failing status instead of reporting itself up.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "tests/e2e/harness.h"
#include "tests/support/ports.h"

using namespace e2e;

namespace {

const char* const kReady = " --- Qibrane is up and ready --- ";

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// Unscaled: the 4 s wait between attempts is the one a stop must cut short.
TEST(TakenPort, SaidOnceAtStartAndAStopEndsTheWait) {
    struct Row {
        bool primary;
        int sig;
    } rows[] = {
        {true, SIGTERM},  // a primary server reads its stop signals on its reactor, which is not running yet
        {true, SIGINT},
        {false, SIGINT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.primary ? "primary" : "agent") + ", signal " + std::to_string(r.sig));
        Tree t;
        if (r.primary)
            t.writePrimaryConf();
        else
            t.writeConf();
        int held = testports::hold(atoi(t.dirPort.c_str()));
        ASSERT_GE(held, 0);
        Daemon d(t);
        ASSERT_TRUE(d.start());
        std::string said = "Port " + t.dirPort + " is already in use; retrying every 4 s, 20 attempts in all";
        ASSERT_TRUE(d.waitFor(said, 10000)) << d.output();
        long long at = nowMs();
        int st = d.stop(r.sig, 5000);
        EXPECT_LE(nowMs() - at, 5000);
        EXPECT_EQ(exitCode(st), 0) << d.output();
        std::string out = d.output();
        EXPECT_EQ(out.find("is already in use"), out.rfind("is already in use")) << "said once\n" << out;
        EXPECT_NE(out.find("Received request to shutdown..."), std::string::npos) << out;
        EXPECT_EQ(out.find(kReady), std::string::npos) << out;
        close(held);
    }
}

// Held throughout: the twenty attempts run under a test time factor (4 s becomes 40 ms).
TEST(TakenPort, HeldThroughoutEndsTheDaemonNamingThePort) {
    for (bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "message bus port" : "file transfer port");
        Tree t;
        t.writePrimaryConf();
        std::string port = bus ? t.dirPort : t.ftPort;
        int held = testports::hold(atoi(port.c_str()));
        ASSERT_GE(held, 0);
        Daemon d(t);
        d.env = {"QIB_TIME_FACTOR=0.01"};
        ASSERT_TRUE(d.start());
        int st = d.waitExit(60000);
        std::string out = d.output();
        EXPECT_GT(exitCode(st), 0) << out;
        EXPECT_NE(out.find("Port " + port + " is already in use; retrying every 0.04 s, 20 attempts in all"),
                  std::string::npos)
            << out;
        std::string why = std::string("Error: Qibrane cannot listen on port ") + port + " (" +
                          (bus ? "message bus" : "file transfer") + ") and stops";
        EXPECT_NE(out.find(why), std::string::npos) << out;
        EXPECT_EQ(out.find(kReady), std::string::npos) << out;
        close(held);
    }
}
