/*
 * Runs the parser over short texts and checks what it accepts, the tree it builds, the errors it
 * records, and how its scopes, return value and trace output behave. Most grammar checks are table
 * rows of a mode and a text: parseAs picks the entry point, and the row holds the expected error
 * or printed tree. Trees are compared as text, by sending the parser's dump into a CaptureFile, or
 * walked node by node where the links matter. The remaining tests call the parser's methods
 * directly, often without parsing anything. What the tests read from a parser is used while that
 * parser is alive, save for values it hands over, which the test deletes.
 */
#include "zem/parser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "filetransfer/qfs.h"
#include "runtime/log.h"
#include "zem/ast.h"
#include "zem/error.h"
#include "zem/function.h"
#include "zem/varset.h"

namespace {

// Collects what the parser prints.
class CaptureFile : public QfsFile {
public:
    int read(char*, int) override { return 0; }
    // Appends by length, so the data needs no closing zero. Returning the full length tells the
    // parser the write was complete.
    int write(const char* data, int len) override {
        text.append(data, len);
        return len;
    }
    int close() override { return 0; }
    // There is no real file underneath, so the digest and the descriptor are refused with -1.
    int md5sum(int, char*) override { return -1; }
    int seek(long long) override { return 0; }
    int getFd() override { return -1; }
    // Public so that a test can read it, and clear it between two checks on the same parser.
    std::string text;
};

// SCRIPT and TEMPLATE share one entry point. What sets them apart is the last argument of the
// Parser constructor, which the test has to set from the mode itself.
enum Mode { EXPR, SCRIPT, TEMPLATE };

// Returns whether the whole text was accepted; on false the reason is in getError.
bool parseAs(Parser& p, Mode mode) { return mode == EXPR ? p.parse() : p.parseScript(); }

// line and column are where the token that could not be accepted starts, counted from 1.
struct ErrorCase {
    Mode mode;
    const char* text;
    const char* message;
    int line;
    int column;
};

// Every syntax error text the grammar reports, with where it points.
const ErrorCase kErrors[] = {
    {EXPR, "1 + 2 3", "Unexpected input at end", 1, 7},
    // After "]" a slash opens a regular expression when a second one follows on the line.
    {EXPR, "m[1] / 2 / i", "Unexpected input at end", 1, 6},
    {EXPR, "a ++", "Primary expression expected", 1, 5},
    {EXPR, "a ? b c", "Expected ':' after 'expression ? expression ", 1, 7},
    {EXPR, "- -x", "Primary expression expected", 1, 3},
    {EXPR, "!!x", "Primary expression expected", 1, 2},
    {EXPR, "a +", "Primary expression expected", 1, 4},
    {EXPR, "x <<= 1", "Primary expression expected", 1, 5},
    {EXPR, "x &= 1", "Primary expression expected", 1, 4},
    {EXPR, "new C", "Primary expression expected", 1, 6},
    {EXPR, "new 5()", "Expected class name after 'new'", 1, 5},
    {EXPR, "new a.()", "Expected class name after 'new'", 1, 7},
    {EXPR, "(a + b", "Expected ')'", 1, 7},
    {EXPR, "m[1", "']' expected", 1, 4},
    {EXPR, "a.+", "Member name expected after '.'", 1, 3},
    {EXPR, "f(1 2)", "Expected ')' after arguments", 1, 5},
    {EXPR, "{a: 1}", "Member name as quoted string expected in object", 1, 2},
    {EXPR, "{\"a\": 1,}", "Member name as quoted string expected in object", 1, 9},
    {EXPR, "{\"a\" 1}", "Expected ':' between member name and value", 1, 6},
    {EXPR, "{\"a\": 1 2}", "Expected '}' to end object. Were there too many commas?", 1, 9},
    {EXPR, "[1, 2)", "Expected ']' to end array. Were there too many or too few commas?", 1, 6},
    {EXPR, "[1,]", "Primary expression expected", 1, 4},
    {EXPR, "function f(x) {}", "Argument list starting with '(' expected after 'function <functionName>'", 1,
     10},
    {EXPR, "function (1) {}", "variable name expected after 'function <functionName> ('", 1, 11},
    {EXPR, "function (a, 1) {}", "variable name expected in argument list", 1, 14},
    {EXPR, "function (a b) {}", "Expected ')' after arguments", 1, 13},
    {EXPR, "function (a) a", "Expected '{' to start body of function after arguments", 1, 14},
    {EXPR, "function (a) { return a;", "Expected '}' to terminate body of function", 1, 25},
    {SCRIPT, "x = 1", "Expected ';' to follow statement.", 1, 6},
    {SCRIPT, ";", "Primary expression expected", 1, 1},
    {SCRIPT, "return;", "Primary expression expected", 1, 7},
    {SCRIPT, "break x;", "Expected ';' to follow statement.", 1, 7},
    {SCRIPT, "x;\n  }", "Unexpected input at end", 2, 3},
    {SCRIPT, "{ x = 1;\n y = 2;", "Unmatched '{'", 1, 1},
    {SCRIPT, "var 1;", "Identifier expected after 'var' or 'let'", 1, 5},
    {SCRIPT, "let a = 1 b;", "Expected ';' or ',' to follow statement.", 1, 11},
    {SCRIPT, "var a b;", "'=' operator expected after 'var' or 'let' <identifier>", 1, 7},
    {SCRIPT, "function f(a) { return a; }", "Expected ';' to follow statement.", 1, 28},
    {SCRIPT, "function (a) { return a; };", "function name expected after the 'function' keyword", 1, 10},
    {SCRIPT, "if x", "Expected '(' after 'if' keyword", 1, 4},
    {SCRIPT, "if (a b", "Expected ')' after 'if ( <expression> '", 1, 7},
    {SCRIPT, "if (a) x; else if b", "Expected '(' after 'if' keyword", 1, 19},
    {SCRIPT, "if (a) x; else if (b c", "Expected ')' after 'else if ( <expression> '", 1, 22},
    {SCRIPT, "if (a)", "Statement expected", 1, 7},
    {SCRIPT, "while x", "Expected '(' after 'while' keyword", 1, 7},
    {SCRIPT, "while (x y", "Expected ')' after 'while ( <expression> '", 1, 10},
    {SCRIPT, "do x; until (y);", "Expected 'while' after 'do' <statement>", 1, 7},
    {SCRIPT, "do x; while y", "Expected '(' after 'while' keyword", 1, 13},
    {SCRIPT, "do x; while (y z", "Expected ')' after 'while ( <expression> '", 1, 16},
    {SCRIPT, "do x; while (y) z", "Expected ';' after 'do .. while ( <expression> )'", 1, 17},
    {SCRIPT, "for i", "Expected '(' after 'for' keyword", 1, 5},
    {SCRIPT, "for (;;) x;", "Primary expression expected", 1, 6},
    {SCRIPT, "for (i = 0; i = 5; i = i + 1) x;", "Expected ';' after 'for ( <expression> ; <condition> '", 1,
     15},
    {SCRIPT, "for (i = 0; i < 5; i = i + 1 x;",
     "Expected ')' after 'for ( <expression> ; <condition> ; <expression> '", 1, 30},
    {SCRIPT, "switch x", "Expected '(' after 'switch' keyword", 1, 8},
    {SCRIPT, "switch (x y", "Expected ')' after 'switch ( <expression> '", 1, 11},
    {SCRIPT, "switch (x) y", "Expected '{' to start body of switch statement", 1, 12},
    {SCRIPT, "switch (x) { y = 1;", "Expected '}' to end body of switch statement", 1, 20},
    {SCRIPT, "switch (x) { case a: y; }", "Expected literal value after 'case'", 1, 19},
    {SCRIPT, "switch (x) { case 1 y; }", "Expected ':' after 'case' <literal>", 1, 21},
    {SCRIPT, "switch (x) { default y; }", "Expected ':' after 'default'", 1, 22},
    {TEMPLATE, "A<? x; ?>B", "Primary expression expected", 1, 6},
    // The first token of a block never continues the statement of the block before.
    {TEMPLATE, "<?JS x = a ?>T<?JS -1; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = f ?>T<?JS (1); ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = m ?>T<?JS [0]; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = o ?>T<?JS .b; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = i ?>T<?JS ++j; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = i ?>T<?JS++; ?>", "Expected ';' to follow statement.", 1, 19},
    {TEMPLATE, "<?JS x = a ?>T<?JS = 1; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<?JS x = c ?>T<?JS ? 1 : 2; ?>", "Expected ';' to follow statement.", 1, 20},
    {TEMPLATE, "<? o ?>T<? .b ?>", "Primary expression expected", 1, 12},
    {TEMPLATE, "<? a ?>T<? * b ?>", "Primary expression expected", 1, 12},
    {TEMPLATE, "<? a = ?>x<?= b ?>", "Primary expression expected", 1, 13},
};

// The position is that of the offending token and not of the construct around it: in "1 + 2 3" it
// is the 3 at column 7. When the text simply ends, it is the END token just past the last byte, so
// "a +" with its three bytes reports column 4. "Unmatched '{'" is the exception: it points back at
// the brace that was left open.
TEST(Parser, SyntaxErrorsCarryTheirTextAndPosition) {
    for (const ErrorCase& c : kErrors) {
        // Names the row in failure messages. An ASSERT that fails below ends the whole test, so
        // later rows are then not tried.
        SCOPED_TRACE(c.text);
        Parser p("t.zem", c.text, NULL, 1, 1, c.mode == TEMPLATE);
        EXPECT_FALSE(parseAs(p, c.mode));
        ASSERT_TRUE(p.hasError());
        const Error* e = p.getError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getType(), Error::SyntaxError);
        // Syntax errors share this one code, so the message alone tells them apart.
        EXPECT_EQ(e->getCode(), 105);
        EXPECT_STREQ(e->getMessage(), c.message);
        Location* at = e->getTraceback()[0];
        ASSERT_NE(at, nullptr);
        EXPECT_STREQ(at->getFileName(), "t.zem");
        EXPECT_EQ(at->getLine(), c.line);
        EXPECT_EQ(at->getColumn(), c.column);
        // No function is running while the text is parsed, so the traceback is a single place
        // followed by the closing null.
        EXPECT_EQ(e->getTraceback()[1], nullptr);
    }
}

