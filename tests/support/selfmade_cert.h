// A domain server's certificate "/O=DrelSoftware/OU=ServerCert/CN=<domain>", self-signed: what anyone
// can make, and what a false server at a domain server's address shows.
#ifndef QIB_TESTS_SUPPORT_SELFMADE_CERT_H
#define QIB_TESTS_SUPPORT_SELFMADE_CERT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

inline X509* selfMadeServerCert(EVP_PKEY* key, const char* domain, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, (const unsigned char*)"ServerCert", -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)domain, -1, -1, 0);
    X509_set_subject_name(cert, n);
    X509_set_issuer_name(cert, n);
    X509_NAME_free(n);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

#endif
