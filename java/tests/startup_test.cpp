/*
 * Checks the global state that library startup leaves behind: the decoder list, the worker thread
 * with its targets, and cached classes, modifiers and fields. The tests rely on env() for a
 * started library and read the globals directly. Starting again must leave the decoder list, the
 * worker and the cached class reference as they were.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "java/javahelper.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"

using namespace qibtest;

namespace {

// The name is built from the worker object's address, for example DaemonThread-0x7f10:daemon, so
// it has to be computed after _helperThread is set.
std::string workerName() {
    char name[64];
    snprintf(name, sizeof name, "DaemonThread-%p:daemon", (void*)_helperThread);
    return name;
}

}  // namespace

TEST(Startup, LeavesOneAssetDecoderAndAReadyWorker) {
    JNIEnv* e = env();
    ASSERT_NE(_decodeList, nullptr);
    EXPECT_EQ(_decodeList->typeId, 4000);
    // A null next proves that the list holds a single entry.
    EXPECT_EQ(_decodeList->next, nullptr);
    jclass assetData = e->FindClass("com/drel/qibrane/AssetData");
    // Two JNI references to one class may differ as pointers, so identity has to be asked of the
    // VM.
    EXPECT_TRUE(e->IsSameObject(_decodeList->javaClass, assetData));
    e->DeleteLocalRef(assetData);

    ASSERT_NE(_helperThread, nullptr);
    EXPECT_NE(_workerEnv, nullptr);
    EXPECT_NE(_propertiesEventOt, nullptr);
    EXPECT_NE(_qibEventOt, nullptr);
    EXPECT_NE(_ot, nullptr);
    EXPECT_NE(_lostConnectionOpTarget, nullptr);
    EXPECT_NE(_connectedOpTarget, nullptr);
    EXPECT_NE(_objectEventOpTarget, nullptr);
    EXPECT_NE(_deleteOpTarget, nullptr);
    // The whole string is compared, so an additional thread in the listing would fail here too.
    EXPECT_EQ(callStaticString("qibtest/Threads", "binding"), workerName());
}

TEST(Startup, SecondStartChangesNothing) {
    JNIEnv* e = env();
    JavaHelperThread* worker = _helperThread;
    DecodeEntry* decoders = _decodeList;
    jclass principal = _PrincipalClass;
    findCommonClassesAndMethods(e);
    callStaticVoid("com/drel/qibrane/QibLibrary", "start");
    EXPECT_EQ(_helperThread, worker);
    EXPECT_EQ(_decodeList, decoders);
    EXPECT_EQ(_decodeList->next, nullptr);
    // Plain pointer comparison is stricter than IsSameObject here: a second lookup stored under a
    // new reference would name the same class but fail.
    EXPECT_EQ(_PrincipalClass, principal);
    EXPECT_EQ(callStaticString("qibtest/Threads", "binding"), workerName());
}

TEST(Startup, CachesPrimitiveClassesModifiersAndTheAclField) {
    JNIEnv* e = env();
    struct {
        const char* box;
        jclass cached;
    } prims[] = {{"java/lang/Integer", _IntPrimClass},
                 {"java/lang/Long", _LongPrimClass},
                 {"java/lang/Float", _FloatPrimClass},
                 {"java/lang/Double", _DoublePrimClass}};
    for (auto& p : prims) {
        jclass box = e->FindClass(p.box);
        // FindClass cannot look up primitive types; their class objects are reached through the
        // static TYPE field of the box class.
        jfieldID type = e->GetStaticFieldID(box, "TYPE", "Ljava/lang/Class;");
        jobject prim = e->GetStaticObjectField(box, type);
        EXPECT_TRUE(e->IsSameObject(prim, p.cached)) << p.box;
        e->DeleteLocalRef(prim);
        e->DeleteLocalRef(box);
    }
    // These are the fixed values of java.lang.reflect.Modifier.
    EXPECT_EQ(_transientModifier, 128);
    EXPECT_EQ(_finalModifier, 16);
    EXPECT_EQ(_staticModifier, 8);

    // This is a reflected Field object and not a jfieldID, so its name and declaring class can be
    // read through Java calls.
    ASSERT_NE(_AclEncodedAclField, nullptr);
    jclass fieldClass = e->GetObjectClass(_AclEncodedAclField);
    jmethodID getName = e->GetMethodID(fieldClass, "getName", "()Ljava/lang/String;");
    jmethodID getDeclaringClass = e->GetMethodID(fieldClass, "getDeclaringClass", "()Ljava/lang/Class;");
    EXPECT_EQ(take(e->CallObjectMethod(_AclEncodedAclField, getName)), "encodedAcl");
    jobject owner = e->CallObjectMethod(_AclEncodedAclField, getDeclaringClass);
    ASSERT_FALSE(e->ExceptionCheck());
    EXPECT_TRUE(e->IsSameObject(owner, _AclClass));
    e->DeleteLocalRef(owner);
    e->DeleteLocalRef(fieldClass);
}
