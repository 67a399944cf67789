/*
 * Gives the tagged item codec three byte stores: a length-prefixed message held whole in memory, a
 * stream over a channel and a file over a channel. The codec's writers end in appendBytes(), which
 * either extends the buffer chain or writes to the channel. Stream and file readers pull more
 * bytes through fill() into that same chain. An in-memory message is either written and then
 * framed by frameForSend(), or assembled from arriving bytes by read() or by payloadRoom()
 * followed by payloadAdded(). Failures while storing or sending set the shared sticky error code,
 * so a writer checks it afterwards.
 */
#include "runtime/message.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "runtime/log.h"
#include "runtime/sem.h"

namespace {

const size_t kWriteBufferMax = 32768;
const size_t kFirstReadBuffer = 32768;
const size_t kReadChunk = 16384;
// A received payload buffer is at least this large (or the rest of the payload).
const size_t kReceiveChunk = 65536;

// Big-endian, so 00 00 01 02 gives 258. Each high byte is widened to unsigned before its shift,
// because shifting a byte of 0x80 or more left by 24 would overflow a signed int.
inline uint32_t get32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Shared fetch of the stream and file stores: up to 16 KiB at a time into the last buffer.
int fetchInto(MesgBuffer* b, ByteChannel* c, bool logRead) {
    if (!b) return -1;
    size_t room = b->capacity - b->used;
    // The channel takes its count as an int, so one request is held to 1 GiB.
    int r = c->read(b->data + b->used, room > 0x40000000 ? 0x40000000 : (int)room);
    if (logRead) log(_debug_coms, TRACE, r < 0 ? errno : 0, 0, "%s: read %d bytes", c->channelName(), r);
    // End of data and a read error look the same to the codec: both end the fill, and the buffer's
    // used count stays as it was.
    if (r < 1) return -1;
    b->used += (size_t)r;
    return r;
}

}  // namespace

// ---------------------------------------------------------------- Message

Message::Message() : MessageBase(2), type(-1), _lenCount(0), _typeCount(0), _expected(-1), _received(0) {}

Message::Message(int t) : MessageBase(1), type(t), _lenCount(0), _typeCount(0), _expected(-1), _received(0) {}

// Copies the bytes, so the caller keeps its own block. The copy holds items only, without the
// nine-byte frame header that a written message starts with.
Message::Message(const char* data, size_t len)
    : MessageBase(2), type(-1), _lenCount(0), _typeCount(0), _expected(-1), _received(0) {
    MesgBuffer* b = newBuffer(len);
    if (!b) {
        setError(MESG_ERR_WRITE);
        return;
    }
    if (len) memcpy(b->data, data, len);
    b->used = len;
}

Message::~Message() {}

// Adds a buffer that can take n more bytes. When writing, sizes double from 256 up to 32768, but a
// larger item gets n + 9, so the header still fits if this is the first buffer: a first write of
// 1000 bytes allocates 1009 and fills it exactly. In read mode the buffer is exactly n.
void Message::grow(size_t n) {
    size_t cap;
    bool first = _head == nullptr;
    if (mode == 1) {
        cap = _tail ? _tail->capacity * 2 : (n ? 256 : 0);
        if (cap > kWriteBufferMax) cap = kWriteBufferMax;
        if (cap < n + 9) cap = n + 9;
    } else {
        cap = n;
    }
    MesgBuffer* b = newBuffer(cap);
    if (!b) {
        setError(MESG_ERR_WRITE);
        _wbuf = nullptr;
        return;
    }
    // The header is one byte of 3, four length bytes left zero until frameForSend() knows the
    // total, and four bytes of type. The type is fixed here, so changing it after the first write
    // does not reach the frame.
    if (mode == 1 && first) {
        b->data[0] = 3;
        memset(b->data + 1, 0, 4);
        unsigned char* tp = (unsigned char*)b->data + 5;
        uint32_t t = (uint32_t)type;
        tp[0] = (unsigned char)(t >> 24);
        tp[1] = (unsigned char)(t >> 16);
        tp[2] = (unsigned char)(t >> 8);
        tp[3] = (unsigned char)t;
        b->used = 9;
    }
    _wbuf = b;
}

// After a failed grow() the bytes are dropped and only the error code tells.
void Message::appendBytes(const void* data, size_t n) {
    if (!_tail || _tail->capacity - _tail->used < n) {
        grow(n);
        if (!_tail || _tail->capacity - _tail->used < n) return;
    }
    if (n) memcpy(_tail->data + _tail->used, data, n);
    _tail->used += n;
}

