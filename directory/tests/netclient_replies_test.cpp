// Which replies a client takes: only those of the link a request went out on, and only of the type
// that request waits for; and a directory's links, disposed or not, never use what it freed.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "directory/tests/netclient_fixture.h"
#include "runtime/mesg.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "zem/any.h"

namespace {

DirName* parseName(const std::string& text) {
    int err = 0;
    return DirName::createFromString(text.c_str(), &err);
}

// One request of each kind that waits for a reply, with the type it is sent as and the reply types
// that answer it.
struct RequestKind {
    const char* what;
    int type;
    std::vector<int> answers;
    // Runs the request on spi; its code, and whether it handed anything out.
    std::function<int(NetClientSPI*, bool*)> run;
};

// A request that reads one object of type T about root.
template <class T>
std::function<int(NetClientSPI*, bool*)> readsOne(int (NetClientSPI::*get)(const Principal*, DirectoryObject*,
                                                                           T*&),
                                                  const Principal* p, DirectoryObject* root) {
    return [get, p, root](NetClientSPI* s, bool* out) {
        T* o = nullptr;
        int rc = (s->*get)(p, root, o);
        *out = o != nullptr;
        delete o;
        return rc;
    };
}

std::vector<RequestKind> requestKinds() {
    static Principal* p = new Principal();
    static DirectoryObject* root = new DirectoryObject("root-key", nullptr);
    return {
        {"resolve",
         M_RESOLVE,
         {M_RESOLVE_REPLY},
         [](NetClientSPI* s, bool* out) {
             DirNameEntry e("entry", "name", "x");
             DirectoryObject* o = nullptr;
             int rc = s->resolve(nullptr, p, root, &e, o);
             *out = o != nullptr;
             delete o;
             return rc;
         }},
        {"search",
         M_SEARCH,
         {M_SEARCH_REPLY, M_SEARCH_PARTIAL_REPLY},
         [](NetClientSPI* s, bool* out) {
             DirNameEntry e("entry");
             e.setAttribute("count", 1);
             DirectoryEnumeration r;
             int rc = s->search(nullptr, p, nullptr, root, &e, nullptr, &r);
             *out = r.getHead() != nullptr;
             return rc;
         }},
        {"attributes",
         M_GET_ATTRIBUTES,
         {M_GET_ATTRIBUTES_REPLY},
         readsOne(&NetClientSPI::getAttributes, p, root)},
        {"acl", M_GET_ACL, {M_GET_ACL}, readsOne(&NetClientSPI::getAcl, p, root)},
        {"list",
         M_LIST,
         {M_LIST_REPLY},
         [](NetClientSPI* s, bool* out) {
             ClassEnumeration c;
             int rc = s->list(p, root, &c);
             *out = c.getHead() != nullptr;
             return rc;
         }},
    };
}

// Every reply type that settles a waiting request of some kind.
const int kReplyTypes[] = {M_RESOLVE_REPLY, M_SEARCH_REPLY, M_SEARCH_PARTIAL_REPLY,  M_GET_ATTRIBUTES_REPLY,
                           M_GET_ACL,       M_LIST_REPLY,   M_READ_REMOTE_FILE_REPLY};

}  // namespace

// A server answering a request with a reply of another kind under its id: the request fails as a
// protocol error at once, and never hands out the other kind's object as its own.
TEST_F(NetClientTest, AReplyOfAnotherKindFailsItsOwnRequestAsAProtocolError) {
    ASSERT_NE(connectProvider(), nullptr);
    for (const RequestKind& k : requestKinds()) {
        bool out = false;
        ASSERT_EQ(k.run(spi, &out), 0) << k.what << " answered as it should";
        EXPECT_TRUE(out) << k.what;
        for (int reply : kReplyTypes) {
            if (std::find(k.answers.begin(), k.answers.end(), reply) != k.answers.end()) continue;
            std::string what = std::string(k.what) + " answered with type " + std::to_string(reply);
            ASSERT_EQ(peer.cmd("answer " + std::to_string(k.type) + " " + std::to_string(reply)), "OK");
            out = false;
            long long t0 = qib_monotonic_ms();
            EXPECT_EQ(k.run(spi, &out), NC_PROTOCOL) << what;
            EXPECT_FALSE(out) << what;
            // Failed by the reply, not by the time-out (2 s here).
            EXPECT_LT(qib_monotonic_ms() - t0, ncScaled(40000)) << what;
        }
        ASSERT_EQ(peer.cmd("answer " + std::to_string(k.type) + " off"), "OK");
        ASSERT_EQ(k.run(spi, &out), 0) << k.what << " answered as it should again";
    }
}

