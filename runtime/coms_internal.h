// Internals shared by the transport's files: logging, record-field helpers, the op kinds of the coms
// thread's queues and the TLS context settings of both sides.
#ifndef QIB_RUNTIME_COMS_INTERNAL_H
#define QIB_RUNTIME_COMS_INTERNAL_H

#include <openssl/ssl.h>
#include <stdint.h>
#include <sys/time.h>

#include "runtime/log.h"
#include "runtime/thr.h"

#define CLOG(level, ...) log(_debug_coms, level, 0, 0, __VA_ARGS__)
#define CLOGE(level, err, ...) log(_debug_coms, level, err, 0, __VA_ARGS__)
#define OP_ARG(op, i) ((op)->args[i])

inline void putBE32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

inline uint32_t getBE32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline bool comsTrace() { return _debug_coms <= TRACE; }
inline bool comsDebug() { return _debug_coms <= DEBUG; }

inline long long nowMs() {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// Kinds of the connection ops. They share one queue so that a connection's operations run in the
// order they were posted (a reply sent before close() goes out before C_CLOSE). OP_SEND_REST: a
// sender's own write stopped short; the rest is queued and the coms thread takes it over. OP_RESUME:
// the request of an unproven link has run. OP_SHED: Connection::shed. OP_ATTACHED:
// Connection::attachListener.
enum {
    OP_CONNECT = 1,
    OP_SEND,
    OP_CLOSE,
    OP_DESTROY,
    OP_TIMING,
    OP_RELEASE,
    OP_SEND_REST,
    OP_RESUME,
    OP_SHED,
    OP_ATTACHED
};

// Posts an asynchronous op to the coms thread; a is the connection (the latch for OP_RELEASE).
void comsPostOp(int kind, void* a, void* b, void* c = NULL);
// The coms thread's synchronous targets: making a client connection, making a connector, one bind
// attempt. Set once the coms thread runs.
extern OpTarget* _comsConnectionTarget;
extern OpTarget* _comsConnectorTarget;
extern OpTarget* _comsBindTarget;
// Runs a connector's tear-down (Connector::stopAccepting) on the coms thread.
extern OpTarget* _comsConnectorCloseTarget;
// Set once the process began to exit: the coms thread may still run then, but takes no new link.
extern std::atomic<bool> _comsExiting;

// Partial and moving writes, read-ahead and the large read buffer of every transport context.
void comsSetTransportModes(SSL_CTX* ctx);
// The TLS state and alert logger of both sides.
void comsStateCallback(const SSL* ssl, int where, int ret);

#endif
