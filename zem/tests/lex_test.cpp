/*
 * Feeds short texts to the tokenizer and compares what comes back, token by token. In the table
 * tests lexAll reads until END and render joins the tokens into one string, while k, punct and seq
 * build the expected string in the same format, so both sides have to change together. Tests that
 * look at raw values, flags or patterns drive a Lex directly, and lexTemplate is the counterpart
 * of lexAll for text with <? ... ?> blocks. The tests near the end cover the static number
 * conversions and the methods of Token itself. The locale test changes process-wide state and has
 * to put it back.
 */
#include "zem/lex.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zem/error.h"
#include "zem/pattern.h"

namespace {

// A token reduced to what the tests compare: kind, value text, position, space flag.
struct Tok {
    int kind;
    std::string value;  // Any::toString of the value; "" without one
    int line;
    int column;
    bool space;
};

// A value of type ANY_NULL gives an empty text, which render then leaves out, so END and the
// keywords compare by kind alone. Strings and identifiers come back from toString with their
// quotes, so the identifier x has to be expected with quotes around it. The text is allocated with
// malloc and is freed here once copied.
std::string valueText(Token& t) {
    if (t.value.getType() == ANY_NULL) return "";
    char* s = t.value.toString(NULL);
    // Building a std::string from a null pointer is undefined, so a null result becomes a visible
    // marker that shows up in the failed comparison.
    std::string r = s ? s : "<NULL>";
    free(s);
    return r;
}

// regexAt: indexes of the tokens read with regexAllowed set; all of them when regexAll.
std::vector<Tok> lexAll(const char* text, bool regexAll = false, bool json = false) {
    // The two numbers are the line and column given to the first byte; false means plain script
    // text rather than a template.
    Lex lex(text, 1, 1, false);
    // Set before the first token is read, because it changes the kind of decimal integers: "1" is
    // an INTEGER without it and a LONG_INTEGER with it.
    lex.setLongIntegers(json);
    std::vector<Tok> out;
    // The bound ends the test with a wrong token list, instead of a hang, if the lexer fails to
    // reach END. A text for this helper must therefore give fewer than 100 tokens before END.
    for (int i = 0; i < 100; i++) {
        // A fresh token for each read, so that a flag or value left from the token before cannot
        // pass for a result.
        Token t;
        t.regexAllowed = regexAll;
        lex.nextToken(&t);
        out.push_back({t.kind, valueText(t), t.line, t.column, t.spaceBefore});
        if (t.kind == Token::END) break;
    }
    return out;
}

// Writes kind numbers, with ":" and the value where there is one, parted by " | ". The text "-7"
// gives the PUNCT kind with 45, the code of '-', then the INTEGER kind with 7, then the bare END
// kind.
std::string render(const std::vector<Tok>& toks) {
    std::string s;
    for (const Tok& t : toks) {
        if (!s.empty()) s += " | ";
        s += std::to_string(t.kind);
        if (!t.value.empty()) s += ":" + t.value;
    }
    return s;
}

const int I = Token::INTEGER, L = Token::LONG_INTEGER, D = Token::DOUBLE, F = Token::FLOAT, P = Token::PUNCT,
          E = Token::END, ID = Token::IDENT, S = Token::STRING, ER = Token::ERROR, B = Token::BOOL,
          RX = Token::REGEX;

// Builds one token in the format of render, including the rule that an empty value drops the colon
// as well.
std::string k(int kind, const std::string& v = "") {
    return v.empty() ? std::to_string(kind) : std::to_string(kind) + ":" + v;
}
// Uses the same separator as render; if the two differed, rows with more than one token could not
// match.
std::string seq(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) {
        if (!s.empty()) s += " | ";
        s += p;
    }
    return s;
}
// Punctuation carries its character code as an integer value, so '+' is expected as 43 and not as
// a quoted character.
std::string punct(char c) { return k(P, std::to_string((int)c)); }

