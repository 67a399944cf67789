// Parses arbitrary zem source as an expression and as a script (or template), then runs the script
// when it cannot run for long: no loops and no functions, so no recursion either.
// Input: a flags byte (bit 0: template mode), then the source.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "runtime/log.h"
#include "zem/any.h"
#include "zem/json.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/pattern.h"
#include "zem/prototypes.h"
#include "zem/varset.h"

namespace {

// Short sources only, and none that can repeat work: every statement then runs at most once and
// every value stays small.
bool boundedRun(const std::string& text) {
    static const char* const repeaters[] = {"while", "for", "do", "function"};
    if (text.size() > 160) return false;
    for (const char* w : repeaters)
        if (text.find(w) != std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), registerCorePrototypes(), true);
    (void)init;
    if (size < 1) return 0;
    bool templateMode = data[0] & 1;
    std::string text((const char*)data + 1, size - 1);
    {
        ObjRef root(new VarSet());
        Parser p("fuzz", text.c_str(), &root, 1, 0, false);
        p.parse();
    }
    ObjRef root(new VarSet());
    MemoryFile output;
    Parser p("fuzz", text.c_str(), &root, 1, 0, templateMode);
    p.outputFile = &output;
    if (p.parseScript() && boundedRun(text)) p.executeScript(NULL, &root);
    return 0;
}
