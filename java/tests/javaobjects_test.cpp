// Java objects inside scripts: a registered Java class called from a script, its exceptions as
// script errors, element assignment on Java arrays, lists and maps, and a scope kept by Java.
#include "java/javaobjects.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "tests/support/waits.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/varset.h"

using namespace qibtest;

namespace {

const char* const OBJECTS = "qibtest/ScriptObjects";

std::string show(jobject o) {
    return take(callStaticObject(OBJECTS, "show", "(Ljava/lang/Object;)Ljava/lang/String;", o));
}

jobject field(jobject o, const char* name, const char* sig) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(o);
    jobject v = e->GetObjectField(o, e->GetFieldID(c, name, sig));
    e->DeleteLocalRef(c);
    return v;
}

std::string taken(MemoryFile& f) {
    if (f.textBuffer == NULL) return "";
    const char* t = f.textBuffer->get();
    return t ? t : "";
}

jclass gadgetClass() { return env()->FindClass("qibtest/ScriptObjects$Gadget"); }

class JavaInScripts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        JNIEnv* e = env();
        jclass g = gadgetClass();
        ASSERT_TRUE(registerJavaPrototype(e, g));
        e->DeleteLocalRef(g);
    }
    void SetUp() override { root.reset(Parser::buildRootVarSet()); }
    void TearDown() override {
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->ExceptionClear();
    }

    struct Run {
        bool ok;
        std::string output;
        int code;
    };
    Run run(const char* script, const ObjRef* scope = NULL) {
        if (scope == NULL) scope = root.get();
        MemoryFile out;
        Parser p("t.js", script, scope, 1, 0, false);
        p.outputFile = &out;
        p.hostContext = env();
        bool ok = p.parseScript() && p.executeScript(NULL, scope);
        const Error* e = p.getError();
        return Run{ok, taken(out), e ? e->getCode() : 0};
    }
    void define(const char* name, Any* value) { ((AbstractVarSet*)root->getTarget())->define(name, value); }
    // A script variable over a Java object wrapped for element assignment.
    void defineJava(const char* name, jobject o) {
        define(name, Any::newReference(makeTranslatable(env(), o)));
    }

    std::unique_ptr<ObjRef> root;
};

}  // namespace

// A Java method a script calls hands the script's map to another thread and waits for it: the run
// let the lock go for the call, so that thread reads the map (or closes its handle) at once.
TEST_F(JavaInScripts, AMapAJavaMethodHandsToAnotherThreadItWaitsForIsReadNotStuck) {
    struct Row {
        const char* close;
        const char* expected;
    };
    const Row rows[] = {{"false", "1"}, {"true", "closed"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        std::string script = "var m = {}; m.a = 1; console.print(Gadget.make('w').elsewhere(m, " +
                             std::to_string(testwait::ms(10000)) + ", " + row.close + ")); m.b = 2;";
        Run r = run(script.c_str());
        EXPECT_TRUE(r.ok) << r.code;
        EXPECT_EQ(r.output, row.expected);
    }
}

// A Java method a script calls closes a child variable set of the script's root on another thread
// and waits for it: the close does not wait for the root's heap.
TEST_F(JavaInScripts, AChildScopeClosedByAThreadTheScriptWaitsForDoesNotWait) {
    JNIEnv* e = env();
    long long key = openKeyed(new ObjRef(new VarSet((AbstractVarSet*)root->getTarget())), NATIVE_CVARSET, freeHandleRef);
    jclass c = e->FindClass("com/drel/qibrane/zem/CVariableSet");
    ASSERT_NE(c, nullptr);
    jobject vs = e->NewObject(c, e->GetMethodID(c, "<init>", "(J)V"), (jlong)key);
    jclass objects = e->FindClass(OBJECTS);
    e->SetStaticObjectField(objects, e->GetStaticFieldID(objects, "pending", "Ljava/lang/Object;"), vs);
    std::string script = "var m = {}; m.me = m; console.print(Gadget.make('w').closeElsewhere(" +
                         std::to_string(testwait::ms(10000)) + "));";
    Run r = run(script.c_str());
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "closed");
    e->SetStaticObjectField(objects, e->GetStaticFieldID(objects, "pending", "Ljava/lang/Object;"), NULL);
    e->DeleteLocalRef(vs);
    e->DeleteLocalRef(c);
    e->DeleteLocalRef(objects);
}

