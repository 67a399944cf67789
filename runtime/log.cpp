#include "runtime/log.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <mutex>
#include <string>

#include "runtime/linethrottle.h"
#include "runtime/plainfile.h"
#include "runtime/sem.h"
#include "runtime/sourceshares.h"

int _log_level = INFO;
bool _hourlyLogs = false;

std::atomic<int> _debug_logs(INFO);
std::atomic<int> _debug_ft(INFO);
std::atomic<int> _debug_creds(INFO);
std::atomic<int> _debug_coms(INFO);
std::atomic<int> _debug_netclient(INFO);
std::atomic<int> _debug_domain(INFO);
std::atomic<int> _debug_zem(INFO);
std::atomic<int> _debug_io(INFO);
std::atomic<int> _debug_java(INFO);

namespace {

char _logFile[PATH_MAX];
char _logDir[PATH_MAX];
char _logName[256] = "qibrane";
// An open file inherited from the parent, used instead of the names when set.
int _logFd = -1;
// The log directory, opened by whoever checked it; day and hour files are made relative to it, so a
// link put in place of the directory later is never followed. -1: _logDir is a path.
int _logDirFd = -1;
// Lines go to standard error while nothing else is named.
bool _toStderr = false;
bool _copyStdout = false;
FILE* _loggerLf = NULL;
int _runningHmy = 0;
int _noClose = 0;
int _waiting = 0;
int _running = 0;
long long _logId = 1;

const int kMaxMessage = 16383;

CondBlock& logBlock() {
    // Built on first use so that static initialisers of other files may log.
    static CondBlock* block = new CondBlock();
    return *block;
}

void copyBounded(char* dst, size_t cap, const char* src) {
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Bounded output of the formatter; counts what it drops.
struct Out {
    char* buf;
    size_t cap;
    size_t len;
    void room(int n) {
        if (n <= 0) return;
        size_t left = cap - 1 - len;
        len += (size_t)n < left ? (size_t)n : left;
    }
    char* end() { return buf + len; }
    size_t left() { return cap - len; }
};

// Appends src escaped: a line break as backslash-n, any other control byte and DEL as backslash-xNN.
void appendEscaped(std::string& to, const char* src, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)src[i];
        if (c == '\n') {
            to += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            to += hex;
        } else {
            to += (char)c;
        }
    }
}

}  // namespace

int formatLogText(char* out, size_t cap, const char* fmt, va_list args) {
    if (cap == 0) return 0;
    Out o{out, cap, 0};
    out[0] = 0;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            const char* q = strchr(p, '%');
            size_t n = q ? (size_t)(q - p) : strlen(p);
            size_t take = n < o.left() - 1 ? n : o.left() - 1;
            memcpy(o.end(), p, take);
            o.len += take;
            out[o.len] = 0;
            p += n;
            continue;
        }
        // One conversion: %[flags][width][.precision][length]type, rebuilt with '*' taken as numbers.
        const char* start = p++;
        std::string spec = "%";
        while (*p && strchr("-+ #0'I", *p)) spec += *p++;
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                spec += '-';
                width = -width;
            }
            p++;
        } else if (isdigit((unsigned char)*p)) {
            width = 0;
            while (isdigit((unsigned char)*p)) width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                p++;
            } else {
                while (isdigit((unsigned char)*p)) precision = precision * 10 + (*p++ - '0');
            }
        }
        if (width >= 0) spec += std::to_string(width);
        std::string noPrecision = spec;
        if (precision >= 0) spec += "." + std::to_string(precision);
        std::string length;
        while (*p && strchr("hlLqjzZt", *p)) length += *p++;
        char type = *p;
        if (type) p++;
        spec += length;
        spec += type;
        int n = 0;
        switch (type) {
            case 'd':
            case 'i':
                if (length == "ll" || length == "q" || length == "L")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, long long));
                else if (length == "l")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, long));
                else if (length == "j")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, intmax_t));
                else if (length == "z" || length == "Z")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, ssize_t));
                else if (length == "t")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, ptrdiff_t));
                else
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, int));
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (length == "ll" || length == "q" || length == "L")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, unsigned long long));
                else if (length == "l")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, unsigned long));
                else if (length == "j")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, uintmax_t));
                else if (length == "z" || length == "Z")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, size_t));
                else if (length == "t")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, ptrdiff_t));
                else
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, unsigned int));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L")
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, long double));
                else
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, double));
                break;
            case 'c':
                if (length == "l")
                    n = snprintf(o.end(), o.left(), spec.c_str(), (wint_t)va_arg(args, wint_t));
                else
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, int));
                break;
            case 'p':
                n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, void*));
                break;
            case 'n':
                // Nothing is stored through a pointer of a log call.
                (void)va_arg(args, void*);
                break;
            case '%':
                n = snprintf(o.end(), o.left(), "%%");
                break;
            case 's':
                if (length == "l") {
                    n = snprintf(o.end(), o.left(), spec.c_str(), va_arg(args, wchar_t*));
                } else {
                    // Text substituted into a line may come from outside: it never starts a line.
                    const char* s = va_arg(args, const char*);
                    if (s == NULL) s = "(null)";
                    size_t sl = precision >= 0 ? strnlen(s, (size_t)precision) : strnlen(s, cap);
                    std::string esc;
                    appendEscaped(esc, s, sl);
                    noPrecision += 's';
                    n = snprintf(o.end(), o.left(), noPrecision.c_str(), esc.c_str());
                }
                break;
            default: {
                // Not a conversion this formatter knows: copied as written.
                size_t take = (size_t)(p - start);
                if (take > o.left() - 1) take = o.left() - 1;
                memcpy(o.end(), start, take);
                n = (int)take;
                break;
            }
        }
        o.room(n);
        out[o.len] = 0;
    }
    return (int)o.len;
}

