/*
 * Builds, changes and frees alerts and carries them through messages. The public update calls
 * gather their arguments into a fresh NULL-terminated array and end in updateWithTime, which swaps
 * that array in and then tells the alert manager, if the alert has one. AlertFactory gives each
 * alert it makes the manager it holds at that moment, so setting another one later does not reach
 * alerts already made. AlertXlator writes an alert field by field and rebuilds it on the other
 * side; a rebuilt alert has no manager, so neither changing nor freeing it reports anything.
 */
#include "directory/alerts.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/recordio.h"
#include "runtime/guid_mac.h"
#include "runtime/mesg.h"
#include "zem/any.h"
#include "zem/buildjson.h"

using recordio::dup;
using recordio::readStr;

AlertFactory* _serverAlertFactory = NULL;

namespace {

// Fields 1 to 14 carry the fixed parts and argument i travels in field 15 + i. The limit below is
// thus 255 - 15 + 1 = 241 arguments, the last of them (i = 240) in field 255.
const int kFirstArgField = 15;
// Field numbers are one byte: no alert can carry more arguments than this.
const int kMaxArgs = 255 - kFirstArgField + 1;

void freeArgs(Any** args) {
    if (!args) return;
    for (Any** a = args; *a; a++) delete *a;
    free(args);
}

// Reads pointers until a null one, so a call that leaves out the closing NULL reads past its
// arguments. With no values the result is still an array, holding just the terminator.
Any** argsFrom(va_list ap) {
    std::vector<Any*> v;
    for (Any* a = va_arg(ap, Any*); a; a = va_arg(ap, Any*)) v.push_back(a);
    Any** out = (Any**)calloc(v.size() + 1, sizeof(Any*));
    for (size_t i = 0; i < v.size(); i++) out[i] = v[i];
    return out;
}

}  // namespace

Alert::Alert(DirName* by, DirName* about, bool ev)
    : isEvent(ev), createdBy(by), createdAbout(about), guid(NULL), generation(0), level(0), errorCode(0), time(0),
      id(NULL), exceptionMesg(NULL), exceptionTrace(NULL), acl(NULL), attributes(NULL),
      args((Any**)calloc(1, sizeof(Any*))), alertManager(NULL) {
    // The guid is copied so that the destructor can release it with free like the other texts;
    // makeGuid's own buffer goes back through freeGuid.
    char* g = makeGuid();
    guid = dup(g);
    freeGuid(g);
}

// The copy keeps the source's guid and generation instead of starting with fresh ones as the other
// constructor does.
Alert::Alert(const Alert& o)
    : Translatable(), isEvent(o.isEvent), createdBy(o.createdBy ? new DirName(*o.createdBy) : NULL),
      createdAbout(o.createdAbout ? new DirName(*o.createdAbout) : NULL), guid(dup(o.guid)),
      generation(o.generation), level(o.level), errorCode(o.errorCode), time(o.time), id(dup(o.id)),
      exceptionMesg(dup(o.exceptionMesg)), exceptionTrace(dup(o.exceptionTrace)),
      acl(o.acl ? new Acl(o.acl->text) : NULL), attributes(o.attributes ? new Attributes(*o.attributes) : NULL),
      args(NULL), alertManager(NULL) {
    int n = o.argCount();
    args = (Any**)calloc((size_t)n + 1, sizeof(Any*));
    for (int i = 0; i < n; i++) args[i] = new Any(*o.args[i]);
}

Alert::~Alert() {
    // This has to come first: the manager is handed the alert while its names, texts and arguments
    // are still there to read.
    if (alertManager && !isEvent) alertManager->alertDestroyed(this);
    delete createdBy;
    delete createdAbout;
    free(guid);
    free(id);
    free(exceptionMesg);
    free(exceptionTrace);
    delete acl;
    delete attributes;
    freeArgs(args);
}

int Alert::argCount() const {
    int n = 0;
    while (args && args[n]) n++;
    return n;
}

// Takes over newArgs and deletes the old values, so newArgs must not contain a value the alert
// already holds. The manager is told last and therefore sees the new generation, level, id and
// arguments together.
void Alert::updateWithTime(AlertLevel l, int code, long long t, const char* newId, Any** newArgs) {
    generation++;
    level = l;
    errorCode = code;
    time = t;
    recordio::assign(id, newId);
    freeArgs(args);
    args = newArgs;
    if (alertManager) alertManager->alertUpdated(this);
}

void Alert::update(AlertLevel l, int code, const char* newId, ...) {
    va_list ap;
    va_start(ap, newId);
    Any** a = argsFrom(ap);
    va_end(ap);
    updateWithTime(l, code, (long long)::time(NULL), newId, a);
}

// The type of the third argument picks the overload: a long is the time to record, a text is the
// id and the time is now.
void Alert::update(AlertLevel l, int code, long t, const char* newId, ...) {
    va_list ap;
    va_start(ap, newId);
    Any** a = argsFrom(ap);
    va_end(ap);
    updateWithTime(l, code, (long long)t, newId, a);
}

void Alert::updateWithArray(AlertLevel l, int code, const char* newId, Any** given) {
    int n = 0;
    while (given && given[n]) n++;
    // The pointers move into an array of the alert's own, since updateWithTime keeps the array it
    // gets and later frees it, while the caller's array stays with the caller.
    Any** a = (Any**)calloc((size_t)n + 1, sizeof(Any*));
    for (int i = 0; i < n; i++) a[i] = given[i];
    updateWithTime(l, code, (long long)::time(NULL), newId, a);
}

