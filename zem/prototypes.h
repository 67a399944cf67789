// The script members of plain values: string members, the static members of String, array
// members, and the length fields.
#ifndef QIB_ZEM_PROTOTYPES_H
#define QIB_ZEM_PROTOTYPES_H

#include "runtime/translatable.h"

class Any;
class AnyArray;

// Status codes the members answer (directory error codes).
enum {
    ZEM_TYPE_MISMATCH = 16,
    ZEM_ILLEGAL_ARGUMENT = 24,
    ZEM_MISSING_ARGUMENTS = 48,
    ZEM_NOT_CONVERTIBLE = 49,
    ZEM_INDEX_OUT_OF_BOUNDS = 56,
    ZEM_PROPERTY_OF_NOTHING = 123,
};

// Array.of refuses more slots than this instead of allocating them.
enum { ZEM_ARRAY_OF_MAX = 1 << 20 };

// Members of string values (registered for type id 1000 as "Any"). self must be an Any.
class AnyPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    bool isPrototype() override { return true; }
};

// The static members of String (the alias "String" of type id 1000).
class AnyStringPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    bool isPrototype() override { return true; }
};

// Members of arrays ("AnyArray", alias "Array"); self is the array, or the prototype for static calls.
class AnyArrayPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    bool isPrototype() override { return true; }
};

// The fields of a value and of an array ("length", then the Translatable defaults); what
// Any::getField and AnyArray::getField answer.
int anyGetField(Parser* p, Any** result, const Any* self, const char* name);
int anyArrayGetField(Parser* p, Any** result, const AnyArray* self, const char* name);

// Registers the classes every script host offers: "Any" with its alias "String", "AnyArray" with its
// alias "Array" and the value member concat, "JSON" and "DrelPattern". Registering again is harmless:
// the registry ignores a repeated id and name.
void registerCorePrototypes();

#endif
