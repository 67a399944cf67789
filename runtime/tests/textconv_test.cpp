/*
 * Checks the streaming conversion of encoded bytes to UTF-8 and the u8_ string helpers, mostly
 * with tables of inputs and expected results. A converter pushes text and error messages into a
 * Collector during its constructor and append, so the checks follow those calls directly. Where
 * helpers write UTF-8 or escapes into a sized buffer, the tests allocate a few extra bytes filled
 * with '#' to reveal a write past the size. The detection and printf tests change process-wide
 * state, the log level and descriptor 1, and must restore it before they end.
 */
#include "runtime/textconv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/tests/log_capture.h"

namespace {

// Receives the converter's output by pointer, so it is declared before the converter and outlives
// it.
class Collector : public EncodingOutput {
public:
    void fromConverter(const char* data, int len) override {
        EXPECT_GE(len, 0);
        // One call delivers at most 4096 bytes, so a longer text arrives in several calls and has
        // to be joined here.
        EXPECT_LE(len, 4096);
        // Appended by length, which keeps zero bytes and needs no terminator after data.
        text.append(data, (size_t)len);
        calls++;
    }
    void encodingError(const char* message) override { errors.push_back(message); }

    std::string text;
    int calls = 0;
    std::vector<std::string> errors;
};

// Used on both sides of a comparison so that a failure shows bytes instead of unprintable text.
// The empty string gives an empty result.
std::string hex(const std::string& s) {
    std::string out;
    // Exactly two digits, a space and the terminator.
    char b[4];
    // Unsigned on purpose: a negative char would be widened with its sign and 0xE9 would no longer
    // print as two digits.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

TEST(EncodingConverter, SequenceSplitBetweenChunksWaitsForItsRest) {
    Collector out;
    EncodingConverter c(&out, "UTF-8");
    // 0xC3 announces a two-byte sequence. The converter has to hold it without output or error
    // until 0xA9 arrives in the next chunk.
    c.append("\xC3", 1);
    EXPECT_EQ(out.text, "");
    c.append("\xA9", 1);
    EXPECT_EQ(out.text, "\xC3\xA9");
    EXPECT_TRUE(out.errors.empty());
}

// Chunk borders come from whoever supplies the bytes, so they must not influence the text, even
// inside a surrogate pair or a four-byte GB18030 sequence.
TEST(EncodingConverter, EverySplitPointGivesTheSameText) {
    struct Row {
        const char* encoding;
        // A std::string because UTF-16LE input contains zero bytes; that row passes its length of
        // 8 explicitly.
        std::string input;
        std::string utf8;
    };
    const std::vector<Row> rows = {
        {"UTF-8", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"Shift_JIS", "\x82\xA0\x82\xA2x", "\xE3\x81\x82\xE3\x81\x84x"},
        {"UTF-16LE", std::string("a\0\xAC\x20\x3D\xD8\x00\xDE", 8), "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"GB18030", "\xC4\xE3\x81\x30\x81\x30", "\xE4\xBD\xA0\xC2\x80"},
    };
    for (const Row& r : rows) {
        // Includes 0 and the full size, so an empty chunk before or after the text is covered as
        // well. The 8-byte UTF-16LE row gives nine splits.
        for (size_t split = 0; split <= r.input.size(); split++) {
            SCOPED_TRACE(std::string(r.encoding) + " split at " + std::to_string(split));
            Collector out;
            EncodingConverter c(&out, r.encoding);
            c.append(r.input.data(), split);
            c.append(r.input.data() + split, r.input.size() - split);
            EXPECT_EQ(hex(out.text), hex(r.utf8));
            EXPECT_TRUE(out.errors.empty());
        }
        // A single split leaves one border. Here a four-byte sequence is spread over four appends,
        // so the pending state must survive several calls.
        SCOPED_TRACE(std::string(r.encoding) + " byte by byte");
        Collector out;
        EncodingConverter c(&out, r.encoding);
        for (char b : r.input) c.append(&b, 1);
        EXPECT_EQ(hex(out.text), hex(r.utf8));
    }
}

TEST(EncodingConverter, LargeChunksConvertInPieces) {
    // 3-byte characters do not divide the 4096-byte input buffer, so pieces end inside sequences.
    std::string euro;
    for (int i = 0; i < 5000; i++) euro += "\xE2\x82\xAC";
    Collector out;
    EncodingConverter c(&out, "UTF-8");
    c.append(euro.data(), euro.size());
    EXPECT_EQ(out.text, euro);
    // The 15000 bytes of output need at least four calls, since three calls of 4096 carry only
    // 12288.
    EXPECT_GE(out.calls, 4);

    // Latin-1 doubles in size: one piece fills the output buffer more than once.
    std::string latin(10000, '\xE9');
    Collector out2;
    EncodingConverter c2(&out2, "ISO-8859-1");
    c2.append(latin.data(), latin.size());
    ASSERT_EQ(out2.text.size(), 20000u);
    // Stops at the first wrong pair and prints its offset, instead of reporting up to 10000
    // failures.
    for (size_t i = 0; i < out2.text.size(); i += 2) ASSERT_EQ(out2.text.substr(i, 2), "\xC3\xA9") << i;
    EXPECT_TRUE(out2.errors.empty());
}

// The error comes from the constructor: nothing is appended before the check.
TEST(EncodingConverter, UnknownEncodingIsReported) {
    Collector out;
    EncodingConverter c(&out, "no-such-charset");
    ASSERT_EQ(out.errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // "U_" in the error name is left open.
    EXPECT_EQ(
        out.errors[0].rfind("Invalid encoding. Cannot create ucnv converter for no-such-charset, U_", 0), 0u)
        << out.errors[0];
}

TEST(EncodingConverter, DetectsOnFirstChunkOnly) {
    int saved = _debug_io;
    // The level is shared by the process and restored at the end. The checks in between are
    // EXPECTs because an ASSERT would return early and leave it changed.
    _debug_io = INFO;
    LogCapture cap;
    // The literal is broken after some escapes because a hex escape takes as many hex digits as
    // follow: "\xE7ais" would swallow the 'a'.
    const std::string first =
        "Les \xE9l\xE8ves ont r\xE9ussi l'examen de fran\xE7"
        "ais \xE0 l'\xE9"
        "cole. Le caf\xE9 est tr\xE8s chaud "
        "et la cr\xE8me br\xFBl\xE9"
        "e est d\xE9licieuse.";
    Collector out;
    // "*" asks for detection in place of a named encoding.
    EncodingConverter c(&out, "*");
    c.append(first.data(), first.size());
    EXPECT_TRUE(out.errors.empty());
    EXPECT_NE(out.text.find("Les \xC3\xA9l\xC3\xA8ves"), std::string::npos) << out.text;
    EXPECT_TRUE(cap.contains("Converter: detection will be used to pick an encoding")) << cap.text();
    EXPECT_TRUE(
        cap.contains("Converter: detection believes the character set is ISO-8859-1 with confidence "))
        << cap.text();
    // Bytes that would look like UTF-8 to a new detection still convert as Latin-1.
    out.text.clear();
    // As Latin-1 these are two characters, U+00C3 and U+00A9, so two bytes become four. A fresh
    // detection taking them for UTF-8 would give two bytes.
    c.append("\xC3\xA9", 2);
    EXPECT_EQ(out.text, "\xC3\x83\xC2\xA9");
    // Searches again from one past the first hit, so the message may occur only once. That it
    // occurs at all was checked above.
    EXPECT_EQ(cap.text().find("detection will be used", cap.text().find("detection will be used") + 1),
              std::string::npos);
    _debug_io = saved;
}

// The lead byte alone decides: "\xC3" gives 2 although its second byte is absent. A stray
// continuation byte counts as 1, so a walk still advances, and 0xF8 and above give 5 or 6. The
// rows sit at the edges of these ranges.
TEST(U8, SequenceLengthFromLeadByte) {
    const struct {
        const char* s;
        int len;
    } rows[] = {{"a", 1},    {"\x7F", 1}, {"\x80", 1}, {"\xBF", 1}, {"\xC3", 2}, {"\xDF", 2}, {"\xE2", 3},
                {"\xEF", 3}, {"\xF0", 4}, {"\xF7", 4}, {"\xF8", 5}, {"\xFB", 5}, {"\xFC", 6}, {"\xFF", 6}};
    for (const auto& r : rows) EXPECT_EQ(u8_seqlen(r.s), r.len) << hex(r.s);
}

TEST(U8, LengthsAndOffsets) {
    const struct {
        const char* s;
        size_t strlen;
        size_t charnum;
        size_t offsetOf;  // u8_offset(s, charnum)
        size_t charsIn;   // u8_charnum(s, offsetOf)
    } rows[] = {
        {"a\xC3\xA9", 2, 2, 3, 2},
        {"", 0, 3, 0, 0},
        {"\xE2\x82\xAC"
         "x",
         2, 1, 3, 1},
        {"\xF0\x9F\x98\x80"
         "b",
         2, 1, 4, 1},
        {"ab", 2, 5, 2, 2},                    // stops at the terminator
        {"a\xE2\x82", 2, 2, 3, 2},             // cut-short sequence at the end
        {"\x80\x80\x80\x80\x80", 1, 1, 4, 1},  // stray continuation bytes: at most four per step
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(hex(r.s));
        EXPECT_EQ(u8_strlen(r.s), r.strlen);
        // A character number past the end stops at the terminator instead of failing: the empty
        // string with 3 gives offset 0.
        EXPECT_EQ(u8_offset(r.s, r.charnum), r.offsetOf);
        // The reverse of the line above: in "\xE2\x82\xACx" character 1 is at byte 3, and byte 3
        // is character 1. After a clamped offset the real count comes back, so "ab" with 5 yields
        // 2.
        EXPECT_EQ(u8_charnum(r.s, r.offsetOf), r.charsIn);
    }
}

TEST(U8, NextCharIncDecWalkTheSameBoundaries) {
    const char* s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const unsigned cps[] = {0x61, 0xE9, 0x20AC, 0x1F600};
    // Starts of the characters of one, two, three and four bytes, then the offset of the
    // terminator.
    const size_t bounds[] = {0, 1, 3, 6, 10};
    size_t i = 0;
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(u8_nextchar(s, &i), cps[k]);
        EXPECT_EQ(i, bounds[k + 1]);
    }
    i = 0;
    for (int k = 1; k <= 4; k++) {
        u8_inc(s, &i);
        EXPECT_EQ(i, bounds[k]);
    }
    // One step more than there are characters: the offset has to stay, or the next read would be
    // past the string.
    u8_inc(s, &i);
    EXPECT_EQ(i, 10u);  // at the terminator
    for (int k = 3; k >= 0; k--) {
        u8_dec(s, &i);
        EXPECT_EQ(i, bounds[k]);
    }
    // At offset 0 a step back must do nothing. The offset is unsigned and would wrap to a huge
    // value.
    u8_dec(s, &i);
    EXPECT_EQ(i, 0u);
    // A long run of continuation bytes decodes six at a time, never indexing past its tables.
    const char* run = "\x80\x80\x80\x80\x80\x80\x80\x80";
    i = 0;
    u8_nextchar(run, &i);
    EXPECT_EQ(i, 6u);
}

// Positions in a text of more than 2^31 bytes. The text is one block of 'a' mapped again and again,
// then "\xC3\xA9" and the terminator, so it takes no 2 GiB of memory.
TEST(U8, TextsLongerThanAnIntCountsAreWalkedWhole) {
    const size_t block = 1 << 20;
    // 2049 blocks of 1 MiB are 2148532224 bytes, 1 MiB more than 2^31.
    const size_t blocks = 2049;
    const size_t page = 4096;
    const size_t as = blocks * block;  // bytes of 'a', past INT_MAX
    int fd = memfd_create("u8-long", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)block), 0);
    std::string fill(block, 'a');
    ASSERT_EQ(pwrite(fd, fill.data(), block, 0), (ssize_t)block);
    // Reserves one contiguous address range without access or memory. The MAP_FIXED calls below
    // then replace only parts of this range and cannot land on another mapping of the process.
    char* base = (char*)mmap(nullptr, as + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(base, MAP_FAILED);
    // Every view maps the same file offset, so the blocks share one set of physical pages.
    for (size_t k = 0; k < blocks; k++)
        ASSERT_NE(mmap(base + k * block, block, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    // The mappings keep the file alive after its descriptor is closed.
    close(fd);
    // The tail gets a private page of its own, because writing into a shared block would change
    // its copies too.
    ASSERT_NE(mmap(base + as, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
              MAP_FAILED);
    // Three bytes: the two of the character and the literal's terminator.
    memcpy(base + as, "\xC3\xA9", 3);

    // Walks from the start take long in a sanitized build; positions past INT_MAX are enough.
    size_t i = as;
    EXPECT_EQ(u8_nextchar(base, &i), 0xE9u);
    EXPECT_EQ(i, as + 2);
    u8_dec(base, &i);
    EXPECT_EQ(i, as);
    u8_inc(base, &i);
    EXPECT_EQ(i, as + 2);
    // Starts at the last offset an int can hold, so the result is the first one it cannot.
    i = (size_t)INT_MAX;
    EXPECT_EQ(u8_nextchar(base, &i), (unsigned)'a');
    EXPECT_EQ(i, (size_t)INT_MAX + 1);
    // Five 'a' and one two-byte character are 6 characters in 7 bytes, which the next two checks
    // convert both ways.
    EXPECT_EQ(u8_strlen(base + as - 5), 6u);
    EXPECT_EQ(u8_offset(base + as - 5, 6), 7u);
    EXPECT_EQ(u8_charnum(base + as - 5, 7), 6u);
    // One call removes the whole range, however many mappings it was built from.
    munmap(base, as + page);
}

TEST(U8, ToCodePoints) {
    const struct {
        const char* src;
        // Bytes to read, or -1 to read up to the terminator.
        int srcsz;
        // Room in code points, including the closing 0.
        int sz;
        std::vector<unsigned> expected;
    } rows[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1, 10, {0x61, 0xE9, 0x20AC, 0x1F600}},
        {"a\xC3\xA9\xE2\x82\xAC", -1, 3, {0x61, 0xE9}},  // sz - 1 characters at most
        {"a\xC3\xA9", 2, 10, {0x61}},                    // sequence beyond srcsz ends the decoding
        {"a\xC3\xA9", 3, 10, {0x61, 0xE9}},
        {"a\xE2\x82", -1, 10, {0x61}},  // cut by the terminator: no read past it
        {"", -1, 10, {}},
        {"x", -1, 1, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(hex(r.src) + " srcsz " + std::to_string(r.srcsz) + " sz " + std::to_string(r.sz));
        // Filled with a nonzero value so that the closing 0 must have been written by the call.
        std::vector<unsigned> dest((size_t)r.sz, 0xDEADu);
        int n = u8_toucs(dest.data(), r.sz, r.src, r.srcsz);
        // ASSERT, because the loop below indexes both arrays up to n.
        ASSERT_EQ(n, (int)r.expected.size());
        for (int k = 0; k < n; k++) EXPECT_EQ(dest[(size_t)k], r.expected[(size_t)k]) << k;
        // With sz 3 two characters are stored and the 0 takes dest[2], the last slot.
        EXPECT_EQ(dest[(size_t)n], 0u);
    }
    unsigned none = 0xDEAD;
    // Without room even for the closing 0, the destination stays untouched.
    EXPECT_EQ(u8_toucs(&none, 0, "abc", -1), 0);
    EXPECT_EQ(none, 0xDEADu);
}

TEST(U8, FromCodePoints) {
    const unsigned all[] = {0x61, 0xE9, 0x20AC, 0x1F600, 0};
    const unsigned big[] = {0x61, 0x110000, 0x62, 0};
    const struct {
        const unsigned* src;
        int srcsz;
        // Room in bytes, including the terminator. The four characters take 1 + 2 + 3 + 4 = 10
        // bytes, so 11 is the smallest size that holds them.
        int sz;
        std::string expected;
        // Source code points used up, not bytes written. A skipped one counts too, so the row with
        // 0x110000 gives 3 for two characters of output.
        int consumed;
    } rows[] = {
        {all, -1, 20, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
        {all, -1, 11, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
        {all, -1, 10, "a\xC3\xA9\xE2\x82\xAC", 3},  // no room for the terminator after the last
        {all, -1, 4, "a\xC3\xA9", 2},
        {all, -1, 3, "a", 1},
        {all, 2, 20, "a\xC3\xA9", 2},
        {big, -1, 20, "ab", 3},  // above 0x10FFFF skipped
        {all, -1, 1, "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("srcsz " + std::to_string(r.srcsz) + " sz " + std::to_string(r.sz));
        std::vector<char> dest((size_t)r.sz + 4, '#');
        EXPECT_EQ(u8_toutf8(dest.data(), r.sz, r.src, r.srcsz), r.consumed);
        // Read up to its terminator, so this also proves that one was written.
        EXPECT_EQ(hex(dest.data()), hex(r.expected));
        EXPECT_EQ(dest[(size_t)r.sz], '#');  // nothing written past sz
        std::vector<char> dest2((size_t)r.sz + 4, '#');
        // The n variant returns bytes written: for sz 10 it gives 6 where the call above gives 3.
        EXPECT_EQ(u8_toutf8n(dest2.data(), r.sz, r.src, r.srcsz), (int)r.expected.size());
    }
    char one = '#';
    EXPECT_EQ(u8_toutf8(&one, 0, all, -1), 0);
    EXPECT_EQ(one, '#');
}

// The values lie on both sides of the points where the encoding grows by a byte, and of 0x10FFFF,
// above which nothing is written.
TEST(U8, OneCodePoint) {
    const struct {
        unsigned ch;
        std::string bytes;
    } rows[] = {{0x41, "A"},
                {0x7F, "\x7F"},
                {0x80, "\xC2\x80"},
                {0x7FF, "\xDF\xBF"},
                {0x800, "\xE0\xA0\x80"},
                {0xFFFF, "\xEF\xBF\xBF"},
                {0x10000, "\xF0\x90\x80\x80"},
                {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                {0x110000, ""}};
    for (const auto& r : rows) {
        // Four bytes are the longest encoding. No terminator is expected, so the string is built
        // from the returned count.
        char buf[4];
        int n = u8_wc_toutf8(buf, r.ch);
        EXPECT_EQ(hex(std::string(buf, (size_t)n)), hex(r.bytes)) << std::hex << r.ch;
    }
}

TEST(U8, DigitClasses) {
    // Expected values are computed from the int, since isxdigit needs 0 to 255 while ch may be
    // negative where char is signed.
    for (int c = 1; c < 256; c++) {
        char ch = (char)c;
        EXPECT_EQ(octal_digit(ch), c >= '0' && c <= '7') << c;
        EXPECT_EQ(hex_digit(ch), isxdigit(c) != 0) << c;
    }
}

// At most two digits are taken after x, four after u, eight after U and three in octal: "1018"
// uses 101 and leaves the 8. If no digit follows, the letter stands for itself, as "xG" gives 'x'.
// A multi-byte character after the backslash is decoded whole.
TEST(U8, EscapeSequences) {
    const struct {
        const char* s;  // text after the backslash
        unsigned value;
        // Bytes used after the backslash, the letter included, so "x4A" gives 3.
        int consumed;
    } rows[] = {
        {"x4A", 0x4A, 3},
        {"x4AB", 0x4A, 3},
        {"xG", 'x', 1},
        {"u20AC", 0x20AC, 5},
        {"u20ACD", 0x20AC, 5},
        {"u", 'u', 1},
        {"U0001F600", 0x1F600, 9},
        {"U1", 1, 2},
        {"101", 65, 3},
        {"1018", 65, 3},
        {"7", 7, 1},
        {"08", 0, 1},
        {"n", 10, 1},
        {"t", 9, 1},
        {"r", 13, 1},
        {"b", 8, 1},
        {"f", 12, 1},
        {"v", 11, 1},
        {"a", 7, 1},
        {"\\", '\\', 1},
        {"\"", '"', 1},
        {"q", 'q', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"", 0, 0},
    };
    for (const auto& r : rows) {
        // Preset so that the empty input, which consumes nothing, must still store 0.
        unsigned v = 0xDEAD;
        EXPECT_EQ(u8_read_escape_sequence(r.s, &v), r.consumed) << r.s;
        EXPECT_EQ(v, r.value) << r.s;
    }
}

TEST(U8, Unescape) {
    const struct {
        const char* src;
        // Buffer size in bytes with the terminator: the three bytes of U+20AC fit in 4 but not in
        // 3.
        int sz;
        std::string expected;
    } rows[] = {
        {"a\\nb", 16, "a\nb"},
        {"\\u20AC!", 16, "\xE2\x82\xAC!"},
        {"\\x41\\102\\\\", 16, "AB\\"},
        {"\xC3\xA9t\xC3\xA9", 16, "\xC3\xA9t\xC3\xA9"},  // multi-byte text is kept as it is
        {"\\\xC3\xA9", 16, "\xC3\xA9"},
        {"abc", 3, "ab"},         // room kept for the terminator
        {"\xE2\x82\xAC", 3, ""},  // a character that does not fit is not cut
        {"\\u20AC", 4, "\xE2\x82\xAC"},
        {"\\u20AC", 3, ""},
        {"end\\", 16, "end"},       // lone trailing backslash
        {"\\U00110000x", 16, "x"},  // beyond Unicode: nothing
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(hex(r.src) + " sz " + std::to_string(r.sz));
        std::vector<char> buf((size_t)r.sz + 4, '#');
        int n = u8_unescape(buf.data(), r.sz, r.src);
        // The returned length leaves out the terminator.
        EXPECT_EQ(n, (int)r.expected.size());
        EXPECT_EQ(hex(buf.data()), hex(r.expected));
        EXPECT_EQ(buf[(size_t)r.sz], '#');
    }
}

TEST(U8, EscapeOneCharacter) {
    const struct {
        unsigned ch;
        const char* text;
    } rows[] = {{0x1B, "\\x1B"},    {0xE9, "\\u00E9"}, {0x1F600, "\\U0001F600"},
                {'\\', "\\\\"},     {7, "\\a"},        {8, "\\b"},
                {9, "\\t"},         {10, "\\n"},       {11, "\\v"},
                {12, "\\f"},        {13, "\\r"},       {0x7F, "\\x7F"},
                {1, "\\x1"},        {'A', "A"},        {'"', "\""},
                {0xFFFF, "\\uFFFF"}};
    for (const auto& r : rows) {
        char buf[32];
        EXPECT_EQ(u8_escape_wchar(buf, sizeof buf, r.ch), (int)strlen(r.text)) << std::hex << r.ch;
        EXPECT_STREQ(buf, r.text);
    }
}

TEST(U8, EscapeText) {
    const struct {
        const char* src;
        // Nonzero also escapes double quotes.
        int quotes;
        int sz;
        const char* expected;
    } rows[] = {
        {"a\"\xC3\xA9\n", 1, 64, "a\\\"\\u00E9\\n"},
        {"a\"\xC3\xA9\n", 0, 64, "a\"\\u00E9\\n"},
        {"\xC3\xA9", 0, 7, "\\u00E9"},
        {"\xC3\xA9", 0, 6, ""},  // only whole escapes, and a terminator
        {"ab\xC3\xA9", 0, 6, "ab"},
        {"", 0, 4, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(hex(r.src) + " sz " + std::to_string(r.sz));
        std::vector<char> buf((size_t)r.sz + 4, '#');
        // For 0xE9 the escape has six characters, so sz 7 holds it and sz 6 yields an empty string
        // instead of a part.
        EXPECT_EQ(u8_escape(buf.data(), r.sz, r.src, r.quotes), (int)strlen(r.expected));
        EXPECT_STREQ(buf.data(), r.expected);
        EXPECT_EQ(buf[(size_t)r.sz], '#');
    }
}

TEST(U8, FindCodePoint) {
    // An array and not a literal, because the search functions work on a char pointer.
    char s[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const struct {
        unsigned ch;
        size_t memsz;
        int offset;  // -1: not found
        // Index of the character when found, otherwise the number of characters passed. A
        // character cut by the limit counts: two bytes of this text give 2, for 'a' and the
        // started 0xE9.
        int charn;
    } rows[] = {{0x61, 10, 0, 0},  {0x20AC, 10, 3, 2}, {0x1F600, 10, 6, 3},
                {0x42, 10, -1, 4}, {0x20AC, 3, -1, 2}, {0xE9, 2, -1, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.ch) + " within " + std::to_string(r.memsz));
        // Preset to -1 so that a search without a hit must store its count too.
        int charn = -1;
        char* p = u8_memchr(s, r.ch, r.memsz, &charn);
        EXPECT_EQ(p == nullptr ? -1 : (int)(p - s), r.offset);
        EXPECT_EQ(charn, r.charn);
        // Ten bytes are the whole text, so the search that stops at the terminator must agree.
        if (r.memsz == 10) {
            charn = -1;
            p = u8_strchr(s, r.ch, &charn);
            EXPECT_EQ(p == nullptr ? -1 : (int)(p - s), r.offset);
            EXPECT_EQ(charn, r.charn);
        }
    }
}

// The codeset is what follows the dot, up to '@' or ','. It must be spelled exactly "UTF-8" or
// "utf8", and a '@' or '+' before the dot makes the name fail. Language and country may be
// missing, as in ".utf8".
TEST(U8, LocaleNamesUtf8) {
    const struct {
        const char* locale;
        bool utf8;
    } rows[] = {{"en_US.UTF-8", true},
                {"de_DE.utf8", true},
                {"C", false},
                {"en_US.UTF-8x", false},
                {"en_US.utf-8", false},
                {"en_US.UTF-8@euro", true},
                {"fr_FR.utf8,x", true},
                {"en@x.UTF-8", false},
                {"a+b.UTF-8", false},
                {".utf8", true},
                {"", false},
                {"en_US.", false}};
    for (const auto& r : rows) EXPECT_EQ(u8_is_locale_utf8(r.locale), r.utf8) << r.locale;
}

TEST(U8, PrintfCountsCharacters) {
    char tmpl[] = "/tmp/qib-u8printf.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Text already buffered belongs to the real output and would otherwise land in the file.
    fflush(stdout);
    int saved = dup(1);
    // From here until descriptor 1 is restored there is no check, since a failure message would go
    // into the file and an early return would leave the output redirected.
    dup2(fd, 1);
    std::string longText(2000, 'z');
    int a = u8_printf("%s-%d", "ab", 5);
    int b = u8_printf("%s", longText.c_str());
    // Pushes the buffered text into the file before descriptor 1 points back to the real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    FILE* f = fopen(tmpl, "r");
    ASSERT_NE(f, nullptr);
    // Room for 4095 bytes, well above the 2004 expected, so surplus output would show in the
    // comparison.
    char buf[4096] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(tmpl);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 2000);
    EXPECT_EQ(std::string(buf, n), "ab-5" + longText);
}

}  // namespace
