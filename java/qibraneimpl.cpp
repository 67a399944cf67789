// The natives of the Java library object QibraneImpl, of DrelPattern, QibraneProperties and
// DirNameEntry.createFromString, and the time hooks through which script dates ask Java about zones.
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/netclientspi.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/scriptdate.h"
#include "java/zemconvert.h"
#include "runtime/direrror.h"
#include "runtime/guid_mac.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "zem/any.h"
#include "zem/pattern.h"

// Most natives here turn their Java arguments into heap texts, call the core, convert the answer
// back and free the temporaries before returning. Calls also run the other way: open keeps a
// global reference to the library object and installs two time hooks, through which core threads
// call methods of that object. The hooks need open to have run and the class cache to be filled,
// and they return -1 when they cannot answer. Patterns live in the core and are reached through an
// address stored in their Java object, until close deletes them.
extern char** environ;

// A hosting process may store a Java AssetMapper here; nothing in the system writes it.
extern "C" {
// The value must be a global reference, since getAssetMapper uses it in later calls that may come
// on other threads.
JNIEXPORT jobject _assetMapper = NULL;
}

// Global reference to the object that open was last called on; the time hooks call its methods.
jobject _qibraneImplObj = NULL;
// Environment of the thread that last called open. A JNIEnv is valid only on its own thread, so
// hookEnv compares threads before using it.
JNIEnv* _qibraneTestEnv = NULL;

namespace {

// The thread that called open; its environment is the time hooks' fallback, and only there.
pthread_t _openThread;

// The environment of a core thread calling a hook, or NULL when it has none.
JNIEnv* hookEnv() {
    // The thread's own environment comes first. The one saved by open is used only if that gives
    // NULL and the caller is the very thread that ran open.
    JNIEnv* env = qibJniAttach();
    if (env == NULL && _qibraneTestEnv != NULL && pthread_equal(pthread_self(), _openThread)) {
        env = _qibraneTestEnv;
    }
    return env;
}

// Returns 0 when the object's class has no such long field, so a caller that reads an address sees
// a null pointer instead of a pending exception.
jlong longField(JNIEnv* env, jobject o, const char* name) {
    jclass c = env->GetObjectClass(o);
    jfieldID f = env->GetFieldID(c, name, "J");
    env->DeleteLocalRef(c);
    if (f == NULL) {
        env->ExceptionClear();
        return 0;
    }
    return env->GetLongField(o, f);
}

// A new Java object of cls made with its (J)V constructor over address, or NULL (logged).
jobject wrapAddress(JNIEnv* env, jclass cls, const char* what, void* address) {
    // On failure the address is not released, so the caller still owns what it points to. Logging
    // also clears the exception, and Java then sees null instead of a throw.
    jmethodID init = cls ? env->GetMethodID(cls, "<init>", "(J)V") : NULL;
    jobject o = init ? env->NewObject(cls, init, (jlong)(intptr_t)address) : NULL;
    if (o == NULL) testAndLogException(env, what);
    return o;
}

}  // namespace

// ---------------------------------------------------------------- time hooks

static int _j_java_build_tm(bool utc, const char* zone, long seconds, struct tm* out, char* zoneText,
                            int* offset) {
    // A return of -1 means the hook has no answer; out, zoneText and offset are then left
    // untouched.
    JNIEnv* env = hookEnv();
    if (env == NULL || _qibraneImplObj == NULL || _timeHelper == NULL) return -1;
    // A core thread may not return to Java for a long time, so its local references would not be
    // released by themselves. The frame has room for 8; the zone string, the helper object and the
    // wall string are the ones made directly here.
    if (env->PushLocalFrame(8) != 0) {
        // A failed push leaves an exception pending but no frame, so the exception is cleared and
        // nothing is popped.
        env->ExceptionClear();
        return -1;
    }
    jstring jzone = utf8ToJstring(env, zone);
    // A Java method must not be called while an exception from making the zone string is pending.
    // The seconds are widened to jlong before the multiplication: 1700000000 becomes
    // 1700000000000, which does not fit in 32 bits.
    jobject h = env->ExceptionCheck() ? NULL
                                      : env->CallObjectMethod(_qibraneImplObj, _Qibrane_buildTm,
                                                              (jboolean)utc, jzone, (jlong)seconds * 1000);
    int rc = -1;
    // The exception test stands first so that it runs in every case and clears what is pending
    // before the field reads below. A null helper without an exception counts as failure too.
    if (testAndLogException(env, "Exception in QibraneImpl.buildTm") || h == NULL) {
        log(_debug_java, WARNING, 0, 0, "Java: buildTm gave no time, the system's time functions answer");
    } else {
        // The numbers are copied without adjustment, so the Java side must already use the year
        // and month counting that the reader of this struct expects. Only these seven members of
        // the struct are written.
        out->tm_hour = env->GetIntField(h, _timeHelper_hour);
        out->tm_min = env->GetIntField(h, _timeHelper_min);
        out->tm_sec = env->GetIntField(h, _timeHelper_sec);
        out->tm_year = env->GetIntField(h, _timeHelper_year);
        out->tm_mon = env->GetIntField(h, _timeHelper_mon);
        out->tm_mday = env->GetIntField(h, _timeHelper_day);
        out->tm_wday = env->GetIntField(h, _timeHelper_dow);
        *offset = env->GetIntField(h, _timeHelper_ofs);
        // A longer zone text is cut to 11 bytes by the call below, and a missing one becomes the
        // empty text.
        char* wall = jstringToUtf8(env, env->GetObjectField(h, _timeHelper_wall));
        // The zone buffer holds 12 bytes with the terminator.
        snprintf(zoneText, 12, "%s", wall ? wall : "");
        free(wall);
        rc = 0;
    }
    // Releases every local reference made since the push; NULL says that none has to survive.
    env->PopLocalFrame(NULL);
    return rc;
}

