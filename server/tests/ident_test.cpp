#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "directory/domain.h"
#include "runtime/event.h"
#include "runtime/message.h"
#include "runtime/tests/log_capture.h"
#include "server/domainserv.h"
#include "server/qibrane.h"
#include "tests/support/fdlimit.h"
#include "tests/support/fslog.h"
#include "tests/support/nostat.h"
#include "tests/support/testchild.h"
#include "tests/support/waits.h"

namespace {

struct Pair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    Pair(const char* ou, const char* cn) {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 5);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
        X509_set_subject_name(cert, n);
        X509_set_issuer_name(cert, n);
        X509_NAME_free(n);
        X509_set_pubkey(cert, key);
        Qibrane::addCertExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
        X509_sign(cert, key, EVP_sha256());
    }
    ~Pair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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

// One identification as the sender saw it.
struct Sent {
    std::string domain, host, port;
    int kind;
    std::vector<unsigned char> bytes;
};
std::vector<Sent> sent;
int sendResult = 0;

int fakeIdentify(X509*, EVP_PKEY*, X509* serverCert, const char* domain, const char* host, const char* port,
                 int discover, const char* asset, const char* agentHost, const char* agentPort,
                 const char* ftPort, const char* description, const char* agentId) {
    Message* m = Domain::makeIdentifyRequest(serverCert, domain, discover, asset, agentHost, agentPort,
                                             ftPort, description, agentId);
    Sent s{domain, host, port, discover, {}};
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next)
        s.bytes.insert(s.bytes.end(), b->data, b->data + b->used);
    delete m;
    sent.push_back(s);
    return sendResult;
}

// An install directory with an agent public key and a trusted domain server "lab".
class Ident : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new Pair("ServerCert", "lab");
        lab2 = new Pair("ServerCert", "lab");
    }
    static void TearDownTestSuite() {
        delete lab;
        delete lab2;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/qibidentXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkdir((dir + "/security").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/security/servers").c_str(), 0755), 0);
        std::ofstream(dir + "/security/agent-pub-key.pem") << "-----BEGIN PUBLIC KEY-----\nAGENTKEY\n"
                                                              "-----END PUBLIC KEY-----\n";
        snprintf(q._installDir, sizeof q._installDir, "%s", dir.c_str());
        snprintf(q._hostname, sizeof q._hostname, "agenthost");
        snprintf(q._agentId, sizeof q._agentId, "agent-id-1");
        snprintf(q._dirPort, sizeof q._dirPort, "24000");
        snprintf(q._ftPort, sizeof q._ftPort, "24001");
        q._agentPubKeyText = strdup("PUBKEY");
        sent.clear();
        sendResult = 0;
        savedSender = Qibrane::_identSender;
        Qibrane::_identSender = fakeIdentify;
    }
    void TearDown() override {
        Qibrane::_identSender = savedSender;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void add(const char* value, int kind = Qibrane::IDENT_UPDATE) {
        std::string v(value);
        q.addIdentList(kind, &v[0]);
    }
    int entries() {
        int n = 0;
        for (Qibrane::_Identify* e = q._identList; e; e = e->next) n++;
        return n;
    }

    static Pair* lab;
    static Pair* lab2;
    Qibrane q;
    std::string dir;
    decltype(Qibrane::_identSender) savedSender;
};
Pair* Ident::lab = nullptr;
Pair* Ident::lab2 = nullptr;

TEST_F(Ident, ListItemsNeedDomainHostAndPort) {
    struct Case {
        const char* value;
        int entries;
        bool error;
    } cases[] = {
        {"d1,h1,1;d2,h2", 1, true},    {"d1,h1,1;d2,h2,2", 2, false}, {"d1, h1, 1", 0, true},
        {"d1,h1,1 d2,h2,2", 2, false}, {"d1,h1;d2,h2,2", 0, true},    {"", 0, false},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        q.freeIdentList();
        add(c.value);
        EXPECT_EQ(entries(), c.entries) << c.value;
        EXPECT_EQ(cap.contains("Error: expected domain,host,port to be specified in 'update' or 'discover' "
                               "configuration"),
                  c.error)
            << c.value;
    }
    q.freeIdentList();
    add("d1,h1,1;d2,h2,2", Qibrane::IDENT_DISCOVER);
    ASSERT_EQ(entries(), 2);
    // Newest first.
    EXPECT_STREQ(q._identList->domain, "d2");
    EXPECT_STREQ(q._identList->host, "h2");
    EXPECT_STREQ(q._identList->port, "2");
    EXPECT_EQ(q._identList->kind, 1);
    EXPECT_STREQ(q._identList->next->domain, "d1");
}

TEST_F(Ident, IdentifyRequestCarriesTheValuesByPosition) {
    char pk[2048], err[64];
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    q._discoverName = strdup("web01");
    q._discoverDescription = strdup("rack 4");
    Domain::setDiscoverGroups(nullptr);
    add("lab,127.0.0.1,449", Qibrane::IDENT_DISCOVER);
    sendResult = 11;
    q.runIdent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, "127.0.0.1");
    EXPECT_EQ(sent[0].port, "449");
    EXPECT_EQ(sent[0].kind, 1);

    std::vector<unsigned char> want = {3, 0, 0, 0, 0, 0, 0, 0, 30, 2, 0, 0, 0, 1};
    auto str = [&](const std::string& s) {
        want.insert(want.end(), {6, 0, 0, (unsigned char)(s.size() >> 8), (unsigned char)s.size()});
        want.insert(want.end(), s.begin(), s.end());
    };
    // domain, asset, DIRPORT, FTPORT, description, public key, groups (none), agent id, certificate
    for (const char* s : {"lab", "web01", "24000", "24001", "rack 4", "PUBKEY"}) str(s);
    want.push_back(7);
    str("agent-id-1");
    std::string pem = pemOf(lab->cert);
    want.insert(want.end(), {14, 0, 0, (unsigned char)(pem.size() >> 8), (unsigned char)pem.size()});
    want.insert(want.end(), pem.begin(), pem.end());
    uint32_t len = (uint32_t)(want.size() - 9);
    want[1] = len >> 24, want[2] = len >> 16, want[3] = len >> 8, want[4] = len & 0xff;
    EXPECT_EQ(sent[0].bytes, want);
}