// Takes a frame in pieces of any size, starting at the length bytes, not at the leading 3. State
// is kept in the members, so even the length may be split between calls. On return len is the
// number of bytes not consumed, which belong to whatever follows this message. Returns 1 when
// complete, 0 when more is needed, -1 for a bad frame.
int Message::read(const unsigned char* data, size_t& len) {
    size_t i = 0;
    while (_lenCount < 4 && i < len) _lenBytes[_lenCount++] = data[i++];
    if (_lenCount < 4) {
        len -= i;
        return 0;
    }
    if (_expected < 0) {
        // Read as signed, so a length of 0x80000000 or more turns negative and is refused together
        // with zero.
        int32_t l = (int32_t)get32(_lenBytes);
        log(_debug_coms, TRACE, 0, 0, "Incoming message: %d bytes", l);
        if (l < 1) {
            log(0, "Less than or zero size message");
            len -= i;
            return -1;
        }
        if ((uint32_t)l > kMaxPayload) {
            log(0, "packet too large 2G");
            len -= i;
            return -1;
        }
        // Stored before the limit test, so after kOverLimit a further call skips this block and
        // continues with the type bytes.
        _expected = l;
        if ((uint32_t)l > _maxPayload) {
            len -= i;
            return kOverLimit;
        }
    }
    if (_typeCount < 4) {
        while (_typeCount < 4 && i < len) _typeBytes[_typeCount++] = data[i++];
        if (_typeCount < 4) {
            len -= i;
            return 0;
        }
        // Compared while still unsigned, so a large value cannot slip under the bound as a
        // negative int.
        uint32_t t = get32(_typeBytes);
        if (t > kMaxType) {
            log(0, "illogical message type");
            len -= i;
            return -1;
        }
        type = (int)t;
    }
    // Never takes more than this payload still lacks, so bytes of the next frame stay with the
    // caller.
    size_t missing = (size_t)_expected - _received;
    size_t avail = len - i;
    size_t take = avail < missing ? avail : missing;
    while (take) {
        if (!_tail || _tail->capacity == _tail->used) {
            size_t cap = receiveCapacity(take, missing);
            if (!newBuffer(cap)) {
                log(0, "Unable to allocate %zu bytes for a message", cap);
                len -= i;
                return -1;
            }
        }
        size_t k = _tail->capacity - _tail->used;
        if (k > take) k = take;
        memcpy(_tail->data + _tail->used, data + i, k);
        _tail->used += k;
        i += k;
        _received += k;
        missing -= k;
        take -= k;
    }
    len -= i;
    return missing == 0 ? 1 : 0;
}

// Buffers follow the bytes that arrived, not the announced length, so a peer that announces much and
// sends little costs little.
size_t Message::receiveCapacity(size_t take, size_t missing) const {
    // With 1000 bytes at hand and nothing received yet, the buffer is 65536. With 200000 already
    // received it is 200000, so capacity roughly doubles with real arrivals. The last test trims
    // it to what is still missing, which is never below take.
    size_t cap = take;
    if (cap < kReceiveChunk) cap = kReceiveChunk;
    if (cap < _received) cap = _received;
    if (cap > missing) cap = missing;
    return cap;
}

// Lets the caller read payload straight into the chain without a copy. Returns NULL until length
// and type are complete, when the payload is full, or when allocation fails. Nothing is counted
// until payloadAdded() is called.
char* Message::payloadRoom(size_t max, size_t* n) {
    if (_expected < 0 || _typeCount < 4) return nullptr;
    size_t missing = (size_t)_expected - _received;
    if (missing == 0 || max == 0) return nullptr;
    if (!_tail || _tail->capacity == _tail->used) {
        if (!newBuffer(receiveCapacity(0, missing))) return nullptr;
    }
    size_t k = _tail->capacity - _tail->used;
    if (k > missing) k = missing;
    if (k > max) k = max;
    *n = k;
    return _tail->data + _tail->used;
}

// n must not exceed the room payloadRoom() just reported, and no other buffer may be added in
// between, since the bytes are credited to the current tail. Returns 1 once the payload is
// complete.
int Message::payloadAdded(size_t n) {
    _tail->used += n;
    _received += n;
    return _received == (size_t)_expected ? 1 : 0;
}

