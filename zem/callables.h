// Callables that are not script functions: a member function bound to the object it was read from,
// and the base of functions the host implements.
#ifndef QIB_ZEM_CALLABLES_H
#define QIB_ZEM_CALLABLES_H

#include "runtime/translatable.h"
#include "zem/any.h"

// obj.name where name is a member function of obj's class: calling it later runs the member on obj.
// It holds obj, so a ring may pass through it: it is placed and tracked as a map is (ZemPlaced).
class ShadowFunction : public Translatable, public ZemPlaced {
public:
    // prototype is not counted (registered prototypes never die); object is.
    ShadowFunction(Translatable* prototype, Translatable* object, const char* member);
    ~ShadowFunction() override;

    // The prototype's callMemberFn with the bound object as self.
    int call(Parser* p, const Location* where, Any** result, Any** args) override;
    // "name" is the member name.
    int getField(Parser* p, Any** result, const char* name) const override;
    int getObjectID() const override { return OBJ_FUNCTION_ID; }
    // The bound object, for the ring collector.
    Translatable* boundObject() const { return _object.getTarget(); }
    // Lets go of the bound object: the collector's, for a ring found unreachable.
    void dropBound() { _object.set(NULL); }

private:
    Translatable* _prototype;
    ObjRef _object;
    char* _member;
};

// Base of host functions; typeof answers "object" (the default type id is kept).
class NativeFunction : public Translatable {
public:
    // 86 unless a subclass implements it.
    int call(Parser* p, const Location* where, Any** result, Any** args) override;
    // "prototype" is undefined.
    int getField(Parser* p, Any** result, const char* name) const override;
};

// The host's is-set function answers this type id; the call node computes its result itself.
enum { OBJ_ISSET_FUNCTION_ID = 9831 };

#endif
