// The helper pipe protocol in one process: frames, the helper's request loop over a test provider,
// and the daemon-side relays of a NativeHelper whose helper end the test plays or serves.
#include "server/nativespi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"
#include "runtime/unix_creds.h"
#include "server/alertmgr.h"
#include "server/domctxt.h"
#include "server/lengthy.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// Reads one whole frame (blocking): the message positioned at its first payload item, or NULL.
std::unique_ptr<Message> readFrame(int fd, uint32_t* announced = nullptr) {
    // The count is taken as the host's own integer, with no ntohl, because both ends of the pipe
    // are on one machine. A pipe may hand over fewer bytes than asked for, so both loops go on
    // from where the last read stopped. End of file or an error at any point gives null.
    uint32_t n = 0;
    size_t got = 0;
    while (got < 4) {
        ssize_t r = read(fd, (char*)&n + got, 4 - got);
        if (r <= 0) return nullptr;
        got += (size_t)r;
    }
    if (announced) *announced = n;
    std::vector<unsigned char> body(n);
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, body.data() + got, n - got);
        if (r <= 0) return nullptr;
        got += (size_t)r;
    }
    // read takes len by reference and is expected to bring it down to 0. A frame whose count
    // covers more bytes than the message uses is therefore turned into null, just like one that
    // cannot be parsed.
    std::unique_ptr<Message> m(new Message());
    size_t len = n;
    if (m->read(body.data(), len) != 1 || len != 0) return nullptr;
    return m;
}

// The function must return void for ASSERT_EQ to compile. A failed assertion leaves only this
// function; the calling test goes on.
void writeRaw(int fd, const void* p, size_t n) { ASSERT_EQ(write(fd, p, n), (ssize_t)n); }

// A provider that records what it was asked and answers by the operation name.
class RecordingSPI : public DirectorySPI {
public:
    // The name attribute selects the outcome. "missing" returns 7 and leaves out alone; any other
    // name becomes the object's id, so a caller can tell which request it got an answer to. An
    // entry without a name, or no entry at all, gives the id "x".
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* e,
                DirectoryObject*& out) override {
        const char* name = e ? e->getStringAttributeValue("name") : nullptr;
        if (name && strcmp(name, "missing") == 0) return 7;
        out = new DirectoryObject(getDomainGuid(), new Any(name ? name : "x"));
        return 0;
    }
    // The count attribute is text: "3" appends three entries named "0", "1" and "2", each with its
    // own attributes and ACL. Without the attribute nothing is appended, which is how the tests
    // get an empty but successful search.
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, const DirNameEntry* e,
               char*, DirectoryEnumeration* out) override {
        const char* count = e ? e->getStringAttributeValue("count") : nullptr;
        int n = count ? atoi(count) : 0;
        for (int i = 0; i < n; i++) {
            Attributes* a = new Attributes();
            a->setAttribute("index", i);
            out->append(new DirNameEntry("thing", "name", std::to_string(i).c_str()), a,
                        AclFactory::createUNIXAcl("root", "wheel", 0644));
        }
        return 0;
    }
    // "refuse" fails with 43 and "pending" succeeds without completing the result, so the two
    // outcomes, error code and completion, can be tested apart. "echo" completes with its first
    // argument as the value, and any other operation completes without one.
    int execute(const Principal*, DirectoryObject*, const char* op, Any** args, FutureResult* r) override {
        sawArgs = args != nullptr;
        argCount = 0;
        while (args && args[argCount]) argCount++;
        if (strcmp(op, "refuse") == 0) return 43;
        if (strcmp(op, "pending") == 0) return 0;
        if (strcmp(op, "echo") == 0) {
            // Answers out of order: later callers may overtake earlier ones.
            int v = args && args[0] ? args[0]->getInt32() : -1;
            // The delay scatters the answers: argument 1 sleeps 7919 % 50 = 19 ms, 2 sleeps 38 ms
            // and 3 sleeps 7 ms, so a call with 3 can finish before one with 1 that started
            // earlier.
            usleep((useconds_t)((v * 7919) % 50) * 1000);
            r->value = new Any(v);
        }
        r->makeComplete();
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*& out) override {
        out = new Attributes();
        out->setAttribute("kind", "native");
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject*, Acl*& out) override {
        out = AclFactory::createUNIXAcl("root", "wheel", 0640);
        return 0;
    }
    int list(const Principal*, DirectoryObject*, ClassEnumeration* out) override {
        out->append("alpha");
        out->append("beta");
        return 0;
    }
    // Both are written on the helper loop's thread and read by the test, hence atomic. The
    // starting -1 tells an operation that never ran from one that ran with no arguments, which
    // leaves 0.
    std::atomic<bool> sawArgs{false};
    std::atomic<int> argCount{-1};
};

// Index 0 is the read end and 1 the write end, as pipe() fills them. An end that is closed early
// or handed to a NativeHelper must be set to -1 here, or the destructor would close that number a
// second time, perhaps after it was reused for something else.
struct Pipes {
    int request[2] = {-1, -1};
    int reply[2] = {-1, -1};
    Pipes() {
        EXPECT_EQ(pipe(request), 0);
        EXPECT_EQ(pipe(reply), 0);
    }
    ~Pipes() {
        for (int fd : {request[0], request[1], reply[0], reply[1]})
            if (fd >= 0) close(fd);
    }
};

