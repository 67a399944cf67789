/*
 * Checks the built-in members of strings and arrays by calling callMemberFn on the prototype
 * objects, with NULL as its first argument. Most tests are tables: a row gives the receiver, a
 * member name, the arguments, the expected return code and the expected text of the result. The
 * call helper runs one row, takes over its arguments and turns the result into plain values, so a
 * row can run only once. Tests that inspect the result object itself make the call by hand and
 * delete the values themselves. The length field is read through anyGetField and anyArrayGetField.
 */
#include "zem/prototypes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "zem/any.h"
#include "zem/error.h"
#include "zem/pattern.h"

namespace {

// The pair C3 A9 is one character in UTF-8, so positions and byte offsets part from index 2 on.
// charAt(4) gives 'o' and charAt(5) fails with 56, yet the length field gives 6 because it counts
// bytes.
const char* const HELLO = "h\xC3\xA9llo";  // five characters, six bytes

// Owns the values of one call; args end with NULL.
struct Call {
    int rc;
    std::string result;  // Any::toString of the result, "<none>" without one
    // Type word of the result, or 0 without one. It can tell apart results whose text looks the
    // same.
    uint32_t typeWord;
};

std::string textOf(Any* v) {
    if (v == NULL) return "<none>";
    char* t = v->toString(NULL);
    std::string s = t ? t : "<NULL>";
    free(t);
    return s;
}

// Takes over every pointer in args and deletes it on return, whatever the return code, so callers
// pass fresh values and must not touch them again. self stays with the caller.
Call call(Translatable& proto, Translatable* self, const char* member, std::vector<Any*> args) {
    std::vector<std::unique_ptr<Any>> owned;
    // Done before the NULL is appended, so owned holds just the real arguments.
    for (Any* a : args) owned.emplace_back(a);
    // callMemberFn gets no count. The NULL marks the end, so a call without arguments passes an
    // array holding only NULL.
    args.push_back(NULL);
    Any* result = NULL;
    int rc = proto.callMemberFn(NULL, &result, self, member, args.data());
    // The text and type word are taken before the result is deleted, so a Call has nothing to
    // free.
    Call c{rc, textOf(result), result ? result->getTypeWord() : 0};
    delete result;
    return c;
}

Any* str(const char* s) { return new Any(s); }
Any* num(int n) { return new Any(n); }
// Picks the long long constructor, because members differ in what they take: charAt accepts
// num64(4), while indexOf refuses num64(1) as a start with 49.
Any* num64(long long n) { return new Any(n); }
// Wraps a new DrelPattern in a reference value, the form in which members receive objects. flags
// is 0 or DrelPattern::GLOBAL in these tests.
Any* pattern(const char* p, int flags) { return Any::newReference(new DrelPattern(p, flags)); }

struct Case {
    const char* self;
    const char* member;
    // Created together with the table and deleted by call, so a case must run exactly once.
    std::vector<Any*> args;
    int rc;
    // Expected toString text: strings come in double quotes, characters in single quotes, and
    // numbers and booleans bare.
    const char* result;
};

// One prototype serves all cases, while self is built anew for each. Passing c.args copies the
// pointers and not the values, so once a case has run its args point to deleted objects.
void runStringCases(std::vector<Case>& cases) {
    AnyPrototype proto;
    for (Case& c : cases) {
        Any self(c.self);
        // All rows share the same two checks, so the label tells which row failed.
        std::string label = std::string(c.member) + " on " + c.self;
        Call r = call(proto, &self, c.member, c.args);
        EXPECT_EQ(r.rc, c.rc) << label;
        EXPECT_EQ(r.result, c.result) << label;
    }
}

TEST(StringMembers, CharactersAndCodes) {
    // Positions count characters from 0, and the first one past the end fails with 56 instead of
    // giving an empty text. A missing position gives 48 and one of the wrong type 49. charCodeAt
    // gives the whole code point: bytes E2 82 AC are 0x20AC, which is 8364. Bytes that form no
    // character give -1 with return code 0, so that is an answer and not a failure.
    std::vector<Case> cases = {
        {HELLO, "charAt", {num(1)}, 0, "'\xC3\xA9'"},
        {HELLO, "charAt", {num64(4)}, 0, "'o'"},
        {HELLO, "charAt", {num(5)}, 56, "<none>"},
        {"abc", "charAt", {num(3)}, 56, "<none>"},
        {"abc", "charAt", {num(-1)}, 56, "<none>"},
        {"abc", "charAt", {}, 48, "<none>"},
        {"abc", "charAt", {str("1")}, 49, "<none>"},
        {HELLO, "charCodeAt", {num(1)}, 0, "233"},
        {"a\xE2\x82\xAC", "charCodeAt", {num(1)}, 0, "8364"},
        {"\xF0\x9F\x98\x80", "charCodeAt", {num(0)}, 0, "128512"},
        {"\xFF", "charCodeAt", {num(0)}, 0, "-1"},
        {"\xC3(", "charCodeAt", {num(0)}, 0, "-1"},  // cut short
        {"abc", "charCodeAt", {num(3)}, 56, "<none>"},
        {"", "charAt", {num(0)}, 56, "<none>"},
    };
    runStringCases(cases);

    AnyPrototype proto;
    Any self(HELLO);
    Any* args[] = {new Any(1), NULL};
    Any* result = NULL;
    ASSERT_EQ(proto.callMemberFn(NULL, &result, &self, "charAt", args), 0);
    // The quoted text alone does not prove the type, so the type word is compared with ANY_CHAR.
    EXPECT_EQ(result->getTypeWord(), (uint32_t)ANY_CHAR);
    delete result;
    delete args[0];
}

TEST(StringMembers, SearchingByText) {
    // A start outside the text makes indexOf give the length, not -1: on "abc" both 10 and -1 give
    // 3. For lastIndexOf the number is the highest position where a match may begin, so "b" in
    // "abcabc" with 3 gives 1 and not 4; 99 is cut to the length 6, and a negative number finds
    // nothing. A number out of range makes startsWith and includes answer false, but endsWith
    // fails with 56.
    std::vector<Case> cases = {
        {"abcabc", "indexOf", {str("c")}, 0, "2"},
        {"abcabc", "indexOf", {str("c"), num(3)}, 0, "5"},
        {"abc", "indexOf", {str("x")}, 0, "-1"},
        {"abc", "indexOf", {str("a"), num(10)}, 0, "3"},
        {"abc", "indexOf", {str("a"), num(-1)}, 0, "3"},
        {"abc", "indexOf", {str(""), num(1)}, 0, "1"},
        {"abc", "indexOf", {}, 48, "<none>"},
        {"abc", "indexOf", {num(1)}, 49, "<none>"},
        {"abc", "indexOf", {str("a"), num64(1)}, 49, "<none>"},
        {"abcabc", "lastIndexOf", {str("b")}, 0, "4"},
        {"abcabc", "lastIndexOf", {str("b"), num(3)}, 0, "1"},
        {"abcabc", "lastIndexOf", {str("b"), num(-5)}, 0, "-1"},
        {"abcabc", "lastIndexOf", {str(""), num(99)}, 0, "6"},
        {"abc", "lastIndexOf", {str("abcd")}, 0, "-1"},
        {"abc", "lastIndexOf", {}, 48, "<none>"},
        {"abc", "startsWith", {str("ab")}, 0, "true"},
        {"abc", "startsWith", {str("bc"), num(1)}, 0, "true"},
        {"abc", "startsWith", {str("b")}, 0, "false"},
        {"abc", "startsWith", {str("a"), num(-1)}, 0, "false"},
        {"abc", "startsWith", {str(""), num(4)}, 0, "false"},
        {"abc", "endsWith", {str("bc")}, 0, "true"},
        {"abc", "endsWith", {str("abcd")}, 0, "false"},
        {"abc", "endsWith", {str("b"), num(2)}, 0, "false"},  // compares to the end of the text
        {"abc", "endsWith", {str("a"), num(-1)}, 56, "<none>"},
        {"abc", "endsWith", {str("a"), num(4)}, 56, "<none>"},
        {"abc", "includes", {str("bc")}, 0, "true"},
        {"abc", "includes", {str("a"), num(1)}, 0, "false"},
        {"abc", "includes", {str("c"), num(9)}, 0, "false"},
        {HELLO, "includes", {str("\xC3\xA9l")}, 0, "true"},
    };
    runStringCases(cases);
}

TEST(StringMembers, PiecesAndCase) {
    // Case changes touch ASCII letters and leave C3 89 and C3 A9 as they are. substring cuts its
    // positions to the text and swaps them when the first is larger, so 3,1 equals 1,3. slice
    // never swaps, so 3,1 is empty, and it counts negatives from the end: in "abcdef" -2 becomes 4
    // and gives "ef". A start still below zero after that, as -9 + 6 = -3, gives an empty text,
    // not the whole one.
    std::vector<Case> cases = {
        {"abc", "concat", {str("d"), str("ef")}, 0, "\"abcdef\""},
        {"abc", "concat", {}, 0, "\"abc\""},
        {"abc", "concat", {num(1)}, 49, "<none>"},
        {"AbC\xC3\x89", "toLowerCase", {}, 0, "\"abc\xC3\x89\""},
        {"AbC", "toLocaleLowerCase", {}, 0, "\"abc\""},
        {"aBc\xC3\xA9", "toUpperCase", {}, 0, "\"ABC\xC3\xA9\""},
        {"aBc", "toLocaleUpperCase", {}, 0, "\"ABC\""},
        {"abcdef", "substring", {num(1), num(3)}, 0, "\"bc\""},
        {"abcdef", "substring", {num(3), num(1)}, 0, "\"bc\""},
        {"abcdef", "substring", {num(-4)}, 0, "\"abcdef\""},
        {"abcdef", "substring", {num(4), num(99)}, 0, "\"ef\""},
        {HELLO, "substring", {num(1)}, 0, "\"\xC3\xA9llo\""},  // positions count characters
        {HELLO, "substring", {num(0), num(2)}, 0, "\"h\xC3\xA9\""},
        {"abc", "substring", {}, 48, "<none>"},
        {"abcdef", "slice", {num(1), num(3)}, 0, "\"bc\""},
        {"abcdef", "slice", {num(-2)}, 0, "\"ef\""},
        {"abcdef", "slice", {num(1), num(-1)}, 0, "\"bcde\""},
        {"abcdef", "slice", {num(3), num(1)}, 0, "\"\""},
        {"abcdef", "slice", {num(6)}, 0, "\"\""},
        {"abcdef", "slice", {num(-9)}, 0, "\"\""},
        {"abcdef", "slice", {num(2), num(99)}, 0, "\"cdef\""},
        {HELLO, "slice", {num(-4), num(-2)}, 0, "\"\xC3\xA9l\""},
        {"abc", "nosuch", {}, 111, "<none>"},
    };
    runStringCases(cases);
}

TEST(StringMembers, SplitAndReplace) {
    // An array with a single NULL slot, so it lists no locations.
    Location** tb = (Location**)calloc(1, sizeof(Location*));
    Any* error = Any::newReference(new Error(Error::TypeError, 49, "not a pattern", tb));
    // Two cases need the error as an argument and call deletes the arguments of each, so the
    // second case gets a value of its own.
    Any* error2 = new Any(*error);
    // split keeps empty pieces at the start and in the middle but drops one at the end: ",a" gives
    // two pieces, "a," gives one. replace with a text changes every match from the left without
    // overlap, so "aaa" with "aa" to "b" gives "ba"; with a pattern, GLOBAL decides between the
    // first match and all. On an empty text replace succeeds with a value that has no text, hence
    // "<NULL>". search takes a pattern and refuses a plain text with 49.
    std::vector<Case> cases = {
        {"a,b", "split", {str(",")}, 0, "[ \"a\", \"b\" ]"},
        {"a,,b", "split", {str(",")}, 0, "[ \"a\", \"\", \"b\" ]"},
        {",a", "split", {str(",")}, 0, "[ \"\", \"a\" ]"},
        {"a,", "split", {str(",")}, 0, "[ \"a\" ]"},
        {"a,b", "split", {str(","), num(1)}, 0, "[ \"a\", \"b\" ]"},  // the limit is ignored
        {"a,b", "split", {str(","), str("x")}, 49, "<none>"},
        {"a::b", "split", {str("::")}, 0, "[ \"a\", \"b\" ]"},
        {"a,b", "split", {}, 0, "[ \"a,b\" ]"},
        {"", "split", {str(",")}, 0, "[  ]"},
        {"h\xC3\xA9", "split", {str("")}, 0, "[ \"h\", \"\xC3\xA9\" ]"},  // one piece per character
        {"a1b22c", "split", {pattern("\\d+", DrelPattern::GLOBAL)}, 0, "[ \"a\", \"b\", \"c\" ]"},
        {"a,b", "split", {num(3)}, 49, "<none>"},
        {"a,b,c", "replace", {str(","), str(";")}, 0, "\"a;b;c\""},
        {"aaa", "replace", {str("aa"), str("b")}, 0, "\"ba\""},
        {"abc", "replace", {str(""), str("x")}, 0, "\"abc\""},
        {"", "replace", {str("a"), str("x")}, 0, "<NULL>"},
        {"a,b,c", "replace", {pattern(",", 0), str(";")}, 0, "\"a;b,c\""},
        {"a,b,c", "replace", {pattern(",", DrelPattern::GLOBAL), str(";")}, 0, "\"a;b;c\""},
        {"abc", "replace", {num(1), str("x")}, 49, "<none>"},
        {"abc", "replace", {str("a")}, 48, "<none>"},
        {"abc", "replace", {error, str("x")}, 49, "<none>"},
        {"abc", "search", {pattern("c", 0)}, 0, "2"},
        {"abc", "search", {pattern("z", 0)}, 0, "-1"},
        {"abc", "search", {str("c")}, 49, "<none>"},
        {"abc", "search", {error2}, 49, "<none>"},  // an error shares the pattern's id
        {"abc", "search", {}, 48, "<none>"},
    };
    runStringCases(cases);
}

TEST(StringMembers, SearchTextKeepsItsPayloadWhateverItsType) {
    AnyPrototype proto;
    Any self("a.b.c");
    // The search text has the type word 0x7u instead of the plain-string one. replace must still
    // use its text, and the result must be a plain string again.
    Call r = call(proto, &self, "replace", {new Any(".", 0x7u), str("/")});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.result, "\"a/b/c\"");
    EXPECT_EQ(r.typeWord, ANY_PLAIN_STRING);
}

