package com.drel.qibrane;

public class QibOutputStream {
    public long nativePtr;
    public native void openInternal(com.drel.qibrane.Directory a0, com.drel.qibrane.DirName a1, int a2);
    public native void closeInternal();
    public native void writeInternal(byte[] a0, int a1, int a2);
    public native void close(long a0);
}
