// The login server: one per accepted login connection (type 333), and the worker pool that serves
// its requests.
#ifndef QIB_SERVER_AUTHSERV_H
#define QIB_SERVER_AUTHSERV_H

#include "runtime/coms.h"
#include "runtime/thr.h"

// Every callback runs on the coms thread; requests run on the AuthWorkerPool.
class AuthServ : public ConnectionListener {
public:
    AuthServ() : _c(nullptr) {}
    AuthServ(const AuthServ&) = delete;
    AuthServ& operator=(const AuthServ&) = delete;

    // Queues (c, m) on the pool with one connection lock; 1 (the queue owns m). A request the pool
    // refuses (see ThreadPool::queueRequest) ends the link; 0.
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

    // Serves one login request on c and sends at most one reply (message type 1). waits: how many
    // times the request came back already. A check its name's line holds back (the name's delay,
    // another check of the name under way, requests before it: LoginLimit::beforeCheck) is not made:
    // the wait in ms is returned (and nothing sent), for the request to be served again after it, as
    // for one of an address at its bound of checks; one the full line turns away, or whose password
    // the host could not check, is answered 39, never 20. Otherwise 0.
    static long long doAuth(Connection* c, Message* m, int waits = 0);

private:
    void cleanup(Connection* c);
    Connection* _c;
};

// Two workers; made with the first login request, never destroyed. Requests wait in one line per user
// name they log in as, the names in turn, so that a flood of one name holds no login of another behind
// it; one name holds at most kPerName of the waiting requests.
class AuthWorkerPool : public ThreadPool {
public:
    enum { kPerName = kMaxUnprovenWaiting / 4 };
    AuthWorkerPool() : ThreadPool(2, kPerName) {}
    // op: connection (holding a lock), message, and whether the name delay was waited already.
    void run(DeferredOp* op) override;
    void dropped(DeferredOp* op) override;
    // The user the request names (case folded); it goes first where that name logged in rightly from
    // its address lately (LoginLimit::knownFor).
    void classify(Connection* c, DeferredOp* op, std::string* name, bool* ahead) override;
    // The line a login request of user waits in: its name folded as the login limit folds it, or one
    // line for all the names no one logged in with lately (LoginLimit::knownName).
    static std::string lineName(const char* user);
};

extern AuthWorkerPool* _authWorkerPool;

#endif
