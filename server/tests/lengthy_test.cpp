#include "server/lengthy.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/waits.h"
#include "zem/any.h"

namespace {

using namespace std::chrono_literals;

// What a test operation did; outlives the operation, which the pool's users delete.
struct Record {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool started = false;
    bool finished = false;
    pthread_t thread{};

    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool waitFor(bool Record::*flag, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return this->*flag; });
    }
};

// A wait for a thread to start or finish work; the short waits below check that nothing happens.
std::chrono::milliseconds work() { return std::chrono::milliseconds(testwait::ms(10000)); }

// Waits for its record to be released, then succeeds.
class GatedOp : public LengthyOperation {
public:
    GatedOp(const Principal* p, const char* guid, Record& r)
        : LengthyOperation(p, "job", "runJob", guid), _r(r) {}
    void run() override {
        {
            std::unique_lock<std::mutex> g(_r.m);
            _r.started = true;
            _r.thread = pthread_self();
            _r.cv.notify_all();
            _r.cv.wait(g, [&] { return _r.open; });
        }
        returnSuccess();
        std::lock_guard<std::mutex> g(_r.m);
        _r.finished = true;
        _r.cv.notify_all();
    }

private:
    Record& _r;
};

class Lengthy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LengthyThread::setMaxThreads(2); }
    Principal d1{"user1", "dom1", "sig", 1};
    Principal d2{"user2", "dom2", "sig", 2};

    // Runs an execute with one argument (NULL: none); the result's value is moved to *value.
    int exec(const Principal* p, const char* op, Any* arg, Any** value = nullptr) {
        Any* args[2] = {arg, nullptr};
        FutureResult r(nullptr);
        int rc = LengthyOperation::execute(p, nullptr, op, arg ? args : nullptr, &r);
        if (value) {
            *value = r.value;
            r.value = nullptr;
        }
        delete arg;
        return rc;
    }
};

