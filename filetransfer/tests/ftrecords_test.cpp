// The records that carry a transfer job: exact bytes, round trips and the rules for missing fields.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "directory/dir.h"
#include "filetransfer/filecopy.h"
#include "filetransfer/fmatch.h"
#include "filetransfer/ft.h"
#include "runtime/message.h"

namespace {

// A byte channel over a string, so that the exact bytes of a record can be looked at.
class StringChannel : public ByteChannel {
public:
    // Hands out at most what is left, so a record cut short gives fewer bytes and then 0 rather
    // than an error. The clamp also keeps pos from passing the end, without which data.size() -
    // pos would wrap round to a huge unsigned number.
    int read(char* buf, int len) override {
        int n = (int)std::min((size_t)len, data.size() - pos);
        memcpy(buf, data.data() + pos, (size_t)n);
        pos += (size_t)n;
        return n;
    }
    int write(const char* d, int len) override {
        data.append(d, (size_t)len);
        return len;
    }
    std::string data;
    size_t pos = 0;
};

// Runs fill on a message over an empty channel and gives back the raw bytes. Tests that must leave
// a field out write the header, fields and trailer themselves inside fill; the others hand a whole
// object to writeObject.
std::string encode(const std::function<void(MessageBase*)>& fill) {
    StringChannel c;
    {
        // The inner scope ends the message before the bytes are taken, so nothing can still write
        // to the channel when data is copied out.
        FileMessage m(&c, 1);
        fill(&m);
    }
    return c.data;
}

// Reads one object of the given id out of bytes and hands it to the caller as its owner. On a
// failed read it returns null, with the code in *rc where asked. The cast to T is unchecked, so T
// must fit the class that the translator for id makes.
template <class T>
std::unique_ptr<T> decode(int id, const std::string& bytes, int* rc = nullptr) {
    StringChannel c;
    c.data = bytes;
    FileMessage m(&c, 2);
    Translatable* t = nullptr;
    int r = m.readObject(id, &t);
    if (rc) *rc = r;
    if (r != 0) {
        // A failed read may already have made the object; it is deleted here because the caller
        // gets only null.
        delete t;
        return nullptr;
    }
    return std::unique_ptr<T>(static_cast<T*>(t));
}

class FtRecords : public ::testing::Test {
protected:
    // The translators that decode looks up by id are registered here. It runs before each test, so
    // init must bear being called repeatedly in one process.
    void SetUp() override { Directory::init(); }
};

// The fields every transaction record must carry, with empty lists.
void requiredFields(MessageBase* m, FtTransaction* lists) {
    // The numbers are the wire order: 1 source, 2 destination, 3 level, 4 preserveOwner, 5 target
    // name, then the lists. The level of 6 and the true flag differ from zero and false, so a test
    // can tell that they were read.
    m->writeStringField(1, "/src");
    m->writeStringField(2, "/dest");
    m->writeInt32Field(3, 6);
    m->writeBoolField(4, true);
    m->writeStringField(5, "target");
    // One transaction serves as the source of all three lists, the id telling which is written. It
    // must have no entries of its own for the lists to go out empty.
    m->writeContainerField(6, 2107, lists);
    m->writeContainerField(7, 2105, lists);
    m->writeContainerField(8, 2106, lists);
}

TEST_F(FtRecords, DirectoryInitRegistersTheTranslatorsAndTheRemoteStreamMakers) {
    for (int id = 2101; id <= 2112; id++) EXPECT_NE(nullptr, MessageBase::findXlatorFn(id)) << id;
    EXPECT_NE(nullptr, FileCopy::factory);
    EXPECT_NE(nullptr, RemoteWriter::factory);
}

TEST_F(FtRecords, TransactionStartsWithItsObjectHeader) {
    FtTransaction t("/a", "/b");
    std::string b = encode([&](MessageBase* m) { m->writeObject(2101, &t); });
    ASSERT_GE(b.size(), 5u);
    // The expected bytes are a type byte 9 and the id in four bytes, highest first: 2101 is
    // 0x0835, hence 00 00 08 35. The length of 5 must be given, since a string built from the
    // literal alone would stop at the first zero byte.
    EXPECT_EQ(std::string("\x09\x00\x00\x08\x35", 5), b.substr(0, 5));
}

TEST_F(FtRecords, JobRoundTripKeepsEveryFieldAndTheOrderOfItsLists) {
    Ft job;
    FtTransaction* second = new FtTransaction("/second", "/d2");
    FtTransaction* t = new FtTransaction("/first", "/d1");
    // add puts each transaction at the head, so the one added last comes first. Sending must keep
    // that order: /first, then /second.
    job.add(second);
    job.add(t);  // head of the list
    t->level = 7;
    t->preserveOwner = true;
    t->targetName = strdup("renamed");
    // Owners are also put at the head, so *.h with bob is expected before *.c with alice.
    t->setOwner("*.c", "alice");
    t->setOwner("*.h", "bob");
    t->setGroup("*", "staff");
    t->setMode("bin/*", 0755);
    t->modifiedOnly = t->deleteMissing = t->contents = t->createDest = t->carried13 = true;
    t->indexName = strdup("idx");
    t->bandwidth = 2.5f;
    t->bandwidthUnit = 2;
    t->addFilter(PAT_EXCLUDE, "*.o");
    t->addFilter(PAT_PROTECT, "/keep/***");
    t->copyLinks = t->linksInTree = t->linksSameFs = t->allowChanges = t->move = t->noBackups = true;
    t->algorithm = 2;
    t->md5Index = t->verify = true;
    job.keepFallbacks = true;
    job.fallbackName = strdup("fb");
    job.fallbackCount = 4;
    job.fallbackDays = 9;

    std::string b = encode([&](MessageBase* m) { m->writeObject(2109, &job); });
    auto r = decode<Ft>(2109, b);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->keepFallbacks);
    EXPECT_STREQ("fb", r->fallbackName);
    EXPECT_EQ(4, r->fallbackCount);
    EXPECT_EQ(9, r->fallbackDays);
    // None of these three is set on the job above. They show the state in which a job arrives: not
    // prepared, no bytes counted, and with a file system already in place.
    EXPECT_FALSE(r->prepared);
    EXPECT_EQ(0, r->totalBytes);
    EXPECT_NE(nullptr, r->fileSystem);
    FtTransaction* a = r->transactions;
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, a->next);
    EXPECT_EQ(nullptr, a->next->next);
    EXPECT_STREQ("/first", a->src);
    EXPECT_STREQ("/second", a->next->src);
    EXPECT_STREQ("/d1", a->dest);
    EXPECT_EQ(7, a->level);
    EXPECT_TRUE(a->preserveOwner);
    EXPECT_STREQ("renamed", a->targetName);
    ASSERT_NE(nullptr, a->owners);
    EXPECT_STREQ("*.h", a->owners->pattern);
    EXPECT_STREQ("bob", a->owners->name);
    // Owner entries carry kind 1 and group entries kind 2, which must survive along with pattern
    // and name.
    EXPECT_EQ(1, a->owners->kind);
    ASSERT_NE(nullptr, a->owners->next);
    EXPECT_STREQ("alice", a->owners->next->name);
    ASSERT_NE(nullptr, a->groups);
    EXPECT_STREQ("staff", a->groups->name);
    EXPECT_EQ(2, a->groups->kind);
    ASSERT_NE(nullptr, a->modes);
    EXPECT_EQ(0755, a->modes->mode);
    EXPECT_STREQ("bin/*", a->modes->pattern);
    bool flags[] = {a->modifiedOnly, a->deleteMissing, a->contents, a->createDest,   a->carried13,
                    a->copyLinks,    a->linksInTree,   a->linksSameFs, a->allowChanges, a->move,
                    a->noBackups,    a->md5Index,      a->verify};
    for (bool f : flags) EXPECT_TRUE(f);
    EXPECT_STREQ("idx", a->indexName);
    EXPECT_FLOAT_EQ(2.5f, a->bandwidth);
    EXPECT_EQ(2, a->bandwidthUnit);
    EXPECT_EQ(2, a->algorithm);
    ASSERT_NE(nullptr, a->filters);
    EXPECT_EQ(PAT_EXCLUDE, a->filters->type);
    EXPECT_STREQ("*.o", a->filters->pattern);
    ASSERT_NE(nullptr, a->filters->next);
    EXPECT_EQ(PAT_PROTECT, a->filters->next->type);
    // Puts the decoded list to use: keep/x does not match *.o, so the first rule passes it by and
    // the second one decides.
    EXPECT_EQ(PAT_PROTECT, fmatch("keep/x", false, a->filters));
    // The second transaction had no options set, so a flag showing here would have leaked over
    // from the first.
    EXPECT_FALSE(a->next->modifiedOnly);
}

