// Values crossing between Java and scripts: strings and MtsTypes, dates, shared maps and arrays, Java
// objects by type id, arrays with holes, results of runs, and scopes made from Java variable sets.
#include "java/zemconvert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "directory/attributes.h"
#include "java/javaobjects.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/scriptdate.h"
#include "java/tests/jvm_env.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/varset.h"

using namespace qibtest;

namespace {

const char* const OBJECTS = "qibtest/ScriptObjects";

// The class and value of o as Java prints them; keeps o.
std::string show(jobject o) {
    jobject s = callStaticObject(OBJECTS, "show", "(Ljava/lang/Object;)Ljava/lang/String;", o);
    return take(s);
}

std::string showAndDrop(jobject o) {
    std::string s = show(o);
    if (o) env()->DeleteLocalRef(o);
    return s;
}

long long javaTime(jobject date) {
    JNIEnv* e = env();
    jclass c = e->FindClass("java/util/Date");
    jlong t = e->CallLongMethod(date, e->GetMethodID(c, "getTime", "()J"));
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(c);
    return t;
}

int callInt(jobject o, const char* method) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(o);
    jint v = e->CallIntMethod(o, e->GetMethodID(c, method, "()I"));
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(c);
    return v;
}

Translatable* handleTarget(jobject handle) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(handle);
    jlong p = e->GetLongField(handle, e->GetFieldID(c, "_nativePtr", "J"));
    e->DeleteLocalRef(c);
    ObjRef* ref = keyedRef(p);
    return ref ? ref->getTarget() : NULL;
}

// Lets the Java handle go the way its close native would.
void closeHandle(jobject handle) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(handle);
    jfieldID f = e->GetFieldID(c, "_nativePtr", "J");
    closeKeyedRef(e->GetLongField(handle, f));
    e->SetLongField(handle, f, 0);
    e->DeleteLocalRef(c);
    e->DeleteLocalRef(handle);
}

class ZemConvert : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->ExceptionClear();
    }
};

}  // namespace

TEST_F(ZemConvert, StringsCrossAsPlainStringsAndTypedStringsAsAttributes) {
    JNIEnv* e = env();
    jstring s = e->NewStringUTF("h\xc3\xa9llo");
    std::unique_ptr<Any> a(javaToAnyForZem(e, s));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getTypeWord(), 0x10007u);
    EXPECT_STREQ(a->getText(), "h\xc3\xa9llo");
    jobject back = anyToJavaForZem(e, a.get());
    EXPECT_TRUE(e->IsInstanceOf(back, e->FindClass("java/lang/String")));
    EXPECT_EQ(showAndDrop(back), "java.lang.String:h\xc3\xa9llo");
    e->DeleteLocalRef(s);

    // A string with MtsType 6 reaches Java as a typed Attribute and comes back with its type word.
    Any typed("42", 0x60007u);
    jobject attr = anyToJavaForZem(e, &typed);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(show(attr), "com.drel.qibrane.Attribute:(7/6)\"42\"");
    std::unique_ptr<Any> again(javaToAnyForZem(e, attr));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getTypeWord(), 0x60007u);
    EXPECT_STREQ(again->getText(), "42");
    e->DeleteLocalRef(attr);
}

