// Ports for tests, test tools and benches that nothing else takes while a test uses them.
//
// A port from bind(0) lies in the kernel's ephemeral range: once given back, any program's outgoing
// connection may take it as its local end before the test's daemon binds it, and the daemon then
// waits for it. These ports lie outside that range (below it, above the well-known ports; above it
// too when there is little room below), where the kernel never picks a local end by itself. A bind
// proves that nothing holds one now, and a lock on the port's byte of one shared file keeps every
// other test process from choosing it for as long as this process lives (the lock goes with the
// process, so a killed test leaves nothing behind).
#ifndef QIB_TESTS_SUPPORT_PORTS_H
#define QIB_TESTS_SUPPORT_PORTS_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace testports {

// The first port after the well-known ones.
const int kLowestPort = 1024;
// Ports below the ephemeral range that are enough for every test process at once.
const int kEnoughBelow = 4096;
// Every test process of the host, whoever runs it, locks its ports in this file.
const char* const kLockPath = "/tmp/qib-test-ports.lock";

// The kernel's ephemeral range as it is now; the usual default when it cannot be read.
inline void ephemeralRange(int* low, int* high) {
    *low = 32768;
    *high = 60999;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (!f) return;
    int lo = 0, hi = 0;
    if (fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0 && lo <= hi && hi <= 65535) {
        *low = lo;
        *high = hi;
    }
    fclose(f);
}

namespace detail {

// The shared lock file, opened once. The folder is writable by everyone: the file is never followed
// through a link, a FIFO planted there does not block the open, and anything but a plain file with
// one name is refused. Made readable and writable by all, so tests of every user share it.
inline int lockFile() {
    static int fd = [] {
        for (int attempt = 0; attempt < 3; attempt++) {
            const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
            int f = open(kLockPath, flags);
            if (f < 0 && errno == ENOENT) {
                f = open(kLockPath, flags | O_CREAT | O_EXCL, 0666);
                if (f >= 0)
                    fchmod(f, 0666);
                else if (errno == EEXIST)
                    continue;
            }
            struct stat st;
            if (f >= 0 && (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
                close(f);
                f = -1;
                errno = EINVAL;
            }
            if (f < 0)
                fprintf(stderr,
                        "testports: cannot use %s (%s); ports are reserved within this process only\n",
                        kLockPath, strerror(errno));
            return f;
        }
        return -1;
    }();
    return fd;
}

// Locks the port's byte of the shared file for this process; false when another process holds it.
// Open-file-description locks stay with the descriptor, which is never closed; a kernel without them
// gets process locks, which a fork does not share (the child's copy of the taken set covers that).
inline bool lockPort(int port) {
    int fd = lockFile();
    if (fd < 0) return true;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = port;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINVAL) return false;
    fl.l_pid = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// Whether a socket can be bound to the port on every address now, without SO_REUSEADDR: so nothing
// listens on it, no connection uses it as its local end and none lingers on it.
inline bool bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace detail

// A TCP port outside the ephemeral range that could be bound a moment ago and that no other test
// process will choose while this one lives; 0 when every candidate is taken. Any thread may call it.
inline int reserve() {
    static std::mutex m;
    static std::set<int> taken;
    static unsigned cursor = 0;
    static bool started = false;
    std::lock_guard<std::mutex> g(m);

    int low, high;
    ephemeralRange(&low, &high);
    // Candidates lie below the range; above it too when there is little room below; the whole
    // unprivileged range only when the ephemeral one leaves no room at all.
    int belowCount = low > kLowestPort ? low - kLowestPort : 0;
    int aboveCount = belowCount >= kEnoughBelow ? 0 : 65535 - high;
    bool outside = belowCount + aboveCount > 0;
    unsigned count = outside ? (unsigned)(belowCount + aboveCount) : (unsigned)(65536 - kLowestPort);
    if (!outside) {
        static bool warned = false;
        if (!warned)
            fprintf(stderr, "testports: the ephemeral range %d-%d leaves no port outside it\n", low, high);
        warned = true;
    }
    auto portAt = [&](unsigned i) {
        if (!outside) return kLowestPort + (int)i;
        return (int)i < belowCount ? kLowestPort + (int)i : high + 1 + ((int)i - belowCount);
    };
    // Processes start at different places, so that they seldom meet on a lock.
    if (!started) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        cursor = (unsigned)getpid() * 2654435761u ^ (unsigned)ts.tv_nsec;
        started = true;
    }
    for (unsigned n = 0; n < count; n++) {
        int port = portAt(cursor++ % count);
        if (taken.count(port) || !detail::bindable(port) || !detail::lockPort(port)) continue;
        // Bound again under the lock: another test's daemon may have bound it between the probe and
        // the lock, its process having let the lock go since.
        if (!detail::bindable(port)) continue;
        taken.insert(port);
        return port;
    }
    fprintf(stderr, "testports: no free port left outside the ephemeral range %d-%d\n", low, high);
    return 0;
}

// A socket listening on every address at port, as a program that holds the port would; -1 when the
// port cannot be had.
inline int hold(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && (port <= 0 || bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 4) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace testports

#endif
