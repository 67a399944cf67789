// Java objects as object items of the message codec, by reflection over their declared fields, and
// Java serialization for objects without an object type id. Reading serialized bytes always goes
// through the class filter of the property java_serial_filter: those bytes come from other
// processes.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/attributes.h"
#include "directory/qibevent.h"
#include "directory/records.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/properties.h"
#include "runtime/sem.h"
#include "zem/any.h"

// Translates Java object graphs to and from the items of a MessageBase. planFor inspects a class
// by reflection and caches its fields; a field's place in that list, counted from 1, is its number
// in the message, so both ends must list the same fields in the same order. Encoder and Decoder
// walk these plans recursively. An object whose class has no objectID travels as Java
// serialization bytes, and these are read back by readSerializedObject under a class filter.
// Decoding an id needs a class that registerClass has put into _decodeList beforehand.
#define TEST_EXCEPTION(env) qibTestException(env, __FILE__, __LINE__)

// Held through AccessGuard while the decoder stores a field. The object is never destroyed, so
// threads still running at process exit can go on using it.
CriticalBlock& _accessBlock = *new CriticalBlock();

namespace {

// Id of an item whose field 1 holds Java serialization bytes; encodeHere writes it and decodeHere
// recognises it.
const int OBJ_JAVA_SERIALIZED_ID = 101;
// Under this id String[] fields use the plain string array form; under other ids they travel as an
// AnyArray.
const int STRING_ARRAY_CLASS_ID = 2402;
const char* const DEFAULT_FILTER = "maxdepth=64;maxrefs=100000;java.**;com.drel.**;!*";

// How a field travels. The first five kinds are read and written as primitives without a Java
// object; the others go through one object reference.
enum Kind {
    K_INT,
    K_BOOL,
    K_LONG,
    K_FLOAT,
    K_DOUBLE,
    K_STRING,
    K_DATE,
    K_ATTRIBUTES,
    K_BYTES,
    K_STRINGS_2402,
    K_STRINGS,
    K_OBJECT,
    K_LIST,
    K_BOXED,
    K_OTHER
};

// A jfieldID is valid only while its class stays loaded, which the global reference in ClassPlan
// ensures. typeName is kept because K_BOXED covers three primitive types that need different JNI
// calls.
struct FieldPlan {
    jfieldID id;
    Kind kind;
    bool exactList;   // declared exactly as java.util.ArrayList: decoded as a container
    int containerId;  // -1 when the class names none
    std::string typeName;
};

// What the codec needs of one class, found once: its id, its fields in order, their kinds.
struct ClassPlan {
    jclass cls;    // global
    int objectId;  // -1: none
    // A field number is sent as one byte, so a class with more than 255 fields cannot be encoded.
    bool tooMany;
    std::string name;
    std::vector<FieldPlan> fields;
};

// Guards the vector only. A plan is complete when it is pushed and is not changed or deleted
// afterwards, so the pointer from planFor can be used without the lock.
pthread_mutex_t planLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<ClassPlan*>& plans = *new std::vector<ClassPlan*>();

// Serialization classes and members, global references made on first use.
struct Streams {
    jclass bout, oout, bin, special, list, filterConfig, filterIface;
    jmethodID boutInit, boutToBytes, ooutInit, ooutWrite, ooutFlush, binInit, specialInit, readObject,
        setFilter, listSize, listGet;
    jobject filter;  // global, NULL when none could be made (every stream is then refused)
};

// Returns a global reference, because the result is kept beyond the native call that made it. A
// missing class gives NULL with the exception cleared, which methodOf accepts.
jclass globalClass(JNIEnv* env, const char* name) {
    jclass c = env->FindClass(name);
    if (c == NULL) {
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: unable to find %s", name);
        return NULL;
    }
    jclass g = (jclass)env->NewGlobalRef(c);
    env->DeleteLocalRef(c);
    return g;
}

// A NULL class or an unknown method gives NULL with nothing pending, so fillStreams can run its
// whole series of lookups and leave the tests to the users of the members.
jmethodID methodOf(JNIEnv* env, jclass c, const char* name, const char* sig, bool isStatic = false) {
    if (c == NULL) return NULL;
    jmethodID m = isStatic ? env->GetStaticMethodID(c, name, sig) : env->GetMethodID(c, name, sig);
    if (m == NULL) env->ExceptionClear();
    return m;
}

// Builds the filter that readSerializedObject puts on each stream: the pattern of the property,
// joined with the JVM-wide filter where there is one. The result is a global reference, or NULL
// when the pattern was not accepted.
jobject makeFilter(JNIEnv* env, Streams* s) {
    char* pattern = s_getStringProperty("java_serial_filter", DEFAULT_FILTER);
    jmethodID create = methodOf(env, s->filterConfig, "createFilter",
                                "(Ljava/lang/String;)Ljava/io/ObjectInputFilter;", true);
    jmethodID jvmWide =
        methodOf(env, s->filterConfig, "getSerialFilter", "()Ljava/io/ObjectInputFilter;", true);
    jmethodID merge =
        methodOf(env, s->filterIface, "merge",
                 "(Ljava/io/ObjectInputFilter;Ljava/io/ObjectInputFilter;)Ljava/io/ObjectInputFilter;", true);
    jobject filter = NULL;
    jstring text = utf8ToJstring(env, pattern != NULL ? pattern : DEFAULT_FILTER);
    if (create != NULL && text != NULL) filter = env->CallStaticObjectMethod(s->filterConfig, create, text);
    // createFilter throws on a pattern it cannot parse. The filter then stays NULL, so that a
    // mistyped property closes the way in rather than opening it.
    if (env->ExceptionCheck() || filter == NULL) {
        env->ExceptionClear();
        log(0, "Java: java_serial_filter \"%s\" is not a valid filter; serialized objects are refused",
            pattern ? pattern : "");
        filter = NULL;
    }
    if (text != NULL) env->DeleteLocalRef(text);
    s_freeStringProperty(pattern);
    // A filter set on a stream takes the place of the JVM-wide one, so the two are merged; the
    // merged filter rejects what either of them rejects. Without a static merge method the
    // property's filter is used alone.
    if (filter != NULL && jvmWide != NULL && merge != NULL) {
        jobject wide = env->CallStaticObjectMethod(s->filterConfig, jvmWide);
        if (!env->ExceptionCheck() && wide != NULL) {
            jobject both = env->CallStaticObjectMethod(s->filterIface, merge, filter, wide);
            if (!env->ExceptionCheck() && both != NULL) {
                env->DeleteLocalRef(filter);
                filter = both;
            }
        }
        // If getSerialFilter or merge threw, the filter made from the property stays in use.
        env->ExceptionClear();
        if (wide != NULL) env->DeleteLocalRef(wide);
    }
    jobject g = filter != NULL ? env->NewGlobalRef(filter) : NULL;
    if (filter != NULL) env->DeleteLocalRef(filter);
    return g;
}

Streams* fillStreams(JNIEnv* env) {
    Streams* s = new Streams();
    s->bout = globalClass(env, "java/io/ByteArrayOutputStream");
    s->oout = globalClass(env, "java/io/ObjectOutputStream");
    s->bin = globalClass(env, "java/io/ByteArrayInputStream");
    s->special = globalClass(env, "com/drel/qibrane/SpecialObjectInputStream");
    s->list = globalClass(env, "java/util/ArrayList");
    s->filterConfig = globalClass(env, "java/io/ObjectInputFilter$Config");
    s->filterIface = globalClass(env, "java/io/ObjectInputFilter");
    s->boutInit = methodOf(env, s->bout, "<init>", "()V");
    s->boutToBytes = methodOf(env, s->bout, "toByteArray", "()[B");
    s->ooutInit = methodOf(env, s->oout, "<init>", "(Ljava/io/OutputStream;)V");
    s->ooutWrite = methodOf(env, s->oout, "writeObject", "(Ljava/lang/Object;)V");
    s->ooutFlush = methodOf(env, s->oout, "flush", "()V");
    s->binInit = methodOf(env, s->bin, "<init>", "([B)V");
    s->specialInit = methodOf(env, s->special, "<init>", "(Ljava/io/ByteArrayInputStream;)V");
    s->readObject = methodOf(env, s->special, "readObject", "()Ljava/lang/Object;");
    s->setFilter = methodOf(env, s->special, "setObjectInputFilter", "(Ljava/io/ObjectInputFilter;)V");
    s->listSize = methodOf(env, s->list, "size", "()I");
    s->listGet = methodOf(env, s->list, "get", "(I)Ljava/lang/Object;");
    // Comes last because makeFilter reads filterConfig and filterIface, set above.
    s->filter = makeFilter(env, s);
    return s;
}

// The static is initialised once, even if several threads arrive together. The property
// java_serial_filter is therefore read only at first use, and a later change has no effect.
// Sharing across threads works because the members are global references and method ids, not local
// references.
const Streams& S(JNIEnv* env) {
    static Streams* streams = fillStreams(env);
    return *streams;
}

void drop(JNIEnv* env, jobject o) {
    if (o != NULL) env->DeleteLocalRef(o);
}

std::string nameOfClass(JNIEnv* env, jclass c) {
    jobject n = env->CallObjectMethod(c, _Class_getName);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return "?";
    }
    char* t = jstringToUtf8(env, n);
    drop(env, n);
    std::string out = t != NULL ? t : "?";
    free(t);
    return out;
}