// The server's own answer turning the identification down (a directory error code, here 5).
TEST_F(Ident, ARefusingServerIsRetriedTwiceQuicklyThenAtTheRate) {
    char pk[2048], err[64];
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    add("lab,127.0.0.1,449", Qibrane::IDENT_DISCOVER);
    sendResult = 5;
    std::vector<int> delays;
    for (int i = 0; i < 3; i++) {
        q.runIdent();
        delays.push_back(q._identLastDelayMs);
    }
    EXPECT_EQ(delays, (std::vector<int>{2000, 2000, 120000}));
    EXPECT_EQ(sent.size(), 3u);
    // Not due again until the rate has passed since the last attempt.
    q.runIdent();
    EXPECT_EQ(sent.size(), 3u);
    q._identList->lastAttempt -= 119;
    q.runIdent();
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(q._identList->failures, 4);

    // An update that succeeds stays due at every rate pass.
    q.freeIdentList();
    add("lab,127.0.0.1,449", Qibrane::IDENT_UPDATE);
    sendResult = 0;
    q.runIdent();
    EXPECT_EQ(q._identLastDelayMs, 120000);
    EXPECT_FALSE(q._identList->done);
    EXPECT_EQ(q._identList->failures, 0);
}

// An identification that got no answer (its link not made, cut or closed before one came: 11; none in
// time: 19) is no refusal: it is tried again within seconds, at waits that grow to at most 30 s, each
// with a random part, and never moves the entry to the identification rate.
TEST_F(Ident, AnIdentificationCutBeforeAnyAnswerIsTriedAgainSoonNotAtTheRate) {
    char pk[2048], err[64];
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    for (int rc : {11, 19}) {
        SCOPED_TRACE(rc);
        q.freeIdentList();
        add("lab,127.0.0.1,449", Qibrane::IDENT_DISCOVER);
        sendResult = rc;
        size_t before = sent.size();
        std::vector<int> delays;
        for (int i = 0; i < 12; i++) {
            // Due again once its wait is over.
            q._identList->notBeforeMs = 0;
            q.runIdent();
            delays.push_back(q._identLastDelayMs);
        }
        EXPECT_EQ(sent.size(), before + 12);
        EXPECT_EQ(q._identList->failures, 0);
        // About a second, doubling, never more than 30 s; each between half its step and the step.
        for (int i = 0; i < 12; i++) {
            int step = std::min(1000 << std::min(i, 5), 30000);
            EXPECT_GE(delays[i], step / 2 + 5) << i;
            EXPECT_LE(delays[i], step + 5) << i;
        }
        // Not due before its wait is over.
        q.runIdent();
        EXPECT_EQ(sent.size(), before + 12);
        // An answer, here the server's no, ends the run: the next cut waits about a second again.
        sendResult = 5;
        q._identList->notBeforeMs = 0;
        q.runIdent();
        EXPECT_EQ(q._identList->cuts, 0);
    }
    // Waits drawn for many cuts of one step differ: agents cut together do not come back together.
    std::set<int> waits;
    for (int i = 0; i < 20; i++) waits.insert(Qibrane::cutRetryMs(3));
    EXPECT_GT(waits.size(), 5u);
}

