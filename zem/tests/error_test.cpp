/*
 * Checks the text an Error prints for its type, message and trace, and the fields getField returns
 * by name. The tests build their traces with frames, which gives a NULL-ended array of Location
 * pointers, and hand returned texts to take, which copies them into a std::string and frees the
 * buffer. A copied Error must print the same text as its source.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "zem/any.h"
#include "zem/error.h"

namespace {

std::string take(char* t) {
    std::string s = t ? t : "<NULL>";
    free(t);
    return s;
}

Location** frames(Location* a, Location* b = NULL) {
    // Three slots for at most two frames: calloc zeroes the last one, so the list still ends in
    // NULL when both are given, and frames(NULL) is an empty trace.
    Location** l = (Location**)calloc(3, sizeof(Location*));
    l[0] = a;
    l[1] = b;
    return l;
}

TEST(ErrorTest, TextsOfErrorsAndLocations) {
    struct Case {
        Error::Type type;
        Location** trace;
        const char* text;
    } cases[] = {
        {Error::TypeError, frames(new Location("f", "s", 3, 7)), "TypeError: bad\n    at: f (s:3:7)"},
        {Error::TypeError, frames(new Location("s", 3, 7)), "TypeError: bad\n    at: s:3:7"},
        {Error::SyntaxError, frames(new Location("g", "a.js", 1, 2), new Location("b.js", 4, 5)),
         "SyntaxError: bad\n    at: g (a.js:1:2)\n    at: b.js:4:5"},
        {Error::NoType, frames(NULL), ": bad"},
    };
    for (Case& c : cases) {
        Error e(c.type, 46, "bad", c.trace);
        EXPECT_EQ(c.text, take(e.toString(NULL)));
        Error copy(e);
        EXPECT_EQ(c.text, take(copy.toString(NULL)));
    }
    Location loc("s.js", 12, 4);
    EXPECT_EQ("(s.js:12:4)", take(loc.toString(NULL)));
}

TEST(ErrorTest, FieldsOfAnError) {
    Error withFrame(Error::RangeError, 46, "ignored text", frames(new Location("f", "s.js", 3, 7)));
    Error bare(Error::URIError, 46, "x", frames(NULL));
    struct Case {
        const Error* e;
        const char* field;
        const char* text;
    } cases[] = {
        {&withFrame, "lineNumber", "3"},
        {&withFrame, "columnNumber", "7"},
        {&withFrame, "fileName", "\"s.js\""},
        {&withFrame, "name", "\"RangeError\""},
        {&withFrame, "message", "\"Variable not defined\""},
        {&withFrame, "stack", "\"RangeError: ignored text\n    at: f (s.js:3:7)\""},
        {&bare, "lineNumber", "0"},
        {&bare, "columnNumber", "0"},
        {&bare, "fileName", "<NULL>"},
        {&bare, "name", "\"URIError\""},
    };
    // The message field follows the error code, not the text passed in: code 46 gives "Variable
    // not defined", while "ignored text" shows up only in the stack.
    for (const Case& c : cases) {
        Any* r = NULL;
        EXPECT_EQ(0, c.e->getField(NULL, &r, c.field)) << c.field;
        ASSERT_NE(nullptr, r);
        if (r->getType() == ANY_STRING) {
            EXPECT_EQ(ANY_PLAIN_STRING, r->getTypeWord());
        }
        EXPECT_EQ(c.text, take(r->toString(NULL))) << c.field;
        delete r;
    }
    EXPECT_EQ(9223, bare.getObjectID());
    EXPECT_EQ(Error::URIError, bare.getType());
}

}  // namespace
