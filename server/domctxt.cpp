/*
 * Keeps the process-wide list of domain contexts and the rule sets each one holds, and passes
 * events, acknowledgements and requests on to each context's alert manager. A lookup walks the
 * list under _domainContextBlock and may add a missing context. Callers that run beside remove()
 * take a hold with the lookup and give it back with release(). Rule sets have a lock of their own,
 * ruleLock. RuleIterator walks them without locking, so its caller must hold that lock from
 * creating the iterator to the last step.
 */
#include "server/domctxt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "directory/asset.h"
#include "directory/qibevent.h"
#include "directory/resolve.h"
#include "directory/rules.h"
#include "directory/stats.h"
#include "runtime/log.h"
#include "server/alertmgr.h"
#include "server/qibrane.h"

// The arguments are evaluated only while the flag is set, so they must not do work the code
// depends on. The do/while makes the macro one statement, usable after an unbraced if.
#define MONLOG(...)                              \
    do {                                         \
        if (_debug_monitor) log(0, __VA_ARGS__); \
    } while (0)

DomainContext* DomainContext::_head = nullptr;
// Never destroyed: threads may still route events while the process exits.
CriticalBlock& DomainContext::_domainContextBlock = *new CriticalBlock();
QibEventWatcher* DomainContext::_watcher = nullptr;

