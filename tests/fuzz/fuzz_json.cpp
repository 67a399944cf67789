// Parses arbitrary text as JSON, the way JSON.parse does, and writes back what it read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "runtime/log.h"
#include "zem/any.h"
#include "zem/parser.h"
#include "zem/varset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setLog("/dev/null"), true);
    (void)init;
    std::string text((const char*)data, size);
    ObjRef scope(new VarSet());
    Parser* reader = new Parser("JSON", text.c_str(), &scope, 1, 0, false);
    Any* value = reader->parseJSON();
    if (value != NULL) {
        char* back = value->toJSON(reader);
        free(back);
        delete value;
    }
    delete reader;
    return 0;
}
