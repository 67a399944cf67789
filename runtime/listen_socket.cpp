#include "runtime/listen_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "runtime/log.h"
#include "runtime/qibrane_os.h"

#define CLOG(level, ...) log(_debug_coms, level, 0, 0, __VA_ARGS__)
#define CLOGE(level, err, ...) log(_debug_coms, level, err, 0, __VA_ARGS__)

namespace {
const int kBindAttempts = 20;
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

int comsBindWithRetry(const std::function<int(int, bool)>& attempt, unsigned sleepMs) {
    // A process that listens serves connections: thousands of agents must fit under its limit.
    static std::once_flag raised;
    std::call_once(raised, [] { s_raiseDescriptorLimit(); });
    int r = -1;
    for (int i = 1; i <= kBindAttempts; i++) {
        r = attempt(i, i == kBindAttempts);
        if (r != 1) return r;
        struct timespec ts = {(time_t)(sleepMs / 1000), (long)(sleepMs % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return r == 0 ? 0 : -1;
}
