// The directory and login servers of a running primary qibraned, driven by the directory client and
// by a raw directory connection that sends what the client never would.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fuse.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "directory/fileio.h"
#include "directory/future.h"
#include "directory/login.h"
#include "directory/netclientspi.h"
#include "directory/netprovider.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/e2e/dirconn.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"
#include "zem/any.h"

namespace {

using e2e::Daemon;
using e2e::DirConnection;
using e2e::Tree;

using e2e::kPassword;
using e2e::kUser;

class Texts : public AuthListener {
public:
    // A null text is stored as an empty string, because a std::string cannot be built from a null
    // pointer.
    void authUpdate(const char* text, bool, bool) override { texts.push_back(text ? text : ""); }
    std::vector<std::string> texts;
};

// Decoded reply; type -1 when nothing came.
struct Reply {
    int type = -1;
    // Stays null when type is -1, so a test has to assert the type before it looks at the items.
    std::unique_ptr<DirItems> items;
};

// Takes the next message off the connection's queue, decodes it as a client would and deletes it,
// since the queue hands over ownership. The wait goes through next(), which stretches ms for a
// slow machine, so a test that expects silence also waits the stretched time.
Reply readReply(DirConnection& rc, int ms = 10000) {
    Reply r;
    Message* m = rc.next(ms);
    if (!m) return r;
    r.type = m->type;
    r.items.reset(new DirItems());
    DirProtocol::read(m, DIR_CLIENT_SIDE, *r.items);
    delete m;
    return r;
}

// An absent attribute set, an absent attribute and a null value all read as an empty string, so a
// comparison fails with a message instead of crashing.
std::string textAttr(const Attributes* a, const char* name) {
    const char* v = a ? a->getStringAttribute(name) : nullptr;
    return v ? v : "";
}

class DirServE2E : public e2e::LoginSuite<DirServE2E> {
public:
    // Request lines in the log help when a case fails.
    static void SetUpTestSuite() {
        // Runs once for the whole suite, so the cases share one daemon, one login and one tree.
        // What a case leaves behind, such as a configuration file, is seen by the cases after it.
        // The testsrv options provide the "testobj" objects and the writes that can be held.
        startSuite("module-name: testsrv\ntest-provider: on\npause-writes: on\n",
                   "log_serv: DEBUG\nlog_alert: DEBUG\n", &texts);
    }

protected:
    // Connects with the certificate and key of the login's own directory, so the server sees an
    // ordinary login's peer and not a domain server. The check is EXPECT because ASSERT cannot be
    // used in a function that returns a value; a connection that failed to come up is still
    // returned.
    std::unique_ptr<DirConnection> raw() {
        std::unique_ptr<DirConnection> rc(new DirConnection(tree->dirPort, dir->cert, dir->key));
        EXPECT_TRUE(rc->waitUp());
        return rc;
    }
    // Every test gets a new fixture object, so ids start again at 1001 in each one. Within a test
    // they do not repeat, which lets a reply be matched to its request.
    long long nextId() { return ++_id; }

    static Texts texts;
    long long _id = 1000;
};

Texts DirServE2E::texts;

// Every entry of a search through the raw client, following partial replies; the sizes of the
// chunks (0 for one complete reply) go to chunks.
int searchAll(DirConnection& rc, long long id, std::vector<int>* chunks) {
    // A search ends in one of two ways: with a complete M_SEARCH_REPLY, or with a partial reply
    // marked complete. For 250 entries the loop sees partial replies of 100, 100 and 50,
    // acknowledges the first two and returns 250 at the third.
    int total = 0;
    for (;;) {
        Reply r = readReply(rc);
        if (r.type == M_SEARCH_REPLY) {
            // The negative sign tells a complete reply from a partial one: 25 entries in one
            // complete reply are recorded as -25.
            chunks->push_back(-r.items->results->getCount());
            return total + r.items->results->getCount();
        }
        // An unexpected reply gives a negative result that no expected count can equal and that
        // still shows its type. Silence, type -1, comes out as -999.
        if (r.type != M_SEARCH_PARTIAL_REPLY) return -1000 - r.type;
        int n = r.items->results ? r.items->results->getCount() : 0;
        chunks->push_back(n);
        total += n;
        if (r.items->complete) return total;
        // Asks for the next chunk under the id of the search itself. The chunk marked complete is
        // not acknowledged, as the function has returned by then.
        rc.send(DirProtocol::searchPartialOk(nullptr, id));
    }
}

TEST_F(DirServE2E, LoginReportsItsStepsInOrder) {
    std::vector<std::string> want = {"Generating keys", "Connecting", "Authenticating",
                                     "Starting directory service"};
    // Other texts may come between the steps and are filtered out. A step that is repeated, absent
    // or out of order still makes the lists differ.
    std::vector<std::string> got;
    for (const std::string& t : texts.texts)
        if (std::find(want.begin(), want.end(), t) != want.end()) got.push_back(t);
    EXPECT_EQ(got, want);
    std::string out = daemon->output();
    EXPECT_NE(out.find(std::string("Login from ") + kUser + " succeeded"), std::string::npos);
}

// Each case spoils one thing: a wrong password for the served domain, then the right password for
// a domain that is not served. The different codes show which check refused the login.
TEST_F(DirServE2E, LoginRefusals) {
    struct Case {
        const char* domain;
        const char* password;
        int code;
    } cases[] = {{e2e::kDomain, "wrong-password", 20}, {"other.domain", kPassword, 32}};
    for (const Case& c : cases) {
        // Starts at 0, which is neither expected code, so a refusal that sets no code fails the
        // comparison.
        int err = 0;
        Directory* d = Directory::authenticate(c.domain, "127.0.0.1", tree->dirPort.c_str(), kUser,
                                               c.password, nullptr, &err);
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(err, c.code) << c.domain;
        if (d) Directory::dispose(d);
    }
    EXPECT_TRUE(daemon->waitFor("Invalid authentication request", 5000));
}

TEST_F(DirServE2E, ListsClassesAndAnswersGetAuthServices) {
    auto rc = raw();
    struct Case {
        std::string key;
        std::vector<std::string> classes;
    } cases[] = {{std::string("D") + e2e::kDomain, {"auth"}},
                 {"Hhost", {"testobj", "filesystem", "nativeGroup", "nativeUser"}}};
    // The lists are compared as whole vectors, so the order of the classes matters as well as
    // their names.
    for (const Case& c : cases) {
        DirectoryObject o(c.key.c_str(), nullptr);
        long long id = nextId();
        rc->send(DirProtocol::objectRequest(M_LIST, nullptr, id, principal.get(), &o));
        Reply r = readReply(*rc);
        ASSERT_EQ(r.type, M_LIST_REPLY);
        std::vector<std::string> names;
        while (r.items->classes->next()) names.push_back(r.items->classes->getClass());
        EXPECT_EQ(names, c.classes) << c.key;
    }

    // Through the login's own directory: "/" is the domain the login serves.
    int err = -1;
    std::unique_ptr<DirName> top(DirName::createFromString("/", &err));
    ASSERT_NE(top, nullptr);
    std::unique_ptr<ClassEnumeration> listed(dir->list(top.get(), &err));
    EXPECT_EQ(err, 0);
    ASSERT_NE(listed, nullptr);
    std::vector<std::string> names;
    while (listed->next()) names.push_back(listed->getClass());
    EXPECT_EQ(names, std::vector<std::string>{"auth"});

    std::unique_ptr<DirName> auth(DirName::createFromString("/auth:", &err));
    ASSERT_NE(auth, nullptr);
    // A single null is the empty argument list, because the list is ended by a null pointer.
    Any* args[1] = {nullptr};
    FutureResult* r = dir->execute(auth.get(), nullptr, "getAuthServices", args);
    ASSERT_NE(r, nullptr);
    // The result belongs to the request until it completes, so the error code and the value are
    // read after this wait and not before.
    ASSERT_TRUE(r->waitComplete(30000));
    EXPECT_EQ(r->errorCode, 0);
    ASSERT_NE(r->value, nullptr);
    std::string services = r->value->getText() ? r->value->getText() : "";
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test. Whatever follows "H-" is left unchecked.
    EXPECT_EQ(services.rfind("U-local,G-admins,H-", 0), 0u) << services;
    FutureResult::destroy(r);

    // The login's provider learnt where its file transfers go from the server itself.
    ASSERT_NE(dir->rootSPI, nullptr);
    ASSERT_TRUE(dir->rootSPI->isNetworkSPI());
    // The string is handed to the caller, who frees it below.
    char* ft = static_cast<NetworkProvider*>(dir->rootSPI)->getFtPort();
    ASSERT_NE(ft, nullptr);
    EXPECT_NE(std::string(ft), "14001");
    EXPECT_EQ(std::string(ft), tree->ftPort);
    free(ft);
}

// The expected counts come from the same system database the daemon lists on this host, so they
// differ between machines. The test compares totals and looks at the form of the replies only
// where the count calls for partial ones.
TEST_F(DirServE2E, NativeUsersAndGroupsAreListedWhole) {
    int users = 0, groups = 0;
    // Rewinds the enumeration, so that an earlier use in this process cannot make the count start
    // in the middle.
    setpwent();
    while (getpwent()) users++;
    endpwent();
    setgrent();
    while (getgrent()) groups++;
    endgrent();
    auto rc = raw();
    DirectoryObject host("Hhost", nullptr);
    struct Case {
        const char* cls;
        int want;
    } cases[] = {{"nativeUser", users}, {"nativeGroup", groups}};
    for (const Case& c : cases) {
        long long id = nextId();
        DirNameEntry e(c.cls);
        rc->send(DirProtocol::search(M_SEARCH, nullptr, id, principal.get(), &host, &e, nullptr));
        std::vector<int> chunks;
        EXPECT_EQ(searchAll(*rc, id, &chunks), c.want) << c.cls;
        // More than 25 entries must not come as one complete reply, which searchAll would record
        // as a negative first chunk. A machine with fewer entries can say nothing about this, so
        // the check is skipped there.
        if (c.want > 25) {
            ASSERT_GT(chunks.size(), 0u);
            EXPECT_GE(chunks[0], 0) << c.cls << " should come in partial replies";
        }
    }
}

TEST_F(DirServE2E, HostAttributesAndIsValidOnNativeUserRoot) {
    auto rc = raw();
    DirectoryObject host("Hhost", nullptr);
    long long id = nextId();
    rc->send(DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, id, principal.get(), &host));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_GET_ATTRIBUTES_REPLY);
    EXPECT_EQ(r.items->requestId, id);
    EXPECT_EQ(textAttr(r.items->attributes, "agent-version"), "qibrane-1.11.3");
    EXPECT_EQ(textAttr(r.items->attributes, "auth-login"), "U-local");

    id = nextId();
    DirNameEntry root("nativeUser", "name", "root");
    rc->send(DirProtocol::resolve(nullptr, id, principal.get(), &host, &root));
    r = readReply(*rc);
    ASSERT_EQ(r.type, M_RESOLVE_REPLY);
    ASSERT_NE(r.items->object, nullptr);
    ASSERT_NE(r.items->object->objectId, nullptr);
    EXPECT_STREQ(r.items->object->objectId->getText(), "Uroot");

    struct Case {
        const char* value;
        int want;
    } cases[] = {{"Uroot", 1}, {"Unosuchuser_qib", 0}};
    for (const Case& c : cases) {
        // The object id is put together by hand, so that "isValid" can also be asked about a user
        // no resolve would find. The domain id still comes from the resolved reply in r, which is
        // why the loop decodes its own replies into x.
        DirectoryObject o(r.items->object->domainId, new Any(c.value));
        id = nextId();
        rc->send(DirProtocol::execute(nullptr, id, principal.get(), &o, "isValid", nullptr));
        Reply x = readReply(*rc);
        ASSERT_EQ(x.type, M_EXECUTE_REPLY) << c.value;
        ASSERT_NE(x.items->result, nullptr);
        ASSERT_NE(x.items->result->value, nullptr);
        // An unknown user is an ordinary answer of 0, not an error reply.
        EXPECT_EQ(x.items->result->value->getInt32(), c.want) << c.value;
    }
}

