// Java objects seen by scripts: an object a Java method handed back, a Java class registered as the
// prototype of a script type, a Java array, list or map used as a value, and a Java variable set
// used as a scope. Every call into Java uses the calling thread's environment (the parser's host
// context where there is a parser), never the one of the thread that made the wrapper.
#ifndef QIB_JAVA_JAVAOBJECTS_H
#define QIB_JAVA_JAVAOBJECTS_H

#include <jni.h>
#include <stdint.h>

#include "runtime/translatable.h"
#include "zem/varset.h"

// Type ids of Java objects registered by the application start here; lower ids are core types.
enum { JAVA_OBJECT_FIRST_ID = 20000 };
// Codes of the script paths.
enum {
    JAVA_NOT_IMPLEMENTED = 21,
    JAVA_UNEXPECTED_EXCEPTION = 25,
    JAVA_MARSHALL_ERROR = 18,
    JAVA_UNSUPPORTED_ARRAY_OP = 55,
    JAVA_INDEX_OUT_OF_BOUNDS = 56,
    JAVA_VARSET_ID = 999,
};

class JavaObjectReference : public Translatable {
public:
    JavaObjectReference(JNIEnv* env, jobject object, int32_t typeId);
    // Releases the global reference through the Java worker, so any thread may drop the last count.
    ~JavaObjectReference() override;
    // The text of the prototype's toJSON member; NULL when there is none.
    char* toString(Parser* p) override;
    int getObjectID() const override { return typeId; }
    jobject getObject() const { return object; }

private:
    int32_t typeId;
    jobject object;
};

class JavaPrototype : public Translatable {
public:
    JavaPrototype(JNIEnv* env, jclass cls, int32_t typeId);
    ~JavaPrototype() override;
    // Calls member on self's Java object (or on the class for the prototype itself) through
    // Parser.callHelper; a DirectoryException gives its code, any other exception 25. The Java code
    // runs with zem's lock let go of, on a reference of the call's own; it must never wait for a run
    // of the parser that called it (zem/parser.h): that wait would never end.
    int callMemberFn(Parser* p, Any** result, Translatable* self, const char* member, Any** args) override;
    int getObjectID() const override { return typeId; }
    bool isPrototype() override { return true; }
    // 21: Java classes are not made from scripts.
    int construct(Parser* p, Any** args, Translatable** made) const override;
    jclass getJavaClass() const { return cls; }

private:
    int32_t typeId;
    jclass cls;
};

// Registers cls under the script name taken from its class name, for the id in its static int
// objectID. False with nothing registered when the class has no objectID: the look-up's exception
// is then left pending for the Java caller.
bool registerJavaPrototype(JNIEnv* env, jclass cls);
// The script name of a Java class name: the text after the first "$" that follows the first ".",
// else everything after the first "."; points into className.
const char* javaPrototypeName(const char* className);

class JavaTranslatable : public Translatable {
public:
    JavaTranslatable(JNIEnv* env, jobject object);
    ~JavaTranslatable() override;
    // Map put, list set or array store: 0; 55 for another object or a non-integer index of a list or
    // array; 56 for an index out of range; 25 for any other Java exception (cleared).
    int setArrayElement(Parser* p, const Any* index, Any* value) override;
    jobject getObject() const { return object; }
    bool isList() const { return list; }
    bool isMap() const { return map; }
    bool isArray() const { return array; }

private:
    bool list;
    bool map;
    bool array;
    bool primitive;
    bool attributes;
    // An array of a primitive type cannot take objects.
    bool objectArray;
    jobject object;
};

// A scope whose variables live in a Java AbstractVariableSet. Sub-scopes cannot be set from here.
class JavaAbstractVariableSetWrapper : public AbstractVarSet {
public:
    // Takes over globalRef.
    explicit JavaAbstractVariableSetWrapper(jobject globalRef);
    ~JavaAbstractVariableSetWrapper() override;
    int getObjectID() const override { return JAVA_VARSET_ID; }
    void setReadOnly(bool readOnly) override;
    ObjRef* getSubSet(const char* name) const override;
    bool set(const char* name, AbstractVarSet* subset) override;
    bool define(const char* name, AbstractVarSet* subset) override;
    // A new value the wrapper keeps until the next get; NULL (exception cleared) when Java fails.
    Any* get(const char* name) const override;
    bool set(const char* name, Any* value) override;
    bool define(const char* name, Any* value) override;
    char** getLocalVariables() const override;
    jobject getObject() const { return object; }

private:
    jobject object;
    // get hands out a value the scope keeps: the last one read lives here.
    mutable Any* lastRead;
};

// The calling thread's environment, NULL (logged) when it is not attached to the VM.
JNIEnv* currentJavaEnv();

#endif