TEST(StringMembers, WhoHasThem) {
    AnyPrototype proto;
    // A string without the plain-string type: charAt reads it, the text members do not.
    Any untyped("abc", 0x7u);
    EXPECT_EQ(call(proto, &untyped, "charAt", {num(0)}).result, "'a'");
    EXPECT_EQ(call(proto, &untyped, "concat", {str("x")}).rc, 49);
    Any ch("a", (uint32_t)ANY_CHAR), n(5);
    // The type decides and not the text: a character holds "a", yet it has no charAt and gives the
    // same 111 as a number.
    EXPECT_EQ(call(proto, &ch, "charAt", {num(0)}).rc, 111);
    EXPECT_EQ(call(proto, &n, "charAt", {num(0)}).rc, 111);
    std::unique_ptr<Any> encoded(Any::newEncoded(1001, (char*)malloc(4), 4));
    // An encoded value gets its own code, 16, not the 111 of a receiver without such a member.
    EXPECT_EQ(call(proto, encoded.get(), "charAt", {num(0)}).rc, 16);
    AnyArray array;
    EXPECT_EQ(call(proto, &array, "charAt", {num(0)}).rc, 111);
    // A string value without text reads as the empty text.
    Any empty((const char*)NULL);
    // The search text does not occur, yet the answer is 0 and not -1: it is the length of the
    // text, as with a start past the end in SearchingByText.
    EXPECT_EQ(call(proto, &empty, "indexOf", {str("a")}).result, "0");
    EXPECT_EQ(call(proto, &empty, "concat", {str("a")}).result, "\"a\"");
    EXPECT_TRUE(proto.isPrototype());
}

