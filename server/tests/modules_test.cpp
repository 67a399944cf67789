// The module interface the daemon offers: endpoint file systems, Java support, the control-point
// store.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/controlpoint.h"
#include "filetransfer/qfs.h"
#include "filetransfer/unixqfs.h"
#include "runtime/properties.h"
#include "runtime/tests/log_capture.h"
#include "server/qibrane.h"
#include "tests/support/folders.h"
#include "tests/support/procfs.h"

namespace {

// A file system that says when it is deleted.
class WatchedQfs : public UnixQfs {
public:
    explicit WatchedQfs(bool* gone) : _gone(gone) {}
    ~WatchedQfs() override { *_gone = true; }

private:
    bool* _gone;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string makeInstall() {
    char tmpl[] = "/tmp/qibmodXXXXXX";
    if (!mkdtemp(tmpl)) return "";
    std::string dir = tmpl;
    mkdir((dir + "/modules").c_str(), 0755);
    return dir;
}

std::string readAll(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// ---------------------------------------------------------------- endpoint file systems

TEST(EndpointQfs, RegistryKeepsWhatIsNotUnregisteredAndHandsOutReferences) {
    struct Case {
        const char* what;
        std::vector<const char*> registered;  // in order of registration
        std::vector<const char*> unregistered;
        // name looked up -> index of the registered file system expected, -1 for none
        std::vector<std::pair<const char*, int>> expect;
    };
    const Case cases[] = {
        {"the second of three goes, the others stay",
         {"a", "b", "c"},
         {"b"},
         {{"a", 0}, {"b", -1}, {"c", 2}}},
        {"the first and the last", {"a", "b", "c"}, {"a", "c"}, {{"a", -1}, {"b", 1}, {"c", -1}}},
        {"an unknown name changes nothing", {"a", "b"}, {"x"}, {{"a", 0}, {"b", 1}, {"x", -1}}},
        {"a name registered twice: the newer serves, removing it uncovers the older",
         {"a", "a"},
         {"a"},
         {{"a", 0}}},
        {"both of a twice registered name", {"a", "a"}, {"a", "a"}, {{"a", -1}}},
        {"nothing registered", {}, {"a"}, {{"a", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qibrane q;
        std::vector<Qfs*> fs;
        std::unique_ptr<bool[]> flags(new bool[c.registered.size() + 1]());
        for (size_t i = 0; i < c.registered.size(); i++) {
            fs.push_back(new WatchedQfs(&flags[i]));
            fs.back()->addLock();  // the module's own reference
            q.registerQfs(c.registered[i], fs.back());
        }
        for (const char* n : c.unregistered) q.unregisterQfs(n);
        for (auto& e : c.expect) {
            Qfs* got = q.getEndpointQfs(e.first);
            EXPECT_EQ(got, e.second < 0 ? nullptr : fs[e.second]) << e.first;
            // The reference handed out is the caller's: releasing it leaves the module's.
            Qfs::dispose(got);
        }
        for (size_t i = 0; i < fs.size(); i++) {
            EXPECT_FALSE(flags[i]) << i;
            Qfs::dispose(fs[i]);
            EXPECT_TRUE(flags[i]) << i;
        }
    }
}

TEST(EndpointQfs, ConcurrentLookupsAndChangesKeepCountsRight) {
    Qibrane q;
    bool gone = false;
    Qfs* fs = new WatchedQfs(&gone);
    fs->addLock();
    q.registerQfs("stay", fs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&q, t] {
            std::string mine = "t" + std::to_string(t);
            for (int i = 0; i < 500; i++) {
                q.registerQfs(mine.c_str(), nullptr);
                Qfs::dispose(q.getEndpointQfs("stay"));
                q.unregisterQfs(mine.c_str());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.getEndpointQfs("t0"), nullptr);
    EXPECT_FALSE(gone);
    Qfs::dispose(fs);
    EXPECT_TRUE(gone);
}

TEST(Overlay, EntriesAreNotKept) {
    Qibrane q;
    EXPECT_EQ(q.addOverlayEntry("x", nullptr), 0);
    q.removeOverlayEntry(nullptr);
}

// ---------------------------------------------------------------- Java support

class JavaSupport : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeInstall();
        ASSERT_FALSE(install.empty());
        snprintf(q._installDir, sizeof q._installDir, "%s", install.c_str());
        unsetenv("MOD_JAVA_FAIL");
    }
    void TearDown() override {
        unsetenv("MOD_JAVA_FAIL");
        std::string cmd = "rm -rf '" + install + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    void linkStub() {
#ifdef QIB_MODJAVA_PATH
        ASSERT_EQ(symlink(QIB_MODJAVA_PATH, (install + "/modules/mod-java.so").c_str()), 0);
#else
        GTEST_SKIP() << "the stub Java support module is not built";
#endif
    }
    std::string install;
    Qibrane q;
};

TEST_F(JavaSupport, MissingModuleIsTriedOnceAndCallsDoNothing) {
    LogCapture cap;
    Properties p;
    q.requireJava();
    q.loadJavaModule("m", &p);
    q.runJavaClass("C");
    std::string text = cap.text();
    EXPECT_EQ(count(text, "loading Java Support"), 1u) << text;
    EXPECT_EQ(count(text, "can't load java. dlopen() failed: "), 1u) << text;
    EXPECT_FALSE(q._javaLoaded);
}

TEST_F(JavaSupport, StartedModuleGetsEveryCall) {
    linkStub();
    if (IsSkipped()) return;
    LogCapture cap;
    Properties p;
    p.setProperty("java-marker", "mk", -1);
    q.loadJavaModule("com.example/First", &p);
    q.runJavaClass("com.example.Run");
    q.requireJava();
    std::string text = cap.text();
    EXPECT_EQ(count(text, "loading Java Support"), 1u) << text;
    EXPECT_EQ(count(text, "mod-java: moduleMain"), 1u) << text;
    EXPECT_NE(text.find("mod-java: startJavaModule com.example/First, java-marker = mk"), std::string::npos)
        << text;
    EXPECT_NE(text.find("mod-java: runJavaClass com.example.Run"), std::string::npos) << text;
    EXPECT_TRUE(q._javaLoaded);
}

TEST_F(JavaSupport, FirstCallsFromSeveralThreadsStartItOnce) {
    linkStub();
    if (IsSkipped()) return;
    LogCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) threads.emplace_back([this] { q.runJavaClass("Racer"); });
    for (auto& t : threads) t.join();
    std::string text = cap.text();
    EXPECT_EQ(count(text, "loading Java Support"), 1u) << text;
    EXPECT_EQ(count(text, "mod-java: moduleMain"), 1u) << text;
    // Every call found the entry point the first one looked up.
    EXPECT_EQ(count(text, "mod-java: runJavaClass Racer"), 4u) << text;
}

TEST_F(JavaSupport, ModuleWithoutVirtualMachineLeavesNoEntryPoints) {
    linkStub();
    if (IsSkipped()) return;
    setenv("MOD_JAVA_FAIL", "1", 1);
    LogCapture cap;
    Properties p;
    q.loadJavaModule("m", &p);
    unsetenv("MOD_JAVA_FAIL");
    q.runJavaClass("C");
    q.loadJavaModule("m2", &p);
    std::string text = cap.text();
    EXPECT_EQ(count(text, "A Java VM could not be started"), 1u) << text;
    EXPECT_EQ(count(text, "mod-java: moduleMain"), 1u) << text;
    EXPECT_EQ(text.find("mod-java: startJavaModule"), std::string::npos) << text;
    EXPECT_EQ(text.find("mod-java: runJavaClass"), std::string::npos) << text;
    EXPECT_FALSE(q._javaLoaded);
}

// The daemon loads its modules by name from modules/, as root where it runs as root: a module file
// another user may write, one of his, or one a link leads to where he may replace it, is not loaded.
TEST_F(JavaSupport, AModuleAnotherUserMayReplaceIsNotLoaded) {
#ifndef QIB_MODJAVA_PATH
    GTEST_SKIP() << "the stub Java support module is not built";
#else
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    std::string stub = readAll(QIB_MODJAVA_PATH);
    ASSERT_FALSE(stub.empty());
    auto copy = [&](const std::string& p, mode_t mode, uid_t owner) {
        std::ofstream(p, std::ios::binary) << stub;
        EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
        EXPECT_EQ(chown(p.c_str(), owner, 0), 0) << p;
    };
    std::string sticky = makeFolder(install + "/sticky", 01777, 0);
    std::string theirs = makeFolder(install + "/theirs", 0755, other);
    makeFolder(theirs + "/real", 0755, 0);
    copy(sticky + "/his.so", 0755, other);
    copy(theirs + "/real/roots.so", 0755, 0);
    struct Case {
        const char* what;
        std::string linkTo;  // what a link of root's at modules/mod-java.so leads to; "" for a copy there
        mode_t mode;
        uid_t owner;
        bool loaded;
    } cases[] = {
        {"root's link to the built module", QIB_MODJAVA_PATH, 0, 0, true},
        {"root's copy all may write", "", 0666, 0, false},
        {"another user's copy", "", 0755, other, false},
        {"root's link to another user's copy in a sticky folder", sticky + "/his.so", 0, 0, false},
        {"root's link to root's copy below another user's folder", theirs + "/real/roots.so", 0, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A folder of its own per case: the loader takes a name it loaded before for the same file.
        std::string inst = makeFolder(install + "/run" + std::to_string(n++), 0755, 0);
        makeFolder(inst + "/modules", 0755, 0);
        std::string at = inst + "/modules/mod-java.so";
        if (c.linkTo.empty()) {
            copy(at, c.mode, c.owner);
        } else {
            ASSERT_EQ(symlink(c.linkTo.c_str(), at.c_str()), 0) << c.what;
        }
        Qibrane loader;
        snprintf(loader._installDir, sizeof loader._installDir, "%s", inst.c_str());
        LogCapture cap;
        loader.requireJava();
        std::string text = cap.text();
        EXPECT_EQ(loader._javaLoaded, c.loaded) << c.what << ": " << text;
        EXPECT_EQ(count(text, "mod-java: moduleMain") == 1, c.loaded) << c.what << ": " << text;
    }
#endif
}

// A module or program is loaded or run by its name after the look: the kernel walks that name
// again, so a way through a folder another user may rename, or a name not there where he may make
// it, lets him put his own in place of what was looked at. Root's links lead each case there.
TEST(InstalledFiles, OneWhoseWayAnotherUserMayChangeIsNotRun) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    std::string install = makeInstall();
    ASSERT_FALSE(install.empty());
    ASSERT_EQ(chmod(install.c_str(), 0755), 0);
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        makeFolder(install + "/" + name, mode, owner);
    };
    folder("sticky", 01777, 0);
    folder("sticky/roots", 0755, 0);
    std::ofstream(install + "/sticky/roots/roots.so") << "";
    ASSERT_EQ(chmod((install + "/sticky/roots/roots.so").c_str(), 0755), 0);
    // Root's link in root's folder, below a folder of his: he may move root's folder away.
    folder("theirs", 0755, other);
    folder("theirs/roots", 0755, 0);
    ASSERT_EQ(symlink((install + "/sticky/roots").c_str(), (install + "/theirs/roots/L").c_str()), 0);
    // A FIFO is opened for its look without waiting for a writer.
    ASSERT_EQ(mkfifo((install + "/sticky/roots/fifo.so").c_str(), 0755), 0);
    folder("groupsticky", 01775, 0);
    std::ofstream(install + "/groupsticky/roots.so") << "";
    ASSERT_EQ(chmod((install + "/groupsticky/roots.so").c_str(), 0755), 0);
    struct Case {
        const char* what;
        const char* target;  // below install, what root's link at modules/<case>.so says; "" for no link
        bool runs;
    } cases[] = {
        {"root's file in root's folder", "sticky/roots/roots.so", true},
        {"not there, in root's folder", "sticky/roots/none.so", true},
        {"not there, in root's modules folder", "", true},
        {"root's file through root's link below another user's folder", "theirs/roots/L/roots.so", false},
        {"not there, where others may make entries", "sticky/none.so", false},
        {"below a folder not there, where others may make entries", "sticky/none/m.so", false},
        {"not there, where its group may make entries", "groupsticky/none.so", false},
        {"root's file in a sticky folder its group may write", "groupsticky/roots.so", true},
        {"root's FIFO in root's folder", "sticky/roots/fifo.so", false},
        {"root's link that ends in a folder's own name", "sticky/roots/.", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string at = install + "/modules/m" + std::to_string(n++) + ".so";
        if (c.target[0]) {
            ASSERT_EQ(symlink((install + "/" + c.target).c_str(), at.c_str()), 0) << c.what;
        }
        LogCapture cap;
        int held = procfs::fdCount(getpid());
        EXPECT_EQ(mayRunInstalled(at.c_str()), c.runs) << c.what << ": " << cap.text();
        EXPECT_EQ(procfs::fdCount(getpid()), held) << c.what;
    }
    std::string cmd = "rm -rf '" + install + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// ---------------------------------------------------------------- start files

// A start file names the module root loads and the properties it gets: one another user may write,
// one of his (a former lock user's, say, after the tree was handed back), or one with a second name
// (his, made for a file he may not read), is not read; and what is not read is said with its reason.
TEST(StartFiles, OneAnotherUserMayChangeIsNotRead) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    std::string install = makeInstall();
    ASSERT_FALSE(install.empty());
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool read;
        int names = 1;          // 0: none at all; -1: a FIFO, which no writer opens
        const char* said = "";  // a part of what is logged
    } cases[] = {
        {"root's", 0644, 0, true},
        {"root's, all may write", 0666, 0, false},
        {"root's, its group may write", 0664, 0, false},
        {"another user's", 0644, pw->pw_uid, false},
        {"root's, with a second name", 0644, 0, false, 2, "is not read: it is a file with 2 links"},
        {"not there", 0644, 0, false, 0, "is not read: No such file or directory"},
        {"root's FIFO", 0644, 0, false, -1, "is not read: it is a FIFO, not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "nomod" + std::to_string(n++);
        std::string p = install + "/" + name + ".start";
        if (c.names > 0) {
            std::ofstream(p) << "module-name: " << name << "\n";
            ASSERT_EQ(chmod(p.c_str(), c.mode), 0) << c.what;
            ASSERT_EQ(chown(p.c_str(), c.owner, 0), 0) << c.what;
        }
        if (c.names > 1) {
            ASSERT_EQ(link(p.c_str(), (p + ".second").c_str()), 0) << c.what;
        }
        if (c.names < 0) {
            ASSERT_EQ(mkfifo(p.c_str(), c.mode), 0) << c.what;
        }
        Qibrane q;
        snprintf(q._installDir, sizeof q._installDir, "%s", install.c_str());
        LogCapture cap;
        int held = procfs::fdCount(getpid());
        q.startModule(p.c_str());
        EXPECT_EQ(procfs::fdCount(getpid()), held) << c.what;
        std::string text = cap.text();
        bool read = text.find("loading module: " + name) != std::string::npos;
        EXPECT_EQ(read, c.read) << c.what << ": " << text;
        EXPECT_TRUE(cap.contains(c.said)) << c.what << ": " << text;
    }
    std::string cmd = "rm -rf '" + install + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// ---------------------------------------------------------------- control points

ControlPointRecord* record(const char* guid, const char* name, const char* key, int n1, const char* file) {
    ControlPointFile* f = file ? new ControlPointFile(file, "/dest", file) : nullptr;
    return new ControlPointRecord(2, guid, key, name, n1, 0, 1000, f);
}

class ControlPoints : public ::testing::Test {
protected:
    void SetUp() override {
        install = makeInstall();
        ASSERT_FALSE(install.empty());
        store = install + "/controlpoints";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + install + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    void point(Qibrane& q) { snprintf(q._installDir, sizeof q._installDir, "%s", install.c_str()); }
    // The guids of the file's records, in file order.
    std::vector<std::string> guids() {
        ControlPointInfo info(store.c_str());
        std::vector<std::string> v;
        for (ControlPointRecord* r = info.head; r; r = r->next) v.push_back(r->guid);
        return v;
    }
    std::string install;
    std::string store;
};

TEST_F(ControlPoints, EveryChangeIsSavedAndARestartedDaemonKeepsThem) {
    {
        Qibrane q;
        point(q);
        q.loadControlPoints();
        EXPECT_TRUE(guids().empty());
        q.saveOrReplace(record("g1", "app", "k1", 1, "f1"));
        EXPECT_EQ(guids(), std::vector<std::string>({"g1"}));
        q.saveOrReplace(record("g2", "app", "k2", 1, nullptr));
        q.saveOrReplace(record("g3", "other", "k1", 1, "f3"));
        EXPECT_EQ(guids(), std::vector<std::string>({"g3", "g2", "g1"}));
        q.saveOrReplace(nullptr);
    }
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next daemon starts from the file: new records join the old ones, and the same name and key
    // replace a loaded record in its place.
    Qibrane q;
    point(q);
    q.loadControlPoints();
    q.saveOrReplace(record("g4", "app", "k1", 7, "f4"));
    q.saveOrReplace(record("g5", "new", "k", 1, nullptr));
    EXPECT_EQ(guids(), std::vector<std::string>({"g5", "g3", "g2", "g4"}));
    ControlPointInfo info(store.c_str());
    ControlPointRecord* r = info.findByGuid("g4");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->number1, 7);
    ASSERT_NE(r->files, nullptr);
    EXPECT_STREQ(r->files->name, "f4");
    EXPECT_STREQ(r->files->path, "/dest");
}

TEST_F(ControlPoints, RecordsArriveBeforeStartUpMadeTheStore) {
    FILE* f = fopen(store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("2,g0,app,k0,1,2,3\n", f);
    fclose(f);
    Qibrane q;
    point(q);
    q.saveOrReplace(record("g1", "app", "k1", 1, nullptr));
    EXPECT_EQ(guids(), std::vector<std::string>({"g1", "g0"}));
}

TEST_F(ControlPoints, UnwritableFileKeepsTheRecordsForTheNextSave) {
    Qibrane q;
    point(q);
    q.loadControlPoints();
    // A directory where the file belongs: no save can replace it.
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    LogCapture cap;
    q.saveOrReplace(record("g1", "app", "k1", 1, nullptr));
    EXPECT_TRUE(cap.contains("Warning: unable to save control points to " + store)) << cap.text();
    ASSERT_EQ(rmdir(store.c_str()), 0);
    q.saveOrReplace(record("g2", "app", "k2", 1, nullptr));
    EXPECT_EQ(guids(), std::vector<std::string>({"g2", "g1"}));
}

TEST_F(ControlPoints, ConcurrentRecordsAreAllKept) {
    Qibrane q;
    point(q);
    q.loadControlPoints();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 20; i++) {
                std::string g = "g" + std::to_string(t) + "-" + std::to_string(i);
                q.saveOrReplace(record(g.c_str(), "app", g.c_str(), i, "f"));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(guids().size(), 80u);
    EXPECT_NE(readAll(store).find("\tf,/dest,f\n"), std::string::npos);
}

}  // namespace
