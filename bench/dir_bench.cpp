// Directory searches per second from concurrent clients: a primary qibraned serving the bench
// module's indexed "benchobj" tree over TLS, beside slapd serving the same tree from an mdb database
// with equality indexes, queried through libldap. Each client holds one connection and runs one
// search at a time; searches find one entry (by uid) or 25 (by departmentNumber), and every reply
// is decoded to its attribute values on both sides.
//
// Usage: dir_bench [--clients N] [--entries N] [--seconds S] [--procs N] [--blocking]
//                  [--slapd PATH | --no-slapd]
// qibraned's clients are spread over --procs processes (4), each logged in once with its own
// connection thread; each client sends its next search from the reply's callback on that thread,
// the client library's own way, or with --blocking from a thread of its own that waits for each
// reply. slapd's clients are threads of this process in libldap's synchronous calls.
// bench/dir_bench.sh installs slapd and libldap and builds and runs this in a Release tree.
#include <ldap.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "tests/e2e/harness.h"

namespace {

// main fills this from the arguments and refuses values below 1, or below 25 for entries, before
// anything uses it.
struct Options {
    int clients = 64;
    // Searches by departmentNumber draw from entries / 25 full groups. With 10010 entries that is
    // 400 groups, and the 10 entries left over are not searched for that way.
    int entries = 10000;
    int seconds = 5;
    std::string slapd = "/usr/sbin/slapd";
    // qibraned's clients as threads that wait for each reply, instead of sending the next search
    // from the reply's callback.
    bool blocking = false;
    // Processes qibraned's clients are spread over.
    int procs = 4;
};

// The monotonic clock, so that a change of the system time during a load does not bend the
// figures.
double nowSec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Must give the same text as the search values, which are formatted with u%05d as well. Five
// digits is a minimum width: 7 gives u00007 and 123456 gives u123456.
void uidOf(int i, char* buf, size_t n) { snprintf(buf, n, "u%05d", i); }

// What one load phase measured; CPU time in microseconds per search, of the server and of this
// process (the clients).
struct Figures {
    // Completed searches per second in the counted window. Failed ones go to errors and do not
    // raise the rate.
    double rate = 0;
    long errors = 0;
    // For qibraned, runQibrane sums clientCpu over its client processes rather than taking it from
    // this one.
    double serverCpu = 0, clientCpu = 0;
};

// User and system time of a process in seconds, from /proc.
double cpuSeconds(pid_t pid) {
    std::string s = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or a closing one, so
    // parsing starts after the last one in the line.
    size_t at = s.rfind(')');
    // A process that is gone or cannot be read counts as 0 seconds.
    if (at == std::string::npos) return 0;
    unsigned long long ut = 0, st = 0;
    // Fields after the name: state is the 3rd; utime and stime are the 14th and 15th.
    if (sscanf(s.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return 0;
    // The kernel reports clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
    // s.
    return (ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The counters of one load phase, shared by its clients.
struct Load {
    // Two flags, because clients run before and after the counted window: counting marks the
    // window, stop ends the clients. The object has to outlive the clients that use it.
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<long> done{0}, errors{0};
    // A search counts by the moment it ends, so one sent during warm-up and answered inside the
    // window is included. Relaxed order is enough, as the flag guards no other data.
    void count(bool ok) {
        if (counting.load(std::memory_order_relaxed)) (ok ? done : errors)++;
    }
};

// One second of warm-up, then seconds of counted searches; stops the load.
Figures measure(pid_t server, int seconds, Load& load) {
    // Lets connections and caches settle while clients already search but nothing is counted.
    sleep(1);
    // CPU time is read just outside the counted window at both ends, so it covers nearly the same
    // searches as done.
    double server0 = cpuSeconds(server), client0 = cpuSeconds(getpid());
    load.counting = true;
    double start = nowSec();
    sleep(seconds);
    load.counting = false;
    // Divides by the measured time, since sleep may run over.
    double elapsed = nowSec() - start;
    double server1 = cpuSeconds(server), client1 = cpuSeconds(getpid());
    // Set after the last CPU reading, so the winding down of the clients is not charged to the
    // load.
    load.stop = true;
    Figures f;
    f.rate = load.done.load() / elapsed;
    f.errors = load.errors.load();
    // Without a completed search there is nothing to divide by and both CPU figures stay 0.
    // Otherwise 2 s of CPU over 100000 searches give 20 us each.
    if (load.done.load() > 0) {
        f.serverCpu = (server1 - server0) * 1e6 / load.done.load();
        f.clientCpu = (client1 - client0) * 1e6 / load.done.load();
    }
    return f;
}

// Runs work(client, rng) on a thread per client, one blocking search after the other. work
// answers false on a failed search.
template <class Work>
Figures drive(pid_t server, int clients, int seconds, Work work) {
    // Lives on this stack, which holds because the threads are joined before the return.
    Load load;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        // c is captured by value, because the loop changes it while the threads start; the rest is
        // shared by reference.
        threads.emplace_back([&, c] {
            // A fixed seed per client makes each run draw the same sequence, while clients differ
            // from one another.
            std::mt19937 rng(1234 + c);
            while (!load.stop.load(std::memory_order_relaxed)) load.count(work(c, rng));
        });
    }
    // measure sets stop before it returns; without that the joins below would not end.
    Figures f = measure(server, seconds, load);
    for (auto& t : threads) t.join();
    return f;
}

// ---------------------------------------------------------------- qibraned

// One directory connection with one search in flight at a time: either a thread waits for each
// reply (search), or each reply, on the connection's thread, sends the next search (start).
class Client : public ConnectionListener {
public:
    Client(const std::string& port, X509* cert, EVP_PKEY* key, int seed) : _rng(seed) {
        _c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DIRECTORY);
        // The listener is set before connect, so that the outcome of the connection finds it in
        // place.
        _c->_listener = this;
        _c->connect();
    }
    int onReceive(Connection*, Message* m) override {
        // A non-null _load selects callback mode; otherwise the reply belongs to a thread waiting
        // in search and is queued for it.
        if (Load* load = _load.load()) {
            // With one search in flight the reply must answer the latest _id. A wrong id, a
            // decoding error or another number of entries counts as a failed search.
            load->count(entries(m, _id) == _want);
            delete m;
            if (load->stop.load() || sendNext() != 0) {
                std::lock_guard<std::mutex> g(_m);
                // Clearing _load is the last use of the Load by this client. It is done under the
                // lock, together with the wake-up, so that waitIdle cannot miss it and the owner
                // may free the Load afterwards.
                _load = nullptr;
                _cv.notify_all();
            }
            return 1;
        }
        std::lock_guard<std::mutex> g(_m);
        _got.push_back(m);
        _cv.notify_one();
        return 1;
    }
    // Searches for want entries (1: by uid, 25: by departmentNumber) until load stops.
    void start(Load* load, int want, const Principal* p, int entries) {
        // The parameters are set before _load, because storing _load is what lets the connection's
        // thread read them.
        _want = want;
        _p = p;
        _entries = entries;
        // Set before sending: the reply can arrive before sendNext returns, and with _load still
        // null it would be queued instead of counted.
        _load = load;
        if (sendNext() != 0) {
            std::lock_guard<std::mutex> g(_m);
            // Nothing was sent, so no reply will clear this; without it waitIdle would run to its
            // timeout.
            _load = nullptr;
        }
    }
    // Waits at most ms for the search in flight after the load stopped.
    bool waitIdle(int ms) {
        // A true result means the connection's thread has let go of the Load. In blocking mode
        // _load was never set, so this returns at once.
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _load == nullptr; });
    }
    ~Client() override {
        // The connection goes first, since its callbacks fill the queue that is emptied next.
        Connection::destroy(_c);
        for (Message* m : _got) delete m;
    }
    // Waits for the first outcome of the connection, so a refusal gives false at once instead of
    // after ms.
    bool waitUp(int ms) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _state != 0; });
        return _state == 1;
    }
    void onNoConnect(Connection*, int) override { setState(2); }
    void onLost(Connection*) override { setState(3); }
    void onClosed(Connection*) override { setState(3); }
    void onConnectComplete(Connection*) override { setState(1); }

    // Searches and decodes the reply: the number of entries found, or -1.
    int search(const Principal* p, const DirNameEntry& e) {
        // A new id for each search lets entries reject a reply that belongs to another one.
        long long id = ++_id;
        if (_c->send(DirProtocol::search(M_SEARCH, nullptr, id, p, host(), &e, nullptr)) != 0) return -1;
        Message* m = nullptr;
        {
            std::unique_lock<std::mutex> g(_m);
            // Wakes for a reply or for a lost connection, so a dropped link does not cost the full
            // 10 seconds.
            if (!_cv.wait_for(g, std::chrono::seconds(10), [&] { return !_got.empty() || _state > 1; }))
                return -1;
            // The queue decides, not the state: a reply that came in before the connection was
            // lost is still used.
            if (_got.empty()) return -1;
            m = _got.front();
            _got.pop_front();
        }
        // Decoded outside the lock, so that the connection's thread can deliver meanwhile.
        int n = entries(m, id);
        delete m;
        return n;
    }

