// The Principal natives over principals built in the host, and the alert natives: a delivered
// alert read through its getters, and monitor alerts made by the host's factory and reported to
// its alert manager.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/alerts.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/enumeration.h"
#include "directory/principal.h"
#include "directory/searchhelper.h"
#include "java/nativeuse.h"
#include "java/principal.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

// A native of obj's class with sig, its result as text: strings as they are, String[] as
// "[a, b]", null as "<null>", booleans and ints in decimal.
std::string callOn(jobject obj, const char* method, const char* sig, ...) {
    // Chooses the JNI call from the return type in sig. The arguments must have exactly the types
    // sig names, because the VM reads them from the va_list by those letters.
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(obj);
    jmethodID m = e->GetMethodID(c, method, sig);
    EXPECT_NE(m, nullptr) << method;
    // The method ID stays valid without this reference, since obj keeps its class loaded.
    e->DeleteLocalRef(c);
    if (m == NULL) return "";
    // Takes what follows the last parenthesis: "(J)V" gives "V", and "()[Ljava/lang/String;" gives
    // "[Ljava/lang/String;", which falls through to the final branch.
    std::string ret = strrchr(sig, ')') + 1;
    va_list ap;
    va_start(ap, sig);
    std::string out;
    if (ret == "Z") {
        out = e->CallBooleanMethodV(obj, m, ap) ? "true" : "false";
    } else if (ret == "I") {
        out = std::to_string(e->CallIntMethodV(obj, m, ap));
    } else if (ret == "J") {
        out = std::to_string((long long)e->CallLongMethodV(obj, m, ap));
    } else if (ret == "V") {
        // A void call leaves out empty, so callers that want only the effect ignore the result.
        e->CallVoidMethodV(obj, m, ap);
    } else if (ret == "Ljava/lang/String;") {
        // take() checks for an exception before it reads the string, and deletes the reference.
        out = take(e->CallObjectMethodV(obj, m, ap));
    } else {
        jobject o = e->CallObjectMethodV(obj, m, ap);
        // The class lookup below must not run with an exception pending, so this branch checks
        // early. It needs its own va_end because it returns before the common one.
        if (e->ExceptionCheck()) {
            va_end(ap);
            e->ExceptionDescribe();
            ADD_FAILURE() << "Java exception from " << method;
            return "";
        }
        // Arrays and other objects are turned into text by a Java helper on the test class path.
        // Null is answered here without calling it.
        jclass conv = e->FindClass("qibtest/Conv");
        jmethodID show = e->GetStaticMethodID(conv, "show", "(Ljava/lang/Object;)Ljava/lang/String;");
        out = o == NULL ? "<null>" : take(e->CallStaticObjectMethod(conv, show, o));
        if (o != NULL) e->DeleteLocalRef(o);
        e->DeleteLocalRef(conv);
    }
    va_end(ap);
    // Catches exceptions from the primitive and void calls, and from the Java helper's lookup.
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        ADD_FAILURE() << "Java exception from " << method;
    }
    return out;
}

// A null pointer stays a null Java reference, which lets tests pass null arguments. The new local
// reference is not deleted by the callers; the test's local frame frees it.
jstring jstr(const char* s) { return s ? env()->NewStringUTF(s) : NULL; }

// Reads a long field that holds a native address, such as nativePtr. The tests cast it back to the
// core type or pass it to close.
jlong ptrOf(jobject o, const char* field) {
    JNIEnv* e = env();
    jclass c = e->GetObjectClass(o);
    jlong v = e->GetLongField(o, e->GetFieldID(c, field, "J"));
    e->DeleteLocalRef(c);
    return v;
}

