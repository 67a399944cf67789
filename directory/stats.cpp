/*
 * Holds time-stamped statistics as a tree of file, entries, rows and series values, and converts
 * it to and from a message, a byte buffer and a compressed file behind a plain header. The buffer
 * and file forms are built on writeToMessage and readFromMessage, so those two must keep the same
 * field order. A file received through StatsFileXlator stays undecoded until decode is called, and
 * writeToFile can store it in that state. Each level of the tree owns the one below it.
 * StatsFile::consolidate merges the files of one day into one and then removes the sources.
 */
#include "directory/stats.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "zem/buildjson.h"

namespace {

const char kHeader[] = "?qibrane-perfdata\n";
// The 17 visible characters and the line feed, without the terminating null. It has to be changed
// together with kHeader.
const size_t kHeaderLen = 18;
// A statistics file never holds this much; a larger stream is refused rather than inflated.
const size_t kMaxBody = 256u << 20;

// Stores the high byte first whatever the byte order of the machine: 0x01020304 becomes 01 02 03
// 04.
void put32(unsigned char* b, uint32_t v) {
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

// Makes room for one more pointer; callers store at arr[count] right after it. An array that is
// still null works too, since realloc then acts as malloc. The capacity grows by a fixed step, and
// slots past count are not cleared.
template <class T>
void growArray(T**& arr, int count, int& capacity) {
    if (count < capacity) return;
    capacity += STATS_GROW;
    arr = (T**)realloc(arr, (size_t)capacity * sizeof(T*));
}

// Returns 0 with a new row that the caller owns, or -1 with everything read so far freed and *out
// untouched. The label read here is freed on success as well, because StatRow keeps its own copy.
int readRow(MessageBase* m, StatRow** out) {
    long long cls = 0, id = 0;
    char* label = NULL;
    int n = 0;
    if (m->readInt64(cls) || m->readInt64(id) || m->readString(label) || m->readInt32(n) || n < 0) {
        free(label);
        return -1;
    }
    std::vector<StatData*> series;
    bool bad = false;
    // Values are read one by one: the announced count only bounds the loop.
    for (int i = 0; i < n && !bad; i++) {
        int kind = 0;
        if (m->readInt32(kind) != 0) {
            bad = true;
        } else if (kind == 0 || kind == 1) {
            long long v = 0;
            bad = m->readInt64(v) != 0;
            if (!bad) series.push_back(new StatData(kind, v));
        } else if (kind == 2) {
            double v = 0;
            bad = m->readDouble(v) != 0;
            if (!bad) series.push_back(new StatData(v));
        } else {
            // The length of an unknown kind's value cannot be told, so the rest of the message
            // could no longer be read in step.
            bad = true;
        }
    }
    if (bad) {
        for (StatData* d : series) delete d;
        free(label);
        return -1;
    }
    // The extra zeroed slot is the null at which seriesCount, freeSeries and dump stop. A row
    // without values gets an array holding just that null.
    StatData** arr = (StatData**)calloc(series.size() + 1, sizeof(StatData*));
    for (size_t i = 0; i < series.size(); i++) arr[i] = series[i];
    *out = new StatRow(cls, id, label, arr);
    free(label);
    return 0;
}

// The text starts out empty and stays so if the time cannot be converted, so len must be at least
// 1.
void formatLocal(char* out, size_t len, long long t) {
    time_t when = (time_t)t;
    struct tm local;
    out[0] = 0;
    if (localtime_r(&when, &local)) strftime(out, len, "%x %X", &local);
}

std::string joinPath(const char* dir, const char* name) {
    std::string p = dir;
    p += "/";
    p += name;
    return p;
}

}  // namespace

// ---------------------------------------------------------------- StatData, StatRow, StatEntry

StatData::StatData(int k, long long v) : kind((unsigned char)k) { value.i = v; }

// Kind 2 marks the value as a double; kinds 0 and 1 hold a 64-bit integer. Code that reads the
// value has to test kind first to choose between value.d and value.i.
StatData::StatData(double v) : kind(2) { value.d = v; }

// The arguments after n must be StatData pointers and belong to the array from then on. None of
// them may be null: readers stop at the first null, so values behind it would be neither counted
// nor freed.
StatData** StatData::createSeriesArray(int n, ...) {
    if (n < 0) n = 0;
    StatData** out = (StatData**)calloc((size_t)n + 1, sizeof(StatData*));
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) out[i] = va_arg(ap, StatData*);
    va_end(ap);
    return out;
}

