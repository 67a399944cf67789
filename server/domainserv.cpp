#include "server/domainserv.h"

// STUB (domain server): holds the connection, answers nothing. Replaced by the domain server.

int DomainServ::onReceive(Connection*, Message*) { return 0; }

void DomainServ::onNoConnect(Connection* c, int) { release(c); }

void DomainServ::onLost(Connection* c) { release(c); }

void DomainServ::onClosed(Connection* c) { release(c); }

void DomainServ::release(Connection* c) {
    Connection::destroy(c);
    delete this;
}
