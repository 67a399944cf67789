/*
 * Delivers queued core notices to Java listeners on a single worker thread. Listener classes and
 * method ids are looked up first; run() then makes the op targets, attaches the thread and keeps
 * its reactor going. A producer queues a DeferredOp on a target, whose execute turns the core
 * arguments into Java objects inside a local frame, makes the call and reports a throw. Completed
 * futures take a further path: the bindingRef slot, guarded by _frBlock, settles who owns the Java
 * reference when completion, storing and closing overlap.
 */
#include "java/javahelper.h"

#include <stdlib.h>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/future.h"
#include "directory/qibevent.h"
#include "java/jconvert.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "zem/any.h"

JavaHelperThread* _helperThread = NULL;
JNIEnv* _workerEnv = NULL;
// The op targets stay NULL until run() has made them; queueEventToJavaWorker reads that NULL as a
// worker that has not started.
PropertiesEventOpTarget* _propertiesEventOt = NULL;
QibEventOpTarget* _qibEventOt = NULL;
FutureResultOpTarget* _ot = NULL;
LostConnectionOpTarget* _lostConnectionOpTarget = NULL;
ConnectedOpTarget* _connectedOpTarget = NULL;
ObjectEventOpTarget* _objectEventOpTarget = NULL;
DeleteOpTarget* _deleteOpTarget = NULL;
CondBlock& _frBlock = *new CondBlock();
void (*_frCloseCheckedForTests)(FutureResult*) = NULL;

namespace {
// Only the addresses count: three separate objects give three distinct non-null values to compare
// a slot with, and their contents are never read.
char owedMarker, heardMarker, doneMarker;
// The future whose Java listener this thread is calling.
thread_local const FutureResult* heardHere = NULL;
}  // namespace
void* const _frCompletionOwed = &owedMarker;
void* const _frHeard = &heardMarker;
void* const _frDone = &doneMarker;

// A new marker has to be excluded here too, or the worker would call and delete it as if it were a
// Java reference.
bool frHoldsReference(void* slot) {
    return slot != NULL && slot != _frCompletionOwed && slot != _frHeard && slot != _frDone;
}

// The NULL test matters because heardHere is NULL outside a listener call, so a NULL future would
// otherwise count as being heard. The variable is per thread, so other threads get false during
// the call.
bool frHeardHere(const FutureResult* r) { return r != NULL && heardHere == r; }

namespace {

// Listener classes and methods, global references resolved at start-up; NULL when the application
// lacks them (the notice is then logged and dropped).
jclass propertiesListenerClass, eventListenerClass, directoryListenerClass;
jmethodID propertiesChangedId, handleEventId, onLostConnectionId, onConnectedId, onObjectAddedId,
    onObjectModifiedId, onObjectDeletedId;

// FindClass gives a local reference, which ends with the native call that made it. The global one
// also keeps the class loaded, which the method ids need to remain valid. A failed lookup leaves a
// Java exception pending, and it is cleared so that the next lookup may run.
jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (local == NULL) {
        env->ExceptionClear();
        log(_debug_java, WARNING, 0, 0, "Java: unable to find %s; its notices will not be delivered", name);
        return NULL;
    }
    jclass global = (jclass)env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return global;
}

jmethodID methodOf(JNIEnv* env, jclass c, const char* name, const char* sig) {
    // The missing class has been logged already, so its methods become NULL without a warning
    // each.
    if (c == NULL) return NULL;
    jmethodID m = env->GetMethodID(c, name, sig);
    if (m == NULL) {
        env->ExceptionClear();
        log(_debug_java, WARNING, 0, 0,
            "Java: unable to find listener method %s%s; its notices will not be delivered", name, sig);
    }
    return m;
}

// Each op runs in a local frame of its own, so the references it makes go with it however many
// ops one reactor turn runs.
class OpFrame {
public:
    explicit OpFrame(JNIEnv* env) : _env(env), _pushed(env->PushLocalFrame(16) == JNI_OK) {
        if (!_pushed) testAndLogException(env, "Java: no room for the references of a notice");
    }
    ~OpFrame() {
        // Popping without a successful push would end a frame that belongs to the caller. NULL
        // means no reference is carried out of the frame.
        if (_pushed) _env->PopLocalFrame(NULL);
    }
    bool ok() const { return _pushed; }

private:
    JNIEnv* _env;
    bool _pushed;
};

