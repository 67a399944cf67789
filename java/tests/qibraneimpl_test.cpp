// The library object's natives, patterns, properties, DirNameEntry.createFromString, the desktop
// opener and the time hooks, called through the VM as Java calls them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "directory/attributes.h"
#include "directory/netclientspi.h"
#include "java/qibjava.h"
#include "java/scriptdate.h"
#include "java/tests/jvm_env.h"
#include "runtime/properties.h"
#include "runtime/stringbuilder.h"
#include "runtime/thr.h"
#include "zem/any.h"
#include "zem/memoryfile.h"
#include "zem/parser.h"

using namespace qibtest;

namespace {

const char* const IMPL = "com/drel/qibrane/QibraneImpl";

// Each call is followed by the exception check the VM's checked mode asks for; a pending exception
// stays pending for the test to examine.
#define QIB_CHECKED_CALL(name, type, call) \
    template <class... A>                  \
    type name(A... a) {                    \
        type r = env()->call(a...);        \
        env()->ExceptionCheck();           \
        return r;                          \
    }
// Each argument passes by value into a C variadic call, so it must already have the type the Java
// signature names. That is why callers write (jlong)0 or (jstring)NULL: a bare 0 would go in as an
// int.
QIB_CHECKED_CALL(callBool, jboolean, CallBooleanMethod)
QIB_CHECKED_CALL(callInt, jint, CallIntMethod)
QIB_CHECKED_CALL(callObj, jobject, CallObjectMethod)
QIB_CHECKED_CALL(callStaticObj, jobject, CallStaticObjectMethod)
QIB_CHECKED_CALL(callStaticInt, jint, CallStaticIntMethod)
QIB_CHECKED_CALL(callStaticBool, jboolean, CallStaticBooleanMethod)
QIB_CHECKED_CALL(callStaticDouble, jdouble, CallStaticDoubleMethod)
template <class... A>
void callVoidId(A... a) {
    env()->CallVoidMethod(a...);
    env()->ExceptionCheck();
}

// The local references one test makes, released when it ends.
struct LocalFrame {
    // Tests declare the frame first, so it is destroyed last, after the locals that may still use
    // its references. Popping with NULL carries no reference out, so what js() and the call
    // helpers returned inside the frame ends here.
    LocalFrame() { env()->PushLocalFrame(512); }
    ~LocalFrame() { env()->PopLocalFrame(NULL); }
};

jobject newImpl(const char* cls = IMPL) { return make(cls, "()V"); }

// The method is looked up on the object's runtime class, so an inherited or overriding one is
// found as well, and sig must match it exactly, return type included. The variadic arguments get
// no type check: pass JNI types only. A thrown exception is left pending for the test or
// pendingMessage() to take.
jobject callObject(jobject o, const char* name, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(o);
    jmethodID m = e->GetMethodID(c, name, sig);
    e->DeleteLocalRef(c);
    va_list ap;
    va_start(ap, sig);
    jobject r = e->CallObjectMethodV(o, m, ap);
    va_end(ap);
    e->ExceptionCheck();
    return r;
}

void callVoid(jobject o, const char* name, const char* sig, ...) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(o);
    jmethodID m = e->GetMethodID(c, name, sig);
    e->DeleteLocalRef(c);
    va_list ap;
    va_start(ap, sig);
    e->CallVoidMethodV(o, m, ap);
    va_end(ap);
    e->ExceptionCheck();
}

// The pending exception's message, cleared; "" when none is pending.
std::string pendingMessage() {
    JNIEnv* e = env();
    if (!e->ExceptionCheck()) return "";
    // The reference has to be taken before the clear, because ExceptionOccurred returns null
    // afterwards. The clear has to come before getMessage, because JNI does not allow a Java
    // method call while an exception is pending.
    jthrowable t = e->ExceptionOccurred();
    e->ExceptionClear();
    jobject m = callObject(t, "getMessage", "()Ljava/lang/String;");
    e->DeleteLocalRef(t);
    return take(m);
}

