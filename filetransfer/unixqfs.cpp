/*
 * Carries out file operations on the host in two ways: by path, with an optional prefix applied,
 * and by descriptor, beneath a top that is opened once and held. The path methods turn their
 * argument into a usable path with path() before the system call. The descriptor methods need a
 * successful holdTop first; walkTo then goes down one name at a time from the held descriptor, and
 * device and inode numbers tell whether an entry is still the one seen earlier. Failed system
 * calls go through recordError, which keeps the last error on the UnixQfs. Files and directories
 * handed out own their descriptors but report errors to that UnixQfs, so it must outlive them.
 */
#include "filetransfer/unixqfs.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "filetransfer/ftat.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/unix_creds.h"

namespace {

const size_t kPathMax = 4096;
// Shared by realPath and resolveLinkBeneath. In both, 29 links can be followed and the thirtieth
// fails with ELOOP, which ends a loop of links.
const int kMaxLinkWalks = 30;
const int kMd5Chunk = 4096;

// Cuts without telling the caller, but terminates the result whenever len is above zero: "abcdef"
// with len 5 gives "abcd". With len 0, out is not touched.
void copyCut(char* out, size_t len, const char* text) {
    if (len == 0) return;
    size_t n = strlen(text);
    if (n > len - 1) n = len - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// The access mode is a value inside the mask, not a set of separate bits, so it is compared for
// equality after masking.
bool isWriteAccess(int flags) {
    int acc = flags & O_ACCMODE;
    return acc == O_WRONLY || acc == O_RDWR;
}

}  // namespace

// ---------------------------------------------------------------- UnixQfs

UnixQfs::UnixQfs() : lastErrno(0), lastCode(0), errorText(NULL), chrootPrefix(NULL) {}

UnixQfs::~UnixQfs() {
    free(errorText);
    free(chrootPrefix);
}

// Takes the error as an argument because free and strdup may change errno. The text is replaced on
// each failure, so a pointer from getErrorString lasts only until the next one. A later success
// clears nothing: the values mean something only after a call has failed.
int UnixQfs::recordError(int err) {
    char buf[256];
    lastErrno = err;
    lastCode = DirError::fromPosix(err);
    free(errorText);
    errorText = strdup(s_strerror(err, buf, sizeof(buf)));
    return -1;
}

// Only stores a copy of the prefix for later calls with adjust set; the process keeps its root
// directory. NULL or an empty string turns the prefix off. A pointer obtained earlier from
// getChroot is no longer valid after this.
void UnixQfs::chroot(const char* prefix) {
    free(chrootPrefix);
    chrootPrefix = (prefix && *prefix) ? strdup(prefix) : NULL;
}

const char* UnixQfs::adjustForChroot(char* out, size_t len, const char* p) {
    // The OS layer's jail is the one definition of the prefix rule, ".." refusal included.
    return s_jail_path(out, len, chrootPrefix, p);
}

// Without adjust the result is p itself and buf stays unused, so callers must use the returned
// pointer, not buf, and keep buf alive as long as the result.
const char* UnixQfs::path(char* buf, size_t len, const char* p, bool adjust) {
    if (p == NULL) {
        recordError(EFAULT);
        return NULL;
    }
    if (!adjust) return p;
    const char* r = adjustForChroot(buf, len, p);
    if (r == NULL) recordError(errno);
    return r;
}

// Replaces "${HOME}/" only at the very start of p; any other text, "${HOME}" without the slash
// included, is copied as it is. The home directory comes from the password entry of the effective
// user, not from the environment.
int UnixQfs::expandSpecialDirectory(const char* p, char* out, size_t len) {
    static const char kHome[] = "${HOME}/";
    if (strncmp(p, kHome, sizeof(kHome) - 1) != 0) {
        copyCut(out, len, p);
        return 0;
    }
    struct passwd pw;
    struct passwd* found = NULL;
    // The strings in pw point into this buffer, so it has to live until pw_dir has been copied.
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == NULL) return -1;
    // sizeof counts the terminator, so it is 9 here, and skipping 7 characters keeps the slash:
    // "${HOME}/a" with the home "/home/u" becomes "/home/u" plus "/a".
    std::string s = std::string(pw.pw_dir) + (p + sizeof(kHome) - 2);
    copyCut(out, len, s.c_str());
    return 0;
}