TEST_F(DirServE2E, DomainAttributesCarryTheFileTransferPort) {
    // A precondition of the test: if the tree happened to use 14001, a server that reported that
    // number instead of its own port would go unnoticed.
    ASSERT_NE(tree->ftPort, "14001");
    auto rc = raw();
    rc->send(DirProtocol::domainAttributesRequest());
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_DOMAIN_ATTRIBUTES);
    EXPECT_EQ(textAttr(r.items->attributes, "ftPort"), tree->ftPort);
    EXPECT_EQ(textAttr(r.items->attributes, "serves"), e2e::kDomain);
    EXPECT_EQ(textAttr(r.items->attributes, "textVersion"), "qibrane-1.11.3");
}

TEST_F(DirServE2E, TestProviderResultsAreChunkedAfterTwentyFive) {
    auto rc = raw();
    DirectoryObject host("Hhost", nullptr);
    struct Case {
        int count;
        std::vector<int> chunks;  // negative: one complete M_SEARCH_REPLY of that many
    } cases[] = {{25, {-25}}, {26, {26}}, {100, {100, 0}}, {250, {100, 100, 50}}};
    // Twenty-five entries still fit a complete reply, while 26 come as a partial one that is
    // already marked complete. Chunks hold up to 100 entries. A full chunk is not yet known to be
    // the last, so 100 entries end with an empty chunk, and 250 end with the 50 that are left
    // over.
    for (const Case& c : cases) {
        long long id = nextId();
        DirNameEntry e("testobj", "count", std::to_string(c.count).c_str());
        rc->send(DirProtocol::search(M_SEARCH, nullptr, id, principal.get(), &host, &e, nullptr));
        std::vector<int> chunks;
        EXPECT_EQ(searchAll(*rc, id, &chunks), c.count);
        EXPECT_EQ(chunks, c.chunks) << c.count;
    }
    long long id = nextId();
    DirNameEntry e("testobj", "count", "500");
    // This request type asks for no partial replies, so 500 entries must arrive in one message
    // although they are far beyond the limit of 25.
    rc->send(DirProtocol::search(M_SEARCH_NO_PARTIAL, nullptr, id, principal.get(), &host, &e, nullptr));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_SEARCH_REPLY);
    EXPECT_EQ(r.items->results->getCount(), 500);
}

