// The client library's listeners against qib-net-peer: once the call that stops or removes a
// listener has returned, nothing calls it again (its owner frees it at once, which the sanitizer
// build reports if a call still comes); a listener on a "//temp:" name keeps one link; a listen
// answered twice on one link is heard once; a monitor is told of a link once, when it is complete;
// a failed add takes off only its own registration.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/callwaits.h"
#include "directory/dirname.h"
#include "directory/principal.h"
#include "directory/tests/netclient_fixture.h"
#include "directory/tests/quiet_managed.h"
#include "directory/tests/stoppair_fixture.h"
#include "tests/support/ports.h"
#include "tests/support/procfs.h"
#include "tests/support/waits.h"

namespace {

// Where the reports of the monitor being stopped stand: calls from threads other than the one
// that starts and stops the monitors, those inside now, and whether one was inside when a stop began.
struct Gate {
    pthread_t owner;
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
};
Gate gate;

// An asset monitor whose reports sleep before they touch the monitor: a report still under way
// when the stop returns writes to a monitor its owner has freed.
struct Monitor final : public ManagedConnectionListener {
    int reports = 0;
    void report() {
        if (pthread_equal(pthread_self(), gate.owner)) {
            reports++;
            return;
        }
        gate.inside++;
        gate.entered++;
        usleep(30000);
        reports++;
        gate.inside--;
    }
    void aMalertUpdated(const char*, Alert* a) override {
        delete a;
        report();
    }
    void aMalertDestroyed(const char*, const char*) override { report(); }
    void aMonStartSync(const char*) override { report(); }
    void aMonEndSync(const char*, const char*, const char*) override { report(); }
    void aMonAlertListenerConnected(const char*) override { report(); }
    void aMonAlertListenerDisconnected(const char*) override { report(); }
    void aMonAlertListenerClosed(const char*) override { reports++; }
    void aMonAlertListenerCannotConnect(const char*, const char*) override { report(); }
};

// A thread that repeats one step until stopped.
struct Repeater {
    std::atomic<bool> stop{false};
    std::thread t;
    void start(std::function<void()> step) {
        t = std::thread([this, step] {
            while (!stop) step();
        });
    }
    ~Repeater() {
        stop = true;
        if (t.joinable()) t.join();
    }
};

// The server side of call-home: every 449 link is offered to the providers.
struct CallHomeServer : public ConnectorListener {
    std::atomic<int> offered{0};
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_CALL_HOME) return false;
        offered++;
        bool ok = NetClientSPI::attachConnection(c, nullptr, nullptr);
        if (ok) c->loggedIn();
        return ok;
    }
};


DirName* parse(const std::string& text) {
    int err = 0;
    DirName* n = DirName::createFromString(text.c_str(), &err);
    EXPECT_NE(n, nullptr) << text << " " << err;
    return n;
}

// Counts what a directory listener hears.
struct Heard : public DirectoryListener {
    std::atomic<int> connected{0}, lost{0}, changes{0};
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { changes++; }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { changes++; }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { changes++; }
    void onLostConnection() override { lost++; }
    void onConnected() override { connected++; }
};

// Listener entries the predicate takes, counted under the table's lock.
template <typename Pred>
int entriesWhere(Pred takes) {
    CriticalSection cs(Directory::_listenerCb);
    int n = 0;
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next) n += takes(e) ? 1 : 0;
    return n;
}

int entriesOf(const Directory* d) {
    return entriesWhere([&](const ListenerEntry* e) { return e->directory == d; });
}

int entriesFor(const DirectoryListener* l) {
    return entriesWhere([&](const ListenerEntry* e) { return e->listener == l; });
}

}  // namespace