// Marks every helper closing and long unused, and runs clean-up until the list is empty.
void drainHelpers() {
    // One pass is not enough in general, since cleanup marks a helper in one run and deletes it in
    // a later one. An hour without use is far past the idle limit of about a minute. Setting
    // useCount to 0 drops the use a new helper starts with, which makeHelper's tests do not
    // release.
    for (int i = 0; i < 3; i++) {
        {
            CriticalSection cs(NativeSPI::_nhList);
            for (NativeHelper* h = NativeSPI::_nativeHelpers; h; h = h->next) {
                h->closing = true;
                h->useCount = 0;
                h->lastUseMs = qib_monotonic_ms() - 3600 * 1000;
            }
        }
        NativeSPI::cleanup();
    }
}

class NativePipe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With the signal ignored, a write to a pipe without a reader returns an error instead of
        // ending the whole test process. FailedWriteMarksTheHelperDead depends on this.
        signal(SIGPIPE, SIG_IGN);
        // User look-ups run in the credential helper stand-in.
        snprintf(commandPath, sizeof commandPath, "%s", QIB_TESTCRED_PATH);
        Directory::init();
        DirProtocol::registerXlators();
        // The services whose native identities the daemon acts as; set once per process.
        static bool authSet = false;
        if (!authSet) Qibrane::instance()->setAuth((char*)"U-local,G-admins");
        authSet = true;
    }
    void TearDown() override {
        // Some tests shrink the waits with a factor of 0.01. It is process-wide, so it goes back
        // to 1 here for whichever test runs next.
        _qibTimeFactor = 1;
        drainHelpers();
    }
    Principal principal{"1`u@d/u`u@qib/u`u@U-local/u,", "d", "c2ln", 1};
    DirectoryObject target{"Gtarget", new Any("t")};
};

// ---------------------------------------------------------------- frames

TEST_F(NativePipe, FramesCarryTheLengthInHostOrderThenTheHeaderWithoutItsRecordByte) {
    Pipes p;
    std::unique_ptr<Message> m(DirProtocol::errorReply(M_ERROR_REPLY, 0x0102030405060708LL, 14));
    ASSERT_EQ(NativeHelper::reply(p.reply[1], m.get()), 0);
    // The read loop below ends only at end of file, which comes once the last write end is closed.
    // The -1 keeps the destructor from closing it again.
    close(p.reply[1]);
    p.reply[1] = -1;
    std::vector<unsigned char> bytes;
    unsigned char buf[256];
    for (ssize_t n; (n = read(p.reply[0], buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    ASSERT_GE(bytes.size(), 12u);
    uint32_t n;
    memcpy(&n, bytes.data(), 4);
    // The leading count covers everything after itself: 4 bytes of length, 4 of type and the
    // payload. The header's own length covers the payload alone, which is why it must equal n - 8.
    // Unlike the count, the two header fields are in network order.
    EXPECT_EQ(n, bytes.size() - 4);
    uint32_t len, type;
    memcpy(&len, bytes.data() + 4, 4);
    memcpy(&type, bytes.data() + 8, 4);
    EXPECT_EQ(ntohl(len), n - 8);
    EXPECT_EQ(ntohl(type), (uint32_t)M_ERROR_REPLY);
    // The payload is the message's own, byte for byte.
    MesgBuffer* b = m->frameForSend();
    std::vector<unsigned char> want;
    // In memory the header takes 9 bytes: the record byte, the length and the type. It sits in the
    // first buffer only, so skip falls to 0 for the rest of the chain. On the pipe the payload
    // starts at offset 12, after the count and the 8 header bytes that are sent.
    for (size_t skip = 9; b; b = b->next, skip = 0)
        want.insert(want.end(), b->data + skip, b->data + b->used);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 12, bytes.end()), want);
}

// ---------------------------------------------------------------- the helper's loop

class HelperLoop : public NativePipe {
protected:
    void SetUp() override {
        // The real request loop runs on its own thread over the helper's two ends, while the test
        // keeps the write end for requests and the read end for replies. Its return value lands in
        // _exit and is meaningful only after the thread was joined.
        _server = std::thread([this] { _exit = NativeHelper::serve(&spi, p.request[0], p.reply[1]); });
    }
    void TearDown() override {
        // The loop leaves its blocking read when the request pipe reaches end of file, so the
        // close has to come before the join, which would otherwise wait forever. After stop() both
        // steps are skipped.
        if (p.request[1] >= 0) close(p.request[1]);
        p.request[1] = -1;
        if (_server.joinable()) _server.join();
        NativePipe::TearDown();
    }
    // Takes ownership of the message. NativeHelper::reply writes one frame to whatever descriptor
    // it is given, so it serves for requests as well.
    void send(Message* m) {
        EXPECT_EQ(NativeHelper::reply(p.request[1], m), 0);
        delete m;
    }
    // The next reply with its request id read.
    std::unique_ptr<Message> next(long long* id) {
        // Blocks until a frame arrives. The request id is the first payload item, so it has to be
        // read here before a test reads anything else. With a null id the message stays positioned
        // at the id.
        std::unique_ptr<Message> m = readFrame(p.reply[0]);
        if (m && id) {
            EXPECT_EQ(m->readInt64(*id), 0);
        }
        return m;
    }
    void stop() {
        close(p.request[1]);
        p.request[1] = -1;
        _server.join();
    }

    // The loop's thread uses the provider and the pipes directly. They may be destroyed only after
    // the join in TearDown or stop().
    RecordingSPI spi;
    Pipes p;
    std::thread _server;
    std::atomic<int> _exit{-1};
};

// All the cases go through one running loop, so the test also shows that a refused request does
// not end it. The unknown type 99 is built with errorReply because that puts the id first, where
// the loop looks for it.
TEST_F(HelperLoop, RequestsWithoutHandlerGetError14WithTheirId) {
    struct Case {
        const char* what;
        Message* request;
        long long id;
    } cases[] = {
        {"open listener",
         DirProtocol::openListener(M_OPEN_LISTENER, nullptr, 77, &principal, &target, nullptr), 77},
        {"read remote file", DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, 78, &principal, &target),
         78},
        {"type beyond the table", DirProtocol::errorReply(99, 79, 0), 79},
    };
    for (Case& c : cases) {
        send(c.request);
        long long id = 0;
        std::unique_ptr<Message> r = next(&id);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(r->type, M_ERROR_REPLY) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        int code = 0;
        EXPECT_EQ(r->readInt32(code), 0);
        EXPECT_EQ(code, 14) << c.what;
    }
}

