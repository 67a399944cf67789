#include "runtime/unix_creds.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/thr.h"

extern char** environ;

int _creds_bufsize = 0;
bool _nss_creds_fix = false;
char* _auth_group_lock = NULL;
char commandPath[PATH_MAX] = "";

namespace {
int initialCredHungMs() {
#ifdef QIB_TEST_CRED_HUNG
    const char* v = getenv("QIB_CRED_HUNG_MS");
    if (v && *v) {
        char* end = nullptr;
        long ms = strtol(v, &end, 10);
        if (end && *end == 0 && ms > 0 && ms <= INT_MAX) return (int)ms;
    }
#endif
    return 15000;
}
}  // namespace

int _credHungMs = initialCredHungMs();

int _credLookups = 0;
int _credCacheHits = 0;
int _credBlocked = 0;
int _credCacheLocks = 0;

namespace {

const int kSlots = 20;
const int kValidSeconds = 301;
const int kSafetyPeriodMs = 7000;
const int kSetgrentSpacing = 200;
const int kAttempts = 3;

struct LockSlot {
    int32_t _op;
    int32_t _id;
    char _name[20];
};

// A helper child under way, whatever slot its look-up holds (many hold none): the safety thread
// kills it once it runs longer than _credHungMs. It is named by a descriptor of the process itself,
// not by its number: the signal thread's wait3 reaps every child, and the number of one reaped
// before its look-up let go of it may belong to another process by then.
struct RunningHelper {
    pid_t pid;
    // The look-up's slot, or -1.
    int slot;
    // -1: the process was gone already, or no descriptor could name it (then pid, as a last resort).
    int pidfd;
    bool byPid;
    // Monotonic ms; 0 once it was killed. A step of the wall clock neither spares nor kills it.
    long long started;
    RunningHelper* next;
};

LockSlot _locks[kSlots];
CriticalBlock* _credsCacheLock = NULL;
CondBlock* _credThreadLock = NULL;
time_t _credLastSetgrent = 0;
// Under _credThreadLock.
RunningHelper* _running = NULL;
class CredSafetyThread;
CredSafetyThread* _credSafetyThread = NULL;
bool _credSafetyStarted = false;
bool _credExit = false;
// The process the state belongs to; a forked child that never exec'd must not tear it down.
pid_t _credsPid = 0;

// Every entry of the cache, plus an index from (kind, key) to the entries stored under it.
std::unordered_set<_CredCacheEntry*>* _credsCache = NULL;
std::unordered_multimap<std::string, _CredCacheEntry*>* _credsIndex = NULL;

// The marker safeLookup returns for a completed group enumeration.
_CredCacheEntry _allGroupsMarker;

void credsAtExit() {
    // A forked child that did not exec has neither the safety thread nor a consistent lock state.
    if (_credsPid != getpid()) return;
    credCleanup();
    delete _credsCache;
    delete _credsIndex;
    _credsCache = NULL;
    _credsIndex = NULL;
    delete _credsCacheLock;
    delete _credThreadLock;
    _credsCacheLock = NULL;
    _credThreadLock = NULL;
}

struct CredsInit {
    CredsInit() {
        _credsCacheLock = new CriticalBlock();
        _credThreadLock = new CondBlock();
        _credsCache = new std::unordered_set<_CredCacheEntry*>();
        _credsIndex = new std::unordered_multimap<std::string, _CredCacheEntry*>();
        _credsPid = getpid();
        atexit(credsAtExit);
    }
} credsInit;

int typeOfOp(int op) {
    if (op == OP_GET_GROUP_BY_ID || op == OP_GET_GROUP_BY_NAME) return CREDS_GROUP;
    if (op == OP_GET_HOST_BY_NAME) return CREDS_HOST;
    return CREDS_USER;
}

std::string nameKey(int type, const char* name) {
    std::string k;
    k += (char)type;
    k += 'n';
    k += name;
    return k;
}

std::string idKey(int type, int32_t id) {
    std::string k;
    k += (char)type;
    k += 'i';
    k.append((const char*)&id, sizeof id);
    return k;
}

const char* entryName(const _CredCacheEntry* ce) {
    return ce->_type == CREDS_GROUP ? ce->_groupName : ce->_name;
}

// A negative answer to a name is not an answer about any id, and hosts are only asked by name.
void keysOf(const _CredCacheEntry* ce, std::vector<std::string>& keys) {
    const char* n = entryName(ce);
    if (n != NULL) keys.push_back(nameKey(ce->_type, n));
    bool answer = !ce->_noexist && !ce->_error;
    if (ce->_type != CREDS_HOST && (n == NULL || answer))
        keys.push_back(idKey(ce->_type, ce->_type == CREDS_USER ? ce->_uid : ce->_gid));
}

void freeEntry(_CredCacheEntry* ce) {
    free(ce->_name);
    free(ce->_home);
    free(ce->_groupName);
    free(ce->_groups);
    delete ce;
}

// Caller holds _credsCacheLock.
void removeEntry(_CredCacheEntry* ce) {
    std::vector<std::string> keys;
    keysOf(ce, keys);
    for (const std::string& k : keys) {
        auto range = _credsIndex->equal_range(k);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == ce) {
                _credsIndex->erase(it);
                break;
            }
        }
    }
    _credsCache->erase(ce);
    freeEntry(ce);
}

bool expired(const _CredCacheEntry* ce, time_t now) { return now - ce->_time >= kValidSeconds; }

// Caller holds _credsCacheLock. Frees every expired entry nobody holds.
void sweepExpired(time_t now) {
    std::vector<_CredCacheEntry*> dead;
    for (_CredCacheEntry* ce : *_credsCache)
        if (expired(ce, now) && ce->_refs == 0) dead.push_back(ce);
    for (_CredCacheEntry* ce : dead) {
        log(_debug_creds, TRACE, 0, 0, "Creds: purging cache row, t = %d", (int)ce->_time);
        removeEntry(ce);
    }
}

void dumpGroupList(const _CredCacheEntry* ce) {
    if (_debug_creds > DEBUG) return;
    char line[1024];
    size_t used = 0;
    line[0] = 0;
    for (int i = 0; i < ce->_groupCount && used < sizeof line - 1; i++) {
        int n = snprintf(line + used, sizeof line - used, i == 0 ? "%d" : ", %d", ce->_groups[i]);
        if (n < 0) break;
        used += (size_t)n;
    }
    log(_debug_creds, DEBUG, 0, 0, "    %s", line);
}

