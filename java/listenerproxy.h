// The core's listener interfaces implemented over Java objects. Directory changes and completed
// executes reach Java on the worker thread, alert traffic on the one alert thread, login progress
// on the caller's own thread and lost connections on the thread that reports them.
#ifndef QIB_JAVA_LISTENERPROXY_H
#define QIB_JAVA_LISTENERPROXY_H

#include <jni.h>

#include <atomic>
#include <vector>

#include "directory/alertlisteners.h"
#include "directory/dir.h"
#include "directory/future.h"
#include "directory/login.h"
#include "directory/spi.h"
#include "java/javahelper.h"
#include "runtime/thr.h"

// A Java DirectoryListener as a core one. Counted: the registration holds one count and every op
// queued for it one more, so its Java reference outlives the last delivery; the reference is
// released on the worker.
class ListenerProxy : public DirectoryListener, public WorkerOpHold {
public:
    // Takes a new global reference to listener; d is the directory it is added through.
    ListenerProxy(JNIEnv* env, jobject listener, Directory* d = NULL);

    void onObjectAdded(const DirNameEntry* e, const Attributes* a, const Acl* acl) override;
    void onObjectDeleted(const DirNameEntry* e, const Attributes* a) override;
    void onObjectModified(const DirNameEntry* e, const Attributes* a, const Acl* acl) override;
    void onLostConnection() override;
    void onConnected() override;
    bool opBegin() override;
    void opDone() override;
    // Ops still queued call the Java listener no more; a call under way on another thread (the
    // worker) has ended when this returns. Called on the worker (the listener removing itself), or
    // while that call waits, directly or through other stops, for this thread, it does not wait:
    // the call holds a count of the proxy, so the reference stays until it ends.
    void stop();

    // Takes one more count, given back by release(). Any thread.
    void hold() { _refs.fetch_add(1); }
    // Drops one count; the last one queues the Java reference for deletion on the worker and frees
    // the proxy. Any thread.
    void release();

    jobject listener;
    ListenerProxy* next;
    // Not owned; only compared: the proxies its dispose ends.
    const Directory* directory;

private:
    ~ListenerProxy() override {}
    void queueChange(int kind, const DirNameEntry* e, const Attributes* a, const Acl* acl);
    std::atomic<int> _refs;
    // Under _callGate: stopped, and the thread calling the Java listener (when calling).
    CondBlock _callGate;
    bool _stopped;
    bool _calling;
    pthread_t _caller;
};

// Newest first; edits under _listenerProxyLock, which is never held across a core call.
extern ListenerProxy* _proxyList;
extern CriticalBlock& _listenerProxyLock;

// The one thread that calls Java alert listeners; made once, never freed.
class AlertThreadPool : public ThreadPool {
public:
    AlertThreadPool() : ThreadPool(1), initialized(false), env(NULL) {}
    void run(DeferredOp* op) override;

    bool initialized;
    JNIEnv* env;
    jmethodID alertUpdated, alertDestroyed, onAlertListenerConnected, onAlertListenerDisconnected,
        onStartSync, onEndSync;
};

extern AlertThreadPool* _alertThreadPool;
// Makes _alertThreadPool on first use; safe from any number of threads.
AlertThreadPool* alertThreadPool();

// A Java alert/AlertListener as a core one; never freed once registered (ops queued for it name
// it). The dispose of its directory stops it.
class JavaAlertListener final : public AlertListener {
public:
    // d: the directory it is added through.
    JavaAlertListener(JNIEnv* env, jobject listener, const Directory* d = NULL);
    void alertUpdated(Alert* a) override;
    void alertDestroyed(const char* alertId) override;
    void onAlertListenerConnected() override;
    void onAlertListenerDisconnected() override;
    void onStartSync() override;
    void onEndSync() override;
    // Around each Java call on the alert thread: begin answers false once stopped.
    bool begin();
    void end();
    // Ops still queued call the Java listener no more and its global reference goes; a call under
    // way on the alert thread has ended when this returns (unless called on that thread, or that
    // call waits, directly or through other stops, for this thread: the reference then goes when
    // it ends).
    void stop();

    jobject listener;
    const Directory* directory;  // only compared

private:
    void queue(long code, void* payload);
    // Under _gate.
    CondBlock _gate;
    bool _stopped;
    bool _calling;
    // A stop left the reference to the call under way.
    bool _dropAtEnd = false;
    pthread_t _caller;
};

// Registers a Java alert listener added through its directory.
void keepJavaAlertListener(JavaAlertListener* l);
// Takes off and returns the Java alert listeners added through d.
std::vector<JavaAlertListener*> takeJavaAlertListeners(const Directory* d);

// Login progress, told on the thread of the login call; lives on that call's stack.
class JavaAuthListener : public AuthListener {
public:
    JavaAuthListener(JNIEnv* env, jobject listener) : env(env), listener(listener) {}
    void authUpdate(const char* text, bool isError, bool isDone) override;

    JNIEnv* env;
    jobject listener;
};

// A Java SPIDisconnectListener; stays registered for the life of the process.
class JavaDisconnectListener : public DisconnectListener {
public:
    JavaDisconnectListener(JNIEnv* env, jobject listener);
    void onDisconnect(Connection* c) override;

    jobject listener;
};

// The core listener of every Java execute: hands the completion to the worker.
class FutureResultListenerWrapper : public FutureResultListener {
public:
    void onComplete(FutureResult* r) override;
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
};

extern FutureResultListenerWrapper _frw;

#endif
