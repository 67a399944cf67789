// JSON.parse and JSON.stringify: the "JSON" class of scripts.
#ifndef QIB_ZEM_JSON_H
#define QIB_ZEM_JSON_H

#include "runtime/translatable.h"

class MessageBase;

enum { OBJ_JSON_ID = 501 };

// The class's instance; it never crosses a message.
class JSON : public Translatable {
public:
    int getObjectID() const override { return OBJ_JSON_ID; }
    char* toString(Parser* p) override;
};

class JSONPrototype : public Translatable {
public:
    // parse (text) and stringify (value); other names are not members (111).
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* name, Any** args) override;
    int getObjectID() const override { return -123; }
    bool isPrototype() override { return true; }
};

// Refuses both directions (-1).
int JSONXlator(MessageBase* m, Translatable** obj, int direction);

#endif
