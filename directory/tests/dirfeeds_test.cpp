// Alert listeners, asset monitors and directory listeners registered through a Directory whose
// provider reaches qib-net-peer: what the daemon pushes must reach the directory-level listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/principal.h"
#include "directory/tests/netclient_fixture.h"
#include "runtime/message.h"

namespace {

// Records every call of the three listener interfaces in order.
struct Calls : public AlertListener, public ManagedConnectionListener, public DirectoryListener {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        for (auto& c : calls)
            if (c == s) return true;
        return false;
    }
    int countOf(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& c : calls) n += c == s;
        return n;
    }
    std::vector<std::string> only(std::initializer_list<const char*> prefixes) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> v;
        for (auto& c : calls)
            for (const char* p : prefixes)
                if (c.rfind(p, 0) == 0) {
                    v.push_back(c);
                    break;
                }
        return v;
    }
    static std::string entryText(const DirNameEntry* e) {
        char* t = e ? const_cast<DirNameEntry*>(e)->toString(nullptr) : nullptr;
        std::string s = t ? t : "";
        free(t);
        return s;
    }

    void alertUpdated(Alert* a) override {
        add(std::string("alert ") + a->guid);
        delete a;
    }
    void alertDestroyed(const char* id) override { add(std::string("destroyed ") + id); }
    void onAlertListenerConnected() override { add("connected"); }
    void onAlertListenerDisconnected() override { add("disconnected"); }
    void onStartSync() override { add("start"); }
    void onEndSync() override { add("end"); }

    void aMalertUpdated(const char*, Alert* a) override {
        add(std::string("m-alert ") + a->guid);
        delete a;
    }
    void aMalertDestroyed(const char*, const char* id) override { add(std::string("m-destroyed ") + id); }
    void aMonStartSync(const char*) override { add("m-start"); }
    void aMonEndSync(const char*, const char*, const char*) override { add("m-end"); }
    void aMonAlertListenerConnected(const char*) override { add("m-connected"); }
    void aMonAlertListenerDisconnected(const char*) override { add("m-disconnected"); }
    void aMonAlertListenerClosed(const char*) override { add("m-closed"); }
    void aMonAlertListenerCannotConnect(const char*, const char* reason) override {
        add(std::string("m-cannot ") + reason);
    }

    void onObjectAdded(const DirNameEntry* e, const Attributes*, const Acl*) override {
        add("added " + entryText(e));
    }
    void onObjectDeleted(const DirNameEntry* e, const Attributes*) override { add("deleted " + entryText(e)); }
    void onObjectModified(const DirNameEntry* e, const Attributes*, const Acl*) override {
        add("modified " + entryText(e));
    }
    void onLostConnection() override { add("lost"); }
    void onConnected() override { add("listening"); }
};

// Removes a directory listener however the test ends: the registration outlives its recorder
// otherwise.
struct Unlisten {
    Directory* d;
    DirectoryListener* l;
    ~Unlisten() {
        if (d) d->removeListener(l);
    }
};

DirName* parse(const char* text) {
    int err = 0;
    DirName* n = DirName::createFromString(text, &err);
    EXPECT_NE(n, nullptr) << text << " " << err;
    return n;
}

}  // namespace

class DirFeedsTest : public NetClientTest {
protected:
    void TearDown() override {
        // The recorders live on the test's stack: the provider must not call them after the test.
        if (spi) {
            spi->setManagedConnection(nullptr);
            spi->stateBlock.lock();
            spi->alertListeners.clear();
            spi->stateBlock.unlock();
        }
        NetClientTest::TearDown();
    }
};

