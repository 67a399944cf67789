// Stand-in for the daemon executable as the credential helper: the same helper options as the
// daemon's command line, then testcred(). For tests it also obeys a few environment variables:
//   QIB_TESTCRED_COUNT=<file>      appends one byte per start, to count children
//   QIB_TESTCRED_HANG_ONCE=<file>  the first child that creates <file> writes its pid there and hangs
//                                  instead of answering
//   QIB_TESTCRED_SIGNALS=<file>    writes the mask of the signals it started with ignored (SigIgn)
//   QIB_TESTCRED_DELAY_MS=<n>      waits n ms before answering, so that look-ups overlap
//   QIB_TESTCRED_FDS=<file>        writes the descriptors it started with, one a line
//   QIB_TESTCRED_PIPES=<file>      appends what its stdin and stdout are (/proc's "pipe:[inode]")
//   QIB_TESTCRED_FAKE_REPLY=<file> reads the request, copies its bytes to QIB_TESTCRED_REQUEST_OUT
//                                  and answers with the bytes of <file> instead of a real look-up
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/log.h"
#include "runtime/unix_creds.h"

namespace {

bool copyInt(std::string& req, int32_t* v) {
    if (!credReadFull(0, v, sizeof *v)) return false;
    req.append((const char*)v, sizeof *v);
    return true;
}

bool copyText(std::string& req) {
    int32_t n;
    if (!copyInt(req, &n) || n < 0 || n > kCredMaxText) return false;
    std::string t((size_t)n, 0);
    if (n > 0 && !credReadFull(0, &t[0], (size_t)n)) return false;
    req += t;
    return true;
}

int fakeHelper(const char* replyFile) {
    std::string req;
    int32_t op = 0;
    bool ok = copyInt(req, &op);
    if (ok && (op == 1 || op == 3 || op == 5 || op == 8)) ok = copyText(req);
    if (ok && op == 1) ok = copyText(req) && copyText(req);
    int32_t id;
    if (ok && (op == 2 || op == 4)) ok = copyInt(req, &id);
    const char* reqOut = getenv("QIB_TESTCRED_REQUEST_OUT");
    if (reqOut) {
        int fd = open(reqOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            credWriteFull(fd, req.data(), req.size());
            close(fd);
        }
    }
    if (!ok) return 11;
    int fd = open(replyFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) credWriteFull(1, buf, (size_t)n);
    close(fd);
    return 0;
}

}  // namespace

// Lists the open descriptors before this program opens any of its own.
void recordDescriptors(const char* path) {
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (d == NULL) return;
    int self = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
        list += e->d_name;
        list += "\n";
    }
    closedir(d);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        credWriteFull(fd, list.data(), list.size());
        close(fd);
    }
}

// Appends the targets of descriptors 0 and 1: the ends of the pipes its parent made for it.
void recordPipes(const char* path) {
    std::string list;
    for (int i = 0; i < 2; i++) {
        char link[64] = "";
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(i)).c_str(), link, sizeof link - 1);
        if (n > 0) list.append(link, (size_t)n).append("\n");
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        credWriteFull(fd, list.data(), list.size());
        close(fd);
    }
}

// Copies the SigIgn line's mask of /proc/self/status.
void recordIgnoredSignals(const char* path) {
    FILE* f = fopen("/proc/self/status", "re");
    if (f == NULL) return;
    char line[256];
    std::string mask;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "SigIgn:", 7) == 0) {
            for (const char* p = line + 7; *p; p++)
                if (*p != ' ' && *p != '\t' && *p != '\n') mask += *p;
            break;
        }
    fclose(f);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        credWriteFull(fd, mask.data(), mask.size());
        close(fd);
    }
}

int main(int argc, char** argv) {
    const char* fds = getenv("QIB_TESTCRED_FDS");
    if (fds) recordDescriptors(fds);
    const char* pipes = getenv("QIB_TESTCRED_PIPES");
    if (pipes) recordPipes(pipes);
    const char* sigs = getenv("QIB_TESTCRED_SIGNALS");
    if (sigs) recordIgnoredSignals(sigs);
    setLog("/dev/null");
    const char* count = getenv("QIB_TESTCRED_COUNT");
    if (count) {
        int fd = open(count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            credWriteFull(fd, "x", 1);
            close(fd);
        }
    }
    const char* hang = getenv("QIB_TESTCRED_HANG_ONCE");
    if (hang) {
        int fd = open(hang, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string pid = std::to_string(getpid());
            credWriteFull(fd, pid.data(), pid.size());
            close(fd);
            for (;;) pause();
        }
    }
    const char* delay = getenv("QIB_TESTCRED_DELAY_MS");
    if (delay) usleep((useconds_t)atoi(delay) * 1000);
    bool run = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-nss_workaround") == 0) {
            _nss_creds_fix = true;
        } else if (strcmp(argv[i], "-debug_creds") == 0) {
            _debug_creds = TRACE;
        } else if (strcmp(argv[i], "-bufsize") == 0 && i + 1 < argc) {
            _creds_bufsize = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-testcred") == 0) {
            run = true;
        } else {
            fprintf(stderr, "\nError: unknown option %s\n", argv[i]);
            return 1;
        }
    }
    if (!run) return 1;
    const char* fake = getenv("QIB_TESTCRED_FAKE_REPLY");
    if (fake) return fakeHelper(fake);
    testcred();
    return 0;
}
