/*
 * Lets the native core drive a directory provider written in Java. The federate native wraps the
 * provider in a JavaFederatedSPI and hands it to the procedure installed by setFederateProc, which
 * must be set first or federate answers null. From then on resolve, search, getAttributes, getAcl
 * and execute share one pattern: enter attaches the thread and opens a local frame, the native
 * arguments get Java views, the provider's method runs, and its result or exception becomes native
 * values and a return code. Once enter has succeeded, each exit has to pop that frame.
 */
#include "java/federatedspi.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/searchhelper.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/listenerproxy.h"
#include "java/nativeuse.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "runtime/log.h"
#include "runtime/translatable.h"
#include "zem/any.h"

// NULL until the host installs a procedure; federate tests it before building anything.
FederateProc _federateProc = NULL;

// A plain store without a lock: a later call replaces the procedure, and NULL turns federation off
// again.
extern "C" void setFederateProc(FederateProc fn) { _federateProc = fn; }

namespace {

// Enough for every reference one provider call makes at a time.
const jint FRAME = 32;

// A method of the Java DirectorySPI, looked up at each call; NULL after clearing the exception.
jmethodID spiMethod(JNIEnv* env, const char* name, const char* sig) {
    // The ID comes from the base class, but CallObjectMethod and CallVoidMethod dispatch on the
    // object, so the provider's own override runs.
    jmethodID m = env->GetMethodID(_DirectorySPIClass, name, sig);
    if (m == NULL) {
        // A failed lookup leaves NoSuchMethodError pending, and most JNI calls are not allowed
        // until it is cleared.
        env->ExceptionClear();
        log(0, "Java: DirectorySPI has no method %s %s", name, sig);
    }
    return m;
}

// The class needs a constructor taking one long, which receives the native address. NULL when that
// constructor is not found or throws; NewObject is skipped without an ID because calling it with a
// null one is undefined.
jobject newWithLong(JNIEnv* env, jclass cls, void* address) {
    jmethodID init = env->GetMethodID(cls, "<init>", "(J)V");
    jobject o = init ? env->NewObject(cls, init, (jlong)(intptr_t)address) : NULL;
    if (o == NULL) testAndLogException(env, "Java: unable to make a provider view");
    return o;
}

// Calls a no-argument String getter. A getter that is not there and one that throws both give NULL
// with no exception left pending, so callers cannot tell them from a null text. The caller frees
// the result.
char* callText(JNIEnv* env, jobject o, jclass cls, const char* name) {
    jmethodID m = env->GetMethodID(cls, name, "()Ljava/lang/String;");
    if (m == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    jobject s = env->CallObjectMethod(o, m);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return NULL;
    }
    char* text = jstringToUtf8(env, s);
    if (s) env->DeleteLocalRef(s);
    return text;
}

// The values of a DirectoryException's user objects, NULL-terminated; NULL without any.
Any** userObjectsOf(JNIEnv* env, jthrowable t, int* count) {
    *count = 0;
    // The count stays 0 unless the getter returns an array, so a NULL list always comes with a
    // count of 0.
    jmethodID m =
        env->GetMethodID(_DirectoryExceptionClass, "getUserObjects", "()[Lcom/drel/qibrane/Attribute;");
    if (m == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    jobjectArray a = (jobjectArray)env->CallObjectMethod(t, m);
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (a == NULL) return NULL;
    jsize n = env->GetArrayLength(a);
    // One zeroed slot more than the array needs: 3 objects take 4 slots and the last stays NULL. A
    // null element also leaves a NULL inside the list, so the count is the real length and the
    // first NULL need not be the end. An empty array gives a list that is not NULL, with count 0.
    Any** list = (Any**)calloc((size_t)n + 1, sizeof(Any*));
    for (jsize i = 0; i < n; i++) {
        jobject o = env->GetObjectArrayElement(a, i);
        list[i] = o ? unmakeObjectFromAny(env, o) : NULL;
        // Released on each pass, so that a long array does not pile up local references in the
        // frame.
        if (o) env->DeleteLocalRef(o);
    }
    env->DeleteLocalRef(a);
    *count = n;
    return list;
}

// Goes by the count instead of stopping at the first NULL, since the list may have gaps; deleting
// a NULL entry does nothing. Both fields are reset so that a new list can be stored straight
// after.
void freeUserObjects(FutureResult* f) {
    if (f->userObjects) {
        for (int i = 0; i < f->userObjectCount; i++) delete f->userObjects[i];
        free(f->userObjects);
    }
    f->userObjects = NULL;
    f->userObjectCount = 0;
}

// The bytes of a serialised throwable; empty when it cannot be written.
std::vector<char> serialise(JNIEnv* env, jthrowable t) {
    std::vector<char> out;
    jclass bosClass = env->FindClass("java/io/ByteArrayOutputStream");
    jclass oosClass = env->FindClass("java/io/ObjectOutputStream");
    if (bosClass == NULL || oosClass == NULL) {
        env->ExceptionClear();
        return out;
    }
    jobject bos = env->NewObject(bosClass, env->GetMethodID(bosClass, "<init>", "()V"));
    jobject oos =
        bos ? env->NewObject(oosClass, env->GetMethodID(oosClass, "<init>", "(Ljava/io/OutputStream;)V"), bos)
            : NULL;
    if (oos != NULL) {
        env->CallVoidMethod(oos, env->GetMethodID(oosClass, "writeObject", "(Ljava/lang/Object;)V"), t);
        // ObjectOutputStream buffers what it writes, so without the flush the byte array could
        // lack the end of the object.
        if (!env->ExceptionCheck()) env->CallVoidMethod(oos, env->GetMethodID(oosClass, "flush", "()V"));
        jbyteArray bytes =
            env->ExceptionCheck()
                ? NULL
                : (jbyteArray)env->CallObjectMethod(bos, env->GetMethodID(bosClass, "toByteArray", "()[B"));
        // Reached with bytes only if writing, flushing and copying all went through. A throwable
        // that holds something not serialisable ends with an empty vector, not a partial stream.
        if (bytes != NULL && !env->ExceptionCheck()) {
            jsize n = env->GetArrayLength(bytes);
            out.resize((size_t)n);
            if (n > 0) env->GetByteArrayRegion(bytes, 0, n, (jbyte*)out.data());
        }
    }
    testAndLogException(env, "Java: unable to serialise the provider's exception");
    return out;
}

}  // namespace

// ---------------------------------------------------------------- makers

void fixThread(JNIEnv* env, jobject provider) {
    // Makes the loader of the provider's class the context class loader of the current thread, so
    // provider code that looks classes up through the thread finds its own. The loader stays set
    // after the provider call returns.
    jclass providerClass = env->GetObjectClass(provider);
    jclass classClass = env->FindClass("java/lang/Class");
    jclass threadClass = env->FindClass("java/lang/Thread");
    if (providerClass && classClass && threadClass) {
        // The provider's class is itself the receiver here, an instance of java.lang.Class, which
        // is why the method ID is looked up in classClass. A class of the bootstrap loader gives
        // null, which setContextClassLoader accepts.
        jobject loader = env->CallObjectMethod(
            providerClass, env->GetMethodID(classClass, "getClassLoader", "()Ljava/lang/ClassLoader;"));
        jobject thread = env->ExceptionCheck()
                             ? NULL
                             : env->CallStaticObjectMethod(
                                   threadClass, env->GetStaticMethodID(threadClass, "currentThread",
                                                                       "()Ljava/lang/Thread;"));
        if (thread != NULL && !env->ExceptionCheck()) {
            env->CallVoidMethod(
                thread, env->GetMethodID(threadClass, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V"),
                loader);
        }
        if (thread) env->DeleteLocalRef(thread);
        if (loader) env->DeleteLocalRef(loader);
    }
    testAndLogException(env, "Java: unable to set the provider's class loader");
    // Deleted by hand because this function can also be called outside the frame that enter opens.
    if (threadClass) env->DeleteLocalRef(threadClass);
    if (classClass) env->DeleteLocalRef(classClass);
    if (providerClass) env->DeleteLocalRef(providerClass);
}

// Builds the Java copy from the domain id and the converted object id. An object id that cannot be
// converted becomes null and the object is still made, so the provider may see a domain id alone.
jobject makeDirectoryObject(JNIEnv* env, DirectoryObject* object) {
    if (object == NULL) return NULL;
    jstring key = utf8ToJstring(env, object->domainId);
    jobject id = NULL;
    if (object->objectId != NULL && toJavaObject(env, &id, object->objectId) != 0) id = NULL;
    jmethodID init =
        env->GetMethodID(_DirectoryObjectClass, "<init>", "(Ljava/lang/String;Ljava/lang/Object;)V");
    jobject o = init ? env->NewObject(_DirectoryObjectClass, init, key, id) : NULL;
    if (o == NULL) testAndLogException(env, "Java: unable to make a DirectoryObject");
    if (key) env->DeleteLocalRef(key);
    if (id) env->DeleteLocalRef(id);
    return o;
}

// The Java object is made empty and then given the filter's address. It only borrows the filter:
// search sets the field back to 0 once the provider returns.
jobject makeSearchHelperShadow(JNIEnv* env, SearchHelper* filter) {
    jmethodID init = env->GetMethodID(_SearchHelperClass, "<init>", "()V");
    jobject o = init ? env->NewObject(_SearchHelperClass, init) : NULL;
    if (o == NULL) {
        testAndLogException(env, "Java: unable to make a SearchHelper");
        return NULL;
    }
    env->SetLongField(o, env->GetFieldID(_SearchHelperClass, "nativePtr", "J"), (jlong)(intptr_t)filter);
    return o;
}

// No enumeration gives no Java object, and search relies on that NULL to skip both the loan and
// its end.
jobject makeDirectoryEnumeration(JNIEnv* env, DirectoryEnumeration* e) {
    return e ? newWithLong(env, _DirectoryEnumerationClass, e) : NULL;
}

// Unlike makeDirectoryEnumeration, a NULL here still makes a Java object, holding address 0.
jobject makeClassEnumeration(JNIEnv* env, ClassEnumeration* e) {
    return newWithLong(env, _ClassEnumerationClass, e);
}

// ---------------------------------------------------------------- JavaFederatedSPI

JavaFederatedSPI::JavaFederatedSPI(jobject provider) : _provider(provider) {}

// The constructor stores the reference as it is and this releases it, so the object must be given
// a reference of its own that outlives the creating call. federate passes a new global one; a
// local reference would be dead once that native returned.
JavaFederatedSPI::~JavaFederatedSPI() { qib_DeleteObjectRef(_provider); }

// Opens a provider call. NULL means that no frame is open and the caller just returns its code;
// otherwise the caller must pop the frame on each way out.
JNIEnv* JavaFederatedSPI::enter(const char* what) {
    JNIEnv* env = qibJniAttach();
    if (env == NULL) {
        log(0, "Java: %s called on a thread that cannot reach Java", what);
        return NULL;
    }
    // On a thread attached from native code, local references are not freed by a return to Java,
    // so without a frame they would build up from call to call. A failed push leaves
    // OutOfMemoryError pending, hence the clear.
    if (env->PushLocalFrame(FRAME) != 0) {
        env->ExceptionClear();
        log(0, "Java: no room for the local references of %s", what);
        return NULL;
    }
    fixThread(env, _provider);
    return env;
}

// Sets out only together with code 0. A provider without the method, one that returns null and one
// that throws normally all end as 15.
int JavaFederatedSPI::resolve(const Endpoint*, const Principal* p, DirectoryObject* current,
                              const DirNameEntry* component, DirectoryObject*& out) {
    out = NULL;
    JNIEnv* env = enter("resolve");
    if (env == NULL) return 25;
    jmethodID m =
        spiMethod(env, "resolve",
                  "(Lcom/drel/qibrane/Principal;Lcom/drel/qibrane/DirectoryObject;Lcom/drel/qibrane/"
                  "DirNameEntry;)Lcom/drel/qibrane/DirectoryObject;");
    jobject result = NULL;
    if (m != NULL) {
        jobject jp = makePrincipalShadow(env, p);
        jobject jparent = makeDirectoryObject(env, current);
        jobject jentry = component ? _makeDirNameEntry(env, const_cast<DirNameEntry*>(component)) : NULL;
        // Building the views may have left an exception pending, and Java must not be called with
        // one; result then stays NULL and the code is 15.
        if (!env->ExceptionCheck()) result = env->CallObjectMethod(_provider, m, jp, jparent, jentry);
    }
    int rc;
    // The return value of a JNI call that threw means nothing, so the exception is tested even
    // when result is not NULL, before result is used.
    if (result != NULL && env->ExceptionCheck()) {
        rc = testException(env, "Exception in SPI: resolve");
    } else if (result == NULL) {
        // A resolve that threw says no more than one that found nothing; the exception is reported.
        testException(env, "Exception in SPI: resolve");
        rc = 15;
    } else {
        // callText swallows a failure of getDomainId, leaving key NULL; the exception tested below
        // is therefore that of getObjectId.
        char* key = callText(env, result, _DirectoryObjectClass, "getDomainId");
        jmethodID getId = env->GetMethodID(_DirectoryObjectClass, "getObjectId", "()Ljava/lang/Object;");
        jobject id = getId && !env->ExceptionCheck() ? env->CallObjectMethod(result, getId) : NULL;
        Any* value = NULL;
        rc = testException(env, "Exception in SPI: resolve");
        if (rc == 0 && id != NULL) rc = toCObject(env, id, &value);
        if (rc == 0) {
            out = new DirectoryObject(key, value);
        } else {
            // The conversion can fail after setting value, and no object takes it over then. On
            // success value stays with the new DirectoryObject, while key is freed here either
            // way.
            delete value;
        }
        free(key);
    }
    env->PopLocalFrame(NULL);
    return rc;
}

int JavaFederatedSPI::search(const Endpoint*, const Principal* p, SearchHelper* filter,
                             DirectoryObject* current, const DirNameEntry* component, char*,
                             DirectoryEnumeration* out) {
    // Checked before enter, so there is no frame to pop. The other calls let some of these be
    // NULL.
    if (p == NULL || filter == NULL || current == NULL || component == NULL || out == NULL) return 24;
    JNIEnv* env = enter("search");
    if (env == NULL) return 25;
    jmethodID m =
        spiMethod(env, "search",
                  "(Lcom/drel/qibrane/Principal;Lcom/drel/qibrane/SearchHelper;Lcom/drel/qibrane/"
                  "DirectoryObject;Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/DirectoryEnumeration;)V");
    // Stands when the provider class has no search method; otherwise the outcome of the call
    // replaces it.
    int rc = 25;
    if (m != NULL) {
        jobject jp = makePrincipalShadow(env, p);
        jobject jfilter = makeSearchHelperShadow(env, filter);
        jobject jparent = makeDirectoryObject(env, current);
        jobject jentry = _makeDirNameEntry(env, const_cast<DirNameEntry*>(component));
        jobject jenum = makeDirectoryEnumeration(env, out);
        // append applies the filter of the search that fills the enumeration.
        out->setFilter(filter);
        // The loan begins before the provider can see the view and ends with retireNative below.
        // Both depend on jenum, so that they stay paired.
        if (jenum != NULL) lendDirectoryEnumeration(out);
        if (!env->ExceptionCheck()) env->CallVoidMethod(_provider, m, jp, jfilter, jparent, jentry, jenum);
        // The provider's exception is turned into the code before the clean-up makes further JNI
        // calls. The clean-up runs whether or not the search succeeded.
        rc = testException(env, "Exception in SPI: search");
        // The filter goes with the search; a provider that keeps the Java view gets false from it.
        if (jfilter != NULL) {
            jfieldID f = env->GetFieldID(_SearchHelperClass, "nativePtr", "J");
            if (f != NULL) env->SetLongField(jfilter, f, 0);
            testAndLogException(env, "Java: SearchHelper has no nativePtr");
        }
        // The order matters: the view first drops the address so that no new user can read it,
        // then the loan is ended for those already holding it. Retiring first would let a thread
        // pick the address up afterwards.
        if (jenum != NULL) {
            // The enumeration stays the caller's: the Java view lets go of it.
            jmethodID close = env->GetMethodID(_DirectoryEnumerationClass, "nativeClose", "()V");
            if (close) env->CallVoidMethod(jenum, close);
            testAndLogException(env, "Java: DirectoryEnumeration.nativeClose failed");
            // A provider thread may still append through an address it read before: it ends first.
            retireNative(out, NATIVE_DIRENUM);
        }
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// Code 24 stands when a view cannot be made or the method is not found; a NULL target, for
// example, gives no jtarget and the provider is not called. A provider that returns null gives 0
// with out NULL, so callers must test both.
int JavaFederatedSPI::getAttributes(const Principal* p, DirectoryObject* target, Attributes*& out) {
    out = NULL;
    JNIEnv* env = enter("getAttributes");
    if (env == NULL) return 25;
    int rc = 24;
    jobject jp = makePrincipalShadow(env, p);
    jobject jtarget = makeDirectoryObject(env, target);
    jmethodID m = jp && jtarget
                      ? spiMethod(env, "getAttributes",
                                  "(Lcom/drel/qibrane/Principal;Lcom/drel/qibrane/DirectoryObject;)Lcom/"
                                  "drel/qibrane/Attributes;")
                      : NULL;
    if (m != NULL) {
        jobject result = env->CallObjectMethod(_provider, m, jp, jtarget);
        rc = testException(env, "Exception in SPI: getAttributes");
        if (rc == 0 && result != NULL) {
            out = unmakeAttributes(env, result);
            // A map the core cannot take (too deep, or holding itself) is no empty answer.
            if (out == NULL) rc = 18;
        }
    } else {
        // A failed view may have left an exception pending, which must not reach the caller's next
        // JNI call.
        env->ExceptionClear();
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// Follows getAttributes, with 24 when the provider could not be called. Code 0 does not promise an
// Acl: out has to be tested as well.
int JavaFederatedSPI::getAcl(const Principal* p, DirectoryObject* target, Acl*& out) {
    out = NULL;
    JNIEnv* env = enter("getAcl");
    if (env == NULL) return 25;
    int rc = 24;
    jobject jp = makePrincipalShadow(env, p);
    jobject jtarget = makeDirectoryObject(env, target);
    jmethodID m =
        jp && jtarget
            ? spiMethod(
                  env, "getAcl",
                  "(Lcom/drel/qibrane/Principal;Lcom/drel/qibrane/DirectoryObject;)Lcom/drel/qibrane/Acl;")
            : NULL;
    if (m != NULL) {
        jobject result = env->CallObjectMethod(_provider, m, jp, jtarget);
        rc = testException(env, "Exception in SPI: getAcl");
        if (rc == 0 && result != NULL) out = unmakeAcl(env, result);
    } else {
        env->ExceptionClear();
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// The outcome goes to the future as well as into the return code. Failures before the provider is
// called, such as 25 for a method not found or the code of an argument that cannot be converted,
// are only returned and leave the future incomplete. After the call, a future not yet complete is
// completed.
int JavaFederatedSPI::execute(const Principal* p, DirectoryObject* target, const char* operation, Any** args,
                              FutureResult* future) {
    JNIEnv* env = enter("execute");
    if (env == NULL) return 25;
    int rc = 0;
    jmethodID m =
        spiMethod(env, "execute",
                  "(Lcom/drel/qibrane/Principal;Lcom/drel/qibrane/DirectoryObject;Ljava/lang/String;[Ljava/"
                  "lang/Object;)Ljava/lang/Object;");
    jobject jp = makePrincipalShadow(env, p);
    jobject jtarget = makeDirectoryObject(env, target);
    jstring jop = utf8ToJstring(env, operation);
    // args ends at its first NULL. A NULL args counts as 0 and the provider gets an empty array,
    // not null.
    int n = 0;
    while (args && args[n]) n++;
    jobjectArray jargs = env->NewObjectArray(n, _ObjectClass, NULL);
    if (m == NULL || jargs == NULL) {
        env->ExceptionClear();
        env->PopLocalFrame(NULL);
        return 25;
    }
    for (int i = 0; i < n; i++) {
        jobject a = NULL;
        rc = toJavaObject(env, &a, args[i]);
        if (rc != 0) {
            // The caller acts on the code; the future is left as it is.
            env->ExceptionClear();
            env->PopLocalFrame(NULL);
            return rc;
        }
        env->SetObjectArrayElement(jargs, i, a);
        // The array keeps the argument alive, so the local reference can go at once; a call may
        // have more arguments than the frame has room for.
        if (a) env->DeleteLocalRef(a);
    }
    jobject result = env->CallObjectMethod(_provider, m, jp, jtarget, jop, jargs);
    if (!env->ExceptionCheck()) {
        Any* value = NULL;
        rc = toCObject(env, result, &value);
        if (rc != 0) {
            delete value;
            future->completeWithError(rc);
        } else {
            // Stored before completion, so that whoever finds the future complete also finds its
            // value. The future takes the pointer over; on a failed conversion value is deleted
            // instead.
            future->value = value;
            future->makeComplete();
        }
        env->PopLocalFrame(NULL);
        return rc;
    }

    // The throwable must be fetched before the clear, which drops it, and cleared before the calls
    // below ask it for details.
    jthrowable t = env->ExceptionOccurred();
    if (_spi_debug) log(0, "JavaFederatedSPI: exception during execute");
    env->ExceptionClear();
    // A DirectoryException carries its own code, message key, user objects and text. Say
    // getErrorCode gives 15: the future is completed with 15 and execute returns 15. Any other
    // throwable counts as 25 and travels in serialised form.
    if (env->IsInstanceOf(t, _DirectoryExceptionClass)) {
        jmethodID getCode = env->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
        rc = getCode ? env->CallIntMethod(t, getCode) : 25;
        // A subclass may override the getter and throw from it; the code then falls back to 25.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            rc = 25;
        }
        char* key = callText(env, t, _DirectoryExceptionClass, "getUserMessageKey");
        if (key != NULL) {
            free(future->userMessageKey);
            future->userMessageKey = key;
        }
        int count = 0;
        Any** objects = userObjectsOf(env, t, &count);
        if (objects != NULL) {
            // The earlier list is freed with its old count, before the new list and count are
            // stored.
            freeUserObjects(future);
            future->userObjects = objects;
            future->userObjectCount = count;
        }
        char* message = callText(env, t, _DirectoryExceptionClass, "getMessage");
        // A future that is already complete keeps its text and outcome. Otherwise the text is set
        // first, so that it is there on completion.
        if (!future->complete) {
            if (message != NULL) {
                free(future->errorText);
                future->errorText = message;
                // The future now owns the text; clearing the pointer turns the free below into a
                // no-op. An unused message is still freed there.
                message = NULL;
            }
            future->completeWithError(rc);
        }
        free(message);
    } else {
        std::vector<char> bytes = serialise(env, t);
        rc = 25;
        if (!future->complete) {
            // When serialising failed, data is left alone and the future is still completed with
            // 25, so a waiting caller gets an answer.
            if (!bytes.empty()) {
                free(future->data);
                future->data = (char*)malloc(bytes.size());
                memcpy(future->data, bytes.data(), bytes.size());
                future->dataLength = (int)bytes.size();
            }
            future->completeWithError(rc);
        }
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// ---------------------------------------------------------------- DirectoryImpl natives

extern "C" JNIEXPORT jstring JNICALL Java_com_drel_qibrane_DirectoryImpl_federate(JNIEnv* env, jobject,
                                                                                  jobject provider,
                                                                                  jstring className,
                                                                                  jboolean domainWide) {
    // A provider without a Java object would fail on the host's first call into it.
    if (provider == NULL) {
        jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe != NULL) {
            env->ThrowNew(npe, "provider");
            env->DeleteLocalRef(npe);
        }
        return NULL;
    }
    // The Java caller gets null, and no wrapper or global reference has been made yet.
    if (_federateProc == NULL) return NULL;
    // The provider argument is a local reference that ends with this native, so the wrapper gets a
    // global one, released by its destructor. The wrapper is not deleted here, whatever the
    // procedure answers.
    JavaFederatedSPI* spi = new JavaFederatedSPI(env->NewGlobalRef(provider));
    char* name = jstringToUtf8(env, className);
    // A null class name is passed as empty text. The answer is read after name is freed, so the
    // procedure must not return a pointer into the name it was given.
    const char* answer = _federateProc(spi, name ? name : "", domainWide == JNI_TRUE);
    free(name);
    return utf8ToJstring(env, answer);
}

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_getChangeHelper(JNIEnv* env, jobject,
                                                                                         jstring name) {
    qibSetEnv(env);
    char* key = jstringToUtf8(env, name);
    // A null name skips the lookup and gives null, the same as a name that is not registered.
    void* found = key ? Registry::getObject(key) : NULL;
    free(key);
    // The registry is untyped: only a live provider is taken for one.
    if (found == NULL || !DirectorySPI::isLiveProvider(found)) return NULL;
    DirectoryChangeHelper* helper = ((DirectorySPI*)found)->getChangeHelper();
    jclass c = env->FindClass("com/drel/qibrane/DirectoryChangeHelper");
    // Once made, the Java object holds the helper's address and the helper is not deleted here.
    jobject o = c ? newWithLong(env, c, helper) : NULL;
    if (c) env->DeleteLocalRef(c);
    if (o == NULL) {
        // No Java object took the helper, so it is deleted here. The exception is cleared because
        // the Java caller is to see null, not a throw.
        env->ExceptionClear();
        delete helper;
    }
    return o;
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_SPIDisconnectListener_connect(JNIEnv* env,
                                                                                      jobject self) {
    qibSetEnv(env);
    // Creates a new listener on each call, so connecting the same Java object twice hands over
    // two. The pointer is not kept here.
    DirectorySPI::addDisconnectListener(new JavaDisconnectListener(env, self));
}
