#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "directory/acl.h"
#include "directory/listenerplaces.h"
#include "directory/principal.h"
#include "directory/tests/dirclient_fixture.h"
#include "directory/zemdirobj.h"
#include "runtime/coms.h"
#include "tests/support/waits.h"
#include "zem/cycles.h"
#include "zem/error.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

// Runs an execute and waits for it (bounded); the caller destroys the result.
FutureResult* run(Directory* d, const char* name, const char* op, FutureResultListener* l = nullptr,
                  int waitMs = 5000) {
    std::unique_ptr<DirName> n(nameOf(name));
    FutureResult* r = d->execute(n.get(), l, op, nullptr);
    r->waitComplete(waitMs);
    return r;
}

// A local provider whose "held" execute completes only when finish() is called.
class HoldingLocal : public FakeLocal {
public:
    int execute(const Principal* who, DirectoryObject* o, const char* op, Any** args, FutureResult* r) override {
        if (strcmp(op, "held") != 0) return FakeLocal::execute(who, o, op, args, r);
        r->addLock();
        held.store(r);
        return 0;
    }
    void finish() {
        FutureResult* r = held.exchange(nullptr);
        if (r == nullptr) return;
        r->value = new Any(3);
        r->makeComplete();
        r->removeLock();
    }
    std::atomic<FutureResult*> held{nullptr};
};

// A local provider whose "map" execute answers, on the exec thread, a map holding a map.
class MapLocal : public FakeLocal {
public:
    int execute(const Principal* who, DirectoryObject* o, const char* op, Any** args, FutureResult* r) override {
        if (strcmp(op, "map") != 0) return FakeLocal::execute(who, o, op, args, r);
        Attributes* inner = new Attributes();
        inner->setAttribute("n", 1);
        Attributes* a = new Attributes();
        a->addAttribute("inner", Any::newReference(inner));
        r->value = Any::newReference(a);
        r->makeComplete();
        return 0;
    }
};

// A local provider whose "read" execute reads every entry of the map it is given, over and over,
// on the exec thread, and keeps the last one it was given to read again at the next call.
class ReadingLocal : public FakeLocal {
public:
    int execute(const Principal* who, DirectoryObject* o, const char* op, Any** args, FutureResult* r) override {
        if (strcmp(op, "keep") == 0) {
            // Whether what it kept at the last call still reads as it did then.
            bool same = !kept || textOf(kept.get()) == keptText;
            kept.reset(args && args[0] ? new Any(*args[0]) : nullptr);
            keptText = kept ? textOf(kept.get()) : std::string();
            r->value = new Any((int)same);
            r->makeComplete();
            return 0;
        }
        if (strcmp(op, "read") != 0) return FakeLocal::execute(who, o, op, args, r);
        if (args && args[0]) kept.reset(new Any(*args[0]));
        long texts = 0;
        Attributes* a = nullptr;
        if (kept && kept->convertToAttributes(&a) && a) {
            for (int round = 0; round < 50; round++) {
                for (Attributes::AttrList* e = a->getHead(); e; e = e->next) {
                    Any* v = e->getValue();
                    char* text = nullptr;
                    if (v && v->convertToString(text)) texts += (long)strlen(text);
                    free(text);
                }
            }
        }
        r->value = new Any((int)(texts > 0));
        r->makeComplete();
        return 0;
    }
    // Its maps and arrays a few levels down (rings end there), with their scalars' texts.
    static std::string textOf(const Any* v, int depth = 3) {
        std::string out;
        Attributes* a = nullptr;
        AnyArray* l = nullptr;
        char* text = nullptr;
        if (!v || depth == 0) return out;
        // A value held in a box of its own, which a script's assignment writes.
        Translatable* box = v->getType() == ANY_OBJREF && !v->isOpaque() ? v->getRefTarget() : nullptr;
        if (box && box->getObjectID() == OBJ_ANY_ID) return "(" + textOf(static_cast<Any*>(box), depth) + ")";
        if (v->getType() == ANY_OBJREF && v->convertToAttributes(&a) && a) {
            out += "{";
            for (Attributes::AttrList* e = a->getHead(); e; e = e->next)
                out += std::string(e->name) + "=" + textOf(e->getValue(), depth - 1) + ";";
            out += "}";
        } else if (v->getType() == ANY_OBJREF && v->convertToArray(&l) && l) {
            out += "[";
            for (int i = 0; i < l->size(); i++) out += textOf(l->get(i), depth - 1) + ",";
            out += "]";
        } else if (v->getType() != ANY_OBJREF && v->convertToString(text)) {
            out += text;
        } else if (double d = 0; v->getType() != ANY_OBJREF && v->convertToDouble(d)) {
            out += std::to_string(d);
        }
        free(text);
        return out;
    }
    std::unique_ptr<Any> kept;
    std::string keptText;
};