// One row per place that reports to the monitor from another thread. Each round makes a monitor,
// starts it, waits until a report is under way, stops it and frees it. The stop must wait for the
// report; the sanitizer build reports a report that touches a freed monitor.
TEST_F(NetClientTest, AStoppedAssetMonitorIsNeverCalledAgain) {
    ASSERT_NE(connectProvider(), nullptr);
    gate.owner = pthread_self();
    // The server lives for the process, as its connector does: one destroyed at exit could still be called.
    static CallHomeServer* server = new CallHomeServer();
    static TestIdentity serverId("listeners-callhome-server");
    static Connector* connector = Connector::create(server, serverId.cert, serverId.key, 0);
    static std::string serverPort;
    if (serverPort.empty()) serverPort = bindReservedPort(connector);
    ASSERT_FALSE(serverPort.empty());
    std::string agentKey = peer.cmd("agentkey agent-race");
    ASSERT_EQ(agentKey.rfind("KEY ", 0), 0u);
    TestIdentity stranger("listeners-stranger");
    std::string nobody = freePort();  // reserved, so nothing listens there

    enum Kind { LOST_LINK, REFUSED, ALERTS, CERTIFICATE, CALL_HOME };
    struct Row {
        const char* what;
        Kind kind;
    } rows[] = {
        {"a link the daemon closes, found by the timer pass and made again", LOST_LINK},
        {"a connection refused", REFUSED},
        {"the daemon's alert traffic", ALERTS},
        {"a server certificate that is not the key on file", CERTIFICATE},
        {"a call-home with another key, and the reversed agent's absence", CALL_HOME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NetClientSPI* n = spi;
        NetClientSPI* own = nullptr;
        Repeater traffic;
        Principal p;
        DirectoryObject target("k", nullptr);
        switch (row.kind) {
            case LOST_LINK:
                ASSERT_EQ(peer.cmd("fault close"), "OK");
                traffic.start([&] {
                    Attributes* a = nullptr;
                    spi->getAttributes(&p, &target, a);
                    delete a;
                    usleep(20000);
                });
                break;
            case REFUSED:
                own = new NetClientSPI(d, "dom", "127.0.0.1", nobody.c_str(), nullptr, "race-refused", nullptr);
                break;
            case ALERTS: {
                // The pushes go to the newest link of the peer: the fixture's provider's.
                int i = 0;
                traffic.start([&, i]() mutable {
                    const std::string id = "r" + std::to_string(i++);
                    for (const std::string& c : std::vector<std::string>{"push startsync", "push alert " + id,
                                                                         "push clear " + id, "push endsync"})
                        peer.cmd(c);
                });
                break;
            }
            case CERTIFICATE:
                own = new NetClientSPI(d, "dom", "127.0.0.1", port.c_str(), nullptr, "race-cert", stranger.key);
                break;
            case CALL_HOME: {
                NetClientSPI::setMode(1);
                Asset asset;
                callHomeAsset(asset, "race", pemOf(stranger.key));
                own = new NetClientSPI(d, nullptr, "dom", &asset, "Aasset-race", nullptr);
                traffic.start([&] {
                    peer.cmd("callhome " + serverPort);
                    usleep(20000);
                });
                break;
            }
        }
        if (own) n = own;
        int rounds = 0, raced = 0;
        long long end = qib_monotonic_ms() + testwait::ms(10000);
        while (raced < 3 && qib_monotonic_ms() < end) {
            if (row.kind == CALL_HOME) {
                // The reversed agent's absence is told once per monitor.
                n->stateBlock.lock();
                n->managedNotified = false;
                n->stateBlock.unlock();
            }
            Monitor* m = new Monitor();
            int before = gate.entered;
            n->setManagedConnection(m);
            waitFor([&] { return gate.entered > before; }, 1500);
            bool under = gate.inside > 0;
            n->setManagedConnection(nullptr);
            EXPECT_EQ(gate.inside, 0) << "a report still runs after the stop returned, round " << rounds;
            raced += under;
            rounds++;
            delete m;
        }
        traffic.stop = true;
        if (traffic.t.joinable()) traffic.t.join();
        if (row.kind == LOST_LINK) {
            ASSERT_EQ(peer.cmd("fault none"), "OK");
        }
        if (row.kind == CALL_HOME) NetClientSPI::setMode(0);
        if (own) {
            // A hand-over or an asset reload still under way holds the provider (its _locks);
            // the registry would not free it before they end either.
            int offered = -1;
            auto settled = [&] {
                int now = server->offered;
                bool quiet = now == offered;
                offered = now;
                CriticalSection pl(own->lock);
                return quiet && own->_locks == 0;
            };
            EXPECT_TRUE(waitFor([&] { return usleep(200000), settled(); }, 10000));
        }
        delete own;
        EXPECT_GT(raced, 0) << rounds << " rounds, none stopped while a report was under way";
        // Reports that come after the last stop would reach a freed monitor.
        usleep(100000);
        EXPECT_EQ(gate.inside, 0);
    }
}

// A listener on a "//temp:" name: its name makes a provider of its own, whose link is the only one
// the listener opens, however often the provider thread, the idle sweep and other links coming up
// retry listeners. Disposing its directory ends it, and the link goes after the idle time.
TEST_F(NetClientTest, AListenerOnATemporaryNameKeepsOneLink) {
    ASSERT_NE(connectProvider(), nullptr);
    Directory* other = makeDirectory(port);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(peer.cmd("conns"), "CONNS 1");
    int peerFds = procfs::fdCount(peer.pid());
    int ownFds = procfs::fdCount(getpid());
    std::unique_ptr<DirName> name(parse("//temp:hostname=127.0.0.1,port=" + port + "/entry:name=*"));
    Heard heard;
    int err = 0;
    ASSERT_EQ(other->addListener(name.get(), &heard, &err), 0);
    // Twenty seconds are 400 provider seconds here: many sweeps and retries.
    int mostConns = 0, mostPeerFds = 0, mostOwnFds = 0;
    for (int i = 0; i < 20; i++) {
        usleep(1000000);
        std::string c = peer.cmd("conns");
        ASSERT_EQ(c.rfind("CONNS ", 0), 0u) << c;
        mostConns = std::max(mostConns, atoi(c.substr(6).c_str()));
        mostPeerFds = std::max(mostPeerFds, procfs::fdCount(peer.pid()));
        mostOwnFds = std::max(mostOwnFds, procfs::fdCount(getpid()));
    }
    EXPECT_EQ(mostConns, 2);
    EXPECT_LE(mostPeerFds, peerFds + 2);
    EXPECT_LE(mostOwnFds, ownFds + 2);
    EXPECT_EQ(heard.connected, 1);
    EXPECT_EQ(heard.lost, 0);
    EXPECT_GE(peer.count(M_OPEN_LISTENER2) + peer.count(M_OPEN_LISTENER), 1);

    Directory::dispose(other);
    EXPECT_EQ(entriesOf(other), 0);
    // Idle 30 s (1.5 s here), marked by one sweep and freed by the next.
    EXPECT_TRUE(waitFor([&] { return peer.cmd("conns") == "CONNS 1"; }, 20000));
    EXPECT_TRUE(waitFor([&] { return procfs::fdCount(peer.pid()) <= peerFds; }, 5000))
        << procfs::fdCount(peer.pid()) << " " << peerFds;
    EXPECT_TRUE(waitFor([&] { return procfs::fdCount(getpid()) <= ownFds; }, 5000))
        << procfs::fdCount(getpid()) << " " << ownFds;
    EXPECT_EQ(heard.connected, 1);
}

// Retries of listeners (an idle sweep, another link coming up) running all through the first connect
// of a listener on a "//temp:" name: the entry is not yet bound to the provider that connect makes,
// and a retry that connected it again made a second provider with a second link.
TEST_F(NetClientTest, RetriesDuringATemporaryListenersFirstConnectMakeNoSecondLink) {
    ASSERT_NE(connectProvider(), nullptr);
    Directory* other = makeDirectory(port);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(peer.cmd("conns"), "CONNS 1");
    std::atomic<bool> stop{false};
    std::thread retrier([&] {
        while (!stop) {
            Directory::retryListeners();
            usleep(500);
        }
    });
    std::unique_ptr<DirName> name(parse("//temp:hostname=127.0.0.1,port=" + port + "/entry:name=*"));
    Heard heard;
    int err = 0;
    int added = other->addListener(name.get(), &heard, &err);
    // Less than the temporary provider's idle time (1.5 s here): a second link would still be up.
    int mostConns = 0;
    for (int i = 0; i < 10; i++) {
        usleep(100000);
        mostConns = std::max(mostConns, atoi(peer.cmd("conns").substr(6).c_str()));
    }
    stop = true;
    retrier.join();
    EXPECT_EQ(added, 0);
    EXPECT_EQ(mostConns, 2);
    EXPECT_TRUE(waitFor([&] { return heard.connected.load() == 1; }, 10000));

    Directory::dispose(other);
    EXPECT_TRUE(waitFor([&] { return peer.cmd("conns") == "CONNS 1"; }, 20000));
    EXPECT_EQ(heard.connected, 1);
    EXPECT_EQ(heard.lost, 0);
}

// The daemon holds the answer to a listen past the wait after which the listen is sent again on
// the same link; both answers come. The listener hears of the link once.
TEST_F(NetClientTest, AListenAnsweredTwiceOnOneLinkIsHeardOnce) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("holdlistens on"), "OK");
    std::unique_ptr<DirName> name(parse("/entry:name=*"));
    Heard heard;
    int err = 0;
    ASSERT_EQ(d->addListener(name.get(), &heard, &err), 0);
    struct Unlisten {
        Heard* h;
        ~Unlisten() { Directory::removeListener(h); }
    } unlisten{&heard};
    ASSERT_TRUE(waitFor([&] { return peer.cmd("heldlistens") == "HELD 1"; }, 20000));
    // 60 s are 10 s here (the least it waits); the idle sweep sends the listen again.
    ASSERT_TRUE(waitFor([&] { return peer.cmd("heldlistens") == "HELD 2"; }, 30000));
    ASSERT_EQ(peer.cmd("holdlistens off"), "OK");
    ASSERT_EQ(peer.cmd("release"), "RELEASED 2");
    ASSERT_TRUE(waitFor([&] { return heard.connected >= 1; }, 10000));
    usleep(500000);
    EXPECT_EQ(heard.connected, 1);
    EXPECT_EQ(heard.lost, 0);
    // A change reported under the listener's id still reaches it.
    int id = -1;
    {
        CriticalSection cs(Directory::_listenerCb);
        for (ListenerEntry* e = Directory::_listeners; e; e = e->next)
            if (e->listener == &heard) id = e->listenerId;
    }
    ASSERT_GT(id, 0);
    ASSERT_EQ(peer.cmd("push listener " + std::to_string(id) + " 1"), "OK");
    EXPECT_TRUE(waitFor([&] { return heard.changes == 1; }, 5000));
}