// Without L an integer wraps to 32 bits: 4294967296 is 2^32 and gives 0, 2147483648 gives
// -2147483648 and 0xffffffff gives -1. A digit that is not octal ends an octal literal, so 019
// reads as 1 and then 9, while 09 has no octal digit after the 0 and reads as 9. An exponent takes
// a minus sign but no plus: 1e+5 gives 1.0, '+' and 5. A point later in a run of number bytes
// makes the earlier literals floating too, so 5-3.0 starts with the double 5.0.
TEST(Lex, NumbersInEveryBaseAndSuffix) {
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"42", seq({k(I, "42"), k(E)})},
        {"0x1f", seq({k(I, "31"), k(E)})},
        {"0X1F", seq({k(I, "31"), k(E)})},
        {"0x", seq({k(I, "0"), k(E)})},
        {"0x1fL", seq({k(L, "31"), k(E)})},
        {"0xffffffff", seq({k(I, "-1"), k(E)})},
        {"0x1fU", seq({k(ER, "\"Unsigned values are not supported yet\""), k(E)})},
        {"0x1fUL", seq({k(ER, "\"Unsigned values are not supported yet\""), k(E)})},
        {"017", seq({k(I, "15"), k(E)})},
        {"017L", seq({k(L, "15"), k(E)})},
        {"019", seq({k(I, "1"), k(I, "9"), k(E)})},
        {"09", seq({k(I, "9"), k(E)})},
        {"0", seq({k(I, "0"), k(E)})},
        {"4294967296", seq({k(I, "0"), k(E)})},
        {"2147483648", seq({k(I, "-2147483648"), k(E)})},
        {"4294967296L", seq({k(L, "4294967296"), k(E)})},
        // 2^64 + 5 wraps to 5 without overflowing.
        {"18446744073709551621L", seq({k(L, "5"), k(E)})},
        {"0x10000000000000001L", seq({k(L, "1"), k(E)})},
        {"10U", seq({k(ER, "\"Unsigned values are not supported yet\""), k(E)})},
        {"1e10", seq({k(D, "10000000000.0"), k(E)})},
        {"1.5e-3", seq({k(D, "0.0015"), k(E)})},
        {"1e+5", seq({k(D, "1.0"), punct('+'), k(I, "5"), k(E)})},
        {".5", seq({k(D, "0.5"), k(E)})},
        {"5-3.0", seq({k(D, "5.0"), punct('-'), k(D, "3.0"), k(E)})},
        {"10-5", seq({k(I, "10"), punct('-'), k(I, "5"), k(E)})},
        // Every literal of one run of number bytes sees the rest of the run, and only the rest.
        {"1-2-3.0", seq({k(D, "1.0"), punct('-'), k(D, "2.0"), punct('-'), k(D, "3.0"), k(E)})},
        {"1.5-2-3", seq({k(D, "1.5"), punct('-'), k(I, "2"), punct('-'), k(I, "3"), k(E)})},
        {"1-2L 3-4.0", seq({k(L, "1"), punct('-'), k(L, "2"), k(D, "3.0"), punct('-'), k(D, "4.0"), k(E)})},
        {"7-8.0F", seq({k(F, "7.0"), punct('-'), k(F, "8.0"), k(E)})},
        {"1.5L", seq({k(ER, "\"Floating point values cannot be marked long\""), k(E)})},
        {"1.5U", seq({k(ER, "\"Floating point values cannot be unsigned\""), k(E)})},
        {"2.5F", seq({k(F, "2.5"), k(E)})},
        {"2.5FL", seq({k(ER, "\"Floating point values cannot be marked long\""), k(E)})},
        {"3L", seq({k(L, "3"), k(E)})},
        {"3F", seq({k(I, "3"), k(E)})},
        {"3FFx", seq({k(I, "3"), k(ID, "\"x\""), k(E)})},
        {"1.", seq({k(D, "1.0"), k(E)})},
        {"-7", seq({punct('-'), k(I, "7"), k(E)})},
    };
    for (const Case& c : cases) {
        // The source text is added to the message because a rendered list of kind numbers does not
        // tell which row failed.
        EXPECT_EQ(render(lexAll(c.text)), c.expected) << c.text;
    }
}

