// The native file system of the host behind the Qfs interface.
#ifndef QIB_FILETRANSFER_UNIXQFS_H
#define QIB_FILETRANSFER_UNIXQFS_H

#include <dirent.h>

#include <string>

#include "filetransfer/qfs.h"

// Every path with adjust set goes through the OS layer's jail (s_jail_path), so ".." cannot climb
// above the prefix. Symbolic links are not resolved by the prefixing.
class UnixQfs : public Qfs {
public:
    UnixQfs();
    ~UnixQfs() override;

    int expandSpecialDirectory(const char* p, char* out, size_t len) override;
    int lstat(const char* p, struct stat* st, bool adjust) override;
    int stat(const char* p, struct stat* st, bool adjust) override;
    int opendir(const char* p, QfsDirectory** out, bool adjust) override;
    int readLink(const char* p, char* out, size_t len, bool adjust) override;
    int realPath(char* out, size_t len, const char* base, const char* link, bool adjust) override;
    int isSameFileSystem(const char* p1, const char* p2, bool adjust) override;
    int open(const char* p, QfsFile** out, int flags, int mode, bool adjust) override;
    void chroot(const char* prefix) override;
    const char* getChroot() override { return chrootPrefix; }
    int getLastError() override { return lastErrno; }
    int getQibraneError() override { return lastCode; }
    const char* getErrorString() override { return errorText; }
    Acl* getAcl(const char* p, const struct stat* st, bool adjust) override;
    int removePath(const char* p, bool adjust) override;
    bool supportsLinks() override { return true; }
    bool supportsOwnership() override { return true; }
    bool thirdCapability() override { return true; }
    int mkdir(const char* p, int mode, bool adjust, bool existsIsOk) override;
    int mkdirPath(const char* p, int mode, bool adjust) override;
    int unlink(const char* p, bool adjust) override;
    int symlink(const char* target, const char* p, bool adjust) override;
    int rename(const char* from, const char* to, bool adjust) override;
    int chown(const char* p, int uid, int gid, bool adjust) override;
    int chmod(const char* p, int mode, bool adjust) override;
    int access(const char* p, int mode, bool adjust) override;
    int setTLM(const char* p, long long ms, bool adjust) override;
    const char* adjustForChroot(char* out, size_t len, const char* p) override;
    int holdTop(const char* path, QfsTop* top) override;
    int lstatBeneath(const QfsTop& top, const char* relative, struct stat* st) override;
    int readLinkBeneath(const QfsTop& top, const char* relative, char* out, size_t len) override;
    int opendirBeneath(const QfsTop& top, const char* relative, const struct stat* walked,
                       QfsDirectory** out) override;
    int openBeneath(const QfsTop& top, const char* relative, const struct stat* walked, QfsFile** out,
                    struct stat* st) override;
    int removeBeneath(const QfsTop& top, const char* relative, const struct stat* expected) override;
    int resolveLinkBeneath(const QfsTop& top, const char* relative, const char* target,
                           QfsLinkEnd* end) override;

    // Records err (errno value) as the last failure; always -1 so callers can return it.
    int recordError(int err);

    int lastErrno;
    int lastCode;
    char* errorText;
    char* chrootPrefix;

private:
    // The path to use, or NULL with the refusal recorded.
    const char* path(char* buf, size_t len, const char* p, bool adjust);
    // The descriptor of the directory holding relative's last component (in *leaf): the walk
    // starts at the held top, every directory below it is opened from its parent's descriptor
    // without following a link. -1 with the error recorded.
    int walkTo(const QfsTop& top, const char* relative, std::string* leaf);
    // Opens the held top itself (relative NULL: a description of its own) or relative's last
    // component beneath it with flags, which carry O_NOFOLLOW. -1 with the error recorded.
    int openWalked(const QfsTop& top, const char* relative, int flags);
};

class UnixFile : public QfsFile {
public:
    UnixFile(int fd, bool writable, bool readable, UnixQfs* owner);
    ~UnixFile() override;

    int read(char* buf, int len) override;
    int write(const char* data, int len) override;
    int close() override;
    int md5sum(int length, char* out) override;
    int seek(long long offset) override;
    int getFd() override { return fd; }
    const char* channelName() const override { return "file"; }

    int fd;
    bool writable;
    bool readable;
    UnixQfs* owner;
};

class UnixDirectory : public QfsDirectory {
public:
    UnixDirectory(DIR* d, UnixQfs* owner);
    ~UnixDirectory() override;
    const char* readNext() override;

private:
    DIR* _dir;
    struct dirent _entry;
    struct dirent* _current;
    UnixQfs* _owner;
};

#endif
