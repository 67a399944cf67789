#include "directory/dir.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "directory/asset.h"
#include "directory/attributes.h"
#include "directory/callwaits.h"
#include "directory/dirbase.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/exec.h"
#include "directory/netclientspi.h"
#include "directory/netprovider.h"
#include "directory/principal.h"
#include "directory/records.h"
#include "directory/resolve.h"
#include "directory/zemdirobj.h"
#include "filetransfer/ft.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "zem/any.h"
#include "zem/anycodec.h"

const NetClientFactory* netClientFactory = nullptr;

Directory::ProviderNode* Directory::_providerList = nullptr;
CriticalBlock& Directory::_providerCb = *new CriticalBlock();
ListenerEntry* Directory::_listeners = nullptr;
CriticalBlock& Directory::_listenerCb = *new CriticalBlock();
bool Directory::_debug = false;
int ListenerEntry::_nextListenerId = 1;

namespace {

// Indexes of the provider registry, guarded by _providerCb: requests find providers by key and
// directories find their node by provider without walking the list.
std::unordered_multimap<std::string, Directory::ProviderNode*>& byKey() {
    static auto* m = new std::unordered_multimap<std::string, Directory::ProviderNode*>();
    return *m;
}
std::unordered_map<const DirectorySPI*, Directory::ProviderNode*>& bySpi() {
    static auto* m = new std::unordered_map<const DirectorySPI*, Directory::ProviderNode*>();
    return *m;
}
unsigned long long nextSeq = 1;

void unindex(Directory::ProviderNode* n) {
    auto range = byKey().equal_range(n->key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == n) {
            byKey().erase(it);
            break;
        }
    }
    auto s = bySpi().find(n->spi);
    if (s != bySpi().end() && s->second == n) bySpi().erase(s);
}

// Client directories alive; the exec-dir thread of a client process runs while there is one.
int clientDirectories = 0;
CriticalBlock& clientCountLock = *new CriticalBlock();

void freePrincipalSlot(void* p) { delete static_cast<Principal*>(p); }

// True when a connect of d's listeners is under way on this thread (the dispose comes from a callback
// inside it): that connect frees d when it ends.
bool leftToConnect(Directory* d);

Principal* copyPrincipal(const Principal* p) {
    if (!p) return nullptr;
    return new Principal(p->name, p->domain, p->signature, p->session);
}

char* joinKey(const char* a, const char* b, const char* c = nullptr, const char* d = nullptr) {
    std::string s = a;
    if (b) s += b;
    if (c) s += c;
    if (d) s += d;
    return strdup(s.c_str());
}

}  // namespace

Directory::Directory()
    : principal(nullptr),
      rootSPI(nullptr),
      cert(nullptr),
      key(nullptr),
      domain(nullptr),
      host(nullptr),
      port(nullptr),
      lockedSPI(nullptr),
      disposing(false),
      clientMode(false) {
    pthread_key_create(&userKey, freePrincipalSlot);
}

int Directory::callMemberFn(Parser*, Any** result, AbstractVarSet*, const char*, Any**) {
    if (result) *result = nullptr;
    return 21;
}

void Directory::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerDirBaseXlators();
        registerDirObjectXlators();
        registerRecordXlators();
        DirProtocol::registerXlators();
        MessageBase::registerObjectXlator(OBJ_PRINCIPAL_ID, PrincipalXlator);
        ZemDirectoryObject::install();
        // Made here, not by file-scope objects: a static link drops objects nothing names, and
        // with them their registrations. A test's stand-in factory set earlier stays.
        installPrincipalHooks();
        installAssetHooks();
        installPropertiesHook();
        installAnyHooks();
        if (!netClientFactory) NetClientSPI::install();
        ftClientInit();
    });
}

Directory* Directory::startClientDirectoryService(const char* domain, const char* host, const char* port,
                                                  X509* cert, EVP_PKEY* key, int*) {
    if (_spi_debug) log(0, "startClientDirectoryServer, LOGIN: domain = %s", domain ? domain : "(null)");
    Directory* d = new Directory();
    d->clientMode = true;
    {
        CriticalSection cs(clientCountLock);
        clientDirectories++;
    }
    startExecDirThread(false);
    d->principal = cert ? Principal::createFromCertificate(cert) : nullptr;
    if (!d->principal) d->principal = new Principal();
    d->cert = cert;
    d->key = key;
    d->domain = domain ? strdup(domain) : nullptr;
    init();
    char* dkey = domain ? joinKey("D", domain) : joinKey("H", host, ":", port);
    d->rootObject.domainId = dkey;
    d->host = strdup(host ? host : "");
    d->port = strdup(port ? port : "");
    {
        CriticalSection cs(_providerCb);
        ProviderNode* best = nullptr;
        auto range = byKey().equal_range(dkey);
        for (auto it = range.first; it != range.second; ++it) {
            ProviderNode* n = it->second;
            if (!n->spi->isNetworkSPI() || n->spi->getMarkedForDeletion()) continue;
            if (!best || n->seq > best->seq) best = n;
        }
        if (best) {
            best->useCount++;
            d->rootSPI = best->spi;
        }
    }
    if (!d->rootSPI && netClientFactory && netClientFactory->forHost) {
        NetworkProvider* spi = netClientFactory->forHost(d, domain, host, port, dkey);
        if (spi) {
            addProvider(spi, dkey, 1);
            d->rootSPI = spi;
        }
    }
    return d;
}

