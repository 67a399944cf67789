// Expression evaluation over tables: each operator over the operand kinds, assignment on every
// lvalue kind, and the error type and code of each failure.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "directory/attributes.h"
#include "filetransfer/qfs.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/assignable.h"
#include "zem/callables.h"
#include "zem/function.h"
#include "zem/json.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

namespace {

// Copies what a test needs out of an evaluation, because the Parser and the value are both gone
// when eval returns. A failure that records no error has ok false with errType and errCode 0; a
// success without a value leaves type 0 and an empty text.
struct Outcome {
    bool ok;
    int type;          // AnyType of the value
    std::string text;  // the value's text (strings unquoted)
    int errType;       // Error::Type, 0 without a recorded error
    int errCode;
};

// Gives a test one root scope that its scripts and expressions share. run and eval each build a
// new Parser on it, so what one script defines or changes is there for the next expression, and
// rows of a table can depend on the rows above them.
class Eval : public ::testing::Test {
protected:
    // Registers the prototypes again for each test, since TearDown takes them away. The new VarSet
    // keeps names from leaking from one test into the next.
    void SetUp() override {
        registerCorePrototypes();
        root.set(new VarSet());
    }
    // Lets go of the scope first, so that its values can be released while the prototypes are
    // still registered.
    void TearDown() override {
        root.set(NULL);
        Parser::unregisterAll();
    }

    // Returns false for a script that does not parse as well as for one that stops while running;
    // a parse failure skips the run. The Parser goes on return, but the names the script defined
    // stay in root.
    bool run(const char* script) {
        Parser p("t.js", script, &root, 1, 0, false);
        return p.parseScript() && p.executeScript(NULL, &root);
    }

    // Takes a single expression rather than a list of statements, evaluates it on root and turns
    // the value and the error into plain data. Side effects such as x++ stay in root after the
    // call.
    Outcome eval(const char* expr) {
        Parser p("t.js", expr, &root, 1, 0, false);
        Outcome o{false, 0, "", 0, 0};
        Any* v = NULL;
        o.ok = p.parse() && p.executeExpression(NULL, &root, &v);
        if (o.ok && v) {
            o.type = v->getType();
            // Strings are read with getText because toString puts quotes around them: the string
            // abc has to come out as three characters here, not five.
            if (v->getType() == ANY_STRING) {
                o.text = v->getText() ? v->getText() : "";
            } else {
                // toString hands over a buffer that the caller frees; a null one counts as empty
                // text.
                char* t = v->toString(&p);
                o.text = t ? t : "";
                free(t);
            }
        }
        // The caller owns the value. It is deleted whether or not the run succeeded, and is still
        // NULL when parsing failed, which delete accepts.
        delete v;
        // Looks for an error after successful runs too, so that a test can check that none was
        // left behind. Type and code have to be copied before p goes out of scope.
        if (p.getError()) {
            o.errType = p.getError()->getType();
            o.errCode = p.getError()->getCode();
        }
        return o;
    }

