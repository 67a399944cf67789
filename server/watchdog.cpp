// The watchdog parent of daemon mode: detaches, claims the pid file, runs the working child again
// and again, serves restart and upgrade requests, and watches the liveness page for hung threads.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/qibrane_os.h"
#include "server/hostops.h"
#include "server/qibrane.h"

// Set by termHandler; the loop then waits for the child and ends.
volatile sig_atomic_t _parentTerminated = 0;

namespace {

// The watchdog's own arguments, handed to every working child (the -conf value absolute).
std::vector<std::string> _wdArgs;

// A working child writes on a pipe of the watchdog until its start is over (its errors before its
// log is open go to stderr alone), then says so with one zero byte and takes back the watchdog's
// stderr, which it has on kStderrFd. The watchdog passes on what it reads to its own stderr and
// keeps the last of it, for a child that ends before its start is over.
const int kStderrFd = 3;
// The child's own code writes this first: an end before it (the loader's, say) refused nothing.
const char kRanMark = '\x01';
// After the start's end, the child's ports are bound: until then a detached daemon's starter waits,
// since a port another user holds keeps the daemon from serving though its start is over.
const char kListeningMark = '\x02';
// In the child: the start pipe, kept until that mark is written.
int _listeningFd = -1;
const size_t kStartWordsMax = 2048;
// At most this much is copied per look at the pipe, so that a child writing without pause does not
// keep the watchdog from its stop flag and its request files.
const size_t kStartWordsPerDrain = 65536;
int _startPipe = -1;
std::string _startWords;
bool _childRan = false;
bool _childStarted = false;
// A start still not over after this long is said once, with what the child wrote so far.
const int kLongStartMs = 120000;
bool _longStartSaid = false;
// Starts that failed for a reason that may pass since a child last got through its start; each
// doubles the pause before the next, up to kLongestPauseMs.
int _passingFailures = 0;
const int kPauseMs = 10000;
const int kLongestPauseMs = 300000;
// Whether the watchdog itself told the current child to end (a restart request, its own stop).
bool _stopSent = false;
// Whether a start that failed for a passing reason was said since a child last got through its start.
bool _passingSaid = false;
// In the working child: the watchdog's stderr, -1 when the child's start is not watched.
int _watchdogStderr = -1;
// Start time of the working child and whether the next start is the first.
time_t _childStart = 0;
bool _firstStart = true;

// The process that started a detached daemon waits for the end of the first child's start on a pipe
// (its read end), so that its exit code and its stderr say how that start went: the watchdog keeps
// the starter's stderr until then, and writes one of these with the child's code (-1 once told).
int _starterFd = -1;
const char kStartOver = 'U';
const char kStartEnded = 'E';
const char kStartPassing = 'P';
const char kStartLong = 'L';

// Tells the starter how the first start went and lets it go; stderr is /dev/null from then on.
void tellStarter(char how, int code) {
    if (_starterFd < 0) return;
    char b[2] = {how, (char)(unsigned char)code};
    fflush(stderr);
    if (write(_starterFd, b, sizeof b) < 0) {
    }
    close(_starterFd);
    _starterFd = -1;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

// The pid file is taken by the daemon that holds an exclusive flock on the file its name refers to,
// for as long as the watchdog lives: a pid alone cannot tell, since a container restart or a reboot
// hands the same pids out again. The folder of the pid file and the request files (the install
// folder, or with a lock user his run/ in it) and that locked file, -1 until claimed.
const char* const kPidFile = "pidfile";
int _runFd = -1;
int _pidFd = -1;

enum ClaimResult { CLAIM_TAKEN, CLAIM_HELD, CLAIM_FAILED };

std::string installPath(const char* leaf) {
    return std::string(Qibrane::instance()->installDir()) + "/" + leaf;
}

std::string runPath(const char* leaf) { return Qibrane::instance()->runPath(leaf); }

long long monoMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Whether pid has ended, without reaping it; true also when there is no such child.
bool childEnded(pid_t pid) {
    if (pid <= 0) return true;
    siginfo_t si;
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return si.si_pid == pid;
}

// Reads what the working child wrote at its start, without waiting, at most most bytes.
void readStartWords(size_t most = kStartWordsPerDrain) {
    char buf[512];
    for (size_t copied = 0; _startPipe >= 0 && copied < most; copied += sizeof buf) {
        ssize_t n = read(_startPipe, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            close(_startPipe);
            _startPipe = -1;
            return;
        }
        // After the start's end only the mark of the bound ports comes.
        if (_childStarted) {
            if (memchr(buf, kListeningMark, (size_t)n)) {
                close(_startPipe);
                _startPipe = -1;
                tellStarter(kStartOver, 0);
            }
            continue;
        }
        size_t text = strnlen(buf, (size_t)n);
        size_t kept = 0;
        for (size_t i = 0; i < text; i++) {
            if (buf[i] == kRanMark)
                _childRan = true;
            else
                buf[kept++] = buf[i];
        }
        if (kept > 0 && write(2, buf, kept) < 0) {
        }
        _startWords.append(buf, kept);
        if (_startWords.size() > kStartWordsMax) _startWords.erase(0, _startWords.size() - kStartWordsMax);
        if (text < (size_t)n) {
            _childStarted = true;
            _passingSaid = false;
            _passingFailures = 0;
            if (memchr(buf + text, kListeningMark, (size_t)n - text)) {
                close(_startPipe);
                _startPipe = -1;
                tellStarter(kStartOver, 0);
            }
        }
    }
}

// The child's start words on one line: its lines that say something, joined.
std::string startWordsLine() {
    std::string out;
    size_t at = 0;
    while (at < _startWords.size()) {
        size_t end = _startWords.find('\n', at);
        if (end == std::string::npos) end = _startWords.size();
        std::string line = _startWords.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!out.empty()) out += " / ";
        // The child runs as the lock user: what it wrote is text of one log line, nothing more.
        for (char& c : line)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
        out += line;
    }
    return out.empty() ? "it said nothing" : out;
}

void removePidFile();

// A working child that ended with an error before its start was over, once its own code ran,
// refused its arguments, its configuration, its install tree, its identity or its keys: a new one
// would end the same way, so the watchdog says why once and ends with the child's code (the pid file
// removed) rather than start it again and again.
void endUnlessStarted(int status) {
    // All the ended child wrote is in the pipe by now, the mark of its start's end too; what others
    // holding the pipe add after it is not waited for.
    int held = 0;
    if (_startPipe >= 0 && ioctl(_startPipe, FIONREAD, &held) != 0) held = 0;
    readStartWords(held > 0 ? (size_t)held : 1);
    bool exited = WIFEXITED(status);
    int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
    if (_childStarted) {
        // Started, but ended before its ports were bound (one another user holds, say): the
        // watchdog starts it again after the pause, and the starter says so.
        if (_stopSent || _parentTerminated)
            tellStarter(kStartEnded, code);
        else
            tellStarter(kStartPassing, code);
        return;
    }
    // An end the watchdog asked for says nothing of the start.
    if (_stopSent || _parentTerminated) return;
    if (exited && code == 0) return;
    // A reason that passes: the program or its libraries could not be run for a moment (a package
    // being replaced: the watchdog's exec failed, or the loader ended the child before its code ran),
    // descriptors or processes ran out, a lookup did not answer, the child crashed. Started again
    // after a pause that grows while such starts go on, said once.
    if (!exited || !_childRan || code == Qibrane::kExitPassing) {
        if (!_passingSaid)
            log(0,
                "Watchdog: the working child could not start, %s %d, for a reason that may pass: %s; "
                "it is started again after a pause that doubles with each such start, up to %d s",
                exited ? "code" : "signal", code, startWordsLine().c_str(), kLongestPauseMs / 1000);
        _passingSaid = true;
        _passingFailures++;
        tellStarter(kStartPassing, code);
        return;
    }
    log(0, "Watchdog: the working child ended at its start with code %d: %s", code, startWordsLine().c_str());
    log(0, "Watchdog: it is not started again; Qibrane stops until the fault is mended and it is started");
    removePidFile();
    fflush(NULL);
    tellStarter(kStartEnded, code);
    exit(code);
}

// Start time of the working child, monotonic.
long long _childStartMs = 0;

// Says once a start that has gone on too long (a configuration read from a mount that hangs, say):
// nothing listens meanwhile, and the page has no threads to find hung.
void sayLongStart(pid_t c) {
    if (c <= 0 || _childStarted || _longStartSaid || monoMs() - _childStartMs < qibScaledMs(kLongStartMs))
        return;
    _longStartSaid = true;
    log(0, "Watchdog: the working child's start has gone on for more than %d s and is not over: %s",
        kLongStartMs / 1000, startWordsLine().c_str());
    tellStarter(kStartLong, 0);
}

// A stop waits this long for the working child after SIGTERM, then kills it: a child that does not
// end on SIGTERM (held in its start, say) must not keep the watchdog from its own end.
const int kStopWaitMs = 60000;
long long _stopAtMs = 0;
bool _stopKilled = false;

void killOverdueChild(pid_t c) {
    if (!_parentTerminated || c <= 0 || _stopKilled) return;
    if (_stopAtMs == 0) {
        _stopAtMs = monoMs();
        return;
    }
    if (monoMs() - _stopAtMs < qibScaledMs(kStopWaitMs)) return;
    _stopKilled = true;
    log(0, "Watchdog: the working child did not end within %d s of its stop; it is killed",
        kStopWaitMs / 1000);
    kill(c, SIGKILL);
}

// Sleeps ms, scaled by the test time factor; ends early when the working child ends or the
// watchdog is told to stop.
void watchSleep(int ms) {
    long long end = monoMs() + qibScaledMs(ms);
    for (;;) {
        readStartWords();
        pid_t c = Qibrane::instance()->_childPid;
        sayLongStart(c);
        killOverdueChild(c);
        if (c > 0 && childEnded(c)) return;
        if (_parentTerminated && c <= 0) return;
        long long left = end - monoMs();
        if (left <= 0) return;
        usleep((useconds_t)(left < 100 ? left : 100) * 1000);
    }
}

// A plain sleep scaled by the test time factor.
void scaledSleep(int ms) {
    long long end = monoMs() + qibScaledMs(ms);
    for (long long left; (left = end - monoMs()) > 0;) usleep((useconds_t)(left < 200 ? left : 200) * 1000);
}

// Seconds scaled by the test time factor.
double scaledSeconds(int s) { return s * _qibTimeFactor; }

int64_t pageWord64(int offset) { return *(volatile int64_t*)(_perfData + offset); }

// Writes the snapshot of the page to path: false when it cannot be written.
bool writeSnapshot(const std::string& path) {
    if (_perfData == NULL) return false;
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    FILE* f = fopen(tmp.c_str(), "wx");
    if (!f) return false;
    fprintf(f, "t: %u\n", (unsigned)time(NULL));
    fprintf(f, "sched-t: %u\n", (unsigned)(uint32_t)pageWord64(PERF_SCHED_STAMP));
    fprintf(f, "child-pid: %u\n", (unsigned)*(volatile uint32_t*)(_perfData + PERF_CHILD_PID));
    for (int k = 0; k < PERF_MAX_THREADS; k++) {
        char name[21];
        memcpy(name, _perfData + PERF_THREAD_NAMES + 20 * k, 20);
        name[20] = 0;
        if (!name[0]) continue;
        fprintf(f, "thread: %s, %d, %llu\n", name, (int)(uint32_t)pageWord64(PERF_THREAD_STAMPS + 8 * k),
                (unsigned long long)pageWord64(PERF_THREAD_COUNTERS + 8 * k));
    }
    for (int j = 0; j < PERF_MAX_COUNTERS; j++) {
        const char* rec = _perfData + PERF_NAMED_COUNTERS + 24 * j;
        char name[21];
        memcpy(name, rec, 20);
        name[20] = 0;
        if (!name[0]) continue;
        fprintf(f, "%s: %d\n", name, *(volatile int32_t*)(rec + 20));
    }
    bool ok = fclose(f) == 0;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// The thread check: every slot in use whose stamp is set and older than the limit is hung.
bool checkThreads() {
    if (_perfData == NULL) return false;
    bool hung = false;
    time_t now = time(NULL);
    for (int k = 0; k < PERF_MAX_THREADS; k++) {
        char name[21];
        memcpy(name, _perfData + PERF_THREAD_NAMES + 20 * k, 20);
        name[20] = 0;
        if (!name[0]) continue;
        int64_t stamp = pageWord64(PERF_THREAD_STAMPS + 8 * k);
        if (stamp != 0 && (double)(now - stamp) > scaledSeconds(90)) {
            log(0, "WATCHDOG: Thread '%s' seems to be hung", name);
            hung = true;
        }
    }
    return hung;
}

void logDeadlock() {
    // The snapshot is kept before the line says so: whoever reads the line finds it in place.
    rename(runPath("stats").c_str(), runPath("stats.deadlock").c_str());
    log(0, "** ");
    log(0, "** Watchdog: restarting server: deadlock detected");
    log(0, "** ");
}

// Sends sig to the child and waits for its end at most tries times; true once it is reaped.
bool reapWithin(pid_t pid, int tries, int sig, int sleepMs) {
    for (int i = 0; i < tries; i++) {
        if (sig) kill(pid, sig);
        scaledSleep(sleepMs);
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
    }
    return false;
}

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in dirfd still refers to the file open at fd.
bool nameRefersTo(int dirfd, const char* name, int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dirfd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(a, b);
}

// Removes name only while it is the file open at fd: the directory may be the lock user's.
void unlinkOwn(int dirfd, const char* name, int fd) {
    if (nameRefersTo(dirfd, name, fd)) unlinkat(dirfd, name, 0);
}

// A new file beside the pid file holding "<pid>\n", locked before any other process can know its
// name and synced: its descriptor, with the name it got in name, or -1 with errno.
int newLockedPidFile(int dirfd, pid_t pid, char* name, size_t len) {
    static unsigned counter = 0;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)pid);
    for (int i = 0; i < 8; i++) {
        snprintf(name, len, ".%s.tmp-%ld-%d-%u", kPidFile, (long)time(NULL), (int)getpid(), ++counter);
        // Readable by its owner only: anyone who could open it could hold its lock after a crash. The
        // owner is the user the daemon runs as, so that a later start as that user can try the lock.
        int fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        Qibrane* q = Qibrane::instance();
        bool owned =
            !q->lockUser() || geteuid() != 0 || fchown(fd, (uid_t)q->_lockUid, (gid_t)q->_lockGid) == 0;
        if (owned && flock(fd, LOCK_EX | LOCK_NB) == 0 && write(fd, text, n) == n && fsync(fd) == 0)
            return fd;
        int e = errno;
        unlinkOwn(dirfd, name, fd);
        close(fd);
        errno = e;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

// Makes the locked file the pid file: only while the name is free when replace is false, so that of
// two starts that both found it free one fails with EEXIST. 0, or -1 with errno.
int publishPidFile(int dirfd, pid_t pid, bool replace, int* fdOut) {
    char name[128];
    int fd = newLockedPidFile(dirfd, pid, name, sizeof name);
    if (fd < 0) return -1;
    int rc = replace ? renameat(dirfd, name, dirfd, kPidFile)
                     : renameat2(dirfd, name, dirfd, kPidFile, RENAME_NOREPLACE);
    if (rc != 0) {
        int e = errno;
        unlinkOwn(dirfd, name, fd);
        close(fd);
        errno = e;
        return -1;
    }
    if (syncDir(dirfd) != 0) log(errno, "Warning: Unable to sync the directory of the pid file");
    *fdOut = fd;
    return 0;
}

// Claims the pid file for pid before the daemon detaches. A file whose lock is free was left by a
// daemon that is gone, whatever pid it names (this very process's, after a restart in a new pid
// namespace); anything at the name that is not a plain file of one link is not a pid file at all.
// CLAIM_TAKEN with _pidFd locked on the file the name refers to, CLAIM_HELD when a running daemon
// holds it, CLAIM_FAILED with errno.
ClaimResult claimPidFile(pid_t pid) {
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = openat(_runFd, kPidFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                int e = errno;
                close(fd);
                if (e == EWOULDBLOCK) return CLAIM_HELD;
                errno = e;
                return CLAIM_FAILED;
            }
            // The lock is worth something only on the file that still has the name.
            if (!nameRefersTo(_runFd, kPidFile, fd)) {
                close(fd);
                continue;
            }
            char text[32];
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            text[n > 0 ? n : 0] = 0;
            int old = 0;
            if (sscanf(text, "%d", &old) != 1) old = 0;
            log(0, "Replacing the pid file of process %d, which no running qibrane holds", old);
            int rc = unlinkat(_runFd, kPidFile, 0);
            int e = errno;
            close(fd);
            errno = e;
            if (rc != 0 && e != ENOENT) return CLAIM_FAILED;
        } else if (fd >= 0 || errno == ELOOP || errno == ENXIO) {
            char kindBuf[64];
            const char* kind = fstatat(_runFd, kPidFile, &st, AT_SYMLINK_NOFOLLOW) == 0
                                   ? entryKind(&st, kindBuf, sizeof kindBuf)
                                   : "not a plain file";
            if (fd >= 0) close(fd);
            log(0, "Warning: %s was %s, not a pid file of its own; removed", kPidFile, kind);
            if (unlinkat(_runFd, kPidFile, 0) != 0 && errno != ENOENT) return CLAIM_FAILED;
        } else if (errno != ENOENT) {
            return CLAIM_FAILED;
        }
        if (publishPidFile(_runFd, pid, false, &_pidFd) == 0) return CLAIM_TAKEN;
        if (errno != EEXIST) return CLAIM_FAILED;
    }
    errno = EAGAIN;
    return CLAIM_FAILED;
}

