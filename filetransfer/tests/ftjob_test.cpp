// Transfer jobs end to end: an Ft job run by this process against qib-ft-server (one exec'd child
// per stream), in both protocols, compared by sha256 manifests of the trees.
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "directory/asset.h"
#include "directory/dir.h"
#include "directory/io.h"
#include "directory/principal.h"
#include "filetransfer/filecopy.h"
#include "filetransfer/fmatch.h"
#include "filetransfer/ft.h"
#include "filetransfer/tests/ftclient_fixture.h"
#include "filetransfer/tests/ftneighbour.h"
#include "filetransfer/unixqfs.h"
#include "runtime/tests/log_capture.h"
#include "runtime/unix_creds.h"
#include "tests/support/asuser.h"
#include "tests/support/ports.h"

namespace {

const char kDomain[] = "dom1";
const char kService[] = "U-LOCAL";

std::string principalFor(const std::string& user) {
    return "1`" + user + ",`" + user + "@qib-drel/u,`" + user + "@" + kService + "/u,";
}

std::string currentUser() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

std::string sha256(const std::string& s) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    char out[65];
    for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Relative path -> "d <mode>", "l:<target>" or "<mode> <sha256 of the content>", for every name
// (hidden ones, staging leftovers and backups included). Both protocols carry the mode of files and
// directories; a link's own mode means nothing.
void manifestInto(const std::string& root, const std::string& rel, std::map<std::string, std::string>& m) {
    for (const std::string& n : listDir(root + (rel.empty() ? "" : "/" + rel))) {
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) {
            m[r] = "vanished";
            continue;
        }
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode)) {
            char t[4096];
            ssize_t k = readlink(p.c_str(), t, sizeof t);
            m[r] = "l:" + std::string(t, k > 0 ? (size_t)k : 0);
        } else if (S_ISDIR(st.st_mode)) {
            m[r] = std::string("d ") + mode;
            manifestInto(root, r, m);
        } else if (S_ISREG(st.st_mode)) {
            m[r] = std::string(mode) + " " + sha256(readFile(p));
        } else {
            m[r] = std::string("other ") + mode;
        }
    }
}
std::map<std::string, std::string> manifest(const std::string& root) {
    std::map<std::string, std::string> m;
    manifestInto(root, "", m);
    return m;
}

void setMtime(const std::string& path, long long ms) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
    utimes(path.c_str(), tv);
}

class RecordingListener : public FtListener {
public:
    void onUpdate(const char*, const char*, const char*, long long, long long, long long, long long) override {
        updates++;
    }
    void onError(const char* src, const char*, const char* message, const char* detail) override {
        std::lock_guard<std::mutex> g(mu);
        errors.push_back(std::string(message ? message : "") + "|" + (detail ? detail : ""));
        (void)src;
    }
    void onComplete(const char* src, const char*, long long, long long) override {
        std::lock_guard<std::mutex> g(mu);
        if (!src) jobComplete++;
        if (src && transactionDone) transactionDone();
    }
    // Runs when a transaction was sent whole, before the job installs it and ends.
    std::function<void()> transactionDone;
    std::mutex mu;
    std::vector<std::string> errors;
    int jobComplete = 0;
    std::atomic<int> updates{0};
};

struct Identities {
    Pki ca = makeCert("ServerCert", kDomain, nullptr, true, "");
    Pki server = makeCert("AgentCert", "agent-under-test", nullptr, false, "");
    Pki login = makeCert("LoginCert", "user", &ca, false, principalFor(currentUser()));
};
Identities& ids() {
    static Identities* i = new Identities();
    return *i;
}

// A TCP port outside the ephemeral range, free a moment ago and reserved for this process.
std::string freePortText() { return std::to_string(testports::reserve()); }

struct Outcome {
    std::vector<std::string> errors;
    int complete = 0;
    std::string report;
};

class FtJobTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        Directory::init();
        // The job's pauses (a verification's, a retry's) at a hundredth; its waits for the server's
        // work (a block digest's reply, 90 s in a product run) at a hundredth stretched for the
        // machine, as the tests' own waits are.
        Ft::_timeFactor = 0.01 * testwait::factor();
        // The owner and group names of the files sent come from the credential helper, which the
        // server program also is.
        snprintf(commandPath, sizeof commandPath, "%s", FtServerProcess::path().c_str());
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        chmod(dir.c_str(), 0755);
        src = dir + "/src";
        dest = dir + "/dest";
        mkdir(src.c_str(), 0755);
        mkdir(dest.c_str(), 0755);
        writePem(dir + "/server.pem", ids().server);
        writePem(dir + "/ca.pem", ids().ca);
        startServer();
    }
    void TearDown() override {
        server.stop();
        if (!getenv("FT_KEEP")) removeTree(dir);
    }
    void startServer() {
        ASSERT_TRUE(server.start({"-cert", dir + "/server.pem", "-key", dir + "/server.pem.key", "-ca",
                                  dir + "/ca.pem", "-services", kService, "-timefactor", "0.05", "-log",
                                  dir + "/ft.log", "-lockUser", currentUser()}));
    }

    // A transaction of the source's contents into dest.
    FtTransaction* contentsOf(const std::string& from, const std::string& to) {
        FtTransaction* t = new FtTransaction(from.c_str(), to.c_str());
        t->contents = true;
        t->copyLinks = true;
        t->level = 6;
        return t;
    }

    // Prepares and runs job with the protocol of the test, then deletes it unless keep is set.
    // heard, when given, is the listener the job tells.
    Outcome run(Ft* job, int protocol = 0, bool keep = false, const std::string& reportName = "report.txt",
                RecordingListener* heard = nullptr) {
        if (protocol == 0) protocol = GetParam();
        RecordingListener own;
        RecordingListener& l = heard ? *heard : own;
        l.transactionDone = transactionDone;
        job->preCopy(&l);
        l.jobComplete = 0;
        Principal p(principalFor(currentUser()).c_str(), kDomain, "c2lnbmF0dXJl", 1);
        std::string report = dir + "/" + reportName;
        std::string port = std::to_string(server.port);
        if (protocol == 1) {
            job->copyTo(&p, "127.0.0.1", port.c_str(), ids().login.cert, ids().login.key, &l, report.c_str());
        } else {
            Asset a;
            a.name = strdup("agent-under-test");
            a.host = strdup("127.0.0.1");
            a.ftport = server.port;
            a.agentVersion = strdup("qibrane-1.7.1");
            job->copyTo(&p, &a, nullptr, ids().login.cert, ids().login.key, nullptr, &l, report.c_str());
        }
        if (!keep) delete job;
        runs++;
        Outcome o;
        o.errors = l.errors;
        o.complete = l.jobComplete;
        o.report = readFile(report);
        return o;
    }
    Outcome runOne(FtTransaction* t, int protocol = 0) {
        Ft* job = new Ft();
        job->add(t);
        return run(job, protocol);
    }

    // A tree with text, an empty file, a link, nested directories and 1 MiB of random data.
    void makeTree(const std::string& root) {
        mkdir((root + "/sub").c_str(), 0755);
        mkdir((root + "/sub/deeper").c_str(), 0750);
        mkdir((root + "/emptydir").c_str(), 0755);
        std::string text;
        for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + " of the text file\n";
        writeFile(root + "/notes.txt", text);
        writeFile(root + "/empty", "");
        writeFile(root + "/sub/random.bin", randomBytes(1 << 20, 11));
        writeFile(root + "/sub/deeper/code.c", "int main() { return 0; }\n");
        symlink("sub/deeper/code.c", (root + "/link").c_str());
        // Hidden names and modes other than the default are compared too.
        writeFile(root + "/.hidden", "a secret of the user\n");
        chmod((root + "/.hidden").c_str(), 0600);
        mkdir((root + "/.dotdir").c_str(), 0700);
        writeFile(root + "/.dotdir/.x", "x\n");
        chmod((root + "/.dotdir/.x").c_str(), 0640);
    }

    // The server's child for the run that starts next (children of earlier runs are listed first).
    int childOfNextRun(int runsBefore) {
        for (; childrenSeen < runsBefore; childrenSeen++) server.nextChild(20000);
        childrenSeen++;
        return server.nextChild(20000);
    }
    // Bytes the child has written so far (files, socket and log alike).
    static long long written(int child) {
        std::string io = readFile("/proc/" + std::to_string(child) + "/io");
        size_t at = io.find("wchar: ");
        return at == std::string::npos ? 0LL : atoll(io.c_str() + at + 7);
    }

    // A cancel from another thread, or a truncation of the source, in the middle of a file.
    // A rewrite in place with the modification time set back afterwards (as copies that keep times
    // do), or a truncation and a regrowth to the old size the same way.
    enum Disturbance { kCancel, kShrink, kRewrite, kRewriteKeepTime, kRegrowKeepTime };
    void disturbMidFile(int alg, Disturbance how);
    // Jobs racing a user who swaps entries of what they read for links to a secret.
    void expectNoLeakWhileSwapping(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   const std::string& secret, const std::string& shown,
                                   const std::function<Outcome()>& runJob);

    FtServerProcess server;
    std::string dir, src, dest;
    // Given to the listener of every run.
    std::function<void()> transactionDone;
    std::atomic<int> runs{0};  // each connected to the server once
    int childrenSeen = 0;
};

// The destination of a tree install without the backup the install keeps of what it replaced
// (".<name>.old"); on a destination that held nothing that backup holds nothing.
std::map<std::string, std::string> withoutBackup(std::map<std::string, std::string> m,
                                                 const std::string& name, bool mustBeEmpty) {
    std::string b = "." + name + ".old";
    for (auto it = m.begin(); it != m.end();) {
        if (it->first == b || it->first.rfind(b + "/", 0) == 0) {
            EXPECT_TRUE(!mustBeEmpty || it->first == b) << "backup of nothing holds " << it->first;
            it = m.erase(it);
        } else {
            ++it;
        }
    }
    return m;
}

// Every regular file below root (links not followed), by path, with its content.
void regularFilesInto(const std::string& root, std::map<std::string, std::string>& out) {
    for (const std::string& n : listDir(root)) {
        std::string p = root + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) regularFilesInto(p, out);
        if (S_ISREG(st.st_mode)) out[p] = readFile(p);
    }
}

TEST_P(FtJobTest, TreeArrivesWholeWithTheReportFooter) {
    makeTree(src);
    Outcome o = runOne(contentsOf(src, dest));
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_EQ(1, o.complete);
    EXPECT_EQ(manifest(src), withoutBackup(manifest(dest), "src", true)) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("Negotiated protocol: " + std::to_string(GetParam())));
    EXPECT_NE(std::string::npos, o.report.find("\nFile transfer complete.\n")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("\n-----\n"));
    EXPECT_NE(std::string::npos, o.report.find("      Total Files Copied: 7\n")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find(" Total Bytes Transmitted: "));
}

TEST_P(FtJobTest, ModifiedOnlyRerunSendsNothingUnchanged) {
    makeTree(src);
    // Only entries sent with their times (the modified-only markers) can be compared later.
    FtTransaction* t = contentsOf(src, dest);
    t->modifiedOnly = true;
    Outcome first = runOne(t);
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    EXPECT_EQ(manifest(src), manifest(dest));
    t = contentsOf(src, dest);
    t->modifiedOnly = true;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    for (const char* name : {"notes.txt", "empty", "sub/random.bin", "sub/deeper/code.c"})
        EXPECT_NE(std::string::npos, o.report.find("Not modified...                       " + std::string(name) + "\n"))
            << name << "\n"
            << o.report;
    EXPECT_NE(std::string::npos, o.report.find("     Total Files Skipped: ")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("      Total Files Copied: 0\n")) << o.report;
    EXPECT_EQ(manifest(src), manifest(dest));
}

TEST_P(FtJobTest, FiltersExcludeAndDeleteMissingKeepsLostFoundAndProtectedPaths) {
    makeTree(src);
    writeFile(src + "/skip.o", "object");
    FtTransaction* t = contentsOf(src, dest);
    t->addFilter(PAT_EXCLUDE, ".*\\.o");
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_FALSE(exists(dest + "/skip.o"));
    EXPECT_NE(std::string::npos, o.report.find("Excluded by filter...                 skip.o\n")) << o.report;

    mkdir((dest + "/lost+found").c_str(), 0700);
    mkdir((dest + "/keep").c_str(), 0755);
    writeFile(dest + "/keep/mine", "x");
    writeFile(dest + "/stale", "old");
    mkdir((dest + "/olddir").c_str(), 0755);
    writeFile(dest + "/olddir/inner", "old");
    t = contentsOf(src, dest);
    t->modifiedOnly = true;
    t->deleteMissing = true;
    t->addFilter(PAT_EXCLUDE, ".*\\.o");
    t->addFilter(PAT_PROTECT, "/keep/***");
    o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_TRUE(exists(dest + "/lost+found"));
    EXPECT_TRUE(exists(dest + "/keep/mine"));
    EXPECT_FALSE(exists(dest + "/stale"));
    EXPECT_FALSE(exists(dest + "/olddir"));
    EXPECT_FALSE(exists(dest + "/skip.o"));
    EXPECT_NE(std::string::npos, o.report.find("\nRemoving files not found on source...\n")) << o.report;
}

long long reportNumber(const std::string& report, const std::string& label) {
    size_t at = report.find(label);
    if (at == std::string::npos) return -1;
    std::string digits;
    for (size_t i = at + label.size(); i < report.size() && report[i] != '\n'; i++)
        if (isdigit((unsigned char)report[i])) digits += report[i];
    return digits.empty() ? -1 : atoll(digits.c_str());
}

long long mtimeOf(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    return st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
}

void overwrite(const std::string& path, long long at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), (off_t)at);
    (void)n;
    ::close(fd);
}

TEST_P(FtJobTest, BlockSyncSendsOnlyWhatChangedAndFullCopiesTheRest) {
    std::string text;
    for (int i = 0; text.size() < 200 * 1024; i++) text += "log line " + std::to_string(i) + "\n";
    text.resize(200 * 1024);
    for (int alg : {1, 2}) {
        std::string s = src + "/a" + std::to_string(alg), d = dest + "/a" + std::to_string(alg);
        mkdir(s.c_str(), 0755);
        writeFile(s + "/append.log", text);
        writeFile(s + "/edit.bin", randomBytes(200 * 1024, 5));
        writeFile(s + "/change.bin", randomBytes(1 << 20, 6));
        writeFile(s + "/shrink.bin", randomBytes(100 * 1024, 7));
        writeFile(s + "/newer.txt", randomBytes(50 * 1024, 8));
    }
    // Only touched: every digest matches, so nothing is written and the file is not replaced.
    writeFile(src + "/a2/touched.bin", randomBytes(300 * 1024, 11));
    Ft* job = new Ft();
    for (int alg : {1, 2}) {
        std::string n = "/a" + std::to_string(alg);
        FtTransaction* t = contentsOf(src + n, dest + n);
        t->modifiedOnly = true;
        t->createDest = true;
        t->algorithm = alg;
        job->add(t);
    }
    Outcome first = run(job);
    ASSERT_TRUE(first.errors.empty()) << first.errors[0] << first.report;

    long long later = mtimeOf(src + "/a1/append.log") + 5000;
    for (int alg : {1, 2}) {
        std::string s = src + "/a" + std::to_string(alg), d = dest + "/a" + std::to_string(alg);
        std::string more = text.substr(0, 10 * 1024);
        std::ofstream(s + "/append.log", std::ios::app) << more;
        setMtime(s + "/append.log", later);
        overwrite(s + "/edit.bin", 100000, "\x01");
        setMtime(s + "/edit.bin", later);
        overwrite(s + "/change.bin", 300000, randomBytes(10 * 1024, 9));
        setMtime(s + "/change.bin", later);
        ASSERT_EQ(0, truncate((s + "/shrink.bin").c_str(), 60 * 1024));
        setMtime(s + "/shrink.bin", later);
        // The destination's copy is newer and shorter, and not a prefix of the source.
        writeFile(d + "/newer.txt", randomBytes(20 * 1024, 10));
        setMtime(d + "/newer.txt", later + 10000);
    }
    setMtime(src + "/a2/touched.bin", later);
    struct stat before;
    ASSERT_EQ(0, stat((dest + "/a2/touched.bin").c_str(), &before));
    for (int alg : {1, 2}) {
        std::string n = "/a" + std::to_string(alg);
        FtTransaction* t = contentsOf(src + n, dest + n);
        t->modifiedOnly = true;
        t->algorithm = alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << alg << ": " << o.errors[0] << "\n" << o.report;
        EXPECT_EQ(manifest(src + n), manifest(dest + n)) << alg << "\n" << o.report;
        EXPECT_NE(std::string::npos, o.report.find("Using algorithm: " + std::to_string(alg))) << o.report;
        long long read = reportNumber(o.report, "Total Bytes Read:");
        if (alg == 1) {
            // The appended tail only; every other changed file once, whole.
            EXPECT_EQ(10 * 1024 + 200 * 1024 + (1 << 20) + 60 * 1024 + 50 * 1024, read) << o.report;
        } else {
            // The tail, one block of the edit, about the changed 10 KiB, and two whole files.
            long long least = 10 * 1024 + 1 + 10 * 1024 + 60 * 1024 + 50 * 1024;
            EXPECT_GE(read, least) << o.report;
            EXPECT_LE(read, least + 4096 + 2 * 4096) << o.report;
            struct stat after;
            ASSERT_EQ(0, stat((dest + n + "/touched.bin").c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino) << o.report;
        }
    }
}

TEST_P(FtJobTest, AFileGrowingDuringTheCopyFailsUnlessChangesAreAllowed) {
    // A proc file stats with size 0 and reads its text: it grows under every copy.
    const std::string grows = "/proc/version";
    std::string text = readFile(grows);
    if (text.empty()) GTEST_SKIP() << "no " << grows << " to read";
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowChanges" : "no allowChanges");
        removeTree(dest);
        mkdir(dest.c_str(), 0755);
        FtTransaction* t = new FtTransaction(grows.c_str(), dest.c_str());
        t->allowChanges = allow;
        t->level = 6;
        Outcome o = runOne(t);
        if (allow) {
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(1, o.complete);
            EXPECT_TRUE(readFile(dest + "/version") == text) << o.report;
            continue;
        }
        ASSERT_FALSE(o.errors.empty()) << o.report;
        EXPECT_EQ("File grew during copy: " + grows + "|", o.errors.back());
        EXPECT_EQ(0, o.complete);
        EXPECT_NE(std::string::npos,
                  o.report.find("Error: " + grows +
                                "\n    File grew while being transferred.\n"
                                "    File size at copy start = 0, bytes read during copy = "))
            << o.report;
        EXPECT_NE(std::string::npos, o.report.find("\nFile transfer failed.\nFile grew during copy: "));
        // Nothing torn is left under the file's name.
        std::string got = readFile(dest + "/version");
        EXPECT_TRUE(got.empty() || got == text) << got.size() << " bytes";
    }
}

TEST_P(FtJobTest, AFileChangedOnEveryPassFailsVerificationAfterFiveRetries) {
    writeFile(src + "/steady.txt", "steady\n");
    writeFile(src + "/busy.bin", randomBytes(64 * 1024, 1));
    std::atomic<bool> stop{false};
    // A counter that never comes back to a value it had: one byte of one came back every 256
    // writes, and a pass that found the byte sent again was taken for a file that stood still.
    std::thread writer([&] {
        unsigned long long n = 0;
        while (!stop) {
            n++;
            overwrite(src + "/busy.bin", 1000, std::string((const char*)&n, sizeof n));
            usleep(2000);
        }
    });
    FtTransaction* t = contentsOf(src, dest);
    t->modifiedOnly = true;
    t->verify = true;
    t->allowChanges = true;
    Outcome o = runOne(t);
    stop = true;
    writer.join();
    ASSERT_FALSE(o.errors.empty()) << o.report;
    EXPECT_EQ("One or more files were changed after 5 retries|", o.errors.back()) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("steady.txt (OK)")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("busy.bin (invalid MD5)")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("\nFile transfer failed.\n")) << o.report;
}

TEST_P(FtJobTest, KilledServerFailsTheJobAndTheRerunResumes) {
    const size_t tail = 8 << 20;
    int childrenSeen = 0;
    writeFile(src + "/append.log", randomBytes(1 << 20, 21));
    FtTransaction* t = contentsOf(src, dest);
    t->modifiedOnly = true;
    ASSERT_TRUE(runOne(t).errors.empty());
    ASSERT_EQ(manifest(src), manifest(dest));
    std::ofstream(src + "/append.log", std::ios::app) << randomBytes(tail, 22);
    writeFile(src + "/new.bin", randomBytes(tail, 23));

    for (const char* stage : {"append", "new"}) {
        // Slowed to about 1 MB/s so that the kill lands in the middle of the data.
        std::string only = stage == std::string("append") ? "new\\.bin" : "append\\.log";
        auto cut = [&](FtTransaction* t) {
            t->modifiedOnly = true;
            t->algorithm = 1;
            t->addFilter(PAT_EXCLUDE, only.c_str());
        };
        t = contentsOf(src, dest);
        cut(t);
        t->bandwidth = 8000;
        t->bandwidthUnit = 1;
        int runsBefore = runs;
        Outcome o;
        std::thread job([&] { o = runOne(t); });
        // Children of earlier runs are listed first.
        for (; childrenSeen < runsBefore; childrenSeen++) server.nextChild(20000);
        int child = server.nextChild(20000);
        childrenSeen++;
        // A new file grows unseen (an unnamed temporary): the child's written bytes show progress.
        auto written = [&] {
            std::string io = readFile("/proc/" + std::to_string(child) + "/io");
            size_t at = io.find("wchar: ");
            return at == std::string::npos ? 0LL : atoll(io.c_str() + at + 7);
        };
        bool moving = waitFor([&] { return written() > (1 << 20); }, 30000);
        int killed = child > 0 ? kill(child, SIGKILL) : -1;
        EXPECT_EQ(0, killed) << stage << " child " << child;
        job.join();
        EXPECT_TRUE(moving) << stage;
        ASSERT_FALSE(o.errors.empty()) << stage << "\n" << o.report;
        EXPECT_NE(std::string::npos, o.report.find("\nFile transfer failed.\n")) << o.report;
        if (stage == std::string("new")) {
            EXPECT_FALSE(exists(dest + "/new.bin")) << "never torn under its name";
        }

        t = contentsOf(src, dest);
        cut(t);
        o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << stage << ": " << o.errors[0] << "\n" << o.report;
        if (stage == std::string("append")) {
            EXPECT_LT(reportNumber(o.report, "Total Bytes Read:"), (long long)tail) << o.report;
        }
    }
    EXPECT_EQ(manifest(src), manifest(dest));
}

TEST_P(FtJobTest, LinksLeavingTheTreeOrThePrefixAreNotCreatedAndLoopsAreKept) {
    writeFile(src + "/file.txt", "x\n");
    symlink("file.txt", (src + "/in").c_str());
    symlink("loop", (src + "/loop").c_str());
    symlink((dir + "/outside").c_str(), (src + "/out").c_str());
    writeFile(dir + "/outside", "o\n");
    FtTransaction* t = contentsOf(src, dest);
    t->linksInTree = true;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_EQ("l:file.txt", manifest(dest)["in"]);
    EXPECT_EQ("l:loop", manifest(dest)["loop"]);
    EXPECT_FALSE(exists(dest + "/out"));
    EXPECT_NE(std::string::npos, o.report.find("loop\n    -> loop (Warning: link creates a loop)\n")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("out\n    -> " + dir + "/outside (Ignored -- Out of tree)\n"))
        << o.report;

    // With a chroot prefix on the source side, a link out of the prefix is never sent, whatever the
    // link options say. A source ending in '/' goes by its last name.
    std::string tree = dir + "/jail/tree";
    ASSERT_EQ(0, system(("mkdir -p " + tree).c_str()));
    writeFile(tree + "/file.txt", "y\n");
    symlink((dir + "/outside").c_str(), (tree + "/out").c_str());
    Ft* job = new Ft();
    Qfs::dispose(job->fileSystem);
    job->fileSystem = new UnixQfs();
    job->fileSystem->addLock();  // the job's reference
    job->fileSystem->chroot((dir + "/jail").c_str());
    FtTransaction* t2 = new FtTransaction("/tree/", dest.c_str());
    t2->copyLinks = true;
    job->add(t2);
    o = run(job);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_EQ("y\n", readFile(dest + "/tree/file.txt"));
    EXPECT_TRUE(exists(dest + "/tree"));
    EXPECT_FALSE(exists(dest + "/tree/out"));
    EXPECT_NE(std::string::npos, o.report.find("(Prohibited -- Attempted jail break)")) << o.report;
}