// byte, short and char fields travel as whole objects of their box classes.
struct Box {
    char sig;
    const char* cls;
    const char* valueOf;
    const char* unbox;
    const char* unboxSig;
};
// boxOf picks a row by its index, so the order byte, short, char has to stay.
const Box kBoxes[] = {{'B', "java/lang/Byte", "(B)Ljava/lang/Byte;", "byteValue", "()B"},
                      {'S', "java/lang/Short", "(S)Ljava/lang/Short;", "shortValue", "()S"},
                      {'C', "java/lang/Character", "(C)Ljava/lang/Character;", "charValue", "()C"}};

// Any name other than byte and short selects the Character row; that is right only because kindOf
// gives K_BOXED to these three types alone.
const Box& boxOf(const std::string& t) {
    return t == "byte" ? kBoxes[0] : t == "short" ? kBoxes[1] : kBoxes[2];
}

// Returns a local reference to the boxed value. After NULL an exception may be pending, which
// Encoder::field tests right after the call.
jobject boxField(JNIEnv* env, jobject obj, jfieldID id, const std::string& t) {
    const Box& b = boxOf(t);
    jclass c = env->FindClass(b.cls);
    if (c == NULL) return NULL;
    jmethodID valueOf = env->GetStaticMethodID(c, "valueOf", b.valueOf);
    jobject o = NULL;
    if (valueOf != NULL) {
        if (b.sig == 'B') o = env->CallStaticObjectMethod(c, valueOf, env->GetByteField(obj, id));
        if (b.sig == 'S') o = env->CallStaticObjectMethod(c, valueOf, env->GetShortField(obj, id));
        if (b.sig == 'C') o = env->CallStaticObjectMethod(c, valueOf, env->GetCharField(obj, id));
    }
    env->DeleteLocalRef(c);
    return o;
}

// Counterpart of boxField. A null or a value of another box class leaves the field as it was,
// since a primitive field cannot hold null. An exception stays pending for Decoder::field to
// report.
void unboxField(JNIEnv* env, jobject obj, jfieldID id, const std::string& t, jobject v) {
    const Box& b = boxOf(t);
    jclass c = env->FindClass(b.cls);
    if (c == NULL) return;
    if (v != NULL && env->IsInstanceOf(v, c)) {
        jmethodID m = env->GetMethodID(c, b.unbox, b.unboxSig);
        if (m != NULL && b.sig == 'B') {
            jbyte x = env->CallByteMethod(v, m);
            if (!env->ExceptionCheck()) env->SetByteField(obj, id, x);
        }
        if (m != NULL && b.sig == 'S') {
            jshort x = env->CallShortMethod(v, m);
            if (!env->ExceptionCheck()) env->SetShortField(obj, id, x);
        }
        if (m != NULL && b.sig == 'C') {
            jchar x = env->CallCharMethod(v, m);
            if (!env->ExceptionCheck()) env->SetCharField(obj, id, x);
        }
    }
    env->DeleteLocalRef(c);
}

