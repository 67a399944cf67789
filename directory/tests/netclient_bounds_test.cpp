// What a server can make the client process hold: what its link did not ask for is dropped as it is
// read, what it asked for waits within the link's share (past it the link goes and its executes
// end) and all links' within the process's total (past it the biggest holder goes), a message longer
// than the largest reply the client asks for drops the link, and a disposed login lets its link go.
// The library's own threads are held meanwhile, as a server can hold them.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/tests/heap_support.h"
#include "directory/tests/netclient_fixture.h"
#include "directory/tests/quiet_managed.h"
#include "directory/tests/relay_support.h"
#include "runtime/mesg.h"
#include "runtime/properties.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "zem/any.h"

namespace {

DirName* parseName(const std::string& text) {
    int err = 0;
    return DirName::createFromString(text.c_str(), &err);
}

using Ended = std::unique_ptr<FutureResult, void (*)(FutureResult*)>;

// A gate a library thread waits at (bounded) until the test opens it.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> inside{0};
    void hold() {
        inside++;
        entered = true;
        long long end = qib_monotonic_ms() + testwait::ms(60000);
        while (!open.load() && qib_monotonic_ms() < end) usleep(2000);
        inside--;
    }
    bool waitEntered() {
        return waitFor([&] { return entered.load(); }, 10000);
    }
    // Opens the gate and waits until no thread is held there any more.
    void release() {
        open = true;
        waitFor([&] { return inside.load() == 0; }, 10000);
    }
    ~Gate() { release(); }
};

// The provider is up again on a link other than the one it dropped (whose loss is handled after
// the drop, on other threads).
bool relinked(NetClientSPI* s, unsigned long long dropped) {
    return waitFor(
        [&] {
            unsigned long long now = s->checkedLink.load();
            return s->isConnected() && now != 0 && now != dropped;
        },
        20000);
}

// A round trip on s's link: what its server sent before the answer has been read. A request may
// time out (2 s here) while the client drops a flood; the next one is answered.
bool roundTrip(NetClientSPI* s) {
    return waitFor([&] { return readAttributes(s) == 0; }, 30000);
}

// An execute's listener that counts its updates; with a gate, its completion holds the exec-dir
// thread until the gate opens.
struct Watch : FutureResultListener {
    explicit Watch(Gate* g = nullptr) : gate(g) {}
    void onComplete(FutureResult*) override {
        if (gate) gate->hold();
        completed = true;
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override { updates++; }
    Gate* gate;
    std::atomic<int> updates{0};
    std::atomic<bool> completed{false};
};

struct Viewer final : AlertListener {
    explicit Viewer(Gate* g = nullptr) : gate(g) {}
    void alertUpdated(Alert* a) override {
        if (gate) gate->hold();
        updated++;
        delete a;
    }
    void alertDestroyed(const char*) override {
        if (gate) gate->hold();
    }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
    Gate* gate;
    std::atomic<int> updated{0};
};

void holdThere(void* g, void*) { static_cast<Gate*>(g)->hold(); }

// An execute its server holds unanswered ("held"), and the exec-dir thread held by the slow
// completion callback of another execute until the gate opens (at the latest when this goes).
struct HeldThread {
    Watch own;
    Gate gate;
    Watch slow{&gate};
    Ended held{nullptr, &FutureResult::destroy};
    Ended plain{nullptr, &FutureResult::destroy};
    // False when the held execute was not sent or the thread not held in time.
    bool start(Directory* d, const DirName* target, PeerProcess& peer) {
        int executes = peer.count(M_EXECUTE);
        held.reset(d->execute(target, &own, "held", nullptr));
        // Its own time-out (30 s) is not what a round checks: it outlasts a slow machine's round.
        held->timeout = testwait::ms(300000) / 1000;
        held->notifyTimeout();
        if (!peer.wait(M_EXECUTE, executes + 1, 10000)) return false;
        plain.reset(d->execute(target, &slow, "op", nullptr));
        return gate.waitEntered();
    }
    ~HeldThread() { gate.release(); }
};

// Restores the process's bounds whatever a test set.
struct Bounds {
    ~Bounds() {
        linkhold::setMaxQueued(linkhold::kDefaultMaxQueued);
        linkhold::setMaxTotal(linkhold::kDefaultMaxTotal);
        NetClientSPI::setMaxMessage(NetClientSPI::kDefaultMaxMessage);
    }
};

std::string blast(int type, long long from, long long to, int count, int bytes) {
    return "blast " + std::to_string(type) + " " + std::to_string(from) + " " + std::to_string(to) + " " +
           std::to_string(count) + " " + std::to_string(bytes);
}

const long long kMiB = 1 << 20;

}  // namespace

// The exec-dir thread is held by a slow completion callback while the server sends execute updates,
// replies and errors, long and short, at full speed. What no execute of that link awaits is dropped
// as it is read: the heap stays within a bound far below what was sent. What a held execute was
// asked for waits within the link's share; past it the link goes and the execute ends with 11.
TEST_F(NetClientTest, WhileTheExecuteThreadIsHeldTheClientHoldsNoMoreThanItsLinksShare) {
    Bounds restore;
    struct Row {
        const char* what;
        bool asked;
        int type;
        int count;
        int bytes;
        bool linkGoes;
    } rows[] = {
        {"unasked updates, long", false, M_EXECUTE_UPDATE, 1000, 64 << 10, false},
        {"unasked updates, short", false, M_EXECUTE_UPDATE, 100000, 7, false},
        {"unasked replies", false, M_EXECUTE_REPLY, 1000, 64 << 10, false},
        {"unasked errors", false, M_EXEC_ERROR_REPLY, 100000, 7, false},
        {"asked updates past the share", true, M_EXECUTE_UPDATE, 1000, 16 << 10, true},
    };
    linkhold::setMaxQueued(4 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HeldThread t;
        ASSERT_TRUE(t.start(d, target.get(), peer));
        Watch& own = t.own;
        Ended& held = t.held;
        Gate& gate = t.gate;
        Watch& slow = t.slow;
        unsigned long long link = spi->checkedLink.load();
        long long before = heap::live();
        long long from = r.asked ? held->id : held->id + 1000, to = r.asked ? held->id : held->id + 2000;
        std::string sent = peer.cmd(blast(r.type, from, to, r.count, r.bytes));
        // Where the link goes the server's sends stop there.
        EXPECT_EQ(r.linkGoes ? sent.substr(0, 8) : sent,
                  r.linkGoes ? "BLASTED " : "BLASTED " + std::to_string(r.count));
        if (!r.linkGoes) {
            EXPECT_TRUE(roundTrip(spi));
        } else {
            EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != link; }, 10000));
        }
        long long grown = heap::live() - before;
        long long wire = (long long)r.count * (r.bytes + 64);
        // Held: at most the link's share, and the messages being read; never what was sent.
        EXPECT_LT(grown, 12 * kMiB) << "sent " << wire << " bytes";
        gate.release();
        ASSERT_TRUE(waitFor([&] { return slow.completed.load(); }, 10000));
        if (r.linkGoes) {
            ASSERT_TRUE(held->waitComplete(testwait::ms(10000)));
            EXPECT_TRUE(held->failed);
            EXPECT_EQ(held->errorCode, 11);
            ASSERT_TRUE(relinked(spi, link));
            continue;
        }
        // The execute the link did send still gets its own updates and its end.
        EXPECT_EQ(peer.cmd(blast(M_EXECUTE_UPDATE, held->id, held->id, 3, 7)), "BLASTED 3");
        EXPECT_EQ(peer.cmd("release"), "RELEASED 1");
        ASSERT_TRUE(held->waitComplete(testwait::ms(10000)));
        EXPECT_FALSE(held->failed) << held->errorCode;
        EXPECT_EQ(own.updates.load(), 3);
        EXPECT_TRUE(waitFor([&] { return linkhold::queued(link) == 0; }, 10000));
    }
}

