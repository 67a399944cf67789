// The tagged big-endian item codec shared by messages, streams and files, and its translator registry.
#ifndef QIB_RUNTIME_MESG_H
#define QIB_RUNTIME_MESG_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

class MessageBase;
class Translatable;

// Item tags.
enum {
    MT_BOOL = 1,
    MT_INT32 = 2,
    MT_INT64 = 3,
    MT_FLOAT = 4,
    MT_DOUBLE = 5,
    MT_STRING = 6,
    MT_NULL = 7,
    MT_NULL_OBJECT = 8,
    MT_OBJECT = 9,
    MT_OBJECT_END = 10,
    MT_FIELD = 11,
    MT_CONTAINER = 12,
    MT_CONTAINER_END = 13,
    MT_BYTES = 14,
    MT_STRING_ARRAY = 15,
    MT_CMD = 16,
};

// Codec error codes (the transport's numbering; texts come from messageFromError).
enum {
    MESG_ERR_WRITE = -10,           // bytes could not be stored or sent
    MESG_ERR_EOF = -11,             // no item where one should start
    MESG_ERR_INCOMPLETE = -12,      // an item ends early
    MESG_ERR_MISSING_TYPE = -13,    // no tag, or an unknown tag while skipping
    MESG_ERR_BAD_TYPE = -14,        // wrong tag or type id; also nesting deeper than MESG_MAX_DEPTH
    MESG_ERR_NO_FIELD = -15,        // no field with that number
    MESG_ERR_NO_FIELD_CODE = -16,   // object data ends before its end tag
    MESG_ERR_BAD_FIELD_CODE = -17,  // a stray byte between an object's fields
    MESG_ERR_NO_XLATOR = -18,       // no translator for the type id
    MESG_ERR_NULL_OBJECT = -19,     // a NULL object where an opaque one was asked for
    MESG_ERR_NO_DATA = 18,          // a read from a message that holds no data at all
};

// Objects and containers nest at most this deep when read; peers send far less.
enum { MESG_MAX_DEPTH = 256 };
// Default cap on one string, byte block or string array read from a stream or file.
enum : size_t { MESG_DEFAULT_MAX_ITEM = 64u << 20 };

// Writes (direction 1) the fields or items of *obj, or reads them (any other direction, the codec
// passes 2) and stores a new object in *obj. 0 on success.
typedef int (*Xlator)(MessageBase* m, Translatable** obj, int direction);

// One link of a message's byte store.
struct MesgBuffer {
    char* data;
    size_t capacity;
    size_t used;
    int refs;          // read positions standing in this buffer
    size_t base;       // offset of data[0] in the whole store
    MesgBuffer* next;
};

// The encoding rules, the reading state and the sticky error code. Subclasses supply the bytes.
// A message belongs to one thread at a time. Readers hand out heap values the caller owns.
class MessageBase {
public:
    // A read position. It holds a count on its buffer so that streams can free what is consumed.
    struct _BufferLocation {
        MesgBuffer* buf;  // NULL: the start of the data, not yet entered
        size_t off;
        int pushed;       // a byte given back at this position, or -1
    };

    explicit MessageBase(int mode);
    virtual ~MessageBase();
    MessageBase(const MessageBase&) = delete;
    MessageBase& operator=(const MessageBase&) = delete;

    // --- what a subclass supplies ---
    // Adds n bytes at the end of the store; a failure sets the error code.
    virtual void appendBytes(const void* data, size_t n) = 0;
    // Delivers the next n bytes at pos into out (dropped when out is NULL) and advances pos,
    // fetching from the source when the store runs dry. Negative when the data ends first.
    virtual int readLocBytes(_BufferLocation* pos, void* out, size_t n) = 0;
    // Gives one byte back to the sequential position.
    virtual void returnByte(unsigned char b) = 0;