TEST_F(DirServE2E, TestProviderAclExecuteAndListener) {
    auto rc = raw();
    DirectoryObject host("Hhost", nullptr);
    long long id = nextId();
    DirNameEntry e("testobj", "name", "e1");
    rc->send(DirProtocol::resolve(nullptr, id, principal.get(), &host, &e));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_RESOLVE_REPLY);
    // The object is copied because r is assigned again for the replies below, and its old items
    // are destroyed at that moment.
    DirectoryObject obj(*r.items->object);

    id = nextId();
    rc->send(DirProtocol::objectRequest(M_GET_ACL, nullptr, id, principal.get(), &obj));
    r = readReply(*rc);
    // The answer to this request carries the request's own type; there is no separate reply type
    // as there is for attributes.
    ASSERT_EQ(r.type, M_GET_ACL);
    ASSERT_NE(r.items->acl, nullptr);
    EXPECT_EQ(AclFactory::getUNIXMode(r.items->acl), 0640);

    // An update before the completion.
    id = nextId();
    rc->send(DirProtocol::execute(nullptr, id, principal.get(), &obj, "slow", nullptr));
    r = readReply(*rc);
    // "slow" sends an intermediate message first. It has to be taken off the queue here, or the
    // next read would mistake it for the completion.
    EXPECT_EQ(r.type, M_EXECUTE_UPDATE);
    r = readReply(*rc);
    ASSERT_EQ(r.type, M_EXECUTE_REPLY);
    EXPECT_EQ(r.items->requestId, id);
    ASSERT_NE(r.items->result->value, nullptr);
    EXPECT_STREQ(r.items->result->value->getText(), "done");

    // Arguments arrive NULL-terminated; a refusal is an execute error.
    Any a1(1), a2("x");
    Any* args[] = {&a1, &a2, nullptr};
    struct Case {
        const char* op;
        Any** args;
        int type;
        int code;
    } cases[] = {{"echo", args, M_EXECUTE_REPLY, 0}, {"refuse", nullptr, M_EXEC_ERROR_REPLY, 43}};
    for (const Case& c : cases) {
        id = nextId();
        rc->send(DirProtocol::execute(nullptr, id, principal.get(), &obj, c.op, c.args));
        r = readReply(*rc);
        ASSERT_EQ(r.type, c.type) << c.op;
        EXPECT_EQ(r.items->requestId, id);
        if (c.type == M_EXEC_ERROR_REPLY) {
            EXPECT_EQ(r.items->code, c.code);
        } else {
            EXPECT_EQ(r.items->result->value->getInt32(), 2);
        }
    }

    id = nextId();
    // The listener request takes an int id. The narrowing loses nothing, since the ids of a test
    // start just above 1000.
    rc->send(DirProtocol::openListener(M_OPEN_LISTENER, nullptr, (int)id, principal.get(), &obj, &e));
    r = readReply(*rc);
    // A refused listener is still answered with the normal reply type and the request's id. The
    // refusal itself shows in the log.
    EXPECT_EQ(r.type, M_OPEN_LISTENER_REPLY);
    EXPECT_TRUE(daemon->waitFor("testsrv: listener refused", 5000));
    EXPECT_EQ(r.items->requestId, id);
}

TEST_F(DirServE2E, MalformedAndUnknownRequests) {
    auto rc = raw();
    // Types without a row are dropped and the connection stays.
    for (int t : {0, 5, 225}) {
        Message* m = new Message(t);
        m->writeInt64(nextId());
        rc->send(m);
    }
    // Silence is the expected result: -1 means that none of the three messages was answered in the
    // time allowed.
    EXPECT_EQ(readReply(*rc, 1500).type, -1);
    // An ordinary request on the same connection proves that the unknown messages did not close it
    // or leave it out of step.
    rc->send(DirProtocol::domainAttributesRequest());
    EXPECT_EQ(readReply(*rc).type, M_DOMAIN_ATTRIBUTES);

    // A search whose name entry cannot be read.
    long long id = nextId();
    Message* m = new Message(M_SEARCH);
    m->writeInt64(id);
    m->writeObject(OBJ_PRINCIPAL_ID, principal.get());
    DirectoryObject host("Hhost", nullptr);
    m->writeObject(OBJ_DIRECTORYOBJECT_ID, &host);
    // A plain string stands where the name entry belongs. The id and the principal before it are
    // well formed, so the error reply can still name the request.
    m->writeString("not an entry");
    rc->send(m);
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_ERROR_REPLY);
    EXPECT_EQ(r.items->requestId, id);
    EXPECT_EQ(r.items->code, 14);

    // An execute whose principal cannot be decoded is refused as not authentic.
    id = nextId();
    m = new Message(M_EXECUTE);
    m->writeInt64(id);
    m->writeString("garbage");
    rc->send(m);
    r = readReply(*rc);
    // A failed execute has an error reply type of its own, unlike the search above, so a client
    // waiting for an execute result recognises it.
    ASSERT_EQ(r.type, M_EXEC_ERROR_REPLY);
    EXPECT_EQ(r.items->code, 23);

    // A forged principal gets 23.
    Principal forged(principal->name, principal->domain, "Zm9yZ2Vk", principal->session);
    id = nextId();
    rc->send(DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, id, &forged, &host));
    r = readReply(*rc);
    ASSERT_EQ(r.type, M_ERROR_REPLY);
    EXPECT_EQ(r.items->code, 23);

    // A proxied request for an agent nobody serves ends at once with 11, in the reply its client
    // waits for, rather than at the client's own time-out; a line in the log.
    DirNameEntry e("nativeUser");
    const Principal* me = principal.get();
    struct Unserved {
        const char* what;
        // The message is built anew for each case because every request carries its own id, and
        // the lambda receives that id just before sending.
        std::function<Message*(long long id)> request;
        int replyType;
    } unserved[] = {
        {"search",
         [&](long long i) {
             return DirProtocol::search(M_SEARCH, "no-such-agent", i, me, &host, &e, nullptr);
         },
         M_ERROR_REPLY},
        {"attributes",
         [&](long long i) {
             return DirProtocol::objectRequest(M_GET_ATTRIBUTES, "no-such-agent", i, me, &host);
         },
         M_ERROR_REPLY},
        {"execute",
         [&](long long i) {
             return DirProtocol::execute("no-such-agent", i, me, &host, "getVersion", nullptr);
         },
         M_EXEC_ERROR_REPLY},
    };
    for (const Unserved& u : unserved) {
        id = nextId();
        rc->send(u.request(id));
        r = readReply(*rc);
        ASSERT_EQ(r.type, u.replyType) << u.what;
        EXPECT_EQ(r.items->requestId, id) << u.what;
        EXPECT_EQ(r.items->code, 11) << u.what;
    }
    EXPECT_TRUE(daemon->waitFor("Serv: no proxy with the agent id presented. id = no-such-agent", 5000));
}

// The raw connection presents the login's certificate, not the domain's. The server has to drop
// the four kinds of message because of who sent them, with a log line for each.
TEST_F(DirServE2E, DomainServerMessagesFromALoginAreDropped) {
    auto rc = raw();
    rc->send(DirProtocol::initiateServerSync(nullptr, e2e::kDomain, "asset"));
    rc->send(DirProtocol::notifyUnmanaged(nullptr, e2e::kDomain, "asset"));
    rc->send(DirProtocol::updateRuleSets(nullptr, e2e::kDomain, "asset", 0, nullptr));
    Message* m = new Message(M_EVENT_DISPATCH);
    m->writeInt32(0);
    rc->send(m);
    EXPECT_TRUE(daemon->waitFor(
        "M_INITIATE_ALERT_SERVER_SYNC from a peer that is not a domain server dropped", 5000));
    EXPECT_TRUE(daemon->waitFor("M_NOTIFY_UNMANAGED from a peer that is not a domain server dropped", 5000));
    EXPECT_TRUE(daemon->waitFor("M_EVENT_DISPATCH from a peer that is not a domain server dropped", 5000));
    EXPECT_TRUE(daemon->waitFor("M_UPDATE_RULESETS from a peer that is not a domain server dropped", 5000));
    // Looking for an absent line makes sense only now: the four waits above have returned, so the
    // messages have been dealt with and have had their chance to reach a domain context.
    EXPECT_EQ(daemon->output().find("AlertMgr: [e2e.test/asset]"), std::string::npos)
        << "nothing reached a domain context";
    // A viewer sync with a forged principal gets nothing and changes nothing.
    Principal forged(principal->name, principal->domain, "Zm9yZ2Vk", principal->session);
    rc->send(DirProtocol::initiateViewerSync(nullptr, &forged));
    // The forged viewer sync gets no error reply, so silence is checked first and the connection
    // is then shown to be in use still.
    EXPECT_EQ(readReply(*rc, 1000).type, -1);
    rc->send(DirProtocol::domainAttributesRequest());
    EXPECT_EQ(readReply(*rc).type, M_DOMAIN_ATTRIBUTES);
}

