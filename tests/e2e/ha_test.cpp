// High availability between two real daemons: a primary server that monitors its standby as an
// asset and replicates trees to it through the test module's sends, and the standby replaying them
// into its install tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/sem.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

// Every entry below dir, relative to it: "<dir>" for directories, the bytes for files.
void listTree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = opendir((dir + rel).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel + "/" + n;
        struct stat st;
        if (lstat((dir + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[r] = "<dir>";
            listTree(dir, r, out);
        } else {
            out[r] = e2e::readFile(dir + r);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> m;
    listTree(dir, "", m);
    return m;
}

bool eventually(const std::function<bool()>& pred, int ms) {
    long long end = qib_monotonic_ms() + ms;
    while (!pred()) {
        if (qib_monotonic_ms() > end) return false;
        usleep(100000);
    }
    return true;
}

std::string patterned(size_t n) {
    std::string s(n, 0);
    unsigned v = 12345;
    for (size_t i = 0; i < n; i++) {
        v = v * 1103515245u + 12345u;
        s[i] = (char)(v >> 16);
    }
    return s;
}

// A primary server of the harness's domain with the server stand-in (monitoring agents that call
// home) and the replicating module; and a standby that calls home to it.
class HaPair : public ::testing::Test {
protected:
    void SetUp() override {
        primary.reset(new Tree(true));
        primary->writePrimaryConf();
        primary->addModule("testsrv", "server", "module-name: testsrv\ncall-home: on\nmonitor-agents: on\n");
        standby.reset(new Tree(false));
    }

    void startPrimary(const std::string& haProps) {
        primary->writeStartFile("testha", "module-name: testha\nha-role: primary\n" + haProps);
        if (access((primary->install + "/modules/testha.so").c_str(), F_OK) != 0)
            primary->addModule("testha", "testha", "module-name: testha\nha-role: primary\n" + haProps);
        pd.reset(new Daemon(*primary));
        ASSERT_TRUE(pd->start());
        ASSERT_TRUE(pd->waitReady(90000)) << pd->output();
    }

    void startStandby() {
        const std::string d = e2e::kDomain;
        FILE* in = fopen((primary->install + "/security/" + d + "-cert.pem").c_str(), "r");
        ASSERT_NE(in, nullptr);
        X509* serverCert = PEM_read_X509(in, nullptr, nullptr, nullptr);
        fclose(in);
        ASSERT_NE(serverCert, nullptr);
        mkdir((standby->install + "/security").c_str(), 0700);
        mkdir((standby->install + "/security/servers").c_str(), 0700);
        FILE* out = fopen((standby->install + "/security/servers/" + d + ".pem").c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, serverCert);
        fclose(out);
        X509_free(serverCert);
        // An agent of the domain (a daemon serving it would not call home to it).
        standby->writeConf("DISCOVER=" + d + ",127.0.0.1," + primary->dirPort + "\nSERVERMODE=standby/" + d +
                           "/127.0.0.1/" + primary->dirPort + "\n");
        e2e::writeFile(standby->install + "/qibrane.properties", "ident_rate: 2000\n");
        standby->addModule("testha", "testha", "module-name: testha\nha-role: standby\n");
        sd.reset(new Daemon(*standby));
        // Connection attempts every 2 s instead of 5, the domain wait 6 s instead of 15.
        sd->env.push_back("QIB_TIME_FACTOR=0.4");
        ASSERT_TRUE(sd->start());
        ASSERT_TRUE(sd->waitReady(90000)) << sd->output();
    }

    std::string both() { return "--- primary:\n" + primary->logs() + "\n--- standby:\n" + standby->logs(); }

    std::unique_ptr<Tree> primary, standby;
    std::unique_ptr<Daemon> pd, sd;
};

TEST_F(HaPair, StandbyReplicatesATreeByteForByteAndKeepsThePreviousCommit) {
    const std::string src = primary->install + "/hatree";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/d1").c_str(), 0755);
    mkdir((src + "/d1/d2").c_str(), 0700);
    mkdir((src + "/conf").c_str(), 0755);
    e2e::writeFile(src + "/d1/d2/nested.txt", "nested\n");
    e2e::writeFile(src + "/d1/empty", "");
    e2e::writeFile(src + "/big.bin", patterned(10000));
    e2e::writeFile(src + "/x", "plain x");
    e2e::writeFile(src + "/x.new", "x with .new");
    e2e::writeFile(src + "/conf/app.properties", "version=1\n", 0600);
    e2e::writeFile(src + "/conf/app.xml", "<app/>\n");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\n"));
    ASSERT_NO_FATAL_FAILURE(startStandby());

    const std::string dst = standby->install + "/hatree";
    std::map<std::string, std::string> want = treeOf(src);
    EXPECT_TRUE(eventually([&] { return treeOf(dst) == want; }, 120000)) << both();
    EXPECT_TRUE(e2e::readFile(dst + "/big.bin") == patterned(10000));
    struct stat st;
    ASSERT_EQ(stat((dst + "/conf/app.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The checkpoint the primary sent last is the standby's one line.
    ASSERT_TRUE(pd->waitForLog("testha: replicated, checkpoint ", 5000)) << both();
    std::string plog = primary->logs();
    size_t at = plog.rfind("testha: replicated, checkpoint ");
    std::string ms = plog.substr(at + 31, plog.find('\n', at) - at - 31);
    EXPECT_TRUE(
        eventually([&] { return e2e::readFile(standby->install + "/standby.data") == ms + "\n"; }, 20000))
        << e2e::readFile(standby->install + "/standby.data") << " vs " << ms;
    EXPECT_TRUE(plog.find("Starting handshake with no prior data") != std::string::npos) << both();

    // A second commit keeps the first version as the stem's backup.
    e2e::writeFile(src + "/conf/app.properties", "version=2\n", 0600);
    e2e::writeFile(primary->install + "/ha-resend", "hatree/conf/app.properties\n");
    EXPECT_TRUE(
        eventually([&] { return e2e::readFile(dst + "/conf/app.properties") == "version=2\n"; }, 30000))
        << both();
    EXPECT_EQ(e2e::readFile(dst + "/conf/app.old"), "version=1\n");
    EXPECT_EQ(e2e::readFile(dst + "/conf/app.xml"), "<app/>\n");
}

TEST_F(HaPair, PrimaryKilledMidFileLosesNothingAndTheFileArrivesAfterItsRestart) {
    const std::string src = primary->install;
    mkdir((src + "/hatree").c_str(), 0755);
    e2e::writeFile(src + "/hatree/a.txt", "a");
    mkdir((src + "/held").c_str(), 0755);
    e2e::writeFile(src + "/held/slow.bin", patterned(9000));
    mkdir((standby->install + "/held").c_str(), 0755);
    e2e::writeFile(standby->install + "/held/slow.bin", "previous version");
    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree\nha-hold: held/slow.bin\n"));
    ASSERT_NO_FATAL_FAILURE(startStandby());

    ASSERT_TRUE(pd->waitForLog("testha: held held/slow.bin", 120000)) << both();
    ASSERT_TRUE(eventually([&] { return e2e::readFile(standby->install + "/hatree/a.txt") == "a"; }, 20000))
        << both();
    ASSERT_TRUE(
        eventually([&] { return access((standby->install + "/standby.data").c_str(), F_OK) == 0; }, 20000));
    usleep(1000000);
    pd->stop(SIGKILL);
    pd.reset();

    EXPECT_TRUE(sd->waitForLog("HA: Standby: disconnected from primary", 30000)) << both();
    EXPECT_TRUE(sd->waitForLog("HA: Unable to connect to primary server", 30000, 2)) << both();
    EXPECT_TRUE(sd->waitForLog("    Connection Refused (aka the peer is not running)", 5000)) << both();
    EXPECT_EQ(e2e::readFile(standby->install + "/held/slow.bin"), "previous version");
    std::map<std::string, std::string> held = treeOf(standby->install + "/held");
    EXPECT_EQ(held.size(), 1u) << both();

    ASSERT_NO_FATAL_FAILURE(startPrimary("ha-tree: hatree,held\n"));
    EXPECT_TRUE(pd->waitForLog("Starting handshake from timestamp ", 120000)) << both();
    EXPECT_TRUE(eventually(
        [&] { return e2e::readFile(standby->install + "/held/slow.bin") == patterned(9000); }, 60000))
        << both();
    EXPECT_EQ(e2e::readFile(standby->install + "/held/slow.old"), "previous version");
}

}  // namespace
