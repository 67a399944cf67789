// Two callbacks on two threads, each stopping the other's listener once both are inside: every stop
// returns, no call begins after a stop returned, and what the library keeps of each listener is
// freed when the call under way ends (the sanitizer build reports a use after it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "directory/callwaits.h"
#include "directory/tests/dirclient_fixture.h"
#include "directory/tests/stoppair_fixture.h"

namespace {

int localEntries() {
    CriticalSection cs(DirectorySPI::_dCb);
    int n = 0;
    for (auto* e = DirectorySPI::_dirListeners; e; e = e->next)
        if (!e->connection) n++;
    return n;
}

int entriesFor(const DirectoryListener* l) {
    CriticalSection cs(Directory::_listenerCb);
    int n = 0;
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next) n += e->listener == l;
    return n;
}

enum How { REMOVE, DISPOSE, DESTROY };

const char* nameOf(How h) { return h == REMOVE ? "remove" : h == DISPOSE ? "dispose" : "destroy"; }

// One side's listener, what stops it, and what makes its first call on a thread of the test.
struct Party {
    How how;
    StopSide side;
    DirListenerSide dirListener{side};
    FutureSide futureListener{side};
    Directory* dir = nullptr;
    FakeLocal* local = nullptr;
    FutureResult* result = nullptr;
    std::unique_ptr<DirNameEntry> changed;
    Attributes attrs;
    bool disposed = false;

    // A directory listener on its own local provider and directory, or a pending result.
    void make(FakeLocal* l, const char* name, const char* cls) {
        side.name = nameOf(how);
        local = l;
        changed.reset(new DirNameEntry(cls, "name", "a"));
        if (how == DESTROY) {
            result = new FutureResult(&futureListener);
            // Held by the completing thread across its call, as the exec-dir thread holds it.
            result->addLock();
            side.stop = [this] { FutureResult::destroy(result); };
            return;
        }
        dir = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
        std::unique_ptr<DirName> n(::nameOf(name));
        ASSERT_EQ(dir->addListener(n.get(), &dirListener, nullptr), 0);
        if (how == REMOVE)
            side.stop = [this] { Directory::removeListener(&dirListener); };
        else
            side.stop = [this] {
                disposed = true;
                Directory::dispose(dir);
            };
    }
    std::function<void()> trigger() {
        if (how == DESTROY)
            return [this] {
                result->completeWithError(13);
                result->removeLock();
            };
        return [this] { local->notifyDirectoryAdd(changed.get(), &attrs, nullptr); };
    }
    // After the pair: a second report reaches nobody.
    void reportAgain() {
        if (how != DESTROY) local->notifyDirectoryAdd(changed.get(), &attrs, nullptr);
    }
    void end() {
        if (dir && !disposed) Directory::dispose(dir);
    }
};

}  // namespace

TEST_F(DirClientTest, TwoCallbacksOnTwoThreadsThatEachStopTheOthersListenerBothReturn) {
    FakeLocal* l1 = addLocal("Hloc");
    FakeLocal* l2 = addLocal("Hother");
    client("acme");  // keeps the exec-dir thread, which deletes results, for the whole test
    struct Row {
        How a, b;
    } rows[] = {{REMOVE, REMOVE},   {DISPOSE, DISPOSE}, {DESTROY, REMOVE},
                {DESTROY, DISPOSE}, {DESTROY, DESTROY}, {REMOVE, DISPOSE}};
    int live = FutureResult::_futureResults;
    for (const Row& row : rows) {
        for (int round = 0; round < 3; round++) {
            std::string what =
                std::string(nameOf(row.a)) + " / " + nameOf(row.b) + ", round " + std::to_string(round);
            SCOPED_TRACE(what);
            Party a, b;
            a.how = row.a;
            b.how = row.b;
            a.make(l1, "//host:id=loc/file:", "file");
            b.make(l2, "//host:id=other/doc:", "doc");
            int listeners = (row.a != DESTROY) + (row.b != DESTROY);
            ASSERT_TRUE(waitFor([&] { return localEntries() == listeners; }));
            std::atomic<int> inside{0};
            pairSides(a.side, b.side, inside);
            runPair(what, a.side, b.side, {a.trigger(), b.trigger()});
            // Each stop has returned: nothing more reaches either listener.
            a.reportAgain();
            b.reportAgain();
            EXPECT_EQ(a.side.calls.load(), 1);
            EXPECT_EQ(b.side.calls.load(), 1);
            EXPECT_EQ(a.side.late.load(), 0);
            EXPECT_EQ(b.side.late.load(), 0);
            EXPECT_EQ(entriesFor(&a.dirListener), 0);
            EXPECT_EQ(entriesFor(&b.dirListener), 0);
            EXPECT_EQ(localEntries(), 0);
            a.end();
            b.end();
            // Results are deleted on the exec-dir thread once their last call ended.
            EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults == live; }));
        }
    }
}

