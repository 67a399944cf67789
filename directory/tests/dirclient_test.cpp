/*
 * Tests the directory client against the fake providers of the fixture, without a real connection.
 * Most cases turn a name into a ResolveContext, resolve it through a Directory and check the
 * return code and the key of the object reached. The key also names the provider in the registry,
 * so it shows whether a provider was found or made. Other cases cover the asset and resolution
 * caches, the use counts and idle sweep of providers, and the substituted user. The fixture must
 * clean up between tests because the registry, caches and factory state are shared by the whole
 * process.
 */
#include <openssl/x509.h>

#include <memory>

#include "directory/tests/dirclient_fixture.h"

namespace {

// The caller owns the asset. A null id or host stays null, which is how the tests build an asset
// that cannot be reached.
Asset* makeAsset(const char* id, const char* host) {
    Asset* a = new Asset();
    a->id = id ? strdup(id) : nullptr;
    a->host = host ? strdup(host) : nullptr;
    return a;
}

struct Resolved {
    int code;
    std::string key;
};

// Copies the key out because the context, and the object it holds, end with this function. The
// name is declared before the context and so outlives it. Passing frx lets the client return a
// look-up future instead of waiting.
Resolved resolveName(Directory* d, const char* text, FutureResult** frx = nullptr) {
    std::unique_ptr<DirName> n(nameOf(text));
    ResolveContext ctx(d, n.get(), d->findPrincipal());
    int r = d->resolveToObject(&ctx, frx, nullptr, nullptr);
    return {r, ctx.current && ctx.current->domainId ? ctx.current->domainId : ""};
}

}  // namespace

// ---------------------------------------------------------------- resolution

TEST_F(DirClientTest, FirstComponentGivesProviderKeyOrCode) {
    Directory* d = client("acme");
    // The temporary asset is deleted at the end of this statement, so later lookups depend on the
    // cache having its own copy.
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("h1", "10.0.0.1")).get());
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("nohost", nullptr)).get());
    // An endpoint's asset is looked up under the endpoint's id.
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("e1", "10.0.0.2")).get());
    Endpoint ep("e-id", "e1", 1, nullptr, "a1", nullptr);
    AssetCache::addAssetCache(&ep);
    // The key is a letter for the kind plus the identifying value: "zeta" gives "Dzeta", host "h1"
    // gives "Hh1", endpoint "e1" gives "Ee1", and a temporary host "h" gives "Hh". Code 7 covers a
    // host without an id or whose asset has no address, and a temporary host without a port. Code
    // 6 covers a domain without a name and classes that cannot come first in a name.
    struct {
        const char* name;
        int code;
        const char* key;
    } cases[] = {
        {"//domain:name=zeta/x:", 0, "Dzeta"},
        {"//domain:x=1", 6, ""},
        {"//host:id=h1/x:", 0, "Hh1"},
        {"//host:name=h1", 7, ""},
        {"//host:id=nohost", 7, ""},
        {"//endpoint:id=e1", 0, "Ee1"},
        {"//temp:hostname=h", 7, ""},
        {"//temp:hostname=h,port=1", 0, "Hh"},
        {"//asset:id=h1", 6, ""},
        {"//bogus:id=1", 6, ""},
    };
    for (const auto& c : cases) {
        Resolved r = resolveName(d, c.name);
        EXPECT_EQ(r.code, c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(r.key, c.key) << c.name;
        }
    }
    // The domain provider is made for the domain host and the fixed port.
    bool sawDomain = false;
    for (FakeNet* n : fakeState().made)
        if (n->host == std::string(DOMAIN_HOST_PREFIX) + "zeta" && n->port == DOMAIN_PORT) sawDomain = true;
    EXPECT_TRUE(sawDomain);
}

TEST_F(DirClientTest, OpenProviderAcceptsAssetButNotUnknownClasses) {
    Directory* d = client("acme");
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("h1", "10.0.0.1")).get());
    // Only serves to build the context; the components under test are passed to openProvider
    // directly.
    std::unique_ptr<DirName> n(nameOf("//x:"));
    ResolveContext ctx(d, n.get(), d->findPrincipal());
    DirNameEntry asset("asset", "id", "h1");
    DirNameEntry bogus("bogus", "id", "1");
    // The same unknown class that gives 6 through resolveToObject gives 12 here. "asset" is the
    // reverse case: refused as a first component, accepted here under the host key "Hh1".
    EXPECT_EQ(d->openProvider(&bogus, &ctx, nullptr, nullptr), 12);
    EXPECT_EQ(d->openProvider(&asset, &ctx, nullptr, nullptr), 0);
    EXPECT_STREQ(ctx.current->domainId, "Hh1");
}

