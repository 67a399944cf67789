// Places in a script and the script-visible error object.
#ifndef QIB_ZEM_ERROR_H
#define QIB_ZEM_ERROR_H

#include "runtime/translatable.h"

class Parser;
class Any;

class Location : public Translatable {
public:
    Location(const char* fileName, int line, int column);
    Location(const char* functionName, const char* fileName, int line, int column);
    Location(const Location& other);
    Location& operator=(const Location&) = delete;
    ~Location() override;

    const char* getFunctionName() const { return _functionName; }
    const char* getFileName() const { return _fileName; }
    int getLine() const { return _line; }
    int getColumn() const { return _column; }
    // "(file:line:column)"; caller frees.
    char* toString(Parser* p) override;

private:
    char* _functionName;
    char* _fileName;
    int _line;
    int _column;
};

#define OBJ_ERROR_ID 9223

class Error : public Translatable {
public:
    enum Type { NoType = 0, SyntaxError, EvalError, RangeError, ReferenceError, TypeError, URIError };
    // Names by type, index 0 the empty text.
    static const char* const errorTypes[7];

    // Takes over traceback, a NULL-terminated array (innermost frame first) that must be given.
    Error(Type type, int code, const char* message, Location** traceback);
    Error(const Error& other);
    Error& operator=(const Error&) = delete;
    ~Error() override;

    virtual Type getType() const { return _type; }
    int getCode() const { return _code; }
    const char* getMessage() const { return _message; }
    Location** getTraceback() const { return _traceback; }

    int getObjectID() const override { return OBJ_ERROR_ID; }
    // The type name and message, then one "    at: ..." line per frame; caller frees.
    char* toString(Parser* p) override;
    int getField(Parser* p, Any** result, const char* name) const override;

private:
    Location** _traceback;
    Type _type;
    int _code;
    char* _message;
};

#endif
