// The core Directory of a Java DirectoryImpl, held for one native call. logout never frees a
// directory that another thread's native is using: the last user out disposes it, and from logout
// on every native finds the wrapper empty.
#ifndef QIB_JAVA_DIRUSE_H
#define QIB_JAVA_DIRUSE_H

#include <jni.h>

class DirName;
class Directory;

class DirectoryUse {
public:
    // Reads the wrapper's _nativePtr; get() is NULL when it has none (or wrapper is NULL).
    DirectoryUse(JNIEnv* env, jobject wrapper);
    ~DirectoryUse();
    DirectoryUse(const DirectoryUse&) = delete;
    DirectoryUse& operator=(const DirectoryUse&) = delete;
    Directory* get() const { return _d; }

private:
    Directory* _d;
};

// Clears the wrapper's _nativePtr and disposes its directory once no native uses it any more.
void logoutDirectory(JNIEnv* env, jobject wrapper);

// Throws the NoLoginException of a wrapper without a directory (logged as code 96).
void throwNoLogin(JNIEnv* env);

// The core name of a Java DirName from its toString() text: 0 with *out (the caller deletes it), or
// the parse code. text, when given, receives the text.
int parseJavaName(JNIEnv* env, jobject name, DirName** out, char** text);

#endif
