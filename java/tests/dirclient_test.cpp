// The directory natives from Java against qib-net-peer in a process of its own: searches, reads,
// executes, listeners, alerts, remote streams and logout, each through a Java DirectoryImpl whose
// core Directory the host made as authenticate would.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/dir.h"
#include "directory/dirprotocol.h"
#include "directory/exec.h"
#include "directory/io.h"
#include "directory/netclientspi.h"
#include "directory/tests/netclient_fixture.h"
#include "filetransfer/filecopy.h"
#include "java/javahelper.h"
#include "java/listenerproxy.h"
#include "java/tests/jvm_env.h"

using namespace qibtest;

namespace {

const char* const CALLS = "qibtest/DirCalls";
const char* const REC = "qibtest/Recorder";

// A static method of the runner class cls returning a String, called with ap.
std::string callStatic(const char* cls, const char* method, const char* sig, va_list ap) {
    JNIEnv* e = env();
    jclass c = e->FindClass(cls);
    jmethodID m = e->GetStaticMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << method;
    jobject s = m ? e->CallStaticObjectMethodV(c, m, ap) : NULL;
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        ADD_FAILURE() << "Java exception from " << method;
    }
    e->DeleteLocalRef(c);
    return take(s);
}

// A static method of DirCalls returning a String, called with the arguments after sig.
std::string calls(const char* method, const char* sig, ...) {
    va_list ap;
    va_start(ap, sig);
    std::string r = callStatic(CALLS, method, sig, ap);
    va_end(ap);
    return r;
}

jstring jstr(const char* s) { return s ? env()->NewStringUTF(s) : NULL; }

jobjectArray strings(std::vector<const char*> v) {
    JNIEnv* e = env();
    jclass c = e->FindClass("java/lang/String");
    jobjectArray a = e->NewObjectArray((jsize)v.size(), c, NULL);
    for (size_t i = 0; i < v.size(); i++) {
        jstring s = jstr(v[i]);
        e->SetObjectArrayElement(a, (jsize)i, s);
        e->DeleteLocalRef(s);
    }
    e->DeleteLocalRef(c);
    return a;
}

bool await(int n, int ms = 20000) {
    JNIEnv* e = env();
    jclass c = e->FindClass(REC);
    jmethodID m = e->GetStaticMethodID(c, "await", "(IJ)Z");
    bool ok = e->CallStaticBooleanMethod(c, m, n, (jlong)ms);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        ok = false;
    }
    e->DeleteLocalRef(c);
    return ok;
}

std::string events() { return callStaticString(REC, "events"); }

std::string worker() {
    char name[64];
    snprintf(name, sizeof name, "DaemonThread-%p", (void*)_helperThread);
    return name;
}

// A client directory on the peer, wrapped in a Java DirectoryImpl.
class JavaDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        _execTimeFactor = 0.05;
        Directory::init();
        DirProtocol::registerXlators();
        // The cases make many local references on the main thread; they go with the frame.
        ASSERT_EQ(env()->PushLocalFrame(512), JNI_OK);
        callStaticVoid(REC, "reset");
        callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
        ASSERT_TRUE(peer.start());
        std::string l = peer.cmd("listen");
        ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
        ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
        X509_up_ref(clientIdentity().cert);
        EVP_PKEY_up_ref(clientIdentity().key);
        int err = 0;
        d = Directory::startClientDirectoryService("dom", "127.0.0.1", l.substr(5).c_str(),
                                                   clientIdentity().cert, clientIdentity().key, &err);
        ASSERT_NE(d, nullptr) << err;
        spi = static_cast<NetClientSPI*>(d->rootSPI);
        ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 20000));
        // Held until the end: the idle check must not free the provider while the test uses it.
        {
            CriticalSection cs(spi->lock);
            spi->_locks++;
        }
        JNIEnv* e = env();
        jobject local = make("com/drel/qibrane/DirectoryImpl", "()V");
        jdir = e->NewGlobalRef(local);
        e->DeleteLocalRef(local);
        setPtr(d);
    }
    void TearDown() override {
        if (jdir) {
            invoke("logout", "()V");
            env()->DeleteGlobalRef(jdir);
        }
        if (spi) {
            spi->closeDirectory();
            CriticalSection cs(spi->lock);
            spi->_locks--;
        }
        peer.stop();
        env()->PopLocalFrame(NULL);
    }
    void setPtr(Directory* p) {
        JNIEnv* e = env();
        jclass c = e->GetObjectClass(jdir);
        e->SetLongField(jdir, e->GetFieldID(c, "_nativePtr", "J"), (jlong)(intptr_t)p);
        e->DeleteLocalRef(c);
    }
    // Calls a void native of the DirectoryImpl; the thrown exception as DirCalls describes it, or "".
    std::string invoke(const char* method, const char* sig, ...) {
        JNIEnv* e = env();
        jclass c = e->GetObjectClass(jdir);
        jmethodID m = e->GetMethodID(c, method, sig);
        va_list ap;
        va_start(ap, sig);
        e->CallVoidMethodV(jdir, m, ap);
        va_end(ap);
        e->DeleteLocalRef(c);
        return thrown();
    }
    static std::string thrown() {
        JNIEnv* e = env();
        if (!e->ExceptionCheck()) return "";
        jthrowable t = e->ExceptionOccurred();
        e->ExceptionClear();
        jclass c = e->FindClass(CALLS);
        jmethodID m = e->GetStaticMethodID(c, "describe", "(Ljava/lang/Throwable;)Ljava/lang/String;");
        jobject s = e->CallStaticObjectMethod(c, m, t);
        e->DeleteLocalRef(c);
        e->DeleteLocalRef(t);
        return take(s);
    }
    jobject name(const char* text) {
        return make("com/drel/qibrane/DirName", "(Ljava/lang/String;)V", jstr(text));
    }
    std::string search(const char* text, jobjectArray attrs) {
        return calls(
            "search",
            "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/String;", jdir,
            jstr(text), attrs);
    }
    std::string byName(const char* method, const char* text) {
        return calls(method, "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;)Ljava/lang/String;", jdir,
                     jstr(text));
    }
    std::string execute(const char* text, const char* op, jobjectArray args) {
        return calls(
            "execute",
            "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;[Ljava/lang/Object;)"
            "Ljava/lang/String;",
            jdir, jstr(text), jstr(op), args);
    }
    int newestListenerId() {
        CriticalSection cs(Directory::_listenerCb);
        return Directory::_listeners ? Directory::_listeners->listenerId : -1;
    }

    PeerProcess peer;
    Directory* d = nullptr;
    NetClientSPI* spi = nullptr;
    jobject jdir = nullptr;
};

}  // namespace

