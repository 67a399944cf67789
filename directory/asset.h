// Managed hosts (assets) and the services they offer (endpoints).
#ifndef QIB_DIRECTORY_ASSET_H
#define QIB_DIRECTORY_ASSET_H

#include "runtime/translatable.h"

class Attributes;
class MessageBase;

enum {
    OBJ_ASSET_ID = 4000,
    OBJ_ENDPOINT_ID = 4001,
};

// A managed host with its agent. Every text is a heap copy the asset owns (NULL when absent).
class Asset : public Translatable {
public:
    Asset();
    // Deep: every text copied.
    Asset(const Asset& other);
    ~Asset() override;

    int getObjectID() const override { return OBJ_ASSET_ID; }
    virtual const char* getObjectType() const { return "Asset"; }
    // No field can be set: 21 for every name. The value is freed.
    virtual int setField(const Principal* who, const char* name, Any* value);
    using Translatable::setField;
    // "asset" gives the name and "hostname" the host as new plain strings; 21 for other names.
    int getField(Parser* p, Any** result, const char* name) const override;
    // JSON text without the public key and the carried-only fields; the caller frees it.
    char* toString(Parser* p) override;
    // The agent version as two decimal digits per component (10400 for qibrane-1.4.0), 999999 for
    // "trunk" and 10400 when the version is missing or foreign.
    int getQibraneVersion() const;

    char* name;
    char* description;
    char* host;
    int port;
    int ftport;
    char* publicKey;  // PEM text
    char* sysname;
    char* release;
    char* version;
    char* machine;
    char* distro;
    char* agentVersion;
    char* auth;
    char* archTag;
    char* extraText15;
    bool masq;
    char* id;
    char* extraText18;
    char* extraText19;
    char* agentId;
    bool extraFlag21;
};

// A service of an asset. Owns its texts and its attribute map.
class Endpoint : public Translatable {
public:
    Endpoint();
    // Copies every text (NULL stays NULL) and makes its own copy of attributes when given; the
    // caller keeps and frees its map.
    Endpoint(const char* id, const char* name, int type, const char* description, const char* asset,
             const Attributes* attributes);
    Endpoint(const Endpoint& other);
    ~Endpoint() override;

    virtual const char* getObjectType() const { return "Endpoint"; }
    // The object type id; getObjectID keeps the default, so writers name 4001 explicitly.
    virtual int getObjectId() const { return OBJ_ENDPOINT_ID; }
    int clone(const Principal* who, Translatable** copy) const override;
    char* toString(Parser* p) override;
    // 1 "FTP", 4 "WEBSVC", 5 "SSH", NULL for every other type.
    static const char* endpointForType(int type);

    char* id;
    char* name;
    char* description;
    char* asset;  // id of the asset the endpoint belongs to
    int type;
    Attributes* attributes;
};

int AssetXlator(MessageBase* m, Translatable** obj, int direction);
int EndpointXlator(MessageBase* m, Translatable** obj, int direction);

// Registers the Asset translator and points qibrane_init's hook at it; Directory::init calls it.
void installAssetHooks();

#endif
