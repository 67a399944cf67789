#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/properties.h"
#include "server/qibrane.h"
#include "tests/support/asuser.h"
#include "tests/support/folders.h"
#include "tests/support/procfs.h"
#include "tests/support/testchild.h"

namespace {

// A scratch directory holding an install directory and configuration files; the working directory
// is put back afterwards, since reading a configuration changes into the install directory.
class ConfigFile : public ::testing::Test {
protected:
    // readConfig of conf in a child under a descriptor limit `headroom` above those open now, every
    // descriptor below it taken and then `free` of them given back: its wait status, and in *said what
    // it wrote to stderr.
    int readConfigShortOfDescriptors(const std::string& conf, int free, int headroom, std::string* said) {
        std::string saidPath = dir + "/said";
        pid_t pid = fork();
        if (pid == 0) {
            if (testchild::reportTo(saidPath) != 0) _exit(90);
            Qibrane q;
            snprintf(q._confPath, sizeof q._confPath, "%s", conf.c_str());
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            int top = 0;
            for (int fd = 0; fd < 4096; fd++)
                if (fcntl(fd, F_GETFD) >= 0) top = fd;
            rl.rlim_cur = (rlim_t)(top + headroom);
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(91);
            std::vector<int> held;
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
            for (int k = 0; k < free && !held.empty(); k++) {
                close(held.back());
                held.pop_back();
            }
            _exit(q.readConfig());
        }
        int st = -1;
        if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
        std::ifstream in(saidPath);
        said->assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return st;
    }
    void SetUp() override {
        char tmpl[] = "/tmp/qibcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        install = dir + "/inst";
        ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << body;
        return p;
    }
    int read(Qibrane& q, const std::string& path) {
        snprintf(q._confPath, sizeof q._confPath, "%s", path.c_str());
        return q.readConfig();
    }
    struct Start {
        int code;
        std::string said;  // on stderr
    };
    // read, with what the start said. The working directory it changed into is put back (looked at
    // first into *where when given, zeroed where it cannot be), so that the next case starts from
    // the same place.
    Start readSaying(Qibrane& q, const std::string& path, struct stat* where = nullptr) {
        testing::internal::CaptureStderr();
        Start s;
        s.code = read(q, path);
        s.said = testing::internal::GetCapturedStderr();
        if (where && stat(".", where) != 0) memset(where, 0, sizeof *where);
        EXPECT_EQ(chdir(cwd), 0);
        return s;
    }
    // A start from path ends with code; one refused names `named` in what it says (nothing is
    // looked for where `named` is empty).
    void expectStart(const std::string& path, int code, const std::string& what, const std::string& named) {
        Qibrane q;
        int held = procfs::fdCount(getpid());
        Start s = readSaying(q, path);
        // Whatever it refused, and where, every descriptor of the look is let go.
        EXPECT_EQ(procfs::fdCount(getpid()), held) << what;
        EXPECT_EQ(s.code, code) << what << ": " << s.said;
        if (code != 0 && !named.empty()) {
            EXPECT_NE(s.said.find(named), std::string::npos) << what << ": " << s.said;
        }
    }
    // The folder dir/name, made with mode, owned by owner and group: its path.
    std::string folder(const std::string& name, mode_t mode, uid_t owner, gid_t group = 0) {
        return makeFolder(dir + "/" + name, mode, owner, group);
    }
    // The ids of the test users qibt_u1 and qibt_u2: false, the test skipped, unless this runs as root
    // and both are there.
    static bool twoTestUsers(uid_t* u1, uid_t* u2) {
        // getpwnam's answer is overwritten by the next call.
        struct passwd* pw = getpwnam("qibt_u1");
        *u1 = pw ? pw->pw_uid : 0;
        pw = getpwnam("qibt_u2");
        *u2 = pw ? pw->pw_uid : 0;
        if (geteuid() == 0 && *u1 != 0 && *u2 != 0) return true;
        [] { GTEST_SKIP() << "needs root and the test users qibt_u1, qibt_u2"; }();
        return false;
    }
    std::string prop(Qibrane& q, const char* key) {
        const char* v = q.configProperties() ? q.configProperties()->getProperty(key) : nullptr;
        return v ? v : "<none>";
    }

    std::string dir, install;
    char cwd[4096];
};

TEST_F(ConfigFile, ValuesComeBackAsTheShellQuotedThem) {
    std::string conf = write("qibrane.conf", "INSTALLPATH=" + install +
                                                 "\nAUTH=U-first\nAUTH=U-a,U-b\n"
                                                 "EQ=a=b=c\nQUOTE=\"it's\"\nLINES='l1\nl2'\nEMPTY=''\n"
                                                 "DIRPORT=24000\nSERVES=dom.example\nSERVERMODE=primary\n");
    Qibrane q;
    ASSERT_EQ(read(q, conf), 0);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"AUTH", "U-a,U-b"}, {"EQ", "a=b=c"},      {"QUOTE", "it's"},         {"LINES", "l1\nl2"},
        {"EMPTY", ""},       {"DIRPORT", "24000"}, {"SERVES", "dom.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(prop(q, c.key), c.value) << c.key;
    EXPECT_STREQ(q._authValue, "U-a,U-b");
    EXPECT_STREQ(q.installDir(), install.c_str());
    EXPECT_STREQ(q.dirPort(), "24000");
    EXPECT_STREQ(q.ftPort(), "14001");
    EXPECT_TRUE(q.isPrimaryServer());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(here), install);
}

