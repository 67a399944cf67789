/*
 * Encodes and decodes messages made of one-byte tags followed by big-endian numbers or raw bytes,
 * kept in a chain of buffers. Plain items and containers are read in sequence from a running
 * position. An object is first walked once to record where its numbered fields lie, after which
 * its registered translator reads them by number in any order. Open objects and containers form a
 * stack of scopes, closed in reverse order of opening, and the buffers are counted by the
 * positions that stand in them. A recorded error makes later reads return -1 until skipToCmd
 * clears it.
 */
#include "runtime/mesg.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/translatable.h"

// Number of live messages: the constructor adds one and the destructor takes it away. Relaxed
// order is enough because no other data is published through the count.
std::atomic<int> MessageBase::_n_messages(0);

namespace {

// Stores the most significant byte first whatever the host's own order: 0x01020304 becomes 1, 2,
// 3, 4. get32 is its exact inverse.
inline void be32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
inline void be64(unsigned char* p, uint64_t v) {
    be32(p, (uint32_t)(v >> 32));
    be32(p + 4, (uint32_t)v);
}
inline uint32_t get32(const unsigned char* p) {
    // The bytes are widened to unsigned before the shift; as a plain int, a first byte of 128 or
    // more would be shifted into the sign bit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint64_t get64(const unsigned char* p) { return ((uint64_t)get32(p) << 32) | get32(p + 4); }

// Ids below this index a flat table, so that finding a translator costs one load; type ids of the
// system stay far below it. Others go to a hash map.
// Translators may be registered by one thread (a directory started on a login thread) while others
// decode: the table is published once and its slots are atomic; the lock orders the writers and
// guards the map.
const int kXlatorTableSize = 65536;
std::atomic<std::atomic<Xlator>*> _xlatorTable{nullptr};
std::unordered_map<int, Xlator>* _xlatorMap = nullptr;
// Created on first use and not deleted, so it can be locked from static initialisers and still
// exists while the process exits.
std::mutex& xlatorLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Large message buffers go back to a small shelf rather than to malloc: a link carrying big messages
// would otherwise have fresh pages mapped and faulted in for every one. Blocks are matched by exact
// size, which repeats from message to message since receive buffers grow in fixed steps.
const size_t kShelfSmallest = 65536;
const size_t kShelfBytes = 8u << 20;
const size_t kShelfBlocks = 32;

// bytes is the sum of the sizes in blocks; both change together under the lock. A block on the
// shelf belongs to the shelf until takeBlock hands it out.
struct Shelf {
    std::mutex lock;
    std::vector<std::pair<size_t, char*>> blocks;
    size_t bytes = 0;
};

// Never destroyed: messages may be freed on other threads while the process exits.
Shelf& shelf() {
    static Shelf* s = new Shelf;
    return *s;
}

// Searches from the block shelved last, and falls back to malloc when none has this exact size. A
// reused block still holds its old contents. The caller must pass the same size to giveBlock
// later, as it is the key for the next match.
char* takeBlock(size_t size) {
    if (size >= kShelfSmallest) {
        Shelf& sh = shelf();
        std::lock_guard<std::mutex> g(sh.lock);
        for (size_t i = sh.blocks.size(); i-- > 0;) {
            if (sh.blocks[i].first != size) continue;
            char* p = sh.blocks[i].second;
            sh.blocks.erase(sh.blocks.begin() + (long)i);
            sh.bytes -= size;
            return p;
        }
    }
    return (char*)malloc(size);
}

// Takes ownership of p and either shelves or frees it. Blocks from 64 KiB to 2 MiB qualify, so one
// block can fill at most a quarter of the shelf. With 64 KiB blocks the limit of 32 entries is met
// first, at 2 MiB in all; with 2 MiB blocks the byte limit is met first, after four.
void giveBlock(char* p, size_t size) {
    if (p && size >= kShelfSmallest && size <= kShelfBytes / 4) {
        Shelf& sh = shelf();
        std::lock_guard<std::mutex> g(sh.lock);
        if (sh.bytes + size <= kShelfBytes && sh.blocks.size() < kShelfBlocks) {
            sh.blocks.emplace_back(size, p);
            sh.bytes += size;
            return;
        }
    }
    free(p);
}

}  // namespace

namespace {
// What the allocator adds to a block, and what one decoded object takes at least: the object, its
// slot in what holds it, their blocks' overhead.
const long long kBlockOverhead = 16;
const long long kObjectCost = 96;

// What a heap block of n bytes takes at least: its header, rounded to the allocator's step, and
// never below its smallest block (many tiny strings would otherwise be counted at half).
long long blockCost(long long n) {
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: n = 100 gives 131,
    // then 128, while n = 0 gives 16 and is raised to 32.
    long long c = (n + kBlockOverhead + 15) & ~15LL;
    return c < 32 ? 32 : c;
}
}  // namespace

bool MessageBase::overDecoded() {
    fail(MESG_ERR_INCOMPLETE);
    return false;
}

// Capacity goes 16, 32, 64 and so on. A false return leaves the old table and its entries as they
// were, with the error set, so a caller can still release the positions recorded so far.
bool MessageBase::growFields() {
    // While the entries move the old block and the new one are both held: the new one is counted in
    // full before it is made (the old one was when it was made).
    size_t next = _fields.cap ? 2 * _fields.cap : 16;
    if (!decoded(blockCost((long long)(next * sizeof(Field))))) return false;
    Field* v = (Field*)malloc(next * sizeof(Field));
    if (!v) {
        fail(MESG_ERR_INCOMPLETE);
        return false;
    }
    // Entries are moved as raw bytes, so the buffer counts they hold move with them and are
    // neither taken again nor released.
    if (_fields.n) memcpy((void*)v, (const void*)_fields.v, _fields.n * sizeof(Field));
    free(_fields.v);
    _fields.v = v;
    _fields.cap = next;
    return true;
}

// The starting state describes a message wholly in memory that keeps its buffers: bytesLeft can
// tell the remaining length and dropConsumed does nothing. Both _inMemory and _freeConsumed have
// to change for a stream that releases what it has read.
MessageBase::MessageBase(int m)
    : mode(m),
      _head(nullptr),
      _tail(nullptr),
      _wbuf(nullptr),
      _startOff(0),
      _inMemory(true),
      _freeConsumed(false),
      _seq{nullptr, 0, -1},
      _error(0),
      _maxItem(MESG_DEFAULT_MAX_ITEM),
      _depth(0),
      _fieldHint(0) {
    _n_messages.fetch_add(1, std::memory_order_relaxed);
}

// Open scopes are popped first because that lowers counts stored inside the buffers, which
// freeChain then releases. Popped scopes stay in _scopes for reuse, so they are deleted
// separately.
MessageBase::~MessageBase() {
    while (_depth > 0) popScope();
    for (Scope* s : _scopes) delete s;
    freeChain();
    _n_messages.fetch_sub(1, std::memory_order_relaxed);
}

// Appends an empty buffer to the chain and returns it, or nullptr with the chain unchanged when
// memory runs out. A capacity of 0 gives a buffer without a block of its own.
MesgBuffer* MessageBase::newBuffer(size_t capacity) {
    MesgBuffer* b = (MesgBuffer*)malloc(sizeof(MesgBuffer));
    if (!b) return nullptr;
    b->data = capacity ? takeBlock(capacity) : nullptr;
    if (capacity && !b->data) {
        free(b);
        return nullptr;
    }
    b->capacity = capacity;
    b->used = 0;
    b->refs = 0;
    // base is the offset of this buffer's first byte within the whole message. It is derived from
    // the tail's current used count, so the old tail must not be filled further once a new buffer
    // follows it, or the offsets would overlap.
    b->base = _tail ? _tail->base + _tail->used : 0;
    b->next = nullptr;
    if (_tail)
        _tail->next = b;
    else
        _head = b;
    _tail = b;
    return b;
}

// Gives the buffer that the next incoming bytes go into: the tail while it has at least 65 bytes
// free, otherwise a new one of chunk bytes. It returns nullptr when the chain already holds more
// than one item of the largest size plus some slack, which bounds what a sender can make the
// reader keep.
MesgBuffer* MessageBase::readRoom(size_t chunk) {
    if (_head && _tail->base + _tail->used - _head->base > _maxItem + 2 * chunk + 32768) {
        log(_debug_coms, WARNING, 0, 0, "Unread data exceeds %zu bytes", _maxItem);
        return nullptr;
    }
    if (!_tail || _tail->capacity - _tail->used < 65) return newBuffer(chunk);
    return _tail;
}

void MessageBase::freeChain() {
    while (_head) {
        MesgBuffer* n = _head->next;
        giveBlock(_head->data, _head->capacity);
        free(_head);
        _head = n;
    }
    _tail = nullptr;
    _wbuf = nullptr;
}

// Releases buffers from the front until one is still counted or is the tail. A single position
// standing in an early buffer therefore keeps all later ones too. The tail is spared because it
// may still be filled and the next base is computed from it.
void MessageBase::dropConsumed() {
    if (!_freeConsumed) return;
    while (_head && _head != _tail && _head->refs <= 0) {
        MesgBuffer* n = _head->next;
        giveBlock(_head->data, _head->capacity);
        free(_head);
        _head = n;
    }
}

// Copies n bytes from a position and advances it, crossing buffers and calling fill() when the
// chain runs dry. A null out only moves the position. On -1 the bytes taken so far stay consumed,
// so a failed read cannot simply be repeated.
int MessageBase::chainRead(_BufferLocation* pos, void* out, size_t n) {
    char* o = (char*)out;
    // A byte that was given back lies logically before the buffer offset, so it has to be
    // delivered first.
    if (n && pos->pushed >= 0) {
        if (o) *o++ = (char)pos->pushed;
        pos->pushed = -1;
        n--;
    }
    if (n == 0) return 0;
    // A position without a buffer has not started yet; it is attached to the front of the chain at
    // the first read, when there may be nothing received so far.
    if (!pos->buf) {
        if (!_head && fill() < 1) return -1;
        pos->buf = _head;
        pos->off = _startOff;
        pos->buf->refs++;
    }
    while (n) {
        MesgBuffer* b = pos->buf;
        size_t avail = b->used > pos->off ? b->used - pos->off : 0;
        if (avail == 0) {
            if (b->next) {
                // The count moves to the next buffer before dropConsumed runs; otherwise that
                // buffer could be released together with the one just left.
                b->refs--;
                pos->buf = b->next;
                pos->off = 0;
                pos->buf->refs++;
                dropConsumed();
                continue;
            }
            if (fill() < 1) return -1;
            continue;
        }
        size_t k = avail < n ? avail : n;
        if (o) {
            memcpy(o, b->data + pos->off, k);
            o += k;
        }
        pos->off += k;
        n -= k;
    }
    return 0;
}

// Attaches the running position to the first buffer once there is one, taking a count on it. Until
// then it is returned unattached, and chainRead does the same attachment later.
MessageBase::_BufferLocation& MessageBase::seq() {
    if (!_seq.buf && _head) {
        _seq.buf = _head;
        _seq.off = _startOff;
        _head->refs++;
    }
    return _seq;
}

// Looks only at what has already arrived and does not call fill(). The first buffer is measured
// from the current offset, or from _startOff if reading has not begun, and later ones from 0.
bool MessageBase::hasBufferedInput() const {
    if (_seq.pushed >= 0) return true;
    for (const MesgBuffer* b = _seq.buf ? _seq.buf : _head; b; b = b->next) {
        size_t from = b == _seq.buf ? _seq.off : b == _head ? _startOff : 0;
        if (b->used > from) return true;
    }
    return false;
}

// Offset within the whole message, comparable across buffers. A byte given back is not subtracted
// here; bytesLeft adds it separately.
long long MessageBase::logical(const _BufferLocation& pos) const {
    if (pos.buf) return (long long)(pos.buf->base + pos.off);
    return _head ? (long long)(_head->base + _startOff) : 0;
}

// Returns -1 when the end is not known because data still arrives. Callers use the sign to choose
// between checking a length against the real remainder and checking it against _maxItem.
long long MessageBase::bytesLeft(const _BufferLocation& pos) const {
    if (!_inMemory) return -1;
    long long total = _tail ? (long long)(_tail->base + _tail->used) : 0;
    long long left = total - logical(pos);
    if (left < 0) left = 0;
    return left + (pos.pushed >= 0 ? 1 : 0);
}

// Shows the next byte without consuming it. When the current buffer cannot supply it, the byte is
// read and parked in pushed, from where the next read takes it. A negative result means the input
// has ended.
int MessageBase::peekByte(_BufferLocation& pos) {
    if (pos.pushed >= 0) return pos.pushed;
    if (pos.buf && pos.off < pos.buf->used) return (unsigned char)pos.buf->data[pos.off];
    int b = rdByte(pos);
    if (b >= 0) pos.pushed = b;
    return b;
}

// ---------------------------------------------------------------- scopes

MessageBase::Scope* MessageBase::pushScope() {
    // The limit bounds how deeply translators can call each other while decoding, whatever the
    // message announces.
    if (_depth >= MESG_MAX_DEPTH) {
        fail(MESG_ERR_BAD_TYPE);
        return nullptr;
    }
    // Scope records are kept and reused after a pop, so repeated nesting does not allocate again;
    // hence the fields below are reset at each push. A new scope counts as a container until
    // indexAt marks it as an object.
    if (_depth == _scopes.size()) _scopes.push_back(new Scope());
    Scope* s = _scopes[_depth++];
    s->object = false;
    s->posOwner = -1;
    s->own = _BufferLocation{nullptr, 0, -1};
    s->fieldBegin = _fields.size();
    s->bodyLen = 0;
    s->dupes = false;
    s->id = 0;
    return s;
}

// Closes the innermost scope. An object's fields are the last entries of the table, so cutting it
// back to fieldBegin removes just those; this holds only if scopes are popped in reverse order.
void MessageBase::popScope() {
    if (_depth == 0) return;
    Scope* s = _scopes[--_depth];
    if (s->object) {
        // The fields release their buffers before the drop is attempted, since fields that were
        // not read may have held the buffers until now.
        if (_freeConsumed) {
            for (size_t i = s->fieldBegin; i < _fields.size(); i++)
                if (_fields[i].loc.buf) _fields[i].loc.buf->refs--;
            dropConsumed();
        }
        _fields.resize(s->fieldBegin);
    }
    locUnref(s->own);
    s->own.buf = nullptr;
}

// Finds whose position unnumbered reads use. Object scopes are passed over because their contents
// are found by number; reads without a number then continue in the nearest enclosing container.
// The result is -1 when no container is open.
int MessageBase::currentOwner() const {
    for (size_t i = _depth; i > 0; i--)
        if (!_scopes[i - 1]->object) return _scopes[i - 1]->posOwner;
    return -1;
}

MessageBase::Field* MessageBase::lookField(int n) {
    if (_depth == 0 || !_scopes[_depth - 1]->object) return nullptr;
    // Readers take the first occurrence of a number, so a hint only counts when no earlier entry
    // carries the same number: the hint is tried after a scan of what lies before it.
    size_t begin = _scopes[_depth - 1]->fieldBegin, end = _fields.size();
    // A forced ordinal counts from the object's first field and must also carry the expected
    // number, so a wrong pairing gives nullptr rather than a different field.
    if (_forcedField >= 0) {
        size_t i = begin + (size_t)_forcedField;
        return (i < end && _fields[i].n == n) ? &_fields[i] : nullptr;
    }
    // Translators tend to ask for fields in the order they were written, so the entry after the
    // last hit is tested first. This is skipped when the object repeats a number, because the
    // match might then not be the first one. A hint left by another scope does no harm: range and
    // number are both checked.
    size_t h = _fieldHint + 1;
    if (h >= begin && h < end && _fields[h].n == n && !_scopes[_depth - 1]->dupes) {
        _fieldHint = h;
        return &_fields[h];
    }
    for (size_t i = begin; i < end; i++)
        if (_fields[i].n == n) {
            _fieldHint = i;
            return &_fields[i];
        }
    return nullptr;
}

// ---------------------------------------------------------------- writers

void MessageBase::putTagged32(int tag, uint32_t v) {
    unsigned char b[5];
    b[0] = (unsigned char)tag;
    be32(b + 1, v);
    put(b, 5);
}

// The field number travels in one byte, so numbers from 0 to 255 can be told apart.
void MessageBase::putFieldHead(int n) {
    unsigned char b[2] = {MT_FIELD, (unsigned char)n};
    put(b, 2);
}

void MessageBase::writeBool(bool v) {
    unsigned char b[2] = {MT_BOOL, (unsigned char)(v ? 1 : 0)};
    put(b, 2);
}

void MessageBase::writeInt32(int v) { putTagged32(MT_INT32, (uint32_t)v); }

void MessageBase::putTagged64(int tag, uint64_t v) {
    unsigned char b[9];
    b[0] = (unsigned char)tag;
    be64(b + 1, v);
    put(b, 9);
}

void MessageBase::writeInt64(long long v) { putTagged64(MT_INT64, (uint64_t)v); }

// The bit pattern is copied as it stands, so special values such as NaN and negative zero survive
// the trip.
void MessageBase::writeFloat(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    putTagged32(MT_FLOAT, u);
}

void MessageBase::writeDouble(double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    putTagged64(MT_DOUBLE, u);
}

// NULL and "" stay distinct: NULL is a lone tag, while "" is a string tag with length 0. The
// length excludes the terminator, which is not sent.
void MessageBase::writeString(const char* s) {
    if (!s) {
        unsigned char t = MT_NULL;
        put(&t, 1);
        return;
    }
    size_t len = strlen(s);
    putTagged32(MT_STRING, (uint32_t)len);
    put(s, len);
}

// Expects a list ended by NULL. Elements carry a length but no tag: {"ab", "c"} takes 5 bytes for
// tag and count, then 4 + 2 and 4 + 1, which makes 16.
void MessageBase::writeStringArray(char** a) {
    if (!a) {
        unsigned char t = MT_NULL;
        put(&t, 1);
        return;
    }
    uint32_t count = 0;
    while (a[count]) count++;
    putTagged32(MT_STRING_ARRAY, count);
    for (uint32_t i = 0; i < count; i++) {
        size_t len = strlen(a[i]);
        unsigned char b[4];
        be32(b, (uint32_t)len);
        put(b, 4);
        put(a[i], len);
    }
}

void MessageBase::writeBytes(size_t len, const char* data) {
    putTagged32(MT_BYTES, (uint32_t)len);
    if (len) put(data, len);
}

void MessageBase::writeCmd(int cmd) { putTagged32(MT_CMD, (uint32_t)cmd); }

void MessageBase::writeObjectHeader(int id) { putTagged32(MT_OBJECT, (uint32_t)id); }

void MessageBase::writeObjectTrailer() {
    unsigned char t = MT_OBJECT_END;
    put(&t, 1);
}

void MessageBase::writeContainerHeader(int id) { putTagged32(MT_CONTAINER, (uint32_t)id); }

void MessageBase::writeContainerTrailer() {
    unsigned char t = MT_CONTAINER_END;
    put(&t, 1);
}

// Writes header, body and end tag, with the translator called in mode 1 to write the fields; the
// readers call the same function with 2. The checks come before the header, so a refused object
// leaves no half-written bytes of its own.
void MessageBase::writeObject(int id, const Translatable* obj) {
    if (!obj) {
        unsigned char t = MT_NULL_OBJECT;
        put(&t, 1);
        return;
    }
    Xlator fn = findXlatorFn(id);
    if (!fn) {
        log(0, "Fatal error: unable to find translator for object id: %d", id);
        _qibrane_assert("1 == 0", __FILE__, __LINE__);
        return;
    }
    // Nesting that no reader accepts, a value that holds itself included, fails the message.
    if (_writeDepth >= MESG_MAX_DEPTH) {
        fail(MESG_ERR_BAD_TYPE);
        return;
    }
    writeObjectHeader(id);
    // A translator takes a pointer to the object pointer because it sets it when decoding; for
    // encoding, a local copy of the pointer serves.
    Translatable* t = const_cast<Translatable*>(obj);
    _writeDepth++;
    fn(this, &t, 1);
    _writeDepth--;
    writeObjectTrailer();
}

void MessageBase::writeContainer(int id, const Translatable* obj) {
    Xlator fn = findXlatorFn(id);
    if (!fn) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    if (_writeDepth >= MESG_MAX_DEPTH) {
        fail(MESG_ERR_BAD_TYPE);
        return;
    }
    writeContainerHeader(id);
    Translatable* t = const_cast<Translatable*>(obj);
    _writeDepth++;
    fn(this, &t, 1);
    _writeDepth--;
    writeContainerTrailer();
}

// The data must already be a complete encoded object, such as readOpaqueObjectField returns, so no
// header or end tag is added and the id is not needed.
void MessageBase::writeOpaqueObject(int, const char* data, size_t len) {
    if (len) put(data, len);
}

void MessageBase::writeBoolField(int n, bool v) {
    putFieldHead(n);
    writeBool(v);
}
// Sends the same bytes as putFieldHead followed by writeInt32, but in one put call instead of two.
void MessageBase::writeInt32Field(int n, int v) {
    unsigned char b[7] = {MT_FIELD, (unsigned char)n, MT_INT32};
    be32(b + 3, (uint32_t)v);
    put(b, 7);
}
void MessageBase::writeInt64Field(int n, long long v) {
    unsigned char b[11] = {MT_FIELD, (unsigned char)n, MT_INT64};
    be64(b + 3, (uint64_t)v);
    put(b, 11);
}
void MessageBase::writeFloatField(int n, float v) {
    putFieldHead(n);
    writeFloat(v);
}
void MessageBase::writeDoubleField(int n, double v) {
    putFieldHead(n);
    writeDouble(v);
}
void MessageBase::writeStringField(int n, const char* s) {
    putFieldHead(n);
    writeString(s);
}
void MessageBase::writeStringArrayField(int n, char** a) {
    putFieldHead(n);
    writeStringArray(a);
}
void MessageBase::writeBytesField(int n, size_t len, const char* data) {
    putFieldHead(n);
    writeBytes(len, data);
}

void MessageBase::writeObjectField(int n, int id, const Translatable* obj) {
    putFieldHead(n);
    if (obj && !findXlatorFn(id)) {
        // The field header is out already; a NULL object keeps the encoding well formed.
        log(0, "Fatal error: unable to find translator for object id: %d", id);
        _qibrane_assert("1 == 0", __FILE__, __LINE__);
        obj = nullptr;
    }
    writeObject(id, obj);
}

// The translator is looked up before the field header goes out. Unlike an object, a container has
// no NULL form here that could fill a header already written.
void MessageBase::writeContainerField(int n, int id, const Translatable* obj) {
    if (!findXlatorFn(id)) {
        log(0, "Fatal error encoding object of type: %d", id);
        return;
    }
    putFieldHead(n);
    writeContainer(id, obj);
}

void MessageBase::writeOpaqueObjectField(int n, int id, const char* data, size_t len) {
    putFieldHead(n);
    writeOpaqueObject(id, data, len);
}

// ---------------------------------------------------------------- item readers

int MessageBase::noItemCode() const {
    return (_inMemory && (!_tail || _tail->base + _tail->used == 0)) ? MESG_ERR_NO_DATA : MESG_ERR_EOF;
}

// Chooses the position a read works on: the stored one of field n, or the running one. The early
// return for a recorded error is what stops later reads after a failure, so they do not misread
// bytes from a position left in the middle of an item.
MessageBase::_BufferLocation* MessageBase::target(bool field, int n) {
    if (_error) return nullptr;
    if (!field) return &posOf(currentOwner());
    Field* f = lookField(n);
    if (!f) {
        fail(MESG_ERR_NO_FIELD);
        return nullptr;
    }
    return &f->loc;
}

int MessageBase::tagAt(_BufferLocation& pos, int missingCode) {
    int t = rdByte(pos);
    if (t < 0) return fail(missingCode);
    return t;
}

int MessageBase::body32(_BufferLocation& pos, uint32_t& v) {
    unsigned char b[4];
    if (rd(pos, b, 4) < 0) return fail(MESG_ERR_INCOMPLETE);
    v = get32(b);
    return 0;
}

int MessageBase::body64(_BufferLocation& pos, uint64_t& v) {
    unsigned char b[8];
    if (rd(pos, b, 8) < 0) return fail(MESG_ERR_INCOMPLETE);
    v = get64(b);
    return 0;
}

// Reads a length-prefixed body into a new NUL-terminated heap block. The announced length is
// checked against what the store holds, or against the item cap for streams, whose bytes are then
// gathered into a block that grows as they arrive.
int MessageBase::readLenBody(_BufferLocation& pos, uint32_t len, char*& out) {
    out = nullptr;
    // Lengths of 2 GiB and more are refused, which keeps len + 1 and the signed comparisons below
    // in range.
    if ((int32_t)len < 0) {
        fail(MESG_ERR_INCOMPLETE);
        return 1;
    }
    long long left = bytesLeft(pos);
    // The announced length is checked before anything is allocated, so a few bytes cannot demand a
    // huge block. Failures here return 1; out may then be null or a terminated partial block,
    // which the caller owns and has to free.
    if ((left >= 0 && (long long)len > left) || (left < 0 && len > _maxItem)) {
        fail(MESG_ERR_INCOMPLETE);
        return 1;
    }
    if (!decoded(blockCost((long long)len + 1))) return 1;
    if (left >= 0) {
        out = (char*)malloc((size_t)len + 1);
        if (!out) {
            fail(MESG_ERR_INCOMPLETE);
            return 1;
        }
        if (len && rd(pos, out, len) < 0) {
            out[0] = 0;
            fail(MESG_ERR_INCOMPLETE);
            return 1;
        }
        out[len] = 0;
        return 0;
    }
    // For a stream the block starts at no more than 64 KiB and doubles as data comes in: a length
    // of 200000 goes through 65536, 131072 and 200000. One extra byte is kept for the terminator.
    size_t cap = len < 65536 ? len : 65536;
    size_t got = 0;
    out = (char*)malloc(cap + 1);
    if (!out) {
        fail(MESG_ERR_INCOMPLETE);
        return 1;
    }
    while (got < len) {
        if (got == cap) {
            size_t ncap = cap * 2 < len ? cap * 2 : len;
            char* n = (char*)realloc(out, ncap + 1);
            if (!n) {
                out[got] = 0;
                fail(MESG_ERR_INCOMPLETE);
                return 1;
            }
            out = n;
            cap = ncap;
        }
        size_t k = cap - got;
        if (rd(pos, out + got, k) < 0) {
            out[got] = 0;
            fail(MESG_ERR_INCOMPLETE);
            return 1;
        }
        got += k;
    }
    out[len] = 0;
    return 0;
}

// Shortcut for a string or byte block that lies whole in the current buffer, saving the checks per
// step of the general path. On false the position has not moved, so the caller can start over with
// the general reader.
bool MessageBase::quickBlock(_BufferLocation& pos, int tag, char*& out, size_t& len) {
    const unsigned char* q = span(pos, 5);
    if (!q || q[0] != tag) return false;
    uint32_t l = get32(q + 1);
    // The 5 header bytes were confirmed by span, so the subtraction cannot wrap. With 100 bytes
    // left in the buffer, a body of up to 95 is taken here.
    if (l > 0x7fffffff || pos.buf->used - pos.off - 5 < l) return false;
    if (!decoded(blockCost((long long)l + 1))) return false;
    char* c = (char*)malloc((size_t)l + 1);
    if (!c) return false;
    memcpy(c, q + 5, l);
    c[l] = 0;
    pos.off += 5 + (size_t)l;
    out = c;
    len = l;
    return true;
}

int MessageBase::readStringBody(_BufferLocation& pos, char*& s) {
    s = nullptr;
    uint32_t len;
    if (body32(pos, len) < 0) return -1;
    return readLenBody(pos, len, s);
}

int MessageBase::readBytesBody(_BufferLocation& pos, size_t& len, char*& data) {
    data = nullptr;
    len = 0;
    uint32_t l;
    if (body32(pos, l) < 0) return -1;
    int rc = readLenBody(pos, l, data);
    if (rc == 0) len = l;
    return rc;
}

// The array stays NULL-terminated at every step, so after a failure freeStringArray can release
// what was read so far.
int MessageBase::readStringArrayBody(_BufferLocation& pos, char**& a) {
    a = nullptr;
    uint32_t ucount;
    if (body32(pos, ucount) < 0) return -1;
    int32_t count = (int32_t)ucount;
    // No elements gives an array holding just the terminator, which is different from the null
    // pointer that stands for a NULL array.
    if (count <= 0) {
        a = (char**)calloc(1, sizeof(char*));
        return 0;
    }
    // Every string needs at least its 4 length bytes.
    long long left = bytesLeft(pos);
    if ((left >= 0 && (long long)count * 4 > left) || (left < 0 && (size_t)count * 4 > _maxItem)) {
        fail(MESG_ERR_INCOMPLETE);
        return 1;
    }
    // Its slots grow by doubling: counted twice, for what the copies leave while they grow.
    if (!decoded(2 * blockCost(((long long)count + 1) * (long long)sizeof(char*)))) return 1;
    // Slots also grow with the data: a count of 200 starts at 64, then 128, then 200. The count
    // announced in the message does not by itself decide the first allocation.
    size_t cap = count < 64 ? (size_t)count : 64;
    a = (char**)calloc(cap + 1, sizeof(char*));
    if (!a) {
        fail(MESG_ERR_INCOMPLETE);
        return 1;
    }
    for (int32_t i = 0; i < count; i++) {
        if ((size_t)i == cap) {
            size_t ncap = cap * 2 < (size_t)count ? cap * 2 : (size_t)count;
            char** n = (char**)realloc(a, (ncap + 1) * sizeof(char*));
            if (!n) {
                fail(MESG_ERR_INCOMPLETE);
                return 1;
            }
            a = n;
            // realloc leaves the added slots undefined; they are cleared up to and including the
            // new terminator.
            for (size_t j = cap; j <= ncap; j++) a[j] = nullptr;
            cap = ncap;
        }
        char* s;
        int rc = readStringBody(pos, s);
        // Stored before the result is checked, so a partly read string belongs to the array and is
        // freed with it.
        a[i] = s;
        if (rc != 0) return 1;
    }
    return 0;
}

int MessageBase::boolItem(_BufferLocation& pos, int missingCode, bool& v) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t != MT_BOOL) return wrongTag(pos, t);
    int b = rdByte(pos);
    if (b < 0) return fail(MESG_ERR_INCOMPLETE);
    // The byte 1 alone reads as true; other values give false and are not treated as errors.
    v = b == 1;
    return 0;
}

