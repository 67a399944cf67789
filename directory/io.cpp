/*
 * Streams remote files through a local file for reading and through a remote writer for writing. A
 * feeder hands blocks to appendData, which stores them, converted to UTF-8 if needed, and read
 * takes them out at its own position, waiting on block for more. received counts the sender's
 * bytes and helps decide the end, while localSize counts the bytes held, so the two can differ
 * under conversion. An error ends reading with -2 and stops further appending. The directory's
 * open functions resolve the name and pick the feeder: a polling thread for a masq-reached
 * provider, otherwise a file copy.
 */
#include "directory/io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/fileio.h"
#include "directory/future.h"
#include "directory/netprovider.h"
#include "directory/principal.h"
#include "directory/resolve.h"
#include "filetransfer/filecopy.h"
#include "runtime/direrror.h"
#include "runtime/guid_mac.h"
#include "runtime/log.h"
#include "zem/any.h"

#define IOLOG(level, ...) log(_debug_io, level, 0, 0, __VA_ARGS__)

int Input::_sizeWaitMs = 40000;
int Input::_dataWaitMs = 20000;
long long Input::_maxStreamBytes = Input::kDefaultMaxStreamBytes;

// Both constructors run this first, so the destructor finds every pointer either null or set, even
// after an early return. A size of -1 means not yet known, fd -1 means no descriptor, and an empty
// tempPath means there is no file to unlink.
static void initFields(Input* in) {
    in->errorCode = 0;
    in->cleanup = nullptr;
    in->fileCopy = nullptr;
    in->masqReader = nullptr;
    in->localSize = -1;
    in->readPos = 0;
    in->tempPath[0] = 0;
    in->fd = -1;
    in->closed = false;
    in->errorText = nullptr;
    in->deleted = false;
    in->readers = 0;
    in->writePos = 0;
    in->remoteSize = -1;
    in->received = 0;
    in->converter = nullptr;
    in->announced = -1;
}

Input::Input(long long initialSize, void (*cleanupFn)(Input*), const char* encoding) {
    initFields(this);
    cleanup = cleanupFn;
    IOLOG(DEBUG, "Input: input created to read remote file, initial size = %lld, encoding = %s", initialSize,
          encoding ? encoding : "null");
    remoteSize = initialSize;
    // announced is the limit pastSize enforces. With a negative initial size it stays open until a
    // block names a positive total.
    if (initialSize >= 0) announced = initialSize;
    // A known size is what is still to come, not what is held: nothing is local yet.
    localSize = initialSize < 0 ? -1 : 0;
    if (encoding && strcmp(encoding, "UTF-8") != 0) {
        IOLOG(DEBUG, "Input: A converter was created to convert encoding %s to UTF-8", encoding);
        // The converter reports back to this stream through fromConverter and encodingError. It
        // can already fail while being built, hence the error test right after.
        converter = new EncodingConverter(this, encoding);
        // A converter that failed to open reported it already and must not be fed.
        if (hasError()) {
            delete converter;
            converter = nullptr;
            closed = true;
        }
    }
    char path[32];
    fd = s_mkstemp(path);
    if (fd < 0) {
        char err[256];
        s_strerror(errno, err, sizeof err);
        char text[400];
        snprintf(text, sizeof text, "Unable to open temporary file: %s", err);
        setErrorLocked(28, text);
        closed = true;
        log(errno, "Input: Unable to create a temporary file");
        return;
    }
    // tempPath is filled only once the file exists, so after a failed open the destructor has
    // nothing to unlink.
    snprintf(tempPath, sizeof tempPath, "%s", path);
}

// The stream takes over the descriptor and its destructor closes it, but tempPath stays empty, so
// the file itself is not removed.
Input::Input(int descriptor, const char* encoding) {
    initFields(this);
    fd = descriptor;
    IOLOG(DEBUG, "Input: input created to read file descriptor %d, encoding = %s", descriptor,
          encoding ? encoding : "null");
    struct stat st;
    if (fstat(fd, &st) != 0) {
        char err[256];
        s_strerror(errno, err, sizeof err);
        char text[400];
        snprintf(text, sizeof text, "Unable to stat input file: %s", err);
        setErrorLocked(28, text);
        closed = true;
        return;
    }
    // With received equal to remoteSize nothing counts as outstanding, so read does not wait for a
    // sender.
    localSize = remoteSize = received = st.st_size;
}

