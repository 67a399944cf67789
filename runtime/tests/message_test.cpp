/*
 * Exercises the message classes from both ends: what they write is compared byte for byte or read
 * back, and bad input has to end in a given return code and error code. The Message tests work in
 * memory on whole frames, which are a record code, a four-byte length, a four-byte type and the
 * payload. The StreamMessage and FileMessage tests run over small ByteChannel classes, which stand
 * for a socket, a file, a full disk or a recorder. A channel must outlive the message built on it,
 * so each test declares the channel first.
 */
#include "runtime/message.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/codec_fixture.h"
#include "runtime/tests/log_capture.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A descriptor as a byte channel: sockets for streams, plain files for files.
class FdChannel : public ByteChannel {
public:
    // The descriptor is borrowed: there is no destructor that closes it, so the tests close it
    // themselves, and two channels may share one file descriptor in turn.
    explicit FdChannel(int fd, bool socket) : _fd(fd), _socket(socket) {}
    int read(char* buf, int len) override {
        // A signal that interrupts the call is not an error, so the read is tried again. Otherwise
        // the result passes through unchanged: a positive count that may be below len, 0 at end of
        // input, -1 on failure.
        for (;;) {
            ssize_t r = ::read(_fd, buf, (size_t)len);
            if (r < 0 && errno == EINTR) continue;
            return (int)r;
        }
    }
    // Takes all of the data or reports failure: a short write moves done forward and the loop
    // sends the rest. The result is therefore len or -1, though part of the data may already have
    // gone out before a -1.
    int write(const char* data, int len) override {
        int done = 0;
        while (done < len) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
            // that would end the test process. send works on sockets alone, so plain files go
            // through write.
            ssize_t r = _socket ? ::send(_fd, data + done, (size_t)(len - done), MSG_NOSIGNAL)
                                : ::write(_fd, data + done, (size_t)(len - done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;
            done += (int)r;
        }
        return len;
    }
    const char* channelName() const override { return "test-channel"; }
    int _fd;
    bool _socket;
};

// Counts bytes written; fails after a limit to stand for a full disk.
class SinkChannel : public ByteChannel {
public:
    explicit SinkChannel(long long limit) : _limit(limit) {}
    int read(char*, int) override { return 0; }
    int write(const char*, int len) override {
        // A write is taken whole or not at all. With a limit of 10 and 5 bytes written, 5 more are
        // accepted but 6 are refused and leave the count at 5.
        if (_written + len > _limit) return -1;
        _written += len;
        return len;
    }
    long long _limit;
    long long _written = 0;
};

// Joins the used part of each buffer in the chain, giving the frame as one run of bytes. Capacity
// beyond used is not part of the frame.
Bytes frameOf(Message& m) {
    Bytes out;
    for (MesgBuffer* b = m.frameForSend(); b; b = b->next) out.insert(out.end(), b->data, b->data + b->used);
    return out;
}

TEST(Message, EmptyMessageIsNineBytes) {
    Message m(0x123456);
    // Record code 3, a payload length of 0, then the type 0x123456 as four bytes, highest byte
    // first.
    EXPECT_EQ(frameOf(m), (Bytes{3, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56}));
}

TEST(Message, SendBuffersGrowGeometricallyToTheirCap) {
    Message m(1);
    // 2000 strings of 100 characters make at least 200000 bytes. Doubling from 256 up to 32768
    // uses up 65280 bytes, so the chain is long enough to reach the cap and stay there.
    std::string big(100, 'x');
    for (int i = 0; i < 2000; i++) m.writeString(big.c_str());
    std::vector<size_t> caps;
    for (MesgBuffer* b = m.frameForSend(); b; b = b->next) caps.push_back(b->capacity);
    ASSERT_GE(caps.size(), 4u);
    EXPECT_EQ(caps[0], 256u);
    EXPECT_EQ(caps[1], 512u);
    EXPECT_EQ(caps[2], 1024u);
    EXPECT_EQ(caps.back(), 32768u);
    // Asks for the frame a second time, so frameForSend must be repeatable. The length field
    // covers the payload and leaves out the 9 bytes of code, length and type.
    Bytes f = frameOf(m);
    uint32_t len = ((uint32_t)f[1] << 24) | (f[2] << 16) | (f[3] << 8) | f[4];
    EXPECT_EQ(len, f.size() - 9);
}

TEST(Message, FramingOneByteAtATimeLeavesTheNextRecord) {
    Message src(77);
    src.writeString("hello");
    src.writeInt32(5);
    Bytes f = frameOf(src);
    Bytes wire(f.begin() + 1, f.end());  // the connection consumes the record code
    wire.push_back(3);                   // start of the next record
    wire.push_back(0);

    Message m;
    size_t i = 0;
    int rc = 0;
    while (i < wire.size()) {
        size_t len = 1;
        rc = m.read(&wire[i], len);
        // read takes len as the bytes offered and leaves in it the bytes not consumed. A consumed
        // byte leaves 0 and moves i by one; a byte left over leaves 1 and i stays, so i ends just
        // behind the message.
        i += 1 - len;
        if (rc != 0) break;
    }
    // A result of 0 asks for more input and 1 means the message is complete. The two bytes of the
    // next record must still be waiting at that point.
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(i, wire.size() - 2);
    EXPECT_EQ(m.type, 77);
    char* s;
    ASSERT_EQ(m.readString(s), 0);
    EXPECT_STREQ(s, "hello");
    MessageBase::freeString(s);

    // All at once: the extra bytes are reported unconsumed.
    Message m2;
    size_t len = wire.size();
    EXPECT_EQ(m2.read(wire.data(), len), 1);
    EXPECT_EQ(len, 2u);
    int v;
    ASSERT_EQ(m2.readString(s), 0);
    MessageBase::freeString(s);
    ASSERT_EQ(m2.readInt32(v), 0);
    EXPECT_EQ(v, 5);
}

// Each limit is tried on both sides. As a signed number 0x80000000 is negative, so it falls under
// the same refusal as zero. Length 0x50000000 is too large while 0x4fffffff passes, and type
// 0x01000000 is refused while 0x00ffffff passes. The accepted rows return 0 because their payload
// has yet to come.
TEST(Message, OutOfRangeFramesAreRefused) {
    struct Row {
        Bytes header;  // length and type
        int rc;
        const char* logText;
    } rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, -1, "Less than or zero size message"},
        {{0x80, 0, 0, 0, 0, 0, 0, 1}, -1, "Less than or zero size message"},
        {{0x50, 0, 0, 0, 0, 0, 0, 1}, -1, "packet too large 2G"},
        {{0x4f, 0xff, 0xff, 0xff, 0, 0, 0, 1}, 0, nullptr},
        {{0, 0, 0, 1, 0x01, 0, 0, 0}, -1, "illogical message type"},
        {{0, 0, 0, 1, 0, 0xff, 0xff, 0xff}, 0, nullptr},
    };
    for (const Row& r : rows) {
        LogCapture cap;
        Message m;
        size_t len = r.header.size();
        EXPECT_EQ(m.read(r.header.data(), len), r.rc);
        if (r.logText) {
            EXPECT_TRUE(cap.contains(r.logText)) << r.logText << ": " << cap.text();
        }
    }
}

