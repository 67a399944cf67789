#include "runtime/event.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qibrane_os.h"
#include "runtime/tests/event_loop_thread.h"
#include "runtime/tests/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Fn : EventHandler {
    std::function<void(Event*)> f;
    int calls = 0;
    void handleEvent(Event* e) override {
        calls++;
        if (f) f(e);
    }
};

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fd[2];
        if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = fd[0];
            w = fd[1];
        }
    }
    ~Pipe() {
        close(r);
        close(w);
    }
    void put() { EXPECT_EQ(write(w, "y", 1), 1); }
    static void drain(int fd) {
        char buf[64];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }
};

int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the directory stream itself
}

// Runs the calling thread's loop until done() or about two seconds have passed.
void runUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); i++) Reactor::run(20);
}

// ---- timers

struct TimerCase {
    const char* what;
    std::vector<int> delays;                  // timer i is set to delays[i], in this order
    std::vector<std::pair<int, int>> resets;  // then timer .first is set again to .second
    std::string order;                        // expected firing order, one letter per firing
};

TEST(Reactor, TimersFireInDeadlineOrder) {
    const TimerCase cases[] = {
        {"earliest first", {60, 10, 35}, {}, "BCA"},
        {"equal delays in the order set", {25, 25, 25}, {}, "ABC"},
        {"a timer set again fires once, at its new deadline", {10, 30}, {{0, 60}}, "BA"},
        {"moving a timer earlier", {80, 30}, {{0, 5}}, "AB"},
        {"the latest timer moved before all others", {20, 40, 60}, {{2, 10}}, "CAB"},
        {"the latest moved into the middle, then another moved past it",
         {20, 60, 40},
         {{1, 30}, {2, 70}},
         "ABC"},
        {"eight timers set out of order", {70, 10, 50, 30, 60, 20, 40, 0}, {}, "HBFDGCEA"},
        {"one from the middle of eight moved last, one from the end moved first",
         {70, 10, 50, 30, 60, 20, 40, 0},
         {{3, 90}, {0, 5}},
         "HABFGCED"},
    };
    for (const TimerCase& c : cases) {
        std::string fired;
        std::vector<Fn> handlers(c.delays.size());
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (size_t i = 0; i < c.delays.size(); i++) {
            handlers[i].f = [&fired, i](Event*) { fired += (char)('A' + i); };
            timers.emplace_back(new TimerEvent(&handlers[i]));
        }
        for (size_t i = 0; i < c.delays.size(); i++) timers[i]->set(c.delays[i]);
        for (auto& r : c.resets) timers[r.first]->set(r.second);
        runUntil([&] { return fired.size() >= c.order.size(); });
        Reactor::run(40);  // nothing more may fire
        EXPECT_EQ(fired, c.order) << c.what;
    }
}

TEST(Reactor, TimerReArmedFromItsHandlerFiresAgainAfterTheNewDelay) {
    Fn h;
    TimerEvent t(&h);
    std::vector<long long> at;
    auto start = Clock::now();
    h.f = [&](Event*) {
        at.push_back(msSince(start));
        if (at.size() == 1) t.set(100);
    };
    t.set(0);
    runUntil([&] { return at.size() >= 2; });
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[1] - at[0], 95);
    EXPECT_LT(at[1] - at[0], 1000);
    EXPECT_FALSE(t.isScheduled());
}

TEST(Reactor, TimerReArmedForZeroFiresInTheNextPassNotTheSame) {
    Fn a, b;
    TimerEvent ta(&a), tb(&b);
    std::string fired;
    a.f = [&](Event*) {
        fired += 'A';
        ta.set(0);
    };
    b.f = [&](Event*) { fired += 'B'; };
    ta.set(0);
    tb.set(0);
    // A "now" far ahead: every deadline has passed, yet the re-armed timer waits for the next pass.
    struct timespec ts = qib_monotonic_now();
    struct timeval later = {ts.tv_sec + 3600, 0};
    ThreadContext::get()->fireExpiredTimers(&later);
    EXPECT_EQ(fired, "AB");
    ThreadContext::get()->fireExpiredTimers(&later);
    EXPECT_EQ(fired, "ABA");
    EXPECT_TRUE(ta.isScheduled());
}

