/*
 * Puts a thin layer over Linux under the rest of the program: a shared-memory page of counters and
 * helper pids, start-up and shutdown, a path prefix that stands in for a chroot, tree removal and
 * change of owner, host and network look-ups, and small text helpers. The page has to be attached
 * before qibrane_init runs, because only then do the global counter pointers get a slot. Path
 * wrappers go through s_jail_path, which prepends the process-wide prefix or refuses the path with
 * errno set. Tree walks use the prefixed path just to find the top and then work from directory
 * descriptors.
 */
#include "runtime/qibrane_os.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mntent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/sem.h"

// Set once by s_fireShutdownHandlers and not cleared here; from then on _qibrane_assert returns
// without logging or stopping the process.
bool _shutdown = false;
bool _qibrane_assert_enabled = false;
bool _qibrane_java_loaded = false;
bool _qibraneInitCalled = false;

// Start of the mapped page, NULL while none is attached. The helper-table and counter functions
// test it, directly or through ownsPage, and do nothing without a page.
char* _perfData = NULL;
// Index of the next free counter record in the page, counted in this process and not in the page
// itself.
int _lastStat = 0;
// These pointers stay NULL until qibrane_init registers them, and also afterwards when no page is
// attached or its records are used up, so code that counts through them must allow for NULL.
int* _stat_evt_timer_fired = NULL;
int* _stat_evt_fd_fired = NULL;
int* _stat_evt_count_fired = NULL;
int* _stat_sigother = NULL;
int* _stat_sigchld = NULL;
int* _stat_sig_wrong_thread = NULL;
int* _stat_children_reaped = NULL;
int* _stat_thread_pool_threads = NULL;
int* _stat_tp_queue_remove = NULL;
int* _stat_tp_queue_add = NULL;
int* _stat_dthreads_started = NULL;
int* _stat_dthreads_exited = NULL;
int* _stat_later_q_removed = NULL;
int* _stat_later_q_added = NULL;
int* _stat_np_add = NULL;
int* _stat_np_remove = NULL;

namespace {
// An empty string means that no prefix is in force.
char _chrootPath[4096];

// Set while this thread holds the helper-table lock, so that unlock matches lock even when the
// page's owner changes in between.
thread_local bool t_holdsPerfLock = false;

// Built on first use and never destroyed, so it can be used during static initialisation and
// process exit alike.
CriticalBlock& perfLock() {
    static CriticalBlock* lock = new CriticalBlock();
    return *lock;
}

// The table holds PERF_MAX_HELPERS entries: a positive value is a helper's pid, 0 a place that was
// given back, and -1 a place not used yet, at which the scans for removing and killing stop. It
// does not test _perfData, so callers do that first.
int32_t* helperSlots() { return (int32_t*)(_perfData + PERF_HELPER_PIDS); }

// The page names its owner by pid. A forked child inherits the mapping but has another getpid(),
// so it does not pass for the owner and leaves the helper table alone.
bool ownsPage() { return _perfData != NULL && *(int32_t*)(_perfData + PERF_CHILD_PID) == (int32_t)getpid(); }

// Newest first; set up before other threads run.
std::vector<ShutdownHandler*>& shutDownList() {
    static std::vector<ShutdownHandler*>* list = new std::vector<ShutdownHandler*>();
    return *list;
}

// backtrace_symbols returns one allocated block for all the strings, hence the single free. When
// that allocation fails the frames are still counted out, each as "?".
void logFrames() {
    void* frames[50];
    int n = backtrace(frames, 50);
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++) log(0, "%s", symbols ? symbols[i] : "?");
    free(symbols);
}
}  // namespace

// Inserting at the front makes handlers run in the reverse order of their registration, so a part
// that was set up later is shut down before those it may rely on.
void s_addShutdownHandler(ShutdownHandler* h) { shutDownList().insert(shutDownList().begin(), h); }

// The flag goes up before the handlers run, so assertions inside them are ignored. The list is
// swapped out first: a second call finds it empty, and a handler that registers another does not
// disturb the loop.
void s_fireShutdownHandlers() {
    _shutdown = true;
    std::vector<ShutdownHandler*> list;
    list.swap(shutDownList());
    for (ShutdownHandler* h : list) h->onShutdown();
}

// Has three outcomes once the stack is logged. With assertions enabled the process ends by _exit,
// which skips atexit handlers and static destructors. With Java loaded, SIGQUIT makes the VM print
// its thread dump, and the sleep gives it time to do so. Otherwise the caller simply carries on.
void _qibrane_assert(const char* expression, const char* file, int line) {
    if (_shutdown) return;
    log(0, "|||== assertion failure: %s, at %s:%d", expression, file, line);
    log(0, "Assertion...");
    logFrames();
    if (_qibrane_assert_enabled) _exit(55);
    if (_qibrane_java_loaded) {
        kill(getpid(), SIGQUIT);
        sleep(2);
    }
}

void s_dump_stack(const char* title) {
    log(0, "%s", title);
    logFrames();
}

// Each record takes 24 bytes, 20 for the name and 4 for the count: the third one (_lastStat = 2)
// starts 48 bytes into the area and has its count at byte 68. strncpy fills the rest of a short
// name with zeros, but a name of 20 or more characters is stored without a terminator. Returns
// NULL when there is no page or no record left.
int* addStat(const char* name) {
    if (_perfData == NULL || _lastStat >= PERF_MAX_COUNTERS) return NULL;
    char* slot = _perfData + PERF_NAMED_COUNTERS + 24 * _lastStat;
    strncpy(slot, name, 20);
    int* count = (int*)(slot + 20);
    *count = 0;
    _lastStat++;
    return count;
}

// Meant to be held around addPerfPid, which takes no lock of its own. In a process that does not
// own the page nothing is locked, and the matching unlock then does nothing either.
void lockPerfPid() {
    if (!ownsPage()) return;
    perfLock().enter();
    t_holdsPerfLock = true;
}

