// qib-java-loader-host <jar>...: the binding started from classes that only an application class
// loader sees (an application server's case: nothing of the application on the system class path),
// then the conversions that find classes of their own used first on a thread the core started,
// which sees only the system class loader. Exits 0 when they work there; 1 when one fails, 2 when
// the set-up does.
#include <jni.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "java/jconvert.h"
#include "java/zemconvert.h"
#include "runtime/translatable.h"
#include "tests/java/host/checked_vm.h"
#include "zem/any.h"

namespace {

// A core object a script lends to Java by reference.
class Lent : public Translatable {
public:
    bool copyToJavaAsRef() const override { return true; }
};

bool failed(JNIEnv* env, const char* what) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    fprintf(stderr, "loader-host: %s failed\n", what);
    return true;
}

// A class loader over the jars whose parent is the boot loader.
jobject applicationLoader(JNIEnv* env, int n, char** jars) {
    jclass fileClass = env->FindClass("java/io/File");
    jclass uriClass = env->FindClass("java/net/URI");
    jclass urlClass = env->FindClass("java/net/URL");
    jclass loaderClass = env->FindClass("java/net/URLClassLoader");
    if (failed(env, "finding the JDK classes")) return NULL;
    jmethodID fileInit = env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V");
    jmethodID toUri = env->GetMethodID(fileClass, "toURI", "()Ljava/net/URI;");
    jmethodID toUrl = env->GetMethodID(uriClass, "toURL", "()Ljava/net/URL;");
    jmethodID loaderInit =
        env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V");
    if (failed(env, "finding the JDK methods")) return NULL;
    jobjectArray urls = env->NewObjectArray(n, urlClass, NULL);
    for (int i = 0; i < n && urls != NULL; i++) {
        jstring path = env->NewStringUTF(jars[i]);
        if (failed(env, "making a jar's path")) return NULL;
        jobject file = env->NewObject(fileClass, fileInit, path);
        if (failed(env, "making a jar's file")) return NULL;
        jobject uri = env->CallObjectMethod(file, toUri);
        if (failed(env, "making a jar's URI")) return NULL;
        jobject url = env->CallObjectMethod(uri, toUrl);
        if (failed(env, "making a jar's URL")) return NULL;
        env->SetObjectArrayElement(urls, i, url);
        for (jobject o : {(jobject)path, file, uri, url}) env->DeleteLocalRef(o);
    }
    jobject loader = urls ? env->NewObject(loaderClass, loaderInit, urls, (jobject)NULL) : NULL;
    if (failed(env, "making the class loader")) return NULL;
    return loader;
}

// What the host does; *vmOut is the VM once it has started, for main to end it.
int host(int argc, char** argv, JavaVM** vmOut) {
    if (argc < 2) {
        fprintf(stderr, "usage: qib-java-loader-host <jar>...\n");
        return 2;
    }
    std::string lib = std::string("-Dqib.java.library=") + QIB_TEST_JAVA_LIBRARY;
    JNIEnv* env = startCheckedVm("loader-host", lib.c_str(), vmOut);
    if (env == NULL) return 2;
    JavaVM* vm = *vmOut;
    jobject loader = applicationLoader(env, argc - 1, argv + 1);
    if (loader == NULL) return 2;
    // The system loader must not see the application: otherwise this proves nothing.
    if (env->FindClass("com/drel/qibrane/AttributeArray") != NULL) {
        fprintf(stderr, "loader-host: the application is on the system class path\n");
        return 2;
    }
    env->ExceptionClear();
    jclass classClass = env->FindClass("java/lang/Class");
    jmethodID forName = env->GetStaticMethodID(
        classClass, "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    jstring name = env->NewStringUTF("com.drel.qibrane.QibLibrary");
    jclass library = (jclass)env->CallStaticObjectMethod(classClass, forName, name, JNI_TRUE, loader);
    if (failed(env, "loading QibLibrary")) return 2;
    jmethodID start = env->GetStaticMethodID(library, "start", "()V");
    if (failed(env, "finding QibLibrary.start")) return 2;
    env->CallStaticVoidMethod(library, start);
    if (failed(env, "QibLibrary.start")) return 2;

    int status = 0;
    std::thread core([&] {
        JNIEnv* e = NULL;
        if (vm->AttachCurrentThread((void**)&e, NULL) != JNI_OK) {
            status = 2;
            return;
        }
        AnyArray* array = new AnyArray();
        array->append(new Any(7));
        Any inAttribute((Translatable*)array);
        jobject list = makeObjectFromAny(e, &inAttribute);
        printf("loader-host: an array in an Attribute %s\n", list ? "made" : "not made");
        if (list == NULL) status = 1;
        Any* ref = Any::newReference(new Lent());
        jobject handle = NULL;
        int rc = zemToJavaObject(e, &handle, ref);
        printf("loader-host: a lent object %s\n", rc == 0 && handle ? "made" : "not made");
        if (rc != 0 || handle == NULL) status = 1;
        delete ref;
        if (list) e->DeleteLocalRef(list);
        if (handle) e->DeleteLocalRef(handle);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            status = 1;
        }
        vm->DetachCurrentThread();
    });
    core.join();
    if (status == 0) printf("loader-host: the binding's own classes serve every thread\n");
    fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    JavaVM* vm = NULL;
    int status = host(argc, argv, &vm);
    return endCheckedVm(vm, status);
}
