// Principals: the authenticated identity every request carries, read from one sectioned name text.
#ifndef QIB_DIRECTORY_PRINCIPAL_H
#define QIB_DIRECTORY_PRINCIPAL_H

#include <openssl/x509.h>
#include <stddef.h>

#include "directory/acl.h"
#include "runtime/translatable.h"

class MessageBase;
class Parser;

enum { OBJ_PRINCIPAL_ID = 7, OBJ_PRINCIPAL_ALT_ID = 97 };

// Area level of the security log lines; INFO until the properties file sets it.
extern int _debug_security;

class Principal;
// Set by the daemon: makes the server's own principal. NULL elsewhere.
extern Principal* (*_makeServerPrincipal)();

// The text of a certificate extension named by its dotted object identifier: the content of a DER
// UTF8String when the value holds exactly one, otherwise the raw value bytes. New heap text the
// caller frees; NULL when the certificate lacks the extension.
char* certExtensionText(X509* cert, const char* oid);

// The name is made of sections separated by "`" (0 version and flags, 1 login identity, 2 product
// identity, 3 and on native identities); inside a section items are separated by ",". Item 1 of
// every identity section is a password item: it is never compared with names and never printed.
// Read-only after construction, so a principal can be shared between threads.
class Principal : public Translatable, public AclSubject {
public:
    Principal();
    // Copies the texts (NULL stays NULL) and logs the creation (password items hidden).
    Principal(const char* name, const char* domain, const char* signature, int session);
    ~Principal() override;

    enum { FLAG_TRIAL_RUN = 1 };

    // From a login or agent certificate; NULL without the name extension "1.1.1.1".
    static Principal* createFromCertificate(X509* cert);
    static Principal* createServerPrincipal();
    // The dry-run twin: this principal itself when it already is one, NULL for a name without
    // sections, otherwise a new principal the caller owns.
    Principal* createTrialRunToken();
    bool isFlagSet(int flag) const;

    // "{domain, name, signature}" with the password items replaced; the caller frees it.
    char* toString(Parser* p) override;
    // Base64 (one line) of "domain|name|session|signature" and its NUL; the caller frees it.
    char* asAuthString() const;
    // The name with every non-empty password item replaced by "*****"; the caller frees it.
    char* redactedName() const;

    int getLoginUser(char* buf, size_t len) const override;
    int getQibraneUser(char* buf, size_t len) const override;
    bool containsPrincipalName(const char* text) const override;
    // Compared with the product-level groups of section 2 only.
    bool containsQibraneGroup(const char* group) const override;

    // NULL-terminated lists of heap copies, freed with freeList; NULL when the name lacks the section.
    char** getLoginGroups() const;
    char** getQibraneGroups() const;
    char** getNativeUsers() const;
    char** getNativeGroups(const char* user) const;
    static void freeList(char** list);

    // The native identity to act as on this host: 0 with the buffers filled, or -1. services is
    // NULL-terminated; lockedUser, password and authService may be NULL.
    int getBestNativeLogin(char** services, const char* lockedUser, char* login, size_t loginLen, char* password,
                           size_t passwordLen, char* service, size_t serviceLen, char* authService,
                           size_t authServiceLen) const;

    char* name;
    char* domain;
    int session;
    char* signature;
};

// Translator of object ids 7 and 97.
int PrincipalXlator(MessageBase* m, Translatable** obj, int direction);

// Points the runtime's principal hook at PrincipalXlator; Directory::init calls it.
void installPrincipalHooks();

#endif