// A second server the process has a directory open to answers the listen waiting on the first
// server's link, and reports changes under its id, on its own link: the listener hears none of it,
// then the first server's answer and change.
TEST_F(NetClientTest, ASecondServerReachesNoneOfTheFirstServersListeners) {
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess second;
    Directory* other = nullptr;
    NetClientSPI* otherSpi = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectOther(second, &other, &otherSpi));
    ASSERT_EQ(peer.cmd("holdlistens on"), "OK");
    std::unique_ptr<DirName> name(parse("/entry:name=*"));
    Heard heard;
    int err = 0;
    ASSERT_EQ(d->addListener(name.get(), &heard, &err), 0);
    struct Unlisten {
        Heard* h;
        ~Unlisten() { Directory::removeListener(h); }
    } unlisten{&heard};
    ASSERT_TRUE(waitFor([&] { return peer.cmd("heldlistens") == "HELD 1"; }, 20000));
    int id = -1;
    {
        CriticalSection cs(Directory::_listenerCb);
        for (ListenerEntry* e = Directory::_listeners; e; e = e->next)
            if (e->listener == &heard) id = e->listenerId;
    }
    ASSERT_GT(id, 0);
    std::string lid = std::to_string(id);
    EXPECT_EQ(second.cmd("spray " + lid + " " + lid + " " + std::to_string(M_OPEN_LISTENER_REPLY)),
              "SPRAYED 1");
    // Updates of one entry and of several, and a change of each kind.
    for (const std::string& push :
         {"listener " + lid + " 1", "listener " + lid + " 3", "change " + lid + " 0 one",
          "change " + lid + " 1 two", "change " + lid + " 2 three"})
        EXPECT_EQ(second.cmd("push " + push), "OK") << push;
    ASSERT_EQ(readAttributes(otherSpi), 0);
    EXPECT_EQ(heard.connected.load(), 0) << "the second server answered the listen";
    EXPECT_EQ(heard.changes.load(), 0) << "the second server's changes reached the listener";

    ASSERT_EQ(peer.cmd("holdlistens off"), "OK");
    ASSERT_EQ(peer.cmd("release"), "RELEASED 1");
    EXPECT_TRUE(waitFor([&] { return heard.connected == 1; }, 10000));
    ASSERT_EQ(peer.cmd("push listener " + lid + " 1"), "OK");
    EXPECT_TRUE(waitFor([&] { return heard.changes == 1; }, 5000));
    Directory::dispose(other);
    second.stop();
}