TEST_F(JavaInScripts, RegisteredClassIsCallableFromScripts) {
    Run r = run("var g = Gadget.make('left'); console.print(g.name());");
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "left");
    // Arguments and results cross both ways; a Java array comes back as a script array with its hole.
    r = run(
        "var g = Gadget.make('a'); var n = g.names(); console.print(n.length + ' ' + n[0] + ' ' + n[1]);");
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "2 a null");
    r = run("var g = Gadget.make('a'); console.print(g.echo(41) + 1);");
    EXPECT_EQ(r.output, "42");
    r = run("var g = Gadget.make('a'); var h = g.echo(g); console.print(h.name());");
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "a");
    r = run("var g = Gadget.make('a'); console.print(g.when().toJSON());");
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "1970-01-02T00:00:00.000Z");
    // A Java object prints through the toJSON its class offers.
    r = run("var g = Gadget.make('p'); console.print('' + g);");
    EXPECT_EQ(r.output, "{\"gadget\":\"p\"}");
}

TEST_F(JavaInScripts, JavaExceptionsBecomeScriptErrors) {
    struct Case {
        const char* script;
        int code;
        const char* logged;
    } cases[] = {
        // A DirectoryException thrown by the method carries its code.
        {"Gadget.fail(23);", 23, "There was an exception in callHelper"},
        // Any other exception is 25.
        {"Gadget.make('x').npe();", 25, "There was an exception in callHelper"},
        {"Gadget.make('x').nothing();", 25, "There was an exception in callHelper"},
        // A returned object whose class has no objectID cannot reach the script.
        {"Gadget.make('x').outsider();", 18, "no objectID field"},
        // Java classes are not made by scripts.
        {"new Gadget();", 21, NULL},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Run r = run(c.script);
        EXPECT_FALSE(r.ok) << c.script;
        EXPECT_EQ(r.code, c.code) << c.script;
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.script;
        }
        // Nothing is left pending for the Java code that ran the script.
        EXPECT_FALSE(env()->ExceptionCheck()) << c.script;
        env()->ExceptionClear();
    }
}

TEST_F(JavaInScripts, PrototypeNamesAndRegistration) {
    struct Case {
        const char* className;
        const char* name;
    } cases[] = {
        {"qibtest.ScriptObjects$Gadget", "Gadget"},
        {"com.drel.wf.Thing", "drel.wf.Thing"},
        {"com.a$b.C$D", "b.C$D"},
        {"Plain", "Plain"},
    };
    for (const Case& c : cases) EXPECT_STREQ(javaPrototypeName(c.className), c.name) << c.className;

    // A class without objectID registers nothing and leaves the look-up's exception to the caller.
    JNIEnv* e = env();
    jclass objects = e->FindClass(OBJECTS);
    EXPECT_FALSE(registerJavaPrototype(e, objects));
    EXPECT_TRUE(e->ExceptionCheck());
    e->ExceptionClear();
    EXPECT_EQ(Parser::findPrototypeByName("ScriptObjects"), nullptr);
    e->DeleteLocalRef(objects);
    // Registering the same class again keeps the first prototype.
    jclass g = gadgetClass();
    EXPECT_TRUE(registerJavaPrototype(e, g));
    e->DeleteLocalRef(g);
    EXPECT_TRUE(run("Gadget.make('y');").ok);
}

TEST_F(JavaInScripts, ObjectReferenceWithoutPrototypeAndItsTrace) {
    JNIEnv* e = env();
    jobject loose = callStaticObject(OBJECTS, "loose", "()Ljava/lang/Object;");
    Parser p("t.js", "1", NULL, 1, 0, false);
    {
        LogCapture log;
        JavaObjectReference r(e, loose, 20012);
        EXPECT_EQ(r.toString(&p), nullptr);
        EXPECT_NE(log.text().find("Warning: object of type 20012 has no registered prototype"),
                  std::string::npos);
        char* none = r.toString(NULL);
        EXPECT_STREQ(none, "<ERROR>");
        free(none);
    }
    {
        // With the script area at TRACE both lines name the same Java object.
        LogCapture log;
        int old = _debug_zem;
        _debug_zem = TRACE;
        JavaObjectReference* r = new JavaObjectReference(e, loose, 20012);
        char obj[32];
        snprintf(obj, sizeof obj, "%p", (void*)r->getObject());
        delete r;
        _debug_zem = old;
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("JNI: created object reference, this = ")), std::string::npos);
        size_t made = text.find(std::string("for object ") + obj);
        ASSERT_NE(made, std::string::npos);
        EXPECT_NE(text.find("JNI: destroyed object reference", made), std::string::npos);
        EXPECT_NE(text.find(std::string("for object ") + obj, made + 1), std::string::npos);
    }
    e->DeleteLocalRef(loose);
}

