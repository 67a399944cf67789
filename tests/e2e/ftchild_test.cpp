// File transfers against a running qibraned: each stream is served by a file-transfer child that asks
// its parent about the login's certificate over the local validation channel.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/dir.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "filetransfer/filecopy.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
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

// File transfers as the test user through the suite's daemon, into a directory of that user's.
template <class Suite>
class FtSuite : public e2e::LoginSuite<Suite> {
protected:
    using Base = e2e::LoginSuite<Suite>;

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        struct passwd* pw = getpwnam(kUser);
        files = Base::tree->root + "/files";
        mkdir(files.c_str(), 0755);
        if (chown(files.c_str(), pw->pw_uid, pw->pw_gid) != 0) perror("chown");
    }

    // Reads the file through a file-transfer stream; the error code (0) and the bytes read, and the
    // error's text when asked for.
    int get(const std::string& file, std::string* got, std::string* errorText = nullptr) {
        Input in(-1, nullptr, nullptr);
        FileCopy* fc = FileCopy::create("127.0.0.1", Base::tree->ftPort.c_str(), transferPath(file).c_str(),
                                        this->principal.get(), Base::dir->cert, Base::dir->key, &in);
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
        RemoteWriter* w =
            RemoteWriter::create("127.0.0.1", Base::tree->ftPort.c_str(), transferPath(file).c_str(),
                                 this->principal.get(), Base::dir->cert, Base::dir->key, 1);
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

class FtChild : public FtSuite<FtChild> {
public:
    static void SetUpTestSuite() { startSuite("module-name: testsrv\n", nullptr, nullptr); }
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

// The daemon's waits at a quarter of their length: a file-transfer child's TLS handshake has 5 s
// instead of 20 s.
const char* const kFloodTimeFactor = "0.25";
const int kFloodHandshakeMs = 5000;

class FtChildFlood : public FtSuite<FtChildFlood> {
public:
    static void SetUpTestSuite() {
        setenv("QIB_TIME_FACTOR", kFloodTimeFactor, 1);
        startSuite("module-name: testsrv\n", nullptr, nullptr);
        unsetenv("QIB_TIME_FACTOR");
    }

protected:
    // The daemon's file-transfer children that have started (ended ones waiting to be reaped are not);
    // with an address, only those holding a connection from it.
    int ftChildren(const char* from = nullptr) {
        std::set<std::string> sockets = from ? socketsFrom(from) : std::set<std::string>();
        int n = 0;
        for (auto& [pid, cmd] : e2e::childrenOf(daemon->pid())) {
            if (cmd.find(" -ft ") == std::string::npos) continue;
            bool counted = !from;
            std::string fds = "/proc/" + std::to_string(pid) + "/fd";
            DIR* d = opendir(fds.c_str());
            struct dirent* e;
            while (d && !counted && (e = readdir(d)) != nullptr) {
                char link[128];
                ssize_t len = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1);
                if (len > 0) counted = sockets.count(std::string(link, (size_t)len)) > 0;
            }
            if (d) closedir(d);
            n += counted;
        }
        return n;
    }

    // The "socket:[inode]" names of the TCP sockets whose remote end has the dotted address.
    static std::set<std::string> socketsFrom(const char* address) {
        struct in_addr a;
        inet_pton(AF_INET, address, &a);
        char hex[16];
        snprintf(hex, sizeof hex, "%08X:", (unsigned)a.s_addr);
        std::set<std::string> out;
        std::istringstream in(e2e::readFile("/proc/net/tcp"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, field, inode;
            f >> slot >> local >> remote;
            for (int i = 0; i < 6; i++) f >> field;
            f >> inode;
            if (remote.compare(0, 9, hex) == 0) out.insert("socket:[" + inode + "]");
        }
        return out;
    }
};

// A TCP connection to port on loopback from the source address; -1 when it cannot be made.
int connectFrom(const char* source, const std::string& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, source, &sa.sin_addr);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)atoi(port.c_str()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 ||
        connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once the peer has closed fd (end of stream or reset); never reads data.
bool closedByPeer(int fd) {
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int closedCount(const std::vector<int>& fds) {
    int n = 0;
    for (int fd : fds) n += closedByPeer(fd);
    return n;
}

// Silent connections from one address get no more children than its bound; the others are closed at
// once, with one log line for all of them. The children end after the handshake time-out although the
// connections stay open, and a transfer from another address goes on meanwhile.
TEST_F(FtChildFlood, SilentConnectionsFromOneAddressGetFewChildrenThatEnd) {
    const int kConnections = 40;
    const int kPerAddress = 8;
    std::atomic<bool> sampling(true);
    std::atomic<int> most(0);
    std::thread sampler([&] {
        while (sampling.load()) {
            int n = ftChildren("127.0.0.2");
            if (n > most.load()) most.store(n);
            usleep(10000);
        }
    });
    std::vector<int> flood;
    for (int i = 0; i < kConnections; i++) {
        int fd = connectFrom("127.0.0.2", tree->ftPort);
        EXPECT_GE(fd, 0) << i << ": " << strerror(errno);
        if (fd >= 0) flood.push_back(fd);
    }
    long long floodAt = qib_monotonic_ms();
    // Those over the bound are closed at once; the children's still wait for a handshake.
    for (long long end = floodAt + 5000;
         closedCount(flood) < kConnections - kPerAddress && qib_monotonic_ms() < end;)
        usleep(20000);
    EXPECT_GE(closedCount(flood), kConnections - kPerAddress);

    std::string body(50000, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)(i * 3 + i / 7);
    std::string path = files + "/during-flood.bin";
    EXPECT_EQ(put(path, body), 0) << tree->logs();
    std::string got;
    EXPECT_EQ(get(path, &got), 0) << tree->logs();
    EXPECT_TRUE(got == body) << got.size();

    // Every child ends once the handshake time-out has passed, the flood's connections still open.
    bool none = false;
    for (long long end = floodAt + kFloodHandshakeMs + 20000; !none && qib_monotonic_ms() < end;) {
        usleep(50000);
        none = ftChildren() == 0;
    }
    sampling.store(false);
    sampler.join();
    EXPECT_TRUE(none) << ftChildren() << " file-transfer children left\n" << tree->logs();
    EXPECT_EQ(most.load(), kPerAddress);
    EXPECT_EQ(closedCount(flood), (int)flood.size());
    std::string l = tree->logs();
    size_t first = l.find("File-transfer connection from 127.0.0.2 refused");
    EXPECT_NE(first, std::string::npos) << l;
    EXPECT_EQ(l.find("File-transfer connection from 127.0.0.2 refused", first + 1), std::string::npos) << l;
    for (int fd : flood) close(fd);
}

}  // namespace
