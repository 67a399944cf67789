/*
 * Carries directory changes, alerts, login progress, disconnects and finished executes from the
 * core to Java listener objects. Directory changes and alerts are copied or handed over into
 * DeferredOps and reach Java later on other threads, while login progress and disconnects call
 * Java directly on the thread that reports them. Both queued kinds share one protocol: a begin
 * step marks a call as running unless the listener is stopped, an end step clears the mark, and
 * stop() bars new calls and waits for the running one. A ListenerProxy counts its queued ops as
 * references and deletes itself with the last; a JavaAlertListener has no count.
 */
#include "java/listenerproxy.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/callwaits.h"
#include "directory/dirname.h"
#include "java/javahelper.h"
#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "runtime/log.h"

ListenerProxy* _proxyList = NULL;
// Allocated once and never freed, so it stays usable while other statics are torn down at exit. It
// also guards the list of alert listeners further down.
CriticalBlock& _listenerProxyLock = *new CriticalBlock();
AlertThreadPool* _alertThreadPool = NULL;
FutureResultListenerWrapper _frw;

// ---------------------------------------------------------------- ListenerProxy

ListenerProxy::ListenerProxy(JNIEnv* env, jobject l, Directory* d)
    : listener(env->NewGlobalRef(l)), next(NULL), directory(d), _refs(1), _stopped(false), _calling(false), _caller() {}

// Testing _stopped and setting _calling under one lock leaves no gap: either this call sees the
// stop and is refused, or stop() sees the call and deals with it.
bool ListenerProxy::opBegin() {
    _callGate.lock();
    bool go = !_stopped;
    if (go) {
        _calling = true;
        // Lets stop() recognise a call to itself from inside the listener, where waiting would
        // never end.
        _caller = pthread_self();
    }
    _callGate.unlock();
    if (go) callwaits::enter(callwaits::JAVA_LISTENER, this);
    return go;
}

// Also fits an op that opBegin refused: nothing is marked then, but the reference taken when the
// op was queued must still be dropped. The release comes last because it may delete this object.
void ListenerProxy::opDone() {
    _callGate.lock();
    bool was = _calling;
    if (_calling) {
        _calling = false;
        _callGate.broadcast();
    }
    _callGate.unlock();
    if (was) callwaits::leave(callwaits::JAVA_LISTENER, this);
    release();
}

// _stopped is set before the wait, so no new call can start while the running one finishes. It
// drops no reference; that is left to release().
void ListenerProxy::stop() {
    _callGate.lock();
    _stopped = true;
    // A call on a thread that waits, directly or through other stops, for this one is not waited
    // for: the reference it uses goes with the proxy's last use, when that call ends.
    bool waiting = false;
    // The condition is tested again after each wake. beginWait is asked once, before the first
    // wait, and its refusal ends the loop; endWait is owed only when it agreed.
    while (_calling && !pthread_equal(_caller, pthread_self())) {
        if (!waiting && !(waiting = callwaits::beginWait(callwaits::JAVA_LISTENER, this))) break;
        _callGate.wait();
    }
    _callGate.unlock();
    if (waiting) callwaits::endWait();
}

// fetch_sub gives the count before the subtraction, so 1 means the last holder. With one op queued
// the count is 2: the creator's release sees 2 and returns, then opDone sees 1 and deletes.
// Callers must not touch the proxy afterwards.
void ListenerProxy::release() {
    if (_refs.fetch_sub(1) != 1) return;
    // The worker deletes the reference after every op queued before this point.
    if (listener != NULL) qib_DeleteObjectRef(listener);
    delete this;
}

// The event's objects are copied because the op runs after this callback has returned. Without a
// target nothing is copied and no reference is taken.
void ListenerProxy::queueChange(int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    if (_objectEventOpTarget == NULL) return;
    int* cell = (int*)calloc(1, sizeof(int));
    *cell = kind;
    DirNameEntry* entry = e ? new DirNameEntry(*e) : NULL;
    Attributes* attributes = a ? new Attributes(*a) : NULL;
    // The ACL is rebuilt from its text, and a deletion carries none.
    Acl* aclCopy = kind != DIR_CHANGE_DELETED && acl != NULL ? new Acl(acl->getText()) : NULL;
    // Taken before the op is queued: a worker could finish it and release the proxy before execute
    // returns here.
    _refs.fetch_add(1);
    (new DeferredOp(listener, entry, attributes, cell, aclCopy, (WorkerOpHold*)this))
        ->execute(_objectEventOpTarget);
}

