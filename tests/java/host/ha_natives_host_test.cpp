// The replication natives inside a real VM. This process hosts the VM the way the daemon's Java
// module does: it links the daemon library only (never the binding), registers the natives with
// ha_register_native_methods and drives the stand-in classes of com/drel/qibrane/ha through JNI.
// A standby is a loopback connection of type 338 whose messages the tests read back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>
#include <openssl/pem.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/resolve.h"
#include "runtime/coms.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "runtime/qibrane_os.h"
#include "runtime/tests/coms_support.h"
#include "runtime/tests/log_capture.h"
#include "runtime/thr.h"
#include "server/ha.h"

extern "C" void ha_register_native_methods(JNIEnv* env);

// The VM owns SIGSEGV, and what it keeps until exit is not a leak of ours.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1";
}

// The VM is not instrumented, and it reads its jars through the system zlib under its own locks.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libjvm.so\ncalled_from_lib:libz.so.1\n";
}

namespace {

const char* const kServer = "com/drel/qibrane/ha/PrimaryHaServer";
const char* const kConnection = "com/drel/qibrane/ha/PrimaryHaConnection";
const char* const kStandby = "com/drel/qibrane/ha/StandbyHaClient";

// Lines of -Xcheck:jni that report a misuse; every test ends with none.
std::atomic<int> jniComplaints{0};

jint JNICALL vmPrint(FILE* f, const char* format, va_list args) {
    char line[4096];
    vsnprintf(line, sizeof line, format, args);
    if (strstr(line, "WARNING in native method") || strstr(line, "FATAL ERROR in native method") ||
        strstr(line, "WARNING: JNI local refs"))
        jniComplaints++;
    return fputs(line, f) < 0 ? -1 : (jint)strlen(line);
}

JavaVM* theVm = NULL;

// Ends the VM before exit, as the java launcher does: a VM left running keeps its -Xcheck:jni signal
// check going while exit frees the VM library's record of its own handlers.
class VmEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (theVm) theVm->DestroyJavaVM();
        theVm = NULL;
    }
};
::testing::Environment* const vmEnd = ::testing::AddGlobalTestEnvironment(new VmEnd);

// The VM, made once by the first test on gtest's thread, which stays attached as its main thread.
JNIEnv* vmEnv() {
    static JNIEnv* env = [] {
        // The stand-ins' jar, unless a case names another class path.
        const char* path = getenv("QIB_HA_CLASSPATH");
        std::string cp = std::string("-Djava.class.path=") + (path ? path : QIB_HA_CLASSPATH);
        JavaVMOption options[3];
        options[0].optionString = (char*)"-Xcheck:jni";
        options[1].optionString = (char*)cp.c_str();
        options[2].optionString = (char*)"vfprintf";
        options[2].extraInfo = (void*)vmPrint;
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_8;
        args.nOptions = 3;
        args.options = options;
        args.ignoreUnrecognized = JNI_FALSE;
        JNIEnv* e = NULL;
        // The daemon's start-up comes first, as in the daemon, where the VM starts with a module.
        qibrane_init();
        if (JNI_CreateJavaVM(&theVm, (void**)&e, &args) != JNI_OK) return (JNIEnv*)NULL;
        return e;
    }();
    return env;
}

// What registration wrote to standard error (an exception it described); registers once.
const std::string& registration() {
    static std::string text = [] {
        JNIEnv* env = vmEnv();
        char path[] = "/tmp/qib-ha-reg.XXXXXX";
        int fd = mkstemp(path);
        fflush(stderr);
        int saved = dup(2);
        dup2(fd, 2);
        ha_register_native_methods(env);
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string out;
        char buf[1024];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
        close(fd);
        unlink(path);
        return out;
    }();
    return text;
}

// The class name of the exception a Java call left pending ("" for none), which is cleared.
std::string takeException(JNIEnv* env) {
    jthrowable t = env->ExceptionOccurred();
    if (t == NULL) return "";
    env->ExceptionClear();
    jclass c = env->GetObjectClass(t);
    jclass classClass = env->FindClass("java/lang/Class");
    jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
    jstring n = (jstring)env->CallObjectMethod(c, getName);
    env->ExceptionClear();
    const char* chars = env->GetStringUTFChars(n, NULL);
    std::string name = chars;
    env->ReleaseStringUTFChars(n, chars);
    env->DeleteLocalRef(n);
    env->DeleteLocalRef(classClass);
    env->DeleteLocalRef(c);
    env->DeleteLocalRef(t);
    return name;
}

