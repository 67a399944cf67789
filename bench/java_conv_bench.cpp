// Speed of the Java binding's conversions in a VM of our own: a 100-entry core map to Java and back,
// and a 20-field object by the reflective codec, next to Java serialization of the same object.
#include <jni.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include "bench/java_bench.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "java/jconvert.h"
#include "runtime/message.h"
#include "zem/any.h"

namespace {

// Holds the one JNI environment that the helpers below share. main sets it through startBenchVm
// before any of them runs, and it belongs to the thread that created the VM, so the whole bench
// stays on that thread. main first proves that each conversion gives back an equal value, then
// times it through rate, and prints the table only once all three rates are known.
JNIEnv* env = NULL;

// Describing the exception also clears it, so JNI calls may be made again after this returns true.
// It has to run before the next ordinary JNI call, which must not be made while an exception is
// pending.
bool failed(const char* what) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    fprintf(stderr, "java_conv_bench: Java exception from %s\n", what);
    return true;
}

jclass benchClass() { return env->FindClass("qibtest/ConvBench"); }

// The arguments after sig must match it, as nothing checks them here. A missing class or method
// gives NULL with the Java exception still pending, for the caller to pick up with failed. The
// result is a local reference that the caller owns.
jobject callStatic(const char* method, const char* sig, ...) {
    jclass c = benchClass();
    jmethodID m = c ? env->GetStaticMethodID(c, method, sig) : NULL;
    jobject out = NULL;
    if (m != NULL) {
        va_list ap;
        va_start(ap, sig);
        out = env->CallStaticObjectMethodV(c, m, ap);
        va_end(ap);
    }
    if (c) env->DeleteLocalRef(c);
    return out;
}

// Runs step in batches for two seconds of warm-up, so the VM has compiled what it runs, then for eight
// windows of a quarter second; operations per second of the best window, which a busy machine
// disturbs least.
template <class Step>
double rate(Step step, int batch) {
    // The clock is read only between batches, so its cost is spread over batch operations. A step
    // that fails ends the run at once with -1, which no real rate can be.
    double t0 = now();
    while (now() - t0 < 2.0)
        if (!step(batch)) return -1;
    double best = 0;
    for (int w = 0; w < 8; w++) {
        double start = now();
        long long n = 0;
        double t;
        do {
            if (!step(batch)) return -1;
            n += batch;
            t = now() - start;
        } while (t < 0.25);
        // The last batch may overrun the quarter second, so the division uses the time really
        // taken: 260 batches of 20 in 0.26 s count as 5200 / 0.26 = 20000 per second.
        if (n / t > best) best = n / t;
    }
    return best;
}

// One hundred entries of mixed kinds: integers, strings, reals and flags.
void fillMap(Attributes& a) {
    // The remainder picks the kind, 25 entries of each: 4 stores the integer 4000, 1 the string
    // "value of attribute1", 2 the real 2 / 7.0.
    for (int i = 0; i < 100; i++) {
        std::string name = "attribute" + std::to_string(i);
        switch (i % 4) {
            case 0:
                a.setAttribute(name.c_str(), i * 1000);
                break;
            case 1:
                a.setAttribute(name.c_str(), ("value of " + name).c_str());
                break;
            case 2:
                a.setAttribute(name.c_str(), i / 7.0);
                break;
            default:
                a.setAttribute(name.c_str(), i % 2 == 0);
                break;
        }
    }
}

bool mapRoundTrip(Attributes& core, bool check) {
    // main never returns to Java, so local references would pile up over the timed loops; the
    // frame drops those of one trip together. The core copy in back is not a Java object and needs
    // its own delete.
    if (env->PushLocalFrame(16) != JNI_OK) return false;
    jobject j = makeAttributes(env, &core);
    Attributes* back = j ? unmakeAttributes(env, j) : NULL;
    bool ok = back != NULL && (!check || *back == core);
    delete back;
    env->PopLocalFrame(NULL);
    return ok;
}

// Encodes obj into a message and decodes it from there.
bool objectRoundTrip(jobject obj, jobject* copy) {
    Message m(0);
    int id = 0;
    if (__complexToCObject(&id, &m, env, obj) != 0) return false;
    // The same message is first written, then read, so the switch must stand between encoding and
    // decoding.
    m.switchToRead();
    jobject out = NULL;
    if (__complexToJavaObject(NULL, &m, env, &out) != 0 || out == NULL) return false;
    // With copy set, the local reference passes to the caller; without it, it is dropped here so
    // that timed loops do not collect them.
    if (copy)
        *copy = out;
    else
        env->DeleteLocalRef(out);
    return true;
}

}  // namespace

