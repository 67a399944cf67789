#include "java/jtext.h"

#include <stdlib.h>
#include <string.h>

#include "java/qibjava.h"

// Kept here, not with the other cached classes, so that the text helpers stand alone: the launcher
// links them without the rest of the binding.
jclass _StringClass;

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

// Turns the surrogate pairs of n bytes of modified UTF-8 at text into 4-byte sequences in place (each
// pair shrinks from 6 bytes to 4) and ends the text; its new length.
size_t modifiedToStandardInPlace(char* text, size_t n) {
    unsigned char* out = (unsigned char*)text;
    // Surrogate halves all start with ED: most texts have none and are left as they are.
    const unsigned char* p = (const unsigned char*)memchr(text, 0xED, n);
    if (p == NULL) {
        out[n] = 0;
        return n;
    }
    const unsigned char* end = out + n;
    size_t o = p - out;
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
    return o;
}

// The UTF-16 units as UTF-8 into out (room for 3 bytes a unit and the NUL), as JNI's modified UTF-8
// with each surrogate pair joined into one 4-byte sequence: NUL stays C0 80 and a lone surrogate half
// keeps its 3 bytes. The length written.
size_t unitsToUtf8(const jchar* u, jsize n, char* text) {
    unsigned char* out = (unsigned char*)text;
    size_t o = 0;
    for (jsize i = 0; i < n; i++) {
        unsigned c = u[i];
        if (c != 0 && c < 0x80) {
            out[o++] = (unsigned char)c;
        } else if (c < 0x800) {
            out[o++] = 0xC0 | (c >> 6);
            out[o++] = 0x80 | (c & 0x3F);
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            unsigned cp = 0x10000u + ((c - 0xD800u) << 10) + (u[++i] - 0xDC00u);
            out[o++] = 0xF0 | (cp >> 18);
            out[o++] = 0x80 | ((cp >> 12) & 0x3F);
            out[o++] = 0x80 | ((cp >> 6) & 0x3F);
            out[o++] = 0x80 | (cp & 0x3F);
        } else {
            out[o++] = 0xE0 | (c >> 12);
            out[o++] = 0x80 | ((c >> 6) & 0x3F);
            out[o++] = 0x80 | (c & 0x3F);
        }
    }
    out[o] = 0;
    return o;
}

// The text of a String into buf when its room holds the longest text the string can give, else into
// a new heap buffer; NULL when there is no memory. Two calls into the VM whatever the length: the
// units are copied out and encoded here.
char* stringText(JNIEnv* env, jstring s, char* buf, size_t room) {
    jsize n = env->GetStringLength(s);
    jchar local[128];
    jchar* units = n <= (jsize)(sizeof local / sizeof local[0]) ? local : (jchar*)malloc(n * sizeof(jchar));
    size_t need = (size_t)n * 3 + 1;
    char* out = need <= room ? buf : (char*)malloc(need);
    if (units == NULL || out == NULL) {
        if (units != local) free(units);
        if (out != buf) free(out);
        return NULL;
    }
    // The whole string by its own length: the copy cannot fail.
    env->GetStringRegion(s, 0, n, units);
    size_t len = unitsToUtf8(units, n, out);
    if (units != local) free(units);
    // A long text held on the heap gives back what it did not use.
    if (out != buf && need > 256 && len + 1 < need / 2) {
        char* fit = (char*)realloc(out, len + 1);
        if (fit != NULL) out = fit;
    }
    return out;
}

bool isJavaString(JNIEnv* env, jobject s) {
    if (_StringClass != NULL) return env->IsInstanceOf(s, _StringClass);
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == NULL) {
        env->ExceptionClear();
        return false;
    }
    bool is = env->IsInstanceOf(s, stringClass);
    env->DeleteLocalRef(stringClass);
    return is;
}

}  // namespace

char* modifiedToStandardUtf8(const char* text) {
    size_t n = strlen(text);
    char* out = (char*)malloc(n + 1);
    if (out == NULL) return NULL;
    memcpy(out, text, n);
    modifiedToStandardInPlace(out, n);
    return out;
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
    if (s == NULL || !isJavaString(env, s)) return NULL;
    return stringText(env, (jstring)s, NULL, 0);
}

Utf8Arg::Utf8Arg(JNIEnv* env, jstring s) : text(s != NULL ? stringText(env, s, _room, sizeof _room) : NULL) {}

Utf8Arg::Utf8Arg(JNIEnv* env, jobject s)
    : text(s != NULL && isJavaString(env, s) ? stringText(env, (jstring)s, _room, sizeof _room) : NULL) {}

Utf8Arg::~Utf8Arg() {
    if (text != _room) free(text);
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