// Calls a void method; the name of the exception it threw, or "".
std::string callVoid(jobject o, const char* name, const char* sig, ...) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(o);
    jmethodID m = env->GetMethodID(c, name, sig);
    env->DeleteLocalRef(c);
    if (m == NULL) return takeException(env);
    va_list ap;
    va_start(ap, sig);
    env->CallVoidMethodV(o, m, ap);
    va_end(ap);
    return takeException(env);
}

// A new object of a stand-in class as a global reference.
jobject make(const char* cls, const char* sig, ...) {
    JNIEnv* env = vmEnv();
    jclass c = env->FindClass(cls);
    jmethodID ctor = env->GetMethodID(c, "<init>", sig);
    va_list ap;
    va_start(ap, sig);
    jobject local = env->NewObjectV(c, ctor, ap);
    va_end(ap);
    if (!takeException(env).empty()) local = NULL;
    jobject global = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    env->DeleteLocalRef(c);
    return global;
}

jlong nativePtr(jobject o) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(o);
    jfieldID f = env->GetFieldID(c, "nativePtr", "J");
    env->DeleteLocalRef(c);
    return env->GetLongField(o, f);
}

int callInt(jobject o, const char* name) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(o);
    jint v = env->CallIntMethod(o, env->GetMethodID(c, name, "()I"));
    env->ExceptionClear();
    env->DeleteLocalRef(c);
    return v;
}

std::string stringField(jobject o, const char* name) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(o);
    jstring s = (jstring)env->GetObjectField(o, env->GetFieldID(c, name, "Ljava/lang/String;"));
    env->DeleteLocalRef(c);
    const char* chars = env->GetStringUTFChars(s, NULL);
    std::string v = chars;
    env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
    return v;
}

// The checkpoints the daemon passed to the peer's startSync(long), in call order.
std::vector<long long> checkpoints(jobject peer) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(peer);
    jlongArray a = (jlongArray)env->CallObjectMethod(peer, env->GetMethodID(c, "checkpoints", "()[J"));
    env->ExceptionClear();
    env->DeleteLocalRef(c);
    std::vector<long long> v(a ? env->GetArrayLength(a) : 0);
    if (a) env->GetLongArrayRegion(a, 0, (jsize)v.size(), (jlong*)v.data());
    env->DeleteLocalRef(a);
    return v;
}

bool boolField(jobject o, const char* name) {
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(o);
    jboolean v = env->GetBooleanField(o, env->GetFieldID(c, name, "Z"));
    env->DeleteLocalRef(c);
    return v == JNI_TRUE;
}

// Local references for call arguments; a test frame releases them all.
struct Frame {
    Frame() { vmEnv()->PushLocalFrame(64); }
    ~Frame() { vmEnv()->PopLocalFrame(NULL); }
};
jstring str(const char* s) { return vmEnv()->NewStringUTF(s); }
jbyteArray bytes(const std::vector<unsigned char>& b) {
    JNIEnv* env = vmEnv();
    jbyteArray a = env->NewByteArray((jsize)b.size());
    env->SetByteArrayRegion(a, 0, (jsize)b.size(), (const jbyte*)b.data());
    return a;
}
jobjectArray strings(std::vector<jstring> items) {
    JNIEnv* env = vmEnv();
    jclass sc = env->FindClass("java/lang/String");
    jobjectArray a = env->NewObjectArray((jsize)items.size(), sc, NULL);
    for (size_t i = 0; i < items.size(); i++) env->SetObjectArrayElement(a, (jsize)i, items[i]);
    return a;
}

// Accepts standby connections as the daemon's listener does once a primary manager exists.
class StandbyAcceptor : public ConnectorListener {
public:
    bool onNewConnection(Connection* c, int type) override {
        if (type != CT_HA_STANDBY || primaryMgr == NULL) return false;
        new PrimaryHaConnection(c);
        return true;
    }
};

// The primary's listening port for this process.
const std::string& acceptorPort() {
    static std::string port = [] {
        TestIdentity& id = serverIdentity();
        Connector* c = Connector::create(new StandbyAcceptor(), id.cert, id.key, 0);
        std::string p = freePort();
        return c->bind(p.c_str()) == 0 ? p : std::string();
    }();
    return port;
}

// The standby's end of one link: keeps every message it receives, in order.
class StandbyEnd : public ConnectionListener {
public:
    int onReceive(Connection*, Message* m) override {
        std::lock_guard<std::mutex> g(_mu);
        _messages.push_back(std::unique_ptr<Message>(m));
        _cv.notify_all();
        return 1;
    }
    void onNoConnect(Connection*, int) override { set(_failed); }
    void onLost(Connection*) override { set(_failed); }
    void onClosed(Connection*) override { set(_failed); }
    void onConnectComplete(Connection*) override { set(_connected); }

