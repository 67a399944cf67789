// One process with several logins to one server reads two hosts through "//temp:" names and runs
// executes on them, logins coming and going, while the hosts and the server restart again and again.
// Nothing may crash or hang, every call must end within its bound, and once the restarts stop every
// login reads and executes again. Short in the suite; QIB_SOAK_SECONDS=<n> runs it longer by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/future.h"
#include "directory/tests/netclient_fixture.h"
#include "zem/any.h"

namespace {

// A peer that can go and come back on its port.
struct Restartable {
    PeerProcess peer;
    std::string port;
    bool start() {
        if (!peer.start()) return false;
        std::string l = peer.cmd(port.empty() ? "listen" : "listen " + port);
        if (l.rfind("PORT ", 0) != 0) return false;
        port = l.substr(5);
        return peer.cmd("attrs ftPort=14996") == "OK";
    }
    bool restart() {
        peer.stop();
        return start();
    }
};

int soakSeconds() {
    const char* s = getenv("QIB_SOAK_SECONDS");
    int n = s ? atoi(s) : 0;
    return n > 0 ? n : 8;
}

// Outcomes of the calls, by kind and code.
struct Tally {
    std::mutex mu;
    std::map<std::string, int> counts;
    void add(const std::string& what) {
        std::lock_guard<std::mutex> g(mu);
        counts[what]++;
    }
    std::string text() {
        std::lock_guard<std::mutex> g(mu);
        std::string t;
        for (auto& c : counts) t += c.first + "=" + std::to_string(c.second) + " ";
        return t;
    }
};

}  // namespace

TEST(NetClientSoak, LoginsReadAndExecuteOnTemporaryHostsWhileHostsAndTheServerRestart) {
    // Provider timers at a quarter of their length: reconnects, idle sweeps and time-outs come often.
    _execTimeFactor = 0.25;
    Directory::init();
    Restartable server, hosts[2];
    ASSERT_TRUE(server.start());
    for (Restartable& h : hosts) ASSERT_TRUE(h.start());
    // A few identities, each login taking references of its own to one.
    std::vector<TestIdentity*> ids;
    for (int i = 0; i < 3; i++) ids.push_back(new TestIdentity("soak"));
    auto login = [&](int n) {
        TestIdentity* id = ids[n % ids.size()];
        X509_up_ref(id->cert);
        EVP_PKEY_up_ref(id->key);
        int err = 0;
        return Directory::startClientDirectoryService("dom", "127.0.0.1", server.port.c_str(), id->cert,
                                                      id->key, &err);
    };
    std::vector<std::unique_ptr<DirName>> names;
    for (Restartable& h : hosts) {
        int err = 0;
        names.emplace_back(DirName::createFromString(
            ("//temp:hostname=127.0.0.1,port=" + h.port + "/entry:name=x").c_str(), &err));
    }
    const int seconds = soakSeconds();
    const long long end = qib_monotonic_ms() + seconds * 1000LL;
    // A call's bound: the provider's request time-out and an execute's, with room for a reconnect.
    const int callBoundMs = testwait::ms(30000);
    Tally tally;
    std::atomic<int> hung{0}, loginsMade{0};
    // The workers go on until the restarts are done: on a loaded machine a restart takes longer
    // than the soak's seconds allow for three.
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++) {
        workers.emplace_back([&, w] {
            Directory* d = login(w);
            loginsMade++;
            for (int i = 0; !stop.load(); i++) {
                const DirName* name = names[(w + i) % 2].get();
                int err = 0;
                Attributes* a = d->getAttributes(name, &err);
                tally.add(a ? "read ok" : "read " + std::to_string(err));
                delete a;
                FutureResult* r = d->execute(name, nullptr, "op", nullptr);
                long long t0 = qib_monotonic_ms();
                if (!r->waitComplete(callBoundMs)) {
                    hung++;
                    tally.add("execute hung");
                } else {
                    tally.add(r->failed ? "execute " + std::to_string(r->errorCode) : "execute ok");
                }
                if (qib_monotonic_ms() - t0 > callBoundMs) hung++;
                FutureResult::destroy(r);
                // Every few calls the login goes and another takes its place; the one worker keeps
                // its first login throughout.
                if (w != 0 && i % 4 == 3) {
                    Directory::dispose(d);
                    d = login(w + i);
                    loginsMade++;
                }
            }
            Directory::dispose(d);
        });
    }
    int restarts = 0;
    for (int i = 0; qib_monotonic_ms() < end || restarts < 3; i++) {
        usleep(700000);
        Restartable& which = i % 3 == 2 ? server : hosts[i % 3];
        if (!which.restart()) {
            ADD_FAILURE() << "restart " << i;
            break;
        }
        restarts++;
    }
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(hung.load(), 0) << tally.text();
    EXPECT_GE(restarts, 3);
    // Every kind of peer is up again: a login made now reads and executes on both hosts.
    Directory* d = login(0);
    for (auto& name : names) {
        Attributes* a = nullptr;
        int err = 0;
        waitFor(
            [&] {
                delete a;
                a = d->getAttributes(name.get(), &err);
                return a != nullptr;
            },
            20000);
        EXPECT_NE(a, nullptr) << err;
        delete a;
        FutureResult* r = d->execute(name.get(), nullptr, "op", nullptr);
        ASSERT_TRUE(r->waitComplete(callBoundMs));
        EXPECT_FALSE(r->failed) << r->errorCode;
        FutureResult::destroy(r);
    }
    Directory::dispose(d);
    printf("soak: %d s, %d restarts, %d logins: %s\n", seconds, restarts, loginsMade.load(),
           tally.text().c_str());
    server.peer.stop();
    for (Restartable& h : hosts) h.peer.stop();
    for (TestIdentity* id : ids) delete id;
}
