// Which message-bus connections a running daemon keeps, tried from this process with real TLS.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <signal.h>

#include <memory>

#include "runtime/coms.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

// Uses a fresh delayed event as a marker: releases it, then polls by its id until the lookup gives
// NULL, for at most 10 seconds. attempt() calls this after each connection, before the next one
// starts.
void drainComs() {
    DelayedEvent* e = new DelayedEvent(NULL);
    // The id is read while this function still holds the event; after the release the pointer must
    // not be used, so the polling goes by id alone.
    long long id = e->id;
    Connection::releaseDelayedEvent(e);
    waitFor(
        [&] {
            DelayedEvent* d = DelayedEvent::lockById(id);
            if (d == NULL) return true;
            // A successful lookup hands back a held event, so each poll gives it up again before
            // the next try.
            d->release();
            return false;
        },
        10000);
}

// Adds the agent-id extension as the daemon writes it: a DER UTF8String under 1.1.1.3.
void addAgentId(X509* cert, const char* id) {
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    // Length -1 makes OpenSSL measure id with strlen, so id must be a terminated string and not
    // NULL; makeCert checks for NULL.
    ASN1_STRING_set(s, id, -1);
    unsigned char* der = nullptr;
    // With der NULL, the encoder allocates the buffer itself and returns its length, hence the
    // OPENSSL_free below.
    int n = i2d_ASN1_UTF8STRING(s, &der);
    // An extension's value is an octet string wrapping the encoding. For "ec-agent-id", 11
    // characters, it holds 13 bytes: tag 0x0C, length 0x0B, then the text.
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oct, der, n);
    // The 1 accepts only the dotted numeric form, so no registered name is looked up.
    ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, oct);
    // The certificate stores its own copy, appended last because of -1, so ext is still freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(oct);
    OPENSSL_free(der);
    ASN1_UTF8STRING_free(s);
}

// A certificate for key, signed by signer (self-signed when NULL) with an optional agent id.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* signerCert, EVP_PKEY* signerKey, const char* agentId) {
    X509* c = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 4242);
    // Valid from a minute ago until a day ahead, so a small clock difference does not make it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)"LoginCert", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_subject_name(c, n);
    // Both name setters copy, so n can be freed right after. Without a signer the issuer equals
    // the subject.
    X509_set_issuer_name(c, signerCert ? X509_get_subject_name(signerCert) : n);
    X509_NAME_free(n);
    X509_set_pubkey(c, key);
    // Must come before X509_sign: the signature covers the extensions, and a later change would
    // invalidate it.
    if (agentId) addAgentId(c, agentId);
    X509_sign(c, signerKey ? signerKey : key, EVP_sha256());
    return c;
}

// One client attempt: "kept" when the daemon accepted the connection, "refused" when it was ended
// before that.
std::string attempt(const std::string& port, int type, X509* cert, EVP_PKEY* key) {
    RecordingListener rec;
    Connection* c = Connection::create("127.0.0.1", port.c_str(), cert, key, type);
    // Set before connect() so that no outcome is missed. rec is declared before c and outlives
    // both destroy and the drain.
    c->_listener = &rec;
    c->connect();
    bool done = waitFor(
        [&] { return rec.count("complete") + rec.count("noconnect") + rec.count("lost") > 0; }, 15000);
    // "complete" wins over a later "lost": counts of 1 and 1 give "kept". A "timeout" equals
    // neither expected result, so a silent daemon fails the test instead of passing as a refusal.
    std::string what = !done ? "timeout" : rec.count("complete") ? "kept" : "refused";
    Connection::destroy(c);
    drainComs();
    return what;
}

