// The local validation channel: a file-transfer child asks its parent daemon whether a client
// certificate is acceptable, tells it once its peer has proven who it is, and hands it the control
// points it records. The child presents the one-time key the parent made for it before anything is
// answered.
#ifndef QIB_SERVER_LPC_H
#define QIB_SERVER_LPC_H

#include <openssl/x509.h>

#include <map>
#include <string>

#include "runtime/coms.h"
#include "runtime/sem.h"

class ControlPointRecord;

// Message types of the channel.
enum {
    LPC_REGISTER = 1,
    LPC_REGISTERED = 2,
    LPC_VALIDATE = 10,
    LPC_VALIDATE_REPLY = 11,
    // A record and nothing more: what a child of an earlier build sends.
    LPC_CONTROL_POINT = 20,
    // int64 request id and a record; answered by LPC_CONTROL_POINT_SAVED.
    LPC_SAVE_CONTROL_POINT = 21,
    // int64 request id, int32 0 once the store's file holds the record, else an error number.
    LPC_CONTROL_POINT_SAVED = 22,
    LPC_PROVEN = 30,
};

// Bits of the int32 that follows the status of LPC_REGISTERED: what the parent does. A parent of an
// earlier build sends none (a child then takes 0), so a child of a newer build that it starts
// asks only what it answers.
enum {
    LPC_ANSWERS_CONTROL_POINTS = 1,
};

// Name of the environment variable that carries the key to the child; its command line holds "-".
#define LPC_KEY_ENV "QB_LPC_KEY"

// Parent side of one child's connection. Callbacks run on the parent's coms thread; the object
// deletes itself when its connection ends.
class LpcServer : public ConnectionListener {
public:
    // Makes a one-time key, adds it to the list unbound and returns its text (owned by the list).
    // source is whom the child works for (the address of a file transfer's peer): its link counts as
    // that source's among the links that logged in; NULL for the daemon's own helpers.
    static const char* registerNewClient(const char* source = nullptr);
    // Forks (without the key list's lock) and notes the child the key was made for, so that the key
    // is freed when that child ends without having registered; the child returns only once noted.
    // fork's result; on failure the key is freed.
    static int forkForKey(const char* key);
    // The child pid has ended (signal thread): frees its key unless a connection holds it, and
    // forgets the pid, so that a late word of that connection cannot speak for a new child.
    static void childEnded(int pid);
    // Whether the list holds that key, bound or not (for tests).
    static bool knowsKey(const char* key);

    explicit LpcServer(Connection* c);
    LpcServer(const LpcServer&) = delete;
    LpcServer& operator=(const LpcServer&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

    // Guards the key list.
    static CriticalBlock& _lcBlock;

private:
    // Ends the connection: a refusal or its loss. Deletes this.
    void cleanup(Connection* c, bool refuse);
    void doRegister(Connection* c, Message* m);
    void doValidate(Connection* c, Message* m);
    // answer: the request carries an id and is answered once the store has saved it, or not.
    void doControlPoint(Connection* c, Message* m, bool answer);
    void doProven(Connection* c);
    // Frees the key of a child that could not be started.
    static void forgetKey(const char* key);
    // The fuzz target binds a server whose peer is not on loopback.
    friend struct LpcServerAccess;

    Connection* _conn;
    bool _bound;
};

// Child side: one connection to the parent, made once with the key from the command line.
class LpcClient : public ConnectionListener {
public:
    explicit LpcClient(const char* key);
    ~LpcClient() override;
    LpcClient(const LpcClient&) = delete;
    LpcClient& operator=(const LpcClient&) = delete;

    // Connects to the parent's message bus on 127.0.0.1 and registers once connected; once only.
    // Every wait for the registration (each question below) connects first when nothing did.
    void connect();
    // Asks the parent; false on every failure (no registration, time-out, error). Blocks; never on
    // the coms thread.
    bool isValidClientCert(const char* domain, const X509* cert);
    // Sends the record to the parent's control-point store and waits (bounded) until the parent
    // says its file holds it; takes r. 0 once saved (or sent, to a parent that does not answer),
    // -1 otherwise (not sent, not saved, no answer in time, or the connection lost meanwhile).
    // Blocks; never on the coms thread.
    int sendControlPoint(ControlPointRecord* r);
    // Tells the parent that the peer opened with a principal its certificate may act for. 0 once
    // sent, -1 otherwise.
    int sendProven();
    void cleanup();

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;

    // Waits for registration at most ms (scaled); true once registered.
    bool waitRegistered(int ms);

private:
    // Sends m once registered; takes m. 0, or -1 after the time-out line was logged.
    int sendRegistered(Message* m, const char* timeoutText);

    std::string _key;
    Connection* _conn;
    // connect was called: the link is made once, and not again after its loss.
    bool _connectCalled;
    bool _registered;
    // The LPC_REGISTERED bits of the parent.
    int _parentDoes;
    // Control points sent and not yet answered, by request id: the parent's answer,
    // kUnanswered (lpc.cpp) until it comes.
    std::map<long long, int> _saves;
    long long _lastSave;
    // Guards everything above.
    CondBlock _cb;
};

// A question of a child waiting for a domain server's answer; the domain context completes it.
class LpcValidate {
public:
    // Takes a lock on c and owns cert.
    LpcValidate(Connection* c, long long requestId, X509* cert);
    ~LpcValidate();
    LpcValidate(const LpcValidate&) = delete;
    LpcValidate& operator=(const LpcValidate&) = delete;

    void reply(bool valid);

    LpcValidate* next;
    Connection* connection;
    X509* cert;
    long long requestId;
};

#endif
