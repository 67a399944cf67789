// The server side of one file-transfer stream. A child process of the daemon serves exactly one
// accepted stream: it reads the opening, checks the peer, takes the mapped native user's identity,
// then serves commands until the client quits or the stream breaks, and ends the process.
#ifndef QIB_FILETRANSFER_FTSERV_H
#define QIB_FILETRANSFER_FTSERV_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "filetransfer/qfs.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class FtServ;
class Principal;
class StreamConnection;

// What the daemon tells a file-transfer child. The texts and the list stay the caller's and must
// outlive the server (the process).
struct FtServConfig {
    // Install directory; its security/chroot.conf names per-user chroot prefixes.
    const char* installDir = nullptr;
    // NULL-terminated authentication-service names a principal's native identity must use.
    char** services = nullptr;
    // With a lock user the process keeps its identity and only that user may be mapped; NULL
    // otherwise (the mapped user's identity is taken).
    const char* lockUser = nullptr;
    // Is the peer certificate valid for a principal of that domain? NULL refuses every peer.
    // Called on the read thread; it may block.
    bool (*clientCertOk)(const char* domain, X509* cert) = nullptr;
};

// Test-only factor on the fixed real-time waits of the server (the pause after FT_FAIL and the
// reply loop's wait); 1 unless a test tool sets it.
extern double _ftTimeFactor;

// A staged transaction waiting for FT_INSTALL_FILE. Heap record; the install step or the clean-up
// frees it with its three strings.
struct FtInstallEntry {
    char* installDir;
    char* installName;
    char* stagingPath;
    bool isTree;  // the transaction was FT_RECV_START2
    bool noKeepBackups;
    FtInstallEntry* next;
};

class FtReadThread : public DaemonThread {
public:
    explicit FtReadThread(FtServ* s) : serv(s) {}
    // The command loop; then the process ends (_exit(0) after the log is flushed).
    void run() override;
    FtServ* serv;
};

class FtWriteThread : public DaemonThread {
public:
    explicit FtWriteThread(FtServ* s) : serv(s) {}
    void run() override;
    FtServ* serv;
};

class FtServ {
public:
    // Takes over the accepted stream (never freed here), registers the translators the opening reads,
    // sets the umask to 0 so that modes sent by clients apply unchanged, and starts the read thread.
    FtServ(StreamConnection* connection, const FtServConfig& config);
    // For drivers that run the loops themselves (fuzzing): commands come from in, replies go to out,
    // and no thread is started; the caller calls runRead, which returns when the stream ends.
    FtServ(StreamMessage* in, StreamMessage* out, const char* peerName, X509* peerCert,
           const FtServConfig& config);
    ~FtServ();
    FtServ(const FtServ&) = delete;
    FtServ& operator=(const FtServ&) = delete;

    // The opening and the command loop (read thread), and the reply loop (write thread).
    void runRead();
    void runWrite();

    // Appends text to the pending FT_OUTPUT and wakes the reply loop. Any thread.
    void output(const char* text);
    // Writes FT_FAIL with text, then pauses 10 s.
    void fastFail(const char* text);

    // Receiving (FT_RECV_START, FT_RECV_START2): 0 when the list ended normally, -1 with the error
    // set. Read thread.
    int doRecvFile(bool isTree);
    // Writes the deflate stream that follows into fd at its position: 0 at the end of the stream,
    // -1 with the error set. path names the file in messages.
    int doInflate(const char* path, long long offset, int fd);
    // Block sync of the existing file leaf in dirFd. 0 when it ended well; *wrote tells whether the
    // file changed (then its mode, owner and time are applied here). -1 with the error set.
    int doSync(int dirFd, const char* leaf, const char* path, int algorithm, long long size, bool* wrote);
    // Protocol 1: drops bytes items until a read fails, so that the rest of a failed file's data
    // does not reach the command reader. Protocol 2 resynchronises at the next command instead.
    void burnBytes();

    // The install and file service; these answer FT_ERROR with a fixed text until that service is
    // built in.
    int doInstallFile();
    int doCreateDest();
    int doVersionInfo();
    int doSendFile();
    int doWriteFile();
    void sendIndex();
    // A heap copy of the special-directory expansion of path (path is freed), or NULL.
    char* expand(char* path);
    int doCleanup();

    // Sets the stream's error unless one is set already (the first error stays). err is an errno
    // value or 0; its system text goes with it. Any thread; takes the lock.
    void setError(int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    StreamConnection* connection;
    FtReadThread* readThread;
    FtWriteThread* writeThread;
    int protocol;
    char* sourceName;
    char* targetName;
    char* destDir;
    bool preserveOwner;
    bool transactionSyncPending;
    char* versionName;
    char* versionKey;
    char* versionStamp;
    int versionNumber1;
    int versionNumber2;
    bool tolerateRemoved;
    bool dryRun;
    char currentName[4096];
    char errorBuf[4096];
    char strerrorBuf[4096];
    char* outputBuf;
    size_t outputSize;
    bool outputPending;
    char* indexPath;
    bool indexMd5;
    int errorCode;
    long long totalBytes;
    long long fileBytes;
    long long fileSize;
    bool done;
    bool installInPlace;
    bool noKeepBackups;
    bool ackPending;
    bool errorSent;
    bool receiving;
    bool doingSendFile;
    bool writeThreadStarted;
    FtInstallEntry* installList;
    void* controlPointFiles;
    Qfs* fileSystem;
    int writeFd;
    long long logId;
    CondBlock lock;

private:
    void init(const FtServConfig& config);
    // Reads the opening, checks the peer and takes the native identity. False when the stream must
    // end (FT_FAIL already sent where one is owed).
    bool opening();
    bool failOpening(const char* text, int err);
    bool peerMayAct(const Principal* p);
    void commandLoop();
    void shutdown();
    void startWriteThread();
    bool isDone();
    // Failure rule of a handler: protocol 1 ends the stream, protocol 2 skips to the next command.
    void handlerFailed();
    void markDone();
    void notServed(const char* what);
    void writeError();
    void retryCksums();
    // Where an entry goes: the directory descriptor (the caller closes it) and the leaf name;
    // *self when the entry is the receive directory itself. -1 with the error set.
    int entryLocation(const char* name, bool isDir, int* dirFd, std::string* leaf, bool* self);
    int openReceiveDir();
    int receiveEntry(int marker);
    // Mode, owner, group and time of the current entry on its open descriptor. -1 with the error set.
    int applyAttributes(int fd, const char* path);
    int recvRegular(int dirFd, const std::string& leaf, const char* path, int algorithm, long long size);

    StreamMessage* _in;
    StreamMessage* _out;
    char _peerName[80];
    X509* _peerCert;
    FtServConfig _config;
    // Where the first error happened: FT_ERROR keeps naming it while later transactions go on.
    char* _errorDest;
    char* _errorSource;
    std::string _errorCurrent;
    int _rootFd;   // the root every destination resolves under (the chroot prefix or "/")
    int _destFd;   // the current transaction's destination directory
    int _recvFd;   // the receive directory once it exists
    bool _staged;  // the transaction goes to a staging path
    std::string _stagingName;
    // Header of the entry being received.
    int _curMode;
    long long _curMtime;
    char* _curAcl;
};

// The body of a file-transfer child: makes the server stream over the accepted socket fd and the
// FtServ on it, then sleeps while the server's threads work; the server ends the process. cert and
// key are the daemon's agent pair.
void ftServeStream(int fd, const char* peerAddress, X509* cert, EVP_PKEY* key, const FtServConfig& config)
    __attribute__((noreturn));

#endif