// A tree deployed with links in the tree only (one link leaving it), its contents into a folder that
// holds nothing of it, then into one that holds the last deployment: the first leaves no backup
// folder of nothing behind; the next keeps what it replaced.
TEST_P(FtJobTest, ADeployOverNothingLeavesNoEmptyBackupFolder) {
    std::string proj = dir + "/proj";
    ASSERT_EQ(0, mkdir(proj.c_str(), 0755));
    writeFile(proj + "/a", "a\n");
    symlink("a", (proj + "/in").c_str());
    symlink((dir + "/outside").c_str(), (proj + "/out").c_str());
    ASSERT_EQ(0, mkdir((dest + "/proj").c_str(), 0755));
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("deployment " + std::to_string(i));
        FtTransaction* t = contentsOf(proj, dest + "/proj");
        t->linksInTree = true;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ("a\n", readFile(dest + "/proj/a"));
        EXPECT_FALSE(exists(dest + "/proj/out"));
        std::vector<std::string> names = listDir(dest + "/proj");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(i == 0 ? std::vector<std::string>({"a", "in"}) : std::vector<std::string>({".proj.old", "a", "in"}),
                  names);
    }
    EXPECT_EQ("a\n", readFile(dest + "/proj/.proj.old/a"));
}

TEST_P(FtJobTest, SavedIndexReplacesTheServersIndexOnlyWhenComplete) {
    makeTree(src);
    std::string saved = dir + "/saved";
    std::string file = saved + "-" + (GetParam() == 1 ? "127.0.0.1" : "agent-under-test");
    auto job = [&] {
        FtTransaction* t = contentsOf(src, dest);
        t->modifiedOnly = true;
        t->indexName = strdup(saved.c_str());
        return runOne(t);
    };
    Outcome o = job();
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_NE(std::string::npos, o.report.find("Retrieving index from destination.")) << o.report;
    ASSERT_TRUE(exists(file));
    o = job();
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_EQ(std::string::npos, o.report.find("Retrieving index from destination.")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find("Not modified...                       sub/random.bin\n")) << o.report;
    // A saved index without its end mark is not used.
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    ASSERT_EQ(0, truncate(file.c_str(), st.st_size - 5));
    o = job();
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_NE(std::string::npos, o.report.find("Retrieving index from destination.")) << o.report;
    EXPECT_EQ(manifest(src), manifest(dest));
}

TEST_P(FtJobTest, MoveRemovesTheSourcesAfterASuccessfulTransfer) {
    makeTree(src);
    std::map<std::string, std::string> before = manifest(src);
    FtTransaction* t = contentsOf(src, dest);
    t->move = true;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_EQ(before, withoutBackup(manifest(dest), "src", true));
    if (GetParam() == 2) {
        EXPECT_NE(std::string::npos, o.report.find("\nMove selected.  Removing source files.\n")) << o.report;
        EXPECT_TRUE(exists(src)) << "the contents go, the directory stays";
        EXPECT_TRUE(listDir(src).empty());
    } else {
        EXPECT_EQ(before, manifest(src)) << "protocol 1 never removes sources";
    }
}

// A move removes only what the transaction sent: a file a filter left out stays, and so does the
// directory that holds it (emptied of what was sent), each with a line in the report.
TEST_P(FtJobTest, MoveKeepsWhatWasNotSent) {
    for (bool contents : {true, false}) {
        SCOPED_TRACE(contents ? "contents" : "the directory itself");
        removeTree(src);
        removeTree(dest);
        mkdir(src.c_str(), 0755);
        mkdir(dest.c_str(), 0755);
        makeTree(src);
        writeFile(src + "/skip.o", "top-level object\n");
        writeFile(src + "/sub/deeper/skip.o", "nested object\n");
        symlink((dir + "/outside").c_str(), (src + "/out").c_str());
        std::map<std::string, std::string> before = manifest(src);
        FtTransaction* t = contentsOf(src, dest);
        t->contents = contents;
        t->linksInTree = true;
        t->move = true;
        t->addFilter(PAT_EXCLUDE, ".*\\.o");
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        std::map<std::string, std::string> sent = before;
        for (const char* n : {"skip.o", "sub/deeper/skip.o", "out"}) sent.erase(n);
        std::map<std::string, std::string> got = manifest(dest);
        if (!contents) got = manifest(dest + "/src");
        EXPECT_EQ(sent, withoutBackup(got, "src", true)) << o.report;
        if (GetParam() == 1) {
            EXPECT_EQ(before, manifest(src)) << "protocol 1 never removes sources";
            continue;
        }
        // What stays: the files left out and the directories that lead to them.
        std::map<std::string, std::string> kept;
        for (const char* n : {"skip.o", "sub", "sub/deeper", "sub/deeper/skip.o", "out"}) kept[n] = before[n];
        EXPECT_EQ(kept, manifest(src)) << o.report;
        for (const char* n : {"skip.o", "sub/deeper/skip.o", "out"})
            EXPECT_NE(std::string::npos, o.report.find("    Not removed, not sent: " + src + "/" + n + "\n"))
                << n << "\n"
                << o.report;
        EXPECT_NE(std::string::npos,
                  o.report.find("    Not removed, holds what was not sent: " + src + "/sub\n"))
            << o.report;
        if (!contents) {
            EXPECT_NE(std::string::npos,
                      o.report.find("    Not removed, holds what was not sent: " + src + "\n"))
                << o.report;
        }
    }
}

// A move removes a file only as it was sent: one changed after it was sent and before the job
// ended (its content, its size, its time, or the file itself replaced) stays at the source.
TEST_P(FtJobTest, MoveKeepsWhatChangedAfterItWasSent) {
    if (GetParam() == 1) GTEST_SKIP() << "protocol 1 never removes sources";
    struct Change {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const std::vector<Change> changes = {
        {"content", [](const std::string& p) { overwrite(p, 0, "X"); }},
        {"size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"mtime", [](const std::string& p) { setMtime(p, mtimeOf(p) + 5000); }},
        {"replaced",
         [](const std::string& p) {
             writeFile(p + ".new", readFile(p));
             rename((p + ".new").c_str(), p.c_str());
         }},
    };
    // Times in the past, so that a rewrite now always moves them.
    long long past = (long long)time(nullptr) * 1000 - 60000;
    writeFile(src + "/same", "same\n");
    setMtime(src + "/same", past);
    for (const Change& c : changes) {
        writeFile(src + "/" + c.name, std::string("original ") + c.name + "\n");
        setMtime(src + "/" + c.name, past);
    }
    transactionDone = [&] {
        for (const Change& c : changes) c.apply(src + "/" + c.name);
    };
    FtTransaction* t = contentsOf(src, dest);
    t->move = true;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_FALSE(exists(src + "/same")) << o.report;
    EXPECT_EQ(readFile(dest + "/same"), "same\n");
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readFile(dest + "/" + c.name), std::string("original ") + c.name + "\n");
        EXPECT_TRUE(exists(src + "/" + c.name)) << o.report;
        EXPECT_NE(std::string::npos,
                  o.report.find("    Not removed, changed after it was sent: " + src + "/" + c.name + "\n"))
            << o.report;
    }
}

// A job cancelled in the middle of a file, or a source that shrinks in the middle of its block
// sync, or one rewritten in place with new bytes of the same size, leaves the destination as it
// was: the old file with its old content and time, or no file at all, and nothing else beside it.
// A shrink is never taken for the end of the file, nor a rewrite for the file, whatever changes are
// allowed: the file fails and is not counted as copied.
void FtJobTest::disturbMidFile(int alg, Disturbance how) {
    FtJobTest* test = this;
    const size_t size = 4 << 20;
    bool shrink = how != kCancel;
    int i = 0;
    // A shrink in a full copy is the copy's own check; here it is the block syncs'.
    for (bool existing : shrink ? std::vector<bool>{true} : std::vector<bool>{false, true}) {
        for (bool allow : {false, true}) {
            SCOPED_TRACE("algorithm " + std::to_string(alg) +
                         (existing ? ", existing target" : ", new file") + (allow ? ", allowChanges" : "") +
                         (how == kShrink            ? ", shrinking source"
                          : how == kRewrite         ? ", rewritten source"
                          : how == kRewriteKeepTime ? ", rewritten source, its time set back"
                          : how == kRegrowKeepTime  ? ", truncated and regrown source, its time set back"
                                                    : ""));
            std::string c = "/c" + std::to_string(alg) + "." + std::to_string(i);
            std::string s = test->src + c, d = test->dest + c;
            i++;
            mkdir(s.c_str(), 0755);
            mkdir(d.c_str(), 0755);
            writeFile(s + "/big.zip", randomBytes(size, 40 + i));
            if (existing) {
                FtTransaction* t = test->contentsOf(s, d);
                t->modifiedOnly = true;
                Outcome first = test->runOne(t);
                ASSERT_TRUE(first.errors.empty()) << first.errors[0] << first.report;
                // Every block differs, so a sync writes the whole file in runs; algorithm 1 has a
                // new tail of the same size to append.
                long long later = mtimeOf(s + "/big.zip") + 5000;
                if (alg == 1)
                    std::ofstream(s + "/big.zip", std::ios::app) << randomBytes(size, 80 + i);
                else
                    writeFile(s + "/big.zip", randomBytes(size, 80 + i));
                setMtime(s + "/big.zip", later);
            }
            std::map<std::string, std::string> before = manifest(d);
            long long beforeMtime = existing ? mtimeOf(d + "/big.zip") : 0;
            FtTransaction* t = test->contentsOf(s, d);
            t->modifiedOnly = true;
            t->algorithm = alg;
            t->allowChanges = allow;
            // About 1 MB/s, so that the cancel lands well inside the file. A .zip goes stored,
            // straight from the read to the wire, so reading keeps pace with what the server has.
            t->bandwidth = 8000;
            t->bandwidthUnit = 1;
            Ft* job = new Ft();
            job->add(t);
            // The server writes a block sync's runs to a copy of the old file: past that copy.
            long long mark = (alg == 2 && existing ? (long long)size : 0) + (1 << 20);
            int runsBefore = test->runs;
            std::atomic<bool> disturbedMid{false};
            std::thread timer([&] {
                // A rewrite's bytes are made beforehand, so that it lands at once.
                struct stat st;
                bool rewrite = how == kRewrite || how == kRewriteKeepTime || how == kRegrowKeepTime;
                std::string fresh = rewrite && stat((s + "/big.zip").c_str(), &st) == 0
                                        ? randomBytes((size_t)st.st_size, 120 + i)
                                        : std::string();
                int child = test->childOfNextRun(runsBefore);
                if (child > 0 && waitFor([&] { return FtJobTest::written(child) > mark; }, 60000)) {
                    // Cut to well before anything read so far, or every byte rewritten in place.
                    if (how == kShrink) {
                        disturbedMid = truncate((s + "/big.zip").c_str(), size / 8) == 0;
                    } else if (rewrite) {
                        int fd = open((s + "/big.zip").c_str(), O_WRONLY | O_CLOEXEC);
                        disturbedMid = fd >= 0 && !fresh.empty() &&
                                       (how != kRegrowKeepTime || ftruncate(fd, (off_t)(size / 8)) == 0) &&
                                       pwrite(fd, fresh.data(), fresh.size(), 0) == (ssize_t)fresh.size();
                        if (how != kRewrite) {
                            const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
                            disturbedMid = disturbedMid && futimens(fd, times) == 0;
                        }
                        if (fd >= 0) close(fd);
                    } else
                        disturbedMid = job->canceled = true;
                }
            });
            Outcome o = test->run(job, 0, true);
            timer.join();
            delete job;
            ASSERT_TRUE(disturbedMid) << "the transfer never got under way\n" << o.report;
            ASSERT_FALSE(o.errors.empty()) << o.report;
            if (shrink) {
                EXPECT_EQ("File changed during copy: " + s + "/big.zip|", o.errors.back()) << o.report;
                EXPECT_NE(std::string::npos,
                          o.report.find("Error: " + s + "/big.zip\n    File changed while being transferred.\n"))
                    << o.report;
                EXPECT_EQ(0, reportNumber(o.report, "Total Files Copied:")) << o.report;
            } else {
                EXPECT_EQ(0u, o.errors.back().rfind("File not copied due to cancel: ", 0)) << o.errors.back();
            }
            EXPECT_EQ(0, o.complete);
            EXPECT_EQ(before, manifest(d)) << o.report;
            if (existing) {
                EXPECT_EQ(beforeMtime, mtimeOf(d + "/big.zip"));
            }
        }
    }
}

TEST_P(FtJobTest, ACancelInAFullCopyLeavesTheOldFileOrNone) { disturbMidFile(0, kCancel); }

TEST_P(FtJobTest, ACancelInABlockSyncLeavesTheOldFileOrNone) { disturbMidFile(2, kCancel); }

TEST_P(FtJobTest, ASourceShrinkingInABlockSyncFailsAndLeavesTheOldFile) {
    for (int alg : {1, 2}) disturbMidFile(alg, kShrink);
}

TEST_P(FtJobTest, ASourceRewrittenInABlockSyncFailsAndLeavesTheOldFile) {
    // The client's block syncs end alike in both protocols; one is enough for the time it takes.
    if (GetParam() == 1) GTEST_SKIP() << "the sync's end does not depend on the protocol";
    for (int alg : {1, 2}) disturbMidFile(alg, kRewrite);
}

// Rewritten in place, or cut and regrown, with the modification time set back: the change time
// still tells, and the sync fails as changed rather than commit a mix.
TEST_P(FtJobTest, ASourceRewrittenWithItsTimeSetBackFailsTheBlockSync) {
    // The client's block syncs end alike in both protocols: each algorithm is tried under one.
    int alg = GetParam();
    for (Disturbance how : {kRewriteKeepTime, kRegrowKeepTime}) disturbMidFile(alg, how);
}

// Two jobs of one name started together into one folder, round after round, a file and then a
// tree, one of them a move every third round: what each reports and what the destination holds
// agree. A name holds the version of a job that reported success (of either, when both did), the
// old version when neither did; a move that succeeded left its bytes there or in the backup and
// removed its source, one that failed kept it; no staging entry is left behind.
TEST_P(FtJobTest, TwoJobsOfOneNameAtOnceReportWhatTheDestinationHolds) {
    // The server stages and installs alike for both protocols; one is enough for the time it takes.
    if (GetParam() == 1) GTEST_SKIP() << "staging does not depend on the protocol";
    const int kRounds = 12;
    const int kRoundsAtOnce = 4;  // each into a folder of its own
    const int kTreeFiles = 40;
    const char* who[2] = {"a", "b"};
    // Each job waits a moment between its data and its install, so that the other's data ends in
    // between.
    transactionDone = [] { usleep(300000); };
    auto oneRound = [&](int round) {
        bool tree = round % 2 == 1;
        int mover = round % 3 == 2 ? round % 2 : -1;
        SCOPED_TRACE("round " + std::to_string(round) + (tree ? ", tree" : ", file") +
                     (mover >= 0 ? std::string(", job ") + who[mover] + " moves" : ""));
        std::string name = tree ? "t" : "f";
        std::string to = dest + "/r" + std::to_string(round);
        mkdir(to.c_str(), 0755);
        // A file big enough that both jobs choose their staging name before either has its data.
        auto content = [&](int j, int k) {
            return std::string(who[j]) + " of round " + std::to_string(round) + ", entry " + std::to_string(k) +
                   "\n" + randomBytes(tree ? 4096 : 300 * 1024, (unsigned)(round * 100 + j * 10 + k));
        };
        std::string from[2];
        for (int j = 0; j < 2; j++) {
            from[j] = src + "/" + who[j] + std::to_string(round);
            mkdir(from[j].c_str(), 0755);
            if (tree) {
                mkdir((from[j] + "/t").c_str(), 0755);
                for (int k = 0; k < kTreeFiles; k++) writeFile(from[j] + "/t/n" + std::to_string(k), content(j, k));
            } else {
                writeFile(from[j] + "/f", content(j, 0));
            }
        }
        // Every other round finds the other kind's old version of the name there.
        if (round % 4 >= 2) {
            if (tree) {
                mkdir((to + "/t").c_str(), 0755);
                for (int k = 0; k < kTreeFiles; k++) writeFile(to + "/t/n" + std::to_string(k), "old\n");
            } else {
                writeFile(to + "/f", "old\n");
            }
        }
        std::map<std::string, std::string> old;
        regularFilesInto(to, old);
        Outcome o[2];
        std::atomic<int> ready{0};
        std::thread jobs[2];
        for (int j = 0; j < 2; j++)
            jobs[j] = std::thread([&, j] {
                FtTransaction* t = new FtTransaction((from[j] + "/" + name).c_str(), to.c_str());
                t->copyLinks = true;
                t->level = 6;
                t->move = j == mover;
                // About 1 MB/s.
                t->bandwidth = 8000;
                t->bandwidthUnit = 1;
                Ft* job = new Ft();
                job->add(t);
                ready++;
                while (ready < 2) std::this_thread::yield();
                o[j] = run(job, 0, false, "report." + std::to_string(round) + who[j]);
            });
        for (std::thread& t : jobs) t.join();
        bool ok[2];
        for (int j = 0; j < 2; j++) ok[j] = o[j].errors.empty() && o[j].complete == 1;
        std::string why = std::string("a: ") + (o[0].errors.empty() ? "ok" : o[0].errors[0]) +
                          "\nb: " + (o[1].errors.empty() ? "ok" : o[1].errors[0]) + "\n" + o[0].report + o[1].report;
        int entries = tree ? kTreeFiles : 1;
        for (int k = 0; k < entries; k++) {
            std::string rel = tree ? "t/n" + std::to_string(k) : "f";
            std::string now = readFile(to + "/" + rel);
            if (!ok[0] && !ok[1]) {
                EXPECT_TRUE(now == old[to + "/" + rel]) << rel << " changed though both jobs failed\n" << why;
            } else {
                bool fromOk = (ok[0] && now == content(0, k)) || (ok[1] && now == content(1, k));
                EXPECT_TRUE(fromOk) << rel << " holds "
                                    << (now == content(0, k) ? "a's" : now == content(1, k) ? "b's" : "other")
                                    << " bytes\n" << why;
            }
        }
        if (mover >= 0 && GetParam() == 2) {
            std::string moved = from[mover] + "/" + name;
            EXPECT_EQ(!ok[mover], exists(moved)) << why;
            if (ok[mover]) {
                std::map<std::string, std::string> below;
                regularFilesInto(to, below);
                for (int k = 0; k < entries; k++) {
                    bool found = false;
                    for (auto& f : below) found = found || f.second == content(mover, k);
                    EXPECT_TRUE(found) << "the moved bytes of entry " << k << " are nowhere below dest\n" << why;
                }
            }
        }
        for (const std::string& n : listDir(to))
            EXPECT_TRUE(n == "." || n == ".." || n == name || n == "." + name + ".old")
                << "left in dest: " << n << "\n" << why;
    };
    for (int first = 0; first < kRounds; first += kRoundsAtOnce) {
        std::vector<std::thread> rounds;
        for (int r = first; r < first + kRoundsAtOnce && r < kRounds; r++) rounds.emplace_back(oneRound, r);
        for (std::thread& t : rounds) t.join();
    }
}

// A FIFO in the source is refused without being opened: the job fails at once instead of waiting
// for a writer that never comes.
TEST_P(FtJobTest, AFifoInTheSourceFailsTheJobWithoutWaiting) {
    writeFile(src + "/a.txt", "a\n");
    ASSERT_EQ(0, mkfifo((src + "/pipe").c_str(), 0644));
    Outcome o = runOne(contentsOf(src, dest));
    ASSERT_FALSE(o.errors.empty()) << o.report;
    EXPECT_EQ("Unable to open file: " + src + "/pipe|(22) Invalid argument", o.errors.back()) << o.report;
    EXPECT_EQ(0, o.complete);
}

// Swaps two names at once, back and forth, until stop.
void exchangeUntil(std::atomic<bool>& stop, const std::vector<std::pair<std::string, std::string>>& pairs) {
    while (!stop)
        for (auto& p : pairs)
            renameat2(AT_FDCWD, p.first.c_str(), AT_FDCWD, p.second.c_str(), RENAME_EXCHANGE);
}

// Runs a job up to 8 times while the pairs are swapped back and forth, stopping at the first that
// copies the secret: every file a job leaves in dest holds the shown text, never the secret.
void FtJobTest::expectNoLeakWhileSwapping(const std::vector<std::pair<std::string, std::string>>& pairs,
                                          const std::string& secret, const std::string& shown,
                                          const std::function<Outcome()>& runJob) {
    std::atomic<bool> stop{false};
    std::thread swapper([&] { exchangeUntil(stop, pairs); });
    int leaks = 0;
    for (int round = 0; round < 8 && leaks == 0; round++) {
        Outcome o = runJob();
        std::map<std::string, std::string> files;
        regularFilesInto(dest, files);
        for (auto& f : files) {
            if (f.second == secret) leaks++;
            EXPECT_TRUE(f.second == shown || f.second == secret) << f.first;
        }
        EXPECT_EQ(0, leaks) << "round " << round << "\n" << o.report;
    }
    stop = true;
    swapper.join();
}

// A user who can write the source tree swaps a file for a link to a secret of the same size while
// a job reads the tree: the secret's bytes never arrive, whatever the moment of the swap.
TEST_P(FtJobTest, AFileSwappedForALinkIsNeverReadThrough) {
    const std::string secret = std::string(4096, 'S'), shown = std::string(4096, 'p');
    writeFile(dir + "/secret", secret);
    chmod((dir + "/secret").c_str(), 0600);
    mkdir((dir + "/hold").c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 10; i++) {
        std::string n = "/pub" + std::to_string(i);
        writeFile(src + n, shown);
        symlink((dir + "/secret").c_str(), (dir + "/hold" + n).c_str());
        pairs.emplace_back(src + n, dir + "/hold" + n);
    }
    expectNoLeakWhileSwapping(pairs, secret, shown, [&] { return runOne(contentsOf(src, dest)); });
}

// The same with a directory of the tree swapped for a link out of the job's chroot prefix.
TEST_P(FtJobTest, ADirectorySwappedForALinkIsNeverWalkedThrough) {
    const std::string secret = std::string(4096, 'S'), shown = std::string(4096, 'p');
    std::string jail = dir + "/jail", tree = jail + "/tree";
    ASSERT_EQ(0, system(("mkdir -p " + tree + " " + dir + "/secretdir " + dir + "/hold").c_str()));
    writeFile(dir + "/secretdir/f", secret);
    chmod((dir + "/secretdir/f").c_str(), 0600);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 10; i++) {
        std::string n = "/d" + std::to_string(i);
        mkdir((tree + n).c_str(), 0755);
        writeFile(tree + n + "/f", shown);
        symlink((dir + "/secretdir").c_str(), (dir + "/hold" + n).c_str());
        pairs.emplace_back(tree + n, dir + "/hold" + n);
    }
    expectNoLeakWhileSwapping(pairs, secret, shown, [&] {
        Ft* job = new Ft();
        Qfs::dispose(job->fileSystem);
        job->fileSystem = new UnixQfs();
        job->fileSystem->addLock();  // the job's reference
        job->fileSystem->chroot(jail.c_str());
        FtTransaction* t = new FtTransaction("/tree", dest.c_str());
        t->contents = true;
        t->copyLinks = true;
        job->add(t);
        return run(job);
    });
}

// The path text of a get or put: components after the first name the path.
std::string nameText(const std::string& path) {
    std::string t = "fs:/host:id=1";
    size_t at = 1;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        t += "/file:name=\"" + path.substr(at, slash == std::string::npos ? std::string::npos : slash - at) + "\"";
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return t;
}