int UnixQfs::lstat(const char* p, struct stat* st, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    // The leading :: selects the system call; without it the name would find this class's own
    // member. A link at the end of the path is reported as a link, where stat below reports what
    // it points to.
    return ::lstat(a, st) == 0 ? 0 : recordError(errno);
}

int UnixQfs::stat(const char* p, struct stat* st, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    return ::stat(a, st) == 0 ? 0 : recordError(errno);
}

// On success the new directory object owns the stream and the caller owns the object. On failure
// *out is left as it was.
int UnixQfs::opendir(const char* p, QfsDirectory** out, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    DIR* d = s_opendir(a, false);
    if (d == NULL) return recordError(errno);
    *out = new UnixDirectory(d, this);
    return 0;
}

int UnixQfs::readLink(const char* p, char* out, size_t len, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL || len == 0) return -1;
    // readlink neither terminates its result nor reports a cut, so one byte is kept back for the
    // terminator and a longer target loses its end.
    ssize_t n = ::readlink(a, out, len - 1);
    if (n < 0) return recordError(errno);
    out[n] = 0;
    return 0;
}

// Works out the path that link, found at base, finally leads to, with links, ".", ".." and doubled
// slashes removed. Every component must exist, the last one too. When adjusting, the prefix is
// applied inside each lstat and readLink, so the path written to out does not carry it.
int UnixQfs::realPath(char* out, size_t len, const char* base, const char* link, bool adjust) {
    log(_debug_ft, DEBUG, 0, 0, "link relpath: base = %s, link = %s", base ? base : "(null)",
        link ? link : "(null)");
    std::string start;
    if (link == NULL) {
        start = base ? base : "";
    } else if (link[0] == '/') {
        start = link;
    } else {
        std::string b = base ? base : "";
        // An empty base or "/" has no folder part to keep, so the link hangs directly from the
        // root.
        if (b.size() < 2) {
            start = "/" + std::string(link);
        } else {
            // A relative target counts from the folder holding the link, so the last name of base
            // is dropped: base "/a/l" and link "x" give "/a/x".
            size_t slash = b.rfind('/');
            start = (slash == std::string::npos ? std::string() : b.substr(0, slash + 1)) + link;
        }
        log(_debug_ft, DEBUG, 0, 0, "relative link = %s", start.c_str());
    }
    if (start.empty() || start[0] != '/') return recordError(EINVAL);

    // pending is the path still to be examined; result holds only names already looked up and
    // found not to be links. Each link found rewrites pending and starts a new pass from its
    // beginning.
    std::string pending = start;
    std::string result;
    for (int walks = 0;; walks++) {
        if (walks >= kMaxLinkWalks) return recordError(ELOOP);
        result.clear();
        bool restarted = false;
        size_t pos = 0;
        while (pos < pending.size() && !restarted) {
            size_t end = pending.find('/', pos);
            if (end == std::string::npos) end = pending.size();
            std::string comp = pending.substr(pos, end - pos);
            pos = end + 1;
            if (comp.empty() || comp == ".") continue;
            // Removing the last name as text is correct only because result contains no links. A
            // ".." at the root fails with ENOENT instead of staying there: "/a/.." gives the root,
            // "/.." is refused.
            if (comp == "..") {
                size_t slash = result.rfind('/');
                if (slash == std::string::npos) return recordError(ENOENT);
                result.erase(slash);
                continue;
            }
            // Kept from before the name is added, since a relative target replaces the link's own
            // name within its folder.
            std::string parent = result;
            result += "/" + comp;
            struct stat st;
            if (lstat(result.c_str(), &st, adjust) != 0) return -1;
            if (!S_ISLNK(st.st_mode)) continue;
            char target[kPathMax];
            if (readLink(result.c_str(), target, sizeof(target), adjust) != 0) return -1;
            // What follows the link is put back after its target: for "/a/l/x" with l pointing to
            // "b", parent is "/a", rest is "x" and the next pass examines "/a/b/x". For a last
            // component pos lies past the end, hence the check before substr.
            std::string rest = pos < pending.size() ? pending.substr(pos) : std::string();
            // An absolute target starts again from the root (the prefix's root when adjusting).
            pending = target[0] == '/' ? std::string(target) : parent + "/" + target;
            if (!rest.empty()) pending += "/" + rest;
            restarted = true;
        }
        if (!restarted) break;
    }
    copyCut(out, len, result.empty() ? "/" : result.c_str());
    return 0;
}

