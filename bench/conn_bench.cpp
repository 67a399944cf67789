// Idle directory-client connections held by one qibraned: the daemon's resident memory per held
// connection and the rate at which they are accepted. Usage: conn_bench [connections], default 10000.
// Runs a primary server (with the stand-in for its own side) in a temporary install tree; every
// client presents a login certificate issued by that server's CA.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/coms.h"
#include "runtime/log.h"
#include "tests/e2e/harness.h"

namespace {

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long rssKb(pid_t pid) {
    std::string s = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

class Counter : public ConnectionListener {
public:
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override { failed++; }
    void onLost(Connection*) override { lost++; }
    void onClosed(Connection*) override { lost++; }
    void onConnectComplete(Connection*) override { connected++; }
    std::atomic<int> connected{0}, failed{0}, lost{0};
};

template <class T>
T* readPem(const std::string& path, T* (*fn)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    T* v = fn(f, nullptr, nullptr, nullptr);
    fclose(f);
    return v;
}

// The daemon runs in a process group of its own; an interrupted bench must not leave it behind.
volatile pid_t daemonPid = -1;
void onInterrupt(int sig) {
    if (daemonPid > 0) kill(daemonPid, SIGKILL);
    _exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    int n = argc > 1 ? atoi(argv[1]) : 10000;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if ((long)rl.rlim_cur < n + 100) {
        printf("conn_bench: open-file limit %ld is below %d connections\n", (long)rl.rlim_cur, n);
        return 1;
    }

    std::unique_ptr<e2e::Tree> tree(new e2e::Tree);
    e2e::Tree& t = *tree;
    t.writePrimaryConf();
    t.addModule("testsrv", "server", "module-name: testsrv\n");
    e2e::Daemon d(t);
    signal(SIGINT, onInterrupt);
    signal(SIGTERM, onInterrupt);
    if (!d.start() || !d.waitReady(180000)) {
        printf("conn_bench: qibraned did not start\n%s", d.output().c_str());
        return 1;
    }
    daemonPid = d.pid();
    setLog("/dev/null");

    std::string sec = t.install + "/security/";
    X509* ca = readPem<X509>(sec + e2e::kDomain + "-cert.pem", PEM_read_X509);
    EVP_PKEY* caKey = readPem<EVP_PKEY>(sec + e2e::kDomain + "-priv-key.pem", PEM_read_PrivateKey);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // Many clients, as a daemon serves them: the daemon gives one client (a certificate's holder)
    // a share of its links below their total.
    const int perClient = 1000;
    std::vector<X509*> certs;
    for (int k = 0; k * perClient < n; k++) {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), k + 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -120);
        X509_gmtime_adj(X509_getm_notAfter(cert), 12528000);
        X509_NAME* name = X509_NAME_new();
        std::string cn = "bench-" + std::to_string(k);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"DrelSoftware", -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, (const unsigned char*)"LoginCert", -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1, 0);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        X509_NAME_free(name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, caKey, EVP_sha256());
        certs.push_back(cert);
    }

    sleep(1);
    long before = rssKb(d.pid());
    Counter counter;
    std::vector<Connection*> conns;
    long long start = nowMs();
    // Handshakes in flight at once: within what the daemon takes from one address before they log
    // in, with room for its own local links.
    const int window = kMaxUnprovenPerAddress / 2;
    const long long deadline = start + 900000;
    int made = 0;
    for (int i = 0; i < n && nowMs() < deadline; i++) {
        while (i - counter.connected.load() - counter.failed.load() >= window && nowMs() < deadline)
            usleep(200);
        if (i > 0 && i % 1000 == 0)
            printf("conn_bench: %d connected after %lld ms\n", counter.connected.load(), nowMs() - start);
        Connection* c = Connection::create("127.0.0.1", t.dirPort.c_str(), certs[i / perClient], key, CT_DIRECTORY);
        c->_listener = &counter;
        c->connect();
        conns.push_back(c);
        made++;
    }
    while (counter.connected.load() + counter.failed.load() < made && nowMs() < deadline) usleep(1000);
    long long elapsed = nowMs() - start;
    sleep(2);
    long after = rssKb(d.pid());
    int held = counter.connected.load() - counter.lost.load();
    printf("conn_bench: %d of %d directory clients held, %d refused, %d lost\n", held, n,
           counter.failed.load(), counter.lost.load());
    printf("conn_bench: connect rate %.0f connections/s (%lld ms)\n",
           elapsed > 0 ? n * 1000.0 / elapsed : 0.0, elapsed);
    printf(
        "conn_bench: qibraned resident %ld KiB before, %ld KiB after: %.1f KiB per held connection (goal <= "
        "64)\n",
        before, after, held > 0 ? (after - before) / (double)held : 0.0);
    d.stop(SIGKILL, 5000);
    // The tree goes with its liveness segment; the held client connections are left to the process
    // end, without the exit-time destructors that would pull them from under the coms thread.
    tree.reset();
    _exit(0);
}