// Decides by the exact name of the declared type, not by the value: a field declared as
// java.sql.Timestamp is K_OTHER although it extends java.util.Date. objectId matters only for
// String[]. K_LIST is not given here, because it needs a test of the class hierarchy that planFor
// makes.
Kind kindOf(const std::string& t, int objectId) {
    if (t == "int") return K_INT;
    if (t == "boolean") return K_BOOL;
    if (t == "long") return K_LONG;
    if (t == "float") return K_FLOAT;
    if (t == "double") return K_DOUBLE;
    if (t == "byte" || t == "short" || t == "char") return K_BOXED;
    if (t == "java.lang.String") return K_STRING;
    if (t == "java.util.Date") return K_DATE;
    if (t == "com.drel.qibrane.Attributes") return K_ATTRIBUTES;
    if (t == "[B") return K_BYTES;
    if (t == "[Ljava.lang.String;") return objectId == STRING_ARRAY_CLASS_ID ? K_STRINGS_2402 : K_STRINGS;
    if (t == "java.lang.Object") return K_OBJECT;
    return K_OTHER;
}

// The plan of c, built on first use. NULL only when the class's fields cannot be listed.
ClassPlan* planFor(JNIEnv* env, jclass c) {
    // The lock covers the search but not the building below, which calls into Java. Two threads
    // may therefore build a plan for the same class; later searches then return the one that
    // stands first.
    pthread_mutex_lock(&planLock);
    for (ClassPlan* p : plans)
        if (env->IsSameObject(p->cls, c)) {
            pthread_mutex_unlock(&planLock);
            return p;
        }
    pthread_mutex_unlock(&planLock);

    ClassPlan* plan = new ClassPlan();
    // The plan outlives this call, and later searches compare against this reference with
    // IsSameObject.
    plan->cls = (jclass)env->NewGlobalRef(c);
    plan->name = nameOfClass(env, c);
    plan->tooMany = false;
    // A class without a static int objectID raises an error here; it is cleared and recorded as
    // -1, which makes encodeHere fall back to Java serialization.
    jfieldID idField = env->GetStaticFieldID(c, "objectID", "I");
    if (idField == NULL) {
        env->ExceptionClear();
        plan->objectId = -1;
    } else {
        plan->objectId = env->GetStaticIntField(c, idField);
    }
    // Fields are listed also for classes without an id: such a class may still be registered to
    // decode the items of an id.
    {
        // Lists private fields too, but none inherited from a superclass, so only state declared
        // in the class itself gets a field number.
        jobjectArray fields = (jobjectArray)env->CallObjectMethod(c, _Class_getDeclaredFields);
        if (env->ExceptionCheck() || fields == NULL) {
            TEST_EXCEPTION(env);
            env->DeleteGlobalRef(plan->cls);
            delete plan;
            return NULL;
        }
        jsize n = env->GetArrayLength(fields);
        // A field with any of these three modifiers gets no number and does not travel.
        jint skip = _staticModifier | _finalModifier | _transientModifier;
        for (jsize i = 0; i < n; i++) {
            jobject f = env->GetObjectArrayElement(fields, i);
            jint mods = env->CallIntMethod(f, _Field_getModifiers);
            if (env->ExceptionCheck()) {
                TEST_EXCEPTION(env);
                // Unreadable modifiers are replaced by the mask itself, so that the test below
                // skips the field.
                mods = skip;
            }
            if ((mods & skip) != 0) {
                drop(env, f);
                continue;
            }
            jclass type = (jclass)env->CallObjectMethod(f, _Field_getType);
            if (env->ExceptionCheck()) TEST_EXCEPTION(env);
            FieldPlan fp;
            fp.typeName = nameOfClass(env, type);
            fp.kind = kindOf(fp.typeName, plan->objectId);
            fp.exactList = fp.typeName == "java.util.ArrayList";
            // True for ArrayList and its subclasses. A field declared as java.util.List is not
            // assignable to ArrayList and stays K_OTHER.
            if (fp.kind == K_OTHER && type != NULL && env->IsAssignableFrom(type, _ArrayListClass))
                fp.kind = K_LIST;
            fp.containerId = -1;
            if (fp.kind == K_LIST) {
                char name[64];
                // The number is the one this field is about to get, counting kept fields only:
                // with two fields already in the plan, the name is container_field_3_objectID.
                snprintf(name, sizeof name, "container_field_%d_objectID", (int)plan->fields.size() + 1);
                jfieldID cf = env->GetStaticFieldID(c, name, "I");
                if (cf == NULL)
                    env->ExceptionClear();
                else
                    fp.containerId = env->GetStaticIntField(c, cf);
            }
            fp.id = env->FromReflectedField(f);

            // Released in each round, because the number of fields is not bounded by the local
            // references of one native call.
            drop(env, type);
            drop(env, f);
            if (env->ExceptionCheck()) TEST_EXCEPTION(env);
            plan->fields.push_back(fp);
        }
        drop(env, fields);
        if (plan->fields.size() > 255) plan->tooMany = true;
    }
    pthread_mutex_lock(&planLock);
    // Published only now that it is complete, since other threads read plans without the lock.
    plans.push_back(plan);
    pthread_mutex_unlock(&planLock);
    return plan;
}

// The bytes of Java serialization of obj; false after an exception (cleared and logged).
bool serialize(JNIEnv* env, jobject obj, std::string& bytes) {
    const Streams& s = S(env);
    if (s.boutInit == NULL || s.ooutInit == NULL) return false;
    jobject bout = env->NewObject(s.bout, s.boutInit);
    jobject oout = bout != NULL ? env->NewObject(s.oout, s.ooutInit, bout) : NULL;
    if (oout != NULL) env->CallVoidMethod(oout, s.ooutWrite, obj);
    // ObjectOutputStream buffers its output, so without the flush toByteArray could miss the end
    // of the data.
    if (oout != NULL && !env->ExceptionCheck()) env->CallVoidMethod(oout, s.ooutFlush);
    bool ok = oout != NULL && !env->ExceptionCheck();
    // Also clears the exception, which the calls below need before they may run.
    if (!ok) TEST_EXCEPTION(env);
    jbyteArray a = bout != NULL ? (jbyteArray)env->CallObjectMethod(bout, s.boutToBytes) : NULL;
    if (a != NULL && !env->ExceptionCheck()) {
        jsize n = env->GetArrayLength(a);
        bytes.resize((size_t)n);
        if (n > 0) env->GetByteArrayRegion(a, 0, n, (jbyte*)&bytes[0]);
    }
    if (env->ExceptionCheck()) {
        TEST_EXCEPTION(env);
        ok = false;
    }
    drop(env, a);
    drop(env, oout);
    drop(env, bout);
    return ok;
}

