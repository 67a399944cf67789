/*
 * Answers identity questions from one sectioned name text and builds principals from certificates,
 * the server hook and messages. A query splits the name afresh, first at backquotes into sections
 * and then at commas into items, and caches nothing, so const calls need no lock as long as nobody
 * changes the fields. The name goes through the redaction helpers before it reaches a log line or
 * toString, while asAuthString and the translator carry it whole. Lists and texts handed out are
 * heap copies, and the other answers go into the caller's buffers.
 */
#include "directory/principal.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/mesg.h"

int _debug_security = INFO;
Principal* (*_makeServerPrincipal)() = NULL;

namespace {

const char kRedacted[] = "*****";

char* dupOrNull(const char* s) { return s ? strdup(s) : NULL; }
const char* orNull(const char* s) { return s ? s : "NULL"; }
const char* orEmpty(const char* s) { return s ? s : ""; }

// Keeps empty pieces, so positions stay meaningful: "joe,,dev" gives "joe", "" and "dev". The
// result has at least one element even for empty text, which is why callers may read element 0
// without a size check.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A NULL name gives no sections at all, unlike an empty name, which gives one empty section. The
// size tests in the callers therefore cover NULL too.
std::vector<std::string> sectionsOf(const char* name) {
    if (!name) return {};
    return split(name, '`');
}

// Cuts the text to len - 1 bytes and terminates it. A NULL or zero-length buffer is skipped, which
// is what lets callers leave out results they do not want.
void copyOut(char* buf, size_t len, const std::string& s) {
    if (!buf || len == 0) return;
    size_t n = s.size() < len - 1 ? s.size() : len - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
}

// The extra zeroed slot from calloc is the terminator freeList stops at. When from is past the end
// the result is an empty list, not NULL.
char** makeList(const std::vector<std::string>& items, size_t from) {
    size_t n = items.size() > from ? items.size() - from : 0;
    char** out = (char**)calloc(n + 1, sizeof(char*));
    for (size_t i = 0; i < n; i++) out[i] = strdup(items[from + i].c_str());
    return out;
}

// Items of an identity section from item 2 on; a section that ends at item 0 or 1 gives none.
char** groupsOf(const char* name, size_t section) {
    std::vector<std::string> s = sectionsOf(name);
    // NULL means the section is absent; a section that is present but names no groups gives an
    // empty list. For "joe,pw,dev,ops" the list is "dev" and "ops".
    if (s.size() <= section) return NULL;
    return makeList(split(s[section], ','), 2);
}

std::string redactSection(const std::string& section) {
    std::vector<std::string> items = split(section, ',');
    // Only a non-empty password is replaced, so a log line still shows whether there was one:
    // "joe,pw,dev" becomes "joe,*****,dev", but "joe,,dev" stays as it is.
    if (items.size() > 1 && !items[1].empty()) items[1] = kRedacted;
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

// The sections from `from` on, password items hidden, for log lines.
std::string redactedFrom(const std::vector<std::string>& s, size_t from) {
    std::string out;
    for (size_t i = from; i < s.size(); i++) {
        if (i > from) out += '`';
        // The index is the section's place in the whole name, whatever from is. Section 0 is left
        // alone because its item 1 is a flag such as "T", not a password.
        out += i >= 1 ? redactSection(s[i]) : s[i];
    }
    return out;
}

// Item 0 of the section after the n-th backquote, as the login and product user are read: up to
// the next "," or the end of the section. -1 when the backquote or a later "," is missing.
int userAfterBackquote(const char* name, int n, char* buf, size_t len) {
    if (!name) return -1;
    const char* p = name;
    for (int i = 0; i < n; i++) {
        p = strchr(p, '`');
        if (!p) return -1;
        p++;
    }
    const char* comma = strchr(p, ',');
    if (!comma) return -1;
    // The comma may lie in a later section, so the nearer of the two separators ends the user. In
    // "1`joe`ann,pw" with n = 1 the comma follows "ann", yet the result is "joe". On -1 the buffer
    // is left untouched.
    const char* end = strchr(p, '`');
    if (!end || end > comma) end = comma;
    copyOut(buf, len, std::string(p, (size_t)(end - p)));
    return 0;
}

}  // namespace

// Compared first so a repeated call writes nothing while other threads read the hook.
void installPrincipalHooks() {
    if (qib_hook_principal_xlator != PrincipalXlator) qib_hook_principal_xlator = PrincipalXlator;
}

char* certExtensionText(X509* cert, const char* oid) {
    if (!cert || !oid) return NULL;
    // The 1 makes OpenSSL accept only the dotted numeric form, not a registered short or long
    // name.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (!obj) return NULL;
    int at = X509_get_ext_by_OBJ(cert, obj, -1);
    ASN1_OBJECT_free(obj);
    if (at < 0) return NULL;
    // The extension and its value still belong to the certificate, so neither is freed here; only
    // the decoded string is.
    X509_EXTENSION* ext = X509_get_ext(cert, at);
    ASN1_OCTET_STRING* value = ext ? X509_EXTENSION_get_data(ext) : NULL;
    if (!value) return NULL;
    const unsigned char* data = ASN1_STRING_get0_data(value);
    long len = ASN1_STRING_length(value);
    const unsigned char* p = data;
    // The decoder moves p past what it consumed. Comparing p with the end of the data proves that
    // the string fills the whole value: bytes 0C 02 50 56 give "PV", but with one more byte after
    // them the raw bytes are returned instead.
    ASN1_UTF8STRING* utf8 = len > 0 ? d2i_ASN1_UTF8STRING(NULL, &p, len) : NULL;
    char* out;
    if (utf8 && p == data + len) {
        int n = ASN1_STRING_length(utf8);
        out = (char*)malloc((size_t)n + 1);
        memcpy(out, ASN1_STRING_get0_data(utf8), (size_t)n);
        out[n] = 0;
    } else {
        out = (char*)malloc((size_t)len + 1);
        if (len > 0) memcpy(out, data, (size_t)len);
        out[len] = 0;
    }
    ASN1_UTF8STRING_free(utf8);
    return out;
}

Principal::Principal() : name(NULL), domain(NULL), session(0), signature(NULL) {}

Principal::Principal(const char* n, const char* d, const char* sig, int sesn)
    : name(dupOrNull(n)), domain(dupOrNull(d)), session(sesn), signature(dupOrNull(sig)) {
    // The guard spares the splitting and the heap copy when the line would not be printed. The
    // name is shown only in its redacted form because its identity sections hold passwords.
    if (_debug_security <= DEBUG) {
        char* shown = redactedName();
        log(_debug_security, DEBUG, 0, 0, "Created a new principal, s = '%s', domain = '%s', sig = '%s', sesn = %d",
            orNull(shown), orNull(domain), orNull(signature), session);
        free(shown);
    }
}

// The three texts are released with free, so code that fills the fields directly must store malloc
// memory, such as strdup gives, or NULL.
Principal::~Principal() {
    free(name);
    free(domain);
    free(signature);
}

Principal* Principal::createFromCertificate(X509* cert) {
    // Also the NULL check for cert: a NULL certificate gives no text and returns here, before the
    // issuer and serial number are read. The returned text is heap memory and passes straight to
    // the principal.
    char* n = certExtensionText(cert, "1.1.1.1");
    if (!n) return NULL;
    Principal* p = new Principal();
    p->name = n;
    p->signature = certExtensionText(cert, "1.1.1.2");
    // The same default as PrincipalXlator uses when a message brings no signature.
    if (!p->signature) p->signature = strdup("PV");
    char cn[256] = "";
    X509_NAME* issuer = X509_get_issuer_name(cert);
    // A certificate without an issuer common name gives an empty domain, not a NULL one. A longer
    // name is cut to the 255 characters that fit in the buffer.
    if (!issuer || X509_NAME_get_text_by_NID(issuer, NID_commonName, cn, sizeof cn) < 0) cn[0] = 0;
    p->domain = strdup(cn);
    p->session = (int)ASN1_INTEGER_get(X509_get_serialNumber(cert));
    return p;
}

// Without a hook, or when the hook returns NULL, the result is an empty principal, so callers need
// no NULL check. Its name is NULL, and the queries then answer false, -1 or an empty result.
Principal* Principal::createServerPrincipal() {
    Principal* p = _makeServerPrincipal ? _makeServerPrincipal() : NULL;
    if (!p) p = new Principal();
    if (_debug_security <= DEBUG) {
        char* shown = p->redactedName();
        log(_debug_security, DEBUG, 0, 0, "Created a new server principal, s = '%s'", orNull(shown));
        free(shown);
    }
    return p;
}

Principal* Principal::createTrialRunToken() {
    if (isFlagSet(FLAG_TRIAL_RUN)) return this;
    const char* tick = name ? strchr(name, '`') : NULL;
    if (!tick) return NULL;
    // Section 0 is replaced as a whole and the rest kept from the first backquote on:
    // "1`joe,pw`ann,pw" becomes "1,T`joe,pw`ann,pw". Calling this on the new principal returns
    // that principal itself, so a caller must compare pointers before freeing.
    std::string n = std::string("1,T") + tick;
    Principal* p = new Principal();
    p->name = strdup(n.c_str());
    p->domain = dupOrNull(domain);
    p->signature = dupOrNull(signature);
    p->session = session;
    return p;
}

bool Principal::isFlagSet(int flag) const {
    if (flag != FLAG_TRIAL_RUN || !name) return false;
    // The search stops at the first backquote, so a group or user beginning with "T" in a later
    // section is not taken for the flag.
    const char* end = strchr(name, '`');
    if (!end) end = name + strlen(name);
    for (const char* p = name; p + 1 < end; p++)
        if (p[0] == ',' && p[1] == 'T') return true;
    return false;
}

char* Principal::redactedName() const {
    if (!name) return NULL;
    return strdup(redactedFrom(sectionsOf(name), 0).c_str());
}

char* Principal::toString(Parser*) {
    char* shown = redactedName();
    std::string s = std::string("{") + orEmpty(domain) + ", " + orEmpty(shown) + ", " + orEmpty(signature) + "}";
    free(shown);
    return strdup(s.c_str());
}

char* Principal::asAuthString() const {
    char num[16];
    snprintf(num, sizeof num, "%d", session);
    // The name goes in unredacted, password items included, so the result must be kept out of
    // logs.
    std::string s = std::string(orEmpty(domain)) + "|" + orEmpty(name) + "|" + num + "|" + orEmpty(signature);
    size_t len = s.size() + 1;  // the NUL travels too
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 10 bytes need 4 * 4 + 1 = 17.
    char* out = (char*)malloc(4 * ((len + 2) / 3) + 1);
    EVP_EncodeBlock((unsigned char*)out, (const unsigned char*)s.c_str(), (int)len);
    return out;
}

int Principal::getLoginUser(char* buf, size_t len) const { return userAfterBackquote(name, 1, buf, len); }

int Principal::getQibraneUser(char* buf, size_t len) const { return userAfterBackquote(name, 2, buf, len); }

bool Principal::containsPrincipalName(const char* text) const {
    if (!text) return false;
    std::vector<std::string> s = sectionsOf(name);
    // The login and product sections must both exist before anything is compared.
    if (s.size() < 3) return false;
    for (size_t i = 1; i < s.size(); i++) {
        std::vector<std::string> items = split(s[i], ',');
        if (items.size() < 2) continue;  // item 0 must be followed by ","
        // Groups count as well as users, and case matters. In "1`joe,pw,dev`ann,x" the texts
        // "joe", "dev" and "ann" are found, while "pw" and "x" are not.
        for (size_t k = 0; k < items.size(); k++) {
            if (k == 1) continue;  // the password item
            if (items[k] == text) return true;
        }
    }
    return false;
}

bool Principal::containsQibraneGroup(const char* group) const {
    if (!group) return false;
    // Both sides are compared only up to their "@". Asking for "ops@a" looks for "ops" and finds
    // the item "ops@b"; "opsteam@b" fails on length, and a plain "ops" item fails because it has
    // no "@".
    std::string part(group, strcspn(group, "@"));
    if (part.size() > 255) part.resize(255);
    std::vector<std::string> s = sectionsOf(name);
    if (s.size() < 3) return false;
    // Only section 2 holds product-level groups: native sections are never searched, so a native
    // group or password text cannot pass for one.
    std::vector<std::string> items = split(s[2], ',');
    if (items.size() < 3) return false;
    for (size_t k = 2; k < items.size(); k++) {
        size_t at = items[k].find('@');
        if (at != std::string::npos && at == part.size() && items[k].compare(0, at, part) == 0) return true;
    }
    return false;
}

char** Principal::getLoginGroups() const { return groupsOf(name, 1); }

char** Principal::getQibraneGroups() const { return groupsOf(name, 2); }

char** Principal::getNativeUsers() const {
    std::vector<std::string> s = sectionsOf(name);
    std::vector<std::string> users;
    // Item 0 is returned whole, with its "@" part, which is the form getNativeGroups expects. A
    // name without native sections gives an empty list here, not NULL.
    for (size_t i = 3; i < s.size(); i++) users.push_back(split(s[i], ',')[0]);
    return makeList(users, 0);
}

char** Principal::getNativeGroups(const char* user) const {
    if (!user) return NULL;
    std::vector<std::string> s = sectionsOf(name);
    for (size_t i = 3; i < s.size(); i++) {
        std::vector<std::string> items = split(s[i], ',');
        // The first section whose user matches exactly wins; later ones with the same user are not
        // merged in. A user without groups gives an empty list, an unknown user NULL.
        if (items[0] == user) return makeList(items, 2);
    }
    return NULL;
}

void Principal::freeList(char** list) {
    if (!list) return;
    for (char** p = list; *p; p++) free(*p);
    free(list);
}

int Principal::getBestNativeLogin(char** services, const char* lockedUser, char* login, size_t loginLen,
                                  char* password, size_t passwordLen, char* service, size_t serviceLen,
                                  char* authService, size_t authServiceLen) const {
    std::vector<std::string> s = sectionsOf(name);
    if (_debug_security <= DEBUG) {
        log(_debug_security, DEBUG, 0, 0, "getBestNativeIdentity called: ");
        for (int i = 0; services && services[i]; i++)
            log(_debug_security, DEBUG, 0, 0, "    service[%d] = '%s'", i, services[i]);
        log(_debug_security, DEBUG, 0, 0, "    locked user = '%s'", orNull(lockedUser));
        log(_debug_security, DEBUG, 0, 0, "    principal = '%s'", name ? redactedFrom(s, 0).c_str() : "NULL");
    }
    if (!name) {
        log(_debug_security, DEBUG, 0, 0, "getBestNativeIdentity: encoding is NULL, failing");
        return -1;
    }
    if (s.size() < 2) return -1;
    // Trace lines show the remaining text with its password items hidden.
    log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: at CP1, c = '%s'", redactedFrom(s, 1).c_str());
    if (s.size() < 3) {
        log(_debug_security, DEBUG, 0, 0, "getBestNativeIdentity: bad login user, failing");
        return -1;
    }
    log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: at CP2, c = '%s'", redactedFrom(s, 2).c_str());
    if (s.size() < 4) {
        log(_debug_security, DEBUG, 0, 0, "getBestNativeIdentity: bad token after qibrane user, failing");
        return -1;
    }
    // Sections are the outer loop, so the order of identities in the name decides before the order
    // of the caller's services does.
    for (size_t i = 3; i < s.size(); i++) {
        log(_debug_security, TRACE, 0, 0, i == 3 ? "getBestNativeIdentity: at CP3, c = '%s'"
                                                 : "getBestNativeIdentity: at CP4, c = '%s'",
            redactedFrom(s, i).c_str());
        std::vector<std::string> items = split(s[i], ',');
        const std::string& item0 = items[0];
        size_t at = item0.find('@');
        if (at == std::string::npos) continue;
        std::string user = item0.substr(0, at);
        // The service is the text after "@" without its last two characters: "joe@UNIX-1" has 10
        // characters with "@" at 3, so 10 - 3 - 3 = 4 are taken, "UNIX". The size test keeps the
        // unsigned subtraction from wrapping when fewer than two characters follow.
        std::string svc = item0.size() >= at + 3 ? item0.substr(at + 1, item0.size() - at - 3) : std::string();
        for (int k = 0; services && services[k]; k++) {
            const char* want = services[k];
            log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: testing service '%s' using '%s' with length %d",
                want, svc.c_str(), (int)svc.size());
            if (strlen(want) != svc.size() || strcasecmp(want, svc.c_str()) != 0) continue;
            log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: found it");
            copyOut(login, loginLen, user);
            copyOut(authService, authServiceLen, svc);
            // The service fits but the user is not the locked one, so the search goes on. Login
            // and authService have already been written by then, so they count only when the
            // result is 0.
            if (lockedUser && strcasecmp(lockedUser, user.c_str()) != 0) continue;
            copyOut(password, passwordLen, items.size() > 1 ? items[1] : std::string());
            log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: login = '%s'", login ? login : "");
            // The caller receives its own spelling of the service here, while authService holds
            // the spelling in the name; the two can differ in case.
            copyOut(service, serviceLen, want);
            log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: returning success!");
            return 0;
        }
    }
    log(_debug_security, TRACE, 0, 0, "getBestNativeIdentity: No matching identity, will fail");
    return -1;
}

