// Shared helpers of the management record tests: RSA keys and certificates made at run time.
#ifndef QIB_DIRECTORY_TESTS_RECORDS_FIXTURE_H
#define QIB_DIRECTORY_TESTS_RECORDS_FIXTURE_H

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "directory/records.h"
#include "directory/tests/dir_fixture.h"

// 2048-bit keys, made on first use and kept for the process (slow under the sanitizers).
inline EVP_PKEY* testKey(int which) {
    static EVP_PKEY* keys[2] = {nullptr, nullptr};
    if (!keys[which]) keys[which] = EVP_RSA_gen(2048);
    return keys[which];
}

// How a test certificate carries an extension value.
enum ExtForm { EXT_ABSENT, EXT_RAW, EXT_UTF8 };

inline void addTextExtension(X509* cert, const char* oid, const std::string& text, ExtForm form) {
    if (form == EXT_ABSENT) return;
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    if (form == EXT_RAW) {
        ASN1_OCTET_STRING_set(value, (const unsigned char*)text.data(), (int)text.size());
    } else {
        ASN1_UTF8STRING* u = ASN1_UTF8STRING_new();
        ASN1_STRING_set(u, text.data(), (int)text.size());
        unsigned char* der = nullptr;
        int len = i2d_ASN1_UTF8STRING(u, &der);
        ASN1_OCTET_STRING_set(value, der, len);
        OPENSSL_free(der);
        ASN1_UTF8STRING_free(u);
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
}

// A signed certificate in the shape of a login certificate; the caller frees it with X509_free.
inline X509* makeLoginCert(const std::string& name, ExtForm nameForm, const std::string& sig, ExtForm sigForm,
                           const char* issuerCn, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)"alice", -1, -1, 0);
    X509_set_subject_name(cert, subject);
    X509_NAME_free(subject);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    if (issuerCn)
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, (const unsigned char*)issuerCn, -1, -1, 0);
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    X509_gmtime_adj(X509_getm_notBefore(cert), -120);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, testKey(0));
    addTextExtension(cert, "1.1.1.1", name, nameForm);
    addTextExtension(cert, "1.1.1.2", sig, sigForm);
    X509_sign(cert, testKey(0), EVP_sha256());
    return cert;
}

// Round trip through the codec with every management translator registered.
template <class T>
std::unique_ptr<T> recordRoundTrip(int id, const Translatable* obj) {
    registerRecordXlators();
    return codecRoundTrip<T>(id, obj);
}

#endif
