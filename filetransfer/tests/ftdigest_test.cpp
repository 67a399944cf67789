// Range digests worked out on worker threads must come back in the order asked, each the MD5 of
// exactly its range, whatever mix of sizes, threads and failures.
#include "filetransfer/ftdigest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "filetransfer/adler.h"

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

class FtDigestQueueTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        char path[] = "/tmp/ftdigest_test.XXXXXX";
        fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        data = noise(3 << 20, 11);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
    void TearDown() override { close(fd); }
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
    FtDigestQueue q(GetParam());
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
    FtDigestQueue q(GetParam());
    q.add(fd, 0, 65536);
    q.add(-1, 0, 65536);
    q.add(fd, 65536, 65536);
    char got[33];
    EXPECT_TRUE(q.take(got));
    EXPECT_EQ(std::string(got), md5Of(data, 0, 65536));
    EXPECT_FALSE(q.take(got));
    EXPECT_TRUE(q.take(got));
    EXPECT_EQ(std::string(got), md5Of(data, 65536, 65536));
}

TEST_P(FtDigestQueueTest, DroppingUntakenDigestsEndsCleanly) {
    FtDigestQueue q(GetParam());
    for (int i = 0; i < 48; i++) q.add(fd, (long long)i * 65536, 65536);
    char got[33];
    EXPECT_TRUE(q.take(got));
    EXPECT_EQ(std::string(got), md5Of(data, 0, 65536));
}

INSTANTIATE_TEST_SUITE_P(Threads, FtDigestQueueTest, ::testing::Values(1, 4));

}  // namespace
