// A TCP relay between clients and a server, for servers that stop reading: each link accepted is
// relayed both ways until it is told to take none of that link's client bytes any more, as a server
// that reads nothing. Links are numbered in their order of arrival, from 0. Every wait is bounded.
#ifndef QIB_DIRECTORY_TESTS_RELAY_SUPPORT_H
#define QIB_DIRECTORY_TESTS_RELAY_SUPPORT_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class Relay {
public:
    ~Relay() {
        _quit = true;
        if (_thread.joinable()) _thread.join();
        for (const Pair& x : _pairs) {
            close(x.client);
            close(x.server);
        }
        if (_listen >= 0) close(_listen);
    }
    // Listens on a free loopback port (port()) and relays to toPort there.
    bool start(int toPort) {
        _to = toPort;
        _listen = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1, small = 16 << 10;
        setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Small windows: what the server does not take waits in the client's own queue.
        setsockopt(_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(_listen, (sockaddr*)&a, sizeof a) != 0 || listen(_listen, 64) != 0) return false;
        socklen_t n = sizeof a;
        getsockname(_listen, (sockaddr*)&a, &n);
        _port = ntohs(a.sin_port);
        _thread = std::thread([this] { run(); });
        return true;
    }
    int port() const { return _port; }
    // The n-th link's client bytes are taken no more.
    void stopReading(int n) {
        std::lock_guard<std::mutex> g(_mu);
        _deaf.insert(n);
    }
    // The same for the newest link.
    void stopReading() {
        std::lock_guard<std::mutex> g(_mu);
        _deaf.insert(_accepted - 1);
    }
    // Links accepted so far: the next one's number.
    int accepted() {
        std::lock_guard<std::mutex> g(_mu);
        return _accepted;
    }

private:
    struct Pair {
        int client, server, n;
    };
    static bool writeAll(int fd, const char* p, ssize_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, (size_t)n);
            if (w <= 0) return false;
            p += w;
            n -= w;
        }
        return true;
    }
    void run() {
        std::vector<char> buf(65536);
        while (!_quit.load()) {
            std::vector<pollfd> p;
            p.push_back({_listen, POLLIN, 0});
            {
                // The pairs are this thread's; the lock covers which of them are deaf.
                std::lock_guard<std::mutex> g(_mu);
                for (const Pair& x : _pairs) {
                    p.push_back({x.server, POLLIN, 0});
                    p.push_back({x.client, (short)(_deaf.count(x.n) ? 0 : POLLIN), 0});
                }
            }
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            std::vector<size_t> gone;
            for (size_t i = 0; i < _pairs.size(); i++) {
                Pair& x = _pairs[i];
                short fromServer = p[1 + 2 * i].revents, fromClient = p[2 + 2 * i].revents;
                bool ok = true;
                if (fromServer & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = read(x.server, buf.data(), buf.size());
                    ok = n > 0 && writeAll(x.client, buf.data(), n);
                }
                if (ok && (fromClient & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = read(x.client, buf.data(), buf.size());
                    ok = n > 0 && writeAll(x.server, buf.data(), n);
                }
                if (!ok) gone.push_back(i);
            }
            for (size_t k = gone.size(); k-- > 0;) {
                close(_pairs[gone[k]].client);
                close(_pairs[gone[k]].server);
                _pairs.erase(_pairs.begin() + (long)gone[k]);
            }
            if (p[0].revents & POLLIN) {
                int c = accept(_listen, nullptr, nullptr);
                if (c < 0) continue;
                int s = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((uint16_t)_to);
                if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
                    close(c);
                    close(s);
                    continue;
                }
                std::lock_guard<std::mutex> g(_mu);
                _pairs.push_back(Pair{c, s, _accepted++});
            }
        }
    }
    int _listen = -1, _to = 0, _port = 0;
    std::atomic<bool> _quit{false};
    std::mutex _mu;
    std::set<int> _deaf;
    std::vector<Pair> _pairs;
    int _accepted = 0;
    std::thread _thread;
};

#endif
