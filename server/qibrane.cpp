// The daemon process object: roles, version data, the working daemon's start order, its timers and
// main loop.
#include "server/qibrane.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/exec.h"
#include "directory/hooks.h"
#include "directory/login.h"
#include "directory/netclientspi.h"
#include "directory/principal.h"
#include "directory/qibevent.h"
#include "filetransfer/controlpoint.h"
#include "runtime/coms.h"
#include "runtime/event.h"
#include "runtime/listen_socket.h"
#include "runtime/log.h"
#include "runtime/plainfile.h"
#include "runtime/properties.h"
#include "runtime/qibrane_os.h"
#include "runtime/stream.h"
#include "runtime/unix_creds.h"
#include "server/authspi.h"
#include "server/avail.h"
#include "server/dirserv.h"
#include "server/domainproof.h"
#include "server/domctxt.h"
#include "server/fsspi.h"
#include "server/hostspi.h"
#include "server/lengthy.h"
#include "server/loginlimit.h"
#include "server/lpc.h"
#include "server/nativespi.h"
#include "server/routing.h"
#include "server/streamlimit.h"

Qibrane* Qibrane::_instance = nullptr;

double _qibTimeFactor = 1.0;
bool _customer_debug = false;
bool _lpc_debug = false;
int _debug_serv = INFO;
int _debug_alert = INFO;
int _debug_ha = INFO;
double _perf_share_factor = 0;
int _perf_dh = 0;
int _perf_sh = 0;
double _perf_eden = 0.25;

// Guards of later services, built by this file's static initialiser as the daemon expects.
CriticalBlock _identBlock;
CriticalBlock _storeReload;
CriticalBlock _statsCb;

int qibScaledMs(int ms) {
    double v = ms * _qibTimeFactor;
    return v < 1 ? 1 : (int)v;
}

