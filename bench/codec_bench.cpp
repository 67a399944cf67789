// Encode and decode rate of the message codec beside msgpack-c on the same data.
#include <msgpack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/message.h"
#include "runtime/translatable.h"

namespace {

// The first two ids key the translators that main registers, and encodeOurs and decodeOurs must
// pass the same id for a given type. MSG_TYPE is the type of the message that carries the payload.
enum { RECORD_ID = 9500, RECORD_LIST_ID = 9501, MSG_TYPE = 42 };

// 20 numbered fields of mixed types.
struct Record : Translatable {
    // Field numbers follow the order of the members: i32 is 1 to 5, i64 6 to 9, d 10 to 12, f 13,
    // b 14 and 15, s 16 to 18, bytes 19 and label 20. recordXlator, packRecord and recordFrom
    // repeat this numbering, so a change here has to be made in those three as well.
    int i32[5];
    long long i64[4];
    double d[3];
    float f;
    bool b[2];
    // The three strings, bytes and label are heap blocks owned by the record and released with
    // free.
    char* s[3];
    char* bytes;
    size_t bytesLen;
    char* label;
    // The pointers start null so that a record whose decoding stopped short can still be deleted:
    // free ignores a null pointer.
    Record() : f(0), bytes(nullptr), bytesLen(0), label(nullptr) {
        memset(i32, 0, sizeof i32);
        memset(i64, 0, sizeof i64);
        memset(d, 0, sizeof d);
        b[0] = b[1] = false;
        s[0] = s[1] = s[2] = nullptr;
    }
    // A copied record would free the same blocks twice, so records are passed by pointer or
    // reference.
    ~Record() override {
        for (char* p : s) free(p);
        free(bytes);
        free(label);
    }
    int getObjectID() const override { return RECORD_ID; }
};

struct RecordList : Translatable {
    // The list owns its records and deletes them with itself.
    std::vector<Record*> items;
    ~RecordList() override {
        for (Record* r : items) delete r;
    }
};

// One function serves both directions. With dir 1 it writes the record in *obj; otherwise it makes
// a new record, fills it from the message and hands it over through *obj. The result is 0, or -1
// with *obj null.
int recordXlator(MessageBase* m, Translatable** obj, int dir) {
    if (dir == 1) {
        const Record* r = static_cast<const Record*>(*obj);
        for (int k = 0; k < 5; k++) m->writeInt32Field(1 + k, r->i32[k]);
        for (int k = 0; k < 4; k++) m->writeInt64Field(6 + k, r->i64[k]);
        for (int k = 0; k < 3; k++) m->writeDoubleField(10 + k, r->d[k]);
        m->writeFloatField(13, r->f);
        m->writeBoolField(14, r->b[0]);
        m->writeBoolField(15, r->b[1]);
        for (int k = 0; k < 3; k++) m->writeStringField(16 + k, r->s[k]);
        m->writeBytesField(19, r->bytesLen, r->bytes);
        m->writeStringField(20, r->label);
        return 0;
    }
    Record* r = new Record();
    // Results are OR-ed together, so one failed field out of the 20 is enough to reject the
    // record.
    int rc = 0;
    for (int k = 0; k < 5; k++) rc |= m->readInt32Field(1 + k, r->i32[k]);
    for (int k = 0; k < 4; k++) rc |= m->readInt64Field(6 + k, r->i64[k]);
    for (int k = 0; k < 3; k++) rc |= m->readDoubleField(10 + k, r->d[k]);
    rc |= m->readFloatField(13, r->f);
    rc |= m->readBoolField(14, r->b[0]);
    rc |= m->readBoolField(15, r->b[1]);
    for (int k = 0; k < 3; k++) rc |= m->readStringField(16 + k, r->s[k]);
    rc |= m->readBytesField(19, r->bytesLen, r->bytes);
    rc |= m->readStringField(20, r->label);
    if (rc) {
        // Also frees the strings and bytes that were read before the failure.
        delete r;
        *obj = nullptr;
        return -1;
    }
    *obj = r;
    return 0;
}

// The list is written as its records one after the other, with no count in front, so the reading
// side goes on until the message has no next item.
int recordListXlator(MessageBase* m, Translatable** obj, int dir) {
    if (dir == 1) {
        for (Record* r : static_cast<const RecordList*>(*obj)->items) m->writeObject(RECORD_ID, r);
        return 0;
    }
    RecordList* l = new RecordList();
    // Room for the 100 records of the payload without growing. decodeMsgpack reserves the same
    // number, so neither side pays for reallocation.
    l->items.reserve(128);
    while (m->hasNext()) {
        Translatable* t;
        if (m->readObject(RECORD_ID, &t) != 0) {
            // The list's destructor deletes the records read so far; *obj is left as the caller
            // set it.
            delete l;
            return -1;
        }
        // The list takes ownership of the record here.
        l->items.push_back(static_cast<Record*>(t));
    }
    *obj = l;
    return 0;
}

// The representative message: a header record, a list of 100 records, strings and byte blocks.
struct Payload {
    // head is held by value and its destructor frees its blocks, as the list does for the records
    // it points to.
    Record head;
    RecordList list;
    std::vector<std::string> strings;
    std::vector<std::string> blocks;
};

// Derives each value from n, so every run encodes the same data. For n = 3, i32 is 93 to 97, d is
// 0.75, 1.75 and 2.75, f is 4.5 and the first string is host-00003.example.net. The record must be
// fresh, since the pointers are overwritten without being freed.
void fillRecord(Record& r, int n) {
    for (int k = 0; k < 5; k++) r.i32[k] = n * 31 + k;
    // The cast makes the product 64 bits wide: n = 100 gives 100000000700, which an int cannot
    // hold.
    for (int k = 0; k < 4; k++) r.i64[k] = (long long)n * 1000000007LL + k;
    for (int k = 0; k < 3; k++) r.d[k] = n * 0.25 + k;
    r.f = n * 1.5f;
    r.b[0] = n & 1;
    r.b[1] = !(n & 1);
    char buf[64];
    snprintf(buf, sizeof buf, "host-%05d.example.net", n);
    r.s[0] = strdup(buf);
    snprintf(buf, sizeof buf, "/Endpoint/disk%d", n % 8);
    r.s[1] = strdup(buf);
    r.s[2] = strdup("Administrators@qib-drel/g");
    r.bytesLen = 64;
    r.bytes = (char*)malloc(64);
    for (int k = 0; k < 64; k++) r.bytes[k] = (char)(n + k);
    snprintf(buf, sizeof buf, "label %d", n);
    r.label = strdup(buf);
}

// The head gets n = 0 and the list 1 to 100. The counts matter elsewhere: decodeOurs reads back 10
// strings and 4 blocks, encodeMsgpack announces 16 elements, and main expects 100 records.
void buildPayload(Payload& p) {
    fillRecord(p.head, 0);
    for (int n = 1; n <= 100; n++) {
        Record* r = new Record();
        fillRecord(*r, n);
        p.list.items.push_back(r);
    }
    for (int n = 0; n < 10; n++) p.strings.push_back("string item number " + std::to_string(n));
    for (int n = 0; n < 4; n++) p.blocks.push_back(std::string(1024, (char)('a' + n)));
}

// --- ours
Message* encodeOurs(const Payload& p) {
    // The caller owns the message. Items go in as head, list, strings, blocks, the order that
    // decodeOurs relies on.
    Message* m = new Message(MSG_TYPE);
    m->writeObject(RECORD_ID, &p.head);
    m->writeContainer(RECORD_LIST_ID, &p.list);
    for (const std::string& s : p.strings) m->writeString(s.c_str());
    for (const std::string& b : p.blocks) m->writeBytes(b.size(), b.data());
    // Framing is done here so that the timed encode includes it.
    m->frameForSend();
    return m;
}

int decodeOurs(const char* data, size_t len) {
    Message m(data, len);
    // Both start null because recordListXlator leaves the pointer alone when it fails, and the
    // size test and the deletes below look at it.
    Translatable* head = nullptr;
    Translatable* list = nullptr;
    int rc = m.readObject(RECORD_ID, &head) | m.readContainer(RECORD_LIST_ID, &list);
    int n = list ? (int)static_cast<RecordList*>(list)->items.size() : -1;
    for (int k = 0; k < 10; k++) {
        char* s;
        rc |= m.readString(s);
        MessageBase::freeString(s);
    }
    for (int k = 0; k < 4; k++) {
        size_t l;
        char* b;
        rc |= m.readBytes(l, b);
        MessageBase::freeBytes(b);
    }
    delete head;
    delete list;
    // The record count is the result, so main can tell a full decode from a short one; a failed
    // read gives -1.
    return rc ? -1 : n;
}

// --- msgpack-c: a record is a map from field number to value, as our objects are.
void packStr(msgpack_packer* pk, const char* s) {
    // msgpack strings carry their length in front and no terminator. s must not be null, which
    // holds for records filled by fillRecord.
    size_t l = strlen(s);
    msgpack_pack_str(pk, l);
    msgpack_pack_str_body(pk, s, l);
}

void packRecord(msgpack_packer* pk, const Record& r) {
    // The map header promises 20 pairs: 5 + 4 + 3 + 1 + 2 + 3 + 1 + 1. A field added below without
    // raising this number would make the reader take its key for the next element.
    msgpack_pack_map(pk, 20);
    for (int k = 0; k < 5; k++) {
        msgpack_pack_int(pk, 1 + k);
        msgpack_pack_int32(pk, r.i32[k]);
    }
    for (int k = 0; k < 4; k++) {
        msgpack_pack_int(pk, 6 + k);
        msgpack_pack_int64(pk, r.i64[k]);
    }
    for (int k = 0; k < 3; k++) {
        msgpack_pack_int(pk, 10 + k);
        msgpack_pack_double(pk, r.d[k]);
    }
    msgpack_pack_int(pk, 13);
    msgpack_pack_float(pk, r.f);
    msgpack_pack_int(pk, 14);
    r.b[0] ? msgpack_pack_true(pk) : msgpack_pack_false(pk);
    msgpack_pack_int(pk, 15);
    r.b[1] ? msgpack_pack_true(pk) : msgpack_pack_false(pk);
    for (int k = 0; k < 3; k++) {
        msgpack_pack_int(pk, 16 + k);
        packStr(pk, r.s[k]);
    }
    msgpack_pack_int(pk, 19);
    // Written as binary rather than string; dupObj picks the matching union member by that type.
    msgpack_pack_bin(pk, r.bytesLen);
    msgpack_pack_bin_body(pk, r.bytes, r.bytesLen);
    msgpack_pack_int(pk, 20);
    packStr(pk, r.label);
}

void encodeMsgpack(const Payload& p, msgpack_sbuffer* sb) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    // 16 elements: the head, the list, 10 strings and 4 blocks.
    msgpack_pack_array(&pk, 16);
    packRecord(&pk, p.head);
    msgpack_pack_array(&pk, p.list.items.size());
    for (Record* r : p.list.items) packRecord(&pk, *r);
    for (const std::string& s : p.strings) packStr(&pk, s.c_str());
    for (const std::string& b : p.blocks) {
        msgpack_pack_bin(&pk, b.size());
        msgpack_pack_bin_body(&pk, b.data(), b.size());
    }
}

