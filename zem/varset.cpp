#include "zem/varset.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <typeinfo>

#include "runtime/log.h"
#include "zem/cycles.h"
#include "zem/error.h"
#include "zem/parser.h"

namespace {
bool tracing() { return _debug_java == TRACE; }

// How many names each name bit has been given in any scope; see VarSet::_jumps.
std::atomic<uint64_t> bitDefines[64];

void nameDefined(uint32_t hash) { bitDefines[hash & 63].fetch_add(1, std::memory_order_relaxed); }

// Never 0, so a scope that remembered nothing matches no key.
uint64_t jumpKey(unsigned bit) { return ((bitDefines[bit].load(std::memory_order_relaxed) + 1) << 6) | bit; }
}  // namespace

// ---- AbstractVarSet ----

AbstractVarSet::AbstractVarSet() : _location(NULL), _functionName(NULL), _lent(false) {}

AbstractVarSet::~AbstractVarSet() { dropLocation(); }

void AbstractVarSet::dropOwnedLocation() {
    delete _location;
    free((char*)_functionName);
}

bool AbstractVarSet::clear(const char*) { return false; }

void AbstractVarSet::clear() {}

int AbstractVarSet::callMemberFn(Parser*, Any**, AbstractVarSet*, const char*, Any**) { return 0; }

int AbstractVarSet::getField(Parser*, Any** result, const char* name) const {
    // A run's read: the hashed form skips hashing twice.
    Any* v = typeid(*this) == typeid(VarSet) ? static_cast<const VarSet*>(this)->get(name, VarSet::hashName(name))
                                             : get(name);
    if (v) {
        *result = new Any(*v);
        return 0;
    }
    ObjRef* sub = getSubSet(name);
    if (sub) {
        *result = new Any(*sub);
        delete sub;
        return 0;
    }
    *result = NULL;
    return 46;
}

int AbstractVarSet::setField(Parser*, const char* name, Any* value) {
    if (set(name, value)) return 0;
    // The value is ours even when the name is unknown.
    delete value;
    return 46;
}

void AbstractVarSet::setLocation(const Location* where) {
    const char* name = _functionName;
    bool lent = _lent;
    _functionName = NULL;
    dropLocation();
    _functionName = name && lent ? strdup(name) : name;
    _location = where ? new Location(*where) : NULL;
}

void AbstractVarSet::setLocation(const char* functionName, const Location* where) {
    dropLocation();
    _location = where ? new Location(*where) : NULL;
    _functionName = strdup(functionName ? functionName : "<anonymous>");
}

void AbstractVarSet::keepLocation() {
    if (!_lent) return;
    _location = _location ? new Location(*_location) : NULL;
    _functionName = _functionName ? strdup(_functionName) : NULL;
    _lent = false;
}

// ---- VarSet ----

VarSet::VarSet(AbstractVarSet* parent)
    : _parent(parent),
      _plainParent(parent && typeid(*parent) == typeid(VarSet) ? static_cast<VarSet*>(parent) : NULL),
      _kind(FUNCTION_SCOPE),
      _entries(NULL),
      _names(0),
      _readOnly(false),
      _firstUsed(false),
      _jumps(false),
      _jumpKey(0),
      _jumpTo(NULL),
      _heap(NULL) {}

VarSet* VarSet::adoptingChild(AbstractVarSet* parent) {
    VarSet* v = new VarSet();
    v->_parent.attach(parent);
    v->_plainParent = parent && typeid(*parent) == typeid(VarSet) ? static_cast<VarSet*>(parent) : NULL;
    v->_jumps = true;
    return v;
}

bool VarSet::traced() { return tracing(); }

void VarSet::recycle() {
    while (_entries) {
        Entry* e = _entries;
        _entries = e->next;
        freeEntry(e);
    }
    dropLocation();
    _kind = FUNCTION_SCOPE;
    _names = 0;
    _readOnly = false;
    _jumpKey = 0;
    _jumpTo = NULL;
}

void VarSet::adopt(AbstractVarSet* parent) {
    _parent.attach(parent);
    _plainParent = parent && typeid(*parent) == typeid(VarSet) ? static_cast<VarSet*>(parent) : NULL;
    _jumps = true;
}

AbstractVarSet* VarSet::detachParent() {
    _plainParent = NULL;
    return (AbstractVarSet*)_parent.detach();
}

uint32_t VarSet::hashName(const char* name) {
    uint32_t h = 2166136261u;
    for (const unsigned char* c = (const unsigned char*)name; *c; c++) h = (h ^ *c) * 16777619u;
    return h;
}

