// renameat2 as on a file system whose renames take no flags: the checks the kernel makes before it
// asks the file system (a taken name for RENAME_NOREPLACE, a missing one for RENAME_EXCHANGE), then
// EINVAL. Without flags it is a plain rename. With QIB_RENAME_FLAGS_KEPT set in the environment,
// renames with flags go through as they are, and only plain renames can be stepped into.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Set by a test (found by its name): called before every plain rename, where a look at the new name
// and the rename are two steps another user may come between.
void (*qibBeforePlainRename)(int newDir, const char* newPath) = 0;
// Set by a test (found by its name): every hard link is refused, as on a file system without them.
int qibLinksRefused = 0;
// Set by a test (found by its name): links from /proc fail as where it is not mounted.
int qibProcHidden = 0;
// Set by a test (found by its name): called before every link that goes ahead, where a look at the
// old name and the link are two steps another user may come between.
void (*qibBeforeLink)(int oldDir, const char* oldPath) = 0;

int linkat(int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
    if (qibLinksRefused) {
        errno = EPERM;
        return -1;
    }
    if (qibProcHidden && strncmp(oldPath, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
    }
    if (qibBeforeLink) qibBeforeLink(oldDir, oldPath);
    return (int)syscall(SYS_linkat, oldDir, oldPath, newDir, newPath, flags);
}

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) {
    if (qibBeforePlainRename) qibBeforePlainRename(newDir, newPath);
    return (int)syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, 0);
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    if (flags == 0) return renameat(oldDir, oldPath, newDir, newPath);
    if (getenv("QIB_RENAME_FLAGS_KEPT"))
        return (int)syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags);
    struct stat st;
    if (fstatat(oldDir, oldPath, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    int there = fstatat(newDir, newPath, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if ((flags & RENAME_NOREPLACE) && there) {
        errno = EEXIST;
        return -1;
    }
    if ((flags & RENAME_EXCHANGE) && !there) {
        errno = ENOENT;
        return -1;
    }
    errno = EINVAL;
    return -1;
}
