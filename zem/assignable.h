// The lvalues of the evaluator: a variable or member, an element of an array or map, and the
// read-only object and function literals.
#ifndef QIB_ZEM_ASSIGNABLE_H
#define QIB_ZEM_ASSIGNABLE_H

#include "zem/ast.h"

// A variable (object is the scope) or a member (object is the object read from).
class MemberAssignable : public Assignable {
public:
    MemberAssignable(const char* name, Translatable* object);
    ~MemberAssignable() override;
    // A registered class name reads as that class; else the property of object.
    int get(Parser* p, Any** result) override;
    int set(Parser* p, Any* value) override;
    const char* getName() const { return _name; }
    Translatable* getObject() const { return _object.getTarget(); }

private:
    char* _name;
    ObjRef _object;
};

// container[index]; index may itself be an lvalue, read when the element is.
class ArrayAssignable : public Assignable {
public:
    // Takes index.
    ArrayAssignable(Translatable* container, Any* index);
    ~ArrayAssignable() override;
    int get(Parser* p, Any** result) override;
    int set(Parser* p, Any* value) override;

private:
    ObjRef _container;
    Any* _index;
};

// An object, array or function literal: reads as a reference to it, cannot be assigned (100).
class ObjectAssignable : public Assignable {
public:
    explicit ObjectAssignable(Translatable* object) : _object(object) {}
    int get(Parser* p, Any** result) override;
    int set(Parser* p, Any* value) override;
    char* toString(Parser* p) override;

private:
    ObjRef _object;
};

// Directory codes the lvalues answer.
enum { ZEM_NOT_DEREFERENCEABLE = 100 };

#endif
