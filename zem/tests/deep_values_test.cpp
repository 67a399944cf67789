// Values nested deep or holding themselves. Each case runs in a child process on a thread with a
// Java thread's stack (1 MiB), so a crash fails its own row; every row must end with its result or
// a script error, never a signal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "runtime/sem.h"
#include "runtime/stringbuilder.h"
#include "tests/support/procfs.h"
#include "tests/support/waits.h"
#include "zem/any.h"
#include "zem/assignable.h"
#include "zem/cycles.h"
#include "zem/error.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/tests/letgo_adversary.h"
#include "zem/varset.h"

namespace {
// Microseconds of processor time this thread has used. The cost checks below compare two times
// taken seconds apart: other work on the machine stretches a wall clock's between them, not this.
double threadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

const size_t kJavaStack = 1024 * 1024;

struct ChildResult {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string text;
};

struct Body {
    std::function<std::string()> run;
    std::string text;
};

void* runBody(void* arg) {
    Body* b = static_cast<Body*>(arg);
    b->text = b->run();
    return nullptr;
}

// body on a 1 MiB thread of a child process; what it returns comes back through a pipe.
ChildResult inChild(std::function<std::string()> body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Body b{std::move(body), std::string()};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kJavaStack);
        pthread_t t;
        if (pthread_create(&t, &attr, runBody, &b) != 0) _exit(3);
        pthread_join(t, nullptr);
        const char* p = b.text.data();
        size_t left = b.text.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= (size_t)n;
        }
        _exit(0);
    }
    close(fds[1]);
    // A wait for the child's work: stretched for the machine, on the clock the test reads.
    long long deadline = qib_monotonic_ms() + testwait::ms(60000);
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        long long left = deadline - qib_monotonic_ms();
        if (left <= 0 || poll(&pfd, 1, (int)left) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (qib_monotonic_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(10000);
    }
    r.exited = WIFEXITED(st);
    r.code = r.exited ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return r;
}

// Counts its live instances: a script that keeps one in a ring shows when the ring is freed.
class Probe : public Translatable {
public:
    Probe() { live++; }
    ~Probe() override { live--; }
    // "fresh" is a new probe, "live" the count so far: a script can see what is still held while it runs.
    int getField(Parser* p, Any** result, const char* name) const override {
        if (strcmp(name, "fresh") == 0) {
            *result = Any::newReference(new Probe());
            return 0;
        }
        if (strcmp(name, "live") == 0) {
            *result = new Any(live);
            return 0;
        }
        return Translatable::getField(p, result, name);
    }
    static int live;
};
int Probe::live = 0;

// Runs a template; its output, or "error: " and the error's text. With withProbe the root scope
// holds a new Probe as "probe".
std::string runTemplate(const char* text, bool withProbe = false) {
    registerCorePrototypes();
    std::string out;
    {
        ObjRef root(new VarSet());
        if (withProbe) static_cast<VarSet*>(root.getTarget())->define("probe", Any::newReference(new Probe()));
        MemoryFile output;
        Parser* parser = new Parser("case", text, &root, 1, 0, true);
        parser->outputFile = &output;
        bool ok = parser->parseScript() && parser->executeScript(nullptr, &root);
        if (output.textBuffer && output.textBuffer->get()) out = output.textBuffer->get();
        if (!ok) {
            const Error* e = parser->getError();
            char* msg = e ? const_cast<Error*>(e)->toString(parser) : strdup("failed without an error");
            out += "error: ";
            out += msg;
            free(msg);
        }
        delete parser;
    }
    return out;
}

struct ScriptCase {
    const char* name;
    const char* text;
    // What the output starts with.
    const char* result;
};

void expectRows(const ScriptCase* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const ScriptCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ChildResult r = inChild([&c] { return runTemplate(c.text); });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text.compare(0, strlen(c.result), c.result), 0) << r.text.substr(0, 400);
    }
}

// Runs text once on root: "" or the error's text.
std::string runOn(ObjRef* root, const char* text) {
    MemoryFile output;
    Parser parser("case", text, root, 1, 0, true);
    parser.outputFile = &output;
    if (parser.parseScript() && parser.executeScript(nullptr, root)) return "";
    const Error* e = parser.getError();
    char* msg = e ? const_cast<Error*>(e)->toString(&parser) : strdup("failed without an error");
    std::string out = msg;
    free(msg);
    return out;
}

}  // namespace

// Dropping a long chain frees it one link after another, not one stack frame per link.
TEST(DeepValues, LongChainsAreFreedWithoutDeepStack) {
    const ScriptCase cases[] = {
        {"list of 10^4 objects",
         "<?JS var head = null; for (var i = 0; i < 10000; i++) { var node = {}; node.value = i; "
         "node.next = head; head = node; } ?><? head.value ?><?JS head = null; ?>|freed",
         "9999|freed"},
        {"list of 10^5 objects",
         "<?JS var head = null; for (var i = 0; i < 100000; i++) { head = {\"value\": i, \"next\": head}; } ?>"
         "<? head.next.value ?>",
         "99998"},
        {"chain of 10^5 arrays",
         "<?JS var a = []; for (var i = 0; i < 100000; i++) { a = [a]; } ?><? a.length ?><?JS a = 0; ?>|freed",
         "1|freed"},
    };
    expectRows(cases, sizeof cases / sizeof cases[0]);
}

// Text forms, JSON and equality go no deeper than the JSON reader nests; past that, and at a value
// that holds itself, the script fails with an error instead of the process.
TEST(DeepValues, WalksStopAtTheNestingLimitAndAtCycles) {
    const ScriptCase cases[] = {
        {"text of 200000 nested objects",
         "<?JS var a = {}; for (var i = 0; i < 200000; i++) { a = {\"inner\": a}; } var s = \"\" + a; ?>",
         "error: RangeError: Value nested too deeply"},
        {"text of 200000 nested arrays",
         "<?JS var a = []; for (var i = 0; i < 200000; i++) { a = [a]; } ?><? a ?>",
         "error: RangeError: Value nested too deeply"},
        {"JSON of 200000 nested arrays",
         "<?JS var a = []; for (var i = 0; i < 200000; i++) { a = [a]; } var s = JSON.stringify(a); ?>",
         "error: RangeError: Value nested too deeply"},
        {"toString of 2000 nested objects",
         "<?JS var a = {}; for (var i = 0; i < 2000; i++) { var o = {}; o.inner = a; a = o; } "
         "var s = a.toString(); ?>",
         "error: RangeError: Value nested too deeply"},
        {"join over 2000 nested arrays",
         "<?JS var a = []; for (var i = 0; i < 2000; i++) { a = [a]; } var s = a.join(); ?>",
         "error: RangeError: Value nested too deeply"},
        {"as deep as the reader reads",
         "<?JS var t = \"\"; for (var i = 0; i < 100; i++) { t = t + \"[\"; } for (var i = 0; i < 100; i++) "
         "{ t = t + \"]\"; } var j = JSON.stringify(JSON.parse(t)); ?><? j.length ?>",
         "400"},
        {"object holding itself printed", "<?JS var o = {}; o.me = o; ?><? \"\" + o ?>",
         "error: TypeError: Value holds itself"},
        {"object holding itself stringified", "<?JS var o = {}; o.me = o; var s = JSON.stringify(o); ?>",
         "error: TypeError: Value holds itself"},
        {"array holding itself printed", "<?JS var a = [1, 2]; a[0] = a; ?><? a ?>",
         "error: TypeError: Value holds itself"},
        {"array holding itself stringified", "<?JS var a = [1, 2]; a[0] = a; var s = JSON.stringify(a); ?>",
         "error: TypeError: Value holds itself"},
        {"array holding itself joined", "<?JS var a = [1, 2]; a[1] = a; var s = a.join(); ?>",
         "error: TypeError: Value holds itself"},
        {"object and array holding each other",
         "<?JS var o = {}; var a = [o]; o.a = a; ?><? \"\" + a ?>", "error: TypeError: Value holds itself"},
        {"object and array holding each other stringified",
         "<?JS var o = {}; var a = [o]; o.a = a; var s = JSON.stringify(o); ?>",
         "error: TypeError: Value holds itself"},
        {"a value shared twice is no cycle",
         "<?JS var x = [1]; var o = {}; o.a = x; o.b = x; ?><? JSON.stringify(o) ?>",
         "{ \"b\" : [ 1 ], \"a\" : [ 1 ] }"},
    };
    expectRows(cases, sizeof cases / sizeof cases[0]);
}

