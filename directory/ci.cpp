/*
 * Copies, compares, prints and encodes configuration items and the linked batches that carry them.
 * Items own their strings and attributes; a batch owns its strings and entries, and each entry its
 * item. The translators write when direction is 1 and otherwise read, setting *obj to a new object
 * only once everything has arrived, so a failed read leaves it NULL.
 */
#include "directory/ci.h"

#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "directory/recordio.h"
#include "runtime/mesg.h"
#include "zem/buildjson.h"

using recordio::dup;
using recordio::readStr;

namespace {
// Two NULLs match, but NULL and an empty string do not.
bool sameText(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }
}  // namespace

// The strings are duplicated, while the attributes pointer is taken over as it is and deleted with
// the item.
Ci::Ci(const char* g, const char* c, const char* k, Attributes* a)
    : guid(dup(g)), ciClass(dup(c)), ciKey(dup(k)), attributes(a) {}

Ci::Ci(const Ci& o)
    : Translatable(), guid(dup(o.guid)), ciClass(dup(o.ciClass)), ciKey(dup(o.ciKey)),
      attributes(o.attributes ? new Attributes(*o.attributes) : NULL) {}

Ci::~Ci() {
    free(guid);
    free(ciClass);
    free(ciKey);
    delete attributes;
}

bool Ci::operator==(const Ci& o) const {
    if (!sameText(ciClass, o.ciClass) || !sameText(ciKey, o.ciKey)) return false;
    // If either side has no map, they are equal only when both have none; an empty map differs
    // from a missing one.
    if (!attributes || !o.attributes) return attributes == o.attributes;
    return *attributes == *o.attributes;
}

char* Ci::toString(Parser*) {
    return buildJSON("ssso", "guid", guid, "class", ciClass, "key", ciKey, "attributes", (Translatable*)attributes);
}

CiUpdate::CiUpdate(const char* g, int b, const char* a, const char* d)
    : guid(dup(g)), batchType(b), asset(dup(a)), domain(dup(d)), items(NULL) {}

CiUpdate::CiUpdate(const CiUpdate& o)
    : Translatable(), guid(dup(o.guid)), batchType(o.batchType), asset(dup(o.asset)), domain(dup(o.domain)),
      items(NULL) {
    // Appending through the tail pointer keeps the order; calling add for each item would turn A,
    // B into B, A.
    Entry** tail = &items;
    for (Entry* e = o.items; e; e = e->next) {
        *tail = new Entry(e->ci ? new Ci(*e->ci) : NULL);
        tail = &(*tail)->next;
    }
}

CiUpdate::~CiUpdate() {
    free(guid);
    free(asset);
    free(domain);
    while (items) {
        // Deleting an entry does not delete its successor, so the link is saved first.
        Entry* n = items->next;
        delete items;
        items = n;
    }
}

void CiUpdate::add(Ci* ci) {
    Entry* e = new Entry(ci);
    e->next = items;
    items = e;
}

bool CiUpdate::operator==(const CiUpdate& o) const {
    Entry* a = items;
    Entry* b = o.items;
    for (; a && b; a = a->next, b = b->next) {
        if (!a->ci || !b->ci) {
            if (a->ci != b->ci) return false;
        } else if (!(*a->ci == *b->ci)) {
            return false;
        }
    }
    // Both must end together: A, B against A leaves a non-NULL and gives false.
    return a == NULL && b == NULL;
}

int CiUpdate::count() const {
    int n = 0;
    for (Entry* e = items; e; e = e->next) n++;
    return n;
}

namespace {
// Gives the text of the entry under the cursor and moves the cursor on. The cursor must not be
// NULL on entry, since the entry is read unchecked.
char* nextCiText(void** cursor) {
    CiUpdate::Entry* e = static_cast<CiUpdate::Entry*>(*cursor);
    *cursor = e->next;
    return e->ci ? e->ci->toString(NULL) : NULL;
}
}  // namespace

char* CiUpdate::toString(Parser*) {
    return buildJSON("sissl", "guid", guid, "batchType", batchType, "asset", asset, "domain", domain, "items",
                     (void*)items, nextCiText);
}

CiUpdateIterator* CiUpdate::createIterator() const { return new CiUpdateIterator(items); }

void CiUpdate::freeIterator(CiUpdateIterator* it) { delete it; }

int CiXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Ci* c = static_cast<const Ci*>(*obj);
        m->writeStringField(1, c->guid);
        m->writeStringField(2, c->ciClass);
        m->writeStringField(3, c->ciKey);
        m->writeObjectField(4, OBJ_ATTRIBUTES_ID, c->attributes);
        return 0;
    }
    *obj = NULL;
    Ci* c = new Ci(NULL, NULL, NULL, NULL);
    Translatable* a = NULL;
    // The first failing read skips the rest. Strings read so far go with c, but the map is still
    // held only by a, so it is deleted separately.
    if (readStr(m, 1, c->guid) || readStr(m, 2, c->ciClass) || readStr(m, 3, c->ciKey) ||
        m->readObjectField(4, OBJ_ATTRIBUTES_ID, &a) != 0) {
        delete a;
        delete c;
        return -1;
    }
    c->attributes = static_cast<Attributes*>(a);
    *obj = c;
    return 0;
}

int CiUpdateListXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        for (CiUpdate::Entry* e = static_cast<const CiUpdate*>(*obj)->items; e; e = e->next)
            m->writeObject(OBJ_CI_ID, e->ci);
        return 0;
    }
    *obj = NULL;
    CiUpdate* u = new CiUpdate(NULL, 0, NULL, NULL);
    CiUpdate::Entry** tail = &u->items;
    while (m->hasNext()) {
        Translatable* t = NULL;
        // An item that decodes to NULL fails the whole list, even if the read itself reported
        // success.
        if (m->readObject(OBJ_CI_ID, &t) != 0 || !t) {
            delete t;
            // Frees the items already linked; t was not linked yet, hence its own delete.
            delete u;
            return -1;
        }
        *tail = new CiUpdate::Entry(static_cast<Ci*>(t));
        tail = &(*tail)->next;
    }
    *obj = u;
    return 0;
}

int CiUpdateXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const CiUpdate* u = static_cast<const CiUpdate*>(*obj);
        m->writeStringField(1, u->guid);
        m->writeInt32Field(2, u->batchType);
        m->writeStringField(3, u->asset);
        m->writeStringField(4, u->domain);
        // The update itself is passed as the container, and the list translator takes only its
        // items.
        m->writeContainerField(5, OBJ_CIUPDATE_LIST_ID, u);
        return 0;
    }
    *obj = NULL;
    CiUpdate* u = new CiUpdate(NULL, 0, NULL, NULL);
    Translatable* list = NULL;
    // A missing list is a failure, whereas a list without items arrives as an empty update and is
    // accepted.
    if (readStr(m, 1, u->guid) || m->readInt32Field(2, u->batchType) || readStr(m, 3, u->asset) ||
        readStr(m, 4, u->domain) || m->readContainerField(5, OBJ_CIUPDATE_LIST_ID, &list) != 0 || !list) {
        delete list;
        delete u;
        return -1;
    }
    // The list arrives as an update of its own; its items move over.
    CiUpdate* l = static_cast<CiUpdate*>(list);
    u->items = l->items;
    // Without this, deleting l would free the entries that u now owns.
    l->items = NULL;
    delete l;
    *obj = u;
    return 0;
}
