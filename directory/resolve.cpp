/*
 * Resolves a directory name one component at a time, moving a ResolveContext from a starting
 * object to the one named. The first component may choose a provider, found among the open ones or
 * made from an asset, endpoint, domain or temporary address; each later step asks the current
 * provider for the next object. Steps return 0 to go on, 62 when a look-up was handed back as a
 * future, 31 when a network reply is awaited, and other codes for failure. Look-up answers go
 * through a short-lived asset cache, and contexts keep providers in use by counting their _locks.
 */
#include "directory/resolve.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/asset.h"
#include "directory/callwaits.h"
#include "directory/dirname.h"
#include "directory/exec.h"
#include "directory/netprovider.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/translatable.h"
#include "zem/any.h"

// While this is set, its answers are final: neither the asset cache nor a remote look-up is used
// for assets and endpoints.
AssetMapper* assetMapper = nullptr;
AsyncResolveCompleter resolveCompleter;

AssetCache::Entry* AssetCache::_assetCache = nullptr;
// Allocated once and not deleted, so the lock still works while static objects are being destroyed
// at exit.
CriticalBlock& AssetCache::assetCacheBlock = *new CriticalBlock();

Directory::CacheEntry* Directory::_cache[Directory::CACHE_BUCKETS];
CriticalBlock& Directory::_cacheLock = *new CriticalBlock();

namespace {

Principal* copyPrincipal(const Principal* p) {
    return p ? new Principal(p->name, p->domain, p->signature, p->session) : nullptr;
}

// Changes a provider's use count under its own lock. Giving back a count that was not taken is
// reported and refused, so a count of 0 stays 0 instead of becoming -1. The line argument only
// labels the assertion.
void addLock(DirectorySPI* s, int delta, int line) {
    CriticalSection cs(s->lock);
    if (delta < 0 && s->_locks <= 0) {
        _qibrane_assert("_locks >= 0", "./dir", line);
        return;
    }
    s->_locks += delta;
    if (s->_locks < 0) _qibrane_assert("_locks >= 0", "./dir", line);
}

// toString hands over a malloc'ed string, which is freed here once copied; a null object or null
// text gives an empty string.
std::string textOf(Translatable* t) {
    char* s = t ? t->toString(nullptr) : nullptr;
    std::string out = s ? s : "";
    free(s);
    return out;
}

// Waits for a look-up the calling thread started; never on the exec-dir thread.
// Recorded for the stops: one made later on the exec-dir thread does not wait for this thread.
// When that thread already waits for this one, it would never run the look-up: it ends as timed out.
void waitComplete(FutureResult* r) {
    bool waiting = callwaits::beginWait(callwaits::EXEC_THREAD, nullptr);
    if (!waiting) {
        log(0, "Resolve: the exec-dir thread waits for this thread; its look-up %lld is given up", r->id);
        r->completeWithError(13);
    }
    // complete is tested with the latch locked, so a completion between the test and the wait is
    // not missed. The loop also copes with wake-ups that come before the result.
    r->latch.lock();
    while (!r->complete) r->latch.wait();
    r->latch.unlock();
    // Only a wait that beginWait accepted may be ended.
    if (waiting) callwaits::endWait();
}

}  // namespace

// ---------------------------------------------------------------- ResolveContext

ResolveContext::ResolveContext(Directory* d, const DirName* n, const Principal* p)
    : rootSPI(d->rootSPI),
      rootObject(new DirectoryObject(d->rootObject)),
      spi(d->rootSPI),
      directory(d),
      principal(copyPrincipal(p)),
      name(n ? new DirName(*n) : new DirName()),
      position(0),
      current(new DirectoryObject(d->rootObject)),
      endpoint(nullptr) {
    // The context starts with one count on its provider; setSPI gives it back when another takes
    // its place, otherwise the destructor does.
    if (spi) addLock(spi, 1, 1130);
}

void ResolveContext::holdTemporary(DirectorySPI* s) {
    // The context gives back one count for its temporary provider, so holding the same one twice
    // must not add a second.
    if (temporary == s) return;
    addLock(s, 1, 1130);
    if (temporary) addLock(temporary, -1, 1139);
    temporary = s;
}

ResolveContext::~ResolveContext() {
    // temporary and spi are counted separately. After a "temp" component both can point to the
    // same provider, which then carries two counts from this context, and both are given back
    // here.
    if (temporary) addLock(temporary, -1, 1139);
    delete current;
    delete rootObject;
    delete name;
    delete principal;
    delete endpoint;
    if (spi) addLock(spi, -1, 1139);
}

