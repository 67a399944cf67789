/*
 * Builds the error a script sees and the places it was raised at, and turns both into text. An
 * Error owns its message and a NULL-terminated array of Location objects, and copying one copies
 * the whole chain, so that no two errors share storage. toString prints the heading and the
 * frames, and getField answers property reads from the same data, taking line, column and file
 * from the first frame.
 */
#include "zem/error.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/direrror.h"
#include "zem/any.h"
#include "zem/strings.h"

namespace {
// NULL stays NULL rather than becoming empty text: Error::toString tells by it whether a frame has
// a function name.
char* dupText(const char* s) { return s ? strdup(s) : NULL; }
}  // namespace

Location::Location(const char* fileName, int line, int column)
    : _functionName(NULL), _fileName(dupText(fileName)), _line(line), _column(column) {}

Location::Location(const char* functionName, const char* fileName, int line, int column)
    : _functionName(dupText(functionName)), _fileName(dupText(fileName)), _line(line), _column(column) {}

// Each text is duplicated, as every Location frees its own in the destructor.
Location::Location(const Location& other)
    : Translatable(),
      _functionName(dupText(other._functionName)),
      _fileName(dupText(other._fileName)),
      _line(other._line),
      _column(other._column) {}

Location::~Location() {
    free(_functionName);
    free(_fileName);
}

char* Location::toString(Parser*) {
    char buf[80];
    snprintf(buf, sizeof buf, "(%s:%d:%d)", _fileName ? _fileName : "(null)", _line, _column);
    return strdup(buf);
}

const char* const Error::errorTypes[7] = {"",          "SyntaxError", "EvalError", "RangeError",
                                          "ReferenceError", "TypeError", "URIError"};

Error::Error(Type type, int code, const char* message, Location** traceback)
    : _traceback(traceback), _type(type), _code(code), _message(dupText(message)) {
    // An error without frames still gets an array, holding just the terminator, so a reader of
    // getTraceback can walk it without a NULL check.
    if (_traceback == NULL) _traceback = (Location**)calloc(1, sizeof(Location*));
}

Error::Error(const Error& other)
    : Translatable(), _traceback(NULL), _type(other._type), _code(other._code), _message(dupText(other._message)) {
    size_t n = 0;
    while (other._traceback && other._traceback[n]) n++;
    // One slot more than the frames, left zero by calloc as the terminator: 3 frames take 4 slots.
    _traceback = (Location**)calloc(n + 1, sizeof(Location*));
    for (size_t i = 0; i < n; i++) _traceback[i] = new Location(*other._traceback[i]);
}

Error::~Error() {
    for (Location** l = _traceback; l && *l; l++) delete *l;
    // The array comes from calloc, here or in whoever passed it in, hence free and not delete.
    free(_traceback);
    free(_message);
}

namespace {
const char* typeName(Error::Type t) {
    // A type outside 0 to 6 gives empty text instead of a read past the table.
    return (t >= 0 && t < 7) ? Error::errorTypes[t] : "";
}
}  // namespace

char* Error::toString(Parser*) {
    // Holds the heading first, then each frame in turn; snprintf cuts either at 4095 characters,
    // while the result grows as needed.
    char line[4096];
    snprintf(line, sizeof line, "%s: %s", typeName(_type), _message ? _message : "(null)");
    size_t len = strlen(line);
    char* out = (char*)malloc(len + 1);
    memcpy(out, line, len + 1);
    for (Location** l = _traceback; l && *l; l++) {
        const Location* loc = *l;
        const char* file = loc->getFileName() ? loc->getFileName() : "(null)";
        if (loc->getFunctionName()) {
            snprintf(line, sizeof line, "    at: %s (%s:%d:%d)", loc->getFunctionName(), file, loc->getLine(),
                     loc->getColumn());
        } else {
            snprintf(line, sizeof line, "    at: %s:%d:%d", file, loc->getLine(), loc->getColumn());
        }
        size_t n = strlen(line);
        // Two extra bytes, for the newline and the final zero. With len 10 and n 20 that is 32:
        // the newline goes to 10, the frame to 11 through 30, the zero to 31, and len becomes 31.
        out = (char*)realloc(out, len + n + 2);
        out[len++] = '\n';
        memcpy(out + len, line, n + 1);
        len += n;
    }
    return out;
}

// Without frames, line and column read as 0 and the file as a NULL text. A name not matched here
// is left to the base class.
int Error::getField(Parser* p, Any** result, const char* name) const {
    const Location* first = _traceback ? _traceback[0] : NULL;
    if (strcmp(name, _strings[20]) == 0) {
        *result = new Any(first ? first->getColumn() : 0);
    } else if (strcmp(name, _strings[21]) == 0) {
        *result = new Any(first ? first->getLine() : 0);
    } else if (strcmp(name, _strings[22]) == 0) {
        *result = new Any(first ? first->getFileName() : (const char*)NULL);
    } else if (strcmp(name, _strings[19]) == 0) {
        *result = new Any(typeName(_type));
    } else if (strcmp(name, _strings[23]) == 0) {
        *result = new Any(DirError::getErrorDescription(_code));
    } else if (strcmp(name, _strings[24]) == 0) {
        // toString is not const but changes nothing in the error, so the cast is harmless; its
        // text is ours to free.
        char* text = const_cast<Error*>(this)->toString(p);
        *result = new Any(text);
        free(text);
    } else {
        return Translatable::getField(p, result, name);
    }
    return 0;
}
