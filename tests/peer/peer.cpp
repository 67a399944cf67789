/*
 * Runs the serving end of a directory connection from scripts held in memory. A new connection
 * passes through the gate to onNewConnection and, if accepted, joins _live; its messages then go
 * from onReceive to handle, which decodes, records and answers them or acts out the current fault.
 * Large search results wait in _big, and sendChunk moves them on one part per acknowledgement.
 * Scripts, connections and records are shared between threads under _cb, which is released before
 * a script runs, a message is sent or a connection is destroyed. Call start before expecting
 * connections; stop is final, because _stopped is never reset.
 */
#include "tests/peer/peer.h"

#include <stdlib.h>
#include <unistd.h>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "zem/any.h"

namespace {

// The connector's listener: it lives with the connector and forwards to the peer until the peer
// stops. The forwarding happens under the gate, so a stopped peer is never called again.
class PeerGate : public ConnectorListener {
public:
    explicit PeerGate(TestPeer* p) : _peer(p) {}
    bool onNewConnection(Connection* c, int connectionType) override {
        CriticalSection cs(_gate);
        return _peer ? _peer->onNewConnection(c, connectionType) : false;
    }
    // Waits for a forward already in progress, since onNewConnection holds the same lock for the
    // whole call. Once this returns, every later connection is refused with false.
    void close() {
        CriticalSection cs(_gate);
        _peer = nullptr;
    }

private:
    CriticalBlock _gate;
    TestPeer* _peer;
};

}  // namespace

TestPeer::TestPeer()
    : _id(nullptr),
      _connector(nullptr),
      _gate(nullptr),
      _accept({CT_DIRECTORY, CT_CALL_HOME}),
      _domainAttributes(nullptr),
      _fault(FAULT_NONE),
      _stopped(false) {
    DirProtocol::registerXlators();
}

TestPeer::~TestPeer() {
    stop();
    // Give the coms thread time to finish with the connections before their listener goes.
    for (int i = 0; i < 100 && liveConnections() > 0; i++) usleep(10000);
    delete _domainAttributes;
    // stop() destroys connections without going through forget(), so searches still waiting for
    // acknowledgements keep their results until here.
    for (auto& b : _big) delete b.second.results;
    // The connector outlives the peer; it refuses everything once its listener is gone, and its
    // identity must stay valid for the handshakes it may still run.
}

// Without a port it tries up to 5 fresh free ports, since another process may take one before
// bind. With a port it makes up to 50 attempts, sleeping 100 ms before each but the first, so it
// gives up after about 4.9 seconds.
int TestPeer::start(const std::string& port) {
    // Connectors live for the process, and so must the identity they hand out.
    static std::vector<TestIdentity*>* identities = new std::vector<TestIdentity*>();
    _id = new TestIdentity("qib-test-peer");
    identities->push_back(_id);
    _gate = new PeerGate(this);
    _connector = Connector::create(_gate, _id->cert, _id->key, 0);
    if (!_connector) return -1;
    for (int attempt = 0; attempt < (port.empty() ? 5 : 50); attempt++) {
        // The port of a peer that just went may still be held for a moment.
        if (!port.empty() && attempt > 0) usleep(100000);
        std::string p = port.empty() ? freePort() : port;
        if (_connector->bind(p.c_str()) == 0) {
            _port = p;
            return 0;
        }
    }
    return -1;
}

// Only the first call does anything, so the destructor may call it again. Setting _stopped and
// emptying both lists in one section means a connection arriving meanwhile is either in the lists
// taken here or refused by onNewConnection.
void TestPeer::stop() {
    std::vector<Connection*> live;
    {
        CriticalSection cs(_cb);
        if (_stopped) return;
        _stopped = true;
        live.swap(_live);
        live.insert(live.end(), _closing.begin(), _closing.end());
        _closing.clear();
    }
    // Must run without _cb held: the gate holds its own lock while onNewConnection takes _cb, so
    // closing it from inside _cb would take the two locks in the opposite order and could
    // deadlock.
    if (_gate) static_cast<PeerGate*>(_gate)->close();
    for (Connection* c : live) Connection::destroy(c);
}

X509* TestPeer::certificate() const { return _id ? _id->cert : nullptr; }

void TestPeer::acceptTypes(std::set<int> types) {
    CriticalSection cs(_cb);
    _accept = types;
}