// A full group refresh adds its entries without references and sweeps once at its end.
void addCache(_CredCacheEntry* ce, bool withRef) {
    time_t now = time(NULL);
    ce->_time = now;
    ce->_refs = withRef ? 1 : 0;
    ce->_next = NULL;
    std::vector<std::string> keys;
    keysOf(ce, keys);
    {
        CriticalSection g(*_credsCacheLock);
        // An entry sharing the name or the id with the new answer is out of date.
        for (const std::string& k : keys) {
            auto range = _credsIndex->equal_range(k);
            for (auto it = range.first; it != range.second; ++it) it->second->_time = 0;
        }
        if (withRef) sweepExpired(now);
        _credsCache->insert(ce);
        for (const std::string& k : keys) _credsIndex->emplace(k, ce);
        if (withRef) _credCacheLocks++;
    }
    if (ce->_type == CREDS_USER) {
        log(_debug_creds, DEBUG, 0, 0, "Creds: addCache(USER, t = %d, user = %s, uid = %d, gid = %d)",
            (int)now, ce->_name ? ce->_name : "NULL", ce->_uid, ce->_gid);
        dumpGroupList(ce);
    } else if (ce->_type == CREDS_GROUP) {
        log(_debug_creds, DEBUG, 0, 0, "Creds: addCache(GROUP, t = %d, group = %s, gid = %d)", (int)now,
            ce->_groupName ? ce->_groupName : "NULL", ce->_gid);
    } else {
        log(_debug_creds, DEBUG, 0, 0, "Creds: addCache(HOST, t = %d, host = %s, uid = %x)", (int)now,
            ce->_name ? ce->_name : "NULL", (unsigned)ce->_uid);
    }
}

_CredCacheEntry* newEntry(int type) {
    _CredCacheEntry* ce = new _CredCacheEntry();
    memset(ce, 0, sizeof *ce);
    ce->_type = (uint8_t)type;
    return ce;
}

// Kills helper children that hang; one per process, from the first lockOrWait until credCleanup.
class CredSafetyThread : public DaemonThread {
public:
    CredSafetyThread() { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        loop();
    }

private:
    void loop() {
        for (;;) {
            {
                CriticalSection g(*_credsCacheLock);
                log(_debug_creds, DEBUG, 0, 0,
                    "Creds: lookups = %d, cacheHits = %d, blocked = %d, locks = %d", _credLookups,
                    _credCacheHits, __atomic_load_n(&_credBlocked, __ATOMIC_RELAXED), _credCacheLocks);
            }
            _credThreadLock->lock();
            // Every unlock() broadcasts on this condition, so wake-ups before the deadline are not the end.
            struct timespec deadline = qib_timespec_add_ms(qib_monotonic_now(), kSafetyPeriodMs);
            while (!_credExit && _credThreadLock->waitUntil(deadline)) {
            }
            if (_credExit) {
                _credThreadLock->unlock();
                break;
            }
            long long now = qib_monotonic_ms();
            for (RunningHelper* h = _running; h != NULL; h = h->next) {
                log(_debug_creds, TRACE, 0, 0, "Creds: credSafetyTimer. slot = %d, pid = %d, t = %d", h->slot,
                    (int)h->pid, h->started ? (int)((now - h->started) / 1000) : 0);
                if (h->started != 0 && now - h->started > __atomic_load_n(&_credHungMs, __ATOMIC_RELAXED)) {
                    log(_debug_creds, ERROR, 0, 0,
                        "Creds: credSafetyTimer will kill sub-process %d. it's seems to have hung",
                        (int)h->pid);
                    if (h->pidfd >= 0)
                        syscall(SYS_pidfd_send_signal, h->pidfd, SIGKILL, NULL, 0);
                    else if (h->byPid)
                        kill(h->pid, SIGKILL);
                    h->started = 0;
                }
            }
            _credThreadLock->unlock();
        }
    }
};

// The helper runs with its request on 0, its reply on 1, /dev/null on 2, nothing else open, no
// signal blocked and none ignored: an ignored SIGCHLD (the module proxy and the file-transfer child
// have one) would survive the exec, and the children a PAM module starts would vanish unwaited. It is
// spawned, not forked: a fork copies the whole daemon and makes every one of its threads fault on
// each page it then writes, which in a burst of logins stalled every link.
pid_t spawnHelper(int reqRead, int repWrite, char* const* argv, int* spawnErr) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    *spawnErr = posix_spawn_file_actions_init(&fa);
    if (*spawnErr != 0) return -1;
    if ((*spawnErr = posix_spawnattr_init(&at)) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    pid_t pid = -1;
    // Both ends are above 2 (see the caller), so neither is overwritten before it is moved.
    int r = posix_spawn_file_actions_adddup2(&fa, reqRead, 0);
    if (r == 0) r = posix_spawn_file_actions_adddup2(&fa, repWrite, 1);
    if (r == 0) r = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (r == 0) r = posix_spawnattr_setsigmask(&at, &none);
    if (r == 0) r = posix_spawnattr_setsigdefault(&at, &all);
    if (r == 0) r = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (r == 0) r = posix_spawn(&pid, commandPath, &fa, &at, argv, environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    *spawnErr = r;
    return r == 0 ? pid : -1;
}

// Moves fd above the standard descriptors, where a spawn's moves onto 0, 1 and 2 cannot overwrite it,
// and where nothing this process writes to or reads from its standard streams reaches the helper.
bool aboveStdio(int& fd) {
    if (fd > 2) return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(fd);
    fd = moved;
    return true;
}

// A standard descriptor the process has closed is filled with /dev/null first: a pipe made while one
// is free lands there until it is moved up, and a log line another thread writes meanwhile would join
// the request.
void fillClosedStdio() {
    for (int i = 0; i < 3; i++) {
        if (fcntl(i, F_GETFD) != -1 || errno != EBADF) continue;
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;
        struct stat st;
        // Only the null device stands in; anything else at that name is given back at once.
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            close(fd);
            return;
        }
        // Another thread filled the slot first.
        if (fd > 2) close(fd);
    }
}

// Writes the whole request with SIGPIPE held back: a child that died must not take the daemon with it.
bool writeRequest(int fd, const std::string& req) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE);
    bool ok = credWriteFull(fd, req.data(), req.size());
    if (!ok && errno == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, NULL, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return ok;
}

