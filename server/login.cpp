// Logins: whether a presented principal was signed by a trusted domain, the login certificates a
// primary server issues, and the principals of service logins.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <set>
#include <string>
#include <tuple>

#include "directory/hooks.h"
#include "directory/principal.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "server/qibrane.h"

namespace {

// Base64 in lines of 64 characters, without the final line end; the caller frees it.
char* base64Lines(const unsigned char* data, int len) {
    // The encoding filter is pushed onto a memory sink, so bytes written to b64 arrive in mem as
    // text, and the filter itself breaks the lines. The flush is needed because the last
    // incomplete group stays in the filter until then.
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    BIO_push(b64, mem);
    BIO_write(b64, data, len);
    (void)BIO_flush(b64);
    char* p = nullptr;
    // p points into the buffer mem owns, so the text is copied out before BIO_free_all releases
    // the chain.
    long n = BIO_get_mem_data(mem, &p);
    while (n > 0 && p[n - 1] == '\n') n--;
    char* out = (char*)malloc(n + 1);
    memcpy(out, p, n);
    out[n] = 0;
    BIO_free_all(b64);
    return out;
}

// Verified (domain, name, signature) triples; emptied whenever the certificates are loaded again.
CriticalBlock& _authenticBlock = *new CriticalBlock();
// Made by the first successful check in isAuthentic and guarded by _authenticBlock; NULL until
// then.
std::set<std::tuple<std::string, std::string, std::string>>* _authentic = nullptr;

// Serial number of the next login certificate; -1 until loginUser seeds it.
std::atomic<long> _serial{-1};

// Base64 in any line layout to bytes; the length, or -1.
int decode64(const char* text, unsigned char* out, int max) {
    BIO* b64 = BIO_new(BIO_f_base64());
    // base64Lines strips the final line end and the decoding filter works by lines, so one is put
    // back. The memory BIO reads t in place, so t must outlive the chain.
    std::string t(text);
    t += "\n";
    BIO* mem = BIO_new_mem_buf(t.data(), (int)t.size());
    BIO_push(b64, mem);
    int n = BIO_read(b64, out, max);
    BIO_free_all(b64);
    return n;
}

// SHA-1 RSA signature of text with key, as 64-character Base64 lines; NULL on failure.
char* signText(EVP_PKEY* key, const char* text) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    unsigned char* sig = nullptr;
    // The call with a NULL buffer only asks for the signature's size; the second call, with len
    // bytes allocated, signs.
    bool ok = md && EVP_DigestSignInit(md, NULL, EVP_sha1(), NULL, key) == 1 &&
              EVP_DigestSign(md, NULL, &len, (const unsigned char*)text, strlen(text)) == 1;
    if (ok) {
        sig = (unsigned char*)OPENSSL_malloc(len);
        ok = EVP_DigestSign(md, sig, &len, (const unsigned char*)text, strlen(text)) == 1;
    }
    EVP_MD_CTX_free(md);
    char* out = ok ? base64Lines(sig, (int)len) : nullptr;
    OPENSSL_free(sig);
    return out;
}

// True only when signature decodes, cert has a public key and the signature matches the bytes of
// name. This is the counterpart of signText, so both must use the same digest.
bool verifySignature(X509* cert, const char* name, const char* signature) {
    unsigned char sig[4096];
    int n = decode64(signature, sig, sizeof sig);
    if (n <= 0) return false;
    // Borrowed from cert, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestVerifyInit(md, NULL, EVP_sha1(), NULL, key) == 1 &&
              EVP_DigestVerify(md, sig, n, (const unsigned char*)name, strlen(name)) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// A UTF8String extension under the dotted identifier oid.
bool addTextExtension(X509* cert, const char* oid, const char* text) {
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    ASN1_STRING_set(s, text, -1);
    unsigned char* der = nullptr;
    // With der NULL the encoder allocates the buffer itself. An extension's value is an octet
    // string holding DER, hence the second wrapping below.
    int n = i2d_ASN1_UTF8STRING(s, &der);
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oct, der, n);
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509_EXTENSION* ext = obj ? X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, oct) : nullptr;
    // X509_add_ext appends a copy, so ext is freed on success as well.
    bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(oct);
    OPENSSL_free(der);
    ASN1_UTF8STRING_free(s);
    return ok;
}

