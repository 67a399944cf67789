// Remote input and output streams fed and drained by fakes: the feed, the waits and their texts,
// conversion to UTF-8, deletion under a blocked reader, and outputs over dead writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "directory/io.h"
#include "filetransfer/filecopy.h"
#include "runtime/sem.h"

namespace {

// Shortens the waits of read() for one test.
class ShortWaits {
public:
    // The waits are static members shared by all Inputs, so the object puts the old values back
    // when it goes out of scope, also after a failed ASSERT.
    ShortWaits(int sizeMs, int dataMs) : _s(Input::_sizeWaitMs), _d(Input::_dataWaitMs) {
        Input::_sizeWaitMs = sizeMs;
        Input::_dataWaitMs = dataMs;
    }
    ~ShortWaits() {
        Input::_sizeWaitMs = _s;
        Input::_dataWaitMs = _d;
    }

private:
    int _s, _d;
};

void feed(Input* in, const std::string& s, long long total) {
    // total is the size of the whole file and goes with each piece, while the last argument is the
    // length of this piece: "hello " and "world" are both sent with 11.
    in->appendData((unsigned char*)s.data(), total, (int)s.size());
}

std::string readAll(Input* in, int chunk = 7) {
    std::string out;
    unsigned char buf[64];
    // The limit on rounds keeps a stream that goes on returning 0 from hanging the test. End (-1)
    // and failure (-2) both stop the loop, so a caller cannot tell them apart by the text alone.
    // chunk must not exceed the 64 bytes of buf.
    for (int guard = 0; guard < 10000; guard++) {
        int n = in->read(buf, chunk);
        if (n < 0) break;
        out.append((char*)buf, n);
    }
    return out;
}

TEST(InputFeed, EmptyFileEndsAtOnce) {
    Input in(-1, nullptr, nullptr);
    in.appendData(nullptr, 0, 0);
    unsigned char buf[8];
    EXPECT_EQ(-1, in.read(buf, sizeof buf));
    EXPECT_EQ(0, in.size());
}

TEST(InputFeed, LargeBufferTakesWholeFileThenEnd) {
    Input in(-1, nullptr, nullptr);
    feed(&in, "hello ", 11);
    feed(&in, "world", 11);
    unsigned char buf[64];
    ASSERT_EQ(11, in.read(buf, sizeof buf));
    EXPECT_EQ("hello world", std::string((char*)buf, 11));
    EXPECT_EQ(-1, in.read(buf, sizeof buf));
}

TEST(InputFeed, PartialArrivalReturnsWhatIsThere) {
    ShortWaits w(2000, 2000);
    Input in(-1, nullptr, nullptr);
    feed(&in, "abc", 10);
    unsigned char buf[64];
    long long t0 = qib_monotonic_ms();
    ASSERT_EQ(3, in.read(buf, sizeof buf));
    // The wait for data is 2000 ms, so less than 1000 shows that read() handed out the 3 bytes at
    // hand and did not wait for the other 7.
    EXPECT_LT(qib_monotonic_ms() - t0, 1000);
    EXPECT_EQ(0, in.available());
    std::thread t([&] {
        usleep(100 * 1000);
        feed(&in, "defghij", 10);
    });
    std::string rest = readAll(&in, 64);
    t.join();
    EXPECT_EQ("defghij", rest);
}

TEST(InputFeed, SmallReadsWalkTheFile) {
    Input in(-1, nullptr, nullptr);
    std::string text;
    for (int i = 0; i < 500; i++) text += (char)('a' + i % 26);
    // The pieces meet at 200, which is no multiple of 7: after 28 reads 196 bytes are gone, and
    // the text has to run on over the seam without loss.
    feed(&in, text.substr(0, 200), (long long)text.size());
    feed(&in, text.substr(200), (long long)text.size());
    EXPECT_EQ(text, readAll(&in, 7));
}

TEST(InputFeed, SeekClampsToWhatIsHeld) {
    Input in(-1, nullptr, nullptr);
    feed(&in, "0123456789", 20);
    EXPECT_EQ(4, in.seek(4));
    unsigned char buf[3];
    ASSERT_EQ(3, in.read(buf, 3));
    EXPECT_EQ("456", std::string((char*)buf, 3));
    // The limit is the 10 bytes that have arrived, not the announced 20. A negative position
    // becomes 0, which makes all 10 available again.
    EXPECT_EQ(10, in.seek(500));
    EXPECT_EQ(0, in.seek(-3));
    EXPECT_EQ(10, in.available());
}

TEST(InputWaits, TimeOutsCarryTheirTexts) {
    struct Case {
        const char* what;
        bool announce;  // the sender announced a size and a first piece
        const char* text;
    } cases[] = {
        {"no size", false, "Unable to read. Network timeout (1)"},
        {"no further data", true, "Unable to read. Network timeout (2)"},
    };
    ShortWaits w(300, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in(-1, nullptr, nullptr);
        unsigned char buf[16];
        if (c.announce) {
            feed(&in, "xy", 100);
            ASSERT_EQ(2, in.read(buf, sizeof buf));
        }
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(-2, in.read(buf, sizeof buf));
        EXPECT_GE(qib_monotonic_ms() - t0, 250);
        ASSERT_NE(nullptr, in.errorText);
        EXPECT_STREQ(c.text, in.errorText);
        EXPECT_NE(0, in.errorCode);
    }
}

TEST(InputWaits, FeederErrorWakesTheReader) {
    ShortWaits w(5000, 5000);
    for (bool withSize : {false, true}) {
        SCOPED_TRACE(withSize ? "while waiting for data" : "while waiting for the size");
        Input in(-1, nullptr, nullptr);
        if (withSize) {
            feed(&in, "ab", 9);
            unsigned char b[2];
            ASSERT_EQ(2, in.read(b, 2));
        }
        std::thread t([&] {
            usleep(100 * 1000);
            in.handleError(11, "Unable to connect: Connection refused by server");
        });
        unsigned char buf[16];
        long long t0 = qib_monotonic_ms();
        EXPECT_EQ(-2, in.read(buf, sizeof buf));
        // The error comes after about 100 ms and the wait lasts 5000, so a return before 3000
        // shows that handleError woke the reader and not the timeout.
        EXPECT_LT(qib_monotonic_ms() - t0, 3000);
        t.join();
        EXPECT_EQ(11, in.errorCode);
        EXPECT_STREQ("Unable to connect: Connection refused by server", in.errorText);
        EXPECT_EQ(-2, in.read(buf, sizeof buf));
    }
}

TEST(InputDelete, DeletingWakesABlockedReader) {
    ShortWaits w(30000, 30000);
    for (bool withSize : {false, true}) {
        SCOPED_TRACE(withSize ? "blocked on data" : "blocked on the size");
        Input* in = new Input(-1, nullptr, nullptr);
        // An empty piece still announces the size of 5, which takes the reader past the first wait
        // and into the one for data.
        if (withSize) feed(in, "", 5);
        std::atomic<int> result(99);
        std::atomic<bool> entered(false);
        std::thread t([&] {
            unsigned char buf[16];
            entered = true;
            result = in->read(buf, sizeof buf);
        });
        while (!entered) usleep(1000);
        // entered is set just before read(), so this pause gives the thread time to block inside
        // it.
        usleep(100 * 1000);
        std::string path = in->tempPath;
        long long t0 = qib_monotonic_ms();
        delete in;
        EXPECT_LT(qib_monotonic_ms() - t0, 5000);
        t.join();
        EXPECT_LE(result.load(), 0);
        EXPECT_NE(0, access(path.c_str(), F_OK)) << "temporary file left behind";
    }
}

TEST(InputDelete, CleanupFunctionSeesTheStream) {
    static Input* seen;
    seen = nullptr;
    Input* in = new Input(-1, [](Input* i) { seen = i; }, nullptr);
    delete in;
    EXPECT_EQ(in, seen);
}

TEST(InputEncoding, NamedAndDetectedEncodingsBecomeUtf8) {
    // "Grüße aus Köln, schöne Grüße" in ISO-8859-1, long enough for the detector.
    std::string latin1;
    // The literal is split before the letter e, which would otherwise be read as part of the hex
    // escape.
    for (int i = 0; i < 20; i++) latin1 += "Gr\xfc\xdf" "e aus K\xf6ln, sch\xf6ne Gr\xfc\xdf" "e und viele W\xfcnsche. ";
    std::string utf8;
    for (int i = 0; i < 20; i++)
        utf8 += "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e und viele W\xc3\xbcnsche. ";
    for (const char* enc : {"ISO-8859-1", "*"}) {
        SCOPED_TRACE(enc);
        Input in(-1, nullptr, enc);
        long long total = (long long)latin1.size();
        size_t half = latin1.size() / 2;
        feed(&in, latin1.substr(0, half), total);
        feed(&in, latin1.substr(half), total);
        // size() must tell the converted length, not the announced one. Each repeat holds 7
        // characters that grow from one byte to two, so the 20 repeats make the result 140 bytes
        // longer than total.
        EXPECT_EQ((long long)utf8.size(), in.size());
        EXPECT_EQ((long long)utf8.size(), in.available());
        EXPECT_EQ(utf8, readAll(&in, 13));
    }
}

TEST(InputEncoding, SplitMultiByteSequenceIsKept) {
    Input in(-1, nullptr, "UTF-16BE");
    std::string be("\x00h\x00\xe9\x00l", 6);
    // The third byte is the first half of the second character. It has to be kept until the next
    // piece brings the other half, or that character and those after it come out wrong.
    feed(&in, be.substr(0, 3), 6);
    feed(&in, be.substr(3), 6);
    EXPECT_EQ("h\xc3\xa9l", readAll(&in));
}

TEST(InputEncoding, UnknownEncodingFailsTheStream) {
    Input in(-1, nullptr, "no-such-charset-xyz");
    unsigned char buf[4];
    EXPECT_EQ(-2, in.read(buf, sizeof buf));
    EXPECT_EQ(28, in.errorCode);
    ASSERT_NE(nullptr, in.errorText);
    EXPECT_NE(nullptr, strstr(in.errorText, "no-such-charset-xyz"));
}

TEST(InputDescriptor, WrapsAFileAndFollowsItsGrowth) {
    char path[32];
    int fd = s_mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "first", 5));
    Input in(fd, nullptr);
    EXPECT_EQ(5, in.size());
    EXPECT_EQ("first", readAll(&in));
    // pwrite leaves the descriptor's file position alone. The stream had reported its end at 5
    // bytes, and a later read must still find the 6 new ones, so that end is not final.
    ASSERT_EQ(6, pwrite(fd, " later", 6, 5));
    EXPECT_EQ(" later", readAll(&in));
    EXPECT_EQ(11, in.size());
    unlink(path);
}

