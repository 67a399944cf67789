// Conversions of core values into new local Java objects, used by the worker's event and
// object-change ops. Each runs on the caller's thread with its env.
#ifndef QIB_JAVA_JCONVERT_H
#define QIB_JAVA_JCONVERT_H

#include <jni.h>

class Acl;
class Any;
class Attributes;
class DirNameEntry;

// 0 with *out set, or a directory error code (the caller discards *out).
int toJavaObject(JNIEnv* env, jobject* out, Any* value);
// A new Java object, or NULL for a null value or a failed step.
jobject _makeAttributes(JNIEnv* env, Attributes* attributes);
jobject makeAcl(JNIEnv* env, Acl* acl);
jobject _makeDirNameEntry(JNIEnv* env, DirNameEntry* entry);

#endif
