/*
 * Matches monitored objects against the rules of each domain context and keeps monitors for the
 * matches. The timer event of ManagedObjectManager runs a collection that marks, sweeps and
 * extends the object list, then has each RuleManager bring its monitors up to date. A monitor
 * reads its parameters from a RuleStack, in which earlier rules win. Objects and monitors point at
 * each other through ManagementEntry records, so either side can go first. Locks nest in the order
 * _listLock, context lock, _objectLock, which is why CI updates raised during a collection are
 * held until _objectLock is free.
 */
#include "server/rulesengine.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <unordered_set>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/ci.h"
#include "directory/rules.h"
#include "directory/stats.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "server/alertmgr.h"
#include "server/domctxt.h"
#include "server/qibrane.h"
#include "zem/any.h"
#include "zem/pattern.h"

bool _debug_monitor = false;

#define MDEBUG(...)                              \
    do {                                         \
        if (_debug_monitor) log(0, __VA_ARGS__); \
    } while (0)

namespace {

char* dupText(const char* s) { return s ? strdup(s) : NULL; }

const char* orNull(const char* s) { return s ? s : "(null)"; }

const char* contextName(const DomainContext* c) { return c ? orNull(c->getDisplayName()) : "(null)"; }

// The rules of one class in a context, highest level first. The caller holds the rule lock.
class ClassRules {
public:
    ClassRules(DomainContext* c, const char* cls) : _it(c && cls ? c->createRuleIterator(cls) : NULL) {}
    ~ClassRules() { delete _it; }
    ClassRules(const ClassRules&) = delete;
    ClassRules& operator=(const ClassRules&) = delete;
    Rule* next() { return _it ? _it->next() : NULL; }
    RuleIterator* iterator() { return _it; }

private:
    RuleIterator* _it;
};

// Unequal hashes settle the matter without strcmp; equal ones still need the text, as two ids can
// share a hash. Two null ids match, a null and a non-null id do not.
bool sameId(long long hashA, const char* idA, long long hashB, const char* idB) {
    if (hashA != hashB) return false;
    if (!idA || !idB) return idA == idB;
    return strcmp(idA, idB) == 0;
}

long long idHash(const char* id) { return id ? (long long)makeHash(id) : 0; }

}  // namespace

// ---------------------------------------------------------------- ManagedObject

ManagedObject::ManagedObject() : seen(true), prev(NULL), next(NULL), entries(NULL), significantChange(true) {}

ManagedObject::~ManagedObject() {
    // Each monitor loses its back pointer here, so the next update() finds object NULL and removes
    // the monitor instead of touching a freed object.
    while (entries) {
        ManagementEntry* e = entries;
        entries = e->next;
        if (e->monitor) e->monitor->object = NULL;
        free(e);
    }
}

const char* ManagedObject::getName() const { return "Generic Object"; }

void ManagedObject::setManaged(DomainContext* c, InstanceMonitor* im, Monitor* m, bool managed) {
    if (managed) {
        ManagementEntry* e = (ManagementEntry*)calloc(1, sizeof(ManagementEntry));
        e->context = c;
        e->monitor = m;
        e->instance = im;
        e->next = entries;
        entries = e;
        return;
    }
    // Removal goes by context and instance; m is not compared. Entries of default stacks carry a
    // null instance, so removing one leaves those of instance rules alone.
    for (ManagementEntry** pp = &entries; *pp; pp = &(*pp)->next) {
        ManagementEntry* e = *pp;
        if (e->context == c && e->instance == im) {
            *pp = e->next;
            free(e);
            return;
        }
    }
}

// With im null, any entry of the context counts, which is how pass III learns that some rule
// already took the object. With im given, an object taken by one instance rule is still open to
// another.
bool ManagedObject::isManaged(DomainContext* c, InstanceMonitor* im) const {
    for (ManagementEntry* e = entries; e; e = e->next)
        if (e->context == c && (!im || e->instance == im)) return true;
    return false;
}

// ---------------------------------------------------------------- RuleStack

RuleStack::RuleStack(RuleManager* owner) : _owner(owner), _rules(NULL), _ids(NULL), _count(0), _capacity(0) {}

RuleStack::~RuleStack() {
    // Use counts are given back through the copied ids, not through _rules, because the rules
    // themselves may already be freed when a stack is dropped after a rule change.
    for (int i = 0; i < _count; i++) {
        if (_owner && _ids[i]) _owner->incrementRuleUseCount(_ids[i], -1);
        free(_ids[i]);
    }
    free(_rules);
    free(_ids);
}

Rule* RuleStack::getRule(int i) const { return i >= 0 && i < _count ? _rules[i] : NULL; }

