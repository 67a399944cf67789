/*
 * Checks how ns_strtok_r splits text, mainly where it keeps empty tokens. The first call gets the
 * text and later calls get null, with the position carried in the save pointer. A helper collects
 * all tokens for the table of cases, while two tests make the calls by hand to look at the state
 * between them.
 */
#include "runtime/ns_strtok.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits a writable copy, because the function takes a non-const buffer and the rows are literals.
// Each token is copied out before the buffer goes away. The loop gives up after 101 tokens, so a
// position that stops advancing fails the comparison instead of hanging.
std::vector<std::string> tokens(const std::string& text, const char* delims) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::vector<std::string> out;
    char* save = nullptr;
    for (char* t = ns_strtok_r(buf.data(), delims, &save); t != nullptr;
         t = ns_strtok_r(nullptr, delims, &save)) {
        out.push_back(t);
        if (out.size() > 100) break;
    }
    return out;
}

// A delimiter ends the token before it, even an empty one, but does not start another at the end
// of the text. So ",," gives two empty tokens, not three, and empty text gives none. In "a ;b" the
// space ends "a" and the semicolon ends an empty token.
TEST(NsStrtok, KeepsEmptyTokensButNoneAfterATrailingDelimiter) {
    using V = std::vector<std::string>;
    const struct {
        const char* text;
        const char* delims;
        V want;
    } rows[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {"a", ",", {"a"}},
        {"", ",", {}},
        {",", ",", {""}},
        {",,", ",", {"", ""}},
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a b;c", " ;", {"a", "b", "c"}},
        {"a ;b", " ;", {"a", "", "b"}},
        {"key=value", ",", {"key=value"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.want, tokens(r.text, r.delims)) << "text \"" << r.text << "\"";
}

TEST(NsStrtok, StaysAtTheEndOnceExhausted) {
    char text[] = "x";
    char* save = nullptr;
    EXPECT_STREQ("x", ns_strtok_r(text, ",", &save));
    EXPECT_EQ(nullptr, ns_strtok_r(nullptr, ",", &save));
    EXPECT_EQ(nullptr, ns_strtok_r(nullptr, ",", &save));
}

TEST(NsStrtok, DelimitersMayChangeBetweenCalls) {
    char text[] = "a,b;c";
    char* save = nullptr;
    EXPECT_STREQ("a", ns_strtok_r(text, ",", &save));
    EXPECT_STREQ("b", ns_strtok_r(nullptr, ";", &save));
    EXPECT_STREQ("c", ns_strtok_r(nullptr, ";", &save));
    EXPECT_EQ(nullptr, ns_strtok_r(nullptr, ";", &save));
}

}  // namespace