struct ValidCase {
    Mode mode;
    const char* text;
};

// Several rows pin how lenient the grammar is. "a = = b" is accepted although a space parts the
// two '=' bytes, which reach the parser as separate tokens in either spelling. break, continue and
// case labels are accepted outside a loop or switch, so the parser does not check where they
// stand. An empty script is valid.
const ValidCase kValid[] = {
    {EXPR, "a = = b"},
    {EXPR, "a + + b"},
    {EXPR, "i+++j"},
    {EXPR, "-(-x)"},
    {EXPR, "(a + b) / 2"},
    {EXPR, "a++ + b"},
    {EXPR, "f(1)(2)"},
    {EXPR, "new a.b.C(1)"},
    {EXPR, "function (x, y) { return x; }"},
    {EXPR, "{}"},
    {EXPR, "[]"},
    {EXPR, "typeof a == \"string\""},
    {EXPR, "a >>> 2 >> 1 << 3 >= 4 <= 5 < 6 > 7 !== 8 === 9 != 10"},
    {EXPR, "a & b ^ c | d && e || f"},
    {EXPR, "x -= 1"},
    {SCRIPT, ""},
    {SCRIPT, "break; continue;"},
    {SCRIPT, "let x;"},
    {SCRIPT, "do { x = x + 1; } while (x < 3);"},
    {SCRIPT, "for (var i = 0; i < 10; i = i + 1) s = s + i;"},
    {SCRIPT, "function f(a) { return a; };"},
    {SCRIPT, "x = new C(); y = typeof x;"},
    {SCRIPT, "case 1: x; default: y;"},
    {TEMPLATE, "plain text only"},
};

