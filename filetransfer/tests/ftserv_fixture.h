// The file-transfer server's tests talk to qib-ft-server (one exec'd child per stream) through a
// byte-level TLS client, so that what goes over the wire is exactly what the tests write and read.
// Every wait is bounded.
#ifndef QIB_FILETRANSFER_TESTS_FTSERV_FIXTURE_H
#define QIB_FILETRANSFER_TESTS_FTSERV_FIXTURE_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filetransfer/ftproto.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "tests/support/waits.h"

// Builds protocol items as byte vectors, makes certificates in memory, runs the server as a child
// process and speaks TLS 1.2 to it. FtServerProcess::start forks the server and learns its port
// from the first line of its output; FtClient::connect needs that port, and nextChild reads later
// lines of the same pipe. Requests are item builders' results joined with + and passed to send.
// Answers come back through reply, which decodes them with item and also keeps their raw bytes.
// The file helpers look at what the server left on disk or in /proc.
typedef std::vector<unsigned char> Bytes;

// ---------------------------------------------------------------- items

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Five bytes, most significant first: tag32(t, 0x01020304) gives t 01 02 03 04.
inline Bytes tag32(int tag, uint32_t v) {
    return {(unsigned char)tag, (unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
            (unsigned char)v};
}
// Negative values travel as two's complement: i32(-1) is the tag and FF FF FF FF, which
// FtClient::item turns back into -1.
inline Bytes i32(int v) { return tag32(MT_INT32, (uint32_t)v); }
inline Bytes cmd(int v) { return tag32(MT_CMD, (uint32_t)v); }
inline Bytes i64(long long v) {
    Bytes b = {MT_INT64};
    // The cast to unsigned keeps the shift well defined for negative values; the eight bytes go
    // out from the highest to the lowest.
    for (int s = 56; s >= 0; s -= 8) b.push_back((unsigned char)((unsigned long long)v >> s));
    return b;
}
inline Bytes boolean(bool v) { return {MT_BOOL, (unsigned char)(v ? 1 : 0)}; }
// The tag and length, then the bytes, in a vector made at its full size.
inline Bytes lengthItem(int tag, const std::string& s) {
    // The length counts bytes and no terminator is added, so embedded zeros survive and an empty
    // string is five bytes long.
    Bytes head = tag32(tag, (uint32_t)s.size());
    Bytes b(head.size() + s.size());
    std::copy(head.begin(), head.end(), b.begin());
    std::copy(s.begin(), s.end(), b.begin() + (ptrdiff_t)head.size());
    return b;
}
inline Bytes str(const std::string& s) { return lengthItem(MT_STRING, s); }
inline Bytes nul() { return {MT_NULL}; }
inline Bytes bytesItem(const std::string& s) { return lengthItem(MT_BYTES, s); }
// A whole deflate stream in bytes items of at most `piece` bytes.
inline Bytes deflated(const std::string& content, size_t piece = 32768) {
    // n goes in as the worst-case size and comes back as the real one, to which the buffer is then
    // cut.
    uLongf n = compressBound(content.size());
    std::string out(n, 0);
    compress2((Bytef*)&out[0], &n, (const Bytef*)content.data(), content.size(), 6);
    out.resize(n);
    Bytes b;
    // piece must be above 0, since it is the loop's step. A stream of 70000 bytes with the default
    // piece becomes items of 32768, 32768 and 4464 bytes.
    for (size_t at = 0; at < out.size(); at += piece) b = b + bytesItem(out.substr(at, piece));
    return b;
}
// The object item of a principal, as the codec writes it.
inline Bytes principalItem(const std::string& name, const std::string& domain, const std::string& sig) {
    Bytes b = tag32(MT_OBJECT, 97);
    // Writes a marker, a one-byte field number and a complete item onto b, so the order of the
    // calls is the order on the wire.
    auto field = [&](int n, const Bytes& item) {
        b.push_back(MT_FIELD);
        b.push_back((unsigned char)n);
        b = b + item;
    };
    field(1, str(name));
    field(2, str(domain));
    field(3, i32(1));
    field(4, str(sig));
    b.push_back(MT_OBJECT_END);
    return b;
}
inline Bytes endpointNull() { return {MT_NULL_OBJECT}; }

// ---------------------------------------------------------------- identities

struct Pki {
    // Bare pointers without a destructor: copies of a Pki share one certificate and key, and stay
    // usable when another copy goes out of scope.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// Each call makes a new key, so two certificates from makeCert never share one.
inline EVP_PKEY* ftTestKey() { return EVP_EC_gen("P-256"); }

inline void addExt(X509* cert, const char* oid, const std::string& text) {
    // The 1 accepts only dotted numbers, not names. The text becomes the extension's content as it
    // is, with no ASN.1 string header around it.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, (const unsigned char*)text.data(), (int)text.size());
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy and the extension holds its own copies of obj and value, so all
    // three are freed here.
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
}

// subject "/O=DrelSoftware/OU=<ou>/CN=<cn>", issued by issuer (self-signed when NULL).
inline Pki makeCert(const char* ou, const std::string& cn, const Pki* issuer, bool ca,
                    const std::string& principal) {
    Pki p;
    p.key = ftTestKey();
    p.cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(p.cert, 2);
    // Shared by all calls, so certificates made one after another in a process get different
    // serial numbers.
    static long serial = 5000;
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), serial++);
    // Valid from an hour ago until a day from now, which leaves room for a clock that is slightly
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
    X509_set_subject_name(p.cert, n);
    // Verifiers find the issuer by this name, so it has to equal the issuer's subject exactly.
    X509_set_issuer_name(p.cert, issuer ? X509_get_subject_name(issuer->cert) : n);
    X509_NAME_free(n);
    X509_set_pubkey(p.cert, p.key);
    // Standard path checking refuses a version 3 certificate as an issuer unless it carries this
    // constraint.
    if (ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, p.cert, p.cert, NULL, NULL, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(p.cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // An empty principal gives a certificate with neither extension; otherwise the second one
    // holds the same fixed text whatever the principal.
    if (!principal.empty()) {
        addExt(p.cert, "1.1.1.1", principal);
        addExt(p.cert, "1.1.1.2", "c2lnbmF0dXJl");
    }
    // Has to come last: the signature covers the names, key and extensions set above, and a later
    // change would invalidate it.
    X509_sign(p.cert, issuer ? issuer->key : p.key, EVP_sha256());
    return p;
}

// The certificate goes to path and the key, unencrypted, to path with ".key" added.
inline void writePem(const std::string& path, const Pki& p) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, p.cert);
    fclose(f);
    f = fopen((path + ".key").c_str(), "w");
    PEM_write_PrivateKey(f, p.key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// ---------------------------------------------------------------- files

inline std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened gives the same empty string as an empty file; processGone and
    // uidsOf rely on getting no exception here.
    if (fd < 0) return out;
    char b[65536];
    for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) break;  // also a process that went away under /proc
        out.append(b, (size_t)n);
    }
    ::close(fd);
    return out;
}
inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}
inline bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink exists too.
    return lstat(path.c_str(), &st) == 0;
}
inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> v;
    DIR* d = opendir(path.c_str());
    if (!d) return v;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order; sorting lets tests compare whole lists.
    std::sort(v.begin(), v.end());
    return v;
}
inline std::string makeTempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array. Failure gives an empty
    // string.
    char t[] = "/tmp/qibft.XXXXXX";
    return mkdtemp(t) ? std::string(t) : std::string();
}
inline void removeTree(const std::string& path) {
    // Leaves short paths alone, among them "/", "/tmp/" and the empty string of a failed
    // makeTempDir. The path is put in single quotes for the shell, so it must contain none.
    if (path.size() > 5) {
        std::string c = "rm -rf '" + path + "'";
        if (system(c.c_str()) != 0) {
        }
    }
}
// Polls pred until it holds; false after ms stretched for the machine (tests/support/waits.h).
inline bool waitFor(const std::function<bool()>& pred, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    // The condition is tested before the clock, so one that already holds succeeds whatever ms is.
    while (!pred()) {
        if (qib_monotonic_ms() > end) return false;
        usleep(5000);
    }
    return true;
}
inline bool processGone(int pid, int ms) {
    long long end = qib_monotonic_ms() + testwait::ms(ms);
    while (qib_monotonic_ms() < end) {
        // Signal 0 only asks whether the pid exists. It still succeeds for a zombie, hence the
        // look at the state below; EPERM means the process is alive under another user.
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
        // A zombie that nobody reaps counts as gone.
        size_t p = s.rfind(')');
        // The state follows the command name, which may itself contain ')', so the last one
        // counts: in "812 (a) b) Z 1" it is two characters before Z.
        if (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z') return true;
        usleep(20000);
    }
    return false;
}
// The real, effective and saved user ids of a process ("Uid:" of its status), or "".
inline std::string uidsOf(int pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("Uid:");
    if (at == std::string::npos) return "";
    size_t end = s.find('\n', at);
    // Returns the line with its label and tabs; the fourth number on it is the filesystem uid.
    return s.substr(at, end - at);
}

// ---------------------------------------------------------------- the server process

class FtServerProcess {
public:
    ~FtServerProcess() { stop(); }

    static std::string path() {
        const char* env = getenv("QIB_FT_SERVER");
        if (env) return env;
        char exe[PATH_MAX] = {0};
        // Located from the running test binary, not the working directory: /b/bin/t gives
        // /b/bin/../tests/tools/qib-ft-server. readlink adds no terminator, so n sets the length.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = n > 0 ? std::string(exe, (size_t)n) : std::string();
        dir = dir.substr(0, dir.rfind('/'));
        return dir + "/../tests/tools/qib-ft-server";
    }

    // env: "NAME=value" entries added to the server's environment (its children inherit them).
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int out[2];
        if (pipe(out) != 0) return false;
        std::string p = path();
        // If fork fails, _pid is -1, the pipe loses its only writer below, line() meets end of
        // file and start returns false.
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // putenv keeps the pointer, and env outlives the exec. Running in the child, it leaves
            // the test's own environment unchanged.
            for (const std::string& e : env) putenv((char*)e.c_str());
            std::vector<char*> argv;
            argv.push_back((char*)"qib-ft-server");
            for (const std::string& a : args) argv.push_back((char*)a.c_str());
            argv.push_back(nullptr);
            execv(p.c_str(), argv.data());
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process.
            _exit(127);
        }
        // While the parent held this end, a server that died would never show up as end of file.
        close(out[1]);
        _out = out[0];
        std::string l = line(20000);
        // A prefix test. On false the process may still be running; stop() or the destructor ends
        // it.
        if (l.rfind("PORT ", 0) != 0) return false;
        port = atoi(l.c_str() + 5);
        return true;
    }

    // The pid of the next stream's child (the server prints one line per accepted stream).
    int nextChild(int ms = 10000) {
        std::string l = line(ms);
        // Any other line is used up and gives -1, as a timeout does. Known pids are kept for
        // stop().
        int pid = l.rfind("CHILD ", 0) == 0 ? atoi(l.c_str() + 6) : -1;
        if (pid > 0) _children.push_back(pid);
        return pid;
    }

    void stop() {
        // These are the server's children, so they would outlive it and can't be waited for here.
        // Only pids that nextChild returned are known.
        for (int c : _children) kill(c, SIGKILL);
        _children.clear();
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            // Reaps the server; with _pid back at 0 a second stop() does nothing.
            waitpid(_pid, nullptr, 0);
            _pid = 0;
        }
        if (_out >= 0) close(_out);
        _out = -1;
    }

    int port = 0;