// Compares with plain equality and no tolerance. The literal has to give the very double the C++
// compiler gives for the same number, so 1.5e-3 must equal 0.0015 to the last bit; scaling by
// repeated multiplication could miss it by one step.
TEST(Lex, FloatingValuesAreExact) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"1e10", 1e10}, {"1.5e-3", 0.0015}, {"0.1", 0.1}, {"123.456e2", 12345.6}, {"1E3", 1000.0}};
    for (const Case& c : cases) {
        Lex lex(c.text, 1, 1, false);
        Token t;
        lex.nextToken(&t);
        ASSERT_EQ(t.kind, Token::DOUBLE) << c.text;
        EXPECT_EQ(t.value.getDouble(), c.value) << c.text;
    }
}

TEST(Lex, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not change how literals read.
    const char* old = setlocale(LC_NUMERIC, NULL);
    // Copied at once, because a later setlocale call may overwrite the string the first one
    // returned.
    std::string saved = old ? old : "C";
    // A failed setlocale leaves the locale as it was, so the skip below has nothing to restore.
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == NULL && setlocale(LC_NUMERIC, "fr_FR.UTF-8") == NULL) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    Lex lex("2.5", 1, 1, false);
    Token t;
    lex.nextToken(&t);
    double d = 0;
    // The static conversion is checked under the same locale as the token, since callers can reach
    // it without a Lex.
    bool ok = Lex::convertToDouble("2.5", d);
    // The old locale comes back before the checks, so the tests that run later in this process do
    // not see the decimal comma.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(t.value.getDouble(), 2.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(d, 2.5);
}

// The switch covers decimal integers and nothing else: 1 becomes LONG_INTEGER, 2.5 stays a double,
// and the hexadecimal 0x10 stays a plain INTEGER 16.
TEST(Lex, JsonModeMakesEveryDecimalIntegerLong) {
    EXPECT_EQ(
        render(lexAll("[1, 2.5, 0x10]", false, true)),
        seq({punct('['), k(L, "1"), punct(','), k(D, "2.5"), punct(','), k(I, "16"), punct(']'), k(E)}));
}

TEST(Lex, NaNIsADoubleAndInfinityAnIdentifier) {
    Lex lex("NaN Infinity", 1, 1, false);
    Token t;
    lex.nextToken(&t);
    EXPECT_EQ(t.kind, Token::DOUBLE);
    // NaN differs from itself, so an equality check would fail even on the right value.
    EXPECT_TRUE(isnan(t.value.getDouble()));
    lex.nextToken(&t);
    EXPECT_EQ(t.kind, Token::IDENT);
    EXPECT_STREQ(t.value.getText(), "Infinity");
}

