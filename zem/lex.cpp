/*
 * Turns script text into tokens, one per nextToken call, and converts number texts to values.
 * nextToken skips spaces and comments, then picks a reader by the first character; the readers for
 * strings, numbers, regular expressions and words share one cursor and one scratch buffer, whose
 * content lasts only until the next reader resets it. A text that cannot be read gives an ERROR
 * token whose value is the message. In template mode the text outside the <? and ?> marks is
 * gathered first and travels on the token that follows it. The caller must set regexAllowed on a
 * token before having it filled, since a slash is read differently depending on it.
 */
#include "zem/lex.h"

#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/stringbuilder.h"
#include "zem/ascii.h"
#include "zem/error.h"
#include "zem/parser.h"
#include "zem/pattern.h"

namespace {

// Pairs a word with the token kind that readWord gives it; such a token carries no value.
struct Word {
    const char* text;
    int kind;
};

// Searched from the top with a case-sensitive compare. The words true, false and NaN are absent
// because their tokens need a value as well as a kind, which readWord sets itself.
const Word kWords[] = {
    {"break", Token::KEYWORD_BREAK},
    {"case", Token::KEYWORD_CASE},
    {"catch", Token::KEYWORD_CATCH},
    {"continue", Token::KEYWORD_CONTINUE},
    {"debugger", Token::KEYWORD_DEBUGGER},
    {"default", Token::KEYWORD_DEFAULT},
    {"delete", Token::KEYWORD_DELETE},
    {"do", Token::KEYWORD_DO},
    {"else", Token::KEYWORD_ELSE},
    {"finally", Token::KEYWORD_FINALLY},
    {"for", Token::KEYWORD_FOR},
    {"function", Token::KEYWORD_FUNCTION},
    {"if", Token::KEYWORD_IF},
    {"in", Token::KEYWORD_IN},
    {"instanceof", Token::KEYWORD_INSTANCEOF},
    {"new", Token::KEYWORD_NEW},
    {"return", Token::KEYWORD_RETURN},
    {"switch", Token::KEYWORD_SWITCH},
    {"this", Token::KEYWORD_THIS},
    {"throw", Token::KEYWORD_THROW},
    {"try", Token::KEYWORD_TRY},
    {"typeof", Token::KEYWORD_TYPEOF},
    {"var", Token::KEYWORD_VAR},
    {"let", Token::KEYWORD_LET},
    {"void", Token::KEYWORD_VOID},
    {"while", Token::KEYWORD_WHILE},
    {"with", Token::KEYWORD_WITH},
    {"null", Token::LITERAL_NULL},
    {"undefined", Token::LITERAL_UNDEFINED},
};

// Words that may not serve as identifiers: readWord turns each into an ERROR token. It looks here
// only after kWords, so a word that gains a meaning has to be added there.
const char* const kReserved[] = {"class",   "const",     "enum",       "export",    "extends",
                                 "import",  "super",     "implements", "interface", "package",
                                 "private", "protected", "public",     "static",    "yield"};

// Printed names of the kinds that have one; NULL for the numeric form.
const char* kindName(int kind) {
    // A trailing space in a name is a signal to describe that the token's value is to be printed
    // after it. Names without one, such as END or the keywords, stand alone, and kinds that fall
    // to the default are shown by number.
    switch (kind) {
        case Token::END:
            return "END";
        case Token::IDENT:
            return "IDENT: ";
        case Token::STRING:
            return "STRING: ";
        case Token::DOUBLE:
            return "DOUBLE: ";
        case Token::FLOAT:
            return "FLOAT: ";
        case Token::INTEGER:
            return "INTEGER: ";
        case Token::LONG_INTEGER:
            return "LONG_INTEGER: ";
        case Token::BOOL:
            return "BOOL: ";
        case Token::PUNCT:
            return "PUNCT: ";
        case Token::KEYWORD_BREAK:
            return "KEYWORD_BREAK";
        case Token::KEYWORD_CASE:
            return "KEYWORD_CASE";
        case Token::KEYWORD_CONTINUE:
            return "KEYWORD_CONTINUE";
        case Token::KEYWORD_DO:
            return "KEYWORD_DO";
        case Token::KEYWORD_ELSE:
            return "KEYWORD_ELSE";
        case Token::KEYWORD_FOR:
            return "KEYWORD_FOR";
        case Token::KEYWORD_IF:
            return "KEYWORD_IF";
        case Token::KEYWORD_TYPEOF:
            return "KEYWORD_TYPEOF";
        case Token::KEYWORD_VAR:
            return "KEYWORD_VAR";
        case Token::KEYWORD_LET:
            return "KEYWORD_LET";
        case Token::KEYWORD_WHILE:
            return "KEYWORD_WHILE";
        case Token::LITERAL_NULL:
            return "LITERAL_NULL";
        case Token::LITERAL_UNDEFINED:
            return "LITERAL_UNDEFINED";
        default:
            return NULL;
    }
}

// Numbers are read the same way whatever locale the host process chose.
locale_t cLocale() {
    // Created on the first call and kept for the life of the process, so callers must not free it.
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

double decimalText(const char* text) { return strtod_l(text, NULL, cLocale()); }

// Counts "$" and "_" as letters, which is why nextToken keeps both out of its punctuation branch.
bool isWordStart(int c) { return asciiIsAlpha(c) || c == '$' || c == '_'; }
bool isOctal(int c) { return c >= '0' && c <= '7'; }

}  // namespace

// Starts without template text; the token owns that string once it has one and releases it with
// free, so it must come from malloc or strdup.
Token::Token()
    : line(0),
      column(0),
      kind(0),
      regexAllowed(false),
      spaceBefore(false),
      templateText(NULL),
      outputsValue(false) {}

Token::~Token() { free(templateText); }

// Moves the content of from into this token, not the other way round. The value and the template
// text change owner, leaving from with neither, while its kind and position stay readable.
// regexAllowed is not carried over, as it is a request to the lexer and no part of what was read.
// from must be a different token, because this one's text is freed before the other's is taken.
void Token::moveTo(Token* from) {
    kind = from->kind;
    line = from->line;
    column = from->column;
    spaceBefore = from->spaceBefore;
    // takeFrom clears this value first.
    value.takeFrom(from->value);
    from->value.clear();
    free(templateText);
    templateText = from->templateText;
    from->templateText = NULL;
    outputsValue = from->outputsValue;
}

// Builds the trace form of a token, for instance "(space) IDENT: foo" for a name after a blank.
// The caller frees the result, as print does.
char* Token::describe() const {
    StringBuilder out;
    out.append("", 0);
    if (spaceBefore) out.append("(space) ");
    if (regexAllowed) out.append("[R] ");
    if (templateText) out.append("[T] ");
    const char* name = kindName(kind);
    char buf[32];
    if (name) {
        out.append(name);
    } else {
        snprintf(buf, sizeof buf, "type: %d ", kind);
        out.append(buf);
    }
    // A PUNCT value is the character's code, so it is shown as the character in quotes; the
    // general branch below would print the number.
    if (kind == PUNCT) {
        snprintf(buf, sizeof buf, "'%c'", (char)value.getInt32());
        out.append(buf);
    } else if (kind != END && value.getType() != ANY_NULL &&
               (name == NULL || name[strlen(name) - 1] == ' ')) {
        char* text = const_cast<Any&>(value).toString(NULL);
        if (text) out.append(text);
        free(text);
    }
    return out.take();
}

// The caller owns the new Location. Column 0, which a token has before it is filled, is reported
// as 1.
Location* Token::getLocation(const char* fileName) const {
    return new Location(fileName, line, column == 0 ? 1 : column);
}

Location* Token::getLocation(Parser* parser) const { return getLocation(parser->getFileName()); }

void Token::print(Parser* parser) const {
    char* text = describe();
    parser->printf(5, "%s", text);
    free(text);
}

// Works on its own copy of the text, with NULL read as empty. In template mode the lexer starts
// outside the code, so everything before the first <? is text, and only then is a text buffer
// allocated. The run fields start as an empty range, which makes the first decimal literal measure
// itself.
Lex::Lex(const char* text, int line, int column, bool templateMode)
    : _text(strdup(text ? text : "")),
      _length(strlen(_text)),
      _cursor(0),
      _line(line),
      _column(column),
      _scratch(NULL),
      _scratchLen(0),
      _scratchCap(0),
      _longIntegers(false),
      _templateMode(templateMode),
      _inText(templateMode),
      _textPending(false),
      _outputsValue(false),
      _textBuffer(templateMode ? new StringBuilder() : NULL),
      _runStart(0),
      _runEnd(0),
      _runFloating(0) {}

Lex::~Lex() {
    free(_text);
    free(_scratch);
    delete _textBuffer;
}

// Gives 0 past the end. The length comes from strlen, so no 0 lies inside the text and a 0 can
// only mean the end. Bytes from 0x80 up come back positive, as the character tests expect an int.
int Lex::peek(size_t ahead) const {
    return _cursor + ahead < _length ? (unsigned char)_text[_cursor + ahead] : 0;
}

// Keeps line and column in step with the cursor, so code that moves the cursor directly must
// correct them itself. At the end of the text it does nothing, which lets callers skip
// two-character marks without a further check.
void Lex::advance() {
    if (_cursor >= _length) return;
    if (_text[_cursor] == '\n') {
        _line++;
        _column = 1;
    } else {
        _column++;
    }
    _cursor++;
}

// Keeps the buffer for reuse. Before the first append there is none, and _scratch is still NULL
// after this call.
void Lex::scratchReset() {
    _scratchLen = 0;
    if (_scratch) _scratch[0] = 0;
}

// Keeps room for the closing 0 at all times. With a capacity of 128, the append at length 127
// finds 127 + 1 >= 128 and grows the buffer to 384 before it writes.
void Lex::scratchAppend(char c) {
    if (_scratch == NULL) {
        _scratchCap = 128;
        _scratch = (char*)malloc(_scratchCap);
    } else if (_scratchLen + 1 >= _scratchCap) {
        _scratchCap += 256;
        _scratch = (char*)realloc(_scratch, _scratchCap);
    }
    _scratch[_scratchLen++] = c;
    _scratch[_scratchLen] = 0;
}

// Grows in the same steps as the single-character form, but as often as the run needs: 300 bytes
// into an empty buffer need 301 with the closing 0, so the capacity goes from 128 to 384. A NULL
// buffer is fine here, since realloc then allocates.
void Lex::scratchAppend(const char* run, size_t n) {
    if (_scratch == NULL || _scratchLen + n + 1 > _scratchCap) {
        size_t cap = _scratchCap ? _scratchCap : 128;
        while (_scratchLen + n + 1 > cap) cap += 256;
        _scratch = (char*)realloc(_scratch, cap);
        _scratchCap = cap;
    }
    memcpy(_scratch + _scratchLen, run, n);
    _scratchLen += n;
    _scratch[_scratchLen] = 0;
}

void Lex::setString(Token* t, int kind, const char* text) {
    t->kind = kind;
    Any s(text);
    t->value.takeFrom(s);
}

// Makes the token an ERROR whose value is the message, cut to 511 characters. Position and
// spaceBefore are left alone, so they must be set by the caller; the cursor is not moved either.
void Lex::setError(Token* t, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    setString(t, Token::ERROR, msg);
}

// Gathers text up to the next <? mark and steps over the mark. After <?JS the code is plain
// statements and _outputsValue is false; after a bare <? it is true. At the end of the source
// _inText stays set, which is how nextToken learns that no code follows. _textPending is set even
// for an empty text, so the next token gets "" rather than NULL.
void Lex::collectText() {
    _textPending = true;
    size_t start = _cursor;
    while (_cursor < _length && !(peek() == '<' && peek(1) == '?')) advance();
    if (_cursor > start) _textBuffer->append(_text + start, _cursor - start);
    if (_cursor >= _length) return;
    if (peek(2) == 'J' && peek(3) == 'S') {
        for (int i = 0; i < 4; i++) advance();
        _outputsValue = false;
    } else {
        advance();
        advance();
        _outputsValue = true;
    }
    _inText = false;
}

// Refills a token that may have been used before: its old value and template text are released
// first, and END is the kind unless something is found. The same t is returned. Text, spaces and
// comments are skipped in a loop because they can follow one another in any order.
Token* Lex::nextToken(Token* t) {
    t->value.clear();
    free(t->templateText);
    t->templateText = NULL;
    t->kind = Token::END;
    bool space = false;
    for (;;) {
        if (_inText) {
            collectText();
            space = false;
            if (_inText) break;  // end of the text
        }
        while (asciiIsSpace(peek())) {
            space = true;
            advance();
        }
        if (_templateMode && peek() == '?' && peek(1) == '>') {
            advance();
            advance();
            _inText = true;
            continue;
        }
        if (peek() == '/' && peek(1) == '/') {
            while (_cursor < _length && peek() != '\n') advance();
            if (_cursor >= _length) {
                // The jump to done passes over the common assignments below, so the position is
                // set here, at the end of the text.
                t->line = _line;
                t->column = _column;
                t->spaceBefore = space;
                setError(t, "End of file encountered in \"//\" comment");
                goto done;
            }
            advance();
            // Only blanks after the last comment count as space before the token.
            space = false;
            continue;
        }
        if (peek() == '/' && peek(1) == '*') {
            // Kept for the message, since the token itself is placed where the text ran out.
            int startLine = _line, startColumn = _column;
            advance();
            advance();
            while (_cursor < _length && !(peek() == '*' && peek(1) == '/')) advance();
            if (_cursor >= _length) {
                t->line = _line;
                t->column = _column;
                t->spaceBefore = space;
                setError(t, "End of file encountered in \"/*\" comment (Beginning at Line: %d, Position: %d)",
                         startLine, startColumn);
                goto done;
            }
            advance();
            advance();
            space = false;
            continue;
        }
        break;
    }
    // Taken after the skipping, so the position is that of the token's first character.
    t->line = _line;
    t->column = _column;
    t->spaceBefore = space;
    if (_cursor >= _length) {
        t->kind = Token::END;
    } else {
        // The order of the tests matters. Numbers come before punctuation so that .5 is one
        // literal while a lone "." is not, and a slash is tried as a regular expression before it
        // can become punctuation.
        int c = peek();
        if (c == '"' || c == '\'') {
            readString(t);
        } else if (asciiIsDigit(c) || (c == '.' && asciiIsDigit(peek(1)))) {
            readNumber(t);
        } else if (c == '/' && t->regexAllowed) {
            readRegex(t);
        } else if (asciiIsPunct(c) && c != '$' && c != '_') {
            // Each punctuation character is a token of its own, so "==" arrives as two PUNCT
            // tokens. The value is the character code.
            advance();
            t->kind = Token::PUNCT;
            Any v(c);
            t->value.takeFrom(v);
        } else if (isWordStart(c)) {
            readWord(t);
        } else {
            advance();
            // The byte is widened with its sign, so 0xE9 appears in the message as 0xffffffe9.
            setError(t, "Illegal character 0x%x encountered", (unsigned)(int)(signed char)c);
        }
    }
done:
    // Gathered text goes to whichever token comes next, be it an ERROR or END, so the text after
    // the last code block arrives on END. Clearing the buffer and the flag keeps it from being
    // attached twice.
    if (_textPending) {
        free(t->templateText);
        const char* collected = _textBuffer->get();
        t->templateText = strdup(collected ? collected : "");
        t->outputsValue = _outputsValue;
        _textBuffer->clear();
        _textPending = false;
    }
    return t;
}

// Reads a literal in either kind of quote and leaves the decoded text in the token. The other
// quote is an ordinary character inside it.
void Lex::readString(Token* t) {
    int quote = peek();
    advance();
    scratchReset();
    // Appending a character and resetting again forces the buffer to exist, so that an empty
    // literal has an empty string to return.
    scratchAppend(0);
    scratchReset();
    for (;;) {
        int c = peek();
        if (_cursor >= _length) break;  // unterminated: ends quietly
        if (c == quote) {
            advance();
            break;
        }
        if (c == '\n') {
            // The newline is consumed before the error, so the next token is looked for on the
            // following line.
            advance();
            setError(t, "Newline not allowed in string");
            return;
        }
        if (c != '\\') {
            // A run of plain characters at once: none of them is a newline, so only the column moves.
            size_t end = _cursor + 1;
            while (end < _length && _text[end] != quote && _text[end] != '\\' && _text[end] != '\n') end++;
            scratchAppend(_text + _cursor, end - _cursor);
            _column += (int)(end - _cursor);
            _cursor = end;
            continue;
        }
        advance();
        int e = peek();
        // A backslash as the last character of the source ends the literal quietly, like a missing
        // quote.
        if (_cursor >= _length) break;
        switch (e) {
            case '"':
            case '\'':
            case '\\':
                scratchAppend((char)e);
                advance();
                continue;
            case 'b':
                scratchAppend(8);
                advance();
                continue;
            case 'f':
                scratchAppend(12);
                advance();
                continue;
            case 'n':
                scratchAppend(10);
                advance();
                continue;
            case 'r':
                scratchAppend(13);
                advance();
                continue;
            case 't':
                scratchAppend(9);
                advance();
                continue;
            case 'v':
                scratchAppend(11);
                advance();
                continue;
            // A backslash before a newline joins the two lines; neither character enters the text.
            case '\n':
                advance();
                continue;
            case 'x':
            case 'u': {
                advance();
                int digits = e == 'x' ? 2 : 4;
                // Builds the code digit by digit: for \x41, v is 4 and then 4 * 16 + 1 = 65, the
                // letter A. Exactly two or four digits are required.
                unsigned v = 0;
                for (int i = 0; i < digits; i++) {
                    int h = toHexValue(peek());
                    if (h < 0) {
                        if (e == 'x') {
                            setError(t, "Expected \\x<HEXDIGIT><HEXDIGIT>");
                        } else {
                            setError(t, "Expected \\u<HEXDIGIT><HEXDIGIT><HEXDIGIT><HEXDIGIT>");
                        }
                        return;
                    }
                    v = v * 16 + (unsigned)h;
                    advance();
                }
                scratchAppend((char)(v & 0xFF));
                continue;
            }
            default:
                break;
        }
        // The switch leaves octal digits to this point. \101 gives 1, then 8, then 65, again the
        // letter A; at most three digits are taken, so a fourth is ordinary text.
        if (isOctal(e)) {
            unsigned v = 0;
            for (int i = 0; i < 3 && asciiIsDigit(peek()); i++) {
                v = v * 8 + (unsigned)(peek() - '0');
                advance();
            }
            scratchAppend((char)(v & 0xFF));
            continue;
        }
        // Skip the rest of the literal so that its text is not read as code.
        while (_cursor < _length && peek() != quote && peek() != '\n') advance();
        // A newline that stopped the skipping is left in place and is passed over as space before
        // the next token.
        if (peek() == quote) advance();
        setError(t, "Illegal character escape sequence");
        return;
    }
    setString(t, Token::STRING, _scratch ? _scratch : "");
}

// Gives -1 for anything that is no hex digit, including the 0 at the end of the text, which is
// what stops the loops that scan without a length.
int Lex::toHexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Looks for U, F and L in that order, upper case only. It sets all three flags on each call, as
// the shapes passed in are otherwise uninitialised. F is tried for decimals alone; after hex
// digits it could not be seen, being a digit itself.
void suffixes(const char* p, Lex::NumberShape& s, bool allowF) {
    s.u = s.f = s.l = false;
    if (*p == 'U') {
        s.u = true;
        p++;
    }
    if (allowF && *p == 'F') {
        s.f = true;
        p++;
    }
    if (*p == 'L') s.l = true;
}

}  // namespace