TEST_F(JavaDirTest, SearchJoinsAttributeNamesAndWalksEveryPartialReply) {
    struct Case {
        std::vector<const char*> attrs;
        bool nullArray;
        const char* reaches;
    } cases[] = {
        {{"a", "b"}, false, "ATTRS a,b"},
        {{}, true, "ATTRS -"},
        {{}, false, "ATTRS -"},
    };
    for (const Case& c : cases) {
        std::string r = search("/entry:count=250", c.nullArray ? NULL : strings(c.attrs));
        // 250 entries cross as partial replies of at most 100; every one is walked.
        EXPECT_EQ(
            r,
            "250 entry name=(7/1)\"e0\"{index=(7/1)\"0\"#0} entry name=(7/1)\"e249\"{index=(7/1)\"249\"#0}");
        EXPECT_EQ(peer.cmd("lastattrs"), c.reaches);
    }
    EXPECT_GE(peer.count(M_SEARCH_PARTIAL_REPLY_OK), 6);
    // Nothing found is an empty enumeration, not null.
    EXPECT_EQ(search("/entry:count=0", NULL), "0 - -");
    // The peer refuses a search without a count with code 15.
    EXPECT_EQ(search("/entry:name=x", NULL).rfind("NotFoundException", 0), 0u);
    // A null name and a name that does not parse throw before any request.
    int searches = peer.count(M_SEARCH);
    EXPECT_EQ(search(NULL, strings({"a"})).rfind("NotFoundException", 0), 0u);
    std::string bad = search("no slash ((", NULL);
    EXPECT_NE(bad.find("NameFormatException"), std::string::npos) << bad;
    EXPECT_EQ(peer.count(M_SEARCH), searches);
}

TEST_F(JavaDirTest, AttributesAclAndListReadThroughTheNativesAndNullNamesFailFirst) {
    EXPECT_EQ(byName("attributes", "/host:name=h1"), "{os=(7/1)\"qibix\"#0}");
    EXPECT_EQ(byName("acl", "/host:name=h1"), "acl[]");
    EXPECT_EQ(byName("list", "/host:name=h1"), "host,user");
    int gets = peer.count(M_GET_ATTRIBUTES), acls = peer.count(M_GET_ACL), lists = peer.count(M_LIST);
    for (const char* m : {"attributes", "acl", "list"})
        EXPECT_EQ(byName(m, NULL).rfind("NotFoundException 15", 0), 0u) << m;
    EXPECT_EQ(execute(NULL, "ping", NULL).rfind("NotFoundException 15", 0), 0u);
    EXPECT_EQ(invoke("addListener", "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/DirectoryListener;)V", NULL,
                     make("qibtest/RecordingDirectoryListener", "(IZ)V", 1, JNI_FALSE))
                  .rfind("NotFoundException 15", 0),
              0u);
    EXPECT_EQ(peer.count(M_GET_ATTRIBUTES), gets);
    EXPECT_EQ(peer.count(M_GET_ACL), acls);
    EXPECT_EQ(peer.count(M_LIST), lists);
}

TEST_F(JavaDirTest, ExecuteListenersRunOnceOnTheWorkerAndFailuresCarryTheirDetails) {
    JNIEnv* e = env();
    jclass obj = e->FindClass("java/lang/Object");
    jobjectArray args = e->NewObjectArray(3, obj, NULL);
    e->SetObjectArrayElement(args, 0, jstr("x"));
    // The null in the middle keeps its place: the peer answers the number of arguments.
    e->SetObjectArrayElement(args, 2, jstr("z"));
    EXPECT_EQ(execute("/host:name=h1", "ping", args), "value java.lang.Integer:3 exception=null");
    EXPECT_EQ(execute("/host:name=h1", "__force_reset", NULL), "value java.lang.Integer:0 exception=null");
    EXPECT_EQ(execute("/host:name=h1", "failkey", NULL),
              "error PermissionDeniedException 23 key=msg.key objects=[(7/1)\"one\", (3)2] result=null");
    ASSERT_TRUE(await(3));
    // Give a second delivery time to show.
    usleep(200000);
    EXPECT_EQ(events(), "complete,complete,complete");
    EXPECT_EQ(callStaticString(REC, "threads"), worker());
    e->DeleteLocalRef(obj);
}

