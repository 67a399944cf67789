// qib-net-peer in a process of its own, driven line by line through two pipes, and the client
// identity the peer's tests present. Every wait is bounded. Kept apart from the network provider's
// fixture so a program can use the peer without naming the provider's class.
#ifndef QIB_DIRECTORY_TESTS_PEER_PROCESS_H
#define QIB_DIRECTORY_TESTS_PEER_PROCESS_H

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/sem.h"
#include "runtime/tests/coms_support.h"
#include "tests/support/stacks.h"
#include "tests/support/waits.h"

// Call start before cmd, count or wait. Commands are strictly one line out and one line back, so
// two callers must not overlap. The destructor calls stop, which reaps the child.
class PeerProcess {
public:
    ~PeerProcess() { stop(); }

    // The environment variable wins, then the path relative to the working directory, then one
    // relative to the test program: /a/b/t gives /a/b/../tests/peer/qib-net-peer.
    static std::string path() {
        const char* env = getenv("QIB_NET_PEER");
        if (env) return env;
        if (access("tests/peer/qib-net-peer", X_OK) == 0) return "tests/peer/qib-net-peer";
        char exe[PATH_MAX] = {0};
        // readlink adds no terminating NUL, so the string is built from the returned length.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = n > 0 ? std::string(exe, n) : std::string();
        dir = dir.substr(0, dir.rfind('/'));
        return dir + "/../tests/peer/qib-net-peer";
    }

    bool start() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
        // Built before the fork, so the child allocates nothing between fork and exec.
        std::string p = path();
        _pid = fork();
        if (_pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // If the child kept this write end, it would never see end of file on its own input.
            close(toChild[1]);
            close(fromChild[0]);
            execl(p.c_str(), "qib-net-peer", (char*)nullptr);
            // _exit skips the exit handlers and stdio buffers inherited from the test program. A
            // failed exec is not reported by start, which checks only the fork.
            _exit(127);
        }
        close(toChild[0]);
        // With the parent's copy closed, a read from _out reports end of file once the child is
        // gone.
        close(fromChild[1]);
        _in = toChild[1];
        _out = fromChild[0];
        return _pid > 0;
    }

    // Sends one command and returns its answer line ("" after 30 s without one).
    std::string cmd(const std::string& line) {
        std::string l = line + "\n";
        if (write(_in, l.data(), l.size()) != (ssize_t)l.size()) return "";
        std::string out;
        long long end = qib_monotonic_ms() + testwait::ms(30000);
        for (;;) {
            // Look in the buffer before polling, because one read may bring more than a line. With
            // "OK\nLA" buffered, "OK" is returned and "LA" stays for the next call.
            size_t nl = _buf.find('\n');
            if (nl != std::string::npos) {
                out = _buf.substr(0, nl);
                _buf.erase(0, nl + 1);
                return out;
            }
            // The deadline covers the whole answer, so partial reads do not extend it.
            int left = (int)(end - qib_monotonic_ms());
            if (left <= 0) return "";
            struct pollfd pf = {_out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) return "";
            char b[4096];
            ssize_t n = read(_out, b, sizeof b);
            if (n <= 0) return "";
            _buf.append(b, n);
        }
    }

    // The number is taken from the seventh character on, so the answer needs a six-character
    // prefix.
    int count(int type) { return atoi(cmd("count " + std::to_string(type)).substr(6).c_str()); }
    // The peer does the waiting. Keep ms below the 30 s limit in cmd, since an answer that comes
    // too late counts as false.
    bool wait(int type, int n, int ms) {
        return cmd("wait " + std::to_string(type) + " " + std::to_string(n) + " " + std::to_string(testwait::ms(ms))) ==
               "OK";
    }

    pid_t pid() const { return _pid; }

    void stop() {
        // Makes a second call, or a call without a running child, do nothing.
        if (_pid <= 0) return;
        ssize_t w = write(_in, "quit\n", 5);
        (void)w;
        close(_in);
        for (int i = 0; i < 500; i++) {
            if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = 0;
                break;
            }
            usleep(10000);
        }
        if (_pid > 0) {
            // The stacks must be printed before the kill, while the process still has them.
            teststacks::print(_pid, "the peer did not end within 5 s of quit");
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
            _pid = 0;
        }
        // Closed only after the child has ended, so its last output does not meet a closed pipe.
        close(_out);
    }

private:
    pid_t _pid = 0;
    int _in = -1;
    int _out = -1;
    std::string _buf;
};

// Created on first use and shared by later callers. It is never deleted, so no destructor runs at
// program exit.
inline TestIdentity& clientIdentity() {
    static TestIdentity* id = new TestIdentity("client");
    return *id;
}

#endif