void ResolveContext::setSPI(DirectorySPI* s) {
    // A null provider is reported and the current one stays in place with its count.
    if (!s) {
        _qibrane_assert("spi != NULL", "dir", 3322);
        return;
    }
    if (s->getMarkedForDeletion()) _qibrane_assert("!spi->getMarkedForDeletion()", "dir", 3323);
    // The new count is taken before the old one is given back, so setting the provider that is
    // already current does not let its count touch zero.
    addLock(s, 1, 1130);
    if (spi) addLock(spi, -1, 1139);
    spi = s;
}

// The context owns o from here on. o must not be the object that is already current, because that
// one is deleted first.
void ResolveContext::setCurrent(DirectoryObject* o) {
    delete current;
    current = o;
}

// ---------------------------------------------------------------- asynchronous resolves

DelayedEvent* AsyncResolveHelper::getDelayedEvent() {
    if (!event) {
        event = new DelayedEvent(&resolveCompleter);
        // The owner's id travels with the latch, so that onDelayedEventChange can tell which
        // execute to wake without a pointer to the helper.
        event->userData1 = (unsigned long long)ownerId;
    }
    return event;
}

void AsyncResolveHelper::clear() {
    if (event) {
        // Given up: a reply from now on finds it settled, and one that came unread is freed here.
        DelayedEvent* e = DelayedEvent::lockById(event->id);
        if (e) {
            // Nobody is told: the helper gave the look-up up itself.
            e->listener = nullptr;
            // Error 13 settles a latch still waiting for its reply. The listener was removed
            // first, so settling it does not post an operation for the owner.
            if (!e->done) {
                e->setError(13);
            } else if (!e->isError) {
                // A result nobody took is still owned by the latch. resolveToObject sets value to
                // null when it takes the object, so the same object is not freed twice.
                delete static_cast<DirectoryObject*>(e->value);
                e->value = nullptr;
            }
            e->release();
        }
    }
    // Replies reach the latch on the coms thread; without one nothing else can touch it.
    if (event && _comsThread)
        Connection::releaseDelayedEvent(event);
    else
        delete event;
    // With the pointer cleared, the next getDelayedEvent makes a fresh latch, so each component
    // asked for asynchronously has its own.
    event = nullptr;
    pending = false;
}

void AsyncResolveCompleter::onDelayedEventChange(DelayedEvent* e) {
    if (_spi_debug) log(0, "delay event for id: %lld deleverd from asycn resolver", (long long)e->userData1);
    // The id is copied to the heap because the operation is handled later, when this event may be
    // gone. The copy is freed here only when the post is refused; otherwise it goes with the
    // operation.
    long long* id = (long long*)malloc(sizeof(long long));
    *id = (long long)e->userData1;
    if (!postExecOp(OP_ASYNC_RESOLVE, id)) free(id);
}

// ---------------------------------------------------------------- asset cache

namespace {

// An entry holds either an asset or an endpoint and the other pointer is null, so both can be
// deleted without a test. The entry must already be unlinked.
void freeCacheEntry(AssetCache::Entry* e) {
    delete e->asset;
    delete e->endpoint;
    delete e;
}

// Walks the cache under its lock, dropping expired entries; returns the first live entry that
// matches, still linked.
template <class Match>
AssetCache::Entry* findLive(Match match) {
    time_t now = time(nullptr);
    AssetCache::Entry* found = nullptr;
    // pp points at the link that leads to the entry, so an entry can be taken out without special
    // treatment for the head of the list.
    for (AssetCache::Entry** pp = &AssetCache::_assetCache; *pp;) {
        AssetCache::Entry* e = *pp;
        // An entry added at second 100 is still served at second 130 and dropped at second 131.
        if (now - e->added > AssetCache::LIFETIME) {
            *pp = e->next;
            freeCacheEntry(e);
            continue;
        }
        // The walk goes on after a match so that expired entries further down are dropped too. New
        // entries are put at the head, so the first match is also the newest.
        if (!found && match(e)) found = e;
        pp = &e->next;
    }
    return found;
}

}  // namespace

Asset* AssetCache::assetCacheLookup(const char* id) {
    if (assetMapper) return assetMapper->getAsset(id);
    if (!id) return nullptr;
    CriticalSection cs(assetCacheBlock);
    Entry* e = findLive([id](Entry* x) { return !x->isEndpoint && x->asset->id && strcmp(x->asset->id, id) == 0; });
    // The copy is made while the lock is held, since another thread may free the entry as soon as
    // it is released.
    return e ? new Asset(*e->asset) : nullptr;
}