namespace {

// The day or hour file's name within the log directory.
void logBaseNameFor(char* out, unsigned long len, const struct tm* t) {
    if (_hourlyLogs) {
        snprintf(out, len, "%s_%04d%02d%02d_%02d.log", _logName, t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                 t->tm_hour);
    } else {
        snprintf(out, len, "%s_%04d%02d%02d.log", _logName, t->tm_year + 1900, t->tm_mon + 1, t->tm_mday);
    }
}

// Opens the day or hour file of when in the log directory: relative to its descriptor when there is
// one, else by path. Children under other identities append to the same day log, so the file is made
// world-writable explicitly; the process umask is left alone. The directory is open to every user:
// what someone left at the name is never written, and warning says what was done with it.
int openLogFileFor(const struct tm* when, char* warning, size_t warningLen) {
    char name[PATH_MAX + 300];
    if (_logDirFd >= 0) {
        logBaseNameFor(name, sizeof name, when);
        int fd = openPlainFile(_logDirFd, name, O_APPEND, 0666, warning, warningLen);
        if (warning[0]) {
            size_t n = strlen(warning);
            snprintf(warning + n, warningLen - n, " (in %s)", _logDir);
        }
        return fd;
    }
    logFileNameFor(name, sizeof name, when);
    return openPlainFile(AT_FDCWD, name, O_APPEND, 0666, warning, warningLen);
}

}  // namespace

void logFileNameFor(char* out, unsigned long len, const struct tm* t) {
    char base[300];
    logBaseNameFor(base, sizeof base, t);
    snprintf(out, len, "%s/%s", _logDir, base);
}

namespace {

// The peer whose lines this thread writes now, if any; see PeerLogScope.
thread_local const char* t_peer = nullptr;
thread_local const std::atomic<bool>* t_peerProven = nullptr;
std::mutex& _peerLinesLock = *new std::mutex();
LineThrottle& _peerLines = *new LineThrottle(kPeerLogLines);
// The lines of all unproven peers in the current window, per address; and those the total held back.
SourceShares<std::string>& _peerLineShares = *new SourceShares<std::string>(kPeerLogTotalLines, kPeerLogLines);
long long _peerWindowStart = 0;
std::atomic<long long> _peerHeldByTotal(0);

// Whether this thread may write a line now; *held: lines of its peer held back before it;
// *heldByTotal: lines the total held back in a window now over, for the caller to say (0: none).
bool peerLineAdmitted(int* held, long long* heldByTotal) {
    *held = 0;
    *heldByTotal = 0;
    bool peer = t_peer && *t_peer && !(t_peerProven && t_peerProven->load());
    if (!peer && _peerHeldByTotal.load() == 0) return true;
    std::lock_guard<std::mutex> g(_peerLinesLock);
    long long now = qib_monotonic_ms();
    if (now - _peerWindowStart >= kPeerLogWindowMs) {
        *heldByTotal = _peerHeldByTotal.exchange(0);
        _peerLineShares.clear();
        _peerWindowStart = now;
    }
    if (!peer) return true;
    if (!_peerLines.admit(t_peer, now, kPeerLogWindowMs, held)) return false;
    if (_peerLineShares.admit(t_peer, 1) != SourceShares<std::string>::kAdmit) {
        _peerHeldByTotal++;
        return false;
    }
    _peerLineShares.add(t_peer, 1);
    return true;
}

}  // namespace

