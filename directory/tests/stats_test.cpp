/*
 * Writes statistics files into a temporary directory, reads them back and compares what survives.
 * Entries holding rows of values are added to a StatsFile, which goes to disk as an 18-byte header
 * followed by a gzip stream, or into a message as a raw body that stays undecoded until decode().
 * Damaged, cut and forged input must read as null. The last test merges a day's files into one and
 * repeats the merge, so its steps depend on the files left by the ones before.
 */
#include "directory/stats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <set>
#include <string>

#include "directory/tests/records_fixture.h"

namespace {

// Gives each test a fresh directory of its own, so that names() can be compared with an exact set
// of files.
class StatsDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/qib-stats.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files have to go first.
        for (const std::string& n : names()) unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
    }
    // Returns the names as a sorted set, because readdir promises no order. A directory that
    // cannot be opened gives an empty set.
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))) out.insert(e->d_name);
        if (d) closedir(d);
        return out;
    }
    std::string path(const char* n) const { return dir + "/" + n; }
    std::string dir;
};

// Builds an entry at time t with one row of three values: the integer v, the double 2.5 and the
// integer -v. The callers hand the entry to StatsFile::add and do not delete it.
StatEntry* sample(long t, long long cls, long long v) {
    StatEntry* e = new StatEntry(t);
    e->addRow(new StatRow(cls, 1, "cpu", StatData::createSeriesArray(3, new StatData(0, v), new StatData(2.5),
                                                                         new StatData(1, -v))));
    return e;
}