// State of one encoding run. path holds the chain from the root to the current object, not all
// objects seen: one object referenced from two sibling fields is written twice, while a reference
// back to an ancestor is refused.
struct Encoder {
    JNIEnv* env;
    std::vector<jobject> path;  // objects being encoded, for cycles

    // Each level of the graph in a local frame of its own: deep graphs stay within the budget.
    int encode(int* id, MessageBase* m, jobject obj) {
        if (env->PushLocalFrame(16) != JNI_OK) {
            env->ExceptionClear();
            return 18;
        }
        // The references in path belong to frames of outer levels, which stay open until the inner
        // call returns.
        int rc = encodeHere(id, m, obj);
        env->PopLocalFrame(NULL);
        return rc;
    }
    int encodeHere(int* id, MessageBase* m, jobject obj);
    int field(MessageBase* m, const ClassPlan* plan, const FieldPlan& f, int n, jobject obj);
};

// Starts a field whose value is appended separately, as a container or an object item. The number
// goes into one byte, so n must be 1 to 255; 256 would become 0.
void fieldHead(MessageBase* m, int n) {
    unsigned char h[2] = {11, (unsigned char)n};
    m->appendBytes(h, 2);
}

// Writes one Java field as field n and returns 0, or a status that makes encodeHere stop.
// Primitives return from the first switch; the other kinds fetch one reference v and share the
// clean-up and exception test at the end.
int Encoder::field(MessageBase* m, const ClassPlan* plan, const FieldPlan& f, int n, jobject obj) {
    switch (f.kind) {
        case K_INT:
            m->writeInt32Field(n, env->GetIntField(obj, f.id));
            return 0;
        case K_BOOL:
            m->writeBoolField(n, env->GetBooleanField(obj, f.id) == 1);
            return 0;
        case K_LONG:
            m->writeInt64Field(n, env->GetLongField(obj, f.id));
            return 0;
        case K_FLOAT:
            m->writeFloatField(n, env->GetFloatField(obj, f.id));
            return 0;
        case K_DOUBLE:
            m->writeDoubleField(n, env->GetDoubleField(obj, f.id));
            return 0;
        default:
            break;
    }
    jobject v = f.kind == K_BOXED ? boxField(env, obj, f.id, f.typeName) : env->GetObjectField(obj, f.id);
    if (env->ExceptionCheck()) {
        int code = TEST_EXCEPTION(env);
        // TEST_EXCEPTION returns 0 for an ordinary Java exception; 18 then stands in, so that the
        // failure is not taken for success.
        return code != 0 ? code : 18;
    }
    int rc = 0;
    switch (f.kind) {
        case K_STRING: {
            char* s = jstringToUtf8(env, v);
            m->writeStringField(n, s);
            free(s);
            break;
        }
        case K_DATE:
            // A null date is written as 0, and the decoder turns 0 back into null.
            m->writeInt64Field(n, v != NULL ? env->CallLongMethod(v, _Date_getTime) : 0);
            env->ExceptionCheck();
            break;
        case K_ATTRIBUTES: {
            Attributes* a = unmakeAttributes(env, v);
            // NULL counts as a failure only if there was an object to convert; for a null field it
            // is written as a null object.
            if (v != NULL && a == NULL) {
                rc = 18;
                break;
            }
            m->writeObjectField(n, OBJ_ATTRIBUTES_ID, a);
            delete a;
            break;
        }
        case K_BYTES: {
            // A null array is written with length 0 and so arrives as an empty array.
            jsize len = v != NULL ? env->GetArrayLength((jarray)v) : 0;
            std::string b((size_t)len, '\0');
            if (len > 0) env->GetByteArrayRegion((jbyteArray)v, 0, len, (jbyte*)&b[0]);
            m->writeBytesField(n, (size_t)len, b.data());
            break;
        }
        case K_STRINGS_2402:
        case K_STRINGS: {
            if (v == NULL) {
                if (f.kind == K_STRINGS_2402)
                    m->writeStringArrayField(n, NULL);
                else
                    m->writeObjectField(n, OBJ_ANYARRAY_ID, NULL);
                break;
            }
            jsize len = env->GetArrayLength((jarray)v);
            std::vector<char*> texts;
            AnyArray* array = f.kind == K_STRINGS ? new AnyArray() : NULL;
            for (jsize i = 0; i < len; i++) {
                jobject e = env->GetObjectArrayElement((jobjectArray)v, i);
                char* t = jstringToUtf8(env, e);
                // Dropped for each element, since the array may be far longer than the 16
                // references reserved for this level.
                drop(env, e);
                if (array != NULL) {
                    array->append(t != NULL ? new Any(t, ANY_PLAIN_STRING) : NULL);
                    free(t);
                } else {
                    // This form has no null element: a null string travels as an empty one.
                    texts.push_back(t != NULL ? t : strdup(""));
                }
            }
            if (array != NULL) {
                m->writeObjectField(n, OBJ_ANYARRAY_ID, array);
                delete array;
            } else {
                // The array is passed without a count, so a NULL must mark its end. The loop below
                // may free that entry too, as free(NULL) does nothing.
                texts.push_back(NULL);
                m->writeStringArrayField(n, texts.data());
                for (char* t : texts) free(t);
            }
            break;
        }
        case K_OBJECT: {
            JavaObject* jo = NULL;
            // A null value still gives a JavaObject, one without data, which cToOpaqueJavaObject
            // reads back as null. If jo stays NULL, no field is written.
            rc = opaqueJavaObjectToC(env, v, &jo);
            if (rc == 0 && jo != NULL) m->writeObjectField(n, OBJ_JAVAOBJECT_ID, jo);
            delete jo;
            break;
        }
        case K_LIST: {
            // The container header needs an id, and only a static container_field_N_objectID of
            // the class supplies it.
            if (f.containerId < 0) {
                log(_debug_java, ERROR, 0, 0, "Java: class %s names no container id for field %d",
                    plan->name.c_str(), n);
                rc = 17;
                break;
            }
            if (v == NULL) break;  // no field: the decoder keeps its own value
            const Streams& s = S(env);
            fieldHead(m, n);
            // No element count is written; the decoder asks hasNext until the elements are used
            // up.
            m->writeContainerHeader(f.containerId);
            jint size = env->CallIntMethod(v, s.listSize);
            if (env->ExceptionCheck()) size = 0;
            // Stops at the first element that fails. The trailer is written even then, and rc
            // carries the failure to encodeHere.
            for (jint i = 0; rc == 0 && i < size && !env->ExceptionCheck(); i++) {
                jobject e = env->CallObjectMethod(v, s.listGet, i);
                if (env->ExceptionCheck()) drop(env, e);
                if (env->ExceptionCheck()) break;
                int eid = 0;
                rc = encode(&eid, m, e);
                drop(env, e);
            }
            if (env->ExceptionCheck()) {
                int code = TEST_EXCEPTION(env);
                if (rc == 0) rc = code != 0 ? code : 18;
            }
            m->writeContainerTrailer();
            break;
        }
        // Takes K_OTHER and K_BOXED, and encode also writes a null v as a null item. A byte field
        // holding 7, for example, becomes a java.lang.Byte; that class has no objectID, so the
        // field contains an item 101 with its serialized form.
        default: {
            fieldHead(m, n);
            log(_debug_java, TRACE, 0, 0, "Java: complexToC: it's complex %d", n);
            int eid = 0;
            rc = encode(&eid, m, v);
            log(_debug_java, TRACE, 0, 0, "Java: complexToC: complex decode returns %d", rc);
            break;
        }
    }
    drop(env, v);
    // Reports what the cases above left pending. Only a directory exception with a nonzero code
    // changes rc; other exceptions are logged and encoding goes on.
    if (env->ExceptionCheck()) {
        int code = TEST_EXCEPTION(env);
        if (rc == 0 && code != 0) rc = code;
    }
    return rc;
}