int MessageBase::floatItem(_BufferLocation& pos, int missingCode, float& v) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t != MT_FLOAT) return wrongTag(pos, t);
    uint32_t x;
    if (body32(pos, x) < 0) return -1;
    memcpy(&v, &x, 4);
    return 0;
}

int MessageBase::doubleItem(_BufferLocation& pos, int missingCode, double& v) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t != MT_DOUBLE) return wrongTag(pos, t);
    uint64_t x;
    if (body64(pos, x) < 0) return -1;
    memcpy(&v, &x, 8);
    return 0;
}

// A NULL item succeeds and leaves s untouched, which is why the public readers set it to nullptr
// beforehand.
int MessageBase::stringItem(_BufferLocation& pos, int missingCode, char*& s) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t == MT_NULL) return 0;
    if (t != MT_STRING) return wrongTag(pos, t);
    return readStringBody(pos, s);
}

int MessageBase::stringArrayItem(_BufferLocation& pos, int missingCode, char**& a) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t == MT_NULL) return 0;
    if (t != MT_STRING_ARRAY) return wrongTag(pos, t);
    return readStringArrayBody(pos, a);
}

int MessageBase::bytesItem(_BufferLocation& pos, int missingCode, size_t& len, char*& data) {
    int t = tagAt(pos, missingCode);
    if (t < 0) return -1;
    if (t != MT_BYTES) return wrongTag(pos, t);
    return readBytesBody(pos, len, data);
}

