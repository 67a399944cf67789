// The daemon's identity on disk survives a crash: a first start killed at each key, certificate and id
// write starts again whole, a damaged id or domain certificate copy is mended or refused plainly, and
// every rename of these files is followed by an fsync of its directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "tests/e2e/harness.h"

using namespace e2e;

namespace {

template <typename T>
T* readPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    T* v = read(f, nullptr, nullptr, nullptr);
    fclose(f);
    return v;
}

std::string commonName(X509* c) {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    return buf;
}

bool killed(int status) { return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Each "rename <from> <to>" of the log onto one of names is followed by "fsync <directory of to>"; the
// names seen go into renamed.
void expectRenamesSynced(const std::string& fsLog, const std::set<std::string>& names,
                         std::set<std::string>& renamed) {
    std::vector<std::string> lines;
    std::istringstream in(fsLog);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].compare(0, 7, "rename ") != 0) continue;
        std::string to = lines[i].substr(lines[i].rfind(' ') + 1);
        std::string dir = to.substr(0, to.rfind('/'));
        std::string leaf = to.substr(to.rfind('/') + 1);
        if (names.count(leaf) == 0) continue;
        bool synced = false;
        for (size_t j = i + 1; j < lines.size() && !synced; j++) synced = lines[j] == "fsync " + dir;
        EXPECT_TRUE(synced) << lines[i] << "\n" << fsLog;
        renamed.insert(leaf);
    }
}

// The agent set is whole and carries id; on a primary server the domain pair too, with its copy among
// the trusted domain servers.
void expectWholeIdentity(Tree& t, const std::string& id, bool primary) {
    std::string sec = t.install + "/security/";
    X509* cert = readPem<X509>(sec + "agent-cert.pem", PEM_read_X509);
    EVP_PKEY* key = readPem<EVP_PKEY>(sec + "agent-priv-key.pem", PEM_read_PrivateKey);
    EVP_PKEY* pub = readPem<EVP_PKEY>(sec + "agent-pub-key.pem", PEM_read_PUBKEY);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(commonName(cert), id);
    EXPECT_TRUE(key && X509_check_private_key(cert, key) == 1);
    EXPECT_TRUE(pub && EVP_PKEY_eq(pub, X509_get0_pubkey(cert)) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(pub);
    if (!primary) return;
    X509* server = readPem<X509>(sec + kDomain + "-cert.pem", PEM_read_X509);
    EVP_PKEY* serverKey = readPem<EVP_PKEY>(sec + kDomain + "-priv-key.pem", PEM_read_PrivateKey);
    X509* copy = readPem<X509>(sec + "servers/" + kDomain + ".pem", PEM_read_X509);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(serverKey && X509_check_private_key(server, serverKey) == 1);
    EXPECT_TRUE(copy && X509_cmp(copy, server) == 0);
    X509_free(server);
    EVP_PKEY_free(serverKey);
    X509_free(copy);
}

struct KillPoint {
    const char* killAt;
    bool primary;  // a primary server whose agent set is in place makes its domain pair
};

// Each first start is killed at the making of one file; the next plain start comes up with a whole
// set, keeps an id already written, and syncs security/ (or the install directory) after each rename.
void runKillPoints(const KillPoint* points, size_t count, const std::set<std::string>& mustRename) {
    std::set<std::string> renamed;
    for (size_t i = 0; i < count; i++) {
        const KillPoint& k = points[i];
        SCOPED_TRACE(k.killAt);
        Tree t(k.primary);
        if (k.primary) {
            std::string sec = t.install + "/security/";
            for (std::string f : {std::string(kDomain) + "-cert.pem", std::string(kDomain) + "-priv-key.pem",
                                  "servers/" + std::string(kDomain) + ".pem"})
                ASSERT_EQ(unlink((sec + f).c_str()), 0) << f;
            t.writePrimaryConf();
        } else {
            t.writeConf();
        }
        {
            Daemon first(t);
            first.env = killShimEnv(k.killAt);
            ASSERT_TRUE(first.start());
            int st = first.waitExit(90000);
            ASSERT_TRUE(killed(st)) << st << "\n" << first.output();
        }
        std::string idBefore = readFile(t.install + "/qibrane.id");
        std::string fsLog = t.root + "/fslog";
        Daemon again(t);
        again.env = killShimEnv("", "", fsLog);
        ASSERT_TRUE(again.start());
        ASSERT_TRUE(again.waitReady(120000)) << again.output();
        std::string id = readFile(t.install + "/qibrane.id");
        EXPECT_EQ(id.size(), 36u) << id;
        if (!idBefore.empty()) {
            EXPECT_EQ(id, idBefore);
        }
        EXPECT_NE(again.output().find("Agent id is: " + id), std::string::npos) << again.output();
        expectWholeIdentity(t, id, k.primary);
        if (k.primary) {
            EXPECT_NE(again.output().find(std::string("    ") + kDomain + ".pem -- added successfully"),
                      std::string::npos)
                << again.output();
        }
        EXPECT_EQ(exitCode(again.stop(SIGTERM)), 0);
        expectRenamesSynced(readFile(fsLog), mustRename, renamed);
    }
    for (const std::string& f : mustRename)
        EXPECT_EQ(renamed.count(f), 1u) << f << " was not written by a rename";
}

}  // namespace