TEST(StringStatics, FromCharCode) {
    AnyStringPrototype proto;
    // The prototype is its own receiver here, which is how the static members are reached. Each
    // argument adds one character, so no arguments give an empty text.
    EXPECT_EQ(call(proto, &proto, "fromCharCode", {num(72), num(105)}).result, "\"Hi\"");
    // Codes above a byte wrap: 321 - 256 = 65, which is "A".
    EXPECT_EQ(call(proto, &proto, "fromCharCode", {num(321)}).result, "\"A\"");
    EXPECT_EQ(call(proto, &proto, "fromCharCode", {num64(66)}).result, "\"B\"");
    EXPECT_EQ(call(proto, &proto, "fromCharCode", {}).result, "\"\"");
    EXPECT_EQ(call(proto, &proto, "fromCharCode", {str("72")}).rc, 49);
    // fromCodePoint has a code of its own, 21, while an instance member such as charAt gives 111
    // on this prototype.
    EXPECT_EQ(call(proto, &proto, "fromCodePoint", {num(72)}).rc, 21);
    EXPECT_EQ(call(proto, &proto, "charAt", {num(0)}).rc, 111);
    EXPECT_TRUE(proto.isPrototype());
}

// Appends the given pointers themselves, so callers pass fresh values and leave them to the array.
// A NULL makes an empty slot that still counts as an element. The caller owns the returned array.
AnyArray* arrayOf(std::vector<Any*> items) {
    AnyArray* a = new AnyArray();
    for (Any* i : items) a->append(i);
    return a;
}

