#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "server/qibrane.h"
#include "server/tests/cert_pair.h"
#include "tests/support/fdlimit.h"
#include "tests/support/testchild.h"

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

// A whole agent key set, made once by the daemon's own code, copied into a fresh install folder per
// case.
class AgentKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qibagentkeysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        made = new std::string(tmpl);
        Qibrane maker;
        snprintf(maker._installDir, sizeof maker._installDir, "%s", made->c_str());
        snprintf(maker._agentId, sizeof maker._agentId, "%s", kId);
        maker.checkAgentKeys();
        for (const char* f : kFiles) ASSERT_FALSE(slurp(*made + "/security/" + f).empty()) << f;
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(system(("rm -rf '" + *made + "'").c_str()), 0);
        delete made;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/qibkeysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sec = dir + "/security/";
        ASSERT_EQ(mkdir(sec.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((sec + "servers").c_str(), 0700), 0);
        for (const char* f : kFiles) put(f, slurp(*made + "/security/" + f));
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put(const char* name, const std::string& text) {
        std::ofstream(sec + name, std::ios::binary | std::ios::trunc) << text;
    }

    static constexpr const char* kId = "0123abcd-4567-89ab-cdef-0123456789ab";
    static constexpr const char* kFiles[3] = {"agent-cert.pem", "agent-priv-key.pem", "agent-pub-key.pem"};
    static std::string* made;
    std::string dir, sec;
};
std::string* AgentKeys::made;
constexpr const char* AgentKeys::kFiles[3];

// The agent's keys are its identity towards its peers: only a set that is missing (or whose
// certificate is damaged) is made anew. A file that cannot be read for a moment stops the start with
// the code of one that may pass, a link at a key's name is refused and not followed, and either way
// the files stay as they were, byte for byte.
TEST_F(AgentKeys, OnlyAMissingSetIsMadeAnew) {
    enum Put { NOTHING, NO_DESCRIPTORS, MISSING, PRIVATE_LINK, PUBLIC_LINK, PRIVATE_DAMAGED };
    struct Case {
        const char* what;
        Put put;
        int code;
        bool kept;         // the three files hold what they held
        const char* said;  // on standard error, after the security folder's path; "" for nothing
    } cases[] = {
        {"a whole set", NOTHING, 0, true, ""},
        {"out of descriptors", NO_DESCRIPTORS, Qibrane::kExitPassing, true,
         "agent-cert.pem: Too many open files"},
        {"a missing set", MISSING, 0, false, ""},
        {"a link at the private key's name", PRIVATE_LINK, Qibrane::kExitRefused, true,
         "agent-priv-key.pem is missing or damaged"},
        {"a link at the public key's name", PUBLIC_LINK, Qibrane::kExitRefused, true,
         "agent-pub-key.pem is missing or damaged"},
        {"a damaged private key", PRIVATE_DAMAGED, Qibrane::kExitRefused, false,
         "agent-priv-key.pem is missing or damaged"},
    };
    std::string saidPath = dir + "/said", aside = dir + "/aside.pem";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : kFiles) {
            unlink((sec + f).c_str());
            put(f, slurp(*made + "/security/" + f));
        }
        unlink(aside.c_str());
        const char* linked = c.put == PRIVATE_LINK ? "agent-priv-key.pem" : c.put == PUBLIC_LINK ? "agent-pub-key.pem" : nullptr;
        if (linked) {
            // What the link names would pass every check: following it would take it as the key.
            ASSERT_EQ(rename((sec + linked).c_str(), aside.c_str()), 0);
            ASSERT_EQ(symlink(aside.c_str(), (sec + linked).c_str()), 0);
        }
        if (c.put == MISSING) {
            for (const char* f : kFiles) ASSERT_EQ(unlink((sec + f).c_str()), 0);
        }
        if (c.put == PRIVATE_DAMAGED) put("agent-priv-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
        pid_t pid = fork();
        if (pid == 0) {
            if (testchild::reportTo(saidPath) != 0) _exit(99);
            // Three free: enough for the log and for writing a file whole (its folder and the
            // temporary), not for the walk to a key, which holds every folder on its way.
            if (c.put == NO_DESCRIPTORS && fdlimit::leaveFree(3) != 0) _exit(96);
            Qibrane q;
            snprintf(q._installDir, sizeof q._installDir, "%s", dir.c_str());
            snprintf(q._agentId, sizeof q._agentId, "%s", kId);
            q.checkAgentKeys();
            _exit(q.agentCert() && q.agentKey() && q.agentPubKeyText() ? 0 : 97);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.code) << slurp(saidPath);
        if (c.said[0]) {
            EXPECT_NE(slurp(saidPath).find(sec + c.said), std::string::npos) << slurp(saidPath);
        }
        for (const char* f : kFiles) {
            std::string was = slurp(*made + "/security/" + f);
            if (linked && strcmp(f, linked) == 0) {
                struct stat ls;
                ASSERT_EQ(lstat((sec + f).c_str(), &ls), 0);
                EXPECT_TRUE(S_ISLNK(ls.st_mode)) << f;
                EXPECT_EQ(slurp(aside), was) << f;
            } else if (c.kept || (c.put == PRIVATE_DAMAGED && strcmp(f, "agent-priv-key.pem") != 0)) {
                EXPECT_EQ(slurp(sec + f), was) << f;
            } else if (c.put == MISSING) {
                EXPECT_FALSE(slurp(sec + f).empty()) << f;
                EXPECT_NE(slurp(sec + f), was) << f;
            }
        }
    }
}

}  // namespace
