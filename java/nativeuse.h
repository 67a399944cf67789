// Core objects that Java wrappers reach by address. An object lives while it is open or a native uses
// it: a close from one thread marks it closed, and whoever lets go of it last frees it, so no native
// ever reads an object another thread freed. An address never made open is no object at all.
#ifndef QIB_JAVA_NATIVEUSE_H
#define QIB_JAVA_NATIVEUSE_H

#include <stdint.h>

// What a wrapper holds: a use asks for the kind it expects, so the stale address of one kind is never
// taken for an object of another.
enum NativeKind {
    NATIVE_INPUT,
    NATIVE_OUTPUT,
    NATIVE_FUTURE,
    NATIVE_DIRENUM,
    NATIVE_CLASSENUM,
    NATIVE_ALERT,
    NATIVE_MONITOR_ALERT,
    // Keyed (see openKeyed): script values, parsers, variable sets and object references.
    NATIVE_CANY,
    NATIVE_CANYMAP,
    NATIVE_CANYARRAY,
    NATIVE_ZEMMAP,
    NATIVE_PARSER,
    NATIVE_CVARSET,
    NATIVE_COBJREF,
};

// Frees a closed object after its last use; NULL for an object the binding only lends to Java.
typedef void (*NativeFree)(void* p);

// Makes p open for the natives of that kind.
void addNative(void* p, NativeKind kind, NativeFree free);

// Takes p back from Java: closes it without freeing it and waits until no native uses it any more.
void retireNative(void* p, NativeKind kind);

// Makes p open under a new key, which the wrapper holds instead of the address. Keys are never
// given twice, so a second close of a wrapper, or a use after its close, finds nothing even when the
// allocator has put a new object at the old address.
long long openKeyed(void* p, NativeKind kind, NativeFree free);
// A wrapper's close: marks the object closed, to be freed by its last use; a key already closed,
// or never open, does nothing.
void closeKeyed(long long key, NativeKind kind);

// One native's use of an object, held for the length of the native.
class NativeUse {
public:
    // get() is p while p is open with that kind (or, with evenClosed, closed but not freed yet).
    NativeUse(void* p, NativeKind kind, bool evenClosed = false)
        : NativeUse((unsigned long long)(uintptr_t)p, kind, evenClosed, 0) {}
    ~NativeUse();
    NativeUse(const NativeUse&) = delete;
    NativeUse& operator=(const NativeUse&) = delete;

    void* get() const { return _p; }
    bool closed() const;
    // Marks the object closed; true for the one caller that did. The use stays held.
    bool close();
    // After close(): waits until this is the only use left.
    void waitAlone();
    // Hands this use on past the native, to the releaseKept of a later native.
    void keep();
    // Ends one use that keep() handed on; false (and nothing done) when none was.
    bool releaseKept();

protected:
    // The use of whatever is open under key.
    NativeUse(unsigned long long key, NativeKind kind, bool evenClosed, int);

private:
    unsigned long long _key;
    void* _p;
};

// A use of what is open under a key from openKeyed.
class KeyedUse : public NativeUse {
public:
    KeyedUse(long long key, NativeKind kind, bool evenClosed = false)
        : NativeUse((unsigned long long)key, kind, evenClosed, 0) {}
};

class Alert;
class ClassEnumeration;
class DirectoryEnumeration;
class FutureResult;

// The objects a native hands to Java, open for their natives from then on; Java's close frees them.
void openFuture(FutureResult* r);
void openDirectoryEnumeration(DirectoryEnumeration* e);
void openClassEnumeration(ClassEnumeration* e);
// A delivered alert (alert/Alert) and one made for Java to report (monitor/Alert).
void openAlert(Alert* a);
void openMonitorAlert(Alert* a);
// An enumeration the core only lends to Java; it goes back with retireNative.
void lendDirectoryEnumeration(DirectoryEnumeration* e);

#endif
