// The daemon's state for one domain seen from one side: a server's own context (no asset) is the
// domain's alert board; an agent-side context (domain and asset) keeps the rule sets its domain server
// pushed and the agent's outbox to that server. Both own an alert manager that outlives them.
#ifndef QIB_SERVER_DOMCTXT_H
#define QIB_SERVER_DOMCTXT_H

#include "runtime/sem.h"

class AlertFactory;
class LpcValidate;
class QibEvent;
class QibraneAlertManager;
class Rule;
class RuleSet;
class SecurityObject;
class StatsFile;

// Debug lines of the domain contexts and the rules engine are written only while it is set; nothing
// in the system sets it (modules and debuggers may).
extern bool _debug_monitor;

// Sees every event that DomainContext::queueEvent routes (before it is handed on).
class QibEventWatcher {
public:
    virtual ~QibEventWatcher() {}
    virtual void eventQueued(QibEvent* e) = 0;
};

class RuleIterator;

class DomainContext {
public:
    // The context of (domain, asset); asset NULL is the server's own context. Made at the head of the
    // list when absent (a new agent-side context is announced to the managed-object managers before
    // the list lock is released). NULL for a NULL domain.
    static DomainContext* findOrCreate(const char* domain, const char* asset);
    // The newest context of the domain: with anyAsset any context, otherwise only the server's own.
    static DomainContext* find(const char* domain, bool anyAsset);
    // findOrCreate with a hold taken under the list lock: the context stays allocated, even when it
    // is removed meanwhile, until the caller's release(). For callers that use it after the look-up
    // while others may remove it (request workers).
    static DomainContext* hold(const char* domain, const char* asset);
    // find with a hold, as hold does.
    static DomainContext* findHeld(const char* domain, bool anyAsset);
    // Gives a hold back; the last one of a removed context deletes it. Hold no rule, object or
    // manager list lock here: it takes the context list lock.
    void release();
    // Unlinks the context of exactly (domain, asset) and deletes it once nobody holds it; its alert
    // manager lives on.
    static void remove(const char* domain, const char* asset);
    // Routes an event raised in this process (taken) to the agent-side contexts of its domain.
    static void queueEvent(QibEvent* e);
    // The same for an event a helper process sent: origin names the helper, bytes its encoded size,
    // which count against the helper's share of each outbox.
    static void queueEvent(QibEvent* e, const char* origin, size_t bytes);
    // Sends the statistics file (the caller keeps it) through every agent-side context.
    static void uploadStats(StatsFile* f);
    // NULL removes the watcher.
    static void setEventWatcher(QibEventWatcher* w);

    void setManaged(bool managed);
    bool hasRuleFor(const char* ruleClass);
    ~DomainContext();

    // Takes r; replaces a stored set of the same group and keeps the sets in descending level.
    void updateRuleSet(RuleSet* r);
    // Deletes the sets of that group, then announces rules changed (also when none was stored).
    void removeRuleSet(const char* groupClass, const char* groupId);
    // The same deletion for a caller that holds the rule lock; announces nothing.
    void _removeRuleSet(const char* groupClass, const char* groupId);
    // A new iterator over the rules of that class (the caller deletes it; hold the rule lock).
    RuleIterator* createRuleIterator(const char* ruleClass);
    void lock() { ruleLock.enter(); }
    void unlock() { ruleLock.exit(); }

    int getSecurityObject(int kind, const char* name, const char* user, SecurityObject** out);
    // 0 when the domain server was asked (it answers and frees v later), 11 without a server (v stays
    // the caller's).
    int validateCert(LpcValidate* v);
    void ackEvent(const char* guid);
    void ackCiUpdate(const char* guid);

    QibraneAlertManager* getAlertManager() const { return alertManager; }
    AlertFactory* getAlertFactory() const { return alertFactory; }
    const char* getDomain() const { return domain; }
    const char* getAsset() const { return asset; }
    const char* getDisplayName() const { return displayName; }
    bool isManaged() const { return managed; }

    DomainContext(const DomainContext&) = delete;
    DomainContext& operator=(const DomainContext&) = delete;

    // Both outlive the context: alerts made by the factory keep reporting to the manager.
    QibraneAlertManager* alertManager;
    AlertFactory* alertFactory;
    char* domain;
    char* asset;
    // "[domain/asset]", "SERVER" for a missing asset.
    char* displayName;
    bool managed;
    // Holds taken by hold/findHeld and not yet released, and whether remove has unlinked the
    // context; both guarded by _domainContextBlock.
    int holds;
    bool removed;
    DomainContext* next;
    // Owned, in descending level; equal levels keep their arrival order.
    RuleSet* ruleSets;
    CriticalBlock ruleLock;

    // Newest first; guarded by _domainContextBlock, which also serialises event routing.
    static DomainContext* _head;
    static CriticalBlock& _domainContextBlock;
    static QibEventWatcher* _watcher;

private:
    DomainContext(const char* domain, const char* asset);
    // The list walk of findOrCreate; called with _domainContextBlock held.
    static DomainContext* locate(const char* domain, const char* asset);
};

// A hold on a context for one scope (see DomainContext::hold); get() is NULL when none was found.
class DomainContextHold {
public:
    explicit DomainContextHold(DomainContext* c) : _c(c) {}
    ~DomainContextHold() {
        if (_c) _c->release();
    }
    DomainContextHold(const DomainContextHold&) = delete;
    DomainContextHold& operator=(const DomainContextHold&) = delete;
    DomainContext* get() const { return _c; }
    DomainContext* operator->() const { return _c; }
    explicit operator bool() const { return _c != nullptr; }

private:
    DomainContext* _c;
};

// Walks a context's rules: the sets in list order and, within a set, its rules in order. Valid while
// the context's rule lock is held.
class RuleIterator {
public:
    RuleIterator(DomainContext* c, const char* ruleClass);
    ~RuleIterator();
    RuleIterator(const RuleIterator&) = delete;
    RuleIterator& operator=(const RuleIterator&) = delete;

    // The next rule of the iterator's class; NULL at the end.
    Rule* next();
    // The next rule of any class; NULL at the end.
    Rule* advance();
    // A new iterator of the same class whose first next() looks at the rules after the current one.
    RuleIterator* createSubIterator();

    RuleSet* currentSet;
    Rule* currentRule;
    DomainContext* context;
    char* ruleClass;
    bool subIterator;
    // The current rule has not been returned yet.
    bool fresh;

private:
    Rule* step(bool matchClass);
};

#endif
