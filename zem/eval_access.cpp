// Lvalues, assignment, ++ and --, literals, member and element access, calls and construction.
#include <stdlib.h>
#include <string.h>

#include <typeinfo>

#include "directory/attributes.h"
#include "zem/assignable.h"
#include "zem/ast.h"
#include "zem/callables.h"
#include "zem/function.h"
#include "zem/parser.h"
#include "zem/strings.h"
#include "zem/varset.h"

namespace {
// Codes returned by the reads and calls below or given to throwErrorCode. PROPERTY_OF_NOTHING is
// also a signal: getProperty passes it on at once, and member access throws for it alone.
enum {
    ILLEGAL_ARGUMENT = 24,
    NOT_CONVERTIBLE = 49,
    NOT_ASSIGNABLE = 98,
    NOT_DEREFERENCEABLE = 100,
    CALL_ON_NULL = 107,
    CALL_FAILED = 108,
    PROTOTYPE_EXPECTED = 109,
    NULL_POINTER = 110,
    PROPERTY_OF_NOTHING = 123,
};

// The lvalue that v refers to, or NULL when v is missing, is a plain value or refers to some other
// object. The pointer is borrowed: it is good only while v lives.
Assignable* assignableOf(const Any* v) {
    Translatable* t = v ? v->getRefTarget() : NULL;
    return t && t->isAssignable() ? static_cast<Assignable*>(t) : NULL;
}

// Reads an lvalue; a read that succeeds without a value stands for undefined.
int readLvalue(Parser* p, Assignable* a, Any** out) {
    *out = NULL;
    // A failing get may still have left a value; it is dropped, so on failure the caller has
    // nothing to free.
    int rc = a->get(p, out);
    if (rc != 0) {
        delete *out;
        *out = NULL;
        return rc;
    }
    if (*out == NULL) *out = new Any(ANY_UNDEFINED);
    return 0;
}
}  // namespace

// --- property lookup ---

int Parser::getProperty(Translatable* object, Any** result, const char* name) {
    // A field wins over a member function of the same name. Only when the field is missing for
    // another reason than PROPERTY_OF_NOTHING is the name tried as a function, which is then
    // returned bound to the object.
    int rc = object->getField(this, result, name);
    if (rc == 0 || rc == PROPERTY_OF_NOTHING) return rc;
    if (!isFunctionOf(object, name)) return rc;
    Translatable* proto = object->isPrototype() ? object : findPrototype(object);
    // A bare value read from a variable is a temporary: the bound function keeps its own copy.
    Translatable* bound = object;
    if (object->getObjectID() == OBJ_ANY_ID && object->refCount() == 0) bound = new Any(*(Any*)object);
    *result = Any::newReference(new ShadowFunction(proto, bound, name));
    return 0;
}

// --- identifiers, assignment, ++ and -- ---

bool IdentAstNode::evaluate(Parser* p, Any** result) {
    *result = Any::newReference(new MemberAssignable(name, p->getCurrentScope()));
    // The variable is not read here. The result is an lvalue tied to the current scope, so the
    // same node serves reading, writing and calling, and an unknown name fails only when read.
    return true;
}

// As an expression the assignment has a value, so assign is given a place to put it.
bool AssignmentExprAstNode::evaluate(Parser* p, Any** result) { return assign(p, result); }