// Sections are split by backquotes and fields by commas. After the leading 1 come the login
// section, the user's own section, and three native ones. The last two literals join in the middle
// of a name, giving carol@x-QIB-Vault/u.
const char kFull[] =
    "1`alice,lpw,staff,ops`alice@qib-drel/u,s3cretQ,Operators@qib-drel/g,Viewers@qib-drel/g`"
    "alice@unix/u,nativePw1,wheel,Administrators@x/g`bob@ldap/u,nativePw2,devs`carol@x-QIB-Vault/"
    "u,tok123,grp";

// Gives each test its own frame of local references. The helpers leave many behind, for strings,
// attributes and argument objects, and popping the frame frees them together. A reference made in
// a test is therefore invalid once TearDown has run.
class LocalFrame : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env()->PushLocalFrame(256), JNI_OK); }
    // NULL means that no reference is carried over into the outer frame.
    void TearDown() override { env()->PopLocalFrame(NULL); }
};

class JavaPrincipalTest : public LocalFrame {};

}  // namespace

TEST_F(JavaPrincipalTest, DefaultGroupIsTheFirstOfTheOwnSection) {
    // The group may come only from the user's own section. In the fourth row that section has an
    // empty group list and bob's section has the group g; the answer must be null and not g. Names
    // with too few fields or sections give null as well.
    struct Case {
        const char* name;
        const char* group;
    } cases[] = {
        {kFull, "Operators@qib-drel/g"},
        {"1`alice,lpw`alice@qib-drel/u,pw,Solo@qib-drel/g", "Solo@qib-drel/g"},
        {"1`alice,lpw`alice@qib-drel/u,pw,Solo@qib-drel/g`bob@unix/u,p,g", "Solo@qib-drel/g"},
        {"1`alice,lpw`alice@qib-drel/u,pw,`bob@unix/u,p,g", "<null>"},
        {"1`alice,lpw`alice@qib-drel/u,pw,", "<null>"},
        {"1`alice,lpw`alice@qib-drel/u", "<null>"},
        {"1`alice", "<null>"},
        {"no sections", "<null>"},
    };
    for (const Case& c : cases) {
        Principal p(c.name, "dom", "sig", 4);
        jobject jp = makePrincipalShadow(env(), &p);
        ASSERT_NE(jp, nullptr);
        EXPECT_EQ(callOn(jp, "getDefaultGroup", "()Ljava/lang/String;"), c.group) << c.name;
        // Each round closes the copy its Java object holds; the Principal on the stack is separate
        // and ends with the round.
        callOn(jp, "close", "(J)V", ptrOf(jp, "nativePtr"));
    }
}

