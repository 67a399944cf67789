/*
 * Checks how a Principal is built from a certificate, a record or a hook, and what can be read
 * back out of it. Its name is a single string: backquotes separate sections and commas separate
 * fields, with a leading version and flags section, then login, product and native sections. In a
 * login, product or native section the user comes first, the password second and the groups after
 * that. Most tests build a principal from one of the two sample names and compare the extracted
 * parts, taking care that passwords are never treated as names or shown as text.
 */
#include "directory/principal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/tests/records_fixture.h"
#include "runtime/tests/log_capture.h"

namespace {

// The two adjacent backquotes enclose an empty login section, and the two adjacent commas an empty
// password, so the group is still the third field.
const char kServerName[] = "1``Administrator@qib-drel/u,,Administrators@qib-drel/g";
// Login section, product section with a password item, two native sections with passwords.
const char kFullName[] =
    "1`alice,lpw,staff,ops`alice@qib-drel/u,s3cretQ,Operators@qib-drel/g,Viewers@qib-drel/g`"
    "alice@unix/u,nativePw1,wheel,Administrators@x/g`bob@ldap/u,nativePw2,devs";

// Copies a null-terminated list and frees it. A null list also gives an empty vector, so a test
// that must tell null from empty compares the pointer itself.
std::vector<std::string> listOf(char** l) {
    std::vector<std::string> v;
    for (char** p = l; p && *p; p++) v.push_back(*p);
    Principal::freeList(l);
    return v;
}

std::string base64(const std::string& raw) {
    // Each group of 3 input bytes, the last one possibly partial, becomes 4 characters, and
    // EVP_EncodeBlock adds a NUL: 8 bytes need 4 * 3 + 1 = 13.
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    EVP_EncodeBlock(out.data(), (const unsigned char*)raw.data(), (int)raw.size());
    return (const char*)out.data();
}

TEST(PrincipalCertificate, ExtensionsInRawAndUtf8FormsGiveTheSamePrincipal) {
    // The encoding of an extension must not matter. A missing signature extension becomes "PV" and
    // a missing issuer an empty domain, but without the name extension no principal is made.
    struct Case {
        ExtForm nameForm, sigForm;
        const char* issuer;
        bool made;
        const char* signature;
        const char* domain;
    } cases[] = {
        {EXT_RAW, EXT_RAW, "dom1", true, "SIGTEXT", "dom1"},
        {EXT_UTF8, EXT_UTF8, "dom1", true, "SIGTEXT", "dom1"},
        {EXT_UTF8, EXT_RAW, "dom1", true, "SIGTEXT", "dom1"},
        {EXT_RAW, EXT_ABSENT, "dom1", true, "PV", "dom1"},
        {EXT_UTF8, EXT_ABSENT, "dom1", true, "PV", "dom1"},
        {EXT_RAW, EXT_RAW, nullptr, true, "SIGTEXT", ""},
        {EXT_ABSENT, EXT_RAW, "dom1", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name form " << c.nameForm << " sig form " << c.sigForm);
        X509* cert = makeLoginCert(kFullName, c.nameForm, "SIGTEXT", c.sigForm, c.issuer, 4321);
        std::unique_ptr<Principal> p(Principal::createFromCertificate(cert));
        // Freed before the checks, so the principal must hold its own copies of the strings.
        X509_free(cert);
        if (!c.made) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->name, kFullName);
        EXPECT_STREQ(p->signature, c.signature);
        EXPECT_STREQ(p->domain, c.domain);
        EXPECT_EQ(p->session, 4321);
    }
    EXPECT_EQ(Principal::createFromCertificate(nullptr), nullptr);
}

// The length byte 2 covers only "ab", leaving two of the six bytes over, so the value must not be
// unwrapped. The literal is split after \x02 because a and b are hex digits and would otherwise
// join the escape.
TEST(PrincipalCertificate, ExtensionTextKeepsRawBytesThatOnlyStartLikeAUtf8String) {
    // 0x0c 0x02 "ab" followed by more bytes is not one UTF8String: the raw bytes are the text.
    std::string raw("\x0c\x02" "abXY", 6);
    X509* cert = makeLoginCert(raw, EXT_RAW, "", EXT_ABSENT, "d", 1);
    char* t = certExtensionText(cert, "1.1.1.1");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), raw);
    free(t);
    // An extension that is not in the certificate gives null, not an empty string.
    EXPECT_EQ(certExtensionText(cert, "1.1.1.3"), nullptr);
    X509_free(cert);
    cert = makeLoginCert("agent-7", EXT_UTF8, "", EXT_ABSENT, "d", 1);
    EXPECT_EQ(takeText(certExtensionText(cert, "1.1.1.1")), "agent-7");
    X509_free(cert);
}

