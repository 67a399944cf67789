/*
 * Exercises pattern matching through two routes: the free function drel_match, and DrelPattern
 * objects that carry flags. Most tests run a table of cases, building a fresh pattern per row and
 * streaming the inputs into the failure message. The values returned by match, split and replace
 * belong to the caller, so two helpers flatten them to a std::string and delete them in one step.
 * Later tests cover the length limit, runaway backtracking, the script-facing prototype with its
 * numeric return codes, and concurrent use.
 */
#include "zem/pattern.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/log_capture.h"
#include "zem/any.h"
#include "zem/error.h"

namespace {

// "[a|b|c]" from an array of strings; "NULL" for no array.
std::string items(AnyArray* a) {
    if (a == NULL) return "NULL";
    // An empty array and an array holding one empty text both come out as "[]", so an expected
    // "[]" does not tell them apart.
    std::string s = "[";
    for (int i = 0; i < a->size(); i++) {
        if (i) s += "|";
        const char* t = a->get(i) ? a->get(i)->getText() : NULL;
        s += t ? t : "<null>";
        // Type word is checked per item, because the flattened string would look the same for text
        // of another type.
        EXPECT_EQ(a->get(i)->getTypeWord(), ANY_PLAIN_STRING);
    }
    // Takes ownership: the array must not be used after this call, which is why callers pass the
    // result of match or split straight in.
    delete a;
    return s + "]";
}

// Copies the text out before deleting the value, since the pointer from getText may not outlive
// it. A null value or null text becomes "<null>", so a missing result shows up as a mismatch
// instead of a crash.
std::string text(Any* v) {
    std::string s = v && v->getText() ? v->getText() : "<null>";
    if (v) {
        EXPECT_EQ(v->getTypeWord(), ANY_PLAIN_STRING);
    }
    delete v;
    return s;
}

const int G = DrelPattern::GLOBAL, IC = DrelPattern::IGNORE_CASE, ML = DrelPattern::MULTI_LINE;

TEST(DrelPattern, WholeTextMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"a.*", "abc", true},
        {"a.*", "xabc", false},
        {"(", "anything", false},
        {"b", "abc", false},
        {"", "", true},
        {"a|ab", "ab", false},  // the leftmost match decides, and it stops after a
        {"ab|a", "ab", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"caf.", "caf\xC3\xA9", true},  // the dot takes one character, not one byte
        {"\\d+", "123", true},
        {"a.b", "a\nb", false},
    };
    for (const Case& c : cases) {
        // The free function takes no flags, so it has to agree with an object built with flags 0.
        // That includes "(", which does not compile and must simply not match.
        EXPECT_EQ(drel_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
        DrelPattern p(c.pattern, 0);
        EXPECT_EQ(p.matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    EXPECT_FALSE(drel_match(NULL, "a"));
    EXPECT_FALSE(drel_match("a", NULL));
}

TEST(DrelPattern, Flags) {
    EXPECT_TRUE(DrelPattern("ABC", IC).matches("abc"));
    EXPECT_FALSE(DrelPattern("ABC", 0).matches("abc"));
    // MULTI_LINE here lets the dot match a newline; without it the same pattern and text fail.
    EXPECT_TRUE(DrelPattern("a.b", ML).matches("a\nb"));
    EXPECT_FALSE(DrelPattern("a.b", 0).matches("a\nb"));
    // Global is not a compile option: it only changes match, split and replace.
    EXPECT_TRUE(DrelPattern("a", G).matches("a"));
}

// The flag letters come out in the fixed order i, g, m, whatever order the flags were combined in.
// A slash inside the pattern is not escaped, so "a/b" with all three gives "/a/b/igm".
TEST(DrelPattern, TextForm) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
    } cases[] = {
        {"ab", 0, "/ab/"},   {"ab", IC, "/ab/i"},      {"ab", G, "/ab/g"},
        {"ab", ML, "/ab/m"}, {"ab", IC | G, "/ab/ig"}, {"a/b", IC | G | ML, "/a/b/igm"},
        {"", 0, "//"},
    };
    for (const Case& c : cases) {
        DrelPattern p(c.pattern, c.flags);
        char* t = p.toString(NULL);
        EXPECT_STREQ(t, c.text);
        // With NULL passed, toString hands back a buffer the caller must release with free, not
        // delete.
        free(t);
    }
}

// Equality covers both the pattern text and the flags: adding GLOBAL alone makes two otherwise
// equal patterns differ.
TEST(DrelPattern, EqualityThroughReferences) {
    Any* a = Any::newReference(new DrelPattern("x+", IC));
    Any* b = Any::newReference(new DrelPattern("x+", IC));
    Any* c = Any::newReference(new DrelPattern("x+", IC | G));
    Any* d = Any::newReference(new DrelPattern("x*", IC));
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);
    EXPECT_FALSE(*a == *d);
    // An error answers the same object id but is not a pattern.
    Location** tb = (Location**)calloc(1, sizeof(Location*));
    Error err(Error::SyntaxError, 105, "x+", tb);
    // Starts as true so that the false seen below proves isEqual wrote the answer. The 0 it
    // returns means the comparison ran, not that the objects are equal.
    bool eq = true;
    DrelPattern p("x+", 0);
    EXPECT_EQ(p.isEqual(NULL, &eq, &err), 0);
    EXPECT_FALSE(eq);
    delete a;
    delete b;
    delete c;
    delete d;
}