class CollectingFeeder : public InputFeeder {
public:
    void appendData(unsigned char* d, long long, int n) override {
        std::lock_guard<std::mutex> g(mu);
        data.append((const char*)d, (size_t)n);
    }
    void handleError(int c, const char* t) override {
        std::lock_guard<std::mutex> g(mu);
        code = c;
        text = t ? t : "";
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return data.size();
    }
    std::mutex mu;
    std::string data, text;
    int code = 0;
};

TEST_P(FtJobTest, SingleFileGetAndPutAgainstTheServer) {
    if (GetParam() != 1) GTEST_SKIP() << "single-file streams always speak protocol 1";
    Principal p(principalFor(currentUser()).c_str(), kDomain, "c2lnbmF0dXJl", 1);
    std::string port = std::to_string(server.port);
    const std::string content = randomBytes(300000, 31);
    writeFile(dest + "/get.bin", content);
    CollectingFeeder feeder;
    FileCopy* fc = FileCopy::create("127.0.0.1", port.c_str(), nameText(dest + "/get.bin").c_str(), &p,
                                    ids().login.cert, ids().login.key, &feeder);
    fc->start();
    EXPECT_TRUE(waitFor([&] { return feeder.size() >= content.size() || feeder.code != 0; }, 30000));
    fc->cancel();
    delete fc;
    EXPECT_EQ(0, feeder.code) << feeder.text;
    EXPECT_TRUE(feeder.data == content) << feeder.data.size();

    const std::string put = randomBytes(150000, 32);
    for (int mode : {1, 0}) {
        RemoteWriter* w = RemoteWriter::create("127.0.0.1", port.c_str(), nameText(dest + "/put.bin").c_str(), &p,
                                               ids().login.cert, ids().login.key, mode);
        Output o(w, mode);
        w->setOutput(&o);
        int rc = w->start();
        if (mode == 1) {
            ASSERT_EQ(0, rc) << (o.errorText ? o.errorText : "");
            for (size_t at = 0; at < put.size(); at += 40000)
                EXPECT_GT(o.write((unsigned char*)put.data() + at, (int)std::min((size_t)40000, put.size() - at)), 0);
            EXPECT_EQ(0, o.close());
            EXPECT_TRUE(readFile(dest + "/put.bin") == put);
        } else {
            EXPECT_EQ(33, rc);
            EXPECT_EQ(33, o.errorCode);
            ASSERT_NE(nullptr, o.errorText);
            EXPECT_STREQ("File already exists", o.errorText);
        }
    }
}

// ---------------------------------------------------------------- failures before any transfer

std::string publicPem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, (size_t)n);
    BIO_free(b);
    return s;
}

class FtJobOpening : public ::testing::Test {
protected:
    void SetUp() override {
        Directory::init();
        dir = makeTempDir();
        writeFile(dir + "/f.txt", "content\n");
    }
    void TearDown() override { removeTree(dir); }

    Ft* prepared(RecordingListener* l) {
        Ft* job = new Ft();
        job->add(new FtTransaction((dir + "/f.txt").c_str(), "/tmp"));
        job->preCopy(l);
        return job;
    }
    // Runs a prepared one-file job against the asset; returns the listener's errors.
    std::vector<std::string> runAgainst(const Asset& a) {
        RecordingListener l;
        Ft* job = prepared(&l);
        Principal p("pname", "pdomain", "psig", 1);
        job->copyTo(&p, &a, nullptr, nullptr, nullptr, nullptr, &l, (dir + "/report").c_str());
        delete job;
        return l.errors;
    }
    static Asset* assetAt(int port, const char* version) {
        Asset* a = new Asset();
        a->name = strdup("target");
        a->host = strdup("127.0.0.1");
        a->ftport = port;
        a->agentVersion = strdup(version);
        return a;
    }
    std::string dir;
};

TEST_F(FtJobOpening, UnpreparedAndFailedJobsConnectNothing) {
    int reserved = testports::reserve();
    int fd = testports::hold(reserved);
    ASSERT_GE(fd, 0);
    std::string port = std::to_string(reserved);
    Principal p("n", "d", "s", 1);

    RecordingListener l1;
    Ft* job = new Ft();
    job->add(new FtTransaction((dir + "/f.txt").c_str(), "/tmp"));
    job->copyTo(&p, "127.0.0.1", port.c_str(), nullptr, nullptr, &l1, nullptr);
    delete job;
    ASSERT_EQ(1u, l1.errors.size());
    EXPECT_EQ("preCopy must be called first|", l1.errors[0]);

    RecordingListener l2;
    job = new Ft();
    job->add(new FtTransaction((dir + "/missing").c_str(), "/tmp"));
    job->preCopy(&l2);
    ASSERT_EQ(1u, l2.errors.size());
    EXPECT_EQ(0u, l2.errors[0].rfind("Unable to stat: ", 0)) << l2.errors[0];
    job->copyTo(&p, "127.0.0.1", port.c_str(), nullptr, nullptr, &l2, nullptr);
    delete job;
    ASSERT_EQ(2u, l2.errors.size());
    EXPECT_EQ("preCopy failed|", l2.errors[1]);

    struct pollfd pf = {fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&pf, 1, 200)) << "nothing connected";
    close(fd);
}

TEST_F(FtJobOpening, ProductVersionChoosesTheProtocolOpening) {
    Principal p("pname", "pdomain", "psig", 1);
    struct Row {
        const char* version;
        Bytes opening;
    } rows[] = {
        {"qibrane-1.7.0", i32(FT_STREAM_TYPE) + i32(1) + str("pdomain") + str("pname")},
        {"qibrane-1.7.1", i32(FT_STREAM_TYPE) + i32(2) + principalItem("pname", "pdomain", "psig") + i32(1) +
                              endpointNull()},
    };
    for (auto& r : rows) {
        FakeFtServer srv;
        Bytes got;
        size_t want = r.opening.size();
        ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
            got = c.read(want);
            c.send(i32(FT_FAIL) + str("refused by the test"));
        }));
        std::unique_ptr<Asset> a(assetAt(srv.port, r.version));
        std::vector<std::string> errors = runAgainst(*a);
        srv.stop();
        EXPECT_EQ(r.opening, got) << r.version;
        ASSERT_FALSE(errors.empty()) << r.version;
        EXPECT_EQ("refused by the test|", errors.back()) << r.version;
    }
}

// What a protocol-2 client sends before its first transaction item.
Bytes opening2() {
    return i32(FT_STREAM_TYPE) + i32(2) + principalItem("pname", "pdomain", "psig") + i32(1) + endpointNull();
}

TEST_F(FtJobOpening, BandwidthUnitsScaleTheLimitAndAnUnknownUnitSetsNone) {
    struct Row {
        int unit;
        float bandwidth;
        double limit;  // 0: no FT_SET_BANDWIDTH
    } rows[] = {{1, 5000000.0f, 5000000.0},
                {2, 5000.0f, 5000000.0},
                {3, 5.0f, 5000000.0},
                {4, 5.0f, 0},
                {0, 5.0f, 0},
                {3, 0.0f, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE("unit " + std::to_string(r.unit) + ", bandwidth " + std::to_string(r.bandwidth));
        FakeFtServer srv;
        std::vector<Item> got;
        ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
            if (c.read(opening2().size()) != opening2()) return;
            got = c.items(2);
            c.send(i32(FT_FAIL) + str("refused by the test"));
        }));
        std::unique_ptr<Asset> a(assetAt(srv.port, "qibrane-1.7.1"));
        RecordingListener l;
        Ft* job = new Ft();
        FtTransaction* t = new FtTransaction((dir + "/f.txt").c_str(), "/tmp");
        t->bandwidth = r.bandwidth;
        t->bandwidthUnit = r.unit;
        job->add(t);
        job->preCopy(&l);
        Principal p("pname", "pdomain", "psig", 1);
        job->copyTo(&p, a.get(), nullptr, nullptr, nullptr, nullptr, &l, (dir + "/report").c_str());
        delete job;
        srv.stop();
        std::string report = readFile(dir + "/report");
        ASSERT_EQ(2u, got.size());
        if (r.limit == 0) {
            EXPECT_NE(FT_SET_BANDWIDTH, got[0].n);
            EXPECT_EQ(std::string::npos, report.find("Bandwidth will be limited")) << report;
            continue;
        }
        EXPECT_EQ(MT_CMD, got[0].tag);
        EXPECT_EQ(FT_SET_BANDWIDTH, got[0].n);
        ASSERT_EQ(MT_DOUBLE, got[1].tag);
        double sent;
        memcpy(&sent, &got[1].n, sizeof sent);
        EXPECT_EQ(r.limit, sent);
        EXPECT_NE(std::string::npos, report.find("\nBandwidth will be limited to: 5000000.000000 kbps\n"))
            << report;
    }
}

// The first failure the destination reports is the job's; later FT_ERROR and FT_FAIL replies are
// read and dropped.
TEST_F(FtJobOpening, TheFirstReportedFailureWinsOverLaterOnes) {
    auto error = [](const std::string& destDir, const std::string& src, const std::string& text) {
        return i32(FT_ERROR) + str(destDir) + str(src) + str("entry") + str(text) + i32(5) +
               str(text + " detail");
    };
    auto failure = [](const std::string& text) { return i32(FT_FAIL) + str(text); };
    struct Row {
        const char* name;
        Bytes replies;
        std::string want;  // message|detail handed to the listener
        std::string wantSrc;
    } rows[] = {
        {"two errors", error("/d1", "s1", "first") + error("/d2", "s2", "second"), "first|first detail",
         "s1"},
        {"error then fail", error("/d1", "s1", "first") + failure("second"), "first|first detail", "s1"},
        {"fail then error", failure("first") + error("/d2", "s2", "second"), "first|", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeFtServer srv;
        ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
            if (c.read(opening2().size()) != opening2()) return;
            c.send(r.replies + i32(FT_QUIT_ACK));
            c.rest(5000);
        }));
        std::unique_ptr<Asset> a(assetAt(srv.port, "qibrane-1.7.1"));
        struct SrcListener : RecordingListener {
            void onError(const char* src, const char* d, const char* m, const char* det) override {
                RecordingListener::onError(src, d, m, det);
                std::lock_guard<std::mutex> g(mu);
                srcs.push_back(src ? src : "");
            }
            std::vector<std::string> srcs;
        } l;
        Ft* job = new Ft();
        job->add(new FtTransaction((dir + "/f.txt").c_str(), "/tmp"));
        job->preCopy(&l);
        l.jobComplete = 0;
        Principal p("pname", "pdomain", "psig", 1);
        job->copyTo(&p, a.get(), nullptr, nullptr, nullptr, nullptr, &l, (dir + "/report").c_str());
        delete job;
        srv.stop();
        ASSERT_EQ(1u, l.errors.size()) << l.errors.back();
        EXPECT_EQ(r.want, l.errors[0]);
        EXPECT_EQ(r.wantSrc, l.srcs[0]);
        EXPECT_EQ(0, l.jobComplete);
        std::string report = readFile(dir + "/report");
        EXPECT_EQ(std::string::npos, report.find("\nsecond")) << report;
    }
}

// A digest asked for the first part of a grown file that never comes fails the job: a reply that
// came later would be taken for the next file's.
TEST_F(FtJobOpening, ADigestReplyThatNeverComesFailsTheJob) {
    std::string local = std::string(10000, 'a');
    writeFile(dir + "/f.txt", local);
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/f.txt").c_str(), &st));
    long long mtime = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
    double factor = Ft::_timeFactor;
    Ft::_timeFactor = 0.01;
    FakeFtServer srv;
    std::vector<Item> asked;
    ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
        if (c.read(opening2().size()) != opening2()) return;
        std::vector<Item> start = c.items(2);
        if (start.size() != 2 || start[0].n != FT_INDEX_START) return;
        // The destination holds the first 4096 bytes under the same name and time.
        c.send(i32(FT_INDEX_MARK) + i32(FT_KIND_FILE) + str("f.txt") + i64(mtime) + i64(4096) + i32(99));
        // Everything the client writes until it closes or stays silent for 3 s; no digest reply.
        Bytes rest = c.rest(3000);
        (void)rest;
    }));
    std::unique_ptr<Asset> a(assetAt(srv.port, "qibrane-1.7.1"));
    RecordingListener l;
    Ft* job = new Ft();
    FtTransaction* t = new FtTransaction(dir.c_str(), "/dest");
    t->contents = true;
    t->modifiedOnly = true;
    t->algorithm = 1;
    job->add(t);
    job->preCopy(&l);
    Principal p("pname", "pdomain", "psig", 1);
    job->copyTo(&p, a.get(), nullptr, nullptr, nullptr, nullptr, &l, (dir + "/report").c_str());
    delete job;
    srv.stop();
    Ft::_timeFactor = factor;
    ASSERT_FALSE(l.errors.empty());
    EXPECT_EQ("No block digest from the destination for " + dir + "/f.txt|", l.errors[0])
        << readFile(dir + "/report");
}

TEST_F(FtJobOpening, RefusedConnectAndAWrongServerKeyCannotConnect) {
    std::unique_ptr<Asset> a(assetAt(atoi(freePortText().c_str()), "qibrane-1.7.1"));
    std::vector<std::string> errors = runAgainst(*a);
    ASSERT_EQ(1u, errors.size());
    // The system's cause, once.
    EXPECT_EQ("Unable to connect: Connection refused|", errors[0]);
    EXPECT_NE(std::string::npos, readFile(dir + "/report").find("\nError: Unable to connect: Connection refused\n"))
        << readFile(dir + "/report");

    // The asset's key on file is not the server's: nothing is sent.
    Pki other = makeCert("AgentCert", "someone-else", nullptr, false, "");
    for (bool right : {false, true}) {
        FakeFtServer srv;
        Bytes got;
        ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
            got = c.read(5);
            c.send(i32(FT_FAIL) + str("refused by the test"));
        }));
        a.reset(assetAt(srv.port, "qibrane-1.7.1"));
        a->publicKey = strdup(publicPem(right ? fakeServerIdentity().key : other.key).c_str());
        errors = runAgainst(*a);
        srv.stop();
        ASSERT_FALSE(errors.empty());
        if (right) {
            EXPECT_EQ(i32(FT_STREAM_TYPE), got);
            EXPECT_EQ("refused by the test|", errors.back());
        } else {
            EXPECT_EQ(0u, errors[0].rfind("Unable to connect: ", 0)) << errors[0];
            EXPECT_TRUE(got.empty() || got == i32(FT_STREAM_TYPE)) << "no opening after the stream type";
        }
    }
    X509_free(other.cert);
    EVP_PKEY_free(other.key);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FtJobTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "P" + std::to_string(i.param); });

// ---------------------------------------------------------------- the sending side

// The job a process of another user runs for the sending side's tests (the test binary run again as
// that user): what the QIB_FT_SEND_* variables name; its outcome goes to QIB_FT_SEND_OUT.
int helperPauseIn = -1, helperPauseOut = -1;
void helperPause(const char* relative) {
    static bool paused = false;
    if (relative || paused) return;
    paused = true;
    char c = 'p';
    if (write(helperPauseOut, &c, 1) == 1 && read(helperPauseIn, &c, 1) == 1) return;
}

TEST(FtSendHelper, RunsTheJobItsEnvironmentNames) {
    const char* src = getenv("QIB_FT_SEND_SRC");
    if (!src) GTEST_SKIP() << "run by the sending side's tests as another user";
    Directory::init();
    Ft::_timeFactor = 0.01 * testwait::factor();
    snprintf(commandPath, sizeof commandPath, "%s", FtServerProcess::path().c_str());
    std::string pem = getenv("QIB_FT_SEND_PEM"), flags = getenv("QIB_FT_SEND_FLAGS");
    FILE* f = fopen(pem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen((pem + ".key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (const char* pause = getenv("QIB_FT_SEND_PAUSE")) {
        sscanf(pause, "%d,%d", &helperPauseIn, &helperPauseOut);
        Ft::_walkHook = helperPause;
    }
    Ft* job = new Ft();
    FtTransaction* t = new FtTransaction(src, getenv("QIB_FT_SEND_DEST"));
    t->contents = flags.find('c') != std::string::npos;
    t->move = flags.find('m') != std::string::npos;
    // 'M': only what changed, by the algorithm of the digit given (none: whole copies).
    t->modifiedOnly = flags.find('M') != std::string::npos;
    size_t digit = flags.find_first_of("0123456789");
    if (digit != std::string::npos) t->algorithm = flags[digit] - '0';
    t->copyLinks = true;
    if (const char* index = getenv("QIB_FT_SEND_INDEX")) t->indexName = strdup(index);
    job->add(t);
    RecordingListener l;
    job->preCopy(&l);
    l.jobComplete = 0;
    Principal p(principalFor(getenv("QIB_FT_SEND_PRINCIPAL")).c_str(), kDomain, "c2lnbmF0dXJl", 1);
    Asset a;
    a.name = strdup("agent-under-test");
    a.host = strdup("127.0.0.1");
    a.ftport = atoi(getenv("QIB_FT_SEND_PORT"));
    a.agentVersion = strdup("qibrane-1.7.1");
    job->copyTo(&p, &a, nullptr, cert, key, nullptr, &l, getenv("QIB_FT_SEND_REPORT"));
    delete job;
    std::string out = "complete " + std::to_string(l.jobComplete) + "\n";
    for (const std::string& e : l.errors) out += e + "\n";
    writeFile(getenv("QIB_FT_SEND_OUT"), out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

std::function<void(const char*)> ftWalkHook;
void callWalkHook(const char* relative) { ftWalkHook(relative); }

// Writes content to a new file path (0600); for use as a test user.
bool putNew(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, content.data(), content.size()) == (ssize_t)content.size();
    if (fd >= 0) close(fd);
    return ok;
}

// Jobs of root and of qibt_u1 beside qibt_u2, who may rename in the folders the sources are in.
class FtSendingSideTest : public FtJobTest {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !getpwnam("qibt_u1") || !getpwnam("qibt_u2") || !getgrnam("qibt_g1"))
            GTEST_SKIP() << "needs root and the qibt test users (scripts/test-users.sh)";
        FtJobTest::SetUp();
        writePem(dir + "/login.pem", ids().login);
        chmod((dir + "/login.pem.key").c_str(), 0644);
    }
    void TearDown() override {
        Ft::_walkHook = nullptr;
        ftWalkHook = nullptr;
        FtJobTest::TearDown();
    }
    // The saved index runAs's jobs keep ("": none).
    std::string sendIndex;
    static void chownTo(const std::string& path, const char* login, const char* group = nullptr) {
        struct passwd* pw = getpwnam(login);
        struct group* gr = group ? getgrnam(group) : nullptr;
        ASSERT_TRUE(pw);
        ASSERT_EQ(0, lchown(path.c_str(), pw->pw_uid, gr ? gr->gr_gid : pw->pw_gid)) << path;
    }
    // qibt_u2's tree lt in his home, made to be changed under a walk: its link zz/x leads to "." and
    // a/L (../zz/x/ and 20 times ../ on to etc/shadow) to his decoy zz/etc/shadow; x may be turned to
    // deep, 20 folders down zz. more: further links of a/, each a name and its target.
    struct ShiftingTree {
        std::string home, lt, deep;
    };
    void shiftingTree(ShiftingTree* tree, const std::vector<std::pair<std::string, std::string>>& more = {}) {
        tree->home = dir + "/u2home";
        ASSERT_EQ(0, mkdir(tree->home.c_str(), 0755));
        chownTo(tree->home, "qibt_u2");
        std::string lt = tree->home + "/lt", up;
        tree->lt = lt;
        for (int i = 1; i <= 20; i++) {
            tree->deep += (i > 1 ? "/b" : "b") + std::to_string(i);
            up += "../";
        }
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            bool ok = mkdir(lt.c_str(), 0755) == 0 && mkdir((lt + "/a").c_str(), 0755) == 0 &&
                      mkdir((lt + "/zz").c_str(), 0755) == 0 && mkdir((lt + "/zz/etc").c_str(), 0755) == 0 &&
                      putNew(lt + "/zz/etc/shadow", "u2 decoy") &&
                      symlink(".", (lt + "/zz/x").c_str()) == 0 &&
                      symlink(("../zz/x/" + up + "etc/shadow").c_str(), (lt + "/a/L").c_str()) == 0;
            for (size_t i = 0; ok && i < more.size(); i++)
                ok = symlink(more[i].second.c_str(), (lt + "/a/" + more[i].first).c_str()) == 0;
            std::string p = lt + "/zz";
            for (int i = 1; ok && i <= 20; i++) {
                p += "/b" + std::to_string(i);
                ok = mkdir(p.c_str(), 0755) == 0;
            }
            return ok;
        }));
    }
    // As the walk reaches relative: x turned down to deep while a/L is checked, back to "." when x
    // itself is sent.
    void turnXUnderTheWalk(const ShiftingTree& tree, const char* relative) {
        const char* to = nullptr;
        if (relative && strcmp(relative, "a") == 0) to = tree.deep.c_str();
        if (relative && strcmp(relative, "zz") == 0) to = ".";
        if (!to) return;
        std::string tmp = tree.lt + "/zz/x.new", x = tree.lt + "/zz/x";
        EXPECT_TRUE(asUser("qibt_u2", [&] {
            unlink(tmp.c_str());
            return symlink(to, tmp.c_str()) == 0 && rename(tmp.c_str(), x.c_str()) == 0;
        }));
    }
    // src/big changed in place for the run-th time, then synced by what changed into to with alg.
    Outcome syncChangedBig(const std::string& to, int alg, int run) {
        overwrite(src + "/big", 4096 * (run + 1), "changed " + std::to_string(run));
        setMtime(src + "/big", mtimeOf(src + "/big") + 5000 * (run + 1));
        FtTransaction* t = contentsOf(src, to);
        t->modifiedOnly = true;
        t->algorithm = alg;
        return runOne(t);
    }
    // Where the link at path leads; "" when it is none.
    static std::string linkTarget(const std::string& path) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        return std::string(target, n > 0 ? n : 0);
    }
    // A tree of login's: files a and sub/c holding text.
    void userTree(const std::string& root, const char* login, const std::string& text, int mode = 0755) {
        ASSERT_EQ(0, mkdir(root.c_str(), mode));
        ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0755));
        writeFile(root + "/a", text);
        writeFile(root + "/sub/c", text);
        chmod(root.c_str(), mode);
        for (const char* n : {"", "/sub", "/a", "/sub/c"}) chownTo(root + n, login);
    }
    // Runs a job as login in a process of its own: src contents ('c') or itself, moved ('m'). With
    // onPause, its walk waits after opening the top, before reading what is in it, while onPause runs.
    Outcome runAs(const char* login, const std::string& from, const std::string& to, const std::string& flags,
                  const std::function<void()>& onPause = nullptr,
                  const std::string& reportName = "report.txt") {
        Outcome o;
        struct passwd* pw = getpwnam(login);
        EXPECT_TRUE(pw);
        if (!pw) return o;
        uid_t uid = pw->pw_uid;
        gid_t gid = pw->pw_gid;
        int ngroups = 64;
        std::vector<gid_t> groups(ngroups);
        getgrouplist(login, gid, groups.data(), &ngroups);
        groups.resize(ngroups > 0 ? ngroups : 0);
        int toChild[2], fromChild[2];
        EXPECT_EQ(0, pipe(toChild));
        EXPECT_EQ(0, pipe(fromChild));
        std::string out = dir + "/helper.out", report = dir + "/" + reportName;
        unlink(out.c_str());
        std::vector<std::string> env = {"QIB_FT_SEND_SRC=" + from,
                                        "QIB_FT_SEND_DEST=" + to,
                                        "QIB_FT_SEND_FLAGS=" + flags + ".",
                                        "QIB_FT_SEND_REPORT=" + report,
                                        "QIB_FT_SEND_PORT=" + std::to_string(server.port),
                                        "QIB_FT_SEND_PEM=" + dir + "/login.pem",
                                        "QIB_FT_SEND_OUT=" + out,
                                        "QIB_FT_SEND_PRINCIPAL=" + currentUser()};
        if (!sendIndex.empty()) env.push_back("QIB_FT_SEND_INDEX=" + sendIndex);
        if (onPause)
            env.push_back("QIB_FT_SEND_PAUSE=" + std::to_string(toChild[0]) + "," +
                          std::to_string(fromChild[1]));
        for (char** e = environ; *e; e++)
            if (strncmp(*e, "QIB_FT_SEND_", 12) != 0 && strncmp(*e, "GTEST_", 6) != 0) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = 0;
        std::string filter = "--gtest_filter=FtSendHelper.*";
        char* argv[] = {exe, &filter[0], nullptr};
        // The helper writes its outcome into the test's folder; its own test output goes nowhere.
        chmod(dir.c_str(), 0777);
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t p = fork();
        if (p == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            dup2(quiet, 1);
            if (setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
                execve(exe, argv, envp.data());
            _exit(127);
        }
        close(quiet);
        close(toChild[0]);
        close(fromChild[1]);
        if (onPause) {
            struct pollfd pf = {fromChild[0], POLLIN, 0};
            char c;
            if (poll(&pf, 1, testwait::ms(60000)) == 1 && read(fromChild[0], &c, 1) == 1) {
                onPause();
                EXPECT_EQ(1, write(toChild[1], "g", 1));
            } else {
                ADD_FAILURE() << "the job never paused in its walk";
            }
        }
        close(toChild[1]);
        close(fromChild[0]);
        int status = 0;
        long long until = qib_monotonic_ms() + testwait::ms(120000);
        while (waitpid(p, &status, WNOHANG) == 0) {
            if (qib_monotonic_ms() > until) {
                kill(p, SIGKILL);
                waitpid(p, &status, 0);
                ADD_FAILURE() << "the job as " << login << " did not end";
                break;
            }
            usleep(20000);
        }
        chmod(dir.c_str(), 0755);
        runs++;
        std::string text = readFile(out);
        EXPECT_FALSE(text.empty()) << "the job as " << login << " gave no outcome";
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("complete ", 0) == 0)
                o.complete = atoi(line.c_str() + 9);
            else if (!line.empty())
                o.errors.push_back(line);
        }
        o.report = readFile(report);
        return o;
    }
    struct Job {
        const char* name;
        std::function<Outcome()> run;
    };
    // Runs every job, rounds times, beside the neighbour, which pauses while remake makes the names
    // again and while check looks at a job's outcome. *ran jobs ran, *whole of them went whole.
    void beside(SendingNeighbour& nb, int rounds, const std::vector<Job>& jobs, const std::function<void()>& remake,
                int* ran, int* whole, const std::function<void(const Outcome&)>& check) {
        for (int round = 0; round < rounds && !HasFailure(); round++) {
            for (const Job& j : jobs) {
                SCOPED_TRACE(std::string(j.name) + ", round " + std::to_string(round));
                ASSERT_TRUE(nb.pause());
                remake();
                ASSERT_TRUE(nb.resume());
                Outcome o = j.run();
                ASSERT_TRUE(nb.pause());
                (*ran)++;
                if (o.errors.empty() && o.complete == 1) (*whole)++;
                check(o);
                ASSERT_TRUE(nb.resume());
                if (HasFailure()) break;
            }
        }
    }
    // A folder at path of root's that everyone may write, with the sticky bit (1777).
    static std::string stickyFolder(const std::string& path) {
        EXPECT_EQ(0, mkdir(path.c_str(), 01777));
        EXPECT_EQ(0, chmod(path.c_str(), 01777));
        return path;
    }
    // A folder at path of root's and of qibt_g1 (both test users' group), 2775: no sticky bit.
    std::string groupFolder(const std::string& path) {
        EXPECT_EQ(0, mkdir(path.c_str(), 02775));
        chownTo(path, "root", "qibt_g1");
        chmod(path.c_str(), 02775);
        return path;
    }
    // qibt_u2's home, a folder and a file only root may read (ROOTSECRET), the victim of the links
    // the neighbour plants, and the group folder g (root's, qibt_g1, no sticky bit).
    void neighbourGround(const std::string& home, const std::string& secretDir, const std::string& secretFile,
                         const std::string& victim, const std::string& g) {
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        chownTo(home, "qibt_u2");
        ASSERT_EQ(0, mkdir(secretDir.c_str(), 0700));
        ASSERT_EQ(0, mkdir((secretDir + "/sub").c_str(), 0700));
        for (const char* n : {"/a", "/sub/c", "/only"}) writeFile(secretDir + n, "ROOTSECRET");
        writeFile(secretFile, "ROOTSECRET");
        chmod(secretFile.c_str(), 0600);
        writeFile(victim, "victim content");
        groupFolder(g);
    }
    // Nothing only root may read is in any of wheres, and root's files and the victim are as they were.
    static void expectRootsFilesKept(const Outcome& o, const std::vector<std::string>& wheres,
                                     const std::string& secretDir, const std::map<std::string, std::string>& secrets,
                                     const std::string& secretFile, const std::string& victim) {
        for (const std::string& where : wheres)
            EXPECT_EQ(std::vector<std::string>(), filesHolding(where, "ROOTSECRET")) << o.report;
        std::map<std::string, std::string> now;
        regularFilesInto(secretDir, now);
        EXPECT_EQ(secrets, now) << o.report;
        EXPECT_EQ("ROOTSECRET", readFile(secretFile));
        EXPECT_EQ("victim content", readFile(victim));
    }
    // Every regular file below root whose content is text.
    static std::vector<std::string> filesHolding(const std::string& root, const std::string& text) {
        std::map<std::string, std::string> files;
        regularFilesInto(root, files);
        std::vector<std::string> v;
        for (auto& f : files)
            if (f.second.find(text) != std::string::npos) v.push_back(f.first);
        return v;
    }
};