TEST(ArrayMembers, StaticMembers) {
    AnyArrayPrototype proto;
    // The answer is true for a number and even without an argument, so it does not show that an
    // array was passed.
    EXPECT_EQ(call(proto, &proto, "isArray", {num(3)}).result, "true");
    EXPECT_EQ(call(proto, &proto, "isArray", {}).result, "true");

    // of takes a length and not the elements: 3 makes three undefined slots. The call is made by
    // hand because call would delete the result before the new array could be inspected.
    Any* args[] = {new Any(3), NULL};
    Any* result = NULL;
    ASSERT_EQ(proto.callMemberFn(NULL, &result, &proto, "of", args), 0);
    // Borrowed from result, so it may be used only until result is deleted.
    AnyArray* made = dynamic_cast<AnyArray*>(result->getRefTarget());
    ASSERT_NE(made, nullptr);
    Any* len = NULL;
    ASSERT_EQ(anyArrayGetField(NULL, &len, made, "length"), 0);
    EXPECT_EQ(len->getInt32(), 3);
    Any index(2), *elem = NULL;
    ASSERT_EQ(made->getArrayElement(NULL, &elem, &index), 0);
    EXPECT_EQ(elem->getType(), ANY_UNDEFINED);
    delete elem;
    delete len;
    delete result;
    delete args[0];

    EXPECT_EQ(call(proto, &proto, "of", {num(0)}).result, "[  ]");
    // A negative length and one too large for an int, 1LL << 40, both give 24. A length of 0 is
    // valid and gives an empty array.
    EXPECT_EQ(call(proto, &proto, "of", {num(-1)}).rc, 24);
    EXPECT_EQ(call(proto, &proto, "of", {num64(1LL << 40)}).rc, 24);
    EXPECT_EQ(call(proto, &proto, "of", {}).rc, 48);
    EXPECT_EQ(call(proto, &proto, "of", {str("3")}).rc, 49);
    // Instance members need an array.
    EXPECT_EQ(call(proto, &proto, "join", {}).rc, 111);
    EXPECT_TRUE(proto.isPrototype());
}

