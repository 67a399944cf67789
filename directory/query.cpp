// The read operations of the directory client: search, attributes, ACL and class listing.
#include <stdlib.h>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/resolve.h"
#include "directory/searchhelper.h"
#include "directory/zemdirobj.h"

// A directory without a root provider (no network provider could be made for it) resolves "/" to
// no provider at all: nothing serves the object.
static int served(const ResolveContext& ctx, int rc) { return rc == 0 && !ctx.spi ? 9 : rc; }

DirectoryEnumeration* Directory::search(const DirName* name, char* attrList, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    int rc = served(ctx, resolveForSearch(&ctx, nullptr, nullptr));
    if (rc != 0) {
        *err = rc;
        return nullptr;
    }
    // Scripts index search results into ZemDirectoryObjects.
    ZemDirectoryObject::install();
    DirectoryEnumeration* out = new DirectoryEnumeration();
    out->setBase(name ? new DirName(*name) : new DirName(), this);
    const DirNameEntry* component = ctx.name->count > 0 ? ctx.name->get(ctx.name->count - 1) : nullptr;
    SearchHelper filter;
    // A filter that failed to compile still goes to the provider: it matches nothing.
    filter.set(component, attrList);
    rc = ctx.spi->search(ctx.endpoint, ctx.principal, &filter, ctx.current, component, attrList, out);
    *err = rc;
    if (rc != 0) {
        Directory::CacheEntry::notifyError(ctx.current, rc);
        delete out;
        return nullptr;
    }
    return out;
}

Attributes* Directory::getAttributes(const DirName* name, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    Attributes* out = nullptr;
    int rc = served(ctx, resolveToObject(&ctx, nullptr, nullptr, nullptr));
    if (rc == 0) rc = ctx.spi->getAttributes(ctx.principal, ctx.current, out);
    *err = rc;
    if (rc != 0) {
        delete out;
        return nullptr;
    }
    return out;
}

Acl* Directory::getAcl(const DirName* name, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    Acl* out = nullptr;
    int rc = served(ctx, resolveToObject(&ctx, nullptr, nullptr, nullptr));
    if (rc == 0) rc = ctx.spi->getAcl(ctx.principal, ctx.current, out);
    *err = rc;
    if (rc != 0) {
        delete out;
        return nullptr;
    }
    return out;
}

ClassEnumeration* Directory::list(const DirName* name, int* err) {
    ResolveContext ctx(this, name, findPrincipal());
    int rc = served(ctx, resolveToObject(&ctx, nullptr, nullptr, nullptr));
    if (rc != 0) {
        *err = rc;
        return nullptr;
    }
    ClassEnumeration* out = new ClassEnumeration();
    rc = ctx.spi->list(ctx.principal, ctx.current, out);
    *err = rc;
    if (rc != 0) {
        delete out;
        return nullptr;
    }
    return out;
}