TEST_F(ConfigFile, BrokenConfigurationsEndStartUp) {
    struct Case {
        const char* name;
        std::string body;
        int code;
    } cases[] = {
        {"no-install", "AUTH=U-a\n", 10},
        {"no-auth", "INSTALLPATH=" + install + "\n", 10},
        {"no-dir", "INSTALLPATH=" + dir + "/missing\nAUTH=U-a\n", 10},
        {"lock-user", "INSTALLPATH=" + install + "\nAUTH=U-a\nLOCK_USER=qibt_no_such_user\n", 1},
        {"syntax", "INSTALLPATH=" + install + "\nAUTH=U-a\nif then fi\n", 10},
        // Its shell killed before it said everything (by the system, say): what it said is not the
        // configuration, and a later start may read it whole.
        {"shell-killed", "INSTALLPATH=" + install + "\nAUTH=U-a\nkill -9 $$\n", Qibrane::kExitPassing},
    };
    for (const Case& c : cases) {
        Qibrane q;
        EXPECT_EQ(read(q, write(c.name, c.body)), c.code) << c.name;
    }
    Qibrane missing;
    EXPECT_EQ(read(missing, dir + "/absent.conf"), 10);
}

// The lock user's lookup: a user directory that does not answer for a moment gives the code of a start
// that may pass, with its reason; a user that is not there ends the start.
TEST_F(ConfigFile, ALockUserLookupThatFailsForAMomentMayPass) {
    static int answer;
    struct Case {
        int err;
        int code;
        const char* said;
    } cases[] = {
        {EIO, Qibrane::kExitPassing, "Unable to look up the lock user qibt_any: Input/output error"},
        {EMFILE, Qibrane::kExitPassing, "Unable to look up the lock user qibt_any: Too many open files"},
        {ETIMEDOUT, Qibrane::kExitPassing, "Unable to look up the lock user qibt_any: Connection timed out"},
        {0, 1, ""},
        {ENOENT, 1, ""},
    };
    auto saved = Qibrane::_userLookup;
    Qibrane::_userLookup = [](const char*, struct passwd*, char*, size_t, struct passwd** res) {
        *res = nullptr;
        return answer;
    };
    std::string conf = write("lock.conf", "INSTALLPATH=" + install + "\nAUTH=U-a\nLOCK_USER=qibt_any\n");
    for (const Case& c : cases) {
        answer = c.err;
        expectStart(conf, c.code, std::to_string(c.err), c.said);
    }
    Qibrane::_userLookup = saved;
}

TEST_F(ConfigFile, PathReachesTheShellOnlyAsAnArgument) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    std::string conf = write("a;touch pwned;b", "INSTALLPATH=" + install + "\nAUTH=U-a\n");
    Qibrane q;
    EXPECT_EQ(read(q, conf), 0);
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);

    // A bare file name is read from the working directory, not looked up on PATH.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    write("bare.conf", "INSTALLPATH=" + install + "\nAUTH=U-bare\n");
    Qibrane bare;
    EXPECT_EQ(read(bare, "bare.conf"), 0);
    EXPECT_STREQ(bare._authValue, "U-bare");
}

// Root runs what its configuration says: one that another user may replace, the file or through a
// folder above it, is refused; root's own, in folders only root may change, is read.
TEST_F(ConfigFile, AsRootOneAnotherUserMayReplaceIsRefused) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    std::string body = "INSTALLPATH=" + install + "\nAUTH=U-a\n";
    // Named below dir as the configurations are, ready for a name in it.
    auto folderName = [&](const std::string& name, mode_t mode, uid_t owner) {
        folder(name, mode, owner);
        return name + "/";
    };
    auto conf = [&](const std::string& name, mode_t mode, uid_t owner) {
        std::string p = write(name, body);
        EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
        EXPECT_EQ(chown(p.c_str(), owner, 0), 0) << p;
        return p;
    };
    std::string theirs = folderName("theirs", 0755, other);
    std::string open = folderName("open", 0777, 0);
    std::string sticky = folderName("sticky", 01777, 0);
    std::string group = folderName("group", 0775, 0);
    std::string deep = folderName(theirs + "deep", 0755, 0);
    std::string rootsLink = dir + "/roots-link";
    EXPECT_EQ(symlink(conf("target.conf", 0644, 0).c_str(), rootsLink.c_str()), 0);
    std::string theirLink = dir + "/" + sticky + "their-link";
    EXPECT_EQ(symlink((dir + "/target.conf").c_str(), theirLink.c_str()), 0);
    EXPECT_EQ(lchown(theirLink.c_str(), other, 0), 0);
    struct Case {
        const char* what;
        std::string path;
        int code;
    } cases[] = {
        {"root's", conf("roots.conf", 0644, 0), 0},
        {"root's, in a sticky folder", conf(sticky + "roots.conf", 0644, 0), 0},
        {"a link of root's", rootsLink, 0},
        {"another user's", conf("their.conf", 0644, other), 10},
        {"others may write it", conf("group-writable.conf", 0664, 0), 10},
        {"in another user's folder", conf(theirs + "qibrane.conf", 0644, 0), 10},
        {"below another user's folder", conf(deep + "qibrane.conf", 0644, 0), 10},
        {"in a folder all may write", conf(open + "qibrane.conf", 0644, 0), 10},
        {"in a folder a group may write", conf(group + "qibrane.conf", 0644, 0), 10},
        {"another user's, in a sticky folder", conf(sticky + "their.conf", 0644, other), 10},
        {"a link another user put there", theirLink, 10},
    };
    for (const Case& c : cases) expectStart(c.path, c.code, c.what, c.path);
}

