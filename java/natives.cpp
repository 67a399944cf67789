// registerNativeMethods: binds the natives of natives.def for a process that hosts the VM and whose
// classes do not find the library by name.
#include <jni.h>
#include <stddef.h>

#include "java/qibjava.h"

// The natives are defined in the files of their classes; only their addresses are needed here.
#define QIB_CALL(cls, ref)
#define QIB_NATIVE(name, sig, fn) extern "C" void fn();
#define QIB_END_CALL
#define QIB_BY_NAME(fn)
#include "java/natives.def"
#undef QIB_CALL
#undef QIB_NATIVE
#undef QIB_END_CALL
#undef QIB_BY_NAME

jclass _PropertiesClass = NULL;

namespace {

// The calls after which an exception is left to the caller instead of ending the process.
const int firstLenientCall = 27;
const int propertiesCall = 28;

// One RegisterNatives call. Returns false when the routine must stop with the exception pending.
bool registerCall(JNIEnv* env, int call, const char* className, jclass cached, const JNINativeMethod* records,
                  int count) {
    jclass looked = cached == NULL ? qibFindClassOrEnd(env, className) : NULL;
    env->RegisterNatives(cached != NULL ? cached : looked, records, count);
    bool failed = env->ExceptionCheck();
    if (failed && call < firstLenientCall) {
        env->ExceptionDescribe();
        qibEndStartup();
    }
    // The properties class stays referenced for the life of the process.
    if (call == propertiesCall)
        _PropertiesClass = looked;
    else if (looked != NULL)
        env->DeleteGlobalRef(looked);
    return !failed;
}

}  // namespace

extern "C" void registerNativeMethods(JNIEnv* env) {
    int call = 0;
#define QIB_LOOKUP NULL
#define QIB_CALL(cls, ref)           \
    {                                \
        const char* className = cls; \
        jclass cached = ref;         \
        static const JNINativeMethod records[] = {
#define QIB_NATIVE(name, sig, fn) {(char*)name, (char*)sig, (void*)&fn},
#define QIB_END_CALL                                                           \
    }                                                                          \
    ;                                                                          \
    int count = (int)(sizeof(records) / sizeof(records[0]));                   \
    if (!registerCall(env, ++call, className, cached, records, count)) return; \
    }
#define QIB_BY_NAME(fn)
#include "java/natives.def"
#undef QIB_LOOKUP
#undef QIB_CALL
#undef QIB_NATIVE
#undef QIB_END_CALL
#undef QIB_BY_NAME
}
