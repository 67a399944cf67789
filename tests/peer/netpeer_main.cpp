// qib-net-peer: the daemon's side of a network provider's connection, driven line by line from
// standard input, for tests of the client provider in a process of its own. Every command answers
// one line on standard output.
//
//   listen [port]                listen on a free port (or that one): "PORT <port>"
//   answer <type> <reply>|off    answer requests of that type with a well-formed reply of that
//                                other type under the request's id (off: as before)
//   spray <from> <to> <reply>    send replies of that type with every id from..to to the newest
//                                connection, as a server answering requests it never got
//   refuse                       refuse every connection type from now on (C_AUTHFAIL)
//   attrs <name>=<value>         answer M_DOMAIN_ATTRIBUTES with these attributes
//   noattrs                      never answer M_DOMAIN_ATTRIBUTES
//   silence                      record requests and answer none
//   push <what> [args]           event <guid> | ci <guid> | alert <id> | clear <id> | startsync |
//                                endsync | listener <lid> <n> [bad] | change <lid> <kind> <name> |
//                                stats <domain> <asset> | secobj <id> <service> <user> | verifycert <id> |
//                                attrs <name>=<value>... (M_DOMAIN_ATTRIBUTES nobody asked for)
//                                (an alert carries time 1000000000, level 3, code 7, message id
//                                "msg.id", arguments "one" and 2, an exception text and an ACL;
//                                a change is one entry of that kind with an ACL unless deleted)
//   count <type>                 "COUNT <n>": messages of that wire type received
//   links <type>                 "LINKS <serial>...": the links such messages came on, first seen first
//   lastattrs                    "ATTRS <list>" of the newest search ("-" for an empty list)
//   last <type>                  "LAST <requestId> <proxy> <detail>" of the newest such message
//   wait <type> <n> <ms>         "OK" once n such messages arrived, else "TIMEOUT"
//   fault none|drop|close        how the next requests are answered
//   agentkey <agentId>           make the agent identity (a new key, the agent id in 1.1.1.3):
//                                "KEY <public key PEM with | for newlines>"
//   callhome <port> [prove]      connect to 127.0.0.1:<port> with that identity (type 449); prove:
//                                ask M_PROVE_DOMAIN the moment the link is up (its reply counts as
//                                a message received, type 85)
//   conns                        "CONNS <n>" live server-side connections
//   relogin principal <name>|none|fail <code>
//                                what executes of "relogin" answer (tests/peer/netpeer_auth.h)
//   file <path> <content>        the agent's file at path for "readBytes" (served 8 bytes a pass;
//                                "-" is an empty file)
//   push readreply <id> <size>   M_READ_REMOTE_FILE_REPLY; push readdata <id> <total> <text>
//                                M_READ_REMOTE_FILE_DATA ("-" sends no bytes)
//   release                      answer every held execute and listen: "RELEASED <n>"
//   holdlistens on|off           while on, listens get no answer until "release"
//   heldlistens                  "HELD <n>": listens held so far and not released
//   holdresolves on|off          while on, resolves get no answer until "release" (which answers
//                                them as a resolve does)
//   serverkey                    "KEY <public key PEM with | for newlines>" of the listening identity,
//                                for a provider that checks it as an agent's key
//   blast <type> <from> <to> <count> <bytes>
//                                send count messages of that type (M_EXECUTE_UPDATE, M_EXECUTE_REPLY,
//                                M_EXEC_ERROR_REPLY, M_ALERT_UPDATE, M_ALERT_CLEAR) to the newest
//                                connection as fast as it takes them, ids cycling from..to, each
//                                carrying a text of that many bytes: "BLASTED <n>"
//                                also M_CI_UPDATE and M_EVENT_DISPATCH (a guid of that many bytes)
//                                and M_VERIFY_CERT (data of that many bytes), which a client answers
//   lie <path> <announced> <bytes>
//                                "readBytes" of path answers <bytes> bytes a pass, the first pass
//                                naming the file's size <announced>, later ones always more than read
//   releasewide <count> null|bare|empty|nested
//                                answer every held execute with an array of count elements: nulls,
//                                nulls of 15 bytes (no optional field), empty strings, or arrays each
//                                holding one array of one null
//   flood <entries> <gapUs>|off  from now on push M_LISTENER_UPDATE2 of that many entries to the
//                                newest connection, one every gapUs, until "flood off"
//   quit
//
// Searches answer with as many entries as the pattern's attribute "count" says; an attribute
// "delayms" spaces the partial chunks by that many milliseconds after each acknowledgement.
// Executes of "held" get no answer until "release" answers each of them with the value 0.
// Executes of "failkey" fail with code 23, the text "refused here", the message key "msg.key" and
// the user objects "one" and 2.
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/fileio.h"
#include "directory/future.h"
#include "directory/qibevent.h"
#include "directory/stats.h"
#include "runtime/message.h"
#include "runtime/tests/coms_support.h"
#include "tests/peer/netpeer_auth.h"
#include "tests/peer/peer.h"
#include "zem/any.h"

