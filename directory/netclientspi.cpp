#include "directory/netclientspi.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/exec.h"
#include "directory/principal.h"
#include "directory/resolve.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/properties.h"
#include "zem/any.h"

std::atomic<int> NetClientSPI::_mode(0);
NetClientSPI::DirThread* NetClientSPI::_dirThread = nullptr;
std::vector<NetClientSPI::InputEntry>& NetClientSPI::_inputList = *new std::vector<NetClientSPI::InputEntry>();
CriticalBlock& NetClientSPI::_inputListLock = *new CriticalBlock();

namespace {

// Guards the making and stopping of the provider thread.
CriticalBlock& _ncs = *new CriticalBlock();

// Providers by asset id and by agent id, so that proxy and call-home look-ups do not walk the
// registry. Guarded by _indexLock, which is taken after Directory::_providerCb.
CriticalBlock& _indexLock = *new CriticalBlock();
std::unordered_multimap<std::string, NetClientSPI*>& byAssetId() {
    static auto* m = new std::unordered_multimap<std::string, NetClientSPI*>();
    return *m;
}
std::unordered_multimap<std::string, NetClientSPI*>& byAgentId() {
    static auto* m = new std::unordered_multimap<std::string, NetClientSPI*>();
    return *m;
}
// Every provider from its construction to the start of its destructor.
std::unordered_set<NetClientSPI*>& allProviders() {
    static auto* s = new std::unordered_set<NetClientSPI*>();
    return *s;
}

void unindexFrom(std::unordered_multimap<std::string, NetClientSPI*>& m, const char* k, NetClientSPI* p) {
    if (!k) return;
    auto range = m.equal_range(k);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == p) {
            m.erase(it);
            return;
        }
    }
}

typedef void (*OpFn)(void*, void*);

class FnTarget : public OpTarget {
public:
    void* execute(DeferredOp* op) override {
        reinterpret_cast<OpFn>(op->args[0])(op->args[1], op->args[2]);
        return nullptr;
    }
};

class FnAsyncTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override {
        reinterpret_cast<OpFn>(op->args[0])(op->args[1], op->args[2]);
        return nullptr;
    }
};

char* dupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

// 1 when both RSA keys have the same modulus and exponent, 0 when they differ, -1 when one of the
// four numbers cannot be had.
int sameRsaKey(EVP_PKEY* a, EVP_PKEY* b) {
    BIGNUM *an = nullptr, *ae = nullptr, *bn = nullptr, *be = nullptr;
    int r = -1;
    if (EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &an) && EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_E, &ae) &&
        EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &bn) && EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_E, &be))
        r = (BN_cmp(an, bn) == 0 && BN_cmp(ae, be) == 0) ? 1 : 0;
    BN_free(an);
    BN_free(ae);
    BN_free(bn);
    BN_free(be);
    return r;
}

const char* kNoKeyText = "No certificate was presented by the agent";
const char* kInvalidText = "The certificate presented by the agent was invalid";
const char* kMismatchText = "The certificate presented by the agent did not match the certificate on file in the server.";

// Checks the key an agent presents against the key on file. 0 when they match, else the report
// text in *text and the log line in *logText.
int checkAgentKey(EVP_PKEY* onFile, EVP_PKEY* presented, const char** text, bool* mitm) {
    *mitm = false;
    if (!onFile) {
        *text = kNoKeyText;
        return 1;
    }
    if (!presented || EVP_PKEY_get_base_id(presented) != EVP_PKEY_RSA) {
        *text = kInvalidText;
        return 2;
    }
    int same = sameRsaKey(presented, onFile);
    if (same == 1) return 0;
    *text = kMismatchText;
    *mitm = same == 0;
    return same == 0 ? 3 : 4;
}

EVP_PKEY* keyFromPem(const char* pem) {
    if (!pem || !*pem) return nullptr;
    BIO* b = BIO_new_mem_buf(pem, -1);
    if (!b) return nullptr;
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (k && EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return k;
}

std::string portText(int port) { return std::to_string(port); }

// Factory through which the directory makes network providers.
NetworkProvider* factoryForHost(Directory* d, const char* domain, const char* host, const char* port,
                                const char* key) {
    return new NetClientSPI(d, domain, host, port, nullptr, key, nullptr);
}

NetworkProvider* factoryForAsset(Directory* d, NetworkProvider* masq, const char* domain, const Asset* asset,
                                 const char* key) {
    return new NetClientSPI(d, static_cast<NetClientSPI*>(masq), domain, asset, key, nullptr);
}

const NetClientFactory kFactory = {factoryForHost, factoryForAsset, NetClientSPI::getMode,
                                   NetClientSPI::forgetDirectory};

}  // namespace

int ncScaled(int ms) {
    double f = _execTimeFactor > 0 ? _execTimeFactor : 1.0;
    int r = (int)(ms * f);
    return r < 1 ? 1 : r;
}

void NetClientSPI::install() {
    netClientFactory = &kFactory;
    qib_hook_stop_dir_thread = stopDirThread;
}

// ---------------------------------------------------------------- provider thread

NetClientSPI::DirThread::DirThread() : syncOt(nullptr), asyncOt(nullptr), stopRequested(false), tid() {
    _deleteOnExit = false;
}

void NetClientSPI::DirThread::run() {
    tid = pthread_self();
    syncOt = new FnTarget();
    asyncOt = new FnAsyncTarget();
    ThreadContext::get()->addPerf("dir-thread");
    setInitialized();
    while (!stopRequested) {
        Reactor::run(ncScaled(kIdleSweepMs));
        if (stopRequested) break;
        Directory::testIdleProviders();
    }
}

