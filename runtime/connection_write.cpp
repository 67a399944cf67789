// Connection: sending messages and records, the write queue and the bounded flush before a close.
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/coms.h"
#include "runtime/coms_internal.h"
#include "runtime/message.h"

namespace {

// Pieces below this are gathered into one TLS write (one full record).
const int kGatherSize = 16384;

}  // namespace

void Connection::doSend(Message* m) {
    LinkState st = _state.load();
    if (st == LinkState::Closing || st == LinkState::Closed || !_ssl) {
        delete m;
        return;
    }
    sendMessage(m);
}

void Connection::doClose() {
    if (_state.load() == LinkState::Established) {
        CLOG(DEBUG, "%s: sending C_CLOSE", _connName);
        writeRecord(C_CLOSE);
        enter(LinkState::Closing);
    }
}

void Connection::doSendTiming() {
    if (cleanedUp() || !_ssl) return;
    int lostMs, hbMs;
    {
        CriticalSection s(_cb);
        lostMs = _t_lost;
        hbMs = _t_heartbeat;
    }
    CLOG(DEBUG, "%s: setTiming() sending C_SET_TIMING. lost = %d, hb = %d", _connName, lostMs, hbMs);
    applyTiming();
    unsigned char b[8];
    putBE32(b, (uint32_t)lostMs);
    putBE32(b + 4, (uint32_t)hbMs);
    writeRecord(C_SETTIMING, b, 8);
}

void Connection::writeRecord(int code, const unsigned char* body, int len) {
    unsigned char b[20];
    b[0] = (unsigned char)code;
    if (len) memcpy(b + 1, body, len);
    writeBytes(b, len + 1);
}

int Connection::writeBytes(const void* data, int n) {
    if (cleanedUp() || !_ssl || n <= 0) return -1;
    _writing++;
    writeOut((const char*)data, n, false);
    _writing--;
    return 0;
}

// Hands n bytes to TLS in one write, or queues what it did not take. borrowed: the bytes belong to
// the message being sent, and true means the queue now refers to them, so the caller must hand the
// message to the queue (or delete it when the connection was cleaned up meanwhile).
bool Connection::writeOut(const char* data, int n, bool borrowed) {
    if (cleanedUp() || !_ssl || n <= 0) return false;
    if (!_wq.empty()) {
        CLOG(TRACE, "%s: there is a write queue.  Saved: %d", _connName, n);
        return enqueue(data, n, borrowed);
    }
    ERR_clear_error();
    int r = SSL_write(_ssl, data, n);
    CLOG(TRACE, "%s: ssl_write: s = %d, n = %d", _connName, n, r);
    if (r <= 0) {
        // TLS wants the same bytes again on the retry: they head the queue.
        bool q = enqueue(data, n, borrowed);
        writeFailed(r);
        return q;
    }
    _sent += r;
    if (r < n) {
        CLOG(TRACE, "%s: not all bytes were written: %d were saved on the queue (mode = write)", _connName,
             n - r);
        bool q = enqueue(data + r, n - r, borrowed);
        _mode = M_WRITE;
        _writeEvent->enabled(true);
        return q;
    }
    return false;
}

// Small pieces are copied, and gathered into the last piece while it has not been tried yet, so that a
// backlog drains in few TLS writes; a message's large buffers are queued where they are.
bool Connection::enqueue(const char* data, int n, bool borrowed) {
    _queued += n;
    if (borrowed) {
        _wq.push_back(WriteEntry{(char*)data, n, 0, 0, NULL});
        return true;
    }
    if (_wq.size() > 1) {
        WriteEntry& t = _wq.back();
        if (t.cap - t.len >= n) {
            memcpy(t.data + t.len, data, n);
            t.len += n;
            return false;
        }
    }
    int cap = n < kGatherSize ? kGatherSize : n;
    char* copy = (char*)malloc(cap);
    if (!copy) {
        log(0, "%s: Unable to allocate %d bytes for the write queue", _connName, cap);
        _queued -= n;
        return false;
    }
    memcpy(copy, data, n);
    _wq.push_back(WriteEntry{copy, n, 0, cap, NULL});
    return false;
}

