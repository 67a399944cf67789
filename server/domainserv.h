// The domain server: one per accepted domain connection (type 336).
#ifndef QIB_SERVER_DOMAINSERV_H
#define QIB_SERVER_DOMAINSERV_H

#include "runtime/coms.h"

// Stub until the domain server lands: the routing makes it the connection's listener; it holds the
// connection and answers nothing. Every callback runs on the coms thread.
class DomainServ : public ConnectionListener {
public:
    DomainServ() {}
    DomainServ(const DomainServ&) = delete;
    DomainServ& operator=(const DomainServ&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

private:
    void release(Connection* c);
};

#endif