// Like readKeyFile below, it gives null for a file that cannot be opened or parsed. The caller
// owns what is returned and asserts on it before connecting.
X509* readCertFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return c;
}

EVP_PKEY* readKeyFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return k;
}

TEST_F(DirServE2E, DomainServerMessagesFromADomainServerReachTheDomainContext) {
    std::string sec = tree->install + "/security/";
    // The domain's own certificate and key make this peer a domain server. This is the one
    // difference from the test above, where the same kinds of message were dropped.
    X509* cert = readCertFile(sec + e2e::kDomain + "-cert.pem");
    EVP_PKEY* key = readKeyFile(sec + e2e::kDomain + "-priv-key.pem");
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    {
        DirConnection rc(tree->dirPort, cert, key);
        ASSERT_TRUE(rc.waitUp());
        // A server sync of a new membership: the marks, then the agent's queued "RESTART" event and
        // the host's processor items.
        // The expected messages are waited for at length (a loaded machine is slow), anything beyond
        // them for a short while.
        auto sync = [&](std::vector<int>& types, std::string& restartGuid, size_t expected) {
            // Collects the types of everything one sync brings, in order, until the line goes
            // quiet. With four expected messages, reads one to four may wait 20 seconds each and
            // the fifth 1.5 seconds, so a surplus message is caught as well.
            rc.send(DirProtocol::initiateServerSync(nullptr, e2e::kDomain, "asset-x"));
            for (;;) {
                Reply r = readReply(rc, types.size() < expected ? 20000 : 1500);
                if (r.type == -1) break;
                types.push_back(r.type);
                if (r.type == M_EVENT_DISPATCH && r.items->event && r.items->event->eventClass &&
                    strcmp(r.items->event->eventClass, "RESTART") == 0)
                    restartGuid = r.items->event->guid ? r.items->event->guid : "";
            }
        };
        std::vector<int> first, again, acked;
        std::string guid, guid2, none;
        sync(first, guid, 4);
        EXPECT_EQ(first, (std::vector<int>{M_MARK_START_ALERT_SYNC, M_MARK_END_ALERT_SYNC, M_EVENT_DISPATCH,
                                           M_CI_UPDATE}));
        ASSERT_FALSE(guid.empty());
        // Not acknowledged: sent again at the next sync.
        sync(again, guid2, 4);
        // The same guid shows that the queued event was sent again and not made anew.
        EXPECT_EQ(guid2, guid);
        rc.send(DirProtocol::ack(M_EVENT_ACK, e2e::kDomain, "asset-x", guid.c_str()));
        // Requests are served by a pool, so a sync may overtake the acknowledgement sent before
        // it: ask again until the acknowledgement has been taken.
        for (int attempt = 0; attempt < 5; attempt++) {
            // Both results are cleared so that the last attempt alone is judged. An attempt that
            // overtook the acknowledgement brings the event again, fills none and leads to another
            // round.
            acked.clear();
            none.clear();
            sync(acked, none, 3);
            if (none.empty()) break;
        }
        // The items stay queued until they are acknowledged themselves.
        EXPECT_EQ(acked, (std::vector<int>{M_MARK_START_ALERT_SYNC, M_MARK_END_ALERT_SYNC, M_CI_UPDATE}));
        // Ended membership: a new context starts with a new "RESTART".
        rc.send(DirProtocol::notifyUnmanaged(nullptr, e2e::kDomain, "asset-x"));
        // Likewise a sync can still reach the old membership: ask again until the new one answers.
        // Only the marks are waited for at length: the old membership sends no event, and the new
        // one's comes right behind them (or at the next sync, being unacknowledged).
        std::string guid3;
        // The old membership's event was acknowledged, so a sync that still reaches it leaves
        // guid3 empty and is repeated. A guid can therefore come from the new membership alone,
        // and it must differ from the first one.
        for (int attempt = 0; attempt < 5 && guid3.empty(); attempt++) {
            std::vector<int> fresh;
            sync(fresh, guid3, 2);
        }
        EXPECT_FALSE(guid3.empty());
        EXPECT_NE(guid3, guid);
    }
    // The inner block has destroyed the connection by now, so nothing uses the certificate and the
    // key any more.
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Files the test user may or may not read, in a directory the test user owns.
class FileTree {
public:
    // Several tests build this on the same tree, so the directory may exist already and the result
    // of mkdir is ignored. It is given to the test user so that work done in his name can create
    // and rename files in it.
    FileTree(const std::string& root) : dir(root + "/files") {
        mkdir(dir.c_str(), 0755);
        struct passwd* pw = getpwnam(kUser);
        if (pw && chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
    }
    // The file belongs to whoever runs the test, not to the test user. The mode therefore decides
    // what he may do with it, and tests that need another owner change it afterwards.
    std::string put(const std::string& name, const std::string& body, int mode) {
        std::string p = dir + "/" + name;
        e2e::writeFile(p, body, mode);
        return p;
    }
    std::string dir;
};

TEST_F(DirServE2E, RemoteReadsComeInChunksOf4096) {
    FileTree ft(tree->root);
    std::string body(10000, 'x');
    // A repeating alphabet instead of one letter makes swapped or repeated chunks visible: 4096 is
    // not a multiple of 26, so the second chunk starts with a different letter from the first.
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 26);
    std::string big = ft.put("big.txt", body, 0644);
    std::string empty = ft.put("empty.txt", "", 0644);
    std::string secret = ft.put("secret.txt", "hidden", 0600);
    auto rc = raw();

    long long id = nextId();
    // A file is addressed by an object id made of "F" and its absolute path, under the host.
    DirectoryObject o("Hhost", new Any(("F" + big).c_str()));
    rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, id, principal.get(), &o));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_READ_REMOTE_FILE_REPLY);
    EXPECT_EQ(r.items->size, 10000);
    std::string got;
    std::vector<int> sizes;
    // Data messages carry no end mark that is tested here. The loop stops when the announced size
    // has arrived, and a chunk that fails to come ends it through the type assertion.
    while (got.size() < body.size()) {
        r = readReply(*rc);
        ASSERT_EQ(r.type, M_READ_REMOTE_FILE_DATA);
        EXPECT_EQ(r.items->size, 10000);
        sizes.push_back((int)r.items->dataLength);
        got.append(r.items->data, r.items->dataLength);
    }
    // Two full chunks and the rest: 4096 + 4096 + 1808 = 10000.
    EXPECT_EQ(sizes, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(got, body);

    id = nextId();
    DirectoryObject eo("Hhost", new Any(("F" + empty).c_str()));
    rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, id, principal.get(), &eo));
    r = readReply(*rc);
    ASSERT_EQ(r.type, M_READ_REMOTE_FILE_REPLY);
    EXPECT_EQ(r.items->size, 0);
    // For an empty file the size reply is the whole answer, and no empty data message follows it.
    EXPECT_EQ(readReply(*rc, 1000).type, -1);

    // Root's own file is out of the test user's reach.
    if (chown(secret.c_str(), 0, 0) != 0) perror("chown");
    id = nextId();
    DirectoryObject so("Hhost", new Any(("F" + secret).c_str()));
    rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, id, principal.get(), &so));
    r = readReply(*rc);
    ASSERT_EQ(r.type, M_ERROR_REPLY);
    EXPECT_EQ(r.items->code, 15);
}

