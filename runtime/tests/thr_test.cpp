/*
 * Tests how threads start, end and hand work to one another: DaemonThread lifetime, calls run on a
 * target's owner thread, a worker pool and the signal thread. Most results are produced on another
 * thread, so a test waits with waitFor on an atomic or locked value and reads the rest afterwards.
 * Locals captured by reference, or published through the _stat pointers, must outlive the threads
 * that use them, which fixes the order of waiting, joining and resetting. Signal cases run in
 * forked children that report through pipes and exit codes.
 */
#include "runtime/thr.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qibrane_os.h"
#include "runtime/tests/event_loop_thread.h"
#include "runtime/tests/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that never goes backwards.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs a given function as the thread's body and passes the object in, so the function can call
// setInitialized itself. What the function captures by reference must live until run returns.
class FnThread : public DaemonThread {
public:
    explicit FnThread(std::function<void(FnThread*)> body) : _body(std::move(body)) {}
    void run() override { _body(this); }

private:
    std::function<void(FnThread*)> _body;
};

// ---- DaemonThread

TEST(DaemonThread, StartReturnsOnlyAfterRunHasInitialized) {
    std::atomic<bool> stop(false);
    FnThread* t = new FnThread([&](FnThread* self) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        self->setInitialized();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // The test joins and deletes the object itself, so the thread must not delete it at its end.
    t->_deleteOnExit = false;
    auto start = Clock::now();
    t->start();
    // Slightly below the 200 ms of the sleep, to allow for rounding. A start that did not wait for
    // setInitialized would return almost at once.
    EXPECT_GE(msSince(start), 195);
    // Run is kept from returning until here, so it was setInitialized that released start, not the
    // end of the thread.
    stop = true;
    t->join();
    delete t;
}

// The thread deletes its object while start may still be in progress; the sanitizer run catches a
// start that touches the object after that.
TEST(DaemonThread, ThreadWithDeleteOnExitIsDestroyedByItsOwnThread) {
    int exited = 0;
    // The exit count is the only sign left to wait for, as the object is gone by then.
    _stat_dthreads_exited = &exited;
    for (int i = 0; i < 20; i++) {
        struct Probe : DaemonThread {
            // Points outside the object, because the result is read after its destruction.
            std::atomic<std::thread::id>* ranOn;
            std::atomic<std::thread::id>* destroyedOn;
            void run() override {
                *ranOn = std::this_thread::get_id();
                setInitialized();
            }
            ~Probe() { *destroyedOn = std::this_thread::get_id(); }
        };
        std::atomic<std::thread::id> ranOn, destroyedOn;
        Probe* p = new Probe;
        p->ranOn = &ranOn;
        p->destroyedOn = &destroyedOn;
        p->start();
        // Read atomically because another thread changes the count. Waiting before the iteration
        // ends also keeps the two ids alive while the thread still stores into them.
        ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&exited, __ATOMIC_ACQUIRE) == i + 1; }));
        EXPECT_EQ(destroyedOn.load(), ranOn.load());
        EXPECT_NE(destroyedOn.load(), std::this_thread::get_id());
    }
    // The counter lives on this stack frame, so a thread ending later must not find its address.
    _stat_dthreads_exited = nullptr;
}

// An owner deletes a thread whose run has not returned (with and without delete on exit): the
// fault is reported and the delete waits for run, so the start routine never touches or frees the
// object afterwards.
TEST(DaemonThread, DeletingARunningThreadIsReportedAndWaitsForRun) {
    struct Sleeper : DaemonThread {
        std::atomic<bool>* done = nullptr;
        void run() override {
            // Copied before the sleep: the delete destroys the members of Sleeper first, and only
            // the base destructor then waits for run.
            std::atomic<bool>* d = done;
            setInitialized();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            d->store(true);
        }
    };
    // The delete has to wait in both modes, and with delete on exit the object must still be freed
    // only once.
    for (bool deleteOnExit : {false, true}) {
        LogCapture cap;
        std::atomic<bool> done(false);
        Sleeper* t = new Sleeper;
        t->done = &done;
        t->_deleteOnExit = deleteOnExit;
        t->start();
        // Start returned after setInitialized, so run is about to sleep, or sleeping, when the
        // delete begins.
        delete t;
        // Checked right after the delete with no further waiting: true only if the delete
        // outlasted the 300 ms sleep.
        EXPECT_TRUE(done.load()) << deleteOnExit;
        EXPECT_TRUE(cap.contains("assertion failure: _finished")) << deleteOnExit;
    }
}

