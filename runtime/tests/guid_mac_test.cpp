/*
 * Exercises guid creation, URL encoding, hex dumps, X.509 subject parsing and Blowfish encryption,
 * comparing results with values worked out here. Guid tests pass their strings through decodeGuid,
 * which separates the UUID from the counter hidden in its letters; dump tests build their expected
 * lines with row. Two pieces of state outlive a single test: the guid counter, which is why one
 * test starts a new process to see its first values, and the Crypto key, which the CryptoTest
 * fixture resets after its tests. Strings and buffers returned by the calls are owned by the test
 * and released with the matching free function.
 */
#include "runtime/guid_mac.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sem.h"
#include "runtime/tests/log_capture.h"
#include "tests/support/waits.h"

namespace {

// A guid split into its underlying UUID text (letters g-v turned back into hex digits) and the
// counter value its letters encode (bit i set when digit i is a letter). False when malformed.
bool decodeGuid(const char* g, std::string* uuid, uint32_t* counter) {
    if (g == nullptr || strlen(g) != 36) return false;
    uuid->clear();
    *counter = 0;
    // Counts hex digits without the dashes, so it runs from 0 to 31 and each digit has its own bit
    // in the 32-bit counter. The character at index 9, for example, is digit 8.
    int digit = 0;
    for (int i = 0; i < 36; i++) {
        char c = g[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (c != '-') return false;
            uuid->push_back('-');
            continue;
        }
        // Sixteen letters stand for the sixteen hex values, so the letter gives both the digit and
        // a set bit. An 'i' as the first character becomes '2' and sets bit 0; a plain '2' there
        // leaves the bit clear.
        if (c >= 'g' && c <= 'v') {
            *counter |= 1u << digit;
            c = "0123456789abcdef"[c - 'g'];
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
        uuid->push_back(c);
        digit++;
    }
    return true;
}

std::string makeOne() {
    char* g = makeGuid();
    // A non-fatal check, so the lines below still run on null and must cope with it: building a
    // std::string from a null pointer is undefined.
    EXPECT_NE(nullptr, g);
    std::string s = g ? g : "";
    freeGuid(g);
    return s;
}

TEST(Guid, IsAVersionOneUuidInLowerCase) {
    for (int i = 0; i < 200; i++) {
        std::string g = makeOne();
        std::string uuid;
        uint32_t counter;
        ASSERT_TRUE(decodeGuid(g.c_str(), &uuid, &counter)) << g;
        // With dashes at 8 and 13, index 14 opens the third group, where a UUID keeps its version.
        // Index 19 opens the fourth, whose top two bits are the variant; binary 10 there leaves 8,
        // 9, a or b. Both are read from the decoded text because the guid itself may show a letter
        // in those places.
        EXPECT_EQ('1', uuid[14]) << g;
        EXPECT_NE(std::string::npos, std::string("89ab").find(uuid[19])) << g;
    }
}

TEST(Guid, LettersMarkTheBitsOfAPerGuidCounter) {
    std::string uuid;
    uint32_t c1, c2, c3;
    // The three initialisers run left to right, so the counters must follow in that order. The
    // test relies on no other thread making a guid in between.
    std::string g1 = makeOne(), g2 = makeOne(), g3 = makeOne();
    ASSERT_TRUE(decodeGuid(g1.c_str(), &uuid, &c1));
    ASSERT_TRUE(decodeGuid(g2.c_str(), &uuid, &c2));
    ASSERT_TRUE(decodeGuid(g3.c_str(), &uuid, &c3));
    EXPECT_EQ(c1 + 1, c2) << g1 << " " << g2;
    EXPECT_EQ(c2 + 1, c3) << g2 << " " << g3;
}

// Run in a fresh copy of this binary: prints the first two guids of that process.
TEST(Guid, FirstOfAProcessIsPlainHexAndTheSecondShiftsDigitZero) {
    // The branch taken in the re-executed binary. It prints the pair and returns, which also keeps
    // the child from starting a child of its own.
    if (getenv("QIB_GUID_FRESH_CHILD") != nullptr) {
        std::string g1 = makeOne(), g2 = makeOne();
        printf("GUIDS %s %s\n", g1.c_str(), g2.c_str());
        fflush(stdout);
        return;
    }
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Set before fork so the child only calls exec.
    setenv("QIB_GUID_FRESH_CHILD", "1", 1);
    pid_t pid = fork();
    // Cleared in the parent, and also after a failed fork, so that a repeat of this test in the
    // same process takes the parent's path again.
    if (pid != 0) unsetenv("QIB_GUID_FRESH_CHILD");
    // Has to come before the kill below: with a pid of -1, kill would signal every process this
    // user may signal.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // After this, standard output is the child's remaining hold on the pipe, so the parent
        // sees end of file once the child exits.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/proc/self/exe", "runtime_tests",
              "--gtest_filter=Guid.FirstOfAProcessIsPlainHexAndTheSecondShiftsDigitZero", (char*)nullptr);
        // Reached only if exec fails. _exit skips exit handlers and the flushing of stdio buffers
        // copied from the parent.
        _exit(127);
    }
    // The parent's own write end would keep the pipe open, and read would then not report end of
    // file after the child is gone.
    close(fds[1]);
    std::string out;
    // A wait for the child's work, stretched for the machine, on the clock the test reads.
    long long deadline = qib_monotonic_ms() + testwait::ms(30000);
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (qib_monotonic_ms() > deadline || poll(&p, 1, 1000) < 0) break;
        // A one-second poll that timed out; going round again rechecks the deadline. A hang-up
        // sets revents too, so it goes on to read, which returns 0 and ends the loop.
        if (p.revents == 0) continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, n);
    }
    close(fds[0]);
    // Ends a child that outlived the deadline. One that has already exited stays a zombie until
    // waitpid, so the pid cannot have passed to another process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // The child's output also holds the test framework's own lines, hence the search. The marker
    // is 6 characters, and the second guid starts 37 after the first: 36 characters and a blank.
    size_t at = out.find("GUIDS ");
    ASSERT_NE(std::string::npos, at) << out;
    std::string g1 = out.substr(at + 6, 36), g2 = out.substr(at + 6 + 37, 36);
    std::string uuid1, uuid2;
    uint32_t c1, c2;
    ASSERT_TRUE(decodeGuid(g1.c_str(), &uuid1, &c1)) << g1;
    ASSERT_TRUE(decodeGuid(g2.c_str(), &uuid2, &c2)) << g2;
    // Counter 0 sets no bits, so decoding changes nothing. Counter 1 sets bit 0 alone, so the
    // second guid has a letter in its first place and matches its UUID from there on.
    EXPECT_EQ(uuid1, g1);
    EXPECT_EQ(0u, c1);
    EXPECT_EQ(1u, c2);
    EXPECT_TRUE(g2[0] >= 'g' && g2[0] <= 'v') << g2;
    EXPECT_EQ(uuid2.substr(1), g2.substr(1));
}

