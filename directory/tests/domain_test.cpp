// The domain client against a scripted domain service: exact request items, replies, refusals,
// silence, the certificate replacement reply, and the identification request's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/domain.h"
#include "directory/hooks.h"
#include "directory/tests/authpeer_fixture.h"
#include "tests/support/selfmade_cert.h"
#include "tests/support/waits.h"

namespace {

// Reads the items of a request as text: strings as they are, ints as "i:<n>", bytes as "b:<len>".
std::vector<std::string> items(Message* m, const char* shape) {
    // A read that fails adds "?" and goes on, so the list keeps one entry per letter of the shape
    // and a comparison shows which item was wrong. Reading consumes the message, so the letters
    // must follow the order of writing: "ss" on an add request gives {"root", "pw"}.
    std::vector<std::string> out;
    for (const char* s = shape; *s; s++) {
        if (*s == 'i') {
            int v = 0;
            out.push_back(m->readInt32(v) == 0 ? "i:" + std::to_string(v) : "?");
        } else if (*s == 's') {
            char* t = nullptr;
            out.push_back(m->readString(t) == 0 ? (t ? t : "<null>") : "?");
            MessageBase::freeString(t);
        } else {
            char* b = nullptr;
            size_t n = 0;
            // The bytes themselves go into the list, not their length. Passing n keeps zeros
            // inside the data, and lets the certificate item be compared with PEM text directly.
            out.push_back(m->readBytes(n, b) == 0 ? std::string(b ? b : "", n) : "?");
            MessageBase::freeBytes(b);
        }
    }
    return out;
}

Message* reply(int code, const char* text) {
    Message* r = new Message(0);
    r->writeInt32(code);
    if (text) r->writeString(text);
    return r;
}

std::string pemOf(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

TestIdentity& agent() {
    static TestIdentity* id = new TestIdentity("agent");
    return *id;
}

class DomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer = AuthPeer::make();
        // The waits are static members of Domain and outlast a test, so they are saved here and
        // put back in TearDown. 800 ms lets the silent service run into its timeout quickly.
        s = Domain::_shortWaitMs;
        l = Domain::_longWaitMs;
        Domain::_shortWaitMs = 800;
        Domain::_longWaitMs = 800;
    }
    void TearDown() override {
        peer->retire();
        Domain::_shortWaitMs = s;
        Domain::_longWaitMs = l;
        // These settings are static as well. UpgradeCertPresentsTheOldCertificate counts on
        // finding no old or new certificate set, so one left behind by another test would break
        // it.
        Domain::setDiscoverGroups(nullptr);
        Domain::setOldCertAndKey(nullptr, nullptr);
        Domain::setNewCert(nullptr);
        _domAuthCertUpdater = nullptr;
    }
    const char* port() { return peer->port(); }
    AuthPeer* peer;
    int s, l;
};

TEST_F(DomainTest, AddAndRemoveSendCredentialsAndReadTheReply) {
    std::vector<std::string> seen;
    int type = 0;
    peer->setScript([&](Connection*, Message* m) {
        type = m->type;
        seen = items(m, "ss");
        // Only type 1, the add request, gets a text, which ends up in value. The remove request,
        // type 2, gets the code alone and still has to succeed.
        return reply(0, m->type == 1 ? "east-key" : nullptr);
    });
    char value[DOMAIN_VALUE_MAX] = "", error[DOMAIN_ERROR_MAX] = "";
    EXPECT_EQ(0, Domain::add(agent().cert, agent().key, "127.0.0.1", port(), "root", "pw", value, error));
    EXPECT_EQ(1, type);
    EXPECT_EQ((std::vector<std::string>{"root", "pw"}), seen);
    EXPECT_STREQ("east-key", value);
    EXPECT_EQ(0, Domain::remove(agent().cert, agent().key, "127.0.0.1", port(), "root", "pw2", error));
    EXPECT_EQ(2, type);
    EXPECT_EQ((std::vector<std::string>{"root", "pw2"}), seen);
}

