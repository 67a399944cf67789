// The built-ins of scripts started from Java: the root scope, console, Math, eval, isset, Date, X and
// string expansion, run through real scripts in a root scope of buildRootVarSet.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "java/scriptdate.h"
#include "java/scriptroot.h"
#include "java/scriptx.h"
#include "java/tests/jvm_env.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

std::string taken(MemoryFile& f) {
    if (f.textBuffer == NULL) return "";
    const char* t = f.textBuffer->get();
    return t ? t : "";
}

// An object with no text of its own.
class Mute : public Translatable {
public:
    char* toString(Parser*) override { return NULL; }
};

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        _had = old != NULL;
        if (_had) _old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (_had) {
            setenv("TZ", _old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Tells an unset TZ from an empty one: the C library takes an empty TZ as UTC, so an unset one
    // has to be removed again, not set to an empty text.
    bool _had;
    std::string _old;
};

// One root scope serves a whole test: what one run() declares, later run() and print() calls in
// the same test can see. The date test relies on this with d, the findIn test with its functions.
// SetUp replaces the scope, so its variables do not pass to the next test.
class ScriptBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        root.reset(Parser::buildRootVarSet());
        Date::setDebugTime(-1, -1);
    }
    void TearDown() override { Date::setDebugTime(-1, -1); }

    struct Run {
        bool ok;
        std::string output;
        std::string trace;
        int code;
        int errType;
    };
    // The parser only points to out and trace, which are declared first and so outlive it.
    // Execution is skipped when parsing fails. Texts and codes are copied into the Run before the
    // parser goes, and code and errType are 0 when there is no error.
    Run run(const char* script) {
        MemoryFile out, trace;
        Parser p("t.js", script, root.get(), 1, 0, false);
        p.outputFile = &out;
        p.traceFile = &trace;
        p.traceLevel = 5;
        bool ok = p.parseScript() && p.executeScript(NULL, root.get());
        const Error* e = p.getError();
        if (getenv("QIB_TEST_VERBOSE") && e) {
            char* t = const_cast<Error*>(e)->toString(NULL);
            fprintf(stderr, "%s: %s\n", script, t);
            free(t);
        }
        return Run{ok, taken(out), taken(trace), e ? e->getCode() : 0, e ? (int)e->getType() : 0};
    }
    // The printed value of one expression.
    std::string print(const std::string& expr) {
        Run r = run(("console.print(" + expr + ");").c_str());
        EXPECT_TRUE(r.ok) << expr << " failed with " << r.code;
        return r.output;
    }
    AbstractVarSet* scope() { return (AbstractVarSet*)root->getTarget(); }

    std::unique_ptr<ObjRef> root;
};

}  // namespace

TEST_F(ScriptBuiltins, RootScopeHoldsTheGlobalsAndTheBuiltInClasses) {
    EXPECT_EQ(print("typeof console"), "object");
    EXPECT_EQ(print("Infinity > 1e308"), "true");
    EXPECT_EQ(print("NaN == NaN"), "false");
    EXPECT_EQ(print("typeof undefined"), "undefined");
    EXPECT_EQ(print("isDefined(console)"), "true");
    const char* names[] = {"Math",        "Date",          "X",   "Console", "JSON", "String", "Array",
                           "DrelPattern", "AuditLogEntry", "Any", "AnyArray"};
    for (const char* n : names) {
        // The caller owns the returned Any. Deleting is harmless when a name is missing, as the
        // pointer is then null.
        Any* proto = Parser::findPrototypeByName(n);
        EXPECT_NE(proto, nullptr) << n;
        delete proto;
    }
    // A second root scope is fresh and registers nothing twice.
    std::unique_ptr<ObjRef> other(Parser::buildRootVarSet());
    Any* c1 = scope()->get("console");
    Any* c2 = ((AbstractVarSet*)other->getTarget())->get("console");
    ASSERT_TRUE(c1 && c2);
    EXPECT_NE(c1->getRefTarget(), c2->getRefTarget());
}