// Writes one object as an item. The tests for depth, cycle and id come before the first byte is
// appended, so an object refused by them leaves no partial item of its own. For null, *id is left
// as it was.
int Encoder::encodeHere(int* id, MessageBase* m, jobject obj) {
    if (obj == NULL) {
        m->writeObject(0, NULL);
        return 0;
    }
    // The root is checked with an empty path, so exactly MESG_MAX_DEPTH nested levels pass. The
    // bound also keeps the recursion off the end of the stack.
    if (path.size() >= MESG_MAX_DEPTH) {
        log(_debug_java, ERROR, 0, 0, "Java: object graph deeper than %d; not encoded", (int)MESG_MAX_DEPTH);
        return 18;
    }
    // Compares identity, not equals(): two equal but distinct objects on one path are no cycle.
    for (jobject o : path)
        if (env->IsSameObject(o, obj)) {
            log(_debug_java, ERROR, 0, 0, "Java: object graph with a cycle; not encoded");
            return 18;
        }
    jclass c = env->GetObjectClass(obj);
    ClassPlan* plan = planFor(env, c);
    drop(env, c);
    if (plan == NULL) return 18;
    if (_debug_java <= DEBUG)
        log(_debug_java, DEBUG, 0, 0, "Java: __complexToCObject: class = '%s', obj = %p, fid = %d",
            plan->name.c_str(), (void*)obj, plan->objectId);
    if (plan->objectId < 0) {
        if (!env->IsInstanceOf(obj, _SerializableClass)) {
            log(_debug_java, ERROR, 0, 0, "Internal error: class %s is not Serializable and has no objectID",
                plan->name.c_str());
            return 17;
        }
        log(_debug_java, DEBUG, 0, 0, "Java: encoding class = %s as binary object", plan->name.c_str());
        std::string bytes;
        serialize(env, obj, bytes);
        // decodeHere expects the same layout: one item with the bytes in field 1.
        m->writeObjectHeader(OBJ_JAVA_SERIALIZED_ID);
        m->writeBytesField(1, bytes.size(), bytes.data());
        m->writeObjectTrailer();
        *id = OBJ_JAVA_SERIALIZED_ID;
        return 0;
    }
    if (plan->tooMany) {
        log(0, "Java: class %s has more than 255 fields to encode; refused", plan->name.c_str());
        return 17;
    }
    *id = plan->objectId;
    log(_debug_java, TRACE, 0, 0, "Java: complexToC: objectID = %d", plan->objectId);
    m->writeObjectHeader(plan->objectId);
    // Only objects encoded field by field enter the path; serialized ones have returned above, as
    // they do not recurse through this encoder.
    path.push_back(obj);
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < plan->fields.size(); i++)
        rc = field(m, plan, plan->fields[i], (int)i + 1, obj);
    path.pop_back();
    // After a failing field the trailer is missing, so a nonzero status means that m does not hold
    // a complete item.
    if (rc != 0) return rc;
    m->writeObjectTrailer();
    return TEST_EXCEPTION(env);
}

// Holds _accessBlock for the setting of one field; released exactly once.
class AccessGuard {
public:
    AccessGuard() { _accessBlock.enter(); }
    ~AccessGuard() { _accessBlock.exit(); }
};

// State of one decoding run. depth counts the objects whose fields are being filled; the nesting
// is dictated by the message, so decodeHere has to bound it.
struct Decoder {
    JNIEnv* env;
    int depth;

    int decode(MessageBase::_BufferLocation* pos, MessageBase* m, jobject* out) {
        *out = NULL;
        if (env->PushLocalFrame(16) != JNI_OK) {
            env->ExceptionClear();
            return 18;
        }
        jobject o = NULL;
        // The object is created inside the local frame. PopLocalFrame then carries this one
        // reference over to the caller's frame and releases the others.
        int rc = decodeHere(pos, m, &o);
        *out = env->PopLocalFrame(o);
        return rc;
    }
    int decodeHere(MessageBase::_BufferLocation* pos, MessageBase* m, jobject* out);
    // 0, or the status that ends the whole decoding.
    int field(MessageBase* m, const ClassPlan* plan, const FieldPlan& f, int n, jobject obj);
};

// Logs the stream error and then calls recover, in this order so that the error is still there to
// be read. fmt must take exactly three ints: object id, field number and stream error.
void failed(MessageBase* m, int level, const char* fmt, int id, int n) {
    log(_debug_java, level, 0, 0, fmt, id, n, m->getError());
    m->recover();
}