TEST(InputDescriptor, BadDescriptorFailsWithItsText) {
    // With two arguments the descriptor is the source itself, so -1 is an error. The streams fed
    // by appendData pass -1 as well, but with a third argument.
    Input in(-1, nullptr);
    unsigned char buf[4];
    EXPECT_EQ(-2, in.read(buf, sizeof buf));
    EXPECT_EQ(28, in.errorCode);
    EXPECT_EQ(0, strncmp(in.errorText, "Unable to stat input file: ", 27));
}

// A writer that behaves as the file-transfer writer does towards its output.
class FakeWriter : public RemoteWriter {
public:
    FakeWriter(int startCode, int closeCode) : _start(startCode), _close(closeCode) {}
    void setOutput(Output* o) override { _out = o; }
    int start() override {
        // The error goes to the output before start() returns, so setOutput has to be called
        // before start().
        if (_start == 11) _out->setError(11, "Unable to connect: Connection refused by server");
        return _start;
    }
    int write(long long offset, unsigned char* data, int len) override {
        if (_dead) {
            _out->setError(14, "I/O Error writing bytes");
            return -1;
        }
        // Refuses data that does not follow directly on what is written, so the Output must
        // advance its offset by exactly the length accepted: 3 after "abc", 5 after "de".
        if (offset != (long long)written.size()) return -1;
        written.append((char*)data, len);
        return len;
    }
    int close() override {
        closes++;
        if (_close != 0) _out->setError(14, "I/O Error writing bytes");
        return _close;
    }
    std::string written;
    int closes = 0;
    bool _dead = false;

private:
    int _start, _close;
    Output* _out = nullptr;
};

