/*
 * Holds the descriptions of managed hosts and of their services, and translates both to and from
 * messages. Every text is a heap copy owned by its object; copying duplicates it and the
 * destructor frees it. The translators write when direction is 1 and read otherwise, building a
 * new object that reaches the caller only after the whole read has succeeded. Reading goes through
 * small helpers that tell a missing field from an unreadable one, which lets shorter messages
 * decode with the constructors' defaults. installAssetHooks has to run before asset objects can be
 * translated through the registration made here.
 */
#include "directory/asset.h"

#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "runtime/hooks.h"
#include "runtime/mesg.h"
#include "zem/any.h"
#include "zem/buildjson.h"

namespace {

char* dup(const char* s) { return s ? strdup(s) : NULL; }

void registerAssetXlator() { MessageBase::registerObjectXlator(OBJ_ASSET_ID, AssetXlator); }


// Optional fields: 0 read, 1 missing (the message's error cleared), -1 present but unreadable.
int optionalString(MessageBase* m, int n, char*& out) {
    // findField leaves an error on the message when the field is missing; without recover the
    // later reads would meet it.
    if (m->findField(n) == NULL) {
        m->recover();
        return 1;
    }
    // The text is read into a local first, so out keeps its old value when the read fails and is
    // freed only once there is a replacement.
    char* s = NULL;
    if (m->readStringField(n, s) != 0) {
        MessageBase::freeString(s);
        return -1;
    }
    free(out);
    out = s;
    return 0;
}

// As optionalString: out is left alone when the field is missing, so a flag keeps the value its
// constructor gave it.
int optionalBool(MessageBase* m, int n, bool& out) {
    if (m->findField(n) == NULL) {
        m->recover();
        return 1;
    }
    return m->readBoolField(n, out) == 0 ? 0 : -1;
}

// A missing field counts as a failure here, so the 1 of optionalString becomes -1.
int requiredString(MessageBase* m, int n, char*& out) { return optionalString(m, n, out) == 0 ? 0 : -1; }

}  // namespace

// The hook is written only when it differs, while the translator is registered on every call.
void installAssetHooks() {
    if (qib_hook_register_asset_xlator != registerAssetXlator) qib_hook_register_asset_xlator = registerAssetXlator;
    registerAssetXlator();
}

// ---------------------------------------------------------------- Asset

Asset::Asset()
    : name(NULL),
      description(NULL),
      host(NULL),
      port(0),
      ftport(0),
      publicKey(NULL),
      sysname(NULL),
      release(NULL),
      version(NULL),
      machine(NULL),
      distro(NULL),
      agentVersion(NULL),
      auth(NULL),
      archTag(NULL),
      extraText15(NULL),
      masq(false),
      id(NULL),
      extraText18(NULL),
      extraText19(NULL),
      agentId(NULL),
      extraFlag21(false) {}

Asset::Asset(const Asset& o)
    : Translatable(),
      name(dup(o.name)),
      description(dup(o.description)),
      host(dup(o.host)),
      port(o.port),
      ftport(o.ftport),
      publicKey(dup(o.publicKey)),
      sysname(dup(o.sysname)),
      release(dup(o.release)),
      version(dup(o.version)),
      machine(dup(o.machine)),
      distro(dup(o.distro)),
      agentVersion(dup(o.agentVersion)),
      auth(dup(o.auth)),
      archTag(dup(o.archTag)),
      extraText15(dup(o.extraText15)),
      masq(o.masq),
      id(dup(o.id)),
      extraText18(dup(o.extraText18)),
      extraText19(dup(o.extraText19)),
      agentId(dup(o.agentId)),
      extraFlag21(o.extraFlag21) {}

Asset::~Asset() {
    // Every owned text must be listed here; a new text field also needs its NULL in the default
    // constructor and its dup in the copy constructor.
    char* texts[] = {name,        description, host,        publicKey,    sysname, release,
                     version,     machine,     distro,      agentVersion, auth,    archTag,
                     extraText15, id,          extraText18, extraText19,  agentId};
    for (char* t : texts) free(t);
}

