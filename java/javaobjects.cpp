#include "java/javaobjects.h"

#include <stdlib.h>
#include <string.h>

JavaObjectReference::JavaObjectReference(JNIEnv*, jobject, int32_t id) : typeId(id), object(NULL) {}
JavaObjectReference::~JavaObjectReference() {}
char* JavaObjectReference::toString(Parser*) { return NULL; }

JavaPrototype::JavaPrototype(JNIEnv*, jclass, int32_t id) : typeId(id), cls(NULL) {}
JavaPrototype::~JavaPrototype() {}
int JavaPrototype::callMemberFn(Parser*, Any**, Translatable*, const char*, Any**) {
    return JAVA_UNEXPECTED_EXCEPTION;
}
int JavaPrototype::construct(Parser*, Any**, Translatable**) const { return JAVA_NOT_IMPLEMENTED; }

bool registerJavaPrototype(JNIEnv*, jclass) { return false; }
const char* javaPrototypeName(const char* className) { return className; }

JavaTranslatable::JavaTranslatable(JNIEnv*, jobject)
    : list(false), map(false), array(false), primitive(false), attributes(false), object(NULL) {}
JavaTranslatable::~JavaTranslatable() {}
int JavaTranslatable::setArrayElement(Parser*, const Any*, Any* value) {
    delete value;
    return JAVA_UNSUPPORTED_ARRAY_OP;
}

JavaAbstractVariableSetWrapper::JavaAbstractVariableSetWrapper(jobject globalRef)
    : object(globalRef), lastRead(NULL) {}
JavaAbstractVariableSetWrapper::~JavaAbstractVariableSetWrapper() {}
void JavaAbstractVariableSetWrapper::setReadOnly(bool) {}
ObjRef* JavaAbstractVariableSetWrapper::getSubSet(const char*) const { return NULL; }
bool JavaAbstractVariableSetWrapper::set(const char*, AbstractVarSet*) { return false; }
bool JavaAbstractVariableSetWrapper::define(const char*, AbstractVarSet*) { return false; }
Any* JavaAbstractVariableSetWrapper::get(const char*) const { return NULL; }
bool JavaAbstractVariableSetWrapper::set(const char*, Any*) { return false; }
bool JavaAbstractVariableSetWrapper::define(const char*, Any*) { return false; }
char** JavaAbstractVariableSetWrapper::getLocalVariables() const {
    return (char**)calloc(1, sizeof(char*));
}

JNIEnv* currentJavaEnv() { return NULL; }
