// Java views of core principals.
#ifndef QIB_JAVA_PRINCIPAL_H
#define QIB_JAVA_PRINCIPAL_H

#include <jni.h>

class Principal;

// NULL for NULL; else a new Java Principal owning a copy of p.
jobject makePrincipalShadow(JNIEnv* env, const Principal* p);
// NULL for NULL; else the core principal the Java Principal wraps (still the Java object's).
Principal* getPrincipal(JNIEnv* env, jobject principal);

#endif
