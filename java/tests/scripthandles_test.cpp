// Script values and parsers that Java threads hand on or close under each other, driven from Java by
// qibtest.ScriptHandles. The sanitizer build reports any read of a freed map or parser.
#include <gtest/gtest.h>
#include <stdarg.h>

#include <string.h>

#include <atomic>
#include <string>

#include "directory/attributes.h"
#include "java/nativeuse.h"
#include "java/tests/jvm_env.h"
#include "tests/support/waits.h"
#include "java/zemconvert.h"
#include "zem/any.h"
#include "zem/parser.h"
#include "zem/varset.h"

using namespace qibtest;

namespace {

std::string handles(const char* method, const char* sig, ...) {
    va_list ap;
    va_start(ap, sig);
    JNIEnv* e = env();
    jclass c = e->FindClass("qibtest/ScriptHandles");
    EXPECT_NE(c, nullptr);
    jmethodID m = c ? e->GetStaticMethodID(c, method, sig) : NULL;
    EXPECT_NE(m, nullptr) << method;
    jobject out = m ? e->CallStaticObjectMethodV(c, m, ap) : NULL;
    va_end(ap);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        e->ExceptionClear();
        ADD_FAILURE() << method << " threw";
    }
    if (c) e->DeleteLocalRef(c);
    return take(out);
}

// Counts its live instances; "fresh" is a new one and "live" the count, for scripts to read.
class Probe : public Translatable {
public:
    Probe() { live++; }
    ~Probe() override { live--; }
    int getField(Parser* p, Any** result, const char* name) const override {
        if (strcmp(name, "fresh") == 0 || strcmp(name, "live") == 0) {
            *result = strcmp(name, "fresh") == 0 ? Any::newReference(new Probe()) : new Any(live.load());
            return 0;
        }
        return Translatable::getField(p, result, name);
    }
    static std::atomic<int> live;
};
std::atomic<int> Probe::live(0);

}  // namespace

