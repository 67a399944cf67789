// The one VM of a java_tests process and small helpers over it. Tests run on the main thread,
// which created the VM and so is attached.
#ifndef QIB_JAVA_TESTS_JVM_ENV_H
#define QIB_JAVA_TESTS_JVM_ENV_H

#include <jni.h>

#include <string>

namespace qibtest {

JNIEnv* env();
// A static method of a class on the test class path, called with no exception expected.
std::string callStaticString(const char* cls, const char* method);
int callStaticInt(const char* cls, const char* method);
void callStaticVoid(const char* cls, const char* method);
// A static method of cls returning an object, called with the arguments; an exception is printed
// and fails the test. The result is a new local reference (NULL on failure).
jobject callStaticObject(const char* cls, const char* method, const char* sig, ...);
// The Java string as std::string ("<null>" for null); deletes the local reference.
std::string take(jobject s);
// A new local object of cls made with the constructor sig and arguments.
jobject make(const char* cls, const char* sig, ...);

// Sends the core log to a file of its own from now on and reads it back.
class LogCapture {
public:
    LogCapture();
    std::string text() const;
    // Polls until the log holds needle, at most ms.
    bool waitFor(const char* needle, int ms) const;
    std::string path;
};

// What the VM writes to standard output and error (its JNI check warnings among it) while one lives;
// the text is written back to standard output when it ends, so ctest's output still shows it.
class VmOutput {
public:
    VmOutput();
    ~VmOutput();
    // Everything written so far.
    std::string text();
    // Whether the VM warned about or failed a JNI check so far.
    bool jniWarned();

private:
    std::string _path;
    int _savedOut, _savedErr;
};

}  // namespace qibtest

class ObjRef;
// The counted reference behind a script-value handle's key (CAny, CAnyMap, CAnyArray, ZemMapCImpl),
// NULL when nothing is open under it; the handle keeps it.
ObjRef* keyedRef(jlong key);
// Closes what is open under such a key, as the handle's close native would.
void closeKeyedRef(jlong key);

#endif
