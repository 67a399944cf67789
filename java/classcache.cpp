// Library start-up: the QibLibrary natives and the cache of Java classes and member IDs.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "directory/dir.h"
#include "directory/spi.h"
#include "java/javahelper.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "runtime/log.h"
#include "runtime/qibrane_os.h"

// Start-up turns names of Java classes, methods and fields into process-wide handles that other
// native code can use without looking them up again. The Java start native initialises the core
// and the directory, then calls findCommonClassesAndMethods, which under one recursive lock fills
// the cache once and starts the helper thread. The lookup helpers share one policy: a name that
// can't be resolved is logged and the process ends, so start-up either completes the cache or
// doesn't return. Classes are held as global references, because the local ones JNI returns die
// with the native call that got them. Two more natives steer where the log goes.
DecodeEntry* _decodeList = NULL;

// The handles from here down are NULL until fillCache assigns them, once, under startLock. The
// classes are global references that stay for the life of the process, which also keeps the
// classes loaded and so the method and field IDs valid.
jclass _FrameworkHelperClass;
jclass _AclClass;
// A java.lang.reflect.Field object, not a jfieldID: it is used by calling the _Field_ methods on
// it, with the Acl instance as their argument.
jobject _AclEncodedAclField;
jclass _timeHelper;
jfieldID _timeHelper_hour, _timeHelper_min, _timeHelper_sec, _timeHelper_year, _timeHelper_mon,
    _timeHelper_day, _timeHelper_dow, _timeHelper_ofs, _timeHelper_wall;
jclass _AttributeClass;
jmethodID _Attribute_getType, _Attribute_getMtsType, _Attribute_setMtsType, _Attribute_getInt32,
    _Attribute_getInt64, _Attribute_getFloat, _Attribute_getDouble, _Attribute_getString,
    _Attribute_getBoolean;
jclass _ZemMapCImplClass;
jclass _JavaAttributesClass;
jclass _DirNameClass;
jclass _DirNameEntryClass;
jclass _DirectoryClass;
jclass _DirectoryEnumerationClass;
jclass _ClassEnumerationClass;
jclass _DirectoryExceptionClass;
jclass _FutureResultClass;
jmethodID _FutureResult_fireListener;
jclass _FutureResultListenerClass;
jclass _QibraneClass;
jmethodID _Qibrane_buildTm, _Qibrane_buildTime;
jclass _SearchHelperClass;
jclass _PrincipalClass;
jclass _DirectorySPIClass;
jclass _DirectoryObjectClass;
jclass _AlertClass;
jclass _AlertListenerClass;
jclass _DateClass;
jmethodID _Date_getTime, _Date_init;
// The one cached logger object. _LogClass below is the interface through which its methods can be
// looked up.
jobject _LogInstance;
jclass _LogClass;
jclass _FieldClass;
jmethodID _Field_setAccessible, _Field_getType, _Field_getModifiers, _Field_getInt, _Field_getBoolean,
    _Field_getLong, _Field_getFloat, _Field_getDouble, _Field_setInt, _Field_setLong, _Field_setFloat,
    _Field_setDouble, _Field_setBoolean, _Field_get, _Field_set;
jclass _ModifierClass;
// Bit values copied from java.lang.reflect.Modifier, to be tested against the int that
// _Field_getModifiers returns. A static final field gives 8 + 16 = 24, so both of those bits test
// true and the transient bit, 128, doesn't.
jint _transientModifier, _finalModifier, _staticModifier;
jclass _ObjectClass;
jclass _ListClass;
jclass _ClassClass;
jmethodID _Class_getName, _Class_isPrimitive, _Class_getDeclaredFields;
// The classes of int, long, float and double themselves. They differ from the wrapper classes on
// the next line: int.class and Integer.class are two distinct objects, so a field's type has to be
// compared with the right set.
jclass _IntPrimClass, _LongPrimClass, _FloatPrimClass, _DoublePrimClass;
jclass _IntClass, _LongClass, _FloatClass, _DoubleClass, _BooleanClass;
jmethodID _Integer_intValue, _Long_longValue, _Float_floatValue, _Double_doubleValue, _Boolean_booleanValue;
jclass _AbstractVariableSet;
jclass _InvocationHelper;
jmethodID _InvocationHelper_invoke, _InvocationHelper_construct;
jclass _monitorAlertFactory;
jclass _monitorAlert;
jfieldID _monitorAlert_nativePtr;
jclass _Result;
jmethodID _Result_init;
jclass _Error;
jmethodID _Error_init;
jclass _Parser;
jfieldID _Parser_nativePtr, _Parser_nativePtrTraceout, _Parser_nativePtrStdout;
jclass _Location;
jmethodID _Location_init;
jclass _CVariableSet;
jclass _mtsClass;
jmethodID _mts_getType, _mts_getValue;
jclass _StringsClass;
jclass _SerializableClass;
jclass _ArrayListClass;
jmethodID _ArrayList_init, _ArrayList_add;