TEST_F(DomainTest, RefusalsSilenceAndUnreachableServices) {
    // The code is not the one the service sends: its reply carries 1, while the callers see 14.
    // Silence ends as 19 and a failed connect as 11. All three operations must agree on the code;
    // the text is compared for add alone.
    struct Case {
        const char* what;
        bool answer;
        bool unreachable;
        int code;
        const char* addError;
    } cases[] = {
        {"refused", true, false, 14, "Authentication Failure"},
        {"silent", false, false, 19, "Unable to perform domain operation: timeout"},
        {"unreachable", false, true, 11, "Unable to connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null from the script leaves the request unanswered, which makes the silent case. The
        // unreachable case does not depend on the script, as p then names a port other than the
        // peer's.
        peer->setScript([&](Connection*, Message*) { return c.answer ? reply(1, "Authentication Failure") : nullptr; });
        std::string p = c.unreachable ? freePort() : port();
        char value[DOMAIN_VALUE_MAX] = "", error[DOMAIN_ERROR_MAX] = "";
        EXPECT_EQ(c.code, Domain::add(agent().cert, agent().key, "127.0.0.1", p.c_str(), "root", "bad", value, error));
        EXPECT_STREQ(c.addError, error);
        EXPECT_STREQ("", value);
        error[0] = 0;
        EXPECT_EQ(c.code, Domain::remove(agent().cert, agent().key, "127.0.0.1", p.c_str(), "root", "bad", error));
        EXPECT_EQ(c.code,
                  Domain::identify(agent().cert, agent().key, serverIdentity().cert, "east", "127.0.0.1", p.c_str(), 1,
                                   "asset-1", "agenthost", "14000", "14001", "desc", "agent-id"));
    }
}

TEST_F(DomainTest, LongRefusalTextsStayInsideTheBuffer) {
    std::string longText(3 * DOMAIN_ERROR_MAX, 'x');
    peer->setScript([&](Connection*, Message*) { return reply(1, longText.c_str()); });
    // The last 16 bytes are a guard. From a text three times too long, DOMAIN_ERROR_MAX - 1
    // characters and the terminator may be stored, so error[DOMAIN_ERROR_MAX], the first byte past
    // the size, must still be 'Z'.
    std::vector<char> error(DOMAIN_ERROR_MAX + 16, 'Z');
    EXPECT_EQ(14, Domain::remove(agent().cert, agent().key, "127.0.0.1", port(), "root", "pw", error.data()));
    EXPECT_EQ(size_t(DOMAIN_ERROR_MAX - 1), strlen(error.data()));
    EXPECT_EQ('Z', error[DOMAIN_ERROR_MAX]);
}

TEST_F(DomainTest, IdentifySendsItsItemsInTheAgreedOrder) {
    std::vector<std::string> seen;
    peer->setScript([&](Connection*, Message* m) {
        EXPECT_EQ(30, m->type);
        // The shape stands for ten items: the int, eight strings and the certificate's bytes. The
        // groups are no argument of identify; they come from setDiscoverGroups and travel between
        // the description and the agent id.
        seen = items(m, "issssssssb");
        return reply(0, nullptr);
    });
    Domain::setDiscoverGroups("g1,g2");
    EXPECT_EQ(0, Domain::identify(agent().cert, agent().key, serverIdentity().cert, "east", "127.0.0.1", port(), 1,
                                  "asset-1", "agenthost", "14000", "14001", "a host", "agent-id"));
    std::vector<std::string> want = {"i:1",   "east", "asset-1", "agenthost", "14000",
                                     "14001", "a host", "g1,g2",  "agent-id",  pemOf(serverIdentity().cert)};
    EXPECT_EQ(want, seen);
}

TEST_F(DomainTest, IdentifyRequestBytes) {
    // The service reads kind, domain, asset, then four strings, then groups, agent id and the
    // certificate by position; a change of order breaks every agent in the field.
    Domain::setDiscoverGroups("g");
    Message* m = Domain::makeIdentifyRequest(nullptr, "d", 0, "a", "h", "p", "f", "x", "i");
    std::vector<unsigned char> bytes;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) bytes.insert(bytes.end(), b->data, b->data + b->used);
    delete m;
    auto str = [](char c) { return std::vector<unsigned char>{6, 0, 0, 0, 1, (unsigned char)c}; };
    std::vector<unsigned char> want = {3, 0, 0, 0, 0, 0, 0, 0, 30, 2, 0, 0, 0, 0};
    for (char c : {'d', 'a', 'h', 'p', 'f', 'x', 'g', 'i'}) {
        auto s = str(c);
        want.insert(want.end(), s.begin(), s.end());
    }
    // A null certificate still gives an item, with no content, so the number and order of items
    // stay the same.
    want.insert(want.end(), {14, 0, 0, 0, 0});
    // The length leaves out the first 9 bytes. Here 14 + 8 * 6 + 5 = 67 bytes are expected in all,
    // so len is 58 and is stored high byte first in want[1] to want[4].
    uint32_t len = (uint32_t)(want.size() - 9);
    want[1] = len >> 24, want[2] = len >> 16, want[3] = len >> 8, want[4] = len & 0xff;
    EXPECT_EQ(want, bytes);
}

