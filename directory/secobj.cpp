#include "directory/secobj.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/asset.h"
#include "runtime/log.h"
#include "runtime/mesg.h"
#include "zem/buildjson.h"

namespace {

const int kEncryptFailed = 68;  // Bad or missing RSA key
const int kDecryptFailed = 74;  // Security Object Decrypt Failure

void wipeFree(unsigned char*& p, size_t& len) {
    if (p) {
        OPENSSL_cleanse(p, len);
        free(p);
    }
    p = NULL;
    len = 0;
}

void putLE32(unsigned char* b, uint32_t v) {
    b[0] = (unsigned char)v;
    b[1] = (unsigned char)(v >> 8);
    b[2] = (unsigned char)(v >> 16);
    b[3] = (unsigned char)(v >> 24);
}

uint32_t getLE32(const unsigned char* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// One RSA operation with PKCS #1 v1.5 padding (what peers speak). Returns the output length, or -1.
int rsaOp(const EVP_PKEY* key, bool enc, const unsigned char* in, size_t inLen, unsigned char* out, size_t outCap) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), NULL);
    if (!ctx) return -1;
    int rc = enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    if (rc > 0) rc = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t outLen = outCap;
    if (rc > 0) rc = enc ? EVP_PKEY_encrypt(ctx, out, &outLen, in, inLen) : EVP_PKEY_decrypt(ctx, out, &outLen, in, inLen);
    EVP_PKEY_CTX_free(ctx);
    return rc > 0 ? (int)outLen : -1;
}

}  // namespace

SecurityObject::SecurityObject() : kind(0), cipherText(NULL), cipherLen(0), clearText(NULL), clearLen(0) {}

SecurityObject::~SecurityObject() { clear(); }

void SecurityObject::clear() {
    wipeFree(cipherText, cipherLen);
    wipeFree(clearText, clearLen);
}

int SecurityObject::setPassword(const EVP_PKEY* publicKey, const char* password) {
    kind = 1;
    if (!password) password = "";
    return encrypt(publicKey, (const unsigned char*)password, strlen(password) + 1);
}

int SecurityObject::encrypt(const EVP_PKEY* publicKey, const unsigned char* data, size_t len) {
    wipeFree(cipherText, cipherLen);
    int keySize = publicKey ? EVP_PKEY_get_size(publicKey) : 0;
    if (keySize <= 32) {
        log(0, "Warning: SecurityObject::crypt failed, result = %d, %s", -1, "no usable RSA key");
        return kEncryptFailed;
    }
    size_t piece = (size_t)keySize - 32;
    size_t blocks = (len + piece - 1) / piece;
    unsigned char* out = (unsigned char*)malloc(blocks ? blocks * (size_t)keySize : 1);
    size_t used = 0;
    for (size_t off = 0; off < len; off += piece) {
        size_t n = len - off < piece ? len - off : piece;
        int r = rsaOp(publicKey, true, data + off, n, out + used, (size_t)keySize);
        if (r < 0) {
            unsigned long e = ERR_get_error();
            char reason[256];
            ERR_error_string_n(e, reason, sizeof reason);
            log(0, "Warning: SecurityObject::crypt failed, result = %d, %s", r, reason);
            // A cipher text with a piece left out would decrypt to a different secret: fail instead.
            OPENSSL_cleanse(out, used);
            free(out);
            return kEncryptFailed;
        }
        used += (size_t)r;
    }
    cipherText = out;
    cipherLen = used;
    return 0;
}

int SecurityObject::decrypt(const EVP_PKEY* privateKey) {
    wipeFree(clearText, clearLen);
    int keySize = privateKey ? EVP_PKEY_get_size(privateKey) : 0;
    bool failed = keySize <= 0 || cipherLen == 0 || cipherLen % (size_t)keySize != 0;
    size_t bs = keySize > 0 ? (size_t)keySize : 1;
    unsigned char* out = (unsigned char*)malloc(cipherLen + 1);
    size_t used = 0;
    unsigned char* block = (unsigned char*)malloc(bs);
    // Every whole block is tried even after a failure, so the time taken does not tell which
    // block or which kind of fault it was.
    for (size_t off = 0; keySize > 0 && off + bs <= cipherLen; off += bs) {
        int r = rsaOp(privateKey, false, cipherText + off, bs, block, bs);
        if (r < 0) {
            failed = true;
            continue;
        }
        if (!failed) {
            memcpy(out + used, block, (size_t)r);
            used += (size_t)r;
        }
    }
    OPENSSL_cleanse(block, bs);
    free(block);
    ERR_clear_error();
    if (failed) {
        OPENSSL_cleanse(out, used);
        free(out);
        log(0, "Warning: SecurityObject::decrypt failed");
        return kDecryptFailed;
    }
    out[used] = 0;  // a guard only; clearLen counts what was decrypted
    clearText = out;
    clearLen = used;
    return 0;
}

char* SecurityObject::getPassword(const EVP_PKEY* privateKey) {
    if (decrypt(privateKey) != 0) return NULL;
    return (char*)clearText;
}

char* SecurityObject::getAsString() const {
    size_t rawLen = 8 + cipherLen;
    unsigned char* raw = (unsigned char*)malloc(rawLen);
    putLE32(raw, (uint32_t)kind);
    putLE32(raw + 4, (uint32_t)cipherLen);
    if (cipherLen) memcpy(raw + 8, cipherText, cipherLen);
    size_t encLen = 4 * ((rawLen + 2) / 3);
    char* enc = (char*)malloc(encLen + 1);
    EVP_EncodeBlock((unsigned char*)enc, raw, (int)rawLen);
    free(raw);
    std::string out;
    for (size_t i = 0; i < encLen; i += 64) {
        out.append(enc + i, encLen - i < 64 ? encLen - i : 64);
        out += '\n';
    }
    free(enc);
    return strdup(out.c_str());
}

