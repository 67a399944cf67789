#include "runtime/qibrane_os.h"

#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "runtime/log.h"
#include "runtime/sem.h"

bool _shutdown = false;
bool _qibrane_assert_enabled = false;
bool _qibrane_java_loaded = false;

char* _perfData = NULL;
int _lastStat = 0;
int* _stat_evt_timer_fired = NULL;
int* _stat_evt_fd_fired = NULL;
int* _stat_evt_count_fired = NULL;
int* _stat_sigother = NULL;
int* _stat_sigchld = NULL;
int* _stat_sig_wrong_thread = NULL;
int* _stat_children_reaped = NULL;
int* _stat_thread_pool_threads = NULL;
int* _stat_tp_queue_remove = NULL;
int* _stat_tp_queue_add = NULL;
int* _stat_dthreads_started = NULL;
int* _stat_dthreads_exited = NULL;
int* _stat_later_q_removed = NULL;
int* _stat_later_q_added = NULL;
int* _stat_np_add = NULL;
int* _stat_np_remove = NULL;

namespace {
CriticalBlock& perfLock() {
    static CriticalBlock* lock = new CriticalBlock();
    return *lock;
}

int32_t* helperSlots() { return (int32_t*)(_perfData + PERF_HELPER_PIDS); }

bool ownsPage() { return _perfData != NULL && *(int32_t*)(_perfData + PERF_CHILD_PID) == (int32_t)getpid(); }

// Newest first; set up before other threads run.
std::vector<ShutdownHandler*>& shutDownList() {
    static std::vector<ShutdownHandler*>* list = new std::vector<ShutdownHandler*>();
    return *list;
}

void logFrames() {
    void* frames[50];
    int n = backtrace(frames, 50);
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++) log(0, "%s", symbols ? symbols[i] : "?");
    free(symbols);
}
}  // namespace

void s_addShutdownHandler(ShutdownHandler* h) { shutDownList().insert(shutDownList().begin(), h); }

void s_fireShutdownHandlers() {
    _shutdown = true;
    std::vector<ShutdownHandler*> list;
    list.swap(shutDownList());
    for (ShutdownHandler* h : list) h->onShutdown();
}

void _qibrane_assert(const char* expression, const char* file, int line) {
    if (_shutdown) return;
    log(0, "|||== assertion failure: %s, at %s:%d", expression, file, line);
    log(0, "Assertion...");
    logFrames();
    if (_qibrane_assert_enabled) _exit(55);
    if (_qibrane_java_loaded) {
        kill(getpid(), SIGQUIT);
        sleep(2);
    }
}

void s_dump_stack(const char* title) {
    log(0, "%s", title);
    logFrames();
}

int* addStat(const char* name) {
    if (_perfData == NULL || _lastStat >= PERF_MAX_COUNTERS) return NULL;
    char* slot = _perfData + PERF_NAMED_COUNTERS + 24 * _lastStat;
    strncpy(slot, name, 20);
    int* count = (int*)(slot + 20);
    *count = 0;
    _lastStat++;
    return count;
}

void lockPerfPid() {
    if (ownsPage()) perfLock().enter();
}

void unlockPerfPid() {
    if (ownsPage()) perfLock().exit();
}

void addPerfPid(int pid) {
    if (!ownsPage()) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS; i++) {
        if (slots[i] == 0 || slots[i] == -1) {
            slots[i] = pid;
            return;
        }
    }
}

void removePerfPid(int pid) {
    if (!ownsPage()) return;
    CriticalSection g(perfLock());
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS && slots[i] != -1; i++) {
        if (slots[i] == pid) {
            slots[i] = 0;
            return;
        }
    }
}

void killPerfPids() {
    if (_perfData == NULL) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS && slots[i] != -1; i++) {
        if (slots[i] > 0) {
            log(0, "Killing child process %d", slots[i]);
            kill(slots[i], SIGKILL);
        }
    }
}

void zeroPerfPids() {
    if (_perfData == NULL) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS; i++) slots[i] = -1;
}
