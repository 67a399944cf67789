// The test peer against real client connections: handshake outcomes, domain attributes, searches
// answered whole or as paced partial replies, fault modes, and the same over two processes.
#include "tests/peer/peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/stacks.h"

namespace {

// The client end: keeps every message and connection event for the test thread.
class Client : public ConnectionListener {
public:
    // The connection goes first, then the messages still queued. A message handed out by next()
    // has left the deque and belongs to its caller, so it is not deleted twice. A test that
    // destroys conn itself must set it to nullptr.
    ~Client() override {
        if (conn) Connection::destroy(conn);
        for (Message* m : _msgs) delete m;
    }
    // Connects with connection type type to the peer's port; waits for the outcome.
    bool connect(const std::string& port, int type) {
        conn = Connection::create("127.0.0.1", port.c_str(), nullptr, nullptr, type);
        // Set before connect(), so that no outcome can arrive while there is nobody to note it.
        conn->_listener = this;
        conn->connect();
        // Either outcome ends the wait, so a refusal returns false at once instead of using up the
        // 15 s.
        return waitFor([&] { return has("complete") || has("noconnect"); }, 15000) && has("complete");
    }
    // Takes the message over: from here the deque owns it until nextWithin() pops it or the
    // destructor deletes it.
    int onReceive(Connection*, Message* m) override {
        _cb.lock();
        _msgs.push_back(m);
        _cb.broadcast();
        _cb.unlock();
        return 1;
    }
    void onNoConnect(Connection*, int code) override { note("noconnect", code); }
    void onLost(Connection*) override { note("lost", 0); }
    void onClosed(Connection*) override { note("closed", 0); }
    void onConnectComplete(Connection*) override { note("complete", 0); }

    // The next message, waited for as work; NULL if none came. The caller owns it.
    std::unique_ptr<Message> next() { return nextWithin(testwait::ms(10000)); }
    // The next message within exactly ms (to see that nothing comes), or NULL.
    std::unique_ptr<Message> nextWithin(int ms) {
        // The deadline is fixed once, so waking without a message does not lengthen the wait.
        long long end = qib_monotonic_ms() + ms;
        _cb.lock();
        while (_msgs.empty() && qib_monotonic_ms() < end) _cb.wait(50);
        Message* m = nullptr;
        // The queue decides, not the clock: a message that came in just as the time ran out is
        // still returned.
        if (!_msgs.empty()) {
            m = _msgs.front();
            _msgs.pop_front();
        }
        _cb.unlock();
        return std::unique_ptr<Message>(m);
    }
    // Asks whether the event was ever noted, not for its code, since most events are stored with
    // code 0. Nothing clears events, so one stays seen for the life of the client.
    bool has(const std::string& what) {
        _cb.lock();
        bool r = events.count(what) > 0;
        _cb.unlock();
        return r;
    }
    bool waitEvent(const std::string& what, int ms) {
        return waitFor([&] { return has(what); }, ms);
    }

    Connection* conn = nullptr;
    std::map<std::string, int> events;

private:
    // A repeated event overwrites the code of the earlier one. There is no broadcast: tests wait
    // for events through waitFor, and only nextWithin() waits on _cb.
    void note(const char* what, int code) {
        _cb.lock();
        events[what] = code;
        _cb.unlock();
    }
    // Guards both _msgs and events, which the callbacks write and the test thread reads.
    CondBlock _cb;
    std::deque<Message*> _msgs;
};

// Runs one search of a pattern asking for count entries the way the client provider does:
// acknowledges each partial chunk only after decoding it. Returns the entries received and fills
// the number of messages and whether every chunk was acknowledged before the next arrived.
int searchThrough(Client& c, long long id, int count, int* messages, bool* paced, int ackedBefore = 0,
                  TestPeer* peer = nullptr) {
    // The number wanted travels as text in the pattern, for example count=250.
    DirNameEntry pattern("entry", "count", std::to_string(count).c_str());
    c.conn->send(DirProtocol::search(M_SEARCH, nullptr, id, nullptr, nullptr, &pattern, nullptr));
    int got = 0;
    *messages = 0;
    *paced = true;
    // The peer's count runs over all its searches, so the caller passes what was acknowledged
    // before this one.
    int acks = ackedBefore;
    for (;;) {
        std::unique_ptr<Message> m = c.next();
        // A timeout, an unreadable message, another request's id and an unexpected type all give
        // -1, which no expected count can equal.
        if (!m) return -1;
        (*messages)++;
        DirItems it;
        if (DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it) != 0 || it.requestId != id) return -1;
        if (it.type == M_SEARCH_REPLY) return got + it.results->getCount();
        if (it.type != M_SEARCH_PARTIAL_REPLY) return -1;
        got += it.results->getCount();
        // The last chunk is not acknowledged, so a search answered in 3 messages adds 2
        // acknowledgements.
        if (it.complete) return got;
        // The peer must not have sent another chunk before this acknowledgement.
        if (peer && peer->count("recv", M_SEARCH_PARTIAL_REPLY_OK) != acks) *paced = false;
        c.conn->send(DirProtocol::searchPartialOk(nullptr, id));
        acks++;
        // Waits until the peer has recorded this acknowledgement, so that the comparison on the
        // next round, and the total the caller reads afterwards, include it. Without a peer object
        // there is nothing to compare and *paced stays true.
        if (peer) peer->waitCount("recv", M_SEARCH_PARTIAL_REPLY_OK, acks, 5000);
    }
}

