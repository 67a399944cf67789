// Java handles on script values (CAny, CAnyMap, CAnyArray) and the encodings list, driven from Java
// by qibtest.ScriptValues; the host checks the core objects behind the handles.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "directory/attributes.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "java/zemconvert.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

struct Case {
    const char* method;
    const char* expected;
};

void runCases(const char* cls, const Case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].method);
        EXPECT_EQ(callStaticString(cls, cases[i].method), cases[i].expected);
    }
}

// A call of a Java instance method that returns an object; no exception expected.
jobject callObject(jobject self, const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(self);
    jmethodID m = e->GetMethodID(c, method, sig);
    e->DeleteLocalRef(c);
    EXPECT_NE(m, nullptr) << method;
    va_list ap;
    va_start(ap, sig);
    jobject out = m ? e->CallObjectMethodV(self, m, ap) : NULL;
    va_end(ap);
    EXPECT_FALSE(e->ExceptionCheck()) << method;
    e->ExceptionClear();
    return out;
}

void callVoid(jobject self, const char* method, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(self);
    jmethodID m = e->GetMethodID(c, method, sig);
    e->DeleteLocalRef(c);
    ASSERT_NE(m, nullptr) << method;
    va_list ap;
    va_start(ap, sig);
    e->CallVoidMethodV(self, m, ap);
    va_end(ap);
    EXPECT_FALSE(e->ExceptionCheck()) << method;
    e->ExceptionClear();
}

ObjRef* handleRef(jobject handle, jfieldID field) { return keyedRef(env()->GetLongField(handle, field)); }

}  // namespace

TEST(ScriptValues, ValuesMapsAndArraysThroughTheirHandles) {
    const Case cases[] = {
        {"typedGetters",
         "string=7/1/abc int32OfString=TypeException int=42 stringOfInt=TypeException bool=true "
         "int64=1099511627776 float=1.5 double=2.25 int64OfDouble=TypeException floatOfInt=TypeException "
         "doubleOfInt=TypeException boolOfInt=TypeException isNull=false typeName=number/string "
         "json=\"abc\"/42 cleared=true/1 cloneKeepsOriginal=1/6/abc"},
        {"mapAndArrayViews",
         "mapOfMap=true arrayOfArray=true mapOfArray=TypeException arrayOfMap=TypeException "
         "mapOfString=TypeException types=8/object sharedMap=1 sharedArray=1 afterClose=1/1"},
        // Strings always add an entry, numbers replace one; the map is cleared for real.
        {"mapEntries",
         "twoStrings=2/two/4 twoInts=3/2/5 names=i,s,s absent=null/0 nullText=4/null mts=13 "
         "replacedKeeps=2/3 cleared=0/0"},
        {"mapValuesFromJava",
         "copy=copied/2 null=true attribute=typed/6 object=null array=1 size=5 json={ \"map\" : { \"deep\" : "
         "1 "
         "}, \"arr\" : [ \"shared\" ], \"attr\" : \"typed\", \"attr_mts\" : 6, \"nul\" : null, \"c\" : "
         "\"copied\" } query=map=%7b+%22deep%22+%3a+1+%7d&arr=%5b+%22shared%22+%5d&attr=typed&nul=&c=copied "
         "cloneEquals=true other=false/false/false changedClone=false/5/6 emptyQuery=null"},
        {"arrays",
         "size=5 json=[ \"first\", null, 5, [  ], null ] mtsOfAdded=6 nested=CAnyArray nullArray=true "
         "getIsCopy=first outside=null/null set0=first/second setAttribute=6 cloneEquals=true/false/false "
         "cloneIndependent=second/false cleared=0/[  ]"},
        {"closeZero", "typeName=null className=object size=0/0"},
    };
    runCases("qibtest/ScriptValues", cases, sizeof cases / sizeof cases[0]);
}

TEST(ScriptValues, SetOutsideTheArrayChangesNothing) {
    LogCapture log;
    EXPECT_EQ(callStaticString("qibtest/ScriptValues", "setOutside"), "result=null size=1 kept=only");
    EXPECT_NE(log.text().find("assertion failure: i < _n"), std::string::npos);
}

