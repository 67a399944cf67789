// ft_bench: tree copies and block sync of the transfer client against qib-ft-server, beside an rsync
// daemon on loopback. A byte-counting relay counts wire bytes both ways for one run of each tool;
// wall times and the CPU seconds of both ends are the median of the timed runs on direct
// connections, warm cache. Every run's result is checked by a manifest of every name (hidden ones
// included) with its mode and the sha256 of its content.
//
//   ft_bench --server PATH [--work DIR] [--mb 512] [--files 20000] [--delta-mb 256] [--runs 5]
//            [--only initial|delta]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "directory/asset.h"
#include "directory/dir.h"
#include "directory/principal.h"
#include "filetransfer/ft.h"
#include "runtime/sem.h"
#include "runtime/unix_creds.h"
#include "tests/support/ports.h"

namespace {

// Wall-clock seconds with a microsecond fraction. Callers subtract two readings to time a run; the
// deadline loops further down use qib_monotonic_ms instead.
double now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// The servers this process started; they are stopped however it ends.
std::vector<pid_t> servers;

// SIGTERM, then SIGKILL to what still runs after 5 s; each is waited for.
void stopServers() {
    // The signal goes to the whole list before the first wait, so the servers shut down side by
    // side instead of one after another.
    for (pid_t p : servers) kill(p, SIGTERM);
    for (pid_t p : servers) {
        // 500 polls 10 ms apart make the 5 s. When they run out with the process still there, the
        // last left-- takes left from 0 to -1; a process reaped on any poll leaves it at 0 or
        // more, so left < 0 below means a timeout.
        int left = 500;
        while (waitpid(p, nullptr, WNOHANG) == 0 && left-- > 0) usleep(10000);
        if (left < 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    // With the list empty a second call does nothing, so pids that were already reaped, and may
    // since belong to other processes, are not signalled again.
    servers.clear();
}

// Does not return, and callers rely on that: they use the file or socket right after the check.
// The work directory stays as it was at the failure.
void die(const std::string& why) {
    fprintf(stderr, "ft_bench: %s\n", why.c_str());
    stopServers();
    exit(1);
}

// Returns the raw wait status of system(), not the exit code; callers only compare it with 0.
// Callers paste paths into the command text, so the work path must hold no quotes or spaces.
int sh(const std::string& cmd) { return system(cmd.c_str()); }

// ---------------------------------------------------------------- the seeded tree

struct Rng {
    // State of an xorshift generator. It must not start at 0, because shifts and xors of 0 give 0
    // for ever. A fixed seed repeats the same sequence.
    unsigned long long s;
    unsigned long long next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Replaces an existing file. The length comes from data.size(), so content with zero bytes is
// written whole.
void writeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) die("cannot write " + path);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Fills whole 8-byte steps, so the last n % 8 bytes stay zero: n = 20 gives 16 random bytes and 4
// zeros. A caller that needs random bytes up to the end asks for 8 more than it uses, as the delta
// case in main does.
std::string randomData(Rng& r, size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        unsigned long long v = r.next();
        memcpy(&s[i], &v, 8);
    }
    return s;
}

// Prose-like text. A vocabulary of made-up words drawn with Zipf frequencies (frequent words short),
// each word with a few usual followers and a stock of recurring phrases, sentences of varied length
// with capitals, commas and the odd number, lines wrapped near 72 columns, paragraphs. A handful of
// words in random order would be far harder for a deflater's match search than real text is.
class TextGen {
public:
    // Builds the model in an order that matters: the words, then the cumulative weights, which
    // pick() searches, then the followers drawn with pick(), then the phrases drawn with word(),
    // which needs the followers. It takes its draws from the caller's generator, so data drawn
    // from that generator later depends on this having run.
    explicit TextGen(Rng& r) : _r(r) {
        static const char* onsets[] = {"",   "b",  "c",  "d",  "f",  "g",  "h",  "l",  "m",
                                       "n",  "p",  "r",  "s",  "t",  "w",  "st", "tr", "pr",
                                       "ch", "th", "sh", "br", "cl", "gr", "sp", "wh"};
        static const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "ee", "y"};
        static const char* codas[] = {"",   "",   "n",  "r",  "s",  "t", "l", "nd",
                                      "nt", "st", "ng", "ck", "rs", "m", "d"};
        const size_t kWords = 12000;
        for (size_t i = 0; i < kWords; i++) {
            // Least length of a word, growing with its rank i. For i = 0 the log term is 0.45, cut
            // to 0, which gives 2 to 4 letters; for i = 11999 it is about 6.1, cut to 6, which
            // gives 8 to 10. Syllables are added whole, so a word can end up longer.
            size_t want = 2 + (size_t)(log2((double)i + 2) * 0.45) + _r.next() % 3;
            std::string w;
            while (w.size() < want) {
                // The moduli 26, 11 and 15 are the lengths of the three tables above and have to
                // change with them.
                w += onsets[_r.next() % 26];
                w += vowels[_r.next() % 11];
                // A coda ends the word once it is long enough; before that, one syllable in three
                // gets one.
                if (w.size() >= want || _r.next() % 3 == 0) w += codas[_r.next() % 15];
            }
            _words.push_back(w);
        }
        double sum = 0;
        // Running sum of the weights 1/(i+1): 1, 1.5, 1.83 and so on. It rises strictly, as the
        // binary search in pick() requires, and its last value is the total weight.
        for (size_t i = 0; i < kWords; i++) _cum.push_back(sum += 1.0 / (double)(i + 1));
        // Six followers for each word, which word() relies on when it indexes with % 6. The word
        // itself is refused, but the same follower may come up twice and is then likelier to be
        // chosen.
        _follow.resize(kWords);
        for (size_t i = 0; i < kWords; i++)
            while (_follow[i].size() < 6) {
                size_t f = pick();
                if (f != i) _follow[i].push_back(f);
            }
        for (int i = 0; i < 3000; i++) {
            std::vector<size_t> p;
            // A phrase has 3 to 8 words. word() remembers its last result, so a phrase runs along
            // the follower chains just as ordinary text does.
            for (int k = 0, n = 3 + (int)(_r.next() % 6); k < n; k++) p.push_back(word());
            _phrases.push_back(p);
        }
    }

    // Adds whole sentences until at least n bytes are there, then cuts to exactly n, which may
    // fall inside a word. n = 0 gives an empty string.
    std::string text(size_t n) {
        std::string s;
        s.reserve(n + 128);
        size_t col = 0;
        std::vector<std::string> sentence;
        while (s.size() < n) {
            sentence.clear();
            // 4 to 25 items; an item may be a whole phrase, so a sentence can hold more words than
            // that.
            for (int i = 0, len = 4 + (int)(_r.next() % 22); i < len; i++) {
                if (_r.next() % 10 == 0) {
                    // pick() favours low numbers and the modulus folds them onto the 3000 phrases
                    // (0, 3000, 6000 and 9000 all give phrase 0), so a few phrases come back often
                    // and give a compressor long matches.
                    for (size_t w : _phrases[pick() % _phrases.size()]) sentence.push_back(_words[w]);
                } else if (_r.next() % 150 == 0) {
                    sentence.push_back(std::to_string(_r.next() % (_r.next() % 2 ? 100 : 100000)));
                } else {
                    sentence.push_back(_words[word()]);
                }
            }
            for (size_t i = 0; i < sentence.size(); i++) {
                // A reference into sentence, which holds copies, so the capital and the
                // punctuation added here do not reach the vocabulary.
                std::string& w = sentence[i];
                if (i == 0) w[0] = (char)toupper(w[0]);
                if (i + 1 == sentence.size())
                    w += _r.next() % 8 == 0 ? "?" : ".";
                else if (_r.next() % 9 == 0)
                    w += ",";
                // The extra 1 is the space before the word. At column 66 a word of 5 just fits (66
                // + 5 + 1 = 72), while one of 6 goes to the next line. At column 0 no space is
                // written.
                if (col + w.size() + 1 > 72) {
                    s += "\n";
                    col = 0;
                } else if (col > 0) {
                    s += " ";
                    col++;
                }
                s += w;
                col += w.size();
            }
            if (_r.next() % 6 == 0) {
                s += "\n\n";
                col = 0;
            }
        }
        s.resize(n);
        return s;
    }

private:
    size_t word() {
        // About half the time a follower of the previous word, otherwise a fresh Zipf draw. _last
        // starts beyond the table, so the first call falls through to pick().
        _last = _last < _follow.size() && _r.next() % 2 == 0 ? _follow[_last][_r.next() % 6] : pick();
        return _last;
    }
    size_t pick() {
        // The shift leaves 53 random bits, and dividing by 2^53 gives a number from 0 up to but
        // not including 1 that a double holds exactly. Scaled by the total weight, it selects the
        // first word whose running sum reaches it: x = 1.2 lies above 1 and below 1.5, so it gives
        // word 1.
        double x = (double)(_r.next() >> 11) / 9007199254740992.0 * _cum.back();
        size_t i = (size_t)(std::lower_bound(_cum.begin(), _cum.end(), x) - _cum.begin());
        // Keeps the index inside the table should the search find no sum that reaches x.
        return i < _words.size() ? i : _words.size() - 1;
    }
    // The caller's generator, not a copy: it must outlive this object, and text and random data
    // drawn in turn share one sequence.
    Rng& _r;
    std::vector<std::string> _words;
    std::vector<double> _cum;
    std::vector<std::vector<size_t>> _follow;
    std::vector<std::vector<size_t>> _phrases;
    size_t _last = (size_t)-1;
};

// About a third text, a third random data, the rest in many small files.
void seedTree(const std::string& root, long long bytes, int files) {
    // The fixed seed makes the tree repeatable, so two invocations with the same sizes copy the
    // same content. Whatever was at root before is deleted.
    Rng r{0x9e3779b97f4a7c15ULL};
    TextGen gen(r);
    sh("rm -rf '" + root + "' && mkdir -p '" + root + "/text' '" + root + "/data' '" + root + "/small'");
    long long third = bytes / 3;
    // Whole 4 MiB files until the third is reached, so the total can run over. At 512 MiB a third
    // is about 170.7 MiB, which makes 43 text files (172 MiB) and, in the loop below, 22 blobs of
    // 8 MiB (176 MiB). With bytes = 0 neither loop writes a file.
    for (long long done = 0, i = 0; done < third; i++) {
        size_t n = 4 << 20;
        writeFile(root + "/text/doc" + std::to_string(i) + ".txt", gen.text(n));
        done += n;
    }
    for (long long done = 0, i = 0; done < third; i++) {
        size_t n = 8 << 20;
        writeFile(root + "/data/blob" + std::to_string(i) + ".bin", randomData(r, n));
        done += n;
    }
    // Hidden names and modes other than the default, which both tools must carry.
    writeFile(root + "/.profile", gen.text(20000));
    // Set explicitly, because the mode a new file gets from fopen depends on the umask.
    chmod((root + "/.profile").c_str(), 0600);
    mkdir((root + "/.cache").c_str(), 0700);
    writeFile(root + "/.cache/.state.dat", randomData(r, 30000));
    chmod((root + "/.cache/.state.dat").c_str(), 0640);
    chmod((root + "/data").c_str(), 0750);
    // What is left of the request after two nominal thirds, whatever the loops above wrote beyond
    // them.
    long long rest = bytes - 2 * third;
    // 512 MiB over 20000 files comes to 8947 bytes each. The test avoids a division by zero when
    // no small files are wanted, as with --only delta.
    size_t each = files > 0 ? (size_t)(rest / files) : 0;
    for (int i = 0; i < files; i++) {
        // 500 files to a directory, which is created when its first file comes up: f0 makes d0,
        // f500 makes d1, and 20000 files fill d0 to d39. Odd numbers hold text, even ones random
        // data.
        std::string d = root + "/small/d" + std::to_string(i / 500);
        if (i % 500 == 0) mkdir(d.c_str(), 0755);
        writeFile(d + "/f" + std::to_string(i) + (i % 2 ? ".txt" : ".dat"),
                  i % 2 ? gen.text(each) : randomData(r, each));
    }
}

// Hashes in pieces of 1 MiB, so memory use does not grow with the file. A file that cannot be
// opened gives "?", which cannot equal a digest of 64 hex digits.
std::string sha256File(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "?";
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(c, buf.data(), n);
    fclose(f);
    unsigned char d[32];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(c, d, &dl);
    EVP_MD_CTX_free(c);
    char out[65];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in out[64].
    for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Every name below root, hidden ones and leftovers included: type, mode and content.
void manifestInto(const std::string& root, const std::string& rel, std::map<std::string, std::string>& m) {
    // rel is empty for the root and otherwise starts with a slash, so keys look like
    // "/small/d0/f0.dat". They leave root out, which lets source and destination be compared
    // directly.
    DIR* d = opendir((root + rel).c_str());
    if (!d) return;
    // The names are collected and the directory closed before any recursion, so only one directory
    // stream is open at a time, however deep the tree is.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel + "/" + n;
        struct stat st;
        // lstat does not follow symbolic links: a link is recorded as "other" and its target is
        // not walked.
        if (lstat((root + r).c_str(), &st) != 0) continue;
        char mode[16];
        // The permission bits with setuid, setgid and sticky, such as "0640 ". Owner and
        // modification time are not recorded, so a difference in those passes the check.
        snprintf(mode, sizeof mode, "%04o ", (unsigned)(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            m[r] = std::string("d ") + mode;
            manifestInto(root, r, m);
        } else if (S_ISREG(st.st_mode)) {
            m[r] = mode + sha256File(root + r);
        } else {
            m[r] = std::string("other ") + mode;
        }
    }
}

// The map sorts by path, so two trees compare equal whatever order readdir returns their names in.
std::map<std::string, std::string> manifest(const std::string& root) {
    std::map<std::string, std::string> m;
    manifestInto(root, "", m);
    return m;
}

// ---------------------------------------------------------------- the relay

int listenLoopback(int* port) {
    // Close-on-exec keeps the socket out of the programs started later, which could otherwise hold
    // the port open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 64) != 0) die("cannot listen");
    socklen_t sl = sizeof sa;
    // The port in sa was 0, so the kernel chose a free one at bind; it is read back here.
    getsockname(fd, (struct sockaddr*)&sa, &sl);
    *port = ntohs(sa.sin_port);
    return fd;
}

int freePort() { return testports::reserve(); }

// Forwards every accepted connection to the target port and counts the bytes of both directions.
class Relay {
public:
    // The socket is already listening and port is set before the thread starts, so a client may
    // connect as soon as the constructor returns.
    explicit Relay(int target) : _target(target) {
        _fd = listenLoopback(&port);
        _thread = std::thread([this] { loop(); });
    }
    ~Relay() {
        _stop = true;
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        // The accept thread must be joined before _pumps is walked, because it is the one that
        // appends to it. Pumps end at end of stream, so this destructor blocks until the relayed
        // connections are finished.
        _thread.join();
        for (std::thread& t : _pumps) t.join();
    }
    void reset() { up = down = 0; }
    int port = 0;
    // up is client to server, down is server to client. The pump threads add to them while main
    // reads them, hence the atomics.
    std::atomic<long long> up{0}, down{0};

private:
    void loop() {
        while (!_stop) {
            struct pollfd pf = {_fd, POLLIN, 0};
            // The timeout lets the loop look at _stop at least every 200 ms when no connection
            // comes in.
            if (poll(&pf, 1, 200) <= 0) continue;
            int c = accept(_fd, nullptr, nullptr);
            if (c < 0) continue;
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons((uint16_t)_target);
            // If the target refuses, the client's connection is closed too, so the client sees a
            // failure instead of waiting for an answer.
            if (connect(s, (struct sockaddr*)&sa, sizeof sa) != 0) {
                close(c);
                close(s);
                continue;
            }
            int one = 1;
            // Without this Nagle's algorithm could hold back small writes and slow a dialogue of
            // short messages passing through the relay.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // One thread per direction. The descriptors are captured by value because c and s go
            // out of scope at the end of this pass.
            _pumps.emplace_back([c, s, this] { pump(c, s, &up); });
            _pumps.emplace_back([c, s, this] { pump(s, c, &down); });
        }
    }
    static void pump(int from, int to, std::atomic<long long>* count) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = read(from, buf.data(), buf.size());
            if (n <= 0) break;
            *count += n;
            ssize_t off = 0;
            // A socket may take less than it was offered, so the rest is sent from where the last
            // write stopped.
            while (off < n) {
                ssize_t w = write(to, buf.data() + off, (size_t)(n - off));
                if (w <= 0) break;
                off += w;
            }
        }
        // Closes only the sending half, which passes the end of stream on while the opposite pump
        // can still deliver the other side's last data.
        shutdown(to, SHUT_WR);
    }
    int _target;
    int _fd;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::vector<std::thread> _pumps;
};