int MessageBase::readBool(bool& v) {
    _BufferLocation* p = target(false, 0);
    return p ? boolItem(*p, noItemCode(), v) : -1;
}

// Accepts just the 32-bit tag, whereas readInt32Field also takes a 64-bit value.
int MessageBase::readInt32(int& v) {
    _BufferLocation* p = target(false, 0);
    if (!p) return -1;
    int t = tagAt(*p, noItemCode());
    if (t < 0) return -1;
    if (t != MT_INT32) return wrongTag(*p, t);
    uint32_t x;
    if (body32(*p, x) < 0) return -1;
    v = (int)x;
    return 0;
}

int MessageBase::readInt64(long long& v) {
    _BufferLocation* p = target(false, 0);
    if (!p) return -1;
    int t = tagAt(*p, noItemCode());
    if (t < 0) return -1;
    if (t != MT_INT64) return wrongTag(*p, t);
    uint64_t x;
    if (body64(*p, x) < 0) return -1;
    v = (long long)x;
    return 0;
}

int MessageBase::readFloat(float& v) {
    _BufferLocation* p = target(false, 0);
    return p ? floatItem(*p, noItemCode(), v) : -1;
}

int MessageBase::readDouble(double& v) {
    _BufferLocation* p = target(false, 0);
    return p ? doubleItem(*p, noItemCode(), v) : -1;
}

