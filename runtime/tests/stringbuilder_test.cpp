/*
 * Checks a growable text buffer through its public length and capacity, and through the pointers
 * from get() and take(). Each test builds its own StringBuilder, so no state passes between them.
 * The expected capacities pin the exact growth formula, so a changed growth step fails here even
 * when the text stays right.
 */
#include "runtime/stringbuilder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(StringBuilder, StartsEmptyWithoutBuffer) {
    StringBuilder sb;
    EXPECT_EQ(0u, sb.length);
    EXPECT_EQ(0u, sb.capacity);
    EXPECT_EQ(nullptr, sb.get());
    EXPECT_EQ(nullptr, sb.take());
    sb.clear();
    EXPECT_EQ(nullptr, sb.get());
}

TEST(StringBuilder, AppendFormsAddTheRightBytes) {
    StringBuilder sb;
    EXPECT_EQ(3u, sb.append("abc"));
    EXPECT_EQ(5u, sb.append("defgh", 2));
    // A length of (size_t)-1 means up to the terminator, so all three bytes go in: 5 + 3 = 8.
    EXPECT_EQ(8u, sb.append("xyz", (size_t)-1));
    EXPECT_EQ(8u, sb.append("", 0));
    EXPECT_EQ(8u, sb.append(nullptr));
    // An explicit length may carry NUL bytes; the text stays terminated after them.
    EXPECT_EQ(10u, sb.append("\0q", 2));
    ASSERT_NE(nullptr, sb.get());
    EXPECT_EQ(std::string("abcdexyz\0q", 10), std::string(sb.get(), sb.length));
    EXPECT_EQ('\0', sb.get()[sb.length]);
}

TEST(StringBuilder, GrowsByLenPlus1025WhenFull) {
    StringBuilder sb;
    sb.append("ab");
    EXPECT_EQ(2u + 1025u, sb.capacity);
    // length + len + 1 equal to capacity still grows.
    std::string fill(sb.capacity - sb.length - 1, 'x');
    // The fill is 1027 - 2 - 1 = 1024 bytes, so 2 + 1024 + 1 meets the capacity exactly and it
    // becomes 1027 + 1024 + 1025 = 3076.
    size_t before = sb.capacity;
    sb.append(fill.c_str());
    EXPECT_EQ(before + fill.size() + 1025, sb.capacity);
    // One byte less than that does not.
    StringBuilder sb2;
    sb2.append("ab");
    std::string fill2(sb2.capacity - sb2.length - 2, 'y');
    sb2.append(fill2.c_str());
    EXPECT_EQ(2u + 1025u, sb2.capacity);
    EXPECT_EQ(sb2.capacity - 1, sb2.length + 1);
}

TEST(StringBuilder, ManySmallAppendsKeepEveryByte) {
    StringBuilder sb;
    std::string want;
    // The pieces add up to 23890 bytes, so the buffer has to grow many times with its earlier text
    // kept.
    for (int i = 0; i < 5000; i++) {
        std::string piece = std::to_string(i) + ",";
        want += piece;
        ASSERT_EQ(want.size(), sb.append(piece.c_str()));
        ASSERT_LT(sb.length, sb.capacity);
    }
    EXPECT_EQ(want, sb.get());
}

TEST(StringBuilder, TakeHandsOverAndClearEmpties) {
    StringBuilder sb;
    sb.append("hello");
    char* p = sb.take();
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("hello", p);
    // The taken buffer belongs to the caller and is released with free(), not delete.
    free(p);
    EXPECT_EQ(0u, sb.length);
    EXPECT_EQ(0u, sb.capacity);
    EXPECT_EQ(nullptr, sb.get());
    // Usable again after take and after clear.
    sb.append("again");
    EXPECT_STREQ("again", sb.get());
    sb.clear();
    EXPECT_EQ(0u, sb.length);
    EXPECT_EQ(0u, sb.capacity);
    EXPECT_EQ(nullptr, sb.get());
    sb.append("z");
    EXPECT_STREQ("z", sb.get());
}

}  // namespace
