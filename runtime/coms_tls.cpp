// TLS context settings shared by connections, the connector and raw streams.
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