TEST_F(ZemConvert, NumbersKeepTheirTypeAndMtsType) {
    JNIEnv* e = env();
    struct Case {
        Any value;
        const char* java;
    };
    Case plain[] = {
        {Any(true), "java.lang.Boolean:true"}, {Any(7), "java.lang.Integer:7"},
        {Any(7LL), "java.lang.Long:7"},        {Any(1.5f), "java.lang.Float:1.5"},
        {Any(2.5), "java.lang.Double:2.5"},
    };
    for (Case& c : plain) {
        jobject o = anyToJavaForZem(e, &c.value);
        EXPECT_EQ(show(o), c.java);
        // And back to the same value type.
        std::unique_ptr<Any> back(javaToAnyForZem(e, o));
        ASSERT_NE(back, nullptr) << c.java;
        EXPECT_EQ(back->getTypeWord(), c.value.getTypeWord()) << c.java;
        e->DeleteLocalRef(o);
    }

    // An int64 with MtsType 7 above the int32 range keeps the full value in its Attribute.
    Any big(5000000000LL);
    big.setMtsType(MTS_INT64);
    jobject attr = anyToJavaForZem(e, &big);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(show(attr), "com.drel.qibrane.Attribute:(4)5000000000");
    EXPECT_EQ(callInt(attr, "getMtsType"), 7);
    std::unique_ptr<Any> back(javaToAnyForZem(e, attr));
    EXPECT_EQ(back->getInt64(), 5000000000LL);
    EXPECT_EQ(back->getMtsType(), 7);
    e->DeleteLocalRef(attr);

    // An int32 with an MtsType, and a double with one, also carry it.
    Any n(12);
    n.setMtsType(MTS_ENUM);
    attr = anyToJavaForZem(e, &n);
    EXPECT_EQ(callInt(attr, "getMtsType"), MTS_ENUM);
    e->DeleteLocalRef(attr);
    Any d(0.5);
    d.setMtsType(MTS_DOUBLE);
    attr = anyToJavaForZem(e, &d);
    EXPECT_EQ(show(attr), "com.drel.qibrane.Attribute:(6)0.5");
    EXPECT_EQ(callInt(attr, "getMtsType"), MTS_DOUBLE);
    e->DeleteLocalRef(attr);

    // A bool with an MtsType has no Java form; undefined neither.
    Any b(true);
    b.setMtsType(MTS_BOOLEAN);
    EXPECT_EQ(anyToJavaForZem(e, &b), nullptr);
    Any undefined(ANY_UNDEFINED);
    EXPECT_EQ(anyToJavaForZem(e, &undefined), nullptr);
}

TEST_F(ZemConvert, DatesCrossBothWays) {
    JNIEnv* e = env();
    // Milliseconds with MtsType 13: 2 January 1970.
    Any ms(86400000LL);
    ms.setMtsType(MTS_DATE);
    jobject d = anyToJavaForZem(e, &ms);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(e->IsInstanceOf(d, _DateClass));
    EXPECT_EQ(javaTime(d), 86400000LL);

    // A java.util.Date becomes a script Date with the same time, and goes back as one.
    std::unique_ptr<Any> script(javaToAnyForZem(e, d));
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(script->getType(), ANY_OBJREF);
    Date* sd = dynamic_cast<Date*>(script->getRefTarget());
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->getTime(), 86400000LL);
    e->DeleteLocalRef(d);

    Date* before = new Date();
    before->setTime(-1500);  // before 1970: seconds -2, milliseconds 500
    std::unique_ptr<Any> ref(Any::newReference(before));
    d = anyToJavaForZem(e, ref.get());
    EXPECT_EQ(javaTime(d), -1500LL);
    e->DeleteLocalRef(d);
}

TEST_F(ZemConvert, MapsAndArraysAreSharedNotCopied) {
    JNIEnv* e = env();
    Attributes* map = new Attributes();
    map->setAttribute("a", 1);
    jobject jmap = makeCAnyMap(e, map);
    ASSERT_NE(jmap, nullptr);
    EXPECT_EQ(map->refCount(), 1);
    std::unique_ptr<Any> ref(javaToAnyForZem(e, jmap));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->getRefTarget(), map);
    EXPECT_EQ(map->refCount(), 2);
    // A change through the script's reference is what the Java handle sees.
    ((Attributes*)ref->getRefTarget())->setAttribute("b", 2);
    jobject again = anyToJavaForZem(e, ref.get());
    EXPECT_EQ(handleTarget(again), map);
    EXPECT_EQ(map->refCount(), 3);
    closeHandle(again);
    closeHandle(jmap);
    EXPECT_EQ(map->refCount(), 1);

    AnyArray* array = new AnyArray();
    std::unique_ptr<Any> aref(Any::newReference(array));
    jobject jarray = anyToJavaForZem(e, aref.get());
    EXPECT_EQ(handleTarget(jarray), array);
    std::unique_ptr<Any> back(javaToAnyForZem(e, jarray));
    EXPECT_EQ(back->getRefTarget(), array);
    closeHandle(jarray);

    // A CAny gives a copy of its value: a plain string, whatever its MtsType.
    jobject any = makeCAny(e, new Any("x", 0x60007u));
    std::unique_ptr<Any> copy(javaToAnyForZem(e, any));
    EXPECT_EQ(copy->getTypeWord(), 0x10007u);
    EXPECT_STREQ(copy->getText(), "x");
    closeHandle(any);
}

