// A provider written in Java serving a core directory from core threads, its search filter, its change
// reports reaching core listeners, lost-connection notices, login from Java and the login hooks.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/dirobject.h"
#include "directory/enumeration.h"
#include "directory/future.h"
#include "directory/hooks.h"
#include "directory/login.h"
#include "directory/principal.h"
#include "directory/searchhelper.h"
#include "directory/secobj.h"
#include "directory/tests/authpeer_fixture.h"
#include "java/federatedspi.h"
#include "java/jconvert.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/coms.h"
#include "runtime/sem.h"
#include "runtime/thr.h"
#include "runtime/translatable.h"
#include "tests/support/waits.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

// JNI's FindClass takes names with slashes, so the class is kept in that form and not with dots.
const char* const SPI = "qibtest/RecordingSPI";

// Each call is followed by the exception check the VM's checked mode asks for.
template <class... A>
jobject callObj(A... a) {
    // The pack goes unchanged into JNI's C varargs, so each argument must already have the type
    // the Java signature needs. Callers therefore write (jobject)NULL or (jstring)NULL, since a
    // bare NULL would be deduced as an integer type, and cast bool to jboolean. ExceptionCheck
    // does not clear anything: an exception thrown by the call is still pending when this returns.
    jobject r = env()->CallObjectMethod(a...);
    env()->ExceptionCheck();
    return r;
}
// Arguments follow the same rule as in callObj: exact JNI types, with every null cast to a
// reference type.
template <class... A>
void callVoid(A... a) {
    env()->CallVoidMethod(a...);
    env()->ExceptionCheck();
}
template <class... A>
jboolean callBool(A... a) {
    jboolean r = env()->CallBooleanMethod(a...);
    env()->ExceptionCheck();
    return r;
}

// The lookup starts from the object's runtime class, so inherited methods are found too. The local
// class reference can go at once because a method ID is not a reference and o keeps its class
// loaded. A wrong name or signature gives NULL and leaves an exception pending.
jmethodID method(jobject o, const char* name, const char* sig) {
    jclass c = env()->GetObjectClass(o);
    jmethodID m = env()->GetMethodID(c, name, sig);
    env()->DeleteLocalRef(c);
    return m;
}

// A C null becomes a Java null, which lets tests pass missing arguments through the same helper.
// The result is a local reference that the fixtures' PopLocalFrame frees, so callers don't delete
// it.
jstring js(const char* s) {
    jstring j = s ? env()->NewStringUTF(s) : NULL;
    env()->ExceptionCheck();
    return j;
}

// The field must be a static int, because the signature is fixed to "I". A name that does not
// exist is not handled here.
int staticInt(const char* cls, const char* field) {
    jclass c = env()->FindClass(cls);
    int v = env()->GetStaticIntField(c, env()->GetStaticFieldID(c, field, "I"));
    env()->DeleteLocalRef(c);
    return v;
}

// The value passes through take, so a Java null arrives as the text "<null>" and not as an empty
// string.
std::string staticText(const char* cls, const char* field) {
    jclass c = env()->FindClass(cls);
    jobject v = env()->GetStaticObjectField(c, env()->GetStaticFieldID(c, field, "Ljava/lang/String;"));
    env()->DeleteLocalRef(c);
    return take(v);
}

bool staticBool(const char* cls, const char* field) {
    jclass c = env()->FindClass(cls);
    bool v = env()->GetStaticBooleanField(c, env()->GetStaticFieldID(c, field, "Z"));
    env()->DeleteLocalRef(c);
    return v;
}

// Runs fn on a new core thread and waits for it.
class CoreThread : public DaemonThread {
public:
    // These objects live on a caller's stack, so they must not be deleted when the thread exits.
    explicit CoreThread(std::function<void()> f) : fn(std::move(f)) { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        fn();
    }
    // The join before returning lets fn capture the caller's locals by reference, and lets the
    // caller read what fn wrote without a lock. The returned text holds the address of the thread
    // object, in the form that tests compare with the thread name the Java side recorded.
    static std::string runAndName(std::function<void()> f) {
        CoreThread t(std::move(f));
        t.start();
        t.join();
        char name[64];
        snprintf(name, sizeof name, "DaemonThread-%p", (void*)&t);
        return name;
    }
    std::function<void()> fn;
};

// Holds what the last recordFederate call received. The class name is copied into a string, so it
// does not depend on how long the caller's text lives.
struct Federated {
    DirectorySPI* provider = nullptr;
    std::string className;
    bool domainWide = false;
};
// The record is one static object shared by all tests in the process, so a test that wants to
// prove that nothing was recorded must reset it first.
Federated& federated() {
    static Federated f;
    return f;
}

// Plays the host: it notes the arguments, registers the provider under a fixed key and returns
// that key, which federate hands back to Java. The key is a literal, so the returned pointer stays
// valid. Tests look up the change helper with the same key.
const char* recordFederate(DirectorySPI* provider, const char* className, bool domainWide) {
    federated() = Federated{provider, className, domainWide};
    Registry::registerObject("G-javatest", provider);
    return "G-javatest";
}

// The caller owns the result. A parse failure is reported but does not stop the test, so null can
// come back.
DirName* nameOf(const char* text) {
    int err = 0;
    DirName* n = DirName::createFromString(text, &err);
    EXPECT_NE(n, nullptr) << text << " " << err;
    return n;
}

