// What the Java benches share: a monotonic clock, the median of runs, and the Java VM of a bench
// process (the bench class path, the library under test, the library started as an application
// would).
#ifndef QIB_BENCH_JAVA_BENCH_H
#define QIB_BENCH_JAVA_BENCH_H

#include <jni.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

// Seconds on the monotonic clock.
inline double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The middle value of runs (the upper one of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Creates the VM into *env and runs QibLibrary.start. False when either fails; a Java exception is
// described, and with who set the failure is also named on stderr.
inline bool startBenchVm(JNIEnv** env, const char* who) {
    std::string cp = std::string("-Djava.class.path=") + QIB_BENCH_CLASSPATH;
    std::string lib = std::string("-Dqib.java.library=") + QIB_BENCH_JAVA_LIBRARY;
    // The heap's pages are touched as the VM starts, as in a VM that has run for a while. Without it
    // the timed loops pay the VM's start: a fresh heap grows its young space instead of collecting
    // it, so nearly every page the objects of a loop land on faults in for the first time there.
    JavaVMOption options[3];
    options[0].optionString = (char*)cp.c_str();
    options[1].optionString = (char*)lib.c_str();
    options[2].optionString = (char*)"-XX:+AlwaysPreTouch";
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 3;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = NULL;
    if (JNI_CreateJavaVM(&vm, (void**)env, &args) != JNI_OK) {
        if (who) fprintf(stderr, "%s: no Java VM\n", who);
        return false;
    }
    JNIEnv* e = *env;
    jclass c = e->FindClass("com/drel/qibrane/QibLibrary");
    jmethodID start = c ? e->GetStaticMethodID(c, "start", "()V") : NULL;
    if (start) e->CallStaticVoidMethod(c, start);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        if (who) fprintf(stderr, "%s: Java exception from QibLibrary.start\n", who);
        return false;
    }
    return start != NULL;
}

#endif