TEST(Parser, ValidFormsParse) {
    for (const ValidCase& c : kValid) {
        SCOPED_TRACE(c.text);
        Parser p("t.zem", c.text, NULL, 1, 1, c.mode == TEMPLATE);
        EXPECT_TRUE(parseAs(p, c.mode));
        // Checked as well as the result, so that a parse cannot succeed and still leave an error
        // behind.
        EXPECT_EQ(p.getError(), nullptr);
    }
}

// Prints the parsed tree as the parser's dump does.
std::string dumpOf(Mode mode, const char* text) {
    Parser p("d", text, NULL, 1, 1, mode == TEMPLATE);
    // A failed parse is reported with its text but does not stop the helper, so the comparison in
    // the caller fails too.
    EXPECT_TRUE(parseAs(p, mode)) << text;
    CaptureFile out;
    // Set after the parse, so what is captured comes from the dump and not from tracing during the
    // parse.
    p.traceFile = &out;
    // The level is a lower limit: messages of level 2 and above are printed.
    p.traceLevel = 2;
    p.dump();
    // The indent is shared by all nodes rather than kept per dump. A node that raised it and did
    // not lower it again would shift the trees printed afterwards.
    EXPECT_EQ(AstNode::_indent, 0);
    return out.text;
}

// printed is the complete output, four spaces for each level, with file, line and column in
// brackets.
struct DumpCase {
    Mode mode;
    const char* text;
    const char* printed;
};