TEST(ArrayMembers, InstanceMembers) {
    AnyArrayPrototype proto;
    std::unique_ptr<AnyArray> ints(arrayOf({num(1), num(2)}));
    // One element of each kind that join treats in its own way: a plain string, a NULL slot, a
    // string with another type word, a character, a double and a string value without text.
    std::unique_ptr<AnyArray> mixed(
        arrayOf({str("a"), NULL, new Any("q", 0x7u), new Any("c", (uint32_t)ANY_CHAR), new Any(1.5),
                 new Any((const char*)NULL)}));
    // join cuts a long separator to 79 characters: 100 dashes go in, and 79 stand between 1 and 2.
    const std::string longJoin = "\"1" + std::string(79, '-') + "2\"";
    std::unique_ptr<AnyArray> empty(new AnyArray());
    std::unique_ptr<AnyArray> five(arrayOf({num(0), num(1), num(2), num(3), num(4)}));
    // The cases borrow self from the pointers above but give up their args to call. Array slice
    // follows the rules of string slice: of five elements, -2 starts at 3 and -9 gives an empty
    // array. A NULL slot reads "undefined" in join but "null" in the text of an array. concat
    // needs a reference to an array and refuses a bare number with 49.
    struct ArrayCase {
        AnyArray* self;
        const char* member;
        std::vector<Any*> args;
        int rc;
        std::string result;
    } cases[] = {
        {ints.get(), "join", {}, 0, "\"1,2\""},
        {ints.get(), "join", {str(" - ")}, 0, "\"1 - 2\""},
        {empty.get(), "join", {}, 0, "\"\""},
        // A NULL slot is undefined, any string its bare text, a char quoted; no-text elements are skipped.
        {mixed.get(), "join", {}, 0, "\"a,undefined,q,'c',1.5\""},
        {ints.get(), "join", {num(1)}, 49, "<none>"},
        {ints.get(), "join", {str(std::string(100, '-').c_str())}, 0, longJoin},
        {five.get(), "slice", {num(1), num(3)}, 0, "[ 1, 2 ]"},
        {five.get(), "slice", {num(-2)}, 0, "[ 3, 4 ]"},
        {five.get(), "slice", {num(3), num(99)}, 0, "[ 3, 4 ]"},
        {five.get(), "slice", {num(3), num(1)}, 0, "[  ]"},
        {five.get(), "slice", {num(5)}, 0, "[  ]"},
        {five.get(), "slice", {num(-9)}, 0, "[  ]"},
        {five.get(), "slice", {}, 48, "<none>"},
        {mixed.get(), "slice", {num(0), num(2)}, 0, "[ \"a\", null ]"},
        {ints.get(), "concat", {Any::newReference(arrayOf({str("x")}))}, 0, "[ 1, 2, \"x\" ]"},
        {ints.get(), "concat", {}, 0, "[ 1, 2 ]"},
        {ints.get(), "concat", {num(3)}, 49, "<none>"},
        {mixed.get(),
         "concat",
         {Any::newReference(arrayOf({NULL}))},
         0,
         "[ \"a\", null, \"q\", 'c', 1.5, null, null ]"},
        {ints.get(), "nosuch", {}, 111, "<none>"},
    };
    for (ArrayCase& c : cases) {
        Call r = call(proto, c.self, c.member, c.args);
        EXPECT_EQ(r.rc, c.rc) << c.member;
        EXPECT_EQ(r.result, c.result) << c.member;
    }
}