// Calls a no-argument listener method; a throw is reported with message.
void callListener(jobject listener, jmethodID m, const char* what, const char* message) {
    if (listener == NULL || m == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: %s not delivered: no listener or no method", what);
        return;
    }
    OpFrame frame(_workerEnv);
    if (!frame.ok()) return;
    _workerEnv->CallVoidMethod(listener, m);
    testAndLogException(_workerEnv, message);
}

// An op without a hold in its last argument word may run at once.
bool opBegin(DeferredOp* op) { return op->args[5] == NULL || ((WorkerOpHold*)op->args[5])->opBegin(); }

// Called also for an op that opBegin refused, so the holder can count on one opDone for each op it
// queued.
void opDone(DeferredOp* op) {
    if (op->args[5] != NULL) ((WorkerOpHold*)op->args[5])->opDone();
}

}  // namespace

void findWorkerListenerMethods(JNIEnv* env) {
    propertiesListenerClass = globalClass(env, "com/drel/qibrane/agent/QibranePropertiesListener");
    propertiesChangedId = methodOf(env, propertiesListenerClass, "propertiesChanged", "()V");
    eventListenerClass = globalClass(env, "com/drel/qibrane/agent/QibEventListener");
    handleEventId = methodOf(env, eventListenerClass, "handleEvent", "(Lcom/drel/qibrane/QibEvent;)V");
    // One class serves all five directory notices: if it is missing, all five ids are NULL,
    // whereas a single missing method disables just its own notice.
    directoryListenerClass = globalClass(env, "com/drel/qibrane/DirectoryListener");
    onLostConnectionId = methodOf(env, directoryListenerClass, "onLostConnection", "()V");
    onConnectedId = methodOf(env, directoryListenerClass, "onConnected", "()V");
    onObjectAddedId =
        methodOf(env, directoryListenerClass, "onObjectAdded",
                 "(Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/Attributes;Lcom/drel/qibrane/Acl;)V");
    onObjectModifiedId =
        methodOf(env, directoryListenerClass, "onObjectModified",
                 "(Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/Attributes;Lcom/drel/qibrane/Acl;)V");
    onObjectDeletedId = methodOf(env, directoryListenerClass, "onObjectDeleted",
                                 "(Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/Attributes;)V");
}

void JavaHelperThread::run() {
    _propertiesEventOt = new PropertiesEventOpTarget();
    _qibEventOt = new QibEventOpTarget();
    _ot = new FutureResultOpTarget();
    _lostConnectionOpTarget = new LostConnectionOpTarget();
    _connectedOpTarget = new ConnectedOpTarget();
    _objectEventOpTarget = new ObjectEventOpTarget();
    _deleteOpTarget = new DeleteOpTarget();
    // A JNIEnv is valid only on the thread it was obtained for, so the attach has to happen here
    // and not on the thread that starts the worker.
    _workerEnv = qibJniAttach();
    setInitialized();
    // Whenever the reactor's run returns it is entered again, so the thread does not end.
    for (;;) {
        log(_debug_java, TRACE, 0, 0, "Java: thread alive");
        Reactor::run(10000);
    }
}

// The op borrows the listener reference and does not delete it, so the reference must stay valid
// until the op has run.
void* PropertiesEventOpTarget::execute(DeferredOp* op) {
    callListener((jobject)op->args[0], propertiesChangedId, "properties notice",
                 "QibranePropertiesListener threw unexpected exception on (propertiesChanged)");
    return NULL;
}

