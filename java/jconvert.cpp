// Core values to Java objects and back: boxes, strings, typed Attributes, maps, arrays, ACLs and
// names. Objects travel as encoded items through the reflective codec (jreflect.cpp).
#include "java/jconvert.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/records.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/scriptvalues.h"
#include "java/zemconvert.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "zem/any.h"

// A macro rather than a function, so that __FILE__ and __LINE__ name the place of the failed Java
// call. The callers rely on it leaving no exception pending. Code that must know afterwards
// whether there was one reads ExceptionCheck first.
#define TEST_EXCEPTION(env) qibTestException(env, __FILE__, __LINE__)

namespace {

// Members of the application classes, looked up once from the cached classes. A member the class
// path lacks stays NULL and every conversion that needs it fails.
struct Members : ValueConstructors {
    // attrObject takes a plain Java object and serves the values without a constructor of their
    // own; attrGetObject reads such an object back.
    jmethodID attrObject, attrGetObject;
    jmethodID attrsInit, attrsSet, attrsNames, attrsGet;
    // Two ways to add to the same list class: arrayAddAny takes the application's Any type,
    // listAdd is the cached ArrayList method. makeArray picks one of them.
    jmethodID arrayInit, arrayAddAny, listAdd;
    jmethodID aclInit;
    jmethodID nameInit, nameAppend, nameLeading, nameDomain;
    // Class names and attributes come in two forms, plain and expression, with separate setters.
    // The two is...Expr queries tell which form an entry holds, so that it can be read with the
    // matching getter.
    jmethodID entryInit, entrySetClass, entrySetClassExpr, entrySetAttr, entrySetAttrExpr, entryIsClassExpr,
        entryGetClass, entryNames, entryGetAttr, entryIsAttrExpr, entryGetString;
    jclass arrayClass;  // global
    jfieldID aclText;   // JNI field access: the field is private to the application's class
};

jmethodID find(JNIEnv* env, jclass c, const char* name, const char* sig) {
    return findJavaMethod(env, c, name, sig, "the value conversions");
}

// Looks up the members in one pass. The signature strings must match the Java classes exactly: a
// mismatch is logged and leaves that one member NULL, while the look-ups after it go on. The
// cached class references must already be set, because a NULL class gives NULL members without any
// log line.
Members* fill(JNIEnv* env) {
    Members* m = new Members();
    m->boolInit = find(env, _BooleanClass, "<init>", "(Z)V");
    m->intInit = find(env, _IntClass, "<init>", "(I)V");
    m->longInit = find(env, _LongClass, "<init>", "(J)V");
    m->floatInit = find(env, _FloatClass, "<init>", "(F)V");
    m->doubleInit = find(env, _DoubleClass, "<init>", "(D)V");
    jclass a = _AttributeClass;
    m->attrBool = find(env, a, "<init>", "(Z)V");
    m->attrInt = find(env, a, "<init>", "(I)V");
    m->attrLong = find(env, a, "<init>", "(J)V");
    m->attrFloat = find(env, a, "<init>", "(F)V");
    m->attrDouble = find(env, a, "<init>", "(D)V");
    m->attrString = find(env, a, "<init>", "(Ljava/lang/String;)V");
    m->attrObject = find(env, a, "<init>", "(Ljava/lang/Object;)V");
    m->attrGetObject = find(env, a, "getObject", "()Ljava/lang/Object;");
    jclass as = _JavaAttributesClass;
    m->attrsInit = find(env, as, "<init>", "()V");
    m->attrsSet = find(env, as, "setAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Any;I)V");
    m->attrsNames = find(env, as, "getAttributeNames", "()[Ljava/lang/String;");
    m->attrsGet = find(env, as, "getAttribute", "(Ljava/lang/String;)Lcom/drel/qibrane/Any;");
    // This class is looked up here instead of being taken from the cache. FindClass uses the class
    // loader of the Java code that is calling, so the thread that gets here first matters. A
    // missing class leaves arrayClass and its methods NULL, and makeArray then gives NULL.
    jclass arr = env->FindClass("com/drel/qibrane/AttributeArray");
    if (arr == NULL) {
        env->ExceptionClear();
    } else {
        // A local reference would end with the current native call, while the table stays in use
        // for the life of the process.
        m->arrayClass = (jclass)env->NewGlobalRef(arr);
        env->DeleteLocalRef(arr);
        m->arrayInit = find(env, m->arrayClass, "<init>", "()V");
        m->arrayAddAny = find(env, m->arrayClass, "add", "(Lcom/drel/qibrane/Any;)Z");
    }
    m->listAdd = _ArrayList_add;
    m->aclInit = find(env, _AclClass, "<init>", "()V");
    // The cache holds a reflected Field object; this turns it into the field ID that
    // GetObjectField and SetObjectField need.
    if (_AclEncodedAclField != NULL) m->aclText = env->FromReflectedField(_AclEncodedAclField);
    jclass n = _DirNameClass;
    m->nameInit = find(env, n, "<init>", "()V");
    m->nameAppend = find(env, n, "append", "(Lcom/drel/qibrane/DirNameEntry;)V");
    m->nameLeading = find(env, n, "setLeadingSlash", "(Z)V");
    m->nameDomain = find(env, n, "setDomainLeadingSlash", "(Z)V");
    jclass e = _DirNameEntryClass;
    m->entryInit = find(env, e, "<init>", "()V");
    m->entrySetClass = find(env, e, "setClassname", "(Ljava/lang/String;)V");
    m->entrySetClassExpr = find(env, e, "setClassnameExpression", "(Ljava/lang/String;)V");
    m->entrySetAttr = find(env, e, "setAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Attribute;)V");
    m->entrySetAttrExpr = find(env, e, "setAttributeExpression", "(Ljava/lang/String;Ljava/lang/String;)V");
    m->entryIsClassExpr = find(env, e, "isClassExpression", "()Z");
    m->entryGetClass = find(env, e, "getClassname", "()Ljava/lang/String;");
    m->entryNames = find(env, e, "getAttributeNames", "()[Ljava/lang/String;");
    m->entryGetAttr = find(env, e, "getAttribute", "(Ljava/lang/String;)Lcom/drel/qibrane/Attribute;");
    m->entryIsAttrExpr = find(env, e, "isAttributeExpression", "(Ljava/lang/String;)Z");
    m->entryGetString = find(env, e, "getStringAttribute", "(Ljava/lang/String;)Ljava/lang/String;");
    return m;
}

// Filled at start-up, after the cache (findConversionMembers); static initialisation is thread-safe.
const Members& M(JNIEnv* env) {
    // The table is filled once and not refreshed. A first call made before the classes are cached
    // would leave the members NULL for good, hence the explicit call from findConversionMembers.
    static Members* members = fill(env);
    return *members;
}

}  // namespace