Endpoint* AssetCache::assetCacheLookupEndpoint(const char* id) {
    if (assetMapper) return assetMapper->getEndpoint(id);
    if (!id) return nullptr;
    CriticalSection cs(assetCacheBlock);
    // Assets and endpoints share one list, so an asset with the same id must be passed over by its
    // flag before endpoint is read.
    Entry* e =
        findLive([id](Entry* x) { return x->isEndpoint && x->endpoint->name && strcmp(x->endpoint->name, id) == 0; });
    return e ? new Endpoint(*e->endpoint) : nullptr;
}

// Stores a copy; the caller keeps its own object. An earlier entry with the same id is not
// replaced but hidden, because the look-up meets the newer one first. A null asset is ignored, so
// callers can pass on the result of a look-up that found nothing.
void AssetCache::addAssetCache(const Asset* a) {
    if (!a) return;
    Entry* e = new Entry{false, new Asset(*a), nullptr, time(nullptr), nullptr};
    // The entry is built before the lock is taken, which leaves just the two link changes inside
    // it.
    CriticalSection cs(assetCacheBlock);
    e->next = _assetCache;
    _assetCache = e;
}

void AssetCache::addAssetCache(const Endpoint* ep) {
    if (!ep) return;
    Entry* e = new Entry{true, nullptr, new Endpoint(*ep), time(nullptr), nullptr};
    CriticalSection cs(assetCacheBlock);
    e->next = _assetCache;
    _assetCache = e;
}

// Endpoints stored under the same id are left alone.
void AssetCache::forceRemove(const char* id) {
    if (!id) return;
    Entry* gone = nullptr;
    {
        CriticalSection cs(assetCacheBlock);
        for (Entry** pp = &_assetCache; *pp; pp = &(*pp)->next) {
            Entry* e = *pp;
            if (!e->isEndpoint && e->asset->id && strcmp(e->asset->id, id) == 0) {
                *pp = e->next;
                gone = e;
                break;
            }
        }
    }
    // Once unlinked, the entry can't be reached by other threads, so it is freed after the lock is
    // released.
    if (gone) freeCacheEntry(gone);
}

void AssetCache::clear() {
    CriticalSection cs(assetCacheBlock);
    while (_assetCache) {
        Entry* e = _assetCache;
        _assetCache = e->next;
        freeCacheEntry(e);
    }
}

// ---------------------------------------------------------------- resolution cache

unsigned long long Directory::CacheEntry::hashOf(const DirectoryObject* parent, const DirNameEntry* entry) {
    // Unsigned arithmetic wraps on overflow instead of being undefined. A parent hash of 5 and an
    // entry hash of 7 give 5 + 33 * 7 = 236.
    return (unsigned long long)parent->hashValue() + 33ULL * (unsigned long long)entry->hashValue();
}

// Creating an entry also inserts it: the constructor copies its three arguments and links itself
// into its bucket. It must therefore be made with new, and from then on the cache deletes it.
Directory::CacheEntry::CacheEntry(const DirectoryObject* p, const DirNameEntry* e, const DirectoryObject* r)
    : hash(hashOf(p, e)),
      parent(new DirectoryObject(*p)),
      entry(new DirNameEntry(*e)),
      resolved(new DirectoryObject(*r)),
      lastUse(time(nullptr)),
      next(nullptr) {
    CriticalSection cs(_cacheLock);
    int b = (int)(hash % CACHE_BUCKETS);
    next = _cache[b];
    _cache[b] = this;
}

// Does not unlink the entry. Whoever deletes it must first take it out of its bucket while holding
// _cacheLock, as lookup and notifyError do.
Directory::CacheEntry::~CacheEntry() {
    delete parent;
    delete entry;
    delete resolved;
}

DirectoryObject* Directory::CacheEntry::lookup(const DirectoryObject* parent, const DirNameEntry* entry) {
    unsigned long long h = hashOf(parent, entry);
    time_t now = time(nullptr);
    DirectoryObject* out = nullptr;
    CriticalSection cs(_cacheLock);
    for (CacheEntry** pp = &_cache[h % CACHE_BUCKETS]; *pp;) {
        CacheEntry* c = *pp;
        // Comparing the hashes first spares most full comparisons; those are still needed because
        // different pairs can share a hash.
        if (!out && c->hash == h && *c->parent == *parent && *c->entry == *entry) {
            // A hit renews the entry, so its lifetime runs from the last use and not from its
            // creation.
            c->lastUse = now;
            out = new DirectoryObject(*c->resolved);
        } else if (now - c->lastUse > LIFETIME) {
            *pp = c->next;
            delete c;
            // The link pp points at already leads to the following entry, so it must not be
            // advanced here.
            continue;
        }
        pp = &c->next;
    }
    return out;
}

