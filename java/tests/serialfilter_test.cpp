/*
 * Converts Java objects to core values and back, and checks what each conversion step reports when
 * it refuses something. The round trips run under a serialization filter read from a temporary
 * properties file, which has to be loaded before the first conversion. The remaining tests need no
 * properties and look at single steps: a map that throws, a plain object and a class that is too
 * wide.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "directory/attributes.h"
#include "directory/dir.h"
#include "java/jconvert.h"
#include "java/qibjava.h"
#include "java/tests/jvm_env.h"
#include "runtime/message.h"
#include "runtime/properties.h"
#include "zem/any.h"

using namespace qibtest;

namespace {

jobject callConv(const char* method) {
    JNIEnv* e = env();
    jclass c = e->FindClass("qibtest/Conv");
    jmethodID m = e->GetStaticMethodID(c, method, "()Ljava/lang/Object;");
    jobject o = e->CallStaticObjectMethod(c, m);
    EXPECT_FALSE(e->ExceptionCheck()) << method;
    e->ExceptionClear();
    e->DeleteLocalRef(c);
    return o;
}

// Encodes the object and decodes it again; whether an object came back.
bool survives(const char* make) {
    JNIEnv* e = env();
    jobject o = callConv(make);
    Any* value = NULL;
    EXPECT_EQ(toCObject(e, o, &value), 0) << make;
    e->DeleteLocalRef(o);
    // No value counts as not surviving, even though the conversion returned 0.
    if (value == NULL) return false;
    EXPECT_EQ(value->getTypeId(), 101) << make;
    jobject back = NULL;
    EXPECT_EQ(toJavaObject(e, &back, value), 0) << make;
    delete value;
    // Both conversions are expected to return 0 even for a refused class, so the null reference is
    // what tells a refusal from a success.
    bool got = back != NULL;
    if (back != NULL) e->DeleteLocalRef(back);
    return got;
}

}  // namespace

// The filter is made on first use, so this test must be the first user in its process (ctest runs
// every test in a process of its own).
TEST(SerialFilterProperty, ThePropertyNamesTheAdmittedClasses) {
    Directory::init();
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/qibfilterXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/qibrane.properties";
    // Patterns are tried from left to right and the first match decides. A class under qibtest or
    // java matches early, while one under com.drel falls through to !* and is rejected.
    std::ofstream(path) << "java_serial_filter: maxdepth=20;qibtest.**;java.**;!*\n";
    s_setQibranePropertiesPath(path.c_str());
    ASSERT_TRUE(s_testQibraneProperties(false, NULL));
    EXPECT_TRUE(survives("outsider"));
    EXPECT_TRUE(survives("illegal"));
    EXPECT_FALSE(survives("serialThing"));  // com.drel is no longer admitted
    unlink(path.c_str());
    rmdir(dir);
}

TEST(ConvertSteps, AJavaExceptionInAStepGivesNoPartialMap) {
    JNIEnv* e = env();
    jobject map = make("qibtest/ThrowingAttributes", "()V");
    ASSERT_NE(map, nullptr);
    // The exception raised while the map is read must be consumed as well: the result is null and
    // nothing stays pending for the caller.
    EXPECT_EQ(unmakeAttributes(e, map), nullptr);
    EXPECT_FALSE(e->ExceptionCheck());
    e->DeleteLocalRef(map);
}

TEST(ConvertSteps, APlainJavaObjectIsHeldAsAJavaObjectValue) {
    JNIEnv* e = env();
    jobject o = make("java/lang/Object", "()V");
    Any* value = NULL;
    EXPECT_EQ(toCObject(e, o, &value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getTypeId(), 2431);
    EXPECT_FALSE(value->isOpaque());
    EXPECT_FALSE(e->ExceptionCheck());
    delete value;
    e->DeleteLocalRef(o);
}

TEST(ConvertSteps, AClassWithMoreThan255FieldsIsRefused) {
    JNIEnv* e = env();
    jobject o = make("com/drel/qibtest/Wide", "()V");
    Message m(0);
    int id = 0;
    LogCapture log;
    // The inner step returns 17 and logs the reason; toCObject turns the same refusal into 18 and
    // leaves the value null.
    EXPECT_EQ(__complexToCObject(&id, &m, e, o), 17);
    EXPECT_NE(log.text().find("com.drel.qibtest.Wide has more than 255 fields"), std::string::npos) << log.text();
    Any* value = NULL;
    EXPECT_EQ(toCObject(e, o, &value), 18);
    EXPECT_EQ(value, nullptr);
    e->DeleteLocalRef(o);
}
