// Script values and parsers that Java threads hand on or close under each other, driven from Java by
// qibtest.ScriptHandles. The sanitizer build reports any read of a freed map or parser.
#include <gtest/gtest.h>
#include <stdarg.h>

#include <string>

#include "java/tests/jvm_env.h"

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

}  // namespace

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