// A left side that is no plain variable is resolved before the right side is evaluated, and the
// store comes last. A NULL result means that nobody wants the value, which saves a copy. v and
// target are freed on each way out.
bool AssignmentExprAstNode::assign(Parser* p, Any** result) {
    ObjRef* target = NULL;
    // A variable is written straight to the scope it was named in, without an lvalue object.
    IdentAstNode* variable = left->isIdentifier() ? static_cast<IdentAstNode*>(left) : NULL;
    if (variable == NULL && !expectAssignable(p, left, &target, NULL)) return false;
    Any* v = NULL;
    if (!right->evaluate(p, &v)) {
        delete v;
        delete target;
        return false;
    }
    if (v == NULL) v = new Any(ANY_UNDEFINED);
    Any* stored;
    Any* out;
    // In a = b the right side is an lvalue: its value is read and stored, and the lvalue itself
    // becomes the result. In a = (b = 5) the inner assignment stores 5 and returns a copy, which
    // the outer one stores in a.
    Assignable* source = assignableOf(v);
    if (source) {
        int rc = readLvalue(p, source, &stored);
        if (rc != 0) {
            p->throwErrorCode(right, Error::ReferenceError, rc);
            delete v;
            delete target;
            return false;
        }
        out = v;
    } else {
        stored = v;
        out = result ? new Any(*v) : NULL;
    }
    // Naming a variable has no effect, and the right side leaves the scope as it found it.
    int rc = variable ? variable->write(p, p->getCurrentScope(), stored)
                      : static_cast<Assignable*>(target->getTarget())->set(p, stored);
    // The lvalue must outlive the set call made through it. stored was handed over by then and is
    // not touched again, whether the store worked or not.
    delete target;
    if (rc != 0) {
        p->throwErrorCode(this, Error::ReferenceError, rc);
        delete out;
        return false;
    }
    if (result) {
        *result = out;
    } else {
        // With no result wanted, out is either the lvalue from the right side or NULL.
        delete out;
    }
    return true;
}

bool AssignmentStmtAstNode::execute(Parser* p) {
    if (!StmtAstNode::execute(p)) return false;
    // 0 is undecided, 1 a plain assignment, 2 anything else. Threads racing here work out the same
    // answer from the same node and publish nothing else with it, so relaxed order is enough.
    int kind = isAssignment.load(std::memory_order_relaxed);
    if (kind == 0) {
        // The exact type is compared, so a class derived from AssignmentExprAstNode takes the
        // general path and keeps its own evaluate.
        kind = typeid(*expression) == typeid(AssignmentExprAstNode) ? 1 : 2;
        isAssignment.store(kind, std::memory_order_relaxed);
    }
    // The statement drops the value, so the assignment need not copy it.
    if (kind == 1) return static_cast<AssignmentExprAstNode*>(expression)->assign(p, NULL);
    Any* v = NULL;
    bool ok = expression->evaluate(p, &v);
    delete v;
    return ok;
}

// Changes value in place and keeps its type. Integers are added as unsigned, where overflow is
// defined and wraps: 2147483647 plus 1 becomes -2147483648, and a delta of -1 still takes 5 to 4.
bool UnaryExprAstNode::doMath(Parser* p, Any* value, int delta) {
    switch (value->getType()) {
        case ANY_INT32:
            *value = Any((int)((unsigned int)value->getInt32() + (unsigned int)delta));
            return true;
        case ANY_INT64:
            *value = Any(
                (long long)((unsigned long long)value->getInt64() + (unsigned long long)(long long)delta));
            return true;
        case ANY_FLOAT:
            *value = Any(value->getFloat() + (float)delta);
            return true;
        case ANY_DOUBLE:
            *value = Any(value->getDouble() + (double)delta);
            return true;
        // Any other type, undefined included, is an error and is not converted to a number first.
        default:
            p->throwErrorCode(this, Error::TypeError, NOT_CONVERTIBLE);
            return false;
    }
}