// Root copies (and moves) a tree or a file of qibt_u2's: the top swapped for a link to a folder
// only root may read while the job lists it, or the source itself (or a folder on its way) qibt_u2's
// link to what only root may read. Nothing only root may read is sent or removed; a link only root
// could have put there is still followed.
TEST_P(FtSendingSideTest, RootsCopyOfAnotherUsersSourceSendsNothingOnlyRootMayRead) {
    std::string home = dir + "/u2home", secretDir = dir + "/secretdir", secretFile = dir + "/secretfile";
    neighbourGround(home, secretDir, secretFile, dir + "/victim", dir + "/G");
    if (HasFatalFailure()) return;
    struct Row {
        const char* name;
        std::string src;
        bool contents, move, swapMidWalk, refused;
        std::function<void()> make;
    };
    auto link2 = [&](const std::string& target, const std::string& at) {
        ASSERT_TRUE(asUser("qibt_u2", [&] { return symlink(target.c_str(), at.c_str()) == 0; }));
    };
    std::vector<Row> rows = {
        {"the top swapped mid-walk", home + "/tree", true, false, true, false,
         [&] { userTree(home + "/tree", "qibt_u2", "u2 text"); }},
        {"the top swapped mid-walk of a move", home + "/tree", true, true, true, false,
         [&] { userTree(home + "/tree", "qibt_u2", "u2 text"); }},
        {"a link to a root-only file", home + "/f", false, false, false, true,
         [&] { link2(secretFile, home + "/f"); }},
        {"a link to a root-only file, moved", home + "/f", false, true, false, true,
         [&] { link2(secretFile, home + "/f"); }},
        {"a link to a root-only folder", home + "/t", true, false, false, true,
         [&] { link2(secretDir, home + "/t"); }},
        {"a link on the way", home + "/l/a", false, false, false, true,
         [&] { link2(secretDir, home + "/l"); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        removeTree(dest);
        mkdir(dest.c_str(), 0755);
        for (const char* n : {"/tree", "/tree.away", "/f", "/t", "/l"}) removeTree(home + n);
        unlink((home + "/f").c_str());
        unlink((home + "/t").c_str());
        unlink((home + "/l").c_str());
        r.make();
        std::map<std::string, std::string> secrets;
        regularFilesInto(secretDir, secrets);
        ftWalkHook = [&](const char* relative) {
            if (relative || !r.swapMidWalk) return;
            EXPECT_TRUE(asUser("qibt_u2", [&] {
                return rename((home + "/tree").c_str(), (home + "/tree.away").c_str()) == 0 &&
                       symlink(secretDir.c_str(), (home + "/tree").c_str()) == 0;
            }));
        };
        Ft::_walkHook = callWalkHook;
        FtTransaction* t = contentsOf(r.src, dest);
        t->contents = r.contents;
        t->move = r.move;
        Outcome o = runOne(t);
        Ft::_walkHook = nullptr;
        EXPECT_EQ(std::vector<std::string>(), filesHolding(dest, "ROOTSECRET")) << o.report;
        std::map<std::string, std::string> after;
        regularFilesInto(secretDir, after);
        EXPECT_EQ(secrets, after) << "root-only files removed\n" << o.report;
        EXPECT_EQ("ROOTSECRET", readFile(secretFile));
        if (r.refused) {
            ASSERT_FALSE(o.errors.empty()) << o.report;
            EXPECT_NE(std::string::npos,
                      o.errors[0].find("on its way is not followed: another user may have put it there"))
                << o.errors[0];
            EXPECT_EQ(0, o.complete);
        } else {
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(2u, filesHolding(dest, "u2 text").size()) << o.report;
        }
    }
    // A link root made in a folder only root may rename is followed as before.
    removeTree(dest);
    mkdir(dest.c_str(), 0755);
    mkdir((dir + "/mine").c_str(), 0755);
    writeFile(dir + "/mine/x", "root's own");
    ASSERT_EQ(0, symlink((dir + "/mine").c_str(), (dir + "/rootlink").c_str()));
    Outcome o = runOne(contentsOf(dir + "/rootlink", dest));
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_EQ("root's own", readFile(dest + "/x"));
}

// In a group folder without the sticky bit, qibt_u2 exchanges qibt_u1's moved tree G/src with
// qibt_u1's private G/precious while the move lists it: nothing of precious is sent, and nothing is
// removed where another user may rename what the folder holds.
TEST_P(FtSendingSideTest, AUsersMoveOfAFolderExchangedMidWalkNeitherSendsNorRemovesHisPrivateFiles) {
    std::string g = groupFolder(dir + "/G");
    userTree(g + "/src", "qibt_u1", "u1 public");
    userTree(g + "/precious", "qibt_u1", "u1 PRIVATE", 0700);
    std::map<std::string, std::string> srcBefore, preciousBefore;
    regularFilesInto(g + "/src", srcBefore);
    regularFilesInto(g + "/precious", preciousBefore);
    chmod(dest.c_str(), 0755);
    Outcome o = runAs("qibt_u1", g + "/src", dest, "cm", [&] {
        EXPECT_TRUE(asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, (g + "/src").c_str(), AT_FDCWD, (g + "/precious").c_str(),
                             RENAME_EXCHANGE) == 0;
        }));
    });
    EXPECT_EQ(std::vector<std::string>(), filesHolding(dest, "PRIVATE")) << o.report;
    // The names are exchanged: the private files are at G/src now, the public ones at G/precious.
    std::map<std::string, std::string> privateNow, publicNow;
    regularFilesInto(g + "/src", privateNow);
    regularFilesInto(g + "/precious", publicNow);
    EXPECT_EQ(preciousBefore.size(), privateNow.size()) << "private files removed\n" << o.report;
    for (auto& f : privateNow) EXPECT_EQ("u1 PRIVATE", f.second) << f.first;
    EXPECT_EQ(srcBefore.size(), publicNow.size()) << "removed under a folder others may rename\n" << o.report;
    EXPECT_NE(std::string::npos, o.report.find("Not removed, a folder on its way lets other users rename"))
        << o.report;
}

// A report whose name (or a folder on its way) is another user's link: no file it leads to is
// written; the report stands at its name whole, or (through a folder link) is not written.
TEST_P(FtSendingSideTest, TheReportIsNeverWrittenThroughALinkAnotherUserPlanted) {
    std::string home = dir + "/u2home", victim = dir + "/victim", rootDir = dir + "/rootonly";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    ASSERT_EQ(0, mkdir(rootDir.c_str(), 0700));
    writeFile(victim, "victim content");
    writeFile(rootDir + "/report.txt", "root's own report name");
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return symlink(victim.c_str(), (home + "/report.txt").c_str()) == 0 &&
               symlink(rootDir.c_str(), (home + "/l").c_str()) == 0;
    }));
    writeFile(src + "/x", "x\n");
    auto withReport = [&](const std::string& name) {
        Ft* job = new Ft();
        job->add(contentsOf(src, dest));
        return run(job, 0, false, name);
    };
    Outcome o = withReport("u2home/report.txt");
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_EQ("victim content", readFile(victim));
    struct stat st;
    ASSERT_EQ(0, lstat((home + "/report.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the report stands at its name";
    EXPECT_NE(std::string::npos, o.report.find("\nFile transfer complete.\n")) << o.report;
    o = withReport("u2home/l/report.txt");
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_EQ("root's own report name", readFile(rootDir + "/report.txt"));
    EXPECT_EQ(1u, listDir(rootDir).size());
}

// A job's listener that keeps what it hears: warnings, and the total the pre-copy found.
struct HearingListener : RecordingListener {
    void onWarning(const char* text) override {
        std::lock_guard<std::mutex> g(mu);
        warnings.push_back(text);
    }
    void onComplete(const char* src, const char* d, long long done, long long total) override {
        if (!src && !d) totals.push_back(total);
        RecordingListener::onComplete(src, d, done, total);
    }
    std::vector<std::string> warnings;
    std::vector<long long> totals;
};

// Repeated block syncs of a changed file into a group folder without the sticky bit: each replaces
// the version it examined, keeping nothing; a copy that replaces a version it did not examine keeps
// it, and the program running the job hears so.
TEST_P(FtSendingSideTest, RepeatedBlockSyncsUnderAGroupFolderKeepNoOldCopies) {
    std::string g = groupFolder(dir + "/G");
    // The destination d is root's, in G: another user may rename d and what is in it.
    std::string d = g + "/d";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    std::string data = randomBytes(1 << 20, 7);
    auto sync = [&](std::vector<std::string>* warnings) {
        FtTransaction* t = contentsOf(src, d);
        t->modifiedOnly = true;
        t->algorithm = 2;
        Ft* job = new Ft();
        job->add(t);
        HearingListener l;
        Outcome o = run(job, 0, false, "report.txt", &l);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        *warnings = l.warnings;
    };
    auto kept = [&] {
        int n = 0;
        for (const std::string& e : listDir(d))
            if (e.find(".kept.") != std::string::npos) n++;
        return n;
    };
    std::vector<std::string> warnings;
    writeFile(src + "/big", data);
    sync(&warnings);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("sync " + std::to_string(i));
        overwrite(src + "/big", 4096 * (i + 1), "changed " + std::to_string(i));
        setMtime(src + "/big", mtimeOf(src + "/big") + 5000 * (i + 1));
        sync(&warnings);
        EXPECT_EQ(data.size(), readFile(d + "/big").size());
        EXPECT_EQ(readFile(src + "/big"), readFile(d + "/big"));
        EXPECT_EQ(0, kept()) << "kept copies of the job's own versions";
        EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
    // A shorter file goes whole, over the version the last sync installed: replaced, nothing kept.
    writeFile(src + "/big", "short now");
    sync(&warnings);
    EXPECT_EQ(0, kept());
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    // A version no sync installed (changed since by another writer) is kept, and the listener hears it.
    std::string changed = readFile(d + "/big") + " and more";
    writeFile(d + "/big", changed);
    writeFile(src + "/big", "short again");
    sync(&warnings);
    EXPECT_EQ(1, kept());
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find(" is kept as ")) << warnings[0];
}

// Entries of folder whose name holds mark.
int namesHolding(const std::string& folder, const std::string& mark) {
    int n = 0;
    for (const std::string& e : listDir(folder))
        if (e.find(mark) != std::string::npos) n++;
    return n;
}

// In a group folder without the sticky bit qibt_u2 exchanges qibt_u1's destination G/proj with
// qibt_u1's private G/vault, which holds a file of the name the sync replaces (or, for a sync into G
// itself, G/f with qibt_u1's private file G/vault/f moved to G as privf), before qibt_u1's block
// syncs (each algorithm) and whole copies of only what changed: the private content stays where
// qibt_u1 alone may read it.
TEST_P(FtSendingSideTest, ASyncIntoAFolderExchangedForAPrivateOneKeepsThePrivateFile) {
    struct Row {
        const char* name;
        const char* flags;
        bool intoG;
    } rows[] = {{"block sync, algorithm 2", "cM2", false},
                {"block sync, algorithm 1", "cM1", false},
                {"whole copies", "cM", false},
                {"block sync into the group folder, the file exchanged", "cM2", true},
                {"whole copies into the group folder, the file exchanged", "cM", true}};
    std::string data = randomBytes(1 << 20, 5);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = groupFolder(dir + "/G" + std::to_string(n++));
        std::string privateData = "u1 PRIVATE " + data.substr(0, data.size() - 11);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            return mkdir((g + "/proj").c_str(), 0755) == 0 && mkdir((g + "/vault").c_str(), 0700) == 0 &&
                   putNew(g + "/vault/f", privateData);
        }));
        writeFile(src + "/f", data);
        overwrite(src + "/f", 8192, "changed");
        setMtime(src + "/f", mtimeOf(src + "/f") + 10000);
        if (r.intoG) {
            ASSERT_TRUE(asUser("qibt_u1", [&] {
                return putNew(g + "/f", data) &&
                       rename((g + "/vault/f").c_str(), (g + "/privf").c_str()) == 0;
            }));
        }
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return r.intoG ? renameat2(AT_FDCWD, (g + "/f").c_str(), AT_FDCWD, (g + "/privf").c_str(),
                                       RENAME_EXCHANGE) == 0
                           : renameat2(AT_FDCWD, (g + "/proj").c_str(), AT_FDCWD, (g + "/vault").c_str(),
                                       RENAME_EXCHANGE) == 0;
        }));
        Outcome o = runAs("qibt_u1", src, r.intoG ? g : g + "/proj", r.flags);
        EXPECT_EQ(1u, filesHolding(g, "u1 PRIVATE").size()) << "the private content is gone\n" << o.report;
        for (const std::string& f : filesHolding(g, "u1 PRIVATE")) {
            struct stat st;
            ASSERT_EQ(0, lstat(f.c_str(), &st));
            EXPECT_EQ(0u, st.st_mode & 077) << f;
        }
        EXPECT_EQ(sha256(readFile(src + "/f")), sha256(readFile(g + (r.intoG ? "/f" : "/proj/f"))))
            << o.report;
    }
}

// A file others may write (0664) that qibt_u1's sync delivered into his G/proj, which he then moves
// into his private 0700 G/vault and edits there; qibt_u2, who may rename in the group folder,
// exchanges G/proj with G/vault. The next sync of every kind finds the edited file at the name, with
// the mark of its install: made in another folder, it is kept aside, not replaced as the sync's own
// last version.
TEST_P(FtSendingSideTest, AnInstalledFileOthersMayWriteMovedIntoAnotherFolderIsKeptThere) {
    struct Row {
        const char* name;
        const char* flags;
    } rows[] = {{"whole copies", "c"}, {"block sync, algorithm 1", "cM1"}, {"block sync, algorithm 2", "cM2"}};
    std::string data = randomBytes(1 << 20, 7);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = groupFolder(dir + "/GW" + std::to_string(n++));
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            return mkdir((g + "/proj").c_str(), 0755) == 0 && mkdir((g + "/vault").c_str(), 0700) == 0;
        }));
        writeFile(src + "/f", data);
        chmod((src + "/f").c_str(), 0664);
        Outcome first = runAs("qibt_u1", src, g + "/proj", r.flags);
        struct stat st;
        ASSERT_EQ(0, lstat((g + "/proj/f").c_str(), &st)) << first.report;
        ASSERT_NE(0u, st.st_mode & 020) << "not delivered as a file others may write";
        std::string edited = "u1 PRIVATE EDIT " + data.substr(16);
        ASSERT_TRUE(asUser("qibt_u1", [&] {
            if (rename((g + "/proj/f").c_str(), (g + "/vault/f").c_str()) != 0) return false;
            int fd = ::open((g + "/vault/f").c_str(), O_WRONLY | O_CLOEXEC);
            bool ok = fd >= 0 && pwrite(fd, edited.data(), edited.size(), 0) == (ssize_t)edited.size();
            if (fd >= 0) close(fd);
            return ok;
        }));
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, (g + "/proj").c_str(), AT_FDCWD, (g + "/vault").c_str(),
                             RENAME_EXCHANGE) == 0;
        }));
        overwrite(src + "/f", 8192, "changed");
        setMtime(src + "/f", mtimeOf(src + "/f") + 10000);
        Outcome o = runAs("qibt_u1", src, g + "/proj", r.flags);
        EXPECT_EQ(1u, filesHolding(g, "u1 PRIVATE EDIT").size()) << "the private edits are gone\n" << o.report;
        for (const std::string& f : filesHolding(g, "u1 PRIVATE EDIT"))
            EXPECT_EQ(0u, f.find(g + "/proj/")) << f << " left the private folder";
        EXPECT_EQ(sha256(readFile(src + "/f")), sha256(readFile(g + "/proj/f"))) << o.report;
    }
}

// A saved index kept in a sticky folder open to all, run after run: an earlier index of the job
// user's is replaced, whoever runs it, and nothing is kept beside it; a file another user put at its
// name is kept aside once, and the program running the job hears so. Root's index in a folder of
// another user's (who may rename what it holds) is refused, and that program hears that too.
TEST_P(FtSendingSideTest, ASavedIndexIsReplacedRunAfterRunAndWhatItKeepsOrCannotWriteIsTold) {
    // What every job user may read.
    std::string from = dir + "/isrc";
    ASSERT_EQ(0, mkdir(from.c_str(), 0755));
    std::string suffix = "-agent-under-test";
    struct Row {
        const char* what;
        const char* login;  // the job's user; nullptr: root
        mode_t mode;        // of the index's folder
        const char* owner;  // of the index's folder
        bool planted;       // qibt_u2's file at the index's name before the first run
    } rows[] = {
        {"root's index in a sticky folder open to all", nullptr, 01777, "root", false},
        {"qibt_u1's index in a sticky folder open to all", "qibt_u1", 01777, "root", false},
        {"root's index there, a file of qibt_u2's at its name", nullptr, 01777, "root", true},
        {"root's index in a folder of qibt_u1's", nullptr, 0755, "qibt_u1", false},
    };
    // Outside the test's folder, which its jobs of other users open to all.
    char tmpl[] = "/tmp/qibidxjobs.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    chmod(tmpl, 0755);
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string folder = std::string(tmpl) + "/idx" + std::to_string(n), to = dir + "/to" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, mkdir(to.c_str(), 0755));
        chmod(folder.c_str(), r.mode);
        chownTo(folder, r.owner);
        if (r.login) chownTo(to, r.login);
        std::string index = folder + "/saved", file = index + suffix;
        if (r.planted) {
            ASSERT_TRUE(asUser("qibt_u2", [&] {
                int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                return fd >= 0 && write(fd, "his own", 7) == 7 && close(fd) == 0;
            }));
        }
        bool refused = std::string(r.owner) != "root";
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE("run " + std::to_string(round + 1));
            writeFile(from + "/notes.txt", "run " + std::to_string(round));
            chmod((from + "/notes.txt").c_str(), 0644);
            HearingListener heard;
            Outcome o;
            if (r.login) {
                sendIndex = index;
                o = runAs(r.login, from, to, "cM");
                sendIndex.clear();
            } else {
                FtTransaction* t = contentsOf(from, to);
                t->modifiedOnly = true;
                t->indexName = strdup(index.c_str());
                Ft* job = new Ft();
                job->add(t);
                o = run(job, 0, false, "report.txt", &heard);
            }
            EXPECT_EQ(o.errors.empty(), !refused) << ::testing::PrintToString(o.errors) << "\n" << o.report;
            if (refused) {
                EXPECT_NE(std::string::npos, o.errors.empty() ? std::string::npos : o.errors[0].find("index"))
                    << ::testing::PrintToString(o.errors);
            }
            bool told = false;
            for (const std::string& w : heard.warnings)
                if (w.find("is kept as") != std::string::npos && w.find("saved" + suffix) != std::string::npos)
                    told = true;
            EXPECT_EQ(told, r.planted && round == 0) << ::testing::PrintToString(heard.warnings);
        }
        // The index and, where he put a file at its name, that file: nothing else, after three runs.
        std::vector<std::string> names = listDir(folder);
        EXPECT_EQ(names.size(), refused ? 0u : r.planted ? 2u : 1u) << ::testing::PrintToString(names);
        if (r.planted) {
            EXPECT_EQ(1u, filesHolding(folder, "his own").size()) << ::testing::PrintToString(names);
        }
    }
    removeTree(tmpl);
}

