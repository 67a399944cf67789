/*
 * Fetches or stores one remote file over a network stream, with both ends of protocol 1 starting
 * from the same opening. A get runs on a thread of its own and pushes blocks, or one error, into
 * the feeder, while another thread may cancel it. A put has no thread: its caller runs start, then
 * write for each block, then close, and errors go to the output, or wait until one is set. Both
 * use code 11 for a failed connection and 14 for a broken exchange. Callers reach the two classes
 * through factory pointers, which must be set first.
 */
#include "filetransfer/filecopy.h"

#include <stdlib.h>
#include <string.h>

#include "directory/io.h"
#include "directory/principal.h"
#include "filetransfer/ftproto.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/stream.h"
#include "runtime/thr.h"

FileCopy::Factory FileCopy::factory = nullptr;
RemoteWriter::Factory RemoteWriter::factory = nullptr;

FileCopy* FileCopy::create(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                           EVP_PKEY* key, InputFeeder* feeder) {
    // Without a factory the result is NULL, so callers have to check it.
    return factory ? factory(host, port, path, p, cert, key, feeder) : nullptr;
}

RemoteWriter* RemoteWriter::create(const char* host, const char* port, const char* path, const Principal* p,
                                   X509* cert, EVP_PKEY* key, int mode) {
    return factory ? factory(host, port, path, p, cert, key, mode) : nullptr;
}

namespace {

// NULL becomes an empty string, so the copies can be logged and sent without a check.
char* dup(const char* s) { return strdup(s ? s : ""); }

// The object keeps its own principal, so the caller's may go away after the constructor. The
// certificate and key are kept as plain pointers and must outlive the transfer.
Principal* copyOf(const Principal* p) {
    return p ? new Principal(p->name, p->domain, p->signature, p->session) : new Principal();
}

// The opening of protocol 1: the domain first, then the name.
void writeOpening(MessageBase* m, const Principal* p) {
    m->writeInt32(1);
    m->writeString(p->domain);
    m->writeString(p->name);
}

void connectText(char* out, size_t len, const StreamConnection* c, int code) {
    char why[128];
    c->connectFailureText(code, why, sizeof why);
    snprintf(out, len, "Unable to connect: %s", why);
}

class NetFileCopy;

class FileCopyThread : public DaemonThread {
public:
    explicit FileCopyThread(NetFileCopy* c) : copy(c) {}
    void run() override;
    NetFileCopy* copy;
};

// A remote get over protocol 1. The feeding thread reads; cancel writes the stop word under the
// lock, which the loop takes between items.
class NetFileCopy : public FileCopy {
public:
    NetFileCopy(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                EVP_PKEY* key, InputFeeder* feeder)
        : logId(nextLogId()),
          feeder(feeder),
          thread(nullptr),
          path(dup(path)),
          host(dup(host)),
          port(dup(port)),
          done(false),
          cert(cert),
          key(key),
          principal(copyOf(p)),
          connection(nullptr) {
        log(_debug_ft, DEBUG, 0, logId, "FileCopy: host = %s, file = %s", this->host, this->path);
    }

    // The thread uses the strings, the principal and the feeder, so it is stopped and joined
    // before they are freed. The feeder therefore has to live until this destructor returns,
    // unless the copy was never started.
    ~NetFileCopy() override {
        if (thread) {
            cancel();
            thread->join();
            delete thread;
        }
        free(path);
        free(host);
        free(port);
        delete principal;
        log(_debug_ft, DEBUG, 0, logId, "FileCopy: destroyed");
    }

    void start() override {
        if (thread) return;
        thread = new FileCopyThread(this);
        // The destructor joins and deletes the thread, so the thread object must still exist after
        // run ends.
        thread->_deleteOnExit = false;
        thread->start();
    }

    void cancel() override {
        log(_debug_ft, DEBUG, 0, logId, "FileCopy: cancel() called");
        block.lock();
        // The lock keeps the stop word from landing inside the opening or on a connection that
        // runCopy is deleting. A second cancel finds `done` set and sends no second word. While
        // the thread is still connecting there is no stream to write to, and setting `done` is
        // enough.
        if (!done && connection) {
            connection->_writeMessage->writeInt32(0);
        }
        done = true;
        block.broadcast();
        block.unlock();
    }

    bool isDone() {
        block.lock();
        bool d = done;
        block.unlock();
        return d;
    }

