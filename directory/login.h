// Logging in to a daemon's login service (connection type 333): the progress listener of the
// caller, the connection listener of one login, and the trust anchors that guard passwords.
#ifndef QIB_DIRECTORY_LOGIN_H
#define QIB_DIRECTORY_LOGIN_H

#include <openssl/x509.h>

#include "directory/requestlistener.h"

class DelayedEvent;
class Message;

// Told of a login's progress, on the thread that called Directory::authenticate. Texts live for the
// call only.
class AuthListener {
public:
    virtual ~AuthListener() {}
    virtual void authUpdate(const char* text, bool isError, bool isDone) = 0;
};

// The listener of one login connection; it owns its latch and a certificate that arrived after the
// caller gave up.
class LoginListener : public RequestListener {
public:
    LoginListener(DelayedEvent* e, Message* request, AuthListener* l);
    ~LoginListener() override;
    LoginListener(const LoginListener&) = delete;
    LoginListener& operator=(const LoginListener&) = delete;

    // Coms thread.
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;

    AuthListener* authListener;
};

// Trust anchors of login services: while one is held for a host, a login to that host goes only
// over a connection whose server certificate it verifies, so no password reaches a stand-in.
// Without one the server certificate is not checked. anchor is copied; NULL removes the host's
// anchor. Any thread.
void setLoginTrustAnchor(const char* host, X509* anchor);
// A new reference to the host's anchor (the caller frees it), or NULL.
X509* getLoginTrustAnchor(const char* host);

// How long a login waits for its reply; tests shorten it.
extern int _loginWaitMs;

#endif
