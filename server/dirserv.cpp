/*
 * Serves directory requests that arrive over network connections: those peers open to this
 * process, and one link that an outgoing server keeps to its domain server. A message goes from
 * onReceive to serve, which counts it as an outstanding operation and normally queues it on the
 * shared worker pool; doOnReceive then passes it to an agent or hands it to dispatch, and answers
 * go back on the same connection. On an outgoing link nothing is served until takeProof has
 * verified the server's signature, and earlier messages are held. Connection locks keep a
 * connection alive while queued work names it, and an incoming server deletes itself once cleanup
 * has run and its operation count is zero. Big searches, running executes and the password token
 * cache live in process-wide tables behind locks.
 */
#include "server/dirserv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "directory/acl.h"
#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/rules.h"
#include "directory/searchhelper.h"
#include "directory/secobj.h"
#include "directory/spi.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "runtime/translatable.h"
#include "server/alertmgr.h"
#include "server/avail.h"
#include "server/domainproof.h"
#include "server/domainserv.h"
#include "server/domctxt.h"
#include "server/hostspi.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"
#include "server/resolver.h"
#include "zem/any.h"

// Allocated once and not destroyed, so a thread still running at process exit cannot lock a
// destructed block. It guards link state, operation counts, the execute table and the creation of
// the pool.
CriticalBlock& DirServ::_srvCS = *new CriticalBlock();
// Shared by the servers of the process. startPool must have run before messages are served or an
// incoming connection is cleaned up.
DirWorkerPool* DirServ::pool = nullptr;

// Held while the trusted domain certificates are reloaded (server/keys.cpp).
extern CriticalBlock _storeReload;

namespace {

// The code sent back when the fields of a request cannot be decoded.
enum { kProtocolError = 14 };

CriticalBlock& _listenerBound = *new CriticalBlock();

// ---------------------------------------------------------------- big searches

// One streamed search result, named by its connection and request id.
struct BigSearch {
    // Owned by the search; runBigSearch frees it with the last chunk or after a connection loss.
    DirectoryEnumeration* results;
    int sent;  // index of the next entry to send
    long long id;
    // Set by destroySearches when the connection is gone: the next step then sends nothing and
    // only frees the search.
    bool complete;
    // True while a worker sends a chunk without holding _bigBlock. Another worker that finds it
    // set must leave the search alone.
    bool running;
    // Requests for a further chunk that came while one was being sent. They are replayed one at a
    // time afterwards.
    int pending;
    Connection* c;  // holds one lock for the search's life
};

// Request ids come from the client, so two connections may use the same number. The connection in
// the key keeps their searches apart.
typedef std::pair<Connection*, long long> BigKey;
// Guards the map and the flags of its searches. It is released while a chunk is built and sent, so
// a slow link does not hold up other searches.
CriticalBlock& _bigBlock = *new CriticalBlock();
std::map<BigKey, BigSearch*>& _bigSearches = *new std::map<BigKey, BigSearch*>();

// Sends the next chunk; true when the search is finished and may be freed.
bool runBigSearch(BigSearch* b) {
    log(_debug_serv, TRACE, 0, 0, "BigSearch::run: id = %lld, complete = %d", b->id, b->complete ? 1 : 0);
    if (!b->complete) {
        int next = b->sent;
        bool done = false;
        // Builds a chunk starting at index sent, and reports where the next one starts and whether
        // this was the last. If sent is 200 and next comes back as 300, this chunk holds 100
        // entries.
        Message* m = DirProtocol::searchPartialReply(b->id, b->results, b->sent, &next, &done);
        log(_debug_serv, DEBUG, 0, 0, "BigSearch: send: partial message = %d, id = %lld, complete = %d",
            next - b->sent, b->id, done ? 1 : 0);
        b->sent = next;
        b->c->send(m);
        // More entries remain, so the search stays in the map until the client asks for the next
        // chunk with M_SEARCH_PARTIAL_REPLY_OK.
        if (!done) return false;
    }
    // Reached after the last chunk or on connection loss. The search gives up its results and its
    // connection lock here, and continueSearch then removes the map entry.
    delete b->results;
    b->results = nullptr;
    b->c->removeLock();
    return true;
}

// Runs one step of a search. The search is looked up by key instead of passed by pointer, so a
// request that arrives after it was freed finds nothing and is ignored.
void continueSearch(Connection* c, long long id) {
    CriticalSection cs(_bigBlock);
    auto it = _bigSearches.find(BigKey(c, id));
    if (it == _bigSearches.end()) return;
    BigSearch* b = it->second;
    if (b->running) {
        // Another worker is sending. Counting the request instead of sending at once keeps the
        // chunks in order and sent from one thread at a time.
        b->pending++;
        return;
    }
    // Must be set before the lock is released, since it is what keeps other workers from sending
    // from or freeing b meanwhile.
    b->running = true;
    _bigBlock.unlock();
    bool finished = runBigSearch(b);
    _bigBlock.lock();
    if (finished) {
        // Removed from the map before it is deleted, under the lock, so no lookup can return a
        // freed search. The job that called this still holds its own lock on c, so c is valid as a
        // key.
        _bigSearches.erase(BigKey(c, id));
        log(_debug_serv, DEBUG, 0, 0, "BigSearch: will be destroyed. id = %lld", id);
        delete b;
        return;
    }
    b->running = false;
    // One counted request becomes one queued job. With two pending, this run queues one and leaves
    // one, and that job queues the last.
    if (b->pending > 0) {
        b->pending--;
        DirServ::pool->continueBigSearch(c, id);
    }
}

// Ends the searches of a lost connection. They are only marked and queued, because a worker may be
// sending one of them; in that case the new job counts as pending and frees the search afterwards.
void destroySearches(Connection* c) {
    CriticalSection cs(_bigBlock);
    for (auto& kv : _bigSearches) {
        if (kv.first.first != c) continue;
        log(_debug_serv, DEBUG, 0, 0, "BigSearch: marked for connection loss. id = %lld", kv.first.second);
        kv.second->complete = true;
        DirServ::pool->continueBigSearch(c, kv.first.second);
    }
}

// ---------------------------------------------------------------- executes

// One running execute, owned by the directory server until its reply.
struct ExecRecord {
    // Came from readString, so it goes back through MessageBase::freeString.
    char* method;
    // Ends with a null pointer. The array comes from calloc and its elements from new, and
    // freeArgs matches that.
    Any** args;
    Connection* c;  // holds one lock until the reply
    long long id;
    // Null, as is the object, when the request could not be read.
    Principal* principal;
    DirectoryObject* object;
};

// Guarded by _srvCS. Whoever removes the record of a result is the one that replies and frees it.
std::map<FutureResult*, ExecRecord*>& _execs = *new std::map<FutureResult*, ExecRecord*>();

// Stops at the first null, so a list must have no gaps. handleExecute fills missing arguments with
// an empty Any for that reason.
void freeArgs(Any** args) {
    if (!args) return;
    for (int i = 0; args[i]; i++) delete args[i];
    free(args);
}

// The record must be out of _execs first, or onUpdate could still find it. The connection is
// unlocked here, so a caller must have sent its reply already.
void freeRecord(ExecRecord* r) {
    MessageBase::freeString(r->method);
    freeArgs(r->args);
    delete r->principal;
    delete r->object;
    r->c->removeLock();
    delete r;
}

// Finds and erases in one step under the lock. When an execute both completes and returns an
// error, just one side gets the record and the other gets null and stays silent.
ExecRecord* takeRecord(FutureResult* r) {
    CriticalSection cs(DirServ::_srvCS);
    auto it = _execs.find(r);
    if (it == _execs.end()) return nullptr;
    ExecRecord* rec = it->second;
    _execs.erase(it);
    return rec;
}

// ---------------------------------------------------------------- token cache

// The cache keeps a salted digest of each password, never the password itself.
struct TokenEntry {
    std::string login;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // When the login was last added or seen again; the age of the entry counts from here.
    time_t when;
};
// Guards the cache, the salt and _bniLogin.
CriticalBlock& _tokenCacheBlock = *new CriticalBlock();
// A list, so that entries never move and leave copies behind.
std::list<TokenEntry>& _tokenCache = *new std::list<TokenEntry>();
// A null-terminated list with one login type, built on first use because it contains the name of
// the served domain.
char** _bniLogin = nullptr;
bool _debug_token_cache = false;
// In seconds, as it is added to values of time(NULL).
enum { TOKEN_MAX_AGE = 300 };
// Made once and kept for the life of the process. A new salt would turn each cached digest into a
// miss.
unsigned char _tokenSalt[32];
bool _tokenSalted = false;

// SHA-256 of the process's random salt and the password. Token cache lock held.
bool tokenDigest(const char* password, unsigned char* out) {
    // If no random bytes are to be had, the function fails and leaves the flag unset, so the next
    // call tries again.
    if (!_tokenSalted) {
        if (RAND_bytes(_tokenSalt, sizeof _tokenSalt) != 1) return false;
        _tokenSalted = true;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int n = 0;
    // The chain stops at the first step that fails. If no context could be allocated, no step
    // runs, and EVP_MD_CTX_free accepts the null.
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, _tokenSalt, sizeof _tokenSalt) == 1 &&
              EVP_DigestUpdate(md, password, strlen(password)) == 1 && EVP_DigestFinal_ex(md, out, &n) == 1 &&
              n == SHA256_DIGEST_LENGTH;
    EVP_MD_CTX_free(md);
    return ok;
}

// The digest is compared first and with CRYPTO_memcmp, whose running time does not depend on where
// the bytes differ. The login is compared only when the digest matches.
bool sameToken(const TokenEntry& e, const char* login, const unsigned char* digest) {
    bool sameDigest = CRYPTO_memcmp(e.digest, digest, SHA256_DIGEST_LENGTH) == 0;
    return sameDigest && e.login == login;
}

void wipeToken(TokenEntry& e) {
    // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(e.digest, sizeof e.digest);
    if (!e.login.empty()) OPENSSL_cleanse(&e.login[0], e.login.size());
}

// ---------------------------------------------------------------- helpers

void sendError(Connection* c, long long id, int code) {
    c->send(DirProtocol::errorReply(M_ERROR_REPLY, id, code));
}

// Sends the reply built from out when r is 0, else the error; out is freed either way.
template <class T>
void replyOrError(Connection* c, long long id, int r, T* out, Message* (*build)(long long, const T*)) {
    if (r == 0)
        c->send(build(id, out));
    else
        sendError(c, id, r);
    // On an error the do functions that feed this leave out null, which delete accepts.
    delete out;
}

// The domain whose server certificate this daemon holds and peer is, or "".
std::string serverCertDomain(const X509* peer) {
    Qibrane* q = Qibrane::instance();
    if (!peer) return "";
    {
        // A domain request may reload, and so free, the list at any time.
        CriticalSection cs(_storeReload);
        // The returned string copies the name while the lock is still held, so it stays valid
        // after the list is reloaded.
        for (Qibrane::DomainCert* d = q->_domainCerts; d; d = d->next)
            if (X509_cmp(d->cert, peer) == 0) return d->domain ? d->domain : "";
    }
    // With no match in the list, a peer that shows this process's own server certificate counts as
    // the server of the domain served here.
    return q->serverCert() && q->serves() && X509_cmp(q->serverCert(), peer) == 0 ? q->serves() : "";
}

// The caller frees the result. Null means no version attributes are kept, and dispatch then sends
// no reply.
Attributes* domainAttributes() {
    Qibrane* q = Qibrane::instance();
    if (!q->_versionAttrs) return nullptr;
    Attributes* a = new Attributes();
    a->setAttribute("textVersion", Qibrane::getVersion(), 0);
    a->setAttribute("version", Qibrane::getVersionNumber(), 0);
    // Only a primary server names a domain and a mode. An unset mode goes out as an empty string,
    // so the attribute is still present.
    if (q->isPrimaryServer()) {
        a->setAttribute("serves", q->serves(), 0);
        a->setAttribute("serverMode", q->serverMode() ? q->serverMode() : "", 0);
    }
    // Where the providers a login makes send their file transfers.
    a->setAttribute("ftPort", q->ftPort(), 0);
    return a;
}

// A bound for the whole process, not for one connection. Requests past it wait for their agent on
// the worker that took them.
enum { MAX_PROXY_THREADS = 64 };
std::atomic<int> _proxyThreads{0};

// A request for an agent that could not be passed on, or got no answer: its code, as the reply the
// client waits for, so that the request ends now instead of at the client's own time-out. Only the
// requests answered under the client's request id get one; another's id (a listener's, a stream's,
// a search's next chunk) names something else on the client.
void answerUnforwarded(Connection* c, int type, long long id, int code) {
    switch (type) {
        // A client waits for an execute under separate reply types, so its failure goes out as
        // M_EXEC_ERROR_REPLY and not as the general error.
        case M_EXECUTE:
        case M_EXECUTE_FAST:
            c->send(DirProtocol::errorReply(M_EXEC_ERROR_REPLY, id, code));
            return;
        case M_RESOLVE:
        case M_RESOLVE_ENDPOINT:
        case M_SEARCH:
        case M_SEARCH_ENDPOINT:
        case M_SEARCH_NO_PARTIAL:
        case M_GET_ATTRIBUTES:
        case M_GET_ACL:
        case M_LIST:
            sendError(c, id, code);
            return;
        default:
            return;
    }
}

// Forwards a request to its agent and sends the agent's answer back unchanged, or the failure's code
// (answerUnforwarded). Gives back the use count findProxy took.
void runProxy(Connection* c, Message* m, int type, long long id, NetClientSPI* n) {
    Message* reply = nullptr;
    // m is only lent to the agent's proxy. Whoever called runProxy still owns it and deletes it
    // afterwards.
    int rc = n->proxy(type, id, m, &reply);
    if (rc == 0 && reply)
        c->send(reply);
    else
        delete reply;
    // An rc of 0 without a reply sends nothing to the client; only a failure code is turned into
    // an answer.
    if (rc != 0) answerUnforwarded(c, type, id, rc);
    // The providers' lock comes first and the lock of n second. Code that takes both must keep
    // this order, or two threads could block each other.
    CriticalSection cs(Directory::_providerCb);
    CriticalSection pl(n->lock);
    if (n->_locks > 0) n->_locks--;
}

// One proxied request waiting for its agent. Holds a connection lock and one outstanding operation
// of its server; deletes itself when done.
class ProxyThread : public DaemonThread {
public:
    // The caller has already taken the connection lock, the operation count and the thread slot;
    // run gives them back.
    ProxyThread(DirServ* s, Connection* c, Message* m, int type, long long id, NetClientSPI* n)
        : _s(s), _c(c), _m(m), _type(type), _id(id), _n(n) {}
    void run() override {
        setInitialized();
        runProxy(_c, _m, _type, _id, _n);
        delete _m;
        _c->removeLock();
        _proxyThreads--;
        // Comes last because it may delete the server. The message, the connection lock and the
        // thread slot must be given back before it.
        DirServ::operationCompleted(_s);
    }

private:
    DirServ* _s;
    Connection* _c;
    Message* _m;
    int _type;
    long long _id;
    NetClientSPI* _n;
};

}  // namespace

