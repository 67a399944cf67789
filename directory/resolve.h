// Name resolution: the per-operation context, the asynchronous resolve state of remote executes,
// the asset cache and the resolution cache.
#ifndef QIB_DIRECTORY_RESOLVE_H
#define QIB_DIRECTORY_RESOLVE_H

#include <time.h>

#include "directory/dir.h"
#include "directory/future.h"
#include "runtime/sem.h"

class Asset;
class DelayedEvent;
class Endpoint;

// Installed by a host application to answer asset and endpoint look-ups itself; NULL unless set.
class AssetMapper {
public:
    virtual ~AssetMapper() {}
    // A new asset the caller owns, or NULL when the id is unknown.
    virtual Asset* getAsset(const char* id) = 0;
    // A new endpoint the caller owns, or NULL.
    virtual Endpoint* getEndpoint(const char* id) = 0;
    // Whether the PEM public key belongs to a known agent.
    virtual bool isKnownAgentKey(const char* pem) = 0;
};
extern AssetMapper* assetMapper;

// The state of one resolution. Owned by its operation; one thread at a time.
class ResolveContext {
public:
    ResolveContext(Directory* d, const DirName* name, const Principal* p);
    ~ResolveContext();
    ResolveContext(const ResolveContext&) = delete;
    ResolveContext& operator=(const ResolveContext&) = delete;

    // Makes s current, holding one count of its _locks and giving back the previous provider's.
    void setSPI(DirectorySPI* s);
    // Takes o (frees the previous current object).
    void setCurrent(DirectoryObject* o);
    // Makes s the temporary provider the context reached, holding one count of its _locks.
    void holdTemporary(DirectorySPI* s);

    DirectorySPI* rootSPI;
    DirectoryObject* rootObject;
    DirectorySPI* spi;
    Directory* directory;
    Principal* principal;
    DirName* name;
    int position;
    DirectoryObject* current;
    Endpoint* endpoint;
    // A temporary provider a "temp" first component takes again, while it is not marked for
    // deletion, instead of making a new one (a listener keeps its one link); counted by the caller.
    DirectorySPI* reuseTemporary = nullptr;
    // The temporary provider openProvider took or made, with one count of its _locks that the
    // context holds until it ends.
    DirectorySPI* temporary = nullptr;
};

// Completes asynchronous resolves: posts the owning execute's id to the exec-dir thread.
class AsyncResolveCompleter : public DelayedEventListener {
public:
    void onDelayedEventChange(DelayedEvent* e) override;
};
extern AsyncResolveCompleter resolveCompleter;

// Asynchronous resolve state of one remote execute (exec-dir thread only).
class AsyncResolveHelper {
public:
    explicit AsyncResolveHelper(long long ownerId) : deadline(0), event(nullptr), ownerId(ownerId), pending(false) {}
    // The latch, made on first use with resolveCompleter as its listener and the owner's id.
    DelayedEvent* getDelayedEvent();
    // Releases the latch (on the coms thread when one runs) and clears the state.
    void clear();

    time_t deadline;
    DelayedEvent* event;
    long long ownerId;
    bool pending;
};

// Assets and endpoints fetched for name resolution, remembered for 30 seconds.
class AssetCache {
public:
    struct Entry {
        bool isEndpoint;
        Asset* asset;
        Endpoint* endpoint;
        time_t added;
        Entry* next;
    };

    // New copies the caller owns, or NULL; expired entries are dropped on the way.
    static Asset* assetCacheLookup(const char* id);
    static Endpoint* assetCacheLookupEndpoint(const char* id);
    static void addAssetCache(const Asset* a);
    static void addAssetCache(const Endpoint* e);
    static void forceRemove(const char* id);
    // Frees every entry.
    static void clear();

    static Entry* _assetCache;
    static CriticalBlock& assetCacheBlock;
    // Seconds an entry lives.
    enum { LIFETIME = 30 };
};

// Remembers what a name component resolved to below a parent object; expires 120 s after last use.
class Directory::CacheEntry {
public:
    CacheEntry(const DirectoryObject* parent, const DirNameEntry* entry, const DirectoryObject* resolved);
    ~CacheEntry();
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;

    // A new copy of the resolved object, or NULL.
    static DirectoryObject* lookup(const DirectoryObject* parent, const DirNameEntry* entry);
    // Code 9 purges every entry below the parent's key; other codes change nothing.
    static void notifyError(const DirectoryObject* parent, int code);
    static unsigned long long hashOf(const DirectoryObject* parent, const DirNameEntry* entry);

    unsigned long long hash;
    DirectoryObject* parent;
    DirNameEntry* entry;
    DirectoryObject* resolved;
    time_t lastUse;
    CacheEntry* next;

    enum { LIFETIME = 120 };
};

// Wraps the listener of an asset or endpoint look-up: caches what was found, then tells the wrapped
// listener, then deletes itself on the exec-dir thread.
class OpenListenerHelper final : public FutureResultListener {
public:
    OpenListenerHelper(FutureResultListener* wrapped, const char* host, const char* port, bool endpoint);
    ~OpenListenerHelper();
    void onComplete(FutureResult* r) override;

    FutureResultListener* wrapped;
    char* host;
    char* port;
    bool endpoint;
};

// Values of a completed look-up: a new copy of the asset (or endpoint) it holds, or NULL when the
// value holds something else.
Asset* lookupAssetFrom(FutureResult* r);
Endpoint* lookupEndpointFrom(FutureResult* r);

#endif