namespace {

TestPeer* peer = nullptr;

struct Paged {
    DirectoryEnumeration* results;
    int next;
    int delayMs;
};
CriticalBlock pagedLock;
std::map<long long, Paged> paged;
// The attribute list of the newest search; guarded by pagedLock.
std::string lastAttrs;

// The agent's files that "readBytes" serves, by path; guarded by pagedLock.
std::map<std::string, std::string> files;
const size_t kReadBytesChunk = 8;

// Files whose "readBytes" passes lie about their size: path -> (announced size, bytes a pass);
// guarded by pagedLock.
std::map<std::string, std::pair<long long, int>> lies;

// Resolves held while holdResolves is on; guarded by pagedLock.
bool holdResolves = false;
std::vector<long long> heldResolves;

// Request ids of the unanswered "held" executes; guarded by pagedLock.
std::vector<long long> held;
// Whether listens go unanswered, and the ids of those that did; guarded by pagedLock.
bool holdListens = false;
std::vector<long long> heldListens;

// The value of a "readBytes" answer: a FileIo, whose type id the value must carry itself.
Any* fileIoValue(FileIo* f) {
    Message m(1);
    m.writeObject(OBJ_FILEIO_ID, f);
    m.switchToRead();
    int ignored = 0;
    char* buf = nullptr;
    size_t len = 0;
    if (m.readOpaqueObjectField(-1, &ignored, &buf, &len) != 0) return new Any();
    return Any::newEncoded(OBJ_FILEIO_ID, buf, len);
}

Message* readBytes(const DirItems& it) {
    const char* path = it.nargs > 0 && it.args[0] ? it.args[0]->getText() : nullptr;
    long long offset = it.nargs > 1 && it.args[1] ? it.args[1]->getInt64() : 0;
    FileIo* f = nullptr;
    {
        CriticalSection cs(pagedLock);
        auto found = path ? files.find(path) : files.end();
        auto lie = path ? lies.find(path) : lies.end();
        if (lie != lies.end()) {
            int n = lie->second.second;
            char* data = n > 0 ? (char*)malloc((size_t)n) : nullptr;
            if (data) memset(data, 'x', (size_t)n);
            long long total = offset == 0 ? lie->second.first : offset + n + 1;
            f = new FileIo(total, 0, n, data);
        } else if (found == files.end()) {
            f = new FileIo(15, "Object Not Found");
        } else {
            const std::string& body = found->second;
            size_t from = offset < 0 ? 0 : std::min((size_t)offset, body.size());
            size_t n = std::min(kReadBytesChunk, body.size() - from);
            char* data = n ? (char*)malloc(n) : nullptr;
            if (n) memcpy(data, body.data() + from, n);
            f = new FileIo((long long)body.size(), 0, (int)n, data);
        }
    }
    FutureResult r(nullptr);
    r.value = fileIoValue(f);
    delete f;
    r.complete = true;
    return DirProtocol::executeReply(it.requestId, &r);
}

int intAttr(const DirItems& it, const char* name, int def) {
    Any* v = it.entry ? it.entry->getAttributeValue(name) : nullptr;
    if (!v) return def;
    // A name text gives the count as a string, a built entry as a number.
    if (const char* text = v->getText()) return atoi(text);
    char* t = v->toString(nullptr);
    int n = t ? atoi(t) : def;
    free(t);
    return n;
}

Message* nextChunk(long long id) {
    CriticalSection cs(pagedLock);
    auto f = paged.find(id);
    if (f == paged.end()) return nullptr;
    int next = 0;
    bool complete = false;
    Message* m = DirProtocol::searchPartialReply(id, f->second.results, f->second.next, &next, &complete);
    f->second.next = next;
    if (complete) {
        delete f->second.results;
        paged.erase(f);
    }
    return m;
}

Message* onSearch(const DirItems& it) {
    {
        CriticalSection cs(pagedLock);
        lastAttrs = it.attrList ? it.attrList : "";
    }
    int n = intAttr(it, "count", -1);
    if (n < 0) return DirProtocol::errorReply(M_ERROR_REPLY, it.requestId, 15);
    DirectoryEnumeration* e = new DirectoryEnumeration();
    for (int i = 0; i < n; i++) {
        Attributes* a = new Attributes();
        a->setAttribute("index", std::to_string(i).c_str());
        e->append(new DirNameEntry("entry", "name", ("e" + std::to_string(i)).c_str()), a, nullptr);
    }
    if (it.type == M_SEARCH_NO_PARTIAL || n < DirProtocol::PARTIAL_THRESHOLD) {
        Message* m = DirProtocol::searchReply(it.requestId, e);
        delete e;
        return m;
    }
    {
        CriticalSection cs(pagedLock);
        paged[it.requestId] = Paged{e, 0, intAttr(it, "delayms", 0)};
    }
    return nextChunk(it.requestId);
}

Message* onPartialOk(const DirItems& it) {
    int delay = 0;
    {
        CriticalSection cs(pagedLock);
        auto f = paged.find(it.requestId);
        if (f == paged.end()) return nullptr;
        delay = f->second.delayMs;
    }
    if (delay <= 0) return nextChunk(it.requestId);
    long long id = it.requestId;
    // Handlers must not block the coms thread: the chunk goes out later from a thread of its own.
    std::thread([id, delay] {
        usleep(delay * 1000);
        Message* m = nextChunk(id);
        if (m) peer->send(m);
    }).detach();
    return nullptr;
}

// Request type -> the reply type it is answered with instead of its own ("answer").
std::map<int, int> answerAs;

// A well-formed reply of that type under id; NULL for a type this peer cannot make.
Message* replyOfType(int type, long long id) {
    switch (type) {
        case M_RESOLVE_REPLY:
            return DirProtocol::resolveReply(id, new DirectoryObject("sprayed-key", new Any("sprayed")));
        case M_GET_ATTRIBUTES_REPLY: {
            Attributes a;
            a.setAttribute("os", "sprayed");
            return DirProtocol::attributesReply(id, &a);
        }
        case M_GET_ACL: {
            Acl acl("owner,group,rw");
            return DirProtocol::aclReply(id, &acl);
        }
        case M_LIST_REPLY: {
            ClassEnumeration c;
            c.append("sprayed");
            return DirProtocol::listReply(id, &c);
        }
        case M_SEARCH_REPLY:
        case M_SEARCH_PARTIAL_REPLY: {
            DirectoryEnumeration e;
            Attributes* a = new Attributes();
            a->setAttribute("index", "0");
            e.append(new DirNameEntry("entry", "name", "sprayed"), a, nullptr);
            if (type == M_SEARCH_REPLY) return DirProtocol::searchReply(id, &e);
            int next = 0;
            bool complete = false;
            return DirProtocol::searchPartialReply(id, &e, 0, &next, &complete);
        }
        case M_READ_REMOTE_FILE_REPLY:
            return DirProtocol::readRemoteFileReply(id, 3);
        case M_ERROR_REPLY:
        case M_EXEC_ERROR_REPLY:
            return DirProtocol::errorReply(type, id, 17);
        case M_EXECUTE_REPLY: {
            FutureResult r(nullptr);
            r.value = new Any("sprayed");
            r.complete = true;
            return DirProtocol::executeReply(id, &r);
        }
        case M_OPEN_LISTENER_REPLY:
            return DirProtocol::openListenerReply(id);
        case M_EXECUTE_UPDATE: {
            ExecuteUpdate u(1, 0.5, "sprayed");
            return DirProtocol::executeUpdate(id, &u);
        }
        default:
            return nullptr;
    }
}

// A message of type for id carrying a text of bytes bytes (blast).
Message* blastOf(int type, long long id, int bytes) {
    std::string text((size_t)std::max(bytes, 1), 'x');
    switch (type) {
        case M_CI_UPDATE: {
            CiUpdate u((text + std::to_string(id)).c_str(), 0, "asset-1", "dom");
            return DirProtocol::ciUpdate(&u);
        }
        case M_EVENT_DISPATCH: {
            QibEvent e("dom", "asset-1", "test");
            free(e.guid);
            e.guid = strdup((text + std::to_string(id)).c_str());
            return DirProtocol::eventDispatch(&e);
        }
        case M_VERIFY_CERT:
            return DirProtocol::verifyCert(id, text.data(), text.size());
        case M_EXECUTE_UPDATE: {
            ExecuteUpdate u(1, 0.5, text.c_str());
            return DirProtocol::executeUpdate(id, &u);
        }
        case M_EXECUTE_REPLY: {
            FutureResult r(nullptr);
            r.value = new Any(text.c_str());
            r.complete = true;
            return DirProtocol::executeReply(id, &r);
        }
        case M_EXEC_ERROR_REPLY:
            return DirProtocol::errorReply(type, id, 17);
        case M_ALERT_UPDATE: {
            int err = 0;
            Alert a(nullptr, DirName::createFromString("/host:name=h1", &err), false);
            a.updateWithArray(3, 7, text.c_str(), nullptr);
            return DirProtocol::alertUpdate(&a);
        }
        case M_ALERT_CLEAR:
            return DirProtocol::alertClear((text + std::to_string(id)).c_str());
        default:
            return nullptr;
    }
}

// Writes a null value with its type alone (the rest is optional on the wire): the smallest element
// a server can send.
int bareNullXlator(MessageBase* m, Translatable** obj, int direction) {
    Any* a = direction == 1 ? static_cast<Any*>(*obj) : nullptr;
    if (a && a->getType() == ANY_NULL) {
        m->writeInt32Field(1, ANY_NULL);
        return 0;
    }
    return AnyXlator(m, obj, direction);
}

// Registers h for a request type, unless "answer" says otherwise at the time of the request.
void on(int type, TestPeer::Handler h) {
    peer->on(type, [type, h](const DirItems& it) {
        int as = 0;
        {
            CriticalSection cs(pagedLock);
            auto f = answerAs.find(type);
            if (f != answerAs.end()) as = f->second;
        }
        if (as) return replyOfType(as, it.requestId);
        return h(it);
    });
}

void installHandlers() {
    on(M_SEARCH, onSearch);
    on(M_SEARCH_NO_PARTIAL, onSearch);
    on(M_SEARCH_ENDPOINT, onSearch);
    on(M_SEARCH_PARTIAL_REPLY_OK, onPartialOk);
    on(M_RESOLVE, [](const DirItems& it) {
        {
            CriticalSection cs(pagedLock);
            if (holdResolves) {
                heldResolves.push_back(it.requestId);
                return (Message*)nullptr;
            }
        }
        return DirProtocol::resolveReply(it.requestId, new DirectoryObject("resolved-key", new Any("resolved")));
    });
    on(M_GET_ATTRIBUTES, [](const DirItems& it) {
        Attributes a;
        a.setAttribute("os", "qibix");
        return DirProtocol::attributesReply(it.requestId, &a);
    });
    on(M_GET_ACL, [](const DirItems& it) {
        Acl acl("");
        return DirProtocol::aclReply(it.requestId, &acl);
    });
    on(M_LIST, [](const DirItems& it) {
        ClassEnumeration c;
        c.append("host");
        c.append("user");
        return DirProtocol::listReply(it.requestId, &c);
    });
    on(M_EXECUTE, [](const DirItems& it) {
        if (Message* auth = authExecute(it)) return auth;
        if (it.operation && strcmp(it.operation, "fail") == 0)
            return DirProtocol::errorReply(M_EXEC_ERROR_REPLY, it.requestId, 17);
        if (it.operation && strcmp(it.operation, "readBytes") == 0) return readBytes(it);
        if (it.operation && strcmp(it.operation, "held") == 0) {
            CriticalSection cs(pagedLock);
            held.push_back(it.requestId);
            return (Message*)nullptr;
        }
        if (it.operation && strcmp(it.operation, "failkey") == 0) {
            FutureResult r(nullptr);
            r.complete = true;
            r.failed = true;
            r.errorCode = 23;
            r.errorText = strdup("refused here");
            r.userMessageKey = strdup("msg.key");
            r.userObjects = (Any**)calloc(3, sizeof(Any*));
            r.userObjects[0] = new Any("one");
            r.userObjects[1] = new Any(2);
            r.userObjectCount = 2;
            return DirProtocol::executeReply(it.requestId, &r);
        }
        FutureResult r(nullptr);
        r.value = new Any(it.nargs);
        r.complete = true;
        return DirProtocol::executeReply(it.requestId, &r);
    });
    auto listenReply = [](const DirItems& it) {
        CriticalSection cs(pagedLock);
        if (holdListens) {
            heldListens.push_back(it.requestId);
            return (Message*)nullptr;
        }
        return DirProtocol::openListenerReply(it.requestId);
    };
    on(M_OPEN_LISTENER, listenReply);
    on(M_OPEN_LISTENER2, listenReply);
}

std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, n);
    BIO_free(b);
    for (char& c : s)
        if (c == '\n') c = '|';
    return s;
}