int MessageBase::readString(char*& s) {
    s = nullptr;
    _BufferLocation* p = target(false, 0);
    return p ? stringItem(*p, noItemCode(), s) : -1;
}

int MessageBase::readStringArray(char**& a) {
    a = nullptr;
    _BufferLocation* p = target(false, 0);
    return p ? stringArrayItem(*p, noItemCode(), a) : -1;
}

int MessageBase::readBytes(size_t& len, char*& data) {
    data = nullptr;
    len = 0;
    _BufferLocation* p = target(false, 0);
    return p ? bytesItem(*p, noItemCode(), len, data) : -1;
}

int MessageBase::readCmd(int& cmd) {
    _BufferLocation* p = target(false, 0);
    if (!p) return -1;
    int t = tagAt(*p, noItemCode());
    if (t < 0) return -1;
    if (t != MT_CMD) return wrongTag(*p, t);
    uint32_t x;
    if (body32(*p, x) < 0) return -1;
    cmd = (int)x;
    return 0;
}

// ---------------------------------------------------------------- field readers

int MessageBase::readBoolField(int n, bool& v) {
    _BufferLocation* p = target(true, n);
    return p ? boolItem(*p, MESG_ERR_MISSING_TYPE, v) : -1;
}

// Reading moves the position stored in the field table past the value, so a second read of the
// same field does not start at the value again.
int MessageBase::readInt32Field(int n, int& v) {
    _BufferLocation* p = target(true, n);
    if (!p) return -1;
    // When tag and body are contiguous in the buffer they are decoded in place. If the tag
    // differs, nothing has been consumed and the general path below decides.
    if (const unsigned char* q = span(*p, 5)) {
        if (q[0] == MT_INT32) {
            v = (int)get32(q + 1);
            p->off += 5;
            return 0;
        }
    }
    int t = tagAt(*p, MESG_ERR_MISSING_TYPE);
    if (t < 0) return -1;
    if (t == MT_INT32) {
        uint32_t x;
        if (body32(*p, x) < 0) return -1;
        v = (int)x;
        return 0;
    }
    if (t == MT_INT64) {
        uint64_t x;
        if (body64(*p, x) < 0) return -1;
        // A 64-bit value is cut to its low 32 bits without an error: 4294967298, which is 2^32 +
        // 2, reads as 2.
        v = (int)(uint32_t)x;
        return 0;
    }
    return wrongTag(*p, t);
}

