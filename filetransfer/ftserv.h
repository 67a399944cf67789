// The server side of one file-transfer stream. A child process of the daemon serves exactly one
// accepted stream: it reads the opening, checks the peer, takes the mapped native user's identity,
// then serves commands until the client quits or the stream breaks, and ends the process.
#ifndef QIB_FILETRANSFER_FTSERV_H
#define QIB_FILETRANSFER_FTSERV_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "filetransfer/ftat.h"
#include "filetransfer/qfs.h"
#include "runtime/coms.h"
#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class ControlPointFile;
class ControlPointRecord;
class FtServ;
class Principal;
class StreamConnection;

// What the daemon tells a file-transfer child. The texts and the list stay the caller's and must
// outlive the server (the process).
struct FtServConfig {
    // Install directory; its security/chroot.conf names per-user chroot prefixes.
    const char* installDir = nullptr;
    // The file whose byte locks let installs into one directory take turns across children. The
    // child opens it (made 0600) before it takes the mapped identity, in a folder of its own that
    // nobody else may write, so no other user can hold those locks. NULL, or a file that cannot be
    // opened so: installs lock the destination directory itself.
    const char* installLock = nullptr;
    // NULL-terminated authentication-service names a principal's native identity must use.
    char** services = nullptr;
    // With a lock user the process keeps its identity and only that user may be mapped; NULL
    // otherwise (the mapped user's identity is taken).
    const char* lockUser = nullptr;
    // Is the peer certificate valid for a principal of that domain? NULL refuses every peer.
    // Called on the read thread; it may block.
    bool (*clientCertOk)(const char* domain, X509* cert) = nullptr;
    // Takes each control point of a versioned install to the store's owner (the server runs as
    // the mapped user and cannot keep the store itself). Takes ownership of the record; 0 once
    // the owner has saved it to its file (it may block that long, within a bound of its own).
    // NULL: control points cannot be recorded. Called on the read thread.
    int (*saveControlPoint)(ControlPointRecord* record) = nullptr;
    // How long the peer has to finish the TLS handshake before the process ends, in ms.
    int handshakeMs = T_LOST;
    // How long, from the start of ftServeStream, the peer has to open with a principal its
    // certificate may act for; when that passes first the process ends with unprovenExit. 0: no
    // bound (a server made without ftServeStream has none either).
    int proofMs = 0;
    int unprovenExit = 1;
    // Called once on the read thread when the peer passed that check, before anything is done for
    // it. NULL: nobody is told.
    void (*proven)() = nullptr;
};

// Test-only factor on the fixed real-time waits of the server (the pause after FT_FAIL and the
// reply loop's wait); 1 unless a test tool sets it.
extern double _ftTimeFactor;
// Test-only: called after every step of an install that moves a name (so that a test can stop the
// process there); NULL unless a test tool sets it.
extern void (*_ftInstallStepHook)();
// Test-only: called after a folder the server makes by name (a tree's staging or backup folder, the
// folder a removal checks its entry in) is made and before it is opened; NULL unless a test tool
// sets it.
extern void (*_ftMadeDirHook)(const char* leaf);
// Test-only: called once a version this user may remove is moved to where it is checked and
// unlinked (leaf of dirFd); NULL unless a test tool sets it.
extern void (*_ftDropHook)(int dirFd, const char* leaf);
// Test-only: called once a version this user may remove is found at its name (leaf of dirFd) and
// before it is moved to where it is checked; NULL unless a test tool sets it.
extern void (*_ftDropMoveHook)(int dirFd, const char* leaf);
// Test-only: called once an install let go of its install lock, before it removes what it no longer
// keeps; NULL unless a test tool sets it.
extern void (*_ftInstallReleasedHook)();