// One "readBytes" answer of the host's "filesystem" object through a raw connection.
struct Piece {
    // Stays -1 when the reply was not a readable FileIo, so a broken answer cannot pass for
    // success, which is 0, or for one of the expected refusals.
    int kind = -1;
    std::string data;
    long long size = -1;
};

Piece readBytes(DirConnection& rc, long long id, const Principal* p, const DirectoryObject& fs, Any* path,
                Any* offset) {
    // The list ends at its first null, so a null offset leaves the path alone and a null path
    // leaves no arguments.
    Any* args[] = {path, offset, nullptr};
    if (!path) args[0] = nullptr;
    rc.send(DirProtocol::execute(nullptr, id, p, &fs, "readBytes", args));
    Reply r = readReply(rc);
    Piece out;
    if (r.type != M_EXECUTE_REPLY || !r.items->result || !r.items->result->value) return out;
    Any* v = r.items->result->value;
    Translatable* t = nullptr;
    // The type id is compared before the cast below, because static_cast does no check of its own.
    if (v->getTypeId() != OBJ_FILEIO_ID || !v->getObject(&t) || !t) return out;
    FileIo* f = static_cast<FileIo*>(t);
    out.kind = f->kind;
    out.size = f->value1;
    // The bytes are copied since the reply, which holds the decoded answer, is destroyed when this
    // function returns.
    if (f->data && f->dataLength > 0) out.data.assign(f->data, f->dataLength);
    return out;
}

TEST_F(DirServE2E, FilesystemReadBytesActsAsThePrincipal) {
    FileTree ft(tree->root);
    std::string body(40000, 'x');
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('a' + i % 23);
    std::string big = ft.put("pieces.txt", body, 0644);
    std::string secret = ft.put("pieces-secret.txt", "hidden", 0600);
    if (chown(secret.c_str(), 0, 0) != 0) perror("chown");
    auto rc = raw();

    DirectoryObject host("Hhost", nullptr);
    DirNameEntry e("filesystem");
    long long id = nextId();
    rc->send(DirProtocol::resolve(nullptr, id, principal.get(), &host, &e));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_RESOLVE_REPLY);
    ASSERT_NE(r.items->object, nullptr);
    DirectoryObject fs(*r.items->object);

    // The path is the reader's: the names below the host joined by "/", counted from the root.
    std::string rel = big.substr(1);
    std::string got;
    std::vector<int> sizes;
    // Reads on from what has arrived so far: offsets 0, 32768 and 40000. The last one is the end
    // of the file and gives an empty piece with kind 0, which stops the loop. The limit of five
    // passes keeps a server that never sends an empty piece from hanging the test.
    for (int pass = 0; pass < 5; pass++) {
        Any path(rel.c_str());
        Any offset((long long)got.size());
        Piece piece = readBytes(*rc, nextId(), principal.get(), fs, &path, &offset);
        ASSERT_EQ(piece.kind, 0) << "offset " << got.size();
        EXPECT_EQ(piece.size, 40000);
        sizes.push_back((int)piece.data.size());
        if (piece.data.empty()) break;
        got += piece.data;
    }
    EXPECT_EQ(sizes, (std::vector<int>{32768, 7232, 0}));
    EXPECT_EQ(got, body);

    // Offset 39990 leaves the last ten bytes of the 40000, so a read can start in the middle of a
    // piece.
    Any absolute(big.c_str()), middle((long long)39990);
    Piece tail = readBytes(*rc, nextId(), principal.get(), fs, &absolute, &middle);
    EXPECT_EQ(tail.kind, 0);
    EXPECT_EQ(tail.data, body.substr(39990));

    struct Case {
        const char* what;
        std::string path;
        Any* offset;
        int kind;
    };
    Any zero((long long)0), negative((long long)-1), text("0");
    // Two groups of refusal: kind 15 for a path that is not to be read, and kind 24 for arguments
    // of the wrong number, type or range. In both, no bytes may come along with the refusal.
    Case cases[] = {
        {"root's own file", secret, &zero, 15},    {"a missing file", ft.dir + "/none.txt", &zero, 15},
        {"a directory", ft.dir, &zero, 15},        {"a path that climbs", "a/../../" + rel, &zero, 15},
        {"no offset", rel, nullptr, 24},           {"a text offset", rel, &text, 24},
        {"a negative offset", rel, &negative, 24},
    };
    for (const Case& c : cases) {
        Any path(c.path.c_str());
        Piece piece = readBytes(*rc, nextId(), principal.get(), fs, &path, c.offset);
        EXPECT_EQ(piece.kind, c.kind) << c.what;
        EXPECT_TRUE(piece.data.empty()) << c.what;
    }
    Piece none = readBytes(*rc, nextId(), principal.get(), fs, nullptr, nullptr);
    EXPECT_EQ(none.kind, 24);

    // The login's chroot prefix roots every path.
    std::string conf = tree->install + "/security/chroot.conf";
    mkdir((tree->install + "/security").c_str(), 0755);
    // One line of user name and directory. The daemon is already running, so the prefix has to
    // take effect without a restart.
    e2e::writeFile(conf, std::string(kUser) + ": " + ft.dir + "\n");
    // Links inside the jail that lead out of it resolve beneath the jail's root, where there is
    // nothing: a readable file outside stays out of reach.
    std::string outsideFile = tree->root + "/outside-the-jail.txt";
    e2e::writeFile(outsideFile, "outside");
    // Sets the mode explicitly, so the umask cannot make the file unreadable. A refusal then has
    // to come from the jail and not from permissions.
    ASSERT_EQ(chmod(outsideFile.c_str(), 0644), 0);
    ASSERT_EQ(symlink(outsideFile.c_str(), (ft.dir + "/absolute-link").c_str()), 0);
    ASSERT_EQ(symlink("../outside-the-jail.txt", (ft.dir + "/relative-link").c_str()), 0);
    // The counterpart to the two links that lead out: a link whose target lies inside the jail
    // must go on working.
    ASSERT_EQ(symlink("pieces.txt", (ft.dir + "/inner-link").c_str()), 0);
    Any inside("pieces.txt"), outside(rel.c_str()), absLink("absolute-link"), relLink("relative-link"),
        innerLink("inner-link");
    Piece jailed = readBytes(*rc, nextId(), principal.get(), fs, &inside, &middle);
    Piece escaped = readBytes(*rc, nextId(), principal.get(), fs, &outside, &zero);
    Piece viaAbsolute = readBytes(*rc, nextId(), principal.get(), fs, &absLink, &zero);
    Piece viaRelative = readBytes(*rc, nextId(), principal.get(), fs, &relLink, &zero);
    Piece viaInner = readBytes(*rc, nextId(), principal.get(), fs, &innerLink, &middle);
    // The prefix goes away before the results are judged, since it would otherwise apply to the
    // same login in later tests. The five reads that need it are done by now.
    unlink(conf.c_str());
    EXPECT_EQ(jailed.kind, 0);
    EXPECT_EQ(jailed.data, body.substr(39990));
    EXPECT_EQ(escaped.kind, 15);
    EXPECT_EQ(viaAbsolute.kind, 15);
    EXPECT_EQ(viaRelative.kind, 15);
    EXPECT_EQ(viaInner.kind, 0);
    EXPECT_EQ(viaInner.data, body.substr(39990));
}