// Runs text on root: true when it ran.
bool runScript(const char* text, ObjRef* root) {
    Parser p("t.js", text, root, 1, 0, false);
    if (p.parseScript() && p.executeScript(nullptr, root)) return true;
    const Error* e = p.getError();
    char* msg = e ? const_cast<Error*>(e)->toString(&p) : nullptr;
    ADD_FAILURE() << text << ": " << (msg ? msg : "no error");
    free(msg);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- remote execute

TEST_F(DirClientTest, ExecutesCompleteWithValueOrCode) {
    Directory* d = client("acme");
    addLocal("Hloc");
    struct {
        const char* name;
        const char* op;
        bool failed;
        int value;  // or the code
    } cases[] = {
        {"/obj:", "echo", false, 5},                   // remote reply
        {"//host:id=loc/obj:", "sync", false, 42},     // local provider, completed in the call
        {"//host:id=loc/obj:", "later", false, 7},     // local provider, completed afterwards
        {"//host:id=loc/obj:", "fail", true, 24},      // local provider's code
        {"//host:id=loc/nothing:/x:", "sync", true, 15},  // resolution failure
        {"//domain:x=1", "echo", true, 6},
    };
    for (const auto& c : cases) {
        FutureResult* r = run(d, c.name, c.op);
        ASSERT_TRUE(r->complete) << c.name << " " << c.op;
        EXPECT_EQ(r->failed, c.failed) << c.name << " " << c.op;
        if (c.failed)
            EXPECT_EQ(r->errorCode, c.value) << c.name << " " << c.op;
        else if (r->value)
            EXPECT_EQ(r->value->getInt32(), c.value) << c.name << " " << c.op;
        else
            ADD_FAILURE() << "no value " << c.op;
        FutureResult::destroy(r);
    }
}

TEST_F(DirClientTest, IntermediateUpdatesReachListenerBeforeCompletion) {
    Directory* d = client("acme");
    RecordingListener l;
    FutureResult* r = run(d, "/obj:", "progress", &l);
    ASSERT_TRUE(r->complete);
    EXPECT_EQ(r->value->getInt32(), 9);
    EXPECT_TRUE(waitFor([&] { return l.completes.load() == 1; }));
    std::lock_guard<std::mutex> g(l.m);
    EXPECT_EQ(l.updates, (std::vector<std::string>{"half", "all"}));
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, UnansweredExecuteTimesOut) {
    Directory* d = client("acme");
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "silent", nullptr);
    r->timeout = 1;
    r->notifyTimeout();
    ASSERT_TRUE(r->waitComplete(8000));
    EXPECT_TRUE(r->failed);
    EXPECT_EQ(r->errorCode, 13);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, TimeOutAtTheRealTick) {
    _execTimeFactor = 1.0;
    Directory* d = client("acme");
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "silent", nullptr);
    r->timeout = 1;
    r->notifyTimeout();
    ASSERT_TRUE(r->waitComplete(10000));
    EXPECT_EQ(r->errorCode, 13);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, MustRestartFailsEveryExecuteOnThatConnection) {
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* a = d->execute(n.get(), nullptr, "hold", nullptr);
    FutureResult* b = d->execute(n.get(), nullptr, "hold", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->sends.load() == 2; }));
    root->link = 0x2000;
    FutureResult* other = d->execute(n.get(), nullptr, "hold", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->sends.load() == 3; }));
    Directory::executeComplete(a->id, 43);
    ASSERT_TRUE(a->waitComplete(20000));
    ASSERT_TRUE(b->waitComplete(20000));
    EXPECT_EQ(a->errorCode, 43);
    EXPECT_EQ(b->errorCode, 43);
    EXPECT_FALSE(other->waitComplete(300)) << "another connection is not affected";
    for (FutureResult* r : {a, b, other}) FutureResult::destroy(r);
}

// A sent execute fails as not connected when, and only when, its own provider has a new link: another
// provider under the same key (another directory's link to the host) or its own link announced
// again leaves it waiting for its reply.
TEST_F(DirClientTest, ExecuteSentBeforeLinkLossIsNotSentAgainAndOnlyItsOwnLinksLossFailsIt) {
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    FakeNet other("Dacme");
    struct Case {
        const char* what;
        const DirectorySPI* spi;
        unsigned long long link;
        bool fails;
    } cases[] = {
        {"another provider's link under the same key", &other, 0x3000, false},
        {"its own link announced again", root, 0x1000, false},
        {"a new link of its own provider", root, 0x2000, true},
    };
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "hold", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->sends.load() == 1; }));
    for (const Case& c : cases) {
        Directory::spiConnected("Dacme", c.spi, c.link);
        if (!c.fails) {
            EXPECT_FALSE(r->waitComplete(300)) << c.what;
            continue;
        }
        ASSERT_TRUE(r->waitComplete(20000)) << c.what;
        EXPECT_EQ(r->errorCode, 11) << c.what;
    }
    EXPECT_EQ(root->sends.load(), 1);
    FutureResult::destroy(r);
}

// An execute still to be sent when its directory is disposed ends then, and nothing of it reaches
// the freed directory when its link comes up later.
TEST_F(DirClientTest, AnExecuteOfADisposedDirectoryEndsAndNeverReachesIt) {
    Directory* d = client("acme");
    client("acme");  // keeps the exec-dir thread running
    FakeNet* root = fakeState().made[0];
    root->connected = false;
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "echo", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->tries.load() >= 1; }));
    dirs.erase(std::find(dirs.begin(), dirs.end(), d));
    Directory::dispose(d);
    ASSERT_TRUE(r->waitComplete(5000));
    EXPECT_EQ(r->errorCode, 11);
    root->connected = true;
    Directory::spiConnected("Dacme", root, root->link);
    usleep(200000);
    EXPECT_EQ(root->sends.load(), 0);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, ExecuteWaitsForConnectionAndRunsOnReconnect) {
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    root->connected = false;
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "echo", nullptr);
    EXPECT_FALSE(r->waitComplete(300));
    root->connected = true;
    Directory::spiConnected("Dacme", root, root->link);
    ASSERT_TRUE(r->waitComplete(20000));
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(r->value->getInt32(), 5);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, ExecuteWaitingForItsLinkGoesOutWhenTheLinkIsUpNotAtTheTick) {
    _execTimeFactor = 4;  // a 10 s tick
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    root->connected = false;
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    long long t0 = qib_monotonic_ms();
    FutureResult* r = d->execute(n.get(), nullptr, "echo", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->tries.load() == 1; }));
    root->connected = true;
    Directory::spiConnected("Dacme", root, root->link);
    ASSERT_TRUE(r->waitComplete(20000));
    EXPECT_LT(qib_monotonic_ms() - t0, 5000) << "waited for the tick";
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(root->sends.load(), 1);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, ExecuteThatFindsTheLinkDownAgainAfterItsReconnectIsTriedAtTheTick) {
    _execTimeFactor = 0.4;  // a 1 s tick
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    root->connected = false;
    std::unique_ptr<DirName> n(nameOf("/obj:"));
    FutureResult* r = d->execute(n.get(), nullptr, "echo", nullptr);
    ASSERT_TRUE(waitFor([&] { return root->tries.load() == 1; }));
    // Announced up, but down again when the execute runs.
    Directory::spiConnected("Dacme", root, root->link);
    ASSERT_TRUE(waitFor([&] { return root->tries.load() >= 2; }));
    root->connected = true;
    ASSERT_TRUE(r->waitComplete(5000)) << "not tried again at the tick";
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(root->sends.load(), 1);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, ForceResetCompletesAtOnceOnCallerThread) {
    Directory* d = client("acme");
    FakeNet* root = fakeState().made[0];
    RecordingListener l;
    std::unique_ptr<DirName> n(nameOf("//domain:name=acme"));
    FutureResult* r = d->execute(n.get(), &l, "__force_reset", nullptr);
    EXPECT_TRUE(r->complete);
    EXPECT_FALSE(r->failed);
    ASSERT_NE(r->value, nullptr);
    EXPECT_EQ(r->value->getType(), ANY_INT32);
    EXPECT_EQ(r->value->getInt32(), 0);
    EXPECT_EQ(l.completes.load(), 1);
    EXPECT_EQ(l.thread, std::this_thread::get_id());
    EXPECT_EQ(root->resets1.load(), 1);
    EXPECT_EQ(root->resets2.load(), 1);
    FutureResult::destroy(r);
}

