// The directory client: a facade with an identity, a root provider and a root object, the
// process-wide provider registry, directory listeners, name resolution and remote execute.
// Lock order: see directory/spi.h.
#ifndef QIB_DIRECTORY_DIR_H
#define QIB_DIRECTORY_DIR_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <time.h>

#include <functional>

#include "directory/dirobject.h"
#include "directory/spi.h"
#include "runtime/sem.h"
#include "runtime/translatable.h"

class AbstractVarSet;
class AlertListener;
class Connection;
class NetClientSPI;
class AsyncResolveHelper;
class ManagedConnectionListener;
class DirName;
class ExecuteUpdate;
class FutureResultListener;
class NetworkProvider;
class ResolveContext;
class AuthListener;
class Challenge;
class Input;
class Output;
class SecurityObject;

// Told of changes under a watched name. Called with no lock that a removal or a dispose takes: a
// callback may add or remove listeners, itself included, and dispose its directory. Once
// removeListener (or the dispose of its directory) has returned, no call of the listener begins.
// It also waits for a call already under way on another thread, with two exceptions: a call on its
// own thread (the listener's own callback, or one it is nested in), and, when the stop is made from
// inside one of the library's callbacks, a call on a thread that is itself waiting, directly or
// through other stops, for this thread (two callbacks on two threads each stopping the other's
// listener): waiting there would hang both. In those two cases the call under way goes on after
// the stop returns, and the listener object must outlive it; the library frees its own record of
// the listener when that call ends, and a directory of it disposed meanwhile only then too, so that
// the call may still use it. A stop made from the owner's own thread, outside every
// callback, always waits, and a removeListener of the same listener made there also waits for a
// call such an earlier stop left under way: once it returns, the owner may free the listener.
// A listener is called by one thread at a time. Arguments live for the call only. onConnected
// comes once per link on which the daemon took the listen, onLostConnection once per loss of it.
class DirectoryListener {
public:
    virtual void onObjectAdded(const DirNameEntry* e, const Attributes* a, const Acl* acl) = 0;
    virtual void onObjectDeleted(const DirNameEntry* e, const Attributes* a) = 0;
    virtual void onObjectModified(const DirNameEntry* e, const Attributes* a, const Acl* acl) = 0;
    virtual void onLostConnection() = 0;
    virtual void onConnected() = 0;
};

class Directory;

// One registration of a directory listener.
class ListenerEntry {
public:
    ListenerEntry(Directory* d, const DirName* name, DirectoryListener* l, const Principal* p);
    ~ListenerEntry();
    ListenerEntry(const ListenerEntry&) = delete;
    ListenerEntry& operator=(const ListenerEntry&) = delete;

    // Resolves the name and asks the provider to listen; 0 or the resolution's code. Must be called
    // without _listenerCb held. A local provider's successful listen marks the entry connected.
    int connect();

    Directory* directory;
    bool connected;
    // The provider a listen was sent to and not yet answered, and when (monotonic ms): not listened
    // again meanwhile, up to a bound (an answer lost with a link nobody reported). Only compared.
    const DirectorySPI* pendingOn = nullptr;
    long long pendingSince = 0;
    // A connect of the entry (its add's or a retry's) is under way: no retry starts another, which
    // would make a second provider and link for a "//temp:" name before the first is bound.
    bool connecting = false;
    DirectoryListener* listener;
    DirName* name;
    ListenerEntry* next;
    int listenerId;
    DirectorySPI* spi;
    Principal* principal;
    // The temporary provider a "//temp:" name made for this entry, on which the entry holds one
    // _locks count: every later listen goes through it, so the entry keeps one link, not one per
    // retry. NULL for other names.
    DirectorySPI* bound = nullptr;
    // Deliveries holding the entry (under _listenerCb); the last one frees it when it was removed
    // meanwhile (freeAtLastCall).
    int calls = 0;
    // Of those, the ones in a call of its listener: a removal waits for those of other threads.
    int running = 0;
    // Unlinked: no delivery calls it any more.
    bool removed = false;
    bool freeAtLastCall = false;
    // Its directory was disposed without waiting for the call under way (that call's thread waited
    // for the disposing one): the directory stays until that call has ended.
    bool holdsDirectory = false;

    static int _nextListenerId;
};

// Domain servers without an explicit host are reached at this prefix followed by the domain name.
#define DOMAIN_HOST_PREFIX "qibrane-domain."
#define DOMAIN_PORT "14000"

class Directory : public Translatable {
public:
    struct ProviderNode {
        DirectorySPI* spi;
        char* key;
        int useCount;
        ProviderNode* next;
        unsigned long long seq;  // registration order; the newest of one key is found first
    };

    // A client directory reaching its server at host and port; owns cert and key from now on.
    static Directory* startClientDirectoryService(const char* domain, const char* host, const char* port, X509* cert,
                                                  EVP_PKEY* key, int* err);
    // The daemon's directory over root (not entered in the registry); owns cert and key.
    static Directory* startServerDirectoryService(DirectorySPI* root, X509* cert, EVP_PKEY* key, const char* domain,
                                                  int* err);
    // Registers the translators and returns NULL.
    static Directory* startProxyDirectoryService();
    // Registers the translators of the core once per process.
    static void init();

