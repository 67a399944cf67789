#include "runtime/sem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/tests/log_capture.h"

namespace {

long long elapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(CriticalBlock, ExitByNonOwnerIsReportedWithHeaderLine) {
#if defined(__SANITIZE_THREAD__)
    // The misuse is the point of the test; the thread sanitizer rightly stops on it.
    GTEST_SKIP() << "misuses a mutex on purpose, which the thread sanitizer reports";
#endif
    LogCapture cap;
    CriticalBlock b;
    b.enter();
    std::thread t([&] { b.exit(); });
    t.join();
    EXPECT_TRUE(cap.contains("|||== assertion failure: pthread_equal(_owner, pthread_self()), at sem.h:83"))
        << cap.text();
    // The report does not stop the caller: the block was released, so it can be taken again.
    b.enter();
    b.exit();
}

TEST(CriticalBlock, DestroyWhileHeldIsReported) {
#if defined(__SANITIZE_THREAD__)
    // The misuse is the point of the test; the thread sanitizer rightly stops on it.
    GTEST_SKIP() << "misuses a mutex on purpose, which the thread sanitizer reports";
#endif
    LogCapture cap;
    {
        CriticalBlock* b = new CriticalBlock();
        b->enter();
        delete b;
    }
    EXPECT_TRUE(cap.contains("_lockCount == 0, at sem.h:60")) << cap.text();
}

TEST(DelayedEvent, ConsecutiveIdsAndLookup) {
    DelayedEvent a(nullptr);
    DelayedEvent b(nullptr);
    EXPECT_EQ(b.id, a.id + 1);
    DelayedEvent* found = DelayedEvent::lockById(b.id);
    ASSERT_EQ(found, &b);
    found->release();
}

TEST(DelayedEvent, UnknownIdLeavesRegistryFree) {
    EXPECT_EQ(DelayedEvent::lockById(-42), nullptr);
    // The lock is free again: the same thread can take it.
    DelayedEvent::_lock.enter();
    DelayedEvent::_lock.exit();
}

TEST(DelayedEvent, DoneLatchReturnsAtOnceAndZeroWaitTimesOut) {
    DelayedEvent pending(nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pending.waitResult(0));
    EXPECT_LT(elapsedMs(start), 250);

    DelayedEvent done(nullptr);
    int v = 7;
    done.setValue(&v);
    EXPECT_TRUE(done.waitResult(5000));
    EXPECT_EQ(done.value, &v);
    EXPECT_FALSE(done.isError);
}

TEST(DelayedEvent, ErrorTextIsCopied) {
    DelayedEvent e(nullptr);
    char text[] = "boom";
    e.setError(text, 12);
    text[0] = 'X';
    EXPECT_STREQ(e.errorText, "boom");
    EXPECT_EQ(e.errorCode, 12);
    EXPECT_TRUE(e.isError);
    // A later value keeps the error flag, as a latch receives one result only.
    e.setValue(nullptr);
    EXPECT_TRUE(e.isError);
}

TEST(DelayedEvent, ResultFromAnotherThreadThroughLockById) {
    DelayedEvent e(nullptr);
    long long id = e.id;
    int v = 3;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        DelayedEvent* d = DelayedEvent::lockById(id);
        ASSERT_NE(d, nullptr);
        d->setValue(&v);
        d->release();
    });
    EXPECT_TRUE(e.waitResult(5000));
    EXPECT_EQ(e.value, &v);
    setter.join();
}

TEST(DelayedEvent, MoreTimeExtendsByWholePeriods) {
    struct Case {
        int moreTimeCalls;
        long long minMs, maxMs;
    };
    // A period of 1000 ms; each moreTime() inside a period adds one more period. The upper bounds
    // leave room for a loaded machine but stay below the next period.
    const Case cases[] = {{0, 980, 1900}, {1, 1980, 2900}, {2, 2980, 3900}};
    for (const Case& c : cases) {
        DelayedEvent e(nullptr);
        std::thread asker([&] {
            for (int i = 0; i < c.moreTimeCalls; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 500 : 1000));
                e.moreTime();
            }
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(e.waitResult(1000));
        long long ms = elapsedMs(start);
        EXPECT_GE(ms, c.minMs) << c.moreTimeCalls;
        EXPECT_LE(ms, c.maxMs) << c.moreTimeCalls;
        asker.join();
    }
}

TEST(DelayedEvent, MoreTimeBeforeWaitHasNoEffect) {
    DelayedEvent e(nullptr);
    e.moreTime();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.waitResult(500));
    EXPECT_LT(elapsedMs(start), 980);
}

class CountingListener : public DelayedEventListener {
public:
    int calls = 0;
    void onDelayedEventChange(DelayedEvent*) override { calls++; }
};

TEST(DelayedEvent, ReleaseCallsListenerOnlyWhenDone) {
    CountingListener l;
    DelayedEvent e(&l);
    DelayedEvent* d = DelayedEvent::lockById(e.id);
    ASSERT_NE(d, nullptr);
    d->release();
    EXPECT_EQ(l.calls, 0);
    d = DelayedEvent::lockById(e.id);
    d->setError(5);
    d->release();
    EXPECT_EQ(l.calls, 1);
}

TEST(DelayedEvent2, OwnIdSequence) {
    long long before = DelayedEvent2::_nextId;
    DelayedEvent2 a;
    EXPECT_EQ(a.id, before);
    DelayedEvent b(nullptr);
    DelayedEvent2 c;
    EXPECT_EQ(c.id, a.id + 1);
    DelayedEvent2* f = DelayedEvent2::lockById(c.id);
    ASSERT_EQ(f, &c);
    f->release();
}

TEST(DelayedEvent2, UntimedWaitGetsValue) {
    DelayedEvent2 e;
    int v = 1;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.setValue(&v);
    });
    e.waitResult();
    EXPECT_EQ(e.value, &v);
    t.join();
}

}  // namespace