TEST(OutputStream, WritesAdvanceTheOffsetAndCloseOnce) {
    FakeWriter* w = new FakeWriter(0, 0);
    Output o(w, 0644);
    w->setOutput(&o);
    ASSERT_EQ(0, w->start());
    EXPECT_EQ(3, o.write((unsigned char*)"abc", 3));
    EXPECT_EQ(2, o.write((unsigned char*)"de", 2));
    EXPECT_EQ(5, o.offset);
    EXPECT_EQ("abcde", w->written);
    EXPECT_EQ(0, o.close());
    EXPECT_EQ(0, o.close());
    EXPECT_EQ(-1, o.write((unsigned char*)"x", 1));
    EXPECT_NE(0, o.errorCode);
}

TEST(OutputStream, DeadStreamsReportTheirErrors) {
    {
        SCOPED_TRACE("refused connection");
        FakeWriter* w = new FakeWriter(11, -1);
        Output o(w, 0644);
        w->setOutput(&o);
        EXPECT_EQ(11, w->start());
        // The writer itself would take these bytes, since it is not dead and the offset is 0. So
        // Output must refuse them because of the error set by start().
        EXPECT_EQ(-1, o.write((unsigned char*)"abc", 3));
        EXPECT_EQ(11, o.errorCode);
        EXPECT_STREQ("Unable to connect: Connection refused by server", o.errorText);
        EXPECT_TRUE(w->written.empty());
    }
    {
        SCOPED_TRACE("failed close");
        FakeWriter* w = new FakeWriter(0, -1);
        Output o(w, 0644);
        w->setOutput(&o);
        ASSERT_EQ(0, w->start());
        EXPECT_EQ(-1, o.close());
        EXPECT_EQ(14, o.errorCode);
        EXPECT_STREQ("I/O Error writing bytes", o.errorText);
    }
    {
        SCOPED_TRACE("link died while writing");
        FakeWriter* w = new FakeWriter(0, 0);
        Output o(w, 0644);
        w->setOutput(&o);
        ASSERT_EQ(0, w->start());
        w->_dead = true;
        EXPECT_EQ(-1, o.write((unsigned char*)"abc", 3));
        EXPECT_EQ(14, o.errorCode);
        // The writer works again and would accept offset 0, so the -1 below has to come from the
        // error kept in Output.
        w->_dead = false;
        EXPECT_EQ(-1, o.write((unsigned char*)"abc", 3)) << "a failed stream must stay failed";
    }
    {
        SCOPED_TRACE("no writer at all");
        Output o(nullptr, 0644);
        EXPECT_EQ(-1, o.write((unsigned char*)"abc", 3));
        EXPECT_NE(0, o.errorCode);
        // With no writer there is nothing to close, so close() gives 0 even after a failed write.
        EXPECT_EQ(0, o.close());
    }
}

}  // namespace
