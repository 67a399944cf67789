// Logins against a scripted login service: the granted login with its directory and progress texts,
// refusals, silence, the other request forms, and trust anchors that keep passwords from stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory/tests/authpeer_fixture.h"
#include "directory/dir.h"
#include "directory/login.h"
#include "directory/principal.h"
#include "directory/secobj.h"

namespace {

struct Update {
    std::string text;
    bool isError;
    bool isDone;
};

// Keeps the progress calls in the order they arrive, so a test can compare the whole sequence
// through texts() or look at the last call alone.
class Recorder : public AuthListener {
public:
    void authUpdate(const char* text, bool isError, bool isDone) override {
        // The text is copied, so the record does not depend on the caller's buffer after the call.
        // Null is stored as empty, since a std::string must not be built from a null pointer.
        updates.push_back({text ? text : "", isError, isDone});
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const Update& u : updates) t.push_back(u.text);
        return t;
    }
    std::vector<Update> updates;
};

// The name put into the granted certificate. It is not the bare user that was typed: the principal
// keeps it whole, and getLoginUser yields "alice" from it.
const char* kName = "1`alice,,`Administrator@qib-drel/u";

struct PasswordRequest {
    std::string user, password, pem, domain;
    bool ok = false;
};

// Reads the fields in wire order: user, password, public key, domain. The first failed read stops
// the chain, so ok is true only when all four were read, and fields not reached stay empty.
PasswordRequest readPasswordRequest(Message* m) {
    PasswordRequest r;
    char *u = nullptr, *p = nullptr, *d = nullptr, *k = nullptr;
    size_t kl = 0;
    r.ok = m->readString(u) == 0 && m->readString(p) == 0 && m->readBytes(kl, k) == 0 && m->readString(d) == 0;
    if (u) r.user = u;
    if (p) r.password = p;
    // The key arrives as counted bytes, so its length is used rather than a terminator.
    if (k) r.pem.assign(k, kl);
    if (d) r.domain = d;
    MessageBase::freeString(u);
    MessageBase::freeString(p);
    MessageBase::freeString(d);
    MessageBase::freeBytes(k);
    return r;
}

// A granted reply is code 0 followed by the certificate. It is issued for the key the client sent,
// without which the client's private key would not match it.
Message* grant(const std::string& pem) {
    std::string cert = issueLoginCert(pem, kName);
    Message* r = new Message(1);
    r->writeInt32(0);
    r->writeBytes(cert.size(), cert.data());
    return r;
}

// The reply ends after the code. With code 0 that makes a grant lacking its certificate, which the
// broken-reply cases use.
Message* refuse(int code) {
    Message* r = new Message(1);
    r->writeInt32(code);
    return r;
}

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer = AuthPeer::make();
        // The wait is a global shared by all tests, so it is saved here and restored in TearDown
        // even when a test shortened it and then failed.
        saved = _loginWaitMs;
    }
    void TearDown() override {
        peer->retire();
        _loginWaitMs = saved;
    }
    AuthPeer* peer;
    int saved;
};

TEST_F(LoginTest, PasswordLoginStartsADirectoryAsTheCertifiedPrincipal) {
    PasswordRequest seen;
    // The script writes into locals by reference, so they are declared before it and outlive the
    // login call that triggers it.
    peer->setScript([&](Connection*, Message* m) {
        seen = readPasswordRequest(m);
        return grant(seen.pem);
    });
    Recorder rec;
    int err = -1;
    Directory* d = Directory::authenticate("east", "127.0.0.1", peer->port(), "alice", "s3cret", &rec, &err);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, err);
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ("alice", seen.user);
    EXPECT_EQ("s3cret", seen.password);
    EXPECT_EQ("east", seen.domain);
    // Position 0 means the field begins with the public key header; a missing header gives npos
    // and fails too.
    EXPECT_EQ(0u, seen.pem.find("-----BEGIN PUBLIC KEY-----"));
    ASSERT_NE(nullptr, d->principal);
    EXPECT_STREQ(kName, d->principal->name);
    char user[81];
    ASSERT_EQ(0, d->principal->getLoginUser(user, sizeof user));
    EXPECT_STREQ("alice", user);
    // The directory holds the key the certificate was issued for.
    ASSERT_NE(nullptr, d->cert);
    EXPECT_EQ(1, X509_check_private_key(d->cert, d->key));
    // The comparison is exact: a missing, repeated or reordered progress text fails, not just a
    // wrong one.
    std::vector<std::string> want = {"Generating keys", "Connecting", "Authenticating", "Starting directory service",
                                     "Login successful"};
    EXPECT_EQ(want, rec.texts());
    EXPECT_TRUE(rec.updates.back().isDone);
    EXPECT_FALSE(rec.updates.back().isError);
    Directory::dispose(d);
}