// Reads field n and stores it in obj. In most cases a failing read is logged and answered with 0,
// so the field keeps what the constructor gave it and the next fields are still tried. Exceptions
// are a bad container header, a failing list element and a nonzero code from a Java exception,
// which end the decoding.
int Decoder::field(MessageBase* m, const ClassPlan* plan, const FieldPlan& f, int n, jobject obj) {
    const int id = plan->objectId;
    const char* const PRIM = "Java: decode failed. object id = %d, field = %d, stream error = %d";
    switch (f.kind) {
        case K_INT: {
            int v;
            if (m->readInt32Field(n, v) != 0) return failed(m, ERROR, PRIM, id, n), 0;
            // Taken after the read, so the lock covers the store alone and is not held while the
            // message is parsed.
            AccessGuard g;
            env->SetIntField(obj, f.id, v);
            return 0;
        }
        case K_BOOL: {
            bool v;
            if (m->readBoolField(n, v) != 0) return failed(m, ERROR, PRIM, id, n), 0;
            AccessGuard g;
            env->SetBooleanField(obj, f.id, v);
            return 0;
        }
        case K_LONG: {
            long long v;
            if (m->readInt64Field(n, v) != 0) return failed(m, ERROR, PRIM, id, n), 0;
            AccessGuard g;
            env->SetLongField(obj, f.id, v);
            return 0;
        }
        case K_FLOAT: {
            float v;
            if (m->readFloatField(n, v) != 0) return failed(m, ERROR, PRIM, id, n), 0;
            AccessGuard g;
            env->SetFloatField(obj, f.id, v);
            return 0;
        }
        case K_DOUBLE: {
            double v;
            if (m->readDoubleField(n, v) != 0) return failed(m, ERROR, PRIM, id, n), 0;
            AccessGuard g;
            env->SetDoubleField(obj, f.id, v);
            return 0;
        }
        default:
            break;
    }
    jobject v = NULL;
    int rc = 0;
    // False leaves the field untouched. True with v still NULL stores a Java null, which is how a
    // null in the message differs from an unreadable field.
    bool set = true;
    Kind kind = f.kind;
    // f.kind was chosen by the objectID of the registered class, but that class may be registered
    // for a different id. The id of the item decides which array form was sent, so the choice is
    // made again here.
    if (kind == K_STRINGS || kind == K_STRINGS_2402)
        kind = id == STRING_ARRAY_CLASS_ID ? K_STRINGS_2402 : K_STRINGS;
    switch (kind) {
        case K_STRING: {
            char* s = NULL;
            if (m->readStringField(n, s) != 0) {
                failed(m, ERROR, "Java: decode failed, object id = %d, field = %d, stream error = %d", id, n);
                set = false;
                break;
            }
            v = utf8ToJstring(env, s);
            MessageBase::freeString(s);
            break;
        }
        case K_DATE: {
            long long t;
            if (m->readInt64Field(n, t) != 0) {
                failed(m, ERROR, "Java: decode failed, object id = %d, field = %d, stream error = %d", id, n);
                set = false;
                break;
            }
            // 0 is the encoder's form of a null date, so v stays NULL.
            if (t != 0) v = env->NewObject(_DateClass, _Date_init, (jlong)t);
            break;
        }
        case K_ATTRIBUTES: {
            Translatable* t = NULL;
            if (m->readObjectField(n, OBJ_ATTRIBUTES_ID, &t) != 0) {
                failed(m, DEBUG, PRIM, id, n);
                set = false;
                break;
            }
            v = _makeAttributes(env, (Attributes*)t);
            delete t;
            break;
        }
        case K_BYTES: {
            size_t len = 0;
            char* b = NULL;
            if (m->readBytesField(n, len, b) != 0) {
                MessageBase::freeBytes(b);
                failed(m, ERROR, PRIM, id, n);
                set = false;
                break;
            }
            // Length 0 gives an empty array, not null.
            v = env->NewByteArray((jsize)len);
            if (v != NULL && len > 0) env->SetByteArrayRegion((jbyteArray)v, 0, (jsize)len, (const jbyte*)b);
            MessageBase::freeBytes(b);
            break;
        }
        case K_STRINGS_2402: {
            char** a = NULL;
            if (m->readStringArrayField(n, a) != 0) {
                MessageBase::freeStringArray(a);
                failed(m, DEBUG, PRIM, id, n);
                set = false;
                break;
            }
            if (a != NULL) {
                // The array ends at a NULL entry, as the encoder wrote it; a NULL array skips this
                // part and is stored as null.
                jsize count = 0;
                while (a[count] != NULL) count++;
                v = env->NewObjectArray(count, _StringClass, NULL);
                for (jsize i = 0; v != NULL && i < count && !env->ExceptionCheck(); i++) {
                    jstring s = utf8ToJstring(env, a[i]);
                    env->SetObjectArrayElement((jobjectArray)v, i, s);
                    drop(env, s);
                }
            }
            MessageBase::freeStringArray(a);
            break;
        }
        case K_STRINGS: {
            Translatable* t = NULL;
            if (m->readObjectField(n, OBJ_ANYARRAY_ID, &t) != 0) {
                failed(m, DEBUG, PRIM, id, n);
                set = false;
                break;
            }
            AnyArray* a = (AnyArray*)t;
            if (a != NULL) {
                // The elements start as null, so an entry that is NULL or not a string is passed
                // over and its slot stays null.
                v = env->NewObjectArray(a->size(), _StringClass, NULL);
                for (int i = 0; v != NULL && i < a->size() && !env->ExceptionCheck(); i++) {
                    Any* e = a->get(i);
                    if (e == NULL) continue;
                    if (e->getType() != ANY_STRING) {
                        log(_debug_java, ERROR, 0, 0,
                            "Java: decode failed. No string found decoding array. object id = %d, field = %d",
                            id, n);
                        log(0, "Logic Error: %s", "no string found decoding string array");
                        continue;
                    }
                    jstring s = utf8ToJstring(env, e->getText());
                    env->SetObjectArrayElement((jobjectArray)v, i, s);
                    drop(env, s);
                }
            }
            delete a;
            break;
        }
        case K_OBJECT:
            // For an event the value is an item of its own, not a JavaObject wrapper, so it is
            // decoded like K_OTHER.
            if (id != OBJ_QIBEVENT_ID) {
                Translatable* t = NULL;
                if (m->readObjectField(n, OBJ_JAVAOBJECT_ID, &t) != 0) {
                    failed(m, DEBUG, PRIM, id, n);
                    set = false;
                    break;
                }
                rc = cToOpaqueJavaObject(env, (JavaObject*)t, &v);
                delete t;
                if (rc != 0) set = false;
                break;
            }
            // Events hold their result object whole.
            [[fallthrough]];
        case K_OTHER:
        case K_BOXED:
        case K_LIST:
            // Only a field declared as ArrayList itself can take the plain ArrayList built here. A
            // field of a subclass could not hold it, so it goes to the general object branch
            // below.
            if (f.kind == K_LIST && f.exactList) {
                MessageBase::_BufferLocation* found = m->findField(n);
                if (found == NULL) {
                    failed(m, DEBUG, PRIM, id, n);
                    set = false;
                    break;
                }
                // A copy, because p moves forward with each element while the found position
                // should stay as it is.
                MessageBase::_BufferLocation p = *found;
                int cid = 0;
                if (m->readContainerHeader(&p, &cid) != 0) {
                    failed(m, DEBUG, PRIM, id, n);
                    return 28;
                }
                v = env->NewObject(_ArrayListClass, _ArrayList_init);
                while (v != NULL && !env->ExceptionCheck() && m->hasNext(&p)) {
                    jobject e = NULL;
                    // Unlike a nested object in a plain field, an element that fails ends the
                    // whole decoding, and the partly filled list is not stored.
                    rc = decode(&p, m, &e);
                    if (rc != 0) {
                        drop(env, e);
                        failed(m, DEBUG,
                               "Java: decode of array element failed. object id = %d, field = %d, stream "
                               "error = %d",
                               id, n);
                        drop(env, v);
                        return rc;
                    }
                    env->CallBooleanMethod(v, _ArrayList_add, e);
                    env->ExceptionCheck();
                    drop(env, e);
                }
                m->readContainerTrailer(&p);
                m->recover();
                break;
            }
            {
                MessageBase::_BufferLocation* found = m->findField(n);
                if (found == NULL) {
                    failed(
                        m, DEBUG,
                        "Java: decode of java object failed. object id = %d, field = %d, stream error = %d",
                        id, n);
                    set = false;
                    break;
                }
                MessageBase::_BufferLocation p = *found;
                // If the nested object fails, rc stays 0: only this field is given up, and the
                // fields after it are still read.
                int r = decode(&p, m, &v);
                if (r != 0) {
                    failed(
                        m, DEBUG,
                        "Java: decode of java object failed. object id = %d, field = %d, stream error = %d",
                        id, n);
                    drop(env, v);
                    v = NULL;
                    set = false;
                }
            }
            break;
        default:
            set = false;
            break;
    }
    // Skipped while an exception is pending, since JNI field stores are not allowed then. The
    // exception is reported below, and an ordinary one lets decoding continue with the field
    // unchanged.
    if (set && !env->ExceptionCheck()) {
        AccessGuard g;
        if (f.kind == K_BOXED)
            unboxField(env, obj, f.id, f.typeName, v);
        else
            env->SetObjectField(obj, f.id, v);
    }
    drop(env, v);
    if (env->ExceptionCheck()) {
        int code = TEST_EXCEPTION(env);
        if (code != 0) return code;
    }
    return rc == 0 ? 0 : rc;
}