TEST_F(Ident, EntriesThatCannotBeSentAreLoggedAtEveryPass) {
    char pk[2048], err[64];
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    q._serves = strdup("lab");
    add("lab,127.0.0.1,449;nocert,127.0.0.1,449", Qibrane::IDENT_DISCOVER);
    for (int pass = 0; pass < 2; pass++) {
        LogCapture cap;
        q.runIdent();
        EXPECT_TRUE(cap.contains("suppressed discover to same domain")) << pass;
        EXPECT_TRUE(cap.contains("Cannot send discovery for domain, nocert. No certificate is available"))
            << pass;
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(q._identList->failures, 3);
}

TEST_F(Ident, ALostServerIsIdentifiedAgainSoon) {
    add("lab,srv1,449;lab,srv2,449", Qibrane::IDENT_DISCOVER);
    for (Qibrane::_Identify* e = q._identList; e; e = e->next) e->done = true;
    LogCapture cap;
    q.notifyHostDisconnected("srv1");
    EXPECT_TRUE(cap.contains("Notify host disconnected: srv1"));
    EXPECT_EQ(q._identLastDelayMs, 5);
    for (Qibrane::_Identify* e = q._identList; e; e = e->next)
        EXPECT_EQ(e->done, strcmp(e->host, "srv2") == 0);
}

TEST_F(Ident, DomainsAreJoinedCheckedAndLeftByServerCertificate) {
    char pk[2048], err[64];
    std::string file = dir + "/security/servers/lab.pem";
    EXPECT_EQ(q.verifyDomain(lab->cert, pk), 1);
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(file), pemOf(lab->cert));
    EXPECT_EQ(std::string(pk), slurp(dir + "/security/agent-pub-key.pem"));
    X509* held = q.findCert("lab");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(X509_cmp(held, lab->cert), 0);
    X509_free(held);

    pk[0] = 0;
    EXPECT_EQ(q.verifyDomain(lab->cert, pk), 0);
    EXPECT_NE(std::string(pk).find("AGENTKEY"), std::string::npos);
    {
        LogCapture cap;
        EXPECT_EQ(q.verifyDomain(lab2->cert, pk), 1);
        EXPECT_TRUE(cap.contains("Existing cert and cert being verified are different"));
    }
    EXPECT_EQ(q.removeDomain(lab->cert), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(q.findCert("lab"), nullptr);
}

std::vector<std::string> namesIn(const std::string& d) {
    std::vector<std::string> v;
    if (DIR* dir = opendir(d.c_str())) {
        while (struct dirent* e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
        closedir(dir);
    }
    return v;
}

// A pid no process has: one that ran and was reaped.
pid_t deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int st = 0;
    waitpid(pid, &st, 0);
    return pid;
}

// Run again under the shim, killed at the rename that would make the joined domain's certificate:
// what it leaves is never trusted, and the administrator's leave removes it and answers so.
TEST_F(Ident, AJoinKilledAtItsRenameLeavesNothingTrustedAndTheLeaveRemovesIt) {
#ifndef QIB_KILLSHIM_PRELOAD
    GTEST_SKIP() << "built without the kill shim";
#else
    if (fslog::inShimmedRun()) {
        const char* target = getenv("QIB_TEST_INSTALL");
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        dir = target;
        snprintf(q._installDir, sizeof q._installDir, "%s", target);
        char pk[2048], err[64];
        q.addNewDomain(lab->cert, pk, err);
        ADD_FAILURE() << "the join was not killed at its rename";
        return;
    }
    const std::string servers = dir + "/security/servers";
    setenv("QIB_KILL_AT", "rename:lab.pem", 1);
    setenv("QIB_TEST_INSTALL", dir.c_str(), 1);
    int status = fslog::runShimmed("Ident.AJoinKilledAtItsRenameLeavesNothingTrustedAndTheLeaveRemovesIt",
                                   dir + "/fs.log");
    unsetenv("QIB_KILL_AT");
    unsetenv("QIB_TEST_INSTALL");
    ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << slurp(dir + "/fs.log.out");
    // The kill left the certificate's temporary only.
    std::vector<std::string> left = namesIn(servers);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0], "lab.pem");
    // The copy made its own "lab" certificate: whole in the temporary, only the rename was missing.
    EXPECT_NE(slurp(servers + "/" + left[0]).find("-----END CERTIFICATE-----"), std::string::npos);
    // What a join of earlier versions left when cut short, beside it.
    std::ofstream(servers + "/lab.pem.tmpQhzNfo") << pemOf(lab->cert);
    {
        // The start after the kill.
        LogCapture cap;
        q.loadServerCerts();
        EXPECT_EQ(q.findCert("lab"), nullptr);
        EXPECT_FALSE(cap.contains("added successfully")) << cap.text();
    }
    // The leave removes both and says the domain is no longer trusted.
    EXPECT_EQ(q.removeDomain(lab->cert), 0);
    EXPECT_TRUE(namesIn(servers).empty());
    q.loadServerCerts();
    EXPECT_EQ(q.findCert("lab"), nullptr);