// Equality of two values walks both at once; it is bounded and cycle-safe like the text form.
TEST(DeepValues, EqualityOfDeepOrSelfHoldingValuesStops) {
    struct Case {
        const char* name;
        std::function<std::string()> run;
    };
    // Two arrays nested depth deep, the innermost holding one 7.
    auto nested = [](int depth) {
        Any* v = new Any(7);
        for (int i = 0; i < depth; i++) {
            AnyArray* a = new AnyArray();
            a->append(v);
            v = Any::newReference(a);
        }
        return v;
    };
    auto compare = [](Any* a, Any* b) {
        ValueWalk::reset();
        bool eq = *a == *b;
        std::string out = std::string(eq ? "equal" : "differ") + " stop " + std::to_string(ValueWalk::stopped());
        delete a;
        delete b;
        return out;
    };
    const Case cases[] = {
        {"200000 levels", [&] { return compare(nested(200000), nested(200000)); }},
        {"as deep as the reader reads", [&] { return compare(nested(100), nested(100)); }},
        {"array holding itself",
         [&] {
             AnyArray* a = new AnyArray();
             AnyArray* b = new AnyArray();
             Any* ra = Any::newReference(a);
             Any* rb = Any::newReference(b);
             a->append(new Any(*ra));
             b->append(new Any(*rb));
             std::string out = compare(new Any(*ra), new Any(*rb));
             // Broken by hand: nothing else frees such a pair.
             a->clear();
             b->clear();
             delete ra;
             delete rb;
             return out;
         }},
    };
    const char* expected[] = {"differ stop 1", "equal stop 0", "differ stop 2"};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].name);
        ChildResult r = inChild(cases[i].run);
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, expected[i]);
    }
}

// Maps and arrays holding each other are freed at the latest when the parser that ran the script
// closes, or, while its scope still held them then, when a later one on the thread closes.
TEST(DeepValues, RingsAreFreedWhenTheirParserCloses) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"object holding itself", "<?JS var f; function f() { var o = {}; o.me = o; o.p = probe; }; f(); ?>"},
        {"array holding itself", "<?JS var f; function f() { var a = [probe, 2]; a[1] = a; }; f(); ?>"},
        {"object and array", "<?JS var f; function f() { var o = {}; var a = [o, probe]; o.a = a; }; f(); ?>"},
        {"a thousand rings in a loop",
         "<?JS var f; function f() { for (var i = 0; i < 1000; i++) { var o = {}; var a = [o]; o.a = a; o.b = o; "
         "o.p = probe; } }; f(); ?>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = inChild([&c] {
            std::string out = runTemplate(c.text, true);
            return out + "live " + std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, "live 0");
    }
    // The scope outlives each parser here, as in zemrun: each run's ring goes when its scope closes.
    ChildResult r = inChild([] {
        std::string out;
        for (int i = 0; i < 50; i++) out += runTemplate("<?JS var o = {}; o.me = o; o.p = probe; ?>", true);
        return out + "live " + std::to_string(Probe::live);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text, "live 0");
    // Runs on one scope, each dropping the ring the one before left there: each goes at the next
    // run's end, and only the root's probe and the last ring's are left.
    r = inChild([] {
        registerCorePrototypes();
        ObjRef root(new VarSet());
        static_cast<VarSet*>(root.getTarget())->define("probe", Any::newReference(new Probe()));
        for (int i = 0; i < 50; i++) {
            std::string failed = runOn(&root, "<?JS var o = {}; o.me = o; o.p = probe.fresh; ?>");
            if (!failed.empty()) return failed;
        }
        return "live " + std::to_string(Probe::live);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text, "live 2");
    // A ring the scope still holds stays whole.
    r = inChild([] {
        return runTemplate("<?JS var o = {}; o.me = o; o.n = 5; var f; function f() { var t = {}; t.x = t; }; f(); ?>"
                           "<? o.me.me.n ?>");
    });
    EXPECT_EQ(r.text, "5");
}

// Chains linked by writes and dropped go while the script runs, linked either way, not only when
// its parser closes: remembering the containers written into must not hold them.
TEST(DeepValues, DroppedChainsGoWhileTheScriptRuns) {
    // Each chain is longer than the 1024 remembered containers at which a run first lets go of
    // those only it holds, so that happens while chains are built as well as between them.
    const int kRounds = 16;
    const int kLinks = 1500;
    // After letting go, a run holds at most the chain being built, and lets go again once its list
    // has doubled: what it still holds at the end is at most two chains' worth, within kFewChains.
    // Kept whole, all kRounds chains would be four times kFewChains.
    const int kFewChains = 4 * kLinks;
    static_assert(kRounds * kLinks >= 4 * kFewChains, "all chains must be far more than a few");
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"newest holds the older", "<?JS for (var r = 0; r < %d; r++) { var head = null; for (var i = 0; i < %d; i++) "
                                   "{ var n = {}; n.p = probe.fresh; n.next = head; head = n; } head = null; } ?>"
                                   "<? probe.live ?>"},
        {"oldest holds the newer", "<?JS for (var r = 0; r < %d; r++) { var first = {}; var last = first; "
                                   "for (var i = 0; i < %d; i++) { var n = {}; n.p = probe.fresh; last.next = n; "
                                   "last = n; } first = null; last = null; } ?><? probe.live ?>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[512];
        snprintf(text, sizeof text, c.text, kRounds, kLinks);
        ChildResult r = inChild([&text] { return runTemplate(text, true); });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        // The root's probe and the links not yet let go of.
        EXPECT_LT(atoi(r.text.c_str()), kFewChains) << r.text;
        EXPECT_GT(atoi(r.text.c_str()), 0) << r.text;
    }
}