TEST_F(ZemConvert, JavaArraysBecomeScriptArraysHolesIncluded) {
    JNIEnv* e = env();
    jclass s = e->FindClass("java/lang/String");
    jobjectArray two = e->NewObjectArray(2, s, NULL);
    jstring a = e->NewStringUTF("a");
    e->SetObjectArrayElement(two, 0, a);
    std::unique_ptr<Any> v(javaToAnyForZem(e, two));
    ASSERT_NE(v, nullptr);
    AnyArray* arr = dynamic_cast<AnyArray*>(v->getRefTarget());
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->size(), 2);
    EXPECT_EQ(arr->get(0)->getTypeWord(), 0x10007u);
    EXPECT_STREQ(arr->get(0)->getText(), "a");
    EXPECT_EQ(arr->get(1)->getType(), ANY_NULL);

    // Arrays of a primitive type give their values.
    jintArray ints = e->NewIntArray(3);
    jint values[] = {1, -2, 3};
    e->SetIntArrayRegion(ints, 0, 3, values);
    std::unique_ptr<Any> iv(javaToAnyForZem(e, ints));
    AnyArray* ia = dynamic_cast<AnyArray*>(iv->getRefTarget());
    ASSERT_NE(ia, nullptr);
    ASSERT_EQ(ia->size(), 3);
    EXPECT_EQ(ia->get(1)->getInt32(), -2);
    e->DeleteLocalRef(ints);
    e->DeleteLocalRef(a);
    e->DeleteLocalRef(two);
    e->DeleteLocalRef(s);
}

TEST_F(ZemConvert, JavaObjectsCrossByTheirObjectId) {
    JNIEnv* e = env();
    jobject loose = callStaticObject(OBJECTS, "loose", "()Ljava/lang/Object;");
    std::unique_ptr<Any> ref(javaToAnyForZem(e, loose));
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(ref->getType(), ANY_OBJREF);
    EXPECT_EQ(ref->getRefTarget()->getObjectID(), 20012);

    // Id 20000 gives the Java object itself (a new local reference); 19999 is no Java object.
    struct Case {
        int id;
        bool same;
    } cases[] = {{20000, true}, {19999, false}};
    for (const Case& c : cases) {
        LogCapture log;
        std::unique_ptr<Any> r(Any::newReference(new JavaObjectReference(e, loose, c.id)));
        jobject o = anyToJavaForZem(e, r.get());
        if (c.same) {
            ASSERT_NE(o, nullptr);
            EXPECT_TRUE(e->IsSameObject(o, loose));
            EXPECT_EQ(e->GetObjectRefType(o), JNILocalRefType);
            e->DeleteLocalRef(o);
        } else {
            EXPECT_EQ(o, nullptr);
            EXPECT_NE(
                log.text().find("Java: anyToJavaForZem: inconvertable object reference was encountered"),
                std::string::npos);
        }
    }
    e->DeleteLocalRef(loose);

    // A class without objectID: no value, the look-up's exception left for the Java caller.
    jobject plain = callStaticObject(OBJECTS, "plain", "()Ljava/lang/Object;");
    {
        LogCapture log;
        EXPECT_EQ(javaToAnyForZem(e, plain), nullptr);
        EXPECT_TRUE(e->ExceptionCheck());
        e->ExceptionClear();
        EXPECT_NE(log.text().find("javaToAnyForZem: no objectID field. cannot register, java.lang.Object"),
                  std::string::npos);
    }
    e->DeleteLocalRef(plain);
    // Null is a null value.
    std::unique_ptr<Any> n(javaToAnyForZem(e, NULL));
    EXPECT_EQ(n->getType(), ANY_NULL);
}