// Gives the claimed pid file the id of this process, which detached after the claim; the lock is
// held throughout, by the old file until the new one has the name.
void republishPidFile() {
    int fd = -1;
    if (_pidFd < 0) return;
    if (publishPidFile(_runFd, getpid(), true, &fd) != 0) {
        log(errno, "Unable to write %s", runPath(kPidFile).c_str());
        return;
    }
    close(_pidFd);
    _pidFd = fd;
}

// Removes the pid file this daemon holds, at its end.
void removePidFile() {
    if (_pidFd >= 0) unlinkOwn(_runFd, kPidFile, _pidFd);
}

// A request entry of the pid file's folder, which may be the lock user's. What stands at its name and was
// said not to be a request, so that it is said once.
struct Request {
    const char* leaf;
    dev_t saidDev;
    ino_t saidIno;
    bool said;
};
Request _restartRequest = {".restart", 0, 0, false};
Request _upgradeRequest = {".upgrade", 0, 0, false};
// The upgrade request taken and not yet served, -1 when none.
int _upgradeFd = -1;

// Says once, per thing at the name, why it is no request.
void sayNoRequest(Request* r, const struct stat* st, const char* why) {
    if (st && r->said && r->saidDev == st->st_dev && r->saidIno == st->st_ino) return;
    if (!st && r->said) return;
    r->said = true;
    r->saidDev = st ? st->st_dev : 0;
    r->saidIno = st ? st->st_ino : 0;
    std::string path = fdwalk::printableText(runPath(r->leaf).c_str());
    log(0, "Warning: %s is %s; it is no request and is not served", path.c_str(),
        fdwalk::printableText(why).c_str());
}