TEST_F(DirServE2E, RemoteWritesReplaceTheirTargetAndStayWithTheirConnection) {
    FileTree ft(tree->root);
    std::string target = ft.put("target.txt", "old content that is longer", 0644);
    struct passwd* pw = getpwnam(kUser);
    // The target is handed to the test user, so the write is done by its owner and the owner can
    // be compared afterwards.
    ASSERT_EQ(chown(target.c_str(), pw->pw_uid, pw->pw_gid), 0);
    auto rc = raw();
    long long id = nextId();
    DirectoryObject o("Hhost", new Any(("F" + target).c_str()));
    rc->send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, id, principal.get(), &o));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_WRITE_REMOTE_FILE_REPLY) << (r.items ? r.items->code : -1);
    // In this reply the code field is the key of the new receiver. The data messages name the
    // receiver by this key and not by a request id.
    int key = r.items->code;

    // Another connection cannot feed it; an unknown key neither.
    auto other = raw();
    other->send(DirProtocol::writeRemoteFileData(key, false, "evil", 4));
    rc->send(DirProtocol::writeRemoteFileData(key + 1000, false, "x", 1));
    // Both connections get an error: one used a key that belongs to another connection, the other
    // a key that is not in use. The request id is 0 because a data message has none to give back.
    for (DirConnection* c : {other.get(), rc.get()}) {
        Reply x = readReply(*c);
        ASSERT_EQ(x.type, M_ERROR_REPLY);
        EXPECT_EQ(x.items->requestId, 0);
        EXPECT_EQ(x.items->code, 22);
    }
    std::string want;
    for (int i = 0; i < 50; i++) {
        std::string part = "part" + std::to_string(i) + ";";
        want += part;
        // The flag is true for the fiftieth piece alone and marks the end of the file.
        rc->send(DirProtocol::writeRemoteFileData(key, i == 49, part.data(), part.size()));
    }
    // Nothing announces the end of a successful write, so the test polls the target until it holds
    // the whole text.
    ASSERT_TRUE(waitFor([&] { return e2e::readFile(target) == want; }, 10000)) << e2e::readFile(target);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The new content must still belong to the test user, not to the account the daemon runs
    // under.
    EXPECT_EQ(st.st_uid, getpwnam(kUser)->pw_uid);
    EXPECT_EQ(readReply(*rc, 500).type, -1);
}

// A file system the test serves itself, mounted for the test user with room for others: it answers the
// kernel's greeting and its root's attributes, and when armed holds the next name looked up until
// released, so that the process asking waits inside its open while the test looks at it.
class HeldLookups {
public:
    // Each step that fails returns early with _mounted false, and the tests then skip and print
    // errno. Without forOthers the allow_other option is left out, and the kernel lets in only
    // processes that belong wholly to the mounting user.
    HeldLookups(const std::string& mnt, uid_t uid, gid_t gid, bool forOthers = true)
        : _mnt(mnt), _uid(uid), _gid(gid) {
        mkdir(mnt.c_str(), 0755);
        _fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (_fd < 0) return;
        std::string opts = "fd=" + std::to_string(_fd) + ",rootmode=40000,user_id=" + std::to_string(uid) +
                           ",group_id=" + std::to_string(gid) + (forOthers ? ",allow_other" : "");
        if (mount("qibtest", mnt.c_str(), "fuse.qibtest", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) return;
        _mounted = true;
        // Starting after the mount is early enough: the kernel's greeting waits on the descriptor
        // until it is read.
        _server = std::thread([this] { serve(); });
    }
    ~HeldLookups() {
        // Detaching works even while a process is still inside the file system, as one in a held
        // lookup is.
        if (_mounted) umount2(_mnt.c_str(), MNT_DETACH);
        {
            std::lock_guard<std::mutex> l(_m);
            // Stopping alone would not be enough: the server thread may be waiting for _armed to
            // become false, and the join below would then never return. The descriptor is closed
            // after the join because the thread reads and writes it.
            _stop = true;
            _armed = false;
        }
        _cv.notify_all();
        if (_server.joinable()) _server.join();
        if (_fd >= 0) close(_fd);
        rmdir(_mnt.c_str());
    }
    bool mounted() const { return _mounted; }
    void arm() {
        std::lock_guard<std::mutex> l(_m);
        _armed = true;
        // Forgets the last process, so asker() reports one that came after this call.
        _asker = 0;
    }
    // The process whose lookup is held, 0 when none came in time.
    pid_t asker(int ms) {
        std::unique_lock<std::mutex> l(_m);
        // The condition is checked before waiting, so ms of 0 simply asks whether a lookup is held
        // or has been held since arm().
        _cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return _asker != 0; });
        return _asker;
    }
    // The held lookup, and every later one, finds nothing.
    void release() {
        {
            std::lock_guard<std::mutex> l(_m);
            _armed = false;
        }
        _cv.notify_all();
    }

private:
    void reply(uint64_t unique, int error, const void* body, size_t n) {
        // Header and body go out in one write, as the kernel takes one reply per write. The length
        // counts both parts, and unique names the request being answered.
        std::vector<char> out(sizeof(fuse_out_header) + n);
        fuse_out_header h = {};
        h.len = (uint32_t)out.size();
        h.error = error;
        h.unique = unique;
        memcpy(out.data(), &h, sizeof h);
        if (n) memcpy(out.data() + sizeof h, body, n);
        if (write(_fd, out.data(), out.size()) < 0) perror("fuse reply");
    }
    void serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 17));
        for (;;) {
            {
                std::lock_guard<std::mutex> l(_m);
                if (_stop) return;
            }
            struct pollfd pf = {_fd, POLLIN, 0};
            // The limit of 100 ms brings the loop back to the check of _stop even when no request
            // arrives.
            if (poll(&pf, 1, 100) != 1) continue;
            ssize_t n = read(_fd, buf.data(), buf.size());
            if (n < (ssize_t)sizeof(fuse_in_header)) {
                // ENODEV is the kernel's word that the file system has been unmounted, so there is
                // nothing left to serve.
                if (n < 0 && errno == ENODEV) return;
                continue;
            }
            fuse_in_header in;
            memcpy(&in, buf.data(), sizeof in);
            if (in.opcode == FUSE_INIT) {
                fuse_init_in init;
                memcpy(&init, buf.data() + sizeof in, sizeof init);
                fuse_init_out o = {};
                o.major = FUSE_KERNEL_VERSION;
                o.minor = FUSE_KERNEL_MINOR_VERSION;
                o.max_readahead = init.max_readahead;
                o.max_background = 4;
                o.congestion_threshold = 3;
                o.max_write = 4096;
                o.time_gran = 1;
                reply(in.unique, 0, &o, sizeof o);
            } else if (in.opcode == FUSE_GETATTR) {
                // The root is the only node there is, because every lookup finds nothing. The same
                // directory attributes therefore answer whichever node is asked about.
                fuse_attr_out o = {};
                o.attr.ino = in.nodeid;
                o.attr.mode = S_IFDIR | 0755;
                o.attr.nlink = 2;
                o.attr.uid = _uid;
                o.attr.gid = _gid;
                reply(in.unique, 0, &o, sizeof o);
            } else if (in.opcode == FUSE_LOOKUP) {
                std::unique_lock<std::mutex> l(_m);
                if (_armed) {
                    _asker = (pid_t)in.pid;
                    _cv.notify_all();
                    // Waiting gives up the mutex, so arm(), asker() and release() go on working
                    // meanwhile. This one thread serves everything, so other requests to the file
                    // system wait as well until the lookup is let go.
                    _cv.wait(l, [&] { return !_armed; });
                }
                l.unlock();
                reply(in.unique, -ENOENT, nullptr, 0);
            } else if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET &&
                       in.opcode != FUSE_INTERRUPT) {
                reply(in.unique, -ENOSYS, nullptr, 0);
            }
        }
    }

    std::string _mnt;
    uid_t _uid;
    gid_t _gid;
    int _fd = -1;
    bool _mounted = false;
    std::thread _server;
    std::mutex _m;
    std::condition_variable _cv;
    bool _stop = false;
    bool _armed = false;
    pid_t _asker = 0;
};