TEST_F(ScriptBuiltins, ConsoleWritesToTheParsersOutput) {
    EXPECT_EQ(run("console.print('a'); console.echo(1); console.println('b');").output, "a1b\n");
    scope()->define("mute", Any::newReference(new Mute()));
    EXPECT_EQ(run("console.println(mute);").output, "(null)\n");
    EXPECT_EQ(print("console.identity('same')"), "same");
    EXPECT_EQ(print("typeof console.identity()"), "undefined");
    qibtest::LogCapture log;
    EXPECT_TRUE(run("console.log('to the log');").ok);
    EXPECT_NE(log.text().find("to the log"), std::string::npos);
    // Code 24 stands for a missing or wrongly typed argument here, 111 for a method name the
    // object does not have.
    struct {
        const char* script;
        int code;
    } failures[] = {
        {"console.log(1);", 24},    {"console.log();", 24},       {"console.print();", 24},
        {"console.println();", 24}, {"console.nothing(1);", 111},
    };
    for (const auto& f : failures) EXPECT_EQ(run(f.script).code, f.code) << f.script;
    // Without an output nothing is written and nothing fails.
    Parser p("t.js", "console.println('lost');", root.get(), 1, 0, false);
    EXPECT_TRUE(p.parseScript() && p.executeScript(NULL, root.get()));
}

TEST_F(ScriptBuiltins, MathReadsEveryArgumentAsADouble) {
    // Texts typed as doubles convert; plain texts do not.
    const uint32_t typedDouble = ((uint32_t)MTS_DOUBLE << 16) | ANY_STRING;
    JSMathPrototype math;
    // minus and seven are strings whose type word carries MTS_DOUBLE in the upper 16 bits, which
    // is what lets them be read as numbers; plain has no such tag. The argument arrays below end
    // with NULL, since no count is passed.
    Any minus("-2.5", typedDouble), seven("7", typedDouble), plain("x"), nine(9), one(1);
    Any* absArgs[] = {&minus, NULL};
    Any* maxArgs[] = {&one, &seven, &plain, &nine, NULL};
    Any* plainArgs[] = {&plain, NULL};
    Any* out = NULL;
    ASSERT_EQ(math.callMemberFn(NULL, &out, &math, "abs", absArgs), 0);
    EXPECT_EQ(out->getType(), ANY_DOUBLE);
    EXPECT_EQ(out->getDouble(), 2.5);
    delete out;
    ASSERT_EQ(math.callMemberFn(NULL, &out, &math, "max", maxArgs), 0);
    // Reading stops at the first argument that does not convert: 1 and 7 are compared, x ends the
    // list, and the 9 behind it does not count.
    EXPECT_EQ(out->getDouble(), 7);
    delete out;
    out = NULL;
    EXPECT_EQ(math.callMemberFn(NULL, &out, &math, "abs", plainArgs), 24);
    EXPECT_EQ(out, nullptr);

    // round takes halves away from zero, so -2.5 gives -3 where standard JavaScript gives -2.
    // floor goes down, from -1.5 to -2. max ignores the 9 behind the text here too.
    struct {
        const char* expr;
        double want;
    } cases[] = {
        {"Math.abs(-2.5)", 2.5},
        {"Math.max(1, 7, 'x', 9)", 7},
        {"Math.min(4, 2, 8)", 2},
        {"Math.round(-2.5)", -3},
        {"Math.round(2.5)", 3},
        {"Math.floor(-1.5)", -2},
        {"Math.ceil(1.2)", 2},
        {"Math.pow(2, 10)", 1024},
        {"Math.atan2(1, 1) * 4", M_PI},
        {"Math.sqrt(16)", 4},
        {"Math.PI", M_PI},
        {"Math.E", M_E},
        {"Math.SQRT1_2", M_SQRT1_2},
        {"Math.LOG10E", M_LOG10E},
    };
    for (const auto& c : cases) {
        std::string s = print(c.expr);
        EXPECT_NEAR(strtod(s.c_str(), NULL), c.want, 1e-5) << c.expr << " gave " << s;
    }
    // Variables reach the built-ins by their values.
    EXPECT_EQ(
        run("var minusThree = -3; var lines = 'v1.2'; var when = '1970-01-02Z';"
            "console.println(Math.abs(minusThree)); console.println(X.versionNumber(lines));"
            "console.println(Date.parse(when).toJSON()); console.println(X.range(minusThree, -2).length);")
            .output,
        "3.0\n102\n1970-01-02T00:00:00.000Z\n2\n");
    double r = strtod(print("Math.random(0)").c_str(), NULL);
    EXPECT_TRUE(r >= 0 && r <= 1);
    struct {
        const char* script;
        int code;
    } failures[] = {
        {"Math.sqrt();", 24},   {"Math.abs('x');", 24}, {"Math.pow(2);", 24},
        {"Math.random();", 24}, {"Math.cube(2);", 111},
    };
    for (const auto& f : failures) EXPECT_EQ(run(f.script).code, f.code) << f.script;
    EXPECT_EQ(print("typeof new Math()"), "object");
    EXPECT_EQ(run("var m = new Math(); m.x = 1;").code, 21);
}