TEST(DaemonThread, RunThatReturnsWithoutInitializingDoesNotHangStart) {
    std::atomic<bool> started(false);
    FnThread* t = new FnThread([](FnThread*) {});
    t->_deleteOnExit = false;
    // Start is called on a helper thread, so if it hangs the test can time out and report it.
    std::thread starter([&] {
        t->start();
        started = true;
    });
    bool ok = waitFor([&] { return started.load(); }, 3000);
    EXPECT_TRUE(ok);
    if (!ok) {
        // Unblock a broken start so that the test ends instead of hanging.
        t->setInitialized();
    }
    // Must come before the delete, since start may still be using the object.
    starter.join();
    t->join();
    delete t;
}

TEST(DaemonThread, DetachMisuseIsReported) {
    LogCapture cap;
    std::atomic<bool> stop(false);
    std::atomic<bool> destroyed(false);
    // The flag lies outside the object so that its destruction can be seen from the test.
    struct Probe : FnThread {
        using FnThread::FnThread;
        std::atomic<bool>* destroyed;
        ~Probe() { *destroyed = true; }
    };
    Probe* t = new Probe([&](FnThread* self) {
        self->setInitialized();
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    t->destroyed = &destroyed;
    t->start();
    // The first detach is legal and leaves no message. Only the repeated one is reported.
    t->setDetached();
    EXPECT_FALSE(cap.contains("assertion failure"));
    t->setDetached();
    EXPECT_TRUE(cap.contains("assertion failure: !_detached")) << cap.text();
    // The wording of the join message is not fixed by this test, only that the log grows.
    std::string before = cap.text();
    t->join();  // running and detached: cannot be joined
    EXPECT_GT(cap.text().size(), before.size());
    // Released only now, so the thread was certainly running during the calls above. The wait that
    // follows also keeps stop and destroyed alive until the thread has finished with them.
    stop = true;
    // Detached and deleting itself: the thread ends on its own.
    EXPECT_TRUE(waitFor([&] { return destroyed.load(); }));
}

TEST(DaemonThread, CurrentThreadIsTheObjectInsideRunAndNullElsewhere) {
    std::atomic<DaemonThread*> seen(nullptr);
    FnThread* t = new FnThread([&](FnThread* self) {
        seen = DaemonThread::getCurrentThread();
        self->setInitialized();
    });
    t->_deleteOnExit = false;
    t->start();
    t->join();
    EXPECT_EQ(seen.load(), t);
    delete t;
    DaemonThread* plain = t;
    // The variable starts out non-null, so a null afterwards can only come from this call on a
    // thread that no DaemonThread started.
    std::thread other([&] { plain = DaemonThread::getCurrentThread(); });
    other.join();
    EXPECT_EQ(plain, nullptr);
}

// The functions run on the owning thread while the test polls, hence the lock around both lists.
struct LaterRecord {
    std::mutex m;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
};
// Allocated for one deleteLater call and freed by laterFn. A null requeueOn ends the chain.
struct LaterArg {
    LaterRecord* rec;
    std::string name;
    DaemonThread* requeueOn;
};
void laterFn(void* p) {
    LaterArg* a = (LaterArg*)p;
    {
        // The lock covers only the recording and is released before more work is deferred.
        std::lock_guard<std::mutex> g(a->rec->m);
        a->rec->calls.push_back(a->name);
        a->rec->threads.push_back(std::this_thread::get_id());
    }
    // A delete function that defers more work must not deadlock on the later list.
    if (a->requeueOn) a->requeueOn->deleteLater(new LaterArg{a->rec, a->name + "+", nullptr}, &laterFn);
    // Comes last, because the record and the name are still needed for the requeued entry.
    delete a;
}

TEST(DaemonThread, DeleteLaterRunsOnTheOwningThread) {
    std::atomic<bool> stop(false);
    std::atomic<std::thread::id> owner;
    FnThread* t = new FnThread([&](FnThread* self) {
        owner = std::this_thread::get_id();
        self->setInitialized();
        while (!stop) {
            Reactor::run(10);
            // Deferred entries run here, in the owner's loop. Without this call they would stay in
            // the list until the destructor.
            self->processLaterList();
        }
    });
    t->_deleteOnExit = false;
    t->start();
    LaterRecord rec;
    // Called from the test's thread, while the entry has to run on the thread of t.
    t->deleteLater(new LaterArg{&rec, "a", t}, &laterFn);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(rec.m);
        // Two calls from one entry: "a" queues "a+" while it runs.
        return rec.calls.size() == 2;
    }));
    stop = true;
    t->join();
    delete t;
    // Read without the lock, which is fine after the join.
    ASSERT_EQ(rec.calls, (std::vector<std::string>{"a", "a+"}));
    for (auto id : rec.threads) EXPECT_EQ(id, owner.load());
}