// Makes the Java object for the item at pos. indexObjectForRead opens the item, and once it has
// succeeded each path must call freeIndexObject before it returns; a new branch has to do the
// same.
int Decoder::decodeHere(MessageBase::_BufferLocation* pos, MessageBase* m, jobject* out) {
    *out = NULL;
    if (depth >= MESG_MAX_DEPTH) return 18;
    int id = 0;
    int rc = m->indexObjectForRead(pos, &id);
    // A null item is a valid value: the status is 0 and *out stays NULL.
    if (rc == MESG_ERR_NULL_OBJECT) {
        log(_debug_java, TRACE, 0, 0, "Java: complexToJava: returning object null");
        return 0;
    }
    if (rc != 0) return 18;
    if (id == OBJ_ATTRIBUTES_ID) {
        Xlator fn = MessageBase::findXlatorFn(OBJ_ATTRIBUTES_ID);
        Translatable* t = NULL;
        // Attributes have a native translator, so the item is first read into a C++ object and
        // then converted. No registered translator counts as a failed read.
        int r = fn != NULL ? fn(m, &t, 2) : -1;
        m->freeIndexObject();
        if (r != 0) {
            delete t;
            m->recover();
            return 18;
        }
        *out = _makeAttributes(env, (Attributes*)t);
        delete t;
        log(_debug_java, TRACE, 0, 0, "Java: complexToJava: attributes");
        return 0;
    }
    if (id == OBJ_JAVA_SERIALIZED_ID) {
        log(_debug_java, TRACE, 0, 0, "Java: complexToC: serialized java object");
        size_t len = 0;
        char* bytes = NULL;
        int r = m->readBytesField(1, len, bytes);
        // Released before the status is looked at, so the failing and the successful path are both
        // covered.
        m->freeIndexObject();
        if (r != 0) {
            MessageBase::freeBytes(bytes);
            m->recover();
            return 18;
        }
        *out = readSerializedObject(env, bytes, len);
        MessageBase::freeBytes(bytes);
        int code = TEST_EXCEPTION(env);
        // An object that the filter refuses raises an ordinary exception, for which code is 0. The
        // item then decodes as null and decoding goes on.
        if (code != 0 || *out == NULL) {
            drop(env, *out);
            *out = NULL;
        }
        return code;
    }
    log(_debug_java, TRACE, 0, 0, "Java: complexToJava: searching decode list for %d", id);
    jclass cls = NULL;
    // registerClass adds at the front, so the newest entry for an id wins: after A and then B are
    // registered for 500, items 500 become B.
    for (DecodeEntry* e = _decodeList; e != NULL && cls == NULL; e = e->next)
        if (e->typeId == id) cls = e->javaClass;
    if (cls == NULL) {
        log(_debug_java, WARNING, 0, 0, "Java: Warning: no registered java object id: %d", id);
        m->freeIndexObject();
        return 17;
    }
    ClassPlan* plan = planFor(env, cls);
    // The object is built by its constructor without arguments and filled afterwards, so a class
    // lacking one cannot be decoded.
    jmethodID init = env->GetMethodID(cls, "<init>", "()V");
    if (init == NULL || plan == NULL) {
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: Error: no default constructor for class: %s",
            plan ? plan->name.c_str() : "?");
        log(_debug_java, ERROR, 0, 0, "Java:     it cannot be serialized/deserialized");
        m->freeIndexObject();
        return 26;
    }
    *out = env->NewObject(cls, init);
    if (*out == NULL || env->ExceptionCheck()) {
        int code = TEST_EXCEPTION(env);
        m->freeIndexObject();
        return code != 0 ? code : 26;
    }
    log(_debug_java, TRACE, 0, 0, "Java: complexToJava: decoder decoding object %d", id);
    // Decoded by the plan of the registered class, with the id of the item.
    ClassPlan view = *plan;
    // The cached plan is shared between threads and must not change, so the id of the item is set
    // in a copy.
    view.objectId = id;
    depth++;
    rc = 0;
    // Uses the encoder's numbering: entry 0 of the plan is field 1. Nothing returns between
    // depth++ and depth--, so the count is right again even after a failure.
    for (size_t i = 0; rc == 0 && i < plan->fields.size(); i++)
        rc = field(m, &view, plan->fields[i], (int)i + 1, *out);
    depth--;
    m->freeIndexObject();
    if (rc != 0) return rc;
    return TEST_EXCEPTION(env);
}

}  // namespace