// A second server the process has a directory open to answers, on its own link, every id near those
// of the requests waiting for the first: none of them is settled by it, executes included, and its
// own directory still works.
TEST_F(NetClientTest, ASecondServerSettlesNoneOfTheFirstServersRequests) {
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess second;
    Directory* other = nullptr;
    NetClientSPI* otherSpi = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectOther(second, &other, &otherSpi));

    // An update would also move an execute's deadline on.
    struct Updates : FutureResultListener {
        std::atomic<int> heard{0};
        void onComplete(FutureResult*) override {}
        void onUpdate(FutureResult*, ExecuteUpdate*) override { heard++; }
    } updates;
    // An execute the first server holds unanswered: out on its link, waiting for its reply.
    std::unique_ptr<DirName> target(parseName("/entry:name=x"));
    // Ended before the listener goes, however the test ends.
    using Ended = std::unique_ptr<FutureResult, void (*)(FutureResult*)>;
    Ended held(d->execute(target.get(), &updates, "held", nullptr), &FutureResult::destroy);
    ASSERT_TRUE(peer.wait(M_EXECUTE, 1, 10000));

    ASSERT_EQ(peer.cmd("silence"), "OK");
    std::atomic<int> attrsRc{-1};
    std::thread waiting([&] { attrsRc = readAttributes(spi); });
    Ended r(d->execute(target.get(), &updates, "op", nullptr), &FutureResult::destroy);
    ASSERT_TRUE(peer.wait(M_GET_ATTRIBUTES, 1, 10000));
    ASSERT_TRUE(peer.wait(M_RESOLVE, 1, 10000));
    std::string last = peer.cmd("last " + std::to_string(M_GET_ATTRIBUTES));
    long long id = atoll(last.substr(5).c_str());
    ASSERT_GT(id, 0) << last;
    std::string from = std::to_string(id > 64 ? id - 64 : 1), to = std::to_string(id + 64);
    for (int type : {M_GET_ATTRIBUTES_REPLY, M_RESOLVE_REPLY, M_ERROR_REPLY})
        EXPECT_EQ(second.cmd("spray " + from + " " + to + " " + std::to_string(type)).rfind("SPRAYED ", 0),
                  0u);
    for (long long eid : {held->id, r->id}) {
        std::string rfrom = std::to_string(eid > 64 ? eid - 64 : 1), rto = std::to_string(eid + 64);
        for (int type : {M_EXECUTE_UPDATE, M_EXECUTE_REPLY, M_EXEC_ERROR_REPLY})
            EXPECT_EQ(
                second.cmd("spray " + rfrom + " " + rto + " " + std::to_string(type)).rfind("SPRAYED ", 0),
                0u);
    }
    waiting.join();
    EXPECT_EQ(attrsRc.load(), NC_TIMEOUT) << "settled by the second server";
    EXPECT_FALSE(r->waitComplete(200) && !r->failed) << "the execute was settled by the second server";
    // The held one may time out, but takes neither the sprayed value nor the sprayed code 17.
    EXPECT_FALSE(held->waitComplete(200) && (!held->failed || held->errorCode == 17))
        << "the held execute was settled by the second server";
    EXPECT_EQ(updates.heard.load(), 0) << "the second server's updates reached an execute";
    r.reset();
    held.reset();

    Principal p;
    DirectoryObject root("root-key", nullptr);
    Attributes* a = nullptr;
    EXPECT_EQ(otherSpi->getAttributes(&p, &root, a), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getStringAttribute("os"), "qibix");
    delete a;
    Directory::dispose(other);
    second.stop();
}

// A request whose link went ends with the loss: the provider's next link to the same address, its
// server restarted, answers that request's id (a reply and an error) and settles nothing of it, nor
// of the next link's own request.
TEST_F(NetClientTest, ARequestOfALinkThatWentIsNotSettledOnTheProvidersNextLink) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("silence"), "OK");
    // The request's own wait (40 s here) outlasts the restart; the provider's timers stay fast.
    _execTimeFactor = 1;
    std::atomic<int> rc{-1};
    std::thread waiting([&] { rc = readAttributes(spi); });
    ASSERT_TRUE(peer.wait(M_GET_ATTRIBUTES, 1, 10000));
    _execTimeFactor = 0.05;
    long long id = atoll(peer.cmd("last " + std::to_string(M_GET_ATTRIBUTES)).substr(5).c_str());
    unsigned long long first = spi->checkedLink.load();
    peer.stop();
    EXPECT_TRUE(waitFor([&] { return rc.load() != -1; }, 10000)) << "the request outlived its link";
    waiting.join();
    EXPECT_EQ(rc.load(), NC_NOT_CONNECTED);
    ASSERT_TRUE(peer.start());
    ASSERT_EQ(peer.cmd("listen " + port), "PORT " + port);
    ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
    ASSERT_TRUE(waitFor([&] { return spi->isConnected() && spi->checkedLink.load() != first; }, 20000));
    // Ids above it may be the next requests' own.
    std::string from = std::to_string(id > 8 ? id - 8 : 1), to = std::to_string(id);
    for (int type : {M_GET_ATTRIBUTES_REPLY, M_ERROR_REPLY})
        EXPECT_EQ(peer.cmd("spray " + from + " " + to + " " + std::to_string(type)).rfind("SPRAYED ", 0), 0u);
    // Answered after the sprayed replies on the same link: those were handled by now.
    EXPECT_EQ(readAttributes(spi), 0);
    EXPECT_EQ(rc.load(), NC_NOT_CONNECTED);
}