// p points just past the 0x prefix. The length counts digits only, without prefix or suffix.
Lex::NumberShape Lex::lookaheadHex(const char* p) {
    NumberShape s;
    s.length = 0;
    s.floating = false;
    while (toHexValue((unsigned char)p[s.length]) >= 0) s.length++;
    suffixes(p + s.length, s, false);
    return s;
}

Lex::NumberShape Lex::lookaheadOctal(const char* p) {
    NumberShape s;
    s.length = 0;
    s.floating = false;
    while (isOctal((unsigned char)p[s.length])) s.length++;
    suffixes(p + s.length, s, false);
    return s;
}

// Measures generously: digits, points, exponent letters and minus signs all count, so 1-2 is one
// run of three characters. How far a single literal really goes is settled by readNumber.
Lex::NumberShape Lex::lookaheadDecimal(const char* p) {
    NumberShape s;
    s.length = 0;
    s.floating = false;
    for (;; s.length++) {
        char c = p[s.length];
        if (c == '.' || c == 'e' || c == 'E') {
            s.floating = true;
        } else if (!asciiIsDigit((unsigned char)c) && c != '-') {
            break;
        }
    }
    suffixes(p + s.length, s, true);
    return s;
}

Lex::NumberShape Lex::decimalShape() {
    // A literal inside the run measured for an earlier one, as in 1-2-3, shares that run's end:
    // measuring again for every literal would make such a text quadratic.
    if (_cursor < _runStart || _cursor >= _runEnd) {
        NumberShape whole = lookaheadDecimal(_text + _cursor);
        _runStart = _cursor;
        _runEnd = _cursor + whole.length;
        // One past the last point or exponent letter of the run, or the run's start when there is
        // none. A literal is floating if this lies beyond its first character. In 1.5-2 it is 2:
        // the literal at 0 is floating, the one at 4 is an integer.
        _runFloating = _runStart;
        for (size_t i = _runStart; i < _runEnd; i++) {
            char c = _text[i];
            if (c == '.' || c == 'e' || c == 'E') _runFloating = i + 1;
        }
    }
    NumberShape s;
    s.length = _runEnd - _cursor;
    s.floating = _runFloating > _cursor;
    suffixes(_text + _runEnd, s, true);
    return s;
}

