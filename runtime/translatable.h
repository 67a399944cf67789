// Base of every object that crosses a message or that a script can see, and the name registry.
#ifndef QIB_RUNTIME_TRANSLATABLE_H
#define QIB_RUNTIME_TRANSLATABLE_H

#include <atomic>

class Any;
class Location;
class Parser;
class Principal;

// Status codes of the defaults (directory error codes).
enum {
    TR_NOT_IMPLEMENTED = 21,
    TR_NO_SUCH_PROPERTY = 50,
    TR_CALL_FAILED = 108,
    TR_NO_SUCH_FUNCTION = 111,
};

// Every operation defaults to "not supported", so a subclass overrides only what it offers.
// Operations that hand back values do so through Any**; the caller owns them. Setters take
// ownership of the value even when they fail.
class Translatable {
public:
    Translatable() : _refCount(0) {}
    virtual ~Translatable() {}
    Translatable(const Translatable&) = delete;
    Translatable& operator=(const Translatable&) = delete;

    virtual int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args);
    virtual int call(Parser* p, const Location* where, Any** result, Any** args);
    virtual int getField(Parser* p, Any** result, const char* name) const;
    virtual int setField(Parser* p, const char* name, Any* value);
    virtual int getArrayElement(Parser* p, Any** result, const Any* index) const;
    virtual int setArrayElement(Parser* p, const Any* index, Any* value);
    virtual int findNext(Parser* p, Any** result, const Any* previous);
    // Newly allocated text; the caller frees it.
    virtual char* toString(Parser* p);
    virtual char* toJSON(Parser* p);
    virtual bool copyToJavaAsRef() const;
    virtual int getObjectID() const;
    virtual bool isAssignable();
    virtual bool isPrototype();
    virtual int clone(const Principal* who, Translatable** copy) const;
    virtual int isEqual(const Principal* who, bool* equal, const Translatable* other) const;
    virtual int compareTo(const Principal* who, int* order, const Translatable* other) const;
    // args is NULL-terminated.
    virtual int construct(Parser* p, Any** args, Translatable** made) const;
    virtual const char* getTypeOf(Parser* p) const;
    virtual const char* getClassOf(Parser* p) const;
    // What this object keeps by counts of its own, for zem's ring collector: each(arg, t) for each
    // object kept. A class that keeps script values lists them, so a ring passing through it can be
    // freed; one that lists nothing only keeps alive what it keeps.
    virtual void eachKept(void (*)(void* arg, Translatable* kept), void*) const {}
    // Lets go of what eachKept lists: the collector's, for an object in a ring nothing else reaches.
    virtual void dropKept() {}

    // Shared through ObjRef; values cross threads (messages, futures), so the count is atomic.
    // Both return the count after the change.
    int addRef() { return _refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int dropRef() { return _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int refCount() const { return _refCount.load(std::memory_order_relaxed); }
    // True when the caller holds the only count; it then also sees every write of the holders that
    // dropped theirs, so it may take the object apart.
    bool soleHolder() const { return _refCount.load(std::memory_order_acquire) == 1; }
    // Set by zem's ring collector, under its lock, while this is among its oldest holders: a count
    // dropped on it may have made garbage there.
    bool gcOld() const { return _gcOld; }
    void setGcOld(bool old) { _gcOld = old; }

private:
    std::atomic<int> _refCount;
    bool _gcOld = false;
};

// Process-wide names -> pointers, newest first. No lock: callers register before lookups can run
// on other threads and remove after they stopped.
class Registry {
public:
    static void registerObject(const char* name, void* value);
    static void* getObject(const char* name);
    // Removes every entry of value, whatever its name; value itself is untouched.
    static void unregisterObject(void* value);

    struct Entry {
        void* value;
        char* name;
        Entry* next;
    };
    static Entry* _regList;
};

#endif
