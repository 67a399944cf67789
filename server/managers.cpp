// The daemon's registry of managed-object managers and its announcements of domain contexts.
#include <stdlib.h>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "runtime/log.h"
#include "server/alertmgr.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "server/rulesengine.h"

// Keeps a linked list of managers and passes news of domain contexts to each one, newest
// registration first. A manager that registers late is also told of the contexts that already have
// an asset, under the same lock as its insertion. The asset monitor calls build a host name from
// the asset id, hand it to the directory and delete it afterwards.
void Qibrane::registerManagedObjectManager(ManagedObjectManager* m) {
    if (!m) return;
    DomainContext::_domainContextBlock.enter();
    _managers.store(new ManagerEntry{m, _managers.load()});
    for (DomainContext* c = DomainContext::_head; c; c = c->next)
        if (c->getAsset()) m->notifyNewDomainContext(c);
    DomainContext::_domainContextBlock.exit();
}

void Qibrane::notifyNewDomainContext(DomainContext* c) {
    for (ManagerEntry* e = _managers.load(); e; e = e->next) e->manager->notifyNewDomainContext(c);
}

void Qibrane::notifyRemovedDomainContext(DomainContext* c) {
    for (ManagerEntry* e = _managers.load(); e; e = e->next) e->manager->notifyRemovedDomainContext(c);
}

void Qibrane::notifyRulesChanged(DomainContext* c) {
    for (ManagerEntry* e = _managers.load(); e; e = e->next) e->manager->notifyRulesChanged(c);
}

namespace {

// "//host:id=<assetId>", built from its parts so that no id can change the name's shape.
DirName* agentHostName(const char* assetId) {
    // The caller owns the returned name and has to delete it.
    DirName* n = new DirName();
    n->append(new DirNameEntry("host", "id", assetId));
    n->absolute = true;
    n->domainRef = true;
    return n;
}

}  // namespace

void Qibrane::startAssetMonitor(const char* assetId) {
    if (!assetId || !_directory || !_serves) return;
    // The monitor needs the alert manager of the context for _serves, so without that context
    // nothing is started.
    DomainContext* c = DomainContext::findOrCreate(_serves, NULL);
    if (!c) return;
    DirName* n = agentHostName(assetId);
    int err = 0;
    _directory->startAssetMonitor(n, c->getAlertManager(), &err);
    if (err) log(0, "startAssetMonitor(%s): %d", assetId, err);
    delete n;
}

void Qibrane::stopAssetMonitor(const char* assetId) {
    if (!assetId || !_directory) return;
    DirName* n = agentHostName(assetId);
    int err = 0;
    _directory->stopAssetMonitor(n, &err);
    delete n;
}
