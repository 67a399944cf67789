// Events: what happened on an agent or server, for workflows, triggers and the console.
#ifndef QIB_DIRECTORY_QIBEVENT_H
#define QIB_DIRECTORY_QIBEVENT_H

#include "runtime/translatable.h"

class Attributes;
class MessageBase;
class Principal;
class UserPrompt;

enum { OBJ_QIBEVENT_ID = 4987 };

// Update kinds of lengthy-operation events.
enum { QE_UPDATE_NONE = 0, QE_UPDATE = 1, QE_COMPLETE = 2, QE_FAILED = 3, QE_CANCELED = 4 };

// Owns every text and object it holds. Not thread-safe: one owner at a time.
class QibEvent : public Translatable {
public:
    QibEvent();
    explicit QibEvent(const char* eventClass);
    QibEvent(const char* domain, const char* asset, const char* eventClass);
    // Lengthy-operation events, with the given guid.
    QibEvent(const char* domain, const char* dirClass, const char* operation, const char* guid, int updateType);
    QibEvent(const char* domain, const char* dirClass, const char* operation, const char* guid, int updateType,
             int dirError, const char* description);
    // A deep copy: texts, principal, variables, attributes and a clone of the object.
    QibEvent(const QibEvent& other);
    ~QibEvent() override;

    int getObjectID() const override { return OBJ_QIBEVENT_ID; }
    // JSON text (the principal's password items hidden); the caller frees it.
    char* toString(Parser* p) override;

    char* domain;
    char* guid;
    char* eventClass;
    char* asset;
    char* workflowName;
    char* triggerName;
    Principal* principal;
    UserPrompt* variables;
    char* dirClass;
    char* operation;
    int updateType;
    char* description;
    int dirError;
    bool important;
    Translatable* object;
    Attributes* attributes;
    char* assetId;
};

int QibEventXlator(MessageBase* m, Translatable** obj, int direction);

#endif