TEST(DaemonThread, DestructorRunsPendingLaterEntriesNewestFirst) {
    FnThread* t = new FnThread([](FnThread*) {});
    LaterRecord rec;
    // Entries are accepted before start, and the destructor then runs them on the deleting thread.
    for (const char* n : {"1", "2", "3"}) t->deleteLater(new LaterArg{&rec, n, nullptr}, &laterFn);
    delete t;  // never started: nothing to wait for
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"3", "2", "1"}));
}

// ---- op targets

class EchoTarget : public OpTarget {
public:
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> wrongThread{0};
    // Set on the thread that constructs the object, so a test that wants the loop thread as owner
    // must create the target there.
    std::thread::id owner = std::this_thread::get_id();
    void* execute(DeferredOp* op) override {
        int now = ++inFlight;
        if (now > maxInFlight) maxInFlight = now;
        if (std::this_thread::get_id() != owner) wrongThread++;
        // Keeps the call open long enough for a second one to overlap if calls were not
        // serialized.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        --inFlight;
        // The result depends on the argument, 34 giving 1034, so a caller that receives another
        // op's result notices.
        return (void*)((intptr_t)op->args[0] + 1000);
    }
};

TEST(OpTarget, CallsFromManyThreadsRunOneAtATimeOnTheOwnerWithTheirOwnResults) {
    EchoTarget* target = nullptr;
    LoopThread loop([&] { target = new EchoTarget; }, [&] { delete target; });
    const int n = 10;
    // A slot stays -1 while its caller has seen no wrong result and becomes 0 at the end. A wrong
    // result is kept as it came, for the failure message.
    std::vector<intptr_t> results(n, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < n; i++) {
        callers.emplace_back([&, i] {
            for (int k = 0; k < 5; k++) {
                // The op can live on the stack because execute returns only with the result. The
                // argument i * 10 + k is unique: caller 3 in round 4 sends 34.
                DeferredOp op((void*)(intptr_t)(i * 10 + k));
                intptr_t r = (intptr_t)op.execute(target);
                if (r != i * 10 + k + 1000) results[i] = r;
            }
            if (results[i] == -1) results[i] = 0;
        });
    }
    for (auto& c : callers) c.join();
    for (int i = 0; i < n; i++) EXPECT_EQ(results[i], 0) << "caller " << i << " got another op's result";
    EXPECT_EQ(target->maxInFlight.load(), 1);
    EXPECT_EQ(target->wrongThread.load(), 0);
    // The target is deleted by the second function given to the loop, so its counters are read
    // before the stop.
    loop.stop();
}

// The target is created on this thread, so caller and owner are the same. Waiting for the owner
// would block forever, hence the call in place, which still returns 5 + 1000.
TEST(OpTarget, CallOnTheTargetsOwnThreadIsReportedAndRunsInPlace) {
    LogCapture cap;
    EchoTarget target;
    DeferredOp op((void*)5);
    EXPECT_EQ((intptr_t)op.execute(&target), 1005);
    EXPECT_TRUE(cap.contains("ThreadContext::current() != _owner")) << cap.text();
}

