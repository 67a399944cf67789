// The provider-level handle of a resolved directory name.
#ifndef QIB_DIRECTORY_DIROBJECT_H
#define QIB_DIRECTORY_DIROBJECT_H

#include "runtime/translatable.h"

class Any;
class MessageBase;

enum { OBJ_DIRECTORYOBJECT_ID = 1013 };

// A key text naming the provider that owns the object (first letter D domain, H host, E endpoint,
// G a provider's own key) and the provider's value for it. Owns both.
class DirectoryObject : public Translatable {
public:
    DirectoryObject();
    // Copies key; takes value (NULL allowed).
    DirectoryObject(const char* key, Any* value);
    // Copies the key and makes a new copy of the value.
    DirectoryObject(const DirectoryObject& other);
    ~DirectoryObject() override;

    // Keys both NULL or equal text, values both NULL or equal values.
    bool operator==(const DirectoryObject& other) const;
    bool operator!=(const DirectoryObject& other) const { return !(*this == other); }
    // djb2 of the key, times the value's hash when there is a value.
    long hashValue() const;
    int getObjectID() const override { return OBJ_DIRECTORYOBJECT_ID; }

    char* domainId;
    Any* objectId;
};

// 1 string key; 2 object 1000 value (a null object when NULL). Both required when reading.
int DirectoryObjectXlator(MessageBase* m, Translatable** obj, int direction);

// Registers the translators of directory objects, assets, endpoints, file I/O records, execute
// updates and future results (1013, 4000, 4001, 2996, 1017, 1016). Start-up, before other threads
// use the codec.
void registerDirObjectXlators();

#endif
