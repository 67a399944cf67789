// Access-control lists: one line of text in a fixed field layout, and the UNIX-mode factory.
#ifndef QIB_DIRECTORY_ACL_H
#define QIB_DIRECTORY_ACL_H

#include <stddef.h>

#include "runtime/translatable.h"

class MessageBase;
class Parser;

enum { OBJ_ACL_ID = 1014 };
// Longest ACL text the factory builds.
enum { ACL_MAX_TEXT = 4095 };

// What an ACL check asks of the party it checks. The principal implements it.
class AclSubject {
public:
    virtual ~AclSubject() {}
    // Item 0 of the login (product-level) section copied into buf; 0, or -1 when there is none.
    virtual int getLoginUser(char* buf, size_t len) const = 0;
    virtual int getQibraneUser(char* buf, size_t len) const = 0;
    // Whether text names this party or one of its groups.
    virtual bool containsPrincipalName(const char* text) const = 0;
    // Whether the party belongs to the product-level group (text before any "@").
    virtual bool containsQibraneGroup(const char* group) const = 0;
};

// Fields separated by "`": kind, owners, group owners, specials, reserved, then one entry per
// field ("A" or deny, a principal name, permission names), all comma-separated.
class Acl : public Translatable {
public:
    explicit Acl(const char* text);
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() override;

    // A heap copy of the text (an empty text when there is none); the caller frees it.
    char* toString(Parser* p) override;
    const char* getText() const { return text; }

    // The first entry that lists permission and designates who decides; Administrators and members
    // of extraGroups (NULL-terminated, may be NULL) hold everything. No decision: false.
    static bool hasPermission(const AclSubject* who, const Acl* acl, const char* permission,
                              char** extraGroups);
    // Whether who may change the ACL itself: Administrators, or a login or product-level user equal
    // to one of the owners of field 1. Everyone else is refused.
    static bool hasAclPermission(const AclSubject* who, const Acl* acl);
    // Whether the ACL principal name designates who, given the owner fields of the same ACL.
    static bool isPrincipalMatch(const AclSubject* who, const char* owners, const char* groups,
                                 const char* name);

    char* text;  // owned, may be NULL
};

// Conversions between ACLs and a UNIX file's owner, group and mode. Static members only.
class AclFactory {
public:
    // A new ACL (caller owns it), or NULL when owner or group is missing or holds "," or "`", which
    // would reshape the ACL's fields, or when the text would exceed ACL_MAX_TEXT.
    static Acl* createUNIXAcl(const char* owner, const char* group, int mode);
    // The mode bits the ACL stands for (entries by position: owner, group, others); 0 when malformed.
    static int getUNIXMode(const Acl* acl);
    // The account of the first owner (group owner) of a known service, copied into buf (truncated
    // to len - 1); buf, or NULL when there is none.
    static char* getBestUser(const Acl* acl, char* buf, size_t len);
    static char* getBestGroup(const Acl* acl, char* buf, size_t len);
    static bool isValidAuthService(const char* name);

    // NULL-terminated authentication-service names in search order, and the host name; set by the
    // daemon at start-up before other threads read them.
    static char** _as;
    static char* _host;

    AclFactory() = delete;
};

// Codec translator of id 1014.
int AclXlator(MessageBase* m, Translatable** obj, int direction);

#endif