// A chain of one level hangs to the right: for 10 - 3 - 2 the top '-' is the one at column 4, with
// 10 on its left and the second '-' on its right. "x += 2" becomes x = x + 2, with both new nodes
// placed at the operator. In a call on a.b.c the last name moves into the call as the function's
// name, while a.b(1) keeps the whole dereference and an empty name. Case labels are printed last
// one first, so 1 and -2 show as "-2 1".
const DumpCase kDumps[] = {
    {EXPR, "10 - 3 - 2",
     "'-' additive (d:1:4)\n"
     "    literal: 10 (d:1:1)\n"
     "    '-' additive (d:1:8)\n"
     "        literal: 3 (d:1:6)\n"
     "        literal: 2 (d:1:10)\n"},
    {EXPR, "2 * 3 + 4",
     "'+' additive (d:1:7)\n"
     "    '*' multiplicative (d:1:3)\n"
     "        literal: 2 (d:1:1)\n"
     "        literal: 3 (d:1:5)\n"
     "    literal: 4 (d:1:9)\n"},
    {EXPR, "x += 2",
     "'=' assign (d:1:3)\n"
     "    identifier: 'x' (d:1:1)\n"
     "    '+' additive (d:1:3)\n"
     "        identifier: 'x' (d:1:1)\n"
     "        literal: 2 (d:1:6)\n"},
    {EXPR, "a = b = c",
     "'=' assign (d:1:3)\n"
     "    identifier: 'a' (d:1:1)\n"
     "    '=' assign (d:1:7)\n"
     "        identifier: 'b' (d:1:5)\n"
     "        identifier: 'c' (d:1:9)\n"},
    {EXPR, "a.b.c(1, 2)",
     "call: (d:1:4)\n"
     "    function: c\n"
     "        '.' property dereference  (d:1:2)\n"
     "            identifier: 'a' (d:1:1)\n"
     "            identifier: 'b' (d:1:3)\n"
     "    arg 0: \n"
     "        literal: 1 (d:1:7)\n"
     "    arg 1: \n"
     "        literal: 2 (d:1:10)\n"},
    {EXPR, "a.b(1)",
     "call: (d:1:4)\n"
     "    function: \n"
     "        '.' property dereference  (d:1:2)\n"
     "            identifier: 'a' (d:1:1)\n"
     "            identifier: 'b' (d:1:3)\n"
     "    arg 0: \n"
     "        literal: 1 (d:1:5)\n"},
    {EXPR, "new a.b.C()",
     "call: new 'a.b.C' (d:1:1)\n"
     "    function: \n"
     "        null\n"
     "    arg <no arguments>\n"},
    {EXPR, "m[1][k]",
     "'[' array/map dereference (d:1:2)\n"
     "    identifier: 'm' (d:1:1)\n"
     "    index 0: \n"
     "        literal: 1 (d:1:3)\n"
     "    index 1: \n"
     "        identifier: 'k' (d:1:6)\n"},
    {EXPR, "c ? !a : -b",
     "'? conditional (d:1:1)\n"
     "        identifier: 'c' (d:1:1)\n"
     "        '!' logical not (d:1:5)\n"
     "        identifier: 'a' (d:1:6)\n"
     "        '-' negative (d:1:10)\n"
     "        identifier: 'b' (d:1:11)\n"},
    {EXPR, "typeof a == \"s\"",
     "'==' equal (d:1:10)\n"
     "    'typeof' (d:1:1)\n"
     "        identifier: 'a' (d:1:8)\n"
     "    literal: \"s\" (d:1:13)\n"},
    {EXPR, "++i + j--",
     "'+' additive (d:1:5)\n"
     "    '++' pre increment (d:1:1)\n"
     "        identifier: 'i' (d:1:3)\n"
     "    '--' post decrement (d:1:8)\n"
     "        identifier: 'j' (d:1:7)\n"},
    {EXPR, "a || b && c | d ^ e & f",
     "'||' logical or (d:1:3)\n"
     "    identifier: 'a' (d:1:1)\n"
     "    '&&' logical and (d:1:8)\n"
     "        identifier: 'b' (d:1:6)\n"
     "        '|' bitwise or (d:1:13)\n"
     "            identifier: 'c' (d:1:11)\n"
     "            '^' bitwise xor (d:1:17)\n"
     "                identifier: 'd' (d:1:15)\n"
     "                '&' bitwise and (d:1:21)\n"
     "                    identifier: 'e' (d:1:19)\n"
     "                    identifier: 'f' (d:1:23)\n"},
    {EXPR, "a >>> 1 <= b",
     "'<=' compare (d:1:9)\n"
     "    '>>>' shift (d:1:3)\n"
     "        identifier: 'a' (d:1:1)\n"
     "        literal: 1 (d:1:7)\n"
     "    identifier: 'b' (d:1:12)\n"},
    {EXPR, "{\"a\": 1, \"b\": [true, null]}",
     "object: (d:1:1)\n"
     "    a:\n"
     "        literal: 1 (d:1:7)\n"
     "    b:\n"
     "        array: (d:1:15)\n"
     "            literal: true (d:1:16)\n"
     "            literal: null (d:1:22)\n"},
    {EXPR, "function (x) { return x; }",
     "function: (d:1:1)\n"
     "    <anonymous> (d:1:1)\n"
     "body:\n"
     "    '{' statement list (d:1:16)\n"
     "        return\n"
     "            identifier: 'x' (d:1:23)\n"},
    {SCRIPT, "var a = 1, b; let c;",
     "'{' statement list (d:1:1)\n"
     "    '{' statement list (d:1:1)\n"
     "        var statement (d:1:1)\n"
     "            variable: 'a'\n"
     "            value:\n"
     "                literal: 1 (d:1:9)\n"
     "        var statement (d:1:12)\n"
     "            variable: 'b'\n"
     "    let statement (d:1:15)\n"
     "        variable: 'c'\n"},
    {SCRIPT, "if (a) x; else if (b) { y; } else break;",
     "'{' statement list (d:1:1)\n"
     "    'if' (d:1:1)\n"
     "        expr: \n"
     "            identifier: 'a' (d:1:5)\n"
     "        stmt:\n"
     "            assignment statement (d:1:8)\n"
     "                identifier: 'x' (d:1:8)\n"
     "        expr: \n"
     "            identifier: 'b' (d:1:20)\n"
     "        stmt:\n"
     "            '{' statement list (d:1:25)\n"
     "                assignment statement (d:1:25)\n"
     "                    identifier: 'y' (d:1:25)\n"
     "        expr: <else>\n"
     "        stmt:\n"
     "            'break' (d:1:35)\n"},
    {SCRIPT, "for (i = 0; i < 2; i = i + 1) continue;",
     "'{' statement list (d:1:1)\n"
     "    'for' (d:1:1)\n"
     "        init:             assignment statement (d:1:6)\n"
     "                '=' assign (d:1:8)\n"
     "                    identifier: 'i' (d:1:6)\n"
     "                    literal: 0 (d:1:10)\n"
     "        condition:             '<' compare (d:1:15)\n"
     "                identifier: 'i' (d:1:13)\n"
     "                literal: 2 (d:1:17)\n"
     "        final:             '=' assign (d:1:22)\n"
     "                identifier: 'i' (d:1:20)\n"
     "                '+' additive (d:1:26)\n"
     "                    identifier: 'i' (d:1:24)\n"
     "                    literal: 1 (d:1:28)\n"
     "            'continue' (d:1:31)\n"},
    {SCRIPT, "while (a) do b; while (c);",
     "'{' statement list (d:1:1)\n"
     "    'while' (d:1:1)\n"
     "        expr: \n"
     "            identifier: 'a' (d:1:8)\n"
     "        stmt:\n"
     "            'do-while' (d:1:11)\n"
     "                expr: \n"
     "                    identifier: 'c' (d:1:24)\n"
     "                stmt:\n"
     "                    assignment statement (d:1:14)\n"
     "                        identifier: 'b' (d:1:14)\n"},
    {SCRIPT, "switch (x) { case 1: case -2: y; break; default: z; }",
     "'{' statement list (d:1:1)\n"
     "    'switch' (d:1:1)\n"
     "        expr: \n"
     "            identifier: 'x' (d:1:9)\n"
     "        stmt:\n"
     "            '{' statement list (d:1:14)\n"
     "                case... -2 1\n"
     "                assignment statement (d:1:31)\n"
     "                    identifier: 'y' (d:1:31)\n"
     "                'break' (d:1:34)\n"
     "                default:\n"
     "                assignment statement (d:1:50)\n"
     "                    identifier: 'z' (d:1:50)\n"},
    {SCRIPT, "function f(a) { return a; };",
     "'{' statement list (d:1:1)\n"
     "    assignment statement (d:1:1)\n"
     "        '=' assign (d:1:1)\n"
     "            identifier: 'f' (d:1:1)\n"
     "            function: (d:1:1)\n"
     "                f (d:1:1)\n"
     "            body:\n"
     "                '{' statement list (d:1:17)\n"
     "                    return\n"
     "                        identifier: 'a' (d:1:24)\n"},
    {TEMPLATE, "A<? x ?>B<?JS y = 1; ?>C",
     "'{' statement list (d:1:5)\n"
     "    <output expr> (d:1:5)\n"
     "    \"A\"\n"
     "    <output> (d:1:15)\n"
     "    \"B\"\n"
     "    assignment statement (d:1:15)\n"
     "        '=' assign (d:1:17)\n"
     "            identifier: 'y' (d:1:15)\n"
     "            literal: 1 (d:1:19)\n"
     "    <output> (d:1:25)\n"
     "    \"C\"\n"},
};