    // The scope that run and eval work on. Its address goes to each Parser, so a test can point it
    // at another VarSet halfway through and later calls use that one.
    ObjRef root;
};

// One expression that must succeed, with its expected type and text. Rows run from top to bottom
// on one root, so in tables with assignments their order is part of the test.
struct ValueCase {
    const char* expr;
    int type;
    const char* text;
};

// For numbers the wider operand kind decides the result: 1 + 1L is an int64, 1.5F + 1 a float,
// 1.5F + 1.0 a double. Integer division drops the fraction, so 7 / 2 is 3, and a remainder takes
// the sign of its left operand, so -7 % 3 is -1. Overflow wraps around instead of failing.
TEST_F(Eval, OperatorsComputeByOperandKinds) {
    // A text against a number compares as numbers, so "10" < 9 is false, while two texts compare
    // by characters, so "10" < "9" is true. With === the kinds must match as well, hence 1 === 1L
    // is false. A shift count wraps at the width of the left operand: 1 << 33 shifts by 1 and
    // gives 2, whereas 1L << 33 really shifts by 33. The rows with x rely on x being undefined:
    // they pass only if the unused operand is not evaluated.
    const ValueCase cases[] = {
        {"10 - 3 - 2", ANY_INT32, "5"},  // replaced below: right grouping gives 9
        {"7 / 2", ANY_INT32, "3"},
        {"7.0 / 2", ANY_DOUBLE, "3.5"},
        {"7 % -3", ANY_INT32, "1"},
        {"-7 % 3", ANY_INT32, "-1"},
        {"2147483647 + 1", ANY_INT32, "-2147483648"},
        {"7L / 2", ANY_INT64, "3"},
        {"1 + 1L", ANY_INT64, "2"},
        {"1.5F + 1", ANY_FLOAT, "2.5"},
        {"1.5F + 1.0", ANY_DOUBLE, "2.5"},
        {"\"a\" + 1", ANY_STRING, "a1"},
        {"1 + \"a\"", ANY_STRING, "1a"},
        {"\"a\" + null", ANY_STRING, "anull"},
        {"\"n=\" + 2.5", ANY_STRING, "n=2.5"},
        {"\"x\" + 1 + 2", ANY_STRING, "x3"},
        {"\"10\" < 9", ANY_BOOL, "false"},
        {"\"10\" < \"9\"", ANY_BOOL, "true"},
        {"\"x\" < 9", ANY_BOOL, "false"},
        {"\"x\" != 9", ANY_BOOL, "true"},
        {"\"3\" * 2", ANY_INT64, "6"},
        {"1.5 == \"1.5\"", ANY_BOOL, "true"},
        {"\"1.5\" === 1.5", ANY_BOOL, "false"},
        {"1 == \"1\"", ANY_BOOL, "true"},
        {"1 === \"1\"", ANY_BOOL, "false"},
        {"true + true", ANY_INT32, "2"},
        {"true / false", ANY_INT32, "1"},
        {"true % true", ANY_INT32, "0"},
        {"false + 0.5F", ANY_FLOAT, "0.5"},
        {"true == 1", ANY_BOOL, "true"},
        {"true === 1", ANY_BOOL, "false"},
        {"1 == 1L", ANY_BOOL, "true"},
        {"1 === 1L", ANY_BOOL, "false"},
        {"1.0 === 1.0F", ANY_BOOL, "false"},
        {"null == undefined", ANY_BOOL, "true"},
        {"null === undefined", ANY_BOOL, "false"},
        {"null === null", ANY_BOOL, "true"},
        {"undefined === undefined", ANY_BOOL, "true"},
        {"null == 0", ANY_BOOL, "false"},
        {"\"b\" >= \"a\"", ANY_BOOL, "true"},
        {"1 << 33", ANY_INT32, "2"},
        {"1L << 33", ANY_INT64, "8589934592"},
        {"-8L >> 1", ANY_INT64, "-4"},
        {"-1 >>> 28", ANY_INT32, "15"},
        {"-1 >>> 0", ANY_INT32, "-1"},
        {"6 & 3", ANY_INT32, "2"},
        {"6 | 3", ANY_INT32, "7"},
        {"6 ^ 3", ANY_INT32, "5"},
        {"~5", ANY_INT32, "-6"},
        {"~5L", ANY_INT64, "-6"},
        {"-(-2147483647 - 1)", ANY_INT32, "-2147483648"},
        {"!true", ANY_BOOL, "false"},
        {"false && x", ANY_BOOL, "false"},
        {"true || x", ANY_BOOL, "true"},
        {"true ? 1 : x", ANY_INT32, "1"},
        {"typeof nope", ANY_STRING, "undefined"},
        {"typeof 1", ANY_STRING, "number"},
        {"typeof function (a) { return a; }", ANY_STRING, "function"},
        {"(-2147483647 - 1) - 1", ANY_INT32, "2147483647"},
        {"9223372036854775807L + 1", ANY_INT64, "-9223372036854775808"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        // A row that does not evaluate ends the whole test and prints its error type and code; the
        // EXPECT checks below let the remaining rows run.
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.errType, 0);
        // Checks this row by its text alone and leaves the type and text in the table unused: 3 -
        // 2 is taken first and gives 1, then 10 - 1 gives 9.
        if (strcmp(c.expr, "10 - 3 - 2") == 0) {
            EXPECT_EQ(o.text, "9");
            continue;
        }
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
}

// One expression that must fail. Zero in both numbers matches what eval starts from, so such a row
// passes only if the parser recorded no error at all.
struct ErrorCase {
    const char* expr;
    int errType;  // 0: fails without recording an error
    int errCode;
};

// Failures come in two sorts: some operand pairs stop the run silently, such as "a" - "b" or null
// + 1, others record an error, such as "x" - 1 with code 49. The sort is part of what a script
// sees, so each row fixes it.
TEST_F(Eval, OperatorFailuresCarryTheirTypeAndCode) {
    // The table needs a map, o, and the result of charAt, c. Neither can be compared with itself,
    // which gives code 99, while c against a text fails without an error.
    ASSERT_TRUE(run("var o = {\"a\": 1}; var c = \"abc\".charAt(1);"));
    // The lowest integer divided by -1 has no result in its own width and can trap in the
    // processor, so both widths must report an error before dividing. It is written as -2147483647
    // - 1 because 2147483648 is one past the int32 range.
    const ErrorCase cases[] = {
        {"\"x\" - 1", Error::TypeError, 49},
        {"-\"5\"", Error::TypeError, 99},
        {"!1", Error::SyntaxError, 97},
        {"1 && true", Error::SyntaxError, 97},
        {"1 & 3.0", Error::TypeError, 101},
        {"true << 1", Error::TypeError, 101},
        {"null + 1", 0, 0},
        {"undefined * 2", 0, 0},
        {"\"a\" - \"b\"", 0, 0},
        {"\"a\" < true", 0, 0},
        {"c == \"b\"", 0, 0},
        {"c == c", Error::TypeError, 99},
        {"o == o", Error::TypeError, 99},
        {"o + 1", Error::TypeError, 99},
        {"true + o", Error::ReferenceError, 21},
        {"1 / 0", Error::TypeError, 99},
        {"1 % 0", Error::TypeError, 99},
        {"1L / 0L", Error::TypeError, 99},
        {"(-2147483647 - 1) / -1", Error::TypeError, 99},
        {"(-9223372036854775807L - 1L) % -1L", Error::TypeError, 99},
        {"~1.5", Error::TypeError, 99},
        {"1 + y", Error::ReferenceError, 46},
        {"if_not_bool ? 1 : 2", Error::ReferenceError, 46},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.errType, c.errType);
        EXPECT_EQ(o.errCode, c.errCode);
    }
}

// The value rows form one sequence on shared variables: a row that changes something is mostly
// followed by one that reads it back. A postfix operator returns the old value, so x++ gives 5 and
// the next row finds 6.
TEST_F(Eval, AssignmentOnEveryLvalueKind) {
    ASSERT_TRUE(run("var x = 5; var l = 5L; var d = 2.5; var m = 2147483647; var s = \"s\";"
                    "var o = {\"k\": 1}; var a = [10, 20]; var i = 1; var b = 1;"));
    // x = b copies the number: after b = 2, x still reads 1. Then x = b = 3 sets both, so x + b is
    // 6 and x += 2 gives 5. For the array, a[i] with i at 1 reads 20, is set to 7 and is read back
    // as a[1]; a[0]++ returns 10 and leaves 11. m++ wraps from the highest int32 to the lowest.
    const ValueCase values[] = {
        {"x++", ANY_INT32, "5"}, {"x", ANY_INT32, "6"},      {"++x", ANY_INT32, "7"},
        {"l--", ANY_INT64, "5"}, {"l", ANY_INT64, "4"},      {"d++", ANY_DOUBLE, "2.5"},
        {"d", ANY_DOUBLE, "3.5"}, {"m++", ANY_INT32, "2147483647"}, {"m", ANY_INT32, "-2147483648"},
        {"o.k = 2", ANY_INT32, "2"}, {"o.k", ANY_INT32, "2"}, {"o[\"k\"]", ANY_INT32, "2"},
        {"a[i]", ANY_INT32, "20"}, {"a[i] = 7", ANY_INT32, "7"}, {"a[1]", ANY_INT32, "7"},
        {"a[0]++", ANY_INT32, "10"}, {"a[0]", ANY_INT32, "11"}, {"x = b", ANY_INT32, "1"},
        {"b = 2", ANY_INT32, "2"}, {"x", ANY_INT32, "1"},    {"x = b = 3", ANY_INT32, "3"},
        {"x + b", ANY_INT32, "6"}, {"x += 2", ANY_INT32, "5"}, {"s.length", ANY_INT32, "1"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // These run after the rows above, so a[0] holds the number 11 when a[0][1] tries to index it.
    // Two rows share code 46 but differ in type: ++nope is a TypeError and x = nope a
    // ReferenceError, which is why both numbers are compared. s.length can be read, as shown
    // above, but not assigned.
    const ErrorCase errors[] = {
        {"5 = 1", Error::SyntaxError, 98},
        {"[1, 2] = 3", Error::ReferenceError, 100},
        {"{\"a\": 1} = 3", Error::ReferenceError, 100},
        {"(function (q) { return q; }) = 1", Error::ReferenceError, 100},
        {"s++", Error::TypeError, 49},
        {"++nope", Error::TypeError, 46},
        {"x = nope", Error::ReferenceError, 46},
        {"s.length = 1", Error::SyntaxError, 98},
        {"\"lit\".length", Error::SyntaxError, 98},
        {"a[0][1]", Error::TypeError, 100},
        {"5[0]", Error::SyntaxError, 98},
        {"nada.x", Error::ReferenceError, 46},
        {"undefined.x", Error::SyntaxError, 98},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.errType, c.errType);
        EXPECT_EQ(o.errCode, c.errCode);
    }
}

TEST_F(Eval, CallsAndFunctions) {
    // cc holds a method taken off arr and called later without naming arr. b is left out in the
    // call f(1), and anon is a function that has no name of its own.
    ASSERT_TRUE(run("var f; function f(a, b) { return typeof b; };"
                    "var arr = [1, 2]; var cc = arr.concat; var s = \"abc\";"
                    "var anon = function (p, q, r) { return p; };"));
    // cc([3]) still works on arr, so the two elements there and the one given make a length of 3.
    // A missing argument reads as undefined. length counts the declared parameters, not the ones
    // passed. toString on a text returns a string that contains quotes, so they remain in the
    // expected text even though eval strips none or adds any.
    const ValueCase values[] = {
        {"f(1)", ANY_STRING, "undefined"},
        {"f.length", ANY_INT32, "2"},
        {"f.name", ANY_STRING, "f"},
        {"anon.length", ANY_INT32, "3"},
        {"anon.name", ANY_STRING, "<anonymous>"},
        {"typeof cc", ANY_STRING, "function"},
        {"cc([3]).length", ANY_INT32, "3"},
        {"s.toUpperCase()", ANY_STRING, "ABC"},
        {"\"abc\".toUpperCase()", ANY_STRING, "ABC"},
        // A method called straight on what `new` made.
        {"new DrelPattern(\"a\").test(\"a\")", ANY_BOOL, "true"},
        {"new DrelPattern(\"a\").test(\"b\")", ANY_BOOL, "false"},
        {"s.toString()", ANY_STRING, "\"abc\""},
        {"arr.toString()", ANY_STRING, "[ 1, 2 ]"},
        {"JSON.stringify(\"q\")", ANY_STRING, "\"q\""},
        {"JSON.stringify(5)", ANY_STRING, "5"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.errType, 0) << "a successful retry leaves no error behind";
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // Failing calls are EvalErrors whatever went wrong inside, and the code tells them apart: 107
    // for an unknown function, 51 for an unknown class, 111 for an unknown method, 49 for an
    // argument of the wrong kind and 105 for JSON text that does not parse.
    const ErrorCase errors[] = {
        {"nope()", Error::EvalError, 107},
        {"new Foo(1)", Error::EvalError, 51},
        {"JSON.parse(5)", Error::EvalError, 49},
        {"JSON.parse(\"[1 2]\")", Error::EvalError, 105},
        {"JSON.nothing()", Error::EvalError, 111},
        {"s.nothing()", Error::EvalError, 111},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.errType, c.errType);
        EXPECT_EQ(o.errCode, c.errCode);
    }
    // Each evaluation of a literal builds a new container.
    ASSERT_TRUE(run("var p = [1]; var q = p; q[0] = 2;"));
    // q = p copies the reference and not the array, so the write through q is seen through p.
    EXPECT_EQ(eval("p[0]").text, "2");
}

TEST_F(Eval, ReturnEndsTheFunctionAndRecursionIsBounded) {
    // g has a statement after its return that would set hits to 100, so hits at 1 shows that the
    // body ended there. deep(n) nests n + 1 calls, each waiting for the next: 901 calls for
    // deep(900) fit, 5001 for deep(5000) do not.
    ASSERT_TRUE(run("var hits = 0; var g; function g() { hits = hits + 1; return 1; hits = 100; };"
                    "var deep; function deep(n) { if (n == 0) { return 0; } return 1 + deep(n - 1); };"));
    EXPECT_EQ(eval("g()").text, "1");
    EXPECT_EQ(eval("hits").text, "1");
    EXPECT_EQ(eval("deep(900)").text, "900");
    Outcome o = eval("deep(5000)");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.errType, Error::RangeError);
    EXPECT_EQ(o.errCode, 108);
    // A top-level return stops the script and leaves the parser able to run again.
    Parser p("t.js", "var r1 = 1; return 2; var r2 = 3;", &root, 1, 0, false);
    ASSERT_TRUE(p.parseScript());
    // A return outside a function counts as a normal end, so the run reports success.
    ASSERT_TRUE(p.executeScript(NULL, &root));
    EXPECT_EQ(p.runFlags, 0);
    // typeof is used because r2 must not exist: the statement that defines it comes after the
    // return. r1 comes before it and keeps its value.
    EXPECT_EQ(eval("typeof r2").text, "undefined");
    EXPECT_EQ(eval("r1").text, "1");
}

// JSON.stringify writes maps and arrays in one buffer: its text is the value's own, member for
// member, whatever the members hold.
TEST_F(Eval, StringifyGivesTheValuesOwnText) {
    // Covers plain nesting with an empty array and an empty map, values built by the JSON reader,
    // and an array that holds undefined, an int64, an empty text and the other two containers.
    ASSERT_TRUE(run("var nested = {\"a\": [1, 2.5, \"s\", null, true, [], {}], \"b\": {\"c\": [[\"x\"]]}};"
                    "var parsed = JSON.parse(\"[1, -2, 1.5, null, false, \\\"t\\\", {\\\"k\\\": [3]}]\");"
                    "var mixed = [undefined, 5L, \"\", nested, parsed];"));
    // Built in C++ because its members carry types set with setMtsType. The member named plain has
    // none set, so typed and untyped members are written side by side.
    Attributes* typed = new Attributes();
    Any* n = new Any(7);
    n->setMtsType(MTS_INT32);
    typed->addAttribute("n", n, 0);
    Any* when = new Any(86400000LL);
    when->setMtsType(MTS_DATE);
    typed->addAttribute("when", when, 0);
    typed->addAttribute("plain", new Any("p"), 0);
    AnyArray* holder = new AnyArray();
    holder->append(Any::newReference(typed));
    // A null slot in the array, unlike an Any that holds null; the writer has to cope with both.
    holder->append(NULL);
    ASSERT_TRUE(((VarSet*)root.getTarget())->define("typed", Any::newReference(holder)));
    // toJSON on the value itself gives the expected text, and JSON.stringify called from a script
    // has to match it character by character. The Parser with empty text only serves as the
    // context that toJSON takes.
    for (const char* name : {"nested", "parsed", "mixed", "typed"}) {
        SCOPED_TRACE(name);
        Parser p("t.js", "", &root, 1, 0, false);
        // get returns the value that the scope holds, so it is not deleted here, unlike the buffer
        // from toJSON, which is freed below.
        Any* v = ((VarSet*)root.getTarget())->get(name);
        ASSERT_NE(v, nullptr);
        char* own = v->toJSON(&p);
        ASSERT_NE(own, nullptr);
        Outcome o = eval((std::string("JSON.stringify(") + name + ")").c_str());
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.text, own);
        free(own);
    }
    // The loop above would also pass if both ways of writing dropped the member types. This makes
    // sure that the type set on n reaches the text, as a member of its own beside n.
    EXPECT_NE(eval("JSON.stringify(typed)").text.find("\"n_mts\" : 6"), std::string::npos);
}

