#include "runtime/qibrane_os.h"

#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "runtime/log.h"

bool _shutdown = false;
bool _qibrane_assert_enabled = false;
bool _qibrane_java_loaded = false;

namespace {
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
