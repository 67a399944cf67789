package com.drel.qibrane;

public class QibInputStream {
    public long nativePtr;
    public native void internalOpen(com.drel.qibrane.Directory a0, com.drel.qibrane.DirName a1, java.lang.String a2);
    public native void internalClose();
    public native int internalRead(byte[] a0, int a1, int a2);
    public native int internalGetAvailable();
    public native long internalSeek(long a0);
    public native void close(long a0);
}
