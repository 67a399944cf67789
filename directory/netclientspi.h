// NetClientSPI: the directory provider that serves a remote daemon over the directory protocol. It
// keeps one message connection up (direct, through a parent provider, or handed over by an agent
// that called home), drives every provider from one provider thread, and turns each directory
// operation into a request whose reply it waits for.
//
// Threads: the coms thread runs onReceive and the connection outcomes; the provider thread
// (DirThread) runs the timer passes, start, the loss handling, the alert deliveries and call-home
// hand-overs; any other thread runs requests. No request may run on the coms thread.
// Locks: Directory::_providerCb -> DirectorySPI::lock -> resetBlock -> stateBlock -> _fwdLock.
#ifndef QIB_DIRECTORY_NETCLIENTSPI_H
#define QIB_DIRECTORY_NETCLIENTSPI_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/future.h"
#include "directory/netprovider.h"
#include "runtime/coms.h"
#include "runtime/event.h"
#include "runtime/thr.h"

class Asset;
class Attributes;
struct DirItems;
class Input;
class Message;

class NetClientSPI : public NetworkProvider, public ConnectionListener, public EventHandler, public FutureResultListener {
public:
    class DirThread;

    // A provider for an asset's agent, direct or through parent. The asset stays the caller's.
    NetClientSPI(Directory* dir, NetClientSPI* parent, const char* domain, const Asset* asset, const char* key,
                 const Endpoint* ep);
    // A provider for a directory server at host and port; agentKey (RSA) gains a reference (NULL: no key check).
    NetClientSPI(Directory* dir, const char* domain, const char* host, const char* port,
                 Attributes* domainAttributes, const char* key, EVP_PKEY* agentKey);
    ~NetClientSPI() override;

    // ---- DirectorySPI. Requests: 0 or a directory error code; what comes out belongs to the caller.
    int resolve(const Endpoint* ep, const Principal* p, DirectoryObject* from, const DirNameEntry* entry,
                DirectoryObject*& out) override;
    int search(const Endpoint* ep, const Principal* p, SearchHelper* filter, DirectoryObject* under,
               const DirNameEntry* pattern, char* attrList, DirectoryEnumeration* out) override;
    int execute(const Principal* p, DirectoryObject* target, const char* op, Any** args,
                FutureResult* fr) override;
    int getAttributes(const Principal* p, DirectoryObject* obj, Attributes*& out) override;
    int list(const Principal* p, DirectoryObject* obj, ClassEnumeration* out) override;
    int listen(const Principal* p, DirectoryObject* obj, const DirNameEntry* pattern, int id) override;
    int getAcl(const Principal* p, DirectoryObject* obj, Acl*& out) override;
    int openForRead(const Principal* p, const DirectoryObject* obj, const char* encoding, Input** out) override;
    // Writes do not travel over the directory connection: 21 at once.
    int openForWrite(const Principal* p, const DirectoryObject* obj, Output** out) override;
    bool isIdle() override;
    void closeDirectory() override;
    char* toString() const override;
    // How often the provider thread sweeps idle providers (times the time factor): the first sweep
    // past a provider's idle time marks it, findProxy passes it over from then, the next sweep frees it.
    static const int kIdleSweepMs = 15000;

    // ---- NetworkProvider
    int asyncExecute(const Principal* p, DirectoryObject* target, const char* op, Any** args, long long id,
                     unsigned long long* link) override;
    int asyncResolve(DelayedEvent* ev, const Endpoint* ep, const Principal* p, DirectoryObject* from,
                     const DirNameEntry* entry) override;
    void forceReset1() override;
    void forceReset2() override;
    bool hasManagedListener() override;
    const char* getAssetId() const override;

