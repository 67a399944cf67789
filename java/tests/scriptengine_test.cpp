// Scripts run from Java through the Parser and Strings natives, over scopes held by CVariableSet
// handles, and the attribute maps of ZemMapCImpl, driven from Java by qibtest.ScriptEngine.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"

using namespace qibtest;

namespace {

const char* const ENGINE = "qibtest/ScriptEngine";

struct Case {
    const char* method;
    const char* expected;
};

void runCases(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].method);
        EXPECT_EQ(callStaticString(ENGINE, cases[i].method), cases[i].expected);
    }
}

}  // namespace

TEST(ScriptEngine, RunsGiveResultsWithValueOutputAndError) {
    const Case cases[] = {
        // A script's value is what it wrote; a syntax error fails with its Error and Location; a null
        // code and source read as "none-supplied".
        {"results",
         "line={ok value='hello\n' output='hello\n'} two={ok value='ab' output='ab'} silent={ok value='null' "
         "output=''} expression={ok value=42 output=''} syntax={parse failed error=1/105/Identifier expected "
         "after 'var' or 'let' at=test.js:1:5 output=''} runtime={failed value='before' error=4/46/Variable "
         "not defined at=test.js:1:32 output='before'} none={ok | failed error=4/46/Variable not defined "
         "at=none-supplied:1:1 output=''} unopened=null/null"},
        {"json",
         "ok value={ \"b\" : \"x\", \"a\" : [ 1, 2 ] } output='' | failed error=1/105/Expected '}' to end "
         "object. Were there too many commas? at=j:1:7 output=''"},
        {"trace", "ok value=3 output='' trace=text"},
        {"mtsString",
         "typed=(7/9)\"3\" script={ok value='3!' output='3!'} empty={ok value='string' output='string'}"},
        // Without a trace level there is no trace text.
        {"expand",
         "plain={ok value='hello world!' output=''} traced={ok value='2' output='' trace=text} "
         "missing=null/null "
         "scriptlet={ok output='aworldb!c'} broken={failed error=1/105/Identifier expected after 'var' or "
         "'let' at=s:1:10 output=''}"},
        {"closeZero", "done"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ScriptEngine, MapsAndArraysSetAsVariablesAreSharedWithTheScript) {
    EXPECT_EQ(callStaticString(ENGINE, "sharedValues"),
              "ok value='1' output='1' map=10 array=1/changed back={ok value='seen' output='seen'} "
              "afterClose={ok value='10' output='10'}");
}

TEST(ScriptEngine, RegisteredJavaClassesAreCalledAndReenterTheEngine) {
    LogCapture log;
    // Nested.inner runs a second script on the same thread while the first holds the engine.
    EXPECT_EQ(
        callStaticString(ENGINE, "prototypes"),
        "nested={ok value='40' output='40'} directory={failed value='null' error=2/23/Permission Denied "
        "at=test.js:1:12 output=''} npe={failed value='null' error=2/25/Unexpected Java Exception "
        "at=test.js:1:11 output=''} noId=NoSuchFieldError unregistered={failed value='null' "
        "error=4/46/Variable not defined at=test.js:1:5 output=''}");
    EXPECT_NE(log.text().find("There was an exception in callHelper"), std::string::npos);
}

// A run the operators stop with no error of their own (an object, an array, a host object or a Java
// object compared with a text, arithmetic on null, a missing property; in a function too) is a failed
// Result whose error says where it stopped, through every way Java runs a script; runs that complete
// are unchanged.
TEST(ScriptEngine, ARunStoppedByAFailureIsNeverASuccess) {
    EXPECT_EQ(
        callStaticString(ENGINE, "stopped"),
        "object={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:2:1 output=''} "
        "objectNe={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:2:1 output=''} "
        "array={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:2:1 output=''} "
        "host={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:1:1 output=''} "
        "java={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:1:1 output=''} "
        "null={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:2:1 output=''} "
        "texts={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:1:1 output=''} "
        "bool={failed value='null' error=2/16/The script stopped at an operation that failed without an "
        "error at=test.js:2:1 output=''} "
        "missingHost={failed value='before' error=4/50/No such property at=test.js:2:16 output='before'} "
        "missingJava={failed value='null' error=4/50/No such property at=test.js:1:10 output=''} "
        "missingMap={failed value='null' error=4/50/No such property at=test.js:2:15 output=''} "
        "inFunction={failed value='null' error=2/108/Function call failed at=test.js:4:10 output=''} "
        "completes={ok value='true' output='true'} "
        "number={failed value='null' error=5/99/Operand illegal for math operation at=test.js:1:28 "
        "output=''} "
        "expression={failed error=2/16/The script stopped at an operation that failed without an error "
        "at=test.js:1:6 output=''} "
        "expand={failed value='a' error=2/16/The script stopped at an operation that failed without an error "
        "at=e.js:0:8 output=''} "
        "scriptlet={failed error=2/16/The script stopped at an operation that failed without an error "
        "at=s.js:1:7 output='a'}");
}

// A script waiting in a Java method holds no other script back, on its root or another.
TEST(ScriptEngine, AnotherThreadsScriptRunsWhileTheFirstWaitsInJava) {
    JNIEnv* e = env();
    jclass c = e->FindClass(ENGINE);
    ASSERT_NE(c, nullptr);
    jmethodID m = e->GetStaticMethodID(c, "otherThreadRunsMeanwhile", "(Z)Ljava/lang/String;");
    ASSERT_NE(m, nullptr);
    for (bool sameRoot : {false, true}) {
        SCOPED_TRACE(sameRoot ? "same root" : "another root");
        EXPECT_EQ(take(e->CallStaticObjectMethod(c, m, (jboolean)sameRoot)),
                  "first={ok value='null' output=''} second={ok value=2 output=''} whileTheFirstWaited=true");
        EXPECT_FALSE(e->ExceptionCheck());
    }
    e->DeleteLocalRef(c);
}

TEST(ScriptEngine, OpenRecordsBuffersAndCloseForgetsThem) {
    JNIEnv* e = env();
    jstring code = e->NewStringUTF("console.print('x');");
    jstring source = e->NewStringUTF("s.js");
    jobject p = make("com/drel/qibrane/zem/Parser",
                     "(Ljava/lang/String;Ljava/lang/String;Lcom/drel/qibrane/zem/AbstractVariableSet;)V",
                     code, source, NULL);
    ASSERT_NE(p, nullptr);
    jclass c = e->GetObjectClass(p);
    // Each call is checked before the next, as JNI wants.
    auto call = [&](const char* method, const char* sig, auto arg) {
        e->CallVoidMethod(p, e->GetMethodID(c, method, sig), arg);
        EXPECT_FALSE(e->ExceptionCheck()) << method;
    };
    call("open", "(Z)V", JNI_TRUE);
    Parser* core = (Parser*)KeyedUse((long long)e->GetLongField(p, _Parser_nativePtr), NATIVE_PARSER).get();
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(core->getFileName(), "s.js");
    EXPECT_EQ((intptr_t)core->outputFile, (intptr_t)e->GetLongField(p, _Parser_nativePtrStdout));
    EXPECT_EQ(e->GetLongField(p, _Parser_nativePtrTraceout), 0);
    call("setLogLevel", "(I)V", (jint)3);
    EXPECT_EQ(core->traceLevel, 3);
    EXPECT_NE(core->traceFile, nullptr);
    EXPECT_EQ((intptr_t)core->traceFile, (intptr_t)e->GetLongField(p, _Parser_nativePtrTraceout));
    // A second open replaces the parser.
    call("open", "(Z)V", JNI_FALSE);
    jlong address = e->GetLongField(p, _Parser_nativePtr);
    EXPECT_NE(address, 0);
    call("close", "(J)V", address);
    EXPECT_EQ(e->GetLongField(p, _Parser_nativePtr), 0);
    EXPECT_EQ(e->GetLongField(p, _Parser_nativePtrStdout), 0);
    // A second close gets the cleared field and frees nothing twice.
    call("close", "(J)V", (jlong)0);
    for (jobject o : {(jobject)code, (jobject)source, p, (jobject)c}) e->DeleteLocalRef(o);
}

TEST(ScriptEngine, VariableSetsFollowTheirScopes) {
    const Case cases[] = {
        // define changes a parent's variable, set hides it; a refused sub-scope stays alive.
        {"variables",
         "nullDefined=true/null defineChangesParent=2/n setHides=2/3/p,n unset=2/false fresh=0 "
         "values=text/true/1.5/1099511627776/(7/6)\"t\"/null/true locals=nul,mts,l,d,b,s,n subset=9/null "
         "replaced=10 refused=null/10 parentClosed=CVariableSet cleared=0"},
        // An object of a class without objectID reaches the Java caller as the look-up's exception.
        {"noObjectId", "set=NoSuchFieldError define=NoSuchFieldError defined=false"},
        {"nullNames", "locals=0 isDefined=false get=null sub=null unopened=false/null/null"},
    };
    runCases(cases, sizeof cases / sizeof cases[0]);
}

TEST(ScriptEngine, NullKeysOfDefineVariableAreLogged) {
    LogCapture log;
    callStaticString(ENGINE, "nullNames");
    EXPECT_NE(log.text().find("LogicError: key is null in "
                              "Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("LogicError: key is null in "
                              "Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_"
                              "2Ljava_lang_Object_2"),
              std::string::npos);
}

TEST(ScriptEngine, ZemMapCImplAddsButNeverRemoves) {
    LogCapture log;
    // put adds while an int setAttribute replaces; a text given to the object setter is stored as it is.
    EXPECT_EQ(
        callStaticString(ENGINE, "zemMap"),
        "putReturns=true put=2/k,k/v2 ints=3/2/0 strings=5/b/3 wrongType=NotFoundException15 "
        "absent=NotFoundException15 typed=true/5/0.5/0.25/NotFoundException15 contains=true/false/false "
        "nonString=null remove=null/true clear=true objectSetter=plain/null clone=11/10/v2 "
        "cloneAfterClose=b noMap=0/null");
    EXPECT_NE(log.text().find("LOGIC error: objects in attributes must be wrapped by ObjRef"),
              std::string::npos);
}
