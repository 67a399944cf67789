// The daemon process object: options and configuration, identity, start order and main loop of the
// working daemon, and the module interface that loaded modules call back into.
#ifndef QIB_SERVER_QIBRANE_H
#define QIB_SERVER_QIBRANE_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/sem.h"
#include "runtime/thr.h"

class Asset;
class ControlPointInfo;
class ControlPointRecord;
class ManagedObjectManager;
class Attributes;
class Directory;
class DomainContext;
class DirServ;
class LpcClient;
class OverlayEntry;
class Principal;
class Properties;
class SecurityObject;
class QibEvent;
class Qfs;
class StatsFile;
struct StatEntry;
class ServerConnectorListener;
class ServerStreamConnectorListener;
struct passwd;
class TimerEvent;

// Told of every QibEvent the daemon fires. Called on the thread that delivers the event (the coms
// thread for events from domain servers); the event stays the caller's.
class QibEventListener {
public:
    virtual ~QibEventListener() {}
    virtual void handleEvent(QibEvent* e) = 0;
    QibEventListener* next = nullptr;
};

// Told after every (re-)read of qibrane.properties, on the main thread.
class QibranePropertiesListener {
public:
    virtual ~QibranePropertiesListener() {}
    virtual void propertiesChanged() = 0;
    QibranePropertiesListener* next = nullptr;
};

// Version data of this build.
#define QIBRANE_VERSION "qibrane-1.11.3"
#define QIBRANE_PATCH 41
#define QIBRANE_BUILD 2355
#define QIBRANE_ARCH_TAG "Darwin-15.6.0-x86_64-64"

// The text printed by " --- Qibrane is up and ready --- " watchers; kept in one place.
#define QIBRANE_READY_LINE " --- Qibrane is up and ready --- "

// Test time factor: scales the daemon's fixed waits in builds with tests (environment variable
// QIB_TIME_FACTOR, a positive number); 1 in every other build.
extern double _qibTimeFactor;
// ms scaled by the test time factor, at least 1.
int qibScaledMs(int ms);

// Globals the options set.
extern bool _customer_debug;
extern bool _lpc_debug;
extern int _debug_serv;
extern int _debug_alert;
extern int _debug_ha;
extern bool _noSetRoot;
extern double _perf_share_factor;
extern int _perf_dh;
extern int _perf_sh;
extern double _perf_eden;

class Qibrane : public ChildListener {
public:
    // One entry of the trusted domain-server certificates, newest first.
    struct DomainCert {
        char* domain;
        X509* cert;
        DomainCert* next;
    };
    // An endpoint type served by a loaded module, newest first.
    struct EndpointImpl {
        char* typeName;
        void* module;
        EndpointImpl* next;
    };

    // The object of this process, made on the first call; never deleted.
    static Qibrane* instance();

    // The daemon. Returns only in helper children whose set-up failed; the working daemon and the
    // watchdog end the process themselves.
    int main(int argc, char** argv);

    // Opens or closes the message bus to new connections; any thread.
    static void setReady(bool ready);
    static bool isReady();

    void addQibEventListener(QibEventListener* l);
    // Hands e to every listener in list order, then deletes it.
    void fireEventListeners(QibEvent* e);
    void addQibranePropertiesListener(QibranePropertiesListener* l);
    void firePropertyChangeListeners();
    bool testNewProperties(bool verbose);
    void fireDirServTimers();
    // Any thread: the outgoing servers' checks run again within ms (a proof awaited on a call-home
    // times out then, not at the main loop's next pass).
    void armDirServTimer(int ms);
    // ---- domain contexts: announced to every registered managed-object manager, newest first
    void notifyNewDomainContext(DomainContext* c);
    void notifyRemovedDomainContext(DomainContext* c);
    void notifyRulesChanged(DomainContext* c);
    void handleProcessExit(int pid, int status, struct rusage* usage) override;
    void setChildListener(ChildListener* l) { _delegate = l; }
    void doexit();
    void doreboot();