private:
    std::string line(int ms) {
        long long end = qib_monotonic_ms() + testwait::ms(ms);
        for (;;) {
            // One read may bring several lines: after "PORT 5\nCHILD 7\n" the first call returns
            // "PORT 5" and the next finds "CHILD 7" already in _buf.
            size_t nl = _buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = _buf.substr(0, nl);
                _buf.erase(0, nl + 1);
                return l;
            }
            // Recomputed on each round, so a line arriving in pieces still shares one deadline.
            int left = (int)(end - qib_monotonic_ms());
            if (left <= 0) return "";
            struct pollfd pf = {_out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) return "";
            char b[256];
            ssize_t n = read(_out, b, sizeof b);
            if (n <= 0) return "";
            _buf.append(b, (size_t)n);
        }
    }

    pid_t _pid = 0;
    int _out = -1;
    std::string _buf;
    std::vector<int> _children;
};

// ---------------------------------------------------------------- the byte-level client

struct Item {
    int tag = 0;
    // The value of a bool or integer, or the length of a string or bytes item, whose content is in
    // s.
    long long n = 0;
    std::string s;
};

struct Reply {
    int word = -1;  // -1: nothing readable (closed or timed out)
    std::vector<Item> items;
    // The reply as received, starting with the tag of its word, which items leaves out.
    Bytes raw;
};