void appendInt(std::string& s, int32_t v) { s.append((const char*)&v, sizeof v); }
void appendText(std::string& s, const char* t) {
    if (t == NULL) t = "";
    size_t n = strlen(t);
    if (n > (size_t)kCredMaxText) n = kCredMaxText;
    appendInt(s, (int32_t)n);
    s.append(t, n);
}

// Reads one reply item; on a short or malformed read logs the read-failure message once.
struct ReplyReader {
    int fd;
    bool failed;
    bool readInt(int32_t* v, const char* suffix) {
        if (failed) return false;
        if (!credReadFull(fd, v, sizeof *v)) return fail(suffix);
        return true;
    }
    bool readByte(uint8_t* v, const char* suffix) {
        if (failed) return false;
        if (!credReadFull(fd, v, 1)) return fail(suffix);
        return true;
    }
    bool readText(char** out, const char* lenSuffix, const char* bytesSuffix) {
        int32_t n;
        if (!readInt(&n, lenSuffix)) return false;
        if (n < 0 || n > kCredMaxText) return fail(lenSuffix);
        char* t = (char*)malloc((size_t)n + 1);
        if (!credReadFull(fd, t, (size_t)n)) {
            free(t);
            return fail(bytesSuffix);
        }
        t[n] = 0;
        *out = t;
        return true;
    }
    bool fail(const char* suffix) {
        failed = true;
        log(_debug_creds, ERROR, 0, 0, "Creds: unable to read error reply from child process%s", suffix);
        return false;
    }
};

// LOOKUP_NOT_RUN: no helper ran (no descriptor, process or program for it), so nothing was asked.
// LOOKUP_KILLED: the helper ran but was killed as hung before it answered.
// LOOKUP_UNCHECKED: the helper answered that the host's modules could not check the password (they did
// not start, or failed for want of memory, a service or their own data): neither accepted nor refused.
enum LookupOutcome { LOOKUP_FAILED, LOOKUP_ANSWERED, LOOKUP_NOT_RUN, LOOKUP_KILLED, LOOKUP_UNCHECKED };

// The helper's answers to a password check that are no refusal (see testcred).
enum { kVerifyNotChecked = 3, kVerifyNotStarted = 99 };

// The calling thread's last s_verify_login checked nothing (see s_verify_login_unchecked).
thread_local bool _verifyUnchecked = false;

_CredCacheEntry* readUserReply(ReplyReader& r, const char* name, int id, int op, LookupOutcome* outcome) {
    int32_t status;
    if (!r.readInt(&status, " (1)")) return NULL;
    if (status != 0) {
        *outcome = LOOKUP_ANSWERED;
        if (op == OP_VERIFY_LOGIN && (status == kVerifyNotChecked || status == kVerifyNotStarted))
            *outcome = LOOKUP_UNCHECKED;
        if (op == OP_VERIFY_LOGIN) return NULL;
        _CredCacheEntry* ce = newEntry(CREDS_USER);
        ce->_name = name ? strdup(name) : NULL;
        ce->_uid = id;
        ce->_noexist = status == 1;
        ce->_error = status != 1;
        addCache(ce, true);
        return ce;
    }
    _CredCacheEntry* ce = newEntry(CREDS_USER);
    int32_t count = 0;
    bool ok = r.readInt(&ce->_uid, " (2)") && r.readInt(&ce->_gid, " (3)") &&
              r.readText(&ce->_name, " (4)", " (5)") && r.readText(&ce->_home, " (4)", " (5)") &&
              r.readInt(&count, " (6)");
    if (ok && (count < 0 || count > kCredMaxGroups)) ok = r.fail(" (6)");
    if (ok && count > 0) {
        ce->_groups = (int32_t*)malloc(sizeof(int32_t) * (size_t)count);
        if (!credReadFull(r.fd, ce->_groups, sizeof(int32_t) * (size_t)count))
            ok = r.fail(" (7)");
        else
            ce->_groupCount = count;
    }
    if (!ok) {
        freeEntry(ce);
        return NULL;
    }
    *outcome = LOOKUP_ANSWERED;
    addCache(ce, true);
    return ce;
}

_CredCacheEntry* readGroupReply(ReplyReader& r, const char* name, int id, LookupOutcome* outcome) {
    int32_t status;
    if (!r.readInt(&status, " (104)")) return NULL;
    _CredCacheEntry* ce = newEntry(CREDS_GROUP);
    if (status == 0) {
        if (!r.readInt(&ce->_gid, "") || !r.readText(&ce->_groupName, "", "")) {
            freeEntry(ce);
            return NULL;
        }
    } else {
        ce->_groupName = name ? strdup(name) : NULL;
        ce->_gid = id;
        ce->_noexist = status == 1;
        ce->_error = status != 1;
    }
    *outcome = LOOKUP_ANSWERED;
    addCache(ce, true);
    return ce;
}

_CredCacheEntry* readHostReply(ReplyReader& r, const char* name, LookupOutcome* outcome) {
    int32_t status;
    if (!r.readInt(&status, " (19)")) return NULL;
    _CredCacheEntry* ce = newEntry(CREDS_HOST);
    if (status == 0) {
        if (!r.readInt(&ce->_uid, " (2)")) {
            freeEntry(ce);
            return NULL;
        }
    } else {
        ce->_noexist = status == 1;
        ce->_error = status != 1;
    }
    ce->_name = strdup(name ? name : "");
    *outcome = LOOKUP_ANSWERED;
    addCache(ce, true);
    return ce;
}

_CredCacheEntry* readAllGroups(ReplyReader& r, LookupOutcome* outcome) {
    for (;;) {
        uint8_t more;
        if (!r.readByte(&more, " (100)")) return NULL;
        if (more == 0) break;
        _CredCacheEntry* ce = newEntry(CREDS_GROUP);
        if (!r.readInt(&ce->_gid, " (101)") || !r.readText(&ce->_groupName, " (102)", " (103)")) {
            freeEntry(ce);
            return NULL;
        }
        log(0, "read gid = %d", ce->_gid);
        log(0, "read n = %d", (int)strlen(ce->_groupName));
        log(0, "read group = %s", ce->_groupName);
        addCache(ce, false);
    }
    {
        CriticalSection g(*_credsCacheLock);
        sweepExpired(time(NULL));
    }
    *outcome = LOOKUP_ANSWERED;
    return &_allGroupsMarker;
}