// Turns each callback into a short text, so a test can compare a whole sequence of events with one
// string. A "+acl" suffix marks an event that came with a non-null ACL: "modify:file" had none,
// "modify:file+acl" had one.
class Recorder : public DirectoryListener {
public:
    void onObjectAdded(const DirNameEntry* e, const Attributes*, const Acl* a) override {
        push(std::string("add:") + e->className + (a ? "+acl" : ""));
    }
    void onObjectDeleted(const DirNameEntry* e, const Attributes*) override {
        push(std::string("delete:") + e->className);
    }
    void onObjectModified(const DirNameEntry* e, const Attributes*, const Acl* a) override {
        push(std::string("modify:") + e->className + (a ? "+acl" : ""));
    }
    void onLostConnection() override { push("lost"); }
    void onConnected() override { push("connected"); }
    void push(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
    }
    // Joins the events in order of arrival, for example "add:file,add:file". An empty string means
    // nothing has arrived, which the polling loop in ChangeReportsReachCoreListeners relies on.
    std::string get() {
        std::lock_guard<std::mutex> g(m);
        std::string out;
        for (const auto& s : seen) out += (out.empty() ? "" : ",") + s;
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        seen.clear();
    }
    // Guards seen, since callbacks may run on another thread than the one that reads the record.
    std::mutex m;
    std::vector<std::string> seen;
};

// Gives each test a fresh Java directory and a fresh recording provider. Tests install the host
// callback themselves, through plugged or setFederateProc, and TearDown removes it again.
class JavaProvider : public ::testing::Test {
protected:
    void SetUp() override {
        // Local references made by a test on this thread are collected in this frame and freed
        // together in TearDown, which is why most helpers never delete theirs.
        ASSERT_EQ(env()->PushLocalFrame(512), JNI_OK);
        Directory::init();
        // The call record of the Java provider is static, so without this a test would see the
        // calls of the one before it.
        callStaticVoid(SPI, "reset");
        jdir = make("com/drel/qibrane/DirectoryImpl", "()V");
        jspi = make(SPI, "()V");
    }
    void TearDown() override {
        // The callback is global, and a later test must not reach recordFederate unless it asks
        // for it.
        setFederateProc(NULL);
        env()->PopLocalFrame(NULL);
    }
    // What comes back is decided by the callback set at the time: recordFederate yields its key,
    // no callback yields a Java null.
    jstring federate(const char* className, bool domainWide) {
        return (jstring)callObj(
            jdir,
            method(jdir, "federate",
                   "(Lcom/drel/qibrane/DirectorySPI;Ljava/lang/String;Z)Ljava/lang/String;"),
            jspi, js(className), (jboolean)domainWide);
    }
    // Federates the Java provider and returns the core provider the host received.
    JavaFederatedSPI* plugged() {
        // The provider travels from Java through the callback into federated(), and is picked up
        // from there. The cast gives null if the host received some other kind of provider or
        // none, so callers assert on the result before using it.
        setFederateProc(recordFederate);
        EXPECT_EQ(take(federate("thing", true)), "G-javatest");
        EXPECT_EQ(federated().className, "thing");
        EXPECT_TRUE(federated().domainWide);
        return dynamic_cast<JavaFederatedSPI*>(federated().provider);
    }
    // A search of the provider for the entries under parent that filter takes, run on a core thread.
    static int searchOnCoreThread(JavaFederatedSPI* spi, SearchHelper* filter, DirectoryObject* parent,
                                  DirNameEntry* entry, DirectoryEnumeration* out) {
        Principal who("1`alice,,`Administrator@qib-drel/u", "dom", "sig", 7);
        // Starts at -1 so that a search that never ran cannot pass for the 0 of a successful one.
        int rc = -1;
        CoreThread::runAndName([&] { rc = spi->search(NULL, &who, filter, parent, entry, NULL, out); });
        return rc;
    }
    // Both are local references, valid only on the thread that ran SetUp and only until TearDown,
    // so the functions given to CoreThread must not use them.
    jobject jdir;
    jobject jspi;
};

}  // namespace

TEST_F(JavaProvider, FederateWithoutACallbackGivesNull) {
    // With a valid provider but no host callback, federate answers null quietly. Compare the next
    // test, where a null provider throws even when no callback is set.
    setFederateProc(NULL);
    EXPECT_EQ(take(federate("thing", false)), "<null>");
    EXPECT_FALSE(env()->ExceptionCheck());
}

// A null provider is the caller's mistake: it throws and the host never sees a provider without a
// Java object behind it.
TEST_F(JavaProvider, FederateOfANullProviderThrowsAndNeverReachesTheHost) {
    // Runs once with a host procedure and once without, which shows that the provider argument is
    // checked in both cases.
    for (FederateProc proc : {(FederateProc)recordFederate, (FederateProc)NULL}) {
        setFederateProc(proc);
        // Clears what earlier tests left in the static record, so the null provider checked at the
        // end of the round proves that the callback was not called.
        federated() = Federated{};
        jstring r = (jstring)env()->CallObjectMethod(
            jdir,
            method(jdir, "federate", "(Lcom/drel/qibrane/DirectorySPI;Ljava/lang/String;Z)Ljava/lang/String;"),
            (jobject)NULL, js("thing"), JNI_TRUE);
        // The throwable has to be fetched before ExceptionClear drops it, and the clearing has to
        // come before FindClass and IsInstanceOf, which may not be called while an exception is
        // pending.
        jthrowable t = env()->ExceptionOccurred();
        env()->ExceptionClear();
        EXPECT_EQ(r, nullptr);
        ASSERT_NE(t, nullptr) << (proc ? "with" : "without") << " a host procedure";
        jclass npe = env()->FindClass("java/lang/NullPointerException");
        EXPECT_TRUE(env()->IsInstanceOf(t, npe));
        env()->DeleteLocalRef(npe);
        env()->DeleteLocalRef(t);
        EXPECT_EQ(federated().provider, nullptr);
    }
}

