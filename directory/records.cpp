/*
 * Moves small management records between memory, numbered message fields and JSON text, and
 * registers their translators, with those of related records, by object ID. A translator writes
 * *obj when direction is 1; otherwise it reads the fields in the order they were written and sets
 * *obj only once the whole record is in, so after -1 it is NULL. Lists pass through nested
 * translators: the outer one opens a container field, the next walks the elements, the innermost
 * handles one element's fields. Records own their malloc'd texts, where NULL means no text, so a
 * half-read record can simply be deleted.
 */
#include "directory/records.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "directory/alerts.h"
#include "directory/ci.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "directory/recordio.h"
#include "directory/rules.h"
#include "directory/secobj.h"
#include "directory/stats.h"
#include "runtime/hooks.h"
#include "runtime/mesg.h"
#include "zem/any.h"
#include "zem/buildjson.h"

using recordio::dup;
using recordio::optField;
using recordio::optStr;
using recordio::readStr;

namespace {
// Binds each object ID to the function that both reads and writes it. A record nested in another
// is also looked up by ID, so list and element IDs need their own rows beside the outer record's.
void registerRecordXlatorsOnce() {
    qib_hook_principal_xlator = PrincipalXlator;
    static const struct {
        int id;
        Xlator fn;
    } xlators[] = {
        {OBJ_PRINCIPAL_ALT_ID, PrincipalXlator},
        {OBJ_SECURITYOBJECT_ID, SecurityObjectXlator},
        {OBJ_EMBDEVICECHALLENGE_ID, EmbDeviceChallengeXlator},
        {OBJ_CI_ID, CiXlator},
        {OBJ_CIUPDATE_ID, CiUpdateXlator},
        {OBJ_CIUPDATE_LIST_ID, CiUpdateListXlator},
        {OBJ_QIBEVENT_ID, QibEventXlator},
        {OBJ_RULE_ID, RuleXlator},
        {OBJ_RULESET_ID, RuleSetXlator},
        {OBJ_RULE_LIST_ID, RuleListXlator},
        {OBJ_RULESET_ASSETLIST_ID, RuleSetAssetListXlator},
        {OBJ_RULESET_ASSET_ID, RuleSetAssetXlator},
        {OBJ_ALERT_ID, AlertXlator},
        {OBJ_TASKDATA_ID, TaskDataXlator},
        {OBJ_UPTIMEDATA_ID, UptimeDataXlator},
        {OBJ_USERPROMPT_ID, UserPromptXlator},
        {OBJ_USERPROMPT_LIST_ID, UserPromptListXlator},
        {OBJ_USERPROMPT_ENTRY_ID, UserPromptEntryXlator},
        {OBJ_EXPECTENTRY_ID, ExpectEntryXlator},
        {OBJ_EXPECTLIST_ID, ExpectListXlator},
        {OBJ_EXPECTLIST_LIST_ID, ExpectListListXlator},
        {OBJ_EXPECTLIST_NODE_ID, ExpectListNodeXlator},
        {OBJ_JAVAOBJECT_ID, JavaObjectXlator},
        {OBJ_AUDITLOGENTRY_ID, AuditLogEntryXlator},
        {OBJ_STATSFILE_ID, StatsFileXlator},
    };
    for (const auto& x : xlators) MessageBase::registerObjectXlator(x.id, x.fn);
}
}  // namespace

// Every thread that needs the translators calls this; later callers wait until they are all in.
void registerRecordXlators() {
    static std::once_flag once;
    // Should the registration throw, call_once leaves the flag unset and the next caller runs it
    // again.
    std::call_once(once, registerRecordXlatorsOnce);
}

// ---------------------------------------------------------------- TaskData

TaskData::TaskData()
    : taskId(NULL), taskName(NULL), command(NULL), user(NULL), auxText(NULL), logfile(NULL), waitForProcess(false),
      disableLogFile(false), pid(0), timeStarted(0), timeExited(0), exitCondition(0), exitStatus(0), exitSignal(0),
      env(NULL), cannotStartWhy(NULL), canceled(false), daysToKeep(30), workflowName(NULL) {}