TEST_F(DirFeedsTest, AlertSyncReachesAListenerAddedThroughTheDirectory) {
    ASSERT_NE(connectProvider(), nullptr);
    // The root reference and the domain reference of the directory's own domain reach the same
    // provider; each registration asks the daemon for a viewer sync.
    struct Case {
        const char* name;
        int syncs;
    } cases[] = {{"/", 1}, {"//domain:name=dom", 2}};
    Calls first, second;
    Calls* recorders[] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        std::unique_ptr<DirName> n(parse(cases[i].name));
        int err = -1;
        d->addAlertListener(n.get(), recorders[i], &err);
        EXPECT_EQ(err, 0) << cases[i].name;
        EXPECT_TRUE(peer.wait(M_INITIATE_ALERT_VIEWER_SYNC, cases[i].syncs, 5000)) << cases[i].name;
        EXPECT_TRUE(recorders[i]->has("connected")) << cases[i].name;
    }
    for (const char* c : {"push startsync", "push alert a1", "push clear a1", "push endsync"})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    for (Calls* r : recorders) {
        ASSERT_TRUE(waitFor([&] { return r->has("end"); }, 5000));
        EXPECT_EQ(r->only({"start", "alert", "destroyed", "end"}),
                  (std::vector<std::string>{"start", "alert a1", "destroyed a1", "end"}));
    }
}

