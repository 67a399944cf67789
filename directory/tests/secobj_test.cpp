/*
 * Seals passwords under test keys and checks that the matching key opens them again. The path runs
 * through one object: setPassword fills cipherText and cipherLen, and getPassword decrypts them
 * into clear text that the object holds. A sealed object then travels through the message
 * translator or as base64 text, and the copy must still open with the same key. The last tests
 * take the sealing key from an asset's PEM text and send an EmbDeviceChallenge through the
 * translator.
 */
#include "directory/secobj.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/asset.h"
#include "directory/tests/records_fixture.h"

namespace {

// A 256-byte cipher block carries up to 224 clear bytes, and the ending NUL counts as one. So 223
// characters make 224 bytes and fill one block, 224 make 225 and need two, and 700 make 701 and
// need four, 1024 bytes.
TEST(SecurityObject, PasswordSealedInKeySizedBlocks) {
    struct {
        size_t len;
        size_t cipherLen;
    } cases[] = {{0, 256}, {10, 256}, {223, 256}, {224, 512}, {300, 512}, {700, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::string pw(c.len, 'p');
        SecurityObject so;
        ASSERT_EQ(so.setPassword(testKey(0), pw.c_str()), 0);
        EXPECT_EQ(so.kind, 1);
        EXPECT_EQ(so.cipherLen, c.cipherLen);
        char* got = so.getPassword(testKey(0));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(so.clearLen, c.len + 1);  // the NUL was sealed too
        EXPECT_EQ(std::string(got), pw);
    }
}

TEST(SecurityObject, WrongKeyAndDamagedCipherTextFailAlike) {
    SecurityObject so;
    // 301 clear bytes give two blocks, so the second can be damaged while the first stays whole.
    ASSERT_EQ(so.setPassword(testKey(0), std::string(300, 'q').c_str()), 0);
    EXPECT_EQ(so.decrypt(testKey(1)), 74);
    EXPECT_EQ(so.getPassword(testKey(1)), nullptr);
    EXPECT_EQ(so.clearText, nullptr);

    // Index 300 lies in the second block (256 to 511). The same XOR applied again restores the
    // byte, so the length case below starts from good cipher text.
    so.cipherText[300] ^= 0x55;  // second block damaged
    EXPECT_EQ(so.decrypt(testKey(0)), 74);
    so.cipherText[300] ^= 0x55;
    so.cipherLen -= 1;  // short last block
    EXPECT_EQ(so.decrypt(testKey(0)), 74);
    so.cipherLen += 1;
    // Success at the full 512 bytes shows that the failed attempts left the cipher text as it was.
    EXPECT_EQ(so.decrypt(testKey(0)), 0);

    // An object that was never sealed gives the same code 74, with a key or without one.
    SecurityObject empty;
    EXPECT_EQ(empty.decrypt(testKey(0)), 74);
    EXPECT_EQ(empty.decrypt(nullptr), 74);
}

TEST(SecurityObject, EncryptWithoutUsableKeyFailsTheCall) {
    SecurityObject so;
    EXPECT_NE(so.setPassword(nullptr, "pw"), 0);
    EXPECT_EQ(so.cipherText, nullptr);
    EXPECT_EQ(so.cipherLen, 0u);
}

TEST(SecurityObject, TranslatorCarriesKindAndCipherTextOnly) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(testKey(0), "hunter2"), 0);
    // This fills so.clearText. Without it the null clearText in the copy, and the search of the
    // printed text below, would prove nothing.
    ASSERT_NE(so.getPassword(testKey(0)), nullptr);
    auto back = recordRoundTrip<SecurityObject>(OBJ_SECURITYOBJECT_ID, &so);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, 1);
    ASSERT_EQ(back->cipherLen, so.cipherLen);
    EXPECT_EQ(memcmp(back->cipherText, so.cipherText, so.cipherLen), 0);
    EXPECT_EQ(back->clearText, nullptr);
    EXPECT_STREQ(back->getPassword(testKey(0)), "hunter2");
    std::string text = takeText(so.toString(nullptr));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(SecurityObject, TextFormRoundTripAndLengthCheck) {
    SecurityObject so;
    ASSERT_EQ(so.setPassword(testKey(0), "abc"), 0);
    std::string text = takeText(so.getAsString());
    // Lines of 64 characters, the last one ended too.
    ASSERT_EQ(text.back(), '\n');
    size_t first = text.find('\n');
    EXPECT_EQ(first, 64u);
    std::unique_ptr<SecurityObject> back(SecurityObject::fromString(text.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, 1);
    ASSERT_EQ(back->cipherLen, so.cipherLen);
    EXPECT_EQ(memcmp(back->cipherText, so.cipherText, so.cipherLen), 0);
    EXPECT_STREQ(back->getPassword(testKey(0)), "abc");

    // Announces 256 bytes but holds 4: refused.
    unsigned char raw[12] = {1, 0, 0, 0, 0, 1, 0, 0, 'a', 'b', 'c', 'd'};
    unsigned char enc[17];
    // 12 bytes become 16 base64 characters, and EVP_EncodeBlock adds a NUL, hence the 17 bytes of
    // enc. The header is two 4-byte fields, low byte first: kind 1, then length 0, 1, 0, 0, which
    // is 256.
    EVP_EncodeBlock(enc, raw, 12);
    EXPECT_EQ(SecurityObject::fromString((const char*)enc), nullptr);
    EXPECT_EQ(SecurityObject::fromString("!!notbase64!!"), nullptr);
    EXPECT_EQ(SecurityObject::fromString(""), nullptr);
    EXPECT_EQ(SecurityObject::fromString("QUJD"), nullptr);  // fewer than 8 bytes
}

TEST(SecurityObject, PublicKeyFromAsset) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, testKey(0));
    char* pem = nullptr;
    long n = BIO_get_mem_data(bio, &pem);
    Asset a;
    // The pointer leads into the BIO's own buffer, which has no ending NUL, so exactly n bytes are
    // copied before BIO_free releases it.
    a.publicKey = strndup(pem, (size_t)n);
    BIO_free(bio);
    EVP_PKEY* key = SecurityObject::getFromAsset(&a);
    ASSERT_NE(key, nullptr);
    SecurityObject so;
    ASSERT_EQ(so.setPassword(key, "via-asset"), 0);
    EXPECT_STREQ(so.getPassword(testKey(0)), "via-asset");
    // The key from getFromAsset is the caller's to free.
    EVP_PKEY_free(key);
    free(a.publicKey);
    a.publicKey = strdup("garbage");
    EXPECT_EQ(SecurityObject::getFromAsset(&a), nullptr);
    EXPECT_EQ(SecurityObject::getFromAsset(nullptr), nullptr);
}

// A null text must come back as null, not as an empty string, and the printed form shows the type
// but none of the texts.
TEST(EmbDeviceChallenge, TranslatorRoundTrip) {
    EmbDeviceChallenge c("a", nullptr, "c", "d", "e");
    EXPECT_EQ(c.type, 50501);
    auto back = recordRoundTrip<EmbDeviceChallenge>(OBJ_EMBDEVICECHALLENGE_ID, &c);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->texts[0], "a");
    EXPECT_EQ(back->texts[1], nullptr);
    EXPECT_STREQ(back->texts[4], "e");
    EXPECT_EQ(takeText(back->toString(nullptr)), "{ \"type\" : 50501 }");
}

}  // namespace