// The order matters. The feeders are canceled and deleted first because they write through the
// file and the converter; then the readers are woken and waited for; only then are the file, the
// error text and the converter released.
Input::~Input() {
    IOLOG(DEBUG, "Input: destroyed");
    if (deleted) _qibrane_assert("!_deleted", "io", 149);
    deleted = true;
    if (cleanup) cleanup(this);
    if (fileCopy) {
        IOLOG(DEBUG, "Input: will cancel file copy");
        fileCopy->cancel();
        delete fileCopy;
        fileCopy = nullptr;
    }
    if (masqReader) {
        IOLOG(DEBUG, "Input: will cancel masq reader");
        masqReader->cancel();
        delete masqReader;
        masqReader = nullptr;
    }
    block.lock();
    // Once this is set, waiting readers leave their loops and appendData drops whatever it is
    // given.
    closed = true;
    block.broadcast();
    for (;;) {
        // block is taken before readerBlock here. ReaderCount takes readerBlock only while its
        // thread does not hold block, so the two orders cannot deadlock.
        readerBlock.lock();
        int n = readers;
        if (n > 0) {
            IOLOG(DEBUG, "Input: reader count is still non-zero. Must wait");
            // A reader needs block to get out of its wait, so it is let go here. The limit of 100
            // ms makes the loop wake the readers and count them again.
            block.unlock();
            readerBlock.wait(100);
            readerBlock.unlock();
            block.lock();
            block.broadcast();
            continue;
        }
        readerBlock.unlock();
        break;
    }
    block.unlock();
    if (tempPath[0]) unlink(tempPath);
    if (fd >= 0) ::close(fd);
    free(errorText);
    delete converter;
}

// The caller holds block, except in the constructors. The latest error replaces an earlier one,
// and a NULL text is stored as an empty string.
void Input::setErrorLocked(int code, const char* text) {
    errorCode = code;
    free(errorText);
    errorText = strdup(text ? text : "");
}

void Input::handleError(int code, const char* text) {
    block.lock();
    setErrorLocked(code, text);
    // This wakes a reader waiting for the size or for data, which then returns -2 without sitting
    // out its time limit.
    block.broadcast();
    block.unlock();
}

void Input::encodingError(const char* text) {
    log(0, "Input: converter failed with message: %s", text);
    // Called from inside appendData or the constructor, where block is already held or not needed.
    setErrorLocked(28, text);
}

void Input::fromConverter(const char* utf8, int length) {
    IOLOG(DEBUG, "Input: fromConverter() appended %d bytes", length);
    writeLocal(utf8, length);
}

// Called with block held. Writing at writePos with pwrite and reading with pread leaves the
// descriptor's own offset out of play, so both sides share one descriptor without moving each
// other's position.
void Input::writeLocal(const char* data, int length) {
    if (length <= 0) {
        if (localSize < 0) localSize = 0;
        return;
    }
    if (_debug_io <= TRACE) {
        IOLOG(TRACE, "Input: appendData() data appeneded to tmp file is:");
        logHex((const unsigned char*)data, length);
    }
    int done = 0;
    while (done < length) {
        // pwrite may take only part of a block: if 60 of 100 bytes go in, the next pass writes the
        // other 40 at writePos + 60. An interrupted call is simply repeated.
        ssize_t w = pwrite(fd, data + done, length - done, writePos + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            char err[256];
            s_strerror(errno, err, sizeof err);
            char text[400];
            snprintf(text, sizeof text, "Unable to write temporary file: %s", err);
            setErrorLocked(28, text);
            return;
        }
        done += (int)w;
    }
    // Both counters move only after the whole block is written, so readers do not see part of a
    // block that failed.
    writePos += length;
    localSize = localSize < 0 ? length : localSize + length;
}

bool Input::failed() {
    block.lock();
    bool f = hasError();
    block.unlock();
    return f;
}

bool Input::pastSize(long long expectedTotal, int length) {
    // The first positive total fixes the size when none was given at creation; later totals do not
    // change it.
    if (announced < 0 && expectedTotal > 0) {
        announced = expectedTotal;
        remoteSize = expectedTotal;
    }
    // With 1000 announced and 900 received, a block of 100 passes and one of 101 is refused with
    // code 14. With no size announced, _maxStreamBytes is the limit. An announced size above that
    // maximum is refused even before its first byte is stored.
    long long bound = announced >= 0 ? announced : _maxStreamBytes;
    const char* why = nullptr;
    if (announced > _maxStreamBytes)
        why = "The remote file is larger than a stream may be";
    else if (length > 0 && received + length > bound)
        why = announced >= 0 ? "The server sent more than the size it announced"
                             : "The remote file is larger than a stream may be";
    if (!why) return false;
    log(0, "Input: %s (announced %lld, received %lld, %d more); the stream ends", why, announced, received,
        length);
    setErrorLocked(14, why);
    return true;
}