namespace {

// Counts the reports a monitor hears.
struct Tally final : public QuietManagedListener {
    std::atomic<int> upReports{0}, down{0};
    void aMonEndSync(const char*, const char*, const char*) override { upReports++; }
    void aMonAlertListenerConnected(const char*) override { upReports++; }
    void aMonAlertListenerDisconnected(const char*) override { down++; }
};

}  // namespace

// A monitor set while the provider's link is still being made (its socket is up, the daemon has not
// answered the domain attributes yet) is told of the link once, when the link is complete: not at
// once on the half-made link and then again by the completion.
TEST_F(NetClientTest, AMonitorSetWhileItsLinkIsBeingMadeIsToldOnce) {
    ASSERT_NE(connectProvider(), nullptr);
    int asked = peer.count(M_DOMAIN_ATTRIBUTES);
    ASSERT_EQ(peer.cmd("noattrs"), "OK");
    NetClientSPI* own = new NetClientSPI(d, "dom", "127.0.0.1", port.c_str(), nullptr, "monitor-halfway", nullptr);
    ASSERT_EQ(peer.cmd("wait " + std::to_string(M_DOMAIN_ATTRIBUTES) + " " + std::to_string(asked + 1) + " 20000"),
              "OK");
    Tally m;
    own->setManagedConnection(&m);
    ASSERT_FALSE(own->isConnected());
    EXPECT_EQ(m.upReports, 0) << "told of a link still being made";
    // The unanswered ask times out (2 s here) and the next link is answered.
    ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
    ASSERT_TRUE(waitFor([&] { return own->isConnected(); }, 30000));
    EXPECT_TRUE(waitFor([&] { return m.upReports.load() >= 1; }, 10000));
    usleep(300000);
    EXPECT_EQ(m.upReports, 1);
    own->setManagedConnection(nullptr);
    EXPECT_TRUE(waitFor([&] {
        CriticalSection pl(own->lock);
        return own->_locks == 0;
    }, 10000));
    delete own;
}

// One listener on two names; its second add fails slowly (the name goes through a link that never
// completes) and is removed by its owner meanwhile. The failed add takes off nothing more: the
// listener's first registration stays.
TEST_F(NetClientTest, AFailedAddTakesOffNoOtherRegistrationOfItsListener) {
    ASSERT_NE(connectProvider(), nullptr);
    Heard heard;
    int err = 0;
    std::unique_ptr<DirName> first(parse("/entry:name=*"));
    ASSERT_EQ(d->addListener(first.get(), &heard, &err), 0);
    ASSERT_EQ(entriesFor(&heard), 1);
    ASSERT_EQ(peer.cmd("noattrs"), "OK");
    std::unique_ptr<DirName> second(parse("//temp:hostname=127.0.0.1,port=" + port + "/host:name=h/entry:name=*"));
    std::atomic<int> added{-1};
    std::thread adder([&] { added = d->addListener(second.get(), &heard, &err); });
    bool both = waitFor([&] { return entriesFor(&heard) == 2; }, 10000);
    // Takes the newest registration: the one being added.
    if (both) Directory::removeListener(&heard);
    adder.join();
    ASSERT_TRUE(both);
    EXPECT_NE(added, 0);
    EXPECT_EQ(entriesFor(&heard), 1);
    ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
    Directory::removeListener(&heard);
    EXPECT_EQ(entriesFor(&heard), 0);
}

