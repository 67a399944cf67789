#include "runtime/guid_mac.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <ossp/uuid.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/log.h"
#include "runtime/sem.h"

namespace {

// Covers the uuid object and the counter.
CriticalBlock& cb = *new CriticalBlock();
uuid_t* uuidObj = NULL;
uint32_t cntr = 0;

const char HEX[] = "0123456789abcdef";

}  // namespace

void guid_mac_lock() { cb.enter(); }
void guid_mac_unlock() { cb.exit(); }

char* makeGuid() {
    char text[UUID_LEN_STR + 1];
    CriticalSection lock(cb);
    if (uuidObj == NULL) {
        uuid_rc_t rc = uuid_create(&uuidObj);
        if (rc != UUID_RC_OK) {
            log(0, "makeGuid: uuid_create failed: %s", uuid_error(rc));
            uuidObj = NULL;
            return NULL;
        }
    }
    uuid_rc_t rc = uuid_make(uuidObj, UUID_MAKE_V1);
    if (rc != UUID_RC_OK) {
        log(0, "makeGuid: uuid_make failed: %s", uuid_error(rc));
        return NULL;
    }
    void* p = text;
    size_t n = sizeof text;
    rc = uuid_export(uuidObj, UUID_FMT_STR, &p, &n);
    if (rc != UUID_RC_OK) {
        log(0, "makeGuid: uuid_export failed: %s", uuid_error(rc));
        return NULL;
    }
    text[UUID_LEN_STR] = '\0';

    int digit = 0;
    for (int i = 0; i < UUID_LEN_STR; i++) {
        char c = text[i];
        if (c == '-') continue;
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
        text[i] = ((cntr >> digit) & 1u) ? (char)('g' + d) : HEX[d];
        digit++;
    }
    cntr++;
    return strdup(text);
}

void freeGuid(char* guid) { free(guid); }

namespace {

enum { HEX_ROW = 32, HEX_ROW_TEXT = HEX_ROW * 3 + HEX_ROW + 1 };

// One dump row of up to HEX_ROW bytes into out (HEX_ROW_TEXT bytes).
void hexRow(char* out, const unsigned char* data, int n) {
    char* p = out;
    for (int i = 0; i < HEX_ROW; i++) {
        if (i < n) {
            *p++ = HEX[data[i] >> 4];
            *p++ = HEX[data[i] & 0x0f];
            *p++ = ' ';
        } else {
            *p++ = ' ';
            *p++ = ' ';
            *p++ = ' ';
        }
    }
    for (int i = 0; i < n; i++) *p++ = (data[i] >= 0x20 && data[i] < 0x7f) ? (char)data[i] : '.';
    *p = '\0';
}

}  // namespace

void logHex(const unsigned char* data, int len) {
    log(0, "--- %d bytes...", len);
    char row[HEX_ROW_TEXT];
    for (int off = 0; data != NULL && off < len; off += HEX_ROW) {
        int n = len - off < HEX_ROW ? len - off : HEX_ROW;
        hexRow(row, data + off, n);
        log(0, "%s", row);
    }
    log(0, "---");
}

void hex(const unsigned char* data, int len) {
    char row[HEX_ROW_TEXT];
    for (int off = 0; data != NULL && off < len; off += HEX_ROW) {
        int n = len - off < HEX_ROW ? len - off : HEX_ROW;
        hexRow(row, data + off, n);
        printf("%s\n", row);
    }
    printf("%d bytes...\n", len);
}

char* urlEncode(const char* s) {
    if (s == NULL) return NULL;
    size_t len = strlen(s);
    char* out = (char*)malloc(len * 3 + 1);
    if (out == NULL) return NULL;
    char* p = out;
    for (const unsigned char* q = (const unsigned char*)s; *q; q++) {
        unsigned char c = *q;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            *p++ = (char)c;
        } else if (c == ' ') {
            *p++ = '+';
        } else {
            *p++ = '%';
            *p++ = HEX[c >> 4];
            *p++ = HEX[c & 0x0f];
        }
    }
    *p = '\0';
    return out;
}

namespace {
// Copies sp to bp up to the first unescaped byte of stops, taking "\x" as "x"; both move on past what
// they read and wrote. The stop byte, 0 at the end of sp, or -1 (logged) at a lone "\" at the end.
int copyEscaped(const char*& sp, char*& bp, const char* stops) {
    while (*sp) {
        if (*sp == '\\') {
            if (!*++sp) {
                log(0, "escape character at end of string\n");
                return -1;
            }
            *bp++ = *sp++;
        } else if (strchr(stops, *sp)) {
            return *sp++;
        } else {
            *bp++ = *sp++;
        }
    }
    return 0;
}
}  // namespace

