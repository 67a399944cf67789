// Runs arbitrary zem source, as fuzz_zem does, on a root whose values include host objects whose
// text and methods let zem's lock go, with an adversary at every let-go that changes the root's
// variables and the maps and arrays they reach (other values, unset variables, maps rebuilt or
// emptied): whatever a run reads across a let-go must be held or read afresh.
// Input: a flags byte (bit 0: template mode; bit 1: the root's last count goes during the run;
// the rest picks where the adversary's changes start), then the source. The root holds o and f
// (host objects), s (a text), shared (a map holding o, a text and a nested map), arr (an array),
// keep (called with a value, a host object keeping it) and store, a long-lived map every input's
// runs share, holding rings with bound members, host objects and one value in two maps. A second
// root runs the same source on another thread at the same time, and is let go of from this one.
// Every root also holds answer (called, a map made on a thread that holds no lock and handed over
// whole, as a directory call's answer is) and big, a long-lived map of many small maps that no run
// needs to read. Every generation of rings is collected at every chance (zem/any.h zemGcStress),
// and a holder the collector tracks that is freed off zem's lock aborts (zem/cycles.cpp).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "directory/attributes.h"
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

// Called with a value, a new one keeping it: a holder of values the ring collector does not see.
class Keeps : public Translatable {
public:
    explicit Keeps(Translatable* kept = NULL) : _kept(kept) {}
    // Reading "drop" lets the host's own count on the root go: the parser's go as the run ends.
    int getField(Parser* p, Any** result, const char* name) const override {
        if (strcmp(name, "drop") != 0) return Translatable::getField(p, result, name);
        delete hostRoot;
        hostRoot = NULL;
        *result = new Any(ANY_UNDEFINED);
        return 0;
    }
    static thread_local ObjRef* hostRoot;
    int call(Parser*, const Location*, Any** result, Any** args) override {
        Any* v = args && args[0] ? args[0] : NULL;
        *result = Any::newReference(new Keeps(v && !v->isOpaque() ? v->getRefTarget() : NULL));
        return 0;
    }

private:
    ObjRef _kept;
};
thread_local ObjRef* Keeps::hostRoot = NULL;

// Its call answers a map holding a map, made on a thread that holds no lock while the run's thread
// lets the lock go, and hands it over whole: the run holds the only count on it.
class Answers : public Translatable {
public:
    int call(Parser*, const Location*, Any** result, Any**) override {
        Any* made = NULL;
        {
            HeapCallOut out;
            std::thread([&made] {
                Attributes* inner = new Attributes();
                inner->setAttribute("n", 1);
                Attributes* a = new Attributes();
                a->addAttribute("inner", Any::newReference(inner));
                made = Any::newReference(a);
            }).join();
        }
        *result = made;
        return 0;
    }
};

// A long-lived map of many small maps, none a holder, given to every root.
Any* bigMap() {
    static Any* big = NULL;
    HeapHold hold;
    hold.holdHeap(NULL);
    if (big == NULL) {
        Attributes* a = new Attributes();
        for (int i = 0; i < 1000; i++) {
            Attributes* small = new Attributes();
            small->setAttribute("i", i);
            std::string name = "m" + std::to_string(i);
            a->addAttribute(name.c_str(), Any::newReference(small));
        }
        big = Any::newReference(a);
    }
    return big;
}

bool boundedRun(const std::string& text) {
    static const char* const repeaters[] = {"while", "for", "do", "function"};
    if (text.size() > 200) return false;
    for (const char* w : repeaters)
        if (text.find(w) != std::string::npos) return false;
    return true;
}

const char* kPrelude =
    "var shared = {}; shared.a = o; shared.b = \"bee\"; shared.n = {\"c\": o, \"d\": [o, 1]}; "
    "var arr = [o, \"x\", shared.n, 2]; var ans = answer(); ans.inner.up = ans; shared.ans = ans; "
    "var big1 = big.m1;";