// A staged transaction waiting for FT_INSTALL_FILE. Heap record; the install step or the clean-up
// frees it with its three strings.
struct FtInstallEntry {
    char* installDir;
    char* installName;
    char* stagingPath;  // null until the staging entry was made under a name of its own
    // The staging entry this child made: only while its name still holds it is it installed or
    // removed by that name.
    unsigned long long stagingDev = 0, stagingIno = 0;
    bool isTree;  // the transaction was FT_RECV_START2
    // Device and inode of each top-level entry of a tree this child received into its staging
    // folder: only those are installed.
    std::vector<std::pair<unsigned long long, unsigned long long>> made;
    bool noKeepBackups;
    // The mode a staged file takes as it is installed (it waits readable by its owner alone); -1
    // when it has it already.
    int mode = -1;
    // Open on the staging entry with an exclusive flock for as long as this child may install it:
    // staging entries that nobody holds were left by a child that died. -1 before it exists.
    int lockFd;
    // The destination the transaction was received into: the install acts only there, not
    // wherever its name leads by then (0 0: unknown).
    unsigned long long destDev = 0, destIno = 0;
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
    // 1 when the client ended the data early (the empty item; no error is set, the caller drops what
    // was written), -1 with the error set. More than limit bytes of output fail the entry before
    // they are written. path names the file in messages.
    int doInflate(const char* path, long long limit, int fd);
    // Block sync of the existing file leaf in dirFd. 0 when it ended well; *wrote tells whether the
    // file changed (then its mode, owner and time are applied here). -1 with the error set.
    int doSync(int dirFd, const char* leaf, const char* path, int algorithm, long long size, bool* wrote);
    // Protocol 1: drops bytes items until a read fails, so that the rest of a failed file's data
    // does not reach the command reader. Protocol 2 resynchronises at the next command instead.
    void burnBytes();

    // Installs every staged transaction, oldest first, each wholly or not at all; records the
    // control point after version information. 0, or -1 with the error set (the rest stays staged).
    int doInstallFile();
    // FT_CREATE_DEST: makes each missing component of the path (mode 0755).
    int doCreateDest();
    int doCreateComponent(const char* path);
    // FT_VERSIONINFO: reads and checks the version information and makes its stamp.
    int doVersionInfo();
    // FT_GET_FILE and FT_WRITE_FILE: answer on the stream directly; -1 when refused.
    int doSendFile();
    int doWriteFile();
    // Writes the index of indexPath (write thread).
    void sendIndex();
    void sendIndexPart(int dirFd, const std::string& prefix, int depth);
    // A heap copy of the special-directory expansion of path (path is freed), or NULL.
    char* expand(char* path);
    int doCleanup();