void StatData::freeSeries(StatData** series) {
    if (!series) return;
    for (StatData** d = series; *d; d++) delete *d;
    free(series);
}

// Takes the series array over, which must therefore end in a null and come from calloc or malloc,
// but copies the label.
StatRow::StatRow(long long c, long long i, const char* l, StatData** s) : cls(c), id(i), label(NULL), series(s) {
    if (l) {
        size_t n = strlen(l);
        if (n > STATS_LABEL_MAX) n = STATS_LABEL_MAX - 1;
        label = strndup(l, n);
    }
}

StatRow::~StatRow() {
    free(label);
    StatData::freeSeries(series);
}

int StatRow::seriesCount() const {
    int n = 0;
    while (series && series[n]) n++;
    return n;
}

StatEntry::StatEntry(long t) : time(t), count(0), capacity(0), rows(NULL) {}

StatEntry::~StatEntry() {
    for (int i = 0; i < count; i++) delete rows[i];
    free(rows);
}

// The entry owns the row from here on and deletes it in its destructor. A null row is ignored.
void StatEntry::addRow(StatRow* row) {
    if (!row) return;
    growArray(rows, count, capacity);
    rows[count++] = row;
}

// ---------------------------------------------------------------- StatsFile

StatsFile::StatsFile()
    : version(STATS_VERSION), startTime(0), endTime(0), count(0), capacity(0), entries(NULL), rawBody(NULL),
      rawLen(0), path(NULL), next(NULL), prev(NULL) {}

// Takes body over and later releases it with free. Version, times and count stay 0 until decode
// fills them in or the caller sets them, as StatsFileXlator does with startTime.
StatsFile::StatsFile(char* body, size_t len) : StatsFile() {
    version = 0;
    rawBody = body;
    rawLen = body ? len : 0;
}

// Leaves next and prev alone: deleting one file neither unlinks it nor deletes its neighbours,
// which consolidate does itself.
StatsFile::~StatsFile() {
    for (int i = 0; i < count; i++) delete entries[i];
    free(entries);
    free(rawBody);
    free(path);
}

// Takes e over. The start time comes from the first entry with a non-zero time and the end time is
// the largest seen, so entries should arrive in time order: adding 50, 40 and 60 gives a start of
// 50 and an end of 60.
void StatsFile::add(StatEntry* e) {
    if (!e) return;
    if (startTime == 0) startTime = e->time;
    if (e->time > endTime) endTime = e->time;
    growArray(entries, count, capacity);
    entries[count++] = e;
}

// Each count is written before the items it covers, and each value is preceded by its kind, which
// tells the reader whether a double or an integer follows. Results of the writes are not looked at
// here; writeToBuffer asks the message for its error afterwards.
void StatsFile::writeToMessage(MessageBase* m) const {
    m->writeInt32(version);
    m->writeInt64(startTime);
    m->writeInt64(endTime);
    m->writeInt32(count);
    for (int i = 0; i < count; i++) {
        const StatEntry* e = entries[i];
        m->writeInt64(e->time);
        m->writeInt32(e->count);
        for (int r = 0; r < e->count; r++) {
            const StatRow* row = e->rows[r];
            m->writeInt64(row->cls);
            m->writeInt64(row->id);
            m->writeString(row->label);
            int n = row->seriesCount();
            m->writeInt32(n);
            for (int k = 0; k < n; k++) {
                const StatData* d = row->series[k];
                m->writeInt32(d->kind);
                if (d->kind == 2)
                    m->writeDouble(d->value.d);
                else
                    m->writeInt64(d->value.i);
            }
        }
    }
}