    // ---- options and configuration
    // Reads the options from argument 1 on: -1 to go on, else the exit code (messages written).
    int parseOptions(int argc, char** argv);
    // Reads the configuration file through the shell, checks it, changes to the install directory and
    // looks up the lock user: 0, or the exit code after the message.
    int readConfig();
    // The configuration file opened for its shell (close-on-exec): -1 after the message, with
    // *passing when the cause may pass (no descriptor or memory free for a moment).
    int openConfig(bool* passing);
    // Parses what the shell's `set` printed into the configuration Properties and the settings.
    void parseConfigOutput(const char* text);
    // Copies a configuration value into its field; false, with key noted in _tooLongKey, when it
    // does not fit.
    bool keepFixed(const char* key, char* dst, size_t size, const char* value);
    // As root: makes the tree's directories the lock user's without following a link anywhere in it,
    // and hands the logger the logs directory it opened.
    void prepareInstallTree();
    // Any other process: hands the logger <install>/logs opened without following a link there.
    void openLogDirectory();
    void unlimitCore();
    void raiseOpenFileLimit();
    void verifyQibraneConf();
    void setAuthLogin(char* name);
    void setAuth(char* value);
    void attachLivenessPage();

    // ---- mode
    bool isServer() const { return _servesFlag; }
    bool isPrimaryServer() const { return _servesFlag && !isStandbyMode(_serverMode); }
    bool isStandbyServer() const { return _servesFlag && isStandbyMode(_serverMode); }
    static bool isStandbyMode(const char* serverMode);

    // ---- version
    static const char* getVersion() { return QIBRANE_VERSION; }
    static const char* getArchTag() { return QIBRANE_ARCH_TAG; }
    static int getVersionNumber();
    static int getVersionNumber(const char* text);

    // ---- helpers with rules of their own, for the start order and its tests
    // Backlog from a listen-queue variable: n > 0 when the variable sets one, else kServerListenQueue
    // on a primary server when it is unset, else 0 (the connector's default).
    static int listenBacklog(const char* envValue, bool primary);
    enum { kServerListenQueue = 4096 };
    // Milliseconds from the local time t until 00:05 of the next day.
    static long long logRollDelayMs(const struct tm* t);

    // ---- identity, keys and certificates
    void createOrLoadId();
    // Ends the process with kExitPassing, saying why: path (the id, a key, the settings) could not be
    // read for a reason that may pass (error e).
    [[noreturn]] static void stopForUnreadable(const char* path, int e);
    // Removes what a process killed mid-write left of files written whole in security/, its
    // servers/ and, of qibrane.id and .upgrade, the install directory (temporaries of ended processes).
    void removeDeadTemporaries();
    void checkAgentKeys();
    void checkServerKeys();
    void buildServerKeys();
    void loadServerKeys();
    void readOldServerKeys();
    // Loads every security/servers/<domain>.pem; nothing else in that directory is trusted.
    void loadServerCerts();
    // Whether name is a whole certificate's name there: "<something>.pem", not a dot name.
    static bool isServerCertName(const char* name);
    // The newest certificate of the domain, with one more reference the caller frees; NULL when none.
    X509* findCert(const char* domain);
    bool isValidClientCert(const char* domain, const X509* cert);
    bool isValidAgentCert(const X509* cert);
    static bool addCertExtension(X509* cert, int nid, const char* value);
    // The PEM text of cert, empty when there is none or it cannot be written.
    static std::string pemOf(const X509* cert);
    // The certificate of a PEM text (len bytes), or NULL; the caller frees it.
    static X509* certFromPem(const char* text, size_t len);
    Principal* makeServerPrincipal();