// Who goes when a message would pass the total: the link holding the most, the taker only when it
// is that link; of equal holders the oldest (lowest serial), whoever takes. A link that went counts
// nothing more.
TEST(LinkHoldTotal, TheBiggestHolderGoesAndTiesGoToTheOldestLink) {
    Bounds restore;
    const long long kUnit = 1024;
    linkhold::setMaxQueued(4 * kUnit);
    linkhold::setMaxTotal(6 * kUnit);
    struct Row {
        const char* what;
        int held[3];  // units links 1..3 hold
        int taker;
        int victim;
    } rows[] = {
        {"another link holds the most", {3, 1, 2}, 3, 1},
        {"another link holds the most, the taker nothing", {2, 4, 0}, 3, 2},
        {"the taker holds the most", {1, 2, 3}, 3, 3},
        {"a tie: the older goes, not the taker for coming last", {0, 3, 3}, 3, 2},
        {"a tie: the taker, older, goes", {0, 3, 3}, 2, 2},
    };
    unsigned long long base = 1ULL << 60;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        base += 16;
        for (int i = 0; i < 3; i++) {
            if (r.held[i]) {
                ASSERT_TRUE(linkhold::take(base + i + 1, r.held[i] * kUnit));
            }
        }
        linkhold::Victim v;
        EXPECT_FALSE(linkhold::take(base + r.taker, kUnit, nullptr, &v));
        EXPECT_EQ(v.link, base + r.victim);
        linkhold::Victim again;
        EXPECT_FALSE(linkhold::take(base + r.victim, 1, nullptr, &again));
        EXPECT_EQ(again.link, 0u);
        for (int i = 0; i < 3; i++) {
            linkhold::give(base + i + 1, r.held[i] * kUnit);
            linkhold::linkGone(base + i + 1);
        }
        EXPECT_EQ(linkhold::queuedTotal(), 0);
    }
    linkhold::setMaxTotal(kUnit);
    EXPECT_EQ(linkhold::maxTotal(), linkhold::maxQueued()) << "the total is never below one share";
}

// A link marked dropped for the total still holds what it queued until that is freed (on another
// thread, outside any lock). Meanwhile another message past the total counts it freed: it sheds no
// second link unless it passes the total even without the dropped link's bytes.
TEST(LinkHoldTotal, WhatADroppedLinkStillHoldsShedsNoSecondLink) {
    Bounds restore;
    const long long kUnit = 1024;
    linkhold::setMaxQueued(4 * kUnit);
    linkhold::setMaxTotal(6 * kUnit);
    struct Row {
        const char* what;
        bool unsent;  // the second message waits to go out rather than being queued
        int units;
        int victim;  // 0: none
    } rows[] = {
        {"queued, within what is left once the dropped link's bytes are freed", false, 1, 0},
        {"unsent, within what is left once the dropped link's bytes are freed", true, 1, 0},
        {"queued, past the total even without them", false, 4, 2},
        {"unsent, past the total even without them", true, 4, 2},
    };
    unsigned long long base = (1ULL << 60) + (1ULL << 41);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        base += 16;
        const int held[] = {3, 2, 1};
        for (int i = 0; i < 3; i++) ASSERT_TRUE(linkhold::take(base + i + 1, held[i] * kUnit));
        linkhold::Victim first;
        EXPECT_FALSE(linkhold::take(base + 4, kUnit, nullptr, &first));
        ASSERT_EQ(first.link, base + 1);
        // Link 1's bytes are not given back yet: its queue is being freed.
        linkhold::Victim second;
        bool fit = r.unsent ? linkhold::sending(base + 5, r.units * kUnit, nullptr, &second)
                            : linkhold::take(base + 5, r.units * kUnit, nullptr, &second);
        EXPECT_EQ(fit, r.victim == 0);
        EXPECT_EQ(second.link, r.victim ? base + r.victim : 0u);
        for (int i = 1; i <= 5; i++) {
            linkhold::give(base + i, 4 * kUnit);
            linkhold::linkGone(base + i);
        }
        EXPECT_EQ(linkhold::queuedTotal(), 0);
    }
}

// What may wait to go out where no other link can be shed (a request sent under the provider's state
// lock) still keeps the process within its total: past it the message is refused, its own link kept
// (it is within its share) and no other marked gone; within the total it goes.
TEST(LinkHoldTotal, UnsentBytesThatMayShedNoOtherLinkAreRefusedPastTheTotal) {
    Bounds restore;
    const long long kUnit = 1024;
    linkhold::setMaxQueued(4 * kUnit);
    linkhold::setMaxTotal(6 * kUnit);
    unsigned long long base = (1ULL << 60) + (1ULL << 40);
    ASSERT_TRUE(linkhold::take(base + 1, 3 * kUnit));
    ASSERT_TRUE(linkhold::take(base + 2, 2 * kUnit));
    bool pastTotal = false;
    EXPECT_TRUE(linkhold::sending(base + 3, kUnit, nullptr, nullptr, &pastTotal));
    EXPECT_FALSE(pastTotal);
    EXPECT_FALSE(linkhold::sending(base + 3, 2 * kUnit, nullptr, nullptr, &pastTotal));
    EXPECT_TRUE(pastTotal) << "refused for the total, not for its share";
    pastTotal = false;
    EXPECT_FALSE(linkhold::sending(base + 3, 5 * kUnit, nullptr, nullptr, &pastTotal));
    EXPECT_FALSE(pastTotal) << "past its own share";
    // Nobody was marked gone: both holders still take within the total.
    linkhold::give(base + 1, kUnit);
    EXPECT_TRUE(linkhold::take(base + 1, kUnit));
    EXPECT_TRUE(linkhold::take(base + 2, 0));
    for (int i = 1; i <= 3; i++) {
        linkhold::give(base + i, 4 * kUnit);
        linkhold::linkGone(base + i);
    }
    EXPECT_EQ(linkhold::queuedTotal(), 0);
}