namespace {

// Two NULLs count as equal. The lookups rely on it: a NULL asset matches the server's own context
// and no other.
bool same(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

const char* shown(const char* s) { return s ? s : "(null)"; }

// p points at the link that leads to the current set, so the first set is removed in the same way
// as a later one. After a removal p stays put, because the link already leads to the next
// candidate. The caller holds the rule lock.
void deleteSets(RuleSet*& list, const char* groupClass, const char* groupId) {
    for (RuleSet** p = &list; *p;) {
        RuleSet* s = *p;
        if (same(s->groupCls, groupClass) && same(s->groupId, groupId)) {
            *p = s->next;
            s->next = nullptr;
            delete s;
        } else {
            p = &s->next;
        }
    }
}

}  // namespace

DomainContext::DomainContext(const char* d, const char* a)
    : alertManager(nullptr),
      alertFactory(nullptr),
      domain(strdup(d)),
      asset(a ? strdup(a) : nullptr),
      displayName(nullptr),
      managed(false),
      holds(0),
      removed(false),
      next(nullptr),
      ruleSets(nullptr) {
    // The 4 covers two brackets, the slash and the closing NUL; 6 is the length of "SERVER". For
    // domain "lab" without an asset that is 3 + 6 + 4 = 13 bytes, and "[lab/SERVER]" takes 12 plus
    // the NUL.
    size_t n = strlen(d) + (a ? strlen(a) : 6) + 4;
    displayName = (char*)malloc(n);
    snprintf(displayName, n, "[%s/%s]", d, a ? a : "SERVER");
    // The manager copies the names it needs: it outlives this context.
    alertManager = new QibraneAlertManager(this);
    alertFactory = alertManager->getAlertFactory();
}

// Does not unlink the context: it must be out of the list by now, as remove() sees to before the
// last release() deletes it.
DomainContext::~DomainContext() {
    MONLOG("Destroying domain context: %s", displayName);
    while (ruleSets) {
        RuleSet* s = ruleSets;
        ruleSets = s->next;
        s->next = nullptr;
        delete s;
    }
    free(domain);
    free(asset);
    free(displayName);
}

DomainContext* DomainContext::locate(const char* d, const char* a) {
    for (DomainContext* c = _head; c; c = c->next)
        if (same(c->domain, d) && same(c->asset, a)) return c;
    DomainContext* c = new DomainContext(d, a);
    c->next = _head;
    _head = c;
    MONLOG("New domain context: %s", c->displayName);
    // Announced only once the context is linked and complete. The server's own context is not
    // announced.
    if (c->asset) Qibrane::instance()->notifyNewDomainContext(c);
    return c;
}

DomainContext* DomainContext::findOrCreate(const char* d, const char* a) {
    MONLOG("DomainContext::findOrCreate(%s, %s)", shown(d), shown(a));
    // A context is always of a domain: none is made for an event or request that names none.
    if (!d) return nullptr;
    CriticalSection cs(_domainContextBlock);
    return locate(d, a);
}

// Lookup and count share one locked section. With a gap between them, remove() could delete the
// context before the hold counted.
DomainContext* DomainContext::hold(const char* d, const char* a) {
    MONLOG("DomainContext::hold(%s, %s)", shown(d), shown(a));
    if (!d) return nullptr;
    CriticalSection cs(_domainContextBlock);
    DomainContext* c = locate(d, a);
    c->holds++;
    return c;
}

DomainContext* DomainContext::find(const char* d, bool anyAsset) {
    MONLOG("DomainContext::find(%s)", shown(d));
    if (!d) return nullptr;
    CriticalSection cs(_domainContextBlock);
    for (DomainContext* c = _head; c; c = c->next)
        if (same(c->domain, d) && (anyAsset || !c->asset)) return c;
    return nullptr;
}

DomainContext* DomainContext::findHeld(const char* d, bool anyAsset) {
    if (!d) return nullptr;
    CriticalSection cs(_domainContextBlock);
    for (DomainContext* c = _head; c; c = c->next)
        if (same(c->domain, d) && (anyAsset || !c->asset)) {
            c->holds++;
            return c;
        }
    return nullptr;
}

// A removed context is out of the list, so no lookup can add a hold and a count of 0 is final.
// With one worker holding, remove() raises the count to 2 and its own release() leaves 1; the
// worker's release() reaches 0 and deletes. The deletion waits until the block is left, so the
// rule sets are freed without the list lock.
void DomainContext::release() {
    bool last;
    {
        CriticalSection cs(_domainContextBlock);
        last = --holds == 0 && removed;
    }
    if (last) delete this;
}

// Does nothing when no context matches. The announcement runs after the list lock is given back,
// unlike the one for a new context.
void DomainContext::remove(const char* d, const char* a) {
    DomainContext* found = nullptr;
    {
        CriticalSection cs(_domainContextBlock);
        for (DomainContext** p = &_head; *p; p = &(*p)->next) {
            if (same((*p)->domain, d) && same((*p)->asset, a)) {
                found = *p;
                *p = found->next;
                found->next = nullptr;
                break;
            }
        }
        if (!found) return;
        MONLOG("removing domain context: %s, %s", shown(d), shown(a));
        // Workers that looked it up may still be using it: the last hold deletes it. This one
        // keeps it alive through the announcement.
        found->removed = true;
        found->holds++;
    }
    // Matches locate(): only contexts with an asset were announced as new.
    if (found->asset) Qibrane::instance()->notifyRemovedDomainContext(found);
    found->release();
}

void DomainContext::queueEvent(QibEvent* e) { queueEvent(e, nullptr, 0); }

// Takes e in every case. An event with an asset goes to that asset's context, one without to all
// agent-side contexts of its domain. One that names no domain finds no taker and is logged and
// deleted, though the watcher has seen it by then.
void DomainContext::queueEvent(QibEvent* e, const char* origin, size_t bytes) {
    if (!e) return;
    CriticalSection cs(_domainContextBlock);
    if (_watcher) _watcher->eventQueued(e);
    std::vector<DomainContext*> takers;
    for (DomainContext* c = _head; c; c = c->next) {
        // The server's own contexts never take events here.
        if (!c->asset || !e->domain || !same(c->domain, e->domain)) continue;
        if (e->asset && !same(e->asset, c->asset)) continue;
        takers.push_back(c);
    }
    // Also protects takers.back() below, which needs at least one entry.
    if (takers.empty()) {
        log(0, "Warning: 2 no domain context to dispatch event (domain = %s)", shown(e->domain));
        delete e;
        return;
    }
    // Each taker gets an event of its own: with three takers, the first two get copies and the
    // last gets e itself. The original goes last because it must still be ours while the copies
    // are made from it.
    for (size_t i = 0; i + 1 < takers.size(); i++)
        takers[i]->alertManager->queueEvent(new QibEvent(*e), origin, bytes);
    takers.back()->alertManager->queueEvent(e, origin, bytes);
}

void DomainContext::uploadStats(StatsFile* f) {
    if (!f) return;
    // The list lock is held for the whole round, so no context can be unlinked between two
    // uploads.
    CriticalSection cs(_domainContextBlock);
    for (DomainContext* c = _head; c; c = c->next)
        if (c->asset) c->alertManager->uploadStats(c->domain, c->asset, f);
}

void DomainContext::setEventWatcher(QibEventWatcher* w) { _watcher = w; }

void DomainContext::setManaged(bool m) {
    managed = m;
    MONLOG("%s: managed = %d", displayName, m ? 1 : 0);
}

bool DomainContext::hasRuleFor(const char*) { return false; }

// r must not be in the list already: the old set of its group is deleted before r is linked.
void DomainContext::updateRuleSet(RuleSet* r) {
    if (!r) return;
    if (_debug_monitor) {
        log(0, "%s: updateRuleSet():", displayName);
        r->dump();
    }
    {
        CriticalSection cs(ruleLock);
        deleteSets(ruleSets, r->groupCls, r->groupId);
        // Passes sets of higher or equal level. With levels 30, 20, 10 stored, a new 20 goes
        // between the old 20 and the 10. A replacement therefore lands behind its equals, whatever
        // place the old set had.
        RuleSet** p = &ruleSets;
        while (*p && (*p)->level >= r->level) p = &(*p)->next;
        r->next = *p;
        *p = r;
    }
    // Announced after the rule lock is released, when the new list is complete.
    Qibrane::instance()->notifyRulesChanged(this);
}

void DomainContext::removeRuleSet(const char* groupClass, const char* groupId) {
    {
        CriticalSection cs(ruleLock);
        deleteSets(ruleSets, groupClass, groupId);
    }
    MONLOG("%s: rules removed", displayName);
    Qibrane::instance()->notifyRulesChanged(this);
}

void DomainContext::_removeRuleSet(const char* groupClass, const char* groupId) {
    deleteSets(ruleSets, groupClass, groupId);
}

RuleIterator* DomainContext::createRuleIterator(const char* ruleClass) {
    return new RuleIterator(this, ruleClass);
}

int DomainContext::getSecurityObject(int kind, const char* name, const char* user, SecurityObject** out) {
    // Agent-side contexts ask through their alert manager, and so does a server's own context
    // while there is no asset mapper.
    if (asset || !assetMapper) return alertManager->getSecurityObject(kind, name, user, out);
    // A server answers for its own domain from its own store, as the asset it maps itself to.
    Asset* self = assetMapper->getAsset("DrelServer");
    int rc = Qibrane::instance()->getLocalSecurityObject(self, kind, name, user, out);
    delete self;
    return rc;
}

int DomainContext::validateCert(LpcValidate* v) { return alertManager->validateCert(v); }

void DomainContext::ackEvent(const char* guid) { alertManager->ackEvent(guid); }

void DomainContext::ackCiUpdate(const char* guid) { alertManager->ackCiUpdate(guid); }

// ---------------------------------------------------------------- RuleIterator

RuleIterator::RuleIterator(DomainContext* c, const char* cls)
    : currentSet(c ? c->ruleSets : nullptr),
      currentRule(currentSet ? currentSet->rules : nullptr),
      context(c),
      ruleClass(cls ? strdup(cls) : nullptr),
      subIterator(false),
      fresh(true) {}

RuleIterator::~RuleIterator() { free(ruleClass); }

// Callers make sure currentSet is not NULL. A fresh iterator tests currentRule itself, a used one
// starts at the rule after it. Take sets {r1 of class X, r2 of class Y}, {} and {r3 of class X}:
// next() for X gives r1, passes r2 and the empty set, gives r3, then NULL.
Rule* RuleIterator::step(bool matchClass) {
    Rule* cand;
    if (fresh) {
        cand = currentRule;
    } else {
        if (!currentRule) return nullptr;
        cand = currentRule->next;
    }
    fresh = false;
    RuleSet* s = currentSet;
    for (;;) {
        while (!cand) {
            s = s->next;
            if (!s) {
                // Clearing the rule makes the end lasting: later calls return NULL at once.
                currentRule = nullptr;
                return nullptr;
            }
            cand = s->rules;
        }
        if (!matchClass || same(cand->ruleClass, ruleClass)) {
            // The position is stored only on a hit; rules passed over leave it unchanged.
            currentSet = s;
            currentRule = cand;
            return cand;
        }
        cand = cand->next;
    }
}

Rule* RuleIterator::next() {
    if (!currentSet) return currentRule;
    return step(true);
}

Rule* RuleIterator::advance() {
    if (!currentSet) return nullptr;
    return step(false);
}

// Leaves this iterator where it is. The new one has its own copy of the class name and is built
// without a context so that the constructor does not place it at the first set; its position is
// filled in here.
RuleIterator* RuleIterator::createSubIterator() {
    RuleIterator* it = new RuleIterator(nullptr, ruleClass);
    it->context = context;
    it->subIterator = true;
    RuleSet* s = currentSet;
    Rule* r = currentRule ? currentRule->next : nullptr;
    // Moves past the end of the set and past empty sets, so the new iterator starts on a real rule
    // or at the end.
    while (s && !r) {
        s = s->next;
        r = s ? s->rules : nullptr;
    }
    it->currentSet = s;
    it->currentRule = r;
    // Its first next() looks at that rule itself, so the walk continues right after ours.
    it->fresh = r != nullptr;
    return it;
}
