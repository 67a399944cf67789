// Message connections on loopback against a bare TLS client/server pair in the same run:
// 100-byte round-trip latency, 1 MiB message throughput, idle connections one Connector holds with
// heartbeats running, and the round trip again while those idle connections stay open.
// The servers run in a child process so that each side has its own coms thread.
// Arguments: idle connections (10000), seconds to hold them (60), the parts to run ("rti": round
// trip, throughput, idle; a profile of one part names only it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/coms.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "tests/support/ports.h"

namespace {

// Forks a child that runs both servers, a message Connector and a bare TLS accept loop, and
// measures them from the parent over loopback. The certificate, key and ports are made before the
// fork, so both processes hold them. In the parent, listener callbacks only raise atomic counters,
// and the measuring code sends and then watches those counters to learn that an answer came. One
// long-lived connection serves the round trips and the throughput part, then is measured again
// among the idle ones. At the end the parent destroys its connections, stops the coms thread and
// kills the child.
const int kRoundTrips = 20000;
const int kBigMessages = 256;
const int kBigSize = 1 << 20;
const int kWindow = 8;
const int kThroughputRounds = 5;

long long nowUs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// Makes a self-signed certificate: subject and issuer are the same name and its own key signs it.
// It is valid from a minute ago for one day. The caller owns both results.
void makeIdentity(X509** cert, EVP_PKEY** key) {
    *key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)"bench", -1, -1, 0);
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, n);
    X509_NAME_free(n);
    X509_set_pubkey(x, *key);
    // The signature covers the fields above, so it must come after the last of them is set.
    X509_sign(x, *key, EVP_sha256());
    *cert = x;
}

int listenOn(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr*)&sa, sizeof sa);
    listen(fd, 64);
    socklen_t sl = sizeof sa;
    // The address was bound with port 0, so the kernel chose the port and it has to be read back.
    getsockname(fd, (struct sockaddr*)&sa, &sl);
    *port = ntohs(sa.sin_port);
    return fd;
}

int freePort() { return testports::reserve(); }

// Resident memory in KiB from the second field of statm, which counts pages: 25 000 pages of 4096
// bytes give 100 000. The result is negative when the file cannot be read.
long rssKb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long size = 0, res = 0;
    if (fscanf(f, "%ld %ld", &size, &res) != 2) res = -1;
    fclose(f);
    return res * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- child: the servers -------------------------------------------------------------------

// Echoes small messages; acknowledges large ones with a 4-byte message.
class EchoListener : public ConnectionListener {
public:
    int onReceive(Connection* c, Message* m) override {
        // Type 2 marks a large message, acknowledged without reading its bytes so that the return
        // path stays small; other types go back with their own type and content.
        if (m->type == 2) {
            Message* ack = new Message(3);
            ack->writeInt32(1);
            c->send(ack);
            return 0;
        }
        size_t len = 0;
        char* data = nullptr;
        m->readBytes(len, data);
        Message* r = new Message(m->type);
        r->writeBytes(len, data);
        MessageBase::freeBytes(data);
        c->send(r);
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    // The child keeps no list of its connections, so the callback that ends one also destroys it.
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
};

class KeepAll : public ConnectorListener {
public:
    bool onNewConnection(Connection* c, int) override {
        c->loggedIn();
        c->_listener = &echo;
        return true;
    }
    EchoListener echo;
};

void bareServer(int lfd, X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Lowest and highest are both TLS 1.2, as in the client context in main, so the bare pair
    // cannot settle on another version.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    for (;;) {
        int fd = accept(lfd, NULL, NULL);
        if (fd < 0) continue;
        int one = 1;
        // Without this, small records could be held back until earlier data is acknowledged, which
        // would distort the round trip.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([ctx, fd] {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // Mode byte: 'e' echoes 100-byte records, 's' sinks bytes and acks each MiB.
                char mode = 0;
                SSL_read(ssl, &mode, 1);
                std::vector<char> buf(kBigSize);
                if (mode == 'e') {
                    for (;;) {
                        int got = 0;
                        while (got < 100) {
                            int r = SSL_read(ssl, buf.data() + got, 100 - got);
                            // Leaves both loops at once; SSL_free and close below still run.
                            if (r <= 0) goto done;
                            got += r;
                        }
                        if (SSL_write(ssl, buf.data(), 100) <= 0) break;
                    }
                } else {
                    long long total = 0;
                    for (;;) {
                        int r = SSL_read(ssl, buf.data(), kBigSize);
                        if (r <= 0) break;
                        // Counts whole MiB before and after the read. At total 1 048 000, a read
                        // of 16 384 makes 1 064 384, the quotient goes from 0 to 1 and one ack is
                        // sent; the rest counts toward the next MiB.
                        long long before = total / kBigSize;
                        total += r;
                        for (long long i = before; i < total / kBigSize; i++) SSL_write(ssl, "a", 1);
                    }
                }
            }
        done:
            SSL_free(ssl);
            // SSL_set_fd does not pass ownership of the socket, so SSL_free leaves it open.
            close(fd);
        }).detach();
    }
}

