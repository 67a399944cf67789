// Access-control lists: permission checks on the ACL text and the UNIX-mode factory.
#include "directory/acl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "runtime/mesg.h"

// Decides who may use or change an object from a one-line ACL text, and converts that text to and
// from UNIX mode bits. The checks cut the text into backquote-separated fields, then into
// comma-separated items, and put each principal name to the AclSubject. The factory writes the
// same layout, so field positions must stay in step between createUNIXAcl, getUNIXMode, bestOf and
// hasPermission. The service list _as is shared by the factory methods and must be set before they
// run; while it is null, built ACLs have empty owner fields and no service is valid.
char** AclFactory::_as = nullptr;
char* AclFactory::_host = nullptr;

namespace {

// Empty pieces are kept, so field numbers stay fixed even when specials or reserved are blank. The
// result has at least one piece: an empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Limits of the two parts of an ACL principal name.
const size_t kMaxAccount = 255;
const size_t kMaxService = 127;

// Asks containsPrincipalName about each listed name, so belonging to a listed group counts as
// well. An empty list matches nobody.
bool anyOwnerIn(const AclSubject* who, const char* list) {
    if (list == nullptr || *list == '\0') return false;
    for (const std::string& item : split(list, ','))
        if (!item.empty() && who->containsPrincipalName(item.c_str())) return true;
    return false;
}

const char* const kAdministrators = "Administrators";

}  // namespace

// Keeps its own copy, so the caller's buffer may be freed afterwards; a null text stays null.
Acl::Acl(const char* t) : text(t ? strdup(t) : nullptr) {}

Acl::~Acl() { free(text); }

char* Acl::toString(Parser*) { return strdup(text ? text : ""); }

bool Acl::isPrincipalMatch(const AclSubject* who, const char* owners, const char* groups, const char* name) {
    if (who == nullptr || name == nullptr) return false;
    const char* at = strchr(name, '@');
    if (at == nullptr) return false;
    std::string account(name, (size_t)(at - name));
    std::string service(at + 1);
    // The service still carries its two-character suffix here, so the name itself may have at most
    // 125 characters.
    if (account.size() > kMaxAccount || service.size() > kMaxService) return false;
    // The service must end in a slash and one character, with at least one character before them:
    // "BUILTIN/u" passes and is cut to "BUILTIN".
    if (service.size() < 3 || service[service.size() - 2] != '/') return false;
    service.resize(service.size() - 2);
    if (strcasecmp(service.c_str(), "BUILTIN") == 0) {
        if (strcasecmp(account.c_str(), "everyone") == 0) return true;
        // Unlike "everyone", these two accounts are compared case-sensitively. They stand for
        // whatever fields 1 and 2 of the same ACL hold; other BUILTIN accounts match nobody.
        if (account == "owner") return anyOwnerIn(who, owners);
        if (account == "groupowner") return anyOwnerIn(who, groups);
        return false;
    }
    if (service.compare(0, 2, "H-") == 0) return false;
    return who->containsPrincipalName(name);
}

bool Acl::hasPermission(const AclSubject* who, const Acl* acl, const char* permission, char** extraGroups) {
    if (who == nullptr || acl == nullptr || permission == nullptr) return false;
    // Comes before the text is looked at, so administrators and extraGroups members pass even when
    // the ACL has no text.
    if (who->containsQibraneGroup(kAdministrators)) return true;
    for (char** g = extraGroups; g && *g; g++)
        if (who->containsQibraneGroup(*g)) return true;
    if (acl->text == nullptr) return false;
    std::vector<std::string> fields = split(acl->text, '`');
    std::string owners = fields.size() > 1 ? fields[1] : "";
    std::string groups = fields.size() > 2 ? fields[2] : "";
    // Entry order matters: the first entry that both lists the permission and matches the subject
    // decides. An entry that matches but doesn't list the permission refuses nothing, and a later
    // one may still grant it.
    for (size_t f = 5; f < fields.size(); f++) {
        if (fields[f].empty()) continue;
        std::vector<std::string> items = split(fields[f], ',');
        if (items.size() < 3) continue;
        bool listed = false;
        // Item 0 is the kind, item 1 the principal, and permissions start at item 2. They must
        // match whole and in case.
        for (size_t i = 2; i < items.size() && !listed; i++) listed = items[i] == permission;
        if (listed && isPrincipalMatch(who, owners.c_str(), groups.c_str(), items[1].c_str()))
            return items[0].compare(0, 1, "A") == 0;
    }
    return false;
}

