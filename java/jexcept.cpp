// Java exceptions made from directory error codes, and codes taken back from Java exceptions.
#include <stdarg.h>
#include <string.h>

#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/qibjava.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

namespace {

// Turns a directory error code into a Java exception object, and a pending Java exception back
// into a code. On the way out, a table maps the code to a class and a constructor shape, and a
// switch on the shape builds the object. A code without a row, a missing class or a failed
// constructor falls back to the cached base class, which still carries the code. On the way back,
// the pending exception is cleared, logged and asked for its code. The helpers clear whatever a
// JNI step raises, since the next lookup or constructor call must not run with an exception
// pending.
enum Shape {
    CODE_TEXT,        // (ILjava/lang/String;)V with code, detail or message
    NO_ARGS,          // ()V
    DETAIL_OR_NONE,   // (Ljava/lang/String;)V with a non-empty detail, else ()V
    NO_SUCH_ASSET,    // (Ljava/lang/String;)V with "No such asset"
    CODE_ONLY,        // (I)V
    CODE_MESSAGE,     // the cached DirectoryException with code and message
    UNEXPECTED_JAVA,  // ()V, or the exception recreated from the data block
};

// Ties one code to the class to create and the constructor to call. The shape must match a
// constructor the class really has, otherwise the base class is created instead.
struct Row {
    int code;
    const char* cls;
    Shape shape;
};

const char* const NAME_FORMAT = "com/drel/qibrane/NameFormatException";
const char* const DIR_IO = "com/drel/qibrane/DirectoryIOException";
const char* const TIMEOUT = "com/drel/qibrane/TimeoutException";
const char* const NOT_FOUND = "com/drel/qibrane/NotFoundException";

// Searched by code, so the order of rows carries no meaning. Each code appears once; with a
// duplicate, the later row would win.
const Row kRows[] = {
    {1, NAME_FORMAT, CODE_TEXT},
    {2, NAME_FORMAT, CODE_TEXT},
    {4, NAME_FORMAT, CODE_TEXT},
    {5, NAME_FORMAT, CODE_TEXT},
    {6, NAME_FORMAT, CODE_TEXT},
    {7, NAME_FORMAT, CODE_TEXT},
    {8, NAME_FORMAT, CODE_TEXT},
    {10, NAME_FORMAT, CODE_TEXT},
    {12, NAME_FORMAT, CODE_TEXT},
    {13, TIMEOUT, NO_ARGS},
    {19, TIMEOUT, NO_ARGS},
    {14, DIR_IO, CODE_TEXT},
    {16, DIR_IO, CODE_TEXT},
    {17, DIR_IO, CODE_TEXT},
    {18, DIR_IO, CODE_TEXT},
    {22, DIR_IO, CODE_TEXT},
    {28, DIR_IO, CODE_TEXT},
    {15, NOT_FOUND, DETAIL_OR_NONE},
    {33, "com/drel/qibrane/AlreadyExistsException", DETAIL_OR_NONE},
    {29, NOT_FOUND, NO_SUCH_ASSET},
    {20, "com/drel/qibrane/LoginException", NO_ARGS},
    {21, "com/drel/qibrane/NotImplementedException", NO_ARGS},
    {23, "com/drel/qibrane/PermissionDeniedException", NO_ARGS},
    {25, "com/drel/qibrane/UnexpectedJavaException", UNEXPECTED_JAVA},
    {43, "com/drel/qibrane/DirectoryException", CODE_ONLY},
    {58, "com/drel/qibrane/NotManualTriggerException", NO_ARGS},
    {70, "com/drel/qibrane/WorkflowConfirmationException", NO_ARGS},
    {71, "com/drel/qibrane/BusyException", NO_ARGS},
    {72, "com/drel/qibrane/IntegrityException", NO_ARGS},
    {96, "com/drel/qibrane/NoLoginException", NO_ARGS},
    {102, "com/drel/qibrane/wf/WorkflowException", NO_ARGS},
    {103, "com/drel/qibrane/EndpointException", NO_ARGS},
    {112, "com/drel/qibrane/grouping/exceptions/GroupException", NO_ARGS},
};

const char* const kDecodeFailed =
    "Exception thrown while decoding the returned exception.  Either this class was not found or it "
    "is not public.";

// Makes cls with the constructor sig; NULL (nothing pending) when the class or constructor is
// missing or the constructor throws.
jobject construct(JNIEnv* env, jclass c, const char* sig, ...) {
    jmethodID init = env->GetMethodID(c, "<init>", sig);
    if (init == NULL) {
        // A failed lookup leaves NoSuchMethodError pending, which would break the caller's
        // fallback.
        env->ExceptionClear();
        return NULL;
    }
    // The arguments pass unchecked, so their number and types must match sig exactly; callers
    // therefore cast an int code to jint.
    va_list ap;
    va_start(ap, sig);
    jobject o = env->NewObjectV(c, init, ap);
    va_end(ap);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return NULL;
    }
    return o;
}

