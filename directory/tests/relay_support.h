// A TCP relay between clients and a server, for servers that stop reading: each link accepted is
// relayed both ways until it is told to take none of that link's client bytes any more, as a server
// that reads nothing. Links are numbered in their order of arrival, from 0. New links may be held
// unaccepted for a while: a client that dropped its link then has none other. Every wait is bounded:
// the relay's sockets never block, so one link that takes nothing holds up no other.
#ifndef QIB_DIRECTORY_TESTS_RELAY_SUPPORT_H
#define QIB_DIRECTORY_TESTS_RELAY_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class Relay {
public:
    ~Relay() { stop(); }
    // Stops relaying and closes every end, as a relay that goes.
    void stop() {
        _quit = true;
        if (_thread.joinable()) _thread.join();
        for (const Pair& x : _pairs) {
            close(x.client);
            close(x.server);
        }
        _pairs.clear();
        if (_listen >= 0) close(_listen);
        _listen = -1;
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
    // While held, new links wait unaccepted (the kernel's queue takes them; their clients hear
    // nothing) until let go.
    void holdAccepts(bool held) { _holdAccepts = held; }
    // The client's socket of the newest link, when that client runs in this process: -1 when there
    // is none. What its kernel may hold of the client's bytes is the test's to bound.
    int clientSocket() {
        int clientPort = 0;
        {
            std::lock_guard<std::mutex> g(_mu);
            clientPort = _newestClientPort;
        }
        DIR* d = clientPort ? opendir("/proc/self/fd") : nullptr;
        int found = -1;
        while (d && found < 0) {
            dirent* e = readdir(d);
            if (!e) break;
            int fd = atoi(e->d_name);
            sockaddr_in own{}, peer{};
            socklen_t n1 = sizeof own, n2 = sizeof peer;
            if (fd > 2 && getsockname(fd, (sockaddr*)&own, &n1) == 0 && own.sin_family == AF_INET &&
                ntohs(own.sin_port) == clientPort && getpeername(fd, (sockaddr*)&peer, &n2) == 0 &&
                ntohs(peer.sin_port) == _port)
                found = fd;
        }
        if (d) closedir(d);
        return found;
    }
    // The most the kernel takes in of a deaf link's client bytes at this end (its receive buffer).
    int clientWindow() {
        int n = 0;
        socklen_t len = sizeof n;
        return getsockopt(_listen, SOL_SOCKET, SO_RCVBUF, &n, &len) == 0 ? n : -1;
    }
    // Links accepted so far: the next one's number.
    int accepted() {
        std::lock_guard<std::mutex> g(_mu);
        return _accepted;
    }

private:
    struct Pair {
        int client, server, n;
        // Read from one end and not yet taken by the other: nothing more is read from an end while
        // the other has not taken what came before.
        std::string toClient, toServer;
    };
    // Reads what fd has into out; false when the end is gone.
    static bool take(int fd, std::vector<char>& buf, std::string& out) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) out.append(buf.data(), (size_t)n);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    // Writes what it takes of pending to fd; false when the end is gone.
    static bool give(int fd, std::string& pending) {
        if (pending.empty()) return true;
        ssize_t n = write(fd, pending.data(), pending.size());
        if (n > 0) pending.erase(0, (size_t)n);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    void run() {
        std::vector<char> buf(65536);
        while (!_quit.load()) {
            std::vector<pollfd> p;
            p.push_back({_listen, (short)(_holdAccepts.load() ? 0 : POLLIN), 0});
            std::vector<bool> deaf;
            {
                // The pairs are this thread's; the lock covers which of them are deaf.
                std::lock_guard<std::mutex> g(_mu);
                for (const Pair& x : _pairs) deaf.push_back(_deaf.count(x.n) != 0);
            }
            for (size_t i = 0; i < _pairs.size(); i++) {
                // An end nothing is wanted of is not polled: its hang-up would wake the loop at once
                // while the other end has yet to take what it sent.
                const Pair& x = _pairs[i];
                short server = (x.toClient.empty() ? POLLIN : 0) | (x.toServer.empty() ? 0 : POLLOUT);
                short client = (x.toServer.empty() && !deaf[i] ? POLLIN : 0) | (x.toClient.empty() ? 0 : POLLOUT);
                bool watchClient = client || x.toServer.empty();
                p.push_back({server ? x.server : -1, server, 0});
                p.push_back({watchClient ? x.client : -1, client, 0});
            }
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            std::vector<size_t> gone;
            for (size_t i = 0; i < _pairs.size(); i++) {
                Pair& x = _pairs[i];
                short fromServer = p[1 + 2 * i].revents, fromClient = p[2 + 2 * i].revents;
                bool ok = true;
                if (x.toClient.empty() && (fromServer & (POLLIN | POLLHUP | POLLERR)))
                    ok = take(x.server, buf, x.toClient);
                // A deaf client's end is read only to see it go.
                if (ok && x.toServer.empty() &&
                    (fromClient & (deaf[i] ? POLLHUP | POLLERR : POLLIN | POLLHUP | POLLERR)))
                    ok = take(x.client, buf, x.toServer);
                if (ok) ok = give(x.client, x.toClient) && give(x.server, x.toServer);
                if (!ok) gone.push_back(i);
            }
            for (size_t k = gone.size(); k-- > 0;) {
                close(_pairs[gone[k]].client);
                close(_pairs[gone[k]].server);
                _pairs.erase(_pairs.begin() + (long)gone[k]);
            }
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                int c = accept(_listen, (sockaddr*)&from, &fromLen);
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
                fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
                fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
                std::lock_guard<std::mutex> g(_mu);
                _newestClientPort = ntohs(from.sin_port);
                _pairs.push_back(Pair{c, s, _accepted++, "", ""});
            }
        }
    }
    int _listen = -1, _to = 0, _port = 0;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _holdAccepts{false};
    std::mutex _mu;
    std::set<int> _deaf;
    std::vector<Pair> _pairs;
    int _accepted = 0;
    int _newestClientPort = 0;
    std::thread _thread;
};

#endif
