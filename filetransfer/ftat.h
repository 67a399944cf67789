// Descriptor-relative file operations of the file-transfer server: every path a client names is
// resolved by the kernel beneath a directory descriptor, so that ".." and links cannot lead out.
#ifndef QIB_FILETRANSFER_FTAT_H
#define QIB_FILETRANSFER_FTAT_H

#include <stddef.h>

#include <string>

namespace ftat {

// openat2 with the resolve flags (RESOLVE_IN_ROOT, RESOLVE_BENEATH, ...), retried on EINTR and on
// EAGAIN; the descriptor is close-on-exec. -1 with errno.
int openat2fd(int dirFd, const char* path, int flags, unsigned long long resolve);
// One name: not empty, ".", ".." and without '/'.
bool isOneComponent(const char* s);
// Relative names without an empty, "." or ".." component.
bool isPlainRelative(const char* s);
// Takes O_NONBLOCK off a descriptor opened with it (so that opening could not block).
bool clearNonBlock(int fd);
bool writeAll(int fd, const unsigned char* p, size_t n);
// MD5 of up to length bytes from offset as hexadecimal text; false on a read error.
bool md5At(int fd, long long offset, long long length, char out[33]);
// Removes leaf of dirFd, a whole tree for a directory; links are removed, never followed.
int removeAt(int dirFd, const char* leaf);
// A name for a temporary beside leaf: leaf, ".qibranetmp." and a number.
std::string tempNameFor(const std::string& leaf, int attempt);
// A new empty file (mode 0600) for leaf's content in dirFd: unnamed where the file system allows
// it, else a fresh name made exclusively (*name). -1 with errno.
int createTemp(int dirFd, const std::string& leaf, std::string* name);
// Closes fd and removes the named temporary.
void dropTemp(int dirFd, int fd, const std::string& name);
// True for the errors of a rename with flags on a file system that takes none.
bool renameFlagsUnsupported(int e);
// Renames the temporary over leaf (a directory there is removed only now). -1 with errno; the
// temporary is gone either way.
int commitTemp(int dirFd, int fd, const std::string& tmp, const std::string& leaf);
// Gives the temporary (named *tmp, or unnamed) the name leaf only if leaf does not exist (else
// EEXIST); *tmp is empty once it has. -1 with errno.
int linkTempAs(int dirFd, int fd, std::string* tmp, const std::string& leaf);

}  // namespace ftat

#endif
