// Directory searches per second from concurrent clients: a primary qibraned serving the bench
// module's indexed "benchobj" tree over TLS, beside slapd serving the same tree from an mdb database
// with equality indexes, queried through libldap. Each client holds one connection and runs one
// search at a time; searches find one entry (by uid) or 25 (by departmentNumber), and every reply
// is decoded to its attribute values on both sides.
//
// Usage: dir_bench [--clients N] [--entries N] [--seconds S] [--slapd PATH | --no-slapd]
// bench/dir_bench.sh installs slapd and libldap and builds and runs this in a Release tree.
#include <ldap.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

struct Options {
    int clients = 64;
    int entries = 10000;
    int seconds = 5;
    std::string slapd = "/usr/sbin/slapd";
};

double nowSec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void uidOf(int i, char* buf, size_t n) { snprintf(buf, n, "u%05d", i); }

// What one load phase measured.
struct Figures {
    double rate = 0;
    long errors = 0;
};

// Runs work(client, rng) on every client's thread: one second of warm-up, then seconds of counted
// calls. work answers false on a failed search.
template <class Work>
Figures drive(int clients, int seconds, Work work) {
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<long> done{0}, errors{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            std::mt19937 rng(1234 + c);
            while (!stop.load(std::memory_order_relaxed)) {
                bool ok = work(c, rng);
                if (counting.load(std::memory_order_relaxed)) (ok ? done : errors)++;
            }
        });
    }
    sleep(1);
    counting = true;
    double start = nowSec();
    sleep(seconds);
    counting = false;
    double elapsed = nowSec() - start;
    stop = true;
    for (auto& t : threads) t.join();
    Figures f;
    f.rate = done.load() / elapsed;
    f.errors = errors.load();
    return f;
}

// ---------------------------------------------------------------- qibraned

// One directory connection with one search in flight at a time.
class Client : public ConnectionListener {
public:
    Client(const std::string& port, X509* cert, EVP_PKEY* key) {
        _c = Connection::create("127.0.0.1", port.c_str(), cert, key, CT_DIRECTORY);
        _c->_listener = this;
        _c->connect();
    }
    ~Client() override {
        Connection::destroy(_c);
        for (Message* m : _got) delete m;
    }
    bool waitUp(int ms) {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _state != 0; });
        return _state == 1;
    }
    int onReceive(Connection*, Message* m) override {
        std::lock_guard<std::mutex> g(_m);
        _got.push_back(m);
        _cv.notify_one();
        return 1;
    }
    void onNoConnect(Connection*, int) override { setState(2); }
    void onLost(Connection*) override { setState(3); }
    void onClosed(Connection*) override { setState(3); }
    void onConnectComplete(Connection*) override { setState(1); }

    // Searches and decodes the reply: the number of entries found, or -1.
    int search(const Principal* p, const DirNameEntry& e) {
        static DirectoryObject host("Hhost", nullptr);
        long long id = ++_id;
        if (_c->send(DirProtocol::search(M_SEARCH, nullptr, id, p, &host, &e, nullptr)) != 0) return -1;
        Message* m = nullptr;
        {
            std::unique_lock<std::mutex> g(_m);
            if (!_cv.wait_for(g, std::chrono::seconds(10), [&] { return !_got.empty() || _state > 1; }))
                return -1;
            if (_got.empty()) return -1;
            m = _got.front();
            _got.pop_front();
        }
        int n = -1;
        if (m->type == M_SEARCH_REPLY) {
            DirItems items;
            if (DirProtocol::read(m, DIR_CLIENT_SIDE, items) == 0 && items.requestId == id && items.results)
                n = items.results->getCount();
        }
        delete m;
        return n;
    }

private:
    void setState(int s) {
        std::lock_guard<std::mutex> g(_m);
        _state = s;
        _cv.notify_all();
    }
    Connection* _c;
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<Message*> _got;
    int _state = 0;
    long long _id = 0;
};

volatile pid_t daemonPid = -1, slapdPid = -1;
void onInterrupt(int sig) {
    if (daemonPid > 0) kill(daemonPid, SIGKILL);
    if (slapdPid > 0) kill(slapdPid, SIGKILL);
    _exit(128 + sig);
}

