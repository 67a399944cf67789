// The zem lexer: scripts, expressions, templates and JSON text into tokens, one at a time.
#ifndef QIB_ZEM_LEX_H
#define QIB_ZEM_LEX_H

#include <stddef.h>

#include "zem/any.h"

class Location;
class Parser;
class StringBuilder;

class Token {
public:
    enum TokenKind {
        END = 1,
        IDENT,
        STRING,
        DOUBLE,
        FLOAT,
        INTEGER,
        LONG_INTEGER,
        BOOL,
        PUNCT,
        KEYWORD_BREAK,
        KEYWORD_CASE,
        KEYWORD_CATCH,
        KEYWORD_CONTINUE,
        KEYWORD_DEBUGGER,
        KEYWORD_DEFAULT,
        KEYWORD_DELETE,
        KEYWORD_DO,
        KEYWORD_ELSE,
        KEYWORD_FINALLY,
        KEYWORD_FOR,
        KEYWORD_FUNCTION,
        KEYWORD_IF,
        KEYWORD_IN,
        KEYWORD_INSTANCEOF,
        KEYWORD_NEW,
        KEYWORD_RETURN,
        KEYWORD_SWITCH,
        KEYWORD_THIS,
        KEYWORD_THROW,
        KEYWORD_TRY,
        KEYWORD_TYPEOF,
        KEYWORD_VAR,
        KEYWORD_LET,
        KEYWORD_VOID,
        KEYWORD_WHILE,
        KEYWORD_WITH,
        LITERAL_NULL,
        LITERAL_UNDEFINED,
        REGEX,
        ERROR,
    };

    Token();
    virtual ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Takes kind, position, spaceBefore, value, templateText and outputsValue from `from`, which
    // keeps no value and no text; regexAllowed of this token stays.
    void moveTo(Token* from);
    // The one-line trace form; caller frees.
    char* describe() const;
    // A new Location (caller owns it) in fileName at this token; column 0 is given as 1.
    Location* getLocation(const char* fileName) const;
    // The same in the parser's file.
    Location* getLocation(Parser* parser) const;
    // Writes describe() through the parser's trace at level 5.
    void print(Parser* parser) const;

    int line;
    int column;
    Any value;
    int kind;
    // Set by the parser before the token is read: a "/" here may begin a regular expression.
    bool regexAllowed;
    bool spaceBefore;
    // Template mode: the literal text before this token (owned), NULL when none is handed over.
    char* templateText;
    // Template mode: the block this token opens began with "<?" rather than "<?JS".
    bool outputsValue;
};

// Reads its own copy of the text once, front to back. Lexical errors come back as ERROR tokens
// carrying the message; the lexer is ready for the next call after one. One thread at a time.
class Lex {
public:
    // line and column are the position of the text's first byte.
    Lex(const char* text, int line, int column, bool templateMode);
    ~Lex();
    Lex(const Lex&) = delete;
    Lex& operator=(const Lex&) = delete;

    // Fills token (whose value and text were moved out) with the next token and returns it.
    Token* nextToken(Token* token);

    // JSON mode: decimal integer literals are 64-bit.
    void setLongIntegers(bool on) { _longIntegers = on; }

    // Numeric strings of the evaluator. Int64: optional sign, then hex, octal or decimal digits to
    // the end (empty gives 0). Double: no sign; digits, fraction, exponent to the end.
    static bool convertToInt64(const char* text, long long& out);
    static bool convertToDouble(const char* text, double& out);

    // Look-ahead at a number literal starting at p: which suffixes follow and (decimal) whether it
    // is floating. *length is the length of the literal's digits (hex and octal: without prefix).
    struct NumberShape {
        size_t length;
        bool floating;
        bool u, f, l;
    };
    static NumberShape lookaheadDecimal(const char* p);
    static NumberShape lookaheadHex(const char* p);
    static NumberShape lookaheadOctal(const char* p);
    // 0 to 15, or -1 for a byte that is not a hexadecimal digit.
    static int toHexValue(int c);

private:
    int peek(size_t ahead = 0) const;
    void advance();
    void scratchReset();
    void scratchAppend(char c);
    // Appends n bytes at once.
    void scratchAppend(const char* run, size_t n);
    void setError(Token* t, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setString(Token* t, int kind, const char* text);
    void collectText();
    void readString(Token* t);
    void readNumber(Token* t);
    // lookaheadDecimal at the cursor.
    NumberShape decimalShape();
    void readRegex(Token* t);
    void readWord(Token* t);

    char* _text;
    size_t _length;
    size_t _cursor;
    int _line;
    int _column;
    char* _scratch;
    size_t _scratchLen;
    size_t _scratchCap;
    bool _longIntegers;
    bool _templateMode;
    bool _inText;
    bool _textPending;
    bool _outputsValue;
    StringBuilder* _textBuffer;
    // The run of number bytes last measured, [_runStart, _runEnd); its last ".", "e" or "E" lies
    // just before _runFloating (_runStart when it has none).
    size_t _runStart;
    size_t _runEnd;
    size_t _runFloating;
};

#endif
