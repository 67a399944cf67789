// Helper processes of the daemon: the per-user proxy child of a native module and the file-transfer
// child of each accepted stream. Both run the daemon executable again and watch their parent.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory/dir.h"
#include "directory/spi.h"
#include "filetransfer/controlpoint.h"
#include "filetransfer/ftserv.h"
#include "runtime/event.h"
#include "runtime/fdwalk.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "server/lpc.h"
#include "server/nativespi.h"
#include "server/qibrane.h"
#include "server/streamlimit.h"

extern char** environ;

// The number of the day-log descriptor a proxy child inherits.
#define PROXY_LOG_ENV "QIB_PROXY_LOG_FD"

namespace {

// The parent's id when the child started; a change means the parent is gone.
pid_t _watchedParent = 0;

// Text arguments and environment of a child, built before the fork so that the forked process only
// closes descriptors and execs.
struct ExecArgs {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    void seal() {
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }
};

// The current environment without the named variables, then the given settings.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; e++) {
        bool replaced = false;
        for (const std::string& s : settings) {
            size_t eq = s.find('=');
            if (strncmp(*e, s.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) out.push_back(*e);
    }
    out.insert(out.end(), settings.begin(), settings.end());
    return out;
}

void closeRange(unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    // Without the call every number a descriptor may have is closed: a starter may have left one
    // far above any usual bound.
    struct rlimit rl;
    unsigned top =
        getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (1u << 30)
            ? (unsigned)rl.rlim_max
            : (1u << 20);
    for (unsigned fd = first; fd <= last && fd < top; fd++) close((int)fd);
}

// Closes every descriptor from 3 on except those in keep. Async-signal-safe.
void closeAllExcept(const int* keep, int n) {
    int sorted[4];
    int k = 0;
    for (int i = 0; i < n && k < 4; i++)
        if (keep[i] > 2) sorted[k++] = keep[i];
    std::sort(sorted, sorted + k);
    unsigned from = 3;
    for (int i = 0; i < k; i++) {
        if ((unsigned)sorted[i] < from) continue;
        if ((unsigned)sorted[i] > from) closeRange(from, (unsigned)sorted[i] - 1);
        from = (unsigned)sorted[i] + 1;
    }
    closeRange(from, ~0U);
}

// The numeric address of the socket's peer ("" for a family without one); false when it has none.
bool peerAddress(int fd, char* out, socklen_t len) {
    out[0] = 0;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    if (getpeername(fd, (struct sockaddr*)&ss, &sl) != 0) return false;
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in*)&ss)->sin_addr, out, len);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((struct sockaddr_in6*)&ss)->sin6_addr, out, len);
    return true;
}

// Reads "%d" with nothing after it; -1 otherwise.
int parseDescriptor(const char* text) {
    if (!text || !*text) return -1;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != 0 || v < 0 || v > 65535) return -1;
    return (int)v;
}

}  // namespace

void closeDescriptorsFrom(int first) { closeRange((unsigned)first, ~0U); }

void* _watcher(void*) {
    for (;;) {
        sleep(2);
        if (getppid() != _watchedParent) {
            log(0, "Proxy: parent seems to have exited");
            fflush(NULL);
            _exit(3);
        }
    }
    return nullptr;
}

namespace {

bool certOk(const char* domain, X509* cert) { return Qibrane::instance()->isValidClientCert(domain, cert); }

int sendControlPoint(ControlPointRecord* r) {
    LpcClient* c = Qibrane::instance()->_lpcClient;
    if (!c) {
        delete r;
        return -1;
    }
    return c->sendControlPoint(r);
}

// The parent counts this child as a stranger's until it hears this.
void tellParentProven() {
    LpcClient* c = Qibrane::instance()->_lpcClient;
    if (c) c->sendProven();
}

}  // namespace

// Starts the parent watch of a helper child.
static void startWatcher() {
    // The parent seen at the very start: one that died during start-up is still noticed.
    int p = Qibrane::instance()->_parentAtStart;
    _watchedParent = p > 0 ? p : getppid();
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, _watcher, nullptr) != 0) log(errno, "Unable to start the parent watch");
    pthread_attr_destroy(&attr);
}

std::vector<std::string> Qibrane::proxyArguments(const char* startFile, int fdA, int fdB,
                                                 const char* chrootDir) {
    std::vector<std::string> a = {"qibrane-proxy"};
    if (!_daemon) a.push_back("-fg");
    if (_confGiven) {
        a.push_back("-conf");
        a.push_back(_confPath);
    }
    if (chrootDir && *chrootDir) {
        a.push_back("-chroot");
        a.push_back(chrootDir);
    }
    if (_lockUser[0]) {
        a.push_back("-lockUser");
        a.push_back(_lockUser);
    }
    a.push_back("-proxy");
    a.push_back(startFile ? startFile : "");
    char fds[40];
    snprintf(fds, sizeof fds, "%d/%d", fdA, fdB);
    a.push_back(fds);
    return a;
}