TEST(Guid, UniqueAcrossThreadsWithNoCounterValueLost) {
    const int threads = 8, each = 500;
    // Sized before the threads start, and each thread appends to its own element, so no lock is
    // needed. The join below must finish before the lists are read.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&made, t] {
            for (int i = 0; i < each; i++) {
                char* g = makeGuid();
                made[t].push_back(g ? g : "");
                freeGuid(g);
            }
        });
    for (auto& t : ts) t.join();

    std::set<std::string> guids, uuids;
    std::set<uint32_t> counters;
    for (const auto& v : made)
        for (const auto& g : v) {
            std::string uuid;
            uint32_t c;
            ASSERT_TRUE(decodeGuid(g.c_str(), &uuid, &c)) << g;
            guids.insert(g);
            uuids.insert(uuid);
            counters.insert(c);
        }
    // 8 threads of 500 make 4000. The UUIDs must differ even with the letters turned back, so
    // uniqueness doesn't rest on the counter. The set is sorted, so 4000 distinct values whose
    // last and first differ by 3999 leave no gap.
    const size_t total = threads * each;
    EXPECT_EQ(total, guids.size());
    EXPECT_EQ(total, uuids.size());
    ASSERT_EQ(total, counters.size());
    // Nothing else makes guids meanwhile, so the counter values are one unbroken run.
    EXPECT_EQ(total - 1, (size_t)(*counters.rbegin() - *counters.begin()));
}

