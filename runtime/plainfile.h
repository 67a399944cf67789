// Files the daemon writes in directories other users can write.
#ifndef QIB_RUNTIME_PLAINFILE_H
#define QIB_RUNTIME_PLAINFILE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// Opens name in the directory dirfd (AT_FDCWD for a path) for writing, as a file of its own. Whatever
// holds the name is opened without following a link and without blocking on a FIFO, then looked at:
// only a regular file with one link is written. Anything else is moved aside (removed when that
// fails) and a new file is made with mode, set on the descriptor whatever the umask.
// flags: O_APPEND and/or O_TRUNC, applied only to a file that passed the check.
// warning (may be NULL) receives a line naming what was refused and where it went, or "" when
// nothing was. -1 with errno when no file of its own can be had.
int openPlainFile(int dirfd, const char* name, int flags, mode_t mode, char* warning, size_t warningLen);

// Reads at most len - 1 bytes of the regular, singly linked file name in dirfd into buf, never
// through a link or a FIFO. The byte count (buf ends with a 0), or -1 with errno: ELOOP for a link,
// EINVAL for anything else that is not a plain file of one link, else that of the open or read that failed.
ssize_t readPlainFile(int dirfd, const char* name, char* buf, size_t len);

// Makes what was done to the entries of the directory dirfd (a rename, a new file) last through a power
// cut. 0, or -1 with errno.
int syncDir(int dirfd);

// syncDir for the directory that holds path.
int syncParentDir(const char* path);

// Writes data as the whole of name in dirfd (AT_FDCWD for a path): a temporary of its own beside it
// with mode, fsync, a rename over name, and syncDir. A crash leaves the old file or the new one, never
// a part of either. 0, or -1 with errno (the temporary is gone).
int writeWholeFile(int dirfd, const char* name, const void* data, size_t len, mode_t mode);

// Whether leaf is a temporary of writeWholeFile (".<name>.tmp-<pid>-<n>"); pid receives its maker.
bool isWholeFileTemporary(const char* leaf, long* pid);

// Removes from the directory dirfd the temporaries of writeWholeFile that a process which is gone
// left (a kill mid-write): regular files only, never through a link, never one of a live process.
// With prefix, only temporaries whose name starts with it. The number removed.
int removeDeadTemporaries(int dirfd, const char* prefix = nullptr);

// Opens the directory path (relative to dirfd, or absolute) one name at a time, never through a link,
// and keeps it only when no other user can change its entries: a directory owned by this process's
// user or root, writable by neither group nor others. The descriptor, or -1 with errno (EPERM when
// the folder is not this process's own).
int openOwnDir(int dirfd, const char* path);

// What st is, for a message: "a symbolic link", "a FIFO", "a file with 2 links", ...
const char* entryKind(const struct stat* st, char* buf, size_t len);

// Opens the last name of path for reading, reached through folder descriptors (a link on the way,
// and the last name's own with followLast, followed only where no other user may have put it), never
// through a link at the name it opens and without waiting on a FIFO there, and only when it is a
// regular file: for files in folders another user may write. *dirFd, when given, receives the folder
// it stands in (the caller closes it). -1 with errno: EINVAL for what is not a regular file, ELOOP
// for a link at the name, EACCES for a link on the way not followed, else the failure's own (one
// that may pass among them); why says why unless the file is missing.
int openTrustedRegular(const char* path, bool followLast, std::string* why, int* dirFd = NULL);
// Its last step: leaf in the folder dir, opened for reading as openTrustedRegular opens it, with the
// same results.
int openRegularAt(int dir, const char* leaf, std::string* why);
// The same, the last name's link never followed, as a stream, of a file with one name (plainStream).
FILE* openRegularForRead(const char* path, std::string* why);
// The regular file fd, opened for reading, as a stream when it has no second name (one another user
// may have made for a file he may not read). NULL with errno (EINVAL for a second name) and *why, fd
// closed.
FILE* plainStream(int fd, std::string* why);

#endif