// Each group answered goes to the cache; the marker when all were read.
_CredCacheEntry* readGroupsById(ReplyReader& r, LookupOutcome* outcome) {
    int32_t count;
    if (!r.readInt(&count, " (105)")) return NULL;
    if (count < 0 || count > kCredMaxGroups) {
        r.fail(" (105)");
        return NULL;
    }
    for (int32_t i = 0; i < count; i++) {
        int32_t gid;
        LookupOutcome one = LOOKUP_FAILED;
        if (!r.readInt(&gid, " (106)")) return NULL;
        _CredCacheEntry* ce = readGroupReply(r, NULL, gid, &one);
        if (ce == NULL) return NULL;
        unlockCredsCache(ce);
    }
    *outcome = LOOKUP_ANSWERED;
    return &_allGroupsMarker;
}

_CredCacheEntry* readAllUsers(ReplyReader& r, LookupOutcome* outcome) {
    _CredCacheEntry* head = NULL;
    _CredCacheEntry** tail = &head;
    for (;;) {
        uint8_t more;
        if (!r.readByte(&more, "")) break;
        if (more == 0) {
            *outcome = LOOKUP_ANSWERED;
            return head;
        }
        _CredCacheEntry* ce = newEntry(CREDS_USER);
        if (!r.readInt(&ce->_uid, " (2)") || !r.readInt(&ce->_gid, " (3)") ||
            !r.readText(&ce->_name, " (4)", " (5)")) {
            freeEntry(ce);
            break;
        }
        *tail = ce;
        tail = &ce->_next;
    }
    freeCredList(head);
    return NULL;
}

// _credThreadLock held.
void startSafetyThread() {
    if (_credSafetyStarted || _credExit) return;
    // start returns once run has begun; run takes no lock before that.
    _credSafetyThread = new CredSafetyThread();
    _credSafetyThread->start();
    _credSafetyStarted = true;
}

// Called at once after the spawn: the helper waits for its request, so it is still there to be named.
void watchHelper(RunningHelper* h, pid_t pid, int slot) {
    h->pid = pid;
    h->slot = slot;
    h->pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    // Gone already: nothing to kill. Out of descriptors (a flood) or too old a system: by number.
    h->byPid = h->pidfd < 0 && errno != ESRCH;
    h->started = qib_monotonic_ms();
    _credThreadLock->lock();
    startSafetyThread();
    h->next = _running;
    _running = h;
    _credThreadLock->unlock();
}

void unwatchHelper(RunningHelper* h) {
    _credThreadLock->lock();
    for (RunningHelper** p = &_running; *p != NULL; p = &(*p)->next) {
        if (*p == h) {
            *p = h->next;
            break;
        }
    }
    _credThreadLock->unlock();
    if (h->pidfd >= 0) close(h->pidfd);
}

_CredCacheEntry* readReplyOf(int fd, const char* name, int id, int op, LookupOutcome* answer);

// The slot is not the helper's watch: every helper is watched (watchHelper). ids: the group ids of
// OP_GET_GROUPS_BY_ID.
_CredCacheEntry* runLookup(int slot, const char* name, const char* text2, const char* text3, int id,
                           int op, LookupOutcome* outcome, const std::vector<int32_t>* ids = NULL) {
    *outcome = LOOKUP_FAILED;
    {
        CriticalSection g(*_credsCacheLock);
        _credLookups++;
    }
    // Only the daemon names its helper: in another program a child could only fail to exec "".
    if (commandPath[0] == 0) {
        log(_debug_creds, ERROR, ENOENT, 0, "lookup: unable to execute -testcred command");
        return NULL;
    }
    // Built before the spawn.
    std::string bufsize = std::to_string(_creds_bufsize);
    std::vector<char*> argv;
    argv.push_back((char*)"qibrane");
    if (_nss_creds_fix) argv.push_back((char*)"-nss_workaround");
    if (_debug_creds == TRACE) argv.push_back((char*)"-debug_creds");
    argv.push_back((char*)"-bufsize");
    argv.push_back((char*)bufsize.c_str());
    argv.push_back((char*)"-testcred");
    argv.push_back(NULL);

    // The request may hold a password: room for all of it up front, so no copy is left behind by a
    // reallocation, and wiped before its memory is given back.
    std::string req;
    req.reserve(32 + strlen(name ? name : "") + strlen(text2 ? text2 : "") + strlen(text3 ? text3 : ""));
    struct Wipe {
        std::string& s;
        ~Wipe() {
            if (!s.empty()) explicit_bzero(&s[0], s.size());
        }
    } wipe{req};
    appendInt(req, op);
    if (op == OP_VERIFY_LOGIN || op == OP_GET_USER_BY_NAME || op == OP_GET_GROUP_BY_NAME ||
        op == OP_GET_HOST_BY_NAME)
        appendText(req, name);
    if (op == OP_VERIFY_LOGIN) {
        appendText(req, text2);
        appendText(req, text3);
    }
    if (op == OP_GET_USER_BY_ID || op == OP_GET_GROUP_BY_ID) appendInt(req, id);
    if (op == OP_GET_GROUPS_BY_ID) {
        appendInt(req, ids ? (int32_t)ids->size() : 0);
        if (ids)
            for (int32_t g : *ids) appendInt(req, g);
    }

    int reqPipe[2], repPipe[2];
    *outcome = LOOKUP_NOT_RUN;
    fillClosedStdio();
    if (pipe2(reqPipe, O_CLOEXEC) != 0) return NULL;
    if (pipe2(repPipe, O_CLOEXEC) != 0) {
        close(reqPipe[0]);
        close(reqPipe[1]);
        return NULL;
    }
    // All four ends: a process started with its standard streams closed gets its pipes there, and what
    // it writes to stdout or stderr (a log line with a peer's text) must not become part of a request.
    if (!aboveStdio(reqPipe[0]) || !aboveStdio(reqPipe[1]) || !aboveStdio(repPipe[0]) ||
        !aboveStdio(repPipe[1])) {
        for (int fd : {reqPipe[0], reqPipe[1], repPipe[0], repPipe[1]}) close(fd);
        return NULL;
    }
    lockPerfPid();
    int spawnErr = 0;
    pid_t pid = spawnHelper(reqPipe[0], repPipe[1], argv.data(), &spawnErr);
    if (pid < 0) {
        unlockPerfPid();
        for (int fd : {reqPipe[0], reqPipe[1], repPipe[0], repPipe[1]}) close(fd);
        log(_debug_creds, ERROR, spawnErr, 0, "lookup: unable to execute -testcred command");
        return NULL;
    }
    RunningHelper running;
    watchHelper(&running, pid, slot);
    addPerfPid(pid);
    unlockPerfPid();
    close(reqPipe[0]);
    close(repPipe[1]);

    _CredCacheEntry* result = NULL;
    *outcome = LOOKUP_FAILED;
    if (writeRequest(reqPipe[1], req)) {
        LookupOutcome answer = LOOKUP_FAILED;
        result = readReplyOf(repPipe[0], name, id, op, &answer);
        if (answer == LOOKUP_ANSWERED || answer == LOOKUP_UNCHECKED) *outcome = answer;
    }
    close(reqPipe[1]);
    close(repPipe[0]);
    unwatchHelper(&running);
    // The safety thread marks what it killed; its mark is read after the helper left its list.
    if (*outcome != LOOKUP_ANSWERED && running.started == 0) *outcome = LOOKUP_KILLED;
    return result;
}

