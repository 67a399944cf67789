// The core objects behind the Java handles on script values: CAny (one value), CAnyMap (an
// Attributes) and CAnyArray (an AnyArray). Each handle's _nativePtr holds a counted reference
// (ObjRef) to its core object, which the handle owns until its close native; a map or array shared
// with a script stays one object.
#ifndef QIB_JAVA_SCRIPTVALUES_H
#define QIB_JAVA_SCRIPTVALUES_H

#include <jni.h>

class Any;
class AnyArray;
class Attributes;

// NULL for a null handle, one without a reference, or an object of another class. The handle keeps
// the object.
Any* cAnyValue(JNIEnv* env, jobject handle);
Attributes* cAnyMapValue(JNIEnv* env, jobject handle);
AnyArray* cAnyArrayValue(JNIEnv* env, jobject handle);
// A new copy of a CAny's value for a container to hold; a null value when the handle holds none.
Any* cAnyValueCopy(JNIEnv* env, jobject handle);

#endif
