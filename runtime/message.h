// The three byte stores of the codec: in-memory framed messages, streams and files.
#ifndef QIB_RUNTIME_MESSAGE_H
#define QIB_RUNTIME_MESSAGE_H

#include "runtime/mesg.h"

// A blocking byte source and sink: what StreamMessage and FileMessage speak through. The TLS stream
// (StreamConnection) and open files (QfsFile) implement it.
// Each method is called only by the thread that owns the message using the channel.
class ByteChannel {
public:
    virtual ~ByteChannel() {}
    // Reads up to len bytes, blocking until at least one is there. Returns the count (1..len),
    // 0 at the end of the data, or a negative code on failure (also when not connected).
    virtual int read(char* buf, int len) = 0;
    // Writes all len bytes, repeating partial writes. Returns len, or a negative code on failure.
    virtual int write(const char* data, int len) = 0;
    // A name for log lines; never NULL.
    virtual const char* channelName() const { return ""; }
};

// A framed record: code 3, 32-bit payload length, 32-bit type, then tagged items.
class Message : public MessageBase {
public:
    // Empty, for receiving with read().
    Message();
    // For sending; the first buffer starts with the 9-byte header.
    explicit Message(int type);
    // For reading a copy of bytes that carry no header.
    Message(const char* data, size_t len);
    ~Message() override;

    void appendBytes(const void* data, size_t n) override;
    int readLocBytes(_BufferLocation* pos, void* out, size_t n) override { return chainRead(pos, out, n); }
    void returnByte(unsigned char b) override { _seq.pushed = b; }

    // Feeds received bytes that follow the record code. On return len is the count not consumed
    // (they belong to the next record). 1: complete; 0: more needed; -1: refused; kOverLimit: the
    // announced length passes the receiver's limit (not logged: the receiver says who sent it).
    int read(const unsigned char* data, size_t& len);
    enum { kOverLimit = -2 };
    // Before read(): the largest payload this receiver takes, below kMaxPayload.
    void limitPayload(uint32_t max) { _maxPayload = max; }
    uint32_t payloadLimit() const { return _maxPayload; }
    // The payload length the peer announced, -1 before it arrived.
    long long announced() const { return _expected; }
    // Receiving without a copy, once read() has taken the length and type: room for the next payload
    // bytes (never beyond the payload), at most max of them, its size in *n. NULL while the header is
    // incomplete, when the payload is complete, or when no buffer can be had (read() then says why).
    char* payloadRoom(size_t max, size_t* n);
    // Counts n bytes placed into the room as received. 1: the payload is complete; 0: more needed.
    int payloadAdded(size_t n);
    // Appends every byte of from behind its read position and moves that position to the end.
    void appendProxy(Message* from);
    void grow(size_t n);
    // Reads a message built for sending from its first payload byte.
    void switchToRead();
    // Reads a received message again from its first payload byte.
    void rewind();
    // Bytes allocated for the message's buffers.
    size_t bufferBytes() const {
        size_t n = 0;
        for (const MesgBuffer* b = _head; b; b = b->next) n += b->capacity;
        return n;
    }
    // Fills the length field and returns the first buffer; the chain is the whole record.
    MesgBuffer* frameForSend();
    // Bytes of the record (header included) as frameForSend leaves them.
    size_t frameSize() const { return _tail ? _tail->base + _tail->used : 0; }

    // Largest payload length and type a peer may announce.
    static const uint32_t kMaxPayload = 0x4fffffff;
    static const uint32_t kMaxType = 0xffffff;

    int type;

private:
    size_t receiveCapacity(size_t take, size_t missing) const;

    unsigned char _lenBytes[4];
    int _lenCount;
    unsigned char _typeBytes[4];
    int _typeCount;
    long long _expected;
    size_t _received;
    uint32_t _maxPayload = kMaxPayload;
};

// Items written straight to a stream and read from it lazily, with an optional bandwidth limit.
class StreamMessage : public MessageBase {
public:
    StreamMessage(ByteChannel* c, int mode);
    ~StreamMessage() override;

    void appendBytes(const void* data, size_t n) override;
    int readLocBytes(_BufferLocation* pos, void* out, size_t n) override { return chainRead(pos, out, n); }
    void returnByte(unsigned char b) override { _seq.pushed = b; }

    // Collects written bytes in a buffer of size bytes (0 turns it off, after sending what it
    // holds) so that a reply of many small items leaves in few channel writes. Bytes reach the
    // channel when the buffer is full or on flush(); the owner flushes at the end of every reply
    // or the peer may wait for bytes still held here. Called by the writing thread.
    void setWriteBuffer(size_t size);
    // Sends the buffered bytes. 0, or the write error code (also kept by getError()).
    int flush();

    // rate in kilobits per second; negative counts as 8, 0 turns the limit off.
    void setFlowLimit(double rate);
    // Waits, when the budget of the current slice is spent, for the next one.
    void recomputeSlice();

protected:
    int fill() override;

private:
    // The channel write under the flow limit.
    void send(const char* p, size_t n);

    ByteChannel* _c;
    char* _wbuf;
    size_t _wcap;
    size_t _wused;
    double _budget;
    long long _left;
    long long _currentSlice;
    long long _sliceLen;
    long long _origin;
};

// Items written to and read from a file.
class FileMessage : public MessageBase {
public:
    FileMessage(ByteChannel* f, int mode);
    ~FileMessage() override;

    void appendBytes(const void* data, size_t n) override;
    int readLocBytes(_BufferLocation* pos, void* out, size_t n) override { return chainRead(pos, out, n); }
    void returnByte(unsigned char b) override { _seq.pushed = b; }

protected:
    int fill() override;

private:
    ByteChannel* _f;
};

#endif