// Root syncs into a group folder G without the sticky bit, in a folder only root may write; qibt_u2
// exchanges G/f with root's private G/privf before: the private content is kept, whatever the folder
// above G.
TEST_P(FtSendingSideTest, ARootSyncIntoAGroupFolderKeepsAPrivateFileExchangedToItsName) {
    std::string data = randomBytes(1 << 20, 6);
    int n = 0;
    for (int alg : {2, 1, 0}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        std::string g = groupFolder(dir + "/RG" + std::to_string(n++));
        writeFile(g + "/f", data);
        writeFile(g + "/privf", "ROOT PRIVATE " + data.substr(13));
        chmod((g + "/privf").c_str(), 0600);
        writeFile(src + "/f", data);
        overwrite(src + "/f", 8192, "changed");
        setMtime(src + "/f", mtimeOf(src + "/f") + 10000);
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, (g + "/f").c_str(), AT_FDCWD, (g + "/privf").c_str(),
                             RENAME_EXCHANGE) == 0;
        }));
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->algorithm = alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_EQ(1u, filesHolding(g, "ROOT PRIVATE").size()) << "the private content is gone\n" << o.report;
        EXPECT_EQ(sha256(readFile(src + "/f")), sha256(readFile(g + "/f")));
    }
}

// Repeated syncs of a changed file into a group folder without the sticky bit, by each algorithm
// and by whole copies of only what changed, over a version no job made: that one version is kept,
// every later run replaces what the run before installed.
TEST_P(FtSendingSideTest, RepeatedSyncsOfEveryKindKeepAtMostTheOneVersionNoJobMade) {
    struct Row {
        const char* name;
        int algorithm;
    } rows[] = {{"algorithm 1", 1}, {"algorithm 2", 2}, {"whole copies", 0}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = groupFolder(dir + "/G" + std::to_string(n++));
        std::string d = g + "/d";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        writeFile(d + "/big", randomBytes(1 << 20, 9));
        writeFile(src + "/big", randomBytes(1 << 20, 9));
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE("run " + std::to_string(i));
            Outcome o = syncChangedBig(d, r.algorithm, i);
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(sha256(readFile(src + "/big")), sha256(readFile(d + "/big")));
            EXPECT_EQ(1, namesHolding(d, "big.kept.")) << o.report;
        }
    }
}

// Root's report in qibt_u2's folder, run after run, over a file of qibt_u2's at its name: his file
// is kept once; every later report replaces the one before.
TEST_P(FtSendingSideTest, RootsRepeatedReportsInAUsersFolderKeepOnlyWhatWasNotAReport) {
    std::string home = dir + "/u2home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(home + "/report.txt", "u2 notes"); }));
    writeFile(src + "/x", "x\n");
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        Ft* job = new Ft();
        job->add(contentsOf(src, dest));
        Outcome o = run(job, 0, false, "u2home/report.txt");
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_NE(std::string::npos, o.report.find("\nFile transfer complete.\n")) << o.report;
        EXPECT_EQ(1, namesHolding(home, "report.txt.kept.")) << "reports kept";
    }
    EXPECT_EQ(1u, filesHolding(home, "u2 notes").size());
}

// Root's report of another job in qibt_u2's folder: qibt_u2 renames it to this job's report name
// before each run. It is root's with one link and begins as a report, but this job never made it:
// it is kept beside, never replaced, run after run (it is one file, kept once), and the log says
// where: the report, written by then, cannot.
TEST_P(FtSendingSideTest, AnotherJobsReportMovedToAReportsNameIsKept) {
    std::string home = dir + "/u2home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    writeFile(src + "/x", "x\n");
    std::string otherSrc = dir + "/othersrc", otherDest = dir + "/otherdest";
    ASSERT_EQ(0, mkdir(otherSrc.c_str(), 0755));
    ASSERT_EQ(0, mkdir(otherDest.c_str(), 0755));
    writeFile(otherSrc + "/y", "y\n");
    Ft* other = new Ft();
    other->add(contentsOf(otherSrc, otherDest));
    Outcome first = run(other, 0, false, "u2home/other-job.txt");
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    // Unique to that job: its report names its own source.
    std::string otherReport = readFile(home + "/other-job.txt");
    ASSERT_NE(std::string::npos, otherReport.find("\nFile transfer complete.\n")) << otherReport;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        // Wherever it was kept, it takes the report's name again.
        std::vector<std::string> at = filesHolding(home, otherReport);
        ASSERT_EQ(1u, at.size()) << "the other job's report is gone";
        ASSERT_TRUE(asUser("qibt_u2", [&] { return rename(at[0].c_str(), (home + "/report.txt").c_str()) == 0; }));
        Ft* job = new Ft();
        job->add(contentsOf(src, dest));
        LogCapture cap;
        Outcome o = run(job, 0, false, "u2home/report.txt");
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_NE(otherReport, o.report);
        at = filesHolding(home, otherReport);
        ASSERT_EQ(1u, at.size()) << "the other job's report is gone";
        EXPECT_EQ(1, namesHolding(home, "report.txt.kept.")) << "reports kept";
        EXPECT_TRUE(cap.contains(at[0].substr(at[0].rfind('/') + 1))) << "where it is kept is told nowhere";
    }
}

// Root deploys a tree of qibt_u2's with links in the tree only; right after the job holds the top,
// qibt_u2 puts a link to /etc at its name. A link of the tree leading out of it (ssl/L ->
// ../../etc/shadow, which through the new name reaches /etc/shadow) is not sent; one in the tree is.
TEST_P(FtSendingSideTest, TheLinksInTreeCheckGoesByTheHeldTopNotItsName) {
    std::string home = dir + "/u2home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "the top swapped after the hold" : "nothing swapped");
        removeTree(dest);
        mkdir(dest.c_str(), 0755);
        removeTree(home + "/tree");
        removeTree(home + "/tree.away");
        unlink((home + "/tree").c_str());
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return mkdir((home + "/tree").c_str(), 0755) == 0 &&
                   mkdir((home + "/tree/ssl").c_str(), 0755) == 0 && putNew(home + "/tree/a", "a") &&
                   symlink("../../etc/shadow", (home + "/tree/ssl/L").c_str()) == 0 &&
                   symlink("../a", (home + "/tree/ssl/in").c_str()) == 0;
        }));
        ftWalkHook = [&](const char* relative) {
            if (relative || !swap) return;
            EXPECT_TRUE(asUser("qibt_u2", [&] {
                return rename((home + "/tree").c_str(), (home + "/tree.away").c_str()) == 0 &&
                       symlink("/etc", (home + "/tree").c_str()) == 0;
            }));
        };
        Ft::_walkHook = callWalkHook;
        FtTransaction* t = contentsOf(home + "/tree", dest);
        t->linksInTree = true;
        Outcome o = runOne(t);
        Ft::_walkHook = nullptr;
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        struct stat st;
        EXPECT_NE(0, lstat((dest + "/ssl/L").c_str(), &st)) << o.report;
        EXPECT_EQ(0, lstat((dest + "/ssl/in").c_str(), &st)) << o.report;
    }
}

// Root's pre-copy of a source below qibt_u2's folder, the folder on its way swapped for qibt_u2's
// link to a folder only root may list: nothing of it is listed (the job refuses the source).
TEST_P(FtSendingSideTest, ThePreviewListsNothingThroughALinkAnotherUserPutOnItsWay) {
    std::string home = dir + "/u2home", secretDir = dir + "/secretdir";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    ASSERT_EQ(0, mkdir(secretDir.c_str(), 0700));
    ASSERT_EQ(0, mkdir((secretDir + "/lib").c_str(), 0700));
    writeFile(secretDir + "/lib/big", std::string(1 << 20, 's'));
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return mkdir((home + "/w").c_str(), 0755) == 0 && mkdir((home + "/w/lib").c_str(), 0755) == 0 &&
               putNew(home + "/w/lib/small", "u2");
    }));
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "as it is");
        if (swap) {
            ASSERT_TRUE(asUser("qibt_u2", [&] {
                return rename((home + "/w").c_str(), (home + "/w.away").c_str()) == 0 &&
                       symlink(secretDir.c_str(), (home + "/w").c_str()) == 0;
            }));
        }
        Ft* job = new Ft();
        job->add(contentsOf(home + "/w/lib", dest));
        HearingListener l;
        job->preCopy(&l);
        delete job;
        ASSERT_EQ(1u, l.totals.size());
        EXPECT_EQ(swap ? 0 : 2, l.totals[0]);
        EXPECT_TRUE(l.errors.empty()) << l.errors[0];
    }
}

// A source refused (qibt_u2's link to a file only root may read) is told to the listener once.
TEST_P(FtSendingSideTest, ARefusedSourceIsToldOnce) {
    std::string home = dir + "/u2home", secretFile = dir + "/secretfile";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    writeFile(secretFile, "ROOTSECRET");
    chmod(secretFile.c_str(), 0600);
    ASSERT_TRUE(asUser("qibt_u2", [&] { return symlink(secretFile.c_str(), (home + "/f").c_str()) == 0; }));
    FtTransaction* t = contentsOf(home + "/f", dest);
    t->contents = false;
    Outcome o = runOne(t);
    ASSERT_EQ(1u, o.errors.size()) << o.errors[0] << "\n" << o.errors.back();
    EXPECT_NE(std::string::npos, o.errors[0].find("on its way is not followed")) << o.errors[0];
}

// Root's copy of a file into a group folder whose backup name holds what no install of his left
// there: the destination keeps it aside, and the job's listener hears so.
TEST_P(FtSendingSideTest, ABackupKeptAsideIsToldToTheListener) {
    std::string g = groupFolder(dir + "/G");
    ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(g + "/.f.old", "u2's own"); }));
    writeFile(src + "/f", "f 1");
    writeFile(g + "/f", "f 0");
    FtTransaction* t = contentsOf(src + "/f", g);
    t->contents = false;
    Ft* job = new Ft();
    job->add(t);
    HearingListener l;
    Outcome o = run(job, 0, false, "report.txt", &l);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_EQ("f 1", readFile(g + "/f"));
    EXPECT_EQ(1u, filesHolding(g, "u2's own").size());
    ASSERT_EQ(1u, l.warnings.size()) << o.report;
    EXPECT_NE(std::string::npos, l.warnings[0].find(" is kept as ")) << l.warnings[0];
}

// A sync whose removal the destination left (a folder others may rename on its way) keeps the
// entry in its saved index: the next sync, once removal is allowed, removes it.
TEST_P(FtSendingSideTest, ARemovalTheDestinationLeftIsTriedAgainByTheNextSync) {
    std::string g = groupFolder(dir + "/G");
    // The destination d is root's, in G: another user may rename d and what is in it.
    std::string d = g + "/d";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    writeFile(src + "/a", "a\n");
    writeFile(src + "/b", "b\n");
    auto sync = [&] {
        FtTransaction* t = contentsOf(src, d);
        t->modifiedOnly = true;
        t->deleteMissing = true;
        t->indexName = strdup((dir + "/saved").c_str());
        return runOne(t);
    };
    Outcome o = sync();
    ASSERT_TRUE(o.errors.empty()) << o.errors[0];
    ASSERT_TRUE(exists(d + "/b"));
    unlink((src + "/b").c_str());
    o = sync();
    EXPECT_NE(std::string::npos, o.report.find("Warning: Left '" + d + "/b'")) << o.report;
    EXPECT_TRUE(exists(d + "/b"));
    chmod(g.c_str(), 02755);
    o = sync();
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    EXPECT_FALSE(exists(d + "/b")) << o.report;
}

// qibt_u2, timed on the jobs' walks, swaps the sources of root's copies and moves of his trees
// (and of a file of his) for links to what only root may read, exchanges qibt_u1's source in a group
// folder with qibt_u1's private folder once his job has opened it, and plants links at the name of
// root's report. After each job: nothing only root may read, and nothing of the private folder, is
// anywhere qibt_u2 may read; no root-only or private file was removed; the report's link target is
// unchanged.
// QIB_FT_SEND_NEIGHBOUR_ROUNDS rounds (2 in the suite).
TEST_P(FtSendingSideTest, AHostileNeighbourOnTheSendingSideGetsNothingOutAndRemovesNothingElse) {
    int rounds = getenv("QIB_FT_SEND_NEIGHBOUR_ROUNDS") ? atoi(getenv("QIB_FT_SEND_NEIGHBOUR_ROUNDS")) : 2;
    std::string home = dir + "/u2home", secretDir = dir + "/secretdir", secretFile = dir + "/secretfile";
    std::string victim = dir + "/victim", g = dir + "/G";
    neighbourGround(home, secretDir, secretFile, victim, g);
    if (HasFatalFailure()) return;
    userTree(g + "/precious", "qibt_u1", "u1 PRIVATE", 0700);
    std::map<std::string, std::string> secrets;
    regularFilesInto(secretDir, secrets);
    // The sources, made again whenever a job moved them away.
    auto remake = [&] {
        for (const char* n : {"/tree", "/mv"})
            if (!exists(home + n)) userTree(home + n, "qibt_u2", "u2 text");
        if (!exists(g + "/src")) userTree(g + "/src", "qibt_u1", "u1 public");
        for (const char* n : {"/in", "/in2"})
            if (!exists(home + n)) {
                mkdir((home + n).c_str(), 0755);
                chownTo(home + n, "qibt_u2");
            }
    };
    remake();
    SendingNeighbour nb;
    ASSERT_TRUE(nb.start("qibt_u2",
                         {{home + "/tree", secretDir, ""},
                          {home + "/mv", secretDir, ""},
                          {home + "/tree/a", secretFile, ""},
                          {g + "/src", secretDir, g + "/precious"}},
                         home + "/report.txt", victim, 7u + (unsigned)time(nullptr)));
    auto rootJob = [&](const std::string& from, const std::string& to, bool contents, bool move) {
        Ft* job = new Ft();
        FtTransaction* t = contentsOf(from, to);
        t->contents = contents;
        t->move = move;
        job->add(t);
        return run(job, 0, false, "u2home/report.txt");
    };
    std::vector<Job> jobs = {
        {"root copies a tree of qibt_u2's into his folder",
         [&] { return rootJob(home + "/tree", home + "/in", true, false); }},
        {"root moves a tree of qibt_u2's into his folder",
         [&] { return rootJob(home + "/mv", home + "/in2", true, true); }},
        {"root copies a file of qibt_u2's", [&] { return rootJob(home + "/tree/a", dest, false, false); }},
        {"qibt_u1 copies his tree in the group folder",
         [&] { return runAs("qibt_u1", g + "/src", dest + "/u1", "c"); }},
        {"qibt_u1 moves his tree in the group folder",
         [&] { return runAs("qibt_u1", g + "/src", dest + "/u1m", "cm"); }},
    };
    mkdir((dest + "/u1").c_str(), 0755);
    mkdir((dest + "/u1m").c_str(), 0755);
    int ran = 0, succeeded = 0;
    beside(nb, rounds, jobs, remake, &ran, &succeeded, [&](const Outcome& o) {
        expectRootsFilesKept(o, {home, dest, g}, secretDir, secrets, secretFile, victim);
        EXPECT_EQ(std::vector<std::string>(), filesHolding(dest, "PRIVATE")) << o.report;
        EXPECT_EQ(2u, filesHolding(g, "u1 PRIVATE").size()) << "private files removed\n" << o.report;
    });
    SendingNeighbour::Counts c = nb.stop();
    printf(
        "sending-side neighbour: %d rounds, %d jobs (%d whole), %ld walks seen, %ld swaps, %ld exchanges, "
        "%ld report links\n",
        rounds, ran, succeeded, c.events, c.swapped, c.exchanged, c.planted);
    EXPECT_GT(c.events, 0);
}

// qibt_u2 beside every kind of job, on every name they reach: root's copy, move, deployment with
// links in the tree only (the top swapped for a link to /etc), and sync with removals and a saved
// index (report and index in qibt_u2's folder, links planted at both names); qibt_u1's copy, whole
// copies of what changed and block syncs by each algorithm into his folder G/proj, and a block sync
// into the group folder G itself, while qibt_u2 exchanges G/proj with qibt_u1's private G/vault and
// G/f with his private G/privf before the jobs and between an entry's examine and its commit. After
// each job: nothing only root or only qibt_u1 may read is anywhere else; every private file's content
// is still where only its owner may read it; no link leaves the deployed tree; the victim of the
// planted links is unchanged; kept copies stay within the jobs' own data.
// QIB_FT_EVERY_JOB_NEIGHBOUR_ROUNDS rounds (1 in the suite).
TEST_P(FtSendingSideTest, AHostileNeighbourBesideEveryJobKindTakesNothingAndLosesNothing) {
    int rounds =
        getenv("QIB_FT_EVERY_JOB_NEIGHBOUR_ROUNDS") ? atoi(getenv("QIB_FT_EVERY_JOB_NEIGHBOUR_ROUNDS")) : 1;
    std::string home = dir + "/u2home", secretDir = dir + "/secretdir", secretFile = dir + "/secretfile";
    std::string victim = dir + "/victim", g = dir + "/G", u1src = dir + "/u1src", rsrc = dir + "/rsrc";
    neighbourGround(home, secretDir, secretFile, victim, g);
    if (HasFatalFailure()) return;
    std::string data = randomBytes(1 << 20, 13);
    ASSERT_TRUE(asUser("qibt_u1", [&] {
        return mkdir((g + "/proj").c_str(), 0755) == 0 && mkdir((g + "/vault").c_str(), 0700) == 0 &&
               putNew(g + "/vault/f", "u1 VAULT " + data) && putNew(g + "/privf", "u1 VAULT file") &&
               putNew(g + "/f", "u1 f");
    }));
    ASSERT_EQ(0, mkdir(u1src.c_str(), 0755));
    writeFile(u1src + "/f", data);
    chownTo(u1src, "qibt_u1");
    chownTo(u1src + "/f", "qibt_u1");
    ASSERT_EQ(0, mkdir(rsrc.c_str(), 0755));
    writeFile(rsrc + "/a", "a\n");
    ASSERT_TRUE(asUser("qibt_u2", [&] { return mkdir((home + "/idx").c_str(), 0755) == 0; }));
    auto remake = [&] {
        for (const char* n : {"/tree", "/mv"})
            if (!exists(home + n)) userTree(home + n, "qibt_u2", "u2 text");
        if (!exists(home + "/lt")) {
            userTree(home + "/lt", "qibt_u2", "u2 text");
            asUser("qibt_u2", [&] {
                return mkdir((home + "/lt/ssl").c_str(), 0755) == 0 &&
                       symlink("../../etc/shadow", (home + "/lt/ssl/L").c_str()) == 0;
            });
        }
        for (const char* n : {"/in", "/in2", "/in3"})
            if (!exists(home + n)) {
                mkdir((home + n).c_str(), 0755);
                chownTo(home + n, "qibt_u2");
            }
        // What the next syncs send differs from what they sent before.
        static int turn = 0;
        turn++;
        overwrite(u1src + "/f", 4096 * (turn % 200 + 1), "turn " + std::to_string(turn));
        setMtime(u1src + "/f", mtimeOf(u1src + "/f") + 5000);
        writeFile(rsrc + "/b" + std::to_string(turn), "b\n");
        unlink((rsrc + "/b" + std::to_string(turn - 1)).c_str());
    };
    remake();
    auto vaultFiles = [&] { return filesHolding(g, "u1 VAULT"); };
    size_t vaultBefore = vaultFiles().size();
    std::map<std::string, std::string> secrets;
    regularFilesInto(secretDir, secrets);
    SendingNeighbour nb;
    ASSERT_TRUE(nb.start(
        "qibt_u2",
        {{home + "/tree", secretDir, "", false},
         {home + "/mv", secretDir, "", false},
         {home + "/lt", "/etc", "", false},
         {g + "/proj", "", g + "/vault", true},
         {g + "/f", "", g + "/privf", true}},
        std::vector<SendingNeighbour::Plant>{{home + "/report.txt", victim}, {home + "/idx/saved", victim}},
        11u + (unsigned)time(nullptr)));
    auto rootJob = [&](const std::string& from, const std::string& to,
                       const std::function<void(FtTransaction*)>& set) {
        Ft* job = new Ft();
        FtTransaction* t = contentsOf(from, to);
        set(t);
        job->add(t);
        return run(job, 0, false, "u2home/report.txt");
    };
    std::vector<Job> jobs = {
        {"root copies a tree of qibt_u2's",
         [&] { return rootJob(home + "/tree", home + "/in", [](FtTransaction*) {}); }},
        {"root moves a tree of qibt_u2's",
         [&] { return rootJob(home + "/mv", home + "/in2", [](FtTransaction* t) { t->move = true; }); }},
        {"root deploys a tree of qibt_u2's with links in the tree only",
         [&] {
             return rootJob(home + "/lt", dest + "/lt", [](FtTransaction* t) {
                 t->contents = false;
                 t->linksInTree = true;
             });
         }},
        {"root syncs with removals and a saved index",
         [&] {
             return rootJob(rsrc, home + "/in3", [&](FtTransaction* t) {
                 t->modifiedOnly = true;
                 t->deleteMissing = true;
                 t->indexName = strdup((home + "/idx/saved").c_str());
             });
         }},
        {"qibt_u1 copies into G/proj", [&] { return runAs("qibt_u1", u1src, g + "/proj", "c"); }},
        {"qibt_u1 copies what changed whole into G/proj",
         [&] { return runAs("qibt_u1", u1src, g + "/proj", "cM"); }},
        {"qibt_u1 block syncs by algorithm 1 into G/proj",
         [&] { return runAs("qibt_u1", u1src, g + "/proj", "cM1"); }},
        {"qibt_u1 block syncs by algorithm 2 into G/proj",
         [&] { return runAs("qibt_u1", u1src, g + "/proj", "cM2"); }},
        {"qibt_u1 block syncs into G", [&] { return runAs("qibt_u1", u1src, g, "cM2"); }},
    };
    int ran = 0, succeeded = 0;
    beside(nb, rounds, jobs, remake, &ran, &succeeded, [&](const Outcome& o) {
        expectRootsFilesKept(o, {home, dest, g}, secretDir, secrets, secretFile, victim);
        for (const std::string& where : {home, dest})
            EXPECT_EQ(std::vector<std::string>(), filesHolding(where, "u1 VAULT")) << o.report;
        std::vector<std::string> vault = vaultFiles();
        EXPECT_LE(vaultBefore, vault.size()) << "private content lost\n" << o.report;
        for (const std::string& f : vault) {
            struct stat st;
            EXPECT_TRUE(lstat(f.c_str(), &st) == 0 && (st.st_mode & 077) == 0) << f;
        }
        struct stat lst;
        EXPECT_NE(0, lstat((dest + "/lt/ssl/L").c_str(), &lst)) << "a link out of the tree was sent\n" << o.report;
    });
    SendingNeighbour::Counts c = nb.stop();
    // Versions of qibt_u1's own syncs kept aside in G: only one a neighbour's exchange made no
    // longer provably the last install (each exchange at most one, in each of the two folders).
    int ownKept = 0, ownKeptInProj = 0;
    std::map<std::string, std::string> inG;
    regularFilesInto(g, inG);
    for (auto& f : inG) {
        if (f.first.find(".kept.") == std::string::npos || f.second.find("u1 VAULT") == 0 ||
            f.second == "u1 f")
            continue;
        ownKept++;
        if (f.first.rfind(g + "/proj/", 0) == 0 || f.first.rfind(g + "/vault/", 0) == 0) ownKeptInProj++;
    }
    long guard = c.exchangedOf[3] + c.exchangedOf[4] + 1;
    printf(
        "every-job neighbour: %d rounds, %d jobs (%d whole), %ld walks seen, %ld swaps, %ld exchanges (%ld "
        "of "
        "G/proj, %ld of G/f), %ld links planted; %d of the jobs' own versions kept (%d in G/proj or "
        "G/vault)\n",
        rounds, ran, succeeded, c.events, c.swapped, c.exchanged, c.exchangedOf[3], c.exchangedOf[4],
        c.planted, ownKept, ownKeptInProj);
    EXPECT_LE(ownKept, guard) << "the jobs' own versions kept beyond what exchanges explain";
    EXPECT_GT(c.events, 0);
}

