// Conversions fed what a careless or hostile application hands the binding: values of the wrong
// class, objects whose constructor throws, nesting deeper than a message can carry and values that
// contain themselves. Each call runs in a local frame of the size a native method gets, so a
// conversion that outgrows it shows in the VM's JNI check.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "java/jconvert.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

const char* const HOSTILE = "qibtest/Hostile";

class ConvertLimits : public ::testing::Test {
protected:
    void SetUp() override {
        Directory::init();
        callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
        ASSERT_EQ(env()->PushLocalFrame(16), JNI_OK);
    }
    void TearDown() override {
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->PopLocalFrame(NULL);
        EXPECT_FALSE(vm.jniWarned()) << vm.text();
    }
    // Runs f in a frame of its own, as a native method would.
    template <typename F>
    void inNative(F f) {
        ASSERT_EQ(env()->PushLocalFrame(16), JNI_OK);
        f();
        env()->PopLocalFrame(NULL);
    }
    VmOutput vm;
};

jobject hostile(const char* method) { return callStaticObject(HOSTILE, method, "()Ljava/lang/Object;"); }

// A core map n levels deep: each level holds its number and the next level under "in".
Attributes* nestedMap(int n) {
    Attributes* top = NULL;
    for (int i = n; i > 0; i--) {
        Attributes* a = new Attributes();
        a->setAttribute("level", i);
        if (top != NULL) a->addAttribute("in", new Any((Translatable*)top));
        top = a;
    }
    return top;
}

// The depth of a Java Attributes chain made by the conversion, through "in".
int javaDepth(jobject map) {
    JNIEnv* e = env();
    jclass ac = e->FindClass("com/drel/qibrane/Attributes");
    jclass atc = e->FindClass("com/drel/qibrane/Attribute");
    jmethodID get = e->GetMethodID(ac, "getAttribute", "(Ljava/lang/String;)Lcom/drel/qibrane/Any;");
    jmethodID obj = e->GetMethodID(atc, "getObject", "()Ljava/lang/Object;");
    jstring in = e->NewStringUTF("in");
    int depth = 0;
    jobject at = e->NewLocalRef(map);
    while (at != NULL && e->IsInstanceOf(at, ac)) {
        depth++;
        jobject attr = e->CallObjectMethod(at, get, in);
        EXPECT_FALSE(e->ExceptionCheck());
        jobject next = attr != NULL ? e->CallObjectMethod(attr, obj) : NULL;
        EXPECT_FALSE(e->ExceptionCheck());
        e->DeleteLocalRef(attr);
        e->DeleteLocalRef(at);
        at = next;
    }
    if (at != NULL) e->DeleteLocalRef(at);
    e->DeleteLocalRef(in);
    e->DeleteLocalRef(ac);
    e->DeleteLocalRef(atc);
    return depth;
}

}  // namespace

// An Attributes value may be any Any: a CAny gives its core value, anything else no value, and
// neither reaches Attribute's methods.
TEST_F(ConvertLimits, AnAttributesValueThatIsNoAttribute) {
    JNIEnv* e = env();
    jobject cany = makeCAny(e, new Any(42));
    ASSERT_NE(cany, nullptr);
    struct Case {
        const char* what;
        jobject map;
        const char* odd;  // the core value's text, NULL for none
    } cases[] = {
        {"CAny", callStaticObject(HOSTILE, "withValue", "(Lcom/drel/qibrane/Any;)Ljava/lang/Object;", cany),
         "42"},
        {"application Any", hostile("ownAny"), NULL},
    };
    for (Case& c : cases) {
        LogCapture log;
        inNative([&] {
            Attributes* a = unmakeAttributes(e, c.map);
            ASSERT_NE(a, nullptr) << c.what;
            ASSERT_NE(a->getAttribute("before"), nullptr) << c.what;
            EXPECT_EQ(a->getAttribute("before")->getInt32(), 1) << c.what;
            ASSERT_NE(a->getAttribute("after"), nullptr) << c.what;
            EXPECT_STREQ(a->getAttribute("after")->getText(), "x") << c.what;
            Any* odd = a->getAttribute("odd");
            if (c.odd == NULL) {
                EXPECT_TRUE(odd == NULL || odd->getType() == ANY_NULL) << c.what;
                EXPECT_NE(log.text().find("Hostile$OwnAny"), std::string::npos) << log.text();
            } else {
                ASSERT_NE(odd, nullptr) << c.what;
                EXPECT_EQ(odd->getInt32(), 42) << c.what;
            }
            delete a;
            // The same through the generic conversion of a Java value.
            Any* v = NULL;
            EXPECT_EQ(toCObject(e, c.map, &v), 0) << c.what;
            EXPECT_NE(v, nullptr) << c.what;
            delete v;
            EXPECT_FALSE(e->ExceptionCheck());
        });
    }
    for (Case& c : cases) e->DeleteLocalRef(c.map);
    e->DeleteLocalRef(cany);
}

