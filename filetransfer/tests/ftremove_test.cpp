// Removing a job's own temporaries: by their name only where nobody else can change what it holds,
// and never silently left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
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

    // The start of a test that needs root and the qibt test users: false, the test skipped, when they
    // are missing. With underShim, a test not under the shim yet runs again there, and false comes
    // back once that run is through.
    static bool readyWithTestUsers(bool underShim = false) {
        if (geteuid() != 0 || !getpwnam("qibt_u1") || !getpwnam("qibt_u2") || !getgrnam("qibt_g1")) {
            [] { GTEST_SKIP() << "needs root and the qibt test users"; }();
            return false;
        }
        if (!underShim || getenv("QIB_FT_SHIMMED")) return true;
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        runUnderShim((std::string(t->test_suite_name()) + "." + t->name()).c_str());
        return false;
    }

    // Under top/n, a destination folder d with mode (of group dGid where given, open in *dirFd) and a
    // folder g of qibt_g1 holding root's file "roots": where a swap takes root's file from.
    void makeRaceFolders(int n, mode_t mode, gid_t dGid, std::string* d, std::string* g, int* dirFd) {
        std::string at = top + "/" + std::to_string(n);
        *d = at + "/d";
        *g = at + "/g";
        ASSERT_EQ(0, mkdir(at.c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(makeFolder(*d, mode, dirFd, dGid));
        ASSERT_NO_FATAL_FAILURE(makeFolder(*g, 0770, nullptr, getgrnam("qibt_g1")->gr_gid));
        ASSERT_NO_FATAL_FAILURE(writeFile(*g + "/roots", "root's own"));
    }
    // A folder of root's at d with mode, of group gid where one is given; open in *dirFd where asked.
    static void makeFolder(const std::string& d, mode_t mode, int* dirFd, gid_t gid = 0) {
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        if (gid != 0) {
            ASSERT_EQ(0, chown(d.c_str(), 0, gid));
        }
        ASSERT_EQ(0, chmod(d.c_str(), mode));
        if (!dirFd) return;
        *dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(*dirFd, 0);
    }
    // A new file of root's at path holding text, made over to uid and gid where they are given.
    static void writeFile(const std::string& path, const std::string& text, uid_t uid = 0, gid_t gid = 0,
                          mode_t mode = 0600) {
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
        if (uid != 0 || gid != 0) {
            ASSERT_EQ(0, fchown(fd, uid, gid));
        }
        close(fd);
    }
    // The job's own new file at name in dirFd holding text: kept open in *fd, else closed; what it is
    // in *st where asked.
    static void makeOwn(int dirFd, const std::string& name, const std::string& text, int* fd,
                        struct stat* st = nullptr) {
        int f = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(f, 0);
        if (fd) *fd = f;
        if (!text.empty()) {
            ASSERT_EQ((ssize_t)text.size(), write(f, text.data(), text.size()));
        }
        if (st) {
            ASSERT_EQ(0, fstat(f, st));
        }
        if (!fd) close(f);
    }
    // A new file at path holding text, of whoever runs it; false where a step failed. For another
    // user's steps under asUser, where no assertion may fail.
    static bool putFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
        int h = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
        bool ok = h >= 0 && write(h, text.data(), text.size()) == (ssize_t)text.size();
        if (h >= 0) close(h);
        return ok;
    }
    // qibt_u2 moves the temporary at name in d away to name.away and puts at the name qibt_u1's file
    // "victim" from d, or, his, a file of his own.
    static bool swapTemp(const std::string& d, const std::string& name, bool his) {
        return asUser("qibt_u2", [&] {
            std::string t = d + "/" + name;
            if (rename(t.c_str(), (t + ".away").c_str()) != 0) return false;
            if (!his) return rename((d + "/victim").c_str(), t.c_str()) == 0;
            return putFile(t, "his notes");
        });
    }
    // The names readdir gives in the folder at path, "." and ".." among them.
    static void listNames(const std::string& path, std::vector<std::string>* names) {
        DIR* dir = opendir(path.c_str());
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = readdir(dir)) names->push_back(e->d_name);
        closedir(dir);
    }
    // Whether an entry in any of the folders holds size bytes: where a file moved among them went.
    static void findSize(const std::vector<std::string>& dirs, long long size, bool* found) {
        *found = false;
        for (const std::string& in : dirs) {
            std::vector<std::string> names;
            ASSERT_NO_FATAL_FAILURE(listNames(in, &names));
            for (const std::string& n : names)
                if (sizeAt(in + "/" + n) == size) *found = true;
        }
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
        int dirFd = -1, fd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, r.mode, &dirFd));
        const std::string name = "f.qibranetmp.17";
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, name, "part.", &fd));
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
    if (!readyWithTestUsers()) return;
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
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, r.mode, &dirFd));
        const std::string name = "f.qibranetmp.17", path = d + "/" + name;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, name, "", nullptr));
        if (r.swap) {
            ASSERT_TRUE(asUser("qibt_u2", [&] {
                std::string his = d + "/his";
                return putFile(his, "his notes", 0644) && rename(path.c_str(), (d + "/moved").c_str()) == 0 &&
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
    if (!readyWithTestUsers()) return;
    for (mode_t mode : {(mode_t)0777, (mode_t)01777}) {
        SCOPED_TRACE(mode);
        std::string d = top + "/m" + std::to_string(mode);
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, mode, &dirFd));
        static std::string path;
        path = d + "/rec";
        struct stat st;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, "rec", "", nullptr, &st));
        static bool swapped;
        swapped = false;
        _ftDropHook = [](int, const char*) {
            swapped = asUser("qibt_u2", [] { return putFile(path, "his notes", 0644); });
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
    if (!readyWithTestUsers()) return;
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
        int dirFd = -1, fd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(dir, 0777, &dirFd));
        const std::string name = "f.qibranetmp.17";
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, name, "part.", &fd));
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
    if (!readyWithTestUsers()) return;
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
        int dirFd = -1, fd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(dir, 0777, &dirFd));
        const std::string name = "f.qibranetmp.17";
        path = dir + "/" + name;
        takesFolder = r.takesFolder;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, name, "part.", &fd));
        static bool swapped;
        swapped = false;
        _ftMadeDirHook = [](const char* leaf) {
            made = leaf;
            swapped = asUser("qibt_u2", [] {
                std::string his = dir + "/his", folder = dir + "/" + made;
                bool ok =
                    rename(path.c_str(), (path + ".away").c_str()) == 0 && putFile(path, "his notes", 0644);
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
    if (!readyWithTestUsers()) return;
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
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, 0777, &dirFd));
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
                return putFile(path, "his notes", 0644);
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
    if (!readyWithTestUsers()) return;
    static std::string dir;
    static bool took;
    dir = top + "/shared";
    took = false;
    int dirFd = -1;
    ASSERT_NO_FATAL_FAILURE(makeFolder(dir, 0777, &dirFd));
    ASSERT_EQ(0, mkdirat(dirFd, "held", 0700));
    int heldFd = openat(dirFd, "held", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(0, flock(heldFd, LOCK_EX | LOCK_NB));
    struct stat st, held;
    ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, "rec", "", nullptr, &st));
    ASSERT_EQ(0, fstat(heldFd, &held));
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
    std::vector<std::string> names;
    ASSERT_NO_FATAL_FAILURE(listNames(dir, &names));
    for (const std::string& n : names) {
        struct stat now;
        if (fstatat(dirFd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == held.st_ino &&
            now.st_dev == held.st_dev)
            found = true;
    }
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
    if (!readyWithTestUsers(true)) return;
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
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, 0777, &dirFd));
        path = d + "/rec";
        retaken = r.retaken;
        swapped = false;
        struct stat st;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, "rec", "", nullptr, &st));
        // His file at the name, as qibt_u2.
        static bool (*plant)(const char*) = [](const char* text) {
            return asUser("qibt_u2", [text] { return putFile(path, text); });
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
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        for (const std::string& n : names) {
            EXPECT_EQ(nullptr, strstr(n.c_str(), ".drop.")) << "left behind: " << n;
            if (sizeAt(d + "/" + n) == 9) found = true;
        }
        EXPECT_TRUE(found) << "another user's file stayed where he cannot reach it";
        close(dirFd);
    }
}

