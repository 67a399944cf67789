// Values between Java and the script engine: maps and arrays by reference, MtsTypes kept, dates as
// script Dates, Java objects as wrappers the script can call.
#include "java/zemconvert.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <typeinfo>

#include "directory/attributes.h"
#include "java/javaobjects.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "java/scriptdate.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "zem/any.h"
#include "zem/error.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"
#include "zem/varset.h"

namespace {

// Classes and members the cache of the library start does not hold, found once. A class the class
// path lacks stays NULL and the conversions that need it fail.
struct ZemMembers {
    // Held as a global reference because the local one from FindClass ends with the native call
    // that made it. It also keeps the class loaded, which the IDs below need to stay valid.
    jclass objRef;  // global
    // Each names a Java long field. For the handles made here it holds a key for HandleUse to look
    // up, not an address, despite the field's name.
    jfieldID objRefPtr, mapImplPtr, varsetPtr;
    jmethodID objRefInit, varsetInit, alertInit;
    jmethodID classIsArray;
};

jmethodID findMethod(JNIEnv* env, jclass c, const char* name, const char* sig) {
    return findJavaMethod(env, c, name, sig, "the script conversions");
}

// A NULL class gives a NULL field, so fillMembers can go on after a missing class. The lookup uses
// signature "J", so this finds long fields only, and a miss is cleared because the next JNI lookup
// must not run with an exception pending.
jfieldID findField(JNIEnv* env, jclass c, const char* name) {
    if (c == NULL) return NULL;
    jfieldID f = env->GetFieldID(c, name, "J");
    if (f == NULL) {
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: no field %s for the script conversions", name);
    }
    return f;
}

// Every lookup is tried even after one misses, so a class or member that is absent disables only
// the conversions that use it. The struct is never freed, as Z hands out references to it for the
// life of the process.
ZemMembers* fillMembers(JNIEnv* env) {
    ZemMembers* m = new ZemMembers();
    jclass c = env->FindClass("com/drel/qibrane/zem/CObjRef");
    if (c == NULL) {
        env->ExceptionClear();
    } else {
        m->objRef = (jclass)env->NewGlobalRef(c);
        env->DeleteLocalRef(c);
    }
    m->objRefPtr = findField(env, m->objRef, "_nativePtr");
    m->objRefInit = findMethod(env, m->objRef, "<init>", "(J)V");
    m->mapImplPtr = findField(env, _ZemMapCImplClass, "_nativePtr");
    m->varsetPtr = findField(env, _CVariableSet, "_nativePtr");
    m->varsetInit = findMethod(env, _CVariableSet, "<init>", "(J)V");
    m->alertInit = findMethod(env, _monitorAlert, "<init>", "(J)V");
    m->classIsArray = findMethod(env, _ClassClass, "isArray", "()Z");
    return m;
}

// Filled at start-up, when the library's cache is complete; static initialisation is thread-safe.
const ZemMembers& Z(JNIEnv* env) {
    static ZemMembers* members = fillMembers(env);
    return *members;
}

void drop(JNIEnv* env, jobject o) {
    if (o != NULL) env->DeleteLocalRef(o);
}

// Compares exact classes, not instanceof: an object of a subclass of java.util.Date, for example,
// does not match _DateClass and falls through to the later branches.
bool same(JNIEnv* env, jclass c, jclass cached) { return cached != NULL && env->IsSameObject(c, cached); }

// A new local object, NULL (nothing pending) when it cannot be made.
jobject newObject(JNIEnv* env, jclass c, jmethodID init, ...) {
    // The VM reads the variable arguments by the constructor's signature with no checking, so
    // callers cast each one to the exact JNI type, such as jint or jlong.
    if (c == NULL || init == NULL) return NULL;
    va_list ap;
    va_start(ap, init);
    jobject o = env->NewObjectV(c, init, ap);
    va_end(ap);
    // The VM gives NULL whenever it could not make the object, a throwing constructor included.
    if (o == NULL) testAndLogException(env, "Java: a script value could not be made");
    return o;
}

// The same from an argument array: the VM reads it directly instead of walking a va_list.
jobject newObjectA(JNIEnv* env, jclass c, jmethodID init, const jvalue* args) {
    if (c == NULL || init == NULL) return NULL;
    jobject o = env->NewObjectA(c, init, args);
    if (o == NULL) testAndLogException(env, "Java: a script value could not be made");
    return o;
}

// The Java class name of c as a new heap text ("" when it cannot be read).
char* classNameOf(JNIEnv* env, jclass c) {
    jobject n = _Class_getName ? env->CallObjectMethod(c, _Class_getName) : NULL;
    // Cleared because the name only serves log lines and the choice of array kind, and
    // jstringToUtf8 must not run with an exception pending.
    if (env->ExceptionCheck()) env->ExceptionClear();
    char* text = jstringToUtf8(env, n);
    drop(env, n);
    // An allocated empty text rather than NULL lets callers use and free the result without a
    // test.
    return text ? text : strdup("");
}

// The object behind a CVariableSet's or CObjRef's key, as a new counted reference, or NULL.
ObjRef* handleRef(JNIEnv* env, jobject handle, jfieldID field, NativeKind kind) {
    // The new reference is taken while the use is still open, so the object stays alive after the
    // use ends even if the handle is closed meanwhile.
    HandleUse use(env, handle, NULL, field, kind);
    Translatable* t = use.target();
    return t ? new ObjRef(t) : NULL;
}

// A new local java.util.Date of the milliseconds.
jobject newDate(JNIEnv* env, long long ms) { return newObject(env, _DateClass, _Date_init, (jlong)ms); }

// Elements of an array of a primitive type, by value.
Any* primitiveArrayToAny(JNIEnv* env, jarray a, char kind) {
    // The kind is the JVM's type letter, so 'I' is an int array. Anything not listed is read as
    // double, which is right only because the caller passes letters of primitive array classes,
    // leaving 'D' for the default.
    jsize n = env->GetArrayLength(a);
    AnyArray* out = new AnyArray();
    // Elements are copied one at a time, so there is no pinned or copied array to release on the
    // way out.
    for (jsize i = 0; i < n; i++) {
        Any* v = NULL;
        switch (kind) {
            case 'Z': {
                jboolean b = 0;
                env->GetBooleanArrayRegion((jbooleanArray)a, i, 1, &b);
                v = new Any((bool)(b == 1));
                break;
            }
            case 'B': {
                jbyte b = 0;
                env->GetByteArrayRegion((jbyteArray)a, i, 1, &b);
                // Java bytes are signed, so 0xFF arrives in the script as -1, not 255.
                v = new Any((int)b);
                break;
            }
            case 'S': {
                jshort s = 0;
                env->GetShortArrayRegion((jshortArray)a, i, 1, &s);
                v = new Any((int)s);
                break;
            }
            case 'C': {
                jchar c = 0;
                env->GetCharArrayRegion((jcharArray)a, i, 1, &c);
                // A char crosses as its UTF-16 code number, not as text: 'A' becomes 65.
                v = new Any((int)c);
                break;
            }
            case 'I': {
                jint x = 0;
                env->GetIntArrayRegion((jintArray)a, i, 1, &x);
                v = new Any((int)x);
                break;
            }
            case 'J': {
                jlong x = 0;
                env->GetLongArrayRegion((jlongArray)a, i, 1, &x);
                v = new Any((long long)x);
                break;
            }
            case 'F': {
                jfloat x = 0;
                env->GetFloatArrayRegion((jfloatArray)a, i, 1, &x);
                v = new Any((float)x);
                break;
            }
            default: {
                jdouble x = 0;
                env->GetDoubleArrayRegion((jdoubleArray)a, i, 1, &x);
                v = new Any((double)x);
                break;
            }
        }
        out->append(v);
    }
    return Any::newReference(out);
}

bool isArrayClass(JNIEnv* env, jclass c, jmethodID isArray) {
    if (isArray == NULL) return false;
    bool array = env->CallBooleanMethod(c, isArray);
    // An exception from the call counts as "not an array" and stays pending, and javaToAnyForZem
    // tests for it before trying its last branch.
    return !env->ExceptionCheck() && array;
}

Any* arrayToAny(JNIEnv* env, jobject obj, jclass c) {
    if (_debug_java != 0) log(0, "Java: javaToAnyforZem: encountered an array");
    jsize n = env->GetArrayLength((jarray)obj);
    log(_debug_java, DEBUG, 0, 0, "Java: javaToAnyForZem: length is %d", (int)n);
    char* name = classNameOf(env, c);
    // Class.getName gives "[I" for int[], two characters, but "[[I" for int[][] and
    // "[Ljava.lang.String;" for String[]. Length two therefore picks out exactly the arrays of
    // primitives, and the second character is their kind.
    char kind = strlen(name) == 2 ? name[1] : 0;
    free(name);
    if (kind != 0) return primitiveArrayToAny(env, (jarray)obj, kind);
    // Each nesting level in a frame of its own; too deep (an array holding itself) gives no value.
    ConvertLevel level(env);
    // The NULL travels up: each enclosing array drops what it has built and returns NULL too, so
    // the whole outer conversion fails rather than being cut short.
    if (!level.ok()) return NULL;
    AnyArray* out = new AnyArray();
    for (jsize i = 0; i < n; i++) {
        jobject e = env->GetObjectArrayElement((jobjectArray)obj, i);
        // A null element comes back as a null value, not as NULL, so arrays with null slots
        // convert. Dropping each element at once keeps a long array from filling the local
        // reference table.
        Any* v = javaToAnyForZem(env, e);
        drop(env, e);
        if (v == NULL || env->ExceptionCheck()) {
            // An element that cannot cross spoils the array; its exception stays for the caller.
            delete v;
            delete out;
            return NULL;
        }
        out->append(v);
    }
    return Any::newReference(out);
}

// The Java form of a value lent to Java by a script; a null value is Java null.
jobject boxScalar(JNIEnv* env, const Any* value) {
    const ValueConstructors& z = valueConstructors(env);
    // The stored width picks the Java class: 5 held as 64 bits becomes a Long, not an Integer. A
    // NULL result may mean a type without a case or a constructor that failed.
    switch (value->getType()) {
        case ANY_BOOL:
            return newObject(env, _BooleanClass, z.boolInit, (jboolean)(value->getBool() ? 1 : 0));
        case ANY_INT32:
            return newObject(env, _IntClass, z.intInit, (jint)value->getInt32());
        case ANY_INT64:
            return newObject(env, _LongClass, z.longInit, (jlong)value->getInt64());
        case ANY_FLOAT:
            return newObject(env, _FloatClass, z.floatInit, (jfloat)value->getFloat());
        case ANY_DOUBLE:
            return newObject(env, _DoubleClass, z.doubleInit, (jdouble)value->getDouble());
        default:
            return NULL;
    }
}

}  // namespace