class PeerTest : public ::testing::Test {
protected:
    // Each test gets a peer of its own, so the counts and records it reads start empty. A failed
    // start is fatal here and the test body does not run.
    void SetUp() override {
        ASSERT_EQ(0, peer.start());
        peer.onSearch(TestPeer::countedSearch);
    }
    TestPeer peer;
};

TEST_F(PeerTest, AcceptsDirectoryConnectionsAndRefusesOtherTypes) {
    Client ok;
    EXPECT_TRUE(ok.connect(peer.port(), CT_DIRECTORY));
    Client refused;
    EXPECT_FALSE(refused.connect(peer.port(), CT_LOGIN));
    EXPECT_TRUE(refused.has("noconnect"));
    // Both handshakes must be on record before the records are read. In a connect record, code is
    // the connection type and kept tells whether the peer accepted it.
    ASSERT_TRUE(peer.waitCount("connect", -1, 2, 5000));
    auto recs = peer.records();
    int kept = 0, refusedSeen = 0;
    for (auto& r : recs) {
        if (r.what != "connect") continue;
        if (r.code == CT_DIRECTORY && r.kept) kept++;
        if (r.code == CT_LOGIN && !r.kept) refusedSeen++;
    }
    EXPECT_EQ(1, kept);
    EXPECT_EQ(1, refusedSeen);
}

TEST_F(PeerTest, AnswersDomainAttributesOnlyWhenItHasThem) {
    Client c;
    ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
    c.conn->send(DirProtocol::domainAttributesRequest());
    // The silence below means something only once the peer has the request; otherwise it could
    // just be that the request was still on its way.
    ASSERT_TRUE(peer.waitCount("recv", M_DOMAIN_ATTRIBUTES, 1, 5000));
    EXPECT_EQ(nullptr, c.nextWithin(300).get());

    Attributes* a = new Attributes();
    a->setAttribute("ftPort", "14901");
    peer.setDomainAttributes(a);
    // The same connection asks again, so attributes set after the handshake must count for it too.
    c.conn->send(DirProtocol::domainAttributesRequest());
    std::unique_ptr<Message> m = c.next();
    ASSERT_TRUE(m);
    DirItems it;
    ASSERT_EQ(0, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it));
    EXPECT_EQ(M_DOMAIN_ATTRIBUTES, it.type);
    EXPECT_STREQ("14901", it.attributes->getStringAttribute("ftPort"));
}

TEST_F(PeerTest, SearchesOfTwentySixOrMoreArePacedPartialReplies) {
    Client c;
    ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
    struct Row {
        int count;
        int messages;
    } rows[] = {{25, 1}, {26, 1}, {100, 2}, {250, 3}, {0, 1}};
    // Ids run from 101 to 105, one for each row. A message left over from an earlier row would
    // carry the wrong id and make searchThrough return -1.
    long long id = 100;
    int acks = 0;
    for (auto& r : rows) {
        int messages = 0;
        bool paced = false;
        EXPECT_EQ(r.count, searchThrough(c, ++id, r.count, &messages, &paced, acks, &peer)) << r.count;
        EXPECT_EQ(r.messages, messages) << r.count;
        EXPECT_TRUE(paced) << r.count;
        // Carries the running total into the next row: 0 after the rows of 25 and 26, 1 after 100,
        // 3 after 250.
        acks = peer.count("recv", M_SEARCH_PARTIAL_REPLY_OK);
    }
    // 25 entries went whole; 26 as one complete chunk.
    auto recs = peer.records();
    std::vector<std::pair<int, int>> sent;  // type, entries
    for (auto& r : recs)
        if (r.what == "sent") sent.push_back({r.type, r.code});
    // Fatal, because the two checks below index the first two entries. They follow the order of
    // rows, so sent[0] belongs to 25 and sent[1] to 26.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::make_pair((int)M_SEARCH_REPLY, 25), sent[0]);
    EXPECT_EQ(std::make_pair((int)M_SEARCH_PARTIAL_REPLY, 26), sent[1]);
}

