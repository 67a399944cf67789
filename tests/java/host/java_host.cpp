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

// The VM keeps memory until the process ends; none of it is ours to report.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1";
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: qib-java-host <class path> <main class> [arguments...]\n");
        return 2;
    }
    std::string cp = std::string("-Djava.class.path=") + argv[1];
    JavaVMOption options[2];
    options[0].optionString = (char*)"-Xcheck:jni";
    options[1].optionString = (char*)cp.c_str();
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = NULL;
    JNIEnv* env = NULL;
    if (JNI_CreateJavaVM(&vm, (void**)&env, &args) != JNI_OK) {
        fprintf(stderr, "qib-java-host: cannot create the VM\n");
        return 2;
    }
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