// A script writes maps and arrays into a map in its root scope; its thread then drops the variable
// and hands the map to a second thread, which empties and refills it, while the first goes on
// running scripts that make rings (in fresh scopes, or in the same one). The first thread never
// reads the map again (the sanitizer build reports reads of freed entries, a plain one dies), and
// the rings it makes are still freed.
TEST(DeepValues, AMapHandedToAnotherThreadIsLeftToIt) {
    struct Case {
        const char* name;
        bool sameScope;
    };
    const Case cases[] = {{"rings made in fresh scopes", false}, {"rings made in the same scope", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = inChild([&c] {
            registerCorePrototypes();
            Attributes* map = new Attributes();
            ObjRef* handed = new ObjRef(map);
            ObjRef root(new VarSet());
            VarSet* vars = static_cast<VarSet*>(root.getTarget());
            vars->define("probe", Any::newReference(new Probe()));
            vars->define("m", Any::newReference(map));
            std::string first = runOn(&root, "<?JS m.c = {}; m.d = [1]; ?>");
            if (!first.empty()) return "first run: " + first;
            {
                // The host gives the map to a thread that uses it without the lock (zem/parser.h).
                HeapHold hold(vars);
                vars->clear("m");
                handOut(map);
            }
            std::atomic<bool> done(false);
            std::thread other([handed, &done] {
                Attributes* m = static_cast<Attributes*>(handed->getTarget());
                char name[16];
                while (!done.load()) {
                    m->clear();
                    for (int k = 0; k < 16; k++) {
                        snprintf(name, sizeof name, "e%d", k);
                        m->addOrSetAttribute(name, Any::newReference(new Attributes()));
                    }
                }
                delete handed;
            });
            const char* ring = "<?JS var f; function f() { var o = {}; var a = [o]; o.a = a; o.p = probe.fresh; }; f(); ?>";
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            std::string failed;
            for (int i = 0; i < 3000 && failed.empty() && std::chrono::steady_clock::now() < until; i++) {
                if (c.sameScope) {
                    failed = runOn(&root, ring);
                } else {
                    ObjRef fresh(new VarSet());
                    static_cast<VarSet*>(fresh.getTarget())->define("probe", Any::newReference(new Probe()));
                    failed = runOn(&fresh, ring);
                }
            }
            done = true;
            other.join();
            return (failed.empty() ? std::string("ran") : "a ring run: " + failed) + " live " +
                   std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        // Only the root's own probe is left: every ring went.
        EXPECT_EQ(r.text, "ran live 1");
    }
}

// A map the host holds is handed to a second thread, which empties and refills it, and then the
// scope that holds it is released: by the host letting go of the root scope, or by closing the
// parser that held it last. The release never reads the map (the sanitizer build reports reads of
// freed entries, a plain one dies), whether the host made the map or took it out of the scope a
// script made it in.
TEST(DeepValues, ReleasesLeaveAMapHandedToAnotherThreadToIt) {
    struct Row {
        const char* name;
        bool scriptMade;
        bool closeParser;
    };
    const Row rows[] = {
        {"host's map, root scope released", false, false},
        {"host's map, parser closed", false, true},
        {"script's map taken out, root scope released", true, false},
        {"script's map taken out, parser closed", true, true},
    };
    const int kRounds = 12;
    const int kEntries = 400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row] {
            registerCorePrototypes();
            for (int round = 0; round < kRounds; round++) {
                ObjRef* root = new ObjRef(new VarSet());
                VarSet* vars = static_cast<VarSet*>(root->getTarget());
                if (row.scriptMade) {
                    std::string failed = runOn(root, "<?JS var m = {}; for (var i = 0; i < 400; i++) { m['k' + i] = {}; } ?>");
                    if (!failed.empty()) return "making the map: " + failed;
                } else {
                    Attributes* m = new Attributes();
                    char name[16];
                    for (int k = 0; k < kEntries; k++) {
                        snprintf(name, sizeof name, "k%d", k);
                        m->addOrSetAttribute(name, Any::newReference(new Attributes()));
                    }
                    vars->define("m", Any::newReference(m));
                }
                // The run leaves its scopes held, as a host evaluating expressions does.
                Parser* parser = new Parser("case", "m.c = [{}, 1]", root, 1, 0, false);
                Any* out = nullptr;
                if (!parser->parse() || !parser->executeExpression(nullptr, root, &out)) return std::string("run failed");
                delete out;
                ObjRef* handed;
                {
                    // A map given to a thread that changes it without the lock is sent away.
                    HeapHold hold(root->getTarget());
                    Any* v = vars->get("m");
                    if (v == nullptr || v->getRefTarget() == nullptr) return std::string("no map");
                    handOut(v);
                    handed = new ObjRef(v->getRefTarget());
                }
                std::atomic<bool> done(false);
                std::atomic<int> cycles(0);
                std::thread other([handed, &done, &cycles] {
                    Attributes* m = static_cast<Attributes*>(handed->getTarget());
                    char name[16];
                    while (!done.load()) {
                        m->clear();
                        for (int k = 0; k < kEntries; k++) {
                            snprintf(name, sizeof name, "e%d", k);
                            m->addOrSetAttribute(name, Any::newReference(new Attributes()));
                        }
                        cycles++;
                    }
                    delete handed;
                });
                while (cycles.load() == 0) std::this_thread::yield();
                if (row.closeParser) {
                    delete root;
                    delete parser;
                } else {
                    delete parser;
                    delete root;
                }
                done = true;
                other.join();
            }
            return std::string("released");
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "released");
    }
}

// Rings a script drops are freed each time, however they were held: by an array in the root scope
// (which goes while another delete runs), by what the JSON reader made, or by a result the host
// drops at the next call. A probe in each ring counts those still alive.
TEST(DeepValues, RingsGoEachTimeTheirLastHolderDoes) {
    const int kDrops = 10000;
    struct Row {
        const char* name;
        const char* text;
    };
    const Row scripts[] = {
        {"ring held by an array", "<?JS var a = {}; a.me = a; a.p = probe.fresh; var q = [a]; ?>"},
        {"rings the JSON reader made", "<?JS var q = JSON.parse(\"[{\\\"x\\\":1},{\\\"x\\\":2}]\"); q[0].other = q[1]; "
                                        "q[1].other = q[0]; q[0].p = probe.fresh; ?>"},
    };
    for (const Row& row : scripts) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row] {
            registerCorePrototypes();
            MemoryFile output;
            Parser parser("case", row.text, nullptr, 1, 0, true);
            parser.outputFile = &output;
            if (!parser.parseScript()) return std::string("no parse");
            // A fresh root scope each time, let go of by its last reference as a host does.
            for (int i = 0; i < kDrops; i++) {
                ObjRef* root = new ObjRef(new VarSet());
                static_cast<VarSet*>(root->getTarget())->define("probe", Any::newReference(new Probe()));
                if (!parser.executeScript(nullptr, root)) return "run " + std::to_string(i) + " failed";
                delete root;
            }
            return "live " + std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, "live 0");
    }
    SCOPED_TRACE("ring returned by an expression");
    ChildResult r = inChild([] {
        registerCorePrototypes();
        ObjRef root(new VarSet());
        static_cast<VarSet*>(root.getTarget())->define("probe", Any::newReference(new Probe()));
        Parser maker("case", "<?JS var mk; function mk() { var o = {}; o.me = o; o.a = [o]; o.p = probe.fresh; "
                             "return o; }; ?>",
                     &root, 1, 0, true);
        MemoryFile output;
        maker.outputFile = &output;
        if (!maker.parseScript() || !maker.executeScript(nullptr, &root)) return std::string("mk not defined");
        Parser* parser = new Parser("case", "mk()", &root, 1, 0, false);
        if (!parser->parse()) return std::string("no parse");
        Any* held = nullptr;
        int most = 0;
        for (int i = 0; i < kDrops; i++) {
            Any* out = nullptr;
            if (!parser->executeExpression(nullptr, &root, &out)) return std::string("run failed");
            delete held;
            held = out;
            if (Probe::live > most) most = Probe::live;
        }
        delete held;
        delete parser;
        // The root's probe and those of at most the last few results.
        return "most " + std::string(most <= 4 ? "few" : std::to_string(most)) + " live " + std::to_string(Probe::live);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text, "most few live 1");
}

// A result holding a ring, which a handle keeps with its heap (as the Java binding's do), outlives
// the parser and the root scope: it goes when the handle lets go of it, ten thousand times over.
TEST(DeepValues, RingsAResultKeepsPastItsRootGoWithTheResult) {
    ChildResult r = inChild([] {
        registerCorePrototypes();
        for (int i = 0; i < 10000; i++) {
            ObjRef* root = new ObjRef(new VarSet());
            VarSet* scope = static_cast<VarSet*>(root->getTarget());
            scope->define("probe", Any::newReference(new Probe()));
            Parser maker("case", "<?JS var mk; function mk() { var o = {}; o.me = o; o.p = probe.fresh; return o; }; ?>",
                         root, 1, 0, true);
            MemoryFile output;
            maker.outputFile = &output;
            if (!maker.parseScript() || !maker.executeScript(nullptr, root)) return std::string("mk not defined");
            Parser* parser = new Parser("case", "mk()", root, 1, 0, false);
            Any* out = nullptr;
            if (!parser->parse() || !parser->executeExpression(nullptr, root, &out)) return std::string("run failed");
            ZemHeap* heap = scope->heap(false);
            if (heap == nullptr) return std::string("no heap");
            // The handle's count on the heap.
            retainHeap(heap);
            delete parser;
            delete root;
            {
                HeapHold hold;
                hold.holdHeap(heap);
                delete out;
            }
            releaseHeap(heap);
        }
        return "live " + std::to_string(Probe::live);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text, "live 0");
}

// Threads share one root scope, the host holding a lock of its own around runs only, as the Java
// binding does: one keeps writing a ring into a global map, the other closes parsers or child scopes
// outside that lock. Every close, release and collection holds the heap, so none reads the map
// while the run changes it (the sanitizer build reports such a read, a plain one dies).
TEST(DeepValues, ClosesRacingRunsOnASharedRootReadNothingFreed) {
    enum How { EXPRESSION_CLOSED, NEVER_RAN, CHILD_SCOPE_CLOSED };
    struct Row {
        const char* name;
        How how;
    };
    const Row rows[] = {
        {"parser closed after an expression", EXPRESSION_CLOSED},
        {"parser closed without a run", NEVER_RAN},
        {"child scope run once and let go of", CHILD_SCOPE_CLOSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row] {
            registerCorePrototypes();
            ObjRef root(new VarSet());
            std::mutex runs;
            std::string failed = runOn(&root, "<?JS var g = {}; var i = 0; ?>");
            if (!failed.empty()) return "setup: " + failed;
            std::atomic<bool> done(false);
            std::thread writer([&] {
                while (!done.load()) {
                    std::lock_guard<std::mutex> hold(runs);
                    runOn(&root, "<?JS for (var k = 0; k < 200; k++) { g.a = {}; g.b = [i]; g.me = g; i++; } ?>");
                }
            });
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; i++) {
                if (row.how == CHILD_SCOPE_CLOSED) {
                    ObjRef* child = new ObjRef(new VarSet(static_cast<AbstractVarSet*>(root.getTarget())));
                    {
                        std::lock_guard<std::mutex> hold(runs);
                        runOn(child, "<?JS var x = {}; x.me = x; g.c = [x]; ?>");
                    }
                    delete child;
                    continue;
                }
                Parser* p = new Parser("case", "1 + 1", &root, 1, 0, false);
                if (!p->parse()) return std::string("no parse");
                if (row.how == EXPRESSION_CLOSED) {
                    std::lock_guard<std::mutex> hold(runs);
                    Any* out = nullptr;
                    p->executeExpression(nullptr, &root, &out);
                    delete out;
                }
                delete p;
            }
            done = true;
            writer.join();
            return std::string("closed");
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "closed");
    }
}