// Chooses hex, octal or decimal by the prefix, consumes the literal with its suffixes, and sets
// either a number or an error.
void Lex::readNumber(Token* t) {
    const char* p = _text + _cursor;
    // A lone 0, 0.5 and 08 have neither an x nor an octal digit second and go on to the decimal
    // branch.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || isOctal((unsigned char)p[1]))) {
        bool hex = p[1] == 'x' || p[1] == 'X';
        size_t prefix = hex ? 2 : 1;
        NumberShape s = hex ? lookaheadHex(p + prefix) : lookaheadOctal(p + prefix);
        // Unsigned arithmetic: literals wider than 64 bits wrap instead of overflowing.
        unsigned long long v = 0;
        for (size_t i = 0; i < s.length; i++) {
            int d = hex ? toHexValue((unsigned char)p[prefix + i]) : p[prefix + i] - '0';
            v = v * (hex ? 16u : 8u) + (unsigned)d;
        }
        // Everything to step over is counted first: 0x1FL is 2 + 2 + 1 = 5 characters, with a
        // value of 1 * 16 + 15 = 31.
        size_t total = prefix + s.length + (s.u ? 1 : 0) + (s.l ? 1 : 0);
        for (size_t i = 0; i < total; i++) advance();
        if (s.u) {
            setError(t, "Unsigned values are not supported yet");
        } else if (s.l) {
            t->kind = Token::LONG_INTEGER;
            Any a((long long)v);
            t->value.takeFrom(a);
        } else {
            t->kind = Token::INTEGER;
            // Keeps the low 32 bits, so 0xFFFFFFFF becomes -1.
            Any a((int)(unsigned)v);
            t->value.takeFrom(a);
        }
        return;
    }

    NumberShape s = decimalShape();
    // With _longIntegers on, as parseJSON sets it, a decimal integer needs no L to be 64 bits
    // wide.
    bool isLong = s.l || (_longIntegers && !s.floating);
    if (s.floating) {
        // Digits, fraction, then an exponent with only "-" as its sign; the text is rebuilt in that
        // form and read in the C locale so the decimal point never depends on the host.
        scratchReset();
        while (asciiIsDigit(peek())) {
            scratchAppend((char)peek());
            advance();
        }
        if (peek() == '.') {
            scratchAppend('.');
            advance();
            while (asciiIsDigit(peek())) {
                scratchAppend((char)peek());
                advance();
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            advance();
            scratchAppend('e');
            if (peek() == '-') {
                scratchAppend('-');
                advance();
            }
            bool any = false;
            while (asciiIsDigit(peek())) {
                scratchAppend((char)peek());
                advance();
                any = true;
            }
            // An exponent without digits is completed, so 1e is read as 1e0, which is 1.
            if (!any) scratchAppend('0');
        }
        double d = decimalText(_scratch ? _scratch : "0");
        // The digits are already consumed by now, so an error here does not leave part of the
        // number to be read again.
        if (s.u) {
            setError(t, "Floating point values cannot be unsigned");
        } else if (s.l) {
            setError(t, "Floating point values cannot be marked long");
        } else if (s.f) {
            t->kind = Token::FLOAT;
            Any a((float)d);
            t->value.takeFrom(a);
        } else {
            t->kind = Token::DOUBLE;
            Any a(d);
            t->value.takeFrom(a);
        }
    } else {
        // Unsigned, so that long literals wrap. Without L or long mode the low 32 bits are kept:
        // 4294967297 gives 1.
        unsigned long long v = 0;
        while (asciiIsDigit(peek())) {
            v = v * 10u + (unsigned)(peek() - '0');
            advance();
        }
        if (s.u) {
            setError(t, "Unsigned values are not supported yet");
        } else if (isLong) {
            t->kind = Token::LONG_INTEGER;
            Any a((long long)v);
            t->value.takeFrom(a);
        } else {
            t->kind = Token::INTEGER;
            Any a((int)(unsigned)v);
            t->value.takeFrom(a);
        }
    }
    // The digit loops stop at the suffix. Suffix letters are dropped here in any order and number,
    // as in 10LU, or they would come out as a separate word.
    if (s.u || s.f || s.l || s.floating) {
        while (peek() == 'F' || peek() == 'L' || peek() == 'U') advance();
    }
}