// The Java view of a search's filter outlives the search when the provider keeps it; the filter
// does not, and the kept view answers false.
TEST_F(JavaProvider, AKeptSearchFilterAnswersFalseAfterTheSearch) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    DirNameEntry files("file");
    DirectoryObject parent("G-java", new Any("id-dir"));
    // Each round makes and destroys its own filter, so the kept view is tested against a new
    // native object every time.
    for (int round = 0; round < 3; round++) {
        DirectoryEnumeration out;
        SearchHelper* filter = new SearchHelper();
        ASSERT_EQ(filter->set(&files, NULL), 0);
        EXPECT_EQ(searchOnCoreThread(spi, filter, &parent, &files, &out), 0);
        // The filter must be gone before Java is asked again, since the answer of the view after
        // this moment is what the test is about.
        delete filter;
        jclass c = env()->FindClass(SPI);
        // The text is "file", the very class the filter was set to take. A false answer therefore
        // comes from the filter being gone and not from a mismatch.
        jboolean matches = env()->CallStaticBooleanMethod(
            c, env()->GetStaticMethodID(c, "keptFilterMatches", "(Ljava/lang/String;)Z"), js("file"));
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(c);
        EXPECT_FALSE(matches);
    }
    // The provider leaves the registry before it is deleted, so that the registry does not keep a
    // pointer to freed memory.
    Registry::unregisterObject(spi);
    delete spi;
}

// A provider that appends from the threads of a parallel stream: every entry arrives, in each round.
TEST_F(JavaProvider, EntriesAppendedFromManyThreadsAllArrive) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    DirNameEntry many("many");
    DirectoryObject parent("G-java", new Any("id-dir"));
    SearchHelper filter;
    ASSERT_EQ(filter.set(&many, NULL), 0);
    for (int round = 0; round < 5; round++) {
        // A new enumeration per round keeps the expected number at 20000 instead of letting it add
        // up over the rounds.
        DirectoryEnumeration out;
        EXPECT_EQ(searchOnCoreThread(spi, &filter, &parent, &many, &out), 0) << round;
        EXPECT_EQ(out.getCount(), 20000) << round;
        // The entries are also walked one by one, because a correct counter alone would not show
        // that every entry can be reached.
        int walked = 0;
        while (out.next()) walked++;
        EXPECT_EQ(walked, 20000) << round;
    }
    Registry::unregisterObject(spi);
    delete spi;
}

// Attributes the core cannot take (a map that holds itself) fail with 18: getAttributes gives no
// empty answer, and append keeps nothing.
TEST_F(JavaProvider, UnconvertibleAttributesFailWithTheirCode) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    Principal who("1`alice,,`Administrator@qib-drel/u", "dom", "sig", 7);
    DirectoryObject target("G-java", new Any("id-selfmap"));
    // Starts as null so that the later check shows that a failed call left no object behind.
    Attributes* got = NULL;
    int attributesRc = -1, searchRc = -1;
    DirNameEntry self("selfmap");
    SearchHelper filter;
    ASSERT_EQ(filter.set(&self, NULL), 0);
    DirectoryEnumeration out;
    // Empties the call record so that it holds just the three entries compared below.
    callStaticVoid(SPI, "reset");
    CoreThread::runAndName([&] { attributesRc = spi->getAttributes(&who, &target, got); });
    searchRc = searchOnCoreThread(spi, &filter, &target, &self, &out);
    EXPECT_EQ(attributesRc, 18);
    EXPECT_EQ(got, nullptr);
    // Does nothing when the check above holds, and frees the object when it does not.
    delete got;
    // The search itself succeeds although its entry was refused: code 18 went to the provider as
    // the result of append, recorded as "append:18", and the enumeration simply stayed empty.
    EXPECT_EQ(searchRc, 0);
    EXPECT_EQ(out.getCount(), 0);
    EXPECT_EQ(callStaticString(SPI, "calls"), "getAttributes:id-selfmap,search:id-selfmap,append:18");
    Registry::unregisterObject(spi);
    delete spi;
}

TEST_F(JavaProvider, ServesResolveSearchAttributesAndAclOnCoreThreads) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    Principal who("1`alice,,`Administrator@qib-drel/u", "dom", "sig", 7);
    // Keeps copies of the resolved values, because the DirectoryObject they come from is deleted
    // before the lambda returns.
    struct Resolved {
        int rc = -1;
        std::string key;
        bool hasId = false;
        std::string id;
    };
    // Has to be called from inside a core thread, as done below. The entry class steers the Java
    // provider: "file" gives domain G-java with id-file, "keyonly" gives G-keyonly without an id,
    // and "missing" and "boom" both end in 15.
    auto resolve = [&](const char* cls) {
        Resolved r;
        DirNameEntry e(cls);
        DirectoryObject parent("H", NULL);
        DirectoryObject* out = NULL;
        r.rc = spi->resolve(NULL, &who, &parent, &e, out);
        if (out) {
            // The parent is in domain "H", so a key of "G-java" must have come from the provider's
            // answer and not from the parent.
            r.key = out->domainId ? out->domainId : "";
            r.hasId = out->objectId != NULL;
            if (out->objectId && out->objectId->getText()) r.id = out->objectId->getText();
        }
        delete out;
        return r;
    };
    Resolved plain, keyOnly, missing, boom;
    // All four lookups share one thread, so its name can be compared with the last thread that
    // Java recorded.
    std::string thread = CoreThread::runAndName([&] {
        plain = resolve("file");
        keyOnly = resolve("keyonly");
        missing = resolve("missing");
        boom = resolve("boom");
    });
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.key, "G-java");
    EXPECT_EQ(plain.id, "id-file");
    EXPECT_EQ(keyOnly.rc, 0);
    EXPECT_EQ(keyOnly.key, "G-keyonly");
    EXPECT_FALSE(keyOnly.hasId);
    EXPECT_EQ(missing.rc, 15);
    EXPECT_EQ(boom.rc, 15);
    EXPECT_EQ(staticText(SPI, "lastThread"), thread);
    EXPECT_TRUE(staticBool(SPI, "loaderSet"));
    EXPECT_TRUE(staticBool(SPI, "hadPrincipal"));

    // A search without a filter never reaches Java.
    callStaticVoid(SPI, "reset");
    DirNameEntry files("file");
    DirectoryObject parent("G-java", new Any("id-dir"));
    DirectoryEnumeration out;
    // The refusal is 24, and the empty call record checked next shows that it was made before
    // entering Java.
    EXPECT_EQ(spi->search(NULL, &who, NULL, &parent, &files, NULL, &out), 24);
    EXPECT_EQ(callStaticString(SPI, "calls"), "");

    // With one, append keeps only what the filter admits.
    SearchHelper filter;
    ASSERT_EQ(filter.set(&files, NULL), 0);
    int rc = -1;
    int n = 0;
    int attrRc = -1, aclRc = -1;
    std::unique_ptr<Attributes> attrs;
    std::unique_ptr<Acl> acl;
    CoreThread::runAndName([&] {
        rc = spi->search(NULL, &who, &filter, &parent, &files, NULL, &out);
        // The core hands results back through a raw pointer passed by reference. The unique_ptr
        // takes over right after the call, so the object is freed even if a later assertion ends
        // the test.
        Attributes* a = NULL;
        attrRc = spi->getAttributes(&who, &parent, a);
        attrs.reset(a);
        Acl* c = NULL;
        aclRc = spi->getAcl(&who, &parent, c);
        acl.reset(c);
    });
    EXPECT_EQ(rc, 0);
    while (out.next()) n++;
    // The enumeration is the one passed to the refused search, so a count of 2 also shows that the
    // refusal added nothing to it.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(attrRc, 0);
    EXPECT_NE(attrs, nullptr);
    EXPECT_EQ(aclRc, 0);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(callStaticString(SPI, "calls"), "search:id-dir,getAttributes:id-dir,getAcl:id-dir");
    // Without a principal or an object there is nothing to ask.
    Attributes* none = NULL;
    // A null principal gets the same 24 as a missing filter, and the result pointer stays null.
    EXPECT_EQ(spi->getAttributes(NULL, &parent, none), 24);
    EXPECT_EQ(none, nullptr);
}