// A file without entries is still written with its header and fields, so the write returns more
// than 0 and the read gives an object, not null.
TEST_F(StatsDir, EmptyFileRoundTrip) {
    StatsFile f;
    std::string p = path("empty.stats");
    EXPECT_GT(f.writeToFile(p.c_str()), 0);
    std::unique_ptr<StatsFile> back(StatsFile::readFromFile(p.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->version, 12);
    EXPECT_EQ(back->startTime, 0);
    EXPECT_EQ(back->endTime, 0);
    EXPECT_EQ(back->count, 0);
}

TEST_F(StatsDir, EntriesValuesAndLabelsSurvive) {
    StatsFile f;
    // 1LL << 40 does not fit in 32 bits, so a value cut short on the way would show.
    f.add(sample(100, 7, 1LL << 40));
    f.add(sample(50, 8, -3));
    f.add(sample(200, 7, 5));
    // A null entry is ignored: the count read back below is 4, not 5.
    f.add(nullptr);
    // startTime is that of the first entry added (100), not the smallest time (50). The entries
    // also keep the order in which they were added.
    EXPECT_EQ(f.startTime, 100);
    EXPECT_EQ(f.endTime, 200);
    StatEntry* e = new StatEntry(300);
    // Two label lengths around the one-byte limit: 300 characters come back as 255, while exactly
    // 256 come back whole.
    e->addRow(new StatRow(9, 2, std::string(300, 'L').c_str(), StatData::createSeriesArray(0)));
    e->addRow(new StatRow(9, 3, std::string(256, 'M').c_str(), StatData::createSeriesArray(0)));
    // With the two rows above this makes 47 rows in one entry, here with null labels and empty
    // series.
    for (int i = 0; i < 45; i++) e->addRow(new StatRow(10, i, nullptr, StatData::createSeriesArray(0)));
    f.add(e);
    std::string p = path("data.stats");
    ASSERT_GT(f.writeToFile(p.c_str()), 0);
    std::unique_ptr<StatsFile> back(StatsFile::readFromFile(p.c_str()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count, 4);
    const StatRow* r = back->entries[0]->rows[0];
    EXPECT_EQ(r->cls, 7);
    EXPECT_STREQ(r->label, "cpu");
    ASSERT_EQ(r->seriesCount(), 3);
    EXPECT_EQ(r->series[0]->value.i, 1LL << 40);
    EXPECT_EQ(r->series[1]->kind, 2);
    EXPECT_EQ(r->series[1]->value.d, 2.5);
    EXPECT_EQ(r->series[2]->value.i, -(1LL << 40));
    EXPECT_EQ(strlen(back->entries[3]->rows[0]->label), 255u);
    EXPECT_EQ(strlen(back->entries[3]->rows[1]->label), 256u);
    EXPECT_EQ(back->entries[3]->count, 47);
    // Class 7 is in entries 0 and 2 (times 100 and 200), and the later one is returned.
    EXPECT_EQ(back->findLatestContainingClsid(7), back->entries[2]);
    EXPECT_EQ(back->findLatestContainingClsid(8), back->entries[1]);
    EXPECT_EQ(back->findLatestContainingClsid(99), nullptr);
    FILE* out = tmpfile();
    back->dump(out);
    EXPECT_GT(ftell(out), 0);
    fclose(out);
}

TEST_F(StatsDir, DamagedHeadersAndStreamsReadAsNull) {
    std::string p = path("h.stats");
    StatsFile f;
    f.add(sample(10, 1, 1));
    ASSERT_GT(f.writeToFile(p.c_str()), 0);
    std::string good;
    {
        std::ifstream in(p, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto readWith = [&](const std::string& bytes) {
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before readFromFile opens the path.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        std::unique_ptr<StatsFile> r(StatsFile::readFromFile(p.c_str()));
        return r != nullptr;
    };
    EXPECT_TRUE(readWith(good));
    // Flips one bit in each of the 18 header bytes in turn; a change in a single byte is enough
    // for the file to be refused.
    for (size_t i = 0; i < 18; i++) {
        std::string bad = good;
        bad[i] ^= 0x20;
        EXPECT_FALSE(readWith(bad)) << i;
    }
    EXPECT_FALSE(readWith(good.substr(0, 17)));
    // A gzip stream ends in an 8-byte trailer, so cutting 12 bytes takes the trailer and 4 bytes
    // of compressed data as well.
    EXPECT_FALSE(readWith(good.substr(0, good.size() - 12)));  // cut gzip stream
    EXPECT_EQ(StatsFile::readFromFile(path("missing").c_str()), nullptr);
}

// The body holds the version, start time, end time and entry count, then for each entry its time
// and row count. The first message forges the entry count, the second announces one entry and
// forges its row count. The reader must give up when the data runs out instead of trusting the
// number.
TEST_F(StatsDir, ForgedCountsFailWithoutAllocating) {
    Message m(0);
    m.writeInt32(12);
    m.writeInt64(1);
    m.writeInt64(2);
    m.writeInt32(0x7fffffff);  // entries announced, none follow
    m.switchToRead();
    EXPECT_EQ(StatsFile::readFromMessage(&m), nullptr);
    Message rows(0);
    rows.writeInt32(12);
    rows.writeInt64(1);
    rows.writeInt64(2);
    rows.writeInt32(1);
    rows.writeInt64(1);
    rows.writeInt32(0x7fffffff);
    rows.switchToRead();
    EXPECT_EQ(StatsFile::readFromMessage(&rows), nullptr);
    // Three bytes are fewer than the 8 bytes of length and type that start a body.
    EXPECT_EQ(StatsFile::readFromBuffer("abc", 3), nullptr);
}

TEST_F(StatsDir, CarriedInAMessageTheBodyIsWrittenAsSent) {
    StatsFile f;
    f.add(sample(1000, 3, 4));
    char* body = nullptr;
    size_t len = 0;
    f.writeToBuffer(&body, &len);
    ASSERT_NE(body, nullptr);
    // Length field: payload bytes plus one; message type 0.
    uint32_t announced = ((uint32_t)(unsigned char)body[0] << 24) | ((unsigned char)body[1] << 16) |
                         ((unsigned char)body[2] << 8) | (unsigned char)body[3];
    // The 8 bytes taken off are the length and type fields; the length is stored high byte first.
    EXPECT_EQ(announced, len - 8 + 1);
    EXPECT_EQ(memcmp(body + 4, "\0\0\0\0", 4), 0);

    auto got = recordRoundTrip<StatsFile>(OBJ_STATSFILE_ID, &f);
    ASSERT_NE(got, nullptr);
    // The receiver keeps the body as raw bytes. startTime is known at once, but version stays 0
    // until decode() below reads the body and sets 12.
    EXPECT_EQ(got->version, 0);
    EXPECT_EQ(got->startTime, 1000);
    ASSERT_EQ(got->rawLen, len);
    EXPECT_EQ(memcmp(got->rawBody, body, len), 0);
    std::string p = path("recv.stats");
    // Writing an undecoded body returns 0, whereas the files built from entries above return more
    // than 0.
    EXPECT_EQ(got->writeToFile(p.c_str()), 0);
    // After the header: one gzip stream holding exactly the sender's body.
    std::string file;
    {
        std::ifstream in(p, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(file.size(), 18u);
    EXPECT_EQ(file.substr(0, 18), "?qibrane-perfdata\n");
    std::string gzPath = path("stream.gz");
    std::ofstream(gzPath, std::ios::binary) << file.substr(18);
    gzFile gz = gzopen(gzPath.c_str(), "rb");
    ASSERT_NE(gz, nullptr);
    std::string all;
    char chunk[4096];
    int n;
    while ((n = gzread(gz, chunk, sizeof chunk)) > 0) all.append(chunk, (size_t)n);
    gzclose(gz);
    EXPECT_EQ(all, std::string(body, len));
    std::unique_ptr<StatsFile> back(StatsFile::readFromFile(p.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 1);
    EXPECT_EQ(got->decode(), 0);
    EXPECT_EQ(got->count, 1);
    EXPECT_EQ(got->version, 12);
    // writeToBuffer allocates the body, and the caller releases it with free.
    free(body);
}

TEST_F(StatsDir, WriteFailuresAreReported) {
    StatsFile f;
    // The parent directory does not exist, so the file cannot be opened and the result is
    // negative.
    EXPECT_LT(f.writeToFile((dir + "/no/such/dir.stats").c_str()), 0);
}

TEST_F(StatsDir, ConsolidatingADayTwiceLosesNothing) {
    struct tm day = {};
    // struct tm counts years from 1900 and months from 0, so month 2 is March and the day's file
    // names start with 20240305.
    day.tm_year = 2024 - 1900;
    day.tm_mon = 2;
    day.tm_mday = 5;
    // The sources are listed out of time order, so the merged entries come out ascending only if
    // consolidate orders them.
    const char* sources[] = {"20240305-120000.stats", "20240305-010000.stats", "20240305-230000.stats"};
    long starts[] = {500, 100, 900};
    for (int i = 0; i < 3; i++) {
        StatsFile f;
        f.add(sample(starts[i], i, i));
        f.add(sample(starts[i] + 10, i, i));
        ASSERT_GT(f.writeToFile(path(sources[i]).c_str()), 0);
    }
    StatsFile other;
    other.add(sample(5, 9, 9));
    // A file of the next day, which must be neither merged nor removed.
    ASSERT_GT(other.writeToFile(path("20240306-000100.stats").c_str()), 0);
    // The name fits the day but the content has no valid header. Such a file is passed over and
    // left in place, as the set of names below shows.
    std::ofstream(path("20240305-999999.stats")) << "not a statistics file";

    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(dir.c_str(), &day), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Will consolidate: 20240305-010000.stats"), std::string::npos);
    EXPECT_NE(out.find("Data consolidated in: " + path("20240305-000000.stats")), std::string::npos);
    // The three merged sources are gone, replaced by one file named for the start of the day.
    EXPECT_EQ(names(), (std::set<std::string>{"20240305-000000.stats", "20240306-000100.stats",
                                              "20240305-999999.stats"}));
    // Three sources with two entries each give six, from 100 to 910. An ASSERT that fails in here
    // leaves only the lambda, not the test.
    auto check = [&]() {
        std::unique_ptr<StatsFile> m(StatsFile::readFromFile(path("20240305-000000.stats").c_str()));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->startTime, 100);
        EXPECT_EQ(m->endTime, 910);
        ASSERT_EQ(m->count, 6);
        long want[] = {100, 110, 500, 510, 900, 910};
        for (int i = 0; i < 6; i++) EXPECT_EQ(m->entries[i]->time, want[i]);
    };
    check();

    // A second run over the day finds only its own output and must keep it whole.
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(dir.c_str(), &day), 0);
    testing::internal::GetCapturedStdout();
    check();

    // A late source merges with the earlier result.
    StatsFile late;
    late.add(sample(1000, 1, 1));
    ASSERT_GT(late.writeToFile(path("20240305-235900.stats").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(StatsFile::consolidate(dir.c_str(), &day), 0);
    testing::internal::GetCapturedStdout();
    std::unique_ptr<StatsFile> m(StatsFile::readFromFile(path("20240305-000000.stats").c_str()));
    ASSERT_NE(m, nullptr);
    // The six earlier entries plus the late one; the late source is then removed like the others.
    EXPECT_EQ(m->count, 7);
    EXPECT_EQ(m->endTime, 1000);
    EXPECT_EQ(names().count("20240305-235900.stats"), 0u);

    // A day without files and a directory that does not exist both count as success with nothing
    // to do.
    struct tm empty = day;
    empty.tm_mday = 20;
    EXPECT_EQ(StatsFile::consolidate(dir.c_str(), &empty), 0);
    EXPECT_EQ(StatsFile::consolidate((dir + "/missing").c_str(), &day), 0);
}

}  // namespace
