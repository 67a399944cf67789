#include "java/jconvert.h"

// Value conversions are not built yet: every one reports failure, so events are logged and not
// delivered, and object changes reach Java with null arguments.
int toJavaObject(JNIEnv*, jobject* out, Any*) {
    *out = NULL;
    return 18;
}

jobject _makeAttributes(JNIEnv*, Attributes*) { return NULL; }

jobject makeAcl(JNIEnv*, Acl*) { return NULL; }

jobject _makeDirNameEntry(JNIEnv*, DirNameEntry*) { return NULL; }