TEST_F(JavaPrincipalTest, AccessorsGiveWhatTheCorePrincipalHolds) {
    Principal p(kFull, "dom", "sig", 42);
    jobject jp = makePrincipalShadow(env(), &p);
    ASSERT_NE(jp, nullptr);
    // The Java object owns a copy, not the host's principal.
    EXPECT_NE(ptrOf(jp, "nativePtr"), (jlong)(intptr_t)&p);
    EXPECT_EQ(getPrincipal(env(), jp)->session, 42);
    // Null goes through as null in both directions, from Java to the core and from the core to
    // Java.
    EXPECT_EQ(getPrincipal(env(), NULL), nullptr);
    EXPECT_EQ(makePrincipalShadow(env(), NULL), nullptr);
    EXPECT_EQ(callOn(jp, "getSessionId", "()I"), "42");
    EXPECT_EQ(callOn(jp, "getQibraneDomain", "()Ljava/lang/String;"), "dom");
    EXPECT_EQ(callOn(jp, "getEncodedString", "()Ljava/lang/String;"), kFull);
    // From here on, several expected values are asked of the core principal itself, so these
    // checks show that the native and the core agree, not that the core parsed the text correctly.
    char buf[128];
    ASSERT_EQ(p.getLoginUser(buf, sizeof buf), 0);
    EXPECT_EQ(callOn(jp, "getLoginUserS", "()Ljava/lang/String;"), buf);
    ASSERT_EQ(p.getQibraneUser(buf, sizeof buf), 0);
    EXPECT_EQ(callOn(jp, "getQibraneUserS", "()Ljava/lang/String;"), buf);
    // The caller owns this text and frees it after the comparison.
    char* auth = p.asAuthString();
    EXPECT_EQ(callOn(jp, "asAuthString", "()Ljava/lang/String;"), auth);
    free(auth);
    EXPECT_EQ(callOn(jp, "getQibraneGroups", "()[Ljava/lang/String;"),
              "[Operators@qib-drel/g, Viewers@qib-drel/g]");
    EXPECT_EQ(callOn(jp, "getLoginGroups", "()[Ljava/lang/String;"), "[staff, ops]");
    EXPECT_EQ(callOn(jp, "getNativeUsers", "()[Ljava/lang/String;"),
              "[alice@unix/u, bob@ldap/u, carol@x-QIB-Vault/u]");
    // The list ends with a null pointer and is released with Principal::freeList, not free().
    char** groups = p.getNativeGroups("alice@unix/u");
    ASSERT_NE(groups, nullptr);
    std::string want = "[";
    // Builds the text in the form callOn returns: a and b give "[a, b", and the closing bracket is
    // added in the comparison below.
    for (int i = 0; groups[i]; i++) want += std::string(i ? ", " : "") + groups[i];
    Principal::freeList(groups);
    EXPECT_EQ(callOn(jp, "getNativeGroups", "(Ljava/lang/String;)[Ljava/lang/String;", jstr("alice@unix/u")),
              want + "]");
    // A full name, the same name without its suffix, and one that is absent. The core decides what
    // each should give.
    for (const char* g : {"Operators@qib-drel/g", "Operators", "Nobody"})
        EXPECT_EQ(callOn(jp, "containsQibraneGroup", "(Ljava/lang/String;)Z", jstr(g)),
                  p.containsQibraneGroup(g) ? "true" : "false")
            << g;
    // The X-login token of a service, whatever the letter case of either side.
    for (const char* s : {"Vault", "vault", "VAULT"})
        EXPECT_EQ(callOn(jp, "getXLoginToken", "(Ljava/lang/String;)Ljava/lang/String;", jstr(s)), "tok123")
            << s;
    // There is a native section for unix, but it is not an X-login, so it has no token to give.
    EXPECT_EQ(callOn(jp, "getXLoginToken", "(Ljava/lang/String;)Ljava/lang/String;", jstr("unix")), "<null>");
    callOn(jp, "close", "(J)V", ptrOf(jp, "nativePtr"));
    // A zero handle must be accepted without an exception.
    callOn(jp, "close", "(J)V", (jlong)0);
}

