// The VM start shared by the test hosts: -Xcheck:jni and one option of the host's own.
#pragma once

#include <jni.h>
#include <stdio.h>

// The VM keeps memory until the process ends; none of it is ours to report.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1";
}

// Starts the process's VM; returns its environment, or NULL after saying why under the host's name.
inline JNIEnv* startCheckedVm(const char* host, const char* option, JavaVM** vmOut = NULL) {
    JavaVMOption options[2];
    options[0].optionString = (char*)"-Xcheck:jni";
    options[1].optionString = (char*)option;
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = NULL;
    JNIEnv* env = NULL;
    if (JNI_CreateJavaVM(&vm, (void**)&env, &args) != JNI_OK) {
        fprintf(stderr, "%s: cannot create the VM\n", host);
        return NULL;
    }
    if (vmOut) *vmOut = vm;
    return env;
}

// Ends the VM before the process exits, as the java launcher does, and returns status. A VM left
// running keeps its periodic -Xcheck:jni signal check going while exit runs the VM library's static
// destructors, which free the VM's record of its own handlers: the check then reports SIGSEGV's
// handler as replaced when nothing replaced it.
inline int endCheckedVm(JavaVM* vm, int status) {
    if (vm) vm->DestroyJavaVM();
    return status;
}
