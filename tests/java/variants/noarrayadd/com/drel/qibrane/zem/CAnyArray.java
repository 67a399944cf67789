package com.drel.qibrane.zem;

// A CAnyArray from a class path that predates add(CAnyArray): registration must refuse it.
public class CAnyArray implements com.drel.qibrane.AnyArray {
    public long _nativePtr;
    public CAnyArray(long p) { _nativePtr = p; }
    public native void close(long a0);
    public native boolean add(com.drel.qibrane.Any a0);
    public native com.drel.qibrane.Any get(int a0);
    public native com.drel.qibrane.Any set(int a0, com.drel.qibrane.Any a1);
    public native void clear();
    public native int size();
    public native java.lang.String toJSON();
    public native java.lang.Object clone();
    public native boolean equals(java.lang.Object a0);
    public native void create();
}