// Gives back a whole tree or NULL; after a failed read whatever was built is freed. The version is
// stored as read and does not change how the rest is parsed.
StatsFile* StatsFile::readFromMessage(MessageBase* m) {
    StatsFile* f = new StatsFile();
    int n = 0;
    if (m->readInt32(f->version) || m->readInt64(f->startTime) || m->readInt64(f->endTime) || m->readInt32(n) ||
        n < 0) {
        delete f;
        return NULL;
    }
    // Entries are read one by one and the arrays grow as they arrive, so a forged count costs
    // nothing before the data runs out.
    for (int i = 0; i < n; i++) {
        long long t = 0;
        int rows = 0;
        if (m->readInt64(t) || m->readInt32(rows) || rows < 0) {
            delete f;
            return NULL;
        }
        StatEntry* e = new StatEntry((long)t);
        for (int r = 0; r < rows; r++) {
            StatRow* row = NULL;
            if (readRow(m, &row) != 0) {
                // The entry is not yet part of f, so deleting f alone would not free it.
                delete e;
                delete f;
                return NULL;
            }
            e->addRow(row);
        }
        // Appended directly because add would alter the start and end times that were just read
        // from the message.
        growArray(f->entries, f->count, f->capacity);
        f->entries[f->count++] = e;
    }
    return f;
}

// Drops the first 9 bytes of the message frame and puts two 32-bit words in front of the rest: the
// payload length plus 1, then zero. A frame of 109 bytes has 100 bytes of payload, so the result
// is 108 bytes long and starts with the number 101. On failure *buffer stays NULL; otherwise the
// caller frees it.
void StatsFile::writeToBuffer(char** buffer, size_t* size) {
    *buffer = NULL;
    *size = 0;
    Message m(0);
    writeToMessage(&m);
    if (m.getError() != 0) return;
    MesgBuffer* b = m.frameForSend();
    if (!b) return;
    size_t frame = m.frameSize();
    if (frame < 9) return;
    size_t payload = frame - 9;
    char* out = (char*)malloc(payload + 8);
    if (!out) return;
    put32((unsigned char*)out, (uint32_t)(payload + 1));
    put32((unsigned char*)out + 4, 0);
    size_t at = 0;  // position in the frame
    size_t w = 8;
    // The frame is a chain of buffers, and the position runs on across them, so the 9 bytes are
    // skipped even when they are split: after a first buffer of 5 bytes, 4 more are skipped in the
    // second.
    for (; b; b = b->next) {
        for (size_t i = 0; i < b->used; i++, at++)
            if (at >= 9) out[w++] = b->data[i];
    }
    *buffer = out;
    *size = w;
}

// Steps over the two words that writeToBuffer put in front. The length handed to the message comes
// from size, not from the stored word.
StatsFile* StatsFile::readFromBuffer(const char* buffer, size_t size) {
    if (!buffer || size < 8) return NULL;
    Message m(buffer + 8, size - 8);
    return readFromMessage(&m);
}

// The new tree is read completely before the old one is deleted, so after -1 the object still has
// its raw bytes and its former contents. Without raw bytes there is nothing to do and the answer
// is 0.
int StatsFile::decode() {
    if (!rawBody) return 0;
    StatsFile* f = readFromBuffer(rawBody, rawLen);
    if (!f) return -1;
    for (int i = 0; i < count; i++) delete entries[i];
    free(entries);
    version = f->version;
    startTime = f->startTime;
    endTime = f->endTime;
    count = f->count;
    capacity = f->capacity;
    entries = f->entries;
    // The entries now belong to this object; without this, deleting f would free them.
    f->entries = NULL;
    f->count = f->capacity = 0;
    delete f;
    free(rawBody);
    rawBody = NULL;
    rawLen = 0;
    return 0;
}