// Appends everything the other message has not yet read and leaves it read to its end. A byte
// given back goes first, because it precedes the position in reading order.
void Message::appendProxy(Message* from) {
    _BufferLocation& p = from->seq();
    if (p.pushed >= 0) {
        unsigned char b = (unsigned char)p.pushed;
        p.pushed = -1;
        appendBytes(&b, 1);
    }
    if (!p.buf) return;
    size_t off = p.off;
    for (MesgBuffer* b = p.buf; b; b = b->next, off = 0)
        if (b->used > off) appendBytes(b->data + off, b->used - off);
    // The count on the old buffer is released before the position is overwritten, then taken again
    // on the new one.
    from->locUnref(p);
    p.buf = from->_tail;
    p.off = from->_tail->used;
    from->locRef(p);
}

void Message::rewind() {
    locUnref(_seq);
    // A NULL buffer makes the next read enter at the start of the data again; any byte given back
    // is forgotten.
    _seq = _BufferLocation{nullptr, 0, -1};
}

void Message::switchToRead() {
    mode = 2;
    locUnref(_seq);
    _seq = _BufferLocation{nullptr, 0, -1};
    // Skips the frame header, so that a message just written can be read back from its first item.
    _startOff = _head ? 9 : 0;
}

// Fills in the length, which excludes the nine header bytes. An empty message gets a header-only
// buffer first. Returns the head of the chain; later buffers follow through next.
MesgBuffer* Message::frameForSend() {
    if (!_head) grow(0);
    if (!_head) return nullptr;
    size_t payload = frameSize() - 9;
    unsigned char* p = (unsigned char*)_head->data + 1;
    p[0] = (unsigned char)(payload >> 24);
    p[1] = (unsigned char)(payload >> 16);
    p[2] = (unsigned char)(payload >> 8);
    p[3] = (unsigned char)payload;
    return _head;
}

// ---------------------------------------------------------------- StreamMessage

StreamMessage::StreamMessage(ByteChannel* c, int m)
    : MessageBase(m),
      _c(c),
      _wbuf(nullptr),
      _wcap(0),
      _wused(0),
      _budget(0),
      _left(0),
      _currentSlice(0),
      _sliceLen(100),
      _origin(-1) {
    _inMemory = false;
    _freeConsumed = true;
    // Only a reader needs a chain. Writes use this class's own _wbuf, a plain byte array that
    // hides the base member of the same name.
    if (m == 2 && !newBuffer(kFirstReadBuffer)) setError(MESG_ERR_WRITE);
}

// Bytes still buffered are dropped: the channel may be gone by now, and the owner flushes.
StreamMessage::~StreamMessage() { free(_wbuf); }

void StreamMessage::setWriteBuffer(size_t size) {
    // Pending bytes must leave first: the array may be freed or shrunk below.
    flush();
    if (size == 0) {
        free(_wbuf);
        _wbuf = nullptr;
        _wcap = 0;
        return;
    }
    char* b = (char*)realloc(_wbuf, size);
    if (!b) return;  // stays unbuffered (or with the old size): slower, never wrong
    _wbuf = b;
    _wcap = size;
}

int StreamMessage::flush() {
    if (_wused > 0) {
        size_t n = _wused;
        // Cleared before sending, so bytes that fail to go out are dropped, not retried. The
        // result is the sticky code, which may stem from an earlier failure.
        _wused = 0;
        send(_wbuf, n);
    }
    return getError();
}

int StreamMessage::fill() {
    return fetchInto(readRoom(kReadChunk), _c, true);
}

void StreamMessage::setFlowLimit(double rate) {
    if (rate < 0) rate = 8;
    // Bytes allowed per slice of _sliceLen milliseconds: a rate of 64 gives 100 * 64 / 8 = 800
    // bytes each 100 ms. A rate of 0 gives no budget, which send() treats as unlimited.
    _budget = (double)_sliceLen * rate / 8.0;
    _currentSlice = 0;
    _origin = -1;
}