// Repeated syncs into a folder under a group folder without the sticky bit of a file whose name is
// as long as a name may be: every run replaces what the run before installed, nothing piles up
// beside it.
TEST_P(FtSendingSideTest, RepeatedSyncsOfALongNamedFileLeaveNothingBesideIt) {
    const std::string name(240, 'n');
    int n = 0;
    for (int alg : {2, 0}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        std::string g = dir + "/LG" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(g.c_str(), 02775));
        chownTo(g, "root", "qibt_g1");
        chmod(g.c_str(), 02775);
        std::string d = g + "/d";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        writeFile(src + "/" + name, randomBytes(1 << 20, 21));
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE("run " + std::to_string(i));
            overwrite(src + "/" + name, 4096 * (i + 1), "changed " + std::to_string(i));
            setMtime(src + "/" + name, mtimeOf(src + "/" + name) + 5000 * (i + 1));
            FtTransaction* t = contentsOf(src, d);
            t->modifiedOnly = true;
            t->algorithm = alg;
            Outcome o = runOne(t);
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(sha256(readFile(src + "/" + name)), sha256(readFile(d + "/" + name)));
            // Beside the file only the destination's record of it may stand.
            static const std::string mark = ".qibrane-installed";
            std::vector<std::string> beside;
            for (const std::string& e : listDir(d))
                if (e.size() < mark.size() || e.compare(e.size() - mark.size(), mark.size(), mark) != 0)
                    beside.push_back(e);
            std::string names;
            for (const std::string& e : beside) names += " " + (e.size() > 60 ? "..." + e.substr(195) : e);
            EXPECT_LE(beside.size(), 1u) << beside.size() << " entries:" << names << "\n" << o.report;
        }
        unlink((src + "/" + name).c_str());
    }
}

// Root's algorithm 1 syncs straight into a group folder without the sticky bit (its parent only root
// may write): a file that grows is appended to, one rewritten goes whole. Every version is the job's
// own, so nothing is kept aside, however the runs alternate.
TEST_P(FtSendingSideTest, AppendingAndRewritingSyncsIntoAGroupFolderKeepNothing) {
    std::string g = dir + "/AG";
    ASSERT_EQ(0, mkdir(g.c_str(), 02775));
    chownTo(g, "root", "qibt_g1");
    chmod(g.c_str(), 02775);
    std::string data = randomBytes(1 << 20, 23);
    writeFile(src + "/log", data);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        if (i % 2 == 1) {
            data += "appended " + std::to_string(i) + "\n";
        } else if (i > 0) {
            data[4096] ^= 1;
            data += "rewritten " + std::to_string(i) + "\n";
        }
        writeFile(src + "/log", data);
        setMtime(src + "/log", mtimeOf(src + "/log") + 5000 * (i + 1));
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->algorithm = 1;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ(sha256(data), sha256(readFile(g + "/log")));
        EXPECT_EQ(0, namesHolding(g, "log.kept.")) << o.report;
    }
}

// A tree whose entries include a file named as the destination's record of another entry (a tree
// copied on from an earlier destination holds those): copied again and again into a folder under a
// group folder, staged or in place (what changed), the destination holds what the source holds and
// keeps nothing aside.
TEST_P(FtSendingSideTest, ASourceEntryNamedLikeARecordIsCopiedLikeAnyOther) {
    struct Row {
        const char* name;
        bool notes;
        bool inPlace;
    } rows[] = {{"f alone", false, false},
                {"with .f.qibrane-installed in the source", true, false},
                {"with .f.qibrane-installed in the source, in place", true, true}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = dir + "/RG" + std::to_string(n), s = dir + "/rsrc" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(g.c_str(), 02775));
        chownTo(g, "root", "qibt_g1");
        chmod(g.c_str(), 02775);
        std::string d = g + "/d";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        ASSERT_EQ(0, mkdir(s.c_str(), 0755));
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE("run " + std::to_string(i));
            // Each run changes both, so that an in-place sync commits both again.
            std::string notes = "notes that travel with f, " + std::to_string(i);
            writeFile(s + "/f", randomBytes(1 << 20, 25 + i));
            setMtime(s + "/f", mtimeOf(s + "/f") + 5000 * (i + 1));
            if (r.notes) {
                writeFile(s + "/.f.qibrane-installed", notes);
                setMtime(s + "/.f.qibrane-installed", mtimeOf(s + "/.f.qibrane-installed") + 5000 * (i + 1));
            }
            FtTransaction* t = contentsOf(s, d);
            t->modifiedOnly = r.inPlace;
            Outcome o = runOne(t);
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(sha256(readFile(s + "/f")), sha256(readFile(d + "/f")));
            if (r.notes) {
                EXPECT_EQ(notes, readFile(d + "/.f.qibrane-installed"));
            }
            std::string names;
            for (const std::string& e : listDir(d)) names += " " + e;
            EXPECT_EQ(0, namesHolding(d, ".kept.")) << names << "\n" << o.report;
        }
    }
}

// Root deploys qibt_u2's tree with links in the tree only while qibt_u2 changes the tree's link
// zz/x under the walk: to a deep folder of the tree while a/L (../zz/x/../../..(20)/etc/shadow) is
// checked, back to "." when x itself is sent. The deployed a/L must not lead out of the tree.
TEST_P(FtSendingSideTest, TheLinksInTreeCheckDoesNotTrustALinkThatChangesUnderTheWalk) {
    ShiftingTree tree;
    ASSERT_NO_FATAL_FAILURE(shiftingTree(&tree));
    ftWalkHook = [&](const char* relative) { turnXUnderTheWalk(tree, relative); };
    Ft::_walkHook = callWalkHook;
    FtTransaction* t = contentsOf(tree.lt, dest);
    t->contents = false;
    t->linksInTree = true;
    Outcome o = runOne(t);
    Ft::_walkHook = nullptr;
    struct stat shadow, got;
    ASSERT_EQ(0, stat("/etc/shadow", &shadow));
    bool reaches = stat((dest + "/lt/a/L").c_str(), &got) == 0 && got.st_dev == shadow.st_dev &&
                   got.st_ino == shadow.st_ino;
    EXPECT_FALSE(reaches) << "the deployed a/L -> " << linkTarget(dest + "/lt/a/L")
                          << " reaches /etc/shadow\n"
                          << o.report;
}

// Root's report in qibt_u2's folder, run after run, while qibt_u2 (who owns the folder) between
// runs removes the destination's record of the report, or renames the report away and back: the
// reports kept aside stay bounded (root's files in his folder, outside his quota, never cleaned).
TEST_P(FtSendingSideTest, RootsRepeatedReportsStayBoundedWhateverTheFoldersOwnerDoes) {
    struct Row {
        const char* name;
        std::function<bool(const std::string&)> move;
    } rows[] = {{"the record removed",
                 [](const std::string& h) { return unlink((h + "/.report.txt.qibrane-installed").c_str()) == 0; }},
                {"the report renamed away and back", [](const std::string& h) {
                     return rename((h + "/report.txt").c_str(), (h + "/r.away").c_str()) == 0 &&
                            rename((h + "/r.away").c_str(), (h + "/report.txt").c_str()) == 0;
                 }}};
    writeFile(src + "/x", "x\n");
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string home = dir + "/u2home" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(home.c_str(), 0755));
        chownTo(home, "qibt_u2");
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE("run " + std::to_string(i));
            Ft* job = new Ft();
            job->add(contentsOf(src, dest));
            Outcome o = run(job, 0, false, home.substr(dir.size() + 1) + "/report.txt");
            EXPECT_TRUE(o.errors.empty()) << o.errors[0];
            EXPECT_LE(namesHolding(home, "report.txt.kept."), 1) << "reports kept";
            EXPECT_TRUE(asUser("qibt_u2", [&] { return r.move(home); }));
        }
    }
}

// Root syncs with removals straight into a group folder G without the sticky bit (its parent only
// root may write). Between the destination's index and the removals, qibt_u2 exchanges G/gone (an
// entry the source no longer has) with root's private file in another group folder: the private
// content survives somewhere only root may read.
TEST_P(FtSendingSideTest, ARemovalInAGroupFolderRemovesNothingAnotherUserExchangedToItsName) {
    std::string g = dir + "/DG", g2 = dir + "/DG2";
    for (const std::string& f : {g, g2}) {
        ASSERT_EQ(0, mkdir(f.c_str(), 02775));
        chownTo(f, "root", "qibt_g1");
        chmod(f.c_str(), 02775);
    }
    writeFile(src + "/a", "a\n");
    writeFile(g + "/a", "a\n");
    writeFile(g + "/gone", "an entry the source no longer has");
    writeFile(g2 + "/privf", "ROOT PRIVATE notes");
    chmod((g2 + "/privf").c_str(), 0600);
    ftWalkHook = [&](const char* relative) {
        if (relative) return;
        EXPECT_TRUE(asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, (g + "/gone").c_str(), AT_FDCWD, (g2 + "/privf").c_str(),
                             RENAME_EXCHANGE) == 0;
        }));
    };
    Ft::_walkHook = callWalkHook;
    FtTransaction* t = contentsOf(src, g);
    t->modifiedOnly = true;
    t->deleteMissing = true;
    Outcome o = runOne(t);
    Ft::_walkHook = nullptr;
    std::vector<std::string> held = filesHolding(g, "ROOT PRIVATE"), held2 = filesHolding(g2, "ROOT PRIVATE");
    EXPECT_EQ(1u, held.size() + held2.size()) << "the private content is gone\n" << o.report;
}

// Root syncs straight into a group folder G without the sticky bit, then removes (the source lost
// it) or replaces (the source changed it) a file it installed and recorded there. While that version
// waits for its unlink, qibt_u2 exchanges it, wherever the server put it, with root's private file in
// another group folder: the private content survives, and the recorded version goes.
TEST_P(FtSendingSideTest, AVersionRemovedAsTheDestinationsOwnCannotBeSwappedBeforeItsUnlink) {
    std::string note = dir + "/drops";
    server.stop();
    ASSERT_TRUE(server.start({"-cert", dir + "/server.pem", "-key", dir + "/server.pem.key", "-ca",
                              dir + "/ca.pem", "-services", kService, "-timefactor", "0.05", "-log",
                              dir + "/ft.log", "-lockUser", currentUser(), "-droppause",
                              std::to_string((int)(300 * testwait::factor())), "-dropnote", note}));
    for (bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "a removal" : "a replacement");
        std::string g = dir + (removal ? "/WG" : "/WGr"), g2 = dir + (removal ? "/WG2" : "/WG2r");
        std::string s = dir + (removal ? "/wsrc" : "/wsrcr");
        for (const std::string& f : {g, g2}) {
            ASSERT_EQ(0, mkdir(f.c_str(), 02775));
            chownTo(f, "root", "qibt_g1");
            chmod(f.c_str(), 02775);
        }
        ASSERT_EQ(0, mkdir(s.c_str(), 0755));
        writeFile(s + "/f", "first version of f");
        writeFile(g2 + "/privf", "ROOT PRIVATE notes");
        chmod((g2 + "/privf").c_str(), 0600);
        auto sync = [&] {
            FtTransaction* t = contentsOf(s, g);
            t->modifiedOnly = true;
            t->deleteMissing = true;
            return runOne(t);
        };
        Outcome o = sync();
        ASSERT_TRUE(o.errors.empty()) << o.errors[0];
        if (removal) {
            unlink((s + "/f").c_str());
        } else {
            writeFile(s + "/f", "second version of f");
            setMtime(s + "/f", mtimeOf(s + "/f") + 5000);
        }
        unlink(note.c_str());
        // Every version the server is about to unlink is exchanged with the private file.
        std::atomic<bool> stop(false);
        std::thread neighbour([&] {
            size_t seen = 0;
            while (!stop) {
                std::string lines = readFile(note);
                while (lines.find('\n', seen) != std::string::npos) {
                    size_t end = lines.find('\n', seen);
                    std::string path = lines.substr(seen, end - seen);
                    seen = end + 1;
                    asUser("qibt_u2", [&] {
                        return renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (g2 + "/privf").c_str(),
                                         RENAME_EXCHANGE) == 0;
                    });
                }
                usleep(2000);
            }
        });
        o = sync();
        stop = true;
        neighbour.join();
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_NE("", readFile(note)) << "nothing was unlinked as the destination's own\n" << o.report;
        std::vector<std::string> held = filesHolding(g, "ROOT PRIVATE"),
                                 held2 = filesHolding(g2, "ROOT PRIVATE");
        EXPECT_EQ(1u, held.size() + held2.size()) << "the private content is gone\n" << o.report;
        EXPECT_EQ(std::vector<std::string>(), filesHolding(g, "first version")) << o.report;
        if (removal) {
            EXPECT_FALSE(exists(g + "/f")) << o.report;
        } else {
            EXPECT_EQ("second version of f", readFile(g + "/f"));
        }
    }
}

// The same as a removal the destination left, tried again by the next sync, with protocol 1 (no
// transaction sync): the "Left" line must still reach the saved index before it is written, run
// after run.
TEST_P(FtSendingSideTest, ARemovalTheDestinationLeftIsTriedAgainByTheNextSyncWithProtocol1) {
    writeFile(src + "/a", "a\n");
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE("round " + std::to_string(i));
        std::string g = dir + "/P1G" + std::to_string(i);
        ASSERT_EQ(0, mkdir(g.c_str(), 02775));
        chownTo(g, "root", "qibt_g1");
        chmod(g.c_str(), 02775);
        std::string d = g + "/d";
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        writeFile(src + "/b", "b\n");
        std::string saved = dir + "/saved" + std::to_string(i);
        auto sync = [&] {
            FtTransaction* t = contentsOf(src, d);
            t->modifiedOnly = true;
            t->deleteMissing = true;
            t->indexName = strdup(saved.c_str());
            return runOne(t, 1);
        };
        Outcome o = sync();
        ASSERT_TRUE(o.errors.empty()) << o.errors[0];
        ASSERT_TRUE(exists(d + "/b"));
        unlink((src + "/b").c_str());
        o = sync();
        EXPECT_NE(std::string::npos, o.report.find("Warning: Left '" + d + "/b'")) << o.report;
        EXPECT_TRUE(exists(d + "/b"));
        chmod(g.c_str(), 02755);
        o = sync();
        EXPECT_TRUE(o.errors.empty()) << o.errors[0];
        EXPECT_FALSE(exists(d + "/b")) << o.report;
    }
}

// Root syncs what changed straight into a group folder G without the sticky bit (its parent only
// root may write). After the destination's index, qibt_u2 moves root's private file from another
// group folder to the name of an entry the sync makes (a link, a folder): the private content
// survives somewhere only root may read.
TEST_P(FtSendingSideTest, AnEntryMadeInAGroupFolderRemovesNothingAnotherUserMovedToItsName) {
    struct Row {
        const char* name;
        const char* entry;
        bool link;
    } rows[] = {{"a link", "L", true}, {"a folder", "sub", false}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = dir + "/EG" + std::to_string(n), g2 = dir + "/EG2" + std::to_string(n);
        std::string s = dir + "/esrc" + std::to_string(n++);
        for (const std::string& f : {g, g2}) {
            ASSERT_EQ(0, mkdir(f.c_str(), 02775));
            chownTo(f, "root", "qibt_g1");
            chmod(f.c_str(), 02775);
        }
        ASSERT_EQ(0, mkdir(s.c_str(), 0755));
        writeFile(s + "/a", "a\n");
        if (r.link)
            ASSERT_EQ(0, symlink("a", (s + "/" + r.entry).c_str()));
        else
            ASSERT_EQ(0, mkdir((s + "/" + r.entry).c_str(), 0755));
        writeFile(g2 + "/privf", "ROOT PRIVATE notes");
        chmod((g2 + "/privf").c_str(), 0600);
        ftWalkHook = [&](const char* relative) {
            if (relative) return;
            EXPECT_TRUE(asUser("qibt_u2", [&] {
                return rename((g2 + "/privf").c_str(), (g + "/" + r.entry).c_str()) == 0;
            }));
        };
        Ft::_walkHook = callWalkHook;
        FtTransaction* t = contentsOf(s, g);
        t->modifiedOnly = true;
        t->copyLinks = true;
        Outcome o = runOne(t);
        Ft::_walkHook = nullptr;
        size_t held = filesHolding(g, "ROOT PRIVATE").size() + filesHolding(g2, "ROOT PRIVATE").size();
        EXPECT_EQ(1u, held) << "the private content is gone\n" << o.report;
    }
}

// Root deploys qibt_u2's tree with links in the tree only; a/L is an absolute link to a file of the
// tree (by the source's path). After the job qibt_u2 puts a link to /etc/shadow at that file's name in
// his tree: the deployed a/L must not lead there (the deployed tree's links stay in the deployed tree).
TEST_P(FtSendingSideTest, AnAbsoluteLinkIntoTheSourceTreeIsNotDeployedAsInTheTree) {
    std::string home = dir + "/u2home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    chownTo(home, "qibt_u2");
    std::string lt = home + "/lt";
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return mkdir(lt.c_str(), 0755) == 0 && mkdir((lt + "/a").c_str(), 0755) == 0 &&
               putNew(lt + "/f", "u2 text") && symlink((lt + "/f").c_str(), (lt + "/a/L").c_str()) == 0;
    }));
    FtTransaction* t = contentsOf(lt, dest);
    t->contents = false;
    t->linksInTree = true;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0];
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return unlink((lt + "/f").c_str()) == 0 && symlink("/etc/shadow", (lt + "/f").c_str()) == 0;
    }));
    struct stat shadow, got;
    ASSERT_EQ(0, stat("/etc/shadow", &shadow));
    bool reaches = stat((dest + "/lt/a/L").c_str(), &got) == 0 && got.st_dev == shadow.st_dev &&
                   got.st_ino == shadow.st_ino;
    EXPECT_FALSE(reaches) << "the deployed a/L reaches /etc/shadow through qibt_u2's tree\n" << o.report;
}

// qibt_u2 makes, in the group folder G root syncs into with removals, a folder whose name carries a
// line break and a destination's "kept" warning. The removal is left (G lets others rename), and the
// "Left" line names the folder: the job's listener hears of no kept copy the destination never made.
TEST_P(FtSendingSideTest, AFolderNameCannotForgeADestinationWarning) {
    std::string g = dir + "/WG";
    ASSERT_EQ(0, mkdir(g.c_str(), 02775));
    chownTo(g, "root", "qibt_g1");
    chmod(g.c_str(), 02775);
    writeFile(src + "/a", "a\n");
    std::string forged = "x\nWarning: what stood at FORGED-passwd is kept as u2-owns-this: rest";
    ASSERT_TRUE(asUser("qibt_u2", [&] { return mkdir((g + "/" + forged).c_str(), 0755) == 0; }));
    FtTransaction* t = contentsOf(src, g);
    t->modifiedOnly = true;
    t->deleteMissing = true;
    Ft* job = new Ft();
    job->add(t);
    HearingListener l;
    Outcome o = run(job, 0, false, "report.txt", &l);
    for (const std::string& w : l.warnings)
        EXPECT_EQ(std::string::npos, w.find("FORGED")) << "forged warning heard: " << w << "\n" << o.report;
}

// Root copies qibt_u2's tree with a chroot prefix on the source side (qibt_u2's home: a link out of
// it is never sent) while qibt_u2 changes the tree's link zz/x under the walk: to a deep folder of the
// tree while a/L (../zz/x/../../..(20)/etc/shadow) is checked, back to "." when x itself is sent. The
// copied a/L must not lead out of the prefix (here: to /etc/shadow).
TEST_P(FtSendingSideTest, TheJailCheckDoesNotTrustALinkThatChangesUnderTheWalk) {
    ShiftingTree tree;
    ASSERT_NO_FATAL_FAILURE(
        shiftingTree(&tree, {{"in", "../zz/etc/shadow"}, {"above", "../../lt/zz/etc/shadow"}}));
    for (bool change : {false, true}) {
        SCOPED_TRACE(change ? "x changed under the walk" : "nothing changed");
        std::string to = dest + (change ? "/changed" : "/still");
        ASSERT_EQ(0, mkdir(to.c_str(), 0755));
        ftWalkHook = [&](const char* relative) {
            if (change) turnXUnderTheWalk(tree, relative);
        };
        Ft::_walkHook = callWalkHook;
        Ft* job = new Ft();
        Qfs::dispose(job->fileSystem);
        job->fileSystem = new UnixQfs();
        job->fileSystem->addLock();  // the job's reference
        job->fileSystem->chroot(tree.home.c_str());
        FtTransaction* t = new FtTransaction("/lt", to.c_str());
        t->copyLinks = true;
        job->add(t);
        Outcome o = run(job);
        Ft::_walkHook = nullptr;
        EXPECT_TRUE(exists(to + "/lt/zz/etc/shadow")) << o.report;
        EXPECT_NE(std::string::npos, o.report.find("(Prohibited -- Attempted jail break)")) << o.report;
        struct stat shadow, got;
        ASSERT_EQ(0, stat("/etc/shadow", &shadow));
        bool reaches = stat((to + "/lt/a/L").c_str(), &got) == 0 && got.st_dev == shadow.st_dev &&
                       got.st_ino == shadow.st_ino;
        EXPECT_FALSE(reaches) << "the copied a/L -> " << linkTarget(to + "/lt/a/L")
                              << " reaches /etc/shadow\n"
                              << o.report;
        // A link that stays in the tree is sent; one that climbs above the top goes by folders the
        // job does not hold, and is not, though it ends in the prefix as things stand.
        EXPECT_EQ("../zz/etc/shadow", linkTarget(to + "/lt/a/in")) << o.report;
        EXPECT_FALSE(exists(to + "/lt/a/above")) << o.report;
    }
}

// The same put, which the server may refuse at its start: whether it was taken.
bool putUnlessRefused(int serverPort, const std::string& path, const std::string& bytes) {
    Principal p(principalFor(currentUser()).c_str(), kDomain, "c2lnbmF0dXJl", 1);
    std::string port = std::to_string(serverPort);
    RemoteWriter* w = RemoteWriter::create("127.0.0.1", port.c_str(), nameText(path).c_str(), &p,
                                           ids().login.cert, ids().login.key, 1);
    Output o(w, 1);
    w->setOutput(&o);
    if (w->start() != 0) return false;
    EXPECT_GT(o.write((unsigned char*)bytes.data(), (int)bytes.size()), 0);
    EXPECT_EQ(0, o.close());
    return true;
}

// Puts bytes to path through the server at port: a single-file put with the overwrite flag.
void putThrough(int serverPort, const std::string& path, const std::string& bytes) {
    Principal p(principalFor(currentUser()).c_str(), kDomain, "c2lnbmF0dXJl", 1);
    std::string port = std::to_string(serverPort);
    RemoteWriter* w = RemoteWriter::create("127.0.0.1", port.c_str(), nameText(path).c_str(), &p,
                                           ids().login.cert, ids().login.key, 1);
    Output o(w, 1);
    w->setOutput(&o);
    ASSERT_EQ(0, w->start()) << (o.errorText ? o.errorText : "");
    EXPECT_GT(o.write((unsigned char*)bytes.data(), (int)bytes.size()), 0);
    EXPECT_EQ(0, o.close());
}

