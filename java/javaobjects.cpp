// Java objects, classes, collections and variable sets as script objects. Scripts run on the Java
// thread that called the parser, so every call here takes that thread's environment.
#include "java/javaobjects.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "java/jtext.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "java/scriptroot.h"
#include "java/zemconvert.h"
#include "runtime/log.h"
#include "zem/any.h"
#include "zem/parser.h"

namespace {

// f, a call into host code a run makes, with zem's lock let go of meanwhile.
template <class F>
auto callOut(F f) -> decltype(f()) {
    HeapCallOut out;
    return f();
}

struct JavaMembers {
    jmethodID callHelper;
    jmethodID getErrorCode, getCause;
    jclass indexError, abstractList, abstractMap;  // global
    jmethodID listSet, mapPut, classIsArray;
    jmethodID getSubSet, getVariable, setVariable, defineVariable;
};

jclass globalClass(JNIEnv* env, const char* name) {
    jclass c = env->FindClass(name);
    if (c == NULL) {
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: no class %s for the Java objects of scripts", name);
        return NULL;
    }
    jclass g = (jclass)env->NewGlobalRef(c);
    env->DeleteLocalRef(c);
    return g;
}

jmethodID member(JNIEnv* env, jclass c, const char* name, const char* sig, bool isStatic = false) {
    if (c == NULL) return NULL;
    jmethodID m = isStatic ? env->GetStaticMethodID(c, name, sig) : env->GetMethodID(c, name, sig);
    if (m == NULL) {
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: no method %s%s for the Java objects of scripts", name, sig);
    }
    return m;
}

JavaMembers* fillMembers(JNIEnv* env) {
    JavaMembers* m = new JavaMembers();
    m->callHelper =
        member(env, _Parser, "callHelper",
               "(Ljava/lang/Object;Lcom/drel/qibrane/Principal;Ljava/lang/String;[Ljava/lang/Object;)"
               "Ljava/lang/Object;",
               true);
    m->getErrorCode = member(env, _DirectoryExceptionClass, "getErrorCode", "()I");
    jclass t = env->FindClass("java/lang/Throwable");
    m->getCause = member(env, t, "getCause", "()Ljava/lang/Throwable;");
    if (t != NULL) env->DeleteLocalRef(t);
    env->ExceptionClear();
    m->indexError = globalClass(env, "java/lang/IndexOutOfBoundsException");
    m->abstractList = globalClass(env, "java/util/AbstractList");
    m->abstractMap = globalClass(env, "java/util/AbstractMap");
    m->listSet = member(env, m->abstractList, "set", "(ILjava/lang/Object;)Ljava/lang/Object;");
    m->mapPut =
        member(env, m->abstractMap, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    m->classIsArray = member(env, _ClassClass, "isArray", "()Z");
    jclass vs = _AbstractVariableSet;
    m->getSubSet =
        member(env, vs, "getSubSet", "(Ljava/lang/String;)Lcom/drel/qibrane/zem/AbstractVariableSet;");
    m->getVariable = member(env, vs, "getVariable", "(Ljava/lang/String;)Ljava/lang/Object;");
    m->setVariable = member(env, vs, "setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    m->defineVariable = member(env, vs, "defineVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    return m;
}

const JavaMembers& J(JNIEnv* env) {
    static JavaMembers* members = fillMembers(env);
    return *members;
}

void drop(JNIEnv* env, jobject o) {
    if (o != NULL) env->DeleteLocalRef(o);
}

// Global references of wrappers that may die on a thread without Java go through the worker.
void releaseGlobal(jobject ref) {
    if (ref == NULL) return;
    JNIEnv* env = NULL;
    if (_thisVM != NULL && _thisVM->GetEnv((void**)&env, JNI_VERSION_1_8) == JNI_OK && env != NULL)
        env->DeleteGlobalRef(ref);
    else
        qib_DeleteObjectRef(ref);
}

// The Java form of a value a script stores into a Java object; null and undefined are Java null.
// 0, or the conversion's status.
int valueToJava(JNIEnv* env, const Any* value, jobject* out) {
    *out = NULL;
    if (value == NULL || value->getType() == ANY_NULL || value->getType() == ANY_UNDEFINED) return 0;
    // A Java object the script holds goes back as itself.
    Translatable* t = value->getRefTarget();
    if (t != NULL && t->getObjectID() >= JAVA_OBJECT_FIRST_ID &&
        (dynamic_cast<JavaObjectReference*>(t) || dynamic_cast<JavaPrototype*>(t))) {
        *out = anyToJavaForZem(env, value);
        return 0;
    }
    return zemToJavaObject(env, out, value);
}

// The error code a DirectoryException carries; 25 when it cannot be read or is 0.
int directoryCode(JNIEnv* env, jthrowable t) {
    const JavaMembers& j = J(env);
    if (j.getErrorCode == NULL) return JAVA_UNEXPECTED_EXCEPTION;
    jint code = env->CallIntMethod(t, j.getErrorCode);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return JAVA_UNEXPECTED_EXCEPTION;
    }
    return code != 0 ? code : JAVA_UNEXPECTED_EXCEPTION;
}

bool isDirectoryException(JNIEnv* env, jobject t) {
    return t != NULL && _DirectoryExceptionClass != NULL && env->IsInstanceOf(t, _DirectoryExceptionClass);
}

// A frame for the local references of one call out of a script; false when the VM has no room.
bool pushFrame(JNIEnv* env, int size) {
    if (env->PushLocalFrame(size) == 0) return true;
    env->ExceptionClear();
    log(0, "Java: no room for the local references of a script call");
    return false;
}

}  // namespace

JNIEnv* currentJavaEnv() {
    JNIEnv* env = NULL;
    if (_thisVM == NULL || _thisVM->GetEnv((void**)&env, JNI_VERSION_1_8) != JNI_OK || env == NULL) {
        log(0, "Java: a script reached a Java object on a thread that is not attached to Java");
        return NULL;
    }
    return env;
}

// ---- JavaObjectReference

JavaObjectReference::JavaObjectReference(JNIEnv* env, jobject obj, int32_t id)
    : typeId(id), object(env->NewGlobalRef(obj)) {
    if (_debug_zem <= TRACE)
        log(0, "JNI: created object reference, this = %p, for object %p", (void*)this, (void*)object);
}

JavaObjectReference::~JavaObjectReference() {
    if (_debug_zem <= TRACE)
        log(0, "JNI: destroyed object reference, this = %p, for object %p", (void*)this, (void*)object);
    qib_DeleteObjectRef(object);
}

char* JavaObjectReference::toString(Parser* p) {
    if (p == NULL) {
        log(0, "JNI: FATAL: parser was null in JavaObjectReference::toString()");
        return strdup("<ERROR>");
    }
    Translatable* proto = Parser::findPrototype(this);
    if (proto == NULL) {
        log(0, "Warning: object of type %d has no registered prototype", (int)typeId);
        return NULL;
    }
    Any* result = NULL;
    Any* noArgs[1] = {NULL};
    int rc = proto->callMemberFn(p, &result, this, "toJSON", noArgs);
    char* text = NULL;
    if (rc == 0 && result != NULL && result->getType() == ANY_STRING) text = result->takeText();
    delete result;
    return text;
}

// ---- JavaPrototype

JavaPrototype::JavaPrototype(JNIEnv* env, jclass c, int32_t id)
    : typeId(id), cls((jclass)env->NewGlobalRef(c)) {}

JavaPrototype::~JavaPrototype() { qib_DeleteObjectRef(cls); }

int JavaPrototype::construct(Parser*, Any**, Translatable**) const { return JAVA_NOT_IMPLEMENTED; }

int JavaPrototype::callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) {
    JNIEnv* env = currentJavaEnv();
    if (env == NULL) return JAVA_UNEXPECTED_EXCEPTION;
    const JavaMembers& j = J(env);
    if (j.callHelper == NULL || member == NULL) return JAVA_UNEXPECTED_EXCEPTION;
    jobject target = NULL;
    if (self != NULL && self->isPrototype()) {
        target = cls;
    } else if (JavaObjectReference* r = dynamic_cast<JavaObjectReference*>(self)) {
        target = r->getObject();
    } else {
        log(0, "JavaObject: %s was called on an object that holds no Java object", member);
        return JAVA_UNEXPECTED_EXCEPTION;
    }
    int n = 0;
    while (args && args[n]) n++;
    if (!pushFrame(env, 8)) return JAVA_UNEXPECTED_EXCEPTION;
    // The global reference goes with its wrapper, which another thread may free while the lock is
    // let go of for the call: the VM is handed a reference of this call's own.
    target = env->NewLocalRef(target);
    jobjectArray array = env->NewObjectArray(n, _ObjectClass, NULL);
    for (int i = 0; array != NULL && i < n; i++) {
        ObjRef keep;
        jobject o = anyToJavaForZem(env, scriptArg(p, args[i], &keep));
        env->SetObjectArrayElement(array, i, o);
        drop(env, o);
    }
    jobject principal = env->ExceptionCheck() ? NULL : makePrincipalShadow(env, p ? p->principal : NULL);
    jstring name = env->ExceptionCheck() ? NULL : utf8ToJstring(env, member);
    jobject r = NULL;
    if (!env->ExceptionCheck()) {
        // The method may hand what it was given to other threads and wait for them.
        HeapCallOut out;
        r = env->CallStaticObjectMethod(_Parser, j.callHelper, target, principal, name, array);
    }
    int rc = 0;
    if (!env->ExceptionCheck()) {
        *result = javaToAnyForZem(env, r);
        if (env->ExceptionCheck()) {
            // A returned object whose class has no objectID: nothing the script can hold.
            testAndLogException(env, "JavaObject: the result of a Java method cannot reach the script");
            delete *result;
            *result = NULL;
            rc = JAVA_MARSHALL_ERROR;
        }
    } else {
        // The exception is the method's own object: its message, trace and code are its own code,
        // which runs with zem's lock let go of, as the method did.
        HeapCallOut out;
        jthrowable t = env->ExceptionOccurred();
        logStackTrace(env, "There was an exception in callHelper", t);
        env->ExceptionClear();
        if (isDirectoryException(env, t)) {
            rc = directoryCode(env, t);
        } else {
            log(0, "JavaObject: Warning: There was an execution exception");
            jobject cause = j.getCause ? env->CallObjectMethod(t, j.getCause) : NULL;
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
                cause = NULL;
            }
            rc = isDirectoryException(env, cause) ? directoryCode(env, (jthrowable)cause)
                                                  : JAVA_UNEXPECTED_EXCEPTION;
        }
    }
    env->PopLocalFrame(NULL);
    return rc;
}

