// Remote input and output streams: an Input is a local temporary file that a feeding thread fills
// from the remote side while callers read it (optionally converted to UTF-8 on the way in); an
// Output hands offsets and bytes to a remote writer. An Input can also wrap a local descriptor.
#ifndef QIB_DIRECTORY_IO_H
#define QIB_DIRECTORY_IO_H

#include "runtime/sem.h"
#include "runtime/textconv.h"
#include "runtime/thr.h"

class Directory;
class FileCopy;
class MasqInputReader;
class NetworkProvider;
class Principal;
class RemoteWriter;

// What feeds a remote input stream. Called on the feeder's own thread.
class InputFeeder {
public:
    virtual ~InputFeeder() {}
    // length bytes of the file at the current end; expectedTotal is the size of the whole remote file.
    // An expectedTotal below 1 says the sender has nothing more. data is valid only during the call.
    virtual void appendData(unsigned char* data, long long expectedTotal, int length) = 0;
    // The transfer failed with a directory error code and its text (copied).
    virtual void handleError(int code, const char* text) = 0;
};

// A readable stream over a remote file or a local descriptor. One feeding thread writes, any number
// of threads read; `block` orders them. Deleting it ends the feed and waits for readers to leave.
class Input : public InputFeeder, public EncodingOutput {
public:
    // A stream fed from a remote side. initialSize is -1 while the size is not known; cleanup (may be
    // NULL) is called first by the destructor; an encoding other than "UTF-8" (NULL: none) converts
    // the bytes to UTF-8 on arrival ("*" detects the character set from the first chunk).
    Input(long long initialSize, void (*cleanup)(Input*), const char* encoding);
    // A stream over a local descriptor, which the stream owns from now on. encoding is not used.
    Input(int fd, const char* encoding);
    ~Input() override;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Bytes read (at most len), -1 at the end of the data, -2 on a failure (errorCode and errorText
    // say which). Waits for the size up to _sizeWaitMs and for more bytes up to _dataWaitMs, but
    // never once some bytes can be returned. Any thread.
    int read(unsigned char* buf, int len);
    // A wrapped descriptor's current size; else the bytes held locally (-1 while nothing is known).
    long long size();
    // Bytes held locally and not yet read; never below 0.
    long long available();
    // Moves the read position to pos, clamped to what is held locally; returns the new position.
    long long seek(long long pos);
    // Cancels the feeders; the stream itself stays until deleted.
    void close();
    // Attach the feeder, which the stream owns from now on; a file copy replaces a reader.
    void setFileCopy(FileCopy* fc);
    void setMasqInputReader(MasqInputReader* r);

    // InputFeeder (feeding thread).
    void appendData(unsigned char* data, long long expectedTotal, int length) override;
    void handleError(int code, const char* text) override;
    // EncodingOutput: called by the converter inside appendData (block held) or the constructor.
    void fromConverter(const char* utf8, int length) override;
    void encodingError(const char* text) override;

    int errorCode;
    void (*cleanup)(Input*);
    FileCopy* fileCopy;
    MasqInputReader* masqReader;
    long long localSize;
    long long readPos;
    char tempPath[80];
    int fd;
    CondBlock block;
    bool closed;
    char* errorText;
    bool deleted;
    CondBlock readerBlock;
    int readers;
    long long writePos;
    long long remoteSize;
    long long received;
    EncodingConverter* converter;
    // The size the sender first announced (-1 until it did): the stream ends there, and bytes past
    // it end the stream with an error, unwritten.
    long long announced;

    // The stream failed: nothing more is taken, reads end with its error. Any thread.
    bool failed();

    // Waits of read(); tests shorten them.
    static int _sizeWaitMs;
    static int _dataWaitMs;
    // The most one remote stream writes to its temporary file, whatever size its sender announces
    // (a setting): a larger announced size ends the stream with an error.
    static const long long kDefaultMaxStreamBytes = 8LL << 30;
    static long long _maxStreamBytes;

private:
    // With block held.
    void setErrorLocked(int code, const char* text);
    bool hasError() const { return errorCode != 0 || errorText != nullptr; }
    void writeLocal(const char* data, int length);
    int readLocked(unsigned char* buf, int len);
    bool isFed() const { return tempPath[0] != 0; }
    // With block held: takes the first size announced; true (the stream failed) when length bytes
    // more would pass it or the stream's own bound.
    bool pastSize(long long expectedTotal, int length);
};

// A writable remote stream. Callers read errorCode and errorText after a failed write or close.
class Output {
public:
    // Takes w (may be NULL: every write and close then fails).
    Output(RemoteWriter* w, int mode);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The writer's result (len) with offset advanced, or -1 with the error set when the stream is
    // dead (closed, never opened, or failed before).
    int write(unsigned char* data, int len);
    long long seek(long long pos);
    // 0 when already closed; else the writer's final status (-1 when it cannot be read).
    int close();
    // Replaces the error; the writer reports through it.
    void setError(int code, const char* text);

    RemoteWriter* writer;
    int mode;
    long long offset;
    char* errorText;
    int errorCode;
};

// Feeds an Input from a daemon that the client cannot reach directly (an agent behind a parent
// provider, or a reversed agent) by pulling the file piece by piece with the directory operation
// "readBytes" on the agent's "filesystem" object. Owned by the Input; cancel before deleting.
class MasqInputReader : public DaemonThread {
public:
    // Copies p. fullPath is "<provider id>:<name text>"; the file path on the agent is the "name" of
    // every entry of that name from the second on, joined with "/". provider (may be NULL) carries
    // one count of _locks for the stream, given back when the reader is deleted.
    MasqInputReader(Directory* dir, const Principal* p, Input* in, NetworkProvider* provider, const char* fullPath,
                    const char* assetId);
    ~MasqInputReader() override;
    void run() override;
    // Stops the loop and waits for the thread to end. Any thread but the reader's; may be repeated.
    void cancel();
    bool isCanceled();

    Input* input;
    bool canceled;
    CriticalBlock cancelLock;
    Directory* directory;
    Principal* principal;
    char* assetId;
    char* path;
    NetworkProvider* provider;

    // Pause after a pass that brought no bytes, twice; tests shorten it.
    static int _idlePauseMs;

private:
    bool _threadStarted;
    bool _threadJoined;
    CondBlock _wake;
};

#endif