// Ten thousand runs on one root scope, each leaving a ring behind for the host to see or to hold
// for a while: the rings alive stay few, however the host took part, and none is left once the
// root goes. A probe in each ring counts them.
TEST(DeepValues, RingsTheHostSawStayFewOverManyRuns) {
    const int kRuns = 10000;
    enum How { READS_VARIABLE, GIVES_MAP, HOLDS_RESULT };
    struct Row {
        const char* name;
        How how;
        const char* text;
    };
    const Row rows[] = {
        {"host reads the ring's variable after each run", READS_VARIABLE,
         "<?JS var o = {}; o.me = o; o.p = probe.fresh; ?>"},
        {"host gives a map each run fills with a ring", GIVES_MAP, "<?JS m.r = {}; m.r.m = m; m.r.p = probe.fresh; ?>"},
        {"host holds each result until the next", HOLDS_RESULT, "<?JS var o = {}; o.me = [o]; o.p = probe.fresh; ?>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row] {
            registerCorePrototypes();
            ObjRef* root = new ObjRef(new VarSet());
            VarSet* vars = static_cast<VarSet*>(root->getTarget());
            vars->define("probe", Any::newReference(new Probe()));
            Parser parser("case", row.text, nullptr, 1, 0, true);
            MemoryFile output;
            parser.outputFile = &output;
            if (!parser.parseScript()) return std::string("no parse");
            ObjRef held;
            int most = 0;
            for (int i = 0; i < kRuns; i++) {
                if (row.how == GIVES_MAP) {
                    HeapHold hold(vars);
                    vars->define("m", Any::newReference(new Attributes()));
                }
                if (!parser.executeScript(nullptr, root)) return "run " + std::to_string(i) + " failed";
                HeapHold hold(vars);
                Any* o = vars->get("o");
                if (row.how == READS_VARIABLE && (o == nullptr || o->getRefTarget() == nullptr)) return std::string("no o");
                if (row.how == HOLDS_RESULT) held.set(o->getRefTarget());
                if (Probe::live > most) most = Probe::live;
            }
            {
                HeapHold hold(vars);
                held.set(nullptr);
            }
            delete root;
            return "most " + std::string(most <= 4 ? "few" : std::to_string(most)) + " live " + std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, "most few live 0");
    }
}

// Values a C++ host shares between roots and threads as zem/parser.h says: runs on one thread while
// the host reads or changes on another, or runs on two roots at once, or a map the host made with no
// hold. Every use holds zem's one lock, so nothing is read freed and no run sees a half-made value;
// the rings the runs leave stay few (a probe in each counts them) and none is left once the roots go.
TEST(DeepValues, ValuesRootsShareAreTouchedOnlyUnderTheOneLock) {
    enum How { MAP_READ, SUBSET_SET, RINGS_TWO_ROOTS, HOST_MAP_OUTSIDE_HOLD };
    struct Row {
        const char* name;
        How how;
        const char* expected;
    };
    const Row rows[] = {
        {"a map two roots share, read by the host while runs on the other change it", MAP_READ, "ok live 0"},
        {"a root used as another's subset, changed by the host while runs read it", SUBSET_SET, "ok live 0"},
        {"runs on two roots at once write rings into the map both share", RINGS_TWO_ROOTS, "most few live 0"},
        {"runs write rings into a map the host made outside a hold", HOST_MAP_OUTSIDE_HOLD, "most few live 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row]() -> std::string {
            registerCorePrototypes();
            ObjRef* r1 = new ObjRef(new VarSet());
            ObjRef* r2 = new ObjRef(new VarSet());
            VarSet* v1 = static_cast<VarSet*>(r1->getTarget());
            VarSet* v2 = static_cast<VarSet*>(r2->getTarget());
            {
                HeapHold hold(v1);
                v1->define("probe", Any::newReference(new Probe()));
            }
            std::string failed = runOn(r1, "<?JS var state = {}; state.n = 0; state.probe = probe; ?>");
            if (!failed.empty()) return "setup: " + failed;
            {
                HeapHold hold(v1);
                v2->define("state", Any::newReference(v1->get("state")->getRefTarget()));
                v1->define("x", new Any(1));
                v1->define("y", new Any(0));
            }
            if (row.how == SUBSET_SET) {
                HeapHold hold(v2);
                v2->define("cfg", static_cast<AbstractVarSet*>(v1));
            }
            std::atomic<bool> done(false);
            std::atomic<int> most(0);
            std::mutex failure;
            // Runs text on root over and over (runs times, or until done), keeping the first failure.
            auto runs = [&](ObjRef* root, const char* text, int times) {
                MemoryFile output;
                Parser p("case", text, nullptr, 1, 0, true);
                p.outputFile = &output;
                if (!p.parseScript()) return std::string("no parse");
                for (int i = 0; times > 0 ? i < times : !done.load(); i++) {
                    if (!p.executeScript(nullptr, root)) {
                        const Error* e = p.getError();
                        char* msg = e ? const_cast<Error*>(e)->toString(&p) : strdup("failed");
                        std::string out = msg;
                        free(msg);
                        return out;
                    }
                    int now;
                    {
                        // Probes come and go under the lock only.
                        HeapHold hold;
                        hold.holdHeap(nullptr);
                        now = Probe::live;
                    }
                    int was = most.load();
                    while (now > was && !most.compare_exchange_weak(was, now)) {
                    }
                }
                return std::string();
            };
            std::string result = "ok";
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            if (row.how == MAP_READ || row.how == SUBSET_SET) {
                std::string runFailed;
                std::thread writer([&] {
                    runFailed = row.how == MAP_READ
                                    ? runs(r2, "<?JS var i = state.n; state.last = {\"v\": i, \"w\": [i, i]}; state.n = state.n + 1; ?>", 0)
                                    : runs(r2, "<?JS var t = cfg.x + 1; cfg.y = {\"t\": t, \"u\": [t]}; ?>", 0);
                });
                for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
                    HeapHold hold(v1);
                    if (row.how == MAP_READ) {
                        Translatable* state = v1->get("state")->getRefTarget();
                        char* text = state->toString(nullptr);
                        if (text == nullptr || text[0] != '{') result = "text " + std::string(text ? text : "none");
                        free(text);
                        Any* last = nullptr;
                        if (state->getField(nullptr, &last, "last") == 0) delete last;
                        static_cast<Attributes*>(state)->size();
                    } else {
                        v1->define("x", new Any(i));
                        v1->define("y", new Any("s"));
                    }
                }
                done = true;
                writer.join();
                if (!runFailed.empty()) result = "run: " + runFailed;
            } else if (row.how == RINGS_TWO_ROOTS) {
                const char* ring = "<?JS var a = {}; a.me = a; a.p = state.probe.fresh; state.r = a; ?>";
                std::string f1, f2;
                std::thread t1([&] { f1 = runs(r1, ring, 50000); });
                std::thread t2([&] { f2 = runs(r2, ring, 50000); });
                t1.join();
                t2.join();
                if (!f1.empty() || !f2.empty()) return "run: " + f1 + f2;
                result = "most " + std::string(most.load() <= 8 ? "few" : std::to_string(most.load()));
            } else {
                // Made on no run and under no hold.
                Attributes* m = new Attributes();
                {
                    HeapHold hold(v1);
                    v1->define("m", Any::newReference(m));
                }
                std::string f = runs(r1, "<?JS m.r = {}; m.r.me = m.r; m.r.p = probe.fresh; ?>", 10000);
                if (!f.empty()) return "run: " + f;
                result = "most " + std::string(most.load() <= 8 ? "few" : std::to_string(most.load()));
            }
            delete r2;
            delete r1;
            // A ring a long run moved to the old generation waits for that generation's collection.
            zemCollectAll();
            return result + " live " + std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, row.expected);
    }
}