const char* javaPrototypeName(const char* className) {
    const char* dot = strchr(className, '.');
    if (dot == NULL) return className;
    const char* dollar = strchr(dot + 1, '$');
    return dollar ? dollar + 1 : dot + 1;
}

bool registerJavaPrototype(JNIEnv* env, jclass cls) {
    if (cls == NULL) return false;
    jfieldID f = env->GetStaticFieldID(cls, "objectID", "I");
    if (f == NULL) return false;
    jint id = env->GetStaticIntField(cls, f);
    jobject n = env->CallObjectMethod(cls, _Class_getName);
    char* className = env->ExceptionCheck() ? NULL : jstringToUtf8(env, n);
    drop(env, n);
    if (className == NULL) {
        testAndLogException(env, "Java: registerPrototype");
        return false;
    }
    JavaPrototype* proto = new JavaPrototype(env, cls, id);
    Parser::registerObject(id, javaPrototypeName(className), proto, false);
    // A repeated registration is ignored: nothing pinned this one.
    if (proto->refCount() == 0) delete proto;
    free(className);
    return true;
}

// ---- JavaTranslatable

JavaTranslatable::JavaTranslatable(JNIEnv* env, jobject obj)
    : list(false),
      map(false),
      array(false),
      primitive(false),
      attributes(false),
      objectArray(false),
      object(env->NewGlobalRef(obj)) {
    const JavaMembers& j = J(env);
    jclass c = obj ? env->GetObjectClass(obj) : NULL;
    if (c == NULL) return;
    attributes = _JavaAttributesClass != NULL && env->IsAssignableFrom(c, _JavaAttributesClass);
    list = j.abstractList != NULL && env->IsAssignableFrom(c, j.abstractList);
    map = j.abstractMap != NULL && env->IsAssignableFrom(c, j.abstractMap);
    array = j.classIsArray != NULL && env->CallBooleanMethod(c, j.classIsArray);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        array = false;
    }
    primitive = _Class_isPrimitive != NULL && env->CallBooleanMethod(c, _Class_isPrimitive);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        primitive = false;
    }
    // Only arrays of objects take stores through JNI's object-array call.
    if (array) {
        jobject n = env->CallObjectMethod(c, _Class_getName);
        char* name = env->ExceptionCheck() ? NULL : jstringToUtf8(env, n);
        objectArray = name != NULL && (name[1] == 'L' || name[1] == '[');
        free(name);
        drop(env, n);
    }
    env->ExceptionClear();
    drop(env, c);
}

