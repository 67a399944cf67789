// qib-flood-peer run by a test: started with its arguments after the program's path, its "ready"
// awaited on its output, killed and reaped when the object goes. The test target defines
// QIB_FLOOD_PEER_PATH.
#ifndef QIB_TESTS_SUPPORT_FLOODPEER_H
#define QIB_TESTS_SUPPORT_FLOODPEER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/waits.h"

class FloodPeer {
public:
    explicit FloodPeer(const std::vector<std::string>& args) {
        std::vector<std::string> all = {QIB_FLOOD_PEER_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            dup2(p[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        _out = p[0];
    }
    ~FloodPeer() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_out >= 0) close(_out);
    }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;
    // Its first round of links is open, within ms (stretched).
    bool ready(int ms) {
        struct pollfd p = {_out, POLLIN, 0};
        char buf[16];
        return _out >= 0 && poll(&p, 1, testwait::ms(ms)) == 1 && read(_out, buf, sizeof buf) > 0;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
};

#endif