    // ---- stored secrets (files under security/)
    // Stores a host or endpoint secret ("H-", "E-") as is, any other as its Base64 text: 0, or 1.
    int setPassword(const char* name, const char* secret);
    // The stored text (a legacy file is taken over): 0, or 1 when there is none or it does not fit.
    int getPassword(const char* name, char* buffer, size_t length);
    // Base64 of at most 254 characters into buffer, cut to fit and ended by a zero byte: 0, or -1.
    static int decodePassword(const char* text, char* buffer, size_t length);
    // The security object "<service>-<user>.pb" sealed for the asset's key: 0, 15 without a file, 1.
    int getLocalSecurityObject(const Asset* asset, int kind, const char* service, const char* user,
                               SecurityObject** out);
    int getSecurityObject(const char* domain, int kind, const char* service, const char* user,
                          SecurityObject** out);
    // The native login and clear password for the principal: 0, 114, 115 or 116.
    int getLoginAndPassword(const Principal* p, const char* authService, char* login, size_t loginLength,
                            char* password, size_t passwordLength, char* domain, size_t domainLength);

    // ---- logins
    // Whether p's signature was made by its domain's newest certificate (this server's own for its
    // SERVES domain). Verified principals are remembered until the certificates are loaded again.
    bool isAuthentic(const Principal* p);
    void clearAuthenticCache();
    // A login certificate for clientKey (the caller owns it), or NULL after a log line.
    X509* loginUser(EVP_PKEY* clientKey, const char* user, const char* password);
    // A principal signed by this server for the login the login-service hook names, or NULL with
    // *error set when the hook gives one (32 without the hook).
    Principal* loginServiceUser(void* context, const Principal* p, const char* service, int* error);
    Principal* relogin(void* context, const Principal* p, int* error);

    // ---- domains (identification)
    enum { IDENT_UPDATE = 1, IDENT_DISCOVER = 2 };
    // One domain server to identify to.
    struct _Identify {
        time_t lastAttempt = 0;
        // A discovery succeeded and its connection is up.
        bool done = false;
        // Being sent by a pass that runs outside the lock.
        bool sending = false;
        // 0 update, 1 discover.
        int kind = 0;
        char* domain = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // Failed attempts since the last success; 3 also marks an entry that cannot be sent.
        int failures = 0;
        // The monotonic ms before which it is not sent: its call home was refused or cut (DirServ),
        // or its identification was cut.
        long long notBeforeMs = 0;
        // Identifications cut before any answer since the last one answered.
        int cuts = 0;
        DirServ* dirServ = nullptr;
        _Identify* next = nullptr;
    };
    // Adds entries "domain,host,port" separated by ';' or blanks; stops at the first incomplete one.
    void addIdentList(int kind, char* value);
    // One identification pass (main thread); re-arms the identification timer while entries wait.
    void runIdent();
    void completeDiscovery(_Identify* entry);
    // The call-home connection to host is gone (coms thread): its entries are sent again.
    void notifyHostDisconnected(const char* host);
    // The call home of d was refused: its entry is sent again once waitMs passed.
    void notifyCallHomeRefused(DirServ* d, int waitMs);
    // The identification rate (ms): "ident_rate" of qibrane.properties, 120 s by default, 1 s at least.
    static int identRateMs();
    // The wait (ms) before the next try of a link to a domain server cut the cuts-th time in a row
    // before the server answered: from about a second, doubling, at most kCutRetryMostMs, each with
    // a random part.
    enum { kCutRetryMs = 1000, kCutRetryMostMs = 30000 };
    static int cutRetryMs(int cuts);
    void freeIdentList();
    // Join, check and leave a domain by its server certificate: 0 ok, 1 failed. publicKeyOut holds
    // 2048 bytes, errorOut 35.
    int addNewDomain(X509* serverCert, char* publicKeyOut, char* errorOut);
    int verifyDomain(X509* serverCert, char* publicKeyOut);
    int removeDomain(X509* serverCert);
    // The domain of a server certificate ("OU=ServerCert/CN=<domain>"), "" when it names none usable.
    static std::string domainOfServerCert(X509* cert);
    // The identification handler, installed from outside (the server's Java side or a module): an
    // agent identifies itself; 0 accepts it. Called on pool workers.
    int (*identCallback)(int kind, const char* domain, const char* asset, const char* host, const char* port,
                         const char* ftport, const char* description, const char* publicKey, const char* groups,
                         const char* agentId) = nullptr;
    // Called once when a monitored agent starts refusing the server's authentication or certificate
    // (kind 3, the agent's id as third argument, the rest NULL); nothing in the system installs it.
    int (*authFailureCallback)(int kind, const char* a1, const char* assetId, const char* a3, const char* a4,
                               const char* a5, const char* a6, const char* a7, const char* a8,
                               const char* a9) = nullptr;
    // Sends one identification; Domain::identify, replaced by tests.
    static int (*_identSender)(X509* cert, EVP_PKEY* key, X509* serverCert, const char* domain, const char* host,
                               const char* port, int discover, const char* asset, const char* agentHost,
                               const char* agentPort, const char* ftPort, const char* description,
                               const char* agentId);