// A core value that gives no Java object (here: its class's constructor throws) spoils the map, the
// list or the name entry that holds it: the caller gets a failure, never the part made so far.
TEST_F(ConvertLimits, AValueThatCannotBeMadeSpoilsItsContainer) {
    JNIEnv* e = env();
    callStaticObject("qibtest/Conv", "register", "(ILjava/lang/String;)V", (jint)7310,
                     e->NewStringUTF("com.drel.qibtest.Refusing"));
    Any* refusing = NULL;
    inNative([&] {
        jobject o = make("com/drel/qibtest/Refusing", "(I)V", (jint)5);
        ASSERT_EQ(toCObject(e, o, &refusing), 0);
    });
    ASSERT_NE(refusing, nullptr);
    jclass rc = e->FindClass("com/drel/qibtest/Refusing");
    jmethodID setRefuse = e->GetStaticMethodID(rc, "setRefuse", "(Z)V");
    e->CallStaticVoidMethod(rc, setRefuse, JNI_TRUE);
    ASSERT_FALSE(e->ExceptionCheck());

    auto copy = [&] {
        Translatable* t = NULL;
        EXPECT_EQ(refusing->clone(NULL, &t), 0);
        return (Any*)t;
    };
    Attributes* map = new Attributes();
    map->setAttribute("a", 1);
    map->addAttribute("r", copy());
    map->setAttribute("z", 2);
    AnyArray* array = new AnyArray();
    array->append(new Any(1));
    array->append(copy());
    DirNameEntry entry("host", "name", "x");
    entry.addAttribute("r", copy(), false);
    Any mapValue((Translatable*)map), arrayValue((Translatable*)array);

    inNative([&] {
        EXPECT_EQ(_makeAttributes(e, map), nullptr);
        EXPECT_FALSE(e->ExceptionCheck());
        jobject out = NULL;
        EXPECT_EQ(toJavaObject(e, &out, &mapValue), 18);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(toJavaObject(e, &out, &arrayValue), 18);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(makeObjectFromAny(e, &arrayValue), nullptr);
        EXPECT_EQ(_makeDirNameEntry(e, &entry), nullptr);
        EXPECT_FALSE(e->ExceptionCheck());
    });
    // A search result's entry whose value cannot be made reaches Java as a DirectoryException.
    DirectoryEnumeration* found = new DirectoryEnumeration();
    Attributes* foundAttributes = new Attributes();
    foundAttributes->addAttribute("r", copy());
    found->append(new DirNameEntry("host", "name", "x"), foundAttributes, NULL);
    ASSERT_TRUE(found->next());
    lendDirectoryEnumeration(found);
    inNative([&] {
        jobject walk = make("com/drel/qibrane/DirectoryEnumeration", "(J)V", (jlong)(intptr_t)found);
        jclass wc = e->GetObjectClass(walk);
        jmethodID get = e->GetMethodID(wc, "getAttributes", "()Lcom/drel/qibrane/Attributes;");
        ASSERT_NE(get, nullptr);
        jobject got = e->CallObjectMethod(walk, get);
        EXPECT_EQ(got, nullptr);
        jthrowable thrown = e->ExceptionOccurred();
        e->ExceptionClear();
        ASSERT_NE(thrown, nullptr);
        jclass dex = e->FindClass("com/drel/qibrane/DirectoryException");
        EXPECT_TRUE(e->IsInstanceOf(thrown, dex));
        jmethodID code = e->GetMethodID(dex, "getErrorCode", "()I");
        EXPECT_EQ(e->CallIntMethod(thrown, code), 18);
        EXPECT_FALSE(e->ExceptionCheck());
    });
    retireNative(found, NATIVE_DIRENUM);
    delete found;

    e->CallStaticVoidMethod(rc, setRefuse, JNI_FALSE);
    ASSERT_FALSE(e->ExceptionCheck());
    // Once the class can be made again, so can the map.
    inNative([&] {
        jobject again = _makeAttributes(e, map);
        EXPECT_NE(again, nullptr);
    });
    e->DeleteLocalRef(rc);
    delete refusing;
}