TEST_F(DirClientTest, DeletingOneDirectoryLeavesTheOtherWorking) {
    Directory* first = client("acme");
    Directory* second = client("beta");
    delete first;
    dirs.erase(dirs.begin());
    FutureResult* r = run(second, "/obj:", "echo");
    ASSERT_TRUE(r->complete);
    EXPECT_FALSE(r->failed);
    FutureResult::destroy(r);
    // After the last one goes, a new directory starts the thread again.
    delete second;
    dirs.clear();
    Directory* third = client("gamma");
    r = run(third, "/obj:", "echo");
    EXPECT_TRUE(r->complete);
    EXPECT_FALSE(r->failed);
    FutureResult::destroy(r);
}

// ---------------------------------------------------------------- futures

TEST_F(DirClientTest, FuturesAreFoundByIdAndDestroyedAfterLastLock) {
    client("acme");  // the exec-dir thread deletes destroyed results
    FutureResult* a = new FutureResult(nullptr);
    FutureResult* b = new FutureResult(nullptr);
    EXPECT_EQ(b->id, a->id + 1);
    FutureResult* found = FutureResult::lockById(b->id);
    EXPECT_EQ(found, b);
    found->release();
    EXPECT_EQ(FutureResult::lockById(-5), nullptr);
    EXPECT_EQ(FutureResult::_lock._lockCount, 0);
    long long bid = b->id;
    int live = FutureResult::_futureResults;
    b->addLock();
    FutureResult::destroy(b);
    // A destroyed result is found no more, but its holder keeps it alive until it lets go.
    found = FutureResult::lockById(bid);
    EXPECT_EQ(found, nullptr);
    if (found) found->release();
    usleep(300000);
    EXPECT_EQ(FutureResult::_futureResults, live);
    b->latch.lock();
    EXPECT_FALSE(b->complete);
    b->latch.unlock();
    b->removeLock();
    EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults == live - 1; }));
    FutureResult::destroy(a);
}

// A reply for a result its owner already destroyed writes nothing and frees nothing a second time
// (the sanitizer build reports a second deletion).
TEST_F(DirClientTest, LateRepliesToDestroyedFuturesAreDropped) {
    client("acme");
    int live = FutureResult::_futureResults;
    const int n = 20;
    for (int i = 0; i < n; i++) {
        FutureResult* r = new FutureResult(nullptr);
        long long id = r->id;
        FutureResult::destroy(r);
        if (i % 2 == 0) {
            Directory::executeComplete(id, 13);
        } else {
            FutureResult* reply = new FutureResult(nullptr);
            reply->value = new Any(i);
            reply->complete = true;
            Directory::executeComplete(id, reply);
        }
    }
    EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults == live; }));
    // Let any second deletion show.
    usleep(300000);
    EXPECT_EQ(FutureResult::_futureResults, live);
}

TEST_F(DirClientTest, UpdateMovesDeadlineAndAssignFromTakesOver) {
    RecordingListener l;
    FutureResult r(&l);
    r.timeout = 100;
    r.update(new ExecuteUpdate(1, 0, "x"));
    EXPECT_GE(r.deadline, time(nullptr) + 99);
    FutureResult src(nullptr);
    src.value = new Any(3);
    src.errorText = strdup("t");
    src.data = (char*)malloc(2);
    memcpy(src.data, "ab", 2);
    src.dataLength = 2;
    src.complete = true;
    r.assignFrom(&src);
    EXPECT_EQ(src.value, nullptr);
    EXPECT_EQ(r.value->getInt32(), 3);
    EXPECT_STREQ(r.errorText, "t");
    ASSERT_EQ(r.dataLength, 2);
    EXPECT_NE(r.data, src.data);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(l.completes.load(), 1);
    r.completeWithError(13);
    EXPECT_FALSE(r.failed) << "a completed result keeps its outcome";
}

// A listener call is under way on another thread (an update, as the exec-dir thread makes it with
// a lock held) when the owner destroys the result: destroy returns once that call has ended, and
// the completion that follows calls the listener no more.
TEST_F(DirClientTest, AFutureListenerIsNeverCalledAfterDestroyReturns) {
    client("acme");
    struct Slow : public FutureResultListener {
        std::atomic<int> started{0}, ended{0}, late{0};
        std::atomic<bool> destroyed{false};
        void onComplete(FutureResult*) override {
            if (destroyed) late++;
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {
            if (destroyed) late++;
            started++;
            usleep(300000);
            ended++;
        }
    } l;
    int live = FutureResult::_futureResults;
    FutureResult* r = new FutureResult(&l);
    std::thread completer([&] {
        r->addLock();
        r->update(new ExecuteUpdate(1, 0, "x"));
        r->completeWithError(13);
        r->removeLock();
    });
    ASSERT_TRUE(waitFor([&] { return l.started.load() == 1; }, testwait::ms(5000)));
    FutureResult::destroy(r);
    l.destroyed = true;
    EXPECT_EQ(l.ended.load(), 1) << "destroy returned while the listener was still being called";
    completer.join();
    EXPECT_EQ(l.late.load(), 0);
    EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults == live; }));
}

// ---------------------------------------------------------------- listeners