// Duplicates every text, because both objects free theirs on destruction. A member added to the
// class must be added here too, or the copy would hold an uninitialized value.
TaskData::TaskData(const TaskData& o)
    : Translatable(), taskId(dup(o.taskId)), taskName(dup(o.taskName)), command(dup(o.command)), user(dup(o.user)),
      auxText(dup(o.auxText)), logfile(dup(o.logfile)), waitForProcess(o.waitForProcess),
      disableLogFile(o.disableLogFile), pid(o.pid), timeStarted(o.timeStarted), timeExited(o.timeExited),
      exitCondition(o.exitCondition), exitStatus(o.exitStatus), exitSignal(o.exitSignal), env(dup(o.env)),
      cannotStartWhy(dup(o.cannotStartWhy)), canceled(o.canceled), daysToKeep(o.daysToKeep),
      workflowName(dup(o.workflowName)) {}

TaskData::~TaskData() {
    // Unset texts are NULL, which free ignores, so this also works on a record whose reading
    // stopped halfway.
    for (char* s : {taskId, taskName, command, user, auxText, logfile, env, cannotStartWhy, workflowName}) free(s);
}

// The principal is ignored: the copy is the same whoever asks. The caller owns it.
int TaskData::clone(const Principal*, Translatable** copy) const {
    *copy = new TaskData(*this);
    return 0;
}

// The format string has one letter per name/value pair, in argument order: 18 letters for 18 pairs
// here. A new field needs both its letter and its pair at the same position. auxText is not part
// of the text.
char* TaskData::toString(Parser*) {
    return buildJSON("ssssssbbittiiisbis", "taskId", taskId, "taskName", taskName, "command", command, "env", env,
                     "user", user, "logfile", logfile, "waitForProcess", (int)waitForProcess, "disableLogFile",
                     (int)disableLogFile, "pid", pid, "timeStarted", (long long)timeStarted, "timeExited",
                     (long long)timeExited, "exitCondition", exitCondition, "exitStatus", exitStatus, "exitSignal",
                     exitSignal, "cannotStartWhy", cannotStartWhy, "canceled", (int)canceled, "daysToKeep",
                     daysToKeep, "workflowName", workflowName);
}

// Field numbers are the contract between the two directions: a number or type changed in the write
// half must change in the read half as well. Writing only borrows *obj.
int TaskDataXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const TaskData* t = static_cast<const TaskData*>(*obj);
        m->writeStringField(1, t->taskId);
        m->writeStringField(2, t->taskName);
        m->writeStringField(3, t->command);
        m->writeStringField(4, t->user);
        m->writeStringField(5, t->auxText);
        m->writeStringField(6, t->logfile);
        m->writeBoolField(7, t->waitForProcess);
        m->writeBoolField(8, t->disableLogFile);
        m->writeInt32Field(9, t->pid);
        m->writeInt64Field(10, t->timeStarted);
        m->writeInt64Field(11, t->timeExited);
        m->writeInt32Field(12, t->exitCondition);
        m->writeInt32Field(13, t->exitStatus);
        m->writeInt32Field(14, t->exitSignal);
        m->writeStringField(15, t->env);
        m->writeStringField(16, t->cannotStartWhy);
        m->writeBoolField(17, t->canceled);
        m->writeInt32Field(18, t->daysToKeep);
        m->writeStringField(19, t->workflowName);
        return 0;
    }
    *obj = NULL;
    TaskData* t = new TaskData();
    // Fields 1 to 16 are required. The || chain runs left to right and stops at the first non-zero
    // result, so fields are read in number order and nothing is read after a failure.
    if (readStr(m, 1, t->taskId) || readStr(m, 2, t->taskName) || readStr(m, 3, t->command) ||
        readStr(m, 4, t->user) || readStr(m, 5, t->auxText) || readStr(m, 6, t->logfile) ||
        m->readBoolField(7, t->waitForProcess) || m->readBoolField(8, t->disableLogFile) ||
        m->readInt32Field(9, t->pid) || m->readInt64Field(10, t->timeStarted) ||
        m->readInt64Field(11, t->timeExited) || m->readInt32Field(12, t->exitCondition) ||
        m->readInt32Field(13, t->exitStatus) || m->readInt32Field(14, t->exitSignal) || readStr(m, 15, t->env) ||
        readStr(m, 16, t->cannotStartWhy)) {
        delete t;
        return -1;
    }
    // Fields 17 to 19 may be missing: a failed read clears the message's error and keeps the
    // constructor's value. A message that ends after field 16 thus still loads, with canceled
    // false, daysToKeep 30 and no workflowName.
    optField(m, &MessageBase::readBoolField, 17, t->canceled);
    optField(m, &MessageBase::readInt32Field, 18, t->daysToKeep);
    optStr(m, 19, t->workflowName);
    *obj = t;
    return 0;
}