// The id comes before the part that cannot be decoded, so the loop can still name request 31 in
// its error reply. Without that id the daemon could not match the error to a waiting call.
TEST_F(HelperLoop, UndecodableRequestGets14) {
    Message* m = new Message(M_RESOLVE);
    m->writeInt64(31);
    m->writeString("not a principal");
    send(m);
    long long id = 0;
    std::unique_ptr<Message> r = next(&id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, M_ERROR_REPLY);
    EXPECT_EQ(id, 31);
}

TEST_F(HelperLoop, EmptySearchIsTheIdAndFalse) {
    // The entry has no count attribute, so the provider appends nothing and still returns success.
    DirNameEntry e("thing");
    send(DirProtocol::search(M_SEARCH, nullptr, 41, &principal, &target, &e, nullptr));
    long long id = 0;
    std::unique_ptr<Message> r = next(&id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, M_SEARCH_REPLY);
    EXPECT_EQ(id, 41);
    // It starts as true so that a read which fails to set it cannot pass for the closing false.
    bool more = true;
    EXPECT_EQ(r->readBool(more), 0);
    EXPECT_FALSE(more);
    int extra = 0;
    EXPECT_NE(r->readInt32(extra), 0) << "nothing after the closing false";
}

// A null argument list arrives at the provider as a real array holding just the null terminator:
// sawArgs is true and the count is 0. A provider behind the pipe therefore sees no difference
// between null and empty.
TEST_F(HelperLoop, ExecuteWithoutArgumentsGetsOnlyTheTerminator) {
    send(DirProtocol::execute(nullptr, 51, &principal, &target, "plain", nullptr));
    long long id = 0;
    std::unique_ptr<Message> r = next(&id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, M_EXECUTE_REPLY);
    EXPECT_EQ(id, 51);
    EXPECT_TRUE(spi.sawArgs.load());
    EXPECT_EQ(spi.argCount.load(), 0);
}

TEST_F(HelperLoop, ProviderErrorsAndSetUpMessages) {
    // The set-up messages get no reply: the next reply is the request after them.
    send(DirProtocol::proxyRegister("Gdaemon-side"));
    send(DirProtocol::setSecData("", 0, "", 0));
    send(DirProtocol::execute(nullptr, 61, &principal, &target, "refuse", nullptr));
    long long id = 0;
    std::unique_ptr<Message> r = next(&id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, M_ERROR_REPLY);
    EXPECT_EQ(id, 61);
    int code = 0;
    EXPECT_EQ(r->readInt32(code), 0);
    EXPECT_EQ(code, 43);
    // The guid was sent two messages before the request. Once that request has been answered the
    // guid must be in place, so it can be checked here without further waiting.
    EXPECT_STREQ(spi.getDomainGuid(), "Gdaemon-side");
    EXPECT_EQ(Qibrane::instance()->agentKey(), nullptr);
}

TEST_F(HelperLoop, EndsWith0WhenTheRequestPipeClosesAnd1OnAnImpossibleLength) {
    stop();
    EXPECT_EQ(_exit.load(), 0);

    // The first loop has been joined by now, so the provider can serve a second one on fresh
    // pipes. This one gets a count of 3, too small for the 8 header bytes, and must return on the
    // count alone: the pipe stays open, so waiting for more would hang the join.
    Pipes q;
    std::atomic<int> code{-1};
    std::thread t([&] { code = NativeHelper::serve(&spi, q.request[0], q.reply[1]); });
    uint32_t tiny = 3;
    writeRaw(q.request[1], &tiny, 4);
    t.join();
    EXPECT_EQ(code.load(), 1);
}

// ---------------------------------------------------------------- daemon-side relays