bool NetClientSPI::DirThread::isSameThread() const { return pthread_equal(tid, pthread_self()) != 0; }

void NetClientSPI::DirThread::post(void (*fn)(void*, void*), void* a, void* b, bool wait) {
    if (isSameThread()) {
        fn(a, b);
        return;
    }
    if (wait) {
        DeferredOp op(reinterpret_cast<void*>(fn), a, b);
        syncOt->doExecute(&op);
    } else {
        asyncOt->doExecute(new DeferredOp(reinterpret_cast<void*>(fn), a, b));
    }
}

std::vector<DeferredOp*> NetClientSPI::DirThread::takeQueued(bool (*pick)(const DeferredOp*, void*),
                                                             void* arg) {
    // Under _ncs the thread's targets are not yet freed (stopDirThread frees them after it let go).
    CriticalSection cs(_ncs);
    if (!_dirThread || !_dirThread->asyncOt) return {};
    return _dirThread->asyncOt->takeOut(pick, arg);
}

namespace {
void noop(void*, void*) {}
}  // namespace

void NetClientSPI::stopDirThread() {
    DirThread* t;
    {
        CriticalSection cs(_ncs);
        t = _dirThread;
        _dirThread = nullptr;
    }
    if (!t) return;
    t->stopRequested = true;
    t->post(noop, nullptr, nullptr, false);
    t->join();
    // The targets were made on the thread; nothing runs there any more.
    delete t->syncOt;
    delete t->asyncOt;
    delete t;
}

// ---------------------------------------------------------------- construction

// Providers made whose start has not yet run on the provider thread. Under _ncs.
std::set<const void*>& startsPending() {
    static auto* s = new std::set<const void*>();
    return *s;
}

struct NcOps {
    // Not waited for by the maker, which may be a callback the provider thread waits on; a provider
    // gone before its turn is not started.
    static void start(void* p, void*) {
        {
            CriticalSection cs(_ncs);
            if (startsPending().erase(p) == 0) return;
        }
        static_cast<NetClientSPI*>(p)->start();
    }
    static void lost(void* p, void* c) {
        Connection* conn = static_cast<Connection*>(c);
        if (DirectorySPI::isLiveProvider(p)) {
            NetClientSPI* n = static_cast<NetClientSPI*>(p);
            n->stateBlock.lock();
            bool current = n->connection == conn;
            n->stateBlock.unlock();
            if (current) n->doLost();
        }
        conn->removeLock();
    }
    static void callHome(void* p, void* c) {
        NetClientSPI* n = static_cast<NetClientSPI*>(p);
        n->doCallHome(static_cast<Connection*>(c));
    }
    static void freeTimer(void* p, void*) {
        NetClientSPI* n = static_cast<NetClientSPI*>(p);
        delete n->reconnectTimer.exchange(nullptr);
    }
};

void NetClientSPI::init(Directory* dir, const char* dom) {
    asset = nullptr;
    domainAttributes = nullptr;
    connection = nullptr;
    host = port = nullptr;
    ftPort = strdup("14001");
    agentKey = nullptr;
    connected = false;
    tryWait = true;
    connectBad = false;
    keyCheck = false;
    lastError = 0;
    reconnectPass = 0;
    reconnectTimer = nullptr;
    {
        CriticalSection cs(_indexLock);
        allProviders().insert(this);
    }
    directory = dir;
    linkCert = nullptr;
    linkKey = nullptr;
    if (dir && dir->cert && X509_up_ref(dir->cert) == 1) linkCert = dir->cert;
    if (dir && dir->key && EVP_PKEY_up_ref(dir->key) == 1) linkKey = dir->key;
    domain = dupOrNull(dom);
    alertPrincipal = nullptr;
    connectErrors = 0;
    forceReset = false;
    lastConnected = lostConnection = 0;
    closed = false;
    parent = nullptr;
    lastUse = time(nullptr);
    managedNotified = false;
    name[0] = 0;
    managedListener = nullptr;
    lockedToDirectory = false;
    peerAddress = nullptr;
    trustAnchor = nullptr;
    domainAttrAskedMs = 0;
}

namespace {
void startProviderThread() {
    CriticalSection cs(_ncs);
    if (!NetClientSPI::_dirThread) {
        NetClientSPI::DirThread* t = new NetClientSPI::DirThread();
        t->start();
        NetClientSPI::_dirThread = t;
    }
}
}  // namespace

NetClientSPI::NetClientSPI(Directory* dir, NetClientSPI* par, const char* dom, const Asset* a, const char* key,
                           const Endpoint*) {
    init(dir, dom);
    asset = a ? new Asset(*a) : new Asset();
    snprintf(name, sizeof name, "[%s/%s]", dom ? dom : "", asset->id ? asset->id : "");
    parent = par;
    if (parent) {
        CondBlock& ps = parent->stateBlock;
        ps.lock();
        host = dupOrNull(parent->host);
        port = dupOrNull(parent->port);
        ps.unlock();
    } else {
        host = dupOrNull(asset->host);
        port = strdup(portText(asset->port).c_str());
    }
    agentKey = keyFromPem(asset->publicKey);
    if (!agentKey) log(ERROR, 0, 0, "NetClientSPI %s: the RSA key is in dommgr.xml is invalid", name);
    keyCheck = true;
    setDomainGuid(key);
    domainAttributes = new Attributes();
    domainAttributes->setAttribute("ftPort", portText(asset->ftport).c_str());
    free(ftPort);
    ftPort = strdup(portText(asset->ftport).c_str());
    {
        CriticalSection cs(_indexLock);
        if (asset->id) byAssetId().emplace(asset->id, this);
        if (asset->agentId) byAgentId().emplace(asset->agentId, this);
    }
    log(0, "NetClientSPI %s: created: domain = %s, asset = %s, id = %s", name, dom ? dom : "",
        asset->name ? asset->name : "", asset->id ? asset->id : "");
    startProviderThread();
    postStart();
}

