#include "server/domctxt.h"

#include <stdlib.h>
#include <string.h>

#include "directory/qibevent.h"
#include "directory/rules.h"
#include "directory/stats.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/alertmgr.h"

// STUB (domain context): contexts are remembered so that callers get a stable object, and every
// operation is logged and ignored. Replaced by the domain context.

namespace {

CriticalBlock& _ctxBlock = *new CriticalBlock();
DomainContext* _contexts = nullptr;

bool same(const char* a, const char* b) { return (!a && !b) || (a && b && strcmp(a, b) == 0); }

const char* orEmpty(const char* s) { return s ? s : ""; }

}  // namespace

DomainContext::DomainContext(const char* domain, const char* asset)
    : _domain(domain ? strdup(domain) : nullptr),
      _asset(asset ? strdup(asset) : nullptr),
      _alertManager(new QibraneAlertManager(domain)),
      _next(nullptr) {}

DomainContext* DomainContext::findOrCreate(const char* domain, const char* asset) {
    if (!domain) return nullptr;
    CriticalSection cs(_ctxBlock);
    for (DomainContext* c = _contexts; c; c = c->_next)
        if (same(c->_domain, domain) && same(c->_asset, asset)) return c;
    DomainContext* c = new DomainContext(domain, asset);
    c->_next = _contexts;
    _contexts = c;
    return c;
}

DomainContext* DomainContext::find(const char* domain, int) {
    if (!domain) return nullptr;
    CriticalSection cs(_ctxBlock);
    for (DomainContext* c = _contexts; c; c = c->_next)
        if (same(c->_domain, domain)) return c;
    return nullptr;
}

void DomainContext::remove(const char* domain, const char* asset) {
    log(0, "DomainContext: remove %s/%s (not kept)", orEmpty(domain), orEmpty(asset));
}

void DomainContext::queueEvent(QibEvent* e) {
    if (!e) return;
    log(0, "DomainContext: event %s of %s dropped (no context)", orEmpty(e->eventClass), orEmpty(e->domain));
    delete e;
}

void DomainContext::uploadStats(StatsFile* f) {
    log(0, "DomainContext: statistics upload of %d entries dropped (no context)", f ? f->count : 0);
}

void DomainContext::updateRuleSet(RuleSet* r) {
    log(0, "DomainContext: rule set for %s/%s ignored", orEmpty(_domain), orEmpty(_asset));
    delete r;
}

void DomainContext::removeRuleSet(const char* groupClass, const char* groupId) {
    log(0, "DomainContext: remove rule set %s/%s ignored", orEmpty(groupClass), orEmpty(groupId));
}

void DomainContext::ackEvent(const char* guid) {
    log(0, "DomainContext: event ack %s ignored", orEmpty(guid));
}

void DomainContext::ackCiUpdate(const char* guid) {
    log(0, "DomainContext: ci ack %s ignored", orEmpty(guid));
}

void DomainContext::setManaged(bool managed) {
    log(0, "DomainContext: %s/%s managed = %d", orEmpty(_domain), orEmpty(_asset), managed ? 1 : 0);
}