void Input::appendData(unsigned char* data, long long expectedTotal, int length) {
    IOLOG(DEBUG, "Input: appendData() appending %d chars, new length = %lld", length, expectedTotal);
    block.lock();
    if (!closed && !hasError() && pastSize(expectedTotal, length)) {
        // Nothing of it is written; a reader waiting for it ends with the error.
        block.broadcast();
    } else if (!closed && !hasError()) {
        // A total below 1 stores no bytes. A total of 0 settles a size still unknown as 0, so for
        // an empty file received equals remoteSize and read reports the end with -1; a size
        // already known is kept.
        if (expectedTotal < 1) {
            if (remoteSize < 0 || expectedTotal != 0) remoteSize = expectedTotal;
            if (localSize < 0) localSize = 0;
            IOLOG(DEBUG, "Input: appendData() chars = 0 implies EOF from sender");
        } else {
            if (length < 0) length = 0;
            // Bytes are counted before conversion. One Latin-1 byte for an accented letter adds 1
            // here but 2 to localSize once it is UTF-8, so only received can be compared with the
            // announced size.
            received += length;
            // The size first announced stays the stream's.
            remoteSize = announced >= 0 ? announced : expectedTotal;
            if (localSize < 0) localSize = 0;
            if (converter) {
                IOLOG(DEBUG, "Input: appendData() calling converter to convert in input");
                if (_debug_io <= TRACE && length > 0) {
                    IOLOG(TRACE, "Input: appendData() input to converter is:");
                    logHex(data, length);
                }
                // The converted bytes come back through fromConverter to writeLocal, with block
                // still held by this call.
                if (length > 0) converter->append((const char*)data, length);
            } else {
                writeLocal((const char*)data, length);
            }
            IOLOG(DEBUG, "Input: appendData() totalXfered = %lld, remoteSize = %lld, localSize = %lld", received,
                  remoteSize, localSize);
        }
        // Readers are woken for an empty block as well, since it may have settled the size they
        // wait for.
        block.broadcast();
    }
    block.unlock();
}

namespace {
// Counts a thread inside read for the destructor, on every way out.
class ReaderCount {
public:
    explicit ReaderCount(Input* in) : _in(in) {
        _in->readerBlock.lock();
        _in->readers++;
        _in->readerBlock.unlock();
    }
    ~ReaderCount() {
        _in->readerBlock.lock();
        // The last reader out wakes the destructor, which would otherwise notice only at its next
        // 100 ms check.
        if (--_in->readers == 0) _in->readerBlock.broadcast();
        _in->readerBlock.unlock();
    }

private:
    Input* _in;
};
}  // namespace

int Input::read(unsigned char* buf, int len) {
    IOLOG(DEBUG, "Input: read() caller asked for %d bytes", len);
    // Declared before block is taken, so it is undone after block is let go. The destructor thus
    // also waits for a counted thread that is still queuing for block or just leaving it.
    ReaderCount rc(this);
    block.lock();
    int r = readLocked(buf, len);
    block.unlock();
    return r;
}