// What a process of the user could do to pid: one bit per way in that worked.
enum Reach { kSignal = 1, kTrace = 2, kMemFile = 4, kVmRead = 8, kOomScore = 16, kFdDir = 32 };

int reachAsUser(const struct passwd* pw, pid_t pid) {
    pid_t c = fork();
    if (c == 0) {
        gid_t g = pw->pw_gid;
        // The order matters: once the user id is given up, the process no longer has the right to
        // change its groups. The exit code 127 cannot be confused with a result, as the six bits
        // add up to 63 at most.
        if (setgroups(1, &g) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(127);
        int got = 0;
        // Signal 0 is not delivered; it only tests whether this process would be allowed to send
        // one.
        if (kill(pid, 0) == 0) got |= kSignal;
        // Seizing attaches without stopping the target, and it is let go again at once so that the
        // later probes find it undisturbed.
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {
            got |= kTrace;
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        }
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
        int fd = open(path, O_RDONLY);
        if (fd >= 0) got |= kMemFile;
        char byte;
        struct iovec local = {&byte, 1}, remote = {(void*)0x1000, 1};
        // An address the process lacks: a refusal is EPERM, a look that was let in finds nothing.
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0 || errno == EFAULT) got |= kVmRead;
        snprintf(path, sizeof path, "/proc/%d/oom_score_adj", (int)pid);
        if ((fd = open(path, O_WRONLY)) >= 0) got |= kOomScore;
        snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
        if ((fd = open(path, O_RDONLY | O_DIRECTORY)) >= 0) got |= kFdDir;
        _exit(got);
    }
    int st = 0;
    // A failed fork, a failed wait and a probe ended by a signal give -1, so none of them reads as
    // 0, the answer for no way in.
    if (c < 0 || waitpid(c, &st, 0) != c || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

int countEntries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* de = d ? readdir(d) : nullptr)
        if (de->d_name[0] != '.') n++;
    if (d) closedir(d);
    return d ? n : -1;
}

// Whether a root process without capabilities may open pid's memory: only while pid is dumpable.
bool capabilityLessRootOpensMemory(pid_t pid) {
    pid_t c = fork();
    if (c == 0) {
        struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of this call describes 64 capability bits in two structures of 32, so both
        // have to be passed. Left at zero, they clear every set.
        struct __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capset, &head, caps) != 0) _exit(2);
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
        _exit(open(path, O_RDONLY) >= 0 ? 0 : 1);
    }
    int st = 0;
    // True needs exit code 0 from the child. A failed fork, a failed capset with its exit code 2,
    // and a refused open all give false.
    return c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// One line of /proc/<pid>/status, without its name.
std::string statusLine(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            // The values are separated by tabs in the file. Reading them as words and joining them
            // with single spaces turns them into a form such as "0 0 0 1000", which the tests can
            // compare directly.
            std::istringstream words(line.substr(name.size() + 1));
            std::string w, out;
            while (words >> w) out += (out.empty() ? "" : " ") + w;
            return out;
        }
    return "";
}

// The child that opens, creates, renames and removes for a principal shares the daemon's memory: the
// user it acts for must have no way into it. It acts as the user on files alone, is never the user's
// process, and holds no capability; held in a lookup of a file system the user serves, it is looked at.
TEST_F(DirServE2E, TheFileOpChildIsNeverTheUsersProcess) {
    FileTree ft(tree->root);
    struct passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    HeldLookups fuse(ft.dir + "/served", uid, gid);
    if (!fuse.mounted()) GTEST_SKIP() << "no file system in user space here: " << strerror(errno);
    auto rc = raw();
    struct Case {
        const char* what;
        int request;
        const char* name;
        int reply;
    };
    Case cases[] = {
        {"a read", M_READ_REMOTE_FILE, "wanted.txt", M_ERROR_REPLY},
        {"a write", M_WRITE_REMOTE_FILE, "written.txt", M_ERROR_REPLY},
    };
    // The four numbers are the real, effective, saved and file-system ids. The first three stay
    // root's, and the last, which the kernel uses for file access, is the user's.
    std::string ids = "0 0 0 " + std::to_string(uid), gids = "0 0 0 " + std::to_string(gid);
    for (const Case& c : cases) {
        // Armed before the request goes out, or the lookup could pass before there was anything to
        // hold it.
        fuse.arm();
        DirectoryObject o("Hhost", new Any(("F" + ft.dir + "/served/" + c.name).c_str()));
        rc->send(DirProtocol::objectRequest(c.request, nullptr, nextId(), principal.get(), &o));
        // Returns once the child is stuck in its open. Everything about it is read between here
        // and release(), because it may finish and disappear right afterwards.
        pid_t child = fuse.asker(10000);
        ASSERT_GT(child, 0) << c.what;
        std::string uids = statusLine(child, "Uid"), groups = statusLine(child, "Gid");
        std::string capEff = statusLine(child, "CapEff"), capPrm = statusLine(child, "CapPrm");
        int reach = reachAsUser(pw, child);
        // The entries are listed by the test's own process, so the descriptor used for listing
        // does not add to the child's count.
        int fds = countEntries("/proc/" + std::to_string(child) + "/fd");
        std::string childGroups = statusLine(child, "Groups");
        fuse.release();
        EXPECT_EQ(uids, ids) << c.what;
        EXPECT_EQ(groups, gids) << c.what;
        EXPECT_EQ(capEff, "0000000000000000") << c.what;
        EXPECT_EQ(capPrm, "0000000000000000") << c.what;
        EXPECT_EQ(reach, 0) << c.what;
        // Its answer's socket and the root it resolves beneath: none of the daemon's descriptors.
        EXPECT_EQ(fds, 2) << c.what;
        // Once released, the lookup finds nothing, so the read and the write both end in an error
        // reply. Waiting for it also finishes this case before the next one arms the file system
        // again.
        Reply r = readReply(*rc, 20000);
        EXPECT_EQ(r.type, c.reply) << c.what;
    }
}

// A file system a user mounts for himself alone reaches only processes wholly his: the file-op child,
// never the user's, is refused at once instead of waiting in it for as long as the user likes.
TEST_F(DirServE2E, AUsersOwnFileSystemCannotHoldTheFileOpChild) {
    FileTree ft(tree->root);
    struct passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    HeldLookups fuse(ft.dir + "/own", pw->pw_uid, pw->pw_gid, false);
    if (!fuse.mounted()) GTEST_SKIP() << "no file system in user space here: " << strerror(errno);
    auto rc = raw();
    fuse.arm();
    DirectoryObject o("Hhost", new Any(("F" + ft.dir + "/own/wanted.txt").c_str()));
    rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    Reply r = readReply(*rc, 10000);
    // Asked after the reply and without waiting: 0 means that no lookup ever reached the server
    // thread, so the refusal came from the kernel.
    pid_t held = fuse.asker(0);
    fuse.release();
    EXPECT_EQ(held, 0);
    EXPECT_EQ(r.type, M_ERROR_REPLY);
    // If no reply came in time, the request was being held until release() above. Its late answer
    // is awaited so that the connection does not close in the middle of it.
    if (r.type == -1) readReply(*rc, 30000);
}