jstring js(const char* s) {
    jstring j = env()->NewStringUTF(s);
    env()->ExceptionCheck();
    return j;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(QibraneImpl, SmallNatives) {
    LocalFrame frame;
    JNIEnv* e = env();
    jobject impl = newImpl();
    LogCapture log;
    callVoid(impl, "log", "(Ljava/lang/String;)V", js("from the java side"));
    callVoid(impl, "log", "(Ljava/lang/String;)V", (jstring)NULL);
    EXPECT_NE(log.text().find("from the java side"), std::string::npos);

    std::string a = take(callObject(impl, "makeGUID", "()Ljava/lang/String;"));
    std::string b = take(callObject(impl, "makeGUID", "()Ljava/lang/String;"));
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);

    jclass c = e->GetObjectClass(impl);
    EXPECT_EQ(callInt(impl, e->GetMethodID(c, "getNetClientMode", "()I")), NetClientSPI::getMode());
    EXPECT_EQ(callObject(impl, "getAssetMapper", "()Lcom/drel/qibrane/AssetMapper;"), nullptr);
    EXPECT_EQ(callObject(impl, "createAnyArray", "()Lcom/drel/qibrane/AnyArray;"), nullptr);

    // The map holds a counted reference to a new, empty core map.
    jobject map = callObject(impl, "createAttributes", "()Lcom/drel/qibrane/Attributes;");
    ASSERT_NE(map, nullptr);
    jclass zm = e->FindClass("com/drel/qibrane/zem/impl/ZemMapCImpl");
    EXPECT_TRUE(e->IsInstanceOf(map, zm));
    jlong key = e->GetLongField(map, e->GetFieldID(zm, "_nativePtr", "J"));
    ObjRef* ref = keyedRef(key);
    ASSERT_NE(ref, nullptr);
    Attributes* attrs = dynamic_cast<Attributes*>(ref->getTarget());
    ASSERT_NE(attrs, nullptr);
    // A count of 1 means the key's reference is the only owner, so a leaked extra reference would
    // show here. attrs is borrowed from that reference and must not be used once the key is
    // closed.
    EXPECT_EQ(attrs->refCount(), 1);
    closeKeyedRef(key);
    e->DeleteLocalRef(zm);
    e->DeleteLocalRef(map);
    e->DeleteLocalRef(c);
    e->DeleteLocalRef(impl);
}

