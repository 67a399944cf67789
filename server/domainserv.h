// The domain server: one per accepted domain connection (type 336). It answers join, leave and
// certificate-upgrade requests of domain servers and identification requests of agents.
#ifndef QIB_SERVER_DOMAINSERV_H
#define QIB_SERVER_DOMAINSERV_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "runtime/coms.h"

class Message;

// Callbacks run on the coms thread; requests run on the directory worker pool, each holding a lock
// on its connection, so they never touch the DomainServ object, which goes with the connection.
class DomainServ : public ConnectionListener {
public:
    enum {
        REQ_ADD = 1,
        REQ_REMOVE = 2,
        REQ_IDENTIFY = 3,
        REQ_UPGRADE = 4,
        REQ_IDENTIFY2 = 30,
        REP_UPGRADING = 999
    };

    DomainServ() {}
    DomainServ(const DomainServ&) = delete;
    DomainServ& operator=(const DomainServ&) = delete;

    // Keeps m and queues it with a connection lock; a request the pool refuses (see
    // ThreadPool::queueRequest) ends the link and returns 0.
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

    // Serves one request (pool worker); deletes m and gives back the connection lock. waits: how many
    // times the request came back already. A password check the name's delay holds back (on the
    // first run), or another check of the name under way (LoginLimit::beforeCheck), is not made: m is
    // rewound and kept with the lock, and the ms to wait are returned, for the worker to serve it
    // again after them (ThreadPool::runAgainAfter). A request that comes back to a link gone is
    // dropped unserved. Otherwise 0.
    static long long doOnReceive(Connection* c, Message* m, int waits = 0);

    // The proof that goes with a 999 reply: the SHA-256 RSA signature of newCert's DER by oldKey.
    static bool signUpgrade(X509* newCert, EVP_PKEY* oldKey, std::string& out);

private:
    void cleanup(Connection* c);
};

#endif
