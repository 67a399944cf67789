// The services a provider written in Java uses while it works: the filter of the search it answers,
// change reports to the core's directory listeners, and the no-op process natives of Execute.
#include <stdlib.h>

#include <vector>

#include "directory/acl.h"
#include "directory/attributes.h"
#include "directory/dirname.h"
#include "directory/searchhelper.h"
#include "directory/spi.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "runtime/log.h"
#include "zem/any.h"

namespace {

// The core object whose address a Java wrapper keeps in its long field; NULL when it has none.
template <class T>
T* nativeOf(JNIEnv* env, jobject self, const char* className, const char* field) {
    // The field ID is looked up on every call rather than cached, so this works whatever the state
    // of the class cache. Each failure path returns NULL, which the natives below test before they
    // use the object.
    jclass c = env->FindClass(className);
    if (c == NULL) {
        // A failed lookup leaves a Java exception pending. Clearing it keeps later JNI calls legal
        // and lets the native return a plain value instead of throwing into the provider.
        env->ExceptionClear();
        return NULL;
    }
    jfieldID f = env->GetFieldID(c, field, "J");
    // The field ID outlives this local reference, since it stays valid as long as the class is
    // loaded, and self keeps it loaded.
    env->DeleteLocalRef(c);
    if (f == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    // The jlong goes through intptr_t to become a pointer of the platform's width. A field holding
    // 0 therefore comes back as NULL, the same as a missing class or field.
    return (T*)(intptr_t)env->GetLongField(self, f);
}

SearchHelper* filterOf(JNIEnv* env, jobject self) {
    return nativeOf<SearchHelper>(env, self, "com/drel/qibrane/SearchHelper", "nativePtr");
}

DirectoryChangeHelper* helperOf(JNIEnv* env, jobject self) {
    return nativeOf<DirectoryChangeHelper>(env, self, "com/drel/qibrane/DirectoryChangeHelper", "nativePtr");
}

// A null array counts as length 0, because GetArrayLength must not be called on null.
jsize lengthOf(JNIEnv* env, jobjectArray a) { return a ? env->GetArrayLength(a) : 0; }

// The converted elements of one batch; everything converted is freed with the batch.
struct Batch {
    // Every slot starts as NULL, so the destructor is correct even when conversion stops halfway.
    // The batch owns its elements through raw pointers and must not be copied, or both copies
    // would delete the same objects.
    explicit Batch(int n) : entries(n, nullptr), attributes(n, nullptr), acls(n, nullptr) {}
    ~Batch() {
        for (DirNameEntry* e : entries) delete e;
        for (Attributes* a : attributes) delete a;
        for (Acl* a : acls) delete a;
    }
    std::vector<DirNameEntry*> entries;
    std::vector<Attributes*> attributes;
    std::vector<Acl*> acls;
};

// Converts one array element into an object the caller owns. A null element gives NULL without
// calling the converter.
template <class T>
T* element(JNIEnv* env, jobjectArray a, int i, T* (*convert)(JNIEnv*, jobject)) {
    jobject o = env->GetObjectArrayElement(a, i);
    T* v = o ? convert(env, o) : NULL;
    // Released per element, because local references otherwise pile up until the native returns,
    // and a large batch could exhaust the table.
    if (o) env->DeleteLocalRef(o);
    return v;
}

// The count of a batch: the shortest of the given arrays, a null ACL array meaning no ACLs. A
// mismatch is logged with the caller's line and never reads past an array's end.
int batchSize(JNIEnv* env, jobjectArray entries, jobjectArray attributes, jobjectArray acls,
              const char* mismatch) {
    // A null entries or attributes array has length 0 and so makes the whole batch empty.
    int n = lengthOf(env, entries), m = lengthOf(env, attributes), k = lengthOf(env, acls);
    // With 3 entries, 2 attributes and 3 ACLs this logs the mismatch, and the count below becomes
    // 2: the surplus entry and ACL are left out, and the rest is still reported.
    if (n != m || (acls != NULL && k != n)) log(0, "%s", mismatch);
    int count = n < m ? n : m;
    if (acls != NULL && k < count) count = k;
    return count;
}

// Fills a batch of n elements from the arrays; ACLs only when their array is given.
void convertBatch(JNIEnv* env, Batch& b, int n, jobjectArray entries, jobjectArray attributes,
                  jobjectArray acls) {
    for (int i = 0; i < n; i++) {
        b.entries[i] = element(env, entries, i, unmakeDirNameEntry);
        b.attributes[i] = element(env, attributes, i, unmakeAttributes);
        // Without an ACL array these slots keep the NULL set by the constructor.
        if (acls) b.acls[i] = element(env, acls, i, unmakeAcl);
    }
}

}  // namespace

// ---------------------------------------------------------------- SearchHelper

extern "C" JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_SearchHelper_classMatches(JNIEnv* env,
                                                                                      jobject self,
                                                                                      jstring className) {
    // Recorded first, so that code reached from here which asks qibJniAttach for an environment
    // gets the one of this thread.
    qibSetEnv(env);
    SearchHelper* f = filterOf(env, self);
    // A wrapper with no core filter behind it matches nothing.
    if (f == NULL) return JNI_FALSE;
    char* name = jstringToUtf8(env, className);
    bool m = f->classMatches(name);
    free(name);
    return m;
}

// The order of the tests decides the result: no core filter gives false, a helper whose filters is
// NULL gives true before name and value are looked at, and only then does a null name give false.
extern "C" JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_SearchHelper_attributeMatches(JNIEnv* env,
                                                                                          jobject self,
                                                                                          jstring name,
                                                                                          jobject value) {
    qibSetEnv(env);
    SearchHelper* f = filterOf(env, self);
    if (f == NULL) return JNI_FALSE;
    if (f->filters == NULL) return JNI_TRUE;
    if (name == NULL) return JNI_FALSE;
    char* n = jstringToUtf8(env, name);
    Any* v = value ? unmakeObjectFromAny(env, value) : NULL;
    // The filter is asked only when both conversions gave something, so a null value fails here
    // once filters exist.
    bool m = n != NULL && v != NULL && f->attributeMatches(n, *v);
    // Both temporaries may be NULL at this point, which free and delete accept.
    free(n);
    delete v;
    return m;
}

// Follows the same steps as classMatches, with the converted name freed once the filter has
// answered.
extern "C" JNIEXPORT jboolean JNICALL Java_com_drel_qibrane_SearchHelper_shouldAddAttribute(JNIEnv* env,
                                                                                            jobject self,
                                                                                            jstring name) {
    qibSetEnv(env);
    SearchHelper* f = filterOf(env, self);
    if (f == NULL) return JNI_FALSE;
    char* n = jstringToUtf8(env, name);
    bool add = f->shouldAddAttribute(n);
    free(n);
    return add;
}

// ---------------------------------------------------------------- DirectoryChangeHelper

namespace {

// The single notifications: each non-null argument converted, the call made, everything freed.
void notifyOne(JNIEnv* env, jobject self, jobject entry, jobject attributes, jobject acl, int kind) {
    qibSetEnv(env);
    DirectoryChangeHelper* h = helperOf(env, self);
    // Tested before any conversion, so leaving here has nothing to free.
    if (h == NULL) return;
    DirNameEntry* e = entry ? unmakeDirNameEntry(env, entry) : NULL;
    Attributes* a = attributes ? unmakeAttributes(env, attributes) : NULL;
    Acl* c = acl ? unmakeAcl(env, acl) : NULL;
    switch (kind) {
        case DIR_CHANGE_ADDED:
            h->notifyDirectoryAdd(e, a, c);
            break;
        case DIR_CHANGE_MODIFIED:
            h->notifyDirectoryModified(e, a, c);
            break;
        // Deletions carry no ACL: the delete native passes NULL for it, so c is NULL here.
        default:
            h->notifyDirectoryDelete(e, a);
            break;
    }
    // The converted objects stay owned by this function, so a pointer kept from the notification
    // would dangle after these lines.
    delete e;
    delete a;
    delete c;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryAdd(
    JNIEnv* env, jobject self, jobject entry, jobject attributes, jobject acl) {
    notifyOne(env, self, entry, attributes, acl, DIR_CHANGE_ADDED);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryModify(
    JNIEnv* env, jobject self, jobject entry, jobject attributes, jobject acl) {
    notifyOne(env, self, entry, attributes, acl, DIR_CHANGE_MODIFIED);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryDelete(
    JNIEnv* env, jobject self, jobject entry, jobject attributes) {
    notifyOne(env, self, entry, attributes, NULL, DIR_CHANGE_DELETED);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryAddMulti(
    JNIEnv* env, jobject self, jobjectArray entries, jobjectArray attributes, jobjectArray acls) {
    qibSetEnv(env);
    DirectoryChangeHelper* h = helperOf(env, self);
    // The sizes are compared before the helper is tested, so a mismatch is logged even when there
    // is no helper to notify.
    int n =
        batchSize(env, entries, attributes, acls, "Logic Error: AddMulti was passed different sized arrays");
    if (h == NULL || n == 0) return;
    Batch b(n);
    convertBatch(env, b, n, entries, attributes, acls);
    // A missing ACL array is passed on as NULL, not as an array of NULLs. Single NULL elements are
    // passed through as they are, unlike in the delete batch.
    h->notifyDirectoryAdd(n, b.entries.data(), b.attributes.data(), acls ? b.acls.data() : NULL);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryModifyMulti(
    JNIEnv* env, jobject self, jobjectArray entries, jobjectArray attributes, jobjectArray acls) {
    qibSetEnv(env);
    DirectoryChangeHelper* h = helperOf(env, self);
    int n = batchSize(env, entries, attributes, acls,
                      "Logic Error: ModifyMulti was passed different sized arrays");
    // An empty batch causes no notification at all.
    if (h == NULL || n == 0) return;
    Batch b(n);
    convertBatch(env, b, n, entries, attributes, acls);
    h->notifyDirectoryModified(n, b.entries.data(), b.attributes.data(), acls ? b.acls.data() : NULL);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_notifyDirectoryDeleteMulti(
    JNIEnv* env, jobject self, jobjectArray entries, jobjectArray attributes) {
    qibSetEnv(env);
    DirectoryChangeHelper* h = helperOf(env, self);
    int n = batchSize(env, entries, attributes, NULL,
                      "Logic Error: DeleteMulti was passed different sized arrays");
    if (h == NULL || n == 0) return;
    Batch b(n);
    // Filled here and not by convertBatch, because a null element cancels the whole deletion
    // batch. With 3 pairs and null attributes at index 1, nothing is reported, not even pair 0,
    // and the destructor of b frees the two entries and one attributes object already converted.
    for (int i = 0; i < n; i++) {
        b.entries[i] = element(env, entries, i, unmakeDirNameEntry);
        if (b.entries[i] == NULL) {
            log(0, "Logic Error: DirNameEntry was null in DeleteMulti call.");
            return;
        }
        b.attributes[i] = element(env, attributes, i, unmakeAttributes);
        if (b.attributes[i] == NULL) {
            log(0, "Logic Error: Attributes was null in DeleteMulti call.");
            return;
        }
    }
    h->notifyDirectoryDelete(n, b.entries.data(), b.attributes.data());
}

// The address comes as an argument and not from the nativePtr field. Zero deletes nothing; any
// other value must be a helper that has not been deleted yet, and it must not be used afterwards.
extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_DirectoryChangeHelper_close(JNIEnv* env, jobject,
                                                                                    jlong address) {
    qibSetEnv(env);
    delete (DirectoryChangeHelper*)(intptr_t)address;
}

// ---------------------------------------------------------------- Execute$ExecProcess

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_Execute_00024ExecProcess_start(JNIEnv* env, jobject) {
    // The _00024 in the function's name is JNI's escape for the dollar sign, which ties it to the
    // nested class ExecProcess.
    qibSetEnv(env);
}

extern "C" JNIEXPORT void JNICALL Java_com_drel_qibrane_Execute_00024ExecProcess_waitProcess(JNIEnv* env,
                                                                                             jobject) {
    qibSetEnv(env);
}