namespace {

// Reads the test time factor; only builds with tests look at the environment.
void readTimeFactor() {
#ifdef QIB_TEST_TIME_FACTOR
    const char* v = getenv("QIB_TIME_FACTOR");
    if (v && *v) {
        char* end = nullptr;
        double f = strtod(v, &end);
        if (end && *end == 0 && f > 0) {
            _qibTimeFactor = f;
            _execTimeFactor = f;
        }
    }
#endif
}

// The deadline for an accepted link to log in. Builds with tests let a test stretch it, with the
// client's own wait, for a loaded machine (QIB_LOGIN_WAIT_MS, read where the client's wait is): a
// client waiting longer than the daemon's deadline would wait in vain.
void setLoginDeadline(Connector* connector) {
#ifdef QIB_TEST_TIME_FACTOR
    if (getenv("QIB_LOGIN_WAIT_MS")) connector->setLoginTimeout(_loginWaitMs);
#else
    (void)connector;
#endif
}

class IdentHandler : public EventHandler {
public:
    void handleEvent(Event*) override { Qibrane::instance()->runIdent(); }
};

class DirServTimerHandler : public EventHandler {
public:
    void handleEvent(Event*) override { Qibrane::instance()->fireDirServTimers(); }
};

class LogRollHandler : public EventHandler {
public:
    void handleEvent(Event* e) override;
};

class NativeCleanupHandler : public EventHandler {
public:
    void handleEvent(Event*) override { NativeSPI::cleanup(); }
};

// Does nothing: attached to SIGQUIT on a primary server so that the signal no longer ends the child.
class StackTraceHandler : public EventHandler {
public:
    void handleEvent(Event*) override {}
};

IdentHandler _identHandler;
DirServTimerHandler _dirServTimerHandler;
LogRollHandler _logRollHandler;
NativeCleanupHandler _nativeCleanupHandler;
StackTraceHandler _stackTraceHandler;
TimerEvent* _logRollTimer = nullptr;

void LogRollHandler::handleEvent(Event*) {
    Qibrane::instance()->testLogRoll();
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    if (_logRollTimer) _logRollTimer->set((int)Qibrane::logRollDelayMs(&lt));
}

// Ends the working daemon like the signal thread does for SIGTERM: the signals it stands for are
// the ones the signal thread does not take (SIGTERM on a primary server, whose signal thread only
// reaps children; SIGINT in the foreground). Read on the main thread's reactor.
class ShutdownSignalHandler : public EventHandler {
public:
    explicit ShutdownSignalHandler(int fd) : _fd(fd) {}
    void handleEvent(Event*) override {
        struct signalfd_siginfo si;
        if (read(_fd, &si, sizeof si) != (ssize_t)sizeof si) return;
        log(0, "Received request to shutdown...");
        s_fireShutdownHandlers();
        fflush(NULL);
        _exit(0);
    }

private:
    int _fd;
};

// A daemon that cannot listen serves nobody: it says which port and ends, rather than report itself
// ready. A stop asked for while it waited for the port ends it as a stop does.
void stopUnlessListening(int bound, ShutdownSignalHandler* stopper, const char* port, const char* what) {
    if (bound == 0) return;
    if (bound == COMS_BIND_STOPPED && stopper) stopper->handleEvent(nullptr);
    log(0, "Error: Qibrane cannot listen on port %s (%s) and stops", port, what);
    // A detached daemon's log is not where its starter looks: the first start's end is said there too.
    Qibrane* q = Qibrane::instance();
    if (q->_watchedChild && q->_daemon)
        fprintf(stderr, "\nError: Qibrane cannot listen on port %s (%s); the log says why\n", port, what);
    s_fireShutdownHandlers();
    fflush(NULL);
    _exit(1);
}

// What a restart cannot mend about a port the daemon is to listen on: a value that names no port (a
// number past 65535, an unknown service) or a bind the host refuses whoever held it (a port below the
// unprivileged ones for a lock user, say). Said, and the start ends, while the watchdog still counts
// an end as one of the start, so that it says so once and starts no child again. A port in use is
// not refused here: it may be free again after the pause.
void refuseUnbindablePort(const char* port, const char* what) {
    int p = comsPortNumber(port);
    if (p < 0) {
        fprintf(stderr, "\nError: Qibrane cannot listen on port %s (%s): it is no port number from 1 to 65535 nor a "
                "known service\n", port, what);
        log(0, "Error: Qibrane cannot listen on port %s (%s): it is no port number from 1 to 65535 nor a known "
            "service; it stops until the configuration is mended", port, what);
        fflush(NULL);
        exit(1);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Out of descriptors or memory for a moment: the real bind says it, and a later start may pass.
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)p);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    int rc = bind(fd, (struct sockaddr*)&sa, sizeof sa);
    int e = errno;
    close(fd);
    if (rc == 0 || e == EADDRINUSE || Qibrane::passingErrno(e) || e == ENOBUFS) return;
    char et[256];
    s_strerror(e, et, sizeof et);
    fprintf(stderr, "\nError: Qibrane cannot listen on port %s (%s): %s\n", port, what, et);
    log(0, "Error: Qibrane cannot listen on port %s (%s): %s; it stops until that is mended", port, what, et);
    fflush(NULL);
    exit(1);
}

// Sleeps, then ends the process or reboots the host; started by doexit and doreboot so that the
// caller can still answer.
class ExitHandler : public DaemonThread {
public:
    explicit ExitHandler(bool reboot) : _reboot(reboot) {}
    void run() override {
        setInitialized();
        sleep(2);
        if (!_reboot) exit(0);
        if (system("/sbin/shutdown -r now qibrane") != 0) log(0, "Unable to reboot");
    }

private:
    bool _reboot;
};

// On a primary server in daemon mode: ends this process as soon as the liveness page names another
// working child, so two children never serve at once.
class SafetyThread : public DaemonThread {
public:
    void run() override {
        setInitialized();
        for (;;) {
            sleep(2);
            if (_perfData == NULL) continue;
            int pid = *(volatile int*)(_perfData + PERF_CHILD_PID);
            if (pid != getpid()) {
                log(0, "%d: OOPS. I'm not the server.  Will die now.", (int)getpid());
                _exit(0);
            }
        }
    }
};