// A NativeHelper whose helper end is served by the helper loop in a thread, or played by the test.
class Relays : public NativePipe {
protected:
    // The helper takes over the daemon's two ends, which become -1 in p, while the other two stay
    // with p for the loop or the test. The pid is 0 as no process stands behind it. Once listed,
    // the helper is deleted by drainHelpers and not by the test that made it.
    NativeHelper* makeHelper(Pipes& p, bool serve) {
        NativeHelper* h = new NativeHelper("/start", "u", "U-local", 0, p.request[1], p.reply[0]);
        p.request[1] = p.reply[0] = -1;
        NativeSPI::addHelper(h);
        if (serve) {
            // The descriptors are copied before the thread starts, so the loop does not read p
            // while the test may be changing it.
            int in = p.request[0], out = p.reply[1];
            _server = std::thread([this, in, out] { NativeHelper::serve(&spi, in, out); });
        }
        return h;
    }
    void TearDown() override {
        // The order matters: deleting the helper closes the write end of the request pipe, and
        // only then can the join below return.
        drainHelpers();
        // The helper's delete closed the request pipe: the loop ends.
        if (_server.joinable()) _server.join();
        NativePipe::TearDown();
    }
    RecordingSPI spi;
    // Outlives the helper loop's thread, which TearDown joins.
    Pipes p;
    std::thread _server;
};

TEST_F(Relays, EveryOperationDecodesItsReply) {
    NativeHelper* h = makeHelper(p, true);

    DirNameEntry named("thing", "name", "n1");
    DirectoryObject* o = nullptr;
    EXPECT_EQ(h->resolve(nullptr, &principal, &target, &named, o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->objectId->getText(), "n1");
    delete o;
    DirNameEntry missing("thing", "name", "missing");
    // The pointer still holds the deleted object's address when it is passed in. Finding null
    // afterwards proves that a failed resolve clears it, so callers are not left with a stale
    // pointer.
    EXPECT_EQ(h->resolve(nullptr, &principal, &target, &missing, o), 7);
    EXPECT_EQ(o, nullptr);

    DirNameEntry three("thing", "count", "3");
    DirectoryEnumeration found;
    EXPECT_EQ(h->search(nullptr, &principal, nullptr, &target, &three, nullptr, &found), 0);
    EXPECT_EQ(found.getCount(), 3);

    Attributes* a = nullptr;
    EXPECT_EQ(h->getAttributes(&principal, &target, a), 0);
    ASSERT_NE(a, nullptr);
    delete a;
    Acl* acl = nullptr;
    EXPECT_EQ(h->getAcl(&principal, &target, acl), 0);
    EXPECT_NE(acl, nullptr);
    delete acl;
    ClassEnumeration classes;
    // An entry put in beforehand shows that the relay appends the received classes to the
    // enumeration and does not replace its contents.
    classes.append("first");
    EXPECT_EQ(h->list(&principal, &target, &classes), 0);
    std::vector<std::string> names;
    while (classes.next()) names.push_back(classes.getClass());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "alpha", "beta"}));
}

// Success of the call and completion of the result are separate. Both calls return 0, but only the
// first result is complete, so a caller must check the flag and not just the return code.
TEST_F(Relays, IncompleteFutureStaysIncomplete) {
    NativeHelper* h = makeHelper(p, true);
    FutureResult* done = new FutureResult(nullptr);
    EXPECT_EQ(h->execute(&principal, &target, "plain", nullptr, done), 0);
    EXPECT_TRUE(done->complete);
    FutureResult* pending = new FutureResult(nullptr);
    EXPECT_EQ(h->execute(&principal, &target, "pending", nullptr, pending), 0);
    EXPECT_FALSE(pending->complete);
    FutureResult::destroy(done);
    FutureResult::destroy(pending);
}

// Twelve callers share one helper and one pair of pipes. Each sends its own index and must get
// that index back, so a reply matched by order of arrival instead of by id would show up as a
// wrong value. A slot left at -1 means the call failed.
TEST_F(Relays, ConcurrentRelaysEachGetTheirOwnReply) {
    NativeHelper* h = makeHelper(p, true);
    const int kThreads = 12;
    std::vector<int> got(kThreads, -1);
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Each thread writes only its own slot, so got needs no lock.
        ts.emplace_back([&, i] {
            Any arg(i);
            Any* args[] = {&arg, nullptr};
            FutureResult* r = new FutureResult(nullptr);
            if (h->execute(&principal, &target, "echo", args, r) == 0 && r->value)
                got[i] = r->value->getInt32();
            FutureResult::destroy(r);
        });
    }
    for (std::thread& t : ts) t.join();
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(got[i], i);
}

TEST_F(Relays, ForeignIdTouchesNoWaiter) {
    LogCapture cap;
    int in = p.request[0], out = p.reply[1];
    NativeHelper* h = makeHelper(p, false);
    std::atomic<int> rc{-1};
    Attributes* a = nullptr;
    std::thread caller([&] { rc = h->getAttributes(&principal, &target, a); });
    // The test plays the helper and reads the request to learn its id. Reading it also proves that
    // the call is under way before any reply is written.
    std::unique_ptr<Message> req = readFrame(in);
    ASSERT_NE(req, nullptr);
    long long id = 0;
    ASSERT_EQ(req->readInt64(id), 0);

    Attributes wrong, right;
    wrong.setAttribute("who", "stranger");
    right.setAttribute("who", "mine");
    std::unique_ptr<Message> foreign(DirProtocol::attributesReply(id + 1000, &wrong));
    ASSERT_EQ(NativeHelper::reply(out, foreign.get()), 0);
    usleep(100000);
    EXPECT_EQ(rc.load(), -1) << "a reply for another id must not end the call";
    std::unique_ptr<Message> mine(DirProtocol::attributesReply(id, &right));
    ASSERT_EQ(NativeHelper::reply(out, mine.get()), 0);
    caller.join();
    EXPECT_EQ(rc.load(), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getStringAttribute("who"), "mine");
    delete a;
    // A reply nobody waits for is logged and dropped. It was a well-formed frame, so the pipe is
    // still in step and the helper stays usable.
    EXPECT_FALSE(h->isDead());
    EXPECT_TRUE(cap.contains("matches no request")) << cap.text();
}

