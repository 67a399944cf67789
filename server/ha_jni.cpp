// The daemon library's own attachment of its threads to the virtual machine its Java side runs in.
// Built with jni.h only: the machine is the one that loaded the natives (GetJavaVM), never linked.
#include <stdio.h>

#include <mutex>

#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/thr.h"
#include "server/ha.h"
#include "server/qibrane.h"

JavaVM* jvm = nullptr;

namespace {

void (*previousThreadEnd)(DaemonThread*) = nullptr;

// An attached thread that just ended would leave the machine a Java thread that never terminates.
void detachEndingThread(DaemonThread* t) {
    if (t->_jniEnv != nullptr && jvm != nullptr) {
        jvm->DetachCurrentThread();
        t->_jniEnv = nullptr;
    }
    if (previousThreadEnd) previousThreadEnd(t);
}

}  // namespace

JNIEnv* _qibJniAttach() {
    DaemonThread* t = DaemonThread::getCurrentThread();
    if (t == nullptr) {
        if (_debug_java != 0)
            log(_debug_ha, ERROR, 0, 0, "HA: Error: Caller to qibJniAttach() is not a daemon thread");
        return nullptr;
    }
    if (t->_jniEnv == nullptr) {
        if (jvm == nullptr) return nullptr;
        static std::once_flag hookOnce;
        std::call_once(hookOnce, [] {
            previousThreadEnd = qib_hook_thread_end;
            qib_hook_thread_end = detachEndingThread;
        });
        char name[64];
        snprintf(name, sizeof name, "DaemonThread-%p", (void*)t);
        JavaVMAttachArgs args;
        args.version = JNI_VERSION_1_6;
        args.name = name;
        args.group = nullptr;
        void* env = nullptr;
        // As a daemon thread: a thread of ours must never keep the machine from shutting down.
        if (jvm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK || env == nullptr) {
            log(_debug_ha, ERROR, 0, 0, "HA: Error: unable to attach %s to the virtual machine", name);
            return nullptr;
        }
        t->_jniEnv = env;
    }
    JNIEnv* env = (JNIEnv*)t->_jniEnv;
    env->ExceptionClear();
    return env;
}