int MessageBase::readInt64Field(int n, long long& v) {
    _BufferLocation* p = target(true, n);
    if (!p) return -1;
    if (const unsigned char* q = span(*p, 9)) {
        if (q[0] == MT_INT64) {
            v = (long long)get64(q + 1);
            p->off += 9;
            return 0;
        }
    }
    int t = tagAt(*p, MESG_ERR_MISSING_TYPE);
    if (t < 0) return -1;
    if (t == MT_INT64) {
        uint64_t x;
        if (body64(*p, x) < 0) return -1;
        v = (long long)x;
        return 0;
    }
    if (t == MT_INT32) {
        uint32_t x;
        if (body32(*p, x) < 0) return -1;
        // The cast to a signed type extends the sign, so 0xFFFFFFFF becomes -1 and not 4294967295.
        v = (int32_t)x;
        return 0;
    }
    return wrongTag(*p, t);
}

int MessageBase::readFloatField(int n, float& v) {
    _BufferLocation* p = target(true, n);
    return p ? floatItem(*p, MESG_ERR_MISSING_TYPE, v) : -1;
}

int MessageBase::readDoubleField(int n, double& v) {
    _BufferLocation* p = target(true, n);
    if (!p) return -1;
    if (const unsigned char* q = span(*p, 9)) {
        if (q[0] == MT_DOUBLE) {
            uint64_t x = get64(q + 1);
            memcpy(&v, &x, 8);
            p->off += 9;
            return 0;
        }
    }
    return doubleItem(*p, MESG_ERR_MISSING_TYPE, v);
}

int MessageBase::readStringField(int n, char*& s) {
    s = nullptr;
    _BufferLocation* p = target(true, n);
    if (!p) return -1;
    size_t l;
    if (quickBlock(*p, MT_STRING, s, l)) return 0;
    return stringItem(*p, MESG_ERR_MISSING_TYPE, s);
}

int MessageBase::readStringArrayField(int n, char**& a) {
    a = nullptr;
    _BufferLocation* p = target(true, n);
    return p ? stringArrayItem(*p, MESG_ERR_MISSING_TYPE, a) : -1;
}

int MessageBase::readBytesField(int n, size_t& len, char*& data) {
    data = nullptr;
    len = 0;
    _BufferLocation* p = target(true, n);
    if (!p) return -1;
    if (quickBlock(*p, MT_BYTES, data, len)) return 0;
    return bytesItem(*p, MESG_ERR_EOF, len, data);
}

