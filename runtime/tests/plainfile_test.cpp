/*
 * Checks writing, reading, syncing and opening of plain files against a real file system. Each
 * test gets its own directory under /tmp, removed afterwards, so listing it shows any temporary
 * file left behind. Failures are checked through both the return value and errno, which has to be
 * read before another call can change it.
 */
#include "runtime/plainfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qib-wholefile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }
    // Lists the names without the two dot entries. A directory that cannot be opened gives an
    // empty list, which fails the comparisons made here.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }
    // Reads at most 64 KiB, enough for the files these tests read back. The marker text keeps a
    // failed read apart from an empty file.
    std::string read(const std::string& name) const {
        char buf[1 << 16];
        ssize_t n = readPlainFile(AT_FDCWD, (dir + "/" + name).c_str(), buf, sizeof buf);
        return n < 0 ? "<unreadable>" : std::string(buf, (size_t)n);
    }
    std::string dir;
};

TEST_F(WholeFile, WritesAndReplacesWithTheModeAskedAndNothingBeside) {
    struct Case {
        const char* body;
        mode_t mode;
    } cases[] = {{"first\n", 0600}, {"second, longer than the first\n", 0644}, {"", 0640}};
    // A umask of 077 would cut 0644 down to 0600 if the mode were left to file creation alone, so
    // the mode check shows that the requested mode is set in full.
    mode_t old = umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(writeWholeFile(AT_FDCWD, (dir + "/f").c_str(), c.body, strlen(c.body), c.mode), 0)
            << strerror(errno);
        EXPECT_EQ(read("f"), c.body);
        struct stat st;
        ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(entries(), std::vector<std::string>{"f"});
    }
    umask(old);
    // A name relative to a directory descriptor.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(writeWholeFile(dfd, "g", "x", 1, 0600), 0);
    close(dfd);
    EXPECT_EQ(read("g"), "x");
}

TEST_F(WholeFile, AWriteThatFailsLeavesTheOldFileAndNoTemporary) {
    ASSERT_EQ(writeWholeFile(AT_FDCWD, (dir + "/f").c_str(), "old", 3, 0600), 0);
    // The disk "fills" at 4 KiB: the write of 64 KiB fails part way.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // cannot normally be raised again. Ignoring SIGXFSZ makes the write fail with EFBIG instead of
    // killing the child. _exit skips the exit handlers inherited from the test process.
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string big(65536, 'n');
        int rc = writeWholeFile(AT_FDCWD, (dir + "/f").c_str(), big.data(), big.size(), 0600);
        _exit(rc == -1 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure was not reported";
    // The child worked on the same directory, so the parent sees its effect: the old content
    // whole, not the first 4096 bytes of the new.
    EXPECT_EQ(read("f"), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(WholeFile, ANameHeldByADirectoryIsNotReplacedAndIsReported) {
    ASSERT_EQ(mkdir((dir + "/d").c_str(), 0700), 0);
    EXPECT_EQ(writeWholeFile(AT_FDCWD, (dir + "/d").c_str(), "x", 1, 0600), -1);
    EXPECT_EQ(errno, EISDIR);
    struct stat st;
    ASSERT_EQ(stat((dir + "/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(entries(), std::vector<std::string>{"d"});
    // A missing parent directory is reported as well, not created.
    EXPECT_EQ(writeWholeFile(AT_FDCWD, (dir + "/missing/f").c_str(), "x", 1, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(WholeFile, SyncDirTakesADirectoryOrThePathsParent) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(syncDir(dfd), 0);
    close(dfd);
    // The last name need not exist, since it is the parent that is synced. In the next call the
    // parent itself is missing, so it fails.
    EXPECT_EQ(syncParentDir((dir + "/not-made-yet").c_str()), 0);
    EXPECT_EQ(syncParentDir("/tmp/qib-no-such-dir-at-all/f"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Folders others could change or redirect are refused; the process's own, by any path that holds no
// link, are opened.
TEST_F(WholeFile, OwnDirRefusesLinksAndFoldersOthersCanWrite) {
    ASSERT_EQ(mkdir((dir + "/own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/own/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0777), 0);
    // mkdir applies the umask, so 0777 could become 0755 and the folder would not be open to
    // others. chmod sets the bits regardless.
    ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(symlink("own", (dir + "/link").c_str()), 0);
    struct Row {
        std::string path;
        int err;
    };
    const Row rows[] = {
        {dir + "/own", 0},          {dir + "/own/sub", 0},  {dir + "//own/./sub/", 0},
        {dir + "/open", EPERM},     {dir + "/link", ELOOP}, {dir + "/link/sub", ELOOP},
        {dir + "/missing", ENOENT},
    };
    for (const Row& r : rows) {
        errno = 0;
        int fd = openOwnDir(AT_FDCWD, r.path.c_str());
        if (r.err == 0) {
            EXPECT_GE(fd, 0) << r.path << ": " << strerror(errno);
        } else {
            EXPECT_EQ(fd, -1) << r.path;
            // A link met on the way is refused by O_NOFOLLOW|O_DIRECTORY as ELOOP or ENOTDIR.
            if (r.err == ELOOP)
                EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << r.path << ": " << strerror(errno);
            else
                EXPECT_EQ(errno, r.err) << r.path;
        }
        if (fd >= 0) close(fd);
    }
    // A relative path is resolved from the given descriptor, which the caller still owns and
    // closes.
    int base = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    int fd = openOwnDir(base, "own/sub");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    close(base);
}

}  // namespace