// Cache, then at most three helper children. The entry holds one reference; negative answers are
// given back here and reported as NULL.
_CredCacheEntry* lookupEntry(const char* fn, const char* name, int id, int op) {
    int slot = lockOrWait(name, id, op);
    _CredCacheEntry* ce = findCredsCache(time(NULL), name, id, (char)op);
    for (int i = 0; ce == NULL && i < kAttempts; i++) ce = safeLookup(slot, name, NULL, NULL, id, op);
    unlock(slot);
    if (ce == NULL) {
        log(_debug_creds, TRACE, 0, 0, "Creds: %s, failed. ce = NULL", fn);
        errno = EIO;
        return NULL;
    }
    if (ce->_error || ce->_noexist) {
        log(_debug_creds, TRACE, 0, 0, "Creds: %s, failed. ce = %p, ce->_error = %d, ce->_noexist = %d", fn,
            (void*)ce, ce->_error, ce->_noexist);
        errno = ce->_noexist ? ENOENT : EIO;
        unlockCredsCache(ce);
        return NULL;
    }
    log(_debug_creds, TRACE, 0, 0, "Creds: %s, succeeds", fn);
    return ce;
}

// Copies text with its terminator, or fails with ERANGE.
bool copyOut(char* buf, size_t len, const char* text) {
    size_t n = strlen(text) + 1;
    if (buf == NULL || n > len) {
        errno = ERANGE;
        return false;
    }
    memcpy(buf, text, n);
    return true;
}

int fillPasswd(_CredCacheEntry* ce, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
    const char* home = ce->_home ? ce->_home : "";
    size_t n1 = strlen(ce->_name) + 1, n2 = strlen(home) + 1;
    if (buf == NULL || pw == NULL || n1 + n2 > len) {
        unlockCredsCache(ce);
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, ce->_name, n1);
    memcpy(buf + n1, home, n2);
    pw->pw_name = buf;
    pw->pw_dir = buf + n1;
    pw->pw_uid = (uid_t)ce->_uid;
    pw->pw_gid = (gid_t)ce->_gid;
    unlockCredsCache(ce);
    if (result) *result = pw;
    return 0;
}

// Name, then an aligned empty member list, both in buf.
bool fillGroup(const char* name, gid_t gid, struct group* gr, char* buf, size_t len) {
    if (gr == NULL || buf == NULL) {
        errno = ERANGE;
        return false;
    }
    size_t n = strlen(name) + 1;
    size_t off = (n + alignof(char*) - 1) & ~(alignof(char*) - 1);
    uintptr_t base = (uintptr_t)buf;
    size_t pad = (alignof(char*) - ((base + off) % alignof(char*))) % alignof(char*);
    if (off + pad + sizeof(char*) > len) {
        errno = ERANGE;
        return false;
    }
    memcpy(buf, name, n);
    char** members = (char**)(buf + off + pad);
    members[0] = NULL;
    gr->gr_name = buf;
    gr->gr_gid = gid;
    gr->gr_mem = members;
    return true;
}

int fillGroupEntry(_CredCacheEntry* ce, struct group* gr, char* buf, size_t len, struct group** result) {
    bool ok = fillGroup(ce->_groupName ? ce->_groupName : "", (gid_t)ce->_gid, gr, buf, len);
    unlockCredsCache(ce);
    if (!ok) return -1;
    if (result) *result = gr;
    return 0;
}

struct GroupIter {
    std::vector<_CredCacheEntry*> groups;
    size_t next;
};

struct UserIter {
    _CredCacheEntry* head;
};

}  // namespace

namespace {

_CredCacheEntry* readReplyOf(int fd, const char* name, int id, int op, LookupOutcome* answer) {
    LookupOutcome outcome = LOOKUP_FAILED;
    _CredCacheEntry* result = NULL;
    ReplyReader r = {fd, false};
    switch (op) {
        case OP_VERIFY_LOGIN:
        case OP_GET_USER_BY_ID:
        case OP_GET_USER_BY_NAME:
            result = readUserReply(r, name, id, op, &outcome);
            break;
        case OP_GET_GROUP_BY_ID:
        case OP_GET_GROUP_BY_NAME:
            result = readGroupReply(r, name, id, &outcome);
            break;
        case OP_GET_HOST_BY_NAME:
            result = readHostReply(r, name, &outcome);
            break;
        case OP_GET_ALL_GROUPS:
            result = readAllGroups(r, &outcome);
            break;
        case OP_GET_GROUPS_BY_ID:
            result = readGroupsById(r, &outcome);
            break;
        case OP_GET_ALL_USERS:
            result = readAllUsers(r, &outcome);
            break;
        default:
            r.fail(" (1)");
            break;
    }
    *answer = outcome;
    return result;
}

}  // namespace

_CredCacheEntry* readCredReply(int fd, const char* name, int id, int op, bool* answered) {
    LookupOutcome outcome = LOOKUP_FAILED;
    _CredCacheEntry* result = readReplyOf(fd, name, id, op, &outcome);
    *answered = outcome == LOOKUP_ANSWERED;
    return result;
}

// ---- protocol I/O shared with the child side