// Reads, adds and writes back. With x at 5 both forms store 6, but x++ gives 5 and ++x gives 6. A
// variable is read and written through its node, anything else through one lvalue that is resolved
// once, so its index or object expressions run a single time.
bool UnaryExprAstNode::doIncDec(Parser* p, Any** result, bool prefix, int delta) {
    ObjRef* target = NULL;
    IdentAstNode* variable = operand->isIdentifier() ? static_cast<IdentAstNode*>(operand) : NULL;
    if (variable == NULL && !expectAssignable(p, operand, &target, NULL)) return false;
    Assignable* a = target ? static_cast<Assignable*>(target->getTarget()) : NULL;
    Any* v;
    int rc;
    // Keeps the same promise as readLvalue: after a failure v is gone, after a success it is never
    // NULL.
    if (variable) {
        v = NULL;
        rc = variable->read(p, &v);
        if (rc != 0) {
            delete v;
        } else if (v == NULL) {
            v = new Any(ANY_UNDEFINED);
        }
    } else {
        rc = readLvalue(p, a, &v);
    }
    if (rc != 0) {
        p->throwErrorCode(this, Error::TypeError, rc);
        delete target;
        return false;
    }
    // The postfix result has to be copied now, since doMath overwrites v.
    Any* old = prefix ? NULL : new Any(*v);
    if (!doMath(p, v, delta)) {
        delete old;
        delete v;
        delete target;
        return false;
    }
    // The prefix result is copied before the write, because v is handed over there and may not be
    // used afterwards.
    Any* out = prefix ? new Any(*v) : old;
    rc = variable ? variable->write(p, p->getCurrentScope(), v) : a->set(p, v);
    delete target;
    if (rc != 0) {
        p->throwErrorCode(this, Error::TypeError, rc);
        delete out;
        return false;
    }
    *result = out;
    return true;
}

bool IncrementAstNode::evaluate(Parser* p, Any** result) { return doIncDec(p, result, prefix, 1); }
bool DecrementAstNode::evaluate(Parser* p, Any** result) { return doIncDec(p, result, prefix, -1); }

// --- literals ---

bool ObjectAstNode::evaluate(Parser*, Any** result) {
    *result = Any::newReference(new ObjectAssignable(object.getTarget()));
    return true;
}

bool ObjectFactoryAstNode::evaluate(Parser* p, Any** result) {
    // Exactly one of the two is set; the failure path deletes both, and deleting NULL does
    // nothing.
    AnyArray* array = kind == ARRAY ? new AnyArray() : NULL;
    Attributes* map = kind == ARRAY ? NULL : new Attributes();
    for (ExprList* m = members; m; m = m->next) {
        Any* v = NULL;
        // Members are evaluated in source order down to plain values. One that fails or gives
        // nothing discards the whole literal with the members already added.
        if (!m->expr->evaluateToValue(p, &v) || v == NULL) {
            delete v;
            delete array;
            delete map;
            return false;
        }
        if (array) {
            array->append(v);
        } else {
            map->addAttribute(m->name ? m->name : "", v, 0);
        }
    }
    // The new container leaves wrapped in an lvalue object, just as ObjectAstNode wraps its own.
    Translatable* made = array ? (Translatable*)array : (Translatable*)map;
    *result = Any::newReference(new ObjectAssignable(made));
    return true;
}

// --- member and element access ---

bool MemberDerefAstNode::evaluate(Parser* p, Any** result) {
    ObjRef* lvalue = NULL;
    ObjRef* plain = NULL;
    // Stays NULL when the right side is not an identifier; both paths below then fail.
    const char* name = right && right->isIdentifier() ? static_cast<IdentAstNode*>(right)->name : NULL;
    // On success the left side is in lvalue; otherwise plain holds it if it gave a value that is
    // no lvalue, and is NULL if it gave none.
    if (expectAssignable(p, left, &lvalue, &plain)) {
        Assignable* a = static_cast<Assignable*>(lvalue->getTarget());
        if (name == NULL) {
            delete lvalue;
            return false;
        }
        Any* v;
        int rc = readLvalue(p, a, &v);
        delete lvalue;
        if (rc != 0) {
            p->throwErrorCode(this, Error::ReferenceError, rc);
            return false;
        }
        // When the left side refers to an object, the member is only named and not read, so the
        // same node can be read, assigned or called. A bare value has no member to write to, so
        // its property is looked up at once.
        Translatable* o = v->getRefTarget();
        if (o) {
            *result = Any::newReference(new MemberAssignable(name, o));
            delete v;
            return true;
        }
        rc = p->getProperty(v, result, name);
        delete v;
        // Other failures return false without throwing here. FnCallAstNode relies on evaluate
        // failing to try X.Y() again as a member call on X.
        if (rc == PROPERTY_OF_NOTHING) p->throwErrorCode(this, Error::ReferenceError, rc);
        return rc == 0;
    }
    if (plain == NULL) {
        p->throwErrorCode(this, Error::TypeError, NOT_DEREFERENCEABLE);
        return false;
    }
    Translatable* o = plain->getTarget();
    if (o == NULL) {
        delete plain;
        p->throwErrorCode(this, Error::TypeError, NULL_POINTER);
        return false;
    }
    // The property result may outlive plain, whose count on o is dropped only after the lookup.
    int rc = name ? p->getProperty(o, result, name) : -1;
    delete plain;
    return rc == 0;
}