#endif
}

// A certificate of the domain under a name the leave does not remove keeps it trusted: the leave
// says it failed.
TEST_F(Ident, ALeaveThatLeavesTheDomainTrustedSaysSo) {
    char pk[2048], err[64];
    ASSERT_EQ(q.addNewDomain(lab->cert, pk, err), 0);
    std::ofstream(dir + "/security/servers/copy.pem") << pemOf(lab->cert);
    LogCapture cap;
    EXPECT_EQ(q.removeDomain(lab->cert), 1);
    EXPECT_TRUE(cap.contains("Error: domain lab is still trusted after its removal"));
    EXPECT_NE(access((dir + "/security/servers/lab.pem").c_str(), F_OK), 0);
}

// Only whole certificate names are loaded: no temporary of any form.
TEST_F(Ident, OnlyWholeCertificateNamesAreLoaded) {
    struct {
        const char* name;
        bool loaded;
    } cases[] = {{"lab.pem", true},
                 {"lab.pem.tmpQhzNfo", false},
                 {".lab.pem.tmp-123-1", false},
                 {".lab.pem", false},
                 {"lab.pem.old", false},
                 {"lab.crt", false},
                 {".pem", false},
                 {"x.pem", true}};
    for (auto& c : cases) {
        std::string servers = dir + "/security/servers/";
        ASSERT_EQ(system(("rm -f '" + servers + "'* '" + servers + "'.[!.]*").c_str()), 0);
        std::ofstream(servers + c.name) << pemOf(lab->cert);
        q.loadServerCerts();
        X509* held = q.findCert("lab");
        EXPECT_EQ(held != nullptr, c.loaded) << c.name;
        X509_free(held);
        EXPECT_EQ(Qibrane::isServerCertName(c.name), c.loaded) << c.name;
    }
}