void Directory::CacheEntry::notifyError(const DirectoryObject* parent, int code) {
    if (code != 9 || !parent) return;
    log(0, "Purging cache from bad provider: %s", parent->domainId ? parent->domainId : "");
    CriticalSection cs(_cacheLock);
    // The bucket depends on the whole parent object and on the name entry, so entries of one
    // domain may lie in any bucket and the whole table is searched.
    for (int b = 0; b < CACHE_BUCKETS; b++) {
        for (CacheEntry** pp = &_cache[b]; *pp;) {
            CacheEntry* c = *pp;
            const char* k = c->parent->domainId;
            // Two parents without a domain id count as the same domain; one with and one without
            // do not.
            bool same = (k == nullptr && parent->domainId == nullptr) ||
                        (k && parent->domainId && strcmp(k, parent->domainId) == 0);
            if (same) {
                *pp = c->next;
                delete c;
            } else {
                pp = &c->next;
            }
        }
    }
}

// ---------------------------------------------------------------- look-up helpers

Asset* lookupAssetFrom(FutureResult* r) {
    Translatable* t = nullptr;
    // The object id is checked before the cast, so a look-up that returned another kind of object
    // yields null.
    if (!r || !r->value || !r->value->getObject(&t) || !t || t->getObjectID() != OBJ_ASSET_ID) return nullptr;
    // The copy lets the caller destroy the result and keep the asset.
    return new Asset(*static_cast<Asset*>(t));
}

Endpoint* lookupEndpointFrom(FutureResult* r) {
    Translatable* t = nullptr;
    if (!r || !r->value || !r->value->getObject(&t) || !t) return nullptr;
    // Endpoints keep the default object id; the value's type id names them.
    if (r->value->getTypeId() != OBJ_ENDPOINT_ID) return nullptr;
    return new Endpoint(*static_cast<Endpoint*>(t));
}

namespace {

// Gives the asset with the id "DrelServer" the host and port this directory itself uses, in place
// of those in the answer. Other assets and null are left as they are. A port text of "4000"
// becomes 4000 and a missing port 0.
void fixServerAsset(Asset* a, const char* host, const char* port) {
    if (!a || !a->id || strcmp(a->id, "DrelServer") != 0) return;
    free(a->host);
    a->host = strdup(host ? host : "");
    a->port = port ? atoi(port) : 0;
}

void deleteOpenListenerHelper(void* p) { delete static_cast<OpenListenerHelper*>(p); }

}  // namespace

// Host and port are copied because the helper lives on until the look-up completes. The wrapped
// listener is not owned and must live at least that long.
OpenListenerHelper::OpenListenerHelper(FutureResultListener* w, const char* h, const char* p, bool ep)
    : wrapped(w), host(h ? strdup(h) : nullptr), port(p ? strdup(p) : nullptr), endpoint(ep) {}

OpenListenerHelper::~OpenListenerHelper() {
    free(host);
    free(port);
}

void OpenListenerHelper::onComplete(FutureResult* r) {
    if (!r->failed) {
        // The answer is cached before the wrapped listener is told, so a resolution restarted from
        // that listener finds it without a second look-up.
        if (endpoint) {
            Endpoint* e = lookupEndpointFrom(r);
            AssetCache::addAssetCache(e);
            delete e;
        } else {
            Asset* a = lookupAssetFrom(r);
            fixServerAsset(a, host, port);
            AssetCache::addAssetCache(a);
            delete a;
        }
    }
    if (wrapped) wrapped->onComplete(r);
    // The helper is about to be deleted, so the result must not keep pointing to it.
    r->listener = nullptr;
    // On the exec-dir thread the deletion is handed to deleteLater instead of happening inside
    // this call; elsewhere the helper goes at once. Either way nothing may touch its members after
    // this.
    ExecDirThread* t = _execDirThread;
    if (t && onExecDirThread())
        t->deleteLater(this, deleteOpenListenerHelper);
    else
        delete this;
}

// ---------------------------------------------------------------- resolution