TEST_F(Relays, TimeoutGives14AndALateReplyIsDropped) {
    LogCapture cap;
    // The factor must be set before the call so that the wait for the reply is short.
    _qibTimeFactor = 0.01;
    int in = p.request[0], out = p.reply[1];
    NativeHelper* h = makeHelper(p, false);
    long long t0 = qib_monotonic_ms();
    Attributes* a = nullptr;
    EXPECT_EQ(h->getAttributes(&principal, &target, a), 14);
    EXPECT_LT(qib_monotonic_ms() - t0, 5000);
    EXPECT_TRUE(cap.contains("exchanged failed -- timeout"));
    // The request was written whole and has stayed in the pipe, so its id can still be read after
    // the caller gave up. Answering it now gives the daemon side a valid reply without a waiter.
    std::unique_ptr<Message> req = readFrame(in);
    ASSERT_NE(req, nullptr);
    long long id = 0;
    ASSERT_EQ(req->readInt64(id), 0);
    Attributes late;
    std::unique_ptr<Message> reply(DirProtocol::attributesReply(id, &late));
    ASSERT_EQ(NativeHelper::reply(out, reply.get()), 0);
    // The late reply is handled on another thread, so the log is polled for up to 100 times 20 ms,
    // about two seconds.
    for (int i = 0; i < 100 && !cap.contains("matches no request"); i++) usleep(20000);
    EXPECT_TRUE(cap.contains("matches no request"));
    EXPECT_FALSE(h->isDead());
}

// A broken pipe or a frame that cannot be right marks the helper dead and ends the waiting call
// with 14 at once.
TEST_F(Relays, BrokenPipesAndBadFramesMarkTheHelperDead) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;  // written on the reply pipe; empty: close it
    };
    // Builds the count in host order, the header's length and type in network order, then body
    // zero bytes. In a sound frame headerLen is n - 8 and equals body.
    auto frame = [](uint32_t n, uint32_t headerLen, uint32_t type, size_t body) {
        std::vector<unsigned char> b(4 + 8 + body, 0);
        memcpy(b.data(), &n, 4);
        uint32_t l = htonl(headerLen), t = htonl(type);
        memcpy(b.data() + 4, &l, 4);
        memcpy(b.data() + 8, &t, 4);
        return b;
    };
    // A count of 3 cannot hold the header. A count of 12 leaves 4 payload bytes where the header
    // claims 100, and 18 leaves 10 where it claims 2. In the last case the two lengths agree, as
    // they differ by exactly 8, so only the size itself can be the reason to refuse it, and that
    // before waiting for the body.
    std::vector<Case> cases = {
        {"end of file", {}},
        {"length below the header", frame(3, 0, 9, 0)},
        {"header longer than the frame", frame(8 + 4, 100, 9, 4)},
        {"header shorter than the frame", frame(8 + 10, 2, 9, 10)},
        {"beyond the codec's limit", frame(0x7ffffff0u, 0x7fffffe8u, 9, 0)},
    };
    for (Case& c : cases) {
        // Each case needs new pipes and a new helper, because a helper once marked dead stays so.
        // This p hides the fixture's.
        Pipes p;
        int out = p.reply[1];
        NativeHelper* h = makeHelper(p, false);
        std::atomic<int> rc{-1};
        long long t0 = qib_monotonic_ms();
        Attributes* a = nullptr;
        std::thread caller([&] { rc = h->getAttributes(&principal, &target, a); });
        // Gives the caller time to send its request and start waiting, so that the break hits a
        // call in progress and not one that has yet to begin.
        usleep(50000);
        if (c.bytes.empty()) {
            close(out);
            p.reply[1] = -1;
        } else {
            writeRaw(out, c.bytes.data(), c.bytes.size());
        }
        caller.join();
        EXPECT_EQ(rc.load(), 14) << c.what;
        EXPECT_LT(qib_monotonic_ms() - t0, 10000) << c.what;
        EXPECT_TRUE(h->isDead()) << c.what;
        drainHelpers();
    }
}

TEST_F(Relays, FailedWriteMarksTheHelperDead) {
    // With the only read end gone before the call, the write of the request itself fails. The
    // caller must learn this at once and not sit out the wait for a reply that cannot come.
    close(p.request[0]);
    p.request[0] = -1;
    NativeHelper* h = makeHelper(p, false);
    long long t0 = qib_monotonic_ms();
    Attributes* a = nullptr;
    EXPECT_EQ(h->getAttributes(&principal, &target, a), 14);
    EXPECT_LT(qib_monotonic_ms() - t0, 5000);
    EXPECT_TRUE(h->isDead());
    // Later calls fail at once as well.
    EXPECT_EQ(h->getAttributes(&principal, &target, a), 14);
}

