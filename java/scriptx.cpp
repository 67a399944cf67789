/*
 * Supplies the script object X with its built-in functions, and StringExpand, which replaces the
 * script expressions marked in a text with their results. XPrototype::callMemberFn picks a
 * function by name; the function reads its arguments through objectOf or scriptArg, which also
 * follow variables passed by reference, and returns 0 or an error code, with its answer in
 * *result. StringExpand::expand walks the input once, copies plain text and runs each marked
 * expression in a Parser of its own on the given scope. It gathers the output in result and keeps
 * a failure in error, so getResult belongs after expand.
 */
#include "java/scriptx.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "directory/attributes.h"
#include "java/scriptroot.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/function.h"
#include "zem/parser.h"
#include "zem/pattern.h"
#include "zem/prototypes.h"

// ---------------------------------------------------------------- X

int X::setField(Parser*, const char*, Any* value) {
    // The field is refused, but value was handed over with the call, so it is freed here.
    delete value;
    return TR_NOT_IMPLEMENTED;
}

char* X::toString(Parser*) { return strdup(""); }

int XXlator(MessageBase*, Translatable**, int) { return -1; }

int XPrototype::construct(Parser*, Any**, Translatable** made) const {
    *made = new X();
    return 0;
}

int XPrototype::versionNumber(const char* text) {
    if (strcmp(text, "trunk") == 0) return 999999;
    while (*text && !(*text >= '0' && *text <= '9')) text++;
    int number = 0, component = 0;
    for (; *text; text++) {
        if (*text >= '0' && *text <= '9') {
            component = component * 10 + (*text - '0');
        } else if (*text == '.') {
            number = number * 100 + component;
            component = 0;
        }
    }
    return number * 100 + component;
}

