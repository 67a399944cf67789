// Connection: sending messages and records, the write queue and the bounded flush before a close.
#include <errno.h>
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
// Larger messages go through the coms thread, which encrypts one while the sender builds the next.
const int kDirectMax = 65536;
// TLS takes one record per write call in partial-write mode: writing goes on while the socket takes
// them, up to this much per turn, so that one busy link leaves the coms thread to the others between
// turns instead of waiting for the loop once per record.
const int kWriteTurn = 262144;

}  // namespace

void Connection::doSend(Message* m) {
    LinkState st = _state.load();
    if (st == LinkState::Closing || st == LinkState::Closed || st == LinkState::Refused || !_ssl) {
        delete m;
        return;
    }
    WriteResult w;
    _writing++;
    {
        CriticalSection g(_outLock);
        writeMessage(m, &w);
    }
    settleWrite(w);
    _writing--;
}

bool Connection::sendDirect(Message* m) {
    // Output already waits: the message queues behind it without waiting for the lock, which the
    // coms thread may hold for a long write.
    if (_opsQueued.load() != 0 || _queued.load() != 0 || m->frameSize() > (size_t)kDirectMax) return false;
    CriticalSection g(_outLock);
    if (_state.load() != LinkState::Established || !_ssl || _opsQueued.load() != 0 || _queued.load() != 0)
        return false;
    WriteResult w;
    writeMessage(m, &w);
    if (w.failed) {
        // TLS's reasons sit in this thread's error queue: logged here, where they can be read, and not
        // left behind for the caller's next TLS call to find.
        char text[512];
        comsErrorText(text, sizeof text);
        if (w.err == SSL_ERROR_SSL) CLOG(ERROR, "%s: %s", _connName, text);
    }
    if (w.partial || w.failed) {
        // The rest is queued already, so whatever is sent next goes behind it; the coms thread writes
        // it out, or reports the failure, where every other write and loss is handled.
        addLock();
        comsPostOp(OP_SEND_REST, this, (void*)(intptr_t)(w.failed ? w.err : -1), (void*)(intptr_t)w.en);
    }
    return true;
}

void Connection::doSendRest(int err, int en) {
    if (cleanedUp() || !_ssl) return;
    WriteResult w;
    w.partial = err < 0;
    w.failed = err >= 0;
    w.r = -1;
    w.err = err;
    w.en = en;
    _writing++;
    settleWrite(w);
    _writing--;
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
    WriteResult w;
    _writing++;
    {
        CriticalSection g(_outLock);
        writeOut((const char*)data, n, false, &w);
    }
    settleWrite(w);
    _writing--;
    return 0;
}

void Connection::tlsFailure(int r, int* err, int* en) {
    *en = errno;
    *err = SSL_get_error(_ssl, r);
}

// Under _outLock: hands n bytes to TLS in one write, or queues what it did not take. borrowed: the
// bytes belong to the message being sent, and true means the queue now refers to them, so the caller
// must hand the message to the queue (or delete it when the connection was cleaned up meanwhile).
bool Connection::writeOut(const char* data, int n, bool borrowed, WriteResult* w) {
    if (cleanedUp() || !_ssl || n <= 0) return false;
    if (_queued.load() > 0) {
        CLOG(TRACE, "%s: there is a write queue.  Saved: %d", _connName, n);
        return enqueue(data, n, borrowed);
    }
    int done = 0;
    while (done < n) {
        ERR_clear_error();
        int r = SSL_write(_ssl, data + done, n - done);
        CLOG(TRACE, "%s: ssl_write: s = %d, n = %d", _connName, n - done, r);
        if (r <= 0) {
            // TLS wants the same bytes again on the retry: they head the queue.
            w->failed = true;
            w->r = r;
            tlsFailure(r, &w->err, &w->en);
            return enqueue(data + done, n - done, borrowed);
        }
        _sent += r;
        done += r;
        w->written += r;
        if (done < n && w->written >= kWriteTurn) {
            CLOG(TRACE, "%s: not all bytes were written: %d were saved on the queue (mode = write)",
                 _connName, n - done);
            w->partial = true;
            return enqueue(data + done, n - done, borrowed);
        }
    }
    return false;
}

// Small pieces are copied, and gathered into the last piece while it has not been tried yet, so that a
// backlog drains in few TLS writes; a message's large buffers are queued where they are.
bool Connection::enqueue(const char* data, int n, bool borrowed) {
    if (borrowed) {
        _wq.push_back(WriteEntry{(char*)data, n, 0, 0, NULL});
        _queued += n;
        return true;
    }
    if (_wq.size() > 1) {
        WriteEntry& t = _wq.back();
        if (t.cap - t.len >= n) {
            memcpy(t.data + t.len, data, n);
            t.len += n;
            _queued += n;
            return false;
        }
    }
    int cap = n < kGatherSize ? kGatherSize : n;
    char* copy = (char*)malloc(cap);
    if (!copy) {
        log(0, "%s: Unable to allocate %d bytes for the write queue", _connName, cap);
        return false;
    }
    memcpy(copy, data, n);
    _wq.push_back(WriteEntry{copy, n, 0, cap, NULL});
    _queued += n;
    return false;
}