bool credReadFull(int fd, void* buf, size_t n) {
    char* p = (char*)buf;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool credWriteFull(int fd, const void* buf, size_t n) {
    const char* p = (const char*)buf;
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// ---- cache

_CredCacheEntry* findCredsCache(time_t now, const char* name, int id, char op) {
    std::string key;
    int type = typeOfOp(op);
    switch (op) {
        case OP_GET_USER_BY_ID:
        case OP_GET_GROUP_BY_ID:
            key = idKey(type, id);
            break;
        case OP_GET_USER_BY_NAME:
        case OP_GET_GROUP_BY_NAME:
        case OP_GET_HOST_BY_NAME:
            if (name == NULL) return NULL;
            key = nameKey(type, name);
            break;
        default:
            return NULL;
    }
    CriticalSection g(*_credsCacheLock);
    _CredCacheEntry* found = NULL;
    std::vector<_CredCacheEntry*> dead;
    auto range = _credsIndex->equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        _CredCacheEntry* ce = it->second;
        if (expired(ce, now)) {
            if (ce->_refs == 0) dead.push_back(ce);
            continue;
        }
        if (found == NULL || ce->_time > found->_time) found = ce;
    }
    for (_CredCacheEntry* ce : dead) {
        log(_debug_creds, TRACE, 0, 0, "Creds: purging cache row, t = %d", (int)ce->_time);
        removeEntry(ce);
    }
    if (found) {
        found->_refs++;
        _credCacheHits++;
        _credCacheLocks++;
        log(_debug_creds, TRACE, 0, 0, "Creds: cache hit");
    }
    return found;
}

void unlockCredsCache(_CredCacheEntry* ce) {
    if (ce == NULL) return;
    CriticalSection g(*_credsCacheLock);
    if (ce->_refs > 0) {
        ce->_refs--;
        _credCacheLocks--;
    } else {
        _qibrane_assert("ce->_refs > 0", __FILE__, __LINE__);
    }
}

// Both drop the groups a full refresh put in the cache, so the next enumeration must refresh again.
void timeoutCredsCache() {
    CriticalSection g(*_credsCacheLock);
    for (_CredCacheEntry* ce : *_credsCache) ce->_time -= 10000;
    _credLastSetgrent = 0;
}

void flushCredsCache() {
    log(_debug_creds, DEBUG, 0, 0, "Creds: cache flushed");
    CriticalSection g(*_credsCacheLock);
    _credLastSetgrent = 0;
    for (_CredCacheEntry* ce : *_credsCache) freeEntry(ce);
    _credsCache->clear();
    _credsIndex->clear();
}

void credCleanup() {
    _credThreadLock->lock();
    _credExit = true;
    bool started = _credSafetyStarted;
    _credThreadLock->broadcast();
    _credThreadLock->unlock();
    if (started) {
        _credSafetyThread->join();
        delete _credSafetyThread;
        _credThreadLock->lock();
        _credSafetyThread = NULL;
        _credSafetyStarted = false;
        _credThreadLock->unlock();
    }
    flushCredsCache();
}

// ---- lock table

int lockOrWait(const char* name, int id, int op) {
    log(_debug_creds, TRACE, 0, 0, "Creds: lockOrWait: name = %s, id = %d, operation = %d",
        name ? name : "NULL", id, op);
    char key[20];
    memset(key, 0, sizeof key);
    // The slot keeps the first 20 characters, not necessarily terminated.
    if (name) memcpy(key, name, strnlen(name, sizeof key));
    _credThreadLock->lock();
    startSafetyThread();
    for (;;) {
        bool busy = false;
        for (int i = 0; i < kSlots && !busy; i++) {
            const LockSlot& s = _locks[i];
            busy = s._op == op && s._id == id && memcmp(s._name, key, sizeof key) == 0;
        }
        if (!busy) break;
        __atomic_add_fetch(&_credBlocked, 1, __ATOMIC_RELAXED);
        log(_debug_creds, TRACE, 0, 0, "Creds: lockOrWait: Thread waiting");
        _credThreadLock->wait();
    }
    for (int i = 0; i < kSlots; i++) {
        LockSlot& s = _locks[i];
        if (s._op != 0) continue;
        s._op = op;
        s._id = id;
        memcpy(s._name, key, sizeof key);
        _credThreadLock->unlock();
        log(_debug_creds, TRACE, 0, 0, "Creds: lockOrWait: locking slot %d", i);
        return i;
    }
    _credThreadLock->unlock();
    log(_debug_creds, WARNING, 0, 0, "Creds: Warning: cred lock table too small");
    return -1;
}

void unlock(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    log(_debug_creds, TRACE, 0, 0, "Creds: unlock slot %d", slot);
    _credThreadLock->lock();
    _locks[slot]._op = 0;
    _credThreadLock->broadcast();
    _credThreadLock->unlock();
}

// ---- helper child, parent side

_CredCacheEntry* safeLookup(int slot, const char* name, const char* text2, const char* text3, int id,
                            int op) {
    LookupOutcome outcome;
    return runLookup(slot, name, text2, text3, id, op, &outcome);
}

void freeCredList(_CredCacheEntry* head) {
    while (head) {
        _CredCacheEntry* next = head->_next;
        freeEntry(head);
        head = next;
    }
}

// ---- public look-ups

int s_getusername(uid_t uid, char* buf, size_t len) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getusername, uid = %d", (int)uid);
    _CredCacheEntry* ce = lookupEntry("s_getusername", NULL, (int)uid, OP_GET_USER_BY_ID);
    if (ce == NULL) return -1;
    bool ok = copyOut(buf, len, ce->_name);
    unlockCredsCache(ce);
    return ok ? 0 : -1;
}

int s_getgroupname(gid_t gid, char* buf, size_t len) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getgroupname, gid = %d", (int)gid);
    _CredCacheEntry* ce = lookupEntry("s_getgroupname", NULL, (int)gid, OP_GET_GROUP_BY_ID);
    if (ce == NULL) return -1;
    bool ok = copyOut(buf, len, ce->_groupName);
    unlockCredsCache(ce);
    return ok ? 0 : -1;
}

int s_get_uid(const char* user) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_get_uid, user = %s", user ? user : "NULL");
    if (user == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_get_uid", user, -1, OP_GET_USER_BY_NAME);
    if (ce == NULL) return -1;
    int uid = ce->_uid;
    unlockCredsCache(ce);
    return uid;
}

int s_get_gid(const char* group) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_get_gid, group = %s", group ? group : "NULL");
    if (group == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_get_gid", group, -1, OP_GET_GROUP_BY_NAME);
    if (ce == NULL) return -1;
    int gid = ce->_gid;
    unlockCredsCache(ce);
    return gid;
}

