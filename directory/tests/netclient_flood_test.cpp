// The adversary of what a client process holds for its servers: two servers (the domain server and
// a key-checked agent whose server sync the client asks) spray execute updates, replies, errors and
// alerts, long and short, asked and unasked, at full speed, while the library's own threads are
// held: the exec-dir thread by a slow completion callback or by a retried listener's resolve the
// server leaves unanswered, the provider thread by a slow alert listener. Meanwhile the agent sends
// what the client answers on its own (item updates, events, certificate checks) and stops reading
// the answers, the domain server answers the held execute with a wide value (bare nulls, empty
// strings or nested arrays near the length cap) and feeds a remote read past the size it announced.
// After each round the heap the process holds stayed within a bound, the read's temporary file
// within its size, and every call ended. A short run in the suite; QIB_FLOOD_SECONDS runs rounds for
// that long.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/alerts.h"
#include "directory/dirname.h"
#include "directory/future.h"
#include "directory/io.h"
#include "directory/tests/heap_support.h"
#include "directory/tests/netclient_fixture.h"
#include "directory/tests/quiet_managed.h"
#include "directory/tests/relay_support.h"
#include "runtime/mesg.h"

namespace {

std::string unbarred(std::string s) {
    for (char& c : s)
        if (c == '|') c = '\n';
    return s;
}

struct Hold {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> inside{0};
    void wait() {
        inside++;
        entered = true;
        long long end = qib_monotonic_ms() + testwait::ms(60000);
        while (!open.load() && qib_monotonic_ms() < end) usleep(2000);
        inside--;
    }
    // However a round ends, no thread is held here once it goes.
    ~Hold() {
        open = true;
        waitFor([&] { return inside.load() == 0; }, 10000);
    }
};

struct Call : FutureResultListener {
    explicit Call(Hold* h = nullptr) : hold(h) {}
    void onComplete(FutureResult*) override {
        if (hold) hold->wait();
        ended = true;
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override { updates++; }
    Hold* hold;
    std::atomic<int> updates{0};
    std::atomic<bool> ended{false};
};

struct Alerts final : AlertListener {
    Hold* hold = nullptr;
    std::atomic<int> heard{0};
    void alertUpdated(Alert* a) override {
        heard++;
        delete a;
        if (Hold* h = hold) h->wait();
    }
    void alertDestroyed(const char*) override { heard++; }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
};

struct Managed final : QuietManagedListener {
    std::atomic<int> heard{0};
    void aMalertUpdated(const char*, Alert* a) override {
        heard++;
        delete a;
    }
    void aMalertDestroyed(const char*, const char*) override { heard++; }
};

struct Changes : DirectoryListener {
    std::atomic<int> heard{0};
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { heard++; }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { heard++; }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { heard++; }
    void onLostConnection() override {}
    void onConnected() override {}
};

std::string blast(int type, long long from, long long to, int count, int bytes) {
    return "blast " + std::to_string(type) + " " + std::to_string(from) + " " + std::to_string(to) + " " +
           std::to_string(count) + " " + std::to_string(bytes);
}

// What one server sprays in a round: unasked executes and alerts, long and short.
std::vector<std::string> spray(long long unaskedFrom) {
    std::string from = std::to_string(unaskedFrom), to = std::to_string(unaskedFrom + 5000);
    (void)from;
    (void)to;
    return {
        blast(M_EXECUTE_UPDATE, unaskedFrom, unaskedFrom + 5000, 400, 64 << 10),
        blast(M_EXECUTE_UPDATE, unaskedFrom, unaskedFrom + 5000, 60000, 7),
        blast(M_EXECUTE_REPLY, unaskedFrom, unaskedFrom + 5000, 200, 64 << 10),
        blast(M_EXEC_ERROR_REPLY, unaskedFrom, unaskedFrom + 5000, 20000, 7),
        blast(M_ALERT_UPDATE, 1, 5000, 300, 32 << 10),
        blast(M_ALERT_CLEAR, 1, 5000, 40000, 7),
    };
}

void runAll(PeerProcess& p, const std::vector<std::string>& cmds, std::atomic<long long>* sent) {
    for (const std::string& c : cmds) {
        std::string out = p.cmd(c);
        if (out.rfind("BLASTED ", 0) == 0) *sent += atoll(out.c_str() + 8);
    }
}

const long long kMiB = 1 << 20;

}  // namespace

TEST_F(NetClientTest, ServersSprayingWhileTheLibrarysThreadsAreHeldLeaveTheHeapBoundedAndEveryCallEnded) {
    const long long kShare = 4 * kMiB;
    linkhold::setMaxQueued(kShare);
    NetClientSPI::setMaxMessage(256 << 10);
    struct Restore {
        ~Restore() {
            linkhold::setMaxQueued(linkhold::kDefaultMaxQueued);
            NetClientSPI::setMaxMessage(NetClientSPI::kDefaultMaxMessage);
        }
    } restore;
    const char* knob = getenv("QIB_FLOOD_SECONDS");
    long long seconds = knob ? atoll(knob) : 0;
    long long endMs = qib_monotonic_ms() + seconds * 1000;

    ASSERT_NE(connectProvider(), nullptr);
    // The agent: a provider that checks its server's key against the one on file.
    PeerProcess agentPeer;
    ASSERT_TRUE(agentPeer.start());
    std::string l = agentPeer.cmd("listen");
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    ASSERT_EQ(agentPeer.cmd("attrs ftPort=14996"), "OK");
    std::string key = agentPeer.cmd("serverkey");
    ASSERT_EQ(key.rfind("KEY ", 0), 0u) << key;
    // The agent is reached through a relay that stops taking the client's bytes when told.
    Relay relay;
    ASSERT_TRUE(relay.start(atoi(l.substr(5).c_str())));
    Asset asset;
    asset.id = strdup("agent-flood");
    asset.agentId = strdup("agent-flood");
    asset.name = strdup("flood01");
    asset.host = strdup("127.0.0.1");
    asset.port = relay.port();
    asset.publicKey = strdup(unbarred(key.substr(4)).c_str());
    Managed managed;
    Alerts agentAlerts, rootAlerts;
    Principal p;
    NetClientSPI* agent = new NetClientSPI(nullptr, nullptr, "dom", &asset, "Hflood01", nullptr);
    struct Close {
        NetClientSPI* n;
        const Directory* owner;
        ~Close() {
            n->setManagedConnection(nullptr);
            n->removeAlertListeners(owner);
            delete n;
        }
    } closeAgent{agent, d};
    agent->setManagedConnection(&managed);
    agent->addAlertListener(&agentAlerts, &p, d);
    ASSERT_TRUE(waitFor([&] { return agent->isConnected(); }, 20000)) << "the agent's key check";
    spi->addAlertListener(&rootAlerts, &p, d);
    Changes changes;
    struct Off {
        NetClientSPI* s;
        Directory* d;
        Changes* c;
        ~Off() {
            Directory::removeListener(c);
            s->removeAlertListeners(d);
        }
    } off{spi, d, &changes};
    int err = 0;
    std::unique_ptr<DirName> watched(DirName::createFromString("/dir:name=d/entry:name=*", &err));
    ASSERT_EQ(d->addListener(watched.get(), &changes, &err), 0) << err;
    std::unique_ptr<DirName> target(DirName::createFromString("/entry:name=x", &err));

    long long mostGrown = 0, mostRss = 0, totalSent = 0, mostTemp = 0;
    int rounds = 0;
    for (int round = 0; round < 2 || qib_monotonic_ms() < endMs; round++) {
        bool resolveHold = round % 2 == 1;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) +
                     (resolveHold ? ": a retried listener's resolve unanswered" : ": a slow callback"));
        using Ended = std::unique_ptr<FutureResult, void (*)(FutureResult*)>;
        Hold execHold, providerHold;
        Call own, plainCall;
        Ended held(nullptr, &FutureResult::destroy), plain(nullptr, &FutureResult::destroy);
        unsigned long long rootLink = spi->checkedLink.load(), agentLink = agent->checkedLink.load();
        if (!resolveHold) {
            int executes = peer.count(M_EXECUTE);
            held.reset(d->execute(target.get(), &own, "held", nullptr));
            held->timeout = testwait::ms(300000) / 1000;
            held->notifyTimeout();
            ASSERT_TRUE(peer.wait(M_EXECUTE, executes + 1, 10000));
            plainCall.hold = &execHold;
            plain.reset(d->execute(target.get(), &plainCall, "op", nullptr));
            ASSERT_TRUE(waitFor([&] { return execHold.entered.load(); }, 10000));
        } else {
            // The server restarts, holding resolves: the listener's retried connect waits on the
            // exec-dir thread for an answer that comes only at the release.
            peer.stop();
            ASSERT_TRUE(peer.start());
            ASSERT_EQ(peer.cmd("listen " + port), "PORT " + port);
            ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
            ASSERT_EQ(peer.cmd("holdresolves on"), "OK");
            // Long enough for the round, ended by the release.
            _execTimeFactor = 0.5;
            ASSERT_TRUE(
                waitFor([&] { return spi->isConnected() && spi->checkedLink.load() != rootLink; }, 20000));
            ASSERT_TRUE(peer.wait(M_RESOLVE, 1, 10000)) << "the retried listener's resolve";
            rootLink = spi->checkedLink.load();
        }
        // The provider thread: held in the agent's alert listener by the first alert.
        agentAlerts.hold = &providerHold;
        ASSERT_EQ(agentPeer.cmd(blast(M_ALERT_UPDATE, 1, 1, 1, 7)), "BLASTED 1");
        ASSERT_TRUE(waitFor([&] { return providerHold.entered.load(); }, 10000));