TEST_F(JavaProvider, ServesACoreDirectory) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    int err = -1;
    // The directory serves its requests through spi, so the provider has to outlive it: dispose
    // comes first, then unregister, then delete.
    Directory* d = Directory::startServerDirectoryService(spi, NULL, NULL, "dom", &err);
    ASSERT_NE(d, nullptr) << err;
    // The name has two levels. The core first resolves "dir" through the provider, which answers
    // with id-dir, and then searches that object for "file". The call record checked below shows
    // both steps.
    std::unique_ptr<DirName> name(nameOf("/dir:/file:"));
    int found = -1, count = 0, attrErr = -1;
    std::unique_ptr<Attributes> attrs;
    CoreThread::runAndName([&] {
        int e = -1;
        // The caller owns the enumeration, and it may be null on failure, hence the test before
        // the walk.
        std::unique_ptr<DirectoryEnumeration> en(d->search(name.get(), NULL, &e));
        found = e;
        if (en)
            while (en->next()) count++;
        attrs.reset(d->getAttributes(name.get(), &attrErr));
    });
    EXPECT_EQ(found, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(attrErr, 0);
    EXPECT_NE(attrs, nullptr);
    std::string calls = callStaticString(SPI, "calls");
    // rfind with position 0 can only match at the start, so this checks that the record begins
    // with the resolve call.
    EXPECT_EQ(calls.rfind("resolve:dir", 0), 0u) << calls;
    EXPECT_NE(calls.find("search:id-dir"), std::string::npos) << calls;
    Directory::dispose(d);
    // The host may end the provider; its reference to the Java object goes with it.
    Registry::unregisterObject(spi);
    delete spi;
    // With the registry entry removed, the key no longer leads to a provider and Java gets null,
    // the same answer as for a key that was never registered.
    EXPECT_EQ(callObj(jdir,
                      method(jdir, "getChangeHelper",
                             "(Ljava/lang/String;)Lcom/drel/qibrane/DirectoryChangeHelper;"),
                      js("G-javatest")),
              nullptr);
}

TEST_F(JavaProvider, ExecuteCompletesTheFuture) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    Principal who("1`alice,,`Administrator@qib-drel/u", "dom", "sig", 7);
    DirectoryObject target("G-java", new Any("id-x"));
    // The three futures stay owned by the test, which deletes them at the end.
    FutureResult* sum = new FutureResult(NULL);
    FutureResult* denied = new FutureResult(NULL);
    FutureResult* illegal = new FutureResult(NULL);
    int sumRc = -1, deniedRc = -1, illegalRc = -1;
    CoreThread::runAndName([&] {
        Any a(2), b(40);
        // The argument list ends with a NULL entry. The recorded calls show the count that reached
        // Java: 2 for this list, 0 for a list holding just the terminator, and 0 again for a null
        // list.
        Any* args[] = {&a, &b, NULL};
        sumRc = spi->execute(&who, &target, "sum", args, sum);
        Any* none[] = {NULL};
        deniedRc = spi->execute(&who, &target, "denied", none, denied);
        illegalRc = spi->execute(&who, &target, "illegal", NULL, illegal);
    });
    EXPECT_EQ(sumRc, 0);
    // No waiting is needed: execute has completed the future by the time it returns. Completion
    // and value are asserted because the next line dereferences the value.
    ASSERT_TRUE(sum->complete);
    ASSERT_NE(sum->value, nullptr);
    EXPECT_EQ(sum->value->getInt32(), 42);

    // The code arrives twice, as the return value of execute and inside the future, together with
    // the error text and message key.
    EXPECT_EQ(deniedRc, 23);
    EXPECT_TRUE(denied->complete);
    EXPECT_EQ(denied->errorCode, 23);
    EXPECT_STREQ(denied->errorText, "not for you");
    EXPECT_STREQ(denied->userMessageKey, "key.denied");

    EXPECT_EQ(illegalRc, 25);
    EXPECT_TRUE(illegal->complete);
    EXPECT_EQ(illegal->errorCode, 25);
    EXPECT_GT(illegal->dataLength, 0);
    // Java turns the buffer back into the provider's exception.
    openFuture(illegal);
    // The Java object holds the native address as a plain long, so it neither owns the future nor
    // keeps it alive.
    jobject jf = make("com/drel/qibrane/FutureResult", "(J)V", (jlong)(intptr_t)illegal);
    jobject ex = callObj(jf, method(jf, "getException", "()Ljava/lang/Exception;"));
    ASSERT_NE(ex, nullptr);
    jclass iae = env()->FindClass("java/lang/IllegalArgumentException");
    EXPECT_TRUE(env()->IsInstanceOf(ex, iae));
    EXPECT_EQ(take(callObj(ex, method(ex, "getMessage", "()Ljava/lang/String;"))), "bad argument");
    EXPECT_EQ(callStaticString(SPI, "calls"), "execute:sum:2,execute:denied:0,execute:illegal:0");
    // The Java object still holds this address, so it is retired before the delete below frees the
    // memory.
    retireNative(illegal, NATIVE_FUTURE);
    for (FutureResult* f : {sum, denied, illegal}) delete f;
}