// Letters, digits and the four marks "-._~" pass unchanged, a blank becomes '+', and other bytes
// become '%' with two lower-case hex digits. Encoding goes byte by byte, so a two-byte UTF-8
// character gives two escapes.
TEST(UrlEncode, KeepsUnreservedEncodesTheRest) {
    const struct {
        const char* in;
        const char* want;
    } rows[] = {
        {"", ""},
        {"a b&c", "a+b%26c"},
        {"\xE9", "%e9"},
        {"AZaz09", "AZaz09"},
        {"-._~", "-._~"},
        {"!*'();:@&=+$,/?#[]", "%21%2a%27%28%29%3b%3a%40%26%3d%2b%24%2c%2f%3f%23%5b%5d"},
        {"%", "%25"},
        {"a\tb\nc", "a%09b%0ac"},
        {"\x01\x7f\x80\xff", "%01%7f%80%ff"},
        {"caf\xc3\xa9 au lait", "caf%c3%a9+au+lait"},
        {"  ", "++"},
        {"\"<>\\^`{|}", "%22%3c%3e%5c%5e%60%7b%7c%7d"},
    };
    for (const auto& r : rows) {
        char* out = urlEncode(r.in);
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(r.want, out) << "input \"" << r.in << "\"";
        free(out);
    }
    EXPECT_EQ(nullptr, urlEncode(nullptr));
    // The worst case fills the whole three-bytes-per-input room.
    std::string all(300, '\xff');
    char* out = urlEncode(all.c_str());
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(900u, strlen(out));
    free(out);
}

// Expected dump row: hex of each byte and a blank, three blanks per missing byte, then the text.
std::string row(const unsigned char* d, int n) {
    // Expects n of at most 32. The hex part is 96 characters wide whatever n is, which keeps the
    // text column aligned; the text is not padded, so a row of 8 bytes is 104 characters long.
    std::string s;
    char b[4];
    for (int i = 0; i < 32; i++) {
        if (i < n) {
            snprintf(b, sizeof b, "%02x ", d[i]);
            s += b;
        } else {
            s += "   ";
        }
    }
    for (int i = 0; i < n; i++) s += (d[i] >= 0x20 && d[i] < 0x7f) ? (char)d[i] : '.';
    return s;
}

std::vector<unsigned char> sampleBytes(int n) {
    // Needs n of at least 4, since the first four bytes are overwritten. They cover a printable
    // character, zero, 0x7f just past the printable range, and a byte above ASCII.
    std::vector<unsigned char> v(n);
    for (int i = 0; i < n; i++) v[i] = (unsigned char)(i * 37 + 5);
    v[0] = 'Q';
    v[1] = 0;
    v[2] = 0x7f;
    v[3] = 0xe9;
    return v;
}

TEST(HexDump, LogGetsHeaderFullAndPaddedRowsAndCloser) {
    std::vector<unsigned char> d = sampleBytes(40);
    LogCapture cap;
    logHex(d.data(), 40);
    std::string text = cap.text();
    std::vector<std::string> want = {"--- 40 bytes...", row(d.data(), 32), row(d.data() + 32, 8), "---"};
    size_t pos = 0;
    for (const auto& w : want) {
        size_t at = text.find(w + "\n", pos);
        ASSERT_NE(std::string::npos, at) << "missing in order: [" << w << "]\n" << text;
        // Moving past each match makes the search check order as well as presence. The newline
        // count afterwards rules out extra lines.
        pos = at + w.size();
    }
    EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n')) << text;
}