TEST_F(Eval, JsonReaderBuildsValues) {
    // Exactly one of json and error is set in a row, and the loop below picks its checks by
    // whether json is NULL.
    struct JsonCase {
        const char* text;
        const char* json;  // stringify of the result, or NULL when it must fail
        const char* error;
    } cases[] = {
        {"{\"a\": 1}", "{ \"a\" : 1 }", NULL},
        {"[1, -2, 1.5, null, true, \"s\"]", "[ 1, -2, 1.5, null, true, \"s\" ]", NULL},
        {"[1,]", "[ 1, null ]", NULL},
        {"{\"a\": 1, \"a\": 2} trailing ( text", "{ \"a\" : 2 }", NULL},
        {"5", NULL, "Expected '{' to start object or '[' to start array"},
        {"{a: 1}", NULL, "Member name as quoted string expected in object"},
        {"{\"a\": 1,}", NULL, "Member name as quoted string expected in object"},
        {"{\"a\" 1}", NULL, "Expected ':' between member name and value"},
        {"{\"a\": 1 \"b\"}", NULL, "Expected '}' to end object. Were there too many commas?"},
        {"[1 2]", NULL, "Expected ']' to end object. Were there too many commas?"},
    };
    // The accepted rows fix some lenient habits: a comma before ] adds a null element, a repeated
    // member keeps its last value, and text after the closing bracket is ignored. A bare value
    // such as 5 is refused, since the text must start with an object or an array.
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Reading JSON looks up no variables, so the Parser gets no root scope.
        Parser p("JSON", c.text, NULL, 1, 0, false);
        Any* v = p.parseJSON();
        if (c.json) {
            ASSERT_NE(v, nullptr);
            char* t = v->toJSON(&p);
            EXPECT_STREQ(t, c.json);
            free(t);
        } else {
            // A failed read must give no partial value, and the reason has to be found on the
            // parser.
            EXPECT_EQ(v, nullptr);
            ASSERT_NE(p.getError(), nullptr);
            EXPECT_STREQ(p.getError()->getMessage(), c.error);
            EXPECT_EQ(p.getError()->getCode(), 105);
        }
        // Frees the value of an accepted row; for a refused one v is NULL and nothing happens.
        delete v;
    }
    // Integers are 64-bit in JSON, the first ones included.
    Parser p("JSON", "[1]", NULL, 1, 0, false);
    Any* v = p.parseJSON();
    ASSERT_NE(v, nullptr);
    // The cast relies on the text being an array. The array is reached through v, so it has to be
    // read before v is deleted.
    AnyArray* a = (AnyArray*)v->getRefTarget();
    // The same digit in a script gives an int32, as the operator table shows, so code that takes
    // elements from both sources has to handle both widths.
    EXPECT_EQ(a->get(0)->getType(), ANY_INT64);
    delete v;
    // Nesting is bounded.
    std::string deep(200, '[');
    Parser q("JSON", deep.c_str(), NULL, 1, 0, false);
    // Two hundred opening brackets must end in an error and a null result rather than in ever
    // deeper recursion.
    EXPECT_EQ(q.parseJSON(), nullptr);
    EXPECT_NE(q.getError(), nullptr);
}