// Takes the request r: the descriptor of the regular file that stood at its name and whose removal
// succeeded, -1 when there is none. Anything else at the name (a folder, a FIFO, a link), or a file
// that cannot be removed, would be served on every look: it is said once and left alone. Opened
// nonblocking and without following a link, so that nothing put there can hold the watchdog.
int takeRequest(Request* r) {
    int fd = openat(_runFd, r->leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    char buf[256];
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            r->said = false;
            return -1;
        }
        bool seen = fstatat(_runFd, r->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!seen && errno == ENOENT) {
            r->said = false;
            return -1;
        }
        const char* why =
            e == ELOOP && seen ? entryKind(&st, buf, sizeof buf) : s_strerror(e, buf, sizeof buf);
        sayNoRequest(r, seen ? &st : nullptr, e == ELOOP ? why : (std::string("unreadable: ") + why).c_str());
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        sayNoRequest(r, nullptr, "a file whose status cannot be read");
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        sayNoRequest(r, &st, entryKind(&st, buf, sizeof buf));
        close(fd);
        return -1;
    }
    // Another entry took the name meanwhile: the next look sees it.
    if (!nameRefersTo(_runFd, r->leaf, fd)) {
        close(fd);
        return -1;
    }
    if (unlinkat(_runFd, r->leaf, 0) != 0) {
        std::string why = std::string("a file that cannot be removed: ") + s_strerror(errno, buf, sizeof buf);
        sayNoRequest(r, &st, why.c_str());
        close(fd);
        return -1;
    }
    r->said = false;
    return fd;
}

