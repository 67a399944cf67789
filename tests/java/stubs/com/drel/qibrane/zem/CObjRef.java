package com.drel.qibrane.zem;

public class CObjRef {
    public long _nativePtr;
    public CObjRef(long p) { _nativePtr = p; }
    public native void close(long a0);
}