TEST_F(ZemConvert, AttributesOfEveryScalarTypeAndNoOther) {
    JNIEnv* e = env();
    struct Case {
        jobject attr;
        uint32_t typeWord;
    } cases[] = {
        {make("com/drel/qibrane/Attribute", "()V"), 1},
        {make("com/drel/qibrane/Attribute", "(Z)V", (jboolean)1), 2},
        {make("com/drel/qibrane/Attribute", "(I)V", (jint)3), 3},
        {make("com/drel/qibrane/Attribute", "(J)V", (jlong)4), 4},
        {make("com/drel/qibrane/Attribute", "(F)V", (jfloat)5), 5},
        {make("com/drel/qibrane/Attribute", "(D)V", (jdouble)6), 6},
    };
    for (const Case& c : cases) {
        Any* out = NULL;
        EXPECT_EQ(javaAttributeToAny(e, c.attr, &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->getTypeWord(), c.typeWord);
        delete out;
        e->DeleteLocalRef(c.attr);
    }
    // An Attribute holding an object is not a scalar.
    jobject obj = e->NewStringUTF("held");
    jobject holder = make("com/drel/qibrane/Attribute", "(Ljava/lang/Object;)V", obj);
    Any* out = (Any*)1;
    EXPECT_EQ(javaAttributeToAny(e, holder, &out), 18);
    EXPECT_EQ(out, nullptr);
    jobject none = (jobject)1;
    Any nul;
    EXPECT_EQ(anyToJavaAttribute(e, &nul, &none), 18);
    EXPECT_EQ(none, nullptr);
    e->DeleteLocalRef(holder);
    e->DeleteLocalRef(obj);
}

TEST_F(ZemConvert, ZemToJavaAndBack) {
    JNIEnv* e = env();
    struct Case {
        Any value;
        int status;
        const char* java;
    } cases[] = {
        {Any(false), 0, "java.lang.Boolean:false"},
        {Any(-3), 0, "java.lang.Integer:-3"},
        {Any(1LL << 40), 0, "java.lang.Long:1099511627776"},
        {Any("t", 0x60007u), 0, "java.lang.String:t"},
        {Any((const char*)NULL), 0, "null"},
        {Any(), -1, "null"},
        {Any(ANY_UNDEFINED), -1, "null"},
    };
    for (Case& c : cases) {
        jobject o = (jobject)1;
        EXPECT_EQ(zemToJavaObject(e, &o, &c.value), c.status) << c.java;
        EXPECT_EQ(showAndDrop(o), c.java);
    }

    // A Java string is a plain string, a CObjRef without peer -1, any other object a wrapper.
    Any* out = NULL;
    jstring s = e->NewStringUTF("s");
    EXPECT_EQ(zemToCObject(e, s, &out), 0);
    EXPECT_EQ(out->getTypeWord(), 0x10007u);
    delete out;
    jobject peerless = make("com/drel/qibrane/zem/CObjRef", "(J)V", (jlong)0);
    EXPECT_EQ(zemToCObject(e, peerless, &out), -1);
    EXPECT_EQ(out, nullptr);
    jobject list = callStaticObject(OBJECTS, "list", "(I)Ljava/lang/Object;", (jint)1);
    EXPECT_EQ(zemToCObject(e, list, &out), 0);
    ASSERT_NE(out, nullptr);
    JavaTranslatable* t = dynamic_cast<JavaTranslatable*>(out->getRefTarget());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isList());
    EXPECT_FALSE(t->isMap());
    delete out;
    EXPECT_EQ(zemToCObject(e, NULL, &out), 0);
    EXPECT_EQ(out, nullptr);

    // A CObjRef with a peer refers to its object.
    Attributes* map = new Attributes();
    long long peer = openKeyed(new ObjRef(map), NATIVE_COBJREF, freeHandleRef);
    jobject withPeer = make("com/drel/qibrane/zem/CObjRef", "(J)V", (jlong)peer);
    EXPECT_EQ(zemToCObject(e, withPeer, &out), 0);
    EXPECT_EQ(out->getRefTarget(), map);
    delete out;
    // The handle goes back into scripts as the object it holds.
    std::unique_ptr<Any> viaScript(javaToAnyForZem(e, withPeer));
    ASSERT_NE(viaScript, nullptr);
    EXPECT_EQ(viaScript->getRefTarget(), map);
    std::unique_ptr<Any> none(javaToAnyForZem(e, peerless));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->getType(), ANY_NULL);
    // And a wrapped Java object reaches Java as itself.
    EXPECT_EQ(zemToCObject(e, list, &out), 0);
    jobject same = anyToJavaForZem(e, out);
    EXPECT_TRUE(e->IsSameObject(same, list));
    e->DeleteLocalRef(same);
    delete out;
    closeKeyed(peer, NATIVE_COBJREF);
    e->DeleteLocalRef(withPeer);
    e->DeleteLocalRef(peerless);
    e->DeleteLocalRef(list);
    e->DeleteLocalRef(s);
}