// ---- parent: the clients ------------------------------------------------------------------

class ClientListener : public ConnectionListener {
public:
    int onReceive(Connection*, Message*) override {
        received++;
        return 0;
    }
    void onNoConnect(Connection*, int) override { failed++; }
    void onLost(Connection*) override { lost++; }
    void onClosed(Connection*) override { lost++; }
    void onConnectComplete(Connection*) override { complete++; }
    // Atomic because the callbacks and the measuring loops in main run on different threads.
    std::atomic<int> received{0}, failed{0}, lost{0}, complete{0};
};

// Tests f before the deadline, so a condition that already holds succeeds even with 0 ms;
// otherwise polls about every 50 us.
bool waitUntil(const std::function<bool()>& f, int ms) {
    long long end = nowUs() + ms * 1000LL;
    while (!f()) {
        if (nowUs() > end) return false;
        usleep(50);
    }
    return true;
}

// Sorts the caller's vector in place, which must not be empty. With 20 000 values the picks are
// indexes 10 000 and 19 800.
void percentiles(std::vector<long long>& v, double* p50, double* p99) {
    std::sort(v.begin(), v.end());
    *p50 = v[v.size() / 2];
    *p99 = v[v.size() * 99 / 100];
}

SSL* bareConnect(int port, SSL_CTX* ctx, char mode) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return NULL;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return NULL;
    // The server's first read takes this byte and chooses echo or sink by it, so it must precede
    // the data.
    SSL_write(ssl, &mode, 1);
    return ssl;
}

void bareClose(SSL* ssl) {
    // The descriptor has to be fetched while ssl still exists.
    int fd = SSL_get_fd(ssl);
    SSL_free(ssl);
    close(fd);
}

// p50 and p99 of n round trips of a 100-byte message on conn.
void connectionRoundTrips(Connection* conn, ClientListener& cl, int n, double* p50, double* p99) {
    std::string payload(100 - 5, 'p');  // a bytes item of 95 bytes: 100 payload bytes
    std::vector<long long> lat;
    lat.reserve(n);
    for (int i = 0; i < n; i++) {
        // Sampled before the send: an echo that arrived first would otherwise be included and the
        // loop below would never end.
        int before = cl.received.load();
        Message* m = new Message(1);
        m->writeBytes(payload.size(), payload.data());
        long long t0 = nowUs();
        conn->send(m);
        // Spins without sleeping, since a wake-up delay would be counted in the latency. One
        // message is in flight at a time, so a changed count means this echo.
        while (cl.received.load() == before) {
        }
        lat.push_back(nowUs() - t0);
    }
    percentiles(lat, p50, p99);
}

// Takes a copy, so the caller's rounds keep their order for the per-round printout. Five values
// give index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// MiB/s of kBigMessages 1 MiB messages over conn, the server acknowledging each.
double connectionThroughput(Connection* conn, ClientListener& cl) {
    std::string big(kBigSize - 5, 'b');
    // received keeps growing across the parts of the run, so acknowledgements are counted from
    // here; with i = 8 and none back, the loop below waits before the ninth message.
    int base = cl.received.load();
    long long t0 = nowUs();
    for (int i = 0; i < kBigMessages; i++) {
        // The window holds milliseconds of work: a short sleep, as the bare client blocks in its read,
        // leaves the core to the threads doing the work.
        while (i - (cl.received.load() - base) >= kWindow) usleep(20);
        Message* m = new Message(2);
        m->writeBytes(big.size(), big.data());
        conn->send(m);
    }
    // The clock stops after the last acknowledgement, not after the last send, so data still
    // queued is not taken as delivered.
    waitUntil([&] { return cl.received.load() - base == kBigMessages; }, 120000);
    return kBigMessages / ((nowUs() - t0) / 1e6);
}