// ---------------------------------------------------------------- UptimeData

char* UptimeData::toString(Parser*) {
    char* f[3];
    const float v[3] = {floatValue1, floatValue2, floatValue3};
    // The floats are turned into text first and go into the JSON as strings, hence the letters
    // "isss".
    for (int i = 0; i < 3; i++) f[i] = Any::numberText(v[i]);
    char* s = buildJSON("isss", "intValue", intValue, "floatValue1", f[0], "floatValue2", f[1], "floatValue3", f[2]);
    // The number texts belong to this method and are released only after buildJSON has used them.
    for (char* t : f) free(t);
    return s;
}

// All four fields are required; unlike TaskData there is no optional tail, so a short message
// fails as a whole.
int UptimeDataXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const UptimeData* u = static_cast<const UptimeData*>(*obj);
        m->writeInt32Field(1, u->intValue);
        m->writeFloatField(2, u->floatValue1);
        m->writeFloatField(3, u->floatValue2);
        m->writeFloatField(4, u->floatValue3);
        return 0;
    }
    *obj = NULL;
    UptimeData* u = new UptimeData();
    if (m->readInt32Field(1, u->intValue) || m->readFloatField(2, u->floatValue1) ||
        m->readFloatField(3, u->floatValue2) || m->readFloatField(4, u->floatValue3)) {
        delete u;
        return -1;
    }
    *obj = u;
    return 0;
}

// ---------------------------------------------------------------- UserPrompt

UserPrompt::UserPromptEntry::UserPromptEntry()
    : name(NULL), text2(NULL), kind(0), textList(NULL), value(NULL), text6(NULL), next(NULL) {}

// Copies the contents but not the link: next starts as NULL, so the copy belongs to no list until
// it is appended to one.
UserPrompt::UserPromptEntry::UserPromptEntry(const UserPromptEntry& o)
    : Translatable(), name(dup(o.name)), text2(dup(o.text2)), kind(o.kind), textList(recordio::dupList(o.textList)),
      value(dup(o.value)), text6(dup(o.text6)), next(NULL) {}

// Leaves next alone, since the list frees its entries one by one. Deleting a single entry
// therefore never touches its followers.
UserPrompt::UserPromptEntry::~UserPromptEntry() {
    free(name);
    free(text2);
    recordio::freeList(textList);
    free(value);
    free(text6);
}

char* UserPrompt::UserPromptEntry::toString(Parser*) {
    return buildJSON("sis", "name", name, "kind", kind, "value", value);
}

UserPrompt::UserPrompt() : head(NULL) {}

UserPrompt::UserPrompt(const char* n, const char* v) : head(NULL) {
    UserPromptEntry* e = new UserPromptEntry();
    e->name = dup(n);
    e->value = dup(v);
    e->kind = 1;
    head = e;
}

// Appending the copies one after another keeps the order. Each append walks the new list from its
// head, so the cost grows with the square of the length.
UserPrompt::UserPrompt(const UserPrompt& o) : Translatable(), head(NULL) {
    for (UserPromptEntry* e = o.head; e; e = e->next) append(new UserPromptEntry(*e));
}

UserPrompt::~UserPrompt() {
    while (head) {
        // The link must be saved before the delete, as it lives inside the entry being freed.
        UserPromptEntry* n = head->next;
        delete head;
        head = n;
    }
}

void UserPrompt::append(UserPromptEntry* e) {
    // Cuts any link the entry still carries, so that only this one entry joins the list. It must
    // not be in another list, or both would free it.
    e->next = NULL;
    // p points at the link to fill rather than at an entry, so an empty list needs no special
    // case: head itself is then the link.
    UserPromptEntry** p = &head;
    while (*p) p = &(*p)->next;
    *p = e;
}