const char* RuleStack::getRuleId(int i) const { return i >= 0 && i < _count ? _ids[i] : NULL; }

void RuleStack::addRule(Rule* r) {
    if (_count == _capacity) {
        int n = _capacity ? _capacity * 2 : 4;
        _rules = (Rule**)realloc(_rules, n * sizeof(Rule*));
        _ids = (char**)realloc(_ids, n * sizeof(char*));
        _capacity = n;
    }
    _rules[_count] = r;
    _ids[_count] = r ? dupText(r->id) : NULL;
    if (_owner && _ids[_count]) _owner->incrementRuleUseCount(_ids[_count], 1);
    _count++;
}

bool RuleStack::contains(Rule* r) const {
    for (int i = 0; i < _count && _rules[i]; i++)
        if (_rules[i] == r) return true;
    return false;
}

// Equality goes by id and position, so a stack rebuilt from reloaded rules equals the old one
// although the pointers differ. [A, B] and [B, A] are different, since the order decides whose
// value wins.
bool RuleStack::operator==(const RuleStack& o) const {
    if (_count != o._count) return false;
    for (int i = 0; i < _count; i++) {
        const char* a = _ids[i];
        const char* b = o._ids[i];
        if (!a || !b) {
            if (a != b) return false;
        } else if (strcmp(a, b) != 0) {
            return false;
        }
    }
    return true;
}

void RuleStack::dump() const {
    for (int i = 0; i < _count; i++)
        log(0, "        Rule[%d] = %s", i, _rules[i] ? orNull(_rules[i]->name) : "(null)");
}

void dumpRuleStack(RuleStack* s) {
    if (!s) {
        log(0, "        <empty rule stack>");
        return;
    }
    s->dump();
}

// The first rule with a value wins. A transparent value does not end the search but is reported
// through passedOver: [transparent, 5] gives 5 with passedOver true, while [5, transparent] gives
// 5 with false, as the search stops before the second rule.
Any* RuleStack::get(const char* name, bool* passedOver) const {
    if (passedOver) *passedOver = false;
    for (int i = 0; i < _count; i++) {
        if (!_rules[i]) continue;
        Any* a = _rules[i]->get(name);
        if (!a) continue;
        if (a->getMtsType() == MTS_RULE_TRANSPARENT) {
            if (passedOver) *passedOver = true;
            continue;
        }
        return a;
    }
    return NULL;
}

bool RuleStack::isSet(const char* name) const {
    const Any* a = get(name);
    return a && a->getMtsType() != MTS_NO_VALUE;
}

// A transparent value met on the way hides whatever lies below it: for [transparent, 5] the result
// is NULL with transparent set, although get() alone would return 5.
const Any* RuleStack::decide(const char* name, bool* transparent) const {
    bool passed = false;
    const Any* a = get(name, &passed);
    *transparent = passed;
    return passed ? NULL : a;
}

// True with out unchanged means that a transparent value was met, so out should hold a usable
// default before the call. False means no value or one of another type; nothing is converted, so
// an ANY_INT32 is refused here. The typed getters below follow the same pattern.
bool RuleStack::getDoubleParam(const char* name, double& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a || a->getType() != ANY_DOUBLE) return false;
    out = a->getDouble();
    return true;
}

bool RuleStack::getStringParam(const char* name, char*& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a || a->getType() != ANY_STRING) return false;
    out = (char*)a->getText();
    return true;
}

bool RuleStack::getBoolParam(const char* name, bool& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a || a->getType() != ANY_BOOL) return false;
    out = a->getBool();
    return true;
}

bool RuleStack::getInt32Param(const char* name, int& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a || a->getType() != ANY_INT32) return false;
    out = a->getInt32();
    return true;
}

bool RuleStack::getInt64Param(const char* name, long long& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a || a->getType() != ANY_INT64) return false;
    out = a->getInt64();
    return true;
}

bool RuleStack::getEnumParam(const char* name, int& out) const {
    bool t;
    const Any* a = decide(name, &t);
    if (t) return true;
    if (!a) return false;
    return a->convertToEnum(out);
}

void RuleStack::attach(Alert* alert) const {
    if (!alert) return;
    std::string v;
    for (int i = 0; i < _count; i++) {
        Rule* r = _rules[i];
        std::string id = r && r->id ? r->id : (_ids[i] ? _ids[i] : "");
        std::string name = r && r->name ? r->name : "";
        // One rule gives at most 79 + 1 + 79 = 159 characters. Twelve such rules with their
        // slashes take 1919 and fit; a thirteenth brings the total to 2079, so the end of its name
        // is cut at 2047.
        if (id.size() > 79) id.resize(79);
        if (name.size() > 79) name.resize(79);
        if (i > 0) v += "/";
        v += id + "," + name;
    }
    if (v.size() > 2047) v.resize(2047);
    alert->addAttribute("rule-set", new Any(v.c_str()), 0);
}