// Runs with block held, which the waits give up. Returns the bytes read, -1 at the end of the file
// and -2 on an error or time-out. 0 comes back when len is not positive or the stream was closed
// before a byte was copied.
int Input::readLocked(unsigned char* buf, int len) {
    long long start = qib_monotonic_ms();
    while (remoteSize < 0) {
        if (hasError() || closed) return -2;
        // The time left is measured from the start, so repeated wake-ups do not stretch the limit:
        // 15000 ms into a limit of 40000, 25000 remain.
        long long left = _sizeWaitMs - (qib_monotonic_ms() - start);
        if (left <= 0) {
            if (!errorText) setErrorLocked(errorCode ? errorCode : 19, "Unable to read. Network timeout (1)");
            IOLOG(DEBUG, "Input: read() timeout will return -2");
            return -2;
        }
        IOLOG(DEBUG, "Input: read() waiting for intial file size");
        // An expired wait alone is no failure: the size, an error or a close may have come in just
        // then, so the state is tested again before the time-out is recorded.
        if (!block.wait((int)left) && remoteSize < 0 && !hasError() && !closed) {
            IOLOG(DEBUG, "Input: read() timeout waiting for bytes");
            if (!errorText) setErrorLocked(errorCode ? errorCode : 19, "Unable to read. Network timeout (1)");
            IOLOG(DEBUG, "Input: read() timeout will return -2");
            return -2;
        }
    }
    IOLOG(DEBUG, "Input: read() curReadLoc = %lld, remoteSize = %lld, localSize = %lld", readPos, remoteSize,
          localSize);
    // At the known end of a stream that is not fed, the size is taken afresh, so a file that has
    // grown can be read on. At position 100 of a file now 150 bytes long, 50 more become readable.
    if (!isFed() && readPos >= localSize) {
        IOLOG(DEBUG, "Input: read() updating size");
        struct stat st;
        if (fstat(fd, &st) == 0) localSize = remoteSize = received = st.st_size;
    }
    if (hasError()) {
        IOLOG(DEBUG, "Input: read() error description set in read loop: %s", errorText ? errorText : "");
        return -2;
    }
    int n = 0;
    IOLOG(DEBUG, "Input: read() entering read loop. _closed = %d, len = %d", closed, len);
    for (;;) {
        if (len <= 0 || closed) {
            IOLOG(DEBUG, "Input: read() out of loop will return %d bytes", n);
            return n;
        }
        IOLOG(DEBUG, "Input: read() top of read loop. curReadLoc = %lld, localSize = %lld, totalXferred = %lld, "
              "remoteSize = %lld", readPos, localSize, received, remoteSize);
        long long unread = (localSize < 0 ? 0 : localSize) - readPos;
        // The end needs both tests: nothing unread in the file and no sender's bytes outstanding.
        // An empty local file alone may only mean that the next block is still on its way.
        bool more = isFed() && received != remoteSize;
        if (unread <= 0 && !more) {
            IOLOG(DEBUG, "Input: read() at EOF");
            if (n == 0) {
                IOLOG(DEBUG, "Input: read() Will return -1");
                return -1;
            }
            IOLOG(DEBUG, "Input: reached EOF before buffer was full, returing what we have");
            return n;
        }
        IOLOG(DEBUG, "Input: read() len adjusted to %d", len);
        if (unread <= 0) {
            IOLOG(DEBUG, "Input: read() will wait for more data to be received");
            long long waitStart = qib_monotonic_ms();
            long long before = localSize;
            // The wait also ends when received reaches remoteSize without new local bytes, as when
            // a converter produced nothing from the last block. The outer loop then finds the end
            // of the file.
            while (localSize == before && !hasError() && !closed && received != remoteSize) {
                // The clock starts anew for each wait, so a slow stream may take far longer than
                // _dataWaitMs in all, as long as no single gap exceeds it.
                long long left = _dataWaitMs - (qib_monotonic_ms() - waitStart);
                if (left <= 0 || (!block.wait((int)left) && localSize == before && !hasError() && !closed)) {
                    if (!hasError()) setErrorLocked(19, "Unable to read. Network timeout (2)");
                    IOLOG(DEBUG, "Input: read() read timeout, will return -2");
                    return -2;
                }
            }
            if (hasError()) {
                IOLOG(DEBUG, "Input: read() error occurred during wait = %s", errorText ? errorText : "");
                IOLOG(DEBUG, "Input: read() will return -2");
                return -2;
            }
            continue;
        }
        // With 30 bytes unread and room for 100, this reads 30. The comparison is made in long
        // long, and the cast happens only when unread is below len, so it cannot overflow.
        int thisLen = unread < len ? (int)unread : len;
        IOLOG(DEBUG, "Input: read() adjusted len = %d, thisLen = %d, curReadLoc = %lld, localSize = %lld", len,
              thisLen, readPos, localSize);
        ssize_t got = pread(fd, buf + n, thisLen, readPos);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            char err[256];
            // A result of 0 means the file is shorter than localSize says. pread sets no errno in
            // that case, so EIO supplies the text.
            s_strerror(got < 0 ? errno : EIO, err, sizeof err);
            char text[400];
            snprintf(text, sizeof text, "Unable to read temporary file: %s", err);
            setErrorLocked(28, text);
            return -2;
        }
        readPos += got;
        n += (int)got;
        len -= (int)got;
        // Returns early rather than block: a caller that asked for 4096 bytes while 1000 are held
        // gets those 1000 now, and its next call does the waiting.
        if (n > 0 && readPos >= localSize && isFed() && received != remoteSize) {
            IOLOG(DEBUG, "Input: read() all available bytes have been read");
            IOLOG(DEBUG, "Input: read() will return %d bytes", n);
            return n;
        }
    }
}

