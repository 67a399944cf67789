/*
 * Checks variable scopes on a child VarSet chained to a parent: defining, setting, reading,
 * clearing and listing names, field access, sub-scopes, the stored location and the trace lines.
 * Reads go from the child up to the parent, while define and clear act on the one scope they are
 * called on. A scope takes over a value when define or set succeeds; when they return false, the
 * caller still owns it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/tests/log_capture.h"
#include "zem/error.h"
#include "zem/varset.h"

namespace {

// A parent held by the test and a child chained to it.
class ScopeTest : public ::testing::Test {
protected:
    ScopeTest() : parentRef(new VarSet()), childRef(new VarSet(parent())) {}
    VarSet* parent() { return (VarSet*)parentRef.getTarget(); }
    VarSet* child() { return (VarSet*)childRef.getTarget(); }
    // Gives -1 for a missing value, so a failed lookup fails the check instead of crashing. The
    // tests store only positive numbers.
    static int intOf(const Any* a) { return a ? a->getInt32() : -1; }

    // Must stay declared before childRef: members are initialised in this order, and the child's
    // constructor call already needs parent().
    ObjRef parentRef;
    ObjRef childRef;
};

// Takes over the list, which must end with NULL: each name is freed once copied, then the array
// itself.
std::vector<std::string> names(char** list) {
    std::vector<std::string> out;
    for (char** n = list; *n; n++) {
        out.push_back(*n);
        free(*n);
    }
    free(list);
    return out;
}

TEST_F(ScopeTest, DefineGetAndListNewestFirst) {
    EXPECT_TRUE(child()->define("a", new Any(1)));
    EXPECT_TRUE(child()->define("b", new Any(2)));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names(child()->getLocalVariables()));
    EXPECT_TRUE(child()->define("a", new Any(3)));
    EXPECT_EQ(3, intOf(child()->get("a")));
    // A second define replaces the value but keeps the place, so "b" is still listed first.
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), names(child()->getLocalVariables()));
    VarSet empty;
    EXPECT_TRUE(names(empty.getLocalVariables()).empty());
}

TEST_F(ScopeTest, SetReachesTheScopeThatDeclaresTheName) {
    parent()->define("p", new Any(1));
    Any* v = new Any(5);
    EXPECT_TRUE(child()->set("p", v));
    EXPECT_EQ(5, intOf(parent()->get("p")));
    EXPECT_EQ(5, intOf(child()->get("p")));
    Any* stray = new Any(9);
    EXPECT_FALSE(child()->set("nowhere", stray));  // caller keeps it
    delete stray;
    Any* field = new Any(9);
    // The same miss through setField gives code 46 instead of false.
    EXPECT_EQ(46, child()->setField(NULL, "nowhere", field));
}

TEST_F(ScopeTest, ReadOnlyScopeWritesToItsParent) {
    parent()->define("x", new Any(1));
    child()->define("x", new Any(2));
    child()->setReadOnly(true);
    // A read-only scope passes the write on, so the parent's x becomes 3, while the child's own 2
    // stays and still hides it.
    EXPECT_TRUE(child()->set("x", new Any(3)));
    EXPECT_EQ(3, intOf(parent()->get("x")));
    EXPECT_EQ(2, intOf(child()->get("x")));
    Any* refused = new Any(4);
    EXPECT_FALSE(child()->define("y", refused));
    delete refused;
    EXPECT_FALSE(child()->clear("x"));
    child()->clear();
    EXPECT_EQ(2, intOf(child()->get("x")));
}

TEST_F(ScopeTest, ClearUncoversTheParent) {
    parent()->define("x", new Any(1));
    child()->define("x", new Any(2));
    EXPECT_TRUE(child()->clear("x"));
    EXPECT_EQ(1, intOf(child()->get("x")));
    EXPECT_FALSE(child()->clear("x"));  // the parent's entry is not this scope's
    child()->define("y", new Any(3));
    child()->clear();
    EXPECT_EQ(nullptr, child()->get("y"));
    EXPECT_EQ(1, intOf(child()->get("x")));
}

TEST_F(ScopeTest, FieldsGiveCopiesSubScopesAndUndefinedNames) {
    child()->define("n", new Any(7));
    VarSet* sub = new VarSet();
    parent()->define("sub", sub);
    Any* r = NULL;
    EXPECT_EQ(0, child()->getField(NULL, &r, "n"));
    ASSERT_NE(nullptr, r);
    // getField gives a copy that the caller deletes, while get gives the pointer the scope itself
    // holds.
    EXPECT_NE(child()->get("n"), r);
    EXPECT_EQ(7, r->getInt32());
    delete r;
    EXPECT_EQ(0, child()->getField(NULL, &r, "sub"));
    ASSERT_NE(nullptr, r);
    // A sub-scope is not copied: the new value refers to the same VarSet, found here through the
    // parent.
    EXPECT_EQ(sub, r->getRefTarget());
    delete r;
    EXPECT_EQ(46, child()->getField(NULL, &r, "missing"));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(0, child()->setField(NULL, "n", new Any(8)));
    EXPECT_EQ(8, intOf(child()->get("n")));

    ObjRef* s = child()->getSubSet("sub");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sub, s->getTarget());
    delete s;
    // "n" holds a plain value, so it is no sub-scope.
    EXPECT_EQ(nullptr, child()->getSubSet("n"));
    // A value define drops the sub-scope of the same name.
    EXPECT_TRUE(parent()->define("sub", new Any(1)));
    EXPECT_EQ(nullptr, child()->getSubSet("sub"));
}

TEST_F(ScopeTest, LocationAndFunctionName) {
    Location where("s.js", 3, 7);
    child()->setLocation(NULL, &where);
    EXPECT_STREQ("<anonymous>", child()->getFunctionName());
    ASSERT_NE(nullptr, child()->getLocation());
    // The scope keeps a Location of its own, not the address of the caller's.
    EXPECT_NE(&where, child()->getLocation());
    EXPECT_EQ(3, child()->getLocation()->getLine());
    child()->setLocation("f", &where);
    EXPECT_STREQ("f", child()->getFunctionName());
}

TEST(VarSetTraceTest, TraceLinesOnlyAtTrace) {
    LogCapture cap;
    // The level is global, so it is put back for the tests that follow.
    int saved = _debug_java;
    _debug_java = TRACE;
    {
        // The scope ends inside this block, so its destruction is logged while the level is still
        // TRACE.
        VarSet s;
        s.define("k", new Any(1));
    }
    _debug_java = INFO;
    {
        VarSet s;
        // This name is used nowhere else, so finding it in the log would mean a trace line was
        // written at INFO.
        s.define("quiet", new Any(1));
    }
    _debug_java = saved;
    EXPECT_TRUE(cap.contains("JNI: key defined, k, in varset"));
    EXPECT_TRUE(cap.contains("JNI: key stored, k"));
    EXPECT_TRUE(cap.contains("JNI: varset destroyed value on delete"));
    EXPECT_FALSE(cap.contains("quiet"));
}

}  // namespace