// Where renames take no flags an entry is kept aside by a second link and its old name's removal:
// qibt_u2, who may rename in a folder open to all, swaps another file of his to the name between the
// look and the link, and the link gave it a name of the job's, which stayed beside it, one per race.
// Now that name goes again while his file keeps its own, and the keep-aside says the name changed.
TEST_F(FtRemoveEntry, AnEntryKeptAsideLeavesNoNameOnAnotherEntrySwappedIn) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforeLink");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    static std::string d;
    static bool swapped;
    d = top + "/open";
    swapped = false;
    int dirFd = -1;
    ASSERT_NO_FATAL_FAILURE(makeFolder(d, 0777, &dirFd));
    ASSERT_TRUE(asUser("qibt_u2", [] {
        return putFile(d + "/rec", "first") && putFile(d + "/other", "his notes") &&
               link((d + "/other").c_str(), (d + "/other2").c_str()) == 0;
    }));
    struct stat st;
    ASSERT_EQ(0, fstatat(dirFd, "rec", &st, AT_SYMLINK_NOFOLLOW));
    *before = [](int, const char* from) {
        if (swapped || strcmp(from, "rec") != 0) return;
        swapped = asUser("qibt_u2", [] { return rename((d + "/other2").c_str(), (d + "/rec").c_str()) == 0; });
    };
    std::string kept = ftat::keepAside(dirFd, "rec", "rec", st);
    *before = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_EQ("", kept);
    std::vector<std::string> names;
    ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
    for (const std::string& n : names) EXPECT_EQ(nullptr, strstr(n.c_str(), ".kept.")) << "left behind: " << n;
    struct stat other;
    ASSERT_EQ(0, lstat((d + "/other").c_str(), &other));
    EXPECT_EQ(2u, (unsigned)other.st_nlink) << "his file lost a name, or keeps one of the job's";
    close(dirFd);
}

