// relogin and authenticateAlternateUser: executes on "/auth:" that qib-net-peer answers as a
// daemon's login service would.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/principal.h"
#include "directory/tests/netclient_fixture.h"
#include "runtime/message.h"

namespace {

std::string nameOf(const Principal* p) { return p && p->name ? p->name : "(none)"; }

}  // namespace

TEST_F(NetClientTest, ReloginTakesTheReturnedPrincipalOnly) {
    ASSERT_NE(connectProvider(), nullptr);
    struct Case {
        const char* command;
        int err;
        const char* principal;  // the directory's principal afterwards
    } cases[] = {
        {"relogin principal first", 0, "first"},
        // A value without a principal leaves the principal as it was.
        {"relogin none", 28, "first"},
        // The service's refusal is returned as its code.
        {"relogin fail 20", 20, "first"},
        {"relogin principal second", 0, "second"},
    };
    int executes = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(peer.cmd(c.command), "OK") << c.command;
        int err = -1;
        d->relogin(&err);
        executes++;
        EXPECT_EQ(err, c.err) << c.command;
        EXPECT_EQ(nameOf(d->principal), c.principal) << c.command;
        EXPECT_EQ(peer.count(M_EXECUTE), executes);
        std::string last = peer.cmd("last " + std::to_string(M_EXECUTE));
        EXPECT_NE(last.find(" relogin"), std::string::npos) << last;
    }
    // The relogged principal serves the directory's later requests as its own.
    EXPECT_EQ(d->findPrincipal(), d->principal);
}

TEST_F(NetClientTest, AlternateUserAnswersTheServicesObjectOrCode) {
    ASSERT_NE(connectProvider(), nullptr);
    struct Case {
        const char* user;
        int err;
        const char* principal;  // the returned object's name, NULL when none is returned
    } cases[] = {
        {"alice", 0, "alice"},
        {"refused", 23, nullptr},
        // The null string goes out as such; a value without an object gives no result.
        {nullptr, 0, nullptr},
    };
    std::string before = nameOf(d->principal);
    for (const Case& c : cases) {
        const char* label = c.user ? c.user : "(null)";
        int err = -1;
        std::unique_ptr<Translatable> t(d->authenticateAlternateUser(c.user, &err));
        EXPECT_EQ(err, c.err) << label;
        if (!c.principal) {
            EXPECT_EQ(t, nullptr) << label;
            continue;
        }
        ASSERT_NE(t, nullptr) << label;
        Principal* p = dynamic_cast<Principal*>(t.get());
        ASSERT_NE(p, nullptr) << label;
        EXPECT_EQ(nameOf(p), c.principal);
    }
    // An alternate user does not change who the directory is.
    EXPECT_EQ(nameOf(d->principal), before);
}
