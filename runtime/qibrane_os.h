// The C-style OS layer every other part uses instead of calling the system directly.
#ifndef QIB_RUNTIME_QIBRANE_OS_H
#define QIB_RUNTIME_QIBRANE_OS_H

#include <dirent.h>
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// Set once shutdown handlers have run; assertions go silent and CondBlock destructors do nothing.
extern bool _shutdown;
// Assertion failures end the process with exit code 55.
extern bool _qibrane_assert_enabled;
// A Java virtual machine runs in this process; set by the Java host.
extern bool _qibrane_java_loaded;

class ShutdownHandler {
public:
    virtual ~ShutdownHandler() {}
    // Called on the signal thread (SIGTERM) or by whoever fires the list, newest handler first.
    virtual void onShutdown() = 0;
};

void s_addShutdownHandler(ShutdownHandler* h);
void s_fireShutdownHandlers();

// Logs "|||== assertion failure: ..." with a back-trace and returns, unless assertions are enabled.
void _qibrane_assert(const char* expression, const char* file, int line);
void s_dump_stack(const char* title);

// Liveness page: one 2048-byte shared-memory record per install, read by the watchdog parent.
extern char* _perfData;
extern int _lastStat;
// Offsets inside the liveness page.
enum {
    PERF_CHILD_PID = 0,
    PERF_SCHED_STAMP = 8,
    PERF_THREAD_STAMPS = 16,
    PERF_THREAD_COUNTERS = 96,
    PERF_THREAD_NAMES = 176,
    PERF_NAMED_COUNTERS = 376,
    PERF_HELPER_PIDS = 1336,
    PERF_PAGE_SIZE = 2048,
    PERF_MAX_THREADS = 10,
    PERF_MAX_COUNTERS = 40,
    PERF_MAX_HELPERS = 50,
};
// Counters registered by qibrane_init; NULL without a page.
extern int* _stat_evt_timer_fired;
extern int* _stat_evt_fd_fired;
extern int* _stat_evt_count_fired;
extern int* _stat_sigother;
extern int* _stat_sigchld;
extern int* _stat_sig_wrong_thread;
extern int* _stat_children_reaped;
extern int* _stat_thread_pool_threads;
extern int* _stat_tp_queue_remove;
extern int* _stat_tp_queue_add;
extern int* _stat_dthreads_started;
extern int* _stat_dthreads_exited;
extern int* _stat_later_q_removed;
extern int* _stat_later_q_added;
extern int* _stat_np_add;
extern int* _stat_np_remove;
#define QIB_STAT_INC(p) \
    do {                \
        if (p) (*(p))++; \
    } while (0)

// Registers a named counter in the next free slot; NULL without a page.
int* addStat(const char* name);
// Helper-process table; the lock is taken only in the process that owns the page.
void lockPerfPid();
void unlockPerfPid();
void addPerfPid(int pid);
void removePerfPid(int pid);
void killPerfPids();
void zeroPerfPids();

#define qib_assert(e) ((e) ? (void)0 : _qibrane_assert(#e, __FILE__, __LINE__))

#endif
