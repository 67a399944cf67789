#include "zem/json.h"

#include <stdlib.h>
#include <string.h>

#include "zem/any.h"
#include "zem/parser.h"
#include "zem/prototypes.h"

char* JSON::toString(Parser*) { return strdup("null"); }

int JSONPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* name, Any** args) {
    if (strcmp(name, "parse") == 0) {
        if (args == NULL || args[0] == NULL) return ZEM_MISSING_ARGUMENTS;
        char* text = NULL;
        if (!args[0]->convertToString(p, text)) return ZEM_NOT_CONVERTIBLE;
        ObjRef scope(p ? p->getCurrentScope() : NULL);
        Parser* reader = new Parser("JSON", text ? text : "", &scope, 1, 0, false);
        free(text);
        *result = reader->parseJSON();
        const Error* e = reader->getError();
        int rc = e ? e->getCode() : 0;
        delete reader;
        return rc;
    }
    if (strcmp(name, "stringify") == 0) {
        if (args == NULL || args[0] == NULL) return ZEM_MISSING_ARGUMENTS;
        char* text = args[0]->toJSON(p);
        *result = text ? new Any(text) : new Any();
        free(text);
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, name, args);
}

int JSONXlator(MessageBase*, Translatable**, int) { return -1; }