TEST(Lex, StringEscapes) {
    struct Case {
        const char* text;
        std::string value;  // the raw value bytes, or the error text for ERROR
        int kind;
    } cases[] = {
        {"'\\101\\x41\\u0041'", "AAA", S},
        {"\"\\u00e9\"", "\xE9", S},
        {"'\\b\\f\\n\\r\\t\\v'", "\b\f\n\r\t\v", S},
        {"'\\\"\\'\\\\'", "\"'\\", S},
        {"\"it's\"", "it's", S},
        {"'say \"hi\"'", "say \"hi\"", S},
        {"'A\\x00B'", "A", S},
        {"'\\0'", "", S},
        {"'\\1234'", "S4", S},  // three octal digits at most
        {"'\\18'", "\x10", S},  // a following decimal digit still belongs to the escape
        {"'\\7a'",
         "\x07"
         "a",
         S},
        {"'\\777'", "\xFF", S},  // truncated to a byte
        {"'abc", "abc", S},      // unterminated: no error
        {"'\\q'", "Illegal character escape sequence", ER},
        {"'\\xg1'", "Expected \\x<HEXDIGIT><HEXDIGIT>", ER},
        {"'\\u12z4'", "Expected \\u<HEXDIGIT><HEXDIGIT><HEXDIGIT><HEXDIGIT>", ER},
        {"'a\nb'", "Newline not allowed in string", ER},
        {"'caf\xC3\xA9'", "caf\xC3\xA9", S},
    };
    for (const Case& c : cases) {
        Lex lex(c.text, 1, 1, false);
        Token t;
        lex.nextToken(&t);
        EXPECT_EQ(t.kind, c.kind) << c.text;
        // Stops before the next line, where a null text would make building the std::string
        // undefined.
        ASSERT_NE(t.value.getText(), nullptr) << c.text;
        EXPECT_EQ(std::string(t.value.getText()), c.value) << c.text;
        // Holds for the ERROR rows too: an error token carries its message as a plain string
        // value.
        EXPECT_EQ(t.value.getTypeWord(), ANY_PLAIN_STRING) << c.text;
    }
}

// After a bad escape the lexer reads on to the closing quote, so the next token is the x outside.
// If it stopped at the escape, the bytes of "b c" would come out as identifiers and the closing
// quote would open a new string.
TEST(Lex, IllegalEscapeSkipsTheRestOfTheLiteral) {
    EXPECT_EQ(render(lexAll("'a\\qb c' x")),
              seq({k(ER, "\"Illegal character escape sequence\""), k(ID, "\"x\""), k(E)}));
}

TEST(Lex, LineContinuationInsideAString) {
    std::vector<Tok> t = lexAll("'ab\\\ncd' x");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].value, "\"abcd\"");
    // The backslash and the newline add nothing to the value but still count as a line. The second
    // line is cd' x, which puts x at column 5.
    EXPECT_EQ(t[1].line, 2);
    EXPECT_EQ(t[1].column, 5);
}

// The comment fills columns 2 to 6, so '=' stands at 7, and having a comment before it does not
// set its space flag. A tab counts as one column: ')' is at 8, the tab at 9 and '{' at 10. A
// newline counts as space, which is why the last '}' has the flag at column 1.
TEST(Lex, PositionsAndSpaceFlags) {
    std::vector<Tok> t = lexAll("a/*x*/=b\n  if (c)\t{\n}");
    struct Want {
        int kind;
        int line, column;
        bool space;
    } want[] = {
        {ID, 1, 1, false}, {P, 1, 7, false},  {ID, 1, 8, false}, {Token::KEYWORD_IF, 2, 3, true},
        {P, 2, 6, true},   {ID, 2, 7, false}, {P, 2, 8, false},  {P, 2, 10, true},
        {P, 3, 1, true},   {E, 3, 2, false},
    };
    // Has to stop the test on a mismatch, because the loop indexes want by the number of tokens
    // read.
    ASSERT_EQ(t.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i].kind, want[i].kind) << i;
        EXPECT_EQ(t[i].line, want[i].line) << i;
        EXPECT_EQ(t[i].column, want[i].column) << i;
        EXPECT_EQ(t[i].space, want[i].space) << i;
    }
}

// Lets a text taken from inside a larger file report positions in that file: two spaces from
// column 20 put x at 22.
TEST(Lex, StartPositionComesFromTheConstructor) {
    Lex lex("  x", 7, 20, false);
    Token t;
    lex.nextToken(&t);
    EXPECT_EQ(t.line, 7);
    EXPECT_EQ(t.column, 22);
}