// Where renames take no flags, what qibt_u2 put at the name once the job's entry was found there,
// moved for the check in its place, went back to the name after a look found it free. Between the
// look and the rename he moves root's file to the name, and the rename replaced it: root's file was
// gone. Now nothing at the name is replaced; his file goes beside it.
TEST_F(FtRemoveEntry, WhatStandsAtTheNameIsNotReplacedByAnotherUsersFileGoingBack) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    static std::string d;
    static bool swapped, moved;
    d = top + "/shared";
    swapped = moved = false;
    int dirFd = -1;
    ASSERT_NO_FATAL_FAILURE(makeFolder(d, 0777, &dirFd));
    struct stat st;
    ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, "rec", "", nullptr, &st));
    ASSERT_NO_FATAL_FAILURE(writeFile(d + "/roots", "root's own"));
    _ftDropMoveHook = [](int, const char*) {
        swapped = asUser("qibt_u2", [] {
            std::string path = d + "/rec";
            return rename(path.c_str(), (path + ".away").c_str()) == 0 && putFile(path, "his notes");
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
    std::vector<std::string> names;
    ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
    for (const std::string& name : names) {
        EXPECT_EQ(nullptr, strstr(name.c_str(), ".drop.")) << "left behind: " << name;
        long long n = sizeAt(d + "/" + name);
        roots = roots || n == 10;
        his = his || n == 9;
    }
    EXPECT_TRUE(roots) << "root's file at the name was replaced";
    EXPECT_TRUE(his) << "another user's file stayed where he cannot reach it";
    close(dirFd);
}

// A new version put at a name where nothing stood went there by a plain rename after the look: in a
// sticky folder, qibt_u2 moves root's file from a group folder to the name between the two, and the
// new version replaced it. The rename is stepped into under the shim; the path is the one every file
// system takes.
TEST_F(FtRemoveEntry, ANewVersionAtAFreeNameReplacesNothingMovedThereMeanwhile) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    static std::string d, g;
    static bool moved;
    d = top + "/sticky";
    g = top + "/group";
    moved = false;
    int dirFd = -1;
    ASSERT_NO_FATAL_FAILURE(makeFolder(d, 01777, &dirFd));
    ASSERT_NO_FATAL_FAILURE(makeFolder(g, 0770, nullptr, getgrnam("qibt_g1")->gr_gid));
    ASSERT_NO_FATAL_FAILURE(writeFile(g + "/roots", "root's own"));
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
    ASSERT_NO_FATAL_FAILURE(findSize({d, g}, 10, &roots));
    EXPECT_TRUE(roots) << "root's file moved to the name was replaced";
    close(dirFd);
}

// A folder at the name of a new version was met by a plain rename, which could only fail on it, or
// replace what took its place meanwhile: qibt_u2 plants his folder at the name, and as the rename
// comes moves it away and root's file from a group folder to the name, which the new version
// replaced, reported put in place. Now no rename goes over a folder: it is cleared first, and the
// name then taken only as a free one. Run under the shim, with and without rename flags.
TEST_F(FtRemoveEntry, ANewVersionReplacesNothingMovedWhereAFolderStood) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    struct Row {
        const char* what;
        mode_t mode;
        bool flags;
    } rows[] = {
        {"sticky, open to all, renames with flags", 01777, true},
        {"sticky, open to all, renames without flags", 01777, false},
        {"group folder, renames with flags", 02770, true},
        {"group folder, renames without flags", 02770, false},
    };
    static std::string d, g;
    static bool moved;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        moved = false;
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeRaceFolders(i++, r.mode, gid, &d, &g, &dirFd));
        ASSERT_TRUE(asUser("qibt_u2", [] { return mkdir((d + "/new").c_str(), 0755) == 0; }));
        std::string tmp;
        int fd = ftat::createTemp(dirFd, "new", &tmp);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, write(fd, "new", 3));
        struct stat held;
        ASSERT_EQ(0, fstat(fd, &held));
        *before = [](int, const char* to) {
            if (strcmp(to, "new") != 0 || moved) return;
            moved = asUser("qibt_u2", [] {
                return rename((d + "/new").c_str(), (d + "/new.his").c_str()) == 0 &&
                       rename((g + "/roots").c_str(), (d + "/new").c_str()) == 0;
            });
        };
        if (r.flags) setenv("QIB_RENAME_FLAGS_KEPT", "1", 1);
        std::string kept;
        int rc = ftat::commitTemp(dirFd, fd, tmp, "new", &kept, [] { return false; }, false);
        unsetenv("QIB_RENAME_FLAGS_KEPT");
        *before = nullptr;
        close(fd);
        bool roots = false;
        ASSERT_NO_FATAL_FAILURE(findSize({d, g}, 10, &roots));
        EXPECT_TRUE(roots) << "root's file moved to the name was replaced";
        if (rc == 0) {
            struct stat now;
            EXPECT_TRUE(lstat((d + "/new").c_str(), &now) == 0 && now.st_ino == held.st_ino)
                << "reported put in place, but the name holds another entry";
        }
        close(dirFd);
    }
}

