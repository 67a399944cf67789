// Two script utilities of the Java binding: the class X (list and version helpers) and StringExpand,
// which expands the expressions embedded between "<?" and "?>" in a template text.
#ifndef QIB_JAVA_SCRIPTX_H
#define QIB_JAVA_SCRIPTX_H

#include <stdint.h>

#include "runtime/translatable.h"

class Any;
class Error;
class MessageBase;
class ObjRef;
class QfsFile;
class StringBuilder;

enum { OBJ_X_ID = 9229 };

// The code of an expression left open at the end of a template.
enum { STRING_EXPAND_UNMATCHED = 106 };

class X : public Translatable {
public:
    int getObjectID() const override { return OBJ_X_ID; }
    int setField(Parser* p, const char* name, Any* value) override;
    char* toString(Parser* p) override;
};

// filterList, findIn, versionNumber and range; other names are not members (111).
class XPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    int construct(Parser* p, Any** args, Translatable** made) const override;
    bool isPrototype() override { return true; }

    // "1.7.1" is 10701, "trunk" 999999, a text without digits 0.
    static int versionNumber(const char* text);
};

int XXlator(MessageBase* m, Translatable** obj, int direction);

// One expansion at a time on one thread; the caller sets the sinks before expand and reads the result
// and error after it.
class StringExpand {
public:
    StringExpand(const char* source, const char* input);
    ~StringExpand();
    StringExpand(const StringExpand&) = delete;
    StringExpand& operator=(const StringExpand&) = delete;

    // Expands input in scope. False when an expression failed or was left open: the result then holds
    // the text up to it and getError() says why, or where it stopped when it failed with no error of
    // its own (NULL only when the parser could say neither). With
    // parseOnly expressions are parsed, not run, and expansion ends after the first one.
    bool expand(const Principal* principal, const ObjRef* scope, bool parseOnly, bool altSyntax);
    // A new plain string that takes the result text over (empty text when there was none).
    Any* getResult();
    const Error* getError() const { return error; }

    int32_t traceLevel;
    QfsFile* traceFile;
    QfsFile* outputFile;
    // Handed to each parser as its host context (the calling thread's JNI environment).
    void* environment;

private:
    void fail(Error* e);

    char* source;
    char* input;
    StringBuilder* result;
    Error* error;
};

#endif