    // ---- helper processes, watchdog, logs
    // Becomes the watchdog parent, whose working children get the same arguments (the -conf made
    // absolute); never returns.
    void becomeWatchdog(int argc, char** argv);
    // First thing: notes whether the watchdog started this process as its working child, and keeps
    // that from every program it starts.
    void takeChildMark();
    // In a working child of the watchdog, first thing: takes the watchdog's stderr that it was handed.
    void keepWatchdogStderr();
    // Its start is over: says so to the watchdog, and what it writes on stderr goes where the
    // watchdog's own goes.
    void endStartWords();
    // Its ports are bound: says so to the watchdog, which lets the starter of a detached daemon go.
    void sayListening();
    // The exit code of a start that failed for a reason that passes (a descriptor or process limit
    // reached for a moment, a lookup or a read that did not answer, the program being replaced): the
    // watchdog starts the child again after its pause. Any other error of the child's own before the
    // start is over ends the watchdog with it; an end before the child's code ran, or by a signal,
    // passes like this one.
    static const int kExitPassing = 18;
    // The exit code of a start stopped by a file only a person can mend (damaged, or not a file of
    // its own): the watchdog does not start the child again.
    static const int kExitRefused = 10;
    // Whether an error of a start may pass by itself: out of descriptors, memory or buffers, an
    // interrupted or failed input or output, no answer in time.
    static bool passingErrno(int e);
    // Looks up the lock user; getpwnam_r, replaced by tests.
    static int (*_userLookup)(const char* name, struct passwd* pw, char* buf, size_t len,
                              struct passwd** res);
    // Becomes the lock user, groups first, and confirms it; nothing changes when the process already
    // runs as that user or no lock user is set. Ends the process when the change fails.
    void takeOnLockUser();
    void createProxy(const char* startFile, int fdA, int fdB, const char* chrootDir);
    // A proxy child's exec, made before the fork so that the forked process only changes identity
    // and execs: path, arguments, environment and the descriptors it keeps besides 0 to 2.
    struct ProxyLaunch {
        std::string exe;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<char*> argv;
        std::vector<char*> envp;
        int keep[3];
    };
    // logFd: the day log the child logs through, or -1.
    void prepareProxy(ProxyLaunch& launch, const char* startFile, int fdA, int fdB, const char* chrootDir,
                      int logFd);
    // In the forked child: closes every other descriptor and execs; exit code 18 when the exec fails.
    static void execProxy(const ProxyLaunch& launch) __attribute__((noreturn));
    // The current day log opened for appending (close-on-exec), for a child that changes identity;
    // -1 when there is none.
    int openDayLogForChild();
    void runProxy(const char* startFile, const char* descriptors);
    // Stream accept thread: hands socket (taken) to a new file-transfer child, unless the peer's
    // address or the daemon is at its bound of children (StreamChildLimit). 0 once the child runs.
    int startStreamServer(int socket, const char* option);
    void startFtProxy(const char* descriptor, const char* key);
    // Command lines of the two helper children, argument zero first.
    std::vector<std::string> proxyArguments(const char* startFile, int fdA, int fdB, const char* chrootDir);
    std::vector<std::string> ftArguments(const char* option, int socket);
    // Re-arms the per-user helper clean-up timer.
    void requireNativeCleanup();
    void cancelProcess(int pid, int signal);
    // Keeps a control point a file-transfer child recorded; takes r. The store is saved to its
    // file after every change. 0 once the file holds r, else an error number (r stays in memory,
    // for the next save). Any thread.
    int saveOrReplace(ControlPointRecord* r);
    // Makes the control-point store from runPath("controlpoints") (again, when it exists).
    void loadControlPoints();
    // Sends SIGQUIT to a hung working child, then ends it so that the watchdog starts a new one.
    void sendSOS();
    void testLogRoll();
    void rollTaskLogs(const char* rootDirectory, int& max, int& duration);
    // testLogRoll removes day logs 11 days old or older, at most once a weekday (main thread).
    // rollTaskLogs makes one pass over the subdirectories of a task-log root; max and duration adapt
    // to the work found. Nothing below the root is reached through a symbolic link.
    // One subdirectory, the entry of the root folder parentFd known as directory, under its policy
    // (days to keep, or minus the number of main logs to keep).
    void cleanImmediatly(int parentFd, const char* entry, const char* directory, int& removed, int& max);
    // Removes a log with its companions (".idx", "-header.log", "-footer.log", or same-stem files).
    void purge(const char* path);
    static bool isMainLog(const char* name);
    // Starts the two task-log rollers.
    void startTaskLogRollers();
    // Starts one more roller for rootDirectory (module interface).
    void addTaskLog(const char* rootDirectory);
    // Keeps an uploaded statistics file and deletes the object; an asset name that is not one plain
    // path component is refused (logged).
    void saveStatsFile(const char* ignored, const char* asset, StatsFile* f);
    // The collection file and the server's hourly files; each takes the entry.
    void recordStat(StatEntry* entry);
    void uploadStats();
    void addServerStats(StatEntry* entry);
    // The weekday of the last day-log purge, -1 before the first.
    int _logRollWeekday = -1;

