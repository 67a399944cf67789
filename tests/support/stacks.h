// Every thread's stack of a child process a test gives up on, printed before the child is killed, so
// that a hang seen once in CI can be understood from its log.
#ifndef QIB_TESTS_SUPPORT_STACKS_H
#define QIB_TESTS_SUPPORT_STACKS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace teststacks {

// The longest one process's stacks may take: the debugger reads a sanitized build's symbols slowly.
const int kDebuggerMs = 60000;
// Children of the child shown besides it (a watchdog's working child, a daemon's helpers).
const int kMostChildren = 4;

namespace detail {

inline long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline std::string debugger() {
    const char* path = getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        std::string candidate = all.substr(at, end - at) + "/gdb";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char path[64], text[512];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE* f = fopen(path, "re");
        if (!f) continue;
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = 0;
        const char* close = strrchr(text, ')');
        char state = 0;
        int ppid = 0;
        if (close && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back((pid_t)pid);
        if ((int)out.size() >= kMostChildren) break;
    }
    closedir(d);
    return out;
}

// Without a debugger: each thread's name, state and the kernel function it waits in.
inline void printThreadStates(pid_t pid) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", (int)pid);
    DIR* d = opendir(dir);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string(dir) + "/" + e->d_name;
        auto firstLine = [&](const char* name, char* out, int size) {
            out[0] = 0;
            if (FILE* f = fopen((base + name).c_str(), "re")) {
                if (!fgets(out, size, f)) out[0] = 0;
                fclose(f);
            }
            out[strcspn(out, "\n")] = 0;
        };
        char comm[64], wchan[128], stat[512];
        firstLine("/comm", comm, sizeof comm);
        firstLine("/wchan", wchan, sizeof wchan);
        firstLine("/stat", stat, sizeof stat);
        const char* close = strrchr(stat, ')');
        fprintf(stderr, "  thread %s (%s) state %c waits in %s\n", e->d_name, comm, close ? close[2] : '?',
                wchan[0] ? wchan : "-");
    }
    closedir(d);
}

inline void printOne(pid_t pid, const std::string& gdb) {
    fprintf(stderr, "=== stacks of process %d ===\n", (int)pid);
    fflush(stderr);
    if (gdb.empty()) {
        fprintf(stderr, "(no gdb on the PATH: thread states only)\n");
        printThreadStates(pid);
        return;
    }
    std::string pidText = std::to_string(pid);
    std::vector<std::string> args = {gdb, "-nx", "-q", "-batch", "-p", pidText, "-ex", "thread apply all bt"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t g = fork();
    if (g == 0) {
        dup2(2, 1);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (g < 0) return;
    long long end = nowMs() + kDebuggerMs;
    int st = 0;
    while (waitpid(g, &st, WNOHANG) == 0) {
        if (nowMs() > end) {
            fprintf(stderr, "(gdb took more than %d ms; stopped)\n", kDebuggerMs);
            kill(g, SIGKILL);
            waitpid(g, &st, 0);
            break;
        }
        usleep(50000);
    }
    fflush(stderr);
}

}  // namespace detail

// Prints why, then every thread's stack of pid and of its first children, each bounded in time.
// The caller kills pid afterwards; pid must still be its child (not reaped).
inline void print(pid_t pid, const std::string& why) {
    if (pid <= 0) return;
    fprintf(stderr, "=== giving up on process %d: %s ===\n", (int)pid, why.c_str());
    std::string gdb = detail::debugger();
    detail::printOne(pid, gdb);
    for (pid_t c : detail::childrenOf(pid)) detail::printOne(c, gdb);
    fprintf(stderr, "=== end of stacks of process %d ===\n", (int)pid);
    fflush(stderr);
}

}  // namespace teststacks

#endif