TEST_F(JavaDirTest, ListenerChangesArriveUntilTheListenerIsRemoved) {
    const char* addSig = "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/DirectoryListener;)V";
    const char* removeSig = "(Lcom/drel/qibrane/DirectoryListener;)V";
    jobject l = make("qibtest/RecordingDirectoryListener", "(IZ)V", 7, JNI_FALSE);
    ASSERT_EQ(invoke("addListener", addSig, name("/entry:name=*"), l), "");
    std::string id = std::to_string(newestListenerId());
    // Listening on the daemon is reported as connected.
    ASSERT_TRUE(await(1));
    for (int kind : {0, 1, 2})
        ASSERT_EQ(peer.cmd("push change " + id + " " + std::to_string(kind) + " n" + std::to_string(kind)),
                  "OK");
    ASSERT_TRUE(await(4));
    EXPECT_EQ(events(),
              "connected7,"
              "added7[entry name=(7/1)\"n0\"][{kind=(7/1)\"0\"#0}][acl:owner,group,rw],"
              "modified7[entry name=(7/1)\"n1\"][{kind=(7/1)\"1\"#0}][acl:owner,group,rw],"
              "deleted7[entry name=(7/1)\"n2\"][{kind=(7/1)\"2\"#0}]");

    // A second listener stays; the first is removed and hears nothing more. A listener never added
    // is ignored.
    jobject other = make("qibtest/RecordingDirectoryListener", "(IZ)V", 9, JNI_FALSE);
    ASSERT_EQ(invoke("addListener", addSig, name("/entry:name=*"), other), "");
    std::string otherId = std::to_string(newestListenerId());
    ASSERT_TRUE(await(5));
    ASSERT_EQ(invoke("removeListener", removeSig, l), "");
    ASSERT_EQ(invoke("removeListener", removeSig,
                     make("qibtest/RecordingDirectoryListener", "(IZ)V", 8, JNI_FALSE)),
              "");
    ASSERT_EQ(peer.cmd("push change " + id + " 0 late"), "OK");
    ASSERT_EQ(peer.cmd("push change " + otherId + " 0 other"), "OK");
    ASSERT_TRUE(await(6));
    usleep(200000);
    std::string all = events();
    EXPECT_EQ(all.find("late"), std::string::npos) << all;
    EXPECT_NE(all.find("added9[entry name=(7/1)\"other\"]"), std::string::npos) << all;
    {
        CriticalSection cs(_listenerProxyLock);
        ASSERT_NE(_proxyList, nullptr);
        EXPECT_EQ(_proxyList->next, nullptr);
    }

    // The daemon closes the link on the next request: the listener hears the loss and the reconnect.
    callStaticVoid(REC, "reset");
    ASSERT_EQ(peer.cmd("fault close"), "OK");
    byName("attributes", "/host:name=h1");
    ASSERT_EQ(peer.cmd("fault none"), "OK");
    ASSERT_TRUE(await(2, 30000)) << events();
    EXPECT_EQ(events(), "lost9,connected9");
    EXPECT_EQ(callStaticString(REC, "threads"), worker());
    ASSERT_EQ(invoke("removeListener", removeSig, other), "");
    CriticalSection cs(_listenerProxyLock);
    EXPECT_EQ(_proxyList, nullptr);
}

// A change is being delivered on the worker (the listener holds it) when the listener is removed:
// the removal returns once that call has ended, and the change queued behind it never reaches the
// listener.
TEST_F(JavaDirTest, NoCallReachesAJavaListenerAfterItsRemovalReturns) {
    const char* addSig = "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/DirectoryListener;)V";
    const char* removeSig = "(Lcom/drel/qibrane/DirectoryListener;)V";
    jobject l = make("qibtest/RecordingDirectoryListener", "(IZJ)V", 5, JNI_FALSE, (jlong)1000);
    ASSERT_EQ(invoke("addListener", addSig, name("/entry:name=*"), l), "");
    std::string id = std::to_string(newestListenerId());
    ASSERT_TRUE(await(1));
    ASSERT_EQ(peer.cmd("push change " + id + " 0 first"), "OK");
    ASSERT_EQ(peer.cmd("push change " + id + " 0 second"), "OK");
    // The first call has started; the second change reaches the client meanwhile.
    ASSERT_TRUE(await(2));
    usleep(300000);
    ASSERT_EQ(invoke("removeListener", removeSig, l), "");
    std::string atReturn = events();
    // Time for a late call to show.
    usleep(1500000);
    EXPECT_EQ(events(), atReturn);
    EXPECT_NE(atReturn.find("ended5"), std::string::npos) << atReturn;
    EXPECT_EQ(atReturn.find("second"), std::string::npos) << atReturn;
    CriticalSection cs(_listenerProxyLock);
    EXPECT_EQ(_proxyList, nullptr);
}