    // Sets the stream's error unless one is set already (the first error stays). err is an errno
    // value or 0; its system text goes with it. Any thread; takes the lock.
    void setError(int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Keeps a set error from the client while the receiving thread still puts back what a failed
    // entry changed, so that a client told of the failure finds the old file. Calls pair up.
    void holdErrors(bool hold);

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
    int errorHold = 0;
    bool receiving;
    bool doingSendFile;
    bool writeThreadStarted;
    FtInstallEntry* installList;
    ControlPointFile* controlPointFiles;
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
    void writeError();
    // Writes the pending output (lock held), unflushed.
    void sendOutput();
    void retryCksums();
    // Where an entry goes: the directory descriptor (the caller closes it) and the leaf name;
    // *self when the entry is the receive directory itself. -1 with the error set.
    int entryLocation(const char* name, bool isDir, int* dirFd, std::string* leaf, bool* self);
    int openReceiveDir();
    int receiveEntry(int marker);
    // Mode, owner, group and time of the current entry on its open descriptor. -1 with the error set.
    int applyAttributes(int fd, const char* path);
    // 1 when the client ended the file early and that is tolerated (nothing was written).
    // staging: the file is the transaction's staging entry, held from before it appears.
    int recvRegular(int dirFd, const std::string& leaf, const char* path, int algorithm, long long size,
                    bool staging);
    // The staging directory of a tree, made under another name, held, then renamed into place.
    int makeStagingDir(const char* shown);
    // Records leaf of dirFd as an entry of the current tree's staging folder that this child made.
    void recordMade(int dirFd, const std::string& leaf);
    // Logs, and tells the client, that the directory at path was moved aside to kept (a name in the
    // same folder) rather than removed. Nothing when kept is empty.
    void keptAside(const char* path, const std::string& kept);
    // Chooses the staging name by making the entry under it: make(name) makes it exclusively and
    // answers its descriptor (or 0 with *made filled), -1 with errno. A taken name (EEXIST) moves
    // on to the next suffix; any other failure ends the choice at once. -1 with errno.
    // kNoStagingName when every suffix was taken.
    int reserveStaging(const std::function<int(const std::string&, struct stat*)>& make);
    static const int kNoStagingName = -2;
    // Sets the error of a staging entry for path that could not be made (rc from reserveStaging):
    // that no free staging name was found, or text with the system error.
    void stagingFailed(int rc, const char* path, const std::string& text);
    // The current transaction's staging entry is held through fd (taken over).
    void holdStaging(int fd);
    // The current transaction has nothing to install (its only file was dropped).
    void dropStagedEntry();
    // Removes the staging entries of the destination that match the staging names, belong to this
    // user and that no live child holds, and puts back what an install that ended recorded or moved
    // aside. Once per destination and stream, under this user's install lock of the destination
    // (while another child of this user installs there, the next transaction tries again); what it
    // removes goes once the lock is let go.
    void removeAbandonedStaging();
    // This user's install lock of the directory dirFd, waiting up to waitMs for another install of
    // this user's there: a byte of the install lock file for the directory and the user, or without
    // that file an flock on the directory (which any user may hold). 0, or -1 with errno (EWOULDBLOCK when the wait ran out). Taken on the command
    // loop only; unlockInstallDir lets go.
    struct InstallLock {
        int fd = -1;        // the directory's own descriptor when flocked
        long long at = -1;  // the byte of the lock file held
    };
    int lockInstallDir(int dirFd, int waitMs, InstallLock* held);
    void unlockInstallDir(InstallLock* held);
    // Opens _config.installLock while the process still has the daemon's identity.
    void openInstallLock();
    void freeInstallEntry(FtInstallEntry* e);
    // Paths a client names resolve beneath _rootFd, ".." and links staying inside it.
    int openInRoot(const char* path, int flags);
    // openInRoot's walk of a path with links: name by name, following only a link no other user may
    // have put there (EACCES otherwise).
    int walkInRoot(const char* path, int flags);
    // Sets the error of a destination openInRoot refused (errno): that it does not exist, or why
    // it may not be used.
    void destinationFailed(const char* path);
    // Sets the error of an install step that could not rename from to to (errno e) for the name
    // target: where another user kept taking a name the step emptied, that, in one line.
    void takenError(int e, const std::string& target, const std::string& from, const std::string& to);
    // Why openInRoot refused its last path, for the client; empty when it did not say.
    std::string _refusal;
    // The directory holding path's last component and that component; -1 with errno (EINVAL for
    // a last component that is empty, "." or "..").
    int openParentInRoot(const char* path, std::string* leaf);
    // FT_REMOVE's removal: the last component itself (a link, never its target). A directory goes
    // only as removeMade takes it, and not at all where other users may rename this user's entries:
    // kLeftInPlace when it (or part of it) stays. -1 with errno.
    // kLeftRenamable when a folder above the last component lets other users rename its entries
    // (*renamable names it): nothing is removed there.
    int removeInRoot(const char* path, std::string* renamable);
    static const int kLeftInPlace = -2;
    static const int kLeftRenamable = -3;
    // Whether a folder above fd, up to the root, lets other users rename entries in it (then fd may
    // be any folder one of them moved there): 1, naming it in *which; 0 when none does; 1 when the
    // way up cannot be followed.
    int renamableAbove(int fd, std::string* which = nullptr);
    // Whether other users may rename entries of dirFd, the folder itself counted (ftat::othersRenameEntries).
    bool renamableHere(int dirFd);
    bool appendableInPlace(int dirFd, int fd, const struct stat& st);
    // What the destination's records of an install bind it to: the path the job named it by, from
    // the file system's root (the chroot prefix in front).
    std::string targetOf(const std::string& path);
    // Removes each leaf of dirFd while it still holds its st: names of this process (an aside name
    // holding its pid), after the install lock is let go. -1 with errno when one marked oldFiles
    // could not be removed.
    struct Discard {
        std::string leaf;
        struct stat st;
        bool oldFiles = false;  // the backup of an install told to keep none
        std::string base;       // what a name it is kept under starts with (the leaf when empty)
        // A staging folder only this user could enter: every entry below those of the list goes.
        const std::vector<std::pair<unsigned long long, unsigned long long>>* staging = nullptr;
        // Where other users may rename this user's entries: the entry, when a folder, and the
        // folders directly in it go only when listed (what a recorded install made).
        bool filterFolders = false;
        std::vector<std::pair<unsigned long long, unsigned long long>> folders;
        // Of those, only ones made no later than the list was (an unknown time: any).
        ftat::Born listedBy;
    };
    int removeDiscarded(int dirFd, std::vector<Discard>* discard);
    int installEntry(FtInstallEntry* e);
    // The install itself, under the destination's install lock (dirFd is the destination).
    // Nothing under that lock writes to the client or waits on `lock`: lines and the error go to
    // _heldOutput and _heldError, and what is to be removed (whose size the user sets) to *discard,
    // all for after the lock; a tree's names go to *shown (with whether each displaced an entry),
    // whose lines are made after the lock, so that what is held grows by no line per entry.
    int installLocked(FtInstallEntry* e, int dirFd, const std::string& target, std::string backupLeaf,
                      std::string backup, const std::string& stagingLeaf, std::vector<Discard>* discard,
                      std::vector<std::pair<std::string, bool>>* shown);
    // The sweep's part for an install record left by an install that ended (recordLeaf, opened as
    // fd): what that install displaced goes back in place only while the names hold what it
    // recorded, and the version it finds at the name goes over the backup. Staging names the record
    // still speaks for go into *keep.
    void putBackRecorded(const std::string& recordLeaf, int fd, std::vector<std::string>* keep);
    // The same for the record of a tree's entry whose name an install emptied for a step (its
    // fields f): the version that left the name takes it back while it is free.
    void putBackEntryRecorded(const std::string& recordLeaf, const std::vector<std::string>& f);
    void recordControlPoint();
    // Reply of FT_GET_FILE's failure: int64 -1, code, text.
    void sendFileFailed(int code, const char* text);
    void writeFileReply(int code, const char* text);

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
    long long _startSec;  // when the stream began: a folder it makes is born no earlier
    int _destFd;   // the current transaction's destination directory
    int _recvFd;   // the receive directory once it exists
    bool _staged;  // the transaction goes to a staging path
    std::string _stagingName;  // empty until the staging entry exists
    std::string _stagingBase;  // ".<source>.<seconds>", the first staging name tried
    FtInstallEntry* _curEntry = nullptr;  // the current transaction's install entry, when staged
    std::vector<std::pair<unsigned long long, unsigned long long>> _cleanedDests;  // device, inode
    int _installLockFd = -1;                   // the install lock file, or -1
    bool _installLockMissingLogged = false;    // its absence was logged
    std::vector<long long> _installLocksHeld;  // bytes of it this process holds
    // While an install holds the install lock, output() and setError() keep what they are given
    // here; installEntry passes it on once the lock is let go.
    bool _holdOutput = false;
    std::string _heldOutput;
    bool _heldErrorSet = false;
    int _heldErrorCode = 0;
    std::string _heldErrorText;
    // Header of the entry being received.
    int _curMode;
    long long _curMtime;
    char* _curAcl;
    // One inflater and output buffer for every file of the session, reset per file: setting them
    // up per file costs more than inflating a small file.
    struct z_stream_s* _inflater = nullptr;
    std::vector<unsigned char> _inflateOut;
};

// A short time stamp: the seconds and the milliseconds (modulo 65535) of now, "%08x%04x". Heap text.
char* makeMiniGuid();

// The file path named by the directory-name text of a get or put: the "name" attributes of the
// components after the first, each behind a '/' (a component named "/" adds nothing). 0, the
// name's parse error, or 23 for a component whose name is missing, empty, ".", ".." or holds '/',
// or a path that does not fit in outLen.
int s_convertPath(const char* text, char* out, size_t outLen);

// The body of a file-transfer child: makes the server stream over the accepted socket fd and the
// FtServ on it, then sleeps while the server's threads work; the server ends the process. cert and
// key are the daemon's agent pair. A handshake that fails or outlasts config.handshakeMs ends the
// process at once, and so does config.proofMs passing before the peer proved who it is.
void ftServeStream(int fd, const char* peerAddress, X509* cert, EVP_PKEY* key, const FtServConfig& config)
    __attribute__((noreturn));

#endif
