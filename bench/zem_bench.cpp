// Script evaluation speed: representative zem programs timed in-process, each next to the same
// program in JavaScript run by duktape's duk when it is installed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "zem/any.h"
#include "zem/json.h"
#include "zem/parser.h"
#include "zem/pattern.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Program {
    const char* name;
    const char* work;
    const char* zem;
    // JavaScript for duk: sets up, then prints the milliseconds of the timed part.
    const char* js;
    bool needsText;   // the root scope holds `text`
    bool jsonText;    // text is a JSON document, else words
};

const Program programs[] = {
    {"fib(27) recursive", "fib(27), 317,811 calls",
     "var fib; function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }; var r = fib(27);",
     "function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }"
     "var t0 = Date.now(); var r = fib(27); print(Date.now() - t0);",
     false, false},
    {"loop of additions", "1,000,000 additions",
     "var s = 0; var i; for (i = 0; i < 1000000; i++) { s = s + 1; }",
     "var t0 = Date.now(); var s = 0; var i; for (i = 0; i < 1000000; i++) { s = s + 1; } print(Date.now() - t0);",
     false, false},
    {"array build and join", "100,000 elements",
     "var a = Array.of(100000); var i; for (i = 0; i < 100000; i++) { a[i] = i; } var t = a.join(\",\");",
     "var t0 = Date.now(); var a = new Array(100000); var i; for (i = 0; i < 100000; i++) { a[i] = i; }"
     "var t = a.join(\",\"); print(Date.now() - t0);",
     false, false},
    {"string concatenation", "20,000 appends",
     "var s = \"\"; var i; for (i = 0; i < 20000; i++) { s = s + \"x\"; }",
     "var t0 = Date.now(); var s = \"\"; var i; for (i = 0; i < 20000; i++) { s = s + \"x\"; } print(Date.now() - t0);",
     false, false},
    {"JSON parse and stringify", "1 MB document", "var o = JSON.parse(text); var t = JSON.stringify(o);",
     "var t0 = Date.now(); var o = JSON.parse(text); var t = JSON.stringify(o); print(Date.now() - t0);", true,
     true},
    {"regex split", "1 MB text", "var parts = text.split(/[ ,]+/g);",
     "var t0 = Date.now(); var parts = text.split(/[ ,]+/g); print(Date.now() - t0);", true, false},
};

std::string makeJson() {
    std::string s = "[";
    for (int i = 0; s.size() < 1000000; i++) {
        if (i) s += ",";
        s += "{\"id\": " + std::to_string(i) + ", \"name\": \"item" + std::to_string(i) +
             "\", \"tags\": [\"a\", \"b\"], \"ok\": true, \"v\": 1.5}";
    }
    return s + "]";
}

std::string makeWords() {
    std::string s;
    for (int i = 0; s.size() < 1000000; i++) s += (i % 3 ? "word, " : "other ") + std::to_string(i % 97) + " ";
    return s;
}

double runZem(const Program& pr, const std::string& text) {
    ObjRef root(new VarSet());
    if (pr.needsText) ((VarSet*)root.getTarget())->define("text", new Any(text.c_str()));
    Parser p("bench.js", pr.zem, &root, 1, 0, false);
    if (!p.parseScript()) return -1;
    double t0 = now();
    bool ok = p.executeScript(NULL, &root);
    double t = now() - t0;
    if (!ok) {
        char* e = p.getError() ? const_cast<Error*>(p.getError())->toString(&p) : strdup("no error");
        fprintf(stderr, "%s failed: %s\n", pr.name, e);
        free(e);
        return -1;
    }
    return t;
}

// Milliseconds that duk reports, or -1 when it cannot run.
double runDuk(const Program& pr, const std::string& text) {
    if (system("command -v duk >/dev/null 2>&1") != 0) return -1;
    char path[] = "/tmp/zem-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    std::string js;
    if (pr.needsText) {
        // The text arrives as a literal; building it is outside the timed part.
        js = "var text = '";
        for (char c : text) {
            if (c == '\'' || c == '\\') js += '\\';
            js += c;
        }
        js += "';\n";
    }
    js += pr.js;
    js += "\n";
    if (write(fd, js.data(), js.size()) != (ssize_t)js.size()) {
        close(fd);
        unlink(path);
        return -1;
    }
    close(fd);
    std::string cmd = std::string("duk ") + path + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    double ms = -1;
    if (f) {
        if (fscanf(f, "%lf", &ms) != 1) ms = -1;
        pclose(f);
    }
    unlink(path);
    return ms;
}

}  // namespace

int main() {
    static const int arrayMembers[] = {3, 0};
    Translatable* arrays = new AnyArrayPrototype();
    Parser::registerObject(OBJ_ANY_ID, "Any", new AnyPrototype(), false);
    Parser::registerAlias("Any", "String", new AnyStringPrototype());
    Parser::registerObject(OBJ_ANYARRAY_ID, "AnyArray", arrays, false);
    Parser::registerMembers("AnyArray", arrayMembers);
    Parser::registerAlias("AnyArray", "Array", arrays);
    Parser::registerObject(OBJ_JSON_ID, "JSON", new JSONPrototype(), false);
    Parser::registerObject(OBJ_DRELPATTERN_ID, "DrelPattern", new DrelPatternPrototype(), false);

    std::string json = makeJson();
    std::string words = makeWords();
    printf("%-26s %-24s %12s %12s %8s\n", "program", "work", "zem ms", "duk ms", "zem/duk");
    for (const Program& pr : programs) {
        const std::string& text = pr.jsonText ? json : words;
        double z = runZem(pr, text) * 1000;
        double d = runDuk(pr, text);
        if (d >= 0) {
            printf("%-26s %-24s %12.1f %12.1f %8.2f\n", pr.name, pr.work, z, d, d > 0 ? z / d : 0.0);
        } else {
            printf("%-26s %-24s %12.1f %12s %8s\n", pr.name, pr.work, z, "-", "-");
        }
    }
    Parser::unregisterAll();
    return 0;
}
