// The file-transfer server over in-memory streams: the opening, the command loop, file lists and
// block sync. The first byte picks the start: 0 the raw stream, 1 a valid protocol-2 opening then
// the input, 2 the same in protocol 1. Files land in a private jail that is emptied after every run.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filetransfer/ftserv.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "tests/fuzz/empty_dir.h"

namespace {

class MemoryIn : public ByteChannel {
public:
    MemoryIn(const std::string& d) : _d(d) {}
    int read(char* buf, int len) override {
        size_t n = _d.size() - _at < (size_t)len ? _d.size() - _at : (size_t)len;
        memcpy(buf, _d.data() + _at, n);
        _at += n;
        return (int)n;
    }
    int write(const char*, int) override { return -1; }

private:
    const std::string& _d;
    size_t _at = 0;
};

class Sink : public ByteChannel {
public:
    int read(char*, int) override { return 0; }
    int write(const char*, int len) override { return len; }
};

std::string be32(uint32_t v) {
    std::string s(4, 0);
    for (int i = 0; i < 4; i++) s[i] = (char)(v >> (24 - 8 * i));
    return s;
}
std::string i32(int v) { return "\x02" + be32((uint32_t)v); }
std::string str(const std::string& t) { return "\x06" + be32((uint32_t)t.size()) + t; }

struct Setup {
    std::string jail;
    std::string install;
    std::string user;
    std::string open1, open2;
    X509* cert = nullptr;
    FtServConfig config;
    char* services[2] = {(char*)"U-LOCAL", nullptr};
};

bool anyCert(const char*, X509*) { return true; }

Setup& setup() {
    static Setup* s = [] {
        Setup* s = new Setup();
        setLog("/dev/null");
        _ftTimeFactor = 0;
        char base[] = "/tmp/qibftfuzz.XXXXXX";
        std::string root = mkdtemp(base);
        s->jail = root + "/jail";
        s->install = root + "/install";
        mkdir(s->jail.c_str(), 0700);
        mkdir(s->install.c_str(), 0700);
        mkdir((s->install + "/security").c_str(), 0700);
        struct passwd* pw = getpwuid(geteuid());
        s->user = pw ? pw->pw_name : "root";
        FILE* f = fopen((s->install + "/security/chroot.conf").c_str(), "w");
        fprintf(f, "%s: %s\n", s->user.c_str(), s->jail.c_str());
        fclose(f);
        std::string principal = "1`" + s->user + ",`" + s->user + "@qib-drel/u,`" + s->user + "@U-LOCAL/u,";
        s->open1 = i32(100) + i32(1) + str("dom1") + str(principal);
        s->open2 = i32(100) + i32(2) + "\x09" + be32(97) + "\x0b\x01" + str(principal) + "\x0b\x02" +
                   str("dom1") + "\x0b\x03" + i32(1) + "\x0b\x04" + str("sig") + "\x0a" + i32(1) + "\x08";
        EVP_PKEY* key = EVP_EC_gen("P-256");
        s->cert = X509_new();
        X509_set_pubkey(s->cert, key);
        X509_sign(s->cert, key, EVP_sha256());
        EVP_PKEY_free(key);
        s->config.installDir = s->install.c_str();
        s->config.services = s->services;
        s->config.lockUser = s->user.c_str();
        s->config.clientCertOk = anyCert;
        return s;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = setup();
    if (size < 1) return 0;
    std::string stream;
    if (data[0] == 1) stream = s.open2;
    if (data[0] == 2) stream = s.open1;
    stream.append((const char*)data + 1, size - 1);
    MemoryIn in(stream);
    Sink out;
    StreamMessage rd(&in, 2);
    StreamMessage wr(&out, 1);
    rd.setMaxItemSize(1 << 20);
    {
        FtServ serv(&rd, &wr, "fuzz", s.cert, s.config);
        serv.runRead();
    }
    int jail = open(s.jail.c_str(), O_RDONLY | O_DIRECTORY);
    if (jail >= 0) {
        fuzz::emptyDir(jail);
        close(jail);
    }
    return 0;
}