// The old attributes can be deleted at once even while a request is being answered, because handle
// works on a copy it made under _cb.
void TestPeer::setDomainAttributes(Attributes* a) {
    CriticalSection cs(_cb);
    delete _domainAttributes;
    _domainAttributes = a;
}

void TestPeer::onSearch(SearchScript s) {
    CriticalSection cs(_cb);
    _search = s;
}

// An empty h brings back the built-in answer, since handle tests the handler before using it.
void TestPeer::on(int type, Handler h) {
    CriticalSection cs(_cb);
    _handlers[type] = h;
}

// The fault stays in force for every later request that has a reply type, until it is set again.
void TestPeer::setFault(Fault f) {
    CriticalSection cs(_cb);
    _fault = f;
}

// Consumes m even when there is no connection. The connection is locked before _cb is released, so
// it cannot leave _live between being picked and being locked. The record is made before the send,
// while m may still be read, and so exists even if the send fails.
int TestPeer::send(Message* m) {
    Connection* c = nullptr;
    {
        CriticalSection cs(_cb);
        if (!_live.empty()) c = _live.back();
        if (c) c->addLock();
    }
    if (!c) {
        delete m;
        return COMS_NOT_CONNECTED;
    }
    Record r;
    r.what = "sent";
    r.type = m->type;
    record(r);
    int rc = c->send(m);
    c->removeLock();
    return rc;
}

int TestPeer::sendPaced(Message* m, long long mostUnsent) {
    Connection* c = nullptr;
    {
        CriticalSection cs(_cb);
        if (!_live.empty()) c = _live.back();
        if (c) c->addLock();
    }
    if (!c) {
        delete m;
        return COMS_NOT_CONNECTED;
    }
    // 10000 rounds of 1 ms give the ten-second limit. Running out of time or losing the link only
    // ends the wait: the message is still handed to send, whose code is returned.
    for (int i = 0; i < 10000 && c->unsentBytes() > mostUnsent && c->isConnected(); i++) usleep(1000);
    int rc = c->send(m);
    c->removeLock();
    return rc;
}

std::vector<TestPeer::Record> TestPeer::records() {
    CriticalSection cs(_cb);
    return _records;
}

// A negative type matches every type, which suits events such as "lost" that carry none.
int TestPeer::count(const std::string& what, int type) {
    CriticalSection cs(_cb);
    int n = 0;
    for (auto& r : _records)
        if (r.what == what && (type < 0 || r.type == type)) n++;
    return n;
}

bool TestPeer::waitCount(const std::string& what, int type, int n, int ms) {
    return waitFor([&] { return count(what, type) >= n; }, ms);
}

int TestPeer::liveConnections() {
    CriticalSection cs(_cb);
    return (int)_live.size();
}

// Takes _cb itself, so callers leave their own section first.
void TestPeer::record(const Record& r) {
    CriticalSection cs(_cb);
    _records.push_back(r);
}

// Checking _stopped and adding to _live happen in one section, so stop cannot miss an accepted
// connection. The record comes afterwards, so a test that has waited for "connect" finds an
// accepted connection already available to send. Refusals are recorded too, with kept false.
bool TestPeer::onNewConnection(Connection* c, int connectionType) {
    bool keep;
    {
        CriticalSection cs(_cb);
        keep = !_stopped && _accept.count(connectionType) > 0;
        if (keep) {
            // A stand-in that checks no identity: its links count as proven.
            c->loggedIn();
            c->_listener = this;
            _live.push_back(c);
        }
    }
    Record r;
    r.what = "connect";
    r.code = connectionType;
    r.kept = keep;
    record(r);
    return keep;
}