void ListenerProxy::onObjectAdded(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    queueChange(DIR_CHANGE_ADDED, e, a, acl);
}

void ListenerProxy::onObjectModified(const DirNameEntry* e, const Attributes* a, const Acl* acl) {
    queueChange(DIR_CHANGE_MODIFIED, e, a, acl);
}

void ListenerProxy::onObjectDeleted(const DirNameEntry* e, const Attributes* a) {
    queueChange(DIR_CHANGE_DELETED, e, a, NULL);
}

// Only the listener and the hold travel with a connection notice; the reference is counted as for
// a change.
void ListenerProxy::onLostConnection() {
    if (_lostConnectionOpTarget == NULL) return;
    _refs.fetch_add(1);
    (new DeferredOp(listener, NULL, NULL, NULL, NULL, (WorkerOpHold*)this))->execute(_lostConnectionOpTarget);
}

void ListenerProxy::onConnected() {
    if (_connectedOpTarget == NULL) return;
    _refs.fetch_add(1);
    (new DeferredOp(listener, NULL, NULL, NULL, NULL, (WorkerOpHold*)this))->execute(_connectedOpTarget);
}

// ---------------------------------------------------------------- alerts

namespace {

// The code travels in the op's first argument. Counting starts at 1, so a zero argument matches no
// case in run().
enum {
    ALERT_UPDATED = 1,
    ALERT_DESTROYED,
    ALERT_CONNECTED,
    ALERT_DISCONNECTED,
    ALERT_START_SYNC,
    ALERT_END_SYNC
};

std::once_flag alertPoolOnce;

// NULL when the class or the method is absent. The failed lookup's exception is cleared, as the
// lookups that follow must not run with one pending.
jmethodID alertMethod(JNIEnv* env, const char* name, const char* sig) {
    if (_AlertListenerClass == NULL) return NULL;
    jmethodID m = env->GetMethodID(_AlertListenerClass, name, sig);
    if (m == NULL) env->ExceptionClear();
    return m;
}

void callAlertMethod(JNIEnv* env, jobject listener, jmethodID m, const char* name) {
    if (m == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: AlertListener.%s not found; notice dropped", name);
        return;
    }
    env->CallVoidMethod(listener, m);
}

}  // namespace

// Concurrent first callers all get the same pool, since call_once holds the others back until it
// is built.
AlertThreadPool* alertThreadPool() {
    std::call_once(alertPoolOnce, [] { _alertThreadPool = new AlertThreadPool(); });
    return _alertThreadPool;
}