extern "C" {
jclass _CAny, _CAnyMap, _CAnyArray, _TypeException;
jfieldID _CAny_nativePtr, _CAnyMap_nativePtr, _CAnyArray_nativePtr;
jmethodID _CAny_init, _CAnyMap_init, _CAnyArray_init, _TypeException_init;
}

namespace {

// A class path that lacks what the binding needs ends the process at once: no exit handlers, no
// half-filled cache for another thread to trip over.
[[noreturn]] void die() {
    // _exit doesn't flush stdio buffers, so without this the message that explains the end could
    // be lost.
    fflush(NULL);
    _exit(1);
}

// The format attribute lets the compiler check the arguments against the text, counting the format
// as argument 1 and the values from argument 2. Since it doesn't return, callers can use their
// handle after the NULL test without an else.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __log(0, 0, fmt, ap);
    va_end(ap);
    die();
}

// Says where the Java stack trace goes relative to the log line when a class is missing: nowhere,
// before it or after it.
enum Describe { QUIET, DESCRIBE_BEFORE, DESCRIBE_AFTER };

// Trades a local reference for a global one. The local is deleted here, so the caller must use
// only the result. Deleting at once matters because fillCache makes dozens of locals within one
// native call, and they would otherwise pile up until it returns.
jclass global(JNIEnv* env, jclass local) {
    jclass g = (jclass)env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return g;
}

// The log line shows word, not the path searched, and the two can differ: a missing
// com/drel/qibrane/zem/impl/ZemMapCImpl is reported as CAttributes.
jclass required(JNIEnv* env, const char* name, const char* word, Describe describe = QUIET) {
    jclass c = env->FindClass(name);
    if (c == NULL) {
        if (describe == DESCRIBE_BEFORE) env->ExceptionDescribe();
        if (describe != DESCRIBE_AFTER) env->ExceptionClear();
        // fatal doesn't return, so it can't be used when the trace has to follow the message. This
        // branch logs, prints the trace and ends the process itself.
        if (describe == DESCRIBE_AFTER) {
            log(0, "Unable to find %s class.  Bad qibrane.jar.", word);
            env->ExceptionDescribe();
            env->ExceptionClear();
            die();
        }
        fatal("Unable to find %s class.  Bad qibrane.jar.", word);
    }
    return global(env, c);
}

// A missing class ends the process here too. The difference from required is that the message
// gives the full path and no trace can be asked for.
jclass optional(JNIEnv* env, const char* name) { return qibFindClassOrEnd(env, name); }

// The signature must match the Java declaration exactly, return type included; a constructor is
// looked up as <init> with return type V. The lookup can initialise the class, so Java static
// initialisers may run in the middle of start-up. The ID is not an object reference and needs no
// global reference of its own, only a class that stays loaded.
jmethodID method(JNIEnv* env, jclass c, const char* cname, const char* name, const char* sig) {
    jmethodID m = env->GetMethodID(c, name, sig);
    if (m == NULL) {
        env->ExceptionClear();
        fatal("Unable to find method %s of %s with signature %s.  Bad qibrane.jar.", name, cname, sig);
    }
    return m;
}