TEST(Lex, Comments) {
    EXPECT_EQ(render(lexAll("a // note\nb")), seq({k(ID, "\"a\""), k(ID, "\"b\""), k(E)}));
    EXPECT_EQ(render(lexAll("a // note")),
              seq({k(ID, "\"a\""), k(ER, "\"End of file encountered in \"//\" comment\""), k(E)}));
    EXPECT_EQ(render(lexAll("x\n  /* open")),
              seq({k(ID, "\"x\""),
                   k(ER, "\"End of file encountered in \"/*\" comment (Beginning at Line: 2, Position: 3)\""),
                   k(E)}));
    // White space before a comment does not count for the token after it.
    std::vector<Tok> t = lexAll("a /*c*/b");
    EXPECT_FALSE(t[1].space);
}

TEST(Lex, ReservedWordsKeywordsAndLiterals) {
    struct Case {
        const char* word;
        int kind;
    } keywords[] = {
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
    for (const Case& c : keywords) {
        // Keywords carry no value, so the expected row is the kind alone.
        EXPECT_EQ(render(lexAll(c.word)), seq({k(c.kind), k(E)})) << c.word;
    }
    const char* reserved[] = {"class",   "const",     "enum",       "export",    "extends",
                              "import",  "super",     "implements", "interface", "package",
                              "private", "protected", "public",     "static",    "yield"};
    for (const char* w : reserved) {
        // A reserved word gives an ERROR token that names it, and the lexer still goes on to END.
        EXPECT_EQ(render(lexAll(w)),
                  seq({k(ER, "\"Illegal use of reserved word, " + std::string(w) + "\""), k(E)}));
    }
    EXPECT_EQ(render(lexAll("true false")), seq({k(B, "true"), k(B, "false"), k(E)}));
    // Look-up is case-sensitive, and identifiers take $, _ and digits.
    EXPECT_EQ(render(lexAll("If Class $a_1 _")),
              seq({k(ID, "\"If\""), k(ID, "\"Class\""), k(ID, "\"$a_1\""), k(ID, "\"_\""), k(E)}));
}

// The lexer does not join operators, so ">>>=" is four tokens and putting them together is left to
// the parser. The slash is left out here because its reading depends on regexAllowed.
TEST(Lex, PunctuationIsOneByteEach) {
    std::string all = "!#%&()*+,-.:;<=>?[\\]^{|}~@`";
    std::vector<Tok> t = lexAll(all.c_str());
    ASSERT_EQ(t.size(), all.size() + 1);
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(t[i].kind, P) << all[i];
        EXPECT_EQ(t[i].value, std::to_string((int)all[i]));
    }
    EXPECT_EQ(render(lexAll(">>>=")), seq({punct('>'), punct('>'), punct('>'), punct('='), k(E)}));
}

// The message shows the byte as a sign-extended 32-bit number, so C3 is printed as 0xffffffc3. The
// token after it shows that reading resumes at the next byte. The text is split into two literals
// because a C++ hex escape would otherwise take the b as a third digit.
TEST(Lex, IllegalCharacters) {
    EXPECT_EQ(
        render(lexAll("a\xC3"
                      "b")),
        seq({k(ID, "\"a\""), k(ER, "\"Illegal character 0xffffffc3 encountered\""), k(ID, "\"b\""), k(E)}));
    EXPECT_EQ(render(lexAll("\x01")), seq({k(ER, "\"Illegal character 0x1 encountered\""), k(E)}));
    EXPECT_EQ(render(lexAll("\x7f")), seq({k(ER, "\"Illegal character 0x7f encountered\""), k(E)}));
}