// Where renames take no flags, a new version went over this user's recorded old one by a look at
// the name and a plain rename. Where qibt_u2 may rename entries, between the two he moves the old
// version away and root's file from a group folder to the name, which the new version replaced,
// reported put in place. Now the old version is moved aside first (never replacing), the name taken
// as a free one, and the old version goes from beside it only then. Root's file moved to the name
// once the old version left it, by one who could have removed it where it was (a group folder
// without the sticky bit), is replaced by a plain rename as the new version takes the name this
// commit emptied: nothing he could not destroy himself, and no failed entry he can force by making
// entries there in a loop. Run under the shim.
TEST_F(FtRemoveEntry, ANewVersionOverTheRecordedOldOneReplacesNothingMovedThereMeanwhile) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    auto* beforeLink = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforeLink");
    ASSERT_TRUE(before && beforeLink) << "the shim is not loaded";
    // When qibt_u2 moves root's file to the name: not at all, as a plain rename to it comes, or as
    // the new version is linked to it once the old version left it.
    enum Attack { kNone, kAtRename, kAtFreeName };
    struct Row {
        const char* what;
        mode_t mode;
        Attack attack;
    } rows[] = {
        {"open to all", 0777, kAtRename},
        {"group folder", 02770, kAtRename},
        {"group folder, as the name is linked", 02770, kAtFreeName},
        {"group folder, nothing moved", 02770, kNone},
    };
    static std::string d, g;
    static bool moved;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        moved = false;
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeRaceFolders(i++, r.mode, gid, &d, &g, &dirFd));
        // The old version: this job's last commit of the name, recorded and marked.
        std::string kept, tmp;
        int fd = ftat::createTemp(dirFd, "f", &tmp);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(7, write(fd, "old ver", 7));
        ASSERT_EQ(0, ftat::commitTemp(dirFd, fd, tmp, "f", &kept, [] { return false; }, true, nullptr, d + "/f"));
        close(fd);
        ASSERT_TRUE(kept.empty()) << kept;
        fd = ftat::createTemp(dirFd, "f", &tmp);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, write(fd, "new", 3));
        struct stat held;
        ASSERT_EQ(0, fstat(fd, &held));
        if (r.attack == kAtFreeName) {
            *beforeLink = [](int oldDir, const char* oldPath) {
                struct stat there;
                if (oldDir != AT_FDCWD || strncmp(oldPath, "/proc/", 6) != 0 || moved ||
                    lstat((d + "/f").c_str(), &there) == 0)
                    return;
                moved = asUser("qibt_u2", [] { return rename((g + "/roots").c_str(), (d + "/f").c_str()) == 0; });
            };
        }
        if (r.attack == kAtRename) {
            *before = [](int, const char* to) {
                if (strcmp(to, "f") != 0 || moved) return;
                moved = asUser("qibt_u2", [] {
                    return rename((d + "/f").c_str(), (d + "/f.away").c_str()) == 0 &&
                           rename((g + "/roots").c_str(), (d + "/f").c_str()) == 0;
                });
            };
        }
        int rc = ftat::commitTemp(dirFd, fd, tmp, "f", &kept, [] { return false; }, true, nullptr, d + "/f");
        *before = nullptr;
        *beforeLink = nullptr;
        close(fd);
        bool roots = false;
        ASSERT_NO_FATAL_FAILURE(findSize({d, g}, 10, &roots));
        if (r.attack == kAtFreeName) {
            EXPECT_TRUE(moved) << "the name was never linked once free";
        } else {
            EXPECT_TRUE(roots) << "root's file moved to the name was replaced";
        }
        struct stat now;
        bool atLeaf = lstat((d + "/f").c_str(), &now) == 0 && now.st_ino == held.st_ino;
        if (rc == 0) {
            EXPECT_TRUE(atLeaf) << "reported put in place, but the name holds another entry";
        }
        if (r.attack == kNone || r.attack == kAtFreeName) {
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(kept.empty()) << "this job's last commit was kept as " << kept;
            bool old = false;
            ASSERT_NO_FATAL_FAILURE(findSize({d}, 7, &old));
            EXPECT_FALSE(old) << "this job's last commit stayed beside the name";
        }
        // The job's data is nowhere but at the name.
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        for (const std::string& n : names) {
            if (n != "f") {
                EXPECT_NE(3, sizeAt(d + "/" + n)) << "the job's data stays at " << n;
            }
        }
        close(dirFd);
    }
}