TEST_F(JavaInScripts, ElementAssignmentOnJavaArraysListsAndMaps) {
    JNIEnv* e = env();
    jobject strings = callStaticObject(OBJECTS, "strings", "(I)Ljava/lang/Object;", (jint)3);
    jobject list = callStaticObject(OBJECTS, "list", "(I)Ljava/lang/Object;", (jint)2);
    jobject map = callStaticObject(OBJECTS, "map", "()Ljava/lang/Object;");
    jobject ints = callStaticObject(OBJECTS, "ints", "(I)Ljava/lang/Object;", (jint)2);
    jobject plain = callStaticObject(OBJECTS, "plain", "()Ljava/lang/Object;");
    defineJava("a", strings);
    defineJava("l", list);
    defineJava("m", map);
    defineJava("ints", ints);
    defineJava("o", plain);
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"a[1] = 'x';", 0},  {"a[5] = 'y';", 56},  {"a[-1] = 'y';", 56},  {"a['k'] = 1;", 55},
        {"a[0] = 7;", 25},  // an Integer in a String[]
        {"l[0] = 'z';", 0},  {"l[2] = 'z';", 56},  {"l[1.5] = 'z';", 55}, {"m['k'] = 5;", 0},
        {"m[3] = null;", 0}, {"ints[0] = 1;", 55}, {"o[0] = 1;", 55},
    };
    for (const Case& c : cases) {
        Run r = run(c.script);
        EXPECT_EQ(r.ok, c.code == 0) << c.script;
        EXPECT_EQ(r.code, c.code) << c.script;
        EXPECT_FALSE(e->ExceptionCheck()) << c.script;
        e->ExceptionClear();
    }
    EXPECT_EQ(show(strings), "[null, x, null]");
    EXPECT_EQ(show(list), "java.util.ArrayList:[z, null]");
    EXPECT_EQ(show(map), "java.util.HashMap:{3=null, k=5}");
    e->DeleteLocalRef(strings);
    e->DeleteLocalRef(list);
    e->DeleteLocalRef(map);
    e->DeleteLocalRef(ints);
    e->DeleteLocalRef(plain);
}