TEST_F(ScriptBuiltins, EvalRunsInTheCallersScope) {
    // A variable declared inside eval stays in the scope the caller continues with, so the product
    // 42 is readable after the call.
    EXPECT_EQ(run("eval('var fromEval = 6 * 7;'); console.print(fromEval);").output, "42");
    EXPECT_EQ(print("typeof eval('1;')"), "undefined");
    // An error inside the evaluated text ends the outer script as well, with its own code and
    // type: the print after it does not run, so the output is empty.
    Run bad = run("eval('var = ;'); console.print('not reached');");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.code, 105);
    EXPECT_EQ(bad.errType, (int)Error::SyntaxError);
    EXPECT_EQ(bad.output, "");
    Run thrown = run("eval('nothingHere + 1;');");
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.code, 46);
    EXPECT_EQ(run("eval();").code, 24);
}

TEST_F(ScriptBuiltins, IssetIsFalseForUndeclaredAndUndefined) {
    // print writes its first argument only, so the first line gives just one false. The second
    // joins all four answers, where isset(1, undefined) shows that one undefined argument is
    // enough for false. Together that is false followed by false,false,true,true.
    Run r =
        run("var a = 1; console.print(isset(x), isset(1, undefined), isset(a), isDefined(a, 2)); "
            "console.print(isset(x) + ',' + isset(1, undefined) + ',' + isset(a) + ',' + isDefined(a, 2));");
    EXPECT_TRUE(r.ok) << r.code;
    EXPECT_EQ(r.output, "falsefalse,false,true,true");
}

// ---------------------------------------------------------------- Date

TEST_F(ScriptBuiltins, DateParsesIso8601) {
    // Seconds are UTC and the offset is in minutes east of it. 10:20:30 at +01:00 is 09:20:30 UTC,
    // so 1425168000 + 33630 = 1425201630 with offset 60. For -0330 the 12600 seconds are added
    // instead, and the offset is -(3 * 60 + 30) = -210.
    struct {
        const char* text;
        long long seconds;
        int msecs;
        int offset;
    } cases[] = {
        {"2015-03-01T10:20:30.123+01:00", 1425201630, 123, 60}, {"20150301T1020Z", 1425205200, 0, 0},
        {"2015-03-01T10:20-0330", 1425205200 + 12600, 0, -210}, {"2015-03-01Z", 1425168000, 0, 0},
        {"2015-03-011Z", 1425168000 + 10 * 86400, 0, 0},  // a third day digit: day 11
    };
    for (const auto& c : cases) {
        Any* out = NULL;
        ASSERT_EQ(DatePrototype::complexParse(NULL, c.text, &out), 0) << c.text;
        Date* d = dynamic_cast<Date*>(out->getRefTarget());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->getSeconds(), c.seconds) << c.text;
        EXPECT_EQ(d->getMilliseconds(), c.msecs) << c.text;
        EXPECT_EQ(d->getOffset(), c.offset) << c.text;
        EXPECT_STREQ(d->getZone(), "GMT");
        delete out;
    }
    // The rejected forms are a week date, an hour without minutes, a fraction of two digits
    // instead of three, a stray character after the day, a two-digit year, and an empty text.
    const char* bad[] = {"2015-W10",    "2015-03-01T10", "2015-03-01T10:20:30.12Z",
                         "2015-03-01x", "15-03-01",      ""};
    for (const char* b : bad) {
        std::string script = std::string("Date.parse('") + b + "');";
        Run r = run(script.c_str());
        EXPECT_EQ(r.code, 24) << b;
        EXPECT_NE(r.trace.find("Error parsing date at '"), std::string::npos) << b;
        EXPECT_NE(r.trace.find(std::string("' in '") + b + "'"), std::string::npos) << r.trace;
    }
    EXPECT_EQ(run("Date.parse();").code, 48);
    EXPECT_EQ(run("Date.parse(1);").code, 24);
}