jobject withCodeAndText(JNIEnv* env, jclass c, int code, const char* text) {
    jstring s = utf8ToJstring(env, text);
    // If the string could not be made, its exception is dropped and the constructor receives a
    // null text, so the code still gets through.
    env->ExceptionClear();
    jobject o = construct(env, c, "(ILjava/lang/String;)V", (jint)code, s);
    if (s != NULL) env->DeleteLocalRef(s);
    return o;
}

jobject withText(JNIEnv* env, jclass c, const char* text) {
    jstring s = utf8ToJstring(env, text);
    env->ExceptionClear();
    jobject o = construct(env, c, "(Ljava/lang/String;)V", s);
    if (s != NULL) env->DeleteLocalRef(s);
    return o;
}

// The provider's own exception from its serialized bytes, or the decoding failure.
jobject recreate(JNIEnv* env, int length, const char* data) {
    jobject thrown = readSerializedObject(env, data, (size_t)length);
    if (thrown != NULL && !env->ExceptionCheck()) return thrown;
    // Deleting a local reference is among the few JNI calls allowed while an exception is pending,
    // so it can precede the clear.
    if (thrown != NULL) env->DeleteLocalRef(thrown);
    env->ExceptionClear();
    jclass c = env->FindClass(DIR_IO);
    if (c == NULL) {
        env->ExceptionClear();
        return NULL;
    }
    // The substitute is a DirectoryIOException that still carries 25, the code whose row leads
    // here.
    jobject o = withCodeAndText(env, c, 25, kDecodeFailed);
    env->DeleteLocalRef(c);
    return o;
}

}  // namespace

jobject makeExtDirectoryException(JNIEnv* env, int code, const char* detail, const char* message,
                                  int dataLength, const char* data) {
    log(_debug_java, INFO, 0, 0, "Java: makeDirectoryException: Error code: %d\n", code);
    const Row* row = NULL;
    for (const Row& r : kRows)
        if (r.code == code) row = &r;
    // Only the CODE_TEXT shape uses this choice; the base class fallbacks take message alone. With
    // detail "error" and message "disk full", code 14 gives the text "error", while code 99, which
    // has no row, gives "disk full".
    const char* detailOrMessage = detail != NULL ? detail : message;
    if (row == NULL) return withCodeAndText(env, _DirectoryExceptionClass, code, message);
    // The length test also keeps a negative length from becoming a huge size_t in recreate.
    // Without bytes, code 25 goes on to the no-argument constructor.
    if (row->shape == UNEXPECTED_JAVA && data != NULL && dataLength > 0)
        return recreate(env, dataLength, data);
    jclass c = env->FindClass(row->cls);
    if (c == NULL) {
        // The application lacks the class: the base class still carries the code.
        env->ExceptionClear();
        log(_debug_java, ERROR, 0, 0, "Java: no exception class %s for code %d", row->cls, code);
        return withCodeAndText(env, _DirectoryExceptionClass, code, message);
    }
    jobject o = NULL;
    switch (row->shape) {
        case CODE_TEXT:
            o = withCodeAndText(env, c, code, detailOrMessage);
            break;
        case NO_ARGS:
        case UNEXPECTED_JAVA:
            o = construct(env, c, "()V");
            break;
        case DETAIL_OR_NONE:
            o = detail != NULL && detail[0] != 0 ? withText(env, c, detail) : construct(env, c, "()V");
            break;
        case NO_SUCH_ASSET:
            o = withText(env, c, "No such asset");
            break;
        case CODE_ONLY:
            o = construct(env, c, "(I)V", (jint)code);
            break;
        case CODE_MESSAGE:
            break;
    }
    env->DeleteLocalRef(c);
    // Reached when the class was found but its constructor is missing or threw.
    if (o == NULL) o = withCodeAndText(env, _DirectoryExceptionClass, code, message);
    return o;
}

extern "C" jobject makeDirectoryException(JNIEnv* env, int code, const char* message) {
    return makeExtDirectoryException(env, code, "error", message, 0, NULL);
}

int testException(JNIEnv* env, const char* message) {
    if (!env->ExceptionCheck()) return 0;
    jthrowable t = env->ExceptionOccurred();
    env->ExceptionClear();
    // Reported through the application's log, then examined with nothing pending.
    env->Throw(t);
    testAndLogException(env, message);
    // Stays the answer for exceptions outside the DirectoryException family and when the code
    // cannot be read.
    int code = 25;
    // Subclasses match too, and the call below dispatches virtually, so an overriding getErrorCode
    // supplies the code.
    if (env->IsInstanceOf(t, _DirectoryExceptionClass)) {
        jmethodID getErrorCode = env->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
        if (getErrorCode != NULL) code = env->CallIntMethod(t, getErrorCode);
        // Covers both a failed method lookup and a getErrorCode that itself threw.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            code = 25;
        }
    }
    env->DeleteLocalRef(t);
    return code;
}

void throwDirectoryError(JNIEnv* env, int code) {
    // The description reaches Java only through the base class fallbacks, because detail is not
    // NULL here.
    jobject e = makeExtDirectoryException(env, code, "error", DirError::getErrorDescription(code), 0, NULL);
    if (e != NULL) {
        env->Throw((jthrowable)e);
        // The VM holds the pending exception itself, so the local reference can go. If no object
        // could be made, the function returns with nothing thrown.
        env->DeleteLocalRef(e);
    }
}