// Refreshes _left for the current slice, sleeping to the next one when it is used up. At 250 ms
// after the origin the slice is 3, its boundary is 300 and the wait is 50 ms. Slices count from 1,
// so the initial _currentSlice of 0 forces a refill on the first write.
void StreamMessage::recomputeSlice() {
    long long now = qib_monotonic_ms();
    if (_origin < 0) _origin = now;
    // Slices are counted from the first write so that every slice is a full one.
    long long slice = (now - _origin) / _sliceLen + 1;
    log(_debug_coms, TRACE, 0, 0, "StreamMessage: slice = %lld, _currentSlice = %lld", slice, _currentSlice);
    if (slice != _currentSlice) {
        _currentSlice = slice;
        // Replaces what was left, so an idle slice earns no credit for later. A budget of 800
        // gives 799.
        _left = (long long)(_budget - 0.99999);
        return;
    }
    if (_left > 0) return;
    long long elapsed = now - _origin;
    log(_debug_coms, TRACE, 0, 0, "StreamMessage: slice: diff in msec = %d", (int)elapsed);
    long long boundary = _origin + slice * _sliceLen;
    long long delay = boundary - now;
    if (delay > _sliceLen) {
        log(_debug_coms, DEBUG, 0, 0, "StreamMessage: Woah, delay greather than resolution: %lld", delay);
        delay = 500;
    }
    log(_debug_coms, TRACE, 0, 0, "StreamMessage: slice: delay is %d, %d", (int)(delay / 1000),
        (int)((delay % 1000) * 1000));
    struct timeval tv;
    tv.tv_sec = delay / 1000;
    tv.tv_usec = (delay % 1000) * 1000;
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0) log(errno, "Select failed");
    // The clock is read again because the sleep may have run past more than one boundary.
    _currentSlice = (qib_monotonic_ms() - _origin) / _sliceLen + 1;
    _left = (long long)(_budget - 0.999);
}

void StreamMessage::appendBytes(const void* data, size_t n) {
    const char* p = (const char*)data;
    if (_wcap == 0) {
        send(p, n);
        return;
    }
    // With a capacity of 100, 60 bytes waiting and 250 arriving, 40 top up the buffer, it is
    // flushed, and the other 210 go out directly. Buffered bytes always leave before a direct
    // send, which keeps the order. A buffer filled exactly waits for the next append or flush().
    while (n) {
        if (_wused == _wcap) flush();
        size_t k = _wcap - _wused;
        if (k > n) k = n;
        // A large write bypasses the buffer once it is empty: no copy of bulk data.
        if (_wused == 0 && n >= _wcap) {
            send(p, n);
            return;
        }
        memcpy(_wbuf + _wused, p, k);
        _wused += k;
        p += k;
        n -= k;
    }
}

void StreamMessage::send(const char* p, size_t n) {
    while (n) {
        size_t k = n > 0x40000000 ? 0x40000000 : n;
        if (_budget > 0) {
            recomputeSlice();
            if (_left < 1) continue;
            // A large write is cut to the slice's remainder and the loop carries on in the next
            // slice.
            if ((long long)k > _left) k = (size_t)_left;
        }
        log(_debug_coms, DEBUG, 0, 0, "%s: Writing %d bytes", _c->channelName(), (int)k);
        int r = _c->write(p, (int)k);
        // A short write counts as failure too, and the rest of this call's bytes are dropped.
        if (r != (int)k) {
            // The peer is gone; say so once and stop sending into the void.
            if (!getError()) log(_debug_coms, WARNING, 0, 0, "%s: write failed (%d)", _c->channelName(), r);
            setError(MESG_ERR_WRITE);
            return;
        }
        if (_budget > 0) _left -= (long long)k;
        p += k;
        n -= k;
    }
}

// ---------------------------------------------------------------- FileMessage

FileMessage::FileMessage(ByteChannel* f, int m) : MessageBase(m), _f(f) {
    // The file's length is not known here, so item lengths cannot be checked against the chain,
    // and consumed buffers can be released while reading.
    _inMemory = false;
    _freeConsumed = true;
    if (m == 2 && !newBuffer(kFirstReadBuffer)) setError(MESG_ERR_WRITE);
}

FileMessage::~FileMessage() {}

int FileMessage::fill() {
    return fetchInto(readRoom(kReadChunk), _f, false);
}

// Each append goes straight to the channel, with no buffer or pacing, so there is nothing to flush
// here.
void FileMessage::appendBytes(const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n) {
        size_t k = n > 0x40000000 ? 0x40000000 : n;
        // After a short write the error is set and the remainder abandoned, which may leave an
        // item partly written.
        if (_f->write(p, (int)k) != (int)k) {
            setError(MESG_ERR_WRITE);
            return;
        }
        p += k;
        n -= k;
    }
}