// Threads share a root scope, one writing a ring into a global map over and over, while another
// closes parsers after an expression or child variable sets after a run: no close reads the map
// while the run changes it.
TEST(ScriptHandles, ClosesRacingRunsOnASharedRootReadNothingFreed) {
    struct Row {
        const char* name;
        bool childScopes;
    };
    const Row rows[] = {{"parser closed after an expression", false}, {"child variable set closed", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(handles("closesRacingRuns", "(ZJ)Ljava/lang/String;", (jboolean)r.childScopes, (jlong)1500),
                  "closed");
    }
}

// Two threads each put one root's map into another root's map, in opposite directions: each
// put uses both heaps, and neither thread waits for ever on the other.
TEST(ScriptHandles, PutsAcrossTwoHeapsBothWaysEnd) {
    EXPECT_EQ(handles("crossHeapPuts", "(JJ)Ljava/lang/String;", (jlong)1000, (jlong)testwait::ms(10000)), "done");
}

// A map of one root's heap, given by Java to another root: runs on the second change it while
// closes on the first collect, and neither reads what the other frees.
TEST(ScriptHandles, AValueGivenToAnotherRootIsLeftByTheFirst) {
    EXPECT_EQ(handles("valueOfAnotherHeapRaces", "(J)Ljava/lang/String;", (jlong)1500), "closed");
}

// Ten thousand runs, each leaving a ring Java then takes part in: the rings alive stay few, and
// none is left once the scope is closed.
TEST(ScriptHandles, RingsJavaSawStayFewOverManyRuns) {
    const char* rows[] = {"getVariable", "isDefined", "array", "map", "result"};
    for (const char* how : rows) {
        SCOPED_TRACE(how);
        ObjRef* root = Parser::buildRootVarSet();
        static_cast<AbstractVarSet*>(root->getTarget())->define("probe", Any::newReference(new Probe()));
        long long key = openKeyed(root, NATIVE_CVARSET, freeHandleRef);
        jobject vs = make("com/drel/qibrane/zem/CVariableSet", "(J)V", (jlong)key);
        ASSERT_NE(vs, nullptr);
        jstring name = env()->NewStringUTF(how);
        EXPECT_EQ(handles("ringsStayFew", "(Lcom/drel/qibrane/zem/CVariableSet;Ljava/lang/String;I)Ljava/lang/String;",
                          vs, name, (jint)10000),
                  "most few");
        env()->DeleteLocalRef(name);
        closeKeyed(key, NATIVE_CVARSET);
        env()->DeleteLocalRef(vs);
        EXPECT_EQ(Probe::live.load(), 0);
    }
}

// A map a script wrote containers into, handed to another Java thread that sets and clears its
// entries while the first runs scripts that make rings: the first thread's parsers never read it
// again, whether its later scripts run in fresh scopes or in the one the map was dropped from.
TEST(ScriptHandles, AMapHandedToAnotherThreadIsLeftToIt) {
    struct Row {
        const char* name;
        bool sameScope;
    };
    const Row rows[] = {{"fresh scopes", false}, {"the same scope", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(
            handles("handOver", "(IJZ)Ljava/lang/String;", (jint)2000, (jlong)1500, (jboolean)r.sameScope),
            "ok value='null' output=''");
    }
}

// A map of 3,000 entries closed while another thread writes it as JSON: the text is whole (or
// none, when the close came first) and the map goes after it.
TEST(ScriptHandles, AMapClosedDuringToJSONOutlivesIt) {
    EXPECT_EQ(handles("closeDuringToJSON", "(I)Ljava/lang/String;", (jint)10), "whole or none");
}

// A parser closed while another thread runs its script: the run ends whole, the parser goes after.
TEST(ScriptHandles, AParserClosedDuringItsRunOutlivesIt) {
    EXPECT_EQ(handles("closeDuringRun", "(I)Ljava/lang/String;", (jint)20), "runs whole");
}

// Each kind of handle closed twice, a new one of its kind made between: the second close leaves the
// new one alone.
TEST(ScriptHandles, ASecondCloseLeavesANewHandleAlone) {
    EXPECT_EQ(handles("closeTwice", "()Ljava/lang/String;"),
              "map={ \"x\" : 1 }/null array=1/0 any=two/false zemmap=1/0 parser=ok value=5 output=''/true");
}

// A map Java made, or one a script made and Java took out of the scope, is handed to a second Java
// thread that empties and refills it, and the scope holding it is then released: by its close, or
// by closing the parser that still held it. The release never reads the map again.
TEST(ScriptHandles, ReleasesLeaveAMapHandedToAnotherThreadToIt) {
    struct Row {
        const char* name;
        bool scriptMade;
        bool closeParserLast;
    };
    const Row rows[] = {
        {"Java's map, scope closed", false, false},
        {"Java's map, parser closed last", false, true},
        {"script's map taken out, scope closed", true, false},
        {"script's map taken out, parser closed last", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(handles("closeAfterHandOver", "(IZZ)Ljava/lang/String;", (jint)10, (jboolean)r.scriptMade,
                          (jboolean)r.closeParserLast),
                  "released");
    }
}

// A variable set closed while another thread calls each of its natives: every call ends whole or
// finds the set closed, and the set goes after the last of them.
TEST(ScriptHandles, AVariableSetClosedDuringACallOutlivesIt) {
    const char* natives[] = {"isDefined",   "defineVariable", "defineVariableValue", "setVariable",
                             "getVariable", "unsetVariable",  "getSubSet",           "setSubSet",
                             "defineSubSet", "getLocalVariables", "clear"};
    for (const char* n : natives) {
        SCOPED_TRACE(n);
        jstring name = env()->NewStringUTF(n);
        EXPECT_EQ(handles("closeDuringVariableSetCall", "(Ljava/lang/String;I)Ljava/lang/String;", name, (jint)6),
                  "safe");
        env()->DeleteLocalRef(name);
    }
}

// A variable set and an object reference closed twice, a new one made between: the second close
// leaves the new one alone.
TEST(ScriptHandles, ASecondCloseOfAVariableSetOrReferenceLeavesTheNewOneAlone) {
    EXPECT_EQ(handles("closeVariableSetTwice", "()Ljava/lang/String;"), "2/null/false");
    JNIEnv* e = env();
    long long first = openKeyed(new ObjRef(new Attributes()), NATIVE_COBJREF, freeHandleRef);
    jobject ref = make("com/drel/qibrane/zem/CObjRef", "(J)V", (jlong)first);
    ASSERT_NE(ref, nullptr);
    jclass c = e->GetObjectClass(ref);
    jmethodID close = e->GetMethodID(c, "close", "(J)V");
    jfieldID ptr = e->GetFieldID(c, "_nativePtr", "J");
    ASSERT_NE(close, nullptr);
    e->CallVoidMethod(ref, close, (jlong)first);
    EXPECT_FALSE(e->ExceptionCheck());
    EXPECT_EQ(e->GetLongField(ref, ptr), 0);
    Attributes* kept = new Attributes();
    long long second = openKeyed(new ObjRef(kept), NATIVE_COBJREF, freeHandleRef);
    jobject other = make("com/drel/qibrane/zem/CObjRef", "(J)V", (jlong)second);
    e->SetLongField(ref, ptr, (jlong)first);
    e->CallVoidMethod(ref, close, (jlong)first);
    EXPECT_FALSE(e->ExceptionCheck());
    Any* out = nullptr;
    EXPECT_EQ(zemToCObject(e, other, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getRefTarget(), kept);
    delete out;
    EXPECT_EQ(zemToCObject(e, ref, &out), -1);
    e->CallVoidMethod(other, close, (jlong)second);
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(other);
    e->DeleteLocalRef(ref);
    e->DeleteLocalRef(c);
}

// Zem values two Java threads reach at once, runs on one and host calls on the other: a map two
// roots share read through its handle, a root used as another's subset changed, an MTS string
// defined, a scriptlet whose Java method runs a script of its own, and a variable read while the
// script waits in a Java method. Every use takes the one lock, and a run lets it go while it is
// in Java, so nothing is read freed, no thread waits for good and the read returns at once.
TEST(ScriptHandles, ValuesTwoThreadsReachAtOnceStayWholeAndNeverWaitForJava) {
    const char* rows[] = {"map two roots share", "subset scope", "mts define", "scriptlet calling java",
                          "read while a script waits in java", "read while a java method's exception is told"};
    for (const char* how : rows) {
        SCOPED_TRACE(how);
        jstring name = env()->NewStringUTF(how);
        EXPECT_EQ(handles("sharedAcrossThreads", "(Ljava/lang/String;JJ)Ljava/lang/String;", name, (jlong)1500,
                          (jlong)testwait::ms(10000)),
                  "ok");
        env()->DeleteLocalRef(name);
    }
}

// A hundred thousand runs, taking turns on two roots, each writing a ring into a map both share:
// the rings alive stay few, and none is left once the roots are closed.
TEST(ScriptHandles, RingsInAMapTwoRootsShareStayFewOverManyRuns) {
    ObjRef* root = Parser::buildRootVarSet();
    static_cast<AbstractVarSet*>(root->getTarget())->define("probe", Any::newReference(new Probe()));
    long long key = openKeyed(root, NATIVE_CVARSET, freeHandleRef);
    jobject vs = make("com/drel/qibrane/zem/CVariableSet", "(J)V", (jlong)key);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(handles("sharedRingsStayFew", "(Lcom/drel/qibrane/zem/CVariableSet;I)Ljava/lang/String;", vs,
                      (jint)100000),
              "most few");
    closeKeyed(key, NATIVE_CVARSET);
    env()->DeleteLocalRef(vs);
    EXPECT_EQ(Probe::live.load(), 0);
}

// A map or array is written out while a Java object in it is asked for its text, with zem's lock
// let go of; the Java code empties the map meanwhile. The walk reads nothing freed.
TEST(ScriptHandles, AWalkOverAMapAJavaObjectEmptiesReadsNothingFreed) {
    for (const char* how : {"map", "array"}) {
        SCOPED_TRACE(how);
        jstring name = env()->NewStringUTF(how);
        EXPECT_EQ(handles("mapEmptiedWhileItsJavaObjectIsTold", "(Ljava/lang/String;)Ljava/lang/String;", name),
                  "ended");
        env()->DeleteLocalRef(name);
    }
}

// Two scripts whose Java methods each run the other's parser: one nested run is refused (Java gets
// an IllegalStateException) and the other runs after, instead of both threads waiting for good.
TEST(ScriptHandles, ParsersWhoseRunsEachRunTheOtherDoNotWaitForGood) {
    EXPECT_EQ(handles("parsersRunningEachOther", "(J)Ljava/lang/String;", (jlong)testwait::ms(10000)),
              "refused 1 ran 1");
}