// Asks the thread's own flag rather than ownsPage, so a lock that was taken is let go whatever the
// page says by now, and a thread that holds nothing cannot release another's lock.
void unlockPerfPid() {
    if (!t_holdsPerfLock) return;
    t_holdsPerfLock = false;
    perfLock().exit();
}

// Takes the first place that is 0 or -1: with 101, 0, 103, -1 a new pid lands in the second place.
// Without lockPerfPid held, two threads could choose the same place. When the table is full the
// pid is not recorded, so killPerfPids will not reach that helper.
void addPerfPid(int pid) {
    if (!ownsPage()) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS; i++) {
        if (slots[i] == 0 || slots[i] == -1) {
            slots[i] = pid;
            return;
        }
    }
}

// Takes the lock itself, unlike addPerfPid.
void removePerfPid(int pid) {
    if (!ownsPage()) return;
    CriticalSection g(perfLock());
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS && slots[i] != -1; i++) {
        if (slots[i] == pid) {
            // Must be 0 and not -1: a -1 in the middle would end later scans early and hide the
            // pids behind it.
            slots[i] = 0;
            return;
        }
    }
}

// Works from any process that has the page attached, not just its owner, and takes no lock.
void killPerfPids() {
    if (_perfData == NULL) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS && slots[i] != -1; i++) {
        // Places given back hold 0, and kill with pid 0 would signal the caller's whole process
        // group.
        if (slots[i] > 0) {
            log(0, "Killing child process %d", slots[i]);
            kill(slots[i], SIGKILL);
        }
    }
}

// A new segment arrives filled with zeros, which the table reads as places given back; writing -1
// marks them as unused so that scans can stop at the first one.
void zeroPerfPids() {
    if (_perfData == NULL) return;
    int32_t* slots = helperSlots();
    for (int i = 0; i < PERF_MAX_HELPERS; i++) slots[i] = -1;
}

// Processes that pass the same existing path and projId get the same key and so share one page. On
// failure it returns NULL with errno set and leaves _perfData as it was, since that is assigned
// after the last check.
char* s_attach_perf_page(const char* path, int projId, int* shmId) {
    key_t key = ftok(path, projId);
    if (key == (key_t)-1) return NULL;
    int id = shmget(key, PERF_PAGE_SIZE, IPC_CREAT | 0600);
    if (id < 0) return NULL;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return NULL;
    // IPC_CREAT also hands back a segment that exists already, and the 0600 mode applies just to a
    // new one. So owner, creator, permission bits and size are checked before anything in the
    // segment is used.
    if (ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid() || (ds.shm_perm.mode & 077) != 0 ||
        ds.shm_segsz < (size_t)PERF_PAGE_SIZE) {
        errno = EACCES;
        return NULL;
    }
    void* page = shmat(id, NULL, 0);
    // shmat reports failure as (void*)-1, so a test for NULL would miss it.
    if (page == (void*)-1) return NULL;
    if (shmId) *shmId = id;
    _perfData = (char*)page;
    return _perfData;
}

// Unmaps the page from this process only; the segment and its contents stay in the system for
// others and for a later attach.
void s_detach_perf_page() {
    if (_perfData == NULL) return;
    shmdt(_perfData);
    _perfData = NULL;
}

// ---- Start-up ----

void qibrane_init() {
    // Repeated calls do nothing, so a page attached after the first call gets no counters from
    // here. The flag is a plain bool, so the first call belongs before other threads start.
    if (_qibraneInitCalled) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_ssl(0, NULL);
    _qibraneInitCalled = true;
    // A write to a closed socket is an error to handle, not the end of the process. A process that
    // already handles SIGPIPE itself (a Java VM hosting the binding) keeps its own handler.
    struct sigaction pipeAction;
    if (sigaction(SIGPIPE, NULL, &pipeAction) != 0 || pipeAction.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);

    // Ties a counter's name in the page to the global pointer that receives its address.
    struct Counter {
        const char* name;
        int** slot;
    };
    // The order here decides which record each counter gets. Names have to stay below 20
    // characters to keep their terminator in the page.
    static const Counter counters[] = {
        {"evt-timer-fired", &_stat_evt_timer_fired},
        {"evt-ft-fired", &_stat_evt_fd_fired},
        {"evt-count-fired", &_stat_evt_count_fired},
        {"sig-other", &_stat_sigother},
        {"sig-chld", &_stat_sigchld},
        {"sig-wrong-t", &_stat_sig_wrong_thread},
        {"children-reaped", &_stat_children_reaped},
        {"pool-threads", &_stat_thread_pool_threads},
        {"tp-q-remove", &_stat_tp_queue_remove},
        {"tp-q-add", &_stat_tp_queue_add},
        {"dthr-started", &_stat_dthreads_started},
        {"dthr-exited", &_stat_dthreads_exited},
        {"lq-removed", &_stat_later_q_removed},
        {"lq-added", &_stat_later_q_added},
        {"np-add", &_stat_np_add},
        {"np-remove", &_stat_np_remove},
    };
    for (const Counter& c : counters) *c.slot = _perfData != NULL ? addStat(c.name) : NULL;

    // Hooks are NULL unless the part that provides them has installed them, so that this code
    // links and runs without it.
    if (qib_hook_register_asset_xlator) qib_hook_register_asset_xlator();
}

void qibrane_close() {
    if (qib_hook_stop_coms_thread) qib_hook_stop_coms_thread();
    if (qib_hook_stop_dir_thread) qib_hook_stop_dir_thread();
}

// ---- Chroot prefix ----

void s_set_chroot_path(const char* dir) {
    // NULL and an empty text both switch the prefix off.
    if (dir == NULL) {
        _chrootPath[0] = 0;
        return;
    }
    snprintf(_chrootPath, sizeof(_chrootPath), "%s", dir);
}