TEST(Parser, DumpPrintsTreesWithLocations) {
    for (const DumpCase& c : kDumps) {
        SCOPED_TRACE(c.text);
        // Compares the full text, so a changed indent, position or label fails as surely as a
        // changed tree. A new kind of node needs a row here with its exact output.
        EXPECT_EQ(dumpOf(c.mode, c.text), c.printed);
    }
}

// Shows where template text is kept, which the flat dump of the same text hides. The list has
// three entries: text in front of an output expression shares its OutputStmt, text in front of
// another statement hangs on that statement as its leading part, and text after the last block
// gets an entry of its own.
TEST(Parser, TemplateTextBecomesOutputStatements) {
    Parser p("t", "A<? x ?>B<?JS y = 1; ?>C", NULL, 1, 1, true);
    ASSERT_TRUE(p.parseScript());
    StmtListAstNode* list = p.getStatementTree();
    ASSERT_NE(list, nullptr);
    StmtListAstNode::Entry* e = list->entries;
    ASSERT_NE(e, nullptr);
    // The dynamic casts check the class of the node as well: another class gives null and the next
    // line stops the test before it is used.
    OutputStmt* first = dynamic_cast<OutputStmt*>(e->statement);
    ASSERT_NE(first, nullptr);
    // One node holds both the text and the value to print after it: "A" and then x.
    EXPECT_STREQ(first->text, "A");
    ASSERT_NE(dynamic_cast<IdentAstNode*>(first->expression), nullptr);
    e = e->next;
    ASSERT_NE(e, nullptr);
    AssignmentStmtAstNode* second = dynamic_cast<AssignmentStmtAstNode*>(e->statement);
    ASSERT_NE(second, nullptr);
    // The B is not an entry in the list, so code that walks the entries has to look at leading to
    // find it.
    OutputStmt* lead = dynamic_cast<OutputStmt*>(second->leading);
    ASSERT_NE(lead, nullptr);
    EXPECT_STREQ(lead->text, "B");
    // Text with nothing to evaluate has a null expression, which code handling an OutputStmt must
    // allow for.
    EXPECT_EQ(lead->expression, nullptr);
    e = e->next;
    ASSERT_NE(e, nullptr);
    OutputStmt* last = dynamic_cast<OutputStmt*>(e->statement);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->text, "C");
    EXPECT_EQ(e->next, nullptr);
}

// Text between an if block and its else has no statement to hang on, since both belong to one if.
// It is dropped without an error, and the text after the last block is still kept.
TEST(Parser, TemplateTextBeforeElseIsDropped) {
    Parser p("t", "<?JS if (a) { x; } ?>gone<?JS else { y; } ?>end", NULL, 1, 1, true);
    ASSERT_TRUE(p.parseScript());
    CaptureFile out;
    p.traceFile = &out;
    p.traceLevel = 2;
    p.dump();
    // The dump stands in for a walk of the tree: text that is kept is printed in quotes, as "end"
    // is.
    EXPECT_EQ(out.text.find("gone"), std::string::npos);
    EXPECT_NE(out.text.find("\"end\""), std::string::npos);
}

// Labels belong to the statement that follows them, so the four cases form one list on the entry
// of y. A new label goes in at the head, so the list runs from last to first.
TEST(Parser, CaseLabelsAreLiteralsInListOrder) {
    Parser p("t", "switch (x) { case \"a\": case -3: case true: case null: y; }", NULL, 1, 1, false);
    ASSERT_TRUE(p.parseScript());
    SwitchStmtAstNode* sw = dynamic_cast<SwitchStmtAstNode*>(p.getStatementTree()->entries->statement);
    ASSERT_NE(sw, nullptr);
    StmtListAstNode* body = dynamic_cast<StmtListAstNode*>(sw->body);
    ASSERT_NE(body, nullptr);
    // The labels sit on the list entry and not on the statement node.
    LabelList* labels = body->entries->labels;
    ASSERT_NE(labels, nullptr);
    // -3 and 3 together show that the sign is part of the label. The default Any holds null, which
    // matches the label null.
    Any minusThree(-3), a("a"), yes(true), null, other(3);
    EXPECT_TRUE(labels->contains(&minusThree));
    EXPECT_TRUE(labels->contains(&a));
    EXPECT_TRUE(labels->contains(&yes));
    EXPECT_TRUE(labels->contains(&null));
    EXPECT_FALSE(labels->contains(&other));
    // A null pointer is no value at all and matches nothing, even though the list has a null
    // label.
    EXPECT_FALSE(labels->contains(NULL));
    // The head is null, the label written last.
    EXPECT_EQ(labels->head->value->getType(), ANY_NULL);
}