        // A remote read on the domain server's link, its size announced as 5.
        DelayedEvent readEv(nullptr);
        spi->stateBlock.lock();
        bool readLink = spi->connection && spi->checkedLink.load() == spi->connection->serial();
        if (readLink) readEv.expect(spi->connection->serial(), M_READ_REMOTE_FILE_REPLY);
        spi->stateBlock.unlock();
        std::string readId = std::to_string(readEv.id);
        Input* stream = nullptr;
        if (readLink && peer.cmd("push readreply " + readId + " 5") == "OK" && readEv.waitResult(10000) &&
            !readEv.isError)
            stream = static_cast<Input*>(readEv.value);
        std::unique_ptr<Input> streamOwner(stream);
        std::string streamPath = stream ? stream->tempPath : "";

        long long before = heap::live();
        std::atomic<long long> sent{0};
        std::vector<std::string> rootCmds = spray(1000000 + round * 10000);
        if (stream) {
            rootCmds.push_back("push readdata " + readId + " 5 abc");
            for (int i = 0; i < 50; i++)
                rootCmds.push_back("push readdata " + readId + " 100000000 " + std::string(4096, 'y'));
        }
        if (held) {
            rootCmds.push_back(blast(M_EXECUTE_UPDATE, held->id, held->id, 300, 16 << 10));
            // Near the length cap: about 250 KB on the wire, many times that decoded.
            const char* wide[] = {"releasewide 16000 bare", "releasewide 8000 empty",
                                  "releasewide 2500 nested"};
            rootCmds.push_back(wide[(round / 2) % 3]);
        }
        std::vector<std::string> agentCmds = spray(2000000 + round * 10000);
        // What the client answers on its own, from a server that reads none of the answers.
        for (int type : {M_CI_UPDATE, M_EVENT_DISPATCH})
            agentCmds.push_back(blast(type, 1, 1000, 200, 64 << 10));
        agentCmds.push_back(blast(M_VERIFY_CERT, 1, 1000, 20000, 7));
        relay.stopReading();
        std::thread a([&] { runAll(peer, rootCmds, &sent); });
        std::thread b([&] { runAll(agentPeer, agentCmds, &sent); });
        a.join();
        b.join();
        // Read to the end on each link that is still up: a round trip.
        if (spi->checkedLink.load() == rootLink) readAttributes(spi);
        if (agent->checkedLink.load() == agentLink) readAttributes(agent);
        long long grown = heap::live() - before;
        long long rss = heap::residentKb();
        mostGrown = std::max(mostGrown, grown);
        mostRss = std::max(mostRss, rss);
        totalSent += sent.load();
        // Two links' shares, and a message being read on each, is what the servers can make it hold.
        EXPECT_LT(grown, 2 * kShare + 8 * kMiB) << "messages sent: " << sent.load();
        // The read ended with an error, its file within the size announced.
        if (stream) {
            struct stat st;
            long long written = stat(streamPath.c_str(), &st) == 0 ? (long long)st.st_size : 0;
            mostTemp = std::max(mostTemp, written);
            EXPECT_LE(written, 5);
            unsigned char b[16];
            int n = 0;
            for (int i = 0; i < 10 && (n = stream->read(b, sizeof b)) > 0; i++) {
            }
            EXPECT_EQ(n, -2) << "the read past its size did not fail";
        }

