// The client's local rules: deflate levels by extension, where a new index entry goes, and the
// saved index file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filetransfer/ft.h"
#include "filetransfer/ftsession.h"
#include "filetransfer/qfs.h"

namespace {

TEST(FtLevels, ExtensionTableAndTransactionLevel) {
    struct Row {
        const char* path;
        int txLevel;
        int level;
    } rows[] = {
        {"/d/archive.ZIP", 6, 0},  {"/d/a.tar.gz", 6, 0}, {"/d/README", 6, 6},   {"/d/data.xyz", 6, 3},
        {"/d/main.c", 1, 8},       {"/d/pic.Jpeg", 6, 0}, {"/d/disk.iso", 1, 9}, {"/d/scan.tiff", 1, 7},
        {"notes.txt", 5, 5},       {"/d/README", 12, 3},  {"/d/README", -1, 3},  {"/d.dir/README", 4, 4},
    };
    for (const Row& r : rows) {
        FtTransaction t("/s", "/d");
        t.level = r.txLevel;
        EXPECT_EQ(r.level, t.levelFor(r.path)) << r.path << " at " << r.txLevel;
        EXPECT_EQ(r.level, t.currentLevel) << r.path;
    }
}

std::vector<std::string> order(FtSession& s) {
    std::vector<std::string> v;
    for (_IndexEntry* e = s.indexHead; e; e = e->next) v.push_back(e->name);
    std::vector<std::string> back;
    for (_IndexEntry* e = s.indexTail; e; e = e->prev) back.insert(back.begin(), e->name);
    EXPECT_EQ(v, back) << "both directions agree";
    return v;
}

TEST(FtIndex, NewEntriesGoAfterTheirDeepestAncestor) {
    Ft ft;
    FtSession s(&ft, nullptr);
    s.insertIndexEntry("a", 1, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>({"a"}), order(s));
    s.insertIndexEntry("a/x", 1, nullptr, nullptr);
    s.insertIndexEntry("b", 2, nullptr, "0123456789abcdef0123456789abcdef");
    s.insertIndexEntry("a/new", 2, nullptr, nullptr);
    s.insertIndexEntry("a/x/deep", 5, "target", nullptr);
    s.insertIndexEntry("b2/orphan", 2, nullptr, nullptr);
    EXPECT_EQ(std::vector<std::string>({"a", "a/new", "a/x", "a/x/deep", "b", "b2/orphan"}), order(s));
    _IndexEntry* deep = s.findIndex("a/x/deep");
    ASSERT_NE(nullptr, deep);
    EXPECT_TRUE(deep->seen);
    EXPECT_STREQ("target", deep->link);
    EXPECT_EQ(nullptr, s.findIndex("a/x/dee"));
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", s.findIndex("b")->md5);
}

TEST(FtIndex, SavedIndexKeepsSeenEntriesAndIsUsedOnlyWhenComplete) {
    char tmpl[] = "/tmp/qibidx.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/idx-host";
    Ft ft;
    {
        FtSession s(&ft, nullptr);
        _IndexEntry* d = s.insertIndexEntry("dir", 1, nullptr, nullptr);
        d->mtime = 1000;
        _IndexEntry* f = s.insertIndexEntry("dir/file", 2, nullptr, "00112233445566778899aabbccddeeff");
        f->mtime = 2000;
        f->size = 42;
        s.insertIndexEntry("dir/link", 5, "file", nullptr);
        s.insertIndexEntry("gone", 2, nullptr, nullptr)->seen = false;
        ASSERT_EQ(0, s.writeIndexFile(ft.fileSystem, path.c_str()));
    }
    FtSession r(&ft, nullptr);
    ASSERT_TRUE(r.readIndexFile(ft.fileSystem, path.c_str()));
    // The file keeps the list's order: each new child went right after its directory.
    EXPECT_EQ(std::vector<std::string>({"dir", "dir/link", "dir/file"}), order(r));
    _IndexEntry* f = r.findIndex("dir/file");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(2000, f->mtime);
    EXPECT_EQ(42, f->size);
    EXPECT_STREQ("00112233445566778899aabbccddeeff", f->md5);
    EXPECT_STREQ("file", r.findIndex("dir/link")->link);
    EXPECT_FALSE(f->seen) << "read entries are unseen until the source has them";

    // Cut before the end mark: what was read stays, but the file is not used.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_EQ(0, truncate(path.c_str(), st.st_size - 5));
    FtSession cut(&ft, nullptr);
    EXPECT_FALSE(cut.readIndexFile(ft.fileSystem, path.c_str()));
    EXPECT_FALSE(cut.readIndexFile(ft.fileSystem, (path + "-missing").c_str()));
    std::string rm = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, system(rm.c_str()));
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
}