// A forwarded request's latch leaves the forwarded table before it is freed (its wait over, or no
// reply expected). A reply for its id in that gap is decoded as the provider's own: it must fail the
// forwarded request, never hand the decoded object back as the forwarded reply message.
TEST_F(NetClientTest, AForwardedRequestTakesNoObjectDecodedForTheProvidersOwnRequests) {
    ASSERT_NE(connectProvider(), nullptr);
    ASSERT_EQ(peer.cmd("silence"), "OK");
    _execTimeFactor = 1;
    std::atomic<int> rc{-1};
    Message* reply = nullptr;
    std::thread forwarding([&] {
        Principal p;
        DirectoryObject root("root-key", nullptr);
        DirNameEntry e("entry", "name", "x");
        Message* req = DirProtocol::resolve(nullptr, 4242, &p, &root, &e, nullptr);
        req->switchToRead();
        long long skipped = 0;
        if (req->readInt64(skipped) == 0) rc = spi->proxy(M_RESOLVE, 4242, req, &reply);
        delete req;
    });
    ASSERT_TRUE(peer.wait(M_RESOLVE, 1, 10000));
    _execTimeFactor = 0.05;
    long long id = 0;
    {
        // The gap, held open: the request is out of the table, its latch still waits.
        CriticalSection cs(spi->_fwdLock);
        ASSERT_EQ(spi->_forwarded.size(), 1u);
        id = spi->_forwarded.begin()->first;
        spi->_forwarded.clear();
    }
    std::string ids = std::to_string(id) + " " + std::to_string(id);
    EXPECT_EQ(peer.cmd("spray " + ids + " " + std::to_string(M_RESOLVE_REPLY)), "SPRAYED 1");
    forwarding.join();
    EXPECT_EQ(rc.load(), NC_PROTOCOL);
    // What came back would be a directory object read as a message.
    EXPECT_EQ(reply, nullptr);
    delete reinterpret_cast<DirectoryObject*>(reply);
}

// Domain attributes are the answer to the one request a link makes when it comes up: the same
// message pushed later, nobody having asked, does not move where the provider's file transfers go.
TEST_F(NetClientTest, DomainAttributesNobodyAskedForAreNotTaken) {
    ASSERT_NE(connectProvider(), nullptr);
    std::unique_ptr<char, decltype(&free)> before(spi->getFtPort(), &free);
    ASSERT_STREQ(before.get(), "14999") << "the asked answer is taken";
    ASSERT_EQ(peer.cmd("push attrs ftPort=1"), "OK");
    // Answered after the pushed message on the same link: that message was handled by now.
    ASSERT_EQ(readAttributes(spi), 0);
    std::unique_ptr<char, decltype(&free)> after(spi->getFtPort(), &free);
    EXPECT_STREQ(after.get(), "14999");
}

