// Texts of the transport's errors and of the TLS library's error queue.
#include <errno.h>
#include <openssl/err.h>
#include <string.h>

#include "runtime/coms.h"

// Turns the transport's failures into text or codes. A code from -1 to -23 picks a message by
// position, so -1 gives the first entry and -23 the last; other codes give an empty string. The
// errno of a failed system call is mapped to a transport code, and the calling thread's OpenSSL
// error queue is emptied into one string.
const char* messageFromError(int code) {
    static const char* const texts[] = {
        "Connection refused by server",
        "Unable to allocate a socket",
        "No such host",
        "No such service",
        "Certificate problem",
        "Public/Private Key problem",
        "Unable to connect",
        "Connection refused",
        "Connection reset by peer",
        "Not Connected (lost or closed)",
        "Unexpected end of file",
        "Incomplete message",
        "Missing type in message",
        "Invalid or unexpected type",
        "Missing field in object",
        "Missing field code",
        "Unexpected field code",
        "No translator for this object",
        "Unexpected NULL object",
        "Server did not complete handshake in a timely fashion",
        "Authentication failure",
        "No route to network",
        "No route to host",
    };
    if (code >= -23 && code <= -1) return texts[-code - 1];
    return "";
}

int comsConnectErrorCode(int en) {
    switch (en) {
        case EPIPE:
        case ECONNREFUSED:
            return COMS_CONNECTION_REFUSED;
        case ENETDOWN:
        case ENETUNREACH:
            return COMS_NO_ROUTE_NETWORK;
        case ECONNRESET:
            return COMS_CONNECTION_RESET;
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return COMS_NO_ROUTE_HOST;
    }
    // No specific code: handleTlsError then reports COMS_NOT_CONNECTED for a client link that
    // never came up.
    return 0;
}

void comsErrorText(char* out, size_t len) {
    out[0] = 0;
    size_t used = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        // Once the buffer is full the loop still pops the remaining errors, so none stays queued
        // to confuse a later TLS call.
        if (used + 2 >= len) continue;
        if (used) out[used++] = ' ';
        ERR_error_string_n(e, out + used, len - used);
        used = strlen(out);
    }
}
