// High availability: a primary server replays file operations to its standby servers over the
// message bus (connection type 338); a standby keeps the replica and its last checkpoint.
#ifndef QIB_SERVER_HA_H
#define QIB_SERVER_HA_H

#include <jni.h>

#include <functional>
#include <string>

#include "runtime/coms.h"
#include "runtime/event.h"
#include "runtime/sem.h"

class Alert;
class AlertFactory;
class Message;

// Message types of the high-availability protocol.
enum HaMessageType {
    HA_START = 1,
    HA_START_ERROR = 2,
    HA_TIMESTAMP = 3,
    HA_MKDIR = 9,
    HA_OPEN_FILE = 10,
    HA_CLOSE_FILE = 11,
    HA_WRITE_FILE = 12,
    HA_SYNC_DIRECTORY = 20,
    HA_REMOVE_FILE = 21,
};

class HaProtocol {
public:
    // The type's name, or "<unknown>".
    static const char* toString(int id);
};

// The daemon library's virtual machine, set by either createPeer native; NULL while no Java side
// runs in the process (then every call into Java is skipped).
extern JavaVM* jvm;
// The calling DaemonThread's environment, attaching the thread (as a daemon thread, detached again
// when the thread ends) on first use; any pending Java exception is cleared. NULL for a caller that
// is not a DaemonThread, or when there is no virtual machine.
JNIEnv* _qibJniAttach();

class PrimaryHaConnection;

// The primary side: one per process, made by the Java PrimaryHaServer's createPeer.
class PrimaryHaMgr {
public:
    // Becomes primaryMgr, holding javaPeer (a global reference, or NULL) from the start, so a
    // standby that joins at once still gets its Java peer.
    explicit PrimaryHaMgr(jobject javaPeer = nullptr);
    // Only for tests: no connection may be left. Clears primaryMgr.
    ~PrimaryHaMgr();
    PrimaryHaMgr(const PrimaryHaMgr&) = delete;
    PrimaryHaMgr& operator=(const PrimaryHaMgr&) = delete;

    // Joins c to the list and makes its Java peer; the new global reference to that peer, or NULL
    // without a virtual machine.
    jobject addConnection(PrimaryHaConnection* c);
    // Unlinks c; the caller holds block.
    void removeConnection(PrimaryHaConnection* c);

    // Sends the file at path (relative to the install directory, as the standby takes it) with its
    // mode to every standby; nothing without a manager. Any thread.
    static void sendFile(const char* path, int mode);
    void doSendFile(const char* path, int mode);
    // HA_TIMESTAMP with ms on every standby connection.
    void sendTimestamp(long long ms);
    // Number of standby connections (tests).
    int connectionCount();

    // Guards the list. The natives of the Java PrimaryHaConnection hold it while they find their
    // connection through "nativePtr" and send, so clean-up (which clears "nativePtr" under it)
    // cannot free a connection a native is using. Not recursive.
    CriticalBlock block;
    PrimaryHaConnection* head;
    // Global reference to the Java com/drel/qibrane/ha/PrimaryHaServer; NULL without Java.
    jobject peer;
};

// The process-wide primary manager; NULL until one is made, and standby connections (type 338) are
// refused meanwhile.
extern PrimaryHaMgr* primaryMgr;