TEST(FirstStart, AgentKilledAtEachIdentityWriteStartsAgain) {
    const KillPoint points[] = {
        {"create:qibrane.id", false},
        {"create:agent-priv-key.pem", false},
        {"create:agent-pub-key.pem", false},
        {"create:agent-cert.pem", false},
    };
    runKillPoints(points, sizeof points / sizeof points[0],
                  {"qibrane.id", "agent-priv-key.pem", "agent-pub-key.pem", "agent-cert.pem"});
}

TEST(FirstStart, PrimaryKilledAtEachDomainKeyWriteStartsAgain) {
    std::string d = kDomain;
    const std::string at[] = {"create:" + d + "-priv-key.pem", "create:" + d + "-cert.pem",
                              "create:" + d + ".pem"};
    const KillPoint points[] = {{at[0].c_str(), true}, {at[1].c_str(), true}, {at[2].c_str(), true}};
    runKillPoints(points, sizeof points / sizeof points[0],
                  {d + "-priv-key.pem", d + "-cert.pem", d + ".pem"});
}

// An empty, garbled or missing qibrane.id on an installed tree: the id the agent certificate carries
// is kept and written back. Without a certificate no id was handed out: a new one is made, with a line,
// and the new certificate carries it.
TEST(FirstStart, DamagedAgentIdIsRecoveredFromTheCertificate) {
    struct Case {
        const char* name;
        const char* idText;  // "ID" stands for the id; nullptr: the file is removed
        bool removeCert;
    } cases[] = {
        {"empty", "", false},
        {"garbage", "not an id\n", false},
        {"id with a line end", "ID\n", false},
        {"missing", nullptr, false},
        {"empty without certificate", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.writeConf();
        std::string idPath = t.install + "/qibrane.id";
        std::string id = readFile(idPath);
        ASSERT_EQ(id.size(), 36u);
        if (c.idText) {
            std::string text = c.idText;
            if (text.compare(0, 2, "ID") == 0) text = id + text.substr(2);
            writeFile(idPath, text);
        } else {
            ASSERT_EQ(unlink(idPath.c_str()), 0);
        }
        if (c.removeCert) {
            ASSERT_EQ(unlink((t.install + "/security/agent-cert.pem").c_str()), 0);
        }
        Daemon d(t);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.waitReady(60000)) << d.output();
        if (c.removeCert) {
            std::string fresh = readFile(idPath);
            EXPECT_EQ(fresh.size(), 36u) << fresh;
            EXPECT_NE(fresh, id);
            EXPECT_NE(
                d.output().find("Warning: " + idPath + " holds no valid agent id, and no agent certificate"),
                std::string::npos)
                << d.output();
            EXPECT_NE(d.output().find("Agent id is: " + fresh + "\n"), std::string::npos) << d.output();
            expectWholeIdentity(t, fresh, false);
            EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
            continue;
        }
        EXPECT_NE(d.output().find("Agent id is: " + id + "\n"), std::string::npos) << d.output();
        EXPECT_EQ(readFile(idPath), id);
        EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
    }
}

