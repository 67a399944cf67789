/*
 * Exercises the ACL text format in both directions: AclFactory turns a Unix mode plus owner and
 * group names into text and reads the mode back, while Acl answers permission questions from such
 * text. Backticks separate a kind, an owner list, a group list, a flags field and one more field,
 * followed by entries starting with A or D. Factory tests depend on the static list
 * AclFactory::_as, so a fixture swaps it and puts it back. Permission tests pass handwritten texts
 * and a Who, whose answers come from plain fields.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "directory/tests/dir_fixture.h"

namespace {

// A party with a fixed set of names and product-level groups.
struct Who : AclSubject {
    std::set<std::string> names;
    std::set<std::string> groups;
    std::string login, user;
    int getLoginUser(char* b, size_t l) const override { return copy(login, b, l); }
    int getQibraneUser(char* b, size_t l) const override { return copy(user, b, l); }
    bool containsPrincipalName(const char* t) const override { return names.count(t) > 0; }
    // The lookup drops everything from the '@' on, so "Operators@X" finds "Operators"; without an
    // '@', find gives npos and substr keeps the whole text.
    bool containsQibraneGroup(const char* g) const override {
        std::string s = g;
        return groups.count(s.substr(0, s.find('@'))) > 0;
    }
    // An empty field stands for a name the party lacks: the result is -1 and the buffer stays
    // untouched. A long name is cut to l - 1 characters and still gives 0.
    static int copy(const std::string& s, char* b, size_t l) {
        if (s.empty()) return -1;
        snprintf(b, l, "%s", s.c_str());
        return 0;
    }
};

// Sets the authentication services for one test and restores them after.
class AclFactoryTest : public ::testing::Test {
protected:
    // The terminator is appended before data() is taken, since push_back may move the array. _as
    // then points into list, so list must stay unchanged until the next use() or TearDown.
    void use(std::initializer_list<const char*> services) {
        list.assign(services.begin(), services.end());
        list.push_back(nullptr);
        AclFactory::_as = const_cast<char**>(list.data());
    }
    void TearDown() override { AclFactory::_as = saved; }
    // Captured while the fixture is constructed, before a test body can call use(); gtest builds a
    // new fixture for each test.
    char** saved = AclFactory::_as;
    std::vector<const char*> list;
};

std::string aclText(const char* owner, const char* group, int mode) {
    std::unique_ptr<Acl> a(AclFactory::createUNIXAcl(owner, group, mode));
    return a ? a->getText() : "(refused)";
}

// Read and Write each bring a trailing comma and Execute none: digit 6 gives "Read,Write,", 5
// gives "Read,Execute", and 0 leaves only the comma after the principal.
TEST_F(AclFactoryTest, UnixAclTextHasTheFixedLayout) {
    use({"LOCAL"});
    const struct {
        int mode;
        const char* text;
    } cases[] = {
        {0644,
         "u`root@LOCAL/u`wheel@LOCAL/g```A,owner@BUILTIN/u,Read,Write,`A,groupowner@BUILTIN/g,Read,"
         "`A,everyone@BUILTIN/u,Read,"},
        {04755,
         "u`root@LOCAL/u`wheel@LOCAL/g`SUID``A,owner@BUILTIN/u,Read,Write,Execute"
         "`A,groupowner@BUILTIN/g,Read,Execute`A,everyone@BUILTIN/u,Read,Execute"},
        {07000,
         "u`root@LOCAL/u`wheel@LOCAL/g`SUID,SGID,SVTX``A,owner@BUILTIN/u,`A,groupowner@BUILTIN/g,"
         "`A,everyone@BUILTIN/u,"},
    };
    for (const auto& c : cases) EXPECT_EQ(aclText("root", "wheel", c.mode), c.text) << std::oct << c.mode;

    // Each name is repeated for each service, in list order; the 44 characters end just before the
    // first entry.
    use({"LOCAL", "H-box"});
    EXPECT_EQ(aclText("u", "g", 0).substr(0, 44), "u`u@LOCAL/u,u@H-box/u`g@LOCAL/g,g@H-box/g```");
    // Without services both name fields are empty, leaving the kind, five backticks and the A of
    // the first entry.
    use({});
    EXPECT_EQ(aclText("u", "g", 01).substr(0, 7), "u`````A");
}

TEST_F(AclFactoryTest, NamesThatWouldReshapeTheFieldsAreRefused) {
    use({"LOCAL"});
    // A comma would start another list item and a backtick another field; the third name would
    // even add an entry giving everyone Write.
    const char* bad[][2] = {
        {"a,b", "g"}, {"a", "g`x"}, {"a`A,everyone@BUILTIN/u,Write", "g"}, {nullptr, "g"}, {"a", nullptr}};
    for (auto& b : bad) EXPECT_EQ(aclText(b[0], b[1], 0644), "(refused)");
    EXPECT_EQ(aclText(std::string(5000, 'o').c_str(), "g", 0644), "(refused)");  // over 4095 characters
}

TEST_F(AclFactoryTest, ModesSurviveTheTextBothWays) {
    use({"LOCAL"});
    // 0421 and 0124 give each class a different single permission, so swapping classes or
    // permissions would change the result.
    const int modes[] = {0,     01,    0644,  0755,  0777,  04755, 02750,
                         01777, 07777, 04000, 02000, 01000, 0421,  0124};
    for (int m : modes) {
        std::unique_ptr<Acl> a(AclFactory::createUNIXAcl("o", "g", m));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(AclFactory::getUNIXMode(a.get()), m) << std::oct << m;
    }
    use({});
    std::unique_ptr<Acl> a(AclFactory::createUNIXAcl("o", "g", 0640));
    EXPECT_EQ(AclFactory::getUNIXMode(a.get()), 0640);
}

TEST(AclFactory, MalformedTextsGiveNoModeBits) {
    // An entry's position picks its class, not its principal: in the fourth text z@S/g comes third
    // and its Execute becomes 01, while the two entries without a /u or /g marker add nothing. An
    // unclosed second entry discards even the owner's Read, yet a closed second entry with no
    // third keeps what was found: SGID plus owner Write is 02200.
    const struct {
        const char* text;
        int mode;
    } cases[] = {
        {"u`o`g`SUID``A,owner@BUILTIN/u,Read`A,groupowner@BUILTIN/g,Read`A,everyone@BUILTIN/u,Read", 04444},
        {"ux`o`g```A,owner@BUILTIN/u,Read`A,groupowner@BUILTIN/g,Read`x", 0},  // kind of two characters
        {"u`o`g```A,owner@BUILTIN/u,Read`A,groupowner@BUILTIN/g,Read", 0},     // second entry not closed
        {"u`o`g```A,x@S,Read`A,y@S,Write`A,z@S/g,Execute", 01},                // markers missing
        {"u`o`g`SGID``A,owner@BUILTIN/u,Write`A,groupowner@BUILTIN/g,`", 02200},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        Acl a(c.text);
        EXPECT_EQ(AclFactory::getUNIXMode(&a), c.mode) << (c.text ? c.text : "null");
    }
    EXPECT_EQ(AclFactory::getUNIXMode(nullptr), 0);
}

TEST_F(AclFactoryTest, BestUserAndGroupComeFromKnownServices) {
    use({"LOCAL", "H-box"});
    // Order in the ACL beats order in the service list: alice@H-box precedes carol@LOCAL and wins,
    // although LOCAL is the first service. bob is skipped because OTHER is not listed.
    Acl a("u`bob@OTHER/u,alice@H-box/u,carol@LOCAL/u`staff@LOCAL/g```");
    char buf[64];
    EXPECT_STREQ(AclFactory::getBestUser(&a, buf, sizeof buf), "alice");
    EXPECT_STREQ(AclFactory::getBestGroup(&a, buf, sizeof buf), "staff");
    // A short buffer cuts the name, here to three characters and the terminator, instead of
    // failing.
    char small[4];
    EXPECT_STREQ(AclFactory::getBestUser(&a, small, sizeof small), "ali");

    Acl unknown("u`bob@OTHER/u`x@NOPE/g```");
    EXPECT_EQ(AclFactory::getBestUser(&unknown, buf, sizeof buf), nullptr);
    EXPECT_EQ(AclFactory::getBestGroup(&unknown, buf, sizeof buf), nullptr);
    Acl malformed("ux`alice@LOCAL/u");
    EXPECT_EQ(AclFactory::getBestUser(&malformed, buf, sizeof buf), nullptr);
    Acl none(nullptr);
    EXPECT_EQ(AclFactory::getBestUser(&none, buf, sizeof buf), nullptr);
    EXPECT_EQ(AclFactory::getBestUser(nullptr, buf, sizeof buf), nullptr);

    EXPECT_TRUE(AclFactory::isValidAuthService("LOCAL"));
    EXPECT_FALSE(AclFactory::isValidAuthService("local"));
    EXPECT_FALSE(AclFactory::isValidAuthService(nullptr));
}

TEST(Acl, PermissionAnswers) {
    Who alice;
    alice.names = {"alice@LOCAL/u", "staff@LOCAL/g"};
    const std::string unix = "u`alice@LOCAL/u`staff@LOCAL/g```";
    // Entries are tried in order, and the first that both matches the party and names the
    // permission decides: D before A refuses, A before D allows. A matching entry without the
    // permission does not stop the search, so alice's Write entry still lets everyone's Read
    // answer. owner and groupowner stand for the lists in the text's own header.
    const struct {
        std::string text;
        const char* permission;
        bool allowed;
    } cases[] = {
        {unix + "A,owner@BUILTIN/u,Read,", "Read", true},
        {unix + "A,owner@BUILTIN/u,Read,", "Write", false},
        {unix + "A,owner@BUILTIN/u,Read,", "read", false},  // permissions compare byte-wise
        {"u`bob@LOCAL/u`staff@LOCAL/g```A,owner@BUILTIN/u,Read,", "Read", false},
        {"u`bob@LOCAL/u`staff@LOCAL/g```A,groupowner@BUILTIN/g,Write", "Write", true},
        {"u`bob@LOCAL/u`other@LOCAL/g```A,Everyone@builtin/u,Execute", "Execute", true},
        {"u`bob@LOCAL/u`x@L/g```D,alice@LOCAL/u,Read`A,everyone@BUILTIN/u,Read", "Read", false},
        {"u`bob@LOCAL/u`x@L/g```A,alice@LOCAL/u,Read`D,everyone@BUILTIN/u,Read", "Read", true},
        {"u`bob@LOCAL/u`x@L/g```A,alice@LOCAL/u,Write`A,everyone@BUILTIN/u,Read", "Read", true},
        {"u`bob@LOCAL/u`x@L/g```A,alice@H-box/u,Read", "Read", false},
        {"u`bob@LOCAL/u`x@L/g```A,owner@BUILTIN/g,Read", "Read", false},  // owner list holds bob only
        {"u`bob@LOCAL/u`x@L/g```A,nobody@BUILTIN/u,Read", "Read", false},
        {"u`bob@LOCAL/u`x@L/g```A,alice@LOCAL,Read", "Read", false},  // no kind suffix
        {"u`bob@LOCAL/u`x@L/g```A,alice,Read", "Read", false},
        {"u``x@L/g```A,owner@BUILTIN/u,Read", "Read", false},
        {"", "Read", false},
    };
    for (const auto& c : cases) {
        Acl a(c.text.c_str());
        EXPECT_EQ(Acl::hasPermission(&alice, &a, c.permission, nullptr), c.allowed)
            << c.text << " " << c.permission;
    }
    Acl a("u`x`y```A,everyone@BUILTIN/u,Read");
    EXPECT_FALSE(Acl::hasPermission(nullptr, &a, "Read", nullptr));
    EXPECT_FALSE(Acl::hasPermission(&alice, nullptr, "Read", nullptr));
    EXPECT_FALSE(Acl::hasPermission(&alice, &a, nullptr, nullptr));
    Acl empty(nullptr);
    EXPECT_FALSE(Acl::hasPermission(&alice, &empty, "Read", nullptr));
}

TEST(Acl, AdministratorsAndExtraGroupsHoldEverything) {
    Who admin;
    admin.groups = {"Administrators"};
    Who operatorUser;
    operatorUser.groups = {"Operators"};
    // The only entry denies Read to everyone, so a true answer can come only from group
    // membership, checked against Administrators and the NULL-terminated extra list.
    Acl deny("u`x`y```D,everyone@BUILTIN/u,Read");
    EXPECT_TRUE(Acl::hasPermission(&admin, &deny, "Read", nullptr));
    char operators[] = "Operators";
    char* extra[] = {operators, nullptr};
    EXPECT_TRUE(Acl::hasPermission(&operatorUser, &deny, "Read", extra));
    EXPECT_FALSE(Acl::hasPermission(&operatorUser, &deny, "Read", nullptr));
}

TEST(Acl, PrincipalNameLimits) {
    Who w;
    std::string longAccount(256, 'a');
    // Both names are in the party's set, so the refusals below come from length alone: a
    // 256-character account or a 126-character service is too long, while 125 passes.
    w.names = {longAccount + "@S/u", "a@" + std::string(126, 's') + "/u"};
    EXPECT_FALSE(Acl::isPrincipalMatch(&w, "", "", (longAccount + "@S/u").c_str()));
    EXPECT_FALSE(Acl::isPrincipalMatch(&w, "", "", ("a@" + std::string(126, 's') + "/u").c_str()));
    w.names.insert("a@" + std::string(125, 's') + "/u");
    EXPECT_TRUE(Acl::isPrincipalMatch(&w, "", "", ("a@" + std::string(125, 's') + "/u").c_str()));
    EXPECT_FALSE(Acl::isPrincipalMatch(&w, "", "", "a@/u"));
    EXPECT_FALSE(Acl::isPrincipalMatch(&w, "", "", nullptr));
}

TEST(Acl, OnlyOwnersAndAdministratorsMayChangeTheList) {
    // The owner list mixes both forms on purpose: "alice" equals a bare login name, the other item
    // a full product user name. The Read entry for everyone gives no right to change the list.
    Acl acl("u`alice,Administrator@qib-drel/u`g```A,everyone@BUILTIN/u,Read");
    Who login;
    login.login = "alice";
    Who product;
    product.user = "Administrator@qib-drel/u";
    Who stranger;
    stranger.login = "mallory";
    stranger.user = "mallory@qib-drel/u";
    Who nobody;
    Who admin;
    admin.groups = {"Administrators"};
    EXPECT_TRUE(Acl::hasAclPermission(&login, &acl));
    EXPECT_TRUE(Acl::hasAclPermission(&product, &acl));
    EXPECT_FALSE(Acl::hasAclPermission(&stranger, &acl));
    EXPECT_FALSE(Acl::hasAclPermission(&nobody, &acl));
    EXPECT_FALSE(Acl::hasAclPermission(nullptr, &acl));
    EXPECT_TRUE(Acl::hasAclPermission(&admin, nullptr));
    EXPECT_FALSE(Acl::hasAclPermission(&login, nullptr));
    // The owner matches, but the text ends before the group field, so it is refused as incomplete.
    Acl short1("u`alice");
    EXPECT_FALSE(Acl::hasAclPermission(&login, &short1));
    Acl partOnly("u`alicex`g`");  // items compare as whole texts
    EXPECT_FALSE(Acl::hasAclPermission(&login, &partOnly));
}

TEST(AclCodec, TextsRoundTripIncludingNone) {
    Acl a("u`o@S/u`g@S/g`SUID``A,owner@BUILTIN/u,Read,");
    auto back = codecRoundTrip<Acl>(OBJ_ACL_ID, &a);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getText(), a.getText());
    EXPECT_EQ(takeText(back->toString(nullptr)), a.getText());
    // An Acl without text comes back as an object whose text is NULL, not as a NULL object.
    Acl none(nullptr);
    auto nb = codecRoundTrip<Acl>(OBJ_ACL_ID, &none);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->getText(), nullptr);
    EXPECT_EQ(takeText(nb->toString(nullptr)), "");
    EXPECT_EQ(a.getObjectID(), -1);
}

}  // namespace