// Tries the slash as the start of a regular expression. The starting position is saved because a
// newline before the closing slash means going back and giving the slash alone.
void Lex::readRegex(Token* t) {
    size_t slashAt = _cursor;
    int slashLine = _line, slashColumn = _column;
    advance();
    scratchReset();
    scratchAppend(0);
    scratchReset();
    for (;;) {
        if (_cursor >= _length) {
            setError(t, "Unexpected end of file while recognizing regular expression");
            return;
        }
        int c = peek();
        if (c == '\n') {
            // Not a literal after all: the slash is division.
            _cursor = slashAt + 1;
            _line = slashLine;
            _column = slashColumn + 1;
            t->kind = Token::PUNCT;
            Any a('/');
            t->value.takeFrom(a);
            return;
        }
        // A slash after a backslash belongs to the pattern, and the backslash is kept with it.
        if (c == '/' && !(_scratchLen > 0 && _scratch[_scratchLen - 1] == '\\')) {
            advance();
            break;
        }
        scratchAppend((char)c);
        advance();
    }
    // Flags may come in any order and be repeated; the first other character ends them and is left
    // for the next token.
    int flags = 0;
    for (;;) {
        int c = peek();
        if (c == 'g') {
            flags |= DrelPattern::GLOBAL;
        } else if (c == 'i') {
            flags |= DrelPattern::IGNORE_CASE;
        } else if (c == 'm') {
            flags |= DrelPattern::MULTI_LINE;
        } else if (c == 'y') {
            advance();
            setError(t, "'sticky' regular expressions are not supported");
            return;
        } else {
            break;
        }
        advance();
    }
    DrelPattern* pattern = new DrelPattern(_scratch, flags);
    if (pattern->failed()) {
        // The message is formatted before the pattern is deleted, as its text is asked from the
        // pattern.
        setError(t, "Bad or Illegal regular expression: %s", pattern->getErrorText());
        delete pattern;
        return;
    }
    t->kind = Token::REGEX;
    // From here the reference in the token's value holds the pattern, so it is deleted by hand
    // only on the failure path.
    Any ref{ObjRef(pattern)};
    t->value.takeFrom(ref);
}