    // ---- modules
    void startModules();
    void startModule(const char* path);
    void loadModule(const char* name, Properties* p);
    void registerEndpointModule(const char* typeName, void* moduleHandle);
    void* getEndpointModule(const char* typeName);
    // Loads the Java support module on first need; later calls do nothing, after a failure too.
    void requireJava();
    void loadJavaModule(const char* name, Properties* p);
    void runJavaClass(const char* className);
    // Endpoint file systems, newest first, under qfsLock. The list does not own the file systems;
    // getEndpointQfs hands one out with a reference the caller releases (Qfs::dispose).
    void registerQfs(const char* endpointName, Qfs* fs);
    void unregisterQfs(const char* endpointName);
    Qfs* getEndpointQfs(const char* endpointName);
    // Overlays are not kept: adding one answers 0, removing one does nothing.
    int addOverlayEntry(const char* name, OverlayEntry* entry);
    void removeOverlayEntry(OverlayEntry* entry);
    struct EndpointQfs {
        char* endpointName;
        Qfs* fs;
        EndpointQfs* next;
    };

    // ---- managed-object managers and domain contexts
    // Adds the manager (kept for the process's life) and announces every agent-side context to it.
    void registerManagedObjectManager(ManagedObjectManager* m);
    // Feeds the agent's alerts to the alert manager of this server's own domain.
    void startAssetMonitor(const char* assetId);
    void stopAssetMonitor(const char* assetId);
    struct ManagerEntry {
        ManagedObjectManager* manager;
        ManagerEntry* next;
    };
    // Entries are only ever added, so readers walk the list without a lock.
    std::atomic<ManagerEntry*> _managers{nullptr};