JavaTranslatable::~JavaTranslatable() { releaseGlobal(object); }

int JavaTranslatable::setArrayElement(Parser* p, const Any* index, Any* value) {
    std::unique_ptr<Any> owned(value);
    JNIEnv* env = currentJavaEnv();
    if (env == NULL) return JAVA_UNEXPECTED_EXCEPTION;
    const JavaMembers& j = J(env);
    ObjRef keepIndex, keepValue;
    const Any* i = scriptArg(p, index, &keepIndex);
    const Any* v = scriptArg(p, value, &keepValue);
    if (!map && !list && !array) return JAVA_UNSUPPORTED_ARRAY_OP;
    if (!pushFrame(env, 8)) return JAVA_UNEXPECTED_EXCEPTION;
    // The collection's calls let the lock go: the VM gets a reference of this call's own.
    jobject self = env->NewLocalRef(object);
    int rc = 0;
    jobject jv = NULL;
    if (map) {
        jobject key = NULL;
        if (valueToJava(env, i, &key) != 0 || valueToJava(env, v, &jv) != 0)
            rc = JAVA_MARSHALL_ERROR;
        else
            // The map's own code is host code, as a method a script calls is.
            drop(env, callOut([&] { return env->CallObjectMethod(self, j.mapPut, key, jv); }));
    } else if (i == NULL || (i->getType() != ANY_INT32 && i->getType() != ANY_INT64)) {
        rc = JAVA_UNSUPPORTED_ARRAY_OP;
    } else if (array && !objectArray) {
        // Arrays of a primitive type hold no objects to store.
        rc = JAVA_UNSUPPORTED_ARRAY_OP;
    } else {
        jint position = i->getType() == ANY_INT32 ? (jint)i->getInt32() : (jint)(int32_t)i->getInt64();
        if (valueToJava(env, v, &jv) != 0) {
            rc = JAVA_MARSHALL_ERROR;
        } else if (array) {
            env->SetObjectArrayElement((jobjectArray)self, position, jv);
        } else {
            drop(env, callOut([&] { return env->CallObjectMethod(self, j.listSet, position, jv); }));
        }
    }
    if (env->ExceptionCheck()) {
        // What the collection threw is its own code's object, read with the lock let go of.
        HeapCallOut out;
        jthrowable t = env->ExceptionOccurred();
        env->ExceptionClear();
        if (j.indexError != NULL && env->IsInstanceOf(t, j.indexError)) {
            rc = JAVA_INDEX_OUT_OF_BOUNDS;
        } else {
            logStackTrace(env, "JavaObject: an element assignment failed", t);
            env->ExceptionClear();
            rc = JAVA_UNEXPECTED_EXCEPTION;
        }
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// ---- JavaAbstractVariableSetWrapper

JavaAbstractVariableSetWrapper::JavaAbstractVariableSetWrapper(jobject globalRef)
    : object(globalRef), lastRead(NULL) {}

JavaAbstractVariableSetWrapper::~JavaAbstractVariableSetWrapper() {
    delete lastRead;
    releaseGlobal(object);
}

void JavaAbstractVariableSetWrapper::setReadOnly(bool) {
    log(_debug_java, ERROR, 0, 0, "Java: LOGIC ERROR: Cannot modify immutability of java varset from C");
}

bool JavaAbstractVariableSetWrapper::set(const char*, AbstractVarSet*) {
    log(0, "LOGIC ERROR: Cannot defind java varset from C");
    return false;
}

bool JavaAbstractVariableSetWrapper::define(const char*, AbstractVarSet*) {
    log(_debug_java, ERROR, 0, 0, "Java: LOGIC ERROR: Cannot defind java varset from C");
    return false;
}

ObjRef* JavaAbstractVariableSetWrapper::getSubSet(const char* name) const {
    JNIEnv* env = currentJavaEnv();
    if (env == NULL || J(env).getSubSet == NULL) return NULL;
    jstring n = utf8ToJstring(env, name);
    jobject r = NULL;
    if (!env->ExceptionCheck()) {
        // The set's own code runs with the lock let go of, as a Java method a script calls does; the
        // VM gets a reference of the call's own, not one a freed wrapper would delete.
        jobject self = env->NewLocalRef(object);
        {
            HeapCallOut out;
            r = env->CallObjectMethod(self, J(env).getSubSet, n);
        }
        drop(env, self);
    }
    drop(env, n);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        drop(env, r);
        return NULL;
    }
    if (r == NULL) return NULL;
    jobject global = env->NewGlobalRef(r);
    drop(env, r);
    return global ? new ObjRef(new JavaAbstractVariableSetWrapper(global)) : NULL;
}

Any* JavaAbstractVariableSetWrapper::get(const char* name) const {
    JNIEnv* env = currentJavaEnv();
    if (env == NULL || J(env).getVariable == NULL) return NULL;
    jstring n = utf8ToJstring(env, name);
    jobject r = NULL;
    if (!env->ExceptionCheck()) {
        jobject self = env->NewLocalRef(object);
        {
            HeapCallOut out;
            r = env->CallObjectMethod(self, J(env).getVariable, n);
        }
        drop(env, self);
    }
    drop(env, n);
    // Java null is a name the set does not hold, so sub-sets and outer scopes are asked next.
    Any* v = NULL;
    if (!env->ExceptionCheck() && r != NULL) v = javaToAnyForZem(env, r);
    drop(env, r);
    if (env->ExceptionCheck()) {
        {
            // Nothing stays pending for the script's Java caller: the variable reads as missing. The
            // exception's message is the set's own code.
            HeapCallOut out;
            testAndLogException(env, "Java: a variable of a Java variable set cannot be read");
        }
        delete v;
        return NULL;
    }
    // The scope keeps what get hands out: the previous read is done with by now.
    delete lastRead;
    lastRead = v;
    return v;
}

bool JavaAbstractVariableSetWrapper::set(const char* name, Any* value) {
    JNIEnv* env = currentJavaEnv();
    if (env == NULL || J(env).setVariable == NULL) return false;
    if (!pushFrame(env, 4)) return false;
    jobject jv = NULL;
    bool ok = valueToJava(env, value, &jv) == 0;
    if (ok) {
        jstring n = utf8ToJstring(env, name);
        if (!env->ExceptionCheck()) {
            jobject self = env->NewLocalRef(object);
            HeapCallOut out;
            env->CallVoidMethod(self, J(env).setVariable, n, jv);
        }
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            ok = false;
        }
    }
    env->PopLocalFrame(NULL);
    if (ok) delete value;
    return ok;
}

bool JavaAbstractVariableSetWrapper::define(const char* name, Any* value) {
    log(_debug_java, DEBUG, 0, 0, "Java: JavaVarSet::define: %s -> %p", name, (void*)value);
    JNIEnv* env = currentJavaEnv();
    if (env == NULL || J(env).defineVariable == NULL) return false;
    if (!pushFrame(env, 4)) return false;
    jobject jv = NULL;
    if (valueToJava(env, value, &jv) != 0) {
        env->PopLocalFrame(NULL);
        return false;
    }
    log(_debug_java, DEBUG, 0, 0, "Java: define: object conversion OK");
    jstring n = utf8ToJstring(env, name);
    jobject self = env->ExceptionCheck() ? NULL : env->NewLocalRef(object);
    {
        HeapCallOut out;
        if (!env->ExceptionCheck()) env->CallVoidMethod(self, J(env).defineVariable, n, jv);
        testAndLogException(env, "Java: defineVariable of a Java variable set");
    }
    env->PopLocalFrame(NULL);
    delete value;
    return true;
}

char** JavaAbstractVariableSetWrapper::getLocalVariables() const {
    // A Java variable set does not list its names.
    return (char**)calloc(1, sizeof(char*));
}