TEST_F(JavaPrincipalTest, EmptyListsAndMissingListsDifferAndLongTextsAreWhole) {
    // No native sections: empty arrays; no own groups: null.
    Principal bare("1`alice,lpw`alice@qib-drel/u,pw", "dom", "sig", 1);
    jobject jb = makePrincipalShadow(env(), &bare);
    EXPECT_EQ(callOn(jb, "getNativeUsers", "()[Ljava/lang/String;"), "[]");
    EXPECT_EQ(callOn(jb, "getNativeGroups", "(Ljava/lang/String;)[Ljava/lang/String;", jstr("x")), "[]");
    // A missing list must come out as null and a list with no entries as []; the core decides
    // which of the two applies here.
    EXPECT_EQ(callOn(jb, "getQibraneGroups", "()[Ljava/lang/String;"),
              bare.getQibraneGroups() == NULL ? "<null>" : "[]");
    callOn(jb, "close", "(J)V", ptrOf(jb, "nativePtr"));

    // Long enough to show a result cut short anywhere on the way: the comparisons below need all
    // 300, 2000 and 500 characters back, and the token is found by a service name of 200.
    std::string user(300, 'u'), group(2000, 'g'), service(200, 's');
    // The prefix is written X-qib- here and x-QIB- in kFull, so the token lookup must ignore
    // letter case in the prefix too.
    std::string name = "1`" + user + ",lpw`" + user + "@qib-drel/u,pw," + group + "`n@X-qib-" + service +
                       "/u," + std::string(500, 't');
    Principal big(name.c_str(), "dom", "sig", 1);
    jobject jg = makePrincipalShadow(env(), &big);
    EXPECT_EQ(callOn(jg, "getLoginUserS", "()Ljava/lang/String;"), user);
    EXPECT_EQ(callOn(jg, "getDefaultGroup", "()Ljava/lang/String;"), group);
    EXPECT_EQ(callOn(jg, "getXLoginToken", "(Ljava/lang/String;)Ljava/lang/String;", jstr(service.c_str())),
              std::string(500, 't'));
    callOn(jg, "close", "(J)V", ptrOf(jg, "nativePtr"));

    // A wrapper without a core principal answers null, false and 0.
    jobject empty = make("com/drel/qibrane/Principal", "()V");
    // No close follows, because this object never had a core principal.
    EXPECT_EQ(callOn(empty, "getSessionId", "()I"), "0");
    EXPECT_EQ(callOn(empty, "getNativeUsers", "()[Ljava/lang/String;"), "<null>");
    EXPECT_EQ(callOn(empty, "containsQibraneGroup", "(Ljava/lang/String;)Z", jstr("g")), "false");
}

namespace {

class RecordingManager : public AlertManager {
public:
    void alertDestroyed(Alert* a) override { log.push_back(std::string("destroyed ") + a->guid); }
    void alertUpdated(Alert* a) override {
        std::string s = "updated gen=" + std::to_string(a->generation) + " id=" + (a->id ? a->id : "-") +
                        " args=" + std::to_string(a->argCount());
        log.push_back(s);
    }
    // Queued events leave no trace in log, so the counts below cover updates and destroyed alerts
    // only.
    void queueEvent(QibEvent*) override {}
    std::vector<std::string> log;
};

// Stands in for the host: a recording manager, an alert factory that reports to it, and the global
// pointer through which that factory is published. A test that wants a host calls hostFactory()
// first; one that does not leaves the pointer null.
class JavaAlertTest : public LocalFrame {
protected:
    // Makes the host's alert factory one that reports to manager; the name the alerts are about.
    jobject hostFactory() {
        // The manager is set before the factory is published, so no alert can be made without one.
        factory.setAlertManager(&manager);
        _serverAlertFactory = &factory;
        return make("com/drel/qibrane/DirName", "(Ljava/lang/String;)V", jstr("/host:name=h1"));
    }
    void TearDown() override {
        // The global must not outlive the factory, which is a member of this fixture and is
        // destroyed right after TearDown.
        _serverAlertFactory = NULL;
        LocalFrame::TearDown();
    }
    // Calls createAlert or createEvent, which share one signature. The result may be null without
    // an exception, which is what happens when no host factory is set.
    jobject factoryCall(const char* method, jobject name) {
        JNIEnv* e = env();
        jclass c = e->FindClass("com/drel/qibrane/monitor/AlertFactory");
        jmethodID m =
            e->GetStaticMethodID(c, method, "(Lcom/drel/qibrane/DirName;)Lcom/drel/qibrane/monitor/Alert;");
        jobject out = e->CallStaticObjectMethod(c, m, name);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            ADD_FAILURE() << "Java exception from " << method;
        }
        e->DeleteLocalRef(c);
        return out;
    }
    jobject attribute(const char* text) {
        return make("com/drel/qibrane/Attribute", "(Ljava/lang/String;)V", jstr(text));
    }
    // Builds a set with a single attribute. The signature names the declared parameter type Any
    // although an Attribute is passed, because JNI finds a method by its exact declared types.
    jobject attributes(const char* name, const char* value) {
        jobject a = make("com/drel/qibrane/Attributes", "()V");
        callOn(a, "setAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Any;I)V", jstr(name),
               attribute(value), 0);
        return a;
    }
    // Declared before factory and so destroyed after it, since factory holds a pointer to this
    // manager.
    RecordingManager manager;
    AlertFactory factory;
};

}  // namespace