// Forces the lookups at a moment the caller chooses. FindClass searches through the class loader
// of the running native method, so a first call from a bare native thread might not see the
// application's classes, and the misses would then be kept.
void findZemConversionMembers(JNIEnv* env) { Z(env); }

// The caller owns the returned value. Java null becomes a script null, so NULL means the object
// could not cross, possibly with an exception still pending. Known classes are tried first and the
// wrapper for general Java objects last.
Any* javaToAnyForZem(JNIEnv* env, jobject obj) {
    log(_debug_java, DEBUG, 0, 0, "Java: javaToAnyForZem: called, object = %p", (void*)obj);
    if (obj == NULL) return new Any();
    jclass c = env->GetObjectClass(obj);
    // Reading the class name costs a call into Java, so it is done only when the debug level will
    // show it.
    if (_debug_java <= DEBUG) {
        char* name = classNameOf(env, c);
        log(_debug_java, DEBUG, 0, 0, "Java: javaToAnyForZem: classname = %s", name);
        free(name);
    }
    const ZemMembers& z = Z(env);
    Any* out = NULL;
    if (same(env, c, _BooleanClass) || same(env, c, _IntClass) || same(env, c, _LongClass) ||
        same(env, c, _DoubleClass) || same(env, c, _FloatClass)) {
        if (toCObject(env, obj, &out) != 0) {
            delete out;
            out = NULL;
        }
    } else if (same(env, c, _StringClass)) {
        char* text = jstringToUtf8(env, obj);
        if (text != NULL) out = new Any(text, ANY_PLAIN_STRING);
        free(text);
    } else if (same(env, c, _CAny)) {
        // The script gets what createForVariableAssign makes of the value, not the handle's own
        // Any. Leaving comes first, so the value is handed out before anything outside the handle
        // can refer to it.
        HandleUse use(env, obj, NULL, _CAny_nativePtr, NATIVE_CANY);
        Translatable* t = use.target();
        use.leaving(t);
        if (t != NULL) out = Any::createForVariableAssign((Any*)t);
    } else if (same(env, c, _CAnyMap)) {
        // A closed map or array handle gives NULL here and the conversion fails, whereas the two
        // binding handles below turn a closed handle into a script null.
        out = HandleUse(env, obj, NULL, _CAnyMap_nativePtr, NATIVE_CANYMAP).newReference();
    } else if (same(env, c, _CAnyArray)) {
        out = HandleUse(env, obj, NULL, _CAnyArray_nativePtr, NATIVE_CANYARRAY).newReference();
    } else if (same(env, c, _ZemMapCImplClass)) {
        // The binding's own handles come back as the object they hold, so a value Java was given keeps
        // its way back into scripts.
        out = HandleUse(env, obj, NULL, z.mapImplPtr, NATIVE_ZEMMAP).newReference();
        if (out == NULL) out = new Any();
    } else if (same(env, c, z.objRef)) {
        HandleUse use(env, obj, NULL, z.objRefPtr, NATIVE_COBJREF);
        Translatable* t = use.target();
        use.leaving(t);
        out = t ? Any::newReference(t) : new Any();
    } else if (same(env, c, _AttributeClass)) {
        if (javaAttributeToAny(env, obj, &out) != 0) out = NULL;
    } else if (same(env, c, _JavaAttributesClass)) {
        Attributes* a = unmakeAttributes(env, obj);
        if (a != NULL) out = Any::newReference(a);
    } else if (same(env, c, _DateClass)) {
        // If getTime throws, no Date is made: the result stays NULL and the exception is left for
        // the caller.
        long long ms = env->CallLongMethod(obj, _Date_getTime);
        if (!env->ExceptionCheck()) {
            Date* d = new Date();
            d->setTime(ms);
            out = Any::newReference(d);
        }
    } else if (isArrayClass(env, c, z.classIsArray)) {
        out = arrayToAny(env, obj, c);
    } else if (!env->ExceptionCheck()) {
        // Reached only when no exception is pending, so a failed array test is not followed by
        // more JNI calls.
        char* name = classNameOf(env, c);
        log(_debug_java, DEBUG, 0, 0, "Java: javaToAnyForZem: non-primative encountered in conversion, %s",
            name);
        // A class opts in to being wrapped by having a static int objectID, its own or inherited.
        // Its value becomes the type id of the wrapper.
        jfieldID id = env->GetStaticFieldID(c, "objectID", "I");
        if (id == NULL) {
            // The failed look-up stays pending: the caller decides what the script or Java sees.
            log(0, "javaToAnyForZem: no objectID field. cannot register, %s", name);
        } else {
            jint typeId = env->GetStaticIntField(c, id);
            log(_debug_java, DEBUG, 0, 0, "Java: javaToAnyForZem: object id is: %d\n", (int)typeId);
            out = Any::newReference(new JavaObjectReference(env, obj, typeId));
        }
        free(name);
    }
    // DeleteLocalRef is one of the JNI calls allowed with an exception pending, as one may be on
    // the failing paths above.
    drop(env, c);
    return out;
}

