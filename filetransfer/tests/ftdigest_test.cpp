// Range digests worked out on worker threads must come back in the order asked, each the MD5 of
// exactly its range, whatever mix of sizes, threads and failures.
#include "filetransfer/ftdigest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "filetransfer/adler.h"
#include "filetransfer/md5lanes.h"

namespace {

std::string noise(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

std::string md5Of(const std::string& data, long long at, long long len) {
    long long end = at + len > (long long)data.size() ? (long long)data.size() : at + len;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dl = 0;
    EVP_Digest(data.data() + (at < end ? at : end), (size_t)(at < end ? end - at : 0), d, &dl, EVP_md5(),
               nullptr);
    char hex[33];
    md5_digestToString(d, hex);
    return hex;
}

// Parameters: worker threads and lanes.
class FtDigestQueueTest : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    void SetUp() override {
        if (std::get<1>(GetParam()) > Md5Lanes::widest()) GTEST_SKIP() << "the processor runs fewer lanes";
        char path[] = "/tmp/ftdigest_test.XXXXXX";
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        data = noise(3 << 20, 11);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    std::string data;
};

TEST_P(FtDigestQueueTest, DigestsComeBackInOrderAsked) {
    struct Range {
        long long at, len;
    };
    // Small ranges stay on the caller, large ones go to the workers; they interleave, run past
    // the end, and include an empty range.
    std::vector<Range> ranges = {{0, 65536},   {65536, 4096}, {1 << 20, 1 << 20},      {17, 1},
                                 {0, 3 << 20}, {3 << 20, 0},  {(3 << 20) - 100, 4096}, {5 << 20, 65536},
                                 {4096, 8192}};
    for (int i = 0; i < 200; i++) ranges.push_back({(long long)i * 12288, 65536});
    // Eight of one size, the last cut by the end of the file.
    for (int i = 0; i < 8; i++) ranges.push_back({(3 << 20) - 65536LL * (8 - i) + 30000, 65536});
    FtDigestQueue q(std::get<0>(GetParam()), std::get<1>(GetParam()));
    for (const Range& r : ranges) q.add(fd, r.at, r.len);
    EXPECT_EQ(q.size(), ranges.size());
    for (const Range& r : ranges) {
        char got[33];
        EXPECT_TRUE(q.take(got));
        EXPECT_EQ(std::string(got), md5Of(data, r.at, r.len)) << "range at " << r.at << " length " << r.len;
    }
    EXPECT_EQ(q.size(), 0u);
}

TEST_P(FtDigestQueueTest, ReadErrorFailsOnlyItsOwnRange) {
    // Enough ranges of one size to be digested side by side, one of them unreadable.
    FtDigestQueue q(std::get<0>(GetParam()), std::get<1>(GetParam()));
    for (int i = 0; i < 16; i++) q.add(i == 5 ? -1 : fd, (long long)i * 65536, 65536);
    for (int i = 0; i < 16; i++) {
        char got[33];
        if (i == 5) {
            EXPECT_FALSE(q.take(got));
            continue;
        }
        EXPECT_TRUE(q.take(got));
        EXPECT_EQ(std::string(got), md5Of(data, (long long)i * 65536, 65536)) << "range " << i;
    }
}

TEST_P(FtDigestQueueTest, DroppingUntakenDigestsEndsCleanly) {
    FtDigestQueue q(std::get<0>(GetParam()), std::get<1>(GetParam()));
    for (int i = 0; i < 48; i++) q.add(fd, (long long)i * 65536, 65536);
    char got[33];
    EXPECT_TRUE(q.take(got));
    EXPECT_EQ(std::string(got), md5Of(data, 0, 65536));
}

// Every lane must give the digest of its own message, for lengths around the padding's edges, at
// every width the processor runs.
TEST(Md5LanesTest, EachLaneDigestsItsOwnMessage) {
    if (Md5Lanes::widest() == 0) GTEST_SKIP() << "the processor lacks suitable vectors";
    for (int width : {8, 16}) {
        if (width > Md5Lanes::widest()) continue;
        for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096, 65536 + 17}) {
            std::vector<std::string> msgs;
            const unsigned char* in[Md5Lanes::kMaxLanes];
            const unsigned char* tail[Md5Lanes::kMaxLanes];
            const unsigned char* rest[Md5Lanes::kMaxLanes];
            for (int l = 0; l < width; l++) msgs.push_back(noise(length, 100 + l));
            // Fed in two calls, to cover a state carried between them.
            size_t blocks = length / 64, first = blocks / 2;
            for (int l = 0; l < width; l++) {
                in[l] = (const unsigned char*)msgs[l].data();
                rest[l] = in[l] + first * 64;
                tail[l] = in[l] + blocks * 64;
            }
            Md5Lanes lanes(width);
            lanes.update(in, first);
            lanes.update(rest, blocks - first);
            unsigned char out[Md5Lanes::kMaxLanes][16];
            lanes.finish(tail, length, out);
            for (int l = 0; l < width; l++) {
                char hex[33];
                md5_digestToString(out[l], hex);
                EXPECT_EQ(std::string(hex), md5Of(msgs[l], 0, (long long)length))
                    << "width " << width << " length " << length << " lane " << l;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndLanes, FtDigestQueueTest,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Values(0, 8, 16)));

}  // namespace