std::string randomText() {
    std::random_device rd;
    char buf[33];
    for (int i = 0; i < 32; i++) buf[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    buf[32] = 0;
    return buf;
}

bool runQibrane(const Options& o, Figures out[2]) {
    std::unique_ptr<e2e::Tree> tree(new e2e::Tree);
    e2e::Tree& t = *tree;
    t.writePrimaryConf();
    std::string password = randomText();
    t.addModule("benchsrv", "benchsrv",
                "module-name: benchsrv\nbench-user: qibbench\nbench-password: " + password +
                    "\nbench-entries: " + std::to_string(o.entries) + "\n");
    e2e::Daemon d(t);
    if (!d.start() || !d.waitReady(180000)) {
        printf("dir_bench: qibraned did not start\n%s", d.output().c_str());
        return false;
    }
    daemonPid = d.pid();
    startComsThread();
    Directory::init();
    NetClientSPI::install();
    int err = 0;
    Directory* dir = Directory::authenticate(e2e::kDomain, "127.0.0.1", t.dirPort.c_str(), "qibbench",
                                             password.c_str(), nullptr, &err);
    if (!dir) {
        printf("dir_bench: login to qibraned failed: %d\n%s", err, d.output().c_str());
        return false;
    }
    std::unique_ptr<Principal> principal(Principal::createFromCertificate(dir->cert));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < o.clients; i++) clients.emplace_back(new Client(t.dirPort, dir->cert, dir->key));
    for (auto& c : clients)
        if (!c->waitUp(30000)) {
            printf("dir_bench: a client could not connect to qibraned\n");
            return false;
        }
    int groups = o.entries / 25;
    out[0] = drive(o.clients, o.seconds, [&](int c, std::mt19937& rng) {
        char uid[16];
        uidOf((int)(rng() % o.entries), uid, sizeof uid);
        DirNameEntry e("benchobj", "uid", uid);
        return clients[c]->search(principal.get(), e) == 1;
    });
    out[1] = drive(o.clients, o.seconds, [&](int c, std::mt19937& rng) {
        char dept[16];
        snprintf(dept, sizeof dept, "d%04d", (int)(rng() % groups));
        DirNameEntry e("benchobj", "departmentNumber", dept);
        return clients[c]->search(principal.get(), e) == 25;
    });
    clients.clear();
    Directory::dispose(dir);
    d.stop(SIGKILL, 5000);
    daemonPid = -1;
    return true;
}

// ---------------------------------------------------------------- slapd

const char* const kSuffix = "dc=bench,dc=example";
const char* const kBase = "ou=people,dc=bench,dc=example";

std::string ldif(int n) {
    std::string s;
    s.reserve((size_t)n * 260);
    s += std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\nobjectClass: organization\no: bench\ndc: bench\n\n";
    s += std::string("dn: ") + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n";
    for (int i = 0; i < n; i++) {
        char uid[16], dept[16];
        uidOf(i, uid, sizeof uid);
        snprintf(dept, sizeof dept, "d%04d", i / 25);
        s += std::string("dn: uid=") + uid + "," + kBase + "\nobjectClass: inetOrgPerson\nuid: " + uid +
             "\ncn: Bench User " + std::to_string(i) + "\nsn: User" + std::to_string(i) +
             "\ndepartmentNumber: " + dept + "\nmail: " + uid + "@bench.example\nemployeeNumber: " +
             std::to_string(100000 + i) + "\n\n";
    }
    return s;
}

