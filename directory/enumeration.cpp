// Search results and class listings: cursors, script indexing and translators.
#include "directory/enumeration.h"

#include <stdlib.h>
#include <string.h>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "runtime/mesg.h"
#include "zem/any.h"

// Keeps two singly linked lists, search results and class names, and carries them over the wire.
// Appending adds at the tail, next() moves a cursor that starts before the head, and the getters
// read the element under it; scripts index search results through the factory set to null here.
// Translators write for direction 1 and read otherwise, in three levels: an enumeration is one
// container field, its list translator handles the entries one after another, and an entry
// translator handles the fields of one entry. A reading level that fails frees what it had built,
// nulls *obj and returns -1.
DirectoryObjectFactory DirectoryEnumeration::_objectFactory = nullptr;

namespace {
// Both enumerations are singly linked lists with a tail pointer; these serve either entry type.
template <class Entry>
void linkAtTail(Entry*& head, Entry*& tail, Entry* first, Entry* last) {
    // A null tail means an empty list. first and last are the same for a single entry and the two
    // ends of a chain when a whole list is moved; last->next must already be null.
    if (tail)
        tail->next = first;
    else
        head = first;
    tail = last;
}

template <class Entry>
void freeEntries(Entry*& head) {
    // Entry destructors leave next alone, so the chain is freed here, each link read before its
    // entry goes. The tail is not reset, which suits the destructors that call this.
    while (head) {
        Entry* n = head->next;
        delete head;
        head = n;
    }
}
}  // namespace

DirectoryEnumeration::EnumEntry::~EnumEntry() {
    delete entry;
    delete attributes;
    delete acl;
}

DirectoryEnumeration::DirectoryEnumeration()
    : head(nullptr),
      tail(nullptr),
      cursor(nullptr),
      count(0),
      baseName(nullptr),
      directory(nullptr),
      filter(nullptr) {}

DirectoryEnumeration::~DirectoryEnumeration() {
    freeEntries(head);
    delete baseName;
}

void DirectoryEnumeration::append(DirNameEntry* entry, Attributes* attrs, Acl* acl) {
    // The entry is made before locking; the lock covers only the links and the count. next(), the
    // getters and takeContents take no lock, so they must wait until the appending threads are
    // done.
    EnumEntry* e = new EnumEntry(entry, attrs, acl);
    std::lock_guard<std::mutex> g(appendLock);
    linkAtTail(head, tail, e, e);
    count++;
}

bool DirectoryEnumeration::next() {
    // A null cursor stands for both "before the first" and "past the last". With two entries,
    // successive calls answer true, true, false, true.
    cursor = cursor ? cursor->next : head;
    return cursor != nullptr;
}

DirNameEntry* DirectoryEnumeration::getName() const { return cursor ? cursor->entry : nullptr; }
Attributes* DirectoryEnumeration::getAttributes() const { return cursor ? cursor->attributes : nullptr; }
Acl* DirectoryEnumeration::getAcl() const { return cursor ? cursor->acl : nullptr; }

void DirectoryEnumeration::takeContents(DirectoryEnumeration* other) {
    // Moving a list into itself would tie its tail to its own head and make a ring.
    if (other == nullptr || other == this || other->head == nullptr) return;
    // The entries change owner by pointer, without copying. This cursor stays put, so a walk under
    // way goes on into the moved entries.
    linkAtTail(head, tail, other->head, other->tail);
    count += other->count;
    // Without this, other's destructor would free entries that now belong here.
    other->head = other->tail = other->cursor = nullptr;
    other->count = 0;
}

void DirectoryEnumeration::setBase(DirName* base, Directory* d) {
    // Passing the name already held must not free it, as it is stored again below.
    if (base != baseName) delete baseName;
    baseName = base;
    directory = d;
}

int DirectoryEnumeration::callMemberFn(Parser*, Any** result, AbstractVarSet*, const char* member, Any**) {
    if (member && strcmp(member, "size") == 0) {
        *result = new Any(count);
        return 0;
    }
    return 21;
}

