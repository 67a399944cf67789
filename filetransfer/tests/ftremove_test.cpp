// Removing a job's own temporaries: by their name only where nobody else can change what it holds,
// and never silently left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filetransfer/ftat.h"
#include "filetransfer/ftserv.h"
#include "tests/support/asuser.h"

namespace {

class FtRemoveEntry : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qib-ftremove-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        top = t;
        chmod(top.c_str(), 0755);
    }
    void TearDown() override {
        umount2((top + "/fs").c_str(), MNT_DETACH);
        std::string cmd = "rm -rf '" + top + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // A small file system of its own at top/fs, holding at most inodes entries.
    bool mountSmall(int inodes) {
        std::string at = top + "/fs";
        mkdir(at.c_str(), 0755);
        std::string opts = "size=1m,nr_inodes=" + std::to_string(inodes);
        return geteuid() == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    // Makes entries in dirFd until the file system has no inode left.
    static void fillUp(int dirFd) {
        for (int i = 0; i < 100000; i++) {
            std::string n = "fill." + std::to_string(i);
            int fd = openat(dirFd, n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(ENOSPC, errno);
                return;
            }
            close(fd);
        }
        FAIL() << "the file system never filled up";
    }
    static long long sizeAt(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    }
    // Runs the test self again in a process under the shim that fails every flagged rename as a
    // file system without them does; the caller returns once it is through.
    static void runUnderShim(const char* self) {
        std::string filter = std::string("--gtest_filter=") + self;
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        pid_t p = fork();
        if (p == 0) {
            // The shim is loaded ahead of the sanitizer's runtime.
            setenv("LD_PRELOAD", QIB_NORENAMEFLAGS, 1);
            setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
            setenv("QIB_FT_SHIMMED", "1", 1);
            execl("/proc/self/exe", "filetransfer_tests", filter.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(p, waitpid(p, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under the shim failed";
    }

    std::string top;
};

// A transfer failing for lack of room left its temporary behind: the folder its removal first made
// could not be made either. Now it goes wherever it can be told to be the job's own; in a folder
// where another user may rename it away it stays, emptied, and the drop says it failed.
TEST_F(FtRemoveEntry, ATempGoesAfterAFailureWithNoRoomForAnotherFolder) {
    if (!mountSmall(64)) GTEST_SKIP() << "needs root to mount a small file system";
    struct Row {
        const char* what;
        mode_t mode;
        bool gone;
    } rows[] = {
        {"only the job's user may write", 0700, true},
        {"sticky, open to all", 01777, true},
        {"open to all without the sticky bit", 0777, false},
    };
    std::string fs = top + "/fs";
    int fillFd = -1;
    {
        mkdir((fs + "/fill").c_str(), 0700);
        fillFd = open((fs + "/fill").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fillFd, 0);
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string d = fs + "/" + std::to_string(r.mode);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), r.mode));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const std::string name = "f.qibranetmp.17";
        int fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, write(fd, "part.", 5));
        fillUp(fillFd);
        int rc = ftat::dropTemp(dirFd, fd, name);
        if (r.gone) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(-1, sizeAt(d + "/" + name)) << "the temporary was left behind";
        } else {
            EXPECT_EQ(-1, rc) << "a temporary left behind was reported gone";
            EXPECT_EQ(0, sizeAt(d + "/" + name)) << "the temporary left keeps its bytes";
        }
        close(dirFd);
        // Room again for the next row.
        std::string cmd = "rm -f '" + fs + "/fill/'*";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    close(fillFd);
}

// A temporary dropped by its name alone (its file not at hand) went by that name whatever it held:
// in a folder where other users may rename entries, qibt_u2 moves the job's temporary away and puts
// his own file at its name, which then went. Now it goes only where no other user makes entries.
TEST_F(FtRemoveEntry, ATempDroppedByItsNameAloneTakesNoOtherUsersFileInItsPlace) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    struct Row {
        const char* what;
        mode_t mode;
        bool swap;  // qibt_u2 puts his file at the name
    } rows[] = {
        {"only the job's user may write", 0755, false},
        {"open to all without the sticky bit", 0777, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string d = top + "/" + std::to_string(r.mode);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), r.mode));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const std::string name = "f.qibranetmp.17", path = d + "/" + name;
        int fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        if (r.swap) {
            ASSERT_TRUE(asUser("qibt_u2", [&] {
                std::string his = d + "/his";
                int h = open(his.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                bool ok = h >= 0 && write(h, "his notes", 9) == 9;
                if (h >= 0) close(h);
                return ok && rename(path.c_str(), (d + "/moved").c_str()) == 0 &&
                       rename(his.c_str(), path.c_str()) == 0;
            }));
        }
        ftat::dropTemp(dirFd, -1, name);
        if (r.swap)
            EXPECT_EQ(9, sizeAt(path)) << "another user's file at the name was removed";
        else
            EXPECT_EQ(-1, sizeAt(path)) << "the temporary was left behind";
        close(dirFd);
    }
}

