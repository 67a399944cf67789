package com.drel.qibrane.regex;

public class DrelPattern {
    public long _nativePtr;
    public DrelPattern(long nativePtr) { _nativePtr = nativePtr; }
    public native java.lang.String getErrorMessage();
    public native boolean isError();
    public native boolean matches(java.lang.String a0);
    public native void close(long a0);
    public static native com.drel.qibrane.regex.DrelPattern createPattern(java.lang.String a0, int a1);
}
