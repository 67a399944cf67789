/*
 * Holds what a script function consists of: parameters, name, body and source location. Names and
 * locations are copied in, while the body is taken over and deleted with the function. Parameters
 * form a linked list with a tail pointer, so they keep the order in which they were added and
 * index 0 is the first. Scripts read "name" and "length" through getField(), which leaves other
 * fields to the base class.
 */
#include "zem/function.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zem/ast.h"
#include "zem/error.h"
#include "zem/varset.h"

Function::Function() : _first(NULL), _last(NULL), _count(0), _name(NULL), _body(NULL), _location(NULL) {}

Function::~Function() {
    free(_name);
    while (_first) {
        Param* next = _first->next;
        free(_first->name);
        delete _first;
        _first = next;
    }
    delete _location;
    delete _body;
}

void Function::setName(const char* name) {
    free(_name);
    _name = name ? strdup(name) : NULL;
}

void Function::addArgument(const char* name) {
    Param* p = new Param{strdup(name ? name : ""), 0, 0, NULL};
    p->length = strlen(p->name);
    p->hash = VarSet::hashName(p->name);
    if (_last) {
        _last->next = p;
    } else {
        _first = p;
    }
    _last = p;
    _count++;
}

const char* Function::getArgument(int i) const {
    Param* p = _first;
    while (p && i-- > 0) p = p->next;
    return p ? p->name : NULL;
}

void Function::setBody(StmtAstNode* body) {
    // Setting the same body again must stop here, or the delete would free the node about to be
    // stored.
    if (body == _body) return;
    delete _body;
    _body = body;
}

void Function::setLocation(const Location* where) {
    delete _location;
    _location = where ? new Location(*where) : NULL;
}

char* Function::toString(Parser* p) {
    char buf[4096];
    char* where = _location ? _location->toString(p) : NULL;
    snprintf(buf, sizeof buf, "%s %s", _name ? _name : "<anonymous>", where ? where : "");
    free(where);
    return strdup(buf);
}

int Function::getField(Parser* p, Any** result, const char* name) const {
    if (strcmp(name, "name") == 0) {
        *result = new Any(_name ? _name : "<anonymous>");
        return 0;
    }
    if (strcmp(name, "length") == 0) {
        *result = new Any(_count);
        return 0;
    }
    return Translatable::getField(p, result, name);
}
