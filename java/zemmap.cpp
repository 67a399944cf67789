// The natives of zem/impl/ZemMapCImpl, a Java map over a core Attributes held by a counted
// reference whose key (java/nativeuse.h) is in _nativePtr. Entries are only ever added: remove and clear
// change nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "zem/any.h"

namespace {

// Serves a Java map by running its calls on a core map kept on the native side. The natives that
// touch entries set the env, open a MapSelf that keeps the map alive under zem's lock until they
// return, and convert the name before they use the map. Values go in through toCObject or typed
// overloads and come out through toJavaObject, zemToJavaObject or a type check. A handle already
// closed yields null, zero or false without an exception, while a value that is refused leaves a
// Java exception pending with code 15 or 18. Handles are born in wrapMap and end in close.
jfieldID mapField(JNIEnv* env) {
    // Looked up once, by the first native on any thread.
    static const jfieldID f = [env]() -> jfieldID {
        // The signature J is a Java long, the width of the key. Being the static's initialiser,
        // this runs once, so a failed look-up is kept as NULL and not tried again.
        jfieldID id = _ZemMapCImplClass ? env->GetFieldID(_ZemMapCImplClass, "_nativePtr", "J") : NULL;
        // A failed GetFieldID leaves an error pending, which would bar the JNI calls the native
        // still has to make.
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return f;
}

// The map an instance native runs on, held for the native.
struct MapSelf : HandleUse {
    // With no class given, HandleUse does not check the handle's class; self is the receiver of an
    // instance native, so it already has the right one. A null self skips the field look-up.
    MapSelf(JNIEnv* env, jobject self)
        : HandleUse(env, self, NULL, self != NULL ? mapField(env) : NULL, NATIVE_ZEMMAP) {}
    // The cast rests on the kind: wrapMap opens its keys as NATIVE_ZEMMAP with an Attributes
    // behind them, and the constructor asks for that same kind. The result is NULL after a close,
    // so callers test it first.
    Attributes* value() const { return (Attributes*)target(); }
};

// A new ZemMapCImpl holding a new reference to map; the map is freed when no handle can be made.
jobject wrapMap(JNIEnv* env, Attributes* map) {
    // The constructor takes a single long, which receives the key of the new reference.
    jmethodID init = _ZemMapCImplClass ? env->GetMethodID(_ZemMapCImplClass, "<init>", "(J)V") : NULL;
    return newKeyedHandle(env, _ZemMapCImplClass, init, map, NATIVE_ZEMMAP);
}

// The newest entry of name, NULL when there is none.
Attributes::AttrList* entryOf(Attributes* map, const char* name) {
    // The walk starts at the head and stops at the first exact, case-sensitive match. With a=1
    // added and then a=2, the entry holding 2 is met first.
    Attributes::AttrList* e = map->getHead();
    while (e != NULL && strcmp(e->name, name) != 0) e = e->next;
    return e;
}

// Throw only marks the exception as pending; Java sees it once the native returns. Callers
// therefore return straight after this, with a value Java ignores.
void throwCode15(JNIEnv* env) {
    jobject e = makeExtDirectoryException(env, 15, "error", NULL, 0, NULL);
    if (e == NULL) return;
    env->Throw((jthrowable)e);
    env->DeleteLocalRef(e);
}

// A value that cannot cross into or out of the map.
void throwIOError18(JNIEnv* env) {
    log(_debug_java, INFO, 0, 0, "Java: makeDirectoryException: Error code: %d\n", 18);
    jclass c = env->FindClass("com/drel/qibrane/DirectoryIOException");
    // The failed FindClass has left its own error pending, so Java gets that one instead.
    if (c == NULL) return;
    jmethodID init = env->GetMethodID(c, "<init>", "(ILjava/lang/String;)V");
    jstring text = env->NewStringUTF("error");
    jobject e = init && text ? env->NewObject(c, init, (jint)18, text) : NULL;
    if (text) env->DeleteLocalRef(text);
    env->DeleteLocalRef(c);
    if (e == NULL) return;
    env->Throw((jthrowable)e);
    // DeleteLocalRef is among the few JNI calls allowed while an exception is pending.
    env->DeleteLocalRef(e);
}

// The newest value of name when it has the type; otherwise the code-15 exception is thrown and
// NULL returned.
Any* typedValue(JNIEnv* env, const MapSelf& held, jstring jname, int type) {
    Attributes* map = held.value();
    // A closed handle throws nothing here, unlike a missing name, so the getters return their zero
    // or null quietly.
    if (map == NULL) return NULL;
    Utf8Arg name(env, jname);
    // A name that gives no text is treated like one that is not in the map.
    Any* v = name.text ? map->getAttribute(name.text) : NULL;
    // The type must match exactly, with no widening: an ANY_INT32 value of 5 asked for as
    // ANY_INT64 raises code 15 rather than giving 5. Opaque values are refused for type numbers up
    // to ANY_STRING.
    if (v == NULL || v->getTypeId() != type || (v->isOpaque() && type <= ANY_STRING)) {
        throwCode15(env);
        return NULL;
    }
    // The value still belongs to the map. Callers read it while held is open and do not delete it.
    return v;
}

}  // namespace

// No JNI call follows one that left an exception pending.
#define MAP_AND_NAME(ret)                                  \
    qibSetEnv(env);                                        \
    MapSelf held(env, self);                               \
    Attributes* map = held.value();                        \
    if (map == NULL || env->ExceptionCheck()) return ret;  \
    Utf8Arg name(env, jname);                              \
    if (name.text == NULL) return ret

extern "C" {

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_create(JNIEnv* env, jclass) {
    qibSetEnv(env);
    // Nothing counts the new map yet, so the handle's reference becomes its owner.
    return wrapMap(env, new Attributes());
}

// The number passed is the key that wrapMap's handle received, not a pointer, whatever the
// parameter is called.
JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_close(JNIEnv* env, jobject, jlong address) {
    qibSetEnv(env);
    // The map goes with its last use; a second close finds nothing.
    closeKeyed((long long)address, NATIVE_ZEMMAP);
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_size(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    return map ? map->size() : 0;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_containsKey(JNIEnv* env, jobject self,
                                                                                  jobject jname) {
    // A key that is not a String names nothing.
    MAP_AND_NAME(JNI_FALSE);
    // The test goes by the entry's name alone and converts no value, so a value that get could not
    // hand to Java still counts as present.
    return entryOf(map, name.text) != NULL ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_get(JNIEnv* env, jobject self,
                                                                         jobject jname) {
    // The macro leaves held, map and name declared for the rest of the native, and returns early
    // when one of them cannot be had.
    MAP_AND_NAME(NULL);
    Any* v = map->getAttribute(name.text);
    // A missing name is plain null here, while the typed getters raise code 15 for it.
    if (v == NULL) return NULL;
    jobject out = NULL;
    // A failed conversion may still have set out, so that reference is dropped before the
    // exception is raised.
    if (toJavaObject(env, &out, v) != 0) {
        if (out) env->DeleteLocalRef(out);
        throwCode15(env);
        return NULL;
    }
    return out;
}

// Returns the value just passed in, not one stored earlier under the name.
JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_put(JNIEnv* env, jobject self,
                                                                         jstring jname, jobject value) {
    MAP_AND_NAME(NULL);
    Any* v = NULL;
    // On failure v may be NULL or partly made; delete copes with both.
    if (toCObject(env, value, &v) != 0) {
        delete v;
        throwIOError18(env);
        return NULL;
    }
    // The map takes v over here, so it is not deleted afterwards.
    map->addAttribute(name.text, v, 0);
    return value;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_remove(JNIEnv* env, jobject, jobject) {
    qibSetEnv(env);
    return NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_clear(JNIEnv* env, jobject) {
    qibSetEnv(env);
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getAttributeNames(JNIEnv* env,
                                                                                            jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    if (map == NULL) return NULL;
    // The key list ends with a NULL pointer and may itself be NULL, which counts as no names.
    char** keys = map->getKeys();
    jsize n = 0;
    while (keys && keys[n]) n++;
    // The Java strings are made before the keys they are read from are freed.
    jobjectArray out = utf8ToJstringArray(env, keys, n);
    if (keys) Attributes::freeKeys(keys);
    return out;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getDisplayHint(JNIEnv* env, jobject self,
                                                                                 jstring jname) {
    MAP_AND_NAME(0);
    // 0 is also the hint stored by the setters without a hint argument, so it does not tell a
    // closed handle from an entry without one.
    return map->getDisplayHint(name.text);
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_toString(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    if (map == NULL) return NULL;
    // The text is allocated for this call and released with free once the Java string exists.
    char* text = map->toString(NULL);
    jstring s = utf8ToJstring(env, text);
    free(text);
    return s;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_clone(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    // The copy is made while held still keeps the source alive. It gets a handle of its own, so
    // the two are closed separately.
    return map ? wrapMap(env, new Attributes(*map)) : NULL;
}

// ---- typed getters

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getBooleanAttribute(JNIEnv* env,
                                                                                          jobject self,
                                                                                          jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Any* v = typedValue(env, held, jname, ANY_BOOL);
    // False can mean a stored false, a closed handle or a refused value; only the last leaves an
    // exception.
    return v && v->getBool() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getIntAttribute(JNIEnv* env, jobject self,
                                                                                  jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Any* v = typedValue(env, held, jname, ANY_INT32);
    return v ? v->getInt32() : 0;
}

JNIEXPORT jlong JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getLongAttribute(JNIEnv* env, jobject self,
                                                                                    jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Any* v = typedValue(env, held, jname, ANY_INT64);
    return v ? v->getInt64() : 0;
}

JNIEXPORT jfloat JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getFloatAttribute(JNIEnv* env,
                                                                                      jobject self,
                                                                                      jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    // A value of type ANY_DOUBLE is refused here too, as nothing is narrowed.
    Any* v = typedValue(env, held, jname, ANY_FLOAT);
    return v ? v->getFloat() : 0;
}

JNIEXPORT jdouble JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getDoubleAttribute(JNIEnv* env,
                                                                                        jobject self,
                                                                                        jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Any* v = typedValue(env, held, jname, ANY_DOUBLE);
    return v ? v->getDouble() : 0;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getStringAttribute(JNIEnv* env,
                                                                                        jobject self,
                                                                                        jstring jname) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Any* v = typedValue(env, held, jname, ANY_STRING);
    // The text belongs to the value, so the Java string is made while held is still open.
    return v ? utf8ToJstring(env, v->getText()) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getAnyArrayAttribute(JNIEnv* env,
                                                                                          jobject self,
                                                                                          jstring jname) {
    qibSetEnv(env);
    // A held array belongs to its value, not to a count a Java handle could share: nothing to give.
    MapSelf held(env, self);
    // Called for its check alone: a missing name or another type raises code 15, whereas a real
    // array gives null with no exception.
    typedValue(env, held, jname, OBJ_ANYARRAY_ID);
    return NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_getObjectAttribute(JNIEnv* env,
                                                                                        jobject self,
                                                                                        jstring jname) {
    MAP_AND_NAME(NULL);
    Any* v = map->getAttribute(name.text);
    if (v == NULL) {
        throwCode15(env);
        return NULL;
    }
    // A number or text stops here: it gives a log line and null, but no exception.
    if (v->getType() != ANY_OBJREF) {
        log(0, "LOGIC error: objects in attributes must be wrapped by ObjRef");
        return NULL;
    }
    jobject out = NULL;
    // Any nonzero status, the -1 of a value without Java form included, ends as code 18.
    if (zemToJavaObject(env, &out, v) != 0) {
        if (out) env->DeleteLocalRef(out);
        log(0, "LOGIC error: object not convertable to java");
        throwIOError18(env);
        return NULL;
    }
    return out;
}

// ---- typed setters

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2Z(
    JNIEnv* env, jobject self, jstring jname, jboolean b) {
    MAP_AND_NAME();
    // Only JNI_TRUE itself counts as true. The cast picks the bool overload.
    map->setAttribute(name.text, (bool)(b == JNI_TRUE), 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2I(
    JNIEnv* env, jobject self, jstring jname, jint n) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (int)n, 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2II(
    JNIEnv* env, jobject self, jstring jname, jint n, jint hint) {
    MAP_AND_NAME();
    // The hint is kept with the entry and read back by getDisplayHint.
    map->setAttribute(name.text, (int)n, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2J(
    JNIEnv* env, jobject self, jstring jname, jlong n) {
    MAP_AND_NAME();
    // On 64-bit Linux jlong is long, a distinct type from long long, so the cast names the
    // overload meant.
    map->setAttribute(name.text, (long long)n, 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2JI(
    JNIEnv* env, jobject self, jstring jname, jlong n, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (long long)n, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2F(
    JNIEnv* env, jobject self, jstring jname, jfloat f) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (float)f, 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2FI(
    JNIEnv* env, jobject self, jstring jname, jfloat f, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (float)f, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2D(
    JNIEnv* env, jobject self, jstring jname, jdouble d) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (double)d, 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2DI(
    JNIEnv* env, jobject self, jstring jname, jdouble d, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (double)d, hint);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2Ljava_lang_String_2(
    JNIEnv* env, jobject self, jstring jname, jstring value) {
    MAP_AND_NAME();
    // This UTF-8 text is the native's own and is freed once the map has been given it.
    char* text = jstringToUtf8(env, value);
    map->setAttribute(name.text, (const char*)text, 0);
    free(text);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2Ljava_lang_String_2I(
    JNIEnv* env, jobject self, jstring jname, jstring value, jint hint) {
    MAP_AND_NAME();
    char* text = jstringToUtf8(env, value);
    map->setAttribute(name.text, (const char*)text, hint);
    free(text);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_impl_ZemMapCImpl_setAttribute__Ljava_lang_String_2Ljava_lang_Object_2I(
    JNIEnv* env, jobject self, jstring jname, jobject value, jint hint) {
    MAP_AND_NAME();
    Any* v = NULL;
    // Success can still leave v NULL; an empty Any is then stored, so the name gets an entry all
    // the same.
    if (toCObject(env, value, &v) != 0) {
        delete v;
        log(0, "CONV FAILED");
        throwIOError18(env);
        return;
    }
    if (v == NULL) v = new Any();
    // An object the value holds is shared through a reference; a value that holds none (a number,
    // a text) is stored as it is rather than as a reference without a target.
    Translatable* object = NULL;
    // A value that is already a reference is left alone. Otherwise takeObject moves the object out
    // first, so deleting v does not free it, and a new reference value then holds it. Thus an
    // array ends up behind a reference, the only form getObjectAttribute gives out, while a number
    // such as 5 keeps its own type.
    if (v->getType() != ANY_OBJREF && v->takeObject(&object) && object != NULL) {
        delete v;
        v = Any::newReference(object);
    }
    // Whichever value v now points at passes to the map with the hint.
    map->addOrSetAttribute(name.text, v, hint);
}

}  // extern "C"
