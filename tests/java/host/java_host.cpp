// qib-java-host <class path> <main class> [arguments...]: a process that hosts the VM and starts the
// binding through its exported entry points, as an embedding program does: the binding is linked
// into the process and never loaded by the VM, so every native reaches Java only through
// registerNativeMethods. Then it runs the main class's static "main(String[])" and exits with the
// status that main gives System.exit, or 0; 4 when registration returned with an exception pending,
// 5 when it kept no global reference to the properties class.
#include <jni.h>
#include <stdio.h>

#include <string>

#include "directory/dir.h"
#include "java/qibjava.h"
#include "runtime/qibrane_os.h"
#include "tests/java/host/checked_vm.h"

namespace {

// What the host does; *vmOut is the VM once it has started, for main to end it.
int host(int argc, char** argv, JavaVM** vmOut) {
    if (argc < 3) {
        fprintf(stderr, "usage: qib-java-host <class path> <main class> [arguments...]\n");
        return 2;
    }
    std::string cp = std::string("-Djava.class.path=") + argv[1];
    JNIEnv* env = startCheckedVm("qib-java-host", cp.c_str(), vmOut);
    if (env == NULL) return 2;
    qibSetEnv(env);
    qibrane_init();
    Directory::init();
    findCommonClassesAndMethods(env);
    registerNativeMethods(env);
    bool pending = env->ExceptionCheck();
    // Describing the exception also clears it.
    if (pending) env->ExceptionDescribe();
    bool held = _PropertiesClass != NULL && env->GetObjectRefType(_PropertiesClass) == JNIGlobalRefType;
    printf("qib-java-host: properties class %s\n", held ? "held globally" : "not held");
    if (pending) {
        printf("qib-java-host: registration left an exception pending\n");
        return 4;
    }
    if (!held) return 5;
    printf("qib-java-host: natives registered\n");
    fflush(stdout);

    std::string mainClass = argv[2];
    for (char& c : mainClass)
        if (c == '.') c = '/';
    jclass c = env->FindClass(mainClass.c_str());
    jmethodID m = c ? env->GetStaticMethodID(c, "main", "([Ljava/lang/String;)V") : NULL;
    if (m == NULL) {
        env->ExceptionDescribe();
        return 2;
    }
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray jargs = env->NewObjectArray(argc - 3, stringClass, NULL);
    for (int i = 3; i < argc; i++) {
        jstring s = env->NewStringUTF(argv[i]);
        env->SetObjectArrayElement(jargs, i - 3, s);
        env->DeleteLocalRef(s);
    }
    env->CallStaticVoidMethod(c, m, jargs);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    JavaVM* vm = NULL;
    int status = host(argc, argv, &vm);
    return endCheckedVm(vm, status);
}