// Finds instance methods and constructors ("<init>"), not static methods. NULL means that the
// class or the method is missing, with nothing pending in either case, so callers test the ID
// before using it.
jmethodID findJavaMethod(JNIEnv* env, jclass c, const char* name, const char* sig, const char* user) {
    if (c == NULL) return NULL;
    jmethodID m = env->GetMethodID(c, name, sig);
    if (m == NULL) {
        // A failed GetMethodID leaves an error pending, and most JNI calls are not allowed in that
        // state, the next look-up included.
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: no method %s%s for %s", name, sig, user);
    }
    return m;
}

const ValueConstructors& valueConstructors(JNIEnv* env) { return M(env); }

// Call this after the class cache has been filled and before the first conversion.
void findConversionMembers(JNIEnv* env) {
    M(env);
    findZemConversionMembers(env);
}

namespace {

// The nesting of the conversion running on this thread, and whether a level of it was refused.
thread_local int convertDepth = 0;
thread_local bool convertRefused = false;
// Locals one level makes besides those of the levels below it, which end with their own frames.
const int kLevelRefs = 16;

}  // namespace

// Guards one level of a recursive conversion. The depth is counted even when the level is refused,
// because the destructor always counts it down. If D is MESG_MAX_DEPTH, levels 1 to D get a frame
// and level D + 1 is refused. That also ends a map or list that contains itself. Callers must test
// ok() before making any reference.
ConvertLevel::ConvertLevel(JNIEnv* env) : _env(env), _pushed(false) {
    if (++convertDepth > MESG_MAX_DEPTH) {
        // The flag stays set until the outermost level ends, so a value with many branches that
        // are too deep logs this once rather than once for each branch.
        if (!convertRefused)
            log(_debug_java, ERROR, 0, 0, "Java: a value nested deeper than %d levels is not converted",
                (int)MESG_MAX_DEPTH);
        convertRefused = true;
        return;
    }
    // The frame holds the references made at this level, so a failing function can simply return
    // and let the destructor release them. Loops still drop their references on each pass, or a
    // long list would outgrow the sixteen slots asked for.
    if (env->PushLocalFrame(kLevelRefs) != JNI_OK) {
        env->ExceptionClear();
        convertRefused = true;
        return;
    }
    _pushed = true;
}

// Without a keep() the frame is popped here and its references end. The refused mark is cleared
// when the depth is back at 0, so that one refused value does not spoil the next conversion on
// this thread.
ConvertLevel::~ConvertLevel() {
    if (_pushed) _env->PopLocalFrame(NULL);
    if (--convertDepth == 0) convertRefused = false;
}

// Ends the frame but carries o over as a new local reference in the caller's frame; the old
// reference is dead after this. Clearing _pushed stops the destructor from popping a second frame,
// which would belong to the caller.
jobject ConvertLevel::keep(jobject o) {
    if (!_pushed) return NULL;
    _pushed = false;
    return _env->PopLocalFrame(o);
}

// Still true while the outer levels unwind. A caller that got NULL from below can thus tell a
// value nested too deep from a plain null.
bool ConvertLevel::refused() { return convertRefused; }