// ---------------------------------------------------------------- identities

struct Id {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// Adds a non-critical extension whose value is the raw text, with no inner ASN.1 encoding. The 1
// in OBJ_txt2obj accepts dotted numbers only. X509_add_ext stores a copy, which is why everything
// made here is freed again.
void addExt(X509* cert, const char* oid, const std::string& text) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, (const unsigned char*)text.data(), (int)text.size());
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, v);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(obj);
}

// With a null issuer this makes a self-signed CA, otherwise a certificate signed by issuer. A
// non-empty principal adds the two text extensions that the login certificate carries.
Id makeCert(const char* ou, const char* cn, const Id* issuer, const std::string& principal) {
    // Static, so that certificates made in one process get different serial numbers.
    static long serial = 77000;
    Id id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    // The version field counts from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    // Valid from an hour ago until a day ahead; a benchmark that ran longer than a day would
    // outlive its certificates.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_subject_name(id.cert, n);
    // A self-signed certificate names itself as issuer. Both setters copy the name, so n can be
    // freed right after.
    X509_set_issuer_name(id.cert, issuer ? X509_get_subject_name(issuer->cert) : n);
    X509_NAME_free(n);
    X509_set_pubkey(id.cert, id.key);
    if (!issuer) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, id.cert, id.cert, nullptr, nullptr, 0);
        // Marks the root as a CA; chain verification normally refuses an issuer without it.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(id.cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!principal.empty()) {
        addExt(id.cert, "1.1.1.1", principal);
        addExt(id.cert, "1.1.1.2", "c2lnbmF0dXJl");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it.
    X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256());
    return id;
}

