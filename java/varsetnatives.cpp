// The natives of zem/CVariableSet, the Java face of a core script scope held by a counted reference
// whose key (java/nativeuse.h) is in _nativePtr, and of zem/CObjRef, the Java holder of one counted
// reference under a key. Closing drops only the Java object's reference: a scope that is a parent
// or a parser's root lives on. A close on another thread leaves the reference to the natives still
// using it, and a second close finds nothing.
#include <stdint.h>
#include <stdlib.h>

#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "zem/any.h"
#include "zem/varset.h"

namespace {

jfieldID scopeField(JNIEnv* env) {
    // Looked up once, by the first native on any thread.
    static const jfieldID f = [env]() -> jfieldID {
        jfieldID id = _CVariableSet ? env->GetFieldID(_CVariableSet, "_nativePtr", "J") : NULL;
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return f;
}

// One native's use of the scope of a CVariableSet, holding zem's lock; scope() is NULL for a null,
// closed or empty one.
struct ScopeUse : HandleUse {
    ScopeUse(JNIEnv* env, jobject self)
        : HandleUse(env, self, NULL, self != NULL ? scopeField(env) : NULL, NATIVE_CVARSET) {}
    AbstractVarSet* scope() const { return (AbstractVarSet*)target(); }
};

// The core value of a Java value; NULL only when an exception is pending for the Java caller (an
// object whose class has no objectID). Anything else that does not convert is a null value.
Any* convertValue(JNIEnv* env, jobject value) {
    // Called with the scope's heap held: what is made here joins it.
    Any* v = javaToAnyForZem(env, value);
    if (v == NULL && env->ExceptionCheck()) return NULL;
    return v ? v : new Any();
}

}  // namespace

// No JNI call follows one that left an exception pending.
#define SCOPE_AND_NAME(ret)                                     \
    qibSetEnv(env);                                             \
    ScopeUse use(env, self);                                    \
    AbstractVarSet* scope = use.scope();                        \
    if (scope == NULL || env->ExceptionCheck()) return ret;     \
    Utf8Arg name(env, jname);                                   \
    if (name.text == NULL) return ret

extern "C" {

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_open(JNIEnv* env, jobject self,
                                                                   jobject parent) {
    qibSetEnv(env);
    jfieldID f = self != NULL ? scopeField(env) : NULL;
    if (f == NULL) return;
    ObjRef up;
    holdCVariableSet(env, parent, &up);
    long long key = openKeyed(new ObjRef(new VarSet((AbstractVarSet*)up.getTarget())), NATIVE_CVARSET, freeHandleRef);
    long long old = (long long)env->GetLongField(self, f);
    env->SetLongField(self, f, (jlong)key);
    // A second open lets the first scope go rather than leaking the reference.
    if (old != 0) closeKeyed(old, NATIVE_CVARSET);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_close(JNIEnv* env, jobject self, jlong key) {
    qibSetEnv(env);
    if (key == 0) return;
    jfieldID f = self != NULL ? scopeField(env) : NULL;
    // The Java object forgets what it no longer owns; the natives still using the scope keep it.
    if (f != NULL && env->GetLongField(self, f) == key) env->SetLongField(self, f, 0);
    closeKeyed((long long)key, NATIVE_CVARSET);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_clear(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    ScopeUse use(env, self);
    AbstractVarSet* scope = use.scope();
    if (scope) scope->clear();
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CVariableSet_isDefined(JNIEnv* env, jobject self,
                                                                            jstring jname) {
    SCOPE_AND_NAME(JNI_FALSE);
    return scope->get(name.text) != NULL ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2(
    JNIEnv* env, jobject self, jstring jname) {
    qibSetEnv(env);
    if (jname == NULL) {
        log(0,
            "LogicError: key is null in "
            "Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2");
        return;
    }
    ScopeUse use(env, self);
    AbstractVarSet* scope = use.scope();
    if (scope == NULL || env->ExceptionCheck()) return;
    Utf8Arg name(env, jname);
    if (name.text == NULL) return;
    Any* v = new Any();
    if (!scope->define(name.text, v)) delete v;
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2Ljava_lang_Object_2(JNIEnv* env,
                                                                                              jobject self,
                                                                                              jstring jname,
                                                                                              jobject value) {
    qibSetEnv(env);
    if (jname == NULL) {
        log(0,
            "LogicError: key is null in "
            "Java_com_drel_qibrane_zem_CVariableSet_defineVariable__Ljava_lang_String_2Ljava_lang_Object_2");
        return;
    }
    ScopeUse use(env, self);
    AbstractVarSet* scope = use.scope();
    if (scope == NULL || env->ExceptionCheck()) return;
    Utf8Arg name(env, jname);
    if (name.text == NULL) return;
    Any* v = convertValue(env, value);
    if (v == NULL) return;
    // A name some scope up the chain has is changed there; otherwise it is defined here.
    if (!scope->set(name.text, v) && !scope->define(name.text, v)) delete v;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_setVariable(JNIEnv* env, jobject self,
                                                                          jstring jname, jobject value) {
    SCOPE_AND_NAME();
    Any* v = convertValue(env, value);
    if (v == NULL) return;
    if (!scope->define(name.text, v)) delete v;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CVariableSet_getVariable(JNIEnv* env, jobject self,
                                                                             jstring jname) {
    SCOPE_AND_NAME(NULL);
    Any* v = scope->get(name.text);
    if (v == NULL) return NULL;
    Any* copy = v->createReference();
    jobject out = copy ? anyToJavaForZem(env, copy) : NULL;
    delete copy;
    return out;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_unsetVariable(JNIEnv* env, jobject self,
                                                                            jstring jname) {
    SCOPE_AND_NAME();
    scope->clear(name.text);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CVariableSet_getSubSet(JNIEnv* env, jobject self,
                                                                           jstring jname) {
    SCOPE_AND_NAME(NULL);
    ObjRef* sub = scope->getSubSet(name.text);
    if (sub == NULL) return NULL;
    jobject out = varsetToJava(env, sub);
    delete sub;
    return out;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_setSubSet(JNIEnv* env, jobject self,
                                                                        jstring jname, jobject sub) {
    SCOPE_AND_NAME();
    // The scope keeps a reference of its own; a refused one loses only the reference of this call.
    ObjRef* r = javaToVarset(env, sub);
    if (r != NULL && r->getTarget() != NULL) scope->set(name.text, (AbstractVarSet*)r->getTarget());
    delete r;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CVariableSet_defineSubSet(JNIEnv* env, jobject self,
                                                                           jstring jname, jobject sub) {
    SCOPE_AND_NAME();
    ObjRef* r = javaToVarset(env, sub);
    if (r != NULL && r->getTarget() != NULL) scope->define(name.text, (AbstractVarSet*)r->getTarget());
    delete r;
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_zem_CVariableSet_getLocalVariables(JNIEnv* env,
                                                                                        jobject self) {
    qibSetEnv(env);
    ScopeUse use(env, self);
    AbstractVarSet* scope = use.scope();
    if (scope == NULL) return NULL;
    char** names = scope->getLocalVariables();
    jsize n = 0;
    while (names && names[n]) n++;
    jobjectArray out = env->NewObjectArray(n, _StringClass, NULL);
    for (jsize i = 0; i < n; i++) {
        jstring s = out ? utf8ToJstring(env, names[i]) : NULL;
        if (s != NULL) {
            env->SetObjectArrayElement(out, i, s);
            env->DeleteLocalRef(s);
        }
        free(names[i]);
    }
    free(names);
    return out;
}

// ---- CObjRef

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CObjRef_close(JNIEnv* env, jobject self, jlong key) {
    qibSetEnv(env);
    if (key == 0) return;
    jclass c = self != NULL ? env->GetObjectClass(self) : NULL;
    jfieldID f = c != NULL ? env->GetFieldID(c, "_nativePtr", "J") : NULL;
    if (f == NULL) env->ExceptionClear();
    if (c != NULL) env->DeleteLocalRef(c);
    if (self != NULL && f != NULL && env->GetLongField(self, f) == key) env->SetLongField(self, f, 0);
    closeKeyed((long long)key, NATIVE_COBJREF);
}

}  // extern "C"
