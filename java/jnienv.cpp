// Which JNIEnv each thread uses, and the small routines that test, log and clear Java exceptions.
#include <stdio.h>
#include <stdlib.h>

#include "java/javahelper.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/thr.h"
#include "runtime/threadlocal.h"

// Hands each thread the JNIEnv it may use. A DaemonThread keeps its own in _jniEnv and is attached
// to the VM on first need, while other threads get the value that qibSetEnv stored when Java
// called in. The first native call also stores the VM pointer, and no DaemonThread can attach
// before that. The exception routines take the throwable and clear it before they call further
// into Java, because most JNI functions must not run while an exception is pending. Reports go to
// the Java log object or, through logStackTrace, to the core log.
JavaVM* _thisVM = NULL;

namespace {

// Threads of the binding may still run at process exit, so the key is never deleted.
ThreadLocalVar& _envForThread = *new ThreadLocalVar();

// A DaemonThread that ends while attached leaves the VM first; an attached thread that just ends
// would leave the VM a Java thread object that never terminates.
void detachEndingThread(DaemonThread* t) {
    // With _jniEnv NULL the thread never attached through qibJniAttach, so there is nothing to
    // undo.
    if (t->_jniEnv == NULL || _thisVM == NULL) return;
    _thisVM->DetachCurrentThread();
    t->_jniEnv = NULL;
}

}  // namespace

// Once _thisVM is set, later calls return at once; if GetJavaVM fails, it stays NULL and the next
// call tries again.
void rememberJavaVM(JNIEnv* env) {
    if (_thisVM != NULL || env == NULL) return;
    JavaVM* vm = NULL;
    if (env->GetJavaVM(&vm) == JNI_OK) _thisVM = vm;
    qib_hook_thread_end = detachEndingThread;
}

extern "C" void qibSetEnv(JNIEnv* env) {
    rememberJavaVM(env);
    // Every native starts here, mostly on a thread that already recorded the same environment.
    if (_envForThread.get() != env) _envForThread.set(env);
}

extern "C" JNIEnv* qibJniAttach() {
    JNIEnv* env;
    DaemonThread* t = DaemonThread::getCurrentThread();
    if (t != NULL) {
        // The attach happens once per DaemonThread; later calls reuse the stored environment until
        // detachEndingThread resets it.
        if (t->_jniEnv == NULL) {
            if (_thisVM == NULL) {
                log(_debug_java, WARNING, 0, 0,
                    "WARNING: qibJniAttach() called before the library was started");
                return NULL;
            }
            char name[64];
            snprintf(name, sizeof name, "DaemonThread-%p", (void*)t);
            JavaVMAttachArgs args;
            args.version = JNI_VERSION_1_6;
            args.name = name;
            args.group = NULL;
            void* attached = NULL;
            // As daemon threads: the binding's threads never end, and user threads would keep the
            // VM alive after the application's main returns.
            if (_thisVM->AttachCurrentThreadAsDaemon(&attached, &args) != JNI_OK || attached == NULL) {
                log(_debug_java, ERROR, 0, 0, "Java: unable to attach %s to the virtual machine", name);
                return NULL;
            }
            t->_jniEnv = attached;
        }
        env = (JNIEnv*)t->_jniEnv;
    } else {
        // Other threads are not attached here: they must have entered through qibSetEnv before.
        env = (JNIEnv*)_envForThread.get();
        if (env == NULL) {
            log(_debug_java, WARNING, 0, 0, "WARNING: Caller to qibJniAttach() is not a daemon thread");
            return NULL;
        }
    }
    // Drops an exception left from earlier work, so that the caller's own checks see only what it
    // causes. Code that still needs a pending exception must take it before attaching.
    env->ExceptionClear();
    return env;
}

// Returns 0 when nothing was pending, but also for an exception that is not a
// _DirectoryExceptionClass, so callers must still check their result. A directory exception whose
// getErrorCode gives 32 returns 32; if the method is missing or throws, the result is 25.
int qibTestException(JNIEnv* env, const char* file, int line) {
    if (!env->ExceptionCheck()) return 0;
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    log(_debug_java, ERROR, 0, 0, "Unexpected Java exception at %s, line %d", file, line);
    int code = 0;
    if (_DirectoryExceptionClass != NULL && env->IsInstanceOf(t, _DirectoryExceptionClass)) {
        jclass c = env->GetObjectClass(t);
        jmethodID getErrorCode = env->GetMethodID(c, "getErrorCode", "()I");
        env->DeleteLocalRef(c);
        if (getErrorCode == NULL || env->ExceptionCheck()) {
            env->ExceptionClear();
            log(_debug_java, ERROR, 0, 0, "Exception occurred trying to get error code. Will continue");
            code = 25;
        } else {
            code = env->CallIntMethod(t, getErrorCode);
            if (testAndLogException(env, "Exception occurred trying to get error code. Will continue"))
                code = 25;
        }
    }
    log(_debug_java, ERROR, 0, 0, "    Error is: %d", code);
    logStackTrace(env, "Stack trace is:", t);
    env->DeleteLocalRef(t);
    return code;
}

