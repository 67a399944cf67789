// Small records carried as execute results, workflow data and audit data: tasks, up-times, user
// prompts, send/expect dialogues, opaque Java objects and audit entries.
#ifndef QIB_DIRECTORY_RECORDS_H
#define QIB_DIRECTORY_RECORDS_H

#include <stddef.h>

#include "runtime/translatable.h"

class AnyArray;
class MessageBase;

enum {
    OBJ_TASKDATA_ID = 2000,
    OBJ_UPTIMEDATA_ID = 2003,
    OBJ_EXPECTENTRY_ID = 2390,
    OBJ_EXPECTLIST_ID = 2391,
    OBJ_EXPECTLIST_LIST_ID = 2392,
    OBJ_EXPECTLIST_NODE_ID = 2393,
    OBJ_USERPROMPT_ID = 2400,
    OBJ_USERPROMPT_LIST_ID = 2401,
    OBJ_USERPROMPT_ENTRY_ID = 2402,
    OBJ_AUDITLOGENTRY_ID = 2430,
    OBJ_JAVAOBJECT_ID = 2431,
};

// Registers the translators of every management record: principals (97; 7 is bound by the codec),
// security objects, challenges, configuration items, events, rules, alerts, these small records and
// statistics files. Once per process, at start-up before other threads use the codec.
void registerRecordXlators();

class TaskData : public Translatable {
public:
    TaskData();
    TaskData(const TaskData& other);
    ~TaskData() override;
    int getObjectID() const override { return OBJ_TASKDATA_ID; }
    int clone(const Principal* who, Translatable** copy) const override;
    char* toString(Parser* p) override;

    char* taskId;
    char* taskName;
    char* command;
    char* user;
    char* auxText;
    char* logfile;
    bool waitForProcess;
    bool disableLogFile;
    int pid;
    long long timeStarted;
    long long timeExited;
    int exitCondition;
    int exitStatus;
    int exitSignal;
    char* env;
    char* cannotStartWhy;
    bool canceled;
    int daysToKeep;
    char* workflowName;
};

class UptimeData : public Translatable {
public:
    UptimeData() : intValue(0), floatValue1(0), floatValue2(0), floatValue3(0) {}
    char* toString(Parser* p) override;

    int intValue;
    float floatValue1;
    float floatValue2;
    float floatValue3;
};

// A list of prompt entries (for example a workflow event's variables), in list order.
class UserPrompt : public Translatable {
public:
    class UserPromptEntry : public Translatable {
    public:
        UserPromptEntry();
        UserPromptEntry(const UserPromptEntry& other);
        ~UserPromptEntry() override;
        int getObjectID() const override { return OBJ_USERPROMPT_ENTRY_ID; }
        char* toString(Parser* p) override;

        char* name;
        char* text2;
        int kind;
        char** textList;  // NULL-terminated, may be NULL
        char* value;
        char* text6;
        UserPromptEntry* next;
    };

    UserPrompt();
    // One entry of kind 1 with copies of name and value.
    UserPrompt(const char* name, const char* value);
    UserPrompt(const UserPrompt& other);
    ~UserPrompt() override;
    int getObjectID() const override { return OBJ_USERPROMPT_ID; }
    int clone(const Principal* who, Translatable** copy) const override;
    char* toString(Parser* p) override;
    // Appends, taking ownership.
    void append(UserPromptEntry* e);

    UserPromptEntry* head;
};

class ExpectEntry : public Translatable {
public:
    ExpectEntry(const char* expect, const char* send, bool isRegex);
    ~ExpectEntry() override;
    int getObjectID() const override { return OBJ_EXPECTENTRY_ID; }
    char* toString(Parser* p) override;

    char* expect;
    char* send;
    bool isRegex;
    char* actual;
};

class ExpectList : public Translatable {
public:
    // One node of the list; owns its entry.
    class ExpectEntryList : public Translatable {
    public:
        explicit ExpectEntryList(ExpectEntry* e) : entry(e), next(NULL) {}
        ~ExpectEntryList() override { delete entry; }
        ExpectEntry* entry;
        ExpectEntryList* next;
    };

    ExpectList() : head(NULL) {}
    ~ExpectList() override;
    int getObjectID() const override { return OBJ_EXPECTLIST_ID; }
    int size() const;
    // The i-th entry from 0 (the list keeps it); NULL out of range.
    ExpectEntry* get(int i);
    // Appends, taking ownership.
    void append(ExpectEntry* e);
    char* toString(Parser* p) override;

    ExpectEntryList* head;
};

// An opaque byte block (a serialized Java object).
class JavaObject : public Translatable {
public:
    JavaObject(const void* data, size_t len);
    ~JavaObject() override;
    int getObjectID() const override { return OBJ_JAVAOBJECT_ID; }
    char* toString(Parser* p) override;

    char* data;
    size_t length;
};

// Fifteen audit fields carried without interpretation.
class AuditLogEntry : public Translatable {
public:
    AuditLogEntry();
    ~AuditLogEntry() override;
    int getObjectID() const override { return OBJ_AUDITLOGENTRY_ID; }
    char* toString(Parser* p) override;

    char* text1;
    long long value2;
    char* text3;
    int value4;
    AnyArray* array5;
    AnyArray* array6;
    char* texts7to10[4];
    JavaObject* object11;
    char* texts12to14[3];
    long long value15;
};

// Script prototype of AuditLogEntry: no member is implemented.
class AuditLogEntryPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    bool isPrototype() override { return true; }
};

int TaskDataXlator(MessageBase* m, Translatable** obj, int direction);
int UptimeDataXlator(MessageBase* m, Translatable** obj, int direction);
int UserPromptXlator(MessageBase* m, Translatable** obj, int direction);
int UserPromptListXlator(MessageBase* m, Translatable** obj, int direction);
int UserPromptEntryXlator(MessageBase* m, Translatable** obj, int direction);
int ExpectEntryXlator(MessageBase* m, Translatable** obj, int direction);
int ExpectListXlator(MessageBase* m, Translatable** obj, int direction);
int ExpectListListXlator(MessageBase* m, Translatable** obj, int direction);
int ExpectListNodeXlator(MessageBase* m, Translatable** obj, int direction);
int JavaObjectXlator(MessageBase* m, Translatable** obj, int direction);
int AuditLogEntryXlator(MessageBase* m, Translatable** obj, int direction);

#endif