// Writes the plain header, then appends the body as a compressed stream. Returns a negative errno
// value on failure, 0 when raw bytes were stored, and otherwise the length of the body before
// compression, so callers must test for a value below 0.
int StatsFile::writeToFile(const char* p) {
    char real[PATH_MAX];
    const char* file = s_adjust_path(real, sizeof real, p);
    if (!file) return -errno;
    FILE* f = fopen(file, "wb");
    if (!f) return -errno;
    bool ok = fwrite(kHeader, 1, kHeaderLen, f) == kHeaderLen;
    int err = errno;
    // Buffered bytes may reach the file only at this point, so a failed close counts as a failed
    // write. The header must be out before the file is opened again for appending.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return -(err ? err : EIO);

    char* body = rawBody;
    size_t len = rawLen;
    bool own = false;
    if (!rawBody) {
        writeToBuffer(&body, &len);
        if (!body) return -ENOMEM;
        own = true;
    }
    // gzopen can fail for lack of memory without setting errno, so an old value is cleared first.
    errno = 0;
    // Append mode keeps the header just written. A tree encoded here is compressed at level 9, raw
    // bytes at the default level.
    gzFile gz = gzopen(file, rawBody ? "ab" : "ab9");
    if (!gz) {
        err = errno ? errno : ENOMEM;
        if (own) free(body);
        return -err;
    }
    size_t done = 0;
    while (done < len) {
        // gzwrite reports its progress as an int, so one piece is limited to 1 GiB: a body of 2.5
        // GiB goes out as 1, 1 and 0.5.
        unsigned chunk = len - done > (1u << 30) ? (1u << 30) : (unsigned)(len - done);
        int w = gzwrite(gz, body + done, chunk);
        if (w <= 0) break;
        done += (size_t)w;
    }
    // Closing flushes what zlib still holds, so its result matters even when gzwrite took all the
    // bytes.
    int closeRc = gzclose(gz);
    if (own) free(body);
    if (done < len || closeRc != Z_OK) return -EIO;
    return rawBody ? 0 : (int)done;
}

StatsFile* StatsFile::readFromFile(const char* p) {
    char real[PATH_MAX];
    const char* file = s_adjust_path(real, sizeof real, p);
    if (!file) return NULL;
    FILE* f = fopen(file, "rb");
    if (!f) return NULL;
    char head[kHeaderLen];
    bool ok = fread(head, 1, kHeaderLen, f) == kHeaderLen && memcmp(head, kHeader, kHeaderLen) == 0;
    if (!ok) {
        fclose(f);
        return NULL;
    }
    // The duplicate survives fclose and shares the file offset with the original. That offset may
    // be far beyond the header, as stdio reads ahead, so ftell supplies the logical position, 18.
    // The seek has to come after fclose, which may move the shared offset too.
    int fd = dup(fileno(f));
    long off = ftell(f);
    fclose(f);
    if (fd < 0) return NULL;
    if (lseek(fd, off, SEEK_SET) < 0) {
        close(fd);
        return NULL;
    }
    // Once this succeeds the descriptor belongs to gz and gzclose closes it; until then it is
    // closed by hand.
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return NULL;
    }
    std::vector<char> body;
    char chunk[4096];
    int n;
    while ((n = gzread(gz, chunk, sizeof chunk)) > 0) {
        body.insert(body.end(), chunk, chunk + n);
        // Checked after each piece, so the body can pass the limit by at most one 4096-byte chunk
        // before reading stops.
        if (body.size() > kMaxBody) {
            n = -1;
            break;
        }
    }
    gzclose(gz);
    if (n < 0) return NULL;  // a damaged stream makes the file unreadable
    return readFromBuffer(body.data(), body.size());
}