// A helper that reads nothing cannot hold a caller longer than the wait for its reply.
TEST_F(Relays, WriteToAHelperThatReadsNothingEndsWithTheWait) {
    _qibTimeFactor = 0.01;
    NativeHelper* h = makeHelper(p, false);
    // 300 KiB is more than a pipe holds by default, and its read end stays open without being
    // read, so the write stalls instead of failing. The helper is dead afterwards, unlike after a
    // plain reply timeout: a frame cut off midway leaves the stream out of step for whatever would
    // follow.
    std::string big(300 * 1024, 'x');
    Any arg(big.c_str());
    Any* args[] = {&arg, nullptr};
    FutureResult* r = new FutureResult(nullptr);
    long long t0 = qib_monotonic_ms();
    EXPECT_EQ(h->execute(&principal, &target, "echo", args, r), 14);
    EXPECT_LT(qib_monotonic_ms() - t0, 5000);
    EXPECT_TRUE(h->isDead());
    FutureResult::destroy(r);
}

// eventQueued runs on a thread other than the test's, so the list is guarded by the mutex. It
// keeps a copy of the text and not the event pointer.
class EventCatcher : public QibEventWatcher {
public:
    void eventQueued(QibEvent* e) override {
        std::lock_guard<std::mutex> g(m);
        domains.push_back(e->domain ? e->domain : "");
    }
    std::mutex m;
    std::vector<std::string> domains;
};

TEST_F(Relays, EventsFromTheHelperGoToTheDomainContexts) {
    EventCatcher catcher;
    DomainContext::setEventWatcher(&catcher);
    int out = p.reply[1];
    makeHelper(p, false);
    QibEvent e("native.example", "asset-1", "nativeEvent");
    std::unique_ptr<Message> m(DirProtocol::eventDispatch(&e));
    ASSERT_EQ(NativeHelper::reply(out, m.get()), 0);
    bool seen = false;
    for (int i = 0; i < 250 && !seen; i++) {
        usleep(20000);
        std::lock_guard<std::mutex> g(catcher.m);
        seen = !catcher.domains.empty();
    }
    // The watcher lives on this test's stack and the pointer to it is process-wide. It is
    // withdrawn before the ASSERT below, which may leave the test early.
    DomainContext::setEventWatcher(nullptr);
    ASSERT_TRUE(seen);
    EXPECT_EQ(catcher.domains[0], "native.example");
}

// Sees the class of every event routed to the contexts.
class ClassCatcher : public QibEventWatcher {
public:
    void eventQueued(QibEvent* e) override {
        std::lock_guard<std::mutex> g(m);
        classes.push_back(e->eventClass ? e->eventClass : "");
    }
    bool saw(const std::string& c) {
        std::lock_guard<std::mutex> g(m);
        return std::find(classes.begin(), classes.end(), c) != classes.end();
    }
    std::mutex m;
    std::vector<std::string> classes;
};

// One event of the class from a helper's end of the reply pipe; the marker is not important, so
// that once it was routed everything sent before it was too.
int sendEvent(int fd, const char* eventClass, size_t descriptionBytes = 0, bool important = true) {
    QibEvent e("native.cap", "asset-c", eventClass);
    // An event that is not important gets through even when the helper's share is full. That is
    // what lets the markers arrive after a flood.
    e.important = important;
    if (descriptionBytes) e.description = strdup(std::string(descriptionBytes, 'd').c_str());
    std::unique_ptr<Message> m(DirProtocol::eventDispatch(&e));
    return NativeHelper::reply(fd, m.get());
}

TEST_F(Relays, AHelpersEventsAwaitingAcknowledgementAreCappedByCountAndBytes) {
    LogCapture cap;
    ClassCatcher catcher;
    DomainContext::setEventWatcher(&catcher);
    // This is the domain and asset that sendEvent uses, so the events from both helpers below
    // queue in this manager.
    QibraneAlertManager* mgr = DomainContext::findOrCreate("native.cap", "asset-c")->getAlertManager();
    int out = p.reply[1];
    makeHelper(p, false);
    const int limit = QibraneAlertManager::kHelperEvents;
    // Five more than the share are sent and the five are refused. The count is checked only once
    // the marker has been seen, because the frames are handled on another thread.
    for (int i = 0; i < limit + 5; i++) ASSERT_EQ(sendEvent(out, "flood"), 0);
    ASSERT_EQ(sendEvent(out, "marker-1", 0, false), 0);
    ASSERT_TRUE(waitFor([&] { return catcher.saw("marker-1"); }, 60000));
    EXPECT_EQ(mgr->queuedEventCount("flood"), limit);
    EXPECT_TRUE(cap.contains("event from helper /start-u@U-local refused")) << cap.text();
    // An acknowledgement makes room for one more.
    mgr->ackEvent(mgr->queuedEventGuids("flood")[0].c_str());
    ASSERT_EQ(sendEvent(out, "flood"), 0);
    // The acknowledgement left room for one, so the first of these two brings the queue back to
    // the limit and the second is refused.
    ASSERT_EQ(sendEvent(out, "flood"), 0);
    ASSERT_EQ(sendEvent(out, "marker-2", 0, false), 0);
    ASSERT_TRUE(waitFor([&] { return catcher.saw("marker-2"); }, 30000));
    EXPECT_EQ(mgr->queuedEventCount("flood"), limit);

    // Another helper has a share of its own, which a few large events fill.
    Pipes q;
    NativeHelper* other = new NativeHelper("/start", "v", "U-local", 0, q.request[1], q.reply[0]);
    q.request[1] = q.reply[0] = -1;
    NativeSPI::addHelper(other);
    // Just over a third of the byte share: two descriptions fit and three do not. For a share of
    // 300 it would be 101, giving 202 and then 303. Three events are far below the count limit, so
    // the refusal comes from the bytes.
    size_t third = QibraneAlertManager::kHelperEventBytes / 3 + 1;
    for (int i = 0; i < 3; i++) ASSERT_EQ(sendEvent(q.reply[1], "big", third), 0);
    ASSERT_EQ(sendEvent(q.reply[1], "marker-3", 0, false), 0);
    ASSERT_TRUE(waitFor([&] { return catcher.saw("marker-3"); }, 30000));
    EXPECT_EQ(mgr->queuedEventCount("big"), 2);
    EXPECT_TRUE(cap.contains("event from helper /start-v@U-local refused")) << cap.text();
    DomainContext::setEventWatcher(nullptr);
    // Acknowledges what is still queued, so that the manager is not left holding this test's
    // events.
    for (const std::string& g : mgr->queuedEventGuids("flood")) mgr->ackEvent(g.c_str());
    for (const std::string& g : mgr->queuedEventGuids("big")) mgr->ackEvent(g.c_str());
}