Directory* Directory::startServerDirectoryService(DirectorySPI* root, X509* cert, EVP_PKEY* key,
                                                  const char* domain, int*) {
    Directory* d = new Directory();
    startExecDirThread(true);
    d->cert = cert;
    d->key = key;
    d->principal = Principal::createServerPrincipal();
    init();
    d->rootSPI = root;
    if (domain) {
        d->domain = strdup(domain);
        d->rootObject.domainId = joinKey("D", domain);
    }
    return d;
}

Directory* Directory::startProxyDirectoryService() {
    init();
    return nullptr;
}

Directory::~Directory() {
    char user[80];
    if (principal && principal->getLoginUser(user, sizeof user) == 0)
        log(0, "LOGOUT: user = %s, session = %p", user, (void*)this);
    bool found = false;
    {
        CriticalSection cs(_providerCb);
        auto it = bySpi().find(rootSPI);
        if (rootReleased) {
            found = true;
        } else if (rootSPI && it != bySpi().end()) {
            it->second->useCount--;
            found = true;
        }
    }
    // A server directory's root provider is never registered; a client directory that could make
    // none has nothing to release.
    if (!found && clientMode && rootSPI) _qibrane_assert("found", "dir", 204);
    // Providers it made live on: none reaches this directory from here on, nor does an execute made
    // through it.
    if (netClientFactory && netClientFactory->forgetDirectory) netClientFactory->forgetDirectory(this);
    // The provider thread is not held up for them: it may be what the exec-dir thread waits for.
    bool providerThread = NetClientSPI::_dirThread && NetClientSPI::_dirThread->isSameThread();
    ExecHelper::forgetDirectoryEverywhere(this, !providerThread);
    free(domain);
    free(host);
    free(port);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    delete principal;
    if (clientMode) releaseExecThread(true);
    delete static_cast<Principal*>(pthread_getspecific(userKey));
    pthread_setspecific(userKey, nullptr);
    pthread_key_delete(userKey);
}

void Directory::releaseExecThread(bool client) {
    if (!client) return;
    bool last;
    {
        CriticalSection cs(clientCountLock);
        last = --clientDirectories == 0;
    }
    // The thread is shared: only the last client directory stops it, and a later one starts it again.
    if (last && !onExecDirThread()) stopExecDirThread();
}

void Directory::substituteUser(const Principal* p) {
    delete static_cast<Principal*>(pthread_getspecific(userKey));
    pthread_setspecific(userKey, copyPrincipal(p));
}

void Directory::revertUser() {
    delete static_cast<Principal*>(pthread_getspecific(userKey));
    pthread_setspecific(userKey, nullptr);
}

const Principal* Directory::findPrincipal() const {
    const Principal* p = static_cast<const Principal*>(pthread_getspecific(userKey));
    return p ? p : principal;
}

void Directory::lockToSPI(NetworkProvider* spi) {
    CriticalSection cs(_providerCb);
    lockedSPI = spi;
}

void Directory::dispose(Directory* d) {
    if (!d) return;
    // The alert listeners this directory added go now, even when the directory itself is freed
    // later: its user frees them after this call. They sit on providers that other directories may
    // share, so each provider takes off only this directory's.
    std::vector<NetworkProvider*> held;
    {
        CriticalSection cs(_providerCb);
        for (ProviderNode* n = _providerList; n; n = n->next) {
            if (!n->spi->isNetworkSPI()) continue;
            // Held across the unlock: a sweep must not delete it while its deliveries are awaited.
            CriticalSection pl(n->spi->lock);
            n->spi->_locks++;
            held.push_back(static_cast<NetworkProvider*>(n->spi));
        }
    }
    for (NetworkProvider* np : held) {
        np->removeAlertListeners(d);
        CriticalSection pl(np->lock);
        np->_locks--;
    }
    // Its directory listeners go too: nothing would call them after the directory is freed, and
    // a "//temp:" listener's link would stay for ever. A connect on a thread that waits for this one
    // frees the directory when it ends.
    if (removeListeners(d)) return;
    _providerCb.enter();
    if (d->lockedSPI) {
        d->disposing = true;
        // The directory goes with its provider, which goes once idle and unused: this directory's
        // use of it ends now, not in a destructor that waits for it.
        auto it = bySpi().find(d->rootSPI);
        if (!d->rootReleased && d->rootSPI && it != bySpi().end()) {
            it->second->useCount--;
            d->rootReleased = true;
        }
        _providerCb.exit();
        return;
    }
    _providerCb.exit();
    if (leftToConnect(d)) return;
    delete d;
}