int PrincipalXlator(MessageBase* m, Translatable** obj, int direction) {
    // Direction 1 writes and any other value reads. Field numbers and types must stay the same in
    // both halves, or the two ends no longer understand each other.
    if (direction == 1) {
        const Principal* p = static_cast<const Principal*>(*obj);
        m->writeStringField(1, p->name);
        m->writeStringField(2, p->domain);
        m->writeInt32Field(3, p->session);
        m->writeStringField(4, p->signature);
        return 0;
    }
    *obj = NULL;
    char* n = NULL;
    char* d = NULL;
    char* sig = NULL;
    int sesn = 0;
    // Name, domain and session are required. The reads stop at the first failure, and the texts
    // start as NULL so that both can be released whichever read failed.
    if (m->readStringField(1, n) != 0 || m->readStringField(2, d) != 0 || m->readInt32Field(3, sesn) != 0) {
        MessageBase::freeString(n);
        MessageBase::freeString(d);
        return -1;
    }
    // The signature is optional: recover clears the failed read so that the rest of the message
    // can still be read, and "PV" stands in. The constructor makes its own copies, so the texts
    // read are freed afterwards.
    if (m->readStringField(4, sig) != 0) {
        MessageBase::freeString(sig);
        sig = NULL;
        m->recover();
    }
    *obj = new Principal(n, d, sig ? sig : "PV", sesn);
    MessageBase::freeString(n);
    MessageBase::freeString(d);
    MessageBase::freeString(sig);
    return 0;
}