// Use a new object for each connection: close() keeps unread bytes in the buffer, and connect()
// does not release an earlier socket.
class FtClient {
public:
    ~FtClient() { close(); }

    // TLS to 127.0.0.1:port presenting id (none when NULL). Reads time out after timeoutMs, by
    // default a wait for the server's work stretched for the machine.
    bool connect(int port, const Pki* id, int timeoutMs = -1) {
        if (timeoutMs < 0) timeoutMs = testwait::ms(15000);
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        // Set before connecting so that the connect and the TLS handshake are bounded too.
        setTimeout(timeoutMs);
        if (::connect(_fd, (struct sockaddr*)&sa, sizeof sa) != 0) return false;
        _ctx = SSL_CTX_new(TLS_client_method());
        // In TLS 1.2 a server that rejects the client certificate during the handshake makes
        // SSL_connect fail; in 1.3 the client may finish first and see it only on a later read.
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(_ctx, TLS1_2_VERSION);
        if (id) {
            SSL_CTX_use_certificate(_ctx, id->cert);
            SSL_CTX_use_PrivateKey(_ctx, id->key);
        }
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        return SSL_connect(_ssl) == 1;
    }
    // Reads and writes from now on time out after timeoutMs: a reply that waits on longer work
    // than most gets a longer bound for itself alone.
    void setTimeout(int timeoutMs) {
        // 1500 ms becomes 1 s and 500000 us. Zero would mean no timeout at all.
        struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    void send(const Bytes& b) {
        if (_ssl && !b.empty()) SSL_write(_ssl, b.data(), (int)b.size());
    }
    // Exactly n bytes, or fewer when the stream ends or the read times out.
    Bytes read(size_t n) {
        Bytes out;
        while (out.size() < n) {
            // SSL_read may deliver more than was asked for; the rest stays for the next call. With
            // 3 bytes left and n = 10, the loop takes 3, refills, then takes up to 7.
            if (_have == _pos) {
                int r = _ssl ? SSL_read(_ssl, _buf, sizeof _buf) : -1;
                if (r <= 0) break;
                _have = (size_t)r;
                _pos = 0;
            }
            size_t take = std::min(n - out.size(), _have - _pos);
            out.insert(out.end(), _buf + _pos, _buf + _pos + take);
            _pos += take;
        }
        return out;
    }
    // Decodes one item and appends its bytes to raw. False means the stream ran short or the tag
    // isn't handled here, as with objects.
    bool item(Item& it, Bytes& raw) {
        Bytes t = read(1);
        if (t.size() != 1) return false;
        raw = raw + t;
        it = Item();
        it.tag = t[0];
        auto num = [&](size_t n) -> bool {
            Bytes b = read(n);
            if (b.size() != n) return false;
            raw = raw + b;
            unsigned long long v = 0;
            for (unsigned char c : b) v = (v << 8) | c;
            // Four-byte values are sign-extended, so FF FF FF FF is -1, which the end test in
            // reply() depends on.
            it.n = n == 4 ? (long long)(int)(uint32_t)v : (long long)v;
            return true;
        };
        switch (it.tag) {
            case MT_BOOL:
                return num(1);
            case MT_INT32:
            case MT_CMD:
                return num(4);
            case MT_INT64:
                return num(8);
            case MT_NULL:
                return true;
            case MT_STRING:
            case MT_BYTES: {
                if (!num(4)) return false;
                // The cast undoes that sign extension: a length of 0x80000000 would otherwise be
                // negative.
                Bytes b = read((size_t)(uint32_t)it.n);
                raw = raw + b;
                it.s.assign(b.begin(), b.end());
                return b.size() == (size_t)(uint32_t)it.n;
            }
            default:
                return false;
        }
    }
    // One reply with its items as the server writes it.
    Reply reply() {
        Reply r;
        Item w;
        // Leaves word at -1 for anything but an int32. Once word is set, a stream that breaks off
        // shows as too few items.
        if (!item(w, r.raw) || w.tag != MT_INT32) return r;
        r.word = (int)w.n;
        int count = 0;
        // Each count has to match what the server sends, or the next reply starts in the middle of
        // this one.
        switch (r.word) {
            case FT_ACK_COMPLETE:
                count = 1;
                break;
            case FT_ERROR:
                count = 6;
                break;
            case FT_UPDATE:
                count = 6;
                break;
            case FT_OUTPUT:
                count = 1;
                break;
            case FT_FAIL:
                count = 1;
                break;
            case FT_SYNC_FIND_MD5_REPLY:
                count = 2;
                break;
            case FT_RETRY_CKSUMS_REPLY:
                // Pairs, ended by a null in first place; a null in second place does not end the
                // list.
                for (;;) {
                    Item it;
                    if (!item(it, r.raw)) return r;
                    r.items.push_back(it);
                    if (it.tag == MT_NULL) return r;
                    if (!item(it, r.raw)) return r;
                    r.items.push_back(it);
                }
            case FT_SYNC_BUILD_RDC_INDEX_REPLY:
                // Groups of three, ended by a lone -1 where a group would start.
                for (;;) {
                    Item it;
                    if (!item(it, r.raw)) return r;
                    r.items.push_back(it);
                    if (it.n == -1) return r;
                    for (int k = 0; k < 2; k++) {
                        if (!item(it, r.raw)) return r;
                        r.items.push_back(it);
                    }
                }
            default:
                break;
        }
        for (int i = 0; i < count; i++) {
            Item it;
            if (!item(it, r.raw)) return r;
            r.items.push_back(it);
        }
        return r;
    }
    // The next reply other than FT_UPDATE.
    Reply next() {
        for (;;) {
            Reply r = reply();
            if (r.word != FT_UPDATE) return r;
        }
    }
    // True when the server closes the stream (nothing more than `skip` replies in between).
    bool closesAfterReplies(int skip = 100) {
        // skip = 2 allows two replies, and the third call must find the end. A timeout also gives
        // -1, so lastReadEnded() tells the two apart.
        for (int i = 0; i <= skip; i++) {
            Reply r = reply();
            if (r.word == -1) return _have == _pos && lastReadEnded();
        }
        return false;
    }
    void close() {
        // SSL_free sends no close_notify and leaves the descriptor open, so that is closed
        // separately. The resets make a second call harmless.
        if (_ssl) SSL_free(_ssl);
        if (_ctx) SSL_CTX_free(_ctx);
        if (_fd >= 0) ::close(_fd);
        _ssl = nullptr;
        _ctx = nullptr;
        _fd = -1;
    }
    // Closes the socket at once, without a TLS close: a client killed mid-transfer.
    void abort() {
        // With a linger time of zero, close drops unsent data and resets the connection.
        struct linger l = {1, 0};
        setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

private:
    bool lastReadEnded() {
        if (!_ssl) return true;
        // Overwrites _buf, so it may run only when the buffer is used up, as the caller checks
        // first.
        int r = SSL_read(_ssl, _buf, 1);
        if (r > 0) return false;
        int e = SSL_get_error(_ssl, r);
        // A TLS close, a TLS failure or a socket error such as a reset counts as ended. A read
        // that timed out reports want-read or EAGAIN, and the stream counts as open.
        return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ||
               (e == SSL_ERROR_SYSCALL && errno != EAGAIN);
    }

    int _fd = -1;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    unsigned char _buf[16384];
    // Unread bytes are _buf[_pos] up to _buf[_have - 1]; equal values mean the buffer is empty.
    size_t _have = 0, _pos = 0;
};

#endif