TEST_F(JavaAlertTest, FactoryWithoutHostFactoryWarnsAndGivesNull) {
    // Must exist before the calls, as the log goes to its file only from this point on.
    LogCapture log;
    // Builds the name directly and not with hostFactory(), which would set the factory this test
    // needs absent.
    jobject name = make("com/drel/qibrane/DirName", "(Ljava/lang/String;)V", jstr("/host:name=h1"));
    EXPECT_EQ(factoryCall("createAlert", name), nullptr);
    EXPECT_EQ(factoryCall("createEvent", name), nullptr);
    std::string t = log.text();
    // Has to match the logged wording exactly as it is spelled.
    size_t first = t.find("WARNING: server AlertFactory has not be initialized");
    ASSERT_NE(first, std::string::npos) << t;
    // Starts one character past the first match, so one warning cannot count twice: createAlert
    // and createEvent must each log their own.
    EXPECT_NE(t.find("WARNING: server AlertFactory has not be initialized", first + 1), std::string::npos);
}

TEST_F(JavaAlertTest, MonitorAlertReportsEachUpdateAndKeepsTheLastAttributeSet) {
    jobject name = hostFactory();
    jobject a = factoryCall("createAlert", name);
    ASSERT_NE(a, nullptr);
    // The Java object owns this alert. The pointer lets the test look at the core side, but only
    // until close.
    Alert* core = (Alert*)(intptr_t)ptrOf(a, "nativePtr");
    ASSERT_NE(core, nullptr);
    EXPECT_FALSE(core->isEvent);
    ASSERT_NE(core->createdAbout, nullptr);

    JNIEnv* e = env();
    jclass attrClass = e->FindClass("com/drel/qibrane/Attribute");
    // The elements start out null, and index 1 is left that way.
    jobjectArray args = e->NewObjectArray(3, attrClass, NULL);
    e->SetObjectArrayElement(args, 0, attribute("one"));
    // The middle argument is null: it stays a null value in place.
    e->SetObjectArrayElement(args, 2, attribute("three"));
    const char* updateSig = "(IILjava/lang/String;[Lcom/drel/qibrane/Attribute;)V";
    // The null element counts as an argument, so the manager sees three.
    callOn(a, "update", updateSig, 3, 7, jstr("msg.first"), args);
    // An empty array after one of three shows that an update replaces the arguments instead of
    // adding to them, while the generation goes on from 1 to 2.
    callOn(a, "update", updateSig, 4, 8, jstr("msg.second"), e->NewObjectArray(0, attrClass, NULL));
    EXPECT_EQ(manager.log, (std::vector<std::string>{"updated gen=1 id=msg.first args=3",
                                                     "updated gen=2 id=msg.second args=0"}));
    // The first two arguments of update are the level and the error code; the values of the second
    // call, 4 and 8, must be the ones kept.
    EXPECT_EQ(core->level, 4);
    EXPECT_EQ(core->errorCode, 8);

    callOn(a, "setAttributes", "(Lcom/drel/qibrane/Attributes;)V", attributes("first", "1"));
    callOn(a, "setAttributes", "(Lcom/drel/qibrane/Attributes;)V", attributes("second", "2"));
    ASSERT_NE(core->attributes, nullptr);
    // The second setAttributes replaced the whole set, so first is gone. The addAttribute call
    // below then adds to the set that is there.
    EXPECT_EQ(core->attributes->getAttribute("first"), nullptr);
    EXPECT_STREQ(core->attributes->getStringAttribute("second"), "2");
    callOn(a, "addAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Attribute;)V", jstr("extra"),
           attribute("x"));
    EXPECT_STREQ(core->attributes->getStringAttribute("extra"), "x");

    jobject boom = make("java/lang/IllegalStateException", "(Ljava/lang/String;)V", jstr("boom"));
    callOn(a, "setException", "(Ljava/lang/Throwable;)V", boom);
    EXPECT_STREQ(core->exceptionMesg, "boom");
    // An exception without a message must clear the earlier text, not leave "boom" in place.
    callOn(a, "setException", "(Ljava/lang/Throwable;)V", make("java/lang/IllegalStateException", "()V"));
    EXPECT_EQ(core->exceptionMesg, nullptr);
    callOn(a, "setAcl", "(Lcom/drel/qibrane/Acl;)V",
           make("com/drel/qibrane/Acl", "(Ljava/lang/String;)V", jstr("o,g,rw")));
    ASSERT_NE(core->acl, nullptr);
    EXPECT_STREQ(core->acl->getText(), "o,g,rw");
    // Two updates were made, so two lines are expected; setting attributes, the exception or the
    // ACL must not call the manager.
    EXPECT_EQ(manager.log.size(), 2u) << "only updates report";

    // Closing an alert tells its manager that it is gone.
    std::string guid = core->guid;
    // The core alert ends here, which is why its guid was copied first. From this call on, core
    // must not be used.
    callOn(a, "close", "(J)V", ptrOf(a, "nativePtr"));
    // Close resets the field to zero, and that is how later calls on the Java object find no
    // alert.
    EXPECT_EQ(ptrOf(a, "nativePtr"), 0);
    EXPECT_EQ(manager.log.back(), "destroyed " + guid);
    // Without a core alert the update does nothing and throws nothing. The log stays at three
    // lines: two updates and one destroyed alert.
    callOn(a, "update", updateSig, 1, 1, jstr("after"), NULL);
    EXPECT_EQ(manager.log.size(), 3u);

    jobject ev = factoryCall("createEvent", name);
    ASSERT_NE(ev, nullptr);
    EXPECT_TRUE(((Alert*)(intptr_t)ptrOf(ev, "nativePtr"))->isEvent);
    callOn(ev, "close", "(J)V", ptrOf(ev, "nativePtr"));
    EXPECT_EQ(manager.log.size(), 3u) << "an event's end is not reported";
    e->DeleteLocalRef(attrClass);
}

