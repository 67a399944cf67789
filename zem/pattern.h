// Regular expressions of scripts and of the system's name matching (UTF-8, Java syntax).
#ifndef QIB_ZEM_PATTERN_H
#define QIB_ZEM_PATTERN_H

#include "runtime/translatable.h"

class Any;
class AnyArray;
class MessageBase;

// Shared with Error: code that takes a pattern argument must recognise it by its class, not the id.
#define OBJ_DRELPATTERN_ID 9223

// Patterns come from clients and rules and run inside the daemon: a match that needs more
// backtracking than this counts as no match (logged), and longer pattern texts do not compile.
enum {
    DREL_PATTERN_MAX_LENGTH = 8192,
    DREL_PATTERN_RETRY_LIMIT = 1000000,
    DREL_PATTERN_SEARCH_RETRY_LIMIT = 10000000,
    DREL_PATTERN_ERROR_TEXT = 160,
};

class DrelPattern : public Translatable {
public:
    enum { IGNORE_CASE = 1, MULTI_LINE = 2, GLOBAL = 4 };

    // Compiles at once; a pattern that does not compile still exists, with failed() set, and
    // matches nothing.
    DrelPattern(const char* pattern, int flags);
    ~DrelPattern() override;

    bool failed() const { return _failed; }
    const char* getErrorText() const { return _errorText; }
    const char* getPattern() const { return _pattern; }
    int getFlags() const { return _flags; }

    // The leftmost match covers the whole text.
    bool matches(const char* text) const;
    // Byte offset of the first match, -1 without one.
    int search(const char* text) const;
    // The matched texts (whole match, then the groups) of the first match, or of every match when
    // global; NULL when nothing matches. The caller owns the array.
    AnyArray* match(const char* text) const;
    // Never NULL; the caller owns the array.
    AnyArray* split(const char* text) const;
    // A new string value; the replacement is literal text.
    Any* replace(const char* text, const char* replacement) const;

    int getObjectID() const override { return OBJ_DRELPATTERN_ID; }
    // "/pattern/" followed by i, g, m as set; caller frees.
    char* toString(Parser* p) override;
    int isEqual(const Principal* who, bool* equal, const Translatable* other) const override;
    int setField(Parser* p, const char* name, Any* value) override;

private:
    DrelPattern(const DrelPattern&) = delete;
    DrelPattern& operator=(const DrelPattern&) = delete;
    // onig_search over [start, end) of text with the retry limits; the match start or -1.
    int searchAt(const char* text, const char* end, const char* start, void* region) const;

    char* _pattern;
    int _flags;
    // The compiled expression; the library stays out of this header, whose users may include the
    // C library's regex.h, which declares the same structure names.
    void* _regex;
    bool _failed;
    char _errorText[DREL_PATTERN_ERROR_TEXT];
};

// The script class of patterns: new DrelPattern(text) and test(text).
class DrelPatternPrototype : public Translatable {
public:
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    int construct(Parser* p, Any** args, Translatable** made) const override;
    bool isPrototype() override { return true; }
};

// Whether text matches pattern (no flags) as a whole; false when the pattern does not compile.
// Safe from any thread: compiled patterns are cached per thread.
bool drel_match(const char* pattern, const char* text);

// Patterns never cross a message: fails both ways.
int DrelPatternXlator(MessageBase* m, Translatable** obj, int direction);

#endif