TEST(HexDump, StdoutGetsRowsThenCount) {
    const struct { int len; } rows[] = {{0}, {5}, {32}, {33}, {64}};
    for (const auto& r : rows) {
        std::vector<unsigned char> d = sampleBytes(r.len < 4 ? 4 : r.len);
        char path[] = "/tmp/qib-hexout.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // Sends text buffered earlier to the real output before the descriptor is swapped. The
        // flush after hex must likewise come before the swap back, or the dump would miss the
        // file.
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        hex(d.data(), r.len);
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(fd);
        FILE* f = fopen(path, "r");
        ASSERT_NE(nullptr, f);
        std::string got;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
        fclose(f);
        unlink(path);

        std::string want;
        // Length 33 gives a full row and a row of one byte; length 0 gives no rows, just the count
        // line.
        for (int off = 0; off < r.len; off += 32)
            want += row(d.data() + off, r.len - off < 32 ? r.len - off : 32) + "\n";
        want += std::to_string(r.len) + " bytes...\n";
        EXPECT_EQ(want, got) << "len " << r.len;
    }
}

struct NameEntry {
    // Index of the relative name the entry belongs to; entries sharing it form one multi-valued
    // name.
    int set;
    const char* type;  // short name
    const char* value;
};

// A '/' starts a new relative name, '+' adds to the current one only when multirdn is set, and a
// backslash makes the next character literal. An unknown type or an empty value is logged and
// skipped without using up a set number, while a missing '=' or a trailing backslash fails the
// whole parse.
TEST(ParseName, BuildsRelativeNamesFromSubjectText) {
    const struct {
        const char* subject;
        int multirdn;
        // True with an empty want still demands a non-null name with no entries, unlike a failure,
        // which gives null.
        bool ok;
        std::vector<NameEntry> want;
        // Text the log must contain; null means the log is not checked.
        const char* logText;
    } rows[] = {
        {"/O=DrelSoftware/CN=LoginRequest",
         0,
         true,
         {{0, "O", "DrelSoftware"}, {1, "CN", "LoginRequest"}},
         nullptr},
        {"/CN=a+O=b", 1, true, {{0, "CN", "a"}, {0, "O", "b"}}, nullptr},
        {"/CN=a+O=b", 0, true, {{0, "CN", "a+O=b"}}, nullptr},
        {"/CN=a+O=b/OU=c", 1, true, {{0, "CN", "a"}, {0, "O", "b"}, {1, "OU", "c"}}, nullptr},
        {"/CN=a\\+b", 1, true, {{0, "CN", "a+b"}}, nullptr},
        {"/CN=a\\/b/O=c", 0, true, {{0, "CN", "a/b"}, {1, "O", "c"}}, nullptr},
        {"/C\\N=x", 0, true, {{0, "CN", "x"}}, nullptr},
        {"/commonName=long", 0, true, {{0, "CN", "long"}}, nullptr},
        {"/CN=a=b", 0, true, {{0, "CN", "a=b"}}, nullptr},
        {"/CN", 0, false, {}, "end of string encountered while processing type of subject name element #0\n"},
        {"/O=x/CN",
         0,
         false,
         {},
         "end of string encountered while processing type of subject name element #1\n"},
        {"/CN=a\\", 0, false, {}, "escape character at end of string\n"},
        {"/C\\", 0, false, {}, "escape character at end of string\n"},
        {"/XX=a/CN=b", 0, true, {{0, "CN", "b"}}, "Subject Attribute XX has no known NID, skipped\n"},
        {"/CN=/O=b", 0, true, {{0, "O", "b"}}, "No value provided for Subject Attribute CN, skipped\n"},
        {"/CN=", 0, true, {}, "No value provided for Subject Attribute CN, skipped\n"},
        {"/", 0, true, {}, nullptr},
        {"", 0, true, {}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("subject \"") + r.subject + "\" multirdn " + std::to_string(r.multirdn));
        // A writable copy with its terminator, so the comparison after the call can tell whether
        // parsing altered its input.
        std::vector<char> subject(r.subject, r.subject + strlen(r.subject) + 1);
        LogCapture cap;
        X509_NAME* name = parse_name(subject.data(), MBSTRING_ASC, r.multirdn);
        EXPECT_STREQ(r.subject, subject.data()) << "input changed";
        if (r.logText) {
            EXPECT_TRUE(cap.contains(r.logText)) << cap.text();
        }
        if (!r.ok) {
            EXPECT_EQ(nullptr, name);
            continue;
        }
        ASSERT_NE(nullptr, name);
        ASSERT_EQ((int)r.want.size(), X509_NAME_entry_count(name));
        for (size_t i = 0; i < r.want.size(); i++) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(name, (int)i);
            EXPECT_EQ(r.want[i].set, X509_NAME_ENTRY_set(e));
            // Compares short names looked up from the stored object, so a subject spelled with
            // "commonName" is expected as "CN".
            EXPECT_STREQ(r.want[i].type, OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))));
            const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
            EXPECT_EQ(std::string(r.want[i].value),
                      std::string((const char*)ASN1_STRING_get0_data(v), ASN1_STRING_length(v)));
        }
        X509_NAME_free(name);
    }
}

