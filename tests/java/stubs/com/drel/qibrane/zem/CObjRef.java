package com.drel.qibrane.zem;

public class CObjRef {
    public long _nativePtr;
    public native void close(long a0);
}