NetClientSPI::NetClientSPI(Directory* dir, const char* dom, const char* h, const char* p, Attributes* attrs,
                           const char* key, EVP_PKEY* ak) {
    init(dir, dom);
    // Only the provider made for a client directory's own server binds to it; domain and temporary
    // providers made later by resolution must not take its place.
    if (dir && dir->clientMode && !dir->rootSPI && !dir->lockedSPI) {
        dir->lockToSPI(this);
        lockedToDirectory = true;
    }
    snprintf(name, sizeof name, "[%s:%s:%s]", dom ? dom : "", h ? h : "", p ? p : "");
    host = dupOrNull(h);
    port = dupOrNull(p);
    if (ak && EVP_PKEY_up_ref(ak)) {
        agentKey = ak;
        keyCheck = true;
    }
    setDomainGuid(key);
    if (attrs) setDomainAttributes(attrs);
    log(0, "NetClientSPI %s: created: domain = %s, host = %s, port = %s", name, dom ? dom : "", h ? h : "",
        p ? p : "");
    startProviderThread();
    postStart();
}

void NetClientSPI::postStart() {
    {
        CriticalSection cs(_ncs);
        startsPending().insert(this);
    }
    _dirThread->post(NcOps::start, this, nullptr, false);
}

void NetClientSPI::start() {
    if (!_dirThread->isSameThread()) _qibrane_assert("_dirThread->isSameThread()", "netclientspi", 295);
    TimerEvent* t = new TimerEvent(this);
    reconnectTimer = t;
    t->set(1);
}

NetClientSPI::~NetClientSPI() {
    log(0, "NetClientSPI %s: destroyed", name);
    // Work already posted to the provider thread finds this provider gone from here on.
    retireFromLiveSet();
    {
        CriticalSection cs(_indexLock);
        allProviders().erase(this);
        if (asset) {
            unindexFrom(byAssetId(), asset->id, this);
            unindexFrom(byAgentId(), asset->agentId, this);
        }
    }
    // Only the provider the directory is bound to may end a deferred dispose, and only once.
    Directory* maker = nullptr;
    {
        CriticalSection g(_directoryGate);
        maker = directory;
    }
    if (lockedToDirectory && maker) {
        bool mine = false;
        {
            CriticalSection cs(Directory::_providerCb);
            if (maker->lockedSPI == this) {
                maker->lockedSPI = nullptr;
                mine = true;
            }
        }
        if (mine) Directory::testDispose(maker);
    }
    stateBlock.lock();
    ManagedConnectionListener* ml = managedListener;
    managedListener = nullptr;
    closed = true;
    // Reports under way on other threads end before the listener hears that it is closed, and
    // before the provider goes, also those an earlier stop did not wait for (they waited on it).
    ListenerCall::waitForOlder(this, managedCalls, false);
    ListenerCall::waitForOlder(this, viewerCalls, false);
    stateBlock.unlock();
    if (ml) ml->aMonAlertListenerClosed(assetIdOrEmpty());
    // Returns once the coms thread is out of this provider's callbacks.
    dropConnection();
    // The timer goes on the thread that owns it. Waiting for that op also waits out a timer pass
    // or hand-over already running there, which may have made a connection after closed was read.
    {
        CriticalSection cs(_ncs);
        startsPending().erase(this);
    }
    if (_dirThread) {
        if (_dirThread->isSameThread())
            delete reconnectTimer.exchange(nullptr);
        else
            _dirThread->post(NcOps::freeTimer, this, nullptr, true);
    }
    reconnectTimer = nullptr;
    dropConnection();
    {
        CriticalSection cs(_fwdLock);
        _forwarded.clear();
    }
    delete asset;
    delete alertPrincipal;
    free(domain);
    if (agentKey) EVP_PKEY_free(agentKey);
    if (trustAnchor) X509_free(trustAnchor);
    X509_free(linkCert);
    EVP_PKEY_free(linkKey);
    free(host);
    free(port);
    free(ftPort);
    free(peerAddress);
    delete domainAttributes;
}

void NetClientSPI::dropConnection() {
    stateBlock.lock();
    Connection* c = connection;
    connection = nullptr;
    stateBlock.unlock();
    if (!c) return;
    log(0, "NetClientSPI %s: closing connection on destroy", name);
    c->close();
    // What it still counts for what waits to go out is let go with it.
    linkhold::linkGone(c->serial());
    Connection::destroy(c);
}

void NetClientSPI::setDomainAttributes(Attributes* a) {
    stateBlock.lock();
    delete domainAttributes;
    domainAttributes = a;
    const char* ft = a ? a->getStringAttribute("ftPort") : nullptr;
    free(ftPort);
    // A non-string "ftPort" counts as absent.
    ftPort = strdup(ft && *ft ? ft : "14001");
    stateBlock.unlock();
}

char* NetClientSPI::getFtPort() const {
    stateBlock.lock();
    char* r = dupOrNull(ftPort);
    stateBlock.unlock();
    return r;
}

char* NetClientSPI::getHost() const {
    stateBlock.lock();
    char* r = dupOrNull(host);
    stateBlock.unlock();
    return r;
}

bool NetClientSPI::isMasqReached() const { return parent != nullptr || isReversed(); }

bool NetClientSPI::isConnected() const {
    stateBlock.lock();
    bool r = connected;
    stateBlock.unlock();
    return r;
}

int NetClientSPI::getLastError() const {
    stateBlock.lock();
    int r = lastError;
    stateBlock.unlock();
    return r;
}