std::vector<std::string> Qibrane::ftArguments(const char* option, int socket) {
    std::vector<std::string> a = {"qibrane-ftproxy"};
    if (_confGiven) {
        a.push_back("-conf");
        a.push_back(_confPath);
    }
    if (_lockUser[0]) {
        a.push_back("-lockUser");
        a.push_back(_lockUser);
    }
    a.push_back(option ? option : "-ft");
    a.push_back(std::to_string(socket));
    // The key travels in the environment, out of sight of other users' process lists.
    a.push_back("-");
    return a;
}

void Qibrane::prepareProxy(ProxyLaunch& x, const char* startFile, int fdA, int fdB, const char* chrootDir,
                           int logFd) {
    x.exe = std::string(_installDir) + "/bin/qibraned";
    x.args = proxyArguments(startFile, fdA, fdB, chrootDir);
    std::vector<std::string> settings;
    if (logFd >= 0) settings.push_back(std::string(PROXY_LOG_ENV "=") + std::to_string(logFd));
    x.env = childEnvironment(settings);
    for (std::string& a : x.args) x.argv.push_back(&a[0]);
    x.argv.push_back(nullptr);
    for (std::string& e : x.env) x.envp.push_back(&e[0]);
    x.envp.push_back(nullptr);
    x.keep[0] = fdA;
    x.keep[1] = fdB;
    x.keep[2] = logFd;
}

void Qibrane::execProxy(const ProxyLaunch& x) {
    int n = x.keep[2] >= 0 ? 3 : 2;
    closeAllExcept(x.keep, n);
    for (int i = 0; i < n; i++) fcntl(x.keep[i], F_SETFD, 0);
    execve(x.exe.c_str(), x.argv.data(), x.envp.data());
    _exit(18);
}

int Qibrane::openDayLogForChild() {
    // Made as the logger makes it, in the logs directory it holds open: every identity of the install
    // appends to the same file, and nothing someone else left at the name is handed on.
    char warning[3000];
    int fd = openLogFile(warning, sizeof warning);
    if (warning[0]) log(0, "%s", warning);
    return fd;
}

void Qibrane::createProxy(const char* startFile, int fdA, int fdB, const char* chrootDir) {
    ProxyLaunch x;
    prepareProxy(x, startFile, fdA, fdB, chrootDir, -1);
    execProxy(x);
}

void Qibrane::runProxy(const char* startFile, const char* descriptors) {
    signal(SIGCHLD, SIG_IGN);
    startWatcher();
    int fdA = -1, fdB = -1;
    char extra = 0;
    if (!descriptors || sscanf(descriptors, "%d/%d%c", &fdA, &fdB, &extra) != 2 || fdA < 0 || fdB < 0) {
        log(0, "Error: bad helper descriptors %s", descriptors ? descriptors : "");
        return;
    }
    // The day log the daemon opened before the change of identity, when it handed one on.
    int logFd = -1;
    if (const char* l = getenv(PROXY_LOG_ENV)) logFd = parseDescriptor(l);
    unsetenv(PROXY_LOG_ENV);
    // Every other inherited descriptor was closed before the exec; what this process opened since
    // (its reactors, its log) stays open.
    if (logFd >= 0) {
        fcntl(logFd, F_SETFD, FD_CLOEXEC);
        setLogDescriptor(logFd);
    }
    Directory::startProxyDirectoryService();
    // Read under the rule the daemon read it by: the module it names is loaded here as well.
    std::string why;
    FILE* f = startFile ? openStartFile(startFile, &why) : nullptr;
    if (!f) {
        std::string named = fdwalk::printableText(startFile ? startFile : "");
        log(0, "Error: unable to read start file %s: %s", named.c_str(),
            fdwalk::printableText(why.c_str()).c_str());
        return;
    }
    Properties p;
    int rc = p.read(f, startFile, false);
    fclose(f);
    if (rc != 0) {
        // A line of the wrong form was logged by the read itself.
        char et[256];
        log(0, "Error: unable to read start file %s%s%s", fdwalk::printableText(startFile).c_str(),
            rc > 0 ? ": " : "", rc > 0 ? s_strerror(rc, et, sizeof et) : "");
        return;
    }
    const char* name = p.getProperty("native-module-name");
    if (!name) {
        log(0, "Error: no 'native-module-name' found in %s", fdwalk::printableText(startFile).c_str());
        return;
    }
    log(0, "loading proxy module: %s", fdwalk::printableText(name).c_str());
    if (!isPlainModuleName(name)) {
        log(0, "can't load module. dlopen() failed: %s", "bad module name");
        return;
    }
    char path[1400];
    snprintf(path, sizeof path, "%s/modules/%s.so", _installDir, name);
    void* h = loadInstalled(path, "module");
    if (!h) return;
    typedef DirectorySPI* (*ModuleMain)();
    ModuleMain mm = (ModuleMain)dlsym(h, "moduleMain");
    if (!mm) {
        log(0, "Can't find moduleMain().  Probably not a proper qibraned module");
        return;
    }
    NativeHelper::runServer(mm(), fdA, fdB);
}