// ---------------------------------------------------------------- the helper list

class HelperList : public NativePipe {};

TEST_F(HelperList, CleanupMarksIdleHelpersAndDeletesThemOnTheNextRun) {
    LogCapture cap;
    // The idle limit is 60 seconds. The second case stays 200 ms below it to allow for the time
    // between setting lastUseMs and the clean-up. A helper in use is kept even after an idle hour,
    // and a dead one is marked without any idle time.
    struct Case {
        const char* login;
        long long idleMs;
        int uses;
        bool dead;
        bool marked;
    } cases[] = {
        {"idle61", 61000, 0, false, true},
        {"idle60", 60000 - 200, 0, false, false},
        {"busy", 3600 * 1000, 1, false, false},
        {"dead", 0, 0, true, true},
    };
    std::vector<NativeHelper*> hs;
    // Open while the test runs: a closed pipe would make a helper dead.
    std::vector<std::unique_ptr<Pipes>> pipes;
    for (Case& c : cases) {
        pipes.emplace_back(new Pipes());
        Pipes& p = *pipes.back();
        NativeHelper* h = new NativeHelper("/s", c.login, "U-local", 0, p.request[1], p.reply[0]);
        p.request[1] = p.reply[0] = -1;
        NativeSPI::addHelper(h);
        CriticalSection cs(NativeSPI::_nhList);
        // Replaces the use count a new helper starts with, under the list's lock as for every
        // access to these fields here.
        h->useCount = c.uses;
        h->lastUseMs = qib_monotonic_ms() - c.idleMs;
        if (c.dead) h->markDead();
        hs.push_back(h);
    }
    NativeSPI::cleanup();
    for (size_t i = 0; i < hs.size(); i++) {
        CriticalSection cs(NativeSPI::_nhList);
        EXPECT_EQ(hs[i]->closing, cases[i].marked) << cases[i].login;
    }
    std::string marked = "NativeSPI::cleanup: /s-idle61@U-local (0) marked for deletion (locks = 0)";
    EXPECT_TRUE(cap.contains(marked)) << cap.text();
    EXPECT_FALSE(cap.contains("/s-busy@U-local (0) marked"));

    // The second run deletes the first helper, so hs[0] must not be used from here on. The
    // remaining checks look only at the log and the list, where 3 of the 4 helpers are left.
    NativeSPI::cleanup();
    EXPECT_TRUE(
        cap.contains("NativeSPI::cleanup: /s-idle61@U-local (0) marked for close and unsued.  deleting"));
    // The dead helper was used just now: it waits for its idle time like any other.
    EXPECT_FALSE(cap.contains("/s-dead@U-local (0) marked for close"));
    int left = 0;
    {
        CriticalSection cs(NativeSPI::_nhList);
        for (NativeHelper* h = NativeSPI::_nativeHelpers; h; h = h->next) left++;
    }
    EXPECT_EQ(left, 3);
}