int main() {
    if (!startBenchVm(&env, "java_conv_bench")) return 1;
    Directory::init();

    Attributes core;
    fillMap(core);
    if (!mapRoundTrip(core, true)) {
        fprintf(stderr, "java_conv_bench: the map does not come back equal\n");
        return 1;
    }
    double mapRate = rate(
        [&](int n) {
            for (int i = 0; i < n; i++)
                if (!mapRoundTrip(core, false)) return false;
            return true;
        },
        20);

    jclass c = benchClass();
    env->CallStaticVoidMethod(c, env->GetStaticMethodID(c, "register", "()V"));
    if (failed("ConvBench.register")) return 1;
    jobject obj = callStatic("twenty", "()Ljava/lang/Object;");
    if (failed("ConvBench.twenty") || obj == NULL) return 1;
    jmethodID same = env->GetStaticMethodID(c, "same", "(Ljava/lang/Object;Ljava/lang/Object;)Z");
    jmethodID size = env->GetStaticMethodID(c, "serializedSize", "(Ljava/lang/Object;)I");
    jmethodID trips =
        env->GetStaticMethodID(c, "serialRoundTrips", "(Ljava/lang/Object;I)Ljava/lang/Object;");

    jobject copy = NULL;
    if (!objectRoundTrip(obj, &copy) || !env->CallStaticBooleanMethod(c, same, obj, copy)) {
        fprintf(stderr, "java_conv_bench: the object does not come back equal by the reflective codec\n");
        return 1;
    }
    env->DeleteLocalRef(copy);
    copy = env->CallStaticObjectMethod(c, trips, obj, (jint)1);
    // failed comes first, so same is not called with an exception pending.
    if (failed("ConvBench.serialRoundTrips") || !env->CallStaticBooleanMethod(c, same, obj, copy)) {
        fprintf(stderr, "java_conv_bench: the object does not come back equal by Java serialization\n");
        return 1;
    }
    env->DeleteLocalRef(copy);
    int serialBytes = env->CallStaticIntMethod(c, size, obj);
    Any* item = NULL;
    // This extra encoding only supplies the byte count shown in the table and is not timed.
    if (_complexToCObject(env, obj, &item, NULL) != 0 || item == NULL) return 1;
    size_t ourBytes = item->getOpaqueLength();
    delete item;
    if (failed("ConvBench.serializedSize")) return 1;

    double ourRate = rate(
        [&](int n) {
            for (int i = 0; i < n; i++)
                if (!objectRoundTrip(obj, NULL)) return false;
            return true;
        },
        50);
    double serialRate = rate(
        [&](int n) {
            // One call into Java is given the whole batch, while the reflective loop above makes
            // its trips one by one from C++.
            jobject last = env->CallStaticObjectMethod(c, trips, obj, (jint)n);
            if (failed("ConvBench.serialRoundTrips")) return false;
            env->DeleteLocalRef(last);
            return true;
        },
        50);
    // Testing for -1 here keeps a failed run out of the table and the ratio.
    if (mapRate < 0 || ourRate < 0 || serialRate < 0) {
        fprintf(stderr, "java_conv_bench: a conversion failed while timed\n");
        return 1;
    }

    printf("%-44s %-34s %12s\n", "conversion", "work", "ops/s");
    printf("%-44s %-34s %12.0f\n", "core map to Java and back", "100 entries", mapRate);
    std::string work = "20 fields, " + std::to_string(ourBytes) + " bytes";
    printf("%-44s %-34s %12.0f\n", "object: reflective codec round trip", work.c_str(), ourRate);
    work = "20 fields, " + std::to_string(serialBytes) + " bytes";
    printf("%-44s %-34s %12.0f\n", "object: Java serialization round trip", work.c_str(), serialRate);
    // Equal rates count as holding: 30000 against 20000 prints 1.50x and holds. A missed goal is
    // only printed; the exit status stays 0.
    printf("reflective / serialization: %.2fx; goal (reflective at least as fast): %s\n",
           ourRate / serialRate, ourRate >= serialRate ? "holds" : "NOT met");
    return 0;
}