// Has three results: 1 for the same device, 0 for different ones and -1 for a failed lookup, so it
// cannot be used as a plain truth value. Links are followed, so the device of their target counts.
int UnixQfs::isSameFileSystem(const char* p1, const char* p2, bool adjust) {
    struct stat a, b;
    if (stat(p1, &a, adjust) != 0 || stat(p2, &b, adjust) != 0) return -1;
    return a.st_dev == b.st_dev ? 1 : 0;
}

int UnixQfs::open(const char* p, QfsFile** out, int flags, int mode, bool adjust) {
    // Creating a file for writing with no permission bits is taken as a caller's mistake and
    // refused before the path is looked at.
    if (isWriteAccess(flags) && (flags & O_CREAT) && mode == 0) {
        log(0, "Logic error: cannot open file with O_CREAT and no perms");
        return -1;
    }
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    int fd = s_open(a, flags, mode, false);
    if (fd < 0) return recordError(errno);
    // The two flags below come from the requested access mode; O_RDWR sets both.
    int acc = flags & O_ACCMODE;
    *out = new UnixFile(fd, acc == O_WRONLY || acc == O_RDWR, acc == O_RDONLY || acc == O_RDWR, this);
    return 0;
}

// Without a stat from the caller the entry is looked up with lstat, so a link is described by its
// own owner and mode. The whole st_mode is passed on, file type bits included.
Acl* UnixQfs::getAcl(const char* p, const struct stat* st, bool adjust) {
    struct stat own;
    if (st == NULL) {
        if (lstat(p, &own, adjust) != 0) return NULL;
        st = &own;
    }
    char owner[80];
    char group[80];
    // An id with no name is written as a decimal number, such as "1234", so the ACL still gets an
    // owner; the group below is treated likewise.
    if (s_getusername(st->st_uid, owner, sizeof(owner)) != 0)
        snprintf(owner, sizeof(owner), "%u", (unsigned)st->st_uid);
    if (s_getgroupname(st->st_gid, group, sizeof(group)) != 0)
        snprintf(group, sizeof(group), "%u", (unsigned)st->st_gid);
    return AclFactory::createUNIXAcl(owner, group, (int)st->st_mode);
}

int UnixQfs::removePath(const char* p, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    // The OS layer's walk by descriptor: an entry swapped for a link meanwhile is never followed.
    return s_remove_tree(a) == 0 ? 0 : recordError(errno);
}

// The process umask applies to mode, so the directory may get fewer permissions than asked for.
// With existsIsOk, EEXIST counts as success and is not recorded.
int UnixQfs::mkdir(const char* p, int mode, bool adjust, bool existsIsOk) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    if (::mkdir(a, (mode_t)mode) == 0) return 0;
    if (existsIsOk && errno == EEXIST) return 0;
    return recordError(errno);
}

int UnixQfs::mkdirPath(const char* p, int mode, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    // The path is adjusted once, here. The calls below pass adjust as false, because doing it
    // again would apply the prefix to a path that already has it.
    std::string full = a;
    // Parents that cannot be made show up as the failure of the last step.
    for (size_t i = 2; i < full.size(); i++)
        if (full[i] == '/') mkdir(full.substr(0, i).c_str(), mode, false, true);
    // For "/a/b/c" the loop has tried "/a" and "/a/b", and this makes "/a/b/c". Only this result
    // is returned, but a parent that failed has still gone through recordError.
    return mkdir(full.c_str(), mode, false, true);
}

