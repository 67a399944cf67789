#include "runtime/log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "runtime/sem.h"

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

}  // namespace

void logFileNameFor(char* out, unsigned long len, const struct tm* t) {
    if (_hourlyLogs) {
        snprintf(out, len, "%s/%s_%04d%02d%02d_%02d.log", _logDir, _logName, t->tm_year + 1900, t->tm_mon + 1,
                 t->tm_mday, t->tm_hour);
    } else {
        snprintf(out, len, "%s/%s_%04d%02d%02d.log", _logDir, _logName, t->tm_year + 1900, t->tm_mon + 1,
                 t->tm_mday);
    }
}

void __log(long long id, int err, const char* fmt, va_list args) {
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
    vsnprintf(msg, sizeof msg, fmt, args);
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
            char path[PATH_MAX + 300];
            logFileNameFor(path, sizeof path, &lt);
            // Children under other identities append to the same day log, so the file is made
            // world-writable explicitly; the process umask is left alone.
            int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
            if (fd < 0 && errno == ENOENT) {
                fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0) fchmod(fd, 0666);
                else fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
            }
            if (fd >= 0) {
                lf = fdopen(fd, "a");
                if (lf == NULL) close(fd);
            }
        }
    }
    if (lf != NULL) {
        fputs(prefix, lf);
        fputs(msg, lf);
        fputc('\n', lf);
        if (err != 0) fputs(errLine, lf);
        fflush(lf);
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
void asWriter(F f) {
    CondBlock& gate = logBlock();
    gate.lock();
    _waiting++;
    while (_running) gate.wait();
    // A file kept open for the next line belongs to the old name.
    if (_loggerLf != NULL && _loggerLf != stdout) {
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
        if (dir == NULL)
            _loggerLf = stdout;
        else
            copyBounded(_logDir, sizeof _logDir, dir);
    });
}

void setLogDescriptor(int fd) {
    asWriter([&] { _logFd = fd; });
}

void setLogName(const char* name) {
    asWriter([&] { copyBounded(_logName, sizeof _logName, name ? name : "qibrane"); });
}

void copyLogToStdout() { _copyStdout = true; }