TEST_F(JavaInScripts, ScopeKeptByJava) {
    JNIEnv* e = env();
    jobject vs = callStaticObject(OBJECTS, "varset", "()Ljava/lang/Object;");
    jobject vars = field(vs, "vars", "Ljava/util/Map;");
    jclass mc = e->FindClass("java/util/Map");
    jmethodID put = e->GetMethodID(mc, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    jstring x = e->NewStringUTF("x");
    jobject five = make("java/lang/Integer", "(I)V", (jint)5);
    e->DeleteLocalRef(e->CallObjectMethod(vars, put, x, five));
    ASSERT_FALSE(e->ExceptionCheck());
    // A sub-set, read as a scope of its own.
    jobject sub = callStaticObject(OBJECTS, "varset", "()Ljava/lang/Object;");
    jobject subVars = field(sub, "vars", "Ljava/util/Map;");
    jstring v = e->NewStringUTF("v");
    jstring inner = e->NewStringUTF("inner");
    jstring text = e->NewStringUTF("deep");
    e->DeleteLocalRef(e->CallObjectMethod(subVars, put, v, text));
    ASSERT_FALSE(e->ExceptionCheck());
    jobject subs = field(vs, "subs", "Ljava/util/Map;");
    e->DeleteLocalRef(e->CallObjectMethod(subs, put, inner, sub));
    ASSERT_FALSE(e->ExceptionCheck());

    std::unique_ptr<ObjRef> scope(javaToVarset(e, vs));
    ASSERT_NE(scope, nullptr);
    Run r = run("y = x + 1;", scope.get());
    EXPECT_TRUE(r.ok) << r.code;
    // The scope has no built-ins: results go back into Java variables.
    r = run("out = inner.v;", scope.get());
    EXPECT_TRUE(r.ok) << r.code;
    // A definition reaches Java's defineVariable.
    AbstractVarSet* w = (AbstractVarSet*)scope->getTarget();
    EXPECT_TRUE(w->define("z", new Any("zz")));
    EXPECT_EQ(show(vars), "java.util.TreeMap:{out=deep, x=5, y=6, z=zz}");
    jobject calls = field(vs, "calls", "Ljava/lang/StringBuilder;");
    EXPECT_EQ(show(calls), "java.lang.StringBuilder:set y;set out;define z;");
    e->DeleteLocalRef(calls);

    // A variable Java cannot give, or gives as an object without objectID, is missing; nothing
    // stays pending. A refused set fails the assignment.
    for (const char* script : {"broken + 1;", "outsider + 1;", "readonly = 1;", "missing + 1;"}) {
        Run bad = run(script, scope.get());
        EXPECT_FALSE(bad.ok) << script;
        EXPECT_FALSE(e->ExceptionCheck()) << script;
        e->ExceptionClear();
    }
    // Sub-sets and read-only cannot be changed from here.
    EXPECT_FALSE(w->set("s", (AbstractVarSet*)NULL));
    EXPECT_FALSE(w->define("s", (AbstractVarSet*)NULL));
    w->setReadOnly(true);
    EXPECT_EQ(w->getSubSet("none"), nullptr);
    char** names = w->getLocalVariables();
    EXPECT_EQ(names[0], nullptr);
    free(names);

    for (jobject o :
         {(jobject)x, five, sub, subVars, (jobject)v, (jobject)inner, (jobject)text, subs, vars, vs})
        e->DeleteLocalRef(o);
    e->DeleteLocalRef(mc);
}

TEST_F(JavaInScripts, ScriptsOnAnotherThreadUseThatThreadsEnvironment) {
    // The wrappers are made on this thread; the script runs on another attached one.
    JNIEnv* e = env();
    jobject vs = callStaticObject(OBJECTS, "varset", "()Ljava/lang/Object;");
    jobject vars = field(vs, "vars", "Ljava/util/Map;");
    jstring name = e->NewStringUTF("far");
    jobject g = callStaticObject(OBJECTS, "gadget", "(Ljava/lang/String;)Ljava/lang/Object;", name);
    jclass mc = e->FindClass("java/util/Map");
    jstring key = e->NewStringUTF("g");
    e->DeleteLocalRef(e->CallObjectMethod(
        vars, e->GetMethodID(mc, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"), key, g));
    ASSERT_FALSE(e->ExceptionCheck());
    std::unique_ptr<ObjRef> scope(javaToVarset(e, vs));
    Run r{false, "", 0};
    std::thread t([&] {
        JNIEnv* other = NULL;
        if (_thisVM->AttachCurrentThread((void**)&other, NULL) != JNI_OK) return;
        {
            MemoryFile out;
            Parser p("t.js", "h = g; w = h.name();", scope.get(), 1, 0, false);
            p.outputFile = &out;
            p.hostContext = other;
            bool ok = p.parseScript() && p.executeScript(NULL, scope.get());
            r = Run{ok, taken(out), p.getError() ? p.getError()->getCode() : 0};
        }
        _thisVM->DetachCurrentThread();
    });
    t.join();
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(show(vars).find("w=far") != std::string::npos, true) << show(vars);
    // The Java object itself went back into the Java scope.
    jstring hk = e->NewStringUTF("h");
    jobject h =
        e->CallObjectMethod(vars, e->GetMethodID(mc, "get", "(Ljava/lang/Object;)Ljava/lang/Object;"), hk);
    ASSERT_FALSE(e->ExceptionCheck());
    EXPECT_TRUE(e->IsSameObject(h, g));
    e->DeleteLocalRef(h);
    e->DeleteLocalRef(hk);
    for (jobject o : {(jobject)key, (jobject)name, g, vars, vs}) e->DeleteLocalRef(o);
    e->DeleteLocalRef(mc);
}