// ---------------------------------------------------------------- pool

DirWorkerPool::DirWorkerPool(int n)
    : ThreadPool(n), _linkShare(std::max(1, (n * DirServ::kLinkWorkersPercent + 99) / 100)) {
    // _linkShare is the set percentage of n, rounded up and at least 1, so a small pool still lets
    // a link work. For n = 3 and a percentage of 50, (150 + 99) / 100 gives 2.
    log(_debug_serv, TRACE, 0, 0, "DirWorkerPool: created, size = %d", n);
    // From now on outgoing connections resolve their host names on this pool.
    resolver = new AsyncResolver(this, K_RESOLVER);
}

// args[0] holds the kind of job, and the meaning of the other slots depends on it. They must match
// what the queue functions below put in.
void DirWorkerPool::run(DeferredOp* op) {
    switch ((int)(long)op->args[0]) {
        case K_RESOLVER:
            static_cast<AsyncResolver*>(op->args[1])->run();
            break;
        case K_DOMAIN:
            // A password check's wait holds no worker: the request comes back after it.
            if (long long later = DomainServ::doOnReceive((Connection*)op->args[1], (Message*)op->args[2],
                                                          (int)(intptr_t)op->args[3])) {
                // Counts the passes made over this request, so that DomainServ can tell a later
                // pass from the first.
                op->args[3] = (void*)((intptr_t)op->args[3] + 1);
                runAgainAfter(later);
            }
            break;
        case K_BIGSEARCH: {
            // The id travels in a heap block of its own, made by continueBigSearch. It is freed
            // here after the step, together with the connection lock taken there.
            long long* id = (long long*)op->args[2];
            Connection* c = (Connection*)op->args[1];
            continueSearch(c, *id);
            c->removeLock();
            free(id);
            break;
        }
        case K_REQUEST: {
            DirServ* s = (DirServ*)op->args[1];
            Message* m = (Message*)op->args[3];
            // The number was stored with 1 added, so -1 (no file data) travels as 0 and data
            // message 0 as 1; taking 1 off restores it. A false result means the message was not
            // kept and is deleted here.
            if (!s->doOnReceive((Connection*)op->args[2], m, (long long)(long)op->args[4] - 1)) delete m;
            // Set for jobs that take up part of the link's share of workers. It must run before
            // operationCompleted, which may delete s.
            if (op->args[5]) s->workerDone();
            DirServ::operationCompleted(s);
            break;
        }
        case K_DESTROY: {
            Connection* c = (Connection*)op->args[1];
            destroySearches(c);
            c->removeLock();
            break;
        }
        case K_IDENT: {
            char* asset = (char*)op->args[1];
            char* agent = (char*)op->args[2];
            char* peer = (char*)op->args[3];
            log(_debug_serv, TRACE, 0, 0,
                "DirWorkerPool: calling Ident function, type = 2, assetId = %s, agentId = %s, peer = %s",
                asset ? asset : "NULL", agent ? agent : "NULL", peer ? peer : "NULL");
            free(asset);
            free(agent);
            free(peer);
            break;
        }
        default:
            break;
    }
}

// The caller must have locked the connection and counted the operation already. doOnReceive gives
// back the lock, and the worker gives back the count.
void DirWorkerPool::queueDir(DirServ* s, Connection* c, Message* m, long long dataSeq, bool counted) {
    queue(new DeferredOp((void*)(long)K_REQUEST, s, c, m, (void*)(long)(dataSeq + 1), (void*)(long)counted));
}

void DirWorkerPool::continueBigSearch(Connection* c, long long requestId) {
    long long* id = (long long*)malloc(sizeof(long long));
    *id = requestId;
    // Taken before the job is queued, because a worker may run it and release the lock before
    // queue returns.
    c->addLock();
    queue(new DeferredOp((void*)(long)K_BIGSEARCH, c, id));
}

void DirWorkerPool::queueDestroy(Connection* c) {
    // This lock belongs to the job, so the connection outlives the caller's own lock until its
    // searches have been dealt with.
    c->addLock();
    queue(new DeferredOp((void*)(long)K_DESTROY, c));
}