// Two servers' links flood execute updates their held executes asked for while the exec-dir thread
// is held, each within its share but together past the process's total. The link holding the most
// goes, be it the one whose message passes the total or the other: what it had queued is freed at
// once (not when the thread is let go) and its execute ends with 11; the other link's updates all
// reach its execute once the thread goes on, and the heap stays within the total.
TEST_F(NetClientTest, PastTheTotalOfAllLinksTheBiggestHolderGoesAndWhatItHeldIsFreed) {
    Bounds restore;
    const long long kShare = 16 * kMiB;
    linkhold::setMaxQueued(kShare);
    linkhold::setMaxTotal(kShare);
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess second;
    Directory* other = nullptr;
    NetClientSPI* otherSpi = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectOther(second, &other, &otherSpi));
    struct Disposer {
        Directory* d;
        PeerProcess& p;
        ~Disposer() {
            Directory::dispose(d);
            p.stop();
        }
    } disposer{other, second};
    // 64 KiB updates count about 128 KiB each: the first link floods first, then the second.
    struct Row {
        const char* what;
        int firstCount;
        int secondCount;
        bool firstGoes;
    } rows[] = {
        {"the first holds the most: it goes while the second's message is counted", 100, 100, true},
        {"the second, whose message passes the total, holds the most: it goes", 30, 100, false},
    };
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        struct Side {
            Directory* dir;
            NetClientSPI* spi;
            PeerProcess* peer;
            int count;
            Watch own{nullptr};
            Ended held{nullptr, &FutureResult::destroy};
            unsigned long long link = 0;
        } sides[2] = {{d, spi, &peer, r.firstCount}, {other, otherSpi, &second, r.secondCount}};
        for (Side& s : sides) {
            ASSERT_TRUE(waitFor([&] { return s.peer->cmd("conns") == "CONNS 1"; }, 10000));
            int executes = s.peer->count(M_EXECUTE);
            s.held.reset(s.dir->execute(target.get(), &s.own, "held", nullptr));
            s.held->timeout = testwait::ms(300000) / 1000;
            s.held->notifyTimeout();
            ASSERT_TRUE(s.peer->wait(M_EXECUTE, executes + 1, 10000));
            s.link = s.spi->checkedLink.load();
        }
        Gate gate;
        Watch slow(&gate);
        Ended plain(d->execute(target.get(), &slow, "op", nullptr), &FutureResult::destroy);
        struct Opener {
            Gate& g;
            ~Opener() { g.release(); }
        } opener{gate};
        ASSERT_TRUE(gate.waitEntered());
        long long before = heap::live();
        for (Side& s : sides) {
            std::string sent =
                s.peer->cmd(blast(M_EXECUTE_UPDATE, s.held->id, s.held->id, s.count, 64 << 10));
            EXPECT_EQ(sent.rfind("BLASTED ", 0), 0u) << sent;
            // Everything sent before the answer has been read.
            if (&s == &sides[0]) {
                EXPECT_TRUE(roundTrip(s.spi));
            }
        }
        Side& gone = sides[r.firstGoes ? 0 : 1];
        Side& kept = sides[r.firstGoes ? 1 : 0];
        EXPECT_TRUE(waitFor([&] { return gone.spi->checkedLink.load() != gone.link; }, 10000))
            << "the biggest holder's link stayed";
        EXPECT_TRUE(roundTrip(kept.spi));
        EXPECT_EQ(kept.spi->checkedLink.load(), kept.link) << "the other link went";
        // Freed while the thread is still held: what is left is the reply the held thread is in.
        EXPECT_LT(linkhold::queued(gone.link), 4096);
        EXPECT_LE(linkhold::queuedTotal(), linkhold::maxTotal());
        EXPECT_GT(linkhold::queued(kept.link), 0);
        long long grown = heap::live() - before;
        EXPECT_LT(grown, linkhold::maxTotal() + 8 * kMiB);
        gate.release();
        ASSERT_TRUE(waitFor([&] { return slow.completed.load(); }, 10000));
        ASSERT_TRUE(gone.held->waitComplete(testwait::ms(10000)));
        EXPECT_TRUE(gone.held->failed);
        EXPECT_EQ(gone.held->errorCode, 11);
        // The other link's asked-for updates all reach its execute, and it ends as its server says.
        EXPECT_TRUE(waitFor([&] { return kept.own.updates.load() == kept.count; }, 10000))
            << kept.own.updates.load();
        EXPECT_EQ(kept.peer->cmd("release").rfind("RELEASED ", 0), 0u);
        ASSERT_TRUE(kept.held->waitComplete(testwait::ms(10000)));
        EXPECT_FALSE(kept.held->failed) << kept.held->errorCode;
        EXPECT_TRUE(waitFor([&] { return linkhold::queuedTotal() == 0; }, 10000)) << linkhold::queuedTotal();
        ASSERT_TRUE(relinked(gone.spi, gone.link));
        gone.peer->cmd("release");
    }
}

// The same for alerts two servers push to listeners while the provider thread is held: the link
// holding the most goes and its deliveries leave the provider thread's queue at once; the other
// link's alerts all reach its listener once the thread goes on.
TEST_F(NetClientTest, PastTheTotalTheBiggestHoldersAlertsLeaveTheProviderThreadsQueue) {
    Bounds restore;
    linkhold::setMaxQueued(16 * kMiB);
    linkhold::setMaxTotal(16 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess second;
    Directory* other = nullptr;
    NetClientSPI* otherSpi = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectOther(second, &other, &otherSpi));
    Gate gate;
    Viewer first(&gate), kept;
    Principal p;
    // However the test ends: the gate opens, the listeners go, then the second directory.
    struct Off {
        Gate& g;
        NetClientSPI* s;
        const Directory* owner;
        NetClientSPI* otherSpi;
        Directory* other;
        PeerProcess& second;
        ~Off() {
            g.open = true;
            s->removeAlertListeners(owner);
            otherSpi->removeAlertListeners(other);
            Directory::dispose(other);
            second.stop();
        }
    } off{gate, spi, d, otherSpi, other, second};
    spi->addAlertListener(&first, &p, d);
    otherSpi->addAlertListener(&kept, &p, other);
    unsigned long long link = spi->checkedLink.load(), keptLink = otherSpi->checkedLink.load();
    EXPECT_EQ(peer.cmd(blast(M_ALERT_UPDATE, 1, 1, 1, 7)), "BLASTED 1");
    ASSERT_TRUE(gate.waitEntered());
    long long before = heap::live();
    EXPECT_EQ(peer.cmd(blast(M_ALERT_UPDATE, 1, 100000, 100, 64 << 10)), "BLASTED 100");
    EXPECT_TRUE(roundTrip(spi));
    EXPECT_EQ(second.cmd(blast(M_ALERT_UPDATE, 1, 100000, 100, 64 << 10)), "BLASTED 100");
    // Its loss is handled on the provider thread, held here: its server sees it go.
    EXPECT_TRUE(waitFor([&] { return peer.cmd("conns") == "CONNS 0"; }, 10000))
        << "the biggest holder stayed";
    EXPECT_TRUE(roundTrip(otherSpi));
    EXPECT_EQ(otherSpi->checkedLink.load(), keptLink);
    EXPECT_EQ(second.cmd("conns"), "CONNS 1");
    // What is left is the delivery the held thread is in.
    EXPECT_LT(linkhold::queued(link), 4096);
    EXPECT_GT(linkhold::queued(keptLink), 0);
    EXPECT_LT(heap::live() - before, linkhold::maxTotal() + 8 * kMiB);
    gate.release();
    EXPECT_TRUE(waitFor([&] { return kept.updated.load() == 100; }, 10000)) << kept.updated.load();
    EXPECT_LT(first.updated.load(), 100);
    EXPECT_TRUE(relinked(spi, link));
    EXPECT_TRUE(waitFor([&] { return linkhold::queuedTotal() == 0; }, 10000)) << linkhold::queuedTotal();
}

