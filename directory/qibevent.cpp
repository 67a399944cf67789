/*
 * Carries one directory event through its life: building it, copying it, printing it as JSON and
 * moving it through a message. An event owns everything its pointers refer to. The default
 * constructor sets them all to NULL, and the others build on it, so the destructor can release an
 * event in any state of completion. QibEventXlator relies on this too: it fills a default event
 * field by field and deletes it when a required field cannot be read.
 */
#include "directory/qibevent.h"

#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "directory/principal.h"
#include "directory/recordio.h"
#include "directory/records.h"
#include "runtime/guid_mac.h"
#include "runtime/mesg.h"
#include "zem/buildjson.h"

using recordio::dup;
using recordio::optField;
using recordio::optStr;
using recordio::readStr;

namespace {

// The text from makeGuid has to go back through freeGuid, whereas the destructor releases guid
// with free, hence the copy.
char* newGuid() {
    char* g = makeGuid();
    char* out = dup(g);
    freeGuid(g);
    return out;
}

// The number is the index into the table, so 2 gives "complete". Values outside 0 to 4 give
// "unknown"; a text added to the table needs the upper bound raised as well.
const char* updateTypeText(int t) {
    static const char* const texts[] = {"", "update", "complete", "failed", "canceled"};
    return t >= 0 && t <= 4 ? texts[t] : "unknown";
}

}  // namespace

// These values are also what a received event keeps for optional fields that bring nothing, so
// important is true unless the sender says otherwise.
QibEvent::QibEvent()
    : domain(NULL), guid(NULL), eventClass(NULL), asset(NULL), workflowName(NULL), triggerName(NULL),
      principal(NULL), variables(NULL), dirClass(NULL), operation(NULL), updateType(0), description(NULL),
      dirError(0), important(true), object(NULL), attributes(NULL), assetId(NULL) {}

QibEvent::QibEvent(const char* cls) : QibEvent() {
    eventClass = dup(cls);
    guid = newGuid();
}

QibEvent::QibEvent(const char* d, const char* a, const char* cls) : QibEvent() {
    domain = dup(d);
    asset = dup(a);
    eventClass = dup(cls);
    guid = newGuid();
}

// The guid is the caller's and not a new one, so several updates about one operation can carry the
// same value.
QibEvent::QibEvent(const char* d, const char* dc, const char* op, const char* g, int ut) : QibEvent() {
    domain = dup(d);
    dirClass = dup(dc);
    operation = dup(op);
    guid = dup(g);
    updateType = ut;
    eventClass = dup("lengthy-operation");
}

QibEvent::QibEvent(const char* d, const char* dc, const char* op, const char* g, int ut, int err, const char* desc)
    : QibEvent(d, dc, op, g, ut) {
    dirError = err;
    description = dup(desc);
}

// A deep copy that keeps the guid, so the copy stands for the same event. The object pointers
// start as NULL and are filled in the body only where the source has something.
QibEvent::QibEvent(const QibEvent& o)
    : Translatable(), domain(dup(o.domain)), guid(dup(o.guid)), eventClass(dup(o.eventClass)), asset(dup(o.asset)),
      workflowName(dup(o.workflowName)), triggerName(dup(o.triggerName)), principal(NULL), variables(NULL),
      dirClass(dup(o.dirClass)), operation(dup(o.operation)), updateType(o.updateType),
      description(dup(o.description)), dirError(o.dirError), important(o.important), object(NULL),
      attributes(NULL), assetId(dup(o.assetId)) {
    if (o.principal) {
        // Built field by field so that the copy writes no log line.
        principal = new Principal();
        principal->name = dup(o.principal->name);
        principal->domain = dup(o.principal->domain);
        principal->signature = dup(o.principal->signature);
        principal->session = o.principal->session;
    }
    if (o.variables) variables = new UserPrompt(*o.variables);
    if (o.attributes) attributes = new Attributes(*o.attributes);
    // If the clone fails, the copy simply has no object, and whatever clone left in c is deleted.
    if (o.object) {
        Translatable* c = NULL;
        if (o.object->clone(NULL, &c) == 0) object = c;
        else delete c;
    }
}

QibEvent::~QibEvent() {
    for (char* s : {domain, guid, eventClass, asset, workflowName, triggerName, dirClass, operation, description,
                    assetId})
        free(s);
    delete principal;
    delete variables;
    delete object;
    delete attributes;
}

