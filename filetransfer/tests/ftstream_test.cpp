// Remote file get and put: the exact bytes the client writes, what reaches the Input and the Output,
// and the directory's streams reaching the file-transfer port the peer advertises.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/io.h"
#include "directory/principal.h"
#include "directory/tests/netclient_fixture.h"
#include "filetransfer/filecopy.h"
#include "filetransfer/ft.h"
// Both fixtures bring a waitFor of their own; the file-transfer one is renamed here.
#define waitFor ftWaitFor
#include "filetransfer/tests/ftclient_fixture.h"
#undef waitFor
#include "tests/support/waits.h"

namespace {

// Stands in for the Input side of a copy and keeps what it is handed. Both callbacks store their
// values under mu and then notify, so a test thread can sleep in waitFor until the state it wants
// has arrived.
class RecordingFeeder : public InputFeeder {
public:
    // Blocks are appended in order of arrival, while expected holds just the total given with the
    // latest block.
    void appendData(unsigned char* d, long long total, int n) override {
        std::lock_guard<std::mutex> g(mu);
        data.append((const char*)d, (size_t)n);
        expected = total;
        cv.notify_all();
    }
    void handleError(int c, const char* t) override {
        std::lock_guard<std::mutex> g(mu);
        code = c;
        text = t ? t : "";
        cv.notify_all();
    }
    // The predicate runs with mu held, so it may read the fields directly but must not lock mu
    // itself, as the mutex isn't recursive. The result is the predicate's last value: false means
    // the time ran out.
    bool waitFor(const std::function<bool()>& pred, int ms) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(testwait::ms(ms)), pred);
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string data, text;
    long long expected = -1;
    // Zero means no error has come in yet; the tests wait for this to change.
    int code = 0;
};

// Repeatable test data: the same seed gives the same bytes, since unsigned overflow simply wraps.
// Each byte is bits 16 to 23 of the new seed. Seed 7 becomes 3429651764, which shifted right by 16
// is 52332, so the first byte is 108.
std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Created on first use and never deleted, so the pointer the tests pass on stays valid for as long
// as any copy may use it.
Principal& alice() {
    static Principal* p = new Principal("alice", "east", "sig", 1);
    return *p;
}

class FtStreams : public ::testing::Test {
protected:
    void SetUp() override { Directory::init(); }
};

TEST_F(FtStreams, GetFailureFromTheServerIsErrorFourteenWithItsText) {
    FakeFtServer srv;
    std::string domain, name, path;
    ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
        if (!readOpening1(c, &domain, &name)) return;
        std::vector<Item> v = c.items(2);
        if (v.size() == 2) path = v[1].s;
        // The failure takes the place of any file data, and its text must reach handleError
        // unchanged.
        c.send(i32(FT_FAIL) + str("Unable to authenticate principal"));
        c.rest(2000);
    }));
    RecordingFeeder feeder;
    std::string port = std::to_string(srv.port);
    FileCopy* fc = FileCopy::create("127.0.0.1", port.c_str(), "x:/file:name=\"a\"", &alice(), nullptr, nullptr,
                                    &feeder);
    ASSERT_NE(nullptr, fc);
    fc->start();
    EXPECT_TRUE(feeder.waitFor([&] { return feeder.code != 0; }, 20000));
    EXPECT_EQ(14, feeder.code);
    EXPECT_EQ("Unable to authenticate principal", feeder.text);
    delete fc;
    srv.stop();
    // The handler fills domain, name and path, so they are compared after the server has been
    // stopped.
    EXPECT_EQ("east", domain) << "the domain comes first";
    EXPECT_EQ("alice", name);
    EXPECT_EQ("x:/file:name=\"a\"", path);
}