// Turns each index into an lvalue on the value before it and leaves the last one unread. For
// m[1][2] the first round reads m and names its element 1; the second reads that element and names
// element 2 in it.
bool ArrayDerefAstNode::evaluate(Parser* p, Any** result) {
    ObjRef* current = NULL;
    ObjRef* plain = NULL;
    Translatable* first = NULL;
    if (!expectAssignable(p, base, &current, &plain)) {
        if (plain == NULL) {
            p->throwErrorCode(this, Error::TypeError, NOT_DEREFERENCEABLE);
            return false;
        }
        // A base that is no lvalue must be an array. first is borrowed from plain, which therefore
        // lives until the loop is done.
        first = plain->getTarget();
        if (first == NULL || first->getObjectID() != OBJ_ANYARRAY_ID) {
            delete plain;
            p->throwErrorCode(this, Error::TypeError, NULL_POINTER);
            return false;
        }
    }
    for (ExprList* i = indexes; i; i = i->next) {
        Any* x = NULL;
        // The index is evaluated before the container is read, so a change it makes to the
        // container is seen. x may itself be an lvalue, as for a[i], and is passed on as it is.
        if (!i->expr->evaluate(p, &x)) {
            delete x;
            delete current;
            delete plain;
            return false;
        }
        if (x == NULL) x = new Any(ANY_UNDEFINED);
        Translatable* container;
        Any* v = NULL;
        // Happens in the first round at most: from the second on there is an lvalue from the round
        // before.
        if (current == NULL) {
            container = first;
        } else {
            int rc = readLvalue(p, static_cast<Assignable*>(current->getTarget()), &v);
            if (rc != 0 || v->getRefTarget() == NULL) {
                p->throwErrorCode(this, Error::TypeError, rc != 0 ? rc : NOT_DEREFERENCEABLE);
                delete v;
                delete x;
                delete current;
                delete plain;
                return false;
            }
            container = v->getRefTarget();
        }
        // Made before v and the old lvalue go, as container is borrowed from v and might otherwise
        // lose its last count.
        ObjRef* next = new ObjRef(new ArrayAssignable(container, x));
        delete v;
        delete current;
        current = next;
    }
    delete plain;
    // No index at all after a plain base leaves nothing to return.
    if (current == NULL) return false;
    *result = Any::newReference(current->getTarget());
    delete current;
    return true;
}

// --- calls ---