// Returns a pointer into the shared buffer, not a copy, so its text changes with the next
// s_set_chroot_path.
const char* s_get_chroot_path() { return _chrootPath[0] ? _chrootPath : NULL; }

namespace {
// True when no ".." of path climbs above the level it starts at.
bool staysBelowRoot(const char* path) {
    // Counts how deep the path stands below its start: "/a/../b" goes 1, 0, 1 and passes, while
    // "a/../../b" goes 1, 0, -1 and is refused. This judges the text alone; symbolic links are not
    // resolved.
    long depth = 0;
    const char* p = path;
    while (*p) {
        while (*p == '/') p++;
        const char* start = p;
        while (*p && *p != '/') p++;
        size_t n = (size_t)(p - start);
        // Empty pieces, as after a trailing slash, and "." leave the depth unchanged.
        if (n == 0 || (n == 1 && start[0] == '.')) continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            if (--depth < 0) return false;
        } else {
            depth++;
        }
    }
    return true;
}
}  // namespace

// Without a prefix the path comes back as it is, unchecked and without touching out. With the
// prefix "/jail", "/etc/x", "//etc/x" and "etc/x" all become "/jail/etc/x". A refusal is NULL with
// errno telling why.
const char* s_jail_path(char* out, size_t len, const char* prefix, const char* path) {
    if (path == NULL) {
        errno = EFAULT;
        return NULL;
    }
    if (prefix == NULL || prefix[0] == 0) return path;
    // Refused as the system itself refuses an empty path; joined to the prefix it would name the
    // jail's root directory.
    if (path[0] == 0) {
        errno = ENOENT;
        return NULL;
    }
    if (!staysBelowRoot(path)) {
        errno = EACCES;
        return NULL;
    }
    // A relative path would otherwise resolve against the working directory, outside the jail: it is
    // taken from the jail's root instead.
    bool relative = path[0] != '/';
    const char* rest = (!relative && path[1] == '/') ? path + 1 : path;
    size_t pl = strlen(prefix);
    size_t sl = relative ? 1 : 0;
    size_t rl = strlen(rest);
    // The 1 is for the terminator: "/jail" and "etc/x" need 5 + 1 + 5 + 1 = 12 bytes. A path that
    // does not fit is refused rather than cut, since a cut path would name some other file.
    if (out == NULL || pl + sl + rl + 1 > len) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    memcpy(out, prefix, pl);
    if (relative) out[pl] = '/';
    memcpy(out + pl + sl, rest, rl + 1);
    return out;
}

// Callers must use the returned pointer and not dst, which stays unwritten while no prefix is set.
const char* s_adjust_path(char* dst, size_t len, const char* path) {
    return s_jail_path(dst, len, _chrootPath, path);
}

// Looks up name in the "name: directory" lines of security/chroot.conf below baseDir and copies
// the directory to out. The first match wins and returns 0; a missing file, no match or a bad
// argument returns -1 with out untouched.
int s_getchroot(char* out, size_t len, const char* baseDir, const char* name) {
    if (out == NULL || len == 0 || baseDir == NULL || name == NULL) return -1;
    char conf[4096];
    if (snprintf(conf, sizeof(conf), "%s/security/chroot.conf", baseDir) >= (int)sizeof(conf)) return -1;
    FILE* f = fopen(conf, "r");
    if (f == NULL) return -1;
    char line[1024];
    int found = -1;
    bool continuation = false;
    while (found != 0 && fgets(line, sizeof(line), f) != NULL) {
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        // A line longer than the buffer is skipped whole, so its tail is never read as a mapping.
        bool skip = continuation || (!whole && !feof(f));
        // A line of 1,500 characters comes in two pieces: the first has no newline and sets
        // continuation, the second is skipped because of it and clears it again. A last line
        // without a newline reaches the end of the file and still counts as whole.
        continuation = !whole && !feof(f);
        if (skip) continue;
        if (whole) line[n - 1] = 0;
        char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == 0 || *p == '#' || *p == '/') continue;
        char* colon = strchr(p, ':');
        if (colon == NULL || colon - p > 79) continue;
        *colon = 0;
        // The key is everything up to the colon, including blanks before it, so "bob : /x" does
        // not match "bob".
        if (strcmp(p, name) != 0) continue;
        char* value = colon + 1;
        while (*value == ' ' || *value == '\t') value++;
        snprintf(out, len, "%s", value);
        found = 0;
    }
    fclose(f);
    return found;
}

// ---- File and directory wrappers ----

namespace {
// The path a wrapper hands to the system: prefixed when asked, NULL (errno set) when refused.
struct Jailed {
    // path may point into buf, so the object has to live until the system call returns and must
    // not be copied: the copy's path would still point into the first one's buffer.
    char buf[4096];
    const char* path;
    Jailed(const char* p, bool useChroot) : path(useChroot ? s_adjust_path(buf, sizeof(buf), p) : p) {}
};
}  // namespace

int s_access(const char* path, int mode) {
    Jailed p(path, true);
    if (p.path == NULL) return -1;
    return access(p.path, mode);
}

// Judges access for a given user and groups from the file's mode bits, without becoming that user.
// Beware of the result: true means allowed, while the overload above returns 0 for allowed. Links
// are followed, and a path that cannot be looked at counts as refused.
bool s_access(const char* path, int mode, int uid, int gid, const int* groups) {
    Jailed p(path, true);
    if (p.path == NULL) return false;
    struct stat st;
    if (stat(p.path, &st) != 0) return false;
    if (mode == 1 && uid == 0) return true;
    mode &= 7;
    int others = st.st_mode & 7;
    // Each class takes three bits: mode 0640 gives owner 6, group 4 and others 0, so a group
    // member passes for reading (4) but not for writing (2).
    int owner = (st.st_mode >> 6) & 7;
    int group = (st.st_mode >> 3) & 7;
    if ((others & mode) == mode) return true;
    if ((int)st.st_uid == uid && (owner & mode) == mode) return true;
    if ((group & mode) != mode) return false;
    if ((int)st.st_gid == gid) return true;
    // The list of further groups ends at the first 0 and may be NULL.
    for (const int* g = groups; g != NULL && *g != 0; g++) {
        if (*g == (int)st.st_gid) return true;
    }
    return false;
}

