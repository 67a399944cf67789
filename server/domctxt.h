// The daemon's state for one domain seen from this host: rule sets, events and configuration items
// waiting for acknowledgement, and the alert manager of that domain.
#ifndef QIB_SERVER_DOMCTXT_H
#define QIB_SERVER_DOMCTXT_H

class QibraneAlertManager;
class RuleSet;

class QibEvent;
class StatsFile;

// Stub until the domain context lands: one object per (domain, asset), kept for the process's life;
// every operation logs what it was asked and does nothing else.
class DomainContext {
public:
    // The context of (domain, asset); asset may be NULL (the domain itself). Never NULL for a domain.
    static DomainContext* findOrCreate(const char* domain, const char* asset);
    // The context of the domain when one exists; kind is not looked at by the stub.
    static DomainContext* find(const char* domain, int kind);
    static void remove(const char* domain, const char* asset);
    // Routes an event raised in this process (taken). The stub logs and drops it.
    static void queueEvent(QibEvent* e);
    // Uploads a statistics file for every agent-side context (the caller keeps f). The stub logs it.
    static void uploadStats(StatsFile* f);

    // Takes r.
    void updateRuleSet(RuleSet* r);
    void removeRuleSet(const char* groupClass, const char* groupId);
    void ackEvent(const char* guid);
    void ackCiUpdate(const char* guid);
    void setManaged(bool managed);
    QibraneAlertManager* getAlertManager() { return _alertManager; }

    DomainContext(const DomainContext&) = delete;
    DomainContext& operator=(const DomainContext&) = delete;

private:
    DomainContext(const char* domain, const char* asset);
    char* _domain;
    char* _asset;
    QibraneAlertManager* _alertManager;
    DomainContext* _next;
};

#endif
