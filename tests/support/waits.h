// Bounds of the tests' waits for work: a login, a peer, a daemon's start, a paced transfer.
//
// A wait gives its base, the bound on an idle machine in a plain build, and gets it stretched for
// what the machine is now: twice under the sanitizers, whose password checks and starts are several
// times slower, and by the processors' load (the queue of runnable tasks, or the last minute's
// average when that is longer, per processor) when there are more runnable tasks than processors.
// The factor is read when the wait begins and is capped, so that a wait that never ends still ends
// within the ctest limit (cmake/qib.cmake multiplies each test's limit by the same cap).
//
// Only waits for work are stretched. A bound that checks a product time-out (that an answer comes
// before the product's own deadline, or that nothing comes within it) stays as it is, said so where
// it is written.
#ifndef QIB_TESTS_SUPPORT_WAITS_H
#define QIB_TESTS_SUPPORT_WAITS_H

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

namespace testwait {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double kBuildFactor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const double kBuildFactor = 2;
#else
const double kBuildFactor = 1;
#endif
#else
const double kBuildFactor = 1;
#endif

// The most the load stretches a wait; cmake/qib.cmake's QIB_TEST_WAIT_CAP is kBuildFactor times it.
const double kLoadCap = 4;

// Runnable tasks per processor now (at least 1, at most kLoadCap): the larger of the queue this
// moment and the last minute's average, since a load that just rose shows in the queue first.
inline double loadFactor() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) cpus = 1;
    double avg = 0;
    int running = 0, total = 0;
    FILE* f = fopen("/proc/loadavg", "re");
    if (!f) return 1;
    int got = fscanf(f, "%lf %*f %*f %d/%d", &avg, &running, &total);
    fclose(f);
    if (got < 1) return 1;
    double load = std::max(avg, got >= 2 ? (double)running : 0.0);
    return std::min(kLoadCap, std::max(1.0, load / (double)cpus));
}

// The factor a wait that begins now is stretched by.
inline double factor() { return kBuildFactor * loadFactor(); }

// base milliseconds stretched for this build and the machine's load now.
inline int ms(int base) {
    double v = base * factor();
    return v > 2e9 ? 2000000000 : (int)v;
}

}  // namespace testwait

#endif