TEST_F(LoginTest, RefusalsReportTheServersCode) {
    for (int code : {20, 23, 32}) {
        SCOPED_TRACE(code);
        // Installed anew on each turn because it captures that turn's code by reference.
        peer->setScript([&](Connection*, Message*) { return refuse(code); });
        Recorder rec;
        int err = -1;
        EXPECT_EQ(nullptr, Directory::authenticate("west", "127.0.0.1", peer->port(), "bob", "x", &rec, &err));
        EXPECT_EQ(code, err);
        // Stops here when nothing was recorded, since back() on an empty vector is undefined.
        ASSERT_FALSE(rec.updates.empty());
        EXPECT_EQ("Unable to connect", rec.updates.back().text);
        EXPECT_TRUE(rec.updates.back().isError);
        EXPECT_TRUE(rec.updates.back().isDone);
    }
}

TEST_F(LoginTest, BrokenRepliesAndSilence) {
    struct Case {
        const char* what;
        // Builds the reply when the request arrives; a null result makes the peer stay silent.
        std::function<Message*()> reply;
        int err;
        const char* lastText;
    } cases[] = {
        {"no certificate bytes", [] { return refuse(0); }, 14, "Unable to connect"},
        {"certificate that does not parse",
         [] {
             Message* r = new Message(1);
             r->writeInt32(0);
             r->writeBytes(5, "junk!");
             return r;
         },
         20, "Authentication failure"},
        {"silent server", [] { return (Message*)nullptr; }, 19, "Connection timeout"},
    };
    // Short enough for the silent case to end soon, and the floor that case's elapsed time is
    // checked against.
    _loginWaitMs = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer->setScript([&](Connection*, Message*) { return c.reply(); });
        Recorder rec;
        int err = -1;
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(nullptr, Directory::authenticate("east", "127.0.0.1", peer->port(), "alice", "pw", &rec, &err));
        EXPECT_EQ(c.err, err);
        ASSERT_FALSE(rec.updates.empty());
        EXPECT_EQ(c.lastText, rec.updates.back().text);
        EXPECT_TRUE(rec.updates.back().isError);
        // Only a lower bound is checked. The clock starts before the call, so key generation and
        // connecting can only lengthen the measured time; less than 1500 ms would mean the login
        // gave up before its wait ran out.
        if (c.err == 19) {
            EXPECT_GE(qib_monotonic_ms() - t0, 1500);
        }
    }
}

TEST_F(LoginTest, UnreachableServiceIsError11) {
    std::string port = freePort();
    int err = -1;
    EXPECT_EQ(nullptr, Directory::authenticate("east", "127.0.0.1", port.c_str(), "alice", "pw", nullptr, &err));
    EXPECT_EQ(11, err);
}