    // The primary closed or dropped the link.
    bool waitGone(int ms) {
        std::unique_lock<std::mutex> g(_mu);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _failed; });
    }
    bool waitConnected(int ms) {
        std::unique_lock<std::mutex> g(_mu);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _connected || _failed; }) &&
               _connected;
    }
    // The next message, waiting at most ms; null when none came.
    std::unique_ptr<Message> next(int ms) {
        std::unique_lock<std::mutex> g(_mu);
        if (!_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !_messages.empty(); }))
            return nullptr;
        std::unique_ptr<Message> m = std::move(_messages.front());
        _messages.pop_front();
        return m;
    }

private:
    void set(bool& flag) {
        std::lock_guard<std::mutex> g(_mu);
        flag = true;
        _cv.notify_all();
    }
    std::mutex _mu;
    std::condition_variable _cv;
    std::deque<std::unique_ptr<Message>> _messages;
    bool _connected = false;
    bool _failed = false;
};

// PEM of a public key, as the daemon compares agent keys.
std::string publicPem(EVP_PKEY* key) {
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(mem, key);
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::string text(p, n > 0 ? n - 1 : 0);
    BIO_free(mem);
    return text;
}

// Only the standby identity of these tests is an agent on file.
class OneAgentMapper : public AssetMapper {
public:
    Asset* getAsset(const char*) override { return NULL; }
    Endpoint* getEndpoint(const char*) override { return NULL; }
    bool isKnownAgentKey(const char* pem) override {
        return pem != NULL && pem == publicPem(serverIdentity().key);
    }
};

// The primary's manager, made through its Java peer once per process.
jobject primaryServer() {
    static jobject server = [] {
        registration();
        assetMapper = new OneAgentMapper();
        jobject s = make(kServer, "()V");
        std::string e = callVoid(s, "createPeer", "()V");
        return e.empty() ? s : (jobject)NULL;
    }();
    return server;
}

// One standby connected to the primary, with the Java peer the daemon made for it.
struct Link {
    StandbyEnd end;
    Connection* connection = nullptr;
    jobject peer = NULL;

    ~Link() {
        if (connection) Connection::destroy(connection);
        if (peer) vmEnv()->DeleteGlobalRef(peer);
    }
    // The peer's Java clean-up has run and its address is gone.
    bool waitCleanedUp(int ms) {
        return waitFor([&] { return callInt(peer, "closes") == 1 && nativePtr(peer) == 0; }, ms);
    }
};

int linksMade = 0;

// The message's type and items as text ("9|s:conf|i:488"), read in the order kinds gives:
// b bool, i int32, l int64, s string, y bytes (hex). "|+" marks items left over, "|!" a failed read.
std::string decode(Message* m, const std::string& kinds) {
    if (m == nullptr) return "none";
    std::string out = std::to_string(m->type);
    for (char k : kinds) {
        out += "|";
        out += k;
        out += ":";
        bool ok = true;
        if (k == 'b') {
            bool v;
            ok = m->readBool(v) == 0;
            out += v ? "1" : "0";
        } else if (k == 'i') {
            int v;
            ok = m->readInt32(v) == 0;
            out += std::to_string(v);
        } else if (k == 'l') {
            long long v;
            ok = m->readInt64(v) == 0;
            out += std::to_string(v);
        } else if (k == 's') {
            char* s = NULL;
            ok = m->readString(s) == 0 && s != NULL;
            if (ok) out += s;
            MessageBase::freeString(s);
        } else if (k == 'y') {
            size_t len = 0;
            char* d = NULL;
            ok = m->readBytes(len, d) == 0;
            for (size_t i = 0; ok && i < len; i++) {
                char hex[4];
                snprintf(hex, sizeof hex, "%02x", (unsigned char)d[i]);
                out += hex;
            }
            MessageBase::freeBytes(d);
        }
        if (!ok) return out + "|!";
    }
    if (m->hasNext()) out += "|+";
    return out;
}

// The standby's first message, as a standby sends it once connected.
void sendStart(Connection* c) {
    Message* m = new Message(HA_START);
    m->writeString("dom");
    m->writeString("standby/dom/127.0.0.1/14000");
    m->writeInt64(-1);
    c->send(m);
}

// The Java peer the daemon made for the n-th standby that passed its handshake, waiting at most ms.
jobject awaitPeer(int n, int ms) {
    JNIEnv* env = vmEnv();
    jobject server = primaryServer();
    jclass c = env->GetObjectClass(server);
    jmethodID await = env->GetMethodID(c, "awaitConnection", "(IJ)Lcom/drel/qibrane/ha/PrimaryHaConnection;");
    env->DeleteLocalRef(c);
    jobject p = env->CallObjectMethod(server, await, (jint)n, (jlong)ms);
    if (!takeException(env).empty() || p == NULL) return NULL;
    jobject g = env->NewGlobalRef(p);
    env->DeleteLocalRef(p);
    return g;
}

