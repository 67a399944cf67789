// What a test sees of a running daemon from outside: its open descriptors and its resident size.
#ifndef QIB_TESTS_E2E_DAEMON_WATCH_H
#define QIB_TESTS_E2E_DAEMON_WATCH_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {

inline int fdCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

inline long rssKb(pid_t pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

// The largest resident size of pid while it runs.
class RssWatch {
public:
    explicit RssWatch(pid_t pid) : _pid(pid), _base(rssKb(pid)), _peak(_base) {
        _t = std::thread([this] {
            while (!_stop) {
                long v = rssKb(_pid);
                if (v > _peak) _peak = v;
                usleep(20000);
            }
        });
    }
    ~RssWatch() {
        _stop = true;
        _t.join();
    }
    long growthKb() const { return _peak - _base; }

private:
    pid_t _pid;
    long _base;
    std::atomic<long> _peak;
    std::atomic<bool> _stop{false};
    std::thread _t;
};

}  // namespace e2e

#endif
