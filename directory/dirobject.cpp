/*
 * Pairs an owned key text with an owned value, compares and hashes the pair, and carries it
 * through the message codec as field 1 (key) and field 2 (value). The translator works both ways:
 * direction 1 writes, any other value reads and leaves a new object in *obj, or NULL on failure.
 * registerDirObjectXlators ties this translator and those of related records to their ids, which
 * has to happen before messages carrying them are decoded.
 */
#include "directory/dirobject.h"

#include <stdlib.h>
#include <string.h>

#include "directory/asset.h"
#include "directory/fileio.h"
#include "directory/future.h"
#include "runtime/mesg.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"

DirectoryObject::DirectoryObject() : domainId(NULL), objectId(NULL) {}

DirectoryObject::DirectoryObject(const char* key, Any* value)
    : domainId(key ? strdup(key) : NULL), objectId(value) {}

DirectoryObject::DirectoryObject(const DirectoryObject& other)
    : Translatable(),
      domainId(other.domainId ? strdup(other.domainId) : NULL),
      objectId(other.objectId ? new Any(*other.objectId) : NULL) {}

DirectoryObject::~DirectoryObject() {
    free(domainId);
    delete objectId;
}

bool DirectoryObject::operator==(const DirectoryObject& other) const {
    if ((domainId == NULL) != (other.domainId == NULL)) return false;
    if (domainId && strcmp(domainId, other.domainId) != 0) return false;
    if ((objectId == NULL) != (other.objectId == NULL)) return false;
    return objectId == NULL || *objectId == *other.objectId;
}

long DirectoryObject::hashValue() const {
    long h = getHashValue(domainId ? domainId : "");
    // The product is taken in unsigned long, where overflow wraps; in signed long it would be
    // undefined. Without a value the key's hash stands alone.
    if (objectId) h = (long)((unsigned long)h * (unsigned long)objectId->hashValue());
    return h;
}

int DirectoryObjectXlator(MessageBase* m, Translatable** obj, int direction) {
    if (direction == 1) {
        const DirectoryObject* d = static_cast<const DirectoryObject*>(*obj);
        m->writeStringField(1, d->domainId);
        m->writeObjectField(2, OBJ_ANY_ID, d->objectId);
        return 0;
    }
    *obj = NULL;
    char* key = NULL;
    if (m->readStringField(1, key) != 0) {
        MessageBase::freeString(key);
        return -1;
    }
    Translatable* value = NULL;
    if (m->readObjectField(2, OBJ_ANY_ID, &value) != 0) {
        MessageBase::freeString(key);
        delete value;
        return -1;
    }
    DirectoryObject* d = new DirectoryObject(key, static_cast<Any*>(value));
    // The constructor duplicated the key, so the codec's copy is released here, while value now
    // belongs to d and must not be deleted.
    MessageBase::freeString(key);
    *obj = d;
    return 0;
}

void registerDirObjectXlators() {
    MessageBase::registerObjectXlator(OBJ_DIRECTORYOBJECT_ID, DirectoryObjectXlator);
    MessageBase::registerObjectXlator(OBJ_ASSET_ID, AssetXlator);
    MessageBase::registerObjectXlator(OBJ_ENDPOINT_ID, EndpointXlator);
    MessageBase::registerObjectXlator(OBJ_FILEIO_ID, FileIoXlatorFn);
    MessageBase::registerObjectXlator(OBJ_EXECUTEUPDATE_ID, ExecuteUpdateXlator);
    MessageBase::registerObjectXlator(OBJ_FUTURERESULT_ID, FutureResultXlator);
}
