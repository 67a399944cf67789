// Test helper: a thread that runs its own reactor. Setup and teardown run on that thread, so the
// events they make belong to its context.
#ifndef QIB_RUNTIME_TESTS_EVENT_LOOP_THREAD_H
#define QIB_RUNTIME_TESTS_EVENT_LOOP_THREAD_H

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "runtime/event.h"
#include "tests/support/waits.h"

// Polls cond every few milliseconds for at most ms, stretched for the machine
// (tests/support/waits.h); true when it became true.
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testwait::ms(ms));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LoopThread {
public:
    explicit LoopThread(std::function<void()> setup = {}, std::function<void()> teardown = {})
        : _stop(false), _ready(false), _context(nullptr) {
        _thread = std::thread([this, setup, teardown] {
            if (setup) setup();
            _context = ThreadContext::get();
            _ready = true;
            while (!_stop) Reactor::run(20);
            if (teardown) teardown();
        });
        waitFor([this] { return _ready.load(); });
    }
    ~LoopThread() { stop(); }
    void stop() {
        if (!_thread.joinable()) return;
        _stop = true;
        _thread.join();
    }
    ThreadContext* context() const { return _context; }
    std::thread::id id() const { return _thread.get_id(); }

private:
    std::atomic<bool> _stop;
    std::atomic<bool> _ready;
    ThreadContext* _context;
    std::thread _thread;
};

#endif
