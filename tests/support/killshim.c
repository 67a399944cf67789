// Preloaded into a daemon by tests: ends the process with SIGKILL at a chosen file operation, as a
// kill -9 or a power cut at that moment would, and logs renames and fsyncs so a test can see their order.
//
// QIB_KILL_AT="<op>:<text>[:<n>]"  kills at the n-th (default 1st) operation of this process on a file
//     whose last path part contains text. op is
//       create  after a file is made or opened for writing (it is there, nothing written yet),
//       rename  before a rename onto such a name,
//       fsync   before an fsync of such a file.
// QIB_KILL_MARK=<path>  kills only in the one process that creates this file first, so a restarted
//     process runs on.
// QIB_FAIL_AT="pwrite:<text>[:<n>]"  answers the n-th (default 1st) pwrite of this process on a file
//     whose last path part contains text with ENOSPC, writing nothing, as a full disk would.
// QIB_FSLOG=<path>  appends "rename <from> <to>" and "fsync <path>" lines, paths as the process sees them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int matches(const char* want, const char* path) {
    const char* at = getenv("QIB_KILL_AT");
    if (at == NULL || path == NULL) return 0;
    size_t wl = strlen(want);
    if (strncmp(at, want, wl) != 0 || at[wl] != ':') return 0;
    char text[256];
    snprintf(text, sizeof text, "%s", at + wl + 1);
    long n = 1;
    char* colon = strchr(text, ':');
    if (colon != NULL) {
        *colon = 0;
        n = strtol(colon + 1, NULL, 10);
    }
    const char* slash = strrchr(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    if (strstr(leaf, text) == NULL) return 0;
    static long seen = 0;
    return __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) == n;
}

static void die(void) {
    const char* mark = getenv("QIB_KILL_MARK");
    if (mark != NULL && mark[0]) {
        int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
        int fd = real_open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
        close(fd);
    }
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

static void fdPath(int fd, char* out, size_t len) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, len - 1);
    out[n > 0 ? n : 0] = 0;
}

static void logLine(const char* fmt, const char* a, const char* b) {
    const char* logPath = getenv("QIB_FSLOG");
    if (logPath == NULL || logPath[0] == 0) return;
    char line[16600];
    int n = snprintf(line, sizeof line, fmt, a, b ? b : "");
    if (n <= 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

static void afterCreate(const char* path, int ok) {
    if (ok && matches("create", path)) die();
}

#define REAL(type, name, args) \
    static type(*real) args = NULL; \
    if (real == NULL) real = (type(*) args)dlsym(RTLD_NEXT, name)

static int opened(int fd, const char* path, int flags) {
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
        int e = errno;
        afterCreate(path, 1);
        errno = e;
    }
    return fd;
}

static mode_t modeArg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_WRAPPER(name)                                  \
    int name(const char* path, int flags, ...) {            \
        REAL(int, #name, (const char*, int, ...));          \
        va_list ap;                                         \
        va_start(ap, flags);                                \
        mode_t m = modeArg(flags, ap);                      \
        va_end(ap);                                         \
        return opened(real(path, flags, m), path, flags);   \
    }
#define OPENAT_WRAPPER(name)                                       \
    int name(int dirfd, const char* path, int flags, ...) {        \
        REAL(int, #name, (int, const char*, int, ...));            \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode_t m = modeArg(flags, ap);                             \
        va_end(ap);                                                \
        return opened(real(dirfd, path, flags, m), path, flags);   \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

static FILE* fopenLike(const char* name, const char* path, const char* mode) {
    REAL(FILE*, name, (const char*, const char*));
    FILE* f = real(path, mode);
    if (f != NULL && mode != NULL && strpbrk(mode, "wa+") != NULL) {
        int e = errno;
        afterCreate(path, 1);
        errno = e;
    }
    return f;
}

FILE* fopen(const char* path, const char* mode) { return fopenLike("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return fopenLike("fopen64", path, mode); }

int mkstemp(char* tmpl) {
    REAL(int, "mkstemp", (char*));
    int fd = real(tmpl);
    afterCreate(tmpl, fd >= 0);
    return fd;
}

int mkostemp(char* tmpl, int flags) {
    REAL(int, "mkostemp", (char*, int));
    int fd = real(tmpl, flags);
    afterCreate(tmpl, fd >= 0);
    return fd;
}

int mkstemps(char* tmpl, int suffixlen) {
    REAL(int, "mkstemps", (char*, int));
    int fd = real(tmpl, suffixlen);
    afterCreate(tmpl, fd >= 0);
    return fd;
}

int mkostemps(char* tmpl, int suffixlen, int flags) {
    REAL(int, "mkostemps", (char*, int, int));
    int fd = real(tmpl, suffixlen, flags);
    afterCreate(tmpl, fd >= 0);
    return fd;
}

static void pathAt(int dirfd, const char* name, char* out, size_t len) {
    if (dirfd == AT_FDCWD || name[0] == '/') {
        snprintf(out, len, "%s", name);
        return;
    }
    char d[4096];
    fdPath(dirfd, d, sizeof d);
    snprintf(out, len, "%s/%s", d, name);
}

static void beforeRename(int fromDir, const char* from, int toDir, const char* to) {
    char a[8200], b[8200];
    pathAt(fromDir, from, a, sizeof a);
    pathAt(toDir, to, b, sizeof b);
    logLine("rename %s %s\n", a, b);
    if (matches("rename", to)) die();
}

int rename(const char* from, const char* to) {
    REAL(int, "rename", (const char*, const char*));
    beforeRename(AT_FDCWD, from, AT_FDCWD, to);
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(int, "renameat", (int, const char*, int, const char*));
    beforeRename(fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    REAL(int, "renameat2", (int, const char*, int, const char*, unsigned));
    beforeRename(fromDir, from, toDir, to);
    return real(fromDir, from, toDir, to, flags);
}

static void beforeSync(int fd) {
    char p[4096];
    fdPath(fd, p, sizeof p);
    logLine("fsync %s%s\n", p, "");
    if (matches("fsync", p)) die();
}

int fsync(int fd) {
    REAL(int, "fsync", (int));
    beforeSync(fd);
    return real(fd);
}

int fdatasync(int fd) {
    REAL(int, "fdatasync", (int));
    beforeSync(fd);
    return real(fd);
}

// Whether this pwrite is the one QIB_FAIL_AT names.
static int failsNow(int fd) {
    const char* at = getenv("QIB_FAIL_AT");
    if (at == NULL || strncmp(at, "pwrite:", 7) != 0) return 0;
    char text[256];
    snprintf(text, sizeof text, "%s", at + 7);
    long n = 1;
    char* colon = strchr(text, ':');
    if (colon != NULL) {
        *colon = 0;
        n = strtol(colon + 1, NULL, 10);
    }
    char p[4096];
    fdPath(fd, p, sizeof p);
    const char* slash = strrchr(p, '/');
    if (strstr(slash ? slash + 1 : p, text) == NULL) return 0;
    static long seen = 0;
    return __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) == n;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    REAL(ssize_t, "pwrite", (int, const void*, size_t, off_t));
    if (failsNow(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
    REAL(ssize_t, "pwrite64", (int, const void*, size_t, off_t));
    if (failsNow(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n, offset);
}