// The reverse of the hook above: the broken-down time is copied into a new TimeHelper, and Java
// computes the seconds for the given zone. outSeconds is written only when 0 is returned.
static int _j_java_build_time(const char* zone, long* outSeconds, struct tm* in) {
    JNIEnv* env = hookEnv();
    if (env == NULL || _qibraneImplObj == NULL || _timeHelper == NULL) return -1;
    if (env->PushLocalFrame(8) != 0) {
        env->ExceptionClear();
        return -1;
    }
    int rc = -1;
    jmethodID init = env->GetMethodID(_timeHelper, "<init>", "()V");
    jobject h = init ? env->NewObject(_timeHelper, init) : NULL;
    if (h != NULL) {
        // Only the date and clock fields are sent. Weekday, offset and wall text keep what the
        // Java constructor gave them.
        env->SetIntField(h, _timeHelper_hour, in->tm_hour);
        env->SetIntField(h, _timeHelper_min, in->tm_min);
        env->SetIntField(h, _timeHelper_sec, in->tm_sec);
        env->SetIntField(h, _timeHelper_year, in->tm_year);
        env->SetIntField(h, _timeHelper_mon, in->tm_mon);
        env->SetIntField(h, _timeHelper_day, in->tm_mday);
        jstring jzone = utf8ToJstring(env, zone);
        // The result is stored as seconds without scaling, whereas buildTm is given milliseconds.
        // The 0 used when the zone string failed is never stored, because the exception behind it
        // is still pending and the next test turns it into a failure.
        jlong seconds =
            env->ExceptionCheck() ? 0 : env->CallLongMethod(_qibraneImplObj, _Qibrane_buildTime, jzone, h);
        if (!testAndLogException(env, "Exception in QibraneImpl.buildTime")) {
            *outSeconds = (long)seconds;
            rc = 0;
        }
    } else {
        // Clears the exception left by the constructor lookup or the allocation, so the core
        // thread does not go on with it pending.
        testAndLogException(env, "Unable to make a QibraneImpl$TimeHelper");
    }
    env->PopLocalFrame(NULL);
    return rc;
}