TEST_F(FtRecords, TransactionEndingAfterFieldEightReadsEveryOptionOff) {
    FtTransaction lists;
    std::string b = encode([&](MessageBase* m) {
        m->writeObjectHeader(2101);
        requiredFields(m, &lists);
        m->writeObjectTrailer();
    });
    auto t = decode<FtTransaction>(2101, b);
    ASSERT_TRUE(t);
    EXPECT_STREQ("/src", t->src);
    EXPECT_STREQ("target", t->targetName);
    EXPECT_EQ(6, t->level);
    EXPECT_TRUE(t->preserveOwner);
    EXPECT_FALSE(t->modifiedOnly || t->deleteMissing || t->contents || t->createDest || t->copyLinks ||
                 t->linksInTree || t->linksSameFs || t->allowChanges || t->move || t->noBackups || t->md5Index ||
                 t->verify);
    EXPECT_EQ(0, t->algorithm);
    EXPECT_EQ(0, t->bandwidthUnit);
    // An empty list arrives as a null head, and an absent string as null rather than as an empty
    // one.
    EXPECT_EQ(nullptr, t->filters);
    EXPECT_EQ(nullptr, t->indexName);
    EXPECT_EQ(nullptr, t->owners);
    EXPECT_EQ(nullptr, t->next);
}

