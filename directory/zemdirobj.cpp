#include "directory/zemdirobj.h"

#include <string.h>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "zem/any.h"
#include "zem/parser.h"

namespace {

Acl* copyAcl(const Acl* a) { return a ? new Acl(a->getText()) : nullptr; }

Translatable* makeEntryObject(Directory* d, const DirName* base, const DirNameEntry* entry,
                              const Attributes* a, const Acl* acl) {
    return new ZemDirectoryObject(d, base, entry, a, acl);
}

// The class's prototype: a script's member call on an entry arrives here with the entry as self.
class ZemDirectoryPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override {
        if (!self || self == this || self->getObjectID() != OBJ_ZEMDIROBJ_ID || self->isPrototype()) return 21;
        return static_cast<ZemDirectoryObject*>(self)->callMemberFn(p, result, (AbstractVarSet*)nullptr, member,
                                                                     args);
    }
    bool isPrototype() override { return true; }
};

}  // namespace

ZemDirectoryObject::ZemDirectoryObject(Directory* d, const DirName* n)
    : name(n ? new DirName(*n) : new DirName()), attributes(nullptr), acl(nullptr), directory(d) {}

ZemDirectoryObject::ZemDirectoryObject(Directory* d, const DirName* base, const DirNameEntry* entry,
                                       const Attributes* a, const Acl* c)
    : name(new DirName()), attributes(a ? new Attributes(*a) : nullptr), acl(copyAcl(c)), directory(d) {
    if (base) {
        name->absolute = base->absolute;
        name->domainRef = base->domainRef;
        for (int i = 0; i + 1 < base->count; i++) name->append(new DirNameEntry(*base->get(i)));
    }
    if (entry) name->append(new DirNameEntry(*entry));
}

ZemDirectoryObject::~ZemDirectoryObject() {
    delete name;
    delete attributes;
    delete acl;
}

int ZemDirectoryObject::getAttributes(Attributes** out) {
    if (attributes) {
        *out = attributes;
        attributes = nullptr;
        return 0;
    }
    int err = 0;
    if (directory) {
        // A look-up a peer can stretch: zem's lock is not held across it.
        HeapCallOut away;
        *out = directory->getAttributes(name, &err);
    } else {
        *out = nullptr;
    }
    return directory ? err : 9;
}

int ZemDirectoryObject::getAcl(Acl** out) {
    if (acl) {
        *out = acl;
        acl = nullptr;
        return 0;
    }
    int err = 0;
    if (directory) {
        HeapCallOut away;
        *out = directory->getAcl(name, &err);
    } else {
        *out = nullptr;
    }
    return directory ? err : 9;
}

int ZemDirectoryObject::callMemberFn(Parser*, Any** result, AbstractVarSet*, const char* member, Any** args) {
    if (!member) return 21;
    if (strcmp(member, "getAttributes") == 0) {
        Attributes* a = nullptr;
        int rc = getAttributes(&a);
        if (rc != 0) return rc;
        *result = Any::newReference(a);
        return 0;
    }
    if (strcmp(member, "getAcl") == 0) {
        Acl* a = nullptr;
        int rc = getAcl(&a);
        if (rc != 0) return rc;
        *result = Any::newReference(a);
        return 0;
    }
    if (!directory) return 9;
    FutureResult* r = directory->execute(name, nullptr, member, args);
    if (!r) return 9;
    {
        // The answer comes from a provider or a peer, which may take its time: zem's lock is let go
        // of meanwhile, as for any host code a script calls. The call has its own copy of the arguments.
        HeapCallOut out;
        r->waitComplete();
    }
    int rc = 0;
    if (r->failed) {
        rc = r->errorCode ? r->errorCode : 1;
    } else {
        // The answer is handed over, never shared: the result is freed on the exec thread, without
        // zem's lock, and must let go of nothing the script may have taken in.
        r->latch.lock();
        Any* v = r->value;
        r->value = nullptr;
        r->latch.unlock();
        *result = v ? v : new Any();
    }
    // The caller's use of the result ends here in both cases.
    FutureResult::destroy(r);
    return rc;
}

int ZemDirectoryObject::callMemberFn(Parser* p, Any** result, Translatable*, const char* member, Any** args) {
    return callMemberFn(p, result, (AbstractVarSet*)nullptr, member, args);
}

void ZemDirectoryObject::install() {
    DirectoryEnumeration::_objectFactory = makeEntryObject;
    // The registry holds the prototype from now on (an entry of the same id and name is kept).
    const char* known = Parser::findObjectName(OBJ_ZEMDIROBJ_ID);
    if (!known || strcmp(known, ZEMDIROBJ_CLASS_NAME) != 0)
        Parser::registerObject(OBJ_ZEMDIROBJ_ID, ZEMDIROBJ_CLASS_NAME, new ZemDirectoryPrototype(), false);
}
