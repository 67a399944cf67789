/*
 * Checks the text that buildJSON makes from a format string and a variable argument list. Each
 * letter of the format consumes a key and a value, and "l" a further function that walks the list.
 * Results are heap strings, which take() copies and frees.
 */
#include "zem/buildjson.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "runtime/translatable.h"

namespace {

struct Named : public Translatable {
    explicit Named(const char* t) : _t(t) {}
    // A Named without text returns NULL, which separates "a" from "o": "a" leaves such an item
    // out, while "o" writes null.
    char* toString(Parser*) override { return _t ? strdup(_t) : NULL; }
    const char* _t;
};

std::string take(char* s) {
    std::string r = s ? s : "<NULL>";
    free(s);
    return r;
}

// A list cursor over a NULL-terminated array of texts.
char* nextText(void** cursor) {
    // Returns the current text and moves the cursor on, setting it to NULL after the last one. The
    // first text is copied unchecked, so an empty list must be passed as a NULL cursor.
    const char** at = (const char**)*cursor;
    char* s = strdup(*at);
    *cursor = at[1] ? (void*)(at + 1) : NULL;
    return s;
}

TEST(BuildJSON, EveryFormatLetter) {
    Named obj("{ \"x\" : 1 }"), noText(NULL);
    const char* list[] = {"1", "\"two\"", NULL};
    // Variable arguments are not converted to a parameter type, so the casts and LL suffixes are
    // needed to pass what each letter reads.
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {take(buildJSON("sib", "name", "web", "port", 80, "on", 1)),
         "{ \"name\" : \"web\", \"port\" : 80, \"on\" : true }"},
        {take(buildJSON("")), "{  }"},
        {take(buildJSON("b", "off", 0)), "{ \"off\" : false }"},
        {take(buildJSON("i", "n", -5)), "{ \"n\" : -5 }"},
        {take(buildJSON("j", "big", 1234567890123LL)), "{ \"big\" : 1234567890123 }"},
        {take(buildJSON("s", "missing", (const char*)NULL)), "{ \"missing\" : null }"},
        {take(buildJSON("a", "obj", (Translatable*)&obj)), "{ \"obj\" : { \"x\" : 1 } }"},
        {take(buildJSON("sa", "k", "v", "obj", (Translatable*)NULL)), "{ \"k\" : \"v\" }"},
        {take(buildJSON("sa", "k", "v", "obj", (Translatable*)&noText)), "{ \"k\" : \"v\" }"},
        {take(buildJSON("o", "obj", (Translatable*)&obj)), "{ \"obj\" : { \"x\" : 1 } }"},
        {take(buildJSON("o", "obj", (Translatable*)&noText)), "{ \"obj\" : null }"},
        // A left-out item does not double the separator.
        {take(buildJSON("sos", "a", "1", "obj", (Translatable*)NULL, "b", "2")),
         "{ \"a\" : \"1\", \"b\" : \"2\" }"},
        {take(buildJSON("l", "list", (void*)list, nextText)), "{ \"list\" : [ 1, \"two\"] }"},
        {take(buildJSON("l", "list", (void*)NULL, nextText)), "{ \"list\" : [ ] }"},
        {take(buildJSON("zi", "ignored", "n", 3)), "{ \"n\" : 3 }"},
        {take(buildJSON("s", "q", "say \"hi\"")), "{ \"q\" : \"say \"hi\"\" }"},  // not escaped
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BuildJSON, TimeCarriesTheLocalTimeAsAComment) {
    time_t zero = 0;
    struct tm local;
    ASSERT_NE(localtime_r(&zero, &local), nullptr);
    char stamp[128];
    // Formatted at run time because the text depends on the time zone and locale of the machine.
    strftime(stamp, sizeof stamp, "%x %X", &local);
    EXPECT_EQ(take(buildJSON("t", "at", 0LL)), std::string("{ \"at\" : 0 /* ") + stamp + " */ }");
    // Past 2038 the seconds do not wrap.
    EXPECT_NE(take(buildJSON("t", "at", 4102444800LL)).find("4102444800 /* "), std::string::npos);
}

}  // namespace