TEST_F(DirClientTest, EndpointContextCarriesEndpointCopy) {
    Directory* d = client("acme");
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("e1", "10.0.0.2")).get());
    Endpoint ep("e-id", "e1", 1, nullptr, "a1", nullptr);
    AssetCache::addAssetCache(&ep);
    std::unique_ptr<DirName> n(nameOf("//endpoint:id=e1"));
    for (int round = 0; round < 2; round++) {  // provider made, then found
        ResolveContext ctx(d, n.get(), d->findPrincipal());
        ASSERT_EQ(d->resolveToObject(&ctx, nullptr, nullptr, nullptr), 0);
        EXPECT_STREQ(ctx.current->domainId, "Ee1");
        ASSERT_NE(ctx.endpoint, nullptr);
        EXPECT_STREQ(ctx.endpoint->asset, "a1");
        // The object is keyed by the endpoint but the provider by the endpoint's asset "a1", so
        // another endpoint on that asset can use the same connection. The second round must find
        // that provider and still fill in the endpoint.
        EXPECT_STREQ(ctx.spi->getDomainGuid(), "Ha1");
    }
}

TEST_F(DirClientTest, TemporaryProvidersAreNeverSharedAndClientOnly) {
    Directory* d = client("acme");
    resolveName(d, "//temp:hostname=h,port=1");
    resolveName(d, "//temp:hostname=h,port=1");
    // Two resolutions of the same name made two providers. Entry 0 is the root provider that
    // client() caused to be made, so the loop starts at 1.
    EXPECT_EQ(fakeState().made.size(), 3u);  // root + two temporaries
    for (size_t i = 1; i < fakeState().made.size(); i++) EXPECT_TRUE(fakeState().made[i]->isTemporary);
    // The factory now reports mode 1, and a temporary host is refused with 12 even though its
    // hostname and port are complete.
    fakeState().mode = 1;  // inside the daemon
    EXPECT_EQ(resolveName(d, "//temp:hostname=evil,port=22").code, 12);
}

TEST_F(DirClientTest, AssetMapperAnswersInsteadOfCache) {
    struct NoneMapper : AssetMapper {
        Asset* getAsset(const char*) override { return nullptr; }
        Endpoint* getEndpoint(const char*) override { return nullptr; }
        bool isKnownAgentKey(const char*) override { return false; }
    } mapper;
    Directory* d = client("acme");
    // Present in the cache, yet the lookup below gives 29: once a mapper is set, its null answer
    // is final and the cache is not tried.
    AssetCache::addAssetCache(std::unique_ptr<Asset>(makeAsset("h1", "10.0.0.1")).get());
    assetMapper = &mapper;
    EXPECT_EQ(resolveName(d, "//host:id=h1").code, 29);
    EXPECT_EQ(resolveName(d, "//endpoint:id=e1").code, 73);
}

TEST_F(DirClientTest, UncachedAssetIsLookedUpOrReturnsFuture) {
    Directory* d = client("acme");
    // With frx the caller gets the look-up future at once.
    FutureResult* frx = nullptr;
    // Code 62 means that the answer is still pending and frx has been filled in. The caller then
    // owns the future and must destroy it.
    EXPECT_EQ(resolveName(d, "//host:id=h9", &frx).code, 62);
    ASSERT_NE(frx, nullptr);
    EXPECT_TRUE(frx->waitComplete(20000));
    FutureResult::destroy(frx);
    // Without, the caller waits: the server answers with the asset, whose id "DrelServer" makes it
    // reachable at the directory's own host and port.
    std::unique_ptr<Asset> server(makeAsset("DrelServer", "elsewhere"));
    // The first provider made is the directory's root, which answers asset look-ups. It borrows
    // this pointer, so it is cleared again before the unique_ptr frees the asset.
    fakeState().made[0]->assetReply = server.get();
    EXPECT_EQ(resolveName(d, "//host:id=DrelServer").code, 0);
    std::unique_ptr<Asset> cached(AssetCache::assetCacheLookup("DrelServer"));
    ASSERT_NE(cached, nullptr);
    // The "elsewhere" that the server sent was replaced by the host and port given to client().
    EXPECT_STREQ(cached->host, "server");
    EXPECT_EQ(cached->port, 14000);
    fakeState().made[0]->assetReply = nullptr;
}

