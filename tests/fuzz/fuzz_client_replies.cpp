// The client's side of the directory protocol: two providers of one process, a host's (no key check)
// and an agent's (key-checked), each with a request of every kind waiting on a link of its own, take
// arbitrary server messages before and after their links complete. Whatever comes, a request is
// settled only by a message on its own link once that link passed its checks, and takes a value
// only from a reply of the type it waits for.
//
// Input: records. A record's first byte: bit 7 completes the link (bit 0: which) and is all there
// is of it; otherwise bit 0 is the link, bit 6 leaves the request id out, and a type byte, an id
// byte and a length byte follow, then that many payload bytes. An id byte below 0x80 names a waiting
// request of either link (bit 6: negated), above it the id (byte - 0x80). Execute ids 7 (first link)
// and 9 (second) count as sent: whatever the messages, a link never has more than its share queued
// for the library's threads, and a message for an execute its link did not send queues nothing.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/alertlisteners.h"
#include "directory/alerts.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/exec.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"

namespace {

struct Silent final : public ManagedConnectionListener, public AlertListener {
    void aMalertUpdated(const char*, Alert* a) override { delete a; }
    void aMalertDestroyed(const char*, const char*) override {}
    void aMonStartSync(const char*) override {}
    void aMonEndSync(const char*, const char*, const char*) override {}
    void aMonAlertListenerConnected(const char*) override {}
    void aMonAlertListenerDisconnected(const char*) override {}
    void aMonAlertListenerClosed(const char*) override {}
    void aMonAlertListenerCannotConnect(const char*, const char*) override {}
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
    bool completed[2] = {false, false};
    for (int l = 0; l < 2; l++) {
        links[l] = Connection::create("127.0.0.1", "9", nullptr, nullptr, CT_DIRECTORY);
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
            if (!completed[l]) {
                completed[l] = true;
                // The agent's provider refuses a link without the agent's key, and ends it.
                providers[l]->onConnectComplete(links[l]);
            }
            continue;
        }
        if (i + 3 > size) break;
        int type = data[i];
        int sel = data[i + 1];
        size_t len = data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        long long id;
        if (sel < 0x80) {
            Waiting& w = waiting[(sel & 0x3f) % waiting.size()];
            id = (sel & 0x40) ? -w.ev->id : w.ev->id;
        } else {
            id = sel - 0x80;
        }
        Message* m = new Message(type);
        if (!(op & 0x40)) m->writeInt64(id);
        m->appendBytes(data + i, len);
        m->switchToRead();
        // The id the client reads, whatever the record put first.
        {
            Message probe(type);
            if (!(op & 0x40)) probe.writeInt64(id);
            probe.appendBytes(data + i, len);
            probe.switchToRead();
            DirItems head;
            id = DirProtocol::readHeader(&probe, DIR_CLIENT_SIDE, head) == 0 ? head.requestId : 0;
        }
        i += len;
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
        delete m;
        // Only this thread adds to the link's queue; the exec-dir and provider threads take from it.
        long long queuedAfter = linkhold::queued(serial);
        if (queuedAfter > linkhold::maxQueued()) abort();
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
        if (mine) Connection::destroy(links[l]);
        links[l]->removeLock();
    }
    return 0;
}