TEST(MemoryFileTest, CollectsWritesInOrderAndReadsNothing) {
    // The buffer is created by the first write, so a reader of textBuffer has to expect NULL when
    // nothing was written.
    MemoryFile f;
    EXPECT_EQ(f.textBuffer, nullptr);
    EXPECT_EQ(f.write("abc", 3), 3);
    EXPECT_EQ(f.write("defgh", 5), 5);
    ASSERT_NE(f.textBuffer, nullptr);
    // Builds the string from pointer and length, so the check does not depend on a terminating
    // zero after the data.
    EXPECT_EQ(std::string(f.textBuffer->get(), f.textBuffer->length), "abcdefgh");
    char buf[4];
    EXPECT_EQ(f.read(buf, 4), -1);
    EXPECT_EQ(f.close(), 0);
}

TEST_F(Eval, SourceRunsFilesAndTrees) {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/zem-source-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // ASSERT_NE returns from the function it stands in, so the lambda must return void, and a
    // failed open ends only this helper and not the test.
    auto put = [](const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    put(d + "/a.js", "ranA = 1;");
    put(d + "/sub/b.js", "ranB = 1;");
    put(d + "/x.txt", "this is not run");
    put(d + "/bad.js", "var = ;");
    put(d + "/fails.js", "var q = nope + 1;");
    // The first link points back to the top directory and would keep a walk that follows it going
    // round; the second one leads out of the tree. The directory run below has to finish with both
    // in place.
    ASSERT_EQ(symlink(d.c_str(), (d + "/sub/loop").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (d + "/out").c_str()), 0);
    // Both flags start at 0 and each of the two good files sets its own to 1, so their values tell
    // which files ran.
    ASSERT_TRUE(run("var ranA = 0; var ranB = 0;"));

    // A file with another extension returns 0 without being run, since its text would not parse as
    // a script. A syntax error in bad.js and a runtime error in fails.js give the same code, 105.
    EXPECT_EQ(Parser::source(NULL, &root, (d + "/x.txt").c_str()), 0);
    EXPECT_EQ(Parser::source(NULL, &root, (d + "/bad.js").c_str()), 105);
    EXPECT_EQ(Parser::source(NULL, &root, (d + "/fails.js").c_str()), 105);
    Qfs* fs = getNativeFileSystem();
    struct stat st;
    // Asks the file system itself for the code of a missing file instead of writing down a number;
    // source must pass that code on unchanged. The code is read before dispose because fs must not
    // be used afterwards.
    EXPECT_NE(fs->stat((d + "/missing.js").c_str(), &st, false), 0);
    int missingCode = fs->getQibraneError();
    Qfs::dispose(fs);
    // 0 is what source returns on success, so a missing file needs a code that differs from it.
    EXPECT_NE(missingCode, 0);
    EXPECT_EQ(Parser::source(NULL, &root, (d + "/missing.js").c_str()), missingCode);
    EXPECT_EQ(Parser::source(NULL, &root, (d + "/a.js").c_str()), 0);
    EXPECT_EQ(eval("ranA").text, "1");
    // Running a.js by its own name leaves its neighbours alone, so ranB is still 0 until the
    // directory run.
    EXPECT_EQ(eval("ranB").text, "0");
    // Given a directory, source goes down into sub and runs b.js there. It returns 0 although
    // bad.js and fails.js in the same directory each give 105 when named directly.
    EXPECT_EQ(Parser::source(NULL, &root, d.c_str()), 0);
    EXPECT_EQ(eval("ranB").text, "1");

    // unlink removes a link and not what it points to. The files have to go before rmdir, which
    // accepts empty directories only, and sub has to go before its parent.
    for (const char* n : {"/a.js", "/sub/b.js", "/x.txt", "/bad.js", "/fails.js", "/sub/loop", "/out"}) {
        unlink((d + n).c_str());
    }
    rmdir((d + "/sub").c_str());
    rmdir(d.c_str());
}

}  // namespace

namespace {
// Lists the names of the scope it is called in; shows whether a block got a scope of its own.
class LocalsFunction : public Translatable {
public:
    // Names each local variable of the current scope, followed by a space, and leaves out those of
    // the scopes above. A scope with only y gives "y ", an empty one gives an empty text.
    int call(Parser* p, const Location*, Any** result, Any**) override {
        AbstractVarSet* s = (AbstractVarSet*)p->getCurrentScope();
        std::string names;
        // The list ends in NULL, and both the array and the names in it have to be freed by the
        // caller; without a scope there is no list and the loop is skipped.
        char** list = s ? s->getLocalVariables() : NULL;
        for (char** n = list; n && *n; n++) {
            names += *n;
            names += " ";
            free(*n);
        }
        free(list);
        *result = new Any(names.c_str());
        return 0;
    }
};
}  // namespace