void propertiesCallback(const Properties* p) {
    const char* ctx = "    qibrane.properties";
    p->boolFromProperty("performance", ctx, false, _customer_debug, false);
    p->levelFromProperty("log_serv", ctx, false, _debug_serv, INFO);
    p->levelFromProperty("log_alert", ctx, false, _debug_alert, INFO);
    p->levelFromProperty("log_ha", ctx, false, _debug_ha, INFO);
    p->levelFromProperty("log_security", ctx, false, _debug_security, INFO);
    double share = 0;
    if (p->doubleFromProperty("perf_share_factor", ctx, false, share, 0) && share != 0)
        _perf_share_factor = share;
    p->intFromProperty("perf_dh", ctx, false, _perf_dh, 0);
    p->intFromProperty("perf_sh", ctx, false, _perf_sh, 0);
    p->doubleFromProperty("perf_eden", ctx, false, _perf_eden, 0.25);
    int maxThreads = -1;
    p->intFromProperty("max_worker_threads", ctx, false, maxThreads, -1);
    LengthyThread::setMaxThreads(maxThreads);
    // Only the working daemon polls the watcher; helper children would only log the list again.
    if (!Qibrane::instance()->_proxy && !Qibrane::instance()->_ftChild) AvailabilityWatcher::start();
    Qibrane::instance()->firePropertyChangeListeners();
}

void setPropertiesPath(const char* install) {
    char path[1100];
    snprintf(path, sizeof path, "%s/qibrane.properties", install);
    s_setQibranePropertiesPath(path);
}

}  // namespace

void sig_alarm(int) { _exit(10); }

void qsEventDispatch(QibEvent* e) { Qibrane::instance()->fireEventListeners(e); }

namespace {

// A primary signs, with its domain's key, the value an agent calling it home chose.
int qsDomainProve(const unsigned char* challenge, size_t n, X509* agentCert, char** sig, size_t* len) {
    Qibrane* q = Qibrane::instance();
    if (!q->isPrimaryServer() || !q->serverKey() || !challenge || n != domainproof::kChallengeBytes) return 1;
    std::string s = domainproof::sign(
        q->serverKey(), domainproof::text(domainproof::kCallHome, q->serves(), challenge, n, agentCert));
    if (s.empty()) return 1;
    *sig = (char*)malloc(s.size());
    if (!*sig) return 1;
    memcpy(*sig, s.data(), s.size());
    *len = s.size();
    return 0;
}

}  // namespace

Principal* qib_makeServerPrincipal() { return Qibrane::instance()->makeServerPrincipal(); }

Qibrane::Qibrane()
    : _confGiven(false),
      _watchedChild(false),
      _confArgAt(0),
      _installFound(false),
      _lockUid(0),
      _lockGid(0),
      _auth(nullptr),
      _authValue(nullptr),
      _authFound(false),
      _authLogin(nullptr),
      _serves(nullptr),
      _servesFlag(false),
      _serverMode(nullptr),
      _asset(nullptr),
      _discoverName(nullptr),
      _discoverDescription(nullptr),
      _groups(nullptr),
      _upgradeAction(nullptr),
      _daemon(true),
      _proxy(false),
      _stayAttached(false),
      _confProps(nullptr),
      _ftDescriptor(nullptr),
      _ftKey(nullptr),
      _proxyStartup(nullptr),
      _proxyDescriptors(nullptr),
      _ftChild(false),
      _agentCert(nullptr),
      _agentKey(nullptr),
      _agentPubKeyText(nullptr),
      _serverCert(nullptr),
      _serverKey(nullptr),
      _domainCerts(nullptr),
      _store(nullptr),
      _identList(nullptr),
      _identLastDelayMs(0),
      _endpointModules(nullptr),
      _endpointQfs(nullptr),
      _javaLoaded(false),
      _startJavaModule(nullptr),
      _runJavaClass(nullptr),
      _controlPoints(nullptr),
      _childPid(0),
      _parentAtStart(0),
      _sosTime(0),
      _lpcClient(nullptr),
      _listener(nullptr),
      _streamListener(nullptr),
      _directory(nullptr),
      _versionAttrs(nullptr),
      _identTimer(nullptr),
      _nativeCleanupTimer(nullptr),
      _eventListeners(nullptr),
      _propListeners(nullptr),
      _delegate(nullptr) {
    _confPath[0] = 0;
    _installDir[0] = 0;
    _instanceName[0] = 0;
    _lockUser[0] = 0;
    _pamService[0] = 0;
    strcpy(_dirPort, "14000");
    strcpy(_ftPort, "14001");
    _agentId[0] = 0;
    _hostname[0] = 0;
}