// Appends one component to n, so the order of the calls is the order of the parts in the name.
// Length -1 means value ends at its zero byte.
bool addEntry(X509_NAME* n, const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, (const unsigned char*)value, -1, -1, 0) == 1;
}

}  // namespace

// Principals accepted under the earlier certificates have to be verified again afterwards. The set
// object stays; only its entries go.
void Qibrane::clearAuthenticCache() {
    CriticalSection cs(_authenticBlock);
    if (_authentic) _authentic->clear();
}

// The domain selects the certificate, and the signature is checked over the name alone. Successes
// are remembered and failures are not, so a rejected principal goes through the whole check each
// time.
bool Qibrane::isAuthentic(const Principal* p) {
    if (!p || !p->domain || !p->domain[0] || !p->name || !p->signature) return false;
    auto key = std::make_tuple(std::string(p->domain), std::string(p->name), std::string(p->signature));
    {
        CriticalSection cs(_authenticBlock);
        if (_authentic && _authentic->count(key)) return true;
    }
    X509* cert = nullptr;
    if (_serves && _serverCert && strcmp(p->domain, _serves) == 0) {
        cert = _serverCert;
        // The extra reference lets the single X509_free below serve both branches without
        // releasing _serverCert itself.
        X509_up_ref(cert);
    } else {
        cert = findCert(p->domain);
    }
    if (!cert) {
        log(0, "no such trusted domain");
        return false;
    }
    bool ok = verifySignature(cert, p->name, p->signature);
    X509_free(cert);
    if (ok) {
        CriticalSection cs(_authenticBlock);
        if (!_authentic) _authentic = new std::set<std::tuple<std::string, std::string, std::string>>();
        // Bounds the memory: the set grows to 10001 entries at most, then the next new success
        // empties it and starts again with one. Dropped principals merely cost another
        // verification.
        if (_authentic->size() > 10000) _authentic->clear();
        _authentic->insert(key);
    }
    return ok;
}

