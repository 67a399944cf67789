/*
 * Checks the two cursor-driven lists, DirectoryEnumeration and ClassEnumeration: walking, merging,
 * access by index from scripts, and transport in messages. The cursor starts before the first
 * element; next() moves it, the getters read the element it stands on, and a next() that returns
 * false puts it back to the start. The order of next(), append() and walk() calls in a test
 * therefore matters. Valid script indexes go through the static _objectFactory, to which a test
 * assigns makeObject. The codec tests send lists through a message and back, the last one after
 * damaging an element's bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/tests/dir_fixture.h"
#include "zem/any.h"

namespace {

// Three elements named e0, e1, e2; e1 has attributes and an ACL, the others have neither.
std::unique_ptr<DirectoryEnumeration> threeElements() {
    auto e = std::make_unique<DirectoryEnumeration>();
    e->append(new DirNameEntry("e0"), nullptr, nullptr);
    Attributes* a = new Attributes();
    a->setAttribute("k", "v", 2);
    // e1 sits in the middle, so that the codec test meets missing attributes and ACL before and
    // after present ones. Nothing passed to append is freed here: the enumeration takes it over.
    e->append(new DirNameEntry("e1", "id", "1"), a, new Acl("u`o@S/u````A,everyone@BUILTIN/u,Read,"));
    e->append(new DirNameEntry("e2"), nullptr, nullptr);
    return e;
}

// The walk goes on from wherever the cursor stands and runs into the end, so a second walk lists
// all elements. From e1 in a list of e0 to e3 the first gives e2 and e3.
std::vector<std::string> walk(DirectoryEnumeration& e) {
    std::vector<std::string> out;
    while (e.next()) out.push_back(e.getName() ? e.getName()->className : "(none)");
    return out;
}

TEST(DirectoryEnumeration, CursorWalksAndStartsAgainAfterTheEnd) {
    DirectoryEnumeration empty;
    EXPECT_FALSE(empty.next());
    EXPECT_EQ(empty.getName(), nullptr);

    DirectoryEnumeration one;
    one.append(new DirNameEntry("only"), nullptr, nullptr);
    EXPECT_EQ(one.getName(), nullptr);  // before the first element
    EXPECT_TRUE(one.next());
    EXPECT_STREQ(one.getName()->className, "only");
    EXPECT_FALSE(one.next());
    EXPECT_EQ(one.getName(), nullptr);
    EXPECT_TRUE(one.next());

    auto e = threeElements();
    EXPECT_EQ(walk(*e), (std::vector<std::string>{"e0", "e1", "e2"}));
    ASSERT_TRUE(e->next());
    ASSERT_TRUE(e->next());
    EXPECT_STREQ(e->getAttributes()->getStringAttribute("k"), "v");
    EXPECT_NE(e->getAcl(), nullptr);
}

TEST(DirectoryEnumeration, TakeContentsMovesEveryElement) {
    auto a = threeElements();
    auto b = threeElements();
    // Puts b's cursor on e0, an element about to move to a. Afterwards b must be back before the
    // start with no current name, not still on the moved element.
    b->next();
    a->takeContents(b.get());
    EXPECT_EQ(a->getCount(), 6);
    EXPECT_EQ(b->getCount(), 0);
    EXPECT_FALSE(b->next());
    EXPECT_EQ(b->getName(), nullptr);
    EXPECT_EQ(walk(*a).size(), 6u);
    a->takeContents(nullptr);
    EXPECT_EQ(a->getCount(), 6);

    DirectoryEnumeration into;
    into.takeContents(a.get());
    EXPECT_EQ(into.getCount(), 6);
    // into was empty when it took the six elements, so this append shows that new elements are
    // linked after the taken ones and do not replace them.
    into.append(new DirNameEntry("last"), nullptr, nullptr);
    EXPECT_EQ(walk(into).back(), "last");
}

TEST(DirectoryEnumeration, ScriptSizeAndIndexAnswerTheirCodes) {
    auto e = threeElements();
    Any* r = nullptr;
    ASSERT_EQ(e->callMemberFn(nullptr, &r, (AbstractVarSet*)nullptr, "size", nullptr), 0);
    EXPECT_EQ(r->getInt32(), 3);
    delete r;
    r = nullptr;
    ASSERT_EQ(e->callMemberFn(nullptr, &r, (Translatable*)e.get(), "size", nullptr), 0);
    EXPECT_EQ(r->getInt32(), 3);
    delete r;
    r = nullptr;
    EXPECT_EQ(e->callMemberFn(nullptr, &r, (AbstractVarSet*)nullptr, "length", nullptr), 21);
    EXPECT_EQ(r, nullptr);

    // With three elements the valid indexes are 0 to 2, so 3 and -1 give 56. An Any of another
    // type than int gives 24 even if its value, like 1LL or 1.0, would be in range.
    const struct {
        Any index;
        int rc;
    } cases[] = {
        {Any(3), 56}, {Any(-1), 56}, {Any("1"), 24}, {Any(1LL), 24}, {Any(1.0), 24}, {Any(), 24},
    };
    for (const auto& c : cases) {
        r = nullptr;
        EXPECT_EQ(e->getArrayElement(nullptr, &r, &c.index), c.rc);
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(e->getArrayElement(nullptr, &r, nullptr), 24);
    EXPECT_STREQ(e->getObjectType(), "DirectoryEnumeration");
    EXPECT_EQ(e->getObjectID(), -1);
}

struct MadeObject : Translatable {
    std::string name;
    std::string attr;
    bool hasAcl = false;
    const DirName* base = nullptr;
};

Translatable* makeObject(Directory*, const DirName* base, const DirNameEntry* entry, const Attributes* attrs,
                         const Acl* acl) {
    MadeObject* m = new MadeObject();
    m->name = entry->className;
    m->attr = attrs && attrs->getStringAttribute("k") ? attrs->getStringAttribute("k") : "";
    m->hasAcl = acl != nullptr;
    m->base = base;
    return m;
}

TEST(DirectoryEnumeration, ValidIndexNeedsTheObjectFactory) {
    auto e = threeElements();
    Any one(1);
    Any* r = nullptr;
    DirectoryObjectFactory saved = DirectoryEnumeration::_objectFactory;
    DirectoryEnumeration::_objectFactory = nullptr;
    // Index 1 is in range, so the code is 21, for the missing factory, and not 56.
    EXPECT_EQ(e->getArrayElement(nullptr, &r, &one), 21);
    EXPECT_EQ(r, nullptr);

    DirName* base = DirName::createFromString("//host:id=1", nullptr);
    e->setBase(base, nullptr);
    DirectoryEnumeration::_objectFactory = makeObject;
    ASSERT_EQ(e->getArrayElement(nullptr, &r, &one), 0);
    std::unique_ptr<Any> held(r);
    ASSERT_EQ(held->getTypeId(), ANY_OBJREF);
    MadeObject* m = static_cast<MadeObject*>(held->getRefTarget());
    EXPECT_EQ(m->name, "e1");
    EXPECT_EQ(m->attr, "v");
    EXPECT_TRUE(m->hasAcl);
    EXPECT_EQ(m->base, base);
    DirectoryEnumeration::_objectFactory = saved;
}

TEST(DirectoryEnumeration, FindNextGivesIndexesFromOne) {
    DirectoryEnumeration two;
    two.append(nullptr, nullptr, nullptr);
    two.append(nullptr, nullptr, nullptr);
    // The next index is previous plus 1, given only if it lies from 1 to count - 1. With two
    // elements, 0 gives 1, while 1 would give 2 and -5 would give -4, so both end the loop. A null
    // previous starts at 1, and the text "0" counts as 0 here, although getArrayElement refuses a
    // text as index.
    const struct {
        const Any* previous;
        int next;  // -1: no next
    } cases[] = {
        {nullptr, 1}, {new Any(0), 1}, {new Any(1), -1}, {new Any("0"), 1}, {new Any(-5), -1},
    };
    for (const auto& c : cases) {
        Any* r = reinterpret_cast<Any*>(1);
        EXPECT_EQ(two.findNext(nullptr, &r, c.previous), 0);
        if (c.next < 0) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->getInt32(), c.next);
        }
        delete r;
        delete c.previous;
    }
}

TEST(DirectoryEnumeration, KeepsBaseNameAndLentFilter) {
    DirectoryEnumeration e;
    EXPECT_EQ(e.getBaseName(), nullptr);
    EXPECT_EQ(e.getFilter(), nullptr);
    e.setBase(DirName::createFromString("/a:", nullptr), nullptr);
    e.setBase(DirName::createFromString("/b:", nullptr), nullptr);  // the first base is freed
    EXPECT_STREQ(e.getBaseName()->get(0)->className, "b");
    SearchHelper* filter = reinterpret_cast<SearchHelper*>(&e);  // never dereferenced
    // The filter is lent: the pointer leads to e itself, so an enumeration that deleted it would
    // free memory on the stack.
    e.setFilter(filter);
    EXPECT_EQ(e.getFilter(), filter);
}

TEST(EnumerationCodec, DirectoryEnumerationsRoundTripAndAcceptAppends) {
    auto e = threeElements();
    e->setBase(DirName::createFromString("/base:", nullptr), nullptr);
    e->next();
    auto back = codecRoundTrip<DirectoryEnumeration>(OBJ_DIRENUM_ID, e.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getCount(), 3);
    EXPECT_EQ(back->getBaseName(), nullptr);  // base and cursor do not travel
    EXPECT_EQ(back->getName(), nullptr);
    ASSERT_TRUE(back->next());
    EXPECT_EQ(back->getAttributes(), nullptr);
    EXPECT_EQ(back->getAcl(), nullptr);
    ASSERT_TRUE(back->next());
    EXPECT_STREQ(back->getName()->getStringAttributeValue("id"), "1");
    EXPECT_EQ(back->getAttributes()->getDisplayHint("k"), 2);
    EXPECT_STREQ(back->getAcl()->getText(), "u`o@S/u````A,everyone@BUILTIN/u,Read,");
    back->append(new DirNameEntry("e3"), nullptr, nullptr);
    EXPECT_EQ(walk(*back), (std::vector<std::string>{"e2", "e3"}));  // on from the cursor
    EXPECT_EQ(walk(*back), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_EQ(back->getCount(), 4);

    DirectoryEnumeration empty;
    auto none = codecRoundTrip<DirectoryEnumeration>(OBJ_DIRENUM_ID, &empty);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->getCount(), 0);
    EXPECT_FALSE(none->next());
}

TEST(ClassEnumeration, CursorCopiesAndTakeContents) {
    ClassEnumeration c;
    EXPECT_FALSE(c.next());
    std::string name = "host";
    c.append(name.c_str());
    name[0] = 'X';
    c.append("fs");
    std::vector<std::string> seen;
    while (c.next()) seen.push_back(c.getClass());
    EXPECT_EQ(seen, (std::vector<std::string>{"host", "fs"}));
    EXPECT_EQ(c.getClass(), nullptr);

    ClassEnumeration more;
    more.append("user");
    c.takeContents(&more);
    c.takeContents(nullptr);
    EXPECT_FALSE(more.next());
    seen.clear();
    while (c.next()) seen.push_back(c.getClass());
    EXPECT_EQ(seen, (std::vector<std::string>{"host", "fs", "user"}));
}

TEST(EnumerationCodec, ClassEnumerationsRoundTrip) {
    ClassEnumeration c;
    c.append("a");
    c.append("b");
    c.append("c");
    auto back = codecRoundTrip<ClassEnumeration>(OBJ_CLASSENUM_ID, &c);
    ASSERT_NE(back, nullptr);
    std::vector<std::string> seen;
    while (back->next()) seen.push_back(back->getClass());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    // No next() has been called on back, so the append must leave its cursor before the first
    // element, and next() gives "a", not "d".
    back->append("d");
    ASSERT_TRUE(back->next());
    EXPECT_STREQ(back->getClass(), "a");
}

TEST(EnumerationCodec, ABadElementFailsTheWholeRead) {
    registerDirBaseXlators();
    ClassEnumeration c;
    c.append("a");
    // The bad element comes second, so a good one has already been read when the failure occurs,
    // and the whole result must still be dropped.
    c.append("zz");
    DirectoryEnumeration d;
    d.append(new DirNameEntry("a"), nullptr, nullptr);
    d.append(new DirNameEntry("zz"), nullptr, nullptr);
    const struct {
        int id;
        const Translatable* obj;
    } cases[] = {{OBJ_CLASSENUM_ID, &c}, {OBJ_DIRENUM_ID, &d}};
    for (const auto& k : cases) {
        Message out(1);
        out.writeObject(k.id, k.obj);
        std::string bytes;
        for (MesgBuffer* b = out.frameForSend(); b; b = b->next) bytes.append(b->data, b->used);
        // Message takes the body alone when it is built from bytes, so the 9 bytes of framing are
        // cut off.
        bytes = bytes.substr(9);
        // The second element's text "zz" becomes a bool item: its string reader must refuse it.
        size_t at = bytes.rfind("zz");
        ASSERT_NE(at, std::string::npos);
        // A string item is one type byte, four length bytes and the text, so the type lies 5 bytes
        // before "zz". The check guards against changing some other byte.
        ASSERT_EQ(bytes[at - 5], (char)MT_STRING);
        bytes[at - 5] = (char)MT_BOOL;
        Message in(bytes.data(), bytes.size());
        Translatable* t = reinterpret_cast<Translatable*>(1);
        EXPECT_NE(in.readObject(k.id, &t), 0) << k.id;
        EXPECT_EQ(t, nullptr);
    }
}

}  // namespace