X509_NAME* parse_name(char* subject, long chtype, int multirdn) {
    if (subject == NULL) return NULL;
    const char* sp = subject;
    // The leading slash; an empty text has none to skip and gives an empty name.
    if (*sp) sp++;

    // Types and values, unescaped, each NUL-terminated. Every byte written either consumes an
    // input byte or ends the last value, so the input length plus one always suffices.
    std::vector<char> work(strlen(subject) + 2);
    char* bp = work.data();
    struct Element {
        char* type;
        char* value;
        int set;  // 0: starts a relative name, -1: joins the previous one
    };
    std::vector<Element> elems;
    int nextSet = 0;

    while (*sp) {
        Element e;
        e.type = bp;
        e.set = nextSet;
        int stop = copyEscaped(sp, bp, "=");
        if (stop < 0) return NULL;
        *bp++ = '\0';
        if (stop != '=') {
            log(0, "end of string encountered while processing type of subject name element #%d\n",
                (int)elems.size());
            return NULL;
        }
        e.value = bp;
        stop = copyEscaped(sp, bp, multirdn ? "/+" : "/");
        if (stop < 0) return NULL;
        nextSet = stop == '+' ? -1 : 0;
        *bp++ = '\0';
        elems.push_back(e);
    }

    X509_NAME* name = X509_NAME_new();
    if (name == NULL) return NULL;
    for (const Element& e : elems) {
        int nid = OBJ_txt2nid(e.type);
        if (nid == NID_undef) {
            log(0, "Subject Attribute %s has no known NID, skipped\n", e.type);
            continue;
        }
        if (*e.value == '\0') {
            log(0, "No value provided for Subject Attribute %s, skipped\n", e.type);
            continue;
        }
        if (!X509_NAME_add_entry_by_NID(name, nid, (int)chtype, (const unsigned char*)e.value, -1, -1,
                                        e.set)) {
            X509_NAME_free(name);
            return NULL;
        }
    }
    return name;
}

namespace {

// 16 bytes of it form the key.
const char BUILTIN_KEY[31] = "Qibrane legacy secrets key 1.0";
const unsigned char BUILTIN_IV[Crypto::IV_LEN] = {0x51, 0x69, 0x62, 0x2d, 0x73, 0x65, 0x63, 0x21};

CriticalBlock& keyLock = *new CriticalBlock();
unsigned char cryptoKey[Crypto::KEY_LEN];
unsigned char cryptoIv[Crypto::IV_LEN];
bool keySet = false;

void currentKey(unsigned char* key, unsigned char* iv) {
    CriticalSection lock(keyLock);
    if (!keySet) {
        memcpy(cryptoKey, BUILTIN_KEY, Crypto::KEY_LEN);
        memcpy(cryptoIv, BUILTIN_IV, Crypto::IV_LEN);
        keySet = true;
    }
    memcpy(key, cryptoKey, Crypto::KEY_LEN);
    memcpy(iv, cryptoIv, Crypto::IV_LEN);
}

// Blowfish lives in the legacy provider. It is loaded into a context of our own, never into the
// default one, so the TLS code keeps seeing only the default algorithms. Made once, kept for the
// life of the process.
struct BlowfishCipher {
    OSSL_LIB_CTX* libctx = NULL;
    EVP_CIPHER* cipher = NULL;

    BlowfishCipher() {
        ERR_set_mark();
        libctx = OSSL_LIB_CTX_new();
        if (libctx == NULL || OSSL_PROVIDER_load(libctx, "legacy") == NULL ||
            OSSL_PROVIDER_load(libctx, "default") == NULL ||
            (cipher = EVP_CIPHER_fetch(libctx, "BF-CBC", NULL)) == NULL) {
            unsigned long e = ERR_peek_last_error();
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            log(0, "Crypto: Blowfish is not available: %s", text);
        }
        ERR_pop_to_mark();
    }
};

const EVP_CIPHER* blowfish() {
    static BlowfishCipher bf;
    return bf.cipher;
}

// One pass of the cipher into a new zero-filled buffer of len + 256 bytes; NULL on any failure.
unsigned char* runCipher(const unsigned char* data, size_t len, int enc, size_t* outLen) {
    *outLen = 0;
    const EVP_CIPHER* cipher = blowfish();
    // The EVP calls count in int; the output needs at most one block beyond the input.
    if (cipher == NULL || len > (size_t)INT_MAX - 256 || (data == NULL && len != 0)) return NULL;
    unsigned char* out = (unsigned char*)calloc(len + 256, 1);
    if (out == NULL) return NULL;

    unsigned char key[Crypto::KEY_LEN];
    unsigned char iv[Crypto::IV_LEN];
    currentKey(key, iv);
    static const unsigned char none = 0;
    ERR_set_mark();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = ctx != NULL && EVP_CipherInit_ex2(ctx, cipher, NULL, NULL, enc, NULL) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, Crypto::KEY_LEN) == 1 &&
              EVP_CipherInit_ex2(ctx, NULL, key, iv, enc, NULL) == 1 &&
              EVP_CipherUpdate(ctx, out, &n1, len ? data : &none, (int)len) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A failed decryption is an answer, not an error the next TLS call should find queued.
    ERR_pop_to_mark();
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ok) {
        OPENSSL_cleanse(out, len + 256);
        free(out);
        return NULL;
    }
    *outLen = (size_t)n1 + (size_t)n2;
    return out;
}

}  // namespace

void Crypto::setKey(const unsigned char* key, const unsigned char* iv) {
    CriticalSection lock(keyLock);
    memcpy(cryptoKey, key != NULL ? key : (const unsigned char*)BUILTIN_KEY, KEY_LEN);
    memcpy(cryptoIv, iv != NULL ? iv : BUILTIN_IV, IV_LEN);
    keySet = true;
}

int Crypto::encrypt(const char* data, size_t len, unsigned char** out, size_t* outLen) {
    *out = runCipher((const unsigned char*)data, len, 1, outLen);
    return *out != NULL ? 1 : 0;
}

int Crypto::decrypt(unsigned char* data, size_t len, char** out, size_t* outLen) {
    *out = (char*)runCipher(data, len, 0, outLen);
    return *out != NULL ? 1 : 0;
}