// Listeners left added at logout: the dispose drops their registrations, and their proxies go with
// their global references.
TEST_F(JavaDirTest, ListenersLeftAtLogoutLeaveNoProxyBehind) {
    const char* addSig = "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/DirectoryListener;)V";
    JNIEnv* e = env();
    jobject l = make("qibtest/RecordingDirectoryListener", "(IZ)V", 6, JNI_FALSE);
    jweak weak = e->NewWeakGlobalRef(l);
    ASSERT_EQ(invoke("addListener", addSig, name("/entry:name=*"), l), "");
    ASSERT_EQ(invoke("addListener", addSig, name("/entry:name=x"),
                     make("qibtest/RecordingDirectoryListener", "(IZ)V", 7, JNI_FALSE)),
              "");
    ASSERT_TRUE(await(2));
    e->DeleteLocalRef(l);
    EXPECT_EQ(invoke("logout", "()V"), "");
    {
        CriticalSection cs(_listenerProxyLock);
        EXPECT_EQ(_proxyList, nullptr);
    }
    {
        CriticalSection cs(Directory::_listenerCb);
        EXPECT_EQ(Directory::_listeners, nullptr);
    }
    // The reference is deleted on the worker; then nothing holds the listener.
    EXPECT_TRUE(waitFor([&] {
        callStaticVoid("java/lang/System", "gc");
        return e->IsSameObject(weak, NULL) == JNI_TRUE;
    }, 10000));
    e->DeleteWeakGlobalRef(weak);
}

// A listener removed on another thread while its add is failing (its name goes through a link that
// never completes): the removal and the failed add each give back their own count of the proxy, and
// it is freed once (the sanitizer build reports a second release).
TEST_F(JavaDirTest, AListenerRemovedWhileItsAddFailsIsFreedOnce) {
    const char* addSig = "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/DirectoryListener;)V";
    const char* removeSig = "(Lcom/drel/qibrane/DirectoryListener;)V";
    ASSERT_EQ(peer.cmd("noattrs"), "OK");
    JNIEnv* e = env();
    jobject l = e->NewGlobalRef(make("qibtest/RecordingDirectoryListener", "(IZ)V", 4, JNI_FALSE));
    std::string text = std::string("//temp:hostname=127.0.0.1,port=") + spi->port + "/host:name=h/entry:name=*";
    jobject n = e->NewGlobalRef(name(text.c_str()));
    std::string during = "<none>";
    JavaVM* vm = nullptr;
    e->GetJavaVM(&vm);
    std::thread t([&] {
        JNIEnv* te = nullptr;
        vm->AttachCurrentThread((void**)&te, nullptr);
        jclass c = te->GetObjectClass(jdir);
        te->CallVoidMethod(jdir, te->GetMethodID(c, "addListener", addSig), n, l);
        during = te->ExceptionCheck() ? "thrown" : "added";
        te->ExceptionClear();
        te->DeleteLocalRef(c);
        vm->DetachCurrentThread();
    });
    auto registered = [] {
        CriticalSection cs(Directory::_listenerCb);
        return Directory::_listeners != nullptr;
    };
    bool under = waitFor(registered, 10000);
    if (under) {
        EXPECT_EQ(invoke("removeListener", removeSig, l), "");
    }
    t.join();
    ASSERT_TRUE(under);
    EXPECT_EQ(during, "thrown");
    EXPECT_FALSE(registered());
    {
        CriticalSection cs(_listenerProxyLock);
        EXPECT_EQ(_proxyList, nullptr);
    }
    e->DeleteGlobalRef(n);
    e->DeleteGlobalRef(l);
    ASSERT_EQ(peer.cmd("attrs ftPort=14999"), "OK");
}

TEST_F(JavaDirTest, PushedAlertsArriveAsJavaAlertsOnTheAlertThread) {
    jobject l = make("qibtest/RecordingAlertListener", "(I)V", 3);
    ASSERT_EQ(invoke("addAlertListener",
                     "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/alert/AlertListener;)V", name("/"), l),
              "");
    EXPECT_EQ(invoke("addAlertListener",
                     "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/alert/AlertListener;)V", NULL, l)
                  .rfind("NotFoundException", 0),
              0u);
    ASSERT_TRUE(await(1));
    for (const char* c : {"push startsync", "push alert a1", "push clear a1", "push endsync"})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    ASSERT_TRUE(await(5)) << events();
    EXPECT_EQ(
        events(),
        "connected3,start3,"
        "alert3 a1 gen=1 event=false level=3 code=7 time=1000000000000 id=msg.id args=[one, 2] "
        "exc=disk full trace=null acl=acl:owner,group,rw about=L- host name=(7/1)\"h1\" by=null attrs=null,"
        "destroyed3 a1,end3");
    std::string threads = callStaticString(REC, "threads");
    EXPECT_NE(threads, worker());
    EXPECT_EQ(threads.find(','), std::string::npos) << threads;
}

