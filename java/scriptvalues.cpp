// The natives of CAny, CAnyMap and CAnyArray. They work on the core object behind the handle
// directly, so a map or array handed to a script and the Java handle stay the same object. Each use
// holds zem's one lock (HandleUse), so a value shared with runs or other threads is never changed
// under them.
#include "java/scriptvalues.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "directory/attributes.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"
#include "zem/any.h"
#include "zem/parser.h"

namespace {

// A use of the T behind a handle.
template <class T>
struct UseOf : HandleUse {
    UseOf(JNIEnv* env, jobject h, jclass cls, jfieldID field, NativeKind kind)
        : HandleUse(env, h, cls, field, kind) {}
    // The cast is not checked, so the field and kind that a derived struct passes must belong to
    // T. It gives NULL when the handle has no object behind it, so the natives test the result
    // before they use it.
    T* value() const { return (T*)target(); }
};

// The handle an instance native runs on: the VM only calls it on an instance of the class, so the
// check of the class other arguments need is left out.
struct AnySelf : UseOf<Any> {
    AnySelf(JNIEnv* env, jobject self) : UseOf(env, self, NULL, _CAny_nativePtr, NATIVE_CANY) {}
};
struct MapSelf : UseOf<Attributes> {
    MapSelf(JNIEnv* env, jobject self) : UseOf(env, self, NULL, _CAnyMap_nativePtr, NATIVE_CANYMAP) {}
};
struct ArraySelf : UseOf<AnyArray> {
    ArraySelf(JNIEnv* env, jobject self) : UseOf(env, self, NULL, _CAnyArray_nativePtr, NATIVE_CANYARRAY) {}
};

// A handle another argument names, checked for its class.
struct MapArg : UseOf<Attributes> {
    MapArg(JNIEnv* env, jobject h) : UseOf(env, h, _CAnyMap, _CAnyMap_nativePtr, NATIVE_CANYMAP) {}
};
struct ArrayArg : UseOf<AnyArray> {
    ArrayArg(JNIEnv* env, jobject h) : UseOf(env, h, _CAnyArray, _CAnyArray_nativePtr, NATIVE_CANYARRAY) {}
};

// A close native: the object goes with its last use.
void closeHandle(jlong key, NativeKind kind) { closeKeyed((long long)key, kind); }

// A create native's new map or array, held by a new reference in the handle. A handle that already
// had one closes it, so a second create leaks nothing.
template <class T>
void storeNew(JNIEnv* env, jobject self, jfieldID field, NativeKind kind) {
    if (self == NULL || field == NULL) return;
    T* object;
    {
        // Made for whichever scope takes it in first (newUnownedRef).
        ScriptRunMark made;
        // The inner block ends the mark as soon as the object is made, so opening the key and
        // closing an old one happen outside it.
        object = new T();
    }
    // The old key is read before the field is overwritten and closed only once the new one is in
    // place, so the field never holds a key that this call has closed. Zero stands for a handle
    // that has no object yet.
    jlong old = env->GetLongField(self, field);
    env->SetLongField(self, field, (jlong)openKeyed(newUnownedRef(object), kind, freeHandleRef));
    if (old != 0) closeHandle(old, kind);
}

// Raises the Java exception the typed getters use for a value of the wrong type. Throw only marks
// it pending and control comes back here, so each getter still returns a dummy value that Java
// never sees. If the exception object cannot be made, NewObject has left its own exception pending
// instead.
void throwTypeException(JNIEnv* env) {
    if (_TypeException == NULL || _TypeException_init == NULL) return;
    jobject e = env->NewObject(_TypeException, _TypeException_init);
    if (e == NULL) return;
    env->Throw((jthrowable)e);
    env->DeleteLocalRef(e);
}

// Texts that need a parser get a throwaway one with no scope.
struct TempParser {
    TempParser() : p("", "", NULL, 1, 0, false) {}
    Parser p;
};

// Takes over a malloc'ed text: it is freed here once the Java string is made, so the caller must
// not use or free it again.
jstring takeText(JNIEnv* env, char* text) {
    jstring s = utf8ToJstring(env, text);
    free(text);
    return s;
}

// The new CAny refers to the target itself, not to a copy, so a change made through it shows in
// the original map or array too. No target gives Java null.
jobject referenceHandle(JNIEnv* env, Translatable* target) {
    return target ? makeCAny(env, Any::newReference(target)) : NULL;
}

// The value a map or array native stores for a Java value: NULL and a CAny are the same for both;
// an Attribute goes through attributeToAny; anything else is a caller's fault, reported with what.
// That last case gives no value: the map then gets an entry without one, the array an absent element.
Any* valueFromJava(JNIEnv* env, jobject value, Any* (*attributeToAny)(JNIEnv*, jobject), const char* what) {
    // Java null becomes a real null value, not a missing one. This test has to come before the
    // class checks because IsInstanceOf answers true for a null object whatever the class.
    if (value == NULL) return new Any();
    // A class that was not looked up is skipped, since IsInstanceOf needs a valid class reference.
    // The container gets a copy, not the very value the CAny holds.
    if (_CAny != NULL && env->IsInstanceOf(value, _CAny)) return cAnyValueCopy(env, value);
    if (_AttributeClass != NULL && env->IsInstanceOf(value, _AttributeClass))
        return attributeToAny(env, value);
    log(0, "Logic Error: %s called with illegal value", what);
    _qibrane_assert("1 == 0", "qib-java-dir", __LINE__);
    return NULL;
}

// Every Attribute type, MtsType included.
Any* attributeWithMtsType(JNIEnv* env, jobject attribute) {
    // Turns javaAttributeToAny's status and out parameter into the plain return value that
    // valueFromJava expects of its converter. A failed conversion gives NULL, so the array gets an
    // absent element.
    Any* v = NULL;
    if (javaAttributeToAny(env, attribute, &v) != 0) return NULL;
    return v;
}

// Takes over the key list and frees it after the names are in the Java array. Keys of a, b and a
// closing NULL give n = 2; a NULL list gives n = 0 and skips the release.
jobjectArray namesArray(JNIEnv* env, char** keys) {
    jsize n = 0;
    // An empty name ends the list.
    while (keys != NULL && keys[n] != NULL && keys[n][0] != 0) n++;
    jobjectArray out = utf8ToJstringArray(env, keys, n);
    if (keys) Attributes::freeKeys(keys);
    return out;
}

}  // namespace