// A daemon run by a user runs its configuration as that user: one that another user may write or
// replace, the file or through a folder above it, is refused there too; the user's own or root's,
// in folders no other user may change, is read.
TEST_F(ConfigFile, AsAUserOneAnotherUserMayReplaceIsRefused) {
    struct passwd* self = getpwnam("qibt_u2");
    uid_t uid = self ? self->pw_uid : 0;
    gid_t gid = self ? self->pw_gid : 0;
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || self == nullptr || pw == nullptr)
        GTEST_SKIP() << "needs root and the test users qibt_u1 and qibt_u2";
    uid_t other = pw->pw_uid;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string body = "INSTALLPATH=" + install + "\nAUTH=U-a\n";
    // Named below dir as the configurations are, ready for a name in it.
    auto folderName = [&](const std::string& name, mode_t mode, uid_t owner) {
        folder(name, mode, owner, gid);
        return name + "/";
    };
    auto conf = [&](const std::string& name, mode_t mode, uid_t owner) {
        std::string p = write(name, body);
        EXPECT_EQ(chown(p.c_str(), owner, gid), 0) << p;
        EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
        return p;
    };
    std::string theirs = folderName("theirs", 0755, other);
    std::string everyone = folderName("open", 0777, 0);
    std::string sticky = folderName("sticky", 01777, 0);
    std::string group = folderName("group", 0775, uid);
    std::string deep = folderName(theirs + "deep", 0755, uid);
    std::string theirLink = dir + "/" + sticky + "their-link";
    EXPECT_EQ(symlink(conf("target.conf", 0644, uid).c_str(), theirLink.c_str()), 0);
    EXPECT_EQ(lchown(theirLink.c_str(), other, gid), 0);
    struct Case {
        const char* what;
        std::string path;
        int code;
    } cases[] = {
        {"the user's own", conf("own.conf", 0644, uid), 0},
        {"root's", conf("roots.conf", 0644, 0), 0},
        {"the user's own, in a sticky folder", conf(sticky + "own.conf", 0644, uid), 0},
        {"another user's", conf("their.conf", 0644, other), 10},
        {"its group may write it", conf("group-writable.conf", 0664, uid), 10},
        {"in another user's folder", conf(theirs + "qibrane.conf", 0644, uid), 10},
        {"below another user's folder", conf(deep + "qibrane.conf", 0644, uid), 10},
        {"in a folder all may write", conf(everyone + "qibrane.conf", 0644, uid), 10},
        {"in a folder its group may write", conf(group + "qibrane.conf", 0644, uid), 10},
        {"another user's, in a sticky folder", conf(sticky + "their.conf", 0644, other), 10},
        {"a link another user put there", theirLink, 10},
    };
    std::string said = dir + "/said";
    for (const Case& c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (testchild::reportTo(said) != 0) _exit(90);
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(91);
            Qibrane q;
            snprintf(q._confPath, sizeof q._confPath, "%s", c.path.c_str());
            _exit(q.readConfig());
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        std::ifstream in(said);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), c.code) << c.what << ": " << text;
        if (c.code != 0) {
            EXPECT_NE(text.find(c.path), std::string::npos) << c.what << ": " << text;
        }
    }
}

// Root runs and reads what is in the install folder, and changes the owner and mode of what stands at
// its name: a folder that another user may put at that name, through a folder above it or by moving
// his own away, is refused; so is one the lock user owns, who could rename bin/ away in it.
TEST_F(ConfigFile, AnInstallFolderAnotherUserMayReplaceIsRefused) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    std::string theirs = folder("theirs", 0755, other);
    std::string group = folder("group", 0775, 0);
    std::string everyone = folder("open", 0777, 0);
    std::string sticky = folder("sticky", 01777, 0);
    std::string deep = folder("theirs/deep", 0755, 0);
    std::string theirLink = sticky + "/their-link";
    EXPECT_EQ(symlink(install.c_str(), theirLink.c_str()), 0);
    EXPECT_EQ(lchown(theirLink.c_str(), other, 0), 0);
    struct Case {
        const char* what;
        std::string path;
        int code;
        const char* lockUser = "";
    } cases[] = {
        {"root's", folder("roots", 0755, 0), 0, ""},
        {"the lock user's, in root's folder", folder("locks", 0755, other), 10, "qibt_u1"},
        {"a user's the daemon does not run as, in root's folder", folder("formers", 0755, other), 10, ""},
        {"a user's who is not the lock user, in root's folder", folder("others", 0755, other), 10, "root"},
        {"root's, in a sticky folder", folder("sticky/roots", 0755, 0), 0},
        {"in another user's folder", folder("theirs/inst", 0755, 0), 10},
        {"below another user's folder", folder("theirs/deep/inst", 0755, 0), 10},
        {"in a folder its group may write", folder("group/inst", 0755, 0), 10},
        {"in a folder all may write", folder("open/inst", 0755, 0), 10},
        {"another user's, in a sticky folder", folder("sticky/theirs", 0755, other), 10},
        {"a link another user put there", theirLink, 10},
    };
    std::string conf = write("qibrane.conf", "");
    for (const Case& c : cases) {
        std::ofstream(conf) << "INSTALLPATH=" + c.path + "\nAUTH=U-a\n" +
                                   (c.lockUser[0] ? std::string("LOCK_USER=") + c.lockUser + "\n" : "");
        expectStart(conf, c.code, c.what, c.path);
    }
}

