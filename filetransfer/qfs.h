// The file-system interface every transfer goes through: the native file system of the host (with a
// per-user chroot prefix) or one that an endpoint module registers.
#ifndef QIB_FILETRANSFER_QFS_H
#define QIB_FILETRANSFER_QFS_H

#include <stddef.h>
#include <sys/stat.h>

#include <string>

#include "runtime/message.h"
#include "runtime/sem.h"
#include "runtime/translatable.h"

class Acl;
class QfsDirectory;
class QfsFile;

// The top of a walk, held from the job's start to its end (Qfs::holdTop).
struct QfsTop {
    QfsTop() {}
    ~QfsTop() { release(); }
    QfsTop(const QfsTop&) = delete;
    QfsTop& operator=(const QfsTop&) = delete;
    void release();

    std::string path;     // as the job names it, the prefix applied
    int fd = -1;          // the top itself (a folder or a regular file), where descriptors exist
    int parentFd = -1;    // the folder holding it (O_PATH)
    std::string leaf;     // its name there ("." when none can be told)
    struct stat st = {};  // the top as held
    std::string refusal;  // why it was not held
};

// Where a link of a walk leads (Qfs::resolveLinkBeneath).
struct QfsLinkEnd {
    bool underTop = false;   // the held top is the end or a folder above it
    bool underJail = false;  // likewise the chroot prefix's folder (none set: true)
    dev_t dev = 0;           // the end's device
};

// Results are 0 for success and -1 for failure unless said otherwise; a failure leaves its error in
// the object (getLastError, getQibraneError, getErrorString) until the next failure. A trailing
// `adjust` asks for the chroot prefix to be applied when one is set. One error slot serves every
// thread: concurrent failures on one object overwrite each other's error.
class Qfs : public Translatable {
public:
    Qfs() : _count(0) {}
    ~Qfs() override {}

    // out receives p with a leading "${HOME}/" replaced by the effective user's home directory,
    // cut to len - 1 characters. -1 when the user has no password entry.
    virtual int expandSpecialDirectory(const char* p, char* out, size_t len) = 0;
    virtual int lstat(const char* p, struct stat* st, bool adjust) = 0;
    virtual int stat(const char* p, struct stat* st, bool adjust) = 0;
    // *out is a new directory the caller deletes (Qfs::dispose or delete).
    virtual int opendir(const char* p, QfsDirectory** out, bool adjust) = 0;
    // out receives at most len - 1 bytes of the link target, terminated.
    virtual int readLink(const char* p, char* out, size_t len, bool adjust) = 0;
    // Resolves link against base (or base itself when link is NULL), following every link on the
    // way; the result names a path inside the prefix. Error 62 after 30 link walks.
    virtual int realPath(char* out, size_t len, const char* base, const char* link, bool adjust) = 0;
    // 1 on the same device, 0 on different devices, -1 when a status fails.
    virtual int isSameFileSystem(const char* p1, const char* p2, bool adjust) = 0;
    // POSIX flags and mode. *out is a new file the caller deletes (Qfs::dispose or delete).
    virtual int open(const char* p, QfsFile** out, int flags, int mode, bool adjust) = 0;
    // Keeps a copy of prefix; NULL or "" removes it. Set before the file system is shared.
    virtual void chroot(const char* prefix) = 0;
    virtual const char* getChroot() = 0;
    virtual int getLastError() = 0;
    // The directory error code of the last failure.
    virtual int getQibraneError() = 0;
    // The system text of the last failure (kept by the object), NULL before the first.
    virtual const char* getErrorString() = 0;
    // A new Acl from owner, group and mode (the caller owns it); st may be NULL. NULL on failure.
    virtual Acl* getAcl(const char* p, const struct stat* st, bool adjust) = 0;
    // Removes a file, a link or a whole tree; stops at the first entry it cannot remove.
    virtual int removePath(const char* p, bool adjust) = 0;
    virtual bool supportsLinks() = 0;
    virtual bool supportsOwnership() = 0;
    virtual bool thirdCapability() = 0;
    virtual bool supportsMd5() { return true; }
    // With existsIsOk an existing entry (EEXIST) counts as success.
    virtual int mkdir(const char* p, int mode, bool adjust, bool existsIsOk) = 0;
    // Makes the directory and every missing parent.
    virtual int mkdirPath(const char* p, int mode, bool adjust) = 0;
    virtual int unlink(const char* p, bool adjust) = 0;
    virtual int symlink(const char* target, const char* p, bool adjust) = 0;
    virtual int rename(const char* from, const char* to, bool adjust) = 0;
    virtual int chown(const char* p, int uid, int gid, bool adjust) = 0;
    virtual int chmod(const char* p, int mode, bool adjust) = 0;
    virtual int access(const char* p, int mode, bool adjust) = 0;
    // Sets the modification time to ms milliseconds since the epoch and keeps the access time.
    virtual int setTLM(const char* p, long long ms, bool adjust) = 0;
    // The path to use for p: p itself without a prefix or when p is relative, else out holding the
    // prefixed path. NULL (errno EACCES or ENAMETOOLONG) when p climbs above the prefix with ".." or
    // does not fit in len - 1 characters.
    virtual const char* adjustForChroot(char* out, size_t len, const char* p) = 0;

