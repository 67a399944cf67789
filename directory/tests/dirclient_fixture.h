// Fake providers and a fixture for the directory client tests: a local provider answering from
// tables, and a network provider that answers resolves and executes as a remote daemon would.
#ifndef QIB_DIRECTORY_TESTS_DIRCLIENT_FIXTURE_H
#define QIB_DIRECTORY_TESTS_DIRCLIENT_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/exec.h"
#include "directory/future.h"
#include "directory/netprovider.h"
#include "directory/principal.h"
#include "directory/resolve.h"
#include "runtime/sem.h"
#include "tests/support/waits.h"
#include "zem/any.h"

// Polls cond every 10 ms for at most ms, stretched for the machine (tests/support/waits.h).
inline bool waitFor(std::function<bool()> cond, int ms = 5000) {
    // One more check follows the deadline, so a condition that came true during the last sleep
    // still counts.
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    while (!cond()) {
        if (qib_monotonic_ms() > end) return cond();
        usleep(10000);
    }
    return true;
}

// The caller owns the result. A text that does not parse fails the test but still returns null,
// because an EXPECT does not stop the caller.
inline DirName* nameOf(const char* text) {
    int err = 0;
    DirName* n = DirName::createFromString(text, &err);
    EXPECT_NE(n, nullptr) << text << " " << err;
    return n;
}

// A local provider: every component resolves to an object keyed by its class, and executes answer
// by operation: "sync" completes at once with 42, "later" completes from another thread, "fail"
// answers 24.
class FakeLocal : public DirectorySPI {
public:
    // A "later" thread may still be running; destroying a std::thread that was not joined would
    // end the process.
    ~FakeLocal() override {
        for (auto& t : threads) t.join();
    }
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* c,
                DirectoryObject*& out) override {
        resolves++;
        // Success without an object: resolving "nothing" returns 0 and leaves out null, which the
        // client must turn into its own code.
        if (strcmp(c->className, "nothing") == 0) {
            out = nullptr;
            return 0;
        }
        out = new DirectoryObject(c->className, nullptr);
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration*) override {
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char* op, Any**, FutureResult* r) override {
        if (strcmp(op, "fail") == 0) return 24;
        if (strcmp(op, "sync") == 0) {
            r->value = new Any(42);
            r->makeComplete();
            return 0;
        }
        if (strcmp(op, "later") == 0) {
            // Taken before the thread starts, so the result cannot go away while the thread
            // sleeps. The thread drops the lock as its last step, after which it must not touch r.
            r->addLock();
            threads.emplace_back([r] {
                usleep(100000);
                r->value = new Any(7);
                r->makeComplete();
                r->removeLock();
            });
            return 0;
        }
        // Any other operation is accepted but its result stays incomplete, for tests that need a
        // pending call.
        return 0;  // never completes
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 0;
    }
    // The provider sweep asks this. It stays false until a test or TearDown sets the flag, so a
    // provider is not swept by surprise.
    bool isIdle() override { return idle; }

    std::atomic<int> resolves{0};
    bool idle = false;
    std::vector<std::thread> threads;
};

// A network provider whose "daemon" answers at once: resolves give an object keyed by the provider
// key; executes answer by operation ("echo" a value, "progress" two updates then a value,
// "notfound" 15, anything else stays pending). Sends fail with 11 while not connected.
class FakeNet : public NetworkProvider {
public:
    explicit FakeNet(const char* key, const char* host = "", const char* port = "") : host(host), port(port) {
        setDomainGuid(key);
    }
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry*,
                DirectoryObject*& out) override {
        out = new DirectoryObject(domainGuid, nullptr);
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry*, char*,
               DirectoryEnumeration*) override {
        return 0;
    }
    // The direct call is refused with 21; operations reach this provider through asyncExecute.
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override { return 21; }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = nullptr;
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = nullptr;
        return 0;
    }
    bool isIdle() override { return idle; }
    int asyncResolve(DelayedEvent* e, const Endpoint*, const Principal*, DirectoryObject*,
                     const DirNameEntry*) override {
        // The thread gets the id and a copy of the key, not the event pointer. It finds the event
        // again by id, which may give null if the event is gone, and each successful lock is
        // paired with a release.
        long long id = e->id;
        std::string key = domainGuid;
        // The reply arrives on another thread, as from the coms thread.
        std::thread([id, key] {
            DelayedEvent* ev = DelayedEvent::lockById(id);
            if (ev) {
                ev->setValue(new DirectoryObject(key.c_str(), nullptr));
                ev->release();
            }
        }).join();
        // The thread has been joined, so the reply was delivered before this returns, although it
        // came from another thread.
        return 0;
    }
    int asyncExecute(const Principal*, DirectoryObject*, const char* op, Any**, long long id,
                     unsigned long long* sentOn) override {
        // Counted before the connection check, so a refused attempt raises tries but not sends.
        tries++;
        if (!connected) return 11;
        sends++;
        *sentOn = link.load();
        lastOp = op;
        // Must come before the next branch, which also matches "getAsset" and would answer with a
        // value.
        if (strcmp(op, "getAsset") == 0 && notFound) {
            Directory::executeComplete(id, 15);
        } else if (strcmp(op, "echo") == 0 || strcmp(op, "getAsset") == 0) {
            FutureResult* r = new FutureResult(nullptr);
            if (strcmp(op, "getAsset") == 0 && assetReply) {
                // Sends a copy, so assetReply stays with the test that set it and can answer
                // again.
                r->value = new Any(static_cast<Translatable*>(new Asset(*assetReply)));
            } else {
                // For "getAsset" without an assetReply this is a successful reply that holds no
                // asset, which the client has to report as an error.
                r->value = new Any(5);
            }
            r->complete = true;
            Directory::executeComplete(id, r);
        } else if (strcmp(op, "progress") == 0) {
            // Both updates go out before the completion, so a listener can hear them while the
            // call is still open.
            Directory::executeUpdated(id, new ExecuteUpdate(1, 0.5, "half"));
            Directory::executeUpdated(id, new ExecuteUpdate(2, 1.0, "all"));
            FutureResult* r = new FutureResult(nullptr);
            r->value = new Any(9);
            r->complete = true;
            Directory::executeComplete(id, r);
        } else if (strcmp(op, "notfound") == 0) {
            Directory::executeComplete(id, 15);
        }
        // Returning 0 only says that the request was sent. Failures such as 15 arrive through
        // executeComplete, and an unknown operation gets no reply at all.
        return 0;
    }
    void forceReset1() override { resets1++; }
    void forceReset2() override { resets2++; }

    std::string host, port;
    bool idle = false;
    std::atomic<bool> connected{true};
    std::atomic<int> sends{0};
    std::atomic<int> tries{0};  // sends, and attempts refused while not connected
    std::atomic<int> resets1{0}, resets2{0};
    // Reported through sentOn as the link a request went out on; a test can change it to act as if
    // the connection were a new one.
    std::atomic<unsigned long long> link{0x1000};
    std::string lastOp;
    Asset* assetReply = nullptr;
    bool notFound = false;
};