int DirectoryEnumeration::callMemberFn(Parser* p, Any** result, Translatable*, const char* member,
                                       Any** args) {
    // The cast selects the scoped overload; a bare nullptr would fit both.
    return callMemberFn(p, result, (AbstractVarSet*)nullptr, member, args);
}

int DirectoryEnumeration::getArrayElement(Parser*, Any** result, const Any* index) const {
    // A null, opaque or non-int32 index gives 24, one out of range 56. *result is written only on
    // success.
    if (index == nullptr || index->isOpaque() || index->getTypeId() != ANY_INT32) return 24;
    int i = index->getInt32();
    if (i < 0 || i >= count) return 56;
    // The walk starts at the head and leaves the cursor alone, so indexing from a script does not
    // disturb next().
    EnumEntry* e = head;
    for (; e && i > 0; i--) e = e->next;
    // The script object of a result is the directory layer's ZemDirectoryObject; it installs the
    // factory. Until it has, a valid index cannot be answered.
    if (_objectFactory == nullptr || e == nullptr) return 21;
    Translatable* obj = _objectFactory(directory, baseName, e->entry, e->attributes, e->acl);
    if (obj == nullptr) return 21;
    *result = Any::newReference(obj);
    return 0;
}

int DirectoryEnumeration::findNext(Parser*, Any** result, const Any* previous) {
    // With three elements, previous 0 gives 1, 1 gives 2, and 2 gives a null *result. The return
    // is 0 even then, so the null is what marks the end.
    int next = previous && !previous->isOpaque() && previous->getTypeId() == ANY_INT32
                   ? previous->getInt32() + 1
                   : 1;
    *result = next >= 0 && next < count ? new Any(next) : nullptr;
    return 0;
}

// ---- ClassEnumeration ----

ClassEnumeration::EnumEntry::EnumEntry(const char* cls)
    : className(cls ? strdup(cls) : nullptr), next(nullptr) {}

// className came from strdup, hence free and not delete.
ClassEnumeration::EnumEntry::~EnumEntry() { free(className); }

ClassEnumeration::ClassEnumeration() : head(nullptr), tail(nullptr), cursor(nullptr) {}

ClassEnumeration::~ClassEnumeration() { freeEntries(head); }

// Takes no lock, unlike the search-result append: one thread at a time.
void ClassEnumeration::append(const char* className) {
    EnumEntry* e = new EnumEntry(className);
    linkAtTail(head, tail, e, e);
}

bool ClassEnumeration::next() {
    cursor = cursor ? cursor->next : head;
    return cursor != nullptr;
}

const char* ClassEnumeration::getClass() const { return cursor ? cursor->className : nullptr; }

void ClassEnumeration::takeContents(ClassEnumeration* other) {
    if (other == nullptr || other == this || other->head == nullptr) return;
    linkAtTail(head, tail, other->head, other->tail);
    // The cursor goes too, since it could point at an entry this list now owns.
    other->head = other->tail = other->cursor = nullptr;
}

// ---- translators ----

namespace {

int readFailed(Translatable** obj, Translatable* built) {
    // built may be null or half filled; its virtual destructor frees whatever it already owns.
    delete built;
    *obj = nullptr;
    return -1;
}

// An enumeration travels as field 1 holding the container of its entries (listId).
int listInField(MessageBase* m, Translatable** obj, int direction, int listId) {
    if (direction == 1) {
        m->writeContainerField(1, listId, *obj);
        return 0;
    }
    Translatable* list = nullptr;
    // A read that reports success but yields no list counts as a failure too.
    if (m->readContainerField(1, listId, &list) != 0 || list == nullptr) return readFailed(obj, list);
    *obj = list;
    return 0;
}

}  // namespace

int DirectoryEnumerationEEXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirectoryEnumeration::EnumEntry* e = static_cast<const DirectoryEnumeration::EnumEntry*>(*obj);
        m->writeObjectField(1, OBJ_DIRNAMEENTRY_ID, e->entry);
        m->writeObjectField(2, OBJ_ATTRIBUTES_ID, e->attributes);
        m->writeObjectField(3, OBJ_ACL_ID, e->acl);
        return 0;
    }
    // The entry exists before its fields are read, so each object read is owned at once. If field
    // 3 fails, deleting the entry also frees the name and attributes from fields 1 and 2.
    DirectoryEnumeration::EnumEntry* e = new DirectoryEnumeration::EnumEntry(nullptr, nullptr, nullptr);
    Translatable *entry = nullptr, *attrs = nullptr, *acl = nullptr;
    int rc = m->readObjectField(1, OBJ_DIRNAMEENTRY_ID, &entry);
    e->entry = static_cast<DirNameEntry*>(entry);
    // After a failure the remaining reads are skipped and their members stay null.
    if (rc == 0) rc = m->readObjectField(2, OBJ_ATTRIBUTES_ID, &attrs);
    e->attributes = static_cast<Attributes*>(attrs);
    if (rc == 0) rc = m->readObjectField(3, OBJ_ACL_ID, &acl);
    e->acl = static_cast<Acl*>(acl);
    if (rc != 0) return readFailed(obj, e);
    *obj = e;
    return 0;
}

int DirectoryEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirectoryEnumeration* d = static_cast<const DirectoryEnumeration*>(*obj);
        // No count is written; the reader counts entries as they arrive. Base name, directory and
        // filter are not sent either, so they are null after reading.
        for (DirectoryEnumeration::EnumEntry* e = d->head; e; e = e->next)
            m->writeObject(OBJ_DIRENUM_ENTRY_ID, e);
        return 0;
    }
    DirectoryEnumeration* d = new DirectoryEnumeration();
    while (m->hasNext()) {
        Translatable* t = nullptr;
        // Deleting d also frees the entries linked so far, so no partial list is handed out.
        if (m->readObject(OBJ_DIRENUM_ENTRY_ID, &t) != 0 || t == nullptr) return readFailed(obj, d);
        DirectoryEnumeration::EnumEntry* e = static_cast<DirectoryEnumeration::EnumEntry*>(t);
        // The entry read is linked as it is, where append would wrap its members in a new one.
        // That is why the count is raised by hand.
        linkAtTail(d->head, d->tail, e, e);
        d->count++;
    }
    *obj = d;
    return 0;
}

int DirectoryEnumerationXlator(MessageBase* m, Translatable** obj, int direction) {
    return listInField(m, obj, direction, OBJ_DIRENUM_LIST_ID);
}

int ClassEnumerationEEXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeStringField(1, static_cast<const ClassEnumeration::EnumEntry*>(*obj)->className);
        return 0;
    }
    char* cls = nullptr;
    if (m->readStringField(1, cls) != 0) {
        MessageBase::freeString(cls);
        *obj = nullptr;
        return -1;
    }
    *obj = new ClassEnumeration::EnumEntry(cls);
    // The entry made its own copy, so the string read is released here as well as on failure.
    MessageBase::freeString(cls);
    return 0;
}

int ClassEnumerationEELXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const ClassEnumeration* c = static_cast<const ClassEnumeration*>(*obj);
        for (ClassEnumeration::EnumEntry* e = c->head; e; e = e->next)
            m->writeObject(OBJ_CLASSENUM_ENTRY_ID, e);
        return 0;
    }
    ClassEnumeration* c = new ClassEnumeration();
    while (m->hasNext()) {
        Translatable* t = nullptr;
        if (m->readObject(OBJ_CLASSENUM_ENTRY_ID, &t) != 0 || t == nullptr) return readFailed(obj, c);
        ClassEnumeration::EnumEntry* e = static_cast<ClassEnumeration::EnumEntry*>(t);
        // As for search results, but this list has no count to keep.
        linkAtTail(c->head, c->tail, e, e);
    }
    *obj = c;
    return 0;
}

int ClassEnumerationXlator(MessageBase* m, Translatable** obj, int direction) {
    return listInField(m, obj, direction, OBJ_CLASSENUM_LIST_ID);
}