// Whether a restart was asked for; the request is taken.
bool restartAsked() {
    int fd = takeRequest(&_restartRequest);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Whether an upgrade was asked for; the request is taken and kept in _upgradeFd until served.
bool upgradeAsked() {
    if (_upgradeFd < 0) _upgradeFd = takeRequest(&_upgradeRequest);
    return _upgradeFd >= 0;
}

// One argument carries at most 128 KiB with its closing NUL: a longer script could not be handed to
// bash -c, so it is refused before anything of this watchdog is given up.
const int kMaxUpgradeScript = 128 * 1024 - 1;

// The whole text of the script at fd: 0, 1 when it is longer than kMaxUpgradeScript, 2 when it holds
// a NUL (an argument cannot carry it), -1 when it cannot be read.
int readScriptText(int fd, std::string* text) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (text->size() + (size_t)n > (size_t)kMaxUpgradeScript) return 1;
        text->append(buf, (size_t)n);
    }
    return text->find('\0') == std::string::npos ? 0 : 2;
}

// Hands the process over to the upgrade script named by .upgrade; returns when that fails.
void runUpgrade() {
    Qibrane* q = Qibrane::instance();
    std::string request = runPath(".upgrade");
    int fd = _upgradeFd;
    _upgradeFd = -1;
    log(0, "Exiting and initiating upgrade process now...");
    struct stat st;
    bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    char script[132] = "";
    if (trusted) {
        ssize_t n = pread(fd, script, sizeof script - 1, 0);
        script[n > 0 ? n : 0] = 0;
        script[strcspn(script, "\r\n")] = 0;
    }
    close(fd);
    if (!trusted) {
        log(0, "Upgrade refused: %s is not a regular file only its owner may change", request.c_str());
        return;
    }
    if (!script[0]) {
        log(0, "Upgrade refused: %s names no script", request.c_str());
        return;
    }
    std::string shown = fdwalk::printableText(script);
    // Read once from what was opened and checked, and run as text: nothing put at the name later is
    // run, and nothing the script starts holds a descriptor of it; $0 is still its name.
    std::string why;
    int scriptFd = openTrustedFile(script, &why);
    if (scriptFd < 0) {
        log(0, "Upgrade refused: %s is not a script only its owner may change: %s", shown.c_str(),
            fdwalk::printableText(why.c_str()).c_str());
        return;
    }
    std::string text;
    int read = readScriptText(scriptFd, &text);
    close(scriptFd);
    if (read == 1) {
        log(0, "Upgrade refused: %s is longer than %d bytes, more than one argument of bash -c carries",
            shown.c_str(), kMaxUpgradeScript);
        return;
    }
    if (read != 0) {
        log(0, "Upgrade refused: %s cannot be read whole as a script (%s)", shown.c_str(),
            read == 2 ? "it holds a NUL" : "a read failed");
        return;
    }
    std::vector<std::string> args = {"bash", "-c", text, script, "-s", "-u"};
    if (q->_instanceName[0]) {
        args.push_back("-i");
        args.push_back(q->_instanceName);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The kernel takes arguments and environment together up to a quarter of the stack's limit
    // (at least 128 KiB): a script that would not fit is refused while the pid file is still held.
    size_t need = 0;
    for (const std::string& a : args) need += a.size() + 1 + sizeof(char*);
    for (char** e = environ; e && *e; e++) need += strlen(*e) + 1 + sizeof(char*);
    long room = sysconf(_SC_ARG_MAX);
    if (room > 0 && need + 4096 > (size_t)room) {
        log(0, "Upgrade refused: %s with the environment needs %zu bytes of arguments, more than the %ld this "
            "process may pass",
            shown.c_str(), need, room);
        return;
    }
    // What the watchdog tells its working children is not the script's: a daemon it starts is a
    // watchdog again, and whatever the script holds on the child's stderr descriptor stays its own.
    unsetenv("QB_CHILD");
    unsetenv("QB_STDERR_FD");
    // The script's daemon claims the install; a refusal above keeps this watchdog's claim.
    removePidFile();
    fflush(NULL);
    execv("/bin/bash", argv.data());
    log(errno, "Unable to run the upgrade script %s", shown.c_str());
    republishPidFile();
}

// The pause before a child is started again, scaled by the test time factor: it ends early on a stop
// or an upgrade request, which the loop serves next, and on a restart request, which it answers.
void pauseBeforeStart() {
    int shift = _passingFailures > 1 ? _passingFailures - 1 : 0;
    long long ms = shift > 5 ? kLongestPauseMs : (long long)kPauseMs << shift;
    if (ms > kLongestPauseMs) ms = kLongestPauseMs;
    long long end = monoMs() + qibScaledMs((int)ms);
    for (long long left; (left = end - monoMs()) > 0;) {
        if (_parentTerminated || upgradeAsked()) return;
        if (restartAsked()) {
            log(0, "Performing restart of child per .restart request");
            return;
        }
        usleep((useconds_t)(left < 100 ? left : 100) * 1000);
    }
}

void startChild() {
    Qibrane* q = Qibrane::instance();
    if (!_firstStart) {
        log(0, "Attempting clean shutdown...");
        pauseBeforeStart();
        if (_parentTerminated || upgradeAsked()) return;
        log(0, " -------------------------------------------------------------------");
        log(0, "Qibrane is restarting...");
    }
    _firstStart = false;
    if (q->isPrimaryServer() && _perfData) {
        log(0, "%d: clearing stats", (int)getpid());
        memset(_perfData, 0, 1536);
        zeroPerfPids();
    }
    std::string exe = installPath("bin/qibraned");
    std::vector<char*> argv;
    for (std::string& a : _wdArgs) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (_startPipe >= 0) close(_startPipe);
    _startPipe = -1;
    _startWords.clear();
    _childRan = false;
    _childStarted = false;
    _longStartSaid = false;
    _stopSent = false;
    int words[2] = {-1, -1};
    if (pipe2(words, O_CLOEXEC) != 0)
        log(errno, "Warning: the working child's start is not watched; its ends count as after its start");
    fflush(NULL);
    // SIGTERM waits until the new child is known, so that termHandler passes it on to that child and
    // the child never runs the watchdog's handler itself.
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &saved);
    pid_t pid = fork();
    if (pid == 0) {
        // The child keeps only the standard descriptors, its stderr the pipe until its start is over
        // and the watchdog's own on kStderrFd.
        // The watchdog's stderr is kept on the lowest free descriptor, which is below any open-file
        // limit, whatever that limit is.
        int keep = words[1] >= 0 ? dup(2) : -1;
        bool watched = keep >= 0 && dup2(words[1], 2) == 2 && dup2(keep, kStderrFd) == kStderrFd;
        closeDescriptorsFrom(watched ? kStderrFd + 1 : kStderrFd);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        execv(exe.c_str(), argv.data());
        log(errno, "EXEC FAILED");
        fflush(NULL);
        _exit(Qibrane::kExitPassing);
    }
    if (words[1] >= 0) close(words[1]);
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &saved, NULL);
        if (words[0] >= 0) close(words[0]);
        log(errno, "Unable to start the working child");
        return;
    }
    if (words[0] >= 0) fcntl(words[0], F_SETFL, fcntl(words[0], F_GETFL) | O_NONBLOCK);
    _startPipe = words[0];
    // Nothing can tell when an unwatched start is over, so it counts as over from the first.
    _childStarted = words[0] < 0;
    if (_childStarted) tellStarter(kStartOver, 0);
    q->_childPid = pid;
    sigprocmask(SIG_SETMASK, &saved, NULL);
    log(0, "Set official child pid is: %d", (int)pid);
    if (_perfData) *(volatile int32_t*)(_perfData + PERF_CHILD_PID) = pid;
    _childStart = time(NULL);
    _childStartMs = monoMs();
}