// Rings in the long-lived map: through a bound member, a host object, and two maps holding each other.
const char* kStoreRings =
    "var c = [1]; var x = {}; x.self = x; x.h = c.concat; x.k = keep(c); store.x = x; store.c = c; "
    "var y = {}; y.x = x; x.y = y; store.y = y;";

// The map every input's runs write into; emptied now and then so it stays small.
Any* longLivedStore() {
    static Any* store = NULL;
    static unsigned long inputs = 0;
    HeapHold hold;
    hold.holdHeap(NULL);
    if (store == NULL) store = Any::newReference(new Attributes());
    if (++inputs % 64 == 0) static_cast<Attributes*>(store->getRefTarget())->clear();
    return store;
}

ObjRef* newRoot(Any* store) {
    ObjRef* root = new ObjRef(new VarSet());
    VarSet* vars = static_cast<VarSet*>(root->getTarget());
    HeapHold hold(vars);
    vars->define("o", Any::newReference(new CallsOut()));
    vars->define("f", Any::newReference(new CallsOut()));
    vars->define("s", new Any("a text long enough to be on the heap, not inside the value"));
    vars->define("keep", Any::newReference(new Keeps()));
    vars->define("store", new Any(*store));
    vars->define("answer", Any::newReference(new Answers()));
    vars->define("big", new Any(*bigMap()));
    return root;
}

void runOn(ObjRef* root, const char* text, bool templateMode) {
    MemoryFile output;
    Parser p("fuzz", text, root, 1, 0, templateMode);
    p.outputFile = &output;
    if (p.parseScript()) p.executeScript(NULL, root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), registerCorePrototypes(), zemGcStress = true, true);
    (void)init;
    if (size < 1) return 0;
    std::string text((const char*)data + 1, size - 1);
    if (!boundedRun(text)) return 0;
    bool templateMode = data[0] & 1;
    bool dropDuring = data[0] & 2;
    Any* store = longLivedStore();
    ObjRef* root = newRoot(store);
    VarSet* vars = static_cast<VarSet*>(root->getTarget());
    runOn(root, kPrelude, false);
    runOn(root, kStoreRings, false);
    {
        // One value in two maps of the rings.
        HeapHold hold(vars);
        Attributes* st = static_cast<Attributes*>(store->getRefTarget());
        Any* c = st->getAttribute("c");
        Any* x = st->getAttribute("x");
        Any* y = st->getAttribute("y");
        if (c && x && y && x->getRefTarget() && y->getRefTarget() &&
            typeid(*x->getRefTarget()) == typeid(Attributes) && typeid(*y->getRefTarget()) == typeid(Attributes)) {
            Any* v = new Any(*c);
            static_cast<Attributes*>(x->getRefTarget())->addAttribute("v", v);
            static_cast<Attributes*>(y->getRefTarget())->addAttribute("v", v);
        }
    }
    ObjRef* other = newRoot(store);
    {
        LetGoAdversary adversary(LetGoAdversary::WRECK, data[0] >> 2);
        // The adversary holds the roots it attacks: one whose last count goes during the run is not one.
        adversary.addRoot(dropDuring ? static_cast<VarSet*>(other->getTarget()) : vars);
        std::thread second([other, &text, templateMode] { runOn(other, text.c_str(), templateMode); });
        {
            std::string mine = text;
            if (dropDuring) mine = (templateMode ? "<?JS var d_ = keep.drop; ?>" : "var d_ = keep.drop; ") + text;
            MemoryFile output;
            Parser p("fuzz", mine.c_str(), root, 1, 0, templateMode);
            p.outputFile = &output;
            Keeps::hostRoot = root;
            if (p.parseScript()) p.executeScript(NULL, root);
            root = Keeps::hostRoot;
            Keeps::hostRoot = NULL;
        }
        second.join();
        adversary.dropRoots();
    }
    // The second root goes from this thread, the first (unless gone) after it.
    delete other;
    delete root;
    return 0;
}