// Where another user may make entries, the entry is checked where he can put nothing: qibt_u2's file
// put at the name once the job's entry left it stays, and the job's entry goes.
TEST_F(FtRemoveEntry, AnotherUsersFileAtTheNameMeanwhileStays) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    for (mode_t mode : {(mode_t)0777, (mode_t)01777}) {
        SCOPED_TRACE(mode);
        std::string d = top + "/m" + std::to_string(mode);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), mode));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        static std::string path;
        path = d + "/rec";
        int fd = openat(dirFd, "rec", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        close(fd);
        static bool swapped;
        swapped = false;
        _ftDropHook = [](int, const char*) {
            swapped = asUser("qibt_u2", [] {
                int h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                bool ok = h >= 0 && write(h, "his notes", 9) == 9;
                if (h >= 0) close(h);
                return ok;
            });
        };
        EXPECT_EQ(0, ftat::removeEntry(dirFd, "rec", st));
        _ftDropHook = nullptr;
        EXPECT_TRUE(swapped) << "the entry was not checked where no other user can reach it";
        EXPECT_EQ(9, sizeAt(path)) << "another user's file at the name was removed";
        close(dirFd);
    }
}

// In a folder where others may rename entries, qibt_u2 takes the folder a temporary's removal made
// for itself from its name before it is opened: the temporary stays, emptied. Its folder's name
// gone read as the temporary's own absence, and the drop said it was gone.
TEST_F(FtRemoveEntry, ATempWhoseRemovalFolderWasTakenIsReportedLeft) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    struct Row {
        const char* what;
        bool exchange;  // his own folder takes the name, else the name is left empty
    } rows[] = {
        {"moved away", false},
        {"exchanged with his own folder", true},
    };
    static std::string dir;
    static bool exchange, took;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        dir = top + "/" + std::to_string(r.exchange);
        exchange = r.exchange;
        took = false;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chmod(dir.c_str(), 0777));
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const std::string name = "f.qibranetmp.17";
        int fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, write(fd, "part.", 5));
        _ftMadeDirHook = [](const char* leaf) {
            std::string made = dir + "/" + leaf;
            took = asUser("qibt_u2", [&] {
                std::string his = dir + "/his";
                if (!exchange) return rename(made.c_str(), his.c_str()) == 0;
                return mkdir(his.c_str(), 0700) == 0 &&
                       renameat2(AT_FDCWD, his.c_str(), AT_FDCWD, made.c_str(), RENAME_EXCHANGE) == 0;
            });
        };
        int rc = ftat::dropTemp(dirFd, fd, name);
        _ftMadeDirHook = nullptr;
        EXPECT_TRUE(took) << "the folder of its own was not made by its name";
        EXPECT_EQ(-1, rc) << "a temporary left behind was reported gone";
        EXPECT_EQ(0, sizeAt(dir + "/" + name)) << "the temporary left keeps its bytes";
        close(dirFd);
    }
}