// Static methods need their own lookup: GetMethodID doesn't find them, and the ID goes with the
// CallStatic calls, which take the class instead of an object.
jmethodID staticMethod(JNIEnv* env, jclass c, const char* cname, const char* name, const char* sig) {
    jmethodID m = env->GetStaticMethodID(c, name, sig);
    if (m == NULL) {
        env->ExceptionClear();
        fatal("Unable to find method %s of %s with signature %s.  Bad qibrane.jar.", name, cname, sig);
    }
    return m;
}

jfieldID field(JNIEnv* env, jclass c, const char* cname, const char* name, const char* sig) {
    jfieldID f = env->GetFieldID(c, name, sig);
    if (f == NULL) {
        env->ExceptionClear();
        fatal("Unable to find field %s of %s with signature %s.  Bad qibrane.jar.", name, cname, sig);
    }
    return f;
}

// Reads the value and drops the field ID, which is enough for constants that can't change while
// the process runs.
jint staticInt(JNIEnv* env, jclass c, const char* cname, const char* name) {
    jfieldID f = env->GetStaticFieldID(c, name, "I");
    if (f == NULL) {
        env->ExceptionClear();
        fatal("Unable to find field %s of %s with signature I.  Bad qibrane.jar.", name, cname);
    }
    return env->GetStaticIntField(c, f);
}

// After a call into Java during start-up: a throw or a missing result is reported like a missing
// member.
void checkCall(JNIEnv* env, jobject result, const char* what) {
    // Tested before the result because a call that throws also returns NULL. In this order a throw
    // is reported with its stack trace, and the second message is left for a call that returned
    // null normally.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        fatal("Unable to call %s.  Bad qibrane.jar.", what);
    }
    if (result == NULL) fatal("Unable to call %s: no result.  Bad qibrane.jar.", what);
}

// A Java application that never names a log file still sees the binding's lines: on standard output
// until QibLibrary.setLog names a file.
const bool logToStandardOutput = (setLog(NULL), true);

// Guards the one run of start-up. Recursive, so a class initialiser that starts the library again
// from inside start-up returns at once instead of dead-locking.
pthread_mutex_t startLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Means that start-up has begun, not that it has finished. It is read and written only with
// startLock held.
bool startCalled = false;

