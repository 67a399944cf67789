// Directory streams over a local provider: the path text and address handed to the file-transfer
// jobs, an output whose writer cannot connect, and an input whose copy is not available.
#include <gtest/gtest.h>

#include <string>

#include "directory/dir.h"
#include "directory/io.h"
#include "directory/tests/dirclient_fixture.h"
#include "filetransfer/filecopy.h"

namespace {

struct Made {
    std::string host, port, path;
    int mode = 0;
};
Made& made() {
    static Made m;
    return m;
}

class RefusedWriter : public RemoteWriter {
public:
    void setOutput(Output* o) override { _o = o; }
    int start() override {
        _o->setError(11, "Unable to connect: Connection refused by server");
        return 11;
    }
    int write(long long, unsigned char*, int len) override { return len; }  // as the writer reports
    int close() override {
        _o->setError(14, "I/O Error writing bytes");
        return -1;
    }
    Output* _o = nullptr;
};

TEST(DirectoryStreams, OpenForWriteGivesAnOutputThatReportsTheRefusal) {
    FakeLocal* root = new FakeLocal();
    int err = -1;
    Directory* d = Directory::startServerDirectoryService(root, nullptr, nullptr, "east", &err);
    ASSERT_NE(nullptr, d);
    RemoteWriter::factory = [](const char* host, const char* port, const char* path, const Principal*, X509*,
                               EVP_PKEY*, int mode) -> RemoteWriter* {
        made() = Made{host, port, path, mode};
        return new RefusedWriter();
    };
    DirName* name = nameOf("/file:name=\"a\"");
    Output* o = d->openForWrite(name, 0644, &err);
    RemoteWriter::factory = nullptr;
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(11, err);
    EXPECT_EQ("127.0.0.1", made().host);
    EXPECT_EQ("14001", made().port);
    EXPECT_EQ(0644, made().mode);
    EXPECT_NE(std::string::npos, made().path.find(":/file:")) << made().path;
    EXPECT_EQ(-1, o->write((unsigned char*)"abc", 3)) << "a write to a stream that never opened";
    EXPECT_EQ(11, o->errorCode);
    EXPECT_EQ(-1, o->close());
    EXPECT_EQ(14, o->errorCode);
    delete o;

    // Without a file-transfer client the read fails through the stream, not the call.
    Input* in = d->openForRead(name, nullptr, &err);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(0, err);
    unsigned char buf[4];
    EXPECT_EQ(-2, in->read(buf, sizeof buf));
    EXPECT_EQ(11, in->errorCode);
    delete in;
    delete name;
    Directory::dispose(d);
    delete root;
}

}  // namespace