TEST_F(ZemConvert, ResultsCarryValueOutputAndError) {
    JNIEnv* e = env();
    jobject jp = make("com/drel/qibrane/zem/Parser", "()V");
    MemoryFile* out = new MemoryFile();
    MemoryFile* trace = new MemoryFile();
    e->SetLongField(jp, _Parser_nativePtrStdout, (jlong)(intptr_t)out);
    e->SetLongField(jp, _Parser_nativePtrTraceout, (jlong)(intptr_t)trace);
    jclass rc = e->FindClass("com/drel/qibrane/zem/Result");
    jfieldID okF = e->GetFieldID(rc, "ok", "Z");
    jfieldID outF = e->GetFieldID(rc, "output", "Ljava/lang/String;");
    jfieldID traceF = e->GetFieldID(rc, "trace", "Ljava/lang/String;");
    jfieldID valueF = e->GetFieldID(rc, "value", "Lcom/drel/qibrane/Any;");
    jfieldID errorF = e->GetFieldID(rc, "error", "Lcom/drel/qibrane/zem/Error;");

    {
        // A good run without the flag: value, no texts.
        Parser p("ok.js", "1 + 2", NULL, 1, 1, false);
        ASSERT_TRUE(p.parse());
        // The run's own files, which the Java parser's fields name too.
        p.outputFile = out;
        p.traceFile = trace;
        out->write("kept", 4);
        jobject r = makeResult(e, jp, &p, new Any(3), false);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(e->GetBooleanField(r, okF));
        EXPECT_EQ(take(e->GetObjectField(r, outF)), "<null>");
        EXPECT_EQ(take(e->GetObjectField(r, traceF)), "<null>");
        EXPECT_EQ(e->GetObjectField(r, errorF), nullptr);
        jobject v = e->GetObjectField(r, valueF);
        Any* held = (Any*)handleTarget(v);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->getInt32(), 3);
        closeHandle(v);
        e->DeleteLocalRef(r);
        // With the flag, the output is taken out of its file; an empty trace is an empty text.
        r = makeResult(e, jp, &p, NULL, true);
        EXPECT_EQ(take(e->GetObjectField(r, outF)), "kept");
        EXPECT_EQ(take(e->GetObjectField(r, traceF)), "");
        EXPECT_EQ(e->GetObjectField(r, valueF), nullptr);
        e->DeleteLocalRef(r);
        r = makeResult(e, jp, &p, NULL, true);
        EXPECT_EQ(take(e->GetObjectField(r, outF)), "");
        e->DeleteLocalRef(r);
        p.outputFile = p.traceFile = nullptr;
    }
    {
        // A syntax error: success false, the Error with its code and Locations, texts collected.
        Parser p("bad.js", "var x = ;", NULL, 1, 1, false);
        EXPECT_FALSE(p.parseScript());
        p.outputFile = out;
        out->write("before", 6);
        jobject r = makeResult(e, jp, &p, NULL, false);
        EXPECT_FALSE(e->GetBooleanField(r, okF));
        EXPECT_EQ(take(e->GetObjectField(r, outF)), "before");
        jobject err = e->GetObjectField(r, errorF);
        ASSERT_NE(err, nullptr);
        jclass ec = e->GetObjectClass(err);
        EXPECT_EQ(e->GetIntField(err, e->GetFieldID(ec, "code", "I")), 105);
        EXPECT_EQ(e->GetIntField(err, e->GetFieldID(ec, "type", "I")), (int)Error::SyntaxError);
        jobjectArray tb = (jobjectArray)e->GetObjectField(
            err, e->GetFieldID(ec, "traceback", "[Lcom/drel/qibrane/zem/Location;"));
        ASSERT_NE(tb, nullptr);
        ASSERT_GE(e->GetArrayLength(tb), 1);
        jobject loc = e->GetObjectArrayElement(tb, 0);
        jclass lc = e->GetObjectClass(loc);
        EXPECT_EQ(take(e->GetObjectField(loc, e->GetFieldID(lc, "file", "Ljava/lang/String;"))), "bad.js");
        EXPECT_EQ(e->GetIntField(loc, e->GetFieldID(lc, "line", "I")), 1);
        e->DeleteLocalRef(lc);
        e->DeleteLocalRef(loc);
        e->DeleteLocalRef(tb);
        e->DeleteLocalRef(ec);
        e->DeleteLocalRef(err);
        e->DeleteLocalRef(r);
        p.outputFile = nullptr;
    }
    // A parser without files of its own gives no texts, whatever files the Java parser's fields
    // name: another thread's open, setLogLevel or close on that object may free them meanwhile.
    out->write("theirs", 6);
    trace->write("theirs", 6);
    Parser p("ok.js", "1", NULL, 1, 1, false);
    jobject r = makeResult(e, jp, &p, NULL, true);
    EXPECT_EQ(take(e->GetObjectField(r, traceF)), "<null>");
    EXPECT_EQ(take(e->GetObjectField(r, outF)), "<null>");
    e->DeleteLocalRef(r);
    // A field of 0 gives a null text.
    e->SetLongField(jp, _Parser_nativePtrTraceout, 0);
    r = makeResult(e, jp, &p, NULL, true);
    EXPECT_EQ(take(e->GetObjectField(r, traceF)), "<null>");
    e->DeleteLocalRef(r);
    EXPECT_EQ(makeError(e, NULL), nullptr);
    EXPECT_EQ(makeLocation(e, NULL), nullptr);
    delete out;
    delete trace;
    e->DeleteLocalRef(rc);
    e->DeleteLocalRef(jp);
}

