#include "runtime/fdwalk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fdwalk {

int openat2fd(int dirFd, const char* path, int flags, unsigned long long resolve) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    // A walk kept inside a root must not leave it through a process's magic links either.
    if (resolve & (RESOLVE_IN_ROOT | RESOLVE_BENEATH)) resolve |= RESOLVE_NO_MAGICLINKS;
    how.resolve = resolve;
    for (int i = 0; i < 20; i++) {
        long r = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        // EAGAIN: a rename raced the in-root walk; the kernel asks for a retry.
        if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return (int)r;
    }
    return -1;
}

bool clearNonBlock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

bool noAccessList(int fd) {
    return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

bool othersMayRename(const struct stat& st) {
    return (st.st_uid != geteuid() && st.st_uid != 0) ||
           ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0);
}

bool othersMayMakeEntries(const struct stat& st) {
    return (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool trustedLink(int dirFd, const struct stat& st) {
    struct stat dst;
    return (st.st_uid == geteuid() || st.st_uid == 0) && fstat(dirFd, &dst) == 0 &&
           !othersMayMakeEntries(dst);
}

int realName(int fd, std::string* at) {
    char self[64], real[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(self, real, sizeof real - 1);
    if (n <= 0 || real[0] != '/') return n < 0 ? errno : ENOTDIR;
    at->assign(real, (size_t)n);
    return 0;
}

std::vector<std::string> pathNames(const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

namespace {

// The kernel's name of the open folder fd, for a message; "?" when it cannot be had.
std::string folderPath(int fd) {
    std::string at;
    return realName(fd, &at) == 0 ? at : std::string("?");
}

// The refusal of the folder dirFd, whose entries another user may replace: through which, a folder
// above it, when given.
std::string replaceableWhy(int dirFd, const std::string& which) {
    return "another user may replace entries of " + (which.empty() ? folderPath(dirFd) : which);
}

// The end of a steady walk: the folder dirFd (looked at: dir) where the way ends, at name ("" for
// the folder itself), what stands there in *st (nullptr when nothing does). The kernel takes the
// name again after the look: refused, EACCES with *why, where another user may put something else in
// its place, by renaming an entry of the folder, or where others may make entries, by making the
// missing name or by taking his own entry away.
bool steadyEnd(int dirFd, const struct stat& dir, const std::string& name, const struct stat* st,
               std::string* why) {
    if (othersMayRename(dir)) {
        *why = replaceableWhy(dirFd, "");
    } else if (!name.empty() && othersMayMakeEntries(dir) &&
               (!st || (st->st_uid != geteuid() && st->st_uid != 0))) {
        *why = printableText(name.c_str()) + " in " + folderPath(dirFd) +
               (st ? " is another user's" : " is not there") +
               ", where others may make entries: another user may put his own there";
    } else {
        return true;
    }
    errno = EACCES;
    return false;
}

// The walk of walkToParent, openTrustedParent and (steady) openSteadyParent; *why is the caller's to
// clear.
int walk(int start, const std::string& path, bool followLast, bool steady, std::string* leaf,
         std::string* why) {
    // The folders from start down to the current one: ".." goes back one.
    std::vector<int> folders;
    auto closeAll = [&](int keep) {
        int e = errno;
        for (int f : folders)
            if (f != keep) close(f);
        folders.clear();
        errno = e;
    };
    int root = fcntl(start, F_DUPFD_CLOEXEC, 0);
    if (root < 0) return -1;
    folders.push_back(root);
    std::vector<std::string> rest;  // names still to walk, the next one last
    auto push = [&](const std::string& p) {
        std::vector<std::string> names = pathNames(p);
        rest.insert(rest.end(), names.rbegin(), names.rend());
    };
    push(path);
    int links = 0;
    *leaf = ".";
    for (;;) {
        int cur = folders.back();
        if (rest.empty()) {
            // The path ended in a folder itself ("/", "." or ".."): it is named by ".".
            *leaf = ".";
            struct stat here;
            if (steady && (fstat(cur, &here) != 0 || !steadyEnd(cur, here, "", nullptr, why))) {
                closeAll(-1);
                return -1;
            }
            closeAll(cur);
            return cur;
        }
        std::string name = rest.back();
        rest.pop_back();
        if (name == "." || name == "..") {
            if (name == ".." && folders.size() > 1) {
                close(folders.back());
                folders.pop_back();
            }
            continue;
        }
        bool last = rest.empty();
        struct stat st;
        // The kernel walks the path again by name: each name on the way must be one no other user
        // may take away or put in place, a missing one or what is not a folder included.
        struct stat here = {};
        bool othersMake = false;
        if (steady) {
            if (fstat(cur, &here) != 0) {
                closeAll(-1);
                return -1;
            }
            othersMake = othersMayMakeEntries(here);
        }
        if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (steady && !last && errno == ENOENT && othersMake) {
                *why = "its way goes through " + printableText(name.c_str()) +
                       ", missing where another user may make entries";
                errno = EACCES;
            }
            if (last && (!steady || (errno == ENOENT && steadyEnd(cur, here, name, nullptr, why)))) {
                // The caller tells what a missing last name means, where no other user may make it.
                *leaf = name;
                closeAll(cur);
                return cur;
            }
            closeAll(-1);
            return -1;
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            char target[4096];
            ssize_t n = -1;
            if (++links > 40) {
                errno = ELOOP;
            } else if (!trustedLink(cur, st)) {
                *why = "the link " + printableText(name.c_str()) +
                       " on its way is not followed: another user may have put it there";
                errno = EACCES;
            } else {
                n = readlinkat(cur, name.c_str(), target, sizeof target - 1);
                if (n == 0) errno = ENOENT;
            }
            if (n <= 0) {
                closeAll(-1);
                return -1;
            }
            target[n] = 0;
            if (target[0] == '/')
                while (folders.size() > 1) {
                    close(folders.back());
                    folders.pop_back();
                }
            push(target);
            continue;
        }
        if (last) {
            if (steady && !steadyEnd(cur, here, name, &st, why)) {
                closeAll(-1);
                return -1;
            }
            *leaf = name;
            closeAll(cur);
            return cur;
        }
        // Another user's entry is his to take away, even from a sticky folder: gone between the look
        // and the open, it would read as a name missing where none but its owner makes entries.
        if (steady && (othersMayRename(here) || (st.st_uid != geteuid() && st.st_uid != 0))) {
            *why = "its way goes through " + printableText(name.c_str()) +
                   (othersMayRename(here) ? ", which another user may rename" : ", another user's entry");
            closeAll(-1);
            errno = EACCES;
            return -1;
        }
        int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            closeAll(-1);
            return -1;
        }
        folders.push_back(next);
    }
}

// walk from "/" (openRootFolder).
int walkFromRoot(const std::string& path, bool followLast, bool steady, std::string* leaf, std::string* why) {
    int root = openRootFolder();
    if (root < 0) return -1;
    int fd = walk(root, path, followLast, steady, leaf, why);
    int e = errno;
    close(root);
    errno = e;
    return fd;
}

}  // namespace

int walkToParent(int start, const std::string& path, bool followLast, std::string* leaf, std::string* why) {
    why->clear();
    return walk(start, path, followLast, false, leaf, why);
}

int openSteadyParent(const char* path, std::string* leaf, std::string* why) {
    why->clear();
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    return walkFromRoot(path, true, true, leaf, why);
}

int openTrustedParent(const char* path, bool followLast, std::string* leaf, std::string* why) {
    why->clear();
    std::string full = path ? path : "";
    if (full.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (full[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        full = std::string(cwd) + "/" + full;
    }
    return walkFromRoot(full, followLast, false, leaf, why);
}

int openRootFolder() {
    // "/" is the process's own root: no name on the way to it is anyone's to change, and what it is
    // is looked at below.
    int fd = open("/", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int renamableToRoot(int fd, std::string* which) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (othersMayRename(st)) return 1;
    int rootFd = openRootFolder();
    if (rootFd < 0) return -1;
    int r = renamableUpTo(fd, rootFd, which);
    close(rootFd);
    return r;
}

int entriesReplaceable(int dirFd, std::string* why) {
    std::string above;
    int r = renamableToRoot(dirFd, &above);
    if (r == 0) return 0;
    if (r < 0) {
        int e = errno;
        *why = "its folders cannot be looked at";
        errno = e;
        return -1;
    }
    *why = replaceableWhy(dirFd, above);
    errno = EACCES;
    return -1;
}

bool othersRenameEntries(int dirFd, int rootFd) {
    struct stat dst;
    // In the folder itself, making an entry is enough: one of this user's may be moved in, under
    // any free name, from a folder where the mover could rename it. Above it only a rename counts.
    return fstat(dirFd, &dst) != 0 || othersMayMakeEntries(dst) || renamableUpTo(dirFd, rootFd) != 0;
}

int renamableUpTo(int fd, int rootFd, std::string* which) {
    if (which) *which = "?";
    struct stat root;
    if (rootFd < 0) return 1;
    if (fstat(rootFd, &root) != 0) return -1;
    int cur = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return -1;
    // Up through "..", which is where the folder held really is, whatever path led there.
    for (int depth = 0; depth < 4096; depth++) {
        struct stat st, up;
        if (fstat(cur, &st) != 0) {
            int e = errno;
            close(cur);
            errno = e;
            return -1;
        }
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
            close(cur);
            return 0;
        }
        int parent = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || fstat(parent, &up) != 0) {
            // A look that failed (out of descriptors, say) is told apart from a refusal.
            int e = errno;
            if (parent >= 0) close(parent);
            close(cur);
            errno = e;
            return -1;
        }
        close(cur);
        cur = parent;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) break;  // the top, never the root
        if (othersMayRename(up)) {
            if (which) *which = folderPath(cur);
            close(cur);
            return 1;
        }
    }
    close(cur);
    return 1;
}

std::string printableText(const char* s) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)(s ? s : ""); *p; p++) {
        if (*p >= 0x20 && *p < 0x7f && *p != '\\') {
            out += (char)*p;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", *p);
            out += b;
        }
    }
    return out;
}

}  // namespace fdwalk
