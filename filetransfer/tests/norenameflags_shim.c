// renameat2 as on a file system whose renames take no flags: the checks the kernel makes before it
// asks the file system (a taken name for RENAME_NOREPLACE, a missing one for RENAME_EXCHANGE), then
// EINVAL. Without flags it is a plain rename.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Set by a test (found by its name): called before every plain rename, where a look at the new name
// and the rename are two steps another user may come between.
void (*qibBeforePlainRename)(int newDir, const char* newPath) = 0;

int renameat(int oldDir, const char* oldPath, int newDir, const char* newPath) {
    if (qibBeforePlainRename) qibBeforePlainRename(newDir, newPath);
    return (int)syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, 0);
}

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath, unsigned int flags) {
    if (flags == 0) return renameat(oldDir, oldPath, newDir, newPath);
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