// Shared by the factory functions below and reset by SetUp. It does not own the providers in made:
// the sweep deletes them, so the pointers are good only until then.
struct FakeFactoryState {
    int mode = 0;
    std::vector<FakeNet*> made;
    Asset* assetReply = nullptr;
};
inline FakeFactoryState& fakeState() {
    static FakeFactoryState s;
    return s;
}

inline NetworkProvider* fakeForHost(Directory*, const char*, const char* host, const char* port, const char* key) {
    FakeNet* n = new FakeNet(key, host, port);
    // Copied when the provider is made, so a later change to the shared state does not reach it.
    // For a provider that exists already, set its own assetReply.
    n->assetReply = fakeState().assetReply;
    fakeState().made.push_back(n);
    return n;
}
inline NetworkProvider* fakeForAsset(Directory*, NetworkProvider*, const char*, const Asset* a, const char* key) {
    // Takes the host from the asset and leaves the port empty. An asset with a null host must not
    // get this far, as a std::string cannot be built from null.
    FakeNet* n = new FakeNet(key, a->host, "");
    fakeState().made.push_back(n);
    return n;
}
inline int fakeMode() { return fakeState().mode; }
inline const NetClientFactory* fakeFactory() {
    static const NetClientFactory f = {fakeForHost, fakeForAsset, fakeMode, nullptr};
    return &f;
}

// Records what a result's listener hears, and on which thread.
class RecordingListener : public FutureResultListener {
public:
    void onComplete(FutureResult*) override {
        completes++;
        thread = std::this_thread::get_id();
    }
    // May run on another thread, hence the lock around the list. An update without text is
    // recorded as an empty string so that the count stays right.
    void onUpdate(FutureResult*, ExecuteUpdate* u) override {
        std::lock_guard<std::mutex> g(m);
        updates.push_back(u->text ? u->text : "");
    }
    std::atomic<int> completes{0};
    std::thread::id thread;
    std::mutex m;
    std::vector<std::string> updates;
};

class DirClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be in place before a test creates a Directory, since that already asks the factory
        // for its root provider.
        netClientFactory = fakeFactory();
        fakeState() = FakeFactoryState();
        _execTimeFactor = 0.1;
        AssetCache::clear();
    }
    void TearDown() override {
        // Directories go first because each counts as a user of its root provider, and a provider
        // in use is not swept.
        for (Directory* d : dirs) delete d;
        dirs.clear();
        // Sweep twice: marked, then deleted.
        for (FakeNet* n : fakeState().made) n->idle = true;
        for (FakeLocal* l : locals) l->idle = true;
        Directory::testIdleProviders();
        Directory::testIdleProviders();
        AssetCache::clear();
        // A test may have pointed this at a mapper on its own stack.
        assetMapper = nullptr;
        _execTimeFactor = 1.0;
    }
    // TearDown deletes the directory. A test that deletes one itself must also take it out of
    // dirs.
    Directory* client(const char* domain, const char* host = "server", const char* port = "14000") {
        Directory* d = Directory::startClientDirectoryService(domain, host, port, nullptr, nullptr, nullptr);
        dirs.push_back(d);
        return d;
    }
    // A local provider registered under key; the sweep of TearDown deletes it.
    FakeLocal* addLocal(const char* key) {
        // Registered with no users. A test that lets the sweep delete it must remove it from
        // locals, or TearDown would write to freed memory.
        FakeLocal* l = new FakeLocal();
        Directory::addProvider(l, key, 0);
        locals.push_back(l);
        return l;
    }
    std::vector<Directory*> dirs;
    std::vector<FakeLocal*> locals;
};

#endif
