#include "server/lpc.h"

// STUB (local validation channel). Replaced by the channel.

LpcServer::LpcServer(Connection* c) {
    if (c) c->_listener = this;
}

int LpcServer::onReceive(Connection*, Message*) { return 0; }

void LpcServer::onNoConnect(Connection* c, int) { release(c); }

void LpcServer::onLost(Connection* c) { release(c); }

void LpcServer::onClosed(Connection* c) { release(c); }

void LpcServer::release(Connection* c) {
    Connection::destroy(c);
    delete this;
}

bool LpcClient::isValidClientCert(const char*, const X509*) { return false; }