// A domain request that will not run still owns its message and holds a connection lock; both are
// given back here.
void DirWorkerPool::dropped(DeferredOp* op) {
    if ((long)op->args[0] != K_DOMAIN) return;
    delete (Message*)op->args[2];
    ((Connection*)op->args[1])->removeLock();
}

bool DirWorkerPool::queueDomain(Connection* c, Message* m) {
    DeferredOp* op = new DeferredOp((void*)(long)K_DOMAIN, c, m);
    if (queueRequest(c, op)) return true;
    // Only the job is deleted. The message is not, so after a false result it is still the
    // caller's to free.
    delete op;
    return false;
}

void DirWorkerPool::queueIdent(const char* assetId, const char* agentId, const char* peer) {
    queue(new DeferredOp((void*)(long)K_IDENT, assetId ? strdup(assetId) : nullptr,
                         agentId ? strdup(agentId) : nullptr, peer ? strdup(peer) : nullptr));
}

// ---------------------------------------------------------------- life cycle

DirServ::DirServ(Connection* c)
    : _cleanupCalled(false),
      _opsOutstanding(0),
      _c(c),
      _host(nullptr),
      _port(nullptr),
      _domainPeer(-1),
      _proofAsked(0),
      _proofWaitMs(kProofWaitMs),
      _provenLink(nullptr),
      _heldBytes(0),
      _dropping(false),
      _refusals(0),
      _notBeforeMs(0),
      _cuts(0),
      _dataSeq(0),
      _dataDone(0),
      _onWorkers(0) {
    // _domainPeer starts at -1, meaning the peer's certificate has not been looked up yet.
    // fromDomainServer settles it once, as 1 for a domain server or 0 for another peer.
    memset(_challenge, 0, sizeof _challenge);
    // Held for as long as _c names the connection; cleanup releases it.
    c->addLock();
    c->_listener = this;
    log(_debug_serv, DEBUG, 0, 0, "DirServ: Created new server for incomming connection");
}

DirServ::DirServ(const char* host, const char* port)
    : _cleanupCalled(false),
      _opsOutstanding(0),
      _c(nullptr),
      _host(host ? strdup(host) : nullptr),
      _port(port ? strdup(port) : nullptr),
      _domainPeer(0),
      _proofAsked(0),
      _proofWaitMs(kProofWaitMs),
      _provenLink(nullptr),
      _heldBytes(0),
      _dropping(false),
      _refusals(0),
      _notBeforeMs(0),
      _cuts(0),
      _dataSeq(0),
      _dataDone(0),
      _onWorkers(0) {
    // There is no connection yet: fireTimer makes it. _domainPeer is 0 from the start because on
    // this side the proof decides, not the peer's certificate.
    memset(_challenge, 0, sizeof _challenge);
    startPool();
}

DirServ::~DirServ() {
    // Only outgoing servers are watched, and the watch must end before this object's memory goes.
    if (_host) AvailabilityWatcher::cleanup(this);
    free(_host);
    free(_port);
    log(_debug_serv, DEBUG, 0, 0, "DirServ: desroyed");
}

void DirServ::startPool() {
    CriticalSection cs(_srvCS);
    // Tested under the lock, so that servers created at the same time share one pool. A primary
    // server gets 10 workers, another process 3.
    if (pool) return;
    Qibrane* q = Qibrane::instance();
    pool = new DirWorkerPool(q->isPrimaryServer() ? 10 : 3);
}

// An outgoing server keeps one call-home connection to its domain server; the main loop calls this on
// every pass, so a lost or refused connection is tried again at the loop's rhythm.
void DirServ::fireTimer() {
    // Has three outcomes: wait for the link that exists, drop one whose proof is overdue, or start
    // a new one. The choice is made under the lock and carried out after it is released.
    Connection* late = nullptr;
    bool linked = false;
    long long left = -1;
    {
        CriticalSection cs(_srvCS);
        log(_debug_serv, TRACE, 0, 0, "DirServ: handleEvent, c = %p", (void*)_c);
        // A refused server is not called again before its wait is over, whatever else wakes the loop.
        if (!_c && _notBeforeMs && qib_monotonic_ms() < _notBeforeMs) return;
        // True when the challenge has been sent on this link, no proof was accepted and the link
        // is not already being dropped.
        bool awaited = _c && _provenLink != _c && _proofAsked && !_dropping;
        long long waited = awaited ? qib_monotonic_ms() - _proofAsked : 0;
        if (awaited && waited > qibScaledMs(_proofWaitMs)) {
            late = _c;
            // Once the lock is released another thread may drop the link. This extra lock keeps it
            // valid until refuseServer has returned.
            late->addLock();
        } else if (_c) {
            linked = true;
            // With a scaled wait of 20000 ms and 5000 ms gone, 15000 are left, and the timer below
            // is set to 15010. The extra 10 ms are there because the test above needs more than
            // the full wait to have passed.
            if (awaited) left = qibScaledMs(_proofWaitMs) - waited;
        }
    }
    if (linked) {
        // A proof still awaited is checked again when it is due, not at the main loop's next pass.
        if (left >= 0) Qibrane::instance()->armDirServTimer((int)left + 10);
        return;
    }
    if (late) {
        // A link that was dropped in the meantime is no problem: cleanupOutgoing compares it with
        // _c and does nothing when they differ.
        refuseServer(late,
                     "it sent no proof in time (a server older than this agent, or not the domain's server)");
        late->removeLock();
        return;
    }
    Qibrane* q = Qibrane::instance();
    log(_debug_serv, ERROR, 0, 0, "Connecting to %s:%s...", _host, _port);
    Connection* c = Connection::create(_host, _port, q->agentCert(), q->agentKey(), CT_CALL_HOME);
    // Nothing has been stored yet, so the next pass simply tries again.
    if (!c) return;
    // Stands for the reference in _c. forgetOutgoing or cleanupOutgoing releases it.
    c->addLock();
    c->_listener = this;
    // Until its server proved the domain key, what it sends is held within the hold's bytes.
    c->capPayload(kMaxHeldBytesBeforeProof);
    c->typeVer = 2;
    c->_probeLatency = true;
    // In milliseconds. These values stand when no properties are loaded.
    int lost = 120000, hb = 30000;
    std::shared_ptr<const Properties> props = s_getQibraneProperties();
    if (props) {
        props->intFromProperty("masq_timeout", "qibrane.properties", false, lost, 120000);
        props->intFromProperty("masq_hb_rate", "qibrane.properties", false, hb, 30000);
    }
    log(_debug_serv, TRACE, 0, 0, "DirServ: set lost = %d, hb = %d", lost, hb);
    c->setTiming(lost, hb);
    {
        CriticalSection cs(_srvCS);
        // Stored before connect is called, because the callbacks ignore a connection that is not
        // the current one.
        _c = c;
        _cleanupCalled = false;
        // Nothing the new link's server says counts before it proved the domain key on it.
        _provenLink = nullptr;
        _proofAsked = 0;
        // The proof is not awaited for longer than the link's own loss time-out. A time-out of
        // 5000 ms shortens a longer proof wait to 5000, while 0 or a negative value leaves the
        // default.
        _proofWaitMs = lost > 0 && lost < kProofWaitMs ? lost : kProofWaitMs;
        _peerDomain.clear();
    }
    int rc = c->connect();
    if (rc < 0) {
        log(_debug_serv, ERROR, 0, 0, "Unable to connect to qibrane server %s:%s. (%d) %s", _host, _port, rc,
            messageFromError(rc));
        // Does nothing if a callback has already dropped this connection, so the failure is
        // counted once.
        forgetOutgoing(c, rc);
    }
}

// The domain of this call-home server is the one of the discovery that made it.
std::string DirServ::discoveryDomain() {
    // Stays empty when no discovery entry names this server. takeProof then finds no certificate
    // and refuses the link.
    std::string domain;
    Qibrane* q = Qibrane::instance();
    CriticalSection cs(q->_identBlock);
    for (Qibrane::_Identify* e = q->_identList; e; e = e->next)
        if (e->dirServ == this && e->domain) {
            // Copied while the list is locked, since the entry may go once the lock is released.
            domain = e->domain;
            break;
        }
    return domain;
}

void DirServ::onConnectComplete(Connection* c) {
    if (!_host) return;
    log(_debug_serv, INFO, 0, 0, "DirServ: Connected to qibrane server");
    // The listener at the server's address presents its agent certificate, which proves nothing of
    // the domain: whoever answers must sign this value with the domain's key first (takeProof).
    unsigned char value[sizeof _challenge];
    int wait = 0;
    if (RAND_bytes(value, (int)sizeof value) != 1) {
        // A predictable value could be met with a signature made earlier, so without random bytes
        // the link is given up.
        refuseServer(c, "no random value for it to sign");
        return;
    }
    {
        CriticalSection cs(_srvCS);
        if (c != _c) return;
        // The value and the start time must be stored before the request is sent. The answer may
        // arrive on another thread at once, and takeProof ignores one that was not asked for.
        memcpy(_challenge, value, sizeof value);
        _proofAsked = qib_monotonic_ms();
        wait = qibScaledMs(_proofWaitMs);
    }
    // The link is dropped when no proof came in time (fireTimer).
    Qibrane::instance()->armDirServTimer(wait + 10);
    c->send(DirProtocol::proveDomain(M_PROVE_DOMAIN, (const char*)value, sizeof value));
    std::string domain = discoveryDomain();
    // A server without a known domain is not watched; cleanupOutgoing ends the watch again.
    if (!domain.empty()) AvailabilityWatcher::watch(this, domain.c_str());
}