// The daemon's reaper may report a helper's end while its set-up still runs (an executable that
// cannot start ends at once), before the helper is listed. Its end is logged once it is listed and
// it counts as reaped, so that nothing later signals its pid, which may be another process's by then.
// A helper that ends once listed is reported as before.
TEST_F(HelperList, AHelperThatEndsBeforeItIsListedHasItsEndLoggedAndCountsAsReaped) {
    LogCapture cap;
    for (bool endsFirst : {true, false}) {
        SCOPED_TRACE(endsFirst ? "ends before it is listed" : "ends once listed");
        pid_t pid = fork();
        // The child leaves through _exit so that it does not run the test process's exit handlers
        // or flush its copied output buffers a second time.
        if (pid == 0) _exit(18);
        ASSERT_GT(pid, 0);
        int st = 0;
        // The test takes the reaper's part: it collects the status itself and passes it to
        // processEnded at the moment each case calls for.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        {
            CriticalSection cs(NativeSPI::_nhList);
            // Announces the pid under the list's lock before there is a helper to list. This is
            // what allows an end reported in the meantime to be kept for addHelper.
            NativeSPI::helperForked(pid);
        }
        if (endsFirst) NativeSPI::processEnded(pid, st);
        Pipes p;
        std::string login = endsFirst ? "early" : "late";
        NativeHelper* h = new NativeHelper("/s", login.c_str(), "U-local", pid, p.request[1], p.reply[0]);
        p.request[1] = p.reply[0] = -1;
        NativeSPI::addHelper(h);
        if (!endsFirst) NativeSPI::processEnded(pid, st);
        EXPECT_TRUE(h->ended);
        std::string line =
            "Native helper /s-" + login + "@U-local (" + std::to_string(pid) + ") ended with exit code 18";
        // The second search starts one past the first hit to catch a repeated line. If there was
        // no hit, at + 1 wraps to 0 and the second search finds nothing either, so only the first
        // check fails. The login and pid keep the two rounds' lines apart.
        size_t at = cap.text().find(line);
        EXPECT_NE(at, std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().find(line, at + 1), std::string::npos) << "logged twice";
    }
}

TEST_F(HelperList, SameIdentitySharesAHelperAndClosingOnesAreNotHandedOut) {
    LogCapture cap;
    NativeSPI spi("/start");
    Pipes p;
    NativeHelper* h = new NativeHelper("/start", "qibt_nobody_x", "U-local", 0, p.request[1], p.reply[0]);
    p.request[1] = p.reply[0] = -1;
    NativeSPI::addHelper(h);
    // A new helper starts with one use. Giving it back here makes the two look-ups below account
    // for the whole count of 2.
    NativeSPI::release(h);

    // The two principals differ in their other names, but both carry the same login at U-local.
    // The helper is chosen by that native identity alone.
    Principal a("1`a@d/u`a@qib/u`qibt_nobody_x@U-local/u,", "d", "c2ln", 1);
    Principal b("1`b@d/u`b@qib/u`qibt_nobody_x@U-local/u,", "d", "c2ln", 2);
    EXPECT_EQ(spi.getNativeHelper(&a), h);
    EXPECT_EQ(spi.getNativeHelper(&b), h);
    {
        CriticalSection cs(NativeSPI::_nhList);
        EXPECT_EQ(h->useCount, 2);
        h->closing = true;
    }
    NativeSPI::release(h);
    NativeSPI::release(h);
    // The closing helper is passed over; the user does not exist, so no other can start.
    EXPECT_EQ(spi.getNativeHelper(&a), nullptr);
    EXPECT_TRUE(cap.contains("Native Factory: Unable lookup username in naming mechanism"));

    // No native identity at all: 20, and nothing started.
    Principal none("1`x@d/u`x@qib/u", "d", "c2ln", 3);
    Attributes* out = nullptr;
    EXPECT_EQ(spi.getAttributes(&none, &target, out), 20);
    EXPECT_TRUE(cap.contains("Unable to find native identity for user to run directory operation"));
    // listen registers nothing.
    EXPECT_EQ(spi.listen(&a, &target, nullptr, 5), 0);
}

// Start file, login and service are compared one by one, not through the key text they share.
TEST_F(HelperList, IdentitiesWithTheSameKeyTextDoNotMatch) {
    LogCapture cap;
    NativeSPI spi("/start");
    Pipes p;
    // Start file "/start-qibt" with login "nobody_y" and start file "/start" with login
    // "qibt-nobody_y" both give the key "/start-qibt-nobody_y@U-local". Matching on the key would
    // hand the second identity a process that runs as the first.
    NativeHelper* other = new NativeHelper("/start-qibt", "nobody_y", "U-local", 0, p.request[1], p.reply[0]);
    p.request[1] = p.reply[0] = -1;
    NativeSPI::addHelper(other);
    NativeSPI::release(other);
    Principal look("1`a@d/u`a@qib/u`qibt-nobody_y@U-local/u,", "d", "c2ln", 1);
    EXPECT_STREQ(other->key, "/start-qibt-nobody_y@U-local");
    EXPECT_EQ(spi.getNativeHelper(&look), nullptr);
    EXPECT_TRUE(cap.contains("Native Factory: Unable lookup username in naming mechanism"));
}

// A lengthy operation in a helper process reports its events over the reply pipe.
TEST_F(NativePipe, LengthyEventsOfAHelperGoOverTheReplyPipe) {
    Pipes p;
    Qibrane* q = Qibrane::instance();
    // The flag makes this process count as a helper, and serverOutPipe says where its events go.
    // Both are process-wide, so they are put back right after the call and before any check that
    // could leave the test.
    q->_proxy = true;
    NativeHelper::serverOutPipe = p.reply[1];
    LengthyOperation::queueEvent(new QibEvent("native.example", "asset-2", "lengthy"));
    q->_proxy = false;
    NativeHelper::serverOutPipe = -1;
    std::unique_ptr<Message> m = readFrame(p.reply[0]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, M_EVENT_DISPATCH);
    DirItems it;
    // readFromServer needs the message type to know which items to decode, so it is set before the
    // call.
    it.type = m->type;
    ASSERT_EQ(DirProtocol::readFromServer(m.get(), it), 0);
    ASSERT_NE(it.event, nullptr);
    EXPECT_STREQ(it.event->domain, "native.example");
}

}  // namespace