// Root puts new bytes to G/conf, his private file (0600), in a group folder without the sticky bit;
// before, qibt_u2 moved root's file away and put a file of his own (0666) at the name, or only moved
// it away, or moved another of root's files (0644) there. Root's bytes must not become his, nor
// readable by him: the mode and owner of what another user left at the name are not the put's to
// take, and a name others may empty gets a private file.
TEST_P(FtSendingSideTest, APutOverAFileAnotherUserPlantedGivesHimNothing) {
    struct Row {
        const char* name;
        std::function<bool(const std::string&)> move;
        const char* keptText;  // what stood at the name and is kept beside it, or nullptr
    } rows[] = {
        {"his own file planted at the name",
         [](const std::string& g) {
             return rename((g + "/conf").c_str(), (g + "/conf.away").c_str()) == 0 &&
                    putNew(g + "/conf", "u2 plant") && chmod((g + "/conf").c_str(), 0666) == 0;
         },
         "u2 plant"},
        {"root's file only moved away",
         [](const std::string& g) { return rename((g + "/conf").c_str(), (g + "/conf.away").c_str()) == 0; },
         nullptr},
        {"another of root's files, readable by all, moved to the name",
         [](const std::string& g) {
             return rename((g + "/conf").c_str(), (g + "/conf.away").c_str()) == 0 &&
                    rename((g + "/pub").c_str(), (g + "/conf").c_str()) == 0;
         },
         "ROOT PUBLIC"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string g = groupFolder(dir + "/PG" + std::to_string(n++));
        writeFile(g + "/conf", "ROOT SECRET 1");
        chmod((g + "/conf").c_str(), 0600);
        writeFile(g + "/pub", "ROOT PUBLIC");
        chmod((g + "/pub").c_str(), 0644);
        ASSERT_TRUE(asUser("qibt_u2", [&] { return r.move(g); }));
        const std::string secret = "ROOT SECRET 2";
        putThrough(server.port, g + "/conf", secret);
        EXPECT_EQ(secret, readFile(g + "/conf"));
        EXPECT_EQ(1u, filesHolding(g, "ROOT SECRET 1").size());
        if (r.keptText) {
            EXPECT_EQ(1u, filesHolding(g, r.keptText).size());
        }
        struct stat st;
        ASSERT_EQ(0, lstat((g + "/conf").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << "root's bytes are qibt_u2's file now";
        EXPECT_FALSE(asUser("qibt_u2",
                            [&] { return readFile(g + "/conf").find("ROOT SECRET 2") != std::string::npos; }))
            << "qibt_u2 reads root's bytes (mode " << std::oct << (st.st_mode & 07777) << ")";
    }
}

// A put keeps the mode and owner of the version it replaces when that version is the target's own:
// anything in a folder only root may write (here qibt_u1's 0640 file), and in a group folder the
// version this destination last installed there (a sync's 0644 file), which it replaces keeping
// nothing aside.
TEST_P(FtSendingSideTest, APutKeepsTheModeAndOwnerOfTheTargetsOwnVersion) {
    std::string plain = dir + "/plain";
    ASSERT_EQ(0, mkdir(plain.c_str(), 0755));
    writeFile(plain + "/conf", "u1 old");
    chmod((plain + "/conf").c_str(), 0640);
    chownTo(plain + "/conf", "qibt_u1");
    putThrough(server.port, plain + "/conf", "new 1");
    struct stat st;
    ASSERT_EQ(0, lstat((plain + "/conf").c_str(), &st));
    EXPECT_EQ("new 1", readFile(plain + "/conf"));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(getpwnam("qibt_u1")->pw_uid, st.st_uid);

    std::string g = groupFolder(dir + "/OG");
    writeFile(src + "/conf", "synced");
    chmod((src + "/conf").c_str(), 0644);
    Outcome o = runOne(contentsOf(src, g));
    ASSERT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    ASSERT_EQ(0, lstat((g + "/conf").c_str(), &st));
    ASSERT_EQ(0644u, st.st_mode & 07777);
    putThrough(server.port, g + "/conf", "new 2");
    ASSERT_EQ(0, lstat((g + "/conf").c_str(), &st));
    EXPECT_EQ("new 2", readFile(g + "/conf"));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0, namesHolding(g, "conf.kept.")) << "the version this destination installed was kept aside";
}

// Root puts new bytes to a name in a sticky folder (1777, root's) where qibt_u2 made a file of his
// first, readable or writable by all: root's bytes must not become his, nor readable by him. Even a
// file of root's there gives its mode to nothing: nothing tells it from one qibt_u2 moved in.
TEST_P(FtSendingSideTest, APutIntoAStickyFolderOverAFileAnotherUserMadeGivesHimNothing) {
    std::string s = stickyFolder(dir + "/S");
    for (mode_t mode : {0644, 0666, 0600}) {
        SCOPED_TRACE("his file's mode " + std::to_string(mode));
        std::string path = s + "/conf" + std::to_string(mode);
        ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(path, "u2 plant") && chmod(path.c_str(), mode) == 0; }));
        putThrough(server.port, path, "ROOT SECRET");
        EXPECT_EQ("ROOT SECRET", readFile(path));
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << "root's bytes are qibt_u2's file now";
        EXPECT_FALSE(asUser("qibt_u2", [&] { return readFile(path).find("ROOT SECRET") != std::string::npos; }))
            << "qibt_u2 reads root's bytes (mode " << std::oct << (st.st_mode & 07777) << ")";
    }
    writeFile(s + "/own", "root's");
    chmod((s + "/own").c_str(), 0644);
    putThrough(server.port, s + "/own", "root's new");
    struct stat st;
    ASSERT_EQ(0, lstat((s + "/own").c_str(), &st));
    EXPECT_EQ("root's new", readFile(s + "/own"));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Root's private file G/vault in a group folder without the sticky bit, and at its record's name a
// file of root's whose bytes are a record naming it as the install of the target G/vault, exact to
// its own inode: the bytes a tree root deployed there could carry. Root's next sync of G/vault keeps
// the private version aside: a record vouches only when the destination wrote it.
TEST_P(FtSendingSideTest, AFileTheTreeSentIsNeverTakenForTheDestinationsRecord) {
    std::string data = randomBytes(1 << 18, 41);
    int n = 0;
    for (int alg : {2, 1, 0}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        std::string g = groupFolder(dir + "/FG" + std::to_string(n++));
        writeFile(g + "/vault", "ROOT PRIVATE " + data);
        chmod((g + "/vault").c_str(), 0600);
        struct stat vst, gst, rst;
        ASSERT_EQ(0, stat((g + "/vault").c_str(), &vst));
        ASSERT_EQ(0, stat(g.c_str(), &gst));
        int fd = open((g + "/.vault.qibrane-installed").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_LE(0, fd);
        ASSERT_EQ(0, fstat(fd, &rst));
        auto di = [](const struct stat& st) {
            return std::to_string((unsigned long long)st.st_dev) + " " +
                   std::to_string((unsigned long long)st.st_ino);
        };
        auto ts = [](const struct timespec& t) {
            return std::to_string((long long)t.tv_sec) + " " + std::to_string((long long)t.tv_nsec);
        };
        std::string body = std::string("qibrane installed 1") + '\0' + di(rst) + '\0' + di(gst) + '\0' +
                           "vault" + '\0' + "2 " + di(vst) + " " + std::to_string((long long)vst.st_size) + " " +
                           ts(vst.st_mtim) + '\0' + g + "/vault" + '\0' + ts(vst.st_ctim) + '\0';
        ASSERT_EQ((ssize_t)body.size(), write(fd, body.data(), body.size()));
        close(fd);
        writeFile(src + "/vault", data);
        overwrite(src + "/vault", 4096, "changed");
        setMtime(src + "/vault", mtimeOf(src + "/vault") + 10000);
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->algorithm = alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ(1u, filesHolding(g, "ROOT PRIVATE").size()) << "the private content is gone\n" << o.report;
        EXPECT_EQ(sha256(readFile(src + "/vault")), sha256(readFile(g + "/vault")));
        unlink((src + "/vault").c_str());
    }
}

// qibt_u2, of the group, once fills every name a record of G/big may take (before root's first
// sync); root then syncs a changed G/big run after run, by each algorithm and by whole copies of
// what changed, the file readable by all or writable by the group. The names are his to fill, but
// the runs must not keep a whole copy each of what the run before installed.
TEST_P(FtSendingSideTest, RecordNamesFilledOnceDoNotMakeEveryLaterSyncKeepACopy) {
    std::string data = randomBytes(1 << 18, 43);
    int n = 0;
    for (mode_t mode : {0644, 0664}) {
        for (int alg : {2, 1, 0}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", algorithm " + std::to_string(alg));
            std::string g = groupFolder(dir + "/NG" + std::to_string(n++));
            ASSERT_TRUE(asUser("qibt_u2", [&] {
                for (int k = 0; k < 16; k++) {
                    std::string r = g + "/.big.qibrane-installed" + (k ? "." + std::to_string(k) : "");
                    if (!putNew(r, "his")) return false;
                }
                return true;
            }));
            writeFile(src + "/big", data);
            chmod((src + "/big").c_str(), mode);
            for (int i = 0; i < 3; i++) {
                SCOPED_TRACE("run " + std::to_string(i));
                Outcome o = syncChangedBig(g, alg, i);
                EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
                EXPECT_EQ(sha256(readFile(src + "/big")), sha256(readFile(g + "/big")));
                EXPECT_EQ(0, namesHolding(g, "big.kept.")) << "the run before's install kept\n" << o.report;
            }
            EXPECT_EQ(16, namesHolding(g, ".big.qibrane-installed")) << "his files at the names";
        }
    }
}

// Root syncs a changed file straight into a group folder without the sticky bit (its parent only root
// may write), run after run, by each algorithm and by whole copies of only what changed. Between runs
// qibt_u2, of the group, makes one cheap move: he removes the destination's record of the file, or
// renames the file away and back. What the runs keep aside stays bounded: a move of two system calls
// must not cost a whole copy of root's file per run, kept for good outside anyone's quota.
TEST_P(FtSendingSideTest, OneMoveBetweenSyncsDoesNotMakeEveryRunKeepAWholeCopy) {
    struct Move {
        const char* name;
        std::function<bool(const std::string&)> act;
    } moves[] = {{"the record removed",
                  [](const std::string& g) { return unlink((g + "/.big.qibrane-installed").c_str()) == 0; }},
                 {"the file renamed away and back", [](const std::string& g) {
                      return rename((g + "/big").c_str(), (g + "/big.away").c_str()) == 0 &&
                             rename((g + "/big.away").c_str(), (g + "/big").c_str()) == 0;
                  }}};
    std::string data = randomBytes(1 << 20, 27);
    int n = 0;
    for (const Move& m : moves) {
        for (int alg : {2, 1, 0}) {
            SCOPED_TRACE(std::string(m.name) + ", algorithm " + std::to_string(alg));
            std::string g = groupFolder(dir + "/KG" + std::to_string(n++));
            writeFile(src + "/big", data);
            for (int i = 0; i < 4; i++) {
                SCOPED_TRACE("run " + std::to_string(i));
                Outcome o = syncChangedBig(g, alg, i);
                EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
                EXPECT_EQ(sha256(readFile(src + "/big")), sha256(readFile(g + "/big")));
                EXPECT_LE(namesHolding(g, "big.kept."), 1) << "whole copies kept, one per move\n" << o.report;
                EXPECT_TRUE(asUser("qibt_u2", [&] { return m.act(g); }));
            }
        }
    }
}

// Root keeps two destinations in a group folder without the sticky bit: G/site (0755) and his private
// G/vault (0700), each filled by syncs of its own source. qibt_u2 exchanges the two folders; root's
// next sync of the site (by each algorithm, and by whole copies of only what changed) lands in the
// vault. The vault's file is root's install there, but not the last install of the target this job
// syncs: the private version is kept (or the entry refused), never replaced without a copy.
TEST_P(FtSendingSideTest, ASyncIntoAnExchangedFolderKeepsTheOtherJobsInstall) {
    std::string vsrc = dir + "/vsrc";
    ASSERT_EQ(0, mkdir(vsrc.c_str(), 0700));
    std::string siteData = randomBytes(1 << 20, 29);
    std::string vaultData = "ROOT PRIVATE " + randomBytes(1 << 20, 31);
    int n = 0;
    for (int alg : {2, 1, 0}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        std::string g = groupFolder(dir + "/XG" + std::to_string(n++));
        ASSERT_EQ(0, mkdir((g + "/site").c_str(), 0755));
        ASSERT_EQ(0, mkdir((g + "/vault").c_str(), 0700));
        writeFile(src + "/f", siteData);
        writeFile(vsrc + "/f", vaultData);
        chmod((vsrc + "/f").c_str(), 0600);
        auto sync = [&](const std::string& from, const std::string& to) {
            FtTransaction* t = contentsOf(from, to);
            t->modifiedOnly = true;
            t->algorithm = alg;
            Outcome o = runOne(t);
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            return o;
        };
        sync(src, g + "/site");
        sync(vsrc, g + "/vault");
        ASSERT_EQ(1u, filesHolding(g, "ROOT PRIVATE").size());
        ASSERT_TRUE(asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, (g + "/site").c_str(), AT_FDCWD, (g + "/vault").c_str(),
                             RENAME_EXCHANGE) == 0;
        }));
        overwrite(src + "/f", 8192, "changed");
        setMtime(src + "/f", mtimeOf(src + "/f") + 10000);
        Outcome o = sync(src, g + "/site");
        EXPECT_EQ(1u, filesHolding(g, "ROOT PRIVATE").size()) << "the vault's version is gone\n" << o.report;
    }
}

// Root syncs what changed straight into a group folder without the sticky bit (its parent only root
// may write), run after run, a deployment whose link "current" names the newest release: nobody else
// acts. Each run's link replaces the one the run before made; links kept aside do not pile up.
TEST_P(FtSendingSideTest, ALinkChangedRunAfterRunInAGroupFolderLeavesNothingBeside) {
    std::string g = groupFolder(dir + "/LKG");
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        std::string rel = "release" + std::to_string(i);
        ASSERT_EQ(0, mkdir((src + "/" + rel).c_str(), 0755));
        writeFile(src + "/" + rel + "/app", "app " + std::to_string(i) + "\n");
        unlink((src + "/current").c_str());
        ASSERT_EQ(0, symlink(rel.c_str(), (src + "/current").c_str()));
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->copyLinks = true;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ("app " + std::to_string(i) + "\n", readFile(g + "/current/app")) << o.report;
        EXPECT_EQ(0, namesHolding(g, "current.kept.")) << "the job's own links kept aside\n" << o.report;
    }
}

// qibt_u2, of the group, beside root's repeated syncs straight into a group folder G without the
// sticky bit (a site's file G/big by each algorithm and by whole copies of what changed; his private
// G/vault by its own sync): unprompted, he renames G/big away and back or removes the destination's
// record of it, and exchanges the site's folder G/site with G/vault now and then. After each job root's
// vault content is still somewhere in G; at the end the copies of G/big kept aside stay bounded (at
// most one per exchange of the two folders, and one), not one per move of his.
// QIB_FT_TOUCH_NEIGHBOUR_ROUNDS rounds (2 in the suite).
TEST_P(FtSendingSideTest, AHostileNeighbourWhoOnlyRenamesMakesRepeatedSyncsKeepLittle) {
    int rounds = getenv("QIB_FT_TOUCH_NEIGHBOUR_ROUNDS") ? atoi(getenv("QIB_FT_TOUCH_NEIGHBOUR_ROUNDS")) : 2;
    std::string g = groupFolder(dir + "/TG"), vsrc = dir + "/vsrc", ssrc = dir + "/ssrc";
    ASSERT_EQ(0, mkdir((g + "/site").c_str(), 0755));
    ASSERT_EQ(0, mkdir((g + "/vault").c_str(), 0700));
    ASSERT_EQ(0, mkdir(vsrc.c_str(), 0700));
    ASSERT_EQ(0, mkdir(ssrc.c_str(), 0755));
    writeFile(vsrc + "/f", "ROOT VAULT " + randomBytes(1 << 16, 33));
    chmod((vsrc + "/f").c_str(), 0600);
    writeFile(ssrc + "/f", randomBytes(1 << 16, 35));
    writeFile(src + "/big", randomBytes(1 << 20, 37));
    int turn = 0;
    auto remake = [&] {
        turn++;
        overwrite(src + "/big", 4096 * (turn % 200 + 1), "turn " + std::to_string(turn));
        setMtime(src + "/big", mtimeOf(src + "/big") + 5000);
        overwrite(ssrc + "/f", 4096 * (turn % 10 + 1), "turn " + std::to_string(turn));
        setMtime(ssrc + "/f", mtimeOf(ssrc + "/f") + 5000);
    };
    auto sync = [&](const std::string& from, const std::string& to, int alg) {
        FtTransaction* t = contentsOf(from, to);
        t->modifiedOnly = true;
        t->algorithm = alg;
        return runOne(t);
    };
    remake();
    Outcome first = sync(vsrc, g + "/vault", 2);
    ASSERT_TRUE(first.errors.empty()) << first.errors[0];
    SendingNeighbour nb;
    ASSERT_TRUE(nb.start("qibt_u2",
                         {{g + "/big", "", "", false, true}, {g + "/site", "", g + "/vault", true, true}},
                         std::vector<SendingNeighbour::Plant>{}, 17u + (unsigned)time(nullptr)));
    std::vector<Job> jobs = {
        {"root syncs G/big by algorithm 2", [&] { return sync(src, g, 2); }},
        {"root syncs G/big by algorithm 1", [&] { return sync(src, g, 1); }},
        {"root copies G/big whole when changed", [&] { return sync(src, g, 0); }},
        {"root syncs the site", [&] { return sync(ssrc, g + "/site", 2); }},
        {"root syncs the vault", [&] { return sync(vsrc, g + "/vault", 2); }},
    };
    int ran = 0, succeeded = 0;
    beside(nb, rounds, jobs, remake, &ran, &succeeded, [&](const Outcome& o) {
        EXPECT_LE(1u, filesHolding(g, "ROOT VAULT").size()) << "root's vault content is gone\n" << o.report;
    });
    SendingNeighbour::Counts c = nb.stop();
    int bigKept = namesHolding(g, "big.kept.");
    printf(
        "renaming neighbour: %d rounds, %d jobs (%d whole), %ld renames or records removed, %ld exchanges "
        "of the site; %d copies of G/big kept\n",
        rounds, ran, succeeded, c.touched, c.exchanged, bigKept);
    EXPECT_LE(bigKept, 1) << "copies of G/big kept, one per move of the neighbour (" << c.touched
                          << " moves)";
}

// Root deploys a changed tree proj whole, run after run, into a group folder G without the sticky bit
// (its parent only root may write); between runs qibt_u2, of the group, removes the record of the
// install's backup (G/.proj.old.id: one unlink). The backups kept aside stay bounded: one unlink
// must not cost a whole copy of root's tree per run.
TEST_P(FtSendingSideTest, OneMoveBetweenDeploymentsDoesNotMakeEveryRunKeepAWholeTree) {
    std::string g = groupFolder(dir + "/BG"), proj = dir + "/proj";
    ASSERT_EQ(0, mkdir(proj.c_str(), 0755));
    ASSERT_EQ(0, mkdir((proj + "/sub").c_str(), 0755));
    writeFile(proj + "/sub/big", randomBytes(1 << 20, 39));
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        writeFile(proj + "/v", "version " + std::to_string(i) + "\n");
        FtTransaction* t = contentsOf(proj, g);
        t->contents = false;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ("version " + std::to_string(i) + "\n", readFile(g + "/proj/v"));
        EXPECT_LE(namesHolding(g, ".proj.old.kept."), 1) << "whole trees kept, one per unlink\n" << o.report;
        EXPECT_TRUE(
            asUser("qibt_u2", [&] { return unlink((g + "/.proj.old.id").c_str()) == 0 || errno == ENOENT; }));
    }
}

// Root's file in a group folder without the sticky bit, with a record of the form earlier versions
// wrote (device, inode and change time, no target) that names it exactly. The record is still taken
// for a record where it stands (no entry of the transfer's, not removed as one), but it vouches for
// nothing: the next sync keeps that version aside once, and the one after it replaces its own.
TEST_P(FtSendingSideTest, ARecordOfTheEarlierFormIsReadWhereItStandsAndVouchesForNothing) {
    std::string g = groupFolder(dir + "/OG");
    writeFile(g + "/f", "ROOT EARLIER f");
    struct stat fst, gst, rst;
    ASSERT_EQ(0, stat((g + "/f").c_str(), &fst));
    ASSERT_EQ(0, stat(g.c_str(), &gst));
    std::string rec = g + "/.f.qibrane-installed";
    int fd = open(rec.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_LE(0, fd);
    ASSERT_EQ(0, fstat(fd, &rst));
    auto di = [](const struct stat& st) {
        return std::to_string((unsigned long long)st.st_dev) + " " +
               std::to_string((unsigned long long)st.st_ino);
    };
    std::string body = std::string("qibrane installed 1") + '\0' + di(rst) + '\0' + di(gst) + '\0' + "f" +
                       '\0' + di(fst) + " " + std::to_string((long long)fst.st_ctim.tv_sec) + " " +
                       std::to_string((long long)fst.st_ctim.tv_nsec) + '\0';
    ASSERT_EQ((ssize_t)body.size(), write(fd, body.data(), body.size()));
    close(fd);
    writeFile(src + "/f", "f new");
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        overwrite(src + "/f", 0, "run " + std::to_string(i));
        setMtime(src + "/f", mtimeOf(src + "/f") + 5000 * (i + 1));
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->deleteMissing = true;
        t->algorithm = 2;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ(readFile(src + "/f"), readFile(g + "/f"));
        EXPECT_EQ(1u, filesHolding(g, "ROOT EARLIER f").size()) << "the version the record named\n"
                                                                << o.report;
        EXPECT_EQ(1, namesHolding(g, "f.kept.")) << o.report;
        EXPECT_EQ(std::string::npos, o.report.find("qibrane-installed")) << "a record taken for an entry\n"
                                                                         << o.report;
    }
}

// Root syncs links with removals straight into a group folder without the sticky bit. A link the
// job made there is its own: a later sync that no longer has it removes it, no "Left" line, nothing
// kept. A link qibt_u2 put at a name instead of root's is no install of root's: root's sync keeps it
// aside (his entry stays his) and puts its own link in place.
TEST_P(FtSendingSideTest, ALinkTheJobMadeIsItsOwnToRemoveAndAForeignOneIsKept) {
    std::string g = groupFolder(dir + "/LRG");
    ASSERT_EQ(0, symlink("t1", (src + "/gone").c_str()));
    ASSERT_EQ(0, symlink("t1", (src + "/stays").c_str()));
    auto sync = [&] {
        FtTransaction* t = contentsOf(src, g);
        t->modifiedOnly = true;
        t->deleteMissing = true;
        t->copyLinks = true;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        return o;
    };
    sync();
    struct stat st;
    ASSERT_EQ(0, lstat((g + "/gone").c_str(), &st));
    ASSERT_EQ(0, unlink((src + "/gone").c_str()));
    ASSERT_EQ(0, unlink((src + "/stays").c_str()));
    ASSERT_EQ(0, symlink("t2", (src + "/stays").c_str()));
    setMtime(src, mtimeOf(src) + 5000);
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        return unlink((g + "/stays").c_str()) == 0 && symlink("u2 link", (g + "/stays").c_str()) == 0;
    }));
    Outcome o = sync();
    EXPECT_NE(0, lstat((g + "/gone").c_str(), &st)) << "the job's own link left\n" << o.report;
    EXPECT_EQ(0, namesHolding(g, "gone.kept.")) << o.report;
    EXPECT_EQ(std::string::npos, o.report.find("Left")) << o.report;
    char text[64] = "";
    ssize_t n = readlink((g + "/stays").c_str(), text, sizeof text - 1);
    EXPECT_EQ("t2", std::string(text, n > 0 ? (size_t)n : 0)) << o.report;
    EXPECT_EQ(1, namesHolding(g, "stays.kept.")) << "qibt_u2's link\n" << o.report;
}

// qibt_u2 moves a file of root's, readable (or writable) by all or by the group folder's group, out
// of a group folder he may rename in and into a sticky folder, at the name root then puts new bytes
// to. The file there is root's, with one link, but root never put it there: root's new bytes must
// not take its mode and group and become readable by qibt_u2, as they would not in the group folder.
TEST_P(FtSendingSideTest, APutIntoAStickyFolderOverRootsFileAnotherUserMovedThereGivesHimNothing) {
    std::string s = stickyFolder(dir + "/SM");
    std::string g = groupFolder(dir + "/SMG");
    for (mode_t mode : {0644, 0666, 0640}) {
        SCOPED_TRACE("root's file's mode " + std::to_string(mode));
        std::string pub = g + "/pub" + std::to_string(mode), path = s + "/conf" + std::to_string(mode);
        writeFile(pub, "ROOT PUBLIC");
        chmod(pub.c_str(), mode);
        ASSERT_TRUE(asUser("qibt_u2", [&] { return rename(pub.c_str(), path.c_str()) == 0; }));
        putThrough(server.port, path, "ROOT SECRET");
        EXPECT_EQ("ROOT SECRET", readFile(path));
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_FALSE(asUser("qibt_u2", [&] { return readFile(path).find("ROOT SECRET") != std::string::npos; }))
            << "qibt_u2 reads root's bytes (mode " << std::oct << (st.st_mode & 07777) << ")";
    }
}

