// The natives of the directory client's result objects: DirectoryEnumeration (the entries of a
// search), ClassEnumeration (the classes of a list) and FutureResult (the latch of an execute).
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/searchhelper.h"
#include "java/javahelper.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "zem/any.h"

#define TEST_EXCEPTION(env) qibTestException(env, __FILE__, __LINE__)

namespace {

// The "_nativePtr" field of a cached class, looked up once: a walk reads it for every entry.
struct PtrField {
    std::once_flag once;
    jfieldID id = NULL;
};
PtrField enumField, classEnumField, futureField;

// The core object of a wrapper; NULL without one.
void* nativeOf(JNIEnv* env, jobject self, jclass c, PtrField& f) {
    if (self == NULL || c == NULL) return NULL;
    std::call_once(f.once, [&] {
        f.id = env->GetFieldID(c, "_nativePtr", "J");
        if (f.id == NULL) env->ExceptionClear();
    });
    return f.id != NULL ? (void*)(intptr_t)env->GetLongField(self, f.id) : NULL;
}

// One native's use of the enumeration of its wrapper.
struct EnumUse : NativeUse {
    EnumUse(JNIEnv* env, jobject self)
        : NativeUse(nativeOf(env, self, _DirectoryEnumerationClass, enumField), NATIVE_DIRENUM) {}
    DirectoryEnumeration* operator->() const { return (DirectoryEnumeration*)get(); }
};

struct ClassEnumUse : NativeUse {
    ClassEnumUse(JNIEnv* env, jobject self)
        : NativeUse(nativeOf(env, self, _ClassEnumerationClass, classEnumField), NATIVE_CLASSENUM) {}
    ClassEnumeration* operator->() const { return (ClassEnumeration*)get(); }
};

void freeEnumeration(void* p) { delete (DirectoryEnumeration*)p; }
void freeClassEnumeration(void* p) { delete (ClassEnumeration*)p; }

// The close native of either enumeration: the last native that uses it frees it.
void closeEnumeration(jlong address, NativeKind kind) {
    NativeUse use((void*)(intptr_t)address, kind);
    if (use.get() != NULL) use.close();
}

// What a waiter finds in a future closed under it: the end of the wait, as a time-out would end it.
const int kClosedCode = 13;

void freeFuture(void* p) { FutureResult::destroy((FutureResult*)p); }

// One FutureResult native's use of its future, which may be closed meanwhile.
class FutureUse {
public:
    FutureUse(JNIEnv* env, jobject self)
        : _use(nativeOf(env, self, _FutureResultClass, futureField), NATIVE_FUTURE, true) {}
    FutureResult* get() const { return (FutureResult*)_use.get(); }
    bool closed() const { return get() != NULL && _use.closed(); }
    // The future unless it was closed.
    FutureResult* open() const { return closed() ? NULL : get(); }
    void keep() { _use.keep(); }
    bool releaseKept() { return _use.releaseKept(); }

private:
    NativeUse _use;
};

// The Java form of a core value that is there; when it could not be made, Java gets the failure as
// an exception (18) instead of a null that reads as no value.
jobject madeOrThrown(JNIEnv* env, jobject made) {
    if (made == NULL && !env->ExceptionCheck()) throwDirectoryError(env, 18);
    return made;
}

}  // namespace

void openFuture(FutureResult* r) { addNative(r, NATIVE_FUTURE, freeFuture); }
void openDirectoryEnumeration(DirectoryEnumeration* e) { addNative(e, NATIVE_DIRENUM, freeEnumeration); }
void openClassEnumeration(ClassEnumeration* e) { addNative(e, NATIVE_CLASSENUM, freeClassEnumeration); }
void lendDirectoryEnumeration(DirectoryEnumeration* e) { addNative(e, NATIVE_DIRENUM, NULL); }