// Returns a local reference the caller may delete. A NULL pointer and a value that cannot cross
// both give NULL, so the result alone does not tell them apart.
jobject anyToJavaForZem(JNIEnv* env, const Any* value) {
    if (value == NULL) return NULL;
    int type = value->getTypeId();
    if (type == ANY_OBJREF) {
        Translatable* t = value->getRefTarget();
        // An empty reference gets id 0 and goes on to the casts below. dynamic_cast of NULL is
        // NULL, so it ends as inconvertible without being dereferenced.
        int id = t ? t->getObjectID() : 0;
        if (id == OBJ_ATTRIBUTES_ID) return makeCAnyMap(env, (Attributes*)t);
        if (id == OBJ_ANYARRAY_ID) return makeCAnyArray(env, (AnyArray*)t);
        if (id == OBJ_DATE_ID) {
            Date* d = (Date*)t;
            // Widened before multiplying, since milliseconds since 1970 do not fit in 32 bits:
            // 1700000000 s and 250 ms give 1700000000250.
            return newDate(env, (long long)d->getSeconds() * 1000 + d->getMilliseconds());
        }
        if (id >= JAVA_OBJECT_FIRST_ID) {
            // Callers delete what they are given, so the wrapper's global reference is never handed out.
            if (JavaObjectReference* r = dynamic_cast<JavaObjectReference*>(t))
                return env->NewLocalRef(r->getObject());
            if (JavaPrototype* p = dynamic_cast<JavaPrototype*>(t))
                return env->NewLocalRef(p->getJavaClass());
        }
        // The way back for the objects zemToCObject wraps: Java receives its original object
        // again, through a fresh local reference.
        if (JavaTranslatable* j = dynamic_cast<JavaTranslatable*>(t)) return env->NewLocalRef(j->getObject());
        log(_debug_java, ERROR, 0, 0,
            "Java: anyToJavaForZem: inconvertable object reference was encountered");
        return NULL;
    }
    if (type > ANY_CHAR) {
        log(_debug_java, ERROR, 0, 0, "Java: anyToJavaForZem: unexpected type encountered, %d", type);
        return NULL;
    }
    int mts = value->getMtsType();
    jobject out = NULL;
    // A value without an MtsType, or a string whose MtsType just says string, becomes an ordinary
    // Java object. Anything else goes through anyToJavaAttribute, because a plain Integer or
    // String has nowhere to carry the MtsType.
    if (mts == MTS_NONE || (type == ANY_STRING && mts == MTS_STRING)) {
        if (toJavaObject(env, &out, (Any*)value) != 0) {
            drop(env, out);
            out = NULL;
        }
        return out;
    }
    if (anyToJavaAttribute(env, value, &out) != 0) return NULL;
    return out;
}

