// The strict JSON grammar over the script lexer: values are built directly, no syntax tree.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "zem/any.h"
#include "zem/cycles.h"
#include "zem/parser.h"

namespace {
// Decimal literals already in the window were read before JSON mode was on.
void widen(Token& t) {
    // setLongIntegers reaches only tokens lexed after it, so the ones already read are turned by
    // hand into the 64-bit form: INTEGER 7 becomes LONG_INTEGER 7.
    if (t.kind != Token::INTEGER || t.value.getType() != ANY_INT32) return;
    t.value = Any((long long)t.value.getInt32());
    t.kind = Token::LONG_INTEGER;
}
}  // namespace

// Takes one object or array and hands it back in a new reference. The result is NULL when the text
// starts with anything else, when the object or array reader gives up, or when runsOnThisThread
// holds.
Any* Parser::parseJSON() {
    if (runsOnThisThread(this)) return NULL;
    lex.setLongIntegers(true);
    widen(t1);
    widen(t2);
    widen(t3);
    if (traceLevel <= 2) traceWindow("Inital State", 2);
    if (isPunct(t1, '{')) {
        Attributes* a = parseJSONObject();
        return a ? Any::newReference(a) : NULL;
    }
    if (isPunct(t1, '[')) {
        AnyArray* a = parseJSONArray();
        return a ? Any::newReference(a) : NULL;
    }
    pError("Expected '{' to start object or '[' to start array");
    return NULL;
}

// A NULL from here does not by itself mean failure, so both container readers test errorFlag and
// error after the call.
Any* Parser::jsonValue() {
    // A "-" before "[" or "{" is read and dropped, as before any literal that is no number.
    bool negative = minusSign();
    if (isPunct(t1, '[')) {
        AnyArray* a = parseJSONArray();
        return a ? Any::newReference(a) : NULL;
    }
    if (isPunct(t1, '{')) {
        Attributes* a = parseJSONObject();
        return a ? Any::newReference(a) : NULL;
    }
    return literal(negative);
}

// Expects "{" in t1. A successful nest is matched by one unnest on each way out; a refused one
// returns before the map is allocated.
Attributes* Parser::parseJSONObject() {
    if (!nest()) return NULL;
    Attributes* map = new Attributes();
    advance();  // "{"
    if (isPunct(t1, '}')) {
        advance();
        unnest();
        return map;
    }
    for (;;) {
        char* name = memberName();
        if (name == NULL) break;
        Any* value = jsonValue();
        if (errorFlag && error) {
            delete value;
            free(name);
            break;
        }
        // A map holds no holes: a member without a value reads as undefined.
        if (value == NULL) value = new Any(ANY_UNDEFINED);
        // The map takes over the value, while the name stays with this method and is freed right
        // after.
        map->addOrSetAttribute(name, value, 0);
        free(name);
        if (isPunct(t1, ',')) {
            advance();
            continue;
        }
        if (isPunct(t1, '}')) {
            advance();
            unnest();
            return map;
        }
        pError("Expected '}' to end object. Were there too many commas?");
        break;
    }
    // Reached only through a break, so the members read so far are dropped together with the map.
    unnest();
    delete map;
    return NULL;
}

AnyArray* Parser::parseJSONArray() {
    if (!nest()) return NULL;
    AnyArray* array = new AnyArray();
    advance();  // "["
    if (isPunct(t1, ']')) {
        advance();
        unnest();
        return array;
    }
    for (;;) {
        Any* value = jsonValue();
        if (errorFlag && error) {
            delete value;
            break;
        }
        // A NULL value is appended as it stands, where an object would store undefined in its
        // place.
        array->append(value);
        if (isPunct(t1, ',')) {
            advance();
            continue;
        }
        if (isPunct(t1, ']')) {
            advance();
            unnest();
            return array;
        }
        pError("Expected ']' to end object. Were there too many commas?");
        break;
    }
    unnest();
    delete array;
    return NULL;
}
