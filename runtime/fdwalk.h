// Folders reached by descriptor: a path walked name by name from a checked folder, following only a
// link no other user may have put there, and the questions a caller asks of what it reached (who else
// may make or rename entries there). For every file the daemon reads or writes where other users may
// make entries.
#ifndef QIB_RUNTIME_FDWALK_H
#define QIB_RUNTIME_FDWALK_H

#include <sys/stat.h>

#include <string>
#include <vector>

namespace fdwalk {

// openat2 with the resolve flags (RESOLVE_IN_ROOT, RESOLVE_BENEATH, ...), retried on EINTR and on
// EAGAIN; the descriptor is close-on-exec. -1 with errno.
int openat2fd(int dirFd, const char* path, int flags, unsigned long long resolve);
// Takes O_NONBLOCK off a descriptor opened with it (so that opening could not block).
bool clearNonBlock(int fd);
// Whether the open entry fd bears no access list (or its file system keeps none): then its mode
// alone says who may reach it.
bool noAccessList(int fd);
// Whether a user other than this one and root may rename this user's entries in the folder st: one
// that is another's, or that others may write without the sticky bit.
bool othersMayRename(const struct stat& st);
// Whether a user other than this one and root may make entries in the folder st, a rename into it
// included: then what stands at a name may be anything of this user's that one of them brought
// there from a folder where he could move it, even where the sticky bit keeps it from being
// renamed away.
bool othersMayMakeEntries(const struct stat& st);
// Whether the link st in the folder dirFd may be followed: no other user may have put it there (it
// is this user's or root's, in a folder where no other user may make entries).
bool trustedLink(int dirFd, const struct stat& st);
// The folder (O_PATH) holding path's last name (*leaf; "." when path ends in a folder itself),
// reached from "/" (a relative path from the working folder) by descriptor, a link on the way (and
// the last name's, with followLast) followed only where trustedLink allows it. A last name that does
// not exist is given as it is. -1 with errno; EACCES with *why for a link not followed.
int openTrustedParent(const char* path, bool followLast, std::string* leaf, std::string* why);
// openTrustedParent with the last link followed, for an absolute path the kernel resolves again by
// name (an exec, a load): every folder the walk goes down from is one whose entries no other user may
// rename, and is no other user's, and a name missing on the way stands where no other user may make
// entries. So does the folder it ends in: no other user may rename its entries, and where others may
// make entries there, the last name is neither missing nor another user's. -1 with errno; EACCES with
// *why for a way another user may change.
int openSteadyParent(const char* path, std::string* leaf, std::string* why);
// The kernel's name of the open entry fd (its path from "/", as /proc tells it) into *at: 0, or the
// errno of a look that failed (ENOTDIR for a name that is no path).
int realName(int fd, std::string* at);
// path's names in their order, without the empty ones of repeated or trailing slashes; "." and ".."
// are kept, for the walker to take as the folder it stands in.
std::vector<std::string> pathNames(const std::string& path);
// The same walk from the folder start (never above it: ".." and a link's absolute target stop
// there), for a relative path or one taken as relative to start.
int walkToParent(int start, const std::string& path, bool followLast, std::string* leaf, std::string* why);
// Whether a folder above fd, up to rootFd, lets other users rename entries in it (then fd may be
// any folder one of them moved there): 1, naming it in *which; 0 when none does; 1 when the way up
// never meets rootFd; -1 with errno when a folder on the way cannot be looked at (any answer but 0
// leaves the folder untrusted).
int renamableUpTo(int fd, int rootFd, std::string* which = nullptr);
// Whether other users may rename entries of the folder dirFd: it lets them itself, or a folder above
// it up to rootFd does (then dirFd may be any folder one of them moved there), or it cannot be told.
bool othersRenameEntries(int dirFd, int rootFd);
// The file system's root folder (O_PATH), checked: a folder of root's that no other user may write.
// -1 with errno (EPERM when it is not such a folder).
int openRootFolder();
// Whether other users may rename entries in the folder fd or in one above it up to "/": 1, naming it
// in *which when above; 0 when none may; -1 with errno when fd, "/" or a folder between cannot be
// looked at.
int renamableToRoot(int fd, std::string* which = nullptr);
// Whether other users may replace entries of the folder dirFd, by renaming them there or by renaming
// a folder above it up to "/" (renamableToRoot): 0 when none may; else -1 with *why, and errno EACCES
// when one may, or the errno of a look that failed.
int entriesReplaceable(int dirFd, std::string* why);
// s with bytes outside printable ASCII (and '\\') as \xNN: outside text made fit for the log.
std::string printableText(const char* s);

}  // namespace fdwalk

#endif