// The same over a bare TLS pair.
double bareThroughput(int port, SSL_CTX* ctx) {
    SSL* bs = bareConnect(port, ctx, 's');
    std::vector<char> bbuf(kBigSize, 'b');
    // Started after the handshake, which the figure leaves out, as the other side's connection is
    // already up too.
    long long t0 = nowUs();
    int acked = 0;
    for (int i = 0; i < kBigMessages; i++) {
        int off = 0;
        while (off < kBigSize) {
            int r = SSL_write(bs, bbuf.data() + off, kBigSize - off);
            if (r <= 0) break;
            off += r;
        }
        // Checked after the write: once message i = 8 is out with none acknowledged, 9 exceeds 8
        // and the read blocks until one ack comes.
        while (i + 1 - acked > kWindow) {
            char a;
            if (SSL_read(bs, &a, 1) == 1) acked++;
        }
    }
    while (acked < kBigMessages) {
        char a[64];
        int r = SSL_read(bs, a, sizeof a);
        if (r <= 0) break;
        acked += r;
    }
    double secs = (nowUs() - t0) / 1e6;
    bareClose(bs);
    return kBigMessages / secs;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    setLog("/dev/null");
    const int idleCount = argc > 1 ? atoi(argv[1]) : 10000;
    const int holdSecs = argc > 2 ? atoi(argv[2]) : 60;
    const std::string parts = argc > 3 ? argv[3] : "rti";
    const bool runTrip = parts.find('r') != std::string::npos;
    const bool runThroughput = parts.find('t') != std::string::npos;
    const bool runIdle = parts.find('i') != std::string::npos;
    // Raised before the fork, because the child inherits the limit and needs a descriptor for each
    // idle connection as well.
    long fdLimit = s_raiseDescriptorLimit();
    if (fdLimit < idleCount + 100) {
        fprintf(stderr, "descriptor limit %ld is too low for %d idle connections\n", fdLimit, idleCount);
        return 1;
    }

    X509* cert;
    EVP_PKEY* key;
    makeIdentity(&cert, &key);
    int comsPort = freePort();
    int barePort;
    // Already listening before the fork, so a client that connects early waits in the queue until
    // the child accepts.
    int bareFd = listenOn(&barePort);

    pid_t child = fork();
    if (child == 0) {
        std::thread(bareServer, bareFd, cert, key).detach();
        KeepAll keep;
        Connector* c = Connector::create(&keep, cert, key, 0);
        c->setListenQueueSize(1024);
        if (c->bind(std::to_string(comsPort).c_str()) != 0) _exit(2);
        // keep lives on this stack frame, so the child must stay here while its connector runs;
        // the parent ends it with SIGKILL.
        pause();
        _exit(0);
    }
    close(bareFd);
    usleep(300000);

    ClientListener cl;
    Connection* conn =
        Connection::create("127.0.0.1", std::to_string(comsPort).c_str(), NULL, NULL, CT_DIRECTORY);
    // Set before connect(), so that the completion callback finds the listener the wait below
    // depends on.
    conn->_listener = &cl;
    conn->connect();
    if (!waitUntil([&] { return cl.complete.load() == 1; }, 20000)) {
        fprintf(stderr, "connection did not complete\n");
        kill(child, SIGKILL);
        return 1;
    }
    SSL_CTX* bctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(bctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(bctx, TLS1_2_VERSION);

    printf("TLS bench on loopback (server in a child process)\n");
    printf("connection: %s\n", conn->getConnectionInfo());

    double p50 = 0, p99 = 0;
    if (runTrip) {
        // (1) Latency: 100-byte payload round trips.
        connectionRoundTrips(conn, cl, kRoundTrips, &p50, &p99);
        SSL* bs = bareConnect(barePort, bctx, 'e');
        printf("bare pair: %s-%s\n", SSL_get_version(bs), SSL_get_cipher_name(bs));
        std::vector<long long> blat;
        blat.reserve(kRoundTrips);
        char buf[100];
        memset(buf, 'p', sizeof buf);
        for (int i = 0; i < kRoundTrips; i++) {
            long long t0 = nowUs();
            SSL_write(bs, buf, 100);
            int got = 0;
            while (got < 100) {
                int r = SSL_read(bs, buf + got, 100 - got);
                if (r <= 0) break;
                got += r;
            }
            blat.push_back(nowUs() - t0);
        }
        bareClose(bs);
        double b50, b99;
        percentiles(blat, &b50, &b99);
        printf(
            "round trip, 100-byte message, %d trips: Connection p50 %.0f us p99 %.0f us | bare TLS p50 %.0f "
            "us "
            "p99 %.0f us | p50 %.2fx bare\n",
            kRoundTrips, p50, p99, b50, b99, p50 / b50);
    }
    if (runThroughput) {
        // (2) Throughput: 1 MiB messages, at most kWindow unacknowledged. The two sides take turns for
        // several rounds and each side's median counts, so a burst of load elsewhere on the machine
        // does not land on one side only.
        std::vector<double> ours, bare;
        for (int round = 0; round < kThroughputRounds; round++) {
            ours.push_back(connectionThroughput(conn, cl));
            bare.push_back(bareThroughput(barePort, bctx));
        }
        double o = median(ours), b = median(bare);
        printf("throughput, %d x 1 MiB messages, median of %d rounds: Connection %.0f MiB/s | bare TLS %.0f "
               "MiB/s | %.2fx bare\n",
               kBigMessages, kThroughputRounds, o, b, o / b);
        printf("  rounds (Connection / bare MiB/s):");
        for (int i = 0; i < kThroughputRounds; i++) printf(" %.0f/%.0f", ours[i], bare[i]);
        printf("\n");
    }
    std::vector<Connection*> conns;
    if (runIdle) {
        // (3) Idle connections with heartbeats running, held for holdSecs.
        long serverBefore = rssKb(child);
        long clientBefore = rssKb(getpid());
        ClientListener idle;
        long long t0 = nowUs();
        for (int i = 0; i < idleCount; i++) {
            Connection* c =
                Connection::create("127.0.0.1", std::to_string(comsPort).c_str(), NULL, NULL, CT_DIRECTORY);
            c->_listener = &idle;
            c->setTiming(10000, 1000);
            c->connect();
            conns.push_back(c);
            // Keep the handshakes within what a server takes from one address before they complete.
            while (i + 1 - idle.complete.load() - idle.failed.load() > kMaxUnprovenPerAddress) usleep(1000);
        }
        // Refused connections count too, so one refusal does not hold the wait to its limit of 300
        // s.
        waitUntil([&] { return idle.complete.load() + idle.failed.load() == idleCount; }, 300000);
        double setup = (nowUs() - t0) / 1e6;
        sleep(holdSecs);
        long serverAfter = rssKb(child);
        long clientAfter = rssKb(getpid());
        printf(
            "idle connections: %d asked, %d up (%d refused) in %.1f s; after %d s with 1 s heartbeats: %d "
            "lost\n",
            idleCount, idle.complete.load(), idle.failed.load(), setup, holdSecs, idle.lost.load());
        // Growth of resident memory divided by the connections asked for: 200 000 KiB over 10 000
        // gives 20.0.
        printf("memory per connection: server side %.1f KiB, client side %.1f KiB\n",
               (serverAfter - serverBefore) / (double)idleCount,
               (clientAfter - clientBefore) / (double)idleCount);

        // (4) The round trip again, with the idle connections open and heartbeating.
        double i50, i99;
        // Idle connections report to their own listener, so cl still counts only the echoes of
        // conn.
        connectionRoundTrips(conn, cl, kRoundTrips, &i50, &i99);
        printf("round trip with %d idle open: p50 %.0f us p99 %.0f us | p50 %.2fx the p50 with none\n",
               idleCount, i50, i99, i50 / p50);
        printf("idle connections lost by the end: %d\n", idle.lost.load());
    }
    // Give every connection up before the server goes, so no callback reaches this frame's listeners.
    for (Connection* c : conns) Connection::destroy(c);
    Connection::destroy(conn);
    sleep(2);
    if (qib_hook_stop_coms_thread) qib_hook_stop_coms_thread();
    // The child sits in pause() and would not leave by itself; waitpid then collects it.
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return 0;
}