namespace {

// A host object whose text and methods are host code: each lets zem's lock go, as a Java object's
// does. "tell" answers its argument's text, read before the let-go.
class TellsSlowly : public Translatable {
public:
    char* toString(Parser*) override {
        HeapCallOut out;
        return strdup("told");
    }
    char* toJSON(Parser* p) override { return toString(p); }
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override {
        if (strcmp(member, "tell") != 0) return Translatable::callMemberFn(p, result, self, member, args);
        char* text = nullptr;
        if (args && args[0] && !args[0]->convertToString(p, text)) text = nullptr;
        { HeapCallOut out; }
        *result = Any::adoptText(text ? text : strdup(""));
        return 0;
    }
    // Called as a function: the number of its arguments, after a let-go.
    int call(Parser*, const Location*, Any** result, Any** args) override {
        int n = 0;
        while (args && args[n]) n++;
        { HeapCallOut out; }
        *result = new Any(n);
        return 0;
    }
};

// Two roots sharing one map, "shared", which holds host objects; r1 also holds "o", "s" and "arr".
struct HostRoots {
    ObjRef* r1;
    ObjRef* r2;
    VarSet* v1() { return static_cast<VarSet*>(r1->getTarget()); }
    VarSet* v2() { return static_cast<VarSet*>(r2->getTarget()); }
    HostRoots() : r1(new ObjRef(new VarSet())), r2(new ObjRef(new VarSet())) {
        registerCorePrototypes();
        HeapHold hold(v1());
        v1()->define("o", Any::newReference(new TellsSlowly()));
        v1()->define("f", Any::newReference(new TellsSlowly()));
        v1()->define("s", new Any("a text long enough to be on the heap, not inside the value"));
        runOn(r1,
              "<?JS var shared = {}; shared.a = o; shared.b = \"bee\"; shared.n = {\"c\": o, \"d\": [o, 1]}; "
              "var arr = [o, \"x\", shared.n, 2]; ?>");
        v2()->define("shared", new Any(*v1()->get("shared")));
    }
    ~HostRoots() {
        delete r2;
        delete r1;
    }
};

// The template's output of two runs, or "error: " and the error's text. A name is read in place
// from its second run on.
std::string outputOf(ObjRef* root, const char* text) {
    MemoryFile output;
    Parser parser("case", text, root, 1, 0, true);
    parser.outputFile = &output;
    bool ok =
        parser.parseScript() && parser.executeScript(nullptr, root) && parser.executeScript(nullptr, root);
    std::string out = output.textBuffer && output.textBuffer->get() ? output.textBuffer->get() : "";
    if (!ok) {
        const Error* e = parser.getError();
        char* msg = e ? const_cast<Error*>(e)->toString(&parser) : strdup("failed without an error");
        out += "error: ";
        out += msg;
        free(msg);
    }
    return out;
}

}  // namespace

