// Script values and parsers that Java threads hand on or close under each other, driven from Java by
// qibtest.ScriptHandles. The sanitizer build reports any read of a freed map or parser.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "directory/attributes.h"
#include "java/nativeuse.h"
#include "java/tests/jvm_env.h"
#include "java/zemconvert.h"
#include "tests/support/waits.h"
#include "zem/any.h"
#include "zem/cycles.h"
#include "zem/parser.h"
#include "zem/tests/letgo_adversary.h"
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
    // A ring the runs moved to the old generation waits for that generation's collection.
    zemCollectAll();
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

// A script's Java method runs, parses or traces that script's own parser again: each is refused
// (Java gets an IllegalStateException), and the run that called it goes on with its scopes and tree.
// One that opens the Java parser afresh leaves the run its own output.
TEST(ScriptHandles, JavaCannotRunAgainTheParserWhoseRunCalledIt) {
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopened" : "kept");
        EXPECT_EQ(handles("parserRunFromItsOwnRun", "(JZ)Ljava/lang/String;", (jlong)testwait::ms(10000),
                          (jboolean)reopen),
                  "[ 5, 4 ] / [ 5, 4 ]");
    }
}

namespace {

// A root scope made here and handed to Java as a CVariableSet handle.
struct JavaRoot {
    ObjRef* root;
    long long key;
    jobject handle;
    JavaRoot() : root(Parser::buildRootVarSet()) {
        key = openKeyed(root, NATIVE_CVARSET, freeHandleRef);
        handle = make("com/drel/qibrane/zem/CVariableSet", "(J)V", (jlong)key);
    }
    ~JavaRoot() {
        closeKeyed(key, NATIVE_CVARSET);
        env()->DeleteLocalRef(handle);
    }
    VarSet* vars() { return static_cast<VarSet*>(root->getTarget()); }
};

const char* kTwoRoots =
    "(Lcom/drel/qibrane/zem/CVariableSet;Lcom/drel/qibrane/zem/CVariableSet;)Ljava/lang/String;";

}  // namespace

// A run reads a value, lets zem's lock go for a Java object's text, and uses what it read after:
// `o + s` while the text sets s; JSON.stringify and the text of a map two roots share while the text
// runs a script on the other root that replaces its entries (Java objects among them); texts of a
// map of Java objects that the adversary empties or rebuilds at every let-go, waiting a little
// after each change so that the freed objects' Java references are deleted. What the run still
// uses is held or read afresh: no text is made of freed bytes, none reads a Java object as null.
TEST(ScriptHandles, WhatARunReadsAcrossALetGoIsHeldOrReadAfresh) {
    for (const char* how : {"obj + s", "stringify", "text"}) {
        SCOPED_TRACE(how);
        JavaRoot a, b;
        jstring name = env()->NewStringUTF(how);
        EXPECT_EQ(
            handles(
                "letGoRows",
                "(Ljava/lang/String;Lcom/drel/qibrane/zem/CVariableSet;Lcom/drel/qibrane/zem/CVariableSet;I)"
                "Ljava/lang/String;",
                name, a.handle, b.handle, (jint)2000),
            "ok");
        env()->DeleteLocalRef(name);
    }
    {
        SCOPED_TRACE("java objects replaced at the let-go");
        JavaRoot a, b;
        LetGoAdversary adversary(LetGoAdversary::WRECK);
        adversary.pauseAfterEach(2000);
        adversary.addRoot(b.vars(), {"shared"});
        EXPECT_EQ(
            handles(
                "javaObjectsReplacedAtTheLetGo",
                "(Lcom/drel/qibrane/zem/CVariableSet;Lcom/drel/qibrane/zem/CVariableSet;I)Ljava/lang/String;",
                a.handle, b.handle, (jint)100),
            "ok");
        EXPECT_GT(adversary.rounds(), 0);
    }
}

// The binding's scripts with Java objects, run with an adversary at every let-go: first replacing
// every variable of both roots and every value they reach by an equal copy, which must give the
// same texts as without it; then wrecking them, which must read nothing freed.
TEST(ScriptHandles, ScriptsWithJavaObjectsReadNothingALetGoFreed) {
    std::string plain, kept;
    {
        JavaRoot a, b;
        plain = handles("scriptsWithJavaObjects", kTwoRoots, a.handle, b.handle);
    }
    {
        JavaRoot a, b;
        LetGoAdversary adversary(LetGoAdversary::KEEP);
        adversary.addRoot(a.vars());
        adversary.addRoot(b.vars());
        kept = handles("scriptsWithJavaObjects", kTwoRoots, a.handle, b.handle);
        EXPECT_GT(adversary.rounds(), 0);
    }
    EXPECT_EQ(kept, plain);
    EXPECT_EQ(plain.find("null"), std::string::npos) << plain;
    for (unsigned long step = 0; step < 4; step++) {
        JavaRoot a, b;
        LetGoAdversary adversary(LetGoAdversary::WRECK, step);
        adversary.addRoot(a.vars(), {"o", "s", "shared", "arr", "t"});
        adversary.addRoot(b.vars());
        handles("scriptsWithJavaObjects", kTwoRoots, a.handle, b.handle);
    }
}

// Requests each on a fresh root, sharing a map with a long-lived root or using it as their subset,
// each leaving a ring there the next replaces: the rings alive stay few, none once all is closed.
// QIB_LONG_RUNS=1 runs the hundred thousand requests of the report.
TEST(ScriptHandles, RingsRequestRootsLeaveInALongerLivedValueAreFreed) {
    int requests = getenv("QIB_LONG_RUNS") ? 100000 : 5000;
    for (bool subset : {false, true}) {
        SCOPED_TRACE(subset ? "subset" : "shared map");
        {
            JavaRoot cfg;
            cfg.vars()->define("probe", Any::newReference(new Probe()));
            EXPECT_EQ(
                handles("requestRootsLeaveRings", "(Lcom/drel/qibrane/zem/CVariableSet;IZ)Ljava/lang/String;",
                        cfg.handle, (jint)requests, (jboolean)subset),
                "most few");
        }
        EXPECT_EQ(Probe::live.load(), 0);
    }
}