namespace {

// Disposes the directory it was added through, or removes itself, from the first call of the
// callback it is set for; notes when that call returns and any call that comes after it.
struct StopsFromCallback : public DirectoryListener {
    enum Callback { CONNECTED, LOST, ADDED, MODIFIED, DELETED };
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { heard(ADDED); }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { heard(DELETED); }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { heard(MODIFIED); }
    void onLostConnection() override { heard(LOST); }
    void onConnected() override {
        connected++;
        heard(CONNECTED);
    }
    void heard(Callback c) {
        if (stopped) {
            late++;
            return;
        }
        if (c != at) return;
        stopped = true;
        if (dispose)
            Directory::dispose(dir);
        else
            Directory::removeListener(this);
        returned = true;
    }
    Callback at = CONNECTED;
    bool dispose = false;
    Directory* dir = nullptr;
    std::atomic<bool> stopped{false}, returned{false};
    std::atomic<int> connected{0}, late{0};
};

int listenerIdOf(const DirectoryListener* l) {
    CriticalSection cs(Directory::_listenerCb);
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next)
        if (e->listener == l) return e->listenerId;
    return -1;
}

}  // namespace

// A listener that disposes its directory, or removes itself, from each callback: the call returns
// (the provider's threads, which every directory of the process shares, go on), nothing calls the
// listener afterwards, and a directory started afterwards on another domain still connects.
TEST_F(NetClientTest, AListenerMayDisposeItsDirectoryOrRemoveItselfFromEachCallback) {
    ASSERT_NE(connectProvider(), nullptr);
    // Held for the whole test: the idle check must not free the shared provider between rows.
    {
        CriticalSection pl(spi->lock);
        spi->_locks++;
    }
    struct Row {
        const char* what;
        StopsFromCallback::Callback at;
        const char* trigger;  // a change pushed with the listener's id, or "lost"
    };
    const Row rows[] = {
        {"connected", StopsFromCallback::CONNECTED, ""},   {"lost", StopsFromCallback::LOST, "lost"},
        {"added", StopsFromCallback::ADDED, "0"},          {"modified", StopsFromCallback::MODIFIED, "1"},
        {"deleted", StopsFromCallback::DELETED, "2"},
    };
    int round = 0;
    for (const Row& row : rows) {
        for (bool dispose : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (dispose ? ", dispose" : ", remove"));
            round++;
            ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, testwait::ms(20000)));
            // Shares the fixture's provider, so disposing it frees it at once, inside the callback.
            Directory* own = makeDirectory(port);
            ASSERT_EQ(own->rootSPI, spi);
            StopsFromCallback l;
            l.at = row.at;
            l.dispose = dispose;
            l.dir = own;
            std::unique_ptr<DirName> name(parse("/entry:name=*"));
            int err = 0;
            if (row.at == StopsFromCallback::CONNECTED) {
                ASSERT_EQ(peer.cmd("holdlistens on"), "OK");
            }
            ASSERT_EQ(own->addListener(name.get(), &l, &err), 0);
            if (row.at == StopsFromCallback::CONNECTED) {
                ASSERT_TRUE(waitFor([&] { return peer.cmd("heldlistens") == "HELD 1"; }, testwait::ms(20000)));
                ASSERT_EQ(peer.cmd("holdlistens off"), "OK");
                ASSERT_EQ(peer.cmd("release"), "RELEASED 1");
            } else {
                ASSERT_TRUE(waitFor([&] { return l.connected.load() == 1; }, testwait::ms(20000)));
                std::string t = row.trigger;
                if (t == "lost") {
                    ASSERT_EQ(peer.cmd("fault close"), "OK");
                    Principal p;
                    DirectoryObject target("k", nullptr);
                    Attributes* a = nullptr;
                    spi->getAttributes(&p, &target, a);
                    delete a;
                    ASSERT_EQ(peer.cmd("fault none"), "OK");
                } else {
                    int id = listenerIdOf(&l);
                    ASSERT_GT(id, 0);
                    ASSERT_EQ(peer.cmd("push change " + std::to_string(id) + " " + t + " x"), "OK");
                }
            }
            // On a hung provider thread nothing below could end: the row stops here.
            ASSERT_TRUE(waitFor([&] { return l.returned.load(); }, testwait::ms(20000)))
                << "the callback that stopped its listener did not return";
            EXPECT_EQ(entriesFor(&l), 0);
            if (!dispose) {
                EXPECT_EQ(entriesOf(own), 0);
                Directory::dispose(own);
            }
            // A new provider's link is made by the provider thread.
            std::string domain = "other" + std::to_string(round);
            X509_up_ref(clientIdentity().cert);
            EVP_PKEY_up_ref(clientIdentity().key);
            Directory* second = Directory::startClientDirectoryService(domain.c_str(), "127.0.0.1", port.c_str(),
                                                                       clientIdentity().cert, clientIdentity().key,
                                                                       &err);
            ASSERT_NE(second->rootSPI, spi);
            NetClientSPI* other = static_cast<NetClientSPI*>(second->rootSPI);
            EXPECT_TRUE(waitFor([&] { return other->isConnected(); }, testwait::ms(20000)));
            Directory::dispose(second);
            other->closeDirectory();
            // A change for the stopped listener's id, and the loss and return of the link of a lost row,
            // reach nobody.
            usleep(200000);
            EXPECT_EQ(l.late.load(), 0);
        }
    }
    CriticalSection pl(spi->lock);
    spi->_locks--;
}