int s_mkdir(const char* path, int mode) {
    Jailed p(path, true);
    if (p.path == NULL) return -1;
    return mkdir(p.path, (mode_t)mode);
}

int s_chown(const char* path, int uid, int gid) {
    Jailed p(path, true);
    if (p.path == NULL) return -1;
    return chown(p.path, (uid_t)uid, (gid_t)gid);
}

int s_chmod(const char* path, int mode) {
    Jailed p(path, true);
    if (p.path == NULL) return -1;
    return chmod(p.path, (mode_t)mode);
}

int s_rename(const char* from, const char* to) {
    // Each path needs its own Jailed, because the two resolved names must exist side by side for
    // the rename.
    Jailed f(from, true);
    if (f.path == NULL) return -1;
    Jailed t(to, true);
    if (t.path == NULL) return -1;
    return rename(f.path, t.path);
}

FILE* s_fopen(const char* path, const char* mode) {
    Jailed p(path, true);
    if (p.path == NULL) return NULL;
    return fopen(p.path, mode);
}

int s_open(const char* path, int flags, int mode, bool useChroot) {
    Jailed p(path, useChroot);
    if (p.path == NULL) return -1;
    return open(p.path, flags, (mode_t)mode);
}

int s_stat(const char* path, struct stat* st, bool useChroot) {
    Jailed p(path, useChroot);
    if (p.path == NULL) return -1;
    return stat(p.path, st);
}

int s_lstat(const char* path, struct stat* st, bool useChroot) {
    Jailed p(path, useChroot);
    if (p.path == NULL) return -1;
    return lstat(p.path, st);
}

DIR* s_opendir(const char* path, bool useChroot) {
    Jailed p(path, useChroot);
    if (p.path == NULL) return NULL;
    return opendir(p.path);
}

// Returns 0 with *result NULL at the end of the directory and an errno value on failure. readdir
// returns NULL in both cases, so errno is cleared first to tell them apart.
int s_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result) {
    *result = NULL;
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == NULL) return errno;
    // The system's record may be shorter than struct dirent, so copy field by field.
    entry->d_ino = d->d_ino;
    entry->d_off = d->d_off;
    entry->d_reclen = d->d_reclen;
    entry->d_type = d->d_type;
    snprintf(entry->d_name, sizeof(entry->d_name), "%s", d->d_name);
    *result = entry;
    return 0;
}

namespace {
// Results of the tree walks, which are not errno values; 0 means success.
enum { CODE_PERMISSION = 23, CODE_MISSING = 15, CODE_OTHER = 34 };

// missingToo decides whether ENOENT gets a code of its own: it yields CODE_MISSING with it and
// CODE_OTHER without.
int codeFor(int err, bool missingToo) {
    if (err == EPERM || err == EACCES) return CODE_PERMISSION;
    if (missingToo && err == ENOENT) return CODE_MISSING;
    return CODE_OTHER;
}

// At most this many directories of a walk are open at once, so any depth fits in a process's
// descriptor limit; a parent closed to stay within it is opened again through ".." of its child and
// must then still be the directory that was walked.
const size_t kOpenLevels = 32;

// One directory being walked. Its entries are read when it is opened, so closing it to save a
// descriptor loses no place.
struct Frame {
    std::string name;  // its name in the parent
    int fd;            // -1 while closed
    // Device and inode identify the directory, so that reopenParent can recognise it after its
    // descriptor was closed.
    dev_t dev;
    ino_t ino;
    std::vector<std::string> entries;
    // Index of the first entry not yet entered; equal to the number of entries once the directory
    // is ready for finish().
    size_t next;
    size_t pathLen;  // length of its path in the walk's message text
};

// One walk for removal and change of owner. Every step acts through the descriptor of an open
// directory (openat with O_NOFOLLOW, unlinkat, fchownat without following), never through a path
// name, so an entry swapped for a link during the walk is treated as the link and never followed out
// of the tree. Iterative: the stack holds one frame per level on the heap, and no more than
// kOpenLevels descriptors are open at a time.
class TreeWalk {
public:
    // quiet: failures are only recorded (error()), not logged.
    TreeWalk(bool chown, uid_t uid, gid_t gid, bool quiet = false)
        : _chown(chown), _quiet(quiet), _uid(uid), _gid(gid) {}
    // Matters after a failure, which stops the walk with frames still on the stack. Frames below
    // _firstOpen have no descriptor left to close.
    ~TreeWalk() {
        for (size_t i = _firstOpen; i < _stack.size(); i++)
            if (_stack[i].fd >= 0) close(_stack[i].fd);
        if (_topParent >= 0) close(_topParent);
    }

    // Walks depth first and acts on a directory after everything in it, as rmdir needs it to be
    // empty. The first failure ends the walk, and what was done up to then stays done.
    int run(const char* top) {
        size_t n = strlen(top);
        while (n > 1 && top[n - 1] == '/') n--;
        _path.assign(top, n);
        if (n == 0) return missing(ENOENT);
        size_t slash = _path.rfind('/');
        std::string parent, base;
        // Splits the path so that the top, too, is handled as a name within an open directory:
        // "/a/b" gives "/a" and "b", "b" gives "." and "b", "/b" gives "/" and "b", and "/" gives
        // "/" and ".".
        if (slash == std::string::npos) {
            parent = ".";
            base = _path;
        } else {
            parent = slash == 0 ? "/" : _path.substr(0, slash);
            base = _path.substr(slash + 1);
            if (base.empty()) base = ".";
        }
        _topParent = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (_topParent < 0) return missing(errno);
        // When the top is not a directory this deals with it entirely; the stack stays empty and
        // the loop below does not run.
        int rc = enter(_topParent, base);
        while (rc == 0 && !_stack.empty()) {
            Frame& f = _stack.back();
            if (f.next == f.entries.size()) {
                rc = finish();
                continue;
            }
            // A copy: entering may grow the stack and move the frame.
            std::string name = f.entries[f.next++];
            // Cuts off what deeper levels appended: after "/a/b/c", a frame with pathLen 4 goes
            // back to "/a/b" before "/d" is added.
            _path.resize(f.pathLen);
            _path += '/';
            _path += name;
            // The top frame's descriptor is open here even after a deep descent, because finish()
            // reopens the parent before it removes the child's frame.
            rc = enter(f.fd, name);
        }
        return rc;
    }

