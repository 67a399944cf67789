// The core objects behind the Java handles on script values: CAny (one value), CAnyMap (an
// Attributes) and CAnyArray (an AnyArray). Each handle's _nativePtr holds a counted reference
// (ObjRef) to its core object, under a key (java/nativeuse.h) rather than its address: a native uses
// it through a HandleUse (java/zemconvert.h), and the close native leaves it to the last such use. A
// map or array shared with a script stays one object.
#ifndef QIB_JAVA_SCRIPTVALUES_H
#define QIB_JAVA_SCRIPTVALUES_H

#include <jni.h>

class Any;

// A new copy of a CAny's value for a container to hold; a null value when the handle holds none.
Any* cAnyValueCopy(JNIEnv* env, jobject handle);

#endif