namespace {

// Scripted remote files: what the next copy feeds and how.
struct Feed {
    std::string body;
    bool silent = false;  // feeds nothing: the reader times out
};
Feed& feed() {
    static Feed f;
    return f;
}

class ScriptedCopy : public FileCopy {
public:
    explicit ScriptedCopy(InputFeeder* f) : _feeder(f), _body(feed().body), _silent(feed().silent) {}
    ~ScriptedCopy() override {
        if (_t.joinable()) _t.join();
    }
    void start() override {
        if (_silent) return;
        _t = std::thread([this] {
            // Three pieces with pauses, so reads wait for bytes in between.
            size_t at = 0, piece = _body.size() / 3 + 1;
            while (at < _body.size() && !_cancel) {
                size_t n = std::min(piece, _body.size() - at);
                _feeder->appendData((unsigned char*)&_body[at], (long long)_body.size(), (int)n);
                at += n;
                usleep(20000);
            }
            if (_body.empty()) _feeder->appendData(nullptr, 0, 0);
        });
    }
    void cancel() override { _cancel = true; }

private:
    InputFeeder* _feeder;
    std::string _body;
    bool _silent;
    std::atomic<bool> _cancel{false};
    std::thread _t;
};

// Writes are recorded; a writer takes at most `step` bytes a call and can fail on close.
struct Sink {
    std::mutex mu;
    std::string bytes;
    std::vector<long long> offsets;
    int step = 0;
    bool failClose = false;
    bool refuse = false;
    int delayUs = 0;  // each write takes at least this long
};
Sink& sink() {
    static Sink s;
    return s;
}

class RecordingWriter : public RemoteWriter {
public:
    void setOutput(Output* o) override { _o = o; }
    int start() override { return 0; }
    int write(long long offset, unsigned char* data, int len) override {
        std::lock_guard<std::mutex> g(sink().mu);
        if (sink().refuse) return 0;
        if (sink().delayUs > 0) usleep(sink().delayUs);
        int n = sink().step > 0 && len > sink().step ? sink().step : len;
        sink().offsets.push_back(offset);
        sink().bytes.append((const char*)data, n);
        return n;
    }
    int close() override {
        if (!sink().failClose) return 0;
        _o->setError(17, "Disk quota exceeded");
        return -1;
    }

private:
    Output* _o = nullptr;
};

class StreamFactories {
public:
    StreamFactories() {
        FileCopy::factory = [](const char*, const char*, const char*, const Principal*, X509*, EVP_PKEY*,
                               InputFeeder* f) -> FileCopy* { return new ScriptedCopy(f); };
        RemoteWriter::factory = [](const char*, const char*, const char*, const Principal*, X509*, EVP_PKEY*,
                                   int) -> RemoteWriter* { return new RecordingWriter(); };
    }
    ~StreamFactories() {
        FileCopy::factory = nullptr;
        RemoteWriter::factory = nullptr;
        feed() = Feed();
        std::lock_guard<std::mutex> g(sink().mu);
        sink().bytes.clear();
        sink().offsets.clear();
        sink().step = 0;
        sink().failClose = false;
        sink().refuse = false;
        sink().delayUs = 0;
    }
};

}  // namespace

TEST_F(JavaDirTest, InputStreamReadsTheFedFileAndKeepsToTheArray) {
    StreamFactories factories;
    const char* file = "/file:name=\"a\"";
    std::string body;
    for (int i = 0; i < 300; i++) body += (char)('a' + i % 26);
    feed().body = body;
    const char* sig = "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;I)Ljava/lang/String;";
    for (int chunk : {1, 7, 4096})
        EXPECT_EQ(calls("readAll", sig, jdir, jstr(file), chunk), body + "|-1|-1") << chunk;

    feed().body = "0123456789";
    const char* into = "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;III)Ljava/lang/String;";
    struct Case {
        int size, offset, length;
        const char* expected;
    } cases[] = {
        {50, 10, 100, "10 ..........0123456789.............................."},  // cut to the array
        {8, 5, 100, "3 .....012"},
        {8, 8, 4, "0 ........"},  // at the end: nothing to read, not the end of data
        {8, 0, 0, "0 ........"},
        {8, -1, 2, "IndexOutOfBoundsException: offset or length outside the array ........"},
        {8, 0, -1, "IndexOutOfBoundsException: offset or length outside the array ........"},
        {8, 9, 0, "IndexOutOfBoundsException: offset or length outside the array ........"},
    };
    for (const Case& c : cases) {
        std::string r = calls("readInto", into, jdir, jstr(file), c.size, c.offset, c.length);
        // The first read may come back before every piece arrived.
        if (c.size == 50) {
            int n = atoi(r.c_str());
            std::string array = r.substr(r.find(' ') + 1);
            EXPECT_TRUE(n > 0 && n <= 10) << r;
            EXPECT_EQ(array, std::string(10, '.') + std::string("0123456789").substr(0, n) +
                                 std::string(40 - n, '.'));
        } else {
            EXPECT_EQ(r, c.expected);
        }
    }

    // A file that never comes: the read gives up with the core's time-out ("Unable to read. Network
    // timeout (1)", code 19), which reaches Java as its TimeoutException.
    int sizeWait = Input::_sizeWaitMs, dataWait = Input::_dataWaitMs;
    Input::_sizeWaitMs = Input::_dataWaitMs = 300;
    feed().silent = true;
    LogCapture log;
    EXPECT_EQ(calls("readAll", sig, jdir, jstr(file), 16), "TimeoutException 13");
    EXPECT_NE(log.text().find("Java: makeDirectoryException: Error code: 19"), std::string::npos)
        << log.text();
    Input::_sizeWaitMs = sizeWait;
    Input::_dataWaitMs = dataWait;
}