    // The errno of the first failure; 0 when there was none.
    int error() const { return _err; }

private:
    // Records the first failure and logs it with the path it concerns, unless quiet.
    void note(int err, const char* what) {
        // Keeps the first errno, which s_remove_tree hands to its caller.
        if (_err == 0) _err = err;
        if (!_quiet) log(err, "%s%s", what, _path.c_str());
    }

    // The object itself cannot be looked at.
    int missing(int err) {
        // A change of owner records this without logging it, whereas a removal logs it unless
        // quiet.
        if (_chown) {
            if (_err == 0) _err = err;
            return codeFor(err, true);
        }
        note(err, "Unable to open directory ");
        if (err == EEXIST) return CODE_MISSING;
        return codeFor(err, true);
    }

    // name in the open directory dir: anything but a directory is acted on at once; a directory is
    // opened, its entries read, and a frame pushed.
    int enter(int dir, const std::string& name) {
        struct stat st;
        // Looks at the entry itself, so a link to a directory counts as a leaf and the directory
        // behind it is not entered.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing(errno);
        if (!S_ISDIR(st.st_mode)) return leaf(dir, name);
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // Swapped for a link or a file since the look: act on what is there now, not through it.
            if (err == ELOOP || err == ENOTDIR) return leaf(dir, name);
            note(err, "Unable to open directory ");
            return codeFor(err, false);
        }
        Frame f;
        f.name = name;
        f.fd = fd;
        f.next = 0;
        f.pathLen = _path.size();
        int err = readEntries(fd, &f);
        if (err != 0) {
            // The frame is not on the stack yet, so the destructor would not close this
            // descriptor.
            close(fd);
            note(err, "Unable to open directory ");
            return codeFor(err, false);
        }
        _stack.push_back(std::move(f));
        // With the 33rd level open the outermost frame gives up its descriptor and _firstOpen
        // becomes 1. Closing from the outside in suits the walk, which needs those frames again
        // last.
        if (_stack.size() - _firstOpen > kOpenLevels) {
            close(_stack[_firstOpen].fd);
            _stack[_firstOpen].fd = -1;
            _firstOpen++;
        }
        return 0;
    }

    static int readEntries(int fd, Frame* f) {
        struct stat st;
        if (fstat(fd, &st) != 0) return errno;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
        // closedir closes the descriptor that fdopendir took over, so the listing runs on a
        // duplicate and fd stays usable for the walk's later calls.
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return errno;
        DIR* d = fdopendir(copy);
        if (d == NULL) {
            int err = errno;
            close(copy);
            return err;
        }
        struct dirent* e;
        // errno is cleared before each readdir, as storing the previous name may have changed it;
        // a value left after the loop is then a real read error and not the end of the directory.
        while ((errno = 0, e = readdir(d)) != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            f->entries.push_back(e->d_name);
        }
        int err = errno;
        closedir(d);
        return err;
    }

    // Every entry of the top frame is done: the directory itself gets its new owner or goes.
    int finish() {
        // The parent is made ready first: removal needs it to name the directory, the loop in
        // run() goes on in it, and a closed one can be reached just while the child's descriptor
        // is still open.
        size_t i = _stack.size() - 1;
        int parent = _topParent;
        if (i > 0) {
            Frame& up = _stack[i - 1];
            if (up.fd < 0) {
                int err = reopenParent(_stack[i].fd, up);
                if (err != 0) {
                    _path.resize(up.pathLen);
                    note(err, "Unable to open directory ");
                    return CODE_OTHER;
                }
                // The parent is now the lowest frame with a descriptor, and becomes the top frame
                // once this one is popped.
                _firstOpen = i - 1;
            }
            parent = up.fd;
        }
        Frame& f = _stack[i];
        _path.resize(f.pathLen);
        int rc = 0;
        if (_chown) {
            // By descriptor: the very directory that was walked, whatever its name holds by now.
            if (fchown(f.fd, _uid, _gid) != 0) {
                int err = errno;
                note(err, "Unable to chown directory: ");
                rc = codeFor(err, false);
            }
        } else if (unlinkat(parent, f.name.c_str(), AT_REMOVEDIR) != 0) {
            int err = errno;
            note(err, "Unable to rmdir (remove) directory: ");
            rc = codeFor(err, false);
        }
        close(f.fd);
        _stack.pop_back();
        return rc;
    }

    // Opens the parent of the directory open at child through "..", which must be the directory the
    // walk came from: a tree moved away meanwhile is not followed to its new place.
    static int reopenParent(int child, Frame& up) {
        // The name ".." leads to wherever the child is now. Another device or inode than the one
        // noted on the way down gives ESTALE, which ends the walk before anything there is
        // touched.
        int fd = openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
            close(fd);
            return ESTALE;
        }
        up.fd = fd;
        return 0;
    }

    // Acts on a link itself, not its target. unlinkat without AT_REMOVEDIR refuses a directory, so
    // an entry swapped for one is reported as a failure and not removed.
    int leaf(int dir, const std::string& name) {
        if (_chown) {
            if (fchownat(dir, name.c_str(), _uid, _gid, AT_SYMLINK_NOFOLLOW) == 0) return 0;
            int err = errno;
            note(err, "Unable to chown file: ");
            return codeFor(err, true);
        }
        if (unlinkat(dir, name.c_str(), 0) == 0) return 0;
        int err = errno;
        note(err, "Unable to unlink (remove) file: ");
        return codeFor(err, true);
    }

    bool _chown;
    bool _quiet;
    int _err = 0;
    uid_t _uid;
    gid_t _gid;
    std::string _path;  // for messages only; no call takes it
    std::vector<Frame> _stack;
    size_t _firstOpen = 0;  // frames below this index have their descriptor closed
    int _topParent = -1;
};

