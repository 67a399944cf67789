// Conversions between core values and Java objects, both ways, and the Java exceptions that carry
// directory error codes. Each runs on the caller's thread with its env, makes only local references
// and leaves no Java exception pending. Those with C names are exported for a process that hosts
// the VM.
#ifndef QIB_JAVA_JCONVERT_H
#define QIB_JAVA_JCONVERT_H

#include <jni.h>
#include <stddef.h>

#include "runtime/mesg.h"

class Acl;
class Any;
class Attributes;
class DirName;
class DirNameEntry;
class JavaObject;

// ---- shared lookups
// A method of c, or NULL (also for a NULL class) with nothing pending; a missing one is logged as
// needed by user.
jmethodID findJavaMethod(JNIEnv* env, jclass c, const char* name, const char* sig, const char* user);
// Constructors of the boxed primitives and of Attribute from a primitive or a string, looked up once
// from the cached classes when first asked for. One the class path lacks is NULL.
struct ValueConstructors {
    jmethodID boolInit, intInit, longInit, floatInit, doubleInit;
    jmethodID attrBool, attrInt, attrLong, attrFloat, attrDouble, attrString;
};
const ValueConstructors& valueConstructors(JNIEnv* env);
// Looks up the members of the conversions, the classes the cache of start-up does not hold included,
// on the thread that starts the library: it sees the application's classes, where a thread the core
// started sees only the system class loader's.
void findConversionMembers(JNIEnv* env);

// One level of a nested conversion, held by the function that converts a container: a local frame of
// its own, and a count per thread that refuses nesting past MESG_MAX_DEPTH, so a value that
// contains itself ends too. A refused level is logged; its container gives 18 and no value.
class ConvertLevel {
public:
    explicit ConvertLevel(JNIEnv* env);
    ~ConvertLevel();
    ConvertLevel(const ConvertLevel&) = delete;
    ConvertLevel& operator=(const ConvertLevel&) = delete;
    // Whether this level may convert: within the depth, with its frame.
    bool ok() const { return _pushed; }
    // Ends the frame, handing o (a reference of this frame, or NULL) to the caller's frame.
    jobject keep(jobject o);
    // Whether a level of the conversion running on this thread was refused: a container below that
    // gave no value then spoils the containers above it too.
    static bool refused();

private:
    JNIEnv* _env;
    bool _pushed;
};

// ---- core values to Java
// 0 with *out set, or a directory error code (the caller discards *out).
extern "C" int toJavaObject(JNIEnv* env, jobject* out, Any* value);
extern "C" int _complexToJavaObject(JNIEnv* env, jobject* out, Any* value);
// A new Attribute, or NULL for a null pointer or a null value.
extern "C" jobject makeObjectFromAny(JNIEnv* env, Any* value);
// A new Java object, or NULL for a null value or a failed step.
extern "C" jobject makeAttributes(JNIEnv* env, Attributes* attributes);
jobject _makeAttributes(JNIEnv* env, Attributes* attributes);
extern "C" jobject makeAcl(JNIEnv* env, Acl* acl);
extern "C" jobject makeDirName(JNIEnv* env, DirName* name);
jobject _makeDirName(JNIEnv* env, DirName* name);
extern "C" jobject makeDirNameEntry(JNIEnv* env, DirNameEntry* entry);
jobject _makeDirNameEntry(JNIEnv* env, DirNameEntry* entry);

// ---- Java values to core
// 0 with *out a new value (NULL for a null object), or a directory error code.
extern "C" int toCObject(JNIEnv* env, jobject obj, Any** out);
extern "C" int _complexToCObject(JNIEnv* env, jobject obj, Any** out, const char* className);
// New core values the caller owns, or NULL.
extern "C" Any* unmakeObjectFromAny(JNIEnv* env, jobject attribute);
extern "C" Attributes* unmakeAttributes(JNIEnv* env, jobject attributes);
extern "C" Acl* unmakeAcl(JNIEnv* env, jobject acl);
extern "C" DirNameEntry* unmakeDirNameEntry(JNIEnv* env, jobject entry);

// ---- objects by reflection and by serialization
// Appends obj's object item to m; *id gets its object type id. 0, or a directory error code.
int __complexToCObject(int* id, MessageBase* m, JNIEnv* env, jobject obj);
// Decodes the object item at pos (NULL: m's current position) into a new Java object.
int __complexToJavaObject(MessageBase::_BufferLocation* pos, MessageBase* m, JNIEnv* env, jobject* out);
extern "C" int opaqueJavaObjectToC(JNIEnv* env, jobject obj, JavaObject** out);
int cToOpaqueJavaObject(JNIEnv* env, JavaObject* object, jobject* out);
// Reads one object from Java serialization bytes through the binding's class filter. NULL when
// the bytes do not deserialize or name a refused class; the exception is then left pending for the
// caller to report.
jobject readSerializedObject(JNIEnv* env, const char* data, size_t length);

// ---- exceptions by code
// A new local exception object for the code, not thrown (NULL only when the VM cannot make one).
jobject makeExtDirectoryException(JNIEnv* env, int code, const char* detail, const char* message,
                                  int dataLength, const char* data);
extern "C" jobject makeDirectoryException(JNIEnv* env, int code, const char* message);
// 0 when nothing is pending; otherwise clears and logs the exception with message and gives its
// DirectoryException code, or 25 for any other exception.
int testException(JNIEnv* env, const char* message);
// Throws the exception of the code with the detail "error" and the code's description.
void throwDirectoryError(JNIEnv* env, int code);

#endif