int Qibrane::startStreamServer(int socket, const char* option) {
    char peer[64];
    // A peer already gone is worth neither a child nor a line.
    if (!peerAddress(socket, peer, sizeof peer)) {
        close(socket);
        return -1;
    }
    std::string exe = std::string(_installDir) + "/bin/qibraned";
    // Refused before any check, key or process: a peer over its bound costs next to nothing.
    int pid = StreamChildLimit::start(peer, [&]() {
        verifyQibraneConf();
        const char* key = LpcServer::registerNewClient(peer);
        if (!key) return -1;
        ExecArgs x;
        x.args = ftArguments(option, socket);
        x.env = childEnvironment({std::string("FSMAP=") + _fsMap, std::string(LPC_KEY_ENV "=") + key});
        x.seal();
        int p = LpcServer::forkForKey(key);
        if (p == 0) {
            closeAllExcept(&socket, 1);
            // The accepted socket is close-on-exec like every descriptor of the daemon.
            fcntl(socket, F_SETFD, 0);
            execve(exe.c_str(), x.argv.data(), x.envp.data());
            _exit(18);
        }
        if (p < 0) log(errno, "Unable to start a file-transfer child");
        return p;
    }, StreamChildLimit::killChild);
    close(socket);
    return pid > 0 ? 0 : -1;
}

void Qibrane::startFtProxy(const char* descriptor, const char* key) {
    log(0, "startFtProxy");
    signal(SIGCHLD, SIG_IGN);
    startWatcher();

    std::string k = key ? key : "";
    if (k == "-") {
        const char* e = getenv(LPC_KEY_ENV);
        k = e ? e : "";
    }
    unsetenv(LPC_KEY_ENV);
    // The link to the parent is made at the first question, once the peer presented a certificate
    // and a principal: a peer that shows nothing costs the daemon no link, handshake or
    // registration, and an honest child's question does not wait behind those of strangers.
    _lpcClient = new LpcClient(k.c_str());
    const char* fsmap = getenv("FSMAP");
    if (fsmap) _fsMap = fsmap;

    int fd = parseDescriptor(descriptor);
    log(0, "startFtProxy cp1");
    char peer[64] = "";
    if (fd < 0 || !peerAddress(fd, peer, sizeof peer)) {
        log(errno, "Unable to get peername from socket.  Connection Refused");
        if (fd >= 0) close(fd);
        return;
    }
    log(0, "startFtProxy cp2");

    static FtServConfig config;
    static std::string installLock = std::string(_installDir) + "/security/ftinstall.lock";
    config.installDir = _installDir;
    config.installLock = installLock.c_str();
    config.services = _auth;
    config.lockUser = _lockUser[0] ? _lockUser : nullptr;
    config.clientCertOk = certOk;
    config.saveControlPoint = sendControlPoint;
    config.handshakeMs = qibScaledMs(T_LOST);
    // From here, where the peer is first heard: the time this process took to start is the host's,
    // and grows with every stranger's child started beside it.
    config.proofMs = StreamChildLimit::kProofMs;
    config.unprovenExit = StreamChildLimit::kUnprovenExit;
    config.proven = tellParentProven;
    log(0, "startFtProxy cp3");
    log(0, "startFtProxy cp4");
    ftServeStream(fd, peer, _agentCert, _agentKey, config);
}

void Qibrane::requireNativeCleanup() {
    if (_nativeCleanupTimer) _nativeCleanupTimer->set(qibScaledMs(90000));
}

void Qibrane::cancelProcess(int, int) {}

void Qibrane::loadControlPoints() {
    std::string path = runPath("controlpoints");
    CriticalSection cs(_controlPointLock);
    delete _controlPoints;
    _controlPoints = new ControlPointInfo(path.c_str());
}

int Qibrane::saveOrReplace(ControlPointRecord* r) {
    if (!r) return EINVAL;
    CriticalSection cs(_controlPointLock);
    // Start-up makes the store; a process that skipped that makes it with its first record.
    if (!_controlPoints)
        _controlPoints = new ControlPointInfo(runPath("controlpoints").c_str());
    log(0, "Control point %s recorded (%s, %s)", r->guid ? r->guid : "", r->name ? r->name : "",
        r->key ? r->key : "");
    _controlPoints->addOrReplace(r);
    // The record stays in memory when the file cannot be written; the next change tries again.
    if (_controlPoints->save() != 0) {
        int e = errno ? errno : EIO;
        log(e, "Warning: unable to save control points to %s", _controlPoints->path);
        return e;
    }
    return 0;
}