    // ---- ConnectionListener (coms thread; onConnectComplete also on the provider thread).
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;
    // ---- EventHandler: the timer pass (provider thread).
    void handleEvent(Event* e) override;
    // ---- FutureResultListener: the end of reloadAsset.
    void onComplete(FutureResult* fr) override;
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}

    void start();
    // Hands start to the provider thread without waiting for it.
    void postStart();
    void setDomainAttributes(Attributes* a);
    bool isReversed() const;
    void attachCallHome(Connection* c);
    void resetKeys();
    // The certificate the server of this provider must present (a CA or the server's own); a
    // reference is taken. Used from the next connection attempt on.
    void setTrustAnchor(X509* anchor);
    void setManagedConnection(ManagedConnectionListener* l) override;
    // Every provider that d made lets go of it; returns once none uses it (Directory's destructor).
    static void forgetDirectory(const Directory* d);
    void addAlertListener(AlertListener* l, const Principal* p, const Directory* owner = nullptr) override;
    void removeAlertListeners(const Directory* owner) override;
    void sendRuleSets(Connection* c);
    void reloadAsset();
    // Forwards a client's request (type without the proxy offset) to this provider's agent. 0 and
    // *reply (the reply rebuilt under the client's id; NULL for a type without reply) or a code.
    int proxy(int type, long long id, Message* request, Message** reply);
    // Where remote streams go (copies the caller frees), and whether they must travel over the
    // directory connection (a parent provider or a reversed agent).
    char* getHost() const override;
    char* getFtPort() const override;
    bool isMasqReached() const override;
    bool isConnected() const;
    int getLastError() const;

    static void setMode(int mode);
    static int getMode();
    static void testTimeouts();
    // The longest message a completed link takes (a setting): the largest reply a client asks for.
    // A longer one drops the link at its length.
    static const uint32_t kDefaultMaxMessage = 32u << 20;
    static void setMaxMessage(uint32_t bytes);
    static uint32_t maxMessage();
    // "Text" of a transport code for a failed attempt; sets *text to a constant.
    static int mapErrorCode(int code, const char** text);
    // Finds the provider of the agent with that id and hands c over to it (posted to the provider
    // thread); false when none matches. key is the public key the agent presented; it must equal the
    // key on file. mayAttach (when given) is asked once it did: false refuses the link unattached.
    // Coms thread or any other.
    static bool attachConnection(Connection* c, const char* agentId, EVP_PKEY* key,
                                 const std::function<bool()>& mayAttach = nullptr);
    // The network provider whose asset has that id, with one more _locks count (given back by the
    // caller), or NULL.
    static NetClientSPI* findProxy(const char* assetId);
    static void resetMasqProvider(const char* assetId);
    // Installs the factory through which the directory makes network providers.
    static void install();
    // Stops and joins the provider thread (process close).
    static void stopDirThread();
    // Removes every entry of in from _inputList.
    static void cleanupInput(Input* in);

    // ---- state (stateBlock guards everything below unless said otherwise)
    Asset* asset;
    // A viewer's alert listener and the directory that added it (NULL when added directly).
    struct AlertViewer {
        AlertListener* listener;
        const Directory* owner;
    };
    std::vector<AlertViewer> alertListeners;  // newest first
    // Calls under way to one kind of this provider's listeners, by the removal generation in which
    // they copied the listener: a removal waits for those that copied it before.
    struct CallsUnderWay {
        long long generation = 0;
        std::map<long long, int> byGeneration;
        // Directories whose listeners a removal took off without waiting for the calls begun
        // before that generation: each stays until those calls have ended.
        std::vector<std::pair<long long, const Directory*>> holding;
    };
    CallsUnderWay viewerCalls;   // alert listeners
    CallsUnderWay managedCalls;  // the managed-connection listener
    mutable CondBlock stateBlock;
    Attributes* domainAttributes;
    Connection* connection;
    char* host;
    char* port;
    char* ftPort;
    EVP_PKEY* agentKey;  // RSA public key the agent must present; owned
    bool connected;
    bool tryWait;
    bool connectBad;
    bool keyCheck;
    int lastError;
    int reconnectPass;
    // Made, set off and freed on the provider thread; armed from any thread once made.
    std::atomic<TimerEvent*> reconnectTimer;
    // The directory that made the provider, until it is disposed (forgetDirectory); read and used
    // under _directoryGate.
    Directory* directory;
    CriticalBlock _directoryGate;
    // The identity the provider's links present: its own references, taken from its maker, so that
    // a link made after that directory was disposed still has them. Never changed.
    X509* linkCert;
    EVP_PKEY* linkKey;
    char* domain;
    Principal* alertPrincipal;
    int connectErrors;
    CondBlock resetBlock;
    bool forceReset;
    time_t lastConnected;
    time_t lostConnection;
    bool closed;
    NetClientSPI* parent;
    time_t lastUse;
    bool managedNotified;
    char name[60];
    ManagedConnectionListener* managedListener;
    // Whether this provider's constructor bound it to its directory (lockToSPI).
    bool lockedToDirectory;
    // The address the current connection's socket is connected to, taken when it completed; NULL
    // before the first connection.
    char* peerAddress;
    // Verifies the server of a direct connection when set (owned reference).
    X509* trustAnchor;
    // When M_DOMAIN_ATTRIBUTES was sent on the current connection (monotonic ms), 0 when not waiting.
    long long domainAttrAskedMs;
    // The serial of the link that completed and passed its checks (the agent's key; a trusted
    // certificate is checked in the handshake): only its messages are acted on. Any thread.
    std::atomic<unsigned long long> checkedLink{0};
    // The serial of the managed link this provider asked for its server's sync on (0: none): the
    // events and configuration-item updates of that sync are answered there only.
    std::atomic<unsigned long long> serverSyncLink{0};

    // Set by the owner on any thread; the provider thread reads it.
    static std::atomic<int> _mode;
    static DirThread* _dirThread;

    // Requests this provider forwarded for a client: our latch id -> the client's id.
    CriticalBlock _fwdLock;
    std::unordered_map<long long, long long> _forwarded;

    // Remote reads fed by M_READ_REMOTE_FILE_DATA.
    struct InputEntry {
        long long id;
        unsigned long long link;  // the link whose data feeds it
        Input* input;
    };
    // Never destroyed, like every process-wide lock and registry: the provider thread may still use
    // them while the process exits.
    static std::vector<InputEntry>& _inputList;
    static CriticalBlock& _inputListLock;