TEST_F(DirFeedsTest, UnresolvedNamesRegisterNothingAndReportTheCode) {
    ASSERT_NE(connectProvider(), nullptr);
    // A domain reference must start with a domain, host, temp or endpoint component.
    std::unique_ptr<DirName> n(parse("//user:name=x"));
    Calls r;
    int err = 0;
    d->addAlertListener(n.get(), &r, &err);
    EXPECT_EQ(err, 6);
    err = 0;
    d->startAssetMonitor(n.get(), &r, &err);
    EXPECT_EQ(err, 6);
    err = 0;
    d->stopAssetMonitor(n.get(), &err);
    EXPECT_EQ(err, 6);
    EXPECT_EQ(peer.count(M_INITIATE_ALERT_VIEWER_SYNC), 0);
    EXPECT_EQ(peer.count(M_NOTIFY_UNMANAGED), 0);
    spi->stateBlock.lock();
    EXPECT_TRUE(spi->alertListeners.empty());
    EXPECT_EQ(spi->managedListener, nullptr);
    spi->stateBlock.unlock();
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(DirFeedsTest, AssetMonitorFollowsTheAlertFeedUntilStopped) {
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> n(parse("//domain:name=dom"));
    Calls r;
    int err = -1;
    d->startAssetMonitor(n.get(), &r, &err);
    EXPECT_EQ(err, 0);
    spi->stateBlock.lock();
    EXPECT_EQ(spi->managedListener, &r);
    spi->stateBlock.unlock();
    // A provider without an agent key to check reports the sync as ended at once.
    EXPECT_TRUE(r.has("m-end"));
    EXPECT_FALSE(spi->isIdle());
    for (const char* c : {"push startsync", "push alert a2", "push clear a2"}) ASSERT_EQ(peer.cmd(c), "OK") << c;
    ASSERT_TRUE(waitFor([&] { return r.has("m-destroyed a2"); }, 5000));
    EXPECT_TRUE(r.has("m-start"));
    EXPECT_TRUE(r.has("m-alert a2"));

    err = -1;
    d->stopAssetMonitor(n.get(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(peer.wait(M_NOTIFY_UNMANAGED, 1, 5000));
    EXPECT_EQ(r.countOf("m-closed"), 1);
    spi->stateBlock.lock();
    EXPECT_EQ(spi->managedListener, nullptr);
    spi->stateBlock.unlock();
    // Stopping again finds no monitor: nothing more is sent or reported.
    d->stopAssetMonitor(n.get(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(r.countOf("m-closed"), 1);
    EXPECT_EQ(peer.count(M_NOTIFY_UNMANAGED), 1);
}

TEST_F(DirFeedsTest, ListenerUpdatesSingleAndBatchedReachTheDirectoryListener) {
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> n(parse("/entry:name=*"));
    Calls a, b;
    Unlisten ua{d, &a}, ub{d, &b};
    int err = 0;
    ASSERT_EQ(d->addListener(n.get(), &a, &err), 0);
    ASSERT_EQ(d->addListener(n.get(), &b, &err), 0);
    int idA = -1, idB = -1;
    {
        CriticalSection cs(Directory::_listenerCb);
        for (ListenerEntry* e = Directory::_listeners; e; e = e->next) {
            if (e->listener == &a) idA = e->listenerId;
            if (e->listener == &b) idB = e->listenerId;
        }
    }
    ASSERT_GT(idA, 0);
    ASSERT_NE(idA, idB);
    ASSERT_TRUE(waitFor([&] { return a.has("listening") && b.has("listening"); }, 5000));

    std::string ida = std::to_string(idA);
    // One added entry, a batch of three modified ones, a batch whose last entry does not decode (the
    // ones before it still arrive), and a report for an id nobody has.
    for (std::string c : {"push listener " + ida + " 1", "push listener " + ida + " 3",
                          "push listener " + ida + " 2 bad", std::string("push listener 999999 1")})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    ASSERT_TRUE(waitFor([&] { return a.only({"added", "modified"}).size() >= 6; }, 5000));
    // Give a stray delivery time to show up before the counts are compared.
    usleep(200000);
    EXPECT_EQ(a.only({"added", "modified", "deleted"}),
              (std::vector<std::string>{"added entry:name=\"one\"", "modified entry:name=\"u0\"", "modified entry:name=\"u1\"",
                                        "modified entry:name=\"u2\"", "modified entry:name=\"u0\"",
                                        "modified entry:name=\"u1\""}));
    EXPECT_TRUE(b.only({"added", "modified", "deleted"}).empty());

    // A report after removal finds no entry.
    d->removeListener(&a);
    ASSERT_EQ(peer.cmd("push listener " + ida + " 1"), "OK");
    ASSERT_EQ(peer.cmd("push listener " + std::to_string(idB) + " 1"), "OK");
    ASSERT_TRUE(waitFor([&] { return b.has("added entry:name=\"one\""); }, 5000));
    EXPECT_EQ(a.countOf("added entry:name=\"one\""), 1);
    d->removeListener(&b);
}

// A listen sent again after the reconnect waits for its answer: the link-up and the idle passes
// (several while the daemon has not answered) do not listen again, so the daemon registers it once.
TEST_F(DirFeedsTest, ListenersHearTheLossAndAreListenedAgainAfterTheReconnect) {
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> n(parse("/entry:name=*"));
    Calls a;
    Unlisten ua{d, &a};
    int err = 0;
    ASSERT_EQ(d->addListener(n.get(), &a, &err), 0);
    ASSERT_TRUE(waitFor([&] { return a.has("listening"); }, 5000));
    auto sentListens = [&] { return peer.count(M_OPEN_LISTENER2) + peer.count(M_OPEN_LISTENER); };
    int listens = sentListens();
    ASSERT_EQ(peer.cmd("holdlistens on"), "OK");
    // The daemon closes the connection on the next request.
    ASSERT_EQ(peer.cmd("fault close"), "OK");
    Principal p;
    DirectoryObject root("k", nullptr);
    Attributes* at = nullptr;
    spi->getAttributes(&p, &root, at);
    delete at;
    ASSERT_EQ(peer.cmd("fault none"), "OK");
    ASSERT_TRUE(waitFor([&] { return a.has("lost"); }, 15000));
    // A listen of the new link is held; two idle passes of the provider thread send no other.
    ASSERT_TRUE(waitFor([&] { return peer.cmd("heldlistens") == "HELD 1"; }, 20000));
    int sent = sentListens();
    usleep(2 * ncScaled(15000) * 1000 + 200000);
    EXPECT_EQ(sentListens(), sent);
    EXPECT_EQ(peer.cmd("heldlistens"), "HELD 1");
    ASSERT_EQ(peer.cmd("holdlistens off"), "OK");
    ASSERT_EQ(peer.cmd("release"), "RELEASED 1");
    ASSERT_TRUE(waitFor([&] { return a.countOf("listening") == 2; }, 20000));
    usleep(200000);
    EXPECT_EQ(a.countOf("listening"), 2);
    EXPECT_EQ(a.countOf("lost"), 1);
    EXPECT_TRUE(waitFor([&] { return sentListens() > listens; }, 20000));
    d->removeListener(&a);
}

namespace {

// An alert listener whose alert call waits until released, so that a delivery is under way when the
// test wants it.
struct HeldCalls : public Calls {
    std::mutex gate;
    std::condition_variable cv;
    bool entered = false, released = false;
    void alertUpdated(Alert* a) override {
        {
            std::unique_lock<std::mutex> g(gate);
            entered = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(20), [&] { return released; });
        }
        Calls::alertUpdated(a);
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> g(gate);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(gate);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

// Two directories share one provider; disposing one takes off its alert listeners only. Its
// listener is freed right after the dispose (the sanitizer build reports any later call), while the
// other directory's listener goes on hearing alerts, the lost link and the new one.
TEST_F(DirFeedsTest, DisposeTakesOffThatDirectorysAlertListenersOnly) {
    ASSERT_NE(connectProvider(), nullptr);
    Directory* other = makeDirectory(port);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->rootSPI, spi);
    std::unique_ptr<DirName> root(parse("/"));
    Calls kept;
    struct Freed final : Calls {};
    Freed* gone = new Freed();
    int err = -1;
    d->addAlertListener(root.get(), &kept, &err);
    EXPECT_EQ(err, 0);
    err = -1;
    other->addAlertListener(root.get(), gone, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(peer.wait(M_INITIATE_ALERT_VIEWER_SYNC, 2, 5000));
    Directory::dispose(other);
    delete gone;
    spi->stateBlock.lock();
    ASSERT_EQ(spi->alertListeners.size(), 1u);
    EXPECT_EQ(spi->alertListeners[0].listener, &kept);
    spi->stateBlock.unlock();

    for (const char* c : {"push startsync", "push alert a3", "push endsync"})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    ASSERT_TRUE(waitFor([&] { return kept.has("end"); }, 5000));
    EXPECT_TRUE(kept.has("alert a3"));
    // The provider's timer pass reports the lost link, and the next connection, to the listener left.
    ASSERT_EQ(peer.cmd("fault drop"), "OK");
    Principal p;
    DirectoryObject target("k", nullptr);
    Attributes* a = nullptr;
    spi->getAttributes(&p, &target, a);
    delete a;
    ASSERT_EQ(peer.cmd("fault none"), "OK");
    EXPECT_TRUE(waitFor([&] { return kept.has("disconnected"); }, 15000));
    EXPECT_TRUE(waitFor([&] { return kept.countOf("connected") >= 2; }, 15000));
}

// A delivery already under way to a listener of the directory being disposed ends before dispose
// returns: after it, the listener may be freed.
TEST_F(DirFeedsTest, DisposeWaitsForADeliveryUnderWay) {
    ASSERT_NE(connectProvider(), nullptr);
    Directory* other = makeDirectory(port);
    ASSERT_NE(other, nullptr);
    std::unique_ptr<DirName> root(parse("/"));
    HeldCalls held;
    int err = -1;
    other->addAlertListener(root.get(), &held, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(peer.wait(M_INITIATE_ALERT_VIEWER_SYNC, 1, 5000));
    ASSERT_EQ(peer.cmd("push alert a4"), "OK");
    ASSERT_TRUE(held.waitEntered());
    std::atomic<bool> returned{false};
    std::thread t([&] {
        Directory::dispose(other);
        returned = true;
    });
    // Not before the delivery ends, however long that takes.
    usleep(300000);
    EXPECT_FALSE(returned);
    held.release();
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(held.has("alert a4"));
}