int Asset::setField(const Principal*, const char*, Any* value) {
    // The value belongs to this call even though it is refused, so the caller must not free it
    // after the error.
    delete value;
    return TR_NOT_IMPLEMENTED;
}

// The field name must not be NULL. The result is written only when 0 is returned, and the caller
// then owns the new value.
int Asset::getField(Parser*, Any** result, const char* field) const {
    if (strcmp(field, "asset") == 0) {
        *result = new Any(name);
        return 0;
    }
    if (strcmp(field, "hostname") == 0) {
        *result = new Any(host);
        return 0;
    }
    return TR_NOT_IMPLEMENTED;
}

char* Asset::toString(Parser*) {
    return buildJSON("sssiissssssssbs", "id", id, "name", name, "description", description, "port", port,
                     "ftport", ftport, "sysname", sysname, "release", release, "version", version, "machine",
                     machine, "distro", distro, "agentVersion", agentVersion, "auth", auth, "archTag",
                     archTag, "masq", (int)masq, "agentId", agentId);
}

// Each component shifts the number by two decimal digits: qibrane-1.12.3 goes 1, 112, 11203.
// Reading stops at the first character that is neither digit nor dot, so qibrane-1.12.3-rc1 gives
// 11203 as well. The number of components counts too: qibrane-1.4 gives 104, not 10400.
int Asset::getQibraneVersion() const {
    static const char kPrefix[] = "qibrane-";
    if (agentVersion == NULL) return 10400;
    if (strcmp(agentVersion, "trunk") == 0) return 999999;
    if (strncmp(agentVersion, kPrefix, sizeof(kPrefix) - 1) != 0) return 10400;
    unsigned v = 0;
    const char* p = agentVersion + sizeof(kPrefix) - 1;
    for (;;) {
        // Past this test the character is a digit or a dot, and either is consumed below, so each
        // round moves on and the loop ends.
        if (*p == 0 || *p == '-' || !((*p >= '0' && *p <= '9') || *p == '.')) break;
        unsigned g = 0;
        while (*p >= '0' && *p <= '9') g = g * 10 + (unsigned)(*p++ - '0');
        v = v * 100 + g;
        if (*p == '.') p++;
    }
    return (int)v;
}

int AssetXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Asset* a = static_cast<const Asset*>(*obj);
        m->writeStringField(1, a->name);
        m->writeStringField(2, a->description);
        m->writeStringField(3, a->host);
        m->writeInt32Field(4, a->port);
        m->writeInt32Field(5, a->ftport);
        // The order of this array is the field order: entry i goes to field 6 + i, from publicKey
        // in 6 to extraText15 in 15. The reading side below relies on the same numbers.
        const char* texts[] = {a->publicKey, a->sysname,      a->release, a->version, a->machine,
                               a->distro,    a->agentVersion, a->auth,    a->archTag, a->extraText15};
        for (int i = 0; i < 10; i++) m->writeStringField(6 + i, texts[i]);
        m->writeBoolField(16, a->masq);
        m->writeStringField(17, a->id);
        m->writeStringField(18, a->extraText18);
        m->writeStringField(19, a->extraText19);
        m->writeStringField(20, a->agentId);
        m->writeBoolField(21, a->extraFlag21);
        return 0;
    }
    *obj = NULL;
    Asset* a = new Asset();
    // These five fields must be present; the || chain stops at the first failure, and deleting the
    // asset frees the texts read before it.
    if (requiredString(m, 1, a->name) || requiredString(m, 2, a->description) ||
        requiredString(m, 3, a->host) || m->readInt32Field(4, a->port) != 0 ||
        m->readInt32Field(5, a->ftport) != 0) {
        delete a;
        return -1;
    }
    // Older agents send fewer fields: each group ends at its first missing field.
    char** group1[] = {&a->publicKey, &a->sysname, &a->release,     &a->version,
                       &a->machine,   &a->distro,  &a->agentVersion};
    char** group2[] = {&a->auth, &a->archTag};
    int rc = 0;
    for (int i = 0; i < 7 && rc == 0; i++) rc = optionalString(m, 6 + i, *group1[i]);
    // A missing field (1) ends only its own group, so it is turned back into 0 before the next
    // group starts; an unreadable one (-1) stays and skips everything after it.
    if (rc == 1) rc = 0;
    for (int i = 0; i < 2 && rc == 0; i++) rc = optionalString(m, 13 + i, *group2[i]);
    if (rc == 1) rc = 0;
    if (rc == 0) rc = optionalString(m, 15, a->extraText15);
    if (rc == 1) rc = 0;
    // From here to field 21 the fields form one chain. A message that ends at field 12 gets 1 at
    // field 13 and again at 15, both reset to 0, then 1 at field 16, which skips 17 to 21. That
    // last 1 is below no limit that matters: only a negative rc fails, so the asset is returned
    // with masq false and id NULL.
    if (rc == 0) rc = optionalBool(m, 16, a->masq);
    if (rc == 0) rc = optionalString(m, 17, a->id);
    if (rc == 0) rc = optionalString(m, 18, a->extraText18);
    if (rc == 0) rc = optionalString(m, 19, a->extraText19);
    if (rc == 0) rc = optionalString(m, 20, a->agentId);
    if (rc == 0) rc = optionalBool(m, 21, a->extraFlag21);
    if (rc < 0) {
        delete a;
        return -1;
    }
    *obj = a;
    return 0;
}

