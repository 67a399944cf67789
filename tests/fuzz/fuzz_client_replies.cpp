// The client's side of the directory protocol: two providers of one process, a host's (no key check)
// and an agent's (key-checked, its server sync asked), each with a request of every kind waiting on
// a link of its own, take arbitrary server messages before and after their links complete. Whatever
// comes, a request is settled only by a message on its own link once that link passed its checks,
// and takes a value only from a reply of the type it waits for.
//
// The links are real: each goes through a relay to a server in this process that takes what the
// client sends (its answers and requests), until the input tells the relay to take none of a link's
// bytes any more, as a server that stops reading.
//
// Input: records. A record's first byte: bit 7 acts on a link (bit 0: which) and is all there is
// of it: bit 1 clear completes the link, set stops its server reading; otherwise bit 0 is the link,
// bit 6 leaves the request id out, and a type byte, an id byte and a length byte follow, then that
// many payload bytes. A length byte of 0xff is followed instead by a prefix length, a unit length,
// a repeat count (two bytes, times 64) and a suffix length, then the prefix, the unit and the
// suffix: the payload is the prefix, the unit repeated, the suffix, up to the longest message a
// link takes (wide values near the length cap). An id byte below 0x80 names a waiting request of
// either link (bit 6: negated), above it the id (byte - 0x80). Execute ids 7 (first link) and 9
// (second) count as sent: whatever the messages, a link never has more than its share queued for
// the library's threads or waiting to go out, nor decodes a message past it, a message for an
// execute its link did not send queues nothing, and a remote stream never holds more than the size
// first announced nor its own bound.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/tests/quiet_managed.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/exec.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/tests/relay_support.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "tests/support/ports.h"

namespace {

struct Silent final : public QuietManagedListener, public AlertListener {
    void alertUpdated(Alert* a) override { delete a; }
    void alertDestroyed(const char*) override {}
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override {}
    void onEndSync() override {}
};

// The kinds of waiting request and the reply types that answer each (0: any, a forwarded request).
enum Kind { K_RESOLVE, K_SEARCH, K_ATTRIBUTES, K_ACL, K_LIST, K_READ, K_FORWARDED, K_COUNT };
bool answers(int kind, int type) {
    switch (kind) {
        case K_RESOLVE:
            return type == M_RESOLVE_REPLY;
        case K_SEARCH:
            return type == M_SEARCH_REPLY || type == M_SEARCH_PARTIAL_REPLY;
        case K_ATTRIBUTES:
            return type == M_GET_ATTRIBUTES_REPLY;
        case K_ACL:
            return type == M_GET_ACL;
        case K_LIST:
            return type == M_LIST_REPLY;
        case K_READ:
            return type == M_READ_REMOTE_FILE_REPLY;
        default:
            return true;
    }
}
const int kReplyOf[K_COUNT] = {M_RESOLVE_REPLY,
                               M_SEARCH_REPLY,
                               M_GET_ATTRIBUTES_REPLY,
                               M_GET_ACL,
                               M_LIST_REPLY,
                               M_READ_REMOTE_FILE_REPLY,
                               0};

void freeValue(int kind, void* v) {
    if (!v) return;
    switch (kind) {
        case K_RESOLVE:
            delete static_cast<DirectoryObject*>(v);
            break;
        case K_SEARCH:
            delete static_cast<DirectoryEnumeration*>(v);
            break;
        case K_ATTRIBUTES:
            delete static_cast<Attributes*>(v);
            break;
        case K_ACL:
            delete static_cast<Acl*>(v);
            break;
        case K_LIST:
            delete static_cast<ClassEnumeration*>(v);
            break;
        case K_READ:
            delete static_cast<Input*>(v);
            break;
        default:
            delete static_cast<Message*>(v);
            break;
    }
}

struct Waiting {
    DelayedEvent* ev;
    int link;
    int kind;
    // Messages with its id on its own link after the link passed its checks: any, and of its type.
    bool heard = false;
    bool answered = false;
};

NetClientSPI* providers[2];
Silent* silent;

std::string newKeyPem() {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string pem(p, n > 0 ? (size_t)n : 0);
    BIO_free(b);
    EVP_PKEY_free(k);
    return pem;
}

// The server side of the links: takes every message and answers none.
struct Sink final : public ConnectionListener {
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
};
Sink sink;

struct Keeper final : public ConnectorListener {
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_DIRECTORY) return false;
        c->loggedIn();
        c->_listener = &sink;
        return true;
    }
};
Keeper keeper;

int freeTcpPort() { return testports::reserve(); }

Relay* relay;