// Checks the server's signature and opens the link. The slow work, building the text and
// verifying, is done without _srvCS, so the state of the link is tested both before and after it.
void DirServ::takeProof(Connection* c, Message* m) {
    unsigned char value[sizeof _challenge];
    {
        CriticalSection cs(_srvCS);
        // Ignores an answer on an old link, a second proof, one that was not asked for, and one
        // for a link that is being dropped.
        if (c != _c || _provenLink == c || !_proofAsked || _dropping) return;
        memcpy(value, _challenge, sizeof value);
    }
    // A proof is a signature of a few hundred bytes: an answer longer than the room the hold keeps
    // for it is none, and is not copied out to be checked.
    if (m->bufferBytes() > (size_t)kProofRoom) {
        refuseServer(c, "its answer is longer than any proof");
        return;
    }
    DirItems it;
    bool read = DirProtocol::read(m, DIR_SERVER_SIDE, it) == 0 && it.data && it.dataLength > 0;
    std::string domain = discoveryDomain();
    // The text is built from the purpose, the domain, this link's random value and this agent's
    // certificate, so a signature made for another link or agent does not match it.
    std::string text = domainproof::text(domainproof::kCallHome, domain.c_str(), value, sizeof value,
                                         Qibrane::instance()->agentCert());
    bool cert = false, ok = false;
    {
        // Any certificate held for the domain: one pushed by a certificate upgrade may be on file
        // before its server signs with the new key.
        CriticalSection cs(_storeReload);
        // Tries the certificates of the domain until one verifies. An empty domain skips the loop,
        // so it cannot match a certificate entry.
        for (Qibrane::DomainCert* d = Qibrane::instance()->_domainCerts; d && !ok && !domain.empty(); d = d->next) {
            if (!d->domain || domain != d->domain) continue;
            // Remembered apart from the result, so that the refusal can tell a missing certificate
            // from a bad signature.
            cert = true;
            ok = read && domainproof::verify(d->cert, text, it.data, it.dataLength);
        }
    }
    if (!ok) {
        refuseServer(c, !read   ? "its answer holds no proof"
                        : !cert ? "no certificate of the domain is on file in security/servers"
                                : "its proof does not verify with the domain's certificate");
        return;
    }
    std::deque<Message*> held;
    {
        CriticalSection cs(_srvCS);
        // The link may have been dropped while the signature was being checked; the proof is then
        // worth nothing.
        if (c != _c || _dropping) return;
        // Marking the link as proven and taking the held messages happen in one step under the
        // lock. A message that comes later sees the proof and is not held, so none is left behind.
        _provenLink = c;
        _peerDomain = domain;
        held.swap(_held);
        _heldBytes = 0;
        c->capPayload(Connection::kUncapped);
    }
    std::string wasRefused;
    {
        CriticalSection cs(_srvCS);
        // A proof ends the current run of refusals or cuts, so the next failure starts again with
        // the short waits and is reported again.
        _refusals = 0;
        _cuts = 0;
        _notBeforeMs = 0;
        wasRefused.swap(_refusedWhy);
    }
    log(0, "DirServ: the server at %s:%s proved it holds the key of domain %s", _host, _port, domain.c_str());
    if (!wasRefused.empty())
        log(0, "DirServ: the domain server at %s:%s takes this agent's call home now", _host, _port);
    // Served in the order they arrived, and outside the lock, since serve takes it as well. A
    // result of 0 means serve did not keep the message.
    for (Message* h : held)
        if (serve(c, h) == 0) delete h;
}

void DirServ::refuseServer(Connection* c, const char* why) {
    std::string domain = discoveryDomain();
    log(0, "DirServ: Error: the server at %s:%s did not prove it holds the key of domain %s: %s", _host,
        _port, domain.c_str(), why);
    log(0, "DirServ: nothing it sent is acted on; the connection is dropped and tried again later");
    // The last argument marks this as a refusal, which noteRefusal handles with its own waits, and
    // not as a link that merely broke.
    cleanupOutgoing(c, ("it did not prove it holds the key of domain " + domain + ": " + why).c_str(), true);
}

void DirServ::noteRefusal(const std::string& why) {
    int rate = Qibrane::identRateMs();
    int waitMs = 0;
    bool first = false;
    {
        CriticalSection cs(_srvCS);
        _refusals++;
        // The counter has already been raised, so refusals 1 and 2 wait kRefusedRetryMs, and from
        // the third on the wait is the identification rate.
        waitMs = _refusals < 3 ? kRefusedRetryMs : rate;
        _notBeforeMs = qib_monotonic_ms() + waitMs;
        // The first reason is kept until a proof succeeds. While it is set, further refusals go to
        // the debug log only.
        first = _refusedWhy.empty();
        if (first) _refusedWhy = why;
    }
    if (first) {
        log(0,
            "DirServ: Error: the domain server at %s:%s refused this agent's call home: %s. It is called "
            "again in %d s, once more after as long, then every %d s for as long as it refuses (said once)",
            _host, _port, why.c_str(), kRefusedRetryMs / 1000, rate / 1000);
    } else {
        log(_debug_serv, DEBUG, 0, 0, "DirServ: call home refused again: %s; next try in %d ms", why.c_str(),
            waitMs);
    }
    // Called after the lock is released. The wait is passed on so that the next call is timed for
    // its end.
    Qibrane::instance()->notifyCallHomeRefused(this, waitMs);
}

void DirServ::noteCut(const std::string& why) {
    int cuts = 0, waitMs = 0;
    {
        CriticalSection cs(_srvCS);
        cuts = ++_cuts;
        // The wait depends on how many cuts came in a row since the last proof. The message below
        // rounds it up to whole seconds, so 1500 ms is given as 2 s.
        waitMs = Qibrane::cutRetryMs(cuts);
        _notBeforeMs = qib_monotonic_ms() + waitMs;
    }
    // Said once a run.
    if (cuts == 1)
        log(0,
            "DirServ: the call home to %s:%s was cut before its handshake ended: %s. It is tried again "
            "within %d s, and at most %d s apart while that goes on",
            _host, _port, why.c_str(), (waitMs + 999) / 1000, Qibrane::kCutRetryMostMs / 1000);
    else
        log(_debug_serv, DEBUG, 0, 0, "DirServ: call home cut again: %s; next try in %d ms", why.c_str(),
            waitMs);
    Qibrane::instance()->notifyCallHomeRefused(this, waitMs);
}