TEST(Message, AnnouncedLengthIsNotAllocatedUpFront) {
    // A peer announcing the largest payload and sending a few bytes costs a small buffer only.
    Message m;
    // The header announces 0x4fffffff payload bytes and five follow, so read returns 0 and waits
    // for the rest. The first buffer must nevertheless stay within 64 KiB.
    Bytes b = {0x4f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 6, 0, 0, 0, 1};
    size_t len = b.size();
    EXPECT_EQ(m.read(b.data(), len), 0);
    MesgBuffer* first = m.frameForSend();
    ASSERT_NE(first, nullptr);
    EXPECT_LE(first->capacity, 65536u);
}

TEST(Message, AppendProxyCopiesWhatIsLeft) {
    Message src(9);
    src.writeString("asset-id");
    src.writeInt32(4);
    src.writeString("tail");
    // A message that was written has to be switched before its items can be read. Reading the
    // first string then leaves the integer and "tail" as the part to be copied.
    src.switchToRead();
    char* s;
    ASSERT_EQ(src.readString(s), 0);
    MessageBase::freeString(s);
    Message fwd(9);
    fwd.appendProxy(&src);
    int v;
    EXPECT_EQ(src.readInt32(v), -1);  // src was moved to its end
    fwd.switchToRead();
    ASSERT_EQ(fwd.readInt32(v), 0);
    EXPECT_EQ(v, 4);
    ASSERT_EQ(fwd.readString(s), 0);
    EXPECT_STREQ(s, "tail");
    MessageBase::freeString(s);
}

