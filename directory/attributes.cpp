// Attributes: ordered names to values with display hints, their texts, script access and translators.
#include "directory/attributes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/guid_mac.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "runtime/properties.h"
#include "runtime/stringbuilder.h"

// ---- entries ----

Attributes::AttrList::AttrList(const char* n, Any* value, int hint, bool owns)
    : ObjRef(owns ? value : nullptr),
      Translatable(),
      name(strdup(n ? n : "")),
      displayHint(hint),
      ownsValue(owns),
      lent(owns ? nullptr : value),
      next(nullptr) {}

// The ObjRef part releases an owned value; a lent one is only forgotten.
Attributes::AttrList::~AttrList() { free(name); }

// Afterwards the entry owns its value whatever it held before. A lent value is only forgotten,
// since it still belongs to whoever lent it.
void Attributes::AttrList::replace(Any* value) {
    lent = nullptr;
    ownsValue = true;
    set(value);
}

// ---- the map ----

Attributes::Attributes() : head(nullptr) {}

Attributes::Attributes(const Attributes& other) : Translatable(), ZemPlaced(), head(nullptr) {
    // Copies keep the source's order, so a look-up on the copy answers as on the source.
    AttrList* last = nullptr;
    // Each value is cloned and the new entry owns the clone, even where the source entry only had
    // its value lent, so the copy does not depend on the lender. A NULL value stays NULL.
    for (AttrList* e = other.head; e; e = e->next) {
        Any* v = e->getValue();
        Any* copy = nullptr;
        if (v) {
            Translatable* t = nullptr;
            if (v->clone(nullptr, &t) == 0 && t) {
                copy = static_cast<Any*>(t);
            } else {
                log(0, "Warning: object is not clonable in Attributes::Attributes(const Attributes &);");
                // An empty Any stands in for a value that cannot be cloned, so the copy still has
                // the same names and the same number of entries.
                copy = new Any();
            }
        }
        AttrList* n = new AttrList(e->name, copy, e->displayHint, true);
        if (last)
            last->next = n;
        else
            head = n;
        last = n;
    }
}

Attributes::~Attributes() {
    forget();
    clear();
}

void Attributes::clear() {
    // The map is empty before any value goes: what a value's release runs (a collection, host code
    // with the lock let go of) reads no entry being freed.
    AttrList* e = head;
    head = nullptr;
    while (e) {
        // The successor is read before the entry is deleted, because the link goes with it.
        AttrList* n = e->next;
        delete e;
        e = n;
    }
}

// The first match from the head wins. As pushHead puts new entries in front, the newest of several
// entries with one name hides the older ones.
Attributes::AttrList* Attributes::find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* e = head; e; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// Takes over the entry and never looks for one of the same name, so names can repeat. holding is
// called only for an owned value; a lent one is left out.
void Attributes::pushHead(AttrList* e) {
    if (handedOut()) handOut(e->getValue());
    e->next = head;
    head = e;
    if (e->ownsValue) holding(this, e->getValue());
}

// Replaces the newest entry of that name in place, or adds one. A replaced entry keeps its
// position and its own hint; the hint given counts only for a new entry. For example, setting
// "port" to 22 with hint 1 and then to 23 with hint 5 leaves one entry, value 23 with hint 1.
void Attributes::setScalar(const char* name, Any* value, int hint) {
    AttrList* e = find(name);
    if (e && handedOut()) handOut(value);
    if (e) {
        e->replace(value);
        holding(this, value);
    } else {
        pushHead(new AttrList(name, value, hint, true));
    }
}

