/*
 * Pins the byte form of messages and how the reader treats good and bad input. The golden test
 * compares written items with literal bytes, the round trips write a Message, call switchToRead
 * and read it back, and the malformed cases are built by hand and read from a buffer. Objects and
 * containers pass through translators in a process-wide registry, which the fixture fills before
 * each test. Fields are read by number after indexObjectForRead and until freeIndexObject, and the
 * strings and objects handed out are released by the test.
 */
#include "runtime/mesg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/message.h"
#include "runtime/tests/codec_fixture.h"
#include "runtime/tests/log_capture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

class CodecTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestXlators(); }
};

// The caller deletes the reader.
Message* readerOf(const Bytes& b) { return new Message((const char*)b.data(), b.size()); }

// An item is a tag byte and its value, with numbers in big-endian order: int32 -2 is 2, ff ff ff
// fe. An object is 9, a four-byte type id, its fields and a closing 10; each field is 11, a
// one-byte number and an item. The id 0x238c in the rows is 9100.
TEST_F(CodecTest, GoldenBytesOfEveryItem) {
    static char s1[] = "ab";
    static char s2[] = "";
    // The null pointer only ends the array and is not sent, so the count in the bytes is 2; the
    // empty string is sent with length 0.
    static char* arr[] = {s1, s2, nullptr};
    // This point has no child, so its encoding stops after fields 1 and 2.
    Point pt;
    pt.x = 1;
    pt.name = "p";
    // Null and empty differ: a null string or string array is the single tag 7, an empty string is
    // tag 6 with length 0, a null object is tag 8. An object without a translator writes nothing
    // on its own, but as a field it becomes a null object, so the field number is not left without
    // a value. A container field without a translator leaves out the field as a whole.
    struct Row {
        const char* what;
        std::function<void(MessageBase&)> write;
        Bytes bytes;
    } rows[] = {
        {"bool true", [](MessageBase& m) { m.writeBool(true); }, {1, 1}},
        {"bool false", [](MessageBase& m) { m.writeBool(false); }, {1, 0}},
        {"int32", [](MessageBase& m) { m.writeInt32(-2); }, {2, 0xff, 0xff, 0xff, 0xfe}},
        {"int64", [](MessageBase& m) { m.writeInt64(0x100000005LL); }, {3, 0, 0, 0, 1, 0, 0, 0, 5}},
        {"float", [](MessageBase& m) { m.writeFloat(1.0f); }, {4, 0x3f, 0x80, 0, 0}},
        {"double", [](MessageBase& m) { m.writeDouble(2.0); }, {5, 0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"string", [](MessageBase& m) { m.writeString("hi"); }, {6, 0, 0, 0, 2, 'h', 'i'}},
        {"empty string", [](MessageBase& m) { m.writeString(""); }, {6, 0, 0, 0, 0}},
        {"null string", [](MessageBase& m) { m.writeString(nullptr); }, {7}},
        {"null object", [](MessageBase& m) { m.writeObject(POINT_ID, nullptr); }, {8}},
        {"object", [&](MessageBase& m) { m.writeObject(POINT_ID, &pt); },
         {9, 0, 0, 0x23, 0x8c, 11, 1, 2, 0, 0, 0, 1, 11, 2, 6, 0, 0, 0, 1, 'p', 10}},
        {"object header and trailer",
         [](MessageBase& m) {
             m.writeObjectHeader(5);
             m.writeObjectTrailer();
         },
         {9, 0, 0, 0, 5, 10}},
        {"container header and trailer",
         [](MessageBase& m) {
             m.writeContainerHeader(6);
             m.writeContainerTrailer();
         },
         {12, 0, 0, 0, 6, 13}},
        {"bytes", [](MessageBase& m) { m.writeBytes(3, "a\0b"); }, {14, 0, 0, 0, 3, 'a', 0, 'b'}},
        {"string array", [](MessageBase& m) { m.writeStringArray(arr); },
         {15, 0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}},
        {"null string array", [](MessageBase& m) { m.writeStringArray(nullptr); }, {7}},
        {"cmd", [](MessageBase& m) { m.writeCmd(60); }, {16, 0, 0, 0, 60}},
        {"bool field", [](MessageBase& m) { m.writeBoolField(4, true); }, {11, 4, 1, 1}},
        {"int32 field", [](MessageBase& m) { m.writeInt32Field(255, 7); }, {11, 255, 2, 0, 0, 0, 7}},
        {"int64 field", [](MessageBase& m) { m.writeInt64Field(1, -1); },
         {11, 1, 3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"float field", [](MessageBase& m) { m.writeFloatField(2, 1.0f); }, {11, 2, 4, 0x3f, 0x80, 0, 0}},
        {"double field", [](MessageBase& m) { m.writeDoubleField(3, 2.0); },
         {11, 3, 5, 0x40, 0, 0, 0, 0, 0, 0, 0}},
        {"string field", [](MessageBase& m) { m.writeStringField(5, "x"); }, {11, 5, 6, 0, 0, 0, 1, 'x'}},
        {"null string field", [](MessageBase& m) { m.writeStringField(5, nullptr); }, {11, 5, 7}},
        {"string array field", [](MessageBase& m) { m.writeStringArrayField(6, nullptr); }, {11, 6, 7}},
        {"bytes field", [](MessageBase& m) { m.writeBytesField(7, 1, "z"); }, {11, 7, 14, 0, 0, 0, 1, 'z'}},
        {"null object field", [](MessageBase& m) { m.writeObjectField(8, POINT_ID, nullptr); }, {11, 8, 8}},
        {"object without translator in a field", [&](MessageBase& m) { m.writeObjectField(8, 9999, &pt); },
         {11, 8, 8}},
        {"object without translator", [&](MessageBase& m) { m.writeObject(9999, &pt); }, {}},
        {"container field",
         [](MessageBase& m) {
             // An empty list writes no items, so the end tag 13 follows the header at once.
             PointList l;
             m.writeContainerField(9, POINT_LIST_ID, &l);
         },
         {11, 9, 12, 0, 0, 0x23, 0x8d, 13}},
        {"container without translator", [](MessageBase& m) { m.writeContainerField(9, 9999, nullptr); }, {}},
        {"opaque field", [](MessageBase& m) { m.writeOpaqueObjectField(2, 0, "\x09\0\0\0\x05\x0a", 6); },
         {11, 2, 9, 0, 0, 0, 5, 10}},
    };
    LogCapture cap;  // the missing-translator rows log
    for (Row& r : rows) {
        // A new message for each row, so the payload holds the bytes of that row alone.
        Message m(1);
        r.write(m);
        EXPECT_EQ(payloadOf(m), r.bytes) << r.what;
    }
}

TEST_F(CodecTest, StringsRoundTrip) {
    Message m(1);
    m.writeString(nullptr);
    m.writeString("");
    m.writeString("abc");
    m.switchToRead();
    // Starts as a non-null value, so the null seen after the read must have been stored by the
    // reader.
    char* s = (char*)1;
    EXPECT_EQ(m.readString(s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m.readString(s), 0);
    EXPECT_STREQ(s, "");
    MessageBase::freeString(s);
    EXPECT_EQ(m.readString(s), 0);
    EXPECT_STREQ(s, "abc");
    MessageBase::freeString(s);
    // Reading past the last item is an error with its own code and not another null string.
    EXPECT_EQ(m.readString(s), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_EOF);
}

// Field readers convert between the two integer sizes. Read as 32 bits, 0x100000005 keeps its low
// half, 5; a 32-bit -2 read as 64 bits keeps its sign.
TEST_F(CodecTest, IntegerWidening) {
    struct Row {
        bool wide;
        long long written;
        bool as64;
        long long expect;
    } rows[] = {
        {true, 0x100000005LL, false, 5},
        {false, -2, true, -2},
        {false, 7, false, 7},
        {true, -9, true, -9},
    };
    for (const Row& r : rows) {
        Message m(1);
        // Type id 1 needs no translator here, since the fields are written and read one by one.
        m.writeObjectHeader(1);
        if (r.wide)
            m.writeInt64Field(1, r.written);
        else
            m.writeInt32Field(1, (int)r.written);
        m.writeObjectTrailer();
        m.switchToRead();
        int id = 0;
        // Reading fields by number needs the index this call builds; the type id comes back
        // through the second argument.
        ASSERT_EQ(m.indexObjectForRead(nullptr, &id), 0);
        EXPECT_EQ(id, 1);
        if (r.as64) {
            long long v = 0;
            EXPECT_EQ(m.readInt64Field(1, v), 0);
            EXPECT_EQ(v, r.expect);
        } else {
            int v = 0;
            EXPECT_EQ(m.readInt32Field(1, v), 0);
            EXPECT_EQ(v, r.expect);
        }
        m.freeIndexObject();
    }
}

TEST_F(CodecTest, SequentialReadersDoNotWidenAndErrorsAreSticky) {
    Message m(1);
    m.writeInt64(42);
    m.writeInt32(1);
    m.switchToRead();
    int i = 0;
    // Outside of fields the tag must match exactly: a 64-bit item is not narrowed, even though 42
    // would fit.
    EXPECT_EQ(m.readInt32(i), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_BAD_TYPE);
    // Sticky: nothing is read until recover, and the data stays where it was.
    long long l = 0;
    EXPECT_EQ(m.readInt64(l), -1);
    EXPECT_EQ(m.readInt64(l), -1);
    EXPECT_EQ(l, 0);
    // recover clears the error without moving on, so the item that was refused can now be read
    // with its proper type.
    m.recover();
    EXPECT_EQ(m.readInt64(l), 0);
    EXPECT_EQ(l, 42);
    EXPECT_EQ(m.readInt32(i), 0);
    EXPECT_EQ(i, 1);
}

TEST_F(CodecTest, FieldsInAnyOrderUnknownSkippedMissingReported) {
    Message m(1);
    m.writeObjectHeader(77);
    m.writeInt32Field(3, 30);
    m.writeStringField(9, "unknown to the reader");
    m.writeInt32Field(1, 10);
    m.writeInt32Field(2, 20);
    m.writeInt32Field(1, 11);  // duplicates: readers take the first
    m.writeObjectTrailer();
    // Stands behind the object to show where sequential reading goes on afterwards.
    m.writeInt32(99);
    m.switchToRead();
    int id;
    // Indexing takes in the whole object first, which is why the order of the fields does not
    // matter below.
    ASSERT_EQ(m.indexObjectForRead(nullptr, &id), 0);
    int a, b, c, d;
    EXPECT_EQ(m.readInt32Field(1, a), 0);
    EXPECT_EQ(m.readInt32Field(2, b), 0);
    EXPECT_EQ(m.readInt32Field(3, c), 0);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 20);
    EXPECT_EQ(c, 30);
    EXPECT_EQ(m.readInt32Field(4, d), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_NO_FIELD);
    // A missing field sets the sticky error, so the next read would fail without this.
    m.recover();
    char* s;
    EXPECT_EQ(m.readStringField(9, s), 0);
    EXPECT_STREQ(s, "unknown to the reader");
    MessageBase::freeString(s);
    m.freeIndexObject();
    // The sequential position is behind the object.
    int after;
    EXPECT_EQ(m.readInt32(after), 0);
    EXPECT_EQ(after, 99);
}

TEST_F(CodecTest, ObjectsNestAndContainersHoldThem) {
    PointList list;
    for (int i = 0; i < 3; i++) {
        Point* p = new Point();
        p->x = i;
        p->name = "n" + std::to_string(i);
        if (i == 1) {
            p->child = new Point();
            p->child->x = 100;
            p->child->name = "child";
        }
        list.items.push_back(p);
    }
    Message m(1);
    // The same list is written twice: the second copy can only be read if the first read ended
    // exactly behind its end tag.
    m.writeContainer(POINT_LIST_ID, &list);
    m.writeContainer(POINT_LIST_ID, &list);
    PointList empty;
    m.writeContainer(POINT_LIST_ID, &empty);
    m.switchToRead();
    for (int round = 0; round < 2; round++) {
        Translatable* t = nullptr;
        ASSERT_EQ(m.readContainer(POINT_LIST_ID, &t), 0);
        PointList* got = static_cast<PointList*>(t);
        // Has to hold before the indexing below, hence ASSERT; with fewer items the next lines
        // would reach past the end.
        ASSERT_EQ(got->items.size(), 3u);
        EXPECT_EQ(got->items[2]->name, "n2");
        ASSERT_NE(got->items[1]->child, nullptr);
        EXPECT_EQ(got->items[1]->child->name, "child");
        // The absent child comes back as null, while the middle point keeps its own.
        EXPECT_EQ(got->items[0]->child, nullptr);
        delete got;
    }
    Translatable* t = nullptr;
    ASSERT_EQ(m.readContainer(POINT_LIST_ID, &t), 0);
    EXPECT_TRUE(static_cast<PointList*>(t)->items.empty());
    delete t;
}

TEST_F(CodecTest, EmptyContainerHasNoNext) {
    Message m(1);
    m.writeContainerHeader(5);
    m.writeContainerTrailer();
    m.switchToRead();
    int id = 0;
    ASSERT_EQ(m.readContainerHeader(m.getLocation(), &id), 0);
    EXPECT_EQ(id, 5);
    // The end tag is still unread here, but it does not count as an item.
    EXPECT_FALSE(m.hasNext(m.getLocation()));
    EXPECT_EQ(m.readContainerTrailer(m.getLocation()), 0);
}

TEST_F(CodecTest, NullObjectFieldAndOpaqueForms) {
    Point inner;
    inner.x = 5;
    inner.name = "in";
    Message m(1);
    m.writeObjectHeader(1);
    m.writeObjectField(1, POINT_ID, nullptr);
    m.writeObjectField(2, POINT_ID, &inner);
    m.writeObjectTrailer();
    m.switchToRead();
    // Both arguments may be null when neither a location nor the type id is of interest.
    ASSERT_EQ(m.indexObjectForRead(nullptr, nullptr), 0);
    Translatable* t = (Translatable*)1;
    EXPECT_EQ(m.readObjectField(1, POINT_ID, &t), 0);
    EXPECT_EQ(t, nullptr);
    char* buf = nullptr;
    size_t len = 0;
    // A null object is told through the return value alone. The message's error stays 0, so
    // reading goes on without recover.
    EXPECT_EQ(m.readOpaqueObjectField(1, nullptr, &buf, &len), MESG_ERR_NULL_OBJECT);
    EXPECT_EQ(m.getError(), 0);
    ASSERT_EQ(m.readOpaqueObjectField(2, nullptr, &buf, &len), 0);
    m.freeIndexObject();

    // Carried through unchanged: the bytes equal a fresh encoding.
    Message direct(1);
    direct.writeObject(POINT_ID, &inner);
    Message carried(1);
    // The buffer outlives the index it came from. Passing it on needs no decoding, so a relay can
    // forward an object whose contents it does not interpret.
    carried.writeOpaqueObject(POINT_ID, buf, len);
    EXPECT_EQ(payloadOf(carried), payloadOf(direct));
    MessageBase::freeOpaqueObjectBuffer(buf);
}

TEST_F(CodecTest, NestedFailureIsReportedNotSwallowed) {
    // Field 1 holds an object, field 2 a container, both of a type whose translator fails.
    Bytes b = {9, 0, 0, 0, 1, 11, 1, 9, 0, 0, 0x23, 0x8e, 10, 11, 2, 12, 0, 0, 0x23, 0x8e, 13, 10};
    Message r((const char*)b.data(), b.size());
    ASSERT_EQ(r.indexObjectForRead(nullptr, nullptr), 0);
    Translatable* t = nullptr;
    LogCapture cap;
    EXPECT_EQ(r.readObjectField(1, FAILING_ID, &t), -1);
    EXPECT_TRUE(cap.contains("Warning: object translator failed for ObjectId: 9102"));
    EXPECT_EQ(r.readContainerField(2, FAILING_ID, &t), -1);
}

TEST_F(CodecTest, SkipToCmdPassesOverNestedItems) {
    PointList list;
    list.items.push_back(new Point());
    Message m(1);
    m.writeString("skip me");
    // The list holds a point with fields of its own, so skipping has to step over whole nested
    // items and not just over one tag.
    m.writeContainer(POINT_LIST_ID, &list);
    m.writeBytes(4, "1234");
    m.writeCmd(3);
    m.switchToRead();
    m.setError(MESG_ERR_BAD_TYPE);  // skipToCmd starts by clearing it
    EXPECT_EQ(m.skipToCmd(), 0);
    int cmd;
    EXPECT_EQ(m.readCmd(cmd), 0);
    EXPECT_EQ(cmd, 3);
    // No further command follows, so the search runs to the end of the data and reports that.
    EXPECT_EQ(m.skipToCmd(), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_EOF);
}

// Counts calls, to show that readObject went through the hook.
int g_principalCalls = 0;
// Reads nothing from the message: for every dir but 1 it hands out a new object, which the test
// deletes.
int fakePrincipal(MessageBase*, Translatable** t, int dir) {
    g_principalCalls++;
    if (dir != 1) *t = new Point();
    return 0;
}
int otherXlator(MessageBase*, Translatable** t, int dir) {
    if (dir != 1) *t = new PointList();
    return 0;
}

TEST_F(CodecTest, TranslatorRegistryNewestWinsAndPrincipalIsFixed) {
    MessageBase::registerObjectXlator(1234, pointXlator);
    MessageBase::registerObjectXlator(1234, otherXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(1234), &otherXlator);
    // Registering a null function takes the translator away and does not bring back the earlier
    // one.
    MessageBase::registerObjectXlator(1234, nullptr);
    EXPECT_EQ(MessageBase::findXlatorFn(1234), nullptr);
    // An empty object of type 0x04d2, which is 1234. The bytes are sound, so the missing
    // translator is the only reason to refuse it.
    Bytes b = {9, 0, 0, 0x04, 0xd2, 10};
    Message m((const char*)b.data(), b.size());
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObject(1234, &t), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_NO_XLATOR);

    // Ids outside the flat table behave the same.
    MessageBase::registerObjectXlator(1 << 20, pointXlator);
    MessageBase::registerObjectXlator(1 << 20, otherXlator);
    EXPECT_EQ(MessageBase::findXlatorFn(1 << 20), &otherXlator);

    // Type id 7 answers to the hook alone: a registered translator is passed over while the hook
    // is set, and does not step in once it is cleared.
    MessageBase::registerObjectXlator(7, otherXlator);
    qib_hook_principal_xlator = fakePrincipal;
    EXPECT_EQ(MessageBase::findXlatorFn(7), &fakePrincipal);
    Bytes p = {9, 0, 0, 0, 7, 10};
    Message pm((const char*)p.data(), p.size());
    ASSERT_EQ(pm.readObject(7, &t), 0);
    EXPECT_EQ(g_principalCalls, 1);
    delete t;
    // The hook is a global, so it has to be cleared or later tests would run with it.
    qib_hook_principal_xlator = nullptr;
    EXPECT_EQ(MessageBase::findXlatorFn(7), nullptr);
}

// Malformed payloads: each gives its code, nothing more.
TEST_F(CodecTest, MalformedInputIsRefusedWithItsCode) {
    // Lengths and counts are held against the bytes present: a string claiming 0x7fffffff =
    // 2147483647 characters with one byte behind it is incomplete, as is a length of -1. In
    // objects the codes tell a missing field tag or number from a byte that is no field tag and
    // from an unknown item tag.
    struct Row {
        const char* what;
        Bytes bytes;
        int expect;
    } rows[] = {
        {"no data at all", {}, MESG_ERR_NO_DATA},
        {"string length beyond the data", {6, 0x7f, 0xff, 0xff, 0xff, 'a'}, MESG_ERR_INCOMPLETE},
        {"negative string length", {6, 0xff, 0xff, 0xff, 0xff}, MESG_ERR_INCOMPLETE},
        {"short string length", {6, 0, 0}, MESG_ERR_INCOMPLETE},
        {"huge string array count", {15, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0}, MESG_ERR_INCOMPLETE},
        {"object cut before its end", {9, 0, 0, 0x23, 0x8c, 11, 1, 2, 0, 0, 0, 1}, MESG_ERR_NO_FIELD_CODE},
        {"stray byte in object", {9, 0, 0, 0x23, 0x8c, 5, 10}, MESG_ERR_BAD_FIELD_CODE},
        {"field number missing", {9, 0, 0, 0x23, 0x8c, 11}, MESG_ERR_NO_FIELD_CODE},
        {"unknown tag in field", {9, 0, 0, 0x23, 0x8c, 11, 1, 99, 10}, MESG_ERR_MISSING_TYPE},
        {"bytes field beyond data", {9, 0, 0, 0x23, 0x8c, 11, 1, 14, 0x10, 0, 0, 0, 10}, MESG_ERR_INCOMPLETE},
        {"wrong type id", {9, 0, 0, 0, 1, 10}, MESG_ERR_BAD_TYPE},
    };
    LogCapture cap;
    for (const Row& r : rows) {
        Message* m = readerOf(r.bytes);
        // The first byte picks the reader: 9 goes to readObject, 15 to the string array reader,
        // and the rest, the empty payload included, to readString.
        if (r.bytes.empty() || r.bytes[0] != 9) {
            if (!r.bytes.empty() && r.bytes[0] == 15) {
                char** a = nullptr;
                EXPECT_NE(m->readStringArray(a), 0) << r.what;
                MessageBase::freeStringArray(a);
            } else {
                char* s = nullptr;
                EXPECT_NE(m->readString(s), 0) << r.what;
                MessageBase::freeString(s);
            }
        } else {
            Translatable* t = nullptr;
            EXPECT_EQ(m->readObject(POINT_ID, &t), -1) << r.what;
            // A failed read must not hand out a half-built object, which the caller would not know
            // to delete.
            EXPECT_EQ(t, nullptr);
        }
        EXPECT_EQ(m->getError(), r.expect) << r.what;
        delete m;
    }
}

TEST_F(CodecTest, NestingIsCapped) {
    // 300 nested objects each in field 1, then their end tags.
    Bytes b;
    for (int i = 0; i < 300; i++) {
        // Tag 9 and id 9100, then tag 11 and field number 1, so the next object begins as the
        // value of this one's field. The 8 after the loop is the innermost value, a null object.
        Bytes h = {9, 0, 0, 0x23, 0x8c, 11, 1};
        b.insert(b.end(), h.begin(), h.end());
    }
    b.push_back(8);
    for (int i = 0; i < 300; i++) b.push_back(10);
    Message m((const char*)b.data(), b.size());
    Translatable* t = nullptr;
    EXPECT_EQ(m.readObject(POINT_ID, &t), -1);
    EXPECT_EQ(m.getError(), MESG_ERR_BAD_TYPE);

    // 200 levels are fine.
    Bytes ok;
    for (int i = 0; i < 200; i++) {
        // Each level is a complete point: field 1 is the number 1, field 2 a null string, and
        // field 3 the next point.
        Bytes h = {9, 0, 0, 0x23, 0x8c, 11, 1, 2, 0, 0, 0, 1, 11, 2, 7, 11, 3};
        ok.insert(ok.end(), h.begin(), h.end());
    }
    ok.push_back(8);
    for (int i = 0; i < 200; i++) ok.push_back(10);
    Message m2((const char*)ok.data(), ok.size());
    // One call reads all 200 levels, so the limit on depth must lie at or above that and below the
    // 300 refused before.
    ASSERT_EQ(m2.readObject(POINT_ID, &t), 0);
    delete t;
}

}  // namespace
