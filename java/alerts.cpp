// The natives of alerts in Java: com/drel/qibrane/alert/Alert reads a delivered core alert;
// monitor/AlertFactory and monitor/Alert make alerts and report their updates to the alert
// manager behind the host's factory.
#include "directory/alerts.h"

#include <stdint.h>
#include <stdlib.h>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "java/diruse.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "runtime/log.h"
#include "zem/any.h"

namespace {

// Reads the core alert's address from the wrapper's long field. The field id is kept after the
// first call even when it is NULL, so _AlertClass must be set before any of these natives runs.
void* deliveredAddress(JNIEnv* env, jobject self) {
    // Looked up once, by the first native on any thread.
    static const jfieldID f = [env]() -> jfieldID {
        jfieldID id = _AlertClass ? env->GetFieldID(_AlertClass, "nativePtr", "J") : NULL;
        // A failed lookup leaves a Java exception pending, which would disturb the JNI calls that
        // follow.
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return f != NULL && self != NULL ? (void*)(intptr_t)env->GetLongField(self, f) : NULL;
}

void* monitorAddress(JNIEnv* env, jobject self) {
    return _monitorAlert_nativePtr != NULL && self != NULL
               ? (void*)(intptr_t)env->GetLongField(self, _monitorAlert_nativePtr)
               : NULL;
}

// One native's use of the core alert of its wrapper.
struct AlertUse : NativeUse {
    AlertUse(void* p, NativeKind kind) : NativeUse(p, kind) {}
    // Does not test for NULL, so each native checks get() before it uses the arrow.
    Alert* operator->() const { return (Alert*)get(); }
};
// Differs from MonitorAlert in the field it reads and in the kind, which must be the one openAlert
// registers the alert with.
struct DeliveredAlert : AlertUse {
    DeliveredAlert(JNIEnv* env, jobject self) : AlertUse(deliveredAddress(env, self), NATIVE_ALERT) {}
};
struct MonitorAlert : AlertUse {
    MonitorAlert(JNIEnv* env, jobject self) : AlertUse(monitorAddress(env, self), NATIVE_MONITOR_ALERT) {}
};

// The cast is needed for the destructor to run; deleting a void pointer would not call it.
void freeAlert(void* p) { delete (Alert*)p; }

// Works from the address given, not from the wrapper's field, so it still works after that field
// has been cleared. An address that yields no alert is ignored.
void closeAlert(jlong address, NativeKind kind) {
    NativeUse use((void*)(intptr_t)address, kind);
    if (use.get() != NULL) use.close();
}

// A missing text becomes a Java null, not an empty string.
jstring textOf(JNIEnv* env, const char* text) { return text != NULL ? utf8ToJstring(env, text) : NULL; }

// Makes the core alert first, then the Java wrapper that carries its address, and registers the
// alert only once the wrapper exists. A missing factory, alert or wrapper gives null.
jobject create(JNIEnv* env, jobject about, bool event) {
    if (_serverAlertFactory == NULL) {
        log(0, "WARNING: server AlertFactory has not be initialized");
        return NULL;
    }
    DirName* name = NULL;
    // An about that cannot be converted does not stop the creation; the alert is then made with no
    // name.
    if (about != NULL && parseJavaName(env, about, &name, NULL) != 0) name = NULL;
    Alert* a = event ? _serverAlertFactory->createEvent(name) : _serverAlertFactory->createAlert(name);
    if (a == NULL) return NULL;
    jmethodID init = _monitorAlert != NULL ? env->GetMethodID(_monitorAlert, "<init>", "(J)V") : NULL;
    jobject out = init != NULL ? env->NewObject(_monitorAlert, init, (jlong)(intptr_t)a) : NULL;
    // Without a wrapper the alert has not been registered, so it is deleted directly.
    if (out == NULL)
        delete a;
    else
        openMonitorAlert(a);
    return out;
}

}  // namespace

void openAlert(Alert* a) { addNative(a, NATIVE_ALERT, freeAlert); }
// Uses a kind of its own, so monitor alerts are looked up separately from delivered ones; both are
// destroyed by freeAlert.
void openMonitorAlert(Alert* a) { addNative(a, NATIVE_MONITOR_ALERT, freeAlert); }

extern "C" {

// ---------------------------------------------------------------- alert/Alert

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_alert_Alert_getGuid(JNIEnv* env, jobject self) {
    // The getters share this pattern: the local holds the use of the alert until the Java result
    // has been built, and an alert that is not available gives null, 0 or false instead of an
    // exception.
    DeliveredAlert a(env, self);
    return a.get() != NULL ? textOf(env, a->guid) : NULL;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_alert_Alert_getGeneration(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? a->generation : 0;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_alert_Alert_isEvent(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL && a->isEvent ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_alert_Alert_getLevel(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? a->level : 0;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_alert_Alert_getErrorCode(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? a->errorCode : 0;
}

JNIEXPORT jlong JNICALL Java_com_drel_qibrane_alert_Alert_getTime(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    // Widened before multiplying, so the product is computed in 64 bits: 1700000000 becomes
    // 1700000000000.
    return a.get() != NULL ? (jlong)a->time * 1000 : 0;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_alert_Alert_getId(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? textOf(env, a->id) : NULL;
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_alert_Alert_getArgs(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    if (a.get() == NULL) return NULL;
    // The list ends with a NULL pointer and carries no count. A missing list gives an empty array,
    // while null is returned for an unavailable alert or a failed conversion.
    jsize n = 0;
    while (a->args != NULL && a->args[n] != NULL) n++;
    jobjectArray out = env->NewObjectArray(n, _ObjectClass, NULL);
    for (jsize i = 0; out != NULL && i < n; i++) {
        jobject o = NULL;
        // One value that cannot be converted discards the whole array, so Java does not get a
        // partly filled one.
        if (toJavaObject(env, &o, a->args[i]) != 0) {
            if (o != NULL) env->DeleteLocalRef(o);
            env->DeleteLocalRef(out);
            return NULL;
        }
        env->SetObjectArrayElement(out, i, o);
        // The array keeps its own reference. Dropping the local one on each turn stops a long list
        // from filling the local reference table.
        if (o != NULL) env->DeleteLocalRef(o);
    }
    return out;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_alert_Alert_getExceptionMesg(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? textOf(env, a->exceptionMesg) : NULL;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_alert_Alert_getExceptionTrace(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL ? textOf(env, a->exceptionTrace) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_alert_Alert_getAcl(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL && a->acl != NULL ? makeAcl(env, a->acl) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_alert_Alert_getCreatedAbout(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL && a->createdAbout != NULL ? _makeDirName(env, a->createdAbout) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_alert_Alert_getCreatedBy(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL && a->createdBy != NULL ? _makeDirName(env, a->createdBy) : NULL;
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_alert_Alert_getAttributes(JNIEnv* env, jobject self) {
    DeliveredAlert a(env, self);
    return a.get() != NULL && a->attributes != NULL ? _makeAttributes(env, a->attributes) : NULL;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_alert_Alert_close(JNIEnv*, jobject, jlong address) {
    // Relies only on the address Java passes and leaves the wrapper's field alone, unlike the
    // close of a monitor alert.
    closeAlert(address, NATIVE_ALERT);
}

// ---------------------------------------------------------------- monitor/AlertFactory

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_monitor_AlertFactory_createEvent(JNIEnv* env, jclass,
                                                                                 jobject about) {
    return create(env, about, true);
}

JNIEXPORT jobject JNICALL Java_com_drel_qibrane_monitor_AlertFactory_createAlert(JNIEnv* env, jclass,
                                                                                 jobject about) {
    return create(env, about, false);
}

// ---------------------------------------------------------------- monitor/Alert

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_update(JNIEnv* env, jobject self, jint level,
                                                                  jint code, jstring id,
                                                                  jobjectArray arguments) {
    MonitorAlert a(env, self);
    if (a.get() == NULL) return;
    char* text = jstringToUtf8(env, id);
    jsize n = arguments != NULL ? env->GetArrayLength(arguments) : 0;
    // One slot more than the values and all zeroed, so the list ends with the NULL pointer that
    // getArgs counts up to. Without arguments it holds just that end mark.
    Any** args = (Any**)calloc((size_t)n + 1, sizeof(Any*));
    for (jsize i = 0; i < n; i++) {
        jobject element = env->GetObjectArrayElement(arguments, i);
        Any* v = element != NULL ? unmakeObjectFromAny(env, element) : NULL;
        if (element != NULL) env->DeleteLocalRef(element);
        // Kept in place as a null value, so the list keeps its length.
        args[i] = v != NULL ? v : new Any();
    }
    a->updateWithArray(level, code, text, args);
    // Frees the array but not the values in it, which are left to updateWithArray.
    free(args);
    free(text);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_setException(JNIEnv* env, jobject self,
                                                                        jthrowable t) {
    MonitorAlert a(env, self);
    if (a.get() == NULL) return;
    char* message = NULL;
    if (t != NULL) {
        jclass c = env->FindClass("java/lang/Throwable");
        jmethodID getMessage = c != NULL ? env->GetMethodID(c, "getMessage", "()Ljava/lang/String;") : NULL;
        // The method id stays usable after this, because Throwable is a core class that is not
        // unloaded.
        if (c != NULL) env->DeleteLocalRef(c);
        jobject s = getMessage != NULL ? env->CallObjectMethod(t, getMessage) : NULL;
        // An exception class may override getMessage and throw from it. That is dealt with before
        // the text is converted, since most JNI calls are not allowed with an exception pending,
        // and the result of the failed call is not used.
        if (env->ExceptionCheck()) {
            testAndLogException(env, "Throwable.getMessage threw in Alert_setException");
            s = NULL;
        }
        message = jstringToUtf8(env, s);
        if (s != NULL) env->DeleteLocalRef(s);
    }
    // Without a throwable, or without a message in it, NULL is passed. The trace argument is NULL
    // in every case.
    a->setException(message, NULL);
    free(message);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_setAcl(JNIEnv* env, jobject self, jobject acl) {
    MonitorAlert a(env, self);
    if (a.get() == NULL) return;
    Acl* c = acl != NULL ? unmakeAcl(env, acl) : NULL;
    a->setAcl(c);
    // The converted ACL still belongs to this method after the call, whereas setAttributes below
    // hands its object over.
    delete c;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_setAttributes(JNIEnv* env, jobject self,
                                                                         jobject attributes) {
    Attributes* converted = attributes != NULL ? unmakeAttributes(env, attributes) : NULL;
    // A null argument and a failed conversion end alike: a warning is logged and the alert keeps
    // its present attributes.
    if (converted == NULL) {
        log(0, "WARNING: unable to unmake attributes in Alert_setAttributes");
        return;
    }
    MonitorAlert a(env, self);
    if (a.get() == NULL) {
        delete converted;
        return;
    }
    // The old set is freed and the alert becomes the owner of the new one, so converted must not
    // be deleted after this.
    delete a->attributes;
    a->attributes = converted;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_addAttribute(JNIEnv* env, jobject self,
                                                                        jstring name, jobject value) {
    Any* v = value != NULL ? unmakeObjectFromAny(env, value) : NULL;
    MonitorAlert a(env, self);
    char* n = jstringToUtf8(env, name);
    // With no alert or no name nothing takes over the value, so it is deleted here; both cleanups
    // accept NULL.
    if (a.get() == NULL || n == NULL) {
        delete v;
        free(n);
        return;
    }
    // A null or unconvertible value is stored as an empty Any, so the attribute is still added.
    // The name is freed here, the value is not.
    a->addAttribute(n, v != NULL ? v : new Any(), 0);
    free(n);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_monitor_Alert_close(JNIEnv* env, jobject self, jlong address) {
    if (address == 0) return;
    // The field is cleared before the alert is closed, so later natives on this wrapper find no
    // address and do nothing. The closing itself uses the address parameter, which this does not
    // affect.
    if (_monitorAlert_nativePtr != NULL && self != NULL) env->SetLongField(self, _monitorAlert_nativePtr, 0);
    closeAlert(address, NATIVE_MONITOR_ALERT);
}

}  // extern "C"
