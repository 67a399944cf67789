// The server's small helpers: the path of a get or put, and the stamp of version information.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "filetransfer/ftserv.h"

namespace {

TEST(ConvertPath, NamesOfTheComponentsAfterTheFirstMakeThePath) {
    struct {
        const char* text;
        int code;
        const char* path;
    } cases[] = {
        {"/host:id=1/file:name=tmp/file:name=x.txt", 0, "/tmp/x.txt"},
        {"/host:id=1", 0, ""},
        {"/host:id=1/file:name=\"/\"/file:name=etc", 0, "/etc"},  // a root component adds nothing
        {"/host:id=1/file:name=tmp/file:name=..", 23, ""},
        {"/host:id=1/file:name=.", 23, ""},
        {"/host:id=1/file:name=\"a/b\"", 23, ""},
        {"/host:id=1/file:name=\"\"", 23, ""},
        {"/host:id=1/file:other=x", 23, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        char out[64] = "junk";
        EXPECT_EQ(s_convertPath(c.text, out, sizeof out), c.code);
        if (c.code == 0) {
            EXPECT_STREQ(out, c.path);
        }
    }
    // A parse error comes back as it is.
    char out[64];
    int err = s_convertPath("no-slash", out, sizeof out);
    EXPECT_NE(err, 0);
    EXPECT_NE(err, 23);
    // A path that does not fit is refused, not cut.
    char small[8];
    EXPECT_EQ(s_convertPath("/host:id=1/file:name=abcdefgh", small, sizeof small), 23);
}

TEST(MiniGuid, TwelveHexDigitsStartingWithTheSeconds) {
    time_t before = time(nullptr);
    char* g = makeMiniGuid();
    time_t after = time(nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(strlen(g), 12u);
    EXPECT_EQ(strspn(g, "0123456789abcdef"), 12u);
    long long secs = strtoll(std::string(g, 8).c_str(), nullptr, 16);
    EXPECT_GE(secs, (long long)before);
    EXPECT_LE(secs, (long long)after);
    EXPECT_LT(strtol(g + 8, nullptr, 16), 1000);  // milliseconds
    free(g);
}

}  // namespace
