// Variable scopes: names to values and to nested scopes, chained to a parent scope.
#ifndef QIB_ZEM_VARSET_H
#define QIB_ZEM_VARSET_H

#include <atomic>

#include "runtime/translatable.h"
#include "zem/any.h"

class Location;
struct ZemHeap;

// A scope's values are read and changed only by the thread that holds zem's lock (HeapHold,
// zem/parser.h); nothing here locks.
class AbstractVarSet : public Translatable {
public:
    AbstractVarSet();
    AbstractVarSet(const AbstractVarSet&) = delete;
    AbstractVarSet& operator=(const AbstractVarSet&) = delete;
    ~AbstractVarSet() override;

    virtual void setReadOnly(bool readOnly) = 0;
    // A new ObjRef to the sub-scope (caller owns it), or NULL.
    virtual ObjRef* getSubSet(const char* name) const = 0;
    virtual bool set(const char* name, AbstractVarSet* subset) = 0;
    virtual bool define(const char* name, AbstractVarSet* subset) = 0;
    // The value (the scope keeps it), or NULL.
    virtual Any* get(const char* name) const = 0;
    // The caller gives up value only when the result is true.
    virtual bool set(const char* name, Any* value) = 0;
    virtual bool define(const char* name, Any* value) = 0;
    virtual bool clear(const char* name);
    virtual void clear();
    // NULL-terminated heap array of heap names, newest first; the caller frees both levels.
    virtual char** getLocalVariables() const = 0;
    virtual int callMemberFn(Parser* p, Any** result, AbstractVarSet* self, const char* name, Any** args);
    using Translatable::callMemberFn;

    // A copy of a value, or a reference to a sub-scope; 46 when no scope has the name.
    int getField(Parser* p, Any** result, const char* name) const override;
    int setField(Parser* p, const char* name, Any* value) override;

    const Location* getLocation() const { return _location; }
    const char* getFunctionName() const { return _functionName; }
    void setLocation(const Location* where);
    // Also names the function running here ("<anonymous>" for NULL).
    void setLocation(const char* functionName, const Location* where);
    // Like setLocation, but only points at both; they must outlive the scope or be copied by
    // keepLocation before the call that lent them ends.
    void lendLocation(const char* functionName, const Location* where) {
        dropLocation();
        _location = where;
        _functionName = functionName ? functionName : "<anonymous>";
        _lent = true;
    }
    // Makes the scope own copies of a lent function name and location.
    void keepLocation();

protected:
    void dropLocation() {
        // Most scopes a call pushes only point at their location: nothing to free.
        if (!_lent && (_location || _functionName)) dropOwnedLocation();
        _location = NULL;
        _functionName = NULL;
        _lent = false;
    }

private:
    void dropOwnedLocation();

    const Location* _location;
    const char* _functionName;
    // Whether _location and _functionName are lent rather than owned.
    bool _lent;
};

class VarSet : public AbstractVarSet {
public:
    enum { BLOCK_SCOPE = 1, FUNCTION_SCOPE = 2 };

    explicit VarSet(AbstractVarSet* parent = NULL);
    ~VarSet() override;

    // A new scope below parent that takes over a count the caller holds on parent.
    static VarSet* adoptingChild(AbstractVarSet* parent);
    // Hands the count on the parent over to the caller; the scope has no parent afterwards.
    AbstractVarSet* detachParent();
    // For a scope popped with no count but the caller's and no parent: drops its names and
    // location, and leaves it as adoptingChild would make it, to be given a parent by adopt. The
    // caller's count stays, for the push that takes the scope again.
    void recycle();
    // adoptingChild's work on a recycled scope.
    void adopt(AbstractVarSet* parent);
    // Whether scopes trace their life: a traced scope is deleted rather than recycled.
    static bool traced();

    int getKind() const { return _kind; }
    void setKind(int kind) { _kind = kind; }
    AbstractVarSet* getParent() const { return (AbstractVarSet*)_parent.getTarget(); }
    bool isReadOnly() const { return _readOnly; }