TEST(QibraneImpl, PatternNatives) {
    LocalFrame frame;
    JNIEnv* e = env();
    jclass c = e->FindClass("com/drel/qibrane/regex/DrelPattern");
    jmethodID create =
        e->GetStaticMethodID(c, "createPattern", "(Ljava/lang/String;I)Lcom/drel/qibrane/regex/DrelPattern;");
    jmethodID matches = e->GetMethodID(c, "matches", "(Ljava/lang/String;)Z");
    jmethodID isError = e->GetMethodID(c, "isError", "()Z");
    jmethodID message = e->GetMethodID(c, "getErrorMessage", "()Ljava/lang/String;");
    jmethodID close = e->GetMethodID(c, "close", "(J)V");
    jfieldID ptr = e->GetFieldID(c, "_nativePtr", "J");

    // The pattern has to cover the whole text: b+ accepts bbb and rejects bbbc, although bbbc
    // contains a match.
    jobject p = callStaticObj(c, create, js("b+"), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(callBool(p, matches, js("bbb")));
    EXPECT_FALSE(callBool(p, matches, js("bbbc")));
    EXPECT_FALSE(callBool(p, matches, (jstring)NULL));
    EXPECT_FALSE(callBool(p, isError));
    EXPECT_EQ(take(callObj(p, message)), "<null>");
    jobject ic = callStaticObj(c, create, js("B+"), 1);
    EXPECT_TRUE(callBool(ic, matches, js("bb")));

    // The unclosed group does not make createPattern throw or return null: the object comes back
    // and carries the error, to be asked for with isError and getErrorMessage.
    jobject bad = callStaticObj(c, create, js("(b"), 0);
    EXPECT_TRUE(callBool(bad, isError));
    EXPECT_NE(take(callObj(bad, message)), "<null>");

    callVoidId(p, close, (jlong)0);  // nothing to free
    EXPECT_FALSE(e->ExceptionCheck());
    // close is handed the pointer as an argument, and the field is zeroed right after it, so the
    // calls below find no pattern instead of a freed one. The object that carries an error goes
    // through the same steps.
    for (jobject o : {p, ic, bad}) {
        callVoidId(o, close, e->GetLongField(o, ptr));
        e->SetLongField(o, ptr, 0);
        // Without a core pattern: no match, and an error without a text.
        EXPECT_FALSE(callBool(o, matches, js("b")));
        EXPECT_TRUE(callBool(o, isError));
        EXPECT_EQ(take(callObj(o, message)), "<null>");
        e->DeleteLocalRef(o);
    }
    e->DeleteLocalRef(c);
}

TEST(QibraneImpl, PropertyNatives) {
    LocalFrame frame;
    JNIEnv* e = env();
    std::string path = ::testing::TempDir() + "qibimpl-" + std::to_string(getpid()) + ".properties";
    {
        std::ofstream f(path);
        f << "count: 42\nname: spot\nflag: on\nlevel: WARNING\nratio: 2.5\nbadint: x\n";
    }
    s_setQibranePropertiesPath(path.c_str());
    s_testQibraneProperties(false, NULL);
    jclass c = e->FindClass("com/drel/qibrane/QibraneProperties");
    jmethodID getInt = e->GetStaticMethodID(c, "getIntProperty", "(Ljava/lang/String;I)I");
    jmethodID getString = e->GetStaticMethodID(c, "getStringProperty",
                                               "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    jmethodID getBool = e->GetStaticMethodID(c, "getBooleanProperty", "(Ljava/lang/String;Z)Z");
    jmethodID getLevel = e->GetStaticMethodID(c, "getLevelProperty", "(Ljava/lang/String;I)I");
    jmethodID getDouble = e->GetStaticMethodID(c, "getDoubleProperty", "(Ljava/lang/String;D)D");

    EXPECT_EQ(callStaticInt(c, getInt, js("count"), 7), 42);
    EXPECT_EQ(callStaticInt(c, getInt, js("badint"), 7), 7);
    EXPECT_EQ(callStaticInt(c, getInt, js("missing"), 7), 7);
    EXPECT_EQ(take(callStaticObj(c, getString, js("name"), js("d"))), "spot");
    EXPECT_EQ(take(callStaticObj(c, getString, js("missing"), js("d"))), "d");
    EXPECT_EQ(take(callStaticObj(c, getString, js("missing"), (jstring)NULL)), "<null>");
    EXPECT_TRUE(callStaticBool(c, getBool, js("flag"), JNI_FALSE));
    EXPECT_FALSE(callStaticBool(c, getBool, js("missing"), JNI_FALSE));
    EXPECT_EQ(callStaticInt(c, getLevel, js("level"), 1), 4);
    EXPECT_EQ(callStaticDouble(c, getDouble, js("ratio"), 1.0), 2.5);
    EXPECT_EQ(callStaticDouble(c, getDouble, js("missing"), 1.5), 1.5);
    e->DeleteLocalRef(c);
    unlink(path.c_str());
}

TEST(QibraneImpl, DirNameEntryFromText) {
    LocalFrame frame;
    JNIEnv* e = env();
    jclass c = e->FindClass("com/drel/qibrane/DirNameEntry");
    jmethodID create =
        e->GetStaticMethodID(c, "createFromString", "(Ljava/lang/String;)Lcom/drel/qibrane/DirNameEntry;");
    jobject entry = callStaticObj(c, create, js("host:id=\"a b\""));
    ASSERT_NE(entry, nullptr) << pendingMessage();
    EXPECT_EQ(take(callObject(entry, "getClassname", "()Ljava/lang/String;")), "host");
    // The stand-in prints the typed attribute: type, kind, then the quoted text.
    EXPECT_EQ(
        take(callObject(entry, "getStringAttribute", "(Ljava/lang/String;)Ljava/lang/String;", js("id"))),
        "(7/1)\"a b\"");
    // The first text lacks the colon and the attributes and gives code 4; the second opens a quote
    // it never closes and gives code 1.
    struct {
        const char* text;
        int code;
    } bad[] = {{"host", 4}, {"\"host:", 1}};
    for (const auto& b : bad) {
        EXPECT_EQ(callStaticObj(c, create, js(b.text)), nullptr);
        ASSERT_TRUE(e->ExceptionCheck()) << b.text;
        jthrowable t = e->ExceptionOccurred();
        // Cleared before FindClass and the calls below, which JNI does not permit while an
        // exception is pending; t keeps the exception object alive for the checks.
        e->ExceptionClear();
        jclass dex = e->FindClass("com/drel/qibrane/DirectoryException");
        EXPECT_TRUE(e->IsInstanceOf(t, dex)) << b.text;
        EXPECT_EQ(callInt(t, e->GetMethodID(dex, "getErrorCode", "()I")), b.code) << b.text;
        e->DeleteLocalRef(dex);
        e->DeleteLocalRef(t);
    }
    e->DeleteLocalRef(c);
}

// A recording opener first on PATH: it writes its argument count and arguments, then exits with the
// status in its directory's "status" file.
class ShellExecute : public ::testing::Test {
protected:
    // The fake opener records its arguments first, then sleeps, and reads the status file last. A
    // caller that did not wait for it could not know the exit status on return. setStatus() takes
    // effect for the next open() without rewriting the script.
    void SetUp() override {
        char tmpl[] = "/tmp/qib-opener-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream f(dir + "/xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << dir << "/args'\nsleep 0.2\nexit $(cat '" << dir
          << "/status')\n";
        // Closed before the script can be run: Linux refuses to execute a file that is still open
        // for writing, and its text might not be flushed yet.
        f.close();
        chmod((dir + "/xdg-open").c_str(), 0755);
        setStatus(0);
        const char* p = getenv("PATH");
        oldPath = p ? p : "";
        // The directory goes in front of the old PATH, not in place of it, since the script itself
        // still needs sleep and cat from there.
        setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
        // Made before the test body pushes its LocalFrame, so that frame does not free it and
        // TearDown has to delete it.
        impl = newImpl();
    }
    void TearDown() override {
        // PATH comes back before system() runs: one test leaves it at /nonexistent, where the
        // shell would not find rm.
        setenv("PATH", oldPath.c_str(), 1);
        env()->DeleteLocalRef(impl);
        system(("rm -rf '" + dir + "'").c_str());
    }
    void setStatus(int s) { std::ofstream(dir + "/status") << s << "\n"; }
    void open(const char* verb, const char* arg) {
        callVoid(impl, "shellExecute", "(Ljava/lang/String;Ljava/lang/String;)V", js(verb), js(arg));
        EXPECT_FALSE(env()->ExceptionCheck());
    }
    std::string dir, oldPath;
    jobject impl;
};

TEST_F(ShellExecute, TheArgumentReachesTheOpenerAsOneEntryAndNoShellRunsIt) {
    LocalFrame frame;
    LogCapture log;
    // A shell given this text would split it at the space and run touch after the semicolon. The
    // opener must record one argument with the text unchanged, and the file X must not appear.
    std::string arg = "a b;touch " + dir + "/X";
    open("open", arg.c_str());
    EXPECT_EQ(readFile(dir + "/args"), "1\n" + arg + "\n");
    EXPECT_NE(log.text().find("Will try running 'xdg-open " + arg + "'"), std::string::npos);
    EXPECT_EQ(log.text().find("returned exit status"), std::string::npos);
    EXPECT_NE(access((dir + "/X").c_str(), F_OK), 0);
}

TEST_F(ShellExecute, FailuresAreLoggedAfterTheOpenerEnded) {
    LocalFrame frame;
    LogCapture log;
    setStatus(1);
    open("open", "file.txt");
    // The native waited: the opener has written its record and the line is there on return.
    EXPECT_EQ(readFile(dir + "/args"), "1\nfile.txt\n");
    EXPECT_NE(log.text().find("'xdg-open file.txt' returned exit status"), std::string::npos);

    // xdg-open would read a leading dash as an option; such an argument ends in the "Unable to
    // run" line.
    open("open", "-n");
    EXPECT_NE(log.text().find("Unable to run 'xdg-open -n'"), std::string::npos);
    // The earlier record is removed so that its absence further down proves that the other verbs
    // started nothing.
    unlink((dir + "/args").c_str());

    LogCapture quiet;
    open("edit", "file.txt");
    open(NULL, "file.txt");
    EXPECT_EQ(quiet.text(), "");
    EXPECT_NE(access((dir + "/args").c_str(), F_OK), 0);

    // The one directory on this PATH does not exist, so the program cannot be found at all.
    setenv("PATH", "/nonexistent", 1);
    LogCapture missing;
    open("open", "file.txt");
    EXPECT_NE(missing.text().find("Unable to run 'xdg-open file.txt'"), std::string::npos);
}

// ---------------------------------------------------------------- time hooks

namespace {

struct Scripted {
    bool ok;
    std::string output;
};

// Each run builds its own root scope, so no script variable survives into the next run. out stands
// before the parser that points to it and is therefore destroyed after it. A script that fails to
// parse is not executed; output printed before a failure is still returned.
Scripted runScript(const char* script) {
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    MemoryFile out;
    Parser p("t.js", script, root.get(), 1, 0, false);
    p.outputFile = &out;
    bool ok = p.parseScript() && p.executeScript(NULL, root.get());
    const char* t = out.textBuffer ? out.textBuffer->get() : NULL;
    return Scripted{ok, t ? t : ""};
}

class ScriptThread : public DaemonThread {
public:
    // The object lives on the test's stack and its result is read after join(), so the thread must
    // not delete it when run() ends.
    explicit ScriptThread(const char* s) : script(s) { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        result = runScript(script);
    }
    const char* script;
    Scripted result;
};

class TimeHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // A static field keeps its value from one test to the next, and the fallback test leaves
        // mode at 2.
        setStatic("mode", 0);
        impl = newImpl("qibtest/TimeQibrane");
        callVoid(impl, "open", "()V");
        ASSERT_FALSE(env()->ExceptionCheck());
        Date::setDebugTime(1000, 0);
    }
    void TearDown() override {
        // The hooks stay for the process; the other tests of this binary run without them.
        _java_build_tm = NULL;
        _java_build_time = NULL;
        Date::setDebugTime(-1, -1);
        env()->DeleteLocalRef(impl);
    }
    void setStatic(const char* name, int v) {
        jclass c = env()->FindClass("qibtest/TimeQibrane");
        env()->SetStaticIntField(c, env()->GetStaticFieldID(c, name, "I"), v);
        env()->DeleteLocalRef(c);
    }
    std::string staticText(const char* name) {
        jclass c = env()->FindClass("qibtest/TimeQibrane");
        jobject v = env()->GetStaticObjectField(c, env()->GetStaticFieldID(c, name, "Ljava/lang/String;"));
        env()->DeleteLocalRef(c);
        return take(v);
    }
    long long lastMillis() {
        jclass c = env()->FindClass("qibtest/TimeQibrane");
        long long v = env()->GetStaticLongField(c, env()->GetStaticFieldID(c, "lastMillis", "J"));
        env()->DeleteLocalRef(c);
        return v;
    }
    jobject impl;
};

}  // namespace