    // The walk over a source tree that others may change meanwhile. The top is held once, when the
    // job starts (holdTop); every entry below it (relative, NULL: the top itself) is resolved
    // beneath what was held without following any link, so an entry swapped for a link after it
    // was examined is never read through, and the top swapped meanwhile is never read at all. The
    // defaults refuse (ENOTSUP, the top's refusal saying why): a file system of paths only can keep
    // none of that.
    // Takes the top of a walk at path (the prefix already applied): its status in top->st. -1 with
    // the error recorded, and top->refusal saying why when a link on the way is not followed.
    virtual int holdTop(const char* path, QfsTop* top);
    // Status of the entry itself (a link is not followed), or of the top when relative is NULL.
    virtual int lstatBeneath(const QfsTop& top, const char* relative, struct stat* st);
    // The target of a link of the walk, as readLink gives it.
    virtual int readLinkBeneath(const QfsTop& top, const char* relative, char* out, size_t len);
    // Opens a directory of the walk; refused (ESTALE) unless it is a directory and, with walked,
    // the one walked (same device and inode).
    virtual int opendirBeneath(const QfsTop& top, const char* relative, const struct stat* walked,
                               QfsDirectory** out);
    // Opens a file of the walk read-only; refused unless it is a regular file and, with walked, the
    // one walked (EINVAL when the walk found no regular file, ESTALE when it is another one now). *st
    // receives the status of what was opened: its size and mode are the ones to send.
    virtual int openBeneath(const QfsTop& top, const char* relative, const struct stat* walked, QfsFile** out,
                            struct stat* st);
    // Where the link relative of the walk, whose text is target, leads: resolved from the link's own
    // folder reached beneath the held top, ".." taken against the folder reached, each link on the
    // way read in its folder (an absolute one starting again at "/"), nothing followed by path.
    // ELOOP after 30 links.
    virtual int resolveLinkBeneath(const QfsTop& top, const char* relative, const char* target,
                                   QfsLinkEnd* end);
    // Removes one entry of the walk (a file, a link or an empty directory), never through a link;
    // refused (ESTALE) unless it is still what expected describes: the same type, device and inode,
    // and for a regular file the same size and modification time. A directory that still holds
    // entries fails with ENOTEMPTY. Refused (EPERM) where the folder holding it, or one on its way,
    // lets other users rename entries: it may be anything of this user's they moved there.
    virtual int removeBeneath(const QfsTop& top, const char* relative, const struct stat* expected);

    // Takes one more reference.
    void addLock();
    // The same for a caller that already holds qfsLock (which is not recursive).
    void addLockHeld() { _count++; }
    // Drops one reference under qfsLock; the last one deletes fs.
    static void dispose(Qfs* fs);
    // Deletes file (NULL allowed), which closes it when still open.
    static void dispose(QfsFile* file);

private:
    int _count;
};

// An open file. It is also the byte channel FileMessage reads and writes through. One thread at a
// time.
class QfsFile : public Translatable, public ByteChannel {
public:
    ~QfsFile() override {}
    // One read: bytes read (0 at the end), -1 on failure.
    int read(char* buf, int len) override = 0;
    // Writes all len bytes: len (0 for len < 1), -1 on failure.
    int write(const char* data, int len) override = 0;
    // 0, also for a file already closed; -1 when closing fails.
    virtual int close() = 0;
    // MD5 of the next length bytes (fewer at the end of the file) as 32 lowercase hex digits and a
    // terminator in out (33 bytes).
    virtual int md5sum(int length, char* out) = 0;
    // Absolute position; 0.
    virtual int seek(long long offset) = 0;
    virtual int getFd() = 0;
};

// An open directory; entries come in the system's order, "." and ".." included.
class QfsDirectory : public Translatable {
public:
    ~QfsDirectory() override {}
    // The next entry's name (kept by the directory until the next call), NULL at the end or on error.
    virtual const char* readNext() = 0;
};

// True when now (a fresh status) still describes the entry then did: the same type, device and
// inode, and for a regular file the same size and modification time.
bool qfsUnchangedSince(const struct stat& now, const struct stat& then);

// Guards Qfs::dispose; the daemon's list of endpoint file systems shares it.
extern CriticalBlock qfsLock;

// The process's native file system, made on first use, with one more reference for the caller.
Qfs* getNativeFileSystem();

#endif