class OrderTarget : public AsyncOpTarget {
public:
    std::mutex m;
    std::vector<intptr_t> order;
    // While false, the owner is held inside its first execute and later ops pile up in the queue.
    std::atomic<bool> gate{true};
    std::atomic<int> wrongThread{0};
    std::thread::id owner = std::this_thread::get_id();
    void* execute(DeferredOp* op) override {
        while (!gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (std::this_thread::get_id() != owner) wrongThread++;
        // Taken after the gate, so the test can look at order while the owner is held.
        std::lock_guard<std::mutex> g(m);
        order.push_back((intptr_t)op->args[0]);
        return (void*)1;
    }
};

TEST(AsyncOpTarget, CallerGoesOnAtOnceAndOpsRunInQueueOrderOnTheOwner) {
    OrderTarget* target = nullptr;
    int added = 0;
    _stat_np_add = &added;
    LoopThread loop([&] { target = new OrderTarget; }, [&] { delete target; });
    target->gate = false;
    auto start = Clock::now();
    // The ops are allocated and not deleted here, as they outlive the call. The null result shows
    // that the 1 returned by execute does not reach the caller.
    for (intptr_t i = 0; i < 20; i++) EXPECT_EQ((new DeferredOp((void*)i))->execute(target), nullptr);
    // The gate is closed, so a call that waited for its op would never get this far.
    EXPECT_LT(msSince(start), 2000);
    target->gate = true;
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(target->m);
        return target->order.size() == 20;
    }));
    std::vector<intptr_t> order;
    {
        // Copied under the lock, because the comparison comes after the stop, when the target is
        // gone.
        std::lock_guard<std::mutex> g(target->m);
        order = target->order;
    }
    EXPECT_EQ(target->wrongThread.load(), 0);
    loop.stop();
    // Reset after the loop has stopped and before the counter goes out of scope.
    _stat_np_add = nullptr;
    EXPECT_EQ(added, 20);
    std::vector<intptr_t> expected;
    for (intptr_t i = 0; i < 20; i++) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

// While the owner is held, queued ops a predicate picks are taken out in queue order and never
// run; the others still run, in order.
TEST(AsyncOpTarget, OpsTakenOutOfTheQueueNeverRunAndTheRestKeepTheirOrder) {
    OrderTarget* target = nullptr;
    LoopThread loop([&] { target = new OrderTarget; }, [&] { delete target; });
    target->gate = false;
    // Op 0 may already have left the queue and be held at the gate. The predicate therefore asks
    // for odd numbers, which are certainly still queued.
    for (intptr_t i = 0; i < 10; i++) (new DeferredOp((void*)i))->execute(target);
    // Without captures, so it can serve as a plain function pointer. The second parameter receives
    // the pointer given to takeOut and is unused here.
    auto odd = [](const DeferredOp* op, void*) { return ((intptr_t)op->args[0] & 1) != 0; };
    std::vector<DeferredOp*> taken = target->takeOut(odd, nullptr);
    std::vector<intptr_t> takenIds;
    for (DeferredOp* op : taken) {
        takenIds.push_back((intptr_t)op->args[0]);
        // Ops taken out belong to the caller, since the target will neither run nor free them.
        delete op;
    }
    // The last was taken out: a new op goes behind what stayed.
    (new DeferredOp((void*)10))->execute(target);
    target->gate = true;
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(target->m);
        // Six are left to run: 0, 2, 4, 6, 8 and the late 10.
        return target->order.size() == 6;
    }));
    std::vector<intptr_t> order;
    {
        std::lock_guard<std::mutex> g(target->m);
        order = target->order;
    }
    loop.stop();
    EXPECT_EQ(takenIds, (std::vector<intptr_t>{1, 3, 5, 7, 9}));
    EXPECT_EQ(order, (std::vector<intptr_t>{0, 2, 4, 6, 8, 10}));
}

// The leak check of the sanitizer run proves the queued ops are freed.
TEST(AsyncOpTarget, OpsStillQueuedAreFreedWithTheTarget) {
    // Created on this thread, which runs no event loop before the delete, so the three ops are
    // still waiting when the target goes.
    OrderTarget* target = new OrderTarget;
    for (intptr_t i = 0; i < 3; i++) (new DeferredOp((void*)i))->execute(target);
    delete target;
}

// ---- ThreadPool

