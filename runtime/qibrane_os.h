// The C-style OS layer every other part uses instead of calling the system directly.
#ifndef QIB_RUNTIME_QIBRANE_OS_H
#define QIB_RUNTIME_QIBRANE_OS_H

#include <dirent.h>
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// Set once shutdown handlers have run; assertions go silent and CondBlock destructors do nothing.
extern bool _shutdown;
// Assertion failures end the process with exit code 55.
extern bool _qibrane_assert_enabled;
// A Java virtual machine runs in this process; set by the Java host.
extern bool _qibrane_java_loaded;

class ShutdownHandler {
public:
    virtual ~ShutdownHandler() {}
    // Called on the signal thread (SIGTERM) or by whoever fires the list, newest handler first.
    virtual void onShutdown() = 0;
};

void s_addShutdownHandler(ShutdownHandler* h);
void s_fireShutdownHandlers();

// Logs "|||== assertion failure: ..." with a back-trace and returns, unless assertions are enabled.
void _qibrane_assert(const char* expression, const char* file, int line);
void s_dump_stack(const char* title);

// Liveness page: one 2048-byte shared-memory record per install, read by the watchdog parent.
extern char* _perfData;
extern int _lastStat;
// Offsets inside the liveness page.
enum {
    PERF_CHILD_PID = 0,
    PERF_SCHED_STAMP = 8,
    PERF_THREAD_STAMPS = 16,
    PERF_THREAD_COUNTERS = 96,
    PERF_THREAD_NAMES = 176,
    PERF_NAMED_COUNTERS = 376,
    PERF_HELPER_PIDS = 1336,
    PERF_PAGE_SIZE = 2048,
    PERF_MAX_THREADS = 10,
    PERF_MAX_COUNTERS = 40,
    PERF_MAX_HELPERS = 50,
};
// Counters registered by qibrane_init; NULL without a page.
extern int* _stat_evt_timer_fired;
extern int* _stat_evt_fd_fired;
extern int* _stat_evt_count_fired;
extern int* _stat_sigother;
extern int* _stat_sigchld;
extern int* _stat_sig_wrong_thread;
extern int* _stat_children_reaped;
extern int* _stat_thread_pool_threads;
extern int* _stat_tp_queue_remove;
extern int* _stat_tp_queue_add;
extern int* _stat_dthreads_started;
extern int* _stat_dthreads_exited;
extern int* _stat_later_q_removed;
extern int* _stat_later_q_added;
extern int* _stat_np_add;
extern int* _stat_np_remove;
// Any thread may count: the increment is atomic, and a reader that sees it (acquire) also sees what
// the counting thread did before it.
#define QIB_STAT_INC(p)                                                        \
    do {                                                                       \
        __typeof__(p) qib_stat_p_ = (p);                                       \
        if (qib_stat_p_) __atomic_fetch_add(qib_stat_p_, 1, __ATOMIC_RELEASE); \
    } while (0)

// Registers a named counter in the next free slot; NULL without a page.
int* addStat(const char* name);
// Helper-process table; the lock is taken only in the process that owns the page.
void lockPerfPid();
void unlockPerfPid();
void addPerfPid(int pid);
void removePerfPid(int pid);
void killPerfPids();
void zeroPerfPids();

// Attaches the install's liveness page: System V shared memory of PERF_PAGE_SIZE bytes under the
// key ftok(path, projId), created with mode 0600 when it does not exist. A segment that this user did
// not create, or that others may read or write, is refused (EACCES): the watchdog trusts the pids in
// it enough to kill them. Sets and returns _perfData, and the segment id in *shmId when not NULL;
// NULL with errno set on failure (nothing is logged, _perfData is left as it was).
char* s_attach_perf_page(const char* path, int projId, int* shmId);
// Detaches the page attached by s_attach_perf_page and clears _perfData; the segment stays.
void s_detach_perf_page();

#define qib_assert(e) ((e) ? (void)0 : _qibrane_assert(#e, __FILE__, __LINE__))

// ---- Start-up ----

// Set by the first qibrane_init; later calls return at once.
extern bool _qibraneInitCalled;
// Once per process, before other threads run and after the liveness page is attached: OpenSSL,
// SIGPIPE ignored, the 16 counters (NULL without a page), the Asset translator through its hook.
void qibrane_init();
// Stops the coms thread and then the network provider's directory thread, each when it exists.
void qibrane_close();

// ---- Chroot prefix ----