// Alerts pushed while the provider thread is held: with nobody listening they are dropped as they
// are read; with an alert listener they wait within the link's share, and past it the link goes.
TEST_F(NetClientTest, AlertsWhileTheProviderThreadIsHeldStayWithinTheLinksShare) {
    Bounds restore;
    linkhold::setMaxQueued(4 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    struct Row {
        const char* what;
        bool listening;
        int type;
        int count;
        int bytes;
    } rows[] = {
        {"nobody listens, long", false, M_ALERT_UPDATE, 1500, 64 << 10},
        {"nobody listens, short clears", false, M_ALERT_CLEAR, 100000, 7},
        {"a listener held, long", true, M_ALERT_UPDATE, 1500, 64 << 10},
        {"a listener held, short clears", true, M_ALERT_CLEAR, 200000, 7},
    };
    Principal p;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The pushes go to the peer's newest link: the one a dropped link left is gone first.
        ASSERT_TRUE(waitFor([&] { return peer.cmd("conns") == "CONNS 1"; }, 10000));
        Gate gate;
        Viewer viewer(&gate);
        // However the round ends: the gate opens, then the listener is taken off before it goes.
        struct Off {
            Gate& g;
            NetClientSPI* s;
            const Directory* owner;
            bool on;
            ~Off() {
                g.open = true;
                if (on) s->removeAlertListeners(owner);
            }
        } off{gate, spi, d, r.listening};
        if (r.listening) {
            spi->addAlertListener(&viewer, &p, d);
        } else {
            ASSERT_NE(NetClientSPI::_dirThread, nullptr);
            NetClientSPI::_dirThread->post(holdThere, &gate, nullptr, false);
        }
        unsigned long long link = spi->checkedLink.load();
        long long before = heap::live();
        if (r.listening) {
            // The first holds the provider thread in the listener.
            EXPECT_EQ(peer.cmd(blast(r.type, 1, 1, 1, 7)), "BLASTED 1");
        }
        ASSERT_TRUE(gate.waitEntered());
        std::string sent = peer.cmd(blast(r.type, 1, 100000, r.count, r.bytes));
        EXPECT_EQ(sent.rfind("BLASTED ", 0), 0u) << sent;
        if (r.listening)
            EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != link; }, 10000));
        else
            EXPECT_TRUE(roundTrip(spi));
        long long grown = heap::live() - before;
        EXPECT_LT(grown, 12 * kMiB);
        gate.release();
        if (r.listening) {
            ASSERT_TRUE(relinked(spi, link));
        }
        EXPECT_TRUE(waitFor([&] { return linkhold::queued(link) == 0; }, 10000));
    }
}

// A completed link takes messages up to the largest reply the client asks for (a setting); a
// longer one drops the link, and the execute sent on it ends with 11.
TEST_F(NetClientTest, AMessageLongerThanTheLinksBoundDropsTheLink) {
    Bounds restore;
    NetClientSPI::setMaxMessage(64 << 10);
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    Watch own;
    Ended held(d->execute(target.get(), &own, "held", nullptr), &FutureResult::destroy);
    ASSERT_TRUE(peer.wait(M_EXECUTE, 1, 10000));
    unsigned long long link = spi->checkedLink.load();
    EXPECT_EQ(peer.cmd(blast(M_EXECUTE_UPDATE, held->id, held->id, 1, 32 << 10)), "BLASTED 1");
    // The update reaches the watcher on the execute thread, after the coms thread read it.
    EXPECT_TRUE(waitFor([&] { return own.updates.load() == 1; }, 10000)) << own.updates.load();
    EXPECT_EQ(spi->checkedLink.load(), link);
    EXPECT_EQ(peer.cmd(blast(M_EXECUTE_UPDATE, held->id, held->id, 1, 96 << 10)), "BLASTED 1");
    EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != link; }, 10000))
        << "the link took a message over its bound";
    ASSERT_TRUE(held->waitComplete(testwait::ms(20000)));
    EXPECT_TRUE(held->failed);
    EXPECT_EQ(held->errorCode, 11);
    EXPECT_EQ(own.updates.load(), 1);
}

// A process's only login, disposed: its link and its directory go once the provider is idle, not
// at the process's end.
TEST_F(NetClientTest, ADisposedOnlyLoginLetsItsLinkGo) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("conns"), "CONNS 1");
    NetClientSPI* root = spi;
    spi = nullptr;
    Directory::dispose(d);
    d = nullptr;
    EXPECT_EQ(Directory::useCountOf(root), 0);
    EXPECT_TRUE(waitFor([&] { return peer.cmd("conns") == "CONNS 0"; }, 30000)) << peer.cmd("conns");
    EXPECT_TRUE(waitFor([&] { return Directory::useCountOf(root) == -1; }, 10000));
}

namespace {

std::string unbarred(std::string s) {
    for (char& c : s)
        if (c == '|') c = '\n';
    return s;
}

struct Managed final : QuietManagedListener {
};

// An agent's provider whose server's key is on file (checked at completion) and whose server sync
// it asks for, reaching its server at port.
struct SyncedAgent {
    SyncedAgent(PeerProcess& server, int port, const Directory* owner) : owner(owner) {
        std::string key = server.cmd("serverkey");
        asset.id = strdup("agent-answers");
        asset.agentId = strdup("agent-answers");
        asset.name = strdup("answers01");
        asset.host = strdup("127.0.0.1");
        asset.port = port;
        asset.publicKey = strdup(unbarred(key.substr(4)).c_str());
        spi = new NetClientSPI(nullptr, nullptr, "dom", &asset, "Hanswers01", nullptr);
        spi->setManagedConnection(&managed);
    }
    ~SyncedAgent() {
        spi->setManagedConnection(nullptr);
        delete spi;
    }
    Asset asset;
    Managed managed;
    const Directory* owner;
    NetClientSPI* spi;
};

}  // namespace