// Flags are put into the order i, g, m whatever order they were typed in, and the first letter
// that is no flag starts a new token, as q does in /x/gq. A pattern not closed on its line falls
// back to a slash and an identifier, but one cut off by the end of the text is an error. "//"
// opens a comment even where a regular expression is allowed.
TEST(Lex, RegularExpressionsWhereAllowed) {
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"/ab\\/c/gi", seq({k(RX, "/ab\\/c/ig"), k(E)})},
        {"/x/mgi", seq({k(RX, "/x/igm"), k(E)})},
        {"/x/gq", seq({k(RX, "/x/g"), k(ID, "\"q\""), k(E)})},
        {"/x/y", seq({k(ER, "\"'sticky' regular expressions are not supported\""), k(E)})},
        {"/(/",
         seq({k(ER, "\"Bad or Illegal regular expression: end pattern with unmatched parenthesis\""), k(E)})},
        {"/ab\n", seq({punct('/'), k(ID, "\"ab\""), k(E)})},
        {"/ab", seq({k(ER, "\"Unexpected end of file while recognizing regular expression\""), k(E)})},
        {"//c\nx", seq({k(ID, "\"x\""), k(E)})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(lexAll(c.text, true)), c.expected) << c.text;
    }
    // Without the parser's permission a slash is division.
    EXPECT_EQ(render(lexAll("a/b/g")),
              seq({k(ID, "\"a\""), punct('/'), k(ID, "\"b\""), punct('/'), k(ID, "\"g\""), k(E)}));
}

TEST(Lex, RegexTokenHoldsThePattern) {
    Lex lex("/ab\\/c/gi", 1, 1, false);
    Token t;
    t.regexAllowed = true;
    lex.nextToken(&t);
    ASSERT_EQ(t.kind, Token::REGEX);
    // The pattern is reached through the token's value, so p is used while t still holds the
    // reference.
    DrelPattern* p = dynamic_cast<DrelPattern*>(t.value.getRefTarget());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getPattern(), "ab\\/c");
    // The expected number for the flags g and i together. The match below needs both the
    // case-insensitive flag and the escaped slash read as a plain slash.
    EXPECT_EQ(p->getFlags(), 5);
    EXPECT_TRUE(p->matches("AB/C"));
}

struct TemplateTok {
    int kind;
    std::string text;  // "<none>" when no template text was handed over
    bool outputs;
};

std::vector<TemplateTok> lexTemplate(const char* text) {
    Lex lex(text, 1, 1, true);
    std::vector<TemplateTok> out;
    for (int i = 0; i < 100; i++) {
        Token t;
        lex.nextToken(&t);
        out.push_back({t.kind, t.templateText ? t.templateText : "<none>", t.outputsValue});
        if (t.kind == Token::END) break;
    }
    return out;
}

// Text outside the blocks is no token of its own: it rides on the next token, so A comes with the
// x of the first block and C with END. outputsValue tells a <? block, which prints its expression,
// from a <?JS block of statements. The "?>" marks produce no token either.
TEST(Lex, TemplateSplitting) {
    std::vector<TemplateTok> t = lexTemplate("A<?JS x=1; ?>B<? x ?>C");
    std::vector<TemplateTok> want = {
        {ID, "A", false},     {P, "<none>", false}, {I, "<none>", false},
        {P, "<none>", false}, {ID, "B", true},      {E, "C", true},
    };
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < t.size(); i++) {
        EXPECT_EQ(t[i].kind, want[i].kind) << i;
        EXPECT_EQ(t[i].text, want[i].text) << i;
        if (want[i].text != "<none>") {
            EXPECT_EQ(t[i].outputs, want[i].outputs) << i;
        }
    }
}

TEST(Lex, TemplateEdgeCases) {
    // An empty block joins the texts around it.
    std::vector<TemplateTok> t = lexTemplate("A<?JS?>B");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].kind, E);
    EXPECT_EQ(t[0].text, "AB");
    // Only upper-case JS makes a statement block.
    t = lexTemplate("<?js?>");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, ID);
    // The text before the block is empty but still handed over, which is what marks js as the
    // first token of a block.
    EXPECT_EQ(t[0].text, "");
    EXPECT_TRUE(t[0].outputs);
    // "?>" inside a string is not the end of the block.
    t = lexTemplate("<?'?>'?>z");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, S);
    EXPECT_EQ(t[1].kind, E);
    EXPECT_EQ(t[1].text, "z");
    // Plain text only.
    t = lexTemplate("just text");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text, "just text");
}

