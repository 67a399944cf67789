// The native file system: chroot prefix and its ".." refusal, error mapping, home expansion,
// directory listing, link resolution, recursive removal, files and FileMessage over them.
#include "filetransfer/qfs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "directory/acl.h"
#include "filetransfer/ftat.h"
#include "filetransfer/unixqfs.h"
#include "runtime/direrror.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/waits.h"

namespace {

// A fresh temporary tree per test, used as the chroot prefix.
class QfsTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's inside the array it is given, so the template has to be a writable
    // local and root is copied from it only afterwards. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override {
        char tmpl[] = "/tmp/qib-qfs.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs.reset(new UnixQfs());
    }
    // The prefix is dropped first because root is already a full path: with a prefix still set, an
    // adjusted call would look for it below the prefix. Tests may therefore leave their prefix in
    // place when they end.
    void TearDown() override {
        fs->chroot(nullptr);
        fs->removePath(root.c_str(), false);
    }

    // Plain concatenation, so p has to begin with a slash: "/a/f" lands in the tree, while "a/f"
    // would name something beside it in /tmp.
    std::string real(const std::string& p) const { return root + p; }
    // Goes straight to the C library with the real path, so files can be set up whatever prefix fs
    // has at the time. An existing file is emptied first. The ASSERT leaves only this helper; the
    // calling test runs on.
    void touch(const std::string& p, const std::string& content = "") {
        FILE* f = fopen(real(p).c_str(), "w");
        ASSERT_NE(nullptr, f) << p;
        fputs(content.c_str(), f);
        fclose(f);
    }
    // Uses lstat, so a link counts as existing even when its target is gone, and the answer does
    // not depend on fs, which is what is being tested.
    bool exists(const std::string& p) const {
        struct stat st;
        return ::lstat(real(p).c_str(), &st) == 0;
    }
    // The error is kept in fs, not returned, so call this right after the failing operation,
    // before another failure can replace it. It checks that the number, the directory code and the
    // text all describe the same errno.
    void expectError(int err) {
        EXPECT_EQ(err, fs->getLastError());
        EXPECT_EQ(DirError::fromPosix(err), fs->getQibraneError());
        ASSERT_NE(nullptr, fs->getErrorString());
        EXPECT_STREQ(strerror(err), fs->getErrorString());
    }

    std::string root;
    std::unique_ptr<UnixQfs> fs;
};

}  // namespace

// Each row gives a prefix, a path and either the joined result or the errno of the refusal. Dots
// are judged but not removed: "/a/../b" goes down one and back up to the prefix, so it passes and
// keeps its text, while "/a/../../etc" ends one level above it and is refused.
TEST_F(QfsTest, PrefixIsPutInFrontOfEveryPathAndClimbingAboveItIsRefused) {
    struct Row {
        const char* prefix;
        const char* path;
        const char* expected;  // NULL: refused
        int err;
    } rows[] = {
        {"/jail", "/etc/x", "/jail/etc/x", 0},
        {"/jail", "//x", "/jail/x", 0},
        {"/jail", "relative/x", "/jail/relative/x", 0},
        {"/jail", "../etc/passwd", nullptr, EACCES},
        {"/jail", "", nullptr, ENOENT},
        {nullptr, "relative/x", "relative/x", 0},
        {"/jail", "/a/../b", "/jail/a/../b", 0},
        {"/jail", "/..", nullptr, EACCES},
        {"/jail", "/../etc/passwd", nullptr, EACCES},
        {"/jail", "/a/../../etc", nullptr, EACCES},
        {nullptr, "/etc/x", "/etc/x", 0},
        {"", "/etc/x", "/etc/x", 0},
    };
    for (const Row& r : rows) {
        // A new object for each row, so no prefix carries over from the row before.
        UnixQfs q;
        q.chroot(r.prefix);
        char out[64];
        // Cleared so that the errno compared below can only come from this call.
        errno = 0;
        const char* got = q.adjustForChroot(out, sizeof(out), r.path);
        if (r.expected) {
            ASSERT_NE(nullptr, got) << r.path;
            EXPECT_STREQ(r.expected, got) << r.path;
        } else {
            EXPECT_EQ(nullptr, got) << r.path;
            EXPECT_EQ(r.err, errno) << r.path;
        }
    }
    // A prefixed path that does not fit is refused rather than cut to another name.
    UnixQfs q;
    q.chroot("/jail");
    // "/jail/etc/passwd" needs 16 characters and a terminator, 17 bytes, so 12 cannot hold it.
    char small[12];
    errno = 0;
    EXPECT_EQ(nullptr, q.adjustForChroot(small, sizeof(small), "/etc/passwd"));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("/jail", q.getChroot());
    // An empty prefix counts as none, so it reads back as null and not as "".
    q.chroot("");
    EXPECT_EQ(nullptr, q.getChroot());
}