// The folder at the name of a new version is moved aside before the name is taken; where qibt_u2
// puts another folder of his at the name as it goes, it goes back and the entry fails. The
// temporary stayed at its own name then, a copy of the job's data that no one removed, one more for
// every entry and run he does it. Now it goes, as on every other failure while its name holds it.
// Stepped into where renames take no flags, which moves the folder aside by a plain rename.
TEST_F(FtRemoveEntry, ATemporaryGoesWhenTheFolderAtTheNameIsSwappedAsItIsCleared) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    ASSERT_NE(nullptr, before) << "the shim is not loaded";
    struct Row {
        const char* what;
        mode_t mode;
    } rows[] = {
        {"sticky, open to all", 01777},
        {"group folder", 02770},
    };
    static std::string d;
    static bool swapped;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        d = top + "/" + std::to_string(i++);
        swapped = false;
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, r.mode, &dirFd, gid));
        ASSERT_TRUE(asUser("qibt_u2", [] { return mkdir((d + "/new").c_str(), 0755) == 0; }));
        std::string tmp;
        int fd = ftat::createTemp(dirFd, "new", &tmp);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(9, write(fd, "job data!", 9));
        // As his folder is moved aside: another of his at the name in its place.
        *before = [](int, const char* to) {
            if (strncmp(to, "new.kept.", 9) != 0 || swapped) return;
            swapped = asUser("qibt_u2", [] {
                return rename((d + "/new").c_str(), (d + "/new.his").c_str()) == 0 &&
                       mkdir((d + "/new").c_str(), 0755) == 0;
            });
        };
        std::string kept;
        int rc = ftat::commitTemp(dirFd, fd, tmp, "new", &kept, [] { return false; }, false);
        *before = nullptr;
        close(fd);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(-1, rc);
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        for (const std::string& n : names)
            EXPECT_NE(9, sizeAt(d + "/" + n)) << "the job's data stays at " << n;
        close(dirFd);
    }
}