// One standby's connection on the primary. Made by the listener for each accepted type-338
// connection; joins the manager's list only once the standby's HA_START carried a certificate on
// file. Deletes itself when the connection ends.
class PrimaryHaConnection : public ConnectionListener {
public:
    explicit PrimaryHaConnection(Connection* c);
    PrimaryHaConnection(const PrimaryHaConnection&) = delete;
    PrimaryHaConnection& operator=(const PrimaryHaConnection&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

    // Each builds and sends one message; the callers hold the manager's block.
    void sendTimestamp(long long ms);
    void sendMkdir(const char* name, int mode);
    void sendOpenFile(const char* name, long long id, bool randomAccess, int mode, bool buildPath);
    void sendCloseFile(long long id);
    void sendFileBytes(long long id, int offset, const char* data, int length);
    void sendRemove(const char* path);
    // One HA_SYNC_DIRECTORY: composeDirectory starts it (replacing an unsent one), addDirectory
    // appends one name to stay, sendDirectory sends it once exactly count names were added
    // (otherwise it is dropped with a log line, as the standby could not read it).
    void composeDirectory(const char* name, long long id, const char* suffix, int count);
    void addDirectory(const char* name);
    void sendDirectory();
    // Copies a whole local file under a fresh negative id; 0, or -1 (logged) when it cannot be
    // read or is 2 GiB or larger. The caller holds the manager's block.
    int sendFile(const char* path, int mode);
    // The Java peer's startSync() ("()V").
    void startSync();

    const char* name() const;

    long long nextFileId;
    Connection* connection;
    PrimaryHaConnection* next;
    // Global reference to the Java com/drel/qibrane/ha/PrimaryHaConnection; NULL without Java or
    // before the handshake passed.
    jobject peer;
    Message* pendingDirectory;
    int pendingCount;
    int pendingAdded;
    // In the manager's list (the handshake passed).
    bool joined;

private:
    ~PrimaryHaConnection() override;
    void doStart(Connection* c, Message* m);
    // Leaves the manager, lets go of the connection and the Java peer, deletes this.
    void cleanup();
};

// The standby side: one per process, made by the Java StandbyHaClient's createPeer (or a test
// module). Its timer and every connection callback run on the coms thread.
class StandbyHaMgr : public ConnectionListener, public EventHandler {
public:
    // Arms the first connection attempt after 5000 ms.
    StandbyHaMgr();
    // Only for tests, off the coms thread: stops the attempts, drops the connection and open files.
    ~StandbyHaMgr() override;
    StandbyHaMgr(const StandbyHaMgr&) = delete;
    StandbyHaMgr& operator=(const StandbyHaMgr&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;
    // The connection timer.
    void handleEvent(Event* e) override;

    // Drops the connection and retries after 5000 ms.
    void cleanup();
    // Raises the alert once and, when connected, drops the connection and retries after 10000 ms.
    void createAlert();

    // The text for a transport error code of onNoConnect.
    static const char* reason(int code);

    struct OpenFile {
        char* name;
        long long id;
        int fd;
        bool randomAccess;
        // The temporary file the data goes to ("" for random access), relative to replicaDir.
        char* temp;
        // A write to it failed: it is never committed.
        bool failed;
        OpenFile* next;
    };
    OpenFile* findEntry(long long id, bool unlink);

    // Checkpoint stored in <replicaDir>/standby.data, -1 when none.
    long long readCheckpoint();

    char replicaDir[1024];
    Connection* connection;
    // Global reference to the Java com/drel/qibrane/ha/StandbyHaClient; NULL without Java.
    jobject peer;
    TimerEvent* timer;
    // The alert factory of the primary's domain context (the factory outlives the context).
    AlertFactory* alertFactory;
    Alert* alert;
    OpenFile* openFiles;

    // Handlers, on the coms thread; public for tests.
    void doTimestamp(Message* m);
    void doMkdir(Message* m);
    void doOpenFile(Message* m);
    void doCloseFile(Message* m);
    void doWriteFile(Message* m);
    void doSyncDirectory(Message* m);
    void doRemoveFile(Message* m);
    void doStart(Message* m) { verifyStart(m); }
    void doStartError(Message*) {}

    // Directory handle of replicaDir that every replicated name resolves beneath; -1 when closed.
    int replicaFd;
    // Opens replicaFd for the current replicaDir; 0 or -1.
    int openReplica();
    // Closes every open file and removes its temporary file.
    void dropOpenFiles();
    // Arms the timer for ms (scaled by the test time factor); coms thread.
    void arm(int ms);
    // The last connection attempt stopped for good (a configuration error).
    bool stopped;
    // The peer proved, on this connection, that it holds the key of the domain: before that nothing it
    // sends is replayed.
    bool proven;
    // The peer was refused on this connection; what else it sends is dropped.
    bool refused;
    // Something of the replay since the connection began was not written: no checkpoint is stored
    // until the next connection, so the primary replays from the last one again.
    bool replayFailed;
    // The value this standby chose for the peer to sign on this connection.
    unsigned char challenge[32];
    // Domain, host and port of SERVERMODE, of the last connection attempt.
    std::string domain, primaryHost, primaryPort;
    // A new connection: nothing proven, refused or failed yet, and a fresh value to sign. False when
    // no random value could be had.
    bool beginSession();
    // HA_START from the peer: its proof is checked against security/servers/<domain>.pem.
    void verifyStart(Message* m);
    // Logs why the peer is refused, raises the alert and drops the connection.
    void refusePeer(const char* why);
    // Removes the temporaries a killed standby left in the replica; once per manager.
    void removeLeftTemporaries();
    bool swept;
    // Tests only: runs in doMkdir between the look at an existing entry and the change of its mode.
    std::function<void(int dirFd, const char* leaf)> afterMkdirCheck;
};

#endif
