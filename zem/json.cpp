#include "zem/json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <typeinfo>

#include "directory/attributes.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/parser.h"
#include "zem/prototypes.h"

char* JSON::toString(Parser*) { return strdup("null"); }

namespace {
void appendObject(Parser* p, StringBuilder& out, Translatable* t);

// Appends a text that may be NULL, which stands for null.
void appendOwned(StringBuilder& out, char* text) {
    out.append(text ? text : "null");
    free(text);
}

// Appends what v->toString gives (null for nothing), as a map or an array prints a member. Maps,
// arrays, texts and integers are written here rather than each through a text of its own that
// the enclosing one then copies.
void appendValue(Parser* p, StringBuilder& out, Any* v) {
    if (v == NULL || v->isOpaque()) {
        appendOwned(out, v ? heldText(p, v) : NULL);
        return;
    }
    char buf[32];
    switch (v->getTypeId()) {
        case ANY_NULL:
            out.append("null", 4);
            return;
        case ANY_BOOL:
            out.append(v->getBool() ? "true" : "false");
            return;
        case ANY_INT32:
            out.append(buf, (size_t)snprintf(buf, sizeof buf, "%d", v->getInt32()));
            return;
        case ANY_INT64:
            if (v->getMtsType() == MTS_DATE) break;
            out.append(buf, (size_t)snprintf(buf, sizeof buf, "%lld", v->getInt64()));
            return;
        case ANY_STRING:
            if (v->getText() == NULL) break;
            out.append("\"", 1);
            out.append(v->getText());
            out.append("\"", 1);
            return;
        case ANY_OBJREF:
            if (v->getRef() == NULL || v->getRefTarget() == NULL) break;
            appendObject(p, out, v->getRefTarget());
            return;
        default:
            break;
    }
    appendOwned(out, heldText(p, v));
}

// Appends what t->toString gives.
// A value's text may come from host code with the lock let go of (a Java object's), and the map or
// array be changed meanwhile: t stays held while it is read, and after such a value a map's walk goes
// on only from an entry still in it, an array's from its slots read afresh.
void appendObject(Parser* p, StringBuilder& out, Translatable* t) {
    WalkHold hold(t);
    bool isMap = typeid(*t) == typeid(Attributes);
    if (!isMap && typeid(*t) != typeid(AnyArray)) {
        appendOwned(out, t->toString(p));
        return;
    }
    if (!ValueWalk::enter(t)) return;
    if (isMap) {
        Attributes* map = static_cast<Attributes*>(t);
        out.append("{ ", 2);
        bool first = true;
        for (Attributes::AttrList* e = map->getHead(); e; e = e->next) {
            if (!first) out.append(", ", 2);
            first = false;
            out.append("\"", 1);
            out.append(e->name);
            out.append("\" : ", 4);
            Any* v = e->getValue();
            unsigned long long before = zemLetGoCount();
            appendValue(p, out, v);
            if (zemLetGoCount() != before) {
                Attributes::AttrList* still = map->getHead();
                while (still && still != e) still = still->next;
                if (still == NULL) break;
                v = e->getValue();
            }
            if (v && v->getMtsType() != MTS_NONE && v->getTypeWord() != ANY_PLAIN_STRING) {
                char num[16];
                snprintf(num, sizeof num, "%d", v->getMtsType());
                out.append(", \"");
                out.append(e->name);
                out.append("_mts\" : ");
                out.append(num);
            }
        }
        out.append(" }", 2);
    } else {
        AnyArray* array = static_cast<AnyArray*>(t);
        out.append("[ ", 2);
        for (int i = 0; i < array->size(); i++) {
            if (i > 0) out.append(", ", 2);
            appendValue(p, out, array->get(i));
        }
        out.append(" ]", 2);
    }
    ValueWalk::leave();
}

// value->toJSON, building the text of a map or an array in one buffer; NULL when the value is
// nested too deep or holds itself, which no JSON text can show.
char* jsonText(Parser* p, Any* value) {
    ValueWalk::reset();
    Translatable* t = value->isOpaque() ? NULL : value->getRefTarget();
    char* text;
    if (t == NULL || (typeid(*t) != typeid(Attributes) && typeid(*t) != typeid(AnyArray))) {
        text = value->toJSON(p);
    } else {
        StringBuilder out;
        appendObject(p, out, t);
        text = out.take();
    }
    if (ValueWalk::stopped()) {
        free(text);
        return NULL;
    }
    return text;
}
}  // namespace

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
        char* text = jsonText(p, args[0]);
        if (text == NULL && ValueWalk::stopped()) return ZEM_ILLEGAL_ARGUMENT;
        *result = text ? Any::adoptText(text) : new Any();
        return 0;
    }
    return Translatable::callMemberFn(p, result, self, name, args);
}

int JSONXlator(MessageBase*, Translatable**, int) { return -1; }