// At start the temporaries of files written whole that an ended process left are removed: in security/
// and its servers/ any, in the install directory those of qibrane.id and .upgrade only; never one of a live
// process, a link, a directory or a name of another form.
TEST_F(Ident, TemporariesOfEndedProcessesAreRemovedAtStart) {
    std::string dead = std::to_string(deadPid());
    std::string live = std::to_string(getpid()), parent = std::to_string(getppid());
    std::string sec = dir + "/security", srv = sec + "/servers";
    struct {
        std::string path;
        bool removed;
    } cases[] = {{sec + "/.agent-priv-key.pem.tmp-" + dead + "-1", true},
                 {srv + "/.lab.pem.tmp-" + dead + "-2", true},
                 {dir + "/.qibrane.id.tmp-" + dead + "-3", true},
                 {dir + "/.upgrade.tmp-" + dead + "-4", true},
                 {dir + "/.other.tmp-" + dead + "-1", false},
                 {sec + "/.x.tmp-" + live + "-1", false},
                 {sec + "/.y.tmp-" + parent + "-1", false},
                 {sec + "/.z.tmp-" + dead + "-x", false},
                 {sec + "/z.tmp-" + dead + "-1", false},
                 {sec + "/.tmp-" + dead + "-1", false}};
    for (auto& c : cases) std::ofstream(c.path) << "part";
    std::string outside = dir + "/outside";
    std::ofstream(outside) << "keep";
    std::string link = sec + "/.l.tmp-" + dead + "-1", sub = sec + "/.d.tmp-" + dead + "-1";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    LogCapture cap;
    q.removeDeadTemporaries();
    for (auto& c : cases) EXPECT_EQ(access(c.path.c_str(), F_OK) != 0, c.removed) << c.path;
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_EQ(lstat(sub.c_str(), &st), 0);
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_TRUE(cap.contains("Removed 1 temporary file(s) that an ended process left in " + sec))
        << cap.text();
}

// Descriptors run out for a moment while the id is read, or the id can be neither read nor looked
// at: the start ends with the code of one that may pass and the true reason, and the id is kept. A
// link at its name is still refused as not the daemon's own.
TEST_F(Ident, AnIdThatCannotBeReadForAMomentMayPass) {
    struct Case {
        const char* what;
        int descriptors;  // free below the limit; -1: no limit
        bool link;
        bool noStat;  // every status of a file fails with EIO
        int code;
        std::string said;
    } cases[] = {
        {"install folder", 0, false, false, Qibrane::kExitPassing,
         "Unable to read " + dir + ": Too many open files"},
        {"id", 1, false, false, Qibrane::kExitPassing,
         "Unable to read " + dir + "/qibrane.id: Too many open files"},
        {"link", -1, true, false, Qibrane::kExitRefused, dir + "/qibrane.id is a symbolic link, not a file of its own"},
        {"no status", -1, false, true, Qibrane::kExitPassing,
         "Unable to read " + dir + "/qibrane.id: Input/output error"},
    };
    std::string id = dir + "/qibrane.id", other = dir + "/other", saidPath = dir + "/said";
    std::ofstream(other) << "a-link-is-not-read\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(id.c_str());
        if (c.link)
            ASSERT_EQ(symlink(other.c_str(), id.c_str()), 0);
        else
            std::ofstream(id) << "kept-id\n";
        pid_t pid = fork();
        if (pid == 0) {
            if (testchild::reportTo(saidPath) != 0) _exit(99);
            if (c.descriptors >= 0 && fdlimit::leaveFree(c.descriptors) != 0) _exit(96);
            if (c.noStat && nostat::failFileStatus() != 0) _exit(98);
            q.createOrLoadId();
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), c.code);
        EXPECT_NE(slurp(saidPath).find(c.said), std::string::npos) << slurp(saidPath);
        if (!c.link) {
            EXPECT_EQ(slurp(id), "kept-id\n");
        }
    }
}

