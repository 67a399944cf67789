// The file-transfer server's handlers other than receiving: the destination path, the index,
// version information, installing staged transactions, the clean-up, and single-file get and put.
// Paths a client names resolve beneath the stream's root (the chroot prefix or "/"): ".." stops at
// the root and links are followed inside it, never out of it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "directory/dirname.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftproto.h"
#include "filetransfer/ftserv.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/qibrane_os.h"

#define FTLOG(level, ...) log(_debug_ft, level, 0, logId, __VA_ARGS__)

using namespace ftat;

namespace {

const size_t kMaxPath = 4095;
const int kGetChunk = 32768;
const int kTailWaitMs = 900;
const int kNoDataPauseMs = 1000;
// How long an install waits for another child's install into the same directory.
const int kInstallLockMs = 60000;
// Deeper trees than this are not indexed further: each level holds a descriptor.
const int kMaxIndexDepth = 256;

// Directory error codes of the single-file services.
enum { kProtocolError = 14, kNotFound = 15, kPermissionDenied = 23, kIoError = 28, kAlreadyExists = 33 };

std::string sysText(int e) {
    char t[256];
    return s_strerror(e, t, sizeof t);
}

long long mtimeMs(const struct stat& st) {
    return (long long)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool validVersionText(const char* s) {
    if (!s) return false;
    size_t n = strlen(s);
    if (n < 1 || n > 79) return false;
    for (const char* p = s; *p; p++)
        if (*p == ',' || (unsigned char)*p < 0x20 || *p == 0x7f) return false;
    return true;
}

void pauseMs(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

int scaled(int ms) {
    double v = ms * _ftTimeFactor;
    return v < 1 ? 1 : (int)v;
}

}  // namespace

// ---------------------------------------------------------------- names and paths

char* makeMiniGuid() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char out[32];
    snprintf(out, sizeof out, "%08x%04x", (unsigned int)tv.tv_sec,
             (unsigned int)((tv.tv_usec / 1000) % 65535));
    return strdup(out);
}

int s_convertPath(const char* text, char* out, size_t outLen) {
    if (!out || outLen == 0) return kPermissionDenied;
    out[0] = 0;
    int err = 0;
    DirName* n = DirName::createFromString(text ? text : "", &err);
    if (!n) return err != 0 ? err : kProtocolError;
    std::string path;
    int rc = 0;
    for (DirName::NameList* l = n->head ? n->head->next : nullptr; l; l = l->next) {
        const char* name = l->entry ? l->entry->getStringAttributeValue("name") : nullptr;
        if (name && strcmp(name, "/") == 0) continue;
        // Each component is one name: anything that could climb or split it is refused.
        if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/')) {
            rc = kPermissionDenied;
            break;
        }
        path += "/";
        path += name;
    }
    delete n;
    if (rc == 0 && path.size() >= outLen) rc = kPermissionDenied;
    if (rc != 0) return rc;
    memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

char* FtServ::expand(char* path) {
    char out[8192];
    bool ok = fileSystem && path && fileSystem->expandSpecialDirectory(path, out, sizeof out) == 0 &&
              strlen(out) <= kMaxPath;
    free(path);
    if (!ok) {
        log(_debug_ft, ERROR, 0, logId, "Unable to expand special directory dest dir");
        return nullptr;
    }
    return strdup(out);
}

int FtServ::openInRoot(const char* path, int flags) {
    if (_rootFd < 0) {
        errno = EACCES;
        return -1;
    }
    if (!path || strlen(path) > kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    _refusal.clear();
    // A path without links resolves in one step; one with links is walked name by name.
    int fd = openat2fd(_rootFd, *path ? path : ".", flags, RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS);
    if (fd >= 0 || errno != ELOOP) return fd;
    return walkInRoot(path, flags);
}

namespace {

std::string printable(const char* s);

}  // namespace

int FtServ::walkInRoot(const char* path, int flags) {
    for (int tries = 0;; tries++) {
        std::string leaf, why;
        int dir = ftat::walkToParent(_rootFd, path, !(flags & O_NOFOLLOW), &leaf, &why);
        if (dir < 0) {
            if (!why.empty()) {
                int e = errno;
                _refusal = why;
                log(_debug_ft, WARNING, 0, logId, "Not following a link on the way to %s: %s",
                    printable(path).c_str(), why.c_str());
                errno = e;
            }
            return -1;
        }
        int fd = openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dir);
        // Made a link since it was looked at: the path is walked again.
        if (fd < 0 && e == ELOOP && !(flags & O_NOFOLLOW) && tries < 40) continue;
        errno = e;
        return fd;
    }
}

void FtServ::destinationFailed(const char* path) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
        setError(0, "Destination directory does not exist");
    } else if (!_refusal.empty()) {
        setError(e, "Permission denied for destination directory %s: %s", printable(path).c_str(),
                 _refusal.c_str());
    } else {
        setError(e, "Unable to open destination directory %s", printable(path).c_str());
    }
    errno = e;
}

void FtServ::takenError(int e, const std::string& target, const std::string& from, const std::string& to) {
    if (e == EAGAIN)
        setError(e, "Unable to install %s: another user kept taking the name as the install emptied it; "
                    "the version before stays", printable(target.c_str()).c_str());
    else
        setError(e, "Unable to rename %s to %s", from.c_str(), to.c_str());
}

int FtServ::openParentInRoot(const char* path, std::string* leaf) {
    std::string p = path ? path : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    if (leaf->empty() || *leaf == "." || *leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    return openInRoot(dir.c_str(), O_PATH | O_DIRECTORY);
}

int FtServ::renamableAbove(int fd, std::string* which) { return renamableUpTo(fd, _rootFd, which); }

bool FtServ::renamableHere(int dirFd) { return othersRenameEntries(dirFd, _rootFd); }

std::string FtServ::targetOf(const std::string& path) {
    const char* prefix = fileSystem ? fileSystem->getChroot() : nullptr;
    std::string t = std::string(prefix ? prefix : "") + "/" + path, out;
    for (char c : t)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

int FtServ::removeInRoot(const char* path, std::string* renamable) {
    std::string leaf;
    int dirFd = openParentInRoot(path, &leaf);
    if (dirFd < 0) return -1;
    struct stat st, dst;
    int rc = -1;
    if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rc = -1;
    } else if (renamableAbove(dirFd, renamable) != 0) {
        // Another user may have moved any folder of this user's, or one he may not empty, to where
        // the path leads: nothing is removed by it.
        rc = kLeftRenamable;
    } else if (!S_ISDIR(st.st_mode) && renamableHere(dirFd)) {
        // Any file of this user's another one moved to the name: only this destination's recorded
        // install of it goes, once moved to a name of this process and found there.
        rc = kLeftInPlace;
        if (isRecordedInstall(dirFd, leaf, st, targetOf(path)) && removeEntry(dirFd, leaf, st) == 0) rc = 0;
    } else if (!S_ISDIR(st.st_mode)) {
        rc = unlinkat(dirFd, leaf.c_str(), 0);
    } else if (fstat(dirFd, &dst) == 0) {
        // A directory where another user may rename this user's entries may be any of them, put
        // there by one who could not empty it himself; elsewhere it goes only as far as no other
        // user may have moved anything into it.
        rc = othersMayMakeEntries(dst) ? 1 : removeMade(dirFd, leaf.c_str(), st);
        if (rc == 1) rc = kLeftInPlace;
    }
    int e = errno;
    close(dirFd);
    errno = e;
    return rc;
}

// ---------------------------------------------------------------- destination path

int FtServ::doCreateDest() {
    char* p = nullptr;
    if (_in->readString(p) != 0 || !p) {
        free(p);
        setError(0, "Unexpected stream state while creating dest dir");
        return -1;
    }
    char* e = expand(p);
    if (!e) {
        setError(0, "Unable to expand special directory");
        return -1;
    }
    lock.lock();
    free(destDir);
    destDir = e;
    lock.unlock();
    const char* prefix = fileSystem->getChroot();
    FTLOG(DEBUG, "Dest after chroot: '%s%s'", prefix ? prefix : "", e);
    std::string path = e;
    int rc = 0;
    for (size_t n = 1; n + 2 <= path.size() && rc == 0; n++)
        if (path[n] == '/') rc = doCreateComponent(path.substr(0, n).c_str());
    if (rc == 0) rc = doCreateComponent(path.c_str());
    lock.lock();
    free(destDir);
    destDir = nullptr;
    lock.unlock();
    return rc;
}

int FtServ::doCreateComponent(const char* path) {
    FTLOG(DEBUG, "Creating component '%s'", path);
    int fd = openInRoot(path, O_PATH);
    int e = errno;
    if (fd >= 0) {
        struct stat st;
        int r = fstat(fd, &st);
        close(fd);
        if (r == 0 && S_ISDIR(st.st_mode)) return 0;
        log(_debug_ft, ERROR, 0, logId, "Component of dest path is not a directory");
        setError(0, "Component of dest path (%s) is not a directory", path);
        return -1;
    }
    if (e == ENOENT) {
        std::string leaf;
        int dirFd = openParentInRoot(path, &leaf);
        if (dirFd >= 0 && mkdirat(dirFd, leaf.c_str(), 0755) == 0) {
            close(dirFd);
            return 0;
        }
        e = errno;
        if (dirFd >= 0) close(dirFd);
        if (e == EEXIST) {
            // Something appeared meanwhile, or a dangling link stands there.
            log(_debug_ft, ERROR, 0, logId, "Component of dest path is not a directory");
            setError(0, "Component of dest path (%s) is not a directory", path);
            return -1;
        }
        log(_debug_ft, ERROR, e, logId, "Unable to create component of dest path, %s", sysText(e).c_str());
        setError(e, "Unable to create component of dest path, %s", sysText(e).c_str());
        return -1;
    }
    if (e == EACCES) {
        log(_debug_ft, ERROR, e, logId, "Permission denied while examining component of dest path");
        setError(e, "Permission denied while examining component of dest path (%s)%s%s", path,
                 _refusal.empty() ? "" : ": ", _refusal.c_str());
        return -1;
    }
    if (e == ENOTDIR) {
        setError(0, "Component of dest path (%s) is not a directory", path);
        return -1;
    }
    setError(e, "Unable to examine component of dest path (%s)", path);
    return -1;
}

// ---------------------------------------------------------------- index

void FtServ::sendIndexPart(int dirFd, const std::string& prefix, int depth) {
    int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        // The destination's own record of an install is no entry of the transfer's.
        if (S_ISREG(st.st_mode) && isInstalledRecord(dirfd(d), n)) continue;
        std::string rel = prefix.empty() ? n : prefix + "/" + n;
        int kind = S_ISLNK(st.st_mode) ? FT_KIND_LINK : S_ISDIR(st.st_mode) ? FT_KIND_DIR : FT_KIND_FILE;
        _out->writeInt32(kind);
        _out->writeString(rel.c_str());
        _out->writeInt64(mtimeMs(st));
        _out->writeInt64((long long)st.st_size);
        if (kind == FT_KIND_LINK && fileSystem->supportsLinks()) {
            char target[4096];
            ssize_t t = readlinkat(dirfd(d), n.c_str(), target, sizeof target - 1);
            target[t > 0 ? t : 0] = 0;
            _out->writeString(target);
        }
        if (kind == FT_KIND_FILE && indexMd5) {
            // Only regular files are read: a FIFO or a device would block or never end.
            char md5[33] = "";
            if (S_ISREG(st.st_mode)) {
                int f = openat(dirfd(d), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                struct stat fst;
                if (f >= 0 && fstat(f, &fst) == 0 && S_ISREG(fst.st_mode)) {
                    if (!md5At(f, 0, (long long)fst.st_size, md5)) md5[0] = 0;
                }
                if (f >= 0) close(f);
            }
            _out->writeString(md5);
        }
        if (kind == FT_KIND_DIR && depth < kMaxIndexDepth) {
            int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                sendIndexPart(sub, rel, depth + 1);
                close(sub);
            }
        }
    }
    closedir(d);
}

void FtServ::sendIndex() {
    FTLOG(DEBUG, "FtServ: send FT_INDEX_MARK");
    lock.lock();
    char* path = indexPath;
    indexPath = nullptr;
    installInPlace = true;
    bool md5 = indexMd5;
    lock.unlock();
    _out->writeInt32(md5 ? FT_INDEX_MARK_MD5 : FT_INDEX_MARK);
    int fd = openInRoot(path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sendIndexPart(fd, "", 0);
        close(fd);
    }
    free(path);
    FTLOG(DEBUG, "FtServ: send FT_INDEX_END");
    _out->writeInt32(FT_INDEX_END);
    _out->flush();
}

// ---------------------------------------------------------------- version information

int FtServ::doVersionInfo() {
    char* name = nullptr;
    char* key = nullptr;
    int n1 = 0, n2 = 0;
    lock.lock();
    bool ok = _in->readString(name) == 0 && _in->readString(key) == 0 && _in->readInt32(n1) == 0 &&
              _in->readInt32(n2) == 0;
    free(versionName);
    versionName = nullptr;
    lock.unlock();
    if (!ok) {
        free(name);
        free(key);
        log(_debug_ft, ERROR, 0, logId, "Unexpected stream state while reading version information");
        setError(0, "Unexpected stream state while reading version information");
        return -1;
    }
    // The store keeps them in comma-separated lines of bounded fields.
    if (!validVersionText(name) || !validVersionText(key)) {
        free(name);
        free(key);
        setError(0, "Invalid version information");
        return -1;
    }
    lock.lock();
    versionName = name;
    free(versionKey);
    versionKey = key;
    versionNumber1 = n1;
    versionNumber2 = n2;
    free(versionStamp);
    versionStamp = makeMiniGuid();
    lock.unlock();
    FTLOG(DEBUG, "FtServ: version information %s/%s, stamp %s", name, key, versionStamp);
    return 0;
}