// qibt_u2 moves a temporary away from its name, and puts his own file there, while its removal makes
// its own folder: the name no longer holds the temporary, which therefore keeps its bytes wherever
// he put it. The removal took whatever error its caller had last met for the reason, or, with its
// folder taken too, the folder's, and the drop emptied the temporary when that was not the one that
// says the name holds another entry.
TEST_F(FtRemoveEntry, ATempMovedAwayFromItsNameIsNotEmptied) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    struct Row {
        int before;        // the caller's last error
        bool takesFolder;  // he exchanges the removal's own folder with one of his too
    } rows[] = {
        {0, false},
        {EAGAIN, false},
        {ENOENT, false},
        {0, true},
    };
    static std::string path, dir;
    static const char* made;
    static bool takesFolder;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.before) + (r.takesFolder ? ", folder taken" : ""));
        dir = top + "/" + std::to_string(r.before) + "." + std::to_string(r.takesFolder);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chmod(dir.c_str(), 0777));
        int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const std::string name = "f.qibranetmp.17";
        path = dir + "/" + name;
        takesFolder = r.takesFolder;
        int fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, write(fd, "part.", 5));
        static bool swapped;
        swapped = false;
        _ftMadeDirHook = [](const char* leaf) {
            made = leaf;
            swapped = asUser("qibt_u2", [] {
                int h = -1;
                std::string his = dir + "/his", folder = dir + "/" + made;
                bool ok = rename(path.c_str(), (path + ".away").c_str()) == 0 &&
                          (h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)) >= 0 &&
                          write(h, "his notes", 9) == 9;
                if (h >= 0) close(h);
                if (ok && takesFolder)
                    ok = mkdir(his.c_str(), 0700) == 0 &&
                         renameat2(AT_FDCWD, his.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0;
                return ok;
            });
        };
        errno = r.before;
        EXPECT_EQ(-1, ftat::dropTemp(dirFd, fd, name));
        _ftMadeDirHook = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(5, sizeAt(path + ".away")) << "the temporary was emptied away from its name";
        EXPECT_EQ(9, sizeAt(path)) << "another user's file at the name was changed";
        close(dirFd);
    }
}

// qibt_u2 moves a temporary away from its name once its removal found it there, and puts an entry of
// his at the name. A folder of his cannot be moved by a job of qibt_u1's, and that refusal was taken
// for the removal's own failure: the drop emptied the temporary where he had put it. Whatever the
// move meets, the name no longer holds the temporary, which keeps its bytes.
TEST_F(FtRemoveEntry, ATempTakenFromItsNameAsItIsMovedIsNotEmptied) {
    if (geteuid() != 0 || !getpwnam("qibt_u1") || !getpwnam("qibt_u2"))
        GTEST_SKIP() << "needs root and the qibt test users";
    const uid_t u1 = getpwnam("qibt_u1")->pw_uid;
    struct Row {
        const char* what;
        bool asU1;    // the job is qibt_u1's, else root's
        bool folder;  // he puts a folder at the name, else a file
    } rows[] = {
        {"root's job, his file", false, false},
        {"root's job, his folder", false, true},
        {"qibt_u1's job, his file", true, false},
        {"qibt_u1's job, his folder", true, true},
    };
    static std::string path;
    static bool folder, swapped;
    static uid_t jobUid;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string d = top + "/" + std::to_string(r.asU1) + "." + std::to_string(r.folder);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), 0777));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        const std::string name = "f.qibranetmp.17";
        path = d + "/" + name;
        folder = r.folder;
        swapped = false;
        jobUid = r.asU1 ? u1 : 0;
        // The job's user as the effective one, root kept as the saved one for his steps.
        ASSERT_EQ(0, setresuid(-1, jobUid, 0));
        int fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        bool wrote = fd >= 0 && write(fd, "part.", 5) == 5;
        _ftDropMoveHook = [](int, const char*) {
            if (setresuid(-1, 0, 0) != 0) return;
            swapped = asUser("qibt_u2", [] {
                if (rename(path.c_str(), (path + ".away").c_str()) != 0) return false;
                if (folder) return mkdir(path.c_str(), 0755) == 0;
                int h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                bool ok = h >= 0 && write(h, "his notes", 9) == 9;
                if (h >= 0) close(h);
                return ok;
            });
            if (setresuid(-1, jobUid, 0) != 0) abort();
        };
        int rc = fd >= 0 ? ftat::dropTemp(dirFd, fd, name) : 0;
        int e = errno;
        _ftDropMoveHook = nullptr;
        ASSERT_EQ(0, setresuid(-1, 0, 0));
        ASSERT_TRUE(wrote);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ESTALE, e) << strerror(e);
        EXPECT_EQ(5, sizeAt(path + ".away")) << "the temporary was emptied away from its name";
        struct stat his;
        EXPECT_EQ(0, lstat(path.c_str(), &his)) << "his entry left the name";
        close(dirFd);
    }
}