// ---------------------------------------------------------------- Monitor, InstanceMonitor

Monitor::Monitor(RuleManager* rm, ManagedObject* o, RuleStack* s)
    : prev(NULL), next(NULL), ruleManager(rm), object(o), stack(s), instance(NULL) {
    MDEBUG("Monitor (MOM-%s; %s): Created for: %s", rm && rm->manager ? rm->manager->getName() : "",
           rm ? contextName(rm->context) : "(null)", o ? o->getName() : "(null)");
}

Monitor::~Monitor() {
    MDEBUG("Monitor, %p, destroyed", (void*)this);
    delete stack;
}

AlertFactory* Monitor::getAlertFactory() const { return ruleManager ? ruleManager->getAlertFactory() : NULL; }

void Monitor::associateAlert(Alert* a) const {
    if (stack) stack->attach(a);
}

InstanceMonitor::InstanceMonitor(DomainContext* c, Rule* r)
    : context(c),
      next(NULL),
      hash(idHash(r ? r->id : NULL)),
      ruleId(dupText(r ? r->id : NULL)),
      rule(r),
      found(false) {}

InstanceMonitor::~InstanceMonitor() { free(ruleId); }

AlertFactory* InstanceMonitor::getAlertFactory() const { return context ? context->getAlertFactory() : NULL; }

void InstanceMonitor::associateAlert(Alert* a) const {
    if (!a) return;
    char buf[136];
    snprintf(buf, sizeof buf, "%s,%s", ruleId ? ruleId : "", rule && rule->name ? rule->name : "");
    a->addAttribute("rule-set", new Any(buf), 0);
}

// ---------------------------------------------------------------- RuleManager

RuleManager::RuleManager(DomainContext* c, ManagedObjectManager* m)
    : globalRuleStack(NULL),
      monitors(NULL),
      instanceMonitors(NULL),
      context(c),
      manager(m),
      rulesChanged(false),
      caseSensitiveNames(true),
      next(NULL),
      prev(NULL),
      useCounts(NULL) {
    MDEBUG("RuleManager(MOM-%s; %s): Created", m ? m->getName() : "", contextName(c));
}

RuleManager::~RuleManager() {
    // Objects are walked on the manager's thread; their entries change under the object lock.
    if (manager) manager->_objectLock.enter();
    while (monitors) removeMonitor(monitors);
    if (manager) manager->_objectLock.exit();
    while (instanceMonitors) {
        InstanceMonitor* im = instanceMonitors;
        instanceMonitors = im->next;
        delete im;
    }
    delete globalRuleStack;
    globalRuleStack = NULL;
    // The counts go last: the stacks deleted above count themselves down through
    // incrementRuleUseCount(), and doing that on an emptied list would add a new entry with a
    // count of -1.
    while (useCounts) {
        UseCount* u = useCounts;
        useCounts = u->next;
        free(u->ruleId);
        delete u;
    }
}

const char* RuleManager::displayName() const { return contextName(context); }

AlertFactory* RuleManager::getAlertFactory() const { return context ? context->getAlertFactory() : NULL; }

void RuleManager::associateGlobalAlert(Alert* a) const {
    if (globalRuleStack) globalRuleStack->attach(a);
}

// Type 1 compares the whole name and honours caseSensitiveNames; type 3 matches the name against a
// pattern without consulting that flag; MTS_RULE_PHASE3 takes any object. A rule with no instance
// value, or one of another type, matches nothing.
bool RuleManager::isInstanceMatch(const ManagedObject* o, Rule* r) {
    if (!o || !r) return false;
    const Any* inst = r->get("instance");
    if (!inst) return false;
    switch (inst->getMtsType()) {
        case 1: {
            const char* t = inst->getText();
            const char* n = o->getName();
            if (!t || !n) return false;
            return caseSensitiveNames ? strcmp(t, n) == 0 : strcasecmp(t, n) == 0;
        }
        case 3: {
            const char* t = inst->getText();
            const char* n = o->getName();
            return t && n && drel_match(t, n);
        }
        case MTS_RULE_PHASE3:
            return true;
        default:
            return false;
    }
}

bool RuleManager::isInstanceMatch(const ManagedObject* o, RuleStack* s) {
    if (!s) return false;
    for (int i = 0; i < s->size(); i++) {
        Rule* r = s->getRule(i);
        if (!r || !isInstanceMatch(o, r)) return false;
    }
    return true;
}

