// The local validation channel: the server side for file-transfer children (type 838) and the
// client a file-transfer child asks.
#ifndef QIB_SERVER_LPC_H
#define QIB_SERVER_LPC_H

#include <openssl/x509.h>

#include "runtime/coms.h"

// Stub until the channel lands: holds the connection it is given and answers nothing. Every
// callback runs on the coms thread.
class LpcServer : public ConnectionListener {
public:
    explicit LpcServer(Connection* c);
    LpcServer(const LpcServer&) = delete;
    LpcServer& operator=(const LpcServer&) = delete;

    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection*) override {}

private:
    void release(Connection* c);
};

// Stub: a file-transfer child's question to its parent; accepts nothing.
class LpcClient {
public:
    bool isValidClientCert(const char* domain, const X509* cert);
};

#endif