// Alerts read or reported by one thread and closed by another, repeated: no native reads a freed
// alert (the sanitizer build reports one), and the natives after the close find none.
TEST_F(JavaAlertTest, AlertsClosedFromAnotherThreadOutliveTheNativesUnderWay) {
    jobject name = hostFactory();
    // Each round makes fresh alerts, because the closing thread uses them up; repetition gives the
    // two threads more chances to overlap.
    for (int round = 0; round < 10; round++) {
        int err = 0;
        Alert* core = new Alert(DirName::createFromString("/host:name=by", &err), NULL, false);
        // The alert is opened before its address goes to the Java constructor, as in the test of
        // the getters below.
        openAlert(core);
        jobject delivered = make("com/drel/qibrane/alert/Alert", "(JZ)V", (jlong)(intptr_t)core, JNI_FALSE);
        // Runs the threads on the Java side and returns a summary. The expected text covers both
        // phases: the getters worked while the alert was open and gave null after it was closed.
        EXPECT_EQ(take(callStaticObject("qibtest/Lifetimes", "readAlertWhileClosed",
                                        "(Lcom/drel/qibrane/alert/Alert;J)Ljava/lang/String;", delivered,
                                        (jlong)30)),
                  "used then null");
        jobject reported = factoryCall("createAlert", name);
        ASSERT_NE(reported, nullptr);
        // The same race for an alert from the host's factory, with updates being reported instead
        // of getters read.
        EXPECT_EQ(take(callStaticObject("qibtest/Lifetimes", "reportAlertWhileClosed",
                                        "(Lcom/drel/qibrane/monitor/Alert;J)Ljava/lang/String;", reported,
                                        (jlong)30)),
                  "used");
        // Keeps ten rounds from piling up references in the test's single local frame.
        env()->DeleteLocalRef(delivered);
        env()->DeleteLocalRef(reported);
    }
}