Qibrane::~Qibrane() {
    freeIdentList();
    char* texts[] = {_authValue,    _authLogin,           _serves,           _serverMode,     _asset,
                     _discoverName, _discoverDescription, _groups,           _upgradeAction,  _ftDescriptor,
                     _ftKey,        _proxyStartup,        _proxyDescriptors, _agentPubKeyText};
    for (char* t : texts) free(t);
    delete _confProps;
    while (_domainCerts) {
        DomainCert* e = _domainCerts;
        _domainCerts = e->next;
        X509_free(e->cert);
        free(e->domain);
        delete e;
    }
    if (_store) X509_STORE_free(_store);
    X509_free(_agentCert);
    EVP_PKEY_free(_agentKey);
    X509_free(_serverCert);
    EVP_PKEY_free(_serverKey);
    while (_endpointModules) {
        EndpointImpl* e = _endpointModules;
        _endpointModules = e->next;
        free(e->typeName);
        delete e;
    }
    while (_endpointQfs) {
        EndpointQfs* e = _endpointQfs;
        _endpointQfs = e->next;
        free(e->endpointName);
        delete e;
    }
    delete _controlPoints;
}

Qibrane* Qibrane::instance() {
    if (_instance == nullptr) {
        _instance = new Qibrane();
        _makeServerPrincipal = qib_makeServerPrincipal;
        _domAuthCertUpdater = _domAuthUpdaterImpl;
    }
    return _instance;
}

// ---------------------------------------------------------------- version

int Qibrane::getVersionNumber() { return getVersionNumber(QIBRANE_VERSION); }

int Qibrane::getVersionNumber(const char* text) {
    const char* p = text ? strchr(text, '-') : nullptr;
    if (!p) return 999999;
    p++;
    while (*p && !isdigit((unsigned char)*p)) p++;
    int a = 0, n = 0;
    for (; *p; p++) {
        if (isdigit((unsigned char)*p)) {
            n = n * 10 + (*p - '0');
        } else if (*p == '.') {
            a = a * 100 + n;
            n = 0;
        }
    }
    return a * 100 + n;
}

bool Qibrane::isStandbyMode(const char* serverMode) {
    return serverMode != nullptr && strncasecmp(serverMode, "standby/", 8) == 0;
}

int Qibrane::listenBacklog(const char* envValue, bool primary) {
    // Long enough that a connect flood does not fill it while its links are turned away (the kernel
    // cuts it to its own most).
    if (envValue == nullptr) return primary ? kServerListenQueue : 0;
    char* end = nullptr;
    long n = strtol(envValue, &end, 10);
    if (end == envValue || *end != 0 || n <= 0 || n > 65535) return 0;
    return (int)n;
}

long long Qibrane::logRollDelayMs(const struct tm* t) {
    long long sinceMidnight = t->tm_hour * 3600LL + t->tm_min * 60LL + t->tm_sec;
    return (86700LL - sinceMidnight) * 1000LL;
}

// ---------------------------------------------------------------- listeners

void Qibrane::setReady(bool ready) {
    Qibrane* q = instance();
    if (q->_listener) q->_listener->_ready.store(ready);
}

bool Qibrane::isReady() {
    Qibrane* q = instance();
    return q->_listener && q->_listener->_ready.load();
}

void Qibrane::addQibEventListener(QibEventListener* l) {
    l->next = _eventListeners;
    _eventListeners = l;
}

