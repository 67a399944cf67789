#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "server/qibrane.h"
#include "server/tests/cert_pair.h"

namespace {

struct Pair : CertPair {
    ~Pair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void save(const std::string& path, X509* c) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, c);
    fclose(f);
}

// Two domains' CAs, a second (newer) CA of the first domain, and an agent certificate that does not
// belong in the directory of domain servers.
class DomainServers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        a = new Pair;
        makeCert(*a, "ServerCert", "a.example", nullptr, -7200, true);
        aNew = new Pair;
        makeCert(*aNew, "ServerCert", "a.example", nullptr, -60, true);
        b = new Pair;
        makeCert(*b, "ServerCert", "b.example", nullptr, -60, true);
        agent = new Pair;
        makeCert(*agent, "AgentCert", "agent-1", nullptr, -60, false);
        client = new Pair;
        makeCert(*client, "LoginCert", "alice", a, -60, false);
    }
    static void TearDownTestSuite() {
        delete a;
        delete aNew;
        delete b;
        delete agent;
        delete client;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/qibkeysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/security").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/security/servers").c_str(), 0700), 0);
        snprintf(q._installDir, sizeof q._installDir, "%s", dir.c_str());
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    void put(const char* name, const Pair* p) { save(dir + "/security/servers/" + name, p->cert); }

    static Pair *a, *aNew, *b, *agent, *client;
    std::string dir;
    Qibrane q;
};
Pair *DomainServers::a, *DomainServers::aNew, *DomainServers::b, *DomainServers::agent,
    *DomainServers::client;

TEST_F(DomainServers, AgentCertificatesAreNotTrusted) {
    put("a.pem", a);
    put("agent.pem", agent);
    put("x", b);  // shorter than five characters: not read
    q.loadServerCerts();
    int n = 0;
    for (Qibrane::DomainCert* e = q._domainCerts; e; e = e->next) {
        n++;
        EXPECT_STREQ(e->domain, "a.example");
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(q.findCert("b.example"), nullptr);
}

TEST_F(DomainServers, NewestCertificateOfADomainWins) {
    put("a-new.pem", aNew);
    put("a-old.pem", a);
    put("b.pem", b);
    q.loadServerCerts();
    X509* found = q.findCert("a.example");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(X509_cmp(found, aNew->cert), 0);
    X509_free(found);
}

TEST_F(DomainServers, ClientCertificateChecksTheNamedDomainOnly) {
    EXPECT_FALSE(q.isValidClientCert(nullptr, client->cert));  // no store yet
    put("a.pem", a);
    put("b.pem", b);
    q.loadServerCerts();
    EXPECT_TRUE(q.isValidClientCert(nullptr, client->cert));
    EXPECT_TRUE(q.isValidClientCert("a.example", client->cert));
    EXPECT_FALSE(q.isValidClientCert("b.example", client->cert));
    EXPECT_FALSE(q.isValidClientCert("c.example", client->cert));
    EXPECT_FALSE(q.isValidClientCert(nullptr, agent->cert));
    EXPECT_FALSE(q.isValidClientCert(nullptr, nullptr));
}

}  // namespace
