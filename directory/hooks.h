// Upward calls of the directory client into the daemon that hosts it. Each hook is NULL (or, for
// _authHelper, holds NULL entries) until the daemon installs it at start-up, before other threads run;
// the core tests every hook before calling it. Two further hooks live with the code that reads them:
// _makeServerPrincipal (directory/principal.h) and assetMapper (the asset cache of name resolution).
#ifndef QIB_DIRECTORY_HOOKS_H
#define QIB_DIRECTORY_HOOKS_H

#include <openssl/x509.h>
#include <stddef.h>

class AlertListener;
class Asset;
class Connection;
class Principal;
class QibEvent;
class SecurityObject;
class StatsFile;

// The login hooks, in entry order. Only the security-object entry is called by the core; the others
// serve the daemon's own login code, which the server's Java side fills.
struct AuthHelper {
    // Entry 1: service, credentials and their Base64 form; a heap text of the login name (the caller
    // frees it) or NULL.
    char* (*loginUser)(const char* service, const char* credentials, const char* credentials64);
    // Entry 2: kept for the daemon's login code; the core never calls it.
    void (*reserved)();
    // Entry 3: a context (or NULL), the principal, the service (NULL for a re-login) and an error
    // out-parameter; a heap text of the login name or NULL.
    char* (*loginService)(void* context, const Principal* p, const char* service, int* error);
    // Entry 4: the security object of an M_GET_SECURITYOBJECT request made by asset's agent. 0 and a
    // new object in *out (the caller owns it), or a directory error code and no reply is sent.
    int (*getLocalSecurityObject)(const Asset* asset, int kind, const char* service, const char* user,
                                  SecurityObject** out);
};
extern AuthHelper _authHelper;

// Takes ownership of every event received in M_EVENT_DISPATCH. Called on the connection's thread.
extern void (*eventDispatcher)(QibEvent* e);
// Receives every statistics upload (M_STATS_UPLOAD) and takes the file, not the two strings; the
// core keeps no reference to the file afterwards.
extern void (*statDispatcher)(const char* domain, const char* asset, StatsFile* f);
// Called with the new domain-server certificate that the domain service pushes; 0 when it was
// stored. The caller frees cert afterwards, so the hook keeps its own copy.
extern int (*_domAuthCertUpdater)(X509* cert);
// Sends the rule sets of a managed agent on c; nothing in the system installs it.
extern void (*_ruleHelperFn)(const char* assetId, Connection* c);
// Adds l at the head of the local alert manager's listeners; NULL until the daemon's alert manager of
// its own domain exists.
extern void (*addLocalAlertListener)(AlertListener* l);
// Signs an agent's M_PROVE_DOMAIN value with this server's domain key, bound to agentCert (the
// certificate the agent shows on the call-home): 0 and a malloc'ed signature in *sig (*len bytes),
// else nonzero and nothing is answered.
extern int (*domainProver)(const unsigned char* challenge, size_t n, X509* agentCert, char** sig,
                           size_t* len);

#endif