TEST_F(DirClientTest, FailedLookUpsGiveTheirCodes) {
    Directory* d = client("acme");
    // A value that holds no asset is a directory error; "Object Not Found" means no such asset.
    EXPECT_EQ(resolveName(d, "//host:id=h9").code, 30);
    fakeState().made[0]->notFound = true;
    EXPECT_EQ(resolveName(d, "//host:id=h9").code, 29);
}

TEST_F(DirClientTest, SearchResolutionLeavesLastComponent) {
    Directory* d = client("acme");
    FakeLocal* l = addLocal("Hloc");
    // Position is the index of the component left for the search. The host component opens the
    // provider without a resolve call, so "/a:" alone leaves position 1 and 0 resolves. With "/b:"
    // behind it, "a" is resolved once and the position moves to 2. A component that resolves to no
    // object gives 15 and the position stays on it.
    struct {
        const char* name;
        int position;
        int resolves;
        int code;
    } cases[] = {
        {"//host:id=loc/a:", 1, 0, 0},
        {"//host:id=loc/a:/b:", 2, 1, 0},
        {"//host:id=loc/nothing:/b:", 1, 1, 15},
    };
    for (const auto& c : cases) {
        l->resolves = 0;
        std::unique_ptr<DirName> n(nameOf(c.name));
        ResolveContext ctx(d, n.get(), d->findPrincipal());
        EXPECT_EQ(d->resolveForSearch(&ctx, nullptr, nullptr), c.code) << c.name;
        EXPECT_EQ(ctx.position, c.position) << c.name;
        EXPECT_EQ(l->resolves, c.resolves) << c.name;
    }
}

TEST_F(DirClientTest, AdjustSpiTakesOnlyLiveProvidersFromRegistry) {
    Directory* d = client("acme");
    FakeLocal* l = addLocal("Hloc");
    // A registered object that is not a provider. Its address must not be taken for one, so the
    // context keeps the provider it had.
    static int notAProvider = 0;
    Registry::registerObject("faked", &notAProvider);
    Registry::registerObject("real", l);
    std::unique_ptr<DirName> n(nameOf("/x:"));
    ResolveContext ctx(d, n.get(), d->findPrincipal());
    DirectorySPI* before = ctx.spi;
    DirectoryObject faked("Dfaked", nullptr);
    Directory::adjustSPI(&ctx, &faked);
    EXPECT_EQ(ctx.spi, before);
    // The registry name is the key without its leading "D": "Dreal" finds the object registered as
    // "real".
    DirectoryObject real("Dreal", nullptr);
    Directory::adjustSPI(&ctx, &real);
    EXPECT_EQ(ctx.spi, l);
    // Both come out before the test ends, since TearDown deletes the provider and the registry
    // would keep its address.
    Registry::unregisterObject(&notAProvider);
    Registry::unregisterObject(l);
}

TEST_F(DirClientTest, AssetCacheEntriesExpireAfterThirtySeconds) {
    std::unique_ptr<Asset> a(makeAsset("old", "h"));
    // The limit is inclusive: an entry aged 30 seconds is still found, one aged 31 is not.
    struct {
        int age;
        bool found;
    } cases[] = {{0, true}, {30, true}, {31, false}};
    for (const auto& c : cases) {
        AssetCache::clear();
        AssetCache::addAssetCache(a.get());
        // Backdates the entry instead of sleeping. The cache was just cleared, so the head of the
        // list is the entry added above.
        AssetCache::_assetCache->added = time(nullptr) - c.age;
        std::unique_ptr<Asset> got(AssetCache::assetCacheLookup("old"));
        EXPECT_EQ(got != nullptr, c.found) << c.age;
        // The lookup itself drops an expired entry; no separate clean-up runs here.
        EXPECT_EQ(AssetCache::_assetCache != nullptr, c.found) << "expired entries are removed";
    }
    AssetCache::clear();
    AssetCache::addAssetCache(a.get());
    AssetCache::forceRemove("old");
    EXPECT_EQ(AssetCache::_assetCache, nullptr);
}

TEST_F(DirClientTest, ResolutionCachePurgesOnlyForNoProvider) {
    DirectoryObject parent("Hp", nullptr), resolved("Hr", nullptr);
    DirNameEntry e("file", "name", "a");
    // The constructor enters the object into the cache, which is why no pointer is kept. The
    // lookup below has to find it there.
    new Directory::CacheEntry(&parent, &e, &resolved);
    // Code 15 concerns one object and leaves the parent's entries alone, while 9 further down
    // drops them.
    Directory::CacheEntry::notifyError(&parent, 15);
    std::unique_ptr<DirectoryObject> hit(Directory::CacheEntry::lookup(&parent, &e));
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->domainId, "Hr");
    Directory::CacheEntry::notifyError(&parent, 9);
    EXPECT_EQ(std::unique_ptr<DirectoryObject>(Directory::CacheEntry::lookup(&parent, &e)), nullptr);
}