// Checks the handle's class, because it comes in as an argument and not as the instance a native
// runs on. A clone that reports failure gives a null value, just like an empty handle.
Any* cAnyValueCopy(JNIEnv* env, jobject handle) {
    HandleUse use(env, handle, _CAny, _CAny_nativePtr, NATIVE_CANY);
    Any* v = (Any*)use.target();
    Translatable* copy = NULL;
    if (v == NULL || v->clone(NULL, &copy) != 0) return new Any();
    return (Any*)copy;
}

// ---- CAny

extern "C" {

// arg keeps the array held until the new reference has been made, so a close on another thread
// cannot free it in between.
JNIEXPORT jobject JNICALL
Java_com_drel_qibrane_zem_CAny_create__Lcom_drel_qibrane_zem_CAnyArray_2(JNIEnv* env, jclass, jobject a) {
    qibSetEnv(env);
    ArrayArg arg(env, a);
    return referenceHandle(env, arg.value());
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_create__Lcom_drel_qibrane_zem_CAnyMap_2(JNIEnv* env,
                                                                                                 jclass,
                                                                                                 jobject m) {
    qibSetEnv(env);
    MapArg arg(env, m);
    return referenceHandle(env, arg.value());
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_createString(JNIEnv* env, jclass, jstring s) {
    qibSetEnv(env);
    char* text = jstringToUtf8(env, s);
    Any* v = new Any((const char*)text);
    free(text);
    return makeCAny(env, v);
}

// The key comes in as a parameter instead of being read from the object's field. Despite its name,
// address carries the key that openKeyed gave out, not a pointer.
JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAny_close(JNIEnv* env, jobject, jlong address) {
    qibSetEnv(env);
    closeHandle(address, NATIVE_CANY);
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAny_getType(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    return v ? v->getTypeId() : 0;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAny_getMtsType(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    return v ? v->getMtsType() : 0;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAny_setMtsType(JNIEnv* env, jobject self, jint t) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v) v->setMtsType(t);
}

// The typed getters do not convert: the stored type must be exactly the one asked for. An opaque
// value is refused even when its type fits, and so is a handle without a value.
JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAny_getInt32(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_INT32 && !v->isOpaque()) return v->getInt32();
    throwTypeException(env);
    return 0;
}

// A 5 stored as ANY_INT32 raises the exception here rather than being widened, just as getInt32
// refuses an ANY_INT64 that would fit.
JNIEXPORT jlong JNICALL Java_com_drel_qibrane_zem_CAny_getInt64(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_INT64 && !v->isOpaque()) return v->getInt64();
    throwTypeException(env);
    return 0;
}

JNIEXPORT jfloat JNICALL Java_com_drel_qibrane_zem_CAny_getFloat(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_FLOAT && !v->isOpaque()) return v->getFloat();
    throwTypeException(env);
    return 0;
}

JNIEXPORT jdouble JNICALL Java_com_drel_qibrane_zem_CAny_getDouble(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_DOUBLE && !v->isOpaque()) return v->getDouble();
    throwTypeException(env);
    return 0;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CAny_getBoolean(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_BOOL && !v->isOpaque()) return v->getBool() ? JNI_TRUE : JNI_FALSE;
    throwTypeException(env);
    return JNI_FALSE;
}