// The certificate goes to path and its unencrypted key to path + ".key", the two names the
// server's arguments use.
void writePem(const std::string& path, const Id& id) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, id.cert);
    fclose(f);
    f = fopen((path + ".key").c_str(), "w");
    PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// ---------------------------------------------------------------- the servers

// A server: it ends with this process, killed by a signal included.
pid_t startProcess(const std::vector<std::string>& argv, int* outFd) {
    int p[2];
    if (pipe(p) != 0) die("pipe");
    // Taken before the fork, so the child can tell whether its parent is still the same process.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The death signal covers only a parent that dies after this call. If it died between fork
        // and prctl, getppid() already differs and the child leaves by itself. Linux ties the
        // signal to the thread that forked, so servers must be started from a thread that lasts as
        // long as they should, as main's does.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back((char*)s.c_str());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when exec fails. The parent is not told here; it notices later, when the
        // expected line or the open port does not come.
        _exit(127);
    }
    // While the parent held the write end, readers of the pipe would get no end of file after the
    // server exits.
    close(p[1]);
    if (pid < 0) die("fork");
    // From here on stopServers() ends and reaps this process, on the normal way out as well as
    // from die().
    servers.push_back(pid);
    *outFd = p[0];
    return pid;
}

// Reads single bytes so that nothing beyond the newline is consumed; what follows stays in the
// pipe for the draining thread in main. On timeout or end of file it returns what has arrived so
// far, possibly nothing, so the caller has to check the content.
std::string readLine(int fd, int ms) {
    std::string l;
    long long end = qib_monotonic_ms() + ms;
    while (qib_monotonic_ms() < end) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return l;
        l += c;
    }
    return l;
}