namespace {
// What a call runs on: a counted object, or a value the call owns.
struct CallTarget {
    // At most one of ref and value is in use: each setter clears the other.
    ObjRef ref;
    Any* value = NULL;
    ~CallTarget() { delete value; }
    // An Any is itself a Translatable, so a bare number or text can be the target of a call too.
    // The pointer is borrowed from this struct.
    Translatable* get() const { return value ? value : ref.getTarget(); }
    // Takes over v, which the caller must not delete; after setObject the caller still drops its
    // own reference.
    void setValue(Any* v) {
        delete value;
        value = v;
        ref.set(NULL);
    }
    void setObject(Translatable* t) {
        delete value;
        value = NULL;
        ref.set(t);
    }
};

// Calls with up to this many arguments keep the argument array on the stack.
enum { LOCAL_ARGS = 8 };

// Deletes the arguments, and the array unless it is local.
void freeArgs(Any** args, Any** local) {
    if (args == NULL) return;
    // Stops at the first NULL, so the array must be terminated even when only some arguments were
    // evaluated.
    for (Any** a = args; *a; a++) delete *a;
    if (args != local) free(args);
}
// A call of a script function named by a variable, as the general path below makes it, without
// its look at other kinds of callee: the arguments are handed over rather than copied.
bool callScript(Parser* p, FnCallAstNode* node, Function* fn, bool wantsValue, Any** result) {
    // The name may be given another value while the function runs: unless a call further out
    // already holds the function, this one does.
    const Translatable* outerHeld = p->heldFunction;
    // In direct recursion f calls f, and the outer call's count is enough. When f calls g and g
    // calls f, heldFunction is g, so f is counted once more.
    bool hold = fn != outerHeld;
    if (hold) {
        objRefAdd(fn);
        p->heldFunction = fn;
    }
    struct Release {
        Parser* p;
        Function* fn;
        const Translatable* outer;
        bool held;
        ~Release() {
            if (!held) return;
            // The outer function is put back before the count is dropped, so heldFunction never
            // names a function that this release frees.
            p->heldFunction = outer;
            objRefRelease(fn);
        }
    } release{p, fn, outerHeld, hold};
    int n = 0;
    for (ExprList* a = node->args; a; a = a->next) n++;
    Any* local[LOCAL_ARGS + 1];
    // Eight arguments and their terminator fill the 9 local slots; a ninth argument moves the
    // array to the heap with 10.
    Any** argv = n <= LOCAL_ARGS ? local : (Any**)calloc((size_t)n + 1, sizeof(Any*));
    int i = 0;
    for (ExprList* a = node->args; a; a = a->next) {
        Any* v = NULL;
        if (!a->expr->evaluateToValue(p, &v)) {
            delete v;
            // local is not zeroed here, so the list is closed at the failed argument before
            // freeArgs walks it.
            argv[i] = NULL;
            freeArgs(argv, local);
            return false;
        }
        // An argument without a value becomes undefined, as a NULL would end the list early.
        argv[i++] = v ? v : new Any(ANY_UNDEFINED);
    }
    argv[i] = NULL;
    // Checked once the arguments are done, so calls made inside them no longer count. Runaway
    // recursion ends in a script error before it can use up the native stack.
    if (p->callDepth >= ZEM_MAX_CALL_DEPTH) {
        freeArgs(argv, local);
        p->throwErrorCode(node, Error::RangeError, CALL_FAILED);
        return false;
    }
    p->callDepth++;
    Any* out = NULL;
    // Set right before the call and cleared right after, so no other call picks up the hint.
    p->callWantsValue = wantsValue;
    int rc = fn->callTaking(p, node->location, &out, argv);
    p->callWantsValue = false;
    p->callDepth--;
    freeArgs(argv, local);
    if (rc != 0) {
        delete out;
        p->throwErrorCode(node, Error::EvalError, rc);
        return false;
    }
    *result = out;
    return true;
}
}  // namespace