// Applies the chroot prefix, then runs a walk that logs its failures and returns one of the codes
// above.
int walkTree(const char* top, bool chown, int uid, int gid) {
    char adjusted[4096];
    const char* p = s_adjust_path(adjusted, sizeof(adjusted), top);
    if (p == NULL) {
        int err = errno;
        log(err, "Unable to open directory %s", top ? top : "(null)");
        return codeFor(err, false);
    }
    TreeWalk w(chown, (uid_t)uid, (gid_t)gid);
    return w.run(p);
}
}  // namespace

// Contents change owner before the directory that holds them.
int s_chown_recursively(const char* path, int uid, int gid) { return walkTree(path, true, uid, gid); }

// Unlike s_remove_path it takes the path without the chroot prefix, logs nothing, and reports
// failure as -1 with errno set to the walk's first error.
int s_remove_tree(const char* path) {
    if (path == NULL) {
        errno = EFAULT;
        return -1;
    }
    TreeWalk w(false, 0, 0, true);
    if (w.run(path) == 0) return 0;
    errno = w.error() != 0 ? w.error() : EIO;
    return -1;
}

int s_remove_path(const char* path) { return walkTree(path, false, 0, 0); }

namespace {
// Looks at the target first, so a link to something missing is refused for symbolic links as well
// as hard ones.
int makeLink(const char* target, const char* link, bool symbolic) {
    char tBuf[4096];
    const char* t = s_adjust_path(tBuf, sizeof(tBuf), target);
    struct stat st;
    if (t == NULL || stat(t, &st) != 0) {
        log(errno, "Unable to stat(%s) target for link", target ? target : "(null)");
        return -1;
    }
    char lBuf[4096];
    const char* l = s_adjust_path(lBuf, sizeof(lBuf), link);
    // A symbolic link stores target as the caller gave it, without the prefix, while a hard link
    // needs the real path of both. The "::" is needed because the parameter link hides the
    // function.
    if (l == NULL || (symbolic ? symlink(target, l) : ::link(t, l)) != 0) {
        log(errno, "Unable to create link target: %s link: %s", target, link ? link : "(null)");
        return -1;
    }
    return 0;
}
}  // namespace

int s_symlink(const char* target, const char* link) { return makeLink(target, link, true); }

int s_link(const char* target, const char* link) { return makeLink(target, link, false); }

int s_setTLM(const char* path, long long ms) {
    Jailed p(path, true);
    if (p.path == NULL) return -1;
    return s_setTLMResolved(p.path, ms);
}

// Sets the modification time in milliseconds since the epoch on a path used as it stands, without
// the prefix.
int s_setTLMResolved(const char* path, long long ms) {
    // The access time is read from the same file whose time is set.
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    struct timeval tv[2];
    // utimes sets both times at once, so the present access time is handed back to keep it, down
    // to the microsecond.
    tv[0].tv_sec = st.st_atim.tv_sec;
    tv[0].tv_usec = st.st_atim.tv_nsec / 1000;
    tv[1].tv_sec = (time_t)(ms / 1000);
    tv[1].tv_usec = (suseconds_t)((ms % 1000) * 1000);
    // For ms = -1500 the division gives -1 s and -500000 µs; the correction turns that into -2 s
    // and 500000 µs, the same moment.
    if (tv[1].tv_usec < 0) {
        // Times before the epoch: keep the microseconds within their range.
        tv[1].tv_sec -= 1;
        tv[1].tv_usec += 1000000;
    }
    return utimes(path, tv);
}

// ---- Host facts ----

int s_gethostname(char* buf, size_t size) {
    // Writes the name in lower case, cut to fit size. On failure buf holds an empty text.
    if (buf == NULL || size == 0) return -1;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        buf[0] = 0;
        return -1;
    }
    // A name cut short by gethostname may come without a terminator.
    name[sizeof(name) - 1] = 0;
    size_t i = 0;
    for (; i + 1 < size && name[i]; i++) buf[i] = (char)tolower((unsigned char)name[i]);
    buf[i] = 0;
    return 0;
}

namespace {
void copyText(char* out, size_t len, const char* text) {
    if (out != NULL) snprintf(out, len, "%s", text);
}
}  // namespace

// Any output may be NULL and is then skipped. The text buffers must hold S_OS_INFO_LEN bytes,
// model S_OS_MODEL_LEN. What cannot be found out becomes an empty text, 0, or one processor.
void s_get_os_info(char* sysname, char* release, char* version, char* machine, char* distribution,
                   unsigned long* memory, long* uptime, char* model, int* cpus) {
    struct utsname u;
    // Zeroing the structure turns the four texts copied from it into empty ones.
    if (uname(&u) != 0) memset(&u, 0, sizeof(u));
    copyText(sysname, S_OS_INFO_LEN, u.sysname);
    copyText(release, S_OS_INFO_LEN, u.release);
    copyText(version, S_OS_INFO_LEN, u.version);
    copyText(machine, S_OS_INFO_LEN, u.machine);
    copyText(distribution, S_OS_INFO_LEN, "");
    if (memory != NULL) {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        *memory = (pages > 0 && pageSize > 0) ? (unsigned long)pages * (unsigned long)pageSize : 0;
    }
    if (uptime != NULL) {
        struct sysinfo si;
        *uptime = sysinfo(&si) == 0 ? si.uptime : 0;
    }
    if (model != NULL) {
        model[0] = 0;
        FILE* f = fopen("/sys/devices/virtual/dmi/id/product_name", "r");
        if (f != NULL) {
            if (fgets(model, S_OS_MODEL_LEN, f) == NULL) model[0] = 0;
            model[strcspn(model, "\n")] = 0;
            fclose(f);
        }
    }
    if (cpus != NULL) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        *cpus = n > 0 ? (int)n : 1;
    }
}

