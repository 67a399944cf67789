/*
 * Checks the seeded rolling checksum, the MD5 hex text, the table of blocks looked up by weak sum
 * and digest, and the sync block size, mostly against fixed expected values. The checksum's seed
 * is state shared by the whole process, and adler_Init takes it up, so a test sets the seed before
 * it starts a sum. Each test that changes the seed ends by setting it to 0, so that later tests
 * don't inherit it.
 */
#include "filetransfer/adler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "filetransfer/ftproto.h"
#include "filetransfer/hashtable.h"

namespace {

// Leaves the seed set on return; the caller has to put it back.
unsigned int sumOf(int seed, const std::string& s) {
    adler_setSeed(seed);
    _ADLER a;
    adler_Init(&a);
    adler_Update(&a, (unsigned char*)s.data(), s.size());
    return adler_Final(&a);
}

TEST(SeededAdler, KnownValues) {
    struct Case {
        int seed;
        std::string input;
        unsigned int expected;
    } cases[] = {
        {0, "", 0},
        {0, "a", (97u << 16) | 97u},
        {1, "abc", 0x024D0127},  // the standard Adler-32
        {1, "", 1},
        {1, "Wikipedia", 0x11E60398},
        // The seed counts by its low 16 bits only, and a seed past the modulus wraps.
        {0x10001, "abc", 0x024D0127},
        {65535, "", 65535},
        {65535, "\x01", (unsigned int)((15u << 16) | 15u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " seed " + std::to_string(c.seed));
        EXPECT_EQ(sumOf(c.seed, c.input), c.expected);
    }
    adler_setSeed(0);
}

TEST(SeededAdler, RollingEqualsFreshOverEveryWindow) {
    std::vector<unsigned char> data(3000);
    unsigned x = 12345;
    // Unsigned arithmetic wraps, so the bytes look random but are the same on every run.
    for (auto& b : data) b = (unsigned char)((x = x * 1103515245 + 12345) >> 16);
    for (int seed : {0, 1, 35573, 65530}) {
        for (int window : {1, 16, 700}) {
            SCOPED_TRACE(std::to_string(seed) + "/" + std::to_string(window));
            adler_setSeed(seed);
            _ADLER roll;
            adler_Init(&roll);
            adler_Update(&roll, data.data(), (unsigned long)window);
            for (size_t k = 0; k + window < data.size(); k++) {
                // Drops data[k] and takes in data[k + window], so the sum now covers the window
                // that starts at k + 1, which is what the fresh sum below reads.
                adler_Update(&roll, data[k], data[k + window], window);
                _ADLER fresh;
                adler_Init(&fresh);
                adler_Update(&fresh, data.data() + k + 1, (unsigned long)window);
                ASSERT_EQ(adler_Final(&roll), adler_Final(&fresh)) << "at " << k + 1;
            }
        }
    }
    adler_setSeed(0);
}

TEST(SeededAdler, ZeroLengthChangesNothingAndPiecesAddUp) {
    adler_setSeed(65530);
    _ADLER a;
    adler_Init(&a);
    unsigned char b = 0;
    adler_Update(&a, &b, 0);
    // 65530 is above the modulus; had the empty update reduced it, this would be 9.
    EXPECT_EQ(a.a, 65530u);
    EXPECT_EQ(a.b, 0u);
    std::string s(100000, 'x');
    for (size_t i = 0; i < s.size(); i += 7) s[i] = (char)i;
    _ADLER whole, parts;
    adler_Init(&whole);
    adler_Update(&whole, (unsigned char*)s.data(), s.size());
    adler_Init(&parts);
    for (size_t i = 0; i < s.size(); i += 333)
        adler_Update(&parts, (unsigned char*)s.data() + i, std::min<size_t>(333, s.size() - i));
    EXPECT_EQ(adler_Final(&whole), adler_Final(&parts));
    adler_setSeed(0);
}

TEST(SeededAdler, ReseedWalksTheTable) {
    adler_setSeed(0);
    adler_reseed();
    EXPECT_EQ(adler_getSeed(), 35591 + 0 - 1);
    adler_reseed();
    // Builds on the seed before it: 35593 + 35590 - 2 = 71181, more than 16 bits hold, so the
    // getter must return the seed uncut.
    EXPECT_EQ(adler_getSeed(), 35593 + 35590 - 2);
    adler_setSeed(0);
}

TEST(Md5Text, DigestsAsLowercaseHex) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest("", 0, d, &n, EVP_md5(), nullptr);
    char out[33];
    md5_digestToString(d, out);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BlockIndex, FindsByWeakSumAndDigest) {
    HashTable t(7);
    unsigned char m1[16], m2[16];
    memset(m1, 1, 16);
    memset(m2, 2, 16);
    EXPECT_EQ(t.find(5, m1), nullptr);
    t.add(0, 5, m1);
    t.add(1, 5, m2);
    t.add(2, 12, m1);  // same bucket as 5
    ASSERT_NE(t.find(5, m1), nullptr);
    EXPECT_EQ(t.find(5, m1)->offset, 0u);
    EXPECT_EQ(t.find(5, m2)->offset, 1u);
    EXPECT_EQ(t.find(12, m1)->offset, 2u);
    // Sum 12 and digest m2 are both in the table but in different entries; one entry has to match
    // both.
    EXPECT_EQ(t.find(12, m2), nullptr);
    t.add(3, 5, m1);
    EXPECT_EQ(t.find(5, m1)->offset, 3u);  // the latest of equal blocks
}

TEST(SyncBlockSize, FollowsTheSquareRootRule) {
    // The root's whole part goes up to a multiple of 64, within 1024 to 262144. 1050625 is 1025
    // squared, giving 1088; 1183745 is one past 1088 squared, and its root still counts as 1088.
    struct Case {
        long long size, expected;
    } cases[] = {
        {0, 1024},
        {10000, 1024},
        {1048575, 1024},
        {1048576, 1024},
        {1050625, 1088},
        {1100000, 1088},
        {1183744, 1088},
        {1183745, 1088},
        {4096LL * 4096, 4096},
        {68719476736LL, 262144},
        {68720000000LL, 262144},
        {1LL << 40, 262144},
    };
    for (const Case& c : cases) EXPECT_EQ(ftSyncBlockSize(c.size), c.expected) << c.size;
}

}  // namespace
