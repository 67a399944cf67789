// Directory::addAlertListener and the asset monitors: resolve the name to its provider and hand the
// listener to the provider's alert feed.
#include "directory/dir.h"
#include "directory/hooks.h"
#include "directory/netprovider.h"
#include "directory/resolve.h"

namespace {

// The network provider that serves name, or NULL; *err the resolution's code. The caller keeps ctx
// alive while it uses the provider (ctx holds one count of its _locks).
NetworkProvider* feedProvider(ResolveContext* ctx, Directory* d, int* err, bool* resolved) {
    int r = d->resolveToDomain(ctx, nullptr, nullptr);
    if (err) *err = r;
    *resolved = r == 0;
    if (r != 0 || !ctx->spi || !ctx->spi->isNetworkSPI()) return nullptr;
    return static_cast<NetworkProvider*>(ctx->spi);
}

}  // namespace

void Directory::addAlertListener(const DirName* name, AlertListener* l, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    bool resolved = false;
    NetworkProvider* n = feedProvider(&ctx, this, err, &resolved);
    if (n) {
        n->addAlertListener(l, findPrincipal(), this);
    } else if (resolved && addLocalAlertListener) {
        addLocalAlertListener(l);
    }
}

void Directory::startAssetMonitor(const DirName* name, ManagedConnectionListener* l, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    bool resolved = false;
    NetworkProvider* n = feedProvider(&ctx, this, err, &resolved);
    if (n) n->setManagedConnection(l);
}

void Directory::stopAssetMonitor(const DirName* name, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    bool resolved = false;
    NetworkProvider* n = feedProvider(&ctx, this, err, &resolved);
    if (n) n->setManagedConnection(nullptr);
}