// What the client answers on its own (configuration-item updates and events of the server sync it
// asked for, certificate checks), sent by a server that takes none of the answers: what waits to go
// out counts against the link's share, past it the client drops the link itself; the heap stays
// within the share and a new link works.
TEST_F(NetClientTest, AServerThatReadsNoneOfTheClientsAnswersLosesItsLinkAndTheHeapStaysBounded) {
    Bounds restore;
    NetClientSPI::setMaxMessage(2 << 20);
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess server;
    ASSERT_TRUE(server.start());
    std::string l = server.cmd("listen");
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    ASSERT_EQ(server.cmd("attrs ftPort=14995"), "OK");
    Relay relay;
    ASSERT_TRUE(relay.start(atoi(l.substr(5).c_str())));
    SyncedAgent agent(server, relay.port(), d);
    NetClientSPI* a = agent.spi;
    ASSERT_TRUE(waitFor([&] { return a->isConnected(); }, 20000)) << "the agent's key check";
    ASSERT_TRUE(server.wait(M_INITIATE_ALERT_SERVER_SYNC, 1, 10000));
    // Short answers are many to a share: a small one, so that those past it are a few thousand.
    const long long kShortShare = 64 << 10;
    struct Row {
        const char* what;
        int type;
        int count;  // 0: as many short answers as twice the share and what the kernel may hold
        int bytes;
        int answer;
        long long share;
    } rows[] = {
        {"configuration-item updates, 1 MiB guids", M_CI_UPDATE, 60, 1 << 20, M_CI_ACK, 4 * kMiB},
        {"events, 1 MiB guids", M_EVENT_DISPATCH, 60, 1 << 20, M_EVENT_ACK, 4 * kMiB},
        {"certificate checks, short", M_VERIFY_CERT, 0, 7, M_VERIFY_CERT_REPLY, kShortShare},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        linkhold::setMaxQueued(r.share);
        unsigned long long link = a->checkedLink.load();
        ASSERT_NE(link, 0u);
        // What the kernel holds of the unread answers is bounded here, not left to its autotuning
        // (up to its largest send buffer, 4 MiB and more: about 100,000 short answers), so that the
        // share is what they pass, and soon.
        int fd = relay.clientSocket();
        ASSERT_GE(fd, 0) << "the client's socket of the link";
        int small = 16 << 10, one = 1, sendBuffer = 0;
        socklen_t len = sizeof sendBuffer;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len), 0);
        long long kernel = sendBuffer + relay.clientWindow();
        int count = r.count;
        if (!count) {
            Message* reply = DirProtocol::verifyCertReply(1, 0);
            count = (int)(2 * (r.share + kernel) / (long long)reply->frameSize());
            delete reply;
        }
        // Answered while the server reads.
        int answered = server.count(r.answer);
        ASSERT_EQ(server.cmd(blast(r.type, 1, 1, 1, 7)), "BLASTED 1");
        ASSERT_TRUE(server.wait(r.answer, answered + 1, 10000));
        long long before = heap::live();
        relay.stopReading();
        // The unread answers leave in full segments, not a tiny one each: the deaf end's buffer holds
        // fewer tiny ones than its window lets in and drops the rest, and from then on it discards
        // the client's acknowledgements as out of sequence, so that the server's bytes reach the
        // client only at the client's retransmissions, minutes apart once backed off.
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one), 0);
        // No other link comes up meanwhile: the provider acts on no link (0) only once it dropped
        // this one itself, not when the server gave up on it.
        relay.holdAccepts(true);
        std::string sent = server.cmd(blast(r.type, 1, 100000, count, r.bytes));
        EXPECT_EQ(sent.rfind("BLASTED ", 0), 0u) << sent;
        EXPECT_TRUE(waitFor([&] { return a->checkedLink.load() == 0; }, 20000))
            << "the client kept the link: " << sent << " of " << count << ", the kernel taking " << kernel
            << " bytes";
        long long grown = heap::live() - before;
        relay.holdAccepts(false);
        // The share, and a message being read.
        EXPECT_LT(grown, r.share + 8 * kMiB) << "sent " << (long long)count * r.bytes << " bytes";
        // A new link is read and answered again.
        ASSERT_TRUE(relinked(a, link));
        EXPECT_TRUE(roundTrip(a));
        answered = server.count(r.answer);
        ASSERT_EQ(server.cmd(blast(r.type, 1, 1, 1, 7)), "BLASTED 1");
        EXPECT_TRUE(server.wait(r.answer, answered + 1, 10000));
    }
}

// Events and configuration-item updates come from the alert sync a client asks of the server of a
// managed link: on any other link they are dropped as they are read, unanswered.
TEST_F(NetClientTest, EventsAndItemUpdatesAreAnsweredOnlyOnTheLinkWhoseServerSyncTheClientAsked) {
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess server;
    ASSERT_TRUE(server.start());
    std::string l = server.cmd("listen");
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    ASSERT_EQ(server.cmd("attrs ftPort=14994"), "OK");
    SyncedAgent agent(server, atoi(l.substr(5).c_str()), d);
    ASSERT_TRUE(waitFor([&] { return agent.spi->isConnected(); }, 20000)) << "the agent's key check";
    ASSERT_TRUE(server.wait(M_INITIATE_ALERT_SERVER_SYNC, 1, 10000));
    Managed managed;
    struct Row {
        const char* what;
        bool managedRoot;
    } rows[] = {{"a plain login", false}, {"a managed link whose server sync nobody asked", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.managedRoot) spi->setManagedConnection(&managed);
        for (int type : {M_CI_UPDATE, M_EVENT_DISPATCH})
            ASSERT_EQ(peer.cmd(blast(type, 1, 1000, 1000, 64 << 10)), "BLASTED 1000");
        EXPECT_TRUE(roundTrip(spi));
        EXPECT_EQ(peer.count(M_CI_ACK), 0);
        EXPECT_EQ(peer.count(M_EVENT_ACK), 0);
        if (r.managedRoot) spi->setManagedConnection(nullptr);
    }
    // The agent's link, whose server sync the client asked for, is answered.
    for (int type : {M_CI_UPDATE, M_EVENT_DISPATCH})
        ASSERT_EQ(server.cmd(blast(type, 1, 5, 5, 16)), "BLASTED 5");
    EXPECT_TRUE(server.wait(M_CI_ACK, 5, 10000));
    EXPECT_TRUE(server.wait(M_EVENT_ACK, 5, 10000));
}