    ~Directory() override;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    using Translatable::callMemberFn;
    // 21 for every member.
    virtual int callMemberFn(Parser* p, Any** result, AbstractVarSet* vars, const char* member, Any** args);
    virtual const char* getObjectType() const { return "Dir"; }

    // Per-thread identity.
    void substituteUser(const Principal* p);
    void revertUser();
    const Principal* findPrincipal() const;

    void lockToSPI(NetworkProvider* spi);
    // Ends the directory: its alert listeners and directory listeners are removed first (waiting
    // for calls under way to them), so that their owner may free them once this returns; no call of
    // them begins afterwards. Called from inside a callback, it does not wait for a call (or a
    // listener reconnect of d) on a thread that waits, directly or through other stops, for this
    // one: those listeners must outlive that call (see DirectoryListener), and d is freed when the
    // last such call or reconnect ends, so that the call may still use d. Disposing the last client directory ends the exec-dir thread, unless
    // that thread waits for this one: it is then left running for the next directory.
    static void dispose(Directory* d);
    static void testDispose(Directory* d);

    // Provider registry.
    static void testIdleProviders();
    static NetworkProvider* findManagedSPI(const char* assetId);
    // spi, registered under key, has a new link up (its serial): executes waiting for a link of key
    // go out now, and those spi sent on an earlier link of its own fail with 11.
    static void spiConnected(const char* key, const DirectorySPI* spi, unsigned long long link);
    static void processDisconnect(DirectorySPI* spi);
    // Pushes a node (key copied) at the head of the registry.
    static void addProvider(DirectorySPI* spi, const char* key, int useCount);
    // With _providerCb held: the newest registered provider of key that is neither marked for
    // deletion nor temporary, or NULL.
    static DirectorySPI* findProvider(const char* key);
    // Number of registered nodes, and the use count of spi's node (-1 when it has none). For tests
    // and traces.
    static int providerCount();
    static int useCountOf(const DirectorySPI* spi);

    // Directory listeners.
    int addListener(const DirName* name, DirectoryListener* l, int* err);
    // The listener list is process-wide: removal needs no particular directory. What a caller may
    // rely on once it returns: see DirectoryListener.
    static void removeListener(DirectoryListener* l);
    static void retryListeners();
    // A call of one of d's listeners, left under way by a stop that did not wait for it, may still
    // use d: a dispose of d made meanwhile leaves d to the last such call's release.
    static void holdForCall(const Directory* d);
    static void releaseAfterCall(const Directory* d);
    static void listenComplete(long long id, DirectorySPI* spi);
    static void processDirectoryUpdate(int id, int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl);
    // The same for what a network provider's server says: listener ids count from 1 for the whole
    // process, so only a listen that went to spi (or is bound to it) is answered or fed by it.
    static void listenCompleteFrom(long long id, DirectorySPI* spi);
    static void processDirectoryUpdateFrom(const DirectorySPI* spi, int id, int kind, const DirNameEntry* e,
                                           const Attributes* a, const Acl* acl);
    static bool hasListenerId(int id);
    // Marks the entry of id connected to spi (a local listen that succeeded).
    static void markListenerConnected(int id, DirectorySPI* spi);
    // Marks the entry of id as waiting for spi's answer to its listen (spi NULL: no longer).
    static void markListenerPending(int id, const DirectorySPI* spi);

    // Alert feeds of the provider that serves a name (directory/alertfeeds.cpp). *err receives the
    // resolution's code and nothing else is reported. A network provider registers l for its
    // server's alert synchronisation; any other provider hands it to the local alert manager (when
    // the daemon installed it). The asset monitor is set (or, by stop, removed) on a network
    // provider only; the daemon names agents as "//host:id=\"<id>\"".
    // A stop (dispose for alert listeners, stopAssetMonitor or a new monitor for the monitor) waits
    // for calls under way to the listener it takes off, as DirectoryListener describes: not for one
    // on its own thread, nor, from inside a callback, for one on a thread waiting for this one; that
    // call may then still run after the stop returns and the listener must outlive it (a
    // stopAssetMonitor made again from the owner's own thread waits for it).
    void addAlertListener(const DirName* name, AlertListener* l, int* err);
    void startAssetMonitor(const DirName* name, ManagedConnectionListener* l, int* err);
    void stopAssetMonitor(const DirName* name, int* err);

    // Name resolution (directory/resolve.cpp).
    int openProvider(const DirNameEntry* entry, ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener);
    int resetDomain(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener);
    int resolveToDomain(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener);
    int resolveForSearch(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener);
    int resolveToObject(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener,
                        AsyncResolveHelper* arh);
    static void adjustSPI(ResolveContext* ctx, DirectoryObject* o);
    static void dumpRc(ResolveContext* ctx);