TEST_F(FtStreams, CancellingTwiceWritesTheStopWordOnce) {
    FakeFtServer srv;
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    Bytes after;
    ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
        std::string d, n;
        // Returning here leaves asked false, so a malformed request shows up as the timed-out wait
        // in the test body.
        if (!readOpening1(c, &d, &n) || c.items(2).size() != 2) return;
        {
            std::lock_guard<std::mutex> g(mu);
            asked = true;
        }
        cv.notify_all();
        // Exactly what the client writes from now on, up to the point where it is told the end.
        after = c.read(5);
        // Keeps listening before the acknowledgement goes out. A second stop word would be added
        // to the first five bytes, making ten, and the final comparison would fail.
        Bytes more = c.rest(500);
        after = after + more;
        c.send(i32(FT_QUIT_ACK));
    }));
    RecordingFeeder feeder;
    std::string port = std::to_string(srv.port);
    FileCopy* fc = FileCopy::create("127.0.0.1", port.c_str(), "p", &alice(), nullptr, nullptr, &feeder);
    fc->start();
    {
        std::unique_lock<std::mutex> l(mu);
        // The predicate covers the case where the handler sets asked before this wait begins; the
        // notification alone would then be lost.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return asked; }));
    }
    // The copy holds its connection once the request is out; a moment later it is surely set.
    usleep(200000);
    fc->cancel();
    fc->cancel();
    srv.stop();
    delete fc;
    EXPECT_EQ(Bytes({0x02, 0x00, 0x00, 0x00, 0x00}), after);
}

TEST_F(FtStreams, RefusedConnectIsErrorElevenForGetAndPut) {
    // A port nobody listens on.
    std::string port = freePort();
    RecordingFeeder feeder;
    FileCopy* fc = FileCopy::create("127.0.0.1", port.c_str(), "p", &alice(), nullptr, nullptr, &feeder);
    fc->start();
    // A get reports the refused connection through its feeder, so the test has to wait for it; the
    // put below returns the code straight from start().
    EXPECT_TRUE(feeder.waitFor([&] { return feeder.code != 0; }, 20000));
    EXPECT_EQ(11, feeder.code);
    // The system's cause, once.
    EXPECT_EQ("Unable to connect: Connection refused", feeder.text);
    delete fc;

    RemoteWriter* w = RemoteWriter::create("127.0.0.1", port.c_str(), "p", &alice(), nullptr, nullptr, 0);
    EXPECT_EQ(11, w->start()) << "before an output is attached the error waits";
    Output o(w, 0);
    // Attaching the output delivers the stored error, which is why code and text can be checked at
    // once without waiting.
    w->setOutput(&o);
    EXPECT_EQ(11, o.errorCode);
    ASSERT_NE(nullptr, o.errorText);
    EXPECT_STREQ("Unable to connect: Connection refused", o.errorText);
}

// The directory's streams, resolved through the network provider of the peer, which advertises the
// fake server's port as "ftPort".
class FtDirectoryStreams : public NetClientTest {
protected:
    // The peer advertises the port; the provider takes it as its domain attributes.
    NetClientSPI* connectWithFtPort(int p) {
        // The peer must accept the port before the provider connects. If either step fails the
        // result is null, which the tests assert on before they open a stream.
        if (peer.cmd("attrs ftPort=" + std::to_string(p)) != "OK" || !connectProvider()) return nullptr;
        Attributes* attrs = new Attributes();
        attrs->setAttribute("ftPort", std::to_string(p).c_str());
        spi->setDomainAttributes(attrs);
        return spi;
    }
};

TEST_F(FtDirectoryStreams, OpenForReadReadsTheFileByteForByte) {
    const std::string content = randomBytes(100000, 7);
    FakeFtServer srv;
    Bytes tail;
    ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
        std::string d, n;
        if (!readOpening1(c, &d, &n)) return;
        std::vector<Item> req = c.items(2);
        if (req.size() != 2 || req[0].n != FT_GET_FILE) return;
        long long size = (long long)content.size();
        // Every block follows a 64-bit size. The three filled blocks hold 32768, 32768 and 34464
        // bytes, together the 100000 of the file.
        c.send(i64(size) + bytesItem(content.substr(0, 32768)));
        c.send(i64(0) + bytesItem(""));  // nothing new for a moment
        c.send(i64(size) + bytesItem(content.substr(32768, 32768)));
        c.send(i64(size) + bytesItem(content.substr(65536)));
        tail = c.read(5);
        c.send(i32(FT_QUIT_ACK));
    }));
    ASSERT_NE(nullptr, connectWithFtPort(srv.port));
    DirName* name = nullptr;
    int code = 0;
    name = DirName::createFromString("/file:name=\"data.bin\"", &code);
    ASSERT_NE(nullptr, name);
    int err = -1;
    Input* in = d->openForRead(name, nullptr, &err);
    delete name;
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(0, err);
    std::string got;
    unsigned char buf[5000];
    // Reads of up to 5000 bytes don't line up with the server's blocks, so leftovers must carry
    // over between calls. The loop stops at the known length; a result of zero or less ends it
    // early and fails the size check.
    while (got.size() < content.size()) {
        int n = in->read(buf, sizeof buf);
        if (n <= 0) break;
        got.append((const char*)buf, (size_t)n);
    }
    EXPECT_EQ(content.size(), got.size());
    // Compared as a boolean so that a mismatch doesn't print 100000 raw bytes.
    EXPECT_TRUE(got == content);
    delete in;  // cancels the copy: the server hears the stop word
    srv.stop();
    EXPECT_EQ(Bytes({0x02, 0x00, 0x00, 0x00, 0x00}), tail);
}

