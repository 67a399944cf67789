// The directory server: one per accepted directory-client connection (type 448) and per call-home
// connection of an agent, and the worker pool that runs their requests.
#ifndef QIB_SERVER_DIRSERV_H
#define QIB_SERVER_DIRSERV_H

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "directory/future.h"
#include "directory/listenerplaces.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Acl;
class Any;
class Attributes;
class ClassEnumeration;
class DirNameEntry;
class DirectoryEnumeration;
class DirectoryObject;
class DirectorySPI;
class DomainContext;
class QibraneAlertManager;
class Endpoint;
class Principal;
class DirWorkerPool;

// Callbacks of the connection run on the coms thread; requests run on the DirWorkerPool.
class DirServ : public ConnectionListener, public FutureResultListener {
public:
    // Incoming server: serves c, holds one connection lock until cleanup.
    explicit DirServ(Connection* c);
    // Outgoing server: calls the domain server at host and port.
    DirServ(const char* host, const char* port);
    ~DirServ() override;
    DirServ(const DirServ&) = delete;
    DirServ& operator=(const DirServ&) = delete;

    // What one link may hold at once, one user across its links, and all links together: remote file
    // receivers (each an open temporary file), senders (each a thread and a descriptor), listeners
    // (each an entry of the listener table). A request beyond is answered kNoResources; when all
    // receivers, senders or listeners are held, the oldest of the user holding the most ends to make
    // room for a user holding less. Requests of one link on the workers at once: at most
    // kLinkWorkersPercent of the pool (at least 1); the link's later requests wait in its own queue,
    // in order, so that one link cannot take every worker.
    enum {
        kMaxReceiversPerLink = 16,
        kMaxReceiversPerUser = 64,
        kMaxReceivers = 256,
        kMaxSendersPerLink = 8,
        kMaxSendersPerUser = 16,
        kMaxSenders = 64,
        // ...and in all no more than one per this many descriptors the daemon may open (at least a
        // link's), so that with a lowered limit links and open files leave descriptors to spare.
        kDescriptorsPerReceiver = 32,
        kDescriptorsPerSender = 128,
        kMaxListenersPerLink = ListenerPlaces::kPerLink,
        kMaxListenersPerUser = ListenerPlaces::kPerUser,
        kMaxListeners = ListenerPlaces::kTotal,
        kLinkWorkersPercent = 50,
        kNoResources = 39,  // "System resource not available"
        // What a call-home's server may send before it proved the domain key: held, in order, and
        // served once it did; beyond, the link is dropped. The bytes bound the held messages, the
        // one being read and the proof together: no message longer than what is left is read, and
        // the held ones leave the proof its room.
        kMaxHeldBeforeProof = 256,
        kMaxHeldBytesBeforeProof = 8 << 20,
        kProofRoom = 16 << 10,
        // How long it has to prove it (ms), at most: a link's lost time-out, when shorter, bounds it too.
        kProofWaitMs = 30000,
        // After a call home ended unproven (refused, or no proof), the next two wait this long, later
        // ones the identification rate: as after discoveries that failed.
        kRefusedRetryMs = 2000,
    };

    static void startPool();
    // Periodic work of an outgoing server (main thread); nothing for an incoming one.
    void fireTimer();

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;
    void onComplete(FutureResult* r) override;
    void onUpdate(FutureResult* r, ExecuteUpdate* u) override;

    // Handles one request. dataSeq is the arrival number of a file-data message (-1 for others):
    // those run one after the other in arrival order. True when m was kept (a proxied request
    // waiting for its agent); otherwise the caller deletes it.
    bool doOnReceive(Connection* c, Message* m, long long dataSeq = -1);
    static void operationCompleted(DirServ* s);
    static DirectorySPI* locateSPI(const char* providerKey);

    int doResolve(const Endpoint* e, Principal* p, DirectoryObject* o, DirNameEntry* entry,
                  DirectoryObject*& out);
    int doSearch(const Endpoint* e, Principal* p, DirectoryEnumeration*& out, DirectoryObject* o,
                 DirNameEntry* entry, char* attrList);
    int doList(Principal* p, DirectoryObject* o, ClassEnumeration*& out);
    int doGetAcl(Principal* p, DirectoryObject* o, Acl*& out);
    int doGetAttributes(Principal* p, DirectoryObject* o, Attributes*& out);
    int doExecute(Principal* p, DirectoryObject* o, const char* method, Any** args, FutureResult* r);
    int doOpenListener(Principal* p, Connection* c, DirectoryObject* o, const DirNameEntry* entry, int flags,
                       bool second);
    void doAlertSync(Connection* c, const char* domain, const char* asset);
    // Takes p.
    void doViewerSync(Connection* c, Principal* p);
    void rememberAlertManager(QibraneAlertManager* m);
    // c has ended: every manager it was synced with forgets it.
    void notifyAlertManagers(Connection* c);

    // Token cache of the daemon's own token service, for modules.
    static void addTokenCache(const Principal* p);
    static bool isValidXLogin(const char* login, const char* password);

