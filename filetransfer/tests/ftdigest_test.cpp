// Digests summed ahead on worker threads must be the ones summed on the spot, whatever order the
// ranges are asked for in.
#include "filetransfer/ftdigest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "filetransfer/ftat.h"

namespace {

using Ranges = std::vector<std::pair<long long, long long>>;

class FtDigestAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/ftdigest_testXXXXXX";
        _fd = mkstemp(path);
        ASSERT_GE(_fd, 0);
        unlink(path);
        std::string data(kSize, 0);
        unsigned seed = 11;
        for (char& c : data) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
        ASSERT_EQ(write(_fd, data.data(), data.size()), (ssize_t)data.size());
    }
    void TearDown() override { close(_fd); }

    void expectSame(FtDigestAhead& ahead, const Ranges& ranges) {
        for (auto& r : ranges) {
            char got[33], want[33];
            ASSERT_TRUE(ahead.digest(r.first, r.second, got)) << r.first << "+" << r.second;
            ASSERT_TRUE(ftat::md5At(_fd, r.first, r.second, want));
            EXPECT_STREQ(got, want) << r.first << "+" << r.second;
        }
    }

    static const long long kSize = 3 * 1048576 + 123;
    int _fd = -1;
};

Ranges runOf(long long from, long long to, long long len) {
    Ranges r;
    for (long long at = from; at < to; at += len) r.emplace_back(at, to - at < len ? to - at : len);
    return r;
}

TEST_F(FtDigestAheadTest, SummedAheadEqualsSummedNow) {
    const long long size = kSize;
    // Top ranges, then the parts of some of them, as a block sync asks; parts of parts; the same
    // ranges again; ranges past the end; a range in the middle of nothing that came before.
    Ranges narrowing = runOf(0, size, 65536);
    for (long long top : {0LL, 7 * 65536LL, 47 * 65536LL}) {
        Ranges parts = runOf(top, top + 65536, 8192);
        narrowing.insert(narrowing.end(), parts.begin(), parts.end());
        Ranges small = runOf(top + 8192, top + 16384, 4096);
        narrowing.insert(narrowing.end(), small.begin(), small.end());
    }
    Ranges backwards;
    for (long long at = size - 65536; at >= 0; at -= 65536) backwards.emplace_back(at, 65536);
    Ranges pastEnd = {{size - 100, 4096}, {size, 4096}, {size + 65536, 65536}, {0, 0}};
    Ranges repeated = {{65536, 65536}, {65536, 65536}, {0, 65536}, {65536, 65536}};
    Ranges odd = {{1234567, 777}, {1234567 + 777, 777}, {3, 1048576}, {1048579, 1048576}};
    struct Case {
        const char* name;
        const Ranges& ranges;
    } cases[] = {{"narrowing", narrowing},
                 {"backwards", backwards},
                 {"past the end", pastEnd},
                 {"repeated", repeated},
                 {"odd lengths", odd}};
    for (int threads : {0, 1, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            FtDigestAhead ahead(_fd, size, threads);
            expectSame(ahead, c.ranges);
        }
    }
}

TEST_F(FtDigestAheadTest, StopsWithSumsStillQueued) {
    // Asked once and dropped: the workers still have ranges queued and must stop cleanly.
    for (int i = 0; i < 20; i++) {
        FtDigestAhead ahead(_fd, kSize, 2);
        expectSame(ahead, runOf(0, 4 * 65536, 65536));
    }
}

}  // namespace
