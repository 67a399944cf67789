// Receiving files and trees, and block sync, on the file-transfer server. Every path the client
// names is resolved by the kernel beneath a directory descriptor: the destination under the stream's
// root, entry names beneath the receive directory without following any link, so that neither ".."
// nor a link received earlier can lead outside.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "filetransfer/adler.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftat.h"
#include "filetransfer/ftdigest.h"
#include "filetransfer/ftproto.h"
#include "filetransfer/ftserv.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/unix_creds.h"

#define FTLOG(level, ...) log(_debug_ft, level, 0, logId, __VA_ARGS__)

namespace {

const size_t kMaxName = 4095;
const size_t kInflateOut = 262144;
const int kRepliesPerFlush = 32;
// Digests worked out ahead of the reply being written while more requests are at hand.
const size_t kDigestsAhead = 256;
// Replaced files from this size on are closed on a thread of their own.
const long long kCloseAsideFrom = 8LL << 20;
const int kMaxBlock = 16 << 20;
const unsigned long long kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// A full copy may carry what the client read past its size, up to one read, when changes are
// tolerated. Protocol 1 has no word for that, so its files may always carry it.
const long long kGrowthAllowed = 32768;
// Suffixes tried after ".<source>.<seconds>" when that staging name is taken; the clean-up knows
// suffixes of up to four digits.
const int kStagingSuffixes = 1000;

}  // namespace

