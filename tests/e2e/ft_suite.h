// File transfers against a suite's daemon as the test user, and what a test sees of the daemon's
// file-transfer children and of connections made from chosen loopback addresses.
#ifndef QIB_TESTS_E2E_FT_SUITE_H
#define QIB_TESTS_E2E_FT_SUITE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "directory/io.h"
#include "filetransfer/filecopy.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/login_suite.h"

namespace e2e {

// The transfer path text of an absolute file path: the domain, then a name whose components after
// the first carry the path's parts.
inline std::string transferPath(const std::string& file) {
    std::string text = std::string(kDomain) + ":/host:";
    size_t at = 1;
    while (at <= file.size()) {
        size_t slash = file.find('/', at);
        if (slash == std::string::npos) slash = file.size();
        text += "/file:name=\"" + file.substr(at, slash - at) + "\"";
        at = slash + 1;
    }
    return text;
}

// A TCP connection to port on loopback from the source address; -1 when it cannot be made.
inline int connectFrom(const char* source, const std::string& port) {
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
inline bool closedByPeer(int fd) {
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// File transfers as the test user through the suite's daemon, into a directory of that user's.
template <class Suite>
class FtSuite : public LoginSuite<Suite> {
protected:
    using Base = LoginSuite<Suite>;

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

    // A writer of the file, opened; NULL when it could not be made or started (*rc says why).
    RemoteWriter* openWriter(const std::string& file, int* rc) {
        RemoteWriter* w =
            RemoteWriter::create("127.0.0.1", Base::tree->ftPort.c_str(), transferPath(file).c_str(),
                                 this->principal.get(), Base::dir->cert, Base::dir->key, 1);
        *rc = w ? 0 : -100;
        return w;
    }

    int put(const std::string& file, const std::string& body) {
        int rc = 0;
        RemoteWriter* w = openWriter(file, &rc);
        if (!w) return rc;
        Output o(w, 1);
        w->setOutput(&o);
        rc = w->start();
        if (rc != 0) return rc;
        if (o.write((unsigned char*)body.data(), (int)body.size()) != (int)body.size()) return o.errorCode;
        return o.close();
    }

    // The daemon's file-transfer children that have started (ended ones waiting to be reaped are not);
    // with an address, only those holding a connection from it.
    int ftChildren(const char* from = nullptr) {
        std::set<std::string> sockets = from ? socketsFrom(from) : std::set<std::string>();
        int n = 0;
        for (auto& [pid, cmd] : childrenOf(Base::daemon->pid())) {
            if (cmd.find(" -ft ") == std::string::npos) continue;
            bool counted = !from;
            if (from)
                for (const std::string& name : descriptorsOf(pid)) counted = counted || sockets.count(name) > 0;
            n += counted;
        }
        return n;
    }

    // What the process's descriptors name ("socket:[inode]", paths).
    static std::vector<std::string> descriptorsOf(pid_t pid) {
        std::vector<std::string> out;
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(fds.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            char link[128];
            ssize_t len = readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1);
            if (len > 0) out.push_back(std::string(link, (size_t)len));
        }
        if (d) closedir(d);
        return out;
    }

    // The "socket:[inode]" names of the TCP sockets whose remote end has the dotted address.
    static std::set<std::string> socketsFrom(const char* address) {
        struct in_addr a;
        inet_pton(AF_INET, address, &a);
        char hex[16];
        snprintf(hex, sizeof hex, "%08X:", (unsigned)a.s_addr);
        return socketsWhere([&](const std::string& remote) { return remote.compare(0, 9, hex) == 0; });
    }

    // The "socket:[inode]" names of the TCP sockets whose remote end ("ADDR:PORT" in hex, as
    // /proc/net/tcp writes it) the predicate takes.
    template <typename Pred>
    static std::set<std::string> socketsWhere(Pred takes) {
        std::set<std::string> out;
        std::istringstream in(readFile("/proc/net/tcp"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, field, inode;
            f >> slot >> local >> remote;
            for (int i = 0; i < 6; i++) f >> field;
            f >> inode;
            if (takes(remote)) out.insert("socket:[" + inode + "]");
        }
        return out;
    }

    std::string files;
};

}  // namespace e2e

#endif