int UnixQfs::unlink(const char* p, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    return ::unlink(a) == 0 ? 0 : recordError(errno);
}

// Only the place of the new link is adjusted. The target is stored as given and need not exist.
int UnixQfs::symlink(const char* target, const char* p, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL || target == NULL) return -1;
    return ::symlink(target, a) == 0 ? 0 : recordError(errno);
}

int UnixQfs::rename(const char* from, const char* to, bool adjust) {
    // Both results are needed at once by the system call, so each path has a buffer of its own.
    char b1[kPathMax];
    char b2[kPathMax];
    const char* a1 = path(b1, sizeof(b1), from, adjust);
    if (a1 == NULL) return -1;
    const char* a2 = path(b2, sizeof(b2), to, adjust);
    if (a2 == NULL) return -1;
    return ::rename(a1, a2) == 0 ? 0 : recordError(errno);
}

// Follows a link at the end of the path. An id of -1 leaves that owner or group unchanged.
int UnixQfs::chown(const char* p, int uid, int gid, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    return ::chown(a, (uid_t)uid, (gid_t)gid) == 0 ? 0 : recordError(errno);
}

int UnixQfs::chmod(const char* p, int mode, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    return ::chmod(a, (mode_t)mode) == 0 ? 0 : recordError(errno);
}

int UnixQfs::access(const char* p, int mode, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    // The system call tests with the real user and group ids, not the effective ones used for
    // opening files.
    return ::access(a, mode) == 0 ? 0 : recordError(errno);
}

int UnixQfs::setTLM(const char* p, long long ms, bool adjust) {
    char buf[kPathMax];
    const char* a = path(buf, sizeof(buf), p, adjust);
    if (a == NULL) return -1;
    return s_setTLMResolved(a, ms) == 0 ? 0 : recordError(errno);
}

// ---------------------------------------------------------------- the walk by descriptor