// Lets Java print the trace into a StringWriter and logs that text. A step that fails ends in no
// output, and no exception is left pending. The caller keeps ownership of t.
void logStackTrace(JNIEnv* env, const char* message, jthrowable t) {
    env->ExceptionClear();
    if (t == NULL) return;
    // Six references are made here (three classes, two writers, one string), within the eight
    // reserved; the single PopLocalFrame releases them.
    if (env->PushLocalFrame(8) != JNI_OK) {
        env->ExceptionClear();
        return;
    }
    char* text = NULL;
    jclass swClass = env->FindClass("java/io/StringWriter");
    jclass pwClass = swClass ? env->FindClass("java/io/PrintWriter") : NULL;
    if (swClass != NULL && pwClass != NULL) {
        jmethodID swInit = env->GetMethodID(swClass, "<init>", "()V");
        jmethodID swToString = env->GetMethodID(swClass, "toString", "()Ljava/lang/String;");
        jmethodID pwInit = env->GetMethodID(pwClass, "<init>", "(Ljava/io/Writer;)V");
        jclass tClass = env->GetObjectClass(t);
        jmethodID print = env->GetMethodID(tClass, "printStackTrace", "(Ljava/io/PrintWriter;)V");
        jmethodID flush = env->GetMethodID(pwClass, "flush", "()V");
        if (swInit && swToString && pwInit && print && flush) {
            jobject sw = env->NewObject(swClass, swInit);
            jobject pw = sw ? env->NewObject(pwClass, pwInit, sw) : NULL;
            if (pw != NULL) {
                env->CallVoidMethod(t, print, pw);
                if (!env->ExceptionCheck()) env->CallVoidMethod(pw, flush);
                if (!env->ExceptionCheck()) {
                    jobject s = env->CallObjectMethod(sw, swToString);
                    if (!env->ExceptionCheck()) text = jstringToUtf8(env, s);
                }
            }
        }
    }
    env->ExceptionClear();
    env->PopLocalFrame(NULL);
    // The text is heap memory, not a Java reference, so it outlives the popped frame.
    if (text != NULL) {
        log(0, "%s\n%s", message, text);
        free(text);
    }
}

// Returns true when an exception was pending and leaves it cleared, whichever log took the report.
bool testAndLogException(JNIEnv* env, const char* message) {
    if (!env->ExceptionCheck()) return false;
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    jmethodID error =
        _LogClass ? env->GetMethodID(_LogClass, "error", "(Ljava/lang/Object;Ljava/lang/Throwable;)V") : NULL;
    if (error == NULL || _LogInstance == NULL) {
        // Before start-up, or a Log without error(): the core log keeps the report.
        env->ExceptionClear();
        logStackTrace(env, message, t);
    } else {
        jstring text = utf8ToJstring(env, message);
        if (text != NULL || message == NULL) env->CallVoidMethod(_LogInstance, error, text, t);
        // Catches a throw from the text conversion as well as from error() itself; the original
        // throwable is then logged natively.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            logStackTrace(env, message, t);
        }
        if (text != NULL) env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(t);
    return true;
}

void qib_DeleteObjectRef(void* globalRef) {
    if (globalRef == NULL) return;
    if (_deleteOpTarget == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: reference %p released before the library was started",
            globalRef);
        return;
    }
    (new DeferredOp(globalRef))->execute(_deleteOpTarget);
}

// Creates the exception without throwing it. The result is a local reference, or NULL when a step
// failed, with nothing left pending. A NULL message is allowed and gives an exception without
// text.
jobject makeIOException(JNIEnv* env, const char* message) {
    jclass c = env->FindClass("java/io/IOException");
    if (c == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    jobject e = NULL;
    jmethodID init = env->GetMethodID(c, "<init>", "(Ljava/lang/String;)V");
    jstring text = init ? utf8ToJstring(env, message) : NULL;
    if (init != NULL && (text != NULL || message == NULL) && !env->ExceptionCheck())
        e = env->NewObject(c, init, text);
    env->ExceptionClear();
    if (text != NULL) env->DeleteLocalRef(text);
    env->DeleteLocalRef(c);
    return e;
}