void RuleManager::notifyRulesChanged() {
    MDEBUG("RuleManager(MOM-%s; %s): Rules Changed", manager ? manager->getName() : "", displayName());
    rulesChanged = true;
}

void RuleManager::notifyDataChanged() {
    MDEBUG("RuleManager(MOM-%s; %s): Data Changed", manager ? manager->getName() : "", displayName());
    update();
    // Cleared after update(), which reads the flag in several steps: to drop monitors, to drop
    // instance monitors and to rebuild the global stack.
    rulesChanged = false;
}

int RuleManager::getRuleUseCount(const char* ruleId) const {
    long long h = idHash(ruleId);
    for (UseCount* u = useCounts; u; u = u->next)
        if (sameId(u->hash, u->ruleId, h, ruleId)) return u->count;
    return 0;
}

// An entry lives while its count is not zero: the first use creates it, and the call that brings
// it to zero unlinks and frees it. Two stacks holding an id give 2; dropping them gives 1, then 0
// and no entry, which getRuleUseCount() also reports as 0.
int RuleManager::incrementRuleUseCount(const char* ruleId, int delta) {
    long long h = idHash(ruleId);
    for (UseCount** pp = &useCounts; *pp; pp = &(*pp)->next) {
        UseCount* u = *pp;
        if (!sameId(u->hash, u->ruleId, h, ruleId)) continue;
        u->count += delta;
        int n = u->count;
        if (n == 0) {
            *pp = u->next;
            free(u->ruleId);
            delete u;
        }
        return n;
    }
    if (delta == 0) return 0;
    useCounts = new UseCount{dupText(ruleId), h, delta, useCounts};
    return delta;
}

// Builds the stack the object would get now and compares the ids in order; no stack on either side
// counts as the same. The trial stack raises use counts while it lives and its delete takes them
// back. No lock is taken here, so the caller must hold the rule lock.
bool RuleManager::isSameMatch(Monitor* m) {
    if (!m) return false;
    RuleStack* fresh = buildRuleStack(m->object);
    bool same;
    if (!fresh && !m->stack)
        same = true;
    else if (!fresh || !m->stack)
        same = false;
    else
        same = *fresh == *m->stack;
    if (m->stack)
        for (int i = 0; i < m->stack->size(); i++) {
            Rule* r = m->stack->getRule(i);
            log(0, "        Rule[%d] = %s", i, r ? orNull(r->name) : "(null)");
        }
    delete fresh;
    return same;
}

// The given rule leads, followed by matching rules after it of the same or a later phase, then by
// later-phase ones that stand before it. With matching rules A (phase 3), B (1), C (2) and D (1)
// in walk order, starting at B gives B, C, D, A; starting at C gives C, A, because D has an
// earlier phase.
RuleStack* RuleManager::buildRuleStack(Rule* rule, RuleIterator*, ManagedObject* o) {
    RuleStack* s = new RuleStack(this);
    s->addRule(rule);
    int phase = rule->getPhase();
    // First pass: the rules after this one, starting with the very next rule. A fresh walk up to
    // the rule keeps that independent of how a sub-iterator is positioned.
    {
        ClassRules all(context, manager->getName());
        Rule* r;
        while ((r = all.next()) != NULL && r != rule) {
        }
        if (r == rule)
            while ((r = all.next()) != NULL)
                if (!r->isGlobalRule() && r->getPhase() >= phase && isInstanceMatch(o, r)) s->addRule(r);
    }
    {
        ClassRules all(context, manager->getName());
        Rule* r;
        while ((r = all.next()) != NULL)
            if (!r->isGlobalRule() && r->getPhase() > phase && !s->contains(r) && isInstanceMatch(o, r))
                s->addRule(r);
    }
    return s;
}

// Three walks order the stack by phase and, within a phase, by the iterator's order. NULL instead
// of an empty stack means that nothing matched, and update() then leaves the object without a
// monitor. Rules of phases 1 and 2 can turn up here when update() got no monitor for them.
RuleStack* RuleManager::buildRuleStack(ManagedObject* o) {
    RuleStack* s = NULL;
    for (int phase = 1; phase <= 3; phase++) {
        ClassRules all(context, manager->getName());
        Rule* r;
        while ((r = all.next()) != NULL) {
            if (r->getPhase() != phase || r->isGlobalRule() || !isInstanceMatch(o, r)) continue;
            if (!s) s = new RuleStack(this);
            s->addRule(r);
        }
    }
    return s;
}