bool Acl::hasAclPermission(const AclSubject* who, const Acl* acl) {
    if (who == nullptr) return false;
    if (who->containsQibraneGroup(kAdministrators)) return true;
    if (acl == nullptr || acl->text == nullptr) return false;
    std::vector<std::string> fields = split(acl->text, '`');
    if (fields.size() < 3) return false;
    // Only the owners of field 1 may change the list; anyone else is refused.
    char login[512], user[512];
    // The buffers start uninitialised; the short-circuit keeps them from being read when the call
    // fails.
    bool hasLogin = who->getLoginUser(login, sizeof login) == 0 && login[0] != '\0';
    bool hasUser = who->getQibraneUser(user, sizeof user) == 0 && user[0] != '\0';
    for (const std::string& owner : split(fields[1], ',')) {
        if (owner.empty()) continue;
        // Compares the whole owner string exactly, without containsPrincipalName, so group
        // membership gives no right to change the list.
        if ((hasLogin && owner == login) || (hasUser && owner == user)) return true;
    }
    return false;
}

// ---- factory ----

Acl* AclFactory::createUNIXAcl(const char* owner, const char* group, int mode) {
    if (owner == nullptr || group == nullptr || strpbrk(owner, ",`") || strpbrk(group, ",`")) return nullptr;
    std::string t = "u`";
    // The owner is written once per known service: "bob" with services X and Y gives
    // "bob@X/u,bob@Y/u".
    for (char** s = _as; s && *s; s++) {
        if (s != _as) t += ",";
        t += std::string(owner) + "@" + *s + "/u";
    }
    t += "`";
    for (char** s = _as; s && *s; s++) {
        if (s != _as) t += ",";
        t += std::string(group) + "@" + *s + "/g";
    }
    t += "`";
    std::string specials;
    if (mode & 04000) specials += "SUID,";
    if (mode & 02000) specials += "SGID,";
    if (mode & 01000) specials += "SVTX,";
    if (!specials.empty()) specials.pop_back();
    // Closes specials and leaves the reserved field 4 empty, so the first entry lands in field 5
    // and needs no separator of its own.
    t += specials + "``";
    struct {
        const char* who;
        int shift;
    } entries[] = {{"A,owner@BUILTIN/u,", 6}, {"A,groupowner@BUILTIN/g,", 3}, {"A,everyone@BUILTIN/u,", 0}};
    // Mode 0640 gives the owner "Read,Write,", the group "Read," and everyone nothing. The
    // trailing comma only adds an empty item, which names no permission.
    for (const auto& e : entries) {
        if (e.shift != 6) t += "`";
        t += e.who;
        if (mode & (04 << e.shift)) t += "Read,";
        if (mode & (02 << e.shift)) t += "Write,";
        if (mode & (01 << e.shift)) t += "Execute";
    }
    if (t.size() > ACL_MAX_TEXT) return nullptr;
    return new Acl(t.c_str());
}

