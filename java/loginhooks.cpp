// Login from Java (QibraneImpl.authenticate) and the login hooks through which the daemon's login code
// asks the Java AuthHelper for the login name of a user or a service.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "directory/dir.h"
#include "directory/hooks.h"
#include "directory/secobj.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/listenerproxy.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

// The Java AuthHelper of the login hooks; NULL until registerAuthHelper. Read and replaced only
// under helperLock: a hook may run on a core thread while Java registers another helper.
jobject _jah = NULL;

namespace {

std::mutex& helperLock = *new std::mutex();

// The helper as a local reference of env for the length of one hook call; NULL without one.
jobject takeHelper(JNIEnv* env) {
    std::lock_guard<std::mutex> g(helperLock);
    return _jah != NULL ? env->NewLocalRef(_jah) : NULL;
}

// The login name Java answered, as a heap copy; NULL for null or a Java exception (reported).
char* answerOf(JNIEnv* env, jobject s, const char* what) {
    if (testAndLogException(env, what) || s == NULL) return NULL;
    char* text = jstringToUtf8(env, s);
    env->DeleteLocalRef(s);
    return text;
}

jmethodID helperMethod(JNIEnv* env, jobject helper, const char* name, const char* sig) {
    jclass c = env->GetObjectClass(helper);
    jmethodID m = env->GetMethodID(c, name, sig);
    env->DeleteLocalRef(c);
    if (m == NULL) env->ExceptionClear();
    return m;
}

}  // namespace

char* javaLoginUser(const char* service, const char* credentials, const char* encodedCredentials) {
    JNIEnv* env = qibJniAttach();
    jobject helper = env != NULL ? takeHelper(env) : NULL;
    if (helper == NULL) return NULL;
    jmethodID m = helperMethod(env, helper, "loginUser",
                               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    char* name = NULL;
    if (m != NULL) {
        jstring a = utf8ToJstring(env, service);
        jstring b = utf8ToJstring(env, credentials);
        jstring c = utf8ToJstring(env, encodedCredentials);
        jobject s = env->ExceptionCheck() ? NULL : env->CallObjectMethod(helper, m, a, b, c);
        // The core cannot take an exception: it is reported and the answer is no name.
        name = answerOf(env, s, "Exception in LoginUser JNI");
        for (jstring x : {a, b, c})
            if (x) env->DeleteLocalRef(x);
    }
    env->DeleteLocalRef(helper);
    return name;
}

char* javaEmbLoginUser(const Challenge* challenge, const char* text) {
    // Only an embedded device's challenge carries texts; any other kind has no login name.
    if (challenge == NULL || challenge->getObjectID() != OBJ_EMBDEVICECHALLENGE_ID) return NULL;
    const EmbDeviceChallenge* c = static_cast<const EmbDeviceChallenge*>(challenge);
    return javaLoginUser(c->texts[0], c->texts[1], text);
}

char* javaLoginService(void* context, const Principal* p, const char* service, int* err) {
    JNIEnv* env = context ? (JNIEnv*)context : qibJniAttach();
    jobject helper = env != NULL ? takeHelper(env) : NULL;
    if (helper == NULL) return NULL;
    jmethodID m = helperMethod(env, helper, "loginService",
                               "(Lcom/drel/qibrane/Principal;Ljava/lang/String;)Ljava/lang/String;");
    if (m == NULL) {
        env->DeleteLocalRef(helper);
        return NULL;
    }
    jobject jp = makePrincipalShadow(env, p);
    jstring js = utf8ToJstring(env, service);
    jobject s = env->ExceptionCheck() ? NULL : env->CallObjectMethod(helper, m, jp, js);
    int code = testException(env, "Exception in LoginService JNI");
    char* name = NULL;
    if (code != 0) {
        if (err) *err = code;
    } else if (s != NULL) {
        name = jstringToUtf8(env, s);
    }
    if (s) env->DeleteLocalRef(s);
    if (jp) env->DeleteLocalRef(jp);
    if (js) env->DeleteLocalRef(js);
    env->DeleteLocalRef(helper);
    return name;
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibraneImpl_registerAuthHelper(JNIEnv* env, jobject,
                                                                                       jobject helper) {
    qibSetEnv(env);
    jobject made = helper ? env->NewGlobalRef(helper) : NULL;
    {
        // A hook that took the old helper holds its own reference to it.
        std::lock_guard<std::mutex> g(helperLock);
        jobject old = _jah;
        _jah = made;
        if (old) env->DeleteGlobalRef(old);
    }
    _authHelper.loginUser = javaLoginUser;
    _authHelper.loginService = javaLoginService;
}

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_QibraneImpl_authenticate(
    JNIEnv* env, jobject, jstring domain, jstring host, jstring port, jstring user, jstring password,
    jobject listener) {
    qibSetEnv(env);
    int code = 0;
    Directory* d = NULL;
    if (host == NULL || port == NULL || user == NULL) {
        code = 24;
    } else {
        char* texts[5] = {jstringToUtf8(env, domain), jstringToUtf8(env, host), jstringToUtf8(env, port),
                          jstringToUtf8(env, user), jstringToUtf8(env, password)};
        JavaAuthListener l(env, listener);
        d = Directory::authenticate(texts[0], texts[1], texts[2], texts[3], texts[4], listener ? &l : NULL,
                                    &code);
        for (char* t : texts) {
            if (t) {
                // The password does not linger in freed memory.
                memset(t, 0, strlen(t));
                free(t);
            }
        }
    }
    if (d != NULL) {
        jmethodID init = env->GetMethodID(_DirectoryClass, "<init>", "()V");
        jobject o = init ? env->NewObject(_DirectoryClass, init) : NULL;
        if (o != NULL) {
            env->SetLongField(o, env->GetFieldID(_DirectoryClass, "_nativePtr", "J"), (jlong)(intptr_t)d);
            return o;
        }
        env->ExceptionClear();
        Directory::dispose(d);
        code = 18;
    }
    if (code == 0) code = 86;
    jobject e = makeExtDirectoryException(env, code, "error", DirError::getErrorDescription(code), 0, NULL);
    if (e != NULL) {
        env->Throw((jthrowable)e);
        env->DeleteLocalRef(e);
    }
    return NULL;
}