char* QibEvent::toString(Parser*) {
    // The format has one letter for each name and value pair, 17 in all, and must change with the
    // list. The casts matter because variable arguments are not converted: Principal has two
    // bases, so the Translatable part has to be chosen explicitly.
    return buildJSON("ssssssoossssiioso", "domain", domain, "guid", guid, "class", eventClass, "asset", asset,
                     "workflowName", workflowName, "triggerName", triggerName, "principal", (Translatable*)principal,
                     "variables", (Translatable*)variables, "dirClass", dirClass, "operation", operation,
                     "updateType", updateTypeText(updateType), "description", description, "dirError", dirError,
                     "important", important ? 1 : 0, "object", object, "assetId", assetId, "attributes",
                     (Translatable*)attributes);
}

int QibEventXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const QibEvent* e = static_cast<const QibEvent*>(*obj);
        m->writeStringField(1, e->domain);
        m->writeStringField(2, e->guid);
        m->writeStringField(3, e->eventClass);
        m->writeStringField(4, e->asset);
        m->writeStringField(5, e->workflowName);
        m->writeStringField(6, e->triggerName);
        m->writeObjectField(7, OBJ_PRINCIPAL_ID, e->principal);
        m->writeObjectField(8, OBJ_USERPROMPT_ID, e->variables);
        m->writeStringField(9, e->dirClass);
        m->writeStringField(10, e->operation);
        m->writeInt32Field(11, e->updateType);
        m->writeStringField(12, e->description);
        m->writeInt32Field(13, e->dirError);
        m->writeBoolField(14, e->important);
        // An object without a type id of its own cannot travel: it goes as "none".
        int id = e->object ? e->object->getObjectID() : 0;
        if (id <= 0 || !MessageBase::findXlatorFn(id)) id = 0;
        // The id goes ahead of the object because the reader needs it to pick the translator for
        // field 16.
        m->writeInt32Field(15, id);
        m->writeObjectField(16, id, id ? e->object : NULL);
        m->writeObjectField(17, OBJ_ATTRIBUTES_ID, e->attributes);
        m->writeStringField(18, e->assetId);
        return 0;
    }
    *obj = NULL;
    // Values are stored in e as they are read, so a single delete releases them all on failure.
    QibEvent* e = new QibEvent();
    Translatable* t7 = NULL;
    Translatable* t8 = NULL;
    bool bad = readStr(m, 1, e->domain) || readStr(m, 2, e->guid) || readStr(m, 3, e->eventClass) ||
               readStr(m, 4, e->asset) || readStr(m, 5, e->workflowName) || readStr(m, 6, e->triggerName);
    if (!bad) bad = m->readObjectField(7, OBJ_PRINCIPAL_ID, &t7) != 0;
    // Assigned before bad is tested, so that anything a failed read left in t7 is freed along with
    // e.
    e->principal = static_cast<Principal*>(t7);
    if (!bad) bad = m->readObjectField(8, OBJ_USERPROMPT_ID, &t8) != 0;
    e->variables = static_cast<UserPrompt*>(t8);
    if (bad) {
        delete e;
        return -1;
    }
    // From here on a field that cannot be read no longer rejects the event.
    optStr(m, 9, e->dirClass);
    optStr(m, 10, e->operation);
    optField(m, &MessageBase::readInt32Field, 11, e->updateType);
    optStr(m, 12, e->description);
    optField(m, &MessageBase::readInt32Field, 13, e->dirError);
    optField(m, &MessageBase::readBoolField, 14, e->important);
    int id = 0;
    optField(m, &MessageBase::readInt32Field, 15, id);
    // An id of 0 means the sender had no object it could send, so field 16 is not read.
    if (id != 0) {
        Translatable* o = NULL;
        // The id comes from the message and may name a type that cannot be read here. The event is
        // then kept without its object, and recover lets the reads of fields 17 and 18 go on.
        if (m->readObjectField(16, id, &o) == 0)
            e->object = o;
        else
            m->recover();
    }
    Translatable* a = NULL;
    if (m->readObjectField(17, OBJ_ATTRIBUTES_ID, &a) == 0)
        e->attributes = static_cast<Attributes*>(a);
    else
        m->recover();
    optStr(m, 18, e->assetId);
    *obj = e;
    return 0;
}
