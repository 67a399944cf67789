// The process-wide prototype registry: type id, class name and prototype, newest entry first.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "zem/any.h"
#include "zem/parser.h"
#include "zem/strings.h"

// One registered name. Several entries may share a type id, as a class and its alias do. The entry
// owns name, members and reference; prototype is a plain pointer kept alive by reference.
struct Parser::ObjectEntry {
    int typeId;
    char* name;
    Translatable* prototype;
    // Reference to the prototype carrying one extra count, so a registered prototype never dies.
    Any* reference;
    // Aliases are found by name only: findPrototype and isFunctionOf skip them, so an object gets
    // the prototype of its class and not the one holding static members.
    bool alias;
    // Indexes into the member-name table, ended by 0, or NULL when the class has none.
    int* members;
    ObjectEntry* next;
};

Parser::ObjectEntry* Parser::_objects = NULL;
// Starts above 0, the generation no name lookup has seen yet.
std::atomic<unsigned> Parser::_registryGeneration{1};

namespace {
const char kPackagePrefix[] = "drel.wf.var.api.";

// Classes may be added (a directory started on a login thread) while other threads run scripts.
// Entries stay until unregisterAll, so names and prototypes handed out remain valid after the lock.
std::shared_mutex& registryLock() {
    // Allocated once and never deleted, so the lock still works for code that runs while the
    // process's static objects are being destroyed.
    static std::shared_mutex* m = new std::shared_mutex();
    return *m;
}
}  // namespace

void Parser::registerObject(int typeId, const char* name, Translatable* prototype, bool alias) {
    if (name == NULL) return;
    const size_t prefixLen = sizeof kPackagePrefix - 1;
    // The name is stored without the package prefix, so lookups by name have to use the short
    // form.
    const char* shortName = strncmp(name, kPackagePrefix, prefixLen) == 0 ? name + prefixLen : name;
    std::unique_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        if (e->typeId == typeId && strcmp(e->name, name) == 0) return;
    }
    ObjectEntry* e = new ObjectEntry;
    e->typeId = typeId;
    e->name = strdup(shortName);
    e->prototype = prototype;
    e->reference = Any::newReference(prototype);
    e->reference->getRef()->adjustLock(1);
    e->alias = alias;
    e->members = NULL;
    // New entries go in front, so among entries of the same name the lookups find the latest one.
    e->next = _objects;
    _objects = e;
    _registryGeneration++;
}

void Parser::registerAlias(const char* className, const char* aliasName, Translatable* prototype) {
    int typeId = 0;
    bool found = false;
    {
        // The shared lock ends with this block, before registerObject takes the same lock
        // exclusively; holding both in one thread would deadlock.
        std::shared_lock<std::shared_mutex> g(registryLock());
        for (ObjectEntry* e = _objects; e && !found; e = e->next) {
            if (strcmp(e->name, className) == 0) {
                typeId = e->typeId;
                found = true;
            }
        }
    }
    if (found) registerObject(typeId, aliasName, prototype, true);
}

void Parser::registerMembers(const char* className, const int* members) {
    if (members == NULL) return;
    std::unique_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        if (strcmp(e->name, className) != 0) continue;
        size_t n = 0;
        while (members[n] != 0) n++;
        // The closing 0 is copied too: for {3, 0} n is 1 and two ints are taken. The caller's
        // array is not needed afterwards.
        int* copy = (int*)malloc(sizeof(int) * (n + 1));
        memcpy(copy, members, sizeof(int) * (n + 1));
        free(e->members);
        e->members = copy;
        return;
    }
}

// Aliases count here, and the newest entry wins: right after registerCorePrototypes, OBJ_ANY_ID
// gives "String". The name belongs to the registry and lasts until unregisterAll.
const char* Parser::findObjectName(int typeId) {
    std::shared_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        if (e->typeId == typeId) return e->name;
    }
    return NULL;
}

Translatable* Parser::findPrototype(const Translatable* obj) {
    if (obj == NULL) return NULL;
    int id = obj->getObjectID();
    std::shared_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        if (!e->alias && e->typeId == id) return e->prototype;
    }
    return NULL;
}

Any* Parser::findPrototypeByName(const char* name) {
    std::shared_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        // The caller gets a new value of its own to delete. Alias names match as well, which is
        // how "String" leads to its static members.
        if (strcmp(e->name, name) == 0) return new Any(*e->reference);
    }
    return NULL;
}

bool Parser::isFunctionOf(const Translatable* obj, const char* name) {
    if (obj == NULL || name == NULL) return false;
    int id = obj->getObjectID();
    std::shared_lock<std::shared_mutex> g(registryLock());
    for (ObjectEntry* e = _objects; e; e = e->next) {
        if (e->alias || e->typeId != id || e->members == NULL) continue;
        for (int* m = e->members; *m; m++) {
            // Indexes outside the name table are passed over, so a wrong list cannot read beyond
            // it.
            if (*m > 0 && *m < ZEM_STRING_COUNT && strcmp(_strings[*m], name) == 0) return true;
        }
    }
    return false;
}

void Parser::unregisterAll() {
    ObjectEntry* list;
    {
        std::unique_lock<std::shared_mutex> g(registryLock());
        _registryGeneration++;
        // The whole list is detached in one step, so other threads see either all classes or none.
        list = _objects;
        _objects = NULL;
    }
    // Freed outside the lock: releasing a prototype may run a destructor that looks classes up.
    while (list) {
        ObjectEntry* e = list;
        list = e->next;
        free(e->name);
        // Takes back the extra count from registerObject; without this, deleting the reference
        // would leave the prototype alive.
        if (e->reference->getRef()) e->reference->getRef()->adjustLock(-1);
        delete e->reference;
        free(e->members);
        delete e;
    }
}

int Parser::constructObject(Translatable** made, const char* className, Any** args) {
    Translatable* proto = NULL;
    {
        std::shared_lock<std::shared_mutex> g(registryLock());
        for (ObjectEntry* e = _objects; e; e = e->next) {
            if (strcmp(e->name, className) == 0) {
                // The pointer is used after the lock is gone, which holds because entries stay
                // until unregisterAll. That must not run while objects are being constructed.
                proto = e->prototype;
                break;
            }
        }
    }
    // The constructor runs script code, which looks classes up itself.
    if (proto == NULL) return 51;
    return proto->construct(this, args, made);
}