// A standby with the agent identity on file, connected and past its handshake: the primary echoed
// its checkpoint and made the Java peer.
std::unique_ptr<Link> openLink() {
    std::unique_ptr<Link> l(new Link());
    if (primaryServer() == NULL || acceptorPort().empty()) return nullptr;
    l->connection = Connection::create("127.0.0.1", acceptorPort().c_str(), serverIdentity().cert,
                                       serverIdentity().key, CT_HA_STANDBY);
    l->connection->_listener = &l->end;
    l->connection->connect();
    if (!l->end.waitConnected(20000)) return nullptr;
    sendStart(l->connection);
    std::unique_ptr<Message> echo = l->end.next(20000);
    if (decode(echo.get(), "l") != "1|l:-1") return nullptr;
    l->peer = awaitPeer(linksMade, 20000);
    if (l->peer == NULL) return nullptr;
    linksMade++;
    return l;
}

class HaNativesInVm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(vmEnv(), (JNIEnv*)NULL) << "cannot create the VM";
        jniComplaints = 0;
    }
    void TearDown() override { EXPECT_EQ(jniComplaints.load(), 0) << "-Xcheck:jni reported a misuse"; }
};

// A DaemonThread that attaches itself twice, with a Java exception pending before the second
// call, and records what it got.
class AttachProbe : public DaemonThread {
public:
    AttachProbe() { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        first = _qibJniAttach();
        if (first == NULL) return;
        first->ThrowNew(first->FindClass("java/lang/IllegalStateException"), "left pending");
        second = _qibJniAttach();
        if (second == NULL) return;
        pendingAfterSecond = second->ExceptionCheck() == JNI_TRUE;
        second->ExceptionClear();
        jclass tc = second->FindClass("java/lang/Thread");
        jobject t = second->CallStaticObjectMethod(
            tc, second->GetStaticMethodID(tc, "currentThread", "()Ljava/lang/Thread;"));
        second->ExceptionClear();
        javaThread = second->NewGlobalRef(t);
        jstring n =
            (jstring)second->CallObjectMethod(t, second->GetMethodID(tc, "getName", "()Ljava/lang/String;"));
        second->ExceptionClear();
        const char* chars = second->GetStringUTFChars(n, NULL);
        javaName = chars;
        second->ReleaseStringUTFChars(n, chars);
        daemon = second->CallBooleanMethod(t, second->GetMethodID(tc, "isDaemon", "()Z")) == JNI_TRUE;
        second->ExceptionClear();
        second->DeleteLocalRef(n);
        second->DeleteLocalRef(t);
        second->DeleteLocalRef(tc);
    }
    JNIEnv* first = NULL;
    JNIEnv* second = NULL;
    bool pendingAfterSecond = true;
    jobject javaThread = NULL;
    std::string javaName;
    bool daemon = false;
};

bool javaThreadAlive(jobject t) {
    JNIEnv* env = vmEnv();
    jclass tc = env->FindClass("java/lang/Thread");
    jboolean alive = env->CallBooleanMethod(t, env->GetMethodID(tc, "isAlive", "()Z"));
    env->ExceptionClear();
    env->DeleteLocalRef(tc);
    return alive == JNI_TRUE;
}

// Runs first: no peer has been made in this process yet, so no VM is known to the daemon.
TEST_F(HaNativesInVm, AttachBeforeAnyPeerGivesNoEnvironment) {
    if (jvm != NULL) GTEST_SKIP() << "a peer was already made in this process";
    AttachProbe probe;
    probe.start();
    probe.join();
    EXPECT_EQ(probe.first, (JNIEnv*)NULL);
}