RuleStack* RuleManager::buildGlobalRuleStack() {
    const char* cls = manager->globalRuleClass();
    if (!cls) return NULL;
    RuleStack* s = NULL;
    ClassRules all(context, cls);
    Rule* r;
    while ((r = all.next()) != NULL) {
        if (!r->isGlobalRule()) continue;
        if (!s) s = new RuleStack(this);
        s->addRule(r);
    }
    return s;
}

InstanceMonitor* RuleManager::findOrCreateInstance(Rule* r) {
    long long h = idHash(r->id);
    for (InstanceMonitor* im = instanceMonitors; im; im = im->next)
        if (sameId(im->hash, im->ruleId, h, r->id)) {
            // The same id may by now belong to a Rule at another address, so the pointer is
            // refreshed on each hit.
            im->rule = r;
            return im;
        }
    InstanceMonitor* im = createInstanceMonitor(context, r);
    if (!im) return NULL;
    im->next = instanceMonitors;
    instanceMonitors = im;
    MDEBUG("instance, %s, created", orNull(r->id));
    return im;
}

// The object's entry is dropped before the delete; if it stayed, ~ManagedObject would later write
// through a freed monitor. A null object means that the object went first and freed its entries
// itself.
void RuleManager::removeMonitor(Monitor* m) {
    if (m->prev)
        m->prev->next = m->next;
    else
        monitors = m->next;
    if (m->next) m->next->prev = m->prev;
    m->prev = m->next = NULL;
    if (m->object) m->object->setManaged(context, m->instance, m, false);
    delete m;
}

// The caller must have taken im off the instanceMonitors list already, as nothing here unlinks it.
void RuleManager::deleteInstanceMonitor(InstanceMonitor* im) {
    // A monitor never keeps an instance monitor that is gone.
    for (Monitor* m = monitors; m;) {
        Monitor* n = m->next;
        if (m->instance == im) removeMonitor(m);
        m = n;
    }
    delete im;
}

bool RuleManager::heldRulesPresent() {
    // A held pointer may refer to a freed rule, so it is looked up among the context's present
    // rules before anything is read through it. The id comparison then catches a new rule that was
    // given the address of a freed one.
    std::unordered_set<const Rule*> present;
    for (RuleSet* s = context->ruleSets; s; s = s->next)
        for (Rule* r = s->rules; r; r = r->next) present.insert(r);
    auto held = [&](const Rule* r, const char* id) {
        return r && present.count(r) && r->id && id && strcmp(r->id, id) == 0;
    };
    auto stackHeld = [&](const RuleStack* s) {
        if (!s) return true;
        for (int i = 0; i < s->size(); i++)
            if (s->getRule(i) && !held(s->getRule(i), s->getRuleId(i))) return false;
        return true;
    };
    for (Monitor* m = monitors; m; m = m->next)
        if (!stackHeld(m->stack)) return false;
    for (InstanceMonitor* im = instanceMonitors; im; im = im->next)
        if (im->rule && !held(im->rule, im->ruleId)) return false;
    return stackHeld(globalRuleStack);
}