namespace {

// Starts a look-up execute for the asset or endpoint of id; waits for it without frx.
// Returns 0 with *out the completed look-up (caller destroys it) or 62 with *frx set.
int startLookup(Directory* d, bool endpoint, const char* id, FutureResult** frx, FutureResultListener* listener,
                FutureResult** out) {
    // The id is put between quotes to form a name: asset id a9 gives /asset:id="a9".
    std::string text = std::string(endpoint ? "/endpoint:id=\"" : "/asset:id=\"") + id + "\"";
    DirName* name = DirName::createFromString(text.c_str(), nullptr);
    FutureResultListener* l = nullptr;
    // The helper is made only when there is a listener to wrap, and it deletes itself on
    // completion.
    if (listener) {
        l = new OpenListenerHelper(listener, d->host, d->port, endpoint);
        if (_spi_debug) log(0, "created open listener %p for listener %p", (void*)l, (void*)listener);
    }
    FutureResult* r = d->execute(name, l, endpoint ? "getEndpointData" : "getAsset", nullptr);
    delete name;
    if (frx) {
        if (_spi_debug) log(0, "FRX IS NOT NULL, return FUTUREASSET");
        *frx = r;
        return 62;
    }
    if (_spi_debug) log(0, "FRX is NULL");
    waitComplete(r);
    *out = r;
    return 0;
}

// Destroys the look-up and turns its error into a resolve code: 13 stays 13, 15 becomes the
// caller's not-found code (73 for an endpoint, 29 for an asset), and the rest become 30. The code
// is read first because the result is gone afterwards.
int lookupFailure(FutureResult* r, int notFound) {
    int code = r->errorCode;
    FutureResult::destroy(r);
    return code == 13 ? 13 : code == 15 ? notFound : 30;
}

}  // namespace