    // ---- settings (read-only once start-up is done)
    const char* installDir() const { return _installDir; }
    // Where the watchdog and the working child write what they make at the top of the tree (the pid
    // file, the request files, stats, controlpoints, the help report's status): the install folder,
    // or with a lock user run/ in it, his folder in one that stays root's.
    std::string runPath(const char* leaf) const {
        return std::string(_installDir) + (_lockUser[0] ? "/run/" : "/") + leaf;
    }
    const char* agentId() const { return _agentId; }
    const char* hostName() const { return _hostname; }
    const char* serves() const { return _serves; }
    const char* serverMode() const { return _serverMode; }
    const char* dirPort() const { return _dirPort; }
    const char* ftPort() const { return _ftPort; }
    const char* lockUser() const { return _lockUser[0] ? _lockUser : nullptr; }
    const Properties* configProperties() const { return _confProps; }
    char** authList() const { return _auth; }
    const char* authLogin() const { return _authLogin; }
    const char* pamService() const { return _pamService; }
    Directory* directory() const { return _directory; }
    X509* agentCert() const { return _agentCert; }
    EVP_PKEY* agentKey() const { return _agentKey; }
    X509* serverCert() const { return _serverCert; }
    EVP_PKEY* serverKey() const { return _serverKey; }
    const char* agentPubKeyText() const { return _agentPubKeyText; }

    // Public so that tests can make a fresh object; the daemon uses instance().
    Qibrane();
    // Frees the settings; the daemon's own object is never deleted.
    ~Qibrane() override;
    Qibrane(const Qibrane&) = delete;
    Qibrane& operator=(const Qibrane&) = delete;

    // start-up settings
    char _confPath[132];
    bool _confGiven;
    // Told by the watchdog in QB_CHILD: this process is its working child. Read once at start and
    // taken out of the environment, so that no program this process starts is told so.
    bool _watchedChild;
    // Where in argv the last -conf value is: the watchdog hands its children _confPath there.
    int _confArgAt;
    char _installDir[1024];
    bool _installFound;
    // The first configuration key whose value is longer than its field keeps, "" when none: a cut
    // or dropped value (a lock user, say) would run the daemon otherwise than it was told.
    std::string _tooLongKey;
    char _instanceName[132];
    char _lockUser[256];
    int _lockUid;
    int _lockGid;
    char** _auth;
    char* _authValue;
    bool _authFound;
    char* _authLogin;
    char _pamService[144];
    char* _serves;
    bool _servesFlag;
    char* _serverMode;
    char* _asset;
    char _dirPort[20];
    char _ftPort[20];
    char* _discoverName;
    char* _discoverDescription;
    char* _groups;
    char* _upgradeAction;
    bool _daemon;
    bool _proxy;
    bool _stayAttached;
    Properties* _confProps;
    // -ft and -proxy arguments, for the helper roles.
    char* _ftDescriptor;
    char* _ftKey;
    char* _proxyStartup;
    char* _proxyDescriptors;
    bool _ftChild;

    // identity
    char _agentId[80];
    char _hostname[256];
    X509* _agentCert;
    EVP_PKEY* _agentKey;
    char* _agentPubKeyText;
    X509* _serverCert;
    EVP_PKEY* _serverKey;
    DomainCert* _domainCerts;
    X509_STORE* _store;

    // domains: identification entries (newest first) under _identBlock, and the outgoing directory
    // servers of discovered domain servers (main thread only)
    _Identify* _identList;
    CriticalBlock _identBlock;
    std::vector<DirServ*> _dirServs;
    // The last delay the identification timer was armed with, in ms before scaling.
    int _identLastDelayMs;

    // modules
    EndpointImpl* _endpointModules;
    EndpointQfs* _endpointQfs;
    // Java support: tried once; the entry points stay NULL unless the virtual machine started.
    std::once_flag _javaOnce;
    bool _javaLoaded;
    void (*_startJavaModule)(const char* name, Properties* p);
    void (*_runJavaClass)(const char* className);