private:
    static DirectoryObject* host() {
        // One object shared by the searches of this process. The language makes the first
        // initialisation of a local static safe between threads.
        static DirectoryObject h("Hhost", nullptr);
        return &h;
    }
    // The entries of a search reply to id, or -1.
    static int entries(Message* m, long long id) {
        // Each failure gives -1, which equals neither 1 nor 25, so the caller's comparison with
        // the wanted count records it as an error.
        if (m->type != M_SEARCH_REPLY) return -1;
        DirItems items;
        if (DirProtocol::read(m, DIR_CLIENT_SIDE, items) != 0 || items.requestId != id || !items.results)
            return -1;
        return items.results->getCount();
    }
    // Runs first on the thread that calls start and then on the connection's thread, but not on
    // both at once, because the next search is sent after the reply to the last. That is why _rng
    // and _id need no lock.
    int sendNext() {
        char value[16];
        // A uid is drawn from the entries and a department from the full groups of 25: with 10000
        // entries, u00000 to u09999 or d0000 to d0399.
        if (_want == 1)
            snprintf(value, sizeof value, "u%05d", (int)(_rng() % _entries));
        else
            snprintf(value, sizeof value, "d%04d", (int)(_rng() % (_entries / 25)));
        DirNameEntry e("benchobj", _want == 1 ? "uid" : "departmentNumber", value);
        return _c->send(DirProtocol::search(M_SEARCH, nullptr, ++_id, _p, host(), &e, nullptr));
    }

    std::mt19937 _rng;
    // Null while no callback load runs. Atomic because onReceive reads it without taking _m.
    std::atomic<Load*> _load{nullptr};
    int _want = 1, _entries = 1;
    const Principal* _p = nullptr;