TEST(Reactor, DisabledTimerPassesItsDeadlineSilentlyUnlessEnabledInTime) {
    Fn quiet, late;
    TimerEvent tq(&quiet), tl(&late);
    tq.set(10);
    tq.enabled(false);
    tl.set(30);
    tl.enabled(false);
    tl.enabled(true);
    runUntil([&] { return late.calls > 0; });
    Reactor::run(30);
    EXPECT_EQ(quiet.calls, 0);
    EXPECT_FALSE(tq.isScheduled());
    EXPECT_EQ(late.calls, 1);
    // Enabling it again afterwards does not bring back the passed deadline.
    tq.enabled(true);
    Reactor::run(30);
    EXPECT_EQ(quiet.calls, 0);
}

TEST(Reactor, TimerSetFromAnotherThreadWakesASleepingLoop) {
    Fn h;
    TimerEvent t(&h);
    auto start = Clock::now();
    long long firedAt = -1;
    h.f = [&](Event*) { firedAt = msSince(start); };
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        t.set(20);
    });
    Reactor::run(1000);  // no timer and no descriptor: the loop sleeps the whole second unless woken
    other.join();
    ASSERT_GE(firedAt, 100);
    EXPECT_LT(firedAt, 900);
}

TEST(Reactor, RunZeroFiresExpiredTimersAndReadyDescriptorsAndReturns) {
    Fn th, fh;
    TimerEvent t(&th);
    Pipe p;
    FdEvent f(&fh, p.r, FdEvent::READ);
    fh.f = [&](Event*) { Pipe::drain(p.r); };
    t.set(0);
    p.put();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto start = Clock::now();
    Reactor::run(0);
    EXPECT_LT(msSince(start), 800);
    EXPECT_EQ(th.calls, 1);
    EXPECT_EQ(fh.calls, 1);
}

// ---- cross-thread wake-ups