// On success the caller owns *out. On every failure *out is NULL, and exceptions from the getters
// have been passed to testAndLogException.
int javaAttributeToAny(JNIEnv* env, jobject attribute, Any** out) {
    *out = NULL;
    if (attribute == NULL) return ZEM_CONVERT_FAILED;
    jint type = env->CallIntMethod(attribute, _Attribute_getType);
    // Checked after each getter because the next call into Java is not allowed while an exception
    // is pending.
    if (testAndLogException(env, "Java: javaAttributeToAny")) return ZEM_CONVERT_FAILED;
    jint mts = env->CallIntMethod(attribute, _Attribute_getMtsType);
    if (testAndLogException(env, "Java: javaAttributeToAny")) return ZEM_CONVERT_FAILED;
    // Relies on the order of the type numbers, with the plain types running from ANY_NULL to
    // ANY_STRING. The value comes from Java and picks the switch case, whose default reads a
    // string.
    if (type < ANY_NULL || type > ANY_STRING) {
        log(0, "Logic error: javaAttributesToAny was passed a non-primative type");
        return ZEM_CONVERT_FAILED;
    }
    // Accepts 0 to 65534; 0xFFFF itself is refused.
    if (mts < 0 || mts >= 0xFFFF) {
        log(0, "Logic error: javaAttributeToAny was passed MtsType %d", (int)mts);
        return ZEM_CONVERT_FAILED;
    }
    Any* v = NULL;
    switch (type) {
        case ANY_NULL:
            v = new Any();
            break;
        case ANY_BOOL:
            v = new Any((bool)(env->CallBooleanMethod(attribute, _Attribute_getBoolean) == 1));
            break;
        case ANY_INT32:
            v = new Any((int)env->CallIntMethod(attribute, _Attribute_getInt32));
            break;
        case ANY_INT64:
            v = new Any((long long)env->CallLongMethod(attribute, _Attribute_getInt64));
            break;
        case ANY_FLOAT:
            v = new Any((float)env->CallFloatMethod(attribute, _Attribute_getFloat));
            break;
        case ANY_DOUBLE:
            v = new Any((double)env->CallDoubleMethod(attribute, _Attribute_getDouble));
            break;
        default: {
            jobject s = env->CallObjectMethod(attribute, _Attribute_getString);
            // The check comes first because a throwing getString leaves an exception that
            // jstringToUtf8 must not run under.
            char* text = env->ExceptionCheck() ? NULL : jstringToUtf8(env, s);
            drop(env, s);
            v = new Any((const char*)text);
            free(text);
            break;
        }
    }
    // One check serves all the cases above. A getter that threw returned a meaningless number that
    // is already wrapped in v, so v is dropped.
    if (testAndLogException(env, "Java: javaAttributeToAny")) {
        delete v;
        return ZEM_CONVERT_FAILED;
    }
    v->setMtsType(mts);
    *out = v;
    return 0;
}