namespace {

class CountingListener : public DirectoryListener {
public:
    void onObjectAdded(const DirNameEntry* e, const Attributes*, const Acl*) override { seen.push_back(e->className); }
    void onObjectDeleted(const DirNameEntry* e, const Attributes*) override {
        seen.push_back(std::string("-") + e->className);
    }
    void onObjectModified(const DirNameEntry* e, const Attributes*, const Acl*) override {
        seen.push_back(std::string("~") + e->className);
    }
    void onLostConnection() override { lost++; }
    void onConnected() override { connected++; }
    std::vector<std::string> seen;
    int lost = 0, connected = 0;
};

int localEntries() {
    CriticalSection cs(DirectorySPI::_dCb);
    int n = 0;
    for (auto* e = DirectorySPI::_dirListeners; e; e = e->next)
        if (!e->connection) n++;
    return n;
}

}  // namespace

TEST_F(DirClientTest, LocalListenersHearEachChangeOnceAndOnlyWhatTheyMayRead) {
    Directory* d = client("acme");
    FakeLocal* l = addLocal("Hloc");
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/file:"));
    CountingListener heard;
    ASSERT_EQ(d->addListener(n.get(), &heard, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
    // Reconnect sweeps neither listen again nor duplicate the entry.
    Directory::retryListeners();
    Directory::testIdleProviders();
    usleep(200000);
    EXPECT_EQ(localEntries(), 1);

    DirNameEntry file("file", "name", "a");
    DirNameEntry dir("dir", "name", "b");
    Attributes attrs;
    Acl everyone("u`x`y```A,everyone@BUILTIN/u,Read");
    Acl nobody("u`x`y```D,everyone@BUILTIN/u,Read");
    l->notifyDirectoryAdd(&file, &attrs, &everyone);
    l->notifyDirectoryAdd(&file, &attrs, &nobody);
    l->notifyDirectoryAdd(&dir, &attrs, &everyone);
    l->notifyDirectoryDelete(&file, &attrs);
    EXPECT_EQ(heard.seen, (std::vector<std::string>{"file", "-file"}));

    // A batch is matched entry by entry, not by its first entry alone.
    heard.seen.clear();
    DirNameEntry* batch[] = {&dir, &file, &file};
    Attributes* as[] = {&attrs, &attrs, &attrs};
    Acl* acls[] = {&everyone, &nobody, &everyone};
    l->notifyDirectoryModified(3, batch, as, acls);
    l->notifyDirectoryDelete(3, batch, as);
    EXPECT_EQ(heard.seen, (std::vector<std::string>{"~file", "-file", "-file"}));

    d->removeListener(&heard);
    EXPECT_EQ(localEntries(), 0);
    heard.seen.clear();
    l->notifyDirectoryAdd(&file, &attrs, &everyone);
    EXPECT_TRUE(heard.seen.empty());
}

namespace {

// Removes itself, or disposes the directory it was added through, from the first change it hears.
struct StopsOnChange : public DirectoryListener {
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { heard(); }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
    void onLostConnection() override {}
    void onConnected() override {}
    void heard() {
        if (calls++ > 0) return;
        if (dispose)
            Directory::dispose(dir);
        else
            Directory::removeListener(this);
    }
    Directory* dir = nullptr;
    bool dispose = false;
    std::atomic<int> calls{0};
};

}  // namespace

// A local provider reports a change, one entry or a batch, to a listener that removes itself or
// disposes its directory from the callback: the report returns, the listener is called once, and
// its entries are gone.
TEST_F(DirClientTest, ALocalListenerMayRemoveItselfOrDisposeItsDirectoryFromItsCallback) {
    FakeLocal* l = addLocal("Hloc");
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/file:"));
    DirNameEntry file("file", "name", "a");
    Attributes attrs;
    DirNameEntry* batch[] = {&file, &file};
    Attributes* as[] = {&attrs, &attrs};
    struct Row {
        const char* what;
        bool dispose;
        bool many;
    };
    for (const Row& row : {Row{"remove, one", false, false}, Row{"remove, batch", false, true},
                           Row{"dispose, one", true, false}, Row{"dispose, batch", true, true}}) {
        SCOPED_TRACE(row.what);
        Directory* d = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
        StopsOnChange heard;
        heard.dir = d;
        heard.dispose = row.dispose;
        ASSERT_EQ(d->addListener(n.get(), &heard, nullptr), 0);
        ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
        std::atomic<bool> returned{false};
        std::thread reporter([&] {
            if (row.many)
                l->notifyDirectoryAdd(2, batch, as, nullptr);
            else
                l->notifyDirectoryAdd(&file, &attrs, nullptr);
            returned = true;
        });
        if (!waitFor([&] { return returned.load(); }, testwait::ms(5000))) {
            reporter.detach();
            FAIL() << "the report did not return";
        }
        reporter.join();
        EXPECT_EQ(heard.calls.load(), 1);
        EXPECT_EQ(localEntries(), 0);
        {
            CriticalSection cs(Directory::_listenerCb);
            EXPECT_EQ(Directory::_listeners, nullptr);
        }
        if (!row.dispose) Directory::dispose(d);
    }
}

namespace {

// Counts its calls; the first one runs first (when set) before it returns.
struct RunsOnFirstChange : public DirectoryListener {
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override { heard(); }
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
    void onLostConnection() override {}
    void onConnected() override {}
    void heard() {
        if (calls++ == 0 && first) first();
    }
    std::function<void()> first;
    std::atomic<int> calls{0};
};

// Runs a report from a thread and waits (bounded) for it to return; false when it did not, the
// thread then left behind.
bool returnsFromThread(std::function<void()> report, int ms = 10000) {
    std::atomic<bool> returned{false};
    std::thread t([&returned, report] {
        report();
        returned = true;
    });
    if (!waitFor([&] { return returned.load(); }, ms)) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

}  // namespace

// A callback's change reaches its own listener again on its thread, and the innermost call removes
// the listener or disposes its directory: every call returns, the listener hears nothing more, and
// its entry is freed once, when the outermost delivery ends.
TEST_F(DirClientTest, ANestedCallThatStopsItsListenerFreesTheEntryWhenTheOutermostCallEnds) {
    FakeLocal* l = addLocal("Hloc");
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/file:"));
    DirNameEntry file("file", "name", "a");
    Attributes attrs;
    for (bool dispose : {false, true}) {
        for (int depth : {2, 3}) {
            SCOPED_TRACE(std::string(dispose ? "dispose" : "remove") + ", depth " + std::to_string(depth));
            Directory* d = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
            struct Nests : public DirectoryListener {
                void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
                void onObjectDeleted(const DirNameEntry*, const Attributes*) override { heard(); }
                void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override { heard(); }
                void onLostConnection() override {}
                void onConnected() override {}
                void heard() {
                    if (++calls < depth) {
                        local->notifyDirectoryModified(file, attrs, nullptr);
                    } else if (calls == depth) {
                        if (dispose)
                            Directory::dispose(dir);
                        else
                            Directory::removeListener(this);
                    }
                }
                FakeLocal* local;
                const DirNameEntry* file;
                const Attributes* attrs;
                Directory* dir;
                bool dispose;
                int depth;
                int calls = 0;
            } nests;
            nests.local = l;
            nests.file = &file;
            nests.attrs = &attrs;
            nests.dir = d;
            nests.dispose = dispose;
            nests.depth = depth;
            ASSERT_EQ(d->addListener(n.get(), &nests, nullptr), 0);
            ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
            ASSERT_TRUE(returnsFromThread([&] { l->notifyDirectoryAdd(&file, &attrs, nullptr); }));
            EXPECT_EQ(nests.calls, depth);
            l->notifyDirectoryAdd(&file, &attrs, nullptr);
            EXPECT_EQ(nests.calls, depth) << "called after its stop returned";
            EXPECT_EQ(localEntries(), 0);
            if (!dispose) Directory::dispose(d);
        }
    }
}

// One listener stays in its callback: a change another thread reports to another directory's
// listener reaches it, and that directory's dispose returns, while the first call still runs.
TEST_F(DirClientTest, AListenerStayingInItsCallbackHoldsUpNoOtherListener) {
    Directory* d1 = client("acme");
    FakeLocal* l1 = addLocal("Hloc");
    FakeLocal* l2 = addLocal("Hother");
    std::unique_ptr<DirName> n1(nameOf("//host:id=loc/file:"));
    std::unique_ptr<DirName> n2(nameOf("//host:id=other/doc:"));
    DirNameEntry file("file", "name", "a");
    DirNameEntry doc("doc", "name", "b");
    Attributes attrs;
    std::atomic<bool> inside{false}, release{false};
    RunsOnFirstChange stays;
    stays.first = [&] {
        inside = true;
        waitFor([&] { return release.load(); }, 30000);
    };
    ASSERT_EQ(d1->addListener(n1.get(), &stays, nullptr), 0);
    Directory* d2 = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
    RunsOnFirstChange other;
    ASSERT_EQ(d2->addListener(n2.get(), &other, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return localEntries() == 2; }));
    std::thread staying([&] { l1->notifyDirectoryAdd(&file, &attrs, nullptr); });
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    bool returned = returnsFromThread([&] {
        l2->notifyDirectoryAdd(&doc, &attrs, nullptr);
        Directory::dispose(d2);
    });
    EXPECT_TRUE(returned) << "another listener's report or dispose waited for the call under way";
    EXPECT_EQ(other.calls.load(), 1);
    release = true;
    staying.join();
    EXPECT_EQ(stays.calls.load(), 1);
    d1->removeListener(&stays);
}

// Two listeners' callbacks, on two threads at once, each make a change the other listens to: both
// reports return, and each listener hears both changes.
TEST_F(DirClientTest, TwoCallbacksThatEachCauseACallOfTheOtherBothReturn) {
    Directory* d = client("acme");
    FakeLocal* l1 = addLocal("Hloc");
    FakeLocal* l2 = addLocal("Hother");
    std::unique_ptr<DirName> n1(nameOf("//host:id=loc/file:"));
    std::unique_ptr<DirName> n2(nameOf("//host:id=other/doc:"));
    DirNameEntry file("file", "name", "a");
    DirNameEntry doc("doc", "name", "b");
    Attributes attrs;
    std::atomic<int> inside{0};
    RunsOnFirstChange x, y;
    x.first = [&] {
        inside++;
        waitFor([&] { return inside.load() == 2; });
        l2->notifyDirectoryAdd(&doc, &attrs, nullptr);
    };
    y.first = [&] {
        inside++;
        waitFor([&] { return inside.load() == 2; });
        l1->notifyDirectoryAdd(&file, &attrs, nullptr);
    };
    ASSERT_EQ(d->addListener(n1.get(), &x, nullptr), 0);
    ASSERT_EQ(d->addListener(n2.get(), &y, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return localEntries() == 2; }));
    std::atomic<int> returned{0};
    std::thread a([&] {
        l1->notifyDirectoryAdd(&file, &attrs, nullptr);
        returned++;
    });
    std::thread b([&] {
        l2->notifyDirectoryAdd(&doc, &attrs, nullptr);
        returned++;
    });
    if (!waitFor([&] { return returned.load() == 2; }, 20000)) {
        a.detach();
        b.detach();
        FAIL() << "the two reports wait on each other";
    }
    a.join();
    b.join();
    EXPECT_EQ(x.calls.load(), 2);
    EXPECT_EQ(y.calls.load(), 2);
    d->removeListener(&x);
    d->removeListener(&y);
}

// A callback disposes the last client directory while the exec-dir thread (a result's listener
// making a local change) waits to tell that same listener: the dispose, which ends the exec-dir
// thread, returns, and the listener hears nothing after it.
TEST_F(DirClientTest, ACallbackDisposingTheLastDirectoryEndsTheExecThreadWaitingToTellIt) {
    FakeLocal* l = addLocal("Hloc");
    Directory* d = Directory::startClientDirectoryService("acme", "server", "14000", nullptr, nullptr, nullptr);
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/file:"));
    std::unique_ptr<DirName> obj(nameOf("/obj:"));
    DirNameEntry file("file", "name", "a");
    Attributes attrs;
    struct ChangesOnComplete : public FutureResultListener {
        void onComplete(FutureResult*) override {
            entered = true;
            local->notifyDirectoryModified(file, attrs, nullptr);
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
        FakeLocal* local = nullptr;
        const DirNameEntry* file = nullptr;
        const Attributes* attrs = nullptr;
        std::atomic<bool> entered{false};
    } onExec;
    onExec.local = l;
    onExec.file = &file;
    onExec.attrs = &attrs;
    FutureResult* r = nullptr;
    std::atomic<bool> disposed{false};
    RunsOnFirstChange disposes;
    disposes.first = [&] {
        r = d->execute(obj.get(), &onExec, "echo", nullptr);
        // Let the exec-dir thread reach its report.
        if (waitFor([&] { return onExec.entered.load(); })) usleep(200000);
        Directory::dispose(d);
        disposed = true;
    };
    ASSERT_EQ(d->addListener(n.get(), &disposes, nullptr), 0);
    ASSERT_TRUE(waitFor([] { return localEntries() == 1; }));
    if (!returnsFromThread([&] { l->notifyDirectoryAdd(&file, &attrs, nullptr); })) {
        FAIL() << "the dispose from the callback did not return";
    }
    EXPECT_TRUE(disposed.load());
    EXPECT_EQ(disposes.calls.load(), 1) << "the listener was told after its directory's dispose returned";
    if (r) FutureResult::destroy(r);
}

// A listener listened again on its connection (its client asked before the answer came) replaces
// its entry there, so that each change goes to it once; another id, connection or provider keeps an
// entry of its own.
TEST_F(DirClientTest, ASecondListenOnOneConnectionReplacesTheFirst) {
    FakeLocal* a = addLocal("Hra");
    FakeLocal* b = addLocal("Hrb");
    Connection* c1 = Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY);
    Connection* c2 = Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    struct Listen {
        DirectorySPI* spi;
        Connection* c;
        int id;
    } listens[] = {{a, c1, 5}, {a, c1, 5}, {a, c1, 5}, {a, c1, 6}, {a, c2, 5}, {b, c1, 5}, {b, c1, 5}};
    DirNameEntry pattern("file");
    for (const Listen& l : listens) l.spi->attachListener(nullptr, l.c, nullptr, &pattern, l.id, false);
    auto entriesOf = [](const Listen& l) {
        CriticalSection cs(DirectorySPI::_dCb);
        int n = 0;
        for (auto* e = DirectorySPI::_dirListeners; e; e = e->next)
            n += e->connection == l.c && e->provider == l.spi && e->listenerId == l.id;
        return n;
    };
    auto all = [&] {
        int n = 0;
        for (const Listen& l : {listens[0], listens[3], listens[4], listens[5]}) n += entriesOf(l);
        return n;
    };
    // The attaches are linked on the exec-dir thread, in the order they were asked.
    ASSERT_TRUE(waitFor([&] { return entriesOf(listens[6]) >= 1; }));
    usleep(200000);
    for (const Listen& l : listens) EXPECT_EQ(entriesOf(l), 1) << l.id;
    EXPECT_EQ(all(), 4);
    DirectorySPI::closeListenersOnLost(c1);
    DirectorySPI::closeListenersOnLost(c2);
    EXPECT_EQ(all(), 0);
    Connection::destroy(c1);
    Connection::destroy(c2);
}

namespace {

// Entries of c in the listener table.
int linkedOn(const Connection* c) {
    CriticalSection cs(DirectorySPI::_dCb);
    int n = 0;
    for (auto* e = DirectorySPI::_dirListeners; e; e = e->next) n += e->connection == c;
    return n;
}

bool linkedAs(const Connection* c, int id) {
    CriticalSection cs(DirectorySPI::_dCb);
    for (auto* e = DirectorySPI::_dirListeners; e; e = e->next)
        if (e->connection == c && e->listenerId == id) return true;
    return false;
}

}  // namespace

// A remote listener's place comes back however its entry goes: replaced by a listen again, with its
// link, and at once for an entry attached after its link's listeners were closed (a request that was
// running as the link went), which before was linked and counted for good.
TEST_F(DirClientTest, ARemoteListenersPlaceComesBackOnEveryPath) {
    FakeLocal* a = addLocal("Hpl");
    Connection* c1 = Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY);
    Connection* c2 = Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY);
    ASSERT_TRUE(c1 && c2);
    Principal p("qa", "dom", "sig", 1);
    DirNameEntry pattern("file");
    const int before = DirectorySPI::countListeners();
    auto attach = [&](Connection* c, int id) {
        EXPECT_TRUE(DirectorySPI::mayAddListener(c, &p));
        a->attachListener(&p, c, nullptr, &pattern, id, false);
    };
    struct Step {
        const char* what;
        Connection* attachOn;  // or NULL
        int id;
        Connection* close;  // or NULL
        int onC1;
        int inAll;
    } steps[] = {
        {"", c1, 1, nullptr, 0, 0},
        {"", c1, 2, nullptr, 0, 0},
        {"three attached", c2, 1, nullptr, 2, 3},
        {"listened again", c1, 1, nullptr, 2, 3},
        {"link closed", nullptr, 0, c1, 0, 1},
        {"attached after its link's listeners closed", c1, 3, nullptr, 0, 1},
        {"the other link closed", nullptr, 0, c2, 0, 0},
    };
    // Rows without a name are checked with the next.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.attachOn) attach(s.attachOn, s.id);
        if (s.close) DirectorySPI::closeListenersOnLost(s.close);
        if (!*s.what) continue;
        EXPECT_TRUE(waitFor([&] { return DirectorySPI::countListeners() == before + s.inAll; }))
            << DirectorySPI::countListeners();
        usleep(100000);
        EXPECT_EQ(linkedOn(c1), s.onC1);
        EXPECT_EQ(DirectorySPI::countListeners(), before + s.inAll);
        int onLink = -1, ofUser = -1;
        DirectorySPI::countListeners(c1, &p, onLink, ofUser);
        EXPECT_EQ(onLink, s.onC1);
        EXPECT_EQ(ofUser, s.inAll);
    }
    Connection::destroy(c1);
    Connection::destroy(c2);
}