// Entries no later than the best so far are passed over without looking at their rows, so of equal
// times the first wins. With times 10, 30 and 20 and cls only in the first and last, the answer is
// the entry at 20. The entry still belongs to the file.
StatEntry* StatsFile::findLatestContainingClsid(long long cls) {
    StatEntry* best = NULL;
    for (int i = 0; i < count; i++) {
        StatEntry* e = entries[i];
        if (e->time <= 0 || (best && e->time <= best->time)) continue;
        for (int r = 0; r < e->count; r++) {
            if (e->rows[r]->cls == cls) {
                best = e;
                break;
            }
        }
    }
    return best;
}

// Shows the decoded tree only: a file that still holds raw bytes prints a count of 0 and no
// entries.
void StatsFile::dump(FILE* out) const {
    char a[128], b[128];
    formatLocal(a, sizeof a, startTime);
    formatLocal(b, sizeof b, endTime);
    fprintf(out, "%s - %s (%d)\n", a, b, count);
    for (int i = 0; i < count; i++) {
        const StatEntry* e = entries[i];
        formatLocal(a, sizeof a, e->time);
        fprintf(out, "    %s:\n", a);
        for (int r = 0; r < e->count; r++) {
            const StatRow* row = e->rows[r];
            fprintf(out, "        cls: %lld, id: %lld, label: %s, ", row->cls, row->id, row->label ? row->label : "");
            for (int k = 0; row->series && row->series[k]; k++) {
                const StatData* d = row->series[k];
                if (d->kind == 2)
                    fprintf(out, "(%d) %f, ", d->kind, d->value.d);
                else
                    fprintf(out, "(%d) %lld, ", d->kind, d->value.i);
            }
            fprintf(out, "\n");
        }
    }
}

// The format has one letter for each name and value pair, in order: i for the int values and j for
// the 64-bit times. A new pair needs its letter as well, or the arguments are read with the wrong
// types.
char* StatsFile::toString(Parser*) {
    return buildJSON("ijji", "version", version, "startTime", startTime, "endTime", endTime, "entries", count);
}