// Copies dir (at most 4095 characters) as the process-wide prefix; "" or NULL removes it.
// Set at start-up, before other threads run.
void s_set_chroot_path(const char* dir);
// The prefix, or NULL when none is set.
const char* s_get_chroot_path();

// The one place where a path is put under a chroot prefix; every prefixed wrapper here and the
// file-system layer go through it, so a jail has one definition.
// - prefix NULL or empty: returns path itself, unchecked and unchanged.
// - path absolute: returns out holding prefix + path, where a path that begins with "//" loses one
//   of its slashes. The path is otherwise passed as given: "a/b/../c" is not rewritten.
// - path relative: taken from the root of the jail, as if it began with "/" ("etc/hosts" gives
//   prefix + "/etc/hosts"), never from the working directory. The empty path: NULL and ENOENT.
// - Refused with NULL and errno EACCES (directory code 23): a ".." that climbs above the root of the
//   path, judged on the text alone ("/..", "/a/../../etc", "../etc"). Symbolic links are not
//   resolved, so a link inside the jail still leads wherever it points.
// - Refused with NULL and errno ENAMETOOLONG: prefix + path do not fit in len - 1 characters (a cut
//   path could name another file). NULL path: NULL and EFAULT.
// Thread-safe; out is written only when it is returned.
const char* s_jail_path(char* out, size_t len, const char* prefix, const char* path);
// s_jail_path with the process prefix: the path to use, or NULL with errno when it is refused, so
// callers must check before handing it to the system.
const char* s_adjust_path(char* dst, size_t len, const char* path);
// Reads "<baseDir>/security/chroot.conf" (lines "name: path"); 0 and the path of name in out
// (at most len - 1 characters, terminated), -1 when the file or the name is missing.
int s_getchroot(char* out, size_t len, const char* baseDir, const char* name);

// ---- File and directory wrappers ----
// "Prefixed" means the path goes through s_adjust_path; a refused path fails as the system call
// would, with errno EACCES or ENAMETOOLONG. Results and errno are the system call's; only the tree
// walks and the link helpers log.

// Prefixed access().
int s_access(const char* path, int mode);
// Permission test of the prefixed path by its mode bits alone: mode is 4 read, 2 write, 1 execute;
// groups ends with 0 and may be NULL. Execute-only asked by uid 0 passes; otherwise others' bits,
// then the owner's bits for the owner, then the group bits for gid or a listed group.
bool s_access(const char* path, int mode, int uid, int gid, const int* groups);
int s_mkdir(const char* path, int mode);
int s_chown(const char* path, int uid, int gid);
int s_chmod(const char* path, int mode);
int s_rename(const char* from, const char* to);
FILE* s_fopen(const char* path, const char* mode);
// Prefixed only when useChroot is set.
int s_open(const char* path, int flags, int mode, bool useChroot);
int s_stat(const char* path, struct stat* st, bool useChroot);
int s_lstat(const char* path, struct stat* st, bool useChroot);
DIR* s_opendir(const char* path, bool useChroot);
// Copies the next entry of dir into entry and sets *result to entry; at the end *result is NULL.
// Returns 0 or an error number. Safe for concurrent use on different streams.
int s_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result);

// The tree walks below act through directory descriptors, never through path names below the top:
// an entry that is, or becomes during the walk, a symbolic link is never followed, so nothing
// outside the tree is touched. Any depth works with a few dozen descriptors; path length is no
// limit. A tree moved away during the walk ends it with 34.
// Changes the owner of a file or a whole tree (children before their directory). Symbolic links are
// never followed: a link gets the new owner itself. 0, 23 (permission), 15 (missing) or 34.
int s_chown_recursively(const char* path, int uid, int gid);
// Removes a file or a whole tree. 0, 23 (permission), 15 (missing) or 34; each failure is logged
// with the system's text.
int s_remove_path(const char* path);
// The same removal on a path used as given (no prefix), for layers that resolve and report paths
// themselves: nothing is logged; 0, or -1 with errno of the first failure.
int s_remove_tree(const char* path);
// Both test that the prefixed target exists, then create the link at the prefixed link path;
// s_symlink stores the target text as given, s_link links the prefixed target. 0, or -1 logged.
int s_symlink(const char* target, const char* link);
int s_link(const char* target, const char* link);
// Sets the modification time of the prefixed path to ms milliseconds since the epoch, keeping the
// access time. 0, or -1 with errno.
int s_setTLM(const char* path, long long ms);
// The same on a path used as given, for layers that resolve paths themselves. 0, or -1 with errno.
int s_setTLMResolved(const char* path, long long ms);