// The file-op child shares the daemon's memory, and with it the flag that lets the daemon dump core:
// the child's change of identity must not leave the daemon without its core dumps.
TEST_F(DirServE2E, TheDaemonStaysDumpableAfterFileOps) {
    // The probe itself: a process of the test's, dumpable, is open to it.
    pid_t idle = fork();
    if (idle == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(idle, 0);
    // Checks the method on a process known to be dumpable. If even that one cannot be opened, a
    // refusal by the daemon would prove nothing and the test is skipped.
    bool probeWorks = capabilityLessRootOpensMemory(idle);
    kill(idle, SIGKILL);
    waitpid(idle, nullptr, 0);
    if (!probeWorks)
        GTEST_SKIP() << "this host lets no process without the tracing capability look into another";

    FileTree ft(tree->root);
    std::string readable = ft.put("dumpable.txt", "body", 0644);
    auto rc = raw();
    // Several reads in a row make the child change its identity more than once. Both replies are
    // awaited each time, so a request is finished before the next one starts.
    for (int i = 0; i < 3; i++) {
        DirectoryObject o("Hhost", new Any(("F" + readable).c_str()));
        rc->send(DirProtocol::objectRequest(M_READ_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
        Reply r = readReply(*rc);
        ASSERT_EQ(r.type, M_READ_REMOTE_FILE_REPLY);
        ASSERT_EQ(readReply(*rc).type, M_READ_REMOTE_FILE_DATA);
    }
    EXPECT_TRUE(capabilityLessRootOpensMemory(daemon->pid()));
}

// The connection ends while a piece of its file is being written: the receiver goes with it, temporary
// file included, once the write is done.
TEST_F(DirServE2E, AReceiverWhoseConnectionEndsMidWriteGoesWithIt) {
    FileTree ft(tree->root);
    std::string target = ft.put("held.txt", "old content", 0644);
    struct passwd* pw = getpwnam(kUser);
    ASSERT_EQ(chown(target.c_str(), pw->pw_uid, pw->pw_gid), 0);
    auto temps = [&] {
        int n = 0;
        DIR* d = opendir(ft.dir.c_str());
        // The prefix compared is 14 characters long, the whole of ".held.txt.new.", so the target
        // itself is not counted.
        while (struct dirent* de = d ? readdir(d) : nullptr)
            if (strncmp(de->d_name, ".held.txt.new.", 14) == 0) n++;
        if (d) closedir(d);
        return n;
    };
    std::string release = tree->root + "/release-held-write";
    auto rc = raw();
    DirectoryObject o("Hhost", new Any(("F" + target).c_str()));
    rc->send(DirProtocol::objectRequest(M_WRITE_REMOTE_FILE, nullptr, nextId(), principal.get(), &o));
    Reply r = readReply(*rc);
    ASSERT_EQ(r.type, M_WRITE_REMOTE_FILE_REPLY) << (r.items ? r.items->code : -1);
    int key = r.items->code;
    // The temporary file exists as soon as the write is accepted, before any data. The pieces go
    // there, which is why the target can keep its old content if the transfer breaks off.
    ASSERT_EQ(temps(), 1);
    // With pause-writes on, the testsrv module holds a piece of this form, and the test later
    // creates the named file to let it go on.
    std::string piece = "PAUSE:" + release;
    rc->send(DirProtocol::writeRemoteFileData(key, false, piece.data(), piece.size()));
    ASSERT_TRUE(daemon->waitFor("testsrv: write paused", 10000)) << daemon->output();
    rc.reset();
    // Waited for before the release, so it is certain that the end of the connection was noticed
    // while the write was still held.
    EXPECT_TRUE(daemon->waitFor("dropped while it is written", 10000));
    e2e::writeFile(release, "");
    ASSERT_TRUE(daemon->waitFor("testsrv: write resumed", 10000));
    EXPECT_TRUE(waitFor([&] { return temps() == 0; }, 10000)) << temps();
    // The piece itself was written in the end, but into the temporary file that has now gone. The
    // target must be untouched.
    EXPECT_EQ(e2e::readFile(target), "old content");
    unlink(release.c_str());
}

TEST_F(DirServE2E, ServerOutlivesAConnectionLostMidExecute) {
    {
        auto rc = raw();
        DirectoryObject host("Hhost", nullptr);
        long long id = nextId();
        DirNameEntry e("testobj", "name", "e1");
        rc->send(DirProtocol::resolve(nullptr, id, principal.get(), &host, &e));
        Reply r = readReply(*rc);
        ASSERT_EQ(r.type, M_RESOLVE_REPLY);
        rc->send(DirProtocol::execute(nullptr, nextId(), principal.get(), r.items->object, "sleep", nullptr));
        // Gives the execute time to start before the end of the block closes the connection under
        // it.
        usleep(300000);
    }
    // Leaves the operation time to go on without its connection, so that a failure to cope with
    // that would show before the checks below.
    usleep(2500000);
    auto rc = raw();
    rc->send(DirProtocol::domainAttributesRequest());
    EXPECT_EQ(readReply(*rc).type, M_DOMAIN_ATTRIBUTES);
    EXPECT_EQ(kill(daemon->pid(), 0), 0);
}

// Login requests a client never makes, on a raw login connection.
Message* loginRequest(int type, const char* user, const char* domain, const std::string& keyPem) {
    Message* m = new Message(type);
    // The layout depends on the type. Type 2 sends user, password, key and domain, type 3 leaves
    // out the domain, and type 4 has neither password nor domain.
    m->writeString(user);
    if (type != 4) m->writeString("pw");
    m->writeBytes(keyPem.size(), keyPem.data());
    if (type == 2) m->writeString(domain);
    return m;
}

// Sends one request and returns the first integer of the answer. The result is -1 when the
// connection does not come up, when nothing comes back, or when the answer holds no integer.
int loginReply(const std::string& port, Message* request) {
    RecordingListener rec;
    int code = -1;
    rec.onMessage = [&](Connection*, Message* m) {
        int v = -1;
        m->readInt32(v);
        code = v;
        return 0;
    };
    Connection* c = Connection::create("127.0.0.1", port.c_str(), nullptr, nullptr, CT_LOGIN);
    c->_listener = &rec;
    c->connect();
    // Sending hands the message over. If the connection never came up, it still belongs to this
    // function and is deleted here.
    if (rec.waitEvent("complete", 15000))
        c->send(request);
    else
        delete request;
    rec.waitEvent("receive", 3000);
    // The connection goes before the listener and code do, because the callback refers to both.
    Connection::destroy(c);
    return code;
}

TEST_F(DirServE2E, RawLoginRequests) {
    std::string pem = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n";
    // The same unreadable key gives three outcomes: no answer for type 2, code 20 for type 3, and
    // code 32 once the domain is one the server does not serve. The last shows that the domain
    // decides the answer before the key does.
    EXPECT_EQ(loginReply(tree->dirPort, loginRequest(2, kUser, e2e::kDomain, pem)), -1);
    EXPECT_EQ(loginReply(tree->dirPort, loginRequest(3, kUser, e2e::kDomain, pem)), 20);
    EXPECT_EQ(loginReply(tree->dirPort, loginRequest(2, kUser, "west", pem)), 32);
}

TEST(DirServAgent, LoginOnAnAgentIs32) {
    // This test is outside the suite with the shared login, so it starts the communication thread
    // and the directory client itself.
    startComsThread();
    Directory::init();
    Tree t;
    t.writeConf();
    Daemon d(t);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.waitReady(120000)) << d.output();
    int err = 0;
    Directory* dir = Directory::authenticate("any.domain", "127.0.0.1", t.dirPort.c_str(), kUser, kPassword,
                                             nullptr, &err);
    EXPECT_EQ(dir, nullptr);
    // An agent serves no domain, so it gives the same code a primary gives for a domain it does
    // not serve.
    EXPECT_EQ(err, 32);
    if (dir) Directory::dispose(dir);
}

}  // namespace
