/*
 * Passes a call on a bound member to its prototype with the bound object as self, while the host
 * base class only reports 86 until a subclass overrides it. Field reads answer one special name
 * and leave the rest to Translatable.
 */
#include "zem/callables.h"

#include <stdlib.h>
#include <string.h>

ShadowFunction::ShadowFunction(Translatable* prototype, Translatable* object, const char* member)
    : _prototype(prototype), _object(object), _member(strdup(member ? member : "")) {
    // Without a bound object no ring can pass through here, so nothing is tracked.
    if (object && runLocal()) zemTrack(this, this);
}

ShadowFunction::~ShadowFunction() {
    forget();
    free(_member);
}

int ShadowFunction::call(Parser* p, const Location*, Any** result, Any** args) {
    // *result is left untouched here.
    if (_prototype == NULL) return TR_CALL_FAILED;
    return _prototype->callMemberFn(p, result, _object.getTarget(), _member, args);
}

int ShadowFunction::getField(Parser* p, Any** result, const char* name) const {
    if (strcmp(name, "name") == 0) {
        *result = new Any(_member);
        return 0;
    }
    return Translatable::getField(p, result, name);
}

int NativeFunction::call(Parser*, const Location*, Any**, Any**) { return 86; }

int NativeFunction::getField(Parser* p, Any** result, const char* name) const {
    if (strcmp(name, "prototype") == 0) {
        *result = new Any(ANY_UNDEFINED);
        return 0;
    }
    return Translatable::getField(p, result, name);
}