int UnixQfs::holdTop(const char* p, QfsTop* top) {
    // The earlier hold is given up before anything else, so a failed call does not leave the
    // previous top in place.
    top->release();
    top->path = p ? p : "";
    top->refusal.clear();
    // Stays "." unless a parent is stored at the end; removeBeneath refuses to remove a top with
    // that leaf.
    top->leaf = ".";
    // Links on the way to the top, and the top's own, are followed only where no other user may
    // have put them; from here on the job never resolves the path again.
    std::string leaf, why;
    int parent = ftat::openTrustedParent(top->path.c_str(), true, &leaf, &why);
    if (parent < 0) {
        // Saved at once, because assigning the string may change errno.
        int e = errno;
        top->refusal = why;
        return recordError(e);
    }
    struct stat seen;
    int fd = -1, err = 0;
    // With this leaf the returned descriptor is itself the folder wanted. It is opened again for
    // reading, and no parent is kept for removing it later.
    if (leaf == ".") {
        fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) err = errno;
        ::close(parent);
        parent = -1;
    } else if (fstatat(parent, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else if (S_ISLNK(seen.st_mode)) {
        err = ELOOP;  // made a link since the walk looked at it
    } else {
        // A FIFO or a device is held without being opened: the walk refuses it.
        int flags = S_ISDIR(seen.st_mode)   ? O_RDONLY | O_DIRECTORY
                    : S_ISREG(seen.st_mode) ? O_RDONLY | O_NONBLOCK | O_NOCTTY
                                            : O_PATH;
        // The name may change between the look above and this open. O_NONBLOCK keeps a FIFO put in
        // a regular file's place from blocking the open, and O_NOFOLLOW stops a link from being
        // followed, though with O_PATH the link itself is opened and is left for the identity
        // check to catch.
        fd = openat(parent, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) err = errno;
    }
    if (err == 0 && fstat(fd, &top->st) != 0) err = errno;
    // Device and inode must match what the name showed before the open, otherwise the entry was
    // replaced in between. A parent of -1 means seen was never filled, so there is nothing to
    // compare. A regular file also goes back to blocking reads here.
    if (err == 0 && parent >= 0 &&
        (top->st.st_dev != seen.st_dev || top->st.st_ino != seen.st_ino ||
         (S_ISREG(top->st.st_mode) && !ftat::clearNonBlock(fd))))
        err = ESTALE;
    if (err != 0) {
        if (fd >= 0) ::close(fd);
        if (parent >= 0) ::close(parent);
        return recordError(err);
    }
    // Both descriptors pass to top only after every check; until here the failure path closes
    // them.
    top->fd = fd;
    top->parentFd = parent;
    if (parent >= 0) top->leaf = leaf;
    return 0;
}

// For "a/b/c" this opens a, then b from a, and returns b's descriptor with "c" in *leaf, which is
// not examined. The caller must close the descriptor. A trailing slash leaves an empty last name
// and fails with EINVAL.
int UnixQfs::walkTo(const QfsTop& top, const char* relative, std::string* leaf) {
    if (top.fd < 0 || !S_ISDIR(top.st.st_mode)) return recordError(top.fd < 0 ? EBADF : ENOTDIR);
    // The walk closes each directory once it has the next, so it starts from a duplicate and
    // leaves the held descriptor open.
    int dfd = fcntl(top.fd, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0) return recordError(errno);
    const char* p = relative;
    for (;;) {
        while (*p == '/') p++;
        const char* end = strchr(p, '/');
        std::string comp = end ? std::string(p, (size_t)(end - p)) : std::string(p);
        // Names of the walk come from directory listings: ".." or an empty name is not one of them.
        if (comp == ".." || (!end && comp.empty())) {
            ::close(dfd);
            return recordError(EINVAL);
        }
        if (!end) {
            *leaf = comp;
            return dfd;
        }
        p = end;
        if (comp == ".") continue;
        int next = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Read before the close, which may overwrite it.
        int err = errno;
        ::close(dfd);
        if (next < 0) return recordError(err);
        dfd = next;
    }
}

int UnixQfs::openWalked(const QfsTop& top, const char* relative, int flags) {
    int fd;
    if (relative == NULL) {
        if (top.fd < 0) return recordError(EBADF);
        if (S_ISDIR(top.st.st_mode)) {
            // A description of its own, so that listings never share a position.
            fd = openat(top.fd, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
        } else if (S_ISREG(top.st.st_mode) && !(flags & O_DIRECTORY)) {
            // The duplicate shares its position with the held descriptor, so it is rewound to read
            // from the start. For the same reason two readers of a regular top must not overlap.
            fd = fcntl(top.fd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) {
                int e = errno;
                ::close(fd);
                return recordError(e);
            }
        } else {
            // Reached by a regular file when a directory is wanted, and by a held FIFO or device
            // in either case.
            return recordError(flags & O_DIRECTORY ? ENOTDIR : EINVAL);
        }
    } else {
        std::string leaf;
        int dfd = walkTo(top, relative, &leaf);
        if (dfd < 0) return -1;
        fd = openat(dfd, leaf.c_str(), flags);
        int err = errno;
        ::close(dfd);
        errno = err;
    }
    return fd < 0 ? recordError(errno) : fd;
}

// Finds where the link at relative leads without opening a final file, and reports in *end its
// device and whether it lies under the top and under the chroot prefix. cur is the folder reached
// so far, starting with the one holding the link. An absolute target starts at the real root; the
// prefix is only compared against, not applied.
int UnixQfs::resolveLinkBeneath(const QfsTop& top, const char* relative, const char* target,
                                QfsLinkEnd* end) {
    *end = QfsLinkEnd();
    if (!relative || !target || !*target) return recordError(EINVAL);
    std::string leaf;
    int cur = walkTo(top, relative, &leaf);
    if (cur < 0) return -1;
    // The folder of the chroot prefix, reached as the top was.
    struct stat jail = {};
    bool jailed = chrootPrefix && *chrootPrefix;
    if (jailed) {
        std::string jl, why;
        int p = ftat::openTrustedParent(chrootPrefix, true, &jl, &why);
        // j is the prefix's folder in all cases; when the leaf is "." it is the same descriptor as
        // p, so the closes below must not close it twice.
        int j = p < 0       ? -1
                : jl == "." ? p
                            : openat(p, jl.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = j >= 0 && fstat(j, &jail) == 0;
        int e = errno;
        if (j >= 0 && j != p) ::close(j);
        if (p >= 0) ::close(p);
        if (!ok) {
            ::close(cur);
            return recordError(e ? e : EACCES);
        }
    }
    // Takes ownership of next and closes the folder it replaces. After a failed open cur is -1,
    // which fail allows for.
    auto moveTo = [&](int next) {
        ::close(cur);
        cur = next;
        return next >= 0;
    };
    auto fail = [&](int e) {
        if (cur >= 0) ::close(cur);
        return recordError(e);
    };
    std::deque<std::string> pending;
    // Puts the names of a target in front of those still waiting: with "x" left, the target "a/b"
    // gives a, b, x. A relative target needs no move, because cur is already the link's folder.
    auto queue = [&](const std::string& t) {
        std::vector<std::string> comps = ftat::pathNames(t);
        pending.insert(pending.begin(), comps.begin(), comps.end());
        // An absolute target starts again at the root.
        return t[0] != '/' || moveTo(ftat::openRootFolder());
    };
    if (!queue(target)) return fail(errno);
    int walks = 0;
    struct stat st;
    bool file = false;
    while (!pending.empty()) {
        std::string comp = pending.front();
        pending.pop_front();
        if (comp == ".") continue;
        if (comp == "..") {
            // Opened from the descriptor, so it leads to the real parent even after links were
            // followed. At the root it stays at the root, unlike in realPath.
            if (!moveTo(openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC))) return fail(errno);
            continue;
        }
        if (fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++walks >= kMaxLinkWalks) return fail(ELOOP);
            char t[kPathMax];
            ssize_t n = readlinkat(cur, comp.c_str(), t, sizeof t - 1);
            if (n <= 0) return fail(n == 0 ? ENOENT : errno);
            t[n] = 0;
            if (!queue(t)) return fail(errno);
            continue;
        }
        // Anything but a directory may only be the last name. It is not opened: cur stays on its
        // folder, where the climb below begins, and st keeps its data.
        if (!S_ISDIR(st.st_mode)) {
            if (!pending.empty()) return fail(ENOTDIR);
            file = true;
            break;
        }
        struct stat now;
        if (!moveTo(openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
            return fail(errno);
        // The folder just opened must be the one looked at a moment ago, or the name was changed
        // in between.
        if (fstat(cur, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return fail(ESTALE);
    }
    if (!file && fstat(cur, &st) != 0) return fail(errno);
    end->dev = st.st_dev;
    // Without a prefix every place counts as inside it.
    end->underJail = !jailed;
    // Up from the folder reached through "..", which is where it really is.
    for (int depth = 0; depth < 4096; depth++) {
        struct stat here, up;
        if (fstat(cur, &here) != 0) break;
        // No stop at a match, since the top and the prefix both have to be looked for on the way
        // up. The starting folder is tested too, so a link to the top itself counts as under it.
        if (here.st_dev == top.st.st_dev && here.st_ino == top.st.st_ino) end->underTop = true;
        if (jailed && here.st_dev == jail.st_dev && here.st_ino == jail.st_ino) end->underJail = true;
        int parent = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        // At the root ".." is the same folder again, which ends the climb. An error ends it as
        // well, and the flags stay as they are by then.
        if (parent < 0 || fstat(parent, &up) != 0 || (up.st_dev == here.st_dev && up.st_ino == here.st_ino)) {
            if (parent >= 0) ::close(parent);
            break;
        }
        moveTo(parent);
    }
    ::close(cur);
    return 0;
}

int UnixQfs::lstatBeneath(const QfsTop& top, const char* relative, struct stat* st) {
    if (relative == NULL) {
        if (top.fd < 0) return recordError(EBADF);
        // Asks the held descriptor, so the answer describes the top as held even if its path now
        // names something else.
        return fstat(top.fd, st) == 0 ? 0 : recordError(errno);
    }
    std::string leaf;
    int dfd = walkTo(top, relative, &leaf);
    if (dfd < 0) return -1;
    int rc = fstatat(dfd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    ::close(dfd);
    return rc == 0 ? 0 : recordError(err);
}

int UnixQfs::readLinkBeneath(const QfsTop& top, const char* relative, char* out, size_t len) {
    // The top is never a link: one there was followed, or refused, when it was held.
    if (relative == NULL || len == 0) return recordError(EINVAL);
    std::string leaf;
    int dfd = walkTo(top, relative, &leaf);
    if (dfd < 0) return -1;
    ssize_t n = readlinkat(dfd, leaf.c_str(), out, len - 1);
    int err = errno;
    ::close(dfd);
    if (n < 0) return recordError(err);
    out[n] = 0;
    return 0;
}

// walked is what the caller saw earlier for this entry; a different device or inode now gives
// ESTALE. NULL skips the comparison.
int UnixQfs::opendirBeneath(const QfsTop& top, const char* relative, const struct stat* walked,
                            QfsDirectory** out) {
    int fd = openWalked(top, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return recordError(err);
    }
    if (walked && (st.st_dev != walked->st_dev || st.st_ino != walked->st_ino)) {
        ::close(fd);
        return recordError(ESTALE);
    }
    // On success the stream owns fd and closedir closes it; only when this fails does fd still
    // have to be closed here.
    DIR* d = fdopendir(fd);
    if (d == NULL) {
        int err = errno;
        ::close(fd);
        return recordError(err);
    }
    *out = new UnixDirectory(d, this);
    return 0;
}

int UnixQfs::openBeneath(const QfsTop& top, const char* relative, const struct stat* walked, QfsFile** out,
                         struct stat* st) {
    // A FIFO or a device the walk found is not opened at all; one put in the file's place since is
    // opened without blocking and refused, never waited on.
    if (walked && !S_ISREG(walked->st_mode)) return recordError(EINVAL);
    int fd = openWalked(top, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int err = 0;
    // st is filled from the open descriptor, so it describes the very file that will be read.
    // ESTALE means the entry differs from the walked one, EINVAL that there was none to compare
    // and this is no regular file. Non-blocking mode is cleared last, once the file is accepted.
    if (fstat(fd, st) != 0)
        err = errno;
    else if (!S_ISREG(st->st_mode))
        err = walked ? ESTALE : EINVAL;
    else if (walked && (st->st_dev != walked->st_dev || st->st_ino != walked->st_ino))
        err = ESTALE;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        return recordError(err);
    }
    *out = new UnixFile(fd, false, true, this);
    return 0;
}

// Removes one entry, not a tree: a directory must already be empty. With expected given, an entry
// that has changed since is left in place and ESTALE is recorded.
int UnixQfs::removeBeneath(const QfsTop& top, const char* relative, const struct stat* expected) {
    std::string leaf;
    int dfd;
    if (relative == NULL) {
        // The top goes from the folder that held it when the job began, by the name it had there.
        if (top.parentFd < 0 || top.leaf.empty() || top.leaf == ".") return recordError(EINVAL);
        // Duplicated so that the shared close at the end leaves the descriptor in top open.
        dfd = fcntl(top.parentFd, F_DUPFD_CLOEXEC, 0);
        if (dfd < 0) return recordError(errno);
        leaf = top.leaf;
    } else {
        dfd = walkTo(top, relative, &leaf);
        if (dfd < 0) return -1;
    }
    struct stat st;
    int err = 0;
    if (fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else if (expected && !qfsUnchangedSince(st, *expected)) {
        err = ESTALE;
    } else if (ftat::renamableToRoot(dfd) != 0) {
        // Another user may have moved there any entry of this user's with the one sent's inode
        // still open elsewhere, or the folder itself: nothing is removed through it.
        err = EPERM;
    } else if (unlinkat(dfd, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        // Systems may report a directory that is not empty with either code; callers see just one.
        err = errno == EEXIST ? ENOTEMPTY : errno;
    }
    ::close(dfd);
    return err == 0 ? 0 : recordError(err);
}

// ---------------------------------------------------------------- UnixFile

UnixFile::UnixFile(int f, bool w, bool r, UnixQfs* o) : fd(f), writable(w), readable(r), owner(o) {}

UnixFile::~UnixFile() {
    if (fd >= 0) ::close(fd);
}

// May return fewer bytes than asked for; 0 is the end of the file. An interrupted call is
// repeated, and a negative len reads nothing.
int UnixFile::read(char* buf, int len) {
    if (!readable) log(0, "Logic error: reading from file not open for read");
    ssize_t n;
    do {
        n = ::read(fd, buf, (size_t)(len < 0 ? 0 : len));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return owner->recordError(errno);
    return (int)n;
}

// Repeats partial writes, so the result is len or -1. After a failure part of the data may already
// be in the file.
int UnixFile::write(const char* data, int len) {
    if (!writable) log(0, "Logic error: writing to a file not open for write");
    if (len < 1) return 0;
    int done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, (size_t)(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that accepts nothing without an error is recorded as ENOSPC, since repeating
            // it might never end. EPERM is recorded as ENOSPC too.
            int err = n < 0 ? errno : ENOSPC;
            return owner->recordError(err == EPERM ? ENOSPC : err);
        }
        done += (int)n;
    }
    return len;
}

// A second call does nothing and returns 0. The descriptor is forgotten even when closing fails,
// because its number may by then belong to another file.
int UnixFile::close() {
    if (fd < 0) return 0;
    int rc = ::close(fd);
    int err = errno;
    fd = -1;
    return rc == 0 ? 0 : owner->recordError(err);
}

int UnixFile::seek(long long offset) {
    lseek(fd, (off_t)offset, SEEK_SET);
    return 0;
}

// Hashes at most length bytes from the current position and moves that position. A shorter file
// gives the digest of what was there, still with result 0. out needs 33 bytes: two digits for each
// of the 16 digest bytes and the terminator.
int UnixFile::md5sum(int length, char* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == NULL || EVP_DigestInit_ex(ctx, EVP_md5(), NULL) != 1) {
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    char buf[kMd5Chunk];
    int left = length;
    while (left > 0) {
        // A length of 10000 is read as 4096, 4096 and 1808 bytes.
        int want = left < kMd5Chunk ? left : kMd5Chunk;
        ssize_t n;
        do {
            n = ::read(fd, buf, (size_t)want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            EVP_MD_CTX_free(ctx);
            return owner->recordError(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, (size_t)n);
        left -= (int)n;
        if (n < want) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(ctx, digest, &dlen);
    EVP_MD_CTX_free(ctx);
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // stays.
    for (unsigned int i = 0; i < dlen; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

// ---------------------------------------------------------------- UnixDirectory

UnixDirectory::UnixDirectory(DIR* d, UnixQfs* o) : _dir(d), _current(NULL), _owner(o) {
    memset(&_entry, 0, sizeof(_entry));
}

UnixDirectory::~UnixDirectory() {
    if (_dir) closedir(_dir);
}

// NULL stands for both the end and an error; only an error is recorded with the owner. The name
// should be copied before the next call, which reuses the entry. "." and ".." are not filtered out
// here.
const char* UnixDirectory::readNext() {
    if (_dir == NULL) return NULL;
    int err = s_readdir_r(_dir, &_entry, &_current);
    if (err != 0) {
        _owner->recordError(err);
        return NULL;
    }
    return _current ? _current->d_name : NULL;
}
