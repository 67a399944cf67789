// Secured secrets: a password sealed with an asset's RSA public key, and the embedded-device challenge.
#ifndef QIB_DIRECTORY_SECOBJ_H
#define QIB_DIRECTORY_SECOBJ_H

#include <openssl/evp.h>
#include <stddef.h>

#include "runtime/translatable.h"

class Asset;
class MessageBase;

enum { OBJ_SECURITYOBJECT_ID = 99, OBJ_EMBDEVICECHALLENGE_ID = 50501 };

// The secret travels and is stored only as cipher text; the clear text exists after decrypt and is
// wiped (zero bytes) before every free. Not thread-safe: one owner at a time.
class SecurityObject : public Translatable {
public:
    SecurityObject();
    ~SecurityObject() override;

    // kind 1; seals the password and its NUL. 0, or 68 when any piece cannot be encrypted.
    int setPassword(const EVP_PKEY* publicKey, const char* password);
    // Replaces the cipher text by the RSA (PKCS #1 v1.5) encryption of data in pieces of the key
    // size less 32 bytes. 0, or 68 (logged) when a piece fails: the object then holds no cipher text.
    int encrypt(const EVP_PKEY* publicKey, const unsigned char* data, size_t len);
    // 0 with the clear text set, or 74 for every kind of failure (wrong key, damaged or truncated
    // blocks): all blocks are tried either way, so the caller learns nothing more.
    int decrypt(const EVP_PKEY* privateKey);
    // The clear text after decrypt (the object keeps it), or NULL when decrypt failed.
    char* getPassword(const EVP_PKEY* privateKey);
    // Base64 of kind and length (4 bytes each, little-endian) and the cipher text, broken every 64
    // characters and at the end; the caller frees it.
    char* getAsString() const;
    // NULL when the text does not decode or announces more cipher text than it holds.
    static SecurityObject* fromString(const char* text);
    // The asset's PEM public key as a new key the caller frees; NULL when missing or unreadable.
    static EVP_PKEY* getFromAsset(const Asset* asset);
    void clear();

    int getObjectID() const override { return OBJ_SECURITYOBJECT_ID; }
    // Says only whether a secret is held, never what it is.
    char* toString(Parser* p) override;

    int kind;
    unsigned char* cipherText;
    size_t cipherLen;
    unsigned char* clearText;
    size_t clearLen;
};

// A login challenge; type names the kind of challenge.
class Challenge : public Translatable {
public:
    explicit Challenge(int t) : type(t) {}
    int type;
};

// Five texts handed from a key-chain login to the daemon, carried without interpretation.
class EmbDeviceChallenge : public Challenge {
public:
    EmbDeviceChallenge(const char* t1, const char* t2, const char* t3, const char* t4, const char* t5);
    ~EmbDeviceChallenge() override;
    int getObjectID() const override { return OBJ_EMBDEVICECHALLENGE_ID; }
    char* toString(Parser* p) override;

    char* texts[5];
};

// Whether the security object of service may be sealed for asker's agent. Stored host, endpoint and
// user secrets share the folder and naming of security objects: services "H", "E", "user" and
// "user-..." reach those, and "H-<x>" or "E-<x>" another host's unless x is one of asker's own names
// (its name, host, id or agent id). A refusal is logged with where it happened.
bool mayServeSecurityObject(const Asset* asker, const char* service, const char* user, const char* where);

int SecurityObjectXlator(MessageBase* m, Translatable** obj, int direction);
int EmbDeviceChallengeXlator(MessageBase* m, Translatable** obj, int direction);

#endif
