// Statistics files: samples of performance data collected over a period, kept as a short text
// header and one gzip stream holding an encoded message body.
#ifndef QIB_DIRECTORY_STATS_H
#define QIB_DIRECTORY_STATS_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include "runtime/translatable.h"

class MessageBase;

enum { OBJ_STATSFILE_ID = 2055 };
enum { STATS_VERSION = 12, STATS_GROW = 20, STATS_LABEL_MAX = 256 };

// One value of a series: kinds 0 and 1 hold an integer, kind 2 a floating-point number.
struct StatData {
    StatData(int kind, long long v);
    explicit StatData(double v);
    // A new NULL-terminated array of the n StatData* arguments.
    static StatData** createSeriesArray(int n, ...);
    static void freeSeries(StatData** series);

    unsigned char kind;
    union {
        long long i;
        double d;
    } value;
};

// One measured object at one sample time.
struct StatRow {
    // Takes over series; a label longer than 256 characters keeps its first 255.
    StatRow(long long cls, long long id, const char* label, StatData** series);
    ~StatRow();
    StatRow(const StatRow&) = delete;
    StatRow& operator=(const StatRow&) = delete;
    int seriesCount() const;

    long long cls;
    long long id;
    char* label;
    StatData** series;
};

// One sample time and its rows.
struct StatEntry {
    StatEntry() : StatEntry(0) {}
    explicit StatEntry(long time);
    ~StatEntry();
    StatEntry(const StatEntry&) = delete;
    StatEntry& operator=(const StatEntry&) = delete;
    // Appends, taking ownership.
    void addRow(StatRow* row);

    long long time;
    int count;
    int capacity;
    StatRow** rows;
};

// Not thread-safe: one owner at a time.
class StatsFile : public Translatable {
public:
    StatsFile();
    // Keeps an encoded body received from a peer, undecoded (taken over); version 0.
    StatsFile(char* rawBody, size_t len);
    ~StatsFile() override;

    // Appends the entry (taken over; NULL ignored); the first entry's time starts the file.
    void add(StatEntry* entry);
    // Header and gzip stream. The uncompressed byte count written, 0 for a kept raw body, or minus
    // an error number when the file cannot be created, written or closed.
    int writeToFile(const char* path);
    // NULL when the file cannot be opened or read, its header differs or its body does not decode.
    static StatsFile* readFromFile(const char* path);
    // The encoded body in a new buffer the caller frees; NULL and 0 when it could not be built.
    void writeToBuffer(char** buffer, size_t* size);
    static StatsFile* readFromBuffer(const char* buffer, size_t size);
    void writeToMessage(MessageBase* m) const;
    // NULL when the payload is short or malformed; counts are never trusted for allocation.
    static StatsFile* readFromMessage(MessageBase* m);
    // Turns a kept raw body into entries. 0, or -1 when it does not decode (the body is kept).
    int decode();
    // Among entries with a row of that class, the one with the greatest positive time; NULL when none.
    StatEntry* findLatestContainingClsid(long long cls);
    void dump(FILE* out) const;
    // Merges the day's "<YYYYMMDD>-*.stats" files of dir into "<YYYYMMDD>-000000.stats" and deletes the
    // merged sources. 0 (also when there is nothing to merge), or -1 when the result cannot be written.
    static int consolidate(const char* dir, struct tm* day);

    char* toString(Parser* p) override;

    int version;
    long long startTime;
    long long endTime;
    int count;
    int capacity;
    StatEntry** entries;
    char* rawBody;
    size_t rawLen;
    char* path;
    StatsFile* next;
    StatsFile* prev;
};

int StatsFileXlator(MessageBase* m, Translatable** obj, int direction);

#endif