int Directory::openProvider(const DirNameEntry* entry, ResolveContext* ctx, FutureResult** frx,
                            FutureResultListener* listener) {
    // On success the context has a new provider, current object and endpoint, and position has
    // moved by one. Every other return leaves position alone, so after 62 the same component can
    // be tried again.
    const char* cls = entry ? entry->className : nullptr;
    if (!cls) return 12;
    enum { K_DOMAIN, K_HOST, K_ENDPOINT, K_TEMP } kind;
    // pkey is the key of the provider and okey the domain id of the current object. They differ
    // only for endpoints: endpoint p1 on asset a9 has okey "Ep1" but pkey "Ha9", so it shares the
    // provider of that asset.
    std::string pkey, okey;
    const char* id = nullptr;
    const char* tempHost = nullptr;
    const char* tempPort = nullptr;
    if (strcmp(cls, "domain") == 0) {
        kind = K_DOMAIN;
        id = entry->getStringAttributeValue("name");
        if (!id) return 6;
        pkey = okey = std::string("D") + id;
    } else if (strcmp(cls, "host") == 0 || strcmp(cls, "asset") == 0) {
        kind = K_HOST;
        id = entry->getStringAttributeValue("id");
        if (!id) return 7;
        pkey = okey = std::string("H") + id;
    } else if (strcmp(cls, "endpoint") == 0) {
        kind = K_ENDPOINT;
        id = entry->getStringAttributeValue("id");
        if (!id) return 7;
        okey = std::string("E") + id;
    } else if (strcmp(cls, "temp") == 0) {
        kind = K_TEMP;
        tempHost = entry->getStringAttributeValue("hostname");
        tempPort = entry->getStringAttributeValue("port");
        if (!tempHost || !tempPort) return 7;
        // A provider that connects wherever a name says belongs to client programs only; inside the
        // daemon it would let any caller open connections from the daemon to any host and port.
        if (netClientFactory && netClientFactory->getMode && netClientFactory->getMode() != 0) return 12;
        pkey = okey = std::string("H") + tempHost;
    } else {
        return 12;
    }

    // Owned by this function until it is stored in the context, so each failure below has to
    // delete it.
    Endpoint* ep = nullptr;
    if (kind == K_ENDPOINT) {
        if (assetMapper) {
            ep = assetMapper->getEndpoint(id);
            if (!ep) return 73;
            if (_debug) log(0, "Dir: there was an asset mapper, endpoint %s resolves to: %s", id, textOf(ep).c_str());
        } else {
            ep = AssetCache::assetCacheLookupEndpoint(id);
            if (!ep) {
                FutureResult* r = nullptr;
                int rc = startLookup(ctx->directory, true, id, frx, listener, &r);
                if (rc != 0) return rc;
                if (r->failed) return lookupFailure(r, 73);
                ep = lookupEndpointFrom(r);
                FutureResult::destroy(r);
                if (!ep) return 30;
                // The cache takes a copy; ep itself goes on into the context.
                AssetCache::addAssetCache(ep);
            }
        }
        pkey = std::string("H") + (ep->asset ? ep->asset : "");
    }

    {
        // The lock is held until setSPI has taken its count, so the provider found is not left
        // uncounted in between.
        CriticalSection cs(_providerCb);
        DirectorySPI* found = nullptr;
        // A temporary provider is not searched for by key, because its key names the host without
        // the port and could match a provider for another port. Only the one offered in
        // reuseTemporary is taken again.
        if (kind != K_TEMP)
            found = findProvider(pkey.c_str());
        else if (ctx->reuseTemporary && !ctx->reuseTemporary->getMarkedForDeletion())
            found = ctx->reuseTemporary;
        if (found) {
            ctx->setCurrent(new DirectoryObject(okey.c_str(), nullptr));
            ctx->setSPI(found);
            if (kind == K_TEMP) ctx->holdTemporary(found);
            ctx->position++;
            delete ctx->endpoint;
            // For the other kinds ep is null, which also clears an endpoint left by an earlier
            // component.
            ctx->endpoint = ep;
            return 0;
        }
    }

    DirectorySPI* made = nullptr;
    if (!netClientFactory) {
        delete ep;
        return 9;
    }
    if (kind == K_DOMAIN) {
        // A domain needs no look-up: its host name is the fixed prefix followed by the domain
        // name.
        std::string h = std::string(DOMAIN_HOST_PREFIX) + id;
        made = netClientFactory->forHost(ctx->directory, id, h.c_str(), DOMAIN_PORT, pkey.c_str());
    } else if (kind == K_TEMP) {
        made = netClientFactory->forHost(ctx->directory, nullptr, tempHost, tempPort, pkey.c_str());
        if (made) made->isTemporary = true;
    } else {
        // An endpoint's asset is asked for under the endpoint's id, which the look-ups answer too.
        const char* aid = id;
        Asset* asset = nullptr;
        if (assetMapper) {
            asset = assetMapper->getAsset(aid);
            if (!asset) {
                delete ep;
                return 29;
            }
        } else {
            asset = AssetCache::assetCacheLookup(aid);
            if (_spi_debug) log(0, "asset cache lookup of %s yields %p", aid, (void*)asset);
        }
        // Reached with no asset only when there is no mapper and the cache missed; a mapper that
        // doesn't know the id has already returned 29.
        if (!asset) {
            FutureResult* r = nullptr;
            int rc = startLookup(ctx->directory, false, aid, frx, listener, &r);
            if (rc != 0) {
                delete ep;
                return rc;
            }
            if (r->failed) {
                delete ep;
                return lookupFailure(r, 29);
            }
            asset = lookupAssetFrom(r);
            FutureResult::destroy(r);
            if (!asset) {
                delete ep;
                return 30;
            }
            // The address is put right before caching, so later cache hits carry it too.
            fixServerAsset(asset, ctx->directory->host, ctx->directory->port);
            AssetCache::addAssetCache(asset);
        }
        NetworkProvider* masq = nullptr;
        // The directory's locked provider is passed along only in mode 0 and for an asset that
        // asks for it; otherwise masq stays null.
        if (netClientFactory->getMode && netClientFactory->getMode() == 0 && asset->masq) {
            masq = ctx->directory->lockedSPI;
            log(0, "openProvider, will open masquerated provider through %p", (void*)masq);
        }
        if (!asset->host || !*asset->host) {
            delete asset;
            delete ep;
            return 7;
        }
        made = netClientFactory->forAsset(ctx->directory, masq, ctx->directory->domain, asset, pkey.c_str());
        delete asset;
    }
    if (!made) {
        delete ep;
        return 9;
    }
    ctx->position++;
    ctx->setCurrent(new DirectoryObject(okey.c_str(), nullptr));
    // The context takes its count before addProvider makes the provider visible to other threads.
    ctx->setSPI(made);
    if (kind == K_TEMP) ctx->holdTemporary(made);
    delete ctx->endpoint;
    ctx->endpoint = ep;
    addProvider(made, pkey.c_str(), 0);
    if (_spi_debug) {
        char* t = made->toString();
        log(0, "openProvider, adding: domainId = %s, SPI = %s", pkey.c_str(), t);
        free(t);
    }
    return 0;
}