// Gets a login name, either from the authentication helper or, for user "*", from a signed
// principal, and binds it to clientKey in a certificate signed with the server key. The caller
// owns the result; NULL means the login failed.
X509* Qibrane::loginUser(EVP_PKEY* clientKey, const char* user, const char* password) {
    if (!_serverKey || !_serverCert || !_serves) {
        log(0, "Unable to login user: server private key does not exist");
        return nullptr;
    }
    if (!clientKey || !user || !password) return nullptr;
    char* loginName = nullptr;
    if (strcmp(user, "*") != 0) {
        if (!_authHelper.loginUser) {
            log(0, "Unable to login user: no authentication helper installed");
            return nullptr;
        }
        // The helper receives the password both plain and in Base64. The encoded copy is wiped
        // before it is freed.
        char* pw64 = base64Lines((const unsigned char*)password, (int)strlen(password));
        loginName = _authHelper.loginUser(user, password, pw64);
        if (pw64) {
            OPENSSL_cleanse(pw64, strlen(pw64));
            free(pw64);
        }
    } else {
        // The password is a principal's authentication string: domain|name|session|signature.
        static const int kMax = 8192;
        unsigned char* raw = (unsigned char*)malloc(kMax + 1);
        int n = decode64(password, raw, kMax);
        if (n > 0) {
            raw[n] = 0;
            std::string text((char*)raw, n);
            // a and b are the first two bars and c is the last; b < c demands at least three. In
            // "d|u|1|sig" they are at 1, 3 and 5, giving domain "d", name "u", session 1 and
            // signature "sig".
            size_t a = text.find('|');
            size_t c = text.rfind('|');
            size_t b = a == std::string::npos ? a : text.find('|', a + 1);
            if (a != std::string::npos && b != std::string::npos && c != std::string::npos && b < c) {
                std::string session = text.substr(b + 1, c - b - 1);
                Principal pr(text.substr(a + 1, b - a - 1).c_str(), text.substr(0, a).c_str(),
                             text.substr(c + 1).c_str(), atoi(session.c_str()));
                if (isAuthentic(&pr)) {
                    // Duplicated because pr goes out of scope, and because loginName is released
                    // with free on either path.
                    loginName = strdup(pr.name);
                } else {
                    log(0, "Principal presented for auth was not authentic");
                }
            }
        }
        free(raw);
    }
    if (!loginName || !loginName[0]) {
        free(loginName);
        return nullptr;
    }

    std::string subjectName = user;
    // For user "/" the subject comes from the login name: the text between the first backtick and
    // the next comma, less its last 3 characters. That text must be 3 to 79 bytes long.
    // "x`abcdef,y" holds 6 bytes there and gives "abc".
    if (strcmp(user, "/") == 0) {
        const char* tick = strchr(loginName, '`');
        const char* comma = tick ? strchr(tick + 1, ',') : nullptr;
        if (!comma || comma - tick - 1 > 79 || comma - tick - 1 < 3) {
            free(loginName);
            return nullptr;
        }
        subjectName.assign(tick + 1, comma - tick - 1 - 3);
    }

    X509* cert = X509_new();
    X509_NAME* subject = X509_NAME_new();
    X509_NAME* issuer = X509_NAME_new();
    // The length test lets through at most 99 bytes (99 + 32 = 131). The chain stops at the first
    // failure, so the names are touched only once all three allocations succeeded.
    bool ok = cert && subject && issuer && subjectName.size() + 32 <= 131 &&
              addEntry(subject, "O", "DrelSoftware") && addEntry(subject, "OU", "LoginCert") &&
              addEntry(subject, "CN", subjectName.c_str()) && addEntry(issuer, "O", "DrelSoftware") &&
              addEntry(issuer, "OU", "ServerCert") && addEntry(issuer, "CN", _serves);
    if (!ok) {
        log(0, "Invalid certificate name: %s\n", subjectName.c_str());
        log(0, "Contact technical support\n");
    }
    if (ok) {
        long expected = _serial.load();
        // Of several threads arriving first, only one exchange succeeds, and the others go on from
        // its seed. fetch_add then hands out distinct numbers: a seed of 1234 gives 1234, then
        // 1235.
        if (expected < 0) _serial.compare_exchange_strong(expected, (long)(time(NULL) % 10000));
        long serial = _serial.fetch_add(1);
        char* sig = signText(_serverKey, loginName);
        // Version value 2 denotes X.509 v3, which extensions require. Validity starts 120 seconds
        // back, which tolerates a client clock slightly behind, and lasts 12528000 seconds, or 145
        // days. The extensions carry the login name and its signature. X509_sign must come last,
        // since it covers everything set before it.
        ok = sig && X509_set_version(cert, 2) == 1 &&
             ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(cert), -120) &&
             X509_gmtime_adj(X509_getm_notAfter(cert), 12528000L - 120) &&
             X509_set_subject_name(cert, subject) == 1 && X509_set_issuer_name(cert, issuer) == 1 &&
             X509_set_pubkey(cert, clientKey) == 1 && addTextExtension(cert, "1.1.1.1", loginName) &&
             addTextExtension(cert, "1.1.1.2", sig) && X509_sign(cert, _serverKey, EVP_sha256()) > 0;
        free(sig);
    }
    // The certificate holds its own copies of both names, so they are freed whether or not it was
    // built.
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    OPENSSL_cleanse(loginName, strlen(loginName));
    free(loginName);
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Has the helper name the service's user, then signs that name with the server key, giving a
// principal of the served domain that isAuthentic can verify. Without a helper, or without a key
// or domain, *error is 32; when the helper returns no name, the error is left to it. The caller
// owns the result.
Principal* Qibrane::loginServiceUser(void* context, const Principal* p, const char* service, int* error) {
    if (!_authHelper.loginService) {
        if (error) *error = 32;
        return nullptr;
    }
    char* name = _authHelper.loginService(context, p, service, error);
    if (!name) return nullptr;
    if (!_serverKey || !_serves) {
        free(name);
        if (error) *error = 32;
        return nullptr;
    }
    char* sig = signText(_serverKey, name);
    Principal* out = sig ? new Principal(name, _serves, sig, 1) : nullptr;
    free(sig);
    free(name);
    return out;
}

// Takes the same path as a service login, with a NULL service passed on to the helper.
Principal* Qibrane::relogin(void* context, const Principal* p, int* error) {
    return loginServiceUser(context, p, nullptr, error);
}