// A key of a set whose certificate is whole (and so may have been handed out) is damaged: the start
// stops once, naming the file, rather than make a new identity or loop.
TEST(FirstStart, DamagedKeyOfAWholeSetStopsTheStartNamingIt) {
    struct Case {
        std::string file;
        bool primary;
    } cases[] = {
        {"agent-priv-key.pem", false},
        {"agent-pub-key.pem", false},
        {std::string(kDomain) + "-priv-key.pem", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Tree t;
        if (c.primary)
            t.writePrimaryConf();
        else
            t.writeConf();
        std::string path = t.install + "/security/" + c.file;
        ASSERT_EQ(unlink(path.c_str()), 0);
        writeFile(path, "");
        Daemon d(t);
        ASSERT_TRUE(d.start());
        int st = d.waitExit(60000);
        EXPECT_EQ(exitCode(st), 10) << d.output();
        EXPECT_NE(d.output().find("Error: " + path + " is missing or damaged"), std::string::npos)
            << d.output();
    }
}

// The copy of the own domain's certificate among the trusted servers, emptied or garbled by a crash,
// is written anew from the domain certificate and trusted again.
TEST(FirstStart, DomainCertificateCopyThatDoesNotParseIsRebuilt) {
    for (const char* body : {"", "-----BEGIN CERTIFICATE-----\nMIIB\n"}) {
        SCOPED_TRACE(body);
        Tree t;
        t.writePrimaryConf();
        std::string sec = t.install + "/security/";
        std::string copy = sec + "servers/" + kDomain + ".pem";
        ASSERT_EQ(unlink(copy.c_str()), 0);
        writeFile(copy, body);
        // A whole temporary that a crash left before its rename is not a certificate of its own.
        std::string left = sec + "servers/." + kDomain + ".pem.tmp-99-1";
        writeFile(left, readFile(sec + kDomain + "-cert.pem"));
        Daemon d(t);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.waitReady(60000)) << d.output();
        EXPECT_NE(d.output().find(std::string("    ") + kDomain + ".pem -- added successfully"),
                  std::string::npos)
            << d.output();
        EXPECT_EQ(d.output().find("tmp-99-1 -- added"), std::string::npos) << d.output();
        X509* server = readPem<X509>(sec + kDomain + "-cert.pem", PEM_read_X509);
        X509* copied = readPem<X509>(copy, PEM_read_X509);
        EXPECT_TRUE(server && copied && X509_cmp(server, copied) == 0);
        X509_free(server);
        X509_free(copied);
        EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0);
    }
}

// Under the watchdog: the child making the first agent certificate is killed once; the child the
// watchdog starts next makes the set again and comes up, where it used to fail on every restart.
TEST(FirstStart, WatchdogChildKilledAtTheAgentCertificateComesUpNext) {
    Tree t(false);
    t.writeConf();
    std::string mark = t.root + "/killed";
    Daemon d(t, {"-ld"});
    d.foreground = false;
    d.env = killShimEnv("create:agent-cert.pem", mark);
    d.env.push_back("QIB_TIME_FACTOR=0.05");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitForLog(" --- Qibrane is up and ready --- ", 120000)) << t.logs() << d.output();
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "no child was killed";
    std::string id = readFile(t.install + "/qibrane.id");
    EXPECT_EQ(id.size(), 36u) << id;
    expectWholeIdentity(t, id, false);
    EXPECT_EQ(exitCode(d.stop(SIGTERM)), 0) << t.logs();
}

// A first start on a full disk: the detached daemon's starter waits for its first child's start,
// passes on what the child said (the key it could not write, and why) and ends with its code, where
// it used to end with 0 at once and leave nothing but an empty log. The install folder is a small
// file system of its own, filled before the start.
TEST(FirstStart, OnAFullDiskTheStarterSaysWhatTheChildSaidAndFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    Tree t(false);
    t.writeConf();
    std::string held = t.root + "/inst.src";
    ASSERT_EQ(system(("cp -a '" + t.install + "' '" + held + "'").c_str()), 0);
    if (system(("mount -t tmpfs -o size=1m,mode=0755 qibfull '" + t.install + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (system(("umount -l '" + at + "'").c_str()) != 0) perror("umount");
        }
    } unmount{t.install};
    ASSERT_EQ(system(("cp -a '" + held + "'/. '" + t.install + "'/").c_str()), 0);
    // Full: what is left goes to a file of its own, whose end is the disk's.
    if (system(("dd if=/dev/zero of='" + t.install + "/fill' bs=4k 2>/dev/null").c_str()) == 0) {
    }
    Daemon d(t);
    d.foreground = false;
    ASSERT_TRUE(d.start());
    int st = d.waitExit(120000);
    std::string out = d.output();
    EXPECT_NE(exitCode(st), 0) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_NE(out.find("Qibrane's first start ended with code"), std::string::npos) << out;
    // Nothing of the daemon is left running.
    for (auto& c : childrenOf(1))
        if (c.second.find(t.install) != std::string::npos) kill(c.first, SIGKILL);
}