void Qibrane::fireEventListeners(QibEvent* e) {
    for (QibEventListener* l = _eventListeners; l; l = l->next) l->handleEvent(e);
    delete e;
}

void Qibrane::addQibranePropertiesListener(QibranePropertiesListener* l) {
    l->next = _propListeners;
    _propListeners = l;
}

void Qibrane::firePropertyChangeListeners() {
    for (QibranePropertiesListener* l = _propListeners; l; l = l->next) l->propertiesChanged();
}

bool Qibrane::testNewProperties(bool verbose) {
    setPropertiesPath(_installDir);
    return s_testQibraneProperties(verbose, propertiesCallback);
}

void Qibrane::handleProcessExit(int pid, int status, struct rusage* usage) {
    // A file-transfer child that never registered leaves its key behind.
    LpcServer::childEnded(pid);
    StreamChildLimit::childEnded(pid, status);
    NativeSPI::processEnded(pid, status);
    if (_delegate) _delegate->handleProcessExit(pid, status, usage);
}

void Qibrane::doexit() {
    ExitHandler* h = new ExitHandler(false);
    h->start();
}

void Qibrane::doreboot() {
    ExitHandler* h = new ExitHandler(true);
    h->start();
}

// ---------------------------------------------------------------- main

void Qibrane::printCopyright() {
    time_t now = time(NULL);
    struct tm lt;
    localtime_r(&now, &lt);
    const char* dashes = "--------------------------------------------------------------------";
    log(0, "%s", dashes);
    log(0, "Qibrane - Version %s.%d (%d)", QIBRANE_VERSION, QIBRANE_PATCH, QIBRANE_BUILD);
    log(0, "Copyright (c) %d DrelSoftware.  All rights reserved.", lt.tm_year + 1900);
    log(0, "%s", dashes);
    log(0, "DQ#1 { \"version\": \"%s\", \"patch\": %d, \"build\": %d }", QIBRANE_VERSION, QIBRANE_PATCH,
        QIBRANE_BUILD);
}

int Qibrane::main(int argc, char** argv) {
    // A mask and ignored dispositions pass through exec: what a starter left would keep a stop from
    // the watchdog, and children's ends from its waits and from the configuration's shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    const int startersSignals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    for (int sig : startersSignals) signal(sig, SIG_DFL);
    takeChildMark();
    keepWatchdogStderr();
    _parentAtStart = getppid();
    // Nothing is written under the install tree before it is checked.
    setLogToStderr(true);
    readTimeFactor();
    if (s_gethostname(_hostname, sizeof _hostname) != 0) _hostname[0] = 0;
    // Files are created with explicit modes; nothing the daemon makes is writable by others unless
    // the tree says so.
    umask(022);
    _pamService[0] = 0;
    snprintf(_confPath, sizeof _confPath, "%s", "/etc/qibrane.conf");

    int rc = parseOptions(argc, argv);
    if (rc >= 0) exit(rc);
    eventDispatcher = qsEventDispatch;
    statDispatcher = qsStatDispatch;
    domainProver = qsDomainProve;
    _authHelper.getLocalSecurityObject = qsGetLocalSecurityObject;
    if (!_daemon) copyLogToStdout();

    rc = readConfig();
    if (rc != 0) exit(rc);
    // Both hand the logger the logs directory they opened.
    if (geteuid() == 0 && !_proxy && !_ftChild)
        prepareInstallTree();
    else
        openLogDirectory();
    unlimitCore();
    raiseOpenFileLimit();

    if (!_proxy && !_ftChild) attachLivenessPage();
    snprintf(commandPath, sizeof commandPath, "%s/bin/qibraned", _installDir);
    qibrane_init();
    Directory::init();
    // The key file belongs to the lock user and is trusted only as that user's: a process still to
    // take on the lock user reads it after the change (the watchdog leaves it to its child).
    bool changesUser = _lockUser[0] && geteuid() != (uid_t)_lockUid;
    if (!changesUser) cryb_init();
    Connection::_writeConnectMessages = true;
    createOrLoadId();
    setAuth(_authValue);

    if (_proxy) {
        setPropertiesPath(_installDir);
        s_testQibraneProperties(false, propertiesCallback);
        runProxy(_proxyStartup, _proxyDescriptors);
        return 0;
    }
    if (_ftChild) {
        setPropertiesPath(_installDir);
        s_testQibraneProperties(false, propertiesCallback);
        checkAgentKeys();
        startFtProxy(_ftDescriptor, _ftKey);
        return 0;
    }
    if (_watchedChild && _daemon) {
        runWorkingChild();
    } else if (!_daemon) {
        printCopyright();
        // Where the watchdog would take on the lock user before it starts the working child.
        takeOnLockUser();
        if (changesUser) cryb_init();
        runWorkingChild();
    } else {
        printCopyright();
        becomeWatchdog(argc, argv);
    }
    return 0;
}

