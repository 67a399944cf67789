// A suite of cases sharing one primary daemon, with the testsrv module, and a directory login as the
// qibt_u1 test user. Cases skip when they run without root or the test users.
#ifndef QIB_TESTS_E2E_LOGIN_SUITE_H
#define QIB_TESTS_E2E_LOGIN_SUITE_H

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "tests/e2e/harness.h"
#include "tests/support/waits.h"

namespace e2e {

const char* const kUser = "qibt_u1";
const char* const kPassword = "qibt-pass-1";

// The client library's own login wait (directory/login.cpp). Where an honest login's whole wait under
// a flood is the behaviour, it is the bound as the product has it on a machine with processors to
// spare, read when the logins begin: a machine loaded beyond its processors gives the daemon only a
// share of them, so the bound grows by that load alone (not by the build's factor).
const int kClientLoginWaitBaseMs = 20000;
inline int clientLoginWaitMs() { return (int)(kClientLoginWaitBaseMs * testwait::loadFactor()); }

inline bool haveTestUser() { return geteuid() == 0 && getpwnam(kUser) != nullptr; }

// Suite is the deriving fixture, so that every suite has a daemon of its own.
template <class Suite>
class LoginSuite : public ::testing::Test {
public:
    static void TearDownTestSuite() {
        if (dir) Directory::dispose(dir);
        dir = nullptr;
        delete daemon;
        daemon = nullptr;
        delete tree;
        tree = nullptr;
    }

protected:
    // For the suite's SetUpTestSuite: testsrv starts with moduleStart; properties (when set) become
    // the daemon's qibrane.properties; listener (may be NULL) hears the login's progress.
    // daemonEnv: the daemon's environment besides the harness's.
    static void startSuite(const std::string& moduleStart, const char* properties, AuthListener* listener,
                           const std::vector<std::string>& daemonEnv = {}) {
        startComsThread();
        Directory::init();
        // The network provider registers itself from a static initialiser that a static link may
        // leave out.
        NetClientSPI::install();
        tree = new Tree();
        tree->writePrimaryConf("AUTHLOGIN=U-local\n");
        if (properties) writeFile(tree->install + "/qibrane.properties", properties);
        tree->addModule("testsrv", "testsrv", moduleStart);
        daemon = new Daemon(*tree);
        daemon->env.insert(daemon->env.end(), daemonEnv.begin(), daemonEnv.end());
        if (!daemon->start() || !daemon->waitReady(120000)) {
            fprintf(stderr, "daemon did not start:\n%s\n", daemon->output().c_str());
            return;
        }
        if (!haveTestUser()) return;
        int err = 0;
        dir = Directory::authenticate(kDomain, "127.0.0.1", tree->dirPort.c_str(), kUser, kPassword, listener,
                                      &err);
        loginErr = err;
    }

    // A deriving SetUp returns when this one skipped or failed (IsSkipped(), HasFatalFailure()).
    void SetUp() override {
        if (!haveTestUser()) GTEST_SKIP() << "needs root and the qibt_ test users (scripts/test-users.sh)";
        ASSERT_NE(dir, nullptr) << "login failed: " << loginErr << "\n" << daemon->output();
        principal.reset(Principal::createFromCertificate(dir->cert));
        ASSERT_NE(principal, nullptr);
    }

    static Tree* tree;
    static Daemon* daemon;
    static Directory* dir;
    static int loginErr;
    std::unique_ptr<Principal> principal;
};

template <class Suite>
Tree* LoginSuite<Suite>::tree = nullptr;
template <class Suite>
Daemon* LoginSuite<Suite>::daemon = nullptr;
template <class Suite>
Directory* LoginSuite<Suite>::dir = nullptr;
template <class Suite>
int LoginSuite<Suite>::loginErr = 0;

}  // namespace e2e

#endif
