// The Java binding's start-up, its cache of Java classes and member IDs, and its exported entry
// points. The cache is filled once, on the thread that starts the library, before any other thread
// of the binding exists; afterwards every reader only reads it.
#ifndef QIB_JAVA_QIBJAVA_H
#define QIB_JAVA_QIBJAVA_H

#include <jni.h>
#include <stdint.h>

class QibEvent;

// ---- Exported entry points (C names, except the two queue functions)
extern "C" {
// Fills the cache and starts the Java worker thread; returns once the worker is ready. Runs once
// per process: later calls return at once. The calling thread must be attached to the VM.
void findCommonClassesAndMethods(JNIEnv* env);
// Registers the natives of the table in natives.def with RegisterNatives, after the cache is filled.
// A record the class does not declare ends the process with status 1 after printing the exception,
// except in the last two calls, whose exception is left pending for the caller.
void registerNativeMethods(JNIEnv* env);
// Records env as the calling thread's environment.
void qibSetEnv(JNIEnv* env);
// The calling thread's environment with no exception pending: a DaemonThread is attached on first
// use; any other thread gets what it stored with qibSetEnv, or NULL (logged).
JNIEnv* qibJniAttach();
}
// ---- Login hooks: the Java AuthHelper's login name as a heap text the caller frees, or NULL.
// javaLoginUser and javaLoginService fill the core's login hook entries once an AuthHelper is
// registered; javaEmbLoginUser serves a host that logs embedded devices in: it asks loginUser with
// the first two texts of an embedded device's challenge and text (any other challenge: NULL).
class Challenge;
class Principal;
char* javaLoginUser(const char* service, const char* credentials, const char* encodedCredentials);
char* javaLoginService(void* context, const Principal* p, const char* service, int* err);
char* javaEmbLoginUser(const Challenge* challenge, const char* text);

// Hands a QibEvent (the binding takes it) or a properties-changed notice to a Java listener on the
// worker thread; returns at once. The listener is a global reference that must stay valid until the
// notice has been delivered.
void queueEventToJavaWorker(jobject listener, QibEvent* event);
void queueEventToJavaWorker(jobject listener);

// ---- Exceptions and references (any thread with its own env)
// 0 when nothing is pending; otherwise clears and logs the exception with the call site and returns
// its directory error code (0 for an exception that is not a DirectoryException).
int qibTestException(JNIEnv* env, const char* file, int line);
// Logs message and the stack trace of t; clears any pending exception first.
void logStackTrace(JNIEnv* env, const char* message, jthrowable t);
// When an exception is pending: clears it and reports it with message through the commons-logging
// Log. Returns whether one was pending.
bool testAndLogException(JNIEnv* env, const char* message);
// Any thread, attached or not: the worker thread deletes the global reference later.
void qib_DeleteObjectRef(void* globalRef);
// A new local java.io.IOException with the message, not thrown; NULL when it cannot be made.
jobject makeIOException(JNIEnv* env, const char* message);

// ---- Start-up failures: a class path that lacks what the binding needs ends the process at once
// with status 1, without exit handlers.
// A global reference to the class; a missing one logs "Unable to find <name> class.  Bad qibrane.jar."
// and ends the process.
jclass qibFindClassOrEnd(JNIEnv* env, const char* name);
[[noreturn]] void qibEndStartup();

// The process's VM, known from the first environment the binding was given.
extern JavaVM* _thisVM;

// ---- The cache
// Maps a core object type id to the Java class that decodes it; newest first.
struct DecodeEntry {
    int32_t typeId;
    jclass javaClass;
    DecodeEntry* next;
};
extern DecodeEntry* _decodeList;

extern jclass _FrameworkHelperClass;
extern jclass _AclClass;
extern jobject _AclEncodedAclField;
extern jclass _timeHelper;
extern jfieldID _timeHelper_hour, _timeHelper_min, _timeHelper_sec, _timeHelper_year, _timeHelper_mon,
    _timeHelper_day, _timeHelper_dow, _timeHelper_ofs, _timeHelper_wall;