void RuleManager::update() {
    if (!context || !manager) return;
    const char* mom = manager->getName();
    // Held to the end, because the steps below read raw Rule pointers. _objectLock is taken inside
    // this lock, so code that holds _objectLock must not wait for the context lock.
    context->lock();

    // A rule change that is not announced yet has already freed the rules some stacks hold.
    if (!rulesChanged && !heldRulesPresent()) rulesChanged = true;

    // 1. Existing monitors.
    for (Monitor* m = monitors; m;) {
        Monitor* n = m->next;
        if (!m->object) {
            MDEBUG("Rule abandoned by object delete.  Will be removed.");
            removeMonitor(m);
        } else if (rulesChanged) {
            removeMonitor(m);
        } else if (m->object->significantChange) {
            // An object without a significant change keeps its monitor untested. A changed one
            // keeps it while each rule of the stack still matches; a single null or failing rule
            // removes the monitor, and the passes below can then build a new one.
            bool invalid = !m->stack;
            for (int i = 0; !invalid && i < m->stack->size(); i++) {
                Rule* r = m->stack->getRule(i);
                if (!r || !isInstanceMatch(m->object, r)) invalid = true;
            }
            if (invalid) {
                MDEBUG("Rules no longer apply or rule set is invalid .  Monitor will be removed");
                removeMonitor(m);
            }
        }
        m = n;
    }

    // 2. Instance monitors.
    MDEBUG("Setting all instance monitors unfound");
    // After a rule change the instance monitors all go; step 1 has removed every monitor by then,
    // so none refers to them. Otherwise found is cleared here and set again in step 3 for rules
    // still in the class, and step 5 drops the monitors left unset.
    if (rulesChanged) {
        while (instanceMonitors) {
            InstanceMonitor* im = instanceMonitors;
            instanceMonitors = im->next;
            MDEBUG("instance, destroyed due to rule change");
            deleteInstanceMonitor(im);
        }
    } else {
        for (InstanceMonitor* im = instanceMonitors; im; im = im->next) im->found = false;
    }

    // 3. Passes I and II: instance rules.
    MDEBUG("Iterating phase 1 and 2 rules");
    {
        ClassRules all(context, mom);
        Rule* rule;
        while ((rule = all.next()) != NULL) {
            int phase = rule->getPhase();
            if (phase != 1 && phase != 2) continue;
            InstanceMonitor* im = findOrCreateInstance(rule);
            if (!im) continue;
            im->found = true;
            MDEBUG("Testing instance monitor for rule: %s", orNull(rule->id));
            manager->_objectLock.enter();
            for (ManagedObject* o = manager->_objects; o; o = o->next) {
                // The test is per instance rule, so an object that matches two such rules can get
                // two monitors, one for each.
                if (o->isManaged(context, im)) {
                    MDEBUG("    mo = %s, is already managed", o->getName());
                    continue;
                }
                if (!isInstanceMatch(o, rule)) continue;
                MDEBUG("    mo = %s, matches this instance", o->getName());
                RuleStack* s = buildRuleStack(rule, all.iterator(), o);
                if (_debug_monitor) {
                    log(0, "        Rule stack is:");
                    dumpRuleStack(s);
                }
                Monitor* m = createMonitor(context, o, s);
                // Without a monitor the stack has no owner; deleting it also takes back its use
                // counts before step 5 reads them.
                if (!m) {
                    delete s;
                    continue;
                }
                m->instance = im;
                m->prev = NULL;
                m->next = monitors;
                if (monitors) monitors->prev = m;
                monitors = m;
                o->setManaged(context, im, m, true);
            }
            manager->_objectLock.exit();
        }
    }

    // 4. Pass III: default stacks for objects no instance rule took.
    MDEBUG("Starting pass III");
    manager->_objectLock.enter();
    for (ManagedObject* o = manager->_objects; o; o = o->next) {
        if (o->isManaged(context, NULL)) continue;
        MDEBUG("mo = %s, still not managed.  Building defaults", o->getName());
        RuleStack* s = buildRuleStack(o);
        if (!s) continue;
        if (_debug_monitor) {
            log(0, "    default rule stack is:");
            dumpRuleStack(s);
        }
        Monitor* m = createMonitor(context, o, s);
        if (!m) {
            delete s;
            continue;
        }
        m->instance = NULL;
        m->prev = NULL;
        m->next = monitors;
        if (monitors) monitors->prev = m;
        monitors = m;
        // Recorded with a null instance, so that the next run finds the object managed and builds
        // no second default monitor.
        o->setManaged(context, NULL, m, true);
    }
    manager->_objectLock.exit();

    // 5. Instance monitors learn their use counts; unfound ones go.
    for (InstanceMonitor** pp = &instanceMonitors; *pp;) {
        InstanceMonitor* im = *pp;
        if (!im->found) {
            *pp = im->next;
            MDEBUG("instance, %s, destroyed", orNull(im->ruleId));
            deleteInstanceMonitor(im);
            continue;
        }
        // Read after both passes, when the stacks of this run exist. The count covers this
        // manager's stacks that hold the id, wherever it stands in them: a rule that heads two
        // stacks and stands lower in a third gives n = 3.
        int n = getRuleUseCount(im->ruleId);
        MDEBUG("instance, %s, will update: n = %d", orNull(im->ruleId), n);
        im->update(n);
        pp = &im->next;
    }

    // 6. Global rules.
    if (rulesChanged && hasGlobalRules()) {
        delete globalRuleStack;
        globalRuleStack = buildGlobalRuleStack();
    }

    // 7. States.
    MDEBUG("Calling update global states");
    updateGlobalStates();
    MDEBUG("Calling update states");
    for (Monitor* m = monitors; m; m = m->next) m->updateStates();

    context->unlock();
}

// ---------------------------------------------------------------- ManagedObjectIterator

ManagedObjectIterator::ManagedObjectIterator(ManagedObjectManager* m) : _manager(m), _next(NULL) {
    // The lock lasts as long as the iterator, so a caller that forgets releaseIterator() holds up
    // the next collection. The objects handed out may be deleted by a collection once the iterator
    // is released.
    _manager->_objectLock.enter();
    _next = _manager->_objects;
}

