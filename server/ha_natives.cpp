// The natives of the server's Java replication classes. The Java side runs inside the daemon's
// process; it binds these either through ha_register_native_methods or by their JNI names, both
// exported by the daemon library. Only jni.h is used: the VM is the hosting process's.
#include <jni.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/sem.h"
#include "server/ha.h"

namespace {

// The address a Java peer holds in its long field "nativePtr"; 0 when there is none.
jlong nativePtrOf(JNIEnv* env, jobject self) {
    jclass c = env->GetObjectClass(self);
    jfieldID f = env->GetFieldID(c, "nativePtr", "J");
    env->DeleteLocalRef(c);
    if (f == NULL) return 0;  // NoSuchFieldError stays pending for the caller
    return env->GetLongField(self, f);
}

void setNativePtr(JNIEnv* env, jobject self, jlong value) {
    jclass c = env->GetObjectClass(self);
    jfieldID f = env->GetFieldID(c, "nativePtr", "J");
    env->DeleteLocalRef(c);
    if (f != NULL) env->SetLongField(self, f, value);
}

void throwJava(JNIEnv* env, const char* className, const char* message) {
    jclass c = env->FindClass(className);
    if (c != NULL) env->ThrowNew(c, message);
}

// A Java string's modified UTF-8 for the length of one call. A null string throws
// NullPointerException naming the argument; ok() is then false. With ownsRef the local reference
// to the string is deleted too.
class UtfChars {
public:
    UtfChars(JNIEnv* env, jstring s, const char* argument, bool ownsRef = false)
        : _env(env), _s(s), _chars(NULL), _ownsRef(ownsRef) {
        if (s == NULL) {
            throwJava(env, "java/lang/NullPointerException", argument);
            return;
        }
        _chars = env->GetStringUTFChars(s, NULL);
    }
    ~UtfChars() {
        if (_chars != NULL) _env->ReleaseStringUTFChars(_s, _chars);
        if (_ownsRef && _s != NULL) _env->DeleteLocalRef(_s);
    }
    UtfChars(const UtfChars&) = delete;
    UtfChars& operator=(const UtfChars&) = delete;
    bool ok() const { return _chars != NULL; }
    const char* c_str() const { return _chars; }

private:
    JNIEnv* _env;
    jstring _s;
    const char* _chars;
    bool _ownsRef;
};

// Runs fn on the Java object's connection under the manager's lock. Clean-up clears "nativePtr"
// under the same lock before the connection is deleted, so a connection found here lives until fn
// returns; a cleaned-up one (or none at all) does nothing.
template <class Fn>
void withConnection(JNIEnv* env, jobject self, Fn fn) {
    PrimaryHaMgr* mgr = primaryMgr;
    if (mgr == NULL) return;
    CriticalSection held(mgr->block);
    jlong p = nativePtrOf(env, self);
    if (p != 0) fn((PrimaryHaConnection*)(intptr_t)p);
}

// The VM the daemon's own threads attach to when they call into Java.
void rememberVm(JNIEnv* env) {
    JavaVM* vm = NULL;
    if (env->GetJavaVM(&vm) == JNI_OK && vm != NULL) jvm = vm;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaServer_createPeer(JNIEnv* env, jobject self) {
    // One manager per process: a second one would split the connections between two locks.
    if (primaryMgr != NULL || nativePtrOf(env, self) != 0) {
        if (!env->ExceptionCheck())
            throwJava(env, "java/lang/IllegalStateException", "the primary HA manager already exists");
        return;
    }
    rememberVm(env);
    PrimaryHaMgr* mgr = new PrimaryHaMgr(env->NewGlobalRef(self));
    setNativePtr(env, self, (jlong)(intptr_t)mgr);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaServer_sendTimestamp(JNIEnv* env, jobject self,
                                                                              jlong ms) {
    PrimaryHaMgr* mgr = (PrimaryHaMgr*)(intptr_t)nativePtrOf(env, self);
    if (mgr != NULL) mgr->sendTimestamp(ms);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendOpenFile(
    JNIEnv* env, jobject self, jstring name, jlong id, jboolean randomAccess, jint mode, jboolean buildPath) {
    UtfChars n(env, name, "name");
    if (!n.ok()) return;
    withConnection(env, self, [&](PrimaryHaConnection* c) {
        c->sendOpenFile(n.c_str(), id, randomAccess == JNI_TRUE, mode, buildPath == JNI_TRUE);
    });
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendWriteFile(JNIEnv* env, jobject self,
                                                                                  jlong id, jint offset,
                                                                                  jbyteArray data) {
    if (data == NULL) {
        throwJava(env, "java/lang/NullPointerException", "data");
        return;
    }
    jsize length = env->GetArrayLength(data);
    jbyte* bytes = env->GetByteArrayElements(data, NULL);
    if (bytes == NULL) return;  // OutOfMemoryError pending
    withConnection(env, self,
                   [&](PrimaryHaConnection* c) { c->sendFileBytes(id, offset, (const char*)bytes, length); });
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendCloseFile(JNIEnv* env, jobject self,
                                                                                  jlong id) {
    withConnection(env, self, [&](PrimaryHaConnection* c) { c->sendCloseFile(id); });
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendDirectory(JNIEnv* env, jobject self,
                                                                                  jstring name, jlong id,
                                                                                  jobjectArray entries,
                                                                                  jstring suffix) {
    if (entries == NULL) {
        throwJava(env, "java/lang/NullPointerException", "entries");
        return;
    }
    UtfChars n(env, name, "name");
    if (!n.ok()) return;
    UtfChars s(env, suffix, "suffix");
    if (!s.ok()) return;
    // Every entry is copied before the message is composed (one local reference at a time, however
    // long the list), so a null entry sends nothing at all.
    jsize count = env->GetArrayLength(entries);
    std::vector<std::string> names;
    names.reserve(count);
    for (jsize i = 0; i < count; i++) {
        UtfChars e(env, (jstring)env->GetObjectArrayElement(entries, i), "entries element", true);
        if (!e.ok()) return;
        names.push_back(e.c_str());
    }
    // One composer at a time: the message is composed and sent under the manager's lock.
    withConnection(env, self, [&](PrimaryHaConnection* c) {
        c->composeDirectory(n.c_str(), id, s.c_str(), count);
        for (const std::string& name : names) c->addDirectory(name.c_str());
        c->sendDirectory();
    });
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendRemove(JNIEnv* env, jobject self,
                                                                               jstring file) {
    UtfChars f(env, file, "file");
    if (!f.ok()) return;
    withConnection(env, self, [&](PrimaryHaConnection* c) { c->sendRemove(f.c_str()); });
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_PrimaryHaConnection_sendMkdir(JNIEnv* env, jobject self,
                                                                              jstring name, jint mode) {
    UtfChars n(env, name, "name");
    if (!n.ok()) return;
    withConnection(env, self, [&](PrimaryHaConnection* c) { c->sendMkdir(n.c_str(), mode); });
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_ha_StandbyHaClient_createPeer(JNIEnv* env, jobject self) {
    if (nativePtrOf(env, self) != 0) {
        if (!env->ExceptionCheck())
            throwJava(env, "java/lang/IllegalStateException", "the standby HA manager already exists");
        return;
    }
    rememberVm(env);
    StandbyHaMgr* mgr = new StandbyHaMgr();
    mgr->peer = env->NewGlobalRef(self);
    setNativePtr(env, self, (jlong)(intptr_t)mgr);
}

JNIEXPORT void JNICALL ha_register_native_methods(JNIEnv* env) {
    struct Row {
        const char* name;
        const char* signature;
        void* fn;
    };
    static const Row server[] = {
        {"createPeer", "()V", (void*)Java_com_drel_qibrane_ha_PrimaryHaServer_createPeer},
        {"sendTimestamp", "(J)V", (void*)Java_com_drel_qibrane_ha_PrimaryHaServer_sendTimestamp},
    };
    static const Row connection[] = {
        {"sendOpenFile", "(Ljava/lang/String;JZIZ)V",
         (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendOpenFile},
        {"sendWriteFile", "(JI[B)V", (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendWriteFile},
        {"sendCloseFile", "(J)V", (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendCloseFile},
        {"sendDirectory", "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V",
         (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendDirectory},
        {"sendRemove", "(Ljava/lang/String;)V",
         (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendRemove},
        {"sendMkdir", "(Ljava/lang/String;I)V",
         (void*)Java_com_drel_qibrane_ha_PrimaryHaConnection_sendMkdir},
    };
    static const Row standby[] = {
        {"createPeer", "()V", (void*)Java_com_drel_qibrane_ha_StandbyHaClient_createPeer},
    };
    struct Table {
        const char* className;
        const Row* rows;
        int count;
    };
    static const Table tables[] = {
        {"com/drel/qibrane/ha/PrimaryHaServer", server, 2},
        {"com/drel/qibrane/ha/PrimaryHaConnection", connection, 6},
        {"com/drel/qibrane/ha/StandbyHaClient", standby, 1},
    };
    for (const Table& t : tables) {
        JNINativeMethod methods[6];
        for (int i = 0; i < t.count; i++) {
            methods[i].name = (char*)t.rows[i].name;
            methods[i].signature = (char*)t.rows[i].signature;
            methods[i].fnPtr = t.rows[i].fn;
        }
        jclass c = env->FindClass(t.className);
        if (c != NULL) {
            env->RegisterNatives(c, methods, t.count);
            env->DeleteLocalRef(c);
        }
        // A class that cannot be found or bound is described (which clears it) before the next
        // one, which may still bind: no JNI call is made with an exception pending.
        if (env->ExceptionCheck()) env->ExceptionDescribe();
    }
}

}  // extern "C"
