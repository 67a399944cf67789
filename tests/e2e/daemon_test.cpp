// A working daemon in the foreground: start-up, identity on disk, modules, and its stop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness.h"
#include "tests/support/waits.h"

using namespace e2e;

namespace {

// Keeps the permission bits together with set-uid, set-gid and sticky, so a sticky directory open
// to everyone compares as 01777. A path that cannot be examined gives -1, which equals no expected
// mode.
int modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// The caller releases the result with X509_free. A file that cannot be opened and one without a
// readable PEM certificate both give nullptr.
X509* loadCert(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}

// The one-line form puts a slash before each part, as in /O=x/OU=y/CN=z, and the expected names in
// the tests are written the same way.
std::string nameOf(X509_NAME* n) {
    char buf[512];
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

// The text inside the DER UTF8String of extension 1.1.1.3, and whether it is critical.
std::string agentExtension(X509* c, bool* critical) {
    // The 1 restricts the text to dotted numbers, so it is not looked up as a name. The object
    // serves as a search key and can go as soon as the index is known.
    ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
    int i = X509_get_ext_by_OBJ(c, obj, -1);
    ASN1_OBJECT_free(obj);
    if (i < 0) return "";
    X509_EXTENSION* ext = X509_get_ext(c, i);
    *critical = X509_EXTENSION_get_critical(ext);
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    // The decoder moves the pointer it is given past what it has read, so it works on this local
    // one.
    const unsigned char* p = ASN1_STRING_get0_data(data);
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data));
    if (!s) return "";
    // Built with an explicit length, since the string need not end in a zero byte, and copied out
    // before the decoded value is freed.
    std::string text((const char*)ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    ASN1_UTF8STRING_free(s);
    return text;
}

// The tree starts without agent keys here, so the daemon has to create its keys, certificate and
// id before it becomes ready.
TEST(Agent, FirstStartMakesIdentityAndStopsOnSigterm) {
    Tree t(false);
    t.writeConf();
    // Takes away the directory the start files would be in. The daemon must still become ready and
    // merely warn that it has no modules.
    ASSERT_EQ(rmdir((t.install + "/startup").c_str()), 0);
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(120000)) << d.output();
    std::string out = d.output();
    const char* lines[] = {"--------------------------------------------------------------------",
                           "Qibrane - Version qibrane-1.11.3.41 (2355)",
                           "DQ#1 { \"version\": \"qibrane-1.11.3\", \"patch\": 41, \"build\": 2355 }",
                           "Agent keys don't exist.  Must create them...",
                           "Agent Keys Created",
                           "Message bus and directory service are ready",
                           "Modules started",
                           "Warning: no modules to start.  The agent is worthless without modules."};
    // Each text is searched for on its own, so this checks presence and not order.
    for (const char* l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    // DQ#4 announces a served domain, as the primary's test shows. A plain agent must not print
    // it.
    EXPECT_EQ(out.find("DQ#4"), std::string::npos);

    std::string sec = t.install + "/security";
    struct Mode {
        std::string path;
        int mode;
    } modes[] = {
        {sec, 0700},
        {sec + "/servers", 0700},
        {sec + "/agent-priv-key.pem", 0400},
        {sec + "/agent-pub-key.pem", 0444},
        {sec + "/agent-cert.pem", 0444},
        {t.install + "/qibrane.id", 0644},
        {t.install + "/logs", 01777},
        {t.install + "/logs/tasklogs", 01777},
        {t.install + "/tmp", 0755},
        {t.install + "/statistics", 0755},
        {t.install + "/statistics/server", 0755},
        {t.install, 0755},
    };
    // Without root the five entries under security are still compared and the seven others are
    // skipped.
    for (const Mode& m : modes) {
        if (geteuid() != 0 && m.path.find("/security") == std::string::npos)
            continue;  // tree step needs root
        EXPECT_EQ(modeOf(m.path), m.mode) << m.path;
    }
    if (geteuid() == 0) {
        // Written just after the ready line.
        std::string policy = t.install + "/statistics/server/policy";
        // Polls every 50 ms: an unstretched bound of 10000 ms gives 200 tries. The comparison
        // after the loop reports what was there if the value never came.
        for (int i = 0, n = testwait::ms(10000) / 50; i < n && readFile(policy) != "30"; i++) usleep(50000);
        EXPECT_EQ(readFile(policy), "30");
    }

    std::string id = readFile(t.install + "/qibrane.id");
    // The exact length also rules out a trailing newline, which would otherwise end up in the
    // expected subject below.
    ASSERT_EQ(id.size(), 36u);
    X509* c = loadCert(sec + "/agent-cert.pem");
    ASSERT_NE(c, nullptr);
    std::string subject = "/O=DrelSoftware/OU=AgentCert/CN=" + id;
    EXPECT_EQ(nameOf(X509_get_subject_name(c)), subject);
    EXPECT_EQ(nameOf(X509_get_issuer_name(c)), subject);
    // The version is counted from zero, so 2 means X.509 v3, the version that has extensions.
    EXPECT_EQ(X509_get_version(c), 2);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
    // The difference comes split into days and seconds. 788400000 seconds are 9125 days, that is
    // 25 years of 365 days with no leap days added.
    EXPECT_EQ(days * 86400LL + secs, 788400000LL);
    // Starts as true because agentExtension leaves it alone when the extension is absent. The
    // check for false then fails instead of passing by default.
    bool critical = true;
    EXPECT_EQ(agentExtension(c, &critical), id);
    EXPECT_FALSE(critical);
    EXPECT_EQ(X509_get_signature_nid(c), NID_sha384WithRSAEncryption);
    EVP_PKEY* k = X509_get0_pubkey(c);
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 4096);
    X509_free(c);