class CountingPool : public ThreadPool {
public:
    explicit CountingPool(int n) : ThreadPool(n) {}
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    // Indexed by the op's number, 0 to 9, to show both lost and repeated runs.
    std::atomic<int> runs[10] = {};
    void run(DeferredOp* op) override {
        int now = ++inFlight;
        int seen = maxInFlight;
        // Workers race to raise the maximum. A failed exchange reloads seen, and the loop ends
        // once the recorded value is at least now, so a higher value is never overwritten by a
        // lower one.
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        // Long enough for other workers to pick up ops, so that overlap is seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runs[(intptr_t)op->args[0]]++;
        --inFlight;
    }
};

TEST(ThreadPool, PoolOfThreeRunsTenOpsAtMostThreeAtATimeEachOnce) {
    int poolThreads = 0, added = 0;
    _stat_thread_pool_threads = &poolThreads;
    _stat_tp_queue_add = &added;
    // Workers never end, so the pool stays for the rest of the process.
    CountingPool* pool = new CountingPool(3);
    // The thread count is complete once the constructor returns. The pool outlives this function,
    // so it must not keep the address of a local.
    _stat_thread_pool_threads = nullptr;
    EXPECT_EQ(poolThreads, 3);
    for (intptr_t i = 0; i < 10; i++) pool->queue(new DeferredOp((void*)i));
    _stat_tp_queue_add = nullptr;
    EXPECT_EQ(added, 10);
    EXPECT_TRUE(waitFor([&] {
        int total = 0;
        for (auto& r : pool->runs) total += r;
        // Also waits until no run is in progress, because the run count goes up before the op
        // leaves run.
        return total == 10 && pool->inFlight == 0;
    }));
    for (int i = 0; i < 10; i++) EXPECT_EQ(pool->runs[i].load(), 1) << "op " << i;
    EXPECT_LE(pool->maxInFlight.load(), 3);
    // Two are enough to prove that ops overlap. Three at once depends on scheduling and is not
    // demanded.
    EXPECT_GE(pool->maxInFlight.load(), 2);
}

// An op waiting for runAgainAfter holds no worker: with one worker, an op queued behind it runs
// during its wait, and it runs again afterwards.
class AgainPool : public ThreadPool {
public:
    // A single worker: an op that kept it during its wait would block the next one.
    AgainPool() : ThreadPool(1) {}
    std::atomic<int> firstRuns{0};
    // 0 means not yet run, for both times.
    std::atomic<long long> againAt{0};
    std::atomic<long long> otherAt{0};
    void run(DeferredOp* op) override {
        // The arguments tell the cases apart: a null first one is the other op, and a null second
        // one marks the first pass of the repeating op.
        if (op->args[0] == nullptr) {
            otherAt = qib_monotonic_ms();
            return;
        }
        if (op->args[1] == nullptr) {
            firstRuns++;
            // The mark is stored in the op, because the same object comes back for the second
            // pass.
            op->args[1] = (void*)1;
            runAgainAfter(600);
            // Returning right after the request frees the worker. The 600 ms pass outside run.
            return;
        }
        againAt = qib_monotonic_ms();
    }
};

TEST(ThreadPool, AnOpWaitingToRunAgainHoldsNoWorker) {
    AgainPool* pool = new AgainPool();
    long long t0 = qib_monotonic_ms();
    pool->queue(new DeferredOp((void*)1));
    // The second op is queued only after the first has begun, so it is really behind it.
    EXPECT_TRUE(waitFor([&] { return pool->firstRuns.load() == 1; }));
    pool->queue(new DeferredOp());
    EXPECT_TRUE(waitFor([&] { return pool->otherAt.load() != 0 && pool->againAt.load() != 0; }));
    EXPECT_LT(pool->otherAt.load(), pool->againAt.load());
    // Measured from before the first op was queued, so the full wait must be contained in the
    // difference.
    EXPECT_GE(pool->againAt.load() - t0, 600);
    EXPECT_EQ(1, pool->firstRuns.load());
}

// ---- signal thread (each case in a forked child: it blocks signals and reaps every child)