VarSet::Entry* VarSet::newEntry(const char* name, size_t n, uint32_t hash, Any* value, ObjRef* subset, Entry* next) {
    Entry* e;
    if (_firstUsed) {
        e = new Entry;
    } else {
        e = &_first;
        _firstUsed = true;
    }
    if (n < sizeof e->shortName) {
        // A name is a few letters: a loop beats a call to a copy routine.
        char* d = e->shortName;
        while ((*d++ = *name++) != 0) {
        }
        e->name = e->shortName;
    } else {
        e->name = strdup(name);
    }
    e->hash = hash;
    e->value = value;
    e->subset = subset;
    e->next = next;
    return e;
}

void VarSet::freeEntry(Entry* e) {
    if (e->name != e->shortName) free(e->name);
    delete e->value;
    delete e->subset;
    if (e == &_first) {
        _firstUsed = false;
    } else {
        delete e;
    }
}

ZemHeap* VarSet::heap(bool create) const {
    const VarSet* s = this;
    while (s->_plainParent) s = s->_plainParent;
    ZemHeap* h = s->_heap.load(std::memory_order_acquire);
    if (h != NULL || !create) return h;
    ZemHeap* made = newHeap();
    if (s->_heap.compare_exchange_strong(h, made, std::memory_order_acq_rel)) return made;
    releaseHeap(made);
    return h;
}

VarSet::~VarSet() {
    if (tracing()) log(0, "JNI: varset destroyed, %p", (void*)this);
    // A scope a run pushed goes within a run, or with what held it, under the lock; a host's scope
    // may go on any thread, so its values are let go of holding the lock.
    HeapHold hold;
    if (!_jumps) hold.holdHeap(heap(false));
    while (_entries) {
        Entry* e = _entries;
        _entries = e->next;
        if (e->value && tracing()) log(0, "JNI: varset destroyed value on delete, %p", (void*)e->value);
        freeEntry(e);
    }
    ZemHeap* own = _heap.load(std::memory_order_acquire);
    if (own == NULL && hold.heap() != NULL) {
        // Rings only this scope still reached go now.
        drainReleases();
        collectHeap(hold.heap());
    } else if (own != NULL) {
        // The counts the values held are gone before the rings are counted.
        drainReleases();
        heapRootGone(own);
        releaseHeap(own);
    }
}

VarSet::Entry* VarSet::find(const char* name, uint32_t hash) const {
    if ((_names & nameBit(hash)) == 0) return NULL;
    for (Entry* e = _entries; e; e = e->next) {
        if (e->hash == hash && sameText(e->name, name)) return e;
    }
    return NULL;
}

Any* VarSet::get(const char* name) const { return get(name, hashName(name)); }

const VarSet* VarSet::plainWalk(const char* name, uint32_t hash, Any** found) const {
    unsigned b = hash & 63;
    uint64_t bit = (uint64_t)1 << b;
    // The first scope on the way that has no valid answer gets this walk's.
    const VarSet* fill = NULL;
    uint64_t fillKey = 0;
    const VarSet* s = this;
    for (;;) {
        if (s->_names & bit) {
            if (fill) {
                fill->_jumpTo = s;
                fill->_jumpKey = fillKey;
                fill = NULL;
            }
            for (Entry* e = s->_entries; e; e = e->next) {
                if (e->hash == hash && e->value && sameText(e->name, name)) {
                    *found = e->value;
                    return s;
                }
            }
        } else if (s->_jumps) {
            uint64_t key = jumpKey(b);
            if (s->_jumpKey == key && s->_jumpTo != s) {
                s = s->_jumpTo;
                continue;
            }
            if (fill == NULL) {
                fill = s;
                fillKey = key;
            }
        }
        if (s->_plainParent == NULL) break;
        s = s->_plainParent;
    }
    if (fill && fill != s) {
        fill->_jumpTo = s;
        fill->_jumpKey = fillKey;
    }
    *found = NULL;
    return s;
}

Any* VarSet::get(const char* name, uint32_t hash) const {
    if (_names & nameBit(hash)) {
        for (const Entry* e = _entries; e; e = e->next) {
            if (e->hash == hash && e->value && sameText(e->name, name)) return e->value;
        }
    }
    Any* v;
    const VarSet* top = plainWalk(name, hash, &v);
    if (v) return v;
    AbstractVarSet* parent = top->getParent();
    return parent ? parent->get(name) : NULL;
}

