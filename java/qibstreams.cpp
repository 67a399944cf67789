// The natives of com/drel/qibrane/QibInputStream and QibOutputStream: Java streams over the core's
// remote Input and Output. Only the region read or written crosses between Java and the core.
#include <stdint.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "directory/dir.h"
#include "directory/dirname.h"
#include "directory/io.h"
#include "java/diruse.h"
#include "java/jconvert.h"
#include "java/jtext.h"
#include "java/nativeuse.h"
#include "java/qibjava.h"
#include "runtime/log.h"

namespace {

// Bytes moved per step: a Java read may return fewer than asked, a write repeats until done.
const jint kChunk = 256 * 1024;

// A failed lookup leaves nativePtr NULL for good, because once has then run. streamOf and
// setStream both test for that, so the natives act as if there were no stream.
struct StreamClass {
    jclass cls = NULL;
    jfieldID nativePtr = NULL;
    std::once_flag once;
};
StreamClass inputClass, outputClass;

// Threads that arrive together wait in call_once until the first has filled c. The pending
// exception of a failed lookup is cleared, so the native that asked can go on making JNI calls.
StreamClass& classOf(JNIEnv* env, StreamClass& c, const char* name) {
    std::call_once(c.once, [&] {
        jclass local = env->FindClass(name);
        if (local == NULL) {
            env->ExceptionClear();
            return;
        }
        // FindClass gives a local reference that ends with the current native. The global one
        // keeps the class loaded, and a field ID is valid only as long as its class is.
        c.cls = (jclass)env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
        c.nativePtr = env->GetFieldID(c.cls, "nativePtr", "J");
        if (c.nativePtr == NULL) env->ExceptionClear();
    });
    return c;
}

StreamClass& inputs(JNIEnv* env) { return classOf(env, inputClass, "com/drel/qibrane/QibInputStream"); }
StreamClass& outputs(JNIEnv* env) { return classOf(env, outputClass, "com/drel/qibrane/QibOutputStream"); }

// Callers hand this address to a NativeUse and work with what its get() returns, not with the bare
// pointer. A field of 0, as setStream leaves it on a close, reads as NULL.
void* streamOf(JNIEnv* env, jobject self, StreamClass& c) {
    return c.nativePtr != NULL ? (void*)(intptr_t)env->GetLongField(self, c.nativePtr) : NULL;
}

// After closeInput this is the second close() on the same stream, so Input::close() has to bear
// being called twice.
void freeInput(void* p) {
    Input* in = (Input*)p;
    in->close();
    delete in;
}

// No close here, unlike freeInput: closeOutput calls Output::close() itself and passes its status
// on.
void freeOutput(void* p) { delete (Output*)p; }

// Closes the input stream of the use: the feeders stop and a reader blocked in read() wakes and
// leaves; the last user frees the stream.
void closeInput(NativeUse& use) {
    // use.close() answers true to one closer only, so the steps below run once per stream.
    if (use.get() == NULL || !use.close()) return;
    Input* in = (Input*)use.get();
    in->close();
    // The flag changes and the broadcast goes out under the lock, so a reader that tests closed
    // under that lock cannot miss the wake-up between its test and its wait.
    in->block.lock();
    in->closed = true;
    in->block.broadcast();
    in->block.unlock();
}

// Closes the output stream of the use once no write is under way (a write stops at its next step
// after the close); the writer's final status, 0 when another thread closed it first.
int closeOutput(NativeUse& use) {
    if (use.get() == NULL || !use.close()) return 0;
    // A write on another thread holds its own use of the stream. Without this wait Output::close()
    // could run while that thread is still inside write().
    use.waitAlone();
    return ((Output*)use.get())->close();
}

void setStream(JNIEnv* env, jobject self, StreamClass& c, void* p) {
    if (c.nativePtr != NULL) env->SetLongField(self, c.nativePtr, (jlong)(intptr_t)p);
}

// The exception is only pending until the native returns to Java, and the C++ code runs on, so
// callers have to leave by themselves. When FindClass fails, its own exception is pending instead.
void throwNew(JNIEnv* env, const char* cls, const char* message) {
    jclass c = env->FindClass(cls);
    if (c == NULL) return;
    env->ThrowNew(c, message);
    env->DeleteLocalRef(c);
}

void throwIO(JNIEnv* env, const char* message) { throwNew(env, "java/io/IOException", message); }

void throwStreamError(JNIEnv* env, int code, const char* text) {
    jobject e = makeExtDirectoryException(env, code, "error", text, 0, NULL);
    if (e != NULL) {
        env->Throw((jthrowable)e);
        env->DeleteLocalRef(e);
    }
}

// The count to move, or -1 after throwing: negative values or an offset past the end are refused;
// a region running past the end is cut to it.
jint regionCount(JNIEnv* env, jbyteArray array, jint offset, jint length) {
    if (array == NULL) {
        throwNew(env, "java/lang/NullPointerException", "null array");
        return -1;
    }
    jint size = env->GetArrayLength(array);
    if (offset < 0 || length < 0 || offset > size) {
        throwNew(env, "java/lang/IndexOutOfBoundsException", "offset or length outside the array");
        return -1;
    }
    // With 10 bytes, offset 8 and length 5 give 2, and offset 10 gives 0. Comparing with size -
    // offset avoids the sum offset + length, which would overflow for a length near 0x7fffffff.
    return length > size - offset ? size - offset : length;
}

// The wrapper's directory for an open: NULL after throwing.
Directory* openTarget(JNIEnv* env, jobject directory, DirectoryUse& use) {
    // The null test is needed on its own: JNI counts a null object as an instance of any class.
    if (directory == NULL || _DirectoryClass == NULL || !env->IsInstanceOf(directory, _DirectoryClass)) {
        throwIO(env, "Illegal directory supplied");
        return NULL;
    }
    if (use.get() == NULL) {
        throwNoLogin(env);
        return NULL;
    }
    qibSetEnv(env);
    // The pointer comes out of use, so the caller keeps use in scope for as long as it works with
    // the directory.
    return use.get();
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- QibInputStream

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibInputStream_internalOpen(JNIEnv* env, jobject self,
                                                                         jobject directory, jobject name,
                                                                         jstring encoding) {
    StreamClass& c = inputs(env);
    DirectoryUse use(env, directory);
    Directory* d = openTarget(env, directory, use);
    if (d == NULL) return;
    if (name == NULL) {
        throwIO(env, "Illegal directory name supplied");
        return;
    }
    DirName* dn = NULL;
    if (parseJavaName(env, name, &dn, NULL) != 0) {
        throwIO(env, "Illegal directory name supplied");
        return;
    }
    char* enc = jstringToUtf8(env, encoding);
    int code = 0;
    Input* in = d->openForRead(dn, enc, &code);
    // Both the encoding and the name go right after the call, so openForRead must be done with
    // them when it returns.
    free(enc);
    delete dn;
    if (in == NULL) {
        throwStreamError(env, code, "Error opening file");
        return;
    }
    // An open fails in two ways: no stream at all, with the reason in code, or a stream that
    // carries its own error. The exception is made before the delete because it reads the text
    // from the stream.
    if (in->errorText != NULL) {
        throwStreamError(env, in->errorCode, in->errorText);
        in->close();
        delete in;
        return;
    }
    // Registered before the address is stored in the Java object, so a native that finds the
    // address there can already take a use of it.
    addNative(in, NATIVE_INPUT, freeInput);
    setStream(env, self, c, in);
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_QibInputStream_internalRead(JNIEnv* env, jobject self,
                                                                         jbyteArray array, jint offset,
                                                                         jint length) {
    // The use spans the whole native, so a close on another thread can end a blocked read but not
    // free the stream under it.
    NativeUse use(streamOf(env, self, inputs(env)), NATIVE_INPUT);
    Input* in = (Input*)use.get();
    if (in == NULL) return -1;
    jint count = regionCount(env, array, offset, length);
    // Below zero an exception is pending and Java ignores the result. A count of zero gives 0
    // without reading, since -1 would mean the end of the data.
    if (count < 0) return 0;
    if (count == 0) return 0;
    if (count > kChunk) count = kChunk;
    std::vector<unsigned char> buf((size_t)count);
    int n = in->read(buf.data(), count);
    // A read that a close ended found the end of the data, as without a stream.
    if (n <= 0 && use.closed()) return -1;
    // Tested after the closed check, so an error that comes up while the stream is being closed
    // ends the data instead of throwing.
    if (n == -2) {
        throwStreamError(env, in->errorCode, in->errorText);
        return 0;
    }
    if (n <= 0) return -1;
    env->SetByteArrayRegion(array, offset, n, (const jbyte*)buf.data());
    return n;
}

JNIEXPORT jint JNICALL Java_com_drel_qibrane_QibInputStream_internalGetAvailable(JNIEnv* env, jobject self) {
    NativeUse use(streamOf(env, self, inputs(env)), NATIVE_INPUT);
    Input* in = (Input*)use.get();
    if (in == NULL) return 0;
    long long n = in->available();
    // 3,000,000,000 bytes are reported as 2,147,483,647; a plain cast would make the number
    // negative.
    return n > 0x7fffffff ? 0x7fffffff : (jint)n;
}

JNIEXPORT jlong JNICALL Java_com_drel_qibrane_QibInputStream_internalSeek(JNIEnv* env, jobject self,
                                                                          jlong position) {
    NativeUse use(streamOf(env, self, inputs(env)), NATIVE_INPUT);
    Input* in = (Input*)use.get();
    return in != NULL ? in->seek(position) : 0;
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibInputStream_internalClose(JNIEnv* env, jobject self) {
    StreamClass& c = inputs(env);
    NativeUse use(streamOf(env, self, c), NATIVE_INPUT);
    if (use.get() == NULL) return;
    // Cleared first, so natives that start from now on find no stream; those that already hold a
    // use are dealt with by closeInput.
    setStream(env, self, c, NULL);
    closeInput(use);
}

// Works from the address alone and leaves the Java field as it is. After an internalClose it does
// nothing, because closeInput stops when the stream is gone or already closed.
JNIEXPORT void JNICALL Java_com_drel_qibrane_QibInputStream_close(JNIEnv*, jobject, jlong address) {
    NativeUse use((void*)(intptr_t)address, NATIVE_INPUT);
    closeInput(use);
}

// ---------------------------------------------------------------- QibOutputStream

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibOutputStream_openInternal(JNIEnv* env, jobject self,
                                                                          jobject directory, jobject name,
                                                                          jint mode) {
    StreamClass& c = outputs(env);
    DirectoryUse use(env, directory);
    Directory* d = openTarget(env, directory, use);
    if (d == NULL) return;
    if (name == NULL) {
        throwIO(env, "Illegal directory name");
        return;
    }
    DirName* dn = NULL;
    int code = parseJavaName(env, name, &dn, NULL);
    if (code != 0) {
        log(code, "QibOutputStream: Illegal directory name supplied");
        throwIO(env, "Illegal directory name supplied");
        return;
    }
    Output* out = d->openForWrite(dn, mode, &code);
    delete dn;
    if (out == NULL) {
        throwStreamError(env, code, "Directory exception opening file");
        return;
    }
    // The output side marks a failed open by errorCode, where the input side looks at errorText.
    if (out->errorCode != 0) {
        throwStreamError(env, out->errorCode, out->errorText);
        delete out;
        return;
    }
    addNative(out, NATIVE_OUTPUT, freeOutput);
    setStream(env, self, c, out);
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibOutputStream_writeInternal(JNIEnv* env, jobject self,
                                                                           jbyteArray array, jint offset,
                                                                           jint length) {
    NativeUse use(streamOf(env, self, outputs(env)), NATIVE_OUTPUT);
    Output* out = (Output*)use.get();
    if (out == NULL) return;
    jint count = regionCount(env, array, offset, length);
    if (count <= 0) return;
    // The buffer is never larger than one step: 600,000 bytes go through it as 262,144, 262,144
    // and 75,712.
    std::vector<unsigned char> buf((size_t)(count < kChunk ? count : kChunk));
    jint done = 0;
    while (done < count) {
        jint step = count - done < kChunk ? count - done : kChunk;
        env->GetByteArrayRegion(array, offset + done, step, (jbyte*)buf.data());
        // A short write goes on with the rest; a stream that takes nothing more fails, and one
        // closed meanwhile takes nothing more either: the bytes left were not written.
        jint at = 0;
        while (at < step) {
            // Asked before every write() because closeOutput may be sitting in waitAlone() until
            // this use ends.
            if (use.closed()) {
                throwIO(env, "Stream closed");
                return;
            }
            int n = out->write(buf.data() + at, step - at);
            if (n <= 0) {
                int code = out->errorCode != 0 ? out->errorCode : 22;
                throwStreamError(env, code, out->errorText != NULL ? out->errorText : "Write Failure");
                return;
            }
            at += n;
        }
        done += step;
    }
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibOutputStream_closeInternal(JNIEnv* env, jobject self) {
    StreamClass& c = outputs(env);
    NativeUse use(streamOf(env, self, c), NATIVE_OUTPUT);
    Output* out = (Output*)use.get();
    if (out == NULL) return;
    setStream(env, self, c, NULL);
    if (closeOutput(use) != 0) {
        // out can still be read after the close, since use holds the stream until this native
        // returns.
        int code = out->errorCode != 0 ? out->errorCode : 22;
        throwStreamError(env, code, out->errorText != NULL ? out->errorText : "Write Failure");
    }
}

JNIEXPORT void JNICALL Java_com_drel_qibrane_QibOutputStream_close(JNIEnv*, jobject, jlong address) {
    NativeUse use((void*)(intptr_t)address, NATIVE_OUTPUT);
    // The final status is dropped here; only closeInternal turns it into an exception.
    closeOutput(use);
}

}  // extern "C"
