// Tracing of the transport: certificates, TLS protocol messages, handshake states and alerts.
#include <openssl/bio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"

// Has OpenSSL print certificates and protocol messages into a memory BIO, whose bytes carry no
// terminator, and copies them into a malloc'd string that the caller logs and frees. If memory
// runs out, the dump is dropped. Handshake states and alerts need no BIO and are logged directly
// from OpenSSL's info callback.
static char* bioText(BIO* b) {
    char* data = NULL;
    long n = BIO_get_mem_data(b, &data);
    char* s = (char*)malloc(n + 1);
    if (!s) return NULL;
    memcpy(s, data, n);
    s[n] = 0;
    return s;
}

void dumpCert(X509* c) {
    if (!c) return;
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return;
    X509_print_ex(b, c, XN_FLAG_MULTILINE, 0);
    char* s = bioText(b);
    BIO_free(b);
    if (s) {
        log(0, "%s", s);
        free(s);
    }
}

void comsTraceCallback(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                       void* arg) {
    if (!comsTrace()) return;
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return;
    SSL_trace(write_p, version, content_type, buf, len, ssl, b);
    char* s = bioText(b);
    BIO_free(b);
    if (s) {
        log(0, "%s: %s", arg ? (const char*)arg : "?", s);
        free(s);
    }
}

void comsStateCallback(const SSL* ssl, int where, int ret) {
    // startAccept and doConnect store the Connection in slot 0 right after SSL_new.
    Connection* c = (Connection*)SSL_get_ex_data(ssl, 0);
    const char* name = c ? c->_connName : "?";
    if (where & SSL_CB_LOOP) {
        const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                           : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                     : "Undefined";
        CLOG(DEBUG, "%s: StateCallback: %s:%s", name, side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        // For an alert, ret holds the level in its high byte and the description in its low one:
        // 0x0228 is a fatal handshake failure.
        CLOG(DEBUG, "%s: SSL alert %s:%s:%s", name, (where & SSL_CB_READ) ? "read" : "write",
             SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    }
}