TEST_F(FtRecords, OptionalTransactionFieldsReadAsSentAndAnEmptyIndexNameAsNone) {
    FtTransaction lists;
    std::string b = encode([&](MessageBase* m) {
        m->writeObjectHeader(2101);
        requiredFields(m, &lists);
        m->writeStringField(14, "");
        // Field 18 is copyLinks; 19 and 20, the two other link options, stay off when absent.
        // Field 24 is still read after the gap, so a missing option does not end the reading of a
        // transaction as it does for a job's fallback fields.
        m->writeBoolField(18, true);  // no 19 and 20
        m->writeInt32Field(24, 1);
        m->writeObjectTrailer();
    });
    auto t = decode<FtTransaction>(2101, b);
    ASSERT_TRUE(t);
    EXPECT_EQ(nullptr, t->indexName);
    EXPECT_TRUE(t->copyLinks);
    EXPECT_FALSE(t->linksInTree);
    EXPECT_FALSE(t->linksSameFs);
    EXPECT_EQ(1, t->algorithm);
}

TEST_F(FtRecords, MissingOrBrokenRequiredFieldsFailTheRead) {
    FtTransaction lists;
    struct Row {
        const char* what;
        std::function<void(MessageBase*)> fill;
    } rows[] = {
        {"no field 5",
         [&](MessageBase* m) {
             // Fields 1 to 4 and all three lists are there, so the missing field 5 is the only
             // thing that can fail the read.
             m->writeStringField(1, "/s");
             m->writeStringField(2, "/d");
             m->writeInt32Field(3, 1);
             m->writeBoolField(4, false);
             m->writeContainerField(6, 2107, &lists);
             m->writeContainerField(7, 2105, &lists);
             m->writeContainerField(8, 2106, &lists);
         }},
        {"no owner list",
         [&](MessageBase* m) {
             m->writeStringField(1, "/s");
             m->writeStringField(2, "/d");
             m->writeInt32Field(3, 1);
             m->writeBoolField(4, false);
             // The name is null but the field is still written, which leaves field 7, the owner
             // list, as the only one missing.
             m->writeStringField(5, nullptr);
             m->writeContainerField(6, 2107, &lists);
             m->writeContainerField(8, 2106, &lists);
         }},
        {"field 9 of the wrong type",
         [&](MessageBase* m) {
             requiredFields(m, &lists);
             // Field 9 may be absent, but when present it must have its own type: a string there
             // fails the whole record instead of counting as off.
             m->writeStringField(9, "yes");
         }},
    };
    for (auto& r : rows) {
        std::string b = encode([&](MessageBase* m) {
            m->writeObjectHeader(2101);
            r.fill(m);
            m->writeObjectTrailer();
        });
        int rc = 0;
        EXPECT_FALSE(decode<FtTransaction>(2101, b, &rc)) << r.what;
        EXPECT_NE(0, rc) << r.what;
    }
}