// A named temporary took its staging name by the one rename that never replaces, but that looked
// at the temporary's name, not at the file held: where qibt_u2 may rename entries he swaps the name
// for qibt_u1's file or his own, which took the staging name, its temporary name gone, reported
// given. Where renames took no flags a second link by the name did the same, or, swapped between the
// look and the link, left the staging name on qibt_u1's file; where links were refused too it went
// by a look and a plain rename, which replaced root's file he moved to the staging name between the
// two. Now the staging name is a link to the file held, and a temporary no longer at its name is
// refused with nothing left at the staging name; where links are refused it is renamed only where no
// other user may rename it, which the sticky row with flags shows still given. Run under the shim.
TEST_F(FtRemoveEntry, ATemporaryTakesItsStagingNameOnlyAsItsOwnFile) {
    if (!readyWithTestUsers(true)) return;
    auto* before = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforePlainRename");
    auto* beforeLink = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforeLink");
    auto* refused = (int*)dlsym(RTLD_DEFAULT, "qibLinksRefused");
    auto* noProc = (int*)dlsym(RTLD_DEFAULT, "qibProcHidden");
    ASSERT_TRUE(before && beforeLink && refused && noProc) << "the shim is not loaded";
    // Where qibt_u2 comes in: before the call, or as the temporary's name is linked.
    enum Attack { kNone, kRootsToStage, kVictimsFile, kHisFile, kVictimsFileAtLink };
    struct Row {
        const char* what;
        mode_t mode;
        bool group, flags, linksRefused, procHidden;
        Attack attack;
    } rows[] = {
        {"sticky, links refused, root's file moved to the staging name", 01777, false, false, true, false,
         kRootsToStage},
        {"sticky, links refused, renames with flags: the name is given", 01777, false, true, true, false, kNone},
        {"open to all, the name swapped for qibt_u1's file", 0777, false, false, false, false, kVictimsFile},
        {"open to all, the name swapped for qibt_u1's file, renames with flags", 0777, false, true, false, false,
         kVictimsFile},
        {"open to all, the name swapped, links refused, renames with flags", 0777, false, true, true, false,
         kVictimsFile},
        {"open to all, the name swapped, without /proc", 0777, false, true, false, true, kVictimsFile},
        {"open to all, the name swapped as it is linked, without /proc", 0777, false, false, false, true,
         kVictimsFileAtLink},
        {"group folder, the name swapped for his file", 02775, true, false, false, false, kHisFile},
        {"group folder, the name swapped for his file, renames with flags", 02775, true, true, false, false,
         kHisFile},
    };
    static std::string d, g;
    static bool moved;
    static bool his;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    const uid_t u1 = getpwnam("qibt_u1")->pw_uid;
    const std::string tmpName = "f.qibranetmp.17";
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        moved = false;
        his = r.attack == kHisFile;
        int dirFd = -1, fd = -1;
        ASSERT_NO_FATAL_FAILURE(makeRaceFolders(i++, r.mode, r.group ? gid : 0, &d, &g, &dirFd));
        ASSERT_NO_FATAL_FAILURE(writeFile(d + "/victim", "u1's own!!!", u1, gid));
        std::string tmp = tmpName;
        struct stat job;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, tmp, "new", &fd, &job));
        if (r.attack == kVictimsFile || r.attack == kHisFile) {
            ASSERT_TRUE(swapTemp(d, tmpName, his));
        }
        if (r.flags) setenv("QIB_RENAME_FLAGS_KEPT", "1", 1);
        *refused = r.linksRefused;
        *noProc = r.procHidden;
        *before = [](int, const char* to) {
            if (strcmp(to, "stage") != 0 || moved) return;
            moved = asUser("qibt_u2", [] { return rename((g + "/roots").c_str(), (d + "/stage").c_str()) == 0; });
        };
        if (r.attack == kVictimsFileAtLink) {
            *beforeLink = [](int oldDir, const char* oldPath) {
                if (oldDir == AT_FDCWD || strcmp(oldPath, "f.qibranetmp.17") != 0 || moved) return;
                moved = swapTemp(d, "f.qibranetmp.17", false);
            };
        }
        int rc = ftat::linkTempAs(dirFd, fd, &tmp, "stage");
        int e = errno;
        *before = nullptr;
        *beforeLink = nullptr;
        *refused = 0;
        *noProc = 0;
        unsetenv("QIB_RENAME_FLAGS_KEPT");
        struct stat now;
        bool atStage = lstat((d + "/stage").c_str(), &now) == 0;
        bool roots = false;
        ASSERT_NO_FATAL_FAILURE(findSize({d, g}, 10, &roots));
        EXPECT_TRUE(roots) << "root's file moved to the staging name was replaced";
        if (r.attack == kNone) {
            EXPECT_EQ(0, rc) << strerror(e);
            EXPECT_TRUE(tmp.empty());
            EXPECT_TRUE(atStage && now.st_dev == job.st_dev && now.st_ino == job.st_ino)
                << "the staging name does not hold the job's file";
            EXPECT_EQ(-1, sizeAt(d + "/" + tmpName)) << "the temporary's name stayed";
        } else if (r.attack != kRootsToStage) {
            if (r.attack == kVictimsFileAtLink) {
                EXPECT_TRUE(moved) << "the name was never linked";
            }
            EXPECT_EQ(-1, rc) << "a temporary not at its name was reported given the staging name";
            EXPECT_FALSE(atStage && !(now.st_dev == job.st_dev && now.st_ino == job.st_ino))
                << "the staging name holds what is not the job's file";
            EXPECT_FALSE(atStage) << "a refused temporary left its staging name";
            EXPECT_EQ(his ? 9 : 11, sizeAt(d + "/" + tmpName)) << "the entry put at the temporary's name lost it";
        }
        close(fd);
        close(dirFd);
    }
}

