// The host family of the rules engine ("Hostwork"): reports the host's processors as
// configuration items to every domain this agent belongs to.
#ifndef QIB_SERVER_HOSTMON_H
#define QIB_SERVER_HOSTMON_H

#include "server/rulesengine.h"

class CiUpdate;

class HostObjectManager : public ManagedObjectManager {
public:
    explicit HostObjectManager(const char* name);
    ~HostObjectManager() override;
    RuleManager* createRuleManager(DomainContext* c, ManagedObjectManager* m) override;
    // The base's, then the processor items.
    void notifyNewDomainContext(DomainContext* c) override;
    void collectData(StatEntry* entry) override;
    // Reads the processors and dispatches them; nothing when the file cannot be opened.
    void updateCi();

    // The processor items of a cpuinfo file (a new update, batch type 1, no domain or asset), or
    // NULL when the file cannot be opened.
    static CiUpdate* readProcessorItems(const char* path);
    // The file updateCi reads; tests point it elsewhere.
    static const char* _cpuinfoPath;
};

// A host object for modules; nothing in the daemon makes one.
class HostObject : public ManagedObject {
public:
    explicit HostObject(const char* name);
    ~HostObject() override;
    const char* getName() const override { return _name; }

private:
    char* _name;
};

class HostRuleManager : public RuleManager {
public:
    HostRuleManager(DomainContext* c, ManagedObjectManager* m) : RuleManager(c, m) {}
    Monitor* createMonitor(DomainContext* c, ManagedObject* o, RuleStack* s) override;
    InstanceMonitor* createInstanceMonitor(DomainContext* c, Rule* r) override;
};

class HostMonitor : public Monitor {
public:
    HostMonitor(RuleManager* rm, ManagedObject* o, RuleStack* s) : Monitor(rm, o, s) {}
    void updateStates() override {}
};

class HostInstanceMonitor : public InstanceMonitor {
public:
    HostInstanceMonitor(DomainContext* c, Rule* r) : InstanceMonitor(c, r) {}
    void update(int) override {}
};

#endif