    // Opens path for reading as p's native identity in a forked child, under the login's chroot
    // prefix (a relative path counts from that root): 0 and the descriptor, 23 when p has no native
    // identity here, 15 when the file cannot be opened, whatever the reason.
    static int openAsPrincipal(const Principal* p, const char* path, int& fd);
    // Remote file streams (server/dirfiles.cpp). size and key are set on success.
    int startRemoteSender(long long requestId, Principal* p, Connection* c, DirectoryObject* o,
                          long long& size);
    int startRemoteReceiver(long long requestId, Principal* p, Connection* c, DirectoryObject* o, int& key);
    // c is the connection the data came on: a receiver takes data only from the one that opened it.
    int saveRemoteData(Connection* c, int key, bool last, size_t length, char* data);
    // Tests only: called with each piece of file data just before it is written.
    static void (*_dataWriteHook)(const char* data, size_t length);
    // Drops the receivers of a lost connection with their temporary files.
    static void dropReceivers(Connection* c);
    // A request of this link that a worker ran is done: the link's next waiting request, if any,
    // takes its place on the pool.
    void workerDone();

    static CriticalBlock& _srvCS;
    static DirWorkerPool* pool;

    // What the pool and the big searches need of a server; the rest is private.
    bool _cleanupCalled;
    int _opsOutstanding;

private:
    void cleanup(Connection* c);
    // why: what ended an unproven link, when this side knows better than "it ended".
    void cleanupOutgoing(Connection* c, const char* why = nullptr, bool refused = false);
    // code: the transport's reason the link never came up.
    void forgetOutgoing(Connection* c, int code);
    // Whether c comes from a domain server (of domain, when given): a call-home link whose server
    // signed this side's value with the domain key, or an incoming link whose peer proved in TLS the
    // key of a domain-server certificate this daemon holds.
    bool fromDomainServer(Connection* c, const char* domain = nullptr);
    // The link's requests as they reach the workers, once the peer may be served.
    int serve(Connection* c, Message* m);
    // Call-home: the domain of the discovery that made this server.
    std::string discoveryDomain();
    // Call-home: the server's answer to this side's value, on the coms thread.
    void takeProof(Connection* c, Message* m);
    // Call-home: the server did not prove the domain key; c is given up and tried again later.
    void refuseServer(Connection* c, const char* why);
    // Call-home: a link that ended before its server proved the domain key counts as a refusal: the
    // next try waits (2 s twice, then the identification rate), and the first of a run says why.
    void noteRefusal(const std::string& why);
    // Call-home: a link cut before its handshake ended (reset, refused by no listener, its place
    // taken, no handshake in time) is no refusal: the next try comes soon (Qibrane::cutRetryMs).
    void noteCut(const std::string& why);
    void handleExecute(Connection* c, Message* m, long long id);
    void dispatch(Connection* c, Message* m, int type, long long id);

    CondBlock _lock;
    Connection* _c;
    // The alert managers this connection was synced with (as server or viewer), told when it ends.
    // They outlive their contexts, so a context removed meanwhile leaves nothing dangling. _srvCS.
    std::vector<QibraneAlertManager*> _alertManagers;
    char* _host;
    char* _port;
    // Incoming: -1 not yet known, 0 no, 1 yes, and the domain its certificate is held for. _srvCS.
    int _domainPeer;
    std::string _peerDomain;
    // Call-home: the value the current link's server must sign, when it was asked (monotonic ms, 0
    // not yet), the link that proved, what came before the proof, and an ongoing drop. _srvCS.
    unsigned char _challenge[32];
    long long _proofAsked;
    int _proofWaitMs;
    Connection* _provenLink;
    std::deque<Message*> _held;
    size_t _heldBytes;
    bool _dropping;
    // Call-home: refusals since a server last proved the key, the monotonic ms before which no new
    // link is made, and the reason of the run, once given. _srvCS.
    int _refusals;
    long long _notBeforeMs;
    std::string _refusedWhy;
    // Call-home: links cut before their handshake ended since a server last proved the key. _srvCS.
    int _cuts;
    // File-data messages numbered on arrival (coms thread) and the number of those done (_lock).
    long long _dataSeq;
    long long _dataDone;
    // Requests of this link queued on or run by a worker, and those waiting for one (_lock). A
    // waiting one holds its connection lock and outstanding operation as a queued one does.
    struct Waiting {
        Connection* c;
        Message* m;
        long long dataSeq;
    };
    int _onWorkers;
    std::deque<Waiting> _waiting;
};

// Runs directory requests, big-search continuations, connection-loss work and identification
// callbacks. 10 workers on a primary server, 3 otherwise; never destroyed.
class DirWorkerPool : public ThreadPool {
public:
    enum { K_BIGSEARCH = 2, K_REQUEST = 3, K_DESTROY = 4, K_RESOLVER = 5, K_DOMAIN = 6, K_IDENT = 7 };
    explicit DirWorkerPool(int n);
    void run(DeferredOp* op) override;
    // Only domain requests come through queueRequest.
    void dropped(DeferredOp* op) override;

    // counted: the request holds one of its link's places on the workers (DirServ::workerDone).
    void queueDir(DirServ* s, Connection* c, Message* m, long long dataSeq = -1, bool counted = false);
    // Workers one link may have at once (DirServ::kLinkWorkersPercent of the pool).
    int linkShare() const { return _linkShare; }
    // c holds a lock the continuation gives back.
    void continueBigSearch(Connection* c, long long requestId);
    void queueDestroy(Connection* c);
    void queueIdent(const char* assetId, const char* agentId, const char* peer);
    // A domain request; c holds a lock the request gives back. False (nothing queued, m and the lock
    // still the caller's) when the pool holds too many requests of unproven links.
    bool queueDomain(Connection* c, Message* m);

private:
    int _linkShare;
};

#endif
