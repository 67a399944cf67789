// Host code a script calls, which lets zem's lock go meanwhile and may run other scripts. Each case
// runs in a child process: a wait that never ends fails its own case instead of hanging the suite.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/sem.h"
#include "tests/support/waits.h"
#include "zem/any.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

namespace {

// body in a child process; its text back, or "killed" when it had not ended within the bound.
std::string inChild(std::function<std::string()> body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = body();
        ssize_t n = write(fds[1], text.data(), text.size());
        _exit(n == (ssize_t)text.size() ? 0 : 3);
    }
    close(fds[1]);
    long long deadline = qib_monotonic_ms() + testwait::ms(30000);
    std::string out;
    char buf[1024];
    for (;;) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        long long left = deadline - qib_monotonic_ms();
        if (left <= 0 || poll(&pfd, 1, (int)left) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (qib_monotonic_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return "killed: " + out;
        }
        usleep(10000);
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "failed: " + out;
}

// Two threads meet here, each giving up after the bound.
struct Meeting {
    std::atomic<int> arrived{0};
    bool meet() {
        arrived++;
        long long deadline = qib_monotonic_ms() + testwait::ms(5000);
        while (arrived.load() < 2) {
            if (qib_monotonic_ms() > deadline) return false;
            usleep(1000);
        }
        return true;
    }
};

// A host function: with the lock let go of, as host code a script calls is, it meets the other
// thread's call and then runs the other script's parser on its own root. Its first call only.
class RunsOther : public Translatable {
public:
    RunsOther(Meeting* m, Parser** other, ObjRef* otherRoot, std::atomic<int>* nestedDone)
        : _m(m), _other(other), _otherRoot(otherRoot), _nestedDone(nestedDone) {}
    int call(Parser*, const Location*, Any** result, Any**) override {
        *result = new Any();
        if (_calls.fetch_add(1) > 0) return 0;
        HeapCallOut out;
        if (!_m->meet()) return 0;
        (*_other)->executeScript(nullptr, _otherRoot);
        (*_nestedDone)++;
        return 0;
    }

private:
    Meeting* _m;
    Parser** _other;
    ObjRef* _otherRoot;
    std::atomic<int>* _nestedDone;
    std::atomic<int> _calls{0};
};

}  // namespace

// Script A on parser P1 calls host code that runs P2 while script B on P2 calls host code that runs
// P1: one of the two runs is refused, and both threads end, instead of each waiting for the other's
// parser for good.
TEST(HostCalls, RunsThatEachWaitForTheOthersParserDoNotWaitForGood) {
    std::string out = inChild([] {
        registerCorePrototypes();
        Meeting m;
        std::atomic<int> nested{0};
        ObjRef r1(new VarSet()), r2(new VarSet());
        Parser* p1 = nullptr;
        Parser* p2 = nullptr;
        static_cast<VarSet*>(r1.getTarget())->define("go", Any::newReference(new RunsOther(&m, &p2, &r2, &nested)));
        static_cast<VarSet*>(r2.getTarget())->define("go", Any::newReference(new RunsOther(&m, &p1, &r1, &nested)));
        const char* text = "go(); var done = 1;";
        p1 = new Parser("a", text, &r1, 1, 0, false);
        p2 = new Parser("b", text, &r2, 1, 0, false);
        if (!p1->parseScript() || !p2->parseScript()) return std::string("parse");
        std::atomic<int> ended{0};
        std::thread a([&] {
            p1->executeScript(nullptr, &r1);
            ended++;
        });
        std::thread b([&] {
            p2->executeScript(nullptr, &r2);
            ended++;
        });
        a.join();
        b.join();
        std::string text2 = "ended " + std::to_string(ended.load()) + " nested " + std::to_string(nested.load());
        delete p1;
        delete p2;
        return text2;
    });
    EXPECT_EQ(out, "ended 2 nested 2");
}

namespace {

// Host code that, on its first call, runs or parses again the very parser whose run called it: 1 when
// that was done, 0 when refused.
class RunsItsCaller : public Translatable {
public:
    RunsItsCaller(ObjRef* root, int step) : _root(root), _step(step) {}
    int call(Parser* p, const Location*, Any** result, Any**) override {
        if (_calls.fetch_add(1) > 0) {
            *result = new Any(0);
            return 0;
        }
        HeapCallOut out;
        bool ok = false;
        switch (_step) {
            case 0:
                ok = p->executeScript(nullptr, _root);
                break;
            case 1: {
                Any* v = nullptr;
                ok = p->executeExpression(nullptr, _root, &v);
                delete v;
                break;
            }
            case 2:
                ok = p->parseScript();
                break;
            case 3:
                ok = p->parse();
                break;
            default: {
                Any* v = p->parseJSON();
                ok = v != nullptr;
                delete v;
                break;
            }
        }
        *result = new Any(ok ? 1 : 0);
        return 0;
    }

private:
    ObjRef* _root;
    int _step;
    std::atomic<int> _calls{0};
};

}  // namespace

// Host code a run calls runs or parses that run's own parser again: it is refused, and the run
// that called it goes on with its scopes, tree and error as they were.
TEST(HostCalls, HostCodeCannotRunAgainTheParserWhoseRunCalledIt) {
    struct Row {
        const char* name;
        int step;
    };
    const Row rows[] = {{"a script run", 0},
                        {"an expression run", 1},
                        {"a script parse", 2},
                        {"an expression parse", 3},
                        {"a JSON parse", 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out = inChild([&row] {
            registerCorePrototypes();
            ObjRef root(new VarSet());
            VarSet* vars = static_cast<VarSet*>(root.getTarget());
            vars->define("again", Any::newReference(new RunsItsCaller(&root, row.step)));
            vars->define("y", new Any(0));
            const char* text =
                "var g; function g(a) { var x = a + 1; var r = again(); var z = [x, r]; return z; }; "
                "y = g(4);";
            Parser* p = new Parser("a", text, &root, 1, 0, false);
            if (!p->parseScript()) return std::string("parse");
            bool ok = p->executeScript(nullptr, &root);
            std::string res;
            {
                HeapHold hold(vars);
                char* t = vars->get("y")->toString(p);
                res = std::string(ok && !p->hasError() ? "ok " : "failed ") + (t ? t : "");
                free(t);
            }
            delete p;
            return res;
        });
        EXPECT_EQ(out, "ok [ 5, 0 ]");
    }
}
