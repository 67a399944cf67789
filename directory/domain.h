// The client of a daemon's domain service: join, leave, identification and certificate upgrade, each
// one request on its own connection of type 336.
#ifndef QIB_DIRECTORY_DOMAIN_H
#define QIB_DIRECTORY_DOMAIN_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

#include "directory/requestlistener.h"

class DelayedEvent;
class Message;

// Buffer sizes the callers of add and remove provide for valueOut and errorOut; longer texts are cut.
enum { DOMAIN_VALUE_MAX = 4096, DOMAIN_ERROR_MAX = 1024 };

// The listener of one domain request; it owns its latch and anything a late reply left in it.
class DomAuthListener : public RequestListener {
public:
    DomAuthListener(DelayedEvent* e, Message* request);
    ~DomAuthListener() override;
    DomAuthListener(const DomAuthListener&) = delete;
    DomAuthListener& operator=(const DomAuthListener&) = delete;

    // Coms thread.
    int onReceive(Connection* c, Message* m) override;
    void onNoConnect(Connection* c, int code) override;
    void onLost(Connection* c) override;
    void onClosed(Connection* c) override;
    void onConnectComplete(Connection* c) override;

    // The domain-server certificate an identification presented (a reference of the listener's own):
    // a replacement certificate is taken only with a proof made by its key.
    X509* presented = nullptr;
};

// Static operations; each blocks the calling thread (never the coms thread).
class Domain {
public:
    // Join: 0 with the service's text in valueOut (DOMAIN_VALUE_MAX bytes, may be NULL); or 11, 14
    // or 19 with a text in errorOut (DOMAIN_ERROR_MAX bytes, may be NULL).
    static int add(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                   const char* password, char* valueOut, char* errorOut);
    // Leave: 0, or 11, 14 or 19 with a text in errorOut (DOMAIN_ERROR_MAX bytes, may be NULL).
    static int remove(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                      const char* password, char* errorOut);
    // Identification to the domain server at host and port: 0, 11, 14 or 19. A server that replaces
    // serverCert (status 999) sends the new certificate and the SHA-256 RSA signature of its DER made
    // with serverCert's key; when that verifies and both name the same domain, the new certificate goes
    // to _domAuthCertUpdater. The call returns 19 at once, so the caller identifies again.
    static int identify(X509* cert, EVP_PKEY* key, X509* serverCert, const char* domain, const char* host,
                        const char* port, int discover, const char* asset, const char* agentHost,
                        const char* agentPort, const char* ftPort, const char* description, const char* agentId);
    // Certificate upgrade over a connection presenting _oldCert and _oldKey: the service's text (the
    // caller frees it), or NULL; NULL at once without an old certificate.
    static char* upgradeCert(const char* host, const char* port);

    static void setDiscoverGroups(const char* groups);
    static bool recentCertUpgrade();
    static void setOldCertAndKey(X509* cert, EVP_PKEY* key);
    static void setNewCert(const X509* cert);
    // Whether sig is oldCert's key's SHA-256 signature of newCert's DER and both certificates name the
    // same domain ("OU=ServerCert/CN=<domain>").
    static bool verifyUpgradeProof(X509* oldCert, X509* newCert, const unsigned char* sig, size_t sigLen);

    // The identification request (type 30) as identify sends it; the caller owns it.
    static Message* makeIdentifyRequest(X509* serverCert, const char* domain, int discover, const char* asset,
                                        const char* agentHost, const char* agentPort, const char* ftPort,
                                        const char* description, const char* agentId);

    static char* _discoverGroups;
    static X509* _oldCert;
    static EVP_PKEY* _oldKey;
    static const X509* _newCert;

    // The waits of add and upgradeCert, and of remove and identify; tests shorten them.
    static int _shortWaitMs;
    static int _longWaitMs;
};

#endif