Any* VarSet::findPlainAbove(const char* name, uint32_t hash) const {
    Any* v;
    plainWalk(name, hash, &v);
    return v;
}

ObjRef* VarSet::getSubSet(const char* name) const {
    for (Entry* e = _entries; e; e = e->next) {
        if (e->subset && sameText(e->name, name)) {
            if (tracing()) log(0, "VARSET: get SUB %s", name);
            return new ObjRef(*e->subset);
        }
    }
    AbstractVarSet* parent = getParent();
    return parent ? parent->getSubSet(name) : NULL;
}

bool VarSet::set(const char* name, Any* value) { return set(name, hashName(name), value); }

bool VarSet::set(const char* name, uint32_t hash, Any* value) {
    VarSet* s = this;
    for (;;) {
        if (!s->_readOnly) {
            Entry* e = s->find(name, hash);
            if (e) {
                if (e->value != value) delete e->value;
                e->value = value;
                delete e->subset;
                e->subset = NULL;
                return true;
            }
        }
        if (s->_plainParent == NULL) break;
        s = s->_plainParent;
    }
    AbstractVarSet* parent = s->getParent();
    return parent ? parent->set(name, value) : false;
}

bool VarSet::set(const char* name, AbstractVarSet* subset) {
    if (!_readOnly) {
        Entry* e = find(name, hashName(name));
        if (e) {
            ObjRef* old = e->subset;
            e->subset = new ObjRef(subset);
            delete old;
            return true;
        }
    }
    AbstractVarSet* parent = getParent();
    return parent ? parent->set(name, subset) : false;
}

bool VarSet::define(const char* name, Any* value) {
    if (tracing()) log(0, "JNI: key defined, %s, in varset, this = %p", name, (void*)this);
    if (_readOnly) return false;
    uint32_t hash = hashName(name);
    Entry* e = find(name, hash);
    if (e) {
        delete e->subset;
        e->subset = NULL;
        if (e->value != value) delete e->value;
        e->value = value;
        return true;
    }
    e = newEntry(name, strlen(name), hash, value, NULL, _entries);
    _entries = e;
    _names |= nameBit(hash);
    nameDefined(hash);
    if (tracing()) log(0, "JNI: key stored, %s", name);
    return true;
}

bool VarSet::defineFresh(const char* name, size_t length, uint32_t hash, Any* value) {
    if (_readOnly || tracing()) return define(name, value);
    Entry* e = find(name, hash);
    if (e) {
        delete e->subset;
        e->subset = NULL;
        if (e->value != value) delete e->value;
        e->value = value;
        return true;
    }
    _entries = newEntry(name, length, hash, value, NULL, _entries);
    _names |= nameBit(hash);
    // Only this scope's own remembered walk could have passed a scope holding the name.
    if (_jumpKey != 0) nameDefined(hash);
    return true;
}

bool VarSet::define(const char* name, AbstractVarSet* subset) {
    if (_readOnly) return false;
    uint32_t hash = hashName(name);
    Entry* e = find(name, hash);
    if (e) {
        delete e->value;
        e->value = NULL;
        ObjRef* old = e->subset;
        e->subset = new ObjRef(subset);
        delete old;
        return true;
    }
    _entries = newEntry(name, strlen(name), hash, NULL, new ObjRef(subset), _entries);
    _names |= nameBit(hash);
    nameDefined(hash);
    return true;
}

bool VarSet::clear(const char* name) {
    if (_readOnly) return false;
    for (Entry** link = &_entries; *link; link = &(*link)->next) {
        if (strcmp((*link)->name, name) == 0) {
            Entry* e = *link;
            *link = e->next;
            if (tracing()) log(0, "JNI: key cleared, %s, in varset, this = %p", name, (void*)this);
            freeEntry(e);
            return true;
        }
    }
    return false;
}

void VarSet::clear() {
    if (tracing()) log(0, "JNI: clear() called in VarSet, this = %p", (void*)this);
    if (_readOnly) return;
    while (_entries) {
        Entry* e = _entries;
        _entries = e->next;
        freeEntry(e);
    }
}

char** VarSet::getLocalVariables() const {
    size_t n = 0;
    for (Entry* e = _entries; e; e = e->next) n++;
    char** names = (char**)calloc(n + 1, sizeof(char*));
    size_t i = 0;
    for (Entry* e = _entries; e; e = e->next) names[i++] = strdup(e->name);
    return names;
}
