/*
 * Checks that notices queued from C++ reach Java listeners on the worker thread, in order, through
 * the right method and with the right contents. A test makes a recording listener in the VM,
 * queues an op or event for it, then waits until the Java-side recorder has counted enough events
 * or the log shows a given message. Delivery is asynchronous, so results are compared only after
 * such a wait. The recorder and the Java log are static state shared by the tests, which is why
 * the fixture resets both before each one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/future.h"
#include "directory/qibevent.h"
#include "java/javahelper.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/log.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

const char* const REC = "qibtest/Recorder";

// Global references to recording listeners, released when the fixture ends.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        callStaticVoid(REC, "reset");
        callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
    }
    void TearDown() override {
        for (jobject l : _listeners) env()->DeleteGlobalRef(l);
    }
    // The id ends up in the recorded text, as in "connected7", so a test can tell which listener
    // got which notice.
    jobject directoryListener(int id, bool throwOnConnected = false) {
        jobject local = make("qibtest/RecordingDirectoryListener", "(IZ)V", id, (jboolean)throwOnConnected);
        return keep(local);
    }
    // Consumes the local reference, which the caller must not use again. The worker needs a global
    // one because a JNI local reference is valid only on the thread that created it.
    jobject keep(jobject local) {
        jobject g = env()->NewGlobalRef(local);
        env()->DeleteLocalRef(local);
        _listeners.push_back(g);
        return g;
    }
    // Waits until n events have been recorded since the last reset, so n is a running total: after
    // await(1), the next single notice is awaited with await(2). A Java exception counts as
    // failure.
    bool await(int n, int ms = 20000) {
        JNIEnv* e = env();
        jclass c = e->FindClass(REC);
        jmethodID m = e->GetStaticMethodID(c, "await", "(IJ)Z");
        // The cast matters: arguments pass through C varargs, and the J in the signature makes the
        // VM read a 64-bit value.
        bool ok = e->CallStaticBooleanMethod(c, m, n, (jlong)ms);
        if (e->ExceptionCheck()) {
            // Printing also clears the pending exception, so later JNI calls on this thread are
            // allowed again.
            e->ExceptionDescribe();
            ok = false;
        }
        e->DeleteLocalRef(c);
        return ok;
    }
    std::string events() { return callStaticString(REC, "events"); }

    std::vector<jobject> _listeners;
};

}  // namespace

TEST_F(WorkerTest, NoticesToOneTargetArriveInQueueOrderOnTheWorker) {
    const int n = 200;
    std::vector<jobject> listeners;
    // The listeners are made here because that takes Java; the thread below only queues.
    for (int i = 0; i < n; i++) listeners.push_back(directoryListener(i));
    // Queued from a thread the VM does not know: queuing never needs Java.
    std::thread([&] {
        for (int i = 0; i < n; i++) (new DeferredOp(listeners[i]))->execute(_connectedOpTarget);
    }).join();
    ASSERT_TRUE(await(n));
    std::string want;
    // Builds "connected0,connected1,..." up to 199, so a swapped, lost or doubled notice breaks
    // the match.
    for (int i = 0; i < n; i++) want += (i ? ",connected" : "connected") + std::to_string(i);
    EXPECT_EQ(events(), want);
    char worker[64];
    // The worker's name contains the address of its thread object, so the expected text has to be
    // built at run time.
    snprintf(worker, sizeof worker, "DaemonThread-%p", (void*)_helperThread);
    EXPECT_EQ(callStaticString(REC, "threads"), worker);
}

TEST_F(WorkerTest, AThrowingListenerIsReportedAndLaterNoticesStillArrive) {
    jobject l = directoryListener(7, true);
    (new DeferredOp(l))->execute(_connectedOpTarget);
    // The listener records its event before it throws, so this wait succeeds although the call
    // fails in Java.
    ASSERT_TRUE(await(1));
    (new DeferredOp(l))->execute(_lostConnectionOpTarget);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(events(), "connected7,lost7");
    EXPECT_EQ(callStaticString("org/apache/commons/logging/LogFactory", "recorded"),
              "ERROR DirectoryListener threw unexpected exception on (onConnected) | "
              "java.lang.IllegalStateException: listener 7 refuses");
}

TEST_F(WorkerTest, ObjectChangesReachTheMethodOfTheirKind) {
    jobject l = directoryListener(3);
    struct Case {
        int kind;
        bool withAcl;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const Case& c : cases) {
        // The op takes its kind by pointer and runs later on another thread, so each op gets a
        // heap int of its own instead of the address of a loop variable.
        int* kind = (int*)calloc(1, sizeof(int));
        *kind = c.kind;
        DeferredOp* op = new DeferredOp(l, new DirNameEntry("host", "name", "alpha"), new Attributes(), kind,
                                        c.withAcl ? new Acl("owner:rw") : NULL);
        op->execute(_objectEventOpTarget);
    }
    ASSERT_TRUE(await(3));
    std::string got = events();
    // The first event starts with "added3", and the text before the first 3 is "added". Details of
    // the entry follow the id, so the other two kinds are searched for rather than compared whole.
    EXPECT_EQ(got.substr(0, got.find("3")), "added");
    EXPECT_NE(got.find(",modified3"), std::string::npos) << got;
    EXPECT_NE(got.find(",deleted3"), std::string::npos) << got;
}

TEST_F(WorkerTest, PropertiesNoticesReachTheirListener) {
    jobject l = keep(make("qibtest/RecordingPropertiesListener", "()V"));
    queueEventToJavaWorker(l);
    // The same listener is queued twice on purpose: two notices must give two calls, not one
    // merged call.
    queueEventToJavaWorker(l);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(events(), "properties,properties");
}

TEST_F(WorkerTest, EventsAreTracedOnlyAtTrace) {
#if defined(__SANITIZE_THREAD__)
    // Log levels are plain ints that the worker reads on every turn; changing one from the test
    // thread is a race the thread sanitizer rightly reports.
    GTEST_SKIP() << "changes a log level the worker reads";
#endif
    jobject l = keep(make("qibtest/RecordingEventListener", "()V"));
    LogCapture log;
    int saved = _debug_java;
    _debug_java = DEBUG;
    queueEventToJavaWorker(l, new QibEvent("quiet-event"));
    // An op without an event is always logged: once it shows, the quiet event has been handled.
    (new DeferredOp(l, NULL))->execute(_qibEventOt);
    // The waits use EXPECT, not ASSERT: a failed ASSERT would return before the saved log level is
    // put back and leave later tests with the changed one.
    EXPECT_TRUE(log.waitFor("ERROR: unable to convert 'c' event to java", 20000)) << log.text();
    _debug_java = TRACE;
    queueEventToJavaWorker(l, new QibEvent("loud-event"));
    EXPECT_TRUE(log.waitFor("EVENT PROCESSED: ", 20000)) << log.text();
    _debug_java = saved;
    std::string text = log.text();
    EXPECT_NE(text.find("QUEUE_EVENT: "), std::string::npos) << text;
    EXPECT_NE(text.find("loud-event"), std::string::npos) << text;
    EXPECT_EQ(text.find("quiet-event"), std::string::npos) << text;
}

TEST_F(WorkerTest, TenThousandDeliveriesStayWithinTheLocalReferenceBudget) {
    const int n = 10000;
    // The VM reports an outgrown local frame on its own output; read here, the test fails when run
    // directly too.
    VmOutput vm;
    jobject l = directoryListener(1);
    jobject p = keep(make("qibtest/RecordingPropertiesListener", "()V"));
    // The four kinds of notice take turns, 2500 of each, over just two listeners, so the number of
    // global references stays fixed while deliveries pile up.
    for (int i = 0; i < n; i++) {
        switch (i % 4) {
            case 0:
                (new DeferredOp(l))->execute(_connectedOpTarget);
                break;
            case 1:
                (new DeferredOp(l))->execute(_lostConnectionOpTarget);
                break;
            case 2:
                queueEventToJavaWorker(p);
                break;
            default: {
                int* kind = (int*)calloc(1, sizeof(int));
                *kind = 2;
                (new DeferredOp(l, new DirNameEntry("host", "name", "x"), new Attributes(), kind))
                    ->execute(_objectEventOpTarget);
            }
        }
    }
    // EXPECT lets the check of the VM's output run even when some deliveries are missing, which is
    // when its text helps most.
    EXPECT_TRUE(await(n, 100000));
    EXPECT_FALSE(vm.jniWarned()) << vm.text();
}

TEST_F(WorkerTest, CompletedFuturesFireTheirJavaListenerAndAreUnlocked) {
    JNIEnv* e = env();
    for (bool fail : {false, true}) {
        // SetUp runs once per test, not once per pass. Without this reset the event of the first
        // pass would satisfy await(1) in the second at once.
        callStaticVoid(REC, "reset");
        callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
        jobject javaFuture = make("com/drel/qibrane/FutureResult", "()V");
        jobject listener = make("qibtest/RecordingFutureListener", "(Z)V", (jboolean)fail);
        jclass c = e->GetObjectClass(javaFuture);
        jmethodID setListener =
            e->GetMethodID(c, "setListener", "(Lcom/drel/qibrane/FutureResultListener;)V");
        e->CallVoidMethod(javaFuture, setListener, listener);
        ASSERT_FALSE(e->ExceptionCheck());
        e->DeleteLocalRef(c);
        e->DeleteLocalRef(listener);

        FutureResult* future = new FutureResult(NULL);
        future->bindingRef = e->NewGlobalRef(javaFuture);
        e->DeleteLocalRef(javaFuture);
        // Taken before the op is queued, so the lock is in place when the worker releases it and
        // the count can come down to 0.
        future->addLock();
        (new DeferredOp(future))->execute(_ot);
        ASSERT_TRUE(await(1));
        // The worker lets go of the future after the Java call.
        int locks = 1;
        // The event is recorded during the Java call, before the release, so await alone is not
        // enough. The count is polled under the latch every 10 ms for about 20 seconds, sleeping
        // with the latch free so the worker can take it.
        for (int waited = 0; waited < 20000 && locks != 0; waited += 10) {
            future->latch.lock();
            locks = future->lockCount;
            future->latch.unlock();
            if (locks != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(locks, 0) << (fail ? "throwing listener" : "quiet listener");
        EXPECT_EQ(callStaticString("org/apache/commons/logging/LogFactory", "recorded"),
                  fail ? "ERROR FutureResultListener threw unexpected exception on (onComplete) | "
                         "java.lang.IllegalStateException: listener cannot take the result"
                       : "");
        delete future;
    }
}

TEST_F(WorkerTest, ObjectChangesCarryTheirEntryAttributesAndAcl) {
    jobject l = directoryListener(4);
    for (int k : {0, 1, 2}) {
        int* kind = (int*)calloc(1, sizeof(int));
        *kind = k;
        Attributes* a = new Attributes();
        a->addAttribute("size", new Any(12), 2);
        (new DeferredOp(l, new DirNameEntry("host", "name", "alpha"), a, kind,
                        k == 2 ? NULL : new Acl("owner:rw")))
            ->execute(_objectEventOpTarget);
    }
    ASSERT_TRUE(await(3));
    // In (7/1) the 7 is the string type and the 1 its MtsType, the two halves of type word
    // 0x10007. In (3)12#2 the 3 is the int32 type, 12 the value and 2 the last argument of
    // addAttribute.
    const char* const entry = "[host name=(7/1)\"alpha\"][{size=(3)12#2}]";
    // The deleted event ends after the entry because kind 2 was queued with a NULL Acl.
    EXPECT_EQ(events(), std::string("added4") + entry + "[acl:owner:rw],modified4" + entry +
                            "[acl:owner:rw],deleted4" + entry);
}

TEST_F(WorkerTest, EventsReachHandleEventOnceTheirClassIsRegistered) {
    Directory::init();
    JNIEnv* e = env();
    jclass c = e->FindClass("qibtest/Conv");
    jmethodID reg = e->GetStaticMethodID(c, "register", "(ILjava/lang/String;)V");
    jstring name = e->NewStringUTF("com.drel.qibrane.QibEvent");
    // 4987 is the object id under which the worker looks up the Java class of a QibEvent; the
    // warning expected in the next test names the same id.
    e->CallStaticVoidMethod(c, reg, (jint)4987, name);
    ASSERT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(name);
    e->DeleteLocalRef(c);
    jobject l = keep(make("qibtest/RecordingEventListener", "()V"));
    queueEventToJavaWorker(l, new QibEvent("c-event"));
    ASSERT_TRUE(await(1));
    EXPECT_EQ(events(), "event+c-event");
}

TEST_F(WorkerTest, AnEventWithoutARegisteredClassIsLoggedAndDropped) {
    Directory::init();
    jobject l = keep(make("qibtest/RecordingEventListener", "()V"));
    // Capture starts before the event is queued, or the worker could log its error unseen.
    LogCapture log;
    queueEventToJavaWorker(l, new QibEvent("lost-event"));
    EXPECT_TRUE(log.waitFor("ERROR: unable to convert 'c' event to java", 20000)) << log.text();
    // Checked without a wait of its own, so this relies on the warning being logged before the
    // error.
    EXPECT_NE(log.text().find("Java: Warning: no registered java object id: 4987"), std::string::npos)
        << log.text();
    // The error shows that the worker has dealt with the event, so an empty record means the
    // listener was not called, not that the call is still to come.
    EXPECT_EQ(events(), "");
}