// The install folder holds what root runs (bin/, modules/, startup/) and the requests it obeys: one
// its group or every user may write is refused, whether or not the sticky bit keeps them from
// renaming root's entries, since they may make any entry that is missing.
TEST_F(ConfigFile, AnInstallFolderOthersMayWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* what;
        mode_t mode;
        bool withBin;
        int code;
    } cases[] = {
        {"root's, only it may write", 0755, true, 0},
        {"all may write", 0777, true, 10},
        {"all may write, without bin", 0777, false, 10},
        {"all may write, sticky", 01777, false, 10},
        {"its group may write", 0775, true, 10},
    };
    std::string conf = write("qibrane.conf", "");
    int n = 0;
    for (const Case& c : cases) {
        std::string inst = dir + "/open" + std::to_string(n++);
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        if (c.withBin) {
            ASSERT_EQ(mkdir((inst + "/bin").c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod(inst.c_str(), c.mode), 0);
        std::ofstream(conf) << "INSTALLPATH=" + inst + "\nAUTH=U-a\n";
        expectStart(conf, c.code, c.what, inst);
    }
}

// The folders the daemon runs from (bin/, modules/, startup/) and its program are used only when
// root or the daemon's own user owns them and no one else may write them: their owner may put there
// what root runs, and the lock user, present or former, is none of these.
TEST_F(ConfigFile, WhatItRunsFromTheInstallFolderIsNoOtherUsers) {
    uid_t lock, former;
    if (!twoTestUsers(&lock, &former)) return;
    struct Case {
        const char* what;
        const char* entry;  // made below the install folder; a name ending in '/' is a folder
        mode_t mode;
        uid_t owner;
        const char* lockUser;
        int code;
    } cases[] = {
        {"root's bin", "bin/", 0755, 0, "", 0},
        {"root's program", "bin/qibraned", 0755, 0, "", 0},
        {"the lock user's bin", "bin/", 0755, lock, "qibt_u1", 10},
        {"the lock user's modules", "modules/", 0755, lock, "qibt_u1", 10},
        {"a former lock user's bin, run as root", "bin/", 0755, former, "", 10},
        {"a former lock user's modules, run as root", "modules/", 0755, former, "", 10},
        {"a former lock user's startup, run as root", "startup/", 0755, former, "", 10},
        {"a former lock user's bin, run as the lock user", "bin/", 0755, former, "qibt_u1", 10},
        {"a former lock user's program in root's bin", "bin/qibraned", 0755, former, "", 10},
        {"a bin all may write", "bin/", 0777, 0, "", 10},
        {"a program all may write", "bin/qibraned", 0757, 0, "", 10},
        {"a modules folder all may write", "modules/", 0777, 0, "", 10},
        // Every exec of the program loads its library from lib/ beside bin/.
        {"root's lib", "lib/", 0755, 0, "", 0},
        {"the lock user's lib", "lib/", 0755, lock, "qibt_u1", 10},
        {"a former lock user's lib, run as root", "lib/", 0755, former, "", 10},
        {"a lib all may write", "lib/", 0777, 0, "", 10},
        {"a former lock user's library in root's lib", "lib/libqibrane-rt.so", 0755, former, "", 10},
    };
    std::string conf = write("qibrane.conf", "");
    int n = 0;
    for (const Case& c : cases) {
        std::string inst = dir + "/run" + std::to_string(n++);
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        std::string entry = c.entry;
        bool isFolder = entry.back() == '/';
        if (entry.compare(0, 4, "lib/") == 0) {
            // Root's program, whose library it is.
            ASSERT_EQ(mkdir((inst + "/bin").c_str(), 0755), 0);
            std::ofstream(inst + "/bin/qibraned") << "#!/bin/sh\n";
            ASSERT_EQ(chmod((inst + "/bin/qibraned").c_str(), 0755), 0);
        }
        if (!isFolder) {
            std::string above = entry.substr(0, entry.find('/'));
            ASSERT_EQ(mkdir((inst + "/" + above).c_str(), 0755) == 0 || errno == EEXIST, true) << above;
        }
        std::string p = inst + "/" + (isFolder ? entry.substr(0, entry.size() - 1) : entry);
        if (isFolder)
            ASSERT_EQ(mkdir(p.c_str(), c.mode), 0);
        else
            std::ofstream(p) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
        ASSERT_EQ(chown(p.c_str(), c.owner, 0), 0);
        std::ofstream(conf) << "INSTALLPATH=" + inst + "\nAUTH=U-a\n" +
                                   (c.lockUser[0] ? std::string("LOCK_USER=") + c.lockUser + "\n" : "");
        expectStart(conf, c.code, c.what, p);
    }
}

// What the daemon runs from may stand behind a link in the install folder: the link is followed only
// when root or the daemon's user made it (the lock user's is not), and what it leads to is held to the
// same owners and modes as the entry itself.
TEST_F(ConfigFile, WhatItRunsFromIsReachedThroughALinkOnlyRootOrItsUserPutThere) {
    uid_t lock, other;
    if (!twoTestUsers(&lock, &other)) return;
    struct Case {
        const char* what;
        const char* link;    // below the install folder
        const char* target;  // what the link says: relative, or below dir when it starts with '/'
        const char* made;    // what is made at the target, below dir; a name ending in '/' is a folder
        mode_t mode;
        uid_t owner, linkOwner;
        int code;
        bool lockInstall = false;  // the install folder is the lock user's, as start-up once made it
        const char* lib = "";      // a folder made below the case's folder, root's, with libMode
        mode_t libMode = 0755;
    } cases[] = {
        {"root's link to root's bin", "bin", "../realbin", "realbin/", 0755, 0, 0, 0},
        {"the lock user's link out of his install folder to root's bin", "bin", "../realbin", "realbin/",
         0755, 0, lock, 10, true},
        {"root's link to a bin all may write", "bin", "../realbin", "realbin/", 0777, 0, 0, 10},
        {"another user's link to root's bin", "bin", "../realbin", "realbin/", 0755, 0, other, 10},
        {"the lock user's link to root's bin", "bin", "../realbin", "realbin/", 0755, 0, lock, 10},
        {"root's link to modules elsewhere, by its whole path", "modules", "/elsewhere/mods",
         "elsewhere/mods/", 0755, 0, 0, 0},
        {"root's link to another user's modules", "modules", "/elsewhere/mods", "elsewhere/mods/", 0755,
         other, 0, 10},
        {"root's link to root's program", "bin/qibraned", "../prog", "prog", 0755, 0, 0, 0},
        {"root's link to another user's program", "bin/qibraned", "../prog", "prog", 0755, other, 0, 10},
        {"another user's link to root's program", "bin/qibraned", "../prog", "prog", 0755, 0, other, 10},
        {"the lock user's link to his own program", "bin/qibraned", "../prog", "prog", 0755, lock, lock, 10},
        // The program loads its library from lib/ beside the folder it really stands in.
        {"root's link to a program elsewhere, beside a lib/ all may write", "bin/qibraned",
         "/elsewhere/bin/prog", "elsewhere/bin/prog", 0755, 0, 0, 10, false, "elsewhere/lib", 0777},
        {"root's link to a program elsewhere, beside root's lib/", "bin/qibraned", "/elsewhere/bin/prog",
         "elsewhere/bin/prog", 0755, 0, 0, 0, false, "elsewhere/lib", 0755},
        {"root's link to a program elsewhere, from beside a lib/ all may write", "bin/qibraned",
         "/elsewhere/bin/prog", "elsewhere/bin/prog", 0755, 0, 0, 0, false, "inst/lib", 0777},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string conf = write("qibrane.conf", "");
    int n = 0;
    for (const Case& c : cases) {
        std::string base = dir + "/links" + std::to_string(n++);
        std::string inst = base + "/inst";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((inst + "/bin").c_str(), 0755), 0) << c.what;
        std::string made = c.made;
        bool isFolder = made.back() == '/';
        // The target's folders first, then the target itself with its owner and mode.
        std::string at = c.target[0] == '/' ? base + c.target : inst + "/" + std::string(c.link);
        if (c.target[0] != '/') at = at.substr(0, at.rfind('/')) + "/" + c.target;
        for (size_t slash = base.size() + 1; (slash = at.find('/', slash)) != std::string::npos; slash++)
            mkdir(at.substr(0, slash).c_str(), 0755);
        if (isFolder)
            ASSERT_EQ(mkdir(at.c_str(), c.mode), 0) << c.what << " " << at;
        else
            std::ofstream(at) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(at.c_str(), c.mode), 0) << c.what;
        ASSERT_EQ(chown(at.c_str(), c.owner, 0), 0) << c.what;
        std::string link = inst + "/" + c.link;
        if (std::string(c.link) == "bin") {
            ASSERT_EQ(rmdir(link.c_str()), 0);
        }
        std::string says = c.target[0] == '/' ? base + c.target : c.target;
        ASSERT_EQ(symlink(says.c_str(), link.c_str()), 0) << c.what;
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, 0), 0) << c.what;
        if (c.lockInstall) {
            ASSERT_EQ(chown(inst.c_str(), lock, 0), 0) << c.what;
        }
        if (c.lib[0]) makeFolder(base + "/" + c.lib, c.libMode, 0);
        std::ofstream(conf) << "INSTALLPATH=" + inst + "\nAUTH=U-a\nLOCK_USER=qibt_u1\n";
        expectStart(conf, c.code, c.what, "");
    }
}