long long Input::size() {
    block.lock();
    if (!isFed() && fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0) localSize = received = st.st_size;
    }
    // For a fed stream this is what is held so far, after conversion, and not the announced size;
    // it is -1 while nothing at all is known.
    long long s = localSize;
    block.unlock();
    return s;
}

long long Input::available() {
    block.lock();
    long long a = localSize - readPos;
    block.unlock();
    // An unknown localSize of -1 at position 0 would give -1, which is reported as 0.
    return a < 0 ? 0 : a;
}

long long Input::seek(long long pos) {
    block.lock();
    // The position is kept between 0 and the bytes held, without waiting for more: seek(500) with
    // 200 held moves to 200 and returns 200. Callers must go by the returned value.
    long long held = localSize < 0 ? 0 : localSize;
    if (pos < 0) pos = 0;
    if (pos > held) pos = held;
    readPos = pos;
    block.unlock();
    return pos;
}

// Only the feeders are told to stop. The closed flag, the descriptor and the held bytes are left
// alone until the destructor.
void Input::close() {
    if (fileCopy) fileCopy->cancel();
    if (masqReader) masqReader->cancel();
}

void Input::setFileCopy(FileCopy* fc) {
    IOLOG(DEBUG, "Input: caller set file copy reader");
    // The stream owns the copy from here on: its destructor cancels and deletes it.
    fileCopy = fc;
    masqReader = nullptr;
}

void Input::setMasqInputReader(MasqInputReader* r) {
    IOLOG(DEBUG, "Input: caller set masq reader");
    masqReader = r;
}

// ---- Output

Output::Output(RemoteWriter* w, int m) : writer(w), mode(m), offset(0), errorText(nullptr), errorCode(0) {}

Output::~Output() {
    // After an explicit close() writer is null, so the writer is not closed a second time.
    if (writer) {
        writer->close();
        delete writer;
    }
    free(errorText);
}

void Output::setError(int code, const char* text) {
    errorCode = code;
    free(errorText);
    errorText = strdup(text ? text : "");
}

int Output::write(unsigned char* data, int len) {
    // A stream that never opened, failed or was closed takes no more bytes: the writer would
    // otherwise report them as sent.
    if (!writer || errorCode != 0) {
        if (errorCode == 0) setError(14, "I/O Error writing bytes");
        return -1;
    }
    int r = writer->write(offset, data, len);
    // The offset moves by what was taken, not by what was asked: if 60 of 100 bytes go out, the
    // next write starts 60 further on, and the caller must send the rest again.
    if (r > 0) offset += r;
    // An error code already set during the call is kept; 14 only fills in when there is none.
    if (r < 0 && errorCode == 0) setError(14, "I/O Error writing bytes");
    return r;
}

long long Output::seek(long long pos) {
    // Nothing is sent and no range is checked here; the new offset takes effect with the next
    // write.
    offset = pos;
    return pos;
}

int Output::close() {
    if (!writer) return 0;
    // The writer's result is passed on once. A second close returns 0, and a write after closing
    // fails with -1.
    int r = writer->close();
    delete writer;
    writer = nullptr;
    return r;
}

// ---- MasqInputReader

int MasqInputReader::_idlePauseMs = 1000;

// Bounded so that a forged name cannot run the path past what a file system accepts.
enum { MASQ_PATH_MAX = 8192 };