bool childOldEnough() { return (double)(time(NULL) - _childStart) > scaledSeconds(300); }

void primaryPass() {
    Qibrane* q = Qibrane::instance();
    int st;
    pid_t r;
    while ((r = waitpid(-1, &st, WNOHANG)) > 0)
        if (r == q->_childPid) {
            q->_childPid = 0;
            endUnlessStarted(st);
        }
    if (r < 0 && errno == ECHILD) q->_childPid = 0;
    if (_parentTerminated) {
        watchSleep(1000);
        return;
    }
    watchSleep(5000);
    if (q->_childPid <= 0 || !childOldEnough()) return;
    bool deadlock = checkThreads();
    int64_t sched = pageWord64(PERF_SCHED_STAMP);
    if (sched != 0 && (double)(time(NULL) - sched) > scaledSeconds(300)) {
        log(0, "WATCHDOG: deadlock detected in schedule thread");
        deadlock = true;
    }
    writeSnapshot(runPath("stats"));
    if (deadlock) {
        logDeadlock();
        killPerfPids();
        q->sendSOS();
    }
}

void agentPass() {
    Qibrane* q = Qibrane::instance();
    pid_t c = q->_childPid;
    int st = 0;
    pid_t r = c > 0 ? waitpid(c, &st, WNOHANG) : -1;
    if (r == c || (r < 0 && errno == ECHILD) || c <= 0) {
        if (r == c) endUnlessStarted(st);
        if (r == c && WIFEXITED(st) && WEXITSTATUS(st) == 10) {
            log(0, "Watchdog: Child has exited with code 10.");
            fflush(NULL);
            exit(10);
        }
        q->_childPid = 0;
        killPerfPids();
        return;
    }
    watchSleep(15000);
    if (q->_childPid <= 0 || childEnded(q->_childPid) || !childOldEnough()) return;
    bool hung = checkThreads();
    writeSnapshot(runPath("stats"));
    if (hung) {
        logDeadlock();
        // A hung child serves nobody: it goes with its helpers and the next pass starts a new one.
        kill(q->_childPid, SIGKILL);
        killPerfPids();
    }
}

}  // namespace