TEST_F(PeerTest, ScriptedHandlersAndErrorsAnswerWithTheRequestId) {
    Client c;
    ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
    peer.on(M_GET_ATTRIBUTES, [](const DirItems& it) {
        Attributes a;
        a.setAttribute("owner", "root");
        return DirProtocol::attributesReply(it.requestId, &a);
    });
    DirectoryObject target("H", nullptr);
    c.conn->send(DirProtocol::objectRequest(M_GET_ATTRIBUTES, nullptr, 77, nullptr, &target));
    std::unique_ptr<Message> m = c.next();
    ASSERT_TRUE(m);
    DirItems it;
    ASSERT_EQ(0, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it));
    EXPECT_EQ(77, it.requestId);
    EXPECT_STREQ("root", it.attributes->getStringAttribute("owner"));

    // A search the script cannot serve comes back as an error reply.
    DirNameEntry noCount("entry");
    // The pattern has the same name as in searchThrough but no count, which is what the counted
    // search needs to answer.
    c.conn->send(DirProtocol::search(M_SEARCH, "agent-1", 78, nullptr, &target, &noCount, nullptr));
    m = c.next();
    ASSERT_TRUE(m);
    DirItems err;
    // An error reply is itself well formed, so read returns 0 and the failure is found in
    // err.code.
    ASSERT_EQ(0, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, err));
    EXPECT_EQ(M_ERROR_REPLY, err.type);
    EXPECT_EQ(78, err.requestId);
    EXPECT_EQ(15, err.code);
    // One record must hold both the proxy name and the id, which shows that the name reached the
    // peer with this very request.
    bool proxySeen = false;
    for (auto& r : peer.records())
        if (r.what == "recv" && r.type == 10002 && r.proxy == "agent-1" && r.requestId == 78)
            proxySeen = true;
    EXPECT_TRUE(proxySeen);
}

TEST_F(PeerTest, FaultModes) {
    // Each block has its own Client, so events noted for one fault cannot satisfy the checks of
    // the next. The peer is shared and its fault is not reset in between, so it is set anew after
    // each connect.
    DirectoryObject target("H", nullptr);
    {
        Client c;
        ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
        peer.setFault(TestPeer::FAULT_MALFORMED);
        c.conn->send(DirProtocol::objectRequest(M_GET_ACL, nullptr, 5, nullptr, &target));
        std::unique_ptr<Message> m = c.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(M_GET_ACL, m->type);
        DirItems it;
        EXPECT_EQ(14, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, it));
        // The id is still readable although the body is not, so a client can tell which request
        // failed.
        EXPECT_EQ(5, it.requestId);
    }
    {
        Client c;
        ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
        peer.setFault(TestPeer::FAULT_SILENCE);
        c.conn->send(DirProtocol::objectRequest(M_LIST, nullptr, 6, nullptr, &target));
        // The first block sent M_GET_ACL, so a count of 1 for M_LIST is this request.
        ASSERT_TRUE(peer.waitCount("recv", M_LIST, 1, 5000));
        EXPECT_EQ(nullptr, c.nextWithin(500).get());
        EXPECT_FALSE(c.has("lost"));
    }
    {
        Client c;
        ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
        peer.setFault(TestPeer::FAULT_CLOSE);
        c.conn->send(DirProtocol::objectRequest(M_LIST, nullptr, 7, nullptr, &target));
        // Waits for either event, so that the wrong one fails the next check at once instead of
        // after the timeout.
        ASSERT_TRUE(waitFor([&] { return c.has("closed") || c.has("lost"); }, 10000));
        EXPECT_TRUE(c.has("closed"));
    }
    {
        Client c;
        ASSERT_TRUE(c.connect(peer.port(), CT_DIRECTORY));
        peer.setFault(TestPeer::FAULT_DROP);
        c.conn->send(DirProtocol::objectRequest(M_LIST, nullptr, 8, nullptr, &target));
        EXPECT_TRUE(c.waitEvent("lost", 10000));
        EXPECT_FALSE(c.has("closed"));
    }
}