TEST_F(TimeHooks, ScriptDatesTakeTheirFieldsFromJava) {
    LocalFrame frame;
    // The script's TZ variable is the zone Java is asked for, as lastZone shows below. Day 2 and
    // weekday 6 cannot come from the fixed clock, whose 1000 seconds fall on January 1, 1970, a
    // Thursday.
    Scripted s = runScript(
        "var TZ = 'Pacific/Test'; var d = new Date(); console.println(d.getDate());"
        "console.println(d.getDay()); console.print(d.toString());");
    ASSERT_TRUE(s.ok);
    // The zone text is cut to its 12-byte buffer.
    EXPECT_EQ(s.output, "2\n6\nSat Jan 02 1999 11:22:33 GMT-0330 (JAVAZONE-LO)");
    EXPECT_EQ(lastMillis(), 1000000);
    EXPECT_EQ(staticText("lastZone"), "Pacific/Test");

    // today: Java's fields at midnight go back through buildTime, whose seconds the date keeps.
    s = runScript("var t = Date.today(); console.print(t.toJSON());");
    ASSERT_TRUE(s.ok);
    // The fields are in struct tm form: 99 is 1999 counted from 1900, month 0 is January, and day
    // 2 is the plain day. The three zeros are the midnight that today asks for.
    EXPECT_EQ(staticText("lastFields"), "99-0-2 0:0:0");
    EXPECT_EQ(s.output.substr(0, 10), "1999-01-02");  // toJSON also asks Java, for the UTC fields
    // The date kept 12345 seconds from buildTime, and toJSON passed them back to Java as 12345 *
    // 1000.
    EXPECT_EQ(lastMillis(), 12345000);

    // From a core thread, attached on the way.
    ScriptThread t("var d = new Date(); console.print(d.getDate());");
    t.start();
    t.join();
    EXPECT_TRUE(t.result.ok);
    EXPECT_EQ(t.result.output, "2");
    char name[64];
    snprintf(name, sizeof name, "DaemonThread-%p", (void*)&t);
    EXPECT_EQ(staticText("lastThread"), name);
}

TEST_F(TimeHooks, AThrowingOrSilentJavaSideFallsBackToTheSystem) {
    LocalFrame frame;
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // The fallback uses the system's zone, so it is pinned to UTC, and tzset makes the C library
    // read it again.
    setenv("TZ", "UTC0", 1);
    tzset();
    for (int mode : {1, 2}) {
        setStatic("mode", mode);
        LogCapture log;
        Scripted s = runScript("var d = new Date(); console.print(d.toJSON());");
        ASSERT_TRUE(s.ok) << mode;
        // 1000 seconds are 16 minutes and 40 seconds, hence 00:16:40 on the first day of 1970.
        EXPECT_EQ(s.output, "1970-01-01T00:16:40.000Z") << mode;
        EXPECT_EQ(lastMillis(), 1000000) << mode;
        EXPECT_FALSE(env()->ExceptionCheck());
        if (mode == 1) {
            // The binding reported and cleared the exception; a setDate still rebuilds the time.
            Scripted t = runScript("var d = new Date(); d.setDate(3); console.print(d.toJSON());");
            ASSERT_TRUE(t.ok);
            EXPECT_EQ(t.output.substr(0, 10), "1970-01-03");
        }
    }
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
