/*
 * Supplies what a script finds in its global scope: console output, math, eval, and the routine
 * that builds that scope. Parser::buildRootVarSet registers the prototypes once for the process
 * and then fills a new variable set on every call. Member calls on the console and math objects
 * reach their prototype's callMemberFn, which compares the member name and passes unknown ones to
 * Translatable. Arguments arrive as an array ended by NULL. A call answers 0 or an error code, and
 * a value it makes goes out as a new Any in *result.
 */
#include "java/scriptroot.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "directory/records.h"
#include "filetransfer/qfs.h"
#include "java/scriptdate.h"
#include "java/scriptx.h"
#include "runtime/log.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

// When purifyAssignable succeeds, the value is read out of keep, so the caller's ObjRef must
// outlive every use of the returned pointer. Otherwise v comes back unchanged, NULL included.
const Any* scriptArg(Parser* p, const Any* v, ObjRef* keep) {
    if (v && p && v->purifyAssignable(p, keep)) return (const Any*)keep->getTarget();
    return v;
}

namespace {

const Any* firstArg(Any** args) { return args ? args[0] : NULL; }

// A number by its value, anything else through the value's own conversion.
bool toDouble(Parser* p, const Any* arg, double* out) {
    // Declared before the switch because a may point into it. *out is written only on success, so
    // callers may leave their variable uninitialised and must test the return value.
    ObjRef keep;
    const Any* a = scriptArg(p, arg, &keep);
    if (a == NULL) return false;
    switch (a->getType()) {
        case ANY_INT32:
            *out = a->getInt32();
            return true;
        case ANY_INT64:
            *out = (double)a->getInt64();
            return true;
        case ANY_FLOAT:
            *out = a->getFloat();
            return true;
        case ANY_DOUBLE:
            *out = a->getDouble();
            return true;
        default:
            break;
    }
    double d = 0;
    if (!a->convertToDouble(p, d)) return false;
    *out = d;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- Console

void Console::doOutput(Parser* p, const Any* value, bool newline) {
    // Without an output file the text is dropped, and the script's call still succeeds.
    if (p == NULL || p->outputFile == NULL) return;
    char* owned = NULL;
    const char* text = NULL;
    if (value->getType() == ANY_STRING) {
        text = value->getText();
    } else {
        // A string's text is borrowed from the value, while other types yield a new buffer that is
        // freed at the end. For strings owned stays NULL, which free accepts.
        owned = const_cast<Any*>(value)->toString(p);
        text = owned;
    }
    if (text == NULL) text = "(null)";
    p->outputFile->write(text, (int)strlen(text));
    if (newline) p->outputFile->write("\n", 1);
    free(owned);
}

int ConsolePrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member,
                                   Any** args) {
    ObjRef keep;
    const Any* a = scriptArg(p, firstArg(args), &keep);
    if (strcmp(member, "log") == 0) {
        if (a == NULL || a->getType() != ANY_STRING) return ZEM_ILLEGAL_ARGUMENT;
        // The text goes through "%s" so that a percent sign in it isn't read as a format.
        log(0, "%s", a->getText() ? a->getText() : "");
        return 0;
    }
    // The result is a copy because a may live in keep, which is gone once this call returns.
    if (strcmp(member, "identity") == 0) {
        // Like a script function called without its argument: the missing value is undefined.
        *result = a ? new Any(*a) : new Any(ANY_UNDEFINED);
        return 0;
    }
    bool print = strcmp(member, "print") == 0 || strcmp(member, "echo") == 0;
    if (print || strcmp(member, "println") == 0) {
        if (a == NULL) return ZEM_ILLEGAL_ARGUMENT;
        Console::doOutput(p, a, !print);
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, member, args);
}

int ConsoleXlator(MessageBase*, Translatable**, int) { return -1; }

// ---------------------------------------------------------------- Math

int JSMath::setField(Parser*, const char*, Any* value) {
    // The value belongs to this call even though the assignment is refused, so the caller must not
    // use it afterwards.
    delete value;
    return TR_NOT_IMPLEMENTED;
}

// The text is on the heap because callers such as Console::doOutput free it.
char* JSMath::toString(Parser*) { return strdup(""); }

int JSMathPrototype::getField(Parser* p, Any** result, const char* name) const {
    static const struct {
        const char* name;
        double value;
    } constants[] = {
        {"E", M_E},           {"LN2", M_LN2}, {"LN10", M_LN10},       {"LOG2E", M_LOG2E},
        {"LOG10E", M_LOG10E}, {"PI", M_PI},   {"SQRT1_2", M_SQRT1_2}, {"SQRT2", M_SQRT2},
    };
    // Names match by exact case. Each read makes a new Any, so what a script does with the result
    // can't alter the table.
    for (const auto& c : constants) {
        if (strcmp(name, c.name) == 0) {
            *result = new Any(c.value);
            return 0;
        }
    }
    return Translatable::getField(p, result, name);
}

int JSMathPrototype::construct(Parser*, Any**, Translatable** made) const {
    *made = new JSMath();
    return 0;
}

int JSMathPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member,
                                  Any** args) {
    // The pointer type picks the double version of log here, not the logging function that the
    // console's log member calls.
    static const struct {
        const char* name;
        double (*fn)(double);
    } unary[] = {
        {"abs", fabs},  {"acos", acos},   {"asin", asin},   {"atan", atan}, {"cos", cos},
        {"sin", sin},   {"tan", tan},     {"exp", exp},     {"sqrt", sqrt}, {"log", log},
        {"ceil", ceil}, {"floor", floor}, {"round", round},
    };
    static const struct {
        const char* name;
        double (*fn)(double, double);
    } binary[] = {{"atan2", atan2}, {"pow", pow}};

    for (const auto& u : unary) {
        if (strcmp(member, u.name) != 0) continue;
        double x;
        if (!toDouble(p, firstArg(args), &x)) return ZEM_ILLEGAL_ARGUMENT;
        *result = new Any(u.fn(x));
        return 0;
    }
    for (const auto& b : binary) {
        if (strcmp(member, b.name) != 0) continue;
        double x, y;
        // The order matters: with args NULL the first test fails before args[1] is read. With one
        // argument, as in pow(2), args[1] is the closing NULL and is refused too; pow(2, 10) gives
        // 1024.
        if (!toDouble(p, firstArg(args), &x) || !toDouble(p, args[1], &y)) return ZEM_ILLEGAL_ARGUMENT;
        *result = new Any(b.fn(x, y));
        return 0;
    }
    bool isMin = strcmp(member, "min") == 0;
    if (isMin || strcmp(member, "max") == 0) {
        // Seeded from the first argument, so an empty call is refused and args is known to be
        // non-NULL in the loop. For min(4, 2, 9), best goes from 4 to 2 and stays there.
        double best;
        if (!toDouble(p, firstArg(args), &best)) return ZEM_ILLEGAL_ARGUMENT;
        for (int i = 1; args[i]; i++) {
            double v;
            if (!toDouble(p, args[i], &v)) break;
            if (isMin ? v < best : v > best) best = v;
        }
        *result = new Any(best);
        return 0;
    }
    if (strcmp(member, "random") == 0) {
        double ignored;
        if (!toDouble(p, firstArg(args), &ignored)) return ZEM_ILLEGAL_ARGUMENT;
        *result = new Any(rand() / 2147483647.0);
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, member, args);
}