namespace {

// A new object with the constructor, NULL with nothing pending when it cannot be made.
jobject newObject(JNIEnv* env, jclass c, jmethodID init, ...) {
    // The variable arguments are not checked against the constructor's signature. That is why call
    // sites cast to the exact JNI type: a plain int passed for a (J)V constructor would be read
    // wrongly.
    if (c == NULL || init == NULL) return NULL;
    va_list ap;
    va_start(ap, init);
    jobject o = env->NewObjectV(c, init, ap);
    va_end(ap);
    // The VM gives NULL whenever it could not make the object, a throwing constructor included.
    if (o == NULL) TEST_EXCEPTION(env);
    return o;
}

// DeleteLocalRef is one of the few JNI calls allowed while an exception is pending, so failure
// paths may drop references before they clear it.
void drop(JNIEnv* env, jobject o) {
    if (o != NULL) env->DeleteLocalRef(o);
}

// Class and attribute names repeat from entry to entry (a search answers with the same few), so
// their Java strings are made once and shared: a string is immutable, and a new local reference
// costs far less than a new string. Direct-mapped by a hash of the text; a collision replaces the
// slot. Values are never cached: they rarely repeat.
const int kNameSlots = 256;
// Counted in bytes of the text, without the final zero: a name of 64 bytes is cached, one of 65
// gets a new string each time.
const size_t kNameMax = 64;
struct NameSlot {
    // Means something only while global is not NULL. Both are written together under nameLock, so
    // a reader never pairs one name's text with another name's string.
    char text[kNameMax + 1];
    jstring global;
};
// Allocated and not destroyed, like the slots, so threads still running while the process exits do
// not meet a dead mutex.
std::mutex& nameLock = *new std::mutex();
NameSlot* nameSlots = new NameSlot[kNameSlots]();

// A new local reference to the Java string of name; as utf8ToJstring (NULL with an exception
// pending when it cannot be made).
jstring nameToJstring(JNIEnv* env, const char* name) {
    if (name == NULL) return NULL;
    size_t len = 0;
    unsigned h = 2166136261u;
    // The loop stops one byte past the limit, which is enough to know that the name is too long.
    // The hash of such a cut-off name is not used.
    for (const unsigned char* p = (const unsigned char*)name; *p && len <= kNameMax; p++, len++)
        h = (h ^ *p) * 16777619u;
    if (len > kNameMax) return utf8ToJstring(env, name);
    NameSlot& slot = nameSlots[h % kNameSlots];
    {
        // The local reference must be made while the lock is held. Another thread could otherwise
        // replace the slot and delete the global reference between the comparison and NewLocalRef.
        std::lock_guard<std::mutex> g(nameLock);
        if (slot.global != NULL && strcmp(slot.text, name) == 0)
            return (jstring)env->NewLocalRef(slot.global);
    }
    // The string is made outside the lock, so other threads do not wait for the VM. Two threads
    // may miss on the same name at once; the later one replaces the earlier one's string, which
    // costs one extra string and nothing more.
    jstring s = utf8ToJstring(env, name);
    if (s == NULL) return NULL;
    jstring global = (jstring)env->NewGlobalRef(s);
    // Without a global reference the name is merely not cached; the caller still gets its string.
    if (global == NULL) return s;
    jstring old = NULL;
    {
        std::lock_guard<std::mutex> g(nameLock);
        old = slot.global;
        memcpy(slot.text, name, len + 1);
        slot.global = global;
    }
    // Deleting after the lock is released is enough: the slot no longer points to the old string,
    // and readers that found it hold local references of their own.
    if (old != NULL) env->DeleteGlobalRef(old);
    return s;
}

int makeAttribute(JNIEnv* env, Any* value, jobject* out);

// The array's elements, each as an Attribute, into list through add (AttributeArray's own add for
// elements inside an Attribute, ArrayList's for a top-level array). NULL after a failed step: an
// element that gave no Java object spoils the list.
jobject makeArray(JNIEnv* env, AnyArray* array, bool nested) {
    const Members& m = M(env);
    ConvertLevel level(env);
    if (!level.ok()) return NULL;
    // The list is made before the array is looked at, so a NULL array gives an empty list, not
    // NULL. Callers can therefore take NULL as failure.
    jobject list = newObject(env, m.arrayClass, m.arrayInit);
    if (list == NULL) return NULL;
    jmethodID add = nested ? m.arrayAddAny : m.listAdd;
    if (add == NULL) return NULL;
    for (int i = 0; array != NULL && i < array->size(); i++) {
        jobject value = NULL;
        // A null element succeeds with a NULL value and is added as Java null, so positions are
        // kept: 1, null, 2 becomes a list of three.
        if (makeAttribute(env, array->get(i), &value) != 0) return NULL;
        env->CallBooleanMethod(list, add, value);
        drop(env, value);
        // Read before TEST_EXCEPTION, which clears the exception. An element whose add threw must
        // stop the copy, or the later ones would move down by one index.
        bool pending = env->ExceptionCheck();
        TEST_EXCEPTION(env);
        if (pending) return NULL;
    }
    return level.keep(list);
}

// The class object of o and whether it is exactly c.
bool isClass(JNIEnv* env, jclass oc, jclass c) { return c != NULL && env->IsSameObject(oc, c); }

// Gives text that the caller must free. It is used for messages and for the codec's log lines, so
// a failure gives "?" and not an error.
char* classNameOf(JNIEnv* env, jclass c) {
    jobject name = env->CallObjectMethod(c, _Class_getName);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return strdup("?");
    }
    char* text = jstringToUtf8(env, name);
    drop(env, name);
    return text != NULL ? text : strdup("?");
}

}  // namespace

// ------------------------------------------------------------------ core to Java

int toJavaObject(JNIEnv* env, jobject* out, Any* value) {
    *out = NULL;
    // A missing value is an error here, while makeAttribute takes it as null. Callers that allow
    // missing values go through makeAttribute.
    if (value == NULL) return 18;
    const Members& m = M(env);
    switch (value->getTypeId()) {
        case ANY_BOOL:
            *out = newObject(env, _BooleanClass, m.boolInit, (jboolean)value->getBool());
            break;
        case ANY_INT32:
            *out = newObject(env, _IntClass, m.intInit, (jint)value->getInt32());
            break;
        case ANY_INT64:
            *out = newObject(env, _LongClass, m.longInit, (jlong)value->getInt64());
            break;
        case ANY_FLOAT:
            *out = newObject(env, _FloatClass, m.floatInit, (jfloat)value->getFloat());
            break;
        case ANY_DOUBLE:
            *out = newObject(env, _DoubleClass, m.doubleInit, (jdouble)value->getDouble());
            break;
        case ANY_STRING:
            // A string value without text is a Java null and counts as success, so 0 does not
            // promise that *out is set.
            if (value->getText() == NULL) return 0;
            *out = utf8ToJstring(env, value->getText());
            if (*out == NULL) {
                TEST_EXCEPTION(env);
                return 18;
            }
            return 0;
        case OBJ_ATTRIBUTES_ID: {
            Translatable* t = NULL;
            if (!value->getObject(&t)) return 18;
            *out = _makeAttributes(env, (Attributes*)t);
            // No object gives Java null and 0. NULL for an object that does exist means that the
            // copy failed.
            return t != NULL && *out == NULL ? 18 : 0;
        }
        case OBJ_ANYARRAY_ID: {
            Translatable* t = NULL;
            if (!value->getObject(&t)) return 18;
            *out = makeArray(env, (AnyArray*)t, false);
            // Unlike the attributes case, no test of t is needed: makeArray gives an empty list
            // for a NULL array.
            return *out == NULL ? 18 : 0;
        }
        default:
            return _complexToJavaObject(env, out, value);
    }
    return *out == NULL ? 18 : 0;
}