// ---------------------------------------------------------------- registry

TEST_F(DirClientTest, DirectoriesOfOneDomainShareTheirProvider) {
    Directory* a = client("acme");
    Directory* b = client("acme");
    EXPECT_EQ(a->rootSPI, b->rootSPI);
    EXPECT_EQ(Directory::useCountOf(a->rootSPI), 2);
    // Kept apart because the directory it is read from is deleted next.
    DirectorySPI* root = a->rootSPI;
    delete a;
    // Taken off the list so that TearDown does not delete it a second time.
    dirs.erase(dirs.begin());
    EXPECT_EQ(Directory::useCountOf(root), 1);
    Directory* h = client(nullptr, "srv", "99");
    // Without a domain, the key is built from host and port: "H" plus "srv:99".
    EXPECT_STREQ(h->rootObject.domainId, "Hsrv:99");
    EXPECT_EQ(h->domain, nullptr);
}

TEST_F(DirClientTest, SweepMarksThenDeletesIdleProviders) {
    FakeLocal* first = addLocal("K1");
    FakeLocal* middle = addLocal("K2");
    FakeLocal* last = addLocal("K3");
    // Only the middle of three is idle, so the checks below also show that its neighbours on both
    // sides survive its removal.
    middle->idle = true;
    int before = Directory::providerCount();
    Directory::testIdleProviders();
    EXPECT_TRUE(middle->getMarkedForDeletion());
    EXPECT_FALSE(first->getMarkedForDeletion());
    EXPECT_EQ(Directory::providerCount(), before);
    {
        // Held around findProvider and released at the end of the block, before the next sweep.
        CriticalSection cs(Directory::_providerCb);
        EXPECT_EQ(Directory::findProvider("K2"), nullptr) << "marked providers are not found";
    }
    Directory::testIdleProviders();
    EXPECT_EQ(Directory::providerCount(), before - 1);
    // Minus one means that the provider is no longer registered; a registered provider without
    // users gives 0.
    EXPECT_EQ(Directory::useCountOf(middle), -1);
    EXPECT_EQ(Directory::useCountOf(first), 0);
    EXPECT_EQ(Directory::useCountOf(last), 0);
    // Entry 1 is the deleted provider, which TearDown must not touch.
    locals.erase(locals.begin() + 1);
}

TEST_F(DirClientTest, ProvidersInUseOrListenedToStay) {
    Directory* d = client("acme");
    FakeLocal* busy = addLocal("Hbusy");
    busy->idle = true;
    std::unique_ptr<DirName> n(nameOf("//host:id=busy/x:"));
    {
        // The block ends the context, and with it the hold on the provider, before the listener
        // part begins.
        ResolveContext ctx(d, n.get(), d->findPrincipal());
        ASSERT_EQ(d->resolveToObject(&ctx, nullptr, nullptr, nullptr), 0);
        Directory::testIdleProviders();
        EXPECT_FALSE(busy->getMarkedForDeletion()) << "a resolution holds it";
    }
    struct Quiet : DirectoryListener {
        void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override {}
        void onObjectDeleted(const DirNameEntry*, const Attributes*) override {}
        void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override {}
        void onLostConnection() override {}
        void onConnected() override {}
    } quiet;
    ASSERT_EQ(d->addListener(n.get(), &quiet, nullptr), 0);
    // Two sweeps would mark and then delete an idle provider that nobody holds, and now only the
    // listener is left to prevent that.
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_FALSE(busy->getMarkedForDeletion()) << "a listener is bound to it";
    // Must happen before quiet goes out of scope and before TearDown sweeps the provider.
    d->removeListener(&quiet);
}

TEST_F(DirClientTest, SubstitutedUserIsPerThread) {
    Directory* d = client("acme");
    Principal other("1`bob", "acme", "sig", 3);
    d->substituteUser(&other);
    EXPECT_STREQ(d->findPrincipal()->name, "1`bob");
    // Runs while the substitution is active on the main thread and is joined before it is
    // reverted. A null name becomes an empty string, as a std::string cannot be built from null.
    std::thread([d] { EXPECT_NE(d->findPrincipal()->name ? std::string(d->findPrincipal()->name) : "", "1`bob"); })
        .join();
    d->revertUser();
    EXPECT_EQ(d->findPrincipal(), d->principal);
}