int UserPrompt::clone(const Principal*, Translatable** copy) const {
    *copy = new UserPrompt(*this);
    return 0;
}

namespace {
// Step function for the list letter "l": gives the text of the entry at the cursor and moves the
// cursor on. The cursor must not be NULL on entry, because it is dereferenced unchecked.
char* nextPromptText(void** cursor) {
    UserPrompt::UserPromptEntry* e = static_cast<UserPrompt::UserPromptEntry*>(*cursor);
    *cursor = e->next;
    return e->toString(NULL);
}
}  // namespace

char* UserPrompt::toString(Parser*) { return buildJSON("l", "entries", (void*)head, nextPromptText); }

int UserPromptEntryXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const UserPrompt::UserPromptEntry* e = static_cast<const UserPrompt::UserPromptEntry*>(*obj);
        m->writeStringField(1, e->name);
        m->writeStringField(2, e->text2);
        m->writeInt32Field(3, e->kind);
        m->writeStringArrayField(4, e->textList);
        m->writeStringField(5, e->value);
        m->writeStringField(6, e->text6);
        return 0;
    }
    *obj = NULL;
    UserPrompt::UserPromptEntry* e = new UserPrompt::UserPromptEntry();
    char** list = NULL;
    // The comma expression hands the array to the entry as soon as field 4 is read, before field 5
    // is tried. From then on the entry's destructor frees it.
    if (readStr(m, 1, e->name) || readStr(m, 2, e->text2) || m->readInt32Field(3, e->kind) ||
        m->readStringArrayField(4, list) != 0 || (e->textList = list, readStr(m, 5, e->value))) {
        // If the chain stopped at or before field 4, the entry does not hold the array yet, so
        // whatever the read left in list is released here.
        if (!e->textList) MessageBase::freeStringArray(list);
        delete e;
        return -1;
    }
    // Field 6 is optional: text6 stays NULL when it is absent.
    optStr(m, 6, e->text6);
    *obj = e;
    return 0;
}

// Writes the entries one after another without a count; the reader goes on until hasNext reports
// the end. No entries gives an empty UserPrompt, not NULL.
int UserPromptListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (UserPrompt::UserPromptEntry* e = static_cast<const UserPrompt*>(*obj)->head; e; e = e->next)
            m->writeObject(OBJ_USERPROMPT_ENTRY_ID, e);
        return 0;
    }
    *obj = NULL;
    UserPrompt* u = new UserPrompt();
    while (m->hasNext()) {
        Translatable* t = NULL;
        // A read that succeeds but yields no object is an error too, as append needs a real entry.
        // Deleting u also frees the entries already appended.
        if (m->readObject(OBJ_USERPROMPT_ENTRY_ID, &t) != 0 || !t) {
            delete t;
            delete u;
            return -1;
        }
        u->append(static_cast<UserPrompt::UserPromptEntry*>(t));
    }
    *obj = u;
    return 0;
}

// The prompt's only field is a container holding its entries. The same UserPrompt pointer is
// passed down, and on reading the object built by UserPromptListXlator is handed on as the result.
int UserPromptXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeContainerField(1, OBJ_USERPROMPT_LIST_ID, *obj);
        return 0;
    }
    *obj = NULL;
    Translatable* t = NULL;
    if (m->readContainerField(1, OBJ_USERPROMPT_LIST_ID, &t) != 0 || !t) {
        delete t;
        return -1;
    }
    *obj = t;
    return 0;
}

// ---------------------------------------------------------------- ExpectEntry / ExpectList

ExpectEntry::ExpectEntry(const char* e, const char* s, bool r) : expect(dup(e)), send(dup(s)), isRegex(r), actual(NULL) {}

ExpectEntry::~ExpectEntry() {
    free(expect);
    free(send);
    free(actual);
}

char* ExpectEntry::toString(Parser*) { return buildJSON("sbs", "send", send, "isRegex", (int)isRegex, "actual", actual); }

int ExpectEntryXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const ExpectEntry* e = static_cast<const ExpectEntry*>(*obj);
        m->writeStringField(1, e->expect);
        m->writeStringField(2, e->send);
        m->writeBoolField(3, e->isRegex);
        m->writeStringField(4, e->actual);
        return 0;
    }
    *obj = NULL;
    ExpectEntry* e = new ExpectEntry(NULL, NULL, false);
    if (readStr(m, 1, e->expect) || readStr(m, 2, e->send) || m->readBoolField(3, e->isRegex) ||
        readStr(m, 4, e->actual)) {
        delete e;
        return -1;
    }
    *obj = e;
    return 0;
}

ExpectList::~ExpectList() {
    while (head) {
        ExpectEntryList* n = head->next;
        delete head;
        head = n;
    }
}

int ExpectList::size() const {
    int n = 0;
    for (ExpectEntryList* e = head; e; e = e->next) n++;
    return n;
}

// Counts i down along the list: get(1) sees 1 at the first node, then 0 at the second and returns
// that entry. NULL can also mean a node in range that holds no entry.
ExpectEntry* ExpectList::get(int i) {
    if (i < 0) return NULL;
    for (ExpectEntryList* e = head; e; e = e->next)
        if (i-- == 0) return e->entry;
    return NULL;
}

void ExpectList::append(ExpectEntry* e) {
    ExpectEntryList** p = &head;
    while (*p) p = &(*p)->next;
    *p = new ExpectEntryList(e);
}

// Builds the array by hand: entries X and Y give "[ X, Y ]", an empty list "[  ]", and a node
// without an entry shows as null. The caller frees the result.
char* ExpectList::toString(Parser*) {
    std::string s = "[ ";
    for (ExpectEntryList* e = head; e; e = e->next) {
        if (e != head) s += ", ";
        char* t = e->entry ? e->entry->toString(NULL) : NULL;
        s += t ? t : "null";
        free(t);
    }
    s += " ]";
    return strdup(s.c_str());
}

int ExpectListNodeXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeObjectField(1, OBJ_EXPECTENTRY_ID, static_cast<const ExpectList::ExpectEntryList*>(*obj)->entry);
        return 0;
    }
    *obj = NULL;
    Translatable* t = NULL;
    // Only a failed read is an error here. A NULL entry is accepted and gives a node without one,
    // which toString and the destructor both handle.
    if (m->readObjectField(1, OBJ_EXPECTENTRY_ID, &t) != 0) {
        delete t;
        return -1;
    }
    *obj = new ExpectList::ExpectEntryList(static_cast<ExpectEntry*>(t));
    return 0;
}

int ExpectListListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (ExpectList::ExpectEntryList* e = static_cast<const ExpectList*>(*obj)->head; e; e = e->next)
            m->writeObject(OBJ_EXPECTLIST_NODE_ID, e);
        return 0;
    }
    *obj = NULL;
    ExpectList* l = new ExpectList();
    // tail is the link where the next node goes, so each node is attached without walking the list
    // again. This relies on the node constructor setting next to NULL.
    ExpectList::ExpectEntryList** tail = &l->head;
    while (m->hasNext()) {
        Translatable* t = NULL;
        if (m->readObject(OBJ_EXPECTLIST_NODE_ID, &t) != 0 || !t) {
            delete t;
            delete l;
            return -1;
        }
        *tail = static_cast<ExpectList::ExpectEntryList*>(t);
        tail = &(*tail)->next;
    }
    *obj = l;
    return 0;
}

// Same layering as UserPromptXlator: one container field, with the ExpectList itself built by
// ExpectListListXlator.
int ExpectListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeContainerField(1, OBJ_EXPECTLIST_LIST_ID, *obj);
        return 0;
    }
    *obj = NULL;
    Translatable* t = NULL;
    if (m->readContainerField(1, OBJ_EXPECTLIST_LIST_ID, &t) != 0 || !t) {
        delete t;
        return -1;
    }
    *obj = t;
    return 0;
}

// ---------------------------------------------------------------- JavaObject

JavaObject::JavaObject(const void* d, size_t len) : data((char*)malloc(len ? len : 1)), length(len) {
    // An empty block may come with a NULL pointer, which memcpy must not be given. The constructor
    // asks malloc for at least one byte, so a length of 0 still requests a real buffer.
    if (len) memcpy(data, d, len);
}

JavaObject::~JavaObject() { free(data); }