// The op's arguments are the code, the listener, the payload and the owner, in the order queue()
// gives them. The environment and method IDs are kept from the first op on, and a JNIEnv is valid
// only on its own thread, so all ops must run on one thread.
void AlertThreadPool::run(DeferredOp* op) {
    if (!initialized) {
        env = qibJniAttach();
        // initialized stays false, so the next op tries to attach again.
        if (env == NULL) return;
        alertUpdated = alertMethod(env, "alertUpdated", "(Lcom/drel/qibrane/alert/Alert;)V");
        alertDestroyed = alertMethod(env, "alertDestroyed", "(Ljava/lang/String;)V");
        onAlertListenerConnected = alertMethod(env, "onAlertListenerConnected", "()V");
        onAlertListenerDisconnected = alertMethod(env, "onAlertListenerDisconnected", "()V");
        onStartSync = alertMethod(env, "onStartSync", "()V");
        onEndSync = alertMethod(env, "onEndSync", "()V");
        initialized = true;
    }
    long code = (long)op->args[0];
    jobject listener = (jobject)op->args[1];
    JavaAlertListener* owner = (JavaAlertListener*)op->args[3];
    // The listener reference may be gone once a stop has passed, so it is used only after begin()
    // agrees. A refusal marks no call, hence the return without end().
    if (owner != NULL && !owner->begin()) {
        // Stopped since the op was queued: its payload is still this op's.
        if (code == ALERT_UPDATED) delete (Alert*)op->args[2];
        if (code == ALERT_DESTROYED) free(op->args[2]);
        return;
    }
    // Stays NULL for an alert that could not be handed over and for an unknown code, which skips
    // the exception check but not end().
    const char* report = NULL;
    switch (code) {
        case ALERT_UPDATED: {
            Alert* a = (Alert*)op->args[2];
            jmethodID init = _AlertClass ? env->GetMethodID(_AlertClass, "<init>", "(JZ)V") : NULL;
            jobject javaAlert =
                init ? env->NewObject(_AlertClass, init, (jlong)(intptr_t)a, JNI_FALSE) : NULL;
            if (javaAlert == NULL || alertUpdated == NULL) {
                // Nobody owns the alert when no Java object took it.
                env->ExceptionClear();
                log(_debug_java, ERROR, 0, 0, "Java: alert %s could not be handed to Java",
                    a && a->guid ? a->guid : "");
                delete a;
                break;
            }
            openAlert(a);
            env->CallVoidMethod(listener, alertUpdated, javaAlert);
            // This thread does not return to Java between ops, so local references would pile up
            // if not deleted here.
            env->DeleteLocalRef(javaAlert);
            report = "AlertListener threw unexpected exception on (alertUpdated)";
            break;
        }
        case ALERT_DESTROYED: {
            char* id = (char*)op->args[2];
            jstring s = utf8ToJstring(env, id);
            // A NULL id gives a null string with no exception, and the listener is still called.
            // If the string could not be made, the call is skipped and the pending exception is
            // left for the check after the switch.
            if (!env->ExceptionCheck() && alertDestroyed != NULL)
                env->CallVoidMethod(listener, alertDestroyed, s);
            free(id);
            if (s != NULL) env->DeleteLocalRef(s);
            report = "AlertListener threw unexpected exception on (alertDestroyed)";
            break;
        }
        case ALERT_CONNECTED:
            callAlertMethod(env, listener, onAlertListenerConnected, "onAlertListenerConnected");
            report = "AlertListener threw unexpected exception on (onAlertListenerConnected)";
            break;
        case ALERT_DISCONNECTED:
            callAlertMethod(env, listener, onAlertListenerDisconnected, "onAlertListenerDisconnected");
            report = "AlertListener threw unexpected exception on (onAlertListenerDisconnected)";
            break;
        case ALERT_START_SYNC:
            callAlertMethod(env, listener, onStartSync, "onStartSync");
            report = "AlertListener threw unexpected exception on (onStartSync)";
            break;
        case ALERT_END_SYNC:
            callAlertMethod(env, listener, onEndSync, "onEndSync");
            report = "AlertListener threw unexpected exception on (onEndSync)";
            break;
        default:
            break;
    }
    // Runs before end() and the next op, so an exception from one listener does not spoil the JNI
    // calls made for another.
    if (report != NULL) testAndLogException(env, report);
    if (owner != NULL) owner->end();
}

JavaAlertListener::JavaAlertListener(JNIEnv* env, jobject l, const Directory* d)
    : listener(env->NewGlobalRef(l)), directory(d), _stopped(false), _calling(false), _caller() {
    alertThreadPool();
}

// The op carries a bare pointer to this object and no reference is counted, so the object must
// outlive its queued ops.
void JavaAlertListener::queue(long code, void* payload) {
    alertThreadPool()->queue(new DeferredOp((void*)code, listener, payload, this));
}

bool JavaAlertListener::begin() {
    _gate.lock();
    bool go = !_stopped;
    if (go) {
        _calling = true;
        _caller = pthread_self();
    }
    _gate.unlock();
    if (go) callwaits::enter(callwaits::JAVA_LISTENER, this);
    return go;
}

// The drop flag is read and reset under the gate, so one request deletes the reference once.
void JavaAlertListener::end() {
    callwaits::leave(callwaits::JAVA_LISTENER, this);
    _gate.lock();
    _calling = false;
    bool drop = _dropAtEnd;
    _dropAtEnd = false;
    _gate.broadcast();
    _gate.unlock();
    // The stop did not wait for this call: the reference goes now that no call uses it.
    if (drop && listener != NULL) qib_DeleteObjectRef(listener);
}

// The first stop settles who deletes the Java reference: itself after the loop, or end() when
// beginWait refuses the wait. Later stops delete nothing.
void JavaAlertListener::stop() {
    _gate.lock();
    bool first = !_stopped;
    _stopped = true;
    // A call on a thread that waits, directly or through other stops, for this one is not waited
    // for: that call lets go of the reference when it ends.
    bool waiting = false, left = false;
    while (_calling && !pthread_equal(_caller, pthread_self())) {
        if (!waiting && !(waiting = callwaits::beginWait(callwaits::JAVA_LISTENER, this))) {
            left = first;
            _dropAtEnd = first;
            break;
        }
        _gate.wait();
    }
    _gate.unlock();
    if (waiting) callwaits::endWait();
    // No call uses the reference from here on.
    if (first && !left && listener != NULL) qib_DeleteObjectRef(listener);
}