// The saved index is the client's own: a link planted at its name is replaced, never written
// through; a file of another user's at its name is not read; where a folder on its way lets other
// users rename entries it is neither read nor written (any file of this user's may be moved to its
// name), and the client is told why.
TEST(FtIndex, ASavedIndexIsWrittenThroughNoLinkAndReadOnlyWhereNoOtherUserMovesNames) {
    char tmpl[] = "/tmp/qibidxown.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    Ft ft;
    auto write = [&](const std::string& path, std::string* refused) {
        FtSession s(&ft, nullptr);
        s.insertIndexEntry("file", 2, nullptr, "00112233445566778899aabbccddeeff")->size = 7;
        return s.writeIndexFile(ft.fileSystem, path.c_str(), refused);
    };
    auto read = [&](const std::string& path) {
        FtSession r(&ft, nullptr);
        return r.readIndexFile(ft.fileSystem, path.c_str()) && r.findIndex("file") != nullptr;
    };
    enum Kind { kLink, kOthersFile, kRenamableFolder, kRenamableAbove };
    struct Row {
        const char* what;
        Kind kind;
    } rows[] = {
        {"a link at the index name", kLink},
        {"another user's file at the index name", kOthersFile},
        {"a folder other users may rename entries in", kRenamableFolder},
        {"a folder above where other users may rename entries", kRenamableAbove},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string up = dir + "/d" + std::to_string(n++), d = up + "/in";
        ASSERT_EQ(0, mkdir(up.c_str(), 0755));
        ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        std::string renamable = row.kind == kRenamableAbove ? up : d;
        std::string idx = d + "/idx-host", victim = dir + "/victim" + std::to_string(n);
        std::ofstream(victim) << "the victim's own";
        std::string refused;
        if (row.kind == kLink) {
            ASSERT_EQ(0, symlink(victim.c_str(), idx.c_str()));
            EXPECT_EQ(0, write(idx, &refused)) << refused;
            struct stat st;
            ASSERT_EQ(0, lstat(idx.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(read(idx));
        } else if (row.kind == kOthersFile) {
            if (geteuid() != 0) continue;  // only root gives a file away
            ASSERT_EQ(0, write(idx, &refused)) << refused;
            ASSERT_TRUE(read(idx));
            ASSERT_EQ(0, chown(idx.c_str(), 54321, 54321));
            EXPECT_FALSE(read(idx)) << "another user's file is taken for the index";
        } else {
            ASSERT_EQ(0, write(idx, &refused)) << refused;
            std::string written = fileText(idx);
            ASSERT_TRUE(read(idx));
            ASSERT_EQ(0, chmod(renamable.c_str(), 0777));
            EXPECT_FALSE(read(idx));
            EXPECT_EQ(-1, write(idx, &refused));
            EXPECT_NE(std::string::npos, refused.find(renamable + " on its way lets other users rename"))
                << refused;
            EXPECT_EQ(written, fileText(idx));
            ASSERT_EQ(0, chmod(renamable.c_str(), 01777));
            EXPECT_TRUE(read(idx)) << "a sticky folder lets no other user move this user's names";
        }
        EXPECT_EQ("the victim's own", fileText(victim));
        // Nothing but the index stays beside it.
        std::string ls = "ls -A " + d + " | grep -v '^idx-host$' | wc -l";
        FILE* p = popen(ls.c_str(), "r");
        char line[32] = "";
        ASSERT_NE(nullptr, p);
        ASSERT_NE(nullptr, fgets(line, sizeof line, p));
        pclose(p);
        EXPECT_EQ(0, atoi(line)) << "leftovers in " << d;
    }
    std::string rm = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, system(rm.c_str()));
}

// Where other users may make entries but move none of this user's away (a sticky folder, as /tmp),
// each run kept the earlier index aside and left it there: one more copy of the client's for every
// run, which no one else could remove. An earlier index of this user's goes as in a folder of his
// own; what another user put at the name is still kept, not removed: his own file, or one of this
// user's he moved in from a folder where he may rename it while the name was free, even one that
// begins as a whole index and goes on.
TEST(FtIndex, AnEarlierIndexIsReplacedRunAfterRunAndNoneIsKept) {
    struct Row {
        const char* what;
        mode_t mode;
        uid_t planted;  // the owner of a file at the name before the first run, or -1
        int kept;
        bool afterIndex;  // the planted file begins with a whole saved index
    } rows[] = {
        {"a folder of this user's", 0755, (uid_t)-1, 0, false},
        {"a sticky folder open to all", 01777, (uid_t)-1, 0, false},
        {"a sticky group folder", 01775, (uid_t)-1, 0, false},
        {"a sticky folder open to all, another user's file at the name", 01777, 54321, 1, false},
        {"a sticky folder open to all, a file of this user's moved to the name", 01777, geteuid(), 1, false},
        {"a sticky folder open to all, a file of this user's that begins as a whole index moved to the name",
         01777, geteuid(), 1, true},
    };
    char tmpl[] = "/tmp/qibidxruns.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    Ft ft;
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.planted != (uid_t)-1 && r.planted != geteuid() && geteuid() != 0) continue;  // only root gives a file away
        std::string d = std::string(tmpl) + "/d" + std::to_string(n++), idx = d + "/idx-host";
        ASSERT_EQ(0, mkdir(d.c_str(), 0700));
        ASSERT_EQ(0, chmod(d.c_str(), r.mode));
        if (r.planted != (uid_t)-1) {
            if (r.afterIndex) {
                // A whole index, written by a run into a folder of this user's, and more after it.
                std::string own = std::string(tmpl) + "/own" + std::to_string(n), refused;
                ASSERT_EQ(0, mkdir(own.c_str(), 0700));
                FtSession s(&ft, nullptr);
                s.insertIndexEntry("file", 2, nullptr, "00112233445566778899aabbccddeeff")->size = 7;
                ASSERT_EQ(0, s.writeIndexFile(ft.fileSystem, (own + "/idx").c_str(), &refused)) << refused;
                ASSERT_EQ(0, rename((own + "/idx").c_str(), idx.c_str()));
            }
            std::ofstream(idx, std::ios::app) << "his own";
            ASSERT_EQ(0, chown(idx.c_str(), r.planted, r.planted == geteuid() ? getegid() : r.planted));
        }
        for (int run = 0; run < 3; run++) {
            FtSession s(&ft, nullptr);
            s.insertIndexEntry("file", 2, nullptr, "00112233445566778899aabbccddeeff")->size = run;
            std::string refused;
            ASSERT_EQ(0, s.writeIndexFile(ft.fileSystem, idx.c_str(), &refused)) << refused;
        }
        FtSession r2(&ft, nullptr);
        ASSERT_TRUE(r2.readIndexFile(ft.fileSystem, idx.c_str()));
        ASSERT_NE(nullptr, r2.findIndex("file"));
        EXPECT_EQ(2, r2.findIndex("file")->size) << "the last run's index is not at the name";
        int kept = 0;
        std::string his;
        DIR* dir = opendir(d.c_str());
        ASSERT_NE(nullptr, dir);
        while (struct dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "idx-host") continue;
            kept++;
            std::string text = fileText(d + "/" + name);
            if (text.size() >= 7 && text.compare(text.size() - 7, 7, "his own") == 0) his = name;
        }
        closedir(dir);
        EXPECT_EQ(r.kept, kept) << "copies kept beside the index in " << d;
        if (r.planted != (uid_t)-1) {
            EXPECT_FALSE(his.empty()) << "the file moved to the name is gone";
        }
    }
    std::string rm = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(0, system(rm.c_str()));
}

}  // namespace