PeerLogScope::PeerLogScope(const char* address, const std::atomic<bool>* proven)
    : _savedAddress(t_peer), _savedProven(t_peerProven) {
    t_peer = address;
    t_peerProven = proven;
}

PeerLogScope::~PeerLogScope() {
    t_peer = _savedAddress;
    t_peerProven = _savedProven;
}

void __log(long long id, int err, const char* fmt, va_list args) {
    int held;
    long long heldByTotal;
    bool admitted = peerLineAdmitted(&held, &heldByTotal);
    if (heldByTotal > 0) {
        // Said by no peer: the line itself is never held back.
        PeerLogScope none(nullptr);
        log(0, "%lld lines caused by peers that have proven nothing were held back in the last window of %d s "
            "(together they may cause %d lines a window)",
            heldByTotal, (int)(kPeerLogWindowMs / 1000), (int)kPeerLogTotalLines);
    }
    if (!admitted) return;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    struct tm lt;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);

    // Everything but the write happens outside the gate.
    char prefix[64];
    int plen = snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d: ", lt.tm_hour, lt.tm_min, lt.tm_sec,
                        (int)(tv.tv_usec / 1000));
    if (id != 0) plen += snprintf(prefix + plen, sizeof prefix - plen, "%016llx: ", (unsigned long long)id);
    static thread_local char msg[kMaxMessage];
    int mlen = formatLogText(msg, sizeof msg, fmt, args);
    if (held > 0 && mlen >= 0 && (size_t)mlen < sizeof msg)
        snprintf(msg + mlen, sizeof msg - mlen, " (%d lines caused by %s held back before this one)", held,
                 t_peer);
    char errLine[600];
    errLine[0] = 0;
    if (err != 0) {
        char etext[512];
        const char* e = strerror_r(err, etext, sizeof etext);
        snprintf(errLine, sizeof errLine, "    %d %s\n", err, e);
    }

    CondBlock& gate = logBlock();
    gate.lock();
    _waiting++;
    while (_running) gate.wait();
    _running = 1;
    FILE* lf = _loggerLf;
    gate.unlock();

    // The names are read only by the one running writer; the setters wait their turn like one.
    int key = (_logFd < 0 && _logFile[0] == 0 && _logDir[0] != 0) ? lt.tm_mday * 32 + lt.tm_hour : 0;
    bool toStdout = _logFd < 0 && _logFile[0] == 0 && _logDir[0] == 0;
    // In the foreground every line is copied to standard output already.
    bool toStderr = toStdout && _toStderr && !_copyStdout;
    if (lf == stdout) {
        // Standard output is never closed; it stops being the stream once a file is named.
        if (!toStdout) lf = NULL;
    } else if (lf != NULL && !toStdout) {
        if (!(key == _runningHmy && _noClose < 101)) {
            _noClose = 0;
            fclose(lf);
            lf = NULL;
        }
    }
    _runningHmy = key;
    if (lf == NULL) {
        if (_logFd >= 0) {
            int fd = fcntl(_logFd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0) {
                lf = fdopen(fd, "a");
                if (lf == NULL) close(fd);
            }
        } else if (_logFile[0] != 0) {
            lf = fopen(_logFile, "ae");
        } else if (_logDir[0] != 0) {
            // The line saying what was found at the name goes first into the file made instead.
            char warning[PATH_MAX * 3];
            int fd = openLogFileFor(&lt, warning, sizeof warning);
            if (fd >= 0) {
                lf = fdopen(fd, "a");
                if (lf == NULL) close(fd);
            }
            if (lf != NULL && warning[0]) {
                fputs(prefix, lf);
                fputs(warning, lf);
                fputc('\n', lf);
            }
        }
    }
    if (lf != NULL) {
        fputs(prefix, lf);
        fputs(msg, lf);
        fputc('\n', lf);
        if (err != 0) fputs(errLine, lf);
        fflush(lf);
    } else if (toStderr) {
        fputs(prefix, stderr);
        fputs(msg, stderr);
        fputc('\n', stderr);
        if (err != 0) fputs(errLine, stderr);
        fflush(stderr);
    }
    if (_copyStdout && lf != stdout) {
        fputs(prefix, stdout);
        fputs(msg, stdout);
        fputc('\n', stdout);
        if (err != 0) fputs(errLine, stdout);
        fflush(stdout);
    }

    gate.lock();
    _loggerLf = lf;
    _running--;
    _waiting--;
    if (_waiting == 0 && lf != NULL) {
        if ((_logFd >= 0 || _logFile[0] != 0 || _logDir[0] != 0) && lf != stdout) {
            _noClose = 0;
            fclose(lf);
            _loggerLf = NULL;
        }
    } else {
        _noClose++;
    }
    gate.signal();
    gate.unlock();
}