void NetClientSPI::setMode(int m) { _mode = m; }
int NetClientSPI::getMode() { return _mode; }

bool NetClientSPI::isReversed() const {
    bool r = _mode == 1 && asset && asset->masq;
    if (_spi_debug) log(0, "NetClientSPI %s: isReversed() called, will return %s", name, r ? "true" : "false");
    return r;
}

const char* NetClientSPI::getAssetId() const { return asset ? asset->id : nullptr; }
const char* NetClientSPI::assetIdOrEmpty() const { return asset && asset->id ? asset->id : ""; }
const char* NetClientSPI::proxyTarget() const { return parent && asset ? asset->id : nullptr; }

bool NetClientSPI::hasManagedListener() {
    stateBlock.lock();
    bool r = managedListener != nullptr;
    stateBlock.unlock();
    return r;
}

void NetClientSPI::resetKeys() {
    stateBlock.lock();
    if (agentKey) EVP_PKEY_free(agentKey);
    agentKey = nullptr;
    stateBlock.unlock();
}

void NetClientSPI::setTrustAnchor(X509* anchor) {
    if (anchor) X509_up_ref(anchor);
    stateBlock.lock();
    if (trustAnchor) X509_free(trustAnchor);
    trustAnchor = anchor;
    stateBlock.unlock();
}

void NetClientSPI::testTimeouts() { Directory::testIdleProviders(); }

// ---------------------------------------------------------------- the timer pass

void NetClientSPI::armTimer(int ms) {
    TimerEvent* t = reconnectTimer;
    if (t) t->set(ncScaled(ms));
}

void NetClientSPI::handleEvent(Event*) { timerPass(); }

void NetClientSPI::discardBad(Connection* c) {
    log(0, "NetClientSPI %s: destroying connection", name);
    // What it still counts for what waits to go out is let go with it.
    linkhold::linkGone(c->serial());
    Connection::destroy(c);
}

void NetClientSPI::timerPass() {
    stateBlock.lock();
    if (closed) {
        stateBlock.unlock();
        return;
    }
    if (isReversed()) {
        Connection* bad = nullptr;
        if (connectBad) {
            bad = connection;
            connection = nullptr;
            connectBad = connected = tryWait = false;
        }
        bool notify = !connection && managedListener && !managedNotified;
        if (notify) managedNotified = true;
        stateBlock.unlock();
        if (bad) discardBad(bad);
        if (notify) callManaged([&](ManagedConnectionListener* ml) { ml->aMonAlertListenerDisconnected(assetIdOrEmpty()); });
        if (_spi_debug) log(0, "NetClientSPI %s: Masq so will not try and connect", name);
        armTimer(6000);
        return;
    }
    if (reconnectPass > 0) {
        reconnectPass--;
        stateBlock.unlock();
        armTimer(3000);
        return;
    }
    if (connection) {
        // A server that never answers M_DOMAIN_ATTRIBUTES must not leave the provider waiting for
        // ever: the attempt counts as timed out and is made again.
        if (!connected && !connectBad && domainAttrAskedMs &&
            qib_monotonic_ms() - domainAttrAskedMs > ncScaled(40000)) {
            log(0, "NetClientSPI %s: no answer to M_DOMAIN_ATTRIBUTES, reconnecting", name);
            connectBad = true;
            tryWait = false;
            lastError = NC_TIMEOUT;
            connectErrors++;
            domainAttrAskedMs = 0;
            stateBlock.broadcast();
        }
        Connection* bad = nullptr;
        std::unique_ptr<ViewerCall> call;
        if (connectBad) {
            bad = connection;
            connection = nullptr;
            connected = tryWait = connectBad = false;
            call.reset(new ViewerCall(this));
        }
        int next = (managedListener && connectErrors > 4) ? 45000 : 3000;
        stateBlock.unlock();
        if (bad) {
            discardBad(bad);
            for (AlertListener* l : call->listeners)
                if (call->listed(l)) l->onAlertListenerDisconnected();
            call.reset();
            // Copied only now: a stop that waits for this call must not wait for the discard too.
            callManaged([&](ManagedConnectionListener* ml) { ml->aMonAlertListenerDisconnected(assetIdOrEmpty()); });
        }
        armTimer(next);
        return;
    }
    char* h = dupOrNull(host);
    char* p = dupOrNull(port);
    bool managed = managedListener != nullptr;
    X509* anchor = trustAnchor;
    if (anchor) X509_up_ref(anchor);
    stateBlock.unlock();
    if (markedForDeletion) {
        log(0, "NetClientSPI %s: marked for deletion. Will not connect", name);
        free(h);
        free(p);
        if (anchor) X509_free(anchor);
        return;
    }
    log(0, "NetClientSPI %s: Directory service: Connecting to %s:%s (ver 2)", name, h ? h : "", p ? p : "");
    Connection* c = Connection::create(h, p, linkCert, linkKey, CT_DIRECTORY);
    free(h);
    free(p);
    if (!c) {
        if (anchor) X509_free(anchor);
        stateBlock.lock();
        lastError = 38;
        connectErrors++;
        stateBlock.unlock();
        armTimer(6000);
        return;
    }
    c->_listener = this;
    c->typeVer = 2;
    c->_type2 = true;
    if (managed) c->setTiming(s_getIntProperty("nc_managed_timeout", 45000), s_getIntProperty("nc_managed_hb_rate", 10000));
    stateBlock.lock();
    // The connection keeps the anchor for its handshakes; the provider keeps its own reference.
    if (trustAnchor) c->setTrustAnchor(trustAnchor);
    connection = c;
    lastConnected = time(nullptr);
    domainAttrAskedMs = 0;
    stateBlock.unlock();
    if (anchor) X509_free(anchor);
    c->connect();
    armTimer(6000);
}