// ---------------------------------------------------------------- objects and containers

// Indexes the object at a position into a new object scope. The position advances behind the
// object's end tag. 0: indexed; 1: a NULL object (no scope, no error); -1: failure.
int MessageBase::indexAt(int owner, _BufferLocation* explicitPos, int* id, int expectId) {
    // Work on a copy: positions may live in the field table, which grows below.
    _BufferLocation p = explicitPos ? *explicitPos : posOf(owner);
    locRef(p);
    // Writes the working copy back on success and failure alike. The destination is looked up
    // afresh, and the count held by p passes to it, so it is not released here.
    auto finish = [&](int rc) {
        _BufferLocation& dest = explicitPos ? *explicitPos : posOf(owner);
        locUnref(dest);
        dest = p;
        return rc;
    };
    size_t fieldBegin = _fields.size();
    // Undoes a partial walk: the fields recorded since fieldBegin give back their counts and leave
    // the table, so the enclosing object's entries end it again.
    auto failIndex = [&](int code) {
        for (size_t i = fieldBegin; i < _fields.size(); i++) locUnref(_fields[i].loc);
        _fields.resize(fieldBegin);
        fail(code);
        return finish(-1);
    };

    int t = rdByte(p);
    if (t < 0) return failIndex(MESG_ERR_EOF);
    if (t == MT_NULL_OBJECT) return finish(1);
    if (t != MT_OBJECT) {
        // The foreign tag is given back, so the stored position still stands in front of the item.
        giveBack(p, t);
        return failIndex(MESG_ERR_BAD_TYPE);
    }
    unsigned char ib[4];
    if (rd(p, ib, 4) < 0) return failIndex(MESG_ERR_INCOMPLETE);
    int gotId = (int)get32(ib);
    // An expected id of 0 accepts an object of any id.
    if (expectId != 0 && gotId != expectId) return failIndex(MESG_ERR_BAD_TYPE);
    if (_depth >= MESG_MAX_DEPTH) return failIndex(MESG_ERR_BAD_TYPE);

    _BufferLocation body = p;
    long long start = logical(p);
    for (;;) {
        // Fields of fixed size that lie in the current buffer are passed over in place.
        if (const unsigned char* q = span(p, 7)) {
            if (q[0] == MT_FIELD) {
                size_t sz = 0;
                switch (q[2]) {
                    case MT_BOOL:
                        sz = 2;
                        break;
                    case MT_INT32:
                    case MT_FLOAT:
                    case MT_CMD:
                        sz = 5;
                        break;
                    case MT_INT64:
                    case MT_DOUBLE:
                        sz = 9;
                        break;
                    case MT_NULL:
                    case MT_NULL_OBJECT:
                        sz = 1;
                        break;
                    case MT_STRING:
                    case MT_BYTES: {
                        uint32_t l = get32(q + 3);
                        if (l <= 0x7fffffff) sz = 5 + (size_t)l;
                        break;
                    }
                }
                // sz counts tag and body, without the marker and number: a string of 10 bytes has
                // sz 15 and occupies 17. A sz of 0 means the type needs the general walk.
                if (sz && p.buf->used - p.off - 2 >= sz) {
                    if (!fieldRoom()) return failIndex(MESG_ERR_INCOMPLETE);
                    // Written member by member: a whole-record copy from the stack stalls on
                    // the narrower stores that built it, in the loop every field passes.
                    Field& f = _fields[_fields.n++];
                    f.n = q[1];
                    f.loc.buf = p.buf;
                    // The stored position points at the type tag, behind marker and number,
                    // because that is where the item readers begin.
                    f.loc.off = p.off + 2;
                    f.loc.pushed = -1;
                    if (_freeConsumed) p.buf->refs++;
                    p.off += 2 + sz;
                    continue;
                }
            }
        }
        int b = rdByte(p);
        if (b < 0) return failIndex(MESG_ERR_NO_FIELD_CODE);
        if (b == MT_OBJECT_END) break;
        if (b != MT_FIELD) return failIndex(MESG_ERR_BAD_FIELD_CODE);
        int num = rdByte(p);
        if (num < 0) return failIndex(MESG_ERR_NO_FIELD_CODE);
        if (!fieldRoom()) return failIndex(MESG_ERR_INCOMPLETE);
        // The position is recorded before skipItem moves p. Nested objects are only skipped at
        // this stage; they are indexed when they are read themselves.
        _fields[_fields.n++] = Field{num, p};
        locRef(p);
        if (skipItem(p, (int)_depth + 1) < 0) return failIndex(_error);
        // A stream has no known end, so the distance walked since the object header is held to the
        // item limit.
        if (!_inMemory && (size_t)(logical(p) - start) > _maxItem) return failIndex(MESG_ERR_INCOMPLETE);
    }
    Scope* s = pushScope();
    if (!s) return failIndex(MESG_ERR_BAD_TYPE);
    // One bit for each of the 256 possible field numbers: number 70 is bit 6 of word 1. A bit
    // already set marks the object as having repeated numbers, which turns off the hint in
    // lookField.
    uint64_t seen[4] = {0, 0, 0, 0};
    s->dupes = false;
    for (size_t i = fieldBegin; i < _fields.size(); i++) {
        int f = _fields[i].n;
        if (seen[f >> 6] & (1ull << (f & 63))) s->dupes = true;
        seen[f >> 6] |= 1ull << (f & 63);
    }
    // Makes the first lookup try the object's first field. With fieldBegin 0 the unsigned value
    // wraps and the + 1 in lookField brings it back to 0.
    _fieldHint = fieldBegin - 1;
    s->object = true;
    // pushScope took the end of the table as the start, but this object's fields were added before
    // the push, so the start is set back.
    s->fieldBegin = fieldBegin;
    s->own = body;
    locRef(s->own);
    // Runs from behind the id up to and including the end tag.
    s->bodyLen = (size_t)(logical(p) - start);
    s->id = gotId;
    if (id) *id = gotId;
    return finish(0);
}

// On 0 an object scope is open and must be closed with freeIndexObject. A NULL object opens no
// scope and is reported by its own code, so nothing may be closed then.
int MessageBase::indexObjectForRead(_BufferLocation* pos, int* id) {
    if (_error) return -1;
    int rc = indexAt(currentOwner(), pos, id, 0);
    return rc == 1 ? MESG_ERR_NULL_OBJECT : rc;
}

void MessageBase::freeIndexObject() { popScope(); }

MessageBase::_BufferLocation* MessageBase::findField(int n) {
    Field* f = lookField(n);
    if (!f) {
        fail(MESG_ERR_NO_FIELD);
        return nullptr;
    }
    return &f->loc;
}

MessageBase::_BufferLocation* MessageBase::getLocation() { return &posOf(currentOwner()); }

// When the translator runs, the running position already stands behind the object, so fields it
// leaves unread do not disturb what follows. The scope is closed whether or not the translator
// succeeded.
int MessageBase::readObject(int id, Translatable** obj) {
    if (_error || !decoded(kObjectCost)) return -1;
    Xlator fn = findXlatorFn(id);
    if (!fn) return fail(MESG_ERR_NO_XLATOR);
    int rc = indexAt(currentOwner(), nullptr, nullptr, id);
    if (rc == 1) {
        *obj = nullptr;
        return 0;
    }
    if (rc < 0) return -1;
    rc = fn(this, obj, 2);
    if (rc != 0) log(0, "Warning: object translator failed for ObjectId: %d", id);
    popScope();
    return rc == 0 ? 0 : -1;
}