// The peer as a process of its own, against a real Connection of this process.
class PeerProcess {
public:
    bool start(std::vector<std::string> args) {
        // in feeds the child's standard input, out carries its standard output back.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this write end of its own input, it would never see the end of
            // input that stop() relies on.
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{(char*)QIB_TEST_PEER_PATH};
            for (auto& a : args) argv.push_back((char*)a.c_str());
            argv.push_back(nullptr);
            execv(QIB_TEST_PEER_PATH, argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and buffered
            // output copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // With this copy left open, a child that died would not bring end of file, and the select
        // below would run its full 30 s.
        close(out[1]);
        stdinFd = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[64] = {0};
        // The child prints its port once it listens; a child that dies closes the pipe.
        struct timeval tv = {30, 0};
        fd_set s;
        FD_ZERO(&s);
        FD_SET(out[0], &s);
        // select also reports end of file as readable; fgets then fails and tells it from a real
        // line. The child is not reaped here but by the destructor.
        if (select(out[0] + 1, &s, nullptr, nullptr, &tv) != 1 || !fgets(line, sizeof line, f)) {
            fclose(f);
            return false;
        }
        fclose(f);
        if (strncmp(line, "PORT ", 5) != 0) return false;
        // Cuts at the newline: "PORT 15001\n" gives "15001".
        port = std::string(line + 5, strcspn(line + 5, "\n"));
        return true;
    }
    // Closes the child's input and waits for it; kills it when it does not end in time.
    int stop() {
        // pid is -1 once the child is reaped, so the destructor does nothing after an explicit
        // stop().
        if (pid <= 0) return -1;
        close(stdinFd);
        int status = 0;
        // 500 rounds of 20 ms make the 10 s. The result is the raw wait status, so 0 means a
        // normal exit with code 0.
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            usleep(20000);
        }
        // Printed before the kill, while the process still exists.
        teststacks::print(pid, "did not end within 10 s of the end of its input");
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~PeerProcess() { stop(); }
    pid_t pid = -1;
    int stdinFd = -1;
    std::string port;
};

TEST(PeerTwoProcesses, HandshakeAndSearchesOfTwentyFiveTwentySixAndTwoHundredFifty) {
    DirProtocol::registerXlators();
    PeerProcess p;
    ASSERT_TRUE(p.start({"--attr", "ftPort=15001"}));
    Client c;
    ASSERT_TRUE(c.connect(p.port, CT_DIRECTORY));
    c.conn->send(DirProtocol::domainAttributesRequest());
    std::unique_ptr<Message> m = c.next();
    ASSERT_TRUE(m);
    DirItems attrs;
    ASSERT_EQ(0, DirProtocol::read(m.get(), DIR_CLIENT_SIDE, attrs));
    EXPECT_STREQ("15001", attrs.attributes->getStringAttribute("ftPort"));

    struct Row {
        int count;
        int messages;
    } rows[] = {{25, 1}, {26, 1}, {250, 3}};
    long long id = 1;
    for (auto& r : rows) {
        int messages = 0;
        // Not checked here: the peer's records are in the other process, so searchThrough gets no
        // peer to count with.
        bool paced = true;
        EXPECT_EQ(r.count, searchThrough(c, ++id, r.count, &messages, &paced)) << r.count;
        EXPECT_EQ(r.messages, messages) << r.count;
    }
    // Ends the connection before the peer is told to stop. Clearing conn keeps ~Client from
    // destroying it again.
    Connection::destroy(c.conn);
    c.conn = nullptr;
    EXPECT_EQ(0, p.stop());
}

TEST(PeerTwoProcesses, RefusingPeerEndsTheHandshake) {
    PeerProcess p;
    ASSERT_TRUE(p.start({"--refuse"}));
    Client c;
    EXPECT_FALSE(c.connect(p.port, CT_DIRECTORY));
    EXPECT_TRUE(c.has("noconnect"));
    // Having refused a connection, the peer must still end normally when its input closes.
    EXPECT_EQ(0, p.stop());
}

}  // namespace
