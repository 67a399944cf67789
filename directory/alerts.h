// Alerts: lasting conditions about directory objects (or one-off event notices), reported to the
// process's alert manager on every change.
#ifndef QIB_DIRECTORY_ALERTS_H
#define QIB_DIRECTORY_ALERTS_H

#include <stddef.h>

#include "runtime/translatable.h"

class Acl;
class Any;
class Attributes;
class DirName;
class MessageBase;
class QibEvent;

enum { OBJ_ALERT_ID = 4980 };

typedef int AlertLevel;

class Alert;

// Implemented by the daemon. Called on the thread that changes or frees the alert.
class AlertManager {
public:
    // The alert is about to be freed (never for event alerts).
    virtual void alertDestroyed(Alert* alert) = 0;
    // After every update of the alert.
    virtual void alertUpdated(Alert* alert) = 0;
    // An event for the domain; the manager takes it.
    virtual void queueEvent(QibEvent* event) = 0;
};

// Owns every text, name, ACL, attribute and argument it holds. Not thread-safe.
class Alert : public Translatable {
public:
    // Takes over both names (either may be NULL); a new guid, generation 0, no manager.
    Alert(DirName* createdBy, DirName* createdAbout, bool isEvent);
    // A deep copy reporting to no manager.
    Alert(const Alert& other);
    ~Alert() override;

    // The arguments after id are Any* values ended by NULL; the alert takes them over.
    void update(AlertLevel level, int errorCode, const char* id, ...);
    void update(AlertLevel level, int errorCode, long time, const char* id, ...);
    // args is NULL-terminated (NULL for none); the alert takes the values, not the array.
    void updateWithArray(AlertLevel level, int errorCode, const char* id, Any** args);
    void setException(const char* message, const char* trace);
    void setAcl(const Acl* acl);
    void addAttribute(const char* name, Any* value, int hint);
    int argCount() const;

    int getObjectID() const override { return OBJ_ALERT_ID; }
    char* toString(Parser* p) override;

    bool isEvent;
    DirName* createdBy;
    DirName* createdAbout;
    char* guid;
    int generation;
    AlertLevel level;
    int errorCode;
    long long time;  // seconds; travels as 32 bits
    char* id;
    char* exceptionMesg;
    char* exceptionTrace;
    Acl* acl;
    Attributes* attributes;
    Any** args;  // NULL-terminated
    AlertManager* alertManager;

private:
    void updateWithTime(AlertLevel level, int errorCode, long long time, const char* id, Any** args);
};

// Makes alerts bound to one manager; the made alert and the names given belong to the caller.
class AlertFactory {
public:
    AlertFactory() : alertManager(NULL) {}
    virtual ~AlertFactory() {}
    void setAlertManager(AlertManager* m) { alertManager = m; }
    Alert* createAlert(DirName* createdAbout);
    Alert* createAlert(DirName* createdBy, DirName* createdAbout);
    Alert* createEvent(DirName* createdAbout);
    Alert* createEvent(DirName* createdBy, DirName* createdAbout);

    AlertManager* alertManager;
};

// The hosting process's factory; NULL until it sets one.
extern AlertFactory* _serverAlertFactory;

int AlertXlator(MessageBase* m, Translatable** obj, int direction);

#endif