extern jclass _AttributeClass;
extern jmethodID _Attribute_getType, _Attribute_getMtsType, _Attribute_setMtsType, _Attribute_getInt32,
    _Attribute_getInt64, _Attribute_getFloat, _Attribute_getDouble, _Attribute_getString,
    _Attribute_getBoolean;
extern jclass _ZemMapCImplClass;
extern jclass _JavaAttributesClass;
extern jclass _DirNameClass;
extern jclass _DirNameEntryClass;
extern jclass _DirectoryClass;
extern jclass _DirectoryEnumerationClass;
extern jclass _ClassEnumerationClass;
extern jclass _DirectoryExceptionClass;
extern jclass _FutureResultClass;
extern jmethodID _FutureResult_fireListener;
extern jclass _FutureResultListenerClass;
extern jclass _QibraneClass;
extern jmethodID _Qibrane_buildTm, _Qibrane_buildTime;
extern jclass _SearchHelperClass;
extern jclass _PrincipalClass;
extern jclass _DirectorySPIClass;
extern jclass _DirectoryObjectClass;
extern jclass _AlertClass;
extern jclass _AlertListenerClass;
extern jclass _DateClass;
extern jmethodID _Date_getTime, _Date_init;
extern jobject _LogInstance;
extern jclass _LogClass;
extern jclass _FieldClass;
extern jmethodID _Field_setAccessible, _Field_getType, _Field_getModifiers, _Field_getInt, _Field_getBoolean,
    _Field_getLong, _Field_getFloat, _Field_getDouble, _Field_setInt, _Field_setLong, _Field_setFloat,
    _Field_setDouble, _Field_setBoolean, _Field_get, _Field_set;
extern jclass _ModifierClass;
extern jint _transientModifier, _finalModifier, _staticModifier;
extern jclass _ObjectClass;
extern jclass _ListClass;
extern jclass _ClassClass;
extern jmethodID _Class_getName, _Class_isPrimitive, _Class_getDeclaredFields;
extern jclass _IntPrimClass, _LongPrimClass, _FloatPrimClass, _DoublePrimClass;
extern jclass _IntClass, _LongClass, _FloatClass, _DoubleClass, _StringClass, _BooleanClass;
extern jmethodID _Integer_intValue, _Long_longValue, _Float_floatValue, _Double_doubleValue,
    _Boolean_booleanValue;
extern jclass _AbstractVariableSet;
extern jclass _InvocationHelper;
extern jmethodID _InvocationHelper_invoke, _InvocationHelper_construct;
extern jclass _monitorAlertFactory;
extern jclass _monitorAlert;
extern jfieldID _monitorAlert_nativePtr;
extern jclass _Result;
extern jmethodID _Result_init;
extern jclass _Error;
extern jmethodID _Error_init;
extern jclass _Parser;
extern jfieldID _Parser_nativePtr, _Parser_nativePtrTraceout, _Parser_nativePtrStdout;
extern jclass _Location;
extern jmethodID _Location_init;
extern jclass _CVariableSet;
extern jclass _mtsClass;
extern jmethodID _mts_getType, _mts_getValue;
extern jclass _StringsClass;
extern jclass _SerializableClass;
extern jclass _ArrayListClass;
extern jmethodID _ArrayList_init, _ArrayList_add;
// Set by registerNativeMethods.
extern jclass _PropertiesClass;

// The script value classes are exported data of the library.
extern "C" {
extern jclass _CAny, _CAnyMap, _CAnyArray, _TypeException;
extern jfieldID _CAny_nativePtr, _CAnyMap_nativePtr, _CAnyArray_nativePtr;
extern jmethodID _CAny_init, _CAnyMap_init, _CAnyArray_init, _TypeException_init;
}

#endif
