// File transfers against a running qibraned: each stream is served by a file-transfer child that asks
// its parent about the login's certificate over the local validation channel.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "directory/dir.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "filetransfer/filecopy.h"
#include "runtime/coms.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"

namespace {

using e2e::Daemon;
using e2e::Tree;

using e2e::kUser;

// The transfer path text of an absolute file path: the domain, then a name whose components after
// the first carry the path's parts.
std::string transferPath(const std::string& file) {
    std::string text = std::string(e2e::kDomain) + ":/host:";
    size_t at = 1;
    while (at <= file.size()) {
        size_t slash = file.find('/', at);
        if (slash == std::string::npos) slash = file.size();
        text += "/file:name=\"" + file.substr(at, slash - at) + "\"";
        at = slash + 1;
    }
    return text;
}

class FtChild : public e2e::LoginSuite<FtChild> {
public:
    static void SetUpTestSuite() { startSuite("module-name: testsrv\n", nullptr, nullptr); }

protected:
    void SetUp() override {
        LoginSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        struct passwd* pw = getpwnam(kUser);
        files = tree->root + "/files";
        mkdir(files.c_str(), 0755);
        if (chown(files.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
    }

    // Reads the file through a file-transfer stream; the error code (0) and the bytes read, and the
    // error's text when asked for.
    int get(const std::string& file, std::string* got, std::string* errorText = nullptr) {
        Input in(-1, nullptr, nullptr);
        FileCopy* fc = FileCopy::create("127.0.0.1", tree->ftPort.c_str(), transferPath(file).c_str(),
                                        principal.get(), dir->cert, dir->key, &in);
        if (!fc) return -100;
        in.setFileCopy(fc);
        fc->start();
        unsigned char buf[8192];
        for (;;) {
            int n = in.read(buf, sizeof buf);
            if (n == -1) return 0;
            if (n < 0) {
                if (errorText && in.errorText) *errorText = in.errorText;
                return in.errorCode ? in.errorCode : -1;
            }
            got->append((const char*)buf, (size_t)n);
        }
    }

    int put(const std::string& file, const std::string& body) {
        RemoteWriter* w = RemoteWriter::create("127.0.0.1", tree->ftPort.c_str(), transferPath(file).c_str(),
                                               principal.get(), dir->cert, dir->key, 1);
        if (!w) return -100;
        Output o(w, 1);
        w->setOutput(&o);
        int rc = w->start();
        if (rc != 0) return rc;
        if (o.write((unsigned char*)body.data(), (int)body.size()) != (int)body.size()) return o.errorCode;
        return o.close();
    }

    std::string files;
};

TEST_F(FtChild, WritesAndReadsAFileAsTheLogin) {
    std::string body(100000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 7 + i / 13);
    std::string path = files + "/written.bin";
    ASSERT_EQ(put(path, body), 0) << tree->logs();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam(kUser)->pw_uid);
    EXPECT_EQ(e2e::readFile(path), body);

    std::string got;
    EXPECT_EQ(get(path, &got), 0) << tree->logs();
    EXPECT_TRUE(got == body) << got.size();
    std::string l = tree->logs();
    EXPECT_NE(l.find("startFtProxy cp4"), std::string::npos) << l;
    EXPECT_EQ(l.find("Timeout making LPC connection"), std::string::npos) << l;
}

TEST_F(FtChild, FileTheLoginMayNotReadIsRefused) {
    std::string secret = files + "/secret.txt";
    e2e::writeFile(secret, "hidden", 0600);
    ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
    std::string got, error;
    // The server's own refusal (permission denied, code 23), not any failure on the way.
    EXPECT_EQ(get(secret, &got, &error), 23) << tree->logs();
    EXPECT_EQ(error, "Unable to open file: " + secret + " (Permission denied)");
    EXPECT_EQ(got, "");
}

}  // namespace