char* dupObj(const msgpack_object& o) {
    const char* p = o.type == MSGPACK_OBJECT_BIN ? o.via.bin.ptr : o.via.str.ptr;
    uint32_t n = o.type == MSGPACK_OBJECT_BIN ? o.via.bin.size : o.via.str.size;
    // The unpacked data has no terminator, so one byte more is allocated for it. The caller frees
    // the copy.
    char* c = (char*)malloc(n + 1);
    memcpy(c, p, n);
    c[n] = 0;
    return c;
}

// Expects keys from 1 to 20, as packRecord writes them, because the key becomes an array index
// without a range check.
Record* recordFrom(const msgpack_object& o) {
    Record* r = new Record();
    for (uint32_t k = 0; k < o.via.map.size; k++) {
        const msgpack_object_kv& kv = o.via.map.ptr[k];
        int f = (int)kv.key.via.u64;
        const msgpack_object& v = kv.val;
        // The tests run in rising order, so each needs just its upper bound. Key 7 fails the
        // first, passes f <= 9 and lands in i64[1].
        if (f <= 5)
            r->i32[f - 1] = (int)v.via.i64;
        else if (f <= 9)
            r->i64[f - 6] = v.via.i64;
        else if (f <= 12)
            r->d[f - 10] = v.via.f64;
        else if (f == 13)
            r->f = (float)v.via.f64;
        else if (f <= 15)
            r->b[f - 14] = v.via.boolean;
        else if (f <= 18)
            r->s[f - 16] = dupObj(v);
        else if (f == 19) {
            r->bytes = dupObj(v);
            // The length leaves out the terminator that dupObj adds.
            r->bytesLen = v.via.bin.size;
        } else
            r->label = dupObj(v);
    }
    return r;
}