namespace ftat {

bool isOneComponent(const char* s) {
    return s && *s && strlen(s) <= 255 && !strchr(s, '/') && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

// Plain relative names: no leading '/', no empty, "." or ".." component.
bool isPlainRelative(const char* s) {
    if (!s || !*s || strlen(s) > kMaxName || *s == '/') return false;
    const char* p = s;
    for (;;) {
        const char* e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
        if (!e) return true;
        p = e + 1;
    }
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// MD5 over up to length bytes from offset, as hexadecimal text; false on a read error.
bool md5At(int fd, long long offset, long long length, char out[33]) {
    // Fetched once: a lookup per digest costs more than a small range's digest and contends
    // between the threads digesting at once.
    static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md5 ? md5 : EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    static thread_local std::vector<unsigned char> buf(65536);
    bool ok = true;
    while (length > 0) {
        size_t want = length < (long long)buf.size() ? (size_t)length : buf.size();
        ssize_t n = pread(fd, buf.data(), want, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), (size_t)n);
        offset += n;
        length -= n;
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(ctx, d, &dl);
    EVP_MD_CTX_free(ctx);
    md5_digestToString(d, out);
    return ok;
}


namespace {

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holdsEntry(int dirFd, const char* leaf, const struct stat& st) {
    struct stat now;
    return fstatat(dirFd, leaf, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(now, st);
}

// A folder of this user that no other user may write: nobody else can have put anything in it.
bool ownUnwritable(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of this user that no other user may enter.
bool ownClosed(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Removes what the open folder fd holds, entering a folder only when `all` or it is this user's and
// no other user may write it, each opened and checked to be the entry looked at. *left when
// anything stays.
void emptyFolder(int fd, bool all, const MadeList* only, const MadeList* folders, const Born* listedBy,
                 bool* left) {
    int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        *left = true;
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) *left = true;
            continue;
        }
        if (only && !listedIn(only, st)) {
            *left = true;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Where a list says what a transfer made, a file another user moved in stays too.
            if (folders && (!listedIn(folders, st) || (listedBy && !bornBy(fd, n.c_str(), *listedBy)))) {
                *left = true;
                continue;
            }
            if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) *left = true;
            continue;
        }
        int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now;
        if (sub < 0 || fstat(sub, &now) != 0 || !sameInode(now, st) || !(all || ownUnwritable(now)) ||
            (folders && (!listedIn(folders, now) || (listedBy && !bornBy(sub, "", *listedBy))))) {
            if (sub >= 0) close(sub);
            *left = true;
            continue;
        }
        bool subLeft = false;
        emptyFolder(sub, all, nullptr, nullptr, nullptr, &subLeft);
        close(sub);
        if (subLeft || (unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) *left = true;
    }
}

}  // namespace

bool bornBy(int dirFd, const char* leaf, const Born& by) {
    struct statx sx;
    if (by.sec < 0 ||
        statx(dirFd, leaf, *leaf ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 ||
        (sx.stx_mask & STATX_BTIME) == 0)
        return true;
    return sx.stx_btime.tv_sec < by.sec || (sx.stx_btime.tv_sec == by.sec && sx.stx_btime.tv_nsec <= by.nsec);
}

bool listedIn(const MadeList* list, const struct stat& st) {
    return list &&
           std::binary_search(list->begin(), list->end(),
                              std::make_pair((unsigned long long)st.st_dev, (unsigned long long)st.st_ino));
}

int removeMade(int dirFd, const char* leaf, const struct stat& st, bool closed, const MadeList* only,
               const MadeList* folders, const Born* listedBy) {
    if (!holdsEntry(dirFd, leaf, st)) {
        errno = ESTALE;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (folders && (!listedIn(folders, st) || (listedBy && !bornBy(dirFd, leaf, *listedBy)))) return 1;
        return removeEntry(dirFd, leaf, st);
    }
    int fd = openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now;
    if (fstat(fd, &now) != 0 || !sameInode(now, st)) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    bool all = closed && ownClosed(now);
    if ((!all && !ownUnwritable(now)) ||
        (folders && (!listedIn(folders, now) || (listedBy && !bornBy(fd, "", *listedBy))))) {
        close(fd);
        return 1;
    }
    bool left = false;
    emptyFolder(fd, all, only, folders, listedBy, &left);
    close(fd);
    if (left) return 1;
    if (!holdsEntry(dirFd, leaf, st)) {
        errno = ESTALE;
        return -1;
    }
    if (unlinkat(dirFd, leaf, AT_REMOVEDIR) == 0) return 0;
    // Filled again meanwhile, by this user alone: it stays.
    return errno == ENOTEMPTY || errno == EEXIST ? 1 : -1;
}

std::string boundedLeaf(const std::string& leaf) {
    if (leaf.size() <= 200) return leaf;
    // A long name: its head and a hash of the whole, so that two long names rarely share one.
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ULL;
    char hex[24];
    snprintf(hex, sizeof hex, ".%016llx", h);
    return leaf.substr(0, 200) + hex;
}

std::string ownName(const std::string& base, const char* mark) {
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (unsigned int)random();
    // At most eight digits: nine or ten would read as the seconds of a staging name.
    return boundedLeaf(base) + mark + std::to_string((long)getpid()) + "." + std::to_string(r % 100000000u);
}

std::string keepAside(int dirFd, const std::string& leaf, const std::string& base, const struct stat& st) {
    for (int i = 0; i < 1000; i++) {
        if (!holdsEntry(dirFd, leaf.c_str(), st)) {
            errno = ESTALE;
            return "";
        }
        std::string n = ownName(base, ".kept.");
        if (renameNoReplace(dirFd, leaf.c_str(), dirFd, n.c_str()) == 0) {
            // Another entry renamed to the name just before: it goes back.
            if (!holdsEntry(dirFd, n.c_str(), st)) {
                renameNoReplace(dirFd, n.c_str(), dirFd, leaf.c_str());
                errno = ESTALE;
                return "";
            }
            return n;
        }
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

namespace {

// Checked and unlinked in a folder of this process's own: by its name in dirFd, another user could
// put any file at that name between the check and the unlink. 0; -1 with errno; -2 with errno when
// no such folder could be had (nothing was moved).
int dropViaOwnFolder(int dirFd, const std::string& name, const struct stat& st) {
    long long since = (long long)time(nullptr);
    // Descriptors are held for the folder and for the look inside it before it is made: one made
    // but never opened, or never looked into, could not be told from another user's at its name,
    // and would stay.
    int spare[2] = {fcntl(dirFd, F_DUPFD_CLOEXEC, 0), -1};
    if (spare[0] >= 0) spare[1] = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    auto release = [&] {
        int e = errno;
        for (int f : spare)
            if (f >= 0) close(f);
        errno = e;
    };
    if (spare[1] < 0) {
        release();
        return -2;
    }
    std::string priv;
    for (int i = 0; i < 100 && priv.empty(); i++) {
        std::string p = ownName(name, ".drop.");
        if (mkdirat(dirFd, p.c_str(), 0700) == 0) {
            priv = p;
        } else if (errno != EEXIST) {
            release();
            return -2;
        }
    }
    release();
    if (priv.empty()) return -2;
    if (_ftMadeDirHook) _ftMadeDirHook(priv.c_str());
    int pfd = openat(dirFd, priv.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ps;
    // Held as a tree's staging folder is: one that another process of this user just made and
    // holds, exchanged with the name, is as fresh and empty as this one, and is not taken for it. A
    // file system without locks holds nothing, and refuses none.
    auto heldElsewhere = [&] { return flock(pfd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; };
    if (pfd < 0 || !freshMadeDir(pfd, since) || heldElsewhere() || fstat(pfd, &ps) != 0) {
        // Another user's exchange with the name before the open: nothing is moved into it. Its
        // name taken away is his doing too, and must not read as the entry's own absence.
        int e = pfd < 0 && errno != ENOENT ? errno : EEXIST;
        if (pfd >= 0) close(pfd);
        errno = e;
        return -2;
    }
    int rc = -1, e = ESTALE;
    auto moveIn = [&] {
        if (renameat2(dirFd, name.c_str(), pfd, "v", RENAME_NOREPLACE) == 0) return true;
        return renameFlagsUnsupported(errno) && renameat(dirFd, name.c_str(), pfd, "v") == 0;
    };
    // Out of the folder to a name only while it is free: in one step where renames take flags, else
    // by a second link, which fails on a taken name as that rename does; a look and a plain rename
    // would replace what another user moved to the name between the two. Only a folder, or a file
    // this user may not link, goes after a look.
    auto moveOut = [&](const std::string& to) {
        if (renameat2(pfd, "v", dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (!renameFlagsUnsupported(errno)) return false;
        if (linkat(pfd, "v", dirFd, to.c_str(), 0) == 0) {
            unlinkat(pfd, "v", 0);
            return true;
        }
        if (errno == EEXIST) return false;
        struct stat taken;
        if (fstatat(dirFd, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return renameat(pfd, "v", dirFd, to.c_str()) == 0;
    };
    bool found = holdsEntry(dirFd, name.c_str(), st);
    if (found && _ftDropMoveHook) _ftDropMoveHook(dirFd, name.c_str());
    if (found && moveIn()) {
        if (_ftDropHook) _ftDropHook(pfd, "v");
        struct stat moved;
        if (fstatat(pfd, "v", &moved, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(moved, st)) {
            rc = unlinkat(pfd, "v", 0);
            e = errno;
        } else if (!moveOut(name)) {
            // What another user put at the name meanwhile goes back beside it.
            for (int i = 0; i < 100; i++)
                if (moveOut(ownName(name, ".kept.")) || errno != EEXIST) break;
        }
    } else if (found && errno != ENOENT) {
        // The move's own failure only while the name still holds the entry: what another user put
        // there meanwhile (a folder of his this user may not move) is ESTALE, as is a name found
        // holding another entry, whatever error the caller met last.
        int moveErr = errno;
        if (holdsEntry(dirFd, name.c_str(), st)) e = moveErr;
    }
    // The folder goes only while its name holds it, and only when empty.
    struct stat now;
    if (fstatat(dirFd, priv.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(now, ps))
        unlinkat(dirFd, priv.c_str(), AT_REMOVEDIR);
    close(pfd);
    errno = e;
    return rc;
}

}  // namespace

int removeEntry(int dirFd, const std::string& name, const struct stat& st) {
    struct stat dst, now;
    if (fstat(dirFd, &dst) != 0) return -1;
    if (!holdsEntry(dirFd, name.c_str(), st)) {
        errno = ESTALE;
        return -1;
    }
    if (othersMayMakeEntries(dst)) {
        int r = dropViaOwnFolder(dirFd, name, st);
        if (r != -2) return r;
        // No folder of its own (no room, no links left): the entry goes by its name only where no
        // other user may rename it away and put another there, a sticky folder and an entry of this
        // user's.
        int e = errno;
        if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(now, st)) {
            // Taken from the name meanwhile: what stands there now is not this entry.
            errno = ESTALE;
            return -1;
        }
        if (othersMayRename(dst) || now.st_uid != geteuid()) {
            log(_debug_ft, WARNING, e, 0, "Leaving %s: no folder of this process could be made to remove it in",
                printableText(name.c_str()).c_str());
            errno = e;
            return -1;
        }
    }
    // Nobody else may change what the name holds: checked above, it is unlinked by the name.
    return unlinkat(dirFd, name.c_str(), 0);
}

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to,
                    const std::function<void()>& between) {
    if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!renameFlagsUnsupported(errno)) return -1;
    struct stat st;
    if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (linkat(fromDir, from, toDir, to, 0) == 0) {
            if (!holdsEntry(toDir, to, st)) {
                // Another entry put at from between the look and the link: its second name goes
                // again while it keeps the first, so that no name of this process stays on it.
                struct stat got;
                if (fstatat(toDir, to, &got, AT_SYMLINK_NOFOLLOW) == 0 && got.st_nlink > 1 &&
                    holdsEntry(fromDir, from, got))
                    removeEntry(toDir, to, got);
                errno = ESTALE;
                return -1;
            }
            if (between) between();
            // Another entry at from by now is not what was linked: that one has its new name.
            if (removeEntry(fromDir, from, st) == 0 || errno == ESTALE) return 0;
            // The old name stays: the new one goes, so that nothing is left under both.
            int e = errno;
            removeEntry(toDir, to, st);
            errno = e;
            return -1;
        }
        if (errno == EEXIST) return -1;
    }
    struct stat taken;
    if (fstatat(toDir, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromDir, from, toDir, to);
}

int clearForEntry(int dirFd, const std::string& leaf, std::string* kept, bool renamable,
                  const std::string& target) {
    struct stat st, dst;
    moveRecordOff(dirFd, leaf);
    if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode) && renamable) {
        // Any file of this user's another one moved there: kept, not removed; only this user's
        // recorded install of the name goes, once moved to a name of this process and found there.
        if (isRecordedInstall(dirFd, leaf, st, target) && removeEntry(dirFd, leaf, st) == 0) return 0;
        std::string n = keepAside(dirFd, leaf, leaf, st);
        if (n.empty()) return errno == ENOENT || errno == ESTALE ? 0 : -1;
        if (kept) *kept = n;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
    if (fstat(dirFd, &dst) != 0) return -1;
    // Where another user may rename this user's entries, the directory may be any of the user's,
    // renamed to the name by one who could not empty it himself: it is only moved aside.
    int r = renamable || othersMayMakeEntries(dst) ? 1 : removeMade(dirFd, leaf.c_str(), st);
    if (r == 0) return 0;
    if (r < 0) return errno == ENOENT ? 0 : -1;
    std::string n = keepAside(dirFd, leaf, leaf, st);
    if (n.empty()) return -1;
    if (kept) *kept = n;
    return 0;
}

std::string tempNameFor(const std::string& leaf, int attempt) {
    char host[256] = "";
    s_gethostname(host, sizeof host);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long v = (long long)makeHash(host) + 65LL * tv.tv_usec + attempt;
    if (v < 0) v = -v;
    std::string base = leaf.size() > 200 ? leaf.substr(0, 200) : leaf;
    return base + ".qibranetmp." + std::to_string(v);
}

// A new empty file for leaf's content in dirFd: unnamed where the file system allows it, otherwise
// a fresh name made exclusively. *name is empty for an unnamed file.
int createTemp(int dirFd, const std::string& leaf, std::string* name) {
    name->clear();
    int fd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    for (int i = 0; i < 100; i++) {
        std::string n = tempNameFor(leaf, i);
        fd = openat(dirFd, n.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int dropTemp(int dirFd, int fd, const std::string& name) {
    struct stat st, dst;
    bool have = fd >= 0 && fstat(fd, &st) == 0;
    int rc = 0, e = 0;
    if (name.empty()) {
        // Unnamed: it goes with its descriptor.
    } else if (have) {
        rc = removeEntry(dirFd, name, st);
        e = errno;
        // Left at its name (not ESTALE: the name held it): at least it holds nothing, so that it
        // takes no room. Elsewhere the file may be what a commit put in place.
        if (rc != 0 && e != ESTALE && ftruncate(fd, 0) != 0) rc = -1;
    } else if (fstat(dirFd, &dst) == 0 && !othersMayMakeEntries(dst)) {
        // Without its file to compare, the name is trusted only where nobody else makes entries.
        rc = unlinkat(dirFd, name.c_str(), 0);
        e = errno;
    } else {
        rc = -1;
        e = ESTALE;
        log(_debug_ft, WARNING, 0, 0, "Leaving %s: it cannot be told to be this transfer's temporary",
            printableText(name.c_str()).c_str());
    }
    if (fd >= 0) close(fd);
    errno = e;
    return rc == 0 || e == ENOENT ? 0 : -1;
}

bool renameFlagsUnsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

namespace {

// Gives the unnamed file fd a temporary name beside leaf: the name, or "" with errno.
std::string nameUnnamed(int dirFd, int fd, const std::string& leaf) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int i = 0; i <= 100; i++) {
        std::string name = tempNameFor(leaf, i);
        if (linkat(AT_FDCWD, proc, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) break;
    }
    return "";
}

const char kInstalledMagic[] = "qibrane installed 1";
// Room for the leaf and the target as the job named it (each up to a path's length).
const size_t kMaxInstalledRecord = 16384;
// The mark an install leaves on a file it committed: what installedKey says of it, and the folder
// it was committed in (markKey).
const char kInstalledMark[] = "user.qibrane.installed";

std::string devIno(const struct stat& st) {
    return std::to_string((unsigned long long)st.st_dev) + " " +
           std::to_string((unsigned long long)st.st_ino);
}

// What proves an entry the install of target (the destination path as the job named it): its
// device, inode, size and modification time. Only the entry's owner may set that time to anything
// but now, and renaming the entry leaves it as it was (its change time moves).
std::string installedKey(const struct stat& st, const std::string& target) {
    return "2 " + devIno(st) + " " + std::to_string((long long)st.st_size) + " " +
           std::to_string((long long)st.st_mtim.tv_sec) + " " +
           std::to_string((long long)st.st_mtim.tv_nsec) + '\0' + target + '\0';
}

// The mark of an install of target committed as st in the folder dst. A mark moves with its file,
// wherever its owner moves it; bound to the folder, as a record is, it vouches for nothing in any
// other folder, such as one another user exchanged to the target's place.
std::string markKey(const struct stat& st, const std::string& target, const struct stat& dst) {
    return installedKey(st, target) + devIno(dst) + '\0';
}

std::string changeText(const struct stat& st) {
    return std::to_string((long long)st.st_ctim.tv_sec) + " " + std::to_string((long long)st.st_ctim.tv_nsec);
}

// What the record of leaf says of the entry it put there: installedKey and its change time.
std::string installedText(const struct stat& target, const std::string& boundTo) {
    return installedKey(target, boundTo) + changeText(target);
}

// Whether a record's body names st as the install of target. An entry of another owner (kept on
// the client's word) must also be unchanged since, by its change time: he may set any time.
// A body of an earlier form (no target) never does.
bool namesInstall(const std::string& body, const struct stat& st, const std::string& target) {
    std::string key = installedKey(st, target);
    if (body.compare(0, key.size(), key) != 0) return false;
    return st.st_uid == geteuid() || body.compare(key.size(), std::string::npos, changeText(st)) == 0;
}

// Whether the file at leaf, found as st, bears this user's mark of the install of target. Only
// one who may write the file may set a mark on it: with onlyMine, one that no other user may write
// (mode, no access list) and that has one link is taken at its mark. Without, a file others may
// write is taken too: a mark one of them set can only spare a copy of what he could empty anyway.
bool markedInstall(int dirFd, const std::string& leaf, const struct stat& st, const std::string& target,
                   bool onlyMine) {
    int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now, dst;
    std::string mark(kMaxInstalledRecord, '\0');
    bool ok = fstat(fd, &now) == 0 && sameInode(now, st) && S_ISREG(now.st_mode) && now.st_nlink == 1 &&
              now.st_uid == geteuid() && fstat(dirFd, &dst) == 0;
    bool mine = ok && (now.st_mode & 022) == 0 && noAccessList(fd);
    ok = ok && (mine || !onlyMine);
    if (ok) {
        ssize_t n = fgetxattr(fd, kInstalledMark, &mark[0], mark.size());
        mark.resize(n > 0 ? (size_t)n : 0);
        std::string key = markKey(now, target, dst);
        if (mine) {
            ok = mark == key;
        } else {
            // Whoever may write it may set its time to now as well: of a file others may write only
            // its inode, target and folder are taken, which is all that sparing a copy of it needs.
            // Moved to another folder (by its owner, who may edit it there), it is no install of
            // this name, whatever folder is at the target's place by now.
            size_t sizeAt = ("2 " + devIno(now) + " ").size();
            size_t targetAt = key.find('\0');
            size_t markTarget = mark.find('\0');
            ok = mark.size() > sizeAt && mark.compare(0, sizeAt, key, 0, sizeAt) == 0 &&
                 markTarget != std::string::npos && mark.compare(markTarget, std::string::npos, key, targetAt) == 0;
        }
    }
    close(fd);
    return ok;
}

const char kRecordMark[] = "user.qibrane.record";

std::string installedHead(const struct stat& self, const struct stat& dir, const std::string& leaf) {
    return std::string(kInstalledMagic) + '\0' + devIno(self) + '\0' + devIno(dir) + '\0' + leaf + '\0';
}

// What the record of leaf standing at name in dirFd says was put at leaf ("" when name holds no
// such record: not this user's file with one link that only he may write, or not naming itself,
// this folder and leaf; with marked, also one that does not bear its mark, which only a record
// this user wrote does).
std::string readInstalled(int dirFd, const char* name, const std::string& leaf, struct stat* rst,
                          bool marked = true) {
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat dst;
    std::string body;
    if (fstat(fd, rst) == 0 && S_ISREG(rst->st_mode) && rst->st_uid == geteuid() && rst->st_nlink == 1 &&
        (rst->st_mode & 077) == 0 && rst->st_size <= (off_t)kMaxInstalledRecord && fstat(dirFd, &dst) == 0) {
        body.resize(kMaxInstalledRecord + 1);
        ssize_t n = pread(fd, &body[0], body.size(), 0);
        body.resize(n > 0 && n == rst->st_size ? (size_t)n : 0);
        std::string head = installedHead(*rst, dst, leaf);
        if (body.compare(0, head.size(), head) != 0 || body.back() != '\0' ||
            (marked && !hasRecordMark(fd, head)))
            body.clear();
        else
            body = body.substr(head.size(), body.size() - head.size() - 1);
    }
    close(fd);
    return body;
}

}  // namespace

std::string installedRecordLeaf(const std::string& leaf) {
    // The record itself names leaf whole: a long one is named by its bounded form.
    return "." + boundedLeaf(leaf) + ".qibrane-installed";
}

namespace {

// The names a record of leaf may stand at: installedRecordLeaf, then that name with ".1" to ".15".
// An entry of the transfer's may hold any of them; a record takes the first one that holds no entry.
const int kRecordNames = 16;

std::string recordName(const std::string& leaf, int k) {
    std::string n = installedRecordLeaf(leaf);
    return k == 0 ? n : n + "." + std::to_string(k);
}

// When name in dirFd is a record, the leaf it records (*leaf) and true.
bool recordAt(int dirFd, const std::string& name, std::string* leaf) {
    static const std::string mark = ".qibrane-installed";
    std::string base = name;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() && dot + 3 >= name.size() && name[dot + 1] != '0' &&
        name.find_first_not_of("0123456789", dot + 1) == std::string::npos &&
        atoi(name.c_str() + dot + 1) < kRecordNames)
        base = name.substr(0, dot);
    if (base.size() <= mark.size() + 1 || base[0] != '.' ||
        base.compare(base.size() - mark.size(), mark.size(), mark) != 0)
        return false;
    // Any record, marked or not, is a record and not an entry of the transfer's.
    struct stat rst;
    *leaf = base.substr(1, base.size() - 1 - mark.size());
    if (!readInstalled(dirFd, name.c_str(), *leaf, &rst, false).empty()) return true;
    // A long leaf's record: the leaf is the one the record names, if its bounded form gives name.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string b(kMaxInstalledRecord + 1, '\0');
    ssize_t n = pread(fd, &b[0], b.size(), 0);
    close(fd);
    if (n <= 0 || n > (ssize_t)kMaxInstalledRecord) return false;
    b.resize((size_t)n);
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; field++) {
        at = b.find('\0', at);
        if (at != std::string::npos) at++;
    }
    if (at == std::string::npos) return false;
    size_t end = b.find('\0', at);
    if (end == std::string::npos) return false;
    *leaf = b.substr(at, end - at);
    return leaf->size() > 200 && installedRecordLeaf(*leaf) == base &&
           !readInstalled(dirFd, name.c_str(), *leaf, &rst, false).empty();
}

// Removes the record of leaf at name while the name holds it.
void dropRecord(int dirFd, const std::string& name, const std::string& leaf) {
    struct stat was;
    if (!readInstalled(dirFd, name.c_str(), leaf, &was).empty()) removeEntry(dirFd, name, was);
}

}  // namespace

bool markRecord(int fd, const std::string& self) {
    return fsetxattr(fd, kRecordMark, self.data(), self.size(), 0) == 0;
}

bool hasRecordMark(int fd, const std::string& self) {
    std::string mark(self.size() + 1, '\0');
    ssize_t n = fgetxattr(fd, kRecordMark, &mark[0], mark.size());
    return n == (ssize_t)self.size() && mark.compare(0, self.size(), self) == 0;
}

bool isInstalledRecord(int dirFd, const std::string& name) {
    std::string leaf;
    return recordAt(dirFd, name, &leaf);
}

void moveRecordOff(int dirFd, const std::string& name) {
    std::string leaf;
    if (!recordAt(dirFd, name, &leaf)) return;
    // The entry takes its name; the record goes on at another of its names.
    for (int k = 0; k < kRecordNames; k++) {
        std::string n = recordName(leaf, k);
        if (n == name) continue;
        if (renameat2(dirFd, name.c_str(), dirFd, n.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) break;
    }
    dropRecord(dirFd, name, leaf);
}

bool isRecordedInstall(int dirFd, const std::string& leaf, const struct stat& st, const std::string& target,
                       bool toTakeMode) {
    if (target.empty() || !(S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) return false;
    if (S_ISREG(st.st_mode) && markedInstall(dirFd, leaf, st, target, toTakeMode)) return true;
    for (int k = 0; k < kRecordNames; k++) {
        struct stat rst;
        if (namesInstall(readInstalled(dirFd, recordName(leaf, k).c_str(), leaf, &rst), st, target))
            return true;
    }
    return false;
}

int markNamesTarget(int fd, const std::string& target) {
    std::string mark(kMaxInstalledRecord, '\0');
    ssize_t n = fgetxattr(fd, kInstalledMark, &mark[0], mark.size());
    if (n < 0) return errno == ENOTSUP ? -1 : 0;
    mark.resize((size_t)n);
    // markKey: its fields, the target, then the folder, each ended by a NUL.
    size_t at = mark.find('\0');
    std::string t = target + '\0';
    return at != std::string::npos && mark.compare(at + 1, t.size(), t) == 0 ? 1 : 0;
}

bool recordInstall(int dirFd, const std::string& leaf, int fd, const std::string& boundTo) {
    struct stat target;
    if (boundTo.empty() || fstat(fd, &target) != 0) return false;
    // The mark goes with the file, whatever another user does to its name or its record; it moves
    // the change time only, so the record is taken after it.
    struct stat dst;
    if (fstat(dirFd, &dst) != 0) return false;
    std::string key = markKey(target, boundTo, dst);
    if (S_ISREG(target.st_mode)) fsetxattr(fd, kInstalledMark, key.data(), key.size(), 0);
    if (fstat(fd, &target) != 0) return false;
    return recordEntry(dirFd, leaf, target, boundTo);
}

bool recordEntry(int dirFd, const std::string& leaf, const struct stat& target, const std::string& boundTo) {
    struct stat dst, self;
    if (boundTo.empty() || fstat(dirFd, &dst) != 0) return false;
    // Whole before it has a name: a record is there entire or not at all.
    std::string rl = installedRecordLeaf(leaf), name;
    int rfd = createTemp(dirFd, rl, &name);
    if (rfd < 0) return false;
    std::string head = fstat(rfd, &self) == 0 ? installedHead(self, dst, leaf) : "";
    std::string body = head.empty() ? "" : head + installedText(target, boundTo) + '\0';
    // Marked before it has a name: a record without its mark is never one this user wrote.
    if (body.empty() || !markRecord(rfd, head) ||
        !writeAll(rfd, (const unsigned char*)body.data(), body.size())) {
        dropTemp(dirFd, rfd, name);
        return false;
    }
    if (name.empty()) name = nameUnnamed(dirFd, rfd, rl);
    close(rfd);
    if (name.empty()) return false;
    // It replaces an earlier record of leaf, else takes the first of its names that holds nothing;
    // an entry at any of them is left alone.
    struct stat was;
    int at = -1;
    for (int k = 0; k < kRecordNames && at < 0; k++) {
        std::string n = recordName(leaf, k);
        if (!readInstalled(dirFd, n.c_str(), leaf, &was).empty() &&
            renameat2(dirFd, name.c_str(), dirFd, n.c_str(), RENAME_EXCHANGE) == 0) {
            at = k;
            // The earlier record goes; anything else another user moved to the name is kept.
            if (!readInstalled(dirFd, name.c_str(), leaf, &was).empty())
                dropRecord(dirFd, name, leaf);
            else if (fstatat(dirFd, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0)
                keepAside(dirFd, name, n, was);
        }
    }
    for (int k = 0; k < kRecordNames && at < 0; k++) {
        std::string n = recordName(leaf, k);
        if (renameat2(dirFd, name.c_str(), dirFd, n.c_str(), RENAME_NOREPLACE) == 0) {
            at = k;
        } else if (renameFlagsUnsupported(errno) && linkat(dirFd, name.c_str(), dirFd, n.c_str(), 0) == 0) {
            at = k;
            removeEntry(dirFd, name, self);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (at < 0) {
        removeEntry(dirFd, name, self);
        return false;
    }
    // One record of leaf: any other (left where an entry has since taken a name) goes.
    for (int k = 0; k < kRecordNames; k++)
        if (k != at) dropRecord(dirFd, recordName(leaf, k), leaf);
    return true;
}

// Puts the temporary file in place of leaf; a directory standing there is removed only now. 0 or
// -1 with errno; the temporary is gone either way.
void recordPlaced(int dirFd, const std::string& leaf, const struct stat& placed, const std::string& target) {
    if (!S_ISREG(placed.st_mode)) return;
    int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && sameInode(st, placed)) recordInstall(dirFd, leaf, fd, target);
    if (fd >= 0) close(fd);
}

int commitTemp(int dirFd, int fd, const std::string& tmp, const std::string& leaf, std::string* kept,
               const std::function<bool()>& renamable, bool record,
               const std::function<bool(int, const struct stat&)>& alsoOwn, const std::string& target) {
    std::string name = tmp.empty() ? nameUnnamed(dirFd, fd, leaf) : tmp;
    if (name.empty()) return -1;
    moveRecordOff(dirFd, leaf);
    // Other users may rename this user's entries in the folder itself, or in one above it (then
    // the folder may be any of his they moved there).
    int others = -1;
    auto othersRename = [&] {
        struct stat dst;
        if (others < 0) others = fstat(dirFd, &dst) != 0 || othersMayMakeEntries(dst) || renamable() ? 1 : 0;
        return others == 1;
    };
    struct stat was;
    bool ownWas = false;
    // Set once this commit has kept aside (or removed) what it found at the name.
    bool emptied = false;
    // The temporary, while its name holds the file, takes the name by a plain rename, over whatever
    // stands there; only for a name this commit emptied. Safe by the rule's own argument: what
    // another user can bring to the name since, he could have removed himself. A rename out of a
    // folder needs the rights an unlink there needs, and a hard link leaves the file its other
    // names; so replacing it destroys nothing he could not. No step that never replaces can take the
    // name from one who makes entries there in a loop: he fills it again between any two steps.
    auto renameOver = [&] {
        struct stat ts;
        if (fstat(fd, &ts) != 0) return -1;
        if (!holdsEntry(dirFd, name.c_str(), ts)) {
            errno = ESTALE;
            return -1;
        }
        if (renameat(dirFd, name.c_str(), dirFd, leaf.c_str()) != 0) return -1;
        if (holdsEntry(dirFd, leaf.c_str(), ts)) return 0;
        // Another entry swapped to the temporary's name between the look and the rename.
        errno = ESTALE;
        return -1;
    };
    if (fstatat(dirFd, leaf.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(was.st_mode) &&
        othersRename()) {
        // What stands at the name may be any entry of this user's that another one moved there:
        // the new version takes its place in one step, and it is kept beside under a name of this
        // process. Only this user's last commit of the name, unchanged since (its record), is
        // replaced as anywhere else, whatever this job examined.
        bool own = isRecordedInstall(dirFd, leaf, was, target);
        if (!own && alsoOwn && S_ISREG(was.st_mode)) {
            int ofd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat ost;
            own = ofd >= 0 && fstat(ofd, &ost) == 0 && sameInode(ost, was) && alsoOwn(ofd, ost);
            if (ofd >= 0) close(ofd);
        }
        ownWas = own;
        if (renameat2(dirFd, name.c_str(), dirFd, leaf.c_str(), RENAME_EXCHANGE) == 0) {
            struct stat swapped, held;
            if (fstat(fd, &held) != 0 || !holdsEntry(dirFd, leaf.c_str(), held)) {
                // The temporary's name held another entry, which another user put there: the two
                // go back, the old version to its name, and nothing is removed or kept aside.
                renameat2(dirFd, name.c_str(), dirFd, leaf.c_str(), RENAME_EXCHANGE);
                errno = ESTALE;
                return -1;
            }
            if (fstatat(dirFd, name.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) == 0) {
                if (own && sameInode(swapped, was) && removeEntry(dirFd, name, swapped) == 0) {
                    // This user's last commit of the name: gone.
                } else {
                    std::string n = keepAside(dirFd, name, leaf, swapped);
                    if (n.empty()) {
                        // Not kept: the old version goes back to its name and this entry fails,
                        // rather than leave it at a temporary name.
                        int e = errno;
                        struct stat ts;
                        if (renameat2(dirFd, name.c_str(), dirFd, leaf.c_str(), RENAME_EXCHANGE) == 0 &&
                            fstat(fd, &ts) == 0)
                            removeEntry(dirFd, name, ts);
                        errno = e ? e : EEXIST;
                        return -1;
                    }
                    if (kept) *kept = n;
                }
            }
            if (record) recordInstall(dirFd, leaf, fd, target);
            return 0;
        }
        if (!renameFlagsUnsupported(errno)) {
            int e = errno;
            struct stat ts;
            if (fstat(fd, &ts) == 0) removeEntry(dirFd, name, ts);
            errno = e;
            return -1;
        }
        // Renames without flags: nothing is moved aside for a temporary already taken from its name.
        struct stat held;
        if (fstat(fd, &held) != 0 || !holdsEntry(dirFd, name.c_str(), held)) {
            errno = ESTALE;
            return -1;
        }
        if (!own) {
            std::string n = keepAside(dirFd, leaf, leaf, was);
            if (!n.empty() && kept) *kept = n;
            emptied = !n.empty();
        }
    }
    // Where others may rename entries, the first entry found at the name is kept beside, not
    // replaced: the name is taken while free, and by the file held, not by what another user put at
    // the temporary's name. Once this commit has emptied it, it takes the name past anything since
    // (renameOver). A folder there is cleared below.
    for (int i = 0; othersRename(); i++) {
        if (i == 10) {
            // Filled again each time: this entry fails rather than replace what stands there.
            struct stat ts;
            if (fstat(fd, &ts) == 0) removeEntry(dirFd, name, ts);
            errno = EEXIST;
            return -1;
        }
        std::string t = name;
        if ((emptied ? renameOver() : linkTempAs(dirFd, fd, &t, leaf)) == 0) {
            if (record) recordInstall(dirFd, leaf, fd, target);
            return 0;
        }
        int e = errno;
        // Taken from its name: the file held has no name here this job could remove.
        if (e == ESTALE) return -1;
        struct stat now;
        if (e != EEXIST || fstatat(dirFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(now.st_mode))
            break;
        // This user's last commit of the name, still there: replaced as before.
        if (ownWas && sameInode(now, was)) break;
        std::string n = keepAside(dirFd, leaf, leaf, now);
        if (n.empty() && errno != ESTALE) {
            struct stat ts;
            if (fstat(fd, &ts) == 0) removeEntry(dirFd, name, ts);
            errno = e;
            return -1;
        }
        if (!n.empty() && kept && kept->empty()) *kept = n;
        if (!n.empty()) emptied = true;
    }
    // By the name: where others may rename entries, only while it holds the file, a free name only
    // by a link or a rename that never replaces where they are had, and a name that then holds
    // another file is no install of this job's (neither reported nor recorded). Only the recorded
    // old version is taken from the name: a rename over a folder could only fail on it, or replace
    // what another user moved there in its place, and a folder is cleared first.
    auto takeFree = [&](const struct stat& ts) {
        std::string t = name;
        if (linkTempAs(dirFd, fd, &t, leaf) == 0) return 0;
        if (errno == EEXIST || errno == ESTALE) return -1;
        // Linked, but neither name could go again: the name holds the file.
        if (holdsEntry(dirFd, leaf.c_str(), ts)) return 0;
        int moved = renameat2(dirFd, name.c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && renameFlagsUnsupported(errno)) moved = renameat(dirFd, name.c_str(), dirFd, leaf.c_str());
        if (moved != 0) return -1;
        if (holdsEntry(dirFd, leaf.c_str(), ts)) return 0;
        errno = ESTALE;
        return -2;
    };
    auto renameHeld = [&] {
        struct stat ts, there;
        if (!othersRename()) return renameat(dirFd, name.c_str(), dirFd, leaf.c_str());
        if (fstat(fd, &ts) != 0) return -1;
        if (!holdsEntry(dirFd, name.c_str(), ts)) {
            errno = ESTALE;
            return -1;
        }
        bool vacant = fstatat(dirFd, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0;
        // Another user's entry at a name this commit emptied: renamed over, as in the loop above.
        if (!vacant && emptied && !S_ISDIR(there.st_mode) && !(ownWas && sameInode(there, was)))
            return renameOver();
        if (!vacant && !(ownWas && sameInode(there, was))) {
            errno = S_ISDIR(there.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
        if (vacant) {
            int r = takeFree(ts);
            return r == -1 && errno == EEXIST && emptied ? renameOver() : r;
        }
        // This user's last commit, where renames take no exchange: a look and a plain rename would
        // replace whatever another user moved to the name between the two. It moves aside (only
        // while the name holds it, never replacing), the name is taken as a free one, and it goes
        // from beside it once the new version holds the name; else it takes its name back.
        std::string aside = keepAside(dirFd, leaf, leaf, there);
        if (aside.empty()) return -1;
        int r = takeFree(ts);
        if (r == -1 && errno == EEXIST) r = renameOver();
        int e = errno;
        if (r == 0) {
            if (removeEntry(dirFd, aside, there) != 0 && kept && kept->empty()) *kept = aside;
        } else if (renameNoReplace(dirFd, aside.c_str(), dirFd, leaf.c_str()) != 0 && kept && kept->empty()) {
            *kept = aside;
        }
        errno = e;
        return r;
    };
    int r = renameHeld();
    if (r == -1 && errno != ESTALE) {
        struct stat st;
        int e = errno;
        if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            // The folder is gone from the name, or kept aside: the name is one this commit emptied.
            emptied = clearForEntry(dirFd, leaf, kept, othersRename(), target) == 0;
            r = emptied ? renameHeld() : -1;
            if (r == 0) {
                if (record && othersRename()) recordInstall(dirFd, leaf, fd, target);
                return 0;
            }
        } else {
            errno = e;
        }
    }
    if (r != 0) {
        int e = errno;
        struct stat ts;
        // Whatever failed (a folder at the name swapped as it was cleared is ESTALE too), the
        // temporary goes while its name holds it; taken from it, it is left as another user left it.
        if (fstat(fd, &ts) == 0) removeEntry(dirFd, name, ts);
        errno = e;
        return -1;
    }
    if (record && othersRename()) recordInstall(dirFd, leaf, fd, target);
    return 0;
}

// Gives the temporary file (named *tmp, or unnamed when *tmp is empty) the name leaf, which must not
// exist: EEXIST when it does. On success *tmp is empty. 0 or -1 with errno.
int linkTempAs(int dirFd, int fd, std::string* tmp, const std::string& leaf) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (tmp->empty()) return linkat(AT_FDCWD, proc, dirFd, leaf.c_str(), AT_SYMLINK_FOLLOW);
    struct stat st, dst;
    if (fstat(fd, &st) != 0 || fstat(dirFd, &dst) != 0) return -1;
    // The new name is a link to the file held, not to whatever another user put at the
    // temporary's name by now; a link takes no taken name.
    int r = linkat(AT_FDCWD, proc, dirFd, leaf.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0 && errno == ENOENT) {
        // Without /proc (or the file taken from every name): by the name, while it holds the file.
        if (!holdsEntry(dirFd, tmp->c_str(), st)) {
            errno = ESTALE;
            return -1;
        }
        r = linkat(dirFd, tmp->c_str(), dirFd, leaf.c_str(), 0);
        struct stat got;
        if (r == 0 && fstatat(dirFd, leaf.c_str(), &got, AT_SYMLINK_NOFOLLOW) == 0 && !sameInode(got, st)) {
            // Swapped between the look and the link: the link to another's entry goes while that
            // entry keeps another name, so that nothing of his loses its last one.
            if (got.st_nlink > 1) removeEntry(dirFd, leaf, got);
            errno = ESTALE;
            return -1;
        }
    }
    if (r != 0) {
        int e = errno;
        // Links refused: a rename that never replaces, and only where no other user may take the
        // temporary from its name first. Never a look and a plain rename: what another user moved
        // to leaf between the two would be replaced.
        if (e == EEXIST || e == ESTALE || othersMayRename(dst)) return -1;
        if (renameat2(dirFd, tmp->c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE) != 0) {
            if (renameFlagsUnsupported(errno)) errno = e;
            return -1;
        }
        if (!holdsEntry(dirFd, leaf.c_str(), st)) {
            renameat2(dirFd, leaf.c_str(), dirFd, tmp->c_str(), RENAME_NOREPLACE);
            errno = ESTALE;
            return -1;
        }
        tmp->clear();
        return 0;
    }
    // A temporary taken from its name is refused: its file has a name this job cannot remove.
    if (removeEntry(dirFd, *tmp, st) != 0) {
        int e = errno;
        removeEntry(dirFd, leaf, st);
        errno = e;
        return -1;
    }
    tmp->clear();
    return 0;
}

bool copyContent(int from, int to) {
    // In the kernel where it can; any refusal before the first byte falls back to reading.
    off64_t in = 0, out = 0;
    for (;;) {
        ssize_t n = copy_file_range(from, &in, to, &out, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) {
            if (in != 0) return false;
            break;
        }
    }
    unsigned char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!writeAll(to, buf, (size_t)n)) return false;
        at += n;
    }
}

}  // namespace ftat

using namespace ftat;

// ---------------------------------------------------------------- data items

void FtServ::burnBytes() {
    if (protocol >= 2) return;
    for (;;) {
        size_t len = 0;
        char* data = nullptr;
        int r = _in->readBytes(len, data);
        free(data);
        if (r != 0) return;
    }
}

int FtServ::doInflate(const char* path, long long limit, int fd) {
    if (!_inflater) {
        _inflater = new z_stream();
        if (inflateInit(_inflater) != Z_OK) {
            setError(0, "Unable to initialize zlib for decompression: %s",
                     _inflater->msg ? _inflater->msg : "");
            delete _inflater;
            _inflater = nullptr;
            burnBytes();
            return -1;
        }
        _inflateOut.resize(kInflateOut);
    } else if (inflateReset(_inflater) != Z_OK) {
        setError(0, "Unable to initialize zlib for decompression: %s", _inflater->msg ? _inflater->msg : "");
        burnBytes();
        return -1;
    }
    z_stream& zs = *_inflater;
    std::vector<unsigned char>& out = _inflateOut;
    long long written = 0;
    for (;;) {
        size_t len = 0;
        char* data = nullptr;
        if (_in->readBytes(len, data) != 0) {
            free(data);
            int e = _in->getError();
            setError(0, "Error reading message stream (err = %d): %s", e, messageFromError(e));
            return -1;
        }
        if (len == 0 && protocol >= 2) {
            free(data);
            return 1;
        }
        zs.next_in = (Bytef*)data;
        zs.avail_in = (uInt)len;
        int z = Z_OK;
        do {
            zs.next_out = out.data();
            zs.avail_out = (uInt)out.size();
            z = inflate(&zs, Z_NO_FLUSH);
            if (z == Z_DATA_ERROR || z == Z_MEM_ERROR || z == Z_NEED_DICT || z == Z_STREAM_ERROR) {
                setError(0, "zlib error inflating input stream: %s", zs.msg ? zs.msg : "invalid data");
                free(data);
                burnBytes();
                return -1;
            }
            size_t have = out.size() - zs.avail_out;
            if (have > 0 && (long long)have > limit - written) {
                // More than was announced: a bomb or a confused client. The caller drops the file.
                setError(EFBIG, "File data is longer than announced (%lld bytes): %s", limit, path);
                free(data);
                burnBytes();
                return -1;
            }
            if (have > 0) {
                written += (long long)have;
                if (!writeAll(fd, out.data(), have)) {
                    // The cause goes beside the text in the error reply, once.
                    setError(errno, "Unable to write to file: %s", path);
                    free(data);
                    burnBytes();
                    return -1;
                }
                lock.lock();
                totalBytes += (long long)have;
                fileBytes += (long long)have;
                lock.unlock();
            }
        } while (z != Z_STREAM_END && zs.avail_out == 0);
        free(data);
        if (z == Z_STREAM_END) return 0;
    }
}

// ---------------------------------------------------------------- locations

int FtServ::openReceiveDir() {
    if (_recvFd >= 0) return 0;
    // A staged tree is received into the folder it made and holds, never by its name again.
    if (_staged && (!_curEntry || _curEntry->lockFd < 0)) {
        errno = ENOENT;
        return -1;
    }
    _recvFd = fcntl(_staged ? _curEntry->lockFd : _destFd, F_DUPFD_CLOEXEC, 0);
    return _recvFd >= 0 ? 0 : -1;
}

int FtServ::entryLocation(const char* name, bool isDir, int* dirFd, std::string* leaf, bool* self) {
    *self = false;
    *dirFd = -1;
    if (!name) {
        if (!_staged && isDir) {
            *self = true;
            return 0;
        }
        // Staged, the entry gets its name only when it is made (reserveStaging).
        *leaf = _staged ? _stagingBase : std::string(sourceName);
        *dirFd = fcntl(_destFd, F_DUPFD_CLOEXEC, 0);
        if (*dirFd < 0) {
            setError(errno, "Invalid path name: %s", leaf->c_str());
            return -1;
        }
        return 0;
    }
    if (!isPlainRelative(name)) {
        setError(EINVAL, "Invalid path name: %s", name);
        return -1;
    }
    const char* slash = strrchr(name, '/');
    *leaf = slash ? slash + 1 : name;
    if (openReceiveDir() != 0) {
        int e = errno;
        setError(e == ELOOP || e == EXDEV ? EINVAL : e, "Invalid path name: %s", name);
        return -1;
    }
    if (!slash) {
        *dirFd = fcntl(_recvFd, F_DUPFD_CLOEXEC, 0);
    } else {
        std::string dir(name, (size_t)(slash - name));
        *dirFd = openat2fd(_recvFd, dir.c_str(), O_PATH | O_DIRECTORY, kBeneath);
    }
    if (*dirFd < 0) {
        int e = errno;
        // A link on the way (ELOOP) or a way out (EXDEV) is a refusal, not a missing directory.
        setError(e == ELOOP || e == EXDEV ? EINVAL : e, "Invalid path name: %s", name);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- attributes

int FtServ::applyAttributes(int fd, const char* path) {
    if (fileSystem && fileSystem->supportsOwnership()) {
        if (!preserveOwner) {
            if (fchmod(fd, (mode_t)(_curMode & 0x1FF)) != 0) {
                setError(errno, "Unable to change permissions of file: %s", path);
                return -1;
            }
        } else {
            if (geteuid() != 0) {
                setError(0, "Unable to preserve ACL.  Not running as privileged user");
                return -1;
            }
            Acl acl(_curAcl ? _curAcl : "");
            char user[132], group[132];
            if (!AclFactory::getBestUser(&acl, user, sizeof user)) {
                setError(0, "Unable to find appropriate file owner");
                return -1;
            }
            if (!AclFactory::getBestGroup(&acl, group, sizeof group)) {
                setError(0, "Unable to find appropriate file group owner");
                return -1;
            }
            int uid = s_get_uid(user);
            if (uid == -1) {
                setError(0, "Unable to change owner of file to: %s.  User does not exist", user);
                return -1;
            }
            int gid = s_get_gid(group);
            if (gid == -1) {
                setError(0, "Unable to change group of file to: %s.  Group does not exist", group);
                return -1;
            }
            if (fchown(fd, (uid_t)uid, (gid_t)gid) != 0) {
                setError(errno, "Unable to change owner of file: %s", path);
                return -1;
            }
            if (fchmod(fd, (mode_t)(_curMode & 0xFFF)) != 0) {
                setError(errno, "Unable to change permissions of file: %s", path);
                return -1;
            }
        }
    }
    if (_curMtime != 0) {
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = (time_t)(_curMtime / 1000);
        ts[1].tv_nsec = (long)((_curMtime % 1000) * 1000000);
        if (ts[1].tv_nsec < 0) {
            ts[1].tv_sec -= 1;
            ts[1].tv_nsec += 1000000000L;
        }
        futimens(fd, ts);
    }
    return 0;
}

// ---------------------------------------------------------------- verification

void FtServ::retryCksums() {
    lock.lock();
    _out->writeInt32(FT_RETRY_CKSUMS_REPLY);
    for (;;) {
        char* name = nullptr;
        if (_in->readString(name) != 0 || !name) {
            free(name);
            break;
        }
        _out->writeString(name);
        char md5[33] = "";
        int fd = -1;
        // Not blocking while opening: this holds the lock, and a FIFO would hold it for ever.
        if (isPlainRelative(name) && openReceiveDir() == 0)
            fd = openat2fd(_recvFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, kBeneath);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && clearNonBlock(fd)) {
            if (!md5At(fd, 0, st.st_size, md5)) md5[0] = 0;
        }
        if (fd >= 0) close(fd);
        _out->writeString(md5);
        free(name);
    }
    _out->writeString(nullptr);
    _out->flush();
    lock.unlock();
}

// ---------------------------------------------------------------- block sync

// Whether algorithm 1 may write the new bytes into the file fd (st) itself rather than into a
// copy that replaces it. The inode keeps its owner, its extended attributes and every descriptor
// open on it: only a file of this user's with one link, that no other user may write, in a folder
// where no other user may make entries, whose readers the new mode and owner keep. Marks of this
// system on it go first: what it holds after is not what they vouched for.
bool FtServ::appendableInPlace(int dirFd, int fd, const struct stat& st) {
    struct stat dst;
    mode_t now = st.st_mode & 0777;
    mode_t next = (mode_t)(_curMode & 0777);
    bool keepsReaders = fileSystem && fileSystem->supportsOwnership()
                            ? (preserveOwner ? (now & 077) == 0 : (now & 077 & ~next) == 0)
                            : true;
    if (st.st_uid != geteuid() || st.st_nlink != 1 || (now & 022) != 0 || !keepsReaders ||
        fstat(dirFd, &dst) != 0 || othersMayMakeEntries(dst))
        return false;
    // The file keeps its group, where a copy would take the folder's or this user's.
    gid_t fresh = (dst.st_mode & S_ISGID) ? dst.st_gid : getegid();
    if ((now & 070) != 0 && st.st_gid != fresh) return false;
    if (!noAccessList(fd)) return false;
    for (const char* mark : {kRecordMark, kInstalledMark})
        if (fremovexattr(fd, mark) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
    return true;
}

int FtServ::doSync(int dirFd, const char* leaf, const char* path, int algorithm, long long size,
                   bool* wrote) {
    *wrote = false;
    // Where other users may rename entries (the folder itself, or one above), the file may be any
    // of this user's they moved there: it is never written in place, only replaced whole, and kept
    // (commitTemp), which also records it.
    bool append = algorithm == 1 && !renamableHere(dirFd);
    // Not blocking while opening: a FIFO or a device standing there must not hold the child.
    int fd =
        openat(dirFd, leaf, (append ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !clearNonBlock(fd))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        setError(errno, "Unable to open file: %s", path);
        burnBytes();
        return -1;
    }
    if (append && !appendableInPlace(dirFd, fd, st)) append = false;
    // Algorithm 1 only appends to the file itself, so a broken stream leaves a prefix of the new
    // content; the others change a copy that replaces the file only when the sync ends well.
    int work = fd;
    int copy = -1;
    std::string copyName;
    bool ended = false;
    bool failed = false;
    // The client gave up inside a write (its empty data item): the file stays as it was.
    bool abandoned = false;
    // What algorithm 1 puts back when it does not end well.
    const long long appendFrom = st.st_size;
    const struct timespec oldTimes[2] = {st.st_atim, st.st_mtim};
    if (append) holdErrors(true);
    // The copy the writes go to is made on a thread of its own while digests are still asked
    // for.
    struct Aside {
        std::thread thread;
        int fd = -1;
        std::string name;
        int error = 0;
    } aside;
    auto startAside = [&]() {
        if (append || copy >= 0 || aside.thread.joinable()) return;
        Aside* a = &aside;
        std::string l = leaf;
        aside.thread = std::thread([a, dirFd, fd, l] {
            a->fd = createTemp(dirFd, l, &a->name);
            if (a->fd < 0 || !copyContent(fd, a->fd)) a->error = errno ? errno : EIO;
        });
    };
    auto joinAside = [&]() {
        if (!aside.thread.joinable()) return;
        aside.thread.join();
        if (copy < 0 && aside.error == 0) {
            copy = aside.fd;
            copyName = aside.name;
        } else {
            if (aside.fd >= 0) dropTemp(dirFd, aside.fd, aside.name);
            errno = aside.error;
        }
        aside.fd = -1;
    };
    int unflushed = 0;
    long long askedEnd = 0;
    auto flushReplies = [&]() {
        if (unflushed == 0) return;
        lock.lock();
        _out->flush();
        lock.unlock();
        unflushed = 0;
    };
    // Digest requests are taken in as long as more are at hand and digested on a few threads;
    // their replies leave in the order asked.
    FtDigestQueue digests(FtDigestQueue::defaultThreads());
    auto answerOne = [&]() {
        char md5[33];
        if (!digests.take(md5)) md5[0] = 0;
        FTLOG(DEBUG, "FtServ: send FT_SYNC_FIND_MD5_REPLY, %s", md5);
        lock.lock();
        _out->writeInt32(FT_SYNC_FIND_MD5_REPLY);
        _out->writeInt32(0);
        _out->writeString(md5);
        // Replies leave a few at a time so the client keeps working on them meanwhile.
        if (++unflushed >= kRepliesPerFlush) {
            _out->flush();
            unflushed = 0;
        }
        lock.unlock();
    };
    while (!failed) {
        while (digests.size() > 0 && (digests.size() >= kDigestsAhead || !_in->hasBufferedInput()))
            answerOne();
        // Nothing the client waits for stays held while this thread may wait for the client.
        if (!_in->hasBufferedInput()) flushReplies();
        int cmd = 0;
        if (_in->readCmd(cmd) != 0) {
            _in->recover();
            break;
        }
        // Anything else waits for the digests asked before it: a write must not change what
        // they read.
        if (cmd != FT_SYNC_FIND_MD5)
            while (digests.size() > 0) answerOne();
        if (cmd == FT_SYNC_END) {
            FTLOG(DEBUG, "FtServ: recv got zero command to end sync ");
            ended = true;
            break;
        }
        if (cmd == FT_SYNC_WRITE) {
            long long off = 0, len = 0;
            if (_in->readInt64(off) != 0 || _in->readInt64(len) != 0) {
                _in->recover();
                break;
            }
            FTLOG(DEBUG, "FtServ: recv FT_SYNC_WRITE, offs = %lld, len = %lld", off, len);
            if (off < 0 || len < 0) {
                setError(EINVAL, "Invalid block-sync write at %lld for %s", off, path);
                failed = true;
                break;
            }
            if (append) {
                if (fstat(fd, &st) != 0 || off < st.st_size) {
                    setError(EINVAL, "Block sync would overwrite %s at %lld", path, off);
                    failed = true;
                    break;
                }
            } else if (copy < 0) {
                bool made = false;
                if (aside.thread.joinable()) {
                    joinAside();
                    made = copy >= 0;
                } else {
                    copy = createTemp(dirFd, leaf, &copyName);
                }
                if (copy < 0 || (!made && !copyContent(fd, copy))) {
                    setError(errno, "Unable to write to file: %s", path);
                    failed = true;
                    break;
                }
                work = copy;
            }
            *wrote = true;
            int r = lseek(work, (off_t)off, SEEK_SET) < 0 ? -1 : doInflate(path, len, work);
            if (r == 1) {
                if (!tolerateRemoved) {
                    setError(0, "File data ended early: %s", path);
                    failed = true;
                    break;
                }
                // The rest of the sync is read to its end and nothing of it is kept.
                abandoned = true;
            } else if (r != 0) {
                setError(errno, "Unable to write to file: %s", path);
                failed = true;
                break;
            }
        } else if (cmd == FT_SYNC_FIND_MD5) {
            long long off = 0;
            int len = 0;
            if (_in->readInt64(off) != 0 || _in->readInt32(len) != 0) {
                _in->recover();
                break;
            }
            if (off < 0 || len < 0) {
                setError(EINVAL, "Invalid block-sync range at %lld for %s", off, path);
                failed = true;
                break;
            }
            // A range inside one asked before means the client narrows a difference down: writes
            // will follow, so the copy they go to is started now. A file whose ranges all match
            // is never copied.
            if (off < askedEnd) startAside();
            if (off + len > askedEnd) askedEnd = off + len;
            digests.add(work, off, len);
        } else if (cmd == FT_SYNC_BUILD_RDC_INDEX) {
            long long off = 0, len = 0;
            int block = 0, seed = 0;
            if (_in->readInt64(off) != 0 || _in->readInt64(len) != 0 || _in->readInt32(block) != 0 ||
                _in->readInt32(seed) != 0) {
                _in->recover();
                break;
            }
            long long have = fstat(work, &st) == 0 ? (long long)st.st_size : 0;
            if (len == -1) len = have;
            // Blocks past the end carry nothing; a huge length must not become a huge reply.
            if (len > have) len = have;
            if (off < 0 || len < 0 || block < 1 || block > kMaxBlock) {
                setError(EINVAL, "Invalid block index request (length %lld, block size %d) for %s", len,
                         block, path);
                failed = true;
                break;
            }
            adler_setSeed(seed);
            std::vector<unsigned char> buf(4096);
            lock.lock();
            _out->writeInt32(FT_SYNC_BUILD_RDC_INDEX_REPLY);
            for (long long s = 0; s < len; s += block) {
                _out->writeInt32(0);
                long long want = len - s < block ? len - s : block;
                EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
                _ADLER a;
                adler_Init(&a);
                long long at = s;
                while (want > 0) {
                    ssize_t n = pread(work, buf.data(), want < 4096 ? (size_t)want : 4096, (off_t)at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    EVP_DigestUpdate(ctx, buf.data(), (size_t)n);
                    adler_Update(&a, buf.data(), (unsigned long)n);
                    at += n;
                    want -= n;
                }
                unsigned char d[EVP_MAX_MD_SIZE];
                unsigned int dl = 0;
                EVP_DigestFinal_ex(ctx, d, &dl);
                EVP_MD_CTX_free(ctx);
                char md5[33];
                md5_digestToString(d, md5);
                _out->writeInt32((int)adler_Final(&a));
                _out->writeString(md5);
            }
            _out->writeInt32(-1);
            _out->flush();
            lock.unlock();
        }
        // Any other command is skipped; it carries no items we know of.
    }
    while (digests.size() > 0) answerOne();
    flushReplies();
    if (aside.thread.joinable()) {
        // Never written to: the file stays as it is.
        aside.thread.join();
        if (aside.fd >= 0) dropTemp(dirFd, aside.fd, aside.name);
    }
    bool quietDrop = abandoned && !failed;
    if (quietDrop) {
        FTLOG(INFO, "FtServ: data of %s ended early; the file is left as it was", path);
        failed = true;
    }
    if (!failed && *wrote && !ended) {
        setError(0, "Block sync of %s ended without its end command", path);
        failed = true;
    }
    if (!failed && *wrote) {
        if (fstat(work, &st) != 0 || st.st_size < size) {
            setError(0, "File is shorter than announced after block sync: %s", path);
            failed = true;
        } else if (st.st_size > size && ftruncate(work, (off_t)size) != 0) {
            setError(errno, "Unable to write to file: %s", path);
            failed = true;
        }
    }
    if (!failed && *wrote && applyAttributes(work, path) != 0) failed = true;
    bool replaced = false;
    if (!failed && copy >= 0) {
        std::string kept;
        if (commitTemp(
                dirFd, copy, copyName, leaf, &kept, [&] { return renamableHere(dirFd); }, true, nullptr,
                targetOf(path)) != 0) {
            setError(errno, "Unable to rename file from %s to %s",
                     copyName.empty() ? "(temporary)" : copyName.c_str(), path);
            failed = true;
        } else {
            replaced = true;
        }
        keptAside(path, kept);
        copyName.clear();
    }
    if (copy >= 0) dropTemp(dirFd, copy, copyName);
    if (failed && append && *wrote) {
        // Appended bytes of a sync that did not end well are taken back.
        if (ftruncate(fd, (off_t)appendFrom) != 0 || futimens(fd, oldTimes) != 0)
            log(_debug_ft, ERROR, errno, logId, "Unable to restore %s after a failed block sync", path);
    }
    if (append) holdErrors(false);
    if (replaced && size >= kCloseAsideFrom) {
        // The replaced file was only read. Its last close drops its cached pages, which takes a
        // while for a big file and need not hold up the reply.
        std::thread([fd] { close(fd); }).detach();
    } else if (close(fd) != 0 && !failed) {
        setError(errno, "Unable to close file: %s", path);
        return -1;
    }
    if (failed) *wrote = false;
    return failed && !quietDrop ? -1 : 0;
}

// ---------------------------------------------------------------- entries

namespace {

// Whether the open directory fd is one of this user's that holds nothing: one just made.
bool freshDir(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    return empty;
}

}  // namespace

bool ftat::freshMadeDir(int fd, long long sinceSec) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777 & ~S_ISGID) != 0700)
        return false;
    struct statx sx;
    // A second of slack: the file system's clock may lag the one the start was read from.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0 &&
        (long long)sx.stx_btime.tv_sec < sinceSec - 1)
        return false;
    return freshDir(fd);
}

void (*_ftMadeDirHook)(const char* leaf) = nullptr;
void (*_ftDropHook)(int dirFd, const char* leaf) = nullptr;
void (*_ftDropMoveHook)(int dirFd, const char* leaf) = nullptr;

namespace {

// Locks fd, a directory this process has just made, without waiting: in a folder others may write
// the name can be swapped for someone else's directory before the open, and a lock they hold on it
// would hold this child up for good. Only a directory of this user that nobody holds is taken.
bool holdMadeDir(int fd, long long sinceSec) {
    if (!freshMadeDir(fd, sinceSec)) {
        errno = EEXIST;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) errno = EEXIST;
    return false;
}

// A new directory leaf in dirFd, open and locked. Made under a name no clean-up takes, held, and only
// then given its name; where the file system cannot rename without replacing, made under its name
// (which fails when the name is taken) and held at once, and kept only while the name is still
// this directory, since a clean-up could take it empty before the lock. -1 with errno.
int makeHeldDir(int dirFd, const std::string& leaf, long long sinceSec) {
    std::string tmp = leaf + ".new";
    int fd = -1;
    bool made = mkdirat(dirFd, tmp.c_str(), 0700) == 0;
    if (made && _ftMadeDirHook) _ftMadeDirHook(tmp.c_str());
    if (made) fd = openat(dirFd, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool locked = fd >= 0 && holdMadeDir(fd, sinceSec);
    if (locked && renameat2(dirFd, tmp.c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE) == 0) {
        // The rename went by name: whatever stood there now has the staging name. Only the folder
        // held is received into.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && fstatat(dirFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        close(fd);
        errno = ESTALE;
        return -1;
    }
    int e = errno;
    // Removed only while the name still holds the directory made here (one opened and found fresh:
    // an empty folder of this user's another one exchanged with the name stays). One made but never
    // opened stays too.
    struct stat st, now;
    if (made && fd >= 0 && freshMadeDir(fd, sinceSec) && fstat(fd, &st) == 0 &&
        fstatat(dirFd, tmp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        unlinkat(dirFd, tmp.c_str(), AT_REMOVEDIR);
    if (fd >= 0) close(fd);
    if (!locked || !renameFlagsUnsupported(e)) {
        errno = e;
        return -1;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        if (mkdirat(dirFd, leaf.c_str(), 0700) != 0) return -1;
        if (_ftMadeDirHook) _ftMadeDirHook(leaf.c_str());
        fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        struct stat held, named;
        if (fd >= 0 && !holdMadeDir(fd, sinceSec)) {
            // Not this child's directory, or held by someone: the name is passed over.
            close(fd);
            errno = EEXIST;
            return -1;
        }
        if (fd < 0 || fstat(fd, &held) != 0) {
            e = errno;
            if (fd >= 0) close(fd);
            errno = e;
            return -1;
        }
        if (fstatat(dirFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            return fd;
        // Taken away before it was held: made again.
        close(fd);
    }
    errno = EBUSY;
    return -1;
}

}  // namespace

int FtServ::reserveStaging(const std::function<int(const std::string&, struct stat*)>& make) {
    // One staging entry per transaction.
    if (!_stagingName.empty()) {
        errno = EEXIST;
        return -1;
    }
    for (int i = 0; i <= kStagingSuffixes; i++) {
        std::string name = i == 0 ? _stagingBase : _stagingBase + "." + std::to_string(i);
        struct stat st;
        int r = make(name, &st);
        if (r >= 0) {
            _stagingName = name;
            if (_curEntry) {
                free(_curEntry->stagingPath);
                _curEntry->stagingPath = strdup((std::string(destDir) + "/" + name).c_str());
                _curEntry->stagingDev = st.st_dev;
                _curEntry->stagingIno = st.st_ino;
            }
            return r;
        }
        // Only a taken name is passed over: any other failure is the answer for every name.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return kNoStagingName;
}

void FtServ::stagingFailed(int rc, const char* path, const std::string& text) {
    if (rc == kNoStagingName) {
        log(_debug_ft, ERROR, 0, logId, "No free staging name was found for %s", path);
        setError(0, "No free staging name was found for %s (%d names taken)", path, kStagingSuffixes + 1);
        return;
    }
    int e = errno;
    log(_debug_ft, ERROR, e, logId, "%s", text.c_str());
    setError(e, "%s", text.c_str());
}

int FtServ::makeStagingDir(const char* shown) {
    int fd = reserveStaging([&](const std::string& name, struct stat* st) {
        int d = makeHeldDir(_destFd, name, _startSec);
        if (d >= 0 && fstat(d, st) != 0) {
            close(d);
            errno = EIO;
            return -1;
        }
        return d;
    });
    if (fd < 0) {
        stagingFailed(fd, shown, std::string("Unable to create directory: ") + shown);
        return -1;
    }
    // The staging folder keeps the mode it was made with (0700), whatever the client sent for the
    // tree's top: only this user may enter it while it fills, so that nothing in it is another
    // user's when it is installed. Its entries take their own modes.
    holdStaging(fd);
    return 0;
}

int FtServ::recvRegular(int dirFd, const std::string& leaf, const char* path, int algorithm, long long size,
                        bool staging) {
    FTLOG(DEBUG, "FtServ: ready to process file, installInPlace = %d, alg = %d", installInPlace ? 1 : 0,
          algorithm);
    if (installInPlace && algorithm != 0) {
        FTLOG(DEBUG, "FtServ: optimized alg");
        if (staging) {
            // A staging entry is made whole here, never synced in place.
            setError(EINVAL, "Block sync of a staged file: %s", path);
            return -1;
        }
        bool wrote = false;
        return doSync(dirFd, leaf.c_str(), path, algorithm, size, &wrote);
    }
    std::string tmp;
    int fd = createTemp(dirFd, leaf, &tmp);
    if (fd < 0) {
        // The error number carries the system's text: the message names the file.
        setError(errno, "Unable to open file: %s", path);
        burnBytes();
        return -1;
    }
    long long limit = size + (tolerateRemoved || protocol < 2 ? kGrowthAllowed : 0);
    int r = doInflate(path, limit, fd);
    if (r == 1) {
        // The client gave up on this file (it vanished, could not be read, or the job was
        // cancelled): a prefix is never committed, whatever stood at the target stays.
        dropTemp(dirFd, fd, tmp);
        if (tolerateRemoved) {
            FTLOG(INFO, "FtServ: data of %s ended early; the file is left as it was", path);
            return 1;
        }
        setError(0, "File data ended early: %s", path);
        return -1;
    }
    if (r != 0) {
        log(_debug_ft, WARNING, errno, logId, "Warning: doInflate failed for %s", path);
        dropTemp(dirFd, fd, tmp);
        return -1;
    }
    if (applyAttributes(fd, path) != 0) {
        dropTemp(dirFd, fd, tmp);
        return -1;
    }
    // A staged file waits in a folder others may enter: until it is installed only its owner may
    // read or write it, and it takes the mode the client sent as it is installed.
    struct stat made;
    if (staging && _curEntry && fstat(fd, &made) == 0 && (made.st_mode & 077) != 0) {
        if (fchmod(fd, made.st_mode & 0700) != 0) {
            setError(errno, "Unable to change permissions of file: %s", path);
            dropTemp(dirFd, fd, tmp);
            return -1;
        }
        _curEntry->mode = (int)(made.st_mode & 07777);
    }
    // A staging file is held before its name appears, so that no other child takes it for one
    // left behind.
    if (staging && flock(fd, LOCK_EX) != 0) {
        setError(errno, "Unable to lock file: %s", path);
        dropTemp(dirFd, fd, tmp);
        return -1;
    }
    if (staging) {
        // The staging name is chosen by giving the held file a name no one else has.
        int rc = reserveStaging([&](const std::string& name, struct stat* st) {
            if (linkTempAs(dirFd, fd, &tmp, name) != 0 || fstat(fd, st) != 0) return -1;
            return 0;
        });
        if (rc != 0) {
            stagingFailed(rc, path,
                          std::string("Unable to rename file from ") +
                              (tmp.empty() ? "(temporary)" : tmp.c_str()) + " to " + path);
            dropTemp(dirFd, fd, tmp);
            return 0;
        }
        holdStaging(fd);
        return 0;
    }
    std::string kept;
    // In a staging folder nothing is recorded: the install records what it puts in place.
    if (commitTemp(
            dirFd, fd, tmp, leaf, &kept, [&] { return renamableHere(dirFd); }, !_staged, nullptr,
            targetOf(path)) != 0) {
        // The entry goes on: its error is reported, the list is read to its end.
        setError(errno, "Unable to rename file from %s to %s", tmp.empty() ? "(temporary)" : tmp.c_str(),
                 path);
    }
    keptAside(path, kept);
    close(fd);
    return 0;
}

int FtServ::receiveEntry(int marker) {
    int algorithm = 0;
    if (marker == FT_RECV_PART3) {
        FTLOG(DEBUG, "FtServ: recv FT_RECV_PART3");
        if (_in->readInt32(algorithm) != 0) {
            setError(0, "Unexpected stream state while transferring file part (part3/alg)");
            return -1;
        }
        FTLOG(DEBUG, "FtServ: transfer alg is %d", algorithm);
    } else {
        FTLOG(DEBUG, "FtServ: recv %s", marker == FT_RECV_PART ? "FT_RECV_PART" : "FT_RECV_PART2");
    }
    char* name = nullptr;
    int mode = 0;
    long long size = 0, mtime = 0;
    char* acl = nullptr;
    const char* stage = nullptr;
    if (_in->readString(name) != 0)
        stage = "Unexpected stream state while transferring file part (1)";
    else if (_in->readInt32(mode) != 0)
        stage = "Unexpected stream state while transferring file part (2)";
    else if (_in->readInt64(size) != 0)
        stage = "Unexpected stream state while transferring file part (3)";
    else if (marker != FT_RECV_PART && _in->readInt64(mtime) != 0)
        stage = "Unexpected stream state while transferring file part (5)";
    else if (_in->readString(acl) != 0)
        stage = "Unexpected stream state while transferring file part (6)";
    if (stage) {
        free(name);
        free(acl);
        setError(0, "%s", stage);
        return -1;
    }
    // Names are refused rather than cut: a cut name is another file.
    if (name && strlen(name) > kMaxName) {
        setError(EINVAL, "Invalid path name: %.200s...", name);
        free(name);
        free(acl);
        return -1;
    }
    if (size < 0) {
        setError(EINVAL, "Invalid size %lld of %s", size, name ? name : sourceName);
        free(name);
        free(acl);
        return -1;
    }
    _curMode = mode;
    _curMtime = mtime;
    free(_curAcl);
    _curAcl = acl;
    lock.lock();
    snprintf(currentName, sizeof currentName, "%s", name ? name : sourceName);
    fileBytes = 0;
    fileSize = size;
    lock.unlock();

    int type = mode & 0xF000;
    bool isDir = type == 0x4000;
    int dirFd = -1;
    std::string leaf;
    bool self = false;
    std::string shown = std::string(destDir) + "/" + (name ? name : sourceName);
    if (type == 0xA000) {
        // The link's items come first so that a refused name leaves the stream in step.
        bool create = false;
        char* target = nullptr;
        if (_in->readBool(create) != 0) {
            free(name);
            setError(0, "Unexpected stream state while transferring file part (6)");
            return -1;
        }
        if (_in->readString(target) != 0) {
            free(name);
            free(target);
            setError(0, "Unexpected stream state while transferring file part (7)");
            return -1;
        }
        int rc = 0;
        if (create && fileSystem->supportsLinks()) {
            if (!target || strlen(target) > kMaxName) {
                setError(EINVAL, "Unable to create link");
                rc = -1;
            } else if (entryLocation(name, false, &dirFd, &leaf, &self) != 0) {
                rc = -1;
            } else if (name == nullptr && _staged) {
                int made = reserveStaging([&](const std::string& n, struct stat* st) {
                    if (symlinkat(target, dirFd, n.c_str()) != 0) return -1;
                    return fstatat(dirFd, n.c_str(), st, AT_SYMLINK_NOFOLLOW);
                });
                if (made != 0) {
                    stagingFailed(made, shown.c_str(), "Unable to create link");
                    rc = -1;
                }
            } else {
                std::string kept;
                bool renamable = installInPlace && renamableHere(dirFd);
                if (installInPlace) clearForEntry(dirFd, leaf, &kept, renamable, targetOf(shown));
                keptAside(shown.c_str(), kept);
                struct stat made;
                if (symlinkat(target, dirFd, leaf.c_str()) != 0) {
                    int e = errno;
                    log(_debug_ft, ERROR, e, logId, "Unable to create link");
                    setError(e, "Unable to create link");
                    rc = -1;
                } else {
                    // The link just made is this destination's own: the next sync replaces it.
                    if (renamable && fstatat(dirFd, leaf.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(made.st_mode))
                        recordEntry(dirFd, leaf, made, targetOf(shown));
                    if (name && !strchr(name, '/')) recordMade(dirFd, leaf);
                }
            }
        }
        free(target);
        free(name);
        if (dirFd >= 0) close(dirFd);
        return rc;
    }
    if (entryLocation(name, isDir, &dirFd, &leaf, &self) != 0) {
        free(name);
        // The file's data is still on the stream; protocol 2 resynchronises at the next command.
        if (!isDir) burnBytes();
        return -1;
    }
    bool top = name == nullptr;
    bool topLevel = name && !strchr(name, '/');
    free(name);
    int rc = 0;
    if (isDir) {
        if (top && _staged) {
            rc = makeStagingDir(shown.c_str());
        } else if (!self) {
            bool made = mkdirat(dirFd, leaf.c_str(), 0700) == 0;
            if (made && _ftMadeDirHook) _ftMadeDirHook(leaf.c_str());
            if (!made && installInPlace && errno == EEXIST) {
                struct stat st;
                if (fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    close(dirFd);
                    return 0;  // an existing directory keeps its own mode, owner and time
                }
                std::string kept;
                made = clearForEntry(dirFd, leaf, &kept, renamableHere(dirFd), targetOf(shown)) == 0 &&
                       mkdirat(dirFd, leaf.c_str(), 0700) == 0;
                if (made && _ftMadeDirHook) _ftMadeDirHook(leaf.c_str());
                keptAside(shown.c_str(), kept);
            }
            if (!made) {
                setError(errno, "Unable to create directory: %s", shown.c_str());
                rc = -1;
            } else {
                int fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // In place, in a folder others may write, the name may hold another directory by the
                // time it is opened (any of this user's, exchanged with it): the client's mode goes
                // only to the one just made.
                if (fd >= 0 && installInPlace && !freshMadeDir(fd, _startSec)) {
                    close(fd);
                    fd = -1;
                    errno = EEXIST;
                }
                if (fd < 0) {
                    setError(errno, "Unable to create directory: %s", shown.c_str());
                    rc = -1;
                } else {
                    rc = applyAttributes(fd, shown.c_str());
                    close(fd);
                }
            }
        }
    } else {
        rc = recvRegular(dirFd, leaf, shown.c_str(), algorithm, size, top && _staged);
        if (rc == 1) {
            // A transaction whose only file was dropped has nothing to install.
            if (top && _staged) dropStagedEntry();
            rc = 0;
        }
    }
    if (rc == 0 && topLevel && !self) recordMade(dirFd, leaf);
    if (dirFd >= 0) close(dirFd);
    return rc;
}

void FtServ::recordMade(int dirFd, const std::string& leaf) {
    struct stat st;
    if (!_staged || !_curEntry || !_curEntry->isTree ||
        fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    _curEntry->made.emplace_back((unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
}

void FtServ::keptAside(const char* path, const std::string& kept) {
    if (kept.empty()) return;
    std::string shown = path ? path : "";
    size_t slash = shown.rfind('/');
    std::string at = (slash == std::string::npos ? std::string() : shown.substr(0, slash + 1)) + kept;
    char line[8400];
    snprintf(line, sizeof line,
             "    Warning: what stood at %s is kept as %s: another user may have put it there, or it holds "
             "what this transfer may not remove",
             shown.c_str(), at.c_str());
    log(_debug_ft, WARNING, 0, logId, "%s", line);
    output((std::string(line) + "\n").c_str());
}

int FtServ::doRecvFile(bool isTree) {
    if (_destFd >= 0) close(_destFd);
    if (_recvFd >= 0) close(_recvFd);
    _destFd = _recvFd = -1;
    _staged = false;
    _stagingName.clear();
    _stagingBase.clear();
    _curEntry = nullptr;

    char* dest = nullptr;
    if (_in->readString(dest) != 0 || !dest) {
        free(dest);
        setError(0, "Unexpected stream state while transferring file (2)");
        return -1;
    }
    // Room beyond the longest accepted name, so that an expansion that would be cut is seen.
    char expanded[8192];
    if (!fileSystem || fileSystem->expandSpecialDirectory(dest, expanded, sizeof expanded) != 0) {
        log(_debug_ft, ERROR, 0, logId, "Unable to expand special directory dest dir");
        free(dest);
        setError(0, "Unable to expand special directory");
        return -1;
    }
    bool tooLong = strlen(dest) > kMaxName || strlen(expanded) > kMaxName;
    free(dest);
    lock.lock();
    free(destDir);
    destDir = strdup(expanded);
    lock.unlock();
    if (tooLong) {
        setError(EINVAL, "Invalid path name: %.200s...", expanded);
        return -1;
    }
    if (fileSystem->getChroot())
        FTLOG(DEBUG, "after chroot, dir is '%s%s'", fileSystem->getChroot(), destDir);
    _destFd = openInRoot(destDir, O_PATH | O_DIRECTORY);
    if (_destFd < 0) {
        destinationFailed(destDir);
        return -1;
    }
    bool keepOwner = false;
    if (_in->readBool(keepOwner) != 0) {
        setError(0, "Unexpected stream state while transferring file (3)");
        return -1;
    }
    char* src = nullptr;
    char* target = nullptr;
    if (_in->readString(src) != 0 || _in->readString(target) != 0) {
        free(src);
        free(target);
        setError(0, "Unexpected stream state while transferring file (4)");
        return -1;
    }
    lock.lock();
    preserveOwner = keepOwner;
    free(sourceName);
    sourceName = src;
    free(targetName);
    targetName = target;
    lock.unlock();
    // Source and target name one entry of the destination, never a path.
    if (!isOneComponent(sourceName) || (targetName && *targetName && !isOneComponent(targetName))) {
        const char* bad = !isOneComponent(sourceName) ? sourceName : targetName;
        setError(EINVAL, "Invalid path name: %.200s", bad ? bad : "(null)");
        return -1;
    }
    const char* installName = targetName && *targetName ? targetName : sourceName;
    FTLOG(DEBUG, "    receiving: %s -> %s/%s", sourceName, destDir, installName);
    if (!dryRun) removeAbandonedStaging();

    if (!installInPlace || versionName) {
        char base[300];
        snprintf(base, sizeof base, ".%s.%ld", sourceName, (long)time(nullptr));
        // The name is taken only when the staging entry is made under it (reserveStaging), so
        // that two transactions of one name in one second never share it.
        _stagingBase = base;
        _staged = true;
        FtInstallEntry* e = new FtInstallEntry;
        e->installDir = strdup(destDir);
        e->installName = strdup(installName);
        e->stagingPath = nullptr;
        e->isTree = isTree;
        e->noKeepBackups = noKeepBackups;
        e->lockFd = -1;
        struct stat dst;
        if (fstat(_destFd, &dst) == 0) {
            e->destDev = dst.st_dev;
            e->destIno = dst.st_ino;
        }
        lock.lock();
        e->next = installList;
        installList = e;
        lock.unlock();
        _curEntry = e;
    }
    if (versionName) {
        ControlPointFile* f = new ControlPointFile(sourceName, destDir, sourceName);
        lock.lock();
        ControlPointFile** tail = &controlPointFiles;
        while (*tail) tail = &(*tail)->next;
        *tail = f;
        lock.unlock();
    }
    if (isDone()) return 0;

    for (;;) {
        int marker = 0;
        if (_in->readInt32(marker) != 0) {
            setError(0, "Unexpected stream state while transferring file (main/cmd)");
            return -1;
        }
        if (marker == FT_RETRY_CKSUMS) {
            retryCksums();
        } else if (marker == FT_RECV_PART || marker == FT_RECV_PART2 || marker == FT_RECV_PART3) {
            if (receiveEntry(marker) != 0) return -1;
        } else {
            return 0;
        }
        if (isDone()) return 0;
    }
}