TEST_F(JavaProvider, SearchFilterNatives) {
    // The pattern has two parts: a class expression, fi.*, which takes "file" but not "dir", and
    // an attribute filter that wants owner to be root.
    std::unique_ptr<DirNameEntry> pattern(DirNameEntry::createFromString("<fi.*>:owner=root", NULL));
    ASSERT_NE(pattern, nullptr);
    SearchHelper withFilters, plain;
    // The second argument lists the attributes wanted in the result. It is separate from the
    // filter in the pattern: shouldAddAttribute answers from this list, so "size" is taken and
    // "mode" is not.
    ASSERT_EQ(withFilters.set(pattern.get(), "owner size"), 0);
    ASSERT_EQ(plain.set(NULL, NULL), 0);
    jobject jf = makeSearchHelperShadow(env(), &withFilters);
    jobject jp = makeSearchHelperShadow(env(), &plain);
    jobject jnone = makeSearchHelperShadow(env(), NULL);
    // The method IDs are looked up on jf but used on all three objects, which works because they
    // are of the same Java class.
    jmethodID classMatches = method(jf, "classMatches", "(Ljava/lang/String;)Z");
    jmethodID attributeMatches =
        method(jf, "attributeMatches", "(Ljava/lang/String;Lcom/drel/qibrane/Attribute;)Z");
    jmethodID shouldAdd = method(jf, "shouldAddAttribute", "(Ljava/lang/String;)Z");
    Any rootText("root"), otherText("nobody");
    jobject root = makeObjectFromAny(env(), &rootText);
    jobject other = makeObjectFromAny(env(), &otherText);
    EXPECT_TRUE(callBool(jf, classMatches, js("file")));
    EXPECT_FALSE(callBool(jf, classMatches, js("dir")));
    EXPECT_TRUE(callBool(jf, attributeMatches, js("owner"), root));
    EXPECT_FALSE(callBool(jf, attributeMatches, js("owner"), other));
    EXPECT_TRUE(callBool(jf, attributeMatches, js("size"), other));  // no filter names it
    // Once attribute filters exist, a missing name or a missing value counts as no match, even if
    // the other argument would pass.
    EXPECT_FALSE(callBool(jf, attributeMatches, (jstring)NULL, root));
    EXPECT_FALSE(callBool(jf, attributeMatches, js("owner"), (jobject)NULL));
    EXPECT_TRUE(callBool(jf, shouldAdd, js("size")));
    EXPECT_FALSE(callBool(jf, shouldAdd, js("mode")));
    // No attribute filters: every value, even without a name.
    EXPECT_TRUE(callBool(jp, attributeMatches, (jstring)NULL, other));
    // Without a list of wanted attributes nothing is left out, so "mode" passes here although it
    // failed above.
    EXPECT_TRUE(callBool(jp, shouldAdd, js("mode")));
    // Without a core filter every answer is false.
    EXPECT_FALSE(callBool(jnone, classMatches, js("file")));
    EXPECT_FALSE(callBool(jnone, attributeMatches, js("owner"), root));
    EXPECT_FALSE(callBool(jnone, shouldAdd, js("size")));
}

