// Two listeners on two threads whose callbacks each wait until both are inside and then stop the
// other one: removing a directory listener, disposing a directory, destroying a result, removing
// alert listeners or a monitor. Every stop must return; a pair that waits on each other ends the
// test process (its threads stay blocked for good, and so would any clean-up that meets them).
#ifndef QIB_DIRECTORY_TESTS_STOPPAIR_FIXTURE_H
#define QIB_DIRECTORY_TESTS_STOPPAIR_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/dir.h"
#include "directory/future.h"
#include "directory/tests/quiet_managed.h"
#include "runtime/sem.h"
#include "tests/support/waits.h"

// One side of a pair. Its first call waits (bounded) until the other side is inside too, then stops
// the other side's listener; every call that begins after this side's own stop returned is late.
struct StopSide {
    std::string name;
    std::function<void()> stop;  // stops this side's listener; run by the other side's callback
    StopSide* other = nullptr;
    std::atomic<int>* inside = nullptr;
    std::atomic<bool> stopped{false};  // its stop has returned
    std::atomic<bool> done{false};     // its first call stopped the other side and went on
    std::atomic<int> calls{0}, late{0};
    std::function<void()> afterStop;  // runs in the first call once its stop of the other returned

    void called() {
        if (stopped) {
            late++;
            return;
        }
        if (calls++ > 0) return;
        (*inside)++;
        long long end = qib_monotonic_ms() + testwait::ms(10000);
        while (inside->load() < 2 && qib_monotonic_ms() < end) usleep(2000);
        other->stop();
        other->stopped = true;
        done = true;
        if (afterStop) afterStop();
    }
};

inline void pairSides(StopSide& a, StopSide& b, std::atomic<int>& inside) {
    a.other = &b;
    b.other = &a;
    a.inside = b.inside = &inside;
}

// Runs the triggers on threads of their own and waits until both sides' stops have returned. A pair
// that does not end within the bound waits on each other for good: the process ends here.
inline void runPair(const std::string& row, StopSide& a, StopSide& b,
                    std::vector<std::function<void()>> triggers) {
    std::vector<std::thread> ts;
    std::atomic<int> ended{0};
    for (auto& t : triggers)
        ts.emplace_back([&ended, t] {
            t();
            ended++;
        });
    long long end = qib_monotonic_ms() + testwait::ms(20000);
    while (!(a.done && b.done && ended.load() == (int)triggers.size()) && qib_monotonic_ms() < end)
        usleep(5000);
    if (!(a.done && b.done && ended.load() == (int)triggers.size())) {
        fprintf(stderr, "%s: the stops of %s and %s did not return (%s %s): they wait on each other\n",
                row.c_str(), a.name.c_str(), b.name.c_str(), a.done ? "one returned" : "first waits",
                b.done ? "other returned" : "second waits");
        fflush(stderr);
        _exit(1);
    }
    for (auto& t : ts) t.join();
}

// Adapters: each calls its side for the calls the pair is about.
struct DirListenerSide : public DirectoryListener {
    explicit DirListenerSide(StopSide& s) : side(s) {}
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { side.called(); }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { side.called(); }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { side.called(); }
    void onLostConnection() override {}
    void onConnected() override {}
    StopSide& side;
};

struct FutureSide : public FutureResultListener {
    explicit FutureSide(StopSide& s) : side(s) {}
    void onComplete(FutureResult*) override { side.called(); }
    StopSide& side;
};

struct AlertSide : public AlertListener {
    explicit AlertSide(StopSide& s) : side(s) {}
    void alertUpdated(Alert* a) override {
        delete a;
        side.called();
    }
    void alertDestroyed(const char*) override {}
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
    StopSide& side;
};

struct MonitorSide final : public QuietManagedListener {
    explicit MonitorSide(StopSide& s) : side(s) {}
    void aMalertUpdated(const char*, Alert* a) override {
        delete a;
        side.called();
    }
    StopSide& side;
};

#endif