// A change is being delivered on the provider's thread (the listener holds it) when another thread
// removes the listener: the removal returns once that call has ended, and the change reported
// after it reaches the listener no more.
TEST_F(NetClientTest, ARemovalOnAnotherThreadWaitsForTheCallUnderWay) {
    ASSERT_NE(connectProvider(), nullptr);
    struct Slow : public Heard {
        void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override {
            if (removed) late++;
            started++;
            usleep(300000);
            ended++;
        }
        std::atomic<int> started{0}, ended{0}, late{0};
        std::atomic<bool> removed{false};
    } l;
    std::unique_ptr<DirName> name(parse("/entry:name=*"));
    int err = 0;
    ASSERT_EQ(d->addListener(name.get(), &l, &err), 0);
    ASSERT_TRUE(waitFor([&] { return l.connected.load() == 1; }, testwait::ms(20000)));
    int id = listenerIdOf(&l);
    ASSERT_GT(id, 0);
    ASSERT_EQ(peer.cmd("push change " + std::to_string(id) + " 0 first"), "OK");
    ASSERT_TRUE(waitFor([&] { return l.started.load() == 1; }, testwait::ms(20000)));
    Directory::removeListener(&l);
    l.removed = true;
    EXPECT_EQ(l.ended.load(), 1);
    ASSERT_EQ(peer.cmd("push change " + std::to_string(id) + " 0 second"), "OK");
    usleep(300000);
    EXPECT_EQ(l.late.load(), 0);
    EXPECT_EQ(l.started.load(), 1);
}

namespace {

// An alert listener that disposes the directory it was added through from the first call of the
// callback it is set for, and notes any call that comes after that.
struct DisposesOnAlert : public AlertListener {
    enum Callback { START, UPDATED, DESTROYED, END };
    void alertUpdated(Alert* a) override {
        delete a;
        heard(UPDATED);
    }
    void alertDestroyed(const char*) override { heard(DESTROYED); }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override { heard(START); }
    void onEndSync() override { heard(END); }
    void heard(Callback c) {
        if (partner) {
            if (partner->disposed) late++;
            return;
        }
        if (disposed) {
            late++;
            return;
        }
        if (c != at) return;
        disposed = true;
        Directory::dispose(dir);
        returned = true;
    }
    Callback at = START;
    Directory* dir = nullptr;
    // Set: this one only counts the calls that come after its partner's dispose.
    DisposesOnAlert* partner = nullptr;
    std::atomic<bool> disposed{false}, returned{false};
    std::atomic<int> late{0};
};

}  // namespace

// Two alert listeners of one directory in one delivery; the first one called disposes the directory
// from its callback. The call returns, and the other listener, taken off by that dispose, is not
// called by the rest of the delivery.
TEST_F(NetClientTest, AnAlertListenerMayDisposeItsDirectoryFromEachCallback) {
    ASSERT_NE(connectProvider(), nullptr);
    {
        CriticalSection pl(spi->lock);
        spi->_locks++;
    }
    struct Row {
        const char* what;
        DisposesOnAlert::Callback at;
    };
    const Row rows[] = {{"start sync", DisposesOnAlert::START},
                        {"alert updated", DisposesOnAlert::UPDATED},
                        {"alert destroyed", DisposesOnAlert::DESTROYED},
                        {"end sync", DisposesOnAlert::END}};
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        round++;
        ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, testwait::ms(20000)));
        Directory* own = makeDirectory(port);
        ASSERT_EQ(own->rootSPI, spi);
        std::unique_ptr<DirName> root(parse("/"));
        DisposesOnAlert other, disposer;
        disposer.at = row.at;
        disposer.dir = own;
        other.partner = &disposer;
        int err = 0;
        // Newest first: the disposer is called first.
        own->addAlertListener(root.get(), &other, &err);
        ASSERT_EQ(err, 0);
        own->addAlertListener(root.get(), &disposer, &err);
        ASSERT_EQ(err, 0);
        const std::string id = "d" + std::to_string(round);
        for (const std::string& c : {std::string("push startsync"), "push alert " + id, "push clear " + id,
                                     std::string("push endsync")})
            ASSERT_EQ(peer.cmd(c), "OK") << c;
        ASSERT_TRUE(waitFor([&] { return disposer.returned.load(); }, testwait::ms(20000)));
        // The rest of the feed reaches neither.
        usleep(300000);
        EXPECT_EQ(other.late.load(), 0);
        EXPECT_EQ(disposer.late.load(), 0);
        spi->stateBlock.lock();
        EXPECT_TRUE(spi->alertListeners.empty());
        spi->stateBlock.unlock();
    }
    CriticalSection pl(spi->lock);
    spi->_locks--;
}