    // --- writers: never look at the error code ---
    void writeBool(bool v);
    void writeInt32(int v);
    void writeInt64(long long v);
    void writeFloat(float v);
    void writeDouble(double v);
    void writeString(const char* s);
    void writeStringArray(char** a);
    void writeBytes(size_t len, const char* data);
    void writeCmd(int cmd);
    void writeObject(int id, const Translatable* obj);
    void writeObjectHeader(int id);
    void writeObjectTrailer();
    void writeContainer(int id, const Translatable* obj);
    void writeContainerHeader(int id);
    void writeContainerTrailer();
    void writeOpaqueObject(int id, const char* data, size_t len);

    void writeBoolField(int n, bool v);
    void writeInt32Field(int n, int v);
    void writeInt64Field(int n, long long v);
    void writeFloatField(int n, float v);
    void writeDoubleField(int n, double v);
    void writeStringField(int n, const char* s);
    void writeStringArrayField(int n, char** a);
    void writeBytesField(int n, size_t len, const char* data);
    void writeObjectField(int n, int id, const Translatable* obj);
    void writeContainerField(int n, int id, const Translatable* obj);
    void writeOpaqueObjectField(int n, int id, const char* data, size_t len);

    // --- sequential readers: 0 on success, -1 on failure; the string, byte and array readers
    // return 1 when the length was read and the bytes ran out (what they hand out is still the
    // caller's) ---
    int readBool(bool& v);
    int readInt32(int& v);
    int readInt64(long long& v);
    int readFloat(float& v);
    int readDouble(double& v);
    int readString(char*& s);
    int readStringArray(char**& a);
    int readBytes(size_t& len, char*& data);
    int readCmd(int& cmd);
    int readObject(int id, Translatable** obj);
    int readContainer(int id, Translatable** obj);
    int skipObject();
    int skipToCmd();
    bool hasNext();
    // True when bytes already taken in wait at the read position, so that a writer answering a
    // stream of requests may leave its reply buffered while more requests are at hand.
    bool hasBufferedInput() const;

    // --- field readers (innermost object scope) ---
    int readBoolField(int n, bool& v);
    int readInt32Field(int n, int& v);
    int readInt64Field(int n, long long& v);
    int readFloatField(int n, float& v);
    int readDoubleField(int n, double& v);
    int readStringField(int n, char*& s);
    int readStringArrayField(int n, char**& a);
    int readBytesField(int n, size_t& len, char*& data);
    int readObjectField(int n, int id, Translatable** obj);
    // Reads the field at position `ordinal` among the current object's fields (0 is the first
    // written), which must carry number n. For lists longer than the one-byte field numbers,
    // whose numbers repeat.
    int readObjectFieldAt(int ordinal, int n, int id, Translatable** obj);
    // Number of fields of the object being read, or -1 outside an object. Bounds counts read from
    // the wire before anything is allocated.
    int fieldCount() const;
    int readContainerField(int n, int id, Translatable** obj);
    // n = -1: the object at the current position. *buf is its whole encoding, tag 9 to tag 10.
    int readOpaqueObjectField(int n, int* ignored, char** buf, size_t* len);

    // --- position level ---
    _BufferLocation* getLocation();
    int indexObjectForRead(_BufferLocation* pos, int* id);
    void freeIndexObject();
    _BufferLocation* findField(int n);
    int readContainerHeader(_BufferLocation* pos, int* id);
    int readContainerTrailer(_BufferLocation* pos);
    bool hasNext(_BufferLocation* pos);
    int skipLocObject(_BufferLocation* pos);

    void setError(int code) { _error = code; }
    int getError() const { return _error; }
    void recover() { _error = 0; }
    // Caps one item read from a source of unknown length (streams, files).
    void setMaxItemSize(size_t n) { _maxItem = n; }
    size_t maxItemSize() const { return _maxItem; }
    // What reading this message made, as the decoder counts it (each object read, each field
    // indexed, each string or byte block, with what the allocator adds), so that a value whose
    // decoded size is far above its wire size is charged for what it takes. Past the limit (0: none)
    // the read that passed it and every later one fails.
    void setDecodeLimit(long long bytes) {
        _decodeLimit = bytes;
        _decodeCap = bytes > 0 ? bytes : LLONG_MAX;
    }
    long long decodedBytes() const { return _decoded; }
    bool overDecodeLimit() const { return _decodeLimit > 0 && _decoded > _decodeLimit; }