// ---- Host facts ----

// The host name in lower case, cut to size - 1 characters. 0, or -1 when the system has none.
int s_gethostname(char* buf, size_t size);
// Size of each text buffer given to s_get_os_info except model, which holds S_OS_MODEL_LEN.
enum { S_OS_INFO_LEN = 65, S_OS_MODEL_LEN = 128 };
// Facts of the host; any pointer may be NULL. memory in bytes, uptime in seconds since boot, model
// the hardware product name (empty when the host does not say), distribution always empty.
void s_get_os_info(char* sysname, char* release, char* version, char* machine, char* distribution,
                   unsigned long* memory, long* uptime, char* model, int* cpus);

// One mounted file system; a list made by s_getfsstat and freed by s_free_fsstat. Texts are owned.
struct QibFsEntry {
    char* device;  // mounted-from name
    char* mountPoint;
    char* spare;  // always NULL
    char* typeName;
    unsigned long long totalKb;
    unsigned long long freeKb;
    unsigned long long availKb;  // available to unprivileged users
    unsigned long long files;
    unsigned long long freeFiles;
    unsigned long long availFiles;  // equal to freeFiles
    QibFsEntry* next;
};
// The mounted file systems whose type passes s_fsOk, in mount order; NULL (logged) when the mount
// table cannot be read, NULL also when none qualifies.
QibFsEntry* s_getfsstat();
void s_free_fsstat(QibFsEntry* list);
// True for types beginning with "ext" or "hfs", and for "nfs".
bool s_fsOk(const char* type);

// ---- Network helpers ----

// Looks name up as IPv4. On success fills out (name, no aliases, AF_INET, 4, address list) with
// every list and text held in buf, sets *result to out and returns 0. Otherwise *result is NULL
// and -1 is returned: *err HOST_NOT_FOUND or TRY_AGAIN, or NETDB_INTERNAL with errno ERANGE when buf
// is too small. Thread-safe.
int s_gethostbyname(const char* name, struct hostent* out, char* buf, size_t buflen, struct hostent** result,
                    int* err);
// Same shape for services: 0 with *result = out, or -1 with *result NULL (errno ERANGE when buf is
// too small). Thread-safe.
int s_getservbyname(const char* name, const char* proto, struct servent* out, char* buf, size_t buflen,
                    struct servent** result);
// addr (network byte order) as dotted decimal in out, at most len - 1 characters. Returns 0.
int s_inet_ntoa(char* out, size_t len, uint32_t addr);
int s_getSocketErrno();
// Adds O_NONBLOCK to the descriptor's status flags; fcntl's result.
int s_setnonblocking(int fd);

// ---- Text, number and hash helpers ----

// Drops trailing zeros after the first decimal point, keeping one digit after it ("2.000" -> "2.0").
void trimNumeric(char* text);
// n with commas between groups of three digits ("1,234,567"), negative numbers with a leading "-";
// at most len - 1 characters (27 bytes hold every value).
void s_format_number(char* out, size_t len, long long n);
// The system's text for err, at most len - 1 characters; returns buf.
char* s_strerror(int err, char* buf, size_t len);
// Writes "/tmp/qibrane.XXXXXXXX" into path (22 bytes) and returns mkstemp's descriptor.
int s_mkstemp(char* path);
// djb2 over the signed bytes: h = 5381, h = h * 33 + c, 64-bit wrap-around.
long getHashValue(const char* s);
// h = 1125899906842597, h = h * 31 + (c - '0') over the signed bytes, 64-bit wrap-around.
long makeHash(const char* s);
// Seconds and nanoseconds as milliseconds.
long long s_fixFileTime(const struct timespec* t);
// Writes "text/text" (at most len bytes, terminated). Returns 0.
int s_getFileKind(char* out, size_t len);
// Marks freed memory: the 32-bit value 0xFE01FE02 at p.
void s_zeroPointer(void* p);

// Raises the soft descriptor limit to the hard one (to the kernel's per-process ceiling when the
// hard limit is unlimited), so that a process serving connections can hold thousands. Call at
// start-up, before threads open descriptors. Returns the soft limit in force afterwards, or -1 when
// it could not be read; a refused raise is logged and the old limit returned.
long s_raiseDescriptorLimit();

#endif