namespace {

int argCount(Any** args) {
    int n = 0;
    while (args && args[n]) n++;
    return n;
}

// The object an argument stands for, read through a variable passed by reference (keep holds what
// was read) and whether the value refers to the object or holds it; NULL for scalars and texts.
Translatable* objectOf(Parser* p, Any* v, ObjRef* keep) {
    if (p && v->purifyAssignable(p, keep)) v = (Any*)keep->getTarget();
    Translatable* t = NULL;
    return v->getObject(&t) ? t : NULL;
}

template <class T>
T* objectOf(Parser* p, Any* v, ObjRef* keep, int typeId) {
    // The type id alone does not settle the class, as two classes can share one, so the
    // dynamic_cast has to agree as well. keep must outlive the returned pointer.
    Translatable* t = objectOf(p, v, keep);
    return t && t->getObjectID() == typeId ? dynamic_cast<T*>(t) : NULL;
}

// A script function that ends without a return gives null.
bool noValue(const Any* v) { return v == NULL || v->getType() == ANY_NULL || v->getType() == ANY_UNDEFINED; }

// A new reference to the object a value refers to, or a copy of a value that refers to nothing.
Any* referenceTo(const Any* v) {
    Translatable* t = v->getRefTarget();
    return t ? Any::newReference(t) : new Any(*v);
}

int filterList(Parser* p, Any** result, Any** args) {
    if (argCount(args) < 2) return ZEM_MISSING_ARGUMENTS;
    ObjRef keepList, keepPattern;
    AnyArray* list = objectOf<AnyArray>(p, args[0], &keepList, OBJ_ANYARRAY_ID);
    // Error shares the pattern's type id: only a real pattern will do.
    DrelPattern* pattern = objectOf<DrelPattern>(p, args[1], &keepPattern, OBJ_DRELPATTERN_ID);
    if (list == NULL || pattern == NULL) return ZEM_NOT_CONVERTIBLE;
    AnyArray* out = new AnyArray();
    // size() is read again in each round because converting an element can run outside code that
    // changes the list.
    for (int i = 0; i < list->size(); i++) {
        char* text = NULL;
        // A Java object's text comes from its own code, with zem's lock let go of: the element is
        // held by a copy of its own meanwhile.
        Any element(*list->get(i));
        // Elements without a text are left out. Matches go out as texts, so a number 12 comes back
        // as the string 12; adoptText takes over the buffer, and the other paths free it.
        if (!element.convertToString(p, text) || text == NULL) {
            free(text);
            continue;
        }
        if (pattern->matches(text)) {
            out->append(Any::adoptText(text));
        } else {
            free(text);
        }
    }
    *result = Any::newReference(out);
    return 0;
}

// Calls listFn with the attributes to get the entries, then testFn with one entry after another
// until one passes; that entry is the answer. The fallback map is used when there is no list or no
// entry passes, and without a fallback *result is left unset.
int findIn(Parser* p, Any** result, Any** args) {
    int n = argCount(args);
    if (n < 3) return ZEM_MISSING_ARGUMENTS;
    ObjRef keep[4];
    Attributes* attributes = objectOf<Attributes>(p, args[0], &keep[0], OBJ_ATTRIBUTES_ID);
    Function* listFn = objectOf<Function>(p, args[1], &keep[1], OBJ_FUNCTION_ID);
    Function* testFn = objectOf<Function>(p, args[2], &keep[2], OBJ_FUNCTION_ID);
    Attributes* fallback = n > 3 ? objectOf<Attributes>(p, args[3], &keep[3], OBJ_ATTRIBUTES_ID) : NULL;
    if (!attributes || !listFn || !testFn || (n > 3 && !fallback)) return ZEM_NOT_CONVERTIBLE;
    Location where("<builtin function>", 1, 1);
    Any* callArgs[2] = {Any::newReference(attributes), NULL};
    Any* list = NULL;
    int rc = listFn->call(p, &where, &list, callArgs);
    delete callArgs[0];
    if (rc != 0 || noValue(list)) {
        delete list;
        if (fallback) *result = Any::newReference(fallback);
        return rc;
    }
    ObjRef keepEntries;
    AnyArray* entries = objectOf<AnyArray>(p, list, &keepEntries, OBJ_ANYARRAY_ID);
    if (entries == NULL) {
        delete list;
        return ZEM_NOT_CONVERTIBLE;
    }
    for (int i = 0; i < entries->size(); i++) {
        // The test is script code: it may change the list (or let another thread change it while it
        // waits in a Java method), so the entry is held by a copy of its own for the call.
        std::unique_ptr<Any> entry(new Any(*entries->get(i)));
        // The test gets a second copy, so changing its argument does not replace the entry that is
        // returned.
        Any* testArgs[2] = {new Any(*entry), NULL};
        Any* verdict = NULL;
        rc = testFn->call(p, &where, &verdict, testArgs);
        delete testArgs[0];
        // A test that fails or returns nothing ends the search with no result and without the
        // fallback; a verdict that cannot be converted only counts as not passed.
        if (rc != 0 || noValue(verdict)) {
            delete verdict;
            delete list;
            return rc;
        }
        bool pass = false;
        bool converted = verdict->convertToBool(p, pass);
        delete verdict;
        if (converted && pass) {
            *result = referenceTo(entry.get());
            delete list;
            return 0;
        }
    }
    delete list;
    if (fallback) *result = Any::newReference(fallback);
    return 0;
}

int range(Parser* p, Any** result, Any** args) {
    if (argCount(args) < 2) return ZEM_MISSING_ARGUMENTS;
    int from, to;
    ObjRef keepFrom, keepTo;
    const Any* a = scriptArg(p, args[0], &keepFrom);
    const Any* b = scriptArg(p, args[1], &keepTo);
    if (!a->convertToInt32(from) || !b->convertToInt32(to)) return ZEM_NOT_CONVERTIBLE;
    // Both ends are included: 2 to 5 gives 4 values, and 5 to 2 gives an empty array. The sum is
    // done in long long because the full int range has 4294967296 values, more than an int holds.
    long long count = to < from ? 0 : (long long)to - from + 1;
    // As Array.of: a range that would need more slots than that is refused before anything is made.
    if (count > ZEM_ARRAY_OF_MAX) return ZEM_ILLEGAL_ARGUMENT;
    AnyArray* out = new AnyArray();
    for (long long i = 0; i < count; i++) out->append(new Any((int)(from + i)));
    *result = Any::newReference(out);
    return 0;
}

}  // namespace

int XPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) {
    if (strcmp(member, "filterList") == 0) return filterList(p, result, args);
    if (strcmp(member, "findIn") == 0) return findIn(p, result, args);
    if (strcmp(member, "range") == 0) return range(p, result, args);
    if (strcmp(member, "versionNumber") == 0) {
        if (argCount(args) < 1) return ZEM_MISSING_ARGUMENTS;
        ObjRef keep;
        const Any* a = scriptArg(p, args[0], &keep);
        // Only a plain string is accepted; a number such as 1.2 is refused and not turned into
        // text.
        if (a->getTypeWord() != ANY_PLAIN_STRING || a->getText() == NULL) return ZEM_NOT_CONVERTIBLE;
        *result = new Any(versionNumber(a->getText()));
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, member, args);
}