// A result of -1 stands both for no match and for a pattern that failed to compile.
TEST(DrelPattern, Search) {
    EXPECT_EQ(DrelPattern("b", 0).search("abc"), 1);
    EXPECT_EQ(DrelPattern("b", 0).search("xyz"), -1);
    EXPECT_EQ(DrelPattern("\xC3\xA9", 0).search("caf\xC3\xA9"), 3);  // a byte offset
    EXPECT_EQ(DrelPattern("(", 0).search("((("), -1);
}

// The result is one flat list: the whole match, then its groups, repeated per match under GLOBAL.
// So "1a2b" gives 1a, 1, a and then 2b, 2, b. For "x*" on "ab" there are empty matches at offsets
// 0, 1 and 2, hence three empty items, printed as "[||]".
TEST(DrelPattern, Match) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        const char* result;
    } cases[] = {
        {"(\\d)(\\w)", 0, "1a2b", "[1a|1|a]"},
        {"(\\d)(\\w)", G, "1a2b", "[1a|1|a|2b|2|b]"},
        {"z", G, "abc", "NULL"},
        {"^a", G, "aaa", "[a|a|a]"},  // each search starts a new subject
        {"a(x)?", 0, "ab", "[a|]"},   // a group that took no part gives the empty text
        {"x*", G, "ab", "[||]"},      // empty matches move on by one character
        {"x*", G, "\xC3\xA9", "[|]"},
        {"\xC3\xA9", G, "\xC3\xA9\xC3\xA9", "[\xC3\xA9|\xC3\xA9]"},
        {"(", G, "(", "NULL"},
    };
    for (const Case& c : cases) {
        DrelPattern p(c.pattern, c.flags);
        EXPECT_EQ(items(p.match(c.text)), c.result) << c.pattern << " in " << c.text;
    }
}

// Without GLOBAL the text is cut once, at the first separator. An empty piece is dropped at the
// start but kept at the end: ",a" gives one item, "a," gives two. A pattern that fails to compile
// returns the whole text as a single piece.
TEST(DrelPattern, Split) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        const char* result;
    } cases[] = {
        {",", 0, "a,b,c", "[a|b,c]"},
        {",", G, "a,b,c", "[a|b|c]"},
        {",", G, "a,", "[a|]"},
        {",", G, ",a", "[a]"},
        {",", G, "", "[]"},
        {",", G, "abc", "[abc]"},
        {"\\s*;\\s*", G, "x ; y;z", "[x|y|z]"},
        {"(,)", G, "a,b", "[a|b]"},  // groups are not further separators
        {"", G, "ab", "[a|b|]"},     // ends, one character at a time
        {"x*", G,
         "\xC3\xA9"
         "a",
         "[\xC3\xA9|a|]"},
        {"(", G, "a(b", "[a(b]"},
    };
    for (const Case& c : cases) {
        DrelPattern p(c.pattern, c.flags);
        EXPECT_EQ(items(p.split(c.text)), c.result) << c.pattern << " on " << c.text;
    }
}

// Unlike in match, "^" under GLOBAL hits only the real start of the text, so "ab" becomes "-ab".
// With "x*" on "abc" the empty matches at offsets 0 to 3 each insert a dash and the characters
// between them are kept. A pattern that fails to compile leaves the text unchanged.
TEST(DrelPattern, Replace) {
    struct Case {
        const char* pattern;
        int flags;
        const char* text;
        const char* replacement;
        const char* result;
    } cases[] = {
        {",", G, "a,b", ";", "a;b"},
        {",", 0, "a,b,c", ";", "a;b,c"},
        {",", G, "a,b,c", "", "abc"},
        {"b+", G, "abbcb", "$1", "a$1c$1"},  // the replacement is literal
        {"^", G, "ab", "-", "-ab"},
        {"x*", G, "abc", "-", "-a-b-c-"},
        {"x*", G, "\xC3\xA9", "-", "-\xC3\xA9-"},
        {"z", G, "abc", "-", "abc"},
        {"(", G, "abc", "-", "abc"},
        {"A", G | IC, "aAa", "b", "bbb"},
    };
    for (const Case& c : cases) {
        DrelPattern p(c.pattern, c.flags);
        EXPECT_EQ(text(p.replace(c.text, c.replacement)), c.result) << c.pattern << " on " << c.text;
    }
}

