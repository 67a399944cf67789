#include "server/authserv.h"

// STUB (login server): holds the connection, answers nothing. Replaced by the login server.

int AuthServ::onReceive(Connection*, Message*) { return 0; }

void AuthServ::onNoConnect(Connection* c, int) { release(c); }

void AuthServ::onLost(Connection* c) { release(c); }

void AuthServ::onClosed(Connection* c) { release(c); }

void AuthServ::release(Connection* c) {
    Connection::destroy(c);
    delete this;
}