TEST(PrincipalName, ServerPrincipalAccessors) {
    Principal p(kServerName, "dom", "sig", 1);
    char buf[64];
    EXPECT_EQ(p.getQibraneUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Administrator@qib-drel/u");
    // An empty login section is still a section: the call succeeds with an empty user. A name with
    // no sections at all gives -1, as the next test shows.
    EXPECT_EQ(p.getLoginUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(listOf(p.getQibraneGroups()), std::vector<std::string>{"Administrators@qib-drel/g"});
    // Groups are compared by the part before the @, so the domain in the question is ignored. That
    // part must match in full, which is why "Admin" is refused.
    EXPECT_TRUE(p.containsQibraneGroup("Administrators"));
    EXPECT_TRUE(p.containsQibraneGroup("Administrators@anything"));
    EXPECT_FALSE(p.containsQibraneGroup("Admin"));
    EXPECT_FALSE(p.isFlagSet(1));
    // Six bytes hold five characters and the NUL. Truncation still counts as success, so the
    // return code does not reveal it.
    EXPECT_EQ(p.getQibraneUser(buf, 6), 0);
    EXPECT_STREQ(buf, "Admin");  // truncated to the buffer
}

TEST(PrincipalName, ListsAndMatching) {
    Principal p(kFullName, "dom", "sig", 1);
    char buf[64];
    EXPECT_EQ(p.getLoginUser(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "alice");
    // The password "lpw" sits between the user and the groups and must not appear in the list.
    EXPECT_EQ(listOf(p.getLoginGroups()), (std::vector<std::string>{"staff", "ops"}));
    EXPECT_EQ(listOf(p.getQibraneGroups()),
              (std::vector<std::string>{"Operators@qib-drel/g", "Viewers@qib-drel/g"}));
    EXPECT_EQ(listOf(p.getNativeUsers()), (std::vector<std::string>{"alice@unix/u", "bob@ldap/u"}));
    EXPECT_EQ(listOf(p.getNativeGroups("bob@ldap/u")), std::vector<std::string>{"devs"});
    // The native user has to be given in full, as getNativeUsers returns it. An unknown user gives
    // null.
    EXPECT_EQ(p.getNativeGroups("bob"), nullptr);

    // Users and groups from the login, product and native sections match, while passwords, the
    // leading "1" and the empty string must not.
    struct {
        const char* text;
        bool match;
    } names[] = {
        {"alice", true}, {"staff", true}, {"Operators@qib-drel/g", true}, {"devs", true}, {"wheel", true},
        {"lpw", false},  {"s3cretQ", false}, {"nativePw1", false}, {"1", false}, {"", false},
    };
    for (const auto& n : names) EXPECT_EQ(p.containsPrincipalName(n.text), n.match) << n.text;

    // Only the product-level section grants groups: a native group never does.
    EXPECT_TRUE(p.containsQibraneGroup("Viewers"));
    EXPECT_FALSE(p.containsQibraneGroup("Administrators"));

    // Without a backquote there are no sections, so even the whole text is not a principal name.
    Principal noSections("plain", "d", "s", 0);
    EXPECT_EQ(noSections.getLoginUser(buf, sizeof buf), -1);
    EXPECT_EQ(noSections.getLoginGroups(), nullptr);
    EXPECT_FALSE(noSections.containsPrincipalName("plain"));
    Principal shortSection("1`alice`", "d", "s", 0);
    // This section has a user but neither password nor groups. Since listOf turns null into an
    // empty vector, the check accepts either result.
    EXPECT_EQ(listOf(shortSection.getLoginGroups()), std::vector<std::string>{});
}

TEST(PrincipalName, TrialRunToken) {
    Principal p(kServerName, "dom", "sig", 9);
    std::unique_ptr<Principal> t(p.createTrialRunToken());
    ASSERT_NE(t, nullptr);
    // Only the first section changes, from "1" to "1,T", and that is what turns flag 1 on. The
    // sections after it, the session and the domain are carried over.
    EXPECT_STREQ(t->name, "1,T``Administrator@qib-drel/u,,Administrators@qib-drel/g");
    EXPECT_TRUE(t->isFlagSet(1));
    EXPECT_FALSE(t->isFlagSet(2));
    EXPECT_EQ(t->session, 9);
    EXPECT_STREQ(t->domain, "dom");
    // A principal that is already a trial run token returns itself. The result must not go into a
    // second unique_ptr, or the object would be deleted twice.
    EXPECT_EQ(t->createTrialRunToken(), t.get());
    Principal bare("noSections", "d", "s", 0);
    EXPECT_EQ(bare.createTrialRunToken(), nullptr);
}

TEST(PrincipalName, BestNativeLogin) {
    Principal p(kFullName, "dom", "sig", 1);
    char* unixOnly[] = {(char*)"UNIX", nullptr};
    char* both[] = {(char*)"nis", (char*)"ldap", nullptr};
    char login[32], pw[32], svc[32], auth[32];
    // Services match without regard to case, and the name comes back in the caller's spelling:
    // "UNIX" finds alice@unix/u and returns "UNIX". A locked login also ignores case but excludes
    // other users, so "carol" finds nothing. With nis and ldap, nis has no section in the name and
    // the search moves on to bob's.
    struct {
        char** services;
        const char* locked;
        int rc;
        const char* login;
        const char* pw;
        const char* svc;
    } cases[] = {
        {unixOnly, nullptr, 0, "alice", "nativePw1", "UNIX"},
        {unixOnly, "ALICE", 0, "alice", "nativePw1", "UNIX"},
        {unixOnly, "carol", -1, nullptr, nullptr, nullptr},
        {both, nullptr, 0, "bob", "nativePw2", "ldap"},
    };
    for (const auto& c : cases) {
        // The first two rows expect the same values, so the buffers are cleared to keep one row
        // from passing on what the row before left behind.
        pw[0] = svc[0] = 0;
        int rc = p.getBestNativeLogin(c.services, c.locked, login, sizeof login, pw, sizeof pw, svc, sizeof svc, auth,
                                      sizeof auth);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_STREQ(login, c.login);
            EXPECT_STREQ(pw, c.pw);
            EXPECT_STREQ(svc, c.svc);
        }
    }
    Principal empty;
    EXPECT_EQ(empty.getBestNativeLogin(unixOnly, nullptr, login, sizeof login, pw, sizeof pw, svc, sizeof svc,
                                       nullptr, 0),
              -1);
}

TEST(PrincipalText, AuthStringIsOneLineOfBase64WithTheNul) {
    Principal p("n", "d", "s", 7);
    std::string got = takeText(p.asAuthString());
    // The fields are domain, name, session and signature, joined by bars. The length 8 is given
    // explicitly, because a string built from the literal alone would stop before the NUL that has
    // to be encoded.
    EXPECT_EQ(got, base64(std::string("d|n|7|s\0", 8)));
    // Gives 215 bytes and so 288 base64 characters, well past the length at which line-wrapping
    // encoders insert a newline.
    Principal big(std::string(200, 'x').c_str(), "dom", "sig", 12345);
    std::string long64 = takeText(big.asAuthString());
    EXPECT_EQ(long64.find('\n'), std::string::npos);
    EXPECT_EQ(long64, base64(std::string("dom|") + std::string(200, 'x') + "|12345|sig" + std::string(1, '\0')));
}

TEST(PrincipalText, PasswordsNeverReachTextOrLog) {
    LogCapture cap;
    int saved = _debug_security;
    // Tracing has to be on before the principal is created, since the constructor's message is one
    // of those examined.
    _debug_security = TRACE;
    Principal p(kFullName, "dom", "sig", 3);
    std::string text = takeText(p.toString(nullptr));
    char* unixOnly[] = {(char*)"unix", nullptr};
    char login[32], pw[32], svc[32];
    EXPECT_EQ(p.getBestNativeLogin(unixOnly, nullptr, login, sizeof login, pw, sizeof pw, svc, sizeof svc, nullptr, 0),
              0);
    EXPECT_STREQ(pw, "nativePw1");  // the protocol still carries it
    _debug_security = saved;
    std::string logged = cap.text();
    // These two checks show that the trace output was really captured. Without them an empty log
    // would pass the password checks below.
    EXPECT_TRUE(cap.contains("Created a new principal"));
    EXPECT_TRUE(cap.contains("getBestNativeIdentity: returning success!"));
    EXPECT_NE(text.find("alice@qib-drel/u"), std::string::npos);
    EXPECT_EQ(text.substr(0, 5), "{dom,");
    // One password from the login section, one from the product section and both native ones.
    for (const char* secret : {"lpw", "s3cretQ", "nativePw1", "nativePw2"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
    Principal empty;
    // Fields that were never set print as empty text.
    EXPECT_EQ(takeText(empty.toString(nullptr)), "{, , }");
}

TEST(PrincipalCodec, RoundTripAndMissingSignature) {
    Principal p(kFullName, "dom", "sig", 77);
    // The same record must survive a round trip under either object id.
    for (int id : {OBJ_PRINCIPAL_ID, OBJ_PRINCIPAL_ALT_ID}) {
        auto back = recordRoundTrip<Principal>(id, &p);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->name, kFullName);
        EXPECT_STREQ(back->domain, "dom");
        EXPECT_STREQ(back->signature, "sig");
        EXPECT_EQ(back->session, 77);
    }
    // The messages below are put together by hand, so the translators are registered here before
    // readObject needs them.
    registerRecordXlators();
    Message m(1);
    m.writeObjectHeader(OBJ_PRINCIPAL_ALT_ID);
    // Field 4 is never written. The record is still readable, and the signature becomes "PV", the
    // same default as for a certificate without one.
    m.writeStringField(1, "n");
    m.writeStringField(2, "d");
    m.writeInt32Field(3, 5);
    m.writeObjectTrailer();
    m.switchToRead();
    Translatable* t = nullptr;
    ASSERT_EQ(m.readObject(OBJ_PRINCIPAL_ALT_ID, &t), 0);
    std::unique_ptr<Principal> got(static_cast<Principal*>(t));
    EXPECT_STREQ(got->signature, "PV");

    // Field 2, the domain, is left out here. Unlike the signature it has no default, so reading
    // must fail and hand back no object.
    Message bad(1);
    bad.writeObjectHeader(OBJ_PRINCIPAL_ALT_ID);
    bad.writeStringField(1, "n");
    bad.writeInt32Field(3, 5);
    bad.writeObjectTrailer();
    bad.switchToRead();
    // t still points to the principal owned by got, so it is cleared to make the null check below
    // meaningful.
    t = nullptr;
    EXPECT_NE(bad.readObject(OBJ_PRINCIPAL_ALT_ID, &t), 0);
    EXPECT_EQ(t, nullptr);
}

TEST(PrincipalCodec, ServerPrincipalHook) {
    // With no hook installed a principal is still returned, but it has no name. The temporary
    // unique_ptr frees it at the end of the statement.
    EXPECT_EQ(std::unique_ptr<Principal>(Principal::createServerPrincipal())->name, nullptr);
    _makeServerPrincipal = []() { return new Principal(kServerName, "dom", "sig", 1); };
    std::unique_ptr<Principal> p(Principal::createServerPrincipal());
    // The hook is global, so it is removed as soon as the principal exists, to keep it from
    // affecting later tests.
    _makeServerPrincipal = nullptr;
    EXPECT_STREQ(p->name, kServerName);
}

}  // namespace