    // By default SIGTERM would simply kill the process. Exit code 0 together with the shutdown
    // line shows that the daemon handled the signal.
    EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
    EXPECT_NE(d.output().find("Received request to shutdown..."), std::string::npos);
}

// The certificate is signed again with its own key, so its signature algorithm is the one thing
// out of date. The daemon must issue a new certificate and carry the old id over.
TEST(Agent, Md5CertificateIsReplacedKeepingTheId) {
    Tree t;
    t.writeConf();
    std::string sec = t.install + "/security";
    std::string id = readFile(t.install + "/qibrane.id");
    // Re-sign the agent certificate with MD5, as old installations have it.
    X509* c = loadCert(sec + "/agent-cert.pem");
    ASSERT_NE(c, nullptr);
    FILE* kf = fopen((sec + "/agent-priv-key.pem").c_str(), "r");
    ASSERT_NE(kf, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    fclose(kf);
    ASSERT_NE(key, nullptr);
    ASSERT_GT(X509_sign(c, key, EVP_md5()), 0);
    ASSERT_EQ(X509_get_signature_nid(c), NID_md5WithRSAEncryption);
    // The certificate is installed read-only, which would stop a user other than root from opening
    // it for writing. Removing it needs write permission on the directory alone.
    unlink((sec + "/agent-cert.pem").c_str());
    FILE* cf = fopen((sec + "/agent-cert.pem").c_str(), "w");
    PEM_write_X509(cf, c);
    // Closing flushes the PEM text to disk, which has to happen before the daemon starts and reads
    // it.
    fclose(cf);
    X509_free(c);
    EVP_PKEY_free(key);

    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(120000)) << d.output();
    EXPECT_NE(d.output().find("Important: The agent keys are not secure enough. Qibrane will upgrade them."),
              std::string::npos);
    X509* fresh = loadCert(sec + "/agent-cert.pem");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(X509_get_signature_nid(fresh), NID_sha384WithRSAEncryption);
    EXPECT_EQ(nameOf(X509_get_subject_name(fresh)), "/O=DrelSoftware/OU=AgentCert/CN=" + id);
    X509_free(fresh);
    EXPECT_EQ(readFile(t.install + "/qibrane.id"), id);
    EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
}

// One unacceptable file among the domain certificates must be reported by name without spoiling
// the rest: the real domain's certificate is still added and the daemon becomes ready.
TEST(Agent, AgentCertificateAmongDomainServersIsRefused) {
    Tree t;
    t.writeConf();
    std::string bad = t.install + "/security/servers/agent.pem";
    writeFile(bad, readFile(t.install + "/security/agent-cert.pem"));
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(60000)) << d.output();
    std::string out = d.output();
    EXPECT_NE(out.find("bad certificate file: " + bad), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("    ") + kDomain + ".pem -- added successfully"), std::string::npos)
        << out;
    EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
}

TEST(Primary, ServesItsDomainAndStopsOnSigtermAndSigint) {
    // A stopped daemon cannot take a second signal, so each signal gets a tree and a daemon of its
    // own.
    for (int sig : {SIGTERM, SIGINT}) {
        Tree t;
        t.writePrimaryConf();
        t.addModule("testsrv", "server", "module-name: testsrv\n");
        Daemon d(t);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.waitReady(60000)) << d.output();
        std::string out = d.output();
        EXPECT_NE(out.find(std::string("DQ#4 { \"domain\": \"") + kDomain + "\" }"), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("This agent serves: ") + kDomain), std::string::npos);
        EXPECT_NE(out.find("testsrv: server side started"), std::string::npos);
        EXPECT_NE(out.find("Connector listen queue: 4096"), std::string::npos);
        EXPECT_EQ(exitCode(d.stop(sig)), 0) << "signal " << sig << "\n" << d.output();
        EXPECT_NE(d.output().find("Received request to shutdown..."), std::string::npos);
    }
}

TEST(Modules, LoadedFromStartFilesAndMissingOnesSkipped) {
    Tree t;
    t.writeConf("ASSET=shadowed\n");
    t.addModule("testmod", "a-testmod", "module-name: testmod\nendpoints: FTP\nASSET: mine\n");
    t.writeStartFile("b-missing", "module-name: nosuch\n");
    // This name is turned down for its form, with "invalid module name", whereas nosuch gets as
    // far as a failed dlopen.
    t.writeStartFile("c-escape", "module-name: ../modules/testmod\n");
    t.writeStartFile("d-empty", "something: else\n");
    Daemon d(t, {"-upgradeAction", "upgrade-now"});
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(60000)) << d.output();
    std::string out = d.output();
    const char* lines[] = {
        "loading module: testmod",
        "testmod: moduleMain, module-name = testmod, upgradeAction = upgrade-now",
        "endpoints line is: FTP",
        "loading module: nosuch",
        "can't load module. dlopen() failed: ",
        "loading module: ../modules/testmod",
        "can't load module. invalid module name: ../modules/testmod",
        "Error: no 'module-name' or 'java-module-name' found in ",
        "Modules started",
    };
    // "Modules started" is among the lines because the three bad start files must not keep
    // start-up from finishing.
    for (const char* l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
}

}  // namespace