TEST_F(Lengthy, LimitTwoRunsTheThirdOnTheFirstThreadThatFinishes) {
    Record r1, r2, r3;
    GatedOp* op1 = new GatedOp(&d1, "pool-1", r1);
    GatedOp* op2 = new GatedOp(&d1, "pool-2", r2);
    GatedOp* op3 = new GatedOp(&d1, "pool-3", r3);
    r3.release();
    ASSERT_TRUE(op1->schedule(true));
    ASSERT_TRUE(r1.waitFor(&Record::started, work()));
    ASSERT_TRUE(op2->schedule(true));
    ASSERT_TRUE(r2.waitFor(&Record::started, work()));
    EXPECT_TRUE(op3->schedule(true));
    // Busy without queueing: refused.
    Record r4;
    GatedOp* op4 = new GatedOp(&d1, "pool-4", r4);
    EXPECT_FALSE(op4->schedule(false));
    EXPECT_FALSE(r3.waitFor(&Record::started, 300ms));

    r1.release();
    ASSERT_TRUE(r3.waitFor(&Record::finished, work()));
    EXPECT_TRUE(pthread_equal(r3.thread, r1.thread));
    EXPECT_FALSE(r2.waitFor(&Record::finished, 10ms));
    r2.release();
    ASSERT_TRUE(r2.waitFor(&Record::finished, work()));

    // Every one of them is handed back and deletable; an operation no thread took does not wait.
    for (const char* g : {"pool-1", "pool-2", "pool-3"})
        EXPECT_EQ(exec(&d1, "eventRemove", new Any(g)), 0) << g;
    op4->returnSuccess();
    auto t0 = std::chrono::steady_clock::now();
    LengthyOperation::doDelete(op4);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(Lengthy, StatusIsBusyUntilCompleteThenGivesTheEventOnce) {
    LogCapture cap;
    LengthyOperation* op = new LengthyOperation(&d1, "job", "runJob", "status-1");
    EXPECT_EQ(exec(&d1, "eventGetStatus", new Any("status-1")), 71);
    op->returnUpdate(nullptr);
    EXPECT_EQ(exec(&d1, "eventGetStatus", new Any("status-1")), 71);
    op->returnSuccess();
    // The events go to the agent-side domain contexts of dom1; there are none here.
    EXPECT_TRUE(cap.contains("Warning: 2 no domain context to dispatch event (domain = dom1)"));

    Any* value = nullptr;
    ASSERT_EQ(exec(&d1, "eventGetStatus", new Any("status-1"), &value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getTypeId(), OBJ_QIBEVENT_ID);
    Translatable* t = nullptr;
    ASSERT_TRUE(value->getObject(&t));
    QibEvent* e = static_cast<QibEvent*>(t);
    EXPECT_STREQ(e->guid, "status-1");
    EXPECT_STREQ(e->eventClass, "lengthy-operation");
    EXPECT_STREQ(e->domain, "dom1");
    EXPECT_EQ(e->updateType, QE_COMPLETE);
    // The value alone owns the event now.
    delete value;
    EXPECT_EQ(exec(&d1, "eventGetStatus", new Any("status-1")), 15);
}

TEST_F(Lengthy, FailureCarriesItsErrorAndText) {
    LengthyOperation* op = new LengthyOperation(&d1, "job", "runJob", "fail-1");
    op->returnFailure(86, "it broke");
    Any* value = nullptr;
    ASSERT_EQ(exec(&d1, "eventGetStatus", new Any("fail-1"), &value), 0);
    Translatable* t = nullptr;
    ASSERT_TRUE(value && value->getObject(&t));
    QibEvent* e = static_cast<QibEvent*>(t);
    EXPECT_EQ(e->updateType, QE_FAILED);
    EXPECT_EQ(e->dirError, 86);
    EXPECT_STREQ(e->description, "it broke");
    delete value;
}

TEST_F(Lengthy, ExecuteChecksArgumentsAndTheCallersDomain) {
    LengthyOperation* op = new LengthyOperation(&d1, "job", "runJob", "dom-1");
    struct Case {
        const Principal* p;
        const char* op;
        Any* arg;
        int rc;
    };
    const Case cases[] = {
        {&d1, "eventGetStatus", nullptr, 24},
        {&d1, "eventRemove", new Any(5), 24},
        {&d1, "somethingElse", new Any("dom-1"), -1},
        {&d1, "eventGetStatus", new Any("no-such-guid"), 15},
        {&d1, "eventRemove", new Any("no-such-guid"), 15},
        {&d2, "eventGetStatus", new Any("dom-1"), 23},
        {&d2, "eventRemove", new Any("dom-1"), 23},
        {nullptr, "eventGetStatus", new Any("dom-1"), 23},
    };
    for (const Case& c : cases) EXPECT_EQ(exec(c.p, c.op, c.arg), c.rc) << c.op;

    // Removing an unfinished operation leaves it; another domain could not take it away.
    LogCapture cap;
    Any* value = nullptr;
    ASSERT_EQ(exec(&d1, "eventRemove", new Any("dom-1"), &value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getType(), ANY_INT32);
    EXPECT_EQ(value->getInt32(), 0);
    delete value;
    EXPECT_TRUE(cap.contains("Operation runJob on job was not complete during eventRemove"));
    op->returnSuccess();
    EXPECT_EQ(exec(&d1, "eventRemove", new Any("dom-1")), 0);
    EXPECT_EQ(exec(&d1, "eventRemove", new Any("dom-1")), 15);
}

TEST_F(Lengthy, CompletedOperationsNobodyAsksForGoAfterTwelveHours) {
    LengthyOperation* stale = new LengthyOperation(&d1, "job", "runJob", "stale-1");
    LengthyOperation* fresh = new LengthyOperation(&d1, "job", "runJob", "fresh-1");
    stale->returnSuccess();
    fresh->returnSuccess();
    stale->_started -= 43201;
    // Looking up another guid sweeps the stale one away.
    LengthyOperation* found = LengthyOperation::find("other", 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(exec(&d1, "eventGetStatus", new Any("stale-1")), 15);
    EXPECT_EQ(exec(&d1, "eventGetStatus", new Any("fresh-1")), 0);
}

TEST_F(Lengthy, LimitIsTakenOnce) {
    LogCapture cap;
    LengthyThread::setMaxThreads(2);
    LengthyThread::setMaxThreads(-1);
    EXPECT_FALSE(cap.contains("Max worker threads already set"));
    LengthyThread::setMaxThreads(7);
    EXPECT_TRUE(
        cap.contains("Max worker threads already set, cannot set new value without restarting qibrane"));
}

}  // namespace