// Unpacks into msgpack's object tree; with build set, also makes the same records ours make.
int decodeMsgpack(const char* data, size_t len, bool build) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    // Stays -1 if the data does not unpack, which main's check reports as a failed round trip.
    int n = -1;
    if (msgpack_unpack_next(&u, data, len, &off) == MSGPACK_UNPACK_SUCCESS) {
        const msgpack_object& top = u.data;
        // Element 1 is the record list and element 0 the head, in the order encodeMsgpack packs
        // them.
        const msgpack_object& list = top.via.array.ptr[1];
        n = (int)list.via.array.size;
        if (build) {
            Record* head = recordFrom(top.via.array.ptr[0]);
            RecordList* l = new RecordList();
            l->items.reserve(128);
            for (uint32_t k = 0; k < list.via.array.size; k++) l->items.push_back(recordFrom(list.via.array.ptr[k]));
            // Copies and frees the strings and blocks, elements 2 to 15, to match the work
            // decodeOurs does for them.
            for (uint32_t k = 2; k < top.via.array.size; k++) free(dupObj(top.via.array.ptr[k]));
            delete head;
            delete l;
        }
    }
    // The object tree dies here, which is why recordFrom copies what it keeps.
    msgpack_unpacked_destroy(&u);
    return n;
}

// Returns the seconds for the whole loop, not for one call; report divides by the iterations.
template <class F>
double timeIt(int iters, F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; i++) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values,
// and v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Messages per second lead: the two encodings differ in size, so MB/s alone favours the larger one.
void report(const char* what, size_t size, int iters, const std::vector<double>& secs) {
    // 3000 iterations in 0.5 s are 6000 msg/s; at 20000 bytes a message that makes 120 MB/s.
    double t = median(secs);
    printf("%-36s %10.0f msg/s %8.1f MB/s\n", what, iters / t, (double)size * iters / t / 1e6);
}

}  // namespace