// Drops the connection's unfinished searches and destroys it only if it was still in _live. One
// already taken by stop or moved to _closing is left to stop, which prevents a second destroy.
void TestPeer::forget(Connection* c) {
    bool held = false;
    {
        CriticalSection cs(_cb);
        for (auto it = _live.begin(); it != _live.end(); ++it) {
            if (*it == c) {
                _live.erase(it);
                held = true;
                break;
            }
        }
        for (auto it = _big.begin(); it != _big.end();) {
            if (it->second.connection == c) {
                delete it->second.results;
                it = _big.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (held) Connection::destroy(c);
}

void TestPeer::onNoConnect(Connection* c, int) { forget(c); }

void TestPeer::onLost(Connection* c) {
    Record r;
    r.what = "lost";
    record(r);
    forget(c);
}

void TestPeer::onClosed(Connection* c) {
    Record r;
    r.what = "closed";
    record(r);
    forget(c);
}

// handle also uses the 0 to let messages without a reply pass through untouched by faults.
// M_GET_ACL and M_DOMAIN_ATTRIBUTES are answered with their own type.
int TestPeer::replyTypeFor(int t) {
    switch (t) {
        case M_RESOLVE:
        case M_RESOLVE_ENDPOINT:
            return M_RESOLVE_REPLY;
        case M_SEARCH:
        case M_SEARCH_ENDPOINT:
        case M_SEARCH_NO_PARTIAL:
            return M_SEARCH_REPLY;
        case M_EXECUTE:
        case M_EXECUTE_FAST:
            return M_EXECUTE_REPLY;
        case M_GET_ATTRIBUTES:
            return M_GET_ATTRIBUTES_REPLY;
        case M_GET_ACL:
            return M_GET_ACL;
        case M_LIST:
            return M_LIST_REPLY;
        case M_OPEN_LISTENER:
        case M_OPEN_LISTENER2:
            return M_OPEN_LISTENER_REPLY;
        case M_READ_REMOTE_FILE:
            return M_READ_REMOTE_FILE_REPLY;
        case M_WRITE_REMOTE_FILE:
            return M_WRITE_REMOTE_FILE_REPLY;
        case M_SEARCH_PARTIAL_REPLY_OK:
            return M_SEARCH_PARTIAL_REPLY;
        case M_DOMAIN_ATTRIBUTES:
            return M_DOMAIN_ATTRIBUTES;
        default:
            return 0;
    }
}

void TestPeer::reply(Connection* c, Message* m) {
    if (!m) return;
    Record r;
    r.what = "sent";
    r.type = m->type;
    record(r);
    c->send(m);
}

int TestPeer::onReceive(Connection* c, Message* m) {
    handle(c, m);
    return 0;
}

// Works in a fixed order: decode, record, fault, decoding error, script, built-in answer. The
// record keeps m->type as received, while the choice of answer uses the decoded it.type.
void TestPeer::handle(Connection* c, Message* m) {
    DirItems it;
    int rc = DirProtocol::read(m, DIR_SERVER_SIDE, it);
    Record r;
    r.what = "recv";
    r.type = m->type;
    r.link = c->serial();
    r.requestId = it.requestId;
    if (it.proxyTarget) r.proxy = it.proxyTarget;
    if (it.operation)
        r.detail = it.operation;
    else if (it.entry && it.entry->className)
        r.detail = it.entry->className;
    else if (it.attrList)
        r.detail = it.attrList;
    // Recorded before any fault is applied, so tests can count requests that are never answered.
    record(r);

    Fault fault;
    Handler h;
    Attributes* domainAttributes = nullptr;
    {
        // Takes a snapshot of the script, so the handler runs without _cb and a change made
        // meanwhile applies from the next message on. The attribute copy belongs to this call, and
        // each return path below deletes it.
        CriticalSection cs(_cb);
        fault = _fault;
        auto f = _handlers.find(it.type);
        if (f != _handlers.end()) h = f->second;
        if (_domainAttributes) domainAttributes = new Attributes(*_domainAttributes);
    }
    int replyType = replyTypeFor(it.type);
    // Comes before the check of rc, so a request that failed to decode still meets the fault.
    // FAULT_SILENCE falls to the default branch and simply returns.
    if (fault != FAULT_NONE && replyType) {
        switch (fault) {
            case FAULT_CLOSE:
                c->close();
                {
                    // Destroyed only at stop: a destroy now would cut the close record off.
                    CriticalSection cs(_cb);
                    for (auto i = _live.begin(); i != _live.end(); ++i) {
                        if (*i == c) {
                            _live.erase(i);
                            // Out of _live, the connection is no longer counted or picked by send,
                            // and a later onClosed finds nothing to destroy.
                            _closing.push_back(c);
                            break;
                        }
                    }
                }
                break;
            case FAULT_DROP:
                forget(c);
                break;
            case FAULT_MALFORMED: {
                Message* bad = new Message(replyType);
                // The id goes first, and only for reply types whose reader expects one, so that
                // the client can match the reply to its request before it meets the junk.
                if (DirProtocol::clientReadsRequestId(replyType)) bad->writeInt64(it.requestId);
                const char junk[] = {(char)0xff, (char)0x00, (char)0x7f};
                bad->writeOpaqueObject(0, junk, sizeof junk);
                reply(c, bad);
                break;
            }
            default:
                break;
        }
        delete domainAttributes;
        return;
    }

    if (rc == -1) {  // a proxied request without a target: no answer
        delete domainAttributes;
        return;
    }
    if (rc != 0) {
        if (replyType)
            reply(c, DirProtocol::errorReply(it.type == M_EXECUTE ? M_EXEC_ERROR_REPLY : M_ERROR_REPLY,
                                             it.requestId, rc));
        delete domainAttributes;
        return;
    }
    // A handler wins over everything built in: one for M_SEARCH bypasses the onSearch script, and
    // one for M_SEARCH_PARTIAL_REPLY_OK stops further chunks from being sent.
    if (h) {
        reply(c, h(it));
    } else if (it.type == M_DOMAIN_ATTRIBUTES) {
        if (domainAttributes) reply(c, DirProtocol::domainAttributes(domainAttributes));
    } else if (it.type == M_SEARCH || it.type == M_SEARCH_ENDPOINT || it.type == M_SEARCH_NO_PARTIAL) {
        answerSearch(c, it);
    } else if (it.type == M_SEARCH_PARTIAL_REPLY_OK) {
        sendChunk(c, it.requestId);
    }
    delete domainAttributes;
}

void TestPeer::answerSearch(Connection* c, const DirItems& it) {
    SearchScript s;
    {
        CriticalSection cs(_cb);
        s = _search;
    }
    // Sent when no script is set, or when the script returns null without choosing a code.
    int err = 9;
    DirectoryEnumeration* e = s ? s(it, &err) : nullptr;
    if (!e) {
        reply(c, DirProtocol::errorReply(M_ERROR_REPLY, it.requestId, err));
        return;
    }
    if (it.type == M_SEARCH_NO_PARTIAL || e->getCount() < DirProtocol::PARTIAL_THRESHOLD) {
        Message* m = DirProtocol::searchReply(it.requestId, e);
        // Recorded by hand rather than through reply(), so that the record can carry the entry
        // count, which must be read before e is deleted.
        Record r;
        r.what = "sent";
        r.type = M_SEARCH_REPLY;
        r.code = e->getCount();
        r.kept = true;
        record(r);
        c->send(m);
        delete e;
        return;
    }
    {
        CriticalSection cs(_cb);
        // A request id used again replaces the unfinished search under that id, whose results
        // would otherwise leak. From here _big owns e.
        auto old = _big.find(it.requestId);
        if (old != _big.end()) delete old->second.results;
        _big[it.requestId] = BigSearch{c, e, 0};
    }
    // The first chunk goes out unasked; each later one waits for an acknowledgement.
    sendChunk(c, it.requestId);
}

void TestPeer::sendChunk(Connection* c, long long id) {
    Message* m = nullptr;
    int entries = 0;
    bool complete = false;
    {
        CriticalSection cs(_cb);
        auto f = _big.find(id);
        // The acknowledgement of the last chunk also ends here, because its search was erased when
        // that chunk was built.
        if (f == _big.end() || f->second.connection != c) return;  // an acknowledgement of nothing
        int next = 0;
        m = DirProtocol::searchPartialReply(id, f->second.results, f->second.next, &next, &complete);
        // The chunk's size is the distance the cursor moved: from 20 to 45 gives 25 entries.
        entries = next - f->second.next;
        f->second.next = next;
        // Freed and erased within the same section that built the reply, so forget cannot find the
        // results and delete them again.
        if (complete) {
            delete f->second.results;
            _big.erase(f);
        }
    }
    Record r;
    r.what = "sent";
    r.type = M_SEARCH_PARTIAL_REPLY;
    r.requestId = id;
    r.code = entries;
    r.kept = complete;
    record(r);
    c->send(m);
}

DirectoryEnumeration* TestPeer::countedSearch(const DirItems& it, int* err) {
    Any* v = it.entry ? it.entry->getAttributeValue("count") : nullptr;
    if (!v) {
        *err = 15;
        return nullptr;
    }
    // A text value goes through atoi, so "3" yields e0, e1 and e2, while text that is not a number
    // yields 0. Zero or a negative count returns an empty result, not an error.
    int n = v->getText() ? atoi(v->getText()) : v->getInt32();
    DirectoryEnumeration* e = new DirectoryEnumeration();
    for (int i = 0; i < n; i++) {
        std::string name = "e" + std::to_string(i);
        Attributes* a = new Attributes();
        a->setAttribute("index", std::to_string(i).c_str());
        e->append(new DirNameEntry("entry", "name", name.c_str()), a, nullptr);
    }
    return e;
}
