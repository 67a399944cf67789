/*
 * Stores secrets on disk in encrypted containers and hands them out again as passwords or sealed
 * security objects. cryb_scatter spreads the data over random-filled pages, encrypts them and
 * appends an MD5 digest; cryb_gather takes the steps in reverse, checking digest, padding and
 * guard bytes on the way. Both use one page layout, built once, and a process-wide key and IV that
 * cryb_loadKeyFile can replace. The Qibrane methods map names to container files under security/,
 * and getLoginAndPassword turns a principal's stored entry into a clear password. A container
 * opens only under the key that sealed it, so a key file has to be loaded before containers are
 * used.
 */
#include "server/secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "directory/principal.h"
#include "directory/secobj.h"
#include "runtime/guid_mac.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/sem.h"
#include "server/domctxt.h"
#include "server/ha.h"
#include "server/qibrane.h"

namespace {

// Page layout of the container. Every page holds PAGE_DATA data bytes; the remaining positions carry
// the guard bytes, and in the first page the table selector and the four length bytes.
enum { PAGE = 4096, PAGE_DATA = 4043, GUARDS = 48, TABLES = 8, MD5_LEN = 16, IV_LEN = 16, KEY_LEN = 32 };
// Containers hold short secrets; anything larger than this is not one of ours.
const size_t MAX_FILE = 4u << 20;

// Hashed into the container key that applies when no key file supplies one. Changing a byte makes
// the containers sealed under that key unreadable.
const unsigned char BUILTIN_KEY_SEED[KEY_LEN] = {
    0x3a, 0x91, 0x5c, 0xe2, 0x07, 0xb4, 0x68, 0x1f, 0xd3, 0x42, 0x9e, 0x75, 0x2b, 0xc8, 0x61, 0x0d,
    0xf4, 0x86, 0x39, 0xa7, 0x5e, 0x13, 0xcb, 0x70, 0x24, 0x9a, 0xe9, 0x4f, 0xb1, 0x06, 0x7d, 0xc3};
const unsigned char BUILTIN_IV[IV_LEN] = {0x6b, 0x1d, 0xa0, 0x57, 0xe8, 0x33, 0x94, 0x0c,
                                          0x4e, 0xb9, 0x72, 0x25, 0xdf, 0x88, 0x11, 0xc6};

// Offsets within one page. table[t][i] is the offset of the page's i-th data byte under table t.
// The three kinds of position do not overlap: 48 guards + 1 selector + 4 length bytes + 4043 data
// bytes = 4096.
struct Layout {
    int guardPos[GUARDS];
    unsigned char guardVal[GUARDS];
    int selectorPos;
    int lengthPos[4];
    int table[TABLES][PAGE_DATA];
};

// Set once by buildLayout through getLayout, then read without a lock because nothing changes or
// frees it afterwards.
Layout* layout = nullptr;
std::once_flag layoutOnce;
// Guards containerKey and containerIv, which must change together and be copied together.
CriticalBlock keyLock;
unsigned char containerKey[KEY_LEN];
unsigned char containerIv[IV_LEN];

// Xorshift step that advances s in place. A state of zero would stay zero, so the seed must not be
// zero.
unsigned int nextRand(unsigned int& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The tables are derived from constants, so every build reads every other build's files.
void buildLayout() {
    Layout* l = new Layout;
    bool reserved[PAGE] = {false};
    // 89 is odd, so i * 89 mod 4096 visits distinct positions.
    int k = 0;
    // k runs on through the guards, the selector and the length bytes, so the 53 positions stay
    // distinct. Guards start at 17, 106, 195; the selector (k = 48) lands on 4289 % 4096 = 193,
    // and the length bytes on 282, 371, 460 and 549.
    for (int i = 0; i < GUARDS; i++, k++) {
        l->guardPos[i] = (k * 89 + 17) % PAGE;
        l->guardVal[i] = (unsigned char)(i * 37 + 0x5a);
        reserved[l->guardPos[i]] = true;
    }
    l->selectorPos = (k++ * 89 + 17) % PAGE;
    reserved[l->selectorPos] = true;
    for (int i = 0; i < 4; i++, k++) {
        l->lengthPos[i] = (k * 89 + 17) % PAGE;
        reserved[l->lengthPos[i]] = true;
    }
    // The offsets left over, in ascending order: 4096 - 53 = 4043, exactly PAGE_DATA, which the
    // memcpy into the table below depends on. Adding a reserved byte means lowering PAGE_DATA as
    // well.
    std::vector<int> free;
    for (int p = 0; p < PAGE; p++)
        if (!reserved[p]) free.push_back(p);
    for (int t = 0; t < TABLES; t++) {
        std::vector<int> perm = free;
        // Each table has its own seed, so the shuffles differ. The unsigned product wraps, and
        // none of the eight seeds comes out as zero.
        unsigned int s = 0x9e3779b9u ^ (unsigned int)(t * 0x85ebca6bu + 1);
        // Fisher-Yates shuffle driven by nextRand. Any change to the seed, the order or the
        // modulus moves the data bytes and makes existing containers unreadable.
        for (int i = (int)perm.size() - 1; i > 0; i--) {
            int j = (int)(nextRand(s) % (unsigned int)(i + 1));
            std::swap(perm[i], perm[j]);
        }
        memcpy(l->table[t], perm.data(), sizeof l->table[t]);
    }
    layout = l;
}

// Safe to call from several threads at once: call_once lets one build the tables while the others
// wait for it.
const Layout& getLayout() {
    std::call_once(layoutOnce, buildLayout);
    return *layout;
}

// The caller holds keyLock, since both the key and the IV are overwritten.
void setBuiltinContainerKey() {
    // The key is a digest of the stored constants, never the constants themselves.
    unsigned int n = 0;
    EVP_Digest(BUILTIN_KEY_SEED, sizeof BUILTIN_KEY_SEED, containerKey, &n, EVP_sha256(), NULL);
    memcpy(containerIv, BUILTIN_IV, IV_LEN);
}

// Installs the built-in key at most once, so a later call cannot undo a key that was loaded from a
// file in between.
std::once_flag keyOnce;
void ensureKey() {
    std::call_once(keyOnce, [] {
        CriticalSection cs(keyLock);
        setBuiltinContainerKey();
    });
}

// Runs AES-256-CBC over in; the output buffer holds len + 16 bytes.
bool aes(bool encrypt, const unsigned char* in, size_t len, unsigned char* out, size_t* outLen) {
    // Covers a call that comes before cryb_init, when the key would otherwise still be unset.
    ensureKey();
    unsigned char key[KEY_LEN], iv[IV_LEN];
    {
        // Copied under the lock so that key and IV belong to the same load, and the cipher itself
        // can then run without holding the lock.
        CriticalSection cs(keyLock);
        memcpy(key, containerKey, KEY_LEN);
        memcpy(iv, containerIv, IV_LEN);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int a = 0, b = 0;
    // The default padding always adds 1 to 16 bytes, and a full 16 when len is already a multiple
    // of 16, hence the larger output buffer. On decryption, bad padding makes the final call fail.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &a, in, (int)len) == 1 && EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    cryb_wipe(key, sizeof key);
    *outLen = ok ? (size_t)(a + b) : 0;
    return ok;
}

// Writes MD5_LEN bytes to out and returns false if the digest cannot be computed.
bool md5(const unsigned char* data, size_t len, unsigned char* out) {
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_md5(), NULL) == 1 && n == MD5_LEN;
}

// Succeeds only with exactly len bytes: short reads are continued, interrupted ones repeated, and
// an early end of file is a failure. A len of 0 succeeds without reading.
bool readFully(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// Returns -1 for a character that is not a hex digit; parseHex relies on the sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly n bytes of hex into out.
bool parseHex(const std::string& text, unsigned char* out, size_t n) {
    if (text.size() != n * 2) return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    return true;
}

// Strips carriage returns too, so key files with CRLF line ends parse the same. Text of blanks
// only becomes empty.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

// The volatile pointer keeps the compiler from dropping the writes as dead stores when the buffer
// is not read again.
void cryb_wipe(void* p, size_t n) {
    volatile unsigned char* v = (volatile unsigned char*)p;
    while (n--) *v++ = 0;
}

// Returns 0 when keys were set, 1 when the file does not exist and -1 when it is refused; in the
// last two cases the current keys stay in force. A null path goes back to the built-in key.
int cryb_loadKeyFile(const char* path) {
    getLayout();
    // Uses up the one-time initialisation first. Otherwise the first aes call after this load
    // would run it and put the built-in key back over the loaded one.
    ensureKey();
    if (path == nullptr) {
        CriticalSection cs(keyLock);
        setBuiltinContainerKey();
        Crypto::setKey(NULL, NULL);
        return 0;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last path component.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return 1;
    if (fd < 0) {
        log(errno, "Secret key file %s ignored: cannot be opened", path);
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor, so the answers hold for the very file that is read below.
    // The mask 077 refuses any permission bit for group or others.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size > 65536) {
        log(0,
            "Secret key file %s ignored: it must be a regular file of this user, closed to group and others",
            path);
        close(fd);
        return -1;
    }
    std::string text((size_t)st.st_size, '\0');
    bool ok = readFully(fd, (unsigned char*)&text[0], text.size());
    close(fd);
    if (!ok) {
        log(0, "Secret key file %s ignored: cannot be read", path);
        return -1;
    }
    // Parsed into locals first and copied to the live keys only after the last line, so a bad
    // entry halfway leaves the current keys whole.
    unsigned char ck[KEY_LEN], civ[IV_LEN], lk[Crypto::KEY_LEN], liv[Crypto::IV_LEN];
    bool haveCk = false, haveCiv = false, haveLk = false, haveLiv = false;
    size_t pos = 0;
    int line = 0;
    bool bad = false;
    while (pos < text.size() && !bad) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string l = trim(text.substr(pos, end - pos));
        pos = end + 1;
        line++;
        // Blank lines and lines starting with # are skipped, so an empty file is valid and leaves
        // every key at its default.
        if (l.empty() || l[0] == '#') continue;
        size_t colon = l.find(':');
        if (colon == std::string::npos) {
            bad = true;
            break;
        }
        std::string key = trim(l.substr(0, colon)), value = trim(l.substr(colon + 1));
        // Each branch sets its have flag and bad from the same result. A key needs 64 hex digits
        // and an IV 32; an unknown name rejects the whole file, and a repeated name takes the last
        // value.
        if (key == "container_key")
            bad = !(haveCk = parseHex(value, ck, sizeof ck));
        else if (key == "container_iv")
            bad = !(haveCiv = parseHex(value, civ, sizeof civ));
        else if (key == "legacy_key")
            bad = !(haveLk = parseHex(value, lk, sizeof lk));
        else if (key == "legacy_iv")
            bad = !(haveLiv = parseHex(value, liv, sizeof liv));
        else
            bad = true;
    }
    cryb_wipe(&text[0], text.size());
    if (bad) {
        // The line number only: the value may be a key.
        log(0, "Secret key file %s ignored: bad entry at line %d", path, line);
        cryb_wipe(ck, sizeof ck);
        cryb_wipe(lk, sizeof lk);
        return -1;
    }
    {
        CriticalSection cs(keyLock);
        // Starts from the built-in pair so that an entry the file lacks gets its default rather
        // than a value from an earlier load.
        setBuiltinContainerKey();
        if (haveCk) memcpy(containerKey, ck, KEY_LEN);
        if (haveCiv) memcpy(containerIv, civ, IV_LEN);
    }
    Crypto::setKey(haveLk ? lk : NULL, haveLiv ? liv : NULL);
    cryb_wipe(ck, sizeof ck);
    cryb_wipe(lk, sizeof lk);
    log(0, "Secret keys read from %s", path);
    return 0;
}

void cryb_init() {
    getLayout();
    ensureKey();
    const char* install = Qibrane::instance()->installDir();
    std::string path = std::string(install ? install : ".") + "/security/secret-keys";
    // The result is not needed: with a missing or refused file the keys already in place stay in
    // use.
    cryb_loadKeyFile(path.c_str());
}

// Returns 0 once the container is written and -1 otherwise. The data may hold any bytes, as its
// length is stored with it.
int cryb_scatter(const char* path, const void* data, size_t length) {
    const Layout& l = getLayout();
    // At most 2 MiB of data, so that the file with page overhead, padding and digest stays under
    // the MAX_FILE limit that cryb_gather applies. The largest input gives 519 pages, about 2.1
    // million bytes.
    if (length > MAX_FILE / 2) {
        log(0, "Unable to write cipher block: %s", path);
        return -1;
    }
    // Rounds up with some slack, so there is always at least one page for the selector and length:
    // 0 bytes give (0 + 4095) / 4043 = 1 page, and 3991 bytes already give 2.
    size_t pages = (length + 4095) / PAGE_DATA;
    size_t plainLen = pages * PAGE;
    int rfd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (rfd < 0) return -1;
    unsigned char sel[4];
    // The pages are filled with random bytes before anything is placed, so positions the data does
    // not reach hold noise instead of zeros.
    std::vector<unsigned char> plain(plainLen);
    bool ok = readFully(rfd, sel, sizeof sel) && readFully(rfd, plain.data(), plainLen);
    int err = errno;
    close(rfd);
    if (!ok) {
        log(err, "Error: unable to read /dev/urandom. Cannot store item");
        return -1;
    }
    int s32 =
        (int)((unsigned)sel[0] | (unsigned)sel[1] << 8 | (unsigned)sel[2] << 16 | (unsigned)sel[3] << 24);
    // Widened to long long before taking the absolute value, because the smallest int has no
    // positive int counterpart. The result lies in 0 to 7.
    int table = (int)(llabs((long long)s32) % TABLES);
    const unsigned char* in = (const unsigned char*)data;
    size_t done = 0;
    for (size_t p = 0; p < pages; p++) {
        unsigned char* page = plain.data() + p * PAGE;
        for (int i = 0; i < GUARDS; i++) page[l.guardPos[i]] = l.guardVal[i];
        if (p == 0) {
            page[l.selectorPos] = (unsigned char)table;
            uint32_t n = (uint32_t)length;
            // Lowest byte first: a length of 300 is stored as 44, 1, 0, 0.
            for (int i = 0; i < 4; i++) page[l.lengthPos[i]] = (unsigned char)(n >> (8 * i));
        }
        // done carries on across pages, and every page uses the table chosen once above;
        // cryb_gather walks in the same order.
        for (int i = 0; i < PAGE_DATA && done < length; i++) page[l.table[table][i]] = in[done++];
    }
    // Room for the padding block and the digest: one page of 4096 becomes 4112 encrypted bytes
    // plus 16, a file of 4128.
    std::vector<unsigned char> out(plainLen + IV_LEN + MD5_LEN);
    size_t cipherLen = 0;
    ok = aes(true, plain.data(), plainLen, out.data(), &cipherLen);
    cryb_wipe(plain.data(), plainLen);
    // The digest covers the encrypted bytes, so a damaged file is noticed before any decryption.
    if (!ok || !md5(out.data(), cipherLen, out.data() + cipherLen)) {
        log(0, "Unable to write cipher block: %s", path);
        return -1;
    }
    // A temporary beside the target, renamed over it and the directory synced, so a crash never
    // leaves half a secret and a power cut keeps the one stored.
    if (writeWholeFile(AT_FDCWD, path, out.data(), cipherLen + MD5_LEN, 0600) != 0) {
        log(errno, "Unable to write cipher block: %s", path);
        return -1;
    }
    return 0;
}

// Returns a malloc'd block that the caller wipes and frees, or null with *length set to 0. One
// zero byte follows the data and is not counted in *length.
char* cryb_gather(const char* path, size_t* length) {
    const Layout& l = getLayout();
    if (length) *length = 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        log(errno, "Unable to stat cipher block: %s", path);
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        log(errno, "Unable to open cipher block: %s", path);
        return nullptr;
    }
    // Asked again on the descriptor, because the path may have come to name another file since the
    // stat above.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > MAX_FILE) {
        close(fd);
        log(0, "Unable to allocate memory cipher block: %s, size = %d", path, (int)st.st_size);
        return nullptr;
    }
    size_t size = (size_t)st.st_size;
    unsigned char* buf = (unsigned char*)malloc(size ? size : 1);
    if (!buf) {
        close(fd);
        log(0, "Unable to allocate memory cipher block: %s, size = %d", path, (int)size);
        return nullptr;
    }
    bool ok = readFully(fd, buf, size);
    close(fd);
    if (!ok) {
        free(buf);
        log(errno, "Unable to read cipher block: %s", path);
        return nullptr;
    }
    unsigned char digest[MD5_LEN];
    // The size test comes first, since size - MD5_LEN would wrap around for a shorter file.
    if (size <= MD5_LEN || !md5(buf, size - MD5_LEN, digest) ||
        memcmp(digest, buf + size - MD5_LEN, MD5_LEN) != 0) {
        free(buf);
        log(0, "MD5 sum failure in cipher block: %s", path);
        log(0, "    Someone has tampered with this file");
        return nullptr;
    }
    size_t cipherLen = size - MD5_LEN;
    std::vector<unsigned char> plain(cipherLen + IV_LEN);
    size_t plainLen = 0;
    ok = aes(false, buf, cipherLen, plain.data(), &plainLen);
    free(buf);
    char* result = nullptr;
    // cryb_scatter writes whole pages only. Requiring at least one also keeps the selector and
    // length reads below within the buffer.
    if (!ok || plainLen == 0 || plainLen % PAGE != 0) {
        log(0, "Unable to interpret cipher block: %s", path);
    } else {
        size_t pages = plainLen / PAGE;
        bool guards = true;
        for (size_t p = 0; p < pages && guards; p++) {
            // Every page carries the same 48 guards, so a wrong key or layout that got past the
            // padding shows up here.
            for (int i = 0; i < GUARDS; i++) {
                if (plain[p * PAGE + l.guardPos[i]] != l.guardVal[i]) {
                    if (p == 0)
                        log(0, "Unable to decode cipher block %s, guard failed.", path);
                    else
                        log(0, "Unable to interpret cipher block: %s, guard failed.", path);
                    guards = false;
                    break;
                }
            }
        }
        int table = plain[l.selectorPos];
        uint32_t n = 0;
        for (int i = 0; i < 4; i++) n |= (uint32_t)plain[l.lengthPos[i]] << (8 * i);
        // Both values come from the file, and they index the tables and size the copy, so they are
        // bounded before use.
        if (guards && (table >= TABLES || (size_t)n > pages * PAGE_DATA)) {
            log(0, "Unable to interpret cipher block: %s", path);
        } else if (guards) {
            // The extra byte lets callers treat the result as a C string, even when n is 0.
            result = (char*)malloc((size_t)n + 1);
            if (result) {
                size_t done = 0;
                for (size_t p = 0; p < pages && done < n; p++)
                    for (int i = 0; i < PAGE_DATA && done < n; i++)
                        result[done++] = (char)plain[p * PAGE + l.table[table][i]];
                result[n] = 0;
                if (length) *length = n;
            }
        }
    }
    cryb_wipe(plain.data(), plain.size());
    return result;
}

// ---------------------------------------------------------------- the daemon's secrets

namespace {

// A name becomes part of a file name under security/: nothing that leaves that folder or hides in it.
bool safeName(const char* name) {
    // Null, empty, dot names, slashes and control characters are refused. Callers run this before
    // they build a path.
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; p++)
        if (*p == '/' || (unsigned char)*p < 0x20 || *p == 0x7f) return false;
    return true;
}

// These prefixes decide two things: the file name carries no "user-", and setPassword stores the
// secret as plain text inside the container instead of base64.
bool isNodeSecret(const char* name) { return strncmp(name, "H-", 2) == 0 || strncmp(name, "E-", 2) == 0; }

namespace {

// A stored secret reaches the standby servers with the key file that seals it, or they could not
// read it. Paths are relative to the install directory, the daemon's working directory.
void replicateSecret(const std::string& file) {
    // Does nothing without a primaryMgr. The key file goes first, and only if it is readable, so
    // installations on the built-in key send just the secret.
    if (!primaryMgr) return;
    if (access("security/secret-keys", R_OK) == 0) PrimaryHaMgr::sendFile("security/secret-keys", 0600);
    PrimaryHaMgr::sendFile(("security/" + file).c_str(), 0600);
}

}  // namespace

// "<name>.pb" or "user-<name>.pb" under security/.
std::string secretFile(const char* name) {
    return isNodeSecret(name) ? std::string(name) + ".pb" : "user-" + std::string(name) + ".pb";
}

// Returns malloc'd text the caller wipes and frees, or null. The encoder breaks lines at 64
// characters; inner line ends stay and decodePassword skips them, while trailing ones are cut.
char* base64Lines(const unsigned char* data, size_t len) {
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(b64, mem);
    BIO_write(b64, data, (int)len);
    (void)BIO_flush(b64);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    while (n > 0 && p[n - 1] == '\n') n--;
    char* out = (char*)malloc((size_t)n + 1);
    if (out) {
        memcpy(out, p, (size_t)n);
        out[n] = 0;
    }
    // p points into the memory BIO, so it is copied and wiped before the chain is freed.
    cryb_wipe(p, (size_t)n);
    BIO_free_all(b64);
    return out;
}

std::string secPath(const char* install, const std::string& file) {
    return std::string(install) + "/security/" + file;
}

// lstat counts a symbolic link as existing even if its target is gone; getPassword then fails on
// it rather than turning to the legacy file.
bool fileExists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Returns 0 or 1. Replication starts only after the local container has been written, so standbys
// are not sent a secret that failed to store.
int Qibrane::setPassword(const char* name, const char* secret) {
    if (!safeName(name) || !secret) {
        log(0, "Unable to store secret: bad name");
        return 1;
    }
    std::string file = secretFile(name);
    int rc;
    if (isNodeSecret(name)) {
        // The terminating zero is stored too, so the length is strlen + 1.
        rc = cryb_scatter(secPath(_installDir, file).c_str(), secret, strlen(secret) + 1);
    } else {
        char* text = base64Lines((const unsigned char*)secret, strlen(secret));
        if (!text) return 1;
        size_t n = strlen(text);
        rc = cryb_scatter(secPath(_installDir, file).c_str(), text, n + 1);
        cryb_wipe(text, n);
        free(text);
    }
    if (rc != 0) return 1;
    replicateSecret(file);
    return 0;
}

// Returns 0 with zero-terminated text in buffer, otherwise 1. For a user name set through
// setPassword that text is still base64, which decodePassword turns into the secret.
int Qibrane::getPassword(const char* name, char* buffer, size_t length) {
    if (!safeName(name) || !buffer || length == 0) return 1;
    std::string pb = secPath(_installDir, secretFile(name));
    // An existing container decides the outcome: if it cannot be read or does not fit, the legacy
    // file is not tried.
    if (fileExists(pb)) {
        size_t n = 0;
        char* data = cryb_gather(pb.c_str(), &n);
        if (!data) return 1;
        int rc = 1;
        if (n < length) {
            memcpy(buffer, data, n);
            buffer[n] = 0;
            rc = 0;
        }
        cryb_wipe(data, n);
        free(data);
        return rc;
    }
    std::string legacy = secPath(_installDir, "user-" + std::string(name) + ".pwd");
    int fd = open(legacy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        log(errno, "Unable to stat pwd file");
        close(fd);
        return 1;
    }
    std::vector<unsigned char> raw((size_t)st.st_size + 1);
    bool ok = readFully(fd, raw.data(), (size_t)st.st_size);
    int err = errno;
    close(fd);
    if (!ok) {
        log(err, "Unable to read pwd file");
        return 1;
    }
    char* plain = nullptr;
    size_t plainLen = 0;
    if (!Crypto::decrypt(raw.data(), (size_t)st.st_size, &plain, &plainLen)) {
        log(0, "Failed to decrypt password %d", (int)length);
        return 1;
    }
    // The legacy text may or may not carry its own zero byte.
    size_t textLen = strnlen(plain, plainLen);
    int rc = 1;
    if (textLen + 1 > length) {
        log(0, "Buffer too small for password");
    } else {
        memcpy(buffer, plain, textLen);
        buffer[textLen] = 0;
        // Taken over as a container that reads back exactly what this read gave, then the old file goes.
        if (cryb_scatter(pb.c_str(), plain, textLen + 1) == 0) {
            replicateSecret(secretFile(name));
            unlink(legacy.c_str());
        }
        // The caller has its password even if the takeover failed; the old file then remains and
        // the next read tries again.
        rc = 0;
    }
    cryb_wipe(plain, plainLen);
    free(plain);
    return rc;
}

// Decodes base64 into zero-terminated text and returns 0, or -1 for bad input. A result longer
// than length - 1 is cut short without an error.
int Qibrane::decodePassword(const char* text, char* buffer, size_t length) {
    if (!text || !buffer || length == 0) return -1;
    size_t n = strlen(text);
    // Bounds the local buffers: 254 characters plus 2 of padding make 256, which decode to 192
    // bytes.
    if (n > 254) return -1;
    // Line ends and blanks are skipped; a last group of two or three characters counts as padded.
    unsigned char in[260], out[200];
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        in[m++] = c;
    }
    size_t pad = 0;
    while (pad < m && in[m - 1 - pad] == '=') pad++;
    if (m % 4 == 2 || m % 4 == 3) {
        while (m % 4) in[m++] = '=', pad++;
    } else if (m % 4 == 1) {
        m--;
    }
    int got = m ? EVP_DecodeBlock(out, in, (int)m) : 0;
    cryb_wipe(in, sizeof in);
    if (got < 0 || (size_t)got < pad || pad > 2) {
        cryb_wipe(out, sizeof out);
        return -1;
    }
    // EVP_DecodeBlock counts padding as decoded bytes. For "QUI" the text becomes "QUI=", got is
    // 3, pad is 1, and the 2 bytes "AB" remain.
    size_t total = (size_t)got - pad;
    if (total > length - 1) total = length - 1;
    memcpy(buffer, out, total);
    buffer[total] = 0;
    cryb_wipe(out, sizeof out);
    return 0;
}