int _complexToJavaObject(JNIEnv* env, jobject* out, Any* value) {
    *out = NULL;
    // The value already holds encoded bytes, so they are decoded straight into a Java object
    // without building the core object first.
    if (value->isOpaque()) {
        Message item(value->getOpaqueBuffer(), value->getOpaqueLength());
        return __complexToJavaObject(NULL, &item, env, out);
    }
    Translatable* obj = NULL;
    int id;
    // A reference is converted as the object it points to. One without a target gives Java null
    // with 0, as does an empty object value below.
    if (value->getType() == ANY_OBJREF) {
        obj = value->getRefTarget();
        if (obj == NULL) return 0;
        id = obj->getObjectID();
    } else {
        if (!value->getObject(&obj)) return 18;
        if (obj == NULL) return 0;
        id = obj->getObjectID();
    }
    if (MessageBase::findXlatorFn(id) == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: no translator for object id %d", id);
        return 18;
    }
    // The codec reads encoded items, so a live object is first written to a message and then taken
    // back out as one opaque item. From there it follows the same path as a value that arrived
    // encoded.
    Message written(0);
    written.writeObject(id, obj);
    if (written.getError() != 0) {
        log(_debug_java, ERROR, 0, 0, "Java: object id %d could not be encoded, error %d", id,
            written.getError());
        return 18;
    }
    written.switchToRead();
    char* buf = NULL;
    size_t len = 0;
    if (written.readOpaqueObjectField(-1, NULL, &buf, &len) != 0) return 18;
    int rc;
    {
        Message item(buf, len);
        rc = __complexToJavaObject(NULL, &item, env, out);
    }
    // The inner block ends the reading message before the buffer it was built on is freed. The
    // buffer is freed whether or not the decoding succeeded.
    MessageBase::freeOpaqueObjectBuffer(buf);
    return rc;
}

namespace {

// The Attribute of a value that is not null; NULL when it cannot be made.
jobject attributeOf(JNIEnv* env, Any* value) {
    const Members& m = M(env);
    jclass a = _AttributeClass;
    switch (value->getTypeId()) {
        case ANY_BOOL:
            return newObject(env, a, m.attrBool, (jboolean)value->getBool());
        case ANY_INT32:
            return newObject(env, a, m.attrInt, (jint)value->getInt32());
        case ANY_INT64:
            return newObject(env, a, m.attrLong, (jlong)value->getInt64());
        case ANY_FLOAT:
            return newObject(env, a, m.attrFloat, (jfloat)value->getFloat());
        case ANY_DOUBLE:
            return newObject(env, a, m.attrDouble, (jdouble)value->getDouble());
        case ANY_STRING: {
            jstring s = NULL;
            // A string value without text still becomes an Attribute, one holding a null string;
            // only a text that could not be converted fails.
            if (value->getText() != NULL) {
                s = utf8ToJstring(env, value->getText());
                if (s == NULL) {
                    TEST_EXCEPTION(env);
                    return NULL;
                }
            }
            jobject o = newObject(env, a, m.attrString, s);
            drop(env, s);
            if (o != NULL && m.attrString != NULL) {
                // The constructor takes the text alone, so the string's subtype is set in a second
                // call. If that fails the Attribute is dropped rather than handed out with the
                // wrong subtype.
                env->CallVoidMethod(o, _Attribute_setMtsType, (jint)value->getMtsType());
                if (TEST_EXCEPTION(env) != 0) {
                    drop(env, o);
                    return NULL;
                }
            }
            return o;
        }
        case OBJ_ANYARRAY_ID: {
            Translatable* t = NULL;
            if (!value->getObject(&t)) return NULL;
            // Elements are Attributes in turn, so makeArray and makeAttribute call each other for
            // nested arrays. The ConvertLevel in makeArray bounds that recursion.
            jobject list = makeArray(env, (AnyArray*)t, true);
            if (list == NULL) return NULL;
            jobject o = newObject(env, a, m.attrObject, list);
            drop(env, list);
            return o;
        }
        // Everything else is converted as a plain Java object and wrapped. Attributes inside
        // Attributes take this way too, through toJavaObject and _makeAttributes, which opens a
        // level of its own.
        default: {
            jobject held = NULL;
            if (toJavaObject(env, &held, value) != 0) {
                drop(env, held);
                return NULL;
            }
            jobject o = newObject(env, a, m.attrObject, held);
            drop(env, held);
            return o;
        }
    }
}

// 0 with *out the Attribute of value (NULL for no value or a null one), or 18 with nothing pending
// when a value that is not null gave no Java object.
int makeAttribute(JNIEnv* env, Any* value, jobject* out) {
    *out = NULL;
    // Lets callers tell null from failure: both leave *out NULL, but null gives 0 and is stored as
    // Java null, while failure gives 18 and makes them give up.
    if (value == NULL || value->getTypeId() == ANY_NULL) return 0;
    jobject o = attributeOf(env, value);
    bool pending = env->ExceptionCheck();
    TEST_EXCEPTION(env);
    if (pending || o == NULL) {
        drop(env, o);
        return 18;
    }
    *out = o;
    return 0;
}

}  // namespace