// A new version took its name by the temporary's name: an exchange with the old version, a rename
// that never replaces, or a second link by the name. Where qibt_u2 may rename entries he swaps that
// name for qibt_u1's file or his own, which became the installed version, recorded as the job's and
// reported put in place. Now the name goes to the file held: a temporary no longer at its name fails
// the entry, the old version stays at its name, the swapped-in entry at its own, and nothing is kept
// aside or recorded. Run under the shim, with and without rename flags.
TEST_F(FtRemoveEntry, ANewVersionTakesItsNameOnlyAsTheJobsOwnFile) {
    if (!readyWithTestUsers(true)) return;
    struct Row {
        const char* what;
        mode_t mode;
        bool group, flags, oldThere, his;
    } rows[] = {
        {"open to all, over an old version, renames with flags", 0777, false, true, true, false},
        {"open to all, over an old version, renames without flags", 0777, false, false, true, false},
        {"open to all, at a free name, renames with flags", 0777, false, true, false, false},
        {"open to all, at a free name, renames without flags", 0777, false, false, false, false},
        {"group folder, his file, over an old version, renames with flags", 02775, true, true, true, true},
        {"group folder, his file, over an old version, renames without flags", 02775, true, false, true, true},
        {"group folder, his file, at a free name, renames with flags", 02775, true, true, false, true},
        {"group folder, his file, at a free name, renames without flags", 02775, true, false, false, true},
    };
    static std::string d;
    static bool his;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    const uid_t u1 = getpwnam("qibt_u1")->pw_uid;
    const std::string tmpName = "f.qibranetmp.23";
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string at = top + "/" + std::to_string(i++);
        d = at + "/d";
        his = r.his;
        ASSERT_EQ(0, mkdir(at.c_str(), 0755));
        int dirFd = -1, fd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, r.mode, &dirFd, r.group ? gid : 0));
        ASSERT_NO_FATAL_FAILURE(writeFile(d + "/victim", "u1's own!!!", u1, gid));
        struct stat old = {};
        if (r.oldThere) {
            ASSERT_NO_FATAL_FAILURE(writeFile(d + "/f", "old ver", 0, 0, 0644));
            ASSERT_EQ(0, lstat((d + "/f").c_str(), &old));
        }
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, tmpName, "new", &fd));
        ASSERT_TRUE(swapTemp(d, tmpName, his));
        struct stat swapped;
        ASSERT_EQ(0, lstat((d + "/" + tmpName).c_str(), &swapped));
        if (r.flags) setenv("QIB_RENAME_FLAGS_KEPT", "1", 1);
        std::string kept;
        int rc = ftat::commitTemp(dirFd, fd, tmpName, "f", &kept, [] { return false; }, true, nullptr, d + "/f");
        int e = errno;
        unsetenv("QIB_RENAME_FLAGS_KEPT");
        EXPECT_EQ(-1, rc) << "a temporary not at its name was reported put in place";
        if (rc != 0) {
            EXPECT_EQ(ESTALE, e) << strerror(e);
        }
        struct stat now;
        bool atLeaf = lstat((d + "/f").c_str(), &now) == 0;
        if (r.oldThere) {
            EXPECT_TRUE(atLeaf && now.st_dev == old.st_dev && now.st_ino == old.st_ino)
                << "the old version is not at its name";
        } else {
            EXPECT_FALSE(atLeaf) << "the name holds what is not the job's file";
        }
        EXPECT_EQ(0, lstat((d + "/" + tmpName).c_str(), &now));
        EXPECT_TRUE(now.st_dev == swapped.st_dev && now.st_ino == swapped.st_ino)
            << "the entry put at the temporary's name lost it";
        EXPECT_TRUE(kept.empty()) << "kept aside: " << kept;
        // Exactly what stood before the call, under the names it had: nothing of qibt_u1's removed,
        // nothing kept aside, no record written.
        std::vector<std::string> want = {tmpName, tmpName + ".away"};
        if (r.oldThere) want.push_back("f");
        if (his) want.push_back("victim");
        std::sort(want.begin(), want.end());
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n == "." || n == ".."; }),
                    names.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(want, names);
        EXPECT_EQ(11, sizeAt(d + "/" + (his ? "victim" : tmpName))) << "qibt_u1's file is gone";
        close(fd);
        close(dirFd);
    }
}