// A value of a class the natives do not know leaves an entry without value or an absent element.
TEST(ScriptValues, IllegalValuesAreLoggedAndStoreNothing) {
    LogCapture log;
    EXPECT_EQ(callStaticString("qibtest/ScriptValues", "illegalValues"),
              "map=1/null/4 array=2/null/null/kept");
    for (const char* line : {"Logic Error: CAnyMap.setAttribute() called with illegal value",
                             "Logic Error: CAnyArray.add() called with illegal value",
                             "Logic Error: CAnyArray.set() called with illegal value",
                             "assertion failure: 1 == 0, at qib-java-dir"}) {
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
    }
}

TEST(ScriptValues, EncodingsAreTheKnownTableInOrder) {
    EXPECT_EQ(callStaticString("qibtest/ScriptValues", "encodings"),
              "255|/UTF-8/windows-65001|/IBM424/Hebrew|UTF16_PlatformEndian|ebcdic-xml-us");
}

// The handle from getAttribute counts the value in the map itself: a change through it is the map's,
// and it outlives the entry being replaced.
TEST(ScriptValues, GetAttributeSharesTheMapValueByCount) {
    JNIEnv* e = env();
    // Outlives the map, which never releases it.
    Any lent("borrowed");
    std::unique_ptr<ObjRef> keep(new ObjRef(new Attributes()));
    Attributes* map = (Attributes*)keep->getTarget();
    map->setAttribute("n", 5, 0);
    Any* inMap = map->getAttribute("n");
    jobject jmap = makeCAnyMap(e, map);
    ASSERT_NE(jmap, nullptr);
    jstring name = e->NewStringUTF("n");
    jobject value = callObject(jmap, "getAttribute", "(Ljava/lang/String;)Lcom/drel/qibrane/Any;", name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(handleRef(value, _CAny_nativePtr)->getTarget(), inMap);
    EXPECT_EQ(inMap->refCount(), 2);
    callVoid(value, "setMtsType", "(I)V", (jint)13);
    EXPECT_EQ(map->getAttribute("n")->getMtsType(), 13);

    map->setAttribute("n", 6, 0);
    EXPECT_EQ(map->getAttribute("n")->getInt32(), 6);
    Any* held = (Any*)handleRef(value, _CAny_nativePtr)->getTarget();
    EXPECT_EQ(held->getInt32(), 5);
    EXPECT_EQ(held->refCount(), 1);

    // A lent value is never released by the map, so the handle gets a copy of it.
    map->setAttributeDontFree("lent", &lent, 0);
    jstring lentName = e->NewStringUTF("lent");
    jobject copy = callObject(jmap, "getAttribute", "(Ljava/lang/String;)Lcom/drel/qibrane/Any;", lentName);
    ASSERT_NE(copy, nullptr);
    Any* copied = (Any*)handleRef(copy, _CAny_nativePtr)->getTarget();
    EXPECT_NE(copied, &lent);
    EXPECT_STREQ(copied->getText(), "borrowed");

    for (jobject h : {value, copy}) callVoid(h, "close", "(J)V", e->GetLongField(h, _CAny_nativePtr));
    callVoid(jmap, "close", "(J)V", e->GetLongField(jmap, _CAnyMap_nativePtr));
    EXPECT_EQ(map->refCount(), 1);
    for (jobject o : {(jobject)name, (jobject)lentName, value, copy, jmap}) e->DeleteLocalRef(o);
}

// The VM binds a short JNI name to every overload of a method, so overloaded natives have only their
// long names.
TEST(ScriptValues, OverloadedNativesHaveOnlyTheirLongNames) {
    const char* const overloaded[] = {
        "Java_com_drel_qibrane_zem_CAny_create",
        "Java_com_drel_qibrane_zem_CAnyMap_setAttribute",
        "Java_com_drel_qibrane_zem_CAnyArray_add",
        "Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute",
        "Java_com_drel_qibrane_zem_CVariableSet_defineVariable",
    };
    for (const char* name : overloaded) EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    const char* const longNames[] = {
        "Java_com_drel_qibrane_zem_CAny_create__Lcom_drel_qibrane_zem_CAnyMap_2",
        "Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Lcom_drel_qibrane_Any_2I",
        "Java_com_drel_qibrane_zem_CAnyArray_add__Lcom_drel_qibrane_zem_CAnyArray_2",
        "Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2Ljava_lang_Object_2I",
        "Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2",
    };
    for (const char* name : longNames) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}
