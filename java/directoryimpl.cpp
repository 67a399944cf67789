// The natives of com/drel/qibrane/DirectoryImpl: the Java application's directory client.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/principal.h"
#include "java/diruse.h"
#include "java/javahelper.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/listenerproxy.h"
#include "java/nativeuse.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "zem/any.h"

namespace {

// Directories in use by natives, by address; an entry lives while a native holds it.
struct Use {
    int count;
    bool loggedOut;
};
std::mutex& useLock = *new std::mutex();
std::unordered_map<Directory*, Use>& uses = *new std::unordered_map<Directory*, Use>();

jfieldID nativePtrField(JNIEnv* env) {
    // Looked up once, by the first native on any thread.
    static const jfieldID f = [env]() -> jfieldID {
        jfieldID id = _DirectoryClass ? env->GetFieldID(_DirectoryClass, "_nativePtr", "J") : NULL;
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return f;
}

// The wrapper's field, or NULL for an object that is no DirectoryImpl.
jfieldID fieldOf(JNIEnv* env, jobject wrapper) {
    if (wrapper == NULL || _DirectoryClass == NULL || !env->IsInstanceOf(wrapper, _DirectoryClass))
        return NULL;
    return nativePtrField(env);
}

void throwCode(JNIEnv* env, int code, const char* message) {
    jobject e = makeExtDirectoryException(env, code, "error", message, 0, NULL);
    if (e != NULL) {
        env->Throw((jthrowable)e);
        env->DeleteLocalRef(e);
    }
}

// A new Java wrapper made with "(J)V" over p; NULL (with the VM's exception pending) when the class
// cannot make one.
jobject wrapAddress(JNIEnv* env, jclass c, void* p) {
    if (c == NULL) return NULL;
    jmethodID init = env->GetMethodID(c, "<init>", "(J)V");
    if (init == NULL) return NULL;
    return env->NewObject(c, init, (jlong)(intptr_t)p);
}

// Unlinks the newest proxy of _proxyList that match accepts and returns it; NULL when none does.
template <class Match>
ListenerProxy* unlinkProxy(Match match) {
    CriticalSection cs(_listenerProxyLock);
    for (ListenerProxy** pp = &_proxyList; *pp; pp = &(*pp)->next) {
        if (match(*pp)) {
            ListenerProxy* found = *pp;
            *pp = found->next;
            return found;
        }
    }
    return NULL;
}

// Disposes d and ends the proxies of the listeners its user left added: the core drops their
// registrations, and their global references go with them. Its alert listeners are stopped too.
void disposeDirectory(Directory* d) {
    std::vector<ListenerProxy*> left;
    while (ListenerProxy* p = unlinkProxy([d](ListenerProxy* x) { return x->directory == d; })) left.push_back(p);
    std::vector<JavaAlertListener*> alerts = takeJavaAlertListeners(d);
    // The core takes its listeners off first and waits for the calls that queue for them.
    Directory::dispose(d);
    for (ListenerProxy* p : left) {
        p->stop();
        p->release();
    }
    // Alert traffic already queued for the alert thread is not delivered.
    for (JavaAlertListener* a : alerts) a->stop();
}

// Step A and B of every native that works on the wrapper's directory.
Directory* enter(JNIEnv* env, DirectoryUse& use) {
    if (use.get() == NULL) {
        throwNoLogin(env);
        return NULL;
    }
    qibSetEnv(env);
    return use.get();
}

}  // namespace

DirectoryUse::DirectoryUse(JNIEnv* env, jobject wrapper) : _d(NULL) {
    jfieldID f = fieldOf(env, wrapper);
    if (f == NULL) return;
    std::lock_guard<std::mutex> g(useLock);
    Directory* d = (Directory*)(intptr_t)env->GetLongField(wrapper, f);
    if (d == NULL) return;
    Use& u = uses[d];
    if (u.loggedOut) return;
    u.count++;
    _d = d;
}

DirectoryUse::~DirectoryUse() {
    if (_d == NULL) return;
    bool dispose = false;
    {
        std::lock_guard<std::mutex> g(useLock);
        auto it = uses.find(_d);
        if (it != uses.end() && --it->second.count == 0) {
            dispose = it->second.loggedOut;
            uses.erase(it);
        }
    }
    if (dispose) disposeDirectory(_d);
}

void logoutDirectory(JNIEnv* env, jobject wrapper) {
    jfieldID f = fieldOf(env, wrapper);
    if (f == NULL) return;
    Directory* dispose = NULL;
    {
        std::lock_guard<std::mutex> g(useLock);
        Directory* d = (Directory*)(intptr_t)env->GetLongField(wrapper, f);
        if (d == NULL) return;
        env->SetLongField(wrapper, f, 0);
        auto it = uses.find(d);
        if (it == uses.end() || it->second.count == 0) {
            if (it != uses.end()) uses.erase(it);
            dispose = d;
        } else {
            it->second.loggedOut = true;
        }
    }
    log(0, "Directory.logout");
    if (dispose != NULL) disposeDirectory(dispose);
}

void throwNoLogin(JNIEnv* env) { throwCode(env, 96, DirError::getErrorDescription(96)); }

int parseJavaName(JNIEnv* env, jobject name, DirName** out, char** text) {
    *out = NULL;
    if (text) *text = NULL;
    jmethodID toString =
        _DirNameClass ? env->GetMethodID(_DirNameClass, "toString", "()Ljava/lang/String;") : NULL;
    jobject s = toString ? env->CallObjectMethod(name, toString) : NULL;
    if (env->ExceptionCheck()) {
        testException(env, "Java: DirName.toString failed");
        return 4;
    }
    char* chars = jstringToUtf8(env, s);
    if (s != NULL) env->DeleteLocalRef(s);
    int code = 0;
    *out = DirName::createFromString(chars != NULL ? chars : "", &code);
    if (*out == NULL && code == 0) code = 4;
    if (text != NULL)
        *text = chars;
    else
        free(chars);
    return *out != NULL ? 0 : code;
}

// ---------------------------------------------------------------- natives

// The name argument of a read: NULL, with the exception thrown, for a null name (15) or one that
// does not parse (the parser's code).
static DirName* nameArgument(JNIEnv* env, jobject name) {
    if (name == NULL) {
        throwDirectoryError(env, 15);
        return NULL;
    }
    DirName* dn = NULL;
    int code = parseJavaName(env, name, &dn, NULL);
    if (code != 0) {
        throwDirectoryError(env, code);
        return NULL;
    }
    return dn;
}

// False, with what a failed read returned freed and its code thrown, when code is not 0.
template <class T>
static bool readSucceeded(JNIEnv* env, T* result, int code) {
    if (code == 0) return true;
    delete result;
    throwDirectoryError(env, code);
    return false;
}

// The shape of the name-only reads: enter, parse the name, read, throw on failure. NULL when
// anything failed (an exception is then pending) or the read gave nothing.
template <class T, class Read>
static T* readNamed(JNIEnv* env, DirectoryUse& use, jobject name, Read read) {
    Directory* d = enter(env, use);
    if (d == NULL) return NULL;
    DirName* dn = nameArgument(env, name);
    if (dn == NULL) return NULL;
    int code = 0;
    T* v = read(d, dn, &code);
    delete dn;
    if (!readSucceeded(env, v, code)) return NULL;
    return v;
}

extern "C" {

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_search(JNIEnv* env, jobject self, jobject name,
                                                                     jboolean, jobjectArray attributeNames) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL) return NULL;
    if (name == NULL) {
        throwCode(env, 15, "Empty search or null directory name");
        return NULL;
    }
    // Joined without a length limit: the core takes the list as one text.
    std::string list;
    jsize n = attributeNames ? env->GetArrayLength(attributeNames) : 0;
    for (jsize i = 0; i < n; i++) {
        jobject element = env->GetObjectArrayElement(attributeNames, i);
        char* chars = jstringToUtf8(env, element);
        if (chars != NULL) {
            if (!list.empty()) list += ",";
            list += chars;
            free(chars);
        }
        if (element != NULL) env->DeleteLocalRef(element);
    }
    DirName* dn = nameArgument(env, name);
    if (dn == NULL) return NULL;
    int code = 0;
    DirectoryEnumeration* e = d->search(dn, &list[0], &code);
    delete dn;
    if (!readSucceeded(env, e, code)) return NULL;
    if (e == NULL) return NULL;
    jobject out = wrapAddress(env, _DirectoryEnumerationClass, e);
    if (out == NULL)
        delete e;
    else
        openDirectoryEnumeration(e);
    return out;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_getAttributes(JNIEnv* env, jobject self,
                                                                            jobject name) {
    DirectoryUse use(env, self);
    Attributes* a = readNamed<Attributes>(
        env, use, name, [](Directory* d, DirName* dn, int* code) { return d->getAttributes(dn, code); });
    if (a == NULL) return NULL;
    jobject out = _makeAttributes(env, a);
    delete a;
    return out;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_list(JNIEnv* env, jobject self, jobject name) {
    DirectoryUse use(env, self);
    ClassEnumeration* e = readNamed<ClassEnumeration>(
        env, use, name, [](Directory* d, DirName* dn, int* code) { return d->list(dn, code); });
    if (e == NULL) return NULL;
    jobject out = wrapAddress(env, _ClassEnumerationClass, e);
    if (out == NULL)
        delete e;
    else
        openClassEnumeration(e);
    return out;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_getAcl(JNIEnv* env, jobject self,
                                                                     jobject name) {
    DirectoryUse use(env, self);
    Acl* acl = readNamed<Acl>(env, use, name,
                              [](Directory* d, DirName* dn, int* code) { return d->getAcl(dn, code); });
    if (acl == NULL) return NULL;
    jobject out = makeAcl(env, acl);
    delete acl;
    return out;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_execute(JNIEnv* env, jobject self, jobject name,
                                                                      jobject listener, jstring operation,
                                                                      jobjectArray arguments) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL) return NULL;
    if (name == NULL) {
        throwDirectoryError(env, 15);
        return NULL;
    }
    char* text = NULL;
    DirName* dn = NULL;
    int code = parseJavaName(env, name, &dn, &text);
    if (code != 0) {
        free(text);
        throwDirectoryError(env, code);
        return NULL;
    }
    char* op = jstringToUtf8(env, operation);
    jsize n = arguments ? env->GetArrayLength(arguments) : 0;
    Any** args = (Any**)calloc((size_t)n + 1, sizeof(Any*));
    for (jsize i = 0; i < n && code == 0; i++) {
        jobject element = env->GetObjectArrayElement(arguments, i);
        Any* value = NULL;
        code = toCObject(env, element, &value);
        if (element != NULL) env->DeleteLocalRef(element);
        // A null argument keeps its place: the list ends at the first missing value.
        if (code == 0) args[i] = value != NULL ? value : new Any();
    }
    if (code != 0) {
        for (jsize i = 0; i < n; i++) delete args[i];
        free(args);
        free(op);
        free(text);
        delete dn;
        throwDirectoryError(env, code);
        return NULL;
    }
    FutureResult* r = d->execute(dn, &_frw, op, args);
    log(_debug_java, DEBUG, 0, 0, "Java: FutureResult: id = %lld: execute: (%s).%s", r->id, text ? text : "",
        op ? op : "");
    for (jsize i = 0; i < n; i++) delete args[i];
    free(args);
    free(op);
    free(text);
    delete dn;
    // Application code may run in setListener: no lock is held across it, so completions of other
    // executes go on meanwhile. One that completes this future first waits in the slot (see below).
    jobject future = wrapAddress(env, _FutureResultClass, r);
    if (future != NULL) openFuture(r);
    // Java may close the future from here on; it stays until this native is done with it.
    NativeUse hold(future != NULL ? r : NULL, NATIVE_FUTURE);
    jobject global = NULL;
    if (future != NULL) {
        jmethodID setListener =
            env->GetMethodID(_FutureResultClass, "setListener", "(Lcom/drel/qibrane/FutureResultListener;)V");
        if (setListener != NULL) env->CallVoidMethod(future, setListener, listener);
        if (env->ExceptionCheck()) testException(env, "Java: FutureResult.setListener failed");
        global = env->NewGlobalRef(future);
    }
    long long id = r->id;
    _frBlock.lock();
    bool owed = r->bindingRef == _frCompletionOwed;
    // Closed from setListener: nothing is heard any more, and the close took back a lock owed here.
    bool closed = r->bindingRef == _frDone;
    if (!closed) r->bindingRef = global != NULL ? global : _frDone;
    _frBlock.unlock();
    if (closed && global != NULL) env->DeleteGlobalRef(global);
    if (owed) {
        // The worker saw the completion before the reference was here and kept its lock for us.
        if (global != NULL && _ot != NULL)
            (new DeferredOp(r))->execute(_ot);
        else
            r->removeLock();
    }
    if (future == NULL) {
        FutureResult::destroy(r);
        return NULL;
    }
    log(_debug_java, DEBUG, 0, 0, "Java: future result: %p (%lld), returned from execute", (void*)global, id);
    return future;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirectoryImpl_getLoginPrincipal(JNIEnv* env, jobject self) {
    DirectoryUse use(env, self);
    if (use.get() == NULL) return NULL;
    qibSetEnv(env);
    return makePrincipalShadow(env, use.get()->principal);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_addListener(JNIEnv* env, jobject self,
                                                                       jobject name, jobject listener) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL) return;
    if (name == NULL || listener == NULL) {
        throwDirectoryError(env, name == NULL ? 15 : 24);
        return;
    }
    DirName* dn = NULL;
    int code = parseJavaName(env, name, &dn, NULL);
    if (code != 0) {
        throwDirectoryError(env, code);
        return;
    }
    ListenerProxy* proxy = new ListenerProxy(env, listener, d);
    // The add's own count: a removeListener on another thread may take the registration's meanwhile.
    proxy->hold();
    {
        CriticalSection cs(_listenerProxyLock);
        proxy->next = _proxyList;
        _proxyList = proxy;
    }
    int err = 0;
    int r = d->addListener(dn, proxy, &err);
    // The core's listener entry keeps a copy of the name.
    delete dn;
    if (r != 0) {
        // The core has already dropped the entry. The registration's count goes with the proxy's
        // place in the list, unless a removal took both first.
        if (unlinkProxy([&](ListenerProxy* p) { return p == proxy; }) != NULL) {
            proxy->stop();
            proxy->release();
        }
        throwDirectoryError(env, r);
    }
    proxy->release();
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_removeListener(JNIEnv* env, jobject self,
                                                                          jobject listener) {
    qibSetEnv(env);
    ListenerProxy* found =
        unlinkProxy([&](ListenerProxy* p) { return env->IsSameObject(p->listener, listener); });
    if (found == NULL) return;
    // The core's listener list is process-wide; its removal needs no directory of this wrapper.
    Directory::removeListener(found);
    (void)self;
    // Changes the core handed over before the removal are still queued for the worker.
    found->stop();
    found->release();
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_substituteUser(JNIEnv* env, jobject self,
                                                                          jobject principal) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL || principal == NULL) return;
    Principal* p = getPrincipal(env, principal);
    if (p != NULL) d->substituteUser(p);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_revertUser(JNIEnv* env, jobject self) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d != NULL) d->revertUser();
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_addAlertListener(JNIEnv* env, jobject self,
                                                                            jobject name, jobject listener) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL) return;
    if (name == NULL) {
        throwCode(env, 15, "Null directory name");
        return;
    }
    if (listener == NULL) {
        throwDirectoryError(env, 24);
        return;
    }
    DirName* dn = NULL;
    int code = parseJavaName(env, name, &dn, NULL);
    if (code != 0) {
        throwDirectoryError(env, code);
        return;
    }
    JavaAlertListener* l = new JavaAlertListener(env, listener, d);
    code = 0;
    d->addAlertListener(dn, l, &code);
    delete dn;
    if (code != 0) {
        // Not registered anywhere: nothing will call it.
        env->DeleteGlobalRef(l->listener);
        delete l;
        throwDirectoryError(env, code);
        return;
    }
    keepJavaAlertListener(l);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_relogin(JNIEnv* env, jobject self) {
    DirectoryUse use(env, self);
    Directory* d = enter(env, use);
    if (d == NULL) return;
    int code = 0;
    d->relogin(&code);
    if (code != 0) throwDirectoryError(env, code);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryImpl_logout(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    logoutDirectory(env, self);
}

}  // extern "C"