void log(int err, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log(0, err, fmt, ap);
    va_end(ap);
}

void log(int areaLevel, int msgLevel, int err, long long id, const char* fmt, ...) {
    if (msgLevel < areaLevel) return;
    va_list ap;
    va_start(ap, fmt);
    __log(id, err, fmt, ap);
    va_end(ap);
}

void log(int level, int err, long long id, const char* fmt, ...) {
    if (level < _log_level) return;
    va_list ap;
    va_start(ap, fmt);
    __log(id, err, fmt, ap);
    va_end(ap);
}

long long nextLogId() {
    CondBlock& gate = logBlock();
    gate.lock();
    long long v = _logId++;
    gate.unlock();
    return ((long long)getpid() << 37) | v;
}

namespace {

// Runs f as the one running writer, so that a setter called while other threads log changes no name
// a line is being written under.
template <typename F>
void asWriter(F f, bool namesChange = true) {
    CondBlock& gate = logBlock();
    gate.lock();
    _waiting++;
    while (_running) gate.wait();
    // A file kept open for the next line belongs to the old name.
    if (namesChange && _loggerLf != NULL && _loggerLf != stdout) {
        fclose(_loggerLf);
        _loggerLf = NULL;
        _noClose = 0;
    }
    f();
    _waiting--;
    gate.signal();
    gate.unlock();
}

}  // namespace

void setLog(const char* path) {
    asWriter([&] {
        if (path == NULL)
            _loggerLf = stdout;
        else
            copyBounded(_logFile, sizeof _logFile, path);
    });
}

void setLogDir(const char* dir) {
    asWriter([&] {
        if (dir == NULL) {
            _loggerLf = stdout;
        } else {
            copyBounded(_logDir, sizeof _logDir, dir);
            if (_logDirFd >= 0) close(_logDirFd);
            _logDirFd = -1;
        }
    });
}

int setLogDirDescriptor(int dirfd, const char* dir) {
    int copy = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    asWriter([&] {
        copyBounded(_logDir, sizeof _logDir, dir);
        if (_logDirFd >= 0) close(_logDirFd);
        _logDirFd = copy;
    });
    return 0;
}

int openLogFile(char* warning, size_t warningLen) {
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    int fd = -1;
    int e = EBADF;
    warning[0] = 0;
    asWriter(
        [&] {
            if (_logDirFd < 0) return;
            fd = openLogFileFor(&lt, warning, warningLen);
            e = errno;
        },
        false);
    if (fd < 0) errno = e;
    return fd;
}

void setLogToStderr(bool on) {
    asWriter([&] { _toStderr = on; }, false);
}

void setLogDescriptor(int fd) {
    asWriter([&] { _logFd = fd; });
}

void setLogName(const char* name) {
    asWriter([&] { copyBounded(_logName, sizeof _logName, name ? name : "qibrane"); });
}

void copyLogToStdout() { _copyStdout = true; }