// Two callbacks on two of the library's threads, each stopping the other's listener once both are
// inside: a result's listener on the exec-dir thread removes a directory listener whose callback,
// on the thread that reads the link, destroys that result; an alert listener's callback (provider thread) or
// a monitor's (coms thread) destroys a result whose listener disposes the alert listener's directory or stops
// the monitor. Every stop returns, nothing is called after its stop returned, and the provider still serves.
TEST_F(NetClientTest, TwoCallbacksOnTheLibrarysThreadsThatEachStopTheOthersListenerBothReturn) {
    ASSERT_NE(connectProvider(), nullptr);
    // Held for the whole test: the idle check must not free the shared provider between rows.
    {
        CriticalSection pl(spi->lock);
        spi->_locks++;
    }
    enum Kind { DIRECTORY_LISTENER, ALERT_LISTENER, MONITOR };
    struct Row {
        const char* what;
        Kind other;  // the result's partner
    } rows[] = {
        {"a result's listener and a directory listener", DIRECTORY_LISTENER},
        {"a result's listener and an alert listener", ALERT_LISTENER},
        {"a result's listener and a monitor", MONITOR},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        round++;
        ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 20000));
        Directory* own = makeDirectory(port);
        ASSERT_EQ(own->rootSPI, spi);
        StopSide result, other;
        result.name = "destroy";
        std::atomic<int> inside{0};
        pairSides(result, other, inside);
        FutureSide onResult(result);
        DirListenerSide onChange(other);
        AlertSide onAlert(other);
        MonitorSide onMonitor(other);
        // Set by this thread, read by the callback on a thread the peer's message wakes.
        std::atomic<FutureResult*> r{nullptr};
        std::atomic<bool> disposed{false};
        result.stop = [&] { FutureResult::destroy(r); };
        std::unique_ptr<DirName> name(parse("/entry:name=*"));
        const std::string id = "s" + std::to_string(round);
        std::vector<std::function<void()>> triggers;
        int err = 0;
        switch (row.other) {
            case DIRECTORY_LISTENER: {
                other.name = "remove";
                other.stop = [&] { Directory::removeListener(&onChange); };
                ASSERT_EQ(own->addListener(name.get(), &onChange, &err), 0);
                ASSERT_TRUE(waitFor(
                    [&] {
                        return entriesWhere([&](const ListenerEntry* e) {
                                   return e->listener == &onChange && e->connected;
                               }) == 1;
                    },
                    20000));
                int lid = listenerIdOf(&onChange);
                ASSERT_GT(lid, 0);
                // The result completes on the exec-dir thread; once its listener is inside, the
                // change reaches the directory listener on the thread that reads the link.
                r = own->execute(name.get(), &onResult, "op", nullptr);
                ASSERT_NE(r.load(), nullptr);
                ASSERT_TRUE(waitFor([&] { return inside.load() == 1; }, 20000));
                ASSERT_EQ(peer.cmd("push change " + std::to_string(lid) + " 0 x"), "OK");
                break;
            }
            case ALERT_LISTENER: {
                other.name = "dispose";
                other.stop = [&] {
                    disposed = true;
                    Directory::dispose(own);
                };
                std::unique_ptr<DirName> root(parse("/"));
                own->addAlertListener(root.get(), &onAlert, &err);
                ASSERT_EQ(err, 0);
                break;
            }
            case MONITOR:
                other.name = "stop the monitor";
                other.stop = [&] { spi->setManagedConnection(nullptr); };
                spi->setManagedConnection(&onMonitor);
                break;
        }
        if (row.other != DIRECTORY_LISTENER) {
            // The result completes on a thread of the test, the alert reaches its listener on the
            // provider's threads.
            FutureResult* made = new FutureResult(&onResult);
            made->addLock();
            r = made;
            ASSERT_EQ(peer.cmd("push alert " + id), "OK");
            triggers.push_back([&] {
                FutureResult* held = r;
                held->completeWithError(13);
                held->removeLock();
            });
        }
        runPair(row.what, result, other, triggers);
        EXPECT_EQ(result.late.load(), 0);
        EXPECT_EQ(other.late.load(), 0);
        // Nothing more reaches the stopped listeners, and the provider still answers.
        if (row.other == DIRECTORY_LISTENER) {
            EXPECT_EQ(entriesFor(&onChange), 0);
        } else {
            ASSERT_EQ(peer.cmd("push alert " + id + "b"), "OK");
        }
        Principal p;
        DirectoryObject target("k", nullptr);
        Attributes* a = nullptr;
        EXPECT_EQ(spi->getAttributes(&p, &target, a), 0);
        delete a;
        usleep(200000);
        EXPECT_EQ(other.late.load(), 0);
        EXPECT_EQ(other.calls.load(), 1);
        if (!disposed) Directory::dispose(own);
    }
    CriticalSection pl(spi->lock);
    spi->_locks--;
}

