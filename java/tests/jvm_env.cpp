/*
 * Starts one Java VM for the test process and wraps JNI calls in helpers that record Java
 * exceptions as test failures. The global test environment fills _env before the first test and
 * clears it after the last, and the helpers work through that pointer. Two further classes
 * redirect the core log and the process's output to files that tests can search. The functions at
 * the end find or close a script value when only its key is known.
 */
#include "java/tests/jvm_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "java/nativeuse.h"
#include "runtime/log.h"
#include "tests/support/waits.h"

// The VM keeps memory until the process ends; none of it is ours to report. Set here because the
// listing of tests at build time runs without the test environment.
extern "C" const char* __asan_default_options() {
    // HotSpot raises and handles SIGSEGV itself in normal running, so the sanitizer must leave
    // that signal to it.
    return "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1";
}

namespace qibtest {
namespace {

// Set from SetUp to TearDown. A JNIEnv belongs to one thread, so other threads must not use this
// one.
JNIEnv* _env = NULL;

// Created lazily, never in main: listing the tests must not start a VM.
class JvmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string cp = std::string("-Djava.class.path=") + QIB_TEST_CLASSPATH;
        std::string lib = std::string("-Dqib.java.library=") + QIB_TEST_JAVA_LIBRARY;
        JavaVMOption options[3];
        // Makes the VM print the warnings that VmOutput::jniWarned looks for.
        options[0].optionString = (char*)"-Xcheck:jni";
        // The options only point into cp and lib, so both strings must live until JNI_CreateJavaVM
        // returns.
        options[1].optionString = (char*)cp.c_str();
        options[2].optionString = (char*)lib.c_str();
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_8;
        args.nOptions = 3;
        args.options = options;
        // An option the VM does not know makes its creation fail instead of being dropped
        // silently.
        args.ignoreUnrecognized = JNI_FALSE;
        ASSERT_EQ(JNI_CreateJavaVM(&_vm, (void**)&_env, &args), JNI_OK);
        jclass lib_class = _env->FindClass("com/drel/qibrane/QibLibrary");
        ASSERT_NE(lib_class, nullptr);
        jmethodID start = _env->GetStaticMethodID(lib_class, "start", "()V");
        ASSERT_NE(start, nullptr);
        _env->CallStaticVoidMethod(lib_class, start);
        if (_env->ExceptionCheck()) _env->ExceptionDescribe();
        ASSERT_FALSE(_env->ExceptionCheck());
        _env->DeleteLocalRef(lib_class);
    }
    // Ends the VM before exit, as the java launcher does: a VM left running keeps its -Xcheck:jni
    // signal check going while exit frees the VM library's record of its own handlers.
    void TearDown() override {
        if (_vm) _vm->DestroyJavaVM();
        _vm = NULL;
        _env = NULL;
    }

private:
    JavaVM* _vm = NULL;
};

::testing::Environment* const jvmEnvironment = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

// Hands the class out through c because the caller needs it for the call and then deletes the
// reference. When this returns NULL the test failure is already recorded, so callers just return.
jmethodID staticMethod(jclass* c, const char* cls, const char* method, const char* sig) {
    *c = _env->FindClass(cls);
    EXPECT_NE(*c, nullptr) << cls;
    if (*c == NULL) return NULL;
    jmethodID m = _env->GetStaticMethodID(*c, method, sig);
    EXPECT_NE(m, nullptr) << cls << "." << method;
    return m;
}

void expectNoException(const char* what) {
    // ExceptionDescribe prints the exception and also clears it, so the failure is recorded inside
    // this branch and not by a second check.
    if (_env->ExceptionCheck()) {
        _env->ExceptionDescribe();
        ADD_FAILURE() << "Java exception from " << what;
    }
}

// Shared by LogCapture and VmOutput. With the process id it keeps file names apart, both within
// one process and between test processes running at once.
std::atomic<int> logCount(0);

}  // namespace

JNIEnv* env() { return _env; }

// The text stays in JNI's modified UTF-8: a supplementary character comes out as two three-byte
// sequences.
std::string take(jobject s) {
    expectNoException("the call that gave a string");
    if (s == NULL) return "<null>";
    const char* chars = _env->GetStringUTFChars((jstring)s, NULL);
    std::string out(chars ? chars : "");
    _env->ReleaseStringUTFChars((jstring)s, chars);
    _env->DeleteLocalRef(s);
    return out;
}

std::string callStaticString(const char* cls, const char* method) {
    jclass c;
    jmethodID m = staticMethod(&c, cls, method, "()Ljava/lang/String;");
    if (m == NULL) return "";
    jobject s = _env->CallStaticObjectMethod(c, m);
    expectNoException(method);
    _env->DeleteLocalRef(c);
    return take(s);
}

