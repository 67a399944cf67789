// Script evaluation speed: representative zem programs beside the same programs in JavaScript, run by
// duktape's duk, and in Lua 5.4, when those are installed (bench/zem_bench.sh installs them).
//
// Figures are CPU milliseconds per repetition, the median of several runs after a warm-up run. zem is
// timed in this process; an anchor is timed as a whole process (its rusage), less the median of the
// same script with no repetition, so its start-up, the text literal and its own clock's resolution do
// not count. Every run's result is checked against the others' (same number, same length): an
// evaluator that skipped work would otherwise look fast.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zem/any.h"
#include "zem/json.h"
#include "zem/parser.h"
#include "zem/pattern.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

namespace {

enum Text { NO_TEXT, JSON_TEXT, WORDS_TEXT };

// One program in the three languages: setup runs once, body is timed and repeated reps times, check
// gives a number that proves the work was done (in zem a script that sets check_).
struct Program {
    const char* name;
    const char* work;
    int reps;
    Text text;
    const char* zemSetup;
    const char* zem;
    const char* zemCheck;
    const char* jsSetup;
    const char* js;
    const char* jsCheck;
    const char* luaSetup;
    const char* lua;
    const char* luaCheck;
};

const Program programs[] = {
    {"fib(27) recursive", "317,811 calls", 2, NO_TEXT,
     "var fib; function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); };",
     "var r = fib(27);", "var check_ = r;",
     "function fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }", "var r = fib(27);", "r",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end local r",
     "r = fib(27)", "r"},
    {"loop of additions", "1,000,000 additions", 1, NO_TEXT, "",
     "var s = 0; var i; for (i = 0; i < 1000000; i++) { s = s + 1; }", "var check_ = s;", "",
     "var s = 0; var i; for (i = 0; i < 1000000; i++) { s = s + 1; }", "s", "local s",
     "s = 0 local i = 0 while i < 1000000 do s = s + 1 i = i + 1 end", "s"},
    {"array build and join", "100,000 elements", 2, NO_TEXT, "",
     "var a = Array.of(100000); var i; for (i = 0; i < 100000; i++) { a[i] = i; } var t = a.join(\",\");",
     "var check_ = t.length;", "",
     "var a = new Array(100000); var i; for (i = 0; i < 100000; i++) { a[i] = i; } var t = a.join(\",\");",
     "t.length", "local t", "local a = {} for i = 0, 99999 do a[i + 1] = i end t = table.concat(a, \",\")",
     "#t"},
    {"string concatenation", "20,000 appends", 8, NO_TEXT, "",
     "var s = \"\"; var i; for (i = 0; i < 20000; i++) { s = s + \"x\"; }", "var check_ = s.length;", "",
     "var s = \"\"; var i; for (i = 0; i < 20000; i++) { s = s + \"x\"; }", "s.length", "local s",
     "s = \"\" local i = 0 while i < 20000 do s = s .. \"x\" i = i + 1 end", "#s"},
    // zem's stringify puts blanks between tokens, the others none; the texts have none of their own.
    {"JSON parse and stringify", "1 MB document", 1, JSON_TEXT, "",
     "var o = JSON.parse(text); var t = JSON.stringify(o);", "var u = t.replace(/ /g, \"\"); var check_ = u.length;", "",
     "var o = JSON.parse(text); var t = JSON.stringify(o);", "t.length", "local cjson = require \"cjson\" local t",
     "local o = cjson.decode(text) t = cjson.encode(o)", "#t"},
    // Lua has no regular expressions: its pattern finds the same separators, and the loop keeps the
    // empty piece after a trailing separator as split does.
    {"regex split", "1 MB text", 1, WORDS_TEXT, "", "var parts = text.split(/[ ,]+/g);", "var check_ = parts.length;", "",
     "var parts = text.split(/[ ,]+/g);", "parts.length", "local parts",
     "parts = {} local n, pos = 0, 1 while true do local a, b = string.find(text, \"[ ,]+\", pos) "
     "if not a then break end n = n + 1 parts[n] = string.sub(text, pos, a - 1) pos = b + 1 end "
     "n = n + 1 parts[n] = string.sub(text, pos)",
     "#parts"},
};

double cpuNow() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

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

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Results compare as numbers, so 20000 and 20000.0 agree.
bool sameResult(const std::string& a, const std::string& b) {
    char* ea;
    char* eb;
    double x = strtod(a.c_str(), &ea);
    double y = strtod(b.c_str(), &eb);
    return ea != a.c_str() && eb != b.c_str() && x == y;
}

// ---- zem, in this process ----

class ZemRun {
public:
    ZemRun(const Program& pr, const std::string& text)
        : _pr(pr),
          _text(text),
          _setup("bench-setup.js", pr.zemSetup, NULL, 1, 0, false),
          _body("bench.js", pr.zem, NULL, 1, 0, false),
          _check("bench-check.js", pr.zemCheck, NULL, 1, 0, false) {
        _ok = _setup.parseScript() && _body.parseScript() && _check.parseScript();
        if (!_ok) fprintf(stderr, "%s: zem text does not parse\n", pr.name);
    }