namespace {

// Permission bits of one entry's text, read after its first marker ("/u" or "/g") and the character
// behind it; an entry without the marker gives none.
int entryBits(const std::string& entry, const char* marker, const char* fallback, int shift) {
    size_t at = entry.find(marker);
    if (at == std::string::npos && fallback) at = entry.find(fallback);
    if (at == std::string::npos) return 0;
    // Skips the marker and the comma behind it, so a principal name containing "Read" sets no bit.
    // The length test keeps substr from throwing when the marker ends the entry.
    std::string rest = at + 3 <= entry.size() ? entry.substr(at + 3) : "";
    int bits = 0;
    if (rest.find("Read") != std::string::npos) bits |= 04;
    if (rest.find("Write") != std::string::npos) bits |= 02;
    if (rest.find("Execute") != std::string::npos) bits |= 01;
    return bits << shift;
}

// The account of the first name of field whose service is a known one, or NULL.
char* bestOf(const Acl* acl, int field, char* buf, size_t len) {
    if (acl == nullptr || acl->text == nullptr || acl->text[0] == '\0' || acl->text[1] != '`') return nullptr;
    if (buf == nullptr || len == 0) return nullptr;
    std::vector<std::string> fields = split(acl->text, '`');
    if ((int)fields.size() <= field) return nullptr;
    // Names are the outer loop, so the order within the field decides, not the order of services.
    for (const std::string& name : split(fields[field], ',')) {
        for (char** s = AclFactory::_as; s && *s; s++) {
            size_t sl = strlen(*s);
            // The name needs room for "@", the service and a two-character suffix. For "bob@X/u",
            // size 7 and service length 1 put the "@" at index 3.
            if (name.size() < sl + 3) continue;
            if (name[name.size() - sl - 3] != '@' || name.compare(name.size() - sl - 2, sl, *s) != 0)
                continue;
            std::string account = name.substr(0, name.find('@'));
            size_t n = account.size() < len - 1 ? account.size() : len - 1;
            memcpy(buf, account.data(), n);
            buf[n] = '\0';
            return buf;
        }
    }
    return nullptr;
}

}  // namespace

int AclFactory::getUNIXMode(const Acl* acl) {
    if (acl == nullptr || acl->text == nullptr || acl->text[0] == '\0' || acl->text[1] != '`') return 0;
    std::string t = acl->text;
    // Fields 0 to 6 must each be closed by a backquote; the rest is the third entry on.
    std::vector<size_t> ends;
    for (size_t p = t.find('`'); p != std::string::npos && ends.size() < 7; p = t.find('`', p + 1))
        ends.push_back(p);
    if (ends.size() < 7) return 0;
    // Works for i from 1 up, since it starts behind the backquote that closes the previous field.
    auto field = [&](int i) { return t.substr(ends[i - 1] + 1, ends[i] - ends[i - 1] - 1); };
    int mode = 0;
    std::string specials = field(3);
    if (specials.find("SUID") != std::string::npos) mode |= 04000;
    if (specials.find("SGID") != std::string::npos) mode |= 02000;
    if (specials.find("SVTX") != std::string::npos) mode |= 01000;
    mode |= entryBits(field(5), "/u", nullptr, 6);
    mode |= entryBits(field(6), "/g", nullptr, 3);
    // The others' entry has no closing backquote, so it is taken from behind the seventh one to
    // the end.
    mode |= entryBits(t.substr(ends[6] + 1), "/u", "/g", 0);
    return mode;
}

char* AclFactory::getBestUser(const Acl* acl, char* buf, size_t len) { return bestOf(acl, 1, buf, len); }

char* AclFactory::getBestGroup(const Acl* acl, char* buf, size_t len) { return bestOf(acl, 2, buf, len); }

// Exact, case-sensitive comparison.
bool AclFactory::isValidAuthService(const char* name) {
    if (name == nullptr) return false;
    for (char** s = _as; s && *s; s++)
        if (strcmp(*s, name) == 0) return true;
    return false;
}

// Direction 1 writes the text as field 1; any other value reads it into a new Acl that the caller
// receives through obj.
int AclXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        m->writeStringField(1, static_cast<const Acl*>(*obj)->text);
        return 0;
    }
    char* text = nullptr;
    if (m->readStringField(1, text) != 0) {
        // Freed on both paths; on success this is possible because the Acl has made its own copy.
        MessageBase::freeString(text);
        *obj = nullptr;
        return -1;
    }
    *obj = new Acl(text);
    MessageBase::freeString(text);
    return 0;
}
