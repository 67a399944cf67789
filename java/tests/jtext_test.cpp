/*
 * Checks text conversion between Java strings and UTF-8 in both directions, through the VM and on
 * plain bytes. Expected results come from tables of byte sequences or from the VM's own modified
 * UTF-8 passed through modifiedToStandardUtf8. Buffers that the converters allocate go through
 * own(), so a comparison can be a single expression. The last test follows a non-ASCII file name
 * through a Java call into the log.
 */
#include "java/jtext.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/log.h"

using namespace qibtest;

namespace {

// Takes ownership of a malloc'd result. Null becomes "<null>", so a conversion that gave nothing
// fails its comparison with readable text; free() accepts the null as well.
std::string own(char* p) {
    std::string s(p ? p : "<null>");
    free(p);
    return s;
}

}  // namespace

TEST(JavaText, RoundTripsThroughJavaStrings) {
    struct Case {
        const char* what;
        const char* text;
        // Counts UTF-16 units, not characters: a, one supplementary character and z give 1 + 2 + 1
        // = 4.
        int utf16Length;
    } cases[] = {
        {"ascii", "plain text", 10},
        {"two- and three-byte characters", "caf\xC3\xA9 \xE2\x82\xAC", 6},
        {"supplementary character as 4-byte UTF-8", "a\xF0\x9F\x98\x80z", 4},
        {"two supplementary characters", "\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF", 4},
        {"empty", "", 0},
    };
    JNIEnv* e = env();
    for (const Case& c : cases) {
        jstring s = utf8ToJstring(e, c.text);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(e->GetStringLength(s), c.utf16Length) << c.what;
        EXPECT_EQ(own(jstringToUtf8(e, s)), c.text) << c.what;
        e->DeleteLocalRef(s);
    }
}

TEST(JavaText, JavaSurrogatePairsBecomeFourByteUtf8) {
    JNIEnv* e = env();
    // D83D DE00 is U+1F600, since 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and its UTF-8 is F0 9F
    // 98 80. The final 0 is a counted unit of the string, not a terminator.
    const jchar units[] = {'x', 0xD83D, 0xDE00, 0};
    jstring s = e->NewString(units, 4);
    // A Java NUL keeps JNI's two-byte form, so the text stays one C string.
    EXPECT_EQ(own(jstringToUtf8(e, s)), "x\xF0\x9F\x98\x80\xC0\x80");
    e->DeleteLocalRef(s);
}

// Strings of every shape, short ones and ones too long for a native's own buffer, give the same
// text as JNI's modified UTF-8 with its surrogate pairs joined.
TEST(JavaText, StringArgumentsOfAnyLengthMatchJniUtf8) {
    struct Case {
        const char* what;
        std::u16string units;
        int repeat;
    } cases[] = {
        {"ascii", u"name", 1},
        {"empty", u"", 1},
        {"NUL inside", std::u16string(u"a\0b", 3), 1},
        {"two- and three-byte", u"caf\u00e9 \u20ac", 1},
        {"pair", u"x\xd83d\xde00y", 1},
        {"lone high half at the end", u"ab\xd83d", 1},
        {"lone low half", u"\xde00\x61\x62", 1},
        {"halves in the wrong order", u"\xde00\xd83d", 1},
        {"long ascii", u"0123456789", 40},
        {"long with pairs and halves", u"\xd83d\xde00-\u20ac\xd83d", 60},
    };
    JNIEnv* e = env();
    for (const Case& c : cases) {
        std::u16string all;
        // 40 copies of ten units make 400, and 60 copies of five make 300. Repeating the last row
        // also puts its lone high half right before the next copy's real pair.
        for (int i = 0; i < c.repeat; i++) all += c.units;
        jstring s = e->NewString((const jchar*)all.data(), (jsize)all.size());
        ASSERT_NE(s, nullptr) << c.what;
        const char* jni = e->GetStringUTFChars(s, NULL);
        std::string want = own(modifiedToStandardUtf8(jni));
        e->ReleaseStringUTFChars(s, jni);
        EXPECT_EQ(own(jstringToUtf8(e, s)), want) << c.what;
        {
            Utf8Arg arg(e, s);
            EXPECT_EQ(std::string(arg.text ? arg.text : "<null>"), want) << c.what;
        }
        {
            Utf8Arg asObject(e, (jobject)s);
            EXPECT_EQ(std::string(asObject.text ? asObject.text : "<null>"), want) << c.what;
        }
        e->DeleteLocalRef(s);
    }
    Utf8Arg none(e, (jstring)NULL);
    EXPECT_EQ(none.text, nullptr);
    // An object of another class must give null text and leave no exception pending.
    jobject notAString = make("java/lang/Object", "()V");
    Utf8Arg other(e, notAString);
    EXPECT_EQ(other.text, nullptr);
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(notAString);
}