// Of two directory listeners' callbacks that each remove the other's listener, one removal returns
// while the other's call is still under way (that call waited for it). That call then stays on: a
// removal of its listener made afterwards from the owner's own thread returns only once it ended,
// so the owner may free the listener then.
TEST_F(DirClientTest, ARemovalFromTheOwnersThreadWaitsForTheCallAStopFromACallbackLeftUnderWay) {
    FakeLocal* l1 = addLocal("Hloc");
    FakeLocal* l2 = addLocal("Hother");
    client("acme");
    Party a, b;
    a.how = b.how = REMOVE;
    a.make(l1, "//host:id=loc/file:", "file");
    b.make(l2, "//host:id=other/doc:", "doc");
    ASSERT_TRUE(waitFor([&] { return localEntries() == 2; }));
    std::atomic<int> inside{0};
    pairSides(a.side, b.side, inside);
    // The side whose removal waited finds the other done; it stays in its call until released.
    std::atomic<bool> release{false}, ended{false};
    std::atomic<Party*> staying{nullptr};
    for (Party* p : {&a, &b}) {
        p->side.afterStop = [p, &release, &ended, &staying] {
            if (!p->side.other->done) return;
            staying = p;
            long long end = qib_monotonic_ms() + testwait::ms(10000);
            while (!release && qib_monotonic_ms() < end) usleep(2000);
            usleep(100000);
            ended = true;
        };
    }
    std::thread ta(a.trigger()), tb(b.trigger());
    ASSERT_TRUE(waitFor([&] { return staying.load() != nullptr; }, 20000));
    Party* p = staying;
    release = true;
    Directory::removeListener(&p->dirListener);
    EXPECT_TRUE(ended.load()) << "the removal returned while the call left under way still ran";
    ta.join();
    tb.join();
    EXPECT_EQ(entriesFor(&a.dirListener), 0);
    EXPECT_EQ(entriesFor(&b.dirListener), 0);
    EXPECT_TRUE(waitFor([] { return localEntries() == 0; }));
    a.end();
    b.end();
}

// A result's listener on the exec-dir thread removes a directory listener whose callback, on another
// thread, resolves a name that needs a look-up, which only the exec-dir thread runs. Whichever waits
// first, both return: the removal does not wait for a call that waits on its thread, and a look-up
// begun while the exec-dir thread waits for this thread ends as timed out instead of never.
TEST_F(DirClientTest, ALookUpAndAStopOnTheExecThreadThatWaitForEachOtherBothReturn) {
    FakeLocal* l = addLocal("Hloc");
    Directory* d = client("acme");
    std::unique_ptr<DirName> watched(::nameOf("//host:id=loc/file:"));
    std::unique_ptr<DirName> obj(::nameOf("/obj:"));
    std::unique_ptr<DirName> uncached(::nameOf("//host:id=h9/file:"));
    for (bool lookUpFirst : {false, true}) {
        SCOPED_TRACE(lookUpFirst ? "the look-up waits first" : "the removal waits first");
        StopSide listener, result;
        std::atomic<int> inside{0};
        pairSides(listener, result, inside);
        listener.name = "remove";
        result.name = "a look-up";
        DirListenerSide onChange(listener);
        FutureSide onResult(result);
        std::atomic<int> code{-1};
        // The listener's "stop" of the result's side is the look-up the exec-dir thread must run.
        result.stop = [&] {
            if (!lookUpFirst) {
                ASSERT_TRUE(waitFor([] { return callwaits::waitingThreads() == 1; }));
            }
            int err = 0;
            Attributes* a = d->getAttributes(uncached.get(), &err);
            delete a;
            code = err;
        };
        ASSERT_EQ(d->addListener(watched.get(), &onChange, nullptr), 0);
        ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
        // The result's side removes the listener.
        listener.stop = [&] {
            if (lookUpFirst) {
                ASSERT_TRUE(waitFor([] { return callwaits::waitingThreads() == 1; }));
            }
            Directory::removeListener(&onChange);
        };
        DirNameEntry file("file", "name", "a");
        Attributes attrs;
        FutureResult* r = nullptr;
        runPair(lookUpFirst ? "look-up first" : "removal first", listener, result,
                {[&] { l->notifyDirectoryAdd(&file, &attrs, nullptr); },
                 [&] { r = d->execute(obj.get(), &onResult, "echo", nullptr); }});
        // Waiting first, the look-up is run by the exec-dir thread once the removal returned (the
        // stand-in answers a value that holds no asset); begun second, it is given up.
        EXPECT_EQ(code.load(), lookUpFirst ? 30 : 13);
        EXPECT_EQ(entriesFor(&onChange), 0);
        EXPECT_EQ(listener.late.load(), 0);
        if (r) FutureResult::destroy(r);
    }
}