    // control points, under _controlPointLock
    ControlPointInfo* _controlPoints;
    CriticalBlock _controlPointLock;

    // children
    int _childPid;
    // The parent when this process started; helper children watch it.
    int _parentAtStart;
    time_t _sosTime;
    LpcClient* _lpcClient;
    std::string _fsMap;

    // services
    ServerConnectorListener* _listener;
    ServerStreamConnectorListener* _streamListener;
    Directory* _directory;
    Attributes* _versionAttrs;

    // timers
    TimerEvent* _identTimer;
    TimerEvent* _nativeCleanupTimer;
    void armIdentTimer(int ms);
    // Made on the main thread; its deadline (monotonic ms, 0 from the start of a pass of the checks
    // until one arms it) under the lock.
    TimerEvent* _dirServTimer{nullptr};
    long long _dirServDue{0};
    CriticalBlock _dirServTimerLock;

    // listeners
    QibEventListener* _eventListeners;
    QibranePropertiesListener* _propListeners;
    ChildListener* _delegate;

    static Qibrane* _instance;

private:
    void printCopyright();
    // The start order and main loop of the working daemon; never returns.
    void runWorkingChild();
};

// The parent watch of the helper children: ends the process with 3 once the parent is gone.
void* _watcher(void*);
// The watchdog's SIGTERM handler.
void termHandler(int);
// The hook of the event dispatcher: hands every event from a domain server to the listeners.
void qsEventDispatch(QibEvent* e);
// The hook of _makeServerPrincipal.
Principal* qib_makeServerPrincipal();
// Ends the process at once with exit code 10; installed nowhere by the daemon itself.
void sig_alarm(int);
// Hooks of later services, called by start-up.
void cryb_init();
int _domAuthUpdaterImpl(X509* cert);
void startEndpoints();
void qsStatDispatch(const char* ignored, const char* asset, StatsFile* f);
int qsGetLocalSecurityObject(const Asset* asset, int kind, const char* service, const char* user,
                             SecurityObject** out);
// Closes every descriptor from first up, whatever its number; async-signal-safe, for a child between
// fork and exec.
void closeDescriptorsFrom(int first);
// Opens path for reading (close-on-exec) when no user other than this one and root may change what
// it reads there: a regular file of this user's or root's that only its owner may write, in folders
// where no other user may rename entries, up to "/". A link on the way is followed only where no
// other user may have put it; the file itself is opened without following one. -1 with *why.
int openTrustedFile(const char* path, std::string* why);
// openTrustedFile's look at the file itself: leaf in the folder dir, opened for reading when it is a
// regular file of this user's or root's that only its owner may write. -1 with errno: ENOENT (*why
// empty) when it is missing, EPERM with *why for what is refused, else the failure's own.
int trustedFileAt(int dir, const char* leaf, std::string* why);
// Whether the module or program path of the install tree may be loaded or run: one at the end of a
// way no other user may change (fdwalk::openSteadyParent) that trustedFileAt takes, or one that is
// missing where no other user may make it (dlopen or exec says so). A refusal is logged.
bool mayRunInstalled(const char* path);
// The module path of the install tree, loaded (dlopen, RTLD_NOW) when mayRunInstalled allows it: its
// handle, or nullptr with the reason logged (a failed load as "can't load <what>").
void* loadInstalled(const char* path, const char* what);
// Whether name may name a module: a file name inside the modules folder, never a path out of it.
bool isPlainModuleName(const char* name);
// A start file (the module it names, its properties) opened for reading when openTrustedFile takes it
// and it has no second name. NULL with errno and *why, which always says why.
FILE* openStartFile(const char* path, std::string* why);
// getLoginAndPassword with a domain buffer of its own.
int _checkoutLoginAndPassword(const Principal* p, const char* authService, char* login, size_t loginLength,
                              char* password, size_t passwordLength);

#endif