TEST(StreamMessage, ItemsCrossASocket) {
    registerTestXlators();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FdChannel wc(sv[0], true), rc(sv[1], true);
    const int kCount = 2000;
    // The writer needs its own thread: 2000 objects with 1000-character names are about 2 MB, more
    // than a socket pair usually holds, so a single thread would block in send with nobody
    // reading.
    std::thread writer([&] {
        StreamMessage w(&wc, 1);
        std::string blob(1000, 'b');
        for (int i = 0; i < kCount; i++) {
            Point p;
            p.x = i;
            p.name = blob;
            w.writeObject(POINT_ID, &p);
        }
        w.writeCmd(1);
        EXPECT_EQ(w.getError(), 0);
        ::shutdown(sv[0], SHUT_WR);
    });
    // From here to the join a failed check must not return from the test, since destroying a
    // thread that is still joinable ends the process. Hence the break and the EXPECT forms.
    StreamMessage r(&rc, 2);
    int ok = 0;
    for (int i = 0; i < kCount; i++) {
        Translatable* t = nullptr;
        if (r.readObject(POINT_ID, &t) != 0) break;
        if (static_cast<Point*>(t)->x == i) ok++;
        delete t;
    }
    int cmd = 0;
    EXPECT_EQ(r.readCmd(cmd), 0);
    EXPECT_EQ(cmd, 1);
    EXPECT_EQ(ok, kCount);
    // The writer shut down its sending side after the command, so looking for a further command
    // meets the end of the stream.
    EXPECT_EQ(r.skipToCmd(), -1);
    EXPECT_EQ(r.getError(), MESG_ERR_EOF);
    writer.join();
    close(sv[0]);
    close(sv[1]);
}

TEST(StreamMessage, BufferedInputIsWhatWasTakenInAndNotYetRead) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FdChannel wc(sv[0], true), rc(sv[1], true);
    StreamMessage w(&wc, 1);
    // With a write buffer the three integers stay in the writer until the flush, so they are all
    // in the socket before the reader's first read.
    w.setWriteBuffer(1024);
    for (int i = 0; i < 3; i++) w.writeInt32(i);
    ASSERT_EQ(w.flush(), 0);
    StreamMessage r(&rc, 2);
    // Nothing is taken in before the first read; one read takes in the whole flush.
    EXPECT_FALSE(r.hasBufferedInput());
    int v = -1;
    ASSERT_EQ(r.readInt32(v), 0);
    EXPECT_TRUE(r.hasBufferedInput());
    ASSERT_EQ(r.readInt32(v), 0);
    EXPECT_TRUE(r.hasBufferedInput());
    ASSERT_EQ(r.readInt32(v), 0);
    EXPECT_EQ(v, 2);
    // The third integer used up what was taken in. The next one arrives by a flush of its own and
    // must again leave nothing behind.
    EXPECT_FALSE(r.hasBufferedInput());
    w.writeInt32(9);
    ASSERT_EQ(w.flush(), 0);
    ASSERT_EQ(r.readInt32(v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_FALSE(r.hasBufferedInput());
    close(sv[0]);
    close(sv[1]);
}

TEST(StreamMessage, OversizedItemIsRefusedBeforeAllocation) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FdChannel rc(sv[1], true);
    // A string item: tag 6, then a four-byte length, here 0x7f000000 or about 2 GB, against a cap
    // of 1 MiB. The pointer must stay null, which shows that no string was handed out.
    unsigned char b[] = {6, 0x7f, 0, 0, 0, 'a', 'b'};
    ASSERT_EQ(write(sv[0], b, sizeof b), (ssize_t)sizeof b);
    close(sv[0]);
    StreamMessage r(&rc, 2);
    r.setMaxItemSize(1 << 20);
    char* s = nullptr;
    EXPECT_EQ(r.readString(s), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(r.getError(), MESG_ERR_INCOMPLETE);

    // Within the cap, a string whose bytes stop early is handed out partly and refused.
    int sv2[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
    FdChannel rc2(sv2[1], true);
    // The announced length is 0x1000, which is 4096 bytes, but two follow before the end of input.
    // The call returns 1 and still hands over a string, so the caller has to free it on this
    // failure too.
    unsigned char c[] = {6, 0, 0x10, 0, 0, 'a', 'b'};
    ASSERT_EQ(write(sv2[0], c, sizeof c), (ssize_t)sizeof c);
    close(sv2[0]);
    StreamMessage r2(&rc2, 2);
    EXPECT_EQ(r2.readString(s), 1);
    EXPECT_EQ(r2.getError(), MESG_ERR_INCOMPLETE);
    MessageBase::freeString(s);
    close(sv[1]);
    close(sv2[1]);
}

TEST(StreamMessage, FailedWriteSetsTheErrorCode) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Closing the reading end first makes the very first send fail, and without a write buffer the
    // error is already set when writeString returns.
    close(sv[1]);
    FdChannel wc(sv[0], true);
    StreamMessage w(&wc, 1);
    w.writeString("nobody listens");
    EXPECT_EQ(w.getError(), MESG_ERR_WRITE);
    close(sv[0]);
}

TEST(StreamMessage, FlowLimitSpacesWritesBySlices) {
    SinkChannel sink(1 << 30);
    StreamMessage w(&sink, 1);
    w.setFlowLimit(80);  // 1000 bytes per 100 ms slice, 999 of them used
    std::string data(3500, 'x');
    auto start = std::chrono::steady_clock::now();
    w.appendBytes(data.data(), data.size());
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(sink._written, 3500);
    // 3500 bytes need four slices: three of 999 make 2997, and 503 remain. That means three waits,
    // or about 300 ms; the lower bound leaves room for a start in the middle of a slice, the upper
    // one for a busy machine.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);

    // A limit of 0 turns the spacing off, so the same data must pass without waiting for slices.
    w.setFlowLimit(0);
    start = std::chrono::steady_clock::now();
    w.appendBytes(data.data(), data.size());
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 200);
}

