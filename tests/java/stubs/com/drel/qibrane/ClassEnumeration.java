package com.drel.qibrane;

public class ClassEnumeration {
    public long _nativePtr;
    public ClassEnumeration() {}
    public ClassEnumeration(long p) { _nativePtr = p; }
    public native boolean next();
    public native java.lang.String get();
    public native void close(long a0);
}