// ---------------------------------------------------------------- connection outcomes

int NetClientSPI::mapErrorCode(int code, const char** text) {
    switch (code) {
        case -23:
            *text = "No route to host or host down";
            return 60;
        case -22:
            *text = "No route to network or network is down";
            return 61;
        case -21:
            *text = "Authentication failure";
            return 42;
        case -20:
            *text = "Timeout";
            return 41;
        case -8:
            *text = "Connection Refused";
            return 40;
        case -7:
            *text = "Unable to connect";
            return 39;
        case -3:
            *text = "Unable to lookup hostname";
            return 38;
        case -2:
            *text = "Resource not available";
            return 39;
        default:
            *text = "Unexpected IO Error";
            return 28;
    }
}

void NetClientSPI::onNoConnect(Connection*, int code) {
    log(0, "NetClientSPI %s: failed to connect. %s", name, messageFromError(code));
    const char* text;
    int err = mapErrorCode(code, &text);
    stateBlock.lock();
    connectErrors++;
    lastError = err;
    if (code == -8 || code == -7 || code == -3) reconnectPass = 2;
    stateBlock.unlock();
    callManaged([&](ManagedConnectionListener* ml) { ml->aMonAlertListenerCannotConnect(assetIdOrEmpty(), text); });
    if (asset && !parent) reloadAsset();
    resetBlock.lock();
    resetBlock.broadcast();
    resetBlock.unlock();
    stateBlock.lock();
    connectBad = true;
    bool rev = isReversed();
    connected = tryWait = false;
    stateBlock.broadcast();
    stateBlock.unlock();
    if (rev) armTimer(1000);
    Directory::processDisconnect(this);
}

void NetClientSPI::onLost(Connection* c) {
    log(0, "NetClientSPI %s: Lost connection", name);
    // An execute that went out on the link may or may not have run: it ends as not connected, and is
    // never sent again.
    for (long long id : linkhold::executesOn(c->serial()))
        Directory::executeComplete(id, NC_NOT_CONNECTED, c->serial());
    linkhold::linkGone(c->serial());
    // Requests waiting for a reply of this link get none now: they end here, not by their time-out.
    DelayedEvent::failAllOn(c->serial(), NC_NOT_CONNECTED);
    resetBlock.lock();
    resetBlock.broadcast();
    resetBlock.unlock();
    // Posted, not waited for: the provider thread may itself be waiting on the coms thread.
    c->addLock();
    if (_dirThread) _dirThread->post(NcOps::lost, this, c, false);
}

void NetClientSPI::doLost() {
    log(0, "NetClientSPI %s: doLost", name);
    stateBlock.lock();
    connected = false;
    tryWait = true;
    connectBad = true;
    lostConnection = time(nullptr);
    stateBlock.unlock();
    Directory::processDisconnect(this);
}

void NetClientSPI::onClosed(Connection* c) {
    log(0, "NetClientSPI %s: client closed connection", name);
    DelayedEvent::failAllOn(c->serial(), NC_NOT_CONNECTED);
    linkhold::linkGone(c->serial());
    resetBlock.lock();
    resetBlock.broadcast();
    resetBlock.unlock();
    stateBlock.lock();
    connected = tryWait = false;
    connectBad = true;
    stateBlock.broadcast();
    stateBlock.unlock();
    Directory::processDisconnect(this);
}

void NetClientSPI::refuseCertificate(Connection* c, const char* logText, const char* reportText) {
    log(0, "NetClientSPI %s: %s", name, logText);
    stateBlock.lock();
    connected = tryWait = false;
    connectBad = true;
    if (connection == c) connection = nullptr;
    lastError = NC_SECURITY;
    reconnectPass = 2;
    stateBlock.broadcast();
    stateBlock.unlock();
    // What it still counts for what waits to go out is let go with it.
    linkhold::linkGone(c->serial());
    Connection::destroy(c);
    Directory::processDisconnect(this);
    reloadAsset();
    callManaged([&](ManagedConnectionListener* ml) { ml->aMonAlertListenerCannotConnect(assetIdOrEmpty(), reportText); });
}

namespace {
std::atomic<uint32_t> maxMessageBytes{NetClientSPI::kDefaultMaxMessage};
}  // namespace

void NetClientSPI::setMaxMessage(uint32_t bytes) { maxMessageBytes = bytes ? bytes : kDefaultMaxMessage; }

uint32_t NetClientSPI::maxMessage() { return maxMessageBytes.load(); }