        execHold.open = true;
        providerHold.open = true;
        agentAlerts.hold = nullptr;
        EXPECT_EQ(peer.cmd("holdresolves off"), "OK");
        EXPECT_EQ(peer.cmd("release").rfind("RELEASED ", 0), 0u);
        // Every call ended: the held execute by its answer, or with 11 when its link went.
        if (held) {
            ASSERT_TRUE(held->waitComplete(testwait::ms(20000)));
            EXPECT_TRUE(!held->failed || held->errorCode == 11) << held->errorCode;
            ASSERT_TRUE(plain->waitComplete(testwait::ms(20000)));
            EXPECT_TRUE(waitFor([&] { return plainCall.ended.load(); }, 10000));
        }
        _execTimeFactor = 0.05;
        // Up again, on links other than any dropped (whose loss is handled after the drop).
        ASSERT_TRUE(waitFor(
            [&] {
                for (NetClientSPI* n : {spi, agent})
                    if (!n->isConnected() || n->checkedLink.load() == 0) return false;
                return true;
            },
            30000));
        EXPECT_TRUE(waitFor(
            [&] { return linkhold::queued(rootLink) == 0 && linkhold::queued(agentLink) == 0; }, 10000));
        // A real execute on the domain server's link still ends as its server says.
        Call after;
        Ended r(d->execute(target.get(), &after, "op", nullptr), &FutureResult::destroy);
        ASSERT_TRUE(r->waitComplete(testwait::ms(20000)));
        EXPECT_FALSE(r->failed) << r->errorCode;
        rounds++;
        if (::testing::Test::HasFailure()) break;
    }
    printf(
        "flood: %d rounds, %lld messages sent, most heap grown %lld KiB, most resident %lld KiB, "
        "most written to a read's temporary file %lld bytes\n",
        rounds, totalSent, mostGrown / 1024, mostRss, mostTemp);
}
