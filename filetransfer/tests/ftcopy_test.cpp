// The client's local rules: deflate levels by extension, where a new index entry goes, and the
// saved index file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace
