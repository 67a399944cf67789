// TLS context settings shared by connections, the connector and raw streams.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"

namespace {
// Every user of the transport links this file. // The coms thread may still be inside OpenSSL while the
// process exits; OpenSSL's own clean-up at exit would free its locks under it. Asked before any other OpenSSL
// use in the process.
const int kOpenSslNoAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, NULL);
}  // namespace

int verify_callback(int, X509_STORE_CTX*) { return 1; }

void comsPinVersion(SSL_CTX* ctx) {
    // TLS 1.3 sends tickets after the handshake, which would re-run the handshake-done actions; and
    // this library has no SSL 3.0 or TLS 1.0/1.1 any more.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

namespace {
// What a peer's certificate message may hold: a leaf and the few certificates of its issuers.
const long kMostPeerCertBytes = 16384;
const int kMostPeerCerts = 8;
// A peer key whose checks cost far less than the server's own private-key work.
const int kMostRsaBits = 8192;
const int kMostRsaExponentBits = 32;

bool cheapPeerKey(EVP_PKEY* k) {
    if (!k) return false;
    switch (EVP_PKEY_get_base_id(k)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS: {
            BIGNUM* e = NULL;
            bool ok = EVP_PKEY_get_bits(k) <= kMostRsaBits &&
                      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                      BN_num_bits(e) <= kMostRsaExponentBits;
            BN_free(e);
            return ok;
        }
        case EVP_PKEY_EC: {
            char name[64];
            if (EVP_PKEY_get_group_name(k, name, sizeof name, NULL) != 1) return false;
            int nid = OBJ_sn2nid(name);
            if (nid == NID_undef) nid = EC_curve_nist2nid(name);
            // The one curve of the key agreement's groups that a certificate may use.
            return nid == NID_X9_62_prime256v1;
        }
        case EVP_PKEY_ED25519:
            return true;
        default:
            return false;
    }
}

// What the server checks of a peer's certificate is its leaf's key (the one the peer then proves
// it holds): no chain is built or verified, as none is relied on, and a key whose proof the peer
// could make costly is refused.
int leafKeyOnly(X509_STORE_CTX* ctx, void*) {
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (!leaf || (sent && sk_X509_num(sent) > kMostPeerCerts) || !cheapPeerKey(X509_get0_pubkey(leaf))) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}
}  // namespace

void comsBoundServerHandshake(SSL_CTX* ctx) {
    // Only key exchanges with an ephemeral key: the answer to a hello is signed there, so no
    // private-key work is left for the steps after it (and a link's past stays sealed if the
    // server's key is lost one day).
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL:!PSK");
    // Only groups whose key agreement is cheap.
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    SSL_CTX_set_max_cert_list(ctx, kMostPeerCertBytes);
    SSL_CTX_set_cert_verify_callback(ctx, leafKeyOnly, NULL);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
}

bool comsSetTrustAnchor(SSL_CTX* ctx, X509* anchor) {
    X509_STORE* st = X509_STORE_new();
    if (!st) return false;
    if (X509_STORE_add_cert(st, anchor) != 1) {
        X509_STORE_free(st);
        return false;
    }
    // A pinned leaf certificate is trusted on its own.
    X509_STORE_set_flags(st, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, st);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    return true;
}

// Partial and moving writes for the write queue; no automatic retry, the loop waits instead. Read-ahead
// lets one read take whatever the socket holds rather than a record header and body apart; every read
// runs until TLS wants more, so nothing waits in its buffer unseen by the loop.
void comsSetTransportModes(SSL_CTX* ctx) {
    SSL_CTX_set_mode(
        ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 4 * 16384 + 1024);
}
