// The gates of the two listening ports: which server object serves each accepted message-bus
// connection, and the hand-over of accepted file-transfer sockets.
#ifndef QIB_SERVER_ROUTING_H
#define QIB_SERVER_ROUTING_H

#include <atomic>

#include "runtime/coms.h"
#include "runtime/stream.h"

// The routing table: every connection type a server object serves, with the member that sets it up.
// Tests walk it too, so that a type added here is attacked like every other.
#define QIB_ROUTES(X)               \
    X(CT_LOGIN, serveLogin)         \
    X(CT_DOMAIN, serveDomain)       \
    X(CT_HA_STANDBY, serveStandby)  \
    X(CT_DIRECTORY, serveDirectory) \
    X(CT_CALL_HOME, callHome)       \
    X(CT_LPC, serveLpc)

// One per working daemon. onNewConnection runs on the coms thread and must not block.
class ServerConnectorListener : public ConnectorListener {
public:
    ServerConnectorListener() : _ready(false) {}
    // True keeps c with a server object as its listener; false refuses it. While the daemon is not
    // ready every connection is refused without a log line.
    bool onNewConnection(Connection* c, int connectionType) override;
    // A user logged in lately from the address (LoginLimit::knownAddress).
    bool knownPeer(const char* address) override;

    // Written by any thread (start-up, a module), read on the coms thread.
    std::atomic<bool> _ready;

private:
    // One row per connection type: the server object's set-up, true when it kept the link.
    struct Route {
        int type;
        bool (ServerConnectorListener::*serve)(Connection* c, const char* peer);
    };
    static const Route _routes[];

    bool serveLogin(Connection* c, const char* peer);
    bool serveDomain(Connection* c, const char* peer);
    bool serveStandby(Connection* c, const char* peer);
    bool serveDirectory(Connection* c, const char* peer);
    bool callHome(Connection* c, const char* peer);
    bool serveLpc(Connection* c, const char* peer);
};

// c's peer proved itself with cert (a login certificate, or a domain server's): c is logged in and
// holds a place among the proven links of the user the certificate names (or of the certificate's
// subject when it names none). False, and c not logged in, when that user may open no more.
bool logInByCertificate(Connection* c, X509* cert);
// c's peer is an agent whose key is on file (c's certificate's key), shown in lines as role and the
// agent's id: c is logged in and holds a place among the proven links of that agent, which are all
// its links that came by its key, whatever their kind (call-home, standby). False, and c not logged
// in, when that agent may open no more.
bool logInAsAgent(Connection* c, const char* role);

// One per working daemon; runs on the stream connector's accept thread.
class ServerStreamConnectorListener : public StreamConnectorListener {
public:
    // Tells the children's bound which addresses users logged in from.
    ServerStreamConnectorListener();
    // Starts a file-transfer child for the socket, which it owns from now on.
    void onNewStream(int fd) override;
    // A user logged in from the address lately, or a file transfer from it proved itself.
    bool knownPeer(const char* address) override;
};

#endif
