/*
 * Exercises how native threads get a JNIEnv, how pending Java exceptions are turned into codes and
 * log text, and how references are released from a thread without an env. Attachment is tried from
 * a daemon thread, from the VM's own thread and from a plain std::thread, with a different result
 * for each. Most tests also check that no exception is left pending, since one left behind would
 * disturb the JNI calls that follow.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/thr.h"

using namespace qibtest;

namespace {

// Attaches twice from inside run and notes what Java sees of the thread.
class AttachingThread : public DaemonThread {
public:
    // The test reads the fields after the thread has ended and deletes the object itself, so the
    // thread must not do it.
    AttachingThread() { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        first = qibJniAttach();
        second = qibJniAttach();
        // The address makes the name unique among live threads, and the test later searches the
        // VM's listing for it.
        snprintf(expectedName, sizeof expectedName, "DaemonThread-%p", (void*)this);
        if (first == NULL) return;
        jclass threads = first->FindClass("qibtest/Threads");
        if (threads == NULL) {
            first->ExceptionClear();
            return;
        }
        jmethodID currentName = first->GetStaticMethodID(threads, "currentName", "()Ljava/lang/String;");
        jmethodID isDaemon = first->GetStaticMethodID(threads, "currentIsDaemon", "()Z");
        jstring name = (jstring)first->CallStaticObjectMethod(threads, currentName);
        // With an exception pending the returned reference must not be used, and few JNI calls are
        // allowed until it is cleared.
        if (first->ExceptionCheck()) {
            first->ExceptionClear();
            name = NULL;
        }
        if (name != NULL) {
            const char* chars = first->GetStringUTFChars(name, NULL);
            // The characters are copied into the string because the buffer is invalid once
            // released.
            javaName = chars;
            first->ReleaseStringUTFChars(name, chars);
            first->DeleteLocalRef(name);
        }
        daemon = first->CallStaticBooleanMethod(threads, isDaemon);
        // The boolean means nothing if the call threw, so it is reset to false and the test fails
        // cleanly.
        if (first->ExceptionCheck()) {
            first->ExceptionClear();
            daemon = false;
        }
        first->DeleteLocalRef(threads);
    }
    // Written by the running thread and read by the test after join, which is why no lock is
    // needed.
    JNIEnv* first = NULL;
    JNIEnv* second = NULL;
    char expectedName[64] = {0};
    std::string javaName;
    bool daemon = false;
};

// Reports and clears in one step, so a failed check does not carry its exception into the next JNI
// call.
bool pendingAfter(JNIEnv* e) {
    bool pending = e->ExceptionCheck();
    e->ExceptionClear();
    return pending;
}

}  // namespace

TEST(ThreadEnv, DaemonThreadAttachesOnceAsNamedDaemonAndLeavesWhenItEnds) {
    AttachingThread* t = new AttachingThread();
    t->start();
    t->join();
    ASSERT_NE(t->first, nullptr);
    EXPECT_EQ(t->first, t->second);
    EXPECT_EQ(t->javaName, t->expectedName);
    EXPECT_TRUE(t->daemon);
    // Detached as it ended: the VM no longer lists it.
    std::string live = callStaticString("qibtest/Threads", "binding");
    EXPECT_EQ(live.find(t->expectedName), std::string::npos) << live;
    delete t;
}

TEST(ThreadEnv, VmThreadGetsTheEnvItStoredWithNothingPending) {
    JNIEnv* e = env();
    qibSetEnv(e);
    jclass c = e->FindClass("java/lang/IllegalStateException");
    // The exception is left pending on purpose: qibJniAttach must both return the stored env and
    // clear it.
    e->ThrowNew(c, "left over");
    e->DeleteLocalRef(c);
    EXPECT_EQ(qibJniAttach(), e);
    EXPECT_FALSE(pendingAfter(e));
}

TEST(ThreadEnv, ForeignThreadGetsNullAndAWarning) {
    LogCapture log;
    // Starts as a non-null marker, so the null seen later must have been assigned by the call.
    JNIEnv* got = (JNIEnv*)1;
    std::thread([&] { got = qibJniAttach(); }).join();
    EXPECT_EQ(got, nullptr);
    EXPECT_NE(log.text().find("WARNING: Caller to qibJniAttach() is not a daemon thread"), std::string::npos)
        << log.text();
}

// The code comes from the exception when it is a directory exception, is 0 for other classes, and
// falls back to 25 when reading it fails.
TEST(ThreadEnv, TestExceptionGivesTheDirectoryCodeAndLogsTheRest) {
    struct Case {
        const char* what;
        const char* cls;
        const char* sig;
        int arg;
        int code;
    } cases[] = {
        {"plain runtime exception", "java/lang/IllegalStateException", "(Ljava/lang/String;)V", 0, 0},
        {"directory exception", "com/drel/qibrane/DirectoryException", "(I)V", 23, 23},
        {"subclass with its own code", "com/drel/qibrane/NoLoginException", "()V", 0, 96},
        {"code that cannot be read", "qibtest/BrokenCodeException", "()V", 0, 25},
    };
    JNIEnv* e = env();
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the text of an earlier case from satisfying the
        // searches below.
        LogCapture log;
        jobject t;
        if (c.sig[1] == 'L') {
            jstring m = e->NewStringUTF("bad state");
            t = make(c.cls, c.sig, m);
            e->DeleteLocalRef(m);
        } else if (c.sig[1] == 'I') {
            t = make(c.cls, c.sig, c.arg);
        } else {
            t = make(c.cls, c.sig);
        }
        ASSERT_NE(t, nullptr) << c.what;
        e->Throw((jthrowable)t);
        // The VM holds the pending exception itself, so the local reference can go before it is
        // examined.
        e->DeleteLocalRef(t);
        EXPECT_EQ(qibTestException(e, "qib-java", 42), c.code) << c.what;
        EXPECT_FALSE(pendingAfter(e)) << c.what;
        std::string text = log.text();
        EXPECT_NE(text.find("Unexpected Java exception at qib-java, line 42"), std::string::npos) << text;
        EXPECT_NE(text.find("    Error is: " + std::to_string(c.code)), std::string::npos) << text;
        EXPECT_NE(text.find("Stack trace is:"), std::string::npos) << text;
        // JNI names use slashes but the logged trace uses dots, as in
        // java.lang.IllegalStateException.
        std::string javaName = c.cls;
        for (char& ch : javaName)
            if (ch == '/') ch = '.';
        EXPECT_NE(text.find(javaName), std::string::npos) << text;
    }
    // With nothing pending the result is also 0, so 0 alone does not show that no exception
    // occurred.
    EXPECT_EQ(qibTestException(e, "qib-java", 43), 0);
}

TEST(ThreadEnv, TestAndLogExceptionReportsThroughCommonsLogging) {
    JNIEnv* e = env();
    // The record is static and shared, so it is emptied before counting.
    callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
    EXPECT_FALSE(testAndLogException(e, "nothing to see"));
    EXPECT_EQ(callStaticInt("org/apache/commons/logging/LogFactory", "count"), 0);
    jclass c = e->FindClass("java/lang/IllegalArgumentException");
    e->ThrowNew(c, "no such thing");
    e->DeleteLocalRef(c);
    EXPECT_TRUE(testAndLogException(e, "Lookup failed"));
    EXPECT_FALSE(pendingAfter(e));
    EXPECT_EQ(callStaticString("org/apache/commons/logging/LogFactory", "recorded"),
              "ERROR Lookup failed | java.lang.IllegalArgumentException: no such thing");
}

TEST(ThreadEnv, DeleteObjectRefFromAnUnattachedThreadFreesItOnTheWorker) {
    JNIEnv* e = env();
    jobject o = make("java/lang/Object", "()V");
    jobject weak = make("java/lang/ref/WeakReference", "(Ljava/lang/Object;)V", o);
    jobject global = e->NewGlobalRef(o);
    // From here the global reference is the one strong hold on the object; keeping the local one
    // would prevent its collection.
    e->DeleteLocalRef(o);
    // join shows that the call returned, not that the object is free yet, so the test goes on to
    // wait for the weak reference to clear.
    std::thread([global] { qib_DeleteObjectRef(global); }).join();
    jclass threads = e->FindClass("qibtest/Threads");
    jmethodID collected = e->GetStaticMethodID(threads, "collected", "(Ljava/lang/ref/WeakReference;J)Z");
    EXPECT_TRUE(e->CallStaticBooleanMethod(threads, collected, weak, (jlong)20000));
    EXPECT_FALSE(pendingAfter(e));
    e->DeleteLocalRef(threads);
    e->DeleteLocalRef(weak);
}

TEST(ThreadEnv, MakeIOExceptionBuildsOneWithoutThrowing) {
    JNIEnv* e = env();
    // The last character takes four bytes in standard UTF-8, a form that JNI's modified UTF-8 does
    // not have, so the message needs a real conversion. The length is 10 units for the text with
    // its two spaces plus 2 for the surrogate pair, giving 12.
    jobject x = makeIOException(e, "disk gone \xF0\x9F\x98\x80");
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(e->ExceptionCheck());
    jclass io = e->FindClass("java/io/IOException");
    EXPECT_TRUE(e->IsInstanceOf(x, io));
    jmethodID getMessage = e->GetMethodID(io, "getMessage", "()Ljava/lang/String;");
    jstring m = (jstring)e->CallObjectMethod(x, getMessage);
    ASSERT_FALSE(e->ExceptionCheck());
    // One supplementary character: two UTF-16 units.
    EXPECT_EQ(e->GetStringLength(m), 12);
    e->DeleteLocalRef(m);
    e->DeleteLocalRef(io);
    e->DeleteLocalRef(x);
}