int MessageBase::readObjectField(int n, int id, Translatable** obj) {
    if (_error) return -1;
    Xlator fn = findXlatorFn(id);
    if (!fn) return fail(MESG_ERR_NO_XLATOR);
    Field* f = lookField(n);
    if (!f) return fail(MESG_ERR_NO_FIELD);
    return readObjectAt(f->loc, fn, id, obj);
}

// pos is copied before indexing: nested objects add fields and may move the field table.
int MessageBase::readObjectAt(_BufferLocation pos, Xlator fn, int id, Translatable** obj) {
    if (!decoded(kObjectCost)) return -1;
    _BufferLocation p = pos;
    locRef(p);
    int rc = indexAt(-1, &p, nullptr, id);
    // The scope holds its own count on the body and the fields hold theirs, so the local copy can
    // be released before the translator runs.
    locUnref(p);
    if (rc == 1) {
        *obj = nullptr;
        return 0;
    }
    if (rc < 0) return -1;
    rc = fn(this, obj, 2);
    if (rc != 0) log(0, "Warning: object translator failed for ObjectId: %d", id);
    popScope();
    return rc == 0 ? 0 : -1;
}

// Reaches one particular occurrence of a repeated number: ordinal is the zero-based place among
// all fields of the object, in the order they were written.
int MessageBase::readObjectFieldAt(int ordinal, int n, int id, Translatable** obj) {
    if (ordinal < 0) return fail(MESG_ERR_NO_FIELD);
    if (_error) return -1;
    Xlator fn = findXlatorFn(id);
    if (!fn) return fail(MESG_ERR_NO_XLATOR);
    _forcedField = ordinal;
    Field* f = lookField(n);
    // Reset before the translator runs; otherwise the lookups inside the nested object would be
    // forced to the same ordinal.
    _forcedField = -1;
    if (!f) return fail(MESG_ERR_NO_FIELD);
    return readObjectAt(f->loc, fn, id, obj);
}

// Repeated numbers count separately, so the result is the upper bound for the ordinals of
// readObjectFieldAt. It is -1 when the innermost scope is not an object.
int MessageBase::fieldCount() const {
    if (_depth == 0 || !_scopes[_depth - 1]->object) return -1;
    return (int)(_fields.size() - _scopes[_depth - 1]->fieldBegin);
}

// Copies a whole object in encoded form without needing a translator. With n = -1 it takes the
// next object at the running position, otherwise the one in field n, whose stored position is not
// moved. The caller frees the buffer with freeOpaqueObjectBuffer.
int MessageBase::readOpaqueObjectField(int n, int* ignored, char** buf, size_t* len) {
    *buf = nullptr;
    *len = 0;
    if (_error) return -1;
    _BufferLocation p;
    int owner = -1;
    _BufferLocation* ep = nullptr;
    if (n != -1) {
        Field* f = lookField(n);
        if (!f) return fail(MESG_ERR_NO_FIELD);
        p = f->loc;
        locRef(p);
        ep = &p;
    } else {
        owner = currentOwner();
    }
    int gotId = 0;
    int rc = indexAt(owner, ep, &gotId, 0);
    if (ep) locUnref(p);
    if (rc == 1) return MESG_ERR_NULL_OBJECT;
    if (rc < 0) return -1;
    Scope* s = _scopes[_depth - 1];
    // The 5 bytes are tag and id, rebuilt below; bodyLen already includes the end tag. An object
    // with a single 32-bit field has a body of 2 + 5 + 1 = 8 bytes and gives 13.
    size_t total = 5 + s->bodyLen;
    if (!decoded((long long)total + kObjectCost)) {
        popScope();
        return -1;
    }
    char* out = (char*)malloc(total);
    // Indexing has moved past the body, so it is read a second time from the start kept in the
    // scope, through a counted copy.
    _BufferLocation body = s->own;
    locRef(body);
    if (!out || rd(body, out + 5, s->bodyLen) < 0) {
        locUnref(body);
        free(out);
        popScope();
        return fail(MESG_ERR_INCOMPLETE);
    }
    locUnref(body);
    out[0] = MT_OBJECT;
    be32((unsigned char*)out + 1, (uint32_t)gotId);
    popScope();
    if (ignored) *ignored = gotId;
    *buf = out;
    *len = total;
    return 0;
}

int MessageBase::containerHeaderAt(_BufferLocation& pos, int id, int missingCode) {
    int t = rdByte(pos);
    if (t < 0) return fail(missingCode);
    if (t != MT_CONTAINER) return wrongTag(pos, t);
    uint32_t got;
    if (body32(pos, got) < 0) return -1;
    if ((int)got != id) return fail(MESG_ERR_BAD_TYPE);
    return 0;
}

// The items are read from the enclosing running position, so the translator must consume all of
// them; the end tag is expected right behind the last one.
int MessageBase::readContainer(int id, Translatable** obj) {
    if (_error) return -1;
    Xlator fn = findXlatorFn(id);
    if (!fn) return fail(MESG_ERR_NO_XLATOR);
    int owner = currentOwner();
    if (containerHeaderAt(posOf(owner), id, noItemCode()) < 0) return -1;
    Scope* s = pushScope();
    if (!s) return -1;
    // Sharing the outer owner lets unnumbered reads inside go on where the header ended. The scope
    // itself hides the fields of an enclosing object from lookups while the container is open.
    s->posOwner = owner;
    int rc = fn(this, obj, 2);
    popScope();
    if (rc != 0) {
        log(0, "Warning: container translator failed for ObjectId: %d", id);
        // The position may stand inside the container now; nothing behind it can be trusted.
        if (!_error) fail(MESG_ERR_BAD_TYPE);
        return -1;
    }
    _BufferLocation& p = posOf(owner);
    int b = rdByte(p);
    if (b < 0) return fail(MESG_ERR_INCOMPLETE);
    if (b != MT_CONTAINER_END) return wrongTag(p, b);
    return 0;
}

int MessageBase::readContainerField(int n, int id, Translatable** obj) {
    if (_error) return -1;
    Xlator fn = findXlatorFn(id);
    if (!fn) return fail(MESG_ERR_NO_XLATOR);
    Field* f = lookField(n);
    if (!f) return fail(MESG_ERR_NO_FIELD);
    // A copy is used, so the field's stored position stays at the container's tag while the items
    // are read.
    _BufferLocation start = f->loc;
    locRef(start);
    if (containerHeaderAt(start, id, MESG_ERR_EOF) < 0) {
        locUnref(start);
        return -1;
    }
    Scope* s = pushScope();
    if (!s) {
        locUnref(start);
        return -1;
    }
    s->own = start;  // the scope takes over the count
    // The scope names itself as owner, so unnumbered reads inside advance its own position instead
    // of the one outside.
    s->posOwner = (int)_depth - 1;
    int rc = fn(this, obj, 2);
    if (rc != 0) {
        log(0, "Warning: container translator failed for ObjectId: %d", id);
        popScope();
        if (!_error) fail(MESG_ERR_BAD_TYPE);
        return -1;
    }
    // The end tag is checked before the pop, since popping releases the position it is read from.
    _BufferLocation& p = _scopes[_depth - 1]->own;
    int b = rdByte(p);
    int res = 0;
    if (b < 0)
        res = fail(MESG_ERR_EOF);
    else if (b != MT_CONTAINER_END)
        res = wrongTag(p, b);
    popScope();
    return res;
}

// For callers that walk a container themselves: no scope is opened, and the id is reported rather
// than compared. hasNext and readContainerTrailer go with it.
int MessageBase::readContainerHeader(_BufferLocation* pos, int* id) {
    if (_error) return -1;
    _BufferLocation& p = pos ? *pos : posOf(currentOwner());
    int t = rdByte(p);
    if (t < 0) return fail(MESG_ERR_EOF);
    if (t != MT_CONTAINER) {
        giveBack(p, t);
        return fail(MESG_ERR_EOF);
    }
    unsigned char b[4];
    if (rd(p, b, 4) < 0) return fail(MESG_ERR_EOF);
    if (id) *id = (int)get32(b);
    return 0;
}