TEST_F(FtDirectoryStreams, OpenForWriteWritesTheFile) {
    FakeFtServer srv;
    std::string written;
    int flags = -1;
    std::string path;
    ASSERT_TRUE(srv.start(fakeServerIdentity(), [&](FakeConn& c) {
        std::string d, n;
        if (!readOpening1(c, &d, &n)) return;
        std::vector<Item> req = c.items(3);
        if (req.size() != 3 || req[0].n != FT_WRITE_FILE) return;
        path = req[1].s;
        flags = (int)req[2].n;
        // Accepts the write; the offset and data pairs are read after this.
        c.send(i32(0));
        for (;;) {
            Item off;
            // A failed read, an item of another type or a negative offset ends the data.
            if (!c.item(off) || off.tag != MT_INT64 || off.n < 0) break;
            Item data;
            if (!c.item(data)) break;
            // replace() throws when the position lies past the end, so a gap is first filled with
            // zeros. At an offset equal to the current size, replace() simply appends.
            if ((size_t)off.n > written.size()) written.resize((size_t)off.n);
            written.replace((size_t)off.n, data.s.size(), data.s);
        }
        c.send(i32(0) + str(""));
    }));
    ASSERT_NE(nullptr, connectWithFtPort(srv.port));
    int code = 0;
    DirName* name = DirName::createFromString("/file:name=\"out.txt\"", &code);
    ASSERT_NE(nullptr, name);
    int err = -1;
    Output* o = d->openForWrite(name, 1, &err);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(0, err);
    const std::string content = randomBytes(70000, 3);
    // Writes 30000, 30000 and 10000 bytes; each call must report its full count.
    for (size_t at = 0; at < content.size(); at += 30000) {
        size_t n = std::min((size_t)30000, content.size() - at);
        EXPECT_EQ((int)n, o->write((unsigned char*)content.data() + at, (int)n));
    }
    // The handler's closing status of 0 with an empty text corresponds to the success expected
    // here.
    EXPECT_EQ(0, o->close());
    delete o;
    srv.stop();
    EXPECT_EQ(1, flags);
    EXPECT_NE(std::string::npos, path.find("out.txt")) << path;
    EXPECT_TRUE(written == content) << written.size();

    delete name;
}

TEST_F(FtDirectoryStreams, WriteWithoutOverwriteBitGetsTheServersRefusal) {
    FakeFtServer refusing;
    // Starts at -1 so that the final check for 0 proves the flag was really received.
    int flags = -1;
    ASSERT_TRUE(refusing.start(fakeServerIdentity(), [&](FakeConn& c) {
        std::string d, n;
        if (!readOpening1(c, &d, &n)) return;
        std::vector<Item> req = c.items(3);
        if (req.size() == 3) flags = (int)req[2].n;
        c.send(i32(33) + str("File already exists"));
        c.rest(1000);
    }));
    ASSERT_NE(nullptr, connectWithFtPort(refusing.port));
    int code = 0;
    DirName* name = DirName::createFromString("/file:name=\"out.txt\"", &code);
    ASSERT_NE(nullptr, name);
    int err = -1;
    Output* o = d->openForWrite(name, 0, &err);
    delete name;
    // A refused open still yields an Output, which carries the same code as err plus the server's
    // text, and the caller has to delete it.
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(33, err);
    EXPECT_EQ(33, o->errorCode);
    ASSERT_NE(nullptr, o->errorText);
    EXPECT_STREQ("File already exists", o->errorText);
    delete o;
    refusing.stop();
    EXPECT_EQ(0, flags);
}

}  // namespace