TEST_F(LoginTest, SecurityObjectAndKeyChainForms) {
    {
        SCOPED_TRACE("security object");
        std::string user, domain, pem;
        bool gotObject = false;
        peer->setScript([&](Connection*, Message* m) {
            // EXPECT rather than ASSERT: a fatal assertion returns void, which does not compile in
            // a lambda that returns a message.
            EXPECT_EQ(4, m->type);
            char *u = nullptr, *d = nullptr, *k = nullptr;
            size_t kl = 0;
            Translatable* so = nullptr;
            // Here the key comes before the domain and the object last, unlike the password form.
            // gotObject is set only when every field was read and the object is not null.
            if (m->readString(u) == 0 && m->readBytes(kl, k) == 0 && m->readString(d) == 0 &&
                m->readObject(OBJ_SECURITYOBJECT_ID, &so) == 0 && so) {
                user = u;
                domain = d;
                pem.assign(k, kl);
                gotObject = true;
            }
            MessageBase::freeString(u);
            MessageBase::freeString(d);
            MessageBase::freeBytes(k);
            delete so;
            return grant(pem);
        });
        SecurityObject so;
        ASSERT_EQ(0, so.setPassword(serverIdentity().key, "sealed"));
        int err = -1;
        Directory* d = Directory::authenticate("east", "127.0.0.1", peer->port(), "carol", &so, nullptr, &err);
        ASSERT_NE(nullptr, d) << err;
        EXPECT_TRUE(gotObject);
        EXPECT_EQ("carol", user);
        EXPECT_EQ("east", domain);
        Directory::dispose(d);
    }
    {
        SCOPED_TRACE("key chain");
        std::string pem;
        std::string text1;
        peer->setScript([&](Connection*, Message* m) {
            EXPECT_EQ(2, m->type);
            Translatable* ch = nullptr;
            char* k = nullptr;
            size_t kl = 0;
            // This form carries the challenge first and then the key; the script reads no user or
            // domain.
            if (m->readObject(OBJ_EMBDEVICECHALLENGE_ID, &ch) == 0 && ch && m->readBytes(kl, k) == 0) {
                pem.assign(k, kl);
                text1 = static_cast<EmbDeviceChallenge*>(ch)->texts[0];
            }
            MessageBase::freeBytes(k);
            delete ch;
            return grant(pem);
        });
        EmbDeviceChallenge ch("t1", "t2", "t3", "t4", "t5");
        Recorder rec;
        int err = -1;
        Directory* d = Directory::authenticateViaKeyChain("east", "127.0.0.1", peer->port(), &ch, &rec, &err);
        ASSERT_NE(nullptr, d) << err;
        EXPECT_EQ("t1", text1);
        // Unlike a password login, a key chain login succeeds without reporting this text.
        for (const Update& u : rec.updates) EXPECT_NE("Login successful", u.text);
        Directory::dispose(d);
    }
    {
        SCOPED_TRACE("challenge of another kind");
        Challenge other(7);
        // The earlier blocks already connected to this peer, so the count is compared with its
        // value now, not with zero.
        int before = peer->connections();
        int err = -1;
        EXPECT_EQ(nullptr, Directory::authenticateViaKeyChain("east", "127.0.0.1", peer->port(), &other, nullptr, &err));
        EXPECT_EQ(24, err);
        EXPECT_EQ(before, peer->connections());
    }
}

TEST_F(LoginTest, SshProofWithoutHostKeyFailsBeforeConnecting) {
    // With a host key present the proof could be made and error 66 would not be the expected
    // result, so the test applies only to hosts without one.
    if (access("/etc/ssh/ssh_host_rsa_key.pub", F_OK) == 0) GTEST_SKIP() << "this host has an ssh host key";
    int before = peer->connections();
    int err = -1;
    EXPECT_EQ(nullptr, Directory::authenticateUsingSsh("east", "127.0.0.1", peer->port(), "a", "b", nullptr, &err));
    EXPECT_EQ(66, err);
    EXPECT_EQ(nullptr,
              Directory::authenticate("east", "127.0.0.1", peer->port(), true, "alice", "pw", nullptr, &err));
    EXPECT_EQ(66, err);
    EXPECT_EQ(before, peer->connections());
}

TEST_F(LoginTest, TrustAnchorKeepsThePasswordFromAStandIn) {
    // Set as soon as any request reaches the script, so false after the first attempt shows that
    // the login stopped before sending its password.
    bool sawRequest = false;
    peer->setScript([&](Connection*, Message* m) {
        sawRequest = true;
        return grant(readPasswordRequest(m).pem);
    });
    TestIdentity other("someone-else");
    // The anchor is set per host and does not match the certificate the peer presents, so the
    // connection fails with 11, the same code as an unreachable service.
    setLoginTrustAnchor("127.0.0.1", other.cert);
    int err = -1;
    EXPECT_EQ(nullptr, Directory::authenticate("east", "127.0.0.1", peer->port(), "alice", "pw", nullptr, &err));
    EXPECT_EQ(11, err);
    EXPECT_FALSE(sawRequest) << "the password went to an unverified server";

    // Same peer and script, now with the matching anchor: success here shows that the mismatch
    // alone caused the first failure.
    setLoginTrustAnchor("127.0.0.1", serverIdentity().cert);
    Directory* d = Directory::authenticate("east", "127.0.0.1", peer->port(), "alice", "pw", nullptr, &err);
    // Cleared before the assertion below, which leaves the test on failure and would otherwise let
    // the anchor affect later logins to this host.
    setLoginTrustAnchor("127.0.0.1", nullptr);
    ASSERT_NE(nullptr, d) << err;
    EXPECT_TRUE(sawRequest);
    Directory::dispose(d);
}

}  // namespace