// Only the four number types and strings have a case, so a boolean or null that carries an MtsType
// fails here and anyToJavaForZem returns NULL for it.
int anyToJavaAttribute(JNIEnv* env, const Any* value, jobject* out) {
    *out = NULL;
    const ValueConstructors& z = valueConstructors(env);
    jobject a = NULL;
    switch (value->getType()) {
        case ANY_INT32:
            a = newObject(env, _AttributeClass, z.attrInt, (jint)value->getInt32());
            break;
        case ANY_INT64:
            // A 64-bit value marked as a date is taken as milliseconds and becomes a
            // java.util.Date. The class itself tells Java it is a date, so no Attribute is made.
            if (value->getMtsType() == MTS_DATE) {
                *out = newDate(env, value->getInt64());
                return *out ? 0 : ZEM_CONVERT_FAILED;
            }
            a = newObject(env, _AttributeClass, z.attrLong, (jlong)value->getInt64());
            break;
        // Java expects the MtsType on an Attribute of the value's own type.
        case ANY_FLOAT:
            a = newObject(env, _AttributeClass, z.attrFloat, (jfloat)value->getFloat());
            break;
        case ANY_DOUBLE:
            a = newObject(env, _AttributeClass, z.attrDouble, (jdouble)value->getDouble());
            break;
        case ANY_STRING: {
            jstring s = utf8ToJstring(env, value->getText());
            // Tests the exception rather than the result, so a NULL string without an exception is
            // passed on as a null text.
            if (env->ExceptionCheck()) {
                testAndLogException(env, "Java: anyToJavaAttribute");
                return ZEM_CONVERT_FAILED;
            }
            a = newObject(env, _AttributeClass, z.attrString, s);
            drop(env, s);
            break;
        }
        default:
            log(0, "Logic error: anyToJavaAttributes was passed a non-primative type");
            return ZEM_CONVERT_FAILED;
    }
    if (a == NULL) return ZEM_CONVERT_FAILED;
    // The constructors take only the value, so the MtsType is set in a second step. If that
    // throws, the half-made Attribute is dropped rather than returned without its type.
    env->CallVoidMethod(a, _Attribute_setMtsType, (jint)value->getMtsType());
    if (testAndLogException(env, "Java: anyToJavaAttribute")) {
        drop(env, a);
        return ZEM_CONVERT_FAILED;
    }
    *out = a;
    return 0;
}

// Unlike anyToJavaForZem this ignores the MtsType and reports failure by its return value. Code 0
// with *out NULL is possible and means Java null.
int zemToJavaObject(JNIEnv* env, jobject* out, const Any* value) {
    *out = NULL;
    if (value == NULL) return -1;
    switch (value->getTypeId()) {
        case ANY_BOOL:
        case ANY_INT32:
        case ANY_INT64:
        case ANY_FLOAT:
        case ANY_DOUBLE:
            *out = boxScalar(env, value);
            return *out ? 0 : ZEM_CONVERT_FAILED;
        case ANY_STRING: {
            const char* text = value->getText();
            // A string value without text is a success that yields Java null, not an empty string.
            if (text == NULL) return 0;
            *out = utf8ToJstring(env, text);
            if (env->ExceptionCheck()) {
                testAndLogException(env, "Java: zemToJavaObject");
                *out = NULL;
                return ZEM_CONVERT_FAILED;
            }
            return 0;
        }
        case ANY_OBJREF: {
            Translatable* t = value->getRefTarget();
            // The object itself decides: if it asks to cross by reference, Java gets a CObjRef
            // handle on this same object. The others go to the general conversion.
            if (t != NULL && t->copyToJavaAsRef()) {
                const ZemMembers& z = Z(env);
                *out = newKeyedHandle(env, z.objRef, z.objRefInit, t, NATIVE_COBJREF);
                return *out ? 0 : ZEM_CONVERT_FAILED;
            }
            int rc = _complexToJavaObject(env, out, (Any*)value);
            if (rc != 0) {
                log(0, "Logic error: C Object cannot be converted to Java.");
                // A failed conversion may have left a partial object, so it is dropped and callers
                // never see one next to an error code.
                drop(env, *out);
                *out = NULL;
            }
            return rc;
        }
        default:
            log(0, "Logic error: Illegal object type presented to zemToJava()");
            return -1;
    }
}

// Java null gives code 0 with *out left NULL, where javaToAnyForZem would make a null value, so
// callers must test both. Dates and arrays are not taken apart here but wrapped whole as
// JavaTranslatable.
int zemToCObject(JNIEnv* env, jobject obj, Any** out) {
    *out = NULL;
    if (obj == NULL) return 0;
    const ZemMembers& z = Z(env);
    jclass c = env->GetObjectClass(obj);
    int rc = 0;
    if (same(env, c, _BooleanClass) || same(env, c, _IntClass) || same(env, c, _LongClass) ||
        same(env, c, _DoubleClass) || same(env, c, _FloatClass)) {
        rc = toCObject(env, obj, out);
    } else if (same(env, c, z.objRef)) {
        HandleUse use(env, obj, NULL, z.objRefPtr, NATIVE_COBJREF);
        // Works on the reference, not its target, so only a closed handle is an error: an open one
        // with an empty target still gives a value.
        ObjRef* ref = use.ref();
        if (ref != NULL) use.leaving(ref->getTarget());
        if (ref == NULL)
            rc = -1;
        else
            *out = new Any(*ref);
    } else if (same(env, c, _ZemMapCImplClass)) {
        HandleUse use(env, obj, NULL, z.mapImplPtr, NATIVE_ZEMMAP);
        ObjRef* ref = use.ref();
        if (ref != NULL) use.leaving(ref->getTarget());
        if (ref == NULL)
            rc = ZEM_CONVERT_FAILED;
        else
            *out = new Any(*ref);
    } else if (same(env, c, _StringClass)) {
        char* text = jstringToUtf8(env, obj);
        if (text == NULL)
            rc = ZEM_CONVERT_FAILED;
        else
            *out = new Any(text, ANY_PLAIN_STRING);
        free(text);
    } else {
        *out = Any::newReference(new JavaTranslatable(env, obj));
    }
    drop(env, c);
    return rc;
}

