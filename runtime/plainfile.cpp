/*
 * Opens, reads and replaces files by name below a directory descriptor, and decides whether an
 * entry is acceptable from fstat on the opened descriptor, so the check and the later use concern
 * the same file. openPlainFile clears foreign entries away through moveAside; writeWholeFile
 * builds temporaries whose name pattern isWholeFileTemporary parses and removeDeadTemporaries
 * sweeps, so those three must change together. For reading, openRegularForRead goes through
 * openTrustedRegular and openRegularAt, and plainStream wraps the descriptor. Failures travel in
 * errno, which is why cleanup calls are bracketed by saving and restoring it.
 */
#include "runtime/plainfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/fdwalk.h"
#include "runtime/qibrane_os.h"

namespace {

// A link count above one means the same inode has another name somewhere, so writing here would
// change that file too.
bool isPlain(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Errors of an open that met something other than a plain file at the name.
bool refusedOpen(int e) { return e == ELOOP || e == ENXIO || e == EISDIR || e == ENOTDIR || e == EOPNOTSUPP; }

// Moves the entry name out of the way under a fresh name beside it; removes it when it cannot be
// moved. True once the name is free; where names where it went ("" when removed).
bool moveAside(int dirfd, const char* name, char* where, size_t whereLen) {
    // Shared by all threads, hence the atomic add; with the pid it keeps two callers from choosing
    // the same name.
    static unsigned counter = 0;
    for (int i = 0; i < 8; i++) {
        char to[4200];
        // The precision leaves about 200 bytes of the buffer for the suffix, so a long name is cut
        // and the suffix stays whole.
        snprintf(to, sizeof to, "%.4000s.refused-%ld-%d-%u", name, (long)time(NULL), (int)getpid(),
                 __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
        // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being overwritten;
        // only that error is worth another try with the next counter value.
        if (renameat2(dirfd, name, dirfd, to, RENAME_NOREPLACE) == 0) {
            snprintf(where, whereLen, "%s", to);
            return true;
        }
        // The entry has vanished by itself; the unlinkat below then also meets ENOENT and reports
        // the name as free.
        if (errno == ENOENT) break;
        if (errno != EEXIST) break;
    }
    where[0] = 0;
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
    // Plain unlinkat refuses a directory. This removes an empty one; one with entries stays, and
    // the result is false.
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

namespace {

// fsync of the directory at path under dirfd.
int syncDirAt(int dirfd, const char* path) {
    int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // close() may change errno, and the caller needs the one from fsync.
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

}  // namespace

int syncDir(int dirfd) { return syncDirAt(dirfd, "."); }

int syncParentDir(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == NULL) return syncDir(AT_FDCWD);
    // "/a/b" gives "/a"; for "/b" the slash is the first character, so one character is kept and
    // the result is "/" rather than an empty path.
    std::string dir(path, slash == path ? 1 : (size_t)(slash - path));
    return syncDirAt(AT_FDCWD, dir.c_str());
}

int writeWholeFile(int dirfd, const char* name, const void* data, size_t len, mode_t mode) {
    const char* slash = strrchr(name, '/');
    std::string dir = slash == NULL ? std::string(".") : std::string(name, slash == name ? 1 : (size_t)(slash - name));
    // The temporary, the rename and the final fsync all use this one descriptor, so they act on
    // the same directory even if its path is renamed meanwhile.
    int dfd = openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    const char* leaf = slash == NULL ? name : slash + 1;
    static unsigned counter = 0;
    char tmp[4200];
    int fd = -1;
    for (int i = 0; i < 16 && fd < 0; i++) {
        // For leaf "state", pid 812 and counter 3 this gives ".state.tmp-812-3". The pid tells
        // removeDeadTemporaries whose file it is.
        snprintf(tmp, sizeof tmp, ".%.4000s.tmp-%d-%u", leaf, (int)getpid(),
                 __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
        fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    int e = 0;
    bool ok = fd >= 0;
    if (!ok) e = errno;
    // The mode given to openat was reduced by the umask; this sets it exactly.
    if (ok && fchmod(fd, mode) != 0) ok = false, e = errno;
    const char* p = (const char*)data;
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in; otherwise the loop could spin
        // without progress.
        if (n <= 0) {
            e = n < 0 ? errno : EIO;
            ok = false;
            break;
        }
        done += (size_t)n;
    }
    // The data must be on disk before the rename, or a power cut could leave the name pointing at
    // an incomplete file.
    if (ok && fsync(fd) != 0) ok = false, e = errno;
    // The descriptor is closed on every path, but a close error counts only when nothing failed
    // earlier, so the first error is kept.
    if (fd >= 0 && close(fd) != 0 && ok) ok = false, e = errno;
    if (ok && renameat(dfd, tmp, dfd, leaf) != 0) ok = false, e = errno;
    if (!ok && fd >= 0) unlinkat(dfd, tmp, 0);
    // Makes the rename itself durable. When this fails the result is -1 although the new content
    // already stands under the name.
    if (ok && fsync(dfd) != 0) ok = false, e = errno;
    close(dfd);
    errno = e;
    return ok ? 0 : -1;
}

const char* entryKind(const struct stat* st, char* buf, size_t len) {
    if (S_ISLNK(st->st_mode)) return "a symbolic link";
    if (S_ISFIFO(st->st_mode)) return "a FIFO";
    if (S_ISDIR(st->st_mode)) return "a directory";
    if (S_ISSOCK(st->st_mode)) return "a socket";
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) return "a device";
    if (S_ISREG(st->st_mode) && st->st_nlink != 1) {
        snprintf(buf, len, "a file with %lu links", (unsigned long)st->st_nlink);
        return buf;
    }
    return "not a plain file";
}

int openPlainFile(int dirfd, const char* name, int flags, mode_t mode, char* warning, size_t warningLen) {
    if (warning && warningLen) warning[0] = 0;
    // O_NONBLOCK lets the open of a FIFO without a reader fail with ENXIO instead of waiting.
    // O_TRUNC from flags is left out on purpose: it would empty a file before it was checked.
    int base = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & O_APPEND);
    // Each round either settles the name or clears it and tries again, since another process can
    // fill the name in between. After four rounds the call gives up with EEXIST.
    for (int attempt = 0; attempt < 4; attempt++) {
        int fd = openat(dirfd, name, base);
        if (fd < 0 && errno == ENOENT) {
            fd = openat(dirfd, name, base | O_CREAT | O_EXCL, mode);
            if (fd < 0) {
                // Someone created the name between the two opens; the next round opens and
                // examines what is there.
                if (errno == EEXIST) continue;
                return -1;
            }
            if (fchmod(fd, mode) != 0 || !fdwalk::clearNonBlock(fd)) {
                int e = errno;
                close(fd);
                errno = e;
                return -1;
            }
            return fd;
        }
        struct stat st;
        if (fd >= 0) {
            if (fstat(fd, &st) == 0 && isPlain(st)) {
                // Truncation happens only now, on a descriptor known to be a regular file with one
                // link.
                if (((flags & O_TRUNC) && ftruncate(fd, 0) != 0) || !fdwalk::clearNonBlock(fd)) {
                    int e = errno;
                    close(fd);
                    errno = e;
                    return -1;
                }
                return fd;
            }
            close(fd);
        } else if (!refusedOpen(errno)) {
            return -1;
        }
        // Something was planted at the name: never written, moved out of the way.
        char kindBuf[64];
        // A refused open left st unfilled, so the entry is looked at by name. The answer serves
        // only the warning text.
        const char* kind = fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0
                               ? entryKind(&st, kindBuf, sizeof kindBuf)
                               : "not a plain file";
        char where[4200];
        if (!moveAside(dirfd, name, where, sizeof where)) {
            int e = errno;
            if (warning && warningLen)
                snprintf(warning, warningLen, "Warning: %s is %s and could not be moved aside", name, kind);
            errno = e;
            return -1;
        }
        // The warning survives a later successful round, so a caller can receive a valid
        // descriptor together with a non-empty warning.
        if (warning && warningLen) {
            if (where[0])
                snprintf(warning, warningLen, "Warning: %s was %s, not a file of its own; moved aside to %s",
                         name, kind, where);
            else
                snprintf(warning, warningLen, "Warning: %s was %s, not a file of its own; removed", name,
                         kind);
        }
    }
    errno = EEXIST;
    return -1;
}

ssize_t readPlainFile(int dirfd, const char* name, char* buf, size_t len) {
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = 0;
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !isPlain(st)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    size_t got = 0;
    // One byte is reserved for the terminator. A longer file is cut without an error: with len 16,
    // at most 15 bytes are returned.
    while (got < len - 1) {
        ssize_t n = read(fd, buf + got, len - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        // A read that failed is not a shorter file.
        if (n < 0) {
            int e = errno;
            close(fd);
            buf[0] = 0;
            errno = e;
            return -1;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = 0;
    return (ssize_t)got;
}

bool isWholeFileTemporary(const char* leaf, long* pid) {
    if (!leaf || leaf[0] != '.') return false;
    const char* tag = strstr(leaf, ".tmp-");
    // The last ".tmp-" is the marker: the name before it may hold one of its own.
    for (const char* at = tag; at; at = strstr(at + 1, ".tmp-")) tag = at;
    // A marker at the very start means there is no name before it, as in ".tmp-5-1".
    if (!tag || tag == leaf) return false;
    const char* p = tag + 5;
    char* end = nullptr;
    // strtol would accept blanks, a sign or leading zeros, which writeWholeFile never produces.
    if (*p < '1' || *p > '9') return false;
    long v = strtol(p, &end, 10);
    if (!end || *end != '-' || v <= 0) return false;
    p = end + 1;
    if (*p < '0' || *p > '9') return false;
    strtoul(p, &end, 10);
    if (!end || *end != 0) return false;
    if (pid) *pid = v;
    return true;
}

int removeDeadTemporaries(int dir, const char* prefix) {
    // A separate open gives closedir a descriptor of its own to close and a fresh read position;
    // the caller's dir stays open.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : NULL;
    if (!d) {
        if (fd >= 0) close(fd);
        return 0;
    }
    // Names are collected first and removed afterwards, so deletions do not disturb the running
    // readdir.
    std::vector<std::string> dead;
    while (struct dirent* e = readdir(d)) {
        long pid = 0;
        if (prefix && strncmp(e->d_name, prefix, strlen(prefix)) != 0) continue;
        if (!isWholeFileTemporary(e->d_name, &pid)) continue;
        // Another thread of this process may be writing its own temporary. Larger numbers do not
        // fit pid_t: 4294967295 would become -1, which kill() takes as every process.
        if (pid == (long)getpid() || pid > 0x7fffffffL) continue;
        // A live process (or one of another user, EPERM) may be writing it still.
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        dead.push_back(e->d_name);
    }
    int n = 0;
    for (const std::string& leaf : dead) {
        // The name must still hold a regular file when it goes.
        struct stat st;
        if (fstatat(dirfd(d), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlinkat(dirfd(d), leaf.c_str(), 0) == 0) n++;
    }
    closedir(d);
    return n;
}

int openOwnDir(int dirfd, const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd = openat(path[0] == '/' ? AT_FDCWD : dirfd, path[0] == '/' ? "/" : ".",
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string rest = path;
    size_t at = 0;
    // Opens one component from the descriptor of the previous one; "a//./b" opens "a", then "b".
    // O_NOFOLLOW covers only the last component of a path, so each is given alone.
    while (fd >= 0 && at < rest.size()) {
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        errno = e;
        fd = next;
    }
    if (fd < 0) return -1;
    struct stat st;
    // Checked on the final descriptor, the one the caller receives. Any failure here, fstat's
    // included, is reported as EPERM.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Unlike isPlain, this accepts a regular file with several links; plainStream adds that condition.
// For a missing file *why becomes empty, so callers can stay silent.
int openRegularAt(int dir, const char* leaf, std::string* why) {
    char buf[256];
    int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int e = errno;
    struct stat st;
    if (fd < 0) {
        *why = e == ELOOP ? "it is a link" : e != ENOENT ? s_strerror(e, buf, sizeof buf) : "";
    } else if (fstat(fd, &st) != 0) {
        e = errno;
        *why = s_strerror(e, buf, sizeof buf);
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        *why = std::string("it is ") + entryKind(&st, buf, sizeof buf) + ", not a regular file";
    } else if (!fdwalk::clearNonBlock(fd)) {
        e = errno;
        *why = s_strerror(e, buf, sizeof buf);
    } else {
        return fd;
    }
    if (fd >= 0) close(fd);
    errno = e;
    return -1;
}

int openTrustedRegular(const char* path, bool followLast, std::string* why, int* dirFd) {
    char buf[256];
    if (dirFd) *dirFd = -1;
    std::string leaf, how;
    int dir = fdwalk::openTrustedParent(path, followLast, &leaf, &how);
    if (dir < 0) {
        // Saved before the strings are built, since allocation may change errno.
        int e = errno;
        *why = !how.empty() ? how : e != ENOENT ? s_strerror(e, buf, sizeof buf) : "";
        errno = e;
        return -1;
    }
    // On failure the folder is closed here and *dirFd stays -1, so the caller has something to
    // close only after success.
    int fd = openRegularAt(dir, leaf.c_str(), why);
    if (fd < 0) {
        int e = errno;
        close(dir);
        errno = e;
        return -1;
    }
    if (dirFd)
        *dirFd = dir;
    else
        close(dir);
    return fd;
}

FILE* openRegularForRead(const char* path, std::string* why) {
    int fd = openTrustedRegular(path, false, why);
    if (fd < 0) return NULL;
    return plainStream(fd, why);
}

// Takes over fd: it is closed on every failure, and after success fclose() on the stream closes
// it.
FILE* plainStream(int fd, std::string* why) {
    // A second name may be one another user made for a file he may not read.
    struct stat st;
    // Zeroed so that a failed fstat leaves the link count at 0 and the message is taken from
    // errno.
    memset(&st, 0, sizeof st);
    if (fstat(fd, &st) != 0 || !isPlain(st)) {
        int e = errno;
        char buf[256];
        *why = st.st_nlink > 1 ? std::string("it is ") + entryKind(&st, buf, sizeof buf) + ", not a plain file"
                               : s_strerror(e, buf, sizeof buf);
        close(fd);
        errno = st.st_nlink > 1 ? EINVAL : e;
        return NULL;
    }
    FILE* f = fdopen(fd, "r");
    if (f != NULL) return f;
    int e = errno;
    char buf[256];
    *why = s_strerror(e, buf, sizeof buf);
    close(fd);
    errno = e;
    return NULL;
}
