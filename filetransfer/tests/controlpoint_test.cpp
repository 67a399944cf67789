// The control-point store, its file and its translators.
#include "filetransfer/controlpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/message.h"
#include "runtime/tests/log_capture.h"

namespace {

// A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes on return, so a store opened next reads the whole text.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ControlPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/qibcp.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // Only the name is set; no file exists yet, so a test's first store starts empty.
        file = dir + "/controlpoints";
    }
    void TearDown() override {
        std::string c = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(c.c_str()), 0);
    }
    // Builds a record whose time is 1700000000 plus the number of files, so the count shows in its
    // text too.
    static ControlPointRecord* record(const char* guid, const char* name, const char* key, int files) {
        ControlPointFile* list = nullptr;
        // Counts down because each file is put in front: for 2 files src2 goes in first, then src1
        // before it, and the list reads src1, src2.
        for (int i = files; i > 0; i--) {
            std::string n = "src" + std::to_string(i);
            ControlPointFile* f = new ControlPointFile(n.c_str(), ("/dest/" + n).c_str(), n.c_str());
            f->next = list;
            list = f;
        }
        return new ControlPointRecord(2, guid, key, name, 7, 9, 1700000000L + files, list);
    }
    // Every record as its file text, head first.
    static std::string dump(const ControlPointInfo& s) {
        // Comparing two dumps checks the order of the records as well as their fields. Each text
        // is the caller's to free.
        std::string out;
        for (ControlPointRecord* r = s.head; r; r = r->next) {
            char* t = controlPointText(r);
            out += t;
            free(t);
        }
        return out;
    }
    std::string dir, file;
};

TEST_F(ControlPointTest, SavedStoreLoadsBackWithTheSameRecordsInOrder) {
    std::string before;
    {
        ControlPointInfo s(file.c_str());
        EXPECT_EQ(s.head, nullptr);
        s.addOrReplace(record("0000000a0001", "app", "k1", 0));
        s.addOrReplace(record("0000000b0002", "app", "k2", 2));
        // Commas and percent signs, a long path: written escaped, read back whole.
        ControlPointRecord* odd = record("0000000c0003", "na,me%", "k%2C3", 1);
        // The path is heap memory that the record holds, so the old one is freed and the new one
        // comes from strdup.
        free(odd->files->path);
        odd->files->path = strdup(("/d," + std::string(300, 'p') + "%41").c_str());
        s.addOrReplace(odd);
        ASSERT_EQ(s.save(), 0);
        before = dump(s);
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The percent sign is escaped as well as the comma: the key k%2C3 is written k%252C3, and
    // without that it would load back as k,3. The time ends in 1 because the record has one file,
    // whose line starts with a tab.
    EXPECT_NE(slurp(file).find("2,0000000c0003,na%2Cme%25,k%252C3,7,9,1700000001\n\tsrc1,/d%2Cppp"),
              std::string::npos);
    ControlPointInfo again(file.c_str());
    EXPECT_EQ(dump(again), before);
    ControlPointRecord* r = again.findByGuid("0000000c0003");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "na,me%");
    EXPECT_STREQ(r->key, "k%2C3");
    ASSERT_NE(r->files, nullptr);
    EXPECT_EQ(std::string(r->files->path), "/d," + std::string(300, 'p') + "%41");
    EXPECT_EQ(again.findByGuid("nope"), nullptr);
}

TEST_F(ControlPointTest, RecordsWithEmptyTextsLoadBackAndKeepTheStore) {
    // A child may hand over a control point without a name or key; the store keeps it and every
    // other record across a save and a load.
    std::string before;
    {
        ControlPointInfo s(file.c_str());
        s.addOrReplace(record("0000000a0001", "app", "k1", 1));
        s.addOrReplace(record("", "", "", 0));
        // Null texts are written like empty ones, so they come back as "" and not as null.
        s.addOrReplace(new ControlPointRecord(1, "0000000c0003", nullptr, nullptr, 0, 0, 5, nullptr));
        ASSERT_EQ(s.save(), 0);
        before = dump(s);
    }
    // Has to exist before the store, since the file is loaded, and errors are logged, in the
    // constructor.
    LogCapture logs;
    ControlPointInfo again(file.c_str());
    EXPECT_FALSE(logs.contains("corrupted")) << logs.text();
    EXPECT_EQ(dump(again), before);
    ASSERT_NE(again.findByGuid("0000000a0001"), nullptr);
    ControlPointRecord* r = again.findByGuid("0000000c0003");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "");
    EXPECT_STREQ(r->key, "");
    ASSERT_EQ(again.save(), 0);
    // A .bad copy here would mean that the load had taken the file for damaged.
    EXPECT_EQ(access((file + ".bad").c_str(), F_OK), -1);
}