// Tests with a real connection every 50 ms, so the server sees one short connection that carries
// no data. For rsync its CPU lies before the first reading of a timed run.
bool waitPort(int port, int ms) {
    long long end = qib_monotonic_ms() + ms;
    while (qib_monotonic_ms() < end) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        bool ok = connect(s, (struct sockaddr*)&sa, sizeof sa) == 0;
        close(s);
        if (ok) return true;
        usleep(50000);
    }
    return false;
}

// Keeps the last error and ignores progress. The joining space is added even when both texts are
// null, so any reported error leaves error non-empty, and Ours::run needs just that to signal
// failure.
struct Silent : FtListener {
    void onUpdate(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    void onError(const char*, const char*, const char* m, const char* d) override {
        error = std::string(m ? m : "") + " " + (d ? d : "");
    }
    void onComplete(const char*, const char*, long long, long long) override {}
    std::string error;
};

struct Ours {
    int port;
    std::string principal;
    Id login;
    // A job of the contents of src into dest; error text or "".
    std::string run(const std::string& src, const std::string& dest, int viaPort, bool delta) {
        Ft* job = new Ft();
        FtTransaction* t = new FtTransaction(src.c_str(), dest.c_str());
        // Copies what is inside src and not src itself, like the trailing slash the rsync command
        // puts after its source.
        t->contents = true;
        t->level = 6;
        // Like rsync, no backup of what the copy replaces.
        t->noBackups = true;
        // Set for the block sync only; a first copy leaves both fields as the constructor made
        // them.
        if (delta) {
            t->modifiedOnly = true;
            t->algorithm = 2;
        }
        job->add(t);
        Silent l;
        // Runs before copyTo with the same listener, so errors from either step end up in the
        // returned text.
        job->preCopy(&l);
        Principal p(principal.c_str(), "benchdom", "c2lnbmF0dXJl", 1);
        Asset a;
        a.name = strdup("bench-target");
        a.host = strdup("127.0.0.1");
        // The relay's port for the counted run, the server's own port for timed runs.
        a.ftport = viaPort;
        a.agentVersion = strdup("qibrane-1.7.1");
        job->copyTo(&p, &a, nullptr, login.cert, login.key, nullptr, &l, nullptr);
        delete job;
        return l.error;
    }
};

// Takes a copy, so the caller's list keeps its run order. For an even count it returns the upper
// of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string mb(long long b) {
    char t[64];
    snprintf(t, sizeof t, "%.2f MiB", b / 1048576.0);
    return t;
}

