/*
 * Tests what a Translatable answers when a subclass overrides little or nothing, and how Registry
 * finds and drops objects. The fixture points three global hooks at the fakes below, so a getField
 * or toString call on an object comes back here with that object, whose id decides the outcome:
 * 4242 has a prototype and a class name, other ids have neither. Values freed through the delete
 * hook are counted in g_deleted, which starts at zero for each fixture test. The Registry test
 * needs no hooks and takes its own objects out again.
 */
#include "runtime/translatable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "runtime/hooks.h"
#include "runtime/tests/log_capture.h"

namespace {

// Stand-in for a script value: the runtime only passes them around and frees them through the hook.
struct FakeAny : Translatable {
    explicit FakeAny(int k) : kind(k) {}
    int kind;  // 8: reference to a prototype, 10: undefined
};

// The setters return just a code, so this count is how a test sees that a refused value was freed.
int g_deleted = 0;

// The caller owns the returned value. An id without a prototype, such as 5000, gets a value of
// kind 10 and not null.
Any* fakePrototypeValue(const Translatable* obj) {
    if (obj->getObjectID() == 4242) return reinterpret_cast<Any*>(new FakeAny(8));
    return reinterpret_cast<Any*>(new FakeAny(10));
}
const char* fakeClassName(int id) { return id == 4242 ? "Widget" : nullptr; }
void fakeDeleteAny(Any* a) {
    g_deleted++;
    // Cast back to the type that new created, so that the delete matches the allocation.
    delete reinterpret_cast<FakeAny*>(a);
}

struct Typed : Translatable {
    explicit Typed(int i) : id(i) {}
    int getObjectID() const override { return id; }
    int id;
};
struct Proto : Translatable {
    bool isPrototype() override { return true; }
};

class TranslatableTest : public ::testing::Test {
protected:
    void SetUp() override {
        qib_hook_prototype_value = fakePrototypeValue;
        qib_hook_class_name = fakeClassName;
        qib_hook_delete_any = fakeDeleteAny;
        g_deleted = 0;
    }
    // The hooks are process-wide: left set, they would send later tests in the same binary into
    // these fakes.
    void TearDown() override {
        qib_hook_prototype_value = nullptr;
        qib_hook_class_name = nullptr;
        qib_hook_delete_any = nullptr;
    }
};

TEST_F(TranslatableTest, DefaultsAreOpaqueWithTheirCodes) {
    Translatable t;
    // Starts as a non-null address, so the null seen after the call must have been written by it.
    Any* r = reinterpret_cast<Any*>(&t);
    EXPECT_EQ(t.callMemberFn(nullptr, &r, &t, "x", nullptr), 111);
    EXPECT_EQ(r, nullptr);
    r = reinterpret_cast<Any*>(&t);
    EXPECT_EQ(t.call(nullptr, nullptr, &r, nullptr), 108);
    EXPECT_EQ(r, nullptr);
    r = reinterpret_cast<Any*>(&t);
    EXPECT_EQ(t.getArrayElement(nullptr, &r, nullptr), 21);
    EXPECT_EQ(r, nullptr);
    r = reinterpret_cast<Any*>(&t);
    EXPECT_EQ(t.findNext(nullptr, &r, nullptr), 21);
    EXPECT_EQ(r, nullptr);
    // From here on the output is left alone: copy still points to t, eq stays true and order stays
    // 7.
    Translatable* copy = &t;
    EXPECT_EQ(t.clone(nullptr, &copy), 21);
    EXPECT_EQ(copy, &t);
    bool eq = true;
    EXPECT_EQ(t.isEqual(nullptr, &eq, &t), 21);
    EXPECT_TRUE(eq);
    int order = 7;
    EXPECT_EQ(t.compareTo(nullptr, &order, &t), 21);
    EXPECT_EQ(order, 7);
    EXPECT_EQ(t.construct(nullptr, nullptr, &copy), 21);
    EXPECT_EQ(t.getObjectID(), -1);
    EXPECT_FALSE(t.isAssignable());
    EXPECT_FALSE(t.isPrototype());
    EXPECT_FALSE(t.copyToJavaAsRef());
    EXPECT_EQ(t.refCount(), 0);
}

// A setter owns the value it is handed even when it refuses it, so the caller must not free it
// again.
TEST_F(TranslatableTest, SettersFreeTheValueTheyRefuse) {
    Translatable t;
    EXPECT_EQ(t.setField(nullptr, "a", reinterpret_cast<Any*>(new FakeAny(3))), 21);
    EXPECT_EQ(t.setArrayElement(nullptr, nullptr, reinterpret_cast<Any*>(new FakeAny(3))), 21);
    EXPECT_EQ(g_deleted, 2);
    // fakeDeleteAny counts before it deletes, so a call with null would show up as 3.
    EXPECT_EQ(t.setField(nullptr, "a", nullptr), 21);
    EXPECT_EQ(g_deleted, 2);
}

TEST_F(TranslatableTest, PrototypeField) {
    struct Case {
        int id;
        const char* name;
        int rc;
        int kind;  // 0: NULL result
    } cases[] = {
        {4242, "prototype", 0, 8},  // class with a prototype
        {5000, "prototype", 0, 10}, // type id but no prototype
        {-1, "prototype", 50, 0},   // no type id
        {4242, "other", 50, 0},
    };
    for (const Case& c : cases) {
        Typed t(c.id);
        Any* r = reinterpret_cast<Any*>(&t);
        EXPECT_EQ(t.getField(nullptr, &r, c.name), c.rc) << c.id << c.name;
        if (c.kind == 0) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(reinterpret_cast<FakeAny*>(r)->kind, c.kind);
            fakeDeleteAny(r);
        }
    }
}