int runWait(const std::vector<std::string>& args, const std::string& log) {
    pid_t p = fork();
    if (p == 0) {
        FILE* f = freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        std::vector<char*> v;
        for (auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

LDAP* openLdap(const std::string& uri) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    struct berval none = {0, nullptr};
    if (ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// Searches and walks every value of the reply: the number of entries found, or -1.
int ldapSearch(LDAP* ld, const char* filter) {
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
                struct berval** vals = ldap_get_values_len(ld, e, a);
                if (vals) ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            if (ber) ber_free(ber, 0);
        }
    }
    if (res) ldap_msgfree(res);
    return n;
}

bool runSlapd(const Options& o, Figures out[2]) {
    if (access(o.slapd.c_str(), X_OK) != 0) {
        printf("dir_bench: no slapd at %s (bench/dir_bench.sh installs it)\n", o.slapd.c_str());
        return false;
    }
    char tmpl[] = "/tmp/dir_bench_slapd.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    std::string dir = tmpl;
    std::string conf = dir + "/slapd.conf";
    if (system(("mkdir -p '" + dir + "/db'").c_str()) != 0) return false;
    e2e::writeFile(conf,
                   "include /etc/ldap/schema/core.schema\n"
                   "include /etc/ldap/schema/cosine.schema\n"
                   "include /etc/ldap/schema/inetorgperson.schema\n"
                   "pidfile " + dir + "/slapd.pid\n"
                   "argsfile " + dir + "/slapd.args\n"
                   "loglevel 0\n"
                   "modulepath /usr/lib/ldap\n"
                   "moduleload back_mdb\n"
                   "database mdb\n"
                   "maxsize 1073741824\n"
                   "suffix \"" + std::string(kSuffix) + "\"\n"
                   "rootdn \"cn=admin," + kSuffix + "\"\n"
                   "directory " + dir + "/db\n"
                   "index objectClass eq\n"
                   "index uid eq\n"
                   "index departmentNumber eq\n"
                   "access to * by * read\n");
    e2e::writeFile(dir + "/tree.ldif", ldif(o.entries));
    std::string slapadd = o.slapd.substr(0, o.slapd.rfind('/') + 1) + "slapadd";
    if (access(slapadd.c_str(), X_OK) != 0) slapadd = "/usr/sbin/slapadd";
    bool ok = false;
    do {
        if (runWait({slapadd, "-q", "-f", conf, "-l", dir + "/tree.ldif"}, dir + "/slapadd.log") != 0) {
            printf("dir_bench: slapadd failed:\n%s", e2e::readFile(dir + "/slapadd.log").c_str());
            break;
        }
        std::string port = e2e::freePort();
        std::string uri = "ldap://127.0.0.1:" + port + "/";
        pid_t p = fork();
        if (p == 0) {
            FILE* f = freopen((dir + "/slapd.log").c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            setpgid(0, 0);
            // -d keeps it in the foreground, where the bench can end it.
            execl(o.slapd.c_str(), o.slapd.c_str(), "-d", "0", "-f", conf.c_str(), "-h", uri.c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        slapdPid = p;
        LDAP* probe = nullptr;
        for (double end = nowSec() + 30; !probe && nowSec() < end; usleep(100000)) probe = openLdap(uri);
        if (!probe) {
            printf("dir_bench: slapd did not start\n%s", e2e::readFile(dir + "/slapd.log").c_str());
            break;
        }
        bool found = ldapSearch(probe, "(uid=u00001)") == 1;
        ldap_unbind_ext_s(probe, nullptr, nullptr);
        if (!found) {
            printf("dir_bench: slapd does not find the loaded tree\n");
            break;
        }
        std::vector<LDAP*> lds;
        for (int i = 0; i < o.clients; i++) {
            LDAP* ld = openLdap(uri);
            if (!ld) break;
            lds.push_back(ld);
        }
        if ((int)lds.size() == o.clients) {
            int groups = o.entries / 25;
            out[0] = drive(o.clients, o.seconds, [&](int c, std::mt19937& rng) {
                char filter[32];
                snprintf(filter, sizeof filter, "(uid=u%05d)", (int)(rng() % o.entries));
                return ldapSearch(lds[c], filter) == 1;
            });
            out[1] = drive(o.clients, o.seconds, [&](int c, std::mt19937& rng) {
                char filter[40];
                snprintf(filter, sizeof filter, "(departmentNumber=d%04d)", (int)(rng() % groups));
                return ldapSearch(lds[c], filter) == 25;
            });
            ok = true;
        } else {
            printf("dir_bench: only %zu of %d clients could bind to slapd\n", lds.size(), o.clients);
        }
        for (LDAP* ld : lds) ldap_unbind_ext_s(ld, nullptr, nullptr);
    } while (false);
    if (slapdPid > 0) {
        kill(slapdPid, SIGTERM);
        int st;
        for (int i = 0; i < 100 && waitpid(slapdPid, &st, WNOHANG) == 0; i++) usleep(100000);
        kill(slapdPid, SIGKILL);
        waitpid(slapdPid, &st, 0);
        slapdPid = -1;
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) printf("dir_bench: could not remove %s\n", dir.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    bool withSlapd = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--clients" && more)
            o.clients = atoi(argv[++i]);
        else if (a == "--entries" && more)
            o.entries = atoi(argv[++i]);
        else if (a == "--seconds" && more)
            o.seconds = atoi(argv[++i]);
        else if (a == "--slapd" && more)
            o.slapd = argv[++i];
        else if (a == "--no-slapd")
            withSlapd = false;
        else {
            fprintf(stderr, "usage: dir_bench [--clients N] [--entries N] [--seconds S] [--slapd PATH | --no-slapd]\n");
            return 2;
        }
    }
    if (o.clients < 1 || o.entries < 25 || o.seconds < 1) {
        fprintf(stderr, "dir_bench: needs at least 1 client, 25 entries and 1 second\n");
        return 2;
    }
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    signal(SIGPIPE, SIG_IGN);
    setLog("/dev/null");

    Figures q[2], s[2];
    printf("dir_bench: %d clients, %d entries, %d s per load\n", o.clients, o.entries, o.seconds);
    if (!runQibrane(o, q)) return 1;
    bool haveSlapd = withSlapd && runSlapd(o, s);
    const char* names[2] = {"1-entry", "25-entry"};
    printf("%-22s %12s %12s %8s\n", "searches/s", "qibraned", "slapd", "ratio");
    for (int i = 0; i < 2; i++) {
        if (haveSlapd)
            printf("%-22s %12.0f %12.0f %7.2fx\n", names[i], q[i].rate, s[i].rate,
                   s[i].rate > 0 ? q[i].rate / s[i].rate : 0.0);
        else
            printf("%-22s %12.0f %12s %8s\n", names[i], q[i].rate, "-", "-");
        if (q[i].errors || s[i].errors)
            printf("dir_bench: %s failed searches: qibraned %ld, slapd %ld\n", names[i], q[i].errors,
                   s[i].errors);
    }
    _exit(0);
}
