// File data deflated in pieces on worker threads must stay one zlib stream that a plain inflater
// reads back whole, at about the ratio one deflater reaches.
#include "filetransfer/ftdeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string text(size_t n) {
    static const char* words[] = {"alpha", "block", "copy", "digest", "entry", "file", "the", "of"};
    std::string s;
    unsigned seed = 7;
    while (s.size() < n) {
        seed = seed * 1103515245 + 12345;
        s += words[(seed >> 16) % 8];
        s += (seed >> 8) % 11 == 0 ? "\n" : " ";
    }
    s.resize(n);
    return s;
}

std::string noise(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = (char)((seed = seed * 1103515245 + 12345) >> 16);
    return s;
}

// Cuts data into pieces of piece bytes, deflates them on a pool and joins the outputs in order.
std::string piecewise(FtDeflatePool& pool, const std::string& data, size_t piece, int level) {
    std::vector<std::unique_ptr<FtDeflateJob>> jobs;
    uLong adler = adler32(0L, Z_NULL, 0);
    std::vector<char> dict;
    size_t at = 0;
    do {
        size_t n = std::min(piece, data.size() - at);
        std::unique_ptr<FtDeflateJob> j(new FtDeflateJob());
        j->in.assign(data.begin() + (long)at, data.begin() + (long)(at + n));
        j->dict = dict;
        j->level = level;
        j->first = at == 0;
        at += n;
        j->last = at == data.size();
        adler = adler32(adler, (const Bytef*)j->in.data(), (uInt)n);
        j->adler = adler;
        size_t keep = std::min<size_t>(at, 32768);
        dict.assign(data.begin() + (long)(at - keep), data.begin() + (long)at);
        pool.submit(j.get());
        jobs.push_back(std::move(j));
    } while (at < data.size());
    std::string out;
    for (auto& j : jobs) {
        pool.wait(j.get());
        EXPECT_TRUE(j->ok);
        out += j->out;
    }
    return out;
}

// Inflates a whole zlib stream; false when it is not exactly one valid stream.
bool inflateAll(const std::string& z, std::string* out) {
    z_stream s = {};
    if (inflateInit(&s) != Z_OK) return false;
    s.next_in = (Bytef*)z.data();
    s.avail_in = (uInt)z.size();
    char buf[65536];
    int r;
    do {
        s.next_out = (Bytef*)buf;
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out->append(buf, sizeof buf - s.avail_out);
    } while (r == Z_OK);
    bool whole = r == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole;
}

TEST(FtDeflate, PiecesJoinIntoOneStreamAtAboutOneDeflatersRatio) {
    FtDeflatePool pool(3);
    std::string mixed = text(300000) + noise(400000, 3) + text(200000);
    struct Row {
        const char* name;
        std::string data;
        size_t piece;
        int level;
    } rows[] = {
        {"one byte", "x", 256 * 1024, 6},
        {"under a piece", text(5000), 256 * 1024, 8},
        {"exactly one piece", text(256 * 1024), 256 * 1024, 6},
        {"one byte over a piece", text(256 * 1024 + 1), 256 * 1024, 6},
        {"pieces shorter than the window", text(200000), 1000, 9},
        {"text, noise and text", mixed, 256 * 1024, 8},
        {"noise only", noise(1 << 20, 9), 256 * 1024, 3},
        {"level 1", text(1 << 20), 256 * 1024, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string z = piecewise(pool, r.data, r.piece, r.level);
        std::string back;
        ASSERT_TRUE(inflateAll(z, &back));
        EXPECT_TRUE(back == r.data) << back.size() << " of " << r.data.size();

        uLongf oneLen = compressBound((uLong)r.data.size());
        std::string one(oneLen, 0);
        ASSERT_EQ(Z_OK, compress2((Bytef*)&one[0], &oneLen, (const Bytef*)r.data.data(), (uLong)r.data.size(),
                                  r.level));
        // Each piece costs its flush marker and fresh code tables; stored noise is never much
        // larger than itself.
        size_t pieces = r.data.size() / r.piece + 1;
        EXPECT_LE(z.size(), oneLen + oneLen / 100 + pieces * 64 + 16) << "one deflater: " << oneLen;
    }
}

TEST(FtDeflate, IncompressibleMeansNoiseOfAtLeastAPage) {
    EXPECT_TRUE(ftIncompressible(noise(65536, 1).data(), 65536));
    EXPECT_FALSE(ftIncompressible(text(65536).data(), 65536));
    EXPECT_FALSE(ftIncompressible(noise(4095, 1).data(), 4095));
}

}  // namespace