// An agent's identity: the agent id in extension 1.1.1.3.
TestIdentity* agentIdentity(const std::string& agentId) {
    TestIdentity* id = new TestIdentity("agent");
    ASN1_OBJECT* obj = OBJ_txt2obj("1.1.1.3", 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, (const unsigned char*)agentId.data(), (int)agentId.size());
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    X509_add_ext(id->cert, ext, -1);
    X509_sign(id->cert, id->key, EVP_sha256());
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
    return id;
}

// The agent's side of a call-home connection: requests go to the scripted peer.
class CallHome : public ConnectionListener {
public:
    int onReceive(Connection* c, Message* m) override { return peer->onReceive(c, m); }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    // As an agent does: the server's first words on the link are its proof.
    void onConnectComplete(Connection* c) override {
        if (prove) c->send(DirProtocol::proveDomain(M_PROVE_DOMAIN, "challenge", 9));
    }
    std::atomic<bool> prove{false};
};
CallHome callHome;

Message* push(std::istringstream& in) {
    std::string what;
    in >> what;
    if (what == "event") {
        std::string guid;
        in >> guid;
        QibEvent e("dom", "asset-1", "test");
        free(e.guid);
        e.guid = strdup(guid.c_str());
        return DirProtocol::eventDispatch(&e);
    }
    if (what == "ci") {
        std::string guid;
        in >> guid;
        CiUpdate u(guid.c_str(), 0, "asset-1", "dom");
        return DirProtocol::ciUpdate(&u);
    }
    if (what == "alert") {
        std::string id;
        in >> id;
        int err = 0;
        Alert a(nullptr, DirName::createFromString("/host:name=h1", &err), false);
        free(a.guid);
        a.guid = strdup(id.c_str());
        Any* args[] = {new Any("one"), new Any(2), nullptr};
        a.updateWithArray(3, 7, "msg.id", args);
        a.time = 1000000000;
        a.setException("disk full", nullptr);
        Acl acl("owner,group,rw");
        a.setAcl(&acl);
        return DirProtocol::alertUpdate(&a);
    }
    if (what == "clear") {
        std::string id;
        in >> id;
        return DirProtocol::alertClear(id.c_str());
    }
    if (what == "readreply") {
        long long id = 0, size = 0;
        in >> id >> size;
        return DirProtocol::readRemoteFileReply(id, size);
    }
    if (what == "readdata") {
        long long id = 0, total = 0;
        std::string text;
        in >> id >> total >> text;
        if (text == "-") text.clear();
        return DirProtocol::readRemoteFileData(id, total, text.data(), text.size());
    }
    if (what == "change") {
        int lid = 0, kind = 0;
        std::string name;
        in >> lid >> kind >> name;
        DirNameEntry e("entry", "name", name.c_str());
        Attributes a;
        a.setAttribute("kind", std::to_string(kind).c_str());
        Acl acl("owner,group,rw");
        return DirProtocol::listenerUpdate(lid, kind, &e, &a, kind == 2 ? nullptr : &acl);
    }
    if (what == "startsync") return DirProtocol::alertSyncMark(M_MARK_START_ALERT_SYNC);
    if (what == "endsync") return DirProtocol::alertSyncMark(M_MARK_END_ALERT_SYNC);
    if (what == "listener") {
        int lid = 0, n = 0;
        std::string bad;
        in >> lid >> n >> bad;
        if (n == 1) {
            DirNameEntry e("entry", "name", "one");
            Attributes a;
            return DirProtocol::listenerUpdate(lid, 0, &e, &a, nullptr);
        }
        std::vector<DirNameEntry*> es;
        std::vector<Attributes*> as;
        std::vector<Acl*> acls;
        for (int i = 0; i < n; i++) {
            es.push_back(new DirNameEntry("entry", "name", ("u" + std::to_string(i)).c_str()));
            as.push_back(new Attributes());
            acls.push_back(nullptr);
        }
        Message* m = DirProtocol::listenerUpdate2(lid, 1, n, es.data(), as.data(), acls.data());
        for (auto* e : es) delete e;
        for (auto* a : as) delete a;
        if (bad == "bad") {
            // One more announced entry whose items do not decode.
            Message* b = new Message(M_LISTENER_UPDATE2);
            b->writeInt64(0);
            b->writeInt32(lid);
            b->writeInt32(1);
            b->writeInt32(n + 1);
            for (int i = 0; i < n; i++) {
                DirNameEntry e("entry", "name", ("u" + std::to_string(i)).c_str());
                Attributes a;
                b->writeObject(OBJ_DIRNAMEENTRY_ID, &e);
                b->writeObject(OBJ_ATTRIBUTES_ID, &a);
                b->writeObject(OBJ_ACL_ID, nullptr);
            }
            b->writeInt32(77);
            delete m;
            return b;
        }
        return m;
    }
    if (what == "stats") {
        std::string d, a;
        in >> d >> a;
        StatsFile f;
        return DirProtocol::statsUpload(d.c_str(), a.c_str(), &f);
    }
    if (what == "attrs") {
        Attributes a;
        std::string kv;
        while (in >> kv) {
            size_t eq = kv.find('=');
            if (eq != std::string::npos) a.setAttribute(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
        }
        return DirProtocol::domainAttributes(&a);
    }
    if (what == "secobj") {
        long long id = 0;
        std::string service, user;
        in >> id >> service >> user;
        return DirProtocol::getSecurityObject(id, 1, service.c_str(), user.c_str());
    }
    if (what == "verifycert") {
        long long id = 0;
        in >> id;
        TestIdentity other("other");
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, other.cert);
        char* p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        Message* m = DirProtocol::verifyCert(id, p, n);
        BIO_free(b);
        return m;
    }
    return nullptr;
}