extern "C" {

// ---------------------------------------------------------------- DirectoryEnumeration

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_DirectoryEnumeration_next(JNIEnv* env, jobject self) {
    EnumUse e(env, self);
    return e.get() != NULL && e->next() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryEnumeration_getName(JNIEnv* env, jobject self) {
    EnumUse e(env, self);
    DirNameEntry* name = e.get() != NULL ? e->getName() : NULL;
    return name != NULL ? madeOrThrown(env, _makeDirNameEntry(env, name)) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryEnumeration_getAttributes(JNIEnv* env,
                                                                                   jobject self) {
    EnumUse e(env, self);
    Attributes* a = e.get() != NULL ? e->getAttributes() : NULL;
    return a != NULL ? madeOrThrown(env, _makeAttributes(env, a)) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryEnumeration_getAcl(JNIEnv* env, jobject self) {
    EnumUse e(env, self);
    Acl* acl = e.get() != NULL ? e->getAcl() : NULL;
    return acl != NULL ? madeOrThrown(env, makeAcl(env, acl)) : NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryEnumeration_append(JNIEnv* env, jobject self,
                                                                         jobject name, jobject attributes,
                                                                         jobject acl) {
    EnumUse e(env, self);
    if (e.get() == NULL) return;
    Attributes* a = attributes != NULL ? unmakeAttributes(env, attributes) : NULL;
    // Attributes the core cannot take (too deep, or holding themselves) fail the append, which would
    // otherwise keep the entry as if it had none.
    if (attributes != NULL && a == NULL) {
        if (!env->ExceptionCheck()) throwDirectoryError(env, 18);
        return;
    }
    DirNameEntry* entry = name != NULL ? unmakeDirNameEntry(env, name) : NULL;
    SearchHelper* filter = e->getFilter();
    if (filter != NULL && !filter->attributesMatch(entry, a)) {
        delete entry;
        delete a;
        return;
    }
    e->append(entry, a, acl != NULL ? unmakeAcl(env, acl) : NULL);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryEnumeration_close(JNIEnv*, jobject, jlong address) {
    closeEnumeration(address, NATIVE_DIRENUM);
}

// ---------------------------------------------------------------- ClassEnumeration

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_ClassEnumeration_next(JNIEnv* env, jobject self) {
    ClassEnumUse e(env, self);
    return e.get() != NULL && e->next() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_ClassEnumeration_get(JNIEnv* env, jobject self) {
    ClassEnumUse e(env, self);
    const char* c = e.get() != NULL ? e->getClass() : NULL;
    return c != NULL ? utf8ToJstring(env, c) : NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ClassEnumeration_close(JNIEnv*, jobject, jlong address) {
    closeEnumeration(address, NATIVE_CLASSENUM);
}

// ---------------------------------------------------------------- FutureResult

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_FutureResult_isComplete(JNIEnv* env, jobject self) {
    FutureUse r(env, self);
    return r.closed() || (r.get() != NULL && r.get()->complete) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_FutureResult_isError(JNIEnv* env, jobject self) {
    TEST_EXCEPTION(env);
    FutureUse r(env, self);
    return r.closed() || (r.get() != NULL && r.get()->failed) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_FutureResult_getResult(JNIEnv* env, jobject self) {
    TEST_EXCEPTION(env);
    FutureUse use(env, self);
    FutureResult* r = use.open();
    if (r == NULL || !r->complete || r->failed || r->value == NULL) return NULL;
    jobject out = NULL;
    int code = toJavaObject(env, &out, r->value);
    if (code == 0) {
        TEST_EXCEPTION(env);
        return out;
    }
    if (out != NULL) env->DeleteLocalRef(out);
    throwDirectoryError(env, code);
    return NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_FutureResult_getException(JNIEnv* env, jobject self) {
    TEST_EXCEPTION(env);
    FutureUse use(env, self);
    if (use.closed()) {
        jobject e = makeExtDirectoryException(env, kClosedCode, NULL,
                                              DirError::getErrorDescription(kClosedCode), 0, NULL);
        TEST_EXCEPTION(env);
        return e;
    }
    FutureResult* r = use.open();
    if (r == NULL || !r->failed) return NULL;
    jobject e = makeExtDirectoryException(
        env, r->errorCode, r->errorText, DirError::getErrorDescription(r->errorCode), r->dataLength, r->data);
    TEST_EXCEPTION(env);
    if (e == NULL || _DirectoryExceptionClass == NULL || !env->IsInstanceOf(e, _DirectoryExceptionClass))
        return e;
    jclass c = env->GetObjectClass(e);
    if (r->userMessageKey != NULL) {
        jmethodID m = env->GetMethodID(c, "setUserMessageKey", "(Ljava/lang/String;)V");
        if (m != NULL) {
            jstring key = utf8ToJstring(env, r->userMessageKey);
            if (!env->ExceptionCheck()) env->CallVoidMethod(e, m, key);
            if (key != NULL) env->DeleteLocalRef(key);
        }
        TEST_EXCEPTION(env);
    }
    if (r->userObjects != NULL) {
        int n = 0;
        while (r->userObjects[n] != NULL) n++;
        // Attribute[], the setter's own type: an Object[] would reach Java as the wrong array type.
        jobjectArray objects = env->NewObjectArray(n, _AttributeClass, NULL);
        if (objects != NULL) {
            for (int i = 0; i < n; i++) {
                jobject o = makeObjectFromAny(env, r->userObjects[i]);
                env->SetObjectArrayElement(objects, i, o);
                if (o != NULL) env->DeleteLocalRef(o);
            }
            jmethodID m = env->GetMethodID(c, "setUserObjects", "([Lcom/drel/qibrane/Attribute;)V");
            if (m != NULL) env->CallVoidMethod(e, m, objects);
            env->DeleteLocalRef(objects);
        }
        TEST_EXCEPTION(env);
    }
    env->DeleteLocalRef(c);
    TEST_EXCEPTION(env);
    return e;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_FutureResult_setTimeout(JNIEnv* env, jobject self,
                                                                     jint seconds) {
    FutureUse use(env, self);
    FutureResult* r = use.open();
    if (r == NULL) return;
    r->latch.lock();
    r->timeout = seconds;
    r->deadline = time(NULL) + seconds;
    r->latch.unlock();
    r->notifyTimeout(seconds);
}

// The use of lock lasts until unlock: the future is never freed under a thread that holds its mutex.
JNIEXPORT void JNICALL Java_com_drel_qibrane_FutureResult_lock(JNIEnv* env, jobject self) {
    FutureUse use(env, self);
    FutureResult* r = use.open();
    if (r == NULL) return;
    r->latch.lock();
    use.keep();
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_FutureResult_unlock(JNIEnv* env, jobject self) {
    FutureUse use(env, self);
    if (use.get() != NULL && use.releaseKept()) use.get()->latch.unlock();
}

// A closed future is not waited on: the close wakes the waiters, which then find it complete.
JNIEXPORT void JNICALL Java_com_drel_qibrane_FutureResult_internalWait(JNIEnv* env, jobject self) {
    FutureUse use(env, self);
    FutureResult* r = use.open();
    if (r != NULL) r->latch.wait();
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_FutureResult_close(JNIEnv* env, jobject, jlong address) {
    NativeUse use((void*)(intptr_t)address, NATIVE_FUTURE, true);
    FutureResult* r = (FutureResult*)use.get();
    if (r == NULL) return;
    if (use.close()) {
        r->latch.lock();
        r->latch.broadcast();
        r->latch.unlock();
    }
    if (_frCloseCheckedForTests != NULL) _frCloseCheckedForTests(r);
    // The slot decides whether the listener hears of the future: a completion not handed to it yet is
    // dropped with its reference, and a call under way on another thread (a second close too) is
    // waited for, so none runs after this returns. A close from inside that call goes on.
    _frBlock.lock();
    void* slot = r->bindingRef;
    while (slot == _frHeard && !frHeardHere(r)) {
        _frBlock.wait();
        slot = r->bindingRef;
    }
    if (slot != _frHeard) r->bindingRef = _frDone;
    _frBlock.unlock();
    if (frHoldsReference(slot)) env->DeleteGlobalRef((jobject)slot);
    // The worker kept the lock of a completion that came before execute stored the reference.
    if (slot == _frCompletionOwed) r->removeLock();
}

}  // extern "C"