    static void freeString(char* s);
    static void freeBytes(char* b);
    static void freeStringArray(char** a);
    static void freeOpaqueObjectBuffer(char* b);
    static char* dupOpaqueObjectBuffer(const char* buf, size_t len);

    // --- translator registry; registration happens at start-up, before other threads read ---
    static void registerObjectXlator(int id, Xlator fn);
    static Xlator findXlatorFn(int id);
    static void unregisterAll();

    static std::atomic<int> _n_messages;

    int mode;

protected:
    // The chain and helpers shared by every kind of store.
    MesgBuffer* newBuffer(size_t capacity);
    // Delivers bytes from the chain, calling fill() when it runs dry.
    int chainRead(_BufferLocation* pos, void* out, size_t n);
    // Adds bytes to the end of the chain from the source; the count, or < 1 at the end.
    virtual int fill() { return -1; }
    // The last buffer with room for reading into (a new one of chunk bytes when it has little), or
    // NULL when unread data already pins more than the item cap allows.
    MesgBuffer* readRoom(size_t chunk);
    void freeChain();
    // The sequential position, entered at the start of the data on first use.
    _BufferLocation& seq();
    // Counts matter only where consumed buffers are freed; a message held whole in memory skips them.
    void locRef(_BufferLocation& l) {
        if (_freeConsumed && l.buf) l.buf->refs++;
    }
    void locUnref(_BufferLocation& l) {
        if (_freeConsumed && l.buf) {
            l.buf->refs--;
            dropConsumed();
        }
    }

    MesgBuffer* _head;
    MesgBuffer* _tail;
    MesgBuffer* _wbuf;      // buffer that takes appended bytes directly, or NULL
    size_t _startOff;       // where the data starts in the first buffer
    bool _inMemory;         // every byte is in the chain, so lengths can be checked against it
    bool _freeConsumed;     // buffers behind every position are freed (streams, files)
    _BufferLocation _seq;
    int _error;
    size_t _maxItem;
    long long _decoded = 0;
    long long _decodeLimit = 0;
    long long _decodeCap = LLONG_MAX;  // the limit, or none
    // Counts n decoded bytes; false (the message failed) once past the limit.
    bool decoded(long long n) {
        _decoded += n;
        return _decoded <= _decodeCap || overDecoded();
    }
    bool overDecoded();
    // Room for one more entry of the field table, counted as decoded; false past the limit.
    bool fieldRoom() { return _fields.n < _fields.cap || growFields(); }
    bool growFields();

    // Appends n bytes, straight into the current buffer when they fit.
    void put(const void* p, size_t n) {
        if (_wbuf && _wbuf->capacity - _wbuf->used >= n) {
            memcpy(_wbuf->data + _wbuf->used, p, n);
            _wbuf->used += n;
        } else {
            appendBytes(p, n);
        }
    }

private:
    struct Field {
        int n;
        _BufferLocation loc;
    };
    struct Scope {
        bool object;
        int posOwner;             // container: -1 the sequential position, else the scope owning it
        _BufferLocation own;      // a container's own position, an object's body start
        size_t fieldBegin;        // object: its first entry in _fields
        size_t bodyLen;           // object: bytes from the body start through tag 10
        bool dupes;               // object: some field number occurs twice
        int id;
    };

    // Reads n bytes at pos: 0, or -1 when they are not there.
    int rd(_BufferLocation& pos, void* out, size_t n) {
        if (pos.pushed < 0 && pos.buf && pos.buf->used - pos.off >= n) {
            if (out) memcpy(out, pos.buf->data + pos.off, n);
            pos.off += n;
            return 0;
        }
        return readLocBytes(&pos, out, n) < 0 ? -1 : 0;
    }
    // The next n bytes at pos when they lie in its buffer, else NULL.
    const unsigned char* span(const _BufferLocation& pos, size_t n) const {
        if (pos.pushed < 0 && pos.buf && pos.buf->used - pos.off >= n)
            return (const unsigned char*)pos.buf->data + pos.off;
        return nullptr;
    }
    int rdByte(_BufferLocation& pos) {
        unsigned char b;
        return rd(pos, &b, 1) < 0 ? -1 : b;
    }
    int peekByte(_BufferLocation& pos);
    void giveBack(_BufferLocation& pos, int b) { pos.pushed = b; }
    long long bytesLeft(const _BufferLocation& pos) const;
    void dropConsumed();

