// The directory server: one per accepted directory-client connection (type 448), and the worker
// pool that runs its requests.
#ifndef QIB_SERVER_DIRSERV_H
#define QIB_SERVER_DIRSERV_H

#include "runtime/coms.h"

// Stub until the directory server lands: holds the connection it is given and answers nothing.
// Every callback runs on the coms thread.
class DirServ : public ConnectionListener {
public:
    // Takes over c: becomes its listener and gives it up when the link ends.
    explicit DirServ(Connection* c);
    // Outgoing server: calls the domain server at host and port.
    DirServ(const char* host, const char* port);
    ~DirServ() override;
    DirServ(const DirServ&) = delete;
    DirServ& operator=(const DirServ&) = delete;

    // Starts the worker pool once; the stub starts nothing.
    static void startPool();
    // Periodic work of a connection to a domain server (main thread); the stub does nothing.
    void fireTimer();

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

private:
    void release(Connection* c);
    Connection* _c;
};

#endif