TEST(JavaText, NullAndOtherClassesGiveNoText) {
    JNIEnv* e = env();
    EXPECT_EQ(jstringToUtf8(e, NULL), nullptr);
    EXPECT_EQ(utf8ToJstring(e, NULL), nullptr);
    jobject notAString = make("java/lang/Object", "()V");
    EXPECT_EQ(jstringToUtf8(e, notAString), nullptr);
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(notAString);
}

TEST(JavaText, InvalidCoreBytesStillMakeAString) {
    JNIEnv* e = env();
    // An impossible lead byte, a four-byte sequence cut after two bytes, and an encoded lone
    // surrogate. What the string holds is left open; it must exist, with no exception pending.
    for (const char* text : {"bad \xF8\x80 end", "cut \xF0\x9F", "lone \xED\xA0\xBD half"}) {
        jstring s = utf8ToJstring(e, text);
        EXPECT_NE(s, nullptr) << text;
        EXPECT_FALSE(e->ExceptionCheck()) << text;
        // An exception still pending here would break the JNI calls of the next round.
        e->ExceptionClear();
        if (s != NULL) e->DeleteLocalRef(s);
    }
}

TEST(JavaText, ByteConversionsLeaveAnythingElseAlone) {
    struct Case {
        const char* what;
        const char* standard;
        const char* modified;
    } cases[] = {
        {"supplementary", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
        {"lone high surrogate stays", "\xED\xA0\xBD", "\xED\xA0\xBD"},
        {"invalid lead byte stays", "\xF8\x80\x80\x80", "\xF8\x80\x80\x80"},
        {"truncated sequence stays", "\xF0\x9F\x98", "\xF0\x9F\x98"},
        {"modified NUL stays", "\xC0\x80", "\xC0\x80"},
    };
    for (const Case& c : cases) {
        // Each row runs both ways. U+1F600 splits into D83D and DE00, which encode as ED A0 BD and
        // ED B8 80; a row with equal columns must pass through both functions unchanged.
        EXPECT_EQ(own(standardToModifiedUtf8(c.standard)), c.modified) << c.what;
        EXPECT_EQ(own(modifiedToStandardUtf8(c.modified)), c.standard) << c.what;
    }
}

TEST(JavaText, SetLogTakesAPathWithSupplementaryCharacters) {
    JNIEnv* e = env();
    std::string path =
        ::testing::TempDir() + "qib-java-log-\xF0\x9F\x98\x80-" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    jclass lib = e->FindClass("com/drel/qibrane/QibLibrary");
    jmethodID setLog = e->GetStaticMethodID(lib, "setLog", "(Ljava/lang/String;)V");
    jmethodID logToStdout = e->GetStaticMethodID(lib, "logToStdout", "()V");
    // NewStringUTF expects modified UTF-8, so the four-byte character in the path has to go
    // through utf8ToJstring.
    jstring p = utf8ToJstring(e, path.c_str());
    e->CallStaticVoidMethod(lib, setLog, p);
    ASSERT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(p);
    ::testing::internal::CaptureStdout();
    // Standard output joins the file as a destination and does not replace it: the line logged
    // next is expected in both.
    e->CallStaticVoidMethod(lib, logToStdout);
    EXPECT_FALSE(e->ExceptionCheck());
    log(0, "line for the file and standard output");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("line for the file and standard output"), std::string::npos) << out;
    // The file was unlinked first, so opening it by the original bytes shows that the name came
    // through Java unchanged.
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    char buf[512] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_NE(std::string(buf, n).find("line for the file and standard output"), std::string::npos);
    unlink(path.c_str());
    e->DeleteLocalRef(lib);
}