// Entered only on a word start, so at least one character is appended and _scratch is not NULL
// below. Keywords are tried first, then literals with a value, then reserved words; what is left
// is an identifier.
void Lex::readWord(Token* t) {
    scratchReset();
    while (isWordStart(peek()) || asciiIsDigit(peek())) {
        scratchAppend((char)peek());
        advance();
    }
    const char* w = _scratch;
    for (const Word& k : kWords) {
        if (strcmp(w, k.text) == 0) {
            t->kind = k.kind;
            return;
        }
    }
    if (strcmp(w, "true") == 0 || strcmp(w, "false") == 0) {
        t->kind = Token::BOOL;
        Any b(w[0] == 't');
        t->value.takeFrom(b);
        return;
    }
    if (strcmp(w, "NaN") == 0) {
        t->kind = Token::DOUBLE;
        Any d((double)NAN);
        t->value.takeFrom(d);
        return;
    }
    for (const char* r : kReserved) {
        if (strcmp(w, r) == 0) {
            setError(t, "Illegal use of reserved word, %s", w);
            return;
        }
    }
    setString(t, Token::IDENT, w);
}

// Converts a whole text, with an optional sign and a 0x or octal prefix: "-0x10" gives -16 and
// "010" gives 8. NULL and "" count as 0 and succeed. At a wrong character it returns false, but
// out still holds what came before it, so "12x" leaves 12.
bool Lex::convertToInt64(const char* text, long long& out) {
    out = 0;
    if (text == NULL) return true;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    unsigned long long v = 0;
    bool ok = true;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (p += 2; *p; p++) {
            int h = toHexValue((unsigned char)*p);
            if (h < 0) {
                ok = false;
                break;
            }
            v = v * 16u + (unsigned)h;
        }
    } else if (p[0] == '0' && isOctal((unsigned char)p[1])) {
        for (p++; *p; p++) {
            if (!isOctal((unsigned char)*p)) {
                ok = false;
                break;
            }
            v = v * 8u + (unsigned)(*p - '0');
        }
    } else {
        for (; *p; p++) {
            if (!asciiIsDigit((unsigned char)*p)) {
                ok = false;
                break;
            }
            v = v * 10u + (unsigned)(*p - '0');
        }
    }
    // Negating in unsigned arithmetic is defined for each v, so "-9223372036854775808" yields the
    // smallest 64-bit value.
    out = (long long)(negative ? 0u - v : v);
    return ok;
}

// Walks the text against the script's own number grammar before strtod sees it, as strtod would
// also take signs, leading blanks, hex and "inf". "-1.5" is therefore refused. out is written only
// on success, and "" gives 0.
bool Lex::convertToDouble(const char* text, double& out) {
    if (text == NULL) return false;
    const char* p = text;
    while (asciiIsDigit((unsigned char)*p)) p++;
    if (*p == '.') {
        p++;
        while (asciiIsDigit((unsigned char)*p)) p++;
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '-') p++;
        while (asciiIsDigit((unsigned char)*p)) p++;
    }
    // Anything left over means the text is not entirely a number.
    if (*p != 0) return false;
    // strtod reads the same grammar, apart from an empty exponent, which it leaves unread (= 0).
    out = text[0] ? decimalText(text) : 0.0;
    return true;
}