// Returns 0 both when the files were merged and when there was nothing to merge, and -1 if the
// result could not be written. The output name matches the search pattern itself, so the result of
// an earlier run is read as one more source.
int StatsFile::consolidate(const char* dir, struct tm* day) {
    if (!dir || !day) return 0;
    char prefix[32];
    // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 is written as "03".
    snprintf(prefix, sizeof prefix, "%04d%02d%02d-", day->tm_year + 1900, day->tm_mon + 1, day->tm_mday);
    char outName[64];
    snprintf(outName, sizeof outName, "%04d%02d%02d-000000.stats", day->tm_year + 1900, day->tm_mon + 1,
             day->tm_mday);
    DIR* d = s_opendir(dir, true);
    if (!d) return 0;
    StatsFile* list = NULL;
    struct dirent ent;
    struct dirent* res = NULL;
    size_t plen = strlen(prefix);
    while (s_readdir_r(d, &ent, &res) == 0 && res) {
        const char* n = res->d_name;
        size_t len = strlen(n);
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
        // The length test keeps n + len - 6 inside the name. The temporary file's name starts with
        // a dot and so fails the prefix test, which keeps a leftover from being read as a source.
        if (strncmp(n, prefix, plen) != 0 || len <= 6 || strcmp(n + len - 6, ".stats") != 0) continue;
        printf("Will consolidate: %s\n", n);
        std::string p = joinPath(dir, n);
        StatsFile* f = readFromFile(p.c_str());
        // A file that cannot be read does not join the list, so it is not deleted at the end
        // either.
        if (!f) continue;
        f->path = strdup(p.c_str());
        // Ordered by start time; equal times keep their reading order.
        StatsFile** at = &list;
        StatsFile* before = NULL;
        // Since at points to the link to be rewritten, inserting at the head needs no special
        // case. With start times 10, 20 and 30 in the list, a new 20 goes behind the existing 20.
        while (*at && (*at)->startTime <= f->startTime) {
            before = *at;
            at = &(*at)->next;
        }
        f->next = *at;
        f->prev = before;
        if (*at) (*at)->prev = f;
        *at = f;
    }
    closedir(d);
    if (!list) return 0;

    StatsFile* merged = new StatsFile();
    merged->version = list->version;
    for (StatsFile* f = list; f; f = f->next) {
        // A start time of 0 means none was set and must not win as the smallest.
        if (f->startTime != 0 && (merged->startTime == 0 || f->startTime < merged->startTime))
            merged->startTime = f->startTime;
        if (f->endTime > merged->endTime) merged->endTime = f->endTime;
        for (int i = 0; i < f->count; i++) {
            growArray(merged->entries, merged->count, merged->capacity);
            merged->entries[merged->count++] = f->entries[i];
        }
        // The entries now belong to merged. With a count of 0 the source's destructor frees its
        // pointer array but not the entries.
        f->count = 0;
    }
    // Written under a temporary name and renamed into place, so an earlier result of the same day
    // (one of the sources) is replaced only by a complete file that already holds its entries.
    std::string outPath = joinPath(dir, outName);
    std::string tmpPath = joinPath(dir, (std::string(".") + outName + ".tmp").c_str());
    int rc = merged->writeToFile(tmpPath.c_str());
    printf("write returns %d\n", rc);
    char real[PATH_MAX], realTmp[PATH_MAX];
    const char* to = s_adjust_path(real, sizeof real, outPath.c_str());
    const char* from = s_adjust_path(realTmp, sizeof realTmp, tmpPath.c_str());
    if (rc >= 0 && (!to || !from || rename(from, to) != 0)) rc = -(errno ? errno : EIO);
    delete merged;
    int result = 0;
    if (rc < 0) {
        log(-rc, "Error: unable to write to file '%s'", outPath.c_str());
        if (from) unlink(from);
        result = -1;
    } else {
        printf("Data consolidated in: %s\n", outPath.c_str());
    }
    while (list) {
        StatsFile* n = list->next;
        // Sources go only after the merged file is in place. The output path is spared because it
        // may be among the sources and now holds the merged data. A source that cannot be deleted
        // is logged and does not change the result.
        if (result == 0 && strcmp(list->path, outPath.c_str()) != 0) {
            char rp[PATH_MAX];
            const char* victim = s_adjust_path(rp, sizeof rp, list->path);
            if (!victim || unlink(victim) != 0) log(errno, "Warning: Unable to delete data file: '%s'", list->path);
        }
        delete list;
        list = n;
    }
    fflush(stdout);
    return result;
}

// Direction 1 writes *obj and any other value reads. Field 1 is the body in the form writeToBuffer
// makes, passed on unchanged if it was never decoded; field 2 repeats the start time, so that a
// receiver knows it without decoding the body.
int StatsFileXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        StatsFile* f = static_cast<StatsFile*>(*obj);
        if (f->rawBody) {
            m->writeBytesField(1, f->rawLen, f->rawBody);
        } else {
            char* buf = NULL;
            size_t len = 0;
            f->writeToBuffer(&buf, &len);
            m->writeBytesField(1, len, buf);
            free(buf);
        }
        m->writeInt64Field(2, f->startTime);
        return 0;
    }
    *obj = NULL;
    size_t len = 0;
    char* data = NULL;
    long long start = 0;
    if (m->readBytesField(1, len, data) != 0 || m->readInt64Field(2, start) != 0) {
        MessageBase::freeBytes(data);
        return -1;
    }
    // The new object takes data over. A body that cannot be parsed goes unnoticed here and shows
    // up when decode returns -1.
    StatsFile* f = new StatsFile(data, len);
    f->startTime = start;
    *obj = f;
    return 0;
}
