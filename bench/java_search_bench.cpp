// Directory searches walked from Java: a 250-entry search on qib-net-peer (a process of its own on
// loopback) whose every entry Java reads by name and attributes through the natives, beside the
// same walk over the core enumeration in C++. Entries per second, median of three runs.
#include <fcntl.h>
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/java_bench.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirprotocol.h"
#include "directory/enumeration.h"
#include "directory/netclientspi.h"
#include "runtime/tests/coms_support.h"

namespace {

// Starts a Java VM and a peer process, connects one directory client to the port the peer reports,
// then times three walks of the same search name over that one connection. The client's address is
// stored in a Java object's long field, so the Java and C++ walks share it. A walk returns the
// number of entries it saw, and run() gives up on a count other than kEntries, so a rate never
// comes from a short result. The Java field is cleared before the client is disposed of.
const int kEntries = 250;
const char* const kName = "/entry:count=250";

JNIEnv* env = NULL;

// qib-net-peer driven over two pipes; every answer is awaited at most 30 s.
class Peer {
public:
    bool start() {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the peer, while the dup2 copies on 0
        // and 1 stay open there, so closing _in later gives the peer an end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        // Spawned, not forked: a fork write-protects every page of the started VM's heap, and the
        // Java walks would then pay a page fault on each page they allocate into, which no
        // application that runs the binding pays.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {(char*)"qib-net-peer", NULL};
        int err = posix_spawn(&_pid, QIB_NET_PEER_PATH, &actions, NULL, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copies of the peer's ends closed, read() in cmd returns 0 once the
        // peer has gone, rather than waiting out the deadline.
        close(in[0]);
        close(out[1]);
        _in = in[1];
        _out = out[0];
        // A failed spawn leaves _pid unspecified, and 0 makes stop() return at once.
        if (err != 0) _pid = 0;
        return _pid > 0;
    }
    // Sends one line and returns the next answer line without its newline, or an empty string on a
    // failed write, a timeout or a closed pipe.
    std::string cmd(const std::string& line) {
        std::string l = line + "\n";
        if (write(_in, l.data(), l.size()) != (ssize_t)l.size()) return "";
        // One deadline covers the whole answer, so a peer that sends it in pieces gets no extra
        // time.
        double end = now() + 30;
        for (;;) {
            size_t nl = _buf.find('\n');
            if (nl != std::string::npos) {
                std::string r = _buf.substr(0, nl);
                _buf.erase(0, nl + 1);
                return r;
            }
            struct pollfd pf = {_out, POLLIN, 0};
            int left = (int)((end - now()) * 1000);
            if (left <= 0 || poll(&pf, 1, left) <= 0) return "";
            char b[4096];
            ssize_t n = read(_out, b, sizeof b);
            if (n <= 0) return "";
            _buf.append(b, n);
        }
    }
    void stop() {
        if (_pid <= 0) return;
        cmd("quit");
        close(_in);
        for (int i = 0; i < 200 && waitpid(_pid, NULL, WNOHANG) != _pid; i++) usleep(10000);
        kill(_pid, SIGKILL);
        waitpid(_pid, NULL, 0);
        _pid = 0;
    }

private:
    pid_t _pid = 0;
    int _in = -1, _out = -1;
    std::string _buf;
};

// One run: the walks take turns for a second and a half, after half a second of warm-up, so a busy
// machine slows them alike; entries per second of each.
template <class Walk>
bool run(std::vector<Walk*> walks, std::vector<double>* rates) {
    std::vector<double> spent(walks.size(), 0);
    std::vector<long long> seen(walks.size(), 0);
    double t0 = now();
    for (bool warm = true;;) {
        for (size_t i = 0; i < walks.size(); i++) {
            double s = now();
            int got = (*walks[i])();
            if (got != kEntries) return false;
            if (!warm) {
                spent[i] += now() - s;
                seen[i] += got;
            }
        }
        // The clock is checked only after a full turn, so the walks have equal numbers of passes,
        // and the turn after warm-up is counted before the end can be reached, which leaves no
        // walk without a timed pass.
        if (warm && now() - t0 > 0.5) {
            warm = false;
            t0 = now();
        } else if (!warm && now() - t0 > 1.5) {
            break;
        }
    }
    // With 100 000 entries seen in 0.5 s of a walk's own time the rate is 200 000; the time of the
    // other walks is left out.
    for (size_t i = 0; i < walks.size(); i++) rates[i].push_back(seen[i] / spent[i]);
    return true;
}

}  // namespace

int main() {
    if (!startBenchVm(&env, NULL)) {
        fprintf(stderr, "java_search_bench: no Java VM\n");
        return 1;
    }
    Directory::init();
    DirProtocol::registerXlators();
    Peer peer;
    std::string l = peer.start() ? peer.cmd("listen") : "";
    // An answer such as "PORT 4000" passes, and substr(5) below takes the 4000; a failed start
    // gives an empty string and ends here.
    if (l.rfind("PORT ", 0) != 0) {
        fprintf(stderr, "java_search_bench: qib-net-peer did not start\n");
        return 1;
    }
    peer.cmd("attrs ftPort=14999");
    TestIdentity id("bench-client");
    X509_up_ref(id.cert);
    EVP_PKEY_up_ref(id.key);
    int err = 0;
    Directory* d = Directory::startClientDirectoryService("dom", "127.0.0.1", l.substr(5).c_str(), id.cert,
                                                          id.key, &err);
    NetClientSPI* spi = d ? static_cast<NetClientSPI*>(d->rootSPI) : NULL;
    if (spi == NULL || !waitFor([&] { return spi->isConnected(); }, 20000)) {
        fprintf(stderr, "java_search_bench: no connection to the peer (%d)\n", err);
        return 1;
    }

    jclass implClass = env->FindClass("com/drel/qibrane/DirectoryImpl");
    jobject jdir = env->NewObject(implClass, env->GetMethodID(implClass, "<init>", "()V"));
    env->SetLongField(jdir, env->GetFieldID(implClass, "_nativePtr", "J"), (jlong)(intptr_t)d);
    jclass calls = env->FindClass("qibtest/DirCalls");
    jmethodID walkId =
        env->GetStaticMethodID(calls, "walk", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;)I");
    jmethodID countId =
        env->GetStaticMethodID(calls, "count", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;)I");
    jstring name = env->NewStringUTF(kName);

    typedef std::function<int()> Walk;
    Walk javaWalk = [&]() -> int {
        int n = env->CallStaticIntMethod(calls, walkId, jdir, name);
        // A pending exception has to be cleared before the next JNI call, which ExceptionDescribe
        // does as it prints; -1 then fails the count check in run().
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            return -1;
        }
        return n;
    };
    Walk javaCount = [&]() -> int {
        int n = env->CallStaticIntMethod(calls, countId, jdir, name);
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            return -1;
        }
        return n;
    };
    Walk cppWalk = [&]() -> int {
        int e = 0;
        DirName* dn = DirName::createFromString(kName, &e);
        char list[1] = {0};
        DirectoryEnumeration* en = d->search(dn, list, &e);
        delete dn;
        if (en == NULL) return -1;
        int n = 0;
        while (en->next()) {
            // An entry lacking a name or attributes is not counted, so it shows as a wrong total.
            if (en->getName() != NULL && en->getAttributes() != NULL) n++;
        }
        delete en;
        return n;
    };

    std::vector<double> rates[3];
    for (int r = 0; r < 3; r++) {
        // The order here fixes the indexes of rates: 0 for C++, 1 for Java reading entries, 2 for
        // the Java cursor alone.
        if (!run<Walk>({&cppWalk, &javaWalk, &javaCount}, rates)) {
            fprintf(stderr, "java_search_bench: a walk did not see %d entries\n", kEntries);
            return 1;
        }
    }
    double c = median(rates[0]), j = median(rates[1]);
    printf("search of %d entries on qib-net-peer, walked by name and attributes (median of 3 runs)\n",
           kEntries);
    printf("  C++  : %10.0f entries/s\n", c);
    printf("  Java : %10.0f entries/s\n", j);
    printf("  Java, cursor only (no entry read): %10.0f entries/s\n", median(rates[2]));
    printf("  C++ / Java: %.2fx (goal: within 1.5x)\n", j > 0 ? c / j : 0.0);

    env->SetLongField(jdir, env->GetFieldID(implClass, "_nativePtr", "J"), 0);
    Directory::dispose(d);
    spi->closeDirectory();
    peer.stop();
    // Only a missing rate fails the program here; the 1.5x goal is printed and not enforced.
    return j > 0 && c > 0 ? 0 : 1;
}