// Results of one tool. up and down come from the single run through the relay, the rest from the
// timed direct runs.
struct Row {
    std::string name;
    long long up = 0, down = 0;
    double secs = 0;
    std::vector<double> each = {};  // every timed run, in order
    std::vector<double> cpu = {};   // the client's CPU seconds (user and system) of every timed run
    std::vector<double> scpu = {};  // the server side's CPU seconds of every timed run
};

// User plus system time. RUSAGE_SELF covers all threads of this process; RUSAGE_CHILDREN covers
// only children that have ended and been waited for, so a server that is still running adds
// nothing to it.
double cpuSeconds(int who = RUSAGE_SELF) {
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of a process from /proc: its own, plus those of the children it has reaped when
// withChildren is set. -1 when it is gone.
double procCpu(pid_t pid, bool withChildren) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // Fields after the command, which ends at the last ')': utime is the 14th field of the line.
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long v[4] = {0, 0, 0, 0};
    // The command is field 2, and each space after it starts the next field. Fields 14 to 17 go to
    // v[0] to v[3]: the process's own user and system time, then those of its reaped children.
    int field = 2;
    for (const char* q = p + 1; *q && field < 17; q++) {
        if (*q != ' ') continue;
        field++;
        if (field >= 14 && field <= 17) v[field - 14] = strtoull(q + 1, nullptr, 10);
    }
    // The kernel reports clock ticks. At 100 ticks a second, 250 ticks are 2.50 s, and nothing
    // finer than 0.01 s can be seen.
    double tick = (double)sysconf(_SC_CLK_TCK);
    return (double)(v[0] + v[1] + (withChildren ? v[2] + v[3] : 0)) / tick;
}

// Waits (at most 10 s) until pid has no live children, so that their CPU is counted in its own.
void waitChildrenReaped(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 1000; i++) {
        FILE* f = fopen(path.c_str(), "r");
        // Where this file cannot be read, a fixed pause of 200 ms stands in for the check.
        if (!f) {
            usleep(200000);
            return;
        }
        int c = fgetc(f);
        fclose(f);
        // An empty file means no children are left; otherwise the loop looks again after 10 ms, up
        // to 1000 times.
        if (c == EOF) return;
        usleep(10000);
    }
}

// Our server's children are reaped by the system (they leave no CPU with their parent): the CPU
// of the stream's child is sampled while it lives, and read once more at the end of the run.
class ChildCpu {
public:
    void start(std::atomic<int>* lastChild) {
        // Remembers the child of an earlier run so that its CPU is not charged to this one.
        // start() must therefore come before the transfer that makes the server report a new
        // child.
        _before = lastChild->load();
        _stop = false;
        _cpu = 0;
        _thread = std::thread([this, lastChild] {
            while (!_stop) {
                int c = lastChild->load();
                if (c > 0 && c != _before) {
                    _child = c;
                    double v = procCpu(c, true);
                    // procCpu returns -1 once the child is gone, and the last good sample is then
                    // kept.
                    if (v >= 0) _cpu = v;
                }
                usleep(5000);
            }
        });
    }
    // Must follow each start(), since destroying a joinable std::thread ends the program. The
    // extra reading catches CPU used since the last 5 ms sample if the child still exists. If no
    // new child was seen the result is 0.
    double stop() {
        if (_child > 0) {
            double v = procCpu(_child, true);
            if (v >= 0) _cpu = v;
        }
        _stop = true;
        _thread.join();
        return _cpu;
    }

private:
    std::thread _thread;
    std::atomic<bool> _stop{false};
    // Written by the sampling thread and read by stop(). _before is set before that thread starts
    // and stays fixed during the run, so it can be a plain int.
    std::atomic<int> _child{0};
    int _before = 0;
    std::atomic<double> _cpu{0};
};