TEST_F(ScriptBuiltins, DateWithoutZoneTakesTheOffsetOfThatDay) {
    // POSIX zone texts count west as positive, so CET-1 is one hour ahead of UTC. Summer time runs
    // from the last Sunday of March to the last Sunday of October.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    Date::setDebugTime(1418464800, 0);  // a winter day: today's offset would be 60
    Any* out = NULL;
    ASSERT_EQ(DatePrototype::complexParse(NULL, "2015-07-01T12:00", &out), 0);
    Date* d = dynamic_cast<Date*>(out->getRefTarget());
    EXPECT_EQ(d->getOffset(), 120);
    // 1435752000 is noon UTC on that day; noon at +0200 comes 7200 seconds earlier.
    EXPECT_EQ(d->getSeconds(), 1435752000 - 7200);
    delete out;
    // Across the spring change: the day before and the day after differ by 23 hours.
    Date::setDebugTime(1427536800, 0);  // 2015-03-28 10:00 UTC
    Run r = run("var a = Date.tomorrow(); var b = Date.today(); console.print(a.toString());");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.output, "Sun Mar 29 2015 00:00:00 GMT+0100 (CET)");
    // setDate has to work out the offset again for the new day: midnight of the 30th is at +0200,
    // and keeping the +0100 of the 29th would give another moment.
    Run later = run("var t = Date.tomorrow(); t.setDate(30); console.print(t.toString());");
    EXPECT_EQ(later.output, "Mon Mar 30 2015 00:00:00 GMT+0200 (CEST)");
}