// A result's listener on the exec-dir thread removes a directory listener whose callback disposes the
// last client directory, which would end the exec-dir thread and wait for it: both return, and the
// thread, left running, serves the next directory.
TEST_F(DirClientTest, ACallbackDisposingTheLastDirectoryWhileTheExecThreadWaitsForItReturns) {
    FakeLocal* l = addLocal("Hloc");
    Directory* d = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
    std::unique_ptr<DirName> watched(::nameOf("//host:id=loc/file:"));
    std::unique_ptr<DirName> obj(::nameOf("/obj:"));
    StopSide listener, result;
    std::atomic<int> inside{0};
    pairSides(listener, result, inside);
    listener.name = "remove";
    result.name = "dispose the last directory";
    DirListenerSide onChange(listener);
    FutureSide onResult(result);
    listener.stop = [&] { Directory::removeListener(&onChange); };
    result.stop = [&] {
        ASSERT_TRUE(waitFor([] { return callwaits::waitingThreads() == 1; }));
        Directory::dispose(d);
    };
    ASSERT_EQ(d->addListener(watched.get(), &onChange, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
    DirNameEntry file("file", "name", "a");
    Attributes attrs;
    std::atomic<FutureResult*> r{nullptr};
    runPair("dispose the last directory", listener, result,
            {[&] { l->notifyDirectoryAdd(&file, &attrs, nullptr); },
             [&] { r = d->execute(obj.get(), &onResult, "echo", nullptr); }});
    EXPECT_EQ(entriesFor(&onChange), 0);
    EXPECT_EQ(listener.late.load(), 0);
    if (r) FutureResult::destroy(r);
    // The next directory's execute is run by the thread left running.
    Directory* next = client("acme");
    RecordingListener heard;
    FutureResult* again = next->execute(obj.get(), &heard, "echo", nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->waitComplete(testwait::ms(10000)));
    FutureResult::destroy(again);
}

// A directory listener's callback destroys a result whose listener, on another thread, disposes
// the directory listener's directory; the destroy waits first, so the dispose is the stop that does
// not wait. The callback left under way still uses its directory once its own stop returned: the
// directory stays until that call ended (the sanitizer build reports a use after free otherwise).
TEST_F(DirClientTest, ADirectoryDisposedWithoutWaitingStaysUntilTheCallLeftUnderWayEnded) {
    FakeLocal* l = addLocal("Hloc");
    client("acme");
    int live = FutureResult::_futureResults;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Party watcher, result;
        watcher.how = DISPOSE;
        result.how = DESTROY;
        watcher.make(l, "//host:id=loc/file:", "file");
        result.make(l, "", "");
        ASSERT_TRUE(waitFor([&] { return localEntries() == 1; }));
        std::atomic<int> inside{0};
        pairSides(watcher.side, result.side, inside);
        // The result's listener disposes only once the watcher's destroy waits for it.
        std::function<void()> dispose = watcher.side.stop;
        watcher.side.stop = [&dispose] {
            ASSERT_TRUE(waitFor([] { return callwaits::waitingThreads() == 1; }));
            dispose();
        };
        std::atomic<bool> used{false};
        Directory* dir = watcher.dir;
        watcher.side.afterStop = [dir, &used] {
            // Its own directory, still in its call.
            EXPECT_EQ(dir->findPrincipal() != nullptr, true);
            used = true;
        };
        runPair("destroy / dispose", watcher.side, result.side, {watcher.trigger(), result.trigger()});
        EXPECT_TRUE(used.load());
        EXPECT_EQ(watcher.side.late.load(), 0);
        EXPECT_EQ(entriesFor(&watcher.dirListener), 0);
        EXPECT_TRUE(waitFor([] { return localEntries() == 0; }));
        EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults == live; }));
    }
}