jobject makeLocation(JNIEnv* env, const Location* location) {
    if (location == NULL) return NULL;
    jstring file = utf8ToJstring(env, location->getFileName());
    // The second text is converted only if the first left no exception, so the single check below
    // covers both.
    jstring fn = env->ExceptionCheck() ? NULL : utf8ToJstring(env, location->getFunctionName());
    jobject out = NULL;
    if (!testAndLogException(env, "Java: makeLocation"))
        out = newObject(env, _Location, _Location_init, file, fn, (jint)location->getLine(),
                        (jint)location->getColumn());
    drop(env, file);
    drop(env, fn);
    return out;
}

jobject makeError(JNIEnv* env, const Error* error) {
    // Without the Location class there is no element type for the traceback array, so no Java
    // error can be made.
    if (error == NULL || _Location == NULL) return NULL;
    // The traceback is a list ended by a NULL entry. No list at all counts as zero frames and
    // gives Java an empty array rather than null.
    Location** tb = error->getTraceback();
    jsize n = 0;
    while (tb && tb[n]) n++;
    jobjectArray frames = env->NewObjectArray(n, _Location, NULL);
    if (frames == NULL) {
        testAndLogException(env, "Java: makeError");
        return NULL;
    }
    for (jsize i = 0; i < n; i++) {
        // A frame that cannot be made leaves a null slot and the rest still follow. Dropping each
        // one keeps a deep traceback from piling up local references.
        jobject l = makeLocation(env, tb[i]);
        env->SetObjectArrayElement(frames, i, l);
        drop(env, l);
    }
    jstring message = utf8ToJstring(env, error->getMessage());
    jobject out = NULL;
    if (!testAndLogException(env, "Java: makeError"))
        out = newObject(env, _Error, _Error_init, (jint)error->getType(), (jint)error->getCode(), message,
                        frames);
    drop(env, message);
    drop(env, frames);
    return out;
}

namespace {

// One empty Java string for every run that wrote nothing, as a global reference; NULL when it cannot
// be made.
jstring sharedEmpty(JNIEnv* env) {
    // Made on the first call and shared by all threads. A failure is remembered too: it is not
    // retried, and callers go on with their own fallback.
    static const jstring empty = [env]() -> jstring {
        jstring s = env->NewStringUTF("");
        jstring global = s != NULL ? (jstring)env->NewGlobalRef(s) : NULL;
        drop(env, s);
        // Either step may fail for lack of memory. The exception is cleared because callers treat
        // NULL as "make your own".
        if (global == NULL) env->ExceptionClear();
        return global;
    }();
    return empty;
}

// The text an output file collected, taken out of it: a new local string, or the shared empty string
// itself (not to be deleted) when nothing was written. NULL for no file.
jstring takeOutput(JNIEnv* env, MemoryFile* f) {
    if (f == NULL) return NULL;
    char* text = f->textBuffer ? f->textBuffer->take() : NULL;
    // No buffer, nothing taken and an empty text all share one string, so runs without output
    // create no new Java string. If the shared one is missing, the next line converts "" instead.
    jstring empty = text == NULL || text[0] == 0 ? sharedEmpty(env) : NULL;
    jstring s = empty != NULL ? empty : utf8ToJstring(env, text ? text : "");
    free(text);
    if (s == NULL && env->ExceptionCheck()) {
        testAndLogException(env, "Java: makeResult");
        return NULL;
    }
    return s;
}

}  // namespace

const Error* runFailure(const Error* error, const Error* stop, bool completed, Error** made) {
    *made = NULL;
    // The parser's own error wins even for a completed run, and a completed run without one counts
    // as a success even if a stop was recorded. Only an unfinished run goes on to the stop, and
    // then to an error made here.
    if (error != NULL || completed) return error;
    if (stop != NULL) return stop;
    // A list holding just the closing NULL, so makeError counts zero frames: with n = 0 the
    // traceback is empty.
    Location** none = (Location**)calloc(1, sizeof(Location*));
    *made = new Error(Error::EvalError, 16, "The script did not run to its end", none);
    return *made;
}

jobject makeResult(JNIEnv* env, jobject javaParser, Parser* parser, Any* value, bool collectOutput) {
    return makeRunResult(env, javaParser, parser, value, collectOutput, true);
}

