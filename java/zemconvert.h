// Values that cross between Java and the script engine. Unlike the plain conversions of jconvert.h,
// maps and arrays cross by reference (a CAnyMap or CAnyArray and the script share one core object),
// a value's MtsType travels as far as Java can hold it, and dates become script Date objects.
// Every function runs on the calling thread with its env and makes only local references. Those
// with C names are exported for a process that hosts the VM.
#ifndef QIB_JAVA_ZEMCONVERT_H
#define QIB_JAVA_ZEMCONVERT_H

#include <jni.h>

#include "java/nativeuse.h"
#include "zem/cycles.h"
#include "zem/parser.h"

class AbstractVarSet;
class Alert;
class AnyArray;
class Any;
class Attributes;
class Error;
class JavaTranslatable;
class Location;
class ObjRef;
class Parser;
class Translatable;

// Looks up the classes and members of these conversions once; findConversionMembers calls it at
// start-up.
void findZemConversionMembers(JNIEnv* env);

// Status of a value that cannot cross.
enum { ZEM_CONVERT_FAILED = 18 };

// A new value for obj (a null value for NULL), or NULL when obj cannot be converted. An object of a
// class without a static int objectID gives NULL with the look-up's exception left pending.
extern "C" Any* javaToAnyForZem(JNIEnv* env, jobject obj);
// A new local reference (the caller deletes it), or NULL.
extern "C" jobject anyToJavaForZem(JNIEnv* env, const Any* value);
// 0 with *out a new value, or 18 for an Attribute whose type is not a scalar or string.
extern "C" int javaAttributeToAny(JNIEnv* env, jobject attribute, Any** out);
// 0 with *out a new local Attribute (or Date for an int64 with MtsType 13), or 18.
extern "C" int anyToJavaAttribute(JNIEnv* env, const Any* value, jobject* out);
// 0 with *out a new local object; -1 for a value with no Java form; else a conversion status.
extern "C" int zemToJavaObject(JNIEnv* env, jobject* out, const Any* value);
// 0 with *out a new value (NULL for a null obj); -1 for a CObjRef without peer, 18 for a
// ZemMapCImpl without peer.
extern "C" int zemToCObject(JNIEnv* env, jobject obj, Any** out);

// A new zem/Result for a step of parser: success when the parser holds no error; value (may be NULL)
// is handed to a new CAny. With collectOutput, or after an error, the output and trace texts are
// taken out of parser's own buffers (none where it has none: the addresses javaParser's fields hold
// may be another thread's to free). For a native to return: the local references of the parts stay
// until the native ends.
extern "C" jobject makeResult(JNIEnv* env, jobject javaParser, Parser* parser, Any* value,
                              bool collectOutput);
// makeResult for a run, which is a success only when it completed too.
jobject makeRunResult(JNIEnv* env, jobject javaParser, Parser* parser, Any* value, bool collectOutput,
                      bool completed);
// The error a run's caller is told of: its own error, else for a run that did not complete where it
// stopped (Parser::getStop), else one naming no place, made for the caller to delete (*made).
const Error* runFailure(const Error* error, const Error* stop, bool completed, Error** made);
// NULL for NULL.
extern "C" jobject makeError(JNIEnv* env, const Error* error);
extern "C" jobject makeLocation(JNIEnv* env, const Location* location);

// Handles over counted references: each new Java object owns a new ObjRef to the core object, so a
// core object nothing counted yet becomes the handle's. NULL for a NULL object. The script value
// natives make their handles through these too. The handle's field holds the reference's key (see
// openKeyed), which its close native closes.
jobject makeCAny(JNIEnv* env, Any* value);
jobject makeCAnyMap(JNIEnv* env, Attributes* map);
jobject makeCAnyArray(JNIEnv* env, AnyArray* array);
// The same for any class whose init takes the key; NULL when the object cannot be made.
jobject newKeyedHandle(JNIEnv* env, jclass c, jmethodID init, Translatable* target, NativeKind kind);
// A handle's reference to a map or array a create native just made (under a ScriptRunMark, so that
// collections may read it): it belongs to no heap until a scope takes it in (HandleUse::newReference),
// and then to that scope's.
ObjRef* newUnownedRef(Translatable* made);
// Frees the ObjRef behind a closed handle.
void freeHandleRef(void* ref);

// One native's use of the core object behind such a handle: it stays while the use lasts, whatever
// a close on another thread does meanwhile. target() is NULL for a null handle, one of another
// class than cls (when cls is given), and one closed or without object.
// Every use holds zem's lock (zem/parser.h HeapHold), and so does the close that frees the value. A
// handle made while a heap is held (a run's result, a variable read, what a handle's native returns)
// keeps that heap, for its rings; a variable set's handle remembers its scope's heap.
class HandleUse : public KeyedUse {
public:
    HandleUse(JNIEnv* env, jobject handle, jclass cls, jfieldID field, NativeKind kind)
        : KeyedUse(keyOf(env, handle, cls, field), kind), _outer(heldHeap()), _outerLocked(holdsZem()) {
        holdHeap();
    }
    Translatable* target() const;
    // The handle's ObjRef, NULL as target() is.
    ObjRef* ref() const { return (ObjRef*)get(); }
    // A new reference value to the target, NULL when there is none; sent away as leaving says.
    Any* newReference() const;
    // t, which the handle's value reaches, is taken out of this use: when the thread held no lock as
    // the use began, its caller keeps t past the lock (the directory's calls), so t is sent away
    // (zem/any.h handOut) and no collection reads it again.
    void leaving(Translatable* t) const;

    // The key the handle's field holds, 0 when there is none.
    static long long keyOf(JNIEnv* env, jobject handle, jclass cls, jfieldID field);

private:
    void holdHeap();
    ZemHeap* _outer;
    bool _outerLocked;
    HeapHold _hold;
};

// The scope of a Java variable set as a new counted reference the caller deletes; NULL for NULL or
// a CVariableSet without peer. A CVariableSet gives its own core scope; any other Java
// AbstractVariableSet gets a new wrapper that calls it.
extern "C" ObjRef* javaToVarset(JNIEnv* env, jobject varset);
// A new CVariableSet over a new reference to varset's target; NULL for NULL.
extern "C" jobject varsetToJava(JNIEnv* env, const ObjRef* varset);
// The CVariableSet's _nativePtr (the key of its reference), 0 for NULL.
extern "C" jlong findVariableSet(JNIEnv* env, jobject varset);
// The core scope behind a CVariableSet (still the handle's, so a close on another thread may free
// it), or NULL. The binding's own natives use holdCVariableSet.
extern "C" AbstractVarSet* getCVariableSet(JNIEnv* env, jobject varset);
// Points held at the core scope behind a CVariableSet, with a count of its own; false (held
// untouched) when varset is no open CVariableSet.
bool holdCVariableSet(JNIEnv* env, jobject varset, ObjRef* held);
// The core map behind a ZemMapCImpl (still the handle's), or NULL.
extern "C" Attributes* findActualAttributes(JNIEnv* env, jobject map);
// A new wrapper for a Java array, list or map.
extern "C" JavaTranslatable* makeTranslatable(JNIEnv* env, jobject obj);
// A new monitor/Alert made with the alert's address.
extern "C" jobject makeJavaAlert(JNIEnv* env, Alert* alert);
// A new local reference to an empty Java string (one string shared by every caller); as
// utf8ToJstring when it cannot be made.
jstring emptyJstring(JNIEnv* env);
// Does nothing; 0.
extern "C" int _javaZemFactoryFn(void* exec, const char* text, Any** out, void* data);

#endif