// Root's link in the install folder is resolved again at every exec and load: what it leads to must
// stand where no other user may put something else in its place, by renaming a folder on its way, by
// making the name while nothing stands there, or by replacing an entry of his own with a folder; and so
// must lib/ beside the folder a program it leads to stands in.
TEST_F(ConfigFile, WhatALinkLeadsToStandsWhereNoOtherUserMayPutAnotherInItsPlace) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    folder("sticky", 01777, 0);
    folder("sticky/roots", 0755, 0);
    folder("sticky/roots/mods", 0755, 0);
    folder("theirs", 0755, other);
    folder("theirs/real", 0755, 0);
    folder("theirs/real/mods", 0755, 0);
    // Root's own link, in root's folder, below a folder of his: he may move root's folder away and
    // put one of his, with a link of his, at its name.
    folder("theirs/roots", 0755, 0);
    ASSERT_EQ(symlink((dir + "/sticky/roots/mods").c_str(), (dir + "/theirs/roots/mods").c_str()), 0);
    std::string hisFile = dir + "/sticky/his";
    std::ofstream(hisFile) << "";
    ASSERT_EQ(chown(hisFile.c_str(), other, 0), 0);
    // Root's program in root's folder, in a sticky one: the loader takes lib/ from the sticky folder
    // by name at every exec, where another user may make it while it is missing, or take his own away.
    for (const char* top : {"sticky", "stickyhis", "stickyroots"}) {
        if (std::string(top) != "sticky") {
            folder(top, 01777, 0);
            folder(std::string(top) + "/roots", 0755, 0);
        }
        std::string prog = dir + "/" + top + "/roots/prog";
        std::ofstream(prog) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    }
    std::ofstream(dir + "/stickyhis/lib") << "";
    ASSERT_EQ(chown((dir + "/stickyhis/lib").c_str(), other, 0), 0);
    folder("stickyroots/lib", 0755, 0);
    struct Case {
        const char* what;
        const char* link;    // below the install folder
        const char* target;  // below dir
        int code;
    } cases[] = {
        {"modules in root's folder, in a sticky one", "modules", "sticky/roots/mods", 0},
        {"modules below a folder another user may rename", "modules", "theirs/real/mods", 10},
        {"modules not there, where others may make entries", "modules", "sticky/none", 10},
        {"bin not there, where others may make entries", "bin", "sticky/nobin", 10},
        {"a program not there, where others may make entries", "bin/qibraned", "sticky/noprog", 10},
        {"another user's file, where he may put a folder of his instead", "modules", "sticky/his", 10},
        {"modules below a folder not there, where others may make entries", "modules", "sticky/none/mods", 10},
        {"bin below a folder not there, where others may make entries", "bin", "sticky/none/bin", 10},
        {"bin below another user's file, where he may put a folder instead", "bin", "sticky/his/bin", 10},
        {"modules through root's link below a folder another user may rename", "modules", "theirs/roots/mods",
         10},
        {"bin through root's link below a folder another user may rename", "bin", "theirs/roots/mods/..", 10},
        {"modules through root's link and back up, all root's", "modules", "sticky/roots/mods/../mods", 0},
        {"a program whose lib/ is not there, where others may make entries", "bin/qibraned",
         "sticky/roots/prog", 10},
        {"a program whose lib is another user's file, where he may put a folder instead", "bin/qibraned",
         "stickyhis/roots/prog", 10},
        {"a program whose lib/ is root's, where others may make entries", "bin/qibraned",
         "stickyroots/roots/prog", 0},
    };
    std::string conf = write("qibrane.conf", "");
    int n = 0;
    for (const Case& c : cases) {
        std::string inst = dir + "/inst" + std::to_string(n++);
        ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
        if (std::string(c.link) != "bin") {
            ASSERT_EQ(mkdir((inst + "/bin").c_str(), 0755), 0);
        }
        std::string link = inst + "/" + c.link;
        ASSERT_EQ(symlink((dir + "/" + c.target).c_str(), link.c_str()), 0) << c.what;
        std::ofstream(conf) << "INSTALLPATH=" + inst + "\nAUTH=U-a\n";
        expectStart(conf, c.code, c.what, c.link);
    }
}