int s_getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getpwuid_r, uid = %d", (int)uid);
    _CredCacheEntry* ce = lookupEntry("s_getpwuid_r", NULL, (int)uid, OP_GET_USER_BY_ID);
    if (ce == NULL) return -1;
    return fillPasswd(ce, pw, buf, len, result);
}

int s_getpwnam_r(const char* name, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getpwnam_r, name = %s", name ? name : "NULL");
    if (name == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_getpwnam_r", name, -1, OP_GET_USER_BY_NAME);
    if (ce == NULL) return -1;
    return fillPasswd(ce, pw, buf, len, result);
}

int s_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len, struct group** result) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getgrgid_r, gid = %d", (int)gid);
    _CredCacheEntry* ce = lookupEntry("s_getgrgid_r", NULL, (int)gid, OP_GET_GROUP_BY_ID);
    if (ce == NULL) return -1;
    return fillGroupEntry(ce, gr, buf, len, result);
}

int s_getgrnam_r(const char* name, struct group* gr, char* buf, size_t len, struct group** result) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getgrnam_r, name = %s", name ? name : "NULL");
    if (name == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_getgrnam_r", name, -1, OP_GET_GROUP_BY_NAME);
    if (ce == NULL) return -1;
    return fillGroupEntry(ce, gr, buf, len, result);
}

int s_getgroups(uid_t uid, gid_t* groups, int* count) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getgroups, uid = %d", (int)uid);
    if (groups == NULL || count == NULL) {
        log(_debug_creds, TRACE, 0, 0, "Creds: s_getgroups, failed. Invalid buffer");
        errno = EINVAL;
        return -1;
    }
    _CredCacheEntry* ce = lookupEntry("s_getgroups", NULL, (int)uid, OP_GET_USER_BY_ID);
    if (ce == NULL) return -1;
    int n = ce->_groupCount < *count ? ce->_groupCount : *count;
    if (n < 0) n = 0;
    for (int i = 0; i < n; i++) groups[i] = (gid_t)ce->_groups[i];
    *count = n;
    unlockCredsCache(ce);
    return 0;
}

int s_getgrouplist(const char* user, char*** names) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_getgrouplist, user = %s", user ? user : "NULL");
    if (user == NULL || names == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_getgrouplist", user, -1, OP_GET_USER_BY_NAME);
    if (ce == NULL) return -1;
    char** list = (char**)calloc((size_t)ce->_groupCount + 1, sizeof(char*));
    // The groups the cache does not know are asked in one helper run (at most three attempts), not
    // one run each: a user in a hundred groups would hold its caller for a hundred runs.
    std::vector<_CredCacheEntry*> found((size_t)ce->_groupCount, NULL);
    std::vector<int32_t> missing;
    for (int i = 0; i < ce->_groupCount; i++) {
        found[(size_t)i] = findCredsCache(time(NULL), NULL, ce->_groups[i], OP_GET_GROUP_BY_ID);
        if (found[(size_t)i] == NULL) missing.push_back(ce->_groups[i]);
    }
    bool asked = missing.empty();
    for (int a = 0; !asked && a < kAttempts; a++) {
        LookupOutcome outcome;
        asked = runLookup(-1, NULL, NULL, NULL, -1, OP_GET_GROUPS_BY_ID, &outcome, &missing) != NULL;
    }
    for (int i = 0; i < ce->_groupCount; i++) {
        int gid = ce->_groups[i];
        _CredCacheEntry* ge = found[(size_t)i];
        if (ge == NULL && asked) ge = findCredsCache(time(NULL), NULL, gid, OP_GET_GROUP_BY_ID);
        if (ge != NULL && !ge->_error && !ge->_noexist && ge->_groupName != NULL) {
            list[i] = strdup(ge->_groupName);
        } else {
            if (ge == NULL)
                log(_debug_creds, TRACE, 0, 0,
                    "Creds: s_getgrouplist, group not found, will return by id. ce = NULL");
            else
                log(_debug_creds, TRACE, 0, 0,
                    "Creds: s_getgrouplist, group not found, will return by id. ce = %p, ce->_error = %d, "
                    "ce->_noexist = %d",
                    (void*)ge, ge->_error, ge->_noexist);
            char num[16];
            snprintf(num, sizeof num, "%d", gid);
            list[i] = strdup(num);
        }
        unlockCredsCache(ge);
    }
    unlockCredsCache(ce);
    *names = list;
    return 0;
}

void s_free_grouplist(char** names) {
    if (names == NULL) return;
    for (char** p = names; *p; p++) free(*p);
    free(names);
}

int s_gethostbyname(const char* host, int* addr) {
    log(_debug_creds, TRACE, 0, 0, "Creds: s_gethostbyname, host = %s", host ? host : "NULL");
    if (host == NULL || addr == NULL) return -1;
    _CredCacheEntry* ce = lookupEntry("s_gethostbyname", host, -1, OP_GET_HOST_BY_NAME);
    if (ce == NULL) return -1;
    *addr = ce->_uid;
    unlockCredsCache(ce);
    return 0;
}