// Another user makes files in a loop at the name a new version takes (a process of his own, stopped
// between commits) in a sticky folder open to all, where renames take no flags, for a fixed number
// of commits: over a free name, a third user's (qibt_u1's) file, or this user's last commit of the
// name. What stood there was kept aside and the name then taken only while free, ten tries at most:
// he filled it again between two steps often enough that a commit failed and his file stood at the
// name. Now, once one entry is kept aside, the new version takes the name by a plain rename over
// whatever he made since: it stands at the name after every commit. Where the loop alone rarely
// comes between two steps (a loaded machine), rows where he makes his file as every link to the
// name comes (stepped into under the shim) show it each time. Run under the shim.
TEST_F(FtRemoveEntry, AnotherUserMakingFilesInALoopAtTheNameOfANewVersionKeepsNone) {
    if (!readyWithTestUsers(true)) return;
    auto* beforeLink = (void (**)(int, const char*))dlsym(RTLD_DEFAULT, "qibBeforeLink");
    ASSERT_NE(nullptr, beforeLink) << "the shim is not loaded";
    enum Before { kFree, kThirds, kOwn };
    struct Row {
        const char* what;
        Before before;
        bool atEveryLink;  // he makes his file as each link to the name comes, no loop of his
    } rows[] = {
        {"a free name", kFree, false},
        {"qibt_u1's file at the name", kThirds, false},
        {"this user's last commit at the name", kOwn, false},
        {"a free name, his file made as each link comes", kFree, true},
        {"qibt_u1's file at the name, his file made as each link comes", kThirds, true},
        {"this user's last commit at the name, his file made as each link comes", kOwn, true},
    };
    static std::string f;
    const int kCommits = 12;
    const struct passwd him = *getpwnam("qibt_u2");
    const uid_t u1 = getpwnam("qibt_u1")->pw_uid;
    const gid_t gid = getgrnam("qibt_g1")->gr_gid;
    const std::string newText = "the new version";  // 15 bytes
    const std::string thirdText = "qibt_u1's";        // 9
    const std::string oldText = "old ver";            // 7
    int keptOfHis = 0;
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string d = top + "/" + std::to_string(i++);
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, 01777, &dirFd));
        f = d + "/f";
        pid_t spinner = r.atEveryLink ? 0 : startMaking(&him, {f}, false);
        ASSERT_GE(spinner, 0);
        auto pause = [&] {
            int status = 0;
            if (spinner == 0) return;
            kill(spinner, SIGSTOP);
            ASSERT_EQ(spinner, waitpid(spinner, &status, WUNTRACED));
            ASSERT_TRUE(WIFSTOPPED(status));
        };
        ASSERT_NO_FATAL_FAILURE(pause());
        int inPlace = 0, hisAtName = 0;
        for (int c = 0; c < kCommits; c++) {
            SCOPED_TRACE("commit " + std::to_string(c + 1));
            unlink(f.c_str());
            std::string kept, tmp;
            int fd = -1;
            if (r.before == kThirds) {
                ASSERT_NO_FATAL_FAILURE(writeFile(f, thirdText, u1, gid, 0644));
            } else if (r.before == kOwn) {
                fd = ftat::createTemp(dirFd, "f", &tmp);
                ASSERT_GE(fd, 0);
                ASSERT_EQ((ssize_t)oldText.size(), write(fd, oldText.data(), oldText.size()));
                ASSERT_EQ(0, ftat::commitTemp(dirFd, fd, tmp, "f", &kept, [] { return false; }, true, nullptr, f));
                close(fd);
            }
            fd = ftat::createTemp(dirFd, "f", &tmp);
            ASSERT_GE(fd, 0);
            ASSERT_EQ((ssize_t)newText.size(), write(fd, newText.data(), newText.size()));
            struct stat held;
            ASSERT_EQ(0, fstat(fd, &held));
            kept.clear();
            if (spinner > 0) kill(spinner, SIGCONT);
            if (r.atEveryLink) {
                *beforeLink = [](int oldDir, const char* oldPath) {
                    struct stat there;
                    if (oldDir != AT_FDCWD || strncmp(oldPath, "/proc/", 6) != 0 || lstat(f.c_str(), &there) == 0)
                        return;
                    asUser("qibt_u2", [] {
                        int h = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                        if (h >= 0) close(h);
                        return h >= 0;
                    });
                };
            }
            int rc = ftat::commitTemp(dirFd, fd, tmp, "f", &kept, [] { return false; }, true, nullptr, f);
            int e = errno;
            *beforeLink = nullptr;
            ASSERT_NO_FATAL_FAILURE(pause());
            close(fd);
            struct stat now;
            bool ours = lstat(f.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
            if (lstat(f.c_str(), &now) == 0 && now.st_uid == him.pw_uid) hisAtName++;
            EXPECT_EQ(0, rc) << strerror(e);
            if (rc == 0) {
                inPlace++;
                EXPECT_TRUE(ours) << "reported put in place, but the name holds another entry";
            }
            // What stood there before him: qibt_u1's file kept aside, this user's last commit gone.
            bool third = false, old = false;
            ASSERT_NO_FATAL_FAILURE(findSize({d}, (long long)thirdText.size(), &third));
            ASSERT_NO_FATAL_FAILURE(findSize({d}, (long long)oldText.size(), &old));
            EXPECT_EQ(r.before == kThirds, third) << "qibt_u1's file";
            EXPECT_FALSE(old) << "this user's last commit stayed";
            // Nothing of the new version but at the name.
            std::vector<std::string> names;
            ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
            for (const std::string& n : names) {
                if (n != "f") {
                    EXPECT_NE((long long)newText.size(), sizeAt(d + "/" + n)) << "the new version stays at " << n;
                }
            }
            // Cleared for the next commit: what was kept aside of qibt_u1's.
            for (const std::string& n : names)
                if (sizeAt(d + "/" + n) == (long long)thirdText.size()) unlink((d + "/" + n).c_str());
        }
        if (spinner > 0) {
            kill(spinner, SIGKILL);
            waitpid(spinner, nullptr, 0);
        }
        int kept = 0;
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        for (const std::string& n : names) {
            struct stat st;
            if (n.find(".kept.") != std::string::npos && lstat((d + "/" + n).c_str(), &st) == 0 &&
                st.st_uid == him.pw_uid)
                kept++;
        }
        keptOfHis += kept;
        std::cout << r.what << ": of " << kCommits << " commits " << inPlace << " in place, " << hisAtName
                  << " left his file at the name; " << kept << " of his kept aside\n";
        EXPECT_EQ(kCommits, inPlace);
        EXPECT_EQ(0, hisAtName);
        close(dirFd);
    }
    // Else the test tried nothing: he took the name at least once.
    EXPECT_GT(keptOfHis, 0);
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
        int dirFd = -1;
        ASSERT_NO_FATAL_FAILURE(makeFolder(d, r.mode, &dirFd));
        struct stat st;
        ASSERT_NO_FATAL_FAILURE(makeOwn(dirFd, "rec", "", nullptr, &st));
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
        std::vector<std::string> names;
        ASSERT_NO_FATAL_FAILURE(listNames(d, &names));
        for (const std::string& n : names)
            EXPECT_EQ(nullptr, strstr(n.c_str(), ".drop.")) << "left behind: " << n;
        close(dirFd);
    }
}

}  // namespace