void termHandler(int) {
    pid_t c = Qibrane::instance()->_childPid;
    if (c > 0) kill(c, SIGTERM);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigprocmask(SIG_BLOCK, &s, NULL);
    _parentTerminated = 1;
}

void Qibrane::sendSOS() {
    if (!isPrimaryServer()) return;
    _sosTime = time(NULL) + (time_t)scaledSeconds(900);
    pid_t c = _childPid;
    if (c < 1) return;
    kill(c, SIGQUIT);
    scaledSleep(10000);
    (new HelpReportThread(NULL, NULL, "** send SOS"))->start();
    scaledSleep(30000);
    kill(c, SIGTERM);
    if (reapWithin(c, 45, 0, 1000) || reapWithin(c, 45, SIGKILL, 2000)) _childPid = 0;
}

void Qibrane::takeOnLockUser() {
    if (_lockUser[0] == 0 || geteuid() == (uid_t)_lockUid) return;
    if (setgid(_lockGid) != 0) {
        log(errno, "Unable to set group id to %d", _lockGid);
        exit(2);
    }
    if (initgroups(_lockUser, _lockGid) != 0) {
        log(errno, "Unable to set the groups of %s", _lockUser);
        exit(2);
    }
    if (setuid(_lockUid) != 0) {
        log(errno, "Unable to set user id to %d", _lockUid);
        exit(2);
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != (uid_t)_lockUid ||
        eu != (uid_t)_lockUid || su != (uid_t)_lockUid || rg != (gid_t)_lockGid || eg != (gid_t)_lockGid ||
        sg != (gid_t)_lockGid) {
        log(0, "Error: the change to user %s did not take; Qibrane will not run as another user", _lockUser);
        exit(2);
    }
}