TEST(ParseName, UsesTheGivenStringType) {
    char subject[] = "/CN=caf\xc3\xa9";
    X509_NAME* name = parse_name(subject, MBSTRING_UTF8, 0);
    ASSERT_NE(nullptr, name);
    ASSERT_EQ(1, X509_NAME_entry_count(name));
    EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0))));
    X509_NAME_free(name);
}

// Restores the built-in key whatever a test set.
class CryptoTest : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves a test early, so a changed key can't reach the next
    // test.
    void TearDown() override { Crypto::setKey(nullptr, nullptr); }

    // An empty return is ambiguous, as the plaintext may be empty; ok tells success from failure.
    // The result is built from decLen, so zero bytes inside it survive.
    static std::string roundTrip(const std::string& plain, int* ok) {
        unsigned char* enc = nullptr;
        size_t encLen = 99;
        *ok = Crypto::encrypt(plain.data(), plain.size(), &enc, &encLen);
        if (!*ok) return "";
        char* dec = nullptr;
        size_t decLen = 99;
        *ok = Crypto::decrypt(enc, encLen, &dec, &decLen);
        free(enc);
        if (!*ok) return "";
        std::string s(dec, decLen);
        free(dec);
        return s;
    }
};

TEST_F(CryptoTest, RoundTripsWithWholeBlockPadding) {
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 100, 4096, 70001}) {
        SCOPED_TRACE("len " + std::to_string(len));
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; i++) plain[i] = (char)(i * 131 + 7);
        unsigned char* enc = nullptr;
        size_t encLen = 0;
        ASSERT_EQ(1, Crypto::encrypt(plain.data(), len, &enc, &encLen));
        ASSERT_NE(nullptr, enc);
        // Padding adds 1 to 8 bytes: 7 bytes encrypt to 8, but 8 encrypt to 16, and empty input
        // still gives one block.
        EXPECT_EQ((len / 8 + 1) * 8, encLen);
        if (len >= 8) {
            EXPECT_NE(0, memcmp(enc, plain.data(), 8));
        }
        // Holds encrypt to a buffer of at least len + 256 bytes, zeroed after the ciphertext.
        for (size_t i = encLen; i < len + 256; i++) ASSERT_EQ(0, enc[i]) << "byte " << i;

        char* dec = nullptr;
        size_t decLen = 0;
        ASSERT_EQ(1, Crypto::decrypt(enc, encLen, &dec, &decLen));
        ASSERT_NE(nullptr, dec);
        ASSERT_EQ(len, decLen);
        EXPECT_EQ(0, memcmp(plain.data(), dec, len));
        // The plaintext is followed by zeros to the end of its len + 256 buffer.
        for (size_t i = len; i < encLen + 256; i++) ASSERT_EQ(0, dec[i]) << "byte " << i;
        free(enc);
        free(dec);
    }
}