void Attributes::setAttribute(const char* name, bool value, int hint) {
    setScalar(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, int value, int hint) {
    setScalar(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, long long value, int hint) {
    setScalar(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, float value, int hint) {
    setScalar(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, double value, int hint) {
    setScalar(name, new Any(value), hint);
}

// Unlike the overloads for numbers and flags, this one always adds an entry. Setting "a" to "x"
// and then to "y" leaves two entries: size gives 2, getAttribute finds "y", and "x" stays behind
// it.
void Attributes::setAttribute(const char* name, const char* value, int hint) {
    pushHead(new AttrList(name, new Any(value), hint, true));
}

// Takes over value and adds an entry even if the name exists; addOrSetAttribute is the call that
// replaces.
void Attributes::addAttribute(const char* name, Any* value, int hint) {
    pushHead(new AttrList(name, value, hint, true));
}

void Attributes::addOrSetAttribute(const char* name, Any* value, int hint) { setScalar(name, value, hint); }

// The map never frees this value, so the caller must keep it alive as long as the entry holds it.
void Attributes::setAttributeDontFree(const char* name, Any* value, int hint) {
    pushHead(new AttrList(name, value, hint, false));
}

// The value stays the map's, and replacing the entry or clearing the map ends its use. NULL means
// either no entry or an entry without a value.
Any* Attributes::getAttribute(const char* name) {
    AttrList* e = find(name);
    return e ? e->getValue() : nullptr;
}

const Any* Attributes::getAttribute(const char* name) const {
    AttrList* e = find(name);
    return e ? e->getValue() : nullptr;
}

// Always gives a new Any for the caller to delete, never a pointer into the map.
Any* Attributes::getAttributeOrUndefined(const char* name) const {
    const Any* v = getAttribute(name);
    return v ? new Any(*v) : new Any(ANY_UNDEFINED);
}

// Does not stop at the newest entry as find does: values of other types are passed over. With a
// number 22 stored as "port" over an older text "ssh", getAttribute gives the 22 and this gives
// "ssh". An entry with a NULL value ends the search. The text belongs to the value found.
const char* Attributes::getStringAttribute(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* e = head; e; e = e->next) {
        if (strcmp(e->name, name) != 0) continue;
        Any* v = e->getValue();
        if (v == nullptr) return nullptr;
        if (v->getTypeId() == ANY_STRING) return v->getText();
    }
    return nullptr;
}

// A missing name gives 0, which cannot be told from a stored hint of 0.
int Attributes::getDisplayHint(const char* name) const {
    AttrList* e = find(name);
    return e ? e->displayHint : 0;
}

// One key per entry from the head, so a repeated name appears repeatedly. The keys are copies and
// the array ends with NULL; freeKeys releases both.
char** Attributes::getKeys() const {
    char** keys = (char**)calloc((size_t)size() + 1, sizeof(char*));
    if (keys == nullptr) return nullptr;
    int i = 0;
    for (AttrList* e = head; e; e = e->next) keys[i++] = strdup(e->name);
    return keys;
}

void Attributes::freeKeys(char** keys) {
    if (keys == nullptr) return;
    for (char** k = keys; *k; k++) free(*k);
    free(keys);
}

int Attributes::size() const {
    int n = 0;
    for (AttrList* e = head; e; e = e->next) n++;
    return n;
}

namespace {

// Two values of entries: NULL equals only NULL.
bool valuesEqual(const Any* a, const Any* b) {
    if (a == nullptr || b == nullptr) return a == b;
    bool eq = false;
    // A comparison that reports an error counts as not equal.
    return a->isEqual(nullptr, &eq, b) == 0 && eq;
}

}  // namespace

bool Attributes::operator==(const Attributes& other) const {
    if (size() != other.size()) return false;
    // When enter refuses, the maps count as different and leave must not be called. After a
    // successful enter each path has to reach leave, so the loops below end through their
    // conditions and not by returning.
    if (!ValueWalk::enter(this)) return false;
    bool equal = true;
    for (AttrList* e = head; e && equal; e = e->next) {
        bool seen = false;
        for (AttrList* o = other.head; o && equal; o = o->next) {
            if (strcmp(o->name, e->name) != 0) continue;
            seen = true;
            // Entries are matched by name, not by position, so order does not matter; the display
            // hints must agree as well as the values.
            equal = valuesEqual(e->getValue(), o->getValue()) && e->displayHint == o->displayHint;
        }
        equal = equal && seen;
    }
    ValueWalk::leave();
    return equal;
}

// The call itself always succeeds; a NULL or an object of another type just gives false.
int Attributes::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    *equal = other != nullptr && other->getObjectID() == OBJ_ATTRIBUTES_ID &&
             *this == *static_cast<const Attributes*>(other);
    return 0;
}

int Attributes::clone(const Principal*, Translatable** copy) const {
    *copy = new Attributes(*this);
    return 0;
}

char* Attributes::toString(Parser* p) {
    if (!ValueWalk::enter(this)) return nullptr;
    // A value's text may come from host code with zem's lock let go of (a Java object's), and the
    // map be changed or let go of meanwhile: the map stays while it is read, and after such a value
    // the walk goes on only from an entry still in it.
    WalkHold hold(this);
    StringBuilder sb;
    sb.append("{ ");
    bool first = true;
    for (AttrList* e = head; e; e = e->next) {
        if (!first) sb.append(", ");
        first = false;
        sb.append("\"");
        sb.append(e->name);
        sb.append("\" : ");
        Any* v = e->getValue();
        // The counter is compared after the value's text has been made; a change means the lock
        // was let go of meanwhile, so e and v can no longer be relied on.
        unsigned long long before = zemLetGoCount();
        char* t = v ? heldText(p, v) : nullptr;
        sb.append(t ? t : "null");
        free(t);
        if (zemLetGoCount() != before) {
            // The search compares only addresses and does not read e, which may have been freed.
            // If e is gone the text ends with the entries so far; otherwise the value is fetched
            // again, as it may have been replaced.
            AttrList* still = head;
            while (still && still != e) still = still->next;
            if (still == nullptr) break;
            v = e->getValue();
        }
        // A value with an mts type gets a second member after it: an entry "size" of mts type 3 is
        // followed by "size_mts" : 3. Plain strings are left out.
        if (v && v->getMtsType() != MTS_NONE && v->getTypeWord() != ANY_PLAIN_STRING) {
            char num[16];
            snprintf(num, sizeof num, "%d", v->getMtsType());
            sb.append(", \"");
            sb.append(e->name);
            sb.append("_mts\" : ");
            sb.append(num);
        }
    }
    sb.append(" }");
    ValueWalk::leave();
    return sb.take();
}

char* Attributes::toJSON(Parser* p) { return toString(p); }

// Follows the map's order, so setting "a" to "1" and then "b" to "2" gives b=2&a=1. An empty map
// gives NULL, not an empty text; the caller frees the result.
char* Attributes::toHTTPQuery() const {
    if (head == nullptr) return nullptr;
    StringBuilder sb;
    for (AttrList* e = head; e; e = e->next) {
        Any* v = e->getValue();
        char* text = nullptr;
        // A missing value, a null and a string without text all give the empty text.
        if (v && v->getTypeId() == ANY_STRING)
            text = v->getText() ? strdup(v->getText()) : nullptr;
        else if (v && v->getTypeId() != ANY_NULL)
            text = v->toString(nullptr);
        char* n = urlEncode(e->name);
        char* t = urlEncode(text ? text : "");
        if (e != head) sb.append("&");
        sb.append(n ? n : "");
        sb.append("=");
        sb.append(t ? t : "");
        free(n);
        free(t);
        free(text);
    }
    char* out = sb.take();
    return out ? out : strdup("");
}

// Reads what follows the first question mark; without one the result is NULL, and with nothing
// after it an empty map. In x?a=1&&b=2=3 the empty part is skipped and each part is split at its
// first equals sign, giving "a" as "1" and "b" as "2=3". One part without an equals sign makes the
// whole result NULL. The caller owns the map.
Attributes* Attributes::fromURL(const char* url) {
    const char* q = url ? strchr(url, '?') : nullptr;
    if (q == nullptr) return nullptr;
    Attributes* a = new Attributes();
    const char* p = q + 1;
    while (*p) {
        const char* end = strchr(p, '&');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0) {
            const char* eq = (const char*)memchr(p, '=', len);
            if (eq == nullptr) {
                delete a;
                return nullptr;
            }
            std::string name(p, (size_t)(eq - p));
            std::string value(eq + 1, len - (size_t)(eq - p) - 1);
            a->setAttribute(name.c_str(), value.c_str(), 0);
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return a;
}

// ---- script access ----

int Attributes::getField(Parser* p, Any** result, const char* name) const {
    AttrList* e = find(name);
    // Entries come before the fields of the base class, so an entry can hide one of those. An
    // entry without a value counts as missing here.
    if (e && e->getValue()) {
        *result = e->getValue()->createReference();
        return 0;
    }
    return Translatable::getField(p, result, name);
}

int Attributes::setField(Parser*, const char* name, Any* value) {
    addOrSetAttribute(name, value, 0);
    return 0;
}

int Attributes::getArrayElement(Parser* p, Any** result, const Any* index) const {
    if (index == nullptr || index->getTypeId() != ANY_STRING) return 24;
    return getField(p, result, index->getText() ? index->getText() : "");
}

int Attributes::setArrayElement(Parser* p, const Any* index, Any* value) {
    if (index == nullptr || index->getTypeId() != ANY_STRING) {
        // setField takes the value over, so the refusal has to free it too; the caller gives it up
        // either way.
        delete value;
        return 24;
    }
    return setField(p, index->getText() ? index->getText() : "", value);
}

// ---- translators ----

int AttributesAXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Attributes::AttrList* e = static_cast<const Attributes::AttrList*>(*obj);
        m->writeStringField(1, e->name);
        m->writeInt32Field(2, e->displayHint);
        m->writeObjectField(3, OBJ_ANY_ID, e->getValue());
        return 0;
    }
    char* name = nullptr;
    int hint = 0;
    Translatable* value = nullptr;
    if (m->readStringField(1, name) != 0 || m->readInt32Field(2, hint) != 0 ||
        m->readObjectField(3, OBJ_ANY_ID, &value) != 0) {
        MessageBase::freeString(name);
        delete value;
        *obj = nullptr;
        return -1;
    }
    *obj = new Attributes::AttrList(name, static_cast<Any*>(value), hint, true);
    // The entry made its own copy of the name in its constructor, so the message's text can go.
    MessageBase::freeString(name);
    return 0;
}

int AttributesALXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Attributes* a = static_cast<const Attributes*>(*obj);
        for (Attributes::AttrList* e = a->head; e; e = e->next) m->writeObject(OBJ_ATTRIBUTES_ENTRY_ID, e);
        return 0;
    }
    Attributes* a = new Attributes();
    Attributes::AttrList* last = nullptr;
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(OBJ_ATTRIBUTES_ENTRY_ID, &t) != 0 || t == nullptr) {
            // Entries already linked belong to the map, so deleting it frees them all.
            delete a;
            *obj = nullptr;
            return -1;
        }
        Attributes::AttrList* e = static_cast<Attributes::AttrList*>(t);
        // Entries are appended, not pushed onto the head: that keeps the sender's order, and with
        // it which of several entries with one name a look-up finds.
        if (last)
            last->next = e;
        else
            a->head = e;
        last = e;
    }
    *obj = a;
    return 0;
}

int AttributesXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeContainerField(1, OBJ_ATTRIBUTES_LIST_ID, *obj);
        return 0;
    }
    // The object read from the container is already the finished Attributes made by
    // AttributesALXlator, so it is passed on as the result. A container without one is a failure.
    Translatable* list = nullptr;
    if (m->readContainerField(1, OBJ_ATTRIBUTES_LIST_ID, &list) != 0 || list == nullptr) {
        delete list;
        *obj = nullptr;
        return -1;
    }
    *obj = list;
    return 0;
}

// ---- properties as attributes ----

namespace {

// Oldest entry first onto the head, so the map lists the newest first and a look-up answers as
// Properties::getProperty does.
Attributes* propertiesAttributes(const Properties* p) {
    std::vector<const PropertyEntry*> entries;
    // A NULL p gives an empty map. The entries are collected first because the list runs one way
    // only and has to be walked backwards.
    for (const PropertyEntry* e = p ? p->first() : nullptr; e; e = e->next) entries.push_back(e);
    Attributes* a = new Attributes();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        a->addAttribute((*it)->key, new Any((*it)->value), 0);
    return a;
}


}  // namespace

void installPropertiesHook() {
    if (qib_hook_properties_attributes != propertiesAttributes) qib_hook_properties_attributes = propertiesAttributes;
}

// Also called by the translator registration, so that the builder is in place even where the linker
// leaves this file's static initialiser out.
void installPropertiesAttributesHook() { qib_hook_properties_attributes = propertiesAttributes; }