// Scripts that use host objects whose text and methods let zem's lock go, run with an adversary at
// every let-go: another thread replaces every variable of both roots, and every value of the maps
// and arrays they reach, with an equal copy, so whatever a run read before the let-go and still uses
// after it is freed (the sanitizer build reports it); the scripts give what they give without it.
// Then the adversary wrecks them (other values, unset variables, maps rebuilt or emptied): the runs
// read nothing freed, whatever they print.
TEST(DeepValues, ScriptsUsingHostObjectsReadNothingALetGoFreed) {
    const char* scripts[] = {
        "<?JS var t = o + s; ?><? t ?>",
        "<?JS var t = s + o; ?><? t ?>",
        "<?JS var t = s + o + s + o; ?><? t ?>",
        "<?JS var t = \"\" + shared; ?><? t ?>",
        "<? JSON.stringify(shared) ?>",
        "<? JSON.stringify(arr) ?>",
        "<? shared.toString() ?>|<? arr.toString() ?>",
        "<? arr.join(\"-\") ?>",
        "<? o ?>|<? shared ?>|<? arr ?>",
        "<?JS var r = f(o + s) + s + f(o); ?><? r ?>",
        "<?JS var r = f(s, shared, o); ?><? r ?>",
        "<?JS var x = [o, s, shared]; var t = x + s; ?><? t ?>",
        "<?JS var t = \"\"; for (var i = 0; i < arr.length; i++) { t = t + i + \":\" + arr[i] + \";\"; } "
        "?><? t ?>",
        "<?JS shared.z = o + s; var u = shared.z + o; ?><? u ?>",
        "<?JS var t = (o + \"\" == s) + \"|\" + (s == \"\" + o); ?><? t ?>",
        "<?JS var m = {\"k\": o}; m.me = m; var t = \"\" + s + m.k; ?><? t ?>",
    };
    for (const char* text : scripts) {
        SCOPED_TRACE(text);
        ChildResult r = inChild([text]() -> std::string {
            std::string plain, kept;
            {
                HostRoots roots;
                plain = outputOf(roots.r1, text);
            }
            {
                HostRoots roots;
                LetGoAdversary adversary(LetGoAdversary::KEEP);
                adversary.addRoot(roots.v1());
                adversary.addRoot(roots.v2());
                kept = outputOf(roots.r1, text);
                if (adversary.rounds() == 0) return "no let-go attacked: " + kept;
                adversary.dropRoots();
            }
            if (kept != plain) return "plain " + plain + " attacked " + kept;
            for (int i = 0; i < 4; i++) {
                HostRoots roots;
                LetGoAdversary adversary(LetGoAdversary::WRECK, (unsigned long)i);
                adversary.addRoot(roots.v1());
                adversary.addRoot(roots.v2());
                outputOf(roots.r1, text);
                adversary.dropRoots();
            }
            return "same";
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "same");
    }
}

// A request root at a time, each a fresh root that reaches one longer-lived value, its one run
// leaving a ring there that the next request replaces: a map a long-lived root holds, defined in
// each request root, or a long-lived scope used as each request's subset. The rings alive stay few
// (a probe in each counts them), and none is left once the long-lived root goes.
TEST(DeepValues, RingsRequestRootsLeaveInALongerLivedValueAreFreed) {
    // QIB_LONG_RUNS=1 runs the hundred thousand requests of the report.
    const int kRequests = getenv("QIB_LONG_RUNS") ? 100000 : 10000;
    struct Row {
        const char* name;
        bool subset;
        const char* text;
    };
    const Row rows[] = {
        {"a map a long-lived root holds", false,
         "<?JS state.last = {}; state.last.me = state.last; state.last.a = [1, 2, 3]; state.last.p = "
         "probe.fresh; ?>"},
        {"a long-lived scope used as the subset", true,
         "<?JS cfg.last = {}; cfg.last.me = cfg.last; cfg.last.a = [1, 2, 3]; cfg.last.p = probe.fresh; ?>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row, kRequests]() -> std::string {
            registerCorePrototypes();
            ObjRef* config = new ObjRef(new VarSet());
            VarSet* cfg = static_cast<VarSet*>(config->getTarget());
            {
                HeapHold hold(cfg);
                cfg->define("probe", Any::newReference(new Probe()));
            }
            std::string failed = runOn(config, "<?JS var state = {}; state.n = 0; var last = null; ?>");
            if (!failed.empty()) return "setup: " + failed;
            Parser parser("case", row.text, nullptr, 1, 0, true);
            MemoryFile output;
            parser.outputFile = &output;
            if (!parser.parseScript()) return std::string("no parse");
            int most = 0;
            for (int i = 0; i < kRequests; i++) {
                ObjRef* request = new ObjRef(new VarSet());
                VarSet* vars = static_cast<VarSet*>(request->getTarget());
                {
                    HeapHold hold(vars);
                    vars->define("probe", new Any(*cfg->get("probe")));
                    if (row.subset) {
                        vars->define("cfg", static_cast<AbstractVarSet*>(cfg));
                    } else {
                        vars->define("state", new Any(*cfg->get("state")));
                    }
                }
                if (!parser.executeScript(nullptr, request)) {
                    const Error* e = parser.getError();
                    char* msg = e ? const_cast<Error*>(e)->toString(&parser) : strdup("no error");
                    std::string text = "request " + std::to_string(i) + ": " + msg;
                    free(msg);
                    return text;
                }
                delete request;
                HeapHold hold;
                hold.holdHeap(nullptr);
                if (Probe::live > most) most = Probe::live;
            }
            delete config;
            return "most " + std::string(most <= 8 ? "few" : std::to_string(most)) + " live " +
                   std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, "most few live 0");
    }
}

// A long-lived root's map, which request roots' runs wrote into and then went, goes with the
// long-lived root once nothing else holds it: what the gone roots left to be looked at again
// holds it no longer than that, however many maps the writes reached.
TEST(DeepValues, AMapGoneRootsWroteIntoGoesWithItsLastHolder) {
    struct Row {
        const char* name;
        int reached;
    };
    const Row rows[] = {{"a few maps reached", 10}, {"hundreds of maps reached", 400}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row]() -> std::string {
            registerCorePrototypes();
            ObjRef* config = new ObjRef(new VarSet());
            VarSet* cfg = static_cast<VarSet*>(config->getTarget());
            {
                HeapHold hold(cfg);
                cfg->define("probe", Any::newReference(new Probe()));
            }
            std::string failed = runOn(config, "<?JS var state = {}; state.p = probe.fresh; ?>");
            if (!failed.empty()) return "setup: " + failed;
            std::string text = "<?JS state.m = {}; for (var i = 0; i < " + std::to_string(row.reached) +
                               "; i++) { state.m[\"k\" + i] = {}; } ?>";
            for (int i = 0; i < 3; i++) {
                ObjRef* request = new ObjRef(new VarSet());
                VarSet* vars = static_cast<VarSet*>(request->getTarget());
                {
                    HeapHold hold(vars);
                    vars->define("state", new Any(*cfg->get("state")));
                }
                failed = runOn(request, text.c_str());
                delete request;
                if (!failed.empty()) return "request: " + failed;
            }
            {
                // The root's own probe goes first: what is left is the one the map holds.
                HeapHold hold(cfg);
                cfg->clear("probe");
            }
            int before = Probe::live;
            delete config;
            return "before " + std::to_string(before) + " live " + std::to_string(Probe::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, "before 1 live 0");
    }
}

// A host keeping a map each request root's run made (a session, a cache entry): a later request that
// keeps nothing takes about as long as the same request did with nothing kept, and no collection at a
// request's end counts what the host keeps, with or without a longer-lived root alive. The times are
// means over blocks of requests (the best block of each, against the machine's noise); what one
// collection counted is read from the collector.
TEST(DeepValues, ARequestsEndCostsWhatItChangedNotWhatTheHostKeeps) {
    // QIB_LONG_RUNS=1 keeps the hundred thousand maps of the report.
    const int kKept = getenv("QIB_LONG_RUNS") ? 100000 : 10000;
    struct Row {
        const char* name;
        bool longLived;
    };
    const Row rows[] = {{"no other root alive", false}, {"a long-lived root alive", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildResult r = inChild([&row, kKept]() -> std::string {
            registerCorePrototypes();
            ObjRef* config = nullptr;
            if (row.longLived) {
                config = new ObjRef(new VarSet());
                std::string failed = runOn(config, "<?JS var state = {}; state.m = [state]; ?>");
                if (!failed.empty()) return "setup: " + failed;
            }
            MemoryFile output;
            Parser keeper("case", "<?JS var s = {}; s.items = [1, 2]; s.seen = {}; s.seen.by = s; ?>",
                          nullptr, 1, 0, true);
            Parser plain("case", "<?JS var t = {}; t.a = [1, 2, 3]; t.b = {}; t.b.up = t; ?>", nullptr, 1, 0,
                         true);
            keeper.outputFile = &output;
            plain.outputFile = &output;
            if (!keeper.parseScript() || !plain.parseScript()) return std::string("no parse");
            std::vector<Any*> kept;
            // One request: a fresh root, one run, the root let go of; the host keeps s when asked.
            auto request = [&](Parser& p, bool keep) -> bool {
                ObjRef* root = new ObjRef(new VarSet());
                VarSet* vars = static_cast<VarSet*>(root->getTarget());
                bool ok = p.executeScript(nullptr, root);
                if (ok && keep) {
                    HeapHold hold(vars);
                    Any* s = vars->get("s");
                    if (s) kept.push_back(new Any(*s));
                }
                delete root;
                return ok;
            };
            // The best mean of five blocks of plain requests, in microseconds, and the most one
            // collection counted meanwhile.
            auto measure = [&](double* best, size_t* most) -> bool {
                zemLongestCollection(true);
                *best = 1e18;
                for (int block = 0; block < 5; block++) {
                    double start = threadCpuUs();
                    for (int i = 0; i < 200; i++)
                        if (!request(plain, false)) return false;
                    double us = (threadCpuUs() - start) / 200;
                    if (us < *best) *best = us;
                }
                *most = zemLongestCollection(true);
                return true;
            };
            double alone, loaded;
            size_t mostAlone, mostLoaded;
            if (!measure(&alone, &mostAlone)) return std::string("plain run failed");
            for (int i = 0; i < kKept; i++)
                if (!request(keeper, true)) return std::string("keeping run failed");
            if ((int)kept.size() != kKept) return std::string("maps not kept");
            if (!measure(&loaded, &mostLoaded)) return std::string("plain run failed");
            {
                HeapHold hold;
                hold.holdHeap(nullptr);
                for (Any* a : kept) delete a;
            }
            delete config;
            char line[200];
            snprintf(line, sizeof line, "ratio %.1f (%.1f us / %.1f us), most counted %zu / %zu",
                     loaded / alone, loaded, alone, mostLoaded, mostAlone);
            // Within a small factor, and collections no bigger than a few times those with nothing kept.
            // A request whose end walked the ten thousand kept maps would take a hundred times as long
            // and count them: the time's factor leaves room for a noisy machine, the count is exact.
            bool good = loaded <= 6 * alone && mostLoaded <= 4 * mostAlone + 16;
            return std::string(good ? "bounded: " : "unbounded: ") + line;
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text.compare(0, 9, "bounded: "), 0) << r.text;
        printf("%s: %s\n", row.name, r.text.c_str());
    }
}

namespace {
// A host object keeping what it was given by a count of its own: a holder the ring collector does
// not see. "hold(v)" answers a new one keeping v; "dropRoot()" lets the host's own count on the
// request's root go, so the root's last count goes as the run ends.
class KeepsValue : public Translatable {
public:
    explicit KeepsValue(Translatable* kept = nullptr) : _kept(kept) {}
    int call(Parser* p, const Location*, Any** result, Any** args) override {
        Translatable* t = args && args[0] ? args[0]->getRefTarget() : nullptr;
        Any* v = nullptr;
        if (t && t->isAssignable()) {
            if (static_cast<Assignable*>(t)->get(p, &v) != 0) v = nullptr;
            t = v ? v->getRefTarget() : nullptr;
        }
        *result = Any::newReference(new KeepsValue(t));
        delete v;
        return 0;
    }
    int getField(Parser* p, Any** result, const char* name) const override {
        if (strcmp(name, "dropRoot") != 0) return Translatable::getField(p, result, name);
        delete requestRoot;
        requestRoot = nullptr;
        *result = new Any(ANY_UNDEFINED);
        return 0;
    }
    static ObjRef* requestRoot;

private:
    ObjRef _kept;
};
ObjRef* KeepsValue::requestRoot = nullptr;

// One request: a fresh root that sees the host's store and keeper, one run of text, the root let
// go of (by the script itself when it reads keeper.dropRoot).
std::string storeRequest(Any* store, const char* text) {
    KeepsValue::requestRoot = new ObjRef(new VarSet());
    VarSet* vars = static_cast<VarSet*>(KeepsValue::requestRoot->getTarget());
    {
        HeapHold hold(vars);
        vars->define("store", new Any(*store));
        vars->define("keeper", Any::newReference(new KeepsValue()));
    }
    MemoryFile output;
    std::string failed;
    {
        // Only the host and the parser hold the root: read as the run starts, it is not read again.
        Parser parser("case", text, KeepsValue::requestRoot, 1, 0, true);
        parser.outputFile = &output;
        if (!parser.parseScript()) return "no parse";
        if (!parser.executeScript(nullptr, KeepsValue::requestRoot)) {
            const Error* e = parser.getError();
            char* msg = e ? const_cast<Error*>(e)->toString(&parser) : strdup("failed without an error");
            failed = msg;
            free(msg);
        }
    }
    delete KeepsValue::requestRoot;
    KeepsValue::requestRoot = nullptr;
    return failed;
}

}  // namespace

// A host shares one map across request roots; a run leaves a ring in it that holds a value only
// the ring still holds after the next run drops both from the map: through a bound member, a host
// object, or one value two ring maps share. The ring is freed when collected, and what it alone held
// goes with it: nothing is written or read after it was freed (the sanitizer build reports it),
// whether the request's root goes at the run's end or after it.
TEST(DeepValues, ACollectionNeverTouchesWhatClearingARingFreed) {
    struct Row {
        const char* name;
        const char* makes;
        // The host puts one value, referring to c, into both x and y.
        bool sharedValue;
    };
    const Row rows[] = {
        {"bound member", "<?JS var c = [1]; var x = {}; x.self = x; x.h = c.concat; store.x = x; store.c = c; ?>", false},
        {"host object", "<?JS var c = [1]; var x = {}; x.self = x; x.h = keeper(c); store.x = x; store.c = c; ?>",
         false},
        {"one value in two ring maps",
         "<?JS var c = [1]; var x = {}; x.self = x; var y = {}; y.self = y; x.y = y; y.x = x; store.x = x; "
         "store.y = y; store.c = c; ?>",
         true},
    };
    const char* drops[] = {"<?JS var d = keeper.dropRoot; store.x = 0; store.y = 0; store.c = 0; ?>",
                           "<?JS store.x = 0; store.y = 0; store.c = 0; ?>"};
    for (const Row& row : rows) {
        for (const char* drop : drops) {
            SCOPED_TRACE(std::string(row.name) + ": " + drop);
            ChildResult r = inChild([&row, drop]() -> std::string {
                registerCorePrototypes();
                Any* store;
                {
                    HeapHold hold;
                    hold.holdHeap(nullptr);
                    store = Any::newReference(new Attributes());
                }
                for (int round = 0; round < 20; round++) {
                    std::string failed = storeRequest(store, row.makes);
                    if (!failed.empty()) return "make: " + failed;
                    if (row.sharedValue) {
                        HeapHold hold;
                        hold.holdHeap(nullptr);
                        Attributes* s = static_cast<Attributes*>(store->getRefTarget());
                        Any* v = new Any(*s->getAttribute("c"));
                        static_cast<Attributes*>(s->getAttribute("x")->getRefTarget())->addAttribute("v", v);
                        static_cast<Attributes*>(s->getAttribute("y")->getRefTarget())->addAttribute("v", v);
                    }
                    failed = storeRequest(store, drop);
                    if (!failed.empty()) return "drop: " + failed;
                }
                zemCollectAll();
                HeapHold hold;
                hold.holdHeap(nullptr);
                delete store;
                return std::string("done");
            });
            EXPECT_TRUE(r.exited) << "signal " << r.signal;
            EXPECT_EQ(r.text, "done");
        }
    }
}

// Two threads, each running on a long-lived root of its own, write into two small maps both roots
// share and print one as JSON: the last thousand of ten thousand runs take about as long as the
// first thousand did, and what the collector tracks (and, unsanitized, resident memory) stays
// bounded.
TEST(DeepValues, RunsWritingIntoMapsTwoRootsShareCostTheSameOverTime) {
    ChildResult r = inChild([]() -> std::string {
        registerCorePrototypes();
        const int kRuns = 10000, kBlock = 1000;
        ObjRef* roots[2] = {new ObjRef(new VarSet()), new ObjRef(new VarSet())};
        std::string failed = runOn(roots[0],
                                   "<?JS var small = {}; for (var i = 0; i < 14; i++) { small['s' + i] = {\"n\": i}; } "
                                   "var big = {}; for (var j = 0; j < 50; j++) { big['b' + j] = [j]; } var i = 0; ?>");
        if (!failed.empty()) return "setup: " + failed;
        {
            VarSet* v0 = static_cast<VarSet*>(roots[0]->getTarget());
            VarSet* v1 = static_cast<VarSet*>(roots[1]->getTarget());
            HeapHold hold(v0);
            v1->define("small", new Any(*v0->get("small")));
            v1->define("big", new Any(*v0->get("big")));
            v1->define("i", new Any(0));
        }
        const char* text =
            "<?JS i++; small['s' + (i % 14)] = {\"n\": i, \"at\": [i]}; big['b' + (i % 50)] = {\"up\": small, \"v\": [i, {\"w\": i}]}; "
            "var t = JSON.stringify(small); ?>";
        double first[2] = {0, 0}, last[2] = {0, 0};
        std::string errors[2];
        long long rssMid = 0;
        std::mutex m;
        auto runs = [&](int k) {
            MemoryFile output;
            Parser p("case", text, roots[k], 1, 0, true);
            p.outputFile = &output;
            if (!p.parseScript()) {
                errors[k] = "no parse";
                return;
            }
            double blockStart = threadCpuUs();
            for (int i = 1; i <= kRuns; i++) {
                if (!p.executeScript(nullptr, roots[k])) {
                    errors[k] = "run failed";
                    return;
                }
                if (i % kBlock != 0) continue;
                double now = threadCpuUs();
                double us = (now - blockStart) / kBlock;
                blockStart = now;
                if (i == kBlock) first[k] = us;
                if (i == kRuns) last[k] = us;
                if (i == kRuns / 2) {
                    std::lock_guard<std::mutex> lk(m);
                    rssMid = std::max(rssMid, procfs::residentKb());
                }
            }
        };
        std::thread t0(runs, 0), t1(runs, 1);
        t0.join();
        t1.join();
        for (int k = 0; k < 2; k++)
            if (!errors[k].empty()) return errors[k];
        long long rssEnd = procfs::residentKb();
        size_t tracked = zemTrackedHolders();
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            delete roots[0];
            delete roots[1];
        }
        char line[300];
        snprintf(line, sizeof line, "first %.0f/%.0f us, last %.0f/%.0f us, tracked %zu, resident %lld -> %lld kB",
                 first[0], first[1], last[0], last[1], tracked, rssMid, rssEnd);
        bool good = last[0] <= 3 * first[0] + 50 && last[1] <= 3 * first[1] + 50 && tracked < 5000;
#if QIB_ZEM_POOL
        // Sanitized builds hold freed memory back for a while: resident memory means something here only.
        good = good && rssEnd <= rssMid + 32 * 1024;
#endif
        return std::string(good ? "bounded: " : "unbounded: ") + line;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text.compare(0, 9, "bounded: "), 0) << r.text;
    printf("%s\n", r.text.c_str());
}

// A host keeps ten thousand maps in one long-lived map that every request writes into: a request
// takes about as long as the same request with that map empty (the best mean of five blocks of
// each).
TEST(DeepValues, ARequestWritingIntoAMapOfManyMapsCostsWhatItChanged) {
    ChildResult r = inChild([]() -> std::string {
        registerCorePrototypes();
        Any* stores[2];
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            for (Any*& s : stores) s = Any::newReference(new Attributes());
        }
        const char* request = "<?JS store.last = {\"n\": 1, \"at\": [1]}; var r = {}; r.me = r; store.seen = r; ?>";
        auto measure = [&](Any* store, double* best) -> bool {
            *best = 1e18;
            for (int block = 0; block < 5; block++) {
                double start = threadCpuUs();
                for (int i = 0; i < 200; i++)
                    if (!storeRequest(store, request).empty()) return false;
                double us = (threadCpuUs() - start) / 200;
                if (us < *best) *best = us;
            }
            return true;
        };
        // The names a request writes come after the ten thousand maps: a look-up by name costs the
        // same in both maps, and only what the collector does differs.
        std::string failed = storeRequest(
            stores[1], "<?JS for (var i = 0; i < 10000; i++) { store['m' + i] = {\"i\": i, \"o\": {\"k\": i}, "
                       "\"a\": [i]}; } store.last = 0; store.seen = 0; ?>");
        if (!failed.empty()) return "fill: " + failed;
        double empty, full;
        if (!measure(stores[0], &empty) || !measure(stores[1], &full)) return std::string("request failed");
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            for (Any* s : stores) delete s;
        }
        char line[200];
        snprintf(line, sizeof line, "ratio %.1f (%.1f us / %.1f us)", full / empty, full, empty);
        return std::string(full <= 3 * empty ? "bounded: " : "unbounded: ") + line;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text.compare(0, 9, "bounded: "), 0) << r.text;
    printf("%s\n", r.text.c_str());
}

// With collections at every chance, an array element replaced by a run lets go of its old value
// while the array still lists it: no collection reads that value, nor what it referred to, once
// freed (the sanitizer build reports it).
TEST(DeepValues, ReplacingAnArrayElementUnderStressNeverReadsTheOldValue) {
    const ScriptCase cases[] = {
        {"a map element replaced by a number", "<?JS var a = [{}]; a[0] = 1; ?><? a[0] ?>|done", "1|done"},
        {"an array element replaced by a map", "<?JS var a = [[1], 2]; a[0] = {}; a[1] = a; a[1] = 3; ?><? a[1] ?>",
         "3"},
        {"a ring element replaced", "<?JS var r = {}; r.self = r; var a = [r]; r = 0; a[0] = 0; ?><? a[0] ?>", "0"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = inChild([&c] {
            zemGcStress = true;
            return runTemplate(c.text);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text.compare(0, strlen(c.result), c.result), 0) << r.text.substr(0, 400);
    }
}

// A host keeps a long-lived array of 131,072 numbers, which holds no map and so is never
// tracked; each request makes one small map referring to it. A request takes about as long as the
// same request with that array empty (the best mean of five blocks of each): its collection costs
// the map it made, not what the array it refers to holds.
TEST(DeepValues, ARequestReferringToALongLivedArrayOfNumbersCostsWhatItMade) {
    ChildResult r = inChild([]() -> std::string {
        registerCorePrototypes();
        Any* store;
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            store = Any::newReference(new Attributes());
        }
        const char* request = "<?JS var o = {\"d\": store.data}; store.seen = 1; ?>";
        auto measure = [&](double* best) -> bool {
            *best = 1e18;
            for (int block = 0; block < 5; block++) {
                double start = threadCpuUs();
                for (int i = 0; i < 100; i++)
                    if (!storeRequest(store, request).empty()) return false;
                double us = (threadCpuUs() - start) / 100;
                if (us < *best) *best = us;
            }
            return true;
        };
        double empty, full;
        std::string failed = storeRequest(store, "<?JS store.data = []; ?>");
        if (!failed.empty()) return "fill: " + failed;
        if (!measure(&empty)) return std::string("request failed");
        failed = storeRequest(store, "<?JS var d = [1]; for (var i = 0; i < 17; i++) { d = d.concat(d); } store.data = d; ?>");
        if (!failed.empty()) return "fill: " + failed;
        if (!measure(&full)) return std::string("request failed");
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            delete store;
        }
        char line[200];
        snprintf(line, sizeof line, "ratio %.1f (%.1f us / %.1f us)", full / empty, full, empty);
        return std::string(full <= 3 * empty ? "bounded: " : "unbounded: ") + line;
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text.compare(0, 9, "bounded: "), 0) << r.text;
    printf("%s\n", r.text.c_str());
}

// A host gives every request's root one long-lived map of many small maps, which the request never
// reads: the root's end drops the host's count on it, the one holder of the old generation, but a
// collection of that generation is weighed by the entries and edges it walks, so it is not due at
// every request. The request costs what it does whatever the map holds.
TEST(DeepValues, ARequestCostsTheSameWhateverTheSizeOfTheMapTheHostGivesItsRoot) {
    // QIB_LONG_RUNS=1 adds the hundred thousand and the million maps of the report.
    std::vector<int> sizes = {10000};
    if (getenv("QIB_LONG_RUNS")) {
        sizes.push_back(100000);
        sizes.push_back(1000000);
    }
    for (int kept : sizes) {
        SCOPED_TRACE(kept);
        ChildResult r = inChild([kept]() -> std::string {
            registerCorePrototypes();
            Any* stores[2];
            {
                HeapHold hold;
                hold.holdHeap(nullptr);
                for (Any*& s : stores) s = Any::newReference(new Attributes());
            }
            const char* request = "<?JS var q = 1; ?>";
            auto measure = [&](Any* store, double* best) -> bool {
                *best = 1e18;
                for (int block = 0; block < 5; block++) {
                    double start = threadCpuUs();
                    for (int i = 0; i < 200; i++)
                        if (!storeRequest(store, request).empty()) return false;
                    double us = (threadCpuUs() - start) / 200;
                    if (us < *best) *best = us;
                }
                return true;
            };
            {
                // Filled by the host: a run's look-ups by name would cost the square of the maps.
                HeapHold hold;
                hold.holdHeap(nullptr);
                Attributes* state = static_cast<Attributes*>(stores[1]->getRefTarget());
                for (int i = 0; i < kept; i++) {
                    Attributes* small = new Attributes();
                    small->setAttribute("i", i);
                    std::string name = "m" + std::to_string(i);
                    state->addAttribute(name.c_str(), Any::newReference(small));
                }
            }
            double empty, full;
            if (!measure(stores[0], &empty) || !measure(stores[1], &full)) return std::string("request failed");
            {
                HeapHold hold;
                hold.holdHeap(nullptr);
                for (Any* s : stores) delete s;
            }
            char line[200];
            snprintf(line, sizeof line, "ratio %.1f (%.1f us / %.1f us)", full / empty, full, empty);
            return std::string(full <= 3 * empty ? "bounded: " : "unbounded: ") + line;
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text.compare(0, 9, "bounded: "), 0) << r.text;
        printf("%d maps: %s\n", kept, r.text.c_str());
    }
}

namespace {
// A host object that keeps the value it was made with by a count of its own, as a host's handle
// does, and counts how many of it live: "keep(v)" answers a new one keeping v.
class LiveKeeper : public Translatable {
public:
    explicit LiveKeeper(Translatable* kept = nullptr) : _kept(kept) { live++; }
    ~LiveKeeper() override { live--; }
    int call(Parser* p, const Location*, Any** result, Any** args) override {
        Translatable* t = args && args[0] ? args[0]->getRefTarget() : nullptr;
        Any* v = nullptr;
        if (t && t->isAssignable()) {
            if (static_cast<Assignable*>(t)->get(p, &v) != 0) v = nullptr;
            t = v ? v->getRefTarget() : nullptr;
        }
        *result = Any::newReference(new LiveKeeper(t));
        delete v;
        return 0;
    }
    // It shows the collector what it keeps, as a host class keeping values does.
    void eachKept(void (*each)(void* arg, Translatable* kept), void* arg) const override {
        if (_kept.getTarget()) each(arg, _kept.getTarget());
    }
    void dropKept() override { _kept.set(nullptr); }
    static int live;

private:
    ObjRef _kept;
};
int LiveKeeper::live = 0;
}  // namespace

// A ring that passes through a host object keeping a value (a map holds the host object, which
// keeps the map) is garbage once nothing outside reaches it: a collection of every generation
// frees it, as it frees a ring of maps alone.
TEST(DeepValues, ARingThroughAHostObjectThatKeepsAValueIsFreed) {
    const ScriptCase cases[] = {
        {"a map keeping a host object that keeps it", "<?JS var x = {}; x.k = keep(x); x = 0; ?>", "freed 0"},
        {"an array in a ring through a host object", "<?JS var a = [1]; var x = {\"a\": a}; a[0] = keep(x); x = 0; a = 0; ?>",
         "freed 0"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = inChild([&c]() -> std::string {
            registerCorePrototypes();
            ObjRef* root = new ObjRef(new VarSet());
            {
                HeapHold hold(static_cast<VarSet*>(root->getTarget()));
                static_cast<VarSet*>(root->getTarget())->define("keep", Any::newReference(new LiveKeeper()));
            }
            std::string failed = runOn(root, c.text);
            if (!failed.empty()) return failed;
            {
                HeapHold hold;
                hold.holdHeap(nullptr);
                delete root;
            }
            zemCollectAll();
            return "freed " + std::to_string(LiveKeeper::live);
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.text, c.result);
    }
}

// With collections at every chance, a host that empties a map a run made (under the lock, as a
// host rebuilding a map does) lets go of each entry's value while the map still lists the entry:
// no collection reads the entry or the value once they are being freed (the sanitizer build
// reports it).
TEST(DeepValues, AHostClearingAMapUnderStressNeverReadsTheEntryItDeletes) {
    const char* makes[] = {"<?JS var m = {\"k\": {}}; ?>", "<?JS var m = {\"k\": [1], \"j\": {\"i\": {}}}; m.me = m; ?>"};
    for (const char* text : makes) {
        SCOPED_TRACE(text);
        ChildResult r = inChild([text]() -> std::string {
            zemGcStress = true;
            registerCorePrototypes();
            ObjRef* root = new ObjRef(new VarSet());
            std::string failed = runOn(root, text);
            if (!failed.empty()) return failed;
            HeapHold hold(static_cast<VarSet*>(root->getTarget()));
            Any* m = static_cast<VarSet*>(root->getTarget())->get("m");
            static_cast<Attributes*>(m->getRefTarget())->clear();
            delete root;
            return std::string("cleared");
        });
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "cleared");
    }
}

// A ring a long-lived map held while a few quiet runs went by (so it is kept among the oldest), let
// go of by a later run: it is freed by the time every root is gone, not kept until some later
// activity has the oldest holders collected.
TEST(DeepValues, ARingLetGoOfAfterQuietRunsGoesWithTheRoots) {
    ChildResult r = inChild([]() -> std::string {
        registerCorePrototypes();
        ObjRef* root = new ObjRef(new VarSet());
        ObjRef* quiet = new ObjRef(new VarSet());
        {
            HeapHold hold(static_cast<VarSet*>(root->getTarget()));
            static_cast<VarSet*>(root->getTarget())->define("keep", Any::newReference(new LiveKeeper()));
        }
        std::string failed = runOn(root, "<?JS var state = {}; var a = {}; a.me = a; a.k = keep(1); state.r = a; a = 0; ?>");
        for (int i = 0; failed.empty() && i < 6; i++) failed = runOn(quiet, "<?JS var z = 1; ?>");
        if (failed.empty()) failed = runOn(root, "<?JS state.r = 0; ?>");
        if (!failed.empty()) return failed;
        {
            HeapHold hold;
            hold.holdHeap(nullptr);
            delete root;
            delete quiet;
        }
        return "live " + std::to_string(LiveKeeper::live);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.text, "live 0");
}