void Directory::testDispose(Directory* d) {
    if (d && d->disposing) delete d;
}

// ---------------------------------------------------------------- provider registry

void Directory::addProvider(DirectorySPI* spi, const char* key, int useCount) {
    ProviderNode* n = new ProviderNode();
    n->spi = spi;
    n->key = strdup(key ? key : "");
    n->useCount = useCount;
    CriticalSection cs(_providerCb);
    n->seq = nextSeq++;
    n->next = _providerList;
    _providerList = n;
    byKey().emplace(n->key, n);
    bySpi()[spi] = n;
}

DirectorySPI* Directory::findProvider(const char* key) {
    ProviderNode* best = nullptr;
    auto range = byKey().equal_range(key ? key : "");
    for (auto it = range.first; it != range.second; ++it) {
        ProviderNode* n = it->second;
        if (n->spi->getMarkedForDeletion() || n->spi->isTemporary) continue;
        if (!best || n->seq > best->seq) best = n;
    }
    return best ? best->spi : nullptr;
}

int Directory::providerCount() {
    CriticalSection cs(_providerCb);
    int n = 0;
    for (ProviderNode* p = _providerList; p; p = p->next) n++;
    return n;
}

int Directory::useCountOf(const DirectorySPI* spi) {
    CriticalSection cs(_providerCb);
    auto it = bySpi().find(spi);
    return it == bySpi().end() ? -1 : it->second->useCount;
}

void Directory::testIdleProviders() {
    if (_spi_debug) log(0, "testIdleProviders - - - -");
    std::vector<ProviderNode*> gone;
    {
        CriticalSection cs(_providerCb);
        ProviderNode* last = nullptr;
        for (ProviderNode* n = _providerList; n;) {
            ProviderNode* next = n->next;
            if (_spi_debug) {
                char* t = n->spi->toString();
                log(0, "testIdleProviders: domainId = %s, lockCount = %d, SPI = %s", n->key, n->useCount, t);
                free(t);
            }
            int locks;
            {
                CriticalSection pl(n->spi->lock);
                locks = n->spi->_locks;
            }
            bool keep = true;
            if (n->useCount == 0 && locks == 0) {
                if (n->spi->markedForDeletion) {
                    keep = false;
                } else if (n->spi->isIdle()) {
                    bool bound = false;
                    {
                        CriticalSection ll(_listenerCb);
                        for (ListenerEntry* e = _listeners; e; e = e->next)
                            if (e->spi == n->spi || e->pendingOn == n->spi) bound = true;
                    }
                    if (!bound) n->spi->markedForDeletion = true;
                }
            }
            if (keep) {
                last = n;
            } else {
                if (last)
                    last->next = next;
                else
                    _providerList = next;
                unindex(n);
                gone.push_back(n);
            }
            n = next;
        }
    }
    if (!gone.empty()) {
        CriticalSection cs(_listenerCb);
        for (ListenerEntry* e = _listeners; e; e = e->next)
            for (ProviderNode* n : gone)
                if (e->pendingOn == n->spi) e->pendingOn = nullptr;
    }
    // Providers are deleted outside the registry lock: their destructors may report to listeners.
    for (ProviderNode* n : gone) {
        delete n->spi;
        free(n->key);
        delete n;
    }
    retryListeners();
}

NetworkProvider* Directory::findManagedSPI(const char* assetId) {
    if (!assetId) return nullptr;
    CriticalSection cs(_providerCb);
    for (ProviderNode* n = _providerList; n; n = n->next) {
        if (n->spi->getMarkedForDeletion() || !n->spi->isNetworkSPI()) continue;
        NetworkProvider* np = static_cast<NetworkProvider*>(n->spi);
        const char* id = np->getAssetId();
        if (np->hasManagedListener() && id && strcmp(id, assetId) == 0) return np;
    }
    return nullptr;
}

