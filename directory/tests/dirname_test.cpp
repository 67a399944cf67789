/*
 * Pins the text form, equality, hashing, copying and message encoding of directory names. A text
 * goes through createFromString into a DirName holding DirNameEntry components, and toString or
 * the codec takes it back out for comparison. Tables of rows drive the parser tests, where a
 * refused text must give its numeric error code and no object. The tests share no state between
 * them, and the truncation test registers the translators itself before it builds a message.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "directory/tests/dir_fixture.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"

namespace {

struct NameCase {
    std::string text;
    int err;
    int count;
    bool absolute;
    bool domainRef;
    const char* printed;  // NULL: prints as the input
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(DirName, ParsesAndPrintsTheTextForm) {
    // The limit rows count a component without its leading slash and quotes: 254 letters plus the
    // colon make 255 and pass, 255 plus the colon make 256 and give 3. With c:x= in front, 4 + 251
    // = 255 passes and 4 + 252 = 256 fails. The quoted 1,2 gives 5 because quotes protect only the
    // slash at this level; the 2 is then left as an attribute without an equals sign.
    const NameCase cases[] = {
        {"", 0, 0, false, false, nullptr},
        {"/", 0, 0, true, false, nullptr},
        {"//", 0, 0, false, true, nullptr},
        {"a:", 0, 1, false, false, nullptr},
        {"/host:", 0, 1, true, false, nullptr},
        {"//host:id=\"a/b/c\"/filesystem:", 0, 2, false, true, nullptr},
        {"/a:x=1,y=2/b:", 0, 2, true, false, "/a:x=\"1\",y=\"2\"/b:"},
        {"/a:x=1,", 0, 1, true, false, "/a:x=\"1\""},
        {"/a:/", 0, 1, true, false, "/a:"},
        {"/a:x=,=v", 0, 1, true, false, "/a:x=\"\",=\"v\""},
        {"/<cls>:", 0, 1, true, false, "/cls:"},
        {"/c:x=<expr>", 0, 1, true, false, nullptr},
        {"/c:x=<>", 0, 1, true, false, nullptr},
        {"/c:x=<a/b>", 8, 0, false, false, nullptr},  // "/" separates components outside quotes
        {"/\"a/b\":", 0, 1, true, false, "/a/b:"},    // quotes protect "/" and are dropped
        {"a", 4, 0, false, false, nullptr},
        {"/a:x", 5, 0, false, false, nullptr},
        {"/a:x=1,,y=2", 5, 0, false, false, nullptr},
        {"/a:x=\"1,2\"", 5, 0, false, false, nullptr},
        {"/a://b:", 4, 0, false, false, nullptr},
        {"///", 4, 0, false, false, nullptr},
        {"/a:x=\"1", 1, 0, false, false, nullptr},
        {"/<cls:", 8, 0, false, false, nullptr},
        {"/c:x=<e", 8, 0, false, false, nullptr},
        {"/c:x=<", 8, 0, false, false, nullptr},
        {"/" + repeat('c', 254) + ":", 0, 1, true, false, nullptr},
        {"/c:x=\"" + repeat('v', 251) + "\"", 0, 1, true, false, nullptr},
        {"/" + repeat('c', 255) + ":", 3, 0, false, false, nullptr},
        {"/c:x=\"" + repeat('v', 252) + "\"", 3, 0, false, false, nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        int err = -1;
        std::unique_ptr<DirName> n(DirName::createFromString(c.text.c_str(), &err));
        EXPECT_EQ(err, c.err);
        if (c.err != 0) {
            EXPECT_EQ(n, nullptr);
            continue;
        }
        // An ASSERT leaves the whole test, not just this row, because the lines below dereference
        // n.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->count, c.count);
        EXPECT_EQ(n->absolute, c.absolute);
        EXPECT_EQ(n->domainRef, c.domainRef);
        EXPECT_EQ(takeText(n->toString(nullptr)), c.printed ? std::string(c.printed) : c.text);
    }
}

TEST(DirName, ErrorCodeIsOptional) {
    EXPECT_EQ(DirName::createFromString("a", nullptr), nullptr);
    std::unique_ptr<DirName> n(DirName::createFromString("/a:", nullptr));
    EXPECT_NE(n, nullptr);
}

TEST(DirName, QuotedValueWithSlashesIsOneAttribute) {
    int err;
    std::unique_ptr<DirName> n(DirName::createFromString("//host:id=\"x/y:z\"/filesystem:", &err));
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->count, 2);
    EXPECT_STREQ(n->get(0)->className, "host");
    EXPECT_STREQ(n->get(0)->getStringAttributeValue("id"), "x/y:z");
    EXPECT_STREQ(n->get(1)->className, "filesystem");
    EXPECT_EQ(n->get(1)->getAttributeCount(), 0);
    // An index equal to count and a negative index both give NULL instead of reading outside the
    // list.
    EXPECT_EQ(n->get(2), nullptr);
    EXPECT_EQ(n->get(-1), nullptr);
}

struct EntryCase {
    const char* text;
    int err;
    const char* cls;
    bool pattern;
    const char* attr;   // name of the first attribute, NULL when none
    const char* value;  // its text
    bool expression;
};

// Parsed directly, a component still has its quotes, so they protect the comma in 1,2 and the
// colon in a:b. Only the first equals sign splits: x=a=b gives the value a=b. An empty text is
// error 4 here, although it is a valid empty DirName.
TEST(DirNameEntry, ParsesOneComponentHonouringQuotes) {
    const EntryCase cases[] = {
        {"c:x=\"1,2\"", 0, "c", false, "x", "1,2", false},
        {"\"a:b\":x=1", 0, "a:b", false, "x", "1", false},
        {"c:x=a=b", 0, "c", false, "x", "a=b", false},
        {"<p*>:", 0, "p*", true, nullptr, nullptr, false},
        {"<>:", 0, "", true, nullptr, nullptr, false},
        {"c:n=<v>", 0, "c", false, "n", "v", true},
        {"c:n=\"<v>\"", 0, "c", false, "n", "v", true},  // quotes are dropped before the brackets are seen
        {"c", 4, nullptr, false, nullptr, nullptr, false},
        {"", 4, nullptr, false, nullptr, nullptr, false},
        {"\"c", 1, nullptr, false, nullptr, nullptr, false},
        {"c:x=\"1", 1, nullptr, false, nullptr, nullptr, false},
        {"c:,", 5, nullptr, false, nullptr, nullptr, false},
        {"c:x", 5, nullptr, false, nullptr, nullptr, false},
        {"<c:", 8, nullptr, false, nullptr, nullptr, false},
        {"c:x=<", 8, nullptr, false, nullptr, nullptr, false},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.text);
        int err = -1;
        std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(c.text, &err));
        EXPECT_EQ(err, c.err);
        if (c.err) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->className, c.cls);
        EXPECT_EQ(e->isClassPattern, c.pattern);
        if (c.attr == nullptr) {
            EXPECT_EQ(e->getAttributeCount(), 0);
            continue;
        }
        EXPECT_STREQ(e->getAttributeName(0), c.attr);
        EXPECT_STREQ(e->getStringAttributeValue(c.attr), c.value);
        EXPECT_EQ(e->isAttributeExpression(0), c.expression);
        // Parsed values are plain strings whether or not they came in angle brackets; only the
        // expression flag differs.
        EXPECT_EQ(e->getAttributeValue(c.attr)->getTypeWord(), ANY_PLAIN_STRING);
    }
}

// The class name and the attribute segment are measured separately, each up to 255 characters. A
// name of 253 letters plus =v makes 255, and so does x= plus 253 letters, as the quotes are not
// counted. One more letter in the name makes 256 and gives code 3.
TEST(DirNameEntry, PartLimitsAre255Characters) {
    const struct {
        std::string text;
        int err;
    } cases[] = {
        {repeat('c', 255) + ":", 0},         {repeat('c', 256) + ":", 3},
        {"c:" + repeat('n', 253) + "=v", 0},  // segment of 255
        {"c:" + repeat('n', 254) + "=v", 3}, {"c:x=\"" + repeat('v', 253) + "\"", 0},
    };
    for (const auto& c : cases) {
        int err = -1;
        std::unique_ptr<DirNameEntry> e(DirNameEntry::createFromString(c.text.c_str(), &err));
        EXPECT_EQ(err, c.err) << c.text.size();
        EXPECT_EQ(e == nullptr, c.err != 0);
    }
}

// Setting a name again adds a second attribute instead of replacing the first, so both s entries
// print and a lookup by name finds the earlier one. Values that are not strings print as the
// quoted word null, so the text form loses them.
TEST(DirNameEntry, PrintsTypedValuesAsNullAndKeepsAttributeOrder) {
    DirNameEntry e("c");
    e.setAttribute("s", "text");
    e.setAttribute("i", 5);
    e.setAttribute("b", true);
    e.setAttribute("s", "second");
    e.setAttributeExpression("x", "a.*");
    e.addAttribute("n", nullptr, false);
    EXPECT_EQ(takeText(e.toString(nullptr)),
              "c:s=\"text\",i=\"null\",b=\"null\",s=\"second\",x=<a.*>,n=\"null\"");
    EXPECT_STREQ(e.getStringAttributeValue("s"), "text");  // the first of a name wins
    EXPECT_EQ(e.getStringAttributeValue("i"), nullptr);
    // The integer is still stored; only the text form and the string getter leave it out.
    EXPECT_EQ(e.getAttributeValue("i")->getInt32(), 5);
    EXPECT_EQ(e.getAttributeValue("missing"), nullptr);
    EXPECT_EQ(e.getAttributeName(6), nullptr);
    EXPECT_EQ(e.getAttributeValue(-1), nullptr);
}

TEST(DirNameEntry, ConvenienceConstructorsAddInOrder) {
    DirNameEntry two("host", "id", "1", "port", "80");
    EXPECT_EQ(takeText(two.toString(nullptr)), "host:id=\"1\",port=\"80\"");
    // A NULL text still makes a value: the attribute holds a string Any whose text is NULL, not a
    // missing Any.
    DirNameEntry one("host", "id", nullptr);
    EXPECT_EQ(one.getAttributeValue("id")->getType(), ANY_STRING);
    EXPECT_EQ(one.getStringAttributeValue("id"), nullptr);
}

// The left side decides: its attributes must be found with equal values on the right, and extra
// ones on the right are ignored. Since b also holds y, a == b is true and b == a is false, so
// callers must choose the order of the operands.
TEST(DirNameEntry, EqualityIsOneSided) {
    DirNameEntry a("c"), b("c"), other("d");
    a.setAttribute("x", "1");
    b.setAttribute("x", "1");
    b.setAttribute("y", "2");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(b == a);
    EXPECT_FALSE(a == other);

    DirNameEntry typed("c");
    typed.setAttribute("x", 1);
    EXPECT_FALSE(a == typed);  // string "1" is not int 1

    DirNameEntry pattern("c");
    pattern.isClassPattern = true;
    pattern.setAttributeExpression("x", "1");
    EXPECT_TRUE(a == pattern);  // neither flag is compared

    DirNameEntry nullValue("c"), nullValue2("c");
    nullValue.addAttribute("x", nullptr, false);
    nullValue2.addAttribute("x", nullptr, false);
    EXPECT_TRUE(nullValue == nullValue2);
    EXPECT_FALSE(nullValue == a);
    EXPECT_FALSE(a == nullValue);
}

TEST(DirNameEntry, HashFollowsClassNamesAndValues) {
    DirNameEntry bare("host");
    EXPECT_EQ(bare.hashValue(), (unsigned long)getHashValue("host"));

    DirNameEntry one("host", "id", "7");
    // The class hash is multiplied by 59, and the attribute adds its name hash times 33 plus its
    // value hash. The casts keep the sum in unsigned long, where overflow wraps around instead of
    // being undefined.
    unsigned long expect = (unsigned long)getHashValue("host") * 59 + (unsigned long)getHashValue("id") * 33 +
                           (unsigned long)getHashValue("7");
    EXPECT_EQ(one.hashValue(), expect);

    DirNameEntry copy(one);
    EXPECT_EQ(copy.hashValue(), one.hashValue());
    DirNameEntry differs("host", "id", "8");
    EXPECT_NE(differs.hashValue(), one.hashValue());
}

// Floating point values lose their fraction toward zero, so 3.9 gives 3 and -3.9 gives -3. Out of
// range values and NaN have fixed results, since converting such a double to an integer is
// undefined in C++. The long long folds its halves: high 1 and low 2 give 3. The shift by 63 needs
// a 64-bit unsigned long.
TEST(DirNameEntry, ValueHashesAreDefinedForEveryValue) {
    const struct {
        Any value;
        unsigned long hash;
    } cases[] = {
        {Any(true), 1},
        {Any(-1), (unsigned long)-1L},
        {Any((long long)0x100000002LL), 3},
        {Any(3.9), 3},
        {Any(2.5f), 2},
        {Any(-3.9), (unsigned long)-3L},
        {Any(1e300), ~0UL},
        {Any(-1e300), 1UL << 63},
        {Any((double)NAN), 0},
        {Any((const char*)nullptr), 0},
        {Any(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dirValueHash(&c.value), c.hash);
    EXPECT_EQ(dirValueHash(nullptr), 0UL);
}

TEST(DirName, HashCombinesComponentsInOrder) {
    std::unique_ptr<DirName> ab(DirName::createFromString("/a:/b:", nullptr));
    std::unique_ptr<DirName> ba(DirName::createFromString("/b:/a:", nullptr));
    // The hash so far is multiplied by 33 before the next component is added, which makes the
    // order count.
    long expect = (long)((unsigned long)getHashValue("a") * 33 + (unsigned long)getHashValue("b"));
    EXPECT_EQ(ab->hashValue(), expect);
    EXPECT_NE(ab->hashValue(), ba->hashValue());
    EXPECT_EQ(DirName().hashValue(), 0);
}

TEST(DirName, CopiesAreDeepAndKeepFlags) {
    std::unique_ptr<DirName> n(DirName::createFromString("//host:id=1/<c>:x=<e>", nullptr));
    DirName copy(*n);
    // Changes the original after the copy was made; a shared entry would show the extra attribute
    // in the copy.
    n->get(0)->setAttribute("extra", "v");
    EXPECT_TRUE(copy.domainRef);
    EXPECT_EQ(copy.count, 2);
    EXPECT_EQ(takeText(copy.toString(nullptr)), "//host:id=\"1\"/c:x=<e>");
    EXPECT_TRUE(copy.get(1)->isClassPattern);
    EXPECT_EQ(copy.get(0)->getAttributeCount(), 1);
    EXPECT_EQ(copy.hashValue(), DirName(copy).hashValue());
}

TEST(DirName, PrependAndAppendBuildNamesFromComponents) {
    DirName n;
    n.absolute = true;
    n.append(new DirNameEntry("b"));
    // The prepended host lands before the b appended earlier, so list order does not follow the
    // order of the calls.
    n.prepend(new DirNameEntry("host", "id", "a\"b"));
    EXPECT_EQ(n.count, 2);
    EXPECT_STREQ(n.get(0)->className, "host");
    EXPECT_STREQ(n.get(0)->getStringAttributeValue("id"), "a\"b");  // built, not parsed: no quoting issue
    EXPECT_STREQ(n.get(1)->className, "b");
    EXPECT_STREQ(n.getObjectName(), "com.drel.DirName");
    EXPECT_STREQ(n.get(0)->getObjectName(), "com.drel.DirNameEntry");
    EXPECT_EQ(n.getObjectID(), -1);
}

// Only texts already in printed form belong here: values in quotes, no class in brackets, nothing
// after the last component. The text /a:x=1 would parse but print with quotes around the 1 and
// miss the comparison.
TEST(DirName, TextsRoundTripThroughParseAndPrint) {
    const char* texts[] = {
        "",         "/", "//", "//host:id=\"a/b\"/filesystem:", "/c:x=\"1\",y=<a|b>/cls:", "rel:n=\"v\"",
        "/a:/b:/c:"};
    for (const char* t : texts) {
        std::unique_ptr<DirName> n(DirName::createFromString(t, nullptr));
        ASSERT_NE(n, nullptr) << t;
        std::string printed = takeText(n->toString(nullptr));
        EXPECT_EQ(printed, t);
        std::unique_ptr<DirName> again(DirName::createFromString(printed.c_str(), nullptr));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->hashValue(), n->hashValue());
    }
}

TEST(DirNameCodec, NamesRoundTripWithFlagsPatternsAndTypedValues) {
    std::unique_ptr<DirName> n(DirName::createFromString("/<h*>:id=\"x/y\",e=<re>/fs:", nullptr));
    n->get(1)->setAttribute("i", 42);
    // An attribute without a value must survive the codec. Looking it up then gives NULL, just as
    // an unknown name does, so the attribute count of 2 is what shows that it arrived.
    n->get(1)->addAttribute("none", nullptr, false);
    n->domainRef = true;  // the codec carries both flags independently
    auto back = codecRoundTrip<DirName>(OBJ_DIRNAME_ID, n.get());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->absolute);
    EXPECT_TRUE(back->domainRef);
    ASSERT_EQ(back->count, 2);
    EXPECT_TRUE(back->get(0)->isClassPattern);
    EXPECT_STREQ(back->get(0)->className, "h*");
    EXPECT_TRUE(back->get(0)->isAttributeExpression(1));
    EXPECT_EQ(back->get(1)->getAttributeValue("i")->getInt32(), 42);
    EXPECT_EQ(back->get(1)->getAttributeValue("none"), nullptr);
    EXPECT_EQ(back->get(1)->getAttributeCount(), 2);
    EXPECT_EQ(back->hashValue(), n->hashValue());
    EXPECT_TRUE(*back->get(0) == *n->get(0));
    // The list keeps accepting components.
    back->append(new DirNameEntry("more"));
    EXPECT_EQ(back->count, 3);
    EXPECT_STREQ(back->get(2)->className, "more");
}

TEST(DirNameCodec, EmptyNameAndEntryRoundTrip) {
    DirName empty;
    auto back = codecRoundTrip<DirName>(OBJ_DIRNAME_ID, &empty);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 0);
    EXPECT_EQ(back->head, nullptr);

    DirNameEntry e("cls", "k", "v");
    auto be = codecRoundTrip<DirNameEntry>(OBJ_DIRNAMEENTRY_ID, &e);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(takeText(be->toString(nullptr)), "cls:k=\"v\"");
}

// The encoded object is cut one byte short, in half and to three bytes. The reader must report an
// error and leave the result pointer NULL, so a caller has nothing to free.
TEST(DirNameCodec, TruncatedMessageFailsWithoutResult) {
    registerDirBaseXlators();
    std::unique_ptr<DirName> n(DirName::createFromString("/a:x=1/b:y=2", nullptr));
    Message full(1);
    full.writeObject(OBJ_DIRNAME_ID, n.get());
    MesgBuffer* b = full.frameForSend();
    std::string bytes;
    // The encoded bytes may lie in several chained buffers, and only the used bytes of each hold
    // data.
    for (; b; b = b->next) bytes.append(b->data, b->used);
    bytes = bytes.substr(9);  // header
    for (size_t cut : {bytes.size() - 1, bytes.size() / 2, (size_t)3}) {
        Message m(bytes.data(), cut);
        Translatable* t = nullptr;
        EXPECT_NE(m.readObject(OBJ_DIRNAME_ID, &t), 0) << cut;
        EXPECT_EQ(t, nullptr);
    }
}

}  // namespace