// A reply whose value decodes far above its wire size (wide arrays of null elements, of empty
// strings, of nested arrays), while the exec-dir thread is held: what the reply holds is charged
// as decoded, so the heap stays within the link's share. One that fits is delivered; one past the
// share drops the link, its execute ending with 11.
TEST_F(NetClientTest, AWideReplyWhileTheExecuteThreadIsHeldIsHeldWithinTheLinksShare) {
    Bounds restore;
    const long long kShare = 24 * kMiB;
    linkhold::setMaxQueued(kShare);
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    struct Row {
        const char* what;
        int count;
        const char* kind;
        bool linkGoes;
    } rows[] = {
        {"nulls, within the share", 20000, "null", false},
        {"nulls, counted near the share", 100000, "null", false},
        {"nulls, 2 x wire within the share, decoded past it", 500000, "null", true},
        {"nulls of 15 bytes, 2 x wire within the share, held past it", 800000, "bare", true},
        {"empty strings, 2 x wire within the share", 400000, "empty", true},
        {"nested arrays, 2 x wire within the share", 120000, "nested", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HeldThread t;
        ASSERT_TRUE(t.start(d, target.get(), peer));
        Ended& held = t.held;
        Gate& gate = t.gate;
        Watch& slow = t.slow;
        unsigned long long link = spi->checkedLink.load();
        long long before = heap::live();
        EXPECT_EQ(peer.cmd("releasewide " + std::to_string(r.count) + " " + r.kind), "RELEASED 1");
        if (!r.linkGoes) {
            EXPECT_TRUE(roundTrip(spi));
        } else {
            EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != link; }, 20000)) << "the link stays";
        }
        // What the link holds while the thread is held: the reply's message and what a failed decode
        // made are freed once the coms thread is done with them.
        long long grown = 0;
        EXPECT_TRUE(waitFor(
            [&] {
                grown = heap::live() - before;
                return grown < kShare + 4 * kMiB;
            },
            10000))
            << r.count << " elements held " << grown << " bytes";
        gate.release();
        ASSERT_TRUE(waitFor([&] { return slow.completed.load(); }, 10000));
        ASSERT_TRUE(held->waitComplete(testwait::ms(20000)));
        if (r.linkGoes) {
            EXPECT_TRUE(held->failed);
            EXPECT_EQ(held->errorCode, 11);
            ASSERT_TRUE(relinked(spi, link));
        } else {
            EXPECT_FALSE(held->failed) << held->errorCode;
            AnyArray* arr = nullptr;
            Translatable* t = nullptr;
            if (held->value && held->value->getObject(&t)) arr = static_cast<AnyArray*>(t);
            ASSERT_NE(arr, nullptr);
            EXPECT_EQ(arr->size(), r.count);
            EXPECT_TRUE(waitFor([&] { return linkhold::queued(link) == 0; }, 10000));
        }
    }
}

// A paged search's chunks are held together until the search ends: what they take decoded stays
// within the link's share; past it the link goes and the search ends with 11. One within it ends
// with all its entries.
TEST_F(NetClientTest, APagedSearchHoldsNoMoreThanItsLinksShare) {
    // The reply wait is not what is looked at here: 10 s rather than the fixture's 2 s, stretched
    // for the machine, so that a loaded peer's chunks come within it.
    _execTimeFactor = 0.25 * testwait::factor();
    Bounds restore;
    linkhold::setMaxQueued(2 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    Principal p;
    DirectoryObject root("root-key", nullptr);
    struct Row {
        int count;
        int rc;
    } rows[] = {{500, 0}, {40000, 11}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.count) + " entries");
        unsigned long long link = spi->checkedLink.load();
        DirNameEntry pattern("entry");
        pattern.setAttribute("count", r.count);
        DirectoryEnumeration out;
        EXPECT_EQ(spi->search(nullptr, &p, nullptr, &root, &pattern, nullptr, &out), r.rc);
        EXPECT_EQ(out.getCount(), r.rc == 0 ? r.count : 0);
        if (r.rc != 0) {
            ASSERT_TRUE(relinked(spi, link));
        }
    }
}

namespace {

// A wide value of one type the codec carries, written by the codec itself.
struct WideValue {
    const char* what;
    int typeId;
    Translatable* (*make)(int n);
};

Translatable* wideAttributes(int n) {
    Attributes* a = new Attributes();
    for (int i = 0; i < n; i++) a->addAttribute("", new Any(ANY_NULL));
    return a;
}

Translatable* wideEntryAttributes(int n) {
    DirNameEntry* e = new DirNameEntry("");
    for (int i = 0; i < n; i++) e->addAttribute("", new Any(ANY_NULL), false);
    return e;
}

Translatable* wideName(int n) {
    DirName* d = new DirName();
    for (int i = 0; i < n; i++) d->append(new DirNameEntry(""));
    return d;
}

Translatable* wideEnumeration(int n) {
    DirectoryEnumeration* d = new DirectoryEnumeration();
    for (int i = 0; i < n; i++) d->append(new DirNameEntry(""), new Attributes(), nullptr);
    return d;
}

Translatable* wideNullArray(int n) {
    AnyArray* arr = new AnyArray();
    for (int i = 0; i < n; i++) arr->append(new Any(ANY_NULL));
    return new Any(arr);
}

Translatable* wideEmptyStrings(int n) {
    AnyArray* arr = new AnyArray();
    for (int i = 0; i < n; i++) arr->append(new Any(""));
    return new Any(arr);
}

Translatable* wideHeldObjects(int n) {
    AnyArray* arr = new AnyArray();
    for (int i = 0; i < n; i++) arr->append(new Any(new Attributes()));
    return new Any(arr);
}

Translatable* wideEmptyArrays(int n) {
    AnyArray* arr = new AnyArray();
    for (int i = 0; i < n; i++) arr->append(new Any(new AnyArray()));
    return new Any(arr);
}

// Arrays of two, seven deep: each level adds a container and its own field table.
Translatable* wideNestedPairs(int n) {
    AnyArray* arr = new AnyArray();
    for (int i = 0; i < n / 8; i++) {
        AnyArray* inner = new AnyArray();
        inner->append(new Any(ANY_NULL));
        for (int d = 0; d < 6; d++) {
            AnyArray* up = new AnyArray();
            up->append(new Any(inner));
            up->append(new Any(ANY_NULL));
            inner = up;
        }
        arr->append(new Any(inner));
    }
    return new Any(arr);
}

}  // namespace

#ifdef QIB_HEAP_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

// The most the heap held while a test looked: every allocation is seen as it is made (the sanitizer's
// hook), so no peak between two looks is missed.
struct PeakHeap {
    static std::atomic<bool>& on() {
        static std::atomic<bool> b{false};
        return b;
    }
    static std::atomic<long long>& peak() {
        static std::atomic<long long> p{0};
        return p;
    }
#ifdef QIB_HEAP_ASAN
    static void onMalloc(const volatile void*, size_t) {
        if (!on().load(std::memory_order_relaxed)) return;
        long long now = heap::live();
        long long was = peak().load(std::memory_order_relaxed);
        while (now > was && !peak().compare_exchange_weak(was, now)) {
        }
    }
    static void onFree(const volatile void*) {}
#endif
    // False where allocations cannot be seen one by one.
    static bool available() {
#ifdef QIB_HEAP_ASAN
        static bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    long long base;
    PeakHeap() : base(heap::live()) {
        peak() = base;
        on() = true;
    }
    // The most held above what was held when this began.
    long long most() {
        on() = false;
        return peak().load() - base;
    }
};

}  // namespace