// Returns 0 with a new object that the caller deletes, 15 when the request is refused or no such
// file exists, and 1 when reading or sealing fails. The unnamed kind parameter has no effect.
int Qibrane::getLocalSecurityObject(const Asset* asset, int, const char* service, const char* user,
                                    SecurityObject** out) {
    if (out) *out = nullptr;
    if (!service || !user || !out) return 15;
    // One leading asterisk is dropped, the mark getLoginAndPassword looks for in a stored
    // password.
    if (*user == '*') user++;
    // Host, endpoint and user secrets live beside the security objects, in the same form.
    if (!mayServeSecurityObject(asset, service, user, "getLocalSecurityObject")) return 15;
    std::string file = std::string(service) + "-" + user;
    // The names come from an agent's request: they must name a file in security/ and nothing else.
    if (!safeName(file.c_str())) return 15;
    std::string path = secPath(_installDir, file + ".pb");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 15;
    size_t n = 0;
    char* data = cryb_gather(path.c_str(), &n);
    if (!data) return 1;
    int rc = 1;
    // True of what cryb_scatter writes, because page overhead, padding and digest make the file
    // larger than its data.
    if ((off_t)n < st.st_size) {
        EVP_PKEY* key = SecurityObject::getFromAsset(asset);
        // An object sealed for nobody would be a failure passed off as a secret.
        if (key) {
            SecurityObject* so = new SecurityObject();
            if (so->setPassword(key, data) == 0) {
                *out = so;
                rc = 0;
            } else {
                delete so;
            }
            EVP_PKEY_free(key);
        } else {
            log(0, "No public key on file for the asset asking for a security object");
        }
    }
    cryb_wipe(data, n);
    free(data);
    return rc;
}