// The principal and the texts are copied because the thread uses them after the call that opened
// the stream has returned. directory, input and provider are only pointed to and must outlive the
// thread.
MasqInputReader::MasqInputReader(Directory* dir, const Principal* p, Input* in, NetworkProvider* prov,
                                 const char* fullPath, const char* asset)
    : input(in),
      canceled(false),
      directory(dir),
      principal(p ? new Principal(p->name, p->domain, p->signature, p->session) : nullptr),
      assetId(strdup(asset ? asset : "")),
      path(nullptr),
      provider(prov),
      _threadStarted(false),
      _threadJoined(false) {
    // Joined by cancel, never deleted by itself.
    _deleteOnExit = false;
    std::string joined;
    // The part up to the first colon is the domain id that resolveStream put in front; only the
    // rest is parsed as a name.
    const char* colon = fullPath ? strchr(fullPath, ':') : nullptr;
    int err = 0;
    DirName* name = colon ? DirName::createFromString(colon + 1, &err) : nullptr;
    if (name) {
        // Entry 0 is left out and the names of the others are joined by slashes: entries named h,
        // usr and tmp give usr/tmp.
        for (int i = 1; i < name->count; i++) {
            DirNameEntry* e = name->get(i);
            const char* part = e ? e->getStringAttributeValue("name") : nullptr;
            if (!part) continue;
            if (i > 1) joined += "/";
            joined += part;
        }
        delete name;
    }
    if (joined.size() >= MASQ_PATH_MAX) joined.resize(MASQ_PATH_MAX - 1);
    path = strdup(joined.c_str());
    if (_spi_debug) log(0, "\npath = %s\n", path);
}

MasqInputReader::~MasqInputReader() {
    if (!canceled) _qibrane_assert("_canceled", "dir", 1695);
    // This joins a started thread before path, assetId and principal are freed, all of which run
    // uses.
    cancel();
    if (provider) {
        // The stream held the provider busy; it may go idle again.
        CriticalSection s(provider->lock);
        // Pairs with the increment that openForRead makes before it creates the reader.
        if (provider->_locks > 0) provider->_locks--;
    }
    free(path);
    free(assetId);
    delete principal;
}

bool MasqInputReader::isCanceled() {
    CriticalSection s(cancelLock);
    return canceled;
}

void MasqInputReader::cancel() {
    {
        CriticalSection s(cancelLock);
        // The flag is set before the broadcast, and run tests it again with _wake held just before
        // it sleeps, so a cancel cannot slip in between the test and the wait unnoticed.
        canceled = true;
    }
    _wake.lock();
    _wake.broadcast();
    _wake.unlock();
    // A thread that cancels itself must not join itself, and a thread is joined just once although
    // close and the destructors may each call cancel.
    if (_threadStarted && !_threadJoined && DaemonThread::getCurrentThread() != this) {
        _threadJoined = true;
        join();
    }
}

void MasqInputReader::run() {
    _threadStarted = true;
    setInitialized();
    // Every way out of the loop below reaches the matching revertUser at the end, so breaks are
    // used there instead of returns.
    directory->substituteUser(principal);
    char target[512];
    snprintf(target, sizeof target, "//host:id=\"%s\"/filesystem:", assetId);
    int err = 0;
    DirName* name = DirName::createFromString(target, &err);
    long long offset = 0;
    while (name && !isCanceled()) {
        // The list ends with a null entry. Each request names the path and the offset of the next
        // block: after blocks of 1000 and 500 bytes it asks from 1500.
        Any* args[3] = {new Any(path), new Any(offset), nullptr};
        FutureResult* fr = directory->execute(name, nullptr, "readBytes", args);
        delete args[0];
        delete args[1];
        if (!fr) {
            input->handleError(14, DirError::getErrorDescription(14));
            break;
        }
        // Only completion ends this wait, so the join in cancel lasts until the running request
        // has completed.
        fr->waitComplete(-1);
        bool stop = false;
        int got = 0;
        if (fr->failed || fr->errorCode != 0) {
            int code = fr->errorCode ? fr->errorCode : 14;
            input->handleError(code, DirError::getErrorDescription(code));
            stop = true;
        } else {
            // A FileIo answers -1 to getObjectID: the value's type id says what it holds.
            Translatable* t = nullptr;
            FileIo* f = (fr->value && fr->value->getTypeId() == OBJ_FILEIO_ID && fr->value->getObject(&t) && t)
                            ? static_cast<FileIo*>(t)
                            : nullptr;
            if (!f) {
                input->handleError(14, DirError::getErrorDescription(14));
                stop = true;
            } else if (f->kind != 0) {
                input->handleError(f->kind, f->name ? f->name : DirError::getErrorDescription(f->kind));
                stop = true;
            } else {
                if (_spi_debug) log(0, "f = %p, size = %lld, len = %d", (void*)f, f->value1, f->dataLength);
                got = f->dataLength > 0 ? f->dataLength : 0;
                input->appendData((unsigned char*)f->data, f->value1, got);
                offset += got;
                // The whole file is here: asking again would only bring empty passes. Past its
                // size, or failed, the stream takes nothing more.
                if (offset >= f->value1 || input->failed()) stop = true;
            }
        }
        // Destroyed only after the last use of f, which was obtained through the value of fr.
        FutureResult::destroy(fr);
        if (stop) break;
        // An empty block before the end means nothing new is there yet. The thread sleeps up to
        // two pauses of _idlePauseMs and asks again from the same offset; a cancel cuts this
        // short.
        if (got == 0) {
            for (int i = 0; i < 2 && !isCanceled(); i++) {
                _wake.lock();
                if (!isCanceled()) _wake.wait(_idlePauseMs);
                _wake.unlock();
            }
        }
    }
    delete name;
    directory->revertUser();
}