// Owns both pointers. The free functions accept NULL, so a half-filled one can be deleted; a copy
// would free them twice.
struct Identity {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The identities are made once for the suite, as generating RSA keys is slow, and the tests only
// read them.
class Routing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One primary server's CA from the cached identity signs the directory client's certificate.
        Tree probe;
        std::string sec = probe.install + "/security/";
        FILE* f = fopen((sec + e2e::kDomain + "-cert.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* caCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        f = fopen((sec + e2e::kDomain + "-priv-key.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* caKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_TRUE(caCert && caKey);

        client = new Identity;
        client->key = EVP_RSA_gen(2048);
        client->cert = makeCert(client->key, "tester", caCert, caKey, nullptr);
        foreign = new Identity;
        foreign->key = EVP_RSA_gen(2048);
        // The foreign client has the same subject as the accepted one; only its issuer differs, a
        // CA made up here. One key serves as both CA and client key, so the signature still
        // verifies against otherCa.
        X509* otherCa = makeCert(foreign->key, "other-ca", nullptr, nullptr, nullptr);
        foreign->cert = makeCert(foreign->key, "tester", otherCa, foreign->key, nullptr);
        // makeCert took only the name from otherCa, so it can go at once.
        X509_free(otherCa);
        agentNoId = new Identity;
        agentNoId->key = EVP_RSA_gen(2048);
        agentNoId->cert = makeCert(agentNoId->key, "agent", nullptr, nullptr, nullptr);
        unknownAgent = new Identity;
        unknownAgent->key = EVP_RSA_gen(2048);
        // Differs from agentNoId, apart from the key, just in carrying an id, which takes the
        // daemon past the missing-extension refusal.
        unknownAgent->cert = makeCert(unknownAgent->key, "agent", nullptr, nullptr, "no-such-agent-id");
        ecAgent = new Identity;
        ecAgent->key = EVP_EC_gen("P-256");
        ecAgent->cert = makeCert(ecAgent->key, "agent", nullptr, nullptr, "ec-agent-id");
        X509_free(caCert);
        EVP_PKEY_free(caKey);
    }
    static void TearDownTestSuite() {
        delete client;
        delete foreign;
        delete agentNoId;
        delete unknownAgent;
        delete ecAgent;
    }

    static Identity* client;
    static Identity* foreign;
    static Identity* agentNoId;
    static Identity* unknownAgent;
    static Identity* ecAgent;
};

Identity* Routing::client;
Identity* Routing::foreign;
Identity* Routing::agentNoId;
Identity* Routing::unknownAgent;
Identity* Routing::ecAgent;

TEST_F(Routing, NotReadyRefusesEveryConnectionSilently) {
    Tree t;
    t.writePrimaryConf();  // no server side: nothing calls setReady
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady()) << d.output();
    // The same identity is kept by the ready daemon in the next test, so the refusal here does not
    // come from the certificate.
    EXPECT_EQ(attempt(t.dirPort, CT_DIRECTORY, client->cert, client->key), "refused");
    EXPECT_EQ(attempt(t.dirPort, CT_LOGIN, nullptr, nullptr), "refused");
    EXPECT_EQ(attempt(t.dirPort, 447, nullptr, nullptr), "refused");
    std::string out = d.output();
    // These texts belong to refusals and checks a ready daemon logs; their absence shows the
    // connection ended before any of them.
    EXPECT_EQ(out.find("Unwelcome connection"), std::string::npos) << out;
    EXPECT_EQ(out.find("does not map to any server module"), std::string::npos) << out;
    EXPECT_EQ(out.find("Certificate validation"), std::string::npos) << out;
    EXPECT_EQ(e2e::exitCode(d.stop(SIGTERM)), 0);
}

TEST_F(Routing, ReadyPrimaryKeepsOrRefusesByType) {
    Tree t;
    t.writePrimaryConf();
    t.addModule("testsrv", "server", "module-name: testsrv\n");
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady()) << d.output();

    struct Case {
        const char* what;
        int type;
        // NULL connects without a client certificate.
        Identity* id;
        const char* result;
        const char* line;  // logged by the daemon, or NULL
    } cases[] = {
        {"type 0", 0, nullptr, "refused", "Connection type key does not map to any server module"},
        {"type 447", 447, nullptr, "refused", "Connection type key does not map to any server module"},
        {"standby", CT_HA_STANDBY, nullptr, "refused",
         "No HA manager. Agent is probably not configured for HA."},
        {"foreign directory client", CT_DIRECTORY, foreign, "refused",
         "127.0.0.1: Unwelcome connection.  Certificate not valid for client connection."},
        {"directory client of the domain CA", CT_DIRECTORY, client, "kept",
         "Certificate validation: Succeeded"},
        {"call-home without agent id", CT_CALL_HOME, agentNoId, "refused",
         "127.0.0.1: Certificate did not contain agent extension. Not valid for this type of connection."},
        {"call-home with an EC key", CT_CALL_HOME, ecAgent, "refused",
         "127.0.0.1, peer did not present a valid certificate"},
        {"call-home of an unknown agent", CT_CALL_HOME, unknownAgent, "refused",
         "New connection calling home, agentid = no-such-agent-id"},
        {"login", CT_LOGIN, nullptr, "kept", nullptr},
        {"domain", CT_DOMAIN, nullptr, "kept", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attempt(t.dirPort, c.type, c.id ? c.id->cert : nullptr, c.id ? c.id->key : nullptr),
                  c.result)
            << c.what;
        if (c.line) {
            // The client can see the connection end before the daemon's line reaches the output,
            // so this waits up to 5 seconds.
            EXPECT_TRUE(d.waitFor(c.line, 5000)) << c.what << "\n" << d.output();
        }
    }
    EXPECT_NE(d.output().find("Certificate validation: Failed"), std::string::npos);
    EXPECT_EQ(e2e::exitCode(d.stop(SIGTERM)), 0);
}

}  // namespace