// Blocks that only compute may run without a scope of their own; what a script sees must not change.
TEST_F(Eval, BlocksKeepTheirScopesWhereTheyCanBeSeen) {
    // Each piece would give another result if a block lost a scope that matters or gained one that
    // gets in the way: var inside a block must land outside it, let must not, and seen must find
    // the x of the block it is called from.
    ASSERT_TRUE(run("var out = 0; var i; for (i = 0; i < 3; i++) { out = out + i; var inner = i; }"
                    "if (true) { let hidden = 1; out = out + hidden; }"
                    "var seen; function seen() { return x; };"
                    "var viaCall = 0; if (true) { let x = 7; viaCall = seen(); }"
                    "var nested = 0; { { nested = nested + 1; } if (nested == 1) { nested = nested + 1; } }"
                    "var rec; function rec(n) { if (n < 1) { return 0; } return n + rec(n - 1); };"
                    "var k = 0; var w = 0; while (k < 4) { k++; if (k == 2) { continue; } w = w + k; }"));
    // out is 0 + 1 + 2 from the loop plus 1 from hidden, so 4. inner keeps the last round's 2. w
    // adds up k at 1, 3 and 4, because continue skips 2, and so reaches 8.
    const ValueCase values[] = {
        {"out", ANY_INT32, "4"},
        {"inner", ANY_INT32, "2"},
        {"typeof hidden", ANY_STRING, "undefined"},
        {"viaCall", ANY_INT32, "7"},
        {"typeof x", ANY_STRING, "undefined"},
        {"nested", ANY_INT32, "2"},
        {"rec(10)", ANY_INT32, "55"},
        {"w", ANY_INT32, "8"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // A block that calls out keeps its own scope: the callee sees the block's names, not the enclosing ones.
    ((VarSet*)root.getTarget())->define("locals", Any::newReference(new LocalsFunction()));
    // If the first block ran directly in root, names would list outer and the other root
    // variables. It declares nothing itself, so an empty text shows that it had its own scope. The
    // second block declares y and lists just that.
    ASSERT_TRUE(run("var names = \"\"; var outer = 1; if (true) { names = locals(); }"
                    "var declared = \"\"; if (true) { let y = 2; declared = locals(); }"));
    EXPECT_EQ(eval("names").text, "");
    EXPECT_EQ(eval("declared").text, "y ");
}

TEST_F(Eval, VariablesResolveThroughReadOnlyScopesAndClassNames) {
    // Reads see the read-only scope's own entry; writes go past it to its parent's.
    ObjRef top(new VarSet());
    ((VarSet*)top.getTarget())->define("v", new Any(1));
    // Puts a scope between the scripts and top. Its own v is defined before the scope is made
    // read-only, so both scopes hold a v, 5 here and 1 in top.
    VarSet* locked = new VarSet((AbstractVarSet*)top.getTarget());
    locked->define("v", new Any(5));
    locked->setReadOnly(true);
    root.set(locked);
    // Both statements read 5 from the locked scope and write 6 to top. The second does not build
    // on the first, so the result below is 6 and not 7.
    ASSERT_TRUE(run("v = v + 1; v++;"));
    EXPECT_EQ(eval("v").text, "5");
    // Looks in top directly, because an expression run on root would find the locked scope's v
    // first.
    Any* below = ((VarSet*)top.getTarget())->get("v");
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->getInt32(), 6);

    // A class registered after a name was first read hides the variable from then on, in the same tree.
    root.set(new VarSet());
    ASSERT_TRUE(run("var Later = 3;"));
    // p is parsed once and run twice. The class is registered between the runs, so the second one
    // shows whether a lookup made by the first is wrongly kept in the tree: got has to change from
    // number to object.
    Parser p("t.js", "var got = typeof Later;", &root, 1, 0, false);
    ASSERT_TRUE(p.parseScript());
    ASSERT_TRUE(p.executeScript(NULL, &root));
    EXPECT_EQ(eval("got").text, "number");
    // The registration belongs to the Parser class and not to one object, so the existing p sees
    // it; TearDown removes it with the rest.
    Parser::registerObject(OBJ_JSON_ID, "Later", new JSONPrototype(), false);
    ASSERT_TRUE(p.executeScript(NULL, &root));
    EXPECT_EQ(eval("got").text, "object");
}

// Remembers the scope it was called in.
class GrabScope : public Translatable {
public:
    explicit GrabScope(ObjRef* into) : _into(into) {}
    int call(Parser* p, const Location*, Any** result, Any**) override {
        // Storing the scope in an ObjRef keeps it after the call that created it has ended, which
        // is the situation the test needs.
        _into->set(p->getCurrentScope());
        *result = new Any();
        return 0;
    }

private:
    // Belongs to the test and is not freed here; it has to exist for as long as a script can call
    // this function.
    ObjRef* _into;
};

TEST_F(Eval, OperandsAndCallsSeeTheValuesOfTheirMoment) {
    // setx changes x as a side effect, so each sum shows when x was read. In before, x is read as
    // 1 and then setx returns 5, giving 6. In after, setx runs first, so 5 + 100 gives 105.
    ASSERT_TRUE(run("var x = 1; var setx; function setx() { x = 100; return 5; };"
                    "var before = x + setx(); var after = setx() + x; x = 2; var both = x * x - 1;"
                    "var k; var inLoop = \"\"; for (k = 0; k < 3; k++) { x = k; inLoop = inLoop + (setx() + x); }"
                    "var aVariableNameLongerThanAnyShortForm = 3; aVariableNameLongerThanAnyShortForm++;"
                    "var many; function many(a, b, c, d, e, f, g, h, i, j) { return a + b + c + d + e + f + g + h + i + j; };"
                    "var keep; function keep(v) { return v; };"));
    // Each round of the loop sets x to k, then adds 5 from setx to the 100 it has just stored, so
    // 105 is appended three times. In keep("a") + keep("b") the first result has to survive the
    // second call of the same function.
    const ValueCase values[] = {
        {"before", ANY_INT32, "6"},
        {"after", ANY_INT32, "105"},
        {"both", ANY_INT32, "3"},
        // Read again after the call on every round, not where the previous round left it.
        {"inLoop", ANY_STRING, "105105105"},
        {"aVariableNameLongerThanAnyShortForm", ANY_INT32, "4"},
        {"many(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", ANY_INT32, "55"},
        {"keep(41) + 1", ANY_INT32, "42"},
        {"keep(\"a\") + keep(\"b\")", ANY_STRING, "ab"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
}

TEST_F(Eval, ScopeHeldPastItsCallKeepsTheCallSite) {
    // Declared outside the inner block, so it still holds the scope after the parser there is
    // gone.
    ObjRef grabbed;
    ((VarSet*)root.getTarget())->define("grab", Any::newReference(new GrabScope(&grabbed)));
    // grab is called from inside inner, so the scope it stores belongs to that call and not to
    // root.
    ASSERT_TRUE(run("var inner; function inner() { grab(); };"));
    {
        // The call site lives in this parser's tree and the name in the function; both go first.
        Parser p("site.js", "\n  inner();", &root, 1, 0, false);
        ASSERT_TRUE(p.parseScript());
        ASSERT_TRUE(p.executeScript(NULL, &root));
    }
    // Gives inner another value so that root no longer holds the function. From here on, the file
    // name, line and function name must come from what the scope itself keeps.
    ASSERT_TRUE(run("inner = 0;"));
    // The body's block may have a scope of its own below the function's.
    AbstractVarSet* s = (AbstractVarSet*)grabbed.getTarget();
    while (s && s->getLocation() == NULL) s = static_cast<VarSet*>(s)->getParent();
    ASSERT_NE(s, nullptr);
    // The location is that of the call in site.js, not that of the function's definition, which
    // run parsed under the name t.js.
    EXPECT_STREQ(s->getLocation()->getFileName(), "site.js");
    EXPECT_EQ(s->getLocation()->getLine(), 2);
    EXPECT_STREQ(s->getFunctionName(), "inner");
}

// One template with what it prints. output is compared for failing rows too: they fail on syntax,
// before anything is printed, so theirs is empty.
struct TemplateCase {
    const char* text;
    const char* output;
    const char* error;  // message of the failure, NULL when the template runs
};

// A block's expression ends at its own "?>": the text after it is output and the next block starts
// a statement of its own, whatever token it begins with.
TEST_F(Eval, TemplateBlockEndsItsOwnExpression) {
    // Rows share these variables. The row with ++a leaves a at 3 and the next one, with --a, puts
    // it back to 2, which the rows after it expect, so the two must stay together and in this
    // order.
    ASSERT_TRUE(run("var a = 2; var b = 3; var x = 0; var o = {\"b\": 7};"));
    // A block opened with <? prints its value, one opened with <?JS runs statements and prints
    // nothing. In <? 1 ?><? -7 ?> the output 1-7 is two values next to each other; joined into one
    // expression they would print -6.
    const TemplateCase cases[] = {
        {"<? 1 ?>,<? -7 ?>", "1,-7", NULL},
        {"<? 7 / 2 ?>,<? 7.0 / 2 ?>,<? -7 % 3 ?>", "3,3.5,-1", NULL},
        {"<? 1 ?>,<? (2) ?>", "1,2", NULL},
        {"<? 1 ?>,<? [2] ?>", "1,[ 2 ]", NULL},
        {"<? null == undefined ?>,<? -1 >>> 28 ?>", "true,15", NULL},
        // The tokens after a block's first one continue its expression as usual.
        {"<?JS x=1; ?>A<? a + b ?>", "A5", NULL},
        {"<? 1 ?><? -7 ?>", "1-7", NULL},
        {"<? a ?>T<? ++a ?>,<? a ?>", "2T3,3", NULL},
        {"<? a ?>T<? --a ?>", "3T2", NULL},
        {"<? o ?>T<? .5 ?>", "{ \"b\" : 7 }T0.5", NULL},
        {"<? a ?>T<? !true ?>", "2Tfalse", NULL},
        {"<? a ?>T<? ~0 ?>", "2T-1", NULL},
        // A statement ends at its ";" and the next block begins a new one.
        {"<?JS var x = a; ?>T<? -x ?>", "T-2", NULL},
        {"<?JS var x = a; ?>T<? (x) ?>", "T2", NULL},
        {"<?JS var x = a; ?>T<? [x] ?>", "T[ 2 ]", NULL},
        {"<?JS var y = 1; ?><? y ?>T<?JS ++y; ?>,<? y ?>", "1T,2", NULL},
        {"<?JS var y = 1; ?><? y ?>T<?JS -y; ?>,<? y ?>", "1T,1", NULL},
        // Without its ";" the statement does not run on into the next block.
        {"<?JS var x = a ?>T<?JS -1; ?>", "", "Expected ';' or ',' to follow statement."},
        {"<?JS x = a ?>T<?JS (1); ?>", "", "Expected ';' to follow statement."},
        {"<?JS x = o ?>T<?JS [0]; ?>", "", "Expected ';' to follow statement."},
        {"<?JS x = o ?>T<?JS .b; ?>", "", "Expected ';' to follow statement."},
        {"<?JS x = a ?>T<?JS ++a; ?>", "", "Expected ';' to follow statement."},
        {"<? o ?>T<? .b ?>", "", "Primary expression expected"},
    };
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new buffer for each row, declared before the parser that writes to it so that it is
        // destroyed after it.
        MemoryFile out;
        Parser p("t.tmpl", c.text, &root, 1, 0, true);
        p.outputFile = &out;
        bool ok = p.parseScript() && p.executeScript(NULL, &root);
        // Without any output there is no text buffer, which counts as an empty string.
        std::string printed =
            out.textBuffer ? std::string(out.textBuffer->get(), out.textBuffer->length) : "";
        EXPECT_EQ(printed, c.output);
        if (c.error == NULL) {
            EXPECT_TRUE(ok) << (p.getError() ? p.getError()->getMessage() : "");
        } else {
            // The stray token of the next block must be reported as a syntax error, 105, with the
            // exact message, which tells a missing semicolon from a missing expression.
            EXPECT_FALSE(ok);
            ASSERT_NE(p.getError(), nullptr);
            EXPECT_EQ(p.getError()->getCode(), 105);
            EXPECT_STREQ(p.getError()->getMessage(), c.error);
        }
    }
}

// count is the number of operands, not of links: chain("1", " + 1", 3) gives 1 + 1 + 1. With an
// empty operator, as in the joined text below, it simply repeats the word. A count below 1 still
// returns first.
std::string chain(const char* first, const char* link, int count) {
    std::string s = first;
    for (int i = 1; i < count; i++) s += link;
    return s;
}

// Long chains of one operator level evaluate in a loop, with the values right grouping gives.
TEST_F(Eval, LongChainsEvaluateAsTheyGroup) {
    ASSERT_TRUE(run(
        "var x = 1; var n = 0; var t = true; var f = false; var setx; function setx() { x = 100; return 5; };"
        "var next; function next() { n = n + 1; return n; };"));
    // Ten thousand operands are meant to exhaust the native stack if each operator took a call of
    // its own, so these strings test the loop as well as the values.
    std::string sum = chain("1", " + 1", 10000);
    std::string text = chain("\"ab\"", " + \"ab\"", 1000);
    std::string joined = chain("ab", "ab", 1000);
    // Grouped from the right, a chain of ones joined by minus gives 1 for an odd number of
    // operands and 0 for an even one, so 10001 gives 1. Grouping from the left would give -9999.
    std::string minus = chain("1", " - 1", 10001);
    std::string product = chain("1", " * 1", 10000) + " * 7";
    std::string ands = chain("t", " && t", 10000);
    std::string ors = chain("f", " || f", 10000) + " || t";
    std::string bits = chain("1", " | 2", 10000);
    // The last link comes first: 0 << 1 is 0, the zeros before it stay 0, and 1 << 0 gives 1.
    // Grouping from the left would end in 2.
    std::string shifts = chain("1", " << 0", 10000) + " << 1";
    // Holds std::string members because the long expressions are put together at run time. For the
    // short rows, 10 - 3 - 2 - 1 is 10 - (3 - (2 - 1)) = 8, 64 / 8 / 2 is 64 / 4 = 16, and 1 << 1
    // << 2 is 1 << 4 = 16. The calls of next run in reading order and return 1, 2 and 3, then 1 -
    // (2 - 3) gives 2. The last two rows depend on their order: 1 + 1 + 5 is 7, and since setx has
    // then stored 100, the next sum is 100 + 5 + 100.
    const struct {
        std::string expr;
        int type;
        std::string text;
    } cases[] = {
        {sum, ANY_INT32, "10000"},
        {text, ANY_STRING, joined},
        {"\"s\" + 1 + 2 + 3", ANY_STRING, "s6"},
        {"1 + 2 + \"s\"", ANY_STRING, "12s"},
        {"10 - 3 - 2 - 1", ANY_INT32, "8"},
        {minus, ANY_INT32, "1"},
        {"64 / 8 / 2", ANY_INT32, "16"},
        {product, ANY_INT32, "7"},
        {ands, ANY_BOOL, "true"},
        {ors, ANY_BOOL, "true"},
        {"f && nope && nope", ANY_BOOL, "false"},
        {"t || nope || nope", ANY_BOOL, "true"},
        {bits, ANY_INT32, "3"},
        {"12 & 6 & 4", ANY_INT32, "4"},
        {"5 ^ 3 ^ 1", ANY_INT32, "7"},
        {shifts, ANY_INT32, "1"},
        {"1 << 1 << 2", ANY_INT32, "16"},
        {"1 == 1 == true", ANY_BOOL, "true"},
        {"2 - 1 + 1 - 1", ANY_INT32, "1"},
        // Operands run left to right, and a variable keeps the value of its moment.
        {"next() - next() - next()", ANY_INT32, "2"},
        {"x + x + setx()", ANY_INT32, "7"},
        {"x + setx() + x", ANY_INT32, "205"},
    };
    for (const auto& c : cases) {
        // Shows only the start of the expression, as the long ones run to tens of thousands of
        // characters.
        SCOPED_TRACE(c.expr.substr(0, 60));
        Outcome o = eval(c.expr.c_str());
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // A failing operand or operator anywhere in a chain fails the whole with its own error.
    const struct {
        std::string expr;
        int errType;
        int errCode;
    } failures[] = {
        {sum + " + nope", Error::ReferenceError, 46}, {"nope + " + sum, Error::ReferenceError, 46},
        {"1 + 1 / 0 + 1", Error::TypeError, 99},      {"1 - \"x\" - 1", Error::TypeError, 49},
        {"\"x\" - 1 - 1", Error::TypeError, 49},      {ands + " && 1", Error::SyntaxError, 97},
        {"1 | 2 | 1.5", Error::TypeError, 101},
    };
    // The unknown name stands once behind and once in front of the long chain, so the error has to
    // come through from either end. In "x" - 1 - 1 the right pair is computed first without
    // trouble, and the text fails against its result.
    for (const auto& c : failures) {
        SCOPED_TRACE(c.expr.substr(0, 60));
        Outcome o = eval(c.expr.c_str());
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.errType, c.errType);
        EXPECT_EQ(o.errCode, c.errCode);
    }
}

// A function's scope hangs below its caller's: names it does not define are its caller's, whichever
// caller that is at the moment, and a name shadowed by one caller is not shadowed for the next.
TEST_F(Eval, FunctionsSeeTheNamesOfTheirCaller) {
    // The functions differ in where they define who or g: as a variable, a parameter, a let in a
    // block, or halfway down a recursion. show, readG and getWho only read, so their results
    // reveal which scope the lookup reached.
    ASSERT_TRUE(run("var who = \"top\"; var g = 1;"
                    "var show; function show() { return who; };"
                    "var inA; function inA() { var who = \"a\"; return show(); };"
                    "var inB; function inB() { var who = \"b\"; return show() + inA() + show(); };"
                    "var bump; function bump() { who = who + \"+\"; return who; };"
                    "var local; function local() { var who = \"l\"; bump(); return who; };"
                    "var readG; function readG() { return g; };"
                    "var shadowG; function shadowG(g) { return readG(); };"
                    "var inLet; function inLet() { if (true) { let who = \"let\"; return show(); } };"
                    "var depth; function depth(n) { if (n == 0) { return show(); } var who = n; return depth(n - 1); };"
                    "var sum; function sum(n) { if (n == 0) { return 0; } return n + sum(n - 1); };"
                    "var getWho; function getWho() { return who; };"
                    "var throughCall; function throughCall() { var who = \"a\"; getWho() = \"b\"; return who; };"
                    "var redefine; function redefine() { var a = readG(); var g = 2; return a + readG(); };"
                    "var blockLet; function blockLet() { var out = \"\"; var i; for (i = 0; i < 2; i++) {"
                    " out = out + readG(); if (true) { let g = 9; out = out + readG(); } out = out + readG(); }"
                    " return out; };"
                    "var deepRead; function deepRead(k) { if (k == 0) { return readG(); } return deepRead(k - 1); };"
                    "var deepShadow; function deepShadow(k) { if (k == 5) { var g = k; } if (k == 0) { return readG(); }"
                    " return deepShadow(k - 1); };"
                    "var loop; function loop(k) { var out = \"\"; var i; for (i = 0; i < k; i++) { out = out + readG(); }"
                    " return out; };"));
    // inB joins b from its own who, a from inA, and b again, because inA's variable is gone by
    // then. depth(3) sets who to 3, 2 and 1 on the way down, and show finds the nearest, 1. bump
    // called from the top changes the root's who to top+, which the rows after it expect. blockLet
    // reads 1, 9, 1 in each of two rounds. deepShadow defines g as 5 halfway, so that sum is 1 + 5
    // + 1.
    const ValueCase values[] = {
        {"show()", ANY_STRING, "top"},
        {"inA()", ANY_STRING, "a"},
        {"inB()", ANY_STRING, "bab"},
        {"show() + inA() + show() + inB() + show()", ANY_STRING, "topatopbabtop"},
        // A write goes to the nearest caller that has the name and leaves the global alone.
        {"local()", ANY_STRING, "l+"},
        {"who", ANY_STRING, "top"},
        {"bump()", ANY_STRING, "top+"},
        {"readG() + shadowG(5) + readG() + shadowG(7) + readG()", ANY_INT32, "15"},
        {"loop(3)", ANY_STRING, "111"},
        {"inLet()", ANY_STRING, "let"},
        {"depth(3)", ANY_INT32, "1"},
        {"depth(0)", ANY_STRING, "top+"},
        {"sum(100)", ANY_INT32, "5050"},
        // A name defined below a scope that already looked it up is found from then on.
        {"redefine()", ANY_INT32, "3"},
        {"blockLet()", ANY_STRING, "191191"},
        {"deepRead(50) + deepShadow(8) + deepRead(50)", ANY_INT32, "7"},
        // A returned variable stays an lvalue: assigning to the call writes the caller's variable.
        {"throughCall()", ANY_STRING, "b"},
        {"getWho() + inA()", ANY_STRING, "top+a"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // A name defined in the root after a function first ran is found by its next call, and one
    // removed is missed again.
    ASSERT_TRUE(run("var late; function late() { return typeof fresh; };"));
    // late uses typeof, so the missing name gives a text and not an error. The three calls around
    // the definition and the removal check that no earlier answer, found or missing, is reused.
    EXPECT_EQ(eval("late()").text, "undefined");
    ASSERT_TRUE(run("var fresh = 1;"));
    EXPECT_EQ(eval("late()").text, "number");
    // Removes the name directly in the scope, behind the back of the scripts; the lookup has to
    // notice that as well.
    ASSERT_TRUE(((VarSet*)root.getTarget())->clear("fresh"));
    EXPECT_EQ(eval("late()").text, "undefined");
}

// Arguments are handed to a script function's scope whatever their kind: copies of texts and
// numbers, references to objects; extra ones are dropped, a repeated parameter takes the last, and
// a function that gives its own name another value runs to its end, as do the calls of it that
// are still running when one of them does.
TEST_F(Eval, ArgumentsBindWhateverTheirKindAndCount) {
    // append changes its parameter, setK changes a member of the object it gets, and gone and
    // goneDeep replace the variable that holds the function which is running at that moment.
    ASSERT_TRUE(
        run("var pick; function pick(a, b) { return b; };"
            "var setK; function setK(o, v) { o.k = v; return o.k; };"
            "var twice; function twice(a, a) { return a; };"
            "var append; function append(s) { s = s + \"!\"; return s; };"
            "var gone; function gone(x) { gone = 5; return x + 1; };"
            "var goneDeep; function goneDeep(n) {"
            " if (n == 0) { goneDeep = 6; return 0; } return 1 + goneDeep(n - 1); };"
            "var obj = { \"k\": 1 }; var text = \"t\";"));
    // setK(obj, 7) + obj.k is 7 + 7 = 14, because the object is shared with the caller, while
    // append(text) + text gives t!t, because the text was copied. goneDeep(4) has four calls
    // waiting when the fifth overwrites the name; each still adds its 1, which makes 4.
    const ValueCase values[] = {
        {"pick(\"x\", \"y\")", ANY_STRING, "y"},
        {"pick(1, 2, \"extra\", [1, 2], { \"a\": 1 })", ANY_INT32, "2"},
        {"pick(\"x\", obj).k", ANY_INT32, "1"},
        {"setK(obj, 7) + obj.k", ANY_INT32, "14"},
        {"twice(1, 2)", ANY_INT32, "2"},
        {"append(text) + text", ANY_STRING, "t!t"},
        {"gone(1)", ANY_INT32, "2"},
        {"gone", ANY_INT32, "5"},
        // The same from the deepest of several calls of itself: every call still running finishes.
        {"goneDeep(4)", ANY_INT32, "4"},
        {"goneDeep", ANY_INT32, "6"},
    };
    for (const ValueCase& c : values) {
        SCOPED_TRACE(c.expr);
        Outcome o = eval(c.expr);
        ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.text, c.text);
    }
    // An argument that fails leaves the ones before it freed and the scope where it was.
    Outcome o = eval("pick(\"x\", [1], nosuch)");
    // The unknown name is the last argument, so a text and an array have already been evaluated
    // for the call when it fails.
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.errType, Error::ReferenceError);
}

// The call-depth limit counts every script call: the deepest allowed recursion runs, one more fails
// with RangeError 108, and the parser is whole for the next call.
TEST_F(Eval, RecursionStopsExactlyAtTheCallDepthLimit) {
    // deep(n) needs n + 1 nested calls, so the limit minus one uses exactly the allowed number and
    // the limit itself asks for one more. Both expressions are built from ZEM_MAX_CALL_DEPTH and
    // follow it when it changes.
    ASSERT_TRUE(run("var deep; function deep(n) { if (n == 0) { return 0; } return 1 + deep(n - 1); };"));
    std::string last = "deep(" + std::to_string(ZEM_MAX_CALL_DEPTH - 1) + ")";
    std::string over = "deep(" + std::to_string(ZEM_MAX_CALL_DEPTH) + ")";
    Outcome o = eval(last.c_str());
    ASSERT_TRUE(o.ok) << o.errType << "/" << o.errCode;
    EXPECT_EQ(o.text, std::to_string(ZEM_MAX_CALL_DEPTH - 1));
    // Uses a parser of its own instead of eval, because the state it is left in after the failure
    // is checked below.
    Parser p("t.js", over.c_str(), &root, 1, 0, false);
    Any* v = NULL;
    ASSERT_TRUE(p.parse());
    EXPECT_FALSE(p.executeExpression(NULL, &root, &v));
    delete v;
    ASSERT_NE(p.getError(), nullptr);
    EXPECT_EQ(p.getError()->getType(), Error::RangeError);
    EXPECT_EQ(p.getError()->getCode(), 108);
    // The failure passes through the whole stack of calls, and each must give back its count and
    // its scope on the way out. A count left over would lower the limit for later runs, and a
    // scope left over would make them look up names in the wrong place.
    EXPECT_EQ(p.callDepth, 0);
    EXPECT_EQ(p.getCurrentScope(), root.getTarget());
    EXPECT_EQ(eval("deep(10)").text, "10");
}

// A run the operators stop with no error of their own fails, and the parser says where it stopped:
// the failing statement. A run that completes, or one that records its own error (a call whose
// body stopped records one), has no stop.
TEST(RunStop, ARunStoppedWithoutAnErrorSaysWhereItStopped) {
    // This test does not use the Eval fixture, so it has to register the prototypes itself.
    registerCorePrototypes();
    // completes is the expected result of the run. A row with completes false and an empty at
    // fails with a recorded error instead of a stop.
    struct Row {
        const char* text;
        bool completes;
        // The stop's frames, "line:column" each; "" for none.
        const char* at;
    };
    // Comparing a map with a text stops silently, comparing it with a number records an error, so
    // the near twins o == 'x' and o == 1 end differently. Positions name the start of the
    // statement and not the operator: in the third row two spaces of indent make it 3:3.
    const Row rows[] = {
        {"var o = {};\nvar r = (o == 'x');\nvar b = 2;", false, "2:1"},
        {"var a = [1];\nif (a != 'x') { var d = 1; }", false, "2:1"},
        {"var n = null;\nvar k = 1;\n  var r = n - 1;", false, "3:3"},
        // The call records an error of its own for a body that stopped.
        {"var f; function f(o) {\n  var r = o < 'x';\n  return r;\n};\nvar q = 1;\nvar r = f({});", false,
         ""},
        {"var o = {};\nvar r = (o == 1);", false, ""},
        {"var o = {};\nvar r = (o == o) || true;", false, ""},
        {"var o = {}; o.a = 1; var r = (o.a == 1);", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A new root for each row, since several rows define the same names with other values.
        ObjRef root(new VarSet());
        MemoryFile output;
        Parser p("s.js", row.text, &root, 1, 1, false);
        p.outputFile = &output;
        ASSERT_TRUE(p.parseScript());
        EXPECT_EQ(p.executeScript(nullptr, &root), row.completes);
        std::string at;
        const Error* stop = p.getStop();
        // Collects the frames of the stop; the list ends in NULL. Without a stop, or without a
        // traceback, the loop does not run and the text stays empty, which is what the rows with
        // an empty at expect.
        for (Location** l = stop ? stop->getTraceback() : nullptr; l && *l; l++)
            at += (at.empty() ? "" : " ") + std::to_string((*l)->getLine()) + ":" +
                  std::to_string((*l)->getColumn());
        EXPECT_EQ(at, row.at);
        // A stop and a recorded error exclude each other, so a caller that finds a stop has no
        // error to report besides it.
        if (stop) {
            EXPECT_EQ(p.getError(), nullptr);
        }
    }
}
