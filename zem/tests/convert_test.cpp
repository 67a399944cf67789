/*
 * Checks how an Any converts to the basic types, to text and to an array. A text converts only to
 * the type named by its MtsType, so most cases build their text with typed(). The tests fix three
 * things apart from each other: whether a conversion is allowed, what it writes, and when it
 * reports success but leaves the output alone. The last group covers references, which convert
 * according to their target.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "zem/any.h"

namespace {

// Puts the MtsType in the upper 16 bits of the type word, above the string value type; the cast
// makes the shift unsigned.
Any* typed(const char* text, int mts) { return new Any(text, ((uint32_t)mts << 16) | ANY_STRING); }

// Units are powers of 1024 in either case, so "1.5K" is 1.5 * 1024 = 1536. One unknown trailing
// letter is ignored, as in "12x", but two make the conversion fail. Blank text counts as 0,
// fractions are cut toward zero, and "1.0e30" ends at the largest value of the target type.
TEST(ConvertTest, IntegerTextsWithUnits) {
    struct Case {
        const char* text;
        bool ok32;
        int v32;
        bool ok64;
        long long v64;
    } cases[] = {
        {"12", true, 12, true, 12},
        {"  -3  ", true, -3, true, -3},
        {"4k", true, 4096, true, 4096},
        {"1.5K", true, 1536, true, 1536},
        {"2 M", true, 2097152, true, 2097152},
        {"1T", true, 1073741824, true, 1099511627776LL},
        {"1G", true, 1, true, 1073741824LL},
        {"1p", true, 1, true, 1LL << 50},
        {"1E", true, 1, true, 1LL << 60},
        {"12x", true, 12, true, 12},
        {"12xy", false, 0, false, 0},
        {"", true, 0, true, 0},
        {"   ", true, 0, true, 0},
        {"-1.5", true, -1, true, -1},
        // Too large for the accumulator: wraps instead of overflowing, never traps.
        {"99999999999999999999999", true, 0, true, 0},
        {"1e30", false, 0, false, 0},  // a unit must end the text
        {"1.0e30", true, 2147483647, true, 9223372036854775807LL},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Any> a(typed(c.text, MTS_INT32)), b(typed(c.text, MTS_INT64));
        // -99 is no expected result, so finding it afterwards proves that a failed conversion left
        // the output untouched.
        int v32 = -99;
        long long v64 = -99;
        EXPECT_EQ(c.ok32, a->convertToInt32(v32)) << c.text;
        EXPECT_EQ(c.ok64, b->convertToInt64(v64)) << c.text;
        // For the overlong number only success is compared; the zeros in its row are not checked.
        bool wraps = strcmp(c.text, "99999999999999999999999") == 0;
        if (!wraps) {
            EXPECT_EQ(c.ok32 ? c.v32 : -99, v32) << c.text;
            EXPECT_EQ(c.ok64 ? c.v64 : -99, v64) << c.text;
        }
    }
}

// An int32 value widens to int64, but a text marked int32 does not, and a plain string converts to
// text alone. The no-value type succeeds for everything except text. Only the return values are
// compared here, so the outputs may start without a value.
TEST(ConvertTest, WhichValuesConvertToWhichTypes) {
    struct Case {
        const char* label;
        Any* v;
        int boolOk, int32Ok, int64Ok, doubleOk, enumOk, stringOk;
    } cases[] = {
        {"bool", new Any(true), 1, 0, 0, 0, 0, 0},
        {"int32", new Any(7), 0, 1, 1, 0, 0, 0},
        {"int64", new Any(7LL), 0, 0, 1, 0, 0, 0},
        {"double", new Any(1.5), 0, 0, 0, 0, 0, 0},
        {"plain string", new Any("5"), 0, 0, 0, 0, 0, 1},
        {"mts 0 string", new Any("5", ANY_STRING), 0, 0, 0, 0, 0, 0},
        {"bool text", typed("yes", MTS_BOOLEAN), 1, 0, 0, 0, 0, 0},
        {"int32 text", typed("5", MTS_INT32), 0, 1, 0, 0, 0, 0},
        {"int64 text", typed("5", MTS_INT64), 0, 0, 1, 0, 0, 0},
        {"float text", typed("1.5e3", MTS_FLOAT), 0, 0, 0, 1, 0, 0},
        {"double text", typed("2", MTS_DOUBLE), 0, 0, 0, 1, 0, 0},
        {"letters double", typed("abc", MTS_DOUBLE), 0, 0, 0, 0, 0, 0},
        {"enum text", typed("3 blind", MTS_ENUM), 0, 0, 0, 0, 1, 0},
        {"no value", typed("x", MTS_NO_VALUE), 1, 1, 1, 1, 1, 0},
        {"null", new Any(), 0, 0, 0, 0, 0, 0},
    };
    for (Case& c : cases) {
        bool b;
        int i, e;
        long long l;
        double d;
        char* s = NULL;
        EXPECT_EQ(c.boolOk, c.v->convertToBool(b)) << c.label;
        EXPECT_EQ(c.int32Ok, c.v->convertToInt32(i)) << c.label;
        EXPECT_EQ(c.int64Ok, c.v->convertToInt64(l)) << c.label;
        EXPECT_EQ(c.doubleOk, c.v->convertToDouble(d)) << c.label;
        EXPECT_EQ(c.enumOk, c.v->convertToEnum(e)) << c.label;
        EXPECT_EQ(c.stringOk, c.v->convertToString(s)) << c.label;
        // s is still NULL where the conversion failed, and free accepts that.
        free(s);
        delete c.v;
    }
}

TEST(ConvertTest, OutputsOfSuccessfulConversions) {
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"true", true}, {"TRUE", true}, {"Yes", true}, {"1", true}, {"2", false}, {"no", false}};
    // A text that is not a known form of true, such as "2", is no error: the call succeeds and
    // writes false.
    for (const BoolCase& c : bools) {
        std::unique_ptr<Any> v(typed(c.text, MTS_BOOLEAN));
        bool b = !c.value;
        EXPECT_TRUE(v->convertToBool(b));
        EXPECT_EQ(c.value, b) << c.text;
    }
    double d = 0;
    // Letters after a valid number are ignored here, while a text with no leading number fails, as
    // "abc" does in the table above.
    std::unique_ptr<Any> f(typed("1.5e3xyz", MTS_FLOAT));
    EXPECT_TRUE(f->convertToDouble(d));
    EXPECT_EQ(1500.0, d);
    int e = -1;
    std::unique_ptr<Any> en(typed("  3 blind mice", MTS_ENUM)), none(typed("mice", MTS_ENUM));
    EXPECT_TRUE(en->convertToEnum(e));
    EXPECT_EQ(3, e);
    // Unlike a double, an enum text without a leading number succeeds and gives 0; e holds 3
    // beforehand, so the 0 must have been written.
    EXPECT_TRUE(none->convertToEnum(e));
    EXPECT_EQ(0, e);
    long long l = 0;
    Any seven(7);
    EXPECT_TRUE(seven.convertToInt64(l));
    EXPECT_EQ(7, l);
    char* s = NULL;
    Any abc("abc");
    EXPECT_TRUE(abc.convertToString(s));
    EXPECT_STREQ("abc", s);
    // The converted text is a separate copy which the caller frees.
    EXPECT_NE(abc.getText(), s);
    free(s);
}

TEST(ConvertTest, NoValueLeavesTheCallersDefault) {
    // The text could be read as 123, yet it must be ignored: the calls return true and write
    // nothing. Callers therefore have to set their default before converting, as true alone does
    // not mean a value was stored.
    std::unique_ptr<Any> v(typed("123", MTS_NO_VALUE));
    bool b = true;
    int i = 11, e = 12;
    long long l = 13;
    double d = 14;
    EXPECT_TRUE(v->convertToBool(NULL, b));
    EXPECT_TRUE(v->convertToInt32(NULL, i));
    EXPECT_TRUE(v->convertToInt64(NULL, l));
    EXPECT_TRUE(v->convertToDouble(NULL, d));
    EXPECT_TRUE(v->convertToEnum(e));
    EXPECT_TRUE(b);
    EXPECT_EQ(11, i);
    EXPECT_EQ(12, e);
    EXPECT_EQ(13, l);
    EXPECT_EQ(14, d);
}

struct Thing : public Translatable {
    explicit Thing(int id) : _id(id) {}
    int getObjectID() const override { return _id; }
    int _id;
};

TEST(ConvertTest, ReferencesConvertByTheirTargetsType) {
    std::unique_ptr<Any> arr(Any::newReference(new AnyArray()));
    std::unique_ptr<Any> other(Any::newReference(new Thing(4242)));
    std::unique_ptr<Any> held(new Any(new AnyArray()));
    AnyArray* a = NULL;
    EXPECT_TRUE(arr->convertToArray(NULL, &a));
    // The array handed out is the reference's own target and not a copy, so the caller must not
    // delete it.
    EXPECT_EQ(arr->getRefTarget(), a);
    a = NULL;
    EXPECT_FALSE(other->convertToArray(&a));
    // An array held directly is refused, although a reference to an array is accepted; the output
    // pointer stays NULL in both failing cases.
    EXPECT_FALSE(held->convertToArray(&a));
    EXPECT_EQ(nullptr, a);
    Attributes* attrs = NULL;
    EXPECT_FALSE(arr->convertToAttributes(&attrs));
    ObjRef out;
    EXPECT_FALSE(arr->purifyAssignable(NULL, &out));
}

}  // namespace