// Neither this nor setAcl nor addAttribute raises the generation or calls the manager; a change
// made here is reported with the next update.
void Alert::setException(const char* message, const char* trace) {
    recordio::assign(exceptionMesg, message);
    recordio::assign(exceptionTrace, trace);
}

void Alert::setAcl(const Acl* a) {
    // The copy is made before the old ACL goes, so passing the alert's own acl works.
    Acl* copy = a ? new Acl(a->text) : NULL;
    delete acl;
    acl = copy;
}

void Alert::addAttribute(const char* n, Any* value, int hint) {
    if (!attributes) attributes = new Attributes();
    attributes->addOrSetAttribute(n, value, hint);
}

// The arguments are left out of the text, and the time is cut to an int.
char* Alert::toString(Parser*) {
    return buildJSON("boosiiiisssoo", "isEvent", (int)isEvent, "createdBy", (Translatable*)createdBy, "createdAbout",
                     (Translatable*)createdAbout, "guid", guid, "generation", generation, "level", level,
                     "errorCode", errorCode, "time", (int)time, "id", id, "exceptionMesg", exceptionMesg,
                     "exceptionTrace", exceptionTrace, "acl", (Translatable*)acl, "attributes",
                     (Translatable*)attributes);
}

Alert* AlertFactory::createAlert(DirName* about) { return createAlert(NULL, about); }

// Both names pass to the alert, whose destructor deletes them, so the caller must not free them or
// use one name for two alerts.
Alert* AlertFactory::createAlert(DirName* by, DirName* about) {
    Alert* a = new Alert(by, about, false);
    a->alertManager = alertManager;
    return a;
}

Alert* AlertFactory::createEvent(DirName* about) { return createEvent(NULL, about); }

// An event gets the manager too: its updates are reported, but the destructor skips the call for
// it.
Alert* AlertFactory::createEvent(DirName* by, DirName* about) {
    Alert* a = new Alert(by, about, true);
    a->alertManager = alertManager;
    return a;
}

int AlertXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Alert* a = static_cast<const Alert*>(*obj);
        m->writeBoolField(1, a->isEvent);
        m->writeObjectField(2, OBJ_DIRNAME_ID, a->createdBy);
        m->writeObjectField(3, OBJ_DIRNAME_ID, a->createdAbout);
        m->writeStringField(4, a->guid);
        m->writeInt32Field(5, a->generation);
        m->writeInt32Field(6, a->level);
        m->writeInt32Field(7, a->errorCode);
        m->writeInt32Field(8, (int)a->time);
        m->writeStringField(9, a->id);
        m->writeStringField(10, a->exceptionMesg);
        m->writeStringField(11, a->exceptionTrace);
        m->writeObjectField(12, OBJ_ACL_ID, a->acl);
        m->writeObjectField(13, OBJ_ATTRIBUTES_ID, a->attributes);
        int n = a->argCount();
        if (n > kMaxArgs) n = kMaxArgs;
        m->writeInt32Field(14, n);
        for (int i = 0; i < n; i++) m->writeObjectField(kFirstArgField + i, OBJ_ANY_ID, a->args[i]);
        return 0;
    }
    *obj = NULL;
    Alert* a = new Alert(NULL, NULL, false);
    Translatable *by = NULL, *about = NULL, *acl = NULL, *attrs = NULL;
    int time32 = 0;
    int n = 0;
    bool bad = m->readBoolField(1, a->isEvent) != 0;
    if (!bad) bad = m->readObjectField(2, OBJ_DIRNAME_ID, &by) != 0;
    // Each object goes into the alert as soon as it is read, even after a failure, so the single
    // delete at the end frees whatever had arrived.
    a->createdBy = static_cast<DirName*>(by);
    if (!bad) bad = m->readObjectField(3, OBJ_DIRNAME_ID, &about) != 0;
    a->createdAbout = static_cast<DirName*>(about);
    if (!bad)
        bad = readStr(m, 4, a->guid) || m->readInt32Field(5, a->generation) || m->readInt32Field(6, a->level) ||
              m->readInt32Field(7, a->errorCode) || m->readInt32Field(8, time32) || readStr(m, 9, a->id) ||
              readStr(m, 10, a->exceptionMesg) || readStr(m, 11, a->exceptionTrace);
    a->time = time32;
    if (!bad) bad = m->readObjectField(12, OBJ_ACL_ID, &acl) != 0;
    a->acl = static_cast<Acl*>(acl);
    if (!bad) bad = m->readObjectField(13, OBJ_ATTRIBUTES_ID, &attrs) != 0;
    a->attributes = static_cast<Attributes*>(attrs);
    // The count comes from the peer: no more than the fields that can follow it.
    if (!bad) bad = m->readInt32Field(14, n) != 0 || n < 0 || n > kMaxArgs;
    if (!bad) {
        free(a->args);
        // The array is zeroed and one longer than n, so it is NULL-terminated at every step and a
        // failure halfway frees just the arguments read so far.
        a->args = (Any**)calloc((size_t)n + 1, sizeof(Any*));
        for (int i = 0; i < n && !bad; i++) {
            Translatable* t = NULL;
            // An argument that reads as NULL fails the whole alert, because a NULL inside the
            // array would end it early.
            bad = m->readObjectField(kFirstArgField + i, OBJ_ANY_ID, &t) != 0 || !t;
            if (bad) delete t;
            else a->args[i] = static_cast<Any*>(t);
        }
    }
    if (bad) {
        delete a;
        return -1;
    }
    *obj = a;
    return 0;
}