// Each call gets an Encoder with an empty path, so cycles and depth are judged per message object.
// *id receives the id that was written; for null it is not set.
int __complexToCObject(int* id, MessageBase* m, JNIEnv* env, jobject obj) {
    Encoder e{env, {}};
    return e.encode(id, m, obj);
}

// Decoding starts at depth 0. On success *out is a local reference in the caller's frame, or NULL
// for a null object.
int __complexToJavaObject(MessageBase::_BufferLocation* pos, MessageBase* m, JNIEnv* env, jobject* out) {
    Decoder d{env, 0};
    return d.decode(pos, m, out);
}

// Serializes obj into a new JavaObject that the caller must delete. null gives an object without
// data, not NULL. Exceptions are tested after each step, so that the code of a directory exception
// reaches the caller and the next Java call starts with nothing pending.
int opaqueJavaObjectToC(JNIEnv* env, jobject obj, JavaObject** out) {
    *out = NULL;
    if (obj == NULL) {
        *out = new JavaObject(NULL, 0);
        return 0;
    }
    std::string bytes;
    const Streams& s = S(env);
    jobject bout = env->NewObject(s.bout, s.boutInit);
    int code = TEST_EXCEPTION(env);
    jobject oout = NULL;
    if (code == 0 && bout != NULL) {
        oout = env->NewObject(s.oout, s.ooutInit, bout);
        code = TEST_EXCEPTION(env);
    }
    if (code == 0 && oout != NULL) {
        env->CallVoidMethod(oout, s.ooutWrite, obj);
        code = TEST_EXCEPTION(env);
    }
    if (code == 0 && oout != NULL) {
        env->CallVoidMethod(oout, s.ooutFlush);
        code = TEST_EXCEPTION(env);
    }
    if (code == 0 && bout != NULL) {
        jbyteArray a = (jbyteArray)env->CallObjectMethod(bout, s.boutToBytes);
        code = TEST_EXCEPTION(env);
        if (code == 0 && a != NULL) {
            jsize n = env->GetArrayLength(a);
            bytes.resize((size_t)n);
            if (n > 0) env->GetByteArrayRegion(a, 0, n, (jbyte*)&bytes[0]);
            *out = new JavaObject(bytes.data(), bytes.size());
        }
        drop(env, a);
    }
    drop(env, oout);
    drop(env, bout);
    return code;
}

// Counterpart of opaqueJavaObjectToC: no object, no data or length 0 all mean null, with status 0.
// The caller keeps ownership of object.
int cToOpaqueJavaObject(JNIEnv* env, JavaObject* object, jobject* out) {
    *out = NULL;
    if (object == NULL || object->data == NULL || object->length == 0) return 0;
    *out = readSerializedObject(env, object->data, object->length);
    int code = TEST_EXCEPTION(env);
    if (code != 0 && *out != NULL) {
        drop(env, *out);
        *out = NULL;
    }
    return code;
}

// Both ways of reading serialized bytes from a message end here, so the filter is applied in one
// place. When Java throws, the result is NULL and the exception is still pending; callers must run
// TEST_EXCEPTION next. NULL with nothing pending means a serialized null or a missing stream
// class.
jobject readSerializedObject(JNIEnv* env, const char* data, size_t length) {
    const Streams& s = S(env);
    if (s.specialInit == NULL || s.binInit == NULL || s.readObject == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: no SpecialObjectInputStream; serialized objects are not read");
        return NULL;
    }
    jbyteArray a = env->NewByteArray((jsize)length);
    if (a == NULL) return NULL;
    env->SetByteArrayRegion(a, 0, (jsize)length, (const jbyte*)data);
    jobject bin = env->NewObject(s.bin, s.binInit, a);
    jobject in = bin != NULL && !env->ExceptionCheck() ? env->NewObject(s.special, s.specialInit, bin) : NULL;
    jobject result = NULL;
    if (in != NULL && !env->ExceptionCheck()) {
        if (s.filter == NULL || s.setFilter == NULL) {
            // Without a filter nothing is read: an unfiltered stream would admit any class.
            jobject e = makeIOException(env, "no serialization filter");
            if (e != NULL) env->Throw((jthrowable)e);
            drop(env, e);
        } else {
            // The filter must be set before readObject, because it is consulted while the stream
            // names its classes. If setting it throws, nothing is read.
            env->CallVoidMethod(in, s.setFilter, s.filter);
            if (!env->ExceptionCheck()) result = env->CallObjectMethod(in, s.readObject);
        }
    }
    // DeleteLocalRef is among the few JNI calls allowed while an exception is pending, so the
    // clean-up can precede the test.
    drop(env, in);
    drop(env, bin);
    drop(env, a);
    if (env->ExceptionCheck()) {
        drop(env, result);
        return NULL;
    }
    return result;
}

// Makes items of this id decode into objects of c. The global reference is needed because c is
// valid only during this call, while the entry stays in _decodeList. A null class is ignored,
// though the thread's environment has been recorded by then.
extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibraneImpl_registerClass(JNIEnv* env, jobject,
                                                                                  jint id, jclass c) {
    qibSetEnv(env);
    if (c == NULL) return;
    DecodeEntry* e = (DecodeEntry*)calloc(1, sizeof(DecodeEntry));
    e->typeId = id;
    e->javaClass = (jclass)env->NewGlobalRef(c);
    // The new entry goes to the front, ahead of an earlier one with the same id.
    e->next = _decodeList;
    _decodeList = e;
}