void* QibEventOpTarget::execute(DeferredOp* op) {
    jobject listener = (jobject)op->args[0];
    QibEvent* event = (QibEvent*)op->args[1];
    if (_debug_java == TRACE && event != NULL) {
        char* text = event->toString(NULL);
        log(0, "EVENT PROCESSED: %s", text ? text : "");
        free(text);
    }
    if (event == NULL) {
        log(0, "ERROR: unable to convert 'c' event to java");
        return NULL;
    }
    // The value owns the event from here, so it goes with the value whatever happens below.
    Any value((Translatable*)event);
    OpFrame frame(_workerEnv);
    if (!frame.ok()) return NULL;
    jobject javaEvent = NULL;
    if (toJavaObject(_workerEnv, &javaEvent, &value) != 0) {
        // JNI does not allow ordinary calls with an exception pending, and the next op on this
        // thread would inherit this one.
        _workerEnv->ExceptionClear();
        log(0, "ERROR: unable to convert 'c' event to java");
        return NULL;
    }
    if (listener == NULL || handleEventId == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: QibEvent not delivered: no listener or no method");
        return NULL;
    }
    _workerEnv->CallVoidMethod(listener, handleEventId, javaEvent);
    if (_debug_java == TRACE) log(0, "- EVENT PROCESSED");
    testAndLogException(_workerEnv, "Unexpected exception delivering QibEvent to JAVA listeners");
    return NULL;
}

// Usual course: the slot holds the Java future, becomes heard, the listener runs, the slot becomes
// done and the lock goes. If completion comes first, the slot goes from NULL to owed and this op
// ends; the op queued again later then takes the usual course. A completion that finds heard or
// done makes no call and just removes its lock.
void* FutureResultOpTarget::execute(DeferredOp* op) {
    FutureResult* future = (FutureResult*)op->args[0];
    if (future == NULL) {
        log(_debug_java, DEBUG, 0, 0, "Java: FutureResultOpTarget - NULL at this point");
        return NULL;
    }
    log(_debug_java, DEBUG, 0, 0, "Java: execute: %lld. helper thread delivers result", future->id);
    // Keeps a closed Java future findable by address until its call below ended: a close that comes
    // after another close still finds the call to wait for.
    NativeUse hold(future, NATIVE_FUTURE, true);
    _frBlock.lock();
    void* slot = future->bindingRef;
    if (slot == NULL) {
        // The execute native has not stored the Java future yet; it queues this completion again,
        // lock included, once it has.
        future->bindingRef = _frCompletionOwed;
        // This return skips removeLock on purpose: the lock must keep the future alive until the
        // completion queued again has run.
        _frBlock.unlock();
        log(_debug_java, DEBUG, 0, 0, "Java: execute: %lld. completed before its Java future was stored", future->id);
        return NULL;
    }
    // The worker takes the reference: a close from now on has nothing to delete, and one on another
    // thread waits until the call below has ended.
    if (frHoldsReference(slot)) future->bindingRef = _frHeard;
    _frBlock.unlock();
    // Decided from the copy read under the lock, since bindingRef itself already reads heard by
    // now.
    jobject javaFuture = frHoldsReference(slot) ? (jobject)slot : NULL;
    if (javaFuture != NULL) {
        // Without the method or a frame the call is skipped, yet the slot still moves to done
        // below; otherwise a close waiting for it to leave heard would never wake.
        if (_FutureResult_fireListener != NULL) {
            OpFrame frame(_workerEnv);
            if (frame.ok()) {
                const FutureResult* outer = heardHere;
                heardHere = future;
                _workerEnv->CallVoidMethod(javaFuture, _FutureResult_fireListener);
                // A Java throw does not unwind C++, so this line is reached even when the listener
                // threw. Restoring the earlier value, not NULL, keeps an outer call marked if
                // deliveries nest.
                heardHere = outer;
                testAndLogException(_workerEnv,
                                    "FutureResultListener threw unexpected exception on (onComplete)");
            }
        }
        _frBlock.lock();
        // The slot changes before the broadcast and under the same lock, so a woken waiter finds
        // it no longer heard.
        future->bindingRef = _frDone;
        _frBlock.broadcast();
        _frBlock.unlock();
        // The slot gave up this reference when it became heard, so the worker is its sole owner
        // and can delete it outside the lock.
        _workerEnv->DeleteGlobalRef(javaFuture);
    }
    log(_debug_java, DEBUG, 0, 0, "Java: out FR AsyncHandler");
    future->removeLock();
    return NULL;
}

void* LostConnectionOpTarget::execute(DeferredOp* op) {
    if (opBegin(op))
        callListener((jobject)op->args[0], onLostConnectionId, "lost connection",
                     "DirectoryListener threw unexpected exception on (onLostConnection)");
    opDone(op);
    return NULL;
}