// Drops the code of makeAttribute, so NULL can mean a null value as well as one that could not be
// converted.
jobject makeObjectFromAny(JNIEnv* env, Any* value) {
    jobject o = NULL;
    makeAttribute(env, value, &o);
    return o;
}

jobject makeAttributes(JNIEnv* env, Attributes* attributes) { return _makeAttributes(env, attributes); }

jobject _makeAttributes(JNIEnv* env, Attributes* attributes) {
    if (attributes == NULL) return NULL;
    const Members& m = M(env);
    // Tested before the level is opened. Calling through a NULL method ID would crash the VM
    // rather than raise an exception.
    if (m.attrsInit == NULL || m.attrsSet == NULL) return NULL;
    ConvertLevel level(env);
    if (!level.ok()) return NULL;
    jobject map = newObject(env, _JavaAttributesClass, m.attrsInit);
    if (map == NULL) return NULL;
    // Any failure stops the copy: a half-filled map is never handed out. The level's frame takes
    // the locals made so far.
    for (Attributes::AttrList* e = attributes->getHead(); e != NULL; e = e->next) {
        if (e->name == NULL) {
            log(_debug_java, ERROR, 0, 0, "Java: attribute without a name skipped");
            continue;
        }
        // Names go through the shared strings; the values below get new ones.
        jstring name = nameToJstring(env, e->name);
        if (name == NULL) {
            TEST_EXCEPTION(env);
            return NULL;
        }
        jobject value = NULL;
        // Returning from the middle of the loop leaks nothing: name and map live in the level's
        // frame, which the destructor pops.
        if (makeAttribute(env, e->getValue(), &value) != 0) return NULL;
        env->CallVoidMethod(map, m.attrsSet, name, value, (jint)e->displayHint);
        bool pending = env->ExceptionCheck();
        drop(env, name);
        drop(env, value);
        if (pending) {
            TEST_EXCEPTION(env);
            return NULL;
        }
    }
    return level.keep(map);
}

// o when the Java calls that filled it raised nothing; else NULL with o dropped and the exception
// cleared and reported.
static jobject keepUnlessFailed(JNIEnv* env, jobject o) {
    // Sampled first, because TEST_EXCEPTION clears the exception and a later check would find
    // nothing.
    bool pending = env->ExceptionCheck();
    if (TEST_EXCEPTION(env) != 0 || pending) {
        drop(env, o);
        return NULL;
    }
    return o;
}

jobject makeAcl(JNIEnv* env, Acl* acl) {
    if (acl == NULL) return NULL;
    const Members& m = M(env);
    jobject o = newObject(env, _AclClass, m.aclInit);
    if (o == NULL) return NULL;
    jstring text = utf8ToJstring(env, acl->getText());
    // If the text could not be made, an exception is pending: the field is left alone and
    // keepUnlessFailed drops the object.
    if (!env->ExceptionCheck() && m.aclText != NULL) env->SetObjectField(o, m.aclText, text);
    drop(env, text);
    return keepUnlessFailed(env, o);
}

jobject makeDirName(JNIEnv* env, DirName* name) { return _makeDirName(env, name); }

jobject _makeDirName(JNIEnv* env, DirName* name) {
    if (name == NULL) return NULL;
    const Members& m = M(env);
    if (m.nameAppend == NULL || m.nameLeading == NULL || m.nameDomain == NULL) return NULL;
    jobject o = newObject(env, _DirNameClass, m.nameInit);
    if (o == NULL) return NULL;
    // A domain reference ("//") is not also an absolute name on the Java side.
    env->CallVoidMethod(o, m.nameLeading, (jboolean)(name->absolute && !name->domainRef));
    if (!env->ExceptionCheck()) env->CallVoidMethod(o, m.nameDomain, (jboolean)name->domainRef);
    // The exception test is part of the loop condition, because no further entry may be built or
    // appended while an exception is pending. The check after the loop then turns that state into
    // NULL.
    for (DirName::NameList* l = name->head; l != NULL && !env->ExceptionCheck(); l = l->next) {
        jobject entry = _makeDirNameEntry(env, l->entry);
        // One entry that cannot be made drops the whole name: a path with a missing part would
        // denote another object.
        if (entry == NULL) {
            drop(env, o);
            return NULL;
        }
        env->CallVoidMethod(o, m.nameAppend, entry);
        drop(env, entry);
    }
    return keepUnlessFailed(env, o);
}

jobject makeDirNameEntry(JNIEnv* env, DirNameEntry* entry) { return _makeDirNameEntry(env, entry); }