void Directory::spiConnected(const char* key, const DirectorySPI* spi, unsigned long long link) {
    char* k = strdup(key ? key : "");
    LinkUp* up = static_cast<LinkUp*>(malloc(sizeof(LinkUp)));
    up->spi = spi;
    up->link = link;
    if (!postExecOp(OP_RESTART_EXEC, k, up)) {
        free(k);
        free(up);
    }
}

// ---------------------------------------------------------------- directory listeners

ListenerEntry::ListenerEntry(Directory* d, const DirName* n, DirectoryListener* l, const Principal* p)
    : directory(d),
      connected(false),
      listener(l),
      name(n ? new DirName(*n) : new DirName()),
      next(nullptr),
      listenerId(0),
      spi(nullptr),
      principal(copyPrincipal(p)) {}

ListenerEntry::~ListenerEntry() {
    delete name;
    delete principal;
}

namespace {

// How long a listen sent waits for its answer before a retry pass sends it again (ms; scaled by
// the test time factor like the provider's timers, but never below 10 s, which a slow daemon's
// answer may take).
const int kListenAnswerWaitMs = 60000;
const int kListenAnswerWaitLeastMs = 10000;

// What a connect needs, copied under _listenerCb so that the resolution can run without it.
struct PendingConnect {
    Directory* directory;
    DirName* name;
    Principal* principal;
    int id;
    DirectorySPI* bound;  // the entry's temporary provider, with one _locks count for this connect
};

void addLocks(DirectorySPI* s, int delta) {
    CriticalSection pl(s->lock);
    s->_locks += delta;
    if (s->_locks < 0) _qibrane_assert("_locks >= 0", "./dir", 1139);
}

// An entry already unlinked from _listeners: its temporary provider becomes idle and goes with its
// link after the idle time.
void dropListenerEntry(ListenerEntry* e) {
    DirectorySPI::removeLocalListener(e->listenerId);
    if (e->bound) addLocks(e->bound, -1);
    delete e;
}

// Deliveries to directory listeners take no lock that a removal or a dispose takes, so a callback
// may remove listeners or dispose its directory. A listener is called by one thread at a time; a
// delivery waits only for a call of the same listener on another thread, and not at all once the
// entry is removed: one listener staying in its callback holds up no other listener's deliveries,
// nor a thread (the exec-dir thread a dispose ends) waiting to call a listener that dispose removes.
// Wakes removals waiting for calls on other threads to end, and deliveries waiting for their turn.
CondBlock& callGate = *new CondBlock();
// Listeners in a call: the calling thread and how deep (a callback may cause a call of its own
// listener on its thread, through a change it makes to a local provider). Under callGate.
struct CallTurn {
    std::thread::id by;
    int depth;
};
std::map<const DirectoryListener*, CallTurn>& turns() {
    static auto* m = new std::map<const DirectoryListener*, CallTurn>();
    return *m;
}
// Entries whose listener this thread is calling, one per call under way.
thread_local std::vector<ListenerEntry*> callingHere;

long callingByThisThread(const ListenerEntry* e) { return std::count(callingHere.begin(), callingHere.end(), e); }

// Removed entries whose call on another thread a removal did not wait for (that thread waited for
// the removing one): a later removal of the same listener waits for them. Under _listenerCb.
std::vector<ListenerEntry*>& leftRunning() {
    static auto* v = new std::vector<ListenerEntry*>();
    return *v;
}

// A dispose left e's call under way: its directory stays until that call ends (under
// _listenerCb), when releaseHeldDirectory frees it if nothing else holds it.
void holdDirectoryFor(ListenerEntry* e);
void releaseHeldDirectory(Directory* d);

void forgetLeftRunning(ListenerEntry* e) {
    auto& v = leftRunning();
    v.erase(std::remove(v.begin(), v.end(), e), v.end());
}

// An entry a removal has unlinked and marked removed: waits until no other thread is calling its
// listener (never for this thread, whose callback may be the one removing it, nor for a thread that
// waits, directly or through other stops, for this one), then frees it, or leaves it to the last
// delivery still holding it.
// With holdDirectory (a dispose), an entry whose call is left under way keeps its directory until
// that call ends. True when a call was left under way.
bool retireEntry(ListenerEntry* e, bool holdDirectory = false) {
    long mine = callingByThisThread(e);
    bool now;
    bool waiting = false, givenWay = false;
    callGate.lock();
    // Deliveries waiting for their turn on it see it removed and pass over it.
    callGate.broadcast();
    for (;;) {
        {
            CriticalSection cs(Directory::_listenerCb);
            if (e->running <= mine || givenWay) {
                now = e->calls == 0;
                e->freeAtLastCall = !now;
                if (givenWay) leftRunning().push_back(e);
                if (givenWay && holdDirectory && !now) holdDirectoryFor(e);
                break;
            }
        }
        if (!waiting) {
            // The call under way waits for this thread: no call begins any more, and the last
            // delivery holding the entry frees it once that call ends.
            if (!callwaits::beginWait(callwaits::DIR_ENTRY, e)) {
                givenWay = true;
                continue;
            }
            waiting = true;
        }
        callGate.wait();
    }
    callGate.unlock();
    if (waiting) callwaits::endWait();
    if (now) dropListenerEntry(e);
    return givenWay;
}

// Unlinks the first entry match takes; NULL when none does. With _listenerCb held.
template <class Match>
ListenerEntry* unlinkEntry(Match match) {
    for (ListenerEntry** pp = &Directory::_listeners; *pp; pp = &(*pp)->next) {
        if (match(*pp)) {
            ListenerEntry* found = *pp;
            *pp = found->next;
            found->removed = true;
            return found;
        }
    }
    return nullptr;
}

// The listener of e once no other thread calls it, its call counted; NULL when e is removed first.
// When the thread calling it waits, directly or through stops, for this one, its call is parked as a
// callback's own nested call would be, and this one's call goes first.
DirectoryListener* takeTurn(ListenerEntry* e) {
    std::thread::id me = std::this_thread::get_id();
    DirectoryListener* l = nullptr;
    bool waiting = false, cycle = false;
    callGate.lock();
    for (bool removed = false; !l && !removed;) {
        {
            CriticalSection cs(Directory::_listenerCb);
            removed = e->removed;
            auto it = turns().find(e->listener);
            if (!removed && (it == turns().end() || it->second.by == me || cycle)) {
                l = e->listener;
                if (it == turns().end())
                    turns()[l] = CallTurn{me, 1};
                else
                    it->second.depth++;
                e->running++;
            }
        }
        if (l || removed) break;
        if (!waiting) {
            if (!callwaits::beginWait(callwaits::DIR_TURN, e->listener)) {
                cycle = true;
                continue;
            }
            waiting = true;
        }
        callGate.wait();
    }
    callGate.unlock();
    if (waiting) callwaits::endWait();
    if (l) {
        callingHere.push_back(e);
        callwaits::enter(callwaits::DIR_TURN, l);
        callwaits::enter(callwaits::DIR_ENTRY, e);
    }
    return l;
}

void endTurn(ListenerEntry* e, DirectoryListener* l) {
    callwaits::leave(callwaits::DIR_ENTRY, e);
    callwaits::leave(callwaits::DIR_TURN, l);
    callingHere.pop_back();
    callGate.lock();
    auto it = turns().find(l);
    if (--it->second.depth == 0) turns().erase(it);
    {
        CriticalSection cs(Directory::_listenerCb);
        e->running--;
    }
    callGate.broadcast();
    callGate.unlock();
}

// Calls call(listener) for every entry choose takes (choose runs under _listenerCb and may update the
// entry), with no lock held. An entry removed before its turn is passed over.
template <class Choose, class Call>
void deliver(Choose choose, Call call) {
    std::vector<ListenerEntry*> chosen;
    {
        CriticalSection cs(Directory::_listenerCb);
        for (ListenerEntry* e = Directory::_listeners; e; e = e->next) {
            if (!choose(e)) continue;
            e->calls++;
            chosen.push_back(e);
        }
    }
    for (ListenerEntry* e : chosen) {
        if (DirectoryListener* l = takeTurn(e)) {
            call(l);
            endTurn(e, l);
        }
        bool last;
        {
            CriticalSection cs(Directory::_listenerCb);
            last = --e->calls == 0 && e->freeAtLastCall;
            if (last) forgetLeftRunning(e);
        }
        if (last) {
            Directory* held = e->holdsDirectory ? e->directory : nullptr;
            dropListenerEntry(e);
            if (held) releaseHeldDirectory(held);
        }
    }
}

// Connects under way of each directory's listeners (guarded by _listenerCb, which counts them in);
// dispose waits on connectGate until those of its directory on other threads have ended.
std::map<const Directory*, int>& connectsUnderWay() {
    static auto* m = new std::map<const Directory*, int>();
    return *m;
}
CondBlock& connectGate = *new CondBlock();
// Those of this thread: a listener that disposes its directory from a callback made inside one.
thread_local std::map<const Directory*, int> connectsHere;
// Directories disposed from inside a connect of theirs on the disposing thread: the last connect
// frees them. Under connectGate.
std::vector<Directory*>& disposedInConnect() {
    static auto* v = new std::vector<Directory*>();
    return *v;
}

bool leftToConnect(Directory* d) {
    if (!connectsHere.count(d)) return false;
    connectGate.lock();
    disposedInConnect().push_back(d);
    connectGate.unlock();
    return true;
}

void connectStarted(const Directory* d) {
    connectGate.lock();
    connectsUnderWay()[d]++;
    connectGate.unlock();
    connectsHere[d]++;
    callwaits::enter(callwaits::DIR_CONNECT, d);
}

// Directories a dispose left to calls under way of their listeners: how many such calls remain.
// Under connectGate.
std::map<const Directory*, int>& callsHoldingDirectory() {
    static auto* m = new std::map<const Directory*, int>();
    return *m;
}

void holdDirectoryFor(ListenerEntry* e) {
    e->holdsDirectory = true;
    Directory::holdForCall(e->directory);
}

// The last hold and the last connect of a disposed directory: it goes now. Under connectGate.
Directory* takeIfLastHold(const Directory* d) {
    if (callsHoldingDirectory().count(d) || connectsUnderWay().count(d)) return nullptr;
    auto& v = disposedInConnect();
    auto w = std::find(v.begin(), v.end(), d);
    if (w == v.end()) return nullptr;
    Directory* last = *w;
    v.erase(w);
    return last;
}

void releaseHeldDirectory(Directory* d) { Directory::releaseAfterCall(d); }

}  // namespace

