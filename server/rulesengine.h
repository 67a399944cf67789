// The rules engine: managers of watched objects, the per-domain rule managers that match the
// rules a domain server pushed to those objects, and the monitors and rule stacks they build.
#ifndef QIB_SERVER_RULESENGINE_H
#define QIB_SERVER_RULESENGINE_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <vector>

#include "runtime/event.h"
#include "runtime/sem.h"

class Alert;
class AlertFactory;
class Any;
class CiUpdate;
class DomainContext;
class ManagedObjectManager;
class Monitor;
class InstanceMonitor;
class Rule;
class RuleIterator;
class RuleManager;
struct StatEntry;

// Debug lines of the engine and the domain contexts; nothing in the daemon sets it.
extern bool _debug_monitor;

// MtsType of a parameter value that stands for "not set at this level".
enum { MTS_RULE_TRANSPARENT = 1001 };

// One watched thing of a manager's family.
class ManagedObject {
public:
    // What manages the object in one domain context (instance NULL: a default monitor).
    struct ManagementEntry {
        DomainContext* context;
        Monitor* monitor;
        InstanceMonitor* instance;
        ManagementEntry* next;
    };

    ManagedObject();
    // Leaves its monitors without object; the engine removes them at its next update.
    virtual ~ManagedObject();
    virtual const char* getName() const;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    // true adds an entry; false removes the first entry with that context and instance monitor.
    void setManaged(DomainContext* c, InstanceMonitor* im, Monitor* m, bool managed);
    // Whether an entry has that context and, when im is not NULL, that instance monitor.
    bool isManaged(DomainContext* c, InstanceMonitor* im) const;

    bool seen;
    ManagedObject* prev;
    ManagedObject* next;
    ManagementEntry* entries;
    bool significantChange;
};

// The rules that apply to one object, highest precedence first. Each held rule counts as one use
// in the owner's use-count table. Rule pointers are valid until the next rule change of the
// context; the ids are the stack's own copies.
class RuleStack {
public:
    explicit RuleStack(RuleManager* owner);
    ~RuleStack();
    RuleStack(const RuleStack&) = delete;
    RuleStack& operator=(const RuleStack&) = delete;

    int size() const { return _count; }
    Rule* getRule(int i) const;
    const char* getRuleId(int i) const;
    void addRule(Rule* r);
    bool contains(Rule* r) const;
    // Same count and equal rule ids in order.
    bool operator==(const RuleStack& other) const;
    void dump() const;

    // The first value of that name that is not transparent; *passedOver tells whether a
    // transparent one came before. NULL when none.
    Any* get(const char* name, bool* passedOver = NULL) const;
    // Whether the first value that is not transparent is a real value (not "no value").
    bool isSet(const char* name) const;

    // True with out set, or left alone when a transparent value decides; false when no rule has
    // the parameter or its value is of another kind. The text is the rule's own (valid until the
    // next rule change).
    bool getDoubleParam(const char* name, double& out) const;
    bool getStringParam(const char* name, char*& out) const;
    bool getBoolParam(const char* name, bool& out) const;
    bool getInt32Param(const char* name, int& out) const;
    bool getInt64Param(const char* name, long long& out) const;
    bool getEnumParam(const char* name, int& out) const;

    // Adds "rule-set" = "id,name/id,name/..." to the alert.
    void attach(Alert* alert) const;

private:
    // The first value that decides: NULL with *transparent set, or the value; NULL and clear when
    // no rule has the parameter.
    const Any* decide(const char* name, bool* transparent) const;

    RuleManager* _owner;
    Rule** _rules;
    char** _ids;
    int _count;
    int _capacity;
};

// One line per rule of the stack, or "<empty rule stack>".
void dumpRuleStack(RuleStack* s);

// Watches one object under the rules of its stack; made by a rule manager's createMonitor.
class Monitor {
public:
    // Takes the stack.
    Monitor(RuleManager* rm, ManagedObject* object, RuleStack* stack);
    virtual ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    virtual void updateStates() = 0;

    AlertFactory* getAlertFactory() const;
    void associateAlert(Alert* a) const;
    ManagedObject* getObject() const { return object; }
    RuleStack* getRuleStack() const { return stack; }
    InstanceMonitor* getInstanceMonitor() const { return instance; }

    Monitor* prev;
    Monitor* next;
    RuleManager* ruleManager;
    ManagedObject* object;
    RuleStack* stack;
    InstanceMonitor* instance;
};

// Stands for one instance rule of a context; told after every update how many stacks use it.
class InstanceMonitor {
public:
    InstanceMonitor(DomainContext* c, Rule* r);
    virtual ~InstanceMonitor();
    InstanceMonitor(const InstanceMonitor&) = delete;
    InstanceMonitor& operator=(const InstanceMonitor&) = delete;
    virtual void update(int useCount) = 0;

    AlertFactory* getAlertFactory() const;
    void associateAlert(Alert* a) const;

    DomainContext* context;
    InstanceMonitor* next;
    long long hash;
    char* ruleId;
    Rule* rule;
    bool found;
};

// Matches one context's rules to a manager's objects.
class RuleManager {
public:
    RuleManager(DomainContext* c, ManagedObjectManager* m);
    virtual ~RuleManager();
    RuleManager(const RuleManager&) = delete;
    RuleManager& operator=(const RuleManager&) = delete;