TEST_F(TranslatableTest, TypeAndClassNames) {
    // Overriding isPrototype alone is enough to change both names.
    Proto p;
    EXPECT_STREQ(p.getTypeOf(nullptr), "undefined");
    EXPECT_STREQ(p.getClassOf(nullptr), "prototype");
    // The class name hook returns null for 5000, which makes the name fall back to "object".
    Typed plain(5000);
    EXPECT_STREQ(plain.getTypeOf(nullptr), "object");
    EXPECT_STREQ(plain.getClassOf(nullptr), "object");
    Typed named(4242);
    EXPECT_STREQ(named.getClassOf(nullptr), "Widget");
}

TEST_F(TranslatableTest, DefaultToStringLogsAndKeepsRunning) {
    LogCapture cap;
    Typed named(4242);
    // The string is allocated with malloc and belongs to the caller, who releases it with free.
    char* s = named.toString(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "[object Widget]");
    free(s);
    char* j = named.toJSON(nullptr);
    EXPECT_STREQ(j, "[object Widget]");
    free(j);
    EXPECT_TRUE(cap.contains("VIRTUAL tostring called")) << cap.text();
}

TEST(Registry, NewestFirstAndRemovalByValue) {
    int a = 1, b = 2, c = 3;
    Registry::registerObject("reg-test-k", &a);
    Registry::registerObject("reg-test-k", &b);
    EXPECT_EQ(Registry::getObject("reg-test-k"), &b);
    // Removal goes by object, not by key: taking b out uncovers a, which was registered earlier
    // under the same key.
    Registry::unregisterObject(&b);
    EXPECT_EQ(Registry::getObject("reg-test-k"), &a);

    Registry::registerObject("reg-test-x", &c);
    Registry::registerObject("reg-test-y", &c);
    // One call removes the object from both keys.
    Registry::unregisterObject(&c);
    EXPECT_EQ(Registry::getObject("reg-test-x"), nullptr);
    EXPECT_EQ(Registry::getObject("reg-test-y"), nullptr);

    int never = 0;
    Registry::unregisterObject(&never);
    EXPECT_EQ(Registry::getObject("reg-test-k"), &a);
    // a is a local, so it has to leave the registry before the test returns.
    Registry::unregisterObject(&a);
    EXPECT_EQ(Registry::getObject("reg-test-k"), nullptr);
}

}  // namespace