private:
    void init(Directory* dir, const char* domain);
    // With stateBlock held: 0 when connected (the connection may be used until the lock is given
    // up), else the code the request returns.
    int gate(bool mayWait);
    // Builds and sends a request under the gate; 0, or the gate's code (msg freed). ev (when given)
    // is tied to the link the request goes out on and to the reply types that answer it; *link is
    // that link.
    // executeId (when not 0) is recorded as sent on that link before it goes (linkhold).
    int sendRequest(Message* m, bool mayWait, unsigned long long* link = nullptr, DelayedEvent* ev = nullptr,
                    int replyType = 0, int otherReplyType = 0, long long executeId = 0);
    // Sends m and waits for the reply (of replyType) on ev. 0 with ev's value, or a code.
    int request(Message* m, DelayedEvent& ev, bool mayWait, int replyType, int otherReplyType = 0);
    // A reply's latch: the one with that id whose request went out on c, with the registry lock
    // held, or NULL. One that waits for another reply type fails with a protocol error (NULL).
    DelayedEvent* lockReply(long long id, const Connection* c, int replyType);
    const char* proxyTarget() const;
    const char* assetIdOrEmpty() const;
    void completeConnect();
    // Gives the current connection up (closing it first); returns once no callback of it runs.
    void dropConnection();
    void refuseCertificate(Connection* c, const char* logText, const char* reportText);
    void discardBad(Connection* c);
    void armTimer(int ms);
    void timerPass();
    void handleDirReply(DirItems& it, Message* m, Connection* c);
    // cost: what the chunk takes decoded.
    void handlePartial(DirItems& it, Connection* c, long long cost);
    void onSecurityObjectRequest(DirItems& it, Connection* c);
    void onVerifyCert(DirItems& it, Connection* c);
    // M_READ_REMOTE_FILE_REPLY: a stream for the reader waiting under id. M_READ_REMOTE_FILE_DATA:
    // the bytes go to every stream listed under id. Coms thread.
    void onReadReply(long long id, long long size, Connection* c);
    // False when a stream failed with these bytes (past its size, or a write failed).
    static bool feedInputs(long long id, unsigned long long link, long long expectedTotal, const char* data,
                           size_t length);

    friend class DirThread;
    friend struct NcOps;
    friend struct NcDeliver;
    void doLost();
    void doCallHome(Connection* c);
    // Counts cost bytes of a message of c that waits for one of the library's threads against c's
    // share (linkhold); past it c is dropped and its executes end with 11. Coms thread. The bytes
    // counted, or -1 (drop what was read).
    long long holdFor(Connection* c, long long cost);
    // Sends m on c, what waits to go out there counted against c's share and the total: past the
    // total the biggest holder goes (c only when it is that holder). Past c's share, or c going, m
    // is freed and c dropped as holdFor drops it: NC_NOT_CONNECTED. Not with stateBlock held.
    int sendOn(Connection* c, Message* m);
    // The same for a request, with stateBlock held and c the provider's connection: another link
    // is shed with the lock let go for it, and m then goes only when c is still the connection.
    int sendHeld(Connection* c, Message* m);
    // Once per link: nothing more it says is acted on, it goes, and the log says why (what the
    // server did).
    void dropOverBudget(Connection* c, const char* why);
    // Calls fn(listener) with the managed listener set now, if any, as a call under way that
    // setManagedConnection waits for. Without stateBlock held.
    template <class Fn>
    void callManaged(Fn fn);
};

