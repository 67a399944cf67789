// The one log writer of every deliverable.
#ifndef QIB_RUNTIME_LOG_H
#define QIB_RUNTIME_LOG_H

#include <stdarg.h>
#include <stddef.h>

#include <atomic>

// Log levels: a line is written when its level reaches the threshold.
enum { TRACE = 1, DEBUG = 2, INFO = 3, WARNING = 4, ERROR = 5, CRITICAL = 6 };

// Threshold of the level-only form.
extern int _log_level;
// One file per hour instead of per day.
extern bool _hourlyLogs;

// Per-area levels, INFO until the properties file sets them; a reload changes them while threads log.
extern std::atomic<int> _debug_logs;
extern std::atomic<int> _debug_ft;
extern std::atomic<int> _debug_creds;
extern std::atomic<int> _debug_coms;
extern std::atomic<int> _debug_netclient;
extern std::atomic<int> _debug_domain;
extern std::atomic<int> _debug_zem;
extern std::atomic<int> _debug_io;
extern std::atomic<int> _debug_java;

// Always writes. err is an errno value or 0.
void log(int err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes when msgLevel reaches areaLevel (one of the _debug_* globals).
void log(int areaLevel, int msgLevel, int err, long long id, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Writes when level reaches _log_level.
void log(int level, int err, long long id, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// The writer behind all three: formats one line (two with err), serialises writers, rolls files.
void __log(long long id, int err, const char* fmt, va_list args);

// Formats like vsnprintf into out (cap bytes, always ended), except that the text of every %s
// argument is escaped: a line break becomes backslash-n, any other byte below 0x20 and 0x7f
// backslash-x and two hex digits, so that text from outside never adds lines. The format text itself
// is copied as it is. The length written.
int formatLogText(char* out, size_t cap, const char* fmt, va_list args);

// Lines a peer that has proven nothing can make the daemon write, per address and window: each link
// it opens costs a few (the handshake, the close) and each refused request a few more, so this lets
// a dozen honest clients behind one address connect and fail at once and keeps a flood to a few KB
// a second. Held-back lines are counted and the next line written says how many.
// All such peers together write at most kPeerLogTotalLines a window, so that a flood spread over many
// addresses is bounded too; what that total holds back is said in one line once the window is over.
enum { kPeerLogLines = 256, kPeerLogWindowMs = 10000, kPeerLogTotalLines = 1024 };

// While one lives on a thread, the lines that thread logs are caused by the peer at address (not
// copied; must outlive the scope) and count against its allowance, unless *proven (when given) has
// become true meanwhile. NULL or "" throttles nothing. Scopes nest; the innermost counts.
class PeerLogScope {
public:
    PeerLogScope(const char* address, const std::atomic<bool>* proven = nullptr);
    ~PeerLogScope();
    PeerLogScope(const PeerLogScope&) = delete;
    PeerLogScope& operator=(const PeerLogScope&) = delete;

private:
    const char* _savedAddress;
    const std::atomic<bool>* _savedProven;
};

// A fresh request id: process id above bit 36, a counter below.
long long nextLogId();

// Setters may run while other threads log: they wait for the line being written.
// NULL makes standard output the current stream.
void setLog(const char* path);
void setLogDir(const char* dir);
// Day and hour files are made in the open directory dirfd (the logger keeps a copy of the descriptor),
// named dir in file names and messages; never reached through dir, so nothing that takes the
// directory's place after it was checked is followed. 0, or -1 with errno.
int setLogDirDescriptor(int dirfd, const char* dir);
// Opens the current day or hour file as the logger makes it, for a child that logs under another
// identity; warning (warningLen bytes) receives what was found at the name, or "". -1 with errno when
// the logger has no directory descriptor or the file cannot be had.
int openLogFile(char* warning, size_t warningLen);
// While no file, directory or descriptor is named, lines go to standard error (in the foreground to
// standard output only, where every line is copied anyway) instead of nowhere.
void setLogToStderr(bool on);
void setLogName(const char* name);
// Lines go to this open descriptor (a child's inherited log), whatever the names say; -1 ends that.
void setLogDescriptor(int fd);
void copyLogToStdout();

// Composes the day or hour file name for the given local time into out; for tests and log rolling.
void logFileNameFor(char* out, unsigned long len, const struct tm* when);

#endif