TEST_F(HaNativesInVm, RegistersTheNineNativesWithTheirSignatures) {
    EXPECT_EQ(registration(), "") << "registration described an exception";
    EXPECT_FALSE(vmEnv()->ExceptionCheck());
    // Each is also exported under its JNI name, for a VM that binds by name.
    for (const char* name :
         {"Java_com_drel_qibrane_ha_PrimaryHaServer_createPeer",
          "Java_com_drel_qibrane_ha_PrimaryHaServer_sendTimestamp",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendOpenFile",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendWriteFile",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendCloseFile",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendDirectory",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendRemove",
          "Java_com_drel_qibrane_ha_PrimaryHaConnection_sendMkdir",
          "Java_com_drel_qibrane_ha_StandbyHaClient_createPeer", "ha_register_native_methods"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;

    // Bound natives run; an unbound one would throw UnsatisfiedLinkError. Objects without a
    // native peer make every send a no-op.
    Frame f;
    jobject server = make(kServer, "()V");
    jobject conn = make(kConnection, "(Lcom/drel/qibrane/ha/PrimaryHaServer;)V", server);
    struct Row {
        jobject target;
        const char* name;
        const char* sig;
        std::function<std::string(jobject, const char*, const char*)> call;
    };
    std::vector<Row> rows = {
        {server, "sendTimestamp", "(J)V",
         [](jobject o, const char* n, const char* s) { return callVoid(o, n, s, (jlong)5); }},
        {conn, "sendOpenFile", "(Ljava/lang/String;JZIZ)V",
         [](jobject o, const char* n, const char* s) {
             return callVoid(o, n, s, str("a"), (jlong)1, (jboolean)JNI_FALSE, (jint)0644,
                             (jboolean)JNI_FALSE);
         }},
        {conn, "sendWriteFile", "(JI[B)V",
         [](jobject o, const char* n, const char* s) {
             return callVoid(o, n, s, (jlong)1, (jint)0, bytes({1}));
         }},
        {conn, "sendCloseFile", "(J)V",
         [](jobject o, const char* n, const char* s) { return callVoid(o, n, s, (jlong)1); }},
        {conn, "sendDirectory", "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V",
         [](jobject o, const char* n, const char* s) {
             return callVoid(o, n, s, str("d"), (jlong)1, strings({}), str(".x"));
         }},
        {conn, "sendRemove", "(Ljava/lang/String;)V",
         [](jobject o, const char* n, const char* s) { return callVoid(o, n, s, str("a")); }},
        {conn, "sendMkdir", "(Ljava/lang/String;I)V",
         [](jobject o, const char* n, const char* s) { return callVoid(o, n, s, str("d"), (jint)0755); }},
    };
    for (const Row& r : rows) EXPECT_EQ(r.call(r.target, r.name, r.sig), "") << r.name;
    // The two createPeer natives make the managers; they are called where those are tested.
    vmEnv()->DeleteGlobalRef(conn);
    vmEnv()->DeleteGlobalRef(server);
}

TEST_F(HaNativesInVm, PrimaryPeerIsTheManagerAndEachStandbyGetsAJavaPeerOnADaemonThread) {
    jobject server = primaryServer();
    ASSERT_NE(server, (jobject)NULL);
    EXPECT_EQ(nativePtr(server), (jlong)(intptr_t)primaryMgr);
    EXPECT_NE(jvm, (JavaVM*)NULL);
    EXPECT_EQ(jvm, theVm);
    // A second manager would split the connections between two locks.
    EXPECT_EQ(callVoid(server, "createPeer", "()V"), "java.lang.IllegalStateException");
    EXPECT_EQ(nativePtr(server), (jlong)(intptr_t)primaryMgr);

    std::unique_ptr<Link> link = openLink();
    ASSERT_TRUE(link);
    EXPECT_NE(nativePtr(link->peer), 0);
    JNIEnv* env = vmEnv();
    jclass c = env->GetObjectClass(link->peer);
    jobject given = env->GetObjectField(
        link->peer, env->GetFieldID(c, "server", "Lcom/drel/qibrane/ha/PrimaryHaServer;"));
    EXPECT_TRUE(env->IsSameObject(given, server));
    env->DeleteLocalRef(given);
    env->DeleteLocalRef(c);
    // The daemon made it on its connection thread, attached as a daemon thread under its own name.
    char name[64];
    snprintf(name, sizeof name, "DaemonThread-%p", (void*)_comsThread);
    EXPECT_EQ(stringField(link->peer, "madeOnThread"), name);
    EXPECT_TRUE(boolField(link->peer, "madeOnDaemonThread"));
    // The Java side is told to start from the standby's checkpoint.
    EXPECT_TRUE(waitFor([&] { return checkpoints(link->peer) == std::vector<long long>{-1}; }, 10000));

    // A standby whose agent key is not on file is dropped after its HA_START and gets no Java peer.
    TestIdentity stranger("stranger");
    StandbyEnd end;
    Connection* sc =
        Connection::create("127.0.0.1", acceptorPort().c_str(), stranger.cert, stranger.key, CT_HA_STANDBY);
    sc->_listener = &end;
    sc->connect();
    ASSERT_TRUE(end.waitConnected(20000));
    sendStart(sc);
    EXPECT_TRUE(end.waitGone(20000));
    EXPECT_EQ(end.next(0), nullptr);
    EXPECT_EQ(awaitPeer(linksMade, 500), (jobject)NULL);
    Connection::destroy(sc);
}

// One row per native: the Java call and the message the standby reads.
TEST_F(HaNativesInVm, EachNativeSendsItsMessageToTheStandby) {
    std::unique_ptr<Link> link = openLink();
    ASSERT_TRUE(link);
    jobject server = primaryServer();
    jobject peer = link->peer;
    jchar smile[] = {'x', 0xD83D, 0xDE00, 0};
    struct Row {
        const char* what;
        std::function<std::string()> call;
        const char* kinds;
        std::string want;
    };
    std::vector<Row> rows = {
        {"mkdir",
         [&] { return callVoid(peer, "sendMkdir", "(Ljava/lang/String;I)V", str("conf/sub"), (jint)0750); },
         "si", "9|s:conf/sub|i:488"},
        {"open, random access without building the path",
         [&] {
             return callVoid(peer, "sendOpenFile", "(Ljava/lang/String;JZIZ)V", str("conf/app.xml"),
                             (jlong)42, (jboolean)JNI_TRUE, (jint)0640, (jboolean)JNI_FALSE);
         },
         "lsibb", "10|l:42|s:conf/app.xml|i:416|b:1|b:0"},
        {"open, building the path",
         [&] {
             return callVoid(peer, "sendOpenFile", "(Ljava/lang/String;JZIZ)V", str("a/b/c"), (jlong)-7,
                             (jboolean)JNI_FALSE, (jint)0600, (jboolean)JNI_TRUE);
         },
         "lsibb", "10|l:-7|s:a/b/c|i:384|b:0|b:1"},
        {"write",
         [&] {
             return callVoid(peer, "sendWriteFile", "(JI[B)V", (jlong)42, (jint)4096,
                             bytes({0, 1, 0x7f, 0x80, 0xff}));
         },
         "liiy", "12|l:42|i:4096|i:5|y:00017f80ff"},
        {"empty write",
         [&] { return callVoid(peer, "sendWriteFile", "(JI[B)V", (jlong)42, (jint)8192, bytes({})); }, "liiy",
         "12|l:42|i:8192|i:0|y:"},
        {"close", [&] { return callVoid(peer, "sendCloseFile", "(J)V", (jlong)42); }, "l", "11|l:42"},
        {"remove", [&] { return callVoid(peer, "sendRemove", "(Ljava/lang/String;)V", str("logs/old.log")); },
         "s", "21|s:logs/old.log"},
        {"directory with entries in array order",
         [&] {
             return callVoid(peer, "sendDirectory",
                             "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V", str("conf"),
                             (jlong)7, strings({str("b.pb"), str("a.pb")}), str(".pb"));
         },
         "lssiss", "20|l:7|s:conf|s:.pb|i:2|s:b.pb|s:a.pb"},
        {"empty directory sends count 0",
         [&] {
             return callVoid(peer, "sendDirectory",
                             "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V", str("security"),
                             (jlong)8, strings({}), str(".pb"));
         },
         "lssi", "20|l:8|s:security|s:.pb|i:0"},
        {"names cross as modified UTF-8",
         [&] { return callVoid(peer, "sendRemove", "(Ljava/lang/String;)V", vmEnv()->NewString(smile, 3)); },
         "s", "21|s:x\xed\xa0\xbd\xed\xb8\x80"},
        {"timestamp from the server object",
         [&] { return callVoid(server, "sendTimestamp", "(J)V", (jlong)1700000000123LL); }, "l",
         "3|l:1700000000123"},
    };
    for (const Row& r : rows) {
        Frame f;
        EXPECT_EQ(r.call(), "") << r.what;
        std::unique_ptr<Message> m = link->end.next(10000);
        EXPECT_EQ(decode(m.get(), r.kinds), r.want) << r.what;
    }
}

// Bad arguments throw NullPointerException into Java and send nothing: the next message the
// standby reads is the marker sent after them.
TEST_F(HaNativesInVm, NullArgumentsThrowAndSendNothing) {
    std::unique_ptr<Link> link = openLink();
    ASSERT_TRUE(link);
    jobject peer = link->peer;
    struct Row {
        const char* what;
        std::function<std::string()> call;
    };
    const char* dirSig = "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V";
    std::vector<Row> rows = {
        {"open without a name",
         [&] {
             return callVoid(peer, "sendOpenFile", "(Ljava/lang/String;JZIZ)V", (jstring)NULL, (jlong)1,
                             (jboolean)JNI_FALSE, (jint)0600, (jboolean)JNI_FALSE);
         }},
        {"write without data",
         [&] { return callVoid(peer, "sendWriteFile", "(JI[B)V", (jlong)1, (jint)0, (jbyteArray)NULL); }},
        {"directory without entries",
         [&] {
             return callVoid(peer, "sendDirectory", dirSig, str("d"), (jlong)1, (jobjectArray)NULL,
                             str(".x"));
         }},
        {"directory with a null entry",
         [&] {
             return callVoid(peer, "sendDirectory", dirSig, str("d"), (jlong)1, strings({str("a.x"), NULL}),
                             str(".x"));
         }},
        {"directory without a suffix",
         [&] {
             return callVoid(peer, "sendDirectory", dirSig, str("d"), (jlong)1, strings({}), (jstring)NULL);
         }},
        {"remove without a name",
         [&] { return callVoid(peer, "sendRemove", "(Ljava/lang/String;)V", (jstring)NULL); }},
        {"mkdir without a name",
         [&] { return callVoid(peer, "sendMkdir", "(Ljava/lang/String;I)V", (jstring)NULL, (jint)0700); }},
    };
    for (const Row& r : rows) {
        Frame f;
        EXPECT_EQ(r.call(), "java.lang.NullPointerException") << r.what;
    }
    Frame f;
    ASSERT_EQ(callVoid(peer, "sendCloseFile", "(J)V", (jlong)99), "");
    std::unique_ptr<Message> m = link->end.next(10000);
    EXPECT_EQ(decode(m.get(), "l"), "11|l:99");
}

// Once the connection is cleaned up, its Java peer is closed, holds no address, and its natives do
// nothing: a standby still connected receives none of it.
TEST_F(HaNativesInVm, NativesOfACleanedUpConnectionDoNothing) {
    std::unique_ptr<Link> gone = openLink();
    std::unique_ptr<Link> live = openLink();
    ASSERT_TRUE(gone && live);
    gone->connection->close();
    ASSERT_TRUE(gone->waitCleanedUp(20000));

    Frame f;
    jobject made = make(kConnection, "(Lcom/drel/qibrane/ha/PrimaryHaServer;)V", (jobject)NULL);
    jobject idleServer = make(kServer, "()V");
    for (jobject p : {gone->peer, made}) {
        EXPECT_EQ(callVoid(p, "sendOpenFile", "(Ljava/lang/String;JZIZ)V", str("a"), (jlong)1,
                           (jboolean)JNI_FALSE, (jint)0600, (jboolean)JNI_FALSE),
                  "");
        EXPECT_EQ(callVoid(p, "sendWriteFile", "(JI[B)V", (jlong)1, (jint)0, bytes({1, 2})), "");
        EXPECT_EQ(callVoid(p, "sendCloseFile", "(J)V", (jlong)1), "");
        EXPECT_EQ(callVoid(p, "sendDirectory", "(Ljava/lang/String;J[Ljava/lang/String;Ljava/lang/String;)V",
                           str("d"), (jlong)1, strings({str("a.x")}), str(".x")),
                  "");
        EXPECT_EQ(callVoid(p, "sendRemove", "(Ljava/lang/String;)V", str("a")), "");
        EXPECT_EQ(callVoid(p, "sendMkdir", "(Ljava/lang/String;I)V", str("d"), (jint)0700), "");
    }
    EXPECT_EQ(callVoid(idleServer, "sendTimestamp", "(J)V", (jlong)5), "");
    ASSERT_EQ(callVoid(live->peer, "sendRemove", "(Ljava/lang/String;)V", str("marker")), "");
    std::unique_ptr<Message> m = live->end.next(10000);
    EXPECT_EQ(decode(m.get(), "s"), "21|s:marker");
    EXPECT_EQ(callInt(gone->peer, "closes"), 1);
    vmEnv()->DeleteGlobalRef(made);
    vmEnv()->DeleteGlobalRef(idleServer);
}

// A connection native and the clean-up meet under the manager's lock: a native finds its
// connection only while holding it, and clean-up clears the Java peer's address under it, so a
// native never reaches a connection that clean-up is freeing.
TEST_F(HaNativesInVm, NativesAndCleanUpMeetUnderTheManagersLock) {
    std::unique_ptr<Link> link = openLink();
    ASSERT_TRUE(link);
    jobject peer = link->peer;
    std::atomic<bool> returned{false};
    std::string thrown = "not run";
    primaryMgr->block.enter();
    std::thread caller([&] {
        JNIEnv* env = NULL;
        if (theVm->AttachCurrentThread((void**)&env, NULL) != JNI_OK) return;
        jclass c = env->GetObjectClass(peer);
        env->CallVoidMethod(peer, env->GetMethodID(c, "sendCloseFile", "(J)V"), (jlong)31);
        thrown = takeException(env);
        env->DeleteLocalRef(c);
        theVm->DetachCurrentThread();
        returned = true;
    });
    usleep(300 * 1000);
    EXPECT_FALSE(returned.load()) << "the native did not wait for the manager's lock";
    EXPECT_EQ(link->end.next(0), nullptr);
    primaryMgr->block.exit();
    caller.join();
    EXPECT_EQ(thrown, "");
    std::unique_ptr<Message> m = link->end.next(10000);
    EXPECT_EQ(decode(m.get(), "l"), "11|l:31");

    primaryMgr->block.enter();
    link->connection->close();
    usleep(300 * 1000);
    EXPECT_NE(nativePtr(peer), 0) << "clean-up cleared the address without the manager's lock";
    primaryMgr->block.exit();
    EXPECT_TRUE(link->waitCleanedUp(20000));
}

TEST_F(HaNativesInVm, AttachOnADaemonThreadKeepsOneEnvironmentAndDetachesWhenTheThreadEnds) {
    ASSERT_NE(primaryServer(), (jobject)NULL);
    AttachProbe* probe = new AttachProbe();
    probe->start();
    probe->join();
    ASSERT_NE(probe->first, (JNIEnv*)NULL);
    EXPECT_EQ(probe->second, probe->first);
    EXPECT_FALSE(probe->pendingAfterSecond) << "the pending exception was not cleared";
    char name[64];
    snprintf(name, sizeof name, "DaemonThread-%p", (void*)probe);
    EXPECT_EQ(probe->javaName, name);
    EXPECT_TRUE(probe->daemon);
    // The ended thread left the VM: its Java thread is no longer alive.
    ASSERT_NE(probe->javaThread, (jobject)NULL);
    EXPECT_TRUE(waitFor([&] { return !javaThreadAlive(probe->javaThread); }, 10000));
    vmEnv()->DeleteGlobalRef(probe->javaThread);
    delete probe;
}

TEST_F(HaNativesInVm, CallersThatAreNotDaemonThreadsGetNoEnvironment) {
    ASSERT_NE(primaryServer(), (jobject)NULL);
    const char* line = "HA: Error: Caller to qibJniAttach() is not a daemon thread";
    int savedJava = _debug_java.load();
    struct Row {
        int javaLevel;
        bool logged;
    };
    for (Row r : {Row{1, true}, Row{0, false}}) {
        LogCapture cap;
        _debug_java = r.javaLevel;
        // The VM's own thread that runs the tests, and a plain thread.
        EXPECT_EQ(_qibJniAttach(), (JNIEnv*)NULL);
        JNIEnv* fromPlain = (JNIEnv*)1;
        std::thread t([&] { fromPlain = _qibJniAttach(); });
        t.join();
        EXPECT_EQ(fromPlain, (JNIEnv*)NULL);
        EXPECT_EQ(cap.contains(line), r.logged) << "java level " << r.javaLevel;
    }
    _debug_java = savedJava;
}

// Runs last: the standby manager it makes starts its connection timer.
TEST_F(HaNativesInVm, StandbyPeerIsItsManager) {
    registration();
    Frame f;
    jobject client = make(kStandby, "()V");
    ASSERT_EQ(callVoid(client, "createPeer", "()V"), "");
    EXPECT_NE(nativePtr(client), 0);
    EXPECT_EQ(jvm, theVm);
    jlong first = nativePtr(client);
    EXPECT_EQ(callVoid(client, "createPeer", "()V"), "java.lang.IllegalStateException");
    EXPECT_EQ(nativePtr(client), first);
    vmEnv()->DeleteGlobalRef(client);
}

// Run with a class path whose stand-ins lack PrimaryHaConnection: that class's failure is described,
// and the classes registered before and after it are still bound.
TEST(HaNativesMissingClass, IsDescribedAndTheOtherClassesStillBind) {
    ASSERT_NE(vmEnv(), (JNIEnv*)NULL);
    jniComplaints = 0;
    EXPECT_NE(registration().find("com/drel/qibrane/ha/PrimaryHaConnection"), std::string::npos)
        << registration();
    EXPECT_FALSE(vmEnv()->ExceptionCheck());
    Frame f;
    jobject server = make(kServer, "()V");
    EXPECT_EQ(callVoid(server, "sendTimestamp", "(J)V", (jlong)5), "");
    jobject client = make(kStandby, "()V");
    EXPECT_EQ(callVoid(client, "createPeer", "()V"), "");
    EXPECT_NE(nativePtr(client), 0);
    EXPECT_EQ(jniComplaints.load(), 0) << "-Xcheck:jni reported a misuse";
    vmEnv()->DeleteGlobalRef(client);
    vmEnv()->DeleteGlobalRef(server);
}

}  // namespace
