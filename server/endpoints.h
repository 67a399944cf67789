// Endpoints configured by the rules of class "Endpoint" that domain servers push, and the managed
// objects, rule managers and monitors that turn those rules into started endpoints.
#ifndef QIB_SERVER_ENDPOINTS_H
#define QIB_SERVER_ENDPOINTS_H

#include "server/rulesengine.h"

class Attributes;
class DomainContext;
class Endpoint;

// Signatures of the entry points an endpoint module exports.
typedef bool (*EndpointStartFn)(const char* domain, Endpoint* endpoint);
typedef void (*EndpointConfigureFn)(Endpoint* endpoint);

// One configured endpoint of a domain. Keeps a copy of its domain's name, never the context, which
// a domain server may remove first.
class EndpointContext {
public:
    // Takes the endpoint; joins the head of _endpoints.
    EndpointContext(DomainContext* c, Endpoint* e);
    // Leaves _endpoints; a started endpoint is logged as stopped.
    ~EndpointContext();
    EndpointContext(const EndpointContext&) = delete;
    EndpointContext& operator=(const EndpointContext&) = delete;

    // Gives the endpoint a copy of the attributes, binds it to its type's module, starts it on the
    // first successful call and configures it on every call.
    void configure(const Attributes* attributes);
    // Sets the deleted flag of the first context whose endpoint has that id; true when one had it.
    static bool setDeleted(const char* endpointId, bool deleted);

    const char* getDomain() const { return _domain; }
    Endpoint* getEndpoint() const { return _endpoint; }
    bool isStarted() const { return _started; }
    bool isDeleted() const { return _deleted; }

    bool _deleted;
    void* _module;
    char* _domain;
    Endpoint* _endpoint;
    bool _started;
    EndpointContext* _prev;
    EndpointContext* _next;
    // Whether the context is in _endpoints.
    bool _linked;
};

// The process-wide list, newest first, guarded by _endpointsBlock.
extern EndpointContext* _endpoints;
extern CriticalBlock _endpointsBlock;

// Stands for one endpoint context; name and id are copies, so the object outlives its context.
class EndpointObject : public ManagedObject {
public:
    explicit EndpointObject(EndpointContext* c);
    ~EndpointObject() override;
    const char* getName() const override { return _name; }
    const char* getId() const { return _id; }
    EndpointContext* getContext() const { return _context; }

private:
    EndpointContext* _context;
    char* _name;
    char* _id;
};

class EndpointObjectManager : public ManagedObjectManager {
public:
    explicit EndpointObjectManager(const char* name);
    ~EndpointObjectManager() override;
    RuleManager* createRuleManager(DomainContext* c, ManagedObjectManager* m) override;
    void collectData(StatEntry* entry) override;
};

class EndpointRuleManager : public RuleManager {
public:
    using RuleManager::isInstanceMatch;
    EndpointRuleManager(DomainContext* c, ManagedObjectManager* m) : RuleManager(c, m) {}
    Monitor* createMonitor(DomainContext* c, ManagedObject* o, RuleStack* s) override;
    InstanceMonitor* createInstanceMonitor(DomainContext* c, Rule* r) override;
    // The object's endpoint id equals the rule's id.
    bool isInstanceMatch(const ManagedObject* o, Rule* r) override;
    void notifyRulesChanged() override;
};

class EndpointMonitor : public Monitor {
public:
    // Configures the object's endpoint with the stack's "endpointConfig".
    EndpointMonitor(RuleManager* rm, ManagedObject* o, RuleStack* s);
    void updateStates() override {}
};

class EndpointInstanceMonitor : public InstanceMonitor {
public:
    EndpointInstanceMonitor(DomainContext* c, Rule* r);
    // Marks its endpoint deleted, for the next collection to stop.
    ~EndpointInstanceMonitor() override;
    void update(int useCount) override;

    char* endpointId;

private:
    // A rule that cannot make an endpoint is logged once per monitor.
    bool _reported;
};

extern EndpointObjectManager* _endpointMom;

#endif