TEST(ArrayMembers, CopiesAreIndependent) {
    AnyArrayPrototype proto;
    std::unique_ptr<AnyArray> src(arrayOf({str("a")}));
    Any* args[] = {new Any(0), NULL};
    Any* result = NULL;
    ASSERT_EQ(proto.callMemberFn(NULL, &result, src.get(), "slice", args), 0);
    AnyArray* copy = dynamic_cast<AnyArray*>(result->getRefTarget());
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->size(), 1);
    // A different pointer with an equal value shows that slice copied the element instead of
    // sharing it between the two arrays.
    EXPECT_NE(copy->get(0), src->get(0));
    EXPECT_TRUE(*copy->get(0) == *src->get(0));
    delete result;
    delete args[0];
}

TEST(Fields, Length) {
    // The length of a string counts bytes, unlike the positions its members take. A string value
    // without text has length 0, but an empty value and undefined fail with 123, an encoded value
    // with 16, and a number or an unknown field name with 50.
    struct FieldCase {
        Any* self;
        const char* name;
        int rc;
        const char* result;
    } cases[] = {
        {new Any(HELLO), "length", 0, "6"},
        {new Any(""), "length", 0, "0"},
        {new Any((const char*)NULL), "length", 0, "0"},
        {new Any("abc", 0x7u), "length", 0, "3"},
        {new Any(), "length", 123, "<none>"},
        {new Any(ANY_UNDEFINED), "length", 123, "<none>"},
        {Any::newEncoded(1001, (char*)malloc(4), 4), "length", 16, "<none>"},
        {new Any(5), "length", 50, "<none>"},
        {new Any("abc"), "size", 50, "<none>"},
    };
    for (FieldCase& c : cases) {
        Any* result = NULL;
        EXPECT_EQ(anyGetField(NULL, &result, c.self, c.name), c.rc) << c.result;
        EXPECT_EQ(textOf(result), c.result);
        delete result;
        delete c.self;
    }
    // The NULL slot counts, so the length is 3.
    std::unique_ptr<AnyArray> a(arrayOf({num(1), NULL, num(3)}));
    Any* result = NULL;
    EXPECT_EQ(anyArrayGetField(NULL, &result, a.get(), "length"), 0);
    EXPECT_EQ(textOf(result), "3");
    delete result;
    // result still points to the deleted value. It is cleared so that the last check can see that
    // the failed read stored nothing.
    result = NULL;
    EXPECT_EQ(anyArrayGetField(NULL, &result, a.get(), "size"), 50);
    EXPECT_EQ(result, nullptr);
}

}  // namespace
