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

#include <sched.h>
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

// The processors this process may run on: a run held to some of the machine's (taskset) shares
// those, and the machine's runnable tasks are its competition.
inline long processors() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cpus = std::min(cpus, (long)CPU_COUNT(&set));
    return cpus < 1 ? 1 : cpus;
}

// Runnable tasks per processor now (at least 1, at most kLoadCap): the larger of the queue this
// moment and the last minute's average, since a load that just rose shows in the queue first.
inline double loadFactor() {
    long cpus = processors();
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

// How far past its baseline times a time under test may go whatever the baseline: the hand-overs
// between processes a loaded machine delays, not the work itself.
const int kBaselineSlackMs = 1000;

// The bound of a time that is itself under test (how much slower a bystander's work gets beside an
// attack): times the same work's time the test measured a moment before (baselineMs, with the load
// factor loadThen read as it began), more when the load rose since, plus a slack for the build; never
// over base, the idle bound, stretched. A loaded machine stretches the baseline too, so a slow-down
// the attack causes still shows: one of a second or more, or by more than times on work that takes a
// quarter of a second.
inline long long fromBaseline(long long baselineMs, double loadThen, int base, double times) {
    double v = kBuildFactor * kBaselineSlackMs +
               times * (double)baselineMs * std::max(1.0, loadFactor() / std::max(1.0, loadThen));
    return (long long)std::min((double)ms(base), v);
}

}  // namespace testwait

#endif
