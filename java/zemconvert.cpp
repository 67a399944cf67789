#include "java/zemconvert.h"

#include <stddef.h>

Any* javaToAnyForZem(JNIEnv*, jobject) { return NULL; }
jobject anyToJavaForZem(JNIEnv*, const Any*) { return NULL; }
int javaAttributeToAny(JNIEnv*, jobject, Any** out) {
    *out = NULL;
    return ZEM_CONVERT_FAILED;
}
int anyToJavaAttribute(JNIEnv*, const Any*, jobject* out) {
    *out = NULL;
    return ZEM_CONVERT_FAILED;
}
int zemToJavaObject(JNIEnv*, jobject* out, const Any*) {
    *out = NULL;
    return -1;
}
int zemToCObject(JNIEnv*, jobject, Any** out) {
    *out = NULL;
    return ZEM_CONVERT_FAILED;
}
jobject makeResult(JNIEnv*, jobject, Parser*, Any*, bool) { return NULL; }
jobject makeError(JNIEnv*, const Error*) { return NULL; }
jobject makeLocation(JNIEnv*, const Location*) { return NULL; }
jobject makeCAny(JNIEnv*, Any*) { return NULL; }
jobject makeCAnyMap(JNIEnv*, Attributes*) { return NULL; }
jobject makeCAnyArray(JNIEnv*, AnyArray*) { return NULL; }
ObjRef* javaToVarset(JNIEnv*, jobject) { return NULL; }
jobject varsetToJava(JNIEnv*, const ObjRef*) { return NULL; }
jlong findVariableSet(JNIEnv*, jobject) { return 0; }
AbstractVarSet* getCVariableSet(JNIEnv*, jobject) { return NULL; }
Attributes* findActualAttributes(JNIEnv*, jobject) { return NULL; }
JavaTranslatable* makeTranslatable(JNIEnv*, jobject) { return NULL; }
jobject makeJavaAlert(JNIEnv*, Alert*) { return NULL; }
int _javaZemFactoryFn(void*, const char*, Any**, void*) { return 0; }