// A folder another process of the job's user has just made and holds (a tree's staging folder,
// another removal's own folder) is as fresh, empty and private as the one a removal makes. qibt_u2
// exchanged it with the removal's before that was opened, and the removal moved its entry into it
// and then removed it, from under the process holding it. Now a folder someone holds is not taken.
TEST_F(FtRemoveEntry, AFolderAnotherProcessHoldsIsNotTakenForTheRemovalsOwn) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    static std::string dir;
    static bool took;
    dir = top + "/shared";
    took = false;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(0, mkdirat(dirFd, "held", 0700));
    int heldFd = openat(dirFd, "held", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(0, flock(heldFd, LOCK_EX | LOCK_NB));
    int fd = openat(dirFd, "rec", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st, held;
    ASSERT_EQ(0, fstat(fd, &st));
    ASSERT_EQ(0, fstat(heldFd, &held));
    close(fd);
    _ftMadeDirHook = [](const char* leaf) {
        std::string made = dir + "/" + leaf, other = dir + "/held";
        took = asUser("qibt_u2", [&] {
            return renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, made.c_str(), RENAME_EXCHANGE) == 0;
        });
    };
    ftat::removeEntry(dirFd, "rec", st);
    _ftMadeDirHook = nullptr;
    EXPECT_TRUE(took) << "the folder of its own was not made by its name";
    bool found = false;
    DIR* d = fdopendir(dup(dirFd));
    ASSERT_NE(nullptr, d);
    while (struct dirent* e = readdir(d)) {
        struct stat now;
        if (fstatat(dirFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
            now.st_dev == held.st_dev)
            found = true;
    }
    closedir(d);
    EXPECT_TRUE(found) << "the folder another process holds was removed";
    close(heldFd);
    close(dirFd);
}

// Where renames take no flags (network and older file systems), what qibt_u2 put at the name once the
// job's entry was found there, and which was moved for the check in its place, never came back: the
// way back took only flagged renames, and his file stayed in the job's folder, which he cannot
// enter. Now it goes back to its name, or beside it when that is taken again. Run under the shim
// that fails every flagged rename as such a file system does.
TEST_F(FtRemoveEntry, AnotherUsersFileMovedForTheCheckGoesBackWhereRenamesTakeNoFlags) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    if (!getenv("QIB_FT_SHIMMED")) {
        runUnderShim("FtRemoveEntry.AnotherUsersFileMovedForTheCheckGoesBackWhereRenamesTakeNoFlags");
        return;
    }
    struct Row {
        const char* what;
        bool retaken;  // he puts another file at the name once his first was moved
    } rows[] = {
        {"the name free again", false},
        {"the name taken again", true},
    };
    static std::string path;
    static bool retaken, swapped;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string d = top + "/" + std::to_string(r.retaken);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), 0777));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        path = d + "/rec";
        retaken = r.retaken;
        swapped = false;
        int fd = openat(dirFd, "rec", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        close(fd);
        // His file at the name, as qibt_u2.
        static bool (*plant)(const char*) = [](const char* text) {
            return asUser("qibt_u2", [text] {
                int h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                bool ok = h >= 0 && write(h, text, strlen(text)) == (ssize_t)strlen(text);
                if (h >= 0) close(h);
                return ok;
            });
        };
        _ftDropMoveHook = [](int, const char*) {
            swapped = asUser("qibt_u2", [] { return rename(path.c_str(), (path + ".away").c_str()) == 0; }) &&
                      plant("his notes");
        };
        _ftDropHook = [](int, const char*) {
            if (retaken) plant("his other notes");
        };
        EXPECT_EQ(-1, ftat::removeEntry(dirFd, "rec", st));
        _ftDropMoveHook = nullptr;
        _ftDropHook = nullptr;
        EXPECT_TRUE(swapped) << "his file was not put at the name";
        // His file stands in the folder, where he reaches it, under its name or beside it.
        bool found = false;
        DIR* dir = fdopendir(dup(dirFd));
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = readdir(dir)) {
            EXPECT_EQ(nullptr, strstr(e->d_name, ".drop.")) << "left behind: " << e->d_name;
            if (sizeAt(d + "/" + e->d_name) == 9) found = true;
        }
        closedir(dir);
        EXPECT_TRUE(found) << "another user's file stayed where he cannot reach it";
        close(dirFd);
    }
}