jobject _makeDirNameEntry(JNIEnv* env, DirNameEntry* entry) {
    if (entry == NULL) return NULL;
    const Members& m = M(env);
    if (m.entrySetClass == NULL || m.entrySetClassExpr == NULL || m.entrySetAttr == NULL ||
        m.entrySetAttrExpr == NULL)
        return NULL;
    jobject o = newObject(env, _DirNameEntryClass, m.entryInit);
    if (o == NULL) return NULL;
    bool failed = false;
    // Clears a pending exception and remembers it. The failed mark is not reset, so after one
    // failure each later call gives false even though nothing is pending any more.
    auto step = [&]() {
        if (env->ExceptionCheck()) {
            TEST_EXCEPTION(env);
            failed = true;
        }
        return !failed;
    };
    // A string or value that was made leaves nothing pending: only a missing one is checked.
    auto made = [&](jobject x) { return x != NULL || step(); };
    // A missing class name gives a NULL string with nothing pending. made() accepts that, and null
    // is passed on to Java; only a failed conversion stops the entry.
    jstring cls = nameToJstring(env, entry->className);
    if (made(cls)) {
        env->CallVoidMethod(o, entry->isClassPattern ? m.entrySetClassExpr : m.entrySetClass, cls);
        step();
    }
    drop(env, cls);
    for (int i = 0; !failed && i < entry->getAttributeCount(); i++) {
        jstring name = nameToJstring(env, entry->getAttributeName(i));
        // Leaving the loop here needs no clean-up: name is NULL, and made() has already set
        // failed.
        if (!made(name)) break;
        Any* v = entry->getAttributeValue(i);
        if (entry->isAttributeExpression(i)) {
            jstring text = v != NULL ? utf8ToJstring(env, v->getText()) : NULL;
            if (made(text)) env->CallVoidMethod(o, m.entrySetAttrExpr, name, text);
            drop(env, text);
        } else {
            jobject value = NULL;
            // makeAttribute has cleared its own exception, so step() would not notice this
            // failure; it has to be recorded by hand.
            if (makeAttribute(env, v, &value) != 0)
                failed = true;
            else
                env->CallVoidMethod(o, m.entrySetAttr, name, value);
            drop(env, value);
        }
        drop(env, name);
        step();
    }
    if (failed) {
        drop(env, o);
        return NULL;
    }
    return o;
}

// ------------------------------------------------------------------ Java to core

int toCObject(JNIEnv* env, jobject obj, Any** out) {
    *out = NULL;
    log(_debug_java, DEBUG, 0, 0, "Java: toCObject: called, object = %p", (void*)obj);
    if (obj == NULL) return 0;
    jclass c = env->GetObjectClass(obj);
    // Asking for the class name costs a call into Java, so it is done only when the debug line is
    // wanted.
    if (_debug_java <= DEBUG) {
        char* name = classNameOf(env, c);
        log(_debug_java, DEBUG, 0, 0, "Java: toCObject: classname = %s", name);
        free(name);
    }
    const Members& m = M(env);
    (void)m;
    int rc = 0;
    // The tests compare exact classes, so an object of a subclass of one of these goes on to the
    // codec at the end of the chain.
    if (isClass(env, c, _BooleanClass)) {
        *out = new Any((bool)(env->CallBooleanMethod(obj, _Boolean_booleanValue) == 1));
    } else if (isClass(env, c, _IntClass)) {
        *out = new Any((int)env->CallIntMethod(obj, _Integer_intValue));
    } else if (isClass(env, c, _LongClass)) {
        *out = new Any((long long)env->CallLongMethod(obj, _Long_longValue));
    } else if (isClass(env, c, _DoubleClass)) {
        *out = new Any((double)env->CallDoubleMethod(obj, _Double_doubleValue));
    } else if (isClass(env, c, _FloatClass)) {
        *out = new Any((float)env->CallFloatMethod(obj, _Float_floatValue));
    } else if (isClass(env, c, _StringClass)) {
        char* text = jstringToUtf8(env, obj);
        if (text == NULL) {
            rc = 18;
        } else {
            *out = new Any(text, ANY_PLAIN_STRING);
            free(text);
        }
    } else if (isClass(env, c, _ObjectClass)) {
        JavaObject* jo = NULL;
        rc = opaqueJavaObjectToC(env, obj, &jo);
        if (jo != NULL) *out = new Any((Translatable*)jo);
    } else if (isClass(env, c, _JavaAttributesClass)) {
        // obj is not null here, so NULL from unmakeAttributes means failure and not an empty map,
        // which would give an empty Attributes.
        Attributes* a = unmakeAttributes(env, obj);
        if (a == NULL)
            rc = 18;
        else
            *out = new Any((Translatable*)a);
    } else {
        char* name = classNameOf(env, c);
        rc = _complexToCObject(env, obj, out, name);
        free(name);
    }
    // One check serves the whole chain. When an accessor such as intValue throws, its return value
    // means nothing, so the value built from it is deleted. A code already set by a branch is
    // kept; otherwise it becomes 18.
    if (env->ExceptionCheck()) {
        TEST_EXCEPTION(env);
        delete *out;
        *out = NULL;
        if (rc == 0) rc = 18;
    }
    drop(env, c);
    return rc;
}

int _complexToCObject(JNIEnv* env, jobject obj, Any** out, const char* className) {
    *out = NULL;
    log(_debug_java, DEBUG, 0, 0, "Java: _complexToCObject: called, object = %p, class = %s", (void*)obj,
        className ? className : "");
    Message m(0);
    int id = 0;
    // The codec writes the object into the message and reports its type id through id. A failure
    // to encode shows up in the read that follows.
    __complexToCObject(&id, &m, env, obj);
    m.switchToRead();
    char* buf = NULL;
    size_t len = 0;
    int rc = m.readOpaqueObjectField(-1, NULL, &buf, &len);
    // A null object is a valid outcome: 0 with *out left NULL, and nothing is logged.
    if (rc == MESG_ERR_NULL_OBJECT) return 0;
    if (rc != 0) {
        log(_debug_java, ERROR, 0, 0, "Java: Error: marshall error: mesg: %d, processing object: %s",
            m.getError(), className ? className : "");
        return 18;
    }
    // The id becomes the type of the new value, so it must be from 1 to 0xFFFE. Anything else is
    // refused and the buffer is freed here, because no value takes it.
    if (id <= 0 || id >= 0xFFFF) {
        log(0, "Logic Error: %s", "type < 0xFFFF");
        MessageBase::freeOpaqueObjectBuffer(buf);
        return 18;
    }
    *out = Any::newEncoded(id, buf, len);
    return 0;
}