// ---------------------------------------------------------------- install

void (*_ftInstallStepHook)() = nullptr;
void (*_ftInstallReleasedHook)() = nullptr;

namespace {

void stepDone() {
    if (_ftInstallStepHook) _ftInstallStepHook();
}

bool statAt(int dirFd, const char* leaf, struct stat* st) {
    return fstatat(dirFd, leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameEntry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether leaf of dirFd still holds the entry st.
bool holds(int dirFd, const char* leaf, const struct stat& st) {
    struct stat now;
    return statAt(dirFd, leaf, &now) && sameEntry(now, st);
}

// Renames from to the name to only while that is free (renameNoReplace): where renames take no
// flags a file or link stands under both names for a moment. stepped: a step of an install, which
// tells that moment as a step of its own. -1 with errno (EEXIST for a taken name).
int renameFree(int fromDir, const char* from, int toDir, const char* to, bool stepped = false) {
    return renameNoReplace(fromDir, from, toDir, to, stepped ? std::function<void()>(stepDone) : nullptr);
}

// Moves leaf aside under a name of this process (base, mark, the process id and a number), taken
// only while free. The name, or "" with errno.
std::string moveAside(int dirFd, const std::string& leaf, const std::string& base, const char* mark = ".del.",
                      bool stepped = false) {
    for (int i = 0; i < 1000; i++) {
        std::string n = ownName(base, mark);
        if (renameFree(dirFd, leaf.c_str(), dirFd, n.c_str(), stepped) == 0) return n;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

// Whether the process pid (named in one of the names above) may still run: a name of another live
// process is that process's to finish with.
bool otherProcessLives(long pid) {
    if (pid <= 0 || pid == (long)getpid() || pid > INT_MAX) return false;
    // Asked of the process itself, no file read by name: its process descriptor reads as ready once
    // it ended, reaped or not (one not reaped yet does nothing more).
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd < 0 && errno == ESRCH) return false;
    // A system without process descriptors (too old, or a filter refuses the call): only a process
    // that is gone counts as ended, so one not reaped yet keeps its names a while longer.
    if (fd < 0) return !(kill((pid_t)pid, 0) != 0 && errno == ESRCH);
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    close(fd);
    return !(ready == 1 && (p.revents & POLLIN) != 0);
}

// Removes leaf of dirFd only while it is the entry st, as removeMade does; what stays of it is moved
// aside under a name of this process beside base, *kept. -1 with errno (ESTALE when the name holds
// another entry).
int removeRecorded(int dirFd, const char* leaf, const struct stat& st, bool closed, const MadeList* only,
                   const MadeList* folders, const std::string& base, std::string* kept,
                   const Born* listedBy = nullptr) {
    kept->clear();
    int r = removeMade(dirFd, leaf, st, closed, only, folders, listedBy);
    if (r <= 0) return r;
    *kept = keepAside(dirFd, leaf, base, st);
    return kept->empty() ? -1 : 0;
}

// The record an install leaves in a folder where other users may rename this user's entries: the
// backup name, ".id". There any name may hold any entry of this user's, renamed to it by one who
// could not remove it himself. The record says which backup the install left (device, inode, birth
// time), which folders in it (or the backup itself) an install of this user's made, and what this
// install put in place, so that the next install knows which of what it displaces it made. It also
// names itself (device, inode, birth time), written once it existed: a file of this user's that
// another user filled, or that got its bytes before it was made, is taken for no record.
const char kBackupMagic[] = "qibrane backup record 3";
const size_t kMaxBackupRecord = 1 << 20;

std::string backupRecordLeaf(const std::string& backupLeaf) { return backupLeaf + ".id"; }

struct BackupRecord {
    std::string identity;  // "" when the install left no backup
    MadeList inBackup;
    MadeList installed;
    Born written;  // the record's own birth: what it lists was made no later
};

// Device, inode and birth time of leaf of dirFd (of dirFd itself for an empty leaf) as text (no
// birth time: 0 0), while it is st. "" else.
std::string identityOf(int dirFd, const std::string& leaf, const struct stat& st) {
    struct statx sx;
    int flags = leaf.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (statx(dirFd, leaf.c_str(), flags, STATX_INO | STATX_BTIME, &sx) != 0) return "";
    unsigned long long dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (dev != (unsigned long long)st.st_dev || sx.stx_ino != (unsigned long long)st.st_ino) return "";
    char t[160];
    bool birth = (sx.stx_mask & STATX_BTIME) != 0;
    snprintf(t, sizeof t, "%llu %llu %lld %u", dev, (unsigned long long)sx.stx_ino,
             birth ? (long long)sx.stx_btime.tv_sec : 0LL, birth ? sx.stx_btime.tv_nsec : 0u);
    return t;
}

std::string listText(const MadeList& l) {
    std::string t;
    for (const auto& m : l) t += std::to_string(m.first) + ":" + std::to_string(m.second) + " ";
    return t;
}

MadeList listOf(const std::string& t) {
    MadeList l;
    const char* p = t.c_str();
    unsigned long long d = 0, i = 0;
    int used = 0;
    while (sscanf(p, "%llu:%llu %n", &d, &i, &used) == 2 && used > 0) {
        l.emplace_back(d, i);
        p += used;
    }
    return l;
}

// The record of backupLeaf, opened: this user's regular file with one link, that no other user may
// write, and no more than a record holds. -1 otherwise.
int openBackupRecord(int dirFd, const std::string& backupLeaf, struct stat* st) {
    std::string leaf = backupRecordLeaf(backupLeaf);
    int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != geteuid() || st->st_nlink != 1 ||
        (st->st_mode & 077) != 0 || st->st_size > (off_t)kMaxBackupRecord) {
        close(fd);
        return -1;
    }
    return fd;
}

// The record's fields, NUL-ended each; false when it is not so made.
bool recordFields(const std::string& body, std::vector<std::string>* f) {
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\0', at);
        if (end == std::string::npos) return false;
        f->push_back(body.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

// The record's content from its fields, self the record's own identity (its birth: what it lists
// was made no later).
void takeRecord(const std::vector<std::string>& f, const std::string& self, BackupRecord* r) {
    long long sec = 0;
    unsigned nsec = 0;
    if (sscanf(self.c_str(), "%*s %*s %lld %u", &sec, &nsec) == 2 && (sec != 0 || nsec != 0)) {
        r->written.sec = sec;
        r->written.nsec = nsec;
    }
    r->identity = f[3];
    r->inBackup = listOf(f[4]);
    r->installed = listOf(f[5]);
    std::sort(r->inBackup.begin(), r->inBackup.end());
    std::sort(r->installed.begin(), r->installed.end());
}

// The mark a backup folder bears of its record: the record's body and the target it backs up.
const char kBackupMark[] = "user.qibrane.backup";

// The record of backupLeaf as its backup folder's mark tells it, for target: read only from a
// folder of this user's that no other user may write (so none but this user set the mark) and
// that is the backup the mark names. Another user who removes the record file cannot take it away.
bool readBackupMark(int dirFd, const std::string& backupLeaf, const std::string& target, BackupRecord* r) {
    *r = BackupRecord();
    int fd = openat(dirFd, backupLeaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    std::string body(kMaxBackupRecord + 1, '\0');
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0 && noAccessList(fd))
        n = fgetxattr(fd, kBackupMark, &body[0], body.size());
    close(fd);
    body.resize(n > 0 ? (size_t)n : 0);
    std::vector<std::string> f;
    if (!recordFields(body, &f) || f.size() != 7 || f[0] != kBackupMagic || f[1] != backupLeaf ||
        f[6] != target || f[3].empty() || identityOf(dirFd, backupLeaf, st) != f[3])
        return false;
    takeRecord(f, f[2], r);
    return true;
}

bool readBackupRecord(int dirFd, const std::string& backupLeaf, BackupRecord* r) {
    *r = BackupRecord();
    struct stat rst;
    int fd = openBackupRecord(dirFd, backupLeaf, &rst);
    if (fd < 0) return false;
    std::string body(kMaxBackupRecord + 1, '\0');
    ssize_t n = pread(fd, &body[0], body.size(), 0);
    std::string self = identityOf(fd, "", rst);
    bool marked = !self.empty() && hasRecordMark(fd, self);
    close(fd);
    body.resize(n > 0 ? (size_t)n : 0);
    std::vector<std::string> f;
    if (!marked || !recordFields(body, &f)) return false;
    if (f.size() != 6 || f[0] != kBackupMagic || f[1] != backupLeaf || self.empty() || f[2] != self)
        return false;
    takeRecord(f, self, r);
    return true;
}

// Adds to *out the entries directly in the folder leaf of dirFd (while it is st), only when no other
// user may write it (nobody else can have moved anything into it); with only, those listed there
// and made no later than by.
void listEntriesIn(int dirFd, const char* leaf, const struct stat& st, MadeList* out,
                   const MadeList* only = nullptr, const Born* by = nullptr) {
    int fd = openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    DIR* d = nullptr;
    if (fd >= 0 && fstat(fd, &now) == 0 && sameEntry(now, st) && now.st_uid == geteuid() &&
        (now.st_mode & 022) == 0)
        d = fdopendir(fd);
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    while (struct dirent* de = readdir(d)) {
        struct stat cst;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 ||
            fstatat(dirfd(d), de->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (only && (!listedIn(only, cst) || (by && !bornBy(dirfd(d), de->d_name, *by)))) continue;
        out->emplace_back((unsigned long long)cst.st_dev, (unsigned long long)cst.st_ino);
    }
    closedir(d);
}

// Whether backupLeaf, the entry st, is the backup the record speaks of.
bool isRecordedBackup(const BackupRecord& r, int dirFd, const std::string& backupLeaf,
                      const struct stat& st) {
    return !r.identity.empty() && identityOf(dirFd, backupLeaf, st) == r.identity;
}

// Removes the record of backupLeaf, only while its name holds a record of this user's (a file of
// his that merely has the name stays).
void dropBackupRecord(int dirFd, const std::string& backupLeaf) {
    struct stat rst;
    int fd = openBackupRecord(dirFd, backupLeaf, &rst);
    if (fd < 0) return;
    std::string want = std::string(kBackupMagic) + '\0' + backupLeaf + '\0';
    std::string head(want.size(), '\0');
    ssize_t n = pread(fd, &head[0], head.size(), 0);
    std::string self = identityOf(fd, "", rst);
    bool marked = !self.empty() && hasRecordMark(fd, self);
    close(fd);
    if (!marked || n != (ssize_t)head.size() || head != want) return;
    std::string leaf = backupRecordLeaf(backupLeaf);
    removeEntry(dirFd, leaf, rst);
}

// Writes the record of this install: the backup it left (backup null: none) and the lists. False
// when it could not (the next install then keeps that backup and what it displaces aside rather
// than remove them).
bool writeBackupRecord(int dirFd, const std::string& backupLeaf, const struct stat* backup,
                       const MadeList& inBackup, const MadeList& installed, const std::string& target) {
    dropBackupRecord(dirFd, backupLeaf);
    std::string id = backup ? identityOf(dirFd, backupLeaf, *backup) : "";
    std::string lists = listText(inBackup) + '\0' + listText(installed) + '\0';
    if (lists.size() + id.size() + backupLeaf.size() + 256 > kMaxBackupRecord) {
        errno = EFBIG;
        return false;
    }
    std::string leaf = backupRecordLeaf(backupLeaf);
    int fd = openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat rst;
    bool have = fstat(fd, &rst) == 0;
    std::string self = have ? identityOf(fd, "", rst) : "";
    std::string body = std::string(kBackupMagic) + '\0' + backupLeaf + '\0' + self + '\0' + id + '\0' + lists;
    bool ok = !self.empty() && markRecord(fd, self) && writeAll(fd, (const unsigned char*)body.data(), body.size());
    close(fd);
    if (!ok && have) removeEntry(dirFd, leaf, rst);
    int bfd = ok && backup
                  ? openat(dirFd, backupLeaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                  : -1;
    struct stat bst;
    if (bfd >= 0 && fstat(bfd, &bst) == 0 && sameEntry(bst, *backup)) {
        // The same on the backup folder, where no move of a name takes it away (readBackupMark).
        std::string mark = body + target + '\0';
        fsetxattr(bfd, kBackupMark, mark.data(), mark.size(), 0);
    }
    if (bfd >= 0) close(bfd);
    return ok;
}

// Whether a rename's error says another entry stands at its new name (a folder where a file goes,
// a file or a full folder where a folder goes).
bool nameTaken(int e) { return e == EEXIST || e == EISDIR || e == ENOTDIR || e == ENOTEMPTY; }

// The entry moving, at from, takes the name to, which this install emptied for a step, only while
// that is free (renameFree). In a folder where others may make entries, any of them may have taken
// the name in between: what stands there first, a folder as much as a file or link, is kept aside
// under a name of this process that no clean-up removes (keepAside, only while it is the entry
// looked at). A file or link then takes the name by a plain rename over whatever another user put
// there since; a folder, which a rename puts only over an empty folder, tries again as a free name,
// 10 times at most, as a temporary takes a free name. 0, or -1 with errno (ESTALE: from no longer
// holds moving; EEXIST: the name holds this user's entry; EAGAIN: another user kept taking it).
int takeEmptiedName(int fromDir, const char* from, const struct stat& moving, int toDir, const char* to) {
    bool folder = S_ISDIR(moving.st_mode);
    bool keptOne = false;
    // Told once the name is taken or given up: a line written between two tries widens the moment
    // the name is free.
    std::vector<std::string> keptNames;
    auto tell = [&](int rc) {
        int e = errno;
        for (const std::string& k : keptNames)
            log(_debug_ft, WARNING, 0, 0, "Keeping what another user put at %s while an install had emptied it as %s",
                printable(to).c_str(), printable(k.c_str()).c_str());
        errno = e;
        return rc;
    };
    for (int i = 0; i < 10; i++) {
        if (!holds(fromDir, from, moving)) {
            errno = ESTALE;
            return tell(-1);
        }
        if (!folder && keptOne) {
            // Safe by the rule's own argument: whatever another user can bring to this name he could
            // have removed himself. A rename out of a folder needs the rights an unlink there needs,
            // and a hard link leaves the file its other names; so replacing what he put here
            // destroys nothing he could not. No step that never replaces can take the name from one
            // who makes entries there in a loop: each fills it again between two steps.
            if (renameat(fromDir, from, toDir, to) == 0) {
                stepDone();
                if (holds(toDir, to, moving)) return tell(0);
                errno = ESTALE;
                return tell(-1);
            }
        } else if (renameFree(fromDir, from, toDir, to, true) == 0) {
            return tell(0);
        }
        if (!nameTaken(errno)) return tell(-1);
        // Where no other user makes entries, what took the name is this user's: it stays.
        struct stat dst, now;
        if (fstat(toDir, &dst) != 0 || !othersMayMakeEntries(dst)) {
            errno = EEXIST;
            return tell(-1);
        }
        if (!statAt(toDir, to, &now)) {
            if (errno == ENOENT) continue;
            return tell(-1);
        }
        std::string kept = keepAside(toDir, to, to, now);
        if (kept.empty()) {
            // Another entry there already, or none, taken away as it was moved: looked at again.
            if (errno == ESTALE || errno == ENOENT) continue;
            return tell(-1);
        }
        keptOne = true;
        keptNames.push_back(kept);
        stepDone();
    }
    errno = EAGAIN;
    return tell(-1);
}

// What a failed swap could not do: put the new entry in place, or move the old one aside.
enum SwapFailure { kNone, kInstall, kDisplace };

// What a swap did, to put it back: the entry it put in place and the one it displaced.
struct Swap {
    bool displaced = false;
    struct stat placed;
    struct stat old;
};

// Told of a name an install empties for a step (true) and fills again (false): the folder under
// which the version leaving it keeps another name, that same name, and that version.
typedef std::function<void(bool, int, const char*, const struct stat&)> EmptyingName;

// Where renames take no flags: the file or link at from, found as moving, takes the name to from
// old, which keeps its other name (other in otherDir). Where no other user may change what the name
// holds (only this user may make entries in toDir, or it is sticky and old is this user's or
// root's), a plain rename replaces old in one step. Where one may, he could have moved anything to
// the name since it was looked at, and a plain rename would replace it: old goes from the name only
// while it holds it, and the new entry takes the name only while it is free. The name is empty in
// between, as where a directory is displaced: in a sticky folder anyone could take it then, and
// keep a name he could never have taken from old. 0, or -1 with errno and *oldAtName false when old
// left the name and could not take it again.
// emptying, when given, is called before the name is emptied (true) and once it holds an entry
// again or no longer will (false), when old keeps a name the same as to: a record of the step lets
// a clean-up after a stop between give old its name back.
int replaceLinked(int fromDir, const char* from, const struct stat& moving, int toDir, const char* to,
                  const struct stat& old, int otherDir, const char* other, bool* oldAtName,
                  const EmptyingName& emptying = nullptr) {
    *oldAtName = true;
    struct stat dst;
    if (fstat(toDir, &dst) != 0) return -1;
    bool nameHeld = !othersMayRename(dst) && (old.st_uid == geteuid() || old.st_uid == 0);
    if (!othersMayMakeEntries(dst) || nameHeld) {
        if (renameat(fromDir, from, toDir, to) != 0) return -1;
        stepDone();
        return 0;
    }
    bool told = emptying && strcmp(other, to) == 0;
    auto filled = [&] {
        if (told) emptying(false, otherDir, other, old);
    };
    if (told) emptying(true, otherDir, other, old);
    if (removeEntry(toDir, to, old) != 0) {
        int e = errno;
        filled();
        errno = e;
        return -1;
    }
    *oldAtName = false;
    stepDone();
    if (takeEmptiedName(fromDir, from, moving, toDir, to) == 0) {
        filled();
        stepDone();
        return 0;
    }
    int e = errno;
    // Not in place: old takes the name again by a second link, while it is free.
    if (holds(otherDir, other, old) && linkat(otherDir, other, toDir, to, 0) == 0 && holds(toDir, to, old)) {
        *oldAtName = true;
        filled();
        stepDone();
    } else {
        filled();
    }
    errno = e;
    return -1;
}

// Puts from (in fromDir) at to (in toDir); what stood at to is kept as back (in backDir), which
// must be free. Once to exists it never stops existing (where renames take flags, or where no other
// user may change what it holds: replaceLinked), and what it held is never left under from, where
// a sweep of staging entries could take it: a file or link is linked as the backup before the new
// entry takes its place; a directory is displaced by an exchange with the new entry already
// standing under the backup name. Every step back first checks by inode that the name still holds
// what this swap put there. 0, or -1 with errno and *failure, everything where it was.
// atRecord, when given, is called before a step that leaves the displaced file or link under from
// (an exchange) or the new one under both from and to (where renames take no flags) (true), and
// once the exchange is done, before from is free again, or once from is gone (false): a record of
// the swap must not outlive the staging name it speaks of.
// expect, when given, is the entry the job made under from: anything else there (another user may
// rename entries to a staging name in a folder without the sticky bit) is not put in place (ESTALE).
// emptying: replaceLinked's, for a name emptied for a step where renames take no flags.
int swapIn(int fromDir, const char* from, int toDir, const char* to, int backDir, const char* back, Swap* s,
           SwapFailure* failure, const struct stat* expect,
           const std::function<void(const Swap&, bool)>& atRecord = nullptr,
           const EmptyingName& emptying = nullptr) {
    *s = Swap();
    *failure = kInstall;
    if (!statAt(fromDir, from, &s->placed)) return -1;
    if (expect && !sameEntry(s->placed, *expect)) {
        errno = ESTALE;
        return -1;
    }
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
        stepDone();
        *failure = kNone;
        return 0;
    }
    // A file system that takes no flags says so whether or not to exists.
    bool flags = errno == EEXIST;
    if (!flags && !renameFlagsUnsupported(errno)) return -1;
    // The new entry to a free name. Where renames take no flags a file or link stands under both
    // names for a step: the record tells a clean-up after a stop there which of them goes.
    // emptied: the name is one this swap emptied, which another user may have taken since
    // (takeEmptiedName).
    auto placeFree = [&](bool emptied) {
        bool told = atRecord && !S_ISDIR(s->placed.st_mode);
        if (told) atRecord(*s, true);
        int r = emptied ? takeEmptiedName(fromDir, from, s->placed, toDir, to)
                        : renameFree(fromDir, from, toDir, to, true);
        int e = errno;
        if (told) atRecord(*s, false);
        errno = e;
        return r;
    };
    if (!statAt(toDir, to, &s->old)) {
        if (flags || errno != ENOENT) return -1;
        memset(&s->old, 0, sizeof s->old);
        if (placeFree(false) != 0) return -1;
        stepDone();
        *failure = kNone;
        return 0;
    }
    *failure = kDisplace;
    bool linked = false;
    if (!S_ISDIR(s->old.st_mode)) {
        if (linkat(toDir, to, backDir, back, 0) == 0)
            linked = true;
        else if (errno != EPERM && errno != EMLINK)
            return -1;
        // Otherwise (another user's file where links to it are protected) as a directory.
    }
    if (linked) {
        if (!statAt(backDir, back, &s->old)) return -1;
        stepDone();
        s->displaced = true;
        auto dropBackup = [&] {
            removeEntry(backDir, back, s->old);
            s->displaced = false;
        };
        if (atRecord) atRecord(*s, true);
        if (renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0) {
            stepDone();
            if (atRecord) atRecord(*s, false);
            bool oldOut = holds(fromDir, from, s->old), newIn = holds(toDir, to, s->placed);
            if (!oldOut || !newIn) {
                // Another version stood at to, or another entry at from, by the exchange: both go
                // back, and this swap fails.
                if ((oldOut || newIn) && renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0)
                    stepDone();
                dropBackup();
                *failure = kInstall;
                errno = EBUSY;
                return -1;
            }
            // The displaced version has its backup name; the staging name goes.
            if (removeEntry(fromDir, from, s->old) == 0) stepDone();
            *failure = kNone;
            return 0;
        }
        int e = errno;
        bool oldAtName = true;
        if (!renameFlagsUnsupported(e) ||
            replaceLinked(fromDir, from, s->placed, toDir, to, s->old, backDir, back, &oldAtName, emptying) != 0) {
            if (renameFlagsUnsupported(e)) e = errno;
            // Taken from the name and not back there, the displaced version keeps its backup name.
            if (oldAtName) dropBackup();
            *failure = kInstall;
            errno = e;
            return -1;
        }
        *failure = kNone;
        return 0;
    }
    // A directory: the new entry waits under the backup name and trades places with it, so that
    // what it displaces lands there.
    if (flags) {
        if (renameFree(fromDir, from, backDir, back) != 0) return -1;
        stepDone();
        if (renameat2(backDir, back, toDir, to, RENAME_EXCHANGE) == 0) {
            stepDone();
            s->displaced = true;
            if (!statAt(backDir, back, &s->old)) s->old = s->placed;
            *failure = kNone;
            return 0;
        }
        int e = errno;
        bool back2 = holds(backDir, back, s->placed) && renameFree(backDir, back, fromDir, from) == 0;
        if (back2) stepDone();
        if (!renameFlagsUnsupported(e) || !back2) {
            // Either side may be what could not move; the old entry is the one not of our making.
            *failure = back2 ? kDisplace : kInstall;
            errno = e;
            return -1;
        }
    }
    // Without the exchange a directory takes two steps: the old one to the backup, then the new
    // one in its place. A directory renamed onto a name replaces only an empty directory there.
    if (renameFree(toDir, to, backDir, back, true) != 0) return -1;
    stepDone();
    s->displaced = true;
    if (!statAt(backDir, back, &s->old)) s->old = s->placed;
    if (placeFree(true) != 0) {
        int e = errno;
        // The displaced folder takes its name back as it was emptied, past what another user put there.
        if (holds(backDir, back, s->old) && takeEmptiedName(backDir, back, s->old, toDir, to) == 0)
            stepDone();
        s->displaced = false;
        *failure = kInstall;
        errno = e;
        return -1;
    }
    stepDone();
    *failure = kNone;
    return 0;
}

// Undoes a swap: the displaced entry back at to, the new one back at from; only while to still
// holds what the swap put there and back what it displaced (ESTALE otherwise). emptying: as swapIn's.
int swapOut(int fromDir, const char* from, int toDir, const char* to, int backDir, const char* back,
            const Swap& s, const EmptyingName& emptying = nullptr) {
    if (!holds(toDir, to, s.placed) || (s.displaced && !holds(backDir, back, s.old))) {
        errno = ESTALE;
        return -1;
    }
    if (!s.displaced) {
        if (renameFree(toDir, to, fromDir, from, true) != 0) return -1;
        stepDone();
        return 0;
    }
    if (renameat2(backDir, back, toDir, to, RENAME_EXCHANGE) == 0) {
        stepDone();
        if (renameFree(backDir, back, fromDir, from) != 0) return -1;
        stepDone();
        return 0;
    }
    if (!renameFlagsUnsupported(errno)) return -1;
    if (!S_ISDIR(s.old.st_mode) && !S_ISDIR(s.placed.st_mode)) {
        // The new entry keeps a name while the old one takes its place.
        if (linkat(toDir, to, fromDir, from, 0) != 0) return -1;
        stepDone();
        bool placedAtName = true;
        return replaceLinked(backDir, back, s.old, toDir, to, s.placed, fromDir, from, &placedAtName, emptying);
    }
    if (renameFree(toDir, to, fromDir, from, true) != 0) return -1;
    stepDone();
    if (takeEmptiedName(backDir, back, s.old, toDir, to) != 0) return -1;
    stepDone();
    return 0;
}

// A staging name as the receiving step makes them: ".<source>.<seconds>", perhaps followed by
// ".<n>" when that name was taken. The seconds must be a time this system could have written.
bool isStagingName(const char* n) {
    if (n[0] != '.' || strstr(n, ".qibranetmp.")) return false;
    std::string s = n + 1;
    auto lastNumber = [](std::string& s, size_t minDigits, size_t maxDigits, long long* v) {
        size_t dot = s.rfind('.');
        if (dot == std::string::npos || dot == 0) return false;
        std::string d = s.substr(dot + 1);
        if (d.size() < minDigits || d.size() > maxDigits) return false;
        for (char c : d)
            if (c < '0' || c > '9') return false;
        *v = atoll(d.c_str());
        s.erase(dot);
        return true;
    };
    long long secs = 0, suffix = 0;
    std::string rest = s;
    bool plain = lastNumber(rest, 9, 10, &secs);
    if (!plain) {
        rest = s;
        if (!lastNumber(rest, 1, 4, &suffix) || !lastNumber(rest, 9, 10, &secs)) return false;
    }
    return !rest.empty() && secs >= 946684800LL && secs <= (long long)time(nullptr) + 86400;
}

// A backup name: ".<name>.old".
bool isBackupName(const char* n) {
    size_t l = strlen(n);
    return l > 5 && n[0] == '.' && strcmp(n + l - 4, ".old") == 0;
}

// A backup name, mark, a process id and a number: *backup is the backup name and *pid the id.
bool isOwnNameOfBackup(const char* n, const char* mark, std::string* backup, long* pid) {
    std::string s = n;
    size_t at = s.rfind(mark);
    if (at == std::string::npos || !isBackupName(s.substr(0, at).c_str())) return false;
    std::string rest = s.substr(at + strlen(mark));
    size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= rest.size() || dot > 9) return false;
    for (size_t i = 0; i < rest.size(); i++)
        if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
    *backup = s.substr(0, at);
    *pid = atol(rest.substr(0, dot).c_str());
    return true;
}

// The name an install moves an older backup aside to (or keeps a displaced version under when it
// keeps no backup): the backup name, ".del.", the process id and a number.
bool isAsideName(const char* n, std::string* backup, long* pid) {
    return isOwnNameOfBackup(n, ".del.", backup, pid);
}

// The name of what an install that got through no longer keeps (an older backup, or the backup
// when it keeps none): the backup name, ".gone.", the process id and a number. Never put back.
bool isGoneName(const char* n, std::string* backup, long* pid) {
    return isOwnNameOfBackup(n, ".gone.", backup, pid);
}

// The record an install of one file or link writes before its exchange: the backup name, ".rec.",
// the process id and a number.
bool isRecordName(const char* n, std::string* backup, long* pid) {
    return isOwnNameOfBackup(n, ".rec.", backup, pid);
}

const char kRecordMagic[] = "qibrane install record 1";
const size_t kMaxRecord = 3 * 4096 + 256;

// Writes body as a record under a name of this process beside backupLeaf (".rec."): this user's,
// mode 0600, one link, under a name taken only while free. The record's name and *st, or "".
std::string writeRecordBody(int dirFd, const std::string& backupLeaf, const std::string& body, struct stat* st) {
    for (int i = 0; i < 1000; i++) {
        std::string leaf = ownName(backupLeaf, ".rec.");
        int fd = openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0 || fstat(fd, st) != 0) {
            if (fd >= 0) close(fd);
            return "";
        }
        bool ok = writeAll(fd, (const unsigned char*)body.data(), body.size());
        close(fd);
        if (ok) return leaf;
        removeEntry(dirFd, leaf, *st);
        return "";
    }
    return "";
}

// Writes the record of a single entry's swap before its exchange: the names (name, staging entry,
// backup) and the device and inode of the new entry and of the version it displaces, fields ended
// by NUL. The record's name and *st, or "" (the install goes on without one: what it displaces
// stays as the backup).
std::string writeRecord(int dirFd, const std::string& backupLeaf, const std::string& name,
                        const std::string& staging, const std::string& backup, const struct stat& placed,
                        const struct stat& old, struct stat* st) {
    std::string body = std::string(kRecordMagic) + '\0' + name + '\0' + staging + '\0' + backup + '\0';
    char ids[128];
    snprintf(ids, sizeof ids, "%llu %llu %llu %llu", (unsigned long long)placed.st_dev,
             (unsigned long long)placed.st_ino, (unsigned long long)old.st_dev, (unsigned long long)old.st_ino);
    body += ids;
    body += '\0';
    return writeRecordBody(dirFd, backupLeaf, body, st);
}

// The record of a tree's entry whose name an install empties for a step, where renames take no
// flags (replaceLinked): the name, the folder in dirFd where the version leaving it keeps a second
// name under the same name (the tree's backup or staging folder, which no other user may write),
// and the device and inode of that folder and of that version. A clean-up after a stop between
// gives the name back to that version.
const char kEntryRecordMagic[] = "qibrane tree entry record 1";

std::string writeEntryRecord(int dirFd, const std::string& backupLeaf, const std::string& name,
                             const std::string& folder, int folderFd, const struct stat& version,
                             struct stat* st) {
    struct stat fst;
    if (fstat(folderFd, &fst) != 0) return "";
    std::string body = std::string(kEntryRecordMagic) + '\0' + name + '\0' + folder + '\0';
    char ids[128];
    snprintf(ids, sizeof ids, "%llu %llu %llu %llu", (unsigned long long)fst.st_dev,
             (unsigned long long)fst.st_ino, (unsigned long long)version.st_dev,
             (unsigned long long)version.st_ino);
    body += ids;
    body += '\0';
    return writeRecordBody(dirFd, backupLeaf, body, st);
}

// Whether leaf of dirFd is still the staging entry e's child made.
bool holdsStaging(int dirFd, const char* leaf, const FtInstallEntry* e) {
    struct stat st;
    return fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == e->stagingDev &&
           st.st_ino == e->stagingIno;
}

// Bytes outside printable ASCII as \xNN, for the log.
std::string printable(const char* s) { return fdwalk::printableText(s); }

}  // namespace


void FtServ::freeInstallEntry(FtInstallEntry* e) {
    if (e->lockFd >= 0) close(e->lockFd);
    free(e->installDir);
    free(e->installName);
    free(e->stagingPath);
    delete e;
}

void FtServ::holdStaging(int fd) {
    if (!_curEntry) {
        close(fd);
        return;
    }
    if (_curEntry->lockFd >= 0) close(_curEntry->lockFd);
    _curEntry->lockFd = fd;
}

void FtServ::dropStagedEntry() {
    if (!_curEntry) return;
    lock.lock();
    for (FtInstallEntry** p = &installList; *p; p = &(*p)->next)
        if (*p == _curEntry) {
            *p = _curEntry->next;
            break;
        }
    lock.unlock();
    freeInstallEntry(_curEntry);
    _curEntry = nullptr;
}

namespace {

// The byte of the install lock file that stands for the directory st and the user uid: a mix of
// the directory's device and inode and the user below 2^40. Two on one byte only take turns
// needlessly. Each user's installs take turns with that user's own only: the child holding the
// byte runs as its user, who can stop it at any step, and other users never wait on it. Names
// another user may move or replace are that user's to spoil anyway (a folder without the sticky
// bit); in a sticky folder no other user can touch them.
long long installLockByte(const struct stat& st, uid_t uid) {
    unsigned long long x =
        (unsigned long long)st.st_dev * 0x9e3779b97f4a7c15ULL ^ (unsigned long long)st.st_ino;
    x ^= (unsigned long long)uid * 0xc2b2ae3d27d4eb4fULL;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return (long long)(x & ((1ULL << 40) - 1));
}

}  // namespace

void FtServ::openInstallLock() {
    const char* path = _config.installLock;
    if (!path || !*path || _installLockFd >= 0) return;
    std::string p = path;
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    // The folder is this process's own and nobody else may write it: no other user can put
    // another file under the name.
    int dfd = openOwnDir(AT_FDCWD, folder.c_str());
    struct stat st;
    if (dfd < 0) {
        log(_debug_ft, WARNING, errno, logId, "Unable to use install lock folder %s",
            printable(folder.c_str()).c_str());
        return;
    }
    int fd =
        openat(dfd, leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    int e = errno;
    close(dfd);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        !(st.st_mode & (S_IWGRP | S_IWOTH))) {
        _installLockFd = fd;
        return;
    }
    if (fd >= 0) close(fd);
    log(_debug_ft, WARNING, fd < 0 ? e : 0, logId, "Unable to use install lock file %s",
        printable(path).c_str());
}

int FtServ::lockInstallDir(int dirFd, int waitMs, InstallLock* held) {
    *held = InstallLock();
    long long end = qib_monotonic_ms() + waitMs;
    if (_installLockFd >= 0) {
        // A byte of a file only the daemon may open: no other user can hold it. The lock belongs
        // to the open file, so it goes when this process ends, however it ends.
        struct stat st;
        if (fstat(dirFd, &st) != 0) return -1;
        long long at = installLockByte(st, geteuid());
        for (;;) {
            // This process's own open file never conflicts with itself: a byte it holds is busy.
            bool mine =
                std::find(_installLocksHeld.begin(), _installLocksHeld.end(), at) != _installLocksHeld.end();
            struct flock fl;
            memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = (off_t)at;
            fl.l_len = 1;
            int e = EWOULDBLOCK;
            if (!mine) {
                if (fcntl(_installLockFd, F_OFD_SETLK, &fl) == 0) {
                    _installLocksHeld.push_back(at);
                    held->at = at;
                    return 0;
                }
                e = errno;
            }
            if (e == EACCES || e == EAGAIN) e = EWOULDBLOCK;
            if ((e != EWOULDBLOCK && e != EINTR) || qib_monotonic_ms() >= end) {
                errno = e == EINTR ? EWOULDBLOCK : e;
                return -1;
            }
            pauseMs(10);
        }
    }
    if (!_installLockMissingLogged) {
        _installLockMissingLogged = true;
        log(_debug_ft, WARNING, 0, logId,
            "No install lock file: installs take turns by a lock on the destination directory itself");
    }
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held->fd = fd;
            return 0;
        }
        int e = errno;
        if ((e != EWOULDBLOCK && e != EINTR) || qib_monotonic_ms() >= end) {
            close(fd);
            errno = e == EINTR ? EWOULDBLOCK : e;
            return -1;
        }
        pauseMs(10);
    }
}

void FtServ::unlockInstallDir(InstallLock* held) {
    if (held->fd >= 0) close(held->fd);
    if (held->at >= 0) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = (off_t)held->at;
        fl.l_len = 1;
        if (fcntl(_installLockFd, F_OFD_SETLK, &fl) != 0)
            log(_debug_ft, ERROR, errno, logId, "Unable to let go of the install lock");
        auto it = std::find(_installLocksHeld.begin(), _installLocksHeld.end(), held->at);
        if (it != _installLocksHeld.end()) _installLocksHeld.erase(it);
    }
    *held = InstallLock();
}

