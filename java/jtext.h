// The one pair of text helpers every native uses between Java strings and the core's UTF-8.
// Characters outside the Basic Multilingual Plane cross as standard 4-byte UTF-8, not as the two
// 3-byte surrogate halves of JNI's modified UTF-8; everything else (NUL as C0 80, invalid bytes from
// the core) goes through exactly as JNI's own UTF-8 functions treat it.
#ifndef QIB_JAVA_JTEXT_H
#define QIB_JAVA_JTEXT_H

#include <jni.h>
#include <stdlib.h>

// The UTF-8 text of a Java string as a new heap copy the caller frees with free(). NULL for a null
// reference, an object that is not a String, or when the VM cannot give the text (nothing stays
// pending).
char* jstringToUtf8(JNIEnv* env, jobject s);
// A new local Java string of the core text. NULL for NULL text; NULL with an exception pending when
// the VM cannot make the string.
jstring utf8ToJstring(JNIEnv* env, const char* text);
// A new String[] of the first n texts. Filling stops at the first string the VM cannot make (the
// exception stays pending); NULL when the array cannot be made.
jobjectArray utf8ToJstringArray(JNIEnv* env, char* const* texts, jsize n);

// A String argument of a native as core text for the length of the native (NULL text for a null
// string). Short texts stay in the object itself: a name passed on every call costs no heap copy.
// An argument typed Object gives NULL text when it is not a String.
class Utf8Arg {
public:
    Utf8Arg(JNIEnv* env, jstring s);
    Utf8Arg(JNIEnv* env, jobject s);
    ~Utf8Arg();
    Utf8Arg(const Utf8Arg&) = delete;
    Utf8Arg& operator=(const Utf8Arg&) = delete;
    char* text;

private:
    char _room[128];
};

// The byte-level conversions behind the pair, for the tests: each returns a new heap text.
char* modifiedToStandardUtf8(const char* text);
char* standardToModifiedUtf8(const char* text);

#endif
