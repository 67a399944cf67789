// Descriptor-relative file operations of the file-transfer server: every path a client names is
// resolved by the kernel beneath a directory descriptor, so that ".." and links cannot lead out.
#ifndef QIB_FILETRANSFER_FTAT_H
#define QIB_FILETRANSFER_FTAT_H

#include <stddef.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fdwalk.h"

namespace ftat {

// The walk by descriptor is the runtime's; the file-transfer server's names for it.
using fdwalk::clearNonBlock;
using fdwalk::noAccessList;
using fdwalk::openat2fd;
using fdwalk::openRootFolder;
using fdwalk::openTrustedParent;
using fdwalk::othersMayMakeEntries;
using fdwalk::othersMayRename;
using fdwalk::othersRenameEntries;
using fdwalk::pathNames;
using fdwalk::printableText;
using fdwalk::renamableToRoot;
using fdwalk::renamableUpTo;
using fdwalk::trustedLink;
using fdwalk::walkToParent;

// One name: not empty, ".", ".." and without '/'.
bool isOneComponent(const char* s);
// Relative names without an empty, "." or ".." component.
bool isPlainRelative(const char* s);
bool writeAll(int fd, const unsigned char* p, size_t n);
// MD5 of up to length bytes from offset as hexadecimal text; false on a read error.
bool md5At(int fd, long long offset, long long length, char out[33]);
// Device and inode pairs of entries a job made, sorted wherever they are looked up.
typedef std::vector<std::pair<unsigned long long, unsigned long long>> MadeList;
// A birth time; sec below 0 when none is known.
struct Born {
    long long sec = -1;
    unsigned nsec = 0;
};
// Whether leaf of dirFd (dirFd itself for an empty leaf) was made no later than by: true when either
// time is unknown. An entry made later has only taken the inode of one listed before it.
bool bornBy(int dirFd, const char* leaf, const Born& by);
// Removes leaf of dirFd only while it is the entry st (opened and checked before anything in it
// goes). Below it, folders are entered only when they are this user's and no other user may write
// them (others may have moved there what is not the transfer's); with `closed`, a folder of this
// user that no other user may even enter has everything below it removed (a staging folder), and
// when `only` is given only its entries listed there. With `folders`, the entry and the entries
// directly in it are entered or removed only when listed there (what a recorded install made), and,
// with listedBy, made no later than the list was. 0 once it is gone; 1 when something in it stays (the entry
// stays, whatever else went); -1 with errno (ESTALE: the name holds another entry).
int removeMade(int dirFd, const char* leaf, const struct stat& st, bool closed = false,
               const MadeList* only = nullptr, const MadeList* folders = nullptr,
               const Born* listedBy = nullptr);
// Whether st is one of list (sorted).
bool listedIn(const MadeList* list, const struct stat& st);
// leaf itself up to 200 bytes; a longer one cut to 200 with a hash of the whole after it.
std::string boundedLeaf(const std::string& leaf);
// A name of this process beside base: base (bounded), mark, the process id and a number no one can
// tell ahead.
std::string ownName(const std::string& base, const char* mark);
// Moves leaf of dirFd, only while it is the entry st, to a name of this process (base, ".kept.",
// the process id, a number) that no clean-up takes. The name, or "" with errno.
std::string keepAside(int dirFd, const std::string& leaf, const std::string& base, const struct stat& st);
// Makes leaf of dirFd free for an entry received in place. A file or link there goes; a directory
// goes only where no other user may rename this user's entries and only as far as removeMade takes
// it; it (or what stays of it) is otherwise moved aside under a name of this process, *kept. 0, or
// -1 with errno.
// renamable: a folder above dirFd lets other users rename entries (dirFd may be any folder they
// moved there), as if dirFd itself did. Then only this user's install of target (isRecordedInstall)
// goes from the name.
int clearForEntry(int dirFd, const std::string& leaf, std::string* kept, bool renamable,
                  const std::string& target = "");
// Removes the entry st (not a folder) standing at name of dirFd. Where other users may make entries
// in dirFd it is moved first into a folder made for it, where no other user can put anything at its
// name, and unlinked there only if it is st; anything else goes back to name (or beside it). When no
// such folder can be made it goes by its name only from a sticky folder and as this user's, else it
// stays and a log line says so. Elsewhere it is checked and unlinked by its name. 0, or -1 with errno
// (ESTALE: name did not hold st).
int removeEntry(int dirFd, const std::string& name, const struct stat& st);
// Renames from (in fromDir) to the name to (in toDir) only while that is free: in one step where
// renames take flags. Elsewhere a file or link takes the name by a second link, which fails on a
// taken name as such a rename does, and from goes only while it still holds what was linked
// (removeEntry); between, when given, is called while both names hold it. A look and a plain rename
// would replace whatever another user moved to the name between the two. Only a directory, which a
// rename puts only over an empty directory, or a file this user may not link goes after a look.
// 0, or -1 with errno (EEXIST: the name is taken; ESTALE: from held another entry by the link, which
// keeps its second name).
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to,
                    const std::function<void()>& between = nullptr);