void NetClientSPI::onConnectComplete(Connection* c) {
    // From here on every message the link reads has this bound.
    c->capMessageLength(maxMessage());
    bool rev = isReversed();
    if (rev) {
        stateBlock.lock();
        managedNotified = false;
        // A call-home handed over by doCallHome: what the agent sent since the accept was held for this.
        // Its key was checked before the hand-over (attachConnection).
        checkedLink = c->serial();
        c->attachListener(this);
        connection = c;
        lastConnected = time(nullptr);
        connectBad = false;
        // Up only once completeConnect has synced the feeds on it; requests wait for that meanwhile.
        connected = false;
        tryWait = true;
        stateBlock.broadcast();
        stateBlock.unlock();
    }
    resetBlock.lock();
    resetBlock.broadcast();
    resetBlock.unlock();
    stateBlock.lock();
    lastError = 0;
    connectErrors = 0;
    bool check = !rev && keyCheck && !parent;
    EVP_PKEY* onFile = agentKey;
    if (onFile) EVP_PKEY_up_ref(onFile);
    stateBlock.unlock();
    if (check) {
        X509* pc = c->_peerCert;
        const char* text = nullptr;
        bool mitm = false;
        int r = checkAgentKey(onFile, pc ? X509_get0_pubkey(pc) : nullptr, &text, &mitm);
        if (onFile) EVP_PKEY_free(onFile);
        onFile = nullptr;
        if (r != 0) {
            char line[300];
            if (r == 1) {
                snprintf(line, sizeof line, "A certificate is required but no certificate is on file");
            } else if (r == 2) {
                snprintf(line, sizeof line, "Peer, host = %s, port = %s, did not present a valid certificate",
                         host ? host : "", port ? port : "");
            } else if (r == 3) {
                snprintf(line, sizeof line,
                         "Peer, host = %s, port = %s, presented a certificate that did not match the public key "
                         "on file",
                         host ? host : "", port ? port : "");
            } else {
                snprintf(line, sizeof line, "Unable to decode keys");
            }
            if (mitm) log(0, "Possible \"man in the middle\" attack");
            refuseCertificate(c, line, text);
            return;
        }
    }
    if (onFile) EVP_PKEY_free(onFile);
    checkedLink = c->serial();
    log(0, "NetClientSPI %s: Directory service connected", name);
    char addr[64];
    bool haveAddr = c->getPeerAddress(addr, sizeof addr) == 0;
    stateBlock.lock();
    if (connection == c) {
        free(peerAddress);
        peerAddress = haveAddr ? strdup(addr) : nullptr;
    }
    bool has = connection != nullptr;
    bool viaAttrs = has && !asset && c->typeVer >= 2;
    if (viaAttrs) domainAttrAskedMs = qib_monotonic_ms();
    stateBlock.unlock();
    if (!has) return;
    if (!viaAttrs)
        completeConnect();
    else
        sendOn(c, DirProtocol::domainAttributesRequest());
}

void NetClientSPI::completeConnect() {
    stateBlock.lock();
    Connection* c = connection;
    if (c) c->addLock();
    bool kc = keyCheck;
    domainAttrAskedMs = 0;
    std::string peer = peerAddress ? peerAddress : "";
    connected = tryWait = true;
    lastUse = time(nullptr);
    // Read in the step that marks the link up: a feed or monitor set before it is synced and told
    // here, one set after it does that itself, so each is synced once on this link.
    bool viewers = !alertListeners.empty();
    Principal* ap = ncCopyPrincipal(alertPrincipal);
    ViewerCall* call = new ViewerCall(this);
    const ManagedConnectionListener* managed = managedListener;
    stateBlock.broadcast();
    stateBlock.unlock();
    if (c) {
        if (viewers && ap) sendOn(c, DirProtocol::initiateViewerSync(proxyTarget(), ap));
        if (kc && managed) sendRuleSets(c);
    }
    delete ap;
    for (AlertListener* l : call->listeners)
        if (call->listed(l)) l->onAlertListenerConnected();
    delete call;
    callManaged([&](ManagedConnectionListener* ml) {
        if (ml != managed) return;
        if (kc)
            ml->aMonAlertListenerConnected(assetIdOrEmpty());
        else
            ml->aMonEndSync(asset && asset->name ? asset->name : "", assetIdOrEmpty(), peer.c_str());
    });
    if (c && kc && managed) {
        serverSyncLink = c->serial();
        sendOn(c, DirProtocol::initiateServerSync(proxyTarget(), domain, assetIdOrEmpty()));
    }
    Directory::spiConnected(getDomainGuid(), this, c ? c->serial() : 0);
    if (c) c->removeLock();
}

// ---------------------------------------------------------------- call-home

bool NetClientSPI::attachConnection(Connection* c, const char* agentId, EVP_PKEY* key,
                                    const std::function<bool()>& mayAttach) {
    // The agent is who its certificate says, whatever else the caller read.
    char* certId = c && c->_peerCert ? certExtensionText(c->_peerCert, "1.1.1.3") : nullptr;
    const char* id = certId ? certId : agentId;
    log(0, "NetClientSPI: attach from agent id = %s", id ? id : "");
    NetClientSPI* found = nullptr;
    if (id) {
        CriticalSection cs(Directory::_providerCb);
        CriticalSection ix(_indexLock);
        auto range = byAgentId().equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            NetClientSPI* n = it->second;
            if (n->markedForDeletion) continue;
            log(0, "comparing asset %s and incoming id %s", n->assetIdOrEmpty(), id);
            found = n;
            CriticalSection pl(n->lock);
            n->_locks++;
            break;
        }
    }
    if (!found) {
        log(0, "NetClientSPI: no matching client in attachConnection");
        free(certId);
        return false;
    }
    free(certId);
    EVP_PKEY* presented = key ? key : (c->_peerCert ? X509_get0_pubkey(c->_peerCert) : nullptr);
    found->stateBlock.lock();
    EVP_PKEY* onFile = found->agentKey;
    if (onFile) EVP_PKEY_up_ref(onFile);
    found->stateBlock.unlock();
    const char* text = nullptr;
    bool mitm = false;
    int r = checkAgentKey(onFile, presented, &text, &mitm);
    if (onFile) EVP_PKEY_free(onFile);
    if (r != 0) {
        log(0, "NetClientSPI %s: agent presented a key that does not match the key on file; call-home refused",
            found->name);
        if (mitm) log(0, "Possible \"man in the middle\" attack");
        found->stateBlock.lock();
        found->lastError = NC_SECURITY;
        found->connectErrors++;
        found->stateBlock.unlock();
        found->callManaged(
            [&](ManagedConnectionListener* ml) { ml->aMonAlertListenerCannotConnect(found->assetIdOrEmpty(), text); });
        // A re-keyed agent gets back in once the reloaded asset carries its new key.
        found->reloadAsset();
        CriticalSection pl(found->lock);
        found->_locks--;
        return false;
    }
    if (mayAttach && !mayAttach()) {
        CriticalSection pl(found->lock);
        found->_locks--;
        return false;
    }
    log(0, "NetClientSPI %s: found client, connection = %p", found->name, (void*)c);
    c->addLock();
    // Posted: the caller is usually the coms thread, which the hand-over waits on.
    if (_dirThread) {
        _dirThread->post(NcOps::callHome, found, c, false);
    } else {
        c->removeLock();
        CriticalSection pl(found->lock);
        found->_locks--;
        return false;
    }
    return true;
}

