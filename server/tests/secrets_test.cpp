/*
 * Checks how passwords are stored, read back and handed out, using a scratch install directory for
 * each fixture test. Values set through the fixture's q land in .pb containers under security/,
 * which tests also write and read directly with cryb_scatter and cryb_gather; older .pwd files are
 * made with Crypto::encrypt. The cipher keys are process-wide, so tests that load a key file
 * depend on TearDown to restore the built-in ones. Many failures are checked twice, by return code
 * and by the captured log text.
 */
#include "server/secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "directory/asset.h"
#include "directory/principal.h"
#include "directory/secobj.h"
#include "runtime/guid_mac.h"
#include "runtime/tests/log_capture.h"
#include "server/qibrane.h"
#include "tests/support/fslog.h"

namespace {

// Reads the raw bytes. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& p, const std::string& body, mode_t mode = 0600) {
    // Removing the old file first lets O_EXCL succeed and guarantees a new file, so neither the
    // old content nor the old mode survives.
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
    // The mode given to open is cut by the umask; this sets exactly the one asked for, which the
    // key file cases with 0640 and 0604 need.
    fchmod(fd, mode);
    close(fd);
}

// A scratch install directory with its security folder; the built-in keys are put back afterwards.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qibsecXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sec = dir + "/security";
        ASSERT_EQ(mkdir(sec.c_str(), 0700), 0);
        snprintf(q._installDir, sizeof q._installDir, "%s", dir.c_str());
    }
    void TearDown() override {
        cryb_loadKeyFile(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string get(const char* name) {
        char buf[512];
        buf[0] = 0;
        int rc = q.getPassword(name, buf, sizeof buf);
        // Failure becomes text such as "<rc 1>", so one comparison covers both the return code and
        // the password.
        return rc == 0 ? std::string(buf) : "<rc " + std::to_string(rc) + ">";
    }
    // Returns what an old .pwd file would contain, encrypted under the keys in force at the time
    // of the call. The cipher text is copied by length since it may contain zero bytes.
    std::string legacyFile(const std::string& plain) {
        unsigned char* out = nullptr;
        size_t n = 0;
        EXPECT_EQ(Crypto::encrypt(plain.data(), plain.size(), &out, &n), 1);
        std::string s((const char*)out, n);
        free(out);
        return s;
    }
    // A fresh key whose public half the asset holds; the caller frees it.
    static EVP_PKEY* keyFor(Asset* asset) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        BIO* mem = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(mem, key);
        char* pem = nullptr;
        long n = BIO_get_mem_data(mem, &pem);
        // The BIO's data has no terminating zero and is freed with the BIO, so a terminated copy
        // is taken first.
        asset->publicKey = strndup(pem, n);
        BIO_free(mem);
        return key;
    }

    Qibrane q;
    std::string dir, sec;
};