TEST_F(JavaProvider, ChangeReportsReachCoreListeners) {
    JavaFederatedSPI* spi = plugged();
    ASSERT_NE(spi, nullptr);
    // An unknown key gives null and not a helper without a provider.
    EXPECT_EQ(callObj(jdir,
                      method(jdir, "getChangeHelper",
                             "(Ljava/lang/String;)Lcom/drel/qibrane/DirectoryChangeHelper;"),
                      js("nobody")),
              nullptr);
    jobject helper = callObj(
        jdir, method(jdir, "getChangeHelper", "(Ljava/lang/String;)Lcom/drel/qibrane/DirectoryChangeHelper;"),
        js("G-javatest"));
    ASSERT_NE(helper, nullptr);

    int err = -1;
    Directory* d = Directory::startServerDirectoryService(spi, NULL, NULL, "dom", &err);
    ASSERT_NE(d, nullptr);
    std::unique_ptr<DirName> watched(nameOf("/dir:/file:"));
    // Lives on the stack while the directory holds its address, so it must be removed from the
    // directory before the test ends.
    Recorder rec;
    ASSERT_EQ(d->addListener(watched.get(), &rec, &err), 0);

    JNIEnv* e = env();
    jclass entryClass = e->FindClass("com/drel/qibrane/DirNameEntry");
    jclass attrsClass = e->FindClass("com/drel/qibrane/Attributes");
    jclass aclClass = e->FindClass("com/drel/qibrane/Acl");
    // Builds a Java array with one entry per class name. A NULL name leaves its slot null, which
    // is how the test makes a batch with a broken entry.
    auto entries = [&](std::vector<const char*> classes) {
        jobjectArray a = e->NewObjectArray((jsize)classes.size(), entryClass, NULL);
        for (size_t i = 0; i < classes.size(); i++) {
            if (classes[i] == NULL) continue;
            DirNameEntry core(classes[i]);
            jobject j = makeDirNameEntry(e, &core);
            e->SetObjectArrayElement(a, (jsize)i, j);
            e->DeleteLocalRef(j);
        }
        return a;
    };
    // Builds n empty Attributes objects, since these tests look at array lengths and not at the
    // contents.
    auto attributes = [&](int n) {
        jobjectArray a = e->NewObjectArray(n, attrsClass, NULL);
        for (int i = 0; i < n; i++) {
            jobject j = make("com/drel/qibrane/Attributes", "()V");
            e->SetObjectArrayElement(a, i, j);
            e->DeleteLocalRef(j);
        }
        return a;
    };
    jmethodID addMulti =
        method(helper, "notifyDirectoryAddMulti",
               "([Lcom/drel/qibrane/DirNameEntry;[Lcom/drel/qibrane/Attributes;[Lcom/drel/qibrane/Acl;)V");
    jmethodID deleteMulti = method(helper, "notifyDirectoryDeleteMulti",
                                   "([Lcom/drel/qibrane/DirNameEntry;[Lcom/drel/qibrane/Attributes;)V");
    jmethodID modifyMulti =
        method(helper, "notifyDirectoryModifyMulti",
               "([Lcom/drel/qibrane/DirNameEntry;[Lcom/drel/qibrane/Attributes;[Lcom/drel/qibrane/Acl;)V");
    jmethodID modify =
        method(helper, "notifyDirectoryModify",
               "(Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/Attributes;Lcom/drel/qibrane/Acl;)V");

    // Local listeners are linked on the exec-dir thread a moment after addListener.
    LogCapture log;
    // Reports sent before the listener is linked are lost, so the batch is repeated until one is
    // heard, for at most 500 tries 10 ms apart. The loop stops at the first batch that arrives, so
    // the record holds exactly its three events.
    bool heard = false;
    for (int i = 0; i < 500 && !heard; i++) {
        callVoid(helper, addMulti, entries({"file", "file", "file"}), attributes(3), (jobjectArray)NULL);
        heard = !rec.get().empty();
        if (!heard) usleep(10000);
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(rec.get(), "add:file,add:file,add:file");
    // A null ACL array is allowed and does not count as an array of a different size.
    EXPECT_EQ(log.text().find("Logic Error"), std::string::npos);

    rec.clear();
    // One null entry drops the whole batch: the two good entries around it are not reported
    // either. The record is still empty after this call and after the empty batch below.
    callVoid(helper, deleteMulti, entries({"file", NULL, "file"}), attributes(3));
    EXPECT_NE(log.text().find("Logic Error: DirNameEntry was null in DeleteMulti call."), std::string::npos);
    callVoid(helper, addMulti, entries({}), attributes(0), (jobjectArray)NULL);
    EXPECT_EQ(rec.get(), "");

    // Arrays of different lengths: the line, then the shortest length.
    // (An ACL array with an empty slot: the listener has no principal to pass an ACL check.)
    jobjectArray acls = e->NewObjectArray(1, aclClass, NULL);
    // The lengths are 2, 2 and 1, so one entry is reported. Its ACL slot is null, which is why the
    // event has no "+acl".
    callVoid(helper, modifyMulti, entries({"file", "file"}), attributes(2), acls);
    EXPECT_NE(log.text().find("Logic Error: ModifyMulti was passed different sized arrays"),
              std::string::npos);
    EXPECT_EQ(rec.get(), "modify:file");
    rec.clear();
    // A null array is not treated as one of length 0, which would have cut the batch to nothing:
    // the single entry is still reported.
    callVoid(helper, modifyMulti, entries({"file"}), attributes(1), (jobjectArray)NULL);
    DirNameEntry single("file");
    callVoid(helper, modify, makeDirNameEntry(e, &single), (jobject)NULL, (jobject)NULL);
    // The record is read without waiting, so the test relies on a report reaching a linked
    // listener before the notify call returns.
    EXPECT_EQ(rec.get(), "modify:file,modify:file");

    d->removeListener(&rec);
    // The native address is kept in a Java field and passed to close as an argument. The second
    // close, with 0, checks that a zero address is accepted.
    jfieldID ptr = e->GetFieldID(e->GetObjectClass(helper), "nativePtr", "J");
    callVoid(helper, method(helper, "close", "(J)V"), e->GetLongField(helper, ptr));
    callVoid(helper, method(helper, "close", "(J)V"), (jlong)0);
    Directory::dispose(d);
}

TEST_F(JavaProvider, DisconnectListenersAndProcessNatives) {
    jobject l = make("qibtest/RecordingDisconnect", "()V");
    callVoid(l, method(l, "connect", "()V"));
    Connection* c = Connection::create("127.0.0.1", "1", NULL, NULL, 0);
    ASSERT_NE(c, nullptr);
    // The event is fired on a core thread, which must reach the Java listener. The join inside
    // runAndName settles the count before it is read.
    CoreThread::runAndName([&] { DirectorySPI::fireDisconnectEvent(c); });
    EXPECT_EQ(staticInt("qibtest/RecordingDisconnect", "count"), 1);
    Connection::destroy(c);

    // The dollar sign is how JNI names a nested class.
    jobject p = make("com/drel/qibrane/Execute$ExecProcess", "()V");
    callVoid(p, method(p, "start", "()V"));
    callVoid(p, method(p, "waitProcess", "()V"));
    // callVoid leaves exceptions pending, so one thrown by waitProcess would show up here.
    EXPECT_FALSE(env()->ExceptionCheck());
}

// ---------------------------------------------------------------- login

namespace {

// The name that grant puts into the certificate, and so the one expected in the principal after
// login.
const char* kName = "1`alice,,`Administrator@qib-drel/u";

// Answers a login request with success. The fields must be read in the order they were written:
// two strings, a byte block and a string. The certificate is issued for the key in the byte block
// and for kName, whatever user name was sent.
Message* grant(Message* m) {
    char *u = nullptr, *p = nullptr, *k = nullptr, *d = nullptr;
    size_t kl = 0;
    m->readString(u);
    m->readString(p);
    m->readBytes(kl, k);
    m->readString(d);
    // The key is taken with its explicit length because binary data may contain zero bytes.
    std::string cert = issueLoginCert(std::string(k ? k : "", kl), kName);
    MessageBase::freeString(u);
    MessageBase::freeString(p);
    MessageBase::freeString(d);
    MessageBase::freeBytes(k);
    Message* r = new Message(1);
    // The reply starts with a result code. 0 means that the certificate follows, while the refusal
    // test sends 20 alone and gets a LoginException.
    r->writeInt32(0);
    r->writeBytes(cert.size(), cert.data());
    return r;
}

// Runs logins from Java against a scripted peer in the same process. A test sets the peer's script
// first and then calls login.
class JavaLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(env()->PushLocalFrame(512), JNI_OK);
        Directory::init();
        peer = AuthPeer::make();
        // The login wait is a global that one test shortens, so it is saved here and put back in
        // TearDown.
        saved = _loginWaitMs;
        impl = make("com/drel/qibrane/QibraneImpl", "()V");
    }
    void TearDown() override {
        peer->retire();
        _loginWaitMs = saved;
        env()->PopLocalFrame(NULL);
    }
    // The DirectoryImpl, or NULL with the thrown exception's class name in *thrown.
    jobject login(const char* host, const char* user, jobject listener, std::string* thrown) {
        jobject d =
            env()->CallObjectMethod(impl,
                                    method(impl, "authenticate",
                                           "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/"
                                           "lang/String;Ljava/lang/String;Lcom/"
                                           "drel/qibrane/AuthUpdateListener;)Lcom/drel/qibrane/Directory;"),
                                    js("east"), js(host), js(peer->port()), js(user), js("s3cret"), listener);
        // The exception is cleared before getName is called, as Java methods may not be called
        // while one is pending. On success *thrown is left as it was, so callers clear it between
        // logins.
        if (env()->ExceptionCheck()) {
            jthrowable t = env()->ExceptionOccurred();
            env()->ExceptionClear();
            jclass c = env()->GetObjectClass(t);
            *thrown = take(callObj(c, method(c, "getName", "()Ljava/lang/String;")));
        }
        return d;
    }
    AuthPeer* peer;
    int saved;
    jobject impl;
};

}  // namespace