int Directory::resetDomain(ResolveContext* ctx, FutureResult**, FutureResultListener*) {
    // Applies only before the first component is resolved and to names that start with a domain
    // reference. Where there is nothing to reset the result is 0, so the caller can simply go on.
    if (ctx->position > 0 || !ctx->name->domainRef) return 0;
    if (_debug) log(0, "    This is a domain reference (//).  Will call openProvider");
    const DirNameEntry* e = ctx->name->get(0);
    if (!e || !e->className) return 0;
    std::string key;
    if (strcmp(e->className, "domain") == 0) {
        const char* n = e->getStringAttributeValue("name");
        if (!n) return 6;
        key = std::string("D") + n;
    } else if (strcmp(e->className, "host") == 0) {
        const char* n = e->getStringAttributeValue("id");
        if (!n) return 7;
        key = std::string("H") + n;
    } else if (strcmp(e->className, "temp") == 0) {
        return 12;
    } else {
        return 0;
    }
    NetworkProvider* np = nullptr;
    {
        CriticalSection cs(_providerCb);
        DirectorySPI* s = findProvider(key.c_str());
        // The kind is checked before the cast, since providers that are not network providers can
        // be registered under the same sort of key.
        if (s && s->isNetworkSPI()) {
            np = static_cast<NetworkProvider*>(s);
            np->forceReset1();
            // Held across the unlock so that a sweep cannot delete it before the second half.
            CriticalSection pl(np->lock);
            np->_locks++;
        }
    }
    if (np) {
        // The second half runs without _providerCb, so other threads can look up providers
        // meanwhile; the count taken above keeps this one alive until it is given back.
        np->forceReset2();
        CriticalSection pl(np->lock);
        np->_locks--;
    }
    return 0;
}

void Directory::dumpRc(ResolveContext* ctx) {
    char* n = ctx->name->toString(nullptr);
    log(0, "                 Name: %s", n ? n : "");
    free(n);
    // position counts from zero, so it is shown one higher: position 0 of a name with three
    // components prints as 1 of 3.
    log(0, "            resolving: %d of %d", ctx->position + 1, ctx->name->count);
    char* s = ctx->spi ? ctx->spi->toString() : nullptr;
    log(0, "                  SPI: %s", s ? s : "");
    free(s);
    log(0, "              Current: %s|%p", ctx->current && ctx->current->domainId ? ctx->current->domainId : "",
        ctx->current ? (void*)ctx->current->objectId : nullptr);
}

void Directory::adjustSPI(ResolveContext* ctx, DirectoryObject* o) {
    // Only a key made of "D" and at least one more character can change the provider: "Dabc" is
    // looked up as "abc", while "D" alone and "H" or "E" keys leave the context as it is.
    if (!o || !o->domainId || o->domainId[0] != 'D' || !o->domainId[1]) return;
    void* v = Registry::getObject(o->domainId + 1);
    // The key comes from a provider's answer and the registry holds objects of every kind: only a
    // live provider may become the context's provider.
    if (!v || !DirectorySPI::isLiveProvider(v)) return;
    DirectorySPI* s = static_cast<DirectorySPI*>(v);
    if (s->getMarkedForDeletion()) return;
    ctx->setSPI(s);
}

int Directory::resolveToDomain(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener) {
    // A context past its first component already has its starting point, so calling this again
    // does nothing.
    if (ctx->position > 0) return 0;
    if (_debug) {
        log(0, "Dir::resolveToDomain(), starting from:");
        dumpRc(ctx);
    }
    if (ctx->name->domainRef) {
        if (_debug) log(0, "    This is a domain reference (//).  Will call openProvider");
        const DirNameEntry* e = ctx->name->get(ctx->position);
        if (!e || !e->className) return 6;
        // An "asset" component is refused at this place, although openProvider itself would accept
        // one.
        const char* c = e->className;
        if (strcmp(c, "domain") != 0 && strcmp(c, "host") != 0 && strcmp(c, "temp") != 0 &&
            strcmp(c, "endpoint") != 0)
            return 6;
        // openProvider consumes the first component and leaves position at 1. The two other forms
        // below only choose a starting object and leave position at 0.
        return openProvider(e, ctx, frx, listener);
    }
    if (ctx->name->absolute) {
        if (_debug) log(0, "    This is a root reference (/).");
        // An absolute name starts at the top of the root object's domain, so the object id is
        // dropped; a relative name starts at the root object itself.
        ctx->setCurrent(new DirectoryObject(ctx->rootObject->domainId, nullptr));
    } else {
        if (_debug) log(0, "    This is a relative reference (no /).");
        ctx->setCurrent(new DirectoryObject(*ctx->rootObject));
    }
    // Brings the context back to the root provider if it has moved to another.
    if (ctx->rootSPI && ctx->spi != ctx->rootSPI) ctx->setSPI(ctx->rootSPI);
    if (_debug) {
        log(0, "    after domain resolve: rc = 0");
        dumpRc(ctx);
    }
    return 0;
}