void NetClientSPI::attachCallHome(Connection* c) {
    {
        CriticalSection pl(lock);
        _locks++;
    }
    c->addLock();
    _dirThread->post(NcOps::callHome, this, c, false);
}

void NetClientSPI::doCallHome(Connection* c) {
    stateBlock.lock();
    Connection* old = connection;
    connection = nullptr;
    bool rev = isReversed();
    if (!rev) {
        // What the agent sent since the accept (its proof request first) was held for this; its key
        // was checked before the hand-over (attachConnection).
        checkedLink = c->serial();
        c->attachListener(this);
        connection = c;
        connectBad = false;
        lastConnected = time(nullptr);
    }
    stateBlock.unlock();
    if (old && old != c) {
        old->close();
        // What it still counts for what waits to go out is let go with it.
        linkhold::linkGone(old->serial());
        Connection::destroy(old);
        // Closing it here reports nothing: the directory listeners on the old link hear that it is
        // gone and listen again on the new one.
        Directory::processDisconnect(this);
    }
    onConnectComplete(c);
    c->removeLock();
    CriticalSection pl(lock);
    _locks--;
}

NetClientSPI* NetClientSPI::findProxy(const char* assetId) {
    if (assetId) {
        CriticalSection cs(Directory::_providerCb);
        CriticalSection ix(_indexLock);
        auto range = byAssetId().equal_range(assetId);
        for (auto it = range.first; it != range.second; ++it) {
            NetClientSPI* n = it->second;
            if (n->markedForDeletion) continue;
            CriticalSection pl(n->lock);
            n->_locks++;
            return n;
        }
    }
    log(0, "NetClientSPI: no matching proxy");
    return nullptr;
}

void NetClientSPI::resetMasqProvider(const char* assetId) {
    log(0, "Reset masq provider %s", assetId ? assetId : "");
    if (!assetId) return;
    CriticalSection cs(Directory::_providerCb);
    CriticalSection ix(_indexLock);
    auto range = byAssetId().equal_range(assetId);
    for (auto it = range.first; it != range.second; ++it) it->second->resetKeys();
}

bool Directory::attachConnection(Connection* c, const char* agentId, EVP_PKEY* key,
                                 const std::function<bool()>& mayAttach) {
    return NetClientSPI::attachConnection(c, agentId, key, mayAttach);
}

NetClientSPI* Directory::findProxy(const char* assetId) { return NetClientSPI::findProxy(assetId); }

void Directory::resetMasqProvider(const char* assetId) { NetClientSPI::resetMasqProvider(assetId); }

// ---------------------------------------------------------------- asset reload

void NetClientSPI::reloadAsset() {
    int n;
    {
        CriticalSection pl(lock);
        n = ++_locks;
        if (_locks < 0) _qibrane_assert("_locks >= 0", "./dir", 1130);
    }
    log(0, "NetClientSPI %s: reloadAsset: lock count incremented to: %d", name, n);
    DirName* dn = nullptr;
    if (asset && asset->id) {
        std::string text = std::string("/asset:id=\"") + asset->id + "\"";
        int err = 0;
        dn = DirName::createFromString(text.c_str(), &err);
    }
    // The directory that made the provider may be disposed meanwhile: it is used only while the
    // gate holds it, and the look-up is not made once it went.
    bool asked = false;
    if (dn) {
        CriticalSection g(_directoryGate);
        if (directory) {
            // onComplete gives the lock count back and ends the result.
            FutureResult* r = directory->execute(dn, this, "getAsset", nullptr);
            asked = r != nullptr;
        }
    }
    delete dn;
    if (!asked) {
        CriticalSection pl(lock);
        _locks--;
    }
}

void NetClientSPI::forgetDirectory(const Directory* d) {
    // Under the index lock no provider is destroyed; each gate waits out a look-up using d.
    CriticalSection cs(_indexLock);
    for (NetClientSPI* n : allProviders()) {
        CriticalSection g(n->_directoryGate);
        if (n->directory == d) n->directory = nullptr;
    }
}

void NetClientSPI::onComplete(FutureResult* fr) {
    Asset* a = fr && !fr->failed ? lookupAssetFrom(fr) : nullptr;
    if (!fr || fr->failed) log(0, "NetClientSPI %s: unable to reload asset", name);
    if (a) {
        EVP_PKEY* k = keyFromPem(a->publicKey);
        stateBlock.lock();
        if (!parent) {
            free(host);
            host = dupOrNull(a->host);
            free(port);
            port = strdup(portText(a->port).c_str());
        }
        if (agentKey) EVP_PKEY_free(agentKey);
        agentKey = k;
        if (asset) {
            free(asset->publicKey);
            asset->publicKey = dupOrNull(a->publicKey);
        }
        delete domainAttributes;
        domainAttributes = new Attributes();
        domainAttributes->setAttribute("ftPort", portText(a->ftport).c_str());
        free(ftPort);
        ftPort = strdup(portText(a->ftport).c_str());
        stateBlock.unlock();
        delete a;
    }
    int n;
    {
        CriticalSection pl(lock);
        n = --_locks;
        if (_locks < 0) _qibrane_assert("_locks >= 0", "./dir", 1139);
    }
    log(0, "NetClientSPI %s: remove lock count decremented to: %d", name, n);
    if (fr) FutureResult::destroy(fr);
}