TEST_F(JavaAlertTest, DeliveredAlertGettersReadTheCoreAlert) {
    int err = 0;
    Alert* core = new Alert(DirName::createFromString("/host:name=by", &err), NULL, false);
    // The core keeps seconds and Java gets milliseconds: 1000000000 * 1000 = 1000000000000.
    core->time = 1000000000;
    openAlert(core);
    jobject a = make("com/drel/qibrane/alert/Alert", "(JZ)V", (jlong)(intptr_t)core, JNI_FALSE);
    EXPECT_EQ(callOn(a, "getTime", "()J"), "1000000000000");
    // An open alert without arguments gives an empty array; the wrapper without an alert further
    // down gives null.
    EXPECT_EQ(callOn(a, "getArgs", "()[Ljava/lang/Object;"), "[]");
    EXPECT_EQ(callOn(a, "getGuid", "()Ljava/lang/String;"), core->guid);
    // No update has been made, so the generation is still 0.
    EXPECT_EQ(callOn(a, "getGeneration", "()I"), "0");
    // The second constructor argument was NULL, so there is no name the alert is about, while the
    // name it was created by is there.
    EXPECT_EQ(callOn(a, "getCreatedAbout", "()Lcom/drel/qibrane/DirName;"), "<null>");
    // Only part of the text is compared, so the rest of the name's printed form may vary.
    EXPECT_NE(callOn(a, "getCreatedBy", "()Lcom/drel/qibrane/DirName;").find("host name=(7/1)\"by\""),
              std::string::npos);
    EXPECT_EQ(callOn(a, "getAcl", "()Lcom/drel/qibrane/Acl;"), "<null>");
    EXPECT_EQ(callOn(a, "getExceptionTrace", "()Ljava/lang/String;"), "<null>");
    callOn(a, "close", "(J)V", ptrOf(a, "nativePtr"));
    callOn(a, "close", "(J)V", (jlong)0);
    // A wrapper around address zero must answer with defaults and raise no exception.
    jobject none = make("com/drel/qibrane/alert/Alert", "(JZ)V", (jlong)0, JNI_FALSE);
    EXPECT_EQ(callOn(none, "getTime", "()J"), "0");
    EXPECT_EQ(callOn(none, "getArgs", "()[Ljava/lang/Object;"), "<null>");
    EXPECT_EQ(callOn(none, "isEvent", "()Z"), "false");
}

namespace {

// Builds the Java arguments for append: an entry with a class name and a name attribute, and an
// attribute set that may be empty.
class JavaResultsTest : public LocalFrame {
protected:
    jobject javaEntry(const char* cls, const char* name) {
        jobject e = make("com/drel/qibrane/DirNameEntry", "()V");
        callOn(e, "setClassname", "(Ljava/lang/String;)V", jstr(cls));
        callOn(e, "setAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Attribute;)V", jstr("name"),
               make("com/drel/qibrane/Attribute", "(Ljava/lang/String;)V", jstr(name)));
        return e;
    }
    jobject javaAttributes(const char* name, const char* value) {
        jobject a = make("com/drel/qibrane/Attributes", "()V");
        // A null name gives an empty set and not a null one, so a row can have attributes that
        // lack the one the filter wants.
        if (name != NULL)
            callOn(a, "setAttribute", "(Ljava/lang/String;Lcom/drel/qibrane/Any;I)V", jstr(name),
                   make("com/drel/qibrane/Attribute", "(Ljava/lang/String;I)V", jstr(value), 1), 0);
        return a;
    }
};

}  // namespace