bool FnCallAstNode::evaluate(Parser* p, Any** result) {
    // Meant for this call only: taken before the callee and arguments are evaluated.
    bool wantsValue = p->callWantsValue;
    p->callWantsValue = false;
    // The short path for f(...), where f is a variable holding exactly a Function. Nothing has
    // been changed when this test fails, so the general path can start from scratch.
    if (!isNew && function == NULL && object && object->isIdentifier()) {
        if (const Any* stored = static_cast<IdentAstNode*>(object)->lookup(p)) {
            Translatable* t = stored->getRefTarget();
            if (t && typeid(*t) == typeid(Function))
                return callScript(p, this, static_cast<Function*>(t), wantsValue, result);
        }
    }
    // The general path first settles two things: the target, and the member to call on it. A NULL
    // member means that the target itself is called.
    CallTarget target;
    const char* member = NULL;
    bool ownsMember = false;
    bool viaRetry = false;
    // Noted before the callee is evaluated, to tell an older error from one raised by this call's
    // first attempt.
    bool hadError = p->getError() != NULL;

    if (object == NULL) {
        target.setObject(p->getCurrentScope());
    } else if (object->isIdentifier()) {
        // As through the variable's lvalue below, without building it; the name lives in the tree.
        IdentAstNode* variable = static_cast<IdentAstNode*>(object);
        Any* w = NULL;
        // lookup shows the stored value in place, while read hands over one that must be freed or
        // passed to target.
        if (const Any* stored = variable->lookup(p)) {
            // The call holds its own count on an object, or its own copy of a value.
            if (stored->getRefTarget()) {
                target.setObject(stored->getRefTarget());
            } else {
                target.setValue(new Any(*stored));
            }
            member = function;
        } else if (variable->read(p, &w) == 0) {
            if (w == NULL) w = new Any(ANY_UNDEFINED);
            if (w->getRefTarget()) {
                target.setObject(w->getRefTarget());
                delete w;
            } else {
                target.setValue(w);
            }
            member = function;
        } else {
            delete w;
            // A name that cannot be read as a variable is called as a member function of the
            // current scope.
            target.setObject(p->getCurrentScope());
            member = variable->name;
        }
    } else {
        Any* v = NULL;
        if (object->evaluate(p, &v)) {
            if (v == NULL || v->getType() == ANY_NULL) {
                delete v;
                p->throwErrorCode(this, Error::EvalError, CALL_ON_NULL);
                return false;
            }
            Assignable* a = assignableOf(v);
            if (a) {
                Any* w = NULL;
                int rc = readLvalue(p, a, &w);
                if (rc == 0) {
                    if (w->getRefTarget()) {
                        target.setObject(w->getRefTarget());
                        delete w;
                    } else {
                        target.setValue(w);
                    }
                    // A readable lvalue is called through its value. If the read fails but the
                    // lvalue names a member, as in a.b() where a has no field b, the call becomes
                    // member function b on a.
                    member = function;
                } else if (MemberAssignable* m = dynamic_cast<MemberAssignable*>(a)) {
                    // The object is counted by target before v is deleted, since v owns the lvalue
                    // it is borrowed from.
                    target.setObject(m->getObject());
                    member = m->getName();
                    // The name must outlive v, which owns the lvalue.
                    member = member ? strdup(member) : NULL;
                    ownsMember = true;
                } else {
                    delete v;
                    p->throwErrorCode(this, Error::EvalError, rc);
                    return false;
                }
                delete v;
            } else if (v->getType() == ANY_OBJREF) {
                target.setObject(v->getRefTarget());
                member = function;
                delete v;
            } else {
                target.setValue(v);
                member = function;
            }
        } else {
            delete v;
            // The callee failed to evaluate. If it has the form X.Y, X alone is evaluated again
            // and Y becomes the member to call on it; any other form fails with the error it has.
            MemberDerefAstNode* d = dynamic_cast<MemberDerefAstNode*>(object);
            if (d == NULL || d->left == NULL || d->right == NULL || d->left->getType() != 2 ||
                d->right->getType() != 2 || !d->right->isIdentifier()) {
                return false;
            }
            Any* x = NULL;
            if (!d->left->evaluate(p, &x) || x == NULL) {
                delete x;
                return false;
            }
            member = strdup(static_cast<IdentAstNode*>(d->right)->name);
            ownsMember = true;
            viaRetry = true;
            Assignable* a = assignableOf(x);
            if (a) {
                Any* w = NULL;
                // get is called directly here, so a missing value is an error and does not turn
                // into undefined.
                if (a->get(p, &w) != 0 || w == NULL) {
                    delete w;
                    delete x;
                    // The guard that frees member is set up further down, so the exits before it
                    // free the name by hand.
                    free((char*)member);
                    p->throwErrorCode(this, Error::SyntaxError, PROTOTYPE_EXPECTED);
                    return false;
                }
                if (w->getRefTarget()) {
                    target.setObject(w->getRefTarget());
                    delete w;
                } else {
                    target.setValue(w);
                }
                delete x;
            } else if (x->getType() == ANY_OBJREF) {
                target.setObject(x->getRefTarget());
                delete x;
            } else {
                target.setValue(x);
            }
            if (target.get() == NULL) {
                free((char*)member);
                return false;
            }
        }
    }
    // From here on member is owned when ownsMember is set.
    struct MemberGuard {
        // Frees a duplicated name on every return below; a name that belongs to the syntax tree is
        // left alone.
        const char* m;
        bool owned;
        ~MemberGuard() {
            if (owned) free((char*)m);
        }
    } guard{member, ownsMember};
    // Decided before the arguments run, as they may raise errors of their own. An error that was
    // there before this call is never cleared by it.
    bool recoverOnSuccess = viaRetry && !hadError && p->getError() != NULL;

    // Arguments.
    int n = 0;
    for (ExprList* a = args; a; a = a->next) n++;
    // Zeroed, unlike in callScript, so the list is terminated at every moment and freeArgs can run
    // after any argument.
    Any* local[LOCAL_ARGS + 1] = {};
    Any** argv = n <= LOCAL_ARGS ? local : (Any**)calloc((size_t)n + 1, sizeof(Any*));
    Translatable* t = target.get();
    // Arguments are evaluated the same way for this callee, but one particular failure is an
    // answer to it and not an error.
    bool isSet = member == NULL && t && t->getObjectID() == OBJ_ISSET_FUNCTION_ID;
    int i = 0;
    for (ExprList* a = args; a; a = a->next) {
        Any* v = NULL;
        if (!a->expr->evaluateToValue(p, &v)) {
            delete v;
            freeArgs(argv, local);
            const Error* e = p->getError();
            // Error 46 in an argument makes the result false and is cleared, so the script goes
            // on; any other error fails the call as usual.
            if (isSet && e && e->getCode() == 46) {
                p->recover();
                *result = new Any(false);
                return true;
            }
            return false;
        }
        argv[i++] = v ? v : new Any(ANY_UNDEFINED);
    }

    if (isSet) {
        // One undefined argument makes the result false. Null counts as set, and an empty argument
        // list gives true.
        bool all = true;
        for (Any** a = argv; *a; a++) {
            if ((*a)->getType() == ANY_UNDEFINED) all = false;
        }
        freeArgs(argv, local);
        *result = new Any(all);
        return true;
    }

    if (p->callDepth >= ZEM_MAX_CALL_DEPTH) {
        freeArgs(argv, local);
        p->throwErrorCode(this, Error::RangeError, CALL_FAILED);
        return false;
    }
    p->callDepth++;
    int rc;
    Any* out = NULL;
    // Clears what stopped reports, so that a walk cut short earlier is not blamed on this call.
    ValueWalk::reset();
    if (isNew) {
        Translatable* made = NULL;
        // Construction goes by class name; target plays no part in it.
        rc = p->constructObject(&made, className ? className : "", argv);
        if (rc == 0) out = Any::newReference(made);
    } else if (t == NULL) {
        rc = CALL_ON_NULL;
    } else if (member == NULL) {
        // Only a script function takes the hint: a built-in may run other functions itself.
        p->callWantsValue = wantsValue && typeid(*t) == typeid(Function);
        rc = t->call(p, location, &out, argv);
        p->callWantsValue = false;
    } else if (strcmp(member, _strings[0]) == 0 && n == 0 && !t->isPrototype()) {
        // This one name with no arguments goes straight to the object's toString, without a
        // prototype. A NULL text becomes empty, and a walk that was stopped turns the call into an
        // error, whose partial text is deleted below.
        char* text = t->toString(p);
        out = new Any(text ? text : "");
        free(text);
        rc = ValueWalk::stopped() ? ILLEGAL_ARGUMENT : 0;
    } else {
        // Any other member is run by the prototype with t as the object. A prototype called
        // directly serves as its own, and a target without one fails like a call on null.
        Translatable* proto = t->isPrototype() ? t : Parser::findPrototype(t);
        rc = proto ? proto->callMemberFn(p, &out, t, member, argv) : CALL_ON_NULL;
    }
    p->callDepth--;
    freeArgs(argv, local);
    if (rc != 0) {
        delete out;
        // walkStopped gets the first say; the plain error code is thrown only when it returns
        // false.
        if (!p->walkStopped(this)) p->throwErrorCode(this, Error::EvalError, rc);
        return false;
    }
    // A retried X.Y call that succeeds leaves nothing of its first attempt behind.
    if (recoverOnSuccess) p->recover();
    *result = out;
    return true;
}