// ---------------------------------------------------------------- managed state and idleness

void NetClientSPI::setManagedConnection(ManagedConnectionListener* l) {
    stateBlock.lock();
    ManagedConnectionListener* old = managedListener;
    managedListener = l;
    // Reports that copied the old listener may still run on other threads; once this returns, the
    // caller may free it. A stop from inside one of its own reports does not wait for that one, nor
    // one from a callback for a report on a thread that waits for this one; a stop made again
    // (nothing set) waits for what such a stop left under way.
    if (!l || (old && old != l)) ListenerCall::waitForOlder(this, managedCalls);
    // A link still being made is synced and told by its completion, not here as well.
    Connection* c = connected ? connection : nullptr;
    if (c) c->addLock();
    bool kc = keyCheck;
    std::string peer = peerAddress ? peerAddress : "";
    // The new listener's first report is a call under way too, which a stop at once waits for.
    std::unique_ptr<ManagedCall> first(l && !old && c ? new ManagedCall(this) : nullptr);
    stateBlock.unlock();
    log(0, "NetClientSPI %s: now %s, new = %p, old = %p", name, l ? "managed" : "unmanaged", (void*)l, (void*)old);
    if (first) {
        if (kc) {
            l->aMonAlertListenerConnected(assetIdOrEmpty());
            sendRuleSets(c);
            log(0, "NetClientSPI %s: initiating viewer resync to agent, sending M_INITIATE_ALERT_SERVER_SYNC", name);
            serverSyncLink = c->serial();
            sendOn(c, DirProtocol::initiateServerSync(proxyTarget(), domain, assetIdOrEmpty()));
        } else {
            l->aMonEndSync(asset && asset->name ? asset->name : "", assetIdOrEmpty(), peer.c_str());
        }
        first.reset();
    } else if (!l && old) {
        serverSyncLink = 0;
        if (c) {
            log(0, "NetClientSPI %s: sending M_NOTIFY_UNMANAGED to agent", name);
            sendOn(c, DirProtocol::notifyUnmanaged(proxyTarget(), domain, assetIdOrEmpty()));
        }
        old->aMonAlertListenerClosed(assetIdOrEmpty());
        if (asset && asset->id) AssetCache::forceRemove(asset->id);
    }
    if (c) c->removeLock();
}

bool NetClientSPI::isIdle() {
    if (_debug_netclient <= DEBUG) {
        char* t = toString();
        log(_debug_netclient, DEBUG, 0, 0, "NetClientSPI %s: isIdle: %s", name, t);
        free(t);
    }
    int locks;
    {
        CriticalSection pl(lock);
        locks = _locks;
    }
    resetBlock.lock();
    bool fr = forceReset;
    resetBlock.unlock();
    stateBlock.lock();
    bool busy = fr || locks > 0 || managedListener || !alertListeners.empty();
    time_t used = lastUse;
    stateBlock.unlock();
    if (busy) return false;
    long long idleMs = (long long)(time(nullptr) - used) * 1000;
    int limit = isReversed() ? 5000 : isTemporary ? 30000 : 180000;
    return idleMs > ncScaled(limit);
}

void NetClientSPI::forceReset1() {
    resetBlock.lock();
    forceReset = true;
    resetBlock.unlock();
}

void NetClientSPI::forceReset2() {
    resetBlock.lock();
    stateBlock.lock();
    bool up = connected;
    if (!up) reconnectPass = 0;
    stateBlock.unlock();
    if (!up) {
        armTimer(1);
        // Every attempt ends in one of the four outcomes; the bound only guards against a lost one.
        resetBlock.wait(ncScaled(60000));
    }
    forceReset = false;
    resetBlock.unlock();
}

void NetClientSPI::closeDirectory() {
    log(0, "NetClientSPI %s: closeDirectory() called", name);
    stateBlock.lock();
    closed = true;
    Connection* c = connection;
    connection = nullptr;
    stateBlock.unlock();
    if (c) {
        log(0, "NetClientSPI %s: closing client connection", name);
        c->close();
        // What it still counts for what waits to go out is let go with it.
        linkhold::linkGone(c->serial());
        Connection::destroy(c);
        onClosed(c);
    }
    markedForDeletion = true;
}

char* NetClientSPI::toString() const {
    stateBlock.lock();
    std::string s = "{\"connected\": ";
    s += connected ? "true" : "false";
    auto str = [&](const char* k, const char* v) {
        s += ", \"";
        s += k;
        s += "\": \"";
        for (const char* p = v ? v : "NULL"; *p; p++) {
            if (*p == '"' || *p == '\\') s += '\\';
            s += *p;
        }
        s += "\"";
    };
    str("domain", domain ? domain : "");
    str("assetName", asset ? asset->name : nullptr);
    str("assetId", asset ? asset->id : nullptr);
    str("agentId", asset ? asset->agentId : nullptr);
    str("host", host);
    str("port", port);
    str("ftPort", ftPort);
    s += std::string(", \"tryWait\": ") + (tryWait ? "true" : "false");
    s += std::string(", \"connectBad\": ") + (connectBad ? "true" : "false");
    stateBlock.unlock();
    s += std::string(", \"forceReset\": ") + (forceReset ? "true" : "false");
    s += ", \"operationLocks\": " + std::to_string(_locks) + "}";
    return strdup(s.c_str());
}