// Two logins of one process read a host through "//temp:" names; one is disposed, and its link to
// the host, which lives on for its idle time, reconnects when the host restarts: with its own
// certificate and key, not the freed ones of the disposed login.
TEST_F(NetClientTest, ADisposedLoginsTemporaryLinkReconnectsWithItsOwnIdentityWhenTheHostRestarts) {
    // Provider timers at half their length, stretched as the test's waits are: the idle time (15 s on
    // an idle machine) outlasts the host's restart and the wait for the link to come back (12 s).
    _execTimeFactor = 0.5 * testwait::factor();
    ASSERT_NE(connectProvider(), nullptr);
    PeerProcess host;
    ASSERT_TRUE(host.start());
    std::string l = host.cmd("listen");
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    std::string hostPort = l.substr(5);
    ASSERT_EQ(host.cmd("attrs ftPort=14997"), "OK");
    std::unique_ptr<DirName> name(parseName("//temp:hostname=127.0.0.1,port=" + hostPort + "/entry:name=x"));
    // Each login's identity is its directory's alone: disposing it frees them.
    Directory* logins[2];
    for (Directory*& login : logins) {
        TestIdentity* id = new TestIdentity("login");
        int err = 0;
        login =
            Directory::startClientDirectoryService("dom", "127.0.0.1", port.c_str(), id->cert, id->key, &err);
        id->cert = nullptr;
        id->key = nullptr;
        delete id;
        ASSERT_NE(login, nullptr);
        Attributes* a = login->getAttributes(name.get(), &err);
        ASSERT_NE(a, nullptr) << err;
        delete a;
    }
    ASSERT_EQ(host.cmd("conns"), "CONNS 2");
    Directory::dispose(logins[0]);
    host.stop();
    ASSERT_TRUE(host.start());
    ASSERT_EQ(host.cmd("listen " + hostPort), "PORT " + hostPort);
    ASSERT_EQ(host.cmd("attrs ftPort=14997"), "OK");
    // Both links come back: the disposed login's before its idle time ends.
    EXPECT_TRUE(waitFor([&] { return host.cmd("conns") == "CONNS 2"; }, 12000)) << host.cmd("conns");
    int err = 0;
    Attributes* a = logins[1]->getAttributes(name.get(), &err);
    EXPECT_NE(a, nullptr) << err;
    delete a;
    Directory::dispose(logins[1]);
    host.stop();
}

namespace {

// Alert reports of a provider's managed listener.
struct AlertTally final : public ManagedConnectionListener {
    void aMalertUpdated(const char*, Alert* a) override {
        updated++;
        delete a;
    }
    void aMalertDestroyed(const char*, const char*) override { destroyed++; }
    void aMonStartSync(const char*) override {}
    void aMonEndSync(const char*, const char*, const char*) override {}
    void aMonAlertListenerConnected(const char*) override {}
    void aMonAlertListenerDisconnected(const char*) override {}
    void aMonAlertListenerClosed(const char*) override {}
    void aMonAlertListenerCannotConnect(const char*, const char*) override { refused++; }
    std::atomic<int> updated{0}, destroyed{0}, refused{0};
};

// The wire bytes of m (which is freed).
std::vector<unsigned char> wireOf(Message* m) {
    std::vector<unsigned char> out;
    for (MesgBuffer* b = m->frameForSend(); b; b = b->next) out.insert(out.end(), b->data, b->data + b->used);
    delete m;
    return out;
}

}  // namespace

// Whoever answers at an agent's address, with a key that is not the agent's, puts in and clears no
// alert: neither before it completes the link nor right after, before the key check refuses it.
TEST_F(NetClientTest, NothingAnUncheckedAgentSaysBeforeOrAtItsCompletionIsActedOn) {
    TestIdentity agentKeyOnFile("agent on file");
    std::string onFile = pemOf(agentKeyOnFile.key);
    struct Row {
        const char* what;
        bool beforeComplete;
    } rows[] = {{"before the complete record", true}, {"right after the complete record", false}};
    for (const Row& r : rows) {
        RawTls raw;
        std::string rawPort = raw.listen();
        Asset asset;
        asset.id = strdup("agent-x");
        asset.agentId = strdup("agent-x");
        asset.name = strdup("x01");
        asset.host = strdup("127.0.0.1");
        asset.port = atoi(rawPort.c_str());
        asset.publicKey = strdup(onFile.c_str());
        AlertTally tally;
        NetClientSPI* agent = new NetClientSPI(nullptr, nullptr, "dom", &asset, "Hx01", nullptr);
        agent->setManagedConnection(&tally);
        ASSERT_TRUE(raw.acceptTls(testwait::ms(10000), serverIdentity())) << r.what;
        ASSERT_EQ(raw.read(7).size(), 7u) << r.what;
        int err = 0;
        Alert a(nullptr, DirName::createFromString("/host:name=h1", &err), false);
        std::vector<unsigned char> said =
            cat({wireOf(DirProtocol::alertUpdate(&a)), wireOf(DirProtocol::alertClear("real-alert"))});
        if (r.beforeComplete)
            raw.write(cat({said, {C_COMPLETE2, 0, 0, 0, 1}}));
        else
            raw.write(cat({{C_COMPLETE2, 0, 0, 0, 1}, said}));
        EXPECT_TRUE(raw.readsToClose()) << r.what;
        EXPECT_TRUE(r.beforeComplete || waitFor([&] { return tally.refused.load() > 0; }, 5000)) << r.what;
        EXPECT_EQ(tally.updated.load(), 0) << r.what;
        EXPECT_EQ(tally.destroyed.load(), 0) << r.what;
        agent->setManagedConnection(nullptr);
        delete agent;
    }
}