// A domain server's certificate "/O=DrelSoftware/OU=ServerCert/CN=<domain>", self-signed.
struct ServerPair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    explicit ServerPair(const char* domain) {
        key = EVP_RSA_gen(2048);
        cert = selfMadeServerCert(key, domain, 77);
    }
    ~ServerPair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

std::string signDer(X509* cert, EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // The first call, with no output buffer, gives the largest size the signature can have. The
    // second one signs and sets len to the real size, to which the string is then cut.
    EVP_DigestSign(ctx, nullptr, &len, der, (size_t)n);
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, (unsigned char*)&sig[0], &len, der, (size_t)n);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return sig;
}

TEST_F(DomainTest, ReplacedServerCertificateNeedsProofOfTheOldKeyAndEndsTheWait) {
    static std::string installed;
    _domAuthCertUpdater = [](X509* c) {
        installed = pemOf(c);
        return 0;
    };
    // stranger carries the same domain name as old but another key, so a check of the name alone
    // would accept its proof. other is vouched for by the right key and must fail on its domain.
    ServerPair old("east"), fresh("east"), other("west"), stranger("east");
    std::string freshPem = pemOf(fresh.cert), otherPem = pemOf(other.cert);
    struct Case {
        const char* what;
        std::string cert;
        bool withProof;
        std::string proof;
        bool installs;
    } cases[] = {
        {"no proof (an older server or a forger)", freshPem, false, "", false},
        {"proof by another key", freshPem, true, signDer(fresh.cert, stranger.key), false},
        {"proof of another certificate", freshPem, true, signDer(other.cert, old.key), false},
        {"another domain, proved", otherPem, true, signDer(other.cert, old.key), false},
        {"proved by the old key", freshPem, true, signDer(fresh.cert, old.key), true},
    };
    // The reply that never comes would be waited for this long; the bound tells the two apart on a
    // loaded machine too.
    const int bound = testwait::ms(10000);
    // A second wait for a reply would last twice the bound, so a call that ends below the bound
    // shows that the replacement reply itself ended it.
    Domain::_longWaitMs = 2 * bound;
    for (const Case& c : cases) {
        installed.clear();
        peer->setScript([&](Connection*, Message*) {
            Message* r = new Message(0);
            r->writeInt32(999);
            r->writeBytes(c.cert.size(), c.cert.data());
            if (c.withProof) r->writeBytes(c.proof.size(), c.proof.data());
            return r;
        });
        long long t0 = qib_monotonic_ms();
        int rc = Domain::identify(agent().cert, agent().key, old.cert, "east", "127.0.0.1", port(), 0, "asset-1",
                                  "h", "14000", "14001", "d", "id");
        // The result is 19 even when the certificate is installed, the same code as for a timeout.
        // What tells the cases apart is installed.
        EXPECT_EQ(19, rc) << c.what;
        EXPECT_LT(qib_monotonic_ms() - t0, bound) << "waited for a reply that never comes";
        EXPECT_EQ(c.installs ? c.cert : "", installed) << c.what;
    }
}

TEST_F(DomainTest, UpgradeCertPresentsTheOldCertificate) {
    int before = peer->connections();
    // With no old and new certificate set, the call gives null without connecting, which the
    // unchanged connection count shows.
    EXPECT_EQ(nullptr, Domain::upgradeCert("127.0.0.1", port()));
    EXPECT_EQ(before, peer->connections());

    TestIdentity oldId("old-domain"), newId("new-domain");
    std::vector<std::string> seen;
    std::string presented;
    peer->setScript([&](Connection* c, Message* m) {
        EXPECT_EQ(4, m->type);
        seen = items(m, "ss");
        if (c->_peerCert) presented = pemOf(c->_peerCert);
        return reply(0, "installed-key");
    });
    Domain::setOldCertAndKey(oldId.cert, oldId.key);
    Domain::setNewCert(newId.cert);
    EXPECT_TRUE(Domain::recentCertUpgrade());
    char* r = Domain::upgradeCert("127.0.0.1", port());
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("installed-key", r);
    // The returned text belongs to the caller and is released with free, not delete.
    free(r);
    EXPECT_EQ((std::vector<std::string>{pemOf(oldId.cert), pemOf(newId.cert)}), seen);
    EXPECT_EQ(pemOf(oldId.cert), presented);

    peer->setScript([&](Connection*, Message*) { return reply(5, "Domain not verified"); });
    EXPECT_EQ(nullptr, Domain::upgradeCert("127.0.0.1", port()));
}

}  // namespace