    void setReadOnly(bool readOnly) override { _readOnly = readOnly; }
    ObjRef* getSubSet(const char* name) const override;
    bool set(const char* name, AbstractVarSet* subset) override;
    bool define(const char* name, AbstractVarSet* subset) override;
    // The host's read, under a hold of the scope's heap while it uses the value. Runs read through
    // the hashed form below.
    Any* get(const char* name) const override;
    bool set(const char* name, Any* value) override;
    bool define(const char* name, Any* value) override;
    bool clear(const char* name) override;
    void clear() override;
    char** getLocalVariables() const override;

    // The hash the entries carry for name; callers that look a name up often keep it.
    static uint32_t hashName(const char* name);
    // get and set with name's hash already known.
    Any* get(const char* name, uint32_t hash) const;
    bool set(const char* name, uint32_t hash, Any* value);
    // define with name's length and hash known, for a scope that nothing can have walked through yet: pushed
    // just now, with no scope below it. No remembered walk of another scope can then pass it.
    bool defineFresh(const char* name, size_t length, uint32_t hash, Any* value);
    // The value among this scope and its plain ancestors; NULL when none of them has it (a scope
    // of another kind further up may).
    Any* findPlain(const char* name, uint32_t hash) const {
        // Most names a function reads are its own: looked for here first without a call.
        if (_names & nameBit(hash)) {
            for (const Entry* e = _entries; e; e = e->next) {
                if (e->hash == hash && e->value && sameText(e->name, name)) return e->value;
            }
        }
        return findPlainAbove(name, hash);
    }

    // The heap of the topmost plain scope of the chain (zem/cycles.h), made on first use when create
    // is true; else NULL when none was made yet.
    ZemHeap* heap(bool create) const;

    QIB_POOLED(VarSet)

private:
    struct Entry {
        char* name;
        uint32_t hash;
        Any* value;
        ObjRef* subset;
        Entry* next;
        // Short names live here rather than in a heap copy of their own.
        char shortName[24];
        QIB_POOLED(Entry)
    };
    // n is name's length.
    Entry* newEntry(const char* name, size_t n, uint32_t hash, Any* value, ObjRef* subset, Entry* next);
    Entry* find(const char* name, uint32_t hash) const;
    void freeEntry(Entry* e);

    ObjRef _parent;
    // The parent when it is a plain VarSet: the chain is then walked here without a virtual call
    // per scope or a new hash per scope.
    VarSet* _plainParent;
    int _kind;
    Entry* _entries;
    // One bit per name held here (bit hash % 64): a walk up the chain passes a scope whose bit is
    // clear without looking at its entries. Bits stay set when names go.
    uint64_t _names;
    bool _readOnly;
    // Whether _first holds an entry: most scopes a call pushes hold one or two names, and the first
    // needs no block of its own.
    bool _firstUsed;
    Entry _first;

    static uint64_t nameBit(uint32_t hash) { return (uint64_t)1 << (hash & 63); }

    // Names are short and, once their hashes agree, almost always equal: a loop here beats a call.
    static bool sameText(const char* a, const char* b) {
        while (*a && *a == *b) {
            a++;
            b++;
        }
        return *a == *b;
    }
    // findPlain's walk.
    Any* findPlainAbove(const char* name, uint32_t hash) const;
    // Walks this scope and its plain ancestors for name: the value (NULL when none has it) in
    // *found, and the scope it was found in or else the topmost plain scope.
    const VarSet* plainWalk(const char* name, uint32_t hash, Any** found) const;

    // Scopes a run pushes remember, for one name bit, the first scope up their plain chain that holds
    // a name with that bit (or the topmost plain scope): recursion would otherwise walk every
    // caller's scope for each global name. The answer holds while no scope anywhere gains a name
    // with that bit, which a process-wide count per bit tells. Only such scopes keep one, as they
    // belong to the thread of their run.
    bool _jumps;
    mutable uint64_t _jumpKey;
    mutable const VarSet* _jumpTo;
    // Set only on a root, once; owned by it.
    mutable std::atomic<ZemHeap*> _heap;
};

#endif