TEST(DrelPattern, FailedCompileKeepsTheLibraryMessage) {
    DrelPattern p("a(", 0);
    EXPECT_TRUE(p.failed());
    EXPECT_STREQ(p.getErrorText(), "end pattern with unmatched parenthesis");
    EXPECT_FALSE(p.matches("a("));
    // The limit is inclusive: a pattern of exactly DREL_PATTERN_MAX_LENGTH bytes works, and one
    // byte more counts as a failed compile.
    std::string tooLong(DREL_PATTERN_MAX_LENGTH + 1, 'a');
    DrelPattern big(tooLong.c_str(), 0);
    EXPECT_TRUE(big.failed());
    EXPECT_FALSE(big.matches(tooLong.c_str()));
    EXPECT_FALSE(drel_match(tooLong.c_str(), tooLong.c_str()));
    std::string justFits(DREL_PATTERN_MAX_LENGTH, 'a');
    EXPECT_TRUE(drel_match(justFits.c_str(), justFits.c_str()));
}

TEST(DrelPattern, BacktrackingIsBounded) {
    // Has to exist before the matching starts, so that the message checked at the end is captured.
    LogCapture cap;
    const char* patterns[] = {"^(\\w+\\s?)*$", "^(a+)+$", "(a|aa)+$", "^(([a-z])+.)+[A-Z]([a-z])+$"};
    // The closing "!" makes each pattern fail only at the end, after a long run that nested
    // repeats can divide up in a huge number of ways. Giving up must look like no match: false
    // from drel_match and -1 from search.
    std::string subject(4000, 'a');
    subject += "!";
    for (const char* pat : patterns) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(drel_match(pat, subject.c_str())) << pat;
        DrelPattern p(pat, DrelPattern::GLOBAL);
        EXPECT_EQ(p.search(subject.c_str()), -1);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The bound covers both calls above for one pattern, not the whole loop.
        EXPECT_LT(ms.count(), 20000) << pat;
    }
    EXPECT_TRUE(cap.contains("gave up on a text of 4001 bytes")) << cap.text();
}

TEST(DrelPattern, PrototypeTestAndConstruct) {
    DrelPatternPrototype proto;
    EXPECT_TRUE(proto.isPrototype());
    Translatable* made = NULL;
    Any text("a+b");
    // Argument lists end with a null pointer, so a list holding only NULL means no arguments.
    Any* args[] = {&text, NULL};
    ASSERT_EQ(proto.construct(NULL, args, &made), 0);
    DrelPattern* p = dynamic_cast<DrelPattern*>(made);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getPattern(), "a+b");
    EXPECT_EQ(p->getFlags(), 0);

    struct Case {
        Any* arg;
        int rc;
        int result;  // -1: no result
    };
    Any yes("aab"), no("ab!"), number(5), typedText("aab", 0x7u);
    // A missing argument gives 48 and one of the wrong type gives 49. Text with a type word other
    // than the plain one is refused just like a number, even though "aab" would match.
    Case cases[] = {{&yes, 0, 1}, {&no, 0, 0}, {&number, 49, -1}, {&typedText, 49, -1}, {NULL, 48, -1}};
    for (const Case& c : cases) {
        Any* a[] = {c.arg, NULL};
        // Reset for each case, so a null afterwards shows that a failed call produced no result.
        Any* result = NULL;
        EXPECT_EQ(proto.callMemberFn(NULL, &result, p, "test", a), c.rc);
        if (c.result < 0) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->getType(), ANY_BOOL);
            EXPECT_EQ(result->getBool(), c.result == 1);
        }
        delete result;
    }
    Any* result = NULL;
    // An unknown member name gives 111, even though the arguments would suit "test".
    EXPECT_EQ(proto.callMemberFn(NULL, &result, p, "exec", args), 111);
    Any* none[] = {NULL};
    EXPECT_EQ(proto.construct(NULL, none, &made), 48);
    Any num(3);
    Any* bad[] = {&num, NULL};
    EXPECT_EQ(proto.construct(NULL, bad, &made), 49);
    // Fields cannot be changed, and patterns never travel.
    EXPECT_EQ(p->setField(NULL, "source", new Any("x")), 0);
    // setField returned 0 although nothing was changed, so the pattern text itself has to be
    // checked.
    EXPECT_STREQ(p->getPattern(), "a+b");
    Translatable* obj = p;
    EXPECT_EQ(DrelPatternXlator(NULL, &obj, 0), -1);
    delete p;
}

TEST(DrelPattern, MatchFromManyThreads) {
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so the threads need no lock; growing
    // the vector while they run would break that.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; t++) {
        // The index is captured by value because the loop changes t while earlier threads are
        // still running.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 400; i++) {
                // More distinct patterns than the cache holds, so entries are evicted too.
                std::string pat = "n" + std::to_string((i + t) % 40) + "\\d*";
                // For number 5 the pattern is "n5\\d*" and the text "n577", a whole match. Adding
                // t shifts the sequence, so threads work on overlapping patterns at different
                // points.
                std::string hit = "n" + std::to_string((i + t) % 40) + "77";
                if (!drel_match(pat.c_str(), hit.c_str())) failures[t]++;
                if (drel_match(pat.c_str(), "x")) failures[t]++;
            }
        });
    }
    // The counts may be read only after the joins, and destroying a thread that is still joinable
    // would end the program.
    for (std::thread& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