TEST_F(JavaLogin, AuthenticateGivesADirectoryAndReportsProgressOnTheCallingThread) {
    peer->setScript([](Connection*, Message* m) { return grant(m); });
    jobject updates = make("qibtest/RecordingAuthUpdates", "()V");
    std::string thrown;
    jobject d = login("127.0.0.1", "alice", updates, &thrown);
    ASSERT_NE(d, nullptr) << thrown;
    jclass impl = env()->FindClass("com/drel/qibrane/DirectoryImpl");
    EXPECT_TRUE(env()->IsInstanceOf(d, impl));
    // Reads the address of the core directory out of the Java object, so that its principal can be
    // checked and the directory disposed of by the test.
    Directory* core =
        (Directory*)(intptr_t)env()->GetLongField(d, env()->GetFieldID(impl, "_nativePtr", "J"));
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->principal, nullptr);
    EXPECT_STREQ(core->principal->name, kName);
    std::string seen = take(callObj(updates, method(updates, "seen", "()Ljava/lang/String;")));
    // Each report is recorded with the name of the thread it came on. "@main" on all five shows
    // that none was delivered from a core thread.
    EXPECT_EQ(seen,
              "Generating keys@main,Connecting@main,Authenticating@main,Starting directory service@main,"
              "Login successful|D@main");
    Directory::dispose(core);
}

TEST_F(JavaLogin, RefusalSilenceAndMissingArgumentsThrow) {
    std::string thrown;
    peer->setScript([](Connection*, Message*) {
        Message* r = new Message(1);
        r->writeInt32(20);
        return r;
    });
    EXPECT_EQ(login("127.0.0.1", "alice", NULL, &thrown), nullptr);
    EXPECT_EQ(thrown, "com.drel.qibrane.LoginException");

    // Shortens the wait to one second so that the silent peer below leads to a timeout quickly.
    _loginWaitMs = 1000;
    peer->setScript([](Connection*, Message*) { return (Message*)nullptr; });
    thrown.clear();
    EXPECT_EQ(login("127.0.0.1", "alice", NULL, &thrown), nullptr);
    EXPECT_EQ(thrown, "com.drel.qibrane.TimeoutException");

    // Nothing connects for a missing host or user.
    int asked = 0;
    // Counts the requests that reach the peer. It must stay at 0, because both logins have to fail
    // before anything is sent.
    peer->setScript([&](Connection*, Message*) {
        asked++;
        return (Message*)nullptr;
    });
    // The first round has a null host with user "alice", the second a valid host with a null user.
    for (const char* host : {(const char*)NULL, "127.0.0.1"}) {
        thrown.clear();
        EXPECT_EQ(login(host, host ? NULL : "alice", NULL, &thrown), nullptr);
        EXPECT_FALSE(thrown.empty());
    }
    EXPECT_EQ(asked, 0);
}