// Each level of a nested value has a local frame of its own: ten levels fit a native's frame.
TEST_F(ConvertLimits, MapsNestedTenLevelsStayInTheirFrames) {
    JNIEnv* e = env();
    Any core((Translatable*)nestedMap(10));
    inNative([&] {
        jobject out = NULL;
        ASSERT_EQ(toJavaObject(e, &out, &core), 0);
        EXPECT_EQ(javaDepth(out), 10);
    });
    inNative([&] {
        jobject deep = callStaticObject(HOSTILE, "nested", "(I)Ljava/lang/Object;", (jint)10);
        Attributes* back = unmakeAttributes(e, deep);
        ASSERT_NE(back, nullptr);
        int depth = 0;
        for (Attributes* at = back; at != NULL; depth++) {
            Any* in = at->getAttribute("in");
            Translatable* t = NULL;
            at = in != NULL && in->getObject(&t) ? (Attributes*)t : NULL;
        }
        EXPECT_EQ(depth, 10);
        delete back;
        jobject array = callStaticObject(HOSTILE, "nestedArray", "(I)Ljava/lang/Object;", (jint)10);
        Any* a = javaToAnyForZem(e, array);
        EXPECT_NE(a, nullptr);
        delete a;
    });
}

// Nesting past what a message can carry, a map that holds itself and an array that holds itself
// give a failure and no value, never a cut-off value or an overflowed stack.
TEST_F(ConvertLimits, SelfContainingAndTooDeepValuesFail) {
    JNIEnv* e = env();
    Any tooDeep((Translatable*)nestedMap(MESG_MAX_DEPTH + 2));
    Attributes* self = new Attributes();
    self->setAttribute("n", 1);
    self->addAttribute("self", Any::newReference(self));
    Any selfValue((Translatable*)new Attributes(*self));
    // A map that holds itself directly (lent, so the map does not free itself).
    Attributes* direct = new Attributes();
    direct->setAttributeDontFree("self", new Any((Translatable*)direct));
    struct Case {
        const char* what;
        Any* value;
    } cases[] = {{"too deep", &tooDeep},
                 {"self-containing by reference", &selfValue},
                 {"self-containing", direct->getAttribute("self")}};
    for (Case& c : cases) {
        inNative([&] {
            jobject out = NULL;
            EXPECT_EQ(toJavaObject(e, &out, c.value), 18) << c.what;
            EXPECT_EQ(out, nullptr) << c.what << ": " << javaDepth(out);
            EXPECT_FALSE(e->ExceptionCheck()) << c.what;
        });
    }
    inNative([&] {
        jobject map = hostile("selfMap");
        EXPECT_EQ(unmakeAttributes(e, map), nullptr);
        Any* v = NULL;
        EXPECT_EQ(toCObject(e, map, &v), 18);
        EXPECT_EQ(v, nullptr);
        jobject deep =
            callStaticObject(HOSTILE, "nested", "(I)Ljava/lang/Object;", (jint)(MESG_MAX_DEPTH + 2));
        EXPECT_EQ(unmakeAttributes(e, deep), nullptr);
        EXPECT_FALSE(e->ExceptionCheck());
    });
    inNative([&] {
        for (const char* what : {"selfArray", "deepArray"}) {
            jobject array = strcmp(what, "selfArray") == 0
                                ? hostile(what)
                                : callStaticObject(HOSTILE, "nestedArray", "(I)Ljava/lang/Object;",
                                                   (jint)(MESG_MAX_DEPTH + 2));
            EXPECT_EQ(javaToAnyForZem(e, array), nullptr) << what;
            EXPECT_FALSE(e->ExceptionCheck()) << what;
            e->ExceptionClear();
        }
    });
}