// ---- Directory streams

namespace {
// The resolved target of a stream: its provider, where its streams go and the remote path text.
struct StreamTarget {
    NetworkProvider* net = nullptr;
    std::string host = "127.0.0.1";
    std::string port = "14001";
    std::string path;
};

// Returns 0 or an error code, with t left at its defaults on an error. The default host and port
// remain in use when the target is not served by a network provider.
int resolveStream(Directory* d, const DirName* name, const Principal* p, StreamTarget* t) {
    if (!name) return 14;
    ResolveContext ctx(d, name, p);
    int r = d->resolveToObject(&ctx, nullptr, nullptr, nullptr);
    if (r != 0) return r;
    if (ctx.spi && ctx.spi->isNetworkSPI()) {
        t->net = static_cast<NetworkProvider*>(ctx.spi);
        // Both texts are freed here once copied, and a null one leaves the default in place.
        char* h = t->net->getHost();
        char* ft = t->net->getFtPort();
        if (h) t->host = h;
        if (ft) t->port = ft;
        free(h);
        free(ft);
    }
    char* text = const_cast<DirName*>(name)->toString(nullptr);
    t->path = ctx.current && ctx.current->domainId ? ctx.current->domainId : "";
    t->path += ":";
    t->path += text ? text : "";
    free(text);
    return 0;
}
}  // namespace

// A name that cannot be resolved gives NULL and a code in *err. A transfer that cannot be created
// still gives a stream with *err 0; its error shows when read returns -2.
Input* Directory::openForRead(const DirName* name, const char* encoding, int* err) {
    int dummy;
    if (!err) err = &dummy;
    const Principal* p = findPrincipal();
    StreamTarget t;
    *err = resolveStream(this, name, p, &t);
    if (*err != 0) return nullptr;
    Input* in = new Input(-1, nullptr, encoding);
    if (t.net && t.net->isMasqReached()) {
        {
            CriticalSection s(t.net->lock);
            // Taken before the reader exists, because the reader's destructor gives it back; the
            // provider counts as busy for as long as the reader lives.
            t.net->_locks++;
            if (t.net->_locks < 0) _qibrane_assert("_locks >= 0", "./dir", 1130);
        }
        MasqInputReader* r = new MasqInputReader(this, p, in, t.net, t.path.c_str(), t.net->getAssetId());
        // The reader is attached before it starts, so the stream already owns it when the first
        // block arrives.
        in->setMasqInputReader(r);
        r->start();
    } else {
        FileCopy* fc = FileCopy::create(t.host.c_str(), t.port.c_str(), t.path.c_str(), p, cert, key, in);
        if (fc) {
            in->setFileCopy(fc);
            fc->start();
        } else {
            in->handleError(11, "Unable to connect: file transfer is not available");
        }
    }
    *err = 0;
    return in;
}

// Unlike a failed resolve, which returns NULL, a missing or failed writer puts a nonzero code in
// *err and still returns an Output, which the caller must delete.
Output* Directory::openForWrite(const DirName* name, int mode, int* err) {
    int dummy;
    if (!err) err = &dummy;
    const Principal* p = findPrincipal();
    StreamTarget t;
    *err = resolveStream(this, name, p, &t);
    if (*err != 0) return nullptr;
    RemoteWriter* w = RemoteWriter::create(t.host.c_str(), t.port.c_str(), t.path.c_str(), p, cert, key, mode);
    Output* o = new Output(w, mode);
    if (!w) {
        o->setError(11, "Unable to connect: file transfer is not available");
        *err = 11;
        return o;
    }
    // The writer is given its Output before it starts. Deleting the Output later also closes and
    // deletes the writer.
    w->setOutput(o);
    *err = w->start();
    return o;
}