TEST_F(ControlPointTest, SameNameAndKeyReplacesThatRecordInPlace) {
    ControlPointInfo s(file.c_str());
    // The guid equals the key here, so the guids listed below show which record sits where.
    for (const char* k : {"k1", "k2", "k3", "k4"}) s.addOrReplace(record(k, "app", k, 0));
    // Head first: k4 k3 k2 k1; the third is k2.
    s.addOrReplace(record("new", "app", "k2", 3));
    std::string order;
    for (ControlPointRecord* r = s.head; r; r = r->next) order += std::string(r->guid) + " ";
    EXPECT_EQ(order, "k4 k3 new k1 ");
    s.addOrReplace(record("other", "app2", "k2", 0));  // another name: a new head
    EXPECT_STREQ(s.head->guid, "other");
}

TEST_F(ControlPointTest, DamagedFilesGiveAnEmptyStoreAndAreKeptAside) {
    // The rf in the message is the number of fields read from the bad line: "1,g,n,k,1,2" has 6 of
    // the 7 a record needs, "x,y" fails at its leading number and gives 0, and "only,two" has 2 of
    // a file's 3. In the last two cases a good record comes first, and it is dropped too.
    struct {
        const char* text;
        const char* logged;  // NULL: no error line
    } cases[] = {
        {"", nullptr},
        {"\n\n\n", nullptr},
        {"1,g,n,k,1,2\n", "ERROR: Bad or corrupted control point file (rf = 6)"},
        {"2,g,n,k,1,2,3\nx,y\n", "ERROR: Bad or corrupted control point file (rf = 0)"},
        {"2,g,n,k,1,2,3\n\tonly,two\n", "ERROR: Bad or corrupted control point file (rf = 2)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        spit(file, c.text);
        LogCapture logs;
        {
            ControlPointInfo s(file.c_str());
            EXPECT_EQ(s.head, nullptr);
            if (c.logged)
                EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
            else
                EXPECT_FALSE(logs.contains("corrupted")) << logs.text();
            // Loading changes nothing on disk.
            EXPECT_EQ(slurp(file), c.text);
            // Saving, not loading, is what moves a damaged file to the .bad name, so the store has
            // to be changed and saved before that copy is checked.
            s.addOrReplace(record("g2", "n", "k", 1));
            ASSERT_EQ(s.save(), 0);
        }
        if (c.logged) {
            EXPECT_EQ(slurp(file + ".bad"), c.text);
        }
        // A new store proves that the saved file is whole again after the damage.
        ControlPointInfo s(file.c_str());
        ASSERT_NE(s.head, nullptr);
        EXPECT_STREQ(s.head->guid, "g2");
        // Keeps one case's copy from being found by the next. The result is ignored because the
        // undamaged cases may leave no such file.
        unlink((file + ".bad").c_str());
    }
}

TEST_F(ControlPointTest, RecordCrossesTheCodecWithItsFilesInOrder) {
    // The translators must be registered before the message can write or read a record by its
    // object ID.
    registerControlPointXlators();
    std::unique_ptr<ControlPointRecord> r(record("00000001abcd", "app", "key", 3));
    Message m(9);
    m.writeObject(OBJ_CONTROLPOINT_RECORD_ID, r.get());
    m.switchToRead();
    Translatable* t = nullptr;
    ASSERT_EQ(m.readObject(OBJ_CONTROLPOINT_RECORD_ID, &t), 0);
    // readObject hands back a new object through t, and the caller owns it from here.
    std::unique_ptr<ControlPointRecord> back(static_cast<ControlPointRecord*>(t));
    char* a = controlPointText(r.get());
    char* b = controlPointText(back.get());
    // The text includes the file lines, so equal texts also show that the three files kept their
    // order.
    EXPECT_STREQ(a, b);
    free(a);
    free(b);
    // Plain numbers instead of the named constants, so that a change to an ID fails here.
    EXPECT_EQ(back->getObjectID(), 598001);
    EXPECT_EQ(back->files->getObjectID(), 598000);
}

}  // namespace
