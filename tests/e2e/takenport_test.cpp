// A daemon whose port another program holds: it says so at once, a stop ends its wait, and when the
// port stays taken it ends with the port named and a failing status instead of reporting itself up.
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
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

// In daemon mode, a port no restart can bind (a number past 65535, a name of no service, a port below
// the unprivileged ones for the lock user) is said once, with its reason, and the watchdog ends with
// the child's code instead of starting a child every pause for good.
TEST(TakenPort, APortThatCanNeverBeBoundIsSaidOnceAndNotStartedAgain) {
    struct Row {
        const char* what;
        bool bus;  // the message bus's port, else the file transfer's
        const char* port;
        const char* lockUser;  // empty: root's daemon
        const char* reason;
    } rows[] = {
        {"a number past 65535", true, "70000", "", "it is no port number from 1 to 65535 nor a known service"},
        {"a name of no service", false, "qib-no-such-service", "", "it is no port number from 1 to 65535"},
        {"a privileged port for the lock user", true, "1", "qibt_u1", "Permission denied"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Tree t;
        if (r.lockUser[0]) {
            if (geteuid() != 0 || !t.runAs(r.lockUser)) {
                std::cout << "skipped: needs root and " << r.lockUser << "\n";
                continue;
            }
            // Started as root, the watchdog takes on the lock user itself.
            t.startedByRoot();
        }
        (r.bus ? t.dirPort : t.ftPort) = r.port;
        t.writePrimaryConf();
        Daemon d(t, {"-ld"});
        d.foreground = false;
        d.env = {"QIB_TIME_FACTOR=0.05"};
        ASSERT_TRUE(d.start());
        int st = d.waitExit(60000);
        std::string l = t.logs();
        EXPECT_EQ(exitCode(st), 1) << l;
        std::string said = std::string("Error: Qibrane cannot listen on port ") + r.port + " (" +
                           (r.bus ? "message bus" : "file transfer") + "): ";
        // The child's own line, once; the watchdog's line quotes it.
        int lines = 0;
        std::istringstream in(l);
        for (std::string line; std::getline(in, line);)
            if (line.find(said) != std::string::npos && line.find("Watchdog: ") == std::string::npos) lines++;
        EXPECT_EQ(lines, 1) << l;
        EXPECT_NE(l.find(said + r.reason), std::string::npos) << l;
        EXPECT_NE(l.find("Watchdog: the working child ended at its start with code 1: "), std::string::npos) << l;
        EXPECT_EQ(occurrences(l, "Set official child pid is: "), 1) << l;
        EXPECT_NE(access((t.runFolder() + "/pidfile").c_str(), F_OK), 0);
        EXPECT_NE(d.output().find(said + r.reason), std::string::npos) << d.output();
    }
}

// In daemon mode, a port held through all of a child's attempts is one that may be free again: the
// child ends, the watchdog starts another after the pause, and that one comes up once it is free.
TEST(TakenPort, APortTakenForAMomentIsTriedAgainAfterThePause) {
    Tree t;
    t.writePrimaryConf();
    int held = testports::hold(atoi(t.dirPort.c_str()));
    ASSERT_GE(held, 0);
    Daemon d(t, {"-ld"});
    d.foreground = false;
    d.env = {"QIB_TIME_FACTOR=0.01"};
    ASSERT_TRUE(d.start());
    bool again = d.waitForLog("Set official child pid is: ", 60000, 2);
    close(held);
    ASSERT_TRUE(again) << t.logs();
    ASSERT_TRUE(d.waitForLog(kReady, 60000)) << t.logs();
    std::string l = t.logs();
    EXPECT_NE(l.find("Error: Qibrane cannot listen on port " + t.dirPort + " (message bus) and stops"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("ended at its start"), std::string::npos) << l;
    EXPECT_EQ(exitCode(d.stop(SIGTERM, 30000)), 0) << l;
}