// Arguments: iterations per round (3000), rounds (5; the median is reported), and optionally one
// case to run alone for a profiler: encode, decode, mp-encode, mp-decode, mp-tree.
int main(int argc, char** argv) {
    int iters = argc > 1 ? atoi(argv[1]) : 3000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const char* only = argc > 3 ? argv[3] : nullptr;
    // atoi gives 0 for text that is not a number; at least one iteration and one round keep the
    // divisions and the median defined.
    if (iters < 1) iters = 1;
    if (rounds < 1) rounds = 1;
    // Has to come before the first encodeOurs, which writes objects by these ids.
    MessageBase::registerObjectXlator(RECORD_ID, recordXlator);
    MessageBase::registerObjectXlator(RECORD_LIST_ID, recordListXlator);
    Payload p;
    buildPayload(p);

    Message* sample = encodeOurs(p);
    std::string ours;
    // The framed message is a chain of buffers; joined, it gives both the size to report and the
    // input for decoding.
    for (MesgBuffer* b = sample->frameForSend(); b; b = b->next) ours.append(b->data, b->used);
    delete sample;
    // The decoder is given the message without the first 9 bytes of its framed form, while the
    // reported size still counts them.
    std::string payload = ours.substr(9);
    // Run once before timing, so that a broken codec ends the bench instead of giving a fast
    // figure.
    if (decodeOurs(payload.data(), payload.size()) != 100) {
        fprintf(stderr, "codec round trip failed\n");
        return 1;
    }
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    encodeMsgpack(p, &sb);
    // Copied out, since the buffer is destroyed on the next line.
    std::string mp(sb.data, sb.size);
    msgpack_sbuffer_destroy(&sb);
    if (decodeMsgpack(mp.data(), mp.size(), true) != 100) {
        fprintf(stderr, "msgpack round trip failed\n");
        return 1;
    }

    struct Case {
        const char* key;
        const char* what;
        size_t size;
        std::function<void()> run;
        std::vector<double> secs;
    };
    // The closing ratios pick cases by index, 0 and 1 for encoding, 2 and 3 for decoding, so the
    // order here must stay as it is.
    std::vector<Case> cases = {
        {"encode", "encode codec", ours.size(), [&] { delete encodeOurs(p); }, {}},
        {"mp-encode", "encode msgpack-c", mp.size(),
         [&] {
             // A new buffer for each message, as encodeOurs makes a new Message each time.
             msgpack_sbuffer s;
             msgpack_sbuffer_init(&s);
             encodeMsgpack(p, &s);
             msgpack_sbuffer_destroy(&s);
         },
         {}},
        {"decode", "decode codec (to objects)", ours.size(), [&] { decodeOurs(payload.data(), payload.size()); }, {}},
        {"mp-decode", "decode msgpack-c (to objects)", mp.size(), [&] { decodeMsgpack(mp.data(), mp.size(), true); },
         {}},
        {"mp-tree", "decode msgpack-c (object tree only)", mp.size(),
         [&] { decodeMsgpack(mp.data(), mp.size(), false); },
         {}},
    };
    if (only) {
        for (Case& c : cases)
            if (strcmp(c.key, only) == 0) {
                // Runs the work of all rounds in one stretch, without warm-up or the other cases,
                // so a profile shows this case alone.
                printf("%s: %.3f s for %d\n", c.what, timeIt(iters * rounds, c.run), iters * rounds);
                return 0;
            }
        fprintf(stderr, "no case %s\n", only);
        return 2;
    }

    printf("message: 1 object + container of 100 objects (20 fields each) + 10 strings + 4 KiB of byte blocks\n");
    printf("size: codec %zu bytes, msgpack-c %zu bytes; %d iterations a round, median of %d rounds\n\n", ours.size(),
           mp.size(), iters, rounds);
    for (Case& c : cases) timeIt(iters / 4 + 1, c.run);  // warms caches and the allocator
    // Rounds interleave the cases so that a noisy neighbour hits them alike.
    for (int r = 0; r < rounds; r++)
        for (Case& c : cases) c.secs.push_back(timeIt(iters, c.run));
    for (Case& c : cases) report(c.what, c.size, iters, c.secs);
    // Both cases ran the same number of iterations, so msgpack-c's time over the codec's is the
    // ratio of their rates: 0.6 s against 0.4 s prints 1.50x, and above 1 the codec is faster.
    printf("\nencode codec / msgpack-c:            %.2fx in msg/s\n", median(cases[1].secs) / median(cases[0].secs));
    // Uses mp-decode and leaves out mp-tree, which builds no records and so does less work than
    // decodeOurs.
    printf("decode to objects codec / msgpack-c: %.2fx in msg/s\n", median(cases[3].secs) / median(cases[2].secs));
    return 0;
}