TEST_F(QfsTest, OperationsWithAdjustWorkInsideThePrefixAndRecordErrors) {
    fs->chroot(root.c_str());
    ASSERT_EQ(0, fs->mkdirPath("/a/b/c", 0755, true));
    EXPECT_TRUE(exists("/a/b/c"));
    touch("/a/f", "data");

    struct stat st;
    EXPECT_EQ(0, fs->stat("/a/f", &st, true));
    EXPECT_EQ(4, st.st_size);
    EXPECT_EQ(0, fs->access("/a/f", R_OK, true));
    EXPECT_EQ(0, fs->chmod("/a/f", 0600, true));
    EXPECT_EQ(0, fs->lstat("/a/f", &st, true));
    // The mask leaves out the file type bits, which st_mode carries as well.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Giving the file to the user and group that already own it works without privileges.
    EXPECT_EQ(0, fs->chown("/a/f", getuid(), getgid(), true));
    EXPECT_EQ(0, fs->rename("/a/f", "/a/g", true));
    EXPECT_TRUE(exists("/a/g"));
    EXPECT_EQ(1, fs->isSameFileSystem("/a/g", "/a/b", true));
    // A path that cannot be looked at gives -1, which callers have to tell apart from a yes of 1;
    // used as a plain truth value, both would count as true.
    EXPECT_EQ(-1, fs->isSameFileSystem("/a/g", "/missing", true));

    // Without adjust the path is taken as it is.
    std::string abs = real("/a/g");
    // The prefix is still set, so this succeeds only if the false really switches it off;
    // otherwise the tree's path would be put in front of itself.
    EXPECT_EQ(0, fs->stat(abs.c_str(), &st, false));

    // Failures keep the errno, its directory code and its text.
    EXPECT_EQ(-1, fs->stat("/a/missing", &st, true));
    expectError(ENOENT);
    EXPECT_EQ(-1, fs->mkdir("/a", 0755, true, false));
    expectError(EEXIST);
    // The last argument decides what an existing directory means: an EEXIST failure with false, as
    // just above, or success with true.
    EXPECT_EQ(0, fs->mkdir("/a", 0755, true, true));
    EXPECT_EQ(-1, fs->unlink("/a/nothing", true));
    expectError(ENOENT);
    EXPECT_EQ(0, fs->unlink("/a/g", true));
    EXPECT_FALSE(exists("/a/g"));
}

TEST_F(QfsTest, EveryPathOperationRefusesToClimbAboveThePrefix) {
    // A file beside the jail that the climbs aim at.
    std::string jail = real("/jail");
    // The jail is a folder inside the test's tree, so the target of the climbs exists and is
    // reachable. If the prefix were merely put in front, "/../outside" would find the file and the
    // calls would succeed, not fail by chance with ENOENT.
    ASSERT_EQ(0, ::mkdir(jail.c_str(), 0755));
    touch("/outside", "secret");
    fs->chroot(jail.c_str());

    struct stat st;
    QfsFile* f = nullptr;
    QfsDirectory* d = nullptr;
    char buf[256];
    const char* escape = "/../outside";
    EXPECT_EQ(-1, fs->stat(escape, &st, true));
    expectError(EACCES);
    EXPECT_EQ(-1, fs->lstat(escape, &st, true));
    EXPECT_EQ(-1, fs->open(escape, &f, O_RDONLY, 0, true));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(-1, fs->opendir("/a/../..", &d, true));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(-1, fs->readLink(escape, buf, sizeof(buf), true));
    EXPECT_EQ(-1, fs->unlink(escape, true));
    // Without the refusal this would name the test's whole tree, one level above the jail.
    EXPECT_EQ(-1, fs->removePath("/..", true));
    // Both names of a rename are tried as the climbing one, since each has to be checked
    // separately.
    EXPECT_EQ(-1, fs->rename(escape, "/inside", true));
    EXPECT_EQ(-1, fs->rename("/inside", escape, true));
    EXPECT_EQ(-1, fs->chmod(escape, 0777, true));
    EXPECT_EQ(-1, fs->setTLM(escape, 1000, true));
    // One step down and two up, so it would make "y" beside the jail. The check on "/y" below
    // looks there, because exists() counts from root and not from the jail.
    EXPECT_EQ(-1, fs->mkdirPath("/x/../../y", 0755, true));
    expectError(EACCES);
    EXPECT_TRUE(exists("/outside"));
    EXPECT_FALSE(exists("/y"));
    EXPECT_EQ(nullptr, fs->getAcl(escape, nullptr, true));
}