// When all listener places are held, a user holding less still gets one: the oldest entry of the
// user holding the most leaves the table. That user, below its share but holding the most, gets no
// more.
TEST_F(DirClientTest, AFullListenerTotalUnlinksTheOldestEntryOfTheUserHoldingTheMost) {
    FakeLocal* a = addLocal("Hfull");
    const int perLink = ListenerPlaces::kPerLink;
    Principal users[] = {Principal("qa", "dom", "sig", 1), Principal("qb", "dom", "sig", 2),
                         Principal("qc", "dom", "sig", 3)};
    std::vector<Connection*> links;
    DirNameEntry pattern("file");
    ASSERT_EQ(DirectorySPI::countListeners(), 0);
    // qa to its share, qb to the total's rest, on links of their own.
    const int fill[] = {ListenerPlaces::kPerUser, ListenerPlaces::kTotal - ListenerPlaces::kPerUser};
    for (int u = 0; u < 2; u++)
        for (int n = 0; n < fill[u]; n++) {
            if (n % perLink == 0) links.push_back(Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY));
            ASSERT_TRUE(DirectorySPI::mayAddListener(links.back(), &users[u])) << u << " " << n;
            a->attachListener(&users[u], links.back(), nullptr, &pattern, n % perLink + 1, false);
        }
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        for (Connection* c : links) n += linkedOn(c);
        return n == ListenerPlaces::kTotal;
    }));
    Connection* first = links[0];
    Connection* mine = Connection::create("127.0.0.1", "1", nullptr, nullptr, CT_DIRECTORY);
    links.push_back(mine);
    EXPECT_TRUE(linkedAs(first, 1));
    // qa at its share, whatever the link.
    EXPECT_FALSE(DirectorySPI::mayAddListener(mine, &users[0]));
    // Asking alone takes nothing (a provider may refuse the listener after): the entry attached does.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(DirectorySPI::mayAddListener(mine, &users[2]));
    EXPECT_TRUE(linkedAs(first, 1));
    EXPECT_EQ(DirectorySPI::countListeners(), ListenerPlaces::kTotal);
    a->attachListener(&users[2], mine, nullptr, &pattern, 1, false);
    EXPECT_TRUE(waitFor([&] { return linkedOn(mine) == 1; }));
    EXPECT_FALSE(linkedAs(first, 1));
    EXPECT_TRUE(linkedAs(first, 2));
    EXPECT_EQ(linkedOn(first), perLink - 1);
    EXPECT_EQ(DirectorySPI::countListeners(), ListenerPlaces::kTotal);
    // qa, one below its share, still holds the most: no room is made for it.
    EXPECT_FALSE(DirectorySPI::mayAddListener(mine, &users[0]));
    for (Connection* c : links) DirectorySPI::closeListenersOnLost(c);
    EXPECT_EQ(DirectorySPI::countListeners(), 0);
    for (Connection* c : links) Connection::destroy(c);
}