// Decides which mounts s_getfsstat reports; "ext" is compared as a prefix, so it covers ext2, ext3
// and ext4.
bool s_fsOk(const char* type) {
    if (type == NULL) return false;
    return strncmp(type, "ext", 3) == 0 || strncmp(type, "hfs", 3) == 0 || strcmp(type, "nfs") == 0;
}

// Returns the accepted mounts in the order of the mount table, to be freed with s_free_fsstat.
// NULL can mean a failure, which is logged, or simply that no mount qualified.
QibFsEntry* s_getfsstat() {
    FILE* f = setmntent("/proc/self/mounts", "r");
    if (f == NULL) {
        log(errno, "Unexpected 'getfsstat' failure");
        return NULL;
    }
    QibFsEntry* head = NULL;
    // Points at the link that the next entry goes into, so the first entry needs no special case.
    QibFsEntry** tail = &head;
    struct mntent m;
    char buf[8192];
    while (getmntent_r(f, &m, buf, sizeof(buf)) != NULL) {
        if (!m.mnt_fsname[0] || !m.mnt_dir[0] || !m.mnt_type[0] || !s_fsOk(m.mnt_type)) continue;
        struct statvfs sv;
        if (statvfs(m.mnt_dir, &sv) != 0) continue;
        // statvfs counts blocks in units of f_frsize: with 4,096 bytes kb is 4, and 1,000 blocks
        // make 4,000 KB.
        unsigned long long kb = (sv.f_frsize ? sv.f_frsize : sv.f_bsize) / 1024;
        QibFsEntry* e = (QibFsEntry*)calloc(1, sizeof(QibFsEntry));
        if (e == NULL) break;
        e->device = strdup(m.mnt_fsname);
        e->mountPoint = strdup(m.mnt_dir);
        e->typeName = strdup(m.mnt_type);
        e->totalKb = (unsigned long long)sv.f_blocks * kb;
        e->freeKb = (unsigned long long)sv.f_bfree * kb;
        e->availKb = (unsigned long long)sv.f_bavail * kb;
        e->files = sv.f_files;
        e->freeFiles = sv.f_ffree;
        e->availFiles = sv.f_ffree;
        *tail = e;
        tail = &e->next;
    }
    endmntent(f);
    return head;
}

void s_free_fsstat(QibFsEntry* list) {
    while (list != NULL) {
        // Read before the entry is freed. A field that was not filled is NULL from calloc, which
        // free accepts.
        QibFsEntry* next = list->next;
        free(list->device);
        free(list->mountPoint);
        free(list->spare);
        free(list->typeName);
        free(list);
        list = next;
    }
}

// ---- Network helpers ----

namespace {
// Hands out aligned pieces of the caller's buffer.
struct Arena {
    char* buf;
    size_t len;
    size_t used;
    void* take(size_t n, size_t align) {
        // Rounds up to the next multiple of align: with used = 9 and align = 8 the piece starts at
        // 16. The offset is aligned, not the address, so buf must itself start aligned. Comparing
        // n with len - start avoids an overflow of start + n, and a refused piece leaves used
        // unchanged.
        size_t start = (used + align - 1) / align * align;
        if (start > len || n > len - start) return NULL;
        used = start + n;
        return buf + start;
    }
};
}  // namespace

// Fills out with IPv4 addresses in the manner of gethostbyname_r. All pointers in out lead into
// buf, so buf must live as long as out is used.
int s_gethostbyname(const char* name, struct hostent* out, char* buf, size_t buflen, struct hostent** result,
                    int* err) {
    *result = NULL;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // One socket type is asked for, because getaddrinfo would otherwise list each address once per
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* list = NULL;
    int rc = getaddrinfo(name, NULL, &hints, &list);
    if (rc != 0) {
        if (err) *err = (rc == EAI_AGAIN) ? TRY_AGAIN : HOST_NOT_FOUND;
        return -1;
    }
    size_t count = 0;
    for (struct addrinfo* a = list; a; a = a->ai_next) count++;
    const char* canon = (list->ai_canonname && list->ai_canonname[0]) ? list->ai_canonname : name;
    // Pointers come first and text last, which keeps padding small. With 8-byte pointers, two
    // addresses and the name "host" need 8 + 24 + 8 + 5 = 45 bytes.
    Arena arena{buf, buf ? buflen : 0, 0};
    char** aliases = (char**)arena.take(sizeof(char*), alignof(char*));
    char** addrs = (char**)arena.take((count + 1) * sizeof(char*), alignof(char*));
    char* addrBytes = (char*)arena.take(count * 4, 4);
    size_t nameLen = strlen(canon) + 1;
    char* hname = (char*)arena.take(nameLen, 1);
    if (aliases == NULL || addrs == NULL || (count && addrBytes == NULL) || hname == NULL) {
        freeaddrinfo(list);
        // NETDB_INTERNAL sends the caller to errno, where ERANGE says that a larger buffer would
        // do.
        if (err) *err = NETDB_INTERNAL;
        errno = ERANGE;
        return -1;
    }
    // canon may point into list, so it is copied before freeaddrinfo.
    memcpy(hname, canon, nameLen);
    aliases[0] = NULL;
    size_t i = 0;
    for (struct addrinfo* a = list; a; a = a->ai_next, i++) {
        memcpy(addrBytes + 4 * i, &((struct sockaddr_in*)a->ai_addr)->sin_addr, 4);
        addrs[i] = addrBytes + 4 * i;
    }
    addrs[count] = NULL;
    freeaddrinfo(list);
    out->h_name = hname;
    out->h_aliases = aliases;
    out->h_addrtype = AF_INET;
    out->h_length = 4;
    out->h_addr_list = addrs;
    *result = out;
    if (err) *err = 0;
    return 0;
}