TEST_F(Ident, CertificatesThatNameNoUsableDomainAreRefused) {
    Pair agent("AgentCert", "lab"), slash("ServerCert", "../etc"), dot("ServerCert", ".."),
        ctl("ServerCert", "a\tb");
    for (Pair* p : {&agent, &slash, &dot, &ctl}) {
        char pk[2048], err[64];
        err[0] = 0;
        LogCapture cap;
        EXPECT_EQ(q.addNewDomain(p->cert, pk, err), 1);
        EXPECT_STREQ(err, "Bad certificate");
        EXPECT_TRUE(cap.contains("Request to add domain ignored because of bad certificate"));
        EXPECT_EQ(q.verifyDomain(p->cert, pk), 1);
        EXPECT_EQ(q.removeDomain(p->cert), 1);
    }
    EXPECT_EQ(access((dir + "/security/etc.pem").c_str(), F_OK), -1);
}

TEST(UpgradeProof, SignedByTheOldKeyForTheSameDomain) {
    Pair oldP("ServerCert", "lab"), newP("ServerCert", "lab"), west("ServerCert", "west");
    std::string sig;
    ASSERT_TRUE(DomainServ::signUpgrade(newP.cert, oldP.key, sig));
    const unsigned char* s = (const unsigned char*)sig.data();
    EXPECT_TRUE(Domain::verifyUpgradeProof(oldP.cert, newP.cert, s, sig.size()));
    EXPECT_FALSE(Domain::verifyUpgradeProof(newP.cert, newP.cert, s, sig.size()));
    EXPECT_FALSE(Domain::verifyUpgradeProof(oldP.cert, oldP.cert, s, sig.size()));
    EXPECT_FALSE(Domain::verifyUpgradeProof(nullptr, newP.cert, s, sig.size()));
    EXPECT_FALSE(Domain::verifyUpgradeProof(oldP.cert, newP.cert, s, 0));
    ASSERT_TRUE(DomainServ::signUpgrade(west.cert, oldP.key, sig));
    EXPECT_FALSE(
        Domain::verifyUpgradeProof(oldP.cert, west.cert, (const unsigned char*)sig.data(), sig.size()));
}

}  // namespace

// Each outgoing server's check re-arms the one timer for what its awaited proof has left, from the
// timer's own pass too: the nearest deadline stands, whatever order the servers come in.
TEST_F(Ident, TheNearestProofDeadlineStandsWhenTheChecksArmFromTheTimersOwnPass) {
    const int nearMs = 200;
    const int farMs = nearMs + testwait::ms(2000);
    struct Pass : EventHandler {
        Qibrane* q = nullptr;
        int nearMs = 0;
        int farMs = 0;
        int passes = 0;
        long long at[2] = {0, 0};
        void handleEvent(Event*) override {
            if (passes < 2) at[passes] = qib_monotonic_ms();
            passes++;
            q->fireDirServTimers();
            // As two servers awaiting proofs do in that pass, the nearer first.
            if (passes == 1) {
                q->armDirServTimer(nearMs);
                q->armDirServTimer(farMs);
            }
        }
    } pass;
    pass.q = &q;
    pass.nearMs = nearMs;
    pass.farMs = farMs;
    {
        CriticalSection cs(q._dirServTimerLock);
        q._dirServTimer = new TimerEvent(&pass);
    }
    q.armDirServTimer(10);
    long long end = qib_monotonic_ms() + farMs + testwait::ms(5000);
    while (pass.passes < 2 && qib_monotonic_ms() < end) Reactor::run(50);
    {
        CriticalSection cs(q._dirServTimerLock);
        delete q._dirServTimer;
        q._dirServTimer = nullptr;
    }
    ASSERT_EQ(pass.passes, 2);
    EXPECT_LT(pass.at[1] - pass.at[0], farMs);
}