TEST_F(DirClientTest, PatternAttributesMatchEntryThenAttributes) {
    DirectorySPI::DirListenerEntry e{};
    DirNameEntry pattern("file", "owner", "root");
    e.pattern = &pattern;
    DirNameEntry own("file", "owner", "root");
    DirNameEntry bare("file");
    DirNameEntry otherOwner("file", "owner", "bob");
    Attributes rootAttrs;
    rootAttrs.setAttribute("owner", "root", 0);
    Attributes none;
    struct {
        const DirNameEntry* changed;
        const Attributes* attrs;
        bool match;
    } cases[] = {
        {&own, &none, true},
        {&bare, &rootAttrs, true},
        {&bare, &none, false},
        {&otherOwner, &rootAttrs, false},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectorySPI::matchingNotify(&e, c.changed, c.attrs), c.match);
    DirNameEntry anyFile("file");
    e.pattern = &anyFile;
    EXPECT_TRUE(DirectorySPI::matchingNotify(&e, &bare, &none));
    DirNameEntry dir("dir");
    EXPECT_FALSE(DirectorySPI::matchingNotify(&e, &dir, &none));
}

TEST_F(DirClientTest, ListenerOfUnresolvableNameIsNotKept) {
    Directory* d = client("acme");
    std::unique_ptr<DirName> n(nameOf("//domain:x=1/file:"));
    CountingListener l;
    EXPECT_EQ(d->addListener(n.get(), &l, nullptr), 6);
    EXPECT_FALSE(Directory::hasListenerId(ListenerEntry::_nextListenerId - 1));
}

