// Scripts driven from Java: a ten-operation expression run 100 000 times through the
// Parser.executeExpression native, and 1 000 000 CAnyMap set/get pairs, beside the same expression
// run 100 000 times by the core parser directly. Times are the median of three runs; the goal is a
// Java run at most twice the core-only time.
#include <jni.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/java_bench.h"
#include "zem/any.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

const int kRuns = 100000;
const int kPairs = 1000000;
// Ten operators; with x = 3 the value is 3, as operators of one level group from the right.
const char* const kExpression = "x * 2 + 3 - x / 3 + (x % 2) * 5 - 4 + x - 7";

JNIEnv* env = NULL;

// The expression through the core parser alone: the sum of its values, -1 on a failure.
long long coreRuns() {
    ObjRef* root = Parser::buildRootVarSet();
    Any* x = new Any(3);
    if (!((VarSet*)root->getTarget())->define("x", x)) delete x;
    Parser p("bench", kExpression, root, 1, 1, false);
    long long sum = p.parse() ? 0 : -1;
    for (int i = 0; sum >= 0 && i < kRuns; i++) {
        Any* v = NULL;
        if (!p.executeExpression(NULL, root, &v) || v == NULL || v->getType() != ANY_INT32) {
            sum = -1;
        } else {
            sum += v->getInt32();
        }
        delete v;
    }
    delete root;
    return sum;
}

}  // namespace

int main() {
    if (!startBenchVm(&env, NULL)) {
        fprintf(stderr, "java_script_bench: no Java VM\n");
        return 1;
    }
    jclass engine = env->FindClass("qibtest/ScriptEngine");
    jmethodID expressionRuns =
        engine ? env->GetStaticMethodID(engine, "expressionRuns", "(Ljava/lang/String;I)J") : NULL;
    jmethodID mapPairs = engine ? env->GetStaticMethodID(engine, "mapPairs", "(I)J") : NULL;
    if (expressionRuns == NULL || mapPairs == NULL) {
        fprintf(stderr, "java_script_bench: qibtest.ScriptEngine is missing\n");
        return 1;
    }
    jstring code = env->NewStringUTF(kExpression);
    const long long expected = 3LL * kRuns;
    const long long expectedPairs = (long long)kPairs * (kPairs - 1) / 2;

    std::vector<double> core, java, pairs;
    // A first round of each warms the VM and the caches; it is not counted.
    for (int round = 0; round < 4; round++) {
        double t = now();
        long long c = coreRuns();
        double tc = now() - t;
        t = now();
        long long j = env->CallStaticLongMethod(engine, expressionRuns, code, (jint)kRuns);
        double tj = now() - t;
        t = now();
        long long m = env->CallStaticLongMethod(engine, mapPairs, (jint)kPairs);
        double tm = now() - t;
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            return 1;
        }
        if (c != expected || j != expected || m != expectedPairs) {
            fprintf(stderr, "java_script_bench: wrong results (core %lld, java %lld, map %lld)\n", c, j, m);
            return 1;
        }
        if (round == 0) continue;
        core.push_back(tc);
        java.push_back(tj);
        pairs.push_back(tm);
    }
    double c = median(core), j = median(java), m = median(pairs);
    printf("expression \"%s\", %d runs (median of 3):\n", kExpression, kRuns);
    printf("  core parser          %8.1f ms  %10.0f runs/s\n", c * 1000, kRuns / c);
    printf("  Java executeExpression %6.1f ms  %10.0f runs/s\n", j * 1000, kRuns / j);
    printf("  Java / core          %8.2f  (goal: at most 2.00)\n", j / c);
    printf("CAnyMap set/get, %d pairs (median of 3):\n", kPairs);
    printf("  Java                 %8.1f ms  %10.0f pairs/s\n", m * 1000, kPairs / m);
    return 0;
}