class Child {
public:
    // body runs in the child and returns its exit status; it may call ready() once set up.
    explicit Child(const std::function<int(Child&)>& body) {
        // Both pipes are created before the fork so that the two processes share them: one carries
        // the ready byte, the other the text.
        if (pipe2(_ready, O_CLOEXEC) != 0 || pipe2(_out, O_CLOEXEC) != 0) abort();
        _pid = fork();
        if (_pid == 0) {
            close(_ready[0]);
            close(_out[0]);
            // Leaves without exit handlers and without flushing the stdio buffers copied from the
            // parent, which would print its pending output twice.
            _exit(body(*this));
        }
        // The parent gives up its write ends. Otherwise said would never see the end of the text,
        // as the parent itself could still write.
        close(_ready[1]);
        close(_out[1]);
    }
    // A child that was not collected is killed and reaped, so a failed check leaves no process
    // behind.
    ~Child() {
        // Once reaped, the pid may belong to a new process and must not be signalled.
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, NULL, 0);
        }
        close(_ready[0]);
        close(_out[0]);
    }
    // Child side.
    void ready() { (void)!write(_ready[1], "r", 1); }
    // Written straight to the pipe, so the text survives an _exit.
    void say(const std::string& s) { (void)!write(_out[1], s.data(), s.size()); }
    // Parent side.
    bool waitReady(int ms) {
        struct pollfd p = {_ready[0], POLLIN, 0};
        char c;
        // A child that dies early closes the pipe. Poll then reports it, but read returns 0, so
        // the answer is false.
        return poll(&p, 1, ms) == 1 && read(_ready[0], &c, 1) == 1;
    }
    // The wait status, or -1 when the child did not end in time (it is killed then).
    int wait(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int status = 0;
            // Does not block, so the time limit can be checked between the tries.
            pid_t r = waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                _reaped = true;
                return status;
            }
            // Leaves _reaped false, and the destructor then does the killing.
            if (Clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Reads until the write end is closed, so it is called after the child has ended.
    std::string said() {
        std::string s;
        char buf[256];
        ssize_t n;
        while ((n = read(_out[0], buf, sizeof buf)) > 0) s.append(buf, n);
        return s;
    }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    int _ready[2];
    int _out[2];
};

// The -1 of a timeout is not a wait status and is ruled out before the macros look at it.
bool exitedWith(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct SayOnShutdown : ShutdownHandler {
    Child* child;
    const char* word;
    void onShutdown() override { child->say(word); }
};

TEST(SignalThread, SigtermRunsShutdownHandlersAndExitsZero) {
    char logPath[] = "/tmp/qib-sigterm-log.XXXXXX";
    int fd = mkstemp(logPath);
    ASSERT_GE(fd, 0);
    close(fd);
    Child child([&](Child& self) {
        // The log goes to a file because the parent cannot see the child's memory.
        setLog(logPath);
        static SayOnShutdown first, second;
        first.child = second.child = &self;
        first.word = "first;";
        second.word = "second;";
        // Registered before the signal thread is set up, so the handlers are in place when the
        // first signal is handled.
        s_addShutdownHandler(&first);
        s_addShutdownHandler(&second);
        DaemonThread::attachMainThread(nullptr, false);
        // Only now may the parent send SIGTERM. Earlier, the signal could end the child by its
        // default action.
        self.ready();
        // The main thread never leaves this loop, so an exit with 0 can only come from the
        // shutdown.
        for (;;) pause();
        return 1;
    });
    ASSERT_TRUE(child.waitReady(5000));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    int status = child.wait(5000);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    // The handler added last runs first.
    EXPECT_EQ(child.said(), "second;first;");
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("Received request to shutdown..."), std::string::npos) << ss.str();
    unlink(logPath);
}

struct RecordingListener : ChildListener {
    std::atomic<int> pid{0};
    std::atomic<int> status{0};
    std::atomic<bool> onSignalThread{false};
    void handleProcessExit(int p, int s, struct rusage* ru) override {
        status = s;
        onSignalThread = pthread_equal(pthread_self(), _sigThread) && ru != nullptr;
        // Stored last, because the test waits for the pid and then reads the other two.
        pid = p;
    }
};

// Read under the table's lock: the reaper removes pids on the signal thread.
bool helperSlotHolds(int pid) {
    lockPerfPid();
    bool held = false;
    int32_t* slots = (int32_t*)(_perfData + PERF_HELPER_PIDS);
    // The list ends at the first -1 or after PERF_MAX_HELPERS slots.
    for (int i = 0; i < PERF_MAX_HELPERS && slots[i] != -1 && !held; i++) held = slots[i] == pid;
    unlockPerfPid();
    return held;
}