namespace {

// Made on first use and never destroyed. Both users hold _listenerProxyLock around it.
std::vector<JavaAlertListener*>& javaAlertListeners() {
    static auto* v = new std::vector<JavaAlertListener*>();
    return *v;
}

}  // namespace

void keepJavaAlertListener(JavaAlertListener* l) {
    CriticalSection cs(_listenerProxyLock);
    javaAlertListeners().push_back(l);
}

// Moves the directory's listeners out in their kept order, without stopping them. From A(d1),
// B(d2), C(d1), taking d1 returns A and C and leaves B; a second take for d1 returns none.
std::vector<JavaAlertListener*> takeJavaAlertListeners(const Directory* d) {
    std::vector<JavaAlertListener*> taken;
    CriticalSection cs(_listenerProxyLock);
    auto& v = javaAlertListeners();
    for (auto it = v.begin(); it != v.end();) {
        if ((*it)->directory == d) {
            taken.push_back(*it);
            // erase gives the element after the removed one, so this branch must not advance as
            // well.
            it = v.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// The alert is passed on without a copy: the caller gives it up, and run() either hands it to a
// Java object or deletes it.
void JavaAlertListener::alertUpdated(Alert* a) { queue(ALERT_UPDATED, a); }

void JavaAlertListener::alertDestroyed(const char* alertId) {
    // The id is copied because the op runs later; run() frees the copy.
    queue(ALERT_DESTROYED, alertId ? strdup(alertId) : NULL);
}

void JavaAlertListener::onAlertListenerConnected() { queue(ALERT_CONNECTED, NULL); }
void JavaAlertListener::onAlertListenerDisconnected() { queue(ALERT_DISCONNECTED, NULL); }
void JavaAlertListener::onStartSync() { queue(ALERT_START_SYNC, NULL); }
void JavaAlertListener::onEndSync() { queue(ALERT_END_SYNC, NULL); }

// ---------------------------------------------------------------- login progress and disconnects

void JavaAuthListener::authUpdate(const char* text, bool isError, bool isDone) {
    // Java is called at once with the stored environment, so this must run on the thread that
    // environment belongs to.
    if (env == NULL || listener == NULL) return;
    // FindClass must not be called with an exception pending; one left from earlier is discarded.
    env->ExceptionClear();
    jclass c = env->FindClass("com/drel/qibrane/AuthUpdateListener");
    if (c == NULL) {
        env->ExceptionClear();
        return;
    }
    jmethodID m = env->GetMethodID(c, "authUpdate", "(Ljava/lang/String;ZZ)V");
    if (m != NULL) {
        jstring s = utf8ToJstring(env, text);
        // When the string cannot be made the listener is not called, and the exception is logged
        // below.
        if (!env->ExceptionCheck()) env->CallVoidMethod(listener, m, s, (jboolean)isError, (jboolean)isDone);
        if (s != NULL) env->DeleteLocalRef(s);
        testAndLogException(env, "AuthUpdateListener threw unexpected exception on (authUpdate)");
    } else {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(c);
}

JavaDisconnectListener::JavaDisconnectListener(JNIEnv* env, jobject l) : listener(env->NewGlobalRef(l)) {}

void JavaDisconnectListener::onDisconnect(Connection* c) {
    if (c == NULL) return;
    // Asks for the environment of the current thread on each notice, so no thread is assumed; the
    // listener is a global reference and valid on any of them.
    JNIEnv* env = qibJniAttach();
    if (env == NULL) return;
    jclass cls = env->FindClass("com/drel/qibrane/SPIDisconnectListener");
    if (cls == NULL) {
        env->ExceptionClear();
        return;
    }
    jmethodID m = env->GetMethodID(cls, "onDisconnected", "(I)V");
    if (m != NULL) {
        // The directory server keeps no session number on its connections yet.
        env->CallVoidMethod(listener, m, (jint)0);
        testAndLogException(env, "SPIDisconnectListener threw unexpected exception on (onDisconnected)");
    } else {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(cls);
}

// ---------------------------------------------------------------- completed executes

void FutureResultListenerWrapper::onComplete(FutureResult* r) {
    // Without a target the result is left untouched, with no lock added.
    if (r == NULL || _ot == NULL) return;
    // Comes before the op is queued, since a worker may start on the result at once.
    r->addLock();
    log(_debug_java, DEBUG, 0, 0, "Java: %lld, FutureResult.onComplete()", r->id);
    (new DeferredOp(r))->execute(_ot);
}