// Another user who may make entries beside the install folder's name keeps exchanging a file of his
// and a folder of his there: what stood at the name when it was looked at is what the daemon changes
// into, never a folder of his that took the name after the look.
TEST_F(ConfigFile, AFolderThatTakesTheNameAfterItsLookIsNotUsed) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string sticky = dir + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::string name = sticky + "/inst", spare = sticky + "/spare";
    std::string conf = write("qibrane.conf", "INSTALLPATH=" + name + "\nAUTH=U-a\n");
    pid_t swapper = startExchanging(pw, name, spare, [&] {
        int f = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (f < 0) return false;
        close(f);
        return mkdir(spare.c_str(), 0755) == 0;
    });
    ASSERT_GT(swapper, 0);
    int used = 0, tries = 0;
    for (time_t end = time(NULL) + 4; time(NULL) < end && used == 0; tries++) {
        Qibrane q;
        struct stat here;
        Start s = readSaying(q, conf, &here);
        if (s.code == 0 && here.st_uid == pw->pw_uid) used++;
        EXPECT_TRUE(s.code == 0 || s.code == 10) << s.said;
    }
    kill(swapper, SIGKILL);
    int st;
    EXPECT_EQ(waitpid(swapper, &st, 0), swapper);
    EXPECT_EQ(used, 0) << "the daemon changed into another user's folder in " << used << " of " << tries
                       << " starts";
}