int qsGetLocalSecurityObject(const Asset* asset, int kind, const char* service, const char* user,
                             SecurityObject** out) {
    return Qibrane::instance()->getLocalSecurityObject(asset, kind, service, user, out);
}

int Qibrane::getSecurityObject(const char* domain, int kind, const char* service, const char* user,
                               SecurityObject** out) {
    if (out) *out = nullptr;
    // Security objects of a domain are its domain context's.
    // Held: the request may wait up to a minute while another thread removes the context.
    DomainContextHold ctx(domain ? DomainContext::findHeld(domain, true) : nullptr);
    if (!ctx) return 15;
    return ctx->getSecurityObject(kind, service, user, out);
}

// Returns 0 on success, 114 when no login is found, 115 when the security object cannot be
// obtained and 116 when the password cannot be decrypted. The password buffer is both input and
// output: the stored entry arrives in it and the clear text replaces it.
int Qibrane::getLoginAndPassword(const Principal* p, const char* authService, char* login, size_t loginLength,
                                 char* password, size_t passwordLength, char* domain, size_t domainLength) {
    char* shown = p ? p->redactedName() : nullptr;
    log(_debug_security, 2, 0, 0,
        "getLoginAndPassword: entity asking for credentials, authService = %s, principal = %s",
        authService ? authService : "NULL", shown ? shown : "NULL");
    free(shown);
    if (!p) return 114;
    // A named service is searched alone and without the locked user; otherwise the configured list
    // and lockUser() apply.
    char* one[2] = {(char*)authService, nullptr};
    char** services = authService ? one : _auth;
    const char* locked = authService ? nullptr : lockUser();
    if (!services) return 114;
    char service[256];
    service[0] = 0;
    if (p->getBestNativeLogin(services, locked, login, loginLength, password, passwordLength, domain,
                              domainLength, service, sizeof service) != 0)
        return 114;
    // A caller may pass a null password to learn only the login.
    if (!password) return 0;
    // A leading asterisk means the entry is a reference: the rest names the user whose security
    // object is fetched from the principal's domain. Anything else is base64 text.
    if (password[0] == '*') {
        std::string user(password + 1);
        SecurityObject* so = nullptr;
        int rc = getSecurityObject(p->domain, 1, service, user.c_str(), &so);
        if (rc != 0 || !so) {
            log(_debug_security, ERROR, 0, 0,
                "getLoginAndPassword: Unable to checkout password for user '%s' in auth service '%s', error "
                "= %d",
                login, service, rc != 0 ? rc : 15);
            // Wiped on failure so that the caller is not left with the reference as if it were a
            // password.
            cryb_wipe(password, passwordLength);
            return 115;
        }
        char* clear = so->getPassword(_agentKey);
        int result = 0;
        if (clear) {
            snprintf(password, passwordLength, "%s", clear);
        } else {
            log(0, "getLoginAndPassword: Unable to decrypt password for user '%s' in auth service '%s'",
                login, service);
            cryb_wipe(password, passwordLength);
            result = 116;
        }
        so->clear();
        delete so;
        if (result) return result;
    } else {
        char text[256];
        // Text too long for this buffer is cut to 255 characters, which is still over the limit of
        // 254, so decodePassword refuses it instead of decoding a part.
        snprintf(text, sizeof text, "%s", password);
        int rc = decodePassword(text, password, passwordLength);
        cryb_wipe(text, sizeof text);
        if (rc != 0) {
            log(0, "getLoginAndPassword: Unable to decrypt password for user '%s' in auth service '%s'",
                login, authService ? authService : service);
            cryb_wipe(password, passwordLength);
            return 116;
        }
    }
    log(_debug_security, 2, 0, 0, "getLoginAndPassword: returning success, login = %s, domain = %s", login,
        domain ? domain : "");
    return 0;
}

// Same result codes as getLoginAndPassword; the domain it finds is dropped.
int _checkoutLoginAndPassword(const Principal* p, const char* authService, char* login, size_t loginLength,
                              char* password, size_t passwordLength) {
    char domain[256];
    return Qibrane::instance()->getLoginAndPassword(p, authService, login, loginLength, password,
                                                    passwordLength, domain, sizeof domain);
}