char* JavaObject::toString(Parser*) { return buildJSON("j", "length", (long long)length); }

int JavaObjectXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const JavaObject* j = static_cast<const JavaObject*>(*obj);
        m->writeBytesField(1, j->length, j->data);
        return 0;
    }
    *obj = NULL;
    size_t len = 0;
    char* data = NULL;
    if (m->readBytesField(1, len, data) != 0) {
        MessageBase::freeBytes(data);
        return -1;
    }
    *obj = new JavaObject(data, len);
    // JavaObject made its own copy, so the message's buffer is released here with the function
    // that belongs to it.
    MessageBase::freeBytes(data);
    return 0;
}

// ---------------------------------------------------------------- AuditLogEntry

AuditLogEntry::AuditLogEntry()
    : text1(NULL), value2(0), text3(NULL), value4(0), array5(NULL), array6(NULL), texts7to10{}, object11(NULL),
      texts12to14{}, value15(0) {}

AuditLogEntry::~AuditLogEntry() {
    free(text1);
    free(text3);
    delete array5;
    delete array6;
    for (char* s : texts7to10) free(s);
    delete object11;
    for (char* s : texts12to14) free(s);
}

char* AuditLogEntry::toString(Parser*) {
    return buildJSON("sjsiooj", "text1", text1, "value2", value2, "text3", text3, "value4", value4, "array5",
                     (Translatable*)array5, "array6", (Translatable*)array6, "value15", value15);
}

// The 15 fields are all required. Two runs of texts are kept in arrays, where index i is field 7 +
// i or 12 + i: texts7to10[3] is field 10 and texts12to14[0] is field 12.
int AuditLogEntryXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const AuditLogEntry* a = static_cast<const AuditLogEntry*>(*obj);
        m->writeStringField(1, a->text1);
        m->writeInt64Field(2, a->value2);
        m->writeStringField(3, a->text3);
        m->writeInt32Field(4, a->value4);
        m->writeObjectField(5, OBJ_ANYARRAY_ID, a->array5);
        m->writeObjectField(6, OBJ_ANYARRAY_ID, a->array6);
        for (int i = 0; i < 4; i++) m->writeStringField(7 + i, a->texts7to10[i]);
        m->writeObjectField(11, OBJ_JAVAOBJECT_ID, a->object11);
        for (int i = 0; i < 3; i++) m->writeStringField(12 + i, a->texts12to14[i]);
        m->writeInt64Field(15, a->value15);
        return 0;
    }
    *obj = NULL;
    AuditLogEntry* a = new AuditLogEntry();
    Translatable *t5 = NULL, *t6 = NULL, *t11 = NULL;
    bool bad = readStr(m, 1, a->text1) || m->readInt64Field(2, a->value2) || readStr(m, 3, a->text3) ||
               m->readInt32Field(4, a->value4);
    if (!bad) bad = m->readObjectField(5, OBJ_ANYARRAY_ID, &t5) != 0;
    // Stored before bad is tested again, so that anything a failed read left in t5 is freed with
    // the record. The same holds for t6 and t11; a skipped read just stores NULL.
    a->array5 = static_cast<AnyArray*>(t5);
    if (!bad) bad = m->readObjectField(6, OBJ_ANYARRAY_ID, &t6) != 0;
    a->array6 = static_cast<AnyArray*>(t6);
    for (int i = 0; i < 4 && !bad; i++) bad = readStr(m, 7 + i, a->texts7to10[i]) != 0;
    if (!bad) bad = m->readObjectField(11, OBJ_JAVAOBJECT_ID, &t11) != 0;
    a->object11 = static_cast<JavaObject*>(t11);
    for (int i = 0; i < 3 && !bad; i++) bad = readStr(m, 12 + i, a->texts12to14[i]) != 0;
    if (!bad) bad = m->readInt64Field(15, a->value15) != 0;
    if (bad) {
        delete a;
        return -1;
    }
    *obj = a;
    return 0;
}

int AuditLogEntryPrototype::callMemberFn(Parser*, Any** result, Translatable*, const char*, Any**) {
    // Clears the result so the caller does not pick up a stale value; callers that want no result
    // may pass NULL.
    if (result) *result = NULL;
    return TR_NOT_IMPLEMENTED;
}