TEST_F(JavaDirTest, OutputStreamWritesEveryByteInOrderAndReportsFailures) {
    StreamFactories factories;
    const char* file = "/file:name=\"out\"";
    const char* sig =
        "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;";
    std::string body;
    for (int i = 0; i < 1000; i++) body += (char)('A' + i % 26);
    {
        std::lock_guard<std::mutex> g(sink().mu);
        sink().step = 7;  // short writes: the native repeats the rest
    }
    EXPECT_EQ(calls("writeAll", sig, jdir, jstr(file), jstr(body.c_str()), 100), "ok");
    {
        std::lock_guard<std::mutex> g(sink().mu);
        EXPECT_EQ(sink().bytes, body);
        for (size_t i = 1; i < sink().offsets.size(); i++)
            EXPECT_GT(sink().offsets[i], sink().offsets[i - 1]);
        sink().bytes.clear();
        sink().step = 0;
        sink().failClose = true;
    }
    EXPECT_EQ(calls("writeAll", sig, jdir, jstr(file), jstr("abc"), 10),
              "close DirectoryIOException 17: error");
    {
        std::lock_guard<std::mutex> g(sink().mu);
        sink().failClose = false;
        sink().refuse = true;
    }
    EXPECT_EQ(calls("writeAll", sig, jdir, jstr(file), jstr("abc"), 10),
              "write DirectoryIOException 22: error");
    {
        std::lock_guard<std::mutex> g(sink().mu);
        sink().refuse = false;
        sink().bytes.clear();
    }
    EXPECT_EQ(calls("writeBounds", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;)Ljava/lang/String;",
                    jdir, jstr(file)),
              "IndexOutOfBoundsException;IndexOutOfBoundsException;IndexOutOfBoundsException;ok;ok;ok;");
    std::lock_guard<std::mutex> g(sink().mu);
    EXPECT_EQ(sink().bytes, "ef");
}

TEST_F(JavaDirTest, OpenNativesRefuseMissingForeignAndLoggedOutDirectories) {
    StreamFactories factories;
    const char* sig = "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/String;";
    jstring file = jstr("/file:name=\"a\"");
    for (const char* open : {"openRead", "openWrite"}) {
        EXPECT_EQ(calls(open, sig, NULL, file), "IOException: Illegal directory supplied ptr=0") << open;
        EXPECT_EQ(calls(open, sig, make("qibtest/DirCalls$Foreign", "()V"), file),
                  "IOException: Illegal directory supplied ptr=0")
            << open;
        EXPECT_EQ(calls(open, sig, jdir, NULL), std::string("IOException: Illegal directory name") +
                                                    (strcmp(open, "openRead") == 0 ? " supplied" : "") +
                                                    " ptr=0");
        EXPECT_EQ(calls(open, sig, jdir, file), "opened") << open;
    }
    jobject other = make("com/drel/qibrane/DirectoryImpl", "()V");
    for (const char* open : {"openRead", "openWrite"})
        EXPECT_EQ(calls(open, sig, other, file), "NoLoginException 96 ptr=0") << open;
}

TEST_F(JavaDirTest, LogoutDuringASearchWaitsForItAndEveryLaterCallFindsNoLogin) {
    ASSERT_EQ(peer.cmd("silence"), "OK");
    int searches = peer.count(M_SEARCH);
    std::string during;
    JavaVM* vm = nullptr;
    env()->GetJavaVM(&vm);
    std::thread t([&] {
        JNIEnv* e = nullptr;
        vm->AttachCurrentThread((void**)&e, nullptr);
        jclass c = e->FindClass(CALLS);
        jmethodID m = e->GetStaticMethodID(
            c, "search",
            "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/String;");
        jstring n = e->NewStringUTF("/entry:count=5");
        jstring s = (jstring)e->CallStaticObjectMethod(c, m, jdir, n, NULL);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            s = NULL;
        }
        const char* chars = s ? e->GetStringUTFChars(s, NULL) : NULL;
        during = chars ? chars : "<null>";
        if (chars) e->ReleaseStringUTFChars(s, chars);
        e->DeleteLocalRef(c);
        e->DeleteLocalRef(n);
        if (s) e->DeleteLocalRef(s);
        vm->DetachCurrentThread();
    });
    ASSERT_TRUE(peer.wait(M_SEARCH, searches + 1, 10000));
    LogCapture log;
    EXPECT_EQ(invoke("logout", "()V"), "");
    t.join();
    // The waiting search ends with the core's time-out; the directory is freed after it.
    EXPECT_EQ(during, "TimeoutException 13");
    EXPECT_EQ(search("/entry:count=5", NULL), "NoLoginException 96");
    EXPECT_EQ(byName("attributes", "/host:name=h1"), "NoLoginException 96");
    EXPECT_EQ(execute("/host:name=h1", "ping", NULL), "NoLoginException 96");
    EXPECT_EQ(invoke("relogin", "()V"), "NoLoginException 96");
    EXPECT_EQ(invoke("logout", "()V"), "");
    EXPECT_NE(log.text().find("Java: makeDirectoryException: Error code: 96"), std::string::npos)
        << log.text();
}

namespace {

// A static method of Lifetimes returning a String, called with the arguments after sig.
std::string lifetimes(const char* method, const char* sig, ...) {
    va_list ap;
    va_start(ap, sig);
    std::string r = callStatic("qibtest/Lifetimes", method, sig, ap);
    va_end(ap);
    return r;
}

}  // namespace