TEST(Reactor, CountEventAdvancedThreeTimesWakesTheOwnerAndFiresUntilCountsMeet) {
    std::atomic<CountEvent*> event(nullptr);
    std::atomic<int> calls(0);
    std::atomic<long long> firstAt(-1);
    auto start = Clock::now();
    std::thread owner([&] {
        Fn h;
        CountEvent c(&h);
        h.f = [&](Event*) {
            if (calls == 0) firstAt = msSince(start);
            c.advanceReadCount();
            calls++;
        };
        event = &c;
        Reactor::run(1000);
    });
    ASSERT_TRUE(waitFor([&] { return event.load() != nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the owner is asleep by now
    for (int i = 0; i < 3; i++) event.load()->advanceWriteCount();
    EXPECT_TRUE(waitFor([&] { return calls.load() == 3; }, 3000));
    owner.join();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_LT(firstAt.load(), 900);
}

TEST(Reactor, AdvanceWhileTheLoopIsNotRunningWritesNoWakeUpAndFiresOnTheNextRun) {
    Fn h;
    CountEvent c(&h);
    h.f = [&](Event*) { c.advanceReadCount(); };
    LogCapture cap;
    _event_debug = true;
    for (int i = 0; i < 3; i++) c.advanceWriteCount();
    _event_debug = false;
    EXPECT_FALSE(cap.contains("nudging loop")) << cap.text();
    Reactor::run(0);
    EXPECT_EQ(h.calls, 3);
}

TEST(Reactor, DisabledCountEventDoesNotFire) {
    Fn h;
    CountEvent c(&h);
    h.f = [&](Event*) { c.advanceReadCount(); };
    c.enabled(false);
    c.advanceWriteCount();
    Reactor::run(0);
    EXPECT_EQ(h.calls, 0);
    c.enabled(true);
    Reactor::run(0);
    EXPECT_EQ(h.calls, 1);
}

// ---- descriptors

TEST(Reactor, DescriptorAboveTheSelectLimitIsServed) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = 1500;
    if (rl.rlim_cur <= (rlim_t)high) {
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= (rlim_t)high)
            GTEST_SKIP() << "descriptor limit too low";
        rl.rlim_cur = high + 100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    Pipe p, low;
    ASSERT_EQ(dup3(p.r, high, O_CLOEXEC), high);
    Fn h, hl;
    h.f = [&](Event*) { Pipe::drain(high); };
    hl.f = [&](Event*) { Pipe::drain(low.r); };
    {
        FdEvent e(&h, high, FdEvent::READ);
        FdEvent el(&hl, low.r, FdEvent::READ);
        p.put();
        low.put();
        runUntil([&] { return h.calls > 0 && hl.calls > 0; });
        EXPECT_EQ(h.calls, 1);
        EXPECT_EQ(hl.calls, 1);
    }
    close(high);
}

TEST(Reactor, DescriptorThatFiredMovesToTheEndOfTheScan) {
    Pipe a, b;
    std::string order;
    Fn ha, hb;
    ha.f = [&](Event*) {
        order += 'a';
        Pipe::drain(a.r);
    };
    hb.f = [&](Event*) {
        order += 'b';
        Pipe::drain(b.r);
    };
    FdEvent ea(&ha, a.r, FdEvent::READ);
    FdEvent eb(&hb, b.r, FdEvent::READ);
    a.put();
    Reactor::run(0);
    a.put();
    b.put();
    Reactor::run(0);
    EXPECT_EQ(order, "aba");
}

TEST(Reactor, DescriptorEventsKeepOutOfTheWaitWhileDisabledAndServeWriteMode) {
    Pipe p;
    Fn r, w;
    r.f = [&](Event*) { Pipe::drain(p.r); };
    FdEvent er(&r, p.r, FdEvent::READ);
    FdEvent ew(&w, p.w, FdEvent::WRITE);
    ew.enabled(false);
    p.put();
    er.enabled(false);
    Reactor::run(0);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(w.calls, 0);
    er.enabled(true);
    ew.enabled(true);
    Reactor::run(0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(w.calls, 1);
}

// The kernel hears of enable and disable only at the next wait; what the loop fires must not show it.
TEST(Reactor, WriteEventToggledDuringAPassKeepsTheReadEventOfItsDescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    Fn w, r;
    FdEvent* ew = nullptr;
    w.f = [&](Event*) {
        // First pass: off and on again before the loop waits; second pass: off for good.
        ew->enabled(false);
        if (w.calls == 1) ew->enabled(true);
    };
    r.f = [&](Event*) { Pipe::drain(sv[0]); };
    FdEvent er(&r, sv[0], FdEvent::READ);
    ew = new FdEvent(&w, sv[0], FdEvent::WRITE);
    Reactor::run(0);
    EXPECT_EQ(w.calls, 1);
    Reactor::run(0);
    EXPECT_EQ(w.calls, 2);
    auto t0 = std::chrono::steady_clock::now();
    Reactor::run(60);
    EXPECT_EQ(w.calls, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(r.calls, 0);
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    Reactor::run(0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(w.calls, 2);
    ew->enabled(true);
    Reactor::run(0);
    EXPECT_EQ(w.calls, 3);
    delete ew;
    close(sv[0]);
    close(sv[1]);
}

TEST(Reactor, DestroyingAnotherDescriptorEventDuringDispatchRestartsTheScan) {
    Pipe a, b, c;
    Fn ha, hb, hc;
    FdEvent* eb = nullptr;
    ha.f = [&](Event*) {
        Pipe::drain(a.r);
        delete eb;
        eb = nullptr;
    };
    hc.f = [&](Event*) { Pipe::drain(c.r); };
    FdEvent ea(&ha, a.r, FdEvent::READ);
    eb = new FdEvent(&hb, b.r, FdEvent::READ);
    FdEvent ec(&hc, c.r, FdEvent::READ);
    a.put();
    b.put();
    c.put();
    Reactor::run(0);
    EXPECT_EQ(ha.calls, 1);
    EXPECT_EQ(hb.calls, 0);
    EXPECT_EQ(hc.calls, 1);
}

TEST(Reactor, ReadyDescriptorsFireInListOrderWithFiredOnesMovedToTheEnd) {
    Pipe a, b, c;
    std::string order;
    Fn ha, hb, hc;
    ha.f = [&](Event*) {
        order += 'a';
        Pipe::drain(a.r);
    };
    hb.f = [&](Event*) {
        order += 'b';
        Pipe::drain(b.r);
    };
    hc.f = [&](Event*) {
        order += 'c';
        Pipe::drain(c.r);
    };
    FdEvent ea(&ha, a.r, FdEvent::READ);
    FdEvent eb(&hb, b.r, FdEvent::READ);
    FdEvent ec(&hc, c.r, FdEvent::READ);
    b.put();
    Reactor::run(0);
    for (int i = 0; i < 2; i++) {
        a.put();
        b.put();
        c.put();
        Reactor::run(0);
    }
    EXPECT_EQ(order, "bacbacb");
}

// Events of work anyone may cause at will (a link from an address no user logged in from) are
// served after the rest of a pass, lower ranks first, and take a few milliseconds of it at most; those
// left over stay ready and are served in the passes that follow. Out of the background they fire in
// one pass again.
TEST(Reactor, BackgroundEventsComeLastByRankAndTakeABoundedShareOfAPass) {
    const int kBusy = 6;
    std::atomic<bool> background{true};
    std::string order;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<std::unique_ptr<Fn>> handlers;
    std::vector<std::unique_ptr<FdEvent>> events;
    auto busy = [&] { return std::count_if(order.begin(), order.end(), [](char c) { return c != 'f'; }); };
    for (int i = 0; i < kBusy; i++) {
        pipes.emplace_back(new Pipe());
        handlers.emplace_back(new Fn());
        int fd = pipes.back()->r;
        char mark = (char)('0' + i);
        handlers.back()->f = [&order, fd, mark](Event*) {
            order += mark;
            Pipe::drain(fd);
            // A handshake's worth of work: 3 ms at least, so two of them cross the pass's share.
            Clock::time_point until = Clock::now() + std::chrono::microseconds(3000);
            while (Clock::now() < until) {
            }
        };
        events.emplace_back(new FdEvent(handlers.back().get(), fd, FdEvent::READ));
        // The newest the lowest rank: rank, not age, orders them.
        events.back()->setBackground(&background, kBusy - i);
    }
    Pipe fg;
    Fn hf;
    hf.f = [&](Event*) {
        order += 'f';
        Pipe::drain(fg.r);
    };
    FdEvent ef(&hf, fg.r, FdEvent::READ);
    auto putAll = [&] {
        for (auto& p : pipes) p->put();
        fg.put();
    };
    putAll();
    Reactor::run(0);
    ASSERT_GE(order.size(), 2u) << order;
    EXPECT_EQ(order.substr(0, 2), "f5") << order;
    EXPECT_LE(busy(), 2) << order;
    runUntil([&] { return busy() == kBusy; });
    EXPECT_EQ(order, "f543210") << order;

    background = false;
    order.clear();
    putAll();
    Reactor::run(0);
    EXPECT_EQ(order.size(), (size_t)kBusy + 1) << order;
}

// Background events of groups (links of one peer address) take turns: a group with many ready is
// served as often as one with a single event, whatever their ranks, each group's lowest rank first.
// One address's volume never puts another's behind all of it.
TEST(Reactor, BackgroundGroupsTakeTurnsWhateverTheirRanks) {
    struct Row {
        const char* what;
        int busyGroupEvents;
        // Rank of the single event of the other group beside those of the busy one (1..n).
        long long loneRank;
    };
    const Row rows[] = {
        {"the lone event ranks after every one of the busy group's", 6, 100},
        {"it ranks amid them", 6, 4},
        {"a busy group of many", 12, 1000},
    };
    for (const Row& r : rows) {
        std::atomic<bool> background{true};
        std::string order;
        std::vector<std::unique_ptr<Pipe>> pipes;
        std::vector<std::unique_ptr<Fn>> handlers;
        std::vector<std::unique_ptr<FdEvent>> events;
        auto add = [&](char mark, long long rank, unsigned long long group) {
            pipes.emplace_back(new Pipe());
            handlers.emplace_back(new Fn());
            int fd = pipes.back()->r;
            handlers.back()->f = [&order, fd, mark](Event*) {
                order += mark;
                Pipe::drain(fd);
                // A handshake's worth: two cross the pass's share.
                Clock::time_point until = Clock::now() + std::chrono::microseconds(3000);
                while (Clock::now() < until) {
                }
            };
            events.emplace_back(new FdEvent(handlers.back().get(), fd, FdEvent::READ));
            events.back()->setBackground(&background, rank, group);
            pipes.back()->put();
        };
        // Made first, so that the first wait reports it whatever its batch holds.
        // Ranks of a stage above the first, as unanswered hellos have.
        const long long stage = 1LL << FdEvent::kStageShift;
        add('L', stage + r.loneRank, 9);
        for (int i = 0; i < r.busyGroupEvents; i++) add('b', stage + i + 1, 7);
        runUntil([&] { return order.size() == (size_t)r.busyGroupEvents + 1; });
        // Within the first two served: its group's turn comes with the busy group's first.
        EXPECT_LE(order.find('L'), 1u) << r.what << ": " << order;
        events.clear();
    }
}

TEST(Reactor, TwoEventsOnOneDescriptorAndModeShareOneReadinessPerWait) {
    Pipe p;
    Fn first, second;
    FdEvent e1(&first, p.r, FdEvent::READ);
    FdEvent e2(&second, p.r, FdEvent::READ);
    p.put();
    Reactor::run(0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    // The first moved behind the second, which now gets the still readable pipe.
    Reactor::run(0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
}

TEST(Reactor, ReadyEventDisabledByAnEarlierHandlerDoesNotFire) {
    Pipe a, b;
    Fn ha, hb;
    FdEvent* eb = nullptr;
    ha.f = [&](Event*) {
        Pipe::drain(a.r);
        eb->enabled(false);
    };
    hb.f = [&](Event*) { Pipe::drain(b.r); };
    FdEvent ea(&ha, a.r, FdEvent::READ);
    eb = new FdEvent(&hb, b.r, FdEvent::READ);
    a.put();
    b.put();
    Reactor::run(0);
    EXPECT_EQ(ha.calls, 1);
    EXPECT_EQ(hb.calls, 0);
    ha.f = nullptr;
    eb->enabled(true);
    Reactor::run(0);
    EXPECT_EQ(hb.calls, 1);
    delete eb;
}

// Closing a descriptor drops it from the kernel's wait set behind the loop's back; an event made for
// a new file under the same number must still be waited on.
TEST(Reactor, DescriptorNumberReusedAfterACloseIsWaitedOnAgain) {
    int fd[2];
    ASSERT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0);
    Fn stale, fresh;
    FdEvent* old = new FdEvent(&stale, fd[0], FdEvent::READ);
    Reactor::run(0);
    close(fd[0]);
    close(fd[1]);
    Pipe q;
    if (q.r != fd[0]) {
        ASSERT_EQ(dup3(q.r, fd[0], O_CLOEXEC), fd[0]);
    }
    stale.f = [&](Event*) { Pipe::drain(fd[0]); };
    fresh.f = [&](Event*) { Pipe::drain(fd[0]); };
    FdEvent e(&fresh, fd[0], FdEvent::READ);
    q.put();
    runUntil([&] { return stale.calls + fresh.calls > 0; });
    EXPECT_EQ(stale.calls, 1);  // the older event of the two comes first, as ever
    delete old;
    q.put();
    runUntil([&] { return fresh.calls > 0; });
    EXPECT_EQ(fresh.calls, 1);
    if (q.r != fd[0]) close(fd[0]);
}

TEST(Reactor, RegularFileCountsAsReadyLikeAPlainPoll) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    Fn r, w;
    {
        FdEvent er(&r, fileno(f), FdEvent::READ);
        FdEvent ew(&w, fileno(f), FdEvent::WRITE);
        Reactor::run(0);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(w.calls, 1);
        er.enabled(false);
        ew.enabled(false);
        auto start = Clock::now();
        Reactor::run(50);
        EXPECT_GE(msSince(start), 40) << "a disabled file event must not keep the loop awake";
        EXPECT_EQ(r.calls, 1);
    }
    fclose(f);
}

// The kernel's wait set is shared across fork: a child running the loop it inherited must not
// change what the parent waits for.
TEST(Reactor, ForkedChildRunningItsLoopLeavesTheParentsWaitAlone) {
    Pipe p;
    Fn h;
    h.f = [&](Event*) { Pipe::drain(p.r); };
    FdEvent e(&h, p.r, FdEvent::READ);
    Reactor::run(0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        e.enabled(false);
        Reactor::run(0);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    p.put();
    runUntil([&] { return h.calls > 0; });
    EXPECT_EQ(h.calls, 1);
}

// Each kind: the handler destroys its own event. That is misuse and is reported, but the loop must
// not touch the freed event afterwards (the sanitizer run catches it if it does).
TEST(Reactor, EventDestroyedInsideItsOwnHandlerIsReportedAndLeftAlone) {
    enum Kind { FD, TIMER, COUNT };
    for (Kind kind : {FD, TIMER, COUNT}) {
        LogCapture cap;
        Pipe p;
        Fn h, other;
        Event* e = nullptr;
        h.f = [&](Event* ev) {
            EXPECT_EQ(ev, e);
            delete e;
            e = nullptr;
        };
        Fn neighbourHandler;
        CountEvent neighbour(&neighbourHandler);
        neighbourHandler.f = [&](Event*) { neighbour.advanceReadCount(); };
        if (kind == FD) {
            e = new FdEvent(&h, p.r, FdEvent::READ);
            p.put();
        } else if (kind == TIMER) {
            TimerEvent* t = new TimerEvent(&h);
            e = t;
            t->set(0);
        } else {
            CountEvent* c = new CountEvent(&h);
            e = c;
            c->advanceWriteCount();
        }
        neighbour.advanceWriteCount();
        runUntil([&] { return e == nullptr; });
        Reactor::run(0);
        EXPECT_EQ(h.calls, 1) << kind;
        EXPECT_EQ(neighbourHandler.calls, 1) << kind;
        EXPECT_TRUE(cap.contains("assertion failure: 1 == 0")) << kind << cap.text();
    }
}

// ---- liveness page and counters

TEST(Reactor, LongHandlerLeavesItsStartStampAndTheLoopClearsItAfterwards) {
    static char page[PERF_PAGE_SIZE];
    memset(page, 0, sizeof page);
    _perfData = page;
    int timerFired = 0;
    _stat_evt_timer_fired = &timerFired;
    std::atomic<bool> inHandler(false), handlerDone(false);
    std::atomic<int> slot(-1);
    Fn h;
    TimerEvent* t = nullptr;
    h.f = [&](Event*) {
        inHandler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        handlerDone = true;
    };
    {
        LoopThread loop(
            [&] {
                ThreadContext::get()->addPerf("evt-liveness-thread-name");
                slot = ThreadContext::get()->perfIndex();
                t = new TimerEvent(&h);
                t->set(0);
            },
            [&] { delete t; });
        ASSERT_GE(slot.load(), 0);
        int64_t* stamp = (int64_t*)(page + PERF_THREAD_STAMPS + 8 * slot);
        int64_t* counter = (int64_t*)(page + PERF_THREAD_COUNTERS + 8 * slot);
        EXPECT_EQ(strncmp(page + PERF_THREAD_NAMES + 20 * slot, "evt-liveness-thread-", 20), 0);
        ASSERT_TRUE(waitFor([&] { return inHandler.load(); }));
        int64_t started = __atomic_load_n(stamp, __ATOMIC_RELAXED);
        EXPECT_LE(std::llabs(started - (int64_t)time(NULL)), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(__atomic_load_n(stamp, __ATOMIC_RELAXED), started);
        ASSERT_TRUE(waitFor([&] { return handlerDone.load(); }));
        EXPECT_TRUE(waitFor([&] {
            return __atomic_load_n(counter, __ATOMIC_ACQUIRE) > 0 && __atomic_load_n(stamp, __ATOMIC_RELAXED) == 0;
        }));
        loop.stop();
    }
    EXPECT_EQ(timerFired, 1);
    _stat_evt_timer_fired = nullptr;
    _perfData = nullptr;
}

TEST(Reactor, NamedCountersCountEachKindOfFiring) {
    int timers = 0, fds = 0, counts = 0;
    _stat_evt_timer_fired = &timers;
    _stat_evt_fd_fired = &fds;
    _stat_evt_count_fired = &counts;
    {
        Fn th, fh, ch;
        TimerEvent t(&th);
        Pipe p;
        FdEvent f(&fh, p.r, FdEvent::READ);
        fh.f = [&](Event*) { Pipe::drain(p.r); };
        CountEvent c(&ch);
        ch.f = [&](Event*) { c.advanceReadCount(); };
        t.set(0);
        p.put();
        c.advanceWriteCount();
        c.advanceWriteCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Reactor::run(0);
    }
    _stat_evt_timer_fired = _stat_evt_fd_fired = _stat_evt_count_fired = nullptr;
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(fds, 1);
    EXPECT_EQ(counts, 2);
}

TEST(Reactor, NoSlotBeyondTheTenthContext) {
    // Other tests of this process may have taken slots already; take the rest on fresh threads.
    int lastSlot = 0;
    for (int i = 0; i < PERF_MAX_THREADS + 1; i++) {
        std::thread t([&] {
            ThreadContext::get()->addPerf("filler");
            lastSlot = ThreadContext::get()->perfIndex();
        });
        t.join();
    }
    EXPECT_EQ(lastSlot, -1);
}

// ---- context lifetime

TEST(Reactor, EndedThreadKeepsItsContextUntilTheLastEventGoes) {
    int before = openFds();
    std::thread plain([] { Reactor::run(0); });
    plain.join();
    EXPECT_EQ(openFds(), before) << "a thread without events left its wake-up pipe open";

    TimerEvent* leftover = nullptr;
    Fn h;
    int whileRunning = -1;
    std::thread t([&] {
        leftover = new TimerEvent(&h);
        leftover->set(60000);
        Reactor::run(0);
        whileRunning = openFds();
    });
    t.join();
    EXPECT_GT(whileRunning, before);
    EXPECT_EQ(openFds(), whileRunning);
    // Setting a timer of an ended thread is harmless: nobody runs its loop.
    leftover->set(10);
    LogCapture cap;
    delete leftover;
    EXPECT_EQ(openFds(), before);
    EXPECT_FALSE(cap.contains("assertion failure")) << cap.text();
}

TEST(Reactor, EventDestroyedOnAnotherThreadWhileItsOwnerRunsIsReported) {
    LogCapture cap;
    Fn h;
    TimerEvent* t = nullptr;
    LoopThread loop([&] { t = new TimerEvent(&h); });
    delete t;
    loop.stop();
    EXPECT_TRUE(cap.contains("assertion failure: tc == _owningContext")) << cap.text();
}

TEST(Reactor, TcompOrdersBySecondsThenMicroseconds) {
    struct Row {
        timeval a, b;
        int expected;
    };
    const Row rows[] = {
        {{1, 0}, {1, 0}, 0},       {{2, 0}, {1, 999999}, 1}, {{1, 5}, {1, 6}, -1},
        {{0, 999999}, {1, 0}, -1}, {{3, 7}, {3, 2}, 1},
    };
    for (const Row& r : rows) EXPECT_EQ(TCOMP(&r.a, &r.b), r.expected) << r.a.tv_sec << "." << r.a.tv_usec;
}

}  // namespace
