#include "java/jtext.h"

#include <stdlib.h>
#include <string.h>

#include "java/qibjava.h"

namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// A high surrogate half in modified UTF-8 is ED A0..AF xx, a low one ED B0..BF xx.
bool isSurrogateHalf(const unsigned char* p, unsigned char lo, unsigned char hi) {
    return p[0] == 0xED && p[1] >= lo && p[1] <= hi && isCont(p[2]);
}

unsigned halfValue(const unsigned char* p) { return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); }

// Length of a valid standard 4-byte sequence at p, else 0.
bool isFourByte(const unsigned char* p) {
    unsigned char c = p[0];
    if (c < 0xF0 || c > 0xF4) return false;
    if (!isCont(p[1]) || !isCont(p[2]) || !isCont(p[3])) return false;
    if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return false;  // beyond U+10FFFF
    return true;
}

void putHalf(unsigned char* out, unsigned v) {
    out[0] = 0xE0 | (v >> 12);
    out[1] = 0x80 | ((v >> 6) & 0x3F);
    out[2] = 0x80 | (v & 0x3F);
}

}  // namespace

char* modifiedToStandardUtf8(const char* text) {
    size_t n = strlen(text);
    unsigned char* out = (unsigned char*)malloc(n + 1);
    if (out == NULL) return NULL;
    const unsigned char* p = (const unsigned char*)text;
    const unsigned char* end = p + n;
    size_t o = 0;
    while (p < end) {
        if (end - p >= 6 && isSurrogateHalf(p, 0xA0, 0xAF) && isSurrogateHalf(p + 3, 0xB0, 0xBF)) {
            unsigned cp = 0x10000u + ((halfValue(p) - 0xD800u) << 10) + (halfValue(p + 3) - 0xDC00u);
            out[o++] = 0xF0 | (cp >> 18);
            out[o++] = 0x80 | ((cp >> 12) & 0x3F);
            out[o++] = 0x80 | ((cp >> 6) & 0x3F);
            out[o++] = 0x80 | (cp & 0x3F);
            p += 6;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = 0;
    return (char*)out;
}

char* standardToModifiedUtf8(const char* text) {
    size_t n = strlen(text);
    // Each 4-byte sequence grows to 6 bytes: at most half as much again.
    unsigned char* out = (unsigned char*)malloc(n + n / 2 + 1);
    if (out == NULL) return NULL;
    const unsigned char* p = (const unsigned char*)text;
    const unsigned char* end = p + n;
    size_t o = 0;
    while (p < end) {
        if (end - p >= 4 && isFourByte(p)) {
            unsigned cp =
                ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
            cp -= 0x10000u;
            putHalf(out + o, 0xD800u + (cp >> 10));
            putHalf(out + o + 3, 0xDC00u + (cp & 0x3FF));
            o += 6;
            p += 4;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = 0;
    return (char*)out;
}

char* jstringToUtf8(JNIEnv* env, jobject s) {
    if (s == NULL) return NULL;
    bool isString;
    if (_StringClass != NULL) {
        isString = env->IsInstanceOf(s, _StringClass);
    } else {
        jclass stringClass = env->FindClass("java/lang/String");
        if (stringClass == NULL) {
            env->ExceptionClear();
            return NULL;
        }
        isString = env->IsInstanceOf(s, stringClass);
        env->DeleteLocalRef(stringClass);
    }
    if (!isString) return NULL;
    const char* chars = env->GetStringUTFChars((jstring)s, NULL);
    if (chars == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    char* text = modifiedToStandardUtf8(chars);
    env->ReleaseStringUTFChars((jstring)s, chars);
    return text;
}

jstring utf8ToJstring(JNIEnv* env, const char* text) {
    if (text == NULL) return NULL;
    bool plain = true;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p >= 0xF0) {
            plain = false;
            break;
        }
    }
    if (plain) return env->NewStringUTF(text);
    char* modified = standardToModifiedUtf8(text);
    if (modified == NULL) return NULL;
    jstring s = env->NewStringUTF(modified);
    free(modified);
    return s;
}

jobjectArray utf8ToJstringArray(JNIEnv* env, char* const* texts, jsize n) {
    jobjectArray out = env->NewObjectArray(n, _StringClass, NULL);
    for (jsize i = 0; out != NULL && i < n; i++) {
        jstring s = utf8ToJstring(env, texts[i]);
        if (s == NULL) break;
        env->SetObjectArrayElement(out, i, s);
        env->DeleteLocalRef(s);
    }
    return out;
}