// What the daemon names its install folder by from now on names the folder that was looked at, in
// whatever way the configuration spelt it: a ".." past another user's folder, or past a link to
// it, is not his to turn elsewhere, and a relative name is not read again from inside the folder.
TEST_F(ConfigFile, TheInstallFolderKeepsNamingTheFolderLookedAt) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    std::string sticky = folder("sticky", 01777, 0);
    std::string roots = folder("sticky/roots", 0755, 0);
    std::string rootsLink = dir + "/roots-link";
    ASSERT_EQ(symlink((sticky + "/his/x").c_str(), rootsLink.c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"a .. past his folder", sticky + "/his/x/../../roots"},
        {"a .. past root's link into his folder", rootsLink + "/../../roots"},
        {"relative to where the start was", "sticky/roots"},
        {"with a trailing slash and dots", sticky + "/./roots/"},
    };
    struct stat checked;
    ASSERT_EQ(stat(roots.c_str(), &checked), 0);
    std::string conf = write("qibrane.conf", "");
    for (const Case& c : cases) {
        // His folder in the sticky one, with another of his ready to take its place.
        std::string his = folder("sticky/his", 0755, other);
        folder("sticky/his/x", 0755, other);
        folder("sticky/later", 0755, other);
        folder("sticky/later/x", 0755, other);
        folder("sticky/later/x/x", 0755, other);
        folder("sticky/later/roots", 0755, other);
        std::ofstream(conf) << "INSTALLPATH=" + c.path + "\nAUTH=U-a\n";
        Qibrane q;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        Start s = readSaying(q, conf);
        // His moves once the look is over: his folder goes, a link of his to the other takes its name.
        std::string away = sticky + "/gone";
        EXPECT_EQ(rename(his.c_str(), away.c_str()), 0);
        EXPECT_EQ(symlink((sticky + "/later/x").c_str(), his.c_str()), 0);
        EXPECT_EQ(lchown(his.c_str(), other, 0), 0);
        if (s.code == 0) {
            struct stat now;
            bool same = stat(q.installDir(), &now) == 0 && now.st_dev == checked.st_dev &&
                        now.st_ino == checked.st_ino;
            EXPECT_TRUE(same) << c.what << ": " << q.installDir() << " no longer names " << roots;
            EXPECT_EQ(q.installDir()[0], '/') << c.what << ": " << q.installDir();
        } else {
            EXPECT_EQ(s.code, 10) << c.what << ": " << s.said;
        }
        std::string clean = "rm -rf '" + sticky + "/gone' '" + sticky + "/later' '" + his + "'";
        EXPECT_EQ(system(clean.c_str()), 0);
    }
}

// Out of descriptors for a moment is a reason that passes, wherever it strikes on the way to the
// configuration: opening the file itself (or the folders above it) as much as the shell's pipe.
TEST_F(ConfigFile, NoDescriptorFreeAtItsOpenIsAReasonThatPasses) {
    std::string conf = write("qibrane.conf", "INSTALLPATH=" + install + "\nAUTH=U-a\n");
    const int passing = Qibrane::kExitPassing;
    for (int free : {0, 1, 2}) {
        std::string text;
        int st = readConfigShortOfDescriptors(conf, free, 16, &text);
        ASSERT_TRUE(WIFEXITED(st)) << free;
        EXPECT_EQ(WEXITSTATUS(st), passing) << free << " descriptors free: " << text;
        EXPECT_NE(text.find(strerror(EMFILE)), std::string::npos) << free << " descriptors free: " << text;
    }
}

// Out of descriptors for a moment anywhere on the way to the install folder, looking at the folders
// above it included, is a reason that passes, never a refusal that ends the daemon for good.
TEST_F(ConfigFile, NoDescriptorFreeOnTheWayToTheInstallFolderIsAReasonThatPasses) {
    std::string deep = dir + "/a";
    for (const char* sub : {"", "/b", "/c", "/d", "/inst"}) {
        deep += sub;
        ASSERT_EQ(mkdir(deep.c_str(), 0755) == 0 || errno == EEXIST, true) << deep;
    }
    std::string conf = write("qibrane.conf", "INSTALLPATH=" + deep + "\nAUTH=U-a\n");
    const int passing = Qibrane::kExitPassing;
    for (int free = 0; free <= 24; free++) {
        std::string text;
        int st = readConfigShortOfDescriptors(conf, free, 48, &text);
        ASSERT_TRUE(WIFEXITED(st)) << free;
        EXPECT_TRUE(WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == passing)
            << free << " descriptors free: " << WEXITSTATUS(st) << ": " << text;
    }
}