Any* unmakeObjectFromAny(JNIEnv* env, jobject attribute) {
    log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: called, obj = %p", (void*)attribute);
    // Java null gives NULL, while an Attribute whose type is ANY_NULL gives an Any that holds
    // null. NULL is also the answer for a failed conversion.
    if (attribute == NULL) return NULL;
    const Members& m = M(env);
    // Attributes takes any Any: a CAny stands for its core value, and an application's own class
    // has none.
    if (_CAny != NULL && env->IsInstanceOf(attribute, _CAny)) return cAnyValueCopy(env, attribute);
    if (_AttributeClass == NULL || !env->IsInstanceOf(attribute, _AttributeClass)) {
        jclass c = env->GetObjectClass(attribute);
        char* name = classNameOf(env, c);
        drop(env, c);
        log(_debug_java, ERROR, 0, 0, "Java: a value of class %s is no Attribute; it has no core value",
            name);
        free(name);
        return NULL;
    }
    // The type decides which getter is called. It is checked for an exception at once, since a
    // meaningless number could otherwise select a wrong case.
    jint type = env->CallIntMethod(attribute, _Attribute_getType);
    if (TEST_EXCEPTION(env) != 0) return NULL;
    log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: type = %d", (int)type);
    Any* v = NULL;
    switch (type) {
        case ANY_NULL:
            return new Any();
        case ANY_BOOL:
            v = new Any((bool)(env->CallBooleanMethod(attribute, _Attribute_getBoolean) == 1));
            break;
        case ANY_INT32:
            v = new Any((int)env->CallIntMethod(attribute, _Attribute_getInt32));
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: t_int32 = %d", v->getInt32());
            break;
        case ANY_INT64:
            v = new Any((long long)env->CallLongMethod(attribute, _Attribute_getInt64));
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: t_int64 = %lld", v->getInt64());
            break;
        case ANY_FLOAT:
            v = new Any((float)env->CallFloatMethod(attribute, _Attribute_getFloat));
            break;
        case ANY_DOUBLE:
            v = new Any((double)env->CallDoubleMethod(attribute, _Attribute_getDouble));
            break;
        case ANY_STRING: {
            jobject s = env->CallObjectMethod(attribute, _Attribute_getString);
            // The subtype is asked for only when there is a string and nothing is pending; calling
            // into Java with an exception pending is not allowed.
            jint mts = s != NULL && !env->ExceptionCheck()
                           ? env->CallIntMethod(attribute, _Attribute_getMtsType)
                           : 0;
            if (TEST_EXCEPTION(env) != 0) {
                drop(env, s);
                return NULL;
            }
            // An Attribute with a null string gives no value at all, not a string value without
            // text.
            if (s == NULL) {
                log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: string is null");
                return NULL;
            }
            // The subtype goes into the upper 16 bits of the type word below and ANY_STRING into
            // the lower ones. With a subtype of 2, for example, the word is 0x20000 | ANY_STRING.
            // A negative or too large number would not fit and is refused.
            if (mts < 0 || mts >= 0xFFFF) {
                log(0, "Logic Error: %s", "t < 0xFFFF");
                drop(env, s);
                return NULL;
            }
            char* text = jstringToUtf8(env, s);
            drop(env, s);
            if (text == NULL) return NULL;
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: string = %s", text);
            v = new Any(text, ((uint32_t)mts << 16) | ANY_STRING);
            free(text);
            break;
        }
        default: {
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: is not a basic type, object = %p",
                (void*)attribute);
            if (m.attrGetObject == NULL) return NULL;
            jobject held = env->CallObjectMethod(attribute, m.attrGetObject);
            if (TEST_EXCEPTION(env) != 0) {
                drop(env, held);
                return NULL;
            }
            // The wrapped object may itself be an attributes map, which leads back through
            // toCObject to unmakeAttributes. A wrapped Java null gives 0 with v still NULL, and so
            // NULL here.
            int rc = toCObject(env, held, &v);
            drop(env, held);
            if (rc != 0) {
                log(_debug_java, DEBUG, 0, 0,
                    "Java: unmakeObjectFromAny: Unable to convert java object to any, error = %d", rc);
                delete v;
                return NULL;
            }
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeObjectFromAny: toCObject succeeds.");
            return v;
        }
    }
    // Serves the simple getters above, whose results are not to be trusted when they threw. The
    // string and object cases have checked their own calls already.
    if (env->ExceptionCheck()) {
        TEST_EXCEPTION(env);
        delete v;
        return NULL;
    }
    return v;
}