// A script waiting for a directory call's answer holds up no other script of the process: the wait
// is a step a peer can stretch, so zem's lock is let go of for it.
TEST_F(DirClientTest, AScriptWaitingForADirectoryAnswerHoldsUpNoOtherScript) {
    Directory* d = client("acme");
    HoldingLocal* local = new HoldingLocal();
    Directory::addProvider(local, "Hloc", 0);
    locals.push_back(local);
    ZemDirectoryObject::install();
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/obj:"));
    ObjRef root(new VarSet());
    static_cast<VarSet*>(root.getTarget())->define("o", Any::newReference(new ZemDirectoryObject(d, n.get())));
    std::atomic<bool> called{true};
    std::thread caller([&] { called = runScript("var v = o.held();", &root); });
    bool reached = waitFor([&] { return local->held.load() != nullptr || !called.load(); });
    EXPECT_TRUE(reached);
    std::atomic<bool> other{false};
    std::thread another([&] {
        ObjRef root2(new VarSet());
        other = runScript("var x = 1;", &root2);
    });
    bool ranMeanwhile = waitFor([&] { return other.load(); });
    local->finish();
    another.join();
    caller.join();
    EXPECT_TRUE(ranMeanwhile);
    EXPECT_TRUE(called.load());
    HeapHold hold(root.getTarget());
    Any* v = static_cast<VarSet*>(root.getTarget())->get("v");
    EXPECT_TRUE(v && v->getType() == ANY_INT32 && v->getInt32() == 3);
}

