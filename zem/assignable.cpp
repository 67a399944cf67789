/*
 * Turns an lvalue into a read or a store on its target at the moment get or set runs, not when the
 * lvalue is built. Member and element lvalues resolve their target through an ObjRef on each
 * access and answer 110 when there is none. Every set takes over its value whether it succeeds or
 * fails, so callers must not use or delete it afterwards.
 */
#include "zem/assignable.h"

#include <stdlib.h>
#include <string.h>

#include "zem/cycles.h"
#include "zem/parser.h"

// True has two meanings: value was no lvalue and *result is untouched, or it was one and *result
// holds what was read. Starting with *result at NULL lets a caller tell them apart; false means
// that get failed.
bool Assignable::purify(Parser* p, Any* value, Any** result) {
    Translatable* t = value ? value->getRefTarget() : NULL;
    if (t == NULL || !t->isAssignable()) return true;
    return static_cast<Assignable*>(t)->get(p, result) == 0;
}

MemberAssignable::MemberAssignable(const char* name, Translatable* object)
    : _name(strdup(name ? name : "")), _object(object) {}

MemberAssignable::~MemberAssignable() { free(_name); }

int MemberAssignable::get(Parser* p, Any** result) {
    // The registry is asked before the target, so a class name resolves even when _object has no
    // target.
    Any* cls = Parser::findPrototypeByName(_name);
    if (cls) {
        *result = cls;
        return 0;
    }
    Translatable* o = _object.getTarget();
    if (o == NULL) return 110;
    return p->getProperty(o, result, _name);
}

int MemberAssignable::set(Parser* p, Any* value) {
    Translatable* o = _object.getTarget();
    if (o == NULL) {
        delete value;
        return 110;
    }
    keepIfRing(p, o, value);
    return o->setField(p, _name, value);
}

ArrayAssignable::ArrayAssignable(Translatable* container, Any* index) : _container(container), _index(index) {}

ArrayAssignable::~ArrayAssignable() { delete _index; }

// The index as the container should see it: an lvalue index is read first (*owned keeps the copy).
static int readIndex(Parser* p, Any* index, Any** owned, const Any** used) {
    *owned = NULL;
    *used = index;
    // For a[i] with i holding 2, index refers to the lvalue i: get puts a 2 in *owned and *used
    // points at it. A plain index is only lent through *used and *owned stays NULL, so callers
    // delete *owned either way.
    Translatable* t = index ? index->getRefTarget() : NULL;
    if (t == NULL || !t->isAssignable()) return 0;
    int rc = static_cast<Assignable*>(t)->get(p, owned);
    if (rc != 0) {
        delete *owned;
        *owned = NULL;
        return rc;
    }
    if (*owned == NULL) *owned = new Any(ANY_UNDEFINED);
    *used = *owned;
    return 0;
}

int ArrayAssignable::get(Parser* p, Any** result) {
    Translatable* c = _container.getTarget();
    if (c == NULL) return 110;
    Any* owned;
    const Any* used;
    int rc = readIndex(p, _index, &owned, &used);
    if (rc != 0) return rc;
    rc = c->getArrayElement(p, result, used);
    delete owned;
    return rc;
}

int ArrayAssignable::set(Parser* p, Any* value) {
    Translatable* c = _container.getTarget();
    if (c == NULL) {
        delete value;
        return 110;
    }
    // An lvalue index is read, as for get: a[i] = v must write the element i names.
    Any* owned;
    const Any* used;
    int rc = readIndex(p, _index, &owned, &used);
    if (rc != 0) {
        delete value;
        return rc;
    }
    // With a string index an array ends here with 24, while any other container is handed the
    // index as it is.
    if (c->getObjectID() == OBJ_ANYARRAY_ID && (used == NULL || used->isOpaque() || used->getType() != ANY_INT32)) {
        // An array refuses such an index without taking the value.
        delete owned;
        delete value;
        return 24;
    }
    keepIfRing(p, c, value);
    rc = c->setArrayElement(p, used, value);
    delete owned;
    return rc;
}

int ObjectAssignable::get(Parser*, Any** result) {
    *result = Any::newReference(_object.getTarget());
    return 0;
}

int ObjectAssignable::set(Parser*, Any* value) {
    delete value;
    return ZEM_NOT_DEREFERENCEABLE;
}

char* ObjectAssignable::toString(Parser*) { return strdup("<object assignable>"); }