private:
    // Wakes both kinds of waiter on _cv: waitUp, for the connection, and search, which gives up
    // when the state passes 1.
    void setState(int s) {
        std::lock_guard<std::mutex> g(_m);
        _state = s;
        _cv.notify_all();
    }
    Connection* _c;
    // Guards _got and _state, and the clearing of _load that waitIdle waits for.
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<Message*> _got;
    // 0 while connecting, 1 connected, 2 refused, 3 lost or closed.
    int _state = 0;
    long long _id = 0;
};

// -1 means not running. onInterrupt tests for > 0 because kill with pid -1 would signal every
// process the user is allowed to signal.
volatile pid_t daemonPid = -1, slapdPid = -1;
std::vector<pid_t> clientPids;
void onInterrupt(int sig) {
    for (pid_t p : clientPids) kill(p, SIGKILL);
    if (daemonPid > 0) kill(daemonPid, SIGKILL);
    if (slapdPid > 0) kill(slapdPid, SIGKILL);
    // The shell's convention for death by a signal: SIGINT, number 2, gives 130.
    _exit(128 + sig);
}

// Makes a new password for each run: 32 characters drawn from 36. It goes into the module's
// configuration, and the client processes have it through fork.
std::string randomText() {
    std::random_device rd;
    char buf[33];
    for (int i = 0; i < 32; i++) buf[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    buf[32] = 0;
    return buf;
}

// One client process: logs in, holds its share of the connections and runs the loads the parent
// asks for on cmd ('a' 1-entry, 'b' 25-entry, 'c' count from now, 'd' stop and report, 'q' end),
// answering on res ("ready", then "<done> <errors>" for each load).
int clientProcess(const Options& o, const std::string& port, const std::string& password, int first, int n,
                  int cmd, int res) {
    // Answers are single lines; the newline matters, because readLine in the parent returns a line
    // only when it sees one.
    auto reply = [&](const std::string& text) {
        return write(res, text.c_str(), text.size()) == (ssize_t)text.size();
    };
    // Done in the child, after the fork: a fork carries over just the calling thread, so a
    // connection thread started in the parent would be missing here.
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    int err = 0;
    Directory* dir = Directory::authenticate(e2e::kDomain, "127.0.0.1", port.c_str(), "qibbench",
                                             password.c_str(), nullptr, &err);
    if (!dir) {
        reply("fail login " + std::to_string(err) + "\n");
        return 1;
    }
    // The clients keep plain pointers to this principal during a load, so it has to outlast the
    // loads.
    std::unique_ptr<Principal> principal(Principal::createFromCertificate(dir->cert));
    std::vector<std::unique_ptr<Client>> clients;
    // Connections are started together and waited for afterwards, so their handshakes overlap. The
    // seed counts across processes: with 64 clients in 4 processes the second has first = 16 and
    // seeds 1250 to 1265.
    for (int i = 0; i < n; i++) clients.emplace_back(new Client(port, dir->cert, dir->key, 1234 + first + i));
    for (auto& c : clients)
        if (!c->waitUp(30000)) {
            reply("fail connect\n");
            return 1;
        }
    reply("ready\n");
    std::unique_ptr<Load> load;
    std::vector<std::thread> threads;
    for (;;) {
        char c = 0;
        // End of file counts as 'q', so a child does not stay behind when the parent is gone.
        if (read(cmd, &c, 1) != 1 || c == 'q') break;
        if (c == 'a' || c == 'b') {
            int want = c == 'a' ? 1 : 25;
            // Starts the counters at 0. The previous Load may be freed here because its 'd' was
            // answered only after the threads had joined and the clients were idle.
            load.reset(new Load);
            Load* l = load.get();
            if (!o.blocking) {
                // Starts one search per client and returns to the command loop; from then on the
                // replies keep the load going.
                for (auto& cl : clients) cl->start(l, want, principal.get(), o.entries);
                continue;
            }
            for (int i = 0; i < n; i++) {
                // i, want and l are copied, since they change or go out of scope while the thread
                // runs. Thread i uses client i alone, which keeps it to one search in flight.
                threads.emplace_back([&, i, want, l] {
                    std::mt19937 rng(4321 + first + i);
                    while (!l->stop.load(std::memory_order_relaxed)) {
                        char value[16];
                        if (want == 1)
                            snprintf(value, sizeof value, "u%05d", (int)(rng() % o.entries));
                        else
                            snprintf(value, sizeof value, "d%04d", (int)(rng() % (o.entries / 25)));
                        DirNameEntry e("benchobj", want == 1 ? "uid" : "departmentNumber", value);
                        l->count(clients[i]->search(principal.get(), e) == want);
                    }
                });
            }
        } else if (c == 'c' && load) {
            // The parent sends 'c' to the processes after its warm-up second, so they open their
            // windows at about the same time.
            load->counting = true;
        } else if (c == 'd' && load) {
            // Counting ends before stop is set, so replies that drain afterwards do not enter the
            // figures.
            load->counting = false;
            load->stop = true;
            for (auto& t : threads) t.join();
            threads.clear();
            bool idle = true;
            // waitIdle stands before the && so that it is called for the remaining clients even
            // after one has timed out.
            for (auto& cl : clients) idle = cl->waitIdle(15000) && idle;
            if (!idle) {
                reply("fail unanswered\n");
                return 1;
            }
            reply(std::to_string(load->done.load()) + " " + std::to_string(load->errors.load()) + "\n");
        }
    }
    // The connections were made with the certificate and key held by dir, so they go before it.
    clients.clear();
    Directory::dispose(dir);
    return 0;
}

// A line from fd within ms; empty when none came.
std::string readLine(int fd, int ms) {
    std::string line;
    double end = nowSec() + ms / 1000.0;
    while (nowSec() < end) {
        // Polls in steps of at most 100 ms so that the deadline is checked even when nothing
        // arrives.
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        // Reads one byte at a time, so nothing of a following line is taken from the pipe and
        // lost. End of file ends the wait, and a line cut off by it is dropped.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

// The parent's ends of the two pipes: cmd for writing commands and res for reading answers.
struct Child {
    pid_t pid;
    int cmd, res;
};

bool runQibrane(const Options& o, Figures out[2]) {
    std::unique_ptr<e2e::Tree> tree(new e2e::Tree);
    e2e::Tree& t = *tree;
    t.writePrimaryConf();
    std::string password = randomText();
    // The user, password and number of entries must match what the clients log in with and draw
    // their search values from.
    t.addModule("benchsrv", "benchsrv",
                "module-name: benchsrv\nbench-user: qibbench\nbench-password: " + password +
                    "\nbench-entries: " + std::to_string(o.entries) + "\n");
    e2e::Daemon d(t);
    if (!d.start() || !d.waitReady(180000)) {
        printf("dir_bench: qibraned did not start\n%s", d.output().c_str());
        return false;
    }
    daemonPid = d.pid();
    // The clients spread over processes, each with its own connection thread.
    std::vector<Child> children;
    // No more processes than clients, so that each has at least one.
    int procs = std::min(o.procs, o.clients);
    bool ok = true;
    for (int k = 0; k < procs; k++) {
        int cmd[2], res[2];
        if (pipe(cmd) != 0 || pipe(res) != 0) {
            ok = false;
            break;
        }
        // Splits the clients without gaps when the division is uneven: 10 over 4 processes give
        // shares of 2, 3, 2 and 3, starting at 0, 2, 5 and 7.
        int first = o.clients * k / procs, n = o.clients * (k + 1) / procs - first;
        pid_t p = fork();
        if (p == 0) {
            close(cmd[1]);
            close(res[0]);
            // The fork also copied the parent's pipe ends to the earlier children. Left open here,
            // they would keep those children from seeing end of file when the parent closes its
            // own.
            for (auto& c : children) {
                close(c.cmd);
                close(c.res);
            }
            // _exit ends the child without unwinding this function, whose tree and daemon belong
            // to the parent.
            _exit(clientProcess(o, t.dirPort, password, first, n, cmd[0], res[1]));
        }
        // Once the parent has closed its copy of the child's end, a child that dies shows up in
        // readLine as end of file rather than a full timeout.
        close(cmd[0]);
        close(res[1]);
        children.push_back(Child{p, cmd[1], res[0]});
        clientPids.push_back(p);
    }
    for (auto& c : children) {
        // After a failed pipe the wait is skipped, but the loop still goes on to the common
        // clean-up.
        std::string line = ok ? readLine(c.res, 60000) : "";
        if (line != "ready") {
            printf("dir_bench: a client process did not start: %s\n",
                   line.empty() ? "no answer" : line.c_str());
            ok = false;
        }
    }
    auto tell = [&](char c) {
        // main ignores SIGPIPE, so writing to a child that has ended fails here and clears ok
        // instead of ending the bench.
        for (auto& ch : children)
            if (write(ch.cmd, &c, 1) != 1) ok = false;
    };
    auto clientCpu = [&] {
        double sum = 0;
        for (auto& ch : children) sum += cpuSeconds(ch.pid);
        return sum;
    };
    // Two loads over the same connections: first searches for one entry, then for 25.
    for (int k = 0; ok && k < 2; k++) {
        tell(k == 0 ? 'a' : 'b');
        // The warm-up second, as in measure; the children count nothing until 'c'.
        sleep(1);
        double server0 = cpuSeconds(d.pid()), client0 = clientCpu();
        tell('c');
        double start = nowSec();
        sleep(o.seconds);
        // Sent before the time is taken, so elapsed covers the window up to the stop command but
        // not the wait for the last replies.
        tell('d');
        double elapsed = nowSec() - start;
        double server1 = cpuSeconds(d.pid()), client1 = clientCpu();
        long done = 0, errors = 0;
        for (auto& ch : children) {
            std::string line = readLine(ch.res, 30000);
            long dn = 0, er = 0;
            // An answer that starts with "fail" or a missing one yields no two numbers. The other
            // children are still read, and ok then keeps the second load from starting.
            if (sscanf(line.c_str(), "%ld %ld", &dn, &er) != 2) {
                printf("dir_bench: a client process failed: %s\n", line.empty() ? "no answer" : line.c_str());
                ok = false;
            }
            done += dn;
            errors += er;
        }
        // done is the sum over the processes, so this is the rate of all clients together.
        out[k].rate = done / elapsed;
        out[k].errors = errors;
        if (done > 0) {
            out[k].serverCpu = (server1 - server0) * 1e6 / done;
            out[k].clientCpu = (client1 - client0) * 1e6 / done;
        }
    }
    // Also sent after a failure, so that children that did start end by themselves.
    tell('q');
    for (auto& ch : children) {
        close(ch.cmd);
        close(ch.res);
        int st;
        bool gone = false;
        // Gives a child up to 100 x 0.1 s = 10 s to log out before it is killed.
        for (int i = 0; i < 100 && !gone; i++) {
            gone = waitpid(ch.pid, &st, WNOHANG) == ch.pid;
            if (!gone) usleep(100000);
        }
        if (!gone) {
            kill(ch.pid, SIGKILL);
            // Collects the killed child so that it does not remain as a zombie.
            waitpid(ch.pid, &st, 0);
        }
    }
    // These pids have been collected and may be given to other processes, so onInterrupt must no
    // longer signal them.
    clientPids.clear();
    d.stop(SIGKILL, 5000);
    daemonPid = -1;
    return ok;
}

// ---------------------------------------------------------------- slapd

const char* const kSuffix = "dc=bench,dc=example";
// ldif puts the person entries below this name, and ldapSearch starts here.
const char* const kBase = "ou=people,dc=bench,dc=example";

std::string ldif(int n) {
    std::string s;
    // Reserves an estimated 260 bytes per entry, so that the text does not have to be copied over
    // and over as it grows.
    s.reserve((size_t)n * 260);
    // Parents come before their children: the suffix, then the people unit, then the persons.
    s += std::string("dn: ") + kSuffix +
         "\nobjectClass: dcObject\nobjectClass: organization\no: bench\ndc: bench\n\n";
    s += std::string("dn: ") + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n";
    for (int i = 0; i < n; i++) {
        char uid[16], dept[16];
        uidOf(i, uid, sizeof uid);
        // Integer division makes groups of 25: entries 0 to 24 get d0000 and entry 60 gets d0002.
        // The 25-entry searches expect exactly this number.
        snprintf(dept, sizeof dept, "d%04d", i / 25);
        s += std::string("dn: uid=") + uid + "," + kBase + "\nobjectClass: inetOrgPerson\nuid: " + uid +
             "\ncn: Bench User " + std::to_string(i) + "\nsn: User" + std::to_string(i) +
             "\ndepartmentNumber: " + dept + "\nmail: " + uid +
             "@bench.example\nemployeeNumber: " + std::to_string(100000 + i) + "\n\n";
    }
    return s;
}

// Runs a program to its end with its output in log. Returns the exit code, 127 when it could not
// be executed, or -1 when a signal ended it. args[0] is the path, as no search through PATH is
// made.
int runWait(const std::vector<std::string>& args, const std::string& log) {
    pid_t p = fork();
    if (p == 0) {
        FILE* f = freopen(log.c_str(), "w", stdout);
        (void)f;
        // Error output joins the log, which the caller prints on failure.
        dup2(1, 2);
        std::vector<char*> v;
        for (auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        v.push_back(nullptr);
        execv(v[0], v.data());
        // Reached only if execv failed; returning instead would leave a second copy of the bench
        // running.
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A self-signed certificate and key for slapd's TLS listener, as PEM files.
bool writeServerIdentity(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    bool ok = false;
    if (key && cert) {
        // Versions count from 0 in the certificate, so 2 stands for X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -120);
        // Valid for a day, which is ample for one run; the start lies two minutes back to allow
        // for clock differences.
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        // This name is part of the certificate, so the entry added below changes it in place and
        // it must not be freed. Using it as the issuer too makes the certificate self-signed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"127.0.0.1", -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        FILE* c = fopen(certPath.c_str(), "w");
        FILE* k = fopen(keyPath.c_str(), "w");
        // Signing comes after the fields are filled in, because the signature covers them. The
        // files are written only if it succeeded and both could be opened.
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && c && k && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) fclose(c);
        if (k) fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Returns a connection that is already bound, or null. The caller ends it with ldap_unbind_ext_s.
LDAP* openLdap(const std::string& uri) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    // The bench's own server on loopback, with a certificate made for the run: the handshake is
    // not what is measured.
    int never = LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
    // Makes libldap build a new TLS context for this handle, so that the option set just before
    // takes effect. 0 asks for a client context.
    int fresh = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    // No name and no credentials: an anonymous bind, which the configuration's "access to * by *
    // read" lets search.
    struct berval none = {0, nullptr};
    // ldap_initialize does not contact the server; the bind opens the connection, so a server that
    // is not up yet is noticed here. runSlapd uses that to wait for the start.
    if (ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// Searches and walks every value of the reply: the number of entries found, or -1.
int ldapSearch(LDAP* ld, const char* filter) {
    // The attributes ldif writes for a person, apart from objectClass. The list ends with a null
    // pointer.
    static const char* attrs[] = {"uid", "cn", "sn", "departmentNumber", "mail", "employeeNumber", nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, filter, const_cast<char**>(attrs), 0, nullptr,
                               nullptr, nullptr, 0, &res);
    int n = -1;
    if (rc == LDAP_SUCCESS) {
        n = 0;
        for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
            n++;
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
                // The values are fetched and freed again without being used, so that the client's
                // cost includes decoding, as it does on the qibraned side.
                struct berval** vals = ldap_get_values_len(ld, e, a);
                if (vals) ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            // 0 because the buffer belongs to the message and is freed with it.
            if (ber) ber_free(ber, 0);
        }
    }
    // A failed search can return a result as well, so it is freed whatever rc says.
    if (res) ldap_msgfree(res);
    return n;
}

// out[0]: plain LDAP, out[1]: LDAP over TLS; each 1-entry and 25-entry searches.
bool runSlapd(const Options& o, Figures out[2][2]) {
    if (access(o.slapd.c_str(), X_OK) != 0) {
        printf("dir_bench: no slapd at %s (bench/dir_bench.sh installs it)\n", o.slapd.c_str());
        return false;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/dir_bench_slapd.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string dir = tmpl;
    std::string conf = dir + "/slapd.conf";
    if (system(("mkdir -p '" + dir + "/db'").c_str()) != 0) return false;
    // The schemas build on one another in this order and define the attributes of inetOrgPerson.
    // The uid and departmentNumber indexes serve the two search filters; without them slapd would
    // go through the whole tree for each search. maxsize limits the database to 1 GiB.
    e2e::writeFile(conf,
                   "include /etc/ldap/schema/core.schema\n"
                   "include /etc/ldap/schema/cosine.schema\n"
                   "include /etc/ldap/schema/inetorgperson.schema\n"
                   "pidfile " +
                       dir +
                       "/slapd.pid\n"
                       "argsfile " +
                       dir +
                       "/slapd.args\n"
                       "loglevel 0\n"
                       "TLSCertificateFile " +
                       dir +
                       "/cert.pem\n"
                       "TLSCertificateKeyFile " +
                       dir +
                       "/key.pem\n"
                       "modulepath /usr/lib/ldap\n"
                       "moduleload back_mdb\n"
                       "database mdb\n"
                       "maxsize 1073741824\n"
                       "suffix \"" +
                       std::string(kSuffix) +
                       "\"\n"
                       "rootdn \"cn=admin," +
                       kSuffix +
                       "\"\n"
                       "directory " +
                       dir +
                       "/db\n"
                       "index objectClass eq\n"
                       "index uid eq\n"
                       "index departmentNumber eq\n"
                       "access to * by * read\n");
    e2e::writeFile(dir + "/tree.ldif", ldif(o.entries));
    // Looks for slapadd beside the chosen slapd, so that both come from the same installation:
    // /usr/sbin/slapd gives /usr/sbin/slapadd.
    std::string slapadd = o.slapd.substr(0, o.slapd.rfind('/') + 1) + "slapadd";
    if (access(slapadd.c_str(), X_OK) != 0) slapadd = "/usr/sbin/slapadd";
    bool ok = false;
    // A block that runs once: break leaves it at a failed step and still reaches the clean-up
    // after it.
    do {
        if (!writeServerIdentity(dir + "/cert.pem", dir + "/key.pem")) {
            printf("dir_bench: could not make slapd's certificate\n");
            break;
        }
        // The tree is loaded straight into the database files before slapd starts on them.
        if (runWait({slapadd, "-q", "-f", conf, "-l", dir + "/tree.ldif"}, dir + "/slapadd.log") != 0) {
            printf("dir_bench: slapadd failed:\n%s", e2e::readFile(dir + "/slapadd.log").c_str());
            break;
        }
        std::string uri = "ldap://127.0.0.1:" + e2e::freePort() + "/";
        std::string tlsUri = "ldaps://127.0.0.1:" + e2e::freePort() + "/";
        std::string listeners = uri + " " + tlsUri;
        pid_t p = fork();
        if (p == 0) {
            FILE* f = freopen((dir + "/slapd.log").c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            // A process group of its own keeps a Ctrl-C at the terminal from reaching slapd
            // directly; onInterrupt ends it instead.
            setpgid(0, 0);
            // -d keeps it in the foreground, where the bench can end it.
            execl(o.slapd.c_str(), o.slapd.c_str(), "-d", "0", "-f", conf.c_str(), "-h", listeners.c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        // Recorded at once, so that both onInterrupt and the clean-up below can end slapd, even if
        // it never answers.
        slapdPid = p;
        LDAP* probe = nullptr;
        // Tries about every 100 ms for up to 30 s, until a bind succeeds.
        for (double end = nowSec() + 30; !probe && nowSec() < end; usleep(100000)) probe = openLdap(uri);
        if (!probe) {
            printf("dir_bench: slapd did not start\n%s", e2e::readFile(dir + "/slapd.log").c_str());
            break;
        }
        // Checks that the loaded tree can be searched before measuring. u00001 exists because main
        // requires at least 25 entries.
        bool found = ldapSearch(probe, "(uid=u00001)") == 1;
        ldap_unbind_ext_s(probe, nullptr, nullptr);
        if (!found) {
            printf("dir_bench: slapd does not find the loaded tree\n");
            break;
        }
        ok = true;
        for (int k = 0; ok && k < 2; k++) {
            // The connections are bound before the load starts, so connecting and TLS handshakes
            // stay out of the figures.
            std::vector<LDAP*> lds;
            for (int i = 0; i < o.clients; i++) {
                LDAP* ld = openLdap(k == 0 ? uri : tlsUri);
                if (!ld) break;
                lds.push_back(ld);
            }
            // With fewer connections than clients the figures could not be compared with
            // qibraned's, so nothing is measured then.
            if ((int)lds.size() == o.clients) {
                // Rounds down to full groups, so that a drawn department has exactly 25 entries.
                int groups = o.entries / 25;
                // Client c has lds[c] to itself, so no handle is shared between threads.
                out[k][0] = drive(p, o.clients, o.seconds, [&](int c, std::mt19937& rng) {
                    char filter[32];
                    snprintf(filter, sizeof filter, "(uid=u%05d)", (int)(rng() % o.entries));
                    return ldapSearch(lds[c], filter) == 1;
                });
                out[k][1] = drive(p, o.clients, o.seconds, [&](int c, std::mt19937& rng) {
                    char filter[40];
                    snprintf(filter, sizeof filter, "(departmentNumber=d%04d)", (int)(rng() % groups));
                    return ldapSearch(lds[c], filter) == 25;
                });
            } else {
                printf("dir_bench: only %zu of %d clients could bind to slapd (%s)\n", lds.size(), o.clients,
                       k == 0 ? uri.c_str() : tlsUri.c_str());
                ok = false;
            }
            // Runs after a failure too, for the connections that were opened.
            for (LDAP* ld : lds) ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    } while (false);
    if (slapdPid > 0) {
        // SIGTERM lets slapd close its database; it gets up to 10 s before the directory is
        // removed.
        kill(slapdPid, SIGTERM);
        int st;
        for (int i = 0; i < 100 && waitpid(slapdPid, &st, WNOHANG) == 0; i++) usleep(100000);
        kill(slapdPid, SIGKILL);
        waitpid(slapdPid, &st, 0);
        slapdPid = -1;
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        printf("dir_bench: could not remove %s\n", dir.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering holds even when the output goes to a file or pipe. _exit does not flush
    // stdio, so text still buffered at the end would be lost, and a fork would copy it into the
    // children.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    bool withSlapd = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but stands last matches none of the value branches and ends
        // in the usage message.
        bool more = i + 1 < argc;
        if (a == "--clients" && more)
            o.clients = atoi(argv[++i]);
        else if (a == "--entries" && more)
            o.entries = atoi(argv[++i]);
        else if (a == "--seconds" && more)
            o.seconds = atoi(argv[++i]);
        else if (a == "--slapd" && more)
            o.slapd = argv[++i];
        else if (a == "--procs" && more)
            o.procs = atoi(argv[++i]);
        else if (a == "--blocking")
            o.blocking = true;
        else if (a == "--no-slapd")
            withSlapd = false;
        else {
            fprintf(stderr,
                    "usage: dir_bench [--clients N] [--entries N] [--seconds S] [--procs N] [--blocking] "
                    "[--slapd PATH | --no-slapd]\n");
            return 2;
        }
    }
    // Fewer than 25 entries would make entries / 25 zero, and the random choice of a department
    // would then divide by zero.
    if (o.clients < 1 || o.entries < 25 || o.seconds < 1 || o.procs < 1) {
        fprintf(stderr, "dir_bench: needs at least 1 client, 1 process, 25 entries and 1 second\n");
        return 2;
    }
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    // A write to a client process that has ended then returns an error, which runQibrane reports,
    // instead of ending the bench.
    signal(SIGPIPE, SIG_IGN);
    setLog("/dev/null");

    Figures q[2], s[2][2];
    printf("dir_bench: %d clients, %d entries, %d s per load\n", o.clients, o.entries, o.seconds);
    if (!runQibrane(o, q)) return 1;
    // A slapd that is missing or fails does not end the run: qibraned's figures are then printed
    // alone.
    bool haveSlapd = withSlapd && runSlapd(o, s);
    // Index i is the kind of search in both arrays; the first index of s is the transport, 0 plain
    // and 1 TLS.
    const char* names[2] = {"1-entry", "25-entry"};
    printf("%-22s %10s %10s %7s %10s %7s\n", "searches/s", "qibraned", "slapd", "ratio", "slapd-TLS",
           "ratio");
    for (int i = 0; i < 2; i++) {
        if (haveSlapd)
            printf("%-22s %10.0f %10.0f %6.2fx %10.0f %6.2fx\n", names[i], q[i].rate, s[0][i].rate,
                   s[0][i].rate > 0 ? q[i].rate / s[0][i].rate : 0.0, s[1][i].rate,
                   s[1][i].rate > 0 ? q[i].rate / s[1][i].rate : 0.0);
        else
            printf("%-22s %10.0f %10s %7s %10s %7s\n", names[i], q[i].rate, "-", "-", "-", "-");
        const char* rows[2] = {"  server CPU us/search", "  client CPU us/search"};
        for (int r = 0; r < 2; r++) {
            auto cpu = [&](const Figures& f) { return r == 0 ? f.serverCpu : f.clientCpu; };
            if (haveSlapd)
                printf("%-22s %10.1f %10.1f %7s %10.1f\n", rows[r], cpu(q[i]), cpu(s[0][i]), "",
                       cpu(s[1][i]));
            else
                printf("%-22s %10.1f\n", rows[r], cpu(q[i]));
        }
        // When slapd was not run, its counts are still the initial 0 and do not trigger this line.
        if (q[i].errors || s[0][i].errors || s[1][i].errors)
            printf("dir_bench: %s failed searches: qibraned %ld, slapd %ld, slapd-TLS %ld\n", names[i],
                   q[i].errors, s[0][i].errors, s[1][i].errors);
    }
    _exit(0);
}