// ---------------------------------------------------------------- Endpoint

Endpoint::Endpoint() : id(NULL), name(NULL), description(NULL), asset(NULL), type(0), attributes(NULL) {}

// The attribute map is copied, so later changes to the caller's map do not show in the endpoint.
Endpoint::Endpoint(const char* i, const char* n, int t, const char* d, const char* a, const Attributes* attrs)
    : id(dup(i)),
      name(dup(n)),
      description(dup(d)),
      asset(dup(a)),
      type(t),
      attributes(attrs ? new Attributes(*attrs) : NULL) {}

Endpoint::Endpoint(const Endpoint& o)
    : Translatable(),
      id(dup(o.id)),
      name(dup(o.name)),
      description(dup(o.description)),
      asset(dup(o.asset)),
      type(o.type),
      attributes(o.attributes ? new Attributes(*o.attributes) : NULL) {}

Endpoint::~Endpoint() {
    free(id);
    free(name);
    free(description);
    free(asset);
    delete attributes;
}

int Endpoint::clone(const Principal*, Translatable** copy) const {
    *copy = new Endpoint(*this);
    return 0;
}

char* Endpoint::toString(Parser*) {
    return buildJSON("ssssio", "id", id, "name", name, "description", description, "asset", asset, "type",
                     type, "attributes", (Translatable*)attributes);
}

// The result is a literal that nobody frees, and callers must expect NULL for types without a
// name.
const char* Endpoint::endpointForType(int type) {
    switch (type) {
        case 1:
            return "FTP";
        case 4:
            return "WEBSVC";
        case 5:
            return "SSH";
        default:
            return NULL;
    }
}

int EndpointXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const Endpoint* e = static_cast<const Endpoint*>(*obj);
        m->writeStringField(1, e->name);
        m->writeStringField(2, e->description);
        m->writeStringField(3, e->asset);
        m->writeInt32Field(4, e->type);
        m->writeObjectField(5, OBJ_ATTRIBUTES_ID, e->attributes);
        m->writeStringField(6, e->id);
        return 0;
    }
    *obj = NULL;
    Endpoint* e = new Endpoint();
    Translatable* attrs = NULL;
    if (requiredString(m, 1, e->name) || requiredString(m, 2, e->description) ||
        requiredString(m, 3, e->asset) || m->readInt32Field(4, e->type) != 0 ||
        m->readObjectField(5, OBJ_ATTRIBUTES_ID, &attrs) != 0) {
        // The endpoint does not own the map yet, so it is deleted separately; it is still NULL
        // when an earlier field failed.
        delete attrs;
        delete e;
        return -1;
    }
    e->attributes = static_cast<Attributes*>(attrs);
    // The id is read last and may be missing, in which case it stays NULL. By now the endpoint
    // owns the attributes, so a failure deletes only the endpoint.
    if (optionalString(m, 6, e->id) < 0) {
        delete e;
        return -1;
    }
    *obj = e;
    return 0;
}
