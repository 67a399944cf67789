// What a test reads from the QIB_FSLOG of tests/support/killshim.c: whether each rename onto a name was
// followed by an fsync of the directory that holds it, so that a power cut keeps the new file. And a
// way for a unit test to run one of its own cases again under the shim.
#ifndef QIB_TESTS_SUPPORT_FSLOG_H
#define QIB_TESTS_SUPPORT_FSLOG_H

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace fslog {

// The renames of a log onto a name whose last path part is leaf.
struct Renames {
    int count = 0;
    // Targets that no later line syncs the directory of.
    std::vector<std::string> unsynced;
};

// The shim logs an fsync by the descriptor's resolved path.
inline std::string resolvedDir(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char buf[PATH_MAX];
    return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
}

inline Renames renamesOnto(const std::string& log, const std::string& leaf) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Renames r;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].compare(0, 7, "rename ") != 0) continue;
        std::string to = lines[i].substr(lines[i].rfind(' ') + 1);
        size_t slash = to.rfind('/');
        if (to.substr(slash == std::string::npos ? 0 : slash + 1) != leaf) continue;
        r.count++;
        std::string want = "fsync " + resolvedDir(to);
        bool synced = false;
        for (size_t k = i + 1; k < lines.size() && !synced; k++) synced = lines[k] == want;
        if (!synced) r.unsynced.push_back(to);
    }
    return r;
}

#ifdef QIB_KILLSHIM_PRELOAD
// Set in the copy of a test that runShimmed starts.
inline bool inShimmedRun() { return getenv("QIB_FSLOG_RUN") != nullptr; }

// Runs this test binary again for the one test (gtest filter) with the shim preloaded and its log
// going to fsLog; the copy's output goes to fsLog + ".out". The wait status, or -1 when it had to be
// killed after ms.
inline int runShimmed(const std::string& test, const std::string& fsLog, int ms = 60000) {
    std::string preload = QIB_KILLSHIM_PRELOAD;
    while (!preload.empty() && preload[0] == ':') preload.erase(0, 1);
    std::string filter = "--gtest_filter=" + test;
    std::string out = fsLog + ".out";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("QIB_FSLOG", fsLog.c_str(), 1);
        setenv("QIB_FSLOG_RUN", "1", 1);
        if (!freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
        execl("/proc/self/exe", "shimmed", filter.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        struct timespec t = {0, 20 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
#endif

}  // namespace fslog

#endif