// Out of descriptors anywhere on the way to what a link in the install folder leads to, and while
// the folders above it are looked at, is a reason that passes, never a refusal.
TEST_F(ConfigFile, NoDescriptorFreeOnTheWayThroughALinkIsAReasonThatPasses) {
    std::string deep = dir + "/a";
    for (const char* sub : {"", "/b", "/c", "/mods"}) {
        deep += sub;
        ASSERT_EQ(mkdir(deep.c_str(), 0755) == 0 || errno == EEXIST, true) << deep;
    }
    ASSERT_EQ(mkdir((install + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(deep.c_str(), (install + "/modules").c_str()), 0);
    ASSERT_EQ(symlink("../a/b/c/mods", (install + "/startup").c_str()), 0);
    std::string conf = write("qibrane.conf", "INSTALLPATH=" + install + "\nAUTH=U-a\n");
    const int passing = Qibrane::kExitPassing;
    int used = 0;
    for (int free = 0; free <= 24; free++) {
        std::string text;
        int st = readConfigShortOfDescriptors(conf, free, 48, &text);
        ASSERT_TRUE(WIFEXITED(st)) << free;
        EXPECT_TRUE(WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == passing)
            << free << " descriptors free: " << WEXITSTATUS(st) << ": " << text;
        if (WEXITSTATUS(st) == 0) used++;
    }
    // Enough descriptors reach the end of the look, links and all.
    EXPECT_GT(used, 0);
}

// Making the configuration readable by all changes the file at the name, never one a link there
// points at.
TEST_F(ConfigFile, MakingItReadableFollowsNoLink) {
    std::string plain = write("plain.conf", "AUTH=U-a\n");
    std::string secret = write("secret", "not for others\n");
    std::string link = dir + "/link.conf";
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    struct Case {
        std::string conf, file;
        mode_t mode;
    } cases[] = {{plain, plain, 0644}, {link, secret, 0600}};
    for (const Case& c : cases) {
        Qibrane q;
        snprintf(q._confPath, sizeof q._confPath, "%s", c.conf.c_str());
        q.verifyQibraneConf();
        struct stat st;
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.conf;
    }
}

TEST(AuthList, ServicesThenHostAndAgent) {
    Qibrane q;
    snprintf(q._hostname, sizeof q._hostname, "web01");
    snprintf(q._agentId, sizeof q._agentId, "agent-1");
    char value[] = "u-local,g-admins,nodash,x-Mixed-Case";
    q.setAuth(value);
    const char* expected[] = {"U-local", "G-admins", "X-Mixed-Case", "H-web01", "H-agent-1", nullptr};
    char** list = q.authList();
    for (int i = 0; expected[i]; i++) {
        ASSERT_NE(list[i], nullptr) << i;
        EXPECT_STREQ(list[i], expected[i]);
    }
    EXPECT_EQ(list[5], nullptr);
}

}  // namespace

namespace {

// A lock user the daemon cannot hold (a name longer than it keeps) is not a configuration without
// one: the daemon would run as root where it was told to run as a user.
class LockUserName : public ConfigFile {};

TEST_F(LockUserName, ANameTooLongToKeepDoesNotLeaveTheDaemonRoot) {
    const size_t lengths[] = {255, 256, 300, 4000};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string conf = write("long.conf", "INSTALLPATH=" + install + "\nAUTH=U-a\nLOCK_USER=" +
                                                   std::string(n, 'u') + "\n");
        Qibrane q;
        int code = readSaying(q, conf).code;
        // Either the start ends, or the daemon holds the user it was told of.
        EXPECT_TRUE(code != 0 || q.lockUser() != nullptr) << "code " << code;
    }
}

}  // namespace

namespace {

// Every value the daemon acts on is kept whole or ends the start: a cut list of account services
// or a cut domain names others than the configuration did.
class WholeValues : public ConfigFile {};

TEST_F(WholeValues, AListOrNameTooLongToKeepEndsTheStart) {
    struct Row {
        const char* key;
        size_t cut;  // where the value is cut today
        size_t length;
    } rows[] = {
        {"AUTH", 1023, 1100},  // what the account-service list takes
        {"SERVES", 4095, 5000},  // what any value is read to
        {"AUTHLOGIN", 4095, 5000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.length));
        // Short items, then a name whose front is another name placed across the cut, so that a
        // value cut there ends in "G-admin" where the configuration said "G-administrators".
        std::string value;
        while (value.size() + 40 < r.cut) value += "U-filler" + std::to_string(value.size()) + ",";
        value += std::string(r.cut - 8 - value.size(), 'x');
        value += ",G-administrators";
        while (value.size() < r.length) value += ",U-more" + std::to_string(value.size());
        std::string body = "INSTALLPATH=" + install + "\n";
        if (std::string(r.key) != "AUTH") body += "AUTH=U-a\n";
        body += std::string(r.key) + "=" + value + "\n";
        std::string conf = write("long.conf", body);
        Qibrane q;
        snprintf(q._hostname, sizeof q._hostname, "web01");
        snprintf(q._agentId, sizeof q._agentId, "agent-1");
        if (readSaying(q, conf).code != 0) continue;
        std::string kept;
        if (std::string(r.key) == "AUTH") {
            q.setAuth(q._authValue);
            char** list = q.authList();
            for (char** s = list; s && *s; s++) kept += std::string(*s) + ",";
            for (char** s = list; s && *s; s++) free(*s);
            free(list);
            EXPECT_NE(kept.find(",G-administrators,"), std::string::npos)
                << "the start goes on with the list cut to: ..."
                << kept.substr(kept.size() > 80 ? kept.size() - 80 : 0);
        } else {
            kept = prop(q, r.key);
            EXPECT_TRUE(kept == value) << "the start goes on with the value cut to " << kept.size() << ", ending in "
                                   << kept.substr(kept.size() > 40 ? kept.size() - 40 : 0);
        }
    }
}

}  // namespace

namespace {

// The configuration is what its file says: a variable the starter's environment happens to carry
// (a generic name like SERVERMODE or NOSETROOT) is not a setting the file left out.
class StartersEnvironment : public ConfigFile {};

TEST_F(StartersEnvironment, IsNotTakenAsConfiguration) {
    const char* rows[][2] = {
        {"NOSETROOT", "1"},
        {"SERVERMODE", "primary"},
        {"PAM_SERVICE", "other"},
        {"AUTHLOGIN", "x"},
        {"SERVES", "elsewhere.example"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r[0]);
        std::string conf = write("plain.conf", "INSTALLPATH=" + install + "\nAUTH=U-a\n");
        ASSERT_EQ(setenv(r[0], r[1], 1), 0);
        Qibrane q;
        int code = readSaying(q, conf).code;
        unsetenv(r[0]);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(prop(q, r[0]), "<none>") << "taken from the starter's environment";
    }
}

}  // namespace