namespace {

// One synchronous step: the provider resolves the component at position.
int resolveStep(ResolveContext* ctx) {
    if (!ctx->spi) return 9;
    DirectoryObject* out = nullptr;
    int r = ctx->spi->resolve(ctx->endpoint, ctx->principal, ctx->current, ctx->name->get(ctx->position), out);
    if (r != 0) {
        delete out;
        if (Directory::_debug) log(0, "    resolve failed, rv = %d", r);
        return r;
    }
    // A provider that reports success without an object counts as not found.
    if (!out) return 15;
    if (Directory::_debug)
        log(0, "    resolves to: %s|%p", out->domainId ? out->domainId : "", (void*)out->objectId);
    ctx->setCurrent(out);
    // out belongs to the context by now but is still valid. If its domain has a live provider of
    // its own, that one resolves the next component.
    Directory::adjustSPI(ctx, out);
    // Moved last, so after a failure position still names the component that failed.
    ctx->position++;
    return 0;
}

}  // namespace

int Directory::resolveForSearch(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener) {
    if (_debug) log(0, "Dir::resolveToSearch():");
    int r = resolveToDomain(ctx, frx, listener);
    if (r != 0) return r;
    // Stops one component early, because the last one is what the search matches. A relative name
    // of three components takes two steps and ends at position 2; a name of one component takes
    // none.
    while (ctx->name->count - ctx->position > 1) {
        if (_debug) {
            log(0, "Dir::resolveToSearch():");
            dumpRc(ctx);
        }
        r = resolveStep(ctx);
        if (r != 0) return r;
    }
    return 0;
}

int Directory::resolveToObject(ResolveContext* ctx, FutureResult** frx, FutureResultListener* listener,
                               AsyncResolveHelper* arh) {
    if (_debug) log(0, "Dir::resolveToObject():");
    // This also runs again when the first component's reply is being collected. That is harmless,
    // as it sets the same starting point the request was made from.
    if (ctx->position <= 0) {
        int r = resolveToDomain(ctx, frx, listener);
        if (r != 0) return r;
    }
    // A call after an earlier return of 31: the reply for the component at position is collected
    // here before the loop goes on.
    if (arh && arh->pending) {
        DelayedEvent* e = arh->getDelayedEvent();
        e->lock();
        bool done = e->done, isError = e->isError;
        int code = e->errorCode;
        DirectoryObject* v = static_cast<DirectoryObject*>(e->value);
        // Taking the object out of the latch keeps clear from freeing it; it then passes to the
        // context.
        e->value = nullptr;
        e->unlock();
        arh->clear();
        if (done && isError) return code;
        if (done && v) {
            if (_debug) log(0, "    arh resolves to: %s|%p", v->domainId ? v->domainId : "", (void*)v->objectId);
            ctx->setCurrent(v);
            adjustSPI(ctx, v);
            ctx->position++;
        }
    }
    while (ctx->position < ctx->name->count) {
        // With a helper, a network provider is asked without blocking the thread. Other providers,
        // and calls without a helper, take the synchronous step below.
        if (arh && ctx->spi && ctx->spi->isNetworkSPI()) {
            DelayedEvent* e = arh->getDelayedEvent();
            arh->deadline = time(nullptr) + 40;
            // Set before the request goes out, so the helper's state is complete once a reply can
            // arrive; a request that fails at once is undone by clear.
            arh->pending = true;
            NetworkProvider* np = static_cast<NetworkProvider*>(ctx->spi);
            int r = np->asyncResolve(e, ctx->endpoint, ctx->principal, ctx->current, ctx->name->get(ctx->position));
            // position still names the component asked for. The latch's listener posts the owner's
            // id when the reply comes, and the next call with the same context and helper picks it
            // up. A name with two components on network providers thus returns 31 twice before it
            // returns 0.
            if (r == 0) return 31;
            arh->clear();
            return r;
        }
        int r = resolveStep(ctx);
        if (r != 0) return r;
    }
    return 0;
}