    // CPU ms per repetition with the check value in *result; -1 on failure.
    double run(std::string* result) {
        if (!_ok) return -1;
        ObjRef root(new VarSet());
        if (_pr.text != NO_TEXT) ((VarSet*)root.getTarget())->define("text", new Any(_text.c_str()));
        if (!_setup.executeScript(NULL, &root)) return fail(_setup);
        double t0 = cpuNow();
        for (int k = 0; k < _pr.reps; k++) {
            if (!_body.executeScript(NULL, &root)) return fail(_body);
        }
        double ms = (cpuNow() - t0) / _pr.reps;
        if (!_check.executeScript(NULL, &root)) return fail(_check);
        Any* v = ((VarSet*)root.getTarget())->get("check_");
        char* t = v ? v->toString(&_check) : NULL;
        *result = t ? t : "";
        free(t);
        return ms;
    }

private:
    double fail(Parser& p) {
        char* e = p.getError() ? const_cast<Error*>(p.getError())->toString(&p) : strdup("no error");
        fprintf(stderr, "%s failed in zem: %s\n", _pr.name, e);
        free(e);
        return -1;
    }

    const Program& _pr;
    const std::string& _text;
    Parser _setup;
    Parser _body;
    Parser _check;
    bool _ok;
};

// ---- the anchors, as whole processes ----

struct Anchor {
    const char* label;
    const char* command;
    const char* suffix;
    // The script: text literal, setup, reps repetitions of the body, the check printed after them.
    std::string (*script)(const Program& pr, const std::string& text, int reps);
};

std::string jsScript(const Program& pr, const std::string& text, int reps) {
    std::string js;
    if (pr.text != NO_TEXT) {
        js = "var text = '";
        for (char c : text) {
            if (c == '\'' || c == '\\') js += '\\';
            js += c;
        }
        js += "';\n";
    }
    js += std::string(pr.jsSetup) + "\nfor (var rep_ = 0; rep_ < " + std::to_string(reps) + "; rep_++) {\n" + pr.js +
          "\n}\nif (" + std::to_string(reps) + " > 0) print(String(" + pr.jsCheck + "));\n";
    return js;
}

std::string luaScript(const Program& pr, const std::string& text, int reps) {
    std::string lua;
    if (pr.text != NO_TEXT) lua = "local text = [==[" + text + "]==]\n";
    lua += std::string(pr.luaSetup) + "\nfor rep_ = 1, " + std::to_string(reps) + " do\n" + pr.lua +
           "\nend\nif " + std::to_string(reps) + " > 0 then print(" + pr.luaCheck + ") end\n";
    return lua;
}

const Anchor anchors[] = {
    {"duk", "duk", ".js", jsScript},
    {"lua", "lua5.4", ".lua", luaScript},
};
enum { ANCHORS = sizeof anchors / sizeof anchors[0] };

// Runs command on the file; its CPU ms (user and system) and what it printed. False when it could
// not run or failed.
bool runProcess(const char* command, const std::string& path, double* cpuMs, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Spawned rather than forked: a fork would mark every page of this process copy-on-write, and zem's
    // next run, timed in this process, would pay a fault for each page it writes.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {const_cast<char*>(command), const_cast<char*>(path.c_str()), NULL};
    pid_t pid;
    int rc = posix_spawnp(&pid, command, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    close(fds[1]);
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, (size_t)n);
    }
    close(fds[0]);
    int status;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) return false;
    }
    *cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A script file for one anchor at one repetition count, removed with the object.
