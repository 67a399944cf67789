// The process's anonymous identity: what a client without a key of its own presents.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <mutex>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"

// The pair shared by the whole process. Both stay NULL when the generation failed, and the once
// flag keeps it from being tried again.
static X509* _anonCert = NULL;
static EVP_PKEY* _anonKey = NULL;
static std::once_flag _anonOnce;

// Builds a 2048-bit RSA key and a certificate signed with that same key. Locals hold both until
// the last step has worked, so the shared pointers are set together or stay NULL.
static void makeAnonymousIdentity() {
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, NULL);
    BIGNUM* e = BN_new();
    if (!kctx || !e || !BN_set_word(e, RSA_F4) || EVP_PKEY_keygen_init(kctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0) {
        CLOG(ERROR, "Unable to generate big number for keys");
        EVP_PKEY_CTX_free(kctx);
        BN_free(e);
        return;
    }
    EVP_PKEY_CTX_free(kctx);
    BN_free(e);
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    bool ok = x && name;
    if (ok) {
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1,
                                        0) &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"LoginRequest", -1,
                                        -1, 0);
        if (!ok) CLOG(ERROR, "%s: LoginRequest was unable to assign a certificate name", "anonymous");
    }
    if (ok) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), (long)time(NULL));
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 315360000L);
        // The signature covers the fields set above, so signing comes last.
        ok = X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) &&
             X509_sign(x, key, EVP_sha256()) > 0;
        if (!ok) CLOG(ERROR, "Unable to generate certificate for anonymous connection");
    }
    // The certificate holds copies of the name, so this one is freed on success too.
    X509_NAME_free(name);
    if (!ok) {
        X509_free(x);
        EVP_PKEY_free(key);
        return;
    }
    _anonCert = x;
    _anonKey = key;
}

// Gives the caller one new reference to each object, to be freed by the caller. On false neither
// output is written.
bool comsAnonymousIdentity(X509** cert, EVP_PKEY** key) {
    std::call_once(_anonOnce, makeAnonymousIdentity);
    if (!_anonCert || !_anonKey) return false;
    X509_up_ref(_anonCert);
    EVP_PKEY_up_ref(_anonKey);
    *cert = _anonCert;
    *key = _anonKey;
    return true;
}