// Exit codes of the child say which check failed.
int reapScenario(bool server, bool sendTerm) {
    // Static because _perfData keeps pointing to it after this function returns.
    static char page[PERF_PAGE_SIZE];
    memset(page, 0, sizeof page);
    _perfData = page;
    *(int32_t*)page = getpid();
    zeroPerfPids();
    static RecordingListener listener;
    struct DieOnShutdown : ShutdownHandler {
        // An exit code of its own, showing that SIGTERM led to a shutdown where it should have
        // been ignored.
        void onShutdown() override { _exit(9); }
    };
    static DieOnShutdown die;
    s_addShutdownHandler(&die);
    DaemonThread::attachMainThread(&listener, server);
    if (sendTerm) kill(getpid(), SIGTERM);
    // Held across fork and registration, so the reaper cannot remove the pid before it is added.
    lockPerfPid();
    pid_t g = fork();
    // 7 differs from the codes this function returns, so the status seen by the listener is surely
    // this child's.
    if (g == 0) _exit(7);
    addPerfPid(g);
    unlockPerfPid();
    auto start = Clock::now();
    if (!waitFor([&] { return listener.pid.load() == g; }, 4000)) return 2;
    // In polling mode the child must be found within 2.5 seconds. The longer wait above separates
    // a late report, 3, from a missing one, 2.
    if (server && msSince(start) > 2500) return 3;
    if (!WIFEXITED(listener.status.load()) || WEXITSTATUS(listener.status.load()) != 7) return 4;
    if (!listener.onSignalThread) return 5;
    lockPerfPid();
    unlockPerfPid();
    // Polled, because the listener's call does not show that the pid has already left the table.
    if (!waitFor([&] { return !helperSlotHolds(g); }, 2000)) return 6;
    // Gives a SIGTERM that was acted on after all time to end the process with 9 before 0 is
    // returned.
    if (sendTerm) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

TEST(SignalThread, ReapedChildReachesTheListenerAndLeavesTheHelperTable) {
    struct Row {
        const char* what;
        bool server;
        bool sendTerm;
    };
    const Row rows[] = {
        {"signal mode", false, false},
        {"polling mode: children still reaped, SIGTERM ignored", true, true},
    };
    for (const Row& r : rows) {
        // A fresh process per row, since attaching the signal thread and the handlers changes
        // state that one row must not pass to the next.
        Child child([&](Child&) { return reapScenario(r.server, r.sendTerm); });
        int status = child.wait(10000);
        EXPECT_TRUE(exitedWith(status, 0)) << r.what << ": status " << status << " (exit "
                                           << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
    }
}

struct SigRecorder : EventHandler {
    char name;
    // Shared by both handlers, so that one string shows the order of their calls.
    static std::mutex m;
    static std::string order;
    void handleEvent(Event* e) override {
        std::lock_guard<std::mutex> g(m);
        // A '?' stands for a call with an event or on another thread, and makes the final
        // comparison fail.
        order += e == nullptr && pthread_equal(pthread_self(), _sigThread) ? name : '?';
    }
};
std::mutex SigRecorder::m;
std::string SigRecorder::order;

TEST(SignalThread, HandlersOfOneSignalAreAllCalledNewestFirst) {
    Child child([](Child& self) {
        static SigRecorder older, newer;
        older.name = '1';
        newer.name = '2';
        DaemonThread::attachSignalHandler(SIGUSR1, &older);
        DaemonThread::attachSignalHandler(SIGUSR1, &newer);
        DaemonThread::attachMainThread(nullptr, false);
        auto len = [] {
            std::lock_guard<std::mutex> g(SigRecorder::m);
            return SigRecorder::order.size();
        };
        for (size_t round = 1; round <= 2; round++) {
            kill(getpid(), SIGUSR1);
            // The next signal is sent only after both handlers have answered. A second SIGUSR1
            // sent while one is pending would be merged with it, and a round would be lost.
            if (!waitFor([&] { return len() == 2 * round; }, 3000)) return 2;
        }
        std::lock_guard<std::mutex> g(SigRecorder::m);
        self.say(SigRecorder::order);
        return 0;
    });
    int status = child.wait(10000);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    // "21" per round: the newer handler first, then the older, and the second signal finds both
    // still attached.
    EXPECT_EQ(child.said(), "2121");
}

}  // namespace