TEST_F(JavaLogin, LoginHooksReachTheJavaHelperFromCoreThreads) {
    jmethodID reg = method(impl, "registerAuthHelper", "(Lcom/drel/qibrane/AuthHelper;)V");
    callVoid(impl, reg, make("qibtest/RecordingAuth", "(Ljava/lang/String;)V", js("first")));
    // The second registration replaces the first, so every answer below starts with "second:".
    callVoid(impl, reg, make("qibtest/RecordingAuth", "(Ljava/lang/String;)V", js("second")));
    // Registering a helper from Java is what fills these global hooks, through which the core
    // reaches it.
    ASSERT_NE(_authHelper.loginUser, nullptr);
    ASSERT_NE(_authHelper.loginService, nullptr);
    Principal who(kName, "east", "sig", 3);
    std::string user, service, nullUser;
    char *u = NULL, *s = NULL, *n = NULL, *thrown = NULL;
    int err = 0, thrownErr = 0;
    // A device's challenge hands its first two texts and the given text to loginUser; a challenge of
    // another kind, even one that claims the device's type, never reaches Java.
    EmbDeviceChallenge device("dev-svc", "dev-serial", "t3", NULL, "t5"),
        nullDevice("null", NULL, NULL, NULL, NULL);
    Challenge other(50501);
    char *emb = NULL, *embNull = NULL, *embOther = NULL, *embNone = NULL;
    std::string thread = CoreThread::runAndName([&] {
        u = _authHelper.loginUser("ssh", "alice:pw", "YWxpY2U6cHc=");
        n = _authHelper.loginUser("null", "x", "eA==");
        s = _authHelper.loginService(NULL, &who, "ftp", &err);
        thrown = _authHelper.loginService(NULL, &who, "throw", &thrownErr);
        // Of the five texts in the challenge, the first two appear in the answer, joined with the
        // pin: "dev-svc/dev-serial/pin".
        emb = javaEmbLoginUser(&device, "pin");
        embNull = javaEmbLoginUser(&nullDevice, "pin");
        embOther = javaEmbLoginUser(&other, "pin");
        embNone = javaEmbLoginUser(NULL, "pin");
    });
    EXPECT_STREQ(u, "second:ssh/alice:pw/YWxpY2U6cHc=");
    EXPECT_EQ(n, nullptr);
    EXPECT_STREQ(emb, "second:dev-svc/dev-serial/pin");
    EXPECT_EQ(embNull, nullptr);
    EXPECT_EQ(embOther, nullptr);
    EXPECT_EQ(embNone, nullptr);
    // The hooks return memory that the caller releases with free.
    free(emb);
    EXPECT_STREQ(s, "second:principal/ftp");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(thrown, nullptr);
    // An exception in the Java helper becomes a null answer with code 23 in the error argument.
    EXPECT_EQ(thrownErr, 23);
    EXPECT_EQ(staticText("qibtest/RecordingAuth", "lastThread"), thread);
    // A caller that passes its environment as the context is served on its own thread.
    char* own = _authHelper.loginService(env(), &who, NULL, &err);
    EXPECT_STREQ(own, "second:principal/null");
    for (char* p : {u, s, own}) free(p);
    // The hooks are global and would otherwise still lead into Java after this test.
    _authHelper.loginUser = NULL;
    _authHelper.loginService = NULL;
}

// The helper replaced again and again while a core thread runs the three hooks: each hook call keeps
// the helper it took (the checked VM ends the process on a deleted reference), and every answer
// comes from one of the helpers registered.
TEST_F(JavaLogin, HelperReplacedWhileTheHooksRun) {
    jmethodID reg = method(impl, "registerAuthHelper", "(Lcom/drel/qibrane/AuthHelper;)V");
    // A helper must be in place before the hook thread starts, since that thread calls the hooks
    // without checking them for null. All names used here begin with "h", so the first letter is
    // enough to recognise a valid answer.
    callVoid(impl, reg, make("qibtest/RecordingAuth", "(Ljava/lang/String;)V", js("h")));
    Principal who(kName, "east", "sig", 3);
    EmbDeviceChallenge device("dev-svc", "dev-serial", "t3", NULL, "t5");
    for (int run = 0; run < 8; run++) {
        std::atomic<bool> stop{false};
        // Written only by the hook thread and read after the join, so it needs no lock.
        std::vector<std::string> wrong;
        std::atomic<int> calls{0};
        // The thread is started directly and not through runAndName, which would wait for it to
        // end and leave no time for the replacements.
        CoreThread hooks([&] {
            while (!stop) {
                int err = 0;
                char* answers[] = {_authHelper.loginUser("ssh", "a", "b"),
                                   _authHelper.loginService(NULL, &who, "ftp", &err),
                                   javaEmbLoginUser(&device, "pin")};
                for (char* a : answers) {
                    // A null answer counts as wrong too: no moment during a replacement may leave
                    // the hooks without a helper.
                    if (a == NULL || a[0] != 'h') wrong.push_back(a ? a : "<null>");
                    free(a);
                }
                calls++;
            }
        });
        hooks.start();
        // The replacements must meet running hooks: a loaded machine may start the thread late.
        long long until = qib_monotonic_ms() + testwait::ms(10000);
        while (calls.load() == 0 && qib_monotonic_ms() < until) usleep(1000);
        for (int i = 0; i < 3000; i++) {
            // Every replacement makes new local references. A small frame per pass frees them at
            // once, so 3000 passes don't pile them up in the fixture's frame.
            if (env()->PushLocalFrame(16) != JNI_OK) break;
            callVoid(impl, reg,
                     make("qibtest/RecordingAuth", "(Ljava/lang/String;)V", js(i % 2 ? "h1" : "h2")));
            env()->PopLocalFrame(NULL);
        }
        stop = true;
        hooks.join();
        // Without this, a run in which the thread never completed a round would pass with an empty
        // list of wrong answers.
        EXPECT_GT(calls.load(), 0) << run;
        // The message is evaluated only when the check fails, so front() is called only on a list
        // that has an element.
        EXPECT_TRUE(wrong.empty()) << run << " " << wrong.front();
    }
    _authHelper.loginUser = NULL;
    _authHelper.loginService = NULL;
}
