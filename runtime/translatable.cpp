/*
 * Supplies the fallback behaviour of script-visible objects and keeps a linked list of named
 * pointers. The fallbacks refuse most operations with a status code, clearing the result pointer
 * where they are given one. What an object says about itself is built from its virtual isPrototype
 * and getObjectID, so overriding those two also changes getField, getClassOf and toString. The
 * qib_hook_ function pointers may be unset, so each is tested before it is called.
 */
#include "runtime/translatable.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/hooks.h"
#include "runtime/log.h"

int Translatable::callMemberFn(Parser*, Any** result, Translatable*, const char*, Any**) {
    if (result) *result = nullptr;
    return TR_NO_SUCH_FUNCTION;
}

int Translatable::call(Parser*, const Location*, Any** result, Any**) {
    if (result) *result = nullptr;
    return TR_CALL_FAILED;
}

int Translatable::getField(Parser*, Any** result, const char* name) const {
    // Only "prototype" is answered, and only for a subclass whose getObjectID gives something
    // other than the default -1.
    if (name == nullptr || strcmp(name, "prototype") != 0 || getObjectID() == -1 ||
        qib_hook_prototype_value == nullptr) {
        if (result) *result = nullptr;
        return TR_NO_SUCH_PROPERTY;
    }
    Any* v = qib_hook_prototype_value(this);
    // Without a result pointer nobody would own the new value, so it is deleted here.
    if (result)
        *result = v;
    else if (v && qib_hook_delete_any)
        qib_hook_delete_any(v);
    return 0;
}

int Translatable::setField(Parser*, const char*, Any* value) {
    // The value is consumed despite the refusal; a caller that deleted it too would free it twice.
    if (value && qib_hook_delete_any) qib_hook_delete_any(value);
    return TR_NOT_IMPLEMENTED;
}

int Translatable::getArrayElement(Parser*, Any** result, const Any*) const {
    if (result) *result = nullptr;
    return TR_NOT_IMPLEMENTED;
}

int Translatable::setArrayElement(Parser*, const Any*, Any* value) {
    if (value && qib_hook_delete_any) qib_hook_delete_any(value);
    return TR_NOT_IMPLEMENTED;
}

int Translatable::findNext(Parser*, Any** result, const Any*) {
    if (result) *result = nullptr;
    return TR_NOT_IMPLEMENTED;
}

// A class that forgot to override this is a programming error, but a daemon must not die of a
// printed value: the log names it and the text says what the object is.
char* Translatable::toString(Parser* p) {
    log(0, "VIRTUAL tostring called");
    const char* cls = getClassOf(p);
    // sizeof counts the terminator: for "object" this is 6 + 10 = 16 bytes, holding the 15
    // characters of "[object object]".
    size_t n = strlen(cls) + sizeof("[object ]");
    char* s = (char*)malloc(n);
    if (s) snprintf(s, n, "[object %s]", cls);
    return s;
}

char* Translatable::toJSON(Parser* p) { return toString(p); }

bool Translatable::copyToJavaAsRef() const { return false; }

int Translatable::getObjectID() const { return -1; }

bool Translatable::isAssignable() { return false; }

bool Translatable::isPrototype() { return false; }

int Translatable::clone(const Principal*, Translatable**) const { return TR_NOT_IMPLEMENTED; }

int Translatable::isEqual(const Principal*, bool*, const Translatable*) const { return TR_NOT_IMPLEMENTED; }

int Translatable::compareTo(const Principal*, int*, const Translatable*) const { return TR_NOT_IMPLEMENTED; }

int Translatable::construct(Parser*, Any**, Translatable**) const { return TR_NOT_IMPLEMENTED; }

const char* Translatable::getTypeOf(Parser*) const {
    // isPrototype is not const in the interface; asking it does not change the object.
    return const_cast<Translatable*>(this)->isPrototype() ? "undefined" : "object";
}

const char* Translatable::getClassOf(Parser*) const {
    // The result must not be null, since toString passes it straight to strlen; hence the final
    // fallback to "object".
    if (const_cast<Translatable*>(this)->isPrototype()) return "prototype";
    const char* name = qib_hook_class_name ? qib_hook_class_name(getObjectID()) : nullptr;
    return name ? name : "object";
}

Registry::Entry* Registry::_regList = nullptr;

void Registry::registerObject(const char* name, void* value) {
    Entry* e = new Entry;
    e->value = value;
    e->name = strdup(name ? name : "");
    e->next = _regList;
    _regList = e;
}

void* Registry::getObject(const char* name) {
    if (name == nullptr) return nullptr;
    // New entries go in at the head, so the latest registration of a name hides older ones until
    // it is removed.
    for (Entry* e = _regList; e; e = e->next)
        if (strcmp(e->name, name) == 0) return e->value;
    return nullptr;
}

void Registry::unregisterObject(void* value) {
    // link addresses the pointer that leads to the current entry, so removing the head needs no
    // special case. After a removal it stays put, and the successor is tested next.
    Entry** link = &_regList;
    while (*link) {
        Entry* e = *link;
        if (e->value == value) {
            *link = e->next;
            free(e->name);
            delete e;
        } else {
            link = &e->next;
        }
    }
}
