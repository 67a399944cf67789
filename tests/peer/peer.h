// A scripted stand-in for the daemon's side of a message-bus connection, for tests of the client
// side. It listens with a generated certificate, accepts or refuses connection types, answers
// M_DOMAIN_ATTRIBUTES, serves directory requests from per-test scripts (searches of 26 entries or
// more as partial replies paced by the client's acknowledgements), can misbehave on purpose, and
// records every connection event and message it sees or sends.
//
// Threads: scripts and recording run on the coms thread; every other method may be called from any
// thread. Handlers must not block.
#ifndef QIB_TESTS_PEER_PEER_H
#define QIB_TESTS_PEER_PEER_H

#include <openssl/x509.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "directory/dirprotocol.h"
#include "runtime/coms.h"
#include "runtime/sem.h"

class Attributes;
class DirectoryEnumeration;
struct TestIdentity;

class TestPeer : public ConnectorListener, public ConnectionListener {
public:
    // What the peer does with the next requests it receives.
    enum Fault {
        FAULT_NONE,
        FAULT_CLOSE,      // closes the connection (C_CLOSE) instead of answering
        FAULT_DROP,       // drops the link without a close record
        FAULT_SILENCE,    // records the request and answers nothing; heartbeats go on
        FAULT_MALFORMED,  // answers with the right reply type and request id but garbage items
    };

    // One thing seen or done. what: "connect" (code = connection type, kept = accepted), "lost",
    // "closed", "recv" (a message), "sent" (a message the peer sent).
    struct Record {
        std::string what;
        int type = 0;       // message type as on the wire (proxied types keep their offset)
        int code = 0;       // connection type, or entries of a sent search chunk
        bool kept = false;  // connect: accepted; sent chunk: complete
        long long requestId = 0;
        std::string proxy;            // target asset id of a proxied message
        std::string detail;           // operation, class of the name entry, or attribute list
        unsigned long long link = 0;  // received: the serial of the link it came on
    };

    // Builds the reply to one request, or NULL for none. items are the decoded request; the peer
    // sends what the handler returns.
    typedef std::function<Message*(const DirItems& items)> Handler;
    // The result of a search, or NULL to answer with an M_ERROR_REPLY of *err.
    typedef std::function<DirectoryEnumeration*(const DirItems& items, int* err)> SearchScript;

    TestPeer();
    ~TestPeer() override;
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Makes the identity and the listener on a free loopback port (or on port, when given: a peer
    // that stands in for one restarted); 0 or -1.
    int start(const std::string& port = "");
    // Refuses new connections and drops the ones held. The listening socket stays (connectors live
    // for the process).
    void stop();
    const std::string& port() const { return _port; }
    // The peer's certificate, for a client's trust anchor.
    X509* certificate() const;

    // --- the script; set before the client connects, or at any time from the test thread.
    void acceptTypes(std::set<int> types);
    // Takes a; NULL: M_DOMAIN_ATTRIBUTES is not answered (a server without such attributes).
    void setDomainAttributes(Attributes* a);
    void onSearch(SearchScript s);
    // Replaces the answer to one request type (after the proxy offset is removed).
    void on(int type, Handler h);
    void setFault(Fault f);

    // --- pushes to the newest live connection; 0 or a transport code.
    int send(Message* m);
    // The same, unrecorded, as fast as the link takes it: first waits (up to 10 s) while more than
    // mostUnsent bytes wait to go out on it.
    int sendPaced(Message* m, long long mostUnsent);

    // --- what happened
    std::vector<Record> records();
    int count(const std::string& what, int type = -1);
    // Waits at most ms for count(what, type) >= n.
    bool waitCount(const std::string& what, int type, int n, int ms);
    // Connections held now.
    int liveConnections();

    // ConnectorListener / ConnectionListener (coms thread).
    bool onNewConnection(Connection* c, int connectionType) override;
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

    // A search script: as many entries as the pattern's attribute "count" says (class "entry",
    // attribute name "e<i>", attributes {"index": "<i>"}); without "count", error 15.
    static DirectoryEnumeration* countedSearch(const DirItems& items, int* err);

    // The reply type of a request type, for malformed answers; 0 when it has none.
    static int replyTypeFor(int requestType);

private:
    struct BigSearch {
        Connection* connection;
        DirectoryEnumeration* results;
        int next;
    };

    void record(const Record& r);
    void forget(Connection* c);
    void reply(Connection* c, Message* m);
    void handle(Connection* c, Message* m);
    void answerSearch(Connection* c, const DirItems& it);
    void sendChunk(Connection* c, long long id);

    TestIdentity* _id;
    Connector* _connector;
    // Lives with the connector (for the process); stop() closes it.
    ConnectorListener* _gate;
    std::string _port;
    CriticalBlock _cb;
    std::set<int> _accept;
    Attributes* _domainAttributes;
    SearchScript _search;
    std::map<int, Handler> _handlers;
    Fault _fault;
    std::vector<Connection*> _live;
    std::vector<Connection*> _closing;  // closed by a fault, destroyed at stop
    std::map<long long, BigSearch> _big;
    std::vector<Record> _records;
    bool _stopped;
};

#endif