TEST_F(ZemConvert, VariableSetsFromJava) {
    JNIEnv* e = env();
    EXPECT_EQ(javaToVarset(e, NULL), nullptr);
    EXPECT_EQ(varsetToJava(e, NULL), nullptr);

    // A CVariableSet gives its own scope; varsetToJava makes one over a new reference.
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    jobject cvs = varsetToJava(e, root.get());
    ASSERT_NE(cvs, nullptr);
    EXPECT_EQ(getCVariableSet(e, cvs), root->getTarget());
    EXPECT_NE(findVariableSet(e, cvs), 0);
    std::unique_ptr<ObjRef> scope(javaToVarset(e, cvs));
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->getTarget(), root->getTarget());
    closeHandle(cvs);

    // Any other Java variable set is wrapped.
    jobject mine = callStaticObject(OBJECTS, "varset", "()Ljava/lang/Object;");
    std::unique_ptr<ObjRef> wrapped(javaToVarset(e, mine));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->getTarget()->getObjectID(), 999);
    EXPECT_EQ(getCVariableSet(e, mine), nullptr);
    EXPECT_EQ(findVariableSet(e, mine), 0);
    EXPECT_EQ(findActualAttributes(e, mine), nullptr);
    e->DeleteLocalRef(mine);
    // An object that is no variable set gives no scope.
    jstring text = e->NewStringUTF("not a scope");
    EXPECT_EQ(javaToVarset(e, text), nullptr);
    e->DeleteLocalRef(text);
}