// Whether the open folder fd is one this process just made: this user's, mode 0700 (a set-group-id
// bit aside), empty, and born no earlier than sinceSec (when the file system tells births). Another
// user may exchange any folder with a name between its making and its opening.
bool freshMadeDir(int fd, long long sinceSec);
// A name for a temporary beside leaf: leaf, ".qibranetmp." and a number.
std::string tempNameFor(const std::string& leaf, int attempt);
// A new empty file (mode 0600) for leaf's content in dirFd: unnamed where the file system allows
// it, else a fresh name made exclusively (*name). -1 with errno.
int createTemp(int dirFd, const std::string& leaf, std::string* name);
// Closes fd and removes the named temporary while its name still holds fd's file (removeEntry); one
// that stays is emptied first. Without fd, the name goes only where no other user makes entries.
// 0, or -1 with errno when the name stays.
int dropTemp(int dirFd, int fd, const std::string& name);
// True for the errors of a rename with flags on a file system that takes none.
bool renameFlagsUnsupported(int e);
// The record of what this user's last commit of leaf put in dirFd, where other users may rename
// entries: ".<leaf>.qibrane-installed", beside it. It is written whole to a new file before it has a
// name, is this user's (mode 0600, one link) and names itself (device, inode), the folder, leaf,
// the target as the job named it (the destination path) and what the commit put there (device,
// inode, size, modification and change time): another user can neither write it nor make any other
// file of this user's pass for it, and a folder exchanged to the target's place brings records of
// other targets. A committed file also bears the same as a mark of its own (an extended attribute),
// which no one but who may write the file can set, and which no move of a name takes away.
std::string installedRecordLeaf(const std::string& leaf);
// A record file is trusted only while it bears this mark, bound to self (what the record says of
// itself): no transfer sets an extended attribute, so a file whose bytes came from a source, or a
// record of an earlier form, vouches for nothing, whatever its name and content.
bool markRecord(int fd, const std::string& self);
bool hasRecordMark(int fd, const std::string& self);
// Whether name in dirFd is such a record (of the leaf its name tells). A record stands at the first
// of its names (that one, then with ".1" to ".15") that holds no entry of the transfer's.
bool isInstalledRecord(int dirFd, const std::string& name);
// When name in dirFd holds a record, moves it to another of its names (or drops it when all are
// taken), so that an entry of that name takes its place and the record goes on.
void moveRecordOff(int dirFd, const std::string& name);
// Whether st, found at leaf of dirFd, is what this user's last commit of target (the destination
// path as the job names it) put there, unchanged since: a file with one link or a link, of the same
// device, inode, size and modification time, by its mark or by its record. False for an empty
// target and for a record of an earlier form. toTakeMode: asked before the new version takes this
// one's mode and owner, where a mark counts only on a file no other user may write.
bool isRecordedInstall(int dirFd, const std::string& leaf, const struct stat& st,
                       const std::string& target = "", bool toTakeMode = false);
// Whether the open file fd bears this user's mark of an install of target (recordInstall's), of
// whatever size and times since: 1 when it does, 0 when it bears none or one of another target, -1
// where its file system keeps no such marks.
int markNamesTarget(int fd, const std::string& target);
// Records the file fd, just committed as leaf of dirFd for target, and marks it. What stood at the
// record's name is replaced only when it is such a record itself; anything else there is kept
// aside. False when no record could be written (the next commit keeps this version aside, unless
// the file's mark proves it).
bool recordInstall(int dirFd, const std::string& leaf, int fd, const std::string& target);
// Records the entry st (a link the job made) at leaf of dirFd for target.
bool recordEntry(int dirFd, const std::string& leaf, const struct stat& st, const std::string& target);
// Renames the temporary over leaf; a directory there is cleared only now (clearForEntry: *kept names
// where it was moved aside, when it was). -1 with errno; the temporary is gone either way, save that
// ESTALE (where others may rename entries: tmp no longer held fd's file) leaves every name as another
// user left it, and leaf not taken by fd's file.
// renamable tells, when asked, clearForEntry's renamable. Where it holds, a file at the name is kept
// aside unless it is this user's last commit of leaf (isRecordedInstall), and the new version is
// recorded (recordInstall).
// record false: nothing is recorded (a staging folder of this job's, whose entries an install moves
// into place and records there).
// alsoOwn, when set, tells of the entry at leaf (open, its stat) whether it is this user's own too.
// target: the destination path as the job named it, which records bind to (empty: none is written
// or taken).
int commitTemp(int dirFd, int fd, const std::string& tmp, const std::string& leaf, std::string* kept,
               const std::function<bool()>& renamable, bool record = true,
               const std::function<bool(int, const struct stat&)>& alsoOwn = nullptr,
               const std::string& target = "");
// Records the regular file placed at leaf of dirFd by an install for target, while the name still
// holds it.
void recordPlaced(int dirFd, const std::string& leaf, const struct stat& placed, const std::string& target);
// Gives the temporary (named *tmp, or unnamed) the name leaf only if leaf does not exist (else
// EEXIST): a link to fd's file, never what *tmp names by then. Where links are refused, a rename
// that never replaces, only where no other user may rename entries of dirFd (else the link's error).
// *tmp is empty once it has; ESTALE when *tmp no longer holds fd's file (leaf is not left). -1 with
// errno.
int linkTempAs(int dirFd, int fd, std::string* tmp, const std::string& leaf);

}  // namespace ftat

#endif