TEST_F(JavaResultsTest, AppendKeepsOnlyEntriesTheSearchFilterAccepts) {
    // The filter takes entries of class host whose os is qibix. It lives on the stack, so it must
    // outlast its use by the enumeration, which is given only its address.
    DirNameEntry pattern("host");
    pattern.setAttribute("os", "qibix");
    SearchHelper filter;
    ASSERT_EQ(filter.set(&pattern, ""), 0);
    DirectoryEnumeration* core = new DirectoryEnumeration();
    core->setFilter(&filter);
    // As with the alerts, the core object is opened before Java gets its address.
    openDirectoryEnumeration(core);
    jobject e = make("com/drel/qibrane/DirectoryEnumeration", "(J)V", (jlong)(intptr_t)core);
    const char* appendSig =
        "(Lcom/drel/qibrane/DirNameEntry;Lcom/drel/qibrane/Attributes;Lcom/drel/qibrane/Acl;)V";
    struct Case {
        const char* name;
        const char* attr;
        const char* value;
        // The running total after the row, not the number added by it: h1 makes 1, h2 and h3 leave
        // it there, and h4 makes 2.
        int count;
    } cases[] = {
        {"h1", "os", "qibix", 1},  // meets the filter
        {"h2", "os", "other", 1},  // misses it: freed, not kept
        {"h3", NULL, NULL, 1},     // lacks the attribute, and so does its name
        {"h4", "os", "qibix", 2},
    };
    for (const Case& c : cases) {
        callOn(e, "append", appendSig, javaEntry("host", c.name), javaAttributes(c.attr, c.value),
               make("com/drel/qibrane/Acl", "(Ljava/lang/String;)V", jstr("o,g,rw")));
        EXPECT_EQ(core->getCount(), c.count) << c.name;
    }
    // Without a filter every entry is kept.
    core->setFilter(NULL);
    // This entry is of class user and has null attributes and a null ACL. With the filter removed
    // it is still counted: 2 + 1 = 3.
    callOn(e, "append", appendSig, javaEntry("user", "u1"), NULL, NULL);
    EXPECT_EQ(core->getCount(), 3);
    // The position starts before the first entry, so next() has to be called once before the
    // getters have anything to give.
    EXPECT_EQ(callOn(e, "getName", "()Lcom/drel/qibrane/DirNameEntry;"), "<null>") << "before the first next";
    EXPECT_EQ(callOn(e, "next", "()Z"), "true");
    EXPECT_NE(callOn(e, "getName", "()Lcom/drel/qibrane/DirNameEntry;"), "<null>");
    // Both kept host entries were appended with the same attributes and ACL, so these two texts
    // hold for either of them.
    EXPECT_EQ(callOn(e, "getAttributes", "()Lcom/drel/qibrane/Attributes;"),
              "com.drel.qibrane.Attributes:{os=(7/1)\"qibix\"#0}");
    EXPECT_EQ(callOn(e, "getAcl", "()Lcom/drel/qibrane/Acl;"), "com.drel.qibrane.Acl:acl:o,g,rw");
    // Ends the core enumeration, so core must not be used below.
    callOn(e, "close", "(J)V", (jlong)(intptr_t)core);
    callOn(e, "close", "(J)V", (jlong)0);
    // The remaining result wrappers are made around address zero: stepping and completion must
    // answer false, reading must answer null, and close must accept the zero.
    jobject ce = make("com/drel/qibrane/ClassEnumeration", "(J)V", (jlong)0);
    EXPECT_EQ(callOn(ce, "next", "()Z"), "false");
    EXPECT_EQ(callOn(ce, "get", "()Ljava/lang/String;"), "<null>");
    callOn(ce, "close", "(J)V", (jlong)0);
    jobject fr = make("com/drel/qibrane/FutureResult", "(J)V", (jlong)0);
    EXPECT_EQ(callOn(fr, "isComplete", "()Z"), "false");
    EXPECT_EQ(callOn(fr, "getResult", "()Ljava/lang/Object;"), "<null>");
    callOn(fr, "close", "(J)V", (jlong)0);
}