// Where renames take no flags, what qibt_u2 put at the name once the job's entry was found there,
// moved for the check in its place, went back to the name after a look found it free. Between the
// look and the rename he moves root's file to the name, and the rename replaced it: root's file was
// gone. Now nothing at the name is replaced; his file goes beside it.
TEST_F(FtRemoveEntry, WhatStandsAtTheNameIsNotReplacedByAnotherUsersFileGoingBack) {
    if (geteuid() != 0 || !getpwnam("qibt_u2")) GTEST_SKIP() << "needs root and the qibt test users";
    if (!getenv("QIB_FT_SHIMMED")) {
        runUnderShim("FtRemoveEntry.WhatStandsAtTheNameIsNotReplacedByAnotherUsersFileGoingBack");
        return;
    }
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    static std::string d;
    static bool swapped, moved;
    d = top + "/shared";
    swapped = moved = false;
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, chmod(d.c_str(), 0777));
    int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    int fd = openat(dirFd, "rec", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    close(fd);
    int own = openat(dirFd, "roots", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(own, 0);
    ASSERT_EQ(10, write(own, "root's own", 10));
    close(own);
    _ftDropMoveHook = [](int, const char*) {
        swapped = asUser("qibt_u2", [] {
            std::string path = d + "/rec";
            int h = -1;
            bool ok = rename(path.c_str(), (path + ".away").c_str()) == 0 &&
                      (h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)) >= 0 &&
                      write(h, "his notes", 9) == 9;
            if (h >= 0) close(h);
            return ok;
        });
    };
    // Once his file was moved for the check: root's file to the name as it goes back by a plain rename.
    *before = [](int, const char* to) {
        if (strcmp(to, "rec") != 0 || moved) return;
        moved = asUser("qibt_u2", [] { return rename((d + "/roots").c_str(), (d + "/rec").c_str()) == 0; });
    };
    EXPECT_EQ(-1, ftat::removeEntry(dirFd, "rec", st));
    _ftDropMoveHook = nullptr;
    *before = nullptr;
    EXPECT_TRUE(swapped);
    // Without a plain rename to the name there is no step between a look and a move to come into.
    bool roots = false, his = false;
    DIR* dir = fdopendir(dup(dirFd));
    ASSERT_NE(nullptr, dir);
    while (struct dirent* e = readdir(dir)) {
        EXPECT_EQ(nullptr, strstr(e->d_name, ".drop.")) << "left behind: " << e->d_name;
        long long n = sizeAt(d + "/" + e->d_name);
        roots = roots || n == 10;
        his = his || n == 9;
    }
    closedir(dir);
    EXPECT_TRUE(roots) << "root's file at the name was replaced";
    EXPECT_TRUE(his) << "another user's file stayed where he cannot reach it";
    close(dirFd);
}