class ScriptFile {
public:
    ScriptFile(const std::string& body, const char* suffix) {
        std::string templ = std::string("/tmp/zem-bench-XXXXXX") + suffix;
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back(0);
        int fd = mkstemps(name.data(), (int)strlen(suffix));
        if (fd < 0) return;
        bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size();
        close(fd);
        _path = name.data();
        if (!ok) {
            unlink(_path.c_str());
            _path.clear();
        }
    }
    ~ScriptFile() {
        if (!_path.empty()) unlink(_path.c_str());
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

bool available(const Anchor& a) {
    std::string cmd = std::string("command -v ") + a.command + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    if (runs < 1) runs = 1;
    // A second argument runs only the programs whose name holds it, for profiling one of them.
    const char* only = argc > 2 ? argv[2] : NULL;
    registerCorePrototypes();

    bool have[ANCHORS];
    for (int a = 0; a < ANCHORS; a++) {
        have[a] = available(anchors[a]);
        if (!have[a]) fprintf(stderr, "%s not found: its column stays empty (bench/zem_bench.sh installs it)\n",
                              anchors[a].command);
    }
    std::string json = makeJson();
    std::string words = makeWords();
    printf("CPU ms per repetition, median of %d runs after a warm-up; results checked against each other\n", runs);
    printf("%-26s %-20s %4s %9s %9s %9s %8s %8s  %s\n", "program", "work", "reps", "zem", "duk", "lua", "zem/duk",
           "zem/lua", "result");
    bool mismatch = false;
    for (const Program& pr : programs) {
        if (only && !strstr(pr.name, only)) continue;
        const std::string& text = pr.text == JSON_TEXT ? json : words;
        ZemRun zem(pr, text);
        std::vector<double> zemMs;
        std::vector<double> anchorMs[ANCHORS];
        std::vector<double> baseMs[ANCHORS];
        std::string expected;
        std::string zemResult;
        bool failed = false;
        std::unique_ptr<ScriptFile> full[ANCHORS];
        std::unique_ptr<ScriptFile> empty[ANCHORS];
        for (int a = 0; a < ANCHORS; a++) {
            if (!have[a]) continue;
            full[a].reset(new ScriptFile(anchors[a].script(pr, text, pr.reps), anchors[a].suffix));
            empty[a].reset(new ScriptFile(anchors[a].script(pr, text, 0), anchors[a].suffix));
        }
        // Run 0 warms up; the engines take turns so a busy moment of the machine hits them alike.
        for (int r = 0; r <= runs && !failed; r++) {
            std::string got;
            double ms = zem.run(&got);
            if (ms < 0) {
                failed = true;
                break;
            }
            zemResult = got;
            if (expected.empty()) expected = got;
            if (!sameResult(expected, got)) {
                fprintf(stderr, "%s: zem gave %s, expected %s\n", pr.name, got.c_str(), expected.c_str());
                mismatch = true;
            }
            if (r > 0) zemMs.push_back(ms);
            for (int a = 0; a < ANCHORS; a++) {
                if (!have[a]) continue;
                double cpu;
                std::string out;
                if (full[a]->path().empty() || !runProcess(anchors[a].command, full[a]->path(), &cpu, &out)) {
                    fprintf(stderr, "%s: %s failed\n", pr.name, anchors[a].command);
                    have[a] = false;
                    anchorMs[a].clear();
                    continue;
                }
                if (!sameResult(expected, out)) {
                    fprintf(stderr, "%s: %s gave %s, zem %s\n", pr.name, anchors[a].command, out.c_str(),
                            expected.c_str());
                    mismatch = true;
                }
                if (r > 0) anchorMs[a].push_back(cpu);
                double base;
                if (runProcess(anchors[a].command, empty[a]->path(), &base, &out) && r > 0) baseMs[a].push_back(base);
            }
        }
        if (failed) {
            printf("%-26s %-20s %4d %9s\n", pr.name, pr.work, pr.reps, "failed");
            mismatch = true;
            continue;
        }
        double z = median(zemMs);
        double figure[ANCHORS];
        for (int a = 0; a < ANCHORS; a++) {
            figure[a] = have[a] && !anchorMs[a].empty() && !baseMs[a].empty()
                            ? std::max(0.0, (median(anchorMs[a]) - median(baseMs[a])) / pr.reps)
                            : -1;
        }
        char cols[ANCHORS][2][16];
        for (int a = 0; a < ANCHORS; a++) {
            if (figure[a] < 0) {
                snprintf(cols[a][0], 16, "-");
                snprintf(cols[a][1], 16, "-");
            } else {
                snprintf(cols[a][0], 16, "%.1f", figure[a]);
                if (figure[a] > 0) {
                    snprintf(cols[a][1], 16, "%.2f", z / figure[a]);
                } else {
                    snprintf(cols[a][1], 16, "-");
                }
            }
        }
        printf("%-26s %-20s %4d %9.1f %9s %9s %8s %8s  %s\n", pr.name, pr.work, pr.reps, z, cols[0][0], cols[1][0],
               cols[0][1], cols[1][1], zemResult.c_str());
        fflush(stdout);
    }
    Parser::unregisterAll();
    if (mismatch) fprintf(stderr, "some results differ or failed\n");
    return mismatch ? 1 : 0;
}
