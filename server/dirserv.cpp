#include "server/dirserv.h"

// STUB (directory server): holds the connection, answers nothing. Replaced by the directory server.

DirServ::DirServ(Connection* c) : _c(c) {
    if (_c) _c->_listener = this;
}

DirServ::DirServ(const char*, const char*) : _c(nullptr) {}

DirServ::~DirServ() {}

void DirServ::startPool() {}

void DirServ::fireTimer() {}

int DirServ::onReceive(Connection*, Message*) { return 0; }

void DirServ::onNoConnect(Connection* c, int) { release(c); }

void DirServ::onLost(Connection* c) { release(c); }

void DirServ::onClosed(Connection* c) { release(c); }

// The connection calls nothing after destroy, so the listener can go with it.
void DirServ::release(Connection* c) {
    Connection::destroy(c);
    delete this;
}