// A new version put at a name where nothing stood went there by a plain rename after the look: in a
// sticky folder, qibt_u2 moves root's file from a group folder to the name between the two, and the
// new version replaced it. The rename is stepped into under the shim; the path is the one every file
// system takes.
TEST_F(FtRemoveEntry, ANewVersionAtAFreeNameReplacesNothingMovedThereMeanwhile) {
    if (geteuid() != 0 || !getpwnam("qibt_u2") || !getgrnam("qibt_g1"))
        GTEST_SKIP() << "needs root and the qibt test users";
    if (!getenv("QIB_FT_SHIMMED")) {
        runUnderShim("FtRemoveEntry.ANewVersionAtAFreeNameReplacesNothingMovedThereMeanwhile");
        return;
    }
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    static std::string d, g;
    static bool moved;
    d = top + "/sticky";
    g = top + "/group";
    moved = false;
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, chmod(d.c_str(), 01777));
    ASSERT_EQ(0, mkdir(g.c_str(), 0700));
    ASSERT_EQ(0, chown(g.c_str(), 0, getgrnam("qibt_g1")->gr_gid));
    ASSERT_EQ(0, chmod(g.c_str(), 0770));
    int own = open((g + "/roots").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(own, 0);
    ASSERT_EQ(10, write(own, "root's own", 10));
    close(own);
    int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    std::string tmp;
    int fd = ftat::createTemp(dirFd, "new", &tmp);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "new", 3));
    *before = [](int, const char* to) {
        if (strcmp(to, "new") != 0 || moved) return;
        moved = asUser("qibt_u2", [] { return rename((g + "/roots").c_str(), (d + "/new").c_str()) == 0; });
    };
    std::string kept;
    ftat::commitTemp(dirFd, fd, tmp, "new", &kept, [] { return false; }, false);
    *before = nullptr;
    close(fd);
    bool roots = false;
    for (const std::string& at : {d, g}) {
        DIR* dir = opendir(at.c_str());
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = readdir(dir))
            if (sizeAt(at + "/" + e->d_name) == 10) roots = true;
        closedir(dir);
    }
    EXPECT_TRUE(roots) << "root's file moved to the name was replaced";
    close(dirFd);
}

// With every descriptor taken, the folder made to remove the entry in could not be opened and
// stayed, one more empty folder of root's in a shared folder for each removal. With one free, it was
// opened but the look inside it found none, and it stayed just the same. None is left now; the entry
// goes only where it may by its name.
TEST_F(FtRemoveEntry, NoFolderIsLeftWhenNoDescriptorIsFree) {
    struct Row {
        mode_t mode;
        int free;  // descriptors left free
        bool gone;
    } rows[] = {
        {0777, 0, false},  // others may rename the entry away: it stays
        {01777, 0, true},  // sticky, this user's entry: it goes by its name
        {0777, 1, false},
        {01777, 1, true},
        {0777, 2, true},  // enough for the folder of its own
        {01777, 2, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + ", free " + std::to_string(r.free));
        std::string d = top + "/m" + std::to_string(r.mode) + "." + std::to_string(r.free);
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), r.mode));
        int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        int fd = openat(dirFd, "rec", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        close(fd);
        struct rlimit was, low;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
        low = was;
        low.rlim_cur = 256;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        std::vector<int> taken;
        for (int f; (f = fcntl(dirFd, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(f);
        for (int i = 0; i < r.free && !taken.empty(); i++) {
            close(taken.back());
            taken.pop_back();
        }
        int rc = ftat::removeEntry(dirFd, "rec", st);
        for (int f : taken) close(f);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
        EXPECT_EQ(r.gone ? 0 : -1, rc);
        EXPECT_EQ(r.gone ? -1 : 0, sizeAt(d + "/rec"));
        DIR* dir = fdopendir(dirFd);
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = readdir(dir))
            EXPECT_EQ(nullptr, strstr(e->d_name, ".drop.")) << "left behind: " << e->d_name;
        closedir(dir);
    }
}

}  // namespace
