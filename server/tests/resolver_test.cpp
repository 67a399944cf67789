/*
 * Sends real connection attempts through an asynchronous resolver and checks how its look-ups are
 * queued, limited and timed out. The fixture puts one shared resolver in the global `resolver` and
 * a fake look-up in AsyncResolver::_lookup; connectAll then starts connections whose look-ups run
 * on the pool's threads, and each result comes back through an Outcome listener. Because these
 * hooks are globals, SetUp and TearDown swap them in and out around each test.
 */
#include "server/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"
#include "runtime/unix_creds.h"
#include "tests/support/waits.h"

namespace {

// A pool of five workers whose every op is a resolver run, as the directory worker pool's kind 5.
class ResolvePool : public ThreadPool {
public:
    explicit ResolvePool(int n) : ThreadPool(n) {}
    void run(DeferredOp* op) override { static_cast<AsyncResolver*>(op->args[1])->run(); }
};

std::mutex seenLock;
std::vector<std::string> looked;
std::atomic<int> running{0}, most{0};

int slowLookup(const char* host, int* address) {
    int now = ++running;
    int m = most.load();
    // A failed exchange reloads m, so the loop ends once `most` is at least `now`, whichever
    // thread raised it.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    {
        std::lock_guard<std::mutex> g(seenLock);
        looked.push_back(host);
    }
    // Holds the slot long enough for look-ups started together to overlap, so that `most` shows
    // the real limit.
    usleep(150000);
    running--;
    *address = 0;
    return -1;
}

struct Outcome : public ConnectionListener {
    // 1 means no answer yet, 0 connected, and other values are the code passed to onNoConnect.
    std::atomic<int> code{1};
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int c) override { code = c; }
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override { code = 0; }
};

class Resolving : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pool = new ResolvePool(5);
        async = new AsyncResolver(pool, 5);
    }
    void SetUp() override {
        looked.clear();
        running = most = 0;
        saved = resolver;
        resolver = async;
        AsyncResolver::_lookup = slowLookup;
    }
    void TearDown() override {
        resolver = saved;
        AsyncResolver::_tooLateSeconds = 11;
        AsyncResolver::_lookup = s_gethostbyname;
    }
    // Connects n connections to hosts "h0".."h<n-1>" and waits for every outcome.
    std::vector<int> connectAll(int n) {
        // Sized once, because each connection keeps a pointer to its element.
        std::vector<Outcome> outs(n);
        std::vector<Connection*> cs;
        for (int i = 0; i < n; i++) {
            Connection* c =
                Connection::create(("h" + std::to_string(i)).c_str(), "1", nullptr, nullptr, CT_DIRECTORY);
            c->_listener = &outs[i];
            cs.push_back(c);
        }
        for (Connection* c : cs) c->connect();
        // One deadline for all outcomes; whatever is still open by then stays 1 and fails the
        // caller's comparison.
        long long end = qib_monotonic_ms() + testwait::ms(20000);
        for (Outcome& o : outs)
            while (o.code == 1 && qib_monotonic_ms() < end) usleep(10000);
        std::vector<int> codes;
        for (Outcome& o : outs) codes.push_back(o.code);
        for (Connection* c : cs) Connection::destroy(c);
        return codes;
    }

    static ResolvePool* pool;
    static AsyncResolver* async;
    Resolver* saved;
};
ResolvePool* Resolving::pool = nullptr;
AsyncResolver* Resolving::async = nullptr;

TEST_F(Resolving, AtMostThreeLookUpsRunAndTheRestWaitInOrder) {
    std::vector<int> codes = connectAll(10);
    EXPECT_EQ(codes, std::vector<int>(10, COMS_NO_HOST));
    // The pool has five workers, so the limit of three comes from the resolver.
    EXPECT_EQ(most.load(), 3);
    ASSERT_EQ(looked.size(), 10u);
    // Three at a time, in queue order.
    for (size_t g = 0; g < looked.size(); g += 3) {
        // Sets, since look-ups of one group may be logged in any order; ten hosts make the groups
        // h0-h2, h3-h5, h6-h8 and h9 alone.
        std::set<std::string> got(looked.begin() + g, looked.begin() + std::min(g + 3, looked.size())), want;
        for (size_t i = g; i < std::min(g + 3, looked.size()); i++) want.insert("h" + std::to_string(i));
        EXPECT_EQ(got, want) << g;
    }
}

TEST_F(Resolving, ALookUpQueuedTooLongFailsWithoutBeingTried) {
    AsyncResolver::_tooLateSeconds = 0;
    EXPECT_EQ(connectAll(4), std::vector<int>(4, COMS_NO_HOST));
    EXPECT_TRUE(looked.empty());
}

TEST_F(Resolving, RealNamesResolve) {
    AsyncResolver::_lookup = s_gethostbyname;
    snprintf(commandPath, sizeof commandPath, "%s", QIB_TESTCRED_PATH);
    // A resolved loopback address on a closed port: refused, not "No such host".
    std::vector<Outcome> outs(1);
    Connection* c = Connection::create("localhost", "1", nullptr, nullptr, CT_DIRECTORY);
    c->_listener = &outs[0];
    c->connect();
    long long end = qib_monotonic_ms() + testwait::ms(20000);
    while (outs[0].code == 1 && qib_monotonic_ms() < end) usleep(10000);
    Connection::destroy(c);
    // Not 1: an answer came before the deadline.
    EXPECT_NE(outs[0].code, 1);
    EXPECT_NE(outs[0].code, COMS_NO_HOST);
}

}  // namespace