// The flood of listener updates: entries per message (0 while off) and the pause between two.
std::atomic<int> floodEntries{0};
std::atomic<int> floodGapUs{1000};
std::atomic<bool> floodQuit{false};

void floodLoop() {
    while (!floodQuit.load()) {
        int n = floodEntries.load();
        if (n <= 0) {
            usleep(5000);
            continue;
        }
        std::vector<DirNameEntry*> es;
        std::vector<Attributes*> as;
        std::vector<Acl*> acls;
        for (int i = 0; i < n; i++) {
            es.push_back(new DirNameEntry("entry", "name", ("f" + std::to_string(i)).c_str()));
            as.push_back(new Attributes());
            as.back()->setAttribute("index", std::to_string(i).c_str());
            acls.push_back(nullptr);
        }
        // Listener id 0 belongs to nobody: the client decodes the whole message and drops it.
        Message* m = DirProtocol::listenerUpdate2(0, 1, n, es.data(), as.data(), acls.data());
        for (auto* e : es) delete e;
        for (auto* a : as) delete a;
        // No connection between two providers is no failure: the next one gets the flood.
        peer->send(m);
        // The sends run on the coms thread, which must keep time for the replies too.
        usleep(floodGapUs.load());
    }
}

}  // namespace

int main() {
    peer = new TestPeer();
    TestIdentity* agent = nullptr;
    installHandlers();
    authInstall();
    std::thread flooder(floodLoop);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string out = "OK";
        if (cmd == "listen") {
            std::string want;
            in >> want;
            out = peer->start(want) == 0 ? "PORT " + peer->port() : "ERROR";
        } else if (cmd == "answer") {
            int type = 0;
            std::string as;
            in >> type >> as;
            CriticalSection cs(pagedLock);
            if (as == "off")
                answerAs.erase(type);
            else
                answerAs[type] = atoi(as.c_str());
        } else if (cmd == "spray") {
            long long from = 0, to = 0;
            int type = 0;
            in >> from >> to >> type;
            int sent = 0;
            for (long long id = from; id <= to; id++) {
                Message* m = replyOfType(type, id);
                if (m && peer->send(m) == 0) sent++;
            }
            out = "SPRAYED " + std::to_string(sent);
        } else if (cmd == "blast") {
            int type = 0, count = 0, bytes = 0;
            long long from = 0, to = 0;
            in >> type >> from >> to >> count >> bytes;
            int sent = 0;
            for (int i = 0; i < count && to >= from; i++) {
                Message* m = blastOf(type, from + i % (to - from + 1), bytes);
                if (!m || peer->sendPaced(m, 4 << 20) != 0) break;
                sent++;
            }
            out = "BLASTED " + std::to_string(sent);
        } else if (cmd == "refuse") {
            peer->acceptTypes({-1});
        } else if (cmd == "attrs") {
            std::string kv;
            Attributes* a = new Attributes();
            while (in >> kv) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos) a->setAttribute(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
            }
            peer->setDomainAttributes(a);
        } else if (cmd == "noattrs") {
            peer->setDomainAttributes(nullptr);
        } else if (cmd == "silence") {
            peer->setFault(TestPeer::FAULT_SILENCE);
        } else if (cmd == "push") {
            Message* m = push(in);
            out = m && peer->send(m) == 0 ? "OK" : "ERROR";
        } else if (cmd == "count") {
            int t = 0;
            in >> t;
            out = "COUNT " + std::to_string(peer->count("recv", t));
        } else if (cmd == "links") {
            int t = 0;
            in >> t;
            std::vector<unsigned long long> links;
            for (auto& r : peer->records())
                if (r.what == "recv" && r.type == t &&
                    std::find(links.begin(), links.end(), r.link) == links.end())
                    links.push_back(r.link);
            out = "LINKS";
            for (unsigned long long l : links) out += " " + std::to_string(l);
        } else if (cmd == "lastattrs") {
            CriticalSection cs(pagedLock);
            out = "ATTRS " + (lastAttrs.empty() ? std::string("-") : lastAttrs);
        } else if (cmd == "last") {
            int t = 0;
            in >> t;
            out = "NONE";
            for (auto& r : peer->records())
                if (r.what == "recv" && r.type == t)
                    out = "LAST " + std::to_string(r.requestId) + " " + (r.proxy.empty() ? "-" : r.proxy) + " " +
                          (r.detail.empty() ? "-" : r.detail);
        } else if (cmd == "wait") {
            int t = 0, n = 0, ms = 0;
            in >> t >> n >> ms;
            out = peer->waitCount("recv", t, n, ms) ? "OK" : "TIMEOUT";
        } else if (cmd == "fault") {
            std::string f;
            in >> f;
            peer->setFault(f == "drop" ? TestPeer::FAULT_DROP : f == "close" ? TestPeer::FAULT_CLOSE : TestPeer::FAULT_NONE);
        } else if (cmd == "agentkey") {
            std::string agentId;
            in >> agentId;
            // Kept for the life of the process: handshakes use it.
            agent = agentIdentity(agentId);
            out = "KEY " + pemOf(agent->key);
        } else if (cmd == "callhome") {
            std::string port, how;
            in >> port >> how;
            callHome.prove = how == "prove";
            Connection* c = agent ? Connection::create("127.0.0.1", port.c_str(), agent->cert, agent->key, CT_CALL_HOME)
                                  : nullptr;
            if (c) {
                c->_listener = &callHome;
                c->connect();
            } else {
                out = "ERROR";
            }
        } else if (cmd == "relogin") {
            out = authCommand(in);
        } else if (cmd == "file") {
            std::string path, body;
            in >> path >> body;
            if (body == "-") body.clear();
            CriticalSection cs(pagedLock);
            files[path] = body;
        } else if (cmd == "conns") {
            out = "CONNS " + std::to_string(peer->liveConnections());
        } else if (cmd == "flood") {
            std::string n;
            int gap = 1000;
            in >> n >> gap;
            floodGapUs = gap > 0 ? gap : 1000;
            floodEntries = n == "off" ? 0 : atoi(n.c_str());
        } else if (cmd == "release") {
            std::vector<long long> ids, listens, resolves;
            {
                CriticalSection cs(pagedLock);
                ids.swap(held);
                listens.swap(heldListens);
                resolves.swap(heldResolves);
            }
            for (long long id : resolves)
                peer->send(
                    DirProtocol::resolveReply(id, new DirectoryObject("resolved-key", new Any("resolved"))));
            for (long long id : ids) {
                FutureResult r(nullptr);
                r.value = new Any(0);
                r.complete = true;
                peer->send(DirProtocol::executeReply(id, &r));
            }
            for (long long id : listens) peer->send(DirProtocol::openListenerReply(id));
            out = "RELEASED " + std::to_string(ids.size() + listens.size() + resolves.size());
        } else if (cmd == "lie") {
            std::string path;
            long long announced = 0;
            int bytes = 0;
            in >> path >> announced >> bytes;
            CriticalSection cs(pagedLock);
            lies[path] = {announced, bytes};
        } else if (cmd == "releasewide") {
            int count = 0;
            std::string kind;
            in >> count >> kind;
            std::vector<long long> ids;
            {
                CriticalSection cs(pagedLock);
                ids.swap(held);
            }
            for (long long id : ids) {
                AnyArray* arr = new AnyArray();
                for (int i = 0; i < count; i++) {
                    if (kind == "empty") {
                        arr->append(new Any(""));
                    } else if (kind == "nested") {
                        AnyArray* one = new AnyArray();
                        AnyArray* inner = new AnyArray();
                        inner->append(new Any());
                        one->append(new Any(inner));
                        arr->append(new Any(one));
                    } else {
                        arr->append(new Any());
                    }
                }
                FutureResult r(nullptr);
                r.value = new Any(arr);
                r.complete = true;
                if (kind == "bare") MessageBase::registerObjectXlator(OBJ_ANY_ID, bareNullXlator);
                Message* m = DirProtocol::executeReply(id, &r);
                if (kind == "bare") MessageBase::registerObjectXlator(OBJ_ANY_ID, AnyXlator);
                peer->send(m);
            }
            out = "RELEASED " + std::to_string(ids.size());
        } else if (cmd == "heldlistens") {
            CriticalSection cs(pagedLock);
            out = "HELD " + std::to_string(heldListens.size());
        } else if (cmd == "holdlistens") {
            std::string how;
            in >> how;
            CriticalSection cs(pagedLock);
            holdListens = how == "on";
        } else if (cmd == "holdresolves") {
            std::string how;
            in >> how;
            CriticalSection cs(pagedLock);
            holdResolves = how == "on";
        } else if (cmd == "serverkey") {
            X509* cert = peer->certificate();
            EVP_PKEY* k = cert ? X509_get0_pubkey(cert) : nullptr;
            out = k ? "KEY " + pemOf(k) : "ERROR";
        } else if (cmd == "quit") {
            break;
        } else {
            out = "ERROR";
        }
        std::cout << out << std::endl;
    }
    floodQuit = true;
    flooder.join();
    peer->stop();
    _exit(0);
}