// In the process that started a detached daemon: waits for the watchdog's word on the first start
// (told, a pipe whose write end the watchdog holds) and ends with what it says.
[[noreturn]] static void waitForFirstStart(int told[2]) {
    if (told[0] < 0) _exit(0);
    close(told[1]);
    char b[2];
    size_t got = 0;
    // The watchdog is the lock user's, who may stop it: it tells within the long-start bound, so its
    // silence past twice that ends root's wait, which nobody else can then hold.
    const long long deadline = monoMs() + 2LL * qibScaledMs(kLongStartMs);
    bool silent = false;
    while (got < sizeof b) {
        long long left = deadline - monoMs();
        struct pollfd p = {told[0], POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, (int)std::min<long long>(left, 60000)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && monoMs() < deadline) continue;
        if (ready == 0) {
            silent = true;
            break;
        }
        ssize_t n = read(told[0], b + got, sizeof b - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    const char* logs = Qibrane::instance()->installDir();
    if (silent) {
        fprintf(stderr, "\nError: Qibrane's first start has said nothing for %d s, twice as long as a start may take; "
                "it is not known to be up (the log is in %s/logs)\n", 2 * qibScaledMs(kLongStartMs) / 1000, logs);
        _exit(1);
    }
    int code = got == sizeof b ? (unsigned char)b[1] : 0;
    if (got == sizeof b && b[0] == kStartLong)
        fprintf(stderr, "\nQibrane's first start is not over after %d s; it goes on (the log is in %s/logs)\n",
                qibScaledMs(kLongStartMs) / 1000, logs);
    if (got == sizeof b && (b[0] == kStartOver || b[0] == kStartLong)) _exit(0);
    if (got == sizeof b && b[0] == kStartEnded) {
        fprintf(stderr, "\nError: Qibrane's first start ended with code %d, said above; it is not started again "
                "(the log is in %s/logs)\n", code, logs);
        _exit(code != 0 ? code : 1);
    }
    if (got == sizeof b && b[0] == kStartPassing) {
        fprintf(stderr, "\nError: Qibrane's first start failed (code %d), said above, for a reason that may pass; "
                "its watchdog runs on and starts it again after a pause (the log is in %s/logs)\n", code, logs);
        _exit(Qibrane::kExitPassing);
    }
    fprintf(stderr, "\nError: Qibrane's watchdog ended before its first start was over (the log is in %s/logs)\n",
            logs);
    _exit(1);
}

void Qibrane::becomeWatchdog(int argc, char** argv) {
    // The child starts in the install folder: a -conf given relative to where this one started
    // would name another file there.
    for (int i = 0; i < argc; i++) _wdArgs.push_back(i == _confArgAt && _confGiven ? _confPath : argv[i]);
    // The pid file is claimed while the start command still has its terminal, so that a refusal
    // reaches whoever started it, with an exit code that says so. The install directory may be the
    // lock user's while this still runs as root: nothing at the name is followed or waited on, and
    // the pid file takes the name whole. The descriptors pass to the detached watchdog, which keeps
    // the lock for its life.
    // With a lock user his run/ is reached from the install folder, which stays root's, and is not
    // followed if it is a link.
    _runFd = open(_installDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_runFd >= 0 && _lockUser[0]) {
        int run = openat(_runFd, "run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(_runFd);
        _runFd = run;
        errno = e;
    }
    ClaimResult claim = _runFd >= 0 ? claimPidFile(getpid()) : CLAIM_FAILED;
    if (claim == CLAIM_HELD) {
        log(0, "Pid file indicates that the qibrane agent is already running");
        fprintf(stderr, "\nError: The pid file indicates that qibrane may already be running.\n");
        exit(1);
    }
    if (claim == CLAIM_FAILED) log(errno, "Unable to write %s", runPath(kPidFile).c_str());
    if (_stayAttached) {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            if (fd > 2) close(fd);
        }
    } else {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        int told[2] = {-1, -1};
        if (pipe2(told, O_CLOEXEC) != 0) told[0] = told[1] = -1;
        fflush(NULL);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "Error, can't fork first child.\n");
            exit(1);
        }
        if (pid > 0) waitForFirstStart(told);
        if (told[0] >= 0) close(told[0]);
        _starterFd = told[1];
        if (setsid() < 0) {
            fprintf(stderr, "Error, can't change process group.\n");
            exit(1);
        }
        // stderr stays the starter's until the first start is over (tellStarter).
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            if (_starterFd < 0) dup2(fd, 2);
            if (fd > 2) close(fd);
        }
        signal(SIGHUP, SIG_IGN);
        pid = fork();
        if (pid < 0) {
            fprintf(stderr, "Error, can't fork second child.\n");
            exit(1);
        }
        if (pid > 0) _exit(0);
    }

    if (!_stayAttached) republishPidFile();
    // The page is only made new once this watchdog owns the install.
    if (_perfData) {
        memset(_perfData, 0, PERF_PAGE_SIZE);
        zeroPerfPids();
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = termHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);

    if (_lockUser[0]) {
        takeOnLockUser();
        log(0, "DQ#5 { \"lockedUser\": \"%s\", \"lockedUid\": \"%d\", \"lockedGid\": \"%d\" }", _lockUser,
            _lockUid, _lockGid);
    }
    setenv("QB_CHILD", "x", 1);
    setenv("QB_STDERR_FD", std::to_string(kStderrFd).c_str(), 1);

    for (;;) {
        if (_parentTerminated && _childPid <= 0) {
            log(0, "Watchdog: Child has exited normally.");
            removePidFile();
            log(0, "Watchdog: Shutdown process complete.");
            fflush(NULL);
            exit(0);
        }
        if (_sosTime != 0 && time(NULL) >= _sosTime) {
            _sosTime = 0;
            (new HelpReportThread(NULL, NULL, "** 15 mins after SOS"))->start();
        }
        if (restartAsked()) {
            log(0, "Performing restart of child per .restart request");
            if (_childPid > 0) {
                _stopSent = true;
                kill(_childPid, SIGTERM);
            }
        }
        if (upgradeAsked()) runUpgrade();
        if (_childPid <= 0 && !_parentTerminated) startChild();
        if (isPrimaryServer())
            primaryPass();
        else
            agentPass();
    }
}