// One wide message decoded under a room: the most the heap holds while it decodes is within that
// room, whether the message fits it or fails there. Its field table, growing, holds the old block
// and the new one at once: that is counted before it is made.
TEST(DecodeCount, AWideMessagePeaksWithinItsDecodeRoom) {
    if (!PeakHeap::available()) GTEST_SKIP() << "allocations are seen one by one only under the sanitizer";
    DirProtocol::registerXlators();
    const WideValue rows[] = {
        {"attributes of null values", OBJ_ATTRIBUTES_ID, wideAttributes},
        {"an array of nulls", OBJ_ANY_ID, wideNullArray},
    };
    const long long rooms[] = {6 * kMiB, 10 * kMiB, 20 * kMiB};
    for (const WideValue& row : rows) {
        for (long long room : rooms) {
            SCOPED_TRACE(std::string(row.what) + ", room " + std::to_string(room));
            Translatable* value = row.make(300000);
            Message m(1);
            m.writeObject(row.typeId, value);
            delete value;
            m.switchToRead();
            m.setDecodeLimit(room);
            Translatable* got = nullptr;
            long long most = 0;
            {
                PeakHeap peak;
                m.readObject(row.typeId, &got);
                most = peak.most();
            }
            EXPECT_LE(most, room) << "counted " << m.decodedBytes();
            delete got;
        }
    }
}

// What the decoder counts for a value is at least what decoding it holds, for every kind of value
// a server can send wide: the count is what a link's room is checked against.
TEST(DecodeCount, EveryWideValueIsCountedAtLeastAtWhatItsDecodingHolds) {
    DirProtocol::registerXlators();
    const WideValue rows[] = {
        {"attributes of null values", OBJ_ATTRIBUTES_ID, wideAttributes},
        {"a name entry's attributes", OBJ_DIRNAMEENTRY_ID, wideEntryAttributes},
        {"a name of empty entries", OBJ_DIRNAME_ID, wideName},
        {"an enumeration of empty entries", OBJ_DIRENUM_ID, wideEnumeration},
        {"an array of nulls", OBJ_ANY_ID, wideNullArray},
        {"an array of empty strings", OBJ_ANY_ID, wideEmptyStrings},
        {"an array of empty held objects", OBJ_ANY_ID, wideHeldObjects},
        {"an array of empty arrays", OBJ_ANY_ID, wideEmptyArrays},
        {"arrays of pairs nested deep", OBJ_ANY_ID, wideNestedPairs},
    };
    for (const WideValue& row : rows) {
        SCOPED_TRACE(row.what);
        Translatable* value = row.make(20000);
        Message m(1);
        m.writeObject(row.typeId, value);
        delete value;
        m.switchToRead();
        long long before = heap::live();
        Translatable* got = nullptr;
        ASSERT_EQ(0, m.readObject(row.typeId, &got));
        long long held = heap::live() - before;
        printf("%s: held %lld, counted %lld\n", row.what, held, m.decodedBytes());
        EXPECT_LE(held, m.decodedBytes());
        delete got;
    }
    // Bare codec items: a string array of empty strings, each its own smallest heap block.
    std::vector<const char*> empty(20000, "");
    empty.push_back(nullptr);
    Message m(1);
    m.writeStringArray(const_cast<char**>(empty.data()));
    m.switchToRead();
    long long before = heap::live();
    char** got = nullptr;
    ASSERT_EQ(0, m.readStringArray(got));
    long long held = heap::live() - before;
    printf("a string array of empty strings: held %lld, counted %lld\n", held, m.decodedBytes());
    EXPECT_LE(held, m.decodedBytes());
    MessageBase::freeStringArray(got);
}


namespace {

// A managed link's lost time (which the client asks its server for) stretched for the test's
// length, so that a server hearing nothing from behind a stopped relay keeps its link while the
// test looks; the process's settings are read again without it when this goes.
struct ManagedLostTime {
    std::string path;
    explicit ManagedLostTime(int ms) {
        char dir[] = "/tmp/qibt-props.XXXXXX";
        if (!mkdtemp(dir)) return;
        path = std::string(dir) + "/qibrane.properties";
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return;
        fprintf(f, "nc_managed_timeout: %d\n", ms);
        fclose(f);
        s_setQibranePropertiesPath(path.c_str());
        s_testQibraneProperties(false, nullptr);
    }
    bool set() const { return s_getIntProperty("nc_managed_timeout", 0) > 0; }
    ~ManagedLostTime() {
        if (path.empty()) return;
        FILE* f = fopen(path.c_str(), "w");
        if (f) fclose(f);
        struct timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 10, 0}};
        utimensat(AT_FDCWD, path.c_str(), later, 0);
        s_testQibraneProperties(false, nullptr);
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
};

// A server whose relay takes none of its agent link's bytes once it made the client hold answers:
// the link holds them unsent while it stays up.
struct HoldingServer {
    PeerProcess server;
    Relay relay;
    std::unique_ptr<SyncedAgent> agent;
    unsigned long long link = 0;
    // Started and synced; false when that failed.
    bool start(const Directory* owner) {
        if (!server.start()) return false;
        std::string l = server.cmd("listen");
        if (l.rfind("PORT ", 0) != 0 || server.cmd("attrs ftPort=14993") != "OK") return false;
        if (!relay.start(atoi(l.substr(5).c_str()))) return false;
        agent.reset(new SyncedAgent(server, relay.port(), owner));
        NetClientSPI* a = agent->spi;
        if (!waitFor([&] { return a->isConnected(); }, 20000)) return false;
        link = a->checkedLink.load();
        return server.wait(M_INITIATE_ALERT_SERVER_SYNC, 1, 10000);
    }
    // The relay stops taking the client's bytes, and the server sends count item updates of a
    // 1 MiB guid, each answered with as much: what the kernels take of those, a few KiB, aside,
    // the link then holds them unsent. No new link is taken meanwhile.
    bool hold(int count) {
        int fd = relay.clientSocket();
        if (fd < 0) return false;
        int small = 16 << 10, one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return false;
        relay.stopReading();
        // Whole segments: see the test of a server that reads none of the answers.
        if (setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) return false;
        relay.holdAccepts(true);
        return server.cmd(blast(M_CI_UPDATE, 1, 100000, count, 1 << 20)) == "BLASTED " + std::to_string(count);
    }
    // Its link is up, as the client sees it (the server does not hear it go: the client's end goes
    // behind what it holds unsent, which the relay never takes).
    bool up() { return agent->spi->isConnected() && agent->spi->checkedLink.load() == link; }
};

}  // namespace