// On the coms thread, outside _outLock: what a write left to do.
void Connection::settleWrite(const WriteResult& w) {
    if (w.failed) {
        writeFailed(w);
    } else if (w.partial && !cleanedUp()) {
        _mode = M_WRITE;
        _writeEvent->enabled(true);
    }
}

void Connection::writeFailed(const WriteResult& w) {
    if (cleanedUp()) return;
    if (_deferErrors > 0) {
        // Written from inside someone's callback: the write event finds the failure again outside it.
        CLOG(TRACE, "%s: WANT_WRITE %d", _connName, w.r);
        _mode = M_WRITE;
        _writeEvent->enabled(true);
        return;
    }
    handleTlsError(w.r, w.err, w.en, M_WRITE);
}

// Under _outLock.
void Connection::popWrite() {
    WriteEntry& e = _wq.front();
    _queued -= e.len;
    if (e.cap) free(e.data);
    Message* m = e.msg;
    _wq.pop_front();
    delete m;
    unsentDropped();
}

void Connection::processWriteQueue() {
    if (_queued.load() > 0) CLOG(TRACE, "%s: process write queue", _connName);
    _writing++;
    WriteResult w;
    {
        CriticalSection g(_outLock);
        while (!_wq.empty() && !cleanedUp() && _mode != M_DRAIN) {
            WriteEntry& e = _wq.front();
            ERR_clear_error();
            int r = SSL_write(_ssl, e.data + e.off, e.len - e.off);
            CLOG(TRACE, "%s: ssl_write2: s = %d, n = %d", _connName, e.len - e.off, r);
            if (r <= 0) {
                w.failed = true;
                w.r = r;
                tlsFailure(r, &w.err, &w.en);
                break;
            }
            _sent += r;
            e.off += r;
            w.written += r;
            if (e.off < e.len) {
                if (w.written < kWriteTurn) continue;
                w.partial = true;
                break;
            }
            popWrite();
            _mode = M_READ;
            if (w.written >= kWriteTurn && !_wq.empty()) {
                w.partial = true;
                break;
            }
        }
    }
    if (w.failed)
        handleTlsError(w.r, w.err, w.en, M_WRITE);
    else
        settleWrite(w);
    _writing--;
    if (_state.load() == LinkState::Refused && _queued.load() == 0) beginRefusedClose();
    // Answers that left are no longer held for an unproven peer's address.
    if (!_client && _heldCounted > 0 && heldNow() < _heldCounted) chargeHeld();
    if (_readsPaused && !cleanedUp()) {
        // Unread, the peer's heartbeats say nothing: taking what is sent to it shows it alive.
        if (w.written > 0 && _mode != M_DRAIN) _lostTimer->set(lostMs());
        readPaused();
    }
}

// Pushes the write queue out for at most ms, waiting on the socket itself; used only when the
// connection is about to go, so that a reply queued just before is not lost.
void Connection::flushBounded(int ms) {
    long long end = nowMs() + ms;
    while (_queued.load() > 0 && !cleanedUp() && _ssl) {
        long long left = end - nowMs();
        if (left <= 0) break;
        struct pollfd pfd = {_fd, POLLOUT, 0};
        if (poll(&pfd, 1, (int)left) <= 0) break;
        CriticalSection g(_outLock);
        if (_wq.empty()) break;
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

// Under _outLock. Small buffers of a message are gathered into one TLS write; large ones are written
// (or queued) in place, so a message costs few writes and no copy of its bulk. The whole message goes
// under one hold of the lock, so no other sender's bytes come between its pieces.
void Connection::writeMessage(Message* m, WriteResult* w) {
    MesgBuffer* b = m->frameForSend();
    CLOG(DEBUG, "%s: write: sending %d bytes of payload", _connName, (int)m->frameSize() - 9);
    char gather[kGatherSize];
    int gn = 0;
    bool borrowed = false;
    for (; b && !cleanedUp(); b = b->next) {
        if (!b->used) continue;
        if (b->used < (size_t)kGatherSize) {
            if (gn + (int)b->used > kGatherSize) {
                writeOut(gather, gn, false, w);
                gn = 0;
            }
            memcpy(gather + gn, b->data, b->used);
            gn += (int)b->used;
            continue;
        }
        if (gn) {
            writeOut(gather, gn, false, w);
            gn = 0;
            if (cleanedUp()) break;
        }
        if (writeOut(b->data, (int)b->used, true, w)) borrowed = true;
    }
    if (gn && !cleanedUp()) writeOut(gather, gn, false, w);
    // Nothing was queued after the message's last piece, so the queue's tail may own it.
    if (borrowed && !cleanedUp() && !_wq.empty())
        _wq.back().msg = m;
    else
        delete m;
}