TEST_F(Secrets, HostSecretsAreStoredAsIsAndUserSecretsAsBase64) {
    ASSERT_EQ(q.setPassword("H-web01", "topsecret"), 0);
    struct stat st;
    ASSERT_EQ(stat((sec + "/H-web01.pb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t n = 0;
    char* data = cryb_gather((sec + "/H-web01.pb").c_str(), &n);
    ASSERT_NE(data, nullptr);
    // Ten bytes for nine letters: the terminating zero is stored with the secret.
    EXPECT_EQ(std::string(data, n), std::string("topsecret", 10));
    free(data);
    // The raw file must not show the clear text.
    EXPECT_EQ(slurp(sec + "/H-web01.pb").find("topsecret"), std::string::npos);
    EXPECT_EQ(get("H-web01"), "topsecret");

    ASSERT_EQ(q.setPassword("alice", "s"), 0);
    ASSERT_EQ(access((sec + "/user-alice.pb").c_str(), F_OK), 0);
    // The one byte 0x73 splits into the 6-bit values 28 and 48, which are "c" and "w", followed by
    // two padding signs.
    EXPECT_EQ(get("alice"), "cw==");
    char plain[16];
    ASSERT_EQ(Qibrane::decodePassword(get("alice").c_str(), plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "s");

    // A second write replaces the first and leaves no temporary behind.
    ASSERT_EQ(q.setPassword("E-ftp", "one"), 0);
    ASSERT_EQ(q.setPassword("E-ftp", "two"), 0);
    EXPECT_EQ(get("E-ftp"), "two");
    std::string ls;
    FILE* f = popen(("ls -A '" + sec + "'").c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, f)) ls += line;
    pclose(f);
    // ls -A also lists names that start with a dot, so a hidden temporary would show up here.
    EXPECT_EQ(ls, "E-ftp.pb\nH-web01.pb\nuser-alice.pb\n");

    EXPECT_EQ(get("nobody"), "<rc 1>");
    // Four bytes cannot hold the ten stored ones; the call fails instead of returning a shortened
    // password.
    char tiny[4];
    EXPECT_EQ(q.getPassword("H-web01", tiny, sizeof tiny), 1);
}

// Run again under the shim: each stored secret's rename is followed by a sync of security/, so a
// power cut after the store keeps the new secret.
TEST_F(Secrets, AStoredSecretOutlivesAPowerCut) {
#ifndef QIB_KILLSHIM_PRELOAD
    GTEST_SKIP() << "built without the kill shim";
#else
    // This body runs twice. The outer run starts the same test under the shim, and the inner run
    // lands here, does the two stores and returns; the outer one then reads the log.
    if (fslog::inShimmedRun()) {
        ASSERT_EQ(q.setPassword("H-web01", "topsecret"), 0);
        ASSERT_EQ(q.setPassword("alice", "s"), 0);
        return;
    }
    std::string log = dir + "/fs.log";
    // The filter text must match this test's own suite and name; renaming the test means changing
    // it here too.
    int status = fslog::runShimmed("Secrets.AStoredSecretOutlivesAPowerCut", log);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log + ".out");
    std::string text = slurp(log);
    for (const char* leaf : {"H-web01.pb", "user-alice.pb"}) {
        fslog::Renames r = fslog::renamesOnto(text, leaf);
        // Exactly one rename per secret. With none, the check for unsynced renames below would
        // pass without proving anything.
        EXPECT_EQ(r.count, 1) << leaf << "\n" << text;
        EXPECT_TRUE(r.unsynced.empty()) << leaf << "\n" << text;
    }
#endif
}

TEST_F(Secrets, NamesThatLeaveTheSecurityFolderAreRefused) {
    // Covers climbing out, subfolders, empty and dot names and a line break; the H- entry shows
    // that a known prefix does not excuse the rest of the name.
    for (const char* bad : {"../x", "a/b", "", ".", "..", "H-/../../etc/x", "a\nb"}) {
        EXPECT_EQ(q.setPassword(bad, "v"), 1) << bad;
        char buf[32];
        EXPECT_EQ(q.getPassword(bad, buf, sizeof buf), 1) << bad;
    }
    SecurityObject* so = nullptr;
    // The user part is checked as well. The asset is null, so the refusal must not depend on one.
    EXPECT_EQ(q.getLocalSecurityObject(nullptr, 1, "UNIX", "../../x", &so), 15);
    EXPECT_EQ(so, nullptr);
}

TEST_F(Secrets, ContainersKeepEveryLengthAcrossPageEdges) {
    // Lengths around one and two times 4043, the payload step in the page formula below, plus
    // empty, one byte and a longer run.
    for (size_t len : {0ul, 1ul, 4042ul, 4043ul, 4044ul, 8086ul, 8087ul, 20000ul}) {
        std::string data(len, '\0');
        // The bytes depend on both position and length, so swapped pages or data left from the
        // previous round would not compare equal.
        for (size_t i = 0; i < len; i++) data[i] = (char)(i * 7 + len);
        std::string p = sec + "/blob.pb";
        ASSERT_EQ(cryb_scatter(p.c_str(), data.data(), len), 0) << len;
        // Rounds len + 53 up to whole steps of 4043. Length 0 gives 4095 / 4043 = 1 page, 4042
        // already gives 8137 / 4043 = 2, and 20000 gives 5, which makes a file of 5 * 4096 + 32 =
        // 20512 bytes.
        size_t pages = (len + 4095) / 4043;
        EXPECT_EQ(slurp(p).size(), pages * 4096 + 16 + 16) << len;
        // Starts at a wrong value so that the length 0 case proves n is really written.
        size_t n = 99;
        char* back = cryb_gather(p.c_str(), &n);
        // Empty data still returns a buffer; null is kept for failure.
        ASSERT_NE(back, nullptr) << len;
        EXPECT_EQ(n, len);
        EXPECT_EQ(std::string(back, n), data) << len;
        free(back);
    }
}

TEST_F(Secrets, DamagedContainersAreRefusedAndLogged) {
    ASSERT_EQ(q.setPassword("H-web01", "topsecret"), 0);
    std::string p = sec + "/H-web01.pb";
    std::string body = slurp(p);
    // One changed bit in the data, one in the last byte of the digest, and two files shorter than
    // the 16 bytes of an MD5 digest. All must end in the same message.
    struct Case {
        const char* what;
        std::string body;
        const char* line;
    } cases[] = {
        {"flipped byte",
         [&] {
             std::string b = body;
             b[100] ^= 1;
             return b;
         }(),
         "MD5 sum failure in cipher block: "},
        {"flipped digest",
         [&] {
             std::string b = body;
             b[b.size() - 1] ^= 1;
             return b;
         }(),
         "MD5 sum failure in cipher block: "},
        {"truncated", body.substr(0, 10), "MD5 sum failure in cipher block: "},
        {"empty", "", "MD5 sum failure in cipher block: "},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the message of an earlier one cannot satisfy the check.
        LogCapture cap;
        spit(p, c.body);
        EXPECT_EQ(get("H-web01"), "<rc 1>") << c.what;
        EXPECT_TRUE(cap.contains(c.line + p)) << c.what << cap.text();
        EXPECT_TRUE(cap.contains("Someone has tampered with this file")) << c.what;
    }
    LogCapture cap;
    unlink(p.c_str());
    // A missing file is reported differently from a damaged one.
    EXPECT_EQ(cryb_gather(p.c_str(), nullptr), nullptr);
    EXPECT_TRUE(cap.contains("Unable to stat cipher block: " + p));
}

TEST_F(Secrets, LegacyFilesAreTakenOverOnce) {
    spit(sec + "/user-bob.pwd", legacyFile("legacy-pw"));
    EXPECT_EQ(get("bob"), "legacy-pw");
    // The first read moved the password into a .pb container and removed the .pwd file, so the
    // next read can only come from the container.
    EXPECT_NE(access((sec + "/user-bob.pwd").c_str(), F_OK), 0);
    ASSERT_EQ(access((sec + "/user-bob.pb").c_str(), F_OK), 0);
    EXPECT_EQ(get("bob"), "legacy-pw");

    // Undecipherable, or not fitting the buffer: 1, and the legacy file stays for a later try.
    {
        LogCapture cap;
        spit(sec + "/user-carol.pwd", "not a cipher text");
        EXPECT_EQ(get("carol"), "<rc 1>");
        EXPECT_TRUE(cap.contains("Failed to decrypt password"));
        EXPECT_EQ(access((sec + "/user-carol.pwd").c_str(), F_OK), 0);
    }
    {
        LogCapture cap;
        spit(sec + "/user-dave.pwd", legacyFile("a-rather-long-password"));
        // The password has 22 characters and the buffer 8.
        char small[8];
        EXPECT_EQ(q.getPassword("dave", small, sizeof small), 1);
        EXPECT_TRUE(cap.contains("Buffer too small for password"));
        EXPECT_EQ(access((sec + "/user-dave.pwd").c_str(), F_OK), 0);
        // Nothing was converted either: a failed read leaves the folder as it was.
        EXPECT_NE(access((sec + "/user-dave.pb").c_str(), F_OK), 0);
    }
}

TEST_F(Secrets, AKeyFileChangesBothCiphersAndBothEndsAgree) {
    std::string keys = sec + "/secret-keys";
    // The container_ entries change the .pb files and the legacy_ entries the .pwd files; a line
    // starting with # is skipped.
    std::string body =
        "# keys of this installation\n"
        "container_key: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
        "container_iv: 0f0e0d0c0b0a09080706050403020100\n"
        "legacy_key: 1234567890abcdef1234567890abcdef\n"
        "legacy_iv: 0102030405060708\n";
    // One secret of each kind is made before the key file is loaded, to compare with afterwards.
    ASSERT_EQ(q.setPassword("H-old", "built-in"), 0);
    std::string oldLegacy = legacyFile("legacy-built-in");
    spit(keys, body, 0600);
    ASSERT_EQ(cryb_loadKeyFile(keys.c_str()), 0);

    // Written under the built-in key: the digest holds but the pages no longer decipher.
    EXPECT_EQ(get("H-old"), "<rc 1>");
    EXPECT_NE(legacyFile("legacy-built-in"), oldLegacy);
    ASSERT_EQ(q.setPassword("H-new", "from-file"), 0);
    spit(sec + "/user-eve.pwd", legacyFile("legacy-from-file"));

    // The other end (a restarted daemon, a standby) reads the same file and agrees.
    cryb_loadKeyFile(nullptr);
    EXPECT_EQ(get("H-new"), "<rc 1>");
    EXPECT_EQ(get("H-old"), "built-in");
    ASSERT_EQ(cryb_loadKeyFile(keys.c_str()), 0);
    EXPECT_EQ(get("H-new"), "from-file");
    EXPECT_EQ(get("eve"), "legacy-from-file");
}

TEST_F(Secrets, UnsafeKeyFilesAreIgnored) {
    std::string keys = sec + "/secret-keys";
    std::string good = "container_key: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    ASSERT_EQ(q.setPassword("H-x", "kept"), 0);
    // A missing file returns 1, while a file that is present but ignored returns -1.
    EXPECT_EQ(cryb_loadKeyFile(keys.c_str()), 1);  // none: the built-in keys

    struct Case {
        const char* what;
        std::string body;
        mode_t mode;
    } cases[] = {
        {"group readable", good, 0640},
        {"world readable", good, 0604},
        {"short key", "container_key: 0011\n", 0600},
        {"not hex", "container_key: " + std::string(64, 'z') + "\n", 0600},
        {"unknown entry", "other: 00\n", 0600},
        {"no separator", "container_key\n", 0600},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        spit(keys, c.body, c.mode);
        EXPECT_EQ(cryb_loadKeyFile(keys.c_str()), -1) << c.what;
        EXPECT_TRUE(cap.contains("Secret key file " + keys + " ignored")) << c.what;
        // Both sample keys contain "0011", so this fails if the message quotes the file's content.
        EXPECT_EQ(cap.text().find("0011"), std::string::npos) << c.what;
        // Reading the secret written at the start proves that the built-in keys stayed in force
        // after the rejected file.
        EXPECT_EQ(get("H-x"), "kept") << c.what;
    }
    unlink(keys.c_str());
    spit(sec + "/real-keys", good, 0600);
    // The target has good content and mode 0600, so only the link itself can be the reason for the
    // refusal.
    ASSERT_EQ(symlink((sec + "/real-keys").c_str(), keys.c_str()), 0);
    EXPECT_EQ(cryb_loadKeyFile(keys.c_str()), -1);
    unlink(keys.c_str());
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    EXPECT_EQ(cryb_loadKeyFile(keys.c_str()), -1);
    EXPECT_EQ(get("H-x"), "kept");
    // Only root can give a file to another user, so the check of a foreign owner is left out for
    // other accounts.
    if (geteuid() == 0) {
        rmdir(keys.c_str());
        spit(keys, good, 0600);
        ASSERT_EQ(chown(keys.c_str(), 1, 1), 0);
        EXPECT_EQ(cryb_loadKeyFile(keys.c_str()), -1);
    }
}

TEST(DecodePassword, Base64WithinItsLimitAndBuffer) {
    std::string b254;
    for (int i = 0; i < 63; i++) b254 += "QUJD";  // "ABC" each
    // 63 groups of four and two more characters, without padding.
    b254 += "RA";                                 // 254 characters
    ASSERT_EQ(b254.size(), 254u);
    // A buffer of 4 gives "sec" and the terminating zero, so a long result is cut, not refused. A
    // line break inside the text is skipped. 254 characters are accepted and 255 give -1.
    struct Case {
        std::string text;
        size_t buffer;
        int rc;
        std::string out;
    } cases[] = {
        {"cw==", 16, 0, "s"},
        {"c2VjcmV0", 16, 0, "secret"},
        {"c2VjcmV0", 4, 0, "sec"},
        {"c2Vj\ncmV0", 16, 0, "secret"},
        {"", 16, 0, ""},
        {b254, 256, 0,
         [] {
             std::string s;
             for (int i = 0; i < 63; i++) s += "ABC";
             return s;
         }()},
        {b254 + "Q", 256, -1, ""},
        {"!!!!", 16, -1, ""},
    };
    for (const Case& c : cases) {
        // Eight marker characters follow the part the decoder is told about; they must be
        // unchanged afterwards, also when decoding fails.
        std::string buf(c.buffer + 8, '#');
        int rc = Qibrane::decodePassword(c.text.c_str(), &buf[0], c.buffer);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            // Compares only the first out.size() characters. For the 254-character text those are
            // the 189 letters of the 63 groups; what "RA" adds is left open.
            EXPECT_EQ(std::string(buf.c_str()).substr(0, c.out.size()), c.out) << c.text;
            EXPECT_LE(strlen(buf.c_str()), c.buffer - 1);
        }
        EXPECT_EQ(buf.substr(c.buffer), std::string(8, '#')) << "wrote past the buffer: " << c.text;
    }
}

TEST_F(Secrets, LocalSecurityObjectsAreSealedForTheAsking) {
    Asset asset;
    EVP_PKEY* key = keyFor(&asset);

    SecurityObject* so = nullptr;
    // No container exists yet, and 15 is the answer for that.
    EXPECT_EQ(q.getLocalSecurityObject(&asset, 1, "UNIX", "root", &so), 15);
    std::string stored = "svc-pw";
    ASSERT_EQ(cryb_scatter((sec + "/UNIX-root.pb").c_str(), stored.c_str(), stored.size() + 1), 0);
    // A leading star on the user name is dropped, so "*root" finds the file stored as
    // UNIX-root.pb.
    ASSERT_EQ(q.getLocalSecurityObject(&asset, 1, "UNIX", "*root", &so), 0);
    ASSERT_NE(so, nullptr);
    // The object was sealed with the asset's public key, so the matching private key is needed to
    // open it.
    char* clear = so->getPassword(key);
    ASSERT_NE(clear, nullptr);
    EXPECT_STREQ(clear, "svc-pw");
    delete so;

    // Through the hook, as the directory client calls it; an asset without a key gets nothing.
    Asset bare;
    so = nullptr;
    Qibrane* saved = Qibrane::_instance;
    // The hook takes no instance and works on this global, so it is pointed at the fixture's q for
    // the one call and then put back.
    Qibrane::_instance = &q;
    EXPECT_EQ(qsGetLocalSecurityObject(&bare, 1, "UNIX", "root", &so), 1);
    Qibrane::_instance = saved;
    EXPECT_EQ(so, nullptr);
    EVP_PKEY_free(key);
}

TEST_F(Secrets, HostEndpointAndUserSecretsAreNoSecurityObjects) {
    Asset asset;
    EVP_PKEY* key = keyFor(&asset);
    asset.id = strdup("agent-w");
    asset.agentId = strdup("agent-w");
    asset.name = strdup("web01");
    asset.host = strdup("web01");
    // Service and user are joined by a dash to make the file name, so "user-a" with "b" names the
    // same file as the password of user "a-b". The refusal must therefore look at the joined name
    // and not just the service. The served H- cases name this asset's own host or id and add a
    // user.
    struct Case {
        const char* service;
        const char* user;
        const char* file;  // what the pair names in security/
        bool served;
    } cases[] = {
        {"H", "web01", "H-web01.pb", false},
        {"E", "web01", "E-web01.pb", false},
        {"user", "alice", "user-alice.pb", false},
        {"user-a", "b", "user-a-b.pb", false},
        {"H-web", "01", "H-web-01.pb", false},
        {"E-web", "01", "E-web-01.pb", false},
        {"user", "*alice", "user-alice.pb", false},
        {"H-web01", "alice", "H-web01-alice.pb", true},
        {"H-agent-w", "*bob", "H-agent-w-bob.pb", true},
        {"UNIX", "root", "UNIX-root.pb", true},
    };
    // All files exist before the first request, so no refusal below can come from a missing file.
    for (const Case& c : cases) {
        std::string stored = std::string("secret of ") + c.file;
        ASSERT_EQ(cryb_scatter((sec + "/" + c.file).c_str(), stored.c_str(), stored.size() + 1), 0);
    }
    for (const Case& c : cases) {
        LogCapture cap;
        SecurityObject* so = nullptr;
        int rc = q.getLocalSecurityObject(&asset, 1, c.service, c.user, &so);
        if (!c.served) {
            EXPECT_EQ(rc, 15) << c.service << "," << c.user;
            EXPECT_EQ(so, nullptr);
            // A missing file also gives 15; the log line shows that this was a refusal.
            EXPECT_TRUE(cap.contains("refused")) << cap.text();
            continue;
        }
        ASSERT_EQ(rc, 0) << c.service << "," << c.user;
        ASSERT_NE(so, nullptr);
        char* clear = so->getPassword(key);
        EXPECT_STREQ(clear, (std::string("secret of ") + c.file).c_str());
        delete so;
    }
    EVP_PKEY_free(key);
}

TEST_F(Secrets, LoginAndPasswordFromThePrincipal) {
    // Native identities "alice@unix" with Base64 "c2VjcmV0" and "bob@ldap" naming a security object.
    Principal p("1`alice,lpw,staff`alice@qib/u,x`alice@unix/u,c2VjcmV0,wheel`bob@ldap/u,*bobsvc,devs", "dom",
                "sig", 1);
    char login[64], pw[64], domain[64];
    LogCapture cap;
    ASSERT_EQ(q.getLoginAndPassword(&p, "unix", login, sizeof login, pw, sizeof pw, domain, sizeof domain),
              0);
    EXPECT_STREQ(login, "alice");
    // The principal holds Base64; the caller receives the decoded text.
    EXPECT_STREQ(pw, "secret");
    // The entry for ldap holds a reference starting with a star where unix has a password, and
    // this call answers 115.
    EXPECT_EQ(q.getLoginAndPassword(&p, "ldap", login, sizeof login, pw, sizeof pw, domain, sizeof domain),
              115);
    // 114: no native identity ends in "@nis".
    EXPECT_EQ(q.getLoginAndPassword(&p, "nis", login, sizeof login, pw, sizeof pw, domain, sizeof domain),
              114);
    // A caller that wants only the login may pass no password buffer.
    EXPECT_EQ(q.getLoginAndPassword(&p, "unix", login, sizeof login, nullptr, 0, domain, sizeof domain), 0);
    // Checked after all four calls: neither the encoded nor the decoded password may reach the
    // log.
    EXPECT_EQ(cap.text().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(cap.text().find("secret"), std::string::npos);
}

}  // namespace