SecurityObject* SecurityObject::fromString(const char* text) {
    if (!text) return NULL;
    std::string b64;
    for (const char* p = text; *p; p++)
        if (*p != '\n' && *p != '\r' && *p != ' ' && *p != '\t') b64 += *p;
    if (b64.empty() || b64.size() % 4 != 0) return NULL;
    size_t pad = 0;
    if (b64[b64.size() - 1] == '=') pad++;
    if (b64[b64.size() - 2] == '=') pad++;
    unsigned char* raw = (unsigned char*)malloc(b64.size());
    int n = EVP_DecodeBlock(raw, (const unsigned char*)b64.data(), (int)b64.size());
    if (n < 0 || (size_t)n < pad || (size_t)n - pad < 8) {
        free(raw);
        return NULL;
    }
    size_t rawLen = (size_t)n - pad;
    uint32_t len = getLE32(raw + 4);
    if (len > rawLen - 8) {  // announces more than the text holds
        free(raw);
        return NULL;
    }
    SecurityObject* so = new SecurityObject();
    so->kind = (int)getLE32(raw);
    so->cipherLen = len;
    so->cipherText = (unsigned char*)malloc(len ? len : 1);
    if (len) memcpy(so->cipherText, raw + 8, len);
    free(raw);
    return so;
}

EVP_PKEY* SecurityObject::getFromAsset(const Asset* asset) {
    if (!asset || !asset->publicKey || !*asset->publicKey) return NULL;
    BIO* bio = BIO_new_mem_buf(asset->publicKey, -1);
    if (!bio) return NULL;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

char* SecurityObject::toString(Parser*) {
    return buildJSON("ij", "kind", kind, "cipherLength", (long long)cipherLen);
}

int SecurityObjectXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const SecurityObject* so = static_cast<const SecurityObject*>(*obj);
        m->writeInt32Field(1, so->kind);
        m->writeBytesField(2, so->cipherLen, (const char*)so->cipherText);
        return 0;
    }
    *obj = NULL;
    int kind = 0;
    size_t len = 0;
    char* data = NULL;
    if (m->readInt32Field(1, kind) != 0 || m->readBytesField(2, len, data) != 0) {
        MessageBase::freeBytes(data);
        return -1;
    }
    SecurityObject* so = new SecurityObject();
    so->kind = kind;
    so->cipherLen = len;
    so->cipherText = (unsigned char*)malloc(len ? len : 1);
    if (len) memcpy(so->cipherText, data, len);
    MessageBase::freeBytes(data);
    *obj = so;
    return 0;
}

EmbDeviceChallenge::EmbDeviceChallenge(const char* t1, const char* t2, const char* t3, const char* t4,
                                       const char* t5)
    : Challenge(OBJ_EMBDEVICECHALLENGE_ID) {
    const char* in[5] = {t1, t2, t3, t4, t5};
    for (int i = 0; i < 5; i++) texts[i] = in[i] ? strdup(in[i]) : NULL;
}

EmbDeviceChallenge::~EmbDeviceChallenge() {
    for (char* t : texts) free(t);
}

char* EmbDeviceChallenge::toString(Parser*) { return buildJSON("i", "type", type); }

int EmbDeviceChallengeXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const EmbDeviceChallenge* c = static_cast<const EmbDeviceChallenge*>(*obj);
        for (int i = 0; i < 5; i++) m->writeStringField(i + 1, c->texts[i]);
        return 0;
    }
    *obj = NULL;
    char* t[5] = {NULL, NULL, NULL, NULL, NULL};
    for (int i = 0; i < 5; i++) {
        if (m->readStringField(i + 1, t[i]) != 0) {
            for (char* s : t) MessageBase::freeString(s);
            return -1;
        }
    }
    *obj = new EmbDeviceChallenge(t[0], t[1], t[2], t[3], t[4]);
    for (char* s : t) MessageBase::freeString(s);
    return 0;
}

namespace {

// Peer text for a log line: anything unprintable shown as '?'.
std::string printable(const char* s) {
    std::string out = s ? s : "(null)";
    for (char& c : out)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f) c = '?';
    return out;
}

bool sameText(const char* a, const char* b) { return a && b && *a && strcmp(a, b) == 0; }

}  // namespace

bool mayServeSecurityObject(const Asset* asker, const char* service, const char* user, const char* where) {
    bool ok = service != nullptr;
    if (ok) {
        bool node = (service[0] == 'H' || service[0] == 'E') && (service[1] == 0 || service[1] == '-');
        bool userSecret = strncmp(service, "user", 4) == 0 && (service[4] == 0 || service[4] == '-');
        if (userSecret || (node && service[1] == 0)) {
            ok = false;
        } else if (node) {
            const char* x = service + 2;
            ok = asker && (sameText(x, asker->name) || sameText(x, asker->host) || sameText(x, asker->id) ||
                           sameText(x, asker->agentId));
        }
    }
    if (!ok)
        log(0, "%s: security object of service '%s', user '%s' refused to asset '%s': not its own", where,
            printable(service).c_str(), printable(user).c_str(),
            printable(asker ? asker->id : nullptr).c_str());
    return ok;
}