// ---------------------------------------------------------------- StringExpand

StringExpand::StringExpand(const char* source, const char* input)
    : traceLevel(_debug_zem.load()),
      traceFile(NULL),
      outputFile(NULL),
      environment(NULL),
      source(strdup(source ? source : "")),
      input(strdup(input ? input : "")),
      result(NULL),
      error(NULL) {
    log(_debug_zem, 1, 0, 0, "Created a new StringExpand, source = %s, input = '%s'", this->source,
        this->input);
}

StringExpand::~StringExpand() {
    free(source);
    free(input);
    delete result;
    delete error;
}

void StringExpand::fail(Error* e) {
    delete error;
    error = e;
}

bool StringExpand::expand(const Principal* principal, const ObjRef* scope, bool parseOnly, bool altSyntax) {
    delete result;
    result = new StringBuilder();
    fail(NULL);
    int line = 0, column = 0;
    const size_t openerLength = altSyntax ? 3 : 2;
    const char* at = input;
    while (*at) {
        // The two syntaxes exclude each other: each copies the other's opener through as plain
        // text. The third character tells them apart.
        bool opener = at[0] == '<' && at[1] == '?' && (altSyntax ? at[2] == '?' : at[2] != '?');
        if (!opener) {
            result->append(at, 1);
            if (*at == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
            at++;
            continue;
        }
        at += openerLength;
        column += (int)openerLength;
        // The expression ends at the first closer without a backslash before it. The end == at
        // test keeps the check from looking back into the opener.
        const char* end = at;
        while (*end && !(end[0] == '?' && end[1] == '>' && (end == at || end[-1] != '\\'))) end++;
        if (*end == 0) {
            Location** traceback = (Location**)calloc(2, sizeof(Location*));
            traceback[0] = new Location(source, line, column);
            fail(new Error(Error::SyntaxError, STRING_EXPAND_UNMATCHED, "Error: EOF reached before ?>",
                           traceback));
            return false;
        }
        size_t length = (size_t)(end - at);
        char* expression = strndup(at, length);
        log(_debug_zem, 1, 0, 0, "StringExpand, will run script, '%s'", expression);
        // The parser is given the line and column reached so far, so that positions can refer to
        // the whole input and not just the expression.
        Parser parser(source, expression, scope, line, column, false);
        free(expression);
        parser.traceFile = traceFile;
        parser.traceLevel = traceLevel;
        parser.hostContext = environment;
        if (!parser.parse()) {
            log(_debug_zem, 1, 0, 0, "StringExpand, parser failed");
            // The error is copied because the parser that holds it is destroyed when this function
            // returns.
            if (parser.getError()) fail(new Error(*parser.getError()));
            return false;
        }
        log(_debug_zem, 1, 0, 0, "StringExpand, parse OK");
        if (parseOnly) return true;
        Any* value = NULL;
        if (!parser.executeExpression(principal, scope, &value)) {
            log(_debug_zem, 1, 0, 0, "StringExpand, execute failed");
            delete value;
            // An expression stopped with no error of its own says where.
            const Error* e = parser.getError() ? parser.getError() : parser.getStop();
            if (e) fail(new Error(*e));
            return false;
        }
        log(_debug_zem, 1, 0, 0, "StringExpand, execute OK");
        if (value == NULL) {
            result->append("null");
        } else if (value->getType() == ANY_STRING) {
            if (value->getText()) result->append(value->getText());
        } else if (value->getType() == ANY_UNDEFINED) {
            result->append("undefined");
        } else {
            char* text = value->toString(&parser);
            if (text) {
                log(_debug_zem, 1, 0, 0, "StringExpand, result is '%s'", text);
                result->append(text);
                free(text);
            }
        }
        delete value;
        at = end + 2;
        column += (int)length + 2;
    }
    return true;
}

// Before expand the answer is an empty text, and after a failed expand it holds what was put
// together up to the failure.
Any* StringExpand::getResult() {
    char* text = result ? result->take() : NULL;
    return Any::adoptText(text ? text : strdup(""));
}