// Futures closed before their reply: the replies find nothing, every future is freed once (the
// sanitizer build reports a second deletion) and no closed future's listener is called.
TEST_F(JavaDirTest, ExecutesClosedBeforeTheirReplyAreFreedOnceAndHeardFromNoMore) {
    ASSERT_TRUE(waitFor([] { return ExecHelper::_execHelpers == 0; }, 20000));
    int live = FutureResult::_futureResults;
    int sent = peer.count(M_EXECUTE);
    const int n = 20;
    EXPECT_EQ(lifetimes("closeBeforeReply",
                        "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;",
                        jdir, jstr("/host:name=h1"), jstr("held"), n),
              "closed 20 completed 0");
    ASSERT_TRUE(peer.wait(M_EXECUTE, sent + n, 20000));
    EXPECT_EQ(peer.cmd("release"), "RELEASED 20");
    EXPECT_TRUE(waitFor([&] { return ExecHelper::_execHelpers == 0 && FutureResult::_futureResults <= live; },
                        20000))
        << ExecHelper::_execHelpers.load() << " " << FutureResult::_futureResults.load();
    // Time for a second deletion or a late listener call to show.
    usleep(300000);
    EXPECT_LE(FutureResult::_futureResults, live);
    EXPECT_EQ(events(), "");
}

// A waiter on a pending execute and a close from another thread, repeated: the waiter is back at the
// close, as at a time-out, and the executes after it never meet the closed future (the sanitizer
// build reports a read of a freed one).
TEST_F(JavaDirTest, AFutureClosedFromAnotherThreadEndsTheWaitUnderWay) {
    int sent = peer.count(M_EXECUTE);
    const int rounds = 3;
    const char* sig =
        "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IIJ)"
        "Ljava/lang/String;";
    EXPECT_EQ(lifetimes("waitWhileClosed", sig, jdir, jstr("/host:name=h1"), jstr("held"), jstr("ping"),
                        rounds, 200, (jlong)100),
              "waitFor true at the close");
    ASSERT_TRUE(peer.wait(M_EXECUTE, sent + rounds * 201, 20000));
    EXPECT_EQ(peer.cmd("release"), "RELEASED 3");
    EXPECT_TRUE(waitFor([&] { return ExecHelper::_execHelpers == 0; }, 20000));
}

// A search result and a class list walked by one thread and closed by another, repeated: the walk
// never reads a freed enumeration (the sanitizer build reports one), and after the close it finds none.
TEST_F(JavaDirTest, EnumerationsClosedFromAnotherThreadOutliveTheWalkUnderWay) {
    const char* sig =
        "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;IJ)Ljava/lang/String;";
    EXPECT_EQ(lifetimes("walkWhileClosed", sig, jdir, jstr("/entry:count=300"), jstr("/host:name=h1"), 10,
                        (jlong)30),
              "list used then false null,search used then false null");
}

// Application code inside FutureResult.setListener runs with no lock of the binding held: another
// thread's execute completes and reaches its listener meanwhile.
TEST_F(JavaDirTest, CompletionsGoOnWhileSetListenerRuns) {
    EXPECT_EQ(lifetimes("completeDuringSetListener", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;J)Ljava/lang/String;",
                        jdir, jstr("/host:name=h1"), (jlong)10000),
              "fired");
}

namespace {

PeerProcess* heldPeer = nullptr;
int heldSent = 0;
std::string heldReleased;

// The close hook of the "hook" row: the held reply goes out only after the close looked at the
// future, and the close goes on only once the worker took the completion to the Java listener.
void completeUnderTheClose(FutureResult* r) {
    if (heldPeer == nullptr) return;
    heldPeer->wait(M_EXECUTE, heldSent + 1, 20000);
    heldReleased = heldPeer->cmd("release");
    heldPeer = nullptr;
    waitFor([r] {
        _frBlock.lock();
        void* slot = r->bindingRef;
        _frBlock.unlock();
        return slot != NULL && slot != _frCompletionOwed && !frHoldsReference(slot);
    }, 20000);
}

}  // namespace

// A future's Java listener and a close at every moment of its completion: no call runs after a close
// returns (one under way is waited for, one not yet handed over is dropped), a listener closes its
// own future without waiting for itself, and a close meets a lock another thread holds on the future
// as at any other moment.
TEST_F(JavaDirTest, NoFutureListenerRunsAfterItsCloseReturns) {
    struct Row {
        const char* how;
        const char* op;
        std::vector<std::string> outcomes;
    };
    const std::vector<Row> rows = {
        {"hook", "held", {"heard before close returned"}},
        {"during", "ping", {"heard before close returned"}},
        {"twice", "ping", {"heard before close returned"}},
        {"inside", "ping", {"closed inside,heard"}},
        {"queued", "ping", {"never heard"}},
        {"locked", "ping", {"heard before close returned", "never heard"}},
        {"timeout", "held", {"heard before close returned"}},
    };
    const char* sig =
        "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;J)"
        "Ljava/lang/String;";
    for (const Row& row : rows) {
        if (std::string(row.how) == "hook") {
            heldSent = peer.count(M_EXECUTE);
            heldPeer = &peer;
            _frCloseCheckedForTests = completeUnderTheClose;
        }
        std::string got = lifetimes("closeWhileHeard", sig, jdir, jstr("/host:name=h1"), jstr(row.op),
                                    jstr(row.how), (jlong)300);
        _frCloseCheckedForTests = NULL;
        heldPeer = nullptr;
        EXPECT_NE(std::find(row.outcomes.begin(), row.outcomes.end(), got), row.outcomes.end())
            << row.how << ": " << got;
        if (std::string(row.how) == "hook") {
            EXPECT_EQ(heldReleased, "RELEASED 1");
        }
        if (std::string(row.op) == "held") peer.cmd("release");
    }
    EXPECT_TRUE(waitFor([&] { return ExecHelper::_execHelpers == 0; }, 20000));
}