    _BufferLocation& posOf(int owner) { return owner < 0 ? seq() : _scopes[owner]->own; }
    int currentOwner() const;
    Scope* pushScope();
    void popScope();
    Field* lookField(int n);
    int readObjectAt(_BufferLocation pos, Xlator fn, int id, Translatable** obj);

    int noItemCode() const;
    _BufferLocation* target(bool field, int n);
    int tagAt(_BufferLocation& pos, int missingCode);
    int fail(int code) {
        _error = code;
        return -1;
    }
    int wrongTag(_BufferLocation& pos, int tag) {
        giveBack(pos, tag);
        return fail(MESG_ERR_BAD_TYPE);
    }
    int body32(_BufferLocation& pos, uint32_t& v);
    int body64(_BufferLocation& pos, uint64_t& v);
    int readLenBody(_BufferLocation& pos, uint32_t len, char*& out);
    int readStringBody(_BufferLocation& pos, char*& s);
    int readStringArrayBody(_BufferLocation& pos, char**& a);
    int readBytesBody(_BufferLocation& pos, size_t& len, char*& data);
    // One item at pos, from its tag on, for the item and the field readers alike: missingCode is
    // the error when there is no tag; any tag but the kind's (or MT_NULL where it may stand) is
    // given back and fails with MESG_ERR_BAD_TYPE.
    int boolItem(_BufferLocation& pos, int missingCode, bool& v);
    int floatItem(_BufferLocation& pos, int missingCode, float& v);
    int doubleItem(_BufferLocation& pos, int missingCode, double& v);
    int stringItem(_BufferLocation& pos, int missingCode, char*& s);
    int stringArrayItem(_BufferLocation& pos, int missingCode, char**& a);
    int bytesItem(_BufferLocation& pos, int missingCode, size_t& len, char*& data);
    // A string or byte item that lies whole in the current buffer, copied out in one step.
    bool quickBlock(_BufferLocation& pos, int tag, char*& out, size_t& len);
    int indexAt(int owner, _BufferLocation* explicitPos, int* id, int expectId);
    int containerHeaderAt(_BufferLocation& pos, int id, int missingCode);
    int skipItem(_BufferLocation& pos, int depth);
    int skipBytes(_BufferLocation& pos, uint32_t n);
    void putTagged32(int tag, uint32_t v);
    void putTagged64(int tag, uint64_t v);
    void putFieldHead(int n);
    long long logical(const _BufferLocation& pos) const;

    // Scopes live in a pool of stable records so that positions handed out stay valid.
    std::vector<Scope*> _scopes;
    size_t _depth;
    int _writeDepth = 0;  // objects and containers being written, one inside the other
    // The fields of the objects being read, innermost last. Grown here rather than by a vector, so
    // that what it allocates is counted before it is (fieldRoom), and the loop every field passes
    // checks its room once.
    struct FieldTable {
        Field* v = nullptr;
        size_t n = 0;
        size_t cap = 0;
        FieldTable() = default;
        FieldTable(const FieldTable&) = delete;
        FieldTable& operator=(const FieldTable&) = delete;
        ~FieldTable() { free(v); }
        size_t size() const { return n; }
        Field& operator[](size_t i) { return v[i]; }
        // Only ever shrinks.
        void resize(size_t k) { n = k; }
    };
    FieldTable _fields;
    long _forcedField = -1;  // readObjectFieldAt: the position lookField must use
    size_t _fieldHint;  // where the last field was found: translators mostly read in order
};

#endif
