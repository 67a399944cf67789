// Throw-away certificates for the server's unit tests.
#ifndef QIB_SERVER_TESTS_CERT_PAIR_H
#define QIB_SERVER_TESTS_CERT_PAIR_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/qibrane.h"

// Plain pointers with no destructor: what makeCert puts here stays allocated until the user of the
// pair frees it, and a copy shares it.
struct CertPair {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// A certificate "/O=DrelSoftware/OU=<ou>/CN=<cn>" issued by issuer (self-signed without one),
// valid from notBeforeOffset seconds from now.
inline void makeCert(CertPair& p, const char* ou, const char* cn, const CertPair* issuer,
                     long notBeforeOffset, bool ca) {
    p.key = EVP_RSA_gen(2048);
    p.cert = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions need.
    X509_set_version(p.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p.cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(p.cert), notBeforeOffset);
    // Counted from now, not from the start: an offset of -3600 gives a certificate valid for 25
    // hours in all.
    X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)ou, -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)cn, -1, -1, 0);
    X509_set_subject_name(p.cert, n);
    X509_set_issuer_name(p.cert, issuer ? X509_get_subject_name(issuer->cert) : n);
    X509_NAME_free(n);
    X509_set_pubkey(p.cert, p.key);
    if (ca) Qibrane::addCertExtension(p.cert, NID_basic_constraints, "critical,CA:TRUE");
    // Signed last, since the signature covers the fields and the extension set above.
    X509_sign(p.cert, issuer ? issuer->key : p.key, EVP_sha256());
}

#endif