void Qibrane::runWorkingChild() {
    bool primary = isPrimaryServer();

    // Signals the signal thread leaves alone are read on the main thread; they must be blocked
    // before any other thread starts so that no thread takes them with the default action.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    if (!_daemon) sigaddset(&stopSet, SIGINT);
    if (primary) {
        sigaddset(&stopSet, SIGTERM);
        DaemonThread::attachSignalHandler(SIGQUIT, &_stackTraceHandler);
    }
    pthread_sigmask(SIG_BLOCK, &stopSet, NULL);

    DaemonThread::attachMainThread(this, primary);
    int stopFd = signalfd(-1, &stopSet, SFD_CLOEXEC | SFD_NONBLOCK);
    ShutdownSignalHandler* stopper = nullptr;
    if (stopFd >= 0) {
        stopper = new ShutdownSignalHandler(stopFd);
        new FdEvent(stopper, stopFd, FdEvent::READ);
    }
    // The reactor does not run yet while a taken port is waited for: the wait itself watches for a
    // stop (on an agent the signal thread ends the process on SIGTERM anyway).
    comsSetBindWait((unsigned)qibScaledMs(COMS_BIND_INTERVAL_MS), stopFd);

    DirServ::startPool();
    setPropertiesPath(_installDir);
    // Settings that cannot be read for a moment are unknown, not defaults: the start is made again.
    // A file refused for what it is stays refused, said with its reason, and the start goes on.
    int propsErr = 0;
    if (!s_testQibraneProperties(true, propertiesCallback, &propsErr) && passingErrno(propsErr)) {
        std::string props = std::string(_installDir) + "/qibrane.properties";
        stopForUnreadable(props.c_str(), propsErr);
    }

    _versionAttrs = new Attributes();
    _versionAttrs->setAttribute("textVersion", QIBRANE_VERSION, 0);
    _versionAttrs->setAttribute("version", getVersionNumber(), 0);

    if (_lockUser[0] == 0) {
        if (geteuid() != 0) {
            log(0, "Error: Qibraned must run as a priviledged user");
            exit(1);
        }
    } else {
        log(0, "DQ#5 { \"lockedUser\": \"%s\", \"lockedUid\": \"%d\", \"lockedGid\": \"%d\" }", _lockUser,
            _lockUid, _lockGid);
    }

    log(0, "Hostname is: %s", _hostname);
    log(0, "Agent id is: %s", _agentId);
    if (_auth) {
        log(0, "This agent accepts logins from: ");
        for (char** a = _auth; *a; a++) log(0, "    %s", *a);
    }

    NetClientSPI::setMode(primary ? 1 : 2);

    removeDeadTemporaries();
    checkAgentKeys();
    if (primary) {
        execDirThreadMemCleanup = 10000;
        checkServerKeys();
        char repo[1100];
        snprintf(repo, sizeof repo, "%s/repository", _installDir);
        s_mkdir(repo, 0755);
        s_chmod(repo, 0755);
        loadServerKeys();
    }
    loadServerCerts();
    // Before any file-transfer child can record an install.
    loadControlPoints();

    // Before the first login: those who logged in before the restart are not newcomers.
    int securityFd = openOwnDir(AT_FDCWD, (std::string(_installDir) + "/security").c_str());
    if (securityFd >= 0)
        LoginLimit::keepKnownIn(securityFd);
    else
        log(errno, "Login: the security folder is not the daemon's own: addresses users logged in from are not kept");
    refuseUnbindablePort(_dirPort, "message bus");
    refuseUnbindablePort(_ftPort, "file transfer");
    // What could refuse the arguments, the configuration, the ports, the install tree, the identity
    // or the keys is behind: a new child would end the same way, so until here an error ends the
    // watchdog. A fault from here on (a taken port, say) may pass, and the watchdog starts a child
    // again.
    endStartWords();
    _listener = new ServerConnectorListener();
    _streamListener = new ServerStreamConnectorListener();
    Connector* connector = Connector::create(_listener, _agentCert, _agentKey, 0);
    setLoginDeadline(connector);
    int backlog = listenBacklog(getenv("LISTEN_QUEUE"), primary);
    if (backlog > 0) {
        connector->setListenQueueSize(backlog);
        log(0, "Connector listen queue: %d", backlog);
    }
    stopUnlessListening(connector->bind(_dirPort), stopper, _dirPort, "message bus");

    StreamConnector* streams = new StreamConnector(_streamListener, _agentCert, _agentKey);
    backlog = listenBacklog(getenv("FTLISTEN_QUEUE"), primary);
    if (backlog > 0) {
        streams->setListenQueueSize(backlog);
        log(0, "Stream connector listen queue: %d", backlog);
    }
    stopUnlessListening(streams->bind(_ftPort), stopper, _ftPort, "file transfer");
    sayListening();

    if (HostSPI::_instance == nullptr) HostSPI::_instance = new HostSPI();
    // The directory owns the certificate and key it is given, so it gets references of its own.
    X509* dirCert = primary ? _serverCert : _agentCert;
    EVP_PKEY* dirKey = primary ? _serverKey : _agentKey;
    if (dirCert) X509_up_ref(dirCert);
    if (dirKey) EVP_PKEY_up_ref(dirKey);
    int err = 0;
    _directory = Directory::startServerDirectoryService(HostSPI::_instance, dirCert, dirKey,
                                                        primary ? _serves : NULL, &err);
    log(0, "Message bus and directory service are ready");

    if (_authLogin) new AuthSPI(false);
    if (primary) new AuthSPI(true);
    new FileSystemSPI();

    _nativeCleanupTimer = new TimerEvent(&_nativeCleanupHandler);
    _nativeCleanupTimer->set(qibScaledMs(30000));

    // Alerts this server raises about its own domain go through that domain's context.
    if (primary) {
        DomainContext* own = DomainContext::findOrCreate(_serves, NULL);
        if (own) _serverAlertFactory = own->getAlertFactory();
    }

    startModules();

    if (!primary) setReady(true);
    log(0, "Modules started");
    if (primary) {
        _versionAttrs->setAttribute("serves", _serves, 0);
        _versionAttrs->setAttribute("serverMode", _serverMode ? _serverMode : "", 0);
        log(0, "This agent serves: %s", _serves);
        log(0, "DQ#4 { \"domain\": \"%s\" }", _serves);
    }

    log(0, QIBRANE_READY_LINE);
    fireEventListeners(new QibEvent("agent-ready"));

    {
        CriticalSection cs(_dirServTimerLock);
        _dirServTimer = new TimerEvent(&_dirServTimerHandler);
    }
    _identTimer = new TimerEvent(&_identHandler);
    _identTimer->set(qibScaledMs(1000));
    _logRollTimer = new TimerEvent(&_logRollHandler);
    _logRollTimer->set(qibScaledMs(2000));

    startTaskLogRollers();

    startEndpoints();

    if (primary && _daemon) {
        SafetyThread* s = new SafetyThread();
        s->start();
    }

    for (;;) {
        Reactor::run(60000);
        AvailabilityWatcher::poll();
        setPropertiesPath(_installDir);
        s_testQibraneProperties(true, propertiesCallback);
        fireDirServTimers();
    }
}
