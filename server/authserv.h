// The login server: one per accepted login connection (type 333).
#ifndef QIB_SERVER_AUTHSERV_H
#define QIB_SERVER_AUTHSERV_H

#include "runtime/coms.h"

// Stub until the login server lands: the routing makes it the connection's listener; it holds the
// connection and answers nothing. Every callback runs on the coms thread.
class AuthServ : public ConnectionListener {
public:
    AuthServ() {}
    AuthServ(const AuthServ&) = delete;
    AuthServ& operator=(const AuthServ&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

private:
    void release(Connection* c);
};

#endif