// A handle without a value answers false, as does an undefined value, because only a present value
// of type ANY_NULL counts.
JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CAny_isNull(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    return v && v->getType() == ANY_NULL ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAny_getString(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    // The text is not freed here: it still belongs to the value, in contrast to the toString
    // results that go through takeText.
    if (v && v->getType() == ANY_STRING && !v->isOpaque()) return utf8ToJstring(env, v->getText());
    throwTypeException(env);
    return NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_getArray(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_OBJREF) {
        Translatable* t = v->getRefTarget();
        // A reference that points at nothing gives Java null without an exception; a reference to
        // another kind of object falls through to the throw. The type id is tested before the cast
        // because the cast itself checks nothing.
        if (t == NULL) return NULL;
        if (t->getObjectID() == OBJ_ANYARRAY_ID) return makeCAnyArray(env, (AnyArray*)t);
    }
    throwTypeException(env);
    return NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_getMap(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v && v->getType() == ANY_OBJREF) {
        Translatable* t = v->getRefTarget();
        // Here a reference without a target ends in the type exception, where getArray returns
        // null.
        if (t != NULL && t->getObjectID() == OBJ_ATTRIBUTES_ID) return makeCAnyMap(env, (Attributes*)t);
    }
    throwTypeException(env);
    return NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_getObject(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    // No type is refused here: anyToJavaForZem is left to choose the Java object, and only a
    // handle without a value gives null directly.
    return v ? anyToJavaForZem(env, v) : NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAny_clear(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v) v->clear();
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAny_toJSON(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v == NULL) return NULL;
    // toString needs a parser; this one has no scope and lasts until the native returns. The text
    // it gives is the caller's, so takeText frees it.
    TempParser t;
    return takeText(env, v->toString(&t.p));
}

// Returns a new handle around a cloned value. Java gets null, not an exception, when there is no
// value or the clone fails; the copy is tested as well as the status, so no handle is made around
// NULL.
JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAny_clone(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    Translatable* copy = NULL;
    if (v == NULL || v->clone(NULL, &copy) != 0 || copy == NULL) return NULL;
    return makeCAny(env, (Any*)copy);
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAny_getTypeName(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v == NULL) return utf8ToJstring(env, "null");
    TempParser t;
    // getTypeOf's text is passed on without being freed, so takeText must not be used here.
    return utf8ToJstring(env, v->getTypeOf(&t.p));
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAny_getClassName(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    AnySelf held(env, self);
    Any* v = held.value();
    if (v == NULL) return utf8ToJstring(env, "object");
    TempParser t;
    return utf8ToJstring(env, v->getClassOf(&t.p));
}

// ---- CAnyMap

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_create(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    storeNew<Attributes>(env, self, _CAnyMap_nativePtr, NATIVE_CANYMAP);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_close(JNIEnv* env, jobject, jlong address) {
    qibSetEnv(env);
    closeHandle(address, NATIVE_CANYMAP);
}

// No JNI call follows one that left an exception pending.
#define MAP_AND_NAME(ret)                                  \
    qibSetEnv(env);                                        \
    MapSelf held(env, self);                               \
    Attributes* map = held.value();                        \
    if (map == NULL || env->ExceptionCheck()) return ret;  \
    Utf8Arg name(env, jname);                              \
    if (name.text == NULL) return ret

// MAP_AND_NAME declares held, map and name, and returns early when the handle has no map, an
// exception is pending or the name gives no text. Because it declares variables, it can be used
// once per function body, ahead of the code that needs them. held is declared before name, so it
// is released last.
JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Z(JNIEnv* env,
                                                                                            jobject self,
                                                                                            jstring jname,
                                                                                            jboolean b) {
    MAP_AND_NAME();
    // The cast picks the bool overload; a jboolean is an unsigned char and could otherwise be
    // taken for a small integer. This setter has no hint parameter and passes 0.
    map->setAttribute(name.text, (bool)(b == JNI_TRUE), 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2II(
    JNIEnv* env, jobject self, jstring jname, jint n, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (int)n, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2JI(
    JNIEnv* env, jobject self, jstring jname, jlong n, jint hint) {
    MAP_AND_NAME();
    // jlong is long on some platforms and long long on others; the cast settles which overload is
    // taken.
    map->setAttribute(name.text, (long long)n, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2FI(
    JNIEnv* env, jobject self, jstring jname, jfloat f, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (float)f, hint);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2DI(
    JNIEnv* env, jobject self, jstring jname, jdouble d, jint hint) {
    MAP_AND_NAME();
    map->setAttribute(name.text, (double)d, hint);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Ljava_lang_String_2I(
    JNIEnv* env, jobject self, jstring jname, jstring value, jint hint) {
    MAP_AND_NAME();
    // A null string has no text to convert, so the entry is written with no value at all instead
    // of an empty string.
    if (value == NULL) {
        map->addOrSetAttribute(name.text, NULL, hint);
        return;
    }
    char* text = jstringToUtf8(env, value);
    if (text != NULL) map->setAttribute(name.text, (const char*)text, hint);
    free(text);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Lcom_drel_qibrane_Any_2I(
    JNIEnv* env, jobject self, jstring jname, jobject value, jint hint) {
    MAP_AND_NAME();
    // Strings keep their MtsType, other Attribute types lose it.
    Any* v = valueFromJava(env, value, unmakeObjectFromAny, "CAnyMap.setAttribute()");
    map->addAttribute(name.text, v, hint);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Ljava_lang_Object_2I(JNIEnv* env, jobject,
                                                                                        jstring, jobject,
                                                                                        jint) {
    qibSetEnv(env);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Lcom_drel_qibrane_zem_CAnyArray_2(
    JNIEnv* env, jobject self, jstring jname, jobject array) {
    MAP_AND_NAME();
    // The array goes in by reference, so later changes through its own handle show in the map. The
    // temporary ArrayArg ends with this statement, and from then on the new reference keeps the
    // array alive. A null argument is stored as a null value.
    Any* a = ArrayArg(env, array).newReference();
    map->addAttribute(name.text, a ? a : new Any(), 0);
}

JNIEXPORT void JNICALL
Java_com_drel_qibrane_zem_CAnyMap_setAttribute__Ljava_lang_String_2Lcom_drel_qibrane_zem_CAnyMap_2(
    JNIEnv* env, jobject self, jstring jname, jobject other) {
    MAP_AND_NAME();
    // As with arrays, the other map is shared and not copied: a key added to it later also shows
    // through this entry.
    Any* m = MapArg(env, other).newReference();
    map->addOrSetAttribute(name.text, m ? m : new Any(), 0);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_setAlertAttribute(JNIEnv* env, jobject, jstring,
                                                                           jobject) {
    qibSetEnv(env);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAnyMap_getAttribute(JNIEnv* env, jobject self,
                                                                         jstring jname) {
    MAP_AND_NAME(NULL);
    // Walks the entry list itself, because it needs the entry's ownsValue flag as well as its
    // value. Names are compared byte by byte, so case matters, and the first match wins. No entry
    // and an entry without a value both give null.
    Attributes::AttrList* e = map->getHead();
    while (e != NULL && strcmp(e->name, name.text) != 0) e = e->next;
    Any* v = e ? e->getValue() : NULL;
    if (v == NULL) return NULL;
    // The handle counts the value itself, so replacing or dropping the entry cannot free it under the
    // handle; a lent value is never released by the map, so the handle gets a copy of it.
    return makeCAny(env, e->ownsValue ? v : new Any(*v));
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAnyMap_getDisplayHint(JNIEnv* env, jobject self,
                                                                        jstring jname) {
    MAP_AND_NAME(0);
    return map->getDisplayHint(name.text);
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_zem_CAnyMap_getAttributeNames(JNIEnv* env,
                                                                                   jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    // The key list is handed to namesArray, which frees it. A handle without a map gives null,
    // which is different from an array with no names.
    return map ? namesArray(env, map->getKeys()) : NULL;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAnyMap_toJSON(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    if (map == NULL) return NULL;
    TempParser t;
    return takeText(env, map->toString(&t.p));
}

// Empties the map that the handle shares, so scripts and other handles that refer to it see it
// empty as well.
JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyMap_clear(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    if (map) map->clear();
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAnyMap_clone(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    Translatable* copy = NULL;
    if (map == NULL || map->clone(NULL, &copy) != 0 || copy == NULL) return NULL;
    return makeCAnyMap(env, (Attributes*)copy);
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAnyMap_size(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    return map ? map->size() : 0;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAnyMap_toHTTPQuery(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    return map ? takeText(env, map->toHTTPQuery()) : NULL;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CAnyMap_equals(JNIEnv* env, jobject self,
                                                                    jobject other) {
    qibSetEnv(env);
    MapSelf held(env, self);
    Attributes* map = held.value();
    // An object of another class is simply not equal.
    MapArg otherHeld(env, other);
    // Both handles stay held until the comparison is done, so neither map can be closed or changed
    // by another thread halfway. An empty handle on either side gives false, even when both are
    // empty.
    Attributes* o = otherHeld.value();
    if (map == NULL || o == NULL) return JNI_FALSE;
    return *map == *o ? JNI_TRUE : JNI_FALSE;
}

// ---- CAnyArray

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyArray_create(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    storeNew<AnyArray>(env, self, _CAnyArray_nativePtr, NATIVE_CANYARRAY);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyArray_close(JNIEnv* env, jobject, jlong address) {
    qibSetEnv(env);
    closeHandle(address, NATIVE_CANYARRAY);
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CAnyArray_add__Lcom_drel_qibrane_Any_2(JNIEnv* env,
                                                                                            jobject self,
                                                                                            jobject value) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    if (a == NULL) return JNI_FALSE;
    // attributeWithMtsType keeps the MtsType, while set uses unmakeObjectFromAny, which drops it
    // for types other than strings. The answer is true even when an illegal value led to an absent
    // element.
    a->append(valueFromJava(env, value, attributeWithMtsType, "CAnyArray.add()"));
    return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyArray_add__Lcom_drel_qibrane_zem_CAnyArray_2(
    JNIEnv* env, jobject self, jobject other) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    if (a == NULL) return;
    // The other array becomes one nested element; its elements are not added one by one. Adding
    // [2, 3] to [1] gives [1, [2, 3]] with size 2, and a later change to the added array shows
    // inside. Null adds a null element.
    Any* o = ArrayArg(env, other).newReference();
    a->append(o ? o : new Any());
}

// A null result stands for an empty handle or no element at i, and not for an element that holds a
// null value, which comes back as a CAny.
JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAnyArray_get(JNIEnv* env, jobject self, jint i) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    Any* e = a ? a->get(i) : NULL;
    // A copy: changing it leaves the array as it is.
    return e ? makeCAny(env, new Any(*e)) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAnyArray_set(JNIEnv* env, jobject self, jint i,
                                                                  jobject value) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    if (a == NULL) return NULL;
    // The value is converted before the index is checked, so the failing branch has to delete it.
    Any* v = valueFromJava(env, value, unmakeObjectFromAny, "CAnyArray.set()");
    // set replaces and does not grow the array: with size 3 the valid indexes are 0 to 2, and both
    // -1 and 3 are reported and return null with the array unchanged.
    if (i < 0 || i >= a->size()) {
        _qibrane_assert("i < _n", "qib-java-dir", __LINE__);
        delete v;
        return NULL;
    }
    // The copy must be taken before setArrayElement, since old belongs to the array and is not
    // valid after the slot is replaced.
    Any* old = a->get(i);
    // The old element goes to the caller; the array frees its own when the slot is replaced.
    Any* handedOut = old ? new Any(*old) : NULL;
    Any index((int)i);
    a->setArrayElement(NULL, &index, v);
    return handedOut ? makeCAny(env, handedOut) : NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_zem_CAnyArray_clear(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    if (a) a->clear();
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_zem_CAnyArray_size(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    return a ? a->size() : 0;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_zem_CAnyArray_toJSON(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    if (a == NULL) return NULL;
    TempParser t;
    return takeText(env, a->toString(&t.p));
}

// Uses the copy constructor, so the new handle gets an array of its own: appending to the clone
// does not change this array's size.
JNIEXPORT jobject JNICALL Java_com_drel_qibrane_zem_CAnyArray_clone(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    return a ? makeCAnyArray(env, new AnyArray(*a)) : NULL;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_zem_CAnyArray_equals(JNIEnv* env, jobject self,
                                                                      jobject other) {
    qibSetEnv(env);
    ArraySelf held(env, self);
    AnyArray* a = held.value();
    ArrayArg otherHeld(env, other);
    AnyArray* o = otherHeld.value();
    if (a == NULL || o == NULL) return JNI_FALSE;
    // The contents are compared by AnyArray's own operator, so two different handles can be equal.
    return *a == *o ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
