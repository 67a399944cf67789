/*
 * Checks the conversions between core values and Java objects in both directions, comparing the
 * Java side as text made by a Java helper class and the core side by value and type word. Scalars,
 * arrays, maps, names and ACLs are converted directly, while instances of other classes travel as
 * encoded bytes that carry a type id, and that id must be tied to a class before they can be
 * decoded. Registrations go through a static Java method and no test here undoes them, so tests
 * use separate ids or register again. The helper that shows an object also deletes its reference,
 * so a conversion back has to run first or work on a second reference.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/records.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/log.h"
#include "runtime/message.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

// Java class whose static methods build the test objects, describe them as text and register ids.
// They are found by name and signature through JNI, so renaming one there breaks the lookup here
// at run time, not at compile time.
const char* const CONV = "qibtest/Conv";

// Conv.show of o: the class and value, as the tests compare them. Deletes o.
std::string show(jobject o) {
    JNIEnv* e = env();
    jclass c = e->FindClass(CONV);
    jmethodID m = e->GetStaticMethodID(c, "show", "(Ljava/lang/Object;)Ljava/lang/String;");
    jobject s = e->CallStaticObjectMethod(c, m, o);
    EXPECT_FALSE(e->ExceptionCheck());
    // JNI allows few calls while an exception is pending, so it is cleared once reported;
    // otherwise the deletions below and the rest of the test would run in that state.
    e->ExceptionClear();
    e->DeleteLocalRef(c);
    // The caller's local reference ends here. A test that needs the object afterwards takes a
    // NewLocalRef first.
    if (o != NULL) e->DeleteLocalRef(o);
    return take(s);
}

// Ties a type id to a class name for the decoder. Registering an id again is allowed and the newer
// class then wins, so a test can register what it needs without knowing what ran before it.
void registerClass(int id, const char* cls) {
    JNIEnv* e = env();
    jstring name = e->NewStringUTF(cls);
    jclass c = e->FindClass(CONV);
    jmethodID m = e->GetStaticMethodID(c, "register", "(ILjava/lang/String;)V");
    e->CallStaticVoidMethod(c, m, (jint)id, name);
    EXPECT_FALSE(e->ExceptionCheck());
    e->ExceptionClear();
    e->DeleteLocalRef(c);
    e->DeleteLocalRef(name);
}

std::string hex(const char* p, size_t n) {
    std::string out;
    // Two digits and the terminating NUL need three bytes.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        // The cast keeps bytes of 0x80 and above positive. Without it a signed char such as 0xbc
        // would widen to ffffffbc, and the small buffer would keep "fff" of it.
        snprintf(b, sizeof b, "%02x", (unsigned char)p[i]);
        out += b;
    }
    return out;
}

// Turns pairs of hex digits into bytes; spaces may stand between pairs but not inside one. A
// single digit left at the end is dropped, because the loop wants two characters.
std::string unhex(const char* h) {
    std::string out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        if (h[i] == ' ') {
            // Together with the loop's i += 2 this moves on by one character. In "0b 01" the space
            // is at 2, so i goes to 1 and then to 3, where the next pair starts. At index 0 the
            // unsigned i wraps and comes back to 1.
            i--;
            continue;
        }
        out += (char)strtol(std::string(h + i, 2).c_str(), NULL, 16);
    }
    return out;
}

// Decodes the item bytes into a Java object; the status, the object shown.
std::pair<int, std::string> decodeBytes(const std::string& bytes) {
    Message m(bytes.data(), bytes.size());
    jobject o = NULL;
    int rc = __complexToJavaObject(NULL, &m, env(), &o);
    // A failed decoding is shown too: an object that stayed NULL gives the text "null", so callers
    // can compare the status alone or both parts.
    return {rc, show(o)};
}

class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        Directory::init();
        // Empties the Java log recorder, so that what a test reads from "recorded" was logged
        // during that test.
        callStaticVoid("org/apache/commons/logging/LogFactory", "reset");
    }
    // An exception left pending would disturb the JNI calls of the next test, so it is reported
    // against the test that caused it.
    void TearDown() override { EXPECT_FALSE(env()->ExceptionCheck()); }
};

}  // namespace

// Each value takes two routes. The plain one gives an ordinary Java object and loses a string's
// second type number; the typed one wraps the value in an Attribute and must bring back the exact
// type word. For the string 0x60007 the low half 7 is the type and the high half 6 the second
// number, shown as (7/6).
TEST_F(ConvertTest, ScalarsAndStringsToJavaAndBack) {
    struct Case {
        Any* value;
        const char* plain;  // toJavaObject
        const char* typed;  // makeObjectFromAny
    } cases[] = {
        {new Any(true), "java.lang.Boolean:true", "com.drel.qibrane.Attribute:(2)true"},
        {new Any(-7), "java.lang.Integer:-7", "com.drel.qibrane.Attribute:(3)-7"},
        {new Any(1LL << 40), "java.lang.Long:1099511627776", "com.drel.qibrane.Attribute:(4)1099511627776"},
        {new Any(1.5f), "java.lang.Float:1.5", "com.drel.qibrane.Attribute:(5)1.5"},
        {new Any(2.25), "java.lang.Double:2.25", "com.drel.qibrane.Attribute:(6)2.25"},
        {new Any("text"), "java.lang.String:text", "com.drel.qibrane.Attribute:(7/1)\"text\""},
        {new Any("42", 0x60007u), "java.lang.String:42", "com.drel.qibrane.Attribute:(7/6)\"42\""},
        {new Any((const char*)NULL), "null", "com.drel.qibrane.Attribute:(7/1)null"},
    };
    JNIEnv* e = env();
    for (Case& c : cases) {
        jobject plain = NULL;
        EXPECT_EQ(toJavaObject(e, &plain, c.value), 0) << c.plain;
        jobject again = plain;
        Any* back = NULL;
        if (plain != NULL) {
            // The conversion back gets a reference of its own, which can be deleted at once, while
            // the first one lives on until show consumes it.
            jobject keep = e->NewLocalRef(plain);
            EXPECT_EQ(toCObject(e, keep, &back), 0);
            e->DeleteLocalRef(keep);
        }
        EXPECT_EQ(show(again), c.plain);
        if (back != NULL) {
            // Strings come back plain; the value itself is kept.
            Any want(*c.value);
            // A java.lang.String has no place for the second number, so "42" leaves as 7/6 and is
            // expected back as 7/1. The change is made on a copy, because the typed route below
            // still compares with the original.
            if (want.getType() == ANY_STRING) want.setMtsType(1);
            EXPECT_TRUE(*back == want) << c.plain;
            EXPECT_EQ(back->getTypeWord(), want.getTypeWord()) << c.plain;
        }
        delete back;

        jobject typed = makeObjectFromAny(e, c.value);
        // Must come before show, which deletes the reference to typed.
        Any* typedBack = unmakeObjectFromAny(e, typed);
        EXPECT_EQ(show(typed), c.typed);
        if (c.value->getType() == ANY_STRING && c.value->getText() == NULL) {
            EXPECT_EQ(typedBack, nullptr);  // a null string gives no value
        } else {
            ASSERT_NE(typedBack, nullptr) << c.typed;
            EXPECT_TRUE(*typedBack == *c.value) << c.typed;
            EXPECT_EQ(typedBack->getTypeWord(), c.value->getTypeWord()) << c.typed;
        }
        delete typedBack;
        delete c.value;
    }
}

// Null is treated differently in the two directions: a core null value gives status 18 and no
// object, while a Java null is a success that gives no core value.
TEST_F(ConvertTest, NullAndUndefinedValues) {
    JNIEnv* e = env();
    Any null;
    jobject o = NULL;
    EXPECT_EQ(toJavaObject(e, &o, &null), 18);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(makeObjectFromAny(e, &null), nullptr);
    EXPECT_EQ(makeObjectFromAny(e, NULL), nullptr);
    Any undefined(ANY_UNDEFINED);
    toJavaObject(e, &o, &undefined);  // either status; never an object
    EXPECT_EQ(o, nullptr);
    // Starts as a pointer that is not null, so the check below proves that toCObject writes NULL
    // itself and does not just leave the variable alone.
    Any* back = (Any*)1;
    EXPECT_EQ(toCObject(e, NULL, &back), 0);
    EXPECT_EQ(back, nullptr);
    // A typed null comes back as a null value.
    jobject typedNull = make("com/drel/qibrane/Attribute", "()V");
    Any* v = unmakeObjectFromAny(e, typedNull);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), ANY_NULL);
    delete v;
    e->DeleteLocalRef(typedNull);
}

TEST_F(ConvertTest, StringMtsTypeFourKeepsItsTypeWord) {
    JNIEnv* e = env();
    jstring s = e->NewStringUTF("yes");
    jobject a =
        callStaticObject(CONV, "stringAttribute", "(Ljava/lang/String;I)Ljava/lang/Object;", s, (jint)4);
    Any* v = unmakeObjectFromAny(e, a);
    ASSERT_NE(v, nullptr);
    // The second number 4 sits in the upper 16 bits and the string type 7 in the lower ones: 4 *
    // 65536 + 7 is 0x40007.
    EXPECT_EQ(v->getTypeWord(), 0x40007u);
    EXPECT_STREQ(v->getText(), "yes");
    delete v;
    e->DeleteLocalRef(a);
    e->DeleteLocalRef(s);
}

TEST_F(ConvertTest, SupplementaryCharactersAreStandardUtf8InTheCore) {
    JNIEnv* e = env();
    // One character in four bytes. JNI's modified UTF-8 would write it as two surrogates of three
    // bytes each, so a conversion that passed JNI's bytes straight on would fail the comparison at
    // the end.
    const char* text = "a\xF0\x9F\x98\x80z";  // U+1F600
    Any value(text);
    jobject s = NULL;
    ASSERT_EQ(toJavaObject(e, &s, &value), 0);
    // GetStringLength counts UTF-16 units, not characters or bytes.
    EXPECT_EQ(e->GetStringLength((jstring)s), 4);  // a, two surrogates, z
    Any* back = NULL;
    ASSERT_EQ(toCObject(e, s, &back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getText(), text);
    delete back;
    e->DeleteLocalRef(s);
}

TEST_F(ConvertTest, ArraysKeepAbsentElementsInPlace) {
    JNIEnv* e = env();
    AnyArray* inner = new AnyArray();
    inner->append(new Any(1));
    AnyArray* array = new AnyArray();
    array->append(new Any("a"));
    // The absent element has to keep its index. If it were dropped, the inner array would move
    // from index 2 to index 1.
    array->append(NULL);
    array->append(new Any((Translatable*)inner));
    Any value((Translatable*)array);
    jobject list = NULL;
    ASSERT_EQ(toJavaObject(e, &list, &value), 0);
    EXPECT_EQ(show(list), "com.drel.qibrane.AttributeArray:[(7/1)\"a\", null, (8)[(3)1]]");
    jobject typed = makeObjectFromAny(e, &value);
    // Same list as above, but the typed route wraps it in an Attribute of type 8 where the plain
    // route gives the AttributeArray itself.
    EXPECT_EQ(show(typed), "com.drel.qibrane.Attribute:(8)[(7/1)\"a\", null, (8)[(3)1]]");
}

TEST_F(ConvertTest, MapsAreCopiedNewestFirstWithDuplicates) {
    JNIEnv* e = env();
    Attributes core;
    core.addAttribute("a", new Any(1), 3);
    core.addAttribute("b", new Any("x"), 0);
    core.addAttribute("a", new Any(2), 5);
    core.addAttribute("empty", NULL, 0);
    Any value((Translatable*)new Attributes(core));
    jobject map = NULL;
    ASSERT_EQ(toJavaObject(e, &map, &value), 0);
    // show deletes map, and the Java map is needed once more at the end of the test.
    jobject keep = e->NewLocalRef(map);
    // The number after # is the third argument of addAttribute. Both entries named "a" survive,
    // 2#5 ahead of 1#3, because the later one was added last.
    EXPECT_EQ(show(map), "com.drel.qibrane.Attributes:{empty=null#0, a=(3)2#5, b=(7/1)\"x\"#0, a=(3)1#3}");
    EXPECT_EQ(show(_makeAttributes(e, NULL)), "null");

    // Java names "a", "b", "c" arrive with the last one newest; a null string gives no value.
    jclass sc = e->FindClass("java/lang/String");
    jobjectArray names = e->NewObjectArray(3, sc, NULL);
    jobjectArray values = e->NewObjectArray(3, sc, NULL);
    const char* n[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
        jstring s = e->NewStringUTF(n[i]);
        e->SetObjectArrayElement(names, i, s);
        // Leaves the value of "b" null while its name is set, which gives the entry without a
        // value in the expected order.
        if (i != 1) e->SetObjectArrayElement(values, i, s);
        e->DeleteLocalRef(s);
    }
    jobject javaMap = callStaticObject(
        CONV, "attributes", "([Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/Object;", names, values);
    Attributes* back = unmakeAttributes(e, javaMap);
    ASSERT_NE(back, nullptr);
    std::string order;
    // Walks the list itself, since a lookup by name would show neither the order nor an entry that
    // lacks a value.
    for (Attributes::AttrList* l = back->getHead(); l; l = l->next)
        order += std::string(l->name) + (l->getValue() ? "+" : "-");
    EXPECT_EQ(order, "c+b-a+");
    delete back;
    // A Java map given to toCObject is held directly.
    Any* held = NULL;
    ASSERT_EQ(toCObject(e, keep, &held), 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->getTypeId(), OBJ_ATTRIBUTES_ID);
    delete held;
    for (jobject o : {(jobject)sc, (jobject)names, (jobject)values, javaMap, keep}) e->DeleteLocalRef(o);
}

// Names are shared between entries: each conversion must still give every map and entry its own
// names, also when more distinct names pass than are kept, one is long, or one is outside the BMP.
TEST_F(ConvertTest, RepeatedAndManyDistinctNamesArriveIntact) {
    JNIEnv* e = env();
    std::vector<std::string> names;
    for (int i = 0; i < 700; i++) names.push_back("n" + std::to_string(i));
    names.push_back(std::string(100, 'L'));
    names.push_back("smile\xF0\x9F\x98\x80");
    for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < names.size(); i++) {
            // Visit the names forwards, then backwards, so replaced names are made again.
            const std::string& n = names[round == 0 ? i : names.size() - 1 - i];
            Attributes core;
            core.addAttribute(n.c_str(), new Any(n.c_str()), 0);
            core.addAttribute("index", new Any((int)i), 0);
            jobject map = _makeAttributes(e, &core);
            // Done before the reference to map is deleted; the core map that comes back belongs to
            // the test, which deletes it.
            Attributes* back = unmakeAttributes(e, map);
            ASSERT_NE(back, nullptr) << n;
            std::string got;
            for (Attributes::AttrList* l = back->getHead(); l; l = l->next) got += std::string(l->name) + ";";
            // The round trip reverses the order. "index" was added last and so leads in the core
            // and in Java; it is then added first to the new core map and ends up behind n.
            EXPECT_EQ(got, n + ";index;") << n;
            delete back;
            // There are over 1400 passes, so references are dropped in each one and do not pile up
            // in the local reference table.
            e->DeleteLocalRef(map);
            // The same text serves as class name and attribute name, so one entry uses the shared
            // name in both places.
            DirNameEntry entry(n.c_str(), n.c_str(), "v");
            jobject j = _makeDirNameEntry(e, &entry);
            // show reads the Java text as JNI's modified UTF-8.
            char* m = standardToModifiedUtf8(n.c_str());
            std::string shown = m;
            // The converted text is a malloc'ed copy, so it is released with free and not delete.
            free(m);
            EXPECT_EQ(show(j), "com.drel.qibrane.DirNameEntry:" + shown + " " + shown + "=(7/1)\"v\"") << n;
        }
    }
    EXPECT_FALSE(e->ExceptionCheck());
}

TEST_F(ConvertTest, AclsBothWays) {
    JNIEnv* e = env();
    Acl acl("U`owner`group```A,user,read");
    jobject j = makeAcl(e, &acl);
    Acl* back = unmakeAcl(e, j);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getText(), acl.getText());
    delete back;
    EXPECT_EQ(show(j), "com.drel.qibrane.Acl:acl:U`owner`group```A,user,read");
    EXPECT_EQ(makeAcl(e, NULL), nullptr);
}

// The text form decides the flags: one leading slash shows as "L-" and two as "-D". Angle brackets
// around a class name make it a pattern; around a value they make it an expression, shown with ~
// and without its brackets.
TEST_F(ConvertTest, NamesWithOneAndTwoLeadingSlashesPatternsAndExpressions) {
    struct Case {
        const char* text;
        const char* java;
    } cases[] = {
        {"/host:name=alpha/file:", "L- host name=(7/1)\"alpha\" file"},
        {"//dom:/host:", "-D dom host"},
        {"/<h*>:e=<re>", "L- <h*> ~e=re"},
    };
    JNIEnv* e = env();
    for (const Case& c : cases) {
        int err = -1;
        DirName* name = DirName::createFromString(c.text, &err);
        ASSERT_NE(name, nullptr) << c.text << " " << err;
        EXPECT_EQ(show(makeDirName(e, name)), std::string("com.drel.qibrane.DirName:") + c.java) << c.text;
        delete name;
    }
    DirNameEntry entry("h.*");
    // The pattern mark is a flag beside the name. className stays the bare "h.*", and the brackets
    // appear only in the text form.
    entry.isClassPattern = true;
    entry.setAttributeExpression("size", "size > 3");
    entry.setAttribute("n", 4);
    jobject j = _makeDirNameEntry(e, &entry);
    jobject keep = e->NewLocalRef(j);
    EXPECT_EQ(show(j), "com.drel.qibrane.DirNameEntry:<h.*> ~size=size > 3 n=(3)4");
    DirNameEntry* back = unmakeDirNameEntry(e, keep);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isClassPattern);
    EXPECT_STREQ(back->className, "h.*");
    // Attributes must come back in the order they were set, each with its own expression flag:
    // index 0 is the expression "size > 3" kept as text, index 1 the plain number 4.
    ASSERT_EQ(back->getAttributeCount(), 2);
    EXPECT_TRUE(back->isAttributeExpression(0));
    EXPECT_STREQ(back->getAttributeValue(0)->getText(), "size > 3");
    EXPECT_FALSE(back->isAttributeExpression(1));
    EXPECT_EQ(back->getAttributeValue(1)->getInt32(), 4);
    delete back;
    e->DeleteLocalRef(keep);
}

// Conv.parse hands back either the parsed name or a string describing what was thrown, so one text
// column covers both; the "java.lang.String:" prefix marks a throw. An open quote is a format
// error with code 1, whereas a name of 300 characters fails with code 3 as a plain
// DirectoryException.
TEST_F(ConvertTest, CreateFromStringThrowsByParseCode) {
    JNIEnv* e = env();
    std::string longName = "/" + std::string(300, 'x');
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"/host:name=alpha", "com.drel.qibrane.DirName:L- host name=(7/1)\"alpha\""},
        {"/host:name=\"alpha", "java.lang.String:com.drel.qibrane.NameFormatException 1 error"},
        {longName, "java.lang.String:com.drel.qibrane.DirectoryException 3 Missing or buffer too small"},
    };
    for (const Case& c : cases) {
        jstring s = e->NewStringUTF(c.text.c_str());
        EXPECT_EQ(show(callStaticObject(CONV, "parse", "(Ljava/lang/String;)Ljava/lang/Object;", s)), c.want);
        e->DeleteLocalRef(s);
    }
}

// The code picks the class, the code reported and the source of the message. 19 is reported as 13,
// and 29 as 15 with a text of its own. Codes 1, 12, 14 and 28 use the detail and fall back to the
// message when it is NULL; 15 has no such fallback, and an empty detail counts as none. Codes
// without a class of their own, such as 30 or 500, give DirectoryException with the message.
TEST_F(ConvertTest, ExceptionsByCode) {
    struct Case {
        int code;
        const char* detail;
        const char* message;
        const char* want;  // class, code, message
    } cases[] = {
        {1, "error", "Unmatched quote", "com.drel.qibrane.NameFormatException 1 error"},
        {1, NULL, "Unmatched quote", "com.drel.qibrane.NameFormatException 1 Unmatched quote"},
        {12, NULL, "Illegal Root Classname",
         "com.drel.qibrane.NameFormatException 12 Illegal Root Classname"},
        {3, "error", "Missing or buffer too small",
         "com.drel.qibrane.DirectoryException 3 Missing or buffer too small"},
        {13, "error", "Timeout", "com.drel.qibrane.TimeoutException 13 <null>"},
        {19, "error", "Login Timeout", "com.drel.qibrane.TimeoutException 13 <null>"},
        {14, "error", "Protocol Error", "com.drel.qibrane.DirectoryIOException 14 error"},
        {28, NULL, "Generic I/O Error", "com.drel.qibrane.DirectoryIOException 28 Generic I/O Error"},
        {15, "error", "Object Not Found", "com.drel.qibrane.NotFoundException 15 error"},
        {15, "", "Object Not Found", "com.drel.qibrane.NotFoundException 15 <null>"},
        {15, NULL, "Object Not Found", "com.drel.qibrane.NotFoundException 15 <null>"},
        {33, "dup", "Already exists", "com.drel.qibrane.AlreadyExistsException 33 dup"},
        {29, "error", "No Such Asset", "com.drel.qibrane.NotFoundException 15 No such asset"},
        {20, "error", "Login failure", "com.drel.qibrane.LoginException 20 <null>"},
        {21, "error", "Not Implemented", "com.drel.qibrane.NotImplementedException 21 <null>"},
        {23, "error", "Permission Denied", "com.drel.qibrane.PermissionDeniedException 23 <null>"},
        {25, "error", "Unexpected Java Exception", "com.drel.qibrane.UnexpectedJavaException 25 <null>"},
        {43, "error", "Must Restart", "com.drel.qibrane.DirectoryException 43 <null>"},
        {58, "error", "x", "com.drel.qibrane.NotManualTriggerException 58 <null>"},
        {70, "error", "x", "com.drel.qibrane.WorkflowConfirmationException 70 <null>"},
        {71, "error", "x", "com.drel.qibrane.BusyException 71 <null>"},
        {72, "error", "x", "com.drel.qibrane.IntegrityException 72 <null>"},
        {96, "error", "x", "com.drel.qibrane.NoLoginException 96 <null>"},
        {102, "error", "x", "com.drel.qibrane.wf.WorkflowException 102 <null>"},
        {103, "error", "x", "com.drel.qibrane.EndpointException 103 <null>"},
        {112, "error", "x", "com.drel.qibrane.grouping.exceptions.GroupException 112 <null>"},
        {30, "error", "thirty", "com.drel.qibrane.DirectoryException 30 thirty"},
        {0, "error", "zero", "com.drel.qibrane.DirectoryException 0 zero"},
        {-21, "error", "transport", "com.drel.qibrane.DirectoryException -21 transport"},
        {500, "error", "Unknown", "com.drel.qibrane.DirectoryException 500 Unknown"},
    };
    JNIEnv* e = env();
    jmethodID getMessage =
        e->GetMethodID(e->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;");
    // This method id may be used only on instances of _DirectoryExceptionClass or its subclasses,
    // so the loop relies on each result being one.
    jmethodID getCode = e->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
    for (const Case& c : cases) {
        // Length 0 and NULL mean that no serialized exception came along, which is why code 25
        // gives UnexpectedJavaException here.
        jobject x = makeExtDirectoryException(e, c.code, c.detail, c.message, 0, NULL);
        ASSERT_NE(x, nullptr) << c.code;
        ASSERT_FALSE(e->ExceptionCheck());
        jclass xc = e->GetObjectClass(x);
        std::string got = take(e->CallObjectMethod(xc, _Class_getName));
        jint code = e->CallIntMethod(x, getCode);
        ASSERT_FALSE(e->ExceptionCheck());
        got += " " + std::to_string(code);
        got += " " + take(e->CallObjectMethod(x, getMessage));
        EXPECT_EQ(got, c.want) << c.code;
        e->DeleteLocalRef(xc);
        e->DeleteLocalRef(x);
    }
}

// testException takes the pending exception, clears it and logs it under the given text. It
// returns the exception's own code if it has one (15), 25 for another Java exception, and 0 when
// nothing is pending.
TEST_F(ConvertTest, TestExceptionGivesTheCodeAndLogsTheException) {
    JNIEnv* e = env();
    jobject x = makeExtDirectoryException(e, 15, "gone", "Object Not Found", 0, NULL);
    e->Throw((jthrowable)x);
    EXPECT_EQ(testException(e, "lookup failed"), 15);
    EXPECT_FALSE(e->ExceptionCheck());
    jobject other = callStaticObject(CONV, "illegal", "()Ljava/lang/Object;");
    e->Throw((jthrowable)other);
    EXPECT_EQ(testException(e, "other failure"), 25);
    EXPECT_EQ(testException(e, "nothing"), 0);
    std::string logged = callStaticString("org/apache/commons/logging/LogFactory", "recorded");
    EXPECT_NE(logged.find("ERROR lookup failed | com.drel.qibrane.NotFoundException: gone"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("ERROR other failure | java.lang.IllegalArgumentException: bad argument"),
              std::string::npos)
        << logged;
    e->DeleteLocalRef(x);
    e->DeleteLocalRef(other);
}

// With bytes attached, code 25 rebuilds the original exception instead of the general one. A class
// the filter refuses does not make the call fail or leave an exception pending: the caller gets a
// DirectoryIOException with a fixed text.
TEST_F(ConvertTest, SerializedExceptionsComeBackOrFailTheFilter) {
    JNIEnv* e = env();
    jmethodID getMessage =
        e->GetMethodID(e->FindClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;");
    struct Case {
        const char* make;
        const char* want;
    } cases[] = {
        {"illegal", "java.lang.IllegalArgumentException bad argument"},
        {"outsider",
         "com.drel.qibrane.DirectoryIOException Exception thrown while decoding the returned exception.  "
         "Either this class was not found or it is not public."},
        {"jdkOutsider",
         "com.drel.qibrane.DirectoryIOException Exception thrown while decoding the returned "
         "exception.  Either this class was not found or it is not public."},
    };
    for (const Case& c : cases) {
        jobject thrown = callStaticObject(CONV, c.make, "()Ljava/lang/Object;");
        JavaObject* bytes = NULL;
        // Serializing is not filtered, so the outsiders are encoded without error too; they are
        // turned away only when the bytes are read back.
        ASSERT_EQ(opaqueJavaObjectToC(e, thrown, &bytes), 0);
        ASSERT_NE(bytes, nullptr);
        ASSERT_GT(bytes->length, 0u);
        jobject x = makeExtDirectoryException(e, 25, "error", "Unexpected Java Exception", (int)bytes->length,
                                              bytes->data);
        ASSERT_NE(x, nullptr);
        EXPECT_FALSE(e->ExceptionCheck());
        jclass xc = e->GetObjectClass(x);
        std::string got = take(e->CallObjectMethod(xc, _Class_getName));
        got += " " + take(e->CallObjectMethod(x, getMessage));
        EXPECT_EQ(got, c.want) << c.make;
        // Released only after the exception has been made, since bytes->data was passed to that
        // call as a bare pointer.
        delete bytes;
        e->DeleteLocalRef(xc);
        e->DeleteLocalRef(x);
        e->DeleteLocalRef(thrown);
    }
}

// Pins the encoded form byte for byte, then decodes the same bytes again. A change in field order,
// numbering or type codes fails here even if encoder and decoder still agree with each other.
TEST_F(ConvertTest, ReflectionEncodesTheMixedClassToGoldenBytes) {
    JNIEnv* e = env();
    jobject mixed = callStaticObject(CONV, "mixed", "()Ljava/lang/Object;");
    Any* value = NULL;
    ASSERT_EQ(toCObject(e, mixed, &value), 0);
    ASSERT_NE(value, nullptr);
    // The core holds such an object as its encoded bytes and type id, not as a converted
    // structure.
    EXPECT_TRUE(value->isOpaque());
    EXPECT_EQ(value->getTypeId(), 7100);
    // Fields 1..7: name, count, when, tags (no array), flag, items (container 7200 of one Leaf), big;
    // the static, transient and final fields take no number.
    const char* golden =
        "0900001bbc"
        "0b01060000000261 62"
        "0b020200000007"
        "0b0303 00000000000003e8"
        "0b0408"
        "0b050101"
        "0b060c00001c20 0900001c84 0b010200000004 0b0208 0a 0d"
        "0b0703ffffffffffffffff"
        "0a";
    std::string want = unhex(golden);
    // Both sides go through hex, so a mismatch is printed as readable digits; the spaces in golden
    // are gone after unhex.
    EXPECT_EQ(hex(value->getOpaqueBuffer(), value->getOpaqueLength()), hex(want.data(), want.size()));

    // Decoding has only the ids to go by, so the outer class and the class of the list's element
    // must both be registered before it. The encoding above ran ahead of these calls.
    registerClass(7100, "com.drel.qibtest.Mixed");
    registerClass(7300, "com.drel.qibtest.Leaf");
    auto got = decodeBytes(want);
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(got.second, "ab|5|9|7|1000|null|true|[leaf4]|-1");
    // A missing field keeps its constructor value; a field the class lacks is ignored.
    got = decodeBytes(unhex("0900001bbc 0b020200000063 0b09020000000a 0a"));
    EXPECT_EQ(got.first, 0);
    // Only the count, 99, comes from these bytes. The name "ctor" and the last number 3 are what
    // the constructor set.
    EXPECT_EQ(got.second, "ctor|5|9|99|null|null|false|null|3");
    jobject back = NULL;
    // The full value takes the public route here and must give the same text as the direct
    // decoding above.
    ASSERT_EQ(toJavaObject(e, &back, value), 0);
    EXPECT_EQ(show(back), "ab|5|9|7|1000|null|true|[leaf4]|-1");
    delete value;
    e->DeleteLocalRef(mixed);
}

TEST_F(ConvertTest, ReflectionDecodeFailures) {
    registerClass(7400, "com.drel.qibtest.NoDefault");
    registerClass(7100, "com.drel.qibtest.Mixed");
    // Must exist before the decoding starts, because the two messages checked at the end are
    // logged along the way.
    LogCapture log;
    struct Case {
        const char* bytes;
        int status;
    } cases[] = {
        {"09 00001f3f 0a", 17},                 // 7999: nothing registered
        {"09 00001ce8 0a", 26},                 // NoDefault
        {"09 00001bbc 0b060200000001 0a", 28},  // list field without container header
        {"08", 0},                              // the null object
        {"09 00001bbc 0b01", 18},               // cut short
    };
    // Only the status is compared. The null object is in the table to show that it is a success,
    // unlike the broken inputs around it.
    for (const Case& c : cases) EXPECT_EQ(decodeBytes(unhex(c.bytes)).first, c.status) << c.bytes;
    EXPECT_NE(log.text().find("Java: Warning: no registered java object id: 7999"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Java: Error: no default constructor for class: com.drel.qibtest.NoDefault"),
              std::string::npos)
        << log.text();
}

TEST_F(ConvertTest, TheNewerRegistrationOfAnIdWins) {
    registerClass(7500, "com.drel.qibtest.First");
    // 1d4c is 7500 in hex, the id just registered. Only the first 26 characters are compared: the
    // class name, the colon and the start of the object's own text.
    EXPECT_EQ(decodeBytes(unhex("0900001d4c0a")).second.substr(0, 26), "com.drel.qibtest.First:com");
    registerClass(7500, "com.drel.qibtest.Second");
    EXPECT_EQ(decodeBytes(unhex("0900001d4c0a")).second.substr(0, 27), "com.drel.qibtest.Second:com");
}

// The filter works on the way back to Java: every case is encoded with status 0 and id 101. A
// refused class then yields status 0 with a null object, so the status alone does not tell a
// refusal from a success.
TEST_F(ConvertTest, SerializableClassesWithoutIdTravelAsId101ThroughTheFilter) {
    JNIEnv* e = env();
    struct Case {
        const char* make;
        const char* want;
    } cases[] = {
        {"serialThing", "com.drel.qibtest.SerialThing:serial:s/3"},
        {"illegal", "java.lang.IllegalArgumentException:java.lang.IllegalArgumentException: bad argument"},
        {"outsider", "null"},
        {"jdkOutsider", "null"},
    };
    for (const Case& c : cases) {
        jobject o = callStaticObject(CONV, c.make, "()Ljava/lang/Object;");
        Any* value = NULL;
        ASSERT_EQ(toCObject(e, o, &value), 0) << c.make;
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->getTypeId(), 101) << c.make;
        jobject back = NULL;
        EXPECT_EQ(toJavaObject(e, &back, value), 0) << c.make;
        EXPECT_EQ(show(back), c.want) << c.make;
        delete value;
        e->DeleteLocalRef(o);
    }
}

TEST_F(ConvertTest, EncoderRefusals) {
    JNIEnv* e = env();
    struct Case {
        const char* make;
        int status;
    } cases[] = {{"nolist", 18}, {"cycle", 18}};
    for (const Case& c : cases) {
        jobject o = callStaticObject(CONV, c.make, "()Ljava/lang/Object;");
        Any* value = NULL;
        EXPECT_EQ(toCObject(e, o, &value), c.status) << c.make;
        // A failed conversion must leave no value behind, not even a partly encoded one.
        EXPECT_EQ(value, nullptr);
        e->DeleteLocalRef(o);
    }
    // Direct: the list field without its container id is 17.
    jobject o = callStaticObject(CONV, "nolist", "()Ljava/lang/Object;");
    Message m(0);
    int id = 0;
    // The inner encoder names the cause with 17, whereas toCObject reported 18 for the same object
    // above. Callers of the two functions see different codes.
    EXPECT_EQ(__complexToCObject(&id, &m, e, o), 17);
    e->DeleteLocalRef(o);
    jobject deep = callStaticObject(CONV, "deep", "(I)Ljava/lang/Object;", (jint)300);
    // Every direct call gets a fresh message, so nothing written by an encoding that failed is
    // carried into the next one.
    Message m2(0);
    // 300 levels are more than the encoder accepts. It gives up with 18, the status toCObject
    // reports for the cycle, instead of recursing to the end.
    EXPECT_EQ(__complexToCObject(&id, &m2, e, deep), 18);
    e->DeleteLocalRef(deep);
    // Not serializable, no id.
    jobject plain = make("java/lang/Thread", "()V");
    Message m3(0);
    EXPECT_EQ(__complexToCObject(&id, &m3, e, plain), 17);
    e->DeleteLocalRef(plain);
}
