// The natives of com/drel/qibrane/Principal and the makers of Java principals. Buffers are sized
// from the principal's own text, so nothing is cut.
#include "java/principal.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "directory/principal.h"
#include "java/jtext.h"
#include "java/qibjava.h"

namespace {

// Gives the ID of the long field in which a Java Principal keeps its native address. The static
// initializer runs once even when several threads arrive together, and its result is kept even
// when it is NULL, so _PrincipalClass has to be set before the first native gets here.
jfieldID nativePtrField(JNIEnv* env) {
    // Looked up once, by the first native on any thread.
    static const jfieldID f = [env]() -> jfieldID {
        jfieldID id = _PrincipalClass ? env->GetFieldID(_PrincipalClass, "nativePtr", "J") : NULL;
        // A failed GetFieldID leaves a Java error pending. It is cleared so that callers see only
        // NULL and may go on making JNI calls.
        if (id == NULL) env->ExceptionClear();
        return id;
    }();
    return f;
}

// The way from a Java object to its core principal. A null object, a missing field and a zero
// address all come out as NULL, which each native tests before touching the principal. The result
// still belongs to the Java object.
Principal* principalOf(JNIEnv* env, jobject self) {
    jfieldID f = self != NULL ? nativePtrField(env) : NULL;
    return f != NULL ? (Principal*)(intptr_t)env->GetLongField(self, f) : NULL;
}

// Room for any single item of the principal's name.
size_t itemRoom(const Principal* p) { return (p->name ? strlen(p->name) : 0) + 1; }

// A String[] of the core list, which is freed; NULL for no list unless emptyForNone.
jobjectArray stringArray(JNIEnv* env, char** list, bool emptyForNone) {
    if (list == NULL && !emptyForNone) return NULL;
    jsize n = 0;
    while (list != NULL && list[n] != NULL) n++;
    // If the array cannot be made, the loop below is skipped but the list is still freed.
    jobjectArray out = env->NewObjectArray(n, _StringClass, NULL);
    for (jsize i = 0; out != NULL && i < n; i++) {
        jstring s = utf8ToJstring(env, list[i]);
        // Storing into the array with an exception pending is not allowed. Leaving the loop still
        // reaches freeList, and the exception goes on to Java.
        if (env->ExceptionCheck()) break;
        env->SetObjectArrayElement(out, i, s);
        // Dropped on each round, so a long list does not fill the VM's local reference table.
        if (s != NULL) env->DeleteLocalRef(s);
    }
    Principal::freeList(list);
    return out;
}

// The principal's default group: the first group of its own user section (section 2).
std::string defaultGroup(const char* name, bool* found) {
    *found = false;
    // Sections are parted by backquotes and the items in them by commas. With "a`b`u,x,g1,g2" the
    // two searches for a backquote lead to "u,x,g1,g2", the loop steps over "u" and "x", and the
    // answer is "g1".
    const char* p = name ? strchr(name, '`') : NULL;
    if (p == NULL) return "";
    p = strchr(p + 1, '`');
    if (p == NULL || p[1] == 0) return "";
    p++;
    for (int i = 0; i < 2; i++) {
        const char* comma = strchr(p, ',');
        if (comma == NULL) return "";
        p = comma + 1;
    }
    // Nothing follows the second comma, as in "a`b`u,x,", so there is no default group.
    if (*p == 0 || *p == '`') return "";
    size_t n = strcspn(p, ",`");
    *found = true;
    return std::string(p, n);
}

}  // namespace

// Wraps a new core Principal, built from the fields of p, in a Java object that carries its
// address; Principal.close deletes it. p itself stays with the caller. When the constructor is
// missing or fails, the result is NULL and the Java exception is left pending for the caller to
// handle.
jobject makePrincipalShadow(JNIEnv* env, const Principal* p) {
    if (p == NULL || _PrincipalClass == NULL) return NULL;
    jmethodID init = env->GetMethodID(_PrincipalClass, "<init>", "(JZ)V");
    if (init == NULL) return NULL;
    Principal* copy = new Principal(p->name, p->domain, p->signature, p->session);
    jobject out = env->NewObject(_PrincipalClass, init, (jlong)(intptr_t)copy, JNI_FALSE);
    // No Java object came out to close the new principal later, so it is deleted here.
    if (out == NULL) delete copy;
    return out;
}