void Directory::holdForCall(const Directory* d) {
    connectGate.lock();
    callsHoldingDirectory()[d]++;
    connectGate.unlock();
}

void Directory::releaseAfterCall(const Directory* d) {
    connectGate.lock();
    auto it = callsHoldingDirectory().find(d);
    if (it != callsHoldingDirectory().end() && --it->second == 0) callsHoldingDirectory().erase(it);
    Directory* last = takeIfLastHold(d);
    connectGate.unlock();
    if (last) Directory::dispose(last);
}

namespace {

void connectEnded(const Directory* d) {
    callwaits::leave(callwaits::DIR_CONNECT, d);
    if (--connectsHere[d] == 0) connectsHere.erase(d);
    Directory* last = nullptr;
    connectGate.lock();
    auto& m = connectsUnderWay();
    auto it = m.find(d);
    if (it != m.end() && --it->second == 0) {
        m.erase(it);
        last = takeIfLastHold(d);
    }
    connectGate.broadcast();
    connectGate.unlock();
    if (last) Directory::dispose(last);
}

// Binds the entry of id to the temporary provider its name reached (a count of it held by the
// caller): its later listens go there. Nothing when the entry is gone or already bound to it.
void bindListener(int id, DirectorySPI* temporary) {
    DirectorySPI* released = nullptr;
    {
        CriticalSection cs(Directory::_listenerCb);
        for (ListenerEntry* e = Directory::_listeners; e; e = e->next) {
            if (e->listenerId != id || e->bound == temporary) continue;
            addLocks(temporary, 1);
            released = e->bound;
            e->bound = temporary;
        }
    }
    if (released) addLocks(released, -1);
}

int connectListener(Directory* d, const DirName* name, const Principal* p, int id, DirectorySPI* bound) {
    ResolveContext ctx(d, name, p);
    ctx.reuseTemporary = bound;
    // The exec-dir thread never waits on a look-up it would have to complete itself.
    FutureResult* lookup = nullptr;
    int r = d->resolveForSearch(&ctx, onExecDirThread() ? &lookup : nullptr, nullptr);
    if (lookup) FutureResult::destroy(lookup);
    // A "//temp:" name never shares a provider: the one made now is the entry's from here on, even
    // when the rest of the name did not resolve yet (its link is not up).
    if (ctx.temporary && ctx.temporary != bound) bindListener(id, ctx.temporary);
    if (r != 0) {
        log(0, "Listener failed to resolve: %d", r);
        return r;
    }
    if (_spi_debug) log(0, "Listener::connect: initiating connect: id = %d", id);
    DirectorySPI* spi = ctx.spi;
    if (!spi) return 9;
    const DirNameEntry* last = ctx.name->get(ctx.name->count - 1);
    // A network provider's answer comes later, perhaps before listen returns: the entry waits for
    // it from before the request goes.
    bool network = spi->isNetworkSPI();
    if (network) Directory::markListenerPending(id, spi);
    int lr = spi->listen(ctx.principal, ctx.current, last, id);
    if (lr != 0 && network) Directory::markListenerPending(id, nullptr);
    // A local provider has nobody to confirm its listen: success is the confirmation, so the entry is
    // not listened again by every sweep.
    if (lr == 0 && !network) Directory::markListenerConnected(id, spi);
    return 0;
}

}  // namespace