// Wall times say little on a loaded machine; the CPU each end used says what it costs.
void printRuns(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        printf("  %-29s runs:", r.name.c_str());
        for (double x : r.each) printf(" %.2f", x);
        printf("  (client CPU s:");
        for (double x : r.cpu) printf(" %.2f", x);
        printf("; server CPU s:");
        for (double x : r.scpu) printf(" %.2f", x);
        printf(")\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string server, work = "/tmp/ft_bench";
    long long totalMb = 512, deltaMb = 256;
    int files = 20000, runs = 5;
    std::string only;
    // Options come in name and value pairs. --only with a value other than initial or delta falls
    // through to the unknown option error.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--server")
            server = v;
        else if (a == "--work")
            work = v;
        else if (a == "--mb")
            totalMb = atoll(v.c_str());
        else if (a == "--files")
            files = atoi(v.c_str());
        else if (a == "--delta-mb")
            deltaMb = atoll(v.c_str());
        else if (a == "--runs")
            runs = atoi(v.c_str());
        else if (a == "--only" && (v == "initial" || v == "delta"))
            only = v;
        else
            die("unknown option " + a);
    }
    if (server.empty()) die("--server PATH of qib-ft-server is required");
    // A write to a connection the peer has closed then returns an error; by default the signal
    // would kill the whole benchmark, for instance from a relay thread.
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    // Owner and group names of the files sent come from the credential helper, which the server
    // program also is.
    snprintf(commandPath, sizeof commandPath, "%s", server.c_str());
    struct passwd* pw = getpwuid(geteuid());
    std::string user = pw ? pw->pw_name : "root";
    // The work directory is deleted here and again at the end, so --work must not name a directory
    // with anything worth keeping.
    sh("rm -rf '" + work + "' && mkdir -p '" + work + "'");

    // Our server.
    Id ca = makeCert("ServerCert", "benchdom", nullptr, "");
    Id agent = makeCert("AgentCert", "bench-agent", &ca, "");
    Ours ours;
    // The same string goes into the login certificate below and to the Principal that Ours::run
    // builds.
    ours.principal = "1`" + user + ",`" + user + "@qib-drel/u,`" + user + "@U-LOCAL/u,";
    ours.login = makeCert("LoginCert", "bench-user", &ca, ours.principal);
    writePem(work + "/agent.pem", agent);
    writePem(work + "/ca.pem", ca);
    int ftOut = -1;
    std::vector<std::string> ftArgs = {
        server,      "-cert",   work + "/agent.pem", "-key", work + "/agent.pem.key", "-ca", work + "/ca.pem",
        "-services", "U-LOCAL", "-lockUser",         user};
    if (getenv("FT_BENCH_LOG")) ftArgs.insert(ftArgs.end(), {"-log", getenv("FT_BENCH_LOG")});
    startProcess(ftArgs, &ftOut);
    // The first line the server prints has to be "PORT <n>". An empty or partial line after 20 s
    // fails the test below and ends the benchmark.
    std::string l = readLine(ftOut, 20000);
    if (l.rfind("PORT ", 0) != 0) die("qib-ft-server did not start");
    ours.port = atoi(l.c_str() + 5);
    // A thread drains its lines and keeps the latest stream child's id ("CHILD <pid>").
    static std::atomic<int> lastChild{0};
    std::thread([ftOut] {
        std::string line;
        char c;
        while (read(ftOut, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.rfind("CHILD ", 0) == 0) lastChild = atoi(line.c_str() + 6);
            line.clear();
        }
    }).detach();

    // The rsync daemon.
    int rsyncPort = freePort();
    // The daemon's module serves this fixed directory, so every rsync run writes here, and clean()
    // recreates it under the same path.
    std::string rdest = work + "/rsync-dest";
    mkdir(rdest.c_str(), 0755);
    writeFile(work + "/rsyncd.conf", "pid file = " + work +
                                         "/rsyncd.pid\nuse chroot = false\n[bench]\npath = " + rdest +
                                         "\nread only = false\nuid = " + user + "\ngid = *\n");
    int rsOut = -1;
    // --no-detach keeps the daemon in the process started here. If it forked away, rsPid would
    // name a finished process, and neither stopServers nor the CPU readings would reach the
    // daemon.
    pid_t rsPid = startProcess({"rsync", "--daemon", "--no-detach", "--config=" + work + "/rsyncd.conf",
                                "--port=" + std::to_string(rsyncPort), "--address=127.0.0.1"},
                               &rsOut);
    if (!waitPort(rsyncPort, 10000)) die("the rsync daemon did not start");

    std::string src = work + "/src", odest = work + "/ours-dest";
    // The delta part makes its own source, so the tree shrinks to the few hidden files.
    if (only == "delta") {
        totalMb = 0;
        files = 0;
    }
    printf("seeding %lld MiB (%d small files) ...\n", totalMb, files);
    fflush(stdout);
    seedTree(src, totalMb << 20, files);
    // check captures this variable by reference; the delta part assigns a new manifest to it, and
    // the same check then tests against that.
    auto want = manifest(src);
    sh("cat $(find '" + src + "' -type f) > /dev/null");  // warm cache

    // The slash after from makes rsync copy the directory's contents. Its output replaces
    // rsync.out on each run, and any status other than 0 counts as failure.
    auto rsync = [&](const std::string& from, int port, const std::string& opts) {
        std::string cmd = "rsync " + opts + " '" + from + "/' rsync://127.0.0.1:" + std::to_string(port) +
                          "/bench/ > " + work + "/rsync.out 2>&1";
        return sh(cmd);
    };
    auto clean = [&](const std::string& d) { sh("rm -rf '" + d + "' && mkdir -p '" + d + "'"); };
    auto check = [&](const std::string& d, const char* who) {
        if (manifest(d) != want) die(std::string("manifest differs after ") + who);
    };

    // Timed runs of each tool: wall time, the client's CPU and the server side's CPU per run. Our
    // client runs in this process; rsync's client is a child this process waits for, and its
    // daemon reaps the children that serve each connection.
    auto timeOurs = [&](Row& r, const std::function<void()>& reset, const std::string& from,
                        const std::string& to, bool delta) {
        std::vector<double> t;
        for (int i = 0; i < runs; i++) {
            // The reset lies before the clock starts. The check comes after all readings, because
            // its hashing runs in this process and would otherwise count as client CPU.
            reset();
            ChildCpu server;
            server.start(&lastChild);
            double s = now();
            double c = cpuSeconds();
            std::string e = ours.run(from, to, ours.port, delta);
            t.push_back(now() - s);
            r.cpu.push_back(cpuSeconds() - c);
            r.scpu.push_back(server.stop());
            if (!e.empty()) die("our run failed: " + e);
            check(to, "our run");
        }
        r.secs = median(t);
        r.each = t;
    };
    auto timeRsync = [&](Row& r, const std::function<void()>& reset, const std::string& from,
                         const std::string& opts) {
        std::vector<double> t;
        for (int i = 0; i < runs; i++) {
            reset();
            // The kernel adds a child's CPU to its parent only when the child is reaped. Waiting
            // before the first reading keeps earlier connections out of this run, and waiting
            // before the second brings this run's connection in.
            waitChildrenReaped(rsPid);
            double server = procCpu(rsPid, true);
            double s = now();
            // Read after the reset, so the rm, mkdir and cp it ran are already in the starting
            // value. The difference is the shell and the rsync client processes.
            double c = cpuSeconds(RUSAGE_CHILDREN);
            if (rsync(from, rsyncPort, opts) != 0) die("rsync failed");
            t.push_back(now() - s);
            r.cpu.push_back(cpuSeconds(RUSAGE_CHILDREN) - c);
            waitChildrenReaped(rsPid);
            r.scpu.push_back(procCpu(rsPid, true) - server);
            check(rdest, "rsync");
        }
        r.secs = median(t);
        r.each = t;
    };
    auto printTable = [&](const std::vector<Row>& rows, bool rate, long long mib) {
        printf("%-29s %12s %12s %9s %9s %11s %11s\n", "tool", "wire up", "wire down", "seconds",
               rate ? "MiB/s" : "", "client CPU", "server CPU");
        for (const Row& r : rows) {
            printf("%-29s %12s %12s %9.2f ", r.name.c_str(), mb(r.up).c_str(), mb(r.down).c_str(), r.secs);
            if (rate)
                printf("%9.1f ", mib / r.secs);
            else
                printf("%9s ", "");
            printf("%11.2f %11.2f\n", median(r.cpu), median(r.scpu));
        }
        printRuns(rows);
    };

    if (only != "delta") {
        std::vector<Row> initial;
        {
            Row r{"qibrane"};
            // Only the counted run goes through the relay; the timed runs below connect to
            // ours.port directly.
            Relay relay(ours.port);
            clean(odest);
            std::string e = ours.run(src, odest, relay.port, false);
            if (!e.empty()) die("our copy failed: " + e);
            check(odest, "our copy (relay)");
            r.up = relay.up;
            r.down = relay.down;
            timeOurs(
                r, [&] { clean(odest); }, src, odest, false);
            initial.push_back(r);
        }
        // The last is like for like: zlib at our table's level for text, and the noise files
        // stored, as our probe stores them.
        const char* likeForLike = "-a --compress-choice=zlib --compress-level=8 --skip-compress=bin/dat";
        std::string compressor = "?";
        // The order fixes the indexes used in the ratios below: initial[0] is our client, [1] is
        // -a, [2] is -a -z and [3] the like-for-like run.
        for (const char* opts : {"-a", "-a -z", likeForLike}) {
            Row r{std::string("rsync ") + opts};
            // The full option text would not fit the 29 columns of the table.
            if (std::string(opts) == likeForLike) r.name = "rsync zlib 8, bin/dat stored";
            Relay relay(rsyncPort);
            clean(rdest);
            std::string o = opts;
            // Makes rsync report the compressor it negotiated. Only the relay run has it; the
            // timed runs use opts unchanged.
            if (o == "-a -z") o += " --debug=nstr";
            if (rsync(src, relay.port, o) != 0) die("rsync failed");
            if (o.find("nstr") != std::string::npos) {
                FILE* f = fopen((work + "/rsync.out").c_str(), "r");
                char line[512];
                while (f && fgets(line, sizeof line, f))
                    if (strstr(line, "ompress")) compressor = line;
                if (f) fclose(f);
            }
            check(rdest, "rsync (relay)");
            r.up = relay.up;
            r.down = relay.down;
            timeRsync(
                r, [&] { clean(rdest); }, src, opts);
            initial.push_back(r);
        }
        printf("\n== initial copy: %lld MiB in %zu entries, median of %d runs\n", totalMb, want.size(), runs);
        printf("rsync -z compressor: %s", compressor.c_str());
        if (compressor.empty() || compressor.back() != '\n') printf("\n");
        printf("like for like: rsync %s\n", likeForLike);
        printTable(initial, true, totalMb);
        // Below 1 means our client used less. The rate is the inverse of the time: 2 s against 4 s
        // prints time 0.50 and rate 2.00.
        printf("ratio ours/rsync -z (zstd; information): wire %.2f, time %.2f (rate %.2f)\n",
               (double)(initial[0].up + initial[0].down) / (initial[2].up + initial[2].down),
               initial[0].secs / initial[2].secs, initial[2].secs / initial[0].secs);
        printf(
            "ratio ours/rsync like for like: wire %.2f, time %.2f (rate %.2f), client CPU %.2f, server CPU "
            "%.2f\n",
            (double)(initial[0].up + initial[0].down) / (initial[3].up + initial[3].down),
            initial[0].secs / initial[3].secs, initial[3].secs / initial[0].secs,
            median(initial[0].cpu) / median(initial[3].cpu),
            median(initial[0].scpu) / median(initial[3].scpu));
    }

    if (only != "initial") {
        // Delta: one big file against its old version at the destination, older than the source.
        std::string dsrc = work + "/dsrc", base = work + "/delta-base.bin";
        Rng r{12345};
        // Written once and left unchanged; both cases derive the new version from it, and each
        // reset copies it to the destination as the old one.
        writeFile(base, randomData(r, (size_t)(deltaMb << 20)));
        std::string changed = dsrc + "/big.bin";
        struct Case {
            const char* title;
            std::function<void()> make;
        };
        std::vector<Case> cases = {
            {"1% overwritten in runs at seeded offsets, same size",
             [&] {
                 sh("cp '" + base + "' '" + changed + "'");
                 int fd = open(changed.c_str(), O_WRONLY);
                 // 1% of 256 MiB is 2684354 bytes, spent in runs of 4096 to 65535 bytes with the
                 // last one shortened to fit. Runs may overlap, so slightly fewer bytes can differ
                 // in the end.
                 long long size = deltaMb << 20, left = size / 100;
                 while (left > 0) {
                     long long run = 4096 + (long long)(r.next() % (60 * 1024));
                     if (run > left) run = left;
                     // Subtracting run keeps the write inside the file, so its size does not
                     // change.
                     long long at = (long long)(r.next() % (unsigned long long)(size - run));
                     // The 8 extra bytes hold the zero tail randomData may leave; only the first
                     // run bytes are written.
                     std::string d = randomData(r, (size_t)run + 8);
                     if (pwrite(fd, d.data(), (size_t)run, (off_t)at) != run) die("pwrite");
                     left -= run;
                 }
                 close(fd);
             }},
            // Block-aligned digests resend everything after the insert; a rolling match would not.
            {"one byte inserted at offset 1000",
             [&] {
                 // tail counts from 1, so +1001 starts at offset 1000, right after the bytes head
                 // copied. The new file is one byte longer than the base.
                 sh("head -c 1000 '" + base + "' > '" + changed + "' && printf 'X' >> '" + changed +
                    "' && tail -c +1001 '" + base + "' >> '" + changed + "'");
             }},
        };
        auto resetDelta = [&](const std::string& d) {
            clean(d);
            // A fresh copy would have a recent time. In the first case the sizes are equal too, so
            // the older time is what tells a tool that compares size and time that the file has
            // changed.
            sh("cp '" + base + "' '" + d + "/big.bin' && touch -d '2 hours ago' '" + d + "/big.bin'");
        };
        for (const Case& k : cases) {
            sh("rm -rf '" + dsrc + "' && mkdir -p '" + dsrc + "'");
            k.make();
            want = manifest(dsrc);
            std::vector<Row> delta;
            {
                Row row{"qibrane alg 2"};
                Relay relay(ours.port);
                resetDelta(odest);
                std::string e = ours.run(dsrc, odest, relay.port, true);
                if (!e.empty()) die("our sync failed: " + e);
                check(odest, "our sync (relay)");
                row.up = relay.up;
                row.down = relay.down;
                timeOurs(
                    row,
                    [&] {
                        resetDelta(odest);
                        // The reset has just rewritten the old version, so both versions are read
                        // into the page cache here, outside the timed part.
                        sh("cat '" + odest + "/big.bin' '" + changed + "' > /dev/null");
                    },
                    dsrc, odest, true);
                delta.push_back(row);
            }
            {
                Row row{"rsync -a"};
                Relay relay(rsyncPort);
                resetDelta(rdest);
                // A transfer through a daemon counts as remote, so rsync uses its delta algorithm
                // by default; between two local paths it would send whole files.
                if (rsync(dsrc, relay.port, "-a") != 0) die("rsync failed");
                check(rdest, "rsync delta (relay)");
                row.up = relay.up;
                row.down = relay.down;
                timeRsync(
                    row,
                    [&] {
                        resetDelta(rdest);
                        sh("cat '" + rdest + "/big.bin' '" + changed + "' > /dev/null");
                    },
                    dsrc, "-a");
                delta.push_back(row);
            }
            printf("\n== delta: %lld MiB file, %s, median of %d runs\n", deltaMb, k.title, runs);
            // The rate column stays blank here, since the size of the file says little about how
            // much was sent.
            printTable(delta, false, deltaMb);
            printf("ratio ours/rsync: wire %.2f, time %.2f\n",
                   (double)(delta[0].up + delta[0].down) / (delta[1].up + delta[1].down),
                   delta[0].secs / delta[1].secs);
        }
    }

    // The servers go first, because the rsync daemon's module and pid file lie in the directory
    // removed next.
    stopServers();
    sh("rm -rf '" + work + "'");
    return 0;
}