TEST(Lex, TemplateTextCountsLines) {
    Lex lex("a\nb\n<? x", 1, 1, true);
    Token t;
    lex.nextToken(&t);
    EXPECT_EQ(t.line, 3);
    EXPECT_EQ(t.column, 4);
}

// Input without digits counts as 0, so "", "-" and "0x" succeed. A leading 0 before an octal digit
// makes the number octal, so 018 fails at the 8, while 09 is decimal. The value wraps at 64 bits:
// sixteen F digits give -1.
TEST(Lex, ConvertToInt64) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"-0x10", true, -16}, {"12a", false, 0},
        {"", true, 0},        {"-", true, 0},
        {"+7", true, 7},      {"017", true, 15},
        {"018", false, 0},    {"09", true, 9},
        {"0x", true, 0},      {"0xFFFFFFFFFFFFFFFF", true, -1},
        {"123", true, 123},   {"-9223372036854775808", true, LLONG_MIN},
        {" 1", false, 0},
    };
    for (const Case& c : cases) {
        long long v = 99;
        EXPECT_EQ(Lex::convertToInt64(c.text, v), c.ok) << c.text;
        // After a failure the value is not compared, so callers get no promise about it from this
        // test.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Takes no leading sign and no plus in the exponent, although 2e-1 is accepted. An empty text is
// 0.0.
TEST(Lex, ConvertToDouble) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"-1", false, 0},      {"1.5", true, 1.5},  {"", true, 0.0},
        {"2e3", true, 2000.0}, {"2e-1", true, 0.2}, {"1.5x", false, 0},
        {"+1", false, 0},      {"1e+1", false, 0},  {"7", true, 7.0},
    };
    for (const Case& c : cases) {
        double v = 42.0;
        EXPECT_EQ(Lex::convertToDouble(c.text, v), c.ok) << c.text;
        // A failed conversion must leave the caller's variable alone, which the preset 42.0 shows.
        EXPECT_EQ(v, c.ok ? c.value : 42.0) << c.text;
    }
}

TEST(Lex, TokenMoveAndDescribe) {
    Lex lex(" 'hi'", 1, 1, false);
    Token a, b;
    lex.nextToken(&a);
    b.regexAllowed = true;
    // The content moves from the argument into the object called: b takes the string and a is left
    // without one. regexAllowed is not part of the move and keeps b's own setting.
    b.moveTo(&a);
    EXPECT_EQ(b.kind, Token::STRING);
    EXPECT_STREQ(b.value.getText(), "hi");
    EXPECT_EQ(a.value.getText(), nullptr);
    EXPECT_TRUE(b.regexAllowed);
    char* d = b.describe();
    EXPECT_STREQ(d, "(space) [R] STRING: \"hi\"");
    // describe returns memory from malloc that the caller has to free.
    free(d);

    // describe knows names for some kinds and prints the number for others, as for new and for
    // errors. Renumbering the token kinds therefore changes those two rows.
    struct Case {
        const char* text;
        const char* described;
    } cases[] = {
        {"(", "PUNCT: '('"},
        {"while", "KEYWORD_WHILE"},
        {"", "END"},
        {"new", "type: 25 "},
        {"7", "INTEGER: 7"},
        {"7L", "LONG_INTEGER: 7"},
        {"class", "type: 40 \"Illegal use of reserved word, class\""},
    };
    for (const Case& c : cases) {
        Lex l(c.text, 1, 1, false);
        Token t;
        l.nextToken(&t);
        char* s = t.describe();
        EXPECT_STREQ(s, c.described) << c.text;
        free(s);
    }
}

TEST(Lex, TokenLocation) {
    Token t;
    t.line = 4;
    t.column = 0;
    // Column 0 comes out as 1 below, while the line is passed on as it is. The caller owns the
    // Location.
    Location* loc = t.getLocation("f.js");
    EXPECT_EQ(loc->getLine(), 4);
    EXPECT_EQ(loc->getColumn(), 1);
    EXPECT_STREQ(loc->getFileName(), "f.js");
    delete loc;
}

}  // namespace