// ---------------------------------------------------------------- QibraneImpl

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibraneImpl_log(JNIEnv* env, jobject, jstring text) {
    qibSetEnv(env);
    char* s = jstringToUtf8(env, text);
    // A null or empty text writes nothing. The text is passed as an argument of "%s", so a percent
    // sign from Java is not taken as a format.
    if (s != NULL && s[0] != 0) log(0, "%s", s);
    free(s);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_drel_qibrane_QibraneImpl_makeGUID(JNIEnv* env, jobject) {
    qibSetEnv(env);
    char* guid = makeGuid();
    jstring s = utf8ToJstring(env, guid);
    // The text goes back through freeGuid, the partner of makeGuid, and only after the Java string
    // has been made from it.
    if (guid) freeGuid(guid);
    return s;
}

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_QibraneImpl_createAttributes(JNIEnv* env,
                                                                                        jobject) {
    qibSetEnv(env);
    // The Java map holds one counted reference, which its close drops.
    jmethodID init = _ZemMapCImplClass ? env->GetMethodID(_ZemMapCImplClass, "<init>", "(J)V") : NULL;
    jobject map = newKeyedHandle(env, _ZemMapCImplClass, init, new Attributes(), NATIVE_ZEMMAP);
    // Also clears the pending exception, so Java receives null and no throw.
    if (map == NULL) testAndLogException(env, "Unable to make a ZemMapCImpl");
    return map;
}

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_QibraneImpl_createAnyArray(JNIEnv* env, jobject) {
    qibSetEnv(env);
    return NULL;
}

extern "C" JNIEXPORT jint JNICALL Java_com_drel_qibrane_QibraneImpl_getNetClientMode(JNIEnv* env, jobject) {
    qibSetEnv(env);
    return NetClientSPI::getMode();
}

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_QibraneImpl_getAssetMapper(JNIEnv* env, jobject) {
    qibSetEnv(env);
    // Java gets a local reference of its own, which leaves the host's reference as it was.
    return _assetMapper ? env->NewLocalRef(_assetMapper) : NULL;
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibraneImpl_open(JNIEnv* env, jobject self) {
    qibSetEnv(env);
    // The new reference is stored before the old one is deleted, so the variable does not name a
    // deleted reference. Calling open again on the same object works too, as each global reference
    // is released separately.
    jobject old = _qibraneImplObj;
    _qibraneImplObj = env->NewGlobalRef(self);
    if (old) env->DeleteGlobalRef(old);
    _qibraneTestEnv = env;
    _openThread = pthread_self();
    // Installed last, after the object, environment and thread that the hooks read have been set.
    _java_build_tm = _j_java_build_tm;
    _java_build_time = _j_java_build_time;
}

// Opens argument with the desktop's opener. The argument is one argv entry of the opener, never
// shell text, and an argument the opener would read as an option is refused.
extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_QibraneImpl_shellExecute(JNIEnv* env, jobject,
                                                                                 jstring verb,
                                                                                 jstring argument) {
    qibSetEnv(env);
    char* v = jstringToUtf8(env, verb);
    char* a = jstringToUtf8(env, argument);
    // Any other verb, or a null one, does nothing and logs nothing.
    if (v != NULL && strcmp(v, "open") == 0) {
        static const char opener[] = "xdg-open";
        // This joined text is only for the log. The opener itself is started from argv below, so
        // spaces or quotes in the argument have no effect on how it is split.
        std::string command = std::string(opener) + " " + (a ? a : "");
        log(0, "Will try running '%s'", command.c_str());
        // A null argument is refused as well, since it would end argv early and start the opener
        // with nothing to open.
        if (a == NULL || a[0] == '-') {
            log(EINVAL, "Unable to run '%s'", command.c_str());
        } else {
            char* argv[] = {(char*)opener, a, NULL};
            pid_t pid = 0;
            // posix_spawnp, not fork: a copy of a whole VM must not run even briefly.
            int err = posix_spawnp(&pid, opener, NULL, NULL, argv, environ);
            int status = 0;
            // posix_spawnp returns the error number itself, so err and not errno is what gets
            // logged.
            if (err != 0) {
                log(err, "Unable to run '%s'", command.c_str());
            } else {
                pid_t done;
                // Waiting collects the child, so it does not stay behind as a zombie, but it also
                // blocks the calling Java thread until the opener ends. A wait interrupted by a
                // signal is started again.
                while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
                }
                // Exit status 0 is silent; another status or death by a signal is logged. When
                // waitpid itself fails, status says nothing about the child and is not examined.
                if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    log(0, "'%s' returned exit status", command.c_str());
                }
            }
        }
    }
    free(v);
    free(a);
}

// ---------------------------------------------------------------- DrelPattern

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_regex_DrelPattern_createPattern(JNIEnv* env,
                                                                                           jclass cls,
                                                                                           jstring pattern,
                                                                                           jint flags) {
    qibSetEnv(env);
    char* text = jstringToUtf8(env, pattern);
    // A null pattern is treated as the empty one. A pattern that fails still gets its Java object:
    // the failure is not thrown here but is asked for later through isError and getErrorMessage.
    DrelPattern* p = new DrelPattern(text ? text : "", flags);
    free(text);
    jobject o = wrapAddress(env, cls, "Unable to make a DrelPattern", p);
    // Without a Java object nobody could call close with this address, so the pattern is deleted
    // here. Otherwise it lives until close.
    if (o == NULL) delete p;
    return o;
}