jobject makeRunResult(JNIEnv* env, jobject, Parser* parser, Any* value, bool collectOutput, bool completed) {
    Error* made;
    const Error* error =
        runFailure(parser ? parser->getError() : NULL, parser ? parser->getStop() : NULL, completed, &made);
    jobject jerror = makeError(env, error);
    // The error may be this same object, so makeError has to run first. From here on it is only
    // compared with NULL, not read.
    delete made;
    jobject jval = makeCAny(env, value);
    jstring out = NULL, trace = NULL;
    // A failed run gives up its output and trace even when the caller did not ask for them.
    // Otherwise both stay in their files and Java gets null.
    if (collectOutput || error != NULL) {
        // The run's own files only: the Java parser's fields may name another parser's files, which
        // another thread's open, setLogLevel or close on the same Java object may free meanwhile.
        MemoryFile* traceFile = parser ? dynamic_cast<MemoryFile*>(parser->traceFile) : NULL;
        MemoryFile* outFile = parser ? dynamic_cast<MemoryFile*>(parser->outputFile) : NULL;
        trace = takeOutput(env, traceFile);
        out = takeOutput(env, outFile);
    }
    // The parts are left to the native's frame, which ends as the result is returned.
    jvalue args[5];
    // The five entries must match the Result constructor in order and type, because the VM reads
    // them by its signature: success, value, error, output, trace.
    args[0].z = (jboolean)(error == NULL ? 1 : 0);
    args[1].l = jval;
    args[2].l = jerror;
    args[3].l = out;
    args[4].l = trace;
    return newObjectA(env, _Result, _Result_init, args);
}

void freeHandleRef(void* ref) {
    ObjRef* r = (ObjRef*)ref;
    // What a handle held goes under the lock, and a close never waits for it (see HeapRef).
    releaseUnderHeap(NULL, r->detach());
    // ObjRef's destructor is virtual, so deleting a HeapRef through this pointer also lets go of
    // its heap.
    delete r;
}

namespace {
// A handle's reference to a value of a heap: let go of holding the heap. A map or array Java made
// itself belongs to no heap until a scope first takes it in, and then to that scope's heap.
struct HeapRef : ObjRef {
    // Takes a hold of its own on the heap, so the heap outlives the handle even if its other users
    // finish first.
    HeapRef(Translatable* target, ZemHeap* h) : ObjRef(target), heap(h) {
        if (h) retainHeap(h);
    }
    ~HeapRef() override {
        ZemHeap* h = heap.load(std::memory_order_acquire);
        // A close never waits for the heap: the thread holding it may be waiting for this one.
        releaseUnderHeap(h, detach());
        // Comes after the target's release, which still uses the heap.
        releaseHeap(h);
    }
    // Changes at most once, from NULL to a heap, in HandleUse::newReference. It is atomic because
    // two threads may use the same handle. While it is set it stands for one hold, given back by
    // the destructor.
    std::atomic<ZemHeap*> heap;
};
}  // namespace

// A HeapRef with no heap rather than a plain ObjRef, because only a HeapRef has a place to record
// the heap it later joins.
ObjRef* newUnownedRef(Translatable* made) { return new HeapRef(made, NULL); }

jobject newKeyedHandle(JNIEnv* env, jclass c, jmethodID init, Translatable* target, NativeKind kind) {
    if (target == NULL) return NULL;
    ZemHeap* heap = heldHeap();
    // Made under a held heap, the handle remembers it for its later uses. Otherwise it is a plain
    // reference, which newReference will not attach to a heap later.
    ObjRef* ref = heap != NULL ? new HeapRef(target, heap) : new ObjRef(target);
    if (c == NULL || init == NULL) {
        delete ref;
        return NULL;
    }
    // Java stores this key, not the pointer. freeHandleRef is registered with it as the function
    // that lets go of the reference.
    long long key = openKeyed(ref, kind, freeHandleRef);
    jvalue arg;
    arg.j = (jlong)key;
    jobject o = newObjectA(env, c, init, &arg);
    // Never seen by Java: closed here, it is freed at once.
    if (o == NULL) closeKeyed(key, kind);
    return o;
}

long long HandleUse::keyOf(JNIEnv* env, jobject handle, jclass cls, jfieldID field) {
    // Key 0 stands for "no handle". A NULL cls skips the class test, so callers that pass it must
    // have checked the class themselves: GetLongField on an object of another class is undefined.
    if (handle == NULL || field == NULL || (cls != NULL && !env->IsInstanceOf(handle, cls))) return 0;
    return (long long)env->GetLongField(handle, field);
}

Translatable* HandleUse::target() const {
    ObjRef* r = ref();
    return r ? r->getTarget() : NULL;
}

void HandleUse::holdHeap() {
    ObjRef* ref = (ObjRef*)get();
    // A closed handle holds nothing; its value is not touched.
    if (ref == NULL) return;
    // A scope's handle remembers the scope's own heap, wherever the handle was made.
    Translatable* t = ref->getTarget();
    HeapRef* h = dynamic_cast<HeapRef*>(ref);
    // An exact type test: only a plain VarSet is held through itself, while a class derived from
    // it takes the heap recorded in its handle, if any.
    if (t != NULL && typeid(*t) == typeid(VarSet)) {
        _hold.hold(t);
    } else {
        _hold.holdHeap(h != NULL ? h->heap.load(std::memory_order_acquire) : NULL);
    }
}

