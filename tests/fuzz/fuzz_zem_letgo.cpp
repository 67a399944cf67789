// Runs arbitrary zem source, as fuzz_zem does, on a root whose values include host objects whose
// text and methods let zem's lock go, with an adversary at every let-go that changes the root's
// variables and the maps and arrays they reach (other values, unset variables, maps rebuilt or
// emptied): whatever a run reads across a let-go must be held or read afresh.
// Input: a flags byte (bit 0: template mode; the rest picks where the adversary's changes start),
// then the source. The root holds o and f (host objects), s (a text), shared (a map holding o, a
// text and a nested map) and arr (an array).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "zem/any.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/prototypes.h"
#include "zem/tests/letgo_adversary.h"
#include "zem/varset.h"

namespace {

// Its text and methods are host code: each lets the lock go.
class CallsOut : public Translatable {
public:
    char* toString(Parser*) override {
        HeapCallOut out;
        return strdup("told");
    }
    char* toJSON(Parser* p) override { return toString(p); }
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override {
        char* text = NULL;
        if (args && args[0] && !args[0]->convertToString(p, text)) text = NULL;
        { HeapCallOut out; }
        (void)self;
        (void)member;
        *result = Any::adoptText(text ? text : strdup(""));
        return 0;
    }
    int call(Parser*, const Location*, Any** result, Any** args) override {
        int n = 0;
        while (args && args[n]) n++;
        { HeapCallOut out; }
        *result = new Any(n);
        return 0;
    }
};

bool boundedRun(const std::string& text) {
    static const char* const repeaters[] = {"while", "for", "do", "function"};
    if (text.size() > 200) return false;
    for (const char* w : repeaters)
        if (text.find(w) != std::string::npos) return false;
    return true;
}

const char* kPrelude =
    "var shared = {}; shared.a = o; shared.b = \"bee\"; shared.n = {\"c\": o, \"d\": [o, 1]}; "
    "var arr = [o, \"x\", shared.n, 2];";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), registerCorePrototypes(), true);
    (void)init;
    if (size < 1) return 0;
    std::string text((const char*)data + 1, size - 1);
    if (!boundedRun(text)) return 0;
    bool templateMode = data[0] & 1;
    ObjRef* root = new ObjRef(new VarSet());
    VarSet* vars = static_cast<VarSet*>(root->getTarget());
    {
        HeapHold hold(vars);
        vars->define("o", Any::newReference(new CallsOut()));
        vars->define("f", Any::newReference(new CallsOut()));
        vars->define("s", new Any("a text long enough to be on the heap, not inside the value"));
    }
    {
        Parser prelude("prelude", kPrelude, root, 1, 0, false);
        if (prelude.parseScript()) prelude.executeScript(NULL, root);
    }
    {
        LetGoAdversary adversary(LetGoAdversary::WRECK, data[0] >> 1);
        adversary.addRoot(vars);
        MemoryFile output;
        Parser p("fuzz", text.c_str(), root, 1, 0, templateMode);
        p.outputFile = &output;
        if (p.parseScript()) p.executeScript(NULL, root);
        adversary.dropRoots();
    }
    delete root;
    return 0;
}