void Qibrane::takeChildMark() {
    _watchedChild = getenv("QB_CHILD") != nullptr;
    unsetenv("QB_CHILD");
}

void Qibrane::keepWatchdogStderr() {
    const char* fdText = getenv("QB_STDERR_FD");
    if (!fdText) return;
    // Helpers this child starts never see it.
    unsetenv("QB_STDERR_FD");
    // Kept from the programs this child runs, the configuration's shell first.
    if (_watchedChild && atoi(fdText) == kStderrFd &&
        fcntl(kStderrFd, F_SETFD, FD_CLOEXEC) == 0) {
        _watchdogStderr = kStderrFd;
        // From here an error of the start is the child's own.
        if (write(2, &kRanMark, 1) < 0) {
        }
    }
}

void Qibrane::sayListening() {
    if (_listeningFd < 0) return;
    if (write(_listeningFd, &kListeningMark, 1) < 0) {
    }
    close(_listeningFd);
    _listeningFd = -1;
}

void Qibrane::endStartWords() {
    if (_watchdogStderr < 0) return;
    fflush(stderr);
    if (write(2, "", 1) < 0) {
    }
    // The pipe stays open beside stderr until the ports are bound (sayListening).
    _listeningFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(_watchdogStderr, 2);
    close(_watchdogStderr);
    _watchdogStderr = -1;
}