Attributes* unmakeAttributes(JNIEnv* env, jobject attributes) {
    log(_debug_java, DEBUG, 0, 0, "Java: unmakeAttributes, %p", (void*)attributes);
    if (attributes == NULL) return NULL;
    const Members& m = M(env);
    if (m.attrsNames == NULL || m.attrsGet == NULL) return NULL;
    // The result is a core object, so nothing is kept from this frame; the level is here for the
    // depth limit and for releasing the Java references.
    ConvertLevel level(env);
    if (!level.ok()) return NULL;
    jobjectArray names = (jobjectArray)env->CallObjectMethod(attributes, m.attrsNames);
    bool pending = env->ExceptionCheck();
    if (TEST_EXCEPTION(env) != 0 || pending) {
        drop(env, names);
        return NULL;
    }
    Attributes* out = new Attributes();
    bool failed = false;
    // No name array counts as no names, and the result is then an empty Attributes rather than
    // NULL.
    jsize n = names != NULL ? env->GetArrayLength(names) : 0;
    for (jsize i = 0; i < n && !failed; i++) {
        jobject name = env->GetObjectArrayElement(names, i);
        char* text = jstringToUtf8(env, name);
        if (text == NULL) {
            // An entry without a name has nothing to hang the value on: skipped.
            log(0, "Logic Error: %s", "attrName != NULL");
        } else {
            log(_debug_java, DEBUG, 0, 0, "Java: unmakeAttributes: i = %d, field = %s", (int)i, text);
            jobject value = env->CallObjectMethod(attributes, m.attrsGet, name);
            // out takes the converted value under the name. A value that fails for a reason other
            // than depth arrives as NULL with its exception already cleared, so it does not stop
            // the loop.
            if (!env->ExceptionCheck()) out->addAttribute(text, unmakeObjectFromAny(env, value), 0);
            drop(env, value);
            // A value nested too deep (or holding this map) spoils the whole map.
            if (ConvertLevel::refused()) failed = true;
        }
        drop(env, name);
        free(text);
        // Catches what the getter call left pending; it must be cleared before the next pass calls
        // into Java again.
        pending = env->ExceptionCheck();
        if (TEST_EXCEPTION(env) != 0 || pending) failed = true;
    }
    drop(env, names);
    if (failed) {
        delete out;
        return NULL;
    }
    return out;
}

Acl* unmakeAcl(JNIEnv* env, jobject acl) {
    if (acl == NULL) return NULL;
    const Members& m = M(env);
    // Without the field there is no text to read. A null object, a missing field and a null text
    // all give NULL.
    if (m.aclText == NULL) return NULL;
    jobject text = env->GetObjectField(acl, m.aclText);
    if (TEST_EXCEPTION(env) != 0 || text == NULL) {
        drop(env, text);
        return NULL;
    }
    char* s = jstringToUtf8(env, text);
    drop(env, text);
    if (s == NULL) return NULL;
    Acl* out = new Acl(s);
    free(s);
    return out;
}

DirNameEntry* unmakeDirNameEntry(JNIEnv* env, jobject entry) {
    if (entry == NULL) return NULL;
    const Members& m = M(env);
    if (m.entryGetClass == NULL || m.entryIsClassExpr == NULL || m.entryNames == NULL ||
        m.entryGetAttr == NULL || m.entryIsAttrExpr == NULL || m.entryGetString == NULL)
        return NULL;
    bool failed = false;
    // Works as in _makeDirNameEntry. It runs between the Java calls, so that after one failure the
    // remaining calls are skipped and not made with an exception pending.
    auto step = [&]() {
        if (env->ExceptionCheck()) {
            TEST_EXCEPTION(env);
            failed = true;
        }
        return !failed;
    };
    jobject cls = env->CallObjectMethod(entry, m.entryGetClass);
    jboolean expr = step() ? env->CallBooleanMethod(entry, m.entryIsClassExpr) : JNI_FALSE;
    char* clsText = step() ? jstringToUtf8(env, cls) : NULL;
    drop(env, cls);
    if (failed) {
        free(clsText);
        return NULL;
    }
    // A null class name becomes an empty one; the constructor is not given NULL.
    DirNameEntry* out = new DirNameEntry(clsText != NULL ? clsText : "");
    free(clsText);
    out->isClassPattern = expr == 1;
    jobjectArray names = (jobjectArray)env->CallObjectMethod(entry, m.entryNames);
    // step() comes first, so an exception from getAttributeNames or from the pass before ends the
    // loop before the array is touched.
    for (jsize i = 0; step() && names != NULL && i < env->GetArrayLength(names); i++) {
        jobject name = env->GetObjectArrayElement(names, i);
        char* text = jstringToUtf8(env, name);
        if (text == NULL) {
            log(0, "Logic Error: %s", "attrName != NULL");
            drop(env, name);
            continue;
        }
        // If the query itself throws, one of the two step() calls gives false and neither branch
        // reads the attribute.
        if (env->CallBooleanMethod(entry, m.entryIsAttrExpr, name) == JNI_TRUE && step()) {
            jobject s = env->CallObjectMethod(entry, m.entryGetString, name);
            char* value = step() ? jstringToUtf8(env, s) : NULL;
            // An expression without text is stored as an empty string, while a plain attribute
            // below may be given NULL as its value.
            if (!failed) out->setAttributeExpression(text, value != NULL ? value : "");
            free(value);
            drop(env, s);
        } else if (step()) {
            jobject v = env->CallObjectMethod(entry, m.entryGetAttr, name);
            if (step()) out->addAttribute(text, unmakeObjectFromAny(env, v), false);
            drop(env, v);
        }
        free(text);
        drop(env, name);
    }
    drop(env, names);
    // The last step() catches an exception raised after the loop condition was last tested. A
    // half-read entry is deleted, not returned.
    if (failed || !step()) {
        delete out;
        return NULL;
    }
    return out;
}

// ------------------------------------------------------------------ natives

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirName_createFromString(JNIEnv* env, jclass,
                                                                                    jstring text) {
    qibSetEnv(env);
    char* s = jstringToUtf8(env, text);
    int code = 0;
    // A null string is parsed as the empty string, so the parser decides whether that is a valid
    // name.
    DirName* name = DirName::createFromString(s != NULL ? s : "", &code);
    free(s);
    if (name == NULL) {
        // A failed parse that set no code is reported as 18, so the Java caller gets an exception
        // with a code other than 0.
        throwDirectoryError(env, code != 0 ? code : 18);
        return NULL;
    }
    jobject o = makeDirName(env, name);
    delete name;
    // makeDirName clears the exceptions it meets and answers NULL. Without this throw the Java
    // caller would get null and no sign of the failure.
    if (o == NULL && !env->ExceptionCheck()) throwDirectoryError(env, 18);
    return o;
}
