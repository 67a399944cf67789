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
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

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

// The whole processors a control group's CPU quota gives (quota over period, at least 1), or 0 when
// the file at path sets none: cgroup v2's cpu.max ("max 100000" when unlimited), or v1's
// cfs_quota_us (-1 when unlimited) with the period at periodPath.
inline long quotaProcessors(const char* path, const char* periodPath = nullptr) {
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char quota[32] = "";
    long long period = 0;
    int got = fscanf(f, "%31s %lld", quota, &period);
    fclose(f);
    if (periodPath) {
        FILE* p = fopen(periodPath, "re");
        got = p && fscanf(p, "%lld", &period) == 1 ? 2 : 0;
        if (p) fclose(p);
    }
    long long q = atoll(quota);
    if (got < 2 || q <= 0 || period <= 0) return 0;
    return std::max(1LL, q / period);
}

// The least whole processors the quotas of this process's control groups give, its own group's
// and those above it (0: none). A container's quota does not show in the machine's load, whose
// runnable tasks leave out those a quota holds back.
inline long cgroupProcessors() {
    long best = 0;
    auto take = [&](long n) {
        if (n > 0 && (best == 0 || n < best)) best = n;
    };
    take(quotaProcessors("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
    char line[4096];
    FILE* f = fopen("/proc/self/cgroup", "re");
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "0::", 3) != 0) continue;
        std::string group(line + 3);
        while (!group.empty() && (group.back() == '\n' || group.back() == '/')) group.pop_back();
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            for (std::string g = group;; g.resize(g.rfind('/'))) {
                take(quotaProcessors((mount + g + "/cpu.max").c_str()));
                if (g.find('/') == std::string::npos) break;
            }
        }
    }
    if (f) fclose(f);
    return best;
}

// The processors this process may run on: a run held to some of the machine's (taskset) shares
// those, and the machine's runnable tasks are its competition; a control group's quota gives fewer.
// Tasks held to other processors count too: the stretch errs long, within kLoadCap, never short.
inline long processors() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cpus = std::min(cpus, (long)CPU_COUNT(&set));
    static const long quota = cgroupProcessors();
    if (quota > 0) cpus = std::min(cpus, quota);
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

// base stretched as far as any wait is, whatever the load now: for a wait that only bounds a failure
// in a run long enough for the load to rise after it began.
inline int most(int base) {
    double v = base * kBuildFactor * kLoadCap;
    return v > 2e9 ? 2000000000 : (int)v;
}

// How far past its baseline times a time under test may go whatever the baseline, on a quiet machine:
// the hand-overs between processes, not the work itself. A loaded machine stretches it like a wait.
const int kBaselineSlackMs = 1000;

// The bound of a time that is itself under test (how much slower a bystander's work gets beside an
// attack): times the same work's time the test measured a moment before (baselineMs, with the load
// factor loadThen read as it began), more when the load rose since, plus the slack stretched; never
// over base, the idle bound, stretched. A loaded machine stretches the baseline too, so a slow-down
// the attack causes still shows: on a quiet machine one of a second or more, or by more than times on
// work that takes a quarter of a second.
inline long long fromBaseline(long long baselineMs, double loadThen, int base, double times) {
    double v = ms(kBaselineSlackMs) +
               times * (double)baselineMs * std::max(1.0, loadFactor() / std::max(1.0, loadThen));
    return (long long)std::min((double)ms(base), v);
}

}  // namespace testwait

#endif