    void runCopy() {
        log(_debug_ft, INFO, 0, logId, "Starting file get from host: %s:%s, filename = %s", host, port, path);
        StreamConnection* c = new StreamConnection(host, port, cert, key, FT_STREAM_TYPE);
        int rc = c->connect();
        if (rc != 0) {
            char text[300];
            // The failure text comes from the connection, so it is built before the delete.
            connectText(text, sizeof text, c, rc);
            delete c;
            feeder->handleError(11, text);
            return;
        }
        // The connection becomes visible to cancel and the request is sent under one hold of the
        // lock, so a stop word can only follow the complete request.
        block.lock();
        connection = c;
        MessageBase* out = c->_writeMessage;
        writeOpening(out, principal);
        out->writeInt32(FT_GET_FILE);
        out->writeString(path);
        // Picks up a cancel that came during connect; the loop is then skipped and the stream
        // closed.
        bool stop = done;
        block.unlock();
        MessageBase* in = c->_readMessage;
        while (!stop) {
            // Each item starts with a 64-bit number. Zero or more is followed by a block of bytes;
            // a negative one is followed by a status and a text, and ends the transfer.
            long long size = 0;
            if (in->readInt64(size) == 0) {
                if (size >= 0) {
                    size_t n = 0;
                    char* data = nullptr;
                    if (in->readBytes(n, data) != 0) {
                        MessageBase::freeBytes(data);
                        if (!isDone()) feeder->handleError(14, "Unable to read. Network error");
                        break;
                    }
                    // The buffer is freed right after this call, so the feeder can't keep the
                    // pointer. After a cancel, blocks still arriving are read but no longer
                    // delivered.
                    if (!isDone()) feeder->appendData((unsigned char*)data, size, (int)n);
                    MessageBase::freeBytes(data);
                } else {
                    int status = 0;
                    char* text = nullptr;
                    in->readInt32(status);
                    in->readString(text);
                    // A status of 0 would look like success, so it is reported as 14.
                    if (!isDone()) feeder->handleError(status ? status : 14, text ? text : "I/O Error");
                    MessageBase::freeString(text);
                    break;
                }
            } else {
                // A failed read of the size may mean that the server sent FT_FAIL and a text in
                // its place, so the reader recovers and tries for those before it reports a
                // network error.
                in->recover();
                int word = 0;
                char* text = nullptr;
                if (in->readInt32(word) == 0 && word == FT_FAIL && in->readString(text) == 0) {
                    log(_debug_ft, ERROR, 0, logId, "FileCopy: received FT_FAIL command, error = %s",
                        text ? text : "");
                    if (!isDone()) feeder->handleError(14, text ? text : "");
                } else {
                    log(_debug_ft, ERROR, 0, logId,
                        "FileCopy: INVALID data type received while waiting for file size");
                    // A stream that ends before the file does is a failure the reader must hear.
                    if (!isDone()) feeder->handleError(14, "Unable to read. Network error");
                }
                MessageBase::freeString(text);
                break;
            }
            stop = isDone();
        }
        log(_debug_ft, DEBUG, 0, logId, "FileCopy: loop exits");
        block.lock();
        // Cleared under the lock before the delete, so a late cancel finds no stream instead of a
        // freed one. The delete itself needs no lock, since by then this thread holds the only
        // pointer.
        connection = nullptr;
        done = true;
        block.unlock();
        delete c;
    }

    long long logId;
    InputFeeder* feeder;
    FileCopyThread* thread;
    char* path;
    char* host;
    char* port;
    bool done;
    X509* cert;
    EVP_PKEY* key;
    Principal* principal;
    StreamConnection* connection;
    CondBlock block;
};

void FileCopyThread::run() {
    setInitialized();
    copy->runCopy();
}

// A remote put over protocol 1, entirely on its caller's thread.
class NetRemoteWriter : public RemoteWriter {
public:
    NetRemoteWriter(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                    EVP_PKEY* key, int mode)
        : path(dup(path)),
          host(dup(host)),
          port(dup(port)),
          cert(cert),
          key(key),
          principal(copyOf(p)),
          mode(mode),
          output(nullptr),
          connection(nullptr),
          pendingCode(0),
          pendingText(nullptr),
          logId(nextLogId()) {}

    ~NetRemoteWriter() override {
        log(_debug_ft, DEBUG, 0, logId, "FT: RemoteWriter: destroyed");
        // A put that was not closed ends here without the end marker.
        delete connection;
        free(path);
        free(host);
        free(port);
        free(pendingText);
        delete principal;
    }