TEST_F(FtRecords, JobFallbackFieldsStopAtTheFirstMissingOne) {
    Ft empty;
    struct Row {
        const char* what;
        std::function<void(MessageBase*)> fill;
        // What the decoded job must hold. A field that is not reached keeps its default: keep
        // false, name null, count 2, days 30.
        bool keep;
        const char* name;
        int count, days;
    } rows[] = {
        {"2 without 3", [](MessageBase* m) { m->writeBoolField(2, true); }, true, nullptr, 2, 30},
        {"2 and 4 without 3",
         [](MessageBase* m) {
             // The 8 in field 4 is not taken, because reading stopped at the missing 3: the count
             // stays 2. The leftover field does not fail the read either.
             m->writeBoolField(2, true);
             m->writeInt32Field(4, 8);
         },
         true, nullptr, 2, 30},
        {"2 to 4 without 5",
         [](MessageBase* m) {
             m->writeBoolField(2, true);
             m->writeStringField(3, "n");
             // With 2 and 3 present, field 4 is reached and the count becomes 8; only the days
             // keep their default of 30.
             m->writeInt32Field(4, 8);
         },
         true, "n", 8, 30},
        {"5 without 2 to 4", [](MessageBase* m) { m->writeInt32Field(5, 1); }, false, nullptr, 2, 30},
    };
    for (auto& r : rows) {
        std::string b = encode([&](MessageBase* m) {
            m->writeObjectHeader(2109);
            // Field 1, the transaction list, is required even when empty, so each row sends it and
            // varies only what follows.
            m->writeContainerField(1, 2108, &empty);
            r.fill(m);
            m->writeObjectTrailer();
        });
        auto ft = decode<Ft>(2109, b);
        ASSERT_TRUE(ft) << r.what;
        EXPECT_EQ(r.keep, ft->keepFallbacks) << r.what;
        if (r.name)
            EXPECT_STREQ(r.name, ft->fallbackName) << r.what;
        else
            EXPECT_EQ(nullptr, ft->fallbackName) << r.what;
        EXPECT_EQ(r.count, ft->fallbackCount) << r.what;
        EXPECT_EQ(r.days, ft->fallbackDays) << r.what;
        EXPECT_EQ(nullptr, ft->transactions) << r.what;
    }
    std::string noList = encode([&](MessageBase* m) {
        m->writeObjectHeader(2109);
        m->writeBoolField(2, true);
        m->writeObjectTrailer();
    });
    EXPECT_FALSE(decode<Ft>(2109, noList)) << "the transaction list is required";
}

TEST_F(FtRecords, StatusRoundTripsWithAndWithoutItsLastField) {
    FtStatus s;
    s.flag1 = true;
    s.text3 = strdup("three");
    s.text7 = strdup("seven");
    // 1 << 40 does not fit in 32 bits, and cutting it down would give 0; the -5 below does the
    // same check for the sign.
    s.value8 = 1LL << 40;
    s.value11 = -5;
    s.text12 = strdup("twelve");
    auto r = decode<FtStatus>(2110, encode([&](MessageBase* m) { m->writeObject(2110, &s); }));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->flag1);
    EXPECT_FALSE(r->flag2);
    EXPECT_STREQ("three", r->text3);
    EXPECT_EQ(nullptr, r->text4);
    EXPECT_STREQ("seven", r->text7);
    EXPECT_EQ(1LL << 40, r->value8);
    EXPECT_EQ(-5, r->value11);
    EXPECT_STREQ("twelve", r->text12);

    std::string without12 = encode([&](MessageBase* m) {
        m->writeObjectHeader(2110);
        m->writeBoolField(1, false);
        m->writeBoolField(2, true);
        for (int n = 3; n <= 7; n++) m->writeStringField(n, "x");
        // Each number field holds its own field number, so the 11 expected in value11 shows that
        // no value slipped into a neighbour.
        for (int n = 8; n <= 11; n++) m->writeInt64Field(n, n);
        m->writeObjectTrailer();
    });
    r = decode<FtStatus>(2110, without12);
    ASSERT_TRUE(r);
    EXPECT_EQ(nullptr, r->text12);
    EXPECT_EQ(11, r->value11);

    std::string without11 = encode([&](MessageBase* m) {
        m->writeObjectHeader(2110);
        m->writeBoolField(1, false);
        m->writeBoolField(2, true);
        for (int n = 3; n <= 7; n++) m->writeStringField(n, "x");
        // Stops at 10: only the last field, 12, may be missing, and without 11 the record is
        // refused.
        for (int n = 8; n <= 10; n++) m->writeInt64Field(n, n);
        m->writeObjectTrailer();
    });
    EXPECT_FALSE(decode<FtStatus>(2110, without11));
}

TEST_F(FtRecords, FilterNeedsBothFields) {
    std::string b = encode([&](MessageBase* m) {
        m->writeObjectHeader(2112);
        m->writeInt32Field(1, PAT_EXCLUDE);
        m->writeObjectTrailer();
    });
    // The read has to fail, so no object is looked at and the base class is enough as T.
    EXPECT_FALSE(decode<Translatable>(2112, b));
}

}  // namespace
