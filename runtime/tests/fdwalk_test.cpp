#include "runtime/fdwalk.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/folders.h"
#include "tests/support/procfs.h"

namespace {

// Both walkers (the runtime's and the file-transfer server's link resolution) take a path's names
// from here: the dots stay for them to handle, empty names between slashes do not.
TEST(PathNames, KeepsDotsAndOrderAndDropsEmptyNames) {
    struct Row {
        const char* path;
        std::vector<std::string> names;
    } rows[] = {
        {"", {}},
        {"/", {}},
        {"//", {}},
        {"a", {"a"}},
        {"/a/b", {"a", "b"}},
        {"a//b/", {"a", "b"}},
        {".", {"."}},
        {"./..", {".", ".."}},
        {"/x/./y/../z", {"x", ".", "y", "..", "z"}},
        {"..a/.b./...", {"..a", ".b.", "..."}},
    };
    for (const Row& r : rows) EXPECT_EQ(fdwalk::pathNames(r.path), r.names) << '"' << r.path << '"';
}

// Messages and walks that start again from a held folder name it as the kernel does: by the path it
// stands at now, whatever name opened it; what has no path is no name.
TEST(FdWalk, ARealNameIsThePathTheKernelGivesTheEntry) {
    char tmpl[] = "/tmp/qibnameXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/a").c_str(), (dir + "/link").c_str()), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    struct Row {
        std::string opened;  // "" for the pipe
        int err;
        std::string name;
    } rows[] = {
        {dir + "/a", 0, dir + "/a"},
        {dir + "/link/.", 0, dir + "/a"},
        {dir + "/a/../a", 0, dir + "/a"},
        {"", ENOTDIR, ""},
    };
    for (const Row& r : rows) {
        int fd = r.opened.empty() ? pipeFds[0] : open(r.opened.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0) << r.opened;
        std::string at;
        EXPECT_EQ(fdwalk::realName(fd, &at), r.err) << r.opened;
        EXPECT_EQ(at, r.name) << r.opened;
        if (fd != pipeFds[0]) close(fd);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A way the kernel walks again by name (an exec, a load) ends where no other user may put another
// entry in place of what the walk found: not in a folder whose entries he may rename, and where he
// may make entries, not at a name that is missing or that is his to take away.
TEST(FdWalk, ASteadyWayEndsOnlyWhereNoOtherUserMayPutAnotherInItsPlace) {
    struct passwd* pw = getpwnam("qibt_u1");
    if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the test user qibt_u1";
    uid_t other = pw->pw_uid;
    char tmpl[] = "/tmp/qibsteadyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    auto folder = [&](const char* name, mode_t mode, uid_t owner = 0) {
        makeFolder(dir + "/" + name, mode, owner);
    };
    auto file = [&](const char* name, uid_t owner) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "";
        EXPECT_EQ(chown(p.c_str(), owner, 0), 0) << p;
    };
    folder("roots", 0755);
    folder("sticky", 01777);
    folder("open", 0777);
    folder("group", 0775);
    folder("hissticky", 01777, other);
    file("roots/f", 0);
    file("hissticky/f", 0);
    // Root's links in root's folder, whose ways end in a folder's own name or a slash.
    ASSERT_EQ(symlink((dir + "/open").c_str(), (dir + "/roots/toopen").c_str()), 0);
    ASSERT_EQ(symlink("../open/..", (dir + "/roots/pastopen").c_str()), 0);
    ASSERT_EQ(symlink("../sticky/none/", (dir + "/roots/tonone").c_str()), 0);
    file("sticky/f", 0);
    file("sticky/his", other);
    file("open/f", 0);
    file("group/f", 0);
    struct Row {
        const char* path;     // below dir
        std::string refusal;  // a part of *why; "" where the way is steady
    } rows[] = {
        {"roots/f", ""},
        {"roots/none", ""},
        {"roots/.", ""},
        {"sticky/f", ""},
        {"sticky/none", "is not there"},
        {"sticky/his", "is another user's"},
        {"open/f", "another user may replace entries of " + dir + "/open"},
        {"open/none", "another user may replace entries of"},
        {"group/f", "another user may replace entries of"},
        {"hissticky/f", "its way goes through hissticky, another user's entry"},
        {"open/.", "another user may replace entries of " + dir + "/open"},
        {"roots/toopen/.", "another user may replace entries of " + dir + "/open"},
        {"roots/toopen", ""},
        {"roots/pastopen", ""},
        {"roots/tonone", "is not there"},
    };
    for (const Row& r : rows) {
        std::string path = dir + "/" + r.path, leaf, why;
        int held = procfs::fdCount(getpid());
        int fd = fdwalk::openSteadyParent(path.c_str(), &leaf, &why);
        int e = errno;
        if (fd >= 0) close(fd);
        // Every folder the walk held on its way is let go, whichever way it ended.
        EXPECT_EQ(procfs::fdCount(getpid()), held) << r.path;
        if (r.refusal.empty()) {
            EXPECT_GE(fd, 0) << r.path << ": " << why;
            continue;
        }
        EXPECT_LT(fd, 0) << r.path;
        EXPECT_EQ(e, EACCES) << r.path;
        EXPECT_NE(why.find(r.refusal), std::string::npos) << r.path << ": " << why;
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