    virtual Monitor* createMonitor(DomainContext* c, ManagedObject* o, RuleStack* s) = 0;
    virtual InstanceMonitor* createInstanceMonitor(DomainContext* c, Rule* r) = 0;
    virtual bool isInstanceMatch(const ManagedObject* o, Rule* r);
    virtual void notifyDataChanged();
    virtual void notifyRulesChanged();
    virtual void updateGlobalStates() {}
    virtual bool hasGlobalRules() { return false; }

    // Every rule of the stack matches (a NULL entry does not).
    bool isInstanceMatch(const ManagedObject* o, RuleStack* s);
    AlertFactory* getAlertFactory() const;
    void associateGlobalAlert(Alert* a) const;
    int getRuleUseCount(const char* ruleId) const;
    // Returns the new count; an entry reaching 0 is removed.
    int incrementRuleUseCount(const char* ruleId, int delta);
    bool isSameMatch(Monitor* m);
    RuleStack* buildRuleStack(Rule* rule, RuleIterator* it, ManagedObject* o);
    RuleStack* buildRuleStack(ManagedObject* o);
    RuleStack* buildGlobalRuleStack();
    InstanceMonitor* findOrCreateInstance(Rule* r);
    // Rebuilds and updates the monitors; takes the context's rule lock and the object lock.
    void update();

    DomainContext* getContext() const { return context; }
    ManagedObjectManager* getManager() const { return manager; }
    void setCaseSensitiveNames(bool on) { caseSensitiveNames = on; }
    Monitor* firstMonitor() const { return monitors; }
    InstanceMonitor* firstInstanceMonitor() const { return instanceMonitors; }

    struct UseCount {
        char* ruleId;
        long long hash;
        int count;
        UseCount* next;
    };

    RuleStack* globalRuleStack;
    Monitor* monitors;
    InstanceMonitor* instanceMonitors;
    DomainContext* context;
    ManagedObjectManager* manager;
    bool rulesChanged;
    bool caseSensitiveNames;
    RuleManager* next;
    RuleManager* prev;
    UseCount* useCounts;

private:
    void removeMonitor(Monitor* m);
    void deleteInstanceMonitor(InstanceMonitor* im);
    // Whether every rule a monitor, instance monitor or the global stack holds is still one of the
    // context's rules (caller holds the rule lock).
    bool heldRulesPresent();
    const char* displayName() const;
};

// Walks a manager's objects under its object lock; the lock is held until the iterator is freed.
class ManagedObjectIterator {
public:
    explicit ManagedObjectIterator(ManagedObjectManager* m);
    ~ManagedObjectIterator();
    ManagedObjectIterator(const ManagedObjectIterator&) = delete;
    ManagedObjectIterator& operator=(const ManagedObjectIterator&) = delete;
    ManagedObject* next();

private:
    ManagedObjectManager* _manager;
    ManagedObject* _next;
};

// One family of watched objects, named after the rule class it serves. Its collections and
// updates run on the thread that made it.
class ManagedObjectManager : public EventHandler {
public:
    explicit ManagedObjectManager(const char* name);
    // A collection when the timer fires.
    void handleEvent(Event* e) override;
    ~ManagedObjectManager() override;
    ManagedObjectManager(const ManagedObjectManager&) = delete;
    ManagedObjectManager& operator=(const ManagedObjectManager&) = delete;
    virtual RuleManager* createRuleManager(DomainContext* c, ManagedObjectManager* m) = 0;
    virtual void notifyNewDomainContext(DomainContext* c);
    virtual void gatherObjects() {}
    virtual void collectData(StatEntry* entry);
    virtual const char* globalRuleClass() const { return NULL; }

    void notifyRemovedDomainContext(DomainContext* c);
    void notifyRulesChanged(DomainContext* c);
    // Hands the update (taken) to the alert manager of every rule manager's context. From inside
    // collectData it is held until the collection has released the object lock.
    void dispatchCiUpdate(CiUpdate* u);
    // Requests a collection now and waits until one has finished; never on the manager's thread.
    void updateData();
    void collectDataLater();
    // From collectData: o joins the objects at the end of the collection.
    void addObject(ManagedObject* o);
    ManagedObjectIterator* createIterator();
    void releaseIterator(ManagedObjectIterator* it);

    const char* getName() const { return _name; }
    void setCollectionPeriod(int ms);
    int getCollectionPeriod() const { return _period; }
    void setStatistics(bool on) { _statistics = on; }
    // The rule manager of the context, NULL when none (list lock taken for the look-up only).
    RuleManager* findRuleManager(DomainContext* c);

    RuleManager* _ruleManagers;
    int _period;
    TimerEvent* _timer;
    char* _name;
    bool _statistics;
    bool _collectionRequested;
    CriticalBlock _objectLock;
    ManagedObject* _objects;
    std::vector<ManagedObject*> _added;
    CondBlock _latch;
    // Guards the rule-manager list; taken before any rule lock, never under the object lock.
    CriticalBlock _listLock;

private:
    friend class ManagedObjectIterator;
    // Collections finished, so that updateData waits for one that started after its request.
    unsigned long _collections;
    // Thread and flag of a running collectData, whose CI updates wait for the object lock's release.
    pthread_t _collectingThread;
    std::atomic<bool> _collecting;
    std::vector<CiUpdate*> _heldCiUpdates;
    void sendCiUpdate(CiUpdate* u);
};

#endif
