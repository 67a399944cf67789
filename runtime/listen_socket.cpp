#include "runtime/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "runtime/sem.h"

#define CLOG(level, ...) log(_debug_coms, level, 0, 0, __VA_ARGS__)
#define CLOGE(level, err, ...) log(_debug_coms, level, err, 0, __VA_ARGS__)

namespace {
const int kBindAttempts = 20;

std::atomic<unsigned> bindIntervalMs(COMS_BIND_INTERVAL_MS);
std::atomic<int> bindStopFd(-1);

// Waits ms; true as soon as the stop descriptor is ready (it is left unread for its owner).
bool waitOrStop(unsigned ms) {
    int stopFd = bindStopFd.load();
    long long end = qib_monotonic_ms() + ms;
    for (;;) {
        long long left = end - qib_monotonic_ms();
        if (left <= 0) return false;
        struct pollfd pf = {stopFd, POLLIN, 0};
        int n = poll(&pf, stopFd >= 0 ? 1 : 0, (int)left);
        if (n > 0 && (pf.revents & POLLIN)) return true;
        if (n < 0 && errno != EINTR) usleep(10000);
    }
}
}  // namespace

void comsSetBindWait(unsigned intervalMs, int stopFd) {
    bindIntervalMs.store(intervalMs ? intervalMs : COMS_BIND_INTERVAL_MS);
    bindStopFd.store(stopFd);
}

int comsPortNumber(const char* port) {
    if (!port || !*port) return -1;
    bool digits = true;
    for (const char* p = port; *p; p++)
        if (*p < '0' || *p > '9') digits = false;
    if (digits) {
        // Bounded before it can overflow: a long run of digits is no port either.
        long v = 0;
        for (const char* p = port; *p; p++) {
            v = v * 10 + (*p - '0');
            if (v > 65535) return -1;
        }
        return v >= 1 ? (int)v : -1;
    }
    struct servent se, *res = NULL;
    char buf[1024];
    if (getservbyname_r(port, "tcp", &se, buf, sizeof buf, &res) != 0 || !res) return -1;
    return ntohs((uint16_t)res->s_port);
}

int comsListenAttempt(int* fd, const char* port, const char* name, int queue, bool nonBlocking, bool last,
                      const ListenTexts& t) {
    if (*fd < 0) {
        *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
        if (*fd < 0) {
            CLOGE(ERROR, errno, t.noSocket, name);
            return -1;
        }
        int one = 1;
        setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    int p = comsPortNumber(port);
    if (p < 0) {
        CLOG(DEBUG, t.noService, name);
        ::close(*fd);
        *fd = -1;
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)p);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(*fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        int en = errno;
        if (en == EADDRINUSE && !last) {
            CLOG(DEBUG, t.inUse, name);
            return 1;
        }
        CLOGE(DEBUG, en, t.bindFailed, name);
        ::close(*fd);
        *fd = -1;
        return -1;
    }
    if (::listen(*fd, queue) != 0) {
        ::close(*fd);
        *fd = -1;
        CLOG(DEBUG, t.listenFailed, name);
        return -1;
    }
    return 0;
}

int comsBindWithRetry(const std::function<int(int, bool)>& attempt, unsigned sleepMs, const char* port) {
    // A process that listens serves connections: thousands of agents must fit under its limit.
    static std::once_flag raised;
    std::call_once(raised, [] { s_raiseDescriptorLimit(); });
    unsigned interval = sleepMs ? sleepMs : bindIntervalMs.load();
    int r = -1;
    for (int i = 1; i <= kBindAttempts; i++) {
        r = attempt(i, i == kBindAttempts);
        if (r != 1) return r;
        // The per-attempt line is the coms area's; someone starting the daemon sees this one.
        if (i == 1 && port)
            log(0, "Port %s is already in use; retrying every %.3g s, %d attempts in all", port,
                interval / 1000.0, kBindAttempts);
        if (waitOrStop(interval)) return COMS_BIND_STOPPED;
    }
    return r == 0 ? 0 : -1;
}

int comsPrivilegedPortsEnd() {
    int end = 1024;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re");
    if (f) {
        int v = 0;
        if (fscanf(f, "%d", &v) == 1 && v >= 0 && v < end) end = v;
        fclose(f);
    }
    return end;
}

bool comsBindPrivileged(int fd) {
    int end = comsPrivilegedPortsEnd();
    int start = end / 2;
    // Too few ports only root may bind: low ones all the same, whose owner the listener asks the
    // kernel about.
    if (end - start < 16) {
        start = kOwnPortsEnd / 2;
        end = kOwnPortsEnd;
    }
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}());
    int one = 1;
    // A port an earlier link of ours left waiting may be had again, for another pair.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    for (int tries = 0; tries < 32; tries++) {
        int port;
        {
            std::lock_guard<std::mutex> g(m);
            port = std::uniform_int_distribution<int>(start, end - 1)(rng);
        }
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0) return true;
        if (errno != EADDRINUSE) return false;
    }
    return false;
}

bool comsOwnLoopbackPeer(int peerPort, int localPort) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct {
        struct nlmsghdr h;
        struct inet_diag_req_v2 r;
    } req;
    memset(&req, 0, sizeof req);
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.sdiag_family = AF_INET;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = 1u << TCP_ESTABLISHED;
    // The peer's socket, seen from its side: its own port first.
    req.r.id.idiag_sport = htons((uint16_t)peerPort);
    req.r.id.idiag_dport = htons((uint16_t)localPort);
    req.r.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    req.r.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    bool own = false;
    // The kernel answers within the send: nothing here waits.
    if (sendto(nl, &req, sizeof req, 0, (struct sockaddr*)&kernel, sizeof kernel) == (ssize_t)sizeof req) {
        alignas(struct nlmsghdr) char buf[1024];
        ssize_t n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
        struct nlmsghdr* h = (struct nlmsghdr*)buf;
        if (n > 0 && NLMSG_OK(h, (size_t)n) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const struct inet_diag_msg* m = (const struct inet_diag_msg*)NLMSG_DATA(h);
            // Only a live link counts: a socket in its wait after a close, or a listener at that
            // port, is reported as root's whoever opened the link.
            own = m->idiag_state == TCP_ESTABLISHED && m->id.idiag_sport == htons((uint16_t)peerPort) &&
                  m->id.idiag_dport == htons((uint16_t)localPort) &&
                  m->id.idiag_src[0] == htonl(INADDR_LOOPBACK) &&
                  m->id.idiag_dst[0] == htonl(INADDR_LOOPBACK) && m->idiag_inode != 0 &&
                  (m->idiag_uid == 0 || m->idiag_uid == geteuid());
        }
    }
    close(nl);
    return own;
}
