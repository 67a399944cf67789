/*
 * Exercises the operating system layer on the real kernel: prefixed path handling, file and tree
 * operations, host and network lookups, text helpers, the shared counter page, and process start
 * and stop. Most tests build a small tree in a TempDir, call a wrapper and then check the result
 * with plain system calls, so a wrapper is not judged by its own word. The prefix, the working
 * directory, _perfData and the hooks belong to the whole process, so a test that changes them in
 * place puts them back. Where a change cannot be undone or could end or block the process, the
 * body runs in a forked child through inChild, and its exit code says which check failed.
 */
#include "runtime/qibrane_os.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/waits.h"

namespace {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    // mkdtemp writes the final name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal. The directory is created with mode 0700.
    TempDir() {
        char tmpl[] = "/tmp/qib-os.XXXXXX";
        _path = mkdtemp(tmpl);
    }
    // rm does not follow symbolic links inside the tree, so links that tests plant go away without
    // touching their targets. A destructor cannot use the ASSERT macros, which return from the
    // function, hence ADD_FAILURE.
    ~TempDir() {
        std::string cmd = "rm -rf '" + _path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot clean " << _path;
    }
    const std::string& path() const { return _path; }
    std::string operator/(const std::string& rel) const { return _path + "/" + rel; }

private:
    std::string _path;
};

// The chroot prefix is process-wide; every test that sets it puts "none" back.
class PrefixGuard {
public:
    // An empty prefix means no prefix, so a table-driven test can build the guard for its
    // unprefixed rows too. Declared after a TempDir, the guard is destroyed first and the prefix
    // is gone before its directory is.
    explicit PrefixGuard(const std::string& prefix) { s_set_chroot_path(prefix.c_str()); }
    ~PrefixGuard() { s_set_chroot_path(""); }
};

// ASSERT_NE only returns from this helper; the calling test is marked as failed but runs on. An
// existing file is emptied first.
void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// lstat looks at the name itself, so a dangling link counts as existing. The tests for removed or
// refused links depend on that.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike exists. A failed stat gives 0, which callers can check for before they
// compare.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits at most ms, stretched for the machine, for the child and returns its wait status, or -1 when
// it did not end in time.
int waitChild(pid_t pid, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testwait::ms(ms));
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs, so the loop polls about every 5 ms. A
        // negative result, such as no such child, ends the wait at once.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child overran its time: it is killed, and the blocking wait then collects it so that no
    // zombie is left for later tests.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Runs body in a forked child and returns its exit code (-1 when it died or hung).
