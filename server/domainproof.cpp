/*
 * Builds, signs and checks the statement with which a key holder proves itself on one link. Both
 * ends must build the same bytes with text(): one passes them to sign() with its private key, the
 * other to verify() with the certificate it expects. An empty text is neither signed nor accepted,
 * so a failed digest ends in a failed proof.
 */
#include "server/domainproof.h"

namespace domainproof {

const char* const kStandby = "qibrane high-availability primary proof\n";
const char* const kCallHome = "qibrane domain server proof\n";

std::string text(const char* purpose, const char* domain, const unsigned char* challenge, size_t n,
                 X509* ownCert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!ownCert || X509_digest(ownCert, EVP_sha256(), md, &mdLen) != 1) return "";
    std::string t = purpose;
    t += domain ? domain : "";
    t += '\n';
    // Raw bytes may hold zeros, so both are appended by length.
    t.append((const char*)challenge, n);
    t.append((const char*)md, mdLen);
    return t;
}

std::string sign(EVP_PKEY* key, const std::string& text) {
    std::string sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    if (md && key && !text.empty() && EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, key) == 1 &&
        EVP_DigestSign(md, NULL, &len, (const unsigned char*)text.data(), text.size()) == 1) {
        sig.resize(len);
        // The first call gave only the largest size; this one sets len to the real one, to which
        // sig is then cut.
        if (EVP_DigestSign(md, (unsigned char*)&sig[0], &len, (const unsigned char*)text.data(),
                           text.size()) == 1)
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_free(md);
    return sig;
}

bool verify(X509* cert, const std::string& text, const char* sig, size_t len) {
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = key && md && sig && !text.empty() &&
              EVP_DigestVerifyInit(md, NULL, EVP_sha256(), NULL, key) == 1 &&
              EVP_DigestVerify(md, (const unsigned char*)sig, len, (const unsigned char*)text.data(),
                               text.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

}  // namespace domainproof
