// Text a peer sends reaches the day log only as part of one line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "directory/dir.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "runtime/message.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "zem/any.h"

namespace {

class LogText : public e2e::LoginSuite<LogText> {
public:
    static void SetUpTestSuite() { startSuite("module-name: testsrv\n", nullptr, nullptr); }
};

// A login whose user name carries line breaks and a cron line: the request and its failure are each
// logged on one line, and no line of the log is the sender's.
TEST_F(LogText, LoginNameWithLineBreaksStaysOnOneLine) {
    const std::string injected = "* * * * * root /bin/sh -c evil";
    std::string user = "qibt_u1\n" + injected + "\r\n\x1b[2J";
    int err = 0;
    Directory* d = Directory::authenticate(e2e::kDomain, "127.0.0.1", tree->dirPort.c_str(), user.c_str(),
                                           "wrong", nullptr, &err);
    EXPECT_EQ(d, nullptr);
    if (d) Directory::dispose(d);
    EXPECT_EQ(err, 20);
    std::string escaped = "qibt_u1\\n" + injected + "\\x0d\\n\\x1b[2J";
    ASSERT_TRUE(daemon->waitForLog("Login from " + escaped + " failed", 20000)) << tree->logs();
    std::istringstream in(tree->logs());
    int requests = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_NE(line.compare(0, injected.size(), injected), 0) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (line.find("Login request from " + escaped) != std::string::npos) requests++;
    }
    EXPECT_EQ(requests, 1);
}

// A user name asked about in a directory request, on a directory connection of the logged-in user:
// logged on one line, and no line of the log is the sender's.
TEST_F(LogText, NameInADirectoryRequestStaysOnOneLine) {
    const std::string injected = "* * * * * root /bin/sh -c evil2";
    std::string name = "qibt_nobody\n" + injected + "\n\t";
    e2e::DirConnection rc(tree->dirPort, dir->cert, dir->key);
    ASSERT_TRUE(rc.waitUp());
    DirectoryObject host("Hhost", nullptr);
    Any domain("U-local"), isGroup(false), who(name.c_str());
    Any* args[] = {&domain, &isGroup, &who, nullptr};
    rc.send(DirProtocol::execute(nullptr, 4801, principal.get(), &host, "verifyExists", args));
    Message* m = rc.next(30000);
    ASSERT_NE(m, nullptr) << tree->logs();
    delete m;
    std::string escaped = "qibt_nobody\\n" + injected + "\\n\\x09";
    ASSERT_TRUE(daemon->waitForLog("validating existence of user: qibt_nobody", 20000)) << tree->logs();
    std::string logs = tree->logs();
    EXPECT_NE(logs.find("validating existence of user: " + escaped + " in domain: U-local"),
              std::string::npos)
        << logs;
    std::istringstream in(logs);
    int requests = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_NE(line.compare(0, injected.size(), injected), 0) << line;
        if (line.find("validating existence of user: qibt_nobody") == std::string::npos) continue;
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
        requests++;
    }
    EXPECT_EQ(requests, 1);
}

}  // namespace