// Builds the texts for the nesting test; n of 0 gives an empty string.
std::string repeat(const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Nesting of 50 has to pass and 101 has to fail, so the limit lies between them. The rows with
// 100000 levels would run a parser that recurses without a limit out of stack. Chains of equal
// operators are not depth, which is why 200 of them pass, and 100000 in one case. Member and call
// suffixes have a separate, larger bound: 101 pass and 100000 do not, while indexes share one node
// and are not held to it.
TEST(Parser, DeepNestingIsASyntaxError) {
    struct Case {
        Mode mode;
        std::string text;
        bool ok;
    } cases[] = {
        {EXPR, repeat("(", 50) + "1" + repeat(")", 50), true},
        {EXPR, repeat("(", 101) + "1" + repeat(")", 101), false},
        {EXPR, repeat("(", 150) + "1" + repeat(")", 150), false},
        {EXPR, repeat("(", 100000) + "1", false},
        {EXPR, repeat("[", 101) + "1" + repeat("]", 101), false},
        {EXPR, repeat("f(", 101) + "1" + repeat(")", 101), false},
        // A chain of operators of one level is long, not deep.
        {EXPR, repeat("1-", 100000) + "1", true},
        {EXPR, repeat("x || ", 200) + "x", true},
        {EXPR, repeat("x && ", 200) + "x", true},
        {EXPR, repeat("x | ", 200) + "x", true},
        {EXPR, repeat("x ^ ", 200) + "x", true},
        {EXPR, repeat("x & ", 200) + "x", true},
        {EXPR, repeat("x == ", 200) + "x", true},
        {EXPR, repeat("x < ", 200) + "x", true},
        {EXPR, repeat("x << ", 200) + "x", true},
        {EXPR, repeat("x * ", 200) + "x", true},
        {EXPR, repeat("\"s\" + ", 1000) + "\"s\"", true},
        {EXPR, repeat("(1 + ", 101) + "1" + repeat(")", 101), false},
        {EXPR, repeat("-(", 100000) + "1", false},
        // So is a chain of suffixes, up to a bound that keeps its recursive evaluation on the stack.
        {EXPR, "a" + repeat(".b", 101), true},
        {EXPR, "a" + repeat("(1)", 101), true},
        {EXPR, "a" + repeat(".b", 100000), false},
        {EXPR, "a" + repeat("[1]", 100000), true},  // one node with many indexes
        {EXPR, "a" + repeat("(1)", 100000), false},
        {EXPR, repeat("[", 100000), false},
        {EXPR, repeat("{\"a\":", 100000), false},
        {EXPR, repeat("a?", 100000), false},
        {EXPR, repeat("typeof ", 100000) + "a", false},
        {EXPR, repeat("a=", 100000) + "1", false},
        {SCRIPT, repeat("{", 50) + "x;" + repeat("}", 50), true},
        {SCRIPT, repeat("{", 101) + "x;" + repeat("}", 101), false},
        {SCRIPT, repeat("x = x + 1;", 10000), true},
        {SCRIPT, repeat("{", 100000), false},
        {SCRIPT, repeat("if (a) ", 100000) + "x;", false},
        {SCRIPT, repeat("while (a) ", 100000) + "x;", false},
        {SCRIPT, repeat("x = function () {", 100000), false},
    };
    for (const Case& c : cases) {
        // Cut to 40 bytes because the texts get very long: "x = function () {" has 17 bytes and is
        // repeated 100000 times. The start is enough to tell the row.
        SCOPED_TRACE(c.text.substr(0, 40));
        // Created inside the loop, so the parser for a long or failed text is also torn down in
        // each turn.
        Parser p("t", c.text.c_str(), NULL, 1, 1, false);
        EXPECT_EQ(parseAs(p, c.mode), c.ok);
        if (!c.ok) {
            ASSERT_NE(p.getError(), nullptr);
            // Several of these texts are unclosed as well, such as 100000 "(" and a 1. The depth
            // has to be reported first, because the parser gives up long before it meets the end
            // of the text.
            EXPECT_STREQ(p.getError()->getMessage(), "Expressions or statements nested too deeply");
        }
    }
}

TEST(Parser, EntryPointsAndErrorRecording) {
    Parser expr("t", "5", NULL, 1, 1, false);
    // parse fills the expression tree and leaves the statement tree null; parseScriptlet below
    // fills the statement tree. A caller has to ask for the tree that fits the entry point used.
    EXPECT_TRUE(expr.parse());
    EXPECT_NE(expr.getExpressionTree(), nullptr);
    EXPECT_EQ(expr.getStatementTree(), nullptr);

    Parser script("t", "x = 1;", NULL, 1, 1, false);
    EXPECT_TRUE(script.parseScriptlet());
    EXPECT_NE(script.getStatementTree(), nullptr);
    EXPECT_FALSE(script.executeScript(NULL, NULL));  // statements run with the evaluator
    ASSERT_NE(script.getError(), nullptr);

    // A later error never replaces the first; recover lets the next one in; the flag stays.
    Parser p("t", "1", NULL, 1, 1, false);
    EXPECT_FALSE(p.hasError());
    p.pError("first");
    // Recorded while "first" is still pending, so it is lost. The type and code given here show up
    // after recover, when the same call is made again.
    p.throwErrorCode(NULL, Error::ReferenceError, 46);
    EXPECT_STREQ(p.getError()->getMessage(), "first");
    p.recover();
    EXPECT_EQ(p.getError(), nullptr);
    // hasError tells whether an error ever occurred, and getError whether one is pending now.
    // After recover the two differ.
    EXPECT_TRUE(p.hasError());
    p.throwErrorCode(NULL, Error::ReferenceError, 46);
    ASSERT_NE(p.getError(), nullptr);
    EXPECT_EQ(p.getError()->getType(), Error::ReferenceError);
    EXPECT_EQ(p.getError()->getCode(), 46);
    // A stack object, so throwError must not take ownership of it. Unlike the two calls above,
    // throwError does replace the error already pending.
    Error other(Error::TypeError, 16, "replaced", NULL);
    p.throwError(&other);
    EXPECT_STREQ(p.getError()->getMessage(), "replaced");
}

// The two calls treat scopes differently. After executeExpression the scope passed in stays
// current, so a caller can go on using the parser with it; after executeScript has run a tree the
// parser has no scope. The ObjRef here keeps the VarSet alive through both.
TEST(Parser, ExecuteExpressionKeepsScopesAndExecuteScriptReleasesThem) {
    ObjRef scope(new VarSet());
    Parser p("t", "7", NULL, 1, 1, false);
    ASSERT_TRUE(p.parse());
    Any* out = NULL;
    // On success the caller owns the value and deletes it below.
    ASSERT_TRUE(p.executeExpression(NULL, &scope, &out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getInt32(), 7);
    delete out;
    EXPECT_EQ(p.getCurrentScope(), scope.getTarget());

    Parser s("t", "", NULL, 1, 1, false);
    EXPECT_FALSE(s.executeScript(NULL, &scope));  // no tree yet: the scopes stay
    EXPECT_EQ(s.getCurrentScope(), scope.getTarget());
    ASSERT_TRUE(s.parseScript());
    // The result is not checked; what counts is that the scopes are gone once a tree was there to
    // run.
    s.executeScript(NULL, &scope);
    EXPECT_EQ(s.getCurrentScope(), nullptr);
}

// Looks at the scope's own variables, so a test can tell in which of two nested scopes a name was
// placed.
bool hasLocal(VarSet* scope, const char* name) {
    char** names = scope->getLocalVariables();
    bool found = false;
    for (char** n = names; n && *n; n++) {
        // No early exit on a match, because the names still to come have to be freed as well.
        if (strcmp(*n, name) == 0) found = true;
        free(*n);
    }
    free(names);
    return found;
}

// The third argument picks the scope: 1 places the variable in the current scope, like let, and 2
// in the nearest function scope around it, like var. With a block inside a function, l lands in
// the block and v in the function.
TEST(Parser, DefinePlacesLetAndVar) {
    ObjRef root(new VarSet());
    // Makes the root a block scope, so that the first define finds no function scope on its way
    // out.
    static_cast<VarSet*>(root.getTarget())->setKind(VarSet::BLOCK_SCOPE);
    Parser p("t", "", &root, 1, 1, false);
    // A non-zero result is an error code and 0 means the variable was defined.
    EXPECT_EQ(p.define("v", new Any(1), 2), 113);  // no function scope anywhere
    p.push(VarSet::FUNCTION_SCOPE);
    VarSet* function = static_cast<VarSet*>(p.getCurrentScope());
    p.push(VarSet::BLOCK_SCOPE);
    // A plain pointer that holds no count, so the checks on block come before the pop that removes
    // it.
    VarSet* block = static_cast<VarSet*>(p.getCurrentScope());
    EXPECT_EQ(p.define("l", new Any(2), 1), 0);
    EXPECT_EQ(p.define("v", new Any(3), 2), 0);
    // A null value still defines the variable, with a null Any in it, so "defined without a value"
    // differs from "not defined".
    EXPECT_EQ(p.define("n", NULL, 1), 0);
    EXPECT_TRUE(hasLocal(block, "l"));
    EXPECT_FALSE(hasLocal(block, "v"));
    EXPECT_FALSE(hasLocal(function, "l"));
    ASSERT_NE(function->get("v"), nullptr);
    // The failed define above left nothing behind: the value is 3, from the second call.
    EXPECT_EQ(function->get("v")->getInt32(), 3);
    ASSERT_NE(block->get("n"), nullptr);
    EXPECT_EQ(block->get("n")->getType(), ANY_NULL);
    p.pop();
    EXPECT_EQ(p.getCurrentScope(), function);
    p.pop();
    p.pop();  // at the root nothing changes
    EXPECT_EQ(p.getCurrentScope(), root.getTarget());
    p.push(VarSet::FUNCTION_SCOPE);
    p.push(VarSet::BLOCK_SCOPE);
    // Goes back to the root scope the parser was built with, not to no scope at all.
    p.popAll();
    EXPECT_EQ(p.getCurrentScope(), root.getTarget());
}

TEST(Parser, TracebackWalksCallSites) {
    ObjRef root(new VarSet());
    Parser p("t", "x", &root, 3, 1, false);
    p.push(VarSet::FUNCTION_SCOPE);
    Location outerCall("t", 10, 2);
    static_cast<VarSet*>(p.getCurrentScope())->setLocation("outer", &outerCall);
    p.push(VarSet::FUNCTION_SCOPE);
    Location innerCall("t", 20, 4);
    static_cast<VarSet*>(p.getCurrentScope())->setLocation("inner", &innerCall);
    // The entries run from the innermost place outwards and end with a null pointer.
    Location** tb = p.getTraceback(NULL);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_STREQ(tb[0]->getFunctionName(), "inner");
    EXPECT_EQ(tb[0]->getLine(), 3);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(tb[1]->getLine(), 20);
    EXPECT_STREQ(tb[1]->getFunctionName(), "outer");
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(tb[2]->getLine(), 10);
    EXPECT_EQ(tb[2]->getFunctionName(), nullptr);
    EXPECT_EQ(tb[3], nullptr);
    // Without this hand-over the test would have to free the array and its locations itself.
    Error e(Error::SyntaxError, 1, "x", tb);  // owns the traceback
}

// getReturnValue passes ownership to the caller and empties the slot, so a second call gives null
// instead of the same pointer twice.
TEST(Parser, ReturnValueIsHandedOverOnce) {
    Parser p("t", "", NULL, 1, 1, false);
    EXPECT_EQ(p.getReturnValue(), nullptr);
    p.setReturnValue(new Any(1));
    // Takes the place of the value 1, which this test no longer has a pointer to and leaves to the
    // parser.
    p.setReturnValue(new Any(2));
    Any* v = p.getReturnValue();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getInt32(), 2);
    delete v;
    EXPECT_EQ(p.getReturnValue(), nullptr);
}

// A message is printed when its level is at least traceLevel: with 3 set, levels 1 and 2 are
// dropped and 3 and 5 come through. A lower traceLevel therefore prints more.
TEST(Parser, PrintfHonoursTheTraceLevel) {
    Parser p("t", "", NULL, 1, 1, false);
    CaptureFile out;
    p.traceFile = &out;
    p.traceLevel = 3;
    p.printf(1, "one\n");
    p.printf(2, "two\n");
    p.printf(3, "three %d\n", 3);
    p.printf(5, "five");
    EXPECT_EQ(out.text, "three 3\nfive");
    std::string longText(5000, 'x');
    // Emptied so that the size below counts the long message alone.
    out.text.clear();
    p.printf(5, "%s", longText.c_str());
    // One call prints at most 4095 bytes. The 5000 are cut off there, not split over several
    // writes.
    EXPECT_EQ(out.text.size(), 4095u);
}

// Returns the object behind a reference if its type id is the one asked for, and null otherwise. A
// wrong type and a value that is no reference give the same null, so the caller cannot tell them
// apart by the result.
TEST(Parser, ExpectObjectMatchesTypeIds) {
    Parser p("t", "", NULL, 1, 1, false);
    Function* f = new Function();
    // The Function is held through this reference from here on, so f is not deleted on its own.
    Any* ref = Any::newReference(f);
    EXPECT_EQ(p.expectObject(ref, OBJ_FUNCTION_ID), f);
    EXPECT_EQ(p.expectObject(ref, OBJ_ERROR_ID), nullptr);
    Any five(5);
    EXPECT_EQ(p.expectObject(&five, OBJ_FUNCTION_ID), nullptr);
    // Comes last, because f is compared above and may be gone once the reference is.
    delete ref;
}

// A declaration is not a node type of its own: it turns into the assignment f = <function object>,
// which is also why the text needs the ';' at the end. The Function is built while parsing, with
// its name and arguments already in place, so it can be examined without running the script.
TEST(Parser, FunctionDeclarationBuildsANamedFunction) {
    Parser p("t", "function f(a, b, c) { return a; };", NULL, 1, 1, false);
    ASSERT_TRUE(p.parseScript());
    AssignmentStmtAstNode* s = dynamic_cast<AssignmentStmtAstNode*>(p.getStatementTree()->entries->statement);
    ASSERT_NE(s, nullptr);
    AssignmentExprAstNode* a = dynamic_cast<AssignmentExprAstNode*>(s->expression);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->left->isIdentifier());
    ObjectAstNode* o = dynamic_cast<ObjectAstNode*>(a->right);
    ASSERT_NE(o, nullptr);
    // The cast is unchecked and relies on the right side being a function, as the text above
    // guarantees.
    Function* f = static_cast<Function*>(o->object.getTarget());
    EXPECT_STREQ(f->getName(), "f");
    EXPECT_EQ(f->getArgumentCount(), 3);
    // Arguments count from 0, so 2 is the third one.
    EXPECT_STREQ(f->getArgument(2), "c");
    Any* length = NULL;
    // getField returns 0 for success, here too, and hands over a new value that the test deletes.
    ASSERT_EQ(f->getField(&p, &length, "length"), 0);
    EXPECT_EQ(length->getInt32(), 3);
    delete length;
}

}  // namespace

namespace {

TEST(Parser, TraceShowsTheTokenWindowAndTheTree) {
    // The switch is global to the process, so its old value is kept and put back for the tests
    // that follow.
    int saved = _debug_zem;
    _debug_zem = 1;
    CaptureFile out;
    {
        Parser p("t", "a + 1", NULL, 1, 1, false);
        // Has to be set before parse. The initial state is found in the captured text, so it is
        // written by parse and not by the constructor, which ran before this line.
        p.traceFile = &out;
        ASSERT_TRUE(p.parse());  // trace level 1: the tree is printed after parsing
    }
    _debug_zem = saved;
    // The spelling has to match what the parser prints, letter for letter.
    EXPECT_NE(out.text.find("Inital State: t1: "), std::string::npos);
    EXPECT_NE(out.text.find("State: t1: "), std::string::npos);
    EXPECT_NE(out.text.find(", t2: "), std::string::npos);
    EXPECT_NE(out.text.find("'+'"), std::string::npos);  // the operator token as printed
    EXPECT_NE(out.text.find("'+' additive (t:1:3)\n"), std::string::npos);
}

}  // namespace
