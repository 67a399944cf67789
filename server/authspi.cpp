/*
 * Publishes the host's users and groups as directory names and answers the login calls made on the
 * authentication service. A name found by search is turned by resolve into an object whose id is a
 * tagged string, or a null id when the entry carries no name. That id steers execute: a tagged one
 * accepts only a validity check, a null one the login methods. Return values are error codes, and
 * 0 from execute means that the FutureResult has been completed with the answer.
 */
#include "server/authspi.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "runtime/log.h"
#include "runtime/unix_creds.h"
#include "server/hostspi.h"
#include "server/loginlimit.h"
#include "server/qibrane.h"
#include "zem/any.h"

namespace {

// The text of argument i when it is a string; NULL when missing or of another type.
const char* textArg(Any** args, int i) {
    // Each slot up to i is checked because the array ends at its first NULL: with one argument,
    // asking for the third stops at slot 1 instead of reading beyond it.
    for (int k = 0; k <= i; k++)
        if (!args || !args[k]) return nullptr;
    return args[i]->getType() == ANY_STRING ? args[i]->getText() : nullptr;
}

// For kind User and name bob the text parsed is nativeUser:name="bob". A name that yields no entry
// is left out and the enumeration goes on.
void appendEntry(DirectoryEnumeration* out, const char* kind, const char* name) {
    std::string text = std::string("native") + kind + ":name=\"" + name + "\"";
    int err = 0;
    DirNameEntry* e = DirNameEntry::createFromString(text.c_str(), &err);
    if (e) out->append(e, nullptr, nullptr);
}

// Takes value. It is stored before makeComplete so that a waiter released by that call finds the
// new value.
void complete(FutureResult* r, Any* value) {
    delete r->value;
    r->value = value;
    r->makeComplete();
}

}  // namespace

AuthSPI::AuthSPI(bool server) {
    if (server) {
        HostSPI::federate("auth", true, this);
    } else {
        HostSPI::federate("nativeUser", false, this);
        HostSPI::federate("nativeGroup", false, this);
    }
}

int AuthSPI::resolve(const Endpoint*, const Principal*, DirectoryObject*, const DirNameEntry* entry,
                     DirectoryObject*& out) {
    out = nullptr;
    if (!entry || !entry->className) return 15;
    const char* name = entry->getStringAttributeValue("name");
    if (name) {
        // The tag keeps a user and a group of the same name apart: user bob becomes "Ubob", group
        // bob "Gbob". Existence is not checked here but by isValid in execute.
        const char* prefix = strcmp(entry->className, "nativeUser") == 0    ? "U"
                             : strcmp(entry->className, "nativeGroup") == 0 ? "G"
                                                                            : nullptr;
        if (!prefix) return 15;
        out = new DirectoryObject(getDomainGuid(), new Any((std::string(prefix) + name).c_str()));
        return 0;
    }
    out = new DirectoryObject(getDomainGuid(), nullptr);
    return 0;
}

int AuthSPI::search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject* current,
                    const DirNameEntry* entry, char*, DirectoryEnumeration* out) {
    if (!current || !entry || !entry->className) return 15;
    char buf[4096];
    void* it = nullptr;
    if (strcmp(entry->className, "nativeUser") == 0) {
        if (s_setpwent(&it) != 0) return 15;
        struct passwd pw;
        int rc;
        // Positive means an entry was read, 0 the end, negative a failure. A failure ends the walk
        // with the names gathered so far, and still passes through s_endpwent.
        while ((rc = s_getpwent_r(it, &pw, buf, sizeof buf)) != 0) {
            if (rc < 0) break;
            appendEntry(out, "User", pw.pw_name);
        }
        s_endpwent(it);
        return 0;
    }
    if (strcmp(entry->className, "nativeGroup") == 0) {
        if (s_setgrent(&it) != 0) return 15;
        struct group gr;
        int rc;
        while ((rc = s_getgrent_r(it, &gr, buf, sizeof buf)) != 0) {
            if (rc < 0) break;
            appendEntry(out, "Group", gr.gr_name);
        }
        s_endgrent(it);
        return 0;
    }
    return 15;
}

int AuthSPI::list(const Principal*, DirectoryObject*, ClassEnumeration* out) {
    out->append("nativeUser");
    out->append("nativeGroup");
    return 0;
}

int AuthSPI::execute(const Principal* p, DirectoryObject* target, const char* method, Any** args,
                     FutureResult* result) {
    if (!method || !result) return 24;
    Qibrane* q = Qibrane::instance();
    const Any* v = target ? target->objectId : nullptr;
    if (v && v->getType() == ANY_STRING && v->getText()) {
        const char* text = v->getText();
        if (text[0] != 'U' && text[0] != 'G') return 15;
        if (strcmp(method, "isValid") != 0) return 21;
        // The tag is skipped, so "Ubob" looks up bob; an id of -1 means no such account and
        // completes with 0.
        int id = text[0] == 'U' ? s_get_uid(text + 1) : s_get_gid(text + 1);
        complete(result, new Any(id != -1 ? 1 : 0));
        return 0;
    }
    if (strcmp(method, "getAuthLogin") == 0) {
        // Any can also be built from an int or an object pointer, so the cast is needed to select
        // the text constructor for null.
        complete(result, q->authLogin() ? new Any(q->authLogin()) : new Any((const char*)nullptr));
        return 0;
    }
    if (strcmp(method, "getAuthServices") == 0) {
        std::string all;
        for (char** s = q->authList(); s && *s; s++) {
            if (!all.empty()) all += ",";
            all += *s;
        }
        complete(result, new Any(all.c_str()));
        return 0;
    }
    if (strcmp(method, "verifyLogin") == 0) {
        const char* domain = textArg(args, 0);
        const char* user = textArg(args, 1);
        const char* password = textArg(args, 2);
        if (!domain || !user || !password) return 24;
        // Affects only the log line; checkLogin receives the domain unchanged.
        bool local = strlen(domain) >= 4 && strncmp(domain, "H-", 2) == 0;
        log(0, "Remote: validating login: %s in domain: %s", user, local ? "LOCAL" : domain);
        // An empty service name counts as none and is passed as null.
        const char* service = q->pamService() && q->pamService()[0] ? q->pamService() : nullptr;
        bool unchecked = false;
        char** groups = LoginLimit::checkLogin(RequestPeer::current(user).c_str(), service, user, domain,
                                               password, &unchecked);
        // Only the presence of the group list matters: a refused password is still a completed
        // call, returning 0 with the value 0.
        int ok = groups ? 1 : 0;
        if (groups) s_free_grouplist(groups);
        // No password was tried: the caller asks again, it was not told "wrong".
        if (!ok && unchecked) return 39;
        complete(result, new Any(ok));
        return 0;
    }
    if (strcmp(method, "authenticateAlternateUser") == 0 || strcmp(method, "relogin") == 0) {
        // Just two names reach this point, so the first letter tells them apart.
        bool alternate = method[0] == 'a';
        const char* name = alternate ? textArg(args, 0) : nullptr;
        if (alternate && !name) return 24;
        int code = 0;
        Principal* np = alternate ? q->loginServiceUser(NULL, p, name, &code) : q->relogin(NULL, p, &code);
        // When no principal comes back and no reason was set, 20 is returned, the code doAuth also
        // sends for a failed login.
        if (!np) return code ? code : 20;
        complete(result, new Any((Translatable*)np));
        return 0;
    }
    return 21;
}