// A future closed by application code inside its setListener, before and after its completion reached
// the worker: its listener is never heard and the future is freed (the completion's lock is not kept
// for ever, nor its Java future's reference).
TEST_F(JavaDirTest, AFutureClosedInsideItsSetListenerIsHeardFromNoMoreAndFreed) {
    ASSERT_TRUE(waitFor([] { return ExecHelper::_execHelpers == 0; }, 20000));
    int live = FutureResult::_futureResults;
    for (bool completed : {false, true}) {
        EXPECT_EQ(lifetimes("closeInSetListener", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;",
                            jdir, jstr("/host:name=h1"), jstr("ping"), (jboolean)completed),
                  "closed, never heard")
            << (completed ? "after" : "before") << " the completion";
        EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults <= live; }, 20000))
            << (completed ? "after" : "before") << " the completion: " << FutureResult::_futureResults.load();
    }
}

// A reader blocked in a read and a close from another thread, repeated: the read ends at the close
// with -1 (the end of data), never with an exception or a freed stream.
TEST_F(JavaDirTest, AnInputClosedFromAnotherThreadEndsTheReadUnderWay) {
    StreamFactories factories;
    int sizeWait = Input::_sizeWaitMs;
    // Nothing feeds the file: only the close ends the read.
    Input::_sizeWaitMs = 20000;
    feed().silent = true;
    EXPECT_EQ(lifetimes("readWhileClosed", "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;IJ)Ljava/lang/String;",
                        jdir, jstr("/file:name=\"a\""), 10, (jlong)100),
              "-1");
    Input::_sizeWaitMs = sizeWait;
}

// A writer and a close from another thread, repeated: a write cut short by the close is told so, and
// the close waits for it and still reports the writer's final status.
TEST_F(JavaDirTest, AnOutputClosedFromAnotherThreadEndsTheWriteUnderWay) {
    StreamFactories factories;
    {
        std::lock_guard<std::mutex> g(sink().mu);
        sink().step = 7;
        sink().delayUs = 500;
    }
    std::string w = lifetimes("writeWhileClosed",
                              "(Lcom/drel/qibrane/DirectoryImpl;Ljava/lang/String;IIJ)Ljava/lang/String;", jdir,
                              jstr("/file:name=\"out\""), 10, 4000, (jlong)50);
    // Each write was either done before the close or cut short by it; every close succeeded.
    EXPECT_TRUE(w == "closed,write IOException: Stream closed" || w == "closed,write written" ||
                w == "closed,write IOException: Stream closed,write written")
        << w;
}

// Alert traffic is queued for the alert thread when the user logs out, one call under way there:
// the logout returns once that call has ended, and what was queued behind it reaches no listener.
TEST_F(JavaDirTest, AlertsQueuedBeforeLogoutReachNoListenerAfterItReturns) {
    jobject l = make("qibtest/RecordingAlertListener", "(IJ)V", 5, (jlong)1000);
    ASSERT_EQ(invoke("addAlertListener",
                     "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/alert/AlertListener;)V", name("/"), l),
              "");
    ASSERT_TRUE(await(1));
    for (const char* c : {"push startsync", "push alert q1", "push endsync"}) ASSERT_EQ(peer.cmd(c), "OK") << c;
    // The start of sync is being told; the rest reaches the client meanwhile.
    ASSERT_TRUE(await(2));
    usleep(300000);
    EXPECT_EQ(invoke("logout", "()V"), "");
    std::string atReturn = events();
    // Time for a late call to show.
    usleep(1500000);
    EXPECT_EQ(events(), atReturn);
    EXPECT_EQ(atReturn, "connected5,start5,started5");
}

// Logging out disposes the directory, which takes its alert listeners off the provider: alerts
// pushed afterwards reach no Java listener.
TEST_F(JavaDirTest, AlertsPushedAfterLogoutReachNoListener) {
    jobject l = make("qibtest/RecordingAlertListener", "(I)V", 4);
    ASSERT_EQ(invoke("addAlertListener",
                     "(Lcom/drel/qibrane/DirName;Lcom/drel/qibrane/alert/AlertListener;)V", name("/"), l),
              "");
    ASSERT_TRUE(await(1));
    EXPECT_EQ(invoke("logout", "()V"), "");
    for (const char* c : {"push startsync", "push alert a9", "push endsync"})
        ASSERT_EQ(peer.cmd(c), "OK") << c;
    // Time for a delivery to show.
    usleep(500000);
    EXPECT_EQ(events(), "connected4");
    spi->stateBlock.lock();
    EXPECT_TRUE(spi->alertListeners.empty());
    spi->stateBlock.unlock();
}