// Returns 1, with no error recorded, when the next byte is something other than an end tag; that
// byte has been consumed by then.
int MessageBase::readContainerTrailer(_BufferLocation* pos) {
    if (_error) return -1;
    _BufferLocation& p = pos ? *pos : posOf(currentOwner());
    int t = rdByte(p);
    if (t < 0) return fail(MESG_ERR_EOF);
    return t == MT_CONTAINER_END ? 0 : 1;
}

bool MessageBase::hasNext() { return hasNext(&posOf(currentOwner())); }

// Only peeks, so the end tag is left for the reader of the trailer. It is also false after an
// error or at the end of input, so a false result alone does not prove that the container ended
// properly.
bool MessageBase::hasNext(_BufferLocation* pos) {
    if (_error) return false;
    int b = peekByte(*pos);
    return b >= 0 && b != MT_CONTAINER_END;
}

// ---------------------------------------------------------------- skipping

int MessageBase::skipBytes(_BufferLocation& pos, uint32_t n) {
    if ((int32_t)n < 0) return fail(MESG_ERR_INCOMPLETE);
    long long left = bytesLeft(pos);
    if (left >= 0 && (long long)n > left) return fail(MESG_ERR_INCOMPLETE);
    if (n && rd(pos, nullptr, n) < 0) return fail(MESG_ERR_INCOMPLETE);
    return 0;
}

// Moves past one complete item without decoding or allocating, calling itself for nested ones. The
// depth limit keeps crafted nesting from exhausting the stack.
int MessageBase::skipItem(_BufferLocation& pos, int depth) {
    if (depth > MESG_MAX_DEPTH) return fail(MESG_ERR_BAD_TYPE);
    int t = rdByte(pos);
    if (t < 0) return fail(MESG_ERR_INCOMPLETE);
    uint32_t v;
    switch (t) {
        case MT_BOOL:
            return skipBytes(pos, 1);
        case MT_INT32:
        case MT_FLOAT:
        case MT_CMD:
            return skipBytes(pos, 4);
        case MT_INT64:
        case MT_DOUBLE:
            return skipBytes(pos, 8);
        case MT_STRING:
        case MT_BYTES:
            if (body32(pos, v) < 0) return -1;
            // A stream's item over the cap fails at its length, as a read of it would, not once it came.
            if (!_inMemory && v > _maxItem) return fail(MESG_ERR_INCOMPLETE);
            return skipBytes(pos, v);
        case MT_NULL:
        case MT_NULL_OBJECT:
            return 0;
        case MT_OBJECT:
            if (body32(pos, v) < 0) return -1;
            for (;;) {
                int b = rdByte(pos);
                if (b < 0) return fail(MESG_ERR_INCOMPLETE);
                if (b == MT_OBJECT_END) return 0;
                if (b != MT_FIELD) continue;
                if (rdByte(pos) < 0) return fail(MESG_ERR_INCOMPLETE);
                if (skipItem(pos, depth + 1) < 0) return -1;
            }
        case MT_CONTAINER:
            if (body32(pos, v) < 0) return -1;
            for (;;) {
                // Container items start with their own tag, which the nested call has to read, so
                // the byte is peeked at and not consumed.
                int b = peekByte(pos);
                if (b < 0) return fail(MESG_ERR_INCOMPLETE);
                if (b == MT_CONTAINER_END) return skipBytes(pos, 1);
                if (skipItem(pos, depth + 1) < 0) return -1;
            }
        case MT_STRING_ARRAY: {
            if (body32(pos, v) < 0) return -1;
            int32_t count = (int32_t)v;
            // Elements have no tag, just a length and their bytes. A count of zero or below skips
            // nothing more.
            for (int32_t i = 0; i < count; i++) {
                uint32_t len;
                if (body32(pos, len) < 0) return -1;
                if (skipBytes(pos, len) < 0) return -1;
            }
            return 0;
        }
        default:
            log(0, "Error: Missing type descriptor in message: %d", t);
            return fail(MESG_ERR_MISSING_TYPE);
    }
}

int MessageBase::skipLocObject(_BufferLocation* pos) {
    if (_error) return -1;
    return skipItem(pos ? *pos : posOf(currentOwner()), (int)_depth);
}

int MessageBase::skipObject() { return skipLocObject(nullptr); }

// Recovers after a failed message by clearing the error and passing over whole items until a
// command tag is next. Going item by item keeps a byte inside a string from being taken for that
// tag. The tag stays unread, ready for readCmd.
int MessageBase::skipToCmd() {
    _error = 0;
    _BufferLocation& p = posOf(currentOwner());
    for (;;) {
        int b = peekByte(p);
        if (b < 0) return fail(MESG_ERR_EOF);
        if (b == MT_CMD) return 0;
        if (skipItem(p, (int)_depth) < 0) return -1;
    }
}

// ---------------------------------------------------------------- frees

void MessageBase::freeString(char* s) { free(s); }
void MessageBase::freeBytes(char* b) { free(b); }
void MessageBase::freeOpaqueObjectBuffer(char* b) { free(b); }

// Relies on the NULL terminator to find the end; the elements are freed before the array that
// holds their pointers.
void MessageBase::freeStringArray(char** a) {
    if (!a) return;
    for (char** p = a; *p; p++) free(*p);
    free(a);
}

char* MessageBase::dupOpaqueObjectBuffer(const char* buf, size_t len) {
    // At least one byte is requested, so a null result means that memory ran out and not that the
    // input was empty.
    char* c = (char*)malloc(len ? len : 1);
    if (c && len) memcpy(c, buf, len);
    return c;
}

// ---------------------------------------------------------------- translator registry

void MessageBase::registerObjectXlator(int id, Xlator fn) {
    std::lock_guard<std::mutex> g(xlatorLock());
    if (id >= 0 && id < kXlatorTableSize) {
        std::atomic<Xlator>* t = _xlatorTable.load(std::memory_order_acquire);
        if (!t) {
            // The trailing parentheses set the slots to null, so an id that was not registered is
            // found as nullptr. The release store makes that visible to readers before they can
            // see the table.
            t = new std::atomic<Xlator>[kXlatorTableSize]();
            _xlatorTable.store(t, std::memory_order_release);
        }
        t[id].store(fn, std::memory_order_release);
        return;
    }
    if (!_xlatorMap) _xlatorMap = new std::unordered_map<int, Xlator>();
    (*_xlatorMap)[id] = fn;
}

// Ids in the table range are looked up without a lock; the acquire loads pair with the release
// stores of the registration. Id 7 is answered before the registry is consulted, so a translator
// registered under it is not returned.
Xlator MessageBase::findXlatorFn(int id) {
    if (id == 7) return qib_hook_principal_xlator;
    if (id >= 0 && id < kXlatorTableSize) {
        std::atomic<Xlator>* t = _xlatorTable.load(std::memory_order_acquire);
        return t ? t[id].load(std::memory_order_acquire) : nullptr;
    }
    std::lock_guard<std::mutex> g(xlatorLock());
    if (!_xlatorMap) return nullptr;
    auto it = _xlatorMap->find(id);
    return it == _xlatorMap->end() ? nullptr : it->second;
}

// Lookups in the table take no lock, so this requires that no other thread is encoding or
// decoding. A later registration builds the table or map anew.
void MessageBase::unregisterAll() {
    std::lock_guard<std::mutex> g(xlatorLock());
    delete[] _xlatorTable.exchange(nullptr);
    delete _xlatorMap;
    _xlatorMap = nullptr;
}
