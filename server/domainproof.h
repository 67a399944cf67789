// The proof that a peer holds its domain's key: it signs a value this side chose, bound to the domain
// and to the certificate this side shows on that link, so a proof made for another link does not pass.
// The primary gives it to its standby, and a domain server to the agents that call it home.
#ifndef QIB_SERVER_DOMAINPROOF_H
#define QIB_SERVER_DOMAINPROOF_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

#include <string>

namespace domainproof {

enum { kChallengeBytes = 32 };

// What is signed. purpose keeps a proof given on one kind of link from being taken on another. ""
// when ownCert has no digest.
std::string text(const char* purpose, const char* domain, const unsigned char* challenge, size_t n,
                 X509* ownCert);
// The SHA-256 signature of text by key; "" on failure.
std::string sign(EVP_PKEY* key, const std::string& text);
// Whether sig is the signature of text by the key of cert.
bool verify(X509* cert, const std::string& text, const char* sig, size_t len);

// The two purposes.
extern const char* const kStandby;
extern const char* const kCallHome;

}  // namespace domainproof

#endif