// An answer is the script's alone: the map a provider answered is handed over, not shared with the
// execute's result, which the exec thread frees without zem's lock. A script that stores the answer
// or stores into it has it tracked for rings; were the result still to hold it, its last count
// would go on the exec thread, off the lock, while another thread collects.
TEST_F(DirClientTest, AnAnswerIsHandedToTheScriptAndNeverFreedOffZemsLock) {
    Directory* d = client("acme");
    MapLocal* local = new MapLocal();
    Directory::addProvider(local, "Hloc", 0);
    locals.push_back(local);
    ZemDirectoryObject::install();
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/obj:"));
    ObjRef root(new VarSet());
    static_cast<VarSet*>(root.getTarget())->define("o", Any::newReference(new ZemDirectoryObject(d, n.get())));
    const char* scripts[] = {
        "var r = o.map(); var k = {}; k.r = r; r.x = {}; r = null; k = null;",
        "var r = o.map(); r.self = r; r = null;",
        "var r = o.map(); var a = [r]; r.a = a; r.inner.back = r; a = null; r = null;",
        "var r = o.map(); var i = r.inner; i.up = r; r = null; i = {};",
    };
    zemCollectAll();
    size_t before = zemTrackedHolders();
    int futures = FutureResult::_futureResults.load();
    for (const char* text : scripts) {
        for (int i = 0; i < 20; i++) ASSERT_TRUE(runScript(text, &root)) << text;
        // The exec thread deletes the results in its own time.
        EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults.load() <= futures; })) << text;
        zemCollectAll();
        EXPECT_EQ(zemTrackedHolders(), before) << text;
    }
}

// The latch of an execute's resolve that the execute gave up: a reply that came unread is freed
// with it, and one that comes while the coms thread has still to delete it finds it settled.
TEST(AsyncResolveLatch, AGivenUpResolveFreesAReplyThatCameAndTakesNoneLater) {
    startComsThread();
    AsyncResolveHelper h(424242);
    h.getDelayedEvent()->setValue(new DirectoryObject("came-unread", nullptr));
    h.clear();
    long long id = h.getDelayedEvent()->id;
    h.clear();
    DelayedEvent* late = DelayedEvent::lockById(id);
    if (late) {
        EXPECT_TRUE(late->done) << "a late reply would set a value nobody frees";
        late->release();
    }
}

// What a directory call is given is the call's own: a script that shares the map with another root
// (a host's long-lived map) writes into it while the exec thread and the provider read what they
// were given, and a provider may keep it. Each write replaces and frees an entry's value.
TEST_F(DirClientTest, ACallsArgumentsAreItsOwnWhileScriptsWriteTheMapTheyCameFrom) {
    Directory* d = client("acme");
    ReadingLocal* local = new ReadingLocal();
    Directory::addProvider(local, "Hloc", 0);
    locals.push_back(local);
    ZemDirectoryObject::install();
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/obj:"));
    Attributes* shared = new Attributes();
    for (int i = 0; i < 20; i++) shared->setAttribute(("k" + std::to_string(i)).c_str(), "start");
    Any state;
    state.takeFrom(*std::unique_ptr<Any>(Any::newReference(shared)));
    ObjRef reader(new VarSet());
    static_cast<VarSet*>(reader.getTarget())->define("o", Any::newReference(new ZemDirectoryObject(d, n.get())));
    static_cast<VarSet*>(reader.getTarget())->define("s", new Any(state));
    ObjRef writer(new VarSet());
    static_cast<VarSet*>(writer.getTarget())->define("s", new Any(state));
    std::atomic<bool> reading{true};
    std::atomic<bool> read{false};
    std::thread caller([&] {
        read = runScript("var n = 0; for (var i = 0; i < 100; i++) n += o.read(s);", &reader);
        reading = false;
    });
    int writes = 0;
    while (reading.load() || writes < 5) {
        ASSERT_TRUE(runScript("for (var i = 0; i < 200; i++) { s.x = 'v' + i; s['k' + (i % 20)] = 'w' + i; }",
                              &writer));
        writes++;
    }
    caller.join();
    EXPECT_TRUE(read.load());
    // The provider's kept copy still reads whole after the scripts wrote on.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(runScript("for (var i = 0; i < 50; i++) s['k' + (i % 20)] = 'z' + i; o.read(s);", &reader));
    HeapHold hold(reader.getTarget());
    Any* n2 = static_cast<VarSet*>(reader.getTarget())->get("n");
    EXPECT_TRUE(n2 && n2->getType() == ANY_INT32 && n2->getInt32() == 100);
    state.clear();
}

// What a provider kept of a call's arguments reads as it was when the call was made, whatever the
// script writes into the map or array it passed, or into what they hold, after the call.
TEST_F(DirClientTest, WhatAProviderKeptOfACallIsNeverWrittenByTheScriptAfter) {
    Directory* d = client("acme");
    ReadingLocal* local = new ReadingLocal();
    Directory::addProvider(local, "Hloc", 0);
    locals.push_back(local);
    ZemDirectoryObject::install();
    std::unique_ptr<DirName> n(nameOf("//host:id=loc/obj:"));
    ObjRef root(new VarSet());
    static_cast<VarSet*>(root.getTarget())->define("o", Any::newReference(new ZemDirectoryObject(d, n.get())));
    const char* scripts[] = {
        "var m = {'a': 1}; o.keep(m); m.a = 2; var same = o.keep(null);",
        "var m = {'a': 1}; o.keep(m); m.b = 'x'; var same = o.keep(null);",
        "var m = {'a': 1}; var n = {'m': m}; o.keep(n); m.a = 'y'; var same = o.keep(null);",
        "var i = {'n': 1}; var m = {'i': i, 'j': i}; o.keep(m); i.n = 2; m.j.z = 3; var same = o.keep(null);",
        "var l = [1, 2]; var m = {'l': l}; o.keep(m); l[0] = 5; l[1] = {}; var same = o.keep(null);",
    };
    for (const char* text : scripts) {
        ASSERT_TRUE(runScript(text, &root)) << text;
        HeapHold hold(root.getTarget());
        Any* same = static_cast<VarSet*>(root.getTarget())->get("same");
        EXPECT_TRUE(same && same->getType() == ANY_INT32 && same->getInt32() == 1) << text;
    }
}
