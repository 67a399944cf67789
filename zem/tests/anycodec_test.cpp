/*
 * Sends Any and AnyArray values through the message encoding and checks what comes back. The usual
 * path is to write an object into a Message, switch that message to reading and read the object
 * again by its id; malformed cases write the fields by hand between an object header and trailer.
 * Translators are found by object id in a registry shared by the process, so the fixture fills it
 * before each test and empties it afterwards. Objects held by an Any arrive still encoded and are
 * decoded on first use, which several tests observe through isOpaque.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/message.h"
#include "runtime/tests/log_capture.h"
#include "zem/any.h"

namespace {

std::string text(Any* v) {
    char* t = v->toString(NULL);
    std::string s = t ? t : "<NULL>";
    free(t);
    return s;
}

// A small record with a translator of its own: field 1 an int32.
struct Box : public Translatable {
    explicit Box(int v = 0) : value(v) {}
    // Must be the id under which SetUp registers BoxXlator, as that is how the translator of a
    // held Box is found.
    int getObjectID() const override { return 4711; }
    char* toString(Parser*) override {
        char buf[32];
        snprintf(buf, sizeof buf, "box%d", value);
        return strdup(buf);
    }
    int value;
};

// Direction 1 writes the object and any other value reads one. A failed read returns -1 before
// *obj is touched, so the caller's NULL stays in place.
int BoxXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeInt32Field(1, ((Box*)*obj)->value);
        return 0;
    }
    int v;
    if (m->readInt32Field(1, v) != 0) return -1;
    *obj = new Box(v);
    return 0;
}

class AnyCodecTest : public ::testing::Test {
protected:
    // All three are needed together: array slots are encoded as Any objects, and an Any may in
    // turn hold an array or a Box.
    void SetUp() override {
        MessageBase::registerObjectXlator(OBJ_ANY_ID, AnyXlator);
        MessageBase::registerObjectXlator(OBJ_ANYARRAY_ID, AnyArrayXlator);
        MessageBase::registerObjectXlator(4711, BoxXlator);
    }
    void TearDown() override { MessageBase::unregisterAll(); }

    // Writes v as an object of id 1000 and reads it back.
    static Any* roundTrip(const Any* v) {
        Message out(1);
        out.writeObject(OBJ_ANY_ID, v);
        out.switchToRead();
        Translatable* t = NULL;
        // An EXPECT and not an ASSERT, since ASSERT macros work only in functions returning void.
        // Callers therefore test the pointer for NULL themselves; the result is theirs to delete.
        EXPECT_EQ(0, out.readObject(OBJ_ANY_ID, &t));
        return (Any*)t;
    }
    // Reads an Any from hand-built fields.
    static int readBuilt(const std::function<void(Message&)>& fields, Any** out) {
        // The translator sees the fields in the form it would have written: field 1 the type,
        // field 2 the value, field 3 the MtsType. t starts as NULL so that a failed read shows up
        // as a null result.
        Message m(1);
        m.writeObjectHeader(OBJ_ANY_ID);
        fields(m);
        m.writeObjectTrailer();
        m.switchToRead();
        Translatable* t = NULL;
        int rc = m.readObject(OBJ_ANY_ID, &t);
        *out = (Any*)t;
        return rc;
    }
};

TEST_F(AnyCodecTest, EveryValueTypeRoundTripsWithItsTypeWord) {
    std::function<Any*()> makers[] = {
        [] { return new Any(); },
        [] { return new Any(ANY_UNDEFINED); },
        [] { return new Any(true); },
        [] { return new Any(-5); },
        [] {
            Any* a = new Any(1000LL);
            // Gives the upper half of the type word a value other than the default, which has to
            // survive the trip along with the number.
            a->setMtsType(MTS_DATE);
            return a;
        },
        [] { return new Any(1.25f); },
        [] { return new Any(-2.5); },
        [] { return new Any("text"); },
        [] { return new Any((const char*)NULL); },
        [] { return new Any("5", (MTS_INT32 << 16) | ANY_STRING); },
        [] { return new Any("c", ANY_CHAR); },
        [] { return new Any(new AnyArray()); },
        [] {
            AnyArray* a = new AnyArray();
            a->append(new Any(1));
            a->append(NULL);
            a->append(new Any("two"));
            return new Any(a);
        },
    };
    for (auto& make : makers) {
        std::unique_ptr<Any> v(make());
        std::unique_ptr<Any> back(roundTrip(v.get()));
        ASSERT_NE(nullptr, back) << text(v.get());
        EXPECT_EQ(v->getTypeWord(), back->getTypeWord()) << text(v.get());
        EXPECT_TRUE(*v == *back) << text(v.get()) << " came back as " << text(back.get());
    }
}

TEST_F(AnyCodecTest, HeldObjectStaysEncodedUntilFirstUse) {
    Any v(new Box(7));
    std::unique_ptr<Any> back(roundTrip(&v));
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->isOpaque());
    EXPECT_EQ(4711, back->getTypeId());
    EXPECT_STREQ("nativeJava", back->getTypeOf(NULL));
    // Copied before the first use, so the copy takes the encoded bytes and decodes them on its own
    // later, when its text is asked for.
    Any encodedCopy(*back);
    EXPECT_TRUE(encodedCopy.isOpaque());
    Translatable* obj = NULL;
    // This call decodes the object and ends the opaque state. The object stays owned by back, so
    // nothing here deletes it.
    ASSERT_TRUE(back->getObject(&obj));
    EXPECT_FALSE(back->isOpaque());
    EXPECT_EQ(7, ((Box*)obj)->value);
    Translatable* again = NULL;
    ASSERT_TRUE(back->getObject(&again));
    EXPECT_EQ(obj, again);  // decoded once
    EXPECT_EQ("box7", text(&encodedCopy));

    // A decoded held object is copied through its translator.
    Any copy(*back);
    Translatable* copied = NULL;
    ASSERT_TRUE(copy.getObject(&copied));
    EXPECT_NE(obj, copied);
    EXPECT_EQ(7, ((Box*)copied)->value);
}

// A reference does not stay one. Its target is written in its place, so the reader gets a held,
// still encoded object with the target's id 4711 and no link to the original.
TEST_F(AnyCodecTest, ReferenceArrivesAsItsTargetsEncodedObject) {
    std::unique_ptr<Any> ref(Any::newReference(new Box(3)));
    std::unique_ptr<Any> back(roundTrip(ref.get()));
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(back->isOpaque());
    EXPECT_EQ(4711, back->getTypeId());
    Translatable* obj = NULL;
    ASSERT_TRUE(back->getObject(&obj));
    EXPECT_EQ(3, ((Box*)obj)->value);
}

TEST_F(AnyCodecTest, WireFormsAndMalformedInput) {
    Any* v = NULL;
    // No field 3: MtsType 0 and no error left behind.
    ASSERT_EQ(0, readBuilt(
                     [](Message& m) {
                         m.writeInt32Field(1, ANY_STRING);
                         m.writeStringField(2, "abc");
                     },
                     &v));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ((uint32_t)ANY_STRING, v->getTypeWord());
    delete v;
    // A null object in field 2 gives a held object without payload.
    ASSERT_EQ(0, readBuilt(
                     [](Message& m) {
                         // A type that is not one of the built-in value types is the object id of
                         // what the Any holds, here that of Box.
                         m.writeInt32Field(1, 4711);
                         m.writeObjectField(2, 4711, NULL);
                     },
                     &v));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(4711, v->getTypeId());
    EXPECT_FALSE(v->isOpaque());
    delete v;

    // Field 1 must be present and neither 0, negative nor 0xFFFF, and an MtsType of 0xFFFF is
    // refused too. A value that is absent or of another kind than the type announces also fails
    // the whole read.
    struct Bad {
        const char* label;
        std::function<void(Message&)> fields;
    } bad[] = {
        {"no type", [](Message& m) { m.writeInt32Field(2, 1); }},
        {"type 0", [](Message& m) { m.writeInt32Field(1, 0); }},
        {"negative type", [](Message& m) { m.writeInt32Field(1, -3); }},
        {"type 0xFFFF", [](Message& m) { m.writeInt32Field(1, 0xFFFF); }},
        {"mts 0xFFFF",
         [](Message& m) {
             m.writeInt32Field(1, ANY_INT32);
             m.writeInt32Field(2, 1);
             m.writeInt32Field(3, 0xFFFF);
         }},
        {"missing value", [](Message& m) { m.writeInt32Field(1, ANY_INT32); }},
        {"wrong value kind",
         [](Message& m) {
             m.writeInt32Field(1, ANY_BOOL);
             m.writeStringField(2, "x");
         }},
    };
    LogCapture quiet;
    for (const Bad& b : bad) {
        // Cleared for each row so that the null check below cannot be met or missed because of an
        // earlier row.
        v = NULL;
        EXPECT_NE(0, readBuilt(b.fields, &v)) << b.label;
        EXPECT_EQ(nullptr, v) << b.label;
    }
}

// The count comes from the message and may not match it. Zero and -4 both give an empty array; 3
// with two slots written fails at the absent slot; 0x7fffffff with one slot must fail without
// reserving two billion entries first.
TEST_F(AnyCodecTest, ArrayCountIsCheckedBeforeAllocation) {
    struct Case {
        int count;
        int slotsWritten;
        bool ok;
    } cases[] = {{0, 0, true}, {-4, 0, true}, {2, 2, true}, {3, 2, false}, {0x7fffffff, 1, false}, {1000, 0, false}};
    LogCapture quiet;
    for (const Case& c : cases) {
        Message m(1);
        m.writeObjectHeader(OBJ_ANYARRAY_ID);
        m.writeInt32Field(1, c.count);
        for (int i = 0; i < c.slotsWritten; i++) {
            Any e(i);
            // Field 1 holds the count, so slot i goes into field i + 2.
            m.writeObjectField(i + 2, OBJ_ANY_ID, &e);
        }
        m.writeObjectTrailer();
        m.switchToRead();
        Translatable* t = NULL;
        int rc = m.readObject(OBJ_ANYARRAY_ID, &t);
        EXPECT_EQ(c.ok, rc == 0) << c.count;
        if (c.ok) {
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(c.count > 0 ? c.count : 0, ((AnyArray*)t)->size());
        } else {
            EXPECT_EQ(nullptr, t);
        }
        delete t;
    }
}

// Field numbers are one byte, so long arrays repeat them; every slot must still come back in place.
TEST_F(AnyCodecTest, LongArraysKeepEverySlot) {
    // Slot 0 sits in field 2, so 253 slots end at field 254 and 254 slots at field 255. With 255
    // slots the numbers no longer suffice for one each, and the longer arrays repeat them many
    // times.
    const int sizes[] = {253, 254, 255, 600, 3000};
    for (int n : sizes) {
        AnyArray arr;
        // The numbers equal their own index, so a slot that came back in another place would break
        // the comparison; the texts in between vary the kind of value.
        for (int i = 0; i < n; i++) arr.append(i % 7 == 0 ? new Any("s") : new Any(i));
        Message m(1);
        m.writeObject(OBJ_ANYARRAY_ID, &arr);
        m.switchToRead();
        Translatable* t = NULL;
        ASSERT_EQ(0, m.readObject(OBJ_ANYARRAY_ID, &t)) << n;
        AnyArray* back = (AnyArray*)t;
        ASSERT_EQ(n, back->size()) << n;
        EXPECT_TRUE(*back == arr) << n;
        delete t;
    }
}

}  // namespace