void* ConnectedOpTarget::execute(DeferredOp* op) {
    if (opBegin(op))
        callListener((jobject)op->args[0], onConnectedId, "connected notice",
                     "DirectoryListener threw unexpected exception on (onConnected)");
    opDone(op);
    return NULL;
}

void* ObjectEventOpTarget::execute(DeferredOp* op) {
    jobject listener = (jobject)op->args[0];
    DirNameEntry* entry = (DirNameEntry*)op->args[1];
    Attributes* attributes = (Attributes*)op->args[2];
    int* kindCell = (int*)op->args[3];
    Acl* acl = (Acl*)op->args[4];
    // A missing cell counts as a deletion, and so does any value other than 0 and 1 in the branch
    // below.
    int kind = kindCell ? *kindCell : 2;
    if (opBegin(op)) {
        OpFrame frame(_workerEnv);
        if (frame.ok() && listener != NULL) {
            JNIEnv* env = _workerEnv;
            jobject javaEntry = _makeDirNameEntry(env, entry);
            jobject javaAttributes = _makeAttributes(env, attributes);
            // A view that could not be made must not leave its exception pending across the
            // listener call; the notice still goes out.
            env->ExceptionClear();
            if (kind == 0 || kind == 1) {
                const char* name = kind == 1 ? "onObjectModified" : "onObjectAdded";
                jmethodID m = kind == 1 ? onObjectModifiedId : onObjectAddedId;
                jobject javaAcl = makeAcl(env, acl);
                env->ExceptionClear();
                log(_debug_java, DEBUG, 0, 0, "Java: notify: dispatching %s", name);
                if (m != NULL) {
                    env->CallVoidMethod(listener, m, javaEntry, javaAttributes, javaAcl);
                    testAndLogException(
                        env, kind == 1 ? "DirectoryListener threw unexpected exception on (onObjectModified)"
                                       : "DirectoryListener threw unexpected exception on (onObjectAdded)");
                }
            } else {
                log(_debug_java, DEBUG, 0, 0, "Java: notify: dispatching onObjectDeleted");
                if (onObjectDeletedId != NULL) {
                    env->CallVoidMethod(listener, onObjectDeletedId, javaEntry, javaAttributes);
                    testAndLogException(env,
                                        "DirectoryListener threw unexpected exception on (onObjectDeleted)");
                }
            }
        }
    }
    // Outside the opBegin branch, so the copies are freed for a refused notice as well. The kind
    // cell came from malloc and needs free, not delete.
    delete acl;
    delete entry;
    delete attributes;
    free(kindCell);
    // Last, so that the holder hears of the end only after the listener call and the frees are
    // over.
    opDone(op);
    return NULL;
}

// Ops of other targets are not ordered against this one: queue a listener's reference here only
// when no notice still waiting uses it.
void* DeleteOpTarget::execute(DeferredOp* op) {
    if (op->args[0] != NULL) _workerEnv->DeleteGlobalRef((jobject)op->args[0]);
    return NULL;
}

// Takes over event in every case: it is deleted here when dropped, otherwise by the op. The
// listener reference stays the caller's. A NULL event is queued too, and the op logs it as an
// error.
void queueEventToJavaWorker(jobject listener, QibEvent* event) {
    if (_debug_java == TRACE && event != NULL) {
        char* text = event->toString(NULL);
        log(0, "QUEUE_EVENT: %s\n", text ? text : "");
        free(text);
    }
    if (_qibEventOt == NULL) {
        log(_debug_java, ERROR, 0, 0, "Java: QibEvent queued before the library was started; dropped");
        delete event;
        return;
    }
    (new DeferredOp(listener, event))->execute(_qibEventOt);
}

// Dropping this notice frees nothing, as the op would carry only the borrowed listener reference.
void queueEventToJavaWorker(jobject listener) {
    if (_propertiesEventOt == NULL) {
        log(_debug_java, ERROR, 0, 0,
            "Java: properties notice queued before the library was started; dropped");
        return;
    }
    (new DeferredOp(listener, NULL))->execute(_propertiesEventOt);
}