// One call under way to listeners of a provider, copied from its state with stateBlock held and
// ended (destroyed) without it. A removal of those listeners waits for the calls that copied them
// before it (ListenerCall::waitForOlder); after it returns, its caller may free them.
class ListenerCall {
public:
    ListenerCall(NetClientSPI* n, NetClientSPI::CallsUnderWay& calls);
    ~ListenerCall();
    ListenerCall(const ListenerCall&) = delete;
    ListenerCall& operator=(const ListenerCall&) = delete;
    // With n's stateBlock held: starts a new generation of calls and waits until every call that
    // copied its listeners before it has ended, but not for those this thread is inside (a listener
    // that stops its own feed from its callback), nor for one on a thread that waits, directly or
    // through other stops, for this one (false then: that call may still be under way when this
    // returns; no call begins with the listeners taken off). Without
    // mayGiveWay (the provider itself goes) it waits for those too.
    static bool waitForOlder(NetClientSPI* n, NetClientSPI::CallsUnderWay& calls, bool mayGiveWay = true);

private:
    // Calls of that kind under way on this thread that copied before generation gen.
    static int onThisThread(const NetClientSPI::CallsUnderWay* calls, long long gen);

    NetClientSPI* _n;
    NetClientSPI::CallsUnderWay* _calls;
    long long _gen;
    ListenerCall* _outer;  // the call this one runs inside on the same thread
};

// The alert listeners that one delivery calls; NetClientSPI::removeAlertListeners waits for it.
class ViewerCall : public ListenerCall {
public:
    explicit ViewerCall(NetClientSPI* n);
    // Whether l is still added: one taken off by an earlier callback of this delivery (its directory
    // disposed there) is not called. Takes stateBlock.
    bool listed(const AlertListener* l) const;
    std::vector<AlertListener*> listeners;

private:
    NetClientSPI* _provider;
};

// The managed-connection listener one report calls (NULL when none is set);
// NetClientSPI::setManagedConnection waits for it.
class ManagedCall : public ListenerCall {
public:
    explicit ManagedCall(NetClientSPI* n) : ListenerCall(n, n->managedCalls), listener(n->managedListener) {}
    ManagedConnectionListener* listener;
};

template <class Fn>
void NetClientSPI::callManaged(Fn fn) {
    stateBlock.lock();
    std::unique_ptr<ManagedCall> call(managedListener ? new ManagedCall(this) : nullptr);
    stateBlock.unlock();
    if (call) fn(call->listener);
}

// The provider thread shared by every NetClientSPI of the process.
class NetClientSPI::DirThread : public DaemonThread {
public:
    DirThread();
    void run() override;
    bool isSameThread() const;
    // Queues fn(a, b) on the provider thread; wait: until it has run.
    void post(void (*fn)(void*, void*), void* a, void* b, bool wait);
    void stop();
    // Any thread: takes the ops pick chooses out of the running provider thread's queue (see
    // AsyncOpTarget::takeOut); the caller frees them.
    static std::vector<DeferredOp*> takeQueued(bool (*pick)(const DeferredOp*, void*), void* arg);

    OpTarget* syncOt;
    AsyncOpTarget* asyncOt;
    // Set by stop() on another thread; the loop reads it after every pass.
    std::atomic<bool> stopRequested;
    pthread_t tid;
};

// The clean-up function of a stream made for M_READ_REMOTE_FILE_REPLY: drops it from _inputList.
void NetClientCleanupHandler(Input* in);

// Connection-outcome codes of the directory (what requests return while not connected).
enum { NC_NOT_CONNECTED = 11, NC_TIMEOUT = 13, NC_PROTOCOL = 14, NC_SECURITY = 37 };

// A new copy of p (NULL stays NULL).
Principal* ncCopyPrincipal(const Principal* p);

// Scales the provider's fixed timers by the directory core's test time factor.
int ncScaled(int ms);

#endif