// A relative path under a prefix names the file in the jail, never the one in the working directory.
TEST_F(QfsTest, RelativePathsActInsideThePrefix) {
    // The jail and the working directory get the same names, so a call that missed the prefix
    // would still succeed, but on the wrong copy. Each "file" holds the name of its own top, which
    // shows which one was opened.
    ASSERT_EQ(0, ::mkdir(real("/jail").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(real("/cwd").c_str(), 0755));
    for (const char* top : {"/jail", "/cwd"}) {
        ASSERT_EQ(0, ::mkdir(real(std::string(top) + "/tree").c_str(), 0755));
        touch(std::string(top) + "/tree/f", "x");
        touch(std::string(top) + "/file", top);
    }
    fs->chroot(real("/jail").c_str());
    char oldCwd[4096];
    ASSERT_NE(nullptr, getcwd(oldCwd, sizeof(oldCwd)));
    // The working directory belongs to the whole process. From here until it is put back only
    // EXPECT is used, because an ASSERT would leave the test early and later tests would start in
    // a directory that TearDown has removed.
    ASSERT_EQ(0, chdir(real("/cwd").c_str()));

    QfsFile* f = nullptr;
    EXPECT_EQ(0, fs->open("file", &f, O_RDONLY, 0, true));
    char buf[16] = {0};
    if (f) {
        // "/jail" is 5 bytes and "/cwd" is 4, so the count alone tells the copies apart. One byte
        // is left unread so that the zeroed buffer stays terminated.
        EXPECT_EQ(5, f->read(buf, sizeof(buf) - 1));
        delete f;
    }
    EXPECT_STREQ("/jail", buf);
    EXPECT_EQ(0, fs->mkdirPath("made/deep", 0755, true));
    EXPECT_EQ(0, fs->rename("file", "renamed", true));
    EXPECT_EQ(0, fs->removePath("tree", true));
    EXPECT_EQ(-1, fs->unlink("../cwd/file", true));
    expectError(EACCES);
    EXPECT_EQ(0, chdir(oldCwd));

    EXPECT_TRUE(exists("/jail/made/deep"));
    EXPECT_TRUE(exists("/jail/renamed"));
    EXPECT_FALSE(exists("/jail/tree"));
    EXPECT_FALSE(exists("/cwd/made"));
    EXPECT_TRUE(exists("/cwd/file"));
    EXPECT_TRUE(exists("/cwd/tree/f"));
}

TEST_F(QfsTest, HomeIsExpandedOnlyBeforeASlash) {
    const char* home = getenv("HOME");
    (void)home;
    struct Row {
        const char* in;
        std::string expected;
    } rows[] = {
        {"${HOME}/a", std::string("/a")},
        {"${HOME}", "${HOME}"},
        {"/x/${HOME}/a", "/x/${HOME}/a"},
        {"plain", "plain"},
    };
    char pwbuf[4096];
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only the null in found tells that
    // case, hence the second check.
    ASSERT_EQ(0, getpwuid_r(geteuid(), &pw, pwbuf, sizeof(pwbuf), &found));
    ASSERT_NE(nullptr, found);
    // The first row's expected value is only known at run time: the home directory in the
    // effective user's password entry. The other rows must come back unchanged, as the marker is
    // not at the start or has no slash after it.
    rows[0].expected = std::string(pw.pw_dir) + "/a";
    for (const Row& r : rows) {
        char out[512];
        ASSERT_EQ(0, fs->expandSpecialDirectory(r.in, out, sizeof(out))) << r.in;
        EXPECT_EQ(r.expected, out) << r.in;
    }
    // Here a result that does not fit is cut and still reported as success: 4 bytes hold "abc" and
    // the terminator. adjustForChroot refuses in the same situation.
    char tiny[4];
    ASSERT_EQ(0, fs->expandSpecialDirectory("abcdef", tiny, sizeof(tiny)));
    EXPECT_STREQ("abc", tiny);
}

TEST_F(QfsTest, MkdirPathMakesOnlyWhatIsMissing) {
    fs->chroot(root.c_str());
    // The first level is made beforehand, so mkdirPath has to step over an existing directory and
    // make the two below it.
    ASSERT_EQ(0, ::mkdir(real("/a").c_str(), 0700));
    ASSERT_EQ(0, fs->mkdirPath("/a/b/c", 0755, true));
    EXPECT_TRUE(exists("/a/b"));
    EXPECT_TRUE(exists("/a/b/c"));
    // Nothing is missing any more, and that is a success, not EEXIST.
    EXPECT_EQ(0, fs->mkdirPath("/a/b/c", 0755, true));
    touch("/a/file");
    EXPECT_EQ(-1, fs->mkdirPath("/a/file/d", 0755, true));
    expectError(ENOTDIR);
}

TEST_F(QfsTest, DirectoryListingGivesEveryEntryThenNull) {
    fs->chroot(root.c_str());
    ASSERT_EQ(0, fs->mkdir("/d", 0755, true, false));
    touch("/d/one");
    touch("/d/two");
    ASSERT_EQ(0, fs->mkdir("/d/sub", 0755, true, false));
    QfsDirectory* d = nullptr;
    ASSERT_EQ(0, fs->opendir("/d", &d, true));
    std::set<std::string> names;
    // The system promises no order for entries, so the names are gathered in a set and compared as
    // a whole. "." and ".." are handed out too, so callers that walk a tree must skip them.
    for (const char* n; (n = d->readNext()) != nullptr;) names.insert(n);
    EXPECT_EQ(nullptr, d->readNext());
    // The listing belongs to the caller once opendir succeeds.
    delete d;
    EXPECT_EQ((std::set<std::string>{".", "..", "one", "two", "sub"}), names);

    EXPECT_EQ(-1, fs->opendir("/nothing", &d, true));
    expectError(ENOENT);
}

TEST_F(QfsTest, LinksResolveInsideThePrefix) {
    fs->chroot(root.c_str());
    ASSERT_EQ(0, fs->mkdirPath("/etc/conf", 0755, true));
    touch("/etc/conf/real");
    // Absolute targets are read as paths of the prefixed tree.
    ASSERT_EQ(0, fs->symlink("/etc/conf", "/abs", true));
    ASSERT_EQ(0, fs->symlink("conf/real", "/etc/rel", true));
    ASSERT_EQ(0, fs->symlink("/abs/real", "/chain", true));

    char target[256];
    ASSERT_EQ(0, fs->readLink("/abs", target, sizeof(target), true));
    EXPECT_STREQ("/etc/conf", target);
    char cut[4];
    // A target that does not fit is cut without an error: 4 bytes take "/et" and the terminator.
    // Callers need a buffer large enough to trust the result.
    ASSERT_EQ(0, fs->readLink("/abs", cut, sizeof(cut), true));
    EXPECT_STREQ("/et", cut);

    // With no link, base itself is resolved: "/chain" leads to "/abs/real", and "/abs" to
    // "/etc/conf", giving "/etc/conf/real". A relative link is read from the folder holding base,
    // so "/etc/x" with "conf/./real" starts in "/etc". An absolute link makes base irrelevant.
    // Unlike adjustForChroot, the result has its dots removed.
    struct Row {
        const char* base;
        const char* link;
        const char* expected;
    } rows[] = {
        {"/abs/real", nullptr, "/etc/conf/real"},
        {"/etc/rel", nullptr, "/etc/conf/real"},
        {"/chain", nullptr, "/etc/conf/real"},
        {"/etc/x", "conf/./real", "/etc/conf/real"},
        {"/", "abs", "/etc/conf"},
        {"/whatever", "/etc/conf/../conf/real", "/etc/conf/real"},
    };
    for (const Row& r : rows) {
        char out[256];
        ASSERT_EQ(0, fs->realPath(out, sizeof(out), r.base, r.link, true)) << r.base;
        EXPECT_STREQ(r.expected, out) << r.base;
    }
    char out[256];
    // Climbing above the prefix is reported as ENOENT by realPath, where the other operations give
    // EACCES.
    EXPECT_EQ(-1, fs->realPath(out, sizeof(out), "/..", nullptr, true));
    expectError(ENOENT);
    EXPECT_EQ(-1, fs->realPath(out, sizeof(out), "relative", nullptr, true));
    EXPECT_EQ(-1, fs->realPath(out, sizeof(out), "/etc/none", nullptr, true));
    expectError(ENOENT);

    // A loop ends after 30 walks.
    ASSERT_EQ(0, fs->symlink("/loop2", "/loop1", true));
    // The two links point at each other, so no walk ever reaches a real file and only a limit can
    // end it.
    ASSERT_EQ(0, fs->symlink("/loop1", "/loop2", true));
    EXPECT_EQ(-1, fs->realPath(out, sizeof(out), "/loop1", nullptr, true));
    expectError(ELOOP);
}

TEST_F(QfsTest, RemovePathRemovesWholeTreesFilesAndLinks) {
    fs->chroot(root.c_str());
    ASSERT_EQ(0, fs->mkdirPath("/t/a/b", 0755, true));
    touch("/t/a/b/f1");
    touch("/t/a/f2");
    touch("/keep");
    ASSERT_EQ(0, fs->symlink("/keep", "/t/link", true));
    ASSERT_EQ(0, fs->removePath("/t", true));
    EXPECT_FALSE(exists("/t"));
    // A link is removed itself, never what it points at.
    EXPECT_TRUE(exists("/keep"));
    ASSERT_EQ(0, fs->removePath("/keep", true));
    EXPECT_FALSE(exists("/keep"));
    EXPECT_EQ(-1, fs->removePath("/t", true));
    expectError(ENOENT);
}

// While removePath is inside /t/a, a is moved away and a link to a directory holding files of the
// same names takes its place: the removal carries on in the moved directory, the files behind the
// link stay.
TEST_F(QfsTest, RemovePathNeverFollowsADirectorySwappedForALink) {
    // Enough files that the removal is still busy when the other thread wakes up and makes the
    // swap.
    const int kFiles = 3000;
    fs->chroot(root.c_str());
    // A busy machine may delay the swap past the end of the removal; such a round proves nothing and
    // is run again.
    bool swappedDuringWalk = false;
    // At most three rounds, ending with the first whose swap came in time. Each round has its own
    // folder, since an earlier one can leave a moved directory and a link behind.
    for (int round = 0; round < 3 && !swappedDuringWalk; round++) {
        std::string r = "/r" + std::to_string(round);
        std::string outside = real(r + "/outside"), a = real(r + "/t/a");
        ASSERT_EQ(0, ::mkdir(real(r).c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(real(r + "/t").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(a.c_str(), 0755));
        for (const std::string& dir : {outside, a}) {
            for (int i = 0; i < kFiles; i++) {
                int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_GE(fd, 0);
                ::close(fd);
            }
        }
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch is set before the removal starts, so the first file deleted in a is the signal
        // that the walk is inside it.
        ASSERT_GE(inotify_add_watch(watch, a.c_str(), IN_DELETE), 0);
        std::atomic<bool> walking{true}, swapped{false};
        std::thread swapper([&] {
            struct pollfd p = {watch, POLLIN, 0};
            // The wait has a limit, so that join below cannot hang if no deletion is ever seen;
            // swapped then stays false and the round does not count.
            if (poll(&p, 1, testwait::ms(30000)) != 1) return;
            if (::rename(a.c_str(), real(r + "/t/moved").c_str()) == 0 &&
                ::symlink(outside.c_str(), a.c_str()) == 0)
                swapped = walking.load();
        });
        // The result is not checked: the round is judged by the files behind the link, not by how
        // the removal ended.
        fs->removePath((r + "/t").c_str(), true);
        walking = false;
        // The thread uses the watch descriptor and this round's locals, so it has to be finished
        // before either goes away.
        swapper.join();
        ::close(watch);
        swappedDuringWalk = swapped;
        int kept = 0;
        // Counted in every round, even one whose swap came too late, because files outside must
        // survive in either case.
        for (int i = 0; i < kFiles; i++) kept += exists(r + "/outside/f" + std::to_string(i)) ? 1 : 0;
        EXPECT_EQ(kFiles, kept);
    }
    EXPECT_TRUE(swappedDuringWalk);
}

namespace {

// A module's file system that offers paths only: it keeps the interface's own walk.
class PathsOnlyQfs : public UnixQfs {
public:
    // Each override names the Qfs version explicitly, so a call bypasses whatever UnixQfs does for
    // these six methods. Everything else is still inherited from UnixQfs.
    int holdTop(const char* p, QfsTop* top) override { return Qfs::holdTop(p, top); }
    int lstatBeneath(const QfsTop& t, const char* r, struct stat* st) override {
        return Qfs::lstatBeneath(t, r, st);
    }
    int readLinkBeneath(const QfsTop& t, const char* r, char* out, size_t len) override {
        return Qfs::readLinkBeneath(t, r, out, len);
    }
    int opendirBeneath(const QfsTop& t, const char* r, const struct stat* w, QfsDirectory** out) override {
        return Qfs::opendirBeneath(t, r, w, out);
    }
    int openBeneath(const QfsTop& t, const char* r, const struct stat* w, QfsFile** out,
                    struct stat* st) override {
        return Qfs::openBeneath(t, r, w, out, st);
    }
    int removeBeneath(const QfsTop& t, const char* r, const struct stat* e) override {
        return Qfs::removeBeneath(t, r, e);
    }
};

}  // namespace

// A walk by path would read and remove through whatever another user put on the way; such a file
// system is refused as a job's source, saying why, and its walk touches nothing.
TEST_F(QfsTest, AFileSystemOfPathsOnlyIsNoJobsSourceAndItsWalkTouchesNothing) {
    PathsOnlyQfs paths;
    ASSERT_EQ(0, ::mkdir(real("/t").c_str(), 0755));
    touch("/t/f", "kept");
    QfsTop top;
    errno = 0;
    // A refused top still carries information: the errno, a reason in words in refusal, and a
    // descriptor of -1 that marks it as not held.
    EXPECT_EQ(-1, paths.holdTop(real("/t").c_str(), &top));
    EXPECT_EQ(ENOTSUP, errno);
    EXPECT_FALSE(top.refusal.empty());
    EXPECT_EQ(-1, top.fd);
    // Nothing below a top it could not hold is reached by its path either.
    top.path = real("/t");
    struct stat st;
    // The file's true identity is passed to the calls below, so their failure cannot be put down
    // to a mismatch with the expected stat.
    ASSERT_EQ(0, ::lstat(real("/t/f").c_str(), &st));
    QfsFile* f = nullptr;
    QfsDirectory* d = nullptr;
    char link[64];
    struct stat got;
    EXPECT_EQ(-1, paths.lstatBeneath(top, "f", &got));
    EXPECT_EQ(-1, paths.readLinkBeneath(top, "f", link, sizeof link));
    EXPECT_EQ(-1, paths.opendirBeneath(top, nullptr, nullptr, &d));
    EXPECT_EQ(-1, paths.openBeneath(top, "f", &st, &f, &got));
    EXPECT_EQ(-1, paths.removeBeneath(top, "f", &st));
    // Tried without a name below the top too; the last check makes sure that the top itself is
    // still there.
    EXPECT_EQ(-1, paths.removeBeneath(top, nullptr, nullptr));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(nullptr, d);
    EXPECT_TRUE(exists("/t/f"));
    EXPECT_TRUE(exists("/t"));
}

// The walks start from "/" as checked, and a folder is renamable for other users when it, or one
// above it, lets them rename entries (written by others without the sticky bit).
TEST_F(QfsTest, RenamableFoldersAreToldUpToTheCheckedRoot) {
    int rootFd = ftat::openRootFolder();
    ASSERT_GE(rootFd, 0);
    struct stat held, slash;
    ASSERT_EQ(0, fstat(rootFd, &held));
    ASSERT_EQ(0, ::stat("/", &slash));
    // An inode number is unique only within one device, so both have to match to prove it is the
    // same folder.
    EXPECT_EQ(slash.st_ino, held.st_ino);
    EXPECT_EQ(slash.st_dev, held.st_dev);
    ::close(rootFd);
    // The column which is filled only when the fault lies in a folder above: "/open" is renamable
    // through its own mode and names none, while "/open/sub" is 0755 itself but is reached through
    // "/open". The tree lies in /tmp, so the rows expecting 0 also rely on the sticky bit there.
    struct Row {
        const char* path;
        int mode;
        int renamable;
        const char* which;  // the folder above named, "" for none
    } rows[] = {
        {"/plain", 0755, 0, ""},
        {"/open", 0777, 1, ""},
        {"/sticky", 01777, 0, ""},
        {"/open/sub", 0755, 1, "/open"},
        {"/sticky/sub", 0755, 0, ""},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(0, ::mkdir(real(r.path).c_str(), 0755)) << r.path;
        // mkdir's mode is reduced by the umask, 0777 becoming 0755 under 022, so the exact mode is
        // set in a second step. Parents stand before their subfolders in the table for the same
        // reason of order.
        ASSERT_EQ(0, ::chmod(real(r.path).c_str(), r.mode)) << r.path;
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        int fd = ::open(real(r.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string which;
        EXPECT_EQ(r.renamable, ftat::renamableToRoot(fd, &which));
        if (*r.which) { EXPECT_EQ(real(r.which), which); }
        ::close(fd);
    }
    EXPECT_EQ(-1, ftat::renamableToRoot(-1));
}

TEST_F(QfsTest, OpenForWritingWithCreateNeedsAMode) {
    fs->chroot(root.c_str());
    LogCapture cap;
    QfsFile* f = nullptr;
    // A marker value: the refused open must record nothing, so EINTR has to be still there
    // afterwards.
    fs->recordError(EINTR);
    EXPECT_EQ(-1, fs->open("/new", &f, O_WRONLY | O_CREAT, 0, true));
    EXPECT_EQ(nullptr, f);
    EXPECT_TRUE(cap.contains("Logic error: cannot open file with O_CREAT and no perms"));
    // No error number of its own.
    EXPECT_EQ(EINTR, fs->getLastError());
    EXPECT_FALSE(exists("/new"));

    EXPECT_EQ(-1, fs->open("/none", &f, O_RDONLY, 0, true));
    expectError(ENOENT);
}

TEST_F(QfsTest, FilesReadWriteSeekAndSumMd5) {
    fs->chroot(root.c_str());
    QfsFile* f = nullptr;
    ASSERT_EQ(0, fs->open("/f", &f, O_RDWR | O_CREAT, 0644, true));
    ASSERT_NE(nullptr, f);
    EXPECT_GE(f->getFd(), 0);
    // Writing nothing returns 0 and leaves the position alone, so the next write starts at the
    // beginning of the file.
    EXPECT_EQ(0, f->write("x", 0));
    EXPECT_EQ(11, f->write("hello world", 11));
    EXPECT_EQ(0, f->seek(0));
    char buf[32] = {0};
    EXPECT_EQ(5, f->read(buf, 5));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(0, f->seek(0));
    char sum[33];
    // The sum starts at the current position and moves it, hence the seek before each one. The
    // buffer takes 32 hex digits and a terminator.
    ASSERT_EQ(0, f->md5sum(5, sum));
    EXPECT_STREQ("5d41402abc4b2a76b9719d911017c592", sum);  // "hello"
    // A length beyond the end sums what is there.
    EXPECT_EQ(0, f->seek(0));
    ASSERT_EQ(0, f->md5sum(1 << 20, sum));
    EXPECT_STREQ("5eb63bbbe01eeed093cb22bb8f5acdc3", sum);  // "hello world"
    // The sum has read all 11 bytes, so the position is at the end and a read gives 0.
    EXPECT_EQ(0, f->read(buf, sizeof(buf)));
    EXPECT_EQ(0, f->close());
    // Closing again is harmless and still reports success, and the descriptor reads as -1 from
    // then on.
    EXPECT_EQ(0, f->close());
    EXPECT_EQ(-1, f->getFd());
    Qfs::dispose(f);
    Qfs::dispose((QfsFile*)nullptr);

    // Writing to a file opened for reading is logged and fails with the system's error.
    ASSERT_EQ(0, fs->open("/f", &f, O_RDONLY, 0, true));
    LogCapture cap;
    // The failure is recorded in the file system that opened the file, which is why expectError
    // can check it through fs.
    EXPECT_EQ(-1, f->write("abc", 3));
    EXPECT_TRUE(cap.contains("Logic error: writing to a file not open for write"));
    expectError(EBADF);
    delete f;  // closes the descriptor
}

TEST_F(QfsTest, SetTlmSetsMillisecondsAndKeepsAccessTime) {
    fs->chroot(root.c_str());
    touch("/f");
    // The first entry is the access time, 1000.25 seconds, and the second the modification time.
    // The fraction shows whether the access time is kept in full and not just to the second.
    struct timeval tv[2] = {{1000, 250000}, {5, 0}};
    ASSERT_EQ(0, utimes(real("/f").c_str(), tv));
    // 1500 milliseconds become 1 second and 500000000 nanoseconds.
    ASSERT_EQ(0, fs->setTLM("/f", 1500, true));
    struct stat st;
    ASSERT_EQ(0, ::stat(real("/f").c_str(), &st));
    EXPECT_EQ(1, st.st_mtim.tv_sec);
    EXPECT_EQ(500000000L, st.st_mtim.tv_nsec);
    EXPECT_EQ(1000, st.st_atim.tv_sec);
    EXPECT_EQ(250000000L, st.st_atim.tv_nsec);
    EXPECT_EQ(-1, fs->setTLM("/none", 1500, true));
    expectError(ENOENT);
}

TEST_F(QfsTest, AclComesFromOwnerGroupAndMode) {
    fs->chroot(root.c_str());
    touch("/f");
    ASSERT_EQ(0, ::chmod(real("/f").c_str(), 0640));
    std::unique_ptr<Acl> acl(fs->getAcl("/f", nullptr, true));
    ASSERT_TRUE(acl);
    // The mode is turned into an access list and back, so 0640 has to survive both conversions.
    EXPECT_EQ(0640, AclFactory::getUNIXMode(acl.get()));
    EXPECT_EQ(nullptr, fs->getAcl("/none", nullptr, true));
    expectError(ENOENT);
}

TEST_F(QfsTest, FileMessageWorksOverAUnixFile) {
    fs->chroot(root.c_str());
    QfsFile* out = nullptr;
    ASSERT_EQ(0, fs->open("/items", &out, O_WRONLY | O_CREAT | O_TRUNC, 0600, true));
    {
        FileMessage m(out, 1);
        m.writeInt32(42);
        m.writeString("over a file");
        // Bit 40 does not fit in 32 bits, so a value cut on the way would come back as 0.
        m.writeInt64(1LL << 40);
        EXPECT_EQ(0, m.getError());
    }
    Qfs::dispose(out);

    QfsFile* in = nullptr;
    ASSERT_EQ(0, fs->open("/items", &in, O_RDONLY, 0, true));
    FileMessage m(in, 2);
    int i = 0;
    char* s = nullptr;
    long long l = 0;
    EXPECT_EQ(0, m.readInt32(i));
    EXPECT_EQ(0, m.readString(s));
    EXPECT_EQ(0, m.readInt64(l));
    EXPECT_EQ(42, i);
    EXPECT_STREQ("over a file", s);
    EXPECT_EQ(1LL << 40, l);
    // readString hands over a string that the caller has to give back through freeString.
    MessageBase::freeString(s);
    EXPECT_FALSE(m.hasNext());
    Qfs::dispose(in);
}

TEST(NativeFileSystem, IsOneInstanceThatHoldersCannotDelete) {
    Qfs* a = getNativeFileSystem();
    Qfs* b = getNativeFileSystem();
    EXPECT_EQ(a, b);
    EXPECT_NE(nullptr, dynamic_cast<UnixQfs*>(a));
    EXPECT_TRUE(a->supportsLinks());
    EXPECT_TRUE(a->supportsOwnership());
    EXPECT_TRUE(a->thirdCapability());
    EXPECT_TRUE(a->supportsMd5());
    // Both holders let go, yet the instance has to remain: the next call returns the same pointer,
    // and the stat shows that it still works.
    Qfs::dispose(a);
    Qfs::dispose(b);
    Qfs* c = getNativeFileSystem();
    EXPECT_EQ(a, c);
    struct stat st;
    EXPECT_EQ(0, c->stat("/", &st, false));
    Qfs::dispose(c);

    // Other file systems go with their last reference (the sanitizer reports a leak otherwise).
    Qfs* own = new UnixQfs();
    // The references are counted by addLock, not by new: two of them need two disposes, and the
    // second one deletes the object.
    own->addLock();
    own->addLock();
    Qfs::dispose(own);
    Qfs::dispose(own);
}
