/*
 * Pins down how an Attributes map behaves through its public calls. The map is a list of named
 * values, each with a display hint, kept newest first. Names may repeat, and a lookup answers from
 * the newest match, so many tests check the key order as well as single lookups. The tests also
 * cover who owns a stored value, copying and equality, the text, query and URL forms, and script
 * access by name. The AttributesCodec tests send maps through a Message and compare what comes
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/tests/dir_fixture.h"
#include "runtime/properties.h"
#include "zem/any.h"

namespace {

// Copies each name into a std::string before freeKeys releases the array, so the result outlives
// it. The array ends with a null pointer, and repeated names stay repeated, in list order.
std::vector<std::string> keysOf(const Attributes& a) {
    std::vector<std::string> out;
    char** keys = a.getKeys();
    for (char** k = keys; *k; k++) out.push_back(*k);
    Attributes::freeKeys(keys);
    return out;
}

TEST(Attributes, TypedSettersReplaceInPlaceAndKeepTheHint) {
    Attributes a;
    a.setAttribute("a", 1, 5);
    a.setAttribute("b", true, 1);
    // The name and type match an existing entry, so only its value changes: the size stays 2, the
    // hint stays 5 and the 9 passed here is dropped.
    a.setAttribute("a", 2, 9);
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(a.getAttribute("a")->getInt32(), 2);
    EXPECT_EQ(a.getDisplayHint("a"), 5);
    // Replacing "a" did not move it to the front: "b" was added later, so it still comes first.
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"b", "a"}));

    a.setAttribute("a", 2.5, 0);  // another type replaces the value too
    EXPECT_EQ(a.getAttribute("a")->getType(), ANY_DOUBLE);
    a.setAttribute("l", 7LL);
    a.setAttribute("f", 1.5f);
    EXPECT_EQ(a.getAttribute("l")->getType(), ANY_INT64);
    EXPECT_EQ(a.getAttribute("f")->getType(), ANY_FLOAT);
    // A missing name reads as hint 0, so a zero hint does not tell an absent entry from one stored
    // with 0.
    EXPECT_EQ(a.getDisplayHint("missing"), 0);
}

TEST(Attributes, StringSetterShadowsOlderEntries) {
    Attributes a;
    a.setAttribute("s", "one", 1);
    // Unlike the typed setters, the string setter adds a new entry in front. Both entries count
    // towards the size, and lookups see only "two" with hint 2.
    a.setAttribute("s", "two", 2);
    EXPECT_EQ(a.size(), 2);
    EXPECT_STREQ(a.getAttribute("s")->getText(), "two");
    EXPECT_EQ(a.getAttribute("s")->getTypeWord(), ANY_PLAIN_STRING);
    EXPECT_EQ(a.getDisplayHint("s"), 2);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"s", "s"}));
    // A null text still makes an entry of string type. Its text reads as null, so
    // getStringAttribute alone cannot tell it from a missing name.
    a.setAttribute("n", (const char*)nullptr);
    EXPECT_EQ(a.getAttribute("n")->getType(), ANY_STRING);
    EXPECT_EQ(a.getStringAttribute("n"), nullptr);
}

TEST(Attributes, StringLookupSkipsNonStringsAndStopsAtNull) {
    Attributes a;
    a.setAttribute("x", "old");
    // The newest "x" now holds an integer, which a string lookup passes over to reach the older
    // "old".
    a.addAttribute("x", new Any(3));
    EXPECT_STREQ(a.getStringAttribute("x"), "old");
    // An entry with no value at all ends the search instead, so "old" is hidden although it is
    // still in the list.
    a.addAttribute("x", nullptr);
    EXPECT_EQ(a.getStringAttribute("x"), nullptr);
    EXPECT_EQ(a.getStringAttribute("absent"), nullptr);
}

TEST(Attributes, AddOrSetReplacesOnlyTheNewestEntry) {
    Attributes a;
    a.setAttribute("k", "old", 3);
    a.setAttribute("k", "new", 4);
    // The newest "k" gets the value 9 but keeps its hint 4; the hint 7 is used only when the name
    // is new, as for "fresh" below. The older "k" with hint 3 stays behind it.
    a.addOrSetAttribute("k", new Any(9), 7);
    EXPECT_EQ(a.size(), 2);
    EXPECT_EQ(a.getAttribute("k")->getInt32(), 9);
    EXPECT_EQ(a.getDisplayHint("k"), 4);
    a.addOrSetAttribute("fresh", new Any(1), 7);
    EXPECT_EQ(a.getDisplayHint("fresh"), 7);
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"fresh", "k", "k"}));
}

TEST(Attributes, LentValuesAreNeverReleased) {
    // Lives on the stack, so a map that freed it would corrupt the test. It is declared outside
    // both blocks so that it can be read after the maps are gone.
    Any lent(5);
    {
        Attributes a;
        a.setAttributeDontFree("l", &lent);
        EXPECT_EQ(a.getAttribute("l"), &lent);
        Attributes copy(a);  // the copy owns a clone, not the lent value
        EXPECT_NE(copy.getAttribute("l"), &lent);
        EXPECT_EQ(copy.getAttribute("l")->getInt32(), 5);
    }
    {
        Attributes a;
        a.setAttributeDontFree("l", &lent);
        a.setAttribute("l", 6);  // replacing drops the lent value without touching it
        EXPECT_EQ(a.getAttribute("l")->getInt32(), 6);
    }
    EXPECT_EQ(lent.getInt32(), 5);
    // No map left a reference behind on the lent value, neither by holding it nor by replacing it.
    EXPECT_EQ(lent.refCount(), 0);
}

TEST(Attributes, SharedValuesLiveAsLongAsTheirLastHolder) {
    Any* shared = new Any(11);
    // Holds the first reference and the map's entry takes the second, hence 2 inside the block and
    // 1 after it. Without this holder the map would release the last reference, and the reads
    // after the block would touch a freed object.
    ObjRef keep(shared);
    {
        Attributes a;
        a.addAttribute("v", shared);
        EXPECT_EQ(shared->refCount(), 2);
    }
    EXPECT_EQ(shared->refCount(), 1);
    EXPECT_EQ(shared->getInt32(), 11);
}

TEST(Attributes, GetAttributeOrUndefinedAlwaysGivesTheCallerAValue) {
    Attributes a;
    a.setAttribute("x", "v");
    // The caller owns the result in both cases: a separate copy when the name exists, a new
    // undefined value when it does not.
    std::unique_ptr<Any> present(a.getAttributeOrUndefined("x"));
    std::unique_ptr<Any> absent(a.getAttributeOrUndefined("y"));
    ASSERT_NE(present, nullptr);
    EXPECT_NE(present.get(), a.getAttribute("x"));
    EXPECT_STREQ(present->getText(), "v");
    EXPECT_EQ(absent->getType(), ANY_UNDEFINED);
}

TEST(Attributes, CopyKeepsOrderSoLookupsAnswerAsTheOriginal) {
    Attributes a;
    a.setAttribute("b", "older");
    a.setAttribute("a", "x", 3);
    // Gives "b" two entries around "a". A copy that reversed the list would answer "older" for
    // "b", so the order decides what lookups return.
    a.setAttribute("b", "newer");
    Attributes copy(a);
    EXPECT_EQ(keysOf(copy), keysOf(a));
    EXPECT_STREQ(copy.getAttribute("b")->getText(), "newer");
    EXPECT_EQ(copy.getDisplayHint("a"), 3);
    // Changes the source after the copy was made; the copy must go on answering "x".
    a.setAttribute("a", 1);
    EXPECT_STREQ(copy.getAttribute("a")->getText(), "x");  // deep

    // clone hands back a new object through its second argument and returns 0 on success. The
    // caller owns that object, so it goes straight into a unique_ptr.
    Translatable* cloned = nullptr;
    ASSERT_EQ(a.clone(nullptr, &cloned), 0);
    std::unique_ptr<Attributes> c(static_cast<Attributes*>(cloned));
    EXPECT_EQ(keysOf(*c), keysOf(a));

    Attributes unique;
    unique.setAttribute("x", 1, 2);
    unique.setAttribute("y", "v");
    EXPECT_TRUE(Attributes(unique) == unique);
}

TEST(Attributes, CopyKeepsMissingValuesMissingAndCopiesHeldMaps) {
    registerDirBaseXlators();
    Attributes a;
    a.addAttribute("n", nullptr, 4);
    // Handed over to the value that wraps it, which the map then owns, so nothing here deletes it.
    Attributes* inner = new Attributes();
    inner->setAttribute("k", "v");
    a.addAttribute("m", new Any(static_cast<Translatable*>(inner)));
    Attributes copy(a);
    EXPECT_EQ(copy.size(), 2);
    // A null answer alone could also mean that the entry was lost; the size of 2 and the hint 4
    // show that it was copied with its value missing.
    EXPECT_EQ(copy.getAttribute("n"), nullptr);
    EXPECT_EQ(copy.getDisplayHint("n"), 4);
    Translatable* held = nullptr;
    ASSERT_TRUE(copy.getAttribute("m")->getObject(&held));
    // The held map is cloned too, so the copy and the source do not share it.
    EXPECT_NE(held, inner);
    EXPECT_STREQ(static_cast<Attributes*>(held)->getStringAttribute("k"), "v");
}

TEST(Attributes, ClearEmptiesTheMap) {
    Attributes a;
    a.setAttribute("x", 1);
    a.setAttribute("y", "v");
    a.clear();
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.getAttribute("x"), nullptr);
    // A cleared map can be filled again; the size restarts at 1.
    a.setAttribute("z", 2);
    EXPECT_EQ(a.size(), 1);
}

TEST(Attributes, EqualityCountsEntriesValuesAndHints) {
    // Builds a fresh two-entry map on each call, where only the hint and value of "n" vary. Equal
    // results therefore come from comparing contents, not addresses.
    auto make = [](int hint, int value) {
        auto a = std::make_unique<Attributes>();
        a->setAttribute("s", "t");
        a->setAttribute("n", value, hint);
        return a;
    };
    EXPECT_TRUE(*make(1, 2) == *make(1, 2));
    EXPECT_FALSE(*make(1, 2) == *make(2, 2));
    EXPECT_FALSE(*make(1, 2) == *make(1, 3));
    Attributes empty1, empty2;
    EXPECT_TRUE(empty1 == empty2);
    EXPECT_FALSE(empty1 == *make(1, 2));

    Attributes dup1, dup2;  // the same size, but a name of dup1 has a different value among dup2's
    dup1.setAttribute("k", "a");
    dup1.setAttribute("k", "a");
    dup2.setAttribute("k", "a");
    dup2.setAttribute("k", "b");
    EXPECT_FALSE(dup1 == dup2);

    Attributes nulls1, nulls2;
    // Two missing values are equal, but a missing value differs from a present one whichever side
    // it is on.
    nulls1.addAttribute("x", nullptr);
    nulls2.addAttribute("x", nullptr);
    EXPECT_TRUE(nulls1 == nulls2);
    Attributes value;
    value.setAttribute("x", 1);
    EXPECT_FALSE(nulls1 == value);
    EXPECT_FALSE(value == nulls1);

    // Starts false where true is expected, and is still true when the second call must give false,
    // so each call has to write it. Comparing with something that is not a map is a plain "not
    // equal", with return code 0.
    bool eq = false;
    EXPECT_EQ(nulls1.isEqual(nullptr, &eq, &nulls2), 0);
    EXPECT_TRUE(eq);
    Any notMap(1);
    EXPECT_EQ(nulls1.isEqual(nullptr, &eq, &notMap), 0);
    EXPECT_FALSE(eq);
}

TEST(Attributes, TextFormListsEntriesWithTheirTypes) {
    Attributes empty;
    EXPECT_EQ(takeText(empty.toString(nullptr)), "{  }");

    Attributes a;
    a.setAttribute("i", 5);
    Any* typed = new Any(7);
    // A value with an explicit type code gets a companion entry in the text, its name plus "_mts".
    // Here MTS_INT32 prints as "t_mts" : 6, while "i" below has no such code and prints alone.
    typed->setMtsType(MTS_INT32);
    a.addAttribute("t", typed);
    a.addAttribute("n", nullptr);
    std::string text = takeText(a.toString(nullptr));
    EXPECT_EQ(text, "{ \"n\" : null, \"t\" : 7, \"t_mts\" : 6, \"i\" : 5 }");
    EXPECT_EQ(takeText(a.toJSON(nullptr)), text);

    Attributes s;
    s.setAttribute("s", "v");
    std::string st = takeText(s.toString(nullptr));
    EXPECT_EQ(st.find("_mts"), std::string::npos);
    // Position 0 from rfind means that the text starts with this prefix. How the string value
    // itself is written is left open.
    EXPECT_EQ(st.rfind("{ \"s\" : ", 0), 0u);
}

TEST(Attributes, HttpQueryEncodesNamesAndValues) {
    Attributes empty;
    // An empty map gives no text at all, not an empty string.
    EXPECT_EQ(empty.toHTTPQuery(), nullptr);

    Attributes a;
    a.setAttribute("num", 3);
    a.addAttribute("null", new Any());
    a.addAttribute("missing", nullptr);
    a.setAttribute("no text", (const char*)nullptr);
    a.setAttribute("q", "a b&c");
    // Newest entry first. A space becomes "+" and "&" becomes "%26", in names as in values. An
    // undefined value, a missing value and a string without text each leave nothing after the "=".
    EXPECT_EQ(takeText(a.toHTTPQuery()), "q=a+b%26c&no+text=&missing=&null=&num=3");
}

TEST(Attributes, FromUrlReadsTheQueryAsPlainStrings) {
    // Without a "?" there is no map, while a bare "?" gives an empty one. The empty piece in "&&"
    // is skipped, but a piece without "=", such as "b", fails the whole query. Each piece splits
    // at its first "=", so "b=x%20y=z" gives "b" the value "x%20y=z", with the escape left as it
    // was. Empty names and empty values are accepted.
    const struct {
        const char* url;
        const char* expect;  // keys=values newest first, or NULL for no map
    } cases[] = {
        {"http://h/p", nullptr},       {"http://h/p?", ""},  {"http://h/p?a=1&&b=x%20y=z", "b=x%20y=z;a=1;"},
        {"http://h/p?a=1&b", nullptr}, {"?=v&k=", "k=;=v;"}, {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Attributes> a(Attributes::fromURL(c.url));
        if (c.expect == nullptr) {
            EXPECT_EQ(a, nullptr) << (c.url ? c.url : "null");
            continue;
        }
        ASSERT_NE(a, nullptr) << c.url;
        std::string got;
        // Walks the entries instead of looking names up, so the order and the empty name show in
        // the result.
        for (Attributes::AttrList* e = a->getHead(); e; e = e->next)
            got += std::string(e->name) + "=" + e->getValue()->getText() + ";";
        EXPECT_EQ(got, c.expect);
    }
}

TEST(Attributes, ScriptAccessReadsAndWritesFieldsByName) {
    Attributes a;
    a.setAttribute("x", 4, 8);
    Any* r = nullptr;
    ASSERT_EQ(a.getField(nullptr, &r, "x"), 0);
    // getField gives the caller a copy to free, not the map's own value.
    std::unique_ptr<Any> got(r);
    EXPECT_EQ(got->getInt32(), 4);
    EXPECT_NE(got.get(), a.getAttribute("x"));

    // The map takes the new value. It replaces the old one in place, so hint 8 survives.
    EXPECT_EQ(a.setField(nullptr, "x", new Any(5)), 0);
    EXPECT_EQ(a.getAttribute("x")->getInt32(), 5);
    EXPECT_EQ(a.getDisplayHint("x"), 8);

    Any key("x");
    r = nullptr;
    ASSERT_EQ(a.getArrayElement(nullptr, &r, &key), 0);
    delete r;
    Any name("y");
    EXPECT_EQ(a.setArrayElement(nullptr, &name, new Any("w")), 0);
    EXPECT_STREQ(a.getStringAttribute("y"), "w");

    // Only text keys name an entry. An integer index is refused with 24 for reading and writing,
    // and reading leaves the result pointer null.
    Any index(0);
    r = nullptr;
    EXPECT_EQ(a.getArrayElement(nullptr, &r, &index), 24);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(a.setArrayElement(nullptr, &index, new Any(1)), 24);  // the value is taken even so
    EXPECT_EQ(a.getObjectID(), OBJ_ATTRIBUTES_ID);
    EXPECT_STREQ(a.getObjectType(), "Attributes");
}

TEST(Attributes, MissingFieldFallsBackToTheDefault) {
    Attributes a;
    a.addAttribute("n", nullptr);
    // The expected outcome comes from a bare Translatable instead of a fixed code, so this test
    // follows the default if it changes. An entry without a value counts as a missing field here.
    Translatable plain;
    Any* expected = nullptr;
    int expectRc = plain.getField(nullptr, &expected, "n");
    Any* r = nullptr;
    EXPECT_EQ(a.getField(nullptr, &r, "n"), expectRc);
    EXPECT_EQ(r == nullptr, expected == nullptr);
    delete r;
    delete expected;
}

TEST(Attributes, PropertiesBecomePlainStringsNewestFirst) {
    registerDirBaseXlators();
    Properties p;
    p.setProperty("k", "old", 1);
    p.setProperty("other", "o", 2);
    p.setProperty("k", "new", 3);
    std::unique_ptr<Attributes> a(p.getProperties());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(keysOf(*a), (std::vector<std::string>{"k", "other", "k"}));
    EXPECT_STREQ(a->getStringAttribute("k"), p.getProperty("k"));
    EXPECT_EQ(a->getAttribute("k")->getTypeWord(), ANY_PLAIN_STRING);
    // The numbers passed to setProperty do not become display hints: the newest "k" was set with 3
    // and reads 0.
    EXPECT_EQ(a->getDisplayHint("k"), 0);
}

TEST(AttributesCodec, MapsRoundTripInOrderWithHintsTypesAndNulls) {
    Attributes a;
    a.setAttribute("s", "old", 1);
    a.setAttribute("i", 42, 2);
    a.addAttribute("n", nullptr, 3);
    // Carries a whole type word, so the check below shows that all its bits travel and not just
    // the base type.
    Any* typed = new Any("12", 0x60007u);
    a.addAttribute("t", typed, 4);
    a.setAttribute("s", "new", 5);
    auto back = codecRoundTrip<Attributes>(OBJ_ATTRIBUTES_ID, &a);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(keysOf(*back), keysOf(a));
    // Looking up "s" finds only the newest entry, so the older one is reached by walking to the
    // tail, where the first entry added must still be.
    Attributes::AttrList* last = back->getHead();
    while (last->next) last = last->next;
    EXPECT_STREQ(last->getValue()->getText(), "old");
    EXPECT_EQ(last->displayHint, 1);
    EXPECT_EQ(back->getAttribute("n"), nullptr);
    EXPECT_EQ(back->getAttribute("t")->getTypeWord(), 0x60007u);
    EXPECT_STREQ(back->getAttribute("s")->getText(), "new");
    EXPECT_EQ(back->getDisplayHint("s"), 5);

    Attributes empty;
    auto none = codecRoundTrip<Attributes>(OBJ_ATTRIBUTES_ID, &empty);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->size(), 0);
}

TEST(AttributesCodec, MapsInsideValuesTravelAndConvertBack) {
    Attributes* inner = new Attributes();
    inner->setAttribute("deep", "yes");
    Attributes outer;
    outer.addAttribute("map", new Any(static_cast<Translatable*>(inner)));
    auto back = codecRoundTrip<Attributes>(OBJ_ATTRIBUTES_ID, &outer);
    ASSERT_NE(back, nullptr);
    Translatable* held = nullptr;
    ASSERT_TRUE(back->getAttribute("map")->getObject(&held));
    ASSERT_EQ(held->getObjectID(), OBJ_ATTRIBUTES_ID);
    EXPECT_STREQ(static_cast<Attributes*>(held)->getStringAttribute("deep"), "yes");
}

// A map that holds itself, and one nested deeper than a reader accepts, fail the message instead
// of recursing without end or writing what no reader takes.
TEST(AttributesCodec, NestingPastTheDepthLimitFailsTheMessage) {
    // Needed here because this test writes its messages directly instead of through
    // codecRoundTrip, which does the registration itself.
    registerDirBaseXlators();
    Attributes* self = new Attributes();
    ObjRef root(self);
    self->setAttribute("n", 1);
    // Closes a cycle: the map now holds a counted reference to itself beside the one in root.
    self->addAttribute("self", Any::newReference(self));
    Attributes* deep = new Attributes();
    // Wraps the innermost map MESG_MAX_DEPTH + 2 times, which puts it beyond the limit wherever
    // that limit is set. The loop below wraps only ten times and must be accepted.
    for (int i = 0; i < MESG_MAX_DEPTH + 2; i++) {
        Attributes* outer = new Attributes();
        outer->addAttribute("in", new Any(static_cast<Translatable*>(deep)));
        deep = outer;
    }
    Attributes* fits = new Attributes();
    for (int i = 0; i < 10; i++) {
        Attributes* outer = new Attributes();
        outer->addAttribute("in", new Any(static_cast<Translatable*>(fits)));
        fits = outer;
    }
    struct Case {
        const char* what;
        Attributes* map;
        bool ok;
    } cases[] = {{"self", self, false}, {"too deep", deep, false}, {"ten levels", fits, true}};
    for (const Case& c : cases) {
        // A new message for each case, so an error left by one cannot show up in the next.
        Message m(0);
        m.writeObject(OBJ_ATTRIBUTES_ID, c.map);
        EXPECT_EQ(m.getError() == 0, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(m.getError(), MESG_ERR_BAD_TYPE) << c.what;
        }
    }
    // The map's reference to itself would keep it alive: it lets go, then the root frees it.
    self->clear();
    // These point at the outermost maps, and each map owns the one inside it, so one delete frees
    // a whole chain.
    delete deep;
    delete fits;
}

}  // namespace