int s_getservbyname(const char* name, const char* proto, struct servent* out, char* buf, size_t buflen,
                    struct servent** result) {
    *result = NULL;
    // The error comes as the return value, and an unknown service as 0 with a NULL result; errno
    // is therefore set just for a real error.
    int rc = getservbyname_r(name, proto, out, buf, buflen, result);
    if (rc != 0 || *result == NULL) {
        *result = NULL;
        if (rc != 0) errno = rc;
        return -1;
    }
    return 0;
}

// addr is in network byte order, so its bytes in memory are already in the order to print. 16
// bytes hold the longest result.
int s_inet_ntoa(char* out, size_t len, uint32_t addr) {
    const unsigned char* b = (const unsigned char*)&addr;
    snprintf(out, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

int s_getSocketErrno() { return errno; }

int s_setnonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return flags;
    // F_SETFL replaces the whole set of flags, hence the old ones are read and passed along.
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ---- Text, number and hash helpers ----

void trimNumeric(char* text) {
    // Drops trailing zeros but keeps one digit after the point: "1.500" becomes "1.5" and "2.000"
    // becomes "2.0". Text without a point, or ending in one, stays as it is.
    char* point = strchr(text, '.');
    if (point == NULL || point[1] == 0) return;
    char* end = point + strlen(point) - 1;
    while (end > point + 1 && *end == '0') *end-- = 0;
}

// For 1234567 rev becomes "765,432,1" and is copied out backwards as "1,234,567". The longest
// case, 19 digits with 6 commas and a sign, takes 26 of its 32 places. A short out keeps the
// leading characters.
void s_format_number(char* out, size_t len, long long n) {
    if (out == NULL || len == 0) return;
    // Digits of |n| from the least significant up, commas placed as they are written.
    char rev[32];
    size_t k = 0;
    // Negating as unsigned also works for the smallest long long, whose magnitude a long long
    // cannot hold.
    unsigned long long v = n < 0 ? 0ULL - (unsigned long long)n : (unsigned long long)n;
    int digits = 0;
    do {
        if (digits > 0 && digits % 3 == 0) rev[k++] = ',';
        rev[k++] = (char)('0' + v % 10);
        v /= 10;
        digits++;
    } while (v != 0);
    if (n < 0) rev[k++] = '-';
    size_t i = 0;
    for (; i + 1 < len && i < k; i++) out[i] = rev[k - 1 - i];
    out[i] = 0;
}

char* s_strerror(int err, char* buf, size_t len) {
    if (buf == NULL || len == 0) return buf;
    char tmp[256];
    // This form of strerror_r returns the text's address, which need not be tmp, so the returned
    // pointer is the one to copy.
    const char* text = strerror_r(err, tmp, sizeof(tmp));
    snprintf(buf, len, "%s", text);
    return buf;
}

int s_mkstemp(char* path) {
    // The template is 21 characters and a terminator, so path must have room for 22 bytes. mkstemp
    // replaces the last six X with the name it chose and returns the open descriptor, which the
    // caller has to close.
    memcpy(path, "/tmp/qibrane.XXXXXXXX", 22);
    return mkstemp(path);
}

// Multiplies by 33 and adds each character: "a" gives 5381 * 33 + 97 = 177670. The cast to signed
// char gives the same result where char is unsigned, and unsigned arithmetic makes overflow wrap.
// NULL hashes like an empty text.
long getHashValue(const char* s) {
    unsigned long h = 5381;
    for (const char* p = s; p && *p; p++) h = h * 33 + (unsigned long)(long)(signed char)*p;
    return (long)h;
}

// Same scheme with factor 31 and 48 taken off each character, so the two functions' results cannot
// be mixed.
long makeHash(const char* s) {
    unsigned long h = 1125899906842597UL;
    for (const char* p = s; p && *p; p++) h = h * 31 + (unsigned long)((long)(signed char)*p - 48);
    return (long)h;
}

long long s_fixFileTime(const struct timespec* t) {
    // Milliseconds since the epoch, with the rest dropped: 5 s and 250,999,999 ns give 5250.
    return (long long)t->tv_sec * 1000 + t->tv_nsec / 1000000;
}

int s_getFileKind(char* out, size_t len) {
    if (out != NULL && len > 0) snprintf(out, len, "%s", "text/text");
    return 0;
}

// Overwrites the first four bytes at p with a fixed non-zero marker, so p must point at no fewer
// than four writable bytes; memcpy puts no demand on its alignment.
void s_zeroPointer(void* p) {
    uint32_t marker = 0xFE01FE02u;
    memcpy(p, &marker, sizeof(marker));
}

// Raises the soft limit to the hard one, for example from 1,024 to 4,096, and returns the limit
// then in force: the old one when the raise is refused, or -1 when the limit cannot be read.
long s_raiseDescriptorLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        log(errno, "Unable to read the descriptor limit");
        return -1;
    }
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        // An unlimited hard limit cannot be the soft one; the kernel's ceiling can.
        want = 1048576;
        FILE* f = fopen("/proc/sys/fs/nr_open", "r");
        if (f) {
            unsigned long n = 0;
            // The preset value stays when the kernel's file cannot be opened or parsed.
            if (fscanf(f, "%lu", &n) == 1 && n > 0) want = n;
            fclose(f);
        }
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return (long)rl.rlim_cur;
    rlim_t old = rl.rlim_cur;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        log(errno, "Unable to raise the descriptor limit from %lu to %lu", (unsigned long)old, (unsigned long)want);
        return (long)old;
    }
    return (long)want;
}