// Order matters: a class must be cached before its members are looked up, and two steps call into
// Java with classes cached earlier. It is meant to run once, since a second run would overwrite
// the global references without releasing them.
void fillCache(JNIEnv* env) {
    const char* const FH = "com/drel/qibrane/FrameworkHelper";
    _FrameworkHelperClass = required(env, FH, "FrameworkHelper", DESCRIBE_BEFORE);
    _AclClass = required(env, "com/drel/qibrane/Acl", "Acl");

    const char* const TH = "com/drel/qibrane/QibraneImpl$TimeHelper";
    // JNI wants the binary name, with slashes between packages and a dollar sign before a nested
    // class.
    _timeHelper = optional(env, TH);
    _timeHelper_hour = field(env, _timeHelper, TH, "hour", "I");
    _timeHelper_min = field(env, _timeHelper, TH, "min", "I");
    _timeHelper_sec = field(env, _timeHelper, TH, "sec", "I");
    _timeHelper_year = field(env, _timeHelper, TH, "year", "I");
    _timeHelper_mon = field(env, _timeHelper, TH, "mon", "I");
    _timeHelper_day = field(env, _timeHelper, TH, "day", "I");
    _timeHelper_dow = field(env, _timeHelper, TH, "dow", "I");
    _timeHelper_ofs = field(env, _timeHelper, TH, "ofs", "I");
    _timeHelper_wall = field(env, _timeHelper, TH, "wall", "Ljava/lang/String;");

    // The Field object of Acl.encodedAcl, through Class.getDeclaredField on the Acl class.
    {
        // The receiver below is the Acl class object, not an Acl instance, so getClass returns
        // java.lang.Class. That is the class on which getDeclaredField has to be looked up.
        jmethodID getClass =
            method(env, _AclClass, "com/drel/qibrane/Acl", "getClass", "()Ljava/lang/Class;");
        jobject classClass = env->CallObjectMethod(_AclClass, getClass);
        checkCall(env, classClass, "getClass of the Acl class");
        jmethodID getDeclaredField = method(env, (jclass)classClass, "java/lang/Class", "getDeclaredField",
                                            "(Ljava/lang/String;)Ljava/lang/reflect/Field;");
        jstring name = env->NewStringUTF("encodedAcl");
        checkCall(env, name, "NewStringUTF");
        jobject f = env->CallObjectMethod(_AclClass, getDeclaredField, name);
        // getDeclaredField reports a missing field by throwing NoSuchFieldException. It finds
        // private fields too, but only those declared in Acl itself, so moving encodedAcl to a
        // superclass would end start-up here.
        if (env->ExceptionCheck() || f == NULL) {
            env->ExceptionDescribe();
            env->ExceptionClear();
            fatal("Unable to find field encodedAcl of com/drel/qibrane/Acl.  Bad qibrane.jar.");
        }
        _AclEncodedAclField = env->NewGlobalRef(f);
        env->DeleteLocalRef(f);
        env->DeleteLocalRef(name);
        env->DeleteLocalRef(classClass);
    }

    _AttributeClass = required(env, "com/drel/qibrane/Attribute", "CAttribute");
    _ZemMapCImplClass = required(env, "com/drel/qibrane/zem/impl/ZemMapCImpl", "CAttributes");
    _JavaAttributesClass = required(env, "com/drel/qibrane/Attributes", "JavaAttributes");
    _DirNameClass = required(env, "com/drel/qibrane/DirName", "DirName");
    _DirNameEntryClass = required(env, "com/drel/qibrane/DirNameEntry", "DirNameEntry");
    _DirectoryClass = required(env, "com/drel/qibrane/DirectoryImpl", "Directory");
    _DirectoryEnumerationClass =
        required(env, "com/drel/qibrane/DirectoryEnumeration", "DirectoryEnumeration");
    _ClassEnumerationClass = required(env, "com/drel/qibrane/ClassEnumeration", "ClassEnumeration");
    _DirectoryExceptionClass = required(env, "com/drel/qibrane/DirectoryException", "DirectoryException");
    _FutureResultClass = required(env, "com/drel/qibrane/FutureResult", "FutureResult");
    _FutureResultListenerClass =
        required(env, "com/drel/qibrane/FutureResultListener", "FutureResultListener");
    const char* const QI = "com/drel/qibrane/QibraneImpl";
    // Here the log line comes first and the stack trace after it, the reverse of FrameworkHelper
    // above.
    _QibraneClass = required(env, QI, "Qibrane", DESCRIBE_AFTER);
    // The signature reads as boolean, String and long in, TimeHelper out. buildTime below goes the
    // other way, from a String and a TimeHelper to a long.
    _Qibrane_buildTm = method(env, _QibraneClass, QI, "buildTm",
                              "(ZLjava/lang/String;J)Lcom/drel/qibrane/QibraneImpl$TimeHelper;");
    _Qibrane_buildTime = method(env, _QibraneClass, QI, "buildTime",
                                "(Ljava/lang/String;Lcom/drel/qibrane/QibraneImpl$TimeHelper;)J");
    _SearchHelperClass = required(env, "com/drel/qibrane/SearchHelper", "SearchHelper");
    _PrincipalClass = required(env, "com/drel/qibrane/Principal", "Principal");
    _DirectorySPIClass = required(env, "com/drel/qibrane/DirectorySPI", "DirectorySPI");
    _DirectoryObjectClass = required(env, "com/drel/qibrane/DirectoryObject", "DirectoryObject");
    _AlertClass = required(env, "com/drel/qibrane/alert/Alert", "Alert");
    _AlertListenerClass = required(env, "com/drel/qibrane/alert/AlertListener", "Alert");
    _DateClass = required(env, "java/util/Date", "Date");
    _Date_getTime = method(env, _DateClass, "java/util/Date", "getTime", "()J");
    _Date_init = method(env, _DateClass, "java/util/Date", "<init>", "(J)V");

    {
        const char* const LF = "org/apache/commons/logging/LogFactory";
        // Looked up directly because the message should point at commons logging and not at
        // qibrane.jar. The class is needed only within this block, so a local reference is enough.
        jclass logFactory = env->FindClass(LF);
        if (logFactory == NULL) {
            env->ExceptionClear();
            fatal("Unable to find commons logging LogFactory class.");
        }
        jmethodID getLog = staticMethod(env, logFactory, LF, "getLog",
                                        "(Ljava/lang/Class;)Lorg/apache/commons/logging/Log;");
        // The logger is requested for the Principal class, so _PrincipalClass must already be
        // cached at this point.
        jobject logObject = env->CallStaticObjectMethod(logFactory, getLog, _PrincipalClass);
        checkCall(env, logObject, "LogFactory.getLog");
        _LogInstance = env->NewGlobalRef(logObject);
        env->DeleteLocalRef(logObject);
        env->DeleteLocalRef(logFactory);
    }
    _LogClass = optional(env, "org/apache/commons/logging/Log");

    const char* const F = "java/lang/reflect/Field";
    _FieldClass = optional(env, F);
    _ModifierClass = optional(env, "java/lang/reflect/Modifier");
    _ObjectClass = optional(env, "java/lang/Object");
    // This is ArrayList, not the List interface: an instance test against it refuses other kinds
    // of list. _ArrayListClass further down is a second global reference to the same class.
    _ListClass = optional(env, "java/util/ArrayList");
    const char* const CL = "java/lang/Class";
    _ClassClass = optional(env, CL);
    _Class_getName = method(env, _ClassClass, CL, "getName", "()Ljava/lang/String;");
    // Java refuses reflective access to private fields from outside their class unless
    // setAccessible(true) was called on the Field first.
    _Field_setAccessible = method(env, _FieldClass, F, "setAccessible", "(Z)V");
    _Field_getType = method(env, _FieldClass, F, "getType", "()Ljava/lang/Class;");
    _Field_getModifiers = method(env, _FieldClass, F, "getModifiers", "()I");
    // The typed getters widen but don't narrow: getInt also reads byte, short and char fields, but
    // throws IllegalArgumentException for a long.
    _Field_getInt = method(env, _FieldClass, F, "getInt", "(Ljava/lang/Object;)I");
    _Field_getBoolean = method(env, _FieldClass, F, "getBoolean", "(Ljava/lang/Object;)Z");
    _Field_getLong = method(env, _FieldClass, F, "getLong", "(Ljava/lang/Object;)J");
    _Field_getFloat = method(env, _FieldClass, F, "getFloat", "(Ljava/lang/Object;)F");
    _Field_getDouble = method(env, _FieldClass, F, "getDouble", "(Ljava/lang/Object;)D");
    _Field_setInt = method(env, _FieldClass, F, "setInt", "(Ljava/lang/Object;I)V");
    _Field_setLong = method(env, _FieldClass, F, "setLong", "(Ljava/lang/Object;J)V");
    _Field_setFloat = method(env, _FieldClass, F, "setFloat", "(Ljava/lang/Object;F)V");
    _Field_setDouble = method(env, _FieldClass, F, "setDouble", "(Ljava/lang/Object;D)V");
    _Field_setBoolean = method(env, _FieldClass, F, "setBoolean", "(Ljava/lang/Object;Z)V");
    // The untyped pair works on objects: get returns a primitive field's value boxed, an int as an
    // Integer, and set unboxes in the same way.
    _Field_get = method(env, _FieldClass, F, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    _Field_set = method(env, _FieldClass, F, "set", "(Ljava/lang/Object;Ljava/lang/Object;)V");
    _transientModifier = staticInt(env, _ModifierClass, "java/lang/reflect/Modifier", "TRANSIENT");
    _finalModifier = staticInt(env, _ModifierClass, "java/lang/reflect/Modifier", "FINAL");
    _staticModifier = staticInt(env, _ModifierClass, "java/lang/reflect/Modifier", "STATIC");
    _Class_isPrimitive = method(env, _ClassClass, CL, "isPrimitive", "()Z");

    {
        // FindClass takes names of classes and arrays and can't find int or long, so the primitive
        // classes have to come from Java code.
        jmethodID getPrimitiveTypes =
            staticMethod(env, _FrameworkHelperClass, FH, "getPrimitiveTypes", "()[Ljava/lang/Class;");
        jobjectArray types =
            (jobjectArray)env->CallStaticObjectMethod(_FrameworkHelperClass, getPrimitiveTypes);
        checkCall(env, types, "FrameworkHelper.getPrimitiveTypes");
        // Asking for an element past the end would raise an ArrayIndexOutOfBoundsException, so the
        // length is tested first. Entries after the fourth are ignored.
        if (env->GetArrayLength(types) < 4)
            fatal("FrameworkHelper.getPrimitiveTypes gives fewer than 4 classes.");
        // Position alone decides the slot: element 0 goes to _IntPrimClass, element 1 to
        // _LongPrimClass, and so on. The Java method must therefore keep the order int, long,
        // float, double.
        jclass* slots[] = {&_IntPrimClass, &_LongPrimClass, &_FloatPrimClass, &_DoublePrimClass};
        for (int i = 0; i < 4; i++) {
            // Each element arrives as a new local reference, which global() deletes once the
            // lasting one exists.
            jobject c = env->GetObjectArrayElement(types, i);
            checkCall(env, c, "FrameworkHelper.getPrimitiveTypes");
            *slots[i] = global(env, (jclass)c);
        }
        env->DeleteLocalRef(types);
    }

    _IntClass = optional(env, "java/lang/Integer");
    _LongClass = optional(env, "java/lang/Long");
    _FloatClass = optional(env, "java/lang/Float");
    _DoubleClass = optional(env, "java/lang/Double");
    _StringClass = optional(env, "java/lang/String");
    _BooleanClass = optional(env, "java/lang/Boolean");
    _AbstractVariableSet = optional(env, "com/drel/qibrane/zem/AbstractVariableSet");
    _CAny = optional(env, "com/drel/qibrane/zem/CAny");
    _CAnyMap = optional(env, "com/drel/qibrane/zem/CAnyMap");
    _CAnyArray = optional(env, "com/drel/qibrane/zem/CAnyArray");
    _TypeException = optional(env, "com/drel/qibrane/TypeException");
    const char* const IH = "com/drel/qibrane/zem/InvocationHelper";
    _InvocationHelper = optional(env, IH);
    // Both helpers take their arguments as an Object array, so primitive arguments must be boxed
    // before the call.
    _InvocationHelper_invoke =
        staticMethod(env, _InvocationHelper, IH, "invoke",
                     "(Ljava/lang/Object;[Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Object;");
    _InvocationHelper_construct = staticMethod(env, _InvocationHelper, IH, "construct",
                                               "(Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/Object;");
    _Class_getDeclaredFields =
        method(env, _ClassClass, CL, "getDeclaredFields", "()[Ljava/lang/reflect/Field;");
    _FutureResult_fireListener =
        method(env, _FutureResultClass, "com/drel/qibrane/FutureResult", "fireListener", "()V");
    _Integer_intValue = method(env, _IntClass, "java/lang/Integer", "intValue", "()I");
    _Long_longValue = method(env, _LongClass, "java/lang/Long", "longValue", "()J");
    _Float_floatValue = method(env, _FloatClass, "java/lang/Float", "floatValue", "()F");
    _Double_doubleValue = method(env, _DoubleClass, "java/lang/Double", "doubleValue", "()D");
    _Boolean_booleanValue = method(env, _BooleanClass, "java/lang/Boolean", "booleanValue", "()Z");

    // Adds the entry for type 4000 at the head of _decodeList, so a walk of the list meets it
    // before older entries. It is linked only after its class is set.
    DecodeEntry* asset = (DecodeEntry*)calloc(1, sizeof(DecodeEntry));
    asset->typeId = 4000;
    asset->javaClass = optional(env, "com/drel/qibrane/AssetData");
    asset->next = _decodeList;
    _decodeList = asset;

    _monitorAlertFactory = optional(env, "com/drel/qibrane/monitor/AlertFactory");
    _monitorAlert = optional(env, "com/drel/qibrane/monitor/Alert");
    // This field has no leading underscore, unlike the pointer fields of Parser and the CAny
    // classes. J, a Java long, is 64 bits wide and so can hold a native address.
    _monitorAlert_nativePtr = field(env, _monitorAlert, "com/drel/qibrane/monitor/Alert", "nativePtr", "J");
    _Result = optional(env, "com/drel/qibrane/zem/Result");
    _Result_init =
        method(env, _Result, "com/drel/qibrane/zem/Result", "<init>",
               "(ZLcom/drel/qibrane/Any;Lcom/drel/qibrane/zem/Error;Ljava/lang/String;Ljava/lang/String;)V");
    _Error = optional(env, "com/drel/qibrane/zem/Error");
    // The signature takes two ints, a String and an array of Location; the leading bracket marks
    // the array.
    _Error_init = method(env, _Error, "com/drel/qibrane/zem/Error", "<init>",
                         "(IILjava/lang/String;[Lcom/drel/qibrane/zem/Location;)V");
    const char* const PA = "com/drel/qibrane/zem/Parser";
    _Parser = optional(env, PA);
    _Parser_nativePtr = field(env, _Parser, PA, "_nativePtr", "J");
    _Parser_nativePtrTraceout = field(env, _Parser, PA, "_nativePtrTraceout", "J");
    _Parser_nativePtrStdout = field(env, _Parser, PA, "_nativePtrStdout", "J");
    _Location = optional(env, "com/drel/qibrane/zem/Location");
    _Location_init = method(env, _Location, "com/drel/qibrane/zem/Location", "<init>",
                            "(Ljava/lang/String;Ljava/lang/String;II)V");
    _CVariableSet = optional(env, "com/drel/qibrane/zem/CVariableSet");
    _mtsClass = optional(env, "com/drel/qibrane/MultiTypeString");
    _mts_getType = method(env, _mtsClass, "com/drel/qibrane/MultiTypeString", "getType", "()I");
    _mts_getValue =
        method(env, _mtsClass, "com/drel/qibrane/MultiTypeString", "getValue", "()Ljava/lang/String;");
    _StringsClass = optional(env, "com/drel/qibrane/zem/Strings");

    // For the three CAny classes the pointer field and the constructor argument are both a Java
    // long, so a native address has to be cast to jlong on its way in and back on its way out.
    _CAny_nativePtr = field(env, _CAny, "com/drel/qibrane/zem/CAny", "_nativePtr", "J");
    _CAny_init = method(env, _CAny, "com/drel/qibrane/zem/CAny", "<init>", "(J)V");
    _CAnyMap_nativePtr = field(env, _CAnyMap, "com/drel/qibrane/zem/CAnyMap", "_nativePtr", "J");
    _CAnyMap_init = method(env, _CAnyMap, "com/drel/qibrane/zem/CAnyMap", "<init>", "(J)V");
    _CAnyArray_nativePtr = field(env, _CAnyArray, "com/drel/qibrane/zem/CAnyArray", "_nativePtr", "J");
    _CAnyArray_init = method(env, _CAnyArray, "com/drel/qibrane/zem/CAnyArray", "<init>", "(J)V");
    _TypeException_init = method(env, _TypeException, "com/drel/qibrane/TypeException", "<init>", "()V");

    const char* const AT = "com/drel/qibrane/Attribute";
    _Attribute_getType = method(env, _AttributeClass, AT, "getType", "()I");
    _Attribute_getMtsType = method(env, _AttributeClass, AT, "getMtsType", "()I");
    _Attribute_setMtsType = method(env, _AttributeClass, AT, "setMtsType", "(I)V");
    _Attribute_getInt32 = method(env, _AttributeClass, AT, "getInt32", "()I");
    _Attribute_getInt64 = method(env, _AttributeClass, AT, "getInt64", "()J");
    _Attribute_getFloat = method(env, _AttributeClass, AT, "getFloat", "()F");
    _Attribute_getDouble = method(env, _AttributeClass, AT, "getDouble", "()D");
    _Attribute_getString = method(env, _AttributeClass, AT, "getString", "()Ljava/lang/String;");
    _Attribute_getBoolean = method(env, _AttributeClass, AT, "getBoolean", "()Z");

    _SerializableClass = optional(env, "java/io/Serializable");
    _ArrayListClass = optional(env, "java/util/ArrayList");
    _ArrayList_init = method(env, _ArrayListClass, "java/util/ArrayList", "<init>", "()V");
    // Generics are erased in signatures, so add takes a plain Object whatever the list's element
    // type. It returns a boolean, which the signature must state even if a caller ignores it.
    _ArrayList_add = method(env, _ArrayListClass, "java/util/ArrayList", "add", "(Ljava/lang/Object;)Z");
}

}  // namespace