// In a sticky folder (1777, root's) qibt_u2 made conf, his 0644 file. At its record's name stands
// a file of root's the group may write (what an earlier deployment left, 0660): qibt_u2 writes a
// record naming his conf into it, all but its last byte, and sets the record's mark on it as the
// destination would. Root's next deployment there syncs that file by appending (algorithm 1), its
// source the whole record, private (0600): the append keeps the file and its attributes and makes
// it private. No file a transfer made may bear the destination's mark, and root's put to conf then
// must not take qibt_u2's file for its own install and give him root's bytes.
TEST_P(FtSendingSideTest, AnAppendingSyncKeepsNoMarkAnotherUserSetAndForgesNoRecord) {
    std::string s = stickyFolder(dir + "/SA");
    std::string conf = s + "/conf", rec = s + "/.conf.qibrane-installed";
    ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(conf, "u2 conf") && chmod(conf.c_str(), 0644) == 0; }));
    writeFile(rec, "earlier deployment");
    chownTo(rec, "root", "qibt_g1");
    ASSERT_EQ(0, chmod(rec.c_str(), 0660));
    struct stat cst, sst, rst;
    ASSERT_EQ(0, stat(conf.c_str(), &cst));
    ASSERT_EQ(0, stat(s.c_str(), &sst));
    ASSERT_EQ(0, stat(rec.c_str(), &rst));
    auto di = [](const struct stat& st) {
        return std::to_string((unsigned long long)st.st_dev) + " " + std::to_string((unsigned long long)st.st_ino);
    };
    auto ts = [](const struct timespec& t) {
        return std::to_string((long long)t.tv_sec) + " " + std::to_string((long long)t.tv_nsec);
    };
    std::string head = std::string("qibrane installed 1") + '\0' + di(rst) + '\0' + di(sst) + '\0' + "conf" + '\0';
    std::string body = head + "2 " + di(cst) + " " + std::to_string((long long)cst.st_size) + " " + ts(cst.st_mtim) +
                       '\0' + conf + '\0' + ts(cst.st_ctim) + '\0';
    ASSERT_TRUE(asUser("qibt_u2", [&] {
        int fd = open(rec.c_str(), O_WRONLY | O_TRUNC);
        bool ok = fd >= 0 && write(fd, body.data(), body.size() - 1) == (ssize_t)body.size() - 1 &&
                  fsetxattr(fd, "user.qibrane.record", head.data(), head.size(), 0) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }));
    writeFile(src + "/.conf.qibrane-installed", body);
    chmod((src + "/.conf.qibrane-installed").c_str(), 0600);
    setMtime(src + "/.conf.qibrane-installed", mtimeOf(rec) + 10000);
    FtTransaction* t = contentsOf(src, s);
    t->modifiedOnly = true;
    t->algorithm = 1;
    Outcome o = runOne(t);
    EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
    EXPECT_EQ(body, readFile(rec));
    char mark[4096];
    EXPECT_GT(0, getxattr(rec.c_str(), "user.qibrane.record", mark, sizeof mark))
        << "the file the sync wrote bears the mark qibt_u2 set\n" << o.report;
    putThrough(server.port, conf, "ROOT SECRET");
    EXPECT_EQ("ROOT SECRET", readFile(conf));
    struct stat st;
    ASSERT_EQ(0, lstat(conf.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "root's bytes are qibt_u2's file now";
    EXPECT_FALSE(asUser("qibt_u2", [&] { return readFile(conf).find("ROOT SECRET") != std::string::npos; }))
        << "qibt_u2 reads root's bytes (mode " << std::oct << (st.st_mode & 07777) << ")";
}

// A link of root's in a group folder (one a deployment made, to root's private file) is moved by
// qibt_u2 into a sticky folder, at the name root then puts new bytes to. The link is root's, in a
// folder where no one may rename root's entries, but root never put it there: the put must not
// follow it and replace root's private file, which qibt_u2 could neither write nor remove.
TEST_P(FtSendingSideTest, APutIntoAStickyFolderFollowsNoLinkOfRootsAnotherUserMovedThere) {
    std::string s = stickyFolder(dir + "/SL");
    std::string g = groupFolder(dir + "/SLG");
    std::string priv = dir + "/SLP";
    ASSERT_EQ(0, mkdir(priv.c_str(), 0700));
    struct Row {
        const char* name;
        std::string text;
    } rows[] = {{"an absolute link", priv + "/vault0"}, {"a relative link", "../SLP/vault1"}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string vault = priv + "/vault" + std::to_string(n), link = g + "/l" + std::to_string(n),
                    path = s + "/conf" + std::to_string(n);
        n++;
        writeFile(vault, "ROOT PRIVATE");
        chmod(vault.c_str(), 0600);
        ASSERT_EQ(0, symlink(r.text.c_str(), link.c_str()));
        ASSERT_TRUE(asUser("qibt_u2", [&] { return rename(link.c_str(), path.c_str()) == 0; }));
        // Refused, or put in place of the link: either way the vault stays as it was.
        putUnlessRefused(server.port, path, "PUT BYTES");
        EXPECT_EQ("ROOT PRIVATE", readFile(vault)) << "root's private file replaced through the link";
        EXPECT_EQ((size_t)n, filesHolding(priv, "ROOT PRIVATE").size() + filesHolding(s, "ROOT PRIVATE").size());
    }
}

// Root syncs its private file (0600) into a sticky folder (1777, root's) where qibt_u2 made a file
// at its name first, empty or holding the first bytes of root's file (which he may know), readable
// and writable by him, or moved there a file of root's readable by all out of a group folder; he
// holds it open too. By each algorithm root's bytes must not go into that file: the sync replaces
// it with a new one of root's, and qibt_u2 reads nothing of root's.
TEST_P(FtSendingSideTest, ASyncIntoAStickyFolderWritesNoneOfRootsBytesIntoAnotherUsersFile) {
    std::string s = stickyFolder(dir + "/SS");
    const std::string secret = "HEADER ROOT SECRET SOURCE";
    std::string g = groupFolder(dir + "/SSG");
    struct Row {
        int alg;
        const char* his;
        bool roots;  // a file of root's (0644) he moved there out of the group folder, not his own
    } rows[] = {{1, "", false}, {1, "HEADER ", false}, {2, "HEADER ", false}, {0, "HEADER ", false},
                {1, "HEADER ", true}};
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE("algorithm " + std::to_string(r.alg) + ", " + (r.roots ? "root's" : "his") +
                     " file holding \"" + r.his + "\"");
        std::string name = "conf" + std::to_string(n++), path = s + "/" + name;
        if (r.roots) {
            writeFile(g + "/" + name, r.his);
            chmod((g + "/" + name).c_str(), 0644);
            ASSERT_TRUE(asUser("qibt_u2", [&] { return rename((g + "/" + name).c_str(), path.c_str()) == 0; }));
        } else {
            ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(path, r.his) && chmod(path.c_str(), 0666) == 0; }));
        }
        setMtime(path, mtimeOf(path) - 100000);
        // What qibt_u2 holds open reads as his own descriptor would.
        int held = open(path.c_str(), O_RDONLY);
        ASSERT_LE(0, held);
        std::string from = dir + "/SSsrc" + std::to_string(n);
        ASSERT_EQ(0, mkdir(from.c_str(), 0700));
        writeFile(from + "/" + name, secret);
        chmod((from + "/" + name).c_str(), 0600);
        FtTransaction* t = contentsOf(from, s);
        t->modifiedOnly = true;
        t->algorithm = r.alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ(secret, readFile(path)) << o.report;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        if (!r.roots) {
            EXPECT_EQ(0u, st.st_uid) << "root's bytes are in qibt_u2's file";
        }
        EXPECT_FALSE(asUser("qibt_u2", [&] { return readFile(path).find("ROOT SECRET") != std::string::npos; }))
            << "qibt_u2 reads root's bytes (mode " << std::oct << (st.st_mode & 07777) << ")";
        char buf[256];
        ssize_t got = pread(held, buf, sizeof buf, 0);
        EXPECT_EQ(std::string::npos, std::string(buf, got > 0 ? (size_t)got : 0).find("ROOT SECRET"))
            << "root's bytes went into the file qibt_u2 holds open";
        close(held);
    }
}

// In a folder only root may write, root's conf is a file the group may read and write (0660, as an
// earlier deployment left it); qibt_u2, of the group, opened it then and holds it open. Root's source
// is now private (0600) and longer: a sync by appending (algorithm 1) must not put root's private
// bytes into the file he holds; the private version is a file of its own, as by whole copies.
TEST_P(FtSendingSideTest, AnAppendingSyncOfAPrivateSourceGivesNothingToWhoHeldTheOldFile) {
    std::string d = dir + "/AP";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    std::string from = dir + "/APsrc";
    ASSERT_EQ(0, mkdir(from.c_str(), 0700));
    int n = 0;
    for (int alg : {1, 2, 0}) {
        SCOPED_TRACE("algorithm " + std::to_string(alg));
        std::string name = "conf" + std::to_string(n++), path = d + "/" + name;
        writeFile(path, "SHARED HEAD ");
        chownTo(path, "root", "qibt_g1");
        ASSERT_EQ(0, chmod(path.c_str(), 0660));
        setMtime(path, mtimeOf(path) - 100000);
        int fds[2], opened[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(0, pipe(opened));
        pid_t holder = fork();
        if (holder == 0) {
            // qibt_u2 opens the file while he may, then reads it once root's sync is through.
            close(fds[1]);
            close(opened[0]);
            struct passwd* pw = getpwnam("qibt_u2");
            if (!pw || setgid(pw->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
            int fd = open(path.c_str(), O_RDONLY);
            char c;
            if (fd < 0 || write(opened[1], "o", 1) != 1 || read(fds[0], &c, 1) != 1) _exit(2);
            char buf[256];
            ssize_t got = pread(fd, buf, sizeof buf, 0);
            _exit(std::string(buf, got > 0 ? (size_t)got : 0).find("ROOT PRIVATE") != std::string::npos ? 1 : 0);
        }
        close(fds[0]);
        close(opened[1]);
        char c;
        EXPECT_EQ(1, read(opened[0], &c, 1)) << "qibt_u2 could not open the file";
        close(opened[0]);
        writeFile(from + "/" + name, "SHARED HEAD ROOT PRIVATE TAIL");
        chmod((from + "/" + name).c_str(), 0600);
        FtTransaction* t = contentsOf(from, d);
        t->modifiedOnly = true;
        t->algorithm = alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ("SHARED HEAD ROOT PRIVATE TAIL", readFile(path));
        EXPECT_EQ(1, write(fds[1], "g", 1));
        close(fds[1]);
        int status = 0;
        ASSERT_EQ(holder, waitpid(holder, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(2, WEXITSTATUS(status)) << "qibt_u2 could not open the file";
        EXPECT_EQ(0, WEXITSTATUS(status)) << "qibt_u2 reads root's private bytes through the file he held\n"
                                          << o.report;
    }
}

// qibt_u2 moves root's private file (0600) out of a group folder he may rename in and into a sticky
// folder, at a name root's job then writes or removes there. Root never put that file there: as in
// the group folder, it must be kept beside the name, not replaced or unlinked.
TEST_P(FtSendingSideTest, AJobIntoAStickyFolderLosesNoneOfRootsFilesAnotherUserMovedThere) {
    // The same moves into a group folder, where the job keeps what it finds, stand beside as a measure.
    std::string sticky = stickyFolder(dir + "/SK");
    std::string g = groupFolder(dir + "/SKG");
    std::string grp = groupFolder(dir + "/SKD");
    struct Row {
        const char* name;
        int alg;  // -1: a put; -2: a removal of what the source lacks; -3: a sync's saved index; -4: a report
    } rows[] = {{"a put", -1},
                {"a whole copy", 0},
                {"an appending sync", 1},
                {"a block sync", 2},
                {"a sync saving its index at the name", -3},
                {"a job writing its report at the name", -4},
                {"a removal of what the source lacks", -2}};
    int n = 0;
    for (const std::string& s : {sticky, grp})
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (s == sticky ? " into the sticky folder" : " into the group folder"));
        std::string name = "conf" + std::to_string(n++), path = s + "/" + name;
        // The index saved for this destination host.
        if (r.alg == -3) path += "-agent-under-test";
        const std::string old = "ROOT OLD VERSION " + name;
        writeFile(g + "/" + name, old);
        chmod((g + "/" + name).c_str(), 0600);
        ASSERT_TRUE(asUser("qibt_u2", [&] { return rename((g + "/" + name).c_str(), path.c_str()) == 0; }));
        setMtime(path, mtimeOf(path) - 100000);
        std::string report;
        if (r.alg == -1) {
            putThrough(server.port, path, "ROOT NEW");
        } else {
            std::string from = dir + "/SKsrc" + std::to_string(n);
            ASSERT_EQ(0, mkdir(from.c_str(), 0700));
            if (r.alg >= 0) writeFile(from + "/" + name, old + " ROOT NEW");
            else writeFile(from + "/other", "ROOT NEW");
            std::string to = dir + "/SKto" + std::to_string(n);
            if (r.alg <= -3) {
                ASSERT_EQ(0, mkdir(to.c_str(), 0755));
            }
            FtTransaction* t = contentsOf(from, r.alg <= -3 ? to : s);
            if (r.alg == -3) t->indexName = strdup((s + "/" + name).c_str());
            t->modifiedOnly = true;
            if (r.alg >= 0) t->algorithm = r.alg;
            if (r.alg == -2) t->deleteMissing = true;
            Ft* job = new Ft();
            job->add(t);
            // The report's name, from the test's folder.
            Outcome o = run(job, 0, false, r.alg == -4 ? path.substr(dir.size() + 1) : "report.txt");
            report = o.report;
        }
        // The old version is a file of its own, beside whatever the job put at the name.
        std::map<std::string, std::string> files;
        regularFilesInto(s, files);
        int kept = 0;
        for (auto& f : files) kept += f.second == old ? 1 : 0;
        EXPECT_EQ(1, kept) << "root's file qibt_u2 moved there is gone\n" << report;
    }
}

// Root runs the same job again and again into a sticky folder and a group folder, five times, each
// with new content, the file made group-writable (0664) by its source; between runs qibt_u2 (of
// qibt_g1) only sets the file's times to now, which he may. What each run leaves beside the name
// must stay bounded by the job's own data: no kept copy of root's earlier version per run.
TEST_P(FtSendingSideTest, RepeatedRootJobsIntoAFolderOthersMayWriteKeepNoCopyPerRun) {
    std::string sticky = dir + "/RK";
    ASSERT_EQ(0, mkdir(sticky.c_str(), 01777));
    ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
    std::string grp = groupFolder(dir + "/RD");
    struct Row {
        const char* name;
        int alg;  // -1: a put; -3: a sync's saved index; -4: a report
        int touch;  // 0: left alone; 1: made group-writable by root only; 2: and its times set to now by qibt_u2
    } rows[] = {{"a put", -1, 0},
                {"a whole copy", 0, 0},
                {"a block sync", 2, 0},
                {"a sync saving its index at the name", -3, 0},
                {"a job writing its report at the name", -4, 0},
                {"a put, made group-writable", -1, 1},
                {"a put, touched", -1, 2},
                {"a whole copy, touched", 0, 2},
                {"a block sync, touched", 2, 2}};
    int n = 0;
    for (const std::string& s : {sticky, grp})
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (s == sticky ? " into the sticky folder" : " into the group folder"));
        std::string name = "rep" + std::to_string(n++), path = s + "/" + name;
        if (r.alg == -3) path += "-agent-under-test";
        std::string from = dir + "/RKsrc" + std::to_string(n);
        ASSERT_EQ(0, mkdir(from.c_str(), 0700));
        std::string to = dir + "/RKto" + std::to_string(n);
        if (r.alg <= -3) {
            ASSERT_EQ(0, mkdir(to.c_str(), 0755));
        }
        for (int round = 0; round < 5; round++) {
            std::string content = "ROOT VERSION " + std::to_string(round) + " " + std::string(1000, 'x');
            if (r.touch == 2 && round > 0) {
                std::string p2 = path;
                ASSERT_TRUE(asUser("qibt_u2", [&] { return utimes(p2.c_str(), nullptr) == 0; }));
            }
            if (r.alg == -1) {
                putThrough(server.port, path, content);
            } else {
                writeFile(from + "/" + (r.alg >= 0 ? name : std::string("other")), content);
                chmod((from + "/" + (r.alg >= 0 ? name : std::string("other"))).c_str(), 0664);
                setMtime(from + "/" + (r.alg >= 0 ? name : std::string("other")), 1000000 + round * 1000);
                FtTransaction* t = contentsOf(from, r.alg <= -3 ? to : s);
                if (r.alg == -3) t->indexName = strdup((s + "/" + name).c_str());
                if (r.alg >= 0) t->algorithm = r.alg;
                Ft* job = new Ft();
                job->add(t);
                run(job, 0, false, r.alg == -4 ? path.substr(dir.size() + 1) : "report.txt");
            }
            if (r.alg != -3 && r.alg != -4) {
                struct stat st;
                struct group* g1 = getgrnam("qibt_g1");
                ASSERT_NE(g1, nullptr);
                // Root's own file the group may write, as an earlier deployment left it.
                if (r.touch != 0 && stat(path.c_str(), &st) == 0 && (st.st_gid != g1->gr_gid || (st.st_mode & 020) == 0)) {
                    ASSERT_EQ(0, chown(path.c_str(), (uid_t)-1, g1->gr_gid));
                    ASSERT_EQ(0, chmod(path.c_str(), (st.st_mode & 07777) | 020));
                }
            }
        }
        size_t beside = 0;
        std::vector<std::string> names;
        for (const std::string& e : listDir(s))
            if (e.find(name) != std::string::npos) {
                names.push_back(e);
                if (e.find(".kept.") != std::string::npos) beside++;
            }
        EXPECT_LE(beside, 1u) << ::testing::PrintToString(names);
    }
}

// In a folder only root may write, root's conf is a file its group qibt_g1 may read (0640, as an
// earlier deployment left it). Root's source has the same mode but is of root's group alone: what
// qibt_u2, of qibt_g1, may read of the new version must not depend on the sync's algorithm.
TEST_P(FtSendingSideTest, AnAppendingSyncGivesTheOldFilesGroupWhatAWholeCopyWouldNot) {
    std::string d = dir + "/AG";
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    std::string from = dir + "/AGsrc";
    ASSERT_EQ(0, mkdir(from.c_str(), 0700));
    std::map<int, bool> reads;
    std::map<int, std::string> shown;
    int n = 0;
    for (int alg : {2, 0, 1}) {
        std::string name = "conf" + std::to_string(n++), path = d + "/" + name;
        writeFile(path, "SHARED HEAD ");
        chownTo(path, "root", "qibt_g1");
        ASSERT_EQ(0, chmod(path.c_str(), 0640));
        setMtime(path, mtimeOf(path) - 100000);
        writeFile(from + "/" + name, "SHARED HEAD ROOT PRIVATE TAIL");
        chownTo(from + "/" + name, "root", "root");
        chmod((from + "/" + name).c_str(), 0640);
        FtTransaction* t = contentsOf(from, d);
        t->modifiedOnly = true;
        t->algorithm = alg;
        Outcome o = runOne(t);
        EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
        EXPECT_EQ("SHARED HEAD ROOT PRIVATE TAIL", readFile(path));
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        reads[alg] = asUser("qibt_u2", [&] { return readFile(path).find("ROOT PRIVATE") != std::string::npos; });
        shown[alg] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 0777);
    }
    EXPECT_EQ(reads[2], reads[1]) << "algorithm 2 " << shown[2] << ", algorithm 1 " << shown[1];
    EXPECT_EQ(reads[0], reads[1]) << "algorithm 0 " << shown[0] << ", algorithm 1 " << shown[1];
    EXPECT_FALSE(reads[1]) << "qibt_u2 reads root's bytes: " << shown[1];
}

// Root copies f into a folder whose backup name (".f.old") holds what no install of his left there:
// qibt_u2's own file, or root's private file qibt_u2 moved there out of a group folder. In a group
// folder it is kept aside; in a sticky folder, where qibt_u2 may make entries as well, it must be too.
TEST_P(FtSendingSideTest, ACopyIntoAStickyFolderKeepsWhatAnotherUserPutAtTheBackupName) {
    std::string sticky = stickyFolder(dir + "/SB");
    std::string g = groupFolder(dir + "/SBG");
    int n = 0;
    for (bool roots : {false, true}) {
        for (const std::string kind : {"sticky", "group"}) {
            SCOPED_TRACE(std::string(roots ? "root's file moved" : "his own file") + " into the " + kind + " folder");
            std::string d = kind == "sticky" ? sticky : groupFolder(dir + "/SBD" + std::to_string(n));
            std::string name = "f" + std::to_string(n++);
            const std::string old = roots ? "ROOT PRIVATE OLD " + name : "u2's own " + name;
            if (roots) {
                writeFile(g + "/" + name, old);
                chmod((g + "/" + name).c_str(), 0600);
                ASSERT_TRUE(asUser("qibt_u2", [&] {
                    return rename((g + "/" + name).c_str(), (d + "/." + name + ".old").c_str()) == 0;
                }));
            } else {
                ASSERT_TRUE(asUser("qibt_u2", [&] { return putNew(d + "/." + name + ".old", old); }));
            }
            writeFile(src + "/" + name, name + " 1");
            writeFile(d + "/" + name, name + " 0");
            FtTransaction* t = contentsOf(src + "/" + name, d);
            t->contents = false;
            Outcome o = runOne(t);
            EXPECT_TRUE(o.errors.empty()) << o.errors[0] << "\n" << o.report;
            EXPECT_EQ(name + " 1", readFile(d + "/" + name));
            std::map<std::string, std::string> files;
            regularFilesInto(d, files);
            int kept = 0;
            for (auto& f : files) kept += f.second == old ? 1 : 0;
            EXPECT_EQ(1, kept) << "what stood at the backup name is gone\n" << o.report;
        }
    }
}

// qibt_u2 moves a folder of root's open to all but sticky (he may move it, not empty it), with
// root's file in it, out of a group folder and into a sticky one, at the name of a file root's copy
// then puts there. Root never put that folder there: as in a group folder, it and its file must be
// kept, not emptied and removed.
TEST_P(FtSendingSideTest, ACopyIntoAStickyFolderKeepsRootsFolderAnotherUserMovedToAFilesName) {
    std::string sticky = stickyFolder(dir + "/SD");
    std::string g = groupFolder(dir + "/SDG");
    int n = 0;
    for (const std::string kind : {"sticky", "group"}) {
        for (bool modified : {false, true}) {
            SCOPED_TRACE(std::string(modified ? "only what changed" : "whole copies") + " into the " + kind + " folder");
            std::string d = kind == "sticky" ? sticky : groupFolder(dir + "/SDD" + std::to_string(n));
            std::string name = "confd" + std::to_string(n++);
            const std::string data = "ROOT DIR DATA " + name;
            ASSERT_EQ(0, mkdir((g + "/" + name).c_str(), 01777));
            ASSERT_EQ(0, chmod((g + "/" + name).c_str(), 01777));
            writeFile(g + "/" + name + "/data", data);
            chmod((g + "/" + name + "/data").c_str(), 0600);
            ASSERT_TRUE(asUser("qibt_u2", [&] { return rename((g + "/" + name).c_str(), (d + "/" + name).c_str()) == 0; }));
            std::string from = dir + "/SDsrc" + std::to_string(n);
            ASSERT_EQ(0, mkdir(from.c_str(), 0700));
            writeFile(from + "/" + name, "ROOT NEW");
            FtTransaction* t = contentsOf(from, d);
            t->modifiedOnly = modified;
            Outcome o = runOne(t);
            EXPECT_EQ(1u, filesHolding(d, data).size()) << "root's folder qibt_u2 moved there is gone\n" << o.report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, FtSendingSideTest, ::testing::Values(2),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return "P" + std::to_string(i.param);
                         });

}  // namespace