int ListenerEntry::connect() { return connectListener(directory, name, principal, listenerId, nullptr); }

namespace {

// By id: the entry may have been removed while its connect ran.
void connectDone(int id) {
    CriticalSection cs(Directory::_listenerCb);
    for (ListenerEntry* e = Directory::_listeners; e; e = e->next)
        if (e->listenerId == id) e->connecting = false;
}

// Takes off the entry of id, if still there. A failed add drops its own entry only: by the listener
// it would take another of its registrations once a removal meanwhile has taken this one.
void dropListenerId(int id) {
    ListenerEntry* found;
    {
        CriticalSection cs(Directory::_listenerCb);
        found = unlinkEntry([id](const ListenerEntry* e) { return e->listenerId == id; });
    }
    if (found) retireEntry(found);
}

}  // namespace

int Directory::addListener(const DirName* name, DirectoryListener* l, int*) {
    std::unique_ptr<Principal> p(copyPrincipal(findPrincipal()));
    ListenerEntry* e = new ListenerEntry(this, name, l, p.get());
    int id;
    {
        CriticalSection cs(_listenerCb);
        e->listenerId = id = ListenerEntry::_nextListenerId++;
        e->connecting = true;
        e->next = _listeners;
        _listeners = e;
    }
    // From the caller's name, not the entry's: a removal meanwhile may free the entry.
    int r = connectListener(this, name, p.get(), id, nullptr);
    connectDone(id);
    if (r != 0) dropListenerId(id);
    return r;
}