template <typename F>
int inChild(F body, int ms = 5000) {
    pid_t pid = fork();
    // _exit skips destructors and exit handlers, so the child does not delete the parent's
    // TempDir. Failures recorded by test macros in the child would be lost with it, so bodies
    // report through distinct return codes, of which only the low 8 bits survive.
    if (pid == 0) _exit(body());
    int status = waitChild(pid, ms);
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- chroot prefix

TEST(ChrootPrefix, PrefixIsJoinedByText) {
    // Of several leading slashes exactly one is dropped: "//etc/hosts" gives "/jail/etc/hosts" but
    // "///etc/hosts" keeps a double slash. A relative path gets the missing slash. Dot parts stay
    // in the text as they are; they are not resolved.
    struct Row {
        const char* path;
        const char* expected;  // NULL: the path itself comes back
    } rows[] = {
        {"/etc/hosts", "/jail/etc/hosts"},    {"//etc/hosts", "/jail/etc/hosts"},
        {"///etc/hosts", "/jail//etc/hosts"}, {"etc/hosts", "/jail/etc/hosts"},
        {"./etc/hosts", "/jail/./etc/hosts"}, {"a/../b", "/jail/a/../b"},
        {"/a/b/../c", "/jail/a/b/../c"},      {"/", "/jail/"},
    };
    char out[4096];
    for (const Row& r : rows) {
        const char* got = s_jail_path(out, sizeof(out), "/jail", r.path);
        if (r.expected == NULL) {
            EXPECT_EQ(got, r.path) << r.path;
        } else {
            ASSERT_NE(got, nullptr) << r.path;
            EXPECT_STREQ(got, r.expected) << r.path;
        }
    }
    // The std::string on the right makes these compare text and not pointers. NULL and "" both
    // mean no prefix, and then even a leading "/.." passes unjudged.
    EXPECT_EQ(s_jail_path(out, sizeof(out), NULL, "/etc/hosts"), std::string("/etc/hosts"));
    EXPECT_EQ(s_jail_path(out, sizeof(out), "", "/../etc/hosts"), std::string("/../etc/hosts"));
    EXPECT_EQ(s_jail_path(out, sizeof(out), NULL, "etc/hosts"), std::string("etc/hosts"));
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(s_jail_path(out, sizeof(out), "/jail", ""), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ChrootPrefix, SetAndGet) {
    // No prefix reads back as NULL, not as an empty string. This first check also relies on
    // earlier tests in the same process having cleared theirs.
    EXPECT_EQ(s_get_chroot_path(), nullptr);
    {
        PrefixGuard g("/jail");
        ASSERT_NE(s_get_chroot_path(), nullptr);
        EXPECT_STREQ(s_get_chroot_path(), "/jail");
        char out[64];
        EXPECT_STREQ(s_adjust_path(out, sizeof(out), "/x"), "/jail/x");
    }
    EXPECT_EQ(s_get_chroot_path(), nullptr);
    // The setter cuts where s_jail_path refuses: of 5000 characters 4095 are kept, which with the
    // terminator makes 4096 bytes.
    std::string longDir(5000, 'd');
    s_set_chroot_path(longDir.c_str());
    EXPECT_EQ(strlen(s_get_chroot_path()), 4095u);
    // No guard is in use here, so the prefix is cleared by hand.
    s_set_chroot_path("");
}

// s_stat picks the jailed, host or relative file as the prefix rules say; told apart by inode. Under
// a prefix a relative path never reaches the working directory.
TEST(ChrootPrefix, StatUsesPrefixForEveryPathWhenAsked) {
    TempDir jail, cwd;
    mkdir((jail / "etc").c_str(), 0755);
    writeFile(jail / "etc/hosts", "jailed\n");
    mkdir((cwd / "etc").c_str(), 0755);
    writeFile(cwd / "etc/hosts", "relative\n");
    // All three files share the name etc/hosts, so only the inode shows which one a call reached.
    // The check below stops the test on a machine without /etc/hosts, where host would be 0.
    ino_t jailed = inodeOf(jail / "etc/hosts"), host = inodeOf("/etc/hosts"),
          relative = inodeOf(cwd / "etc/hosts");
    ASSERT_NE(host, 0u);

    char oldCwd[4096];
    // The working directory is shared by the whole process and the temporary one is deleted at the
    // end, so the old one is kept to return to.
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    // Only a set prefix together with useChroot leads to the jailed file, and then for all three
    // spellings. If either is absent the path goes to the kernel as given: absolute ones reach the
    // host's file, the relative one reaches the working directory.
    struct Row {
        const char* path;
        bool usePrefix;
        bool useChroot;
        ino_t expected;
    } rows[] = {
        {"/etc/hosts", true, true, jailed}, {"//etc/hosts", true, true, jailed},
        {"etc/hosts", true, true, jailed},  {"/etc/hosts", true, false, host},
        {"//etc/hosts", true, false, host}, {"etc/hosts", true, false, relative},
        {"/etc/hosts", false, true, host},  {"etc/hosts", false, true, relative},
    };
    for (const Row& r : rows) {
        // A new guard for each row, so one row's prefix is cleared before the next is set.
        PrefixGuard g(r.usePrefix ? jail.path() : "");
        struct stat st;
        ASSERT_EQ(s_stat(r.path, &st, r.useChroot), 0) << r.path << " prefix " << r.usePrefix;
        EXPECT_EQ(st.st_ino, r.expected)
            << r.path << " prefix " << r.usePrefix << " useChroot " << r.useChroot;
    }
    EXPECT_EQ(chdir(oldCwd), 0);
}

TEST(ChrootPrefix, EscapeAboveThePrefixIsRefused) {
    // The results match a running depth that must not fall below zero: "/a/../../secret" goes 1,
    // 0, -1 and is refused, while "/a/b/../../c" goes 1, 2, 1, 0, 1 and passes. Empty and "."
    // parts do not count, and "..a" and "..." are ordinary names.
    struct Row {
        const char* path;
        bool refused;
    } rows[] = {
        {"/..", true},          {"/../secret", true},    {"/a/../../secret", true},
        {"//..//secret", true}, {"/./../secret", true},  {"/a/b/../../../secret", true},
        {"/a/../b", false},     {"/a/b/../../c", false}, {"/..a", false},
        {"/...", false},        {"/a/..", false},        {"/./a/./", false},
        {"..", true},           {"../secret", true},     {"a/../../secret", true},
        {"./../secret", true},  {"a/..", false},         {"..a/b", false},
    };
    char out[4096];
    for (const Row& r : rows) {
        errno = 0;
        const char* got = s_jail_path(out, sizeof(out), "/jail", r.path);
        if (r.refused) {
            EXPECT_EQ(got, nullptr) << r.path;
            EXPECT_EQ(errno, EACCES) << r.path;
        } else {
            EXPECT_NE(got, nullptr) << r.path;
        }
    }
}

TEST(ChrootPrefix, TooLongIsRefusedNotCut) {
    // The joined path has 5 + 1 + 4090 = 4096 characters, so with its terminator it is one byte
    // too long for out.
    std::string path = "/" + std::string(4090, 'x');
    char out[4096];
    errno = 0;
    EXPECT_EQ(s_jail_path(out, sizeof(out), "/jail", path.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // "/jail/abcd" has 10 characters and needs 11 bytes: size 10 is refused, size 11 just fits.
    EXPECT_EQ(s_jail_path(out, 10, "/jail", "/abcd"), nullptr);
    EXPECT_STREQ(s_jail_path(out, 11, "/jail", "/abcd"), "/jail/abcd");
}

// Every prefixed wrapper refuses the climb with EACCES and leaves the file outside alone.
TEST(ChrootPrefix, WrappersRefuseEscape) {
    TempDir top;
    std::string jail = top / "jail";
    mkdir(jail.c_str(), 0755);
    writeFile(top / "secret", "outside\n");
    mkdir((jail + "/in").c_str(), 0755);
    writeFile(jail + "/in/f", "inside\n");
    PrefixGuard g(jail);
    LogCapture cap;
    // Joined as plain text this names top/secret, a file that exists. A wrapper that failed to
    // refuse would therefore succeed and be noticed, instead of failing with a harmless "not
    // found".
    const char* esc = "/../secret";
    struct stat st;

    errno = 0;
    EXPECT_EQ(s_stat(esc, &st, true), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(s_lstat(esc, &st, true), -1);
    EXPECT_EQ(errno, EACCES);
    errno = 0;
    EXPECT_EQ(s_open(esc, O_RDONLY, 0, true), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(s_fopen(esc, "r"), nullptr);
    EXPECT_EQ(s_opendir("/in/../..", true), nullptr);
    EXPECT_EQ(s_access(esc, F_OK), -1);
    // This is the five-argument form, which answers true or false from the mode bits and the given
    // ids. The two-argument form above returns 0 or -1 like the system call.
    EXPECT_FALSE(s_access(esc, 4, 0, 0, nullptr));
    EXPECT_EQ(s_mkdir("/../made", 0755), -1);
    EXPECT_EQ(s_chmod(esc, 0777), -1);
    EXPECT_EQ(s_chown(esc, 1, 1), -1);
    // Both ends of a rename are judged, so the climb is tried once as the source and once as the
    // destination.
    EXPECT_EQ(s_rename(esc, "/in/stolen"), -1);
    EXPECT_EQ(s_rename("/in/f", "/../f"), -1);
    EXPECT_EQ(s_setTLM(esc, 0), -1);
    EXPECT_EQ(s_symlink("/in/f", "/../lnk"), -1);
    // For a hard link the target is judged as well, since the new name inside would be the outside
    // file itself.
    EXPECT_EQ(s_link("/../secret", "/in/lnk"), -1);
    // The tree walkers return codes of their own instead of -1. 23 covers a refused climb as well
    // as a permission error; a path that does not exist gives 15.
    EXPECT_EQ(s_remove_path(esc), 23);
    EXPECT_EQ(s_chown_recursively("/in/../../secret", 1, 1), 23);

    // Return values alone do not prove that nothing happened before the refusal, so the files are
    // looked at directly.
    EXPECT_TRUE(exists(top / "secret"));
    EXPECT_TRUE(exists(jail + "/in/f"));
    EXPECT_FALSE(exists(top / "made"));
    EXPECT_FALSE(exists(top / "f"));
    EXPECT_FALSE(exists(top / "lnk"));
    EXPECT_FALSE(exists(jail + "/in/lnk"));
    ASSERT_EQ(stat((top / "secret").c_str(), &st), 0);
    // s_chmod above asked for 0777; a different mode shows that the request never reached the
    // outside file.
    EXPECT_NE(st.st_mode & 0777, 0777u);

    // A climb that stays inside is passed through unchanged.
    EXPECT_EQ(s_stat("/in/../in/f", &st, true), 0);
    // Without useChroot nothing is prefixed and nothing is judged.
    std::string plain = jail + "/../secret";
    EXPECT_EQ(s_stat(plain.c_str(), &st, false), 0);
}

// Relative paths under a prefix act inside the jail, never on the same names in the working directory.
TEST(ChrootPrefix, RelativePathsStayInsideTheJail) {
    TempDir jail, cwd;
    // Both directories hold the same names, so a call that went to the wrong one would still
    // return success. Only the checks at the end tell the two apart.
    for (const TempDir* d : {&jail, &cwd}) {
        mkdir((*d / "tree").c_str(), 0755);
        writeFile(*d / "tree/f", "x\n");
        writeFile(*d / "file", "x\n");
    }
    // The mode writeFile leaves depends on the umask. Fixing it at 0644 makes it certain that a
    // stray s_chmod to 0600 would show.
    ASSERT_EQ(chmod((cwd / "file").c_str(), 0644), 0);
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    {
        PrefixGuard g(jail.path());
        LogCapture cap;
        EXPECT_EQ(s_mkdir("made", 0755), 0);
        int fd = s_open("opened", O_WRONLY | O_CREAT, 0600, true);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        FILE* f = s_fopen("fopened", "w");
        EXPECT_NE(f, nullptr);
        if (f) fclose(f);
        EXPECT_EQ(s_chmod("file", 0600), 0);
        EXPECT_EQ(s_rename("file", "renamed"), 0);
        EXPECT_EQ(s_remove_path("tree"), 0);
        // The climb is refused for a relative path too, and with the same code 23 as for an
        // absolute one.
        EXPECT_EQ(s_remove_path("../tree"), 23);
    }
    // Return before cwd is removed, or later tests would run in a deleted directory.
    EXPECT_EQ(chdir(oldCwd), 0);
    for (const char* name : {"made", "opened", "fopened", "renamed"}) {
        EXPECT_TRUE(exists(jail / name)) << name;
        EXPECT_FALSE(exists(cwd / name)) << name;
    }
    EXPECT_FALSE(exists(jail / "tree"));
    EXPECT_TRUE(exists(cwd / "tree/f"));
    EXPECT_TRUE(exists(cwd / "file"));
    struct stat st;
    ASSERT_EQ(stat((cwd / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ChrootPrefix, ChrootConfLookup) {
    TempDir base;
    mkdir((base / "security").c_str(), 0755);
    // A name of 80 characters has a mapping in the file, yet the lookup below is expected to fail:
    // over-long names do not match.
    std::string longName(80, 'n');
    std::string longLine = "# " + std::string(1100, 'x') + "dave:/evil\n";
    // Blanks before the name and after the colon are dropped, but a blank at the end stays, so
    // carol maps to "/jail/carol " with the space. Lines that begin with "#" or "/" and lines
    // without a colon give no mapping.
    writeFile(base / "security/chroot.conf",
              "  # comment: /nothing\n"
              "/abs:/skipped\n"
              "\n"
              "alice: /jail/alice\n"
              "\tcarol:\t /jail/carol \n" +
                  longLine + longName + ":/toolong\n" + "noColon\n" +
                  "alice:/second\n"
                  "bob:/jail/bob");
    struct Row {
        const char* name;
        int rc;
        const char* path;
    } rows[] = {
        {"alice", 0, "/jail/alice"},  // the first mapping wins
        {"carol", 0, "/jail/carol "},
        {"bob", 0, "/jail/bob"},  // last line without a newline
        {"dave", -1, ""},         // the tail of an over-long line is not a mapping
        {"/abs", -1, ""},
        {"# comment", -1, ""},
        {"noColon", -1, ""},
        {"nobody", -1, ""},
    };
    for (const Row& r : rows) {
        char out[1024] = "";
        EXPECT_EQ(s_getchroot(out, sizeof(out), base.path().c_str(), r.name), r.rc) << r.name;
        // The path is compared only after success, so the empty paths in the -1 rows are fillers
        // and say nothing about what is left in out.
        if (r.rc == 0) {
            EXPECT_STREQ(out, r.path) << r.name;
        }
    }
    char out[1024];
    EXPECT_EQ(s_getchroot(out, sizeof(out), base.path().c_str(), longName.c_str()), -1);
    // A value that does not fit is cut and still returns 0: "/jail/alice" in 5 bytes becomes
    // "/jai" and the terminator. The caller cannot tell this from the return value.
    char small[5];
    EXPECT_EQ(s_getchroot(small, sizeof(small), base.path().c_str(), "alice"), 0);
    EXPECT_STREQ(small, "/jai");
    // A missing configuration file gives the same -1 as a name without a mapping.
    EXPECT_EQ(s_getchroot(out, sizeof(out), (base / "none").c_str(), "alice"), -1);
}

// ---------------------------------------------------------------- file wrappers

TEST(FileWrappers, PrefixedCallsReachTheJail) {
    TempDir jail;
    PrefixGuard g(jail.path());
    EXPECT_EQ(s_mkdir("/d", 0700), 0);
    EXPECT_TRUE(exists(jail / "d"));
    FILE* f = s_fopen("/d/a", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The doubled slash in the destination checks that both arguments are joined by the same rule.
    EXPECT_EQ(s_rename("/d/a", "//d/b"), 0);
    EXPECT_TRUE(exists(jail / "d/b"));
    EXPECT_EQ(s_chmod("/d/b", 0640), 0);
    struct stat st;
    ASSERT_EQ(s_stat("/d/b", &st, true), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(s_access("/d/b", R_OK), 0);
    // Giving a file to the owner and group it already has is allowed without root, so this runs
    // for any user.
    EXPECT_EQ(s_chown("/d/b", (int)geteuid(), (int)getegid()), 0);
    int fd = s_open("/d/b", O_RDONLY, 0, true);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    errno = 0;
    EXPECT_EQ(s_open("/d/missing", O_RDONLY, 0, true), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileWrappers, ReaddirCopiesEveryEntry) {
    TempDir dir;
    // 255 bytes is the longest file name Linux allows and just fits d_name with its terminator.
    // "." and ".." are expected back too. A set is used because the directory order is not
    // defined.
    std::set<std::string> want = {".", "..", "one", std::string(255, 'L')};
    for (const std::string& n : want) {
        if (n != "." && n != "..") writeFile(dir / n, "x");
    }
    DIR* d = s_opendir(dir.path().c_str(), false);
    ASSERT_NE(d, nullptr);
    std::set<std::string> seen;
    struct dirent entry;
    // Starts as a non-null junk pointer so that the checks prove the function stores into it, both
    // for an entry and at the end.
    struct dirent* result = reinterpret_cast<struct dirent*>(1);
    int rc;
    while ((rc = s_readdir_r(d, &entry, &result)) == 0 && result != NULL) {
        EXPECT_EQ(result, &entry);
        seen.insert(entry.d_name);
    }
    // The end of the directory is return code 0 with result NULL. A nonzero code would mean a read
    // error, so both are checked.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result, nullptr);
    closedir(d);
    EXPECT_EQ(seen, want);
}

TEST(FileWrappers, PermissionTestByModeBits) {
    TempDir dir;
    std::string file = dir / "f";
    writeFile(file, "x");
    int owner = (int)geteuid(), group = (int)getegid();
    if (geteuid() == 0) {
        // Ids that are neither root nor the list terminator, so every row means what it says.
        owner = 4141;
        group = 4242;
        ASSERT_EQ(chown(file.c_str(), owner, group), 0);
    }
    // Both ids are moved by 1000 so that they cannot equal the file's own owner or group.
    int stranger = owner + 1000, otherGroup = group + 1000;
    int inGroups[] = {7, group, 0};
    int afterEnd[] = {7, 0, group, 0};
    // The owner, group and other bits are alternatives here, unlike in the kernel, which applies
    // only the first class that fits. Mode 0460 with ask 6 shows it: the owner bits give 4, which
    // is not enough, but the caller is in the group, whose 6 grants it. With 0440 neither does.
    struct Row {
        int fileMode;
        int ask;
        int uid;
        int gid;
        const int* groups;
        bool expected;
    } rows[] = {
        {0604, 4, stranger, otherGroup, nullptr, true},  // others may read
        {0600, 4, stranger, otherGroup, nullptr, false},
        {0600, 4, owner, otherGroup, nullptr, true},  // owner bits
        {0600, 1, owner, otherGroup, nullptr, false},
        {0640, 4, stranger, group, nullptr, true},         // group by gid
        {0640, 4, stranger, otherGroup, inGroups, true},   // group by list
        {0640, 4, stranger, otherGroup, afterEnd, false},  // the list ends at 0
        {0640, 2, stranger, group, nullptr, false},
        {0460, 6, owner, group, nullptr, true},  // owner bits fail, group bits hold
        {0440, 6, owner, group, nullptr, false},
        {0000, 1, 0, otherGroup, nullptr, true},         // root may always execute
        {0000, 4, 0, otherGroup, nullptr, false},        // but reads by the bits
        {0000, 0, stranger, otherGroup, nullptr, true},  // nothing asked
    };
    for (const Row& r : rows) {
        ASSERT_EQ(chmod(file.c_str(), r.fileMode), 0);
        EXPECT_EQ(s_access(file.c_str(), r.ask, r.uid, r.gid, r.groups), r.expected)
            << std::oct << "mode 0" << r.fileMode << " ask " << r.ask << std::dec << " uid " << r.uid;
    }
    // Asking for nothing succeeds on an existing file even with mode 0000, but a missing file is
    // refused all the same.
    EXPECT_FALSE(s_access((dir / "missing").c_str(), 0, owner, group, nullptr));
    chmod(file.c_str(), 0604);
    PrefixGuard g(dir.path());
    EXPECT_TRUE(s_access("/f", 4, stranger, otherGroup, nullptr));
    EXPECT_FALSE(s_access(file.c_str(), 4, stranger, otherGroup, nullptr));  // now looked up inside the jail
}

TEST(FileWrappers, SetTLMSetsModificationKeepsAccessTime) {
    TempDir dir;
    writeFile(dir / "f", "x");
    // Entry 0 is the access time, entry 1 the modification time. 250000 microseconds must come
    // back below as 250000000 nanoseconds, which shows the fraction is kept too.
    struct timeval tv[2] = {{1000000000, 250000}, {1000000000, 0}};
    ASSERT_EQ(utimes((dir / "f").c_str(), tv), 0);
    // Milliseconds are split into seconds and nanoseconds: 1234567890123 gives 1234567890 s and
    // 123 ms, which is 123000000 ns. 999 checks a time below one second.
    struct Row {
        long long ms;
        long long sec;
        long nsec;
    } rows[] = {{1234567890123LL, 1234567890, 123000000}, {5000, 5, 0}, {999, 0, 999000000}};
    PrefixGuard g(dir.path());
    for (const Row& r : rows) {
        ASSERT_EQ(s_setTLM("/f", r.ms), 0);
        struct stat st;
        ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, r.sec) << r.ms;
        EXPECT_EQ(st.st_mtim.tv_nsec, r.nsec) << r.ms;
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
        // s_fixFileTime turns the stored time back into milliseconds, so the pair must give back
        // the value that was set.
        EXPECT_EQ(s_fixFileTime(&st.st_mtim), r.ms);
    }
    EXPECT_EQ(s_setTLM("/missing", 1), -1);
}

TEST(FileWrappers, LinksTestTheTargetAndPrefixTheLink) {
    TempDir jail;
    writeFile(jail / "target", "t");
    PrefixGuard g(jail.path());
    LogCapture cap;
    EXPECT_EQ(s_symlink("/target", "/sym"), 0);
    char buf[256];
    // readlink does not terminate the text, so one byte of buf is held back for the zero added
    // below.
    ssize_t n = readlink((jail / "sym").c_str(), buf, sizeof(buf) - 1);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_STREQ(buf, "/target");  // stored as given
    EXPECT_EQ(s_link("/target", "/hard"), 0);
    // Equal inodes prove that the hard link joins the two jailed names, so both arguments were
    // prefixed.
    EXPECT_EQ(inodeOf(jail / "hard"), inodeOf(jail / "target"));

    // The target is tested before the link is made, so a missing target leaves no dangling link.
    // The message shows the path as the caller gave it, without the prefix.
    EXPECT_EQ(s_symlink("/nope", "/sym2"), -1);
    EXPECT_TRUE(cap.contains("Unable to stat(/nope) target for link")) << cap.text();
    EXPECT_TRUE(cap.contains("No such file or directory")) << cap.text();
    EXPECT_FALSE(exists(jail / "sym2"));
    // Here the target exists but the link name is taken, so the failure comes from making the link
    // and carries the other message.
    EXPECT_EQ(s_link("/target", "/hard"), -1);
    EXPECT_TRUE(cap.contains("Unable to create link target: /target link: /hard")) << cap.text();
}

// ---------------------------------------------------------------- tree walks

TEST(TreeWalk, RemovePathRemovesTreeButNotWhatLinksPointAt) {
    TempDir top;
    std::string outside = top / "outside";
    mkdir(outside.c_str(), 0755);
    writeFile(outside + "/keep", "k");
    std::string tree = top / "tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/a").c_str(), 0700);
    mkdir((tree + "/a/b").c_str(), 0700);
    writeFile(tree + "/a/b/f", "f");
    writeFile(tree + "/g", "g");
    // Two links at different depths: one leads to a directory with a file to keep, the other to
    // nothing. The walk has to unlink the links themselves; entering the first would delete keep,
    // and insisting on the target of the second would fail.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/ln").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

    PrefixGuard g(top.path());
    EXPECT_EQ(s_remove_path("/tree"), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/keep"));

    // The top path may also be a plain file, not only a directory.
    writeFile(top / "single", "s");
    EXPECT_EQ(s_remove_path("//single"), 0);
    EXPECT_FALSE(exists(top / "single"));
}

TEST(TreeWalk, RemovePathOfMissingPathIs15WithSystemText) {
    TempDir top;
    LogCapture cap;
    std::string missing = top / "missing";
    EXPECT_EQ(s_remove_path(missing.c_str()), 15);
    EXPECT_TRUE(cap.contains("Unable to open directory " + missing)) << cap.text();
    // The log line carries the error number next to its text; ENOENT is 2 on Linux.
    EXPECT_TRUE(cap.contains("2 No such file or directory")) << cap.text();
}

// A permission error (EACCES as well as EPERM) is 23 and names the file it could not unlink.
TEST(TreeWalk, RemovePathPermissionErrorIs23) {
    TempDir top;
    // mkdtemp made this directory 0700. A child that has given up root must be able to pass
    // through it, or it would fail here and not at the locked directory.
    chmod(top.path().c_str(), 0755);
    std::string dir = top / "locked";
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/f", "f");
    // Unlinking needs write permission on the directory, not on the file, so this alone blocks the
    // removal.
    chmod(dir.c_str(), 0555);
    // The child may run unprivileged, so its log file is made writable for it.
    std::string logPath = top / "log";
    writeFile(logPath, "");
    chmod(logPath.c_str(), 0666);
    int code = inChild([&] {
        // Root is not bound by directory permissions, so the child gives it up. The group goes
        // first, because after setuid the process may no longer change it. 99 marks a failed
        // switch.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
        setLog(logPath.c_str());
        return s_remove_path((dir + "/f").c_str());
    });
    // Write permission is given back, since otherwise an unprivileged run could not clean up the
    // TempDir.
    chmod(dir.c_str(), 0755);
    if (geteuid() == 0) chmod(top.path().c_str(), 0700);
    EXPECT_EQ(code, 23);
    EXPECT_TRUE(exists(dir + "/f"));
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("Unable to unlink (remove) file: " + dir + "/f"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("Permission denied"), std::string::npos) << ss.str();
}

TEST(TreeWalk, ChownRecursivelyDoesNotFollowLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir top;
    std::string outside = top / "outside";
    writeFile(outside, "o");
    std::string outsideDir = top / "outdir";
    mkdir(outsideDir.c_str(), 0755);
    std::string tree = top / "tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/d").c_str(), 0755);
    writeFile(tree + "/d/inner", "i");
    writeFile(tree + "/f", "f");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/ln").c_str()), 0);
    ASSERT_EQ(symlink(outsideDir.c_str(), (tree + "/d/lndir").c_str()), 0);

    PrefixGuard g(top.path());
    ASSERT_EQ(s_chown_recursively("/tree", 12345, 12346), 0);
    // The empty string checks the top directory itself. lstat shows that the two links changed
    // owner, while the stat calls below show that their targets did not.
    for (const char* rel : {"", "/d", "/d/inner", "/f", "/ln", "/d/lndir"}) {
        struct stat st;
        ASSERT_EQ(lstat((tree + rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_uid, 12345u) << rel;
        EXPECT_EQ(st.st_gid, 12346u) << rel;
    }
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(outsideDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // A link given as the top is changed itself, not what it points at.
    ASSERT_EQ(s_chown_recursively("/tree/ln", 777, 778), 0);
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    LogCapture cap;
    EXPECT_EQ(s_chown_recursively("/missing", 1, 1), 15);
    EXPECT_EQ(cap.text(), "");  // a failing lstat is not logged
}

// A chain of depth directories named "d" below dir, with a file at the bottom.
void makeDeepTree(const std::string& dir, int depth) {
    // Each level is made relative to its open parent, so no long path is needed. The parent is
    // closed as soon as the child is open, which keeps at most two descriptors in use here at any
    // depth.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; i++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    int f = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(f, 0);
    close(f);
    close(fd);
}

// Depth costs neither stack nor descriptors: 2,000 levels with a limit of 40 open descriptors.
TEST(TreeWalk, DeepTreeNeedsFewDescriptors) {
    TempDir top;
    std::string tree = top / "tree";
    mkdir(tree.c_str(), 0755);
    makeDeepTree(tree, 2000);
    int code = inChild(
        [&] {
            setLog("/dev/null");
            // Lowered in the child only; the test process keeps its own limit. With 2000 levels, a
            // walk that held one descriptor per level would run out long before the bottom.
            struct rlimit rl = {40, 40};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 98;
            // The owner is set to what it already is, so the walk visits the whole tree without
            // needing root.
            int rc = s_chown_recursively(tree.c_str(), (int)geteuid(), (int)getegid());
            // Adding 10 separates a failed chown from a failed removal: chown's 15 comes out as
            // 25, while 15 itself means the removal failed.
            if (rc != 0) return 10 + rc;
            return s_remove_path(tree.c_str());
        },
        60000);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(exists(tree));
}

// While a walk is inside tree/a, a is moved away and a link to a directory outside, holding files of
// the same names, takes its place. The walk carries on in the moved directory; nothing outside the
// tree loses a file or changes owner.
TEST(TreeWalk, DirectorySwappedForALinkDuringTheWalkIsNeverFollowed) {
    // Many entries keep the walk inside the directory long enough for the other thread to make the
    // swap.
    const int kFiles = 3000;
    for (bool removing : {true, false}) {
        if (!removing && geteuid() != 0) continue;  // changing owners needs root
        SCOPED_TRACE(removing ? "remove" : "chown");
        // A busy machine may delay the swap past the end of the walk; such a round proves nothing
        // and is run again.
        bool swappedDuringWalk = false;
        for (int round = 0; round < 3 && !swappedDuringWalk; round++) {
            TempDir top;
            std::string outside = top / "outside", tree = top / "tree", a = tree + "/a";
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
            // Both directories hold the same names, f0 to f2999. If the walk went through the
            // planted link, each name it tried would exist outside and the harm would show.
            for (const std::string& dir : {outside, a}) {
                for (int i = 0; i < kFiles; i++) {
                    int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
                    ASSERT_GE(fd, 0);
                    close(fd);
                }
            }
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            // The watch is set after the files are created, so creation does not trigger it. The
            // first deletion or attribute change is then the sign that the walk has reached this
            // directory.
            ASSERT_GE(inotify_add_watch(watch, a.c_str(), removing ? IN_DELETE : IN_ATTRIB), 0);
            std::atomic<bool> walking{true}, swapped{false};
            std::thread swapper([&] {
                struct pollfd p = {watch, POLLIN, 0};
                // Without an event in time the thread gives up and swapped stays false, so the
                // join below cannot wait forever.
                if (poll(&p, 1, testwait::ms(30000)) != 1) return;
                // The real directory is moved away first, since the link needs its name. swapped
                // takes the value of walking after both steps, so it is true only if the walk had
                // not yet returned.
                if (rename(a.c_str(), (tree + "/moved").c_str()) == 0 &&
                    symlink(outside.c_str(), a.c_str()) == 0)
                    swapped = walking.load();
            });
            {
                LogCapture cap;
                if (removing) {
                    // The return code is left unchecked, because the swap may well make the walk
                    // report an error. What counts is the state of the outside directory.
                    s_remove_path(tree.c_str());
                } else {
                    s_chown_recursively(tree.c_str(), 4242, 4242);
                }
            }
            // Cleared before the join, so that a swap finishing after the walk is recorded as too
            // late.
            walking = false;
            swapper.join();
            // Closed only after the join, because the thread polls this descriptor.
            close(watch);
            swappedDuringWalk = swapped;
            int kept = 0;
            for (int i = 0; i < kFiles; i++) {
                struct stat st;
                // A file counts as kept only if it still exists and still has this user as owner,
                // so one count covers both removal and chown.
                if (lstat((outside + "/f" + std::to_string(i)).c_str(), &st) == 0 && st.st_uid == geteuid())
                    kept++;
            }
            EXPECT_EQ(kept, kFiles);
        }
        // Three rounds without a swap in time fail the test, so it cannot pass without having
        // tried the case.
        EXPECT_TRUE(swappedDuringWalk);
    }
}

// ---------------------------------------------------------------- host facts

TEST(HostFacts, HostNameIsLowerCaseAndBounded) {
    char sys[256];
    ASSERT_EQ(gethostname(sys, sizeof(sys)), 0);
    char name[256];
    ASSERT_EQ(s_gethostname(name, sizeof(name)), 0);
    ASSERT_EQ(strlen(name), strlen(sys));
    // tolower is defined only for unsigned char values and EOF, hence the cast for bytes that may
    // be negative.
    for (size_t i = 0; sys[i]; i++) EXPECT_EQ(name[i], (char)tolower((unsigned char)sys[i]));
    char small[3] = {'z', 'z', 'z'};
    ASSERT_EQ(s_gethostname(small, sizeof(small)), 0);
    // A buffer of 3 holds two characters and the terminator, and a cut name still returns 0. The
    // min covers a host whose name is shorter than that.
    EXPECT_EQ(strlen(small), std::min<size_t>(2, strlen(sys)));
}

TEST(HostFacts, OsInfo) {
    char sysname[S_OS_INFO_LEN], release[S_OS_INFO_LEN], version[S_OS_INFO_LEN], machine[S_OS_INFO_LEN];
    // Starts as "junk" so that the empty string expected below proves the function wrote it.
    char distribution[S_OS_INFO_LEN] = "junk", model[S_OS_MODEL_LEN];
    unsigned long memory = 0;
    long uptime = -1;
    int cpus = 0;
    s_get_os_info(sysname, release, version, machine, distribution, &memory, &uptime, model, &cpus);
    EXPECT_STREQ(sysname, "Linux");
    EXPECT_GT(strlen(release), 0u);
    EXPECT_GT(strlen(machine), 0u);
    EXPECT_STREQ(distribution, "");
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    // sysinfo counts memory in units of mem_unit bytes, so the product is in bytes, as memory is.
    // The tolerances allow for the two readings being taken one after the other.
    double total = (double)si.totalram * si.mem_unit;
    EXPECT_NEAR((double)memory, total, total * 0.01);
    EXPECT_NEAR((double)uptime, (double)si.uptime, 5.0);
    EXPECT_GE(cpus, 1);
    EXPECT_LT(strlen(model), (size_t)S_OS_MODEL_LEN);
    // Every output is optional.
    s_get_os_info(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
}

TEST(HostFacts, FsOkTypes) {
    // Names must match in full: "nfs" is accepted and "nfs4" is not. A NULL type is allowed as
    // input and answers false.
    struct Row {
        const char* type;
        bool ok;
    } rows[] = {{"ext4", true},  {"ext2", true}, {"hfs", true},    {"hfsplus", true}, {"nfs", true},
                {"nfs4", false}, {"xfs", false}, {"tmpfs", false}, {"", false},       {NULL, false}};
    for (const Row& r : rows) EXPECT_EQ(s_fsOk(r.type), r.ok) << (r.type ? r.type : "(null)");
}

TEST(HostFacts, GetfsstatMatchesMountTable) {
    size_t expected = 0;
    FILE* m = fopen("/proc/self/mounts", "r");
    ASSERT_NE(m, nullptr);
    char dev[4096], dir[4096], type[256];
    // The last part of the format skips the rest of the line and is not counted, so a full line
    // gives 3. Blanks inside a path do not split it, because the kernel writes them as octal
    // escapes.
    while (fscanf(m, "%4095s %4095s %255s %*[^\n]", dev, dir, type) == 3) {
        if (s_fsOk(type)) expected++;
    }
    fclose(m);

    QibFsEntry* list = s_getfsstat();
    size_t count = 0;
    for (QibFsEntry* e = list; e; e = e->next, count++) {
        ASSERT_NE(e->device, nullptr);
        ASSERT_NE(e->mountPoint, nullptr);
        ASSERT_NE(e->typeName, nullptr);
        EXPECT_EQ(e->spare, nullptr);
        EXPECT_TRUE(s_fsOk(e->typeName)) << e->typeName;
        EXPECT_EQ(e->mountPoint[0], '/');
        EXPECT_GT(e->totalKb, 0u) << e->mountPoint;
        EXPECT_LE(e->freeKb, e->totalKb);
        // A file system may hold back blocks for root, so what is available to users can be less
        // than what is free, never more.
        EXPECT_LE(e->availKb, e->freeKb);
        EXPECT_EQ(e->availFiles, e->freeFiles);
    }
    // The same s_fsOk filter is used on both sides, so this checks that no mount is lost or added,
    // not the filter itself. On a machine with no accepted type both counts are 0 and the loop
    // checks nothing.
    EXPECT_EQ(count, expected);
    s_free_fsstat(list);
    // Freeing an empty list, which is NULL, has to be allowed.
    s_free_fsstat(NULL);
}

// ---------------------------------------------------------------- network helpers

TEST(Network, HostLookupFillsCallersBuffer) {
    struct hostent he;
    struct hostent* result = nullptr;
    char buf[1024];
    int err = -1;
    // A numeric address needs no name service, so this part does not depend on the network setup.
    ASSERT_EQ(s_gethostbyname("127.0.0.2", &he, buf, sizeof(buf), &result, &err), 0);
    ASSERT_EQ(result, &he);
    EXPECT_EQ(he.h_addrtype, AF_INET);
    EXPECT_EQ(he.h_length, 4);
    ASSERT_NE(he.h_addr_list[0], nullptr);
    EXPECT_EQ(he.h_addr_list[1], nullptr);
    EXPECT_EQ(he.h_aliases[0], nullptr);
    uint32_t addr;
    // The address is four bytes in network order with no promise of alignment, so it is copied
    // out. s_inet_ntoa takes it in that same order.
    memcpy(&addr, he.h_addr_list[0], 4);
    char text[16];
    s_inet_ntoa(text, sizeof(text), addr);
    EXPECT_STREQ(text, "127.0.0.2");
    // Everything it points at lies in buf.
    for (char* p : {he.h_name, (char*)he.h_aliases, (char*)he.h_addr_list, he.h_addr_list[0]}) {
        EXPECT_TRUE(p >= buf && p < buf + sizeof(buf));
    }

    ASSERT_EQ(s_gethostbyname("localhost", &he, buf, sizeof(buf), &result, &err), 0);
    bool loopback = false;
    // A name may have several addresses, so one match is enough. memcmp is needed because the
    // address contains zero bytes, at which a string comparison would stop.
    for (char** a = he.h_addr_list; *a; a++) loopback |= memcmp(*a, "\x7f\0\0\x01", 4) == 0;
    EXPECT_TRUE(loopback);

    errno = 0;
    // Eight bytes cannot hold the answer. NETDB_INTERNAL tells the caller to look in errno, and
    // ERANGE there says that a larger buffer is needed; result is reset to NULL.
    EXPECT_EQ(s_gethostbyname("127.0.0.2", &he, buf, 8, &result, &err), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(err, NETDB_INTERNAL);
}

TEST(Network, ServiceLookup) {
    struct servent se;
    struct servent* result = nullptr;
    char buf[1024];
    if (s_getservbyname("ssh", "tcp", &se, buf, sizeof(buf), &result) != 0)
        GTEST_SKIP() << "no services database here";
    ASSERT_EQ(result, &se);
    // s_port is an int that holds a 16-bit port in network order, so it is narrowed before ntohs.
    EXPECT_EQ(ntohs((uint16_t)se.s_port), 22);
    EXPECT_EQ(s_getservbyname("no-such-service-qib", "tcp", &se, buf, sizeof(buf), &result), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(s_getservbyname("ssh", "tcp", &se, buf, 4, &result), -1);
    EXPECT_EQ(result, nullptr);
}

TEST(Network, DottedQuadIsBoundedAndSocketHelpers) {
    char out[16];
    // 0xC0 is 192, 0xA8 is 168, 0x0A is 10 and 0x01 is 1. htonl puts the bytes in the network
    // order the function expects.
    uint32_t addr = htonl(0xC0A80A01);
    EXPECT_EQ(s_inet_ntoa(out, sizeof(out), addr), 0);
    EXPECT_STREQ(out, "192.168.10.1");
    char small[5];
    s_inet_ntoa(small, sizeof(small), addr);
    EXPECT_STREQ(small, "192.");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s_setnonblocking(fds[0]), 0);
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    char c;
    // The pipe is empty and its write end is open, so a blocking read would hang here. Nothing may
    // come between this read and the next line, which asks for the error it left.
    EXPECT_EQ(read(fds[0], &c, 1), -1);
    EXPECT_EQ(s_getSocketErrno(), EAGAIN);
    close(fds[0]);
    close(fds[1]);
}

// ---------------------------------------------------------------- text, numbers, hashes

TEST(Numbers, FormatNumberGroupsOfThree) {
    // -999 checks that no comma follows the sign. LLONG_MIN has no positive counterpart in long
    // long, so simply negating the number would not do.
    struct Row {
        long long n;
        const char* text;
    } rows[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {-1234, "-1,234"},
        {-999, "-999"},
        {LLONG_MAX, "9,223,372,036,854,775,807"},
        {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const Row& r : rows) {
        // The longest case, LLONG_MIN, has 19 digits, 6 commas and a sign; with the terminator
        // that is exactly 27 bytes.
        char out[27];
        s_format_number(out, sizeof(out), r.n);
        EXPECT_STREQ(out, r.text) << r.n;
    }
    char small[4];
    s_format_number(small, sizeof(small), 1234567);
    EXPECT_STREQ(small, "1,2");
}

TEST(Numbers, TrimNumeric) {
    // Zeros are removed only after a decimal point, and one digit stays behind it: "2.000" becomes
    // "2.0", while "10" keeps its zero. "2." and "inf" have nothing to remove and come back
    // unchanged.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"3.14000", "3.14"}, {"10", "10"},         {"1.500", "1.5"},      {"2.000", "2.0"}, {"2.", "2."},
        {"0.0", "0.0"},      {"100.100", "100.1"}, {"-0.000000", "-0.0"}, {"", ""},         {"1.05", "1.05"},
        {"inf", "inf"},
    };
    for (const Row& r : rows) {
        char buf[32];
        // trimNumeric shortens the text in place, so it gets a writable copy and not the literal.
        snprintf(buf, sizeof(buf), "%s", r.in);
        trimNumeric(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
}

TEST(Numbers, HashesWrapIn64Bits) {
    // In the djb2 column each step is the old value times 33 plus the byte: "a" gives 5381 * 33 +
    // 97 = 177670. The byte 0xe9 counts as -23, giving 177550. In both columns these two rows
    // differ by 120, so both hashes read bytes as signed.
    struct Row {
        const char* s;
        long djb2;
        long make;
    } rows[] = {
        {"", 5381, 1125899906842597L},
        {"a", 177670, 34902897112120556L},
        {"hello", 210714636441L, 7096547112109427677L},
        {"\xe9", 177550, 34902897112120436L},  // bytes count as signed
        {"The quick brown fox jumps over the lazy dog", 3950289020261251294L, 2495975436744621598L},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(getHashValue(r.s), r.djb2) << r.s;
        EXPECT_EQ(makeHash(r.s), r.make) << r.s;
    }
}

TEST(Numbers, SmallHelpers) {
    struct timespec t = {5, 250000000};
    EXPECT_EQ(s_fixFileTime(&t), 5250);
    // The nanoseconds are cut, not rounded: 999999999 ns counts as 999 ms, so the time never runs
    // ahead into the next second.
    t = {1700000000, 999999999};
    EXPECT_EQ(s_fixFileTime(&t), 1700000000999LL);

    char kind[16];
    EXPECT_EQ(s_getFileKind(kind, sizeof(kind)), 0);
    EXPECT_STREQ(kind, "text/text");
    char cut[5];
    s_getFileKind(cut, sizeof(cut));
    EXPECT_STREQ(cut, "text");

    // Despite its name, s_zeroPointer stores the value 0xFE01FE02. The bytes on either side of the
    // four are checked to show that nothing else is written.
    unsigned char mem[6] = {0, 0, 0, 0, 0, 0xAA};
    s_zeroPointer(mem + 1);  // need not be aligned
    uint32_t v;
    memcpy(&v, mem + 1, 4);
    EXPECT_EQ(v, 0xFE01FE02u);
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(mem[5], 0xAA);

    char err[8];
    // Returns the caller's own buffer, so the call can stand directly inside an expression. The
    // text is cut to 7 characters and the terminator.
    EXPECT_EQ(s_strerror(ENOENT, err, sizeof(err)), err);
    EXPECT_STREQ(err, "No such");

    // "/tmp/qibrane." has 13 characters and the unique part 8, so 21 and the terminator fill the
    // array exactly. The file is left in place, so the caller has to unlink it.
    char path[22];
    int fd = s_mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(strncmp(path, "/tmp/qibrane.", 13), 0);
    EXPECT_EQ(strlen(path), 21u);
    EXPECT_TRUE(exists(path));
    close(fd);
    unlink(path);
}

// ---------------------------------------------------------------- liveness page

// A page in ordinary memory with this process as its owner; _perfData is restored afterwards.
class PerfPage : public ::testing::Test {
protected:
    // The order matters: zeroPerfPids works through _perfData and does nothing while that is NULL,
    // so the page is attached first. The owner is set to this process because the table accepts
    // changes from its owner only.
    void SetUp() override {
        _saved = _perfData;
        memset(_page, 0, sizeof(_page));
        setOwner(getpid());
        _perfData = _page;
        zeroPerfPids();
    }
    void TearDown() override { _perfData = _saved; }
    void setOwner(int pid) {
        int32_t v = pid;
        memcpy(_page + PERF_CHILD_PID, &v, 4);
    }
    // A live view of the helper table, which tests write to directly; table() below returns a copy
    // for comparing before and after. The alignment of _page is what makes this cast usable.
    int32_t* slots() { return reinterpret_cast<int32_t*>(_page + PERF_HELPER_PIDS); }
    std::vector<int32_t> table() { return std::vector<int32_t>(slots(), slots() + PERF_MAX_HELPERS); }

    alignas(8) char _page[PERF_PAGE_SIZE];
    char* _saved;
};

TEST_F(PerfPage, ZeroMarksEveryHelperSlotEnd) {
    // A slot holds a process id, 0 once it has been freed, or -1, which ends the part in use.
    // Starting with -1 everywhere means that adding an id at the end leaves a mark behind it.
    for (int32_t v : table()) EXPECT_EQ(v, -1);
    // Nothing outside the helper table is touched.
    EXPECT_EQ(_page[PERF_HELPER_PIDS - 1], 0);
    EXPECT_EQ(_page[PERF_HELPER_PIDS + 4 * PERF_MAX_HELPERS], 0);
}

TEST_F(PerfPage, AddTakesFirstFreeOrEndSlotAndIgnoresFullTable) {
    // addPerfPid is called with the lock held by the caller, whereas removePerfPid takes the lock
    // itself and is called without it.
    lockPerfPid();
    addPerfPid(100);
    addPerfPid(200);
    unlockPerfPid();
    EXPECT_EQ(slots()[0], 100);
    EXPECT_EQ(slots()[1], 200);
    EXPECT_EQ(slots()[2], -1);
    removePerfPid(100);
    // A freed slot becomes 0 and not -1, since an end mark here would hide the 200 that follows.
    EXPECT_EQ(slots()[0], 0);
    lockPerfPid();
    addPerfPid(300);  // reuses the freed slot before the end
    unlockPerfPid();
    EXPECT_EQ(slots()[0], 300);

    for (int i = 0; i < PERF_MAX_HELPERS; i++) slots()[i] = 1000 + i;
    std::vector<int32_t> full = table();
    lockPerfPid();
    // With no free slot and no end mark the id is dropped, and no existing entry is overwritten.
    addPerfPid(42);
    unlockPerfPid();
    EXPECT_EQ(table(), full);
}

TEST_F(PerfPage, RemoveChangesOnlyTheFirstMatchBeforeTheEnd) {
    slots()[0] = 5;
    slots()[1] = 6;
    slots()[2] = 5;
    slots()[3] = -1;
    slots()[4] = 7;
    std::vector<int32_t> before = table();
    removePerfPid(99);
    EXPECT_EQ(table(), before);
    removePerfPid(7);  // beyond the end mark
    EXPECT_EQ(table(), before);
    removePerfPid(5);
    EXPECT_EQ(slots()[0], 0);
    EXPECT_EQ(slots()[2], 5);
}

TEST_F(PerfPage, OnlyTheOwnerChangesTheTable) {
    setOwner(getpid() + 1);
    LogCapture cap;
    lockPerfPid();
    addPerfPid(100);
    unlockPerfPid();
    EXPECT_EQ(slots()[0], -1);
    // Written straight into the page, because addPerfPid refuses to do it for a process that is
    // not the owner.
    slots()[0] = 100;
    removePerfPid(100);
    EXPECT_EQ(slots()[0], 100);
    EXPECT_FALSE(cap.contains("assertion failure")) << cap.text();
}

// The watchdog writes the owner while the child may already be starting helpers: a lock taken
// before the change is given back, and one not taken is not given back.
TEST_F(PerfPage, OwnerChangeBetweenLockAndUnlockKeepsLockBalanced) {
    LogCapture cap;
    // In a child, so that a lock left held ends as a failed wait rather than a hung test.
    int code = inChild([this] {
        setOwner(getpid());
        lockPerfPid();
        // The owner changes while the lock is held. unlockPerfPid has to go by whether the lock
        // was taken, not by who owns the page now, or the lock would stay held.
        setOwner(getpid() + 1);
        unlockPerfPid();
        setOwner(getpid());
        removePerfPid(1);  // takes the lock itself: it must be free

        setOwner(getpid() + 1);
        // The reverse case: as a stranger this takes no lock, so the unlock after the owner is set
        // back must release nothing. The last lock and unlock show that the lock still works.
        lockPerfPid();
        setOwner(getpid());
        unlockPerfPid();
        lockPerfPid();
        unlockPerfPid();
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(cap.contains("assertion failure")) << cap.text();
}

TEST_F(PerfPage, KillStopsAtTheEndMark) {
    // Both children sleep until a signal ends them, so how each one ends shows whether
    // killPerfPids reached it.
    pid_t live = fork();
    if (live == 0) {
        for (;;) pause();
    }
    pid_t beyond = fork();
    if (beyond == 0) {
        for (;;) pause();
    }
    // A freed slot has to be skipped: kill with process id 0 would signal the test's whole process
    // group, and -1 every process it may signal.
    slots()[0] = 0;
    slots()[1] = live;
    slots()[2] = -1;
    slots()[3] = beyond;
    LogCapture cap;
    killPerfPids();
    int status = waitChild(live);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // 0 from waitpid means that the child exists and has not ended. It is then killed and
    // collected here, since nothing else would do so.
    EXPECT_EQ(waitpid(beyond, nullptr, WNOHANG), 0);  // still running
    kill(beyond, SIGKILL);
    waitChild(beyond);
    EXPECT_TRUE(cap.contains("Killing child process " + std::to_string(live))) << cap.text();
    EXPECT_FALSE(cap.contains("Killing child process " + std::to_string(beyond)));
}

TEST(PerfPageAbsent, EverythingIsANoOp) {
    char* saved = _perfData;
    // Without a page these calls have to return without touching memory. For most of them, getting
    // through without a crash is the whole check.
    _perfData = NULL;
    EXPECT_EQ(addStat("x"), nullptr);
    lockPerfPid();
    addPerfPid(1);
    unlockPerfPid();
    removePerfPid(1);
    killPerfPids();
    zeroPerfPids();
    _perfData = saved;
}

TEST(PerfPageShared, QibraneInitRegistersCountersInTheSharedPage) {
    if (geteuid() != 0) GTEST_SKIP() << "the liveness page test runs as root";
    TempDir dir;
    std::string keyFile = dir / "key";
    writeFile(keyFile, "");
    int id = -1;
    char* saved = _perfData;
    // Attaching also sets _perfData, so the old value is saved first. The id is kept because the
    // segment has to be removed by hand at the end.
    char* page = s_attach_perf_page(keyFile.c_str(), 'Q', &id);
    ASSERT_NE(page, nullptr) << strerror(errno);
    ASSERT_GE(id, 0);
    EXPECT_EQ(_perfData, page);

    // In order of registration: the name at index i must be found in slot i and belong to
    // counters[i] in the child below.
    static const char* names[] = {"evt-timer-fired", "evt-ft-fired", "evt-count-fired", "sig-other",
                                  "sig-chld",        "sig-wrong-t",  "children-reaped", "pool-threads",
                                  "tp-q-remove",     "tp-q-add",     "dthr-started",    "dthr-exited",
                                  "lq-removed",      "lq-added",     "np-add",          "np-remove"};
    // A fresh process state: the child attaches by the same key, as the working daemon does.
    int code = inChild([&] {
        // The fork copied the parent's globals, including the attached page, so they are reset to
        // look like a process that has just started.
        _perfData = NULL;
        _lastStat = 0;
        _qibraneInitCalled = false;
        if (s_attach_perf_page(keyFile.c_str(), 'Q', NULL) == NULL) return 1;
        static bool registered = false;
        qib_hook_register_asset_xlator = [] { registered = true; };
        qibrane_init();
        if (!registered) return 2;
        struct sigaction sa;
        if (sigaction(SIGPIPE, NULL, &sa) != 0 || sa.sa_handler != SIG_IGN) return 3;
        int* counters[] = {
            _stat_evt_timer_fired, _stat_evt_fd_fired,     _stat_evt_count_fired,  _stat_sigother,
            _stat_sigchld,         _stat_sig_wrong_thread, _stat_children_reaped,  _stat_thread_pool_threads,
            _stat_tp_queue_remove, _stat_tp_queue_add,     _stat_dthreads_started, _stat_dthreads_exited,
            _stat_later_q_removed, _stat_later_q_added,    _stat_np_add,           _stat_np_remove};
        for (int i = 0; i < 16; i++) {
            // A slot takes 24 bytes, 20 for the name and 4 for the count. Counter 15 thus starts
            // 360 bytes into the area, with its count at 380. The exit code 10 + i names the
            // counter that is wrong.
            if (counters[i] != (int*)(_perfData + PERF_NAMED_COUNTERS + 24 * i + 20)) return 10 + i;
        }
        if (_lastStat != 16) return 4;
        // Incremented in the child and read by the parent below, which proves that the memory is
        // really shared: 2 in slot 15 and 1 in slot 0.
        QIB_STAT_INC(_stat_np_remove);
        QIB_STAT_INC(_stat_np_remove);
        QIB_STAT_INC(_stat_evt_timer_fired);
        // A second call changes nothing.
        qibrane_init();
        return _lastStat == 16 ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    for (int i = 0; i < 16; i++) {
        const char* slot = page + PERF_NAMED_COUNTERS + 24 * i;
        // A name may fill all 20 bytes without a terminator, so its length is bounded and the
        // count behind it is not read as text.
        EXPECT_EQ(std::string(slot, strnlen(slot, 20)), names[i]) << i;
        int32_t count;
        memcpy(&count, slot + 20, 4);
        EXPECT_EQ(count, i == 15 ? 2 : i == 0 ? 1 : 0) << names[i];
    }
    // The slot after the last one is still empty, so nothing was registered twice by the second
    // qibrane_init.
    EXPECT_EQ(page[PERF_NAMED_COUNTERS + 24 * 16], 0);

    s_detach_perf_page();
    EXPECT_EQ(_perfData, nullptr);
    // A System V segment outlives the processes that used it; detaching alone would leave it on
    // the machine.
    shmctl(id, IPC_RMID, NULL);
    _perfData = saved;
}

TEST(PerfPageShared, ForeignOrOpenSegmentIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "the liveness page test runs as root";
    TempDir dir;
    std::string keyFile = dir / "key";
    writeFile(keyFile, "");
    key_t key = ftok(keyFile.c_str(), 'Q');
    // The segment exists beforehand under the same key, open to every user for writing. Attaching
    // must refuse it with EACCES and leave _perfData as it was.
    int id = shmget(key, PERF_PAGE_SIZE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    char* saved = _perfData;
    errno = 0;
    EXPECT_EQ(s_attach_perf_page(keyFile.c_str(), 'Q', NULL), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_perfData, saved);
    shmctl(id, IPC_RMID, NULL);
    // ftok needs an existing file, so without the key file there is no key and nothing to attach.
    EXPECT_EQ(s_attach_perf_page((dir / "none").c_str(), 'Q', NULL), nullptr);
}

// ---------------------------------------------------------------- process

TEST(Process, QibraneInitWithoutPageLeavesCountersNull) {
    int code = inChild([] {
        _perfData = NULL;
        // Start-up does its work only once per process, so the flag is cleared in case the parent
        // had already run it. Without a page the counters have to stay NULL.
        _qibraneInitCalled = false;
        qibrane_init();
        if (!_qibraneInitCalled) return 1;
        return (_stat_evt_timer_fired == NULL && _stat_np_remove == NULL) ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST(Process, CloseStopsComsThenDirThread) {
    // Static, because lambdas without captures can reach only statics and globals.
    static std::string order;
    order.clear();
    qibrane_close();  // no hooks: nothing to do
    EXPECT_EQ(order, "");
    qib_hook_stop_coms_thread = [] { order += "coms,"; };
    qib_hook_stop_dir_thread = [] { order += "dir,"; };
    qibrane_close();
    // The hooks are global, so they are cleared before a later test closes the runtime again.
    qib_hook_stop_coms_thread = nullptr;
    qib_hook_stop_dir_thread = nullptr;
    EXPECT_EQ(order, "coms,dir,");
}

// _shutdown is process-wide, so the shutdown runs in a child.
TEST(Process, ShutdownRunsHandlersNewestFirstThenSilencesAssertions) {
    LogCapture cap;
    int code = inChild([] {
        // The handlers append their letter, so "ba" shows both the reversed order and that the
        // second firing called none of them again.
        static std::string order;
        struct H : ShutdownHandler {
            explicit H(char c) : c(c) {}
            void onShutdown() override { order += c; }
            char c;
        };
        static H a('a'), b('b');
        s_addShutdownHandler(&a);
        s_addShutdownHandler(&b);
        // Assertions are not enabled here, so this one is logged and the process runs on. The one
        // after the shutdown must leave no trace in the log.
        _qibrane_assert("before", "x.cpp", 1);
        s_fireShutdownHandlers();
        s_fireShutdownHandlers();  // the list is empty now
        if (!_shutdown) return 1;
        _qibrane_assert("after", "x.cpp", 2);
        return order == "ba" ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(cap.contains("|||== assertion failure: before, at x.cpp:1")) << cap.text();
    EXPECT_TRUE(cap.contains("Assertion...")) << cap.text();
    EXPECT_FALSE(cap.contains("after")) << cap.text();
    // The child changed only its own copy of the flag, so assertions in later tests still report.
    EXPECT_FALSE(_shutdown);
}

TEST(Process, EnabledAssertionEndsTheProcessWith55) {
    LogCapture cap;
    int code = inChild([] {
        // With this flag set, a failed assertion ends the process with code 55, so the return of 0
        // below is not reached.
        _qibrane_assert_enabled = true;
        _qibrane_assert("fatal", "y.cpp", 3);
        return 0;
    });
    EXPECT_EQ(code, 55);
    EXPECT_TRUE(cap.contains("|||== assertion failure: fatal, at y.cpp:3")) << cap.text();
}

// A process that serves connections starts with the soft descriptor limit at the hard one.
TEST(Process, DescriptorLimitIsRaisedToTheHardLimit) {
    int code = inChild([] {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
        // The soft limit is lowered first so that there is something to raise; the hard limit
        // stays as it was. All of this touches the child only.
        rl.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
        long got = s_raiseDescriptorLimit();
        struct rlimit now;
        if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 3;
        if (got != (long)now.rlim_cur) return 4;
        // With an unlimited hard limit the value reached is not fixed, so equality is asked for
        // only when the hard limit is a number.
        if (rl.rlim_max != RLIM_INFINITY && now.rlim_cur != rl.rlim_max) return 5;
        if (now.rlim_cur <= 64) return 6;
        // Already raised: a second call changes nothing.
        return s_raiseDescriptorLimit() == got ? 0 : 7;
    });
    EXPECT_EQ(code, 0);
}

// Does nothing, because only its address matters: the test checks whether it is still installed.
void noteSigpipe(int) {}

// Start-up ignores SIGPIPE unless the process already handles it itself (a Java VM does): that
// process's handler stays. A forked child, not a death test: a death test matches the child's
// words with regcomp, which the regex library linked here also exports, and under the sanitizer
// regexec then comes from the C library and waits forever on the other library's regex.
TEST(Process, StartUpKeepsAnInstalledSigpipeHandler) {
    struct Row {
        void (*before)(int);
        void (*after)(int);
    } rows[] = {{SIG_DFL, SIG_IGN}, {SIG_IGN, SIG_IGN}, {noteSigpipe, noteSigpipe}};
    for (const Row& row : rows) {
        // Signal handlers belong to the whole process and start-up runs once, so each row gets a
        // child of its own.
        int code = inChild([&] {
            struct sigaction sa;
            // Zeroed flags mean that sa_handler is the member in use, not the three-argument form,
            // and that no special signal behaviour is asked for.
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = row.before;
            sigaction(SIGPIPE, &sa, NULL);
            _qibraneInitCalled = false;
            qibrane_init();
            struct sigaction now;
            sigaction(SIGPIPE, NULL, &now);
            return now.sa_handler == row.after ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << (row.before == SIG_DFL ? "default" : row.before == SIG_IGN ? "ignored" : "handled");
    }
}

}  // namespace
