/*
 * Checks Any and AnyArray as plain in-memory values: their text, type names, equality, hash,
 * copying, moving, sign change and element access, and their release on another thread. Most tests
 * are tables whose rows hold lambdas, so a fresh value is built when the row runs and the loop
 * that built it deletes it. Probe stands in for a shared object and raises a flag when it is
 * destroyed, which lets the copy and reference tests see the moment the last count goes. The class
 * registry in Parser is shared by the whole process, so the test that registers a class also
 * empties it again.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <stdlib.h>

#include <functional>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "zem/any.h"
#include "zem/parser.h"

namespace {

// The buffer from toString belongs to the caller and is released with free. A NULL result becomes
// "<NULL>", because a std::string must not be built from a null pointer, and the marker also shows
// up in failure messages.
std::string text(Any* v) {
    char* t = v->toString(NULL);
    std::string s = t ? t : "<NULL>";
    free(t);
    return s;
}

// A shared object that records its own deletion.
struct Probe : public Translatable {
    // The flag must outlive the Probe, since the destructor writes through it. The default id 4242
    // has no registered class here, so references to such a Probe report the class "object".
    explicit Probe(bool* deleted = NULL, int id = 4242) : _deleted(deleted), _id(id) {}
    ~Probe() override {
        if (_deleted) *_deleted = true;
    }
    int getObjectID() const override { return _id; }
    char* toString(Parser*) override { return strdup("probe"); }
    // The answer goes through eq, while the return value is a status with 0 for success. Identity
    // decides, so two separate Probes differ even when their ids match.
    int isEqual(const Principal*, bool* eq, const Translatable* o) const override {
        *eq = o == this;
        return 0;
    }
    bool* _deleted;
    int _id;
};

// Hands the same pointer back so that a table lambda can build and tag a value in one expression;
// ownership stays with whoever receives the result.
Any* withMts(Any* v, int mts) {
    v->setMtsType(mts);
    return v;
}

// One row of the table below. A null text means the text is not compared, as for the huge double,
// whose length is checked in a test of its own. The value from make belongs to the caller.
struct FormCase {
    const char* label;
    std::function<Any*()> make;
    const char* text;
    const char* typeOf;
    const char* classOf;
};

TEST(AnyTest, EveryValueTypeHasItsTextTypeofAndClass) {
    // keepFn holds a count of its own, so the Probe survives when the loop deletes the reference
    // made from it.
    Probe* fn = new Probe(NULL, OBJ_FUNCTION_ID);
    ObjRef keepFn(fn);
    // The date rows count milliseconds from 1970: 86400123 is one day (86400000) plus 123, hence
    // 1970-01-02T00:00:00.123Z. An int32 tagged as a date changes only its class and still prints
    // as the number 5, while an int64 date changes its text and typeof as well.
    const FormCase cases[] = {
        {"null", [] { return new Any(); }, "null", "object", "null"},
        {"undefined", [] { return new Any(ANY_UNDEFINED); }, "undefined", "undefined", "undefined"},
        {"true", [] { return new Any(true); }, "true", "boolean", "boolean"},
        {"false", [] { return new Any(false); }, "false", "boolean", "boolean"},
        {"int32", [] { return new Any(-42); }, "-42", "number", "int32"},
        {"int32 date", [] { return withMts(new Any(5), MTS_DATE); }, "5", "number", "date"},
        {"int64", [] { return new Any(1LL << 40); }, "1099511627776", "number", "int64"},
        {"int64 date", [] { return withMts(new Any(1000LL), MTS_DATE); }, "1970-01-01T00:00:01.000Z", "date", "date"},
        {"int64 date ms", [] { return withMts(new Any(86400123LL), MTS_DATE); }, "1970-01-02T00:00:00.123Z", "date",
         "date"},
        {"double", [] { return new Any(1.5); }, "1.5", "number", "double"},
        {"float", [] { return new Any(2.0f); }, "2.0", "number", "float"},
        {"huge double", [] { return new Any(1e300); }, nullptr, "number", "double"},
        {"string", [] { return new Any("abc"); }, "\"abc\"", "string", "string"},
        {"no text", [] { return new Any((const char*)NULL); }, "<NULL>", "string", "string"},
        {"char", [] { return new Any("a", ANY_CHAR); }, "'a'", "string", "char"},
        {"ref", [] { return Any::newReference(new Probe()); }, "probe", "object", "object"},
        {"function ref", [&] { return Any::newReference(fn); }, "probe", "function", "object"},
        {"empty ref", [] { return Any::newReference(NULL); }, "null", "object", "object"},
        {"empty array", [] { return new Any(new AnyArray()); }, "[  ]", "object", "array"},
        {"held object", [] { return new Any(new Probe()); }, "probe", "probe", "nodef"},
    };
    for (const FormCase& c : cases) {
        std::unique_ptr<Any> v(c.make());
        if (c.text) {
            EXPECT_EQ(c.text, text(v.get())) << c.label;
        }
        EXPECT_STREQ(c.typeOf, v->getTypeOf(NULL)) << c.label;
        EXPECT_STREQ(c.classOf, v->getClassOf(NULL)) << c.label;
    }
}

TEST(AnyTest, HugeDoublePrintsInFull) {
    Any v(1e300);
    std::string s = text(&v);
    // Only the two ends are compared further. 1e300 has no exact double, so its full expansion is
    // not a 1 followed by zeros.
    EXPECT_EQ(303u, s.size());  // 301 digits and ".0"
    EXPECT_EQ("1", s.substr(0, 1));
    EXPECT_EQ(".0", s.substr(s.size() - 2));
}

TEST(AnyTest, ArrayTextListsElementsAndNullSlots) {
    AnyArray* a = new AnyArray();
    a->append(new Any(1));
    // A NULL element still takes up a slot and prints as null, so positions after it do not shift.
    a->append(NULL);
    a->append(new Any("x"));
    Any v(a);
    EXPECT_EQ("[ 1, null, \"x\" ]", text(&v));
}

TEST(AnyTest, ClassOfReferenceComesFromTheRegistry) {
    Probe* proto = new Probe(NULL, 7777);
    Parser::registerObject(7777, "Widget", proto, false);
    // The name is looked up by object id at each call and not stored in the value: the same v
    // answers "Widget" while 7777 is registered and "object" once the registry is empty.
    std::unique_ptr<Any> v(Any::newReference(new Probe(NULL, 7777)));
    EXPECT_STREQ("Widget", v->getClassOf(NULL));
    Parser::unregisterAll();
    EXPECT_STREQ("object", v->getClassOf(NULL));
}

// The type word carries the MtsType in its upper 16 bits and the value type in the lower ones, and
// both must match. That is why "abc" built with the default word differs from "abc" built with a
// bare ANY_STRING, whose upper half is 0, and why 3 differs from 3LL.
TEST(AnyTest, EqualityNeedsTheSameTypeWordAndValue) {
    Probe* shared = new Probe();
    // Keeps the shared target alive across rows; otherwise deleting the two references of the
    // "same target" row would destroy it before the next row uses it.
    ObjRef keep(shared);
    auto arr = [](int a, int b) {
        AnyArray* r = new AnyArray();
        r->append(new Any(a));
        r->append(new Any(b));
        return new Any(r);
    };
    struct Case {
        const char* label;
        std::function<Any*()> a, b;
        bool equal;
    } cases[] = {
        {"null null", [] { return new Any(); }, [] { return new Any(); }, true},
        {"undef undef", [] { return new Any(ANY_UNDEFINED); }, [] { return new Any(ANY_UNDEFINED); }, true},
        {"null undef", [] { return new Any(); }, [] { return new Any(ANY_UNDEFINED); }, false},
        {"int int", [] { return new Any(3); }, [] { return new Any(3); }, true},
        {"int int64", [] { return new Any(3); }, [] { return new Any(3LL); }, false},
        {"int double", [] { return new Any(3); }, [] { return new Any(3.0); }, false},
        {"double", [] { return new Any(0.5); }, [] { return new Any(0.5); }, true},
        {"nan", [] { return new Any(NAN); }, [] { return new Any(NAN); }, false},
        {"bool", [] { return new Any(true); }, [] { return new Any(false); }, false},
        {"string", [] { return new Any("abc"); }, [] { return new Any("abc"); }, true},
        {"string mts 0", [] { return new Any("abc"); }, [] { return new Any("abc", ANY_STRING); }, false},
        {"string char", [] { return new Any("a"); }, [] { return new Any("a", ANY_CHAR); }, false},
        {"missing texts", [] { return new Any((const char*)NULL); }, [] { return new Any((const char*)NULL); }, true},
        {"one missing", [] { return new Any((const char*)NULL); }, [] { return new Any(""); }, false},
        {"same target", [&] { return Any::newReference(shared); }, [&] { return Any::newReference(shared); }, true},
        {"other target", [&] { return Any::newReference(shared); }, [] { return Any::newReference(new Probe()); },
         false},
        {"arrays", [&] { return arr(1, 2); }, [&] { return arr(1, 2); }, true},
        {"arrays differ", [&] { return arr(1, 2); }, [&] { return arr(1, 3); }, false},
        {"held", [] { return new Any(new Probe()); }, [] { return new Any(new Probe()); }, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Any> a(c.a()), b(c.b());
        EXPECT_EQ(c.equal, *a == *b) << c.label;
        // Starts as the opposite of the expected answer, so an isEqual that returned 0 without
        // writing its output would fail.
        bool eq = !c.equal;
        EXPECT_EQ(0, a->isEqual(NULL, &eq, b.get()));
        EXPECT_EQ(c.equal, eq) << c.label;
    }
}

// An int64 folds its halves with xor: (5 << 32) | 3 gives 3 ^ 5 = 6. Doubles are cut toward zero
// and held at the ends of long, with NaN as 0. Texts start from 5381 and multiply by 33 per
// character: "a" gives 5381 * 33 + 97 = 177670. An empty text therefore hashes to 5381, but a
// missing one to 0.
TEST(AnyTest, HashValueIsDefinedForEveryNumber) {
    struct Case {
        Any* v;
        long hash;
    } cases[] = {
        {new Any(true), 1},
        {new Any(-7), -7},
        {new Any((5LL << 32) | 3), 3 ^ 5},
        {new Any(2.9), 2},
        {new Any(-2.9f), -2},
        {new Any(NAN), 0},
        {new Any(1e300), LONG_MAX},
        {new Any(-1e300), LONG_MIN},
        {new Any(""), 5381},
        {new Any("a"), 177670},
        {new Any((const char*)NULL), 0},
        {new Any(), 0},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.hash, c.v->hashValue()) << text(c.v);
        delete c.v;
    }
}

TEST(AnyTest, CopyIsDeepForArraysAndCountsReferences) {
    AnyArray* inner = new AnyArray();
    inner->append(new Any("one"));
    Any original(inner);
    Any copy(original);
    ASSERT_NE(original.getArray(), copy.getArray());
    // The temporary index lives until the end of this statement, which is long enough for the
    // call. The write goes to the copy, and the original must still print "one".
    copy.getArray()->setArrayElement(NULL, std::unique_ptr<Any>(new Any(0)).get(), new Any("changed"));
    EXPECT_EQ("[ \"one\" ]", text(&original));
    EXPECT_EQ("[ \"changed\" ]", text(&copy));

    bool deleted = false;
    Probe* target = new Probe(&deleted);
    Any* ref = Any::newReference(target);
    // newReference brings a fresh object from no count to one, so the reference is its sole owner;
    // the copy shares the target and adds a second count.
    EXPECT_EQ(1, target->refCount());
    Any* refCopy = new Any(*ref);
    EXPECT_EQ(2, target->refCount());
    EXPECT_EQ(refCopy->getRefTarget(), target);
    delete ref;
    EXPECT_FALSE(deleted);
    delete refCopy;
    EXPECT_TRUE(deleted);
}

TEST(AnyTest, ObjRefSetKeepsTheObjectItAlreadyHolds) {
    bool deleted = false;
    Probe* p = new Probe(&deleted);
    ObjRef r(p);
    // Setting the object already held must not drop the old count first: the count is 1, so it
    // would reach 0 and delete p before it could be taken again.
    r.set(p);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(1, p->refCount());
    ObjRef other;
    other = r;
    EXPECT_EQ(2, p->refCount());
    r.set(NULL);
    other.set(NULL);
    EXPECT_TRUE(deleted);
}

TEST(AnyTest, CreateReferenceCopiesTextsAndSharesTargets) {
    Probe* p = new Probe();
    // The braces matter: with round ones the line would declare a function taking an ObjRef
    // parameter named p. The temporary ObjRef is gone by the next statement, so the count of 2
    // below comes from ref and r alone.
    Any ref{ObjRef(p)};
    std::unique_ptr<Any> r(ref.createReference());
    EXPECT_EQ(p, r->getRefTarget());
    EXPECT_EQ(2, p->refCount());
    Any s("x");
    std::unique_ptr<Any> sr(s.createReference());
    // Each value has a text buffer of its own, so either can be destroyed first.
    EXPECT_NE(s.getText(), sr->getText());
    EXPECT_TRUE(*sr == s);
}

TEST(AnyTest, VariableAssignTurnsTextsIntoPlainStrings) {
    // Both halves of the word are set, an enum MtsType over a char, and the assigned copy must
    // drop both in favour of the plain string word.
    Any ch("c", (MTS_ENUM << 16) | ANY_CHAR);
    std::unique_ptr<Any> a(Any::createForVariableAssign(&ch));
    EXPECT_EQ(ANY_PLAIN_STRING, a->getTypeWord());
    EXPECT_STREQ("c", a->getText());
    Any undef(ANY_UNDEFINED);
    std::unique_ptr<Any> n(Any::createForVariableAssign(&undef));
    EXPECT_EQ(ANY_NULL, n->getType());
    Any arr(new AnyArray());
    // Arrays yield NULL instead of a copy, so a caller has to test the result before using it.
    EXPECT_EQ(nullptr, Any::createForVariableAssign(&arr));
    Any d(2.5);
    std::unique_ptr<Any> dc(Any::createForVariableAssign(&d));
    EXPECT_TRUE(*dc == d);
}

TEST(AnyTest, TakeFromMovesTextsAndClearMakesNull) {
    Any src("moved");
    Any dst(5);
    dst.takeFrom(src);
    EXPECT_STREQ("moved", dst.getText());
    // A moved-from text value keeps its string type word and merely loses its text, whereas the
    // moved-from array holder further down turns into null.
    EXPECT_EQ(nullptr, src.getText());
    EXPECT_EQ(ANY_PLAIN_STRING, src.getTypeWord());
    dst.clear();
    EXPECT_EQ((uint32_t)ANY_NULL, dst.getTypeWord());

    Any held(new AnyArray());
    Any to;
    to.takeFrom(held);
    EXPECT_NE(nullptr, to.getArray());
    EXPECT_EQ(ANY_NULL, held.getType());
}

TEST(AnyTest, SetSignNegatesNumbersOnly) {
    Any i(3), l(4LL), d(1.5), s("x");
    i.setSign(-1);
    l.setSign(-1);
    d.setSign(-1);
    s.setSign(-1);
    EXPECT_EQ(-3, i.getInt32());
    EXPECT_EQ(-4, l.getInt64());
    EXPECT_EQ(-1.5, d.getDouble());
    EXPECT_STREQ("x", s.getText());
}

TEST(AnyArrayTest, ElementReadsAndWrites) {
    AnyArray a;
    a.append(new Any(1));
    a.append(NULL);
    a.append(new Any(3));
    struct Case {
        Any index;
        int code;
        const char* text;
    };
    // Reads accept int32 and int64 indexes; a text or a double gives code 24, even "0" or 0.0. An
    // empty slot and an index outside the array are no errors and read as undefined.
    Case cases[] = {
        {Any(0), 0, "1"},      {Any(2LL), 0, "3"},           {Any(1), 0, "undefined"},
        {Any(5), 0, "undefined"}, {Any(-1), 0, "undefined"}, {Any("0"), 24, nullptr},
        {Any(0.0), 24, nullptr},
    };
    for (Case& c : cases) {
        Any* r = NULL;
        EXPECT_EQ(c.code, a.getArrayElement(NULL, &r, &c.index)) << text(&c.index);
        if (c.text) {
            ASSERT_NE(nullptr, r);
            EXPECT_EQ(c.text, text(r));
        }
        // The element read is the caller's to delete. After an error r is still NULL, and deleting
        // NULL does nothing.
        delete r;
    }
    Any one(1), wide(1LL), out(9);
    EXPECT_EQ(24, a.setArrayElement(NULL, &wide, NULL));
    // Writing does not grow the array: index 9 in three slots gives 24 and the size stays 3.
    EXPECT_EQ(24, a.setArrayElement(NULL, &out, new Any(0)));  // stays three slots
    EXPECT_EQ(3, a.size());
    EXPECT_EQ(0, a.setArrayElement(NULL, &one, new Any(2)));
    // The Any deletes the array it holds, so it gets a heap copy; a itself lives on the stack.
    Any arr(new AnyArray(a));
    EXPECT_EQ("[ 1, 2, 3 ]", text(&arr));
    a.clear();
    EXPECT_EQ(0, a.size());
}

}  // namespace

TEST(AnyTest, ValuesMadeOnOneThreadDieOnAnother) {
    // Each thread keeps the blocks it frees; what one thread made another may free and reuse.
    for (int round = 0; round < 3; round++) {
        std::vector<Any*> made;
        std::thread maker([&made] {
            for (int i = 0; i < 10000; i++) made.push_back(new Any(i));
        });
        // Joining before the next thread starts hands the vector over, so it needs no lock.
        maker.join();
        std::thread freer([&made] {
            for (Any* a : made) delete a;
            // Allocates right after the deletes so that freed blocks can be used again. If one
            // block were handed out twice, the texts read back below could be damaged.
            std::vector<Any*> again;
            for (int i = 0; i < 10000; i++) again.push_back(new Any("text"));
            for (int i = 0; i < 10000; i++) {
                EXPECT_STREQ(again[i]->getText(), "text");
                delete again[i];
            }
        });
        freer.join();
    }
    // The main thread must still be able to allocate after the threads that freed blocks have
    // ended.
    Any* last = new Any(7);
    EXPECT_EQ(last->getInt32(), 7);
    delete last;
}