    void setOutput(Output* o) override {
        output = o;
        // An error from before the output was set is delivered now, and once only, since the text
        // is cleared afterwards.
        if (o && pendingText) {
            log(_debug_ft, ERROR, 0, logId, "FT: RemoteWriter: remote sends error: %s", pendingText);
            o->setError(pendingCode, pendingText);
            free(pendingText);
            pendingText = nullptr;
            pendingCode = 0;
        }
    }

    void report(int code, const char* text) {
        if (output) {
            output->setError(code, text);
            return;
        }
        // With no output yet only the latest error is kept; an earlier one is dropped.
        free(pendingText);
        pendingText = strdup(text ? text : "");
        pendingCode = code;
    }

    // Returns 0 when the server accepts the file, 11 or 14 for a failure on this side, or else the
    // server's own status. The server answers before data is sent, so a refused path shows up here
    // and not at the first write.
    int start() override {
        log(_debug_ft, INFO, 0, logId, "Starting file write from host: %s:%s", host, port);
        // A writer that already has a connection isn't opened twice.
        if (connection) return 0;
        StreamConnection* c = new StreamConnection(host, port, cert, key, FT_STREAM_TYPE);
        int rc = c->connect();
        if (rc != 0) {
            char text[300];
            connectText(text, sizeof text, c, rc);
            delete c;
            report(11, text);
            return 11;
        }
        connection = c;
        // Many small writes leave in large pieces; the reads for a status flush first.
        c->_writeMessage->setWriteBuffer(1 << 16);
        MessageBase* out = c->_writeMessage;
        writeOpening(out, principal);
        out->writeInt32(FT_WRITE_FILE);
        out->writeString(path);
        out->writeInt32(mode);
        c->_writeMessage->flush();
        int status = 0;
        if (c->_readMessage->readInt32(status) != 0) {
            report(14, "I/O Error writing bytes");
            return 14;
        }
        if (status == 0) return 0;
        char* text = nullptr;
        c->_readMessage->readString(text);
        report(status, text ? text : "");
        MessageBase::freeString(text);
        // The server ends the exchange: nothing more goes on this stream.
        delete connection;
        connection = nullptr;
        return status;
    }

    int write(long long offset, unsigned char* data, int len) override {
        if (!connection) {
            report(14, "I/O Error writing bytes");
            return -1;
        }
        MessageBase* out = connection->_writeMessage;
        // Each block carries its own offset. Writing 10 bytes and then 5 sends 0 and the first
        // block, 10 and the second block, and at close -1.
        out->writeInt64(offset);
        out->writeBytes((size_t)len, (const char*)data);
        if (out->getError() != 0) {
            report(14, "I/O Error writing bytes");
            return -1;
        }
        // Success means that the block was accepted for sending; it may still sit in the write
        // buffer. What the server made of it is known only from the status in close.
        return len;
    }

    int close() override {
        log(_debug_ft, DEBUG, 0, logId, "FT: RemoteWriter: close() called, sending 'no more' marker");
        if (!connection) {
            report(14, "I/O Error writing bytes");
            return -1;
        }
        // Offsets of blocks start at 0, so -1 in the place of an offset can't be taken for one.
        // The flush sends it together with the blocks still buffered, and then the server's final
        // status is awaited.
        connection->_writeMessage->writeInt64(-1);
        connection->_writeMessage->flush();
        int status = 0;
        if (connection->_readMessage->readInt32(status) != 0) {
            report(14, "I/O Error writing bytes");
            return -1;
        }
        char* text = nullptr;
        if (connection->_readMessage->readString(text) == 0 && status != 0) report(status, text ? text : "");
        MessageBase::freeString(text);
        // The exchange is over whatever the status was, so a later write or close finds no
        // connection and reports 14.
        delete connection;
        connection = nullptr;
        return status;
    }

    char* path;
    char* host;
    char* port;
    X509* cert;
    EVP_PKEY* key;
    Principal* principal;
    int mode;
    Output* output;
    StreamConnection* connection;
    int pendingCode;
    char* pendingText;
    long long logId;
};

}  // namespace

// Takes the same arguments that create passes on, so it can serve as the factory. It only builds
// the object; the connection is made after start, and the caller owns the result.
FileCopy* makeFileCopy(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                       EVP_PKEY* key, InputFeeder* feeder) {
    return new NetFileCopy(host, port, path, p, cert, key, feeder);
}

RemoteWriter* makeRemoteWriter(const char* host, const char* port, const char* path, const Principal* p, X509* cert,
                               EVP_PKEY* key, int mode) {
    return new NetRemoteWriter(host, port, path, p, cert, key, mode);
}