ManagedObjectIterator::~ManagedObjectIterator() { _manager->_objectLock.exit(); }

ManagedObject* ManagedObjectIterator::next() {
    ManagedObject* o = _next;
    if (o) _next = o->next;
    return o;
}

// ---------------------------------------------------------------- ManagedObjectManager

ManagedObjectManager::ManagedObjectManager(const char* name)
    : _ruleManagers(NULL),
      _period(30000),
      _timer(NULL),
      _name(dupText(name ? name : "")),
      _statistics(false),
      _collectionRequested(false),
      _objects(NULL),
      _collections(0),
      _collectingThread((pthread_t)0),
      _collecting(false) {
    _timer = new TimerEvent(this);
    MDEBUG("MOM-%s created", _name);
}

ManagedObjectManager::~ManagedObjectManager() {
    delete _timer;
    _timer = NULL;
    _listLock.enter();
    // The list is detached under its lock and deleted outside it. Rule managers go before the
    // objects, because their destructors take _objectLock and unhook monitors from objects that
    // still exist.
    RuleManager* rms = _ruleManagers;
    _ruleManagers = NULL;
    _listLock.exit();
    while (rms) {
        RuleManager* rm = rms;
        rms = rm->next;
        delete rm;
    }
    _objectLock.enter();
    ManagedObject* objs = _objects;
    _objects = NULL;
    std::vector<ManagedObject*> added;
    added.swap(_added);
    _objectLock.exit();
    while (objs) {
        ManagedObject* o = objs;
        objs = o->next;
        delete o;
    }
    // Objects given to addObject() but not merged by a collection yet are not in _objects, so the
    // loop above missed them.
    for (ManagedObject* o : added) delete o;
    for (CiUpdate* u : _heldCiUpdates) delete u;
    free(_name);
}

void ManagedObjectManager::setCollectionPeriod(int ms) { _period = ms; }

void ManagedObjectManager::notifyNewDomainContext(DomainContext* c) {
    MDEBUG("MOM-%s: notified of new context: %s", _name, contextName(c));
    RuleManager* rm = createRuleManager(c, this);
    if (!rm) return;
    _listLock.enter();
    rm->prev = NULL;
    rm->next = _ruleManagers;
    if (_ruleManagers) _ruleManagers->prev = rm;
    _ruleManagers = rm;
    _listLock.exit();
    _latch.lock();
    bool requested = _collectionRequested;
    _latch.unlock();
    // A pending request has its own early timer setting, which set() with the full period would
    // push back.
    if (!requested) _timer->set(qibScaledMs(_period));
}

void ManagedObjectManager::notifyRemovedDomainContext(DomainContext* c) {
    MDEBUG("MOM-%s: notified of removed context: %s", _name, contextName(c));
    // A collection's updates run under the list lock, so once unlinked no update uses it.
    _listLock.enter();
    RuleManager* rm = _ruleManagers;
    while (rm && rm->context != c) rm = rm->next;
    if (rm) {
        if (rm->prev)
            rm->prev->next = rm->next;
        else
            _ruleManagers = rm->next;
        if (rm->next) rm->next->prev = rm->prev;
    }
    _listLock.exit();
    delete rm;
}

void ManagedObjectManager::notifyRulesChanged(DomainContext* c) {
    _listLock.enter();
    for (RuleManager* rm = _ruleManagers; rm; rm = rm->next)
        if (rm->context == c) rm->notifyRulesChanged();
    _listLock.exit();
}

RuleManager* ManagedObjectManager::findRuleManager(DomainContext* c) {
    _listLock.enter();
    RuleManager* rm = _ruleManagers;
    while (rm && rm->context != c) rm = rm->next;
    _listLock.exit();
    return rm;
}

void ManagedObjectManager::dispatchCiUpdate(CiUpdate* u) {
    if (!u) return;
    // The collecting thread holds _objectLock, while sendCiUpdate() needs _listLock, which
    // handleEvent() takes before _objectLock when it runs the updates. Holding the update back
    // keeps that order; handleEvent() sends it once _objectLock is released.
    if (_collecting && pthread_equal(_collectingThread, pthread_self())) {
        _heldCiUpdates.push_back(u);
        return;
    }
    sendCiUpdate(u);
}