namespace {

// Gives NULL when the field is absent or holds 0; each caller tests for that.
DrelPattern* patternOf(JNIEnv* env, jobject self) {
    return (DrelPattern*)(intptr_t)longField(env, self, "_nativePtr");
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_regex_DrelPattern_matches(JNIEnv* env,
                                                                                      jobject self,
                                                                                      jstring s) {
    qibSetEnv(env);
    DrelPattern* p = patternOf(env, self);
    if (p == NULL) return JNI_FALSE;
    char* text = jstringToUtf8(env, s);
    // A null subject matches nothing, not even a pattern that accepts the empty text.
    bool m = text != NULL && p->matches(text);
    free(text);
    return m;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_regex_DrelPattern_isError(JNIEnv* env,
                                                                                      jobject self) {
    qibSetEnv(env);
    DrelPattern* p = patternOf(env, self);
    // A Java object without a core pattern counts as an error, yet getErrorMessage returns null
    // for it. A true answer here therefore does not promise a message.
    return p == NULL || p->failed();
}

extern "C" JNIEXPORT jstring JNICALL Java_com_drel_qibrane_regex_DrelPattern_getErrorMessage(JNIEnv* env,
                                                                                             jobject self) {
    qibSetEnv(env);
    DrelPattern* p = patternOf(env, self);
    return p != NULL && p->failed() ? utf8ToJstring(env, p->getErrorText()) : NULL;
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_regex_DrelPattern_close(JNIEnv* env, jobject,
                                                                                jlong address) {
    qibSetEnv(env);
    // The address is handed in by Java and not read from the object. Zero deletes nothing, and the
    // same address must not be passed twice.
    delete (DrelPattern*)(intptr_t)address;
}

// ---------------------------------------------------------------- QibraneProperties

namespace {

// The key's text for the duration of one getter call.
struct Key {
    // The getters create this as a temporary inside the call, so the text lives until the full
    // expression ends: the lookup can read it, and it is freed right after.
    Key(JNIEnv* env, jstring k) : text(jstringToUtf8(env, k)) {}
    ~Key() { free(text); }
    // A null Java key, or one that could not be converted, is looked up as the empty key.
    const char* get() const { return text ? text : ""; }
    char* text;
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_drel_qibrane_QibraneProperties_getIntProperty(JNIEnv* env, jclass,
                                                                                         jstring key,
                                                                                         jint def) {
    qibSetEnv(env);
    return s_getIntProperty(Key(env, key).get(), def);
}

extern "C" JNIEXPORT jstring JNICALL Java_com_drel_qibrane_QibraneProperties_getStringProperty(JNIEnv* env,
                                                                                               jclass,
                                                                                               jstring key,
                                                                                               jstring def) {
    qibSetEnv(env);
    // The default may be null in Java; d is handed on without replacing it by an empty text,
    // unlike the key.
    char* d = jstringToUtf8(env, def);
    char* value = s_getStringProperty(Key(env, key).get(), d);
    free(d);
    // Null goes back to Java as null, so a missing text stays distinct from an empty one.
    if (value == NULL) return NULL;
    jstring s = utf8ToJstring(env, value);
    // The value is released by the property module's own function, after the Java string has been
    // made from it.
    s_freeStringProperty(value);
    return s;
}

extern "C" JNIEXPORT jboolean JNICALL
Java_com_drel_qibrane_QibraneProperties_getBooleanProperty(JNIEnv* env, jclass, jstring key, jboolean def) {
    qibSetEnv(env);
    return s_getBoolProperty(Key(env, key).get(), def);
}

extern "C" JNIEXPORT jint JNICALL Java_com_drel_qibrane_QibraneProperties_getLevelProperty(JNIEnv* env,
                                                                                           jclass,
                                                                                           jstring key,
                                                                                           jint def) {
    qibSetEnv(env);
    return s_getLevelProperty(Key(env, key).get(), def);
}

extern "C" JNIEXPORT jdouble JNICALL Java_com_drel_qibrane_QibraneProperties_getDoubleProperty(JNIEnv* env,
                                                                                               jclass,
                                                                                               jstring key,
                                                                                               jdouble def) {
    qibSetEnv(env);
    return s_getDoubleProperty(Key(env, key).get(), def);
}

// ---------------------------------------------------------------- DirNameEntry

extern "C" JNIEXPORT jobject JNICALL Java_com_drel_qibrane_DirNameEntry_createFromString(JNIEnv* env, jclass,
                                                                                         jstring text) {
    qibSetEnv(env);
    char* s = jstringToUtf8(env, text);
    int code = 0;
    // A null text is parsed as the empty one, so it ends in whatever result the parser gives for
    // that.
    DirNameEntry* entry = DirNameEntry::createFromString(s ? s : "", &code);
    free(s);
    if (entry == NULL) {
        // A failure that set no code still needs a nonzero one for the exception, so 24 stands in.
        if (code == 0) code = 24;
        // snprintf cuts a long description so that at most 255 bytes and the terminator are kept.
        char message[256];
        snprintf(message, sizeof message, "Unable to create DirNameEntry %s",
                 DirError::getErrorDescription(code));
        jobject e = makeExtDirectoryException(env, code, "error", message, 0, NULL);
        if (e != NULL) {
            // Throw only marks the exception as pending and this function runs on, hence the
            // explicit cleanup and return. Java sees the exception once the native has returned.
            // If the exception object could not be made, nothing is thrown here.
            env->Throw((jthrowable)e);
            env->DeleteLocalRef(e);
        }
        return NULL;
    }
    jobject o = makeDirNameEntry(env, entry);
    // The core entry is a temporary of this call and is deleted whether or not the Java object was
    // made.
    delete entry;
    return o;
}