// A self-signed server identity.
void serverIdentity(X509** cert, EVP_PKEY** key) {
    *key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, *key);
    X509_NAME* nm = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, (const unsigned char*)"fuzz-server", -1, -1, 0);
    X509_set_issuer_name(x, nm);
    X509_sign(x, *key, EVP_sha256());
    *cert = x;
}

// A link to the server through the relay, established unless it did not come up in time;
// *n is its number at the relay.
Connection* newLink(int* n) {
    Connection* c = Connection::create("127.0.0.1", std::to_string(relay->port()).c_str(), nullptr, nullptr,
                                       CT_DIRECTORY);
    c->typeVer = 2;
    c->_type2 = true;
    *n = relay->accepted();
    c->connect();
    for (int i = 0; i < 5000 && !c->isConnected(); i++) usleep(1000);
    return c;
}

// The longest message a link takes here, and the streams' own bound: small, so that inputs reach
// them.
const uint32_t kMaxMessage = 256 << 10;

// Providers that never connect by themselves: the harness hands them their links.
void quiet(NetClientSPI* n) {
    n->stateBlock.lock();
    n->closed = true;
    n->stateBlock.unlock();
}

bool init() {
    setLog("/dev/null");
    Directory::init();
    startComsThread();
    startExecDirThread(false);
    // Small, so that inputs reach the share's end and the link's drop.
    linkhold::setMaxQueued(64 << 10);
    NetClientSPI::setMaxMessage(kMaxMessage);
    Input::_maxStreamBytes = 32 << 10;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    serverIdentity(&cert, &key);
    Connector* server = Connector::create(&keeper, cert, key, 0);
    int serverPort = 0;
    for (int i = 0; i < 20 && serverPort == 0; i++) {
        int p = freeTcpPort();
        if (p && server->bind(std::to_string(p).c_str()) == 0) serverPort = p;
    }
    relay = new Relay();
    if (!serverPort || !relay->start(serverPort)) abort();
    silent = new Silent();
    providers[0] = new NetClientSPI(nullptr, "dom", "127.0.0.1", "9", nullptr, "Hfuzz-host", nullptr);
    quiet(providers[0]);
    Asset a;
    a.id = strdup("fuzz-agent");
    a.agentId = strdup("fuzz-agent");
    a.name = strdup("fuzz01");
    a.host = strdup("127.0.0.1");
    a.port = 9;
    a.publicKey = strdup(newKeyPem().c_str());
    providers[1] = new NetClientSPI(nullptr, nullptr, "dom", &a, "Hfuzz-agent", nullptr);
    quiet(providers[1]);
    Principal p;
    for (NetClientSPI* n : providers) {
        n->setManagedConnection(silent);
        n->addAlertListener(silent, &p);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = init();
    (void)ready;
    Connection* links[2];
    int relayed[2];
    bool completed[2] = {false, false};
    for (int l = 0; l < 2; l++) {
        links[l] = newLink(&relayed[l]);
        // Held by the harness too: a provider that refuses its link destroys it.
        links[l]->addLock();
        NetClientSPI* n = providers[l];
        n->stateBlock.lock();
        n->connection = links[l];
        n->connected = false;
        n->stateBlock.unlock();
        n->checkedLink = 0;
    }
    const long long kSentExecute[2] = {7, 9};
    for (int l = 0; l < 2; l++) linkhold::executeSent(kSentExecute[l], links[l]->serial());
    std::vector<Waiting> waiting;
    for (int l = 0; l < 2; l++) {
        for (int k = 0; k < K_COUNT; k++) {
            DelayedEvent* ev = new DelayedEvent(nullptr);
            ev->expect(links[l]->serial(), kReplyOf[k]);
            if (k == K_FORWARDED) {
                CriticalSection cs(providers[l]->_fwdLock);
                providers[l]->_forwarded[ev->id] = 5000 + ev->id;
            }
            waiting.push_back(Waiting{ev, l, k});
        }
    }
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        int l = op & 1;
        if (op & 0x80) {
            if (op & 2) {
                relay->stopReading(relayed[l]);
            } else if (!completed[l]) {
                completed[l] = true;
                // The agent's provider refuses a link without the agent's key, and ends it.
                providers[l]->onConnectComplete(links[l]);
                // The host's link stands for a link whose server sync the client asked (the agent's
                // cannot pass its key check here): it answers events and item updates.
                if (l == 0) providers[l]->serverSyncLink = links[l]->serial();
            }
            continue;
        }
        if (i + 3 > size) break;
        int type = data[i];
        int sel = data[i + 1];
        size_t len = data[i + 2];
        i += 3;
        std::string payload;
        if (len == 0xff) {
            if (i + 5 > size) break;
            size_t pre = data[i], unit = data[i + 1], reps = ((size_t)data[i + 2] << 8 | data[i + 3]) * 64,
                   post = data[i + 4];
            i += 5;
            pre = std::min(pre, size - i);
            payload.assign((const char*)data + i, pre);
            i += pre;
            unit = std::min(unit, size - i);
            std::string u((const char*)data + i, unit);
            i += unit;
            for (size_t k = 0; k < reps && !u.empty() && payload.size() + unit <= kMaxMessage; k++)
                payload += u;
            post = std::min(post, size - i);
            payload.append(
                (const char*)data + i,
                std::min(post, (size_t)kMaxMessage - std::min(payload.size(), (size_t)kMaxMessage)));
            i += post;
            len = 0;
        } else {
            if (len > size - i) len = size - i;
            payload.assign((const char*)data + i, len);
            i += len;
            len = 0;
        }
        long long id;
        if (sel < 0x80) {
            Waiting& w = waiting[(sel & 0x3f) % waiting.size()];
            id = (sel & 0x40) ? -w.ev->id : w.ev->id;
        } else {
            id = sel - 0x80;
        }
        Message* m = new Message(type);
        if (!(op & 0x40)) m->writeInt64(id);
        m->appendBytes(payload.data(), payload.size());
        m->switchToRead();
        // The id the client reads, whatever the record put first.
        {
            Message probe(type);
            if (!(op & 0x40)) probe.writeInt64(id);
            probe.appendBytes(payload.data(), payload.size());
            probe.switchToRead();
            DirItems head;
            id = DirProtocol::readHeader(&probe, DIR_CLIENT_SIDE, head) == 0 ? head.requestId : 0;
        }
        bool checked = providers[l]->checkedLink.load() == links[l]->serial();
        for (Waiting& w : waiting) {
            if (w.link != l || !checked) continue;
            long long wid = w.ev->id;
            if (id != wid && id != -wid) continue;
            w.heard = true;
            if (answers(w.kind, type)) w.answered = true;
        }
        unsigned long long serial = links[l]->serial();
        long long queuedBefore = linkhold::queued(serial);
        providers[l]->onReceive(links[l], m);
        // A decode stops at the first step past what the link may still hold (a step is at most
        // twice the message: a string's bytes, an array's slots).
        if (m->decodedBytes() > linkhold::maxQueued() + 2 * (long long)kMaxMessage + 4096) abort();
        delete m;
        // Only this thread adds to the link's queue; the exec-dir and provider threads take from it.
        long long queuedAfter = linkhold::queued(serial);
        if (queuedAfter > linkhold::maxQueued()) abort();
        // The answers sent so far wait within the share (the link's own records aside).
        if (links[l]->unsentBytes() > linkhold::maxQueued() + 4096) abort();
        bool execute = type == M_EXECUTE_UPDATE || type == M_EXECUTE_REPLY || type == M_EXEC_ERROR_REPLY;
        if (execute && !linkhold::executeAwaits(id, serial) && queuedAfter > queuedBefore) abort();
    }
    for (int l = 0; l < 2; l++) linkhold::executeGone(kSentExecute[l]);
    for (Waiting& w : waiting) {
        DelayedEvent* e = w.ev;
        e->lock();
        bool done = e->done, value = done && !e->isError && e->value;
        e->unlock();
        // A request settled by a message on another link, or before its link passed its checks, or
        // given a value by a reply of another type.
        if (done && !w.heard) abort();
        if (value && !w.answered) abort();
        if (w.kind == K_FORWARDED) {
            CriticalSection cs(providers[w.link]->_fwdLock);
            providers[w.link]->_forwarded.erase(e->id);
        }
        DirectoryEnumeration* partial = reinterpret_cast<DirectoryEnumeration*>(e->userData3);
        if (value && w.kind == K_READ) {
            // A stream's file: never past the size first announced, nor its own bound.
            Input* in = static_cast<Input*>(e->value);
            in->block.lock();
            bool over =
                (in->announced >= 0 && in->writePos > in->announced) || in->writePos > Input::_maxStreamBytes;
            in->block.unlock();
            if (over) abort();
        }
        if (!e->isError) freeValue(w.kind, e->value);
        delete partial;
        delete e;
    }
    for (int l = 0; l < 2; l++) {
        NetClientSPI* n = providers[l];
        n->stateBlock.lock();
        bool mine = n->connection == links[l];
        if (mine) n->connection = nullptr;
        n->stateBlock.unlock();
        linkhold::linkGone(links[l]->serial());
        if (mine) Connection::destroy(links[l]);
        links[l]->removeLock();
    }
    return 0;
}