// Counts channel writes and keeps every byte, in order.
class RecordingChannel : public ByteChannel {
public:
    int read(char*, int) override { return 0; }
    int write(const char* p, int len) override {
        // A refused write is neither counted nor recorded, so _bytes holds exactly what was
        // accepted.
        if (_failing) return -1;
        _writes++;
        _bytes.append(p, (size_t)len);
        return len;
    }
    int _writes = 0;
    bool _failing = false;
    std::string _bytes;
};

TEST(StreamMessage, WriteBufferHoldsSmallItemsUntilFlushAndKeepsTheirOrder) {
    // The unbuffered message is the reference: both get the same items, and buffering may change
    // the number of channel writes but not the bytes or their order.
    RecordingChannel plain, buffered;
    StreamMessage a(&plain, 1), b(&buffered, 1);
    b.setWriteBuffer(64);
    std::string big(200, 'B');
    for (StreamMessage* m : {&a, &b}) {
        m->writeInt32(7);
        m->writeString("small");
        m->writeInt64(1LL << 40);
    }
    EXPECT_GE(plain._writes, 3);
    EXPECT_EQ(buffered._writes, 0);  // nothing leaves before the flush
    EXPECT_EQ(b.flush(), 0);
    EXPECT_EQ(buffered._writes, 1);
    EXPECT_EQ(buffered._bytes, plain._bytes);

    // Items larger than the buffer, and items that straddle its end, arrive whole and in order.
    for (StreamMessage* m : {&a, &b}) {
        m->writeString("head");
        // 200 bytes cannot fit in the 64-byte buffer, and "head" is still held at that moment, so
        // it has to leave before them. The 40 integers then fill the buffer several times over.
        m->writeBytes(big.size(), big.data());
        for (int i = 0; i < 40; i++) m->writeInt32(i);
    }
    EXPECT_EQ(b.flush(), 0);
    EXPECT_EQ(buffered._bytes, plain._bytes);
    EXPECT_EQ(b.flush(), 0);  // an empty flush writes nothing
    int writes = buffered._writes;
    EXPECT_EQ(b.flush(), 0);
    EXPECT_EQ(buffered._writes, writes);

    // Turning the buffer off sends what it holds.
    b.writeInt32(99);
    a.writeInt32(99);
    b.setWriteBuffer(0);
    EXPECT_EQ(buffered._bytes, plain._bytes);
}

TEST(StreamMessage, FlushReportsAFailedWrite) {
    RecordingChannel c;
    StreamMessage w(&c, 1);
    w.setWriteBuffer(1024);
    w.writeString("held");
    EXPECT_EQ(w.getError(), 0);
    // The channel starts to fail after the string was accepted into the buffer, so the error can
    // first show at the flush, which both returns it and keeps it for getError.
    c._failing = true;
    EXPECT_EQ(w.flush(), MESG_ERR_WRITE);
    EXPECT_EQ(w.getError(), MESG_ERR_WRITE);
}

TEST(FileMessage, RoundTripThroughATemporaryFile) {
    registerTestXlators();
    char path[] = "/tmp/qib-filemsg.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        FdChannel wc(fd, false);
        FileMessage w(&wc, 1);
        for (int i = 0; i < 500; i++) {
            Point p;
            p.x = i;
            p.name = std::string(100, 'f');
            w.writeObject(POINT_ID, &p);
        }
        EXPECT_EQ(w.getError(), 0);
    }
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    FdChannel rc(fd, false);
    FileMessage r(&rc, 2);
    int n = 0;
    // hasNext must turn false exactly at the end of the file; the count and the x values show that
    // no object was lost, repeated or moved.
    while (r.hasNext()) {
        Translatable* t = nullptr;
        ASSERT_EQ(r.readObject(POINT_ID, &t), 0);
        EXPECT_EQ(static_cast<Point*>(t)->x, n);
        delete t;
        n++;
    }
    EXPECT_EQ(n, 500);
    close(fd);
    unlink(path);
}

TEST(FileMessage, ShortWriteSetsTheErrorCode) {
    // The integer fits within 10 bytes. The string has 12 characters, so it cannot, whatever its
    // header takes.
    SinkChannel full(10);
    FileMessage w(&full, 1);
    w.writeInt32(1);
    EXPECT_EQ(w.getError(), 0);
    w.writeString("does not fit");
    EXPECT_EQ(w.getError(), MESG_ERR_WRITE);
}

}  // namespace