int JSMathXlator(MessageBase*, Translatable**, int) { return -1; }

// ---------------------------------------------------------------- eval and isset

int EvalFunction::call(Parser* p, const Location* where, Any** result, Any** args) {
    *result = NULL;
    const Any* a = firstArg(args);
    char* text = NULL;
    if (a == NULL || !a->convertToString(p, text)) return ZEM_ILLEGAL_ARGUMENT;
    // The evaluated text runs in the caller's current scope, so it sees and changes the caller's
    // variables. Passing the call's line and column makes the inner parser count positions from
    // there.
    ObjRef scope(p->getCurrentScope());
    int line = where ? where->getLine() : 1;
    int column = where ? where->getColumn() : 0;
    Parser* inner = new Parser("eval", text ? text : "", &scope, line, column, false);
    free(text);
    int rc = 0;
    if (!inner->parseScript()) {
        const Error* e = inner->getError();
        rc = e ? e->getCode() : ZEM_PARSE_ERROR;
        if (e) p->throwError(e);
    } else if (!inner->executeScript(p->principal, &scope)) {
        // A stop with no error of its own still fails the call, saying where it stopped.
        const Error* e = inner->getError() ? inner->getError() : inner->getStop();
        // An error code of 0 would read as success, so it becomes ZEM_PARSE_ERROR.
        rc = e && e->getCode() != 0 ? e->getCode() : ZEM_PARSE_ERROR;
        if (e) p->throwError(e);
    } else {
        *result = new Any(ANY_UNDEFINED);
    }
    // Deleted only now, since e was obtained from inner and both its code and throwError needed
    // it.
    delete inner;
    return rc;
}

int IsSetFunction::call(Parser*, const Location*, Any** result, Any**) {
    *result = NULL;
    return 0;
}

// ---------------------------------------------------------------- the root scope

ObjRef* Parser::buildRootVarSet() {
    // Once per process, and safe even when two threads build their first scopes at the same time.
    static std::once_flag registered;
    std::call_once(registered, [] {
        Parser::registerObject(OBJ_AUDITLOGENTRY_ID, "AuditLogEntry", new AuditLogEntryPrototype(), false);
        Parser::registerObject(OBJ_JSMATH_ID, "Math", new JSMathPrototype(), false);
        registerCorePrototypes();
        Parser::registerObject(OBJ_DATE_ID, "Date", new DatePrototype(), false);
        Parser::registerObject(OBJ_CONSOLE_ID, "Console", new ConsolePrototype(), false);
        Parser::registerObject(OBJ_X_ID, "X", new XPrototype(), false);
    });

    // Every call builds its own set and objects, so redefining a global in one root leaves the
    // others alone. The caller owns the returned reference.
    VarSet* root = new VarSet();
    ObjRef* ref = new ObjRef(root);
    struct {
        const char* name;
        Any* value;
    } globals[] = {
        {"console", Any::newReference(new Console())},
        {"Infinity", new Any((float)INFINITY)},
        {"NaN", new Any((float)NAN)},
        {"undefined", new Any(ANY_UNDEFINED)},
        {"eval", Any::newReference(new EvalFunction())},
        {"isset", Any::newReference(new IsSetFunction())},
        {"isDefined", Any::newReference(new IsSetFunction())},
    };
    for (auto& g : globals) {
        // A successful define takes over the value; a refused one leaves it here to be deleted.
        if (!root->define(g.name, g.value)) delete g.value;
    }
    return ref;
}