char** s_verify_login(const char* service, const char* user, const char* domain, const char* password) {
    (void)domain;
    if (service == NULL || service[0] == 0) service = "chkpasswd";
    log(_debug_creds, INFO, 0, 0, "Creds: s_verify_login, user = %s, service = %s", user ? user : "NULL",
        service);
    if (user == NULL) return NULL;
    _verifyUnchecked = false;
    // Checks of one name are not made one at a time here: the caller's guessing limit decides which
    // wait for each other (those of addresses that failed the name), so that a check from an address
    // that never failed it is held behind none of theirs. The slot only names the helper in traces.
    int slot = -1;
    _CredCacheEntry* ce = NULL;
    bool answered = false;
    // A refused password is an answer: asking again would be a second PAM attempt. So may be a helper
    // killed as hung, which may have reached PAM, and whose wait outlasted its caller's already.
    for (int i = 0; i < kAttempts && ce == NULL; i++) {
        LookupOutcome outcome;
        ce = runLookup(slot, user, password ? password : "", service, -1, OP_VERIFY_LOGIN, &outcome);
        if (outcome == LOOKUP_ANSWERED) {
            answered = true;
            break;
        }
        // PAM ran and could not check: running it again could be a second attempt.
        if (outcome == LOOKUP_KILLED || outcome == LOOKUP_UNCHECKED) break;
    }
    if (ce == NULL || ce->_error || ce->_noexist) {
        unlockCredsCache(ce);
        // No helper answered (none ran, or none finished): the password was neither accepted nor
        // refused.
        _verifyUnchecked = !answered;
        log(_debug_creds, INFO, 0, 0, "Creds: s_verify_login, fails%s",
            answered ? "" : ": no check could be made");
        return NULL;
    }
    unlockCredsCache(ce);
    char** names = NULL;
    if (s_getgrouplist(user, &names) != 0) {
        // The password was accepted: what failed is the look-up after it.
        _verifyUnchecked = true;
        return NULL;
    }
    if (_debug_creds <= TRACE) {
        log(_debug_creds, TRACE, 0, 0, "Creds: s_verify_login, succeeds. Groups: ");
        for (char** p = names; *p; p++) log(_debug_creds, TRACE, 0, 0, "    %s", *p);
    }
    if (_auth_group_lock != NULL) {
        char required[2048];
        snprintf(required, sizeof required, "%s", _auth_group_lock);
        log(_debug_creds, DEBUG, 0, 0, "Creds: s_verify_login, auth_group_lock in place");
        bool found = false;
        char* save = NULL;
        for (char* g = strtok_r(required, ", ", &save); g && !found; g = strtok_r(NULL, ", ", &save)) {
            log(_debug_creds, DEBUG, 0, 0, "Creds: s_verify_login, testing for membership in group '%s'", g);
            for (char** p = names; *p && !found; p++) found = strcmp(*p, g) == 0;
            if (found) log(_debug_creds, DEBUG, 0, 0, "Creds: s_verify_login, group found");
        }
        if (!found) {
            log(_debug_creds, INFO, 0, 0,
                "Creds: s_verify_login, user is not a member of the required group(s) (see auth_group_lock "
                "in "
                "qibrane.properties)");
            s_free_grouplist(names);
            return NULL;
        }
    }
    return names;
}

bool s_verify_login_unchecked(void) { return _verifyUnchecked; }

void s_verify_login_forget(void) { _verifyUnchecked = false; }

bool s_verify_admin_user(const char* service, const char* user, const char* password) {
    log(_debug_creds, INFO, 0, 0, "Creds: s_verify_admin_user, user = %s, service = %s", user ? user : "NULL",
        service ? service : "NULL");
    char** names = s_verify_login(service, user, NULL, password);
    bool admin = false;
    if (names != NULL) {
        log(_debug_creds, INFO, 0, 0, "Creds: s_verify_admin_user, login ok");
        s_free_grouplist(names);
        if (strcmp(user, "root") == 0) {
            admin = true;
        } else if (geteuid() != 0) {
            struct passwd pw;
            char buf[4096];
            if (s_getpwuid_r(geteuid(), &pw, buf, sizeof buf, NULL) != 0) {
                log(_debug_creds, ERROR, errno, 0, "Creds: s_getpwuid_r failed while validating user");
                return false;
            }
            admin = strcmp(pw.pw_name, user) == 0;
        } else {
            log(_debug_creds, TRACE, 0, 0,
                "Creds: s_verify_admin_user, fails.  User authenticated but is not root");
        }
    }
    if (!admin) log(_debug_creds, INFO, 0, 0, "Sorry, %s is not admin user", user ? user : "NULL");
    return admin;
}

// ---- enumerations

int s_setgrent(void** it) {
    if (it == NULL) return -1;
    time_t now = time(NULL);
    bool refresh;
    {
        CriticalSection g(*_credsCacheLock);
        refresh = now - _credLastSetgrent > kSetgrentSpacing;
    }
    if (refresh) {
        int slot = lockOrWait(NULL, -2, OP_GET_ALL_GROUPS);
        _CredCacheEntry* done = NULL;
        for (int i = 0; done == NULL && i < kAttempts; i++)
            done = safeLookup(slot, NULL, NULL, NULL, -2, OP_GET_ALL_GROUPS);
        unlock(slot);
        // A failed refresh is tried again by the next enumeration rather than 200 s later.
        CriticalSection g(*_credsCacheLock);
        if (done != NULL) _credLastSetgrent = now;
    }
    GroupIter* gi = new GroupIter();
    gi->next = 0;
    {
        CriticalSection g(*_credsCacheLock);
        for (_CredCacheEntry* ce : *_credsCache) {
            if (ce->_type != CREDS_GROUP || expired(ce, now) || ce->_noexist || ce->_error || !ce->_groupName)
                continue;
            ce->_refs++;
            _credCacheLocks++;
            gi->groups.push_back(ce);
        }
    }
    *it = gi;
    return 0;
}

int s_getgrent_r(void* it, struct group* gr, char* buf, size_t len) {
    GroupIter* gi = (GroupIter*)it;
    if (gi == NULL || gi->next >= gi->groups.size()) return 0;
    _CredCacheEntry* ce = gi->groups[gi->next];
    if (!fillGroup(ce->_groupName, (gid_t)ce->_gid, gr, buf, len)) return -1;
    gi->next++;
    unlockCredsCache(ce);
    return 1;
}

int s_endgrent(void* it) {
    GroupIter* gi = (GroupIter*)it;
    if (gi == NULL) return 0;
    for (size_t i = gi->next; i < gi->groups.size(); i++) unlockCredsCache(gi->groups[i]);
    delete gi;
    return 0;
}

int s_setpwent(void** it) {
    if (it == NULL) return -1;
    int slot = lockOrWait(NULL, -2, OP_GET_ALL_USERS);
    _CredCacheEntry* list = NULL;
    for (int i = 0; list == NULL && i < kAttempts; i++)
        list = safeLookup(slot, NULL, NULL, NULL, -2, OP_GET_ALL_USERS);
    unlock(slot);
    UserIter* ui = new UserIter();
    ui->head = list;
    *it = ui;
    return 0;
}

int s_getpwent_r(void* it, struct passwd* pw, char* buf, size_t len) {
    UserIter* ui = (UserIter*)it;
    if (ui == NULL || ui->head == NULL) return 0;
    _CredCacheEntry* ce = ui->head;
    if (pw == NULL || !copyOut(buf, len, ce->_name)) return -1;
    pw->pw_name = buf;
    pw->pw_uid = (uid_t)ce->_uid;
    pw->pw_gid = (gid_t)ce->_gid;
    ui->head = ce->_next;
    freeEntry(ce);
    return 1;
}

int s_endpwent(void* it) {
    UserIter* ui = (UserIter*)it;
    if (ui == NULL) return 0;
    freeCredList(ui->head);
    delete ui;
    return 0;
}