Principal* getPrincipal(JNIEnv* env, jobject principal) { return principalOf(env, principal); }

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_Principal_containsQibraneGroup(JNIEnv* env, jobject self,
                                                                                jstring group) {
    Principal* p = principalOf(env, self);
    if (p == NULL || group == NULL) return JNI_FALSE;
    char* g = jstringToUtf8(env, group);
    bool in = g != NULL && p->containsQibraneGroup(g);
    free(g);
    return in ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getLoginUserS(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    if (p == NULL) return NULL;
    std::vector<char> buf(itemRoom(p));
    // A nonzero result means there is no name to give, and Java gets null instead of the buffer's
    // content.
    if (p->getLoginUser(buf.data(), buf.size()) != 0) return NULL;
    return utf8ToJstring(env, buf.data());
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getQibraneDomain(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    return p != NULL && p->domain != NULL ? utf8ToJstring(env, p->domain) : NULL;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getQibraneUserS(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    if (p == NULL) return NULL;
    std::vector<char> buf(itemRoom(p));
    if (p->getQibraneUser(buf.data(), buf.size()) != 0) return NULL;
    return utf8ToJstring(env, buf.data());
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_Principal_close(JNIEnv*, jobject, jlong address) {
    // Works on the address passed in and leaves the object's field alone, so no other native may
    // use that principal afterwards. An address of 0 is harmless, since deleting a null pointer
    // does nothing.
    delete (Principal*)(intptr_t)address;
}

JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_Principal_containsPrincipalName(JNIEnv* env, jobject self,
                                                                                 jobject principalName) {
    Principal* p = principalOf(env, self);
    if (p == NULL || principalName == NULL) return JNI_FALSE;
    jclass c = env->FindClass("com/drel/qibrane/PrincipalName");
    if (c == NULL) {
        env->ExceptionClear();
        return JNI_FALSE;
    }
    jmethodID toString = env->GetMethodID(c, "toString", "()Ljava/lang/String;");
    // The method ID stays valid without this reference, as long as the class is loaded.
    env->DeleteLocalRef(c);
    if (toString == NULL) {
        env->ExceptionClear();
        return JNI_FALSE;
    }
    jobject s = env->CallObjectMethod(principalName, toString);
    // A toString that throws counts as no match.
    if (env->ExceptionCheck()) {
        testAndLogException(env, "PrincipalName.toString threw");
        return JNI_FALSE;
    }
    char* text = jstringToUtf8(env, s);
    if (s != NULL) env->DeleteLocalRef(s);
    bool in = text != NULL && p->containsPrincipalName(text);
    free(text);
    return in ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getDefaultGroup(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    if (p == NULL) return NULL;
    bool found = false;
    std::string g = defaultGroup(p->name, &found);
    // The flag, not the text, decides whether Java gets a string or null.
    return found ? utf8ToJstring(env, g.c_str()) : NULL;
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_Principal_getQibraneGroups(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    // Without a list Java gets null here, while getNativeUsers, getNativeGroups and getLoginGroups
    // answer with an empty array.
    return p != NULL ? stringArray(env, p->getQibraneGroups(), false) : NULL;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_Principal_getSessionId(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    return p != NULL ? p->session : 0;
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_Principal_getNativeUsers(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    return p != NULL ? stringArray(env, p->getNativeUsers(), true) : NULL;
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_Principal_getNativeGroups(JNIEnv* env, jobject self,
                                                                               jstring user) {
    Principal* p = principalOf(env, self);
    if (p == NULL) return NULL;
    char* u = jstringToUtf8(env, user);
    char** list = p->getNativeGroups(u);
    free(u);
    return stringArray(env, list, true);
}

JNIEXPORT jobjectArray JNICALL Java_com_drel_qibrane_Principal_getLoginGroups(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    return p != NULL ? stringArray(env, p->getLoginGroups(), true) : NULL;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_asAuthString(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    if (p == NULL) return NULL;
    char* text = p->asAuthString();
    jstring out = text != NULL ? utf8ToJstring(env, text) : NULL;
    free(text);
    return out;
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getXLoginToken(JNIEnv* env, jobject self,
                                                                         jstring service) {
    Principal* p = principalOf(env, self);
    if (p == NULL || service == NULL) return NULL;
    char* s = jstringToUtf8(env, service);
    if (s == NULL) return NULL;
    // The service "abc" is looked up as "X-qib-abc".
    std::string wanted = std::string("X-qib-") + s;
    free(s);
    // A list ended by NULL. Its entry points into wanted, which must stay unchanged until the call
    // returns.
    char* services[] = {&wanted[0], NULL};
    // For a name of 20 characters and the service "abc" this is 21 + 9 = 30 bytes for each of the
    // three buffers.
    size_t room = itemRoom(p) + wanted.size();
    std::vector<char> user(room), token(room), found(room);
    if (p->getBestNativeLogin(services, NULL, user.data(), room, token.data(), room, found.data(), room, NULL,
                              0) != 0)
        return NULL;
    // The user and the service found are only needed to make the call; the token alone goes back
    // to Java.
    return utf8ToJstring(env, token.data());
}

JNIEXPORT jstring JNICALL Java_com_drel_qibrane_Principal_getEncodedString(JNIEnv* env, jobject self) {
    Principal* p = principalOf(env, self);
    return p != NULL && p->name != NULL ? utf8ToJstring(env, p->name) : NULL;
}

}  // extern "C"