void Directory::removeListener(DirectoryListener* l) {
    ListenerEntry* found;
    {
        CriticalSection cs(_listenerCb);
        found = unlinkEntry([l](const ListenerEntry* e) { return e->listener == l; });
    }
    if (found) retireEntry(found);
    // Calls of l an earlier removal (from a callback) left under way on another thread end first.
    const ListenerEntry* waitedFor = nullptr;
    bool waiting = false;
    callGate.lock();
    for (;;) {
        ListenerEntry* e = nullptr;
        {
            CriticalSection cs(_listenerCb);
            for (ListenerEntry* x : leftRunning())
                if (x->listener == l && x->running > callingByThisThread(x)) e = x;
        }
        if (!e) break;
        if (e != waitedFor) {
            if (waiting) callwaits::endWait();
            waiting = callwaits::beginWait(callwaits::DIR_ENTRY, e);
            if (!waiting) break;
            waitedFor = e;
        }
        callGate.wait();
    }
    callGate.unlock();
    if (waiting) callwaits::endWait();
}

bool Directory::removeListeners(Directory* d) {
    std::vector<ListenerEntry*> gone;
    {
        CriticalSection cs(_listenerCb);
        while (ListenerEntry* e = unlinkEntry([d](const ListenerEntry* x) { return x->directory == d; }))
            gone.push_back(e);
    }
    for (ListenerEntry* e : gone) retireEntry(e, true);
    // A reconnect already under way on another thread uses the directory; it ends before the
    // directory may go. One of this thread's is the caller's own (a callback inside it), and one on a
    // thread that waits for this one is not waited for: the last of them frees the directory.
    bool left = false, waiting = false;
    connectGate.lock();
    for (;;) {
        auto it = connectsUnderWay().find(d);
        auto here = connectsHere.find(d);
        if (it == connectsUnderWay().end() || it->second <= (here == connectsHere.end() ? 0 : here->second)) break;
        if (!waiting) {
            if (!callwaits::beginWait(callwaits::DIR_CONNECT, d)) {
                disposedInConnect().push_back(d);
                left = true;
                break;
            }
            waiting = true;
        }
        connectGate.wait();
    }
    // A call left under way above may still use d: the last of them frees it.
    if (!left && callsHoldingDirectory().count(d)) {
        disposedInConnect().push_back(d);
        left = true;
    }
    connectGate.unlock();
    if (waiting) callwaits::endWait();
    return left;
}

bool Directory::hasListenerId(int id) {
    CriticalSection cs(_listenerCb);
    for (ListenerEntry* e = _listeners; e; e = e->next)
        if (e->listenerId == id) return true;
    return false;
}

void Directory::markListenerConnected(int id, DirectorySPI* spi) {
    CriticalSection cs(_listenerCb);
    for (ListenerEntry* e = _listeners; e; e = e->next) {
        if (e->listenerId != id) continue;
        e->connected = true;
        e->spi = spi;
    }
}

void Directory::markListenerPending(int id, const DirectorySPI* spi) {
    CriticalSection cs(_listenerCb);
    for (ListenerEntry* e = _listeners; e; e = e->next)
        if (e->listenerId == id && !e->connected) {
            e->pendingOn = spi;
            e->pendingSince = qib_monotonic_ms();
        }
}