void ManagedObjectManager::sendCiUpdate(CiUpdate* u) {
    // Alert managers outlive their contexts, so the snapshot stays usable after the list lock.
    std::vector<QibraneAlertManager*> targets;
    _listLock.enter();
    for (RuleManager* rm = _ruleManagers; rm; rm = rm->next)
        if (rm->context && rm->context->getAlertManager()) targets.push_back(rm->context->getAlertManager());
    _listLock.exit();
    if (targets.empty()) {
        delete u;
        return;
    }
    // Every target gets an object of its own: with three targets, two get copies and the last gets
    // u itself, so nothing is left to delete here.
    for (size_t i = 0; i + 1 < targets.size(); i++) targets[i]->queueCiUpdate(new CiUpdate(*u));
    targets.back()->queueCiUpdate(u);
}

void ManagedObjectManager::updateData() {
    _latch.lock();
    // The wait goes by the count, which handleEvent() raises before its broadcast, so a wake-up
    // without a finished collection just waits on. A call from inside handleEvent() would wait for
    // itself. On return the data is collected, but the rule managers may not have updated yet.
    unsigned long target = _collections + 1;
    _collectionRequested = true;
    _timer->reset(0);
    while (_collections < target) _latch.wait();
    _latch.unlock();
}

void ManagedObjectManager::collectDataLater() {
    _latch.lock();
    // The flag goes up before the timer is reset, since an event that finds it down may do no more
    // than re-arm itself for a whole period.
    _collectionRequested = true;
    _latch.unlock();
    _timer->reset(2);
}

void ManagedObjectManager::addObject(ManagedObject* o) {
    // Takes no lock and links nothing: handleEvent() merges _added after collectData() and holds
    // _objectLock across both. The manager owns o from here on. Duplicates are not checked, so an
    // object must be added once.
    if (o) _added.push_back(o);
}

ManagedObjectIterator* ManagedObjectManager::createIterator() { return new ManagedObjectIterator(this); }

void ManagedObjectManager::releaseIterator(ManagedObjectIterator* it) { delete it; }

void ManagedObjectManager::collectData(StatEntry*) { gatherObjects(); }

void ManagedObjectManager::handleEvent(Event*) {
    _latch.lock();
    bool run = _collectionRequested || _statistics || _customer_debug;
    _latch.unlock();
    if (!run) {
        _timer->set(qibScaledMs(_period));
        return;
    }

    _objectLock.enter();
    MDEBUG("MOM-%s: collecting data", _name);
    // First half of a mark and sweep: objects that collectData() does not mark as seen again are
    // deleted below. New objects start with seen true and wait in _added, outside this walk.
    for (ManagedObject* o = _objects; o; o = o->next) o->seen = false;
    _collectingThread = pthread_self();
    _collecting = true;
    if (_statistics) {
        StatEntry* entry = new StatEntry();
        entry->time = time(0);
        collectData(entry);
        Qibrane::instance()->recordStat(entry);
    } else {
        collectData(NULL);
    }
    _collecting = false;
    for (ManagedObject* o = _objects; o;) {
        ManagedObject* n = o->next;
        if (!o->seen) {
            MDEBUG("MOM-%s: object deleted (not found): %s", _name, o->getName());
            if (o->prev)
                o->prev->next = o->next;
            else
                _objects = o->next;
            if (o->next) o->next->prev = o->prev;
            // The destructor clears the object pointer in the monitors that watched it, and the
            // updates started further down remove them.
            delete o;
        }
        o = n;
    }
    // Prepending from the back keeps the order of arrival: [A, B, C] added to a list holding X
    // gives A, B, C, X.
    for (size_t i = _added.size(); i-- > 0;) {
        ManagedObject* o = _added[i];
        MDEBUG("MOM-%s: object added: %s", _name, o->getName());
        o->prev = NULL;
        o->next = _objects;
        if (_objects) _objects->prev = o;
        _objects = o;
    }
    _added.clear();
    std::vector<CiUpdate*> held;
    held.swap(_heldCiUpdates);
    _objectLock.exit();

    for (CiUpdate* u : held) sendCiUpdate(u);

    _latch.lock();
    // Callers of updateData() are released here, before the rule managers are told. Clearing the
    // flag at this point lets a request made during the updates below show up in the last check.
    _collectionRequested = false;
    _collections++;
    _latch.broadcast();
    _latch.unlock();

    MDEBUG("MOM-%s: Notifying rule managers", _name);
    _listLock.enter();
    // The list lock stays held across the updates, so notifyRemovedDomainContext() cannot unlink
    // and delete a rule manager while it is in use here.
    for (RuleManager* rm = _ruleManagers; rm; rm = rm->next) rm->notifyDataChanged();
    _listLock.exit();

    // An update may have asked for another collection (an endpoint made, for one); re-arming with
    // the period would push that back by a whole period.
    _latch.lock();
    bool again = _collectionRequested;
    _latch.unlock();
    _timer->set(again ? 2 : qibScaledMs(_period));
}