TEST_F(ScriptBuiltins, DateTextForms) {
    // NST3:30 lies three and a half hours west of UTC, so time 0 is 20:30 on December 31, 1969, a
    // Wednesday, which getDay gives as 3, counting from Sunday as 0.
    ZoneGuard zone("NST3:30");
    Date::setDebugTime(0, 5);
    ASSERT_TRUE(run("var d = new Date();").ok);
    EXPECT_EQ(print("d.toJSON()"), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(print("Date.now().toUTCString()"), "Thu Jan 01 1970 00:00:00 GMT");
    EXPECT_EQ(print("Date.now().toGMTString()"), "Thu Jan 01 1970 00:00:00 GMT");
    // A negative half-hour offset prints its absolute hours and minutes after the sign.
    EXPECT_EQ(print("d"), "Wed Dec 31 1969 20:30:00 GMT-0330 (NST)");
    EXPECT_EQ(print("d.toLocaleTimeString()"), "08:30:00 PM");
    EXPECT_EQ(print("d.format('%Y/%m/%d %H')"), "1969/12/31 20");
    EXPECT_EQ(print("d.getDate()"), "31");
    EXPECT_EQ(print("d.getDay()"), "3");
    Date d;
    // Negative times round down: -500 ms becomes -1 second plus 500 ms, so the millisecond part
    // stays positive and toJSON can print it as 23:59:59.500.
    d.setTime(-500);
    EXPECT_EQ(d.getSeconds(), -1);
    EXPECT_EQ(d.getMilliseconds(), 500);
    char* json = d.toJSON(NULL);
    EXPECT_STREQ(json, "1969-12-31T23:59:59.500Z");
    free(json);
    // A missing argument gives 48 here; a wrong type gives 24 in setTime and setDate but 49 in
    // format. The constructor refuses an argument with 21.
    struct {
        const char* script;
        int code;
    } failures[] = {
        {"new Date(1);", 21},    {"d.setTime();", 48}, {"d.setTime('1');", 24}, {"d.setDate();", 48},
        {"d.setDate('x');", 24}, {"d.format();", 48},  {"d.format(1);", 49},    {"d.nothing();", 111},
    };
    for (const auto& f : failures) EXPECT_EQ(run(f.script).code, f.code) << f.script;
}

TEST_F(ScriptBuiltins, DateDebugTimeAndMonthEnds) {
    ZoneGuard zone("UTC0");
    Date::setDebugTime(1425081600 + 3600 * 13 + 7, 250);  // 2015-02-28 13:00:07.250
    Date now;
    EXPECT_EQ(now.getSeconds(), 1425081600 + 3600 * 13 + 7);
    EXPECT_EQ(now.getMilliseconds(), 250);
    EXPECT_EQ(print("Date.now().toJSON()"), "2015-02-28T13:00:07.250Z");
    EXPECT_EQ(print("Date.tomorrow().toJSON()"), "2015-03-01T00:00:00.000Z");
    EXPECT_EQ(print("Date.today().toJSON()"), "2015-02-28T00:00:00.000Z");
    EXPECT_EQ(print("Date.yesterday().toJSON()"), "2015-02-27T00:00:00.000Z");
    bool equal = false;
    Date other;
    EXPECT_EQ(now.isEqual(NULL, &equal, &other), 0);
    EXPECT_TRUE(equal);
    other.setTime(other.getTime() + 1);
    now.isEqual(NULL, &equal, &other);
    EXPECT_FALSE(equal);
    Translatable* t = NULL;
    EXPECT_EQ(DateXlator(NULL, &t, 0), -1);
}

// ---------------------------------------------------------------- X and StringExpand

TEST_F(ScriptBuiltins, XVersionNumbersAndRanges) {
    // Each part after the first has two digits of room: 1.7.1 is 1 * 10000 + 7 * 100 + 1 = 10701,
    // and 10.2 is 10 * 100 + 2 = 1002. A leading v is skipped, trunk gives 999999, and 3.1-beta2
    // comes out as 3 * 100 + 12, the digits of its second part joined.
    struct {
        const char* text;
        int want;
    } versions[] = {{"1.7.1", 10701}, {"10.2", 1002}, {"v2.0", 200},     {"trunk", 999999},
                    {"none", 0},      {"", 0},        {"3.1-beta2", 312}};
    for (const auto& v : versions) EXPECT_EQ(XPrototype::versionNumber(v.text), v.want) << v.text;
    EXPECT_EQ(print("X.versionNumber('1.7.1')"), "10701");
    EXPECT_EQ(print("JSON.stringify(X.range(3, 1))"), "[  ]");
    // Both ends belong to the range; a start above the end, as in range(3, 1), gives an empty list
    // and no error.
    EXPECT_EQ(print("JSON.stringify(X.range(-1, 2))"), "[ -1, 0, 1, 2 ]");
    EXPECT_EQ(print("JSON.stringify(X.filterList(['ab', 'b', 'abb', 3], new DrelPattern('ab+')))"),
              "[ \"ab\", \"abb\" ]");
    // 48 means too few arguments and 49 a wrong type. X.range(0, 1048576) fails with 24 because
    // both ends count, making 1048577 entries; the last check of this test shows that 1048576
    // entries still pass.
    struct {
        const char* script;
        int code;
    } failures[] = {
        {"X.versionNumber();", 48},
        {"X.versionNumber(1);", 49},
        {"X.range(1);", 48},
        {"X.range('a', 2);", 49},
        {"X.range(0, 1048576);", 24},
        {"X.filterList([]);", 48},
        {"X.filterList([], 'ab');", 49},
        {"X.filterList('ab', new DrelPattern('a'));", 49},
        {"X.findIn({}, 1);", 48},
        {"X.findIn({}, 1, 2);", 49},
        {"X.nothing();", 111},
        {"var x = new X(); x.a = 1;", 21},
    };
    for (const auto& f : failures) EXPECT_EQ(run(f.script).code, f.code) << f.script;
    EXPECT_EQ(print("X.range(0, 1048575).length"), "1048576");
}

TEST_F(ScriptBuiltins, XFindInWalksTheListWithTheTestFunction) {
    // findIn calls the list function with its first argument and then tries the entries of that
    // list with the test function until one is accepted. These functions stay in the root scope
    // for the calls below.
    const char* setup =
        "var a = {'hosts': [{'n': 'one'}, {'n': 'two'}, {'n': 'three'}]};"
        "var dflt = {'n': 'default'};"
        "var list = function(x) { return x.hosts; };"
        "var none = function(x) { };"
        "var isTwo = function(h) { return h.n == 'two'; };"
        "var never = function(h) { return false; };";
    ASSERT_TRUE(run(setup).ok);
    EXPECT_EQ(print("X.findIn(a, list, isTwo).n"), "two");
    EXPECT_EQ(print("X.findIn(a, list, never, dflt).n"), "default");
    EXPECT_EQ(print("typeof X.findIn(a, list, never)"), "undefined");
    // A list function that returns nothing leads to the default, just as a list without a hit
    // does, while the value 1, which is no list, fails with 49.
    EXPECT_EQ(print("X.findIn(a, none, isTwo, dflt).n"), "default");
    EXPECT_EQ(run("var notList = function(x) { return 1; }; X.findIn(a, notList, isTwo);").code, 49);
}

// The test function runs script code, which may change the list it walks (or, in a Java method, let
// another thread change it): the entry it said yes to is what comes back, never a freed one.
TEST_F(ScriptBuiltins, XFindInAnswersTheEntryTestedWhenTheTestReplacesIt) {
    // swaps accepts the second entry but first overwrites both places in the array, so the list no
    // longer holds that entry when findIn returns it.
    ASSERT_TRUE(run("var a = {'hosts': [{'n': 'one'}, {'n': 'two'}]};"
                    "var list = function(x) { return x.hosts; };"
                    "var swaps = function(h) { if (h.n != 'two') { return false; } a.hosts[0] = {'n': 'new'};"
                    " a.hosts[1] = 5; return true; };")
                    .ok);
    EXPECT_EQ(print("X.findIn(a, list, swaps).n"), "two");
    EXPECT_EQ(print("a.hosts[0].n"), "new");
}

TEST_F(ScriptBuiltins, StringExpandEvaluatesEmbeddedExpressions) {
    ASSERT_TRUE(run("var name = 'world'; var nothing = undefined;").ok);
    // alt switches the opening mark from one question mark to two, and the single form is then
    // plain text. A closing mark inside a quoted string does not end the expression. After an
    // error the result keeps the text in front of the expression, with 106 for a missing end, 46
    // for an undeclared name and 105 for a syntax error.
    struct {
        const char* input;
        bool alt;
        bool ok;
        const char* want;
        int code;
    } cases[] = {
        {"a<?1+1?>b", false, true, "a2b", 0},         {"hello <?name?>!", false, true, "hello world!", 0},
        {"<?nothing?>", false, true, "undefined", 0}, {"<?console.log('x')?>", false, true, "null", 0},
        {"a<?1+1", false, false, "a", 106},           {"x<??y?>z", false, true, "x<??y?>z", 0},
        {"x<??1+2?>z", true, true, "x3z", 0},         {"x<?y?>z", true, true, "x<?y?>z", 0},
        {"<?'a\\\\?>b'?>", false, true, "a\\?>b", 0}, {"1\n<?nowhere?>", false, false, "1\n", 46},
        {"<?1 +?>", false, false, "", 105},
    };
    for (const auto& c : cases) {
        StringExpand se("tmpl", c.input);
        bool ok = se.expand(NULL, root.get(), false, c.alt);
        EXPECT_EQ(ok, c.ok) << c.input;
        // There is a result even when expand fails, and the caller deletes it.
        Any* r = se.getResult();
        EXPECT_STREQ(r->getText(), c.want) << c.input;
        delete r;
        EXPECT_EQ(se.getError() ? se.getError()->getCode() : 0, c.code) << c.input;
    }
    // Lines and columns count from 0: the error is on the second line, whose five characters fill
    // columns 0 to 4, so the end of the input is at column 5.
    StringExpand open("tmpl", "ab\ncd<?1");
    EXPECT_FALSE(open.expand(NULL, root.get(), false, false));
    ASSERT_NE(open.getError(), nullptr);
    EXPECT_STREQ(open.getError()->getMessage(), "Error: EOF reached before ?>");
    Location* at = open.getError()->getTraceback()[0];
    EXPECT_STREQ(at->getFileName(), "tmpl");
    EXPECT_EQ(at->getLine(), 1);
    EXPECT_EQ(at->getColumn(), 5);
    // Parse only: nothing runs.
    StringExpand parseOnly("tmpl", "<?console.print('ran')?>");
    MemoryFile out;
    parseOnly.outputFile = &out;
    EXPECT_TRUE(parseOnly.expand(NULL, root.get(), true, false));
    EXPECT_EQ(run("").output, "");
}
