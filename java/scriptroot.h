// The root scope of scripts started from Java and the built-ins it offers: console, Math, eval and
// isset. The script language has no globals of its own; this deliverable supplies them.
#ifndef QIB_JAVA_SCRIPTROOT_H
#define QIB_JAVA_SCRIPTROOT_H

#include "runtime/translatable.h"
#include "zem/callables.h"

class Any;
class MessageBase;
class ObjRef;

enum {
    OBJ_CONSOLE_ID = 500,
    OBJ_JSMATH_ID = 9230,
};

// The script's console object; it holds no state.
class Console : public Translatable {
public:
    int getObjectID() const override { return OBJ_CONSOLE_ID; }
    // Writes value's text to the parser's output, then a newline when asked; nothing without an
    // output. A value without text writes "(null)".
    static void doOutput(Parser* p, const Any* value, bool newline);
};

// log, identity, print, echo and println; other names are not members (111).
class ConsolePrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    bool isPrototype() override { return true; }
};

// new Math: an object that holds nothing and takes no fields.
class JSMath : public Translatable {
public:
    int getObjectID() const override { return OBJ_JSMATH_ID; }
    int setField(Parser* p, const char* name, Any* value) override;
    char* toString(Parser* p) override;
};

// Math's constants and functions; every argument is read as a double.
class JSMathPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    int getField(Parser* p, Any** result, const char* name) const override;
    int construct(Parser* p, Any** args, Translatable** made) const override;
    bool isPrototype() override { return true; }
};

// eval(text): runs the text in the caller's current scope, so its declarations stay there.
class EvalFunction : public NativeFunction {
public:
    int call(Parser* p, const Location* where, Any** result, Any** args) override;
};

// isset and isDefined: the evaluator recognises the type id and computes the answer itself.
class IsSetFunction : public NativeFunction {
public:
    int getObjectID() const override { return OBJ_ISSET_FUNCTION_ID; }
    int call(Parser* p, const Location* where, Any** result, Any** args) override;
};

// The value an argument stands for: a variable handed over by reference is read first, and keep
// holds what was read for as long as the caller uses it.
const Any* scriptArg(Parser* p, const Any* v, ObjRef* keep);

// These objects are never encoded: both directions fail (-1).
int ConsoleXlator(MessageBase* m, Translatable** obj, int direction);
int JSMathXlator(MessageBase* m, Translatable** obj, int direction);

#endif