void Directory::retryListeners() {
    std::vector<PendingConnect> todo;
    std::vector<DirectorySPI*> released;
    {
        CriticalSection cs(_listenerCb);
        for (ListenerEntry* e = _listeners; e; e = e->next) {
            int wait = std::max(ncScaled(kListenAnswerWaitMs), kListenAnswerWaitLeastMs);
            if (e->connected || e->connecting ||
                (e->pendingOn && qib_monotonic_ms() - e->pendingSince < wait))
                continue;
            e->connecting = true;
            // A temporary provider closed under the entry is let go; the next connect makes another.
            if (e->bound && e->bound->getMarkedForDeletion()) {
                released.push_back(e->bound);
                e->bound = nullptr;
            }
            if (e->bound) addLocks(e->bound, 1);
            connectStarted(e->directory);
            todo.push_back(
                {e->directory, new DirName(*e->name), copyPrincipal(e->principal), e->listenerId, e->bound});
        }
    }
    for (DirectorySPI* s : released) addLocks(s, -1);
    // Resolution takes _providerCb, which must never be taken inside _listenerCb.
    for (PendingConnect& pc : todo) {
        if (hasListenerId(pc.id)) connectListener(pc.directory, pc.name, pc.principal, pc.id, pc.bound);
        connectDone(pc.id);
        if (pc.bound) addLocks(pc.bound, -1);
        delete pc.name;
        delete pc.principal;
        connectEnded(pc.directory);
    }
}

void Directory::processDisconnect(DirectorySPI* spi) {
    deliver(
        [spi](ListenerEntry* e) {
            // A listen that was waiting for this provider's answer will not get one.
            if (e->pendingOn == spi) e->pendingOn = nullptr;
            // One report per loss: an entry still waiting for its reconnect is not told again by
            // every failed attempt.
            if (e->spi != spi || !e->connected) return false;
            e->connected = false;
            return true;
        },
        [](DirectoryListener* l) { l->onLostConnection(); });
}

namespace {

// The listen of id answered by spi, for the entries asked(entry) takes.
template <class Asked>
void completeListen(long long id, DirectorySPI* spi, Asked asked) {
    if (_spi_debug) log(0, "Directory::listenComplete: connect completes: id = %d", (int)id);
    deliver(
        [id, spi, &asked](ListenerEntry* e) {
            if (e->listenerId != id || !asked(e)) return false;
            e->pendingOn = nullptr;
            // A listen sent again while the first answer was held is answered twice on one link: the
            // listener hears of the link once.
            if (e->connected && e->spi == spi) return false;
            if (_spi_debug) log(0, "Directory::listenComplete: dispatching connect");
            e->connected = true;
            e->spi = spi;
            return true;
        },
        [](DirectoryListener* l) { l->onConnected(); });
}

// A change of kind to the listeners of the entries match takes.
template <class Match>
void deliverUpdate(int id, Match match, int kind, const DirNameEntry* e, const Attributes* a,
                   const Acl* acl) {
    if (_spi_debug) {
        char* t = e ? const_cast<DirNameEntry*>(e)->toString(nullptr) : nullptr;
        log(0, "Directory: processing notify: id = %d, amd = %d, dn = %s", id, kind, t ? t : "");
        free(t);
    }
    if (kind != DIR_CHANGE_ADDED && kind != DIR_CHANGE_MODIFIED && kind != DIR_CHANGE_DELETED) return;
    deliver([id, &match](const ListenerEntry* x) { return x->listenerId == id && match(x); },
            [&](DirectoryListener* l) {
                if (kind == DIR_CHANGE_ADDED)
                    l->onObjectAdded(e, a, acl);
                else if (kind == DIR_CHANGE_MODIFIED)
                    l->onObjectModified(e, a, acl);
                else
                    l->onObjectDeleted(e, a);
            });
}

}  // namespace

void Directory::listenComplete(long long id, DirectorySPI* spi) {
    completeListen(id, spi, [](const ListenerEntry*) { return true; });
}

void Directory::listenCompleteFrom(long long id, DirectorySPI* spi) {
    completeListen(id, spi, [spi](const ListenerEntry* e) { return e->pendingOn == spi || e->spi == spi; });
}

void Directory::processDirectoryUpdateFrom(const DirectorySPI* spi, int id, int kind, const DirNameEntry* e,
                                           const Attributes* a, const Acl* acl) {
    deliverUpdate(
        id, [spi](const ListenerEntry* x) { return x->spi == spi || x->pendingOn == spi; }, kind, e, a, acl);
}

void Directory::processDirectoryUpdate(int id, int kind, const DirNameEntry* e, const Attributes* a,
                                       const Acl* acl) {
    deliverUpdate(
        id, [](const ListenerEntry*) { return true; }, kind, e, a, acl);
}