// Classes the binding does not test for are still used later: a missing one is reported the same
// way, so no null class ever reaches a JNI call.
jclass qibFindClassOrEnd(JNIEnv* env, const char* name) {
    // The result is a new global reference on each call, and the caller owns it. FindClass
    // searches with the class loader of the Java code that called the native; on a thread attached
    // from native code it falls back to the system loader, which may not know the application's
    // jars. That is a reason to resolve names at start-up and keep them.
    jclass c = env->FindClass(name);
    if (c == NULL) {
        env->ExceptionClear();
        fatal("Unable to find %s class.  Bad qibrane.jar.", name);
    }
    return global(env, c);
}

// Lets other native code end start-up in the same way. It logs nothing itself, so the reason must
// be logged before the call.
void qibEndStartup() { die(); }

// A second thread waits at the lock until the first run is over, so it returns with the cache
// filled. A nested call on the starting thread gets through the recursive lock and returns at
// once, when the cache may be only partly filled.
extern "C" void findCommonClassesAndMethods(JNIEnv* env) {
    pthread_mutex_lock(&startLock);
    if (startCalled) {
        pthread_mutex_unlock(&startLock);
        return;
    }
    // Set before any Java code can run. If it were set at the end, a class initialiser that calls
    // back in here would begin a second fill inside the first.
    startCalled = true;
    // A launcher's -v, for this library's own copy of the core.
    const char* debug = getenv(QIB_CLIENT_DEBUG_ENV);
    // Only the exact text 1 turns the switches on; an unset variable, an empty one or true leaves
    // them as they are.
    if (debug != NULL && strcmp(debug, "1") == 0) setClientDebugSwitches();
    // A JNIEnv is valid only on its own thread, while the JavaVM is shared by all of them, so it
    // is stored before the helper thread exists.
    rememberJavaVM(env);
    fillCache(env);
    // This and the next call come after fillCache, so the common classes are already in place when
    // they run.
    findConversionMembers(env);
    findWorkerListenerMethods(env);
    // Started last, so the new thread doesn't run against a half-filled cache.
    _helperThread = new JavaHelperThread();
    _helperThread->start();
    pthread_mutex_unlock(&startLock);
}

// Holding the lock here makes core, directory and cache start-up one step for other threads. The
// nested call takes the same lock again, to a depth of two, which works only because it is
// recursive.
extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibLibrary_start(JNIEnv* env, jclass) {
    qibSetEnv(env);
    pthread_mutex_lock(&startLock);
    // This and Directory::init come before the startCalled test, so they run on each call of
    // start, while the cache is filled only on the first.
    qibrane_init();
    Directory::init();
    findCommonClassesAndMethods(env);
    pthread_mutex_unlock(&startLock);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibLibrary_setLog(JNIEnv* env, jclass, jstring path) {
    qibSetEnv(env);
    // The converted text belongs to this native, which frees it after setLog returns. If the
    // conversion gives NULL, the call is the same setLog(NULL) that is made when the library
    // loads, and free(NULL) does nothing.
    char* text = jstringToUtf8(env, path);
    setLog(text);
    free(text);
}

// Like setLog, it neither takes startLock nor tests startCalled, so it doesn't wait here for a
// start-up on another thread.
extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibLibrary_logToStdout(JNIEnv* env, jclass) {
    qibSetEnv(env);
    copyLogToStdout();
}