int callStaticInt(const char* cls, const char* method) {
    jclass c;
    jmethodID m = staticMethod(&c, cls, method, "()I");
    if (m == NULL) return -1;
    // A failed lookup gives -1, which a method could also return; the recorded failure tells them
    // apart.
    int v = _env->CallStaticIntMethod(c, m);
    expectNoException(method);
    _env->DeleteLocalRef(c);
    return v;
}

void callStaticVoid(const char* cls, const char* method) {
    jclass c;
    jmethodID m = staticMethod(&c, cls, method, "()V");
    if (m == NULL) return;
    _env->CallStaticVoidMethod(c, m);
    expectNoException(method);
    _env->DeleteLocalRef(c);
}

jobject callStaticObject(const char* cls, const char* method, const char* sig, ...) {
    jclass c = _env->FindClass(cls);
    jmethodID m = _env->GetStaticMethodID(c, method, sig);
    va_list ap;
    va_start(ap, sig);
    // The VM reads each argument by its letter in sig, so callers must pass the exact type: J
    // needs (jlong)30, not a plain 30.
    jobject o = _env->CallStaticObjectMethodV(c, m, ap);
    va_end(ap);
    if (_env->ExceptionCheck()) _env->ExceptionDescribe();
    EXPECT_FALSE(_env->ExceptionCheck()) << method;
    _env->DeleteLocalRef(c);
    return o;
}

jobject make(const char* cls, const char* sig, ...) {
    jclass c = _env->FindClass(cls);
    EXPECT_NE(c, nullptr) << cls;
    if (c == NULL) return NULL;
    jmethodID init = _env->GetMethodID(c, "<init>", sig);
    EXPECT_NE(init, nullptr) << cls << sig;
    va_list ap;
    va_start(ap, sig);
    // Without a constructor the call is skipped, but va_end and the exception check below still
    // run.
    jobject o = init ? _env->NewObjectV(c, init, ap) : NULL;
    va_end(ap);
    expectNoException(cls);
    _env->DeleteLocalRef(c);
    return o;
}

LogCapture::LogCapture() {
    std::ostringstream p;
    p << ::testing::TempDir() << "qib-java-test-" << getpid() << "-" << logCount++ << ".log";
    path = p.str();
    // Removes a leftover of an earlier process with the same id, so text() starts empty.
    unlink(path.c_str());
    setLog(path.c_str());
}

std::string LogCapture::text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks before testing the limit, so even a limit of 0 gets one look. If the adjusted limit is 25,
// it looks at 0, 10, 20 and 30 ms. Only the sleeps are counted, so the real wait can be longer.
bool LogCapture::waitFor(const char* needle, int ms) const {
    ms = testwait::ms(ms);
    for (int waited = 0;; waited += 10) {
        if (text().find(needle) != std::string::npos) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

VmOutput::VmOutput() {
    std::ostringstream p;
    p << ::testing::TempDir() << "qib-java-vm-" << getpid() << "-" << logCount++ << ".out";
    _path = p.str();
    // Text buffered earlier must reach the old destination before the descriptors change.
    fflush(stdout);
    fflush(stderr);
    int fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _savedOut = dup(1);
    _savedErr = dup(2);
    if (fd >= 0) {
        // Redirects the descriptors, not the C streams, so output that bypasses stdio is caught
        // too. Both share one file offset, so neither stream overwrites the other.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
}

VmOutput::~VmOutput() {
    // The order matters: flush into the file, restore the descriptors, and only then copy the text
    // out, or it would go back into the file.
    fflush(stdout);
    fflush(stderr);
    dup2(_savedOut, 1);
    dup2(_savedErr, 2);
    close(_savedOut);
    close(_savedErr);
    std::string t = text();
    if (!t.empty()) fwrite(t.data(), 1, t.size(), stdout);
    unlink(_path.c_str());
}

std::string VmOutput::text() {
    // Output still in the stdio buffers is not in the file yet. Reading uses a separate stream, so
    // the write position does not move.
    fflush(stdout);
    fflush(stderr);
    std::ifstream in(_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool VmOutput::jniWarned() {
    std::string t = text();
    for (const char* pattern :
         {"WARNING in native method", "WARNING: JNI local refs", "FATAL ERROR in native method"})
        if (t.find(pattern) != std::string::npos) return true;
    return false;
}

}  // namespace qibtest

namespace {
const NativeKind kValueKinds[] = {NATIVE_CANY, NATIVE_CANYMAP, NATIVE_CANYARRAY, NATIVE_ZEMMAP};
}  // namespace

// Tries the kinds in table order. The KeyedUse ends before the caller gets the pointer, so the
// result is good only while the handle stays open.
ObjRef* keyedRef(jlong key) {
    for (NativeKind k : kValueKinds) {
        KeyedUse use((long long)key, k);
        if (use.get() != nullptr) return (ObjRef*)use.get();
    }
    return nullptr;
}

void closeKeyedRef(jlong key) {
    // The key alone does not tell its kind, so closeKeyed is called for each one in the table.
    for (NativeKind k : kValueKinds) closeKeyed((long long)key, k);
}