    // Remote execute (directory/exec.cpp). The caller owns the result and ends it with
    // FutureResult::destroy.
    FutureResult* execute(const DirName* name, FutureResultListener* listener, const char* operation, Any** args);
    // An execute's end or progress. link: the serial of the link the reply came on, which settles
    // only an execute sent on it (0: a local result, found by its id alone).
    // held: bytes counted against link (linkhold::take) until the exec-dir thread is done with it.
    static void executeComplete(long long id, int code, unsigned long long link = 0, long long held = 0);
    static void executeComplete(long long id, FutureResult* result, unsigned long long link = 0,
                                long long held = 0);
    static void executeUpdated(long long id, ExecuteUpdate* u, unsigned long long link = 0,
                               long long held = 0);
    // Hands a listener entry to the exec-dir thread; false when that thread does not run.
    static bool postAttach(DirectorySPI::DirListenerEntry* e);

    // Queries (directory/query.cpp), on any thread but the coms and exec-dir threads. err receives
    // 0 or the code; a result belongs to the caller, NULL on failure.
    DirectoryEnumeration* search(const DirName* name, char* attrList, int* err);
    Attributes* getAttributes(const DirName* name, int* err);
    Acl* getAcl(const DirName* name, int* err);
    ClassEnumeration* list(const DirName* name, int* err);

    // Login (directory/login.cpp). Each makes a fresh client key, asks the login service at host and
    // port for a certificate and starts a client directory with it: the new Directory, or NULL with
    // *err set. The calling thread blocks; listener (may be NULL) hears progress on that thread.
    static Directory* authenticate(const char* domain, const char* host, const char* port, const char* user,
                                   const char* password, AuthListener* l, int* err);
    static Directory* authenticateUsingSsh(const char* domain, const char* host, const char* port, const char* unused1,
                                           const char* unused2, AuthListener* l, int* err);
    static Directory* authenticate(const char* domain, const char* host, const char* port, bool sshProof,
                                   const char* user, const char* password, AuthListener* l, int* err);
    static Directory* authenticate(const char* domain, const char* host, const char* port, const char* user,
                                   const SecurityObject* so, AuthListener* l, int* err);
    static Directory* authenticateViaKeyChain(const char* domain, const char* host, const char* port,
                                              const Challenge* c, AuthListener* l, int* err);
    // Runs "authenticateAlternateUser" on "/auth:"; the object the value holds (the caller owns it).
    Translatable* authenticateAlternateUser(const char* user, int* err);
    // Runs "relogin" on "/auth:" and takes the returned principal as the directory's own.
    void relogin(int* err);
    // Remote streams (directory/io.cpp). openForRead: NULL with *err when the name does not resolve;
    // transfer failures surface later through Input::read. openForWrite returns an Output in every
    // case once the name resolved, *err the writer's start code.
    Input* openForRead(const DirName* name, const char* encoding, int* err);
    Output* openForWrite(const DirName* name, int mode, int* err);

    // Agents behind this daemon (directory/netclientspi.cpp; they forward to NetClientSPI's statics
    // of the same names). attachConnection hands a call-home connection to the agent's provider
    // (false: the caller refuses it; mayAttach, when given, is asked once the agent's key matched and
    // before the hand-over); findProxy gives the provider of an asset with one more _locks count,
    // which the caller gives back; resetMasqProvider drops the agent keys on file.
    static bool attachConnection(Connection* c, const char* agentId, EVP_PKEY* key,
                                 const std::function<bool()>& mayAttach = nullptr);
    static NetClientSPI* findProxy(const char* assetId);
    static void resetMasqProvider(const char* assetId);

    pthread_key_t userKey;
    Principal* principal;
    DirectorySPI* rootSPI;
    DirectoryObject rootObject;
    X509* cert;
    EVP_PKEY* key;
    char* domain;
    char* host;
    char* port;
    NetworkProvider* lockedSPI;
    bool disposing;
    // The root provider's use count was given back (by dispose); under _providerCb.
    bool rootReleased = false;
    bool clientMode;

    // Process-wide locks are never destroyed: provider and coms threads may still take them while
    // the process exits.
    static ProviderNode* _providerList;
    static CriticalBlock& _providerCb;
    static ListenerEntry* _listeners;
    static CriticalBlock& _listenerCb;
    static bool _debug;

    // Resolution cache (directory/resolve.h).
    class CacheEntry;
    enum { CACHE_BUCKETS = 100 };
    static CacheEntry* _cache[CACHE_BUCKETS];
    static CriticalBlock& _cacheLock;

private:
    Directory();
    // Removes every listener added through d and waits for a reconnect of theirs under way on
    // another thread. True when one of them is on a thread that waits for this one: d is then
    // left to the last of them to dispose.
    static bool removeListeners(Directory* d);
    // Stops the exec-dir thread when the last client directory goes.
    static void releaseExecThread(bool client);
};

#endif