// Several servers whose links hold unsent answers together hold the process's total while an honest
// link sends requests. Past the total a request sheds the biggest holder as an answer does: another
// link when that one holds the most (the request then goes, and is answered), the request's own link
// only when it holds the most (its request ends with 11, its held execute too). The others stay.
TEST_F(NetClientTest, PastTheTotalARequestShedsTheBiggestHolderItsOwnLinkOnlyWhenThatIsIt) {
    Bounds restore;
    ManagedLostTime lost(testwait::ms(600000));
    ASSERT_TRUE(lost.set());
    // Below what the hostile links hold together, so that the total set below is not raised to it.
    const long long kShare = 4 * kMiB;
    NetClientSPI::setMaxMessage(2 << 20);
    linkhold::setMaxQueued(kShare);
    ASSERT_NE(connectProvider(), nullptr);
    // Updates of 1 MiB each: the hostile links hold about 3, 2 and 1 MiB.
    const int kHeld[] = {3, 2, 1};
    HoldingServer hostile[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(hostile[i].start(d)) << i;
        ASSERT_TRUE(hostile[i].hold(kHeld[i])) << i;
    }
    ASSERT_TRUE(waitFor([&] { return linkhold::queuedTotal() > 5 * kMiB; }, 10000)) << linkhold::queuedTotal();
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    // A request far larger than what a heartbeat adds to the total meanwhile.
    std::string longKey(64 << 10, 'k');
    DirectoryObject object(longKey.c_str(), nullptr);
    Principal p;
    struct Row {
        const char* what;
        int ownUpdates;  // 64 KiB updates the honest link holds queued for a held exec-dir thread
        bool ownGoes;
        int hostileGoes;  // -1: none
    } rows[] = {
        {"the request's own link holds the most: it goes, the others stay", 30, true, -1},
        {"a hostile link holds the most: it goes, the request is answered", 0, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        unsigned long long own = spi->checkedLink.load();
        std::unique_ptr<HeldThread> t;
        if (r.ownUpdates) {
            t.reset(new HeldThread());
            ASSERT_TRUE(t->start(d, target.get(), peer));
            EXPECT_EQ(peer.cmd(blast(M_EXECUTE_UPDATE, t->held->id, t->held->id, r.ownUpdates, 64 << 10)),
                      "BLASTED " + std::to_string(r.ownUpdates));
            EXPECT_TRUE(roundTrip(spi));
            EXPECT_GT(linkhold::queued(own), 3 * kMiB + (256 << 10));
        }
        // The total: what all links hold now, and a little; the request passes it.
        linkhold::setMaxTotal(linkhold::queuedTotal() + 4096);
        long long before = heap::live();
        Attributes* a = nullptr;
        int rc = spi->getAttributes(&p, &object, a);
        delete a;
        EXPECT_EQ(rc, r.ownGoes ? 11 : 0);
        for (int i = 0; i < 3; i++) {
            if (i == r.hostileGoes) {
                EXPECT_TRUE(waitFor([&] { return !hostile[i].up(); }, 10000))
                    << "the biggest holder stayed";
            } else {
                EXPECT_TRUE(hostile[i].up()) << i;
            }
        }
        if (r.ownGoes) {
            EXPECT_TRUE(waitFor([&] { return spi->checkedLink.load() != own; }, 10000));
            t->gate.release();
            ASSERT_TRUE(t->held->waitComplete(testwait::ms(10000)));
            EXPECT_EQ(t->held->errorCode, 11);
            ASSERT_TRUE(relinked(spi, own));
        } else {
            EXPECT_EQ(spi->checkedLink.load(), own);
        }
        EXPECT_LE(linkhold::queuedTotal(), linkhold::maxTotal());
        EXPECT_LT(heap::live() - before, linkhold::maxTotal() + 8 * kMiB);
        // Within the total again: the honest link's requests are answered, nobody else goes.
        linkhold::setMaxTotal(linkhold::kDefaultMaxTotal);
        EXPECT_EQ(readAttributes(spi), 0);
        t.reset();
    }
    for (int i = 1; i < 3; i++) EXPECT_TRUE(hostile[i].up()) << i;
}

// A link that holds answers its server never read decodes only within what its share leaves: a value
// that fits the share but not beside what the link holds unsent drops the link; one within what is
// left is read and answered (the answer held unsent with the rest).
TEST_F(NetClientTest, TheDecodeRoomChargesWhatTheLinkHoldsUnsent) {
    Bounds restore;
    ManagedLostTime lost(testwait::ms(600000));
    ASSERT_TRUE(lost.set());
    NetClientSPI::setMaxMessage(2 << 20);
    linkhold::setMaxQueued(4 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    HoldingServer hostile;
    ASSERT_TRUE(hostile.start(d));
    ASSERT_TRUE(hostile.hold(3));
    ASSERT_TRUE(waitFor([&] { return linkhold::queuedTotal() > 2 * kMiB + kMiB / 2; }, 10000))
        << linkhold::queuedTotal();
    Message* reply = DirProtocol::verifyCertReply(1, 0);
    long long answer = (long long)reply->frameSize();
    delete reply;
    struct Row {
        const char* what;
        int bytes;
        bool linkGoes;
    } rows[] = {
        {"within what the share leaves: read and answered", 256 << 10, false},
        {"within the share, past what it leaves beside the unsent answers", 1536 << 10, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        long long before = linkhold::queuedTotal();
        ASSERT_EQ(hostile.server.cmd(blast(M_VERIFY_CERT, 1, 1, 1, r.bytes)), "BLASTED 1");
        if (r.linkGoes) {
            EXPECT_TRUE(waitFor([&] { return !hostile.up(); }, 10000)) << "the link decoded past its share";
        } else {
            EXPECT_TRUE(waitFor([&] { return linkhold::queuedTotal() >= before + answer; }, 10000));
            EXPECT_TRUE(hostile.up());
        }
    }
}

// A link holding answers its server never read stops counting against the total as soon as its
// server goes, or the relay between them: the client hears the reset though it is blocked writing,
// long before its own lost time (stretched here far past the wait).
TEST_F(NetClientTest, AHeldLinkStopsCountingAsSoonAsItsServerGoes) {
    Bounds restore;
    ManagedLostTime lost(testwait::ms(600000));
    ASSERT_TRUE(lost.set());
    NetClientSPI::setMaxMessage(2 << 20);
    linkhold::setMaxQueued(4 * kMiB);
    ASSERT_NE(connectProvider(), nullptr);
    struct Row {
        const char* what;
        void (*end)(HoldingServer& h);
    } rows[] = {
        {"the server exits", [](HoldingServer& h) { h.server.stop(); }},
        {"the relay closes both ends", [](HoldingServer& h) { h.relay.stop(); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HoldingServer h;
        ASSERT_TRUE(h.start(d));
        ASSERT_TRUE(h.hold(3));
        ASSERT_TRUE(waitFor([&] { return linkhold::queuedTotal() > 2 * kMiB + kMiB / 2; }, 10000))
            << linkhold::queuedTotal();
        r.end(h);
        EXPECT_TRUE(waitFor([&] { return linkhold::queuedTotal() < kMiB; }, 10000)) << linkhold::queuedTotal();
        EXPECT_TRUE(waitFor([&] { return !h.up(); }, 10000));
    }
}