// A directory listener's callback (on the thread that reads the link) opens a directory of another
// domain, whose new provider starts on the provider thread, while an alert listener's callback on
// that provider thread removes the directory listener: neither may wait for the other, and the
// listener is not called after its removal returned.
TEST_F(NetClientTest, ACallbackOpeningAnotherDomainWhileTheProviderThreadRemovesItsListenerBothReturn) {
    ASSERT_NE(connectProvider(), nullptr);
    {
        CriticalSection pl(spi->lock);
        spi->_locks++;
    }
    Directory* own = makeDirectory(port);
    ASSERT_EQ(own->rootSPI, spi);
    StopSide change, alert;
    std::atomic<int> inside{0};
    pairSides(change, alert, inside);
    DirListenerSide onChange(change);
    AlertSide onAlert(alert);
    change.name = "remove the directory listener";
    change.stop = [&] { Directory::removeListener(&onChange); };
    // Nothing listens there: the new provider only starts.
    const std::string elsewhere = std::to_string(testports::reserve());
    std::atomic<Directory*> opened{nullptr};
    alert.name = "open a directory of another domain";
    alert.stop = [&] {
        X509_up_ref(clientIdentity().cert);
        EVP_PKEY_up_ref(clientIdentity().key);
        int err = 0;
        opened = Directory::startClientDirectoryService("elsewhere", "127.0.0.1", elsewhere.c_str(),
                                                        clientIdentity().cert, clientIdentity().key, &err);
    };
    std::unique_ptr<DirName> name(parse("/entry:name=*"));
    int err = 0;
    ASSERT_EQ(own->addListener(name.get(), &onChange, &err), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            return entriesWhere([&](const ListenerEntry* e) { return e->listener == &onChange && e->connected; }) == 1;
        },
        20000));
    int lid = listenerIdOf(&onChange);
    ASSERT_GT(lid, 0);
    std::unique_ptr<DirName> root(parse("/"));
    own->addAlertListener(root.get(), &onAlert, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(peer.cmd("push alert o1"), "OK");
    ASSERT_EQ(peer.cmd("push change " + std::to_string(lid) + " 0 x"), "OK");
    runPair("opening another domain against a removal", change, alert, {});
    ASSERT_NE(opened.load(), nullptr);
    EXPECT_EQ(change.late.load(), 0);
    EXPECT_EQ(entriesFor(&onChange), 0);
    // The provider thread still serves: the other domain's provider started and tries its link.
    Principal p;
    DirectoryObject target("k", nullptr);
    Attributes* a = nullptr;
    EXPECT_EQ(spi->getAttributes(&p, &target, a), 0);
    delete a;
    EXPECT_EQ(change.late.load(), 0);
    Directory::dispose(opened.load());
    Directory::dispose(own);
    CriticalSection pl(spi->lock);
    spi->_locks--;
}

// An alert listener's callback (provider thread) destroys a result whose listener, on another
// thread, disposes the alert listener's directory once the destroy waits: the dispose does not wait
// for the alert call, and that call, still under way once its own stop returned, uses its directory:
// the directory stays until the call ended (the sanitizer build reports a use after free otherwise).
TEST_F(NetClientTest, ADirectoryWhoseAlertCallIsLeftUnderWayStaysUntilThatCallEnded) {
    ASSERT_NE(connectProvider(), nullptr);
    {
        CriticalSection pl(spi->lock);
        spi->_locks++;
    }
    Directory* own = makeDirectory(port);
    ASSERT_EQ(own->rootSPI, spi);
    StopSide result, alert;
    std::atomic<int> inside{0};
    pairSides(result, alert, inside);
    FutureSide onResult(result);
    AlertSide onAlert(alert);
    std::atomic<FutureResult*> r{nullptr};
    result.name = "destroy";
    result.stop = [&] { FutureResult::destroy(r); };
    alert.name = "dispose";
    alert.stop = [&] {
        ASSERT_TRUE(waitFor([] { return callwaits::waitingThreads() == 1; }, 20000));
        Directory::dispose(own);
    };
    std::atomic<bool> used{false};
    alert.afterStop = [&] {
        EXPECT_NE(own->findPrincipal(), nullptr);
        used = true;
    };
    std::unique_ptr<DirName> root(parse("/"));
    int err = 0;
    own->addAlertListener(root.get(), &onAlert, &err);
    ASSERT_EQ(err, 0);
    FutureResult* made = new FutureResult(&onResult);
    made->addLock();
    r = made;
    ASSERT_EQ(peer.cmd("push alert h1"), "OK");
    runPair("destroy / dispose", result, alert, {[&] {
                FutureResult* held = r;
                held->completeWithError(13);
                held->removeLock();
            }});
    EXPECT_TRUE(used.load());
    EXPECT_EQ(alert.late.load(), 0);
    // The provider still serves.
    Principal p;
    DirectoryObject target("k", nullptr);
    Attributes* a = nullptr;
    EXPECT_EQ(spi->getAttributes(&p, &target, a), 0);
    delete a;
    CriticalSection pl(spi->lock);
    spi->_locks--;
}