namespace {
// The transport's codes of a link that went before its handshake ended, the server's word unheard.
bool cutBeforeHandshake(int code) {
    // A listed code leads to noteCut. Any other code, such as COMS_AUTH_FAILURE, is taken as the
    // server's answer and leads to noteRefusal.
    switch (code) {
        case COMS_UNABLE_TO_CONNECT:
        case COMS_CONNECTION_REFUSED:
        case COMS_CONNECTION_RESET:
        case COMS_NOT_CONNECTED:
        case COMS_HANDSHAKE_TIMEOUT:
        case COMS_NO_ROUTE_NETWORK:
        case COMS_NO_ROUTE_HOST:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Gives up the outgoing connection c (still current), that never came up, and tells the
// identification cycle.
void DirServ::forgetOutgoing(Connection* c, int code) {
    std::deque<Message*> held;
    {
        CriticalSection cs(_srvCS);
        // Both fireTimer and onNoConnect can report the same failure. The second finds another _c,
        // or none, and returns.
        if (_c != c || _dropping) return;
        _c = nullptr;
        held.swap(_held);
        _heldBytes = 0;
    }
    // onReceive told the transport that these messages were kept, so they are freed here.
    for (Message* m : held) delete m;
    // Detached before the connection is destroyed, so that its closing does not call back into
    // this server. The lock released below is the one fireTimer took.
    c->_listener = nullptr;
    Connection::destroy(c);
    c->removeLock();
    AvailabilityWatcher::cleanup(this);
    std::string why = "(" + std::to_string(code) + ") " + messageFromError(code);
    if (cutBeforeHandshake(code)) {
        noteCut(why);
        return;
    }
    if (code == COMS_AUTH_FAILURE)
        why +=
            ": it turned down this agent's certificate, as a domain server does while it is not set up to "
            "take agents' calls home or does not know this agent";
    noteRefusal(why);
}

void DirServ::onNoConnect(Connection* c, int code) {
    // The transport also reports an established link that broke with an error this way.
    if (_host && c->isConnected()) {
        cleanupOutgoing(c, ("(" + std::to_string(code) + ") " + messageFromError(code)).c_str());
        return;
    }
    if (_host) {
        log(_debug_serv, ERROR, 0, 0, "DirServ: Unable to connect to qibrane server %s:%s. (%d) %s", _host, _port,
            code, messageFromError(code));
        forgetOutgoing(c, code);
        return;
    }
    cleanup(c);
}

void DirServ::onLost(Connection* c) { cleanup(c); }

void DirServ::onClosed(Connection* c) { cleanup(c); }

void DirServ::cleanup(Connection* lost) {
    if (_host) {
        cleanupOutgoing(lost);
        return;
    }
    Connection* c = nullptr;
    {
        CriticalSection cs(_srvCS);
        if (_cleanupCalled) {
            qib_assert(!_cleanupCalled);
            return;
        }
        // Set in the same step as the extra operation count. That count keeps operationCompleted
        // on another thread from deleting this object while the rest of the function runs.
        _cleanupCalled = true;
        _opsOutstanding++;
        c = _c;
        _c = nullptr;
    }
    if (c) {
        // Those who keep a pointer to the connection are told first, while this server still holds
        // its lock. The connection is destroyed and unlocked only after that.
        notifyAlertManagers(c);
        DirectorySPI::fireDisconnectEvent(c);
        DirectorySPI::closeListenersOnLost(c);
        dropReceivers(c);
        pool->queueDestroy(c);
        Connection::destroy(c);
        c->removeLock();
    }
    bool doIt;
    int left;
    {
        CriticalSection cs(_srvCS);
        // Whoever brings the count to zero deletes the server. With two requests still running,
        // left is 2 here, and the operationCompleted of the later one does it.
        left = --_opsOutstanding;
        doIt = left == 0;
    }
    log(_debug_serv, DEBUG, 0, 0, "DirServ::cleanup called for %p, outstanding = %d, doIt = %d", (void*)this,
        left, doIt ? 1 : 0);
    if (doIt) delete this;
}

// The outgoing server stays: only its connection goes, and the next fireTimer makes a new one.
void DirServ::cleanupOutgoing(Connection* lost, const char* why, bool refused) {
    Connection* c = nullptr;
    std::deque<Message*> held;
    bool proven = false;
    {
        // The coms thread (link lost) and the main thread (no proof in time) may both drop it.
        CriticalSection cs(_srvCS);
        if (_c != lost || _dropping) return;
        c = _c;
        // Read before the state changes, because it decides below whether the server is called
        // again at once or after a wait.
        proven = _provenLink == c;
        // Keeps a second thread out while _c is still set. Since _c stays set, fireTimer does not
        // start a new link until the old one has been taken apart.
        _dropping = true;
        held.swap(_held);
        _heldBytes = 0;
    }
    for (Message* m : held) delete m;
    log(0, "Connection to server lost");
    AvailabilityWatcher::cleanup(this);
    notifyAlertManagers(c);
    // The loss of a proven link is called again at once. Before the proof only a failed proof is the
    // server's refusal; a link lost or ended by it meanwhile (a server restarting, a crowd at its
    // port) is a cut, tried again within seconds.
    if (proven)
        Qibrane::instance()->notifyHostDisconnected(_host);
    else if (refused)
        noteRefusal(why ? why : "it did not prove the domain key");
    else
        noteCut(why ? why : "the link ended before the server proved the domain key");
    DirectorySPI::fireDisconnectEvent(c);
    DirectorySPI::closeListenersOnLost(c);
    dropReceivers(c);
    pool->queueDestroy(c);
    {
        CriticalSection cs(_srvCS);
        // From here on fireTimer may make a new connection. The local c still has its lock, so it
        // can be destroyed below.
        _c = nullptr;
        _dropping = false;
    }
    c->_listener = nullptr;
    Connection::destroy(c);
    c->removeLock();
}

// Static, because the server may be gone by the time it returns; callers must not touch s
// afterwards.
void DirServ::operationCompleted(DirServ* s) {
    bool doIt;
    int left;
    {
        CriticalSection cs(_srvCS);
        left = --s->_opsOutstanding;
        if (left < 0) qib_assert(s->_opsOutstanding >= 0);
        // An outgoing server does not set _cleanupCalled, so it is not deleted here however often
        // its count reaches zero.
        doIt = left == 0 && s->_cleanupCalled;
    }
    log(_debug_serv, DEBUG, 0, 0, "DirServ: operationCompleted for connection %p, outstanding = %d", (void*)s,
        left);
    if (doIt) delete s;
}

// Picks the provider by the first letter of the key. If the served domain is "corp", the key
// "Dcorp" goes to the local HostSPI and "Dlab" to HostSPI::providerForKey. A null key gives null,
// which callers report as error 9.
DirectorySPI* DirServ::locateSPI(const char* key) {
    if (!key) return nullptr;
    const char* serves = Qibrane::instance()->serves();
    if (key[0] == 'E' || key[0] == 'H' || (key[0] == 'D' && serves && strcmp(key + 1, serves) == 0)) {
        if (!HostSPI::_instance) {
            CriticalSection cs(_srvCS);
            // Tested again under the lock, so that two first requests at once create one instance.
            if (!HostSPI::_instance) HostSPI::_instance = new HostSPI();
        }
        return HostSPI::_instance;
    }
    return HostSPI::providerForKey(key);
}

// ---------------------------------------------------------------- receiving

int DirServ::onReceive(Connection* c, Message* m) {
    // Returns 1 when the message was kept and 0 when it is left to the caller to free. An incoming
    // connection goes straight to serve.
    if (_host) {
        // A call-home's server is served only once it proved the domain key on this link.
        if (m->type == M_PROVE_DOMAIN_REPLY) {
            takeProof(c, m);
            return 0;
        }
        bool overflow = false;
        {
            CriticalSection cs(_srvCS);
            // A message from a link that was replaced or is being dropped is let go.
            if (c != _c || _dropping) return 0;
            if (_provenLink != c) {
                // Two limits apply: the number of messages, and their bytes with kProofRoom kept
                // free. Without that room the held messages could shut out the very proof that
                // releases them.
                if (_held.size() < kMaxHeldBeforeProof &&
                    _heldBytes + m->bufferBytes() <= (size_t)(kMaxHeldBytesBeforeProof - kProofRoom)) {
                    _held.push_back(m);
                    _heldBytes += m->bufferBytes();
                    // The next message is read only as far as the hold has room for it.
                    c->capPayload((uint32_t)(kMaxHeldBytesBeforeProof - _heldBytes));
                    return 1;
                }
                overflow = true;
            }
        }
        // Done outside the block because refuseServer leads to code that takes _srvCS itself.
        if (overflow) {
            refuseServer(c, "it sent too much before any proof");
            return 0;
        }
    }
    return serve(c, m);
}

int DirServ::serve(Connection* c, Message* m) {
    // Proxied requests wait for their agent, so they never run on the coms thread.
    if (getenv("NO_THREADS") && m->type <= DirProtocol::PROXY_OFFSET) {
        {
            CriticalSection cs(_srvCS);
            _opsOutstanding++;
        }
        // doOnReceive gives this lock back when it ends, whether it runs here or on a worker.
        c->addLock();
        bool kept = doOnReceive(c, m);
        operationCompleted(this);
        return kept ? 1 : 0;
    }
    int n;
    {
        CriticalSection cs(_srvCS);
        // Counted before the job is queued, so that a cleanup in the meantime does not delete the
        // server under it.
        n = ++_opsOutstanding;
    }
    log(_debug_serv, DEBUG, 0, 0, "DirServ: receive for connection %p, new op, outstanding = %d", (void*)c,
        n);
    c->addLock();
    long long seq = -1;
    // File data is numbered in order of arrival. Other messages keep -1 and do not wait for one
    // another.
    if (m->type == M_WRITE_REMOTE_FILE_DATA) seq = _dataSeq++;
    // Answers a worker may be waiting for never wait behind this link's requests.
    if (m->type == M_GET_SECURITYOBJECT_REPLY || m->type == M_VERIFY_CERT_REPLY) {
        pool->queueDir(this, c, m, seq);
        return 1;
    }
    _lock.lock();
    // Limits how many workers one link can occupy, so that a busy peer leaves some for others.
    // With a share of 5, the sixth request waits in _waiting until workerDone passes it on.
    bool wait = _onWorkers >= pool->linkShare();
    if (wait)
        _waiting.push_back(Waiting{c, m, seq});
    else
        _onWorkers++;
    _lock.unlock();
    if (!wait) pool->queueDir(this, c, m, seq, true);
    return 1;
}

// Hands the place of a finished request to the one that has waited longest. The count of busy
// workers then stays as it is; it drops only when nobody waits.
void DirServ::workerDone() {
    Waiting next = {nullptr, nullptr, -1};
    _lock.lock();
    if (_waiting.empty()) {
        _onWorkers--;
    } else {
        next = _waiting.front();
        _waiting.pop_front();
    }
    _lock.unlock();
    if (next.m) pool->queueDir(this, next.c, next.m, next.dataSeq, true);
}

// With a null domain it asks whether the peer is a domain server at all; with a name, whether it
// is the server of that domain.
bool DirServ::fromDomainServer(Connection* c, const char* domain) {
    bool known;
    {
        CriticalSection cs(_srvCS);
        known = _host || _domainPeer >= 0;
    }
    // Looked up once, outside the server lock (the certificate store has its own).
    std::string peerDomain;
    // A peer without a certificate gives an empty name and so counts as no domain server.
    if (!known && c->_peerCert) peerDomain = serverCertDomain(c->_peerCert);
    CriticalSection cs(_srvCS);
    if (_host) {
        // On the outgoing side only the link on which the key was proved counts, not a later one
        // to the same address.
        if (c != _provenLink) return false;
    } else {
        // TLS proved the key of the certificate the peer showed.
        if (_domainPeer < 0) {
            // Two threads may have looked the name up at once. The first to get the lock stores
            // it, and the other uses what is stored.
            _peerDomain = peerDomain;
            _domainPeer = peerDomain.empty() ? 0 : 1;
        }
        if (_domainPeer != 1) return false;
    }
    return !domain || _peerDomain == domain;
}

// Returns true when someone else has taken over the message and will delete it. The loop around
// the body runs once: its breaks lead to the shared end, where the data turn and the connection
// lock are given back.
bool DirServ::doOnReceive(Connection* c, Message* m, long long dataSeq) {
    bool kept = false;
    // Data message 3 waits until _dataDone is 3, which means that messages 0 to 2 have been dealt
    // with.
    if (dataSeq >= 0) {
        // The bytes of a file reach it in the order of its data messages.
        _lock.lock();
        while (_dataDone != dataSeq) _lock.wait();
        _lock.unlock();
    }
    char* agentId = nullptr;
    do {
        // Only peers that proved a certificate are served; the outgoing side knows its server.
        if (!c->_peerCert && !_host) break;
        int type = m->type;
        // Types above the offset are for an agent, whose id comes first in the message, before the
        // request id. Taking the offset off gives the plain type.
        if (type > DirProtocol::PROXY_OFFSET) {
            if (m->readString(agentId) != 0 || !agentId) {
                log(_debug_serv, ERROR, 0, 0, "Serv: agentId expected in proxy message. Request rejected");
                break;
            }
            type -= DirProtocol::PROXY_OFFSET;
        }
        long long id = 0;
        if (DirProtocol::serverReadsRequestId(type) && m->readInt64(id) != 0) {
            // A request without its id cannot be answered.
            break;
        }
        if (agentId)
            log(_debug_serv, DEBUG, 0, 0, "Serv: recv: message = %s, id = %lld, proxy = %s",
                DirProtocol::name(type), id, agentId);
        else
            log(_debug_serv, DEBUG, 0, 0, "Serv: recv: message = %s, id = %lld", DirProtocol::name(type), id);
        if (agentId) {
            // Takes a use count on the provider, which runProxy gives back on either path below.
            NetClientSPI* n = Directory::findProxy(agentId);
            if (!n) {
                log(_debug_serv, ERROR, 0, 0, "Serv: no proxy with the agent id presented. id = %s", agentId);
                answerUnforwarded(c, type, id, NC_NOT_CONNECTED);
                break;
            }
            // fetch_add returns the value before the increase. With 63 threads running, this
            // request becomes the 64th; at 64 it takes its increase back and waits on the current
            // worker.
            if (_proxyThreads.fetch_add(1) < MAX_PROXY_THREADS) {
                // The agent may take its time: the wait runs on a thread of its own, not a worker.
                {
                    CriticalSection cs(_srvCS);
                    _opsOutstanding++;
                }
                // A lock for the thread itself, as this call releases its own at the end. The same
                // holds for the operation count above.
                c->addLock();
                ProxyThread* t = new ProxyThread(this, c, m, type, id, n);
                t->start();
                kept = true;
            } else {
                _proxyThreads--;
                runProxy(c, m, type, id, n);
            }
            break;
        }
        dispatch(c, m, type, id);
    } while (false);
    MessageBase::freeString(agentId);
    if (dataSeq >= 0) {
        _lock.lock();
        // Must happen for a failed message too, or later data of this link would wait for ever.
        _dataDone++;
        _lock.broadcast();
        _lock.unlock();
    }
    c->removeLock();
    return kept;
}

// Works in stages: types not listed are dropped, the sender's right is checked, the fields are
// decoded, and then the operation runs. Executes are handled before decoding, because
// handleExecute reads its fields itself.
void DirServ::dispatch(Connection* c, Message* m, int type, long long id) {
    switch (type) {
        case M_EXECUTE:
        case M_EXECUTE_FAST:
            handleExecute(c, m, id);
            return;
        case M_DOMAIN_ATTRIBUTES: {
            Attributes* a = domainAttributes();
            if (a) c->send(DirProtocol::domainAttributes(a));
            delete a;
            return;
        }
        case M_SEARCH_PARTIAL_REPLY_OK:
            // The client has taken a chunk and asks for the next. continueSearch ignores an id it
            // does not know.
            pool->continueBigSearch(c, id);
            return;
        case M_RESOLVE:
        case M_RESOLVE_ENDPOINT:
        case M_SEARCH:
        case M_SEARCH_ENDPOINT:
        case M_SEARCH_NO_PARTIAL:
        case M_GET_ATTRIBUTES:
        case M_GET_ACL:
        case M_LIST:
        case M_READ_REMOTE_FILE:
        case M_WRITE_REMOTE_FILE:
        case M_OPEN_LISTENER:
        case M_OPEN_LISTENER2:
        case M_WRITE_REMOTE_FILE_DATA:
        case M_INITIATE_ALERT_SERVER_SYNC:
        case M_INITIATE_ALERT_VIEWER_SYNC:
        case M_UPDATE_RULESETS:
        case M_REMOVE_RULESET:
        case M_EVENT_DISPATCH:
        case M_NOTIFY_UNMANAGED:
        case M_EVENT_ACK:
        case M_CI_ACK:
        case M_GET_SECURITYOBJECT_REPLY:
        case M_VERIFY_CERT_REPLY:
            break;
        default:
            return;  // no row: dropped without a reply
    }

    // What only a domain server may send.
    switch (type) {
        case M_INITIATE_ALERT_SERVER_SYNC:
        case M_UPDATE_RULESETS:
        case M_REMOVE_RULESET:
        case M_EVENT_DISPATCH:
        case M_NOTIFY_UNMANAGED:
        case M_EVENT_ACK:
        case M_CI_ACK:
            // Checked before decoding, so that nothing in a message from another peer is parsed.
            if (!fromDomainServer(c)) {
                log(0, "Serv: %s from a peer that is not a domain server dropped", DirProtocol::name(type));
                return;
            }
            break;
        default:
            break;
    }

    DirItems it;
    it.type = type;
    it.requestId = id;
    int rc = DirProtocol::readFromClient(m, it);
    // ... and only for the domain it proved.
    const char* about = type == M_EVENT_DISPATCH ? (it.event ? it.event->domain : nullptr) : it.text1;
    bool domainOnly = type == M_INITIATE_ALERT_SERVER_SYNC || type == M_UPDATE_RULESETS ||
                      type == M_REMOVE_RULESET || type == M_EVENT_DISPATCH || type == M_NOTIFY_UNMANAGED ||
                      type == M_EVENT_ACK || type == M_CI_ACK;
    if (domainOnly && about && !fromDomainServer(c, about)) {
        log(0, "Serv: %s about domain %s from the server of another domain dropped", DirProtocol::name(type),
            about);
        return;
    }
    // For these types a decoding failure gets no reply under the request id. File data is the
    // exception, answered below with id 0.
    bool silent = type == M_WRITE_REMOTE_FILE_DATA || type == M_INITIATE_ALERT_SERVER_SYNC ||
                  type == M_INITIATE_ALERT_VIEWER_SYNC || type == M_UPDATE_RULESETS ||
                  type == M_REMOVE_RULESET || type == M_EVENT_DISPATCH || type == M_NOTIFY_UNMANAGED ||
                  type == M_EVENT_ACK || type == M_CI_ACK || type == M_VERIFY_CERT_REPLY ||
                  type == M_GET_SECURITYOBJECT_REPLY;
    // Two types go on after a decoding failure: the rule sets that could be read are still
    // applied, and a thread waiting for a security object must be told.
    if (rc != 0 && type != M_UPDATE_RULESETS && type != M_GET_SECURITYOBJECT_REPLY) {
        if (type == M_WRITE_REMOTE_FILE_DATA)
            sendError(c, 0, kProtocolError);
        else if (!silent)
            sendError(c, id, kProtocolError);
        return;
    }

    switch (type) {
        case M_RESOLVE:
        case M_RESOLVE_ENDPOINT: {
            DirectoryObject* out = nullptr;
            // Success without an object counts as a failure too, and goes out as code 15.
            int r = doResolve(it.endpoint, it.principal, it.object, it.entry, out);
            if (r == 0 && out)
                c->send(DirProtocol::resolveReply(id, out));
            else
                sendError(c, id, r ? r : 15);
            delete out;
            break;
        }
        case M_SEARCH:
        case M_SEARCH_ENDPOINT:
        case M_SEARCH_NO_PARTIAL: {
            DirectoryEnumeration* out = nullptr;
            int r = doSearch(it.endpoint, it.principal, out, it.object, it.entry, it.attrList);
            if (r != 0) {
                sendError(c, id, r);
                break;
            }
            // Small results, and those of clients that take no partial replies, go out in one
            // message. The rest are streamed through the pool.
            if (type == M_SEARCH_NO_PARTIAL || out->getCount() < DirProtocol::PARTIAL_THRESHOLD) {
                c->send(DirProtocol::searchReply(id, out));
                delete out;
                break;
            }
            // Takes over the result list. It starts at entry 0, neither complete nor running, with
            // nothing pending.
            BigSearch* b = new BigSearch{out, 0, id, false, false, 0, c};
            c->addLock();
            log(_debug_serv, DEBUG, 0, 0, "DirServ: created big search, id = %lld", id);
            bool dup = false;
            {
                CriticalSection cs(_bigBlock);
                auto at = _bigSearches.find(BigKey(c, id));
                if (at != _bigSearches.end())
                    dup = true;
                else
                    _bigSearches[BigKey(c, id)] = b;
            }
            if (dup) {
                // A second search under a live search's id would mix their chunks.
                delete out;
                delete b;
                c->removeLock();
                sendError(c, id, 24);
                break;
            }
            // The first chunk takes the same way through the pool as the later ones, so
            // continueSearch is the one place that sends them.
            pool->continueBigSearch(c, id);
            break;
        }
        case M_GET_ATTRIBUTES: {
            Attributes* out = nullptr;
            int r = doGetAttributes(it.principal, it.object, out);
            replyOrError(c, id, r, out, DirProtocol::attributesReply);
            break;
        }
        case M_GET_ACL: {
            Acl* out = nullptr;
            int r = doGetAcl(it.principal, it.object, out);
            replyOrError(c, id, r, out, DirProtocol::aclReply);
            break;
        }
        case M_LIST: {
            ClassEnumeration* out = nullptr;
            int r = doList(it.principal, it.object, out);
            replyOrError(c, id, r, out, DirProtocol::listReply);
            break;
        }
        case M_READ_REMOTE_FILE: {
            long long size = 0;
            // Only a failure is answered from here.
            int r = startRemoteSender(id, it.principal, c, it.object, size);
            if (r != 0) sendError(c, id, r);
            break;
        }
        case M_WRITE_REMOTE_FILE: {
            int key = 0;
            int r = startRemoteReceiver(id, it.principal, c, it.object, key);
            if (r != 0) sendError(c, id, r);
            break;
        }
        case M_WRITE_REMOTE_FILE_DATA: {
            int r = saveRemoteData(c, it.code, it.last, it.dataLength, it.data);
            if (r != 0) sendError(c, 0, r);
            break;
        }
        case M_OPEN_LISTENER:
        case M_OPEN_LISTENER2: {
            int r =
                doOpenListener(it.principal, c, it.object, it.entry, it.listenerId, type == M_OPEN_LISTENER2);
            if (r != 0)
                sendError(c, id, r);
            else
                c->send(DirProtocol::openListenerReply(id));
            break;
        }
        case M_INITIATE_ALERT_SERVER_SYNC:
            doAlertSync(c, it.text1, it.text2);
            break;
        case M_INITIATE_ALERT_VIEWER_SYNC:
            // The viewer entry keeps the principal.
            doViewerSync(c, it.principal);
            // doViewerSync deletes the principal or passes it on in each of its branches, so it
            // must not stay in the decoded items.
            it.principal = nullptr;
            break;
        case M_UPDATE_RULESETS: {
            if (!it.text1 || !it.text2) break;
            // Held: a removal meanwhile (another worker) must not free it under this loop.
            DomainContextHold d(DomainContext::hold(it.text1, it.text2));
            if (rc != 0) log(0, "ERROR: Decode failure in one or more rule");
            // Each rule set is handed over, the rest move down one place, and the index steps
            // back. From A, B, C the loop takes A, leaving B, C at index 0, and ends when slot 0
            // is null. The list has no gap at the start of a step, and sets not applied stay with
            // the decoded items.
            for (int i = 0; d && it.ruleSets && it.ruleSets[i]; i++) {
                d->updateRuleSet(it.ruleSets[i]);
                it.ruleSets[i] = nullptr;
                for (int k = i + 1; it.ruleSets[k]; k++) {
                    it.ruleSets[k - 1] = it.ruleSets[k];
                    it.ruleSets[k] = nullptr;
                }
                i--;
            }
            break;
        }
        case M_REMOVE_RULESET: {
            // Gives an empty hold when there is no such context; the request is then ignored.
            DomainContextHold d(DomainContext::hold(it.text1, it.text2));
            if (d) d->removeRuleSet(it.text3, it.text4);
            break;
        }
        case M_EVENT_DISPATCH: {
            if (!it.event) break;
            // Building the text costs time and memory, so it is done only when tracing is on.
            if (_debug_serv == TRACE) {
                char* t = it.event->toString(nullptr);
                log(_debug_serv, TRACE, 0, 0, "Serv: recv: event received: %s", t ? t : "");
                free(t);
            }
            QibEvent* e = it.event;
            // The event now belongs to fireEventListeners, so it is taken out of the decoded items
            // first.
            it.event = nullptr;
            Qibrane::instance()->fireEventListeners(e);
            break;
        }
        case M_NOTIFY_UNMANAGED:
            DomainContext::remove(it.text1, it.text2);
            break;
        case M_EVENT_ACK: {
            log(_debug_serv, TRACE, 0, 0, "Serv: recv: event ack: domain = %s, asset = %s, gid = %s",
                it.text1 ? it.text1 : "", it.text2 ? it.text2 : "", it.text3 ? it.text3 : "");
            DomainContextHold d(DomainContext::hold(it.text1, it.text2));
            if (d) d->ackEvent(it.text3);
            break;
        }
        case M_CI_ACK: {
            DomainContextHold d(DomainContext::hold(it.text1, it.text2));
            if (d) d->ackCiUpdate(it.text3);
            break;
        }
        case M_GET_SECURITYOBJECT_REPLY: {
            // Null means that no request waits under this id any longer. Otherwise the event is
            // locked, and each way out below must release it.
            DelayedEvent* e = DelayedEvent::lockById(id);
            if (!e) break;
            // Only the connection the request went out on may answer it.
            if (e->userData1 != (unsigned long long)(uintptr_t)c) {
                e->release();
                log(0, "Serv: security object reply %lld from a connection that was not asked dropped", id);
                break;
            }
            if (it.code != 0) e->setError(it.code);
            if (it.securityObject && rc == 0) {
                if (_debug_serv == TRACE) log(0, "Server returns security object successfully");
                // The object passes to the event, so the decoded items must let go of it.
                e->setValue(it.securityObject);
                it.securityObject = nullptr;
            } else {
                e->setError(kProtocolError);
            }
            e->release();
            break;
        }
        case M_VERIFY_CERT_REPLY:
            log(_debug_serv, DEBUG, 0, 0, "dirServ: verify cert reply, id = %lld", id);
            log(_debug_serv, DEBUG, 0, 0, "dirServ: verify cert reply, id = %lld, rv = %d", id, it.code);
            QibraneAlertManager::verifyCertReply(c, id, it.code);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- operations

int DirServ::doResolve(const Endpoint* e, Principal* p, DirectoryObject* o, DirNameEntry* entry,
                       DirectoryObject*& out) {
    out = nullptr;
    // The operations here share these codes: 23 for a principal that cannot be verified, and 9
    // when no provider answers for the domain. A request without an object also ends in 9, as
    // locateSPI gets a null key.
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    if (!s) return 9;
    return s->resolve(e, p, o, entry, out);
}

int DirServ::doSearch(const Endpoint* e, Principal* p, DirectoryEnumeration*& out, DirectoryObject* o,
                      DirNameEntry* entry, char* attrList) {
    out = nullptr;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    // A search needs a directory entry to match against; without one it is turned down before
    // anything is allocated.
    if (!entry) return 24;
    out = new DirectoryEnumeration();
    // Lives on the stack, so the provider can use it only until search returns.
    SearchHelper helper;
    helper.set(entry, attrList);
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    int rc = s ? s->search(e, p, &helper, o, entry, attrList, out) : 9;
    // On failure the list is freed and out set to null, so the caller has nothing to free. The
    // operations below keep the same rule.
    if (rc != 0) {
        delete out;
        out = nullptr;
    }
    return rc;
}

int DirServ::doList(Principal* p, DirectoryObject* o, ClassEnumeration*& out) {
    out = nullptr;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    out = new ClassEnumeration();
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    int rc = s ? s->list(p, o, out) : 9;
    if (rc != 0) {
        delete out;
        out = nullptr;
    }
    return rc;
}

int DirServ::doGetAcl(Principal* p, DirectoryObject* o, Acl*& out) {
    out = nullptr;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    if (!s) return 9;
    int rc = s->getAcl(p, o, out);
    if (rc != 0) {
        delete out;
        out = nullptr;
    }
    return rc;
}

int DirServ::doGetAttributes(Principal* p, DirectoryObject* o, Attributes*& out) {
    out = nullptr;
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    if (!s) return 9;
    int rc = s->getAttributes(p, o, out);
    if (rc != 0) {
        delete out;
        out = nullptr;
    }
    return rc;
}

int DirServ::doOpenListener(Principal* p, Connection* c, DirectoryObject* o, const DirNameEntry* entry,
                            int flags, bool second) {
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    if (!s) return 9;
    // Counted and attached in one step, so that requests at once cannot pass the bounds together.
    CriticalSection cs(_listenerBound);
    if (!DirectorySPI::mayAddListener(c, p)) {
        int onLink = 0, ofUser = 0;
        // Counts again, but only to say in the log which bound was reached.
        DirectorySPI::countListeners(c, p, onLink, ofUser);
        log(_debug_serv, DEBUG, 0, 0, "DirServ: listener refused: %d on its link, %d of its user, %d in all",
            onLink, ofUser, DirectorySPI::countListeners());
        return kNoResources;
    }
    s->attachListener(p, c, o, entry, flags, second);
    return 0;
}

void DirServ::doAlertSync(Connection* c, const char* domain, const char* asset) {
    log(_debug_serv, TRACE, 0, 0, "Serv: doAlertSync, domain = %s, asset = %s", domain ? domain : "",
        asset ? asset : "");
    DomainContextHold d(DomainContext::hold(domain, asset));
    if (!d) return;
    QibraneAlertManager* m = d->getAlertManager();
    d->setManaged(true);
    // Remembered before the connection is attached, so that if the link breaks right afterwards,
    // notifyAlertManagers still reaches this manager.
    rememberAlertManager(m);
    m->connectServer(c);
}

// Takes ownership of p: the early returns delete it, and connectViewer receives it at the end.
void DirServ::doViewerSync(Connection* c, Principal* p) {
    // A viewer learns the domain's alerts: only a principal this daemon can verify may ask.
    if (!Qibrane::instance()->isAuthentic(p)) {
        log(0, "Serv: viewer sync with a principal that is not authentic dropped");
        delete p;
        return;
    }
    log(_debug_serv, TRACE, 0, 0, "Serv: doViewerSync, domain = %s", p->domain);
    DomainContextHold d(DomainContext::hold(p->domain, nullptr));
    if (!d) {
        delete p;
        return;
    }
    QibraneAlertManager* m = d->getAlertManager();
    rememberAlertManager(m);
    m->connectViewer(c, p);
}

void DirServ::rememberAlertManager(QibraneAlertManager* m) {
    CriticalSection cs(_srvCS);
    // A manager is kept once however often a sync is asked for, so it hears of a lost connection
    // once. The list holds plain pointers and does not own them.
    for (QibraneAlertManager* k : _alertManagers)
        if (k == m) return;
    _alertManagers.push_back(m);
}

void DirServ::notifyAlertManagers(Connection* c) {
    std::vector<QibraneAlertManager*> ms;
    {
        CriticalSection cs(_srvCS);
        // Works on a copy, so that the managers are called without _srvCS held and the list may
        // grow meanwhile.
        ms = _alertManagers;
    }
    for (QibraneAlertManager* m : ms) m->notifyConnectionCleanup(c);
}

// ---------------------------------------------------------------- execute

int DirServ::doExecute(Principal* p, DirectoryObject* o, const char* method, Any** args, FutureResult* r) {
    if (!Qibrane::instance()->isAuthentic(p)) return 23;
    DirectorySPI* s = locateSPI(o ? o->domainId : nullptr);
    if (!s) {
        r->completeWithError(9);
        return 0;
    }
    return s->execute(p, o, method, args, r);
}

void DirServ::handleExecute(Connection* c, Message* m, long long id) {
    Translatable* pt = nullptr;
    Translatable* ot = nullptr;
    char* method = nullptr;
    int count = 0;
    // The fields must be read in this order. The chain stops at the first that fails, and what was
    // read until then is freed below.
    bool readable = m->readObject(OBJ_PRINCIPAL_ID, &pt) == 0 &&
                    m->readObject(OBJ_DIRECTORYOBJECT_ID, &ot) == 0 && m->readString(method) == 0 &&
                    m->readInt32(count) == 0;
    Principal* p = static_cast<Principal*>(pt);
    DirectoryObject* o = static_cast<DirectoryObject*>(ot);
    Any** args = nullptr;
    if (!readable) {
        // Refused below as not authentic: nothing of it can be trusted.
        delete p;
        delete o;
        MessageBase::freeString(method);
        p = nullptr;
        o = nullptr;
        method = nullptr;
        // An empty list that still has its end marker, so later code can walk it and free it as
        // usual.
        args = (Any**)calloc(1, sizeof(Any*));
    } else {
        // A negative count is treated as no arguments.
        if (count < 0) count = 0;
        std::vector<Any*> got;
        bool bad = false;
        for (int i = 0; i < count; i++) {
            Translatable* a = nullptr;
            // Arguments are gathered one by one, so memory grows with what the message really
            // holds and not with the count it claims.
            if (m->readObject(OBJ_ANY_ID, &a) != 0) {
                delete a;
                bad = true;
                break;
            }
            // A null in the array would end it early and hide the arguments after it, so an empty
            // Any takes its place.
            got.push_back(a ? static_cast<Any*>(a) : new Any());
        }
        if (bad) {
            for (Any* a : got) delete a;
            delete p;
            delete o;
            MessageBase::freeString(method);
            c->send(DirProtocol::errorReply(M_EXEC_ERROR_REPLY, id, kProtocolError));
            return;
        }
        // One slot more than there are arguments; calloc leaves it null as the end marker. Two
        // arguments take three slots.
        args = (Any**)calloc(got.size() + 1, sizeof(Any*));
        for (size_t i = 0; i < got.size(); i++) args[i] = got[i];
    }

    ExecRecord* rec = new ExecRecord{method, args, c, id, p, o};
    c->addLock();
    FutureResult* r = new FutureResult(this);
    r->ownerThread = DaemonThread::getCurrentThread();
    {
        CriticalSection cs(_srvCS);
        // Must come before doExecute, which may complete the result before it returns: onComplete
        // then has to find the record.
        _execs[r] = rec;
        _opsOutstanding++;
    }
    // Disconnect listeners learn the session of a principal that proved itself, never a claimed one.
    bool authentic = p && Qibrane::instance()->isAuthentic(p);
    if (authentic) c->_session.store(p->session);
    // Password checks made for the request count against the peer's address, or against the
    // requester when the domain server passed the request on.
    char peer[64];
    if (c->getPeerAddress(peer, sizeof peer) != 0) snprintf(peer, sizeof peer, "unknown");
    int code;
    {
        // In force only inside this block, that is, while doExecute runs.
        RequestPeer from(peer, fromDomainServer(c), authentic ? p : nullptr);
        code = doExecute(p, o, method, args, r);
    }
    // onComplete sends the reply and frees the record. It may have done so already, so p, o,
    // method and args must not be touched from here on.
    if (code == 0) return;
    ExecRecord* mine = takeRecord(r);
    if (!mine) return;  // completed meanwhile: its reply went out
    c->send(DirProtocol::errorReply(M_EXEC_ERROR_REPLY, id, code));
    freeRecord(mine);
    {
        CriticalSection cs(_srvCS);
        // A plain decrement is enough: the request itself is still counted by serve, so this
        // cannot be the last operation.
        _opsOutstanding--;
    }
    FutureResult::destroy(r);
}

void DirServ::onComplete(FutureResult* r) {
    ExecRecord* rec = takeRecord(r);
    if (!rec) return;
    rec->c->send(DirProtocol::executeReply(rec->id, r));
    // Kept for the log line only. freeRecord has released the record's lock by then, so the
    // connection must not be used through it.
    Connection* c = rec->c;
    freeRecord(rec);
    FutureResult::destroy(r);
    log(_debug_serv, DEBUG, 0, 0, "DirServ: for connection %p, futureresult on complete, outstanding = %d",
        (void*)c, _opsOutstanding);
    // Comes last because it may delete this server.
    operationCompleted(this);
}

void DirServ::onUpdate(FutureResult* r, ExecuteUpdate* u) {
    long long id = 0;
    Connection* c = nullptr;
    {
        CriticalSection cs(_srvCS);
        auto it = _execs.find(r);
        // The execute has already been answered, so a late update is dropped.
        if (it == _execs.end()) return;
        id = it->second->id;
        c = it->second->c;
        // Taken while the record is known to exist. Once _srvCS is released, onComplete may free
        // the record and its lock.
        c->addLock();
    }
    log(_debug_serv, DEBUG, 0, 0, "Sending EXECUTE_UPDATE");
    c->send(DirProtocol::executeUpdate(id, u));
    c->removeLock();
}

// ---------------------------------------------------------------- token cache

void DirServ::addTokenCache(const Principal* p) {
    if (!p) return;
    {
        CriticalSection cs(_tokenCacheBlock);
        // Built once under the lock. A process that serves no domain returns before this and
        // caches nothing. calloc makes the second slot null, which ends the list.
        if (!_bniLogin) {
            const char* serves = Qibrane::instance()->serves();
            if (!serves) return;
            _bniLogin = (char**)calloc(2, sizeof(char*));
            std::string s = std::string("X-qib-") + serves;
            _bniLogin[0] = strdup(s.c_str());
        }
    }
    char login[80], password[80], service[80];
    if (p->getBestNativeLogin(_bniLogin, nullptr, login, sizeof login, password, sizeof password, service,
                              sizeof service, nullptr, 0) != 0) {
        // The buffer may have been written to before the call failed, so it is wiped on this path
        // as well.
        OPENSSL_cleanse(password, sizeof password);
        return;
    }
    CriticalSection cs(_tokenCacheBlock);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    bool digested = tokenDigest(password, digest);
    // The password is needed only for the digest, so it is wiped before the outcome is even looked
    // at.
    OPENSSL_cleanse(password, sizeof password);
    if (!digested) {
        log(0, "DirServ: token cache entry not added: no digest could be made");
        return;
    }
    time_t now = time(NULL);
    bool matched = false;
    // One pass both renews a matching entry and removes expired ones. The match is tested first,
    // so an old entry that is presented again is renewed and not dropped.
    for (auto it = _tokenCache.begin(); it != _tokenCache.end();) {
        if (sameToken(*it, login, digest)) {
            it->when = now;
            matched = true;
            if (_debug_token_cache)
                log(0, "DirServ: push back token cache entry (%s, %s, %d)", login, "*****", (int)now);
        } else if (it->when + TOKEN_MAX_AGE < now) {
            if (_debug_token_cache)
                log(0, "DirServ: expired token cache entry (%s, %s, %d)", it->login.c_str(), "*****",
                    (int)it->when);
            // Wiped first, because erasing a list entry frees its memory without clearing it. An
            // entry stamped 1000 is still valid at 1300 and is removed from 1301 on.
            wipeToken(*it);
            it = _tokenCache.erase(it);
            // erase has already returned the following entry; advancing again would skip it.
            continue;
        }
        ++it;
    }
    if (!matched) {
        // Added with a zero digest that is filled in place, so no temporary entry leaves a copy of
        // the real one behind.
        _tokenCache.push_front(TokenEntry{login, {0}, now});
        memcpy(_tokenCache.front().digest, digest, sizeof digest);
        if (_debug_token_cache)
            log(0, "DirServ: added to token cache (%s, %s, %d)", login, "*****", (int)now);
    }
    OPENSSL_cleanse(digest, sizeof digest);
}

// Looks the pair up without renewing or removing anything. A missing login or password, or a
// digest that cannot be made, counts as no match.
bool DirServ::isValidXLogin(const char* login, const char* password) {
    if (!login || !password) return false;
    CriticalSection cs(_tokenCacheBlock);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (!tokenDigest(password, digest)) return false;
    time_t now = time(NULL);
    bool hit = false;
    for (const TokenEntry& e : _tokenCache) {
        // The age is tested here as well, because expired entries stay in the list until the next
        // addTokenCache removes them.
        if (sameToken(e, login, digest) && e.when + TOKEN_MAX_AGE >= now) {
            if (_debug_token_cache)
                log(0, "DirServ: cache entry hit (%s, %s, %d)", login, "*****", (int)e.when);
            hit = true;
            break;
        }
    }
    OPENSSL_cleanse(digest, sizeof digest);
    if (!hit && _debug_token_cache) log(0, "DirServ: cache entry miss");
    return hit;
}