TEST_F(CryptoTest, IsBlowfishCbcWithTheKeyAndVectorSet) {
    // The published Blowfish CBC test vector.
    const unsigned char key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
    const unsigned char iv[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    // The text is 28 characters, and the array's zero fill brings it to four whole blocks.
    const char plain[32] = "7654321 Now is the time for ";
    const unsigned char want[32] = {0x6b, 0x77, 0xb4, 0xd6, 0x30, 0x06, 0xde, 0xe6, 0x05, 0xb1, 0x56,
                                    0xe2, 0x74, 0x03, 0x97, 0x93, 0x58, 0xde, 0xb9, 0xe7, 0x15, 0x46,
                                    0x16, 0xd9, 0x59, 0xf1, 0x65, 0x2b, 0xd5, 0xff, 0x92, 0xcc};
    Crypto::setKey(key, iv);
    unsigned char* enc = nullptr;
    size_t encLen = 0;
    ASSERT_EQ(1, Crypto::encrypt(plain, sizeof plain, &enc, &encLen));
    // 32 bytes are already whole blocks, so padding adds a fifth. The vector covers the first
    // four, which is why 32 bytes are compared.
    ASSERT_EQ(40u, encLen);
    EXPECT_EQ(0, memcmp(want, enc, 32));
    free(enc);
}

TEST_F(CryptoTest, BadInputFailsCleanly) {
    unsigned char* enc = nullptr;
    size_t encLen = 0;
    const char secret[] = "a secret of some length, three blocks";
    ASSERT_EQ(1, Crypto::encrypt(secret, strlen(secret), &enc, &encLen));
    std::vector<unsigned char> good(enc, enc + encLen);
    free(enc);

    auto decrypt = [](std::vector<unsigned char> in, size_t len, std::string* plain) {
        // Starting from a non-null pointer and a non-zero length shows that a refusal resets both
        // outputs. The pointer is never followed unless decrypt succeeds.
        char* out = (char*)0x1;
        size_t outLen = 77;
        // Drops errors left by earlier calls, so the peek below sees only what this decrypt
        // queued.
        ERR_clear_error();
        int ok = Crypto::decrypt(in.empty() ? nullptr : in.data(), len, &out, &outLen);
        // A refusal leaves nothing queued for the next OpenSSL user of this thread.
        EXPECT_EQ(0u, ERR_peek_error());
        if (!ok) {
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(0u, outLen);
            return 0;
        }
        plain->assign(out, outLen);
        free(out);
        return 1;
    };
    std::string plain;
    // Not whole blocks, and nothing at all.
    EXPECT_EQ(0, decrypt(good, 7, &plain));
    EXPECT_EQ(0, decrypt(good, encLen - 1, &plain));
    EXPECT_EQ(0, decrypt({}, 0, &plain));

    // A damaged last block or another key either breaks the padding or gives other bytes.
    std::vector<unsigned char> bad = good;
    bad[encLen - 1] ^= 0x5a;
    // Success is allowed here because garbled bytes can by chance end in valid padding; what must
    // not happen is getting the original text back.
    if (decrypt(bad, encLen, &plain)) {
        EXPECT_NE(secret, plain);
    }
    const unsigned char otherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    Crypto::setKey(otherKey, nullptr);
    if (decrypt(good, encLen, &plain)) {
        EXPECT_NE(secret, plain);
    }

    // Back on the built-in key the untouched text reads again.
    Crypto::setKey(nullptr, nullptr);
    ASSERT_EQ(1, decrypt(good, encLen, &plain));
    EXPECT_EQ(secret, plain);
}

TEST_F(CryptoTest, LegacyCipherStaysOutOfTheDefaultContext) {
    int ok = 0;
    // Comes first so that whatever Crypto sets up for its cipher is in place before the default
    // context is probed.
    EXPECT_EQ("x", roundTrip("x", &ok));
    ASSERT_EQ(1, ok);
    // The fetch is expected to fail and queue errors; popping to the mark removes those and keeps
    // earlier ones.
    ERR_set_mark();
    EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    ERR_pop_to_mark();
    EXPECT_EQ(nullptr, bf) << "Blowfish reachable from the default library context";
    EVP_CIPHER_free(bf);
}

TEST_F(CryptoTest, ConcurrentUseFromManyThreads) {
    std::vector<std::thread> ts;
    // One slot per thread, so counting needs no lock, and the checks run on the main thread after
    // the joins. Each text names its thread and item, so a result mixed up between threads would
    // not match.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; t++)
        ts.emplace_back([t, &failures] {
            for (int i = 0; i < 200; i++) {
                std::string plain = "thread " + std::to_string(t) + " item " + std::to_string(i);
                int ok = 0;
                if (roundTrip(plain, &ok) != plain || !ok) failures[t]++;
            }
        });
    for (auto& t : ts) t.join();
    for (int f : failures) EXPECT_EQ(0, f);
}

}  // namespace