void Connection::writeFailed(int r) {
    if (_deferErrors > 0) {
        // Written from inside someone's callback: the write event finds the failure again outside it.
        CLOG(TRACE, "%s: WANT_WRITE %d", _connName, r);
        _mode = M_WRITE;
        _writeEvent->enabled(true);
        return;
    }
    handleTlsError(r, M_WRITE);
}

void Connection::popWrite() {
    WriteEntry& e = _wq.front();
    _queued -= e.len;
    if (e.cap) free(e.data);
    Message* m = e.msg;
    _wq.pop_front();
    delete m;
}

void Connection::processWriteQueue() {
    if (!_wq.empty()) CLOG(TRACE, "%s: process write queue", _connName);
    _writing++;
    while (!_wq.empty() && !cleanedUp() && _mode != M_DRAIN) {
        WriteEntry& e = _wq.front();
        ERR_clear_error();
        int r = SSL_write(_ssl, e.data + e.off, e.len - e.off);
        CLOG(TRACE, "%s: ssl_write2: s = %d, n = %d", _connName, e.len - e.off, r);
        if (r <= 0) {
            handleTlsError(r, M_WRITE);
            _writing--;
            return;
        }
        _sent += r;
        e.off += r;
        if (e.off < e.len) {
            _mode = M_WRITE;
            _writeEvent->enabled(true);
            _writing--;
            return;
        }
        popWrite();
        _mode = M_READ;
    }
    _writing--;
    if (_state.load() == LinkState::Refused && _wq.empty()) beginRefusedClose();
}

// Pushes the write queue out for at most ms, waiting on the socket itself; used only when the
// connection is about to go, so that a reply queued just before is not lost.
void Connection::flushBounded(int ms) {
    long long end = nowMs() + ms;
    while (!_wq.empty() && !cleanedUp() && _ssl) {
        long long left = end - nowMs();
        if (left <= 0) break;
        struct pollfd pfd = {_fd, POLLOUT, 0};
        if (poll(&pfd, 1, (int)left) <= 0) break;
        WriteEntry& e = _wq.front();
        ERR_clear_error();
        int r = SSL_write(_ssl, e.data + e.off, e.len - e.off);
        if (r <= 0) {
            int err = SSL_get_error(_ssl, r);
            if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) continue;
            break;
        }
        _sent += r;
        e.off += r;
        if (e.off == e.len) popWrite();
    }
}

// Small buffers of a message are gathered into one TLS write; large ones are written (or queued) in
// place, so a message costs few writes and no copy of its bulk.
void Connection::sendMessage(Message* m) {
    MesgBuffer* b = m->frameForSend();
    CLOG(DEBUG, "%s: write: sending %d bytes of payload", _connName, (int)m->frameSize() - 9);
    char gather[kGatherSize];
    int gn = 0;
    bool borrowed = false;
    _writing++;
    for (; b && !cleanedUp(); b = b->next) {
        if (!b->used) continue;
        if (b->used < (size_t)kGatherSize) {
            if (gn + (int)b->used > kGatherSize) {
                writeOut(gather, gn, false);
                gn = 0;
            }
            memcpy(gather + gn, b->data, b->used);
            gn += (int)b->used;
            continue;
        }
        if (gn) {
            writeOut(gather, gn, false);
            gn = 0;
            if (cleanedUp()) break;
        }
        if (writeOut(b->data, (int)b->used, true)) borrowed = true;
    }
    if (gn && !cleanedUp()) writeOut(gather, gn, false);
    _writing--;
    // Nothing was queued after the message's last piece, so the queue's tail may own it.
    if (borrowed && !cleanedUp() && !_wq.empty())
        _wq.back().msg = m;
    else
        delete m;
}