Any* HandleUse::newReference() const {
    Translatable* t = target();
    if (t == NULL) return NULL;
    // Looks for a handle that could still join a heap, so only when this use holds none. A plain
    // ObjRef makes the cast NULL and goes straight to leaving.
    HeapRef* h = _hold.heap() == NULL ? dynamic_cast<HeapRef*>(ref()) : NULL;
    ZemHeap* none = NULL;
    // Java's own map joins the heap taking it in: its handle's uses remember that heap from now on.
    if (h != NULL && _outer != NULL && h->heap.compare_exchange_strong(none, _outer, std::memory_order_acq_rel)) {
        // Balances the release in ~HeapRef. Only the thread whose exchange succeeded gets here, so
        // two threads racing on one handle take one hold between them, and the loser goes through
        // leaving.
        retainHeap(_outer);
    } else {
        leaving(t);
    }
    return Any::newReference(t);
}

void HandleUse::leaving(Translatable* t) const {
    // With the outer heap already locked there is nothing to hand out.
    if (t == NULL || _outerLocked) return;
    // The handOut overload is chosen at compile time from the pointer's type, so an Any must be
    // cast back first or it would be treated as a general object.
    Any* value = dynamic_cast<Any*>(t);
    if (value != NULL) {
        handOut(value);
    } else {
        handOut(t);
    }
}

// The kind given here must be the one used to read the handle back, as javaToAnyForZem does with
// NATIVE_CANY. A NULL value gives Java null, not an empty handle.
jobject makeCAny(JNIEnv* env, Any* value) {
    return newKeyedHandle(env, _CAny, _CAny_init, value, NATIVE_CANY);
}

jobject makeCAnyMap(JNIEnv* env, Attributes* map) {
    return newKeyedHandle(env, _CAnyMap, _CAnyMap_init, map, NATIVE_CANYMAP);
}

jobject makeCAnyArray(JNIEnv* env, AnyArray* array) {
    return newKeyedHandle(env, _CAnyArray, _CAnyArray_init, array, NATIVE_CANYARRAY);
}

ObjRef* javaToVarset(JNIEnv* env, jobject varset) {
    if (varset == NULL) return NULL;
    if (_CVariableSet != NULL && env->IsInstanceOf(varset, _CVariableSet))
        return handleRef(env, varset, Z(env).varsetPtr, NATIVE_CVARSET);
    // Anything else must answer the variable set's calls.
    if (_AbstractVariableSet == NULL || !env->IsInstanceOf(varset, _AbstractVariableSet)) return NULL;
    // The argument is a local reference that ends with the current native call, while the wrapper
    // lives on, so it is given a global one.
    jobject global = env->NewGlobalRef(varset);
    if (global == NULL) return NULL;
    return new ObjRef(new JavaAbstractVariableSetWrapper(global));
}

jobject varsetToJava(JNIEnv* env, const ObjRef* varset) {
    if (varset == NULL || varset->getTarget() == NULL) return NULL;
    // Java gets a handle on the same variable set, not a copy, and javaToVarset turns that handle
    // back into this target.
    return newKeyedHandle(env, _CVariableSet, Z(env).varsetInit, varset->getTarget(), NATIVE_CVARSET);
}

jlong findVariableSet(JNIEnv* env, jobject varset) {
    const ZemMembers& z = Z(env);
    // The field test also covers a missing class, since findField gives NULL for it. The result is
    // the handle's key, and 0 means no native variable set.
    if (varset == NULL || z.varsetPtr == NULL || !env->IsInstanceOf(varset, _CVariableSet)) return 0;
    return env->GetLongField(varset, z.varsetPtr);
}

AbstractVarSet* getCVariableSet(JNIEnv* env, jobject varset) {
    if (varset == NULL || _CVariableSet == NULL || !env->IsInstanceOf(varset, _CVariableSet)) return NULL;
    return (AbstractVarSet*)HandleUse(env, varset, NULL, Z(env).varsetPtr, NATIVE_CVARSET).target();
}

bool holdCVariableSet(JNIEnv* env, jobject varset, ObjRef* held) {
    if (varset == NULL || _CVariableSet == NULL || !env->IsInstanceOf(varset, _CVariableSet)) return false;
    HandleUse use(env, varset, NULL, Z(env).varsetPtr, NATIVE_CVARSET);
    // Stored while the use is open, so the caller's reference counts the set before the handle can
    // let go. A closed handle stores NULL and returns false.
    held->set(use.target());
    return held->getTarget() != NULL;
}

Attributes* findActualAttributes(JNIEnv* env, jobject map) {
    if (map == NULL || _ZemMapCImplClass == NULL) return NULL;
    return (Attributes*)HandleUse(env, map, _ZemMapCImplClass, Z(env).mapImplPtr, NATIVE_ZEMMAP).target();
}

JavaTranslatable* makeTranslatable(JNIEnv* env, jobject obj) { return new JavaTranslatable(env, obj); }

jobject makeJavaAlert(JNIEnv* env, Alert* alert) {
    if (alert == NULL) return NULL;
    // This object receives the alert's address itself, not a key as the other handles do.
    jobject out = newObject(env, _monitorAlert, Z(env).alertInit, (jlong)(intptr_t)alert);
    // Done only once the Java object exists, so after a failed construction the alert has not been
    // opened.
    if (out != NULL) openMonitorAlert(alert);
    return out;
}

jstring emptyJstring(JNIEnv* env) {
    jstring empty = sharedEmpty(env);
    // A new local reference each time, so the caller may delete the result without touching the
    // shared global one.
    return empty != NULL ? (jstring)env->NewLocalRef(empty) : env->NewStringUTF("");
}

// Returns 0 and leaves its arguments untouched, so the caller's Any pointer keeps whatever it held
// before.
int _javaZemFactoryFn(void*, const char*, Any**, void*) { return 0; }
