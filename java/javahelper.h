// The Java worker thread: the one thread on which directory changes, QibEvents, properties notices,
// completed executes and deferred reference releases reach Java, one at a time.
#ifndef QIB_JAVA_JAVAHELPER_H
#define QIB_JAVA_JAVAHELPER_H

#include <jni.h>

#include "runtime/thr.h"

// Made and started once by findCommonClassesAndMethods; never ends.
class JavaHelperThread : public DaemonThread {
public:
    ~JavaHelperThread() override {}
    // Makes the seven op targets, attaches to the VM, then runs its reactor for ever.
    void run() override;
};

// What a queued listener op holds besides its listener reference, in the op's last argument word
// (NULL: nothing): the worker asks opBegin before it calls the listener (false: the holder was
// stopped since the op was queued, and the listener is not called) and calls opDone once the op has
// run, whatever the listener did.
class WorkerOpHold {
public:
    virtual bool opBegin() { return true; }
    virtual void opDone() = 0;

protected:
    virtual ~WorkerOpHold() {}
};

// Each target runs its ops on the worker, in the order they were queued; ops of different targets
// interleave as the worker's reactor wakes them. Any thread may queue (DeferredOp made with new).
// Ops: {listener global ref}                                      -> propertiesChanged()
class PropertiesEventOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {listener global ref, QibEvent* (the op's)}                     -> handleEvent(QibEvent)
class QibEventOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {FutureResult*}                                                 -> FutureResult.fireListener()
class FutureResultOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {listener global ref, ..., WorkerOpHold* in args[5]}             -> onLostConnection()
class LostConnectionOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {listener global ref, ..., WorkerOpHold* in args[5]}             -> onConnected()
class ConnectedOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {listener, DirNameEntry*, Attributes*, int* kind (malloc'd), Acl*, WorkerOpHold*}: copies the op frees; kind 0
// added, 1 modified, 2 deleted                                          -> onObjectAdded/Modified/Deleted
class ObjectEventOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};
// {global ref}                                                    -> DeleteGlobalRef
class DeleteOpTarget : public AsyncOpTarget {
public:
    void* execute(DeferredOp* op) override;
};

extern JavaHelperThread* _helperThread;
// The worker's environment; used only by ops, on the worker.
extern JNIEnv* _workerEnv;
extern PropertiesEventOpTarget* _propertiesEventOt;
extern QibEventOpTarget* _qibEventOt;
extern FutureResultOpTarget* _ot;
extern LostConnectionOpTarget* _lostConnectionOpTarget;
extern ConnectedOpTarget* _connectedOpTarget;
extern ObjectEventOpTarget* _objectEventOpTarget;
extern DeleteOpTarget* _deleteOpTarget;

class FutureResult;

// Guards a core future's bindingRef slot, which the execute native fills, the worker takes and the
// close native clears; its condition is broadcast when a listener call ends. Held only to read or
// write the slot, never across a Java call or a wait for the future's latch. Never destroyed: the
// worker may hold it at process exit.
extern CondBlock& _frBlock;
// Markers in a bindingRef slot besides the Java future's global reference. Owed: the future completed
// before execute stored the reference, and execute hands the completion (with its lock) back to the
// worker once it has. Heard: the worker is calling the Java listener; a close on another thread
// waits until the slot leaves it. Done: delivered or closed; a later completion only lets go of its
// lock.
extern void* const _frCompletionOwed;
extern void* const _frHeard;
extern void* const _frDone;
// True on the thread calling r's Java listener, for the length of the call.
bool frHeardHere(const FutureResult* r);
// Tests only: called by the close native after it woke the waiters, before it looks at the slot.
extern void (*_frCloseCheckedForTests)(FutureResult* r);
// True when the slot holds a global reference rather than nothing or a marker.
bool frHoldsReference(void* slot);

// Resolves the listener classes and methods the worker calls. Runs on the starting thread: a
// FindClass on the worker would use the system class loader, which may not see the application.
void findWorkerListenerMethods(JNIEnv* env);

// Records the VM of env and installs the detach-at-thread-end hook; once.
void rememberJavaVM(JNIEnv* env);

#endif