void FtServ::removeAbandonedStaging() {
    struct stat dst;
    if (_destFd < 0 || fstat(_destFd, &dst) != 0) return;
    std::pair<unsigned long long, unsigned long long> key(dst.st_dev, dst.st_ino);
    for (const auto& k : _cleanedDests)
        if (k == key) return;
    // The folder is listed, and the names of other users passed over, before the lock is taken:
    // however many names they make there, no turn of this user's lasts longer. What an install of
    // this user's makes meanwhile waits for the next sweep.
    int fd = openat(_destFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<std::string> names, records;
    struct Aside {
        std::string leaf, backup;
        bool gone;  // of an install that got through
        struct stat st;
        bool dropped;
    };
    std::vector<Aside> found, asides;
    // A file with another name too is no install's leftover alone (another user may have linked
    // this user's file under the name): it stays until its other names are gone. Only this name of
    // a record goes, as the record is never acted on.
    auto mine = [&](const char* n, bool record) {
        struct stat st;
        if (!statAt(dirfd(d), n, &st) || st.st_uid != geteuid()) return false;
        if (!S_ISREG(st.st_mode) || st.st_nlink == 1) return true;
        if (record) removeEntry(dirfd(d), n, st);
        return false;
    };
    while (struct dirent* de = readdir(d)) {
        std::string backup;
        long pid = 0;
        // Names another live process made are its own to finish with: it removes them once it
        // let go of the lock.
        if (isStagingName(de->d_name)) {
            if (mine(de->d_name, false)) names.push_back(de->d_name);
        } else if (isAsideName(de->d_name, &backup, &pid) || isGoneName(de->d_name, &backup, &pid)) {
            struct stat st;
            if (!otherProcessLives(pid) && statAt(dirfd(d), de->d_name, &st) && st.st_uid == geteuid())
                found.push_back(Aside{de->d_name, backup, isGoneName(de->d_name, &backup, &pid), st, false});
        } else if (isRecordName(de->d_name, &backup, &pid)) {
            if (!otherProcessLives(pid) && mine(de->d_name, true)) records.push_back(de->d_name);
        }
    }
    closedir(d);
    // Under the install lock no other install of this user is under way here: what an install
    // left is that of one that ended. While another child installs, the next transaction sweeps.
    InstallLock held;
    if (lockInstallDir(_destFd, 0, &held) != 0) return;
    _cleanedDests.push_back(key);
    auto shownName = [&](const std::string& n) {
        return printable(destDir ? destDir : "") + "/" + printable(n.c_str());
    };
    // What an install that ended recorded goes back first; a staging name a record still speaks
    // for stays.
    std::vector<std::string> keep;
    for (const std::string& r : records) {
        int f = openat(_destFd, r.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (f < 0) continue;
        struct stat st;
        // Only a record this user wrote, under the one name it was written under. One with another
        // name too goes at once (only this name of it): kept, it would wait until that other name is
        // gone and the names it speaks of hold what another user put there meanwhile.
        if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && holds(_destFd, r.c_str(), st)) {
            if (st.st_nlink == 1 && st.st_size <= (off_t)kMaxRecord)
                putBackRecorded(r, f, &keep);
            else if (st.st_nlink > 1)
                removeEntry(_destFd, r, st);
        }
        close(f);
    }
    // Staging entries no live child holds, removed once the lock is let go, each held meanwhile.
    // Where another user may have renamed any entry of this user's to a staging or aside name,
    // nothing goes by its name alone.
    bool othersRename = othersMayMakeEntries(dst) || renamableAbove(_destFd) != 0;
    std::vector<std::pair<Discard, int>> abandoned;
    for (const std::string& n : names) {
        if (std::find(keep.begin(), keep.end(), n) != keep.end()) continue;
        struct stat st, fst;
        if (!statAt(_destFd, n.c_str(), &st) || st.st_uid != geteuid()) continue;
        if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
        if (othersRename) {
            log(_debug_ft, WARNING, 0, logId,
                "Leaving %s: another user may rename entries of its folder, and it may not be a transfer's",
                shownName(n).c_str());
            continue;
        }
        int f = openat(_destFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (f < 0) continue;
        // A live child holds its staging entries locked for as long as it runs.
        if (fstat(f, &fst) == 0 && sameEntry(fst, st) && flock(f, LOCK_EX | LOCK_NB) == 0) {
            Discard g;
            g.leaf = n;
            g.st = st;
            abandoned.emplace_back(g, f);
        } else {
            close(f);
        }
    }
    // Where renames take no flags, a move by a second link that ended before the old name went
    // left one entry under two of these names, or under one and its backup name. One of the names
    // goes while both hold it, and the entry is then taken as that move left it: toward a .gone.
    // name the install was through, and the other name goes; else the aside name goes, and the
    // backup name (or the other aside name) keeps it. Where other users may make entries, any of
    // them who may write a version may link it under such a name too: there the move is never
    // finished from a second name alone, and only the aside or gone name goes (the move is undone),
    // whoever made it; the backup name keeps what it holds.
    bool othersMake = othersMayMakeEntries(dst);
    for (Aside& a : found) {
        if (a.dropped || S_ISDIR(a.st.st_mode) || a.st.st_nlink < 2 || !holds(_destFd, a.leaf.c_str(), a.st))
            continue;
        struct stat bst;
        bool atBackup = statAt(_destFd, a.backup.c_str(), &bst) && sameEntry(bst, a.st);
        auto twin = [&](const Aside& o) {
            return &o != &a && !o.dropped && !o.gone && o.backup == a.backup && sameEntry(o.st, a.st);
        };
        if (a.gone && othersMake) {
            if ((atBackup || std::any_of(found.begin(), found.end(), twin)) &&
                removeEntry(_destFd, a.leaf, a.st) == 0)
                a.dropped = true;
        } else if (a.gone) {
            if (atBackup) removeEntry(_destFd, a.backup, bst);
            for (Aside& o : found)
                if (twin(o) && removeEntry(_destFd, o.leaf, o.st) == 0) o.dropped = true;
        } else if (atBackup || std::any_of(found.begin(), found.end(), twin)) {
            if (removeEntry(_destFd, a.leaf, a.st) == 0) a.dropped = true;
        }
    }
    // A file with another name too is no install's leftover alone: it stays.
    for (Aside& a : found) {
        if (!a.dropped && statAt(_destFd, a.leaf.c_str(), &a.st) && a.st.st_uid == geteuid() &&
            (!S_ISREG(a.st.st_mode) || a.st.st_nlink == 1))
            asides.push_back(a);
    }
    // An older backup an install that ended had moved aside goes back unless that install was
    // through; else it takes a name of this process and goes after the lock.
    std::vector<Discard> discard;
    for (const Aside& a : asides) {
        const std::string& b = a.backup;
        struct stat st, bst, tst;
        if (!statAt(_destFd, a.leaf.c_str(), &st) || st.st_uid != geteuid()) continue;
        std::string name = b.substr(1, b.size() - 5);
        bool haveBackup = a.gone || statAt(_destFd, b.c_str(), &bst);
        // A backup that is the name itself is a link made before the install's exchange.
        if (!a.gone && haveBackup && !S_ISDIR(bst.st_mode) && statAt(_destFd, name.c_str(), &tst) &&
            sameEntry(bst, tst) && removeEntry(_destFd, b, bst) == 0)
            haveBackup = false;
        if (!haveBackup) {
            if (renameFree(_destFd, a.leaf.c_str(), _destFd, b.c_str()) == 0)
                log(_debug_ft, WARNING, 0, logId, "Put back backup %s moved aside by a transfer that ended",
                    shownName(b).c_str());
            else
                log(_debug_ft, WARNING, errno, logId,
                    "Unable to put back backup %s moved aside by a transfer", shownName(b).c_str());
            continue;
        }
        if (othersRename) {
            log(_debug_ft, WARNING, 0, logId,
                "Leaving %s: another user may rename entries of its folder, and it may not be a transfer's",
                shownName(a.leaf).c_str());
            continue;
        }
        std::string mine = moveAside(_destFd, a.leaf, b);
        if (!mine.empty() && holds(_destFd, mine.c_str(), st)) {
            Discard g;
            g.leaf = mine;
            g.st = st;
            discard.push_back(g);
            log(_debug_ft, WARNING, 0, logId, "Removing older backup %s left by a transfer that ended",
                shownName(a.leaf).c_str());
        }
    }
    unlockInstallDir(&held);
    // Trees as big as their user made them go with no lock held.
    for (auto& g : abandoned) {
        const std::string& n = g.first.leaf;
        std::string kept;
        // A staging folder only its user could enter is removed whole; one others could enter, only
        // as far as what no other user may write reaches.
        if (removeRecorded(_destFd, n.c_str(), g.first.st, true, nullptr, nullptr, n, &kept) == 0 &&
            kept.empty())
            log(_debug_ft, WARNING, 0, logId, "Removed staging entry %s left by a transfer that ended",
                shownName(n).c_str());
        else if (!kept.empty())
            log(_debug_ft, WARNING, 0, logId,
                "Keeping staging entry %s left by a transfer as %s: it holds folders other users may write, "
                "or what this user may not remove",
                shownName(n).c_str(), shownName(kept).c_str());
        else if (errno != ESTALE && errno != ENOENT)
            log(_debug_ft, WARNING, errno, logId, "Unable to remove staging entry %s left by a transfer",
                shownName(n).c_str());
        close(g.second);
    }
    removeDiscarded(_destFd, &discard);
}

void FtServ::putBackEntryRecorded(const std::string& recordLeaf, const std::vector<std::string>& f) {
    // A tree's entry whose name the install had emptied, where renames take no flags, and not filled
    // again: the version that left it takes it back by a second link while it is free, from the
    // folder that record names, only while that is the folder the install held (this user's, that
    // no other user may write: nobody else can have put anything under the name there).
    const std::string &name = f[1], &folder = f[2];
    unsigned long long folderDev = 0, folderIno = 0, dev = 0, ino = 0;
    std::string recordBackup;
    long pid = 0;
    if (!isOneComponent(name.c_str()) || !isOneComponent(folder.c_str()) || name == folder ||
        !isRecordName(recordLeaf.c_str(), &recordBackup, &pid) ||
        (folder != recordBackup && !isStagingName(folder.c_str())) ||
        sscanf(f[3].c_str(), "%llu %llu %llu %llu", &folderDev, &folderIno, &dev, &ino) != 4)
        return;
    int dfd = openat(_destFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (dfd < 0) return;
    struct stat fst, vst, now;
    std::string shown = printable(destDir ? destDir : "") + "/" + printable(name.c_str());
    if (fstat(dfd, &fst) == 0 && (unsigned long long)fst.st_dev == folderDev &&
        (unsigned long long)fst.st_ino == folderIno && fst.st_uid == geteuid() && (fst.st_mode & 022) == 0 &&
        noAccessList(dfd) && statAt(dfd, name.c_str(), &vst) && (unsigned long long)vst.st_dev == dev &&
        (unsigned long long)vst.st_ino == ino && !S_ISDIR(vst.st_mode) && !statAt(_destFd, name.c_str(), &now) &&
        errno == ENOENT) {
        if (linkat(dfd, name.c_str(), _destFd, name.c_str(), 0) == 0)
            log(_debug_ft, WARNING, 0, logId, "Put back %s, which a transfer that ended had taken from its name",
                shown.c_str());
        else
            log(_debug_ft, WARNING, errno, logId,
                "Unable to put back %s, which a transfer that ended had taken from its name", shown.c_str());
    }
    close(dfd);
}

void FtServ::putBackRecorded(const std::string& recordLeaf, int fd, std::vector<std::string>* keep) {
    std::string body(kMaxRecord + 1, '\0');
    ssize_t got = pread(fd, &body[0], body.size(), 0);
    body.resize(got > 0 ? (size_t)got : 0);
    std::vector<std::string> f;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\0', at);
        if (end == std::string::npos) break;
        f.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    unsigned long long newDev = 0, newIno = 0, oldDev = 0, oldIno = 0;
    bool valid = f.size() == 5 && f[0] == kRecordMagic && isOneComponent(f[1].c_str()) &&
                 isOneComponent(f[2].c_str()) && isOneComponent(f[3].c_str()) &&
                 sscanf(f[4].c_str(), "%llu %llu %llu %llu", &newDev, &newIno, &oldDev, &oldIno) == 4;
    struct stat rst;
    if (fstat(fd, &rst) != 0) return;
    auto dropRecord = [&] {
        removeEntry(_destFd, recordLeaf, rst);
    };
    if (f.size() == 4 && f[0] == kEntryRecordMagic) {
        putBackEntryRecorded(recordLeaf, f);
        dropRecord();
        return;
    }
    if (!valid) {
        dropRecord();
        return;
    }
    const std::string &name = f[1], &staging = f[2], &backup = f[3];
    // Names as an install writes them, the backup that of the name and of the record's own name; a
    // record written without a backup of its own (another user's entry under the backup name)
    // leaves the new version where it is. Any other record goes.
    std::string recordBackup;
    long pid = 0;
    if (backup != "." + name + ".old" || !isRecordName(recordLeaf.c_str(), &recordBackup, &pid) ||
        recordBackup != backup || staging == name || staging == backup || (newDev == oldDev && newIno == oldIno)) {
        dropRecord();
        return;
    }
    std::string shown = printable(destDir ? destDir : "") + "/" + printable(name.c_str());
    auto isAt = [&](const std::string& leaf, unsigned long long dev, unsigned long long ino) {
        struct stat st;
        return statAt(_destFd, leaf.c_str(), &st) && (unsigned long long)st.st_dev == dev &&
               (unsigned long long)st.st_ino == ino;
    };
    auto statOf = [&](const std::string& leaf, struct stat* st) { return statAt(_destFd, leaf.c_str(), st); };
    // A name that goes is looked at once, and goes only while it holds what that look found: looked
    // at twice, it could hold another entry by the second look.
    auto is = [](const struct stat& st, unsigned long long dev, unsigned long long ino) {
        return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
    };
    struct stat st, bst;
    // Where renames take no flags, the new version took the name by a second link and the staging
    // name had not gone yet: the install is finished, its staging name goes while it holds it.
    if (isAt(name, newDev, newIno) && statOf(staging, &st) && is(st, newDev, newIno)) {
        if (removeEntry(_destFd, staging, st) != 0 && errno != ESTALE) {
            log(_debug_ft, WARNING, errno, logId,
                "Unable to finish the install of %s by a transfer that ended", shown.c_str());
            keep->push_back(staging);
            return;
        }
        log(_debug_ft, WARNING, 0, logId, "Finished the install of %s by a transfer that ended",
            shown.c_str());
        dropRecord();
        return;
    }
    // There, too, the version displaced had left the name (it stands as the backup) and the new
    // one had not taken it: the displaced one takes it again by a second link, while it is free.
    // It then stands as the install found it, with its backup a second name of it.
    if (oldIno != 0 && !statOf(name, &st) && errno == ENOENT && isAt(staging, newDev, newIno) &&
        isAt(backup, oldDev, oldIno) && statOf(backup, &bst) && !S_ISDIR(bst.st_mode)) {
        if (linkat(_destFd, backup.c_str(), _destFd, name.c_str(), 0) != 0 && errno != EEXIST) {
            log(_debug_ft, WARNING, errno, logId,
                "Unable to put back %s, which a transfer that ended had removed", shown.c_str());
            keep->push_back(staging);
            return;
        }
        log(_debug_ft, WARNING, 0, logId, "Put back %s, which a transfer that ended had taken from its name",
            shown.c_str());
        dropRecord();
        return;
    }
    // A clean-up that ended had put back the displaced version and given the backup name to the
    // version it found, by an exchange: the staging name holds only a second name of the one put
    // back, and goes while it does.
    if (isAt(name, oldDev, oldIno) && statOf(staging, &st) && is(st, oldDev, oldIno) &&
        isAt(backup, newDev, newIno)) {
        if (removeEntry(_destFd, staging, st) != 0 && errno != ESTALE) {
            keep->push_back(staging);
            return;
        }
        dropRecord();
        return;
    }
    // The install got through its exchange and no further: its new version stands at the name and
    // the one it displaced waits under the staging name (and as the backup).
    if (!isAt(name, newDev, newIno) || !isAt(staging, oldDev, oldIno)) {
        dropRecord();
        return;
    }
    if (renameat2(_destFd, staging.c_str(), _destFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        log(_debug_ft, WARNING, errno, logId, "Unable to put back %s, which a transfer that ended had replaced",
            shown.c_str());
        keep->push_back(staging);
        return;
    }
    // The version found at the name takes the backup name, which is the other name of the one put
    // back, or which is free; nothing is removed. Over that other name it goes by an exchange: a
    // plain rename would replace whatever another user moved to the backup name since the look.
    // The staging name then holds only a second name of the version put back, and goes while it does.
    bool placed = isAt(name, oldDev, oldIno) && isAt(staging, newDev, newIno);
    if (placed && isAt(backup, oldDev, oldIno)) {
        placed = renameat2(_destFd, staging.c_str(), _destFd, backup.c_str(), RENAME_EXCHANGE) == 0;
        if (placed && !(statOf(staging, &st) && is(st, oldDev, oldIno) && isAt(backup, newDev, newIno))) {
            // Another entry had the backup name by the exchange: it goes back.
            renameat2(_destFd, staging.c_str(), _destFd, backup.c_str(), RENAME_EXCHANGE);
            placed = false;
        }
        if (placed && removeEntry(_destFd, staging, st) != 0 && errno != ESTALE) {
            // Both names hold the version put back: the next sweep drops the staging one.
            log(_debug_ft, WARNING, errno, logId, "Unable to finish putting back %s", shown.c_str());
            keep->push_back(staging);
            return;
        }
    } else if (placed) {
        placed = renameFree(_destFd, staging.c_str(), _destFd, backup.c_str()) == 0;
    }
    if (!placed) {
        // Everything as the record found it, for the next sweep.
        if (isAt(staging, newDev, newIno) && isAt(name, oldDev, oldIno))
            renameat2(_destFd, staging.c_str(), _destFd, name.c_str(), RENAME_EXCHANGE);
        log(_debug_ft, WARNING, 0, logId, "Unable to put back %s, which a transfer that ended had replaced",
            shown.c_str());
        keep->push_back(staging);
        return;
    }
    log(_debug_ft, WARNING, 0, logId,
        "Put back %s, which a transfer that ended had replaced; the version found there is its backup",
        shown.c_str());
    dropRecord();
}

int FtServ::removeDiscarded(int dirFd, std::vector<Discard>* discard) {
    int rc = 0, err = 0;
    for (const Discard& g : *discard) {
        std::string kept;
        int r = removeRecorded(dirFd, g.leaf.c_str(), g.st, g.staging != nullptr, g.staging,
                               g.filterFolders ? &g.folders : nullptr, g.base.empty() ? g.leaf : g.base,
                               &kept, &g.listedBy);
        if (r == 0 && !kept.empty()) {
            // Not an error of the install: what another user may have moved into it stays.
            log(_debug_ft, WARNING, 0, logId,
                "Keeping %s as %s: it holds folders other users may write, or what this user may not remove",
                printable(g.leaf.c_str()).c_str(), printable(kept.c_str()).c_str());
            continue;
        }
        if (r != 0 && errno != ENOENT && errno != ESTALE) {
            int e = errno;
            log(_debug_ft, WARNING, e, logId, "Warning: unable to remove old path, %s",
                printable(g.leaf.c_str()).c_str());
            if (g.oldFiles && rc == 0) {
                rc = -1;
                err = e;
            }
        }
    }
    discard->clear();
    errno = err;
    return rc;
}

// One entry, wholly: on a failure every name this entry moved is put back, so its target is
// either the old or the new version. Each name changes in one step, so that whenever the process
// stops no name is missing; a tree changes name by name, not all at once. The install holds this
// user's install lock of the destination while it moves names: backup and aside names are this
// install's alone, and every name is moved back or removed only while it holds what this install
// put there. Lines for the client, the error and the removal of old versions wait until the lock
// is let go. 0, or -1 with the error set.
int FtServ::installEntry(FtInstallEntry* e) {
    std::string target =
        e->isTree ? std::string(e->installDir) : std::string(e->installDir) + "/" + e->installName;
    std::string backupLeaf = std::string(".") + e->installName + ".old";
    std::string backup = std::string(e->installDir) + "/" + backupLeaf;
    if (!e->stagingPath) {
        setError(ENOENT, "Nothing was received for %s/%s", e->installDir, e->installName);
        return -1;
    }
    size_t dirLen = strlen(e->installDir);
    std::string stagingLeaf = strlen(e->stagingPath) > dirLen + 1 ? e->stagingPath + dirLen + 1 : "";
    char line[8400];
    snprintf(line, sizeof line, "    installing: %s -> %s", e->installName, e->installDir);
    FTLOG(INFO, "%s", line);
    output((std::string(line) + "\n").c_str());

    int dirFd = openInRoot(e->installDir, O_PATH | O_DIRECTORY);
    if (dirFd < 0) {
        destinationFailed(e->installDir);
        return -1;
    }
    struct stat dst;
    if (e->destIno != 0 &&
        (fstat(dirFd, &dst) != 0 || dst.st_dev != e->destDev || dst.st_ino != e->destIno)) {
        // Renamed away, or another folder renamed to its name, since the transaction was received.
        setError(ESTALE, "Destination directory %s is no longer the one received into", e->installDir);
        close(dirFd);
        return -1;
    }
    InstallLock held;
    if (lockInstallDir(dirFd, scaled(kInstallLockMs), &held) != 0 && errno == EWOULDBLOCK) {
        log(_debug_ft, WARNING, 0, logId, "Another transfer kept installing into %s",
            printable(e->installDir).c_str());
        setError(EBUSY, "Another transfer is installing into %s", e->installDir);
        close(dirFd);
        return -1;
    }
    // Without the lock file, a directory this user may not read is installed into without a lock.
    std::vector<Discard> discard;
    _holdOutput = true;
    std::vector<std::pair<std::string, bool>> shown;
    int rc = installLocked(e, dirFd, target, backupLeaf, backup, stagingLeaf, &discard, &shown);
    _holdOutput = false;
    unlockInstallDir(&held);
    if (!discard.empty() && _ftInstallReleasedHook) _ftInstallReleasedHook();
    std::string lines;
    lines.swap(_heldOutput);
    if (!lines.empty()) output(lines.c_str());
    // A tree's lines one by one, each waiting on a client that reads slowly.
    for (const auto& n : shown) {
        std::string dst = target + "/" + n.first;
        if (n.second) {
            snprintf(line, sizeof line - 1, "    renaming: %s -> %s", dst.c_str(),
                     (backup + "/" + n.first).c_str());
            FTLOG(INFO, "%s", line);
            strcat(line, "\n");
            output(line);
        }
        snprintf(line, sizeof line - 1, "    installing: %s/%s -> %s", e->stagingPath, n.first.c_str(),
                 dst.c_str());
        FTLOG(INFO, "%s", line);
        strcat(line, "\n");
        output(line);
    }
    std::vector<std::pair<std::string, bool>>().swap(shown);
    if (_heldErrorSet) {
        _heldErrorSet = false;
        setError(_heldErrorCode, "%s", _heldErrorText.c_str());
    }
    if (removeDiscarded(dirFd, &discard) != 0 && rc == 0) {
        int er = errno;
        log(_debug_ft, WARNING, er, logId, "Warning: unable to remove old files");
        setError(er, "Unable to remove old files: %s", sysText(er).c_str());
        rc = -1;
    }
    close(dirFd);
    return rc;
}

int FtServ::installLocked(FtInstallEntry* e, int dirFd, const std::string& target, std::string backupLeaf,
                          std::string backup, const std::string& stagingLeaf, std::vector<Discard>* discard,
                          std::vector<std::pair<std::string, bool>>* shown) {
    char line[8400];
    if (!holdsStaging(dirFd, stagingLeaf.c_str(), e)) {
        setError(ESTALE, "Staging entry %s is no longer the one received", e->stagingPath);
        return -1;
    }
    const std::string recordBase = backupLeaf;
    // What this install displaces stays as the backup unless told otherwise, or unless the backup
    // name holds another user's entry this user may not move.
    bool keepBackup = !e->noKeepBackups;
    bool ownBackupName = false;
    // The older backup goes aside first and is removed only once the new version is in place.
    // Where other users may rename this user's entries, the backup name may hold any of them: only
    // the backup an install of this user's recorded there is taken for the older backup; anything
    // else is moved aside under a name of this process and kept.
    struct stat dirSt;
    bool othersRename = fstat(dirFd, &dirSt) != 0 || othersMayMakeEntries(dirSt) || renamableAbove(dirFd) != 0;
    // There the last install's record also says what it put in place: of what this one displaces,
    // only those are entries a transfer made.
    BackupRecord last;
    bool haveLast = othersRename && (readBackupRecord(dirFd, backupLeaf, &last) ||
                                     readBackupMark(dirFd, backupLeaf, targetOf(target), &last));
    MadeList inBackup, installed;
    std::string aside;
    struct stat asideSt;
    if (statAt(dirFd, backupLeaf.c_str(), &asideSt)) {
        bool recorded = !othersRename || (haveLast && isRecordedBackup(last, dirFd, backupLeaf, asideSt));
        aside = recorded ? moveAside(dirFd, backupLeaf, backupLeaf, ".del.", true)
                         : keepAside(dirFd, backupLeaf, backupLeaf, asideSt);
        if (!recorded && !aside.empty()) {
            stepDone();
            snprintf(line, sizeof line,
                     "    Warning: %s is no backup of this user's transfers; it is kept as %s/%s",
                     backup.c_str(), e->installDir, aside.c_str());
            log(_debug_ft, WARNING, 0, logId, "%s", line);
            output((std::string(line) + "\n").c_str());
            dropBackupRecord(dirFd, backupLeaf);
            aside.clear();
        } else if (aside.empty() && (errno == EPERM || errno == EACCES)) {
            // Another user's entry in a sticky folder: it stays, and what this install displaces
            // waits under a name of this process until the new version is in place.
            snprintf(line, sizeof line, "    Warning: %s is another user's; no backup is kept", backup.c_str());
            log(_debug_ft, WARNING, errno, logId, "%s", line);
            output((std::string(line) + "\n").c_str());
            keepBackup = false;
            ownBackupName = true;
            std::string base = backupLeaf;
            backupLeaf.clear();
            for (int i = 0; i < 1000 && backupLeaf.empty(); i++) {
                struct stat st;
                std::string n = ownName(base, ".del.");
                if (!statAt(dirFd, n.c_str(), &st) && errno == ENOENT) backupLeaf = n;
            }
            if (backupLeaf.empty()) {
                setError(EEXIST, "No free name was found for the old version of %s", target.c_str());
                return -1;
            }
            backup = std::string(e->installDir) + "/" + backupLeaf;
        } else if (aside.empty()) {
            int er = errno;
            log(_debug_ft, WARNING, er, logId, "Warning: unable to remove old path, %s, to install new file",
                backup.c_str());
            setError(er, "Unable to remove path, %s", backup.c_str());
            return -1;
        } else {
            stepDone();
        }
    }
    auto restoreAside = [&] {
        if (aside.empty() || !holds(dirFd, aside.c_str(), asideSt)) return;
        if (renameFree(dirFd, aside.c_str(), dirFd, backupLeaf.c_str(), true) == 0) {
            stepDone();
        } else if (errno == EEXIST) {
            // The backup name is taken (by what this install displaced and could not put back): the
            // older backup is kept beside, under a name no clean-up takes for one an install that got
            // through no longer keeps.
            std::string kept = keepAside(dirFd, aside, recordBase, asideSt);
            if (!kept.empty())
                log(_debug_ft, WARNING, 0, logId, "Keeping the older backup of %s as %s/%s", target.c_str(),
                    printable(e->installDir).c_str(), printable(kept.c_str()).c_str());
        }
    };
    int rc = 0;
    // What stands as the backup once the install is through: only that is removed without backups.
    struct stat backupSt;
    bool haveBackup = false;
    if (!e->isTree && e->mode >= 0 && e->lockFd >= 0 && fchmod(e->lockFd, (mode_t)e->mode) != 0) {
        int er = errno;
        setError(er, "Unable to change permissions of file: %s", e->stagingPath);
        rc = -1;
        restoreAside();
    } else if (!e->isTree) {
        Swap s;
        SwapFailure failure = kNone;
        // Before the exchange leaves the displaced version under the staging name, a record says
        // which versions this install moved, so that a clean-up after a stop acts on those alone.
        std::string record;
        struct stat recordSt;
        auto dropIt = [&] {
            if (!record.empty()) removeEntry(dirFd, record, recordSt);
            record.clear();
        };
        // The record goes before the staging name is free again, where another user could put a link
        // to the displaced version that the record would take for it.
        auto recordIt = [&](const Swap& sw, bool before) {
            if (!before) {
                dropIt();
                return;
            }
            record = writeRecord(dirFd, recordBase, e->installName, stagingLeaf, backupLeaf, sw.placed, sw.old,
                                 &recordSt);
            if (record.empty())
                log(_debug_ft, WARNING, errno, logId, "Unable to record the install of %s; it goes on without",
                    target.c_str());
        };
        struct stat staged;
        staged.st_dev = (dev_t)e->stagingDev;
        staged.st_ino = (ino_t)e->stagingIno;
        moveRecordOff(dirFd, e->installName);
        // What this install displaces is a transfer's when it is this destination's recorded install
        // of the target, whatever became of the backup's record.
        struct stat current;
        bool currentOwn = othersRename && statAt(dirFd, e->installName, &current) &&
                          isRecordedInstall(dirFd, e->installName, current, targetOf(target));
        // A folder's own entries, as this install made them in its staging folder, which no other
        // user may write: listed with it, so that the next install takes the whole of it, once
        // displaced, for a transfer's. Taken before it has its name, where others may move entries
        // into it.
        MadeList inStaging;
        listEntriesIn(dirFd, stagingLeaf.c_str(), staged, &inStaging);
        int r = swapIn(dirFd, stagingLeaf.c_str(), dirFd, e->installName, dirFd, backupLeaf.c_str(), &s,
                       &failure, &staged, recordIt);
        int er = errno;
        dropIt();
        if (r != 0) {
            const std::string& from = failure == kDisplace ? target : std::string(e->stagingPath);
            const std::string& to = failure == kDisplace ? backup : target;
            log(_debug_ft, WARNING, er, logId, "Warning: unable to rename file from %s to %s in install step",
                from.c_str(), to.c_str());
            takenError(er, target, from, to);
            rc = -1;
            restoreAside();
        } else {
            // Listed only while the name holds it: what the record lists, the next install may remove.
            if (holds(dirFd, e->installName, s.placed)) {
                installed.emplace_back((unsigned long long)s.placed.st_dev,
                                       (unsigned long long)s.placed.st_ino);
                if (S_ISDIR(s.placed.st_mode))
                    installed.insert(installed.end(), inStaging.begin(), inStaging.end());
            }
            if (othersRename) recordPlaced(dirFd, e->installName, s.placed, targetOf(target));
            if (s.displaced) {
                backupSt = s.old;
                haveBackup = true;
                if (currentOwn && sameEntry(s.old, current)) {
                    inBackup.emplace_back((unsigned long long)s.old.st_dev, (unsigned long long)s.old.st_ino);
                } else if (listedIn(&last.installed, s.old) && bornBy(dirFd, backupLeaf.c_str(), last.written)) {
                    inBackup.emplace_back((unsigned long long)s.old.st_dev, (unsigned long long)s.old.st_ino);
                    if (S_ISDIR(s.old.st_mode))
                        listEntriesIn(dirFd, backupLeaf.c_str(), s.old, &inBackup, &last.installed,
                                      &last.written);
                }
            }
        }
    } else {
        bool madeBackup = mkdirat(dirFd, backupLeaf.c_str(), 0700) == 0;
        if (madeBackup && _ftMadeDirHook) _ftMadeDirHook(backupLeaf.c_str());
        if (!madeBackup) {
            int er = errno;
            log(_debug_ft, WARNING, er, logId, "Warning: unable to create directory, %s, to install file",
                backup.c_str());
            setError(er, "Unable to create old directory %s", backup.c_str());
            rc = -1;
        }
        int sfd = -1, bfd = -1;
        if (rc == 0) {
            // The staging folder this child holds, not whatever its name holds now.
            sfd = e->lockFd >= 0 ? fcntl(e->lockFd, F_DUPFD_CLOEXEC, 0) : -1;
            bfd = openat(dirFd, backupLeaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat sst;
            if (sfd < 0) {
                setError(errno, "Unable to open staging directory %s", e->stagingPath);
                rc = -1;
            } else if (bfd < 0 || !freshMadeDir(bfd, _startSec) ||
                       (flock(bfd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)) {
                // Another user exchanged a folder with the name between its making and its opening.
                // Held as a removal holds its own folder, until the install is through: one of this
                // user's removals that had the name exchanged with its own would find it as fresh
                // and empty, and remove it before anything is moved in. One held already is another
                // process's. A file system without locks holds nothing, and refuses none.
                int er = bfd < 0 ? errno : EEXIST;
                log(_debug_ft, WARNING, er, logId, "Warning: unable to create directory, %s, to install file",
                    backup.c_str());
                setError(er, "Unable to create old directory %s: another user may have put a folder there",
                         backup.c_str());
                rc = -1;
            } else if (fstat(sfd, &sst) != 0 || sst.st_dev != e->stagingDev || sst.st_ino != e->stagingIno ||
                       fstat(bfd, &backupSt) != 0) {
                setError(ESTALE, "Staging entry %s is no longer the one received", e->stagingPath);
                rc = -1;
            } else {
                haveBackup = true;
                inBackup.emplace_back((unsigned long long)backupSt.st_dev,
                                      (unsigned long long)backupSt.st_ino);
            }
        }
        std::vector<std::string> names;
        std::sort(e->made.begin(), e->made.end());
        if (rc == 0) {
            // A description of its own: the held one's position is shared by every duplicate.
            int dfd = openat(sfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
            if (!d) {
                if (dfd >= 0) close(dfd);
                setError(errno, "Unable to open staging directory %s", e->stagingPath);
                rc = -1;
            } else {
                while (struct dirent* de = readdir(d))
                    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                        names.push_back(de->d_name);
                closedir(d);
            }
        }
        // What was moved, to put back in reverse order on a failure.
        std::vector<std::pair<std::string, Swap>> done;
        size_t foreign = 0;
        bool displacedAny = false;
        // Where renames take no flags and another user may change what a name holds, an entry's
        // name is empty for a step (replaceLinked): a record says which version, under the same
        // name in the backup or staging folder, takes it back after a stop there.
        std::string entryRecord;
        struct stat entryRecordSt;
        EmptyingName emptying = [&](bool empty, int folderFd, const char* leaf, const struct stat& version) {
            if (!entryRecord.empty()) removeEntry(dirFd, entryRecord, entryRecordSt);
            entryRecord.clear();
            if (!empty || (folderFd != bfd && folderFd != sfd)) return;
            entryRecord = writeEntryRecord(dirFd, recordBase, leaf, folderFd == bfd ? backupLeaf : stagingLeaf,
                                           folderFd, version, &entryRecordSt);
            if (entryRecord.empty())
                log(_debug_ft, WARNING, errno, logId, "Unable to record the install of %s/%s; it goes on without",
                    target.c_str(), printable(leaf).c_str());
        };
        for (size_t i = 0; rc == 0 && i < names.size(); i++) {
            const std::string& n = names[i];
            // Only what this child received there goes in place: its inode, its user's.
            struct stat made;
            if (!statAt(sfd, n.c_str(), &made) || (made.st_uid != geteuid() && geteuid() != 0) ||
                !listedIn(&e->made, made)) {
                if (foreign++ == 0) {
                    snprintf(line, sizeof line,
                             "    Warning: %s/%s was not received by this transfer; it is not installed",
                             e->stagingPath, n.c_str());
                    log(_debug_ft, WARNING, 0, logId, "%s", printable(line).c_str());
                    output((std::string(line) + "\n").c_str());
                }
                continue;
            }
            std::string dst = target + "/" + n;
            std::string old = backup + "/" + n;
            std::string src = std::string(e->stagingPath) + "/" + n;
            // Its lines are told once the lock is let go, from the name alone: held here they would
            // grow with the tree.
            struct stat there;
            shown->emplace_back(n, statAt(dirFd, n.c_str(), &there));
            Swap s;
            SwapFailure failure = kNone;
            moveRecordOff(dirFd, n);
            const std::string entryTarget = targetOf(std::string(e->installDir) + "/" + n);
            struct stat current;
            bool currentOwn = othersRename && statAt(dirFd, n.c_str(), &current) &&
                              isRecordedInstall(dirFd, n, current, entryTarget);
            if (swapIn(sfd, n.c_str(), dirFd, n.c_str(), bfd, n.c_str(), &s, &failure, &made, nullptr, emptying) !=
                0) {
                int er = errno;
                const std::string& from = failure == kDisplace ? dst : src;
                const std::string& to = failure == kDisplace ? old : dst;
                log(_debug_ft, WARNING, er, logId,
                    "Warning: unable to rename file from %s to %s in install step", from.c_str(), to.c_str());
                takenError(er, dst, from, to);
                rc = -1;
                break;
            }
            done.emplace_back(n, s);
            if (holds(dirFd, n.c_str(), s.placed))
                installed.emplace_back((unsigned long long)s.placed.st_dev,
                                       (unsigned long long)s.placed.st_ino);
            if (othersRename) recordPlaced(dirFd, n, s.placed, entryTarget);
            if (s.displaced) displacedAny = true;
            if (s.displaced && ((currentOwn && sameEntry(s.old, current)) ||
                                (listedIn(&last.installed, s.old) && bornBy(bfd, n.c_str(), last.written))))
                inBackup.emplace_back((unsigned long long)s.old.st_dev, (unsigned long long)s.old.st_ino);
        }
        if (rc != 0) {
            for (auto it = done.rbegin(); it != done.rend(); ++it) {
                const char* n = it->first.c_str();
                // A name that another job has installed since keeps what it holds now.
                if (swapOut(sfd, n, dirFd, n, bfd, n, it->second, emptying) != 0)
                    log(_debug_ft, WARNING, errno, logId, "Not putting back %s: %s", printable(n).c_str(),
                        errno == ESTALE ? "replaced since it was installed" : sysText(errno).c_str());
            }
            if (madeBackup && haveBackup && holds(dirFd, backupLeaf.c_str(), backupSt))
                unlinkat(dirFd, backupLeaf.c_str(), AT_REMOVEDIR);
            restoreAside();
        }
        if (sfd >= 0) close(sfd);
        if (bfd >= 0) close(bfd);
        // A backup of nothing (every name was new there) is not left behind.
        if (rc == 0 && madeBackup && haveBackup && !displacedAny && holds(dirFd, backupLeaf.c_str(), backupSt) &&
            unlinkat(dirFd, backupLeaf.c_str(), AT_REMOVEDIR) == 0)
            haveBackup = false;
        struct stat sst;
        if (rc == 0 && statAt(dirFd, stagingLeaf.c_str(), &sst) && sst.st_dev == e->stagingDev &&
            sst.st_ino == e->stagingIno) {
            // Emptied but for what this child did not make, removed after the lock.
            Discard g;
            g.leaf = stagingLeaf;
            g.st = sst;
            g.staging = &e->made;
            discard->push_back(g);
        }
    }
    if (rc == 0) {
        struct stat found;
        if (!aside.empty() && holds(dirFd, aside.c_str(), asideSt)) {
            // Through: no clean-up after a stop from here on puts the older backup back.
            std::string gone = moveAside(dirFd, aside, recordBase, ".gone.", true);
            Discard g;
            g.leaf = gone.empty() ? aside : gone;
            g.st = asideSt;
            g.base = recordBase;
            // Of an older backup there, only the folders the last record says a transfer made.
            g.filterFolders = othersRename;
            g.folders = last.inBackup;
            g.listedBy = last.written;
            discard->push_back(g);
        } else if (!aside.empty() && statAt(dirFd, aside.c_str(), &found)) {
            // Another entry was renamed to the backup name as it was moved aside: kept, not removed.
            std::string kept = keepAside(dirFd, aside, recordBase, found);
            log(_debug_ft, WARNING, 0, logId, "Keeping %s/%s as %s: it is no backup of this user's transfers",
                printable(e->installDir).c_str(), printable(aside.c_str()).c_str(),
                printable(kept.c_str()).c_str());
        }
        if (!keepBackup && haveBackup && holds(dirFd, backupLeaf.c_str(), backupSt)) {
            // Under a name of this process, which no sweep takes while it runs, until the lock is
            // let go.
            std::string gone =
                ownBackupName ? backupLeaf : moveAside(dirFd, backupLeaf, backupLeaf, ".gone.", true);
            if (gone.empty()) {
                int er = errno;
                log(_debug_ft, WARNING, er, logId, "Warning: unable to remove old files");
                setError(er, "Unable to remove old files: %s", sysText(er).c_str());
                rc = -1;
            } else {
                Discard g;
                g.leaf = gone;
                g.st = backupSt;
                g.oldFiles = true;
                g.base = recordBase;
                g.filterFolders = othersRename;
                g.folders = inBackup;
                std::sort(g.folders.begin(), g.folders.end());
                discard->push_back(g);
            }
        }
        // Where other users may rename this user's entries, the backup left is recorded, so that the
        // next install takes that one, and no other entry put at its name, for the older backup.
        if (othersRename && !ownBackupName) {
            bool kept = keepBackup && haveBackup && holds(dirFd, backupLeaf.c_str(), backupSt);
            if (!writeBackupRecord(dirFd, backupLeaf, kept ? &backupSt : nullptr, inBackup, installed,
                                   targetOf(target)))
                log(_debug_ft, WARNING, errno, logId,
                    "Unable to record the install of %s; the next install keeps what it displaces rather "
                    "than remove it",
                    target.c_str());
        }
    }
    return rc;
}

int FtServ::doInstallFile() {
    _curEntry = nullptr;
    // Entries go in the order they were received, so the last transaction sent wins.
    lock.lock();
    std::vector<FtInstallEntry*> entries;
    for (FtInstallEntry* e = installList; e; e = e->next) entries.push_back(e);
    installList = nullptr;
    lock.unlock();
    std::reverse(entries.begin(), entries.end());
    for (size_t i = 0; i < entries.size(); i++) {
        if (installEntry(entries[i]) != 0) {
            // This entry and the later ones stay staged for the clean-up.
            lock.lock();
            for (size_t k = i; k < entries.size(); k++) {
                entries[k]->next = installList;
                installList = entries[k];
            }
            lock.broadcast();
            lock.unlock();
            return -1;
        }
        freeInstallEntry(entries[i]);
    }
    if (versionName) recordControlPoint();
    return 0;
}

void FtServ::recordControlPoint() {
    lock.lock();
    ControlPointFile* files = controlPointFiles;
    controlPointFiles = nullptr;
    ControlPointRecord* r = new ControlPointRecord(2, versionStamp, versionKey, versionName, versionNumber1,
                                                   versionNumber2, (long)time(nullptr), files);
    lock.unlock();
    std::string guid = r->guid ? r->guid : "";
    int rc = -1;
    if (_config.saveControlPoint)
        rc = _config.saveControlPoint(r);
    else
        delete r;
    // The owner answers once its file holds the record, so the acknowledgement that follows this
    // install never stands for a record a crash of the owner can still lose.
    if (rc != 0) {
        // The install itself stands; the client learns that its record is missing.
        char text[256];
        snprintf(text, sizeof text, "Unable to record control point %s", guid.c_str());
        log(_debug_ft, ERROR, 0, logId, "%s", text);
        output((std::string(text) + "\n").c_str());
    }
}

int FtServ::doCleanup() {
    _curEntry = nullptr;
    lock.lock();
    FtInstallEntry* list = installList;
    installList = nullptr;
    lock.unlock();
    while (list) {
        FtInstallEntry* e = list;
        list = e->next;
        if (e->stagingPath) {
            FTLOG(DEBUG, "Cleanup operating on ... %s", e->stagingPath);
            // Removed only while its name still holds the entry this child made.
            // A tree's staging folder goes whole only while no other user could ever enter it, and
            // then only with the entries this child made at its top.
            std::string leaf, kept;
            struct stat st;
            int dirFd = openParentInRoot(e->stagingPath, &leaf);
            std::sort(e->made.begin(), e->made.end());
            if (dirFd >= 0 && statAt(dirFd, leaf.c_str(), &st) && st.st_dev == e->stagingDev &&
                st.st_ino == e->stagingIno) {
                if (removeRecorded(dirFd, leaf.c_str(), st, true, e->isTree ? &e->made : nullptr, nullptr,
                                   leaf, &kept) != 0 &&
                    errno != ENOENT && errno != ESTALE)
                    log(_debug_ft, ERROR, errno, logId, "Unable to clean temporary path %s", e->stagingPath);
                else if (!kept.empty())
                    log(_debug_ft, WARNING, 0, logId,
                        "Keeping temporary path %s as %s: it holds what this transfer did not make",
                        printable(e->stagingPath).c_str(), printable(kept.c_str()).c_str());
            }
            if (dirFd >= 0) close(dirFd);
        }
        freeInstallEntry(e);
    }
    return 0;
}

// ---------------------------------------------------------------- single-file get

void FtServ::sendFileFailed(int code, const char* text) {
    lock.lock();
    _out->writeInt64(-1);
    _out->writeInt32(code);
    _out->writeString(text);
    _out->flush();
    lock.unlock();
}

int FtServ::doSendFile() {
    char* text = nullptr;
    if (_in->readString(text) != 0 || !text) {
        free(text);
        sendFileFailed(kProtocolError, "Unexpected stream state while reading file");
        return -1;
    }
    FTLOG(DEBUG, "FtServ: doSendFile: %s", text);
    const char* colon = strchr(text, ':');
    char path[4096];
    int c = s_convertPath(colon ? colon + 1 : text, path, sizeof path);
    if (c != 0) {
        std::string m = std::string("Unable to access file: ") +
                        (c == 36 ? "Starting path component was not a file system" : "");
        free(text);
        sendFileFailed(c, m.c_str());
        return -1;
    }
    free(text);
    int fd = openInRoot(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        char m[4400];
        snprintf(m, sizeof m, "Unable to open file: %s (%s)", path, sysText(e).c_str());
        log(_debug_ft, ERROR, e, logId, "%s", m);
        sendFileFailed(e == EPERM || e == EACCES ? kPermissionDenied : e == ENOENT ? kNotFound : kIoError, m);
        return -1;
    }
    // Only a regular file is sent, as the directory's remote reads do: a device or a FIFO would
    // stream without end or nothing at all as if it were a file.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        char m[4400];
        snprintf(m, sizeof m, "Unable to open file: %s (%s)", path, "Not a regular file");
        log(_debug_ft, ERROR, 0, logId, "%s", m);
        close(fd);
        sendFileFailed(kNotFound, m);
        return -1;
    }
    lock.lock();
    doingSendFile = true;
    lock.broadcast();
    lock.unlock();
    startWriteThread();
    std::vector<char> buf(kGetChunk);
    long long sent = 0, known = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) known = st.st_size;
    bool first = true;
    auto sizeNow = [&] {
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > known) known = st.st_size;
    };
    int rc = 0;
    while (!isDone()) {
        if (sent >= known) {
            sizeNow();
            if (!first && sent == known) {
                // Everything is out: wait for the file to grow or the client's stop word.
                FTLOG(TRACE, "FtServ: entering tail behavior");
                lock.lock();
                if (!done) lock.wait(scaled(kTailWaitMs));
                lock.unlock();
                sizeNow();
            }
        }
        first = false;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            FTLOG(DEBUG, "FtServ: Error");
            lock.lock();
            _out->writeInt64(0);
            _out->writeBytes(0, "");
            _out->flush();
            lock.unlock();
            pauseMs(scaled(kNoDataPauseMs));
            continue;
        }
        if (n < 0) {
            int e = errno;
            markDone();
            std::string m = "FtServ: Unable to read file: " + sysText(e);
            sendFileFailed(kIoError, m.c_str());
            rc = -1;
            break;
        }
        sent += n;
        if (known < sent) known = sent;
        FTLOG(TRACE, "FtServ: sending %d bytes, size = %lld, totalXfer = %lld", (int)n, known, sent);
        lock.lock();
        _out->writeInt64(known);
        _out->writeBytes((size_t)n, buf.data());
        _out->flush();
        lock.unlock();
        if (_out->getError() != 0) markDone();
    }
    close(fd);
    return rc;
}

// ---------------------------------------------------------------- single-file put

void FtServ::writeFileReply(int code, const char* text) {
    lock.lock();
    _out->writeInt32(code);
    if (text) _out->writeString(text);
    _out->flush();
    lock.unlock();
}

int FtServ::doWriteFile() {
    FTLOG(DEBUG, "FtServ: in doWriteFile");
    char* text = nullptr;
    int flags = 0;
    if (_in->readString(text) != 0 || !text || _in->readInt32(flags) != 0) {
        free(text);
        writeFileReply(kProtocolError, "Unexpected stream state while reading file");
        return -1;
    }
    FTLOG(DEBUG, "FtServ: doWriteFile: fileName = %s, flags = %04o", text, flags);
    const char* colon = strchr(text, ':');
    const char* rest = colon ? colon + 1 : text;
    char path[4096];
    int c = s_convertPath(rest, path, sizeof path);
    if (c != 0) {
        std::string m = std::string("Unable to conver file path: ") + rest;
        free(text);
        writeFileReply(c, m.c_str());
        return -1;
    }
    free(text);
    FTLOG(DEBUG, "FtServ: doWriteFile: after conversion, path is %s", path);

    // The bytes go to a temporary beside the real target (a final link is followed, inside the
    // root), which replaces it only when the client finished.
    std::string target = path;
    std::string leaf;
    int dirFd = -1;
    bool existing = false;
    struct stat st;
    for (int hops = 0;; hops++) {
        if (dirFd >= 0) close(dirFd);
        dirFd = openParentInRoot(target.c_str(), &leaf);
        if (dirFd < 0) break;
        if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == EACCES) {
                std::string m = "Unable to stat file: " + sysText(errno);
                close(dirFd);
                writeFileReply(kPermissionDenied, m.c_str());
                return -1;
            }
            break;  // a new file
        }
        if (!S_ISLNK(st.st_mode)) {
            existing = true;
            break;
        }
        // A link is followed only when no other user may have put it there: this user's or root's,
        // in a folder where no other user may make entries (nor move one of this user's in).
        if (!trustedLink(dirFd, st)) {
            std::string m = "Unable to open file: " + std::string(path) +
                            " (a link another user may have put there is not followed)";
            log(_debug_ft, WARNING, 0, logId, "FtServ: doWriteFile: not following link %s: %s",
                printable(target.c_str()).c_str(), "another user may have put it there");
            close(dirFd);
            writeFileReply(kPermissionDenied, m.c_str());
            return -1;
        }
        char link[4096];
        ssize_t n = readlinkat(dirFd, leaf.c_str(), link, sizeof link - 1);
        if (n <= 0 || hops >= 40) {
            close(dirFd);
            dirFd = -1;
            errno = n <= 0 ? errno : ELOOP;
            break;
        }
        link[n] = 0;
        if (link[0] == '/') {
            target = link;
        } else {
            size_t slash = target.rfind('/');
            target = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
        }
    }
    if (dirFd < 0) {
        int e = errno;
        char m[4400];
        snprintf(m, sizeof m, "Unable to open file: %s (%s)", path, sysText(e).c_str());
        log(_debug_ft, ERROR, e, logId, "FtServ: doWriteFile: Unable to open file: %s, %s", path,
            sysText(e).c_str());
        writeFileReply(e == EACCES ? kPermissionDenied : kProtocolError, m);
        return -1;
    }
    if (existing && !(flags & 1)) {
        FTLOG(DEBUG, "FtServ: doWriteFile: file already exists and no overwrite flag was specified");
        close(dirFd);
        writeFileReply(kAlreadyExists, "File already exists");
        return -1;
    }
    std::string tmp;
    int fd = -1;
    if (existing && !S_ISREG(st.st_mode))
        errno = EISDIR;
    else
        fd = createTemp(dirFd, leaf, &tmp);
    if (fd < 0) {
        int e = errno;
        char m[4400];
        snprintf(m, sizeof m, "Unable to open file: %s (%s)", path, sysText(e).c_str());
        log(_debug_ft, ERROR, e, logId, "FtServ: doWriteFile: Unable to open file: %s, %s", path,
            sysText(e).c_str());
        close(dirFd);
        writeFileReply(e == EACCES ? kPermissionDenied : kProtocolError, m);
        return -1;
    }
    // The new content keeps the old file's mode (and owner and group where the user may set them),
    // but only of a version that is this target's own. Where other users may rename the folder's
    // entries, what stands at the name may be a file one of them put or moved there: only this
    // destination's recorded install counts, and anything else (or nothing) gives a private file.
    // Where others may make entries, even where none may rename them (a sticky folder), what stands
    // at the name may be a file one of them made, or one of this user's he moved in, there to
    // receive these bytes: only a folder where nobody else may make entries vouches for it.
    bool renamable = renamableHere(dirFd);
    struct stat dst;
    bool othersMake = fstat(dirFd, &dst) != 0 || othersMayMakeEntries(dst);
    bool own = existing && (isRecordedInstall(dirFd, leaf, st, targetOf(path), true) || (!renamable && !othersMake));
    fchmod(fd, own ? (st.st_mode & 07777) : renamable || existing ? 0600 : 0644);
    if (own && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed for this user: the file is theirs now.
    }
    writeFd = fd;
    FTLOG(DEBUG, "FtServ: sending opened without error marker");
    writeFileReply(0, nullptr);
    bool ended = false;
    bool failed = false;
    while (!isDone()) {
        long long offset = 0;
        if (_in->readInt64(offset) != 0) {
            FTLOG(DEBUG, "FtServ: read error, expected number of bytes");
            markDone();
            break;
        }
        if (offset == -1) {
            FTLOG(DEBUG, "FtServ: got EOF marker");
            ended = true;
            markDone();
            break;
        }
        size_t len = 0;
        char* data = nullptr;
        if (_in->readBytes(len, data) != 0) {
            free(data);
            markDone();
            break;
        }
        bool ok = offset >= 0 && lseek(fd, (off_t)offset, SEEK_SET) == (off_t)offset &&
                  writeAll(fd, (const unsigned char*)data, len);
        free(data);
        if (!ok) {
            int e = offset < 0 ? EINVAL : errno;
            log(_debug_ft, ERROR, e, logId, "Unable to write to file: %s", path);
            writeFileReply(kProtocolError, sysText(e).c_str());
            markDone();
            failed = true;
            break;
        }
    }
    FTLOG(DEBUG, "FtServ: write loop exits");
    writeFd = -1;
    if (!ended || failed) {
        // Cut short: the old file stays as it was.
        dropTemp(dirFd, fd, tmp);
        close(dirFd);
        return 0;
    }
    std::string kept;
    int committed = fsync(fd) != 0 ? -1
                                   : commitTemp(
                                         dirFd, fd, tmp, leaf, &kept, [&] { return renamableHere(dirFd); },
                                         true, nullptr, targetOf(target));
    // Logged only: a put answers on the stream itself, where an output message would not be read.
    if (!kept.empty())
        log(_debug_ft, WARNING, 0, logId,
            "Warning: what stood at %s is kept beside it as %s: another user may have put it there",
            printable(path).c_str(), printable(kept.c_str()).c_str());
    if (committed != 0) {
        int e = errno;
        dropTemp(dirFd, fd, tmp);
        close(dirFd);
        log(_debug_ft, ERROR, e, logId, "Unable to write to file: %s", path);
        writeFileReply(kProtocolError, sysText(e).c_str());
        return 0;
    }
    close(fd);
    close(dirFd);
    FTLOG(DEBUG, "FtServ: sending close OK");
    writeFileReply(0, "");
    FTLOG(DEBUG, "FtServ: doWriteFile completes");
    return 0;
}
